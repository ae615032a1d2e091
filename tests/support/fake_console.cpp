/*
 * Installs itself as the console while it lives, serves scripted keys, and appends output both to
 * its own path's string and to the shared one.
 */
#include "tests/support/fake_console.h"

#include <gtest/gtest.h>

namespace tq::testing {

FakeConsole::FakeConsole() { InstallConsole(this); }
FakeConsole::~FakeConsole() { InstallConsole(nullptr); }

uint8_t FakeConsole::ReadKey() {
  if (keys_.empty() && idle_) idle_();
  // Tested again because idle_ may have typed keys; it gets one chance per read.
  if (keys_.empty()) {
    ADD_FAILURE() << "the program waits for a key the test did not type";
    throw KeysExhausted{};
  }
  char c = keys_.front();
  keys_.pop_front();
  return static_cast<uint8_t>(c);
}

void FakeConsole::WriteDirect(const char* bytes, size_t count) {
  direct_.append(bytes, count);
  all_.append(bytes, count);
}

void FakeConsole::WriteStdout(const char* bytes, size_t count) {
  stdout_.append(bytes, count);
  all_.append(bytes, count);
}

}  // namespace tq::testing

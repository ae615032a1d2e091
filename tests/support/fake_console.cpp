/*
 * Plays typed keys to the code under test from one queue in which pause marks stand among the
 * bytes, and appends each write to its own path's record and to the joint one.
 */
#include "tests/support/fake_console.h"

#include <gtest/gtest.h>

namespace tq::testing {

FakeConsole::FakeConsole() { InstallConsole(this); }
FakeConsole::~FakeConsole() { InstallConsole(nullptr); }

uint8_t FakeConsole::ReadKey() {
  while (!keys_.empty() && keys_.front() == kPause) keys_.pop_front();
  // The callback runs at most once per call, when the queue held nothing but pauses; the loop
  // after it drops pauses the callback may have put first.
  if (keys_.empty() && idle_) idle_();
  while (!keys_.empty() && keys_.front() == kPause) keys_.pop_front();
  if (keys_.empty()) {
    ADD_FAILURE() << "the program waits for a key the test did not type";
    throw KeysExhausted{};
  }
  int c = keys_.front();
  keys_.pop_front();
  return static_cast<uint8_t>(c);
}

bool FakeConsole::KeyWithin(int milliseconds) {
  static_cast<void>(milliseconds);
  if (keys_.empty() && idle_) idle_();
  if (keys_.empty()) {
    ADD_FAILURE() << "the program waits for a key the test did not type";
    throw KeysExhausted{};
  }
  if (keys_.front() != kPause) return true;
  keys_.pop_front();
  return false;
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

// A console for tests: keys come from a script, and everything written is
// kept, both in one stream (in the order written) and per path.
#ifndef TQ_TESTS_SUPPORT_FAKE_CONSOLE_H_
#define TQ_TESTS_SUPPORT_FAKE_CONSOLE_H_

#include <deque>
#include <functional>
#include <string>

#include "platform/console.h"

namespace tq::testing {

class FakeConsole : public Console {
 public:
  FakeConsole();   // installs itself
  ~FakeConsole() override;  // puts the POSIX console back

  // Keys to be read, byte by byte.
  void Type(const std::string& bytes) {
    for (char c : bytes) keys_.push_back(static_cast<uint8_t>(c));
  }
  // A stretch of time without a key after the keys typed so far: the next
  // KeyWithin answers that its time passed (ReadKey waits through it).
  void Pause() { keys_.push_back(kPause); }
  // Called when ReadKey finds no key left; it may Type more.  Without one,
  // an exhausted script fails the test and throws.
  void OnIdle(std::function<void()> idle) { idle_ = std::move(idle); }

  uint8_t ReadKey() override;
  bool KeyWaiting() override { return !keys_.empty() && keys_.front() != kPause; }
  bool KeyWithin(int milliseconds) override;
  void WriteDirect(const char* bytes, size_t count) override;
  void WriteStdout(const char* bytes, size_t count) override;

  // Everything written, both paths in order.
  const std::string& Output() const { return all_; }
  const std::string& DirectOutput() const { return direct_; }
  const std::string& StdoutOutput() const { return stdout_; }
  void ClearOutput() { all_.clear(); direct_.clear(); stdout_.clear(); }
  size_t KeysLeft() const { return keys_.size(); }

 private:
  static constexpr int kPause = -1;
  std::deque<int> keys_;
  std::function<void()> idle_;
  std::string all_, direct_, stdout_;
};

// Thrown by ReadKey when the script has run out.
struct KeysExhausted {};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_FAKE_CONSOLE_H_

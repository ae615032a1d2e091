// A fault the fuzzing of the mailbox turned up, kept from coming back: the
// first line of a mail, the sender's text, reached the console with its
// control bytes, so an escape sequence in a mail could move the list off
// its rows, clear the screen or reprogram the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/mail_view.h"
#include "mailbox/mailbox_scan.h"
#include "tests/mailbox/mailbox_files.h"
#include "tests/mailbox/own_machine.h"
#include "tests/support/fake_console.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

TEST(ListLineRegressionTest, ControlBytesOfTheFirstLineAreShownAsBlanks) {
  testing::ScratchDir box;
  ASSERT_TRUE(box.Made());
  testing::SetOwnMachine(0, "HOST", box.ProgramPath());
  testing::DefineMachine(3, "PC03", "\\\\pc03\\");
  LastCheckStamp = {};
  struct Case {
    std::string text;   // the mail's text
    std::string shown;  // the first-line column as written
  };
  const std::vector<Case> cases = {
      // The input that found it: a cursor movement to row 5.
      {"\x1b[5;1Hinjected\r\n", " [5;1Hinjected\r\n" + std::string(14, ' ')},
      {"\x1b[2J\x1b]0;title\x07x", " [2J ]0;title x" + std::string(15, ' ')},
      {"tab\there\bback\r\n", "tab here back\r\n" + std::string(15, ' ')},
      // A carriage return inside the line would go back to column 1.
      {"a\rb\r\n", "a b\r\n" + std::string(25, ' ')},
      {std::string("nul\0after\r\n", 11), "nul" + std::string(27, ' ')},
      // The line end stays as it is, also when the cut falls between CR and LF.
      {std::string(29, 'z') + "\r\nnext", std::string(29, 'z') + "\r"},
      // Double-byte characters whose second byte looks like text are kept.
      {"\x83\x40\x83\x7e\x88\x9f\r\n", "\x83\x40\x83\x7e\x88\x9f\r\n" + std::string(22, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    testing::WriteMail(box / "MLBOXFIL.001", 0, testing::Stamp(2024, 3, 15, 13, 45), 3, c.text);
    testing::FakeConsole console;
    console.Type("Q");
    ASSERT_EQ(ShowMailView(ScanUnread | ScanNew), 'Q');
    const std::string& out = console.DirectOutput();
    size_t start = out.find("\x1b[1;1H");
    ASSERT_NE(start, std::string::npos);
    start += 6;
    const std::string line = out.substr(start, out.find('\x1b', start) - start);
    const std::string head = "  1 PC03     24-03-15 13:45 ";
    ASSERT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(line.find("Bytes ") + 6), c.shown);
  }
}

}  // namespace
}  // namespace tq

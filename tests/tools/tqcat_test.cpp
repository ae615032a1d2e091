// tqcat as a user runs it on mail files: the header decoded with the
// sender's name from TQPOST.CFG, then the text for the terminal, control
// characters harmless.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"
#include "tests/tools/tool_run.h"

namespace tq::testing {
namespace {

// 件名：デモ, then ESC [2J, a bell and a lone CR, then ソ with its trail
// byte 0x5C.
const std::string kText = "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\r\nclear\x1b[2J bell\x07 cr\rend\r\n\x83\x5c";

// Builds a mail file: seven header bytes (0x1A, read flag, time word, date word, sender number),
// then the text as given. Both words go low byte first, so the time 12 * 2048 + 34 * 32 + 28 =
// 25692 = 0x645C is written as 5C 64.
std::string MailFile(uint8_t read_flag, uint16_t time, uint16_t date, uint8_t sender, const std::string& text) {
  std::string file = {'\x1a', static_cast<char>(read_flag), static_cast<char>(time & 0xFF),
                      static_cast<char>(time >> 8), static_cast<char>(date & 0xFF), static_cast<char>(date >> 8),
                      static_cast<char>(sender)};
  return file + text;
}

// Each test starts with a fresh directory: a customization file naming machines 1 to 3, three
// mails, and one file that is no mail. The name of M3 has 0x5C as a trail byte, so code that took
// it for a backslash would spoil the name.
class Tqcat : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("TQPOST.CFG",
               "EDITOR=vi\r\nPAGGER=less\r\nM1=PC01;/srv/tq/pc01\r\nM2=PC02;/srv/tq/pc02\r\n"
               "M3=\x83\x5c\x83\x74\x83\x67;/srv/tq/soft\r\n");
    // 2024-05-01 12:34:56, unread, from 2; 2023-12-31 23:59:58, read, from 7.
    dir_.Write("MLBOXFIL.000", MailFile(0, 12 * 2048 + 34 * 32 + 28, 44 * 512 + 5 * 32 + 1, 2, kText));
    // Seconds are stored halved, so 29 means 58, and years count from 1980, so 43 means 2023.
    // Sender 7 has no M line, and the text has no final line end.
    dir_.Write("MLBOXFIL.001", MailFile(1, 23 * 2048 + 59 * 32 + 29, 43 * 512 + 12 * 32 + 31, 7, "no line end"));
    // Zero words give month 0 and day 0, which is no calendar date; the text is empty as well.
    dir_.Write("MLBOXFIL.002", MailFile(0, 0, 0, 3, ""));
    dir_.Write("SHORT", "\x1a\x00\x00");
  }
  // An empty `where` means dir_, where TQPOST.CFG lies; another directory lets a test run tqcat
  // without that file.
  ToolRun Cat(std::vector<std::string> files, bool utf8, const std::string& where = "") {
    ToolCall call;
    call.argv = {TqcatPath()};
    call.argv.insert(call.argv.end(), files.begin(), files.end());
    call.working_directory = where.empty() ? dir_.path() : where;
    call.environment = {"PATH=/usr/bin:/bin"};
    call.utf8 = utf8;
    return RunTool(call);
  }
  ScratchDir dir_;
};

TEST_F(Tqcat, ShowsTheHeaderDecodedAndTheTextForAUtf8Terminal) {
  const ToolRun run = Cat({"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}, true);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "Mail:   MLBOXFIL.000\n"
            "From:   PC02 (machine 2)\n"
            "Date:   2024-05-01 12:34:56\n"
            "Status: unread\n"
            "\n"
            "\xe4\xbb\xb6\xe5\x90\x8d\xef\xbc\x9a\xe3\x83\x87\xe3\x83\xa2\n"
            "clear^[[2J bell^G cr^Mend\n"
            "\xe3\x82\xbd\n"
            "\n"
            "Mail:   MLBOXFIL.001\n"
            "From:   machine 7 (not in TQPOST.CFG)\n"
            "Date:   2023-12-31 23:59:58\n"
            "Status: read\n"
            "\n"
            "no line end\n"
            "\n"
            "Mail:   MLBOXFIL.002\n"
            "From:   \xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88 (machine 3)\n"
            "Date:   no date (time word 0x0000, date word 0x0000)\n"
            "Status: unread\n"
            "\n");
}

TEST_F(Tqcat, GivesAShiftJisTerminalTheBytesAndStillNoControls) {
  const ToolRun run = Cat({"MLBOXFIL.000"}, false);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The first empty line ends the header, and the 2 skips both line feeds. The trail byte 0x5C
  // must come through unchanged.
  EXPECT_EQ(run.out.substr(run.out.find("\n\n") + 2),
            "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\nclear^[[2J bell^G cr^Mend\n\x83\x5c\n");
}

TEST_F(Tqcat, ShowsNumbersWithoutTheCustomizationFileAndNamesWhatItCannotShow) {
  ScratchDir elsewhere;
  const ToolRun run = Cat({dir_ / "MLBOXFIL.000", dir_ / "SHORT", dir_ / "none", dir_ / "MLBOXFIL.001"}, true,
                          elsewhere.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.out.find("From:   machine 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("From:   machine 7\n"), std::string::npos) << run.out;
  // The second good mail follows the first after one empty line, so the two bad files between them
  // leave nothing on standard output.
  EXPECT_NE(run.out.find("\xe3\x82\xbd\n\nMail:   " + (dir_ / "MLBOXFIL.001")), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "tqcat: " + (dir_ / "SHORT") + " is not a mail file (shorter than the 7-byte mail header)\n" +
                         "tqcat: " + (dir_ / "none") + " cannot be opened as a file\n");
  // Nothing is said of the missing TQPOST.CFG: the numbers say it.
  EXPECT_EQ(run.err.find("TQPOST"), std::string::npos);

  // No file at all is a usage mistake with status 2, apart from the 1 for files that could not be
  // shown.
  const ToolRun usage = Cat({}, true);
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.err, "usage: tqcat MAILFILE...\n");
}

}  // namespace
}  // namespace tq::testing

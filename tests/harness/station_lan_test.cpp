/*
 * Checks StationLan itself: the files its constructor writes, and the life of its daemons. The
 * first two tests start no daemon and read TQPOST.CFG back through CrLfLines(), so they run
 * without any program built. The last one needs tqnetd and goes through Start() and Stop(),
 * including the calls that must be refused.
 */
#include "tests/harness/station_lan.h"
#include "tests/support/whole_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::harness {
namespace {

// The lines of a file whose every line must end in CR LF.
::testing::AssertionResult CrLfLines(const std::string& text, std::vector<std::string>* lines) {
  // Appends to the vector, so callers pass an empty one. "A\r\nB\r\n" gives "A" and "B"; an empty
  // text succeeds with no lines.
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) return ::testing::AssertionFailure() << "the last line has no line end";
    // The first half covers a bare LF at the start of a line, where the byte before it belongs to
    // the previous line or, at offset 0, does not exist.
    if (lf == start || text[lf - 1] != '\r') {
      return ::testing::AssertionFailure() << "a line ends in LF alone: " << text.substr(start, lf - start);
    }
    // Leaves out the CR: for "A\r\n" lf is 2, and the length is 2 - 1 - 0 = 1.
    lines->push_back(text.substr(start, lf - 1 - start));
    start = lf + 1;
  }
  return ::testing::AssertionSuccess();
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST(StationLan, WritesACustomizationFileForEveryStation) {
  const std::string title = "\x82\x73\x82\x70\x81\x7c\x82\x6d\x82\x64\x82\x73";  // "ＴＱ－ＮＥＴ"
  // Declared outside the block so that the path is still known after the LAN has been destroyed at
  // the block's end.
  std::string root;
  {
    StationLan lan({.stations = {"PC01", "PC02", "HOST3"},
                    .first_machine_no = 2,
                    .title_lines = {title, "second"},
                    .extra_lines = {"M9=GHOST;/nowhere"}});
    root = lan.Root();
    ASSERT_EQ(lan.Count(), 3);

    std::set<std::string> places;
    for (int k = 0; k < lan.Count(); ++k) {
      SCOPED_TRACE("station " + lan.Name(k));
      EXPECT_EQ(lan.MachineNo(k), 2 + k);
      EXPECT_TRUE(std::filesystem::is_directory(lan.MailboxDir(k)));
      // Room for "\MLBOXFIL.xxx" within the 65 bytes of a mail name.
      EXPECT_LE(lan.MailboxDir(k).size() + 13, 65u) << lan.MailboxDir(k);
      places.insert(lan.WorkDir(k));
      places.insert(lan.MailboxDir(k));
      places.insert(lan.DevicePath(k));
      EXPECT_FALSE(lan.Running(k));

      std::vector<std::string> lines;
      ASSERT_TRUE(CrLfLines(testing::ReadWholeFile(lan.ConfigPath(k)), &lines));
      // One comment, two commands, three machines, two titles and one extra line make 9. It is an
      // ASSERT because the fixed indexes below rely on it.
      ASSERT_EQ(lines.size(), 9u);
      EXPECT_EQ(lines[0].front(), ';');
      // rfind() from position 0 can match only at the start, which makes it a prefix test. Both
      // prefixes are 7 characters long, hence the substr(7) below.
      ASSERT_EQ(lines[1].rfind("EDITOR=", 0), 0u) << lines[1];
      ASSERT_EQ(lines[2].rfind("PAGGER=", 0), 0u) << lines[2];
      std::string editor = lines[1].substr(7);
      std::string pager = lines[2].substr(7);
      EXPECT_TRUE(IsExecutable(editor)) << editor;
      EXPECT_TRUE(IsExecutable(pager)) << pager;
      // The pager's command line with a temporary file name fits in 79 bytes.
      EXPECT_LE(pager.size() + 1 + 8, 79u) << pager;
      for (int m = 0; m < lan.Count(); ++m) {
        EXPECT_EQ(lines[3 + m], "M" + std::to_string(lan.MachineNo(m)) + "=" + lan.Name(m) + ";" + lan.MailboxDir(m));
      }
      EXPECT_EQ(lines[6], "T = " + title);
      EXPECT_EQ(lines[7], "T = second");
      EXPECT_EQ(lines[8], "M9=GHOST;/nowhere");
    }
    // Three paths for each of three stations; the set would merge any that were shared and come
    // out smaller.
    EXPECT_EQ(places.size(), 9u) << "every station has places of its own";
    EXPECT_EQ(lan.WorkDir(2), lan.Root() + "/host3");
  }
  // An expectation that failed above makes the destructor keep the directory, so this one then
  // fails as well.
  EXPECT_FALSE(std::filesystem::exists(root)) << "removed when the test passed";
}

TEST(StationLan, UsesTheCommandsItIsGiven) {
  StationLan lan({.stations = {"A"}, .editor_command = "myedit -x", .pager_command = "more"});
  std::vector<std::string> lines;
  ASSERT_TRUE(CrLfLines(testing::ReadWholeFile(lan.ConfigPath(0)), &lines));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "EDITOR=myedit -x");
  EXPECT_EQ(lines[2], "PAGGER=more");
  EXPECT_EQ(lines[3], "M1=A;" + lan.MailboxDir(0));
}

TEST(StationLan, StartsAndStopsADaemonPerStation) {
  TQ_SKIP_UNLESS_BUILT("tqnetd");
  StationLan lan({.stations = {"PC01", "PC02", "PC03"}, .tick_ms = 5});
  ASSERT_TRUE(lan.Start());
  for (int k = 0; k < lan.Count(); ++k) {
    struct stat info {};
    ASSERT_EQ(stat(lan.DevicePath(k).c_str(), &info), 0) << lan.DevicePath(k);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(lan.Running(k));
  }
  EXPECT_TRUE(lan.Stop(1)) << lan.DaemonLog(1);
  EXPECT_FALSE(lan.Running(1));
  // The first Stop() cleared the pid, and a station without a running daemon is a failure, not a
  // silent success.
  EXPECT_FALSE(lan.Stop(1));
  EXPECT_TRUE(lan.Running(0));
  // Refused before any port or process is touched, so stations 0 and 2 keep running until the
  // destructor ends them.
  EXPECT_FALSE(lan.Start()) << "a LAN starts once";
}

}  // namespace
}  // namespace tq::harness

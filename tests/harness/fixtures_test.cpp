// The pager and editor stand-ins, run as tqpost runs them: through a
// command line in the directory of the file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/pty_session.h"
#include "tests/harness/station_lan.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {
namespace {

// Shift-JIS text with a trail byte 0x5c ("ソ"), CR LF line ends and no final
// line end: nothing of it may change on the way.
const std::string kMail = "\x83\x5c\x83\x74\x83\x67\r\nline 2\\n\r\nend";

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    dir_ = scratch_.path();
  }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string Read(const std::string& name) { return scratch_.Read(name); }
  // Runs "script file" as the shell would run the configured command.
  int Run(const std::string& script, const std::string& file, std::vector<std::string> environment) {
    PtySession session(
        {.argv = {"/bin/sh", "-c", FixturePath(script) + " " + file}, .environment = environment, .working_directory = dir_});
    EXPECT_TRUE(session.WaitForExit());
    return session.ExitCode();
  }

  testing::ScratchDir scratch_{"/tmp"};
  std::string dir_;
};

TEST_F(StandIn, PagerAppendsEveryFileItShowsToTheLog) {
  Write("TP000001", kMail);
  Write("TP000002", "second\r\n");
  const std::string log = std::string(kPagerLogVariable) + "=" + dir_ + "/pager.log";
  EXPECT_EQ(Run("fake_pager.sh", "TP000001", {log}), 0);
  EXPECT_EQ(Run("fake_pager.sh", "TP000002", {log}), 0);
  EXPECT_EQ(Read("pager.log"), kMail + "second\r\n");
  EXPECT_EQ(Read("TP000001"), kMail) << "the shown file is left as it was";
}

TEST_F(StandIn, PagerWithoutALogOnlyChecksTheFile) {
  Write("TP000001", kMail);
  EXPECT_EQ(Run("fake_pager.sh", "TP000001", {}), 0);
  EXPECT_EQ(Run("fake_pager.sh", "MISSING", {}), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pager.log"));
}

TEST_F(StandIn, EditorWritesTheScriptedTextIntoTheWorkFile) {
  Write("input.txt", kMail);
  Write("ED000001", "");
  EXPECT_EQ(Run("fake_editor.sh", "ED000001", {std::string(kEditorInputVariable) + "=" + dir_ + "/input.txt"}), 0);
  EXPECT_EQ(Read("ED000001"), kMail);
}

TEST_F(StandIn, EditorWithoutInputLeavesTheWorkFileAsItIs) {
  Write("ED000001", "");
  Write("ED000002", "kept\r\n");
  EXPECT_EQ(Run("fake_editor.sh", "ED000001", {}), 0);
  EXPECT_EQ(Run("fake_editor.sh", "ED000002", {}), 0);
  EXPECT_EQ(Read("ED000001"), "");
  EXPECT_EQ(Read("ED000002"), "kept\r\n");
}

}  // namespace
}  // namespace tq::harness

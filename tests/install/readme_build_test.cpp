// The README's first step of the setup, its build and install, run as it is
// written from this source tree into a build folder and a prefix of the
// test's own, as on a machine without GoogleTest: the build makes only what
// is installed, with a bounded job count.  Changed from the README's lines:
// the build folder and the prefix are the test's, "sudo " is dropped, and
// the machine's CPUs for the job count are at most four (the test shares
// its machine).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/install/readme_blocks.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {
namespace {

namespace fs = std::filesystem;

// The programs a build made: executable files outside CMake's own folders.
std::set<std::string> BuiltPrograms(const std::string& build) {
  std::set<std::string> programs;
  for (auto it = fs::recursive_directory_iterator(build); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "CMakeFiles") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && access(it->path().c_str(), X_OK) == 0) {
      programs.insert(fs::relative(it->path(), build).string());
    }
  }
  return programs;
}

TEST(ReadmeBuild, BuildsOnlyWhatItInstallsWithoutGoogleTestAndWithBoundedJobs) {
  std::string error;
  const std::vector<std::string> blocks = SetupBlocks(error);
  ASSERT_EQ(error, "");
  const std::string steps = Block(blocks, "cmake -S . -B build");
  ASSERT_FALSE(steps.empty());
  // Every build names its job count: a bare -j starts jobs without bound.
  std::istringstream lines(steps);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("cmake --build") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"re(-j("\$\(nproc\)"|[0-9]+)(\s|$))re"))) << line;
  }

  testing::ScratchDir scratch("/tmp");
  const std::string build = scratch / "build", prefix = scratch / "prefix";
  const unsigned cpus = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  std::string script = Replace(steps, "sudo ", "");
  script = Replace(script, "cmake -S . -B build", "cmake -S . -B \"$BUILD\" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON");
  script = Replace(script, "cmake --build build", "cmake --build \"$BUILD\"");
  script = Replace(script, "cmake --install build", "cmake --install \"$BUILD\" --prefix \"$PREFIX\"");
  script = Replace(script, "\"$(nproc)\"", std::to_string(cpus));
  std::string output;
  const int status =
      RunCommand({"/bin/sh", "-ec", "cd \"$SOURCE\"\n" + script},
                 testing::MergeEnvironment(testing::BaseEnvironment(false),
                                           {"SOURCE=" + std::string(TQ_SOURCE_DIR), "BUILD=" + build, "PREFIX=" + prefix}),
                 &output, std::chrono::minutes(8));
  ASSERT_EQ(status, 0) << script << "\n" << output;

  EXPECT_EQ(BuiltPrograms(build), (std::set<std::string>{"frame/tqpost", "tools/maildir/tq-to-maildir", "tools/reading/tqcat",
                                                        "tools/send/tqsend", "tqnetd/tqnetd"}))
      << output;
  EXPECT_FALSE(fs::exists(build + "/tests")) << "the test suite was configured";
  for (const char* program : {"tqpost", "tqnetd", "tqedit", "tqpage", "tqsend", "tqcat", "tq-to-maildir", "tq-notify"}) {
    EXPECT_TRUE(fs::exists(prefix + "/bin/" + program)) << program;
  }
}

}  // namespace
}  // namespace tq::harness

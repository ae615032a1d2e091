// A new user's first ./run.sh: there is no build folder yet, and the run
// says each step and shows the build's progress on its line before the
// program's first screen.  Run with four CPUs to the script (taskset), so
// that its build takes four jobs of the machine it shares.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"
#include "tests/support/child_process.h"

namespace tq::harness {
namespace {

TEST(FirstRun, SaysEachStepAndShowsTheBuildsProgress) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const std::string taskset = testing::FindOnPath("taskset");
  if (taskset.empty()) GTEST_SKIP() << "no taskset to give the build four CPUs";
  DemoLan demo;
  const std::string build = demo.Root() + "/fresh build";
  PtyOptions options;
  options.argv = {taskset, "-c", "0-3", demo.Script(), "PC02"};
  options.environment = demo.Environment();
  options.environment.push_back("TQ_DEMO_BUILD_DIR=" + build);
  options.working_directory = demo.Root();
  PtySession pc02(std::move(options));
  ASSERT_TRUE(pc02.WaitForTextAt(16, 25, kEntrySend, std::chrono::minutes(8))) << pc02.Describe();

  const std::string log = pc02.RawLog();
  const size_t configuring = log.find("run.sh: configuring the build folder " + build + " (once)");
  const size_t building = log.find("run.sh: building tqpost and tqnetd with 4 jobs");
  const size_t progress = log.find("\r\x1b[K[", building == std::string::npos ? 0 : building);
  EXPECT_NE(configuring, std::string::npos) << log;
  EXPECT_NE(building, std::string::npos) << log;
  EXPECT_LT(configuring, building) << log;
  ASSERT_NE(progress, std::string::npos) << "no progress line: " << log;
  EXPECT_NE(log.find("%] ", progress), std::string::npos) << log;
  EXPECT_NE(log.find("Demo LAN running", progress), std::string::npos) << log;

  ASSERT_TRUE(pc02.WaitForTextAt(24, 15, kMenuPrompt));
  pc02.Type("0\r");
  ASSERT_TRUE(pc02.WaitForExit());
  EXPECT_EQ(pc02.ExitCode(), 0) << pc02.Describe();
  EXPECT_TRUE(demo.WaitForStationsStopped(std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace tq::harness

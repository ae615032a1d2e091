// The demo under a long home directory: run.sh keeps the demo under
// $HOME/.local/share and starts tqpost from a station directory there, so
// the program's current directory is as long as the home directory and
// some 30 bytes more.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"

namespace tq::harness {
namespace {

constexpr size_t kHomeLength = 120;

TEST(DemoLan, StartsUnderAHomeOf120Characters) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  std::string home = demo.Root() + "/home/a-user-with-a-rather-long-name-";
  ASSERT_LT(home.size(), kHomeLength);
  home += std::string(kHomeLength - home.size(), 'h');
  std::filesystem::create_directories(home);

  // The demo's places from HOME alone, as for a user who set none of them.
  PtyOptions options;
  options.argv = {DemoScript()};
  options.environment = demo.Environment();
  options.environment.push_back("TQ_DEMO_DIR");  // a name alone removes it
  options.environment.push_back("XDG_DATA_HOME");
  options.environment.push_back("HOME=" + home);
  options.working_directory = demo.Root();
  options.utf8 = true;
  PtySession pc01(std::move(options));

  ASSERT_TRUE(pc01.WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000))) << pc01.Describe();
  const std::string station = home + "/.local/share/tqpost-demo/pc01";
  EXPECT_TRUE(std::filesystem::exists(station + "/TQPOST.CFG"));
  EXPECT_EQ(station.size(), kHomeLength + 30);

  ASSERT_TRUE(pc01.WaitForTextAt(24, 15, kMenuPrompt));
  pc01.Type("0\r");
  ASSERT_TRUE(pc01.WaitForExit());
  EXPECT_EQ(pc01.ExitCode(), 0) << pc01.Describe();
  EXPECT_TRUE(demo.WaitForStationsStopped(std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace tq::harness

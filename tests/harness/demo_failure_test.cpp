// ./run.sh where it cannot simply start: a demo port taken by another
// program, and no HOME in the environment.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/harness.h"
#include "tests/support/child_process.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::MergeEnvironment;
using testing::EnvironmentValue;
namespace {

// run.sh builds (or checks) the programs before it starts the stations.
constexpr std::chrono::milliseconds kRunWait{120000};

// A UDP port of 127.0.0.1 bound by this process for as long as it lives.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TakenPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

std::vector<std::string> DemoEnvironment(const DemoLan& demo) {
  return MergeEnvironment(BaseEnvironment(false), demo.Environment());
}

// PC02's port is taken.  The run ends at once, names the setting that moves
// the ports, and stops PC01's station, which it had started: also while
// another program of the demo counts as open (here this test process), when
// the last-one-out rule would leave the stations running for it.
TEST(DemoFailure, APortInUseIsNamedAndTheStationsStartedAreStopped) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  const int port_base = std::stoi(EnvironmentValue(demo.Environment(), "TQ_DEMO_PORT_BASE"));
  TakenPort taken(port_base + 1);
  ASSERT_TRUE(taken.Bound()) << "port " << port_base + 1;
  std::filesystem::create_directories(demo.RuntimeDir() + "/sessions");
  std::ofstream(demo.RuntimeDir() + "/sessions/" + std::to_string(getpid())) << "PC03\n";

  std::string output;
  const int status = RunCommand({demo.Script()}, DemoEnvironment(demo), &output, kRunWait);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("station PC02 did not start"), std::string::npos) << output;
  EXPECT_NE(output.find("TQ_DEMO_PORT_BASE"), std::string::npos) << output;
  EXPECT_NE(output.find(std::to_string(port_base) + " to " + std::to_string(port_base + 2)), std::string::npos)
      << output;
  EXPECT_TRUE(demo.WaitForStationsStopped(std::chrono::milliseconds(10000)));
}

// Without HOME the demo takes the password file's home instead of ending at
// "HOME: unbound variable" (--stop touches no demo directory).
TEST(DemoFailure, WithoutHomeThePasswordFilesHomeStandsIn) {
  DemoLan demo;
  std::vector<std::string> environment = MergeEnvironment(DemoEnvironment(demo), {"HOME", "TQ_DEMO_DIR"});
  ASSERT_EQ(EnvironmentValue(environment, "HOME"), "");
  std::string output;
  EXPECT_EQ(RunCommand({demo.Script(), "--stop"}, environment, &output, kRunWait), 0) << output;
  EXPECT_NE(output.find("Demo stations stopped."), std::string::npos) << output;
  EXPECT_EQ(output.find("unbound variable"), std::string::npos) << output;
}

}  // namespace
}  // namespace tq::harness

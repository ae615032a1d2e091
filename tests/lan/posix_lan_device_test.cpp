// The POSIX LAN device against a running station daemon.
#include "platform/posix_lan_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lan/lan_call.h"
#include "platform/console.h"
#include "platform/posix_console.h"
#include "lan/tick_counter.h"
#include "tests/support/fake_console.h"
#include "tests/support/held_port.h"
#include "tests/support/packet_catcher.h"
#include "tests/support/station_daemon.h"
#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "wire/device_frames.h"
#include "wire/lan_command.h"
#include "wire/station_datagram.h"

#ifdef TQNETD_BINARY

namespace tq {
namespace {

using testing::Catcher;
using testing::StationDaemon;

void ForgetDriver() {
  StrategyEntry = FarAddress{kStrategyOffset, kUnknownSegment};
  InterruptEntry = FarAddress{kInterruptOffset, kUnknownSegment};
  TickCounterAddress = FarAddress{};
}

class DeviceWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetDriver();
    Catcher<0>::Clear();
  }
  void TearDown() override {
    InstallLanDevice(nullptr);
    device.reset();
    daemon.reset();
    ForgetDriver();
  }
  void StartDaemon(const std::vector<std::string>& extra = {}) {
    daemon = std::make_unique<StationDaemon>(TQNETD_BINARY, "PC01", testing::FreeUdpPort(), extra);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
    device = std::make_unique<PosixLanDevice>(daemon->device());
    InstallLanDevice(device.get());
  }
  int16_t QueryStatus() { return LanCall(kLanStatus, FarAddressOf(status.data()), FarAddress{}); }
  uint16_t ReportedSegment() const { return GetWord(&status[kStatusSegmentOffset]); }

  int16_t Register(const char* name, FarAddress routine) {
    return LanCall(kLanRegisterSocket, FarAddressOf(name), routine);
  }
  int16_t Remove(const char* name) { return LanCall(kLanRemoveSocket, FarAddressOf(name), {}); }
  // A packet to machine:socket from the local socket `from`.
  int16_t Send(const char* machine, const char* socket, const char* from, const std::string& text) {
    header.fill(0);
    PutWord(&header[kHeaderLengthOffset], static_cast<uint16_t>(text.size()));
    std::strncpy(reinterpret_cast<char*>(&header[kHeaderMachineOffset]), machine, 16);
    std::strncpy(reinterpret_cast<char*>(&header[kHeaderDestSocketOffset]), socket, 8);
    std::strncpy(reinterpret_cast<char*>(&header[kHeaderSourceSocketOffset]), from, 8);
    message.fill(0);
    std::memcpy(message.data(), text.data(), std::min(text.size(), message.size()));
    return LanCall(kLanSendPacket, FarAddressOf(header.data()), FarAddressOf(message.data()));
  }

  std::unique_ptr<StationDaemon> daemon;
  std::unique_ptr<PosixLanDevice> device;
  DriverStatus status{};
  PacketHeader header{};
  std::array<uint8_t, 2400> message{};
};

class StatusOfTheDaemon : public DeviceWithDaemon, public ::testing::WithParamInterface<bool> {};

TEST_P(StatusOfTheDaemon, SetsBothEntrySegmentsAndReportsStationAndState) {
  bool stopped = GetParam();
  StartDaemon(stopped ? std::vector<std::string>{"--stopped"} : std::vector<std::string>{});
  ASSERT_EQ(QueryStatus(), 0);
  uint16_t segment = ReportedSegment();
  EXPECT_NE(segment, kUnknownSegment);
  EXPECT_EQ(StrategyEntry, (FarAddress{0x0048, segment}));
  EXPECT_EQ(InterruptEntry, (FarAddress{0x0055, segment}));
  const char* name = static_cast<const char*>(
      ResolveFar(LoadFarAddress(&status[kStatusStationNameOffset])));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "PC01");
  uint16_t state = GetWord(&status[kStatusStateOffset]);
  if (stopped) {
    EXPECT_NE(state, 1);
  } else {
    EXPECT_EQ(state, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(RunningAndStopped, StatusOfTheDaemon, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stopped" : "Running"; });

// The device counts the TickCounter itself, at the pace the daemon named:
// a wait of 20 ticks neither ends early nor wakes the program at every
// tick, and it ends as well when the daemon has gone away meanwhile.
TEST_F(DeviceWithDaemon, TheTickCounterRunsOutAtTheDaemonsPaceAlsoWithTheDaemonGone) {
  // No key waits: the wait is for the ticks alone.
  testing::FakeConsole console;
  StartDaemon({"--tick-ms", "10"});
  ASSERT_EQ(QueryStatus(), 0);
  TickCounterAddress = LoadFarAddress(&status[kStatusTickCounterOffset]);
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the daemon gone" : "the daemon running");
    if (gone) daemon->Kill();
    StoreTickCounter(kWaitTicks);
    const auto start = std::chrono::steady_clock::now();
    int waits = 0;
    while (LoadTickCounter() != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      device->WaitForEvent();
      ++waits;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(LoadTickCounter(), 0);
    // 19 whole ticks at least: the first may come at once after the store.
    EXPECT_GE(took, std::chrono::milliseconds(19 * 10));
    EXPECT_LE(waits, 3) << "a wait sleeps until the counter runs out";
    // And it stays there: a wait at 0 ends at the next tick.
    for (int i = 0; i < 3; ++i) device->WaitForEvent();
    EXPECT_EQ(LoadTickCounter(), 0);
  }
}

// A wait tells the console whether it found the terminal quiet, so the
// upload's key check in every pass may skip its call.  A wait made while
// the daemon is gone (the session ended) sleeps on the terminal too: a key
// that ends it must be seen by the next key check, so Esc still stops a
// send whose daemon went away rather than waiting out its retries.
TEST_F(DeviceWithDaemon, AKeyThatEndsAWaitWithTheDaemonGoneIsSeenByTheNextKeyCheck) {
  int keyboard[2], screen[2];
  ASSERT_EQ(pipe2(keyboard, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(screen, O_CLOEXEC | O_NONBLOCK), 0);
  {
    PosixConsole console(keyboard[0], screen[1], PosixConsole::Encoding::kPassThrough);
    InstallConsole(&console);
    StartDaemon({"--tick-ms", "10"});
    ASSERT_EQ(QueryStatus(), 0);
    TickCounterAddress = LoadFarAddress(&status[kStatusTickCounterOffset]);
    StoreTickCounter(2);
    device->WaitForEvent();  // attached: the terminal found quiet
    EXPECT_FALSE(console.KeyWaiting());

    daemon->Kill();
    for (int i = 0; i < 3; ++i) {
      StoreTickCounter(2);
      device->WaitForEvent();  // the session ends on the daemon's going
    }
    ASSERT_EQ(write(keyboard[1], "x", 1), 1);
    StoreTickCounter(1000);
    const auto start = std::chrono::steady_clock::now();
    device->WaitForEvent();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the key ends the wait";
    EXPECT_TRUE(console.KeyWaiting());
    EXPECT_EQ(console.ReadKey(), 'x');
    InstallConsole(nullptr);
  }
  for (int fd : {keyboard[0], keyboard[1], screen[0], screen[1]}) close(fd);
}

// The program's own thread is the only one: the device starts none, and a
// packet reaches its routine while the program waits.
TEST_F(DeviceWithDaemon, TheDeviceStartsNoThreadOfItsOwn) {
  auto threads = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
  };
  const size_t before = threads();
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  EXPECT_EQ(threads(), before);
  ASSERT_EQ(Send("PC01", "echo", "src", "hello"), 0);
  EXPECT_EQ(Catcher<0>::Count(), 0u) << "handed over before the program waited";
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  EXPECT_EQ(threads(), before);
}

// Packets that came while a name was bound reach the routine bound then,
// not one registered for the name afterwards: a reply to an operation that
// is over is not kept for the next, which may send the very same request
// (the same block of a mail under the same name).
TEST_F(DeviceWithDaemon, APacketThatCameUnderOneRegistrationIsNotHandedToTheNext) {
  testing::FakeConsole console;
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  Catcher<1>::Clear();
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  // Through the daemon to this very station: each is in the session's
  // connection when its send returns, and the program does not wait.
  ASSERT_EQ(Send("PC01", "echo", "src", "late one"), 0);
  ASSERT_EQ(Send("PC01", "echo", "src", "late two"), 0);
  ASSERT_EQ(Remove("echo"), 0);
  ASSERT_EQ(Register("echo", Catcher<1>::Address()), 0);
  ASSERT_EQ(Send("PC01", "echo", "src", "new"), 0);
  ASSERT_TRUE(Catcher<1>::WaitCount(1)) << daemon->Log();
  for (int i = 0; i < 3; ++i) device->WaitForEvent();
  ASSERT_EQ(Catcher<1>::Count(), 1u);
  EXPECT_EQ(Catcher<1>::At(0).Text(), "new");
  ASSERT_EQ(Catcher<0>::Count(), 2u);
  EXPECT_EQ(Catcher<0>::At(0).Text(), "late one");
  EXPECT_EQ(Catcher<0>::At(1).Text(), "late two");
}

// A daemon that stops and starts again under an open program: while none
// runs, a call finds the driver unreachable (a listing ends with 11, TQ-NET
// not in operation); the next call after it is back attaches a new
// session, with the program's registrations, and the packets flow again.
TEST_F(DeviceWithDaemon, AfterTheDaemonRestartsTheNextCallAttachesAgainWithTheRegistrations) {
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  TickCounterAddress = LoadFarAddress(&status[kStatusTickCounterOffset]);
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  ASSERT_EQ(Send("PC01", "echo", "src", "first"), 0);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();

  ASSERT_EQ(daemon->Stop(), 0);
  device->WaitForEvent();  // the program waits while the daemon goes
  EXPECT_EQ(Send("PC01", "echo", "src", "lost"), tqnet::kUnreachable);
  EXPECT_EQ(ListRemoteMailbox("PC01", "/x/MLBOXFIL.*"), kDeliveryNotRunning);

  ASSERT_TRUE(daemon->Restart()) << daemon->Log();
  ASSERT_EQ(Send("PC01", "echo", "src", "again"), 0) << daemon->Log();
  ASSERT_TRUE(Catcher<0>::WaitCount(2)) << daemon->Log();
  EXPECT_EQ(Catcher<0>::At(1).Text(), "again");
  // The new daemon heard the registration again.
  const std::string log = daemon->Log();
  const size_t restarted = log.rfind("ready: listening");
  ASSERT_NE(restarted, std::string::npos);
  EXPECT_NE(log.find("socket echo registered by session", restarted), std::string::npos) << log;
}

// The program found its own machine by the station name of its first
// session.  A daemon of another station that takes the device path while
// the program is open (another program of the user, a daemon set up anew)
// is not attached: the program's calls find no driver rather than send
// under that station's name.
TEST_F(DeviceWithDaemon, ADaemonOfAnotherStationOnThePathIsNotAttachedAgain) {
  StartDaemon();
  device.reset();
  setenv("TQNET_DEVICE", daemon->device().c_str(), 1);
  device = std::make_unique<PosixLanDevice>();
  InstallLanDevice(device.get());
  ASSERT_EQ(QueryStatus(), 0);
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  ASSERT_EQ(daemon->Stop(), 0);

  StationDaemon other(TQNETD_BINARY, "PC02", testing::FreeUdpPort());
  ASSERT_TRUE(other.WaitReady()) << other.Log();
  setenv("TQNET_DEVICE", other.device().c_str(), 1);
  EXPECT_EQ(Send("PC02", "echo", "src", "as PC02"), tqnet::kUnreachable);
  EXPECT_EQ(Catcher<0>::Count(), 0u);

  // The program's own station back on the path: attached again.
  ASSERT_TRUE(daemon->Restart()) << daemon->Log();
  setenv("TQNET_DEVICE", daemon->device().c_str(), 1);
  EXPECT_EQ(Send("PC01", "echo", "src", "again"), 0) << daemon->Log();
  EXPECT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  unsetenv("TQNET_DEVICE");
}

TEST_F(DeviceWithDaemon, WithoutADaemonTheDriverIsMissing) {
  testing::ScratchDir dir;
  device = std::make_unique<PosixLanDevice>(dir / "device");
  InstallLanDevice(device.get());
  EXPECT_EQ(QueryStatus(), -1);
  EXPECT_EQ(StrategyEntry.segment, kUnknownSegment);
  EXPECT_EQ(InterruptEntry.segment, kUnknownSegment);
  EXPECT_EQ(Send("PC01", "echo", "src", "x"), -1);
  EXPECT_EQ(Register("echo", Catcher<0>::Address()), -1);
}

// Both delivery paths: through the device (no status query yet) and
// through the resident entry routines.
class PacketToThisStation : public DeviceWithDaemon,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(PacketToThisStation, ReachesTheRegisteredRoutine) {
  StartDaemon();
  bool direct = GetParam();
  if (direct) {
    ASSERT_EQ(QueryStatus(), 0);
  }
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  ASSERT_EQ(Send("PC01", "echo", "src", "hello"), 0);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  auto p = Catcher<0>::At(0);
  EXPECT_EQ(p.Length(), 5);
  EXPECT_EQ(p.Machine(), "PC01");  // the sending station
  EXPECT_EQ(p.DestinationSocket(), "echo");
  EXPECT_EQ(p.SourceSocket(), "src");
  EXPECT_EQ(p.Text(), "hello");
  EXPECT_EQ(StrategyEntry.segment == kUnknownSegment, !direct);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PacketToThisStation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Direct" : "ThroughDevice"; });

TEST_F(DeviceWithDaemon, AFullSizeMessageArrivesWholeAndALongerOneIsRefused) {
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  ASSERT_EQ(Register("big", Catcher<0>::Address()), 0);
  std::string largest(kReceiveMessageSize, '\0');
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(Send("PC01", "big", "src", largest), 0);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  EXPECT_EQ(Catcher<0>::At(0).Text(), largest);
  EXPECT_NE(Send("PC01", "big", "src", largest + "!"), 0);
}

// A resident command the device cannot carry is not understood: a caller
// may offer a refused one again, but not one that can never go.  None of
// these reaches the daemon, so none needs one.
TEST(ResidentCommand, ThatCannotGoIsNotUnderstood) {
  PosixLanDevice device("/nonexistent/tqnet");
  static PacketHeader header{};
  static std::array<uint8_t, kMaxMessage + 1> body{};
  header.fill(0);
  std::memcpy(&header[kHeaderDestSocketOffset], "big", 3);
  LanCommandBuffer command{};
  struct Case {
    const char* what;
    uint16_t length;      // the header's message length
    FarAddress header_at;
    uint16_t count;       // bytes handed over
  };
  const Case cases[] = {
      {"a message longer than any station carries", kMaxMessage + 1, FarAddressOf(header.data()), 19},
      {"a header address that leads nowhere", 3, FarAddress{0x1234, 0xFFF0}, 19},
      {"fewer bytes than the command's length", 3, FarAddressOf(header.data()), 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutWord(&header[kHeaderLengthOffset], c.length);
    ASSERT_EQ(EncodeLanCommand(kLanSendPacket, c.header_at, FarAddressOf(body.data()), command), 19);
    EXPECT_EQ(device.PerformResident(command.data(), c.count), tqnet::kNotUnderstood);
  }
}

TEST_F(DeviceWithDaemon, RegistrationRules) {
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  EXPECT_EQ(Remove("nothing"), 0) << "removing an unbound name is harmless";
  EXPECT_NE(Register("fserv", Catcher<0>::Address()), 0) << "the station's own service";
  EXPECT_NE(Register("", Catcher<0>::Address()), 0);
  EXPECT_NE(Register("echo", FarAddress{}), 0) << "no routine";
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  EXPECT_EQ(Register("echo", Catcher<0>::Address()), 0) << "registering again changes nothing";

  // Another session may not take the name while the first holds it, and
  // may once the first has ended.
  auto other = std::make_unique<PosixLanDevice>(daemon->device());
  InstallLanDevice(other.get());
  ASSERT_EQ(QueryStatus(), 0);
  EXPECT_NE(Register("echo", Catcher<0>::Address()), 0);
  device.reset();
  EXPECT_TRUE(daemon->WaitForLog("sockets removed")) << daemon->Log();
  EXPECT_EQ(Register("echo", Catcher<0>::Address()), 0);
  InstallLanDevice(nullptr);
  other.reset();
}

TEST_F(DeviceWithDaemon, APacketForAnUnregisteredSocketIsDropped) {
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  ASSERT_EQ(Remove("echo"), 0);
  ASSERT_EQ(Send("PC01", "echo", "src", "lost"), 0) << "the daemon took the packet";
  EXPECT_TRUE(daemon->WaitForLog("nobody registered the socket")) << daemon->Log();
  EXPECT_EQ(Catcher<0>::Count(), 0u);
  EXPECT_EQ(daemon->Log().find("lost"), std::string::npos) << "no packet contents in the log";
}

TEST_F(DeviceWithDaemon, APacketForAnUnknownStationIsRefused) {
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  EXPECT_NE(Send("PC09", "fserv", "file", "x"), 0);
}

TEST_F(DeviceWithDaemon, TheStatusRecordCanBeReadThroughTheDeviceAlone) {
  StartDaemon();
  int16_t handle = device->Open("$TQ-NET ");
  ASSERT_GE(handle, 0);
  DriverStatus record{};
  EXPECT_EQ(device->IoctlRead(handle, record.data(), 20), 20);
  EXPECT_EQ(device->Close(handle), 0);
  EXPECT_EQ(device->Close(handle), -1) << "a closed handle";
  EXPECT_EQ(device->Open("OTHER   "), -1) << "only the LAN device opens";
  EXPECT_EQ(GetWord(&record[kStatusStateOffset]), 1);
}

// Packets that queue up while the program does not wait are taken one a
// wait: each reaches its routine once, whole, and in the order sent.
TEST_F(DeviceWithDaemon, PacketsTakenWhileTheProgramWaitsArriveOnceWholeAndInOrder) {
  StartDaemon();
  ASSERT_EQ(QueryStatus(), 0);
  ASSERT_EQ(Register("echo", Catcher<0>::Address()), 0);
  constexpr size_t kPackets = 300;
  auto text = [](size_t i) {
    std::string t((i * 97) % kReceiveMessageSize + 1, '\0');
    for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<char>(i + k * 13);
    return t;
  };
  // Bursts queue packets up, so that both threads find some waiting.
  for (size_t i = 0; i < kPackets; ++i) {
    ASSERT_EQ(Send("PC01", "echo", "src", text(i)), 0) << i;
    if (i % 10 == 9) {
      for (int k = 0; k < 10; ++k) device->WaitForEvent();
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    device->WaitForEvent();
    return Catcher<0>::Count() >= kPackets;
  })) << Catcher<0>::Count();
  for (int i = 0; i < 5; ++i) device->WaitForEvent();
  ASSERT_EQ(Catcher<0>::Count(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) EXPECT_EQ(Catcher<0>::At(i).Text(), text(i)) << i;
}

// The threads that ran a routine, in the order of its calls.
std::mutex caller_mutex;
std::vector<std::thread::id> callers;
void NoteCaller(FarAddress, FarAddress) {
  std::lock_guard<std::mutex> lock(caller_mutex);
  callers.push_back(std::this_thread::get_id());
}
size_t CallerCount() {
  std::lock_guard<std::mutex> lock(caller_mutex);
  return callers.size();
}

// A packet that arrives while the program's thread waits in WaitForEvent
// wakes that thread, and it hands the packet over itself: no other thread
// takes it in between (a hand-off would cost a second wake-up a packet).
TEST_F(DeviceWithDaemon, APacketForAWaitingProgramIsHandedOverOnItsOwnThread) {
  // No key waits: the wait is for packets and ticks alone.
  testing::FakeConsole console;
  const int peer_port = testing::FreeUdpPort();
  // Long ticks: the wait is seldom between two calls when a packet comes.
  StartDaemon({"--peer", "PC02=127.0.0.1:" + std::to_string(peer_port), "--tick-ms", "200"});
  ASSERT_EQ(QueryStatus(), 0);
  {
    std::lock_guard<std::mutex> lock(caller_mutex);
    callers.clear();
  }
  ASSERT_EQ(Register("mine", FarAddressOfRoutine(&NoteCaller)), 0);
  const int peer = testing::TakeHeldSocket(peer_port);
  ASSERT_GE(peer, 0);
  sockaddr_in station{};
  station.sin_family = AF_INET;
  station.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  station.sin_port = htons(static_cast<uint16_t>(daemon->port()));
  constexpr size_t kPackets = 10;
  // PC02 sends each packet once the one before has been handed over and
  // the program waits again.
  std::thread sender([&] {
    for (size_t i = 0; i < kPackets; ++i) {
      if (!testing::WaitFor([&] { return CallerCount() >= i; })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      tqnet::Packet p;
      p.source_station = "PC02";
      p.destination_station = "PC01";
      p.destination_socket = "mine";
      p.source_socket = "src";
      const uint8_t text[] = "hello";
      p.message = text;
      p.length = sizeof text;
      std::array<uint8_t, tqnet::kMaxDatagram> datagram;
      const size_t size = tqnet::EncodeDatagram(p, datagram);
      sendto(peer, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&station), sizeof station);
    }
  });
  // The program waits as a transfer loop does: from one wait to the next.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CallerCount() < kPackets && std::chrono::steady_clock::now() < end) device->WaitForEvent();
  const bool all = CallerCount() >= kPackets;
  sender.join();
  close(peer);
  ASSERT_TRUE(all) << CallerCount() << "\n" << daemon->Log();
  std::lock_guard<std::mutex> lock(caller_mutex);
  for (size_t i = 0; i < callers.size(); ++i) EXPECT_EQ(callers[i], std::this_thread::get_id()) << i;
}

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY

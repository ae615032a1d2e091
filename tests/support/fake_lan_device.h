// A scripted LAN device for tests of transfer and delivery.
//
// It plays the resident driver and, behind it, the file service of every
// other station:
//  - the status query reports a resident segment (entry routines at 0x48 and
//    0x55, result word at 0x53), a station name, state 1 and a TickCounter
//    word in the fake's own memory;
//  - "RegisterSocket:", "RemoveSocket:" and "SendPacket:" are decoded from
//    both delivery paths (IoctlWrite and the resident entry routines) and
//    recorded;
//  - every packet sent to "fserv" is answered as the script says: by default
//    by the daemon's own file service (tqnetd/file_service/file_service.h), one per
//    machine, each serving a scratch mailbox directory of its own; or with
//    scripted status, count, entries or data, late, twice, never, or refused
//    at the hand-over.  So an upload is staged and published whole, and a
//    listing shows only mail names, as on a real station.
//
// Time is the fake's own: WaitForEvent() makes one tick pass (the TickCounter
// goes down by one while above 0), types the keys due at that tick into the
// FakeConsole given with UseConsole(), and then hands every reply that is due
// to the receiving routine registered for its socket, synchronously.  A reply
// with delay 0 is handed over inside the SendPacket command itself, as a
// driver may do.  A refused packet lets no tick pass: the loop must wait for
// the next event before offering it again, and one that spins fails the
// test.  No threads.  The file services' clock (seconds) stands still
// unless the test moves it (PassServiceSeconds).
//
// The driver's memory and entry routines are registered once per process; the
// fake made last installs itself as TheLanDevice() and serves them.
//
// A delivery test needs little more than:
//   FakeLanDevice lan;                    // serves every machine's mailbox
//   FakeConsole console;
//   lan.UseConsole(&console);
//   ASSERT_EQ(AttachLanLibrary(), 0);     // the status query of start-up
//   lan.AddMailFiles("PC02", 0x000, 0x004);
//   ... DeliverMail() ...
//   lan.RemoteFile("PC02", "MLBOXFIL.005")  // the bytes that arrived
#ifndef TQ_TESTS_SUPPORT_FAKE_LAN_DEVICE_H_
#define TQ_TESTS_SUPPORT_FAKE_LAN_DEVICE_H_

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/lan.h"
#include "platform/far_address.h"
#include "platform/lan_device.h"
#include "tqnetd/file_service/file_service.h"
#include "transfer/packets.h"

namespace tq::testing {

class FakeConsole;
class ScratchDir;

// What happens to one packet handed to "SendPacket:".  Build it with the
// helpers below and chain the modifiers: Answer().After(3).WithStatus(13).
struct ScriptStep {
  enum class Fate { kAnswer, kDrop, kRefuse };
  Fate fate = Fate::kAnswer;
  int16_t refuse_result = 1;           // the driver's result word when refused
  uint32_t delay = 1;                  // ticks from the send to the reply
  // A non-zero status answers without the service (nothing is stored or
  // listed): the head echoes the request, with this status and count 0.
  std::optional<uint16_t> status;      // replaces the service's status
  std::optional<uint16_t> count;       // replaces the service's count word
  std::optional<std::vector<uint8_t>> data;  // replaces the bytes after the head
  std::optional<uint32_t> duplicate_after;   // a second copy this many ticks later
  std::optional<std::string> reply_socket;   // destination socket of the reply
  std::optional<uint32_t> keys_after;        // type keys this many ticks after the send
  std::string keys;

  ScriptStep& After(uint32_t ticks) { delay = ticks; return *this; }
  ScriptStep& WithStatus(uint16_t s) { status = s; return *this; }
  ScriptStep& WithCount(uint16_t c) { count = c; return *this; }
  ScriptStep& WithData(std::vector<uint8_t> bytes) { data = std::move(bytes); return *this; }
  // Listing entries by name (21-byte records, attribute 0x20, size 7); the
  // count word becomes 21 per entry unless WithCount says otherwise.
  ScriptStep& WithEntries(const std::vector<std::string>& names);
  ScriptStep& Duplicate(uint32_t ticks_later) { duplicate_after = ticks_later; return *this; }
  ScriptStep& ToSocket(std::string socket) { reply_socket = std::move(socket); return *this; }
  ScriptStep& TypeWhileWaiting(uint32_t ticks, std::string bytes) {
    keys_after = ticks;
    keys = std::move(bytes);
    return *this;
  }
};

inline ScriptStep Answer() { return ScriptStep{}; }
inline ScriptStep Drop() { ScriptStep s; s.fate = ScriptStep::Fate::kDrop; return s; }
inline ScriptStep Refuse(int16_t result = 1) {
  ScriptStep s;
  s.fate = ScriptStep::Fate::kRefuse;
  s.refuse_result = result;
  return s;
}

// The 21-byte listing record of a file: attribute, time, date, size, name
// (12 bytes, NUL-terminated only when shorter).
std::vector<uint8_t> ListingRecord(const std::string& name, uint32_t size = 7, uint8_t attribute = 0x20);

class FakeLanDevice : public LanDevice {
 public:
  // One packet handed to "SendPacket:".
  struct SentPacket {
    PacketHeader header{};
    std::vector<uint8_t> message;
    uint32_t tick = 0;      // the fake's time when it was sent
    bool direct = false;    // through the entry routines (else IoctlWrite)
    bool refused = false;

    uint16_t Length() const { return GetWord(header.data() + kHeaderLengthOffset); }
    std::string Machine() const;
    std::string DestinationSocket() const;
    std::string SourceSocket() const;
    uint16_t Command() const { return Word(kMsgCommandOffset); }
    uint16_t Count() const { return Word(kMsgCountOffset); }
    uint16_t Origin() const { return Word(kMsgOriginOffset); }
    uint32_t Position() const;
    std::string Name() const;
    uint16_t Flags() const { return Word(kMsgFlagsOffset); }
    uint16_t Permission() const { return Word(kMsgPermissionOffset); }
    std::vector<uint8_t> Data() const;
    uint16_t Word(size_t offset) const;
  };

  // One "RegisterSocket:" or "RemoveSocket:".
  struct SocketEvent {
    bool registered = false;  // else removed
    std::string name;
    FarAddress routine;       // registrations only
    bool direct = false;
  };

  FakeLanDevice();            // installs itself as TheLanDevice()
  // The machines' mailboxes below `mailboxes` (a directory that exists and
  // outlives the fake) instead of a scratch directory of the fake's own;
  // each machine's directory is emptied when first used.  For runs of many
  // fakes, one after another (the fuzz targets).
  explicit FakeLanDevice(std::filesystem::path mailboxes);
  // With a directory given: the machines' directories are taken as they
  // are, not emptied (a fuzz target that makes them hold what it wants
  // itself, keeping what stays the same from one input to the next).
  void KeepMachineDirectories() { keep_directories_ = true; }
  // The machine's requests are answered by this service, which the caller
  // keeps (serving MailboxDirectory(machine), made with ServiceSettings),
  // instead of one the fake makes; call before the machine is first used.
  void ServeWith(const std::string& machine, station::FileService* service) { served_by_[machine] = service; }
  // The settings of the fake's own services, with the given clock.
  static station::FileServiceSettings ServiceSettings(const int64_t* now);
  ~FakeLanDevice() override;  // puts back the fake alive before it, else the POSIX device
  FakeLanDevice(const FakeLanDevice&) = delete;
  FakeLanDevice& operator=(const FakeLanDevice&) = delete;

  // The driver's answers to the status query.
  void SetStationName(const std::string& name);
  void SetState(uint16_t state) { state_ = state; }
  void SetMissing(bool missing) { missing_ = missing; }  // the device cannot be opened

  // The script: one step per packet, in the order the packets are sent.
  // When it runs out, DefaultStep() applies (Answer() unless changed).
  void Script(std::vector<ScriptStep> steps);
  void SetDefaultStep(ScriptStep step) { default_step_ = std::move(step); }
  size_t StepsLeft() const { return script_.size(); }
  // Steps for the packets of one command to one machine only, taken before
  // the general script: ScriptFor("PC03", kCommandWriteBlock, {Drop().
  // TypeWhileWaiting(2, "\x1b")}) presses Esc during the first block to PC03.
  void ScriptFor(const std::string& machine, uint16_t command, std::vector<ScriptStep> steps);

  // The mailboxes: a scratch directory per machine name, made on first use,
  // served by the file service.  A request's name is served with its
  // directory part (up to the last "\\", "/" or ":") replaced by the
  // machine's directory.  The files are real files, kept under the names
  // as written (two spellings of a name are two files, as on the host);
  // RemoteFile finds a name without regard to case.  AddRemoteFile puts a
  // file there as someone on that machine would; the name must be one file
  // name.
  void AddRemoteFile(const std::string& machine, const std::string& name,
                     std::vector<uint8_t> bytes = std::vector<uint8_t>(7, 0));
  // Files numbered first..last: "MLBOXFIL." and three lower-case hex digits.
  void AddMailFiles(const std::string& machine, uint16_t first, uint16_t last);
  // The bytes of a file in the machine's mailbox as they are now (an upload
  // still being staged is no file of the mailbox); nullptr when there is
  // none.  The pointer stays valid until the same file is read again.
  const std::vector<uint8_t>* RemoteFile(const std::string& machine, const std::string& name) const;
  // The files of the machine's mailbox (staging left out), in name order
  // without regard to case.
  std::vector<std::string> RemoteFileNames(const std::string& machine) const;
  // The machine's mailbox directory (made when not yet there).
  std::filesystem::path MailboxDirectory(const std::string& machine);
  // The file services' clock: it starts at the real time of the fake's
  // making, and seconds pass only when the test says so.
  void PassServiceSeconds(int64_t seconds) { service_now_ += seconds; }
  int64_t ServiceNow() const { return service_now_; }
  // Packets to this machine are taken but never answered.
  void SetMachineDown(const std::string& machine) { down_.push_back(machine); }
  // "RegisterSocket:" of this name is refused with the result (0: taken
  // again), as when another program of the machine holds the name.
  void RefuseRegistration(const std::string& socket, int16_t result = 1) {
    refused_registrations_[socket] = result;
  }

  // Keys typed into the console when the fake's time reaches the tick.
  void UseConsole(FakeConsole* console) { console_ = console; }
  void TypeAtTick(uint32_t tick, const std::string& keys);

  // Hands a packet to the routine registered for `socket` now, outside any
  // script, whatever the header names (a misdirected packet, say).
  void DeliverTo(const std::string& socket, const PacketHeader& header, const std::vector<uint8_t>& message);

  // What the fake saw.
  const std::vector<SentPacket>& Sent() const { return sent_; }
  const std::vector<SocketEvent>& SocketEvents() const { return socket_events_; }
  // The keyword of every command, in order ("RemoveSocket:", ...).
  const std::vector<std::string>& Commands() const { return commands_; }
  bool IsRegistered(const std::string& socket) const;
  uint32_t Now() const { return now_; }
  uint16_t TickCounter() const;
  size_t Undelivered() const { return undelivered_; }  // replies no routine took
  int StatusQueries() const { return status_queries_; }
  // The far address of the TickCounter, as the status record gives it.
  FarAddress TickCounterFar() const;

  // WaitForEvent or refused sends beyond this many ticks fail the test and
  // throw FakeLanRunaway: a loop that never ends.
  void SetTickLimit(uint32_t limit) { tick_limit_ = limit; }
  static constexpr uint32_t kRefusalsPerTickLimit = 100;

  // LanDevice.
  int16_t Open(const char* device_name) override;
  int16_t IoctlRead(int16_t handle, void* buffer, uint16_t count) override;
  int16_t IoctlWrite(int16_t handle, const void* buffer, uint16_t count) override;
  int16_t Close(int16_t handle) override;
  void WaitForEvent() override;

  // The driver's entry routines (resident path).
  static void StrategyRoutine(FarAddress request);
  static void InterruptRoutine(FarAddress request);

 private:
  struct Pending {
    uint32_t due = 0;
    uint64_t order = 0;
    PacketHeader header{};
    std::vector<uint8_t> message;
  };
  struct MachineMailbox {
    std::filesystem::path directory;
    std::string directory_slash;  // the same as text, "/" at the end
    std::unique_ptr<station::FileService> own_service;
    station::FileService* service = nullptr;  // the own one, or one ServeWith gave
  };

  int16_t Execute(const uint8_t* command, uint16_t length, bool direct);
  int16_t SendPacket(FarAddress header, FarAddress message, bool direct);
  // The reply of the machine's file service to the request; empty when it
  // gives none.
  std::vector<uint8_t> Serve(const SentPacket& request);
  MachineMailbox& MachineFor(const std::string& machine);
  // The path of an existing file of the machine's mailbox whose name is
  // `name` without regard to case; empty when there is none.
  std::filesystem::path FindFile(const std::string& machine, const std::string& name) const;
  void Schedule(uint32_t due, const PacketHeader& header, std::vector<uint8_t> message);
  void PassTick();
  void DeliverDue();
  void Deliver(const PacketHeader& header, const std::vector<uint8_t>& message);

  uint16_t state_ = 1;
  bool missing_ = false;
  bool open_ = false;
  std::deque<ScriptStep> script_;
  std::map<std::pair<std::string, uint16_t>, std::deque<ScriptStep>> machine_scripts_;
  ScriptStep default_step_;
  std::unique_ptr<ScratchDir> scratch_;  // made on first use, unless given
  std::filesystem::path mailbox_root_;
  bool keep_directories_ = false;
  std::map<std::string, station::FileService*> served_by_;
  std::map<std::string, MachineMailbox> machines_;
  int64_t service_now_ = 0;
  // RemoteFile's copies, by machine and upper-cased name.
  mutable std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> read_files_;
  std::vector<uint8_t> served_request_;  // Serve's copy of the request, kept from packet to packet
  std::vector<std::string> down_;
  std::map<std::string, int16_t> refused_registrations_;
  std::map<std::string, FarAddress> sockets_;
  std::multimap<uint32_t, std::string> keys_;
  std::vector<Pending> pending_;
  uint64_t next_order_ = 0;
  FakeConsole* console_ = nullptr;
  std::vector<SentPacket> sent_;
  std::vector<SocketEvent> socket_events_;
  std::vector<std::string> commands_;
  uint32_t now_ = 0;
  uint32_t tick_limit_ = 200000;
  uint32_t refused_in_tick_ = 0;
  size_t undelivered_ = 0;
  int status_queries_ = 0;
  FarAddress pending_request_;  // set by the strategy routine
  FakeLanDevice* previous_ = nullptr;
};

struct FakeLanRunaway {};

// Makes the status query of start-up (AttachLanDriver), which keeps the
// TickCounter address it reports: from here on every command takes the
// direct path to the fake's entry routines.  Returns LanCall's result.
inline int16_t AttachLanLibrary() {
  static DriverStatus record{};
  return AttachLanDriver(record);
}

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_FAKE_LAN_DEVICE_H_

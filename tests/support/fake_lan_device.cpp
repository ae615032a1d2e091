/*
 * Carries out LAN commands in memory: a command arrives by IoctlWrite or by the strategy and
 * interrupt routines, both ways end in Execute, and a send becomes a recorded packet, a script
 * step and, unless dropped or refused, usually a queued reply. Replies come from a file service
 * working on real directories or from the step's own values. Delivery calls the receiving routines
 * synchronously, and they may send again from inside that call. The driver image, its segment and
 * the pointer to the current fake are shared by the whole process, so fakes that overlap must be
 * destroyed in the reverse order of their making.
 */
#include "tests/support/fake_lan_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tests/support/fake_console.h"
#include "tests/support/scratch_dir.h"
#include "tqnetd/file_service/staging.h"
#include "wire/driver_status.h"
#include "wire/file_service_message.h"
#include "wire/lan_command.h"
#include "wire/mail_name.h"
#include "wire/mailbox_entry.h"
#include "wire/packet_header.h"

namespace tq::testing {
namespace {

// The driver's memory: entry routines and result word at the offsets the
// command channel expects (wire/driver_status.h), the TickCounter and the
// station name, and the packet that is being handed to a receiving routine.
constexpr uint16_t kTickOffset = 0x80;
constexpr uint16_t kStationOffset = 0x90;
constexpr uint16_t kDeliveryHeaderOffset = 0x100;
constexpr uint16_t kDeliveryMessageOffset = 0x200;
constexpr size_t kImageSize = 0x200 + 8192;
// The message area runs from its offset to the end of the image: 0x200 + 8192 - 0x200 leaves 8192
// bytes.
constexpr size_t kDeliveryMessageMax = kImageSize - kDeliveryMessageOffset;
// The name must end before the delivery header begins, or handing over a packet would overwrite
// the station name.
static_assert(kStationOffset + kStationNameSize <= kDeliveryHeaderOffset);
constexpr int16_t kHandle = 5;
constexpr uint16_t kUnknownCommand = 0x8003;

alignas(16) std::array<uint8_t, kImageSize> image{};
uint16_t image_segment = 0;
// The static entry routines have no object of their own and act on this one; null while no fake is
// installed.
FakeLanDevice* current = nullptr;

uint16_t ImageSegment() {
  if (image_segment == 0) {
    image_segment = RegisterResidentSegment(image.data(), image.size());
    SetResidentEntry(image_segment, kStrategyOffset, &FakeLanDevice::StrategyRoutine);
    SetResidentEntry(image_segment, kInterruptOffset, &FakeLanDevice::InterruptRoutine);
  }
  return image_segment;
}

std::atomic_ref<uint16_t> TickWord() {
  // An atomic_ref needs its word suitably aligned: the image starts on a 16-byte boundary and 0x80
  // is a multiple of 16.
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(image.data() + kTickOffset));
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, so a char above 0x7f has to go through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name AddRemoteFile can make: one name of a directory entry.
bool IsOneFileName(const std::string& name) {
  // A slash would lead into another directory, "." and ".." name directories themselves, and 255
  // bytes is the usual limit for one name on POSIX file systems.
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The directory of one machine below the fake's mailboxes: the machine
// name when it is a plain one, else a name made from its bytes.
std::string DirectoryName(const std::string& machine) {
  bool plain = !machine.empty() && machine.size() <= kStationNameSize;
  for (char c : machine) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  }
  if (plain) return machine;
  static const char kHex[] = "0123456789abcdef";
  // "A/B" becomes "x412f42", two hex digits for each byte, so no character of a machine name can
  // act as a path separator; an empty name becomes just "x".
  std::string name = "x";
  for (unsigned char c : machine) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

// The file services of the fake: real in every rule, with room on any disk
// and rates no single test reaches.  Holds and ages stay as they are; the
// service's clock stands still unless the test moves it.
station::FileServiceSettings ServiceSettings(const int64_t* now) {
  station::FileServiceSettings settings;
  settings.disk_reserve_bytes = 0;
  settings.rereads_per_station = 1000000;
  settings.rereads = 1000000;
  settings.first_batches_per_station = 1000000;
  // The lambda keeps the pointer and reads the time at each call, so moving the clock takes effect
  // at once, and the integer must outlive the service made with these settings.
  settings.now = [now] { return *now; };
  return settings;
}

}  // namespace

station::FileServiceSettings FakeLanDevice::ServiceSettings(const int64_t* now) {
  // The qualified name picks the free function above; unqualified, it would find this member and
  // call itself without end.
  return testing::ServiceSettings(now);
}

std::vector<uint8_t> ListingRecord(const std::string& name, uint32_t size, uint8_t attribute) {
  std::vector<uint8_t> record(kMailboxEntrySize, 0);
  PutMailboxEntry(attribute, 0, 0, size, name, record.data());
  return record;
}

ScriptStep& ScriptStep::WithEntries(const std::vector<std::string>& names) {
  std::vector<uint8_t> bytes;
  for (const std::string& name : names) {
    std::vector<uint8_t> record = ListingRecord(name);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  // Only the data is set here; SendPacket derives the count word from its size, so three names
  // give 3 * 21 = 63.
  data = std::move(bytes);
  return *this;
}

// --- SentPacket -----------------------------------------------------------

std::string FakeLanDevice::SentPacket::Machine() const {
  return FieldText(header.data() + kHeaderMachineOffset, kHeaderMachineSize);
}
std::string FakeLanDevice::SentPacket::DestinationSocket() const {
  return FieldText(header.data() + kHeaderDestSocketOffset, kSocketNameSize);
}
std::string FakeLanDevice::SentPacket::SourceSocket() const {
  return FieldText(header.data() + kHeaderSourceSocketOffset, kSocketNameSize);
}
uint16_t FakeLanDevice::SentPacket::Word(size_t offset) const {
  // A word that does not lie wholly inside the message reads as 0: with 5 bytes, offset 3 is still
  // read (3 + 2 = 5) and offset 4 is not.
  return offset + 2 <= message.size() ? GetWord(message.data() + offset) : 0;
}
uint32_t FakeLanDevice::SentPacket::Position() const {
  return kMsgPositionOffset + 4 <= message.size() ? GetLong(message.data() + kMsgPositionOffset) : 0;
}
std::string FakeLanDevice::SentPacket::Name() const {
  if (message.size() < kMsgNameOffset + kMsgNameSize) return {};
  return FieldText(message.data() + kMsgNameOffset, kMsgNameSize);
}
std::vector<uint8_t> FakeLanDevice::SentPacket::Data() const {
  if (message.size() <= kMsgDataOffset) return {};
  return std::vector<uint8_t>(message.begin() + kMsgDataOffset, message.end());
}

// --- set-up ---------------------------------------------------------------

FakeLanDevice::FakeLanDevice() : service_now_(int64_t(std::time(nullptr))) {
  ImageSegment();
  // Clearing has to come before SetStationName, because the name is kept in the image.
  image.fill(0);
  SetStationName("PC01");
  previous_ = current;
  current = this;
  InstallLanDevice(this);
}

FakeLanDevice::FakeLanDevice(std::filesystem::path mailboxes) : FakeLanDevice() {
  // A root that is not empty keeps MachineFor from making a scratch directory; no mailbox is
  // touched before that call.
  mailbox_root_ = std::move(mailboxes);
}

FakeLanDevice::~FakeLanDevice() {
  if (current == this) {
    current = previous_;
    InstallLanDevice(previous_);
  }
}

void FakeLanDevice::SetStationName(const std::string& name) {
  if (!PutField(image.data() + kStationOffset, kStationNameSize, name, true)) {
    ADD_FAILURE() << "fake LAN device: the station name " << name << " is too long";
  }
}

void FakeLanDevice::Script(std::vector<ScriptStep> steps) {
  // Steps still unused from an earlier script are replaced, not added to.
  script_.assign(steps.begin(), steps.end());
}

void FakeLanDevice::ScriptFor(const std::string& machine, uint16_t command, std::vector<ScriptStep> steps) {
  machine_scripts_[{machine, command}].assign(steps.begin(), steps.end());
}

FarAddress FakeLanDevice::TickCounterFar() const { return FarAddress{kTickOffset, ImageSegment()}; }

uint16_t FakeLanDevice::TickCounter() const { return TickWord().load(); }

bool FakeLanDevice::IsRegistered(const std::string& socket) const { return sockets_.count(socket) != 0; }

void FakeLanDevice::TypeAtTick(uint32_t tick, const std::string& keys) {
  // For a tick already reached the keys go in now instead of waiting for the next PassTick.
  // Without a console they are queued all the same, and PassTick reports the missing console.
  if (tick <= now_ && console_ != nullptr) {
    console_->Type(keys);
    return;
  }
  keys_.emplace(tick, keys);
}

// --- the mailboxes and their file services -------------------------------------

FakeLanDevice::MachineMailbox& FakeLanDevice::MachineFor(const std::string& machine) {
  auto found = machines_.find(machine);
  if (found != machines_.end()) return found->second;
  if (mailbox_root_.empty()) {
    scratch_ = std::make_unique<ScratchDir>();
    if (!scratch_->Made()) ADD_FAILURE() << "fake LAN device: no scratch directory for the mailboxes";
    mailbox_root_ = scratch_->path();
  }
  // A std::map keeps references valid when other machines are added, so the result may be held.
  // The checks below record a failure but do not stop, so the entry is completed and returned even
  // then.
  MachineMailbox& box = machines_[machine];
  box.directory = mailbox_root_ / DirectoryName(machine);
  box.directory_slash = box.directory.string() + "/";
  std::error_code error;
  if (!scratch_ && !keep_directories_) std::filesystem::remove_all(box.directory, error);  // a directory given: empty it
  // create_directories also returns false when the directory already exists, so only the error
  // code tells a real failure.
  if (!std::filesystem::create_directories(box.directory, error) && error) {
    ADD_FAILURE() << "fake LAN device: cannot make " << box.directory << ": " << error.message();
  }
  // Room for "/" and the longest mail name after the directory.
  if (box.directory.string().size() + 1 + kEntryNameSize >= kMsgNameSize) {
    ADD_FAILURE() << "fake LAN device: the mailbox directory " << box.directory
                  << " leaves no room for a mail name in a request's name field (" << kMsgNameSize - 1
                  << " characters); make TMPDIR shorter";
  }
  const auto given = served_by_.find(machine);
  if (given != served_by_.end()) {
    // The choice of service is stored with the machine and not looked up again, which is why
    // ServeWith has to come before the first use.
    box.service = given->second;
  } else {
    box.own_service = std::make_unique<station::FileService>(box.directory.string(), ServiceSettings(&service_now_));
    box.service = box.own_service.get();
  }
  return box;
}

std::filesystem::path FakeLanDevice::MailboxDirectory(const std::string& machine) {
  return MachineFor(machine).directory;
}

std::filesystem::path FakeLanDevice::FindFile(const std::string& machine, const std::string& name) const {
  auto box = machines_.find(machine);
  // A machine not used yet has no files, and looking for one does not make its directory.
  if (box == machines_.end()) return {};
  const std::filesystem::path exact = box->second.directory / name;
  std::error_code error;
  // The exact spelling wins over one that differs in case. The name check keeps a name with a
  // slash from reaching a file outside the mailbox.
  if (IsOneFileName(name) && std::filesystem::is_regular_file(exact, error)) return exact;
  const std::string wanted = Upper(name);
  // If the directory cannot be read, the error overload yields an end iterator, and the result is
  // the empty path rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(box->second.directory, error)) {
    if (Upper(entry.path().filename().string()) == wanted && entry.is_regular_file(error)) return entry.path();
  }
  return {};
}

void FakeLanDevice::AddRemoteFile(const std::string& machine, const std::string& name, std::vector<uint8_t> bytes) {
  if (!IsOneFileName(name)) {
    ADD_FAILURE() << "fake LAN device: \"" << name << "\" is no file name for a mailbox";
    return;
  }
  const std::filesystem::path directory = MachineFor(machine).directory;
  std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a write that fails only at that point is
  // noticed too.
  out.close();
  if (!out) ADD_FAILURE() << "fake LAN device: cannot write " << (directory / name);
}

void FakeLanDevice::AddMailFiles(const std::string& machine, uint16_t first, uint16_t last) {
  // The 32-bit counter lets the loop end when last is 0xffff, where a 16-bit one would wrap to 0;
  // a first above last adds nothing.
  for (uint32_t n = first; n <= last; ++n) AddRemoteFile(machine, MailFileName(n));
}

const std::vector<uint8_t>* FakeLanDevice::RemoteFile(const std::string& machine, const std::string& name) const {
  const std::filesystem::path path = FindFile(machine, name);
  if (path.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // Spellings that differ only in case share one copy, so reading either refills it. Copies of
  // other files stay where they are, since map entries do not move.
  std::vector<uint8_t>& bytes = read_files_[{machine, Upper(name)}];
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return &bytes;
}

std::vector<std::string> FakeLanDevice::RemoteFileNames(const std::string& machine) const {
  std::vector<std::string> names;
  auto box = machines_.find(machine);
  if (box == machines_.end()) return names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(box->second.directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, station::kStagingPrefix.size(), station::kStagingPrefix) == 0) continue;
    names.push_back(std::move(name));
  }
  // Names equal but for case, such as "a.1" and "A.1", are ordered by their bytes ("A.1" first),
  // so the result does not depend on the order in which the host lists the directory.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = Upper(a);
    const std::string ub = Upper(b);
    return ua != ub ? ua < ub : a < b;
  });
  return names;
}

// The machine's file service answers the request, with the directory part
// of its name replaced by the machine's directory; the reply echoes the
// name field as it was sent.
std::vector<uint8_t> FakeLanDevice::Serve(const SentPacket& request) {
  MachineMailbox& box = MachineFor(request.Machine());
  // The request as served, in a buffer kept from packet to packet.
  std::vector<uint8_t>& message = served_request_;
  message.assign(request.message.begin(), request.message.end());
  if (message.size() >= kMsgNameOffset + kMsgNameSize) {
    uint8_t* field = message.data() + kMsgNameOffset;
    // A name field without a NUL, like a message too short to hold the field, goes to the service
    // unchanged.
    if (std::memchr(field, 0, kMsgNameSize) != nullptr) {
      const std::string name = FieldText(field, kMsgNameSize);
      // In "D:\BOX\MLBOXFIL.005" the last separator is at 6, so the text from 7 on,
      // "MLBOXFIL.005", is put after the machine's directory. A name without a separator is
      // appended whole.
      const size_t cut = name.find_last_of("\\/:");
      std::string served = box.directory_slash;
      served.append(name, cut == std::string::npos ? 0 : cut + 1);
      // A last part too long for the field with the directory is longer
      // than any mail name: the name goes as it came, and is refused.
      PutField(field, kMsgNameSize, served, true);
    }
  }
  std::array<uint8_t, kMaxMessage> reply;
  // The station name is read from the image for each request, so a later SetStationName also
  // applies to the services already made.
  const size_t length = box.service->Handle(FieldText(image.data() + kStationOffset, kStationNameSize).c_str(),
                                            message.data(), message.size(), reply.data(), reply.size());
  if (length == 0) return {};
  std::array<uint8_t, kMessageHeadSize> echo{};
  EchoRequestHead(request.message.data(), request.message.size(), echo.data());
  std::copy_n(echo.begin() + kMsgNameOffset, kMsgNameSize, reply.begin() + kMsgNameOffset);
  return std::vector<uint8_t>(reply.begin(), reply.begin() + length);
}

// --- commands ---------------------------------------------------------------

int16_t FakeLanDevice::Execute(const uint8_t* command, uint16_t length, bool direct) {
  if (command == nullptr) return 1;
  // LanCall hands over exactly a command's length: anything else is a fault
  // of the caller, which this driver reports rather than takes.
  DecodedLanCommand decoded;
  if (!DecodeLanCommand(command, length, decoded) || decoded.layout->length != length) {
    size_t colon = 0;
    while (colon < length && colon < kLanCommandBufferSize && command[colon] != ':') ++colon;
    if (colon >= length || colon >= kLanCommandBufferSize) {
      ADD_FAILURE() << "fake LAN device: a command without keyword";
      return 1;
    }
    std::string keyword(reinterpret_cast<const char*>(command), colon + 1);
    // The keyword, up to and including its colon, is recorded even for a command that is not
    // taken, so Commands() shows what arrived.
    commands_.push_back(keyword);
    ADD_FAILURE() << "fake LAN device: unexpected command " << keyword << " of " << length << " bytes";
    return 1;
  }
  commands_.push_back(decoded.layout->keyword);

  auto socket_name = [](FarAddress address) {
    const uint8_t* name = static_cast<const uint8_t*>(ResolveFar(address));
    // An address that resolves to nothing gives an empty socket name.
    return name == nullptr ? std::string() : FieldText(name, kSocketNameSize);
  };
  switch (decoded.layout->kind) {
    case tqnet::kRegister: {
      std::string name = socket_name(decoded.p1);
      auto refusal = refused_registrations_.find(name);
      // A refused registration leaves the socket table and the event list as they were; only the
      // command list shows it. An accepted one replaces an earlier routine of the same name.
      if (refusal != refused_registrations_.end() && refusal->second != 0) return refusal->second;
      sockets_[name] = decoded.p2;
      socket_events_.push_back(SocketEvent{true, name, decoded.p2, direct});
      return 0;
    }
    case tqnet::kRemove: {
      std::string name = socket_name(decoded.p1);
      // Removing a name that is not registered succeeds as well and is recorded like the others.
      sockets_.erase(name);
      socket_events_.push_back(SocketEvent{false, name, FarAddress{}, direct});
      return 0;
    }
    case tqnet::kSend:
      return SendPacket(decoded.p1, decoded.p2, direct);
    default:
      ADD_FAILURE() << "fake LAN device: unexpected command " << decoded.layout->keyword << " of "
                    << length << " bytes";
      return 1;
  }
}

int16_t FakeLanDevice::SendPacket(FarAddress header_address, FarAddress message_address, bool direct) {
  const uint8_t* header = static_cast<const uint8_t*>(ResolveFar(header_address));
  if (header == nullptr) {
    ADD_FAILURE() << "fake LAN device: SendPacket with an unknown header address";
    return 2;
  }
  SentPacket packet;
  std::copy_n(header, kPacketHeaderSize, packet.header.begin());
  uint16_t length = packet.Length();
  // The length comes from the header the caller filled in; with length 0 the message address is
  // not looked at.
  if (length > 0) {
    const uint8_t* message = static_cast<const uint8_t*>(ResolveFar(message_address));
    if (message == nullptr) {
      ADD_FAILURE() << "fake LAN device: SendPacket with an unknown message address";
      return 2;
    }
    packet.message.assign(message, message + length);
  }
  packet.tick = now_;
  packet.direct = direct;

  auto own = machine_scripts_.empty() ? machine_scripts_.end()
                                      : machine_scripts_.find({packet.Machine(), packet.Command()});
  // Steps for this machine and command come first, then the general script, then the default step.
  // A queue that has run empty counts as absent.
  std::deque<ScriptStep>* source = own != machine_scripts_.end() && !own->second.empty() ? &own->second
                                   : !script_.empty()                                   ? &script_
                                                                                         : nullptr;
  const ScriptStep step = source != nullptr ? std::move(source->front()) : default_step_;
  // The step is taken off before anything is delivered: a receiving routine may send in its turn,
  // and that packet must get the next step. The default step is copied and stays.
  if (source != nullptr) source->pop_front();
  // Keys are scheduled before the fate is looked at, so a dropped or refused step types them too.
  if (step.keys_after) keys_.emplace(now_ + *step.keys_after, step.keys);

  if (step.fate == ScriptStep::Fate::kRefuse) {
    packet.refused = true;
    sent_.push_back(std::move(packet));
    // A loop that offers a refused packet again without waiting spins.
    if (++refused_in_tick_ > kRefusalsPerTickLimit) {
      ADD_FAILURE() << "fake LAN device: a refused packet offered again without waiting";
      throw FakeLanRunaway{};
    }
    // A result of 0 would tell the caller that the packet was accepted, so it is turned into 1.
    return step.refuse_result != 0 ? step.refuse_result : 1;
  }
  sent_.push_back(std::move(packet));
  // This reference holds only until sent_ grows. DeliverDue at the end may run a routine that
  // sends, so nothing after that call may use it.
  const SentPacket& sent = sent_.back();
  // These three returns report success: to the sender, a lost packet, another socket and a machine
  // that is down look alike, as a reply that does not come. The script step is used up in each
  // case.
  if (step.fate == ScriptStep::Fate::kDrop) return 0;
  if (sent.DestinationSocket() != kServiceSocket) return 0;
  if (std::find(down_.begin(), down_.end(), sent.Machine()) != down_.end()) return 0;

  std::vector<uint8_t> reply;
  if (step.status && *step.status != 0) {
    // Answered without the service: its head, the status and no data.
    reply.assign(kMessageHeadSize, 0);
    EchoRequestHead(sent.message.data(), sent.message.size(), reply.data());
  } else {
    reply = Serve(sent);
    if (reply.empty()) return 0;  // the service gives no answer
  }
  // A scripted status of 0 still lets the service do its work, and then replaces whatever status
  // it gave.
  if (step.status) PutWord(reply.data() + kMsgStatusOffset, *step.status);
  if (step.data) {
    reply.resize(kMessageHeadSize);
    reply.insert(reply.end(), step.data->begin(), step.data->end());
    PutWord(reply.data() + kMsgCountOffset, static_cast<uint16_t>(step.data->size()));
  }
  // This comes after the data so that a step can state a count that does not match: two entries
  // are 42 bytes, yet WithCount(63) makes the word 63. The header's length word still gives the
  // real size.
  if (step.count) PutWord(reply.data() + kMsgCountOffset, *step.count);

  PacketHeader reply_header{};
  PutWord(reply_header.data() + kHeaderLengthOffset, static_cast<uint16_t>(reply.size()));
  // The reply names the machine the request was sent to, and by default goes back to the socket
  // the request gave as its source.
  PutField(reply_header.data() + kHeaderMachineOffset, kHeaderMachineSize, sent.Machine(), false);
  if (!PutField(reply_header.data() + kHeaderDestSocketOffset, kSocketNameSize,
                step.reply_socket ? *step.reply_socket : sent.SourceSocket(), false)) {
    ADD_FAILURE() << "fake LAN device: a reply socket name longer than " << kSocketNameSize << " bytes";
  }
  PutField(reply_header.data() + kHeaderSourceSocketOffset, kSocketNameSize, kServiceSocket, false);

  if (step.duplicate_after) {
    Schedule(now_ + step.delay, reply_header, reply);
    // A packet sent at tick 10 with After(3).Duplicate(2) is answered at 13 and again at 15. The
    // first copy must not be moved from, as the second needs the same bytes.
    Schedule(now_ + step.delay + *step.duplicate_after, reply_header, std::move(reply));
  } else {
    Schedule(now_ + step.delay, reply_header, std::move(reply));
  }
  if (step.delay == 0) DeliverDue();
  return 0;
}

// --- time and delivery --------------------------------------------------------

void FakeLanDevice::Schedule(uint32_t due, const PacketHeader& header, std::vector<uint8_t> message) {
  pending_.push_back(Pending{due, next_order_++, header, std::move(message)});
}

void FakeLanDevice::PassTick() {
  refused_in_tick_ = 0;
  ++now_;
  if (now_ > tick_limit_) {
    ADD_FAILURE() << "fake LAN device: more than " << tick_limit_ << " ticks; the loop does not end";
    throw FakeLanRunaway{};
  }
  uint16_t tick = TickWord().load();
  // The countdown stops at 0 instead of wrapping round to 65535.
  if (tick > 0) TickWord().store(uint16_t(tick - 1));
  // The multimap is sorted by tick and keeps equal ticks in the order they were added, so the loop
  // can stop at the first entry still to come.
  for (auto it = keys_.begin(); it != keys_.end() && it->first <= now_;) {
    if (console_ == nullptr) {
      ADD_FAILURE() << "fake LAN device: keys scheduled but no console given (UseConsole)";
    } else {
      console_->Type(it->second);
    }
    // The entry is erased even when there was no console to type into, so each one is reported
    // once.
    it = keys_.erase(it);
  }
}

void FakeLanDevice::DeliverDue() {
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due <= now_) {
      // Due replies are moved out of pending_ before any is delivered, because a receiving routine
      // may send and so add to pending_, which would invalidate the iterator here.
      due.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
    // std::sort does not keep equal elements in order, so the running number makes replies due at
    // the same tick arrive in the order they were scheduled.
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (const Pending& p : due) Deliver(p.header, p.message);
}

void FakeLanDevice::Deliver(const PacketHeader& header, const std::vector<uint8_t>& message) {
  DeliverTo(FieldText(header.data() + kHeaderDestSocketOffset, kSocketNameSize), header, message);
}

void FakeLanDevice::DeliverTo(const std::string& socket, const PacketHeader& header,
                              const std::vector<uint8_t>& message) {
  auto bound = sockets_.find(socket);
  if (bound == sockets_.end()) {
    // A reply that arrives after its socket was removed ends here; it is counted and does not fail
    // the test.
    ++undelivered_;
    return;
  }
  if (message.size() > kDeliveryMessageMax) {
    ADD_FAILURE() << "fake LAN device: a message of " << message.size() << " bytes does not fit its buffer";
    return;
  }
  // Each delivery uses this same place in the image, so a receiving routine must copy what it
  // wants to keep beyond its call.
  std::copy(header.begin(), header.end(), image.begin() + kDeliveryHeaderOffset);
  std::copy(message.begin(), message.end(), image.begin() + kDeliveryMessageOffset);
  CallFarRoutine(bound->second, FarAddress{kDeliveryHeaderOffset, ImageSegment()},
                 FarAddress{kDeliveryMessageOffset, ImageSegment()});
}

void FakeLanDevice::WaitForEvent() {
  PassTick();
  DeliverDue();
}

// --- the device ---------------------------------------------------------------

int16_t FakeLanDevice::Open(const char* device_name) {
  if (missing_ || device_name == nullptr || std::strcmp(device_name, kDeviceName) != 0) return -1;
  open_ = true;
  return kHandle;
}

int16_t FakeLanDevice::IoctlRead(int16_t handle, void* buffer, uint16_t count) {
  if (!open_ || handle != kHandle || buffer == nullptr) return -1;
  DriverStatus record{};
  PutDriverStatus(record, ImageSegment(), FarAddress{kStationOffset, ImageSegment()}, state_, TickCounterFar());
  // A buffer smaller than the record gets its first bytes, and the result tells how many.
  uint16_t n = std::min<uint16_t>(count, kDriverStatusSize);
  std::memcpy(buffer, record.data(), n);
  ++status_queries_;
  return static_cast<int16_t>(n);
}

int16_t FakeLanDevice::IoctlWrite(int16_t handle, const void* buffer, uint16_t count) {
  if (!open_ || handle != kHandle) return -1;
  int16_t result = Execute(static_cast<const uint8_t*>(buffer), count, false);
  // On this path each driver error becomes -1: a step Refuse(2) gives -1 here, while the entry
  // routines leave 2 in the result word.
  return result == 0 ? static_cast<int16_t>(count) : -1;
}

int16_t FakeLanDevice::Close(int16_t handle) {
  if (!open_ || handle != kHandle) return -1;
  open_ = false;
  return 0;
}

void FakeLanDevice::StrategyRoutine(FarAddress request) {
  // Only the address is kept; the work is done in InterruptRoutine, so this routine has to be
  // called first for each request.
  if (current != nullptr) current->pending_request_ = request;
}

void FakeLanDevice::InterruptRoutine(FarAddress) {
  // This result stands when no fake is installed or the request cannot be read as an IOCTL output
  // request.
  uint16_t result = kUnknownCommand;
  if (current != nullptr) {
    const uint8_t* request = static_cast<const uint8_t*>(ResolveFar(current->pending_request_));
    FarAddress command;
    uint16_t count = 0;
    if (ReadIoctlOutputRequest(request, command, count)) {
      result = static_cast<uint16_t>(
          current->Execute(static_cast<const uint8_t*>(ResolveFar(command)), count, true));
    }
  }
  // The word is written after Execute has returned. A reply with delay 0 may lead to a nested send
  // that writes the same word, and the outer command's result must be the one left for its caller.
  PutWord(image.data() + kResultWordOffset, result);
}

}  // namespace tq::testing

#include "tests/support/fake_lan_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tests/support/fake_console.h"
#include "wire/lan_command.h"

namespace tq::testing {
namespace {

// The driver's memory: entry routines and result word at the offsets the
// command channel expects, the TickCounter and the station name, and the
// packet that is being handed to a receiving routine.
constexpr uint16_t kResultWordOffset = 0x53;
constexpr uint16_t kTickOffset = 0x80;
constexpr uint16_t kStationOffset = 0x90;
constexpr size_t kStationSize = 16;
constexpr uint16_t kDeliveryHeaderOffset = 0x100;
constexpr uint16_t kDeliveryMessageOffset = 0x200;
constexpr size_t kImageSize = 0x200 + 8192;
constexpr size_t kDeliveryMessageMax = kImageSize - kDeliveryMessageOffset;
constexpr int16_t kHandle = 5;
constexpr uint16_t kUnknownCommand = 0x8003;
constexpr uint16_t kServiceFailure = 6;
constexpr size_t kLargestRemoteFile = size_t(1) << 24;

alignas(16) std::array<uint8_t, kImageSize> image{};
uint16_t image_segment = 0;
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
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(image.data() + kTickOffset));
}

// A NUL-terminated text of at most `size` bytes.
std::string Text(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// "*" and "?" within one name, without regard to case; "NAME.*" also takes
// a NAME without extension, as directory searches do.
bool GlobMatch(const char* p, const char* n) {
  if (*p == 0) return *n == 0;
  if (*p == '*') return GlobMatch(p + 1, n) || (*n != 0 && GlobMatch(p, n + 1));
  if (*n == 0) return false;
  if (*p != '?' && std::toupper(static_cast<unsigned char>(*p)) != std::toupper(static_cast<unsigned char>(*n))) {
    return false;
  }
  return GlobMatch(p + 1, n + 1);
}

bool NameMatches(const std::string& pattern, const std::string& name) {
  if (GlobMatch(pattern.c_str(), name.c_str())) return true;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 && name.find('.') == std::string::npos) {
    return GlobMatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  }
  return false;
}

void PutText(uint8_t* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

std::vector<uint8_t> ListingRecord(const std::string& name, uint32_t size, uint8_t attribute) {
  std::vector<uint8_t> record(kListEntrySize, 0);
  record[0] = attribute;
  PutLong(record.data() + 5, size);
  std::memcpy(record.data() + 9, name.data(), std::min<size_t>(name.size(), 12));
  return record;
}

ScriptStep& ScriptStep::WithEntries(const std::vector<std::string>& names) {
  std::vector<uint8_t> bytes;
  for (const std::string& name : names) {
    std::vector<uint8_t> record = ListingRecord(name);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  data = std::move(bytes);
  return *this;
}

// --- SentPacket -----------------------------------------------------------

std::string FakeLanDevice::SentPacket::Machine() const {
  return Text(header.data() + kHeaderMachineOffset, kHeaderMachineSize);
}
std::string FakeLanDevice::SentPacket::DestinationSocket() const {
  return Text(header.data() + kHeaderDestSocketOffset, kSocketNameSize);
}
std::string FakeLanDevice::SentPacket::SourceSocket() const {
  return Text(header.data() + kHeaderSourceSocketOffset, kSocketNameSize);
}
uint16_t FakeLanDevice::SentPacket::Word(size_t offset) const {
  return offset + 2 <= message.size() ? GetWord(message.data() + offset) : 0;
}
uint32_t FakeLanDevice::SentPacket::Position() const {
  return kMsgPositionOffset + 4 <= message.size() ? GetLong(message.data() + kMsgPositionOffset) : 0;
}
std::string FakeLanDevice::SentPacket::Name() const {
  if (message.size() < kMsgNameOffset + kMsgNameSize) return {};
  return Text(message.data() + kMsgNameOffset, kMsgNameSize);
}
std::vector<uint8_t> FakeLanDevice::SentPacket::Data() const {
  if (message.size() <= kMsgDataOffset) return {};
  return std::vector<uint8_t>(message.begin() + kMsgDataOffset, message.end());
}

// --- set-up ---------------------------------------------------------------

FakeLanDevice::FakeLanDevice() {
  ImageSegment();
  image.fill(0);
  SetStationName("PC01");
  previous_ = current;
  current = this;
  InstallLanDevice(this);
}

FakeLanDevice::~FakeLanDevice() {
  if (current == this) {
    current = previous_;
    InstallLanDevice(previous_);
  }
}

void FakeLanDevice::SetStationName(const std::string& name) {
  PutText(image.data() + kStationOffset, kStationSize, name);
}

void FakeLanDevice::Script(std::vector<ScriptStep> steps) {
  script_.assign(steps.begin(), steps.end());
}

void FakeLanDevice::ScriptFor(const std::string& machine, uint16_t command, std::vector<ScriptStep> steps) {
  machine_scripts_[{machine, command}].assign(steps.begin(), steps.end());
}

FarAddress FakeLanDevice::TickCounterFar() const { return FarAddress{kTickOffset, ImageSegment()}; }

uint16_t FakeLanDevice::TickCounter() const { return TickWord().load(); }

bool FakeLanDevice::IsRegistered(const std::string& socket) const { return sockets_.count(socket) != 0; }

void FakeLanDevice::TypeAtTick(uint32_t tick, const std::string& keys) {
  if (tick <= now_ && console_ != nullptr) {
    console_->Type(keys);
    return;
  }
  keys_.emplace(tick, keys);
}

// --- the built-in service ---------------------------------------------------

FakeLanDevice::MailboxFile* FakeLanDevice::FindFile(const std::string& machine, const std::string& name) {
  auto box = mailboxes_.find(machine);
  if (box == mailboxes_.end()) return nullptr;
  auto file = box->second.find(Upper(name));
  return file == box->second.end() ? nullptr : &file->second;
}

void FakeLanDevice::AddRemoteFile(const std::string& machine, const std::string& name, std::vector<uint8_t> bytes) {
  mailboxes_[machine][Upper(name)] = MailboxFile{name, std::move(bytes)};
  ++mailbox_revision_;
}

void FakeLanDevice::AddMailFiles(const std::string& machine, uint16_t first, uint16_t last) {
  // The upper-cased names ascend with the numbers: each goes in at the end
  // of what was added before (a full mailbox is thousands of them).
  std::map<std::string, MailboxFile>& box = mailboxes_[machine];
  auto at = box.end();
  for (uint32_t n = first; n <= last; ++n) {
    char name[16];
    char key[16];
    std::snprintf(name, sizeof name, "MLBOXFIL.%03x", static_cast<unsigned>(n));
    std::snprintf(key, sizeof key, "MLBOXFIL.%03X", static_cast<unsigned>(n));
    at = std::next(box.insert_or_assign(at, key, MailboxFile{name, std::vector<uint8_t>(7, 0)}));
  }
  ++mailbox_revision_;
}

const std::vector<uint8_t>* FakeLanDevice::RemoteFile(const std::string& machine, const std::string& name) const {
  auto box = mailboxes_.find(machine);
  if (box == mailboxes_.end()) return nullptr;
  auto file = box->second.find(Upper(name));
  return file == box->second.end() ? nullptr : &file->second.bytes;
}

std::vector<std::string> FakeLanDevice::RemoteFileNames(const std::string& machine) const {
  std::vector<std::string> names;
  auto box = mailboxes_.find(machine);
  if (box == mailboxes_.end()) return names;
  for (const auto& [key, file] : box->second) names.push_back(file.name);
  return names;
}

// The reply head echoes the request's command, position and name.
std::vector<uint8_t> FakeLanDevice::Serve(const SentPacket& request, bool perform) {
  std::vector<uint8_t> reply(kMessageHeadSize, 0);
  std::copy_n(request.message.begin(), std::min(request.message.size(), kMessageHeadSize), reply.begin());
  PutWord(reply.data() + kMsgStatusOffset, 0);
  const std::string machine = request.Machine();

  if (request.Command() == kCommandListDirectory) {
    const std::string pattern = BaseName(request.Name());
    ListingMatches& kept = listing_matches_;
    if (kept.revision != mailbox_revision_ || kept.machine != machine || kept.pattern != pattern) {
      kept.files.clear();
      for (const auto& [key, file] : mailboxes_[machine]) {
        if (NameMatches(pattern, file.name)) kept.files.push_back(&file);
      }
      kept.machine = machine;
      kept.pattern = pattern;
      kept.revision = mailbox_revision_;
    }
    const std::vector<const MailboxFile*>& files = kept.files;
    size_t first = std::min<size_t>(request.Position(), files.size());
    size_t count = std::min<size_t>({files.size() - first, request.Count(), kListBatchEntries});
    for (size_t i = first; i < first + count; ++i) {
      std::vector<uint8_t> record = ListingRecord(files[i]->name, static_cast<uint32_t>(files[i]->bytes.size()));
      reply.insert(reply.end(), record.begin(), record.end());
    }
    PutWord(reply.data() + kMsgCountOffset, static_cast<uint16_t>(count * kListEntrySize));
  } else if (request.Command() == kCommandWriteBlock) {
    std::vector<uint8_t> data = request.Data();
    if (data.size() > request.Count()) data.resize(request.Count());
    size_t end = size_t(request.Position()) + data.size();
    if (end > kLargestRemoteFile) {
      PutWord(reply.data() + kMsgStatusOffset, kServiceFailure);
      PutWord(reply.data() + kMsgCountOffset, 0);
      return reply;
    }
    if (perform) {
      const std::string name = BaseName(request.Name());
      MailboxFile* file = FindFile(machine, name);
      if (file == nullptr) {
        file = &mailboxes_[machine][Upper(name)];
        file->name = name;
        ++mailbox_revision_;
      }
      if (file->bytes.size() < end) file->bytes.resize(end, 0);
      std::copy(data.begin(), data.end(), file->bytes.begin() + request.Position());
    }
    PutWord(reply.data() + kMsgCountOffset, static_cast<uint16_t>(data.size()));
  } else {
    PutWord(reply.data() + kMsgStatusOffset, kServiceFailure);
    PutWord(reply.data() + kMsgCountOffset, 0);
  }
  return reply;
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
    commands_.push_back(keyword);
    ADD_FAILURE() << "fake LAN device: unexpected command " << keyword << " of " << length << " bytes";
    return 1;
  }
  commands_.push_back(decoded.layout->keyword);

  auto socket_name = [](FarAddress address) {
    const uint8_t* name = static_cast<const uint8_t*>(ResolveFar(address));
    return name == nullptr ? std::string() : Text(name, kSocketNameSize);
  };
  switch (decoded.layout->kind) {
    case tqnet::kRegister: {
      std::string name = socket_name(decoded.p1);
      auto refusal = refused_registrations_.find(name);
      if (refusal != refused_registrations_.end() && refusal->second != 0) return refusal->second;
      sockets_[name] = decoded.p2;
      socket_events_.push_back(SocketEvent{true, name, decoded.p2, direct});
      return 0;
    }
    case tqnet::kRemove: {
      std::string name = socket_name(decoded.p1);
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

  ScriptStep step = default_step_;
  auto own = machine_scripts_.find({packet.Machine(), packet.Command()});
  if (own != machine_scripts_.end() && !own->second.empty()) {
    step = own->second.front();
    own->second.pop_front();
  } else if (!script_.empty()) {
    step = script_.front();
    script_.pop_front();
  }
  if (step.keys_after) keys_.emplace(now_ + *step.keys_after, step.keys);

  if (step.fate == ScriptStep::Fate::kRefuse) {
    packet.refused = true;
    sent_.push_back(packet);
    // A loop that offers a refused packet again without waiting spins.
    if (++refused_in_tick_ > kRefusalsPerTickLimit) {
      ADD_FAILURE() << "fake LAN device: a refused packet offered again without waiting";
      throw FakeLanRunaway{};
    }
    return step.refuse_result != 0 ? step.refuse_result : 1;
  }
  sent_.push_back(packet);
  if (step.fate == ScriptStep::Fate::kDrop) return 0;
  if (packet.DestinationSocket() != kServiceSocket) return 0;
  if (std::find(down_.begin(), down_.end(), packet.Machine()) != down_.end()) return 0;

  bool perform = !(step.status && *step.status != 0);
  std::vector<uint8_t> reply = Serve(packet, perform);
  if (step.status) PutWord(reply.data() + kMsgStatusOffset, *step.status);
  if (step.data) {
    reply.resize(kMessageHeadSize);
    reply.insert(reply.end(), step.data->begin(), step.data->end());
    PutWord(reply.data() + kMsgCountOffset, static_cast<uint16_t>(step.data->size()));
  }
  if (step.count) PutWord(reply.data() + kMsgCountOffset, *step.count);

  PacketHeader reply_header{};
  PutWord(reply_header.data() + kHeaderLengthOffset, static_cast<uint16_t>(reply.size()));
  PutText(reply_header.data() + kHeaderMachineOffset, kHeaderMachineSize, packet.Machine());
  PutText(reply_header.data() + kHeaderDestSocketOffset, kSocketNameSize,
          step.reply_socket ? *step.reply_socket : packet.SourceSocket());
  PutText(reply_header.data() + kHeaderSourceSocketOffset, kSocketNameSize, kServiceSocket);

  Schedule(now_ + step.delay, reply_header, reply);
  if (step.duplicate_after) Schedule(now_ + step.delay + *step.duplicate_after, reply_header, reply);
  if (step.delay == 0) DeliverDue();
  return 0;
}

// --- time and delivery --------------------------------------------------------

void FakeLanDevice::Schedule(uint32_t due, const PacketHeader& header, const std::vector<uint8_t>& message) {
  pending_.push_back(Pending{due, next_order_++, header, message});
}

void FakeLanDevice::PassTick() {
  refused_in_tick_ = 0;
  ++now_;
  if (now_ > tick_limit_) {
    ADD_FAILURE() << "fake LAN device: more than " << tick_limit_ << " ticks; the loop does not end";
    throw FakeLanRunaway{};
  }
  uint16_t tick = TickWord().load();
  if (tick > 0) TickWord().store(uint16_t(tick - 1));
  for (auto it = keys_.begin(); it != keys_.end() && it->first <= now_;) {
    if (console_ == nullptr) {
      ADD_FAILURE() << "fake LAN device: keys scheduled but no console given (UseConsole)";
    } else {
      console_->Type(it->second);
    }
    it = keys_.erase(it);
  }
}

void FakeLanDevice::DeliverDue() {
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due <= now_) {
      due.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (const Pending& p : due) Deliver(p.header, p.message);
}

void FakeLanDevice::Deliver(const PacketHeader& header, const std::vector<uint8_t>& message) {
  DeliverTo(Text(header.data() + kHeaderDestSocketOffset, kSocketNameSize), header, message);
}

void FakeLanDevice::DeliverTo(const std::string& socket, const PacketHeader& header,
                              const std::vector<uint8_t>& message) {
  auto bound = sockets_.find(socket);
  if (bound == sockets_.end()) {
    ++undelivered_;
    return;
  }
  if (message.size() > kDeliveryMessageMax) {
    ADD_FAILURE() << "fake LAN device: a message of " << message.size() << " bytes does not fit its buffer";
    return;
  }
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
  PutWord(record.data() + kStatusSegmentOffset, ImageSegment());
  StoreFarAddress(record.data() + kStatusStationNameOffset, FarAddress{kStationOffset, ImageSegment()});
  PutWord(record.data() + kStatusStateOffset, state_);
  StoreFarAddress(record.data() + kStatusTickCounterOffset, TickCounterFar());
  uint16_t n = std::min<uint16_t>(count, kDriverStatusSize);
  std::memcpy(buffer, record.data(), n);
  ++status_queries_;
  return static_cast<int16_t>(n);
}

int16_t FakeLanDevice::IoctlWrite(int16_t handle, const void* buffer, uint16_t count) {
  if (!open_ || handle != kHandle) return -1;
  int16_t result = Execute(static_cast<const uint8_t*>(buffer), count, false);
  return result == 0 ? static_cast<int16_t>(count) : -1;
}

int16_t FakeLanDevice::Close(int16_t handle) {
  if (!open_ || handle != kHandle) return -1;
  open_ = false;
  return 0;
}

void FakeLanDevice::StrategyRoutine(FarAddress request) {
  if (current != nullptr) current->pending_request_ = request;
}

void FakeLanDevice::InterruptRoutine(FarAddress) {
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
  PutWord(image.data() + kResultWordOffset, result);
}

}  // namespace tq::testing

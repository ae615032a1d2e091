/*
 * Answers LAN device calls out of one process-wide resident block and notes what arrived in the
 * instance's public fields. IoctlRead hands out far addresses into that block, through which a
 * caller can reach Strategy and then Interrupt; being static, these find the instance through
 * `current`. One instance at a time is the rule, since the constructor takes over `current` and
 * clears the shared block.
 */
#include "tests/lan/recording_lan_device.h"

#include <cstring>

#include "lan/lan_call.h"
#include "transfer/packets.h"

namespace tq::testing {
namespace {

constexpr size_t kBlockSize = 0x100;
constexpr size_t kResultOffset = 0x53;
constexpr size_t kTickOffset = 0x60;
constexpr size_t kNameOffset = 0x70;

alignas(16) std::array<uint8_t, kBlockSize> block;
RecordingLanDevice* current = nullptr;
// Carries the request's address from Strategy, which stores it, to Interrupt, which resolves it;
// the request must still be in place by then.
FarAddress remembered{};

// The registry keeps segments for the whole process, so the block is
// registered once and shared by every instance of the double.
uint16_t BlockSegment() {
  static const uint16_t segment = [] {
    uint16_t s = RegisterResidentSegment(block.data(), block.size());
    return s;
  }();
  return segment;
}

}  // namespace

RecordingLanDevice::RecordingLanDevice() {
  current = this;
  uint16_t segment = BlockSegment();
  block.fill(0);
  // Five bytes take in the terminating zero.
  std::memcpy(&block[kNameOffset], "PC03", 5);
  SetResidentEntry(segment, kStrategyOffset, &Strategy);
  SetResidentEntry(segment, kInterruptOffset, &Interrupt);
  InstallLanDevice(this);
}

RecordingLanDevice::~RecordingLanDevice() {
  InstallLanDevice(nullptr);
  current = nullptr;
}

uint16_t RecordingLanDevice::Segment() { return BlockSegment(); }
uint8_t* RecordingLanDevice::Block() { return block.data(); }

int16_t RecordingLanDevice::Open(const char* device_name) {
  opened.emplace_back(device_name);
  if (fail_open) return -1;
  return next_handle_++;
}

int16_t RecordingLanDevice::IoctlRead(int16_t, void* buffer, uint16_t count) {
  ++status_reads;
  if (fail_read) return -1;
  std::array<uint8_t, 20> record{};
  // Only the entry segment can be overridden; the name and tick addresses keep the block's own, so
  // they still resolve.
  PutWord(&record[kStatusSegmentOffset], reported_segment != 0 ? reported_segment : Segment());
  StoreFarAddress(&record[kStatusStationNameOffset],
                  FarAddress{static_cast<uint16_t>(kNameOffset), Segment()});
  PutWord(&record[kStatusStateOffset], state);
  StoreFarAddress(&record[kStatusTickCounterOffset],
                  FarAddress{static_cast<uint16_t>(kTickOffset), Segment()});
  std::memcpy(buffer, record.data(), count < record.size() ? count : record.size());
  // Independent of the bytes copied: a test can claim a short read while the buffer holds the full
  // record.
  return read_count;
}

int16_t RecordingLanDevice::IoctlWrite(int16_t, const void* buffer, uint16_t count) {
  Delivery d{Path::kIoctlWrite, {}, {}, {}};
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  d.bytes.assign(bytes, bytes + count);
  // Recorded before the failure answer, so a refused write still shows up.
  deliveries.push_back(d);
  return fail_write ? -1 : static_cast<int16_t>(count);
}

int16_t RecordingLanDevice::Close(int16_t handle) {
  closed.push_back(handle);
  return fail_close ? -1 : 0;
}

void RecordingLanDevice::Strategy(FarAddress es_bx) {
  remembered = es_bx;
  if (current != nullptr) ++current->strategy_calls;
}

void RecordingLanDevice::Interrupt(FarAddress) {
  if (current == nullptr) return;
  ++current->interrupt_calls;
  const uint8_t* request = static_cast<const uint8_t*>(ResolveFar(remembered));
  if (request == nullptr) return;
  Delivery d{Path::kEntryRoutines, {}, {}, {}};
  std::memcpy(d.request.data(), request, d.request.size());
  d.transfer = LoadFarAddress(request + 14);
  uint16_t count = GetWord(request + 18);
  const uint8_t* bytes = static_cast<const uint8_t*>(ResolveFar(d.transfer));
  // A transfer address that does not resolve still gives a delivery, with the count in its request
  // header but no bytes.
  if (bytes != nullptr) d.bytes.assign(bytes, bytes + count);
  current->deliveries.push_back(d);
  PutWord(&block[kResultOffset], current->result_word);
}

}  // namespace tq::testing

// A LAN device for tests of the command channel: it records what reaches
// it, by either path, and answers the status query with a resident block of
// its own (entry routines at 0x48 and 0x55, result word at 0x53).
#ifndef TQ_TESTS_LAN_RECORDING_LAN_DEVICE_H_
#define TQ_TESTS_LAN_RECORDING_LAN_DEVICE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/far_address.h"
#include "platform/lan_device.h"

namespace tq::testing {

class RecordingLanDevice : public LanDevice {
 public:
  enum class Path { kIoctlWrite, kEntryRoutines };
  struct Delivery {
    Path path;
    std::vector<uint8_t> bytes;             // as many as the count said
    FarAddress transfer;                    // direct path: header offset 14
    std::array<uint8_t, 22> request{};      // direct path: the request header
  };

  RecordingLanDevice();   // installs itself
  ~RecordingLanDevice() override;

  int16_t Open(const char* device_name) override;
  int16_t IoctlRead(int16_t handle, void* buffer, uint16_t count) override;
  int16_t IoctlWrite(int16_t handle, const void* buffer, uint16_t count) override;
  int16_t Close(int16_t handle) override;
  void WaitForEvent() override {}

  // The segment of the double's resident block.
  static uint16_t Segment();
  static uint8_t* Block();

  // What happened.
  std::vector<std::string> opened;
  std::vector<int16_t> closed;
  std::vector<Delivery> deliveries;
  int status_reads = 0;
  int strategy_calls = 0;
  int interrupt_calls = 0;

  // How to answer.
  bool fail_open = false;
  bool fail_read = false;
  bool fail_write = false;
  bool fail_close = false;
  int16_t read_count = 20;       // bytes IoctlRead reports (it fills at most 20)
  uint16_t reported_segment = 0;  // 0: the block's own segment
  uint16_t state = 1;
  uint16_t result_word = 0;      // what the interrupt routine leaves at 0x53

 private:
  static void Strategy(FarAddress es_bx);
  static void Interrupt(FarAddress es_bx);
  int16_t next_handle_ = 5;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_LAN_RECORDING_LAN_DEVICE_H_

#include "transfer/reply_channel.h"

#include <cstring>

#include "lan/lan_call.h"

namespace tq {

std::atomic<int16_t> ReplyFlag{kReplyDue};
std::array<uint8_t, kReceiveAreaSize> ReceiveArea{};
RequestMessage RequestArea{};
PacketHeader RequestHeader{};

namespace {

void (*ReplyDueHook)() = nullptr;

// Copies a text into a fixed field, always leaving a NUL inside the field.
void CopyName(uint8_t* field, size_t size, const char* text) {
  size_t n = text == nullptr ? 0 : strnlen(text, size - 1);
  if (n > 0) std::memcpy(field, text, n);
  field[n] = 0;
}

// Two NUL-terminated texts in fields of `size` bytes, up to the NUL or the
// end of the field.
bool SameText(const uint8_t* a, const uint8_t* b, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

}  // namespace

void FileSocketCallback(FarAddress header_address, FarAddress message_address) {
  // The driver may call at any moment and on its own thread: only byte
  // comparisons and copies here, no LAN or system service.
  const uint8_t* header = static_cast<const uint8_t*>(ResolveFar(header_address));
  if (header == nullptr) return;
  const uint8_t* socket = header + kHeaderDestSocketOffset;
  for (size_t i = 0; i < sizeof kFileSocket; ++i) {
    if (socket[i] != static_cast<uint8_t>(kFileSocket[i])) return;
  }
  uint16_t length = GetWord(header + kHeaderLengthOffset);
  if (length > kReceiveMessageSize) return;
  if (ReplyFlag.load(std::memory_order_acquire) == kReplyArrived) return;
  const uint8_t* message = nullptr;
  if (length > 0) {
    message = static_cast<const uint8_t*>(ResolveFar(message_address));
    if (message == nullptr) return;
  }
  std::memcpy(ReceiveArea.data(), header, kPacketHeaderSize);
  if (length > 0) std::memcpy(ReceivedMessage(), message, length);
  ReplyFlag.store(kReplyArrived, std::memory_order_release);
}

bool ReplyAnswersRequest() {
  uint16_t length = GetWord(ReceiveArea.data() + kHeaderLengthOffset);
  if (length < kMessageHeadSize) return false;
  const uint8_t* reply = ReceivedMessage();
  const uint8_t* request = RequestArea.data();
  // The driver puts the sending machine's name where the request had the
  // destination's.
  return ReplyEchoesRequest(request, reply) &&
         SameText(ReceiveArea.data() + kHeaderMachineOffset, RequestHeader.data() + kHeaderMachineOffset,
                  kHeaderMachineSize);
}

void AwaitedReply::Sent() {
  awaiting_ = true;
  ReplyFlag.store(kReplyWaiting, std::memory_order_release);
}

void AwaitedReply::Lost() {
  awaiting_ = false;
  ReplyFlag.store(kReplyDue, std::memory_order_release);
}

bool AwaitedReply::Take() {
  if (!awaiting_ || !ReplyAnswersRequest()) {
    ReplyFlag.store(awaiting_ ? kReplyWaiting : kReplyDue, std::memory_order_release);
    return false;
  }
  awaiting_ = false;
  return true;
}

void AwaitedReply::RequestNext() {
  ReplyFlag.store(kReplyDue, std::memory_order_release);
  if (ReplyDueHook != nullptr) ReplyDueHook();
}

void InstallReplyDueHook(void (*hook)()) { ReplyDueHook = hook; }

int16_t RegisterFileSocket() {
  FarAddress name = FarAddressOf(kFileSocket);
  LanCall(kLanRemoveSocket, name, FarAddress{});
  return LanCall(kLanRegisterSocket, name, FarAddressOfRoutine(&FileSocketCallback));
}

void RemoveFileSocket() { LanCall(kLanRemoveSocket, FarAddressOf(kFileSocket), FarAddress{}); }

int16_t RefusedRegistration(int16_t registration) {
  return registration < 0 ? kDeliveryNotRunning : kDeliveryLineBusy;
}

void BuildRequestHeader(PacketHeader& header, const char* machine_name, uint16_t length) {
  header.fill(0);
  PutWord(header.data() + kHeaderLengthOffset, length);
  CopyName(header.data() + kHeaderMachineOffset, kHeaderMachineSize, machine_name);
  CopyName(header.data() + kHeaderDestSocketOffset, kSocketNameSize, kServiceSocket);
  CopyName(header.data() + kHeaderSourceSocketOffset, kSocketNameSize, kFileSocket);
}

}  // namespace tq

#include "transfer/remote_listing.h"

#include <array>
#include <cstring>

#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "platform/lan_device.h"
#include "transfer/packets.h"
#include "transfer/reply_channel.h"
#include "wire/mailbox_entry.h"

namespace tq {

uint16_t FreeMailboxNo = 0;

namespace {

constexpr int16_t kListRetries = 3;
// A mailbox has 4096 mail numbers, 86 batches of 48; even a directory that
// also holds names that use no number, or that grows while it is listed,
// stays far below a thousand batches (48,000 names).  A peer that answers
// every request with a full batch past that is lying, and the listing would
// otherwise never end: no key interrupts it.
constexpr uint32_t kMaxListBatches = 1000;

// The number a listed name uses: up to three hexadecimal digits after its
// first ".", read up to the first character that is not one; -1 for none.
int16_t EntryNumber(const uint8_t* entry) {
  std::array<char, kEntryNameSize + 1> name;
  MailboxEntryName(entry, name);
  const char* dot = std::strchr(name.data(), '.');
  if (dot == nullptr) return -1;
  int16_t value = -1;
  for (const char* p = dot + 1; p < dot + 4 && *p != 0; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else if (*p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else {
      break;
    }
    value = static_cast<int16_t>((value < 0 ? 0 : value * 16) + digit);
  }
  return value;
}

void BuildListRequest(uint32_t position, const char* pattern) {
  RequestArea.fill(0);
  uint8_t* m = RequestArea.data();
  PutWord(m + kMsgCommandOffset, kCommandListDirectory);
  PutWord(m + kMsgCountOffset, kListBatchEntries);
  PutWord(m + kMsgOriginOffset, 0);
  PutLong(m + kMsgPositionOffset, position);
  std::memcpy(m + kMsgNameOffset, pattern, std::strlen(pattern) + 1);  // length checked by the caller
  PutWord(m + kMsgFlagsOffset, kListAttributeMask);
}

// Adds the numbers of the reply's entries: as many as its count word gives,
// but never more than its message holds.
void AddEntryNumbers(UsedNumbers& used) {
  const uint8_t* reply = ReceivedMessage();
  uint16_t length = GetWord(ReceiveArea.data() + kHeaderLengthOffset);
  size_t entries = GetWord(reply + kMsgCountOffset) / kListEntrySize;
  size_t held = length > kMessageHeadSize ? (length - kMessageHeadSize) / kListEntrySize : 0;
  if (entries > held) entries = held;
  for (size_t i = 0; i < entries; ++i) {
    int16_t number = EntryNumber(reply + kMsgDataOffset + i * kListEntrySize);
    if (number >= 0) used.set(static_cast<size_t>(number));
  }
}

}  // namespace

uint16_t FindFreeMailboxNo(const UsedNumbers& used) {
  for (uint16_t n = 0; n < kMailNumbers - 1; ++n) {
    if (!used.test(n)) return n;
  }
  return kMailNumbers - 1;
}

int16_t ListRemoteMailbox(const char* machine_name, const char* pattern) {
  if (pattern == nullptr || std::strlen(pattern) >= kMsgNameSize) return kDeliveryNameTooLong;

  UsedNumbers used;
  int16_t retry = 0;
  uint32_t position = 0;
  int16_t result = 0;
  bool listed = false;
  AwaitedReply reply_wait;

  if (const int16_t registered = RegisterFileSocket(); registered != 0) {
    RemoveFileSocket();
    return RefusedRegistration(registered);
  }
  StoreTickCounter(kWaitTicks);
  ReplyFlag.store(kReplyDue, std::memory_order_release);
  uint32_t batches = 0;

  while (result == 0 && !listed) {
    int16_t flag = ReplyFlag.load(std::memory_order_acquire);
    if (flag == kReplyDue) {
      BuildRequestHeader(RequestHeader, machine_name, kMessageHeadSize);
      BuildListRequest(position, pattern);
      reply_wait.Sent();
      // A refused packet runs into the time-out like a lost one.
      LanCall(kLanSendPacket, FarAddressOf(RequestHeader.data()), FarAddressOf(RequestArea.data()));
      StoreTickCounter(kWaitTicks);
    } else if (flag == kReplyArrived) {
      if (!reply_wait.Take()) continue;
      retry = 0;
      const uint8_t* reply = ReceivedMessage();
      uint16_t status = GetWord(reply + kMsgStatusOffset);
      if (status != 0) {
        result = static_cast<int16_t>(status);
        break;
      }
      AddEntryNumbers(used);
      if (GetWord(reply + kMsgCountOffset) != kFullListCount) {
        if (used.all()) {
          result = kDeliveryMailboxFull;
        } else {
          FreeMailboxNo = FindFreeMailboxNo(used);
          listed = true;
        }
      } else if (++batches >= kMaxListBatches) {
        result = kDeliveryEndlessListing;
      } else {
        position += kListBatchEntries;
        retry = 0;
        reply_wait.RequestNext();
      }
    } else if (LoadTickCounter() == 0) {
      reply_wait.Lost();
      if (++retry > kListRetries) result = kDeliveryTimedOut;
    } else {
      TheLanDevice().WaitForEvent();
    }
  }

  RemoveFileSocket();
  return result;
}

}  // namespace tq

#include "tools/send/recipient_delivery.h"

#include <cstring>

#include "transfer/packets.h"

namespace tq {
namespace {

// " TQ-NET を稼働状態にして下さい。": the station's daemon went away.
constexpr int16_t kDeliveryLanNotRunning = 11;

}  // namespace

int16_t DeliverToMachine(MailDelivery& delivery, int list_attempts, bool (*stop)()) {
  int16_t result = kDeliveryTimedOut;
  for (int attempt = 0; attempt < list_attempts && result == kDeliveryTimedOut; ++attempt) {
    if (attempt > 0 && stop != nullptr && stop()) return kDeliveryAborted;
    result = FindFreeMailName(delivery);
  }
  if (result != 0) return result;
  // The listing cannot be cut short; a stop asked for meanwhile ends the
  // delivery before the upload sends anything.
  if (stop != nullptr && stop()) return kDeliveryAborted;
  return UploadMail(delivery);
}

SendStatus StatusOfResult(int16_t result) {
  switch (result) {
    case 0: return kSendAllDelivered;
    case kDeliveryTimedOut:
    case kDeliveryLanNotRunning:
    case kDeliveryLineBusy: return kSendNotReached;
    case kDeliveryAborted: return kSendStopped;
    default: return kSendFailed;
  }
}

std::string MailFileNameOf(const char* remote) {
  const char* name = remote;
  for (const char* p = remote; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

std::string RecipientLine(const std::string& name, int16_t result, const char* remote) {
  if (result == 0) return name + ": delivered as " + MailFileNameOf(remote);
  const char* message = DeliveryErrorText(result);
  if (message == nullptr) return name + ": error " + std::to_string(result);
  // The table's messages begin with their own blank.
  return name + ":" + message + " (" + std::to_string(result) + ")";
}

}  // namespace tq

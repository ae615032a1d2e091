// The two steps of delivering one mail file to one machine, as DeliverMail
// takes them for every recipient: find the free mail name in the machine's
// mailbox, then upload the file under it.  Neither writes to the screen;
// DeliverMail prints its progress lines around them.
#ifndef TQ_COMPOSE_DELIVER_MAIL_H_
#define TQ_COMPOSE_DELIVER_MAIL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tq {

// A mailbox path whose mail names would not fit a file-service request ends
// the delivery to that machine with this code ("stopping after an abnormal
// end") before anything is sent to it.
constexpr int16_t kPathTooLong = 6;

// The names are built in an 80-byte buffer; each must also fit the name
// field of a file-service request (65 characters and the NUL).
constexpr size_t kMailNameBufferSize = 80;
using MailNameBuffer = std::array<char, kMailNameBufferSize>;

struct MailDelivery {
  const char* machine = nullptr;   // the machine's name, NUL-terminated
  std::string_view mailbox_path;   // its mailbox path with the closing separator
  const char* local_file = nullptr;  // the mail file to send
  MailNameBuffer remote{};         // FindFreeMailName: mailbox_path + "MLBOXFIL.xxx"
};

// Refuses a mailbox path too long for the longer of the pattern and a mail
// name (kPathTooLong), lists mailbox_path + "MLBOXFIL.*" on the machine and
// builds the name of the lowest free mail number in `remote`.  0, or the
// listing's result; `remote` is set only on 0.
int16_t FindFreeMailName(MailDelivery& delivery);

// Uploads local_file to the machine under `remote`; the upload's result.
int16_t UploadMail(const MailDelivery& delivery);

// The error table's message for a result from 1 to 13 (Shift-JIS, with its
// leading blank); nullptr for any other code.
const char* DeliveryErrorText(int16_t code);

}  // namespace tq

#endif  // TQ_COMPOSE_DELIVER_MAIL_H_

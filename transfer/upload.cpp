#include "transfer/upload.h"

#include <cstring>

#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/lan_device.h"
#include "platform/stage_stamps.h"
#include "transfer/packets.h"
#include "transfer/reply_channel.h"

namespace tq {
namespace {

constexpr int16_t kUploadRetries = 20;
constexpr uint8_t kEscape = 27;

// "メール送信中         中断=[Esc]\r\n"
constexpr char kSendingText[] =
    "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x92\x86         \x92\x86\x92\x66=[Esc]\r\n";
// "メール送信  Time Out Retry\r\n"
constexpr char kTimeOutText[] = "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d  Time Out Retry\r\n";
// "メール送信  Status Error Retry\r\n"
constexpr char kStatusErrorText[] = "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d  Status Error Retry\r\n";

void WriteText(const char* text) { TheConsole().WriteDirect(text, std::strlen(text)); }

// The next block, read while the reply to the current one is awaited: the
// wire's round trip hides the read, which otherwise lies between a reply
// and the next request.  It is read as every block is (ReadFileBlock: the
// file opened, read and closed), and serves only that block's first
// sending; a repeat reads anew.  The file is the program's own outgoing
// mail, which nothing writes while it is delivered, so the bytes are those
// a read at the block's turn would give.  A read ahead that fails is
// forgotten: the block is read at its turn, and fails there.
struct BlockAhead {
  RequestMessage request;
  uint32_t position = 0;
  bool ready = false;
};
BlockAhead Ahead;

void ReadAhead(uint32_t position, const char* local_file) {
  uint8_t* m = Ahead.request.data();
  PutWord(m + kMsgCountOffset, kBlockSize);
  PutWord(m + kMsgOriginOffset, 0);
  PutLong(m + kMsgPositionOffset, position);
  Ahead.position = position;
  Ahead.ready = ReadFileBlock(Ahead.request, local_file) == 0;
}

// The block at the request's position from the read ahead, when there is
// one for it; it is used up.
bool TakeAhead(RequestMessage& request) {
  uint8_t* m = request.data();
  if (!Ahead.ready || Ahead.position != GetLong(m + kMsgPositionOffset)) return false;
  Ahead.ready = false;
  const uint16_t count = GetWord(Ahead.request.data() + kMsgCountOffset);
  std::memcpy(m + kMsgDataOffset, Ahead.request.data() + kMsgDataOffset, count);
  PutWord(m + kMsgCountOffset, count);
  return true;
}

}  // namespace

// The file is opened, read at the block's position and closed for every
// block and every repeat, with no call more than that (FileSystem::
// ReadBlock).  A block that cannot be sought is not read at all: read from
// wherever the file stands, it would go out as the block at another
// position.  A position of 0x80000000 or more cannot be sought (the seek's
// position is signed).
int16_t ReadFileBlock(RequestMessage& request, const char* local_file) {
  FileSystem& files = TheFileSystem();
  uint8_t* m = request.data();
  const uint32_t position = GetLong(m + kMsgPositionOffset);
  const int16_t origin = static_cast<int16_t>(GetWord(m + kMsgOriginOffset));
  uint16_t wanted = GetWord(m + kMsgCountOffset);
  if (wanted > kBlockSize) wanted = kBlockSize;
  if (position > 0x7FFFFFFFu) return -1;
  int32_t got;
  if (origin == kSeekSet) {
    got = files.ReadBlock(local_file, static_cast<int32_t>(position), m + kMsgDataOffset, wanted);
  } else {
    // Counted from elsewhere than the start (the upload never asks so).
    const FileHandle file = files.Open(local_file, "rb");
    if (file == kNoFile) return -1;
    got = files.Seek(file, static_cast<int32_t>(position), origin) == 0 ? files.Read(file, m + kMsgDataOffset, wanted)
                                                                         : -1;
    files.Close(file);
  }
  PutWord(m + kMsgCountOffset, got > 0 ? static_cast<uint16_t>(got) : 0);
  return got < 0 ? -1 : 0;
}

namespace {

// What one upload carries from pass to pass.
struct Upload {
  const char* local_file = nullptr;
  const char* remote_file = nullptr;
  uint32_t offset = 0;
  int16_t retry = 0;
  // Whether the block that is out may have a next one to read ahead, and
  // whether the block at `offset` went out already (so is read anew).
  bool next_block = false;
  bool repeat = false;
  // A doubled answer landing after its twin was taken would otherwise pass
  // for the answer to the block just acknowledged, and the next block would
  // be skipped.
  AwaitedReply reply_wait;
};

// A pass that ends nothing; every other value is the upload's result.
constexpr int16_t kGoingOn = -1;

// The write request for the block at `offset`, laid out in RequestArea with
// its length in RequestHeader: 0, or -1 when the block cannot be read.
int16_t BuildWriteRequest(uint32_t offset, bool repeat, const char* local_file, const char* remote_file) {
  uint8_t* m = RequestArea.data();
  std::memset(m, 0, kMessageHeadSize);
  PutWord(m + kMsgCommandOffset, kCommandWriteBlock);
  PutWord(m + kMsgCountOffset, kBlockSize);
  PutWord(m + kMsgOriginOffset, 0);
  PutLong(m + kMsgPositionOffset, offset);
  TQ_STAGE(kBlockDue);
  const int16_t read = !repeat && TakeAhead(RequestArea) ? 0 : ReadFileBlock(RequestArea, local_file);
  TQ_STAGE(kBlockRead);
  if (read != 0) return read;
  PutWord(RequestHeader.data() + kHeaderLengthOffset,
          static_cast<uint16_t>(kMessageHeadSize + GetWord(m + kMsgCountOffset)));
  std::memcpy(m + kMsgNameOffset, remote_file, std::strlen(remote_file) + 1);
  PutWord(m + kMsgFlagsOffset, kOpenFlags);
  PutWord(m + kMsgPermissionOffset, kPermission);
  return 0;
}

// A wait that has run out: counted, and shown until the retries run out.
int16_t OnTimeOut(Upload& u) {
  u.reply_wait.Lost();
  if (++u.retry > kUploadRetries) return kDeliveryTimedOut;
  WriteText(kTimeOutText);
  return kGoingOn;
}

int16_t OnKey() {
  Console& console = TheConsole();
  return console.KeyWaiting() && console.ReadKey() == kEscape ? kDeliveryAborted : kGoingOn;
}

// A request is due: the block at the offset goes out.
int16_t SendBlock(Upload& u) {
  if (BuildWriteRequest(u.offset, u.repeat, u.local_file, u.remote_file) != 0) return kDeliveryReadError;
  u.reply_wait.Sent();
  u.next_block = GetWord(RequestArea.data() + kMsgCountOffset) == kBlockSize;
  // Whatever comes next for this offset is a repeat, read anew.
  u.repeat = true;
  if (LanCall(kLanSendPacket, FarAddressOf(RequestHeader.data()), FarAddressOf(RequestArea.data())) != 0) {
    // Offered again in the next pass; the wait already running goes on.
    // The driver cannot take it before something happens, so the pass
    // waits for the next event instead of spinning.
    u.reply_wait.Lost();
    TheLanDevice().WaitForEvent();
  } else {
    StoreTickCounter(kWaitTicks);
  }
  return kGoingOn;
}

// A reply has arrived: a status repeats the block until the retries run
// out; a short block's acknowledgement ends the upload.
int16_t TakeReply(Upload& u) {
  if (!u.reply_wait.Take()) return kGoingOn;
  const uint8_t* reply = ReceivedMessage();
  if (GetWord(reply + kMsgStatusOffset) != 0) {
    if (++u.retry > kUploadRetries) return kDeliveryStatusError;
    WriteText(kStatusErrorText);
    u.reply_wait.RequestNext();
    return kGoingOn;
  }
  u.retry = 0;
  u.offset += kBlockSize;
  u.repeat = false;
  if (GetWord(reply + kMsgCountOffset) != kBlockSize) return 0;  // the last block is written
  u.reply_wait.RequestNext();
  return kGoingOn;
}

// The reply is awaited: the next block is read meanwhile, once.
void AwaitReply(Upload& u) {
  if (u.next_block && !Ahead.ready) ReadAhead(u.offset + kBlockSize, u.local_file);
  u.next_block = false;
  TheLanDevice().WaitForEvent();
}

int16_t UploadPass(Upload& u) {
  // A wait that has run out is counted first in every pass, even when its
  // reply has arrived but has not been looked at yet.
  if (LoadTickCounter() == 0) {
    if (const int16_t ended = OnTimeOut(u); ended != kGoingOn) return ended;
  }
  if (const int16_t ended = OnKey(); ended != kGoingOn) return ended;
  const int16_t flag = ReplyFlag.load(std::memory_order_acquire);
  if (flag == kReplyDue) return SendBlock(u);
  if (flag == kReplyArrived) return TakeReply(u);
  AwaitReply(u);
  return kGoingOn;
}

}  // namespace

int16_t UploadMailFile(const char* machine_name, const char* local_file, const char* remote_file) {
  if (remote_file == nullptr || std::strlen(remote_file) >= kMsgNameSize) return kDeliveryNameTooLong;
  if (const int16_t registered = RegisterFileSocket(); registered != 0) {
    RemoveFileSocket();
    return RefusedRegistration(registered);
  }
  Upload upload;
  upload.local_file = local_file;
  upload.remote_file = remote_file;
  Ahead.ready = false;
  BuildRequestHeader(RequestHeader, machine_name, 0);
  WriteText(kSendingText);
  StoreTickCounter(kWaitTicks);
  ReplyFlag.store(kReplyDue, std::memory_order_release);
  int16_t result = kGoingOn;
  while (result == kGoingOn) result = UploadPass(upload);
  RemoveFileSocket();
  return result;
}

}  // namespace tq

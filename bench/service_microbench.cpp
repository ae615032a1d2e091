// tq_microbench: the work of one request inside the processes of the block
// path, without the trips between them: the file service storing a block
// and serving a listing batch, the reply callback's copy, the mailbox scan.
// Together with tq_bench's per-block time these show how much of a block's
// round trip is work and how much is waiting for the next process to run.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "mailbox/mailbox_scan.h"
#include "platform/far_address.h"
#include "tqnetd/file_service/file_service.h"
#include "transfer/packets.h"
#include "transfer/reply_channel.h"
#include "wire/mail_name.h"

namespace tq::bench {
namespace {

std::vector<uint8_t> WriteRequest(const std::string& name, uint32_t offset, uint16_t count) {
  std::vector<uint8_t> m(kMessageHeadSize + count, 0x41);
  std::fill(m.begin(), m.begin() + kMessageHeadSize, 0);
  PutWord(&m[kMsgCommandOffset], kCommandWriteBlock);
  PutWord(&m[kMsgCountOffset], count);
  PutLong(&m[kMsgPositionOffset], offset);
  std::snprintf(reinterpret_cast<char*>(&m[kMsgNameOffset]), kMsgNameSize, "%s", name.c_str());
  PutWord(&m[kMsgFlagsOffset], kOpenFlags);
  PutWord(&m[kMsgPermissionOffset], kPermission);
  return m;
}

std::vector<uint8_t> ListRequest(const std::string& pattern, uint32_t position) {
  std::vector<uint8_t> m(kMessageHeadSize, 0);
  PutWord(&m[kMsgCommandOffset], kCommandListDirectory);
  PutWord(&m[kMsgCountOffset], kListBatchEntries);
  PutLong(&m[kMsgPositionOffset], position);
  std::snprintf(reinterpret_cast<char*>(&m[kMsgNameOffset]), kMsgNameSize, "%s", pattern.c_str());
  PutWord(&m[kMsgFlagsOffset], kListAttributeMask);
  return m;
}

// One full block of an upload under way (64 blocks, then the short last
// one publishes the mail and a new upload begins).
void FileServiceWriteBlock(benchmark::State& state) {
  TempDir dir;
  std::string mailbox = dir / "mb";
  mkdir(mailbox.c_str(), 0700);
  station::FileService service(mailbox);
  std::string name = mailbox + "/" + MailFileName(0);
  std::vector<std::vector<uint8_t>> blocks;
  for (uint32_t i = 0; i < 64; ++i) blocks.push_back(WriteRequest(name, i * kBlockSize, kBlockSize));
  std::vector<uint8_t> last = WriteRequest(name, 64 * kBlockSize, 0);
  std::array<uint8_t, kReceiveMessageSize> reply;
  size_t i = 0;
  for (auto _ : state) {
    const auto& request = blocks[i];
    benchmark::DoNotOptimize(service.Handle("PC01", request.data(), request.size(), reply.data(), reply.size()));
    if (++i == blocks.size()) {
      state.PauseTiming();
      service.Handle("PC01", last.data(), last.size(), reply.data(), reply.size());
      EmptyDirectory(mailbox);
      i = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(FileServiceWriteBlock);

// A batch of 48 entries from a mailbox of 4000 mails: the first batch of a
// listing reads the directory, a later one is served from its view.
void FileServiceListBatch(benchmark::State& state) {
  TempDir dir;
  std::string mailbox = dir / "mb";
  mkdir(mailbox.c_str(), 0700);
  WriteMailFiles(mailbox, 4000);
  station::FileService service(mailbox);
  const uint32_t position = uint32_t(state.range(0));
  std::vector<uint8_t> first = ListRequest(mailbox + "/" + kMailPattern, 0);
  std::vector<uint8_t> request = ListRequest(mailbox + "/" + kMailPattern, position);
  std::array<uint8_t, kReceiveMessageSize> reply;
  service.Handle("PC01", first.data(), first.size(), reply.data(), reply.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.Handle("PC01", request.data(), request.size(), reply.data(), reply.size()));
  }
}
BENCHMARK(FileServiceListBatch)->Arg(0)->Arg(48)->Unit(benchmark::kMicrosecond);

// The reply callback: the copy of a write reply into ReceiveArea.
void ReplyCallback(benchmark::State& state) {
  static PacketHeader header{};
  static std::array<uint8_t, kReceiveMessageSize> message{};
  header.fill(0);
  PutWord(header.data() + kHeaderLengthOffset, uint16_t(state.range(0)));
  std::snprintf(reinterpret_cast<char*>(header.data() + kHeaderDestSocketOffset), kSocketNameSize, "file");
  FarAddress h = FarAddressOf(header.data()), m = FarAddressOf(message.data());
  for (auto _ : state) {
    FileSocketCallback(h, m);
    benchmark::DoNotOptimize(ReceiveArea.data());
  }
}
BENCHMARK(ReplyCallback)->Arg(kMessageHeadSize)->Arg(kMessageHeadSize + kFullListCount);

void ScanMailbox255(benchmark::State& state) {
  TempDir dir;
  std::string mailbox = dir / "mb";
  mkdir(mailbox.c_str(), 0700);
  WriteMailFiles(mailbox, 255);
  std::string path = mailbox + "/";
  for (auto _ : state) benchmark::DoNotOptimize(ScanMailbox(ScanUnread | ScanNew, path.c_str()));
  if (MailboxCount != 255) state.SkipWithError("the scan did not find the 255 mails");
}
BENCHMARK(ScanMailbox255)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tq::bench

BENCHMARK_MAIN();

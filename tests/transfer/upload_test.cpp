// The upload against the scripted LAN device: blocks on the wire, the file
// as it arrives, retries, Esc, the screen texts and replies that answer
// something else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "lan/lan.h"
#include "platform/files.h"
#include "tests/support/fake_console.h"
#include "tests/support/fake_lan_device.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wrapped_file_system.h"
#include "tests/transfer/memory_files.h"
#include "transfer/transfer.h"

namespace tq {
namespace {

using testing::Answer;
using testing::Drop;
using testing::FakeConsole;
using testing::FakeLanDevice;
using testing::MemoryFiles;
using testing::Refuse;
using testing::ScriptStep;

constexpr char kMachine[] = "PC03";
constexpr char kLocal[] = "MLAB1234";
constexpr char kRemote[] = "E:\\MAIL\\MLBOXFIL.02a";

// "メール送信" in Shift-JIS.
const std::string kMailSend = "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d";
// "メール送信中         中断=[Esc]\r\n"
const std::string kStartText = kMailSend + "\x92\x86" + std::string(9, ' ') + "\x92\x86\x92\x66" "=[Esc]\r\n";
const std::string kTimeOutText = kMailSend + "  Time Out Retry\r\n";
const std::string kStatusText = kMailSend + "  Status Error Retry\r\n";

std::vector<uint8_t> Content(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + i / 1024) % 251 + 1);
  return bytes;
}

std::vector<ScriptStep> Repeat(size_t n, const ScriptStep& step) { return std::vector<ScriptStep>(n, step); }

std::vector<ScriptStep> Then(std::vector<ScriptStep> a, const std::vector<ScriptStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Texts(const std::vector<std::pair<size_t, std::string>>& parts) {
  std::string out = kStartText;
  for (const auto& [n, text] : parts) {
    for (size_t i = 0; i < n; ++i) out += text;
  }
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::AttachLanLibrary(), 0);
    lan.UseConsole(&console);
  }

  int16_t Upload(size_t size) {
    local = Content(size);
    files.Add(kLocal, local);
    return UploadMailFile(kMachine, kLocal, kRemote);
  }

  // The remote file holds exactly the local bytes.
  void ExpectArrivedWhole() const {
    const std::vector<uint8_t>* remote = lan.RemoteFile(kMachine, "MLBOXFIL.02a");
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(*remote, local);
  }

  void ExpectSocketReleased() const {
    ASSERT_FALSE(lan.Commands().empty());
    EXPECT_EQ(lan.Commands().back(), "RemoveSocket:");
    EXPECT_FALSE(lan.IsRegistered("file"));
    EXPECT_EQ(files.open_now, 0);
  }

  FakeLanDevice lan;
  FakeConsole console;
  MemoryFiles files;
  std::vector<uint8_t> local;
};

struct BlockCase {
  size_t size;
  std::vector<uint32_t> positions;
  std::vector<uint16_t> counts;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class BlockCaseTest : public UploadTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockCaseTest, WritesTheFileInBlocksOf1024) {
  ASSERT_EQ(Upload(GetParam().size), 0);
  ExpectArrivedWhole();

  const auto& sent = lan.Sent();
  ASSERT_EQ(sent.size(), GetParam().positions.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = sent[i];
    uint16_t count = GetParam().counts[i];
    EXPECT_EQ(p.Position(), GetParam().positions[i]);
    EXPECT_EQ(p.Count(), count);
    EXPECT_EQ(p.Length(), 82 + count);
    EXPECT_EQ(p.message.size(), 82u + count);
    EXPECT_EQ(p.Command(), 3);
    EXPECT_EQ(p.Origin(), 0);
    EXPECT_EQ(p.Name(), kRemote);
    EXPECT_EQ(p.Flags(), 0x8102);
    EXPECT_EQ(p.Permission(), 0x0180);
    EXPECT_EQ(p.Machine(), kMachine);
    EXPECT_EQ(p.DestinationSocket(), "fserv");
    EXPECT_EQ(p.SourceSocket(), "file");
    EXPECT_TRUE(std::equal(p.message.begin() + 82, p.message.end(), local.begin() + p.Position()));
  }
  // The local file is opened and closed again for every block.
  EXPECT_EQ(files.opens, static_cast<int>(sent.size()));
  EXPECT_EQ(files.closes, files.opens);
  EXPECT_EQ(console.DirectOutput(), kStartText);
  EXPECT_EQ(console.StdoutOutput(), "");
  const std::vector<std::string> first = {"RemoveSocket:", "RegisterSocket:"};
  EXPECT_EQ(std::vector<std::string>(lan.Commands().begin(), lan.Commands().begin() + 2), first);
  ExpectSocketReleased();
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockCaseTest,
                         ::testing::Values(BlockCase{2 * 1024 + 452, {0, 1024, 2048}, {1024, 1024, 452}},
                                           BlockCase{2048, {0, 1024, 2048}, {1024, 1024, 0}},
                                           BlockCase{7, {0}, {7}},
                                           BlockCase{1023, {0}, {1023}}),
                         [](const auto& info) { return "FileOf" + std::to_string(info.param.size) + "Bytes"; });

// An empty file, or one shorter than a mail's 7-byte header, goes out as one
// block as any other, and again after each error status: the file service
// publishes no such file, and the upload ends with 5 at the 21st refusal.
TEST_F(UploadTest, AFileShorterThanAMailHeaderGoesAsOneBlockThatIsRefused) {
  for (size_t size : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(size);
    const size_t before = lan.Sent().size();
    ASSERT_EQ(Upload(size), kDeliveryStatusError);
    const auto& sent = lan.Sent();
    ASSERT_EQ(sent.size() - before, 21u);
    for (size_t i = before; i < sent.size(); ++i) {
      const auto& p = sent[i];
      EXPECT_EQ(p.Position(), 0u);
      EXPECT_EQ(p.Count(), size);
      EXPECT_EQ(p.Length(), 82 + size);
      EXPECT_EQ(p.message.size(), 82u + size);
    }
    EXPECT_EQ(lan.RemoteFile(kMachine, "MLBOXFIL.02a"), nullptr);
  }
}

TEST_F(UploadTest, MissingLocalFileEndsWithTenBeforeAnythingIsSent) {
  EXPECT_EQ(UploadMailFile(kMachine, "NOSUCH", kRemote), kDeliveryReadError);
  EXPECT_TRUE(lan.Sent().empty());
  const std::vector<std::string> commands = {"RemoveSocket:", "RegisterSocket:", "RemoveSocket:"};
  EXPECT_EQ(lan.Commands(), commands);
  EXPECT_FALSE(lan.IsRegistered("file"));
}

// The second block's read ahead fails (the disk, once): it is forgotten,
// the block is read at its turn and the upload goes on.
TEST_F(UploadTest, AReadAheadThatFailsIsMadeAgainAtTheBlocksTurn) {
  files.FailOneReadAfterOpen(2);
  EXPECT_EQ(Upload(3000), 0);
  ExpectArrivedWhole();
  EXPECT_EQ(lan.Sent().size(), 3u);
  EXPECT_EQ(files.opens, 4) << "block 0, block 1 ahead and at its turn, block 2 ahead";
}

// The second block cannot be read, neither ahead nor at its turn: the
// upload ends with 10 there, the first block sent.
TEST_F(UploadTest, ReadFailureOnALaterBlockEndsWithTen) {
  files.FailReadsFromOpen(2);
  EXPECT_EQ(Upload(3000), kDeliveryReadError);
  EXPECT_EQ(lan.Sent().size(), 1u);
  ExpectSocketReleased();
}

TEST_F(UploadTest, EscWhileWaitingEndsWithNineAndOtherKeysAreSwallowed) {
  lan.Script({Answer().After(6).TypeWhileWaiting(2, "xq\r"), Drop().TypeWhileWaiting(5, "a\x1b")});
  EXPECT_EQ(Upload(3000), kDeliveryAborted);
  EXPECT_EQ(lan.Sent().size(), 2u);
  EXPECT_EQ(lan.Sent()[1].Position(), 1024u);
  EXPECT_EQ(console.KeysLeft(), 0u);
  EXPECT_EQ(console.Output(), kStartText);
  ExpectSocketReleased();
  // Block 0 was stored, but an upload that stops is never published.
  EXPECT_TRUE(lan.RemoteFileNames(kMachine).empty());
}

// An upload stopped after its first block is kept staged, and its name is
// listed while it is: the next delivery to that machine, of a different
// mail, chooses the next number and goes through at once (it used to choose
// the same number and be refused for the service's hold, 60 seconds).
TEST_F(UploadTest, AStoppedUploadKeepsItsNumberAndADifferentMailTakesTheNextOne) {
  lan.AddMailFiles(kMachine, 0, 0x29);
  ASSERT_EQ(ListRemoteMailbox(kMachine, "E:\\MAIL\\MLBOXFIL.*"), 0);
  ASSERT_EQ(FreeMailboxNo, 0x2a);
  lan.Script({Answer(), Drop().TypeWhileWaiting(2, "\x1b")});
  ASSERT_EQ(Upload(3000), kDeliveryAborted);
  EXPECT_EQ(lan.RemoteFile(kMachine, "MLBOXFIL.02a"), nullptr);

  ASSERT_EQ(ListRemoteMailbox(kMachine, "E:\\MAIL\\MLBOXFIL.*"), 0);
  EXPECT_EQ(FreeMailboxNo, 0x2b);
  const std::vector<uint8_t> other(3000, 'z');
  files.Add(kLocal, other);
  const size_t sent_before = lan.Sent().size();
  EXPECT_EQ(UploadMailFile(kMachine, kLocal, "E:\\MAIL\\MLBOXFIL.02b"), 0);
  EXPECT_EQ(lan.Sent().size() - sent_before, 3u);  // three blocks, none repeated
  EXPECT_EQ(console.DirectOutput().find(kStatusText), std::string::npos);
  const std::vector<uint8_t>* arrived = lan.RemoteFile(kMachine, "MLBOXFIL.02b");
  ASSERT_NE(arrived, nullptr);
  EXPECT_EQ(*arrived, other);
  EXPECT_EQ(lan.RemoteFile(kMachine, "MLBOXFIL.02a"), nullptr);  // still the stopped upload's
}

TEST_F(UploadTest, AStoppedUploadIsContinuedByTheSameMail) {
  lan.Script({Answer(), Drop().TypeWhileWaiting(2, "\x1b")});
  ASSERT_EQ(Upload(3000), kDeliveryAborted);
  EXPECT_EQ(UploadMailFile(kMachine, kLocal, kRemote), 0);
  ExpectArrivedWhole();
}

struct RetryCase {
  const char* label;
  size_t size;
  std::vector<ScriptStep> script;
  int16_t result;
  std::string screen;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.label; }

class RetryCaseTest : public UploadTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryCaseTest, RetriesShareOneBoundOfTwenty) {
  lan.Script(GetParam().script);
  EXPECT_EQ(Upload(GetParam().size), GetParam().result);
  EXPECT_EQ(lan.StepsLeft(), 0u);
  EXPECT_EQ(lan.Sent().size(), GetParam().script.size());
  EXPECT_EQ(console.DirectOutput(), GetParam().screen);
  if (GetParam().result == 0) {
    ExpectArrivedWhole();
  } else {
    // What was stored of an upload that ends early is never published.
    EXPECT_TRUE(lan.RemoteFileNames(kMachine).empty());
  }
  ExpectSocketReleased();
}

const ScriptStep kError = Answer().WithStatus(7);

INSTANTIATE_TEST_SUITE_P(
    Retries, RetryCaseTest,
    ::testing::Values(
        // Twenty time-outs, then the block is acknowledged: the next block
        // starts with a fresh count and may time out twenty times again.
        RetryCase{"twenty_time_outs_per_block", 1500,
                  Then(Then(Repeat(20, Drop()), {Answer()}), Then(Repeat(20, Drop()), {Answer()})), 0,
                  Texts({{40, kTimeOutText}})},
        RetryCase{"twenty_one_time_outs", 1500, Repeat(21, Drop()), kDeliveryTimedOut, Texts({{20, kTimeOutText}})},
        RetryCase{"twenty_one_time_outs_after_the_first_block", 1500, Then({Answer()}, Repeat(21, Drop())),
                  kDeliveryTimedOut, Texts({{20, kTimeOutText}})},
        RetryCase{"nineteen_errors_then_two_time_outs", 100, Then(Repeat(19, kError), {Drop(), Drop()}),
                  kDeliveryTimedOut, Texts({{19, kStatusText}, {1, kTimeOutText}})},
        RetryCase{"twenty_time_outs_then_an_error", 100, Then(Repeat(20, Drop()), {kError}), kDeliveryStatusError,
                  Texts({{20, kTimeOutText}})},
        RetryCase{"twenty_errors_then_acknowledged", 100, Then(Repeat(20, kError), {Answer()}), 0,
                  Texts({{20, kStatusText}})},
        // A reply that arrives as the wait runs out is not looked at: the
        // time-out is counted first and the block goes out again.
        RetryCase{"reply_in_the_last_tick", 100, {Answer().After(19)}, 0, Texts({})},
        RetryCase{"reply_as_the_wait_ends", 100, {Answer().After(20), Answer()}, 0, Texts({{1, kTimeOutText}})},
        // The driver may hand the reply over inside the send itself.
        RetryCase{"reply_during_the_hand_over", 2100, Repeat(3, Answer().After(0)), 0, Texts({})}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.label); });

// Any count but 1024 ends the upload, a larger one too.
TEST_F(UploadTest, CountAbove1024EndsAfterTheFirstBlock) {
  lan.Script({Answer().WithCount(2000)});
  EXPECT_EQ(Upload(3000), 0);
  EXPECT_EQ(lan.Sent().size(), 1u);
}

TEST_F(UploadTest, RefusedPacketIsOfferedAgainWithoutRestartingTheWait) {
  lan.Script({Refuse(), Refuse(), Answer()});
  ASSERT_EQ(Upload(500), 0);
  ASSERT_EQ(lan.Sent().size(), 3u);
  // Offered again at once: the refused sends cost no wait of their own.
  EXPECT_EQ(lan.Sent()[1].tick, lan.Sent()[0].tick + 1);
  EXPECT_EQ(lan.Sent()[2].tick, lan.Sent()[1].tick + 1);
  ExpectArrivedWhole();
}

// A driver that refuses every packet: the wait started before the first
// offer runs out, and then every pass counts a time-out.
TEST_F(UploadTest, DriverRefusingEverythingEndsWithEight) {
  lan.SetDefaultStep(Refuse());
  EXPECT_EQ(Upload(500), kDeliveryTimedOut);
  EXPECT_EQ(lan.Sent().size(), 40u);
  EXPECT_EQ(console.DirectOutput(), Texts({{20, kTimeOutText}}));
  ExpectSocketReleased();
}

// Block 0 is answered late, after it went out again; its late reply comes
// while block 1, whose packet was lost, waits.  Taken for block 1 it would
// leave block 1 unwritten.
TEST_F(UploadTest, LateReplyIsNotTakenForTheNextBlock) {
  lan.Script({Answer().After(25), Answer(), Drop(), Answer(), Answer()});
  ASSERT_EQ(Upload(3000), 0);
  ExpectArrivedWhole();
  std::vector<uint32_t> positions;
  for (const auto& p : lan.Sent()) positions.push_back(p.Position());
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 0, 1024, 1024, 2048}));
  EXPECT_EQ(console.DirectOutput(), Texts({{2, kTimeOutText}}));
}

// A duplicate of a listing reply, still on its way when the upload starts,
// lands while block 0 (position 0, like the listing's) waits for a reply that
// was lost.  Taken for it, its count of 21 would end the upload at once with
// nothing written.
TEST_F(UploadTest, ReplyToAnotherCommandIsNotTaken) {
  lan.AddMailFiles(kMachine, 0, 0);
  lan.Script({Answer().Duplicate(5)});
  ASSERT_EQ(ListRemoteMailbox(kMachine, "E:\\MAIL\\MLBOXFIL.*"), 0);
  lan.Script({Drop(), Answer(), Answer(), Answer()});
  EXPECT_EQ(Upload(3000), 0);
  ExpectArrivedWhole();
  EXPECT_EQ(lan.Sent().size(), 5u);
}

// The registration of "file" is refused: another program of this machine
// holds it (its replies would be taken for this upload's), or no daemon
// answers at all.  Nothing is sent and nothing shown, and the result tells
// the two apart: the line is busy (12), or TQ-NET is not in operation (11).
TEST_F(UploadTest, RefusedRegistrationEndsBeforeAnythingIsSentWithWhyItWasRefused) {
  struct Case {
    const char* what;
    int16_t driver_result;
    int16_t upload_result;
  };
  const Case cases[] = {
      {"another program holds the name", 1, kDeliveryLineBusy},
      {"no daemon answers", -1, kDeliveryNotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lan.RefuseRegistration("file", c.driver_result);
    EXPECT_EQ(Upload(3000), c.upload_result);
    EXPECT_TRUE(lan.Sent().empty());
    EXPECT_EQ(console.Output(), "");
    ExpectSocketReleased();
    EXPECT_EQ(lan.RemoteFile(kMachine, "MLBOXFIL.02a"), nullptr);
  }

  // Once the other program lets "file" go, the upload goes through.
  lan.RefuseRegistration("file", 0);
  EXPECT_EQ(UploadMailFile(kMachine, kLocal, kRemote), 0);
  ExpectArrivedWhole();
}

TEST_F(UploadTest, RemoteNameLongerThanTheNameFieldIsRefusedBeforeSending) {
  files.Add(kLocal, Content(10));
  std::string remote = "\\" + std::string(52, 'E') + "\\MLBOXFIL.000";  // 66 characters
  EXPECT_EQ(UploadMailFile(kMachine, kLocal, remote.c_str()), kDeliveryNameTooLong);
  EXPECT_TRUE(lan.Commands().empty());
  EXPECT_EQ(console.Output(), "");

  remote.erase(1, 1);  // 65 fit
  EXPECT_EQ(UploadMailFile(kMachine, kLocal, remote.c_str()), 0);
  ASSERT_EQ(lan.Sent().size(), 1u);
  EXPECT_EQ(lan.Sent()[0].Name(), remote);
  const std::vector<uint8_t>* stored = lan.RemoteFile(kMachine, "MLBOXFIL.000");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, Content(10));
}

// The last reply of an upload comes twice; the second copy lands while the
// first block of the next upload, whose packet was lost, waits.  Its
// command and position are those of that block, but it answers a write of
// another file, or of the same name on another machine: taken, it would end
// the upload after one block with the rest never sent.
TEST_F(UploadTest, DoubledLastReplyOfAnEarlierUploadIsNotTakenForTheNextOne) {
  struct Case {
    const char* label;
    const char* machine;
    const char* remote;
  };
  for (const Case& c : {Case{"another file", kMachine, "E:\\MAIL\\MLBOXFIL.02b"},
                        Case{"another machine", "PC04", kRemote}}) {
    SCOPED_TRACE(c.label);
    FakeLanDevice device;
    device.UseConsole(&console);
    files.Add("MLSMALL", Content(300));
    device.Script({Answer().Duplicate(5)});
    ASSERT_EQ(UploadMailFile(kMachine, "MLSMALL", kRemote), 0);

    local = Content(2500);
    files.Add(kLocal, local);
    device.Script({Drop(), Answer(), Answer(), Answer()});
    EXPECT_EQ(UploadMailFile(c.machine, kLocal, c.remote), 0);
    std::string name = c.remote;
    const std::vector<uint8_t>* remote = device.RemoteFile(c.machine, name.substr(name.rfind('\\') + 1));
    EXPECT_TRUE(remote != nullptr && *remote == local);
    EXPECT_EQ(device.Sent().size(), 5u);
  }
}

// A console that lets the test act each time the upload polls the keyboard:
// at the start of a pass, before the loop looks at ReplyFlag.
class PollHookConsole : public FakeConsole {
 public:
  std::function<void()> on_poll;
  bool KeyWaiting() override {
    if (on_poll) on_poll();
    return FakeConsole::KeyWaiting();
  }
};

// A second copy of block 0's reply lands after the loop has taken the first
// and before block 1 goes out.  Taken again, it would acknowledge block 1
// unsent and the loop would go on at block 2.
TEST_F(UploadTest, DoubledReplyLandingAfterItsTwinWasTakenIsNotTakenAgain) {
  PollHookConsole hooked;
  lan.UseConsole(&hooked);
  std::array<uint8_t, kReceiveAreaSize> taken{};
  bool doubled = false;
  hooked.on_poll = [&] {
    const int16_t flag = ReplyFlag.load();
    if (flag == kReplyArrived) taken = ReceiveArea;
    if (!doubled && lan.Sent().size() == 1 && flag == kReplyDue) {
      doubled = true;
      PacketHeader header;
      std::copy(taken.begin(), taken.begin() + kPacketHeaderSize, header.begin());
      const uint16_t length = GetWord(header.data() + kHeaderLengthOffset);
      lan.DeliverTo("file", header,
                    std::vector<uint8_t>(taken.begin() + kPacketHeaderSize,
                                         taken.begin() + kPacketHeaderSize + length));
    }
  };
  ASSERT_EQ(Upload(2500), 0);
  ASSERT_TRUE(doubled);
  std::vector<uint32_t> positions;
  for (const auto& p : lan.Sent()) positions.push_back(p.Position());
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 1024, 2048}));
  ExpectArrivedWhole();
}

// Every block is read once for its first sending (the next block while
// the reply to the current one is awaited) and once more for every repeat,
// each time with one block read (open, read at the position, close), and
// with no open, seek, read or length of its own besides.
class CountingFiles : public testing::WrappedFileSystem {
 public:
  FileHandle Open(const char* path, const char* mode) override {
    ++others;
    return WrappedFileSystem::Open(path, mode);
  }
  int16_t Seek(FileHandle file, int32_t position, int16_t origin) override {
    ++others;
    return WrappedFileSystem::Seek(file, position, origin);
  }
  int32_t Read(FileHandle file, void* buffer, uint32_t count) override {
    ++others;
    return WrappedFileSystem::Read(file, buffer, count);
  }
  int32_t Length(FileHandle file) override {
    ++others;
    return WrappedFileSystem::Length(file);
  }
  int32_t ReadBlock(const char* path, int32_t position, void* buffer, uint32_t count) override {
    positions.push_back(position);
    return WrappedFileSystem::ReadBlock(path, position, buffer, count);
  }
  std::vector<int32_t> positions;
  int others = 0;
};

TEST_F(UploadTest, EveryBlockAndEveryRepeatIsOneBlockReadOfTheFile) {
  local = Content(2500);
  files.Add(kLocal, local);
  CountingFiles counting;
  // The second block's first answer is lost: it is read anew and sent again.
  lan.Script({Answer(), Drop(), Answer(), Answer()});
  EXPECT_EQ(UploadMailFile(kMachine, kLocal, kRemote), 0);
  ExpectArrivedWhole();
  EXPECT_EQ(counting.positions, (std::vector<int32_t>{0, 1024, 2048, 1024}));
  EXPECT_EQ(counting.others, 0);
}

// The block reader against a real file of the platform's file system.
TEST(ReadFileBlock, ReadsTheBlockAtThePositionAndStoresTheCount) {
  testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.Made());
  const std::string& dir = scratch.path();
  std::string path = dir + "/MLTEST01";
  std::vector<uint8_t> bytes = Content(1500);
  ASSERT_TRUE(testing::WriteWholeFile(path, bytes));

  struct Case {
    uint32_t position;
    uint16_t count;
    uint16_t read;
    int16_t result = 0;
  };
  // A position of 0x80000000 or more cannot be sought (the seek takes a
  // signed 32-bit position): the block fails rather than being read from
  // the start of the file.
  for (const Case& c : {Case{0, 1024, 1024}, Case{1024, 1024, 476}, Case{1500, 1024, 0}, Case{4000, 1024, 0},
                        Case{10, 5, 5}, Case{0, 2000, 1024}, Case{0x80000000u, 1024, 0, -1},
                        Case{0xFFFFFC00u, 1024, 0, -1}}) {
    SCOPED_TRACE(c.position);
    RequestMessage request{};
    PutWord(request.data() + kMsgCountOffset, c.count);
    PutLong(request.data() + kMsgPositionOffset, c.position);
    ASSERT_EQ(ReadFileBlock(request, path.c_str()), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(GetWord(request.data() + kMsgCountOffset), c.read);
    EXPECT_TRUE(std::equal(request.begin() + 82, request.begin() + 82 + c.read, bytes.begin() + c.position));
  }
  RequestMessage request{};
  EXPECT_EQ(ReadFileBlock(request, (dir + "/MISSING").c_str()), -1);
  PutWord(request.data() + kMsgCountOffset, kBlockSize);
  EXPECT_EQ(ReadFileBlock(request, dir.c_str()), -1) << "a directory is no file to send";
}

// A file system whose block reads fail (a failing disk, say): no block of
// the file is sent, and the upload ends as for an unreadable file.
class FailingReadFiles : public testing::WrappedFileSystem {
 public:
  int32_t ReadBlock(const char*, int32_t, void*, uint32_t) override {
    ++reads;
    return -1;
  }
  int reads = 0;
};

TEST(ReadFileBlock, AFailedReadFailsTheBlockAndTheUploadEndsWithTen) {
  testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.Made());
  const std::string& dir = scratch.path();
  std::string path = dir + "/MLTEST02";
  std::vector<uint8_t> bytes = Content(1500);
  ASSERT_TRUE(testing::WriteWholeFile(path, bytes));
  {
    FailingReadFiles files;
    RequestMessage request{};
    PutWord(request.data() + kMsgCountOffset, kBlockSize);
    PutLong(request.data() + kMsgPositionOffset, 1024);
    EXPECT_EQ(ReadFileBlock(request, path.c_str()), -1);
    EXPECT_EQ(files.reads, 1);

    FakeLanDevice lan;
    FakeConsole console;
    lan.UseConsole(&console);
    ASSERT_EQ(testing::AttachLanLibrary(), 0);
    EXPECT_EQ(UploadMailFile(kMachine, path.c_str(), kRemote), kDeliveryReadError);
    EXPECT_TRUE(lan.Sent().empty());
  }
}

}  // namespace
}  // namespace tq

/*
 * Runs the program from its command line to its return, against a scripted console, an in-memory
 * file system, a fake clock and a LAN device that answers the driver status query. RunProgram
 * parses the arguments, asks the driver, reads TQPOST.CFG, looks up the station name in the
 * machine table and enters the menu. The tests stop it at these stages and check that later ones
 * were not reached. An early end arrives as a ProgramExit exception, which Run and Parse turn into
 * a value. Results are read from globals, so the fixture resets these around each test.
 */
#include "frame/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "compose/recipients.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "platform/far_address.h"
#include "platform/lan_device.h"
#include "platform/program_exit.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_console.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/program_exit_guard.h"

namespace tq {
namespace {

using testing::FakeClock;
using testing::FakeConsole;
using testing::MemoryFileSystem;
using testing::ProgramExitGuard;

// "\n << TQ-NET System MAIL Utility TQPOST.EXE Ver 1.00 >>\n"
constexpr char kBanner[] = "\n << TQ-NET System MAIL Utility TQPOST.EXE Ver 1.00 >>\n";
// "メモリーアロケーションエラーです。\n"
constexpr char kMemory[] = "\x83\x81\x83\x82\x83\x8a\x81\x5b\x83\x41\x83\x8d\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42\n";
// "文書ファイル名が長すぎます。処理を中断します。\n"
constexpr char kNameTooLong[] = "\x95\xb6\x8f\x91\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xdc\x82\xb7\x81\x42\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\x81\x42\n";
// "ＴＱ－ＮＥＴシステム メールユーティリティ\n"
constexpr char kUsage1[] = "\x82\x73\x82\x70\x81\x7c\x82\x6d\x82\x64\x82\x73\x83\x56\x83\x58\x83\x65\x83\x80\x20\x83\x81\x81\x5b\x83\x8b\x83\x86\x81\x5b\x83\x65\x83\x42\x83\x8a\x83\x65\x83\x42\n";
// "\n使用法\n"
constexpr char kUsage2[] = "\n\x8e\x67\x97\x70\x96\x40\n";
// "    TQPOST　[-f文書ﾌｧｲﾙ名] [相手先ﾏｼﾝ番号,･･･]\n\n"
constexpr char kUsage3[] = "    TQPOST\x81\x40\x5b\x2d\x66\x95\xb6\x8f\x91\xcc\xa7\xb2\xd9\x96\xbc\x5d\x20\x5b\x91\x8a\x8e\xe8\x90\xe6\xcf\xbc\xdd\x94\xd4\x8d\x86\x2c\xa5\xa5\xa5\x5d\n\n";
// "TQ-NET ドライバーが組み込まれていません。\n"
constexpr char kNoDriver[] = "TQ-NET \x83\x68\x83\x89\x83\x43\x83\x6f\x81\x5b\x82\xaa\x91\x67\x82\xdd\x8d\x9e\x82\xdc\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\n";
// "\tTQ-NET 停止中"
constexpr char kStopped[] = "\tTQ-NET \x92\xe2\x8e\x7e\x92\x86";
// "ステーション名 "
constexpr char kStationPrefix[] = "\x83\x58\x83\x65\x81\x5b\x83\x56\x83\x87\x83\x93\x96\xbc\x20";
// " はマシン情報に定義されていません。"
constexpr char kStationSuffix[] = " \x82\xcd\x83\x7d\x83\x56\x83\x93\x8f\xee\x95\xf1\x82\xc9\x92\xe8\x8b\x60\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42";
// "TQPOST.CFG にこのマシンのマシン情報を定義して下さい。"
constexpr char kStationAdvice[] = "TQPOST.CFG \x82\xc9\x82\xb1\x82\xcc\x83\x7d\x83\x56\x83\x93\x82\xcc\x83\x7d\x83\x56\x83\x93\x8f\xee\x95\xf1\x82\xf0\x92\xe8\x8b\x60\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";

// The banner text has its own line feed and is followed by one more; the usage texts below behave
// the same way.
std::string Banner() { return std::string(kBanner) + "\n"; }
std::string Usage() { return std::string(kUsage1) + "\n" + kUsage2 + "\n" + kUsage3 + "\n"; }

// What the driver keeps: the station name and the tick counter.  Static, so
// that their far addresses stay the same from test to test.
std::array<char, 16> DriverStationName;
uint16_t DriverTickCounter;

// A LAN device that answers the status query with a record pointing at the
// driver's values above.  The entry segment it reports is the unknown one,
// so nothing afterwards calls entry routines.
class StatusLanDevice : public LanDevice {
 public:
  // Registers itself as the active LAN device; the destructor withdraws it.
  StatusLanDevice() { InstallLanDevice(this); }
  ~StatusLanDevice() override {
    InstallLanDevice(nullptr);
    // The entry addresses outlive the device, so they are set back to unknown and nothing later
    // can call through them.
    StrategyEntry.segment = kUnknownSegment;
    InterruptEntry.segment = kUnknownSegment;
  }
  void SetStation(const std::string& name) {
    DriverStationName.fill('\0');
    // At most 15 of the 16 bytes are copied, so the NUL from the fill always closes the name.
    std::memcpy(DriverStationName.data(), name.data(), std::min(name.size(), DriverStationName.size() - 1));
  }

  int16_t Open(const char*) override {
    // Counted so that a test can show that the LAN was left alone.
    ++opens;
    return fail_open ? -1 : 3;
  }
  int16_t IoctlRead(int16_t, void* buffer, uint16_t count) override {
    DriverStatus record{};
    record[2] = 0xFF;
    record[3] = 0xFF;
    StoreFarAddress(&record[kStatusStationNameOffset], FarAddressOf(DriverStationName.data()));
    // The state goes in low byte first, like the other words of the record.
    record[kStatusStateOffset] = static_cast<uint8_t>(state);
    record[kStatusStateOffset + 1] = static_cast<uint8_t>(state >> 8);
    StoreFarAddress(&record[kStatusTickCounterOffset], FarAddressOf(&DriverTickCounter));
    // Limited to the caller's count, so a buffer shorter than the record is not overrun.
    std::memcpy(buffer, record.data(), std::min<size_t>(count, record.size()));
    return static_cast<int16_t>(record.size());
  }
  int16_t IoctlWrite(int16_t, const void*, uint16_t) override { return -1; }
  int16_t Close(int16_t) override { return 0; }
  void WaitForEvent() override {}

  bool fail_open = false;
  // 1 is the state in which the program goes on; 0, 2 and 0xFFFF are each taken as stopped by the
  // test below.
  uint16_t state = 1;
  int opens = 0;
};

// Arguments as a writable vector, program name first.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> arguments) : texts_(std::move(arguments)) {
    // The program name goes in before any pointer is taken, because inserting moves the strings
    // and would leave earlier pointers stale. texts_ must not change after the constructor for the
    // same reason.
    texts_.insert(texts_.begin(), "tqpost");
    for (std::string& text : texts_) pointers_.push_back(text.data());
    // Closes the vector as argv[argc] does in C; Count leaves it out.
    pointers_.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(texts_.size()); }
  char** Vector() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

using List = std::array<int16_t, kRecipientSlots>;
// Expected recipient list: the given numbers from slot 0 on and kEmptySlot in the rest. The
// argument must not hold more than kRecipientSlots numbers.
List Slots(std::vector<int16_t> first) {
  List list;
  list.fill(kEmptySlot);
  for (size_t i = 0; i < first.size(); ++i) list[i] = first[i];
  return list;
}

constexpr char kConfigName[] = "\\w\\TQPOST.CFG";
const std::string kConfig =
    "EDITOR=ED\r\nPAGGER=PG\r\n"
    "M1=PC01;\\mb\\pc01\r\nM2=PC02;\\mb\\pc02\r\nM3=PC03;\\mb\\pc03\r\n"
    "M4=PC02;\\mb\\again\r\nM5=PC05XXXX;\\mb\\pc05\r\nT = TITLE\r\n";

// Frees the four blocks that a run keeps in globals and nulls the pointers, so it may be called
// repeatedly and on blocks never allocated. It is needed before a new run because one that ended
// through ProgramExit can leave them behind.
void FreeRunBlocks() {
  for (void** block : {reinterpret_cast<void**>(&DocumentFileName), reinterpret_cast<void**>(&TitleLines),
                       reinterpret_cast<void**>(&EditorCommand), reinterpret_cast<void**>(&PagerCommand)}) {
    if (*block != nullptr) HeapFree(*block);
    *block = nullptr;
  }
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeRunBlocks();
    OwnMachineNo = 0;
    RunFlags = 0;
    files_.SetCurrentDirectory("\\w");
    files_.AddFile(kConfigName, kConfig);
    // PC01 is M1 in kConfig, so a run that gets past the LAN check finds itself to be machine 1.
    lan_.SetStation("PC01");
    // As a packed time this is 22 << 11 | 28 << 5 | 13 / 2 = 0xB386, the value a later test
    // expects in MAILMANG.BIN.
    clock_.Set(2026, 12, 20, 22, 28, 13);
  }
  void TearDown() override {
    // Disarms the allocation failure that a test may have set, so it cannot strike a later one.
    FailHeapAllocation(0);
    FreeRunBlocks();
    ClearRecipientList();
    TickCounterAddress = FarAddress{};
  }

  // The exit status when the run ended inside; the returned status else.
  std::optional<int16_t> Run(std::vector<std::string> arguments, int16_t* returned = nullptr) {
    Arguments args(std::move(arguments));
    try {
      int16_t status = RunProgram(args.Count(), args.Vector());
      if (returned != nullptr) *returned = status;
    } catch (const ProgramExit& exit) {
      return exit.status;
    }
    return std::nullopt;
  }

  // Stops after the arguments, before the LAN and the configuration file, so flags, document name
  // and recipients can be inspected as the parser left them.
  std::optional<int16_t> Parse(std::vector<std::string> arguments) {
    Arguments args(std::move(arguments));
    try {
      ParseCommandLine(args.Count(), args.Vector());
    } catch (const ProgramExit& exit) {
      return exit.status;
    }
    return std::nullopt;
  }

  FakeConsole console_;
  ProgramExitGuard exit_guard_;
  MemoryFileSystem files_;
  StatusLanDevice lan_;
  FakeClock clock_;
};

struct CommandLineCase {
  const char* label;
  std::vector<std::string> arguments;
  uint8_t flags;
  std::string document;
  List recipients;
};
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.label; }


class CommandLineTest : public StartupTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, SetsFlagsDocumentAndRecipients) {
  const CommandLineCase& c = GetParam();
  // The old numbers must vanish even when no list is given, so the parser has to empty all the
  // slots itself.
  RecipientList = Slots({7, 7, 7});  // whatever an earlier run left
  ASSERT_EQ(Parse(c.arguments), std::nullopt);
  EXPECT_EQ(RunFlags, c.flags);
  // The buffer exists without a document option as well; it then holds an empty string.
  ASSERT_NE(DocumentFileName, nullptr);
  EXPECT_EQ(std::string(DocumentFileName), c.document);
  EXPECT_EQ(RecipientList, c.recipients);
  EXPECT_EQ(console_.Output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, 0, "", Slots({})},
        CommandLineCase{"Document", {"-fMEMO.TXT"}, kRunDocumentGiven, "MEMO.TXT", Slots({})},
        CommandLineCase{"DocumentUpperCaseSlash", {"/FMEMO.TXT"}, kRunDocumentGiven, "MEMO.TXT", Slots({})},
        CommandLineCase{"DetachedDocumentName", {"-f", "MEMO.TXT"}, kRunDocumentGiven | kRunRecipientsGiven, "",
                        Slots({})},
        CommandLineCase{"LeftmostDocumentWins", {"-fA.TXT", "-fB.TXT"}, kRunDocumentGiven, "A.TXT", Slots({})},
        CommandLineCase{"OtherOptionsIgnored", {"-x", "-", "/", "/z9"}, 0, "", Slots({})},
        CommandLineCase{"LeftmostListTakesTheFirstSlots", {"1", "2,3"}, kRunRecipientsGiven, "", Slots({1, 3})},
        CommandLineCase{"ListsAndDocument", {"5,7", "-fM.TXT", "9"}, kRunDocumentGiven | kRunRecipientsGiven,
                        "M.TXT", Slots({5, 7})},
        CommandLineCase{"NumbersAreNotValidatedYet", {"99,-5"}, kRunRecipientsGiven, "", Slots({99, -5})},
        // A document's name is a host path: it has the room the host gives one.
        CommandLineCase{"LongHostPathDocumentName", {"-f/" + std::string(250, 'd') + "/MEMO.TXT"},
                        kRunDocumentGiven, "/" + std::string(250, 'd') + "/MEMO.TXT", Slots({})},
        CommandLineCase{"LongestDocumentName", {"-f" + std::string(kDocumentFileNameSize - 1, 'd')},
                        kRunDocumentGiven, std::string(kDocumentFileNameSize - 1, 'd'), Slots({})}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.label); });

TEST_F(StartupTest, DocumentNameTooLongForItsBufferIsRefused) {
  // One character more than the longest accepted name: the closing NUL would no longer fit. The
  // name is refused, not cut short.
  EXPECT_EQ(Parse({"-f" + std::string(kDocumentFileNameSize, 'd')}), -1);
  EXPECT_EQ(console_.StdoutOutput(), std::string(kNameTooLong) + "\n");
}

TEST_F(StartupTest, NoMemoryForTheDocumentName) {
  // Makes the first allocation fail. No document is given, yet the run ends, because the name
  // buffer is allocated in any case.
  FailHeapAllocation(1);
  EXPECT_EQ(Parse({}), -1);
  EXPECT_EQ(console_.StdoutOutput(), std::string(kMemory) + "\n");
}

class UsageTest : public StartupTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageTest, BannerAndUsageWithoutTheLan) {
  EXPECT_EQ(Run(GetParam()), 0);
  EXPECT_EQ(console_.Output(), Banner() + Usage());
  // Neither the driver nor a file was touched: the help is dealt with before either is needed.
  EXPECT_EQ(lan_.opens, 0);
  EXPECT_TRUE(files_.Asked().empty());
}

// The help option counts at any position, in either case, and with further characters behind its
// letter, as in -hx.
INSTANTIATE_TEST_SUITE_P(Options, UsageTest,
                         ::testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"/?"},
                                           std::vector<std::string>{"-?"},
                                           std::vector<std::string>{"1", "-H", "2,3"},
                                           std::vector<std::string>{"-hx", "-fA.TXT"}),
                         [](const auto& info) {
                           std::string line;
                           for (const std::string& argument : info.param) line += (line.empty() ? "" : " ") + argument;
                           return ::tq::testing::CaseName(line);
                         });

TEST_F(StartupTest, MissingDriverEndsWithItsMessage) {
  lan_.fail_open = true;
  EXPECT_EQ(Run({"1"}), -1);
  EXPECT_EQ(console_.Output(), Banner() + kNoDriver + "\n");
  // The driver is looked for before the configuration file, so no file was asked for.
  EXPECT_TRUE(files_.Asked().empty());
}

TEST_F(StartupTest, StoppedLanEndsBeforeTheCustomizationFile) {
  for (uint16_t state : {0, 2, 0xFFFF}) {
    SCOPED_TRACE(state);
    console_.ClearOutput();
    // The previous pass ended through ProgramExit, so its blocks are released before the next one
    // overwrites the pointers.
    FreeRunBlocks();
    lan_.state = state;
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(console_.Output(), Banner() + kStopped + "\n");
    EXPECT_TRUE(files_.Asked().empty());
    EXPECT_TRUE(files_.Opened().empty());
    // The tick counter's address is taken from the status record even though the state in that
    // record ends the run.
    EXPECT_EQ(TickCounterAddress, FarAddressOf(&DriverTickCounter));
  }
}

TEST_F(StartupTest, WholeRunFromMenuToMailManagementFile) {
  console_.Type("0\r");
  // A value the program does not return, so the check for 0 shows that the status was really
  // stored.
  int16_t status = -99;
  ASSERT_EQ(Run({"1,2,3,9,0", "-fDOC.TXT"}, &status), std::nullopt) << console_.StdoutOutput();
  EXPECT_EQ(status, 0);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(console_.StdoutOutput().rfind(Banner(), 0), 0u);
  EXPECT_NE(console_.Output().find("\x1b[2J"), std::string::npos) << "the menu was drawn";
  EXPECT_EQ(OwnMachineNo, 1);
  EXPECT_EQ(RunFlags, kRunDocumentGiven | kRunRecipientsGiven);
  // The own number, the undefined 9 and 0 are dropped; 2 and 3 stay in place.
  EXPECT_EQ(RecipientList, Slots({-1, 2, 3, -1, -1}));
  EXPECT_EQ(TickCounterAddress, FarAddressOf(&DriverTickCounter));
  // The run released its own blocks on the way out; FreeRunBlocks has not been called since SetUp.
  EXPECT_EQ(DocumentFileName, nullptr);
  EXPECT_EQ(TitleLines, nullptr);
  // Made at the start; at the end it holds the stamp new mail is measured
  // from: no notice told of a mail, so the one read (none, zero).
  ASSERT_TRUE(files_.HasFile("\\mb\\pc01\\MAILMANG.BIN"));
  EXPECT_EQ(files_.Contents("\\mb\\pc01\\MAILMANG.BIN"), std::string(4, '\0'));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// 10:00:00 on 2026-12-20, packed time then packed date: the end of an
// earlier run.
const std::string kEarlierEnd("\x00\x50\x94\x5d", 4);
constexpr char kManagement[] = "\\mb\\pc01\\MAILMANG.BIN";
constexpr char kNotice[] = "\x1b[1;58HYou have new mail(s) !";

// An unread mail from PC02 with a header stamp.
std::string MailStamped(uint16_t time, uint16_t date) {
  // A brace list of characters keeps the zero bytes, where a string built from a plain literal
  // would end at the first one. The last header byte names machine 2 as the sender.
  return std::string{'\x1a', '\0', static_cast<char>(time & 0xFF), static_cast<char>(time >> 8),
                     static_cast<char>(date & 0xFF), static_cast<char>(date >> 8), '\x02'} +
         "hello\r\n";
}

// A mail that reached the mailbox while the menu waited, and of which no
// notice told (the user left before the program looked), is new at the next
// start, although it was sent before the program ended.
TEST_F(StartupTest, MailThatArrivedUntoldIsNewAtTheNextStart) {
  // The stamp is 10:00:00, since 10 << 11 is 0x5000, stored as 00 50. The mail below comes at
  // 22:00:00, 22 << 11 or 0xB000, so it counts as new against this file.
  files_.AddFile(kManagement, kEarlierEnd);
  bool arrived = false;
  // No key is queued at first, so the menu has to wait, and the hook delivers the mail. The 0 is
  // typed in the same moment, which lets the menu end before it looks at the mailbox again. The
  // flag keeps a second idle call from repeating this.
  console_.OnIdle([this, &arrived] {
    if (arrived) return;
    arrived = true;
    files_.AddFile("\\mb\\pc01\\MLBOXFIL.000", MailStamped(0xb000, 0x5d94));  // 22:00:00, before the end
    console_.Type("0\r");
  });
  ASSERT_EQ(Run({}), std::nullopt) << console_.StdoutOutput();
  EXPECT_EQ(Count(console_.Output(), kNotice), 0u);
  // The stamp is unchanged although the clock stood at 22:28:13 when the run ended; writing the
  // end time would have hidden the mail.
  EXPECT_EQ(files_.Contents(kManagement), kEarlierEnd);

  console_.ClearOutput();
  console_.Type("0\r");
  ASSERT_EQ(Run({}), std::nullopt) << console_.StdoutOutput();
  EXPECT_EQ(Count(console_.Output(), kNotice), 1u) << "the mail is new";
}

// A mail that arrives while the menu waits brings the notice without a key:
// that notice tells of it, and the next start measures from its stamp.  A
// mail from a sender whose clock runs ahead is told of at the moment of the
// look: it is new again at the next start, and does not hide others.
TEST_F(StartupTest, MailToldOfWhileTheMenuWaitsIsNotNewAgain) {
  struct Case {
    const char* what;
    uint16_t time, date;     // the mail's stamp
    std::string written;     // MAILMANG.BIN at the end
    size_t notices_next;     // at the next start
  };
  // The clock shows 22:28:13 on the 20th. The mail of 22:00:00 is earlier, so its own stamp 0xB000
  // is written and the next start stays silent. The mail dated the 22nd is later than the clock,
  // so the moment of the look, 0xB386, is written instead; the mail still lies after it and is
  // announced once more.
  const Case cases[] = {
      {"sent before the look", 0xb000, 0x5d94, std::string("\x00\xb0\x94\x5d", 4), 0},
      {"stamped after the look", 0x0000, 0x5d96, std::string("\x86\xb3\x94\x5d", 4), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files_.AddFile(kManagement, kEarlierEnd);
    // Takes away the mail of the case before, which the first look at the mailbox would otherwise
    // find.
    files_.Delete("\\mb\\pc01\\MLBOXFIL.000");
    console_.ClearOutput();
    // Typed without Enter, so the field is half filled when the notice comes, and the test can see
    // that the cursor returns to column 56.
    console_.Type("7");
    bool arrived = false;
    console_.OnIdle([this, &c, &arrived] {
      if (arrived) return;
      arrived = true;
      files_.AddFile("\\mb\\pc01\\MLBOXFIL.000", MailStamped(c.time, c.date));
      // Separates the arrival from the keys that follow, giving the menu its look at the mailbox
      // first. The backspace then removes the 7 to make room for the 0.
      console_.Pause();
      console_.Type("\b0\r");
    });
    ASSERT_EQ(Run({}), std::nullopt) << console_.StdoutOutput();
    // Written after the echo of the 7, the cursor then back behind it.
    EXPECT_NE(console_.Output().find("7\x1b[24;56H" + std::string(kNotice) + "\x1b[24;56H"), std::string::npos)
        << console_.Output();
    EXPECT_EQ(files_.Contents(kManagement), c.written);

    console_.ClearOutput();
    console_.Type("0\r");
    ASSERT_EQ(Run({}), std::nullopt) << console_.StdoutOutput();
    EXPECT_EQ(Count(console_.Output(), kNotice), c.notices_next);
  }
}

struct StationCase {
  std::string station;
  int16_t own;  // -1: not in the table
};

class StationTest : public StartupTest, public ::testing::WithParamInterface<StationCase> {};

TEST_P(StationTest, StationNameFindsTheOwnMachine) {
  const StationCase& c = GetParam();
  lan_.SetStation(c.station);
  console_.Type("0\r");
  std::optional<int16_t> exit = Run({});
  if (c.own >= 0) {
    EXPECT_EQ(exit, std::nullopt) << console_.StdoutOutput();
    EXPECT_EQ(OwnMachineNo, c.own);
    return;
  }
  EXPECT_EQ(exit, -1);
  // The message quotes the station name exactly as the driver gave it, even when it is empty.
  std::string message = std::string(kStationPrefix) + c.station + kStationSuffix + "\n" + kStationAdvice + "\n";
  EXPECT_EQ(console_.StdoutOutput(), Banner() + message);
}

// Names are compared whole and with their case: pc01, the shorter PC0 and the longer PC011 all
// fail. Eight characters can match in full, as PC05XXXX does, but a ninth is not ignored. An empty
// name finds nothing.
INSTANTIATE_TEST_SUITE_P(Names, StationTest,
                         ::testing::Values(StationCase{"PC01", 1}, StationCase{"PC03", 3},
                                           StationCase{"PC02", 2},  // the first of two equal names
                                           StationCase{"PC05XXXX", 5}, StationCase{"pc01", -1},
                                           StationCase{"PC0", -1}, StationCase{"PC011", -1},
                                           StationCase{"PC05XXXXX", -1}, StationCase{"", -1}),
                         [](const auto& info) {
                           return ::tq::testing::CaseName(info.param.station) +
                                  (info.param.own < 0 ? "_NotInTheTable" : "_IsMachine" + std::to_string(info.param.own));
                         });

TEST_F(StartupTest, OwnMailboxPathGetsItsClosingBackslash) {
  for (MachineEntry& entry : MachineTable) entry.name.fill(static_cast<char>(kUndefinedMark));
  // Assigning a brace list to the array zeroes the characters after those listed, so no undefined
  // marks remain in this entry.
  MachineTable[6].name = {'P', 'C', '0', '6', '\0'};
  MachineTable[6].path = {'\\', 'm', 'b', '\0'};
  FindOwnMachine("PC06");
  EXPECT_EQ(OwnMachineNo, 6);
  // The backslash is added in the table itself, so file names can be appended to the path
  // directly.
  EXPECT_STREQ(MachineTable[6].path.data(), "\\mb\\");
  EXPECT_TRUE(files_.HasFile("\\mb\\MAILMANG.BIN")) << "the mail management file is read in that directory";
}

}  // namespace
}  // namespace tq

// The send workflow from the send question to the clean-up, with delivery
// through a scripted LAN and file service: what the recipients receive and
// what is left in the current directory.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/frame_state.h"
#include "platform/files.h"
#include "tests/compose/send_fixture.h"
#include "tests/compose/sjis_text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_lan_device.h"
#include "tests/support/wrapped_file_system.h"

namespace tq {
namespace {

using testing::At;
using testing::FakeLanDevice;
using testing::ReadWholeFile;
using testing::Sjis;
using testing::WriteWholeFile;

const std::string kSendQuestion = Sjis("メールを送信します。　よろしいですか？　(y/n)[Y]");
const std::string kSaveQuestion = Sjis("メール編集用作業ファイルを保存しますか？(y/n)[Y]");
const std::string kDone = Sjis("\r\nメール送信が終了しました。\r\n");

// The header SendMail writes with the fixture's clock (2024-05-17 13:45:30)
// on machine 1: mark, read flag 0, time word 13*2048+45*32+30/2 = 0x6daf,
// date word (2024-1980)*512+5*32+17 = 0x58b1, sender 1.
const std::string kHeader("\x1a\x00\xaf\x6d\xb1\x58\x01", 7);

// A missing file becomes a readable text that no expected mail equals, so the comparison fails
// with a clear message instead of reading through a null pointer.
std::string AsText(const std::vector<uint8_t>* bytes) {
  return bytes == nullptr ? std::string("<no file>") : std::string(bytes->begin(), bytes->end());
}

// Adds the LAN double to the shared fixture. The base SetUp has to run first, since it prepares
// the directory and global state in which the LAN library is attached.
class SendDeliveryTest : public testing::SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    ASSERT_EQ(testing::AttachLanLibrary(), 0);
    lan_.UseConsole(&console_);
  }
  void TearDown() override {
    // This address is global state too, so it is set back to an empty one before the base class
    // cleans up the rest.
    TickCounterAddress = FarAddress{};
    SendFixture::TearDown();
  }
  // The default name is that of the first mail a machine receives; a second mail to the same
  // machine arrives as MLBOXFIL.001.
  std::string Received(const std::string& machine, const std::string& name = "MLBOXFIL.000") const {
    return AsText(lan_.RemoteFile(machine, name));
  }

  FakeLanDevice lan_;
};

// Both answers include their Enter. A bare Enter accepts the default Y.
struct SaveAnswer {
  const char* send;  // answer to the send question
  const char* save;  // answer to the save question
  bool kept;         // the work file stays
};

class EditedMailTest : public SendDeliveryTest, public ::testing::WithParamInterface<SaveAnswer> {};

TEST_P(EditedMailTest, IsSentAndTheWorkFileIsKeptOrDeletedAtTheUsersWord) {
  const std::string text = "Hello PC03.\r\n" + Sjis("よろしく。") + "\r\n";
  // A recipient set beforehand makes SendMail skip the selection screen, so the first keys it
  // waits for are the answer to the send question.
  RecipientList[0] = 3;
  EditorWrites(text);
  // One group is typed per wait: the send answer, a key to go on after the delivery, and the save
  // answer.
  TypeWhenAsked({GetParam().send, " ", GetParam().save});

  SendMail();

  EXPECT_EQ(GroupsLeft(), 0u);
  EXPECT_EQ(Received("PC03"), kHeader + text);
  ASSERT_EQ(commands_.Lines().size(), 1u) << "only the editor runs";
  // The work file's name is made up during the run, so the test takes it from the editor's command
  // line.
  std::string work_file = testing::FakeCommands::FileArgument(commands_.Lines()[0]);

  const std::string& out = console_.Output();
  // The search for the save question starts at the done message, so the screen clearing at the
  // start of the send cannot satisfy it and the order of the two is checked as well.
  size_t done = out.find(kDone);
  ASSERT_NE(done, std::string::npos);
  // After delivery: a clear screen and the save question at row 24.
  EXPECT_NE(out.find("\x1b[2J" + At(24, 1) + kSaveQuestion + At(24, 47) + "Y", done), std::string::npos);

  if (GetParam().kept) {
    EXPECT_EQ(Files(), std::set<std::string>{work_file});
    EXPECT_EQ(ReadWholeFile(dir_ / work_file), text);
  } else {
    EXPECT_TRUE(Files().empty()) << "left over: " << *Files().begin();
  }
  EXPECT_STREQ(DocumentFileName, "");
  // RecipientListEmpty returns -1 for an empty list, which counts as true here.
  EXPECT_TRUE(RecipientListEmpty());
}

// The last case types x at the save question, which is no answer, so the question is put again and
// the N then deletes the file.
INSTANTIATE_TEST_SUITE_P(Answers, EditedMailTest,
                         ::testing::Values(SaveAnswer{"\r", "\r", true}, SaveAnswer{"y\r", "Y\r", true},
                                           SaveAnswer{"Y\r", "y\r", true}, SaveAnswer{"\r", "n\r", false},
                                           SaveAnswer{"y\r", "x\rN\r", false}),
                         [](const auto& info) {
                           return "Send_" + ::tq::testing::CaseName(info.param.send) + "_Save_" +
                                  ::tq::testing::CaseName(info.param.save);
                         });

TEST_F(SendDeliveryTest, AFollowingSendOpensANewWorkFile) {
  RecipientList[0] = 3;
  EditorWrites("first\r\n");
  // The first three groups belong to the first send, which keeps its work file. That send also
  // empties the recipient list, so the second one starts with the selection screen and needs "3\r"
  // before its send answer, key and save answer.
  TypeWhenAsked({"\r", " ", "\r", "3\r", "\r", " ", "n\r"});

  SendMail();
  // Copied now, because the second send writes its own work file name into the same global buffer.
  std::string first = EditWorkFileName.data();
  EditorWrites("second\r\n");
  SendMail();

  EXPECT_EQ(GroupsLeft(), 0u);
  std::string second = EditWorkFileName.data();
  EXPECT_NE(first, second);
  ASSERT_EQ(commands_.Lines().size(), 2u);
  EXPECT_EQ(commands_.Lines()[1], "tqedit " + second);
  // The first work file was kept, the second deleted.
  EXPECT_EQ(Files(), std::set<std::string>{first});
  EXPECT_EQ(Received("PC03", "MLBOXFIL.001"), kHeader + "second\r\n");
}

TEST_F(SendDeliveryTest, ADocumentNamedWithDashFIsSentUntouchedWithoutTheSaveQuestion) {
  const std::string text = "Memo\r\nsecond line\r\n";
  // With both flags set, neither the document name nor the recipients are reset after a send, so
  // the second call repeats the first without the editor or the selection screen.
  RunFlags = kRunDocumentGiven | kRunRecipientsGiven;
  std::strcpy(DocumentFileName, "MEMO.TXT");
  WriteWholeFile(dir_ / "MEMO.TXT", text);
  RecipientList[0] = 5;
  // Each send takes two groups, the send answer and the key after delivery; there is none for a
  // save question.
  TypeWhenAsked({"\r", " ", "\r", " "});

  SendMail();
  SendMail();

  EXPECT_EQ(GroupsLeft(), 0u) << "the save question was asked";
  EXPECT_TRUE(commands_.Lines().empty());
  EXPECT_EQ(console_.Output().find(kSaveQuestion), std::string::npos);
  EXPECT_EQ(Files(), std::set<std::string>{"MEMO.TXT"});
  EXPECT_EQ(ReadWholeFile(dir_ / "MEMO.TXT"), text);
  // Document and recipients stay for the whole run.
  EXPECT_STREQ(DocumentFileName, "MEMO.TXT");
  EXPECT_EQ(RecipientList[0], 5);
  EXPECT_EQ(Received("PC05", "MLBOXFIL.000"), kHeader + text);
  EXPECT_EQ(Received("PC05", "MLBOXFIL.001"), kHeader + text);
}

// The flag is set but the name is empty, so the first send still opens the editor. Its work file
// name then stays in DocumentFileName, and the second send finds a document there and goes out
// without editing.
TEST_F(SendDeliveryTest, DashFWithoutANameKeepsTheFirstWorkFileAsTheDocument) {
  RunFlags = kRunDocumentGiven;
  RecipientList[0] = 3;
  EditorWrites("once\r\n");
  // The third group answers the selection screen: the recipients flag is not set, so the first
  // send has emptied the list.
  TypeWhenAsked({"\r", " ", "3\r", "\r", " "});

  SendMail();
  std::string work_file = EditWorkFileName.data();
  EXPECT_STREQ(DocumentFileName, work_file.c_str());
  SendMail();

  EXPECT_EQ(GroupsLeft(), 0u);
  EXPECT_EQ(commands_.Lines().size(), 1u) << "the editor ran again";
  EXPECT_EQ(console_.Output().find(kSaveQuestion), std::string::npos);
  EXPECT_EQ(Files(), std::set<std::string>{work_file});
  EXPECT_EQ(Received("PC03", "MLBOXFIL.001"), kHeader + "once\r\n");
}

TEST_F(SendDeliveryTest, RecipientsFromTheCommandLineGetEveryMailOfTheRun) {
  RunFlags = kRunRecipientsGiven;
  // The same machine in two slots gets the mail twice, as two files. The send answer and the key
  // after delivery are still typed once for both copies.
  RecipientList[0] = 5;
  RecipientList[1] = 5;
  EditorWrites("twice\r\n");
  TypeWhenAsked({"\r", " ", "n\r"});

  SendMail();

  EXPECT_EQ(lan_.RemoteFileNames("PC05"), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
  EXPECT_EQ(Received("PC05", "MLBOXFIL.001"), kHeader + "twice\r\n");
  EXPECT_EQ(RecipientList[0], 5);
  EXPECT_EQ(RecipientList[1], 5);
}

TEST_F(SendDeliveryTest, TheRecipientScreenComesFirstWhenTheListIsEmpty) {
  EditorWrites("via the screen\r\n");
  // The numbers go to the selection screen, which opens because the list is empty, and both
  // machines then receive the same bytes.
  TypeWhenAsked({"7,3\r", "\r", " ", "n\r"});

  SendMail();

  EXPECT_EQ(Received("PC07"), kHeader + "via the screen\r\n");
  EXPECT_EQ(Received("PC03"), kHeader + "via the screen\r\n");
  EXPECT_TRUE(RecipientListEmpty());
}

struct DocumentCase {
  const char* what;
  std::string bytes;
};

class DocumentBytesTest : public SendDeliveryTest, public ::testing::WithParamInterface<DocumentCase> {};

// A document goes out byte for byte behind the 7-byte header, whatever its line ends. The size is
// compared first, so a lost or added byte shows as a plain number before the texts are printed.
TEST_P(DocumentBytesTest, ArriveExactlyAfterTheHeader) {
  RunFlags = kRunDocumentGiven;
  std::strcpy(DocumentFileName, "DOC.TXT");
  WriteWholeFile(dir_ / "DOC.TXT", GetParam().bytes);
  RecipientList[0] = 2;
  TypeWhenAsked({"\r", " "});

  SendMail();

  std::string received = Received("PC02");
  EXPECT_EQ(received.size(), GetParam().bytes.size() + 7);
  EXPECT_EQ(received, kHeader + GetParam().bytes);
  EXPECT_EQ(Files(), std::set<std::string>{"DOC.TXT"}) << "the outgoing mail file is left over";
}

// The cases aim at line handling: 510 characters and a newline make a line of 511 bytes, followed
// by 511 bytes without a line end. The text with NULs is given its length, 16, which takes in the
// literal's own terminator, so it ends in two NULs.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentBytesTest,
    ::testing::Values(DocumentCase{"crlf", "one\r\ntwo\r\n\r\nlast without a line end"},
                      DocumentCase{"lone_cr", "a\rb\r\rc\n"},
                      DocumentCase{"long_line", std::string(600, 'x') + "\r\n" + std::string(1100, 'y') + "\r\nz"},
                      DocumentCase{"exactly_511", std::string(510, 'q') + "\n" + std::string(511, 'r')},
                      DocumentCase{"nul_inside", std::string("ab\0cd\r\n\0\0\r\nend\0", 16)},
                      DocumentCase{"sjis", Sjis("日本語の本文です。\r\n２行目\r\n")},
                      // Many lines of every length, over many chunks of the copy.
                      DocumentCase{"many_lines", [] {
                                     std::string text;
                                     // Lengths run from 0 to 599 and then start over; 300 KiB is
                                     // enough for every length to occur at least once.
                                     for (size_t i = 0; text.size() < 300 * 1024; ++i) {
                                       // The letter changes from line to line, so a chunk that is
                                       // lost, doubled or out of place changes the text and cannot
                                       // pass unnoticed.
                                       text += std::string(i % 600, static_cast<char>('a' + i % 26)) + "\r\n";
                                     }
                                     return text + "no line end";
                                   }()}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.what); });

// Counts the writes to outgoing mail files ("ML...").
class OutgoingWrites : public testing::WrappedFileSystem {
 public:
  FileHandle CreateHeld(const char* path) override {
    FileHandle file = real_.CreateHeld(path);
    // Searching backwards from position 0 tests for a prefix, so files created under other names
    // are not counted. A failed create leaves the tracked handle as it was.
    if (file != kNoFile && std::string(path).rfind("ML", 0) == 0) outgoing_ = file;
    return file;
  }
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override {
    if (file == outgoing_) ++writes;
    return real_.Write(file, buffer, count);
  }
  int16_t Close(FileHandle file) override {
    // The handle is forgotten on closing, since the same value may be given to another file later,
    // whose writes would then be counted.
    if (file == outgoing_) outgoing_ = kNoFile;
    return real_.Close(file);
  }
  size_t writes = 0;

 private:
  FileHandle outgoing_ = kNoFile;
};

// The outgoing mail file is written in chunks of many lines, not a write a
// line: a text of 1 MiB in lines of 33 bytes takes a few dozen writes.
TEST_F(SendDeliveryTest, TheOutgoingMailFileIsWrittenInChunks) {
  // Each line is 31 + 2 = 33 bytes. The loop stops at the first length of at least 1 MiB, which is
  // 31776 lines or 1048608 bytes.
  std::string text;
  while (text.size() < 1024 * 1024) text += std::string(31, 'm') + "\r\n";
  RunFlags = kRunDocumentGiven;
  std::strcpy(DocumentFileName, "DOC.TXT");
  WriteWholeFile(dir_ / "DOC.TXT", text);
  RecipientList[0] = 2;
  OutgoingWrites counted;
  TypeWhenAsked({"\r", " "});

  SendMail();

  EXPECT_EQ(Received("PC02"), kHeader + text);
  // Without a lower bound, a counter that never saw the mail file would pass with 0.
  EXPECT_GE(counted.writes, 2u);
  // The limit is 1 + 1048608 / 16384 = 65 writes, while a write for each line would take more than
  // 31000.
  EXPECT_LE(counted.writes, 1 + text.size() / (16 * 1024)) << "lines: " << text.size() / 33;
}

// Forwards to the POSIX file system, except that writes to outgoing mail
// files ("ML...") stop after a budget of bytes, as on a full disk.
class FullDisk : public testing::WrappedFileSystem {
 public:
  explicit FullDisk(size_t budget) : budget_(budget) {}

  FileHandle CreateHeld(const char* path) override {
    FileHandle file = real_.CreateHeld(path);
    // Each outgoing file gets the full budget for itself, and files that are not in the map are
    // written without a limit.
    if (file != kNoFile && std::string(path).rfind("ML", 0) == 0) limited_[file] = budget_;
    return file;
  }
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override {
    auto limit = limited_.find(file);
    if (limit == limited_.end()) return real_.Write(file, buffer, count);
    // A write is cut to what is left of the budget. With 100 bytes left, a request for 309 writes
    // 100 and returns 100, and the next one returns 0 without reaching the real file system.
    uint32_t fits = static_cast<uint32_t>(std::min<size_t>(count, limit->second));
    int32_t written = fits == 0 ? 0 : real_.Write(file, buffer, fits);
    // The budget goes down by what was really written. A negative result is left out, because as
    // an unsigned number it would be huge.
    if (written > 0) limit->second -= static_cast<size_t>(written);
    return written;
  }
  int16_t Close(FileHandle file) override {
    // The entry is dropped on closing so that a later file with the same handle value does not
    // inherit a used-up budget.
    limited_.erase(file);
    return real_.Close(file);
  }

 private:
  size_t budget_;
  std::map<FileHandle, size_t> limited_;
};

TEST_F(SendDeliveryTest, AnOutgoingMailFileThatCannotBeWrittenWholeIsNotDelivered) {
  // Header and text come to 7 + 302 = 309 bytes, so the mail file cannot be completed within 100.
  // The work file is written by the editor double under another name and is not limited.
  FullDisk disk(100);
  const std::string text = std::string(300, 'w') + "\r\n";
  RecipientList[0] = 3;
  EditorWrites(text);
  // After the send answer, the blank acknowledges the failure message, and the last Enter accepts
  // the default Y, which keeps the work file.
  TypeWhenAsked({"\r", " ", "\r"});

  SendMail();

  EXPECT_EQ(GroupsLeft(), 0u);
  EXPECT_TRUE(lan_.Sent().empty()) << "a cut mail was delivered";
  const std::string& out = console_.Output();
  EXPECT_NE(out.find(Sjis("\r\nメールファイルが作成できません。送信しません。何かキーを押して下さい。")), std::string::npos);
  EXPECT_EQ(out.find(kDone), std::string::npos);
  // The outgoing file is gone; the work file is kept, so the text is not lost.
  std::string work_file = EditWorkFileName.data();
  EXPECT_EQ(Files(), std::set<std::string>{work_file});
  EXPECT_EQ(ReadWholeFile(dir_ / work_file), text);
}

}  // namespace
}  // namespace tq

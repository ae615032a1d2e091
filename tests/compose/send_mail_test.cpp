// The send workflow up to delivery: recipients, the editor, the empty
// document, the send question and what becomes of the work file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/frame_state.h"
#include "platform/posix_commands.h"
#include "tests/compose/send_fixture.h"
#include "tests/compose/sjis_text.h"
#include "tests/support/case_name.h"

namespace tq {
namespace {

using testing::At;
using testing::Count;
using testing::Sjis;
using testing::WriteWholeFile;

const std::string kEmptyMessage = Sjis("ファイルサイズが０の為、送信しません。何かキーを押して下さい。");
const std::string kSendQuestion = Sjis("メールを送信します。　よろしいですか？　(y/n)[Y]");
const std::string kSaveQuestion = Sjis("メール編集用作業ファイルを保存しますか？(y/n)[Y]");

class SendMailTest : public testing::SendFixture {};

TEST_F(SendMailTest, EscAtTheRecipientScreenMakesNothingAndResetsNothing) {
  RunFlags = kRunDocumentGiven;
  std::strcpy(DocumentFileName, "MEMO.TXT");
  WriteWholeFile(dir_ / "MEMO.TXT", "text\r\n");
  console_.Type("\x1b");

  EXPECT_EQ(SendMail(), -1);
  EXPECT_EQ(Files(), std::set<std::string>{"MEMO.TXT"});
  EXPECT_TRUE(commands_.Lines().empty());
  EXPECT_STREQ(DocumentFileName, "MEMO.TXT");
  EXPECT_EQ(console_.Output().find(kSendQuestion), std::string::npos);
}

TEST_F(SendMailTest, AnEditorThatWritesNothingEndsTheSendWithTheEmptyMessage) {
  RecipientList[0] = 3;
  console_.Type("x");  // the key that acknowledges the message

  SendMail();

  ASSERT_EQ(commands_.Lines().size(), 1u) << "only the editor runs";
  const std::string& editor_line = commands_.Lines()[0];
  EXPECT_EQ(editor_line.substr(0, 9), "tqedit ED");
  EXPECT_EQ(editor_line.size(), std::string("tqedit EDxxxxxx").size());
  EXPECT_EQ(std::string(EditWorkFileName.data()), editor_line.substr(7));

  EXPECT_EQ(console_.Output(), "\x1b[2J" + At(20, 5) + kEmptyMessage);
  EXPECT_EQ(console_.KeysLeft(), 0u);
  EXPECT_TRUE(Files().empty()) << "the work file is left over";
  EXPECT_STREQ(DocumentFileName, "");
  EXPECT_TRUE(RecipientListEmpty());
}

TEST_F(SendMailTest, AnEditorCommandFillingItsWholeFieldStillGivesAWholeCommandLine) {
  editor_.fill('e');  // no NUL within the field
  RecipientList[0] = 3;
  console_.Type(" ");

  SendMail();

  ASSERT_FALSE(commands_.Lines().empty());
  EXPECT_EQ(commands_.Lines()[0], std::string(editor_.size() - 1, 'e') + " " + EditWorkFileName.data());
  EXPECT_EQ(std::string(EditWorkFileName.data()).size(), 8u);
}

TEST_F(SendMailTest, AMissingDocumentGivesTheMessageOnEverySendAndDeletesNothing) {
  RunFlags = kRunDocumentGiven | kRunRecipientsGiven;
  std::strcpy(DocumentFileName, "MEMO.TXT");
  RecipientList[0] = 3;
  // A work file of an earlier run lies in the directory.
  WriteWholeFile(dir_ / "ED000000", "old text\r\n");

  for (int send = 1; send <= 2; ++send) {
    SCOPED_TRACE(send);
    console_.ClearOutput();
    console_.Type(" ");
    SendMail();
    EXPECT_EQ(console_.Output(), "\x1b[2J" + At(20, 5) + kEmptyMessage);
  }
  EXPECT_TRUE(commands_.Lines().empty()) << "the editor ran for a -f document";
  EXPECT_EQ(Files(), std::set<std::string>{"ED000000"});
  EXPECT_STREQ(DocumentFileName, "MEMO.TXT");
  EXPECT_EQ(RecipientList[0], 3);
}

TEST_F(SendMailTest, ADocumentOfNoBytesIsNotSentAndStays) {
  RunFlags = kRunDocumentGiven;
  std::strcpy(DocumentFileName, "EMPTY.TXT");
  WriteWholeFile(dir_ / "EMPTY.TXT", "");
  RecipientList[0] = 3;
  console_.Type(" ");

  SendMail();

  EXPECT_NE(console_.Output().find(kEmptyMessage), std::string::npos);
  EXPECT_EQ(Files(), std::set<std::string>{"EMPTY.TXT"});
  EXPECT_TRUE(RecipientListEmpty());
}

// After the editor, the backups of work files go (names "ED", six of the
// characters that replace the template's X spelling a name the program
// tries, ".BAK"); every other file whose name only looks like one is the
// user's and stays.
TEST_F(SendMailTest, AfterTheEditorOnlyBackupsOfWorkFilesAreDeleted) {
  const std::vector<std::string> backups = {"ED000000.BAK", "ED0000RR.BAK"};
  const std::vector<std::string> users = {"EDZZ09AB.BAK", "EDNOTES1.BAK",
      "edit.bak",      "Ed-notes.Bak", "EDIT.BAK",     "ED12.BAK",      "ed000000.bak",  "ED000000.bak",
      "Ed000000.BAK",  "EDab12cd.BAK", "ED00-000.BAK", "ED000000.BAKX", "ED0000000.BAK", "ED000000",
      "ED000000.TXT"};
  for (const std::string& name : backups) WriteWholeFile(dir_ / name, "backup");
  for (const std::string& name : users) WriteWholeFile(dir_ / name, "the user's");
  WriteWholeFile(dir_ / "ED000011.BAK", "read-only");
  std::filesystem::permissions(dir_ / "ED000011.BAK", std::filesystem::perms::owner_read);
  RecipientList[0] = 3;
  // The editor writes nothing (the empty message follows); an internal
  // command goes to the platform's own interpreter.
  commands_.OnRun([](const std::string& line) -> int16_t {
    return line.rfind("tqedit ", 0) == 0 ? 0 : ThePosixCommandInterpreter().Run(line.c_str());
  });
  console_.Type("x");

  SendMail();

  std::set<std::string> expected(users.begin(), users.end());
  expected.insert("ED000011.BAK");
  EXPECT_EQ(Files(), expected);
}

struct RefusedAnswer {
  const char* keys;
  size_t questions;  // how often the default Y is shown
};

class SendQuestionRefusedTest : public SendMailTest, public ::testing::WithParamInterface<RefusedAnswer> {};

TEST_P(SendQuestionRefusedTest, DeletesTheWorkFileAndSendsNothing) {
  RecipientList[0] = 3;
  EditorWrites("hello\r\n");
  console_.Type(GetParam().keys);

  SendMail();

  const std::string& out = console_.Output();
  EXPECT_EQ(out.substr(0, out.find(At(20, 51))), "\x1b[2J" + At(20, 5) + kSendQuestion);
  EXPECT_EQ(Count(out, At(20, 51) + "Y"), GetParam().questions);
  EXPECT_EQ(console_.KeysLeft(), 0u);
  EXPECT_TRUE(Files().empty()) << "a work file or mail file is left over";
  EXPECT_EQ(out.find(kSaveQuestion), std::string::npos);
  EXPECT_STREQ(DocumentFileName, "");
  EXPECT_TRUE(RecipientListEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, SendQuestionRefusedTest,
                         ::testing::Values(RefusedAnswer{"n\r", 1}, RefusedAnswer{"N\r", 1},
                                           // Any other answer asks again.
                                           RefusedAnswer{"x\rn\r", 2}, RefusedAnswer{"1\rq\rN\r", 3},
                                           // ESC is no terminator here: it changes nothing.
                                           RefusedAnswer{"\x1bn\r", 1}),
                         [](const auto& info) { return ::tq::testing::CaseName(info.param.keys); });

}  // namespace
}  // namespace tq

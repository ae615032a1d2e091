// Sending mail through the terminal between stations on loopback: the
// send question, the editor and its work file, the recipient selection
// screen, what every recipient's mailbox receives, and the failures the
// sender is told of.
#include <cstdlib>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"

namespace tq::harness {
namespace {

constexpr int kSender = 0;  // PC01, machine 1, in every LAN here
constexpr char kDocumentName[] = "LETTER.TXT";

// A document as a user would have written it: Shift-JIS lines ending in
// CR LF, trail bytes 0x5C ("ソ", "表"), a carriage return inside a line, a
// line longer than one line read (511 bytes) and no line end after the
// last line; three blocks of upload.
std::string Document() {
  std::string text = "\x8c\x8f\x96\xbc\x81\x46\x89\xef\x8b\x63\x82\xcc\x82\xa8\x92\x6d\x82\xe7\x82\xb9\r\n";  // 件名：会議のお知らせ
  for (int i = 0; i < 100; ++i) text += "\x83\x5c\x95\x5c" "abc";  // ソ表abc: 700 bytes on one line
  text += "\r\n";
  text += "carriage\rreturn\r\n";
  for (int i = 0; i < 150; ++i) {
    text += "\x8d\x73 " + std::to_string(i) + ": \x97\x5c\x92\xe8\x95\x5c\r\n";  // 行 i: 予定表
  }
  text += "end";
  return text;
}

std::vector<std::string> TimeZone() {
  const char* tz = std::getenv("TZ");
  return tz ? std::vector<std::string>{std::string("TZ=") + tz} : std::vector<std::string>{};
}

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where each text first stands in the program's output, in order; false
// when one is missing or out of order.
::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
  size_t from = 0;
  for (const std::string& text : texts) {
    size_t at = log.find(text, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << ShiftJisToUtf8(text) << "\" does not follow in the output";
    }
    from = at + text.size();
  }
  return ::testing::AssertionSuccess();
}

std::string Listing(const std::string& station) { return station + kListing; }
std::string Sending(const std::string& station) { return station + kSending; }

class SendScreen : public ::testing::Test {
 protected:
  // The LAN with its stations started, and the sender's document.
  void StartLan(StationLanOptions options) {
    lan_ = std::make_unique<StationLan>(std::move(options));
    ASSERT_TRUE(lan_->Start());
    WriteBinaryFile(lan_->WorkDir(kSender) + "/" + kDocumentName, Document());
  }

  // tqpost at the sender, at its menu.
  std::unique_ptr<PtySession> OpenMenu(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    auto session = lan_->OpenTqpost(kSender, std::move(arguments), Plus(TimeZone(), environment));
    EXPECT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
    return session;
  }

  // From the send question: yes by Enter, through delivery to the closing
  // message, whose key is pressed.  `before` and `after` bracket the moment
  // the mail was made.
  void ConfirmAndDeliver(PtySession& session, PackedTime& before, PackedTime& after) {
    ASSERT_TRUE(session.WaitForTextAt(20, 5, kSendQuestion));
    before = LocalPackedTime();
    session.Type("\r");
    ASSERT_TRUE(session.WaitForText(kPressAnyKey));
    after = LocalPackedTime();
    EXPECT_TRUE(session.Screen().Find(kDeliveryDone).has_value()) << session.Describe();
    session.Type(" ");
  }

  void Quit(PtySession& session) {
    ASSERT_TRUE(session.WaitForTextAt(24, 15, kMenuPrompt));
    session.Type("0\r");
    ASSERT_TRUE(session.WaitForExit());
    EXPECT_EQ(session.ExitCode(), 0) << session.Describe();
  }

  std::string Mail(int k, const std::string& name) const { return ReadBinaryFile(lan_->MailboxDir(k) + "/" + name); }

  // No outgoing mail file is left behind in the sender's directory.
  void ExpectNoOutgoingFile() const {
    EXPECT_EQ(FileNames(lan_->WorkDir(kSender), "ML"), std::vector<std::string>{}) << lan_->WorkDir(kSender);
  }

  std::unique_ptr<StationLan> lan_;
};

TEST_F(SendScreen, ADocumentAndRecipientsOnTheCommandLineGoStraightToTheSendQuestion) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan({.stations = {"PC01", "PC02", "PC03"}});
  auto pc01 = OpenMenu({std::string("-f") + kDocumentName, "2,3"});

  pc01->Type("1\r");
  PackedTime before, after;
  ASSERT_NO_FATAL_FAILURE(ConfirmAndDeliver(*pc01, before, after));
  EXPECT_EQ(pc01->RawLog().find(kSelectionTitle), std::string::npos) << "no selection screen";
  EXPECT_EQ(pc01->RawLog().find(kSaveQuestion), std::string::npos) << "no save question for a named document";
  EXPECT_TRUE(InOrder(pc01->RawLog(), {Listing("PC02"), Sending("PC02"), kUploadStart, Listing("PC03"),
                                       Sending("PC03"), kUploadStart, kDeliveryDone, kPressAnyKey}));

  // The document and the recipients stay for the whole run: a second send
  // asks nothing more, and the mails get the next free numbers.
  ASSERT_TRUE(pc01->WaitForTextAt(24, 15, kMenuPrompt));
  pc01->Type("1\r");
  PackedTime before2, after2;
  ASSERT_NO_FATAL_FAILURE(ConfirmAndDeliver(*pc01, before2, after2));
  Quit(*pc01);

  const std::string document = Document();
  for (int k : {1, 2}) {
    SCOPED_TRACE(lan_->Name(k));
    ASSERT_EQ(FileNames(lan_->MailboxDir(k), "MLBOXFIL"), MailNames(2));
    EXPECT_TRUE(IsMail(Mail(k, "MLBOXFIL.000"), document, 1, 0, before, after));
    EXPECT_TRUE(IsMail(Mail(k, "MLBOXFIL.001"), document, 1, 0, before2, after2));
  }
  EXPECT_EQ(ReadBinaryFile(lan_->WorkDir(kSender) + "/" + kDocumentName), document) << "the document is left as it was";
  ExpectNoOutgoingFile();
  EXPECT_EQ(FileNames(lan_->WorkDir(kSender), "ED"), std::vector<std::string>{});
}

// The save question after a send written in the editor, and what becomes
// of the work file.
struct SaveCase {
  const char* name;
  std::vector<std::string> answers;  // each typed and then Enter
  bool kept;
};
void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

class SaveQuestion : public SendScreen, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveQuestion, KeepsOrDeletesTheWorkFileAtTheUsersWord) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan({.stations = {"PC01", "PC02"}});
  // What the user writes in the editor stand-in.
  const std::string typed = Document();
  const std::string input = lan_->Root() + "/typed.txt";
  WriteBinaryFile(input, typed);
  auto pc01 = OpenMenu({}, {std::string(kEditorInputVariable) + "=" + input});

  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(1, 1, kSelectionTitle));
  pc01->Type("2\r");
  PackedTime before, after;
  ASSERT_NO_FATAL_FAILURE(ConfirmAndDeliver(*pc01, before, after));

  ASSERT_TRUE(pc01->WaitForTextAt(24, 1, kSaveQuestion));
  for (const std::string& answer : GetParam().answers) {
    if (!answer.empty()) {
      pc01->Type(answer);
      ASSERT_TRUE(pc01->WaitForTextAt(24, 47, answer));
    }
    pc01->Type("\r");
    // An answer that is not taken brings the default Y back for the next.
    if (&answer != &GetParam().answers.back()) {
      ASSERT_TRUE(pc01->WaitForTextAt(24, 47, "Y"));
    }
  }
  Quit(*pc01);

  ASSERT_EQ(FileNames(lan_->MailboxDir(1), "MLBOXFIL"), MailNames(1));
  EXPECT_TRUE(IsMail(Mail(1, "MLBOXFIL.000"), typed, 1, 0, before, after));
  std::vector<std::string> work_files = FileNames(lan_->WorkDir(kSender), "ED");
  if (GetParam().kept) {
    ASSERT_EQ(work_files.size(), 1u);
    EXPECT_TRUE(std::regex_match(work_files[0], std::regex("ED[^.]{6}"))) << work_files[0];
    EXPECT_EQ(ReadBinaryFile(lan_->WorkDir(kSender) + "/" + work_files[0]), typed);
  } else {
    EXPECT_EQ(work_files, std::vector<std::string>{});
  }
  ExpectNoOutgoingFile();
}

INSTANTIATE_TEST_SUITE_P(Answers, SaveQuestion,
                         ::testing::Values(SaveCase{"EnterKeeps", {""}, true}, SaveCase{"LowerYKeeps", {"y"}, true},
                                           SaveCase{"NDeletes", {"n"}, false},
                                           SaveCase{"AnotherAnswerAsksAgain", {"x", "N"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs of the selection screen that are taken, and the mails they give.
struct SelectionCase {
  const char* name;
  std::string input;
  // Machine numbers in the order of delivery.
  std::vector<int> deliveries;
};
void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class SelectionScreen : public SendScreen, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionScreen, DeliversToTheNumbersTakenInTheOrderTyped) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan({.stations = {"PC01", "PC02", "PC03", "PC04"}});
  auto pc01 = OpenMenu({std::string("-f") + kDocumentName});

  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(1, 1, kSelectionTitle));
  pc01->Type(GetParam().input + "\r");
  PackedTime before, after;
  ASSERT_NO_FATAL_FAILURE(ConfirmAndDeliver(*pc01, before, after));
  Quit(*pc01);

  std::vector<std::string> progress;
  std::vector<int> count(lan_->Count(), 0);
  for (int machine : GetParam().deliveries) {
    std::string name = lan_->Name(machine - 1);
    progress.insert(progress.end(), {Listing(name), Sending(name), kUploadStart});
    ++count[machine - 1];
  }
  progress.push_back(kDeliveryDone);
  EXPECT_TRUE(InOrder(pc01->RawLog(), progress));
  for (int k = 1; k < lan_->Count(); ++k) {
    SCOPED_TRACE(lan_->Name(k));
    EXPECT_EQ(FileNames(lan_->MailboxDir(k), "MLBOXFIL"), MailNames(count[k]));
    for (const std::string& name : FileNames(lan_->MailboxDir(k), "MLBOXFIL")) {
      EXPECT_TRUE(IsMail(Mail(k, name), Document(), 1, 0, before, after)) << name;
    }
  }
  ExpectNoOutgoingFile();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SelectionScreen,
    ::testing::Values(SelectionCase{"EmptyFieldUsesASlot", "3,,2", {3, 2}},
                      SelectionCase{"TrailingComma", "2,", {2}},
                      SelectionCase{"SameMachineTwice", "4,4", {4, 4}},
                      SelectionCase{"SixteenOfSeventeenTaken",
                                    "3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,4",
                                    std::vector<int>(16, 3)},
                      SelectionCase{"OthersClearedRestDelivered", "1,2,9,-1,3x,abc", {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendScreen, SelectionReadsAgainAfterEveryRejectedInputAndEscLeavesWithNothingSent) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan({.stations = {"PC01", "PC02", "PC03"}});
  auto pc01 = OpenMenu({std::string("-f") + kDocumentName});

  pc01->Type("1\r");
  // The help lines and the field come after the list.
  ASSERT_TRUE(pc01->WaitForTextAt(24, 5, "No="));
  ASSERT_TRUE(pc01->Screen().HasTextAt(1, 1, kSelectionTitle)) << pc01->Describe();
  // The other machines, not the own one.
  const std::vector<std::string> machines = {
      "No = 2  NAME = PC02  PATH = " + lan_->MailboxDir(1),
      "No = 3  NAME = PC03  PATH = " + lan_->MailboxDir(2),
  };
  EXPECT_EQ(pc01->Screen().RowText(3).rfind(machines[0], 0), 0u) << pc01->Describe();
  EXPECT_EQ(pc01->Screen().RowText(4).rfind(machines[1], 0), 0u) << pc01->Describe();
  EXPECT_EQ(pc01->Screen().RowText(5), "");

  // The own number (1), an undefined one (7), numbers outside 0-15 and
  // no number at all; Enter on the empty field.
  for (const std::string input : {"", "1", "7", "-1", "16", "99", "abc", "1,7,,1"}) {
    SCOPED_TRACE("input \"" + input + "\"");
    pc01->Type(input);
    if (!input.empty()) {
      ASSERT_TRUE(pc01->WaitForTextAt(24, 8, input));
    }
    pc01->Type("\r");
    ASSERT_TRUE(pc01->WaitForScreen([](const ScreenModel& s) { return s.RowText(24) == "    No="; },
                                    "the field blanked for the next input"));
    EXPECT_EQ(pc01->Screen().RowText(3).rfind(machines[0], 0), 0u) << pc01->Describe();
    EXPECT_TRUE(pc01->Screen().HasTextAt(1, 1, kSelectionTitle)) << pc01->Describe();
  }
  pc01->Type("\x1b");
  Quit(*pc01);

  EXPECT_EQ(pc01->RawLog().find(kSendQuestion), std::string::npos);
  for (int k = 1; k < lan_->Count(); ++k) EXPECT_EQ(FileNames(lan_->MailboxDir(k)), std::vector<std::string>{});
  ExpectNoOutgoingFile();
}

TEST_F(SendScreen, AStoppedRecipientEndsTheDeliveryAfterTheRetriesWithTheLineRetryMessage) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  // A fast tick: the four waits of the listing pass quickly.
  StartLan({.stations = {"PC01", "PC02", "PC03"}, .tick_ms = 5});
  ASSERT_TRUE(lan_->Stop(2));
  auto pc01 = OpenMenu({std::string("-f") + kDocumentName, "2,3,2"});

  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(20, 5, kSendQuestion));
  PackedTime before = LocalPackedTime();
  pc01->Type("\r");
  ASSERT_TRUE(pc01->WaitForText(std::string(kRetriesRanOut) + kPressAnyKey)) << "the message and the key prompt on one line";
  PackedTime after = LocalPackedTime();
  EXPECT_TRUE(InOrder(pc01->RawLog(), {Listing("PC02"), Sending("PC02"), Listing("PC03"),
                                       std::string(kWhite) + kRetriesRanOut + kWhite + kPressAnyKey}));
  EXPECT_EQ(pc01->RawLog().find(Sending("PC03")), std::string::npos) << "nothing is sent where the listing failed";
  EXPECT_EQ(pc01->RawLog().find(kDeliveryDone), std::string::npos);
  pc01->Type(" ");
  Quit(*pc01);

  // PC02 was served before the failure and only once: the slot after it is
  // not tried.
  ASSERT_EQ(FileNames(lan_->MailboxDir(1), "MLBOXFIL"), MailNames(1));
  EXPECT_TRUE(IsMail(Mail(1, "MLBOXFIL.000"), Document(), 1, 0, before, after));
  EXPECT_EQ(FileNames(lan_->MailboxDir(2)), std::vector<std::string>{});
  ExpectNoOutgoingFile();
}

TEST_F(SendScreen, EscDuringTheUploadToTheSecondOfThreeRecipientsStopsTheDelivery) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  // PC03 answers the listing, but the blocks of the file never reach it:
  // the upload waits through its time-outs until Esc.
  UdpRelay relay;
  StartLan({.stations = {"PC01", "PC02", "PC03", "PC04"},
            .routes = {{kSender, 2, relay.PortSeenByA()}, {2, kSender, relay.PortSeenByB()}}});
  relay.Connect(lan_->Port(kSender), lan_->Port(2));
  relay.LoseFromALongerThan(300);
  auto pc01 = OpenMenu({std::string("-f") + kDocumentName, "2,3,4"});

  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(20, 5, kSendQuestion));
  PackedTime before = LocalPackedTime();
  pc01->Type("\r");
  ASSERT_TRUE(pc01->WaitForText(kTimeOutRetry));
  PackedTime after = LocalPackedTime();
  pc01->Type("\x1b");
  ASSERT_TRUE(pc01->WaitForText(std::string(kStopping) + kPressAnyKey));
  EXPECT_TRUE(InOrder(pc01->RawLog(), {Sending("PC02"), Sending("PC03"), kUploadStart, kTimeOutRetry,
                                       std::string(kWhite) + kStopping + kWhite + kPressAnyKey}));
  EXPECT_EQ(pc01->RawLog().find(Listing("PC04")), std::string::npos) << "the third recipient is not tried";
  pc01->Type(" ");
  Quit(*pc01);

  EXPECT_GT(relay.LostFromA(), 0u);
  ASSERT_EQ(FileNames(lan_->MailboxDir(1), "MLBOXFIL"), MailNames(1));
  EXPECT_TRUE(IsMail(Mail(1, "MLBOXFIL.000"), Document(), 1, 0, before, after));
  EXPECT_EQ(FileNames(lan_->MailboxDir(2), "MLBOXFIL"), std::vector<std::string>{});
  EXPECT_EQ(FileNames(lan_->MailboxDir(3)), std::vector<std::string>{});
  ExpectNoOutgoingFile();
}

// On a sealed LAN on loopback every reply comes within the wait's short
// spin, so the wait finds each one before it would sleep; Esc must still
// end the send at the next pass.
TEST_F(SendScreen, EscWhileRepliesKeepComingStopsTheDelivery) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan({.stations = {"PC01", "PC02"}, .daemon_arguments = {"--max-mail-size", "100000000"}, .sealed = true});
  // 64 MiB of lines: tens of thousands of blocks, a second or more of
  // replies.
  std::string big;
  const std::string line = std::string(78, 'x') + "\r\n";
  while (big.size() < (64u << 20)) big += line;
  WriteBinaryFile(lan_->WorkDir(kSender) + "/" + kDocumentName, big);
  auto pc01 = OpenMenu({std::string("-f") + kDocumentName, "2"});

  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(20, 5, kSendQuestion));
  pc01->Type("\r");
  ASSERT_TRUE(pc01->WaitForText(kUploadStart));
  pc01->Type("\x1b");
  ASSERT_TRUE(pc01->WaitForText(std::string(kStopping) + kPressAnyKey)) << pc01->Describe();
  EXPECT_EQ(pc01->RawLog().find(kDeliveryDone), std::string::npos);
  pc01->Type(" ");
  Quit(*pc01);
  EXPECT_EQ(FileNames(lan_->MailboxDir(1), "MLBOXFIL"), std::vector<std::string>{});
  ExpectNoOutgoingFile();
}

}  // namespace
}  // namespace tq::harness

// The recipient selection screen: its texts and positions, and which inputs
// fill the recipient list.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "compose/recipients.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "tests/compose/sjis_text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_console.h"

namespace tq {
namespace {

using testing::At;
using testing::Sjis;

constexpr char kEsc[] = "\x1b";
// What LineInput writes when it blanks the 60-character field at row 24.
const std::string kFieldBlank = At(24, 8) + std::string(60, ' ');

// Both fields are zeroed first and at most size - 1 bytes are copied, so the last byte stays NUL
// and a longer name or path is cut instead of running into the next field.
void DefineMachine(int16_t no, const char* name, const char* path) {
  MachineEntry& entry = MachineTable[no];
  entry.name.fill(0);
  entry.path.fill(0);
  std::strncpy(entry.name.data(), name, entry.name.size() - 1);
  std::strncpy(entry.path.data(), path, entry.path.size() - 1);
}

// The search resumes one byte after each hit, so overlapping matches count too. Needles here are
// whole escape sequences or a positioned blank field, which cannot overlap themselves.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

std::vector<int16_t> Slots() { return {RecipientList.begin(), RecipientList.end()}; }

// Slots 0 on as given, the rest empty.
std::vector<int16_t> Expected(std::vector<int16_t> first) {
  // Pads with the empty mark up to the full slot count, so {7, 3} becomes 7, 3 and then empty
  // slots, and a comparison with Slots() covers the whole list.
  first.resize(kRecipientSlots, kEmptySlot);
  return first;
}

// Rebuilds the global machine table before every test, so a test may redefine or undefine machines
// without affecting the next one. Machine 1 is the own one; 2, 3, 5 and 7 can be chosen; 0, 4, 6
// and 8 on stay undefined.
class SelectRecipientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every entry is marked undefined before the five are defined, because the table is global and
    // may still hold what an earlier test put there.
    for (MachineEntry& entry : MachineTable) {
      entry.name.fill(static_cast<char>(kUndefinedMark));
      entry.path.fill(static_cast<char>(kUndefinedMark));
    }
    DefineMachine(1, "PC01", "/srv/tq/pc01\\");
    DefineMachine(2, "PC02", "/srv/tq/pc02\\");
    DefineMachine(3, "PC03", "/srv/tq/pc03\\");
    DefineMachine(5, "PC05", "/srv/tq/pc05\\");
    DefineMachine(7, "PC07", "/srv/tq/pc07\\");
    OwnMachineNo = 1;
    ClearRecipientList();
  }
  void TearDown() override { ClearRecipientList(); }

  testing::FakeConsole console_;
};

TEST_F(SelectRecipientsTest, ScreenShowsTheOtherDefinedMachinesAndTheHelpLines) {
  // Keys are queued before the call because SelectRecipients reads until it gets a usable list or
  // Esc. With Esc alone the output is exactly one drawing of the screen and one reading of the
  // field.
  console_.Type(kEsc);
  SelectRecipients();

  // Rows are given out without gaps: the own machine 1 is skipped, so machine 2 takes row 3, and
  // machine 5 takes row 5 although 4 is undefined. The prompt "No=" starts at column 5 and is
  // three characters long, which puts the input field at column 8.
  std::string expected = "\x1b[2J" + At(1, 1) + Sjis("現在定義されているマシン情報は以下の通りです。") +
                         At(3, 1) + "No = 2  NAME = PC02  PATH = /srv/tq/pc02\\" +
                         At(4, 1) + "No = 3  NAME = PC03  PATH = /srv/tq/pc03\\" +
                         At(5, 1) + "No = 5  NAME = PC05  PATH = /srv/tq/pc05\\" +
                         At(6, 1) + "No = 7  NAME = PC07  PATH = /srv/tq/pc07\\" +
                         At(22, 5) + Sjis("上記の番号を参考にして、相手先マシンNoを入力して下さい。") +
                         At(23, 5) +
                         Sjis("(カンマで区切る事で複数指定も可。上記以外又は自分の番号は無視されます。)") +
                         At(24, 5) + "No=" + kFieldBlank + At(24, 8);
  EXPECT_EQ(console_.Output(), expected);
  // Everything on this screen is placed directly; nothing goes to stdout
  // but the echo of typed keys.
  EXPECT_EQ(console_.StdoutOutput(), "");
}

TEST_F(SelectRecipientsTest, FifteenOtherMachinesFillRowsThreeToSeventeen) {
  // All sixteen entries are defined and 4 is the own one, so machines 0 to 3 take rows 3 to 6,
  // machine 5 moves up to row 7 and machine 15 ends on row 17.
  for (int16_t no = 0; no < 16; ++no) {
    std::string name = "M" + std::to_string(no);
    std::string path = "\\mbox\\" + name + "\\";
    DefineMachine(no, name.c_str(), path.c_str());
  }
  OwnMachineNo = 4;
  console_.Type(kEsc);
  SelectRecipients();

  const std::string& out = console_.Output();
  int16_t row = 3;
  for (int16_t no = 0; no < 16; ++no) {
    std::string line = "No = " + std::to_string(no) + "  NAME = M" + std::to_string(no);
    if (no == OwnMachineNo) {
      EXPECT_EQ(out.find(line + " "), std::string::npos) << "the own machine is listed";
      continue;
    }
    // The position sequence is part of the searched text, so a line that is present but on the
    // wrong row fails as well.
    EXPECT_NE(out.find(At(row, 1) + line + "  PATH = \\mbox\\M" + std::to_string(no) + "\\"), std::string::npos)
        << "machine " << no << " not at row " << row;
    ++row;
  }
  // The row counter goes up once per listed machine: 3 + 15 = 18, the first row after the list.
  EXPECT_EQ(row, 18);
}

TEST_F(SelectRecipientsTest, NameAndPathFilledToTheirLastByteStayWithinTheirFields) {
  // With no NUL in either field, the output has to stop at the field sizes. Machine 3 stands on
  // row 4, so the expected text ends with the cursor move to row 5 for machine 5; a single byte
  // too many from either field would break the match.
  MachineEntry& entry = MachineTable[3];
  entry.name.fill('N');
  entry.path.fill('P');
  console_.Type(kEsc);
  SelectRecipients();
  std::string line = "No = 3  NAME = " + std::string(entry.name.size(), 'N') +
                     "  PATH = " + std::string(entry.path.size(), 'P') + At(5, 1);
  EXPECT_NE(console_.Output().find(line), std::string::npos);
}

// The typed text goes without its Enter, which the test adds. The slots list needs just the
// leading ones, as Expected() fills up the rest.
struct AcceptedInput {
  const char* typed;
  std::vector<int16_t> slots;
};

class AcceptedInputTest : public SelectRecipientsTest, public ::testing::WithParamInterface<AcceptedInput> {};

// A return of 0 means the list was taken, and no key being left shows that the call read the whole
// line. A number's slot is set by its place between the commas, so repeats stay and an empty field
// still uses up a slot.
TEST_P(AcceptedInputTest, FillsTheListInTypedOrder) {
  console_.Type(std::string(GetParam().typed) + "\r");
  EXPECT_EQ(SelectRecipients(), 0);
  EXPECT_EQ(Slots(), Expected(GetParam().slots));
  EXPECT_EQ(console_.KeysLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AcceptedInputTest,
    ::testing::Values(
        AcceptedInput{"3,,5", {3, kEmptySlot, 5}},
        AcceptedInput{"2,", {2}},
        AcceptedInput{"5,5", {5, 5}},
        AcceptedInput{"7,3", {7, 3}},
        // The own machine and an undefined one are dropped; the others keep
        // their slots.
        AcceptedInput{"1,4,3", {kEmptySlot, kEmptySlot, 3}},
        // Seventeen numbers: the seventeenth is not taken.
        AcceptedInput{"2,3,5,7,2,3,5,7,2,3,5,7,2,3,5,7,3", {2, 3, 5, 7, 2, 3, 5, 7, 2, 3, 5, 7, 2, 3, 5, 7}}),
    [](const auto& info) { return "Typed_" + ::tq::testing::CaseName(info.param.typed); });

class RejectedInputTest : public SelectRecipientsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RejectedInputTest, LeavesTheListEmptyAndReadsAgain) {
  // After the rejected line the call reads again, so Esc is queued to end that second reading; the
  // -1 comes from Esc and not from the bad input.
  console_.Type(std::string(GetParam()) + "\r" + kEsc);
  EXPECT_EQ(SelectRecipients(), -1);
  EXPECT_EQ(Slots(), Expected({}));
  // The blank field is written once for each reading, two here, while the clear-screen sequence
  // appears once: a rejected line renews the field but not the list of machines.
  EXPECT_EQ(Count(console_.Output(), kFieldBlank), 2u) << "the field was not read again";
  EXPECT_EQ(Count(console_.Output(), "\x1b[2J"), 1u) << "the screen was drawn again";
}

// 1 is the own machine, 4 and 15 are undefined.
INSTANTIATE_TEST_SUITE_P(Inputs, RejectedInputTest,
                         ::testing::Values("-1", "16", "99", "abc", "1", "4", "15", ",,", "-1,16,1,4"),
                         [](const auto& info) { return "Typed_" + ::tq::testing::CaseName(info.param); });

TEST_F(SelectRecipientsTest, RejectedInputThenValidInputIsTaken) {
  // The rejected 99 must leave nothing behind: the second line fills from slot 0, and all the
  // other slots have to be empty.
  console_.Type("99\r3\r");
  EXPECT_EQ(SelectRecipients(), 0);
  EXPECT_EQ(Slots(), Expected({3}));
}

TEST_F(SelectRecipientsTest, EnterOnAnEmptyFieldReadsAgainWithoutAMessage) {
  console_.Type("\r3\r");
  EXPECT_EQ(SelectRecipients(), 0);
  EXPECT_EQ(Slots(), Expected({3}));
  const std::string& out = console_.Output();
  // Comparing everything from the first blank field to the end of the output means a message of
  // any kind between the two readings would fail the test.
  size_t first = out.find(kFieldBlank);
  ASSERT_NE(first, std::string::npos);
  // Between the two readings only the cursor moves; then 3 is echoed.
  EXPECT_EQ(out.substr(first), kFieldBlank + At(24, 8) + kFieldBlank + At(24, 8) + "3" + At(24, 9));
}

TEST_F(SelectRecipientsTest, EscLeavesTheListAsItWas) {
  // Slot 4 is set beforehand so that the test can tell an untouched list from one that was
  // cleared. The typed 5 has no Enter after it, so it must not reach the list either.
  RecipientList[4] = 3;
  console_.Type("5" + std::string(kEsc));
  EXPECT_EQ(SelectRecipients(), -1);
  std::vector<int16_t> expected = Expected({});
  expected[4] = 3;
  EXPECT_EQ(Slots(), expected);
}

TEST_F(SelectRecipientsTest, WithOnlyTheOwnMachineDefinedOnlyEscLeaves) {
  // Marking the first byte of the name is enough to make an entry undefined; the path and the rest
  // of the name keep their old contents.
  for (int16_t no : {2, 3, 5, 7}) MachineTable[no].name[0] = static_cast<char>(kUndefinedMark);
  console_.Type("1\r2\r0\r15\r3,5\r" + std::string(kEsc));
  EXPECT_EQ(SelectRecipients(), -1);
  EXPECT_EQ(Slots(), Expected({}));
  // The list lines read "No = " with blanks, while the prompt reads "No=", so this search finds
  // listed machines and not the prompt.
  EXPECT_EQ(console_.Output().find("No = "), std::string::npos);
  // Five rejected lines and the reading that Esc ends make six readings, each blanking the field
  // once.
  EXPECT_EQ(Count(console_.Output(), kFieldBlank), 6u);
}

}  // namespace
}  // namespace tq

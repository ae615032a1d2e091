/*
 * Checks the recipient list in three stages that share the global RecipientList: parsing typed
 * text into slots, clearing the slots that cannot be delivered to, and telling whether any slot is
 * left. Parsing does no checking against the machine table, so numbers such as 99 or the own
 * machine pass through it and are removed by the validation that follows. Parsing also keeps
 * whatever a slot held when its field has no number, so a caller that wants a fresh list clears it
 * first.
 */
#include "compose/recipients.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "config/machine_table.h"
#include "frame/core/frame_state.h"

namespace tq {
namespace {

using List = std::array<int16_t, kRecipientSlots>;

// The given numbers in slots 0 on, the rest empty.
List Slots(std::vector<int16_t> first) {
  List list;
  list.fill(kEmptySlot);
  for (size_t i = 0; i < first.size(); ++i) list[i] = first[i];
  return list;
}

// The list before the call is part of each case because parsing leaves some slots alone, and that
// shows only when they held something.
struct ParseCase {
  const char* label;
  List before;
  std::string text;
  List after;
};
// GoogleTest finds this overload by argument lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }


class ParseRecipientsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRecipientsTest, FillsSlotsFromTheStart) {
  const ParseCase& c = GetParam();
  RecipientList = c.before;
  // ParseRecipients writes into its buffer and the parameter is const, so each run works on its
  // own copy.
  std::string text = c.text;
  ParseRecipients(text.data());
  EXPECT_EQ(RecipientList, c.after);
}

// Numbers(3) gives "20,21,22". The values are all different, so a number landing in the wrong slot
// is noticed.
std::string Numbers(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(i + 20);
  return text;
}

// The slots hold 20 to 35. Numbers(17) ends with 36, which therefore must not show up anywhere.
List TwentyOn() {
  List list;
  for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<int16_t>(i + 20);
  return list;
}

// A field without a number moves on to the next slot but writes nothing: ",5" on a list starting
// with 9 gives 9, 5, and the -1 in the middle of "3,,5" is simply the empty mark that was there
// before.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRecipientsTest,
    ::testing::Values(
        ParseCase{"EmptyFieldUsesASlot", Slots({}), "3,,5", Slots({3, -1, 5})},
        ParseCase{"TrailingCommaAddsNothing", Slots({}), "2,", Slots({2})},
        ParseCase{"LeadingComma", Slots({9}), ",5", Slots({9, 5})},
        ParseCase{"SeventeenthNumberIgnored", Slots({}), Numbers(17), TwentyOn()},
        ParseCase{"NothingAfterTheSixteenthComma", Slots({}), Numbers(16) + ",7", TwentyOn()},
        ParseCase{"SecondCallOverwritesFromSlot0", Slots({1, 2, 3}), "4", Slots({4, 2, 3})},
        ParseCase{"RepeatsStay", Slots({}), "5,5", Slots({5, 5})},
        ParseCase{"DigitsUpToTheFirstOtherByte", Slots({}), "7x,12.5", Slots({7, 12})},
        ParseCase{"LeadingBlanksAndTabs", Slots({}), " 7,\t8", Slots({7, 8})},
        ParseCase{"Signs", Slots({}), "+4,-5,-1", Slots({4, -5, -1})},
        ParseCase{"OutOfRangeNumbersAreKept", Slots({}), "99,16", Slots({99, 16})},
        ParseCase{"NoNumberLeavesTheSlot", Slots({1, 2, 3, 4}), "x7,abc,-, ", Slots({1, 2, 3, 4})},
        ParseCase{"EmptyText", Slots({6}), "", Slots({6})},
        // Beyond 16 bits the number is held at the range's end, never
        // wrapped into 0-15 (65539 would wrap to 3).
        ParseCase{"Overflow", Slots({}), "65539,-70000,32767,-32768", Slots({32767, -32768, 32767, -32768})}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

TEST(ParseRecipientsTest, CommasBecomeNulBytes) {
  char text[] = "1,2,3";
  ParseRecipients(text);
  // The array has six bytes: three digits, two commas and the terminator. The expected text is
  // built with its length because it contains NULs, and its literal is split so that "\0" followed
  // by a digit is not read as one octal escape.
  EXPECT_EQ(std::string(text, sizeof text), std::string("1\0" "2\0" "3\0", 6));
}

// Saves the machine table and own number and puts them back afterwards, so tests may change both.
class ValidateRecipientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_table_ = MachineTable;
    saved_own_ = OwnMachineNo;
    for (MachineEntry& entry : MachineTable) entry.name.fill(static_cast<char>(kUndefinedMark));
    // Assigning the braces zeroes the rest of the name. With 1 as the own machine, the numbers
    // that survive validation are 0, 2, 3, 5 and 15.
    for (size_t defined : {0, 1, 2, 3, 5, 15}) MachineTable[defined].name = {'P', 'C', '\0'};
    OwnMachineNo = 1;
  }
  void TearDown() override {
    MachineTable = saved_table_;
    OwnMachineNo = saved_own_;
    ClearRecipientList();
  }
  std::array<MachineEntry, kMachineCount> saved_table_;
  int16_t saved_own_ = 0;
};

// Slots are cleared in place without closing gaps: the 5 stays in slot 7 although slots 1 to 5
// before it are emptied. Machine 0 is a valid recipient, and the repeated 3 is kept in slots 0 and
// 11.
TEST_F(ValidateRecipientsTest, ClearsEverySlotThatCannotBeDeliveredTo) {
  // Own 1; 4 and 6-14 undefined.
  RecipientList = {3, 1, 4, 16, -5, 99, 0, 5, 32767, -32768, 15, 3, -1, 6, 2, 1};
  ValidateRecipients();
  List expected = {3, -1, -1, -1, -1, -1, 0, 5, -1, -1, 15, 3, -1, -1, 2, -1};
  EXPECT_EQ(RecipientList, expected);
}

TEST_F(ValidateRecipientsTest, ListWithOnlyInvalidNumbersEndsEmpty) {
  for (const char* input : {"-1", "16", "99", "abc", "1", "4", "1,4,16"}) {
    ClearRecipientList();
    std::string text = input;
    ParseRecipients(text.data());
    ValidateRecipients();
    // The function returns -1 for an empty list and 0 otherwise, so the result is true in a
    // condition when the list is empty.
    EXPECT_EQ(RecipientListEmpty(), -1) << input;
  }
}

TEST(RecipientListEmptyTest, EmptyOnlyWhenEverySlotIsEmpty) {
  ClearRecipientList();
  EXPECT_EQ(RecipientList, Slots({}));
  EXPECT_EQ(RecipientListEmpty(), -1);
  // The first, a middle and the last slot are tried with the number 0, which must count as a
  // recipient and not as empty.
  for (size_t slot : {0, 7, 15}) {
    ClearRecipientList();
    RecipientList[slot] = 0;
    EXPECT_EQ(RecipientListEmpty(), 0) << slot;
  }
  ClearRecipientList();
}

}  // namespace
}  // namespace tq

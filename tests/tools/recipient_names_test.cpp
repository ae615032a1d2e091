// tqsend's recipients: machine numbers and station names of TQPOST.CFG.
#include "tools/send/recipient_names.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/machine_table.h"
#include "tools/reading/machine_names.h"

namespace tq {
namespace {

class Recipients : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = MachineTable;
    for (MachineEntry& entry : MachineTable) {
      entry.name.fill(static_cast<char>(kUndefinedMark));
      entry.path.fill(static_cast<char>(kUndefinedMark));
    }
    Define(1, "PC01");
    Define(2, "pc02");
    Define(3, "PC02");
    Define(4, "Mail");
    Define(5, "");  // defined, with an empty name
    Define(12, "\x83\x5c\x83\x74\x83\x67");  // ソフト
  }
  void TearDown() override { MachineTable = saved_; }
  static void Define(size_t number, const char* name) {
    MachineEntry& entry = MachineTable[number];
    entry.name.fill('\0');
    entry.path.fill('\0');
    std::memcpy(entry.name.data(), name, std::strlen(name));
    std::memcpy(entry.path.data(), "/srv/x\\", 7);
  }

 private:
  std::array<MachineEntry, kMachineCount> saved_;
};

TEST_F(Recipients, AreFoundByNumberOrName) {
  const struct {
    std::string recipient;
    int16_t machine;
  } cases[] = {
      {"1", 1},       {"01", 1},  {"12", 12},    {"PC01", 1}, {"pc01", 1},  // the only one in any case
      {"pc02", 2},    {"PC02", 3},                                          // exact names win
      {"Pc02", -1},                                                         // two in any case: none
      {"MAIL", 4},    {"\x83\x5c\x83\x74\x83\x67", 12},
      {"6", -1},      {"16", -1}, {"001", -1},   {"99999", -1},             // undefined or too long
      {"", -1},                                                             // not the empty name
      {"PC0", -1},    {"PC011", -1}, {" 1", -1}, {"-1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(FindRecipient(c.recipient), c.machine) << "'" << c.recipient << "'";
}

TEST_F(Recipients, NameTheirMachinesByTheTable) {
  EXPECT_EQ(MachineNameOf(1), "PC01");
  EXPECT_EQ(MachineNameOf(5), "");
  EXPECT_EQ(MachineNameOf(6), "");
  EXPECT_EQ(MachineNameOf(-1), "");
  EXPECT_EQ(MachineNameOf(16), "");
  // A name of all 8 bytes has no NUL in its field's first 8.
  Define(7, "ABCDEFGH");
  EXPECT_EQ(MachineNameOf(7), "ABCDEFGH");
  EXPECT_EQ(FindRecipient("ABCDEFGH"), 7);
}

}  // namespace
}  // namespace tq

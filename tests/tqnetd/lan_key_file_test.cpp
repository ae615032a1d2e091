// The LAN key: its text, and the file it may come from.
#include "tqnetd/lan_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/station_daemon.h"

namespace tq::station {
namespace {

using tqnet::LanKey;

using testing::ScratchDir;

// 32 bytes 0x00, 0x11, ..., 0xff, 0x00, ... as hex digits.
std::string Digits(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    // The mask keeps the low byte of the product: byte 15 is 0xff, while byte 16 is 0x110 before
    // the mask and 0x10 after it. The second sixteen bytes therefore differ from the first, and a
    // parser that repeats or swaps the halves would be noticed.
    unsigned value = (i * 0x11) & 0xFF;
    text += kHex[value >> 4];
    text += kHex[value & 0xF];
  }
  return text;
}

// Copies the key into a vector, so that EXPECT_EQ compares contents and not pointers.
std::vector<uint8_t> KeyBytes(const LanKey& key) { return {key.data(), key.data() + key.size()}; }

struct TextCase {
  const char* name;
  std::string text;
  size_t bytes;  // 0: not a key
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }


class KeyText : public ::testing::TestWithParam<TextCase> {};

TEST_P(KeyText, GivesItsBytesOrNone) {
  LanKey key;
  const TextCase& c = GetParam();
  EXPECT_EQ(key.Parse(c.text.data(), c.text.size()), c.bytes != 0);
  // Stops the test on a wrong size, since the loop below would otherwise read past the key's end.
  // For a refused text the size must be 0.
  ASSERT_EQ(key.size(), c.bytes);
  // Repeats the formula of Digits(); the two must change together.
  for (size_t i = 0; i < c.bytes; ++i) EXPECT_EQ(key.data()[i], (i * 0x11) & 0xFF) << "byte " << i;
}

std::string Upper(std::string s) {
  // toupper() is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The accepted lengths are pinned from both sides: 32 and 64 bytes pass, 31 and 65 do not.
// OddDigit has 65 digits, within those bounds, so only the half byte is wrong. SpreadOverLines
// takes its second half from character 32 of the full text, which is byte 16.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyText,
    ::testing::Values(TextCase{"Shortest", Digits(32), 32},
                      TextCase{"AsXxdWritesIt", Digits(32) + "\n", 32},
                      TextCase{"UpperCase", Upper(Digits(32)), 32},
                      TextCase{"SpreadOverLines", Digits(16) + "\r\n  " + Digits(32).substr(32) + "\t\n", 32},
                      TextCase{"Longest", Digits(64), 64},
                      TextCase{"Empty", "", 0},
                      TextCase{"OneByteShort", Digits(31), 0},
                      TextCase{"OneByteTooMany", Digits(65), 0},
                      TextCase{"OddDigit", Digits(32) + "a", 0},
                      TextCase{"NotHex", Digits(32) + "g", 0},
                      TextCase{"RawBytes", std::string(32, '\x7f'), 0},
                      TextCase{"CommentsAreNotKeys", "# key\n" + Digits(32), 0},
                      TextCase{"NulInside", Digits(16) + std::string(1, '\0') + Digits(16), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTextTest, AFailedParseLeavesNoKeyBehind) {
  LanKey key;
  const std::string good = Digits(32);
  ASSERT_TRUE(key.Parse(good.data(), good.size()));
  // Eighty valid digits come before the bad one, enough for a key by themselves, so neither they
  // nor the earlier key may survive the failure.
  const std::string bad = Digits(40) + "z";
  EXPECT_FALSE(key.Parse(bad.data(), bad.size()));
  EXPECT_TRUE(key.empty());
}

class KeyFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text, mode_t mode) {
    std::string path = dir / "lan.key";
    // A file left at mode 0400 by an earlier call could not be opened for writing by an ordinary
    // user, so each call starts with a new one.
    unlink(path.c_str());
    std::ofstream(path) << text;
    // Set after the text is written and the temporary stream closed: chmod gives the exact mode
    // whatever the umask, and a read-only mode cannot block the write.
    chmod(path.c_str(), mode);
    return path;
  }
  ScratchDir dir;
  LanKey key;
  std::string error;
};

TEST_F(KeyFileTest, OwnersOnlyFilesAreTaken) {
  for (mode_t mode : {0600, 0400}) {
    ASSERT_TRUE(LoadLanKey(Write(Digits(48) + "\n", mode), key, error)) << error;
    EXPECT_EQ(key.size(), 48u);
    LanKey expected;
    std::string digits = Digits(48);
    ASSERT_TRUE(expected.Parse(digits.data(), digits.size()));
    EXPECT_EQ(KeyBytes(key), KeyBytes(expected));
  }
}

struct FileMistake {
  const char* name;
  mode_t mode;
  std::string text;
  const char* message;
};
void PrintTo(const FileMistake& c, std::ostream* os) { *os << c.name; }


// WithParamInterface adds the parameter without a second ::testing::Test base, which KeyFileTest
// already brings.
class KeyFileMistake : public KeyFileTest, public ::testing::WithParamInterface<FileMistake> {};

TEST_P(KeyFileMistake, IsRefusedWithoutShowingTheKey) {
  const FileMistake& m = GetParam();
  const std::string path = Write(m.text, m.mode);
  EXPECT_FALSE(LoadLanKey(path, key, error));
  EXPECT_TRUE(key.empty());
  EXPECT_NE(error.find(m.message), std::string::npos) << error;
  // Neither the digits nor their number shows (the path aside).
  std::string said = error;
  // The scratch path may hold digits that match the text's size by chance, so it is cut off before
  // the searches. TooShort, for example, is 41 characters long, and "41" must not appear in the
  // rest.
  said.erase(0, said.find(path) + path.size());
  EXPECT_EQ(said.find(m.text.substr(0, 16)), std::string::npos) << error;
  EXPECT_EQ(said.find(std::to_string(m.text.size())), std::string::npos) << error;
}

// A text that is a good key, so that only the file's mode is at fault.
const std::string kGood = Digits(32) + "\n";

// The content cases use mode 0600, so that the mode is not at fault. TooLongAFile is a good key
// followed by blanks, which takes it 65 characters over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyFileMistake,
    ::testing::Values(FileMistake{"GroupReadable", 0640, kGood, "mode 0640"},
                      FileMistake{"WorldReadable", 0604, kGood, "mode 0604"},
                      FileMistake{"ReadableByAll", 0644, kGood, "mode 0644"},
                      FileMistake{"GroupWritable", 0620, kGood, "mode 0620"},
                      FileMistake{"Executable", 0700, kGood, "mode 0700"},
                      FileMistake{"TooShort", 0600, Digits(20) + "\n", "holds no usable key"},
                      FileMistake{"NotHex", 0600, "this is my secret LAN password\n", "holds no usable key"},
                      FileMistake{"TooLongAFile", 0600, kGood + std::string(kMaxKeyFileSize, ' '),
                                  "holds no usable key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyFileTest, OnlyARegularFileItselfIsTaken) {
  std::string real = Write(kGood, 0600);
  std::string link = dir / "link.key";
  // The link's target would be accepted under its own name, so the refusal can only come from the
  // link.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadLanKey(link, key, error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

  std::string directory = dir / "keys";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  EXPECT_FALSE(LoadLanKey(directory, key, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  EXPECT_FALSE(LoadLanKey(dir / "missing.key", key, error));
  EXPECT_NE(error.find("cannot read the key file"), std::string::npos) << error;
  EXPECT_TRUE(key.empty());
}

TEST_F(KeyFileTest, AFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  std::string path = Write(kGood, 0600);
  // The mode stays 0600 and root can still read the file, so the refusal has to come from
  // comparing owners, not from a failed open.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(LoadLanKey(path, key, error));
  EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  EXPECT_TRUE(key.empty());
}

}  // namespace
}  // namespace tq::station

// Pages for the key: left out of core dumps, handed out within bounds.
#include "platform/secret_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace tq {
namespace {

// The VmFlags of the mapping of /proc/self/smaps that holds address.
std::string FlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from = 0, to = 0;
    // A mapping's header line has its first colon in the device number, after a space; a field
    // line such as "VmFlags:" has it before any space.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // The added space lets a search for " dd " also find the flag when it is the last one.
      return line + " ";
    }
  }
  return "";
}

TEST(SecretPages, AreLeftOutOfCoreDumps) {
  SecretPages pages(100);
  ASSERT_TRUE(pages.ok());
  EXPECT_GE(pages.size(), 100u);
  EXPECT_NE(FlagsOf(pages.data()).find(" dd "), std::string::npos) << FlagsOf(pages.data());
  int on_the_stack = 0;
  // An ordinary stack variable must lack the flag, or the check above would prove nothing.
  EXPECT_EQ(FlagsOf(&on_the_stack).find(" dd "), std::string::npos) << "the test sees the difference";
}

TEST(SecretPages, HandOutAlignedPiecesWithinTheirSize) {
  SecretPages pages(1);
  ASSERT_TRUE(pages.ok());
  auto* first = pages.Make<uint8_t>(7);
  // The first piece ends at offset 1, so seven bytes are skipped to align this one at 8. It ends
  // at 16.
  auto* second = pages.Make<uint64_t>(9);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*first, 7);
  EXPECT_EQ(*second, 9u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % alignof(uint64_t), 0u);
  // The refused request must use up nothing: the next one takes exactly what remains after those
  // 16 bytes.
  EXPECT_EQ(pages.Take(pages.size(), 1), nullptr) << "more than is left";
  EXPECT_NE(pages.Take(pages.size() - 16, 1), nullptr) << "what is left";
}

}  // namespace
}  // namespace tq

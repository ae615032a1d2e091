/*
 * Checks how the program ends, either by a real process exit or by the exception a test guard
 * installs, and also the heap and environment calls. The chosen heap failure is state that
 * outlasts a call, so a test has to use it up or withdraw it.
 */
#include "platform/program_exit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/program_exit_guard.h"

namespace tq {
namespace {

TEST(ProgramExitTest, InstalledHandlerThrowsTheStatus) {
  testing::ProgramExitGuard guard;
  try {
    ExitProgram(-1);
    FAIL() << "ExitProgram returned";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, -1);
  }
}

struct ExitCase {
  int16_t status;
  int process_status;
};

TEST(ProgramExitDeathTest, ProcessEndsWithTheLowEightBits) {
  // The int16_t -1 is 0xFFFF, whose low byte is 255; 0x1FF also leaves 255, and 256 leaves 0,
  // which looks like success to the parent.
  const ExitCase cases[] = {{0, 0}, {-1, 255}, {1, 1}, {0x1FF, 255}, {256, 0}};
  for (const ExitCase& c : cases) {
    EXPECT_EXIT(ExitProgram(c.status), ::testing::ExitedWithCode(c.process_status), "") << c.status;
  }
}

TEST(HeapTest, ChosenAllocationFailsOnce) {
  // The count starts at the next allocation: the third call fails and the fourth succeeds again.
  FailHeapAllocation(3);
  void* first = HeapAllocate(16);
  void* second = HeapAllocate(16);
  void* third = HeapAllocate(16);
  void* fourth = HeapAllocate(16);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  HeapFree(first);
  HeapFree(second);
  HeapFree(fourth);

  FailHeapAllocation(1);
  FailHeapAllocation(0);  // withdrawn
  // A request for zero bytes still gives a block, so null can only mean failure to the caller.
  void* block = HeapAllocate(0);
  EXPECT_NE(block, nullptr);
  HeapFree(block);
}

TEST(EnvironmentTest, ReadsVariablesAndNullWhenUnset) {
  ASSERT_EQ(setenv("TQ_PLATFORM_TEST_VARIABLE", "C:\\TQ;D:\\BIN", 1), 0);
  ASSERT_NE(GetEnvironmentVariable("TQ_PLATFORM_TEST_VARIABLE"), nullptr);
  EXPECT_STREQ(GetEnvironmentVariable("TQ_PLATFORM_TEST_VARIABLE"), "C:\\TQ;D:\\BIN");
  unsetenv("TQ_PLATFORM_TEST_VARIABLE");
  EXPECT_EQ(GetEnvironmentVariable("TQ_PLATFORM_TEST_VARIABLE"), nullptr);
}

}  // namespace
}  // namespace tq

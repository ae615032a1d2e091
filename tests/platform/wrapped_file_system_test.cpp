// The tests' file system wrappers nest: each forwards to the one installed
// before it and puts that one back when it ends.
#include "tests/support/wrapped_file_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

using testing::ScratchDir;
using testing::WrappedFileSystem;

// Notes every path opened through it under its own mark.
class OpenLog : public WrappedFileSystem {
 public:
  OpenLog(std::vector<std::string>& log, std::string mark) : log_(log), mark_(std::move(mark)) {}
  FileHandle Open(const char* path, const char* mode) override {
    log_.push_back(mark_);
    return WrappedFileSystem::Open(path, mode);
  }

 private:
  std::vector<std::string>& log_;
  std::string mark_;
};

// Refuses to delete anything.
class NoDelete : public WrappedFileSystem {
 public:
  int16_t Delete(const char*) override { return -1; }
};

TEST(WrappedFileSystem, TwoNestedForwardThroughBothAndEachPutsBackWhatItReplaced) {
  ScratchDir dir;
  const std::string path = dir / "MAIL.TXT";
  FileSystem& posix = TheFileSystem();
  std::vector<std::string> log;
  {
    OpenLog inner(log, "inner");
    {
      NoDelete middle;
      OpenLog outer(log, "outer");
      ASSERT_EQ(&TheFileSystem(), &outer);

      const FileHandle file = TheFileSystem().Open(path.c_str(), "wb");
      ASSERT_NE(file, kNoFile);
      ASSERT_EQ(TheFileSystem().Write(file, "abc", 3), 3);
      ASSERT_EQ(TheFileSystem().Close(file), 0);
      EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"})) << "the open went through both, outermost first";
      EXPECT_EQ(dir.Read("MAIL.TXT"), "abc") << "and reached the disk";
      EXPECT_EQ(TheFileSystem().Delete(path.c_str()), -1) << "the wrapper between them still refuses";
    }
    EXPECT_EQ(&TheFileSystem(), &inner) << "the outer ones put back the one they replaced";
    EXPECT_EQ(TheFileSystem().Delete(path.c_str()), 0);
    EXPECT_FALSE(dir.Exists("MAIL.TXT"));
  }
  EXPECT_EQ(&TheFileSystem(), &posix);
}

}  // namespace
}  // namespace tq

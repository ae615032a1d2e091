// ./test.sh takes a job count for its build and its ctest: the machine's
// CPUs by default, -jN, -j N, --parallel N or TQ_TEST_JOBS, and hands every
// other argument to ctest.  Run on a copy of the script beside stand-ins of
// cmake, ctest, nproc (7 CPUs) and scripts/install-deps.sh that record
// how they were called.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/support/whole_files.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {
namespace {

void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0700);
}

struct JobsCase {
  std::vector<std::string> arguments;
  std::string jobs_variable;  // TQ_TEST_JOBS, "" for none
  int status;
  std::string calls;  // what cmake's build and ctest were given
};

TEST(TestScript, TakesAJobCountAndHandsTheRestToCtest) {
  const JobsCase cases[] = {
      {{}, "", 0, "cmake --build build -j7\nctest --test-dir build --output-on-failure -j7\n"},
      {{"-j4", "-LE", "long"}, "", 0,
       "cmake --build build -j4\nctest --test-dir build --output-on-failure -j4 -LE long\n"},
      {{"-L", "long", "-j", "3"}, "", 0,
       "cmake --build build -j3\nctest --test-dir build --output-on-failure -j3 -L long\n"},
      {{"--parallel", "2", "-R", "Status"}, "", 0,
       "cmake --build build -j2\nctest --test-dir build --output-on-failure -j2 -R Status\n"},
      {{}, "5", 0, "cmake --build build -j5\nctest --test-dir build --output-on-failure -j5\n"},
      {{"-j6"}, "5", 0, "cmake --build build -j6\nctest --test-dir build --output-on-failure -j6\n"},
      {{"-jx"}, "", 2, ""},
      {{"-j"}, "", 2, ""},
      {{"-j0"}, "", 2, ""},
  };
  for (const JobsCase& c : cases) {
    testing::ScratchDir root("/tmp");
    const std::string calls = root / "calls";
    mkdir((root / "scripts").c_str(), 0700);
    mkdir((root / "bin").c_str(), 0700);
    std::ifstream original(std::string(TQ_SOURCE_DIR) + "/test.sh");
    WriteScript(root / "test.sh", std::string(std::istreambuf_iterator<char>(original), {}));
    WriteScript(root / "scripts/install-deps.sh", "#!/bin/sh\nexit 0\n");
    // The configure call is left out of the record: only the build and the
    // tests take the job count.
    WriteScript(root / "bin/cmake",
                "#!/bin/sh\n[ \"$1\" = --build ] || exit 0\necho \"cmake $*\" >> \"" + calls + "\"\n");
    WriteScript(root / "bin/ctest", "#!/bin/sh\necho \"ctest $*\" >> \"" + calls + "\"\n");
    WriteScript(root / "bin/nproc", "#!/bin/sh\necho 7\n");
    std::vector<std::string> environment = {"PATH=" + (root / "bin") + ":/usr/bin:/bin"};
    if (!c.jobs_variable.empty()) environment.push_back("TQ_TEST_JOBS=" + c.jobs_variable);
    std::vector<std::string> argv = {root / "test.sh"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string output;
    std::string shown;
    for (const std::string& a : c.arguments) shown += " " + a;
    EXPECT_EQ(RunCommand(argv, environment, &output), c.status) << shown << ": " << output;
    EXPECT_EQ(testing::ReadWholeFile(calls), c.calls) << shown << " (TQ_TEST_JOBS=" << c.jobs_variable << ")";
  }
}

}  // namespace
}  // namespace tq::harness

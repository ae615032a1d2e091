// Helpers shared by the fuzz targets: scratch directories made once per
// process, checks that end the run with a report, and the bridge that turns
// a test double's failure (reported through GoogleTest) into a crash that
// libFuzzer records.
#ifndef TQ_FUZZ_FUZZ_SUPPORT_H_
#define TQ_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq::fuzzing {

// Prints the message and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define TQ_FUZZ_CHECK(condition, ...) \
  do {                                \
    if (!(condition)) ::tq::fuzzing::Fail(__VA_ARGS__); \
  } while (0)

// Marks the harness's own checking code: it gets no coverage feedback, so
// the fuzzer spends its effort (and its time) on the program's code.  What
// it checks stays the same.  (Nothing to leave out where the seeds run
// without libFuzzer, as in a build with gcc.)
#if defined(__clang__)
#define TQ_FUZZ_UNGUIDED __attribute__((no_sanitize("coverage")))
#else
#define TQ_FUZZ_UNGUIDED
#endif

// With TQ_FUZZ_TRACE set in the environment, prints what a target did with
// an input (to see what a seed or a crash input does); silent otherwise.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// With TQ_FUZZ_TWICE set in the environment, a target runs every input
// twice in a row and fails when the two runs tell different outcomes: what
// one input leaves behind must not change what the next one does.
bool CheckingRepeats();
// Runs the input (run returns its outcome as bytes), twice when
// CheckingRepeats(), and compares.
void RunInput(const uint8_t* data, size_t size, std::string (*run)(const uint8_t* data, size_t size));

// Any failure a test double reports (ADD_FAILURE and the like) aborts.
void AbortOnDoubleFailure();

// A fresh directory under $TMPDIR (else /tmp), removed with everything in
// it when the process ends normally.
std::string MakeScratchDirectory(const char* tag);
// Removes everything inside the directory, links without following them.
void EmptyDirectory(const std::string& directory);
// The names in a directory, without "." and "..", sorted.
std::vector<std::string> DirectoryNames(const std::string& directory);
// Writes the bytes as the whole content of a new or emptied file.
void WriteWholeFile(const std::string& path, const uint8_t* bytes, size_t count);
// The whole content of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace tq::fuzzing

#endif  // TQ_FUZZ_FUZZ_SUPPORT_H_

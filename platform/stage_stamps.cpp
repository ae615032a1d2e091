/*
 * Adds clock readings to per-point totals in a mapped file that several processes can share.
 * Without a usable file a stamp does nothing.
 */
#include "platform/stage_stamps.h"

#include "platform/file_descriptor.h"
#include "platform/host_clocks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tq::stages {

namespace {

// The file must already exist, as open is not told to create it. The mapping outlasts the
// descriptor.
StageFile* OpenStageFile() {
  const char* path = std::getenv("TQ_STAGE_FILE");
  if (path == nullptr) return nullptr;
  const FileDescriptor fd(open(path, O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return nullptr;
  void* page = mmap(nullptr, sizeof(StageFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  return page == MAP_FAILED ? nullptr : static_cast<StageFile*>(page);
}

}  // namespace

void Stamp(Point point) {
  // Opened once per process, at its first stamp; a failure is kept too.
  static StageFile* const file = OpenStageFile();
  if (file == nullptr || point >= kPointCount) return;
  const uint64_t ns = static_cast<uint64_t>(MonotonicNanoseconds());
  std::atomic_ref<uint64_t>(file->sum_ns[point]).fetch_add(ns, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(file->count[point]).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tq::stages

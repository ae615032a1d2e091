#include "platform/secret_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tq {

SecretPages::SecretPages(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t rounded = (size + page - 1) / page * page;
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Left out of core dumps, or not used at all; out of swap only when the
  // locked-memory limit allows (it is a help, not a condition).
  if (madvise(p, rounded, MADV_DONTDUMP) != 0 || madvise(p, rounded, MADV_DONTFORK) != 0) {
    munmap(p, rounded);
    return;
  }
  (void)mlock(p, rounded);
  data_ = static_cast<uint8_t*>(p);
  size_ = rounded;
}

SecretPages::~SecretPages() {
  if (data_ == nullptr) return;
  explicit_bzero(data_, size_);
  munlock(data_, size_);
  munmap(data_, size_);
}

void* SecretPages::Take(size_t bytes, size_t align) {
  if (data_ == nullptr || align == 0) return nullptr;
  const size_t at = (used_ + align - 1) / align * align;
  if (at > size_ || bytes > size_ - at) return nullptr;
  used_ = at + bytes;
  return data_ + at;
}

}  // namespace tq

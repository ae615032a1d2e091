// Memory for the LAN key and what is made of it (the seal's prepared MAC
// states): pages of their own, left out of core dumps (MADV_DONTDUMP) and,
// where the limits allow, out of swap (mlock), wiped before they are given
// back.  Objects are made in it with Make and ended with the pages.
#ifndef TQ_PLATFORM_SECRET_PAGES_H_
#define TQ_PLATFORM_SECRET_PAGES_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tq {

class SecretPages {
 public:
  // At least `size` bytes; ok() is false when no pages could be had, or
  // they could not be left out of dumps.
  explicit SecretPages(size_t size);
  ~SecretPages();
  SecretPages(const SecretPages&) = delete;
  SecretPages& operator=(const SecretPages&) = delete;

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // `bytes` bytes at the next offset aligned for `align`; nullptr when they
  // do not fit.
  void* Take(size_t bytes, size_t align);
  // A T made in the pages (ended by the caller before the pages end).
  template <class T, class... Args>
  T* Make(Args&&... args) {
    void* at = Take(sizeof(T), alignof(T));
    return at != nullptr ? new (at) T(std::forward<Args>(args)...) : nullptr;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

}  // namespace tq

#endif  // TQ_PLATFORM_SECRET_PAGES_H_

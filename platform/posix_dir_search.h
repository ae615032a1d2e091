// Directory search with find-first/find-next semantics over POSIX
// directories.
//
// FindFirst reads the whole directory, keeps the names that fit 8.3 and
// match the pattern, and sorts them (POSIX gives no stable order, and the
// mail list and the remote listing need one).  Each later step looks at the
// next name afresh (lstat), so an entry removed meanwhile is skipped and
// attributes are current.  Symbolic links, devices, pipes and sockets are
// never reported.
//
// The state of a search lives in a slot of a small table; the find data's
// 21 state bytes name the slot and its generation, so a copy of the find
// data goes on with the same search and a stale one ends at once.  A slot
// is freed when its search runs out; when every slot is taken (callers that
// abandon searches), the oldest search is dropped.
#ifndef TQ_PLATFORM_POSIX_DIR_SEARCH_H_
#define TQ_PLATFORM_POSIX_DIR_SEARCH_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tq {

class DirectorySearch {
 public:
  static constexpr size_t kMaxSearches = 8;

  int16_t FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data);
  int16_t FindNext(FindData& find_data);

  // Searches that have not run out yet.
  size_t OpenSearches();

 private:
  using StoredName = std::array<char, 13>;
  struct Search {
    bool used = false;
    uint32_t generation = 0;
    uint16_t mask = 0;
    std::string directory;
    std::vector<StoredName> names;
    size_t next = 0;
  };

  size_t TakeSlot();
  int16_t Advance(size_t slot, FindData& find_data);

  std::mutex mutex_;
  std::array<Search, kMaxSearches> searches_;
  uint32_t last_generation_ = 0;
};

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_DIR_SEARCH_H_

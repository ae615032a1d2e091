// The listings of the file service: the mailbox's mail entries as last
// read, the view under each attribute mask drawn from it, and the view each
// station's listing took at its first batch and keeps for its later ones,
// read again at a bounded rate per station and in all (FileServiceSettings).
// The names of uploads being staged are merged into a view as it is taken,
// so a listing shows every mail number in use, staged ones included.
#ifndef TQ_TQNETD_FILE_SERVICE_LISTING_VIEW_H_
#define TQ_TQNETD_FILE_SERVICE_LISTING_VIEW_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tqnetd/file_service/file_service.h"
#include "tqnetd/file_service/upload_store.h"
#include "wire/mailbox_entry.h"
#include "wire/per_second_budget.h"

namespace tq::station {

// One entry of a listing's view of the mailbox.
struct ListedEntry {
  std::array<char, 13> name{};  // an 8.3 name and its NUL
  uint8_t attribute = 0;
  // The entry's record as a listing sends it, made once when read.
  MailboxEntry record{};
};

using Entries = std::vector<ListedEntry>;

// The mailbox as the first batch of a station's listing found it, with the
// names being staged at that moment, sorted by name: the later batches come from it, so that a mail arriving or going
// meanwhile neither shifts an entry into two batches nor out of all of them.
struct ListingView {
  uint16_t mask = 0;
  int64_t made = 0;
  std::shared_ptr<const Entries> entries;
};

// The directory's stamp: it changes with every name made, removed or moved
// in it.
struct DirectoryStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const DirectoryStamp& o) const {
    return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// The mail entries of the mailbox, every attribute, as last read; the view
// under each mask asked for is drawn from it once.
struct DirectoryView {
  bool read = false;
  // The stamp was so close to the moment of reading that a change within
  // the same stamp could have been missed: not to be trusted as current.
  bool racy = false;
  // The service published a mail since.
  bool published_since = false;
  DirectoryStamp stamp;
  Entries all;
  std::map<uint16_t, std::shared_ptr<const Entries>> by_mask;
};

// Re-reads of the directory charged to a station (or to all) in one second.
using RereadCount = tqnet::PerSecondBudget;

class ListingViews {
 public:
  // A program listing: its station, and which of the station's programs
  // (Requester::program).  Each keeps a view of its own; the rates are the
  // station's.
  using Lister = std::pair<std::string, uint32_t>;

  explicit ListingViews(const FileServiceSettings& settings) : settings_(settings) {}

  // Forgets old views and the counts of past seconds.
  void Sweep(int64_t now);
  // The service published a mail: the next listing reads the directory.
  void Published() { directory_view.published_since = true; }
  // False when the station has had its first batches of this second.
  bool TakeFirstBatch(const std::string& station, int64_t now) {
    return first_batches[station].Take(now, settings_.first_batches_per_station);
  }
  // True when the request is a later batch of the station's listing, served
  // from the view its first batch took; any other request makes a view and
  // counts as a first batch.
  bool ContinuesListing(const Lister& lister, uint32_t position, uint16_t mask, int64_t now) const;
  // A later batch of `to` that continues no view of its own but does
  // continue the listing of `from`: that view becomes `to`'s (true).
  bool TakeOver(const Lister& from, const Lister& to, uint32_t position, uint16_t mask, int64_t now);
  // Writes at most wanted records of the listing from position on into
  // records; a status word.  staged gives the uploads being staged, asked
  // only when the request begins a view; taken is then told the view the
  // listing takes.
  int16_t List(const Lister& lister, int directory_fd, uint32_t position, size_t wanted,
               uint16_t mask, const std::function<std::vector<StagedName>()>& staged,
               const std::function<void(const Entries& view)>& taken, uint8_t* records, uint16_t& record_bytes,
               int64_t now);

 private:
  bool ReadDirectory(int directory_fd, const DirectoryStamp& stamp);
  std::shared_ptr<const Entries> ViewUnder(uint16_t mask);

  const FileServiceSettings& settings_;
  std::map<Lister, ListingView> listings;
  DirectoryView directory_view;
  std::map<std::string, RereadCount> rereads;  // by requesting station
  std::map<std::string, RereadCount> first_batches;  // by requesting station
  RereadCount all_rereads;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_LISTING_VIEW_H_

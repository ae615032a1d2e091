#include "tqnetd/file_service/listing_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tqnetd/file_service/dos_entry.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/publish.h"

namespace tq::station {
namespace {

// A directory stamp this close to the moment the directory was read may
// not show a change made right after.
constexpr int64_t kRacyStampSeconds = 2;
// Views of the mailbox under different attribute masks kept at once.
constexpr size_t kMostMaskViews = 4;
// Listings of one station's programs kept at once; a further program's
// takes the place of the station's oldest, so that a station sending from
// many ports holds no more views than this.
constexpr size_t kMostListingsPerStation = 8;

std::string Upper(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The view with the names being staged merged in, in the same name order;
// a name that is also a mail's (in any spelling) stays the mail's alone,
// and a name two stations stage is listed once.
std::shared_ptr<const Entries> WithStaged(const std::shared_ptr<const Entries>& view,
                                          const std::vector<StagedName>& staged, uint16_t mask) {
  if (staged.empty()) return view;
  std::map<std::string, const StagedName*> wanted;  // by upper-cased name
  for (const StagedName& upload : staged) {
    if (MatchesMailPattern(upload.name) && upload.name.size() < sizeof(ListedEntry::name)) {
      wanted.emplace(Upper(upload.name), &upload);
    }
  }
  for (const ListedEntry& entry : *view) {
    if (wanted.empty()) break;
    wanted.erase(Upper(entry.name.data()));
  }
  Entries added;
  for (const auto& [upper, upload] : wanted) {
    const std::optional<uint8_t> attribute = DosAttribute(upload->name, upload->status);
    if (!attribute || !ListedUnderMask(*attribute, mask)) continue;
    ListedEntry entry;
    std::memcpy(entry.name.data(), upload->name.c_str(), upload->name.size() + 1);
    entry.attribute = *attribute;
    BuildMailboxEntry(*attribute, std::time_t(upload->status.st_mtim.tv_sec), uint64_t(upload->status.st_size),
                      entry.name.data(), entry.record.data());
    added.push_back(entry);
  }
  if (added.empty()) return view;
  auto by_name = [](const ListedEntry& a, const ListedEntry& b) {
    return std::strcmp(a.name.data(), b.name.data()) < 0;
  };
  std::sort(added.begin(), added.end(), by_name);
  auto merged = std::make_shared<Entries>();
  merged->reserve(view->size() + added.size());
  std::merge(view->begin(), view->end(), added.begin(), added.end(), std::back_inserter(*merged), by_name);
  return merged;
}

}  // namespace

void ListingViews::Sweep(int64_t now) {
  for (auto it = listings.begin(); it != listings.end();) {
    it = now - it->second.made > kListingViewSeconds ? listings.erase(it) : std::next(it);
  }
  for (auto* counts : {&rereads, &first_batches}) {
    for (auto it = counts->begin(); it != counts->end();) {
      it = it->second.second != now ? counts->erase(it) : std::next(it);
    }
  }
}

static bool StampOf(int directory_fd, DirectoryStamp& stamp) {
  struct stat status {};
  if (::fstat(directory_fd, &status) != 0) return false;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.modified = status.st_mtim;
  stamp.changed = status.st_ctim;
  return true;
}

// Reads the mail entries of the directory whose stamp was just taken.
bool ListingViews::ReadDirectory(int directory_fd, const DirectoryStamp& stamp) {
  timespec reading{};
  ::clock_gettime(CLOCK_REALTIME, &reading);
  DirectoryView& view = directory_view;
  view.read = false;
  view.by_mask.clear();
  view.all.clear();
  std::vector<std::string> names;
  const auto listed = [](std::string_view name) {
    return MatchesMailPattern(name) && name.size() < sizeof(ListedEntry::name);
  };
  if (!ReadDirectoryNames(directory_fd, names, listed)) return false;
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::optional<uint8_t> attribute = DosAttribute(name, status);
    if (!attribute) continue;
    ListedEntry entry;
    std::memcpy(entry.name.data(), name.c_str(), name.size() + 1);
    entry.attribute = *attribute;
    BuildMailboxEntry(*attribute, std::time_t(status.st_mtim.tv_sec),
                      S_ISREG(status.st_mode) ? uint64_t(status.st_size) : 0, entry.name.data(),
                      entry.record.data());
    view.all.push_back(entry);
  }
  std::sort(view.all.begin(), view.all.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return std::strcmp(a.name.data(), b.name.data()) < 0;
  });
  view.read = true;
  view.published_since = false;
  view.stamp = stamp;
  // File systems stamp coarsely (a clock tick, a second on some): a change
  // made in the stamp's own interval may leave it as it was.
  // (Every change of a name stamps the modification time.)
  view.racy = stamp.modified.tv_sec + kRacyStampSeconds >= reading.tv_sec;
  return true;
}

std::shared_ptr<const Entries> ListingViews::ViewUnder(uint16_t mask) {
  DirectoryView& view = directory_view;
  auto found = view.by_mask.find(mask);
  if (found != view.by_mask.end()) return found->second;
  // Masks are asked for one or two at a time; a requester trying them all
  // makes the views again rather than holding each.
  if (view.by_mask.size() >= kMostMaskViews) view.by_mask.clear();
  auto entries = std::make_shared<Entries>();
  for (const ListedEntry& entry : view.all) {
    if (ListedUnderMask(entry.attribute, mask)) entries->push_back(entry);
  }
  return view.by_mask[mask] = std::move(entries);
}

// A listing begins at position 0; a later batch takes the view of its
// beginning while that is young and made under the same mask.
bool ListingViews::ContinuesListing(const Lister& lister, uint32_t position, uint16_t mask,
                                    int64_t now) const {
  const auto listing = listings.find(lister);
  return position != 0 && listing != listings.end() && listing->second.entries != nullptr &&
         listing->second.mask == mask && now - listing->second.made <= kListingViewSeconds;
}

bool ListingViews::TakeOver(const Lister& from, const Lister& to, uint32_t position, uint16_t mask, int64_t now) {
  if (ContinuesListing(to, position, mask, now) || !ContinuesListing(from, position, mask, now)) return false;
  ListingView view = std::move(listings[from]);
  listings.erase(from);
  listings[to] = std::move(view);
  return true;
}

int16_t ListingViews::List(const Lister& lister, int directory_fd, uint32_t position, size_t wanted,
                           uint16_t mask, const std::function<std::vector<StagedName>()>& staged,
                           const std::function<void(const Entries& view)>& taken, uint8_t* records,
                           uint16_t& record_bytes, int64_t now) {
  record_bytes = 0;
  const std::string& station = lister.first;
  const bool current = ContinuesListing(lister, position, mask, now);
  if (listings.count(lister) == 0) {
    // The station's listings lie side by side in the map, in program order.
    auto oldest = listings.end();
    size_t of_station = 0;
    for (auto it = listings.lower_bound(Lister{station, 0}); it != listings.end() && it->first.first == station;
         ++it) {
      ++of_station;
      if (oldest == listings.end() || it->second.made < oldest->second.made) oldest = it;
    }
    if (of_station >= kMostListingsPerStation) listings.erase(oldest);
  }
  ListingView& listing = listings[lister];
  if (!current) {
    DirectoryStamp stamp;
    if (!StampOf(directory_fd, stamp)) {
      listings.erase(lister);
      return kServiceReadError;
    }
    DirectoryView& view = directory_view;
    const bool unchanged = view.read && !view.published_since && !view.racy && view.stamp == stamp;
    // Read again: when nothing was read yet or the service published since
    // (at most once per mail), else when the directory changed and neither
    // this station nor all have used up their re-reads of this second.
    const bool must = !view.read || view.published_since;
    if (!unchanged && (must || (rereads[station].Take(now, settings_.rereads_per_station) &&
                                all_rereads.Take(now, settings_.rereads)))) {
      if (!ReadDirectory(directory_fd, stamp)) {
        listings.erase(lister);
        return kServiceReadError;
      }
    }
    // The staging changes without the mail entries read changing: its
    // names are taken as they are now, into this listing's view alone.
    listing.entries = WithStaged(ViewUnder(mask), staged(), mask);
    listing.mask = mask;
    listing.made = now;
    taken(*listing.entries);
  }
  const Entries& entries = *listing.entries;
  size_t index = position;
  size_t count = 0;
  for (; index < entries.size() && count < wanted; ++index, ++count) {
    std::memcpy(records + count * kListEntrySize, entries[index].record.data(), kListEntrySize);
  }
  record_bytes = uint16_t(count * kListEntrySize);
  return kServiceOk;
}

}  // namespace tq::station

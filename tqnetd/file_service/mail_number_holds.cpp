#include "tqnetd/file_service/mail_number_holds.h"

#include <sys/stat.h>

#include <algorithm>

namespace tq::station {
namespace {

// Programs of one station whose numbers are held at once; a further one
// takes the place of the station's oldest hold.  A station floods only its
// own holds, and all of them cost other senders a few numbers at most.
constexpr size_t kMostHoldsPerStation = 8;

}  // namespace

void MailNumberHolds::HoldLowestFree(const Requester& from, const std::bitset<kMailNumberCount>& used,
                                     int64_t now) {
  const std::string station = from.station != nullptr ? from.station : "";
  std::erase_if(holds_, [&](const Hold& hold) {
    return Expired(hold, now) || (hold.station == station && hold.program == from.program);
  });
  // As the client chooses: the lowest of 0 to 4094 not used, else 4095.
  int number = 0;
  while (number < kMailNumberCount - 1 && used.test(size_t(number))) ++number;
  if (used.test(size_t(number))) return;  // none is free: nothing to hold
  const auto of_station = [&](const Hold& hold) { return hold.station == station; };
  if (size_t(std::count_if(holds_.begin(), holds_.end(), of_station)) >= kMostHoldsPerStation) {
    holds_.erase(std::find_if(holds_.begin(), holds_.end(), of_station));
  }
  holds_.push_back(Hold{station, from.program, number, now});
}

void MailNumberHolds::Release(const std::string& station, const std::string& name) {
  const int number = MailNumberOf(name);
  std::erase_if(holds_, [&](const Hold& hold) { return hold.station == station && hold.number == number; });
}

void MailNumberHolds::TakeOver(const std::string& station, uint32_t from, uint32_t to) {
  const bool any = std::any_of(holds_.begin(), holds_.end(),
                               [&](const Hold& hold) { return hold.station == station && hold.program == from; });
  if (!any) return;
  std::erase_if(holds_, [&](const Hold& hold) { return hold.station == station && hold.program == to; });
  for (Hold& hold : holds_) {
    if (hold.station == station && hold.program == from) hold.program = to;
  }
}

void MailNumberHolds::AppendTo(std::vector<StagedName>& staged, const Requester& from, int64_t now) const {
  const std::string_view station = from.station != nullptr ? from.station : "";
  for (const Hold& hold : holds_) {
    if (Expired(hold, now) || hold.station != station || hold.program == from.program) continue;
    StagedName held;
    held.name = MailFileName(hold.number);
    held.status.st_mode = S_IFREG | S_IRUSR | S_IWUSR;
    held.status.st_nlink = 1;
    held.status.st_mtim.tv_sec = time_t(hold.made);
    staged.push_back(std::move(held));
  }
}

void MailNumberHolds::Sweep(int64_t now) {
  std::erase_if(holds_, [&](const Hold& hold) { return Expired(hold, now); });
}

}  // namespace tq::station

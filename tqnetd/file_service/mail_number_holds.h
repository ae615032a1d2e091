// Mail numbers held for the programs that listed the mailbox: a sender
// chooses the lowest number its listing leaves free, and until its upload
// begins nothing on the disk says so.  So each listing holds that number
// for the program that asked, for a short while, and the listings of the
// station's other programs made meanwhile show it as taken: two programs of
// one station that list at once choose two numbers.  (Uploads of two
// stations never mix, whatever number they chose: the second one published
// takes the lowest free number.)  The program that asked does not see its
// own hold, so a listing it repeats chooses the same number again.
#ifndef TQ_TQNETD_FILE_SERVICE_MAIL_NUMBER_HOLDS_H_
#define TQ_TQNETD_FILE_SERVICE_MAIL_NUMBER_HOLDS_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqnetd/file_service/file_service.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/upload_store.h"

namespace tq::station {

class MailNumberHolds {
 public:
  explicit MailNumberHolds(const FileServiceSettings& settings) : settings_(settings) {}

  // The requester's listing found the numbers used: the lowest one it
  // leaves free (as the client chooses it) is held for it, in place of
  // what it held before.
  void HoldLowestFree(const Requester& from, const std::bitset<kMailNumberCount>& used, int64_t now);
  // The station's first block under this mail name came: the sender went
  // on from its listing, and the staging holds the number from now on.
  void Release(const std::string& station, const std::string& name);
  // What the station's program `from` holds is the program `to`'s from now
  // on, in place of what `to` held.
  void TakeOver(const std::string& station, uint32_t from, uint32_t to);
  // The numbers held for the station's other programs, as a listing shows
  // the names being staged: each under its mail name, an empty file of the
  // moment it was held.
  void AppendTo(std::vector<StagedName>& staged, const Requester& from, int64_t now) const;
  void Sweep(int64_t now);

 private:
  struct Hold {
    std::string station;
    uint32_t program = 0;
    int number = 0;
    int64_t made = 0;
  };
  bool Expired(const Hold& hold, int64_t now) const { return now - hold.made > settings_.hold_seconds; }

  const FileServiceSettings& settings_;
  std::vector<Hold> holds_;  // in the order they were made
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_MAIL_NUMBER_HOLDS_H_

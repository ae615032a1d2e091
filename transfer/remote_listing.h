// Listing a remote mailbox in batches of 48 and choosing the lowest free
// mail number.
#ifndef TQ_TRANSFER_REMOTE_LISTING_H_
#define TQ_TRANSFER_REMOTE_LISTING_H_

#include <bitset>
#include <cstdint>

namespace tq {

constexpr uint16_t kMailNumbers = 4096;
using UsedNumbers = std::bitset<kMailNumbers>;

// Set by ListRemoteMailbox when it returns 0.
extern uint16_t FreeMailboxNo;

// 0, 8 (a batch unanswered through its first request and three repeats),
// 6 (the pattern does not fit the request's name field: nothing is sent;
// or a thousand full batches came, more than any mailbox holds), 7 (all
// 4096 numbers are taken, so none is free), 12 (the socket "file" is
// another program's: nothing is sent), or the non-zero status of a reply.  Replies that do not answer the current request are ignored.
int16_t ListRemoteMailbox(const char* machine_name, const char* pattern);
// The lowest number 0..4094 not used; 4095 when all of them are.
uint16_t FindFreeMailboxNo(const UsedNumbers& used);

}  // namespace tq

#endif  // TQ_TRANSFER_REMOTE_LISTING_H_

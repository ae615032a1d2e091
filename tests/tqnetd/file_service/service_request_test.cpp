// A request's checks before it is served: what is refused changes nothing.

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"

namespace tq::station {
namespace {

// Sends messages that each break one rule of the request format and expects the same refusal for
// all of them: status kServiceRefused, count 0, a reply of just the head, and a mailbox left
// empty.
TEST_F(FileServiceTest, MalformedRequestsAreRefusedAndChangeNothing) {
  const std::string name = InMailbox("MLBOXFIL.001");
  Bytes short_message = Message(kCommandWriteBlock, 0, 0, name, kOpenFlags);
  // One byte less than a head, the longest message that is still too short.
  short_message.resize(kMessageHeadSize - 1);
  // The head announces 100 bytes but only 50 follow.
  Bytes short_data = Message(kCommandWriteBlock, 100, 0, name, kOpenFlags, Pattern(50, 1));
  Bytes from_end = Message(kCommandWriteBlock, 10, 0, name, kOpenFlags, Pattern(10, 1));
  PutWord(&from_end[kMsgOriginOffset], 2);  // from the end
  const Bytes cases[] = {
      short_message,
      Bytes{},
      Message(0, 10, 0, name, kOpenFlags, Pattern(10, 1)),
      Message(4, 10, 0, name, kOpenFlags, Pattern(10, 1)),
      Message(kCommandWriteBlock, kBlockSize + 1, 0, name, kOpenFlags, Pattern(kBlockSize + 1, 1)),
      short_data,
      from_end,
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Reply reply = Send("PC01", cases[i]);
    EXPECT_EQ(reply.status, kServiceRefused) << "case " << i;
    EXPECT_EQ(reply.count, 0) << "case " << i;
    // Even an empty request is answered with a complete head.
    EXPECT_EQ(reply.bytes.size(), kMessageHeadSize) << "case " << i;
  }
  EXPECT_TRUE(Entries(mailbox_).empty());
}

}  // namespace
}  // namespace tq::station

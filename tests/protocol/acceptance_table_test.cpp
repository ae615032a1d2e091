// docs/protocol.md's steps of taking a datagram: for each step, datagrams
// that fail at it are dropped under the kinds the step's row names, no
// other; and the two tables together name every kind of drop there is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/protocol/protocol_doc.h"
#include "tests/protocol/sample_station.h"
#include "tqnetd/operator/drop_counts.h"
#include "wire/byte_order.h"
#include "wire/drop_kind.h"

namespace tq::protocol_doc {
namespace {

using namespace tq::tqnet;

// Checks the document's tables of dropped datagrams against the acceptance path itself. Each
// sample is built by a SampleStation, handed to Take with the address it is said to come from, and
// judged by the Acceptance that Take fills in; DropWords turns its reason into the words the
// tables quote. FailingAtEachStep supplies the samples for the steps table, the second test makes
// its datagrams from the table's own cells, and the third compares the words of two tables with
// the DropKind values. A failing sample gets a station of its own, so counters taken by one cannot
// change the verdict on another.
const Bytes kRequest(82, 0x21);

// A datagram that fails at one step, and the station it is sent to.
struct Failing {
  // Goes into the failure messages, the one way to tell which sample of a step went wrong.
  const char* what;
  std::function<bool(Acceptance&)> send;  // true when it was taken
};

// PC01 is the station the samples are sent to, so a packet keeps passing the last step unless a
// caller names another destination, as step 8 does.
Bytes PacketFrom(const std::string& name, const std::string& to = "PC01") {
  return SampleStation::Plain(kPacketDatagram, name, to, kRequest);
}

// Per step of the table, datagrams that pass every step before it and fail
// at it.
std::map<int, std::vector<Failing>> FailingAtEachStep() {
  // Both addresses are on PC02's host and differ in the port alone. The lambdas below copy them
  // with [=], because they run after this function has returned and a reference would dangle.
  const sockaddr_storage daemon02 = Address(kHostOf02, kListenPort);
  const sockaddr_storage session02 = Address(kHostOf02, kSessionPort);
  std::map<int, std::vector<Failing>> steps;
  steps[1] = {
      {"sealed, from a host that is no peer's",
       [=](Acceptance& v) {
         SampleStation s(true);
         // The seal is a good one and only the address is wrong, so the drop must come from
         // looking at the source before the seal counts for anything.
         return s.Take(s.Sealed(PacketFrom("PC02"), s.FromPeer()), Address(kStranger, kListenPort), v);
       }},
      {"unsealed, from another port of a peer's host",
       [=](Acceptance& v) { return SampleStation(false).Take(PacketFrom("PC02"), session02, v); }},
  };
  steps[2] = {
      {"longer than the receive buffer",
       [=](Acceptance& v) {
         SampleStation s(true);
         // The size is passed apart from the bytes: it says one more than kMaxSealedDatagram while
         // the sealed packet itself stays short and valid. The time argument is spelled out only
         // to reach it.
         return s.Take(s.Sealed(PacketFrom("PC02"), s.FromPeer()), daemon02, v, kStartUs, kMaxSealedDatagram + 1);
       }},
  };
  steps[3] = {
      {"plain on a sealed LAN",
       [=](Acceptance& v) { return SampleStation(true).Take(PacketFrom("PC02"), daemon02, v); }},
      {"a MAC that does not hold",
       [=](Acceptance& v) {
         SampleStation s(true);
         Bytes sealed = s.Sealed(PacketFrom("PC02"), s.FromPeer());
         // Flips one bit in the fourth byte of the message, after sealing. The head stays whole,
         // so the datagram is still recognised as a sealed one and it is the MAC that fails.
         sealed[kDatagramHeadSize + 3] ^= 1;
         return s.Take(sealed, daemon02, v);
       }},
      {"no datagram of the LAN", [=](Acceptance& v) { return SampleStation(true).Take(Bytes(200, 'x'), daemon02, v); }},
  };
  steps[4] = {
      {"sealed for another port",
       [=](Acceptance& v) {
         SampleStation s(true);
         SealFields f = s.FromPeer();
         // Changed before sealing, so the MAC covers the wrong port and holds. The datagram passes
         // step 3 and fails on the port it names.
         f.to_port = kListenPort + 1;
         return s.Take(s.Sealed(PacketFrom("PC02"), f), daemon02, v);
       }},
      {"sealed at another port than it came from",
       [=](Acceptance& v) {
         SampleStation s(true);
         // The seal names the port of the peer's daemon, yet the datagram arrives from the session
         // port of the same host. The host is a peer's, so step 1 lets it through.
         return s.Take(s.Sealed(PacketFrom("PC02"), s.FromPeer()), session02, v);
       }},
  };
  steps[5] = {
      {"sealed, its length not its size",
       [=](Acceptance& v) {
         SampleStation s(true);
         Bytes plain = PacketFrom("PC02");
         // The head now claims 81 bytes while 82 follow it. Writing this before the seal is made
         // keeps the MAC good, so that the wrong length is what gets the datagram dropped.
         PutWord(&plain[kDatagramLengthOffset], uint16_t(kRequest.size() - 1));
         return s.Take(s.Sealed(plain, s.FromPeer()), daemon02, v);
       }},
      {"an echo to a session socket",
       [=](Acceptance& v) {
         // The daemon's socket takes echo requests on a sealed LAN; the second argument, false,
         // makes this station the session socket, which must not.
         SampleStation s(true, false);
         return s.Take(s.Sealed(SampleStation::Plain(kEchoRequest, "PC02", "PC01", Bytes(8, 1)), s.FromPeer()),
                       daemon02, v);
       }},
      {"an epoch request on an unsealed LAN",
       [=](Acceptance& v) {
         return SampleStation(false).Take(SampleStation::Plain(kEpochRequest, "PC02", "PC01", Bytes(8, 1)), daemon02,
                                          v);
       }},
      {"a seal on an unsealed LAN",
       [=](Acceptance& v) {
         // This station is there only to make a seal. The one that receives has no key, so it
         // meets a sealed datagram it has no use for.
         SampleStation keyed(true);
         return SampleStation(false).Take(keyed.Sealed(PacketFrom("PC02"), keyed.FromPeer()), daemon02, v);
       }},
  };
  steps[6] = {
      {"from a peer's listen address under another peer's name",
       [=](Acceptance& v) {
         SampleStation s(true);
         return s.Take(s.Sealed(PacketFrom("PC03"), s.FromPeer()), daemon02, v);
       }},
      {"from another port of a peer's host under the name of a peer elsewhere",
       [=](Acceptance& v) {
         SampleStation s(true);
         SealFields f = s.FromPeer();
         // The sealed port has to match session02, or the datagram would already fail at step 4
         // and never show what step 6 does with the name PC03.
         f.from_port = kSessionPort;
         return s.Take(s.Sealed(PacketFrom("PC03"), f), session02, v);
       }},
  };
  steps[7] = {
      {"for an epoch the receiver never had",
       [=](Acceptance& v) {
         SampleStation s(true);
         SealFields f = s.FromPeer();
         f.to_epoch = kEpochOf01 + 1;
         return s.Take(s.Sealed(PacketFrom("PC02"), f), daemon02, v);
       }},
      {"a counter taken before",
       [=](Acceptance& v) {
         SampleStation s(true);
         const Bytes sealed = s.Sealed(PacketFrom("PC02"), s.FromPeer());
         Acceptance first;
         // Returning true makes the caller's EXPECT_FALSE fail. A first copy that is refused
         // therefore shows up as a failure instead of passing for the drop of the second one.
         if (!s.Take(sealed, daemon02, first)) return true;  // the first copy must be taken
         return s.Take(sealed, daemon02, v);
       }},
      {"a counter below the window",
       [=](Acceptance& v) {
         SampleStation s(true);
         SealFields f = s.FromPeer();
         const Bytes old = s.Sealed(PacketFrom("PC02"), f);
         // The old datagram is sealed first, with counter c; this one carries c + kReplayWindow +
         // 1. Once it is taken the window reaches down to c + 1, which leaves c just below it.
         f.counter += kReplayWindow + 1;
         Acceptance first;
         if (!s.Take(s.Sealed(PacketFrom("PC02"), f), daemon02, first)) return true;
         return s.Take(old, daemon02, v);
       }},
  };
  steps[8] = {
      {"for another station",
       [=](Acceptance& v) {
         SampleStation s(true);
         return s.Take(s.Sealed(PacketFrom("PC02", "PC03"), s.FromPeer()), daemon02, v);
       }},
  };
  return steps;
}

// The comparison runs both ways: a sample dropped under a kind its row does not name fails, and so
// does a kind in the row that no sample was dropped under. A new kind in the document therefore
// needs a sample in FailingAtEachStep.
TEST(AcceptanceStepsTable, EachStepDropsUnderTheKindsItsRowNames) {
  // The path takes what passes every step, sealed and not, from a daemon
  // and from a program's session socket.
  {
    Acceptance v;
    SampleStation sealed(true);
    EXPECT_TRUE(sealed.Take(sealed.Sealed(PacketFrom("PC02"), sealed.FromPeer()), Address(kHostOf02, kListenPort), v))
        << v.detail;
    SealFields from_session = sealed.FromPeer();
    // From a session port the seal must name that port too. The name PC02 fits the host, which is
    // what sets this datagram apart from the second sample of step 6.
    from_session.from_port = kSessionPort;
    EXPECT_TRUE(sealed.Take(sealed.Sealed(PacketFrom("PC02"), from_session), Address(kHostOf02, kSessionPort), v))
        << v.detail;
    EXPECT_TRUE(SampleStation(false).Take(PacketFrom("PC02"), Address(kHostOf02, kListenPort), v)) << v.detail;
  }
  const std::map<int, std::vector<Failing>> steps = FailingAtEachStep();
  const Table table = TableUnder("The acceptance steps");
  ASSERT_EQ(table.size(), steps.size());
  for (size_t row = 0; row < table.size(); ++row) {
    const int step = int(Integer(table.Cell(row, "Step")).value_or(0));
    // Rows must count up from 1. With the equal sizes above, this keeps steps.at(step) from
    // throwing, and a cell that is no number becomes 0 and stops the test here.
    ASSERT_EQ(step, int(row) + 1);
    const std::vector<std::string> named = Quoted(table.RawCell(row, "Dropped as"));
    const std::set<std::string> row_kinds(named.begin(), named.end());
    std::set<std::string> seen;
    for (const Failing& failing : steps.at(step)) {
      Acceptance verdict;
      EXPECT_FALSE(failing.send(verdict)) << "step " << step << ": " << failing.what << " was taken";
      const std::string words = station::DropWords(verdict.why);
      EXPECT_EQ(row_kinds.count(words), 1u)
          << "step " << step << ": " << failing.what << " is dropped as " << words << " (" << verdict.detail << ")";
      seen.insert(words);
    }
    EXPECT_EQ(seen, row_kinds) << "step " << step << " names kinds its datagrams are not dropped as";
  }
}

// A sealed station drops what it cannot open under the kind that the
// datagram's first bytes name: each row's datagram, made as its cells say,
// is dropped as its last cell says.
TEST(UnopenedSealTable, EachRowsDatagramIsDroppedAsItSays) {
  const Table table = TableUnder("A seal that does not open");
  // Without a row the loop would check nothing and the test would pass.
  ASSERT_GE(table.size(), 1u);
  const sockaddr_storage daemon02 = Address(kHostOf02, kListenPort);
  for (size_t row = 0; row < table.size(); ++row) {
    const uint64_t size = Integer(table.Cell(row, "Size")).value_or(0);
    const bool magic = table.Cell(row, "Magic") == "TQNT";
    const std::string version_cell = table.Cell(row, "Version");
    const std::vector<double> version = Numbers(version_cell);
    const std::vector<std::string> kind = Quoted(table.RawCell(row, "Dropped as"));
    ASSERT_EQ(kind.size(), 1u) << "row " << row;
    SampleStation s(true);
    Bytes datagram;
    // A version cell that mentions the MAC asks for a properly sealed datagram that is then
    // damaged; the other rows get filler bytes with at most a magic and a version written in.
    if (version_cell.find("MAC") != std::string::npos) {
      // A seal of the LAN's own form whose MAC does not hold.
      ASSERT_TRUE(magic && version.size() == 1 && version[0] == kSealedDatagramVersion) << "row " << row;
      ASSERT_GT(size, kDatagramHeadSize + kSealSize) << "row " << row;
      // The message gets what the head and the seal leave of the row's size, so the sealed result
      // has exactly that size. The check above guarantees at least one byte and keeps the
      // subtraction from wrapping.
      datagram = s.Sealed(SampleStation::Plain(kPacketDatagram, "PC02", "PC01",
                                               Bytes(size - kDatagramHeadSize - kSealSize, 0x21)),
                          s.FromPeer());
      ASSERT_EQ(datagram.size(), size);
      // The MAC ends the datagram, so this spoils the MAC and none of the bytes it covers.
      datagram.back() ^= 1;
    } else {
      datagram.assign(size, 'x');
      // A row may be shorter than the magic; then only as many of its bytes are copied as the
      // datagram has room for.
      if (magic) std::memcpy(datagram.data(), kDatagramMagic, std::min<size_t>(size, sizeof kDatagramMagic));
      // A version cell without a number leaves the filler as it is, or the datagram may be too
      // short to have a version byte.
      if (!version.empty()) {
        ASSERT_GT(size, size_t{kDatagramVersionOffset}) << "row " << row << ": no room for the version";
        datagram[kDatagramVersionOffset] = uint8_t(version[0]);
      }
    }
    Acceptance verdict;
    EXPECT_FALSE(s.Take(datagram, daemon02, verdict)) << "row " << row << " was taken";
    EXPECT_EQ(station::DropWords(verdict.why), kind[0]) << "row " << row << " (" << verdict.detail << ")";
  }
}

// Equal sets mean that a kind missing from both tables fails, as does a quoted name that belongs
// to no kind. Adding a DropKind thus calls for a row in the document.
TEST(AcceptanceTables, TogetherTheyNameEveryKindOfDrop) {
  std::set<std::string> named;
  for (const char* heading : {"The acceptance steps", "After acceptance"}) {
    const Table table = TableUnder(heading);
    for (size_t row = 0; row < table.size(); ++row) {
      for (const std::string& words : Quoted(table.RawCell(row, "Dropped as"))) named.insert(words);
    }
  }
  std::set<std::string> kinds;
  // Casting each number below kDropKinds relies on the kinds being numbered from 0 without gaps.
  for (size_t kind = 0; kind < kDropKinds; ++kind) kinds.insert(station::DropWords(DropKind(kind)));
  EXPECT_EQ(named, kinds);
}

}  // namespace
}  // namespace tq::protocol_doc

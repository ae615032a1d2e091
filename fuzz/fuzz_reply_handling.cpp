// The client's handling of file-service replies, three ways, chosen by the
// first input byte:
//   0: FileSocketCallback on a fuzzed PacketHeader and message, the message
//      lying at the very end of its buffer so that reading a byte more than
//      the header's length promises is reported;
//   1: ListRemoteMailbox against the scripted LAN device (which answers
//      with the daemon's file service on a scratch mailbox), its remote
//      mailbox and every reply's fate (answered, late, twice, dropped,
//      refused, misdirected, with any status, count or record bytes) from
//      the input;
//   2: UploadMailFile of a local file made from the input, with the same
//      kind of script and keys typed while it waits.
// Checked: the socket "file" is released on every path; results are only
// the codes the operations document; and when the script only delays,
// drops, repeats or refuses packets (the service itself answering
// truthfully), a listing finds the lowest free number of the remote
// mailbox and a successful upload leaves an exact copy there.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "lan/lan.h"
#include "platform/far_address.h"
#include "tests/support/fake_console.h"
#include "tests/support/fake_lan_device.h"
#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "transfer/reply_channel.h"
#include "transfer/upload.h"
#include "wire/mail_header.h"
#include "wire/mail_name.h"

namespace {

using tq::fuzzing::Fail;
using tq::testing::FakeLanDevice;
using tq::testing::ScriptStep;

constexpr char kMachine[] = "PC02";
constexpr char kRemoteMailbox[] = "D:\\MBOX\\";
constexpr size_t kMostSteps = 16;

// A packet as a driver hands it over: header and message in one static
// block (far addresses need memory that stays put), the message placed so
// that its last byte is the last byte of the block.
struct DeliveryBlock {
  std::array<uint8_t, tq::kPacketHeaderSize> header;
  std::array<uint8_t, 4096> message;
};
DeliveryBlock delivery;

// A set of mail numbers, as words of bits: how many numbers two sets do
// not share is counted word by word (a bitset made and counted for every
// kept mailbox cost as much as making the mailbox).
struct NumberSet {
  static constexpr size_t kWords = tq::kMailNumbers / 64;
  std::array<uint64_t, kWords> words{};
  void set(size_t n) { words[n / 64] |= uint64_t(1) << (n % 64); }
  void set() { words.fill(~uint64_t(0)); }
  void reset(size_t n) { words[n / 64] &= ~(uint64_t(1) << (n % 64)); }
  bool test(size_t n) const { return (words[n / 64] >> (n % 64)) & 1; }
  bool none() const {
    return std::all_of(words.begin(), words.end(), [](uint64_t w) { return w == 0; });
  }
  TQ_FUZZ_UNGUIDED size_t Differing(const NumberSet& other) const {
    size_t count = 0;
    for (size_t i = 0; i < kWords; ++i) count += size_t(__builtin_popcountll(words[i] ^ other.words[i]));
    return count;
  }
  // Calls f(n) for every number in one of the two sets only.
  template <typename F>
  void ForEachDiffering(const NumberSet& other, F f) const {
    for (size_t i = 0; i < kWords; ++i) {
      for (uint64_t w = words[i] ^ other.words[i]; w != 0; w &= w - 1) f(i * 64 + size_t(__builtin_ctzll(w)));
    }
  }
};
static_assert(tq::kMailNumbers % 64 == 0);

// The names a remote mailbox holds: mail names by their number (most of
// them; a set of strings made and compared per input cost more than the
// listing itself), and any others.
struct MailboxNames {
  NumberSet numbered;  // MailFileName(n)
  std::set<std::string> others;
  void Add(const std::string& name) {
    // A name spelt exactly as MailFileName spells its number is that file.
    const int number = name.size() == 12 ? tq::MailNumberOf(name) : -1;
    if (number >= 0 && tq::MailFileName(unsigned(number)) == name) {
      numbered.set(size_t(number));
    } else {
      others.insert(name);
    }
  }
  bool Empty() const { return numbered.none() && others.empty(); }
};

// The machines' mailboxes live in directories kept from one input to the
// next: each input's files are made there by linking one file of 7 zero
// bytes under their names, and only what differs from the input before is
// linked or removed (creating and deleting thousands of files per input
// was nearly all of the target's time).  There are many such directories,
// and an input takes the one whose names are closest to its own: the next
// input is mostly a mutation of the same one, but when libFuzzer turns to
// another input of its corpus, a single directory had to be made over from
// one mailbox into a quite different one (the links and removals were a
// quarter of the run).  A full mailbox and one with only
// 0xFFF free have directories of their own, made once; uploads have one
// that is emptied after each.  Each listing mailbox has a file service
// kept too (made per input it cost as much as the listing): between
// inputs its clock moves on past every view and rate it keeps, so an input
// finds it as a new one but for its view of the directory, which is read
// again when the directory's stamp changed, and for a full mailbox, which
// nothing changes, stays good, so that not every input reads 4,096 files'
// status.  The upload mailbox has a kept service too (made per input it
// cost a tenth of an upload): at the end of each input its clock moves on
// past every upload it took and it sweeps, which leaves it as a new one,
// and the next input sets its clock to the time a new one would read.
// Every kept service sweeps at the end of the input that used it, so what
// it kept for that input is freed within it (libFuzzer runs an input again,
// looking for a leak, when it ends with more allocations than frees).
struct KeptMailboxes {
  std::string root;                  // the fake LAN's root for the machines
  std::string directory;             // the machine's directory, "/" at the end
  int directory_fd = -1;             // the same, held open (names are made and removed relative to it)
  MailboxNames present;              // the files its machine directory holds
  bool made = false;
  std::unique_ptr<tq::station::FileService> service;
};
constexpr size_t kGeneralMailboxes = 128;
int64_t kept_service_now = 0;    // the kept listing services' clock, which stands still within an input
int64_t upload_service_now = 0;  // the kept upload service's

// The kept service of the mailbox, made on first use, serving the fake's
// machine; at the end of the input its clock moves on by `pass` seconds and
// it sweeps.
struct KeptService {
  KeptMailboxes& kept;
  int64_t& now;
  int64_t pass;
  KeptService(KeptMailboxes& kept_mailbox, FakeLanDevice& lan, int64_t& clock, int64_t seconds)
      : kept(kept_mailbox), now(clock), pass(seconds) {
    if (!kept.service) {
      if (now == 0) now = lan.ServiceNow();
      kept.directory = kept.root + "/" + kMachine;
      if (::mkdir(kept.directory.c_str(), 0700) != 0) Fail("cannot make %s", kept.directory.c_str());
      kept.directory_fd = ::open(kept.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (kept.directory_fd < 0) Fail("cannot open %s", kept.directory.c_str());
      kept.service = std::make_unique<tq::station::FileService>(kept.directory,
                                                                FakeLanDevice::ServiceSettings(&now));
      kept.directory += "/";
    }
    lan.ServeWith(kMachine, kept.service.get());
  }
  ~KeptService() {
    now += pass;
    kept.service->Sweep();
  }
};

struct Scratch {
  std::string local_file;
  std::string mail_file;             // 7 zero bytes, linked as the mailboxes' files
  int mail_directory_fd = -1;        // the directory of mail_file, held open
  std::array<KeptMailboxes, kGeneralMailboxes> general;
  size_t last_general = 0;           // the one the last listing took
  KeptMailboxes full, all_but_last, upload;
};

Scratch& TheScratch() {
  static Scratch scratch = [] {
    // The delivery block gets the first window of the far address registry,
    // so every address inside it resolves into it.
    tq::FarAddressOf(&delivery);
    tq::fuzzing::AbortOnDoubleFailure();
    Scratch s;
    const std::string base = tq::fuzzing::MakeScratchDirectory("reply");
    s.local_file = base + "/OUTGOING.TXT";
    s.mail_file = base + "/mail";
    const std::vector<uint8_t> zeros(7, 0);
    tq::fuzzing::WriteWholeFile(s.mail_file, zeros.data(), zeros.size());
    s.mail_directory_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s.mail_directory_fd < 0) Fail("cannot open %s", base.c_str());
    const std::string boxes = tq::fuzzing::MakeScratchDirectory("box");
    std::vector<std::pair<KeptMailboxes*, std::string>> roots = {
        {&s.full, "/f"}, {&s.all_but_last, "/l"}, {&s.upload, "/u"}};
    for (auto& [kept, name] : roots) name = boxes + name;
    // (A directory of their own, of a shorter name: the paths of their
    // mailboxes are no longer than the others'.)
    const std::string general = tq::fuzzing::MakeScratchDirectory("g");
    for (size_t i = 0; i < s.general.size(); ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "/%02zx", i);
      roots.emplace_back(&s.general[i], general + name);
    }
    for (const auto& [kept, path] : roots) {
      kept->root = path;
      if (::mkdir(kept->root.c_str(), 0700) != 0) Fail("cannot make %s", kept->root.c_str());
    }
    return s;
  }();
  return scratch;
}

// The general mailbox whose names differ from the wanted ones in the
// fewest (the one the last listing took when it holds them already).
TQ_FUZZ_UNGUIDED size_t Differing(const MailboxNames& present, const MailboxNames& wanted, size_t enough) {
  size_t differing = present.numbered.Differing(wanted.numbered);
  if (differing >= enough) return differing;
  for (const std::string& name : present.others) differing += wanted.others.count(name) == 0 ? 1 : 0;
  for (const std::string& name : wanted.others) differing += present.others.count(name) == 0 ? 1 : 0;
  return differing;
}
TQ_FUZZ_UNGUIDED KeptMailboxes& ClosestMailbox(Scratch& s, const MailboxNames& wanted) {
  size_t best = s.last_general;
  size_t fewest = Differing(s.general[best].present, wanted, SIZE_MAX);
  for (size_t i = 0; i < s.general.size() && fewest > 0; ++i) {
    const size_t differing = Differing(s.general[i].present, wanted, fewest);
    if (differing < fewest) {
      best = i;
      fewest = differing;
    }
  }
  s.last_general = best;
  return s.general[best];
}

// Makes the machine's directory hold exactly the wanted names.
// (Names are made and removed relative to directories held open: a walk
// of the whole path at every call cost a fifth of the run.)
void MakeMailbox(KeptMailboxes& kept, const MailboxNames& wanted, int mail_directory_fd) {
  const std::string& directory = kept.directory;
  bool changed = false;
  auto unlink_name = [&](const char* name) {
    // The service itself removes a leftover under a staging name.
    if (::unlinkat(kept.directory_fd, name, 0) != 0 && errno != ENOENT) Fail("cannot remove %s", name);
    changed = true;
  };
  auto link_name = [&](const char* name) {
    if (::linkat(mail_directory_fd, "mail", kept.directory_fd, name, 0) != 0) Fail("cannot make %s", name);
    changed = true;
  };
  for (auto it = kept.present.others.begin(); it != kept.present.others.end();) {
    if (wanted.others.count(*it) != 0) {
      ++it;
      continue;
    }
    unlink_name(it->c_str());
    it = kept.present.others.erase(it);
  }
  {
    std::string name = tq::MailFileName(0);
    const size_t digits = name.size() - 3;
    kept.present.numbered.ForEachDiffering(wanted.numbered, [&](size_t n) {
      std::snprintf(name.data() + digits, 4, "%03zx", n);
      if (wanted.numbered.test(n)) {
        link_name(name.c_str());
      } else {
        unlink_name(name.c_str());
      }
    });
    kept.present.numbered = wanted.numbered;
  }
  for (const std::string& name : wanted.others) {
    if (kept.present.others.count(name) != 0) continue;
    link_name(name.c_str());
    kept.present.others.insert(name);
  }
  kept.made = true;
  // As if the mailbox had been filled a minute ago: the service then trusts
  // the view its first batch took for the later ones (a directory changed
  // within the last seconds is read again for every batch, as the stamp of
  // a change made right then may not show it).  A mailbox the input leaves
  // as it was keeps its stamp: the service then serves the view it read of
  // these same names before, as it does for a full one (two inputs in three
  // leave it as it was, and reading it again cost a third of a listing).
  if (changed) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, directory.c_str(), times, 0) != 0) Fail("cannot stamp %s", directory.c_str());
  }
}

// --- the callback ------------------------------------------------------------

void FuzzCallback(FuzzedDataProvider& in) {
  delivery.header.fill(0);
  std::vector<uint8_t> head = in.ConsumeBytes<uint8_t>(tq::kPacketHeaderSize);
  std::copy(head.begin(), head.end(), delivery.header.begin());
  const uint8_t how = in.ConsumeIntegral<uint8_t>();
  if (how & 1) std::memcpy(delivery.header.data() + tq::kHeaderDestSocketOffset, "file", 5);
  uint16_t length = tq::GetWord(delivery.header.data() + tq::kHeaderLengthOffset);
  if (how & 2) {
    length = in.ConsumeIntegralInRange<uint16_t>(0, tq::kReceiveMessageSize + 2);
    tq::PutWord(delivery.header.data() + tq::kHeaderLengthOffset, length);
  }
  const size_t held = std::min<size_t>(length, delivery.message.size());
  uint8_t* message = delivery.message.data() + delivery.message.size() - held;
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(held);
  std::fill(message, message + held, 0);
  std::copy(bytes.begin(), bytes.end(), message);

  const tq::FarAddress header_address = tq::FarAddressOf(delivery.header.data());
  tq::FarAddress message_address = tq::FarAddressOf(message);
  if (how & 4) message_address = tq::FarAddress{};  // a driver that gives no message
  if (tq::ResolveFar(header_address) != delivery.header.data()) Fail("the delivery block does not resolve");

  const std::array<uint8_t, tq::kReceiveAreaSize> before = tq::ReceiveArea;
  tq::ReplyFlag.store(tq::kReplyWaiting);
  tq::FileSocketCallback(header_address, message_address);

  const bool for_file = std::memcmp(delivery.header.data() + tq::kHeaderDestSocketOffset, "file", 5) == 0;
  const bool deliverable = for_file && length <= tq::kReceiveMessageSize && (length == 0 || !message_address.IsNull());
  const int16_t flag = tq::ReplyFlag.load();
  tq::fuzzing::Trace("callback: length %u, %s", length, deliverable ? "taken" : "left alone");
  if (!deliverable) {
    if (flag != tq::kReplyWaiting || tq::ReceiveArea != before) Fail("a packet that is no reply was taken");
  } else {
    if (flag != tq::kReplyArrived) Fail("a reply for \"file\" of %u bytes was not announced", length);
    if (!std::equal(delivery.header.begin(), delivery.header.end(), tq::ReceiveArea.begin()) ||
        !std::equal(message, message + length, tq::ReceivedMessage())) {
      Fail("the reply was not copied as it came");
    }
  }
  // The reply against whatever request is in the request area.
  std::vector<uint8_t> request = in.ConsumeBytes<uint8_t>(tq::kMessageHeadSize);
  std::copy(request.begin(), request.end(), tq::RequestArea.begin());
  (void)tq::ReplyAnswersRequest();
}

// --- the script ----------------------------------------------------------------

struct Script {
  std::vector<ScriptStep> steps;
  bool truthful = true;   // the service's own answers, only delayed, dropped, repeated or refused
  bool escape = false;    // an Esc is typed at some point
};

std::vector<uint8_t> FuzzedRecords(FuzzedDataProvider& in) {
  std::vector<uint8_t> bytes;
  const size_t records = in.ConsumeIntegralInRange<size_t>(0, 110);
  if (in.ConsumeBool()) return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2400));
  for (size_t i = 0; i < records; ++i) {
    char name[13] = {};
    if (in.ConsumeBool()) {
      const std::string mail = tq::MailFileName(in.ConsumeIntegralInRange<unsigned>(0, 0xFFF));
      std::memcpy(name, mail.data(), mail.size());
    } else {
      std::string raw = in.ConsumeBytesAsString(12);
      std::memcpy(name, raw.data(), raw.size());
    }
    std::vector<uint8_t> record = tq::testing::ListingRecord(std::string(name, strnlen(name, 12)));
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

Script FuzzedScript(FuzzedDataProvider& in) {
  Script script;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, kMostSteps);
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const uint8_t fate = in.ConsumeIntegral<uint8_t>();
    ScriptStep step = (fate & 7) == 6 ? tq::testing::Drop()
                      : (fate & 7) == 7 ? tq::testing::Refuse(in.ConsumeIntegral<int16_t>())
                                        : tq::testing::Answer();
    step.After(in.ConsumeIntegralInRange<uint32_t>(0, 25));
    const uint8_t changes = in.ConsumeIntegral<uint8_t>();
    if (changes & 1) step.WithStatus(in.ConsumeIntegral<uint16_t>());
    if (changes & 2) step.WithCount(in.ConsumeIntegral<uint16_t>());
    if (changes & 4) step.WithData(FuzzedRecords(in));
    if (changes & 8) step.Duplicate(in.ConsumeIntegralInRange<uint32_t>(0, 25));
    if (changes & 16) {
      static const char* const sockets[] = {"file", "fserv", "FILE", "", "file2"};
      step.ToSocket(sockets[in.ConsumeIntegralInRange<size_t>(0, 4)]);
    }
    if (changes & 32) {
      std::string keys = in.ConsumeRandomLengthString(4);
      script.escape = script.escape || keys.find('\x1b') != std::string::npos;
      step.TypeWhileWaiting(in.ConsumeIntegralInRange<uint32_t>(0, 30), keys);
    }
    if (changes & (1 | 2 | 4 | 16)) script.truthful = false;
    script.steps.push_back(std::move(step));
  }
  return script;
}

// The remote mailbox the input asks for: the names in it, and whether it
// is full (every number, or all but 0xFFF).  False when a name was put
// there whose listing the truthful check below cannot foresee.
enum class Shape { kGeneral, kFull, kAllButLast };
bool FuzzedRemoteMailbox(FuzzedDataProvider& in, MailboxNames& names, Shape& shape, NumberSet& used) {
  bool foreseeable = true;
  shape = Shape::kGeneral;
  // A full mailbox is one input in 24 or so: listing one costs the service
  // 4,096 looks at files, against a few hundred for the others.
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, 23);
  const size_t ranges = pick % 5;
  if (pick == 23) {
    // Every number taken, or all but the last: a full mailbox, or only
    // 0xFFF left.
    const uint16_t last = in.ConsumeBool() ? 0xFFF : 0xFFE;
    shape = last == 0xFFF ? Shape::kFull : Shape::kAllButLast;
    for (uint16_t n = 0; n <= last; ++n) used.set(n);
    return true;
  }
  for (size_t i = 0; i < ranges; ++i) {
    const uint16_t first = in.ConsumeIntegralInRange<uint16_t>(0, 0xFFF);
    const uint16_t last = std::min<uint16_t>(0xFFF, first + in.ConsumeIntegralInRange<uint16_t>(0, 160));
    for (uint16_t n = first; n <= last; ++n) {
      names.numbered.set(n);
      used.set(n);
    }
  }
  // Names that a listing shows, and the numbers the client reads from them.
  struct Odd {
    const char* name;
    int number;
  };
  // The service lists 8.3 names that "MLBOXFIL.*" matches, so neither
  // OTHER.001 nor MLBOXFIL.ffff is shown.
  static const Odd odd[] = {{"MLBOXFIL.XYZ", -1}, {"MLBOXFIL", -1}, {"mlboxfil.abc", 0xABC}, {"MLBOXFIL.1", 1},
                            {"MLBOXFIL.0G", 0}, {"OTHER.001", -1}, {"MLBOXFIL.ffff", -1}};
  const size_t odd_names = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < odd_names; ++i) {
    const Odd& o = odd[in.ConsumeIntegralInRange<size_t>(0, std::size(odd) - 1)];
    names.Add(o.name);
    if (o.number >= 0) used.set(size_t(o.number));
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    // Only a name that makes one file in the mailbox.
    const std::string name = in.ConsumeRandomLengthString(14);
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos) {
      names.Add(name);
      foreseeable = false;
    }
  }
  return foreseeable;
}

void CheckSocketReleased(const FakeLanDevice& lan) {
  if (lan.IsRegistered("file")) Fail("the socket \"file\" is still registered");
}

// --- listing ---------------------------------------------------------------------

void FuzzListing(FuzzedDataProvider& in, Scratch& s) {
  NumberSet used;
  MailboxNames names;
  Shape shape;
  const bool foreseeable = FuzzedRemoteMailbox(in, names, shape, used);
  KeptMailboxes& kept = shape == Shape::kFull         ? s.full
                        : shape == Shape::kAllButLast ? s.all_but_last
                                                      : ClosestMailbox(s, names);
  tq::testing::FakeConsole console;
  FakeLanDevice lan(kept.root);
  lan.KeepMachineDirectories();
  // A minute passes per listing: the service's rates start afresh, and
  // the views its listings took are forgotten.
  const KeptService service(kept, lan, kept_service_now, 60);
  lan.UseConsole(&console);
  if (tq::testing::AttachLanLibrary() != 0) Fail("the status query failed");
  if (shape == Shape::kGeneral) {
    MakeMailbox(kept, names, s.mail_directory_fd);
  } else if (!kept.made) {
    if (shape == Shape::kFull) {
      names.numbered.set();
    } else {
      names.numbered.set();
      names.numbered.reset(0xFFF);
    }
    MakeMailbox(kept, names, s.mail_directory_fd);
  }
  std::string pattern = std::string(kRemoteMailbox) + "MLBOXFIL.*";
  const bool standard_pattern = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  if (!standard_pattern) {
    // Any text as the pattern, but without wildcards: the double matches
    // them by plain backtracking, which a run of "*" makes explode.
    pattern = in.ConsumeRandomLengthString(80);
    std::replace(pattern.begin(), pattern.end(), '*', '#');
  }
  const Script script = FuzzedScript(in);
  lan.Script(script.steps);
  std::vector<uint16_t> statuses;
  for (const ScriptStep& step : script.steps) {
    if (step.status && *step.status != 0) statuses.push_back(*step.status);
  }

  tq::FreeMailboxNo = 0xBEEF;
  int16_t result;
  try {
    result = tq::ListRemoteMailbox(kMachine, pattern.c_str());
  } catch (const tq::testing::FakeLanRunaway&) {
    Fail("the listing does not end");
  }
  CheckSocketReleased(lan);
  tq::fuzzing::Trace("listing: %zu steps, %s, result %d, free number %03x, %zu requests", script.steps.size(),
                     script.truthful ? "truthful" : "altered", result, tq::FreeMailboxNo, lan.Sent().size());

  if (std::strlen(pattern.c_str()) >= tq::kMsgNameSize) {
    if (result != tq::kDeliveryNameTooLong || !lan.Sent().empty()) Fail("a pattern too long for its field went out");
    return;
  }
  const bool own_code = result == 0 || result == tq::kDeliveryMailboxFull || result == tq::kDeliveryTimedOut;
  // The service serves the pattern "MLBOXFIL.*" alone and refuses others.
  const bool passed_on = std::find(statuses.begin(), statuses.end(), uint16_t(result)) != statuses.end() ||
                         (!standard_pattern && result == tq::kServiceRefused);
  if (!own_code && !passed_on) Fail("the listing returned %d, neither its own code nor a status it was sent", result);
  if (result == 0 && tq::FreeMailboxNo >= tq::kMailNumbers) Fail("the free number %u", tq::FreeMailboxNo);
  if (result != 0 && tq::FreeMailboxNo != 0xBEEF) Fail("a failed listing set the free number");

  if (script.truthful && foreseeable && standard_pattern) {
    if (result != 0 && result != tq::kDeliveryMailboxFull && result != tq::kDeliveryTimedOut) {
      Fail("a truthful service made the listing return %d", result);
    }
    uint16_t lowest = 0;
    while (lowest < tq::kMailNumbers - 1 && used.test(lowest)) ++lowest;
    NumberSet every;
    every.set();
    const bool full = used.Differing(every) == 0;
    if (result == 0 && tq::FreeMailboxNo != lowest) {
      Fail("the listing chose %03x, the lowest free number is %03x", tq::FreeMailboxNo, lowest);
    }
    if (result == tq::kDeliveryMailboxFull && !full) Fail("a mailbox with free numbers was taken for full");
  }
}

// --- upload -------------------------------------------------------------------------

// The bytes after those the input gave follow a pattern, up to size.
TQ_FUZZ_UNGUIDED void FillPattern(std::vector<uint8_t>& content, size_t size, uint8_t seed) {
  size_t at = content.size();
  content.resize(size);
  for (; at < size; ++at) content[at] = uint8_t(seed + at * 7);
}

void FuzzUpload(FuzzedDataProvider& in, Scratch& s) {
  tq::testing::FakeConsole console;
  FakeLanDevice lan(s.upload.root);
  lan.KeepMachineDirectories();
  // After each upload an hour passes: the service forgets every upload it
  // took (its staging age is five minutes).
  upload_service_now = lan.ServiceNow();
  const KeptService service(s.upload, lan, upload_service_now, 3600);
  // Emptied after each upload, before the service sweeps (an upload does
  // not list, so a listing's files need not be there).
  struct Empty {
    FakeLanDevice& lan;
    ~Empty() { tq::fuzzing::EmptyDirectory(lan.MailboxDirectory(kMachine).string()); }
  } empty_after{lan};
  lan.UseConsole(&console);
  if (tq::testing::AttachLanLibrary() != 0) Fail("the status query failed");

  const uint8_t how = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> content;
  const bool local_exists = (how & 1) == 0;
  if (local_exists) {
    // Sizes around the block boundaries are likely; the bytes follow a
    // pattern unless the input gives them.
    size_t size;
    if (how & 2) {
      size = in.ConsumeIntegralInRange<size_t>(0, 5 * tq::kBlockSize + 8);
    } else {
      size = tq::kBlockSize * in.ConsumeIntegralInRange<size_t>(0, 4);
      const size_t around = in.ConsumeIntegralInRange<size_t>(0, 2);  // one less, exactly, one more
      size = size + around >= 1 ? size + around - 1 : 0;
    }
    content = in.ConsumeBytes<uint8_t>(std::min<size_t>(size, 64));
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    FillPattern(content, size, seed);
    tq::fuzzing::WriteWholeFile(s.local_file, content.data(), content.size());
  } else {
    ::unlink(s.local_file.c_str());
  }
  std::string remote = std::string(kRemoteMailbox) + "MLBOXFIL.001";
  const bool standard_remote = (how & 8) == 0;
  if (!standard_remote) remote = in.ConsumeRandomLengthString(80);
  const Script script = FuzzedScript(in);
  lan.Script(script.steps);

  int16_t result;
  try {
    result = tq::UploadMailFile(kMachine, s.local_file.c_str(), remote.c_str());
  } catch (const tq::testing::FakeLanRunaway&) {
    Fail("the upload does not end");
  }
  CheckSocketReleased(lan);
  tq::fuzzing::Trace("upload of %zu bytes: %zu steps, %s, result %d, %zu requests", content.size(), script.steps.size(),
                     script.truthful ? "truthful" : "altered", result, lan.Sent().size());

  if (std::strlen(remote.c_str()) >= tq::kMsgNameSize) {
    if (result != tq::kDeliveryNameTooLong || !lan.Sent().empty()) Fail("a remote name too long for its field went out");
    return;
  }
  static const int16_t documented[] = {0, tq::kDeliveryStatusError, tq::kDeliveryTimedOut, tq::kDeliveryAborted,
                                       tq::kDeliveryReadError};
  if (std::find(std::begin(documented), std::end(documented), result) == std::end(documented)) {
    Fail("the upload returned %d", result);
  }
  if (!local_exists) {
    if (result != tq::kDeliveryReadError || !lan.Sent().empty()) Fail("a missing local file was not refused at once");
    return;
  }
  if (result == tq::kDeliveryAborted && !script.escape) Fail("an upload taken for aborted without Esc");
  for (const auto& packet : lan.Sent()) {
    if (packet.Length() != tq::kMessageHeadSize + packet.Count() || packet.Count() > tq::kBlockSize) {
      Fail("a write request of %u bytes carrying %u data bytes", packet.Length(), packet.Count());
    }
    const size_t at = packet.Position();
    const size_t end = std::min(content.size(), at + tq::kBlockSize);
    const size_t expected = at < content.size() ? end - at : 0;
    if (packet.Count() != expected || !std::equal(content.begin() + std::min(at, content.size()),
                                                  content.begin() + std::min(at, content.size()) + expected,
                                                  packet.message.begin() + tq::kMsgDataOffset)) {
      Fail("the block at %zu does not carry the file's bytes", at);
    }
  }
  if (script.truthful && standard_remote && result == 0) {
    // A stray Esc cannot matter once the upload has succeeded.
    const std::vector<uint8_t>* copy = lan.RemoteFile(kMachine, "MLBOXFIL.001");
    if (copy == nullptr || *copy != content) Fail("a successful upload left no exact copy");
  }
  // The service refuses a name that is no mail name, and a file shorter
  // than a mail's header (the status error).
  const bool refused = !standard_remote || content.size() < tq::kMailHeaderSize;
  if (script.truthful && !script.escape && result != 0 && result != tq::kDeliveryTimedOut &&
      !(result == tq::kDeliveryStatusError && refused)) {
    Fail("a truthful service made the upload return %d", result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& s = TheScratch();
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: FuzzCallback(in); break;
    case 1: FuzzListing(in, s); break;
    default: FuzzUpload(in, s); break;
  }
  return 0;
}

// The file service's tables of docs/protocol.md: the PacketHeader, the
// message head, the fixed values, the status codes, the listing entry, the
// numbers a listed name uses and the bounds; and a client built from those
// tables alone listing and uploading against the real service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compose/send_mail.h"
#include "tests/compose/sjis_text.h"
#include "tests/protocol/protocol_doc.h"
#include "tests/protocol/service_client.h"
#include "tests/support/fake_console.h"
#include "tests/support/whole_files.h"
#include "tqnetd/file_service/file_service.h"
#include "tqnetd/options.h"
#include "transfer/reply_channel.h"
#include "wire/file_service_message.h"
#include "wire/mail_name.h"
#include "wire/mailbox_entry.h"
#include "wire/packet_header.h"
#include "wire/station_datagram.h"

namespace tq::protocol_doc {
namespace {

namespace fs = std::filesystem;

// Byte i is seed + i * 13 + i / 256, cut to eight bits. Since 13 * 256 is a multiple of 256, the
// first two terms alone would repeat every 256 bytes; the third shifts each stretch by one, so a
// block stored at the wrong place shows. With seed 7, byte 0 is 7 and byte 256 is 8.
Bytes Mail(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 13 + i / 256);
  return bytes;
}

// Compares the document's rows with the code's constants, in order. `at`, the end of the field
// before, proves that the fields follow each other without gap or overlap up to `end`. A failed
// ASSERT leaves only this helper; the calling test goes on.
void ExpectLayout(const char* heading, const std::vector<std::pair<std::string, Place>>& expected, size_t end) {
  const Table table = TableUnder(heading);
  ASSERT_EQ(table.size(), expected.size()) << heading;
  size_t at = 0;
  for (size_t row = 0; row < expected.size(); ++row) {
    const auto& [name, place] = expected[row];
    EXPECT_EQ(table.Cell(row, "Field"), name) << heading;
    EXPECT_EQ(Integer(table.Cell(row, "Offset")), place.offset) << heading << ": " << name;
    const std::string width = table.Cell(row, "Width");
    // Integer records a test failure for a cell without a number, so such a cell is sorted out
    // first. It counts as width 0, the width callers give a field of no fixed size.
    const size_t doc_width = Numbers(width).empty() ? 0 : size_t(Integer(width).value_or(0));
    EXPECT_EQ(doc_width, place.width) << heading << ": " << name;
    EXPECT_EQ(place.offset, at) << heading << ": " << name << " does not follow the field before it";
    at = place.offset + place.width;
  }
  EXPECT_EQ(at, end) << heading;
}

TEST(PacketHeaderTable, TheHeaderAProgramBuildsAndTheDatagramFieldsItBecomes) {
  ExpectLayout("The PacketHeader",
               {{"reserved", {0, kHeaderLengthOffset}},
                {"message length", {kHeaderLengthOffset, 2}},
                {"machine", {kHeaderMachineOffset, kHeaderMachineSize}},
                {"destination socket", {kHeaderDestSocketOffset, kSocketNameSize}},
                {"source socket", {kHeaderSourceSocketOffset, kSocketNameSize}}},
               kPacketHeaderSize);
  const std::map<std::string, Place> layout = LayoutOf("The PacketHeader");
  PacketHeader header{};
  // Filled beforehand so that a byte BuildRequestHeader leaves alone differs from the expected
  // zeros.
  header.fill(0xEE);
  BuildRequestHeader(header, "PC01", 82);
  const Bytes bytes(header.begin(), header.end());
  // Takes a field's bytes by the document's offset and width, padding included, so the checks
  // below also prove that a short name is filled up with zero bytes.
  auto text = [&](const char* field) {
    const Place p = layout.at(field);
    return std::string(bytes.begin() + std::ptrdiff_t(p.offset), bytes.begin() + std::ptrdiff_t(p.offset + p.width));
  };
  EXPECT_EQ(text("reserved"), std::string(layout.at("reserved").width, '\0'));
  EXPECT_EQ(GetAt(bytes, layout.at("message length")), 82u);
  EXPECT_EQ(text("machine"), std::string("PC01") + std::string(kHeaderMachineSize - 4, '\0'));
  EXPECT_EQ(text("destination socket"), std::string(kServiceSocket) + std::string(kSocketNameSize - 5, '\0'));
  EXPECT_EQ(text("source socket"), std::string(kFileSocket) + std::string(kSocketNameSize - 4, '\0'));

  // The datagram fields each one becomes, on the way out and on the way in.
  const Table table = TableUnder("The PacketHeader");
  // Each pair holds the datagram offset for sending, then for receiving. The machine is the other
  // station both times: the destination on the way out, the source on the way in. The sockets keep
  // their places.
  const std::map<std::string, std::pair<size_t, size_t>> datagram = {
      {"machine", {tqnet::kDatagramDestinationStationOffset, tqnet::kDatagramSourceStationOffset}},
      {"destination socket", {tqnet::kDatagramDestinationSocketOffset, tqnet::kDatagramDestinationSocketOffset}},
      {"source socket", {tqnet::kDatagramSourceSocketOffset, tqnet::kDatagramSourceSocketOffset}},
  };
  // Rows without an entry in the map are skipped, so a renamed row would pass unseen; comparing
  // this count with the map's size catches it.
  size_t rows_checked = 0;
  for (size_t row = 0; row < table.size(); ++row) {
    const auto found = datagram.find(table.Cell(row, "Field"));
    if (found == datagram.end()) continue;
    ++rows_checked;
    EXPECT_EQ(Numbers(table.Cell(row, "Sending")).back(), found->second.first) << found->first;
    EXPECT_EQ(Numbers(table.Cell(row, "Receiving")).back(), found->second.second) << found->first;
  }
  EXPECT_EQ(rows_checked, datagram.size()) << "a field the datagram carries has no row of its own";
}

TEST(MessageHeadTable, TheFieldsLieWhereTheServiceReadsThem) {
  ExpectLayout("The message head",
               {{"command", {kMsgCommandOffset, 2}},
                {"status", {kMsgStatusOffset, 2}},
                {"count", {kMsgCountOffset, 2}},
                {"origin", {kMsgOriginOffset, 2}},
                {"position", {kMsgPositionOffset, 4}},
                {"name", {kMsgNameOffset, kMsgNameSize}},
                {"flags", {kMsgFlagsOffset, 2}},
                {"permission", {kMsgPermissionOffset, 2}},
                {"data", {kMsgDataOffset, 0}}},
               kMessageHeadSize);
  const Table table = TableUnder("The message head");
  // Rows are taken by index below, which relies on the order ExpectLayout has just compared: 0 is
  // command, 2 count, 4 position, 6 flags and 7 permission.
  auto values = [&](size_t row, const char* column) { return Numbers(table.Cell(row, column)); };
  EXPECT_EQ(values(0, "Write request"), std::vector<double>{kCommandWriteBlock});
  EXPECT_EQ(values(0, "List request"), std::vector<double>{kCommandListDirectory});
  EXPECT_EQ(values(2, "Write request"), (std::vector<double>{0, kBlockSize}));
  EXPECT_EQ(values(2, "List request"), std::vector<double>{kListBatchEntries});
  // A list position counts entries, not bytes: each further batch starts one batch size later.
  EXPECT_EQ(values(4, "List request"), (std::vector<double>{0, kListBatchEntries, 2 * kListBatchEntries}));
  EXPECT_EQ(values(6, "Write request"), std::vector<double>{kOpenFlags});
  EXPECT_EQ(values(6, "List request"), std::vector<double>{kListAttributeMask});
  EXPECT_EQ(values(7, "Write request"), std::vector<double>{kPermission});
}

TEST(FixedValuesTable, EveryValueIsTheCodes) {
  const std::map<std::string, uint64_t> fixed = {
      {"write block command", kCommandWriteBlock},
      {"list directory command", kCommandListDirectory},
      {"open flags of a write", kOpenFlags},
      {"permission of a write", kPermission},
      {"attribute mask of a listing", kListAttributeMask},
      {"largest block", kBlockSize},
      {"entries a batch asks for", kListBatchEntries},
      {"count of a full batch", kFullListCount},
      {"name field", kMsgNameSize},
      {"listing entry", kMailboxEntrySize},
  };
  const Table table = TableUnder("Fixed values");
  ASSERT_EQ(table.size(), fixed.size());
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string name = table.Cell(row, "Value");
    ASSERT_EQ(fixed.count(name), 1u) << name;
    EXPECT_EQ(Integer(table.Cell(row, "Number")), fixed.at(name)) << name;
  }
}

// A station that knows the service only from the document lists a mailbox
// in batches and uploads a mail into it.
TEST(FileServiceTables, AClientBuiltFromThemListsAndUploads) {
  ServiceClient client;
  ASSERT_TRUE(client.ok());
  for (unsigned n = 0; n < 50; ++n) {
    // The 50 mails fill one batch and leave two for the next, which ties the numbers below to a
    // batch of 48 entries. They take the mail numbers 0 to 49.
    ASSERT_TRUE(testing::WriteWholeFile(client.mailbox() / MailFileName(n), Mail(10 + n, uint8_t(n))));
  }
  const uint64_t batch = FixedValue("entries a batch asks for");
  const uint64_t full = FixedValue("count of a full batch");
  const size_t entry = FixedValue("listing entry");
  const Place data = client.head().at("data");
  const Place name_field = client.head().at("name");

  const Bytes first = client.List(0, batch);
  ASSERT_EQ(first.size(), data.offset + full);
  EXPECT_EQ(client.Field(first, "command"), FixedValue("list directory command"));
  EXPECT_EQ(client.Field(first, "status"), 0u);
  // The count means entries in a list request but bytes of data in its reply: asking for `batch`
  // entries brings back `full` bytes, and the two entries of the second batch count as 2 * entry.
  EXPECT_EQ(client.Field(first, "count"), full);
  EXPECT_EQ(client.Field(first, "origin"), 0u);
  EXPECT_EQ(client.Field(first, "position"), 0u);
  EXPECT_EQ(client.Field(first, "flags"), 0u);
  EXPECT_EQ(client.Field(first, "permission"), 0u);
  // The reply's name field is expected to hold the search pattern with zero bytes after it. The
  // field has to be at least as wide as the pattern, since the copy does not check.
  Bytes name(name_field.width, 0);
  const std::string pattern = client.InMailbox("MLBOXFIL.*");
  std::copy(pattern.begin(), pattern.end(), name.begin());
  EXPECT_EQ(Bytes(first.begin() + std::ptrdiff_t(name_field.offset),
                  first.begin() + std::ptrdiff_t(name_field.offset + name_field.width)),
            name);

  const Bytes second = client.List(batch, batch);
  EXPECT_EQ(client.Field(second, "position"), batch);
  EXPECT_EQ(client.Field(second, "count"), 2 * entry);
  ASSERT_EQ(second.size(), data.offset + 2 * entry);

  // A mail of 2500 bytes: blocks of the largest block, the last shorter.
  const uint64_t block = FixedValue("largest block");
  const Bytes mail = Mail(2500, 7);
  // The name's number is in hex: 0x32 is 50, the first one left free above. A block shorter than
  // the largest ends the upload, so the file has to be absent before each Write and whole after
  // the last.
  for (uint64_t at = 0; at < mail.size(); at += block) {
    EXPECT_FALSE(fs::exists(client.mailbox() / "MLBOXFIL.032")) << "published before its last block";
    const Bytes piece(mail.begin() + std::ptrdiff_t(at),
                      mail.begin() + std::ptrdiff_t(std::min<uint64_t>(at + block, mail.size())));
    const Bytes reply = client.Write("MLBOXFIL.032", at, piece);
    ASSERT_EQ(reply.size(), data.offset);
    EXPECT_EQ(client.Field(reply, "command"), FixedValue("write block command"));
    EXPECT_EQ(client.Field(reply, "status"), 0u) << "block at " << at;
    EXPECT_EQ(client.Field(reply, "count"), piece.size());
    EXPECT_EQ(client.Field(reply, "position"), at);
  }
  EXPECT_EQ(testing::ReadFileBytes(client.mailbox() / "MLBOXFIL.032"), mail);
  // A new listing (from position 0) sees it; a later batch of the old one
  // would still be served from that listing's view.
  EXPECT_EQ(client.Field(client.List(batch, batch), "count"), 2 * entry);
  EXPECT_EQ(client.Field(client.List(0, batch), "count"), full);
  EXPECT_EQ(client.Field(client.List(batch, batch), "count"), 3 * entry);

  // A mail of exactly two blocks ends with an empty one.
  const Bytes even = Mail(2 * block, 9);
  EXPECT_EQ(client.Field(client.Write("MLBOXFIL.033", 0, Bytes(even.begin(), even.begin() + block)), "status"), 0u);
  EXPECT_EQ(client.Field(client.Write("MLBOXFIL.033", block, Bytes(even.begin() + block, even.end())), "status"), 0u);
  // Two full blocks leave the upload open although all its bytes have arrived; the empty block at
  // 2 * block, being shorter than a full one, ends it.
  EXPECT_FALSE(fs::exists(client.mailbox() / "MLBOXFIL.033"));
  const Bytes last = client.Write("MLBOXFIL.033", 2 * block, {});
  EXPECT_EQ(client.Field(last, "status"), 0u);
  EXPECT_EQ(client.Field(last, "count"), 0u);
  EXPECT_EQ(testing::ReadFileBytes(client.mailbox() / "MLBOXFIL.033"), even);

  // A mail is at least its header: a shorter file is refused at its last block.
  const std::map<std::string, Place> header = LayoutOf("The mail header");
  const size_t header_size = header.at("sender").offset + header.at("sender").width;
  // One Write shorter than a block is a whole upload. One byte less than the header draws the
  // write error; exactly the header's size, sent again under the same name from position 0, is
  // accepted, so the refused try does not hold the name.
  EXPECT_EQ(client.Field(client.Write("MLBOXFIL.034", 0, Mail(header_size - 1, 3)), "status"),
            uint64_t(kServiceWriteError));
  EXPECT_FALSE(fs::exists(client.mailbox() / "MLBOXFIL.034"));
  EXPECT_EQ(client.Field(client.Write("MLBOXFIL.034", 0, Mail(header_size, 3)), "status"), 0u);
  EXPECT_TRUE(fs::exists(client.mailbox() / "MLBOXFIL.034"));
}

TEST(StatusCodesTable, EachCodeIsSentAsItsRowSaysAndTqpostShowsItsMessage) {
  ServiceClient client;
  ASSERT_TRUE(client.ok());
  // A request that draws each status from the service.
  std::map<uint64_t, std::function<Bytes()>> draws = {
      {kServiceOk, [&] { return client.List(0, kListBatchEntries); }},
      {kServiceRefused, [&] { return client.Request(4, 0, 0, client.InMailbox("MLBOXFIL.*"), kListAttributeMask); }},
      {kServiceWriteError, [&] { return client.Write("MLBOXFIL.001", kBlockSize, Mail(kBlockSize, 1)); }},
      {kServiceReadError,
       [&] {
         // Without its directory the mailbox cannot be listed. Nothing moves it back, so the row
         // of this status must stand below that of kServiceOk, which makes the same List call.
         fs::rename(client.mailbox(), client.mailbox().string() + ".gone");
         return client.List(0, kListBatchEntries);
       }},
  };
  const Table table = TableUnder("Status codes");
  ASSERT_EQ(table.size(), draws.size());
  testing::FakeConsole console;
  for (size_t row = 0; row < table.size(); ++row) {
    const uint64_t status = Integer(table.Cell(row, "Status")).value_or(0);
    ASSERT_EQ(draws.count(status), 1u) << "a status the service does not send: " << status;
    // Runs the row's request only now, in the table's order. The write error comes from a block at
    // kBlockSize for which no upload was begun at position 0.
    const Bytes reply = draws.at(status)();
    ASSERT_GE(reply.size(), size_t{kMessageHeadSize});
    EXPECT_EQ(client.Field(reply, "status"), status);
    if (status != kServiceOk) {
      EXPECT_EQ(client.Field(reply, "count"), 0u);
    }

    const std::string message = table.Cell(row, "Message for it in tqpost");
    const std::vector<std::string> quoted = DoubleQuoted(message);
    console.ClearOutput();
    ReportError(int16_t(status));
    // ReportError writes a colour sequence, the message and the sequence again; a status without a
    // message leaves the two sequences side by side. The document marks that case with "none"
    // instead of a quoted text.
    if (quoted.empty()) {
      EXPECT_EQ(message, "none");
      EXPECT_EQ(console.DirectOutput(), "\x1b[37m\x1b[37m") << "status " << status;
    } else {
      ASSERT_EQ(quoted.size(), 1u);
      EXPECT_EQ(console.DirectOutput(), "\x1b[37m" + testing::Sjis(quoted[0]) + "\x1b[37m") << "status " << status;
    }
  }
}

TEST(ListingEntryTable, EachFieldLiesWhereTheServiceFillsIt) {
  ExpectLayout("Listing entry",
               {{"attribute", {kEntryAttributeOffset, 1}},
                {"time", {kEntryTimeOffset, 2}},
                {"date", {kEntryDateOffset, 2}},
                {"size", {kEntrySizeOffset, 4}},
                {"name", {kEntryNameOffset, kEntryNameSize}}},
               kMailboxEntrySize);
  const Table table = TableUnder("Listing entry");
  // "0x20 for a file, 0x10 for a directory; 0x01 added when its owner may
  // not write it"
  const std::vector<double> attributes = Numbers(table.Cell(0, "As the service fills it"));
  ASSERT_EQ(attributes.size(), 3u);
  const uint8_t file = uint8_t(attributes[0]), directory = uint8_t(attributes[1]), read_only = uint8_t(attributes[2]);

  ServiceClient client;
  ASSERT_TRUE(client.ok());
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 10;
  // -1 lets mktime find out whether summer time applies on that day; a wrong fixed value could put
  // the file's time an hour off time_word. The second above is even because the packed time counts
  // in steps of two.
  local.tm_isdst = -1;
  const std::time_t modified = std::mktime(&local);
  const fs::path mail = client.mailbox() / "MLBOXFIL.00a";
  const fs::path kept = client.mailbox() / "MLBOXFIL.00b";
  ASSERT_TRUE(testing::WriteWholeFile(mail, Mail(123, 1)));
  ASSERT_TRUE(testing::WriteWholeFile(kept, Mail(7, 2), 0444));
  fs::create_directory(client.mailbox() / "MLBOXFIL.00c");
  // Times are set after all three entries exist, as writing a file would change its time again.
  // Setting them needs ownership, not write permission, so it also works on the read-only file.
  for (const fs::path& path : {mail, kept, client.mailbox() / "MLBOXFIL.00c"}) {
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  const Bytes reply = client.List(0, kListBatchEntries);
  const Place data = client.head().at("data");
  const std::map<std::string, Place> entry = LayoutOf("Listing entry");
  const size_t entry_size = FixedValue("listing entry");
  ASSERT_EQ(client.Field(reply, "count"), 3 * entry_size);
  // Hours start at bit 11, minutes at bit 5, and seconds are halved: 7 * 2048 + 8 * 32 + 5 =
  // 14597.
  const uint16_t time_word = uint16_t(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
  // Years count from 1980 and months from 1, where std::tm counts from 1900 and 0: 44 * 512 + 5 *
  // 32 + 6 = 22694.
  const uint16_t date_word = uint16_t((local.tm_year + 1900 - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
  struct Expected {
    uint8_t attribute;
    uint32_t size;
    std::string name;
  };
  const std::vector<Expected> expected = {
      {file, 123, "MLBOXFIL.00a"}, {uint8_t(file | read_only), 7, "MLBOXFIL.00b"}, {directory, 0, "MLBOXFIL.00c"}};
  // Entries are compared by their place in the reply, so the service is also held to sending these
  // three in the order of their names. The directory has to report size 0.
  for (size_t i = 0; i < expected.size(); ++i) {
    const size_t base = data.offset + i * entry_size;
    EXPECT_EQ(GetAt(reply, entry.at("attribute"), base), expected[i].attribute) << expected[i].name;
    EXPECT_EQ(GetAt(reply, entry.at("time"), base), time_word) << expected[i].name;
    EXPECT_EQ(GetAt(reply, entry.at("date"), base), date_word) << expected[i].name;
    EXPECT_EQ(GetAt(reply, entry.at("size"), base), expected[i].size) << expected[i].name;
    const Place name = entry.at("name");
    EXPECT_EQ(std::string(reply.begin() + std::ptrdiff_t(base + name.offset),
                          reply.begin() + std::ptrdiff_t(base + name.offset + name.width)),
              expected[i].name)
        << "a 12-byte name fills the field";
  }
}

// Each row's entry, made in a mailbox under a name the pattern matches, is
// listed with the row's attribute, or not at all.
TEST(AttributesTable, EachEntryIsListedWithTheAttributeItsRowGives) {
  ServiceClient client;
  ASSERT_TRUE(client.ok());
  const fs::path& mailbox = client.mailbox();
  // How to make each row's entry at a path.
  const std::map<std::string, std::function<bool(const fs::path&)>> makers = {
      {"a regular file, its owner's write bit set",
       [](const fs::path& p) { return testing::WriteWholeFile(p, Mail(20, 1), 0644); }},
      {"a regular file, its owner's write bit clear",
       [](const fs::path& p) { return testing::WriteWholeFile(p, Mail(20, 2), 0444); }},
      {"a directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
      {"a directory, its owner's write bit clear", [](const fs::path& p) { return ::mkdir(p.c_str(), 0555) == 0; }},
      {"a symbolic link, to a mail or to nothing",
       [&](const fs::path& p) {
         return testing::WriteWholeFile(mailbox / ".target", Mail(20, 3)) && ::symlink(".target", p.c_str()) == 0;
       }},
      {"a named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
  };
  const Table table = TableUnder("Attributes");
  ASSERT_EQ(table.size(), makers.size()) << "a row the test cannot make, or one the table lost";
  std::map<std::string, std::optional<uint64_t>> wanted;  // by name; nullopt: not listed
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string entry = table.Cell(row, "The name in the mailbox");
    // The keys of `makers` are the rows' texts word for word, so rewording a row in the document
    // needs the same change there.
    const auto maker = makers.find(entry);
    ASSERT_NE(maker, makers.end()) << "no way to make \"" << entry << "\"";
    const std::string name = MailFileName(unsigned(row + 1));
    ASSERT_TRUE(maker->second(mailbox / name)) << entry;
    const bool listed = table.Cell(row, "Listed") == "yes";
    // Both comparisons agree for "yes" and for "no" and differ for any other text, so a cell such
    // as "partly" fails here instead of passing as not listed.
    EXPECT_EQ(listed, table.Cell(row, "Listed") != "no") << "row " << row << ": listed is yes or no";
    // The Attribute cell is read for listed rows only, because Integer records a failure for a
    // cell without a whole number.
    wanted[name] = listed ? Integer(table.Cell(row, "Attribute")) : std::nullopt;
  }
  // Only the entries the test made lie in the mailbox besides the link's
  // target, a dot file no pattern matches.
  const Bytes reply = client.List(0, kListBatchEntries);
  const Place data = client.head().at("data");
  const std::map<std::string, Place> entry = LayoutOf("Listing entry");
  const size_t entry_size = FixedValue("listing entry");
  std::map<std::string, std::optional<uint64_t>> listed;
  // Each name starts out as not listed, and the reply's entries overwrite that. A missing entry
  // then equals a row marked "no", while a name the test did not expect adds a key and breaks the
  // comparison.
  for (const auto& [name, attribute] : wanted) listed[name] = std::nullopt;
  for (size_t at = 0; at + entry_size <= client.Field(reply, "count"); at += entry_size) {
    const size_t base = data.offset + at;
    const Place name = entry.at("name");
    std::string text(reply.begin() + std::ptrdiff_t(base + name.offset),
                     reply.begin() + std::ptrdiff_t(base + name.offset + name.width));
    // Cuts the name at its first zero byte. A 12-byte name has none in its field, but c_str adds
    // one at the end, so strlen stays inside the string.
    text.resize(std::strlen(text.c_str()));
    listed[text] = GetAt(reply, entry.at("attribute"), base);
  }
  EXPECT_EQ(listed, wanted);
}

TEST(ChoosingAMailNumberTable, EachNameUsesTheNumberTheTableGives) {
  const Table table = TableUnder("Choosing a mail number");
  ASSERT_GE(table.size(), 5u);
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string name = table.Cell(row, "Listed name");
    const std::string number = table.Cell(row, "Number it uses");
    EXPECT_EQ(MailNumberOf(name), number == "none" ? -1 : int(Integer(number).value_or(0))) << name;
  }
}

TEST(BoundsTable, EveryBoundIsTheServicesAndTheDaemonsDefault) {
  const station::FileServiceSettings service;
  const station::StationOptions daemon;
  const uint64_t mail = service.max_mail_size;
  // Units follow the way the cells are read below: sizes in bytes, durations in microseconds,
  // staged bytes as a number of largest mails, the rest as plain counts. A 0 marks a bound whose
  // value is not compared. The division for the entries of a reply rounds down, as only whole ones
  // fit behind the head.
  const std::map<std::string, uint64_t> bounds = {
      {"largest mail", mail},
      {"uploads under way per station", service.max_uploads_per_station},
      {"staged bytes per station", service.staged_mails_per_station},
      {"uploads under way in all", service.max_uploads},
      {"staged bytes in all", service.staged_mails},
      {"disk reserve", service.disk_reserve_bytes},
      {"staging age", uint64_t(service.staging_age_seconds) * 1000000},
      {"hold of an upload", uint64_t(service.hold_seconds) * 1000000},
      // The service names no constant for it: AStalledUploadGivesWayAfterTheTablesTime holds the
      // service to the table's value.
      {"a stalled upload gives way after", 0},
      {"listing view", uint64_t(kListingViewSeconds) * 1000000},
      {"first batches per station a second", service.first_batches_per_station},
      {"directory re-reads per station a second", service.rereads_per_station},
      {"directory re-reads in all a second", service.rereads},
      {"entries a reply carries at most", (kMaxMessage - kMessageHeadSize) / kListEntrySize},
      {"mail numbers", kMailNumberCount},
  };
  // The daemon hands its file service these three from its options.
  EXPECT_EQ(daemon.max_mail_size, service.max_mail_size);
  EXPECT_EQ(daemon.disk_reserve, service.disk_reserve_bytes);
  EXPECT_EQ(daemon.staging_age_seconds, service.staging_age_seconds);
  std::set<std::string> options;
  for (const station::OptionSpec& option : station::OptionTable()) options.insert(option.key);

  const Table table = TableUnder("Bounds");
  ASSERT_EQ(table.size(), bounds.size());
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string name = table.Cell(row, "Bound");
    ASSERT_EQ(bounds.count(name), 1u) << name;
    const std::string cell = table.Cell(row, "Default");
    uint64_t value = 0;
    // A cell that names the largest mail has to be sorted out before ByteCount, which would refuse
    // its words as a unit. " s" means seconds, so "5 s" becomes 5000000. ByteCount takes the rest,
    // including plain counts without a unit.
    if (cell.find("largest mail") != std::string::npos) {
      value = Integer(cell).value_or(0);  // a multiple of the largest mail
    } else if (cell.find(" s") != std::string::npos) {
      value = Microseconds(cell).value_or(0);
    } else {
      value = ByteCount(cell).value_or(0);
    }
    if (bounds.at(name) != 0) {
      EXPECT_EQ(value, bounds.at(name)) << name;
    }
    // RawCell and not Cell, because Quoted finds the options by their backquotes. The two dashes
    // are dropped for the lookup, as the keys come without them.
    for (const std::string& option : Quoted(table.RawCell(row, "Set by"))) {
      EXPECT_EQ(option.rfind("--", 0), 0u) << option;
      EXPECT_EQ(options.count(option.substr(2)), 1u) << name << ": tqnetd has no option " << option;
    }
  }
}

// The Default cell of a row of "Bounds".
std::string BoundCell(const std::string& bound) {
  const Table table = TableUnder("Bounds");
  for (size_t row = 0; row < table.size(); ++row) {
    if (table.Cell(row, "Bound") == bound) return table.Cell(row, "Default");
  }
  // The empty text returned below makes the callers' conversions fall back to 0, and their checks
  // for a value above 0 then stop the test.
  ADD_FAILURE() << "no bound \"" << bound << "\" in docs/protocol.md";
  return "";
}

TEST(BoundsTable, AStalledUploadGivesWayAfterTheTablesTime) {
  // The service's clock. The lambda below holds it by reference, so adding to `now` moves the
  // service's time without waiting; `now` has to outlive the client.
  int64_t now = 1'700'000'000;
  station::FileServiceSettings settings;
  settings.now = [&now] { return now; };
  ServiceClient client(settings);
  ASSERT_TRUE(client.ok());
  const int64_t stalled = int64_t(Microseconds(BoundCell("a stalled upload gives way after")).value_or(0) / 1000000);
  const uint64_t per_station = Integer(BoundCell("uploads under way per station")).value_or(0);
  ASSERT_GT(stalled, 0);
  ASSERT_GT(per_station, 0u);
  // Fills the station's allowance. Each write is a full block, which leaves its upload open; a
  // shorter one would end it and free the place.
  for (unsigned n = 0; n < per_station; ++n) {
    ASSERT_EQ(client.Field(client.Write(MailFileName(n), 0, Mail(kBlockSize, uint8_t(n))), "status"), 0u) << n;
  }
  const std::string next = MailFileName(unsigned(per_station));
  // All uploads were last written at the same moment. At exactly the table's time the new one is
  // still refused; one second more lets it in.
  now += stalled;
  EXPECT_EQ(client.Field(client.Write(next, 0, Mail(kBlockSize, 99)), "status"), uint64_t(kServiceWriteError))
      << "silent no longer than the table's time, no upload gives way";
  now += 1;
  EXPECT_EQ(client.Field(client.Write(next, 0, Mail(kBlockSize, 99)), "status"), 0u)
      << "silent longer, the station's least recently written upload gives way";
  unsigned ended = 0;
  for (unsigned n = 0; n < per_station; ++n) {
    // Tries to go on with each old upload; the one that gave way no longer takes its second block.
    // All are equally old, so the test counts the failures and leaves open which upload it has to
    // be.
    if (client.Field(client.Write(MailFileName(n), kBlockSize, Mail(kBlockSize, 1)), "status") != 0) ++ended;
  }
  EXPECT_EQ(ended, 1u);
}

TEST(BoundsTable, AReplyCarriesAtMostTheEntriesOfTheTable) {
  ServiceClient client;
  ASSERT_TRUE(client.ok());
  // These files go straight into the mailbox and not through an upload, so one byte is enough.
  // There have to be at least as many as a reply can carry, or the first check below would measure
  // the mailbox and not the reply.
  for (unsigned n = 0; n < 110; ++n) ASSERT_TRUE(testing::WriteWholeFile(client.mailbox() / MailFileName(n), "x"));
  uint64_t most = 0;
  const Table table = TableUnder("Bounds");
  for (size_t row = 0; row < table.size(); ++row) {
    if (table.Cell(row, "Bound") == "entries a reply carries at most") {
      most = Integer(table.Cell(row, "Default")).value_or(0);
    }
  }
  ASSERT_GT(most, 0u);
  EXPECT_EQ(client.Field(client.List(0, 200), "count"), most * kListEntrySize);
  EXPECT_EQ(client.Field(client.List(0, 5), "count"), 5 * kListEntrySize) << "never more than asked for";
}

TEST(BoundsTable, ALaterBatchTakesTheFirstBatchsViewForTheListingViewsTime) {
  int64_t now = 1'700'000'000;
  station::FileServiceSettings settings;
  settings.now = [&now] { return now; };
  ServiceClient client(settings);
  ASSERT_TRUE(client.ok());
  for (unsigned n = 0; n < 50; ++n) ASSERT_TRUE(testing::WriteWholeFile(client.mailbox() / MailFileName(n), "x"));
  uint64_t view_us = 0;
  const Table table = TableUnder("Bounds");
  for (size_t row = 0; row < table.size(); ++row) {
    if (table.Cell(row, "Bound") == "listing view") view_us = Microseconds(table.Cell(row, "Default")).value_or(0);
  }
  const int64_t view = int64_t(view_us / 1000000);
  ASSERT_GT(view, 0);

  ASSERT_EQ(client.Field(client.List(0, kListBatchEntries), "count"), kFullListCount);
  // Ten of the 50 mails go after the first batch has fixed its view, so the two views can be told
  // apart: from position 48 the old one still gives 50 - 48 = 2 entries.
  for (unsigned n = 0; n < 10; ++n) fs::remove(client.mailbox() / MailFileName(n));
  now += view;
  EXPECT_EQ(client.Field(client.List(kListBatchEntries, kListBatchEntries), "count"), 2 * kListEntrySize)
      << "within the view's time a later batch still sees the mails of the first";
  now += 1;
  // The new view holds the 40 mails left, and position 48 lies past its end, so nothing comes
  // back. The read a second earlier did not prolong the old view: its time runs from the first
  // batch.
  EXPECT_EQ(client.Field(client.List(kListBatchEntries, kListBatchEntries), "count"), 0u)
      << "past it the batch takes a view of its own";
}

}  // namespace
}  // namespace tq::protocol_doc

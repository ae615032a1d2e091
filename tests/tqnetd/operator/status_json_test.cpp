// `tqnetd status --json`: the facts of the text form as one JSON object,
// read back by a JSON reader; its members as tqnetd(8) documents them, and
// the running daemon's report the same as its text form.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device_socket.h"
#include "tests/support/held_port.h"
#include "tests/support/json_reader.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/station_daemon.h"
#include "tests/tqnetd/test_peer.h"
#include "tqnetd/operator/drop_counts.h"
#include "tqnetd/operator/status_json.h"
#include "tqnetd/operator/status_report.h"
#include "wire/device_frames.h"
#include "wire/station_datagram.h"

namespace tq::station {
namespace {

using testing::JsonValue;
using testing::ParseJson;

// A report as the event loop fills it: two drops of the station, one of a
// peer's, a round trip; names a JSON string must escape, one of UTF-8 and
// one of Shift-JIS bytes.
StatusFacts SomeFacts() {
  StatusReport report;
  report.Start(StatusReport::Station{"PC\"01\\", "[::1]:47101", true},
               {{"\xe6\x97\xa5\xe6\x9c\xac", "127.0.0.1:2"}, {"\x83\x5c\x01", "127.0.0.1:3"}}, 1000);
  report.Arrived(0);
  report.Heard(0, 2000);
  report.Sent(0);
  report.Sent(0);
  report.RoundTrip(0, 412, 3000);
  report.Dropped(DropKind::kNotAPeer, StatusReport::kNoPeer);
  report.Arrived(1);
  report.Dropped(DropKind::kBadSeal, 1);
  report.MailReceived();
  report.SetMailSizeLimit(4096);
  report.MailOverSizeLimit();
  report.MailOverSizeLimit();
  return report.Facts(8500, 3);
}

TEST(StatusJson, GivesTheFactsOfTheReportAsOneObject) {
  const std::string json = StatusJson(SomeFacts());
  EXPECT_EQ(json.find('\n'), std::string::npos) << "one line";
  JsonValue v;
  std::string why;
  ASSERT_TRUE(ParseJson(json, v, why)) << why << "\n" << json;
  EXPECT_EQ(v.Find("version")->number, 1);
  EXPECT_EQ(v.Find("station")->text, "PC\"01\\");
  EXPECT_EQ(v.Find("listen")->text, "[::1]:47101");
  EXPECT_TRUE(v.Find("sealed")->boolean);
  EXPECT_EQ(v.Find("up_seconds")->number, 7);
  EXPECT_EQ(v.Find("sessions")->number, 3);
  EXPECT_EQ(v.Find("mails_received")->number, 1);
  EXPECT_EQ(v.Find("mails_published")->number, 0);
  EXPECT_EQ(v.Find("mail_size_limit")->number, 4096);
  EXPECT_EQ(v.Find("mails_over_size_limit")->number, 2);
  const JsonValue* dropped = v.Find("dropped");
  ASSERT_EQ(dropped->members.size(), kDropKinds);
  EXPECT_EQ(dropped->Find("not_a_peer")->number, 1);
  EXPECT_EQ(dropped->Find("bad_seal")->number, 1);
  EXPECT_EQ(dropped->Find("over_budget")->number, 0);

  const JsonValue* peers = v.Find("peers");
  ASSERT_EQ(peers->items.size(), 2u);
  const JsonValue& heard = peers->items[0];
  EXPECT_EQ(heard.Find("name")->text, "\xe6\x97\xa5\xe6\x9c\xac") << "UTF-8 as it is";
  EXPECT_EQ(heard.Find("address")->text, "127.0.0.1:2");
  EXPECT_EQ(heard.Find("in")->number, 1);
  EXPECT_EQ(heard.Find("out")->number, 2);
  EXPECT_TRUE(heard.Find("heard")->boolean);
  EXPECT_EQ(heard.Find("heard_seconds_ago")->number, 6);
  EXPECT_EQ(heard.Find("round_trip_us")->number, 412);
  EXPECT_EQ(heard.Find("round_trip_seconds_ago")->number, 5);
  const JsonValue& other = peers->items[1];
  // Bytes that are no UTF-8: each above 0x7F as \u00XX; a control escaped.
  EXPECT_NE(json.find("\"name\":\"\\u0083\\\\\\u0001\""), std::string::npos) << json;
  EXPECT_EQ(other.Find("name")->text, "\xc2\x83\\\x01");
  EXPECT_FALSE(other.Find("heard")->boolean);
  EXPECT_TRUE(other.Find("heard_seconds_ago")->Is(JsonValue::Kind::kNull));
  EXPECT_TRUE(other.Find("round_trip_us")->Is(JsonValue::Kind::kNull));
  EXPECT_TRUE(other.Find("round_trip_seconds_ago")->Is(JsonValue::Kind::kNull));
  EXPECT_EQ(other.Find("dropped")->Find("bad_seal")->number, 1);
  EXPECT_EQ(heard.Find("dropped")->Find("bad_seal")->number, 0);
}

// The members tqnetd(8) lists under STATUS AS JSON, in its order: the
// station's, then (between .RS and .RE) a peer's; and the drop kinds it
// names.
struct Documented {
  std::vector<std::string> station, peer, kinds;
};

Documented DocumentedMembers() {
  std::ifstream page(TQ_SOURCE_DIR "/docs/man/tqnetd.8");
  std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  const size_t start = text.find(".SH STATUS AS JSON");
  const std::string section = text.substr(start, text.find(".SH ", start + 1) - start);
  Documented d;
  std::istringstream lines(section);
  bool in_peer = false, after_tp = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == ".RS") in_peer = true;
    if (line == ".RE") in_peer = false;
    if (after_tp && (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0)) {
      // ".B name" or ".BR a \", \" b": every word but the separators.
      std::istringstream words(line.substr(line.find(' ') + 1));
      for (std::string word; words >> word;) {
        if (word.find('"') == std::string::npos) (in_peer ? d.peer : d.station).push_back(word);
      }
    }
    after_tp = line == ".TP";
  }
  // The kinds: the names in the lines of the list after "for each blank".
  const size_t list = section.find("for each blank");
  std::istringstream kinds(section.substr(list, section.find("every kind present") - list));
  const std::regex name("[a-z]+(_[a-z]+)*");
  for (std::string line; std::getline(kinds, line);) {
    if (line.empty() || line[0] != '.') continue;
    for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) d.kinds.push_back(it->str());
  }
  return d;
}

TEST(StatusJson, HasExactlyTheMembersTqnetdsManualDocuments) {
  JsonValue v;
  std::string why;
  ASSERT_TRUE(ParseJson(StatusJson(SomeFacts()), v, why)) << why;
  const Documented documented = DocumentedMembers();
  EXPECT_EQ(v.Names(), documented.station);
  EXPECT_EQ(v.Find("peers")->items[0].Names(), documented.peer);
  EXPECT_EQ(v.Find("dropped")->Names(), documented.kinds);
  // A kind's member is its name in the text form, blanks as "_".
  for (size_t i = 0; i < kDropKinds; ++i) {
    std::string key = DropWords(static_cast<DropKind>(i));
    std::replace(key.begin(), key.end(), ' ', '_');
    EXPECT_EQ(v.Find("dropped")->Names()[i], key);
  }
}

// ---- the running daemon ---------------------------------------------------

const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";

std::string KeyFile(const testing::ScratchDir& dir) {
  const std::string path = dir / "lan.key";
  std::ofstream(path) << kKey << "\n";
  chmod(path.c_str(), 0600);
  return path;
}

testing::Finished Tqnetd(const std::vector<std::string>& args) { return testing::RunToEnd(TQNETD_BINARY, args); }

TEST(StatusJson, TheRunningDaemonReportsTheFactsOfItsTextForm) {
  testing::ScratchDir keys;
  const std::string key = KeyFile(keys);
  const int port_a = testing::FreeUdpPort(), port_b = testing::FreeUdpPort();
  testing::StationDaemon a(TQNETD_BINARY, "PC01", port_a,
                           {"--peer", "PC02=127.0.0.1:" + std::to_string(port_b), "--key-file", key});
  testing::StationDaemon b(TQNETD_BINARY, "PC02", port_b,
                           {"--peer", "PC01=127.0.0.1:" + std::to_string(port_a), "--key-file", key});
  ASSERT_TRUE(a.WaitReady()) << a.Log();
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  ASSERT_EQ(Tqnetd({"ping", "PC02", "-c", "1", "--device", a.device()}).exit_status, 0) << a.Log();
  testing::TestPeer stranger(0x7f000002);
  stranger.SendTo(a.port(), testing::PlainDatagram("PC02", "PC01", "mail", "file", "x"));
  ASSERT_TRUE(a.WaitForLog("datagram from an unknown station")) << a.Log();

  // The text, the JSON and the text again: when the two texts agree, nothing
  // moved between them, and the JSON must say what they say.
  testing::Finished before, json, after;
  for (int attempt = 0; attempt < 5; ++attempt) {
    before = Tqnetd({"status", "--device", a.device()});
    json = Tqnetd({"status", "--json", "--device", a.device()});
    after = Tqnetd({"status", "--device", a.device()});
    if (before.output == after.output) break;
  }
  ASSERT_EQ(json.exit_status, 0) << json.output;
  ASSERT_EQ(before.output, after.output);
  JsonValue v;
  std::string why;
  ASSERT_TRUE(ParseJson(json.output, v, why)) << why << "\n" << json.output;
  ASSERT_EQ(json.output.back(), '\n');
  const std::string& text = before.output;

  EXPECT_EQ(v.Find("station")->text, "PC01");
  EXPECT_EQ(v.Find("listen")->text, "127.0.0.1:" + std::to_string(port_a));
  EXPECT_TRUE(v.Find("sealed")->boolean);
  EXPECT_NE(text.find("station PC01 on " + v.Find("listen")->text + ", datagrams sealed"), std::string::npos) << text;
  EXPECT_NE(text.find(", " + v.Find("sessions")->text + " sessions open, mails received " +
                      v.Find("mails_received")->text + ", published " + v.Find("mails_published")->text),
            std::string::npos)
      << text;
  std::smatch limit;
  ASSERT_TRUE(std::regex_search(text, limit, std::regex("\nmails refused over the size limit of ([0-9]+)([KMG]?): ([0-9]+)\n")))
      << text;
  const int shift = limit[2] == "K" ? 10 : limit[2] == "M" ? 20 : limit[2] == "G" ? 30 : 0;
  EXPECT_EQ(v.Find("mail_size_limit")->number, std::stod(limit[1]) * (1 << shift));
  EXPECT_EQ(v.Find("mails_over_size_limit")->text, limit[3]);
  // Every kind that happened, as the text lists them.
  std::string kinds;
  for (const auto& [name, count] : v.Find("dropped")->members) {
    if (count.number == 0) continue;
    std::string words = name;
    std::replace(words.begin(), words.end(), '_', ' ');
    kinds += (kinds.empty() ? "" : ", ") + count.text + " " + words;
  }
  EXPECT_EQ(kinds, "1 not a peer");
  EXPECT_NE(text.find("\ndropped: " + kinds + "\n"), std::string::npos) << text;

  ASSERT_EQ(v.Find("peers")->items.size(), 1u);
  const JsonValue& pc02 = v.Find("peers")->items[0];
  EXPECT_EQ(pc02.Find("name")->text, "PC02");
  EXPECT_EQ(pc02.Find("address")->text, "127.0.0.1:" + std::to_string(port_b));
  EXPECT_TRUE(pc02.Find("heard")->boolean);
  EXPECT_TRUE(pc02.Find("heard_seconds_ago")->Is(JsonValue::Kind::kNumber));
  EXPECT_GT(pc02.Find("round_trip_us")->number, 0);
  EXPECT_TRUE(pc02.Find("round_trip_seconds_ago")->Is(JsonValue::Kind::kNumber));
  EXPECT_GE(pc02.Find("in")->number, 1);
  EXPECT_GE(pc02.Find("out")->number, 1);
  // The peer's line: its name and address, then its counts in and out.
  const std::regex row("PC02 +" + std::regex_replace(pc02.Find("address")->text, std::regex("\\."), "\\.") +
                       " .* " + pc02.Find("in")->text + " +" + pc02.Find("out")->text + "\n");
  EXPECT_TRUE(std::regex_search(text, row)) << text;
}

// A daemon from before the JSON form answers any report with its text: the
// command does not pass that off as JSON.
TEST(StatusJson, AnOlderDaemonsTextIsNotTakenForJson) {
  testing::ScratchDir dir;
  const std::string device = dir / "device";
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  device.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  chmod(device.c_str(), 0600);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread old_daemon([&] {
    const int client = accept(listener, nullptr, nullptr);
    std::array<uint8_t, tqnet::kMaxFrame> buffer;
    uint16_t type = 0;
    size_t size = 0;
    tqnet::ReceiveFrame(client, buffer, type, size, 0, false);
    tqnet::Frame text(tqnet::kReportText);
    const std::string line = "station PC01 on 127.0.0.1:47101\n";
    text.Append(line.data(), line.size());
    tqnet::SendFrame(client, text);
    tqnet::SendFrame(client, tqnet::Frame(tqnet::kReportEnd));
    close(client);
  });
  const testing::Finished status = Tqnetd({"status", "--json", "--device", device});
  old_daemon.join();
  close(listener);
  EXPECT_EQ(status.exit_status, 2);
  EXPECT_EQ(status.output, "tqnetd: the daemon at " + device + " gives no JSON report (an older tqnetd: restart it)\n");
}

}  // namespace
}  // namespace tq::station

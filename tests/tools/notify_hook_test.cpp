// tq-notify, the new-mail hook that raises a desktop notice: it names the
// sending station and the mail's first line in UTF-8, harmlessly, and does
// nothing at all where no desktop session runs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"
#include "tests/support/whole_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/station_daemon.h"
#include "tests/tools/tool_run.h"

namespace tq::testing {
namespace {

// A stand-in of notify-send: its arguments, one a line, and the session
// bus it was given, into $TQ_NOTIFY_LOG.
constexpr char kFakeNotifySend[] =
    "#!/bin/sh\n"
    "{ echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; for a in \"$@\"; do echo \"arg=$a\"; done; } >>\"$TQ_NOTIFY_LOG\"\n";

class NotifyHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // A PATH of the few programs the hook uses, so that a notify-send of
    // this machine is never the one found.
    std::filesystem::create_directories(dir_ / "bin");
    for (const char* tool : {"iconv", "tail", "head", "sed", "tr", "id", "sh", "env"}) {
      const std::string found = FindOnPath(tool);
      ASSERT_FALSE(found.empty()) << tool;
      std::filesystem::create_symlink(found, dir_ / ("bin/" + std::string(tool)));
    }
    std::filesystem::create_directories(dir_ / "runtime");
    // From PC02 (ソフト here), first line 件名：<b>&デモ with an escape
    // sequence and a tab in it.
    const std::string text = std::string("\x8c\x8f\x96\xbc\x81\x46<b>&\x83\x66\x83\x82\x1b[1m\tend\r\nsecond\r\n");
    dir_.Write("MLBOXFIL.000", std::string("\x1a\x00\x5c\x64\xa1\x58\x02", 7) + text);
  }
  void GiveNotifySend(const char* script = kFakeNotifySend) { dir_.Write("bin/notify-send", script, 0755); }
  ToolRun Notify(std::vector<std::string> environment, bool utf8 = true) {
    ToolCall call;
    call.argv = {TqNotifyPath(), dir_ / "MLBOXFIL.000", "\x83\x5c\x83\x74\x83\x67"};
    call.environment = {"PATH=" + (dir_ / "bin"), "TQ_NOTIFY_LOG=" + (dir_ / "notices"), "DBUS_SESSION_BUS_ADDRESS",
                        "XDG_RUNTIME_DIR=" + (dir_ / "runtime")};
    call.environment.insert(call.environment.end(), environment.begin(), environment.end());
    call.utf8 = utf8;
    return RunTool(call);
  }
  std::string Notices() const { return dir_.Read("notices"); }

  ScratchDir dir_;
};

const std::string kNotice =
    "arg=-a\narg=tqpost\narg=-c\narg=email.arrived\narg=--\n"
    "arg=TQ-NET mail from \xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88\n"
    "arg=\xe4\xbb\xb6\xe5\x90\x8d\xef\xbc\x9a&lt;b&gt;&amp;\xe3\x83\x87\xe3\x83\xa2[1m end\n";

TEST_F(NotifyHook, NamesTheSenderAndTheFirstLineInUtf8WhateverTheLocale) {
  GiveNotifySend();
  for (bool utf8 : {true, false}) {
    dir_.Write("notices", "");
    const ToolRun run = Notify({"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus"}, utf8);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(Notices(), "bus=unix:path=/run/user/1/bus\n" + kNotice) << (utf8 ? "UTF-8" : "C");
  }
}

// notify-send reads its options as GLib does, wherever they stand until a
// "--": this stand-in does the same, and writes each argument as an option
// or as a text (its options' values count as texts).
constexpr char kOptionReadingNotifySend[] =
    "#!/bin/sh\n"
    "texts_only=\n"
    "for a in \"$@\"; do\n"
    "  if [ -z \"$texts_only\" ] && [ \"$a\" = -- ]; then texts_only=1; continue; fi\n"
    "  case \"$texts_only$a\" in -?*) echo \"option=$a\" ;; *) echo \"text=$a\" ;; esac\n"
    "done >>\"$TQ_NOTIFY_LOG\"\n";

// The first line is the sender's text, and a line that looks like an option
// of notify-send is still the notice's body: it neither sets the notice's
// urgency or icon, nor makes the hook wait for the notice to close, nor
// takes the body's place.
TEST_F(NotifyHook, AFirstLineThatLooksLikeAnOptionIsTheBody) {
  GiveNotifySend(kOptionReadingNotifySend);
  for (const std::string line : {"--wait", "-u critical", "--icon=/etc/passwd", "--help", "-"}) {
    dir_.Write("MLBOXFIL.000", std::string("\x1a\x00\x5c\x64\xa1\x58\x02", 7) + line + "\r\nsecond\r\n");
    dir_.Write("notices", "");
    const ToolRun run = Notify({"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Notices(), "option=-a\ntext=tqpost\noption=-c\ntext=email.arrived\n"
                         "text=TQ-NET mail from \xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88\ntext=" + line + "\n")
        << line;
  }
}

TEST_F(NotifyHook, FindsTheSessionBusOfTheRuntimeDirectory) {
  GiveNotifySend();
  const std::string bus = dir_ / "runtime/bus";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(bus.size(), sizeof address.sun_path);
  bus.copy(address.sun_path, bus.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const ToolRun run = Notify({});
  close(fd);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Notices(), "bus=unix:path=" + bus + "\n" + kNotice);
}

TEST_F(NotifyHook, DoesNothingAndSaysNothingWithoutADesktopSession) {
  // No session bus at all.
  GiveNotifySend();
  ToolRun run = Notify({});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_FALSE(dir_.Exists("notices"));
  // A bus, but no notify-send.
  std::filesystem::remove(dir_ / "bin/notify-send");
  run = Notify({"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_FALSE(dir_.Exists("notices"));
}

TEST_F(NotifyHook, RaisesTheNoticeAsTheHookOfARealDaemon) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  GiveNotifySend();
  harness::StationLanOptions options;
  options.daemon_arguments = {"--on-mail", FindOnPath("env") + " PATH=" + (dir_ / "bin") + " TQ_NOTIFY_LOG=" +
                                               (dir_ / "notices") + " DBUS_SESSION_BUS_ADDRESS=unix:path=/x " +
                                               TqNotifyPath()};
  harness::StationLan lan(options);
  ASSERT_TRUE(lan.Start());
  ToolCall send;
  send.argv = {TqsendPath(), "PC02"};
  send.environment = {"TQNET_DEVICE=" + lan.DevicePath(0)};
  send.working_directory = lan.WorkDir(0);
  send.input = "\xe4\xbc\x9a\xe8\xad\xb0\nsecond line\n";  // 会議
  const ToolRun sent = RunTool(send);
  ASSERT_EQ(sent.exit_status, 0) << sent.out << sent.err;
  ASSERT_TRUE(WaitFor([&] { return dir_.Exists("notices"); }, 20)) << lan.DaemonLog(1);
  EXPECT_TRUE(WaitFor([&] { return Notices().find("arg=\xe4\xbc\x9a\xe8\xad\xb0\n") != std::string::npos; }))
      << Notices();
  EXPECT_EQ(Notices(), "bus=unix:path=/x\narg=-a\narg=tqpost\narg=-c\narg=email.arrived\narg=--\n"
                       "arg=TQ-NET mail from PC01\narg=\xe4\xbc\x9a\xe8\xad\xb0\n");
}

}  // namespace
}  // namespace tq::testing

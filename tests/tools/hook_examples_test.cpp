// The on-mail lines that docs/examples/tqnetd.conf shows for the shipped
// hooks, each given to a real station daemon as it stands: a mail sent to
// it comes into the Maildir, raises the notice, or both.
#include <filesystem>
#include <fstream>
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

// The example's commented "#on-mail = " lines that run tq-to-maildir or
// tq-notify, their values.
std::vector<std::string> ExampleHooks() {
  std::ifstream example(TQ_SOURCE_DIR "/docs/examples/tqnetd.conf");
  std::vector<std::string> hooks;
  const std::string prefix = "#on-mail = ";
  for (std::string line; std::getline(example, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string value = line.substr(prefix.size());
    if (value.find("tq-to-maildir") != std::string::npos || value.find("tq-notify") != std::string::npos) {
      hooks.push_back(value);
    }
  }
  return hooks;
}

constexpr char kFakeNotifySend[] = "#!/bin/sh\nprintf '%s|' \"$@\" >>\"$TQ_NOTIFY_LOG\"\n";

TEST(HookExamples, EveryShippedHookLineOfTheExampleWorksOnARealDaemon) {
  TQ_SKIP_UNLESS_BUILT("tqnetd");
  const std::vector<std::string> hooks = ExampleHooks();
  ASSERT_GE(hooks.size(), 3u) << "the example shows each hook and both together";
  for (const std::string& hook : hooks) {
    SCOPED_TRACE(hook);
    // The hooks as installed: found on PATH, the Maildir in HOME, a
    // notify-send stand-in on a session bus.
    ScratchDir home;
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_symlink(TqToMaildirPath(), home / "bin/tq-to-maildir");
    std::filesystem::create_symlink(TqNotifyPath(), home / "bin/tq-notify");
    home.Write("bin/notify-send", kFakeNotifySend, 0755);
    harness::StationLanOptions options;
    options.daemon_arguments = {"--on-mail", FindOnPath("env") + " HOME=" + home.path() + " PATH=" + (home / "bin") +
                                                 ":/usr/bin:/bin DBUS_SESSION_BUS_ADDRESS=unix:path=/x TQ_NOTIFY_LOG=" +
                                                 (home / "notices") + " " + hook};
    harness::StationLan lan(options);
    ASSERT_TRUE(lan.Start());
    ToolCall send;
    send.argv = {TqsendPath(), "2"};
    send.environment = {"TQNET_DEVICE=" + lan.DevicePath(0)};
    send.working_directory = lan.WorkDir(0);
    send.input = "Lunch at noon\n";
    const ToolRun sent = RunTool(send);
    ASSERT_EQ(sent.exit_status, 0) << sent.out << sent.err;
    ASSERT_TRUE(WaitFor([&] { return lan.DaemonLog(1).find("exited with status") != std::string::npos; }, 20))
        << lan.DaemonLog(1);
    EXPECT_NE(lan.DaemonLog(1).find("exited with status 0"), std::string::npos) << lan.DaemonLog(1);
    const bool maildir = hook.find("tq-to-maildir") != std::string::npos;
    const bool notice = hook.find("tq-notify") != std::string::npos;
    EXPECT_EQ(harness::FileNames(home / "Maildir/new").size(), maildir ? 1u : 0u);
    if (maildir) {
      const std::string message = ReadWholeFile(home / "Maildir/new/" + harness::FileNames(home / "Maildir/new")[0]);
      EXPECT_NE(message.find("\nSubject: Lunch at noon\n"), std::string::npos) << message;
    }
    EXPECT_EQ(home.Read("notices"), notice ? "-a|tqpost|-c|email.arrived|--|TQ-NET mail from PC01|Lunch at noon|" : "");
  }
}

}  // namespace
}  // namespace tq::testing

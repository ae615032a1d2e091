// The terminal test harness: runs the real programs as a user would and
// reads the screen they draw.
//
//   ScreenModel  (screen_model.h)  an 80 x 25 terminal fed with output bytes:
//                the cursor escapes, CR/LF, Shift-JIS or UTF-8 text, wrap
//                and scroll; texts of rows and positions, a dump.
//   PtySession   (pty_session.h)   a program under a pseudo-terminal: type
//                keys, wait (always with a timeout) for a text, a position,
//                a screen or the end, read its exit status and raw output.
//   StationLan   (station_lan.h)   N station daemons on 127.0.0.1 with their
//                mailboxes and customization files, and tqpost at any of
//                them.
//   UdpRelay     (udp_relay.h)     stands on the line between two stations
//                and loses the datagrams a test names.
//   fixtures/    fake_pager.sh and fake_editor.sh, the pager and editor
//                stand-ins that StationLan puts in every TQPOST.CFG.
//
// A test of the whole program:
//
//   TEST(Mail, ...) {
//     TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
//     tq::harness::StationLan lan;          // PC01 = 1, PC02 = 2
//     ASSERT_TRUE(lan.Start());
//     auto pc01 = lan.OpenTqpost(0);
//     ASSERT_TRUE(pc01->WaitForTextAt(24, 15, prompt));
//     pc01->Type("0\r");
//     ASSERT_TRUE(pc01->WaitForExit());
//     EXPECT_EQ(pc01->ExitCode(), 0);
//   }
//
// Texts given to and taken from the harness are Shift-JIS bytes unless a
// name says UTF-8.
#ifndef TQ_TESTS_HARNESS_HARNESS_H_
#define TQ_TESTS_HARNESS_HARNESS_H_

#include "tests/harness/pty_session.h"
#include "tests/harness/screen_model.h"
#include "tests/harness/station_lan.h"
#include "tests/harness/udp_relay.h"

#endif  // TQ_TESTS_HARNESS_HARNESS_H_

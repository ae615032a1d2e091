// UDP ports of 127.0.0.1 for the station daemons of a test.
//
// A port found free and let go again can be taken by anyone before the
// daemon binds it: another test's station that found the same port, or any
// socket the kernel gives an ephemeral port.  So a test's port stays bound
// by the test process until a daemon is started on it, and the daemon gets
// that very socket (tqnetd --listen-fd) instead of binding the port anew.
#ifndef TQ_TESTS_SUPPORT_HELD_PORT_H_
#define TQ_TESTS_SUPPORT_HELD_PORT_H_

#include <string>
#include <vector>

namespace tq::testing {

// A port of 127.0.0.1 held for a daemon: bound by this process until it is
// handed over, so never one that is held already.
int FreeUdpPort();

// The held socket of port, no longer held: the caller owns it.  -1 when the
// port is not held.  TakeHeldSocket(FreeUdpPort()) is a socket of its own
// on a free port.
int TakeHeldSocket(int port);

// The first of count consecutive ports of 127.0.0.1 that are free now, below
// the range the system hands out by itself (where FreeUdpPort's and every
// other test's ports come from), not held: for a program that binds them
// itself (the demo's run.sh), which another process may beat to them.  0
// when none are found.
int FreeConsecutiveUdpPorts(int count);

// The descriptor number a handed-over socket has in the daemon.
constexpr int kInheritedSocket = 3;

// Hands a held port over to the daemon that argv starts: when argv holds
// "--listen" "127.0.0.1:PORT" and PORT is held, those two become
// "--listen-fd" "3" and the held socket is returned (no longer held; the
// caller passes it to the child and then closes its own copy).  -1 when
// there is nothing to hand over: a port not held (handed over before, as
// when a daemon is started again, or bound by someone else) is bound by its
// number.
int HandOverHeldPort(std::vector<std::string>& argv);

// In a forked child, before exec: makes socket descriptor 3 of the child,
// open across exec.  Does nothing for -1.  Only async-signal-safe calls.
// False when it cannot.
bool PassSocketToChild(int socket);

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_HELD_PORT_H_

// Whose a device socket is, for telling a user why no station daemon of
// theirs answers at a path: a daemon serves its own user alone, and the
// program talks only to a device of its own user, so on another user's
// device both ends refuse and, unless told, the user sees only "no daemon".
#ifndef TQ_PLATFORM_DEVICE_OWNER_H_
#define TQ_PLATFORM_DEVICE_OWNER_H_

#include <string>

namespace tq::tqnet {

// The user id of the user whose device `path` is, when that is another user
// than this process's: the socket's owner, or where the socket cannot be
// looked at (a directory this user may not enter), its directory's.  -1
// when it is this user's, or nothing is there.
long OtherUserOfDevice(const std::string& path);

// The program's line for a device of another user, on standard error in
// the terminal's character set: "TQ-NET のデバイスは他のユーザー (uid N) のものです。"
void SayDeviceOfAnotherUser(long uid);

}  // namespace tq::tqnet

#endif  // TQ_PLATFORM_DEVICE_OWNER_H_

// Program paths to host paths: every "\" becomes "/", so a path the program
// builds as directory + "\" + name names the same file on POSIX.
#ifndef TQ_PLATFORM_HOST_PATH_H_
#define TQ_PLATFORM_HOST_PATH_H_

#include <array>
#include <climits>
#include <cstddef>

namespace tq {

// The room the host gives a path name, its NUL included.  Names that only
// this host uses (the customization file's, a document's) have all of it;
// the 80-byte fields stay where a file or packet format fixes them.
#ifdef PATH_MAX
constexpr size_t kMaxHostPath = PATH_MAX;
#else
constexpr size_t kMaxHostPath = 4096;
#endif
using HostPath = std::array<char, kMaxHostPath>;

// False (and an empty result) when the path is null, empty or too long.
bool ToHostPath(const char* program_path, HostPath& host_path);

}  // namespace tq

#endif  // TQ_PLATFORM_HOST_PATH_H_

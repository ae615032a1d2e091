// Program paths to host paths: every "\" becomes "/", so a path the program
// builds as directory + "\" + name names the same file on POSIX.
#ifndef TQ_PLATFORM_HOST_PATH_H_
#define TQ_PLATFORM_HOST_PATH_H_

#include <array>
#include <cstddef>

namespace tq {

constexpr size_t kMaxHostPath = 4096;
using HostPath = std::array<char, kMaxHostPath>;

// False (and an empty result) when the path is null, empty or too long.
bool ToHostPath(const char* program_path, HostPath& host_path);

}  // namespace tq

#endif  // TQ_PLATFORM_HOST_PATH_H_

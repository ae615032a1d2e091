/*
 * Copies a path into a fixed buffer, turning separators on the way.
 */
#include "platform/host_path.h"

namespace tq {

bool ToHostPath(const char* program_path, HostPath& host_path) {
  host_path[0] = 0;
  if (program_path == nullptr || program_path[0] == 0) return false;
  size_t i = 0;
  for (; program_path[i] != 0; ++i) {
    // One place is kept for the NUL: 4096 places hold 4095 characters.
    if (i + 1 >= host_path.size()) {
      host_path[0] = 0;
      return false;
    }
    host_path[i] = program_path[i] == '\\' ? '/' : program_path[i];
  }
  host_path[i] = 0;
  return true;
}

}  // namespace tq

// The tests' one whole-file reader and writer.
#ifndef TQ_TESTS_SUPPORT_WHOLE_FILES_H_
#define TQ_TESTS_SUPPORT_WHOLE_FILES_H_

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tq::testing {

// Leave the mode as it is (or as the umask makes a new file).
inline constexpr mode_t kKeepMode = static_cast<mode_t>(-1);

// A file's bytes; empty, and *ok false, when it cannot be opened.
inline std::string ReadWholeFile(const std::filesystem::path& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes as the whole file (made or truncated), then sets its mode
// unless it is kKeepMode; false when any of it fails.
inline bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = kKeepMode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return false;
  return mode == kKeepMode || chmod(path.c_str(), mode) == 0;
}

inline bool WriteWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                           mode_t mode = kKeepMode) {
  return WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_WHOLE_FILES_H_

/*
 * Recognises a DEL command line and deletes the files its pattern names. ParseDelCommand checks
 * the line from left to right and hands over the bare pattern; DeleteMatchingFiles joins directory
 * and pattern into a search on the given FileSystem. The two share no state, so the caller carries
 * the pattern between them.
 */
#include "platform/del_command.h"

#include <cstring>
#include <string>
#include <vector>

namespace tq {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-insensitive prefix test; advances text past the word.
bool TakeWord(const char*& text, const char* word) {
  const char* p = text;
  for (; *word != 0; ++word, ++p) {
    // The end of the text fails here too, since NUL differs from each letter of the word; text
    // then stays where it was.
    if (Upper(*p) != *word) return false;
  }
  text = p;
  return true;
}

}  // namespace

bool ParseDelCommand(const char* line, DelPattern& pattern) {
  if (line == nullptr) return false;
  const char* p = line;
  while (IsBlank(*p)) ++p;
  if (!TakeWord(p, "DEL") || !IsBlank(*p)) return false;
  while (IsBlank(*p)) ++p;
  const char* start = p;
  while (*p != 0 && !IsBlank(*p) && *p != '>' && *p != '\r' && *p != '\n') ++p;
  size_t length = static_cast<size_t>(p - start);
  // The array must hold the NUL as well, so 127 characters is the longest pattern. A refused line
  // leaves pattern untouched.
  if (length == 0 || length >= pattern.size()) return false;
  for (const char* q = start; q < p; ++q) {
    if (*q == '\\' || *q == '/' || *q == ':') return false;
  }
  while (IsBlank(*p)) ++p;
  if (*p == '>') {
    ++p;
    while (IsBlank(*p)) ++p;
    if (!TakeWord(p, "NUL")) return false;
  }
  while (IsBlank(*p) || *p == '\r' || *p == '\n') ++p;
  if (*p != 0) return false;
  std::memcpy(pattern.data(), start, length);
  pattern[length] = 0;
  return true;
}

int DeleteMatchingFiles(FileSystem& files, const char* directory, const char* pattern) {
  std::string search = directory != nullptr ? directory : "";
  if (!search.empty() && search.back() != '\\' && search.back() != '/') search += '\\';
  std::string prefix = search;
  search += pattern;

  // Names first, deletions after, so the search never sees its own work.
  std::vector<std::string> doomed;
  FindData data{};
  for (int16_t r = files.FindFirst(search.c_str(), 0x00, data); r == 0; r = files.FindNext(data)) {
    // An MS-DOS search mask does not hold back read-only entries, so the attribute byte is tested
    // here as well.
    if ((data[kFindAttributeOffset] & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory)) != 0) continue;
    doomed.push_back(prefix + reinterpret_cast<const char*>(&data[kFindNameOffset]));
  }
  int deleted = 0;
  // A file that cannot be deleted is left out of the count, and the rest are still tried.
  for (const std::string& path : doomed) deleted += files.Delete(path.c_str()) == 0 ? 1 : 0;
  return deleted;
}

}  // namespace tq

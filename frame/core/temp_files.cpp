#include "frame/core/temp_files.h"

#include <cstring>

#include "frame/core/screen.h"
#include "platform/program_exit.h"

namespace tq {

TempName TempFileName{};
FileHandle TempStream = kNoFile;

namespace {

constexpr size_t kTemplateLength = 8;
constexpr size_t kVariedLength = kTempVariedLength;
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint32_t kRadix = sizeof kDigits - 1;

std::array<char, kTemplateLength + 1> TempNameBuffer = {'M', 'L', 'X', 'X', 'X', 'X', 'X', 'X', '\0'};

bool TemplateUsable(const char* name_template) {
  if (name_template == nullptr) return false;
  for (size_t i = 0; i < kTemplateLength; ++i) {
    if (name_template[i] == '\0') return false;
    if (i >= kTemplateLength - kVariedLength && name_template[i] != 'X') return false;
  }
  return name_template[kTemplateLength] == '\0';
}

[[noreturn]] void CannotCreate() {
  // "テンポラリーファイルが作成できません。処理を中断します。"
  StdoutText("\x83" "e\x83\x93\x83|\x83\x89\x83\x8a\x81[\x83t\x83@\x83" "C\x83\x8b\x82\xaa\x8d\xec\x90\xac"
             "\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81" "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5"
             "\x82\xdc\x82\xb7\x81" "B\n");
  StdoutText("\n");
  ExitProgram(-1);
}

const char* CreateFromTemplate(const char* name_template, bool held) {
  if (!TemplateUsable(name_template)) CannotCreate();
  std::memcpy(TempNameBuffer.data(), name_template, kTemplateLength);
  TempNameBuffer[kTemplateLength] = '\0';
  FileSystem& files = TheFileSystem();
  for (uint32_t candidate = 0; candidate < kTempCandidates; ++candidate) {
    SpellTempCandidate(candidate, TempNameBuffer.data() + kTemplateLength - kVariedLength);
    // Exclusive creation: a name someone holds already, or a link planted
    // under it, is passed over rather than opened.
    const char* name = TempNameBuffer.data();
    FileHandle file = held ? files.CreateHeld(name) : files.CreateExclusive(name);
    if (file == kNoFile && held && files.RemoveLeftover(name)) file = files.CreateHeld(name);
    if (file != kNoFile) {
      files.RemoveAtEnding(name, false);
      TempStream = file;
      return name;
    }
  }
  CannotCreate();
}

}  // namespace

const char* CreateTempFile(const char* name_template) { return CreateFromTemplate(name_template, false); }

const char* CreateHeldTempFile(const char* name_template) { return CreateFromTemplate(name_template, true); }

void ClearLeftoverTempFiles(const char* name_template) {
  if (!TemplateUsable(name_template)) return;
  std::array<char, kTemplateLength + 1> pattern{};
  std::memcpy(pattern.data(), name_template, kTemplateLength - kVariedLength);
  std::memset(pattern.data() + kTemplateLength - kVariedLength, '?', kVariedLength);
  FileSystem& files = TheFileSystem();
  FindData data{};
  // The search takes the directory's names as they stand when it begins.
  for (int16_t found = files.FindFirst(pattern.data(), 0x00, data); found == 0; found = files.FindNext(data)) {
    const char* name = reinterpret_cast<const char*>(&data[kFindNameOffset]);
    if (TemplateCanGive(name_template, name)) files.RemoveLeftover(name);
  }
}

void DeleteTempFile(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  // Taken back first: once the name is free another program may make a
  // file under it, and that one is not ours to remove.
  TheFileSystem().ForgetAtEnding(name);
  TheFileSystem().Delete(name);
}

bool TemplateCanGive(const char* name_template, const char* name) {
  if (!TemplateUsable(name_template) || name == nullptr) return false;
  for (size_t i = 0; i < kTemplateLength - kVariedLength; ++i) {
    if (name[i] != name_template[i]) return false;
  }
  return IsTempCandidate(name + kTemplateLength - kVariedLength) && name[kTemplateLength] == '\0';
}

void SpellTempCandidate(uint32_t candidate, char* varied) {
  for (size_t i = kVariedLength; i > 0; --i) {
    varied[i - 1] = kDigits[candidate % kRadix];
    candidate /= kRadix;
  }
}

bool IsTempCandidate(const char* varied) {
  // The six characters read back as the candidate's number (36 to the 6th
  // fits 32 bits): a name of the user's own such as "TPREPORT" is no
  // candidate the program ever tries.
  uint32_t candidate = 0;
  for (size_t i = 0; i < kVariedLength; ++i) {
    const char* digit = varied[i] == '\0' ? nullptr : std::strchr(kDigits, varied[i]);
    if (digit == nullptr) return false;
    candidate = candidate * kRadix + static_cast<uint32_t>(digit - kDigits);
  }
  return candidate < kTempCandidates;
}

}  // namespace tq

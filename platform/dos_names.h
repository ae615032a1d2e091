// MS-DOS file names on a POSIX file system: which names of a directory the
// program can see (8.3 names), wildcard matching with DOS semantics, and the
// order in which a directory search reports names.
//
// Matching works on the 11-character form of a name (8 base characters and 3
// extension characters, padded with blanks): "*" fills the rest of its part
// with "?", and "?" matches any character, the padding included, so
// "MLBOXFIL.*" matches MLBOXFIL.001 and also MLBOXFIL with no extension.
// Letters are compared without regard to case; the second byte of a
// Shift-JIS double-byte character is never folded.
#ifndef TQ_PLATFORM_DOS_NAMES_H_
#define TQ_PLATFORM_DOS_NAMES_H_

namespace tq {

// True when name is an 8.3 name: a base of 1 to 8 bytes, at most one dot,
// and after it an extension of 1 to 3 bytes; no blank, control byte or any
// of  " * + , / : ; < = > ? [ \ ] |  and no DEL byte.
bool FitsDosName(const char* name);

// A dot file stands for a hidden file: its name is judged and matched
// without the leading dot, while the whole name as stored on disk must still
// fit the 12 characters of a find-data name.  "." and ".." are never
// reported.
bool IsReportableName(const char* name);
const char* NameForMatching(const char* name);

// DOS wildcard match of a name against a pattern (the last part of a path).
bool MatchesDosPattern(const char* pattern, const char* name);

// Name order of a directory search: letters without regard to case, then
// the bytes as stored (so the order is total and stable).
int CompareDosNames(const char* left, const char* right);

}  // namespace tq

#endif  // TQ_PLATFORM_DOS_NAMES_H_

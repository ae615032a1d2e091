// tq-to-maildir [MAILDIR] MAILFILE STATION: the new-mail hook that puts a
// mail into the user's Maildir (default ~/Maildir) as an RFC 5322 message
// (docs/man/tq-to-maildir.1).  The daemon's on-mail setting names it, and
// the daemon adds MAILFILE and STATION, the mail's path and its sending
// station; run by hand, it takes a mail file already in a mailbox.
//
// One line on standard output (which the daemon logs) says where the
// message went; exit status 0 when it was delivered or already was there,
// 1 when it could not be (said on standard error), 2 for a usage mistake.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/maildir/maildir.h"
#include "tools/reading/mail_file_reading.h"
#include "tools/reading/terminal_text.h"

namespace tq {
namespace {

constexpr char kUsage[] = "usage: tq-to-maildir [MAILDIR] MAILFILE STATION\n";

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string maildir;
  if (argc == 4) {
    maildir = argv[1];
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) {
      std::fputs("tq-to-maildir: no home directory for the default ~/Maildir; name the Maildir\n", stderr);
      return 2;
    }
    maildir = home + "/Maildir";
  }
  const std::string mail_path = argv[argc - 2];
  MailFacts facts;
  facts.station = argv[argc - 1];
  facts.mail_name = BaseName(mail_path);
  const MailFileRead read = ReadMailFile(mail_path.c_str(), facts.mail);
  if (read != MailFileRead::kRead) {
    std::fprintf(stderr, "tq-to-maildir: %s %s\n", CaretControls(mail_path).c_str(), MailFileReadText(read));
    return 1;
  }
  Message message;
  if (!BuildMessage(facts, message)) {
    std::fputs("tq-to-maildir: no memory for the message's digest\n", stderr);
    return 1;
  }
  std::string where, why;
  switch (DeliverToMaildir(maildir, message, where, why)) {
    case MaildirResult::kDelivered:
      std::printf("tq-to-maildir: %s delivered as %s\n", CaretControls(facts.mail_name).c_str(),
                  CaretControls(where).c_str());
      return 0;
    case MaildirResult::kAlreadyThere:
      std::printf("tq-to-maildir: %s is in the Maildir already, as %s\n", CaretControls(facts.mail_name).c_str(),
                  CaretControls(where).c_str());
      return 0;
    case MaildirResult::kFailed: break;
  }
  std::fprintf(stderr, "tq-to-maildir: %s\n", CaretControls(why).c_str());
  return 1;
}

}  // namespace
}  // namespace tq

int main(int argc, char** argv) { return tq::Run(argc, argv); }

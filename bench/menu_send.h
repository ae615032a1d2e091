// tqpost itself sending a mail from its menu, as a user does: on a
// pseudo-terminal, choice 1 with the document and the recipient given on
// its command line, Enter at the send question; timed from that Enter to
// the moment its screen shows that the delivery has ended, and its peak
// resident memory read before it quits.
#ifndef TQ_BENCH_MENU_SEND_H_
#define TQ_BENCH_MENU_SEND_H_

#include <sys/types.h>

#include <string>

namespace tq::bench {

// Where tqpost runs: its station and the recipient's (the TQPOST.CFG
// machines 1 and 2) and its daemon's device.
struct ProgramSetting {
  std::string tqpost;  // absolute path
  std::string home;    // a directory to make, tqpost's working directory
  std::string own_name, own_mailbox;
  std::string other_name, other_mailbox;
  std::string device;
  std::string locale = "C";  // LANG and LC_ALL: in a UTF-8 one the console converts
};

// Makes the home directory and its TQPOST.CFG.
bool PrepareProgramHome(const ProgramSetting& setting);

// What one send gave.
struct MenuSend {
  bool delivered = false;  // the closing message of a delivery was shown
  double seconds = -1;     // from the Enter to that message
  double composing = -1;   // from the Enter to the message that the blocks begin
  long peak_kib = -1;      // VmHWM after the delivery
  std::string mapped;      // MappedLibraries (resident_memory.h)
  std::string resident;    // ResidentByMapping at the end of the delivery
};

// Starts tqpost in the home with `document` (a file of the home) and
// machine 2 as the recipient, sends it from the menu (on a LAN with a key
// the program seals every datagram itself), and quits.
MenuSend SendFromMenu(const ProgramSetting& setting, const std::string& document);

}  // namespace tq::bench

#endif  // TQ_BENCH_MENU_SEND_H_

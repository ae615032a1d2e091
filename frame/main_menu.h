// The main menu: title lines, the four entries, the new-mail notice and the
// choice.
#ifndef TQ_FRAME_MAIN_MENU_H_
#define TQ_FRAME_MAIN_MENU_H_

#include <array>
#include <cstddef>

namespace tq {

// The functions behind choices 1 to 3, in that order: send a mail, read
// unread mail, read saved mail.
using MenuHandler = void (*)();
constexpr size_t kMenuHandlerCount = 3;
extern std::array<MenuHandler, kMenuHandlerCount> MenuHandlers;

void ShowMainMenu();
// Returns when the user chooses 0.  While it waits for a choice it looks
// for new mail every kLookIntervalMs (line_input.h), and a mail that
// arrives brings the notice at row 1, column 58; the cursor stays in the
// choice field and no key is taken.
void MenuLoop();

}  // namespace tq

#endif  // TQ_FRAME_MAIN_MENU_H_

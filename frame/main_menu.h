// The main menu: title lines, the four entries, the new-mail notice and the
// choice.
#ifndef TQ_FRAME_MAIN_MENU_H_
#define TQ_FRAME_MAIN_MENU_H_

namespace tq {

void ShowMainMenu();
// Returns when the user chooses 0.
void MenuLoop();

}  // namespace tq

#endif  // TQ_FRAME_MAIN_MENU_H_

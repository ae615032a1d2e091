// The first line of a mail as the mail list shows it: read up to its
// column's width of bytes, which can end in the first byte of a double-byte
// character whose second byte was not read.  Shown like that, the terminal
// would take the next byte written (the cursor escape of the next row) as
// the character's second byte and show a "?" or a wrong character.
#ifndef TQ_MAILBOX_LIST_TEXT_H_
#define TQ_MAILBOX_LIST_TEXT_H_

namespace tq {

// Ends text (NUL-terminated Shift-JIS) before a last character of which only
// the first byte is there.  The text is walked from its start, since a
// second byte may look like a first one (0x88 0x9F is "亜").  The column's
// padding then puts a blank where the character would have begun.
void EndBeforeSplitCharacter(char* text);

}  // namespace tq

#endif  // TQ_MAILBOX_LIST_TEXT_H_

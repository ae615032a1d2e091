// What a tool beside tqpost reads of the program's files: TQPOST.CFG's
// machines, a mail file's header and text, its stamp as a date, and
// Shift-JIS text made fit for the terminal.  tqcat (tools/reading/main.cpp) shows
// mail files with them.
#ifndef TQ_TOOLS_READING_READING_H_
#define TQ_TOOLS_READING_READING_H_

#include "tools/reading/machine_names.h"
#include "tools/reading/mail_file_reading.h"
#include "tools/reading/stamp_text.h"
#include "tools/reading/terminal_text.h"

#endif  // TQ_TOOLS_READING_READING_H_

// What a tool beside tqpost reads of the program's files: TQPOST.CFG's
// machines, a mail file's header and text, its stamp as a date, and
// Shift-JIS text made fit for the terminal.  tqcat (reading/main.cpp) shows
// mail files with them.
#ifndef TQ_READING_READING_H_
#define TQ_READING_READING_H_

#include "reading/machine_names.h"
#include "reading/mail_file_reading.h"
#include "reading/stamp_text.h"
#include "reading/terminal_text.h"

#endif  // TQ_READING_READING_H_

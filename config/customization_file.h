// Reading the customization file TQPOST.CFG, found in the current directory
// or along PATH.
#ifndef TQ_CONFIG_CUSTOMIZATION_FILE_H_
#define TQ_CONFIG_CUSTOMIZATION_FILE_H_

namespace tq {

// Fills MachineTable, EditorCommand, PagerCommand and TitleLines; ends the
// program with its message and status -1 on a fatal error.
void ReadCustomizationFile();

// Ends the text at its first carriage return.
void CutAtCarriageReturn(char* text);

}  // namespace tq

#endif  // TQ_CONFIG_CUSTOMIZATION_FILE_H_

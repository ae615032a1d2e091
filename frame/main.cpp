#include "frame/startup.h"

// A fatal error or the usage text ends the process inside RunProgram; what
// comes back here is the status of a regular end.
int main(int argc, char** argv) { return tq::RunProgram(argc, argv); }

# Wrong-way includes of today, each still to be mended by the package named
# in its block: "file>include".  Each package deletes its own block when it
# mends them; the last one deletes this file and its reading in
# cmake/check_layers.cmake and CMakeLists.txt.

# WP2: tqnetd takes the file-service formats from wire/, not from transfer/ or mailbox/.
list(APPEND TQ_LAYERS_KNOWN
  tqnetd/device_server.cpp>transfer/packets.h
  tqnetd/dos_entry.cpp>transfer/packets.h
  tqnetd/dos_entry.h>mailbox/mail_file.h
  tqnetd/file_service.cpp>transfer/packets.h
  tqnetd/station.cpp>transfer/packets.h)

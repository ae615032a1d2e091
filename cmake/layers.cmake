# Who may include whom: the layers of docs/design.md, written once.  Read by
# cmake/check_layers.cmake.
#
# A unit is a folder, named from the project root.  Its files are the files
# below it that lie in no deeper unit's folder: frame/core/ is a unit of its
# own inside frame/, and tqnetd/file_service/ one inside tqnetd/.  Each row
# gives the folder, the folders its files may include besides their own
# (MAY), and the targets built from its files, the library that others link
# first (TARGETS).  The rows go from the bottom up.

set(TQ_LAYER_UNITS)
macro(tq_unit folder)
  cmake_parse_arguments(tq_unit_row "" "" "MAY;TARGETS" ${ARGN})
  list(APPEND TQ_LAYER_UNITS ${folder})
  set(${folder}_MAY ${tq_unit_row_MAY})
  set(${folder}_TARGETS ${tq_unit_row_TARGETS})
endmacro()

# The formats (bytes only), and above them the seal, the LAN key and the
# path that takes or drops a datagram (libcrypto).
tq_unit(wire                                                                TARGETS tq_wire)
tq_unit(wire/seal       MAY wire                                            TARGETS tq_wire_seal)
# The operating system's seam.
tq_unit(platform        MAY wire wire/seal                                  TARGETS tq_platform)

# tqpost, from its bottom (screen, line input, frame state, temporary files)
# to its top (start-up, the main menu).
tq_unit(frame/core      MAY wire platform                                   TARGETS tq_frame_core)
tq_unit(lan             MAY wire platform                                   TARGETS tq_lan)
tq_unit(config          MAY wire platform frame/core                        TARGETS tq_config)
tq_unit(transfer        MAY wire platform lan                               TARGETS tq_transfer)
tq_unit(mailbox         MAY wire platform frame/core config                 TARGETS tq_mailbox)
tq_unit(compose         MAY wire platform frame/core config lan transfer mailbox
                                                                            TARGETS tq_compose)
tq_unit(frame           MAY wire platform frame/core config lan transfer mailbox compose
                                                                            TARGETS tq_frame tqpost)

# The programs beside tqpost, each on the program's units: what a tool reads
# of the program's files (tqcat), sending from scripts (tqsend, which uses
# reading for names and texts), and a mail into a Maildir (tq-to-maildir,
# which reads mail files as reading does).
tq_unit(tools/reading   MAY wire platform frame/core config                 TARGETS tq_reading tqcat)
tq_unit(tools/send      MAY wire platform frame/core config lan transfer mailbox compose tools/reading
                                                                            TARGETS tq_send tqsend)
tq_unit(tools/maildir   MAY wire platform tools/reading                     TARGETS tq_maildir tq-to-maildir)

# The station daemon: the file service and the operator's side, on wire and
# platform alone, and the station above them.
tq_unit(tqnetd/file_service  MAY wire platform                              TARGETS tq_file_service)
tq_unit(tqnetd/operator      MAY wire platform                              TARGETS tq_operator)
tq_unit(tqnetd          MAY wire wire/seal platform tqnetd/file_service tqnetd/operator
                                                                            TARGETS tq_station tqnetd)

# Every folder of the programs.
set(tq_program_folders ${TQ_LAYER_UNITS})

# The test support library: any library, never a test program's folder.
tq_unit(tests/support   MAY ${tq_program_folders}                           TARGETS tq_test_support tq_test_lan)
# The terminal harness, its tests and the demo's tests.
tq_unit(tests/harness   MAY ${tq_program_folders} tests/support             TARGETS tq_harness harness_tests demo_tests)
# Test programs, test tools, fuzz targets and benchmarks: anything.
tq_unit(tests           MAY ${tq_program_folders} tests/support tests/harness)
tq_unit(fuzz            MAY ${tq_program_folders} tests/support tests/harness)
tq_unit(bench           MAY ${tq_program_folders} tests/support tests/harness)

# Who may include whom: the layers of docs/design.md, written once.  Read by
# cmake/check_layers.cmake.
#
# Per unit: <unit>_FILES, globs from the project root ("*" within a folder,
# "**" across folders); <unit>_MAY, the units its files may include besides
# its own; <unit>_TARGETS, the targets built from its files, the library
# that others link first.  A file belongs
# to the first unit in TQ_LAYER_UNITS whose globs match it, so the narrower
# unit comes first (file service before tqnetd, frame core before frame).

set(TQ_LAYER_UNITS
  wire_seal wire platform frame_core lan config transfer mailbox compose frame
  reading send maildir file_service operator tqnetd test_support harness tests)

set(wire_seal_FILES wire/seal/datagram_seal.* wire/seal/lan_key.* wire/seal/datagram_acceptance.*)
set(wire_seal_MAY wire)
set(wire_seal_TARGETS tq_wire_seal)

set(wire_FILES wire/*)
set(wire_MAY)
set(wire_TARGETS tq_wire)

set(platform_FILES platform/*)
set(platform_MAY wire wire_seal)
set(platform_TARGETS tq_platform)

set(frame_core_FILES frame/core/screen.* frame/core/line_input.* frame/core/frame_state.* frame/core/temp_files.*)
set(frame_core_MAY wire platform)
set(frame_core_TARGETS tq_frame_core)

set(lan_FILES lan/*)
set(lan_MAY wire platform)
set(lan_TARGETS tq_lan)

set(config_FILES config/*)
set(config_MAY wire platform frame_core)
set(config_TARGETS tq_config)

set(transfer_FILES transfer/*)
set(transfer_MAY wire platform lan)
set(transfer_TARGETS tq_transfer)

set(mailbox_FILES mailbox/*)
set(mailbox_MAY wire platform frame_core config)
set(mailbox_TARGETS tq_mailbox)

set(compose_FILES compose/*)
set(compose_MAY wire platform frame_core config lan transfer mailbox)
set(compose_TARGETS tq_compose)

set(frame_FILES frame/*)
set(frame_MAY wire platform frame_core lan config transfer mailbox compose)
set(frame_TARGETS tq_frame tqpost)

# The tools beside tqpost, each a program of the program's units: what a
# tool reads of the program's files (tqcat), sending from scripts (tqsend,
# which uses reading for names and texts), and a mail into a Maildir
# (tq-to-maildir, which reads mail files as reading does).
set(reading_FILES tools/reading/*)
set(reading_MAY wire platform frame_core config)
set(reading_TARGETS tq_reading tqcat)

set(send_FILES tools/send/*)
set(send_MAY wire platform frame_core lan config transfer mailbox compose reading)
set(send_TARGETS tq_send tqsend)

set(maildir_FILES tools/maildir/*)
set(maildir_MAY wire platform reading)
set(maildir_TARGETS tq_maildir tq-to-maildir)

set(file_service_FILES tqnetd/file_service/*)
set(file_service_MAY wire platform)
set(file_service_TARGETS tq_file_service)

set(operator_FILES tqnetd/operator/*)
set(operator_MAY wire platform)
set(operator_TARGETS tq_operator)

set(tqnetd_FILES tqnetd/*)
set(tqnetd_MAY wire wire_seal platform file_service operator)
set(tqnetd_TARGETS tq_station tqnetd)

# The test support library: any library, never a test program's folder.
set(test_support_FILES tests/support/*)
set(test_support_MAY
  wire wire_seal platform frame_core lan config transfer mailbox compose frame reading send maildir file_service
  operator tqnetd)
set(test_support_TARGETS tq_test_support tq_test_lan)

# The terminal harness, its tests and the demo's tests.
set(harness_FILES tests/harness/*)
set(harness_MAY
  wire wire_seal platform frame_core lan config transfer mailbox compose frame reading send maildir file_service
  operator tqnetd test_support)
set(harness_TARGETS tq_harness harness_tests demo_tests)

# Test programs, test tools, fuzz targets and benchmarks: anything.
set(tests_FILES tests/** fuzz/** bench/**)
set(tests_MAY
  wire wire_seal platform frame_core lan config transfer mailbox compose frame reading send maildir file_service
  operator tqnetd test_support harness)
set(tests_TARGETS)

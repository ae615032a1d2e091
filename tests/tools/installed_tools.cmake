# The tools as `cmake --install` installs them: every program in bin/ and
# running from there, every manual page in man1, the example tqnetd.conf
# with the hooks' lines.
#   cmake -DTQ_BUILD_DIR=... -DTQ_WORK_DIR=... -P installed_tools.cmake
string(RANDOM LENGTH 12 tag)
set(prefix "${TQ_WORK_DIR}/installed_tools.${tag}")
set(failures "")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${TQ_BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

# Each program answers its usage text from where it was installed.
foreach(entry "tqsend|-h|0|usage: tqsend [-f FILE] RECIPIENT..." "tqcat|-h|0|usage: tqcat MAILFILE..."
              "tq-to-maildir|-h|0|usage: tq-to-maildir [MAILDIR] MAILFILE STATION"
              "tq-notify|-h|2|usage: tq-notify MAILFILE STATION")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 program)
  list(GET fields 1 argument)
  list(GET fields 2 expected_rc)
  list(GET fields 3 expected)
  set(path "${prefix}/bin/${program}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    string(APPEND failures "no ${path}\n")
    continue()
  endif()
  execute_process(COMMAND "${path}" "${argument}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL expected_rc)
    string(APPEND failures "${program} ${argument} ended with ${rc}, not ${expected_rc}: ${out}\n")
  endif()
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND failures "${program} ${argument} said '${out}', not '${expected}'\n")
  endif()
  if(EXISTS "${prefix}/share/man/man1/${program}.1")
    file(READ "${prefix}/share/man/man1/${program}.1" page)
    string(FIND "${page}" ".SH EXIT STATUS" at)
    if(at EQUAL -1)
      string(APPEND failures "${program}.1 has no EXIT STATUS\n")
    endif()
  else()
    string(APPEND failures "no manual page ${prefix}/share/man/man1/${program}.1\n")
  endif()
endforeach()

file(READ "${prefix}/share/doc/tqpost/examples/tqnetd.conf" example)
foreach(line "#on-mail = tq-to-maildir\n" "#on-mail = tq-notify\n")
  string(FIND "${example}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND failures "the installed tqnetd.conf has no '${line}'\n")
  endif()
endforeach()

file(REMOVE_RECURSE "${prefix}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the tools are installed and run")

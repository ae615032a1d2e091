# `cmake --install` under a hostile umask: nothing installed may be written by
# another user (a umask of 000), and every user may read and run the
# installed files (a umask of 077); the user unit is a plain 0644 file naming the
# installed tqnetd, under DESTDIR when one is given.
#   cmake -DTQ_BUILD_DIR=... -DTQ_WORK_DIR=... -P install_modes.cmake
string(RANDOM LENGTH 12 tag)
set(root "${TQ_WORK_DIR}/install_modes.${tag}")
set(failures "")

foreach(mask 000 077)
  set(prefix "${root}/prefix${mask}")
  set(destdir "")
  if(mask STREQUAL "077")
    set(destdir "${root}/stage")  # a packager's staging directory
  endif()
  execute_process(COMMAND /bin/sh -c "umask ${mask} && DESTDIR='${destdir}' exec \"$0\" --install \"$1\" --prefix \"$2\""
                          "${CMAKE_COMMAND}" "${TQ_BUILD_DIR}" "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install under umask ${mask} failed:\n${out}")
  endif()
  set(top "${destdir}${prefix}")
  file(GLOB_RECURSE paths LIST_DIRECTORIES true "${top}/*")
  list(APPEND paths "${top}/bin")
  foreach(path IN LISTS paths)
    execute_process(COMMAND stat -c %a "${path}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
    # stat gives octal digits; take them apart by hand (math() reads no octal).
    string(LENGTH "${mode}" n)
    math(EXPR last "${n} - 1")
    math(EXPR middle "${n} - 2")
    string(SUBSTRING "${mode}" ${last} 1 other)
    string(SUBSTRING "${mode}" ${middle} 1 group)
    if(other MATCHES "[2367]" OR group MATCHES "[2367]")
      string(APPEND failures "umask ${mask}: ${path} is ${mode}, writable by others\n")
    endif()
    # The directories the install makes follow a umask of 077 (the
    # installer's choice); the files are every user's to read and run.
    if(NOT IS_DIRECTORY "${path}" AND NOT other MATCHES "[4567]")
      string(APPEND failures "umask ${mask}: ${path} is ${mode}, unreadable to other users\n")
    endif()
  endforeach()
  set(unit "${top}/lib/systemd/user/tqnetd.service")
  if(NOT EXISTS "${unit}")
    string(APPEND failures "umask ${mask}: no unit at ${unit}\n")
  else()
    execute_process(COMMAND stat -c %a "${unit}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT mode STREQUAL "644")
      string(APPEND failures "umask ${mask}: the unit is ${mode}, not 644\n")
    endif()
    file(STRINGS "${unit}" exec REGEX "^ExecStart=")
    if(NOT exec STREQUAL "ExecStart=${prefix}/bin/tqnetd --config %h/.config/tqnet/tqnetd.conf")
      string(APPEND failures "umask ${mask}: the unit says '${exec}'\n")
    endif()
  endif()
endforeach()

file(GLOB leftovers "${TQ_BUILD_DIR}/unit.*")
if(leftovers)
  string(APPEND failures "the install left ${leftovers} behind\n")
endif()
file(REMOVE_RECURSE "${root}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "installed modes are sound")

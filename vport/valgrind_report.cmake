# SPDX-License-Identifier: MIT
# cmake -DLOG_DIR=dir [-DCLEAR=ON] -P valgrind_report.cmake
# Judges the memcheck logs that vport/memcheck left in LOG_DIR, one per run of the
# program: each must show no error and no leak (valgrind counts leaks as errors there), and
# no descriptor open at exit beyond the standard three and the log itself (descriptor 9).
# With CLEAR, empties LOG_DIR for a new round instead.
if(CLEAR)
  file(REMOVE_RECURSE "${LOG_DIR}")
  file(MAKE_DIRECTORY "${LOG_DIR}")
  return()
endif()

file(GLOB logs "${LOG_DIR}/*.log")
list(LENGTH logs runs)
if(runs EQUAL 0)
  message(FATAL_ERROR "no memcheck logs in ${LOG_DIR}: no program ran under valgrind")
endif()

set(failed 0)
foreach(log IN LISTS logs)
  file(READ "${log}" text)
  get_filename_component(name "${log}" NAME)
  set(problems "")
  if(NOT text MATCHES "ERROR SUMMARY: 0 errors")
    list(APPEND problems "memory errors or leaks, or no summary (the run was cut short)")
  endif()
  if(NOT text MATCHES "FILE DESCRIPTORS: [0-9]+ open")
    list(APPEND problems "no report of the descriptors open at exit")
  endif()
  string(REGEX MATCHALL "Open file descriptor [0-9]+: [^\n]*" open_fds "${text}")
  foreach(line IN LISTS open_fds)
    string(REGEX MATCH "descriptor ([0-9]+): (.*)" _ "${line}")
    set(fd ${CMAKE_MATCH_1})
    set(what "${CMAKE_MATCH_2}")
    if(fd GREATER_EQUAL 3 AND NOT (fd EQUAL 9 AND what MATCHES "/${name}$"))
      list(APPEND problems "descriptor ${fd} (${what}) open at exit")
    endif()
  endforeach()
  if(problems)
    math(EXPR failed "${failed} + 1")
    string(REPLACE ";" "; " problems "${problems}")
    message("${name}: ${problems}\n${text}")
  endif()
endforeach()

if(failed GREATER 0)
  message(FATAL_ERROR "memcheck: ${failed} of ${runs} runs of the program failed")
endif()
message("memcheck: ${runs} runs of the program, no error, no leak, no descriptor left open")

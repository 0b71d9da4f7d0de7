# SPDX-License-Identifier: MIT
# Helpers of the install tests (cmake -P scripts).

# Runs a command; a failure ends the test with its output. Leaves the output in `output`.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# A part that cannot run here: the test is then reported as skipped (SKIP_REGULAR_EXPRESSION),
# not as passed.
function(skip why)
  message("SKIPPED: ${why}")
endfunction()

# Runs an installed rs232term with an option it refuses: its usage text and status 1, with
# the loader finding whatever library it needs by itself.
function(expect_usage program)
  execute_process(COMMAND env -u LD_LIBRARY_PATH "${program}" -x RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES
     "^[^\n]*invalid option -- 'x'\nUsage: [^\n]*rs232term <-p port> <-b baudrate> <-m mode> <-f flowcontrol>\ne\\.g\\.: [^\n]*rs232term -p ttyUSB0 -b 115200 -m 8N1 -f hardware\n$")
    message(FATAL_ERROR "${program} -x: status ${rc}, output:\n${out}\nerrors:\n${err}")
  endif()
endfunction()

# A consumer that looks a port up and polls it unopened: no device is touched.
set(consumer_source [=[
#include <rs232.h>
#include <stdio.h>
int main(void) {
  unsigned char buf[8];
  printf("ttyUSB0 is port %d, poll on it: %d\n", RS232_GetPortnr("ttyUSB0"),
         RS232_PollComport(16, buf, 8));
  return 0;
}
]=])
set(consumer_output "ttyUSB0 is port 16, poll on it: -1\n")

# SPDX-License-Identifier: MIT
# Writes the first program of rs232(3)'s EXAMPLES, unescaped, to OUTPUT, so that it is
# built and run as the page shows it.
#   cmake -DPAGE=docs/rs232.3 -DOUTPUT=man_example.c -P man_example.cmake
file(READ "${PAGE}" page)
string(FIND "${page}" ".SH EXAMPLES\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no EXAMPLES section")
endif()
string(SUBSTRING "${page}" ${at} -1 page)
string(REGEX MATCH "\n\\.EX\n(.*)\n\\.EE\n" block "${page}")
string(FIND "${CMAKE_MATCH_1}" "\n.EE\n" end)
string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${end} program)
string(REPLACE "\\e" "\\" program "${program}")
string(REPLACE "\\-" "-" program "${program}")
file(WRITE "${OUTPUT}" "${program}\n")

# SPDX-License-Identifier: MIT
# The README's C example is examples/hello.c, verbatim, so that it is built and tested.
file(READ "${SOURCE_DIR}/README.md" readme)
file(READ "${SOURCE_DIR}/examples/hello.c" example)
string(FIND "${readme}" "```c\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no ```c block equal to examples/hello.c")
endif()

// SPDX-License-Identifier: MIT
#include "streams.h"

#include "wait.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

bool hold_standard_descriptors(bool& stdin_held) {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the descriptor is closed.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open(2) takes the lowest free descriptor, which is fd, as those below it are open or were
    // just filled.
    if (open("/dev/null", O_RDWR) == -1) return false;
    // Only ever set, never cleared: true once descriptor 0 was filled.
    stdin_held = stdin_held || fd == 0;
  }
  return true;
}

bool make_input_nonblocking(int& saved_flags) {
  saved_flags = fcntl(STDIN_FILENO, F_GETFL);
  return fcntl(STDIN_FILENO, F_SETFL, saved_flags | O_NONBLOCK) != -1;
}

ssize_t read_input(void* buf, size_t size) {
  return with_stops_unblocked([&] { return read(STDIN_FILENO, buf, size); });
}

void restore_input_flags(int saved_flags) {
  if (saved_flags != -1) fcntl(STDIN_FILENO, F_SETFL, saved_flags);
}

/* SPDX-License-Identifier: MIT
 * rs232relay DEVICE: the least a bridge between standard streams and a serial line can do,
 * as the bench's measure of the limit. The line raw at 115200; then for ever one poll(),
 * and for each side that has bytes one read() of at most 4096 and the write() of them, the
 * line and standard output blocking. Ended by a signal. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

enum { kChunk = 4096 };

static int write_all(int fd, const char* buf, ssize_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, buf, (size_t)size);
    if (n <= 0) return 0;
    buf += n;
    size -= n;
  }
  return 1;
}

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s DEVICE\n", argv[0]);
    return 2;
  }
  const int line = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios t;
  if (line == -1 || tcgetattr(line, &t) != 0) {
    perror(argv[1]);
    return 1;
  }
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(line, TCSANOW, &t) != 0) {
    perror(argv[1]);
    return 1;
  }
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {line, POLLIN, 0}};
  char buf[kChunk];
  for (;;) {
    if (poll(fds, 2, -1) < 0) return 1;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 && i == 0) fds[0].fd = -1; /* standard input at its end */
      if (n <= 0 && i == 1) return 1;
      if (n > 0 && !write_all(i == 0 ? line : STDOUT_FILENO, buf, n)) return 1;
    }
  }
}

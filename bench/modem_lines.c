/* SPDX-License-Identifier: MIT */
/* The bench's modem-line shim: emulated lines for a pty, and nothing else. A pty slave has no
 * modem lines, so rs232term could not open one without them; this answers the four modem
 * requests of ioctl() from the port's record (vport_state.h), as the harness's shim does,
 * so that the bench sees DTR raised. Unlike the harness's shim it leaves read(), write() and
 * the termios calls alone: the harness's shim opens the record on each of them, up to ten
 * system calls of its own on every port call, and that cost falls on each program in
 * proportion to its port calls per byte rather than to its bytes. Here a program's port calls are
 * its own, as on a real device.
 *
 * Loaded with LD_PRELOAD into the programs the bench measures. */
#define _GNU_SOURCE
#include "vport_state.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* The record of fd's pty, opened, or -1 when fd is no emulated port. */
static int open_record(int fd) {
  const char* dir = getenv(VPORT_STATE_DIR_ENV);
  const int n = dir != NULL ? vport_pty_number(fd) : -1;
  if (n < 0) return -1;
  char path[4096];
  snprintf(path, sizeof path, "%s/pts%d", dir, n);
  return open(path, O_RDWR | O_CLOEXEC);
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "ioctl");
  if (real == NULL) abort();

  const int err = errno;
  const int rec = vport_is_modem_request(request) ? open_record(fd) : -1;
  struct vport_state st;
  if (rec >= 0 && pread(rec, &st, sizeof st, 0) != (ssize_t)sizeof st) {
    close(rec);
    errno = err;
    return real(fd, request, arg);
  }
  errno = err;
  if (rec < 0) return real(fd, request, arg);

  vport_modem_request(&st, request, (int*)arg);
  if (pwrite(rec, &st, sizeof st, 0) != (ssize_t)sizeof st) abort();
  close(rec);
  errno = err;
  return 0;
}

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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* The far end's lines: a request keeps them, as a UART's own lines are not the host's. */
#define INPUT_LINES (TIOCM_CAR | TIOCM_RNG | TIOCM_CTS | TIOCM_DSR)

/* The record of fd's pty, opened, or -1 when fd is no emulated port (Unix98 pty slaves use
 * majors 136 to 143). */
static int open_record(int fd) {
  const char* dir = getenv(VPORT_STATE_DIR_ENV);
  struct stat st;
  if (dir == NULL || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  const unsigned maj = major(st.st_rdev);
  if (maj < 136 || maj > 143) return -1;
  char path[4096];
  snprintf(path, sizeof path, "%s/pts%u", dir, (maj - 136) * 256 + minor(st.st_rdev));
  return open(path, O_RDWR | O_CLOEXEC);
}

static int is_modem_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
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
  const int rec = is_modem_request(request) ? open_record(fd) : -1;
  struct vport_state st;
  if (rec >= 0 && pread(rec, &st, sizeof st, 0) != (ssize_t)sizeof st) {
    close(rec);
    errno = err;
    return real(fd, request, arg);
  }
  errno = err;
  if (rec < 0) return real(fd, request, arg);

  int* word = (int*)arg;
  switch (request) {
    case TIOCMGET:
      *word = st.modem;
      st.tiocmget_calls++;
      break;
    case TIOCMSET:
      st.modem = (st.modem & INPUT_LINES) | (*word & ~INPUT_LINES);
      st.tiocmset_calls++;
      break;
    case TIOCMBIS:
      st.modem |= *word & ~INPUT_LINES;
      st.tiocmset_calls++;
      break;
    case TIOCMBIC:
      st.modem &= ~(*word & ~INPUT_LINES);
      st.tiocmset_calls++;
      break;
  }
  if (pwrite(rec, &st, sizeof st, 0) != (ssize_t)sizeof st) abort();
  close(rec);
  errno = err;
  return 0;
}

/* Emulated modem lines for pseudo-terminals. A pty slave has no modem lines (TIOCMGET
 * fails with ENOTTY); this shim interposes ioctl() and answers the modem requests from a
 * record kept per pty (see vport_state.h), so that a process can drive lines the test
 * then reads, and read lines the test set. It also records what is handed to tcsetattr()
 * and tcflush(), counts writes, and can make any of these and reads fail. A pty without a record,
 * and every other descriptor and request, go to the real functions untouched.
 *
 * Linked into in-process tests, or loaded with LD_PRELOAD into the program. */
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

/* Unix98 pty slaves use majors 136 to 143. */
static int pty_number(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  const unsigned maj = major(st.st_rdev);
  if (maj < 136 || maj > 143) return -1;
  return (int)((maj - 136) * 256 + minor(st.st_rdev));
}

/* Opens fd's record and reads it into st: the record's descriptor, or -1 when fd is no
 * emulated port. errno is left as the caller had it, for the calls passed through. */
static int load_record(int fd, struct vport_state* st) {
  const int err = errno;
  const char* dir = getenv(VPORT_STATE_DIR_ENV);
  const int n = dir != NULL ? pty_number(fd) : -1;
  int rec = -1;
  if (n >= 0) {
    char path[4096];
    snprintf(path, sizeof path, "%s/pts%d", dir, n);
    rec = open(path, O_RDWR | O_CLOEXEC);
  }
  if (rec >= 0 && pread(rec, st, sizeof *st, 0) != (ssize_t)sizeof *st) {
    close(rec);
    rec = -1;
  }
  errno = err;
  return rec;
}

/* Writes st back to its record (when changed) and closes it, keeping errno. */
static void close_record(int rec, const struct vport_state* st) {
  const int err = errno;
  if (st != NULL && pwrite(rec, st, sizeof *st, 0) != (ssize_t)sizeof *st) abort();
  close(rec);
  errno = err;
}

/* The function that the interposed name hides, stored through a data pointer as POSIX
 * has dlsym() results converted. */
#define LOOKUP_NEXT(fn, name)                                  \
  do {                                                         \
    if ((fn) == NULL) *(void**)&(fn) = dlsym(RTLD_NEXT, name); \
    if ((fn) == NULL) abort();                                 \
  } while (0)

static int is_modem_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

/* The input lines are the far end's: a write keeps them and takes every other bit, as a
 * UART keeps OUT1, OUT2 and the loopback bit beside DTR and RTS. */
#define INPUT_LINES (TIOCM_CAR | TIOCM_RNG | TIOCM_CTS | TIOCM_DSR)

static int modem_ioctl(struct vport_state* st, unsigned long request, int* word) {
  const int fail = request == TIOCMGET ? st->fail_tiocmget : st->fail_tiocmset;
  if (request == TIOCMGET)
    st->tiocmget_calls++;
  else
    st->tiocmset_calls++;
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  switch (request) {
    case TIOCMGET:
      *word = st->modem;
      break;
    case TIOCMSET:
      st->modem = (st->modem & INPUT_LINES) | (*word & ~INPUT_LINES);
      break;
    case TIOCMBIS:
      st->modem |= *word & ~INPUT_LINES;
      break;
    case TIOCMBIC:
      st->modem &= ~(*word & ~INPUT_LINES);
      break;
  }
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  LOOKUP_NEXT(real, "ioctl");

  struct vport_state st;
  const int rec = is_modem_request(request) ? load_record(fd, &st) : -1;
  if (rec < 0) return real(fd, request, arg);
  const int result = modem_ioctl(&st, request, (int*)arg);
  close_record(rec, &st);
  return result;
}

static int real_tcgetattr(int fd, struct termios* t) {
  static int (*real)(int, struct termios*);
  LOOKUP_NEXT(real, "tcgetattr");
  return real(fd, t);
}

int tcgetattr(int fd, struct termios* t) {
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real_tcgetattr(fd, t);
  close_record(rec, NULL);
  if (st.fail_tcgetattr != 0) {
    errno = st.fail_tcgetattr;
    return -1;
  }
  return real_tcgetattr(fd, t);
}

int tcsetattr(int fd, int action, const struct termios* t) {
  static int (*real)(int, int, const struct termios*);
  LOOKUP_NEXT(real, "tcsetattr");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, action, t);
  st.tcsetattr_calls++;
  st.last_set = *t;
  close_record(rec, &st);
  if (st.fail_tcsetattr != 0) {
    errno = st.fail_tcsetattr;
    return -1;
  }
  struct termios applied = *t;
  if (st.keep_speed) {
    struct termios now;
    if (real_tcgetattr(fd, &now) == 0) {
      cfsetispeed(&applied, cfgetispeed(&now));
      cfsetospeed(&applied, cfgetospeed(&now));
    }
  }
  const int result = real(fd, action, &applied);
  const int err = errno;
  if (st.tcsetattr_delay_ms > 0) usleep((useconds_t)st.tcsetattr_delay_ms * 1000);
  errno = err;
  return result;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  LOOKUP_NEXT(real, "write");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, buf, count);
  st.write_calls++;
  st.write_bytes += (unsigned)count;
  if (count > st.write_max) st.write_max = (unsigned)count;
  close_record(rec, &st);
  if (st.fail_write != 0) {
    errno = st.fail_write;
    return -1;
  }
  return real(fd, buf, count);
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  LOOKUP_NEXT(real, "read");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, buf, count);
  close_record(rec, NULL);
  if (st.fail_read != 0) {
    errno = st.fail_read;
    return -1;
  }
  return real(fd, buf, count);
}

int tcflush(int fd, int queue) {
  static int (*real)(int, int);
  LOOKUP_NEXT(real, "tcflush");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, queue);
  st.tcflush_calls++;
  st.last_flush = queue;
  close_record(rec, &st);
  return real(fd, queue);
}

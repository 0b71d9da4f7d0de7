/* SPDX-License-Identifier: MIT */
/* Emulated modem lines for pseudo-terminals. A pty slave has no modem lines (TIOCMGET
 * fails with ENOTTY); this shim interposes ioctl() and answers the modem requests from a
 * record kept per pty (see vport_state.h), so that a process can drive lines the test
 * then reads, and read lines the test set. It also records what is handed to tcsetattr()
 * and tcflush(), counts writes and the bytes they really wrote, and can make any of these
 * and reads fail (a read also just once, as a transient fault). On request it keeps an
 * output queue that drains in time, as a UART driver's does, it records BREAK requests, and
 * it logs the order of the steps that give a port up. A pty without a record, and every other
 * descriptor and request, go to the real functions untouched.
 *
 * Linked into in-process tests, or loaded with LD_PRELOAD into the program. */
#define _GNU_SOURCE
#include "vport_state.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The function that the interposed name hides, stored through a data pointer as POSIX
 * has dlsym() results converted. */
#define LOOKUP_NEXT(fn, name)                                  \
  do {                                                         \
    if ((fn) == NULL) *(void**)&(fn) = dlsym(RTLD_NEXT, name); \
    if ((fn) == NULL) abort();                                 \
  } while (0)

/* close() is interposed too: the shim's own descriptors go straight to the real one. */
static int real_close(int fd) {
  static int (*real)(int);
  LOOKUP_NEXT(real, "close");
  return real(fd);
}

/* Opens fd's record and reads it into st: the record's descriptor, or -1 when fd is no
 * emulated port. errno is left as the caller had it, for the calls passed through. */
static int load_record(int fd, struct vport_state* st) {
  const int err = errno;
  const char* dir = getenv(VPORT_STATE_DIR_ENV);
  const int n = dir != NULL ? vport_pty_number(fd) : -1;
  int rec = -1;
  if (n >= 0) {
    char path[4096];
    snprintf(path, sizeof path, "%s/pts%d", dir, n);
    rec = open(path, O_RDWR | O_CLOEXEC);
  }
  if (rec >= 0 && pread(rec, st, sizeof *st, 0) != (ssize_t)sizeof *st) {
    real_close(rec);
    rec = -1;
  }
  errno = err;
  return rec;
}

/* Writes st back to its record (when changed) and closes it, keeping errno. */
static void close_record(int rec, const struct vport_state* st) {
  const int err = errno;
  if (st != NULL && pwrite(rec, st, sizeof *st, 0) != (ssize_t)sizeof *st) abort();
  real_close(rec);
  errno = err;
}

static void log_call(struct vport_state* st, char step) {
  const size_t n = strnlen(st->calls, sizeof st->calls);
  if (n > 0 && st->calls[n - 1] == step) return;
  if (n + 1 < sizeof st->calls) st->calls[n] = step;
}

/* Counts the draining of the emulated queue up to now. Only whole bytes go, and the time
 * counted only as far as they need, so that frequent looks do not slow the draining. An
 * empty queue counts from now, so bytes written later drain from when they came. */
static void drain_queue(struct vport_state* st) {
  const long long now = vport_now_ns();
  const long long until = st->outq_drain_until_ns;
  const long long end = until != 0 && until < now ? until : now;
  const long long from =
      st->outq_at_ns > st->outq_drain_from_ns ? st->outq_at_ns : st->outq_drain_from_ns;
  if (st->outq > 0 && st->outq_bps > 0 && end > from) {
    const long long bytes = (end - from) * st->outq_bps / 1000000000LL;
    if (bytes < st->outq) {
      st->outq -= (unsigned)bytes;
      st->outq_at_ns = from + bytes * 1000000000LL / st->outq_bps;
      return;
    }
    st->outq = 0;
  }
  if (st->outq == 0) st->outq_at_ns = now;
}

/* TIOCOUTQ from the emulated queue, on a device that still answers it for real (one that
 * has hung up fails with EIO, as a UART's driver would). TIOCSERGETLSR goes to the device,
 * which as a pty has no such request. */
static int queue_ioctl(int (*real)(int, unsigned long, ...), int fd, struct vport_state* st,
                       unsigned long request, int* arg) {
  log_call(st, 'q');
  if (request != TIOCOUTQ) return real(fd, request, arg);
  st->tiocoutq_calls++;
  if (st->fail_tiocoutq != 0) {
    errno = st->fail_tiocoutq;
    return -1;
  }
  int really = 0;
  const int result = real(fd, request, &really);
  if (result != 0 || !st->outq_emulated) {
    *arg = really;
    return result;
  }
  drain_queue(st);
  *arg = (int)st->outq;
  return 0;
}

static int modem_ioctl(struct vport_state* st, unsigned long request, int* word) {
  const int fail = request == TIOCMGET ? st->fail_tiocmget : st->fail_tiocmset;
  if (request == TIOCMGET)
    st->tiocmget_calls++;
  else
    st->tiocmset_calls++;
  if (request == TIOCMBIS) st->tiocmbis_calls++;
  if (request == TIOCMBIC) st->tiocmbic_calls++;
  log_call(st, request == TIOCMGET ? 'g' : 's');
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  vport_modem_request(st, request, word);
  return 0;
}

/* TCSBRK's argument is a value: 0 asks for a BREAK, anything else is tcdrain(). */
static int is_break_request(unsigned long request, const void* arg) {
  return request == TIOCSBRK || request == TIOCCBRK || request == TCSBRKP ||
         (request == TCSBRK && (int)(intptr_t)arg == 0);
}

/* A BREAK request, recorded, then passed to the device (a pty takes each and sends none). */
static int break_ioctl(int (*real)(int, unsigned long, ...), int fd, struct vport_state* st,
                       unsigned long request, void* arg) {
  log_call(st, 'b');
  if (st->fail_break != 0) {
    errno = st->fail_break;
    return -1;
  }
  const long long now = vport_now_ns();
  if (request == TIOCSBRK) {
    st->break_starts++;
    st->break_on = 1;
    st->break_from_ns = now;
  } else if (request == TIOCCBRK) {
    st->break_ends++;
    if (st->break_on) st->break_ns = now - st->break_from_ns;
    st->break_on = 0;
  } else {
    st->break_sends++;
  }
  return real(fd, request, arg);
}

/* TCSETS2, TCSETSW2, TCSETSF2 by their numbers: glibc has no struct termios2 to size them. */
static int is_tcsets2(unsigned long request) {
  return _IOC_TYPE(request) == 'T' && _IOC_DIR(request) == _IOC_WRITE && _IOC_NR(request) >= 0x2B &&
         _IOC_NR(request) <= 0x2D;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  LOOKUP_NEXT(real, "ioctl");

  const int queue = request == TIOCOUTQ || request == TIOCSERGETLSR;
  const int brk = is_break_request(request, arg);
  const int sets =
      request == TCSETS || request == TCSETSW || request == TCSETSF || is_tcsets2(request);
  struct vport_state st;
  const int rec =
      vport_is_modem_request(request) || queue || brk || sets ? load_record(fd, &st) : -1;
  if (rec < 0) return real(fd, request, arg);
  if (sets) {
    st.tcsets_calls++;
    st.tcsets_cflag = (unsigned)((const tcflag_t*)arg)[2];
    close_record(rec, &st);
    return real(fd, request, arg);
  }
  const int result = queue ? queue_ioctl(real, fd, &st, request, (int*)arg)
                     : brk ? break_ioctl(real, fd, &st, request, arg)
                           : modem_ioctl(&st, request, (int*)arg);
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
  log_call(&st, 'a');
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
  const ssize_t n = real(fd, buf, count);
  /* Counted afterwards, in a record read again, since the test may have changed it while
   * the call was under way. */
  if (n > 0) {
    const int again = load_record(fd, &st);
    if (again >= 0) {
      st.write_done += (unsigned)n;
      if (st.outq_emulated) {
        drain_queue(&st);
        st.outq += (unsigned)n;
      }
      close_record(again, &st);
    }
  }
  return n;
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  LOOKUP_NEXT(real, "read");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, buf, count);
  const int once = st.fail_read_once;
  st.fail_read_once = 0;
  close_record(rec, once != 0 ? &st : NULL);
  if (st.fail_read != 0 || once != 0) {
    errno = once != 0 ? once : st.fail_read;
    return -1;
  }
  const ssize_t n = real(fd, buf, count);
  /* A failure set while the read was under way fails it too, taking what it got: a byte
   * that the test sends once the failure is set is never delivered. */
  if (n > 0) {
    const int again = load_record(fd, &st);
    if (again >= 0) {
      close_record(again, NULL);
      if (st.fail_read != 0) {
        errno = st.fail_read;
        return -1;
      }
    }
  }
  return n;
}

int tcflush(int fd, int queue) {
  static int (*real)(int, int);
  LOOKUP_NEXT(real, "tcflush");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, queue);
  st.tcflush_calls++;
  st.last_flush = queue;
  log_call(&st, 'f');
  const int result = real(fd, queue);
  if (result == 0 && st.outq_emulated && (queue == TCOFLUSH || queue == TCIOFLUSH)) {
    drain_queue(&st);
    st.outq_discarded += st.outq;
    st.outq = 0;
  }
  close_record(rec, &st);
  return result;
}

/* glibc's tcsendbreak() makes its TCSBRK request inside the library, out of ioctl()'s reach. */
int tcsendbreak(int fd, int duration) {
  static int (*real)(int, int);
  LOOKUP_NEXT(real, "tcsendbreak");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, duration);
  log_call(&st, 'b');
  int result = -1;
  if (st.fail_break != 0) {
    errno = st.fail_break;
  } else {
    st.break_sends++;
    result = real(fd, duration);
  }
  close_record(rec, &st);
  return result;
}

int flock(int fd, int operation) {
  static int (*real)(int, int);
  LOOKUP_NEXT(real, "flock");
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec < 0) return real(fd, operation);
  log_call(&st, (operation & LOCK_UN) != 0 ? 'u' : 'l');
  close_record(rec, &st);
  return real(fd, operation);
}

int close(int fd) {
  struct vport_state st;
  const int rec = load_record(fd, &st);
  if (rec >= 0) {
    log_call(&st, 'c');
    close_record(rec, &st);
  }
  return real_close(fd);
}

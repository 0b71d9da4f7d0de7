/* SPDX-License-Identifier: MIT */
/* The shared record of one emulated serial port: kept in a file per pty slave, written by
 * the ioctl shim inside whatever process drives the port, read and set by the test. */
#ifndef VPORT_STATE_H
#define VPORT_STATE_H

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>

/* Directory of the records; one file "pts<N>" per emulated pty slave /dev/pts/<N>. */
#define VPORT_STATE_DIR_ENV "VPORT_STATE_DIR"

struct vport_state {
  int modem;         /* the TIOCM_* word: DTR/RTS as driven, CTS/DSR/CAR/RNG as set */
  int fail_tiocmget; /* errno to fail the request with, 0 for none */
  int fail_tiocmset;
  int fail_tcgetattr;
  int fail_tcsetattr;
  int fail_write;
  int fail_read;
  int fail_read_once;     /* errno to fail the next read() with, then 0 again */
  int keep_speed;         /* tcsetattr() keeps the speeds the device had, as some drivers do */
  int tcsetattr_delay_ms; /* a pause after each tcsetattr(), to catch a process there */
  unsigned tiocmget_calls;
  unsigned tiocmset_calls; /* every write of the word: TIOCMSET, TIOCMBIS, TIOCMBIC */
  unsigned tiocmbis_calls;
  unsigned tiocmbic_calls;
  unsigned tcsetattr_calls;
  unsigned write_calls; /* write() calls on the slave, failed ones included */
  unsigned write_bytes; /* bytes asked for in those calls */
  unsigned write_max;   /* the largest count asked for in one call */
  unsigned write_done;  /* bytes those calls really wrote, by their results */
  unsigned tcflush_calls;
  int last_flush;          /* the queue selector of the last tcflush() */
  struct termios last_set; /* the record last handed to tcsetattr() */

  /* An emulated output queue, as a UART driver keeps one (a pty hands every byte on at
   * once): what TIOCOUTQ reports while outq_emulated is set. Bytes written join it; it
   * drains outq_bps bytes a second between outq_drain_from_ns and outq_drain_until_ns
   * (CLOCK_MONOTONIC; 0 for no end), and not at all when outq_bps is 0; a tcflush() of the
   * output empties it. outq_at_ns is how far the draining has been counted. */
  int outq_emulated;
  int fail_tiocoutq; /* errno to fail TIOCOUTQ with, 0 for none */
  unsigned outq;
  unsigned outq_bps;
  long long outq_drain_from_ns;
  long long outq_drain_until_ns;
  long long outq_at_ns;
  unsigned outq_discarded; /* bytes that tcflush() took from the queue */
  unsigned tiocoutq_calls;

  /* BREAK requests: TIOCSBRK starts a BREAK, TIOCCBRK ends it; tcsendbreak(), TCSBRK with 0
   * and TCSBRKP send one of the driver's own length. TCSBRK with another value is
   * tcdrain(), not recorded. Times are CLOCK_MONOTONIC. */
  int fail_break; /* errno to fail them with, 0 for none */
  int break_on;   /* a TIOCSBRK not yet ended */
  unsigned break_starts;
  unsigned break_ends;
  unsigned break_sends;
  long long break_from_ns; /* when the last TIOCSBRK came */
  long long break_ns;      /* how long the last ended BREAK lasted */

  /* The steps that reached the device, in order, one letter each, a step repeated at once
   * kept once: q output queue asked for (TIOCOUTQ, TIOCSERGETLSR), f tcflush(), g TIOCMGET,
   * s TIOCMSET (TIOCMBIS, TIOCMBIC), b BREAK, a tcsetattr(), l flock() taken, u flock() released, c
   * close(). */
  char calls[48];

  /* The settings handed to the TCSETS and TCSETS2 ioctls themselves, as a program that
   * bypasses tcsetattr() sets them (ser2net's BOTHER rates): their count and the flags
   * (termios and termios2 begin alike). A pty keeps no CS7 or parity, so this is where
   * they show. */
  unsigned tcsets_calls;
  unsigned tcsets_cflag;
};

/* The clock of the queue's times. */
static inline long long vport_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The number N of fd's pty slave /dev/pts/N, or -1 when fd is none (Unix98 pty slaves
 * use majors 136 to 143). */
static inline int vport_pty_number(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  const unsigned maj = major(st.st_rdev);
  if (maj < 136 || maj > 143) return -1;
  return (int)((maj - 136) * 256 + minor(st.st_rdev));
}

static inline int vport_is_modem_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

/* The input lines are the far end's: a write keeps them and takes every other bit, as a
 * UART keeps OUT1, OUT2 and the loopback bit beside DTR and RTS. */
#define VPORT_INPUT_LINES (TIOCM_CAR | TIOCM_RNG | TIOCM_CTS | TIOCM_DSR)

/* A modem request (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) answered from the record's
 * word: read into *word, or the word changed by it. */
static inline void vport_modem_request(struct vport_state* st, unsigned long request, int* word) {
  switch (request) {
    case TIOCMGET:
      *word = st->modem;
      break;
    case TIOCMSET:
      st->modem = (st->modem & VPORT_INPUT_LINES) | (*word & ~VPORT_INPUT_LINES);
      break;
    case TIOCMBIS:
      st->modem |= *word & ~VPORT_INPUT_LINES;
      break;
    case TIOCMBIC:
      st->modem &= ~(*word & ~VPORT_INPUT_LINES);
      break;
  }
}

#endif

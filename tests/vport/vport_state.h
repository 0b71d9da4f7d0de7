/* The shared record of one emulated serial port: kept in a file per pty slave, written by
 * the ioctl shim inside whatever process drives the port, read and set by the test. */
#ifndef VPORT_STATE_H
#define VPORT_STATE_H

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
  int keep_speed;         /* tcsetattr() keeps the speeds the device had, as some drivers do */
  int tcsetattr_delay_ms; /* a pause after each tcsetattr(), to catch a process there */
  unsigned tiocmget_calls;
  unsigned tiocmset_calls;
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

  /* The steps that reached the device, in order, one letter each, a step repeated at once
   * kept once: q output queue asked for (TIOCOUTQ, TIOCSERGETLSR), f tcflush(), g TIOCMGET,
   * s TIOCMSET, a tcsetattr(), l flock() taken, u flock() released, c close(). */
  char calls[48];
};

/* The clock of the queue's times. */
static inline long long vport_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#endif

/* The shared record of one emulated serial port: kept in a file per pty slave, written by
 * the ioctl shim inside whatever process drives the port, read and set by the test. */
#ifndef VPORT_STATE_H
#define VPORT_STATE_H

#include <termios.h>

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
  unsigned tcflush_calls;
  int last_flush;          /* the queue selector of the last tcflush() */
  struct termios last_set; /* the record last handed to tcsetattr() */
};

#endif

/* SPDX-License-Identifier: MIT */
/* Logs the lines that come from a serial device, each after the local time it ended, until
 * Ctrl-C, or for some seconds when they are given.
 *   rs232-logger [port [seconds]]     e.g.  rs232-logger ttyUSB0 10
 * A line reads "2026-12-17 14:05:09.042 <the line>", without its "\r\n". While no line
 * comes it sleeps in the layer's wait: SIGINT is blocked but there, so that a Ctrl-C at any
 * moment ends the wait it comes in or the next one, and nothing wakes it meanwhile. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <rs232.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t stop;

static void on_sigint(int sig) {
  (void)sig;
  stop = 1;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void log_line(const char* line, int len) {
  struct timespec ts;
  struct tm tm;
  char stamp[32];
  clock_gettime(CLOCK_REALTIME, &ts);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime_r(&ts.tv_sec, &tm));
  printf("%s.%03ld %.*s\n", stamp, ts.tv_nsec / 1000000, len, line);
  fflush(stdout);
}

int main(int argc, char* argv[]) {
  const char* name = argc > 1 ? argv[1] : "ttyUSB0";
  const long long seconds = argc > 2 ? atoll(argv[2]) : -1; /* -1: until Ctrl-C */
  const int port = RS232_GetPortnr(name);
  if (port < 0) {
    fprintf(stderr, "%s is no port name\n", name);
    return 1;
  }
  /* Ctrl-C ends the wait with EINTR, so that the port is closed and given back. SIGINT is
   * blocked but in the layer's waits: one that comes while a line is logged stays pending
   * and ends the next wait at once. */
  struct sigaction sa = {0};
  sa.sa_handler = on_sigint;
  sigaction(SIGINT, &sa, NULL);
  sigset_t sigint;
  sigset_t in_waits;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint, &in_waits);
  sigdelset(&in_waits, SIGINT);
  RS232_SetWaitMask(&in_waits);
  if (RS232_OpenComport(port, 115200, "8N1", 0) != 0) return 1; /* it said why */

  char line[1024];
  int len = 0;
  int status = 0;
  const long long end = seconds < 0 ? -1 : now_ms() + seconds * 1000;
  while (!stop) {
    const long long left = end < 0 ? -1 : end - now_ms();
    if (end >= 0 && left <= 0) break;
    unsigned char buf[256];
    /* Without seconds no timeout: only bytes or a Ctrl-C end the wait. */
    const int n = RS232_ReadAny(port, buf, (int)sizeof buf, left > INT_MAX ? INT_MAX : (int)left);
    if (n < 0 && errno != EINTR) {
      perror("cannot read the port");
      status = 1;
    }
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n' || len == (int)sizeof line) {
        log_line(line, len > 0 && line[len - 1] == '\r' ? len - 1 : len);
        len = 0;
      }
      if (buf[i] != '\n') line[len++] = (char)buf[i];
    }
  }
  if (len > 0) log_line(line, len);
  RS232_CloseComport(port);
  return status;
}

/* SPDX-License-Identifier: MIT */
/* examples/logger.c as the library's first README taught it: a poll that never waits and a
 * 10 ms sleep when nothing came, time counted in loop turns. The bench's "before".
 *   rs232bench-logger-poll [port [seconds]] */
#define _POSIX_C_SOURCE 200809L
#include <rs232.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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
  const long long seconds = argc > 2 ? atoll(argv[2]) : 10;
  const int port = RS232_GetPortnr(name);
  if (port < 0 || RS232_OpenComport(port, 115200, "8N1", 0) != 0) return 1;
  char line[1024];
  int len = 0;
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (long long ms = 0; ms < seconds * 1000; ms += 10) {
    unsigned char buf[256];
    const int n = RS232_PollComport(port, buf, (int)sizeof buf);
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n' || len == (int)sizeof line) {
        log_line(line, len > 0 && line[len - 1] == '\r' ? len - 1 : len);
        len = 0;
      }
      if (buf[i] != '\n') line[len++] = (char)buf[i];
    }
    if (n == 0) nanosleep(&tick, NULL);
  }
  if (len > 0) log_line(line, len);
  RS232_CloseComport(port);
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* Sends an AT command to a modem and prints its answer, waiting up to a second for the
 * final "OK" or "ERROR".
 *   rs232-at [port] command     e.g.  rs232-at ttyUSB0 ATI
 * Exit status 0 after OK; 1 after ERROR, no final answer in time, or a failure. */
#define _POSIX_C_SOURCE 200809L
#include <rs232.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Whether text holds word as a whole line, ended by "\r\n". */
static int has_line(const char* text, const char* word) {
  const size_t len = strlen(word);
  for (const char* at = strstr(text, word); at != NULL; at = strstr(at + 1, word)) {
    if ((at == text || at[-1] == '\n') && strncmp(at + len, "\r\n", 2) == 0) return 1;
  }
  return 0;
}

int main(int argc, char* argv[]) {
  const char* name = argc > 2 ? argv[1] : "ttyUSB0";
  const char* command = argc > 2 ? argv[2] : argc > 1 ? argv[1] : "AT";
  const int port = RS232_GetPortnr(name);
  if (port < 0) {
    fprintf(stderr, "%s is no port name\n", name);
    return 1;
  }
  if (RS232_OpenComport(port, 115200, "8N1", 0) != 0) return 1; /* it said why */

  char line[256];
  const int len = snprintf(line, sizeof line, "%s\r", command);
  int status = 1;
  if (len < 0 || len >= (int)sizeof line) {
    fprintf(stderr, "the command is too long\n");
  } else if (RS232_WriteTimeout(port, (const unsigned char*)line, len, 1000) != len) {
    perror("cannot send the command");
  } else {
    /* The answer, as it comes, until its final line or the end of the second. */
    unsigned char answer[4096];
    int got = 0;
    const long long end = now_ms() + 1000;
    for (long long left = 1000; left > 0 && got < (int)sizeof answer - 1; left = end - now_ms()) {
      const int n = RS232_ReadAny(port, answer + got, (int)sizeof answer - 1 - got, (int)left);
      if (n < 0) perror("cannot read the answer");
      if (n <= 0) break;
      got += n;
      answer[got] = '\0';
      if (has_line((const char*)answer, "OK")) status = 0;
      if (status == 0 || has_line((const char*)answer, "ERROR")) break;
    }
    fwrite(answer, 1, (size_t)got, stdout);
    if (status != 0 && !has_line((const char*)answer, "ERROR"))
      fprintf(stderr, "no OK or ERROR within a second\n");
  }
  RS232_CloseComport(port);
  return status;
}

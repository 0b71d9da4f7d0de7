/* SPDX-License-Identifier: MIT */
/* The public header as a C program sees it: it compiles as C and the layer links. */
#include "rs232.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

static int refusals;

static void count_refusal(int kind, const char* text, void* data) {
  if (kind == RS232_MESSAGE_REFUSAL && strcmp(text, "illegal comport number\n") == 0 &&
      data == &refusals) {
    refusals++;
  }
}

int main(void) {
  unsigned char buf[4] = {0};

  expect(RS232_GetPortnr("ttyUSB0") == 16, "ttyUSB0 is port 16");
  expect(RS232_GetPortnr("cuaU3") == 37, "cuaU3 is port 37");
  expect(RS232_GetPortnr("nope") == -1, "unknown names are -1");

  /* No port is open: every operation fails with EBADF and touches nothing. */
  errno = 0;
  expect(RS232_PollComport(16, buf, 4) == -1 && errno == EBADF, "poll of a port not open");
  errno = 0;
  expect(RS232_SendBuf(16, buf, 4) == -1 && errno == EBADF, "send-buffer on a port not open");
  errno = 0;
  expect(RS232_SendByte(0, 'x') == 1 && errno == EBADF, "send-byte on a port not open");
  errno = 0;
  expect(RS232_GetPortFd(16) == -1 && errno == EBADF, "descriptor of a port not open");
  expect(RS232_IsCTSEnabled(16) == 0 && RS232_IsDSREnabled(16) == 0, "queries of a port not open");
  errno = 0;
  expect(RS232_ReadTimeout(16, buf, 4, 1000) == -1 && errno == EBADF, "waiting read, not open");
  errno = 0;
  expect(RS232_WriteTimeout(16, buf, 4, 1000) == -1 && errno == EBADF, "waiting write, not open");
  errno = 0;
  expect(RS232_Drain(16, 1000) == -1 && errno == EBADF, "drain of a port not open");
  errno = 0;
  expect(RS232_DrainForClose(16) == -1 && errno == EBADF, "close's wait of a port not open");
  errno = 0;
  expect(RS232_SetLines(16, RS232_DTR | RS232_RTS, RS232_DTR) == -1 && errno == EBADF,
         "lines of a port not open");
  RS232_cputs(16, "text");
  RS232_flushRXTX(16);
  RS232_enableDTR(16);
  RS232_CloseComport(16);

  /* The rules of the open, for callers that check first. */
  expect(RS232_BAUDRATE_MIN == 50 && RS232_BAUDRATE_MAX == 4000000, "the range of rates");
  expect(RS232_CheckMode("7e2") == 0, "a mode the open takes");
  errno = 0;
  expect(RS232_CheckMode("8N3") == -1 && errno == EINVAL, "a mode the open refuses");

  /* An index outside the table is refused before anything else, and said where asked. */
  expect(RS232_OpenComport(38, 20000, "8N1", 0) == 1, "open of index 38");
  RS232_SetMessageHandler(count_refusal, &refusals);
  expect(RS232_OpenComport(-1, 9600, "8N1", 0) == 1 && refusals == 1, "a refusal handed over");
  RS232_SetMessageHandler(NULL, NULL);

  /* A device by path: refused arguments touch nothing and print nothing. */
  errno = 0;
  expect(RS232_OpenDevice(NULL, 9600, "8N1", 0, RS232_KEEP_LINES) == -1 && errno == EINVAL,
         "open of no path");
  errno = 0;
  expect(RS232_OpenDevice("/nonexistent/tty", 9600, "8N1", 0, 0) == -1 && errno == ENOENT,
         "open of a missing path");

  if (failures == 0) printf("c_api_test: all passed\n");
  return failures == 0 ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/* The public header as a C program sees it: it compiles as C and the layer links. */
#include "rs232.h"

#include <errno.h>
#include <stdio.h>

static int failures;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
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
  expect(RS232_SetLines(16, RS232_DTR | RS232_RTS, RS232_DTR) == -1 && errno == EBADF,
         "lines of a port not open");
  RS232_cputs(16, "text");
  RS232_flushRXTX(16);
  RS232_enableDTR(16);
  RS232_CloseComport(16);

  /* An index outside the table is refused before anything else. */
  expect(RS232_OpenComport(38, 20000, "8N1", 0) == 1, "open of index 38");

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

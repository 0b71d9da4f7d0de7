/* SPDX-License-Identifier: MIT */
/* Sends a line to a serial device, prints what comes back and the modem lines.
 *   rs232-hello-c [port [line]]     e.g.  rs232-hello-c ttyUSB0 AT            */
#include <rs232.h>
#include <stdio.h>

int main(int argc, char* argv[]) {
  const char* name = argc > 1 ? argv[1] : "ttyUSB0";
  const char* line = argc > 2 ? argv[2] : "hello";
  int port = RS232_GetPortnr(name);
  if (port < 0) {
    fprintf(stderr, "%s is no port name\n", name);
    return 1;
  }
  if (RS232_OpenComport(port, 115200, "8N1", 0) != 0) return 1; /* it said why */
  RS232_cputs(port, line);
  RS232_cputs(port, "\r\n");

  /* The answer: what comes within a second, until the line has been quiet for 300 ms. */
  unsigned char answer[256];
  int got = RS232_ReadUntilQuiet(port, answer, (int)sizeof answer, 1000, 300);
  if (got > 0) fwrite(answer, 1, (size_t)got, stdout);
  printf("CTS %d  DSR %d  DCD %d  RI %d\n", RS232_IsCTSEnabled(port), RS232_IsDSREnabled(port),
         RS232_IsDCDEnabled(port), RS232_IsRINGEnabled(port));
  RS232_CloseComport(port);
  return 0;
}

// SPDX-License-Identifier: MIT
#include "port.h"

#include "rs232.h"

int open_port(const Settings& s) {
  const int rate = static_cast<int>(s.baudrate);
  // RS232_OpenComport() gives 0 on success, so the result is the index s.port on success and -1 on
  // failure.
  if (!s.by_path) return RS232_OpenComport(s.port, rate, s.mode, s.flowctrl) == 0 ? s.port : -1;
  return RS232_OpenDevice(s.path, rate, s.mode, s.flowctrl, s.keep_lines ? RS232_KEEP_LINES : 0);
}

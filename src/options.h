// SPDX-License-Identifier: MIT
// The command line: the port settings and the run's options, checked.
#ifndef RS232TERM_OPTIONS_H
#define RS232TERM_OPTIONS_H

#include <climits>

constexpr long kDefaultRate = 115200;

struct Settings {
  char devname[16] = "ttyUSB0";
  char path[PATH_MAX] = "";  // the device: /dev/ and devname, or -d's path as given
  bool by_path = false;      // opened by its path: -d, or -k
  bool keep_lines = false;   // -k
  bool list = false;         // -l
  int port = -1;             // with by_path, known once the port is open
  long baudrate = kDefaultRate;
  char mode[16] = "8N1";
  int flowctrl = 0;
  long quiet_ms = 0;       // -t; 0 without it
  bool reconnect = false;  // -r
  // -i, and its command key (-e): Ctrl and a letter; -1 for anything else.
  bool interactive = false;
  int command_key = 'T' - '@';
};

// Reads the options, the last of each counting and operands ignored, then checks them in
// order; the usage text or the first failed check ends the run with status 1.
Settings read_command_line(int argc, char* argv[]);

#endif

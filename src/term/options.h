// SPDX-License-Identifier: MIT
// The command line, checked.
#ifndef RS232TERM_OPTIONS_H
#define RS232TERM_OPTIONS_H

#include <climits>

constexpr long kDefaultRate = 115200;

struct Settings {
  char devname[16] = "ttyUSB0";
  char path[PATH_MAX] = "";  // the device: /dev/ and devname, or -d's path as given
  bool by_path = false;      // opened by its path: -d, or -k
  bool remote = false;       // -d rfc2217://, telnet:// or tcp://HOST:PORT: path is the address
  bool keep_lines = false;   // -k
  bool list = false;         // -l
  long baudrate = kDefaultRate;
  char mode[16] = "8N1";
  int flowctrl = 0;
  long quiet_ms = 0;            // -t; 0 without it
  bool reconnect = false;       // -r
  bool interactive = false;     // -i
  int command_key = 'T' - '@';  // -e: Ctrl and a letter
};

// The last of each option counts; the first failed check ends the run with status 1.
Settings read_command_line(int argc, char* argv[]);

// read_command_line() into s, but a failed check returns its message rather than ending
// the run (nullptr when all pass); --help, --version and a bad option still end it.
const char* check_command_line(int argc, char* argv[], Settings& s);

#endif

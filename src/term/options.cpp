// SPDX-License-Identifier: MIT
#include "options.h"

#include "net/remote.h"
#include "plumbing/messages.h"
#include "tty_port.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <unistd.h>

namespace {

constexpr long kLongestQuietMs = 86400000;  // a day

// Copies at most N-1 bytes and always ends the text, so an over-long argument is cut rather than
// refused; what is left is judged by the checks after the option loop.
template <size_t N>
void set_text(char (&setting)[N], const char* arg) {
  std::strncpy(setting, arg, N - 1);
  setting[N - 1] = '\0';
}

[[noreturn]] void refuse(const char* message) {
  say("%s", message);
  std::exit(1);
}

// -t: decimal digits alone, 1 to kLongestQuietMs; -1 for anything else.
long quiet_ms_of(const char* arg) {
  long ms = 0;
  for (const char* c = arg; *c != '\0'; ++c) {
    // The bound is tested before each multiplication, so ms is at most 86400000 going in and at
    // most 864000009 after it, never overflowing a long. An empty argument skips the loop and
    // leaves 0, which the last line turns into -1.
    if (*c < '0' || *c > '9' || ms > kLongestQuietMs) return -1;
    ms = ms * 10 + (*c - '0');
  }
  return ms >= 1 && ms <= kLongestQuietMs ? ms : -1;
}

// The usage text, the program's name standing for both conversions.
constexpr char kUsage[] =
    "Usage: %s <-p port> <-b baudrate> <-m mode> <-f flowcontrol>\n"
    "e.g.: %s -p ttyUSB0 -b 115200 -m 8N1 -f hardware\n";

// The letters whose control key a board's shell needs as a key of its own: interrupt, end
// of file, backspace, Tab, the two line ends, suspend.
constexpr char kKeysOfTheShell[] = "CDHIJMZ";

// -e: one letter, for Ctrl and that letter; -1 for anything else.
int command_key_of(const char* arg) {
  // The && keeps arg[1] unread when arg[0] is not a letter, so an empty argument is safe.
  const bool letter = std::isalpha(static_cast<unsigned char>(arg[0])) != 0 && arg[1] == '\0';
  const int upper = std::toupper(static_cast<unsigned char>(arg[0]));
  if (!letter || std::strchr(kKeysOfTheShell, upper) != nullptr) return -1;
  // Gives the control code of the letter, such as 'T' (84) minus '@' (64) = 20 for Ctrl-T.
  return upper - '@';
}

void print_usage(std::FILE* to, const char* program) {
  std::fprintf(to, kUsage, program, program);
}

[[noreturn]] void usage(const char* program) {
  say(kUsage, program, program);
  std::exit(1);
}

// --help's lines after the usage text, one per option.
struct OptionHelp {
  const char* option;
  const char* text;
};
// An empty option string makes a line that carries on the one above it; help() pads it to the same
// 16 columns.
constexpr std::array kOptionHelp = {
    OptionHelp{"-p port", "device name below /dev, such as ttyUSB0 (default ttyUSB0)"},
    OptionHelp{"-d path", "any device by its path, such as /dev/serial/by-id/usb-..."},
    OptionHelp{"-d address", "rfc2217://HOST:PORT, a serial server's port set up from here,"},
    OptionHelp{"", "or telnet:// and tcp://HOST:PORT, set up there ([::1]:PORT)"},
    OptionHelp{"-b baudrate", "rate in bit/s, 50 to 4000000 (default 115200)"},
    OptionHelp{"-m mode", "data bits 5-8, parity N, E or O, stop bits 1 or 2 (default 8N1)"},
    OptionHelp{"-f flowcontrol", "none, or hardware for RTS/CTS (default hardware)"},
    OptionHelp{"-t ms", "end the run once the line has been quiet this long, 1 to 86400000"},
    OptionHelp{"-r", "reconnect: wait for a device that goes away and open it again"},
    OptionHelp{"-k", "keep DTR and RTS as they are at the open and the close"},
    OptionHelp{"-l", "list the serial ports and exit"},
    OptionHelp{"-i", "interactive: every key to the device; Ctrl-T h lists the commands"},
    OptionHelp{"-e letter", "the command key of -i: Ctrl and the letter (default t)"},
    OptionHelp{"--help", "print this help and exit"},
    OptionHelp{"--version", "print the version and exit"},
};

// Status 1 where standard output could not take the text.
[[noreturn]] void finish_stdout() {
  // fflush reports a failure of the final write, and ferror reports a failure of an earlier one.
  std::exit(std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1);
}

[[noreturn]] void help(const char* program) {
  print_usage(stdout, program);
  for (const OptionHelp& o : kOptionHelp) std::printf("  %-16s%s\n", o.option, o.text);
  finish_stdout();
}

[[noreturn]] void version() {
  std::puts("rs232term " RS232TERM_VERSION);
  finish_stdout();
}

// Starting at 256 keeps these codes apart from every single-byte character that getopt_long
// returns for a short option.
enum LongOnly { kHelp = 256, kVersion };
// getopt_long needs the all-null entry to find the end of the table.
constexpr std::array kLongOptions = {
    option{"help", no_argument, nullptr, kHelp},
    option{"version", no_argument, nullptr, kVersion},
    option{nullptr, 0, nullptr, 0},
};

// A serial server's address, and no setting of the port where the server makes them; the
// refusal, or nullptr.
const char* check_address(const char* device, char server_set) {
  // The text is static so that the returned pointer outlives the call; each refusal overwrites the
  // one before.
  static char text[PATH_MAX + 128];
  remote::Address a;
  if (!remote::parse(device, &a)) {
    std::snprintf(text, sizeof text,
                  "Unrecognized address %s: rfc2217://, telnet:// or tcp://, then HOST:PORT or "
                  "[IPv6 address]:PORT\n",
                  device);
    return text;
  }
  // server_set names only the last of -b, -m, -f or -k given, so the message cites that one
  // option.
  if (a.kind != remote::Kind::rfc2217 && server_set != '\0') {
    std::snprintf(text, sizeof text,
                  "-%c does not apply to %s: the server sets the port up (rfc2217:// sets it "
                  "from here)\n",
                  server_set, a.kind == remote::Kind::telnet ? "telnet://" : "tcp://");
    return text;
  }
  return nullptr;
}

}  // namespace

const char* check_command_line(int argc, char* argv[], Settings& s) {
  char flow[16] = "hardware";
  const char* device = nullptr;  // -d
  char server_set = '\0';        // the last of -b, -m, -f, -k given: the port's own settings
  for (int opt;
       (opt = getopt_long(argc, argv, "p:b:m:f:t:rd:klie:", kLongOptions.data(), nullptr)) != -1;) {
    switch (opt) {
      case 'p':
        set_text(s.devname, optarg);
        // Clearing device makes -p and -d override each other: the later one on the command line
        // wins.
        device = nullptr;
        break;
      case 'd':
        // Only the pointer into argv is kept; it is copied into s.path after every check has
        // passed.
        device = optarg;
        break;
      case 'k':
        s.keep_lines = true;
        server_set = 'k';
        break;
      case 'l':
        s.list = true;
        break;
      case 'b':
        // No end pointer is checked: "9600x" reads as 9600, and text with no digits reads as 0, so
        // judging the value is left to is_port_rate.
        s.baudrate = std::strtol(optarg, nullptr, 10);
        server_set = 'b';
        break;
      case 'm':
        set_text(s.mode, optarg);
        server_set = 'm';
        break;
      case 'f':
        set_text(flow, optarg);
        server_set = 'f';
        break;
      case 't':
        // A bad value is stored as -1 and refused only after the loop, so a later valid -t
        // replaces it. -e works the same way.
        s.quiet_ms = quiet_ms_of(optarg);
        break;
      case 'r':
        s.reconnect = true;
        break;
      case 'i':
        s.interactive = true;
        break;
      case 'e':
        s.command_key = command_key_of(optarg);
        break;
      // help(), version() and usage() never return, so no case needs a break. Any unknown option,
      // or one missing its argument, lands in default.
      case kHelp:
        help(argv[0]);
      case kVersion:
        version();
      default:
        usage(argv[0]);
    }
  }

  // With -l, every other check is skipped, including the address, the rate and the terminal.
  if (s.list) return nullptr;
  s.remote = device != nullptr && remote::is_remote(device);
  if (s.remote) {
    if (const char* refused = check_address(device, server_set)) return refused;
  }
  // The port name is checked only when no -d was given. With -d, devname is unused.
  if (device == nullptr && !is_port_name(s.devname)) return "Unrecognized value for port\n";
  if (!is_port_rate(s.baudrate)) return "Unrecognized value for baudrate\n";
  if (!is_port_mode(s.mode)) return "Unrecognized value for mode\n";
  // flowctrl stays at 0 for "none"; any other word is refused.
  if (std::strcmp(flow, "hardware") == 0) {
    s.flowctrl = 1;
  } else if (std::strcmp(flow, "none") != 0) {
    return "Unrecognized value for flowcontrol\n";
  }
  if (s.quiet_ms < 0) return "Unrecognized value for timeout\n";
  // -i is refused unless standard input is a terminal.
  if (s.interactive && isatty(STDIN_FILENO) != 1) {
    return "Standard input is not a terminal: -i needs one\n";
  }
  if (s.command_key < 0) return "Unrecognized value for escape\n";
  // -k also opens the port by its path, even when the path is built from -p.
  s.by_path = device != nullptr || s.keep_lines;
  if (device == nullptr) {
    std::snprintf(s.path, sizeof s.path, "/dev/%s", s.devname);
  } else if (std::strlen(device) >= sizeof s.path) {
    static char text[3 * PATH_MAX];  // as say() cuts it
    std::snprintf(text, sizeof text, "Can not open serial port %s: %s\n", device,
                  std::strerror(ENAMETOOLONG));
    return text;
  } else {
    set_text(s.path, device);
  }
  return nullptr;
}

Settings read_command_line(int argc, char* argv[]) {
  Settings s;
  const char* refusal = check_command_line(argc, argv, s);
  if (refusal != nullptr) refuse(refusal);
  return s;
}

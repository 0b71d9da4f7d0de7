// SPDX-License-Identifier: MIT
#include "console.h"

#include "bridge.h"

#include "plumbing/messages.h"
#include "plumbing/output.h"
#include "plumbing/signals.h"
#include "plumbing/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long kPulseMs = 100;

termios user_settings{};
termios raw_settings{};
bool raw_on = false;
bool command_pending = false;
bool local_echo = false;

// The input side of cfmakeraw(3): no line editing, echo, signal keys, XON/XOFF or input
// translation, one byte at a time. The output flags and the line's own settings stay.
termios raw_input(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IUCLC | IXON | IXANY | IXOFF);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

void set_terminal(const termios& t) {
  const int err = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
  errno = err;
}

sigset_t only(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  return set;
}

// SIGTSTP and SIGCONT wait pending for the bridge's wait, so that each still undoes the
// other as signal(7) has it (a SIGCONT discards a pending SIGTSTP, a SIGTSTP a pending
// SIGCONT), whatever their order and spacing: the stop is SIGTSTP's own default action,
// taken once the terminal is given back, and it does not happen where a SIGCONT came first.
void on_job_control() {
  const int err = errno;
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGCONT) != 0) {
      const sigset_t cont = only(SIGCONT);
      const timespec now{};
      sigtimedwait(&cont, nullptr, &now);
      if (raw_on) set_terminal(raw_settings);
    } else if (sigismember(&pending, SIGTSTP) != 0) {
      const sigset_t stop = only(SIGTSTP);
      if (raw_on) set_terminal(user_settings);
      sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stopped here until continued
      sigprocmask(SIG_BLOCK, &stop, nullptr);
      if (raw_on) set_terminal(raw_settings);
    } else {
      break;
    }
  }
  errno = err;
}

const char* newline_for(int fd) {
  termios t{};
  const int err = errno;
  const bool crlf =
      raw_on && tcgetattr(fd, &t) == 0 && ((t.c_oflag & OPOST) == 0 || (t.c_oflag & ONLCR) == 0);
  errno = err;
  return crlf ? "\r\n" : "\n";
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf(3)'s format, checked by the attribute
[[gnu::format(printf, 1, 2)]] void tell(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  say("%s%s", text, line_end());
}

char key_name(int key) {
  return static_cast<char>('A' + key - 1);
}

// Why a command on the lines failed, in plain words for the usual two that port.h names: a
// device without modem lines (a pty, a USB gadget's ACM port) and a device that is away (-r).
const char* lines_failure(int err) {
  if (err == ENOTTY) return "this device has no modem lines";
  if (err == EBADF || err == ENOTCONN) return "the device is away";
  return std::strerror(err);
}

// With hardware flow control: CTS off, the line that holds every byte, where it is known.
bool cts_holds(const Settings& s, Port& port) {
  const int word = s.flowctrl != 0 && port.lines_live() ? port.lines() : -1;
  return word != -1 && (word & Port::kCTS) == 0;
}

const char* on_off(int word, int line) {
  return (word & line) != 0 ? "on" : "off";
}

// The input lines' age, where they come from the far end's notices.
const char* reported(const Port& port) {
  static char text[64];
  timespec at{};
  const timespec now = monotonic_now();
  if (!port.lines_reported(at)) return "";
  constexpr double kNsPerSecond = 1e9;
  const double age = static_cast<double>(now.tv_sec - at.tv_sec) +
                     static_cast<double>(now.tv_nsec - at.tv_nsec) / kNsPerSecond;
  std::snprintf(text, sizeof text, ", reported %.1f s ago", age);
  return text;
}

void show_lines(Port& port) {
  const int word = port.lines();
  if (word == -1) {
    tell("the lines can not be read (%s); %s", lines_failure(errno), port.describe());
    return;
  }
  tell("DTR %s, RTS %s, CTS %s, DSR %s, DCD %s, RI %s%s; %s", on_off(word, Port::kDTR),
       on_off(word, Port::kRTS), on_off(word, Port::kCTS), on_off(word, Port::kDSR),
       on_off(word, Port::kDCD), on_off(word, Port::kRI), reported(port), port.describe());
}

// d and r: the line read, then set the other way.
void toggle(Port& port, int line, const char* name) {
  const int word = port.lines();
  const int level = word != -1 && (word & line) == 0 ? 1 : 0;
  const int result = word == -1 ? -1 : port.set_line(line, level);
  if (result != 0) {
    tell("%s not changed: %s", name, lines_failure(errno));
  } else {
    tell("%s %s", name, level != 0 ? "on" : "off");
  }
}

void pulse_dtr(Port& port) {
  switch (port.pulse(Port::kDTR, kPulseMs)) {
    case Port::Pulse::not_lowered:
      tell("DTR not pulsed: %s", lines_failure(errno));
      break;
    case Port::Pulse::not_raised:
      tell("DTR low, not raised again: %s", lines_failure(errno));
      break;
    case Port::Pulse::done:
      tell("DTR pulsed low for %ld ms", kPulseMs);
      break;
  }
}

void show_help(const Settings& s) {
  static constexpr const char* kCommands[] = {
      "q  quit",
      "b  send a BREAK",
      "d  DTR on or off",
      "r  RTS on or off",
      "p  DTR low for 100 ms, then high",
      "l  the lines and the port's settings",
      "e  local echo on or off",
      "h  this list (also ?)",
  };
  const char k = key_name(s.command_key);
  const char* end = line_end();
  char list[512];
  int at = std::snprintf(list, sizeof list, "commands, after Ctrl-%c:", k);
  for (const char* command : kCommands) {
    at += std::snprintf(list + at, sizeof list - static_cast<size_t>(at), "%s  %s", end, command);
  }
  tell("%s%s  Ctrl-%c  Ctrl-%c itself, to the device", list, end, k, k);
}

// The key after the command key; false for q.
bool run_command(const Settings& s, Port& port, unsigned char key) {
  switch (key) {
    case 'q':
      return false;
    case 'b':
      if (port.send_break() != 0) {
        tell("BREAK not sent: %s", std::strerror(errno));
      } else {
        tell("BREAK sent");
      }
      break;
    case 'd':
      toggle(port, Port::kDTR, "DTR");
      break;
    case 'r':
      toggle(port, Port::kRTS, "RTS");
      break;
    case 'p':
      pulse_dtr(port);
      break;
    case 'l':
      show_lines(port);
      break;
    case 'e':
      local_echo = !local_echo;
      tell("local echo %s", local_echo ? "on" : "off");
      break;
    case 'h':
    case '?':
      show_help(s);
      break;
    default:
      break;
  }
  return true;
}

// The user's terminal: standard output where it is one, else the terminal on standard input
// where it was opened for writing too; -1 for none. A redirected standard output gets only
// the device's bytes.
int echo_fd() {
  if (isatty(STDOUT_FILENO) == 1) return STDOUT_FILENO;
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) == O_RDWR ? STDIN_FILENO : -1;
}

// Local echo, Enter as a new line; false when the terminal fails.
bool echo_keys(const unsigned char* buf, size_t n) {
  const int fd = echo_fd();
  if (fd == -1 || n == 0) return true;
  const unsigned char* from = buf;
  for (const unsigned char* c = buf; c != buf + n; ++c) {
    if (*c != '\r') continue;
    const char* newline = newline_for(fd);
    if (!write_all(fd, from, static_cast<size_t>(c - from)) ||
        !write_all(fd, newline, std::strlen(newline))) {
      return false;
    }
    from = c + 1;
  }
  return write_all(fd, from, static_cast<size_t>(buf + n - from));
}

}  // namespace

bool start_console(const Settings& s, Port& port) {
  if (!s.interactive) return true;
  messages_for_console(line_end);
  if (tcgetattr(STDIN_FILENO, &user_settings) != 0) return false;
  raw_settings = raw_input(user_settings);
  sigset_t job_control = only(SIGTSTP);
  sigaddset(&job_control, SIGCONT);
  if (keep_pending(job_control)) on_kept_signal = on_job_control;
  raw_on = true;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw_settings) != 0) {
    const int err = errno;
    give_back_terminal();
    errno = err;
    return false;
  }
  // The port, why nothing will move where CTS holds it, then the way out.
  const char* held = cts_holds(s, port)
                         ? "; CTS is off: nothing is sent until the device raises it; -f none "
                           "for a 3-wire cable"
                         : "";
  const char k = key_name(s.command_key);
  tell("%s%s; Ctrl-%c q quits, Ctrl-%c h for help", port.describe(), held, k, k);
  return true;
}

void give_back_terminal() {
  if (!raw_on) return;
  raw_on = false;
  set_terminal(user_settings);
}

const char* line_end() {
  return newline_for(STDERR_FILENO);
}

Keys take_keys(const Settings& s, Port& port, unsigned char* buf, size_t n) {
  Keys keys;
  // The kept bytes from here on are shown before a command runs, as echo was when typed.
  size_t shown = 0;
  const auto show = [&] {
    if (local_echo && !echo_keys(buf + shown, keys.size - shown)) keys.echo_failed = true;
    shown = keys.size;
  };
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = buf[i];
    if (command_pending) {
      command_pending = false;
      if (c == s.command_key) {
        buf[keys.size++] = c;
        continue;
      }
      show();
      if (!run_command(s, port, c)) {
        keys.quit = true;
        return keys;  // nothing typed after q
      }
    } else if (c == s.command_key) {
      command_pending = true;
    } else {
      buf[keys.size++] = c;
    }
  }
  show();
  return keys;
}

void say_not_taking(const Settings& s, size_t keys) {
  tell("the device is not taking input: %zu key%s not sent; Ctrl-%c q quits", keys,
       keys == 1 ? "" : "s", key_name(s.command_key));
}

void say_held(const Settings& s, Port& port) {
  tell("the device has taken nothing typed for %ld s%s; Ctrl-%c q quits", kHeldMs / 1000,
       cts_holds(s, port) ? ": CTS is off" : "", key_name(s.command_key));
}

bool output_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

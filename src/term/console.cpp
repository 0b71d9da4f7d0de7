// SPDX-License-Identifier: MIT
#include "console.h"

#include "plumbing/messages.h"
#include "plumbing/output.h"
#include "plumbing/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long kPulseMs = 100;

termios user_settings{};
termios raw_settings{};
volatile sig_atomic_t raw_on = 0;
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

void on_continue(int /*sig*/) {
  if (raw_on != 0) set_terminal(raw_settings);
}

void catch_job_control();

// The terminal given back, then the stop SIGTSTP asks for; raw again once continued.
void on_stop(int /*sig*/) {
  const int err = errno;
  if (raw_on != 0) set_terminal(user_settings);
  std::signal(SIGTSTP, SIG_DFL);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &own, nullptr);
  raise(SIGTSTP);  // returns at SIGCONT
  // cppcheck-suppress unreachableCode
  catch_job_control();
  on_continue(SIGCONT);
  errno = err;
}

void catch_job_control() {
  struct sigaction sa {};
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_stop;
  sigaction(SIGTSTP, &sa, nullptr);
  sa.sa_handler = on_continue;
  sigaction(SIGCONT, &sa, nullptr);
}

const char* newline_for(int fd) {
  termios t{};
  const int err = errno;
  const bool crlf = raw_on != 0 && tcgetattr(fd, &t) == 0 &&
                    ((t.c_oflag & OPOST) == 0 || (t.c_oflag & ONLCR) == 0);
  errno = err;
  return crlf ? "\r\n" : "\n";
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf(3)'s format, checked by the attribute
[[gnu::format(printf, 1, 2)]] void tell(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  say("rs232term: %s%s", text, line_end());
}

char key_name(int key) {
  return static_cast<char>('A' + key - 1);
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
    tell("the lines can not be read (%s); %s", std::strerror(errno), port.describe());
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
    tell("%s not changed: %s", name, std::strerror(errno));
  } else {
    tell("%s %s", name, level != 0 ? "on" : "off");
  }
}

void pulse_dtr(Port& port) {
  switch (port.pulse(Port::kDTR, kPulseMs)) {
    case Port::Pulse::not_lowered:
      tell("DTR not pulsed: %s", std::strerror(errno));
      break;
    case Port::Pulse::not_raised:
      tell("DTR low, not raised again: %s", std::strerror(errno));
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
  tell("commands, after Ctrl-%c:", k);
  for (const char* command : kCommands) say("  %s%s", command, line_end());
  say("  Ctrl-%c  Ctrl-%c itself, to the device%s", k, k, line_end());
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

}  // namespace

bool start_console(const Settings& s, const Port& port) {
  if (!s.interactive) return true;
  if (tcgetattr(STDIN_FILENO, &user_settings) != 0) return false;
  raw_settings = raw_input(user_settings);
  catch_job_control();
  raw_on = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw_settings) != 0) {
    const int err = errno;
    give_back_terminal();
    errno = err;
    return false;
  }
  tell("%s; Ctrl-%c h for help", port.describe(), key_name(s.command_key));
  return true;
}

void give_back_terminal() {
  if (raw_on == 0) return;
  sigset_t job_control;
  sigemptyset(&job_control);
  sigaddset(&job_control, SIGTSTP);
  sigaddset(&job_control, SIGCONT);
  sigprocmask(SIG_BLOCK, &job_control, nullptr);
  raw_on = 0;
  set_terminal(user_settings);
}

const char* line_end() {
  return newline_for(STDERR_FILENO);
}

Keys take_keys(const Settings& s, Port& port, unsigned char* buf, size_t n) {
  Keys keys;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = buf[i];
    if (command_pending) {
      command_pending = false;
      if (c == s.command_key) {
        buf[keys.size++] = c;
      } else if (!run_command(s, port, c)) {
        keys.quit = true;
        break;
      }
    } else if (c == s.command_key) {
      command_pending = true;
    } else {
      buf[keys.size++] = c;
    }
  }
  keys.echo = local_echo;
  return keys;
}

bool echo_keys(const unsigned char* buf, size_t n) {
  const unsigned char* from = buf;
  for (const unsigned char* c = buf; c != buf + n; ++c) {
    if (*c != '\r') continue;
    const char* newline = newline_for(STDOUT_FILENO);
    if (!write_out(from, static_cast<size_t>(c - from)) ||
        !write_out(reinterpret_cast<const unsigned char*>(newline), std::strlen(newline))) {
      return false;
    }
    from = c + 1;
  }
  return write_out(from, static_cast<size_t>(buf + n - from));
}

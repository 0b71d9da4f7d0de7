// rs232term: copies standard input to a serial port and the port to standard output,
// unchanged, until SIGINT (or SIGTERM or SIGHUP), or with -t until the line falls quiet.

#include "rs232.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

volatile sig_atomic_t sig_flag = 0;
// The first stop signal, so that a SIGTERM or SIGHUP can end the process by itself once
// the port is restored.
volatile sig_atomic_t stop_signal = 0;

void signal_catch_func(int sig) {
  if (stop_signal == 0) stop_signal = sig;
  sig_flag = 1;
}

namespace {

constexpr int kChunk = 4096;
constexpr long kDefaultRate = 115200;
// The range of rates the program lets through to the layer, which knows the exact ones.
constexpr long kLowestRate = 50;
constexpr long kHighestRate = 4000000;
constexpr long kLongestQuietMs = 86400000;  // -t: a day
constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The signal mask inside a wait: the caught stop signals let in, the rest as inherited.
sigset_t wait_mask;

template <size_t N>
void set_text(char (&setting)[N], const char* arg) {
  std::strncpy(setting, arg, N - 1);
  setting[N - 1] = '\0';
}

[[noreturn]] void refuse(const char* message) {
  std::fwrite(message, 1, std::strlen(message), stderr);
  std::exit(1);
}

bool mode_is_valid(const char* mode) {
  return std::strlen(mode) == 3 && std::strchr("5678", mode[0]) != nullptr &&
         std::strchr("NEOneo", mode[1]) != nullptr && std::strchr("12", mode[2]) != nullptr;
}

// The -t value: decimal digits alone, 1 to kLongestQuietMs; -1 for anything else.
long quiet_ms_of(const char* arg) {
  long ms = 0;
  for (const char* c = arg; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || ms > kLongestQuietMs) return -1;
    ms = ms * 10 + (*c - '0');
  }
  return ms >= 1 && ms <= kLongestQuietMs ? ms : -1;
}

// Gives each of descriptors 0, 1 and 2 that is not open a stand-in, so that the port,
// which takes the lowest free number, can never become a standard stream. False, with
// errno, when there is none to be had (a /dev without null).
bool hold_standard_descriptors(bool& stdin_held) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) == -1) return false;
    stdin_held = stdin_held || fd == 0;
  }
  return true;
}

// The stop signals only set sig_flag, and reach the program only where it waits: they
// are blocked everywhere else, so that one that comes just before a wait is taken by the
// wait, which then ends at once, instead of being missed by it. A SIGHUP that the parent
// left ignored (nohup) stays ignored. No SA_RESTART: a signal cuts short a write to
// standard output that waits.
void catch_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : kStopSignals) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &wait_mask);
  struct sigaction sa {};
  sa.sa_handler = signal_catch_func;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kStopSignals) {
    struct sigaction found {};
    if (sig == SIGHUP && sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &sa, nullptr);
    sigdelset(&wait_mask, sig);
  }
  // A reader that has gone is a failure of standard output, reported as such.
  std::signal(SIGPIPE, SIG_IGN);
}

// One write to standard output, with the stop signals let in, so that one cuts short a
// blocking stream that takes part of the bytes and then waits for room. Once a stop
// signal has come (one taken just here included), a single byte: no further signal would
// cut short a write that waits, and one byte where there is room never waits.
ssize_t write_some(const unsigned char* buf, size_t size) {
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &wait_mask, &blocked);
  const ssize_t n = write(STDOUT_FILENO, buf, sig_flag != 0 ? 1 : size);
  const int err = errno;
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  errno = err;
  return n;
}

// Writes all of buf to standard output, waiting while it cannot take more, so that no
// received byte is lost. Once a stop signal has come, room is only looked for and what
// does not fit then is given up, so that a stream nobody reads cannot hold the stop.
// False when the stream fails for good.
bool write_out(const unsigned char* buf, size_t size) {
  const timespec now{};
  while (size > 0) {
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    const int ready = ppoll(&out, 1, sig_flag != 0 ? &now : nullptr, &wait_mask);
    if (ready == 0) break;
    if (ready == -1) continue;  // a stop signal: look once more
    const ssize_t n = write_some(buf, size);
    if (n > 0) {
      buf += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

// The stop's newline, only if standard output has room for it now: one byte where there
// is room never waits.
void put_newline() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, "\n", 1);
  }
}

// What a wait found: what the next pass may read, and whether -t's quiet spell ran out.
struct Ready {
  bool port = false;
  bool input = false;
  bool input_hung_up = false;
  bool quiet = false;
};

// Waits for something a pass can act on: bytes from the port, room in it while a chunk is
// pending, or input once nothing is. There is no timer: an idle bridge sleeps until the
// port, its input or a stop signal wakes it, or until the -t deadline (limit) if one runs.
// A stop signal taken before the wait makes it only look.
Ready wait_ready(int port_fd, bool pending, bool input_live, const timespec* limit) {
  std::array<pollfd, 2> fds = {{
      {port_fd, static_cast<short>(pending ? POLLIN | POLLOUT : POLLIN), 0},
      {!pending && input_live ? STDIN_FILENO : -1, POLLIN, 0},
  }};
  const timespec now{};
  const int n = ppoll(fds.data(), fds.size(), sig_flag != 0 ? &now : limit, &wait_mask);
  Ready ready;
  if (n == -1) return ready;  // a stop signal: sig_flag decides
  ready.port = (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  ready.input = fds[1].revents != 0;
  ready.input_hung_up = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  ready.quiet = n == 0 && limit != nullptr;
  return ready;
}

// Whether standard input is still worth a wait after a read that brought nothing. At its
// end, a file, /dev/null or a pipe whose writer has gone would be ready for ever; a
// terminal after Ctrl-D can deliver again, unless it has hung up.
bool input_still_live(ssize_t n, const Ready& ready) {
  if (n == -1) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return isatty(STDIN_FILENO) == 1 && !ready.input_hung_up;
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// The time left for a wait until ms after since; none left is zero.
timespec time_left(const timespec& since, long ms) {
  const timespec now = monotonic_now();
  long long left =
      (since.tv_sec - now.tv_sec) * 1000000000LL + (since.tv_nsec - now.tv_nsec) + ms * 1000000LL;
  if (left < 0) left = 0;
  return {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

// Ends the process by sig, with its default action, now that the stop is done.
void end_by_signal(int sig) {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  std::signal(sig, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &own, nullptr);
  std::raise(sig);
}

// The port settings the command line asks for, checked.
struct Settings {
  char devname[16] = "ttyUSB0";
  int port = -1;
  long baudrate = kDefaultRate;
  char mode[16] = "8N1";
  int flowctrl = 0;
  long quiet_ms = 0;  // -t; 0 without it
};

// Reads the options, the last of each counting and operands ignored, then checks them in
// this order; a usage error or the first failing check ends the run.
Settings read_command_line(int argc, char* argv[]) {
  Settings s;
  char flow[16] = "hardware";
  for (int opt; (opt = getopt(argc, argv, "p:b:m:f:t:")) != -1;) {
    switch (opt) {
      case 'p':
        set_text(s.devname, optarg);
        break;
      case 'b':
        s.baudrate = std::strtol(optarg, nullptr, 10);
        break;
      case 'm':
        set_text(s.mode, optarg);
        break;
      case 'f':
        set_text(flow, optarg);
        break;
      case 't':
        s.quiet_ms = quiet_ms_of(optarg);
        break;
      default:
        std::fprintf(stderr,
                     "Usage: %s <-p port> <-b baudrate> <-m mode> <-f flowcontrol>\n"
                     "e.g.: %s -p ttyUSB0 -b 115200 -m 8N1 -f hardware\n",
                     argv[0], argv[0]);
        std::exit(1);
    }
  }

  s.port = RS232_GetPortnr(s.devname);
  if (s.port < 0) refuse("Unrecognized value for port\n");
  if (s.baudrate < kLowestRate || s.baudrate > kHighestRate) {
    refuse("Unrecognized value for baudrate\n");
  }
  if (!mode_is_valid(s.mode)) refuse("Unrecognized value for mode\n");
  if (std::strcmp(flow, "hardware") == 0) {
    s.flowctrl = 1;
  } else if (std::strcmp(flow, "none") != 0) {
    refuse("Unrecognized value for flowcontrol\n");
  }
  if (s.quiet_ms < 0) refuse("Unrecognized value for timeout\n");
  return s;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Start-up: fixed messages, and the stop signals only ask the loop to stop.
  std::setlocale(LC_ALL, "C");
  catch_stop_signals();
  const Settings settings = read_command_line(argc, argv);
  const int port = settings.port;

  // Open the port. Closed standard descriptors are held meanwhile, so that the port never
  // takes one's number, and without a stand-in the port is not opened at all; a closed
  // standard input is let go again for the check below.
  bool stdin_held = false;
  if (!hold_standard_descriptors(stdin_held)) {
    perror("Can not open /dev/null in place of a closed standard stream");
    return 1;
  }
  if (RS232_OpenComport(port, static_cast<int>(settings.baudrate), settings.mode,
                        settings.flowctrl) != 0) {
    std::fprintf(stderr, "Can not open serial port /dev/%s\n", settings.devname);
    return 1;
  }
  if (stdin_held) close(STDIN_FILENO);

  // Standard input non-blocking for the run; its flags belong to an open file description
  // that others share, so every exit puts them back. Others may also clear the flag
  // meanwhile (a shell after Ctrl-Z), so the bridge reads only what a wait found ready.
  const int stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
  if (fcntl(STDIN_FILENO, F_SETFL, stdin_flags | O_NONBLOCK) == -1) {
    perror("fcntl() returned an error");
    RS232_CloseComport(port);
    return 1;
  }
  auto release = [&] {
    RS232_CloseComport(port);
    fcntl(STDIN_FILENO, F_SETFL, stdin_flags);
  };
  auto fail = [&](const char* message) {
    std::fwrite(message, 1, std::strlen(message), stderr);
    release();
    std::exit(1);
  };

  // The bridge: one chunk each way per pass, until a stop signal or -t's quiet spell. What
  // the port does not take of a chunk at once stays pending and goes first on the next
  // passes; standard input is not read again before, so a slow line slows the input
  // instead of losing it. The first pass reads both at once, before any wait.
  unsigned char inbuf[kChunk];
  unsigned char rxbuf[kChunk];
  const unsigned char* pending = inbuf;
  int pending_size = 0;
  bool input_live = true;
  const int port_fd = RS232_GetPortFd(port);
  timespec quiet_since = monotonic_now();
  Ready ready{true, true};
  for (;;) {
    if (pending_size == 0 && ready.input) {
      const ssize_t n = read(STDIN_FILENO, inbuf, sizeof inbuf);
      pending = inbuf;
      pending_size = n > 0 ? static_cast<int>(n) : 0;
      if (n <= 0) input_live = input_still_live(n, ready);
    }
    if (pending_size > 0) {
      const int sent = RS232_SendBuf(port, pending, pending_size);
      if (sent < 0) fail("An error occurred while writing to the serial port\n");
      if (sent > 0) quiet_since = monotonic_now();
      pending += sent;
      pending_size -= sent;
    }
    const int r = ready.port ? RS232_PollComport(port, rxbuf, kChunk) : 0;
    if (r < 0) fail("An error occurred while reading from the serial port\n");
    if (r > 0) quiet_since = monotonic_now();
    if (!write_out(rxbuf, static_cast<size_t>(r))) {
      fail("An error occurred while writing to standard output\n");
    }
    // -t's deadline runs only while no byte waits to be sent.
    const bool deadline = settings.quiet_ms > 0 && pending_size == 0;
    const timespec left = deadline ? time_left(quiet_since, settings.quiet_ms) : timespec{};
    ready = wait_ready(port_fd, pending_size > 0, input_live, deadline ? &left : nullptr);
    if (sig_flag != 0 || ready.quiet) break;
  }

  // Orderly stop: the port restored first, then one newline that cannot hold the exit. A
  // stop signal gives up, besides the bytes in hand, what the driver still holds for the
  // line, which a held line would otherwise make the close wait for; after -t's quiet
  // spell the close lets the driver send what it holds.
  if (sig_flag != 0) RS232_flushTX(port);
  release();
  put_newline();
  // SIGTERM and SIGHUP end the process by themselves, as a parent expects of them.
  if (sig_flag != 0 && stop_signal != SIGINT) end_by_signal(stop_signal);
  return 0;
}

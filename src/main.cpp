// rs232term: copies standard input to a serial port and the port to standard output,
// unchanged, until SIGINT (or SIGTERM or SIGHUP), or with -t until the line falls quiet;
// with -r it outlives the device going away, and carries on once it is back.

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
#include <sys/inotify.h>
#include <sys/stat.h>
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

constexpr long long kNsPerSecond = 1000000000;
constexpr long long kNsPerMs = 1000000;

// The time left for a wait until ms after since; none left is zero.
timespec time_left(const timespec& since, long ms) {
  const timespec now = monotonic_now();
  long long left =
      (since.tv_sec - now.tv_sec) * kNsPerSecond + (since.tv_nsec - now.tv_nsec) + ms * kNsPerMs;
  if (left < 0) left = 0;
  return {static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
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
  long quiet_ms = 0;       // -t; 0 without it
  bool reconnect = false;  // -r
};

// Reads the options, the last of each counting and operands ignored, then checks them in
// this order; a usage error or the first failing check ends the run.
Settings read_command_line(int argc, char* argv[]) {
  Settings s;
  char flow[16] = "hardware";
  for (int opt; (opt = getopt(argc, argv, "p:b:m:f:t:r")) != -1;) {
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
      case 'r':
        s.reconnect = true;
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

// What a failed transfer's errno says of the device: hung up (EIO, which the layer also
// gives a read at a hang-up) or removed (ENXIO, ENODEV), rather than failed.
bool device_gone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV;
}

// The node at a path, without following a link: a node made again (by devtmpfs or udev)
// is a new one, so that the one that went is not taken for the one that comes back.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Node& o) const { return dev == o.dev && ino == o.ino; }
};
Node node_at(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Whether the events waiting on an inotify descriptor concern the node name (or were too
// many to tell).
bool names_node(int watch, const char* name) {
  alignas(inotify_event) char buf[4096];
  bool named = false;
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      named = named || (e->mask & IN_Q_OVERFLOW) != 0 ||
              (e->len > 0 && std::strcmp(e->name, name) == 0);
      at += sizeof(inotify_event) + e->len;
    }
  }
  return named;
}

// One try at opening the device again, with the same settings, where a node stands that
// is not the one that went and that this user may open: a node that udev has not yet
// given its group and mode is left for its next event rather than refused aloud by the
// layer, which thus speaks only of real refusals (a lock, a device not yet ready).
bool reopen(const Settings& s, const char* path, const Node& gone) {
  const Node now = node_at(path);
  if (now == Node{} || now == gone || access(path, R_OK | W_OK) != 0) return false;
  return RS232_OpenComport(s.port, static_cast<int>(s.baudrate), s.mode, s.flowctrl) == 0;
}

enum class Wait { back, stop, failed };

// Waits for the device at path to come back, and opens it again. Nothing wakes the wait
// but inotify on /dev, for the node's creation (the kernel's devtmpfs, udev) and its
// attribute changes (udev gives it its group and mode after), a stop signal, or the -t
// deadline, which keeps running from the last byte moved. The watch is in place before the
// first look, so that a node that comes back meanwhile is not missed; each event is one
// try, so a refused open waits for the next. back: the port is open; stop: a stop signal
// or the quiet spell came first; failed: no watch could be had (errno).
Wait wait_for_device(const Settings& s, const char* path, const Node& gone,
                     const timespec& quiet_since) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch == -1 || inotify_add_watch(watch, "/dev", IN_CREATE | IN_ATTRIB) == -1) {
    const int err = errno;
    if (watch != -1) close(watch);
    errno = err;
    return Wait::failed;
  }
  Wait result = Wait::stop;
  for (bool look = true; sig_flag == 0;) {
    if (look && reopen(s, path, gone)) {
      result = Wait::back;
      break;
    }
    pollfd fd = {watch, POLLIN, 0};
    const timespec left = s.quiet_ms > 0 ? time_left(quiet_since, s.quiet_ms) : timespec{};
    const int n = ppoll(&fd, 1, s.quiet_ms > 0 ? &left : nullptr, &wait_mask);
    if (n == 0) break;
    look = n > 0 && names_node(watch, s.devname);
  }
  close(watch);
  return result;
}

// The bridge across its passes: the port, what standard input gave that the port has not
// taken yet, and since when the line has been quiet (-t).
struct Bridge {
  const Settings& settings;
  int stdin_flags;
  bool port_open = true;
  int port_fd = -1;
  unsigned char inbuf[kChunk] = {};
  const unsigned char* pending = inbuf;
  int pending_size = 0;
  bool input_live = true;
  timespec quiet_since = monotonic_now();
  Ready ready{true, true};  // the first pass reads both at once, before any wait
};

// Every exit after the open: the port given back, standard input's flags put back.
void release(const Bridge& b) {
  if (b.port_open) RS232_CloseComport(b.settings.port);
  fcntl(STDIN_FILENO, F_SETFL, b.stdin_flags);
}

[[noreturn]] void fail(const Bridge& b, const char* message) {
  std::fwrite(message, 1, std::strlen(message), stderr);
  release(b);
  std::exit(1);
}

// A failed transfer ends the run, unless -r is given and the device has gone: true then.
bool gone_after(const Bridge& b, const char* message) {
  if (b.settings.reconnect && device_gone(errno)) return true;
  fail(b, message);
}

// Standard input to the port: a new chunk only once the last is all taken, so that a slow
// line slows the input instead of losing it. True when the device has gone.
bool move_input(Bridge& b) {
  if (b.pending_size == 0 && b.ready.input) {
    const ssize_t n = read(STDIN_FILENO, b.inbuf, sizeof b.inbuf);
    b.pending = b.inbuf;
    b.pending_size = n > 0 ? static_cast<int>(n) : 0;
    if (n <= 0) b.input_live = input_still_live(n, b.ready);
  }
  if (b.pending_size == 0) return false;
  const int sent = RS232_SendBuf(b.settings.port, b.pending, b.pending_size);
  if (sent < 0) return gone_after(b, "An error occurred while writing to the serial port\n");
  if (sent > 0) b.quiet_since = monotonic_now();
  b.pending += sent;
  b.pending_size -= sent;
  return false;
}

// The port to standard output, all of what one read gives. True when the device has gone.
bool move_output(Bridge& b) {
  if (!b.ready.port) return false;
  unsigned char rxbuf[kChunk];
  const int r = RS232_PollComport(b.settings.port, rxbuf, kChunk);
  if (r < 0) return gone_after(b, "An error occurred while reading from the serial port\n");
  if (r > 0) b.quiet_since = monotonic_now();
  if (!write_out(rxbuf, static_cast<size_t>(r))) {
    fail(b, "An error occurred while writing to standard output\n");
  }
  return false;
}

// The wait at the end of a pass. -t's deadline runs only while no byte waits to be sent.
Ready wait_pass(const Bridge& b) {
  const bool deadline = b.settings.quiet_ms > 0 && b.pending_size == 0;
  const timespec left = deadline ? time_left(b.quiet_since, b.settings.quiet_ms) : timespec{};
  return wait_ready(b.port_fd, b.pending_size > 0, b.input_live, deadline ? &left : nullptr);
}

// -r: the device has gone. It is given back, waited for and opened again; standard input
// waits meanwhile in its buffer, and what the old port did not take goes first to the new
// one. False when the run is to stop instead.
bool come_back(Bridge& b, const char* path, Node& node) {
  RS232_CloseComport(b.settings.port);
  b.port_open = false;
  std::fprintf(stderr, "Device /dev/%s is gone; waiting for it\n", b.settings.devname);
  const Wait wait = wait_for_device(b.settings, path, node, b.quiet_since);
  if (wait == Wait::failed) {
    perror("Can not watch /dev for the device to come back");
    release(b);
    std::exit(1);
  }
  if (wait == Wait::stop) return false;
  b.port_open = true;
  b.port_fd = RS232_GetPortFd(b.settings.port);
  node = node_at(path);
  std::fprintf(stderr, "Device /dev/%s is back\n", b.settings.devname);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Start-up: fixed messages, and the stop signals only ask the loop to stop.
  std::setlocale(LC_ALL, "C");
  catch_stop_signals();
  const Settings settings = read_command_line(argc, argv);

  // Open the port. Closed standard descriptors are held meanwhile, so that the port never
  // takes one's number, and without a stand-in the port is not opened at all; a closed
  // standard input is let go again for the check below.
  bool stdin_held = false;
  if (!hold_standard_descriptors(stdin_held)) {
    perror("Can not open /dev/null in place of a closed standard stream");
    return 1;
  }
  if (RS232_OpenComport(settings.port, static_cast<int>(settings.baudrate), settings.mode,
                        settings.flowctrl) != 0) {
    std::fprintf(stderr, "Can not open serial port /dev/%s\n", settings.devname);
    return 1;
  }
  if (stdin_held) close(STDIN_FILENO);
  char path[32];
  std::snprintf(path, sizeof path, "/dev/%s", settings.devname);
  Node node = node_at(path);

  // Standard input non-blocking for the run; its flags belong to an open file description
  // that others share, so every exit puts them back. Others may also clear the flag
  // meanwhile (a shell after Ctrl-Z), so the bridge reads only what a wait found ready.
  Bridge b{settings, fcntl(STDIN_FILENO, F_GETFL)};
  if (fcntl(STDIN_FILENO, F_SETFL, b.stdin_flags | O_NONBLOCK) == -1) {
    perror("fcntl() returned an error");
    RS232_CloseComport(settings.port);
    return 1;
  }
  b.port_fd = RS232_GetPortFd(settings.port);

  // The bridge: one chunk each way per pass, then a wait for what the next pass can do,
  // until a stop signal or -t's quiet spell. With -r, a device that has gone is waited for.
  for (;;) {
    const bool gone = move_input(b) || move_output(b);
    b.ready = gone ? Ready{} : wait_pass(b);
    if (sig_flag != 0 || b.ready.quiet) break;
    if (gone && !come_back(b, path, node)) break;
  }

  // Orderly stop: the port restored first, then one newline that cannot hold the exit. A
  // stop signal gives up, besides the bytes in hand, what the driver still holds for the
  // line, which a held line would otherwise make the close wait for; after -t's quiet
  // spell the close lets the driver send what it holds.
  if (sig_flag != 0 && b.port_open) RS232_flushTX(settings.port);
  release(b);
  put_newline();
  // SIGTERM and SIGHUP end the process by themselves, as a parent expects of them.
  if (sig_flag != 0 && stop_signal != SIGINT) end_by_signal(stop_signal);
  return 0;
}

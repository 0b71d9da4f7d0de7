// rs232term: copies standard input to a serial port and the port to standard output,
// unchanged, until SIGINT (or SIGTERM or SIGHUP).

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
constexpr int kWaitMs = 20;  // the longest a pass waits, so an idle bridge wakes 50 times a second
constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};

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

// Gives each of descriptors 0, 1 and 2 that is not open a stand-in, so that the port,
// which takes the lowest free number, can never become a standard stream.
bool hold_standard_descriptors() {
  bool stdin_held = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", O_RDWR);
      stdin_held = stdin_held || fd == 0;
    }
  }
  return stdin_held;
}

// The handler interrupts blocking calls (no SA_RESTART), so that a stop is never held
// up by a standard output that does not drain.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = signal_catch_func;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  // A reader that has gone is a failure of standard output, reported as such.
  std::signal(SIGPIPE, SIG_IGN);
}

// Writes all of buf to standard output, waiting while it cannot take more, so that no
// received byte is lost. Each write follows a poll that found room, so that it cannot
// block for long on a pipe nobody reads; once a stop signal has come, what does not fit
// at once is given up. False when the stream fails for good.
bool write_out(const void* data, size_t size) {
  const auto* buf = static_cast<const unsigned char*>(data);
  while (size > 0) {
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, sig_flag != 0 ? 0 : kWaitMs) != 1) {
      if (sig_flag != 0) break;
      continue;
    }
    const ssize_t n = write(STDOUT_FILENO, buf, size);
    if (n > 0) {
      buf += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

// What the next pass reads: only what the wait found ready, so that an idle pass costs
// the wait alone.
struct Ready {
  bool port = true;
  bool input = true;
};

// Waits at most kWaitMs for something a pass can act on: bytes from the port, room in it
// while a chunk is pending, or input once nothing is. Standard input at its end or failing
// is not waited on, since it would be ready at once, for ever; it is read on every pass.
Ready wait_ready(int port_fd, bool pending, bool input_live) {
  std::array<pollfd, 2> fds = {{
      {port_fd, static_cast<short>(pending ? POLLIN | POLLOUT : POLLIN), 0},
      {!pending && input_live ? STDIN_FILENO : -1, POLLIN, 0},
  }};
  if (poll(fds.data(), fds.size(), kWaitMs) == -1) return {};
  Ready ready;
  ready.port = (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  ready.input = !input_live || fds[1].revents != 0;
  return ready;
}

// The port settings the command line asks for, checked.
struct Settings {
  char devname[16] = "ttyUSB0";
  int port = -1;
  long baudrate = kDefaultRate;
  char mode[16] = "8N1";
  int flowctrl = 0;
};

// Reads the options, the last of each counting and operands ignored, then checks them in
// this order; a usage error or the first failing check ends the run.
Settings read_command_line(int argc, char* argv[]) {
  Settings s;
  char flow[16] = "hardware";
  for (int opt; (opt = getopt(argc, argv, "p:b:m:f:")) != -1;) {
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
  // takes one's number; a closed standard input is let go again for the check below.
  const bool stdin_held = hold_standard_descriptors();
  if (RS232_OpenComport(port, static_cast<int>(settings.baudrate), settings.mode,
                        settings.flowctrl) != 0) {
    std::fprintf(stderr, "Can not open serial port /dev/%s\n", settings.devname);
    return 1;
  }
  if (stdin_held) close(STDIN_FILENO);

  // Standard input non-blocking for the run; its flags belong to an open file description
  // that others share, so every exit puts them back.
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

  // The bridge: one chunk each way per pass, until a stop signal. What the port does not
  // take of a chunk at once stays pending and goes first on the next passes; standard
  // input is not read again before, so a slow line slows the input instead of losing it.
  unsigned char inbuf[kChunk];
  unsigned char rxbuf[kChunk];
  const unsigned char* pending = inbuf;
  int pending_size = 0;
  bool input_live = true;
  const int port_fd = RS232_GetPortFd(port);
  Ready ready;
  do {
    if (pending_size == 0 && ready.input) {
      const ssize_t n = read(STDIN_FILENO, inbuf, sizeof inbuf);
      input_live = n > 0 || (n == -1 && (errno == EAGAIN || errno == EINTR));
      pending = inbuf;
      pending_size = n > 0 ? static_cast<int>(n) : 0;
    }
    if (pending_size > 0) {
      const int sent = RS232_SendBuf(port, pending, pending_size);
      if (sent < 0) fail("An error occurred while writing to the serial port\n");
      pending += sent;
      pending_size -= sent;
    }
    const int r = ready.port ? RS232_PollComport(port, rxbuf, kChunk) : 0;
    if (r < 0) fail("An error occurred while reading from the serial port\n");
    if (!write_out(rxbuf, static_cast<size_t>(r))) {
      fail("An error occurred while writing to standard output\n");
    }
    ready = wait_ready(port_fd, pending_size > 0, input_live);
  } while (sig_flag == 0);

  // Orderly stop: the port restored first, then one newline, written only if standard
  // output has room for it now, so that a stream nobody reads cannot hold the exit.
  release();
  write_out("\n", 1);
  // SIGTERM and SIGHUP end the process by themselves, as a parent expects of them.
  if (stop_signal != SIGINT) {
    std::signal(stop_signal, SIG_DFL);
    std::raise(stop_signal);
  }
  return 0;
}

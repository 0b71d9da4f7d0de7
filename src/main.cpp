// rs232term: copies standard input to a serial port and the port to standard output,
// unchanged, until SIGINT.

#include "rs232.h"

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

void signal_catch_func(int /*sig*/) {
  sig_flag = 1;
}

namespace {

constexpr int kChunk = 4096;
constexpr useconds_t kPassSleep = 20000;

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

// Writes all of buf to standard output, waiting while it cannot take more, so that no
// received byte is lost; once SIGINT has come, the rest is given up rather than waited
// for. False when the stream fails for good.
bool write_out(const unsigned char* buf, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, buf, size);
    if (n > 0) {
      buf += n;
      size -= static_cast<size_t>(n);
    } else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (sig_flag != 0) break;
      pollfd out = {STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, kPassSleep / 1000);
    } else if (n != -1 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  char devname[16] = "ttyUSB0";
  long baudrate = 115200;
  char mode[16] = "8N1";
  char flow[16] = "hardware";

  // Start-up: fixed messages, and SIGINT only asks the loop to stop.
  std::setlocale(LC_ALL, "C");
  std::signal(SIGINT, signal_catch_func);

  // Options; the last of each counts, operands are ignored.
  for (int opt; (opt = getopt(argc, argv, "p:b:m:f:")) != -1;) {
    switch (opt) {
      case 'p':
        set_text(devname, optarg);
        break;
      case 'b':
        baudrate = std::strtol(optarg, nullptr, 10);
        break;
      case 'm':
        set_text(mode, optarg);
        break;
      case 'f':
        set_text(flow, optarg);
        break;
      default:
        std::fprintf(stderr,
                     "Usage: %s <-p port> <-b baudrate> <-m mode> <-f flowcontrol>\n"
                     "e.g.: %s -p ttyUSB0 -b 115200 -m 8N1 -f hardware\n",
                     argv[0], argv[0]);
        return 1;
    }
  }

  // Checks, in this order; the first failure ends the run.
  const int port = RS232_GetPortnr(devname);
  if (port < 0) refuse("Unrecognized value for port\n");
  if (baudrate < 50 || baudrate > 4000000) refuse("Unrecognized value for baudrate\n");
  if (!mode_is_valid(mode)) refuse("Unrecognized value for mode\n");
  int flowctrl = 0;
  if (std::strcmp(flow, "hardware") == 0) {
    flowctrl = 1;
  } else if (std::strcmp(flow, "none") != 0) {
    refuse("Unrecognized value for flowcontrol\n");
  }

  // Open the port. Closed standard descriptors are held meanwhile, so that the port never
  // takes one's number; a closed standard input is let go again for the check below.
  const bool stdin_held = hold_standard_descriptors();
  if (RS232_OpenComport(port, static_cast<int>(baudrate), mode, flowctrl) != 0) {
    std::fprintf(stderr, "Can not open serial port /dev/%s\n", devname);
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

  // The bridge: one chunk each way per pass, until SIGINT.
  unsigned char inbuf[kChunk];
  unsigned char rxbuf[kChunk];
  do {
    const ssize_t n = read(STDIN_FILENO, inbuf, sizeof inbuf);
    if (n > 0 && RS232_SendBuf(port, inbuf, static_cast<int>(n)) != n) {
      fail("An error occurred while writing to the serial port\n");
    }
    const int r = RS232_PollComport(port, rxbuf, kChunk);
    if (r < 0) fail("An error occurred while reading from the serial port\n");
    if (!write_out(rxbuf, static_cast<size_t>(r))) {
      fail("An error occurred while writing to standard output\n");
    }
    usleep(kPassSleep);
  } while (sig_flag == 0);

  // Orderly stop: the port restored, one newline through the buffered stream.
  release();
  std::putchar('\n');
  return 0;
}

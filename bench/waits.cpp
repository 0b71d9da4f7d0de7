// SPDX-License-Identifier: MIT
// rs232waits: the layer's waiting calls measured. Wake-ups of the example logger over a
// run, before (a sleep-poll loop) and after (the waiting read), both at once on ports of
// their own; then how close each waiting call comes to its bound, as elapsed / bound.
// Run by hand; not a test.
//   rs232waits [--logger S] [--rounds N]
#include "rs232.h"
#include "vport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Unlike the bench's fail, this one prints errno's text and exits with status 1 at once.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rs232waits: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// One logger child: out is the read end of its standard output, printed what was read from it,
// usage what wait4 reports at its end.
struct Logger {
  const char* name;
  const char* path;
  const char* device;
  pid_t pid = -1;
  int out = -1;
  std::string printed;
  rusage usage{};
};

void start(Logger& l, int seconds) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  l.pid = fork();
  if (l.pid == -1) fail("fork");
  if (l.pid == 0) {
    // dup2 gives fd 1 a copy without close-on-exec, so it survives execl while both pipe ends
    // close; 127 is the exit status when execl fails.
    dup2(pipe_fds[1], 1);
    setenv("LD_PRELOAD", BENCH_SHIM_PATH, 1);
    const std::string secs = std::to_string(seconds);
    execl(l.path, l.path, l.device, secs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops the write end so that reading out sees end of file once the child exits.
  close(pipe_fds[1]);
  l.out = pipe_fds[0];
}

// Both loggers for the run, a line to each every second; their wake-ups are the voluntary
// context switches that wait4() reports, as the bench counts them.
void loggers(int seconds) {
  Logger runs[] = {{"sleep-poll loop (before)", LOGGER_POLL_PATH, "ttyUSB0", -1, -1, {}, {}},
                   {"waiting read (after)", LOGGER_PATH, "ttyUSB1", -1, -1, {}, {}}};
  const vport::Port ports[] = {vport::Port("ttyUSB0"), vport::Port("ttyUSB1")};
  for (Logger& l : runs) start(l, seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both opened their ports
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  // next advances by whole seconds from the start, so the sending does not drift with the time
  // each round takes.
  for (int line = 1; Clock::now() < end; ++line) {
    for (const vport::Port& p : ports) p.send("reading " + std::to_string(line) + "\r\n");
    next += std::chrono::seconds(1);
    while (Clock::now() < next) {
      // Both pipes are drained every 100 ms while waiting, so that a logger is never blocked on a
      // full pipe during the run.
      pollfd fds[] = {{runs[0].out, POLLIN, 0}, {runs[1].out, POLLIN, 0}};
      poll(fds, 2, 100);
      for (size_t i = 0; i < 2; ++i) {
        char buf[4096];
        const ssize_t n = (fds[i].revents & POLLIN) != 0 ? read(runs[i].out, buf, sizeof buf) : 0;
        if (n > 0) runs[i].printed.append(buf, static_cast<size_t>(n));
      }
    }
  }
  std::printf("Wake-ups of the logger, %d s, a line a second\n\n", seconds);
  std::printf("| logger | wake-ups | lines logged | CPU ms |\n| --- | --- | --- | --- |\n");
  for (Logger& l : runs) {
    int status = 0;
    // wait4 reaps the child, which is expected to end after its seconds, and fills usage; its
    // ru_nvcsw is the wake-up count printed.
    if (wait4(l.pid, &status, 0, &l.usage) != l.pid) fail("wait4");
    char buf[4096];
    for (ssize_t n; (n = read(l.out, buf, sizeof buf)) > 0;) {
      l.printed.append(buf, static_cast<size_t>(n));
    }
    close(l.out);
    // User plus system time: 1 s and 200000 µs of user time with 300000 µs of system time gives
    // 1000 + 500 = 1500 ms.
    const long cpu_ms = (l.usage.ru_utime.tv_sec + l.usage.ru_stime.tv_sec) * 1000 +
                        (l.usage.ru_utime.tv_usec + l.usage.ru_stime.tv_usec) / 1000;
    std::printf("| %s | %ld | %ld | %ld |\n", l.name, l.usage.ru_nvcsw,
                static_cast<long>(std::count(l.printed.begin(), l.printed.end(), '\n')), cpu_ms);
  }
}

// ttyUSB names start at index 16 in the port table, so ttyUSB2 is 18.
constexpr int kIndex = 18;  // ttyUSB2

double elapsed_ms(const std::function<void()>& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// elapsed / bound of each waiting call that runs to its bound, over rounds.
void bounds(int rounds) {
  const vport::Port port("ttyUSB2");
  if (RS232_OpenComport(kIndex, 115200, "8N1", 0) != 0) fail("open ttyUSB2");
  std::vector<unsigned char> big(1 << 20, 'x');
  unsigned char buf[64];
  const int big_size = static_cast<int>(big.size());
  struct Call {
    const char* name;
    std::function<void(int bound)> arrange;
    std::function<void(int bound)> call;
  };
  const auto nothing = [](int) {};
  const auto full = [&](int) {
    // The far end is emptied first, then a write with bound 0 fills what room there is, so the
    // measured write finds none and runs to its bound.
    port.receive(big.size(), 20);  // as much room as the pty makes, then none
    RS232_WriteTimeout(kIndex, big.data(), big_size, 0);
  };
  const auto held = [&](int) {
    port.update([](vport_state& s) {
      s.outq_emulated = 1;
      s.outq_bps = 0;
      s.outq = 0;
    });
    RS232_SendBuf(kIndex, big.data(), 100);
  };
  // RS232_ReadUntilQuiet gets 100000 ms overall and the bound as its quiet gap, so after the one
  // byte sent it waits out the gap.
  const Call calls[] = {
      {"RS232_ReadTimeout, nothing comes", nothing,
       [&](int b) { RS232_ReadTimeout(kIndex, buf, sizeof buf, b); }},
      {"RS232_ReadAny, nothing comes", nothing,
       [&](int b) { RS232_ReadAny(kIndex, buf, sizeof buf, b); }},
      {"RS232_ReadUntilQuiet, the gap after a byte", [&](int) { port.send("x"); },
       [&](int b) { RS232_ReadUntilQuiet(kIndex, buf, sizeof buf, 100000, b); }},
      {"RS232_WriteTimeout, no room", full,
       [&](int b) { RS232_WriteTimeout(kIndex, big.data(), big_size, b); }},
      {"RS232_Drain, a held line", held, [&](int b) { RS232_Drain(kIndex, b); }},
  };
  const int kBounds[] = {10, 50, 200, 1000};
  std::printf("\nElapsed / bound of the waiting calls, %d rounds: median (max)\n\n", rounds);
  std::printf("| call | 10 ms | 50 ms | 200 ms | 1000 ms |\n| --- | --- | --- | --- | --- |\n");
  for (const Call& c : calls) {
    std::printf("| %s |", c.name);
    for (const int bound : kBounds) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) {
        c.arrange(bound);
        // Each ratio is elapsed over bound: a 10 ms bound that takes 10.4 ms gives 1.040.
        ratios.push_back(elapsed_ms([&] { c.call(bound); }) / bound);
      }
      std::sort(ratios.begin(), ratios.end());
      // The median is the middle of the sorted ratios, index 2 of 5 rounds, the upper middle for
      // an even count; main runs this only with rounds above 0, so ratios is never empty.
      std::printf(" %.3f (%.3f) |", ratios[ratios.size() / 2], ratios.back());
    }
    std::printf("\n");
    // Emulation is turned off and the far end drained after each row, so the next call starts on
    // an empty line.
    port.update([](vport_state& s) { s.outq_emulated = 0; });
    port.receive(big.size(), 20);
  }
  RS232_CloseComport(kIndex);
}

}  // namespace

int main(int argc, char* argv[]) {
  int seconds = 10;
  int rounds = 5;
  // Options are read in pairs; a last option without a value is ignored, and atoi gives 0 for a
  // non-number, which skips that part.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--logger") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (const std::string why = vport::enter(); !why.empty()) {
    std::fprintf(stderr, "rs232waits: no virtual ports: %s\n", why.c_str());
    // 77 is the status that test runners such as automake read as skipped.
    return 77;
  }
  if (seconds > 0) loggers(seconds);
  if (rounds > 0) bounds(rounds);
  return 0;
}

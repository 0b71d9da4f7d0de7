// SPDX-License-Identifier: MIT
// The guest half of the real-uart tier. The guest's /init runs it once per case, against
// /dev/ttyS1 on the kernel's 8250 driver; it reports what it saw as "@@UART name key=value"
// lines on the console and judges nothing: the host test holds the expectations.
#include "guest_cases.h"
#include "kernel_rates.h"
#include "pattern.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <linux/serial.h>
#include <sys/io.h>

namespace {

using namespace guest;

constexpr int kPort = 1;  // the layer's index of /dev/ttyS1
constexpr const char* kDevice = "/dev/ttyS1";
// Modem control bits that the kernel has and glibc's headers leave out.
constexpr int kOut1 = 0x2000;
constexpr int kOut2 = 0x4000;
constexpr int kLoop = 0x8000;
const Device ttyS1{kPort, kDevice, "ttyS1", transmitted};

// ttyS1's line in the 8250 driver's table of the serial core.
CoreLine ttyS1_line() {
  return core_line("/proc/tty/driver/serial", 1);
}

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// rs232term fed a long input while the host, the far end, leaves the line unread for a
// while after "ready": the UART's transmitter stalls, the driver's buffer fills and the
// program's writes come back short. Everything must still arrive, in order, and the run
// must go on until the SIGINT.
int backpressure(const char* name, const char* size) {
  const int w = open_watcher(kDevice);
  const termios before = set_earlier(w, B19200, false);
  const int lines_before = lines(w);

  PipedTerm p(plain_term(ttyS1).data());
  const bool open = opened(p, w, before);
  ConsoleLine("ready").put("case", name);

  const std::string data = qemu::pattern(std::strtoul(size, nullptr, 10));
  set_nonblocking(p.input());
  size_t fed = 0;
  bool alive = true;
  const auto start = Clock::now();
  const long sent_before = counts(w).tx;
  // Fed as the program takes it, and every byte of it out of the UART: counted, since an
  // empty pipe and an idle UART do not tell whether the program still holds bytes that
  // the driver would not take yet. qemu's UART does not keep the line's pace (the whole
  // took about 4 to 7 s here, the hold included), but the wait would also cover the 23 s
  // of a line that did.
  const bool sent = wait_until(
      [&] {
        p.pump();
        if (fed < data.size()) {
          const ssize_t n = write(p.input(), data.data() + fed, data.size() - fed);
          if (n > 0) fed += static_cast<size_t>(n);
        }
        alive = alive && p.alive();
        return !alive ||
               (fed == data.size() &&
                counts(w).tx - sent_before >= static_cast<long>(data.size()) && transmitted(w));
      },
      60000);
  const long ms = ms_between(start, Clock::now());
  alive = alive && p.alive();
  kill(p.pid(), SIGINT);
  const std::string status = p.wait(5000);
  const termios after = settings_of(w);
  const int lines_after = lines(w);
  const bool free_after = lock_free(kDevice);

  ConsoleLine("backpressure")
      .put("case", name)
      .put("opened", open)
      .put("fed", static_cast<long>(fed))
      .put("sent", sent)
      .put("alive", alive)
      .put("ms", ms)
      .put("status", status)
      .bytes("out", p.out)
      .bytes("err", p.err)
      .put("free_after", free_after)
      .put("lines_before", lines_before)
      .put("lines_after", lines_after)
      .settings("before.", before)
      .settings("after.", after);
  close(w);
  return 0;
}

// ttyS1's UART registers at the standard I/O base, read with inb(2) (reading LCR or MCR
// changes nothing in an 8250): the break bit and the DTR bit.
constexpr unsigned short kLcr = 0x2f8 + 3;
constexpr unsigned short kMcr = 0x2f8 + 4;
constexpr int kLcrBreak = 0x40;
constexpr int kMcrDtr = 0x01;

// What a sampler of the two registers saw during one command.
struct Seen {
  std::atomic<long> samples{0};
  std::atomic<long> breaks{0};   // with the break bit
  std::atomic<long> dtr_low{0};  // without the DTR bit
  std::atomic<long> first_ms{-1};
  std::atomic<long> last_ms{-1};  // of the samples that showed the command's bit
};

// rs232term -i on ttyS1, typed on through its terminal: Ctrl-T b, then Ctrl-T p, while a
// thread reads LCR and MCR every millisecond; then Ctrl-T q.
int console(const char* name) {
  // ioperm(2) is the calling thread's, and a thread made later inherits it.
  if (ioperm(kLcr, 2, 1) != 0) {
    ConsoleLine("error").put("what", "ioperm").put("errno", errno);
    return 1;
  }
  auto reg = [](unsigned short at) { return static_cast<int>(inb(at)); };
  const int w = open_watcher(kDevice);
  PtyTerm c(ttyS1);
  const bool open = c.shows("Ctrl-T h for help");
  Seen seen[2];
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread sampler([&] {
    while (!done) {
      Seen& s = seen[phase];
      const int lcr = reg(kLcr);
      const int mcr = reg(kMcr);
      const bool shows = &s == &seen[0] ? (lcr & kLcrBreak) != 0 : (mcr & kMcrDtr) == 0;
      ++s.samples;
      if ((lcr & kLcrBreak) != 0) ++s.breaks;
      if ((mcr & kMcrDtr) == 0) ++s.dtr_low;
      if (shows) {
        const long ms = ms_between(start, Clock::now());
        if (s.first_ms < 0) s.first_ms = ms;
        s.last_ms = ms;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int lcr_before = reg(kLcr);
  const int mcr_before = reg(kMcr);
  c.type(
      "\x14"
      "b");
  const bool broke = c.shows("rs232term: BREAK sent");
  phase = 1;
  const int lcr_between = reg(kLcr);
  c.type("\x14p");
  const bool pulsed = c.shows("rs232term: DTR pulsed low for 100 ms");
  done = true;
  sampler.join();
  const int mcr_after = reg(kMcr);
  const std::string status = c.quit();
  ConsoleLine m("console");
  m.put("case", name)
      .put("opened", open)
      .put("broke", broke)
      .put("pulsed", pulsed)
      .put("lcr_before", lcr_before)
      .put("mcr_before", mcr_before)
      .put("lcr_between", lcr_between)
      .put("mcr_after", mcr_after);
  for (const char* step : {"break", "pulse"}) {
    const Seen& s = seen[step[0] == 'b' ? 0 : 1];
    const std::string at = std::string(step) + ".";
    m.put(at + "samples", s.samples.load())
        .put(at + "breaks", s.breaks.load())
        .put(at + "dtr_low", s.dtr_low.load())
        .put(at + "ms", s.first_ms < 0 ? -1 : s.last_ms - s.first_ms);
  }
  m.put("status", status).bytes("screen", c.screen).put("lines_after", lines(w));
  close(w);
  return 0;
}

// The line drivers and queries, step by step, mostly in the UART's loopback mode, where
// DTR shows as DSR, RTS as CTS, OUT1 as RI and OUT2 as DCD. Loopback, OUT1 and OUT2 have
// no driver in the layer, so they move through the watcher, and are put back (OUT2 up,
// as the driver keeps it) before the close.
int line_steps(int count, char** steps) {
  LineTier tier;
  tier.other = [](int w, const std::string& s) {
    if (s == "loop") change_lines(w, kLoop, 0);
    if (s == "noloop") change_lines(w, 0, kLoop);
    if (s == "+out1") change_lines(w, kOut1, 0);
    if (s == "-out1") change_lines(w, 0, kOut1);
    if (s == "+out2") change_lines(w, kOut2, 0);
    if (s == "-out2") change_lines(w, 0, kOut2);
  };
  tier.before_close = [](int w) { change_lines(w, kOut2, kLoop | kOut1); };
  return guest::line_steps(ttyS1, count, steps, tier);
}

// A flush in loopback: bytes already received wait in the input queue, others wait in the
// output queue with output stopped; after the flush, output resumes and whatever can still
// be read is what the flush left.
int flush(const char* which, const std::string& rx, const std::string& tx) {
  const int w = open_watcher(kDevice);
  const int ret = RS232_OpenComport(kPort, 115200, "8N1", 0);
  change_lines(w, kLoop, 0);
  RS232_SendBuf(kPort, reinterpret_cast<const unsigned char*>(rx.data()),
                static_cast<int>(rx.size()));
  wait_until([&] { return queued(w, FIONREAD) >= static_cast<int>(rx.size()); }, 2000);
  tcflow(w, TCOOFF);
  RS232_SendBuf(kPort, reinterpret_cast<const unsigned char*>(tx.data()),
                static_cast<int>(tx.size()));
  const int inq = queued(w, FIONREAD);
  const int outq = queued(w, TIOCOUTQ);
  const std::string queue = which;
  if (queue == "rx") RS232_flushRX(kPort);
  if (queue == "tx") RS232_flushTX(kPort);
  if (queue == "rxtx") RS232_flushRXTX(kPort);
  const int inq_after = queued(w, FIONREAD);
  const int outq_after = queued(w, TIOCOUTQ);
  tcflow(w, TCOON);
  // What is left goes out and, in loopback, comes straight back; once the UART is empty,
  // a quiet spell ends the reading.
  wait_until([&] { return transmitted(w); }, 2000);
  std::string got;
  auto last = Clock::now();
  wait_until(
      [&] {
        unsigned char buf[256];
        const int n = RS232_PollComport(kPort, buf, sizeof buf);
        if (n > 0) {
          got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
          last = Clock::now();
        }
        return Clock::now() - last > std::chrono::milliseconds(300);
      },
      3000);
  change_lines(w, 0, kLoop);
  RS232_CloseComport(kPort);
  ConsoleLine("flush")
      .put("which", which)
      .put("ret", ret)
      .put("inq", inq)
      .put("outq", outq)
      .put("inq_after", inq_after)
      .put("outq_after", outq_after)
      .bytes("read", got);
  close(w);
  return 0;
}

// An open at a rate that this UART's clock cannot reach, on a port that nobody else has
// open, as a user finds it: what the open says, and the port it leaves behind.
int rate(const char* bps) {
  const termios before = preset_38400(ttyS1);
  const std::string lines_before = ttyS1_line().lines;
  int ret = -1;
  const std::string err =
      stderr_of([&] { ret = RS232_OpenComport(kPort, std::atoi(bps), "8N1", 0); });
  if (ret == 0) RS232_CloseComport(kPort);
  const std::string lines_after = ttyS1_line().lines;
  const bool free_after = lock_free(kDevice);
  const int w = open_watcher(kDevice);
  const termios after = settings_of(w);
  ConsoleLine("rate")
      .put("rate", bps)
      .put("ret", ret)
      .bytes("err", err)
      .put("lines_before", lines_before)
      .put("lines_after", lines_after)
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", after);
  close(w);
  return 0;
}

// An open by path, on a port that nobody else has open, at a rate for which the 8250's
// divisor of baud_base may give another: what the open says, the rates the driver reports
// while the port is open, and the port it leaves behind. qemu's trace between "ready" and
// the report shows the rate the divisor really set.
int device_rate(const char* bps) {
  const termios before = preset_38400(ttyS1);
  serial_struct serial{};
  const int w = open_watcher(kDevice);
  ioctl(w, TIOCGSERIAL, &serial);
  close(w);
  const std::string lines_before = ttyS1_line().lines;
  ConsoleLine("ready").put("case", std::string("devrate-") + bps);
  errno = 0;
  const int port = RS232_OpenDevice(kDevice, std::atoi(bps), "8N1", 0, 0);
  const int err = port < 0 ? errno : 0;
  KernelRates rates{0, 0};
  if (port >= 0) {
    rates = kernel_rates(RS232_GetPortFd(port));
    RS232_CloseComport(port);
  }
  const std::string lines_after = ttyS1_line().lines;
  const bool free_after = lock_free(kDevice);
  const int after_fd = open_watcher(kDevice);
  const termios after = settings_of(after_fd);
  ConsoleLine("devrate")
      .put("rate", bps)
      .put("port", port)
      .put("errno", err)
      .put("baud_base", serial.baud_base)
      .put("in", static_cast<long>(rates.in))
      .put("out", static_cast<long>(rates.out))
      .put("lines_before", lines_before)
      .put("lines_after", lines_after)
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", after);
  close(after_fd);
  return 0;
}

// Opens through the layer at 9600 over the settings of preset_38400(), prints "ready" (the
// host stops reading the line for a while), queues size bytes and returns how many the
// driver held then.
struct Queued {
  int ret = -1;
  long sent = 0;
  int queued = -1;
};
Queued open_and_queue(const char* name, size_t size) {
  Queued q;
  q.ret = RS232_OpenComport(kPort, 9600, "8N1", 0);
  ConsoleLine("ready").put("case", name);
  const std::string data = qemu::pattern(size);
  wait_until(
      [&] {
        const int n =
            RS232_SendBuf(kPort, reinterpret_cast<const unsigned char*>(data.data()) + q.sent,
                          static_cast<int>(data.size() - static_cast<size_t>(q.sent)));
        if (n > 0) q.sent += n;
        return q.sent == static_cast<long>(data.size()) || n < 0;
      },
      2000);
  q.queued = queued(RS232_GetPortFd(kPort), TIOCOUTQ);
  return q;
}

// The close with bytes queued while the host holds the line, and resumes within the
// close's bound. A watcher samples, every millisecond, the UART's transmit count, DTR, and
// the settings, so that the count can be read at the moment DTR drops and at the moment
// the saved settings are back (the kernel stores them before it writes the divisor). The
// table is read on both sides of the settings, and a sample in which it moved is taken
// again: on one vCPU the whole close can run between two reads of a sample.
int close_drain(const char* name, const char* size) {
  const termios before = preset_38400(ttyS1);
  const int w = open_watcher(kDevice);
  const long tx_start = ttyS1_line().tx;
  const Queued q = open_and_queue(name, std::strtoul(size, nullptr, 10));
  std::atomic<bool> closed{false};
  long tx_at_drop = -1;
  long tx_at_restore = -1;
  std::thread sampler([&] {
    for (;;) {
      const bool after_close = closed.load();
      const CoreLine c = ttyS1_line();
      const termios now = settings_of(w);
      const CoreLine c_again = ttyS1_line();
      if (c_again.tx == c.tx && c_again.lines == c.lines) {
        if (!c.dtr() && tx_at_drop < 0) tx_at_drop = c.tx;
        if (cfgetospeed(&now) == B38400 && tx_at_restore < 0) tx_at_restore = c.tx;
        if (after_close) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto t0 = Clock::now();
  RS232_CloseComport(kPort);
  const long close_ms = ms_between(t0, Clock::now());
  closed.store(true);
  sampler.join();
  const termios after = settings_of(w);
  const int lines_after = lines(w);
  wait_until([&] { return transmitted(w); }, 5000);
  ConsoleLine("closedrain")
      .put("case", name)
      .put("ret", q.ret)
      .put("sent", q.sent)
      .put("queued", q.queued)
      .put("close_ms", close_ms)
      .put("tx_start", tx_start)
      .put("tx_at_drop", tx_at_drop)
      .put("tx_at_restore", tx_at_restore)
      .put("lines_after", lines_after)
      .settings("before.", before)
      .settings("after.", after);
  close(w);
  return 0;
}

// The close with bytes queued while the host holds the line for longer than the close may
// wait. Nothing else has the device open, so the layer's close() is the last one, for
// which the kernel waits its closing_wait (30 s) for whatever is still queued. Then the
// port as the close left it, and a second open and close.
int close_stall(const char* name, const char* size) {
  const termios before = preset_38400(ttyS1);
  const Queued q = open_and_queue(name, std::strtoul(size, nullptr, 10));
  const auto t0 = Clock::now();
  RS232_CloseComport(kPort);
  const long close_ms = ms_between(t0, Clock::now());
  const bool dtr_after = ttyS1_line().dtr();
  const bool free_after = lock_free(kDevice);
  const int w = open_watcher(kDevice);
  const termios after = settings_of(w);
  int reopen = -1;
  const std::string reopen_err = stderr_of([&] {
    reopen = RS232_OpenComport(kPort, 9600, "8N1", 0);
    if (reopen == 0) RS232_CloseComport(kPort);
  });
  // What the UART still had goes out once the host reads again.
  wait_until([&] { return transmitted(w); }, 10000);
  ConsoleLine("closestall")
      .put("case", name)
      .put("ret", q.ret)
      .put("sent", q.sent)
      .put("queued", q.queued)
      .put("close_ms", close_ms)
      .put("dtr_after", dtr_after)
      .put("free_after", free_after)
      .put("reopen", reopen)
      .bytes("reopen_err", reopen_err)
      .settings("before.", before)
      .settings("after.", after);
  close(w);
  return 0;
}

// rs232term fed far more than the line takes while the host reads nothing: the UART
// stalls, the driver's queue fills and the program holds bytes it cannot hand on. A
// SIGINT must then end the run at once, the port restored, without the kernel's close
// waiting for the driver's queue to drain (closing_wait, 30 s by default). That wait
// comes only with the last close, so no watcher is held across the stop.
int held(const char* name, const char* size) {
  int w = open_watcher(kDevice);
  const termios before = set_earlier(w, B19200, false);
  PipedTerm p(plain_term(ttyS1).data());
  const bool open = opened(p, w, before);
  close(w);
  const std::string lines_before = ttyS1_line().lines;
  ConsoleLine("ready").put("case", name);

  // Fed until neither the program takes more nor the UART sends more for a while.
  const std::string data = qemu::pattern(std::strtoul(size, nullptr, 10));
  set_nonblocking(p.input());
  size_t fed = 0;
  long tx = ttyS1_line().tx;
  auto still_since = Clock::now();
  const bool stalled = wait_until(
      [&] {
        p.pump();
        const ssize_t n = write(p.input(), data.data() + fed, data.size() - fed);
        const long now_tx = ttyS1_line().tx;
        if (n > 0 || now_tx != tx) still_since = Clock::now();
        if (n > 0) fed += static_cast<size_t>(n);
        tx = now_tx;
        return Clock::now() - still_since > std::chrono::milliseconds(500);
      },
      30000);
  const bool alive = p.alive();
  const auto start = Clock::now();
  kill(p.pid(), SIGINT);
  const std::string status = p.wait(40000);
  const long ms = ms_between(start, Clock::now());
  const std::string lines_after = ttyS1_line().lines;
  const bool free_after = lock_free(kDevice);
  w = open_watcher(kDevice);
  const termios after = settings_of(w);
  close(w);

  ConsoleLine("held")
      .put("case", name)
      .put("opened", open)
      .put("stalled", stalled)
      .put("fed", static_cast<long>(fed))
      .put("alive", alive)
      .put("ms", ms)
      .put("status", status)
      .bytes("out", p.out)
      .bytes("err", p.err)
      .put("lines_before", lines_before)
      .put("lines_after", lines_after)
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", after);
  return 0;
}

// rs232term -t with bytes queued for a line the host does not read: the quiet spell over,
// the close waits for the driver's queue (at most 633 ms at 9600 for a queue that does not
// shrink), and a SIGTERM then ends that wait at once, the rest discarded, and the process
// by the signal.
int stop_drain(const char* name, const char* size) {
  int w = open_watcher(kDevice);
  const termios before = set_earlier(w, B19200, false);
  const std::vector<const char*> args = {"rs232term", "-p", "ttyS1", "-b", "9600", "-m",
                                         "8N1",       "-f", "none",  "-t", "100",  nullptr};
  PipedTerm p(args.data());
  const bool open = opened(p, w, before);
  close(w);
  ConsoleLine("ready").put("case", name);

  // Fewer bytes than the driver's buffer takes: all of them leave the program at once.
  const std::string data = qemu::pattern(std::strtoul(size, nullptr, 10));
  const bool fed = write(p.input(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
  p.close_input();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  p.pump();
  const bool alive = p.alive();
  const auto start = Clock::now();
  kill(p.pid(), SIGTERM);
  const std::string status = p.wait(40000);
  const long ms = ms_between(start, Clock::now());
  const std::string lines_after = ttyS1_line().lines;
  const bool free_after = lock_free(kDevice);
  w = open_watcher(kDevice);
  const termios after = settings_of(w);
  close(w);

  ConsoleLine("stopdrain")
      .put("case", name)
      .put("opened", open)
      .put("fed", fed)
      .put("alive", alive)
      .put("ms", ms)
      .put("status", status)
      .bytes("out", p.out)
      .bytes("err", p.err)
      .put("lines_after", lines_after)
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", after);
  return 0;
}

constexpr std::array kCommands = {
    Command{"term", 4,
            [](int, char** w) {
              return term(ttyS1, w[0], {"-b", w[1], "-m", w[2], "-f", w[3]});
            }},
    Command{"settings", 3, [](int, char** w) { return settings(ttyS1, w[0], w[1], w[2]); }},
    Command{"lines", kAnyWords, line_steps},
    Command{"lock", 0, [](int, char**) { return lock(ttyS1); }},
    Command{"console", 1, [](int, char** w) { return console(w[0]); }},
    Command{"flush", 3, [](int, char** w) { return flush(w[0], w[1], w[2]); }},
    Command{"rate", 1, [](int, char** w) { return rate(w[0]); }},
    Command{"devrate", 1, [](int, char** w) { return device_rate(w[0]); }},
    Command{"backpressure", 2, [](int, char** w) { return backpressure(w[0], w[1]); }},
    Command{"closedrain", 2, [](int, char** w) { return close_drain(w[0], w[1]); }},
    Command{"closestall", 2, [](int, char** w) { return close_stall(w[0], w[1]); }},
    Command{"held", 2, [](int, char** w) { return held(w[0], w[1]); }},
    Command{"stopdrain", 2, [](int, char** w) { return stop_drain(w[0], w[1]); }},
};
static_assert(names_differ(kCommands));

}  // namespace

int main(int argc, char* argv[]) {
  return run_guest(argc, argv, "rs232.uart_guest", "uart_guest", kCommands);
}

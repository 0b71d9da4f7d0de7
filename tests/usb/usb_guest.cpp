// SPDX-License-Identifier: MIT
// The guest half of the usb-serial tier. The guest's /init runs it once per case, against
// /dev/ttyUSB0 on ftdi_sio (qemu's FTDI adapter, whose far end is the host's socket) and
// /dev/ttyACM0 on cdc_acm (the guest's own USB gadget, whose far end is /dev/ttyGS0 here);
// it reports what it saw as "@@UART name key=value" lines on the console and judges
// nothing: the host test holds the expectations.
#include "guest_cases.h"

#include "kernel_rates.h"
#include "pattern.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

using namespace guest;

constexpr const char* kGadget = "/dev/ttyGS0";

bool out_queue_empty(int fd) {
  return queued(fd, TIOCOUTQ) == 0;
}

const Device kUsb{RS232_GetPortnr("ttyUSB0"), "/dev/ttyUSB0", "ttyUSB0", out_queue_empty};
const Device kAcm{RS232_GetPortnr("ttyACM0"), "/dev/ttyACM0", "ttyACM0", out_queue_empty};

bool exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The drivers bind a while after their modules load.
int devices() {
  const auto start = Clock::now();
  wait_until([] { return exists(kUsb.device) && exists(kAcm.device) && exists(kGadget); }, 15000);
  ConsoleLine("devices")
      .put("usb", exists(kUsb.device))
      .put("acm", exists(kAcm.device))
      .put("gadget", exists(kGadget))
      .put("ms", ms_since(start));
  return 0;
}

// Opens through the layer, each "rate:mode" in turn, with a marker while the port is
// open: the trace events before it are those of the open.
int opens(const char* marker, int count, char** cases) {
  const int w = open_watcher(kUsb.device);
  for (int i = 0; i < count; ++i) {
    const std::string c = cases[i];
    const std::string mode = c.substr(c.find(':') + 1);
    const std::string rate = c.substr(0, c.find(':'));
    int ret = -1;
    const std::string err = stderr_of(
        [&] { ret = RS232_OpenComport(kUsb.index, std::atoi(rate.c_str()), mode.c_str(), 0); });
    ConsoleLine(marker)
        .put("rate", rate)
        .put("mode", mode)
        .put("ret", ret)
        .bytes("err", err)
        .put("lines", lines(w))
        .settings("", settings_of(w));
    if (ret == 0) RS232_CloseComport(kUsb.index);
  }
  close(w);
  return 0;
}

// Opens by path at rates without a constant of their own, each with a marker while the
// port is open: the trace events before it are those of the open, whose rate is what the
// FTDI divisor the driver chose gives. Also the rates the driver reports (TCGETS2).
int device_opens(int count, char** rates) {
  const int w = open_watcher(kUsb.device);
  for (int i = 0; i < count; ++i) {
    errno = 0;
    const int port = RS232_OpenDevice(kUsb.device, std::atoi(rates[i]), "8N1", 0, 0);
    const int err = port < 0 ? errno : 0;
    const KernelRates reported =
        port >= 0 ? kernel_rates(RS232_GetPortFd(port)) : KernelRates{0, 0};
    ConsoleLine("devopen")
        .put("rate", rates[i])
        .put("port", port)
        .put("errno", err)
        .put("in", static_cast<long>(reported.in))
        .put("out", static_cast<long>(reported.out))
        .put("lines", lines(w));
    if (port >= 0) RS232_CloseComport(port);
  }
  close(w);
  return 0;
}

// An open at a rate that the adapter cannot do, on a port nobody else has open: what the
// open says, and the device it leaves behind. The marker before and the one right after
// the open frame its trace events; the settings are read afterwards, through an open that
// raises DTR and RTS again.
int refuse(const char* bps) {
  int w = open_watcher(kUsb.device);
  termios before = settings_of(w);
  cfsetispeed(&before, B19200);
  cfsetospeed(&before, B19200);
  before.c_cc[VTIME] = 3;
  tcsetattr(w, TCSANOW, &before);
  before = settings_of(w);
  close(w);
  ConsoleLine("refuse-before");
  int ret = -1;
  const std::string err =
      stderr_of([&] { ret = RS232_OpenComport(kUsb.index, std::atoi(bps), "8N1", 0); });
  if (ret == 0) RS232_CloseComport(kUsb.index);
  ConsoleLine("refused").put("rate", bps).put("ret", ret).bytes("err", err);
  const bool free_after = lock_free(kUsb.device);
  w = open_watcher(kUsb.device);
  ConsoleLine("refuse-after")
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", settings_of(w));
  close(w);
  return 0;
}

int open_gadget() {
  const int fd = open(kGadget, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return -1;
  // Raw, or the gadget's tty would echo what it gets straight back.
  termios t = settings_of(fd);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// rs232term on ttyACM0 with this program on ttyGS0 as the far end: 0..255 go down to the
// program's standard output, 255..0 from its standard input come up to ttyGS0.
int acm(const char* name) {
  const int w = open_watcher(kAcm.device);
  const int gadget = open_gadget();
  // Bytes may be sent only once the program's settings are in place: before, the tty
  // would still echo them back to the far end.
  const termios found = settings_of(w);
  const char* const args[] = {"rs232term", "-p", "ttyACM0", "-b", "115200", nullptr};
  PipedTerm p(args);
  const bool open = opened(p, w, found);
  const std::string down = all_bytes(false);
  const bool wrote = write(gadget, down.data(), down.size()) == static_cast<ssize_t>(down.size());
  const bool got = wait_until(
      [&] {
        p.pump();
        return p.out.size() >= down.size();
      },
      5000);
  const std::string up = all_bytes(true);
  const bool fed = write(p.input(), up.data(), up.size()) == static_cast<ssize_t>(up.size());
  std::string far;
  wait_until(
      [&] {
        char buf[512];
        for (ssize_t n; (n = read(gadget, buf, sizeof buf)) > 0;) {
          far.append(buf, static_cast<size_t>(n));
        }
        return far.size() >= up.size();
      },
      5000);
  kill(p.pid(), SIGINT);
  const std::string status = p.wait(5000);
  ConsoleLine("acm")
      .put("case", name)
      .put("gadget", gadget != -1)
      .put("opened", open)
      .put("wrote", wrote)
      .put("got", got)
      .put("fed", fed)
      .put("status", status)
      .bytes("out", p.out)
      .bytes("far", far)
      .bytes("err", p.err)
      .put("free_after", lock_free(kAcm.device));
  if (gadget != -1) close(gadget);
  close(w);
  return 0;
}

// DSR and DCD on ttyACM0, as the layer reads them, while the far end opens and closes
// ttyGS0: each step waits a while for the lines to reach the level it expects, and
// reports what they show then.
int acm_lines() {
  const int ret = RS232_OpenComport(kAcm.index, 115200, "8N1", 0);
  int gadget = -1;
  auto step = [&](const char* name, int level) {
    const auto start = Clock::now();
    wait_until(
        [&] {
          return RS232_IsDSREnabled(kAcm.index) == level && RS232_IsDCDEnabled(kAcm.index) == level;
        },
        3000);
    ConsoleLine("acm-line")
        .put("step", name)
        .put("ret", ret)
        .put("dsr", RS232_IsDSREnabled(kAcm.index))
        .put("dcd", RS232_IsDCDEnabled(kAcm.index))
        .put("cts", RS232_IsCTSEnabled(kAcm.index))
        .put("ms", ms_since(start));
  };
  step("closed", 0);
  gadget = open_gadget();
  step("opened", 1);
  close(gadget);
  step("closed", 0);
  gadget = open_gadget();
  step("opened", 1);
  close(gadget);
  RS232_CloseComport(kAcm.index);
  return 0;
}

// Whether the process sits in ppoll(), as the bridge does between passes: past the whole
// open, whose last steps (the read-back, the lines) come after the settings that
// opened() sees change.
bool waits_in_poll(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
  long nr = -1;
  if (f != nullptr && std::fscanf(f, "%ld", &nr) != 1) nr = -1;
  if (f != nullptr) std::fclose(f);
  return nr == SYS_ppoll;
}

// rs232term bridges ttyUSB0 with nothing typed while the host pulls the cable: how the
// run ends, and what an open of the gone device says.
int unplug(const char* name) {
  const int w = open_watcher(kUsb.device);
  const termios found = settings_of(w);
  const char* const args[] = {"rs232term", "-p", "ttyUSB0", "-b", "115200", nullptr};
  PipedTerm p(args);
  const bool open = opened(p, w, found) && wait_until([&] { return waits_in_poll(p.pid()); }, 5000);
  ConsoleLine("ready").put("case", name);
  const auto start = Clock::now();
  const std::string status = p.wait(10000);
  const long ms = ms_since(start);
  close(w);
  const bool gone = wait_until([] { return !exists(kUsb.device); }, 5000);
  int ret = -1;
  const std::string err = stderr_of([&] { ret = RS232_OpenComport(kUsb.index, 115200, "8N1", 0); });
  if (ret == 0) RS232_CloseComport(kUsb.index);
  ConsoleLine("unplug")
      .put("case", name)
      .put("opened", open)
      .put("status", status)
      .put("ms", ms)
      .bytes("out", p.out)
      .bytes("err", p.err)
      .put("gone", gone)
      .put("reopen", ret)
      .bytes("reopen_err", err);
  return 0;
}

// rs232term -r bridges ttyUSB0 while the host unplugs the adapter and plugs it back in
// (qemu's device_del, then device_add): what it says meanwhile, and whether every byte
// value crosses each way once the device is back. The host sends 0..255 at the second
// "ready"; 255..0 go up through the program's standard input.
int replug(const char* name, const char* back_case) {
  int w = open_watcher(kUsb.device);
  const termios found = settings_of(w);
  const char* const args[] = {"rs232term", "-r", "-p", "ttyUSB0", "-b", "115200", nullptr};
  PipedTerm p(args);
  const bool open = opened(p, w, found) && wait_until([&] { return waits_in_poll(p.pid()); }, 5000);
  close(w);
  ConsoleLine("ready").put("case", name);
  auto said = [&](const char* text) {
    return wait_until(
        [&] {
          p.pump();
          return p.err.find(text) != std::string::npos;
        },
        20000);
  };
  const bool gone = said(" is gone; waiting for it\n");
  // udev's part, which this guest has no udev for: a while after the kernel made the new
  // node, its group and mode are set, one more event on it. The kernel's own events on the
  // node (its creation, devtmpfs's mode) can come before the tty behind it opens, and the
  // old node can outlive the "gone".
  struct stat node {};
  auto node_there = [&] {
    p.pump();
    return stat(kUsb.device, &node) == 0;
  };
  const bool made =
      gone && wait_until([&] { return !node_there(); }, 20000) && wait_until(node_there, 20000);
  if (made) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    chmod(kUsb.device, node.st_mode & 07777);
  }
  const bool back = made && said(" is back\n");
  w = open_watcher(kUsb.device);
  ConsoleLine("ready").put("case", back_case);
  const Exchange e = exchange(p, kUsb, w);
  if (w != -1) close(w);
  ConsoleLine("replug")
      .put("case", back_case)
      .put("opened", open)
      .put("gone", gone)
      .put("back", back)
      .run(e)
      .put("free_after", lock_free(kUsb.device));
  return 0;
}

// rs232term -i on ttyUSB0, typed on through its terminal: Ctrl-T b, then Ctrl-T p, each
// followed by a marker once the program has said it is done, so that the adapter's
// requests between two markers are one command's; then Ctrl-T q.
int console(const char* name) {
  const int w = open_watcher(kUsb.device);
  PtyTerm c(kUsb);
  auto step = [&](const char* what, const char* keys, const char* said) {
    if (keys != nullptr) c.type(keys);
    ConsoleLine("console-step").put("case", name).put("step", what).put("ok", c.shows(said));
  };
  step("open", nullptr, "Ctrl-T h for help");
  step("break",
       "\x14"
       "b",
       "rs232term: BREAK sent");
  step("pulse", "\x14p", "rs232term: DTR pulsed low for 100 ms");
  const int lines_during = lines(w);
  const std::string status = c.quit();
  ConsoleLine("console")
      .put("case", name)
      .put("started", c.started())
      .put("status", status)
      .bytes("screen", c.screen)
      .put("lines_during", lines_during)
      .put("lines_after", lines(w))
      .put("free_after", lock_free(kUsb.device));
  close(w);
  return 0;
}

// Settings that a close must put back, 19200 and VTIME 3 as a mark, set through a
// descriptor that is then closed, so that the open under test is the only one.
termios preset_19200(const char* device) {
  const int w = open_watcher(device);
  termios t = settings_of(w);
  cfsetispeed(&t, B19200);
  cfsetospeed(&t, B19200);
  t.c_cc[VTIME] = 3;
  tcsetattr(w, TCSANOW, &t);
  t = settings_of(w);
  close(w);
  return t;
}

termios settings_now(const char* device) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  if (fd != -1) {
    tcgetattr(fd, &t);
    close(fd);
  }
  return t;
}

// Offers data to the open port until all of it is taken, or until the driver has taken
// nothing for give_up_ms; returns how much was taken.
long send_all_it_takes(const Device& port, const std::string& data, int give_up_ms) {
  long sent = 0;
  auto took_at = Clock::now();
  while (sent < static_cast<long>(data.size()) &&
         Clock::now() - took_at < std::chrono::milliseconds(give_up_ms)) {
    const int n = RS232_SendBuf(
        port.index, reinterpret_cast<const unsigned char*>(data.data()) + sent,
        static_cast<int>(std::min<size_t>(4096, data.size() - static_cast<size_t>(sent))));
    if (n < 0) break;
    if (n > 0) {
      sent += n;
      took_at = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return sent;
}

// The close on ttyUSB0 right after a burst of bytes, the host holding the line for a while
// after "ready": how long it takes, and the port it leaves.
int usb_close(const char* name, const char* size) {
  const termios before = preset_19200(kUsb.device);
  const int ret = RS232_OpenComport(kUsb.index, 115200, "8N1", 0);
  ConsoleLine("ready").put("case", name);
  const std::string data = qemu::pattern(std::strtoul(size, nullptr, 10));
  const long sent = send_all_it_takes(kUsb, data, 10000);
  const int queued_at_close = queued(RS232_GetPortFd(kUsb.index), TIOCOUTQ);
  const auto t0 = Clock::now();
  RS232_CloseComport(kUsb.index);
  const long close_ms = ms_since(t0);
  const termios after = settings_now(kUsb.device);
  int reopen = -1;
  const std::string reopen_err = stderr_of([&] {
    reopen = RS232_OpenComport(kUsb.index, 115200, "8N1", 0);
    if (reopen == 0) RS232_CloseComport(kUsb.index);
  });
  ConsoleLine("usbclose")
      .put("case", name)
      .put("ret", ret)
      .put("sent", sent)
      .put("queued", queued_at_close)
      .put("close_ms", close_ms)
      .put("reopen", reopen)
      .bytes("reopen_err", reopen_err)
      .settings("before.", before)
      .settings("after.", after);
  return 0;
}

// cdc_acm's closing_wait, in hundredths of a second, set to set_to unless that is -1; -1
// when it cannot be read or set.
int closing_wait(const char* device, int set_to) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  serial_struct ss{};
  int was = -1;
  if (fd != -1 && ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    was = ss.closing_wait;
    ss.closing_wait = static_cast<unsigned short>(set_to);
    if (set_to >= 0 && ioctl(fd, TIOCSSERIAL, &ss) != 0) was = -1;
  }
  if (fd != -1) close(fd);
  return was;
}

// The close on ttyACM0 while its far end, ttyGS0 here, reads nothing: the layer offers
// data until cdc_acm takes no more, then closes at once; a thread starts reading the far
// end read_ms after the close started (0: only once the close has returned). wait_cs, when
// not 0, is cdc_acm's closing_wait for the case, in hundredths of a second.
int acm_close(const char* name, const char* read_after, const char* wait_cs) {
  const int read_ms = std::atoi(read_after);
  const int set_wait = std::atoi(wait_cs);
  const termios before = preset_19200(kAcm.device);
  const int default_wait = closing_wait(kAcm.device, set_wait != 0 ? set_wait : -1);
  const int gadget = open_gadget();
  const int ret = RS232_OpenComport(kAcm.index, 115200, "8N1", 0);
  const std::string data = qemu::pattern(1 << 20);
  const long sent = send_all_it_takes(kAcm, data, 300);
  const int queued_at_close = queued(RS232_GetPortFd(kAcm.index), TIOCOUTQ);
  std::string far;
  const auto t0 = Clock::now();
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    while (read_ms == 0 ? !closed.load() : Clock::now() - t0 < std::chrono::milliseconds(read_ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto last = Clock::now();
    while (Clock::now() - last < std::chrono::milliseconds(1000)) {
      char buf[4096];
      const ssize_t n = read(gadget, buf, sizeof buf);
      if (n > 0) {
        far.append(buf, static_cast<size_t>(n));
        last = Clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  RS232_CloseComport(kAcm.index);
  const long close_ms = ms_since(t0);
  closed.store(true);
  reader.join();
  close(gadget);
  if (set_wait != 0 && default_wait >= 0) closing_wait(kAcm.device, default_wait);
  const termios after = settings_now(kAcm.device);
  ConsoleLine("acmclose")
      .put("case", name)
      .put("ret", ret)
      .put("sent", sent)
      .put("queued", queued_at_close)
      .put("closing_wait", set_wait != 0 ? set_wait : default_wait)
      .put("close_ms", close_ms)
      .put("far_bytes", static_cast<long>(far.size()))
      .put("far_in_order", far == data.substr(0, far.size()))
      .settings("before.", before)
      .settings("after.", after);
  return 0;
}

constexpr std::array kCommands = {
    Command{"devices", 0, [](int, char**) { return devices(); }},
    Command{"term", 1,
            [](int, char** w) {
              return term(kUsb, w[0], {"-b", "115200"});
            }},
    Command{"opens", kAnyWords, [](int count, char** w) { return opens("open", count, w); }},
    Command{"frames", kAnyWords, [](int count, char** w) { return opens("frame", count, w); }},
    Command{"refuse", 1, [](int, char** w) { return refuse(w[0]); }},
    Command{"devopens", kAnyWords, device_opens},
    Command{"lines", kAnyWords,
            [](int count, char** steps) { return line_steps(kUsb, count, steps, LineTier{}); }},
    Command{"lock", 0, [](int, char**) { return lock(kUsb); }},
    Command{"console", 1, [](int, char** w) { return console(w[0]); }},
    Command{"acm", 1, [](int, char** w) { return acm(w[0]); }},
    Command{"acm-lines", 0, [](int, char**) { return acm_lines(); }},
    Command{"unplug", 1, [](int, char** w) { return unplug(w[0]); }},
    Command{"replug", 2, [](int, char** w) { return replug(w[0], w[1]); }},
    Command{"usbclose", 2, [](int, char** w) { return usb_close(w[0], w[1]); }},
    Command{"acmclose", 3, [](int, char** w) { return acm_close(w[0], w[1], w[2]); }},
};
static_assert(names_differ(kCommands));

}  // namespace

int main(int argc, char* argv[]) {
  return run_guest(argc, argv, "rs232.usb_guest", "usb_guest", kCommands);
}

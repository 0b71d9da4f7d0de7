// SPDX-License-Identifier: MIT
// The guest half of the pl011 tier. The guest's /init runs it once per case, against
// /dev/ttyAMA0 on the kernel's amba-pl011 driver in an arm64 guest; it reports what it saw
// as "@@UART name key=value" lines on the console and judges nothing: the host test holds
// the expectations, and reads what the driver wrote to the PL011 in qemu's trace.
#include "guest_cases.h"

#include <linux/serial.h>

namespace {

using namespace guest;

constexpr int kPort = 22;  // the layer's index of /dev/ttyAMA0
constexpr const char* kDevice = "/dev/ttyAMA0";
const Device ttyAMA0{kPort, kDevice, "ttyAMA0", transmitted};

// ttyAMA0's lines in the amba-pl011 driver's table of the serial core ("RTS|DTR").
std::string driver_lines() {
  return core_line("/proc/tty/driver/ttyAMA", 0).lines;
}

// Every byte value both ways through the layer: the host sends 0..255 once "ready" is
// printed, the guest takes them and sends 255..0 back.
int bytes(const char* name, const char* rate, const char* mode) {
  const int w = open_watcher(kDevice);
  int ret = -1;
  const std::string err =
      stderr_of([&] { ret = RS232_OpenComport(kPort, std::atoi(rate), mode, 0); });
  const serial_icounter_struct before = counts(w);
  ConsoleLine("ready").put("case", name);

  std::string got;
  wait_until(
      [&] {
        unsigned char buf[256];
        const int n = RS232_PollComport(kPort, buf, sizeof buf);
        if (n > 0) got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        return got.size() >= 256;
      },
      5000);
  const std::string back = all_bytes(true);
  size_t given = 0;
  const bool sent = wait_until(
      [&] {
        if (given < back.size()) {
          const int n =
              RS232_SendBuf(kPort, reinterpret_cast<const unsigned char*>(back.data()) + given,
                            static_cast<int>(back.size() - given));
          if (n > 0) given += static_cast<size_t>(n);
        }
        return given == back.size() && transmitted(w);
      },
      5000);
  const serial_icounter_struct after = counts(w);
  RS232_CloseComport(kPort);
  ConsoleLine("bytes")
      .put("case", name)
      .put("ret", ret)
      .bytes("err", err)
      .bytes("got", got)
      .put("sent", sent)
      .put("rx", after.rx - before.rx)
      .put("tx", after.tx - before.tx)
      .put("frame", after.frame - before.frame)
      .put("parity", after.parity - before.parity)
      .put("overrun", after.overrun - before.overrun)
      .put("buf_overrun", after.buf_overrun - before.buf_overrun);
  close(w);
  return 0;
}

// An open at a rate on a port that nobody else has open, as a user finds it, from earlier
// settings of 38400 that a descriptor closed before it set. Markers stand at the case's
// start, while the port is open (when it opened), after the layer's close (before anything
// opens the device again, so that the trace before it ends with what the close left on
// the UART), and last with the settings read back.
int rate(const char* bps) {
  const termios before = preset_38400(ttyAMA0);
  ConsoleLine("rate-start").put("rate", bps).put("lines", driver_lines());
  int ret = -1;
  const std::string err =
      stderr_of([&] { ret = RS232_OpenComport(kPort, std::atoi(bps), "8N1", 0); });
  if (ret == 0) {
    ConsoleLine("rate-open")
        .put("rate", bps)
        .put("lines", driver_lines())
        .settings("", settings_of(RS232_GetPortFd(kPort)));
    RS232_CloseComport(kPort);
  }
  ConsoleLine("rate")
      .put("rate", bps)
      .put("ret", ret)
      .bytes("err", err)
      .put("lines", driver_lines());
  const bool free_after = lock_free(kDevice);
  const int w = open_watcher(kDevice);
  const termios after = settings_of(w);
  close(w);
  ConsoleLine("rate-after")
      .put("rate", bps)
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", after);
  return 0;
}

constexpr std::array kCommands = {
    Command{"settings", 3, [](int, char** w) { return settings(ttyAMA0, w[0], w[1], w[2]); }},
    // The line drivers from before the layer's open to after its close; each marker stands
    // after the control register writes of its step in the trace.
    Command{"lines", kAnyWords,
            [](int count, char** steps) {
              LineTier bracketed;
              bracketed.bracketed = true;
              return line_steps(ttyAMA0, count, steps, bracketed);
            }},
    Command{"bytes", 3, [](int, char** w) { return bytes(w[0], w[1], w[2]); }},
    Command{"term", 4,
            [](int, char** w) {
              return term(ttyAMA0, w[0], {"-b", w[1], "-m", w[2], "-f", w[3]});
            }},
    Command{"lock", 0, [](int, char**) { return lock(ttyAMA0); }},
    Command{"rate", 1, [](int, char** w) { return rate(w[0]); }},
};
static_assert(names_differ(kCommands));

}  // namespace

int main(int argc, char* argv[]) {
  return run_guest(argc, argv, "rs232.pl011_guest", "pl011_guest", kCommands);
}

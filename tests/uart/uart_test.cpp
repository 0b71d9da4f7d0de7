// SPDX-License-Identifier: MIT
// rs232term and the layer on a real UART driver: the kernel's 8250 driver in a qemu guest,
// whose ttyS1 is a socket held here as the far end of the line. One boot runs every case
// (the guest reports, this side judges), so the cases below read one shared run.
#include "pattern.h"
#include "qemu_guest.h"
#include "record_check.h"
#include "tier_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>

namespace {

using qemu::expect_settings_back;
using qemu::hex;
using qemu::kLoop;
using qemu::kOut1;
using qemu::kOut2;
using qemu::kToGuest;
using qemu::Marker;

#ifndef UART_GUEST_PATH
#error "UART_GUEST_PATH names the static guest program"
#endif
#ifndef UART_RS232TERM_PATH
#error "UART_RS232TERM_PATH names the static rs232term"
#endif
#ifndef UART_KERNEL_DEFAULT
#error "UART_KERNEL_DEFAULT names where the guest kernel is looked for"
#endif

constexpr long kOutputs = TIOCM_DTR | TIOCM_RTS | kOut1 | kOut2 | kLoop;
constexpr long kDtrRts = TIOCM_DTR | TIOCM_RTS;

// Each step and the input lines that the layer's queries must read after it. Out of
// loopback the far end is qemu's, which holds CTS, DSR and DCD up and RI down; in
// loopback DTR shows as DSR, RTS as CTS, OUT1 as RI and OUT2 as DCD.
struct LineStep {
  const char* step;
  int dsr, cts, dcd, ri;
};
// clang-format off
const LineStep kLineSteps[] = {
    {"open",   1, 1, 1, 0},
    {"loop",   1, 1, 1, 0},
    {"-dtr",   0, 1, 1, 0},
    {"-dtr",   0, 1, 1, 0},  // a line that already has the level keeps it
    {"-rts",   0, 0, 1, 0},
    {"+dtr",   1, 0, 1, 0},
    {"+rts",   1, 1, 1, 0},
    {"+rts",   1, 1, 1, 0},
    {"+out1",  1, 1, 1, 1},
    {"-out2",  1, 1, 0, 1},
    {"+out2",  1, 1, 1, 1},
    {"-out1",  1, 1, 1, 0},
    {"-dtr",   0, 1, 1, 0},
    {"noloop", 1, 1, 1, 0},  // DTR down, yet DSR up: the far end's line, not an echo
    {"-rts",   1, 1, 1, 0},
    {"+dtr",   1, 1, 1, 0},
};
// clang-format on

// A flush in loopback, with bytes waiting in the input queue and others held in the output
// queue: what the queues hold after it and what can be read once output resumes.
struct FlushCase {
  const char* which;
  int inq_after, outq_after;
  std::string read;
};
const std::string kReceived = "received-before-flush";
const std::string kQueued = "queued-before-flush";
const FlushCase kFlushCases[] = {
    {"rx", 0, static_cast<int>(kQueued.size()), kQueued},
    {"tx", static_cast<int>(kReceived.size()), 0, kReceived},
    {"rxtx", 0, 0, ""},
};

// 921600 is in the layer's list, but this UART's clock does not reach it.
constexpr long kUnappliedRate = 921600;

// Opens by path whose rate the 8250's divisor of baud_base (115200 here) rounds to another:
// 74880 gives 1.54, 76800 gives 1.5, both divisor 2, 57600; the driver reports the rate
// asked for, so the open must judge the divisor's. 38400 and 57600 are exact.
struct DeviceRate {
  long bps;
  bool opens;
  long runs_at;  // the rate qemu's UART gets while the open runs
};
const DeviceRate kDeviceRates[] = {
    {74880, false, 57600},
    {76800, false, 57600},
    {38400, true, 38400},
    {57600, true, 57600},
};
constexpr long kBaudBase = 115200;
constexpr int kFirstDeviceRow = 38;

// A long input that the far end leaves unread at first: 256 KiB is about 23 s of line time
// at 115200 on a real line, far more than the driver, the UART and the host's socket hold
// together, so the program's writes must come back short for a good while.
const char* const kBackpressureCase = "backpressure";
constexpr size_t kBackpressureBytes = 256 * 1024;
constexpr int kFarEndHoldMs = 2000;

// The close with bytes still queued, the port opened at 9600 8N1 over saved settings of
// 38400: 3000 bytes have 3.1 s of line time, so the close waits 3.2 s at most, and gives
// up once the queue has not shrunk for 633 ms (512 characters and 100 ms). The host holds
// the line for less than that in the first case, and for longer in the second.
const char* const kCloseDrainCase = "close-drain";
const char* const kCloseStallCase = "close-stall";
constexpr size_t kCloseBytes = 3000;
constexpr int kCloseDrainHoldMs = 250;
constexpr int kCloseStallHoldMs = 3000;
constexpr long kStallWindowMs = 633;
constexpr long close_bound_ms(long queued) {
  return queued * 10 * 1000 / 9600 + 100;
}
// A line that the host never reads for the rest of the boot, with 1 MiB to send.
const char* const kHeldCase = "held";
constexpr int kNeverMs = 24 * 3600 * 1000;
constexpr size_t kHeldBytes = 1 << 20;
// After it, on the line still unread: -t's close waiting for the driver's queue, cut short.
const char* const kStopDrainCase = "stop-drain";
constexpr size_t kStopDrainBytes = 3000;

std::vector<std::string> guest_commands() {
  std::vector<std::string> commands = qemu::term_commands("/bin/uart_guest");
  for (std::string& c : qemu::open_commands("/bin/uart_guest")) commands.push_back(std::move(c));
  std::string steps = "/bin/uart_guest lines";
  for (const LineStep& s : kLineSteps) {
    if (std::string(s.step) != "open") steps += std::string(" ") + s.step;
  }
  commands.push_back(steps);
  commands.push_back("/bin/uart_guest lock");
  commands.push_back("/bin/uart_guest console console");
  for (const FlushCase& c : kFlushCases) {
    commands.push_back(std::string("/bin/uart_guest flush ") + c.which + " " + kReceived + " " +
                       kQueued);
  }
  commands.push_back("/bin/uart_guest rate " + std::to_string(kUnappliedRate));
  for (const DeviceRate& r : kDeviceRates) {
    commands.push_back("/bin/uart_guest devrate " + std::to_string(r.bps));
  }
  commands.push_back(std::string("/bin/uart_guest backpressure ") + kBackpressureCase + " " +
                     std::to_string(kBackpressureBytes));
  for (const char* c : {kCloseDrainCase, kCloseStallCase}) {
    commands.push_back(std::string("/bin/uart_guest ") +
                       (c == kCloseDrainCase ? "closedrain " : "closestall ") + c + " " +
                       std::to_string(kCloseBytes));
  }
  // Last, since the host leaves the line unread until the boot ends.
  commands.push_back(std::string("/bin/uart_guest held ") + kHeldCase + " " +
                     std::to_string(kHeldBytes));
  commands.push_back(std::string("/bin/uart_guest stopdrain ") + kStopDrainCase + " " +
                     std::to_string(kStopDrainBytes));
  return commands;
}

qemu::Guest uart_guest() {
  qemu::Guest g;
  g.commands = guest_commands();
  g.programs = {{"/bin/rs232term", UART_RS232TERM_PATH}, {"/bin/uart_guest", UART_GUEST_PATH}};
  g.line_device = {"-serial", "chardev:line"};  // the guest's ttyS1
  g.append = "rs232.uart_guest";
  g.otherwise.send = kToGuest;
  g.at_ready[kBackpressureCase].hold_ms = kFarEndHoldMs;
  g.at_ready[kCloseDrainCase].hold_ms = kCloseDrainHoldMs;
  g.at_ready[kCloseStallCase].hold_ms = kCloseStallHoldMs;
  // The UART's line parameters as qemu has them, at every write of the divisor or LCR.
  g.trace = "serial_update_parameters";
  g.at_ready[kHeldCase].hold_ms = kNeverMs;
  g.at_ready[kStopDrainCase].hold_ms = kNeverMs;
  // The opens by path only mark where qemu's trace of them begins: nothing is sent.
  for (const DeviceRate& r : kDeviceRates) g.at_ready["devrate-" + std::to_string(r.bps)] = {};
  return g;
}

struct UartTier {
  static constexpr const char* kName = "real-uart";
  static constexpr int kBootTimeoutMs = 120000;
  static qemu::Tools find_tools() {
    return qemu::find_tools("RS232_UART_KERNEL", UART_KERNEL_DEFAULT,
                            "tests/uart/fetch-kernel DIR puts one at DIR/vmlinuz (from Debian "
                            "package linux-image-cloud-amd64, unpacked, not installed)");
  }
  static qemu::Guest guest(const qemu::Tools&) { return uart_guest(); }
};
using RealUart = qemu::TierTest<UartTier>;

TEST_F(RealUart, TerminalCarriesEveryByteBothWaysAndPutsThePortBack) {
  each_report(
      "term", qemu::kTermCases, [](const qemu::TermCase& c) { return qemu::term_call("ttyS1", c); },
      [](const Marker& m, const qemu::TermCase& c) {
        ASSERT_NO_FATAL_FAILURE(qemu::expect_terminal_run(m, received(c.name), c));
        // Afterwards DTR and RTS low, the other output lines as they were.
        EXPECT_EQ(m.number("lines_after") & kOutputs, m.number("lines_before") & kOutputs);
      });
}

TEST_F(RealUart, OpenLeavesTheRecordItBuiltWithDtrAndRtsUp) {
  each_report(
      "settings", qemu::kOpenCases, [](const qemu::OpenCase& c) { return qemu::open_call(1, c); },
      qemu::expect_open_report);
}

TEST_F(RealUart, EachLineDriverMovesOnlyItsLineAndQueriesReadTheLines) {
  const auto reports = all("line");
  ASSERT_EQ(reports.size(), std::size(kLineSteps));
  long expected = reports[0]->number("lines") & kOutputs;
  EXPECT_EQ(expected & kDtrRts, kDtrRts) << "DTR and RTS up after the open";
  for (size_t i = 0; i < reports.size(); ++i) {
    const LineStep& s = kLineSteps[i];
    const Marker& m = *reports[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.step);
    ASSERT_EQ(m["step"], s.step);
    EXPECT_EQ(m["ret"], "0");
    if (i > 0) expected = qemu::line_after(expected, s.step);
    EXPECT_EQ(m.number("lines") & kOutputs, expected);
    EXPECT_EQ(m.number("dsr"), s.dsr);
    EXPECT_EQ(m.number("cts"), s.cts);
    EXPECT_EQ(m.number("dcd"), s.dcd);
    EXPECT_EQ(m.number("ri"), s.ri);
  }
}

TEST_F(RealUart, LockRefusesASecondOpenerUntilTheClose) {
  const auto reports = all("lock");
  ASSERT_EQ(reports.size(), 1u);
  qemu::expect_lock_report(*reports[0], "/dev/ttyS1");
}

// rs232term -i on a pty in the guest: Ctrl-T b holds the UART's break bit (LCR) for the
// driver's standard BREAK, Ctrl-T p clears its DTR bit (MCR) for 100 ms; each command moves
// its own bit only, and puts it back.
TEST_F(RealUart, ConsoleCommandsSetTheBreakBitAndPulseDtrInTheUart) {
  const auto reports = all("console");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  SCOPED_TRACE("rs232term -i -p ttyS1 -b 115200 -f none");
  std::printf("[ GUEST    ] BREAK %ld ms in %ld samples, DTR low %ld ms in %ld samples\n",
              m.number("break.ms"), m.number("break.samples"), m.number("pulse.ms"),
              m.number("pulse.samples"));
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["broke"], "1");
  EXPECT_EQ(m["pulsed"], "1");
  EXPECT_EQ(m.number("lcr_before") & 0x40, 0);
  EXPECT_EQ(m.number("mcr_before") & 0x01, 0x01);
  EXPECT_GT(m.number("break.breaks"), 0);
  EXPECT_GE(m.number("break.ms"), 150);  // the kernel's standard BREAK is 250 ms
  EXPECT_EQ(m.number("break.dtr_low"), 0);
  EXPECT_EQ(m.number("lcr_between") & 0x40, 0);
  EXPECT_GT(m.number("pulse.dtr_low"), 0);
  EXPECT_GE(m.number("pulse.ms"), 50);
  EXPECT_LT(m.number("pulse.ms"), 1000);
  EXPECT_EQ(m.number("pulse.breaks"), 0);
  EXPECT_EQ(m.number("mcr_after") & 0x01, 0x01);
  EXPECT_EQ(m["status"], "exit:0");
  EXPECT_EQ(
      qemu::unhex(m["screen"]),
      "rs232term: /dev/ttyS1 at 115200 8N1, no flow control; Ctrl-T q quits, Ctrl-T h for help\r\n"
      "rs232term: BREAK sent\r\n"
      "rs232term: DTR pulsed low for 100 ms\r\n"
      "\r\n");
  EXPECT_EQ(m.number("lines_after") & kDtrRts, 0);
}

TEST_F(RealUart, FlushesDiscardTheirQueue) {
  each_report(
      "flush", kFlushCases, [](const FlushCase& c) { return std::string("flush ") + c.which; },
      [](const Marker& m, const FlushCase& c) {
        ASSERT_EQ(m["which"], c.which);
        EXPECT_EQ(m["ret"], "0");
        // Both queues held their bytes before the flush.
        EXPECT_EQ(m.number("inq"), static_cast<long>(kReceived.size()));
        EXPECT_EQ(m.number("outq"), static_cast<long>(kQueued.size()));
        EXPECT_EQ(m.number("inq_after"), c.inq_after);
        EXPECT_EQ(m.number("outq_after"), c.outq_after);
        EXPECT_EQ(m["read"], hex(c.read));
      });
}

// The UART's clock cannot reach the rate, and the driver keeps the one it had: the open
// must say so and leave the port as it found it.
TEST_F(RealUart, RateTheUartCannotReachFailsTheOpenAndLeavesThePortAsItWas) {
  const auto reports = all("rate");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  SCOPED_TRACE("RS232_OpenComport(1, " + std::to_string(kUnappliedRate) + ", \"8N1\", 0)");
  EXPECT_EQ(m["ret"], "1");
  EXPECT_EQ(m["err"], hex("unable to adjust portsettings : Invalid argument\n"));
  // The earlier settings, which differ from what the open asked for, all back.
  EXPECT_EQ(m.number("before.ospeed"), static_cast<long>(B38400));
  expect_settings_back(m);
  // The lines as the serial core holds them: DTR and RTS down as before, the lock free.
  qemu::expect_dtr_rts_up(m["lines_before"], false);
  EXPECT_EQ(m["lines_after"], m["lines_before"]);
  EXPECT_EQ(m["free_after"], "1");
}

TEST_F(RealUart, TerminalLosesNothingWhileTheFarEndHoldsOffAndStillPutsThePortBack) {
  const auto reports = all("backpressure");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] %zu bytes through the 8250 in %ld ms, the first %d ms unread\n",
              kBackpressureBytes, m.number("ms"), kFarEndHoldMs);
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m.number("fed"), static_cast<long>(kBackpressureBytes));
  EXPECT_EQ(m["sent"], "1");
  EXPECT_EQ(m["alive"], "1") << "the run ended before the SIGINT";
  EXPECT_EQ(m["err"], "-");
  const std::string got = received(kBackpressureCase);
  const std::string want = qemu::pattern(kBackpressureBytes);
  EXPECT_EQ(got.size(), want.size());
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(got == want) << "first difference at byte " << (diff.first - got.begin());
  // The SIGINT stop: status 0, the newline, the port as it was.
  EXPECT_EQ(m["status"], "exit:0");
  EXPECT_EQ(m["out"], hex("\n"));
  expect_settings_back(m);
  EXPECT_EQ(m.number("lines_before") & kDtrRts, 0);
  EXPECT_EQ(m.number("lines_after") & kOutputs, m.number("lines_before") & kOutputs);
  EXPECT_EQ(m["free_after"], "1");
}

// The trace events of qemu's UART from a case's "ready" to its report.
std::vector<std::string> trace_of(const qemu::Run& run, const std::string& name,
                                  const Marker& report) {
  const auto& ms = run.markers;
  const auto ready = std::find_if(ms.begin(), ms.end(), [&](const Marker& r) {
    return r.name == "ready" && r["case"] == name;
  });
  if (ready == ms.end()) return {"no ready marker"};
  return {run.trace.begin() + static_cast<long>(ready->trace_at),
          run.trace.begin() + static_cast<long>(report.trace_at)};
}

// The layer took all of the close cases' bytes, and most were still queued at the close:
// the host held the line.
void expect_held_at_close(const Marker& m) {
  EXPECT_EQ(m["ret"], "0");
  EXPECT_EQ(m.number("sent"), static_cast<long>(kCloseBytes));
  EXPECT_GT(m.number("queued"), static_cast<long>(kCloseBytes / 2));
}

TEST_F(RealUart, CloseSendsEveryQueuedByteBeforeTheLinesDropAndTheRateIsPutBack) {
  const auto reports = all("closedrain");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] close with %ld bytes queued, the host resuming after %d ms: %ld ms\n",
              m.number("queued"), kCloseDrainHoldMs, m.number("close_ms"));
  expect_held_at_close(m);
  EXPECT_LE(m.number("close_ms"), close_bound_ms(m.number("queued")));
  // Every byte in the UART before DTR dropped and before the saved settings were back,
  // which the kernel stores before it writes their divisor.
  const long all_in = m.number("tx_start") + static_cast<long>(kCloseBytes);
  EXPECT_EQ(m.number("tx_at_drop"), all_in);
  EXPECT_EQ(m.number("tx_at_restore"), all_in);
  // qemu's trace: the divisor of 38400 was written during the close, and the rate never
  // went back to 9600 after it. (Its events reach the console a line late at times, so
  // the open's last one may follow "ready".)
  const std::vector<std::string> trace = trace_of(run(), kCloseDrainCase, m);
  const auto restored = std::find_if(trace.begin(), trace.end(), [](const std::string& t) {
    return t.find("baudrate=38400 ") != std::string::npos;
  });
  ASSERT_NE(restored, trace.end());
  EXPECT_TRUE(std::none_of(restored, trace.end(), [](const std::string& t) {
    return t.find("baudrate=9600 ") != std::string::npos;
  }));
  const std::string got = received(kCloseDrainCase);
  EXPECT_TRUE(got == qemu::pattern(kCloseBytes)) << got.size() << " bytes, not in order or not all";
  expect_settings_back(m);
  EXPECT_EQ(m.number("lines_after") & kDtrRts, 0);
}

TEST_F(RealUart, CloseOnALineThatTakesNothingReturnsWithinItsBoundAndThePortOpensAgain) {
  const auto reports = all("closestall");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] close with %ld bytes queued, the host not reading for %d ms: %ld ms\n",
              m.number("queued"), kCloseStallHoldMs, m.number("close_ms"));
  expect_held_at_close(m);
  // The queue never shrank: given up after the stall window, not after the kernel's
  // closing_wait of 30 s. The slack is for the kernel's own wait for the UART's FIFO and
  // a guest under TCG.
  EXPECT_GE(m.number("close_ms"), kStallWindowMs - 10);
  EXPECT_LE(m.number("close_ms"), kStallWindowMs + 700);
  EXPECT_LE(m.number("close_ms"), close_bound_ms(m.number("queued")));
  expect_settings_back(m);
  EXPECT_EQ(m["dtr_after"], "0");
  EXPECT_EQ(m["free_after"], "1");
  EXPECT_EQ(m["reopen"], "0");
  EXPECT_EQ(m["reopen_err"], "-");
  // What was discarded never came; what did came in order.
  const std::string got = received(kCloseStallCase);
  EXPECT_LT(got.size(), kCloseBytes);
  EXPECT_TRUE(got == qemu::pattern(kCloseBytes).substr(0, got.size())) << "not in order";
}

// A stop signal gives up what the driver holds for a line that does not move, so the
// close has nothing to wait for.
TEST_F(RealUart, SigintEndsARunOnAHeldLineAtOnceAndPutsThePortBack) {
  const auto reports = all("held");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf(
      "[ GUEST    ] SIGINT with %ld bytes fed and the line held: rs232term ended in %ld ms\n",
      m.number("fed"), m.number("ms"));
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["stalled"], "1");
  EXPECT_EQ(m["alive"], "1") << "the run ended before the SIGINT";
  // The program took no more: the driver's queue was full and bytes waited in the program.
  EXPECT_GT(m.number("fed"), 0);
  EXPECT_LT(m.number("fed"), static_cast<long>(kHeldBytes));
  EXPECT_EQ(m["status"], "exit:0");
  EXPECT_LT(m.number("ms"), 200);
  EXPECT_EQ(m["out"], hex("\n"));
  EXPECT_EQ(m["err"], "-");
  qemu::expect_port_given_back(m);
}

// -t's quiet spell over, the close waits for a line that does not move; a SIGTERM ends
// that wait at once and then the process, by the signal.
TEST_F(RealUart, SigtermEndsTheClosesWaitForTheLineAtOnce) {
  const auto reports = all("stopdrain");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] SIGTERM during the close's wait for the line: ended in %ld ms\n",
              m.number("ms"));
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["fed"], "1");
  EXPECT_EQ(m["alive"], "1") << "the close did not wait for the line";
  EXPECT_EQ(m["status"], "signal:" + std::to_string(SIGTERM));
  EXPECT_LT(m.number("ms"), 200);
  EXPECT_EQ(m["out"], hex("\n"));
  EXPECT_EQ(m["err"], "-");
  qemu::expect_port_given_back(m);
}

TEST_F(RealUart, AnOpenByPathJudgesTheRateTheDivisorGivesNotTheOneReported) {
  each_report(
      "devrate", kDeviceRates,
      [](const DeviceRate& c) {
        return "RS232_OpenDevice(\"/dev/ttyS1\", " + std::to_string(c.bps) + ", \"8N1\", 0, 0)";
      },
      [](const Marker& m, const DeviceRate& c) {
        ASSERT_EQ(m.number("rate"), c.bps);
        EXPECT_EQ(m.number("baud_base"), kBaudBase);
        if (c.opens) {
          EXPECT_GE(m.number("port"), kFirstDeviceRow);
          EXPECT_EQ(m.number("in"), c.bps);
          EXPECT_EQ(m.number("out"), c.bps);
        } else {
          EXPECT_EQ(m.number("port"), -1);
          EXPECT_EQ(m.number("errno"), EINVAL);
        }
        const std::vector<std::string> trace =
            trace_of(run(), "devrate-" + std::to_string(c.bps), m);
        const std::string set = "baudrate=" + std::to_string(c.runs_at) + " ";
        EXPECT_TRUE(
            std::any_of(trace.begin(), trace.end(),
                        [&](const std::string& t) { return t.find(set) != std::string::npos; }))
            << "no " << set << "in qemu's trace";
        // The port as the open found it: its settings back, DTR and RTS down, the lock free.
        qemu::expect_port_given_back(m);
        EXPECT_EQ(m["lines_after"], m["lines_before"]);
      });
}

}  // namespace

// SPDX-License-Identifier: MIT
// rs232term and the layer on the PL011, the UART of the Raspberry Pi boards and of most Arm
// boards: the kernel's amba-pl011 driver in an arm64 qemu guest (-M virt), whose PL011 is a
// socket held here as the far end of the line. One boot runs every case (the guest reports,
// this side judges), so the cases below read one shared run.
//
// What the driver made of the layer's requests is read from qemu's trace of the writes to
// the PL011's registers (pl011_write), which joins the console in order with the guest's
// markers: DTR, RTS and CTS flow control in the control register, the frame in the line
// control register, the rate in the divisor. The tier's limits: qemu's PL011 hands each
// byte to the socket at once, so there is no line timing and never a queued byte; its modem
// inputs (CTS, DSR, DCD, RI) are always low; it ignores loopback; it applies neither the
// frame nor flow control to the data; no cable can be pulled.
#include "qemu_guest.h"
#include "record_check.h"
#include "tier_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <elf.h>
#include <sys/ioctl.h>
#include <termios.h>

#ifndef PL011_GUEST_PATH
#error "PL011_GUEST_PATH names the static arm64 guest program"
#endif
#ifndef PL011_RS232TERM_PATH
#error "PL011_RS232TERM_PATH names the static arm64 rs232term"
#endif
#ifndef PL011_KERNEL_DEFAULT
#error "PL011_KERNEL_DEFAULT names where the guest kernel is looked for"
#endif
#ifndef PL011_UNBUILT
#error "PL011_UNBUILT says why the guest programs are not built, or is empty"
#endif

namespace {

using qemu::expect_dtr_rts_up;
using qemu::expect_record;
using qemu::hex;
using qemu::kFromGuest;
using qemu::kToGuest;
using qemu::Marker;

constexpr long kDtrRts = TIOCM_DTR | TIOCM_RTS;

// The PL011's registers that the trace is read for, and their bits.
constexpr unsigned kIbrd = 0x24;  // the divisor's integer part
constexpr unsigned kFbrd = 0x28;  // its fraction, in 64ths
constexpr unsigned kLcrh = 0x2c;  // line control: the frame
constexpr unsigned kCr = 0x30;    // control: the output lines, flow control
constexpr long kLcrhParity = 1 << 1;
constexpr long kLcrhEven = 1 << 2;
constexpr long kLcrhTwoStops = 1 << 3;
constexpr int kLcrhSizeShift = 5;  // two bits: data bits less 5
constexpr long kCrDtr = 1 << 10;
constexpr long kCrRts = 1 << 11;
constexpr long kCrCtsFlow = 1 << 15;
// The virt board's clock of its PL011; the divisor is that over 16 times the rate.
constexpr double kUartClockHz = 24e6;

// Every byte value both ways through the layer (and through rs232term: qemu::kTermCases).
struct BytesCase {
  const char* name;
  long bps;
  const char* mode;
};
const BytesCase kBytesCases[] = {{"bytes-115200-8N1", 115200, "8N1"},
                                 {"bytes-9600-7E2", 9600, "7E2"}};

// The steps of the line drivers after the open, and the DTR and RTS that each leaves.
const char* const kLineSteps[] = {"-dtr", "-dtr", "-rts", "+dtr", "+rts", "+rts", "-dtr"};

// The rates of the layer's list that the PL011's 24 MHz clock reaches (up to a sixteenth
// of it), and two beyond it, for which the driver keeps the rate it had.
constexpr long kFastestRate = 1500000;
const long kRefusedRates[] = {2000000, 4000000};
std::vector<long> accepted_rates() {
  std::vector<long> rates;
  for (const TestRate& r : kTestRates) {
    if (r.bps >= 9600 && r.bps <= kFastestRate) rates.push_back(r.bps);
  }
  return rates;
}

std::vector<std::string> guest_commands() {
  std::vector<std::string> commands = qemu::open_commands("/bin/pl011_guest");
  std::string steps = "/bin/pl011_guest lines";
  for (const char* s : kLineSteps) steps += std::string(" ") + s;
  commands.push_back(steps);
  for (const BytesCase& c : kBytesCases) {
    commands.push_back(std::string("/bin/pl011_guest bytes ") + c.name + " " +
                       std::to_string(c.bps) + " " + c.mode);
  }
  for (std::string& c : qemu::term_commands("/bin/pl011_guest")) commands.push_back(std::move(c));
  commands.push_back("/bin/pl011_guest lock");
  for (const long bps : accepted_rates()) {
    commands.push_back("/bin/pl011_guest rate " + std::to_string(bps));
  }
  for (const long bps : kRefusedRates) {
    commands.push_back("/bin/pl011_guest rate " + std::to_string(bps));
  }
  return commands;
}

// The arm64 guest: the virt board's one PL011 is the line, so the console is a virtio
// console, whose modules the fetch puts beside the kernel, as it does busybox.
qemu::Machine arm64() {
  qemu::Machine m;
  m.qemu = "qemu-system-aarch64";
  m.qemu_package = "qemu-system-arm";
  m.board = {"-M", "virt", "-cpu", "cortex-a57"};
  m.elf_machine = EM_AARCH64;
  m.console_device = {"-chardev", "stdio,id=console",  // qemu's standard output
                      "-device",  "virtio-serial-device", "-device", "virtconsole,chardev=console"};
  m.console = "hvc0";
  m.console_modules = {"modules/virtio_ring.ko", "modules/virtio.ko", "modules/virtio_mmio.ko",
                       "modules/virtio_console.ko"};
  m.busybox_env = "RS232_PL011_BUSYBOX";
  m.busybox = "busybox";
  return m;
}

struct Pl011Tier {
  static constexpr const char* kName = "pl011";
  static constexpr int kBootTimeoutMs = 120000;
  static qemu::Tools find_tools() {
    qemu::Tools t = qemu::find_tools(
        "RS232_PL011_KERNEL", PL011_KERNEL_DEFAULT,
        "tests/pl011/fetch-kernel DIR puts one at DIR/Image, with its modules and an arm64 "
        "busybox (from Debian's arm64 packages linux-image-cloud-arm64 and busybox-static, "
        "unpacked, not installed)",
        arm64());
    const std::string unbuilt = PL011_UNBUILT;
    if (t.missing.empty() && !unbuilt.empty()) t.missing = unbuilt;
    return t;
  }
  static qemu::Guest guest(const qemu::Tools&) {
    qemu::Guest g;
    g.commands = guest_commands();
    g.programs = {{"/bin/rs232term", PL011_RS232TERM_PATH}, {"/bin/pl011_guest", PL011_GUEST_PATH}};
    g.line_device = {"-serial", "chardev:line"};  // the virt board's PL011
    g.append = "rs232.pl011_guest";
    g.trace = "pl011_write";
    g.otherwise.send = kToGuest;
    return g;
  }
};

// The register and the value of one of qemu's pl011_write events; false for another line.
bool register_write(const std::string& event, unsigned* reg, long* value) {
  unsigned long r = 0;
  unsigned long v = 0;
  if (std::sscanf(event.c_str(), "pl011_write addr 0x%lx value 0x%lx", &r, &v) != 2) return false;
  *reg = static_cast<unsigned>(r);
  *value = static_cast<long>(v);
  return true;
}

class Pl011 : public qemu::TierTest<Pl011Tier> {
 protected:
  // What a register of the PL011 held when the guest printed the marker: the value the
  // driver last wrote to it before, -1 when it wrote none.
  static long held(const Marker& m, unsigned reg) {
    long value = -1;
    for (size_t i = 0; i < m.trace_at && i < run().trace.size(); ++i) {
      unsigned r = 0;
      long v = 0;
      if (register_write(run().trace[i], &r, &v) && r == reg) value = v;
    }
    return value;
  }
  // The rate that the divisor held at the marker gives.
  static double divisor_rate(const Marker& m) {
    const long quot = held(m, kIbrd) * 64 + held(m, kFbrd);
    return quot > 0 ? kUartClockHz * 4 / static_cast<double>(quot) : 0;
  }
  // Each rate case starts from 38400 on a port nobody else has open, with DTR and RTS
  // down, and must leave it so: the UART's divisor and lines at the layer's close as at
  // the start, and the settings read back afterwards as they were.
  static void expect_put_back(const Marker& start, const Marker& closed, const Marker* after) {
    EXPECT_EQ(held(closed, kIbrd), held(start, kIbrd));
    EXPECT_EQ(held(closed, kFbrd), held(start, kFbrd));
    expect_dtr_rts_up(start["lines"], false);
    EXPECT_EQ(closed["lines"], start["lines"]);
    EXPECT_EQ(held(closed, kCr) & (kCrDtr | kCrRts), 0);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->number("before.ospeed"), static_cast<long>(B38400));
    qemu::expect_settings_back(*after);
    EXPECT_EQ((*after)["free_after"], "1");
  }
  static const Marker* find(const std::string& name, const std::string& key,
                            const std::string& value) {
    for (const Marker* m : all(name)) {
      if ((*m)[key] == value) return m;
    }
    return nullptr;
  }
};

TEST_F(Pl011, OpenLeavesItsRecordOnTheDeviceAndItsFrameRateAndLinesOnTheUart) {
  each_report(
      "settings", qemu::kOpenCases, [](const qemu::OpenCase& c) { return qemu::open_call(22, c); },
      [](const Marker& m, const qemu::OpenCase& c) {
        ASSERT_NO_FATAL_FAILURE(qemu::expect_open_report(m, c));
        // The UART as the driver set it up for the record.
        const long cr = held(m, kCr);
        EXPECT_EQ(cr & (kCrDtr | kCrRts), kCrDtr | kCrRts) << "CR " << cr;
        EXPECT_EQ((cr & kCrCtsFlow) != 0, c.flow != 0) << "CR " << cr;
        const char parity = static_cast<char>(std::toupper(c.mode[1]));
        long frame = static_cast<long>(c.mode[0] - '5') << kLcrhSizeShift;
        if (parity != 'N') frame |= kLcrhParity;
        if (parity == 'E') frame |= kLcrhEven;
        if (c.mode[2] == '2') frame |= kLcrhTwoStops;
        const long mask = (3 << kLcrhSizeShift) | kLcrhParity | kLcrhEven | kLcrhTwoStops;
        EXPECT_EQ(held(m, kLcrh) & mask, frame) << "LCRH " << held(m, kLcrh);
        EXPECT_NEAR(divisor_rate(m), static_cast<double>(c.bps), 0.01 * static_cast<double>(c.bps));
      });
}

TEST_F(Pl011, OpenRaisesDtrAndRtsEachDriverMovesItsLineAndTheCloseLowersThem) {
  const auto reports = all("line");
  ASSERT_EQ(reports.size(), std::size(kLineSteps) + 3);
  long expected = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Marker& m = *reports[i];
    const std::string step = m["step"];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
    if (i == 0) {
      ASSERT_EQ(step, "watched") << "the watcher's DTR and RTS lowered, before the open";
    } else if (i == 1) {
      ASSERT_EQ(step, "open");
      expected = kDtrRts;
    } else if (i + 1 == reports.size()) {
      ASSERT_EQ(step, "closed");
      expected = 0;
    } else {
      ASSERT_EQ(step, kLineSteps[i - 2]);
      expected = qemu::line_after(expected, step);
    }
    EXPECT_EQ(m.number("lines") & kDtrRts, expected);
    // The PL011's own lines, as the driver last set its control register.
    const long cr = held(m, kCr);
    ASSERT_NE(cr, -1) << "no write to the control register";
    EXPECT_EQ((cr & kCrDtr) != 0, (expected & TIOCM_DTR) != 0) << "CR " << cr;
    EXPECT_EQ((cr & kCrRts) != 0, (expected & TIOCM_RTS) != 0) << "CR " << cr;
    if (step == "watched" || step == "closed") continue;
    EXPECT_EQ(m["ret"], "0");
    // qemu's PL011 holds every modem input low.
    EXPECT_EQ(m.number("dsr"), 0);
    EXPECT_EQ(m.number("cts"), 0);
    EXPECT_EQ(m.number("dcd"), 0);
    EXPECT_EQ(m.number("ri"), 0);
  }
}

TEST_F(Pl011, LayerCarriesEveryByteValueBothWays) {
  each_report(
      "bytes", kBytesCases, [](const BytesCase& c) { return std::string(c.name); },
      [](const Marker& m, const BytesCase& c) {
        ASSERT_EQ(m["case"], c.name);
        EXPECT_EQ(m["ret"], "0");
        EXPECT_EQ(m["err"], "-");
        EXPECT_EQ(m["got"], hex(kToGuest));
        EXPECT_EQ(m["sent"], "1");
        EXPECT_EQ(hex(received(c.name)), hex(kFromGuest));
        // Through the UART, each byte once, none in error.
        EXPECT_EQ(m.number("rx"), 256);
        EXPECT_EQ(m.number("tx"), 256);
        for (const char* e : {"frame", "parity", "overrun", "buf_overrun"}) {
          EXPECT_EQ(m.number(e), 0) << e;
        }
      });
}

TEST_F(Pl011, TerminalCarriesEveryByteBothWaysAndPutsThePortBack) {
  each_report(
      "term", qemu::kTermCases,
      [](const qemu::TermCase& c) { return qemu::term_call("ttyAMA0", c); },
      [](const Marker& m, const qemu::TermCase& c) {
        ASSERT_NO_FATAL_FAILURE(qemu::expect_terminal_run(m, received(c.name), c));
        EXPECT_EQ(m.number("lines_after") & kDtrRts, 0);
      });
}

TEST_F(Pl011, LockRefusesASecondOpenerUntilTheClose) {
  const auto reports = all("lock");
  ASSERT_EQ(reports.size(), 1u);
  qemu::expect_lock_report(*reports[0], "/dev/ttyAMA0");
}

TEST_F(Pl011, RatesUpToASixteenthOfTheUartClockOpenAndReadBack) {
  for (const long bps : accepted_rates()) {
    const std::string rate = std::to_string(bps);
    SCOPED_TRACE("RS232_OpenComport(22, " + rate + ", \"8N1\", 0)");
    const Marker* start = find("rate-start", "rate", rate);
    const Marker* open = find("rate-open", "rate", rate);
    const Marker* closed = find("rate", "rate", rate);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ((*closed)["ret"], "0");
    EXPECT_EQ((*closed)["err"], "-");
    ASSERT_NE(open, nullptr);
    // While open: the rate read back, the UART's divisor at it, DTR and RTS up.
    expect_record(*open, "", bps, "8N1", false);
    EXPECT_NEAR(divisor_rate(*open), static_cast<double>(bps), 0.01 * static_cast<double>(bps));
    expect_dtr_rts_up((*open)["lines"], true);
    EXPECT_EQ(held(*open, kCr) & (kCrDtr | kCrRts), kCrDtr | kCrRts);
    // After the close: the earlier rate on the UART, its lines down as before.
    expect_put_back(*start, *closed, find("rate-after", "rate", rate));
  }
}

// Beyond a sixteenth of its clock the driver keeps the rate it had and tcsetattr still
// succeeds; the layer's read-back must refuse the open and leave the port as it was.
TEST_F(Pl011, RatesBeyondTheUartClockAreRefusedAndLeaveThePortAsItWas) {
  for (const long bps : kRefusedRates) {
    const std::string rate = std::to_string(bps);
    SCOPED_TRACE("RS232_OpenComport(22, " + rate + ", \"8N1\", 0)");
    const Marker* start = find("rate-start", "rate", rate);
    const Marker* closed = find("rate", "rate", rate);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ((*closed)["ret"], "1");
    EXPECT_EQ((*closed)["err"], hex("unable to adjust portsettings : Invalid argument\n"));
    EXPECT_EQ(find("rate-open", "rate", rate), nullptr);
    // The UART never left the earlier rate, and its lines are down as before.
    EXPECT_NEAR(divisor_rate(*start), 38400.0, 384.0);
    for (size_t i = start->trace_at; i < closed->trace_at && i < run().trace.size(); ++i) {
      unsigned r = 0;
      long v = 0;
      if (register_write(run().trace[i], &r, &v) && (r == kIbrd || r == kFbrd)) {
        EXPECT_EQ(v, held(*start, r)) << run().trace[i];
      }
    }
    expect_put_back(*start, *closed, find("rate-after", "rate", rate));
  }
}

}  // namespace

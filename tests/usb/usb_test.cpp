// SPDX-License-Identifier: MIT
// rs232term and the layer on the kernel's USB serial drivers, in a qemu guest on Debian's
// generic kernel: /dev/ttyUSB0 on ftdi_sio, on qemu's FTDI adapter, whose data goes to a
// socket held here; /dev/ttyACM0 on cdc_acm, on the guest's own USB gadget (dummy_hcd and
// g_serial), whose far end is /dev/ttyGS0 in the guest. One boot runs every case (the
// guest reports, this side judges), so the cases below read one shared run.
//
// What the adapter is asked for is read from qemu's trace of it (usb_serial_*): the rate
// as the FTDI divisor gives it, the frame, the DTR and RTS requests. The tier's limits:
// qemu's adapter puts the bytes on a socket, so there is no line timing (a rate is a
// number in a request, not a speed), its modem inputs are constant (CTS, DSR and DCD up,
// RI down), it enforces no flow control, and no byte ever arrives with a parity or
// framing error.
#include "pattern.h"
#include "qemu_guest.h"
#include "record_check.h"
#include "tier_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>

#ifndef USB_GUEST_PATH
#error "USB_GUEST_PATH names the static guest program"
#endif
#ifndef USB_RS232TERM_PATH
#error "USB_RS232TERM_PATH names the static rs232term"
#endif
#ifndef USB_KERNEL_DEFAULT
#error "USB_KERNEL_DEFAULT names where the guest kernel is looked for"
#endif

namespace {

using qemu::expect_record;
using qemu::hex;
using qemu::kFromGuest;
using qemu::kSettingsFields;
using qemu::kToGuest;
using qemu::Marker;
using qemu::unhex;

constexpr long kDtrRts = TIOCM_DTR | TIOCM_RTS;

const char* const kTermCase = "usb-term";
const char* const kConsoleCase = "console";
const char* const kUnplugCase = "unplug";
// rs232term -r while qemu unplugs the adapter and plugs it back in, through its monitor:
// the marker of the first case starts the unplug, that of the second (once the program
// has the device back) the host's bytes.
const char* const kReplugCase = "replug";
const char* const kReplugBackCase = "replug-back";
constexpr int kUnplugAfterMs = 300;
constexpr int kPlugAfterMs = 1500;
const char* const kAdapter = "usb-serial,chardev=line,bus=usbc.0,id=ftdi";

// The close right after a burst of bytes. On ttyUSB0 the host holds the line for a while
// after "ready"; on ttyACM0 its far end, ttyGS0 in the guest, reads nothing until some
// time into the close (or until the close has returned), with cdc_acm's closing_wait cut
// from 30 s to 3 s for the second case, so that the tier stays short.
const char* const kUsbCloseCase = "usb-close";
constexpr size_t kUsbCloseBytes = 16384;
constexpr int kUsbCloseHoldMs = 500;
struct AcmClose {
  const char* name;
  int read_ms;     // the far end reads from this long into the close; 0: after it
  int closing_cs;  // cdc_acm's closing_wait for the case, 0: as it is (30 s)
};
const AcmClose kAcmCloses[] = {{"acm-close-read", 1500, 0}, {"acm-close-unread", 0, 300}};

// The drivers, their USB host controllers, and the gadget that gives ttyACM0 its far end.
// usb_f_acm comes before g_serial, which asks for it by name, and the guest has no
// modprobe to find it.
const char* const kModules[] = {"xhci-pci",  "ftdi_sio",  "cdc-acm",
                                "dummy_hcd", "usb_f_acm", "g_serial"};

// Opens through the layer on ttyUSB0 and the rate qemu's adapter records: the FTDI
// divisor's, 24 MHz over a multiple of 1/8.
struct OpenCase {
  long bps;
  const char* mode;
  long adapter_bps;
  const char* adapter_frame;  // parity, data bits, stop bits
};
const OpenCase kOpenCases[] = {
    {9600, "8N1", 9600, "N,8,1"},
    {115200, "7E2", 115384, "E,7,2"},
    {921600, "8O1", 923076, "O,8,1"},
    {3000000, "8N2", 3000000, "N,8,2"},
};
// Opens by path at rates with no constant: the adapter is asked for what its divisor
// gives, within 1 % (24 MHz over a multiple of 1/8: 250000 exactly).
const long kDeviceRates[] = {74880, 250000};
constexpr int kFirstDeviceRow = 38;

// Frames that the driver may not keep: recorded, not judged.
const char* const kFrameFindings[] = {"6N1", "5O1", "7N1"};
// Beyond the chip: the driver falls back to 9600.
constexpr long kRefusedRate = 4000000;

const char* const kLineSteps[] = {"-dtr", "-dtr", "-rts", "+dtr", "+rts", "+rts", "-dtr"};

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The module files to load, in an order where each comes after what it needs, from the
// modules.dep that the fetch wrote.
std::vector<std::string> module_files(const std::string& root) {
  std::ifstream dep(root + "/modules.dep");
  if (!dep) throw std::runtime_error("cannot read " + root + "/modules.dep");
  std::map<std::string, std::vector<std::string>> needs;
  std::map<std::string, std::string> by_name;
  for (std::string line; std::getline(dep, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string file = line.substr(0, colon);
    std::istringstream rest(line.substr(colon + 1));
    for (std::string d; rest >> d;) needs[file].push_back(d);
    std::string name = file.substr(file.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    for (char& ch : name) ch = ch == '-' ? '_' : ch;
    by_name[name] = file;
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  std::function<void(const std::string&)> place = [&](const std::string& file) {
    if (!placed.insert(file).second) return;
    for (const std::string& d : needs[file]) place(d);
    order.push_back(root + "/" + file);
  };
  for (std::string name : kModules) {
    for (char& ch : name) ch = ch == '-' ? '_' : ch;
    const auto it = by_name.find(name);
    if (it == by_name.end()) throw std::runtime_error("no module " + name + " in " + root);
    place(it->second);
  }
  return order;
}

qemu::Guest usb_guest(const std::string& kernel) {
  qemu::Guest g;
  g.commands.push_back("/bin/usb_guest devices");
  g.commands.push_back(std::string("/bin/usb_guest term ") + kTermCase);
  std::string opens = "/bin/usb_guest opens";
  for (const OpenCase& c : kOpenCases) opens += " " + std::to_string(c.bps) + ":" + c.mode;
  g.commands.push_back(opens);
  std::string frames = "/bin/usb_guest frames";
  for (const char* f : kFrameFindings) frames += std::string(" 115200:") + f;
  g.commands.push_back(frames);
  g.commands.push_back("/bin/usb_guest refuse " + std::to_string(kRefusedRate));
  std::string device_opens = "/bin/usb_guest devopens";
  for (const long r : kDeviceRates) device_opens += " " + std::to_string(r);
  g.commands.push_back(device_opens);
  std::string steps = "/bin/usb_guest lines";
  for (const char* s : kLineSteps) steps += std::string(" ") + s;
  g.commands.push_back(steps);
  g.commands.push_back("/bin/usb_guest lock");
  g.commands.push_back(std::string("/bin/usb_guest console ") + kConsoleCase);
  g.commands.push_back("/bin/usb_guest acm acm-term");
  g.commands.push_back("/bin/usb_guest acm-lines");
  g.commands.push_back(std::string("/bin/usb_guest usbclose ") + kUsbCloseCase + " " +
                       std::to_string(kUsbCloseBytes));
  for (const AcmClose& c : kAcmCloses) {
    g.commands.push_back(std::string("/bin/usb_guest acmclose ") + c.name + " " +
                         std::to_string(c.read_ms) + " " + std::to_string(c.closing_cs));
  }
  g.commands.push_back(std::string("/bin/usb_guest replug ") + kReplugCase + " " + kReplugBackCase);
  // Last of the adapter's cases: after it the adapter is gone.
  g.commands.push_back(std::string("/bin/usb_guest unplug ") + kUnplugCase);
  g.programs = {{"/bin/rs232term", USB_RS232TERM_PATH}, {"/bin/usb_guest", USB_GUEST_PATH}};
  g.modules = module_files(dir_of(kernel) + "/modules");
  g.line_device = {"-device", "qemu-xhci,id=usbc", "-device", kAdapter};
  g.append = "rs232.usb_guest";
  g.trace = "usb_serial_*";
  g.at_ready[kTermCase].send = kToGuest;
  g.at_ready[kUnplugCase].hang_up = true;
  g.at_ready[kUsbCloseCase].hold_ms = kUsbCloseHoldMs;
  g.at_ready[kReplugCase].monitor = {{kUnplugAfterMs, "device_del ftdi"},
                                     {kPlugAfterMs, std::string("device_add ") + kAdapter}};
  g.at_ready[kReplugBackCase].send = kToGuest;
  return g;
}

// The adapter as qemu's trace has it after some of its events.
struct Adapter {
  long bps = -1;
  std::string frame = "none";
  int dtr = -1;  // -1 until a request sets it
  int rts = -1;
  long flow = -1;  // 0 none, 1 RTS/CTS, 4 XON/XOFF (the FTDI request's code)
};

// The number after word in text, or -1.
long number_after(const std::string& text, const std::string& word, int base = 10) {
  const size_t at = text.find(word);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + word.size(), nullptr, base);
}

constexpr long kSetModemControl = 0x4001;  // vendor request, device out: FTDI_SET_MDM_CTRL

Adapter adapter_after(const std::vector<std::string>& trace, size_t count) {
  Adapter a;
  for (size_t i = 0; i < count && i < trace.size(); ++i) {
    const std::string& t = trace[i];
    if (t.find("usb_serial_set_baud ") != std::string::npos) {
      a.bps = number_after(t, "baud rate ");
    } else if (t.find("usb_serial_set_data ") != std::string::npos) {
      const size_t p = t.find("parity ");
      a.frame = std::string(1, p == std::string::npos ? '?' : t[p + 7]) + "," +
                std::to_string(number_after(t, "data bits ")) + "," +
                std::to_string(number_after(t, "stop bits "));
    } else if (t.find("usb_serial_set_flow_control ") != std::string::npos) {
      a.flow = number_after(t, "flow control ");
    } else if (t.find("usb_serial_handle_control ") != std::string::npos &&
               number_after(t, "got control 0x", 16) == kSetModemControl) {
      const long v = number_after(t, "value 0x", 16);
      if ((v & 0x100) != 0) a.dtr = (v & 1) != 0 ? 1 : 0;
      if ((v & 0x200) != 0) a.rts = (v & 2) != 0 ? 1 : 0;
    }
  }
  return a;
}

constexpr long kSetData = 0x4004;  // FTDI_SET_DATA: the frame, and the BREAK bit
constexpr long kBreakBit = 0x4000;

// The values of the requests among the trace events from one marker to the next.
std::vector<long> requests(const std::vector<std::string>& trace, size_t from, size_t to,
                           long request) {
  std::vector<long> found;
  for (size_t i = from; i < to && i < trace.size(); ++i) {
    if (trace[i].find("usb_serial_handle_control ") != std::string::npos &&
        number_after(trace[i], "got control 0x", 16) == request) {
      found.push_back(number_after(trace[i], "value 0x", 16));
    }
  }
  return found;
}

// The modem control requests among the trace events from one marker to the next.
std::vector<long> modem_requests(const std::vector<std::string>& trace, size_t from, size_t to) {
  return requests(trace, from, to, kSetModemControl);
}

struct UsbTier {
  static constexpr const char* kName = "usb-serial";
  static constexpr int kBootTimeoutMs = 120000;
  static qemu::Tools find_tools() {
    const std::string hint =
        "tests/usb/fetch-kernel DIR puts one at DIR/kernel and its modules in DIR/modules "
        "(from Debian package linux-image-amd64, unpacked, not installed)";
    qemu::Tools t = qemu::find_tools("RS232_USB_KERNEL", USB_KERNEL_DEFAULT, hint);
    const std::string dep = dir_of(t.kernel) + "/modules/modules.dep";
    if (t.missing.empty() && !std::ifstream(dep)) {
      t.missing = "no " + dep + " beside the guest kernel: " + hint;
    }
    return t;
  }
  static qemu::Guest guest(const qemu::Tools& tools) { return usb_guest(tools.kernel); }
};

class UsbSerial : public qemu::TierTest<UsbTier> {
 protected:
  // The marker that came just before m.
  static const Marker* before(const Marker* m) {
    const auto& ms = run().markers;
    for (size_t i = 1; i < ms.size(); ++i) {
      if (&ms[i] == m) return &ms[i - 1];
    }
    return nullptr;
  }
};

TEST_F(UsbSerial, DriversBindTheirDevices) {
  const auto reports = all("devices");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] ttyUSB0, ttyACM0 and ttyGS0 there %ld ms after the modules\n",
              m.number("ms"));
  EXPECT_EQ(m["usb"], "1");
  EXPECT_EQ(m["acm"], "1");
  EXPECT_EQ(m["gadget"], "1");
}

TEST_F(UsbSerial, TerminalOnTtyUsb0CarriesEveryByteBothWaysAndPutsThePortBack) {
  const auto reports = all("term");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  SCOPED_TRACE("rs232term -p ttyUSB0 -b 115200");
  ASSERT_EQ(m["case"], kTermCase);
  // The program's defaults: 8N1 with hardware flow control.
  qemu::expect_terminal_run(m, run().received.count(kTermCase) ? run().received.at(kTermCase) : "",
                            115200, "8N1", true);
  EXPECT_EQ(m.number("lines_after") & kDtrRts, 0);
  // While it ran, the adapter was asked for the rate (as its divisor gives it), 8N1,
  // RTS/CTS flow control and DTR and RTS up; the close put the earlier rate back. (The lines at the
  // adapter after a close are judged where no later open raises them again.)
  const auto ready = std::find_if(run().markers.begin(), run().markers.end(), [](const Marker& r) {
    return r.name == "ready" && r["case"] == kTermCase;
  });
  ASSERT_NE(ready, run().markers.end());
  const Adapter during = adapter_after(run().trace, ready->trace_at);
  EXPECT_EQ(during.bps, 115384);
  EXPECT_EQ(during.frame, "N,8,1");
  EXPECT_EQ(during.flow, 1) << "RTS/CTS";
  EXPECT_EQ(during.dtr, 1);
  EXPECT_EQ(during.rts, 1);
  const Adapter after = adapter_after(run().trace, m.trace_at);
  EXPECT_EQ(after.bps, 19200);
}

TEST_F(UsbSerial, OpensAtEachRateSucceedAndTheAdapterIsAskedForIt) {
  const auto reports = all("open");
  ASSERT_EQ(reports.size(), std::size(kOpenCases));
  for (size_t i = 0; i < reports.size(); ++i) {
    const OpenCase& c = kOpenCases[i];
    const Marker& m = *reports[i];
    SCOPED_TRACE(std::string("RS232_OpenComport(ttyUSB0, ") + std::to_string(c.bps) + ", \"" +
                 c.mode + "\", 0)");
    ASSERT_EQ(m["mode"], c.mode);
    EXPECT_EQ(m["ret"], "0");
    EXPECT_EQ(m["err"], "-");
    expect_record(m, "", c.bps, c.mode, false);
    EXPECT_EQ(m.number("lines") & kDtrRts, kDtrRts);
    const Adapter a = adapter_after(run().trace, m.trace_at);
    EXPECT_EQ(a.bps, c.adapter_bps);
    EXPECT_EQ(a.frame, c.adapter_frame);
    EXPECT_EQ(a.flow, 0);
    EXPECT_EQ(a.dtr, 1);
    EXPECT_EQ(a.rts, 1);
  }
}

TEST_F(UsbSerial, OpensByPathAtRatesWithoutAConstantAskTheAdapterForThemWithinAPercent) {
  const auto reports = all("devopen");
  ASSERT_EQ(reports.size(), std::size(kDeviceRates));
  for (size_t i = 0; i < reports.size(); ++i) {
    const long bps = kDeviceRates[i];
    const Marker& m = *reports[i];
    SCOPED_TRACE("RS232_OpenDevice(\"/dev/ttyUSB0\", " + std::to_string(bps) + ", \"8N1\", 0, 0)");
    ASSERT_EQ(m.number("rate"), bps);
    EXPECT_GE(m.number("port"), kFirstDeviceRow);
    EXPECT_EQ(m.number("errno"), 0);
    EXPECT_EQ(m.number("lines") & kDtrRts, kDtrRts);
    const Adapter a = adapter_after(run().trace, m.trace_at);
    std::printf(
        "[ GUEST    ] ftdi_sio asked for %ld, reported %ld; the adapter's divisor gives %ld\n", bps,
        m.number("out"), a.bps);
    EXPECT_LE(std::labs(a.bps - bps) * 100, bps);
    EXPECT_EQ(a.frame, "N,8,1");
    EXPECT_EQ(a.dtr, 1);
    EXPECT_EQ(a.rts, 1);
  }
  EXPECT_EQ(adapter_after(run().trace, reports.back()->trace_at).bps, 250000);
}

// Recorded, not judged: what the driver keeps of a frame, and what the adapter is asked.
TEST_F(UsbSerial, FramesTheDriverKeeps) {
  const auto reports = all("frame");
  ASSERT_EQ(reports.size(), std::size(kFrameFindings));
  constexpr const char* kSizes[] = {"5", "6", "7", "8"};
  for (const Marker* m : reports) {
    const Adapter a = adapter_after(run().trace, m->trace_at);
    const std::string finding =
        "RS232_OpenComport(ttyUSB0, 115200, \"" + (*m)["mode"] + "\", 0) returned " + (*m)["ret"] +
        "; the driver kept CS" + kSizes[(m->number("cflag") & CSIZE) >> 4] +
        ((m->number("cflag") & PARENB) != 0 ? " with parity" : " without parity") +
        "; the adapter was asked for " + a.frame + " (parity, data bits, stop bits)";
    std::printf("[ FINDING  ] %s\n", finding.c_str());
    RecordProperty("finding_" + (*m)["mode"], finding);
  }
}

TEST_F(UsbSerial, RateTheAdapterCannotDoFailsTheOpenAndLeavesTheDeviceAsItWas) {
  const auto before_m = all("refuse-before");
  const auto refused = all("refused");
  const auto after_m = all("refuse-after");
  ASSERT_EQ(before_m.size(), 1u);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(after_m.size(), 1u);
  SCOPED_TRACE("RS232_OpenComport(ttyUSB0, " + std::to_string(kRefusedRate) + ", \"8N1\", 0)");
  EXPECT_EQ((*refused[0])["ret"], "1");
  EXPECT_EQ((*refused[0])["err"], hex("unable to adjust portsettings : Invalid argument\n"));
  // The adapter as it was: rate, frame, flow control, DTR and RTS.
  const Adapter was = adapter_after(run().trace, before_m[0]->trace_at);
  const Adapter is = adapter_after(run().trace, refused[0]->trace_at);
  EXPECT_EQ(was.bps, 19200);
  EXPECT_EQ(was.dtr, 0);
  EXPECT_EQ(was.rts, 0);
  EXPECT_EQ(is.bps, was.bps);
  EXPECT_EQ(is.frame, was.frame);
  EXPECT_EQ(is.flow, was.flow);
  EXPECT_EQ(is.dtr, was.dtr);
  EXPECT_EQ(is.rts, was.rts);
  // The driver's settings as they were, the lock free.
  const Marker& m = *after_m[0];
  EXPECT_EQ(m.number("before.ospeed"), static_cast<long>(B19200));
  for (const char* f : kSettingsFields) {
    EXPECT_EQ(m[std::string("after.") + f], m[std::string("before.") + f]) << f;
  }
  EXPECT_EQ(m["free_after"], "1");
}

TEST_F(UsbSerial, EachLineDriverShowsInTheModemWordAndReachesTheAdapter) {
  const auto reports = all("line");
  ASSERT_EQ(reports.size(), std::size(kLineSteps) + 1);
  int dtr = 1;
  int rts = 1;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Marker& m = *reports[i];
    const std::string step = i == 0 ? "open" : kLineSteps[i - 1];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
    ASSERT_EQ(m["step"], step);
    EXPECT_EQ(m["ret"], "0");
    if (step != "open") {
      const int level = step[0] == '+' ? 1 : 0;
      (step.substr(1) == "dtr" ? dtr : rts) = level;
      // One request to the adapter, which sets both lines: the layer writes the whole
      // modem word, and the driver passes both of its output lines on.
      const long want = 0x300 | (dtr != 0 ? 1 : 0) | (rts != 0 ? 2 : 0);
      EXPECT_EQ(modem_requests(run().trace, before(&m)->trace_at, m.trace_at),
                std::vector<long>{want});
    }
    EXPECT_EQ((m.number("lines") & TIOCM_DTR) != 0, dtr != 0);
    EXPECT_EQ((m.number("lines") & TIOCM_RTS) != 0, rts != 0);
    const Adapter a = adapter_after(run().trace, m.trace_at);
    EXPECT_EQ(a.dtr, dtr);
    EXPECT_EQ(a.rts, rts);
    // qemu's adapter holds its inputs: CTS, DSR and DCD up, RI down.
    EXPECT_EQ(m.number("cts"), 1);
    EXPECT_EQ(m.number("dsr"), 1);
    EXPECT_EQ(m.number("dcd"), 1);
    EXPECT_EQ(m.number("ri"), 0);
  }
}

TEST_F(UsbSerial, LockRefusesASecondOpenerUntilTheClose) {
  const auto reports = all("lock");
  ASSERT_EQ(reports.size(), 1u);
  qemu::expect_lock_report(*reports[0], "/dev/ttyUSB0");
}

// rs232term -i on a pty in the guest: Ctrl-T b reaches the adapter as the frame with the
// BREAK bit, then without it; Ctrl-T p as DTR low, then high; nothing else moves the lines.
TEST_F(UsbSerial, ConsoleCommandsSendABreakAndPulseDtrAtTheAdapter) {
  const auto steps = all("console-step");
  const auto reports = all("console");
  ASSERT_EQ(steps.size(), 3u);
  ASSERT_EQ(reports.size(), 1u);
  for (const Marker* s : steps) EXPECT_EQ((*s)["ok"], "1") << (*s)["step"];
  SCOPED_TRACE("rs232term -i -p ttyUSB0 -b 115200 -f none");
  const auto& trace = run().trace;
  const std::vector<long> frames =
      requests(trace, steps[0]->trace_at, steps[1]->trace_at, kSetData);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0] & kBreakBit, kBreakBit);
  EXPECT_EQ(frames[1], frames[0] & ~kBreakBit);
  EXPECT_EQ(frames[1], 0x0008) << "8N1";
  EXPECT_EQ(modem_requests(trace, steps[0]->trace_at, steps[1]->trace_at), std::vector<long>{});
  EXPECT_EQ(modem_requests(trace, steps[1]->trace_at, steps[2]->trace_at),
            (std::vector<long>{0x100, 0x101}));
  EXPECT_EQ(requests(trace, steps[1]->trace_at, steps[2]->trace_at, kSetData), std::vector<long>{});
  const Marker& m = *reports[0];
  EXPECT_EQ(m["status"], "exit:0");
  EXPECT_EQ(m.number("lines_during") & kDtrRts, kDtrRts);
  EXPECT_EQ(m.number("lines_after") & kDtrRts, 0);
  EXPECT_EQ(m["free_after"], "1");
  EXPECT_EQ(unhex(m["screen"]),
            "rs232term: /dev/ttyUSB0 at 115200 8N1, no flow control; Ctrl-T q quits, Ctrl-T h for "
            "help\r\n"
            "rs232term: BREAK sent\r\n"
            "rs232term: DTR pulsed low for 100 ms\r\n"
            "\r\n");
}

TEST_F(UsbSerial, TerminalOnTtyAcm0BridgesBothWaysWithTheGadgetAsFarEnd) {
  const auto reports = all("acm");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  SCOPED_TRACE("rs232term -p ttyACM0 -b 115200, ttyGS0 the far end");
  EXPECT_EQ(m["gadget"], "1");
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["wrote"], "1");
  EXPECT_EQ(m["got"], "1");
  EXPECT_EQ(m["fed"], "1");
  EXPECT_EQ(m["out"], hex(kToGuest + "\n"));
  EXPECT_EQ(m["far"], hex(kFromGuest));
  EXPECT_EQ(m["status"], "exit:0");
  EXPECT_EQ(m["err"], "-");
  EXPECT_EQ(m["free_after"], "1");
}

TEST_F(UsbSerial, DsrAndDcdOnTtyAcm0FollowTheFarEndOpeningTtyGs0) {
  const auto reports = all("acm-line");
  const char* const steps[] = {"closed", "opened", "closed", "opened"};
  ASSERT_EQ(reports.size(), std::size(steps));
  for (size_t i = 0; i < reports.size(); ++i) {
    const Marker& m = *reports[i];
    SCOPED_TRACE(std::string("ttyGS0 ") + steps[i]);
    ASSERT_EQ(m["step"], steps[i]);
    EXPECT_EQ(m["ret"], "0");
    const long level = std::string(steps[i]) == "opened" ? 1 : 0;
    EXPECT_EQ(m.number("dsr"), level);
    EXPECT_EQ(m.number("dcd"), level);
    EXPECT_EQ(m.number("cts"), 1);
  }
}

TEST_F(UsbSerial, UnplugEndsTheRunWithTheReadErrorAndTheDeviceIsGone) {
  const auto reports = all("unplug");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] the run ended %ld ms after the host closed the adapter's socket\n",
              m.number("ms"));
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["status"], "exit:1");
  // The bridge's message first; then the close reports, as it does for any device, that
  // the lines of an adapter that has gone can no longer be read to be lowered.
  EXPECT_EQ(m["err"], hex("An error occurred while reading from the serial port\n"
                          "unable to get portstatus: Input/output error\n"));
  EXPECT_EQ(m["out"], "-");
  EXPECT_EQ(m["gone"], "1");
  EXPECT_EQ(m["reopen"], "1");
  EXPECT_EQ(m["reopen_err"], hex("unable to open comport : No such file or directory\n"));
}

TEST_F(UsbSerial, WithRTheBridgeCarriesOnOnTheAdapterPluggedInAgain) {
  const auto reports = all("replug");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  SCOPED_TRACE("rs232term -r -p ttyUSB0 -b 115200; qemu's monitor said: " + run().monitor);
  ASSERT_EQ(m["case"], kReplugBackCase);
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["gone"], "1");
  EXPECT_EQ(m["back"], "1");
  EXPECT_EQ(m["got"], "1");
  EXPECT_EQ(m["fed"], "1");
  EXPECT_EQ(m["sent"], "1");
  EXPECT_EQ(m["status"], "exit:0");
  // The close of the adapter that went cannot lower its lines, as at any close. The old
  // node can outlive the "gone", and the new one be there a moment before the adapter
  // behind it opens: the first look and each event until then is one refused open, with
  // the layer's message, and no more.
  const std::string gone =
      "unable to get portstatus: Input/output error\n"
      "Device /dev/ttyUSB0 is gone; waiting for it\n";
  const std::string back = "Device /dev/ttyUSB0 is back\n";
  const std::string err = unhex(m["err"]);
  ASSERT_GE(err.size(), gone.size() + back.size()) << err;
  EXPECT_EQ(err.substr(0, gone.size()), gone);
  EXPECT_EQ(err.substr(err.size() - back.size()), back);
  std::istringstream refusals(err.substr(gone.size(), err.size() - gone.size() - back.size()));
  int refused = 0;
  for (std::string line; std::getline(refusals, line); ++refused) {
    EXPECT_TRUE(line == "unable to open comport : No such device or address" ||
                line == "unable to open comport : No such device")
        << line;
  }
  EXPECT_LE(refused, 3);
  std::printf("[ GUEST    ] the adapter back, %d open(s) of its node refused before\n", refused);
  EXPECT_EQ(m["out"], hex(kToGuest + "\n"));
  const std::string got =
      run().received.count(kReplugBackCase) ? run().received.at(kReplugBackCase) : "";
  EXPECT_EQ(hex(got), hex(kFromGuest));
  EXPECT_EQ(m["free_after"], "1");
  // The new adapter was set up as the old one was: 115200 8N1, RTS/CTS, DTR and RTS up.
  const auto ready = std::find_if(run().markers.begin(), run().markers.end(), [](const Marker& r) {
    return r.name == "ready" && r["case"] == kReplugBackCase;
  });
  ASSERT_NE(ready, run().markers.end());
  const Adapter a = adapter_after(run().trace, ready->trace_at);
  EXPECT_EQ(a.bps, 115384);
  EXPECT_EQ(a.frame, "N,8,1");
  EXPECT_EQ(a.flow, 1);
}

TEST_F(UsbSerial, CloseOnTtyUsb0SendsEveryByteAndPutsTheRateBack) {
  const auto reports = all("usbclose");
  ASSERT_EQ(reports.size(), 1u);
  const Marker& m = *reports[0];
  std::printf("[ GUEST    ] close of ttyUSB0 after %zu bytes, the host holding %d ms: %ld ms\n",
              kUsbCloseBytes, kUsbCloseHoldMs, m.number("close_ms"));
  EXPECT_EQ(m["ret"], "0");
  EXPECT_EQ(m.number("sent"), static_cast<long>(kUsbCloseBytes));
  // qemu's adapter takes each transfer at once (and stops the whole guest while its
  // socket is full), so the driver holds nothing by the close: nothing to wait for.
  EXPECT_EQ(m.number("queued"), 0);
  EXPECT_LE(m.number("close_ms"), 50);
  const std::string got =
      run().received.count(kUsbCloseCase) ? run().received.at(kUsbCloseCase) : "";
  EXPECT_TRUE(got == qemu::pattern(kUsbCloseBytes))
      << got.size() << " bytes, not all or not in order";
  EXPECT_EQ(adapter_after(run().trace, m.trace_at).bps, 19200);
  for (const char* f : kSettingsFields) {
    EXPECT_EQ(m[std::string("after.") + f], m[std::string("before.") + f]) << f;
  }
  EXPECT_EQ(m["reopen"], "0");
  EXPECT_EQ(m["reopen_err"], "-");
}

// cdc_acm counts whole URB buffers in TIOCOUTQ, and its tcflush() discards nothing in this
// kernel, so the kernel's close() waits for a far end that reads nothing, up to its
// closing_wait. The layer must add no more than its stall window to that: neither the
// line time of the over-counted queue (14 s at 115200) nor its 5 s cap.
TEST_F(UsbSerial, CloseOnTtyAcm0TakesNoLongerThanTheKernelsOwnWait) {
  const auto reports = all("acmclose");
  ASSERT_EQ(reports.size(), std::size(kAcmCloses));
  for (size_t i = 0; i < reports.size(); ++i) {
    const AcmClose& c = kAcmCloses[i];
    const Marker& m = *reports[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m["case"], c.name);
    std::printf(
        "[ GUEST    ] %s: %ld bytes sent, TIOCOUTQ %ld, closing_wait %ld cs: close %ld ms\n",
        c.name, m.number("sent"), m.number("queued"), m.number("closing_wait"),
        m.number("close_ms"));
    EXPECT_EQ(m["ret"], "0");
    EXPECT_GT(m.number("queued"), m.number("sent"));  // over-counted
    // The kernel's own wait: until the far end reads, or its closing_wait.
    const long kernel_ms = c.read_ms != 0 ? c.read_ms : m.number("closing_wait") * 10;
    EXPECT_GE(m.number("close_ms"), kernel_ms);
    EXPECT_LE(m.number("close_ms"), kernel_ms + 144 + 600);
    // Whatever reached the far end came in order; a far end that reads in time gets all.
    EXPECT_EQ(m["far_in_order"], "1");
    if (c.read_ms != 0) {
      EXPECT_EQ(m.number("far_bytes"), m.number("sent"));
    }
    for (const char* f : kSettingsFields) {
      EXPECT_EQ(m[std::string("after.") + f], m[std::string("before.") + f]) << f;
    }
  }
}

}  // namespace

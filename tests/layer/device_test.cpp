// SPDX-License-Identifier: MIT
// Devices opened by path: refusals and their errno, any rate, devices without modem lines,
// lines kept, the rows after the table's, and every function of the layer on them.
#include "kernel_rates.h"
#include "layer_fixture.h"
#include "watched.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// RS232_OpenDevice hands out indices from 38 upward; 38 is the first index RS232_OpenComport
// refuses, so device rows follow its table.
constexpr int kFirstDeviceRow = 38;
// Rows 38 to 101: every open here must land in that range, and a 65th concurrent open fails with
// EMFILE.
constexpr int kDeviceRows = 64;
// The size and parity bits of c_cflag, left out with CBAUD when a bare pty's settings after a 7E1
// open are compared.
constexpr tcflag_t kPtyOwned = CSIZE | PARENB | PARODD;

// Every flag word and each c_cc byte go into one string, so two records compare with == and show
// in a failure message.
std::string settings_text(const termios& t) {
  std::string text = "i" + std::to_string(t.c_iflag) + " o" + std::to_string(t.c_oflag) + " c" +
                     std::to_string(t.c_cflag) + " l" + std::to_string(t.c_lflag) + " cc";
  for (const cc_t c : t.c_cc) text += " " + std::to_string(c);
  return text;
}

// The input and output rates as "in/out", for example "31250/31250" after set_kernel_rate(fd,
// 31250).
std::string rates_text(const KernelRates& r) {
  return std::to_string(r.in) + "/" + std::to_string(r.out);
}

// A port's device as a user sees it: settings, rates, lock.
struct Seen {
  std::string settings;
  std::string rates;
  bool locked;
  // Equal only when the settings, both rates and the lock all match.
  bool operator==(const Seen& o) const {
    return settings == o.settings && rates == o.rates && locked == o.locked;
  }
};
// Lets gtest print a Seen when an EXPECT_EQ on two of them fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.settings << " rates " << s.rates << (s.locked ? " locked" : " unlocked");
}
// Rates are read through the port's master descriptor, so the check opens nothing on the device
// under test.
Seen seen(const vport::Port& port) {
  return {settings_text(port.settings()), rates_text(kernel_rates(port.master())), port.locked()};
}

// port is the index or -1, err the errno right after the call, printed what the call wrote to
// stdout and stderr.
struct Opened {
  int port;
  int err;
  vport::Printed printed;
};
Opened open_device(const std::string& path, int rate, const char* mode = "8N1", int flow = 0,
                   int flags = 0) {
  Opened o{};
  o.printed = vport::capture([&] {
    // Cleared first so that an errno left from earlier cannot pass for the call's.
    errno = 0;
    o.port = RS232_OpenDevice(path.c_str(), rate, mode, flow, flags);
    o.err = errno;
  });
  return o;
}

class DeviceTest : public LayerTest {
 protected:
  // Descriptors of this process once a test's ports are made: none may be left over.
  void count_descriptors() { fds_ = vport::open_descriptors(); }
  // The baseline compared at the end of a test: equal lists mean the layer closed every descriptor
  // it opened.
  std::vector<int> fds_;
};

struct BadArgument {
  const char* name;
  const char* path;  // nullptr: NULL; "" : the port's path
  int rate;
  const char* mode;
  int flags;
};

// Each bad argument must fail with EINVAL before the layer makes any system call on the device.
TEST_F(DeviceTest, RefusedArgumentsSetEinvalPrintNothingAndTouchNoDevice) {
  const vport::Port port("ttyUSB0");
  const Seen before = seen(port);
  // Empties the port's call log, so anything a refused open did would show in st.calls.
  port.update([](vport_state& s) { std::memset(s.calls, 0, sizeof s.calls); });
  count_descriptors();
  // Rates under 50 or over 4000000, modes that are not exactly a size, a parity and a stop count,
  // and flags the layer does not know.
  const BadArgument cases[] = {
      {"NULL path", nullptr, 9600, "8N1", 0},  {"rate 0", "", 0, "8N1", 0},
      {"rate 49", "", 49, "8N1", 0},           {"rate -9600", "", -9600, "8N1", 0},
      {"rate 4000001", "", 4000001, "8N1", 0}, {"NULL mode", "", 9600, nullptr, 0},
      {"mode \"\"", "", 9600, "", 0},          {"mode 8N", "", 9600, "8N", 0},
      {"mode 8N1 ", "", 9600, "8N1 ", 0},      {"data bits", "", 9600, "9N1", 0},
      {"parity", "", 9600, "8M1", 0},          {"stop bits", "", 9600, "8N3", 0},
      {"unknown flag", "", 9600, "8N1", 2},    {"flags -1", "", 9600, "8N1", -1},
  };
  for (const BadArgument& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o{};
    o.printed = vport::capture([&] {
      errno = 0;
      // A nullptr case passes NULL; every other case names the real port, so only the bad argument
      // can cause the refusal.
      o.port = RS232_OpenDevice(c.path == nullptr ? nullptr : port.path().c_str(), c.rate, c.mode,
                                0, c.flags);
      o.err = errno;
    });
    EXPECT_EQ(o.port, -1);
    EXPECT_EQ(o.err, EINVAL) << std::strerror(o.err);
    EXPECT_EQ(o.printed.out + o.printed.err, "");
  }
  const vport_state st = port.state();
  // No call reached the device and tcsetattr was never run; its settings, rates and lock are as
  // before.
  EXPECT_STREQ(st.calls, "");
  EXPECT_EQ(st.tcsetattr_calls, 0u);
  EXPECT_EQ(seen(port), before);
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

struct NoTerminal {
  const char* name;
  std::string path;
  int err;
};

TEST_F(DeviceTest, WhatIsNoTerminalIsRefusedBeforeAnySetting) {
  const Watched w;
  count_descriptors();
  const std::string file = w.dir() + "/file";
  const std::string fifo = w.dir() + "/fifo";
  const std::string dir = w.dir() + "/dir";
  const std::string file_content = "not a port\n";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(file_content.c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // A link to the regular file must fail like the file itself, and a dangling link like a missing
  // path.
  ASSERT_EQ(symlink(file.c_str(), (w.dir() + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("gone", (w.dir() + "/dangling").c_str()), 0);
  for (const std::string& p : {w.dir(), file, fifo, dir}) w.watch(p);
  // The file's size and modification time are compared afterwards, as a second proof that nothing
  // wrote to it.
  struct stat file_before {};
  ASSERT_EQ(stat(file.c_str(), &file_before), 0);
  EXPECT_EQ(w.events(), 0);

  const NoTerminal cases[] = {
      {"regular file", file, ENOTTY},
      {"FIFO", fifo, ENOTTY},
      {"directory", dir, ENOTTY},
      {"link to a regular file", w.dir() + "/link-to-file", ENOTTY},
      {"missing path", w.dir() + "/missing", ENOENT},
      {"dangling link", w.dir() + "/dangling", ENOENT},
      {"longer than PATH_MAX", "/" + std::string(PATH_MAX, 'x'), ENAMETOOLONG},
  };
  for (const NoTerminal& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = open_device(c.path, 9600);
    EXPECT_EQ(o.port, -1);
    EXPECT_EQ(o.err, c.err) << std::strerror(o.err);
    EXPECT_EQ(o.printed.out + o.printed.err, "");
    EXPECT_EQ(w.events(), 0);  // not opened, read, written or changed
  }
  struct stat file_after {};
  ASSERT_EQ(stat(file.c_str(), &file_after), 0);
  EXPECT_EQ(file_after.st_size, file_before.st_size);
  EXPECT_EQ(file_after.st_mtim.tv_nsec, file_before.st_mtim.tv_nsec);

  // A character device that is no terminal is opened to tell, and refused at once.
  const Opened null = open_device("/dev/null", 9600);
  EXPECT_EQ(null.port, -1);
  EXPECT_EQ(null.err, ENOTTY);
  EXPECT_EQ(null.printed.out + null.printed.err, "");
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

TEST_F(DeviceTest, APtyWithoutModemLinesOpensByItsPathAndByALinkAndIsGivenBack) {
  // The port is made under /dev/serial/by-id, so that folder has to exist first.
  ASSERT_EQ(std::system("mkdir -p /dev/serial/by-id"), 0);
  const vport::Port port("serial/by-id/usb-Maker_Board_0001-if00-port0", false);
  count_descriptors();
  // Two passes, once by each path; each pass starts from the earlier settings and must leave them
  // as they were.
  for (const std::string& path : {pts_of(port), port.path()}) {
    SCOPED_TRACE(path);
    set_earlier_settings(port);
    const Seen before = seen(port);
    const Opened o = open_device(path, 9600, "7E1", 1);
    ASSERT_GE(o.port, kFirstDeviceRow);
    ASSERT_LT(o.port, kFirstDeviceRow + kDeviceRows);
    EXPECT_EQ(o.printed.out + o.printed.err, "");
    const termios t = port.settings();
    // Mode 7E1 with flow 1: beyond the pty's own bits and the rate, only CLOCAL, CREAD and CRTSCTS
    // may be set, so HUPCL and CSTOPB are off.
    EXPECT_EQ(t.c_cflag & ~kPtyOwned & ~static_cast<tcflag_t>(CBAUD),
              static_cast<tcflag_t>(CLOCAL | CREAD | CRTSCTS));
    // Even parity selects INPCK; a mode with N would give IGNPAR instead.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(INPCK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // Every c_cc slot is zero, VMIN and VTIME among them, so reads never wait.
    EXPECT_EQ(std::count(std::begin(t.c_cc), std::end(t.c_cc), 0), NCCS);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_TRUE(port.locked());

    // The NUL and 0xff bytes show that data passes unchanged in both directions.
    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o', 0, 0xff};
    EXPECT_EQ(RS232_SendBuf(o.port, hello, sizeof hello), 7);
    EXPECT_EQ(port.receive(7), std::string(reinterpret_cast<const char*>(hello), 7));
    port.send(std::string("w\0rld", 5));
    // Waits until the five bytes are queued, because the poll returns at once with whatever is
    // there.
    ASSERT_TRUE(port.input_queued(5));
    unsigned char got[16] = {};
    EXPECT_EQ(RS232_PollComport(o.port, got, sizeof got), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 5), std::string("w\0rld", 5));

    const auto closing = vport::capture([&] { RS232_CloseComport(o.port); });
    // The close of a device without modem lines must print nothing about lines.
    EXPECT_EQ(closing.out + closing.err, "");  // no modem lines, nothing said about them
    EXPECT_EQ(seen(port), before);
    EXPECT_EQ(vport::open_descriptors(), fds_);
  }
}

TEST_F(DeviceTest, AnyRateFrom50To4000000IsWhatTheDeviceReadsBack) {
  const vport::Port port("ttyV0", false);
  // Before: a rate without a B-constant, which only termios2 can put back.
  set_earlier_settings(port);
  // 31250 has no B-constant, so only termios2 can set it, and only termios2 can restore it on
  // close.
  ASSERT_TRUE(set_kernel_rate(port.master(), 31250));
  const Seen before = seen(port);
  ASSERT_EQ(before.rates, "31250/31250");
  count_descriptors();
  // Both ends of the range, standard rates and rates with no B-constant, each opened and closed on
  // its own.
  const int rates[] = {50, 74880, 250000, 100000, 115200, 1234567, 3999999, 4000000};
  for (const int rate : rates) {
    SCOPED_TRACE(rate);
    const Opened o = open_device(port.path(), rate);
    ASSERT_GE(o.port, kFirstDeviceRow) << std::strerror(o.err);
    // The device reads back exactly the requested rate for input and output, for example
    // "74880/74880".
    EXPECT_EQ(rates_text(kernel_rates(port.master())),
              std::to_string(rate) + "/" + std::to_string(rate));
    RS232_CloseComport(o.port);
    // Each close restores 31250/31250 and the earlier settings.
    EXPECT_EQ(seen(port), before);
  }
  // A table rate is set by its B-constant, as RS232_OpenComport() sets it.
  const Opened o = open_device(port.path(), 115200);
  ASSERT_GE(o.port, kFirstDeviceRow);
  const termios t = port.settings();
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  RS232_CloseComport(o.port);
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

struct FailedStep {
  const char* name;
  // arrange sets up the one step that must fail; held gets any descriptor it opened so it can be
  // closed afterwards, and stays -1 otherwise.
  std::function<void(const vport::Port&, int& held)> arrange;
  int err;
};

TEST_F(DeviceTest, EachFailedStepSetsItsErrnoAndUndoesWhatItDid) {
  const FailedStep cases[] = {
      {"lock held by another descriptor",
       [](const vport::Port& p, int& held) {
         // Another descriptor takes the exclusive lock without blocking, so the layer's attempt to
         // lock fails with EWOULDBLOCK.
         held = open(p.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
         flock(held, LOCK_EX | LOCK_NB);
       },
       EWOULDBLOCK},
      {"lock held by a table row of this process",
       [](const vport::Port&, int&) { ASSERT_EQ(RS232_OpenComport(16, 9600, "8N1", 0), 0); },
       EWOULDBLOCK},
      {"settings refused",
       [](const vport::Port& p, int&) { p.update([](vport_state& s) { s.fail_tcsetattr = EIO; }); },
       EIO},
      // The driver takes the rest and keeps its rate, and tcsetattr() says success.
      {"rate kept by the driver",
       [](const vport::Port& p, int&) { p.update([](vport_state& s) { s.keep_speed = 1; }); },
       EINVAL},
      {"modem word unreadable",
       [](const vport::Port& p, int&) { p.update([](vport_state& s) { s.fail_tiocmget = EIO; }); },
       EIO},
      {"modem word unwritable",
       [](const vport::Port& p, int&) { p.update([](vport_state& s) { s.fail_tiocmset = EIO; }); },
       EIO},
  };
  for (const FailedStep& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<vport::Port> port;
    port.emplace("ttyUSB0");
    set_earlier_settings(*port);
    const Seen before = seen(*port);
    int held = -1;
    c.arrange(*port, held);
    // Counted after arrange, so the held descriptor and the table row's descriptor belong to the
    // baseline; the failed open must add nothing.
    const std::vector<int> fds = vport::open_descriptors();
    const int lines = port->state().modem;

    const Opened o = open_device(port->path(), 57600, "8N1");
    EXPECT_EQ(o.port, -1);
    EXPECT_EQ(o.err, c.err) << std::strerror(o.err);
    EXPECT_EQ(o.printed.out + o.printed.err, "");
    EXPECT_EQ(vport::open_descriptors(), fds);
    // Whichever step failed, the modem word is as before: lines raised by the open are lowered
    // again.
    EXPECT_EQ(port->state().modem, lines);
    if (held != -1) close(held);
    // Row 16 is open only in the table-row case; closing a port that is not open does nothing.
    RS232_CloseComport(16);
    // Clears the injected failures and the call counts before comparing with the settings seen
    // before the failure.
    port->update([](vport_state& s) { s = vport_state{}; });
    EXPECT_EQ(seen(*port), before);
    // The row went back: the next open gets the first device row again.
    const Opened again = open_device(port->path(), 57600);
    EXPECT_EQ(again.port, kFirstDeviceRow);
    RS232_CloseComport(again.port);
  }
}

struct Lines {
  const char* name;
  int flags;
  int before;     // the modem word before the open
  int open;       // while open
  int after;      // after the close
  // Flags 0 costs one TIOCMSET at the open and one at the close; kept lines cost none.
  unsigned sets;  // TIOCMSET calls of open and close
};

TEST_F(DeviceTest, LinesAreRaisedAtTheOpenAndLoweredAtTheCloseUnlessKept) {
  // Flags 0 raises DTR and RTS and lowers them at the close, leaving CTS; RS232_KEEP_LINES leaves
  // the word exactly as found.
  const Lines cases[] = {
      {"flags 0", 0, TIOCM_CTS, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS, TIOCM_CTS, 2},
      {"kept, DTR up from an earlier connection", RS232_KEEP_LINES, TIOCM_DTR | TIOCM_CTS,
       TIOCM_DTR | TIOCM_CTS, TIOCM_DTR | TIOCM_CTS, 0},
      {"kept, both down", RS232_KEEP_LINES, TIOCM_DSR, TIOCM_DSR, TIOCM_DSR, 0},
  };
  for (const Lines& c : cases) {
    SCOPED_TRACE(c.name);
    const vport::Port port("ttyUSB0");
    set_earlier_settings(port);
    const termios before = port.settings();
    // The modem word is set after the earlier settings, so it is the state the open finds.
    port.update([&](vport_state& s) { s.modem = c.before; });
    const Opened o = open_device(port.path(), 9600, "8N1", 0, c.flags);
    ASSERT_GE(o.port, kFirstDeviceRow);
    EXPECT_EQ(port.state().modem, c.open);
    const auto closing = vport::capture([&] { RS232_CloseComport(o.port); });
    EXPECT_EQ(closing.out + closing.err, "");
    const vport_state st = port.state();
    EXPECT_EQ(st.modem, c.after);
    EXPECT_EQ(st.tiocmset_calls, c.sets);
    // Kept lines: the settings put back without HUPCL, so that the last close(2) of the
    // device leaves DTR up as well.
    termios want = before;
    // With kept lines the close puts everything back except HUPCL, which it clears.
    if (c.flags == RS232_KEEP_LINES) want.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    EXPECT_EQ(settings_text(port.settings()), settings_text(want));
  }
}

TEST_F(DeviceTest, ADeviceWithoutModemLinesOpensAndItsLineFunctionsFailAsOnSuchADevice) {
  const vport::Port port("ttyUSB0");
  const vport::Port bare("ttyV0", false);
  count_descriptors();
  // A modem word that cannot be read with EINVAL stands in for a device without modem lines; the
  // open must still succeed.
  port.update([](vport_state& s) { s.fail_tiocmget = EINVAL; });
  const Opened o = open_device(port.path(), 9600);
  ASSERT_GE(o.port, kFirstDeviceRow);
  // With the word unreadable the open never writes it.
  EXPECT_EQ(port.state().tiocmset_calls, 0u);
  EXPECT_EQ(RS232_IsCTSEnabled(o.port), 0);
  const auto driven = vport::capture([&] { RS232_enableDTR(o.port); });
  // A line driver reports the failed read on stderr with its errno text.
  EXPECT_EQ(driven.err, "unable to get portstatus: Invalid argument\n");
  const unsigned gets = port.state().tiocmget_calls;
  const auto closing = vport::capture([&] { RS232_CloseComport(o.port); });
  EXPECT_EQ(closing.out + closing.err, "");
  // The close made no TIOCMGET, so it did not try to lower the lines.
  EXPECT_EQ(port.state().tiocmget_calls, gets);  // the close left the lines alone
  EXPECT_FALSE(port.locked());

  // A pty as it is: ENOTTY.
  const Opened b = open_device(bare.path(), 9600);
  ASSERT_GE(b.port, kFirstDeviceRow);
  const auto bare_driven = vport::capture([&] { RS232_disableRTS(b.port); });
  EXPECT_EQ(bare_driven.err, "unable to get portstatus: Inappropriate ioctl for device\n");
  EXPECT_EQ(RS232_IsDSREnabled(b.port), 0);
  RS232_CloseComport(b.port);
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

struct Operation {
  const char* name;
  std::function<void(int port, const vport::Port& far)> run;
};

// The NUL in the middle shows that a buffer send does not stop at zero bytes.
const unsigned char kBytes[] = {'a', 0, 'b'};

// Each function of the layer on a device row, checked at the device.
const Operation kOperations[] = {
    {"RS232_SendByte",
     [](int p, const vport::Port& far) {
       // RS232_SendByte returns 0 on success; on failure it returns 1.
       EXPECT_EQ(RS232_SendByte(p, 0), 0);
       EXPECT_EQ(far.receive(1), std::string(1, '\0'));
     }},
    {"RS232_SendBuf",
     [](int p, const vport::Port& far) {
       EXPECT_EQ(RS232_SendBuf(p, kBytes, 3), 3);
       EXPECT_EQ(far.receive(3), std::string("a\0b", 3));
     }},
    {"RS232_cputs",
     [](int p, const vport::Port& far) {
       RS232_cputs(p, "AT\r");
       EXPECT_EQ(far.receive(3), "AT\r");
     }},
    {"RS232_PollComport",
     [](int p, const vport::Port& far) {
       unsigned char buf[8] = {};
       // Nothing is queued yet: the poll returns 0 at once instead of waiting.
       EXPECT_EQ(RS232_PollComport(p, buf, sizeof buf), 0);
       far.send("ok");
       ASSERT_TRUE(far.input_queued(2));
       EXPECT_EQ(RS232_PollComport(p, buf, sizeof buf), 2);
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 2), "ok");
     }},
    {"RS232_GetPortFd",
     [](int p, const vport::Port& far) {
       struct stat by_fd {};
       struct stat by_path {};
       // The descriptor is the device at the port's path: both stats give the same device number.
       ASSERT_EQ(fstat(RS232_GetPortFd(p), &by_fd), 0);
       ASSERT_EQ(stat(far.path().c_str(), &by_path), 0);
       EXPECT_EQ(by_fd.st_rdev, by_path.st_rdev);
     }},
    {"RS232_flushRX",
     [](int p, const vport::Port& far) {
       // "old" is queued and then discarded by the flush, so a poll reads nothing and the device
       // saw TCIFLUSH.
       far.send("old");
       ASSERT_TRUE(far.input_queued(3));
       RS232_flushRX(p);
       unsigned char buf[8];
       EXPECT_EQ(RS232_PollComport(p, buf, sizeof buf), 0);
       EXPECT_EQ(far.state().last_flush, TCIFLUSH);
     }},
    {"RS232_flushTX",
     [](int p, const vport::Port& far) {
       RS232_flushTX(p);
       EXPECT_EQ(far.state().last_flush, TCOFLUSH);
     }},
    {"RS232_flushRXTX",
     [](int p, const vport::Port& far) {
       RS232_flushRXTX(p);
       EXPECT_EQ(far.state().last_flush, TCIOFLUSH);
     }},
    {"line queries",
     [](int p, const vport::Port& far) {
       // One input line up at a time; each query must see its own line only.
       const int lines[] = {TIOCM_CAR, TIOCM_RNG, TIOCM_CTS, TIOCM_DSR};
       for (const int line : lines) {
         far.update([&](vport_state& s) { s.modem = line; });
         EXPECT_EQ(RS232_IsDCDEnabled(p), line == TIOCM_CAR ? 1 : 0);
         EXPECT_EQ(RS232_IsRINGEnabled(p), line == TIOCM_RNG ? 1 : 0);
         EXPECT_EQ(RS232_IsCTSEnabled(p), line == TIOCM_CTS ? 1 : 0);
         EXPECT_EQ(RS232_IsDSREnabled(p), line == TIOCM_DSR ? 1 : 0);
       }
     }},
    {"line drivers",
     [](int p, const vport::Port& far) {
       // Starts from an empty word, so each driver call must change its own bit and no other.
       far.update([](vport_state& s) { s.modem = 0; });
       RS232_enableDTR(p);
       EXPECT_EQ(far.state().modem, TIOCM_DTR);
       RS232_enableRTS(p);
       EXPECT_EQ(far.state().modem, TIOCM_DTR | TIOCM_RTS);
       RS232_disableDTR(p);
       EXPECT_EQ(far.state().modem, TIOCM_RTS);
       RS232_disableRTS(p);
       EXPECT_EQ(far.state().modem, 0);
     }},
};

TEST_F(DeviceTest, EveryFunctionOfTheLayerWorksOnADeviceRow) {
  const vport::Port port("ttyUSB0");
  count_descriptors();
  // 250000 has no B-constant, so the row runs at a BOTHER rate throughout.
  const Opened o = open_device(port.path(), 250000);
  ASSERT_GE(o.port, kFirstDeviceRow);
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    // No function may print anything on success.
    const auto printed = vport::capture([&] { op.run(o.port, port); });
    EXPECT_EQ(printed.out + printed.err, "");
  }
  // DTR and RTS up with CTS; the close lowers only the two output lines.
  port.update([](vport_state& s) { s.modem = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS; });
  RS232_CloseComport(o.port);
  EXPECT_EQ(port.state().modem, TIOCM_CTS);
  EXPECT_FALSE(port.locked());
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

TEST_F(DeviceTest, WithAllDeviceRowsInUseTheNextOpenFailsWithEmfile) {
  std::vector<std::unique_ptr<vport::Port>> ports;
  std::vector<int> indices;
  // kDeviceRows + 1 ports: one more than there are rows.
  for (int i = 0; i <= kDeviceRows; ++i) {
    ports.push_back(std::make_unique<vport::Port>("ttyV" + std::to_string(i), false));
  }
  count_descriptors();
  for (int i = 0; i < kDeviceRows; ++i) {
    const Opened o = open_device(ports[static_cast<size_t>(i)]->path(), 9600);
    // Rows are given in order, 38 through 101.
    ASSERT_EQ(o.port, kFirstDeviceRow + i) << std::strerror(o.err);
    indices.push_back(o.port);
  }
  vport::Port& last = *ports.back();
  const Seen before = seen(last);
  // The 65th open fails with EMFILE and leaves that port's settings, rates and lock untouched.
  const Opened full = open_device(last.path(), 9600);
  EXPECT_EQ(full.port, -1);
  EXPECT_EQ(full.err, EMFILE);
  EXPECT_EQ(full.printed.out + full.printed.err, "");
  EXPECT_EQ(seen(last), before);

  // A closed row is the next one given.
  RS232_CloseComport(kFirstDeviceRow + 20);
  const Opened freed = open_device(last.path(), 9600);
  EXPECT_EQ(freed.port, kFirstDeviceRow + 20);
  // Replaces the freed index with the new one, so the final loop closes every open row exactly
  // once.
  indices[20] = freed.port;
  for (const int index : indices) RS232_CloseComport(index);
  for (const auto& p : ports) EXPECT_FALSE(p->locked());
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

}  // namespace

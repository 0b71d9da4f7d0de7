// SPDX-License-Identifier: MIT
// Where the layer's messages go: every text it can print, given to a handler of the
// caller's with its kind and nothing printed, or (no handler) printed where it always was.
#include "rs232.h"
#include "test_util.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// ttyUSB0 sits at position 16 of the device-name table, so this is its port index.
constexpr int kUSB0 = 16;

struct Message {
  int kind;
  std::string text;
  // Equality over both fields lets whole vectors of messages be compared with EXPECT_EQ.
  bool operator==(const Message& other) const { return kind == other.kind && text == other.text; }
};

// A handler that keeps what it gets, and changes errno, which the layer must not pass on.
void keep(int kind, const char* text, void* data) {
  // data must point to a std::vector<Message>. The text is copied into a std::string, so the
  // layer's pointer need not outlive the call.
  static_cast<std::vector<Message>*>(data)->push_back({kind, text});
  // If the layer passed the handler's errno on, the errno read after the call would be ERANGE
  // instead of the case's own value.
  errno = ERANGE;
}

// The cases of the table below arrange their device through it.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    VPORT_REQUIRE();
    // A bare port later replaces this one through renew_port(false).
    port_.emplace("ttyUSB0");
  }
  void TearDown() override {
    // The handler is cleared so that later tests print again, and any lock this test took is
    // dropped.
    RS232_SetMessageHandler(nullptr, nullptr);
    release_lock();
  }

 public:
  // A fresh device at ttyUSB0, with emulated lines or (bare) as a real pty has none.
  void renew_port(bool lines = true) {
    // The held descriptor belongs to the old device, so it is closed before that device goes.
    release_lock();
    port_.reset();
    port_.emplace("ttyUSB0", lines);
    // Kept so that close_port() knows whether the device has emulated state to reset.
    lines_ = lines;
  }

  // Another descriptor of the device holds its lock until the next renew_port().
  void hold_lock() {
    // O_NONBLOCK keeps the open from waiting on the line, and O_CLOEXEC keeps the descriptor out
    // of child processes.
    held_ = open(port_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(held_, -1);
    // LOCK_NB makes a taken lock fail at once instead of blocking. The assertion ensures the lock
    // really is held before the case's call runs.
    ASSERT_EQ(flock(held_, LOCK_EX | LOCK_NB), 0);
  }
  void release_lock() {
    // -1 marks "no lock held", so calling this twice or without hold_lock() does nothing.
    if (held_ != -1) close(held_);
    held_ = -1;
  }

  // The port closed, quietly: its failures taken away first.
  void close_port() const {
    if (lines_) {
      port_->update([](vport_state& s) {
        // Every failure and counter goes back to its default, but the modem word is kept, so the
        // close below runs without any injected error and prints nothing.
        const int modem = s.modem;
        s = vport_state{};
        s.modem = modem;
      });
    }
    // This runs after every case, including those whose call never opened the port.
    RS232_CloseComport(kUSB0);
  }

  // The pointer-to-member picks which failure to inject. For example, &vport_state::fail_tcgetattr
  // with EIO makes reading the settings fail with EIO.
  void set_failure(int vport_state::*fail, int err) const {
    port_->update([&](vport_state& s) { s.*fail = err; });
  }

  std::optional<vport::Port> port_;
  bool lines_ = true;
  int held_ = -1;
};

// One message: what makes it (unprinted), the call that prints it, and its errno (0: the
// call promises none).
struct Case {
  const char* name;
  // This runs before the handler is set and outside the capture, so nothing it prints is counted
  // against the case.
  std::function<void(Messages&)> arrange;
  std::function<void()> call;
  Message message;
  // An err of 0 means that errno is not checked.
  int err;
};

void no_arrangement(Messages&) {}

std::function<void()> open_usb0(int rate, const char* mode) {
  // rate and mode are captured by value, since the lambda runs long after open_usb0 returns. Flow
  // control is always 0.
  return [=] { RS232_OpenComport(kUSB0, rate, mode, 0); };
}

// The port opened, then one of its modem requests made to fail.
std::function<void(Messages&)> open_then_fail(int vport_state::*fail, int err) {
  return [=](Messages& m) {
    // The open has to succeed, so that the injected failure hits a later request of an open port.
    ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
    m.set_failure(fail, err);
  };
}

std::vector<Case> every_message() {
  // Refusals are printed on standard output and errors on standard error, as the branch at the end
  // of the test below checks.
  constexpr int kRefusal = RS232_MESSAGE_REFUSAL;
  constexpr int kError = RS232_MESSAGE_ERROR;
  // The two close cases have err 0 because the close promises no errno.
  std::vector<Case> cases = {
      {"index",
       no_arrangement,
       [] { RS232_OpenComport(-1, 9600, "8N1", 0); },
       {kRefusal, "illegal comport number\n"},
       EBADF},
      {"rate", no_arrangement, open_usb0(20000, "8N1"), {kRefusal, "invalid baudrate\n"}, EINVAL},
      {"mode length",
       no_arrangement,
       open_usb0(9600, "8N"),
       {kRefusal, "invalid mode \"8N\"\n"},
       EINVAL},
      {"no mode",
       no_arrangement,
       open_usb0(9600, nullptr),
       {kRefusal, "invalid mode \"\"\n"},
       EINVAL},
      {"data bits",
       no_arrangement,
       open_usb0(9600, "9N1"),
       {kRefusal, "invalid number of data-bits '9'\n"},
       EINVAL},
      {"parity",
       no_arrangement,
       open_usb0(9600, "8M1"),
       {kRefusal, "invalid parity 'M'\n"},
       EINVAL},
      {"stop bits",
       no_arrangement,
       open_usb0(9600, "8N3"),
       {kRefusal, "invalid number of stop bits '3'\n"},
       EINVAL},
      {"missing device",
       [](Messages& m) { unlink(m.port_->path().c_str()); },
       open_usb0(9600, "8N1"),
       {kError, "unable to open comport : No such file or directory\n"},
       ENOENT},
      {"lock held elsewhere",
       [](Messages& m) { m.hold_lock(); },
       open_usb0(9600, "8N1"),
       {kError, "Another process has locked the comport.: Resource temporarily unavailable\n"},
       EWOULDBLOCK},
      {"index already open",
       [](Messages&) { ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0); },
       open_usb0(9600, "8N1"),
       {kError, "Another process has locked the comport.: Device or resource busy\n"},
       EBUSY},
      {"settings unreadable",
       [](Messages& m) { m.set_failure(&vport_state::fail_tcgetattr, EIO); },
       open_usb0(9600, "8N1"),
       {kError, "unable to read portsettings : Input/output error\n"},
       EIO},
      {"settings refused",
       [](Messages& m) { m.set_failure(&vport_state::fail_tcsetattr, EINVAL); },
       open_usb0(9600, "8N1"),
       {kError, "unable to adjust portsettings : Invalid argument\n"},
       EINVAL},
      {"rate kept by the driver",
       [](Messages& m) { m.set_failure(&vport_state::keep_speed, 1); },
       open_usb0(9600, "8N1"),
       {kError, "unable to adjust portsettings : Invalid argument\n"},
       EINVAL},
      {"no modem lines at the open",
       [](Messages& m) { m.renew_port(false); },
       open_usb0(9600, "8N1"),
       {kError, "unable to get portstatus: Inappropriate ioctl for device\n"},
       ENOTTY},
      {"modem word unwritable at the open",
       [](Messages& m) { m.set_failure(&vport_state::fail_tiocmset, EIO); },
       open_usb0(9600, "8N1"),
       {kError, "unable to set portstatus: Input/output error\n"},
       EIO},
      {"modem word unreadable at the close",
       open_then_fail(&vport_state::fail_tiocmget, EIO),
       [] { RS232_CloseComport(kUSB0); },
       {kError, "unable to get portstatus: Input/output error\n"},
       0},
      {"modem word unwritable at the close",
       open_then_fail(&vport_state::fail_tiocmset, EIO),
       [] { RS232_CloseComport(kUSB0); },
       {kError, "unable to set portstatus: Input/output error\n"},
       0},
  };
  // Each of the four drivers gets two cases: a failing TIOCMGET (ENOTTY) and a failing TIOCMSET
  // (EIO).
  const std::pair<const char*, void (*)(int)> drivers[] = {{"enableDTR", RS232_enableDTR},
                                                           {"disableDTR", RS232_disableDTR},
                                                           {"enableRTS", RS232_enableRTS},
                                                           {"disableRTS", RS232_disableRTS}};
  for (const auto& [name, drive] : drivers) {
    cases.push_back({name,
                     open_then_fail(&vport_state::fail_tiocmget, ENOTTY),
                     [drive = drive] { drive(kUSB0); },
                     {kError, "unable to get portstatus: Inappropriate ioctl for device\n"},
                     ENOTTY});
    cases.push_back({name,
                     open_then_fail(&vport_state::fail_tiocmset, EIO),
                     [drive = drive] { drive(kUSB0); },
                     {kError, "unable to set portstatus: Input/output error\n"},
                     EIO});
  }
  return cases;
}

TEST_F(Messages, AHandlerGetsEveryTextWithItsKindAndNothingIsPrinted) {
  for (const Case& c : every_message()) {
    SCOPED_TRACE(c.name);
    // Each case runs twice on a fresh device: once with a handler and once with printing.
    for (const bool handled : {true, false}) {
      SCOPED_TRACE(handled ? "handler" : "no handler");
      renew_port();
      c.arrange(*this);
      std::vector<Message> got;
      // Without a handler, &got is still passed as data, and got must stay empty.
      RS232_SetMessageHandler(handled ? keep : nullptr, &got);
      int err = 0;
      const auto printed = vport::capture([&] {
        // errno is cleared inside the capture and read straight after the call, so only the call's
        // own errno is compared.
        errno = 0;
        c.call();
        err = errno;
      });
      // The handler is removed before close_port(), so nothing the close reports lands in got.
      RS232_SetMessageHandler(nullptr, nullptr);
      if (c.err != 0) {
        EXPECT_EQ(err, c.err);
      }
      if (handled) {
        // Exactly one message with the right kind and text means the handler was called once per
        // failure.
        EXPECT_EQ(got, std::vector<Message>{c.message});
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "");
      } else {
        EXPECT_TRUE(got.empty());
        // Without a handler, a refusal must appear only on standard output and an error only on
        // standard error.
        const bool refusal = c.message.kind == RS232_MESSAGE_REFUSAL;
        EXPECT_EQ(printed.out, refusal ? c.message.text : "");
        EXPECT_EQ(printed.err, refusal ? "" : c.message.text);
      }
      close_port();
    }
  }
}

TEST_F(Messages, AHandlerGetsTheDataItWasGivenAndNullPutsThePrintingBack) {
  std::vector<Message> first;
  std::vector<Message> second;
  // Each handler gets the data pointer given with it: the first refusal goes to first and the
  // second to second.
  RS232_SetMessageHandler(keep, &first);
  RS232_OpenComport(-1, 9600, "8N1", 0);
  RS232_SetMessageHandler(keep, &second);
  // A rate of 1 is refused as an invalid baudrate.
  RS232_OpenComport(kUSB0, 1, "8N1", 0);
  // A null handler restores printing even though a data pointer is passed, so first gets nothing
  // more.
  RS232_SetMessageHandler(nullptr, &first);
  const auto printed = vport::capture([] { RS232_OpenComport(kUSB0, 9600, "8x1", 0); });
  EXPECT_EQ(first, (std::vector<Message>{{RS232_MESSAGE_REFUSAL, "illegal comport number\n"}}));
  EXPECT_EQ(second, (std::vector<Message>{{RS232_MESSAGE_REFUSAL, "invalid baudrate\n"}}));
  EXPECT_EQ(printed.out, "invalid parity 'x'\n");
}

// A mode string of any length is printed whole; a handler gets at most 255 bytes of it,
// still ending in the quote's newline.
TEST_F(Messages, ALongModeIsPrintedWholeAndHandedOverCutToTheBuffer) {
  // With a 300-byte mode, the whole message is 14 + 300 + 2 = 316 bytes.
  const std::string mode(300, 'm');
  const std::string whole = "invalid mode \"" + mode + "\"\n";
  const auto printed = vport::capture([&] { RS232_OpenComport(kUSB0, 9600, mode.c_str(), 0); });
  EXPECT_EQ(printed.out, whole);
  std::vector<Message> got;
  RS232_SetMessageHandler(keep, &got);
  RS232_OpenComport(kUSB0, 9600, mode.c_str(), 0);
  ASSERT_EQ(got.size(), 1u);
  // The handler's text is the first 254 bytes followed by the newline, 255 bytes in all.
  EXPECT_EQ(got[0].text, whole.substr(0, 254) + "\n");
  // The longest text that fits arrives whole.
  got.clear();
  // Worked through: 255 − 316 + 300 = 239 bytes of mode, so the text is 14 + 239 + 2 = 255 bytes,
  // exactly the limit.
  const std::string fits(255 - whole.size() + mode.size(), 'f');
  RS232_OpenComport(kUSB0, 9600, fits.c_str(), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "invalid mode \"" + fits + "\"\n");
  EXPECT_EQ(got[0].text.size(), 255u);
}

}  // namespace

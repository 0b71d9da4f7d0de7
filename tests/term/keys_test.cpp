// SPDX-License-Identifier: MIT
// -i's key reader in-process: which typed bytes go to the device, which run a command, and
// what each command does to the port and says.
#include "console.h"
#include "options.h"
#include "plumbing/messages.h"
#include "port.h"
#include "stream_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A port that records what the commands ask of it; fail makes each call fail with EIO.
class RecordingPort final : public Port {
 public:
  std::string log;
  int word = kDTR | kCTS;
  bool fail = false;

  Open open() override { return Open::opened; }
  void close() override {}
  [[nodiscard]] Readiness readiness(bool /*reading*/, bool /*pending*/) const override {
    return {};
  }
  bool ready(short /*revents*/) override { return false; }
  int read(unsigned char* /*buf*/, int /*size*/) override { return 0; }
  int write(const unsigned char* /*buf*/, int size) override { return size; }
  int lines() override { return failed("lines;") ? -1 : word; }
  int set_line(int line, int level) override {
    if (failed(std::string(line == kDTR ? "DTR" : "RTS") + "=" + std::to_string(level) + ";")) {
      return -1;
    }
    word = level != 0 ? word | line : word & ~line;
    return 0;
  }
  Pulse pulse(int line, long ms) override {
    return failed("pulse " + std::to_string(line) + " " + std::to_string(ms) + ";")
               ? Pulse::not_lowered
               : Pulse::done;
  }
  int send_break() override { return failed("break;") ? -1 : 0; }
  void discard_output() override {}
  [[nodiscard]] bool gone(int /*err*/) const override { return false; }
  [[nodiscard]] const char* name() const override { return "/dev/ttyUSB0"; }
  [[nodiscard]] const char* describe() const override { return "the port"; }
  [[nodiscard]] const char* gone_text() const override { return "gone"; }
  [[nodiscard]] const char* back_text() const override { return "back"; }
  [[nodiscard]] const char* absent_text() const override { return "not there"; }
  [[nodiscard]] const char* there_text() const override { return "there"; }
  bool watch_for_return() override { return false; }
  [[nodiscard]] Readiness return_readiness() const override { return {}; }
  bool next_try(timespec& /*left*/) const override { return false; }
  Return look_for_return(Look /*why*/) override { return Return::failed; }
  void stop_watching() override {}
  [[nodiscard]] const char* return_failure() const override { return ""; }

 private:
  bool failed(const std::string& call) {
    log += call;
    errno = EIO;
    return fail;
  }
};

// -i's messages, as start_console() sets them up: each with "rs232term: ".
class KeyReader : public ::testing::Test {
 protected:
  void SetUp() override { messages_for_console(line_end); }
};

struct Taken {
  std::string device;  // every chunk's bytes for the device, one after another
  bool quit = false;
};

// The chunks through take_keys() as they come from standard input.
Taken take(const Settings& s, Port& port, const std::vector<std::string>& chunks) {
  Taken t;
  for (std::string chunk : chunks) {
    auto* buf = reinterpret_cast<unsigned char*>(chunk.data());
    const Keys keys = take_keys(s, port, buf, chunk.size());
    t.device.append(chunk.data(), keys.size);
    if (keys.quit) {
      t.quit = true;
      break;
    }
  }
  return t;
}

// Every case ends with no command key pending, so that the next starts afresh.
TEST_F(KeyReader, TheCommandKeyRunsTheNextKeyAndEverythingElseGoesToTheDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string device;
    bool quit;
    std::string calls;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"plain keys", {"abc", "\r\n\x03\x1b[A"}, "abc\r\n\x03\x1b[A", false, "", ""},
      {"NUL and high bytes", {std::string("a\0\xff", 3)}, std::string("a\0\xff", 3), false, "", ""},
      {"the key twice is the key itself", {"a\x14\x14z"}, "a\x14z", false, "", ""},
      {"the key itself split over chunks", {"a\x14", "\x14z"}, "a\x14z", false, "", ""},
      {"q ends it and drops the rest", {"ab\x14qcd", "ef"}, "ab", true, "", ""},
      {"q in the next chunk", {"ab\x14", "qcd"}, "ab", true, "", ""},
      {"an unknown command is dropped", {"a\x14xb\x14Q"}, "ab", false, "", ""},
      {"b sends a BREAK", {"a\x14", "bc"}, "ac", false, "break;", "rs232term: BREAK sent\n"},
      {"d turns DTR off",
       {"\x14"
        "d"},
       "",
       false,
       "lines;DTR=0;",
       "rs232term: DTR off\n"},
      {"and on",
       {"\x14"
        "d"},
       "",
       false,
       "lines;DTR=1;",
       "rs232term: DTR on\n"},
      {"r turns RTS on", {"\x14r"}, "", false, "lines;RTS=1;", "rs232term: RTS on\n"},
      {"p pulses DTR",
       {"\x14p"},
       "",
       false,
       "pulse 2 100;",
       "rs232term: DTR pulsed low for 100 ms\n"},
      {"l shows the lines",
       {"\x14l"},
       "",
       false,
       "lines;",
       "rs232term: DTR on, RTS on, CTS on, DSR off, DCD off, RI off; the port\n"},
      {"e turns local echo on",
       {"\x14"
        "e"},
       "",
       false,
       "",
       "rs232term: local echo on\n"},
      {"and off",
       {"\x14"
        "e"},
       "",
       false,
       "",
       "rs232term: local echo off\n"},
      {"commands among keys",
       {"1\x14"
        "b2\x14r3"},
       "123",
       false,
       "break;lines;RTS=0;",
       "rs232term: BREAK sent\nrs232term: RTS off\n"},
  };
  const Settings s;
  RecordingPort port;
  StreamCapture err(STDERR_FILENO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.log.clear();
    const Taken t = take(s, port, c.chunks);
    EXPECT_EQ(t.device, c.device);
    EXPECT_EQ(t.quit, c.quit);
    EXPECT_EQ(port.log, c.calls);
    EXPECT_EQ(err.taken(), c.said);
  }
}

// A terminal on standard output for its life, as -i's user has one: what the local echo
// shows there.
class Screen {
 public:
  Screen() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("pty");
    }
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ == -1) throw std::runtime_error("pty slave");
    fcntl(master_, F_SETFL, O_NONBLOCK);
    std::fflush(nullptr);
    saved_ = dup(STDOUT_FILENO);
    dup2(slave_, STDOUT_FILENO);
  }
  ~Screen() {
    dup2(saved_, STDOUT_FILENO);
    for (const int d : {saved_, slave_, master_}) close(d);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  std::string shown() const {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

// Local echo shows each key kept for the device while it is on, from the key after the e
// that turns it on to the e that turns it off, within one chunk as across chunks.
TEST_F(KeyReader, LocalEchoShowsEachKeyTypedWhileItIsOn) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string device;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"off: nothing shown", {"a"}, "a", ""},
      {"on from the next key",
       {"OFF\x14"
        "eON"},
       "OFFON",
       "ON"},
      {"on: every chunk shown", {"b", "c"}, "bc", "bc"},
      {"a command is not shown, the key itself is", {"\x14l\x14\x14"}, "\x14", "\x14"},
      // Enter as a new line, which also leaves the terminal's line ended for what follows.
      {"off from the next key",
       {"x\r\x14"
        "ey"},
       "x\ry",
       "x\r\n"},
      {"off stays off", {"z"}, "z", ""},
  };
  const Settings s;
  RecordingPort port;
  StreamCapture err(STDERR_FILENO);
  // Seen with the screen on standard output, checked once the test's own output is back.
  std::vector<Taken> taken;
  std::vector<std::string> shown;
  {
    const Screen screen;
    for (const Case& c : cases) {
      taken.push_back(take(s, port, c.chunks));
      shown.push_back(screen.shown());
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(taken[i].device, cases[i].device);
    EXPECT_EQ(shown[i], cases[i].shown);
  }
  // A message after keys shown on the line starts a new one.
  EXPECT_EQ(err.taken(),
            "rs232term: local echo on\n"
            "\nrs232term: DTR on, RTS off, CTS on, DSR off, DCD off, RI off; the port\n"
            "rs232term: local echo off\n");
}

// -e's letter makes another command key; Ctrl-T is then a key like any other.
TEST_F(KeyReader, TheCommandKeyIsTheOneOfMinusE) {
  Settings s;
  s.command_key = 'A' - '@';
  RecordingPort port;
  StreamCapture err(STDERR_FILENO);
  const Taken t = take(s, port,
                       {"\x14\x01\x01\x01"
                        "b"});
  EXPECT_EQ(t.device, "\x14\x01");
  EXPECT_EQ(port.log, "break;");
  EXPECT_EQ(err.taken(), "rs232term: BREAK sent\n");

  const Taken h = take(s, port, {"\x01h"});
  EXPECT_EQ(h.device, "");
  EXPECT_EQ(err.taken(),
            "rs232term: commands, after Ctrl-A:\n"
            "  q  quit\n"
            "  b  send a BREAK\n"
            "  d  DTR on or off\n"
            "  r  RTS on or off\n"
            "  p  DTR low for 100 ms, then high\n"
            "  l  the lines and the port's settings\n"
            "  e  local echo on or off\n"
            "  h  this list (also ?)\n"
            "  Ctrl-A  Ctrl-A itself, to the device\n");
  take(s, port, {"\x01?"});
  EXPECT_EQ(err.taken().rfind("rs232term: commands, after Ctrl-A:\n", 0), 0u);
}

// A command the port cannot carry out says why, and the keys go on.
TEST_F(KeyReader, ACommandThatFailsSaysWhy) {
  struct Case {
    std::string keys;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"\x14"
       "b",
       "rs232term: BREAK not sent: Input/output error\n"},
      {"\x14"
       "d",
       "rs232term: DTR not changed: Input/output error\n"},
      {"\x14r", "rs232term: RTS not changed: Input/output error\n"},
      {"\x14p", "rs232term: DTR not pulsed: Input/output error\n"},
      {"\x14l", "rs232term: the lines can not be read (Input/output error); the port\n"},
  };
  const Settings s;
  RecordingPort port;
  port.fail = true;
  StreamCapture err(STDERR_FILENO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(take(s, port, {c.keys + "x"}).device, "x");
    EXPECT_EQ(err.taken(), c.said);
  }
}

}  // namespace

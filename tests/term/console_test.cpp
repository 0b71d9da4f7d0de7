// SPDX-License-Identifier: MIT
// rs232term -i on a terminal the test holds as the user's: raw input for the run and the
// terminal as it was after every exit, every key to the device unchanged, the command key's
// commands as the device sees them, and a shell at the far end of a cable.
#include "term_fixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using vport::Terminal;

const std::vector<std::string> kRun = {"rs232term", "-i", "-p", "ttyUSB0", "-f", "none"};
const std::string kPort = "/dev/ttyUSB0 at 115200 8N1, no flow control";
const std::string kStartLine = "rs232term: " + kPort + "; Ctrl-T q quits, Ctrl-T h for help\r\n";

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Raw input, with the output processing and the line's settings as the user had them.
bool raw_input(const termios& t, const termios& first) {
  return (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
         (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT)) == 0 &&
         t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0 && t.c_oflag == first.c_oflag &&
         t.c_cflag == first.c_cflag;
}

// The state letter of /proc/<pid>/stat: R, S, T (stopped), Z; '?' once it is gone.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class Console : public TermPortTest {
 protected:
  // rs232term -i on a terminal of its own, once it has said that the port is open.
  std::unique_ptr<Terminal> start(const std::vector<std::string>& extra = {}, bool as_job = false,
                                  const std::string& start_line = kStartLine) {
    std::vector<std::string> argv = kRun;
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto t = std::make_unique<Terminal>(argv, as_job);
    EXPECT_TRUE(shows(*t, start_line)) << t->screen;
    return t;
  }

  static bool shows(Terminal& t, const std::string& text) {
    return t.read_until([&] { return t.screen.find(text) != std::string::npos; });
  }

  // Types a command and reads the screen until its line has come.
  static void command(Terminal& t, const std::string& keys, const std::string& says) {
    const size_t seen = t.screen.size();
    t.type(keys);
    EXPECT_TRUE(t.read_until([&] { return t.screen.find(says, seen) != std::string::npos; }))
        << "after " << keys << ": " << t.screen.substr(seen);
  }

  void expect_port_restored() {
    EXPECT_TRUE(same_settings(port_->settings(), before_->settings));
    EXPECT_EQ(port_->state().modem & (TIOCM_DTR | TIOCM_RTS), 0);
    EXPECT_FALSE(port_->locked());
  }
};

TEST_F(Console, TheTerminalIsRawWhileRunningAndAsItWasAfterQ) {
  auto t = start();
  EXPECT_EQ(t->screen, kStartLine);
  EXPECT_TRUE(raw_input(t->settings(), t->first_settings()));
  // A bare LF from the device still starts a line: the output processing is the user's.
  port_->send("one\ntwo\r\n");
  EXPECT_TRUE(shows(*t, "one\r\ntwo\r\r\n")) << t->screen;
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_EQ(t->screen, kStartLine + "one\r\ntwo\r\r\n\r\n");  // and the stop's newline
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
  expect_port_restored();
}

// Each exit that is not q: the stop signals from outside, and the device hanging up, whose
// message shows on the terminal given back.
TEST_F(Console, EveryExitGivesTheTerminalBack) {
  struct Exit {
    const char* name;
    std::function<void(Terminal&, vport::Port&)> cause;
    int status;
    std::string screen_after;  // what follows the start line
  };
  const auto signal_of = [](int sig) {
    return [sig](Terminal& t, vport::Port&) { kill(t.pid(), sig); };
  };
  const Exit exits[] = {
      {"SIGTERM", signal_of(SIGTERM), 128 + SIGTERM, "\r\n"},
      {"SIGHUP", signal_of(SIGHUP), 128 + SIGHUP, "\r\n"},
      {"SIGINT", signal_of(SIGINT), 0, "\r\n"},
      {"hang-up", [](Terminal&, vport::Port& p) { p.hang_up(); }, 1,
       "rs232term: An error occurred while reading from the serial port\r\n"},
  };
  for (const Exit& e : exits) {
    SCOPED_TRACE(e.name);
    port_.reset();
    port_.emplace("ttyUSB0");
    auto t = start();
    ASSERT_TRUE(raw_input(t->settings(), t->first_settings()));
    e.cause(*t, *port_);
    EXPECT_EQ(t->wait(), e.status) << t->screen;
    EXPECT_EQ(t->screen, kStartLine + e.screen_after);
    EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
    if (e.status != 1) expect_port_restored();
  }
}

// Signal keys, flow control keys, Ctrl-D, Enter and editing keys are bytes like any other;
// none is echoed and the run goes on.
TEST_F(Console, EveryKeyReachesTheDeviceUnchanged) {
  auto t = start();
  const std::string keys = "\x03\x1a\x1c\x13\x11\x04\r\x7f\x15\x17\x16\x12\x0f\x1b[A\t\x08";
  t->type(keys);
  EXPECT_EQ(port_->receive(keys.size() + 1, 300), keys);
  t->type("still here");
  EXPECT_EQ(port_->receive(10), "still here");
  EXPECT_NE(state_of(t->pid()), 'Z');
  EXPECT_EQ(t->screen, kStartLine);

  // The command key twice is the key once; after it, a key that is no command is dropped.
  t->type("\x14\x14");
  EXPECT_EQ(port_->receive(2, 300), "\x14");
  // The key after the command key may come in a later read.
  t->type("\x14");
  EXPECT_EQ(port_->receive(1, 300), "");
  t->type("\x14");
  EXPECT_EQ(port_->receive(2, 300), "\x14");
  t->type("\x14x\x14");
  t->type("zy");
  EXPECT_EQ(port_->receive(2, 300), "y");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_EQ(t->screen, kStartLine + "\r\n");
}

// A paste of a long line arrives whole, in order, however the reads cut it.
TEST_F(Console, APasteArrivesIntact) {
  auto t = start();
  std::string paste;
  for (int i = 0; paste.size() < 5200; ++i) paste += "word" + std::to_string(i) + " ";
  std::string got;
  for (size_t at = 0; at < paste.size(); at += 400) {
    t->type(paste.substr(at, 400));
    got += port_->receive(std::min(at + 400, paste.size()) - got.size());
  }
  EXPECT_TRUE(got == paste) << got.size() << " of " << paste.size() << " bytes";
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

// What each command does, as the device sees it, and its one line.
TEST_F(Console, CommandsDriveTheLinesAndSendABreak) {
  struct Command {
    const char* key;
    std::string says;
    std::function<void(const vport_state& was, const vport_state& is)> check;
  };
  const auto lines = [](int dtr_rts) {
    return [dtr_rts](const vport_state&, const vport_state& is) {
      EXPECT_EQ(is.modem & (TIOCM_DTR | TIOCM_RTS), dtr_rts);
    };
  };
  const Command commands[] = {
      {"b", "BREAK sent",
       [](const vport_state& was, const vport_state& is) {
         EXPECT_EQ(is.break_sends, was.break_sends + 1);
         EXPECT_EQ(is.break_starts, 0u);
       }},
      {"d", "DTR off", lines(TIOCM_RTS)},
      {"r", "RTS off", lines(0)},
      {"d", "DTR on", lines(TIOCM_DTR)},
      {"r", "RTS on", lines(TIOCM_DTR | TIOCM_RTS)},
      {"p", "DTR pulsed low for 100 ms",
       [](const vport_state& was, const vport_state& is) {
         EXPECT_EQ(is.tiocmbic_calls, was.tiocmbic_calls + 1);
         EXPECT_EQ(is.tiocmbis_calls, was.tiocmbis_calls + 1);
         EXPECT_EQ(is.modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
       }},
  };
  auto t = start();
  for (const Command& c : commands) {
    SCOPED_TRACE(c.key);
    const vport_state was = port_->state();
    command(*t, std::string("\x14") + c.key, "rs232term: " + c.says + "\r\n");
    c.check(was, port_->state());
  }
  // A pulse is the line low, then high again.
  EXPECT_NE(std::string(port_->state().calls).find("bgs"), std::string::npos);
  t->type("after");
  EXPECT_EQ(port_->receive(5), "after");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  expect_port_restored();
}

TEST_F(Console, AFailedCommandSaysWhy) {
  auto t = start();
  port_->update([](vport_state& s) { s.fail_break = EIO; });
  command(*t,
          "\x14"
          "b",
          "rs232term: BREAK not sent: Input/output error\r\n");
  port_->update([](vport_state& s) { s.fail_tiocmset = EIO; });
  command(*t,
          "\x14"
          "d",
          "rs232term: DTR not changed: Input/output error\r\n");
  command(*t, "\x14r", "rs232term: RTS not changed: Input/output error\r\n");
  command(*t, "\x14p", "rs232term: DTR not pulsed: Input/output error\r\n");
  port_->update([](vport_state& s) { s.fail_tiocmget = ENOTTY; });
  command(
      *t, "\x14l",
      "rs232term: the lines can not be read (this device has no modem lines); " + kPort + "\r\n");
  EXPECT_EQ(port_->state().modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

TEST_F(Console, LShowsTheLinesAndThePort) {
  auto t = start();
  command(*t, "\x14l",
          "rs232term: DTR on, RTS on, CTS off, DSR off, DCD off, RI off; " + kPort + "\r\n");
  port_->update([](vport_state& s) { s.modem |= TIOCM_CTS | TIOCM_CAR; });
  command(*t, "\x14l",
          "rs232term: DTR on, RTS on, CTS on, DSR off, DCD on, RI off; " + kPort + "\r\n");
  port_->update([](vport_state& s) {
    s.modem = (s.modem & ~(TIOCM_CTS | TIOCM_CAR | TIOCM_DTR)) | TIOCM_DSR | TIOCM_RNG;
  });
  command(*t, "\x14l",
          "rs232term: DTR off, RTS on, CTS off, DSR on, DCD off, RI on; " + kPort + "\r\n");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

TEST_F(Console, HelpListsTheCommandsAndEchoShowsWhatIsTyped) {
  const std::string help =
      "rs232term: commands, after Ctrl-T:\r\n"
      "  q  quit\r\n"
      "  b  send a BREAK\r\n"
      "  d  DTR on or off\r\n"
      "  r  RTS on or off\r\n"
      "  p  DTR low for 100 ms, then high\r\n"
      "  l  the lines and the port's settings\r\n"
      "  e  local echo on or off\r\n"
      "  h  this list (also ?)\r\n"
      "  Ctrl-T  Ctrl-T itself, to the device\r\n";
  auto t = start();
  command(*t, "\x14h", help);
  command(*t, "\x14?", help);
  EXPECT_EQ(t->screen, kStartLine + help + help);

  command(*t,
          "\x14"
          "e",
          "rs232term: local echo on\r\n");
  t->type("ab\r");
  EXPECT_EQ(port_->receive(3), "ab\r");
  EXPECT_TRUE(shows(*t, "local echo on\r\nab\r\n")) << t->screen;
  command(*t,
          "\x14"
          "e",
          "rs232term: local echo off\r\n");
  t->type("c");
  EXPECT_EQ(port_->receive(1), "c");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  const std::string end = "local echo off\r\n\r\n";  // c not shown, then the stop's newline
  EXPECT_EQ(t->screen.substr(t->screen.size() - std::min(end.size(), t->screen.size())), end);
}

const std::string kGone =
    "rs232term: unable to get portstatus: Input/output error\r\n"
    "rs232term: Device /dev/ttyUSB0 is gone; waiting for it\r\n";

// A message while the board's prompt is on the line starts a line of its own, with the
// program's name, whether a command says it or the device going away does.
TEST_F(Console, AMessageAfterThePromptStartsANewLine) {
  auto t = start({"-r"});
  port_->send("board$ ");
  ASSERT_TRUE(shows(*t, "board$ ")) << t->screen;
  command(*t,
          "\x14"
          "d",
          "rs232term: DTR off\r\n");
  EXPECT_EQ(t->screen, kStartLine + "board$ \r\nrs232term: DTR off\r\n");
  // At the start of a line, no empty one.
  command(*t,
          "\x14"
          "d",
          "rs232term: DTR on\r\n");
  EXPECT_EQ(t->screen, kStartLine + "board$ \r\nrs232term: DTR off\r\nrs232term: DTR on\r\n");
  port_->send("board$ ");
  ASSERT_TRUE(shows(*t, "on\r\nboard$ ")) << t->screen;
  port_->unplug();
  EXPECT_TRUE(shows(*t, "on\r\nboard$ \r\n" + kGone)) << t->screen;
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

// Local echo toggled inside one read applies from the next key: OFF is not shown, ON is.
TEST_F(Console, EchoIsDecidedPerKey) {
  auto t = start();
  t->type(
      "OFF\x14"
      "eON\x14"
      "eAFTER");
  EXPECT_EQ(port_->receive(10), "OFFONAFTER");
  EXPECT_TRUE(shows(*t, "local echo off\r\n")) << t->screen;
  EXPECT_EQ(t->screen,
            kStartLine + "rs232term: local echo on\r\nON\r\nrs232term: local echo off\r\n");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

// With standard output in a file, the file holds the device's bytes and nothing else: the
// local echo shows on the terminal, and the stop adds no newline.
TEST_F(Console, ALogHoldsTheDevicesBytesOnly) {
  const std::string log = "/tmp/rs232term-console-log-" + std::to_string(getpid());
  Terminal t({"sh", "-c", "exec rs232term -i -p ttyUSB0 -f none > " + log});
  ASSERT_TRUE(shows(t, kStartLine)) << t.screen;
  command(t,
          "\x14"
          "e",
          "rs232term: local echo on\r\n");
  port_->send("board$ ");
  t.type("ls\r");
  EXPECT_EQ(port_->receive(3), "ls\r");
  EXPECT_TRUE(shows(t, "local echo on\r\nls\r\n")) << t.screen;
  port_->send("file\r\nboard$ ");
  const auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(t.read_until([&] { return logged() == "board$ file\r\nboard$ "; })) << logged();
  t.type("\x14q");
  EXPECT_EQ(t.wait(), 0) << t.screen;
  EXPECT_EQ(logged(), "board$ file\r\nboard$ ");
  EXPECT_EQ(t.screen, kStartLine + "rs232term: local echo on\r\nls\r\n");
  unlink(log.c_str());
}

// A terminal whose output processing leaves LF alone (stty -onlcr): the program's lines
// and the echo of Enter still end in CR LF there; the device's bytes still pass as they are.
TEST_F(Console, MessagesStartALineWhereTheTerminalDoesNotMakeLfIntoCrLf) {
  Terminal t({"sh", "-c", "stty -onlcr && exec rs232term -i -p ttyUSB0 -f none"});
  ASSERT_TRUE(shows(t, kStartLine)) << t.screen;
  EXPECT_EQ(t.screen, kStartLine);
  command(t,
          "\x14"
          "d",
          "rs232term: DTR off\r\n");
  command(t,
          "\x14"
          "e",
          "rs232term: local echo on\r\n");
  t.type("ab\r");
  EXPECT_EQ(port_->receive(3), "ab\r");
  port_->send("one\ntwo\r\n");
  EXPECT_TRUE(shows(t, "ab\r\none\ntwo\r\n")) << t.screen;
  t.type("\x14q");
  EXPECT_EQ(t.wait(), 0) << t.screen;
  EXPECT_EQ(t.screen,
            kStartLine + "rs232term: DTR off\r\nrs232term: local echo on\r\n" +
                "ab\r\none\ntwo\r\n\n");  // the stop's newline, on the terminal given back
}

// The pid of the one child of a process, 0 while it has none.
pid_t child_of(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

// The terminal's file status flags, which its shell shares, are never changed: a SIGKILL,
// which no program can answer, leaves nothing but the raw mode, and every key still comes.
TEST_F(Console, TheTerminalsFileFlagsAreLeftAloneEvenBySigkill) {
  Terminal t({"sh", "-c",
              "grep flags /proc/self/fdinfo/0; rs232term -i -p ttyUSB0 -f none; "
              "grep flags /proc/self/fdinfo/0; stty sane; echo sane; cat"});
  ASSERT_TRUE(shows(t, kStartLine)) << t.screen;
  const std::string before = t.screen.substr(0, t.screen.find(kStartLine));
  ASSERT_EQ(before.rfind("flags:", 0), 0u) << before;
  t.type("one key at a time");
  EXPECT_EQ(port_->receive(17), "one key at a time");
  const pid_t term = child_of(t.pid());
  ASSERT_GT(term, 0);
  kill(term, SIGKILL);
  // The shell's word for the kill, then the flags as they were.
  EXPECT_TRUE(t.read_until([&] {
    return t.screen.find("flags:", before.size()) != std::string::npos && t.screen.back() == '\n';
  })) << t.screen;
  EXPECT_EQ(t.screen.substr(t.screen.find("flags:", before.size()), before.size()), before);
  // cat reads the terminal as it would any other: no "Resource temporarily unavailable".
  ASSERT_TRUE(shows(t, "sane\r\n")) << t.screen;
  t.type("typed\n");
  EXPECT_TRUE(shows(t, "typed\r\ntyped\r\n")) << t.screen;
  t.type("\x04");
  EXPECT_EQ(t.wait(), 0) << t.screen;
}

// A device opened by its path: the commands reach the port the open gave.
TEST_F(Console, CommandsReachADeviceOpenedByItsPath) {
  auto t = start({"-d", "/dev/ttyUSB0"});
  command(*t,
          "\x14"
          "d",
          "rs232term: DTR off\r\n");
  EXPECT_EQ(port_->state().modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_RTS);
  command(*t,
          "\x14"
          "b",
          "rs232term: BREAK sent\r\n");
  EXPECT_EQ(port_->state().break_sends, 1u);
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
}

// -e a: Ctrl-A is the command key, and Ctrl-T a key like any other.
TEST_F(Console, AnotherCommandKey) {
  auto t =
      start({"-e", "a"}, false, "rs232term: " + kPort + "; Ctrl-A q quits, Ctrl-A h for help\r\n");
  t->type("\x14");
  EXPECT_EQ(port_->receive(1), "\x14");
  command(*t,
          "\x01"
          "d",
          "rs232term: DTR off\r\n");
  EXPECT_EQ(port_->state().modem & TIOCM_DTR, 0);
  t->type("\x01\x01");
  EXPECT_EQ(port_->receive(2, 300), "\x01");
  t->type("\x01q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

// SIGTSTP from outside, to a job of a shell: the terminal given back before the stop, raw
// again once continued.
TEST_F(Console, AStopGivesTheTerminalBackAndContinuingTakesItAgain) {
  auto t = start({}, true);
  const pid_t job = t->foreground();
  ASSERT_GT(job, 0);
  ASSERT_TRUE(raw_input(t->settings(), t->first_settings()));
  kill(job, SIGTSTP);
  EXPECT_TRUE(t->read_until([&] { return state_of(job) == 'T'; })) << state_of(job);
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
  kill(job, SIGCONT);
  EXPECT_TRUE(t->read_until([&] { return raw_input(t->settings(), t->first_settings()); }));
  t->type(
      "\x03"
      "back");
  EXPECT_EQ(port_->receive(5),
            "\x03"
            "back");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
  expect_port_restored();
}

// SIGTSTP and SIGCONT close together, in either order, as a shell's Ctrl-Z and fg or a
// job manager sends them: each pair leaves the job running with the terminal raw (SIGCONT
// came last), never stopped with the terminal raw nor running with it as the user had it.
TEST_F(Console, StopsAndContinuesAtAnySpacingLeaveNoStrandedState) {
  auto t = start({}, true);
  const pid_t job = t->foreground();
  ASSERT_GT(job, 0);
  std::mt19937 spacing(2026);  // the same spacings every run
  const auto spin_us = [](long us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  const auto running_raw = [&] {
    return state_of(job) != 'T' && raw_input(t->settings(), t->first_settings());
  };
  // Looks every 50 us: the terminal's read_until() would take 3000 times 10 ms.
  const auto settles = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      usleep(50);
    }
    return true;
  };
  int stranded = 0;
  for (int pair = 0; pair < 3000 && stranded == 0; ++pair) {
    const long us = std::uniform_int_distribution<long>(0, 300)(spacing);
    const bool stop_first = pair % 2 == 0;
    kill(job, stop_first ? SIGTSTP : SIGCONT);
    spin_us(us);
    kill(job, stop_first ? SIGCONT : SIGTSTP);
    if (stop_first) {
      if (!settles(running_raw)) ++stranded;
    } else {
      // SIGTSTP came last: stopped, with the terminal given back; then continued.
      if (!settles([&] { return state_of(job) == 'T'; }) ||
          !same_settings(t->settings(), t->first_settings())) {
        ++stranded;
      }
      kill(job, SIGCONT);
      if (!settles(running_raw)) ++stranded;
    }
    if (stranded != 0) {
      ADD_FAILURE() << "pair " << pair << (stop_first ? " SIGTSTP, SIGCONT" : " SIGCONT, SIGTSTP")
                    << " " << us << " us apart: state " << state_of(job) << ", terminal "
                    << (raw_input(t->settings(), t->first_settings()) ? "raw" : "not raw");
    }
  }
  if (state_of(job) == 'T') kill(job, SIGCONT);
  // The keys and then q, apart: q gives up what the device has not yet taken.
  t->type("still");
  EXPECT_EQ(port_->receive(5), "still");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
}

// With -r the terminal stays raw while the device is away, and the messages start lines.
// What is typed meanwhile goes to the device once it is back; the commands run at once.
TEST_F(Console, WithReconnectTheTerminalStaysRawWhileTheDeviceIsAway) {
  auto t = start({"-r"});
  port_->unplug();
  EXPECT_TRUE(shows(*t, kGone)) << t->screen;
  EXPECT_TRUE(raw_input(t->settings(), t->first_settings()));
  t->type("x\x03");
  command(*t, "\x14l",
          "rs232term: the lines can not be read (the device is away); " + kPort + "\r\n");
  port_->plug();
  port_->change_node();
  EXPECT_TRUE(shows(*t, "rs232term: Device /dev/ttyUSB0 is back\r\n")) << t->screen;
  EXPECT_EQ(port_->receive(2), "x\x03");
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
}

TEST_F(Console, QQuitsWhileTheDeviceIsAway) {
  auto t = start({"-r"});
  port_->unplug();
  EXPECT_TRUE(shows(*t, kGone)) << t->screen;
  t->type("lost\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_EQ(t->screen, kStartLine + kGone + "\r\n");
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
}

// Types all of keys, however slowly the program reads them; false when it stops reading.
bool type_all(Terminal& t, const std::string& keys) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (size_t at = 0; at < keys.size();) {
    const ssize_t n = write(t.master(), keys.data() + at, std::min<size_t>(keys.size() - at, 4096));
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    t.read_until([] { return true; });
    pollfd p{t.master(), POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return true;
}

std::string keys_of(size_t size) {
  std::string keys;
  for (size_t i = 0; keys.size() < size; ++i) keys += "key" + std::to_string(i) + " ";
  keys.resize(size);
  return keys;
}

// The device's side stops its output (tcflow(3)), as a board stuck in a loop or a line
// held by flow control does: the program's writes to it then go nowhere.
class Held {
 public:
  explicit Held(const vport::Port& port)
      : fd_(open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    tcflow(fd_, TCOOFF);
  }
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void release() {
    if (fd_ == -1) return;
    tcflow(fd_, TCOON);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A paste of 64 KiB to a device that takes nothing is kept, and reaches it whole, once, in
// order, when it takes bytes again; past that room the keys are counted, said once, and
// not sent, and Ctrl-T q still quits at once, sending nothing typed after it.
TEST_F(Console, TheCommandKeyIsHeardWhateverTheDeviceTakes) {
  auto t = start();
  std::optional<Held> held(std::in_place, *port_);
  const std::string paste = keys_of(64 * 1024);
  ASSERT_TRUE(type_all(*t, paste)) << "the program stopped reading the keyboard";
  const std::string held_line =
      "rs232term: the device has taken nothing typed for 2 s; Ctrl-T q quits\r\n";
  EXPECT_TRUE(t->read_until([&] { return t->screen.find(held_line) != std::string::npos; }));
  held.reset();
  EXPECT_TRUE(port_->receive(paste.size(), 5000) == paste);

  held.emplace(*port_);
  ASSERT_TRUE(type_all(*t, keys_of(100 * 1024)));
  const std::string not_taking = "rs232term: the device is not taking input: ";
  EXPECT_TRUE(t->read_until([&] { return t->screen.find(not_taking) != std::string::npos; }))
      << t->screen;
  ASSERT_TRUE(type_all(*t, "\x14q after q"));
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_EQ(count(t->screen, not_taking), 1u) << t->screen;
  const std::string said = t->screen.substr(t->screen.find(not_taking));
  EXPECT_NE(said.find(" not sent; Ctrl-T q quits\r\n"), std::string::npos) << said;
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
  held.reset();
  const std::string got = port_->receive(200 * 1024, 500);
  EXPECT_EQ(got.find("after"), std::string::npos);
  EXPECT_TRUE(keys_of(100 * 1024).compare(0, got.size(), got) == 0) << got.size();
}

// Ctrl-T q is heard while standard output, a pipe nobody reads, takes none of the device's
// bytes, and while the device is away (-r) after 8 KiB typed.
TEST_F(Console, QQuitsWhileStandardOutputOrTheDeviceHoldsTheRun) {
  const std::string fifo = "/tmp/rs232term-console-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int unread = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  {
    Terminal t({"sh", "-c", "exec rs232term -i -p ttyUSB0 -f none > " + fifo});
    ASSERT_TRUE(shows(t, kStartLine)) << t.screen;
    // The device sends until nothing more goes: the pipe, the program and the line are full.
    for (pollfd room{port_->master(), POLLOUT, 0}; poll(&room, 1, 300) == 1; room.revents = 0) {
      port_->send(std::string(256, 'x'));
    }
    ASSERT_TRUE(type_all(t, "\x14q"));
    EXPECT_EQ(t.wait(), 0) << t.screen;
    EXPECT_TRUE(same_settings(t.settings(), t.first_settings()));
  }
  close(unread);
  unlink(fifo.c_str());

  auto t = start({"-r"});
  port_->unplug();
  ASSERT_TRUE(shows(*t, kGone)) << t->screen;
  ASSERT_TRUE(type_all(*t, keys_of(8 * 1024) + "\x14q"));
  EXPECT_EQ(t->wait(), 0) << t->screen;
  EXPECT_TRUE(same_settings(t->settings(), t->first_settings()));
}

// With hardware flow control and CTS off at the start, the start line says why nothing
// will move, and the held notice names CTS.
TEST_F(Console, CtsOffIsSaidAtTheStartAndWhenKeysAreHeld) {
  const std::string start_line =
      "rs232term: /dev/ttyUSB0 at 115200 8N1, hardware flow control; CTS is off: nothing is "
      "sent until the device raises it; -f none for a 3-wire cable; Ctrl-T q quits, Ctrl-T h "
      "for help\r\n";
  auto t = start({"-f", "hardware"}, false, start_line);
  EXPECT_EQ(t->screen, start_line);
  Held held(*port_);
  t->type("ls\r");
  EXPECT_TRUE(shows(*t,
                    "rs232term: the device has taken nothing typed for 2 s: CTS is off; "
                    "Ctrl-T q quits\r\n"))
      << t->screen;
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  // CTS on: no word of it.
  port_->update([](vport_state& s) { s.modem |= TIOCM_CTS; });
  auto again = start({"-f", "hardware"}, false,
                     "rs232term: /dev/ttyUSB0 at 115200 8N1, hardware flow control; Ctrl-T q "
                     "quits, Ctrl-T h for help\r\n");
  again->type("\x14q");
  EXPECT_EQ(again->wait(), 0) << again->screen;
  EXPECT_EQ(count(again->screen, "CTS"), 0u) << again->screen;
}

TEST_F(Console, WithoutATerminalMinusIIsRefusedAndTheDeviceIsUntouched) {
  const vport::Result r = vport::run({"-i", "-p", "ttyUSB0", "-f", "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Standard input is not a terminal: -i needs one\n");
  const vport_state st = port_->state();
  EXPECT_EQ(std::string(st.calls), "");
  EXPECT_EQ(st.tcsetattr_calls, 0u);
  EXPECT_FALSE(port_->locked());
}

// A board's console: bash on a terminal of its own, joined to the port by a cable.
class Board : public Console {
 protected:
  // rs232term first, then the board: a device nobody has opened would echo the shell's
  // prompt back into the shell.
  std::unique_ptr<Terminal> start() {
    auto t = Console::start();
    board_.emplace(std::vector<std::string>{"env", "PS1=board$ ", "TERM=dumb", "bash", "--norc",
                                            "--noprofile", "-i"});
    cable_.emplace(port_->master(), board_->master());
    return t;
  }

  std::optional<Terminal> board_;
  std::optional<vport::Cable> cable_;
};

// The name of the board's foreground job, once it is one of the shell's own.
std::string foreground_command(const Terminal& board) {
  const pid_t job = board.foreground();
  if (job <= 0 || job == board.pid()) return "";
  std::ifstream comm("/proc/" + std::to_string(job) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST_F(Board, CtrlCInterruptsTheBoardsCommandAndTheRunGoesOn) {
  auto t = start();
  t->type("\r");
  ASSERT_TRUE(shows(*t, "board$ ")) << t->screen;
  t->type("sleep 100\r");
  ASSERT_TRUE(t->read_until([&] { return foreground_command(*board_) == "sleep"; })) << t->screen;
  const size_t typed = t->screen.size();
  t->type("\x03");
  // The prompt again, with the shell the board's foreground once more.
  EXPECT_TRUE(t->read_until([&] {
    return t->screen.find("board$ ", typed) != std::string::npos &&
           board_->foreground() == board_->pid();
  })) << t->screen;
  EXPECT_NE(state_of(t->pid()), 'Z');
  t->type("echo still $((6 * 7))\r");
  EXPECT_TRUE(shows(*t, "still 42")) << t->screen;
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

TEST_F(Board, ANoEchoPromptShowsNothingOfWhatIsTyped) {
  auto t = start();
  t->type("\r");
  ASSERT_TRUE(shows(*t, "board$ ")) << t->screen;
  t->type("read -s -p 'Password: ' pw; echo \"[$pw]\"\r");
  // The prompt, once the board's terminal echoes no more.
  ASSERT_TRUE(t->read_until([&] {
    const std::string& s = t->screen;
    return s.size() > 10 && s.compare(s.size() - 10, 10, "Password: ") == 0 &&
           (board_->settings().c_lflag & ECHO) == 0;
  })) << t->screen;
  t->type("hunter2\r");
  EXPECT_TRUE(shows(*t, "[hunter2]")) << t->screen;
  EXPECT_EQ(count(t->screen, "hunter2"), 1u) << t->screen;
  t->type("\x14q");
  EXPECT_EQ(t->wait(), 0) << t->screen;
}

}  // namespace

// SPDX-License-Identifier: MIT
// The README's recipes, each run as it shows it by a shell on a terminal the test holds as
// the user's, with rs232term on a virtual /dev/ttyUSB0: single keystrokes, the pipes to a
// log, timestamps and a hex view, and the port shared over TCP.
#include "term_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SOURCE_DIR
#error "SOURCE_DIR names the checkout, whose README and man page show the recipes"
#endif

namespace {

using vport::Terminal;

const std::string kRawKeys =
    "s=$(stty -g); stty -icanon -echo min 1; rs232term -p ttyUSB0 -f none; stty \"$s\"";
const std::string kSocat =
    "socat TCP-LISTEN:7000,reuseaddr,fork EXEC:'rs232term -p ttyUSB0 -f none'";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a man page's example lines as a reader copies them.
std::string man_text(std::string page) {
  const std::pair<std::string, std::string> escapes[] = {
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\e", "\\"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = 0; (at = page.find(from, at)) != std::string::npos; at += to.size()) {
      page.replace(at, from.size(), to);
    }
  }
  return page;
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Outside CI, a tool that is not installed skips the test that needs it.
#define REQUIRE_TOOL(tool, package)                                                 \
  do {                                                                              \
    if (!installed(tool)) {                                                         \
      if (std::getenv("CI") != nullptr) FAIL() << (tool) << " is missing in CI";    \
      GTEST_SKIP() << (tool) << " is missing (Debian package " << (package) << ")"; \
    }                                                                               \
  } while (0)

class Recipes : public TermPortTest {
 protected:
  // The port given back, where the shell may end before the rs232term it started has
  // stopped: the lock goes last.
  void expect_port_given_back(Terminal& t) {
    EXPECT_TRUE(t.read_until([&] { return !port_->locked(); })) << t.screen;
    expect_restored();
  }

  TempDir dir_{"recipes_test"};
};

// The line runs at a prompt with job control, where Ctrl-C reaches rs232term alone, and in
// a bash script, where it reaches the shell too. Each shell's start-up file wraps
// rs232term in a function that keeps its exit status, so that the line runs as shown.
TEST_F(Recipes, SingleKeystrokesReachTheDeviceAtOnceAndCtrlCGivesTheTerminalBack) {
  const std::string rc = dir_.path() + "/rc";
  const std::string status = dir_.path() + "/status";
  std::ofstream(rc) << "rs232term() { command rs232term \"$@\"; set -- $?; echo \"$1\" > " << status
                    << "; return \"$1\"; }\n";
  const std::vector<std::vector<std::string>> shells = {
      {"bash", "--rcfile", rc, "-i", "-c", kRawKeys},
      {"env", "ENV=" + rc, "sh", "-i", "-c", kRawKeys},
      {"env", "BASH_ENV=" + rc, "bash", "-c", kRawKeys},
  };
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell[0] + " " + shell[1] + " " + shell[2] + " " + shell[3]);
    port_->update([](vport_state& s) { s = vport_state{}; });
    unlink(status.c_str());
    Terminal t(shell);
    wait_open(t);
    // Each key on its own, not echoed; Ctrl-D is a byte like any other, Enter a newline.
    for (const auto& [key, sent] : {std::pair{"a", "a"}, {"\x04", "\x04"}, {"\r", "\n"}}) {
      t.type(key);
      EXPECT_EQ(port_->receive(1), sent);
    }
    port_->send("ok\n");
    ASSERT_TRUE(t.read_until([&] { return t.screen.find("ok\r\n") != std::string::npos; }))
        << t.screen;
    t.type("\x03");
    EXPECT_EQ(t.wait(), 0) << t.screen;
    EXPECT_EQ(read_file(status), "0\n");
    EXPECT_EQ(t.screen, "ok\r\n\r\n");  // and the newline of the orderly stop
    expect_same_settings(t.settings(), t.first_settings());
    expect_restored();
  }
}

// The far end of `ssh -t host rs232term ...`: the program on a terminal that hangs up
// when the connection drops.
TEST_F(Recipes, ATerminalThatHangsUpStopsTheProgramAndFreesThePort) {
  Terminal t({"sh", "-c", "rs232term -p ttyUSB0 -f none"});
  wait_open(t);
  port_->send("login: ");
  ASSERT_TRUE(t.read_until([&] { return t.screen == "login: "; })) << t.screen;
  t.hang_up();
  EXPECT_NE(t.wait(), -1);
  expect_port_given_back(t);
}

struct PipeRecipe {
  const char* name;
  const char* line;
  const char* tool;     // the program it needs besides rs232term
  const char* package;  // that program's Debian package
  std::string sent;     // what the device sends
  std::string screen;   // a regular expression of all the screen then shows
};

// The screen's text without its colours: xxd 2024 (Debian 13) colours the hex it shows on a
// terminal, and the bytes shown are what the case checks.
std::string uncoloured(const std::string& screen) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  return std::regex_replace(screen, kColour, "");
}

// Names the case in test listings, rather than dumping its bytes.
void PrintTo(const PipeRecipe& r, std::ostream* os) {
  *os << r.line;
}

// 16 bytes of a row, then a short row that the row-wise filters hold back.
const std::string kRow = all_bytes().substr(0, 8) + all_bytes().substr(248);

const PipeRecipe kPipes[] = {
    {"log", "rs232term -p ttyUSB0 -f none | tee -a log", "tee", "coreutils",
     "U-Boot 2024.01\r\nboot> ", R"(U-Boot 2024\.01\r\r\nboot> )"},
    {"timestamps", "rs232term -p ttyUSB0 -f none | ts '%H:%M:%.S'", "ts", "moreutils",
     "one\r\ntwo\r\nthr", R"((\d\d:\d\d:\d\d\.\d{6} one\r\r\n)(\d\d:\d\d:\d\d\.\d{6} two\r\r\n))"},
    {"hex with od", "rs232term -p ttyUSB0 -f none | od -An -tx1 -v -w16", "od", "coreutils",
     kRow + "tail", R"( 00 01 02 03 04 05 06 07 f8 f9 fa fb fc fd fe ff\r\n)"},
    {"hex with xxd", "rs232term -p ttyUSB0 -f none | xxd", "xxd", "xxd", kRow + "tail",
     R"(00000000: 0001 0203 0405 0607 f8f9 fafb fcfd feff  \.{16}\r\n)"},
};

TEST(RecipeText, TheReadmeAndTheManPageShowTheLinesTheTestsRun) {
  const std::string readme = read_file(SOURCE_DIR "/README.md");
  const std::string man = man_text(read_file(SOURCE_DIR "/docs/rs232term.1"));
  std::vector<std::string> lines = {kRawKeys, kSocat};
  for (const PipeRecipe& r : kPipes) lines.emplace_back(r.line);
  for (const std::string& line : lines) {
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << line;
    EXPECT_NE(man.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

class PipeRecipes : public Recipes, public ::testing::WithParamInterface<PipeRecipe> {};

// At a prompt, as the user types them. Ctrl-C stops the whole pipeline; rs232term still
// gives the port back in order.
TEST_P(PipeRecipes, ShowWhatTheDeviceSends) {
  const PipeRecipe& r = GetParam();
  REQUIRE_TOOL(r.tool, r.package);
  const std::string log = dir_.path() + "/log";
  std::ofstream(log) << "earlier\n";
  Terminal t({"bash", "--norc", "-i", "-c", "cd " + dir_.path() + " && " + r.line});
  wait_open(t);
  port_->send(r.sent);
  const std::regex shown(r.screen);
  EXPECT_TRUE(t.read_until([&] { return std::regex_match(uncoloured(t.screen), shown); }))
      << t.screen;
  if (std::string(r.tool) == "tee") {
    EXPECT_TRUE(t.read_until([&] { return read_file(log) == "earlier\n" + r.sent; }))
        << read_file(log);
  }
  t.read_until([] { return false; }, 300);  // nothing more comes before the stop
  EXPECT_TRUE(std::regex_match(uncoloured(t.screen), shown)) << t.screen;
  t.type("\x03");
  EXPECT_NE(t.wait(), -1);
  expect_port_given_back(t);
}

INSTANTIATE_TEST_SUITE_P(Readme, PipeRecipes, ::testing::ValuesIn(kPipes), [](const auto& p) {
  std::string name = p.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
});

// A TCP client on this machine, or -1 while nobody listens at the port.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// A port number that nobody listens on now, as the kernel picks one.
int free_port() {
  const int port = vport::free_tcp_port();
  if (port == -1) throw std::runtime_error("no free TCP port");
  return port;
}

// What a client receives within timeout_ms, up to want bytes or the connection's close.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received receive(int fd, size_t want, int timeout_ms) {
  Received r;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(vport::scaled_ms(timeout_ms));
  while (r.bytes.size() < want && !r.closed && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) r.bytes.append(buf, static_cast<size_t>(n));
    r.closed = n == 0;
  }
  return r;
}

// The server on the user's terminal, a free port in place of 7000; each client is a
// connection of the test's.
TEST_F(Recipes, SocatSharesThePortWithOneClientAtATime) {
  REQUIRE_TOOL("socat", "socat");
  const int tcp = free_port();
  std::string line = kSocat;
  line.replace(line.find("7000"), 4, std::to_string(tcp));
  Terminal server({"sh", "-c", line});
  int first = -1;
  ASSERT_TRUE(server.read_until([&] { return (first = connect_to(tcp)) != -1; })) << server.screen;
  wait_open(server);
  const std::string all = all_bytes();
  port_->send(all);
  EXPECT_EQ(receive(first, all.size(), 2000).bytes, all);
  ASSERT_EQ(write(first, all.data(), all.size()), ssize_t(all.size()));
  EXPECT_EQ(port_->receive(all.size()), all);

  // A second client while the first holds the port: let go at once, and the server's
  // terminal says why.
  const int second = connect_to(tcp);
  ASSERT_NE(second, -1);
  const Received refused = receive(second, 4096, 2000);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  close(second);
  const std::string why =
      "Another process has locked the comport.: Resource temporarily unavailable\r\n"
      "Can not open serial port /dev/ttyUSB0\r\n";
  EXPECT_TRUE(server.read_until([&] { return server.screen.find(why) != std::string::npos; }))
      << server.screen;
  port_->send("still yours");
  EXPECT_EQ(receive(first, 11, 2000).bytes, "still yours");

  // Once the first leaves, socat ends its rs232term, and the port is the next one's.
  close(first);
  expect_port_given_back(server);
  port_->update([](vport_state& s) { s = vport_state{}; });
  const int third = connect_to(tcp);
  ASSERT_NE(third, -1);
  wait_open(server);
  ASSERT_EQ(write(third, "AT\r", 3), 3);
  EXPECT_EQ(port_->receive(3), "AT\r");
  port_->send("OK\r\n");
  EXPECT_EQ(receive(third, 4, 2000).bytes, "OK\r\n");

  // Ctrl-C on the server's terminal stops socat and the rs232term it runs.
  server.type("\x03");
  EXPECT_NE(server.wait(), -1) << server.screen;
  expect_port_given_back(server);
  close(third);
}

}  // namespace

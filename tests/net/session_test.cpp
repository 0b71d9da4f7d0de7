// SPDX-License-Identifier: MIT
// The remote port's connection and negotiation, in-process, against ser2net serving a virtual
// port and against the kit's fake server: what reaches the device, and the exact messages.
#include "kernel_rates.h"
#include "net/remote.h"
#include "net_kit.h"

namespace {

using netkit::FakeServer;
using netkit::Ser2net;

remote::Address address_of(const std::string& text) {
  remote::Address a;
  EXPECT_TRUE(remote::parse(text.c_str(), &a)) << text;
  return a;
}

remote::Wanted wanted(long rate, const char* mode = "8N1", bool hardware = false,
                      bool keep = false) {
  remote::Wanted w;
  w.rate = rate;
  std::snprintf(w.mode, sizeof w.mode, "%s", mode);
  w.hardware_flow = hardware;
  w.keep_lines = keep;
  return w;
}

// What the session reads within ms, until want bytes came.
std::string read_for(remote::Session& s, size_t want, int ms = 3000) {
  // Collects until want bytes have come or ms milliseconds have passed, so it can return fewer
  // than want; a negative read ends the loop early and keeps what came before it.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    // Polls only when the session holds no decoded data of its own, because bytes already inside
    // the session would not make the socket readable; the 10 ms wait lets the deadline be checked
    // often.
    pollfd p{s.fd(), s.events(false), 0};
    if (!s.holds_data()) poll(&p, 1, 10);
    uint8_t buf[4096];
    const int n = s.read(buf, sizeof buf);
    if (n < 0) break;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return got;
}

// Hands the bytes over in pieces of at most 4096; a write that takes 0 bytes waits up to 10 ms for
// the events the session asks for writing, then retries. ASSERT_GE leaves the function at the
// first negative write.
void write_all(remote::Session& s, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const int n = s.write(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                          static_cast<int>(std::min<size_t>(bytes.size() - at, 4096)));
    ASSERT_GE(n, 0) << std::strerror(errno);
    at += static_cast<size_t>(n);
    if (n == 0) {
      pollfd p{s.fd(), s.events(true), 0};
      poll(&p, 1, 10);
    }
  }
  // Drains until flush reports everything gone and the session no longer wants POLLOUT, so the
  // caller can check the device's side right after this returns.
  while (!s.flush() || s.events(false) & POLLOUT) {
    pollfd p{s.fd(), POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

// Each accepted text must give its kind, bare host and shown form: leading zeros of the port are
// dropped (007 shows as 7), and an IPv6 host needs brackets and keeps them only in the shown form.
// A missing host or port, a port of 0 or above 65535, a non-digit in the port and an unknown
// scheme are all refused.
TEST(RemoteAddress, SchemesHostsAndPortsAreReadOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    remote::Kind kind;
    const char* host;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"rfc2217://127.0.0.1:7001", true, remote::Kind::rfc2217, "127.0.0.1", "127.0.0.1:7001"},
      {"telnet://exporter:2000", true, remote::Kind::telnet, "exporter", "exporter:2000"},
      {"tcp://[::1]:65535", true, remote::Kind::tcp, "::1", "[::1]:65535"},
      {"tcp://host:007", true, remote::Kind::tcp, "host", "host:7"},
      {"rfc2217://host", false, {}, "", ""},
      {"rfc2217://:7001", false, {}, "", ""},
      {"rfc2217://host:0", false, {}, "", ""},
      {"rfc2217://host:65536", false, {}, "", ""},
      {"rfc2217://host:7x", false, {}, "", ""},
      {"rfc2217://::1:7001", false, {}, "", ""},
      {"rfc2217://[::1]7001", false, {}, "", ""},
      {"ssh://host:22", false, {}, "", ""},
  };
  for (const Case& c : cases) {
    remote::Address a;
    EXPECT_EQ(remote::parse(c.text, &a), c.ok) << c.text;
    // A refused text's fields are left unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(a.kind, c.kind) << c.text;
    EXPECT_STREQ(a.host, c.host);
    EXPECT_STREQ(a.shown, c.shown);
  }
  EXPECT_TRUE(remote::is_remote("tcp://x"));
  EXPECT_FALSE(remote::is_remote("/dev/ttyUSB0"));
}

// Every rate of the table reaches the device as it is (termios2, BOTHER where need be).
TEST(RemoteSer2net, EachRateOfTheTableIsSetOnTheDevice) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  // Each rate opens a new session against the same server; kernel_rates reads the device's output
  // and input rates, and both must equal the asked rate, including non-standard ones such as 74880
  // and 250000.
  for (const long rate : {9600L, 74880L, 115200L, 250000L, 1000000L}) {
    remote::Session s;
    ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(rate))) << s.why();
    EXPECT_EQ(kernel_rates(port.master()).out, static_cast<unsigned>(rate));
    EXPECT_EQ(kernel_rates(port.master()).in, static_cast<unsigned>(rate));
    EXPECT_EQ(std::string(s.settings()), std::to_string(rate) + " 8N1");
    s.close(true);
  }
}

// Each mode is paired with the termios bits it must leave in the device's last set cflag;
// lower-case modes such as "5n2" are accepted as well.
TEST(RemoteSer2net, FramesAndFlowControlReachTheDevice) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  struct Case {
    const char* mode;
    bool hardware;
    unsigned size, parity, stop, flow;
  };
  const std::vector<Case> cases = {
      {"8N1", false, CS8, 0, 0, 0},
      {"7E1", false, CS7, PARENB, 0, 0},
      {"8O2", true, CS8, PARENB | PARODD, CSTOPB, CRTSCTS},
      {"5n2", false, CS5, 0, CSTOPB, 0},
      {"6e1", true, CS6, PARENB, 0, CRTSCTS},
  };
  for (const Case& c : cases) {
    remote::Session s;
    ASSERT_TRUE(
        s.open(address_of("rfc2217://" + server.address()), wanted(115200, c.mode, c.hardware)))
        << s.why();
    // Masking compares only the size, parity, stop and flow groups, so other cflag bits ser2net
    // sets do not matter.
    const unsigned cflag = port.state().tcsets_cflag;
    EXPECT_EQ(cflag & CSIZE, c.size) << c.mode;
    EXPECT_EQ(cflag & (PARENB | PARODD), c.parity) << c.mode;
    EXPECT_EQ(cflag & CSTOPB, c.stop) << c.mode;
    EXPECT_EQ(cflag & CRTSCTS, c.flow) << c.mode;
    s.close(true);
  }
}

TEST(RemoteSer2net, LinesAreRaisedAtTheOpenLoweredAtTheCloseAndKeptWithK) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(115200))) << s.why();
  // Both lines are raised on the device by the open itself, and the session's own view agrees.
  EXPECT_EQ(port.state().modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  EXPECT_TRUE(s.dtr());
  EXPECT_TRUE(s.rts());
  // control returns the value the server answered, which must be the asked one for each line
  // change.
  EXPECT_EQ(s.control(comport::kDtrOff), comport::kDtrOff);
  EXPECT_EQ(port.state().modem & TIOCM_DTR, 0);
  EXPECT_FALSE(s.dtr());
  EXPECT_EQ(s.control(comport::kRtsOff), comport::kRtsOff);
  EXPECT_EQ(s.control(comport::kDtrOn), comport::kDtrOn);
  EXPECT_EQ(s.control(comport::kRtsOn), comport::kRtsOn);
  const vport_state before = port.state();
  s.close(true);
  // DTR and RTS lowered by the close (ser2net may raise them again as it leaves the device).
  EXPECT_GE(port.state().tiocmset_calls, before.tiocmset_calls + 2);

  // The second session asks to keep the lines; its own open and close add no tiocmset of their own
  // beyond ser2net's.
  const unsigned sets = port.state().tiocmset_calls;
  remote::Session kept;
  ASSERT_TRUE(
      kept.open(address_of("rfc2217://" + server.address()), wanted(115200, "8N1", false, true)))
      << kept.why();
  kept.close(false);
  EXPECT_LE(port.state().tiocmset_calls, sets + 1);  // at most ser2net's own at its open
}

TEST(RemoteSer2net, BreakIsSentAndItsOffAcceptedAsTheServerAnswersIt) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(115200))) << s.why();
  // Snapshot, so that exactly one ended break is counted for this test.
  const unsigned ends = port.state().break_ends;
  EXPECT_EQ(s.control(comport::kBreakOn), comport::kBreakOn);
  EXPECT_EQ(port.state().break_on, 1);
  usleep(250000);
  const int off = s.control(comport::kBreakOff);
  EXPECT_TRUE(off == comport::kBreakOff || off == comport::kBreakOn) << off;  // 4.3 answers 5
  const vport_state st = port.state();
  EXPECT_EQ(st.break_on, 0);
  EXPECT_EQ(st.break_ends, ends + 1);
  // The break lasted as long as the session held it (about 250 ms), with slack for scheduling.
  EXPECT_GE(st.break_ns, 240000000LL);
  EXPECT_LT(st.break_ns, 400000000LL);
  s.close(true);
}

// Covers every byte value, a long run of 0xFF (telnet's IAC, so doubling must hold across write
// pieces), and the CR LF, CR and NUL bytes that telnet treats specially. Each scheme gets its own
// server whose accepter matches it, serving the same virtual port.
TEST(RemoteSer2net, Every256ByteValueAndRunsOfFFCrossBothWaysUnchanged) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The NUL is built with std::string because a "\0" literal would be an empty C string and add
  // nothing.
  all += std::string(300, '\xff') + "\r\n\r" + std::string(1, '\0') + "end";
  for (const auto* scheme : {"rfc2217://", "telnet://", "tcp://"}) {
    Ser2net::Config config{port.path()};
    config.accepter = std::string(scheme) == "rfc2217://"  ? "telnet(rfc2217)"
                      : std::string(scheme) == "telnet://" ? "telnet"
                                                           : "";
    Ser2net own(config);
    remote::Session s;
    ASSERT_TRUE(s.open(address_of(scheme + own.address()), wanted(115200))) << s.why();
    write_all(s, all);
    EXPECT_EQ(port.receive(all.size()), all) << scheme;
    port.send(all);
    EXPECT_EQ(read_for(s, all.size()), all) << scheme;
    s.close(true);
  }
}

// One session object is reused across four failed opens; each failure's why text names what the
// far end turned out to be. The raw port must be recognised within 1.5 s, and the refused case
// also leaves errno as ECONNREFUSED.
TEST(RemoteSer2net, PlainTelnetRawBusyAndRefusedPortsSayWhatTheyAre) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net::Config plain{port.path()};
  plain.accepter = "telnet";
  Ser2net telnet_port(plain);
  remote::Session s;
  EXPECT_FALSE(s.open(address_of("rfc2217://" + telnet_port.address()), wanted(115200)));
  EXPECT_EQ(std::string(s.why()),
            telnet_port.address() + " does not do RFC 2217: a plain telnet port? use telnet://");
  telnet_port.stop();

  Ser2net::Config raw{port.path()};
  raw.accepter = "";
  Ser2net raw_port(raw);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.open(address_of("rfc2217://" + raw_port.address()), wanted(115200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(std::string(s.why()),
            raw_port.address() + " speaks no telnet: a raw TCP port? use tcp://");
  // Waiting briefly for one byte proves no negotiation bytes were written through to the board.
  EXPECT_EQ(port.receive(1, 300), "");  // no telnet byte reached the board
  raw_port.stop();

  Ser2net busy({port.path()});
  remote::Session first;
  ASSERT_TRUE(first.open(address_of("rfc2217://" + busy.address()), wanted(115200)));
  EXPECT_FALSE(s.open(address_of("rfc2217://" + busy.address()), wanted(115200)));
  EXPECT_EQ(std::string(s.why()), busy.address() + ": Port already in use");
  first.close(true);
  const std::string gone = busy.address();
  busy.stop();
  EXPECT_FALSE(s.open(address_of("rfc2217://" + gone), wanted(115200)));
  EXPECT_EQ(std::string(s.why()), gone + ": Connection refused");
  EXPECT_EQ(errno, ECONNREFUSED);
}

// A script maps each request's command and value to the bytes the fake answers with. An empty
// answer means silence; the rate is answered with four value bytes and other commands with one.
// The last case has no script: the fake's default answers, cut one byte per segment, against a
// rate whose 0xFF bytes must be doubled on the wire.
TEST(RemoteFake, WrongAndMissingAnswersEndTheOpenWithWhatTheServerRuns) {
  VPORT_REQUIRE();
  struct Case {
    const char* what;
    FakeServer::Script script;
    long rate;
    const char* mode;
    std::string want;  // after "ADDRESS "
  };
  const std::vector<Case> cases = {
      {"a rate other than asked",
       [](uint8_t c, uint32_t v) {
         return c == comport::kSetBaudrate ? FakeServer::answer(c, 115200, 4)
                                           : FakeServer::answer(c, v);
       },
       250000, "8N1", "runs 115200 8N1 instead of 250000 8N1"},
      {"a rate within 1 %",
       [](uint8_t c, uint32_t v) {
         // 252400 is 0.96 % above the asked 250000, within the 1 % the session accepts; the first
         // case's 115200 is far outside it.
         return c == comport::kSetBaudrate ? FakeServer::answer(c, 250000 + 2400, 4)
                                           : FakeServer::answer(c, v);
       },
       250000, "8N1", ""},
      {"a frame other than asked",
       [](uint8_t c, uint32_t v) {
         if (c == comport::kSetBaudrate) return FakeServer::answer(c, v, 4);
         // Data size 8 and parity 1 whatever was asked; the expected text shows this as 8N1, with
         // the asked "7e1" upper-cased.
         return FakeServer::answer(c, c == comport::kSetDatasize ? 8
                                      : c == comport::kSetParity ? 1
                                                                 : v);
       },
       9600, "7e1", "runs 9600 8N1 instead of 9600 7E1"},
      {"flow control refused",
       [](uint8_t c, uint32_t v) {
         if (c == comport::kSetBaudrate) return FakeServer::answer(c, v, 4);
         // A hardware flow request is answered as none; only this case asks for hardware flow (see
         // the hardware flag below).
         return FakeServer::answer(c,
                                   v == comport::kFlowHardware ? uint32_t{comport::kFlowNone} : v);
       },
       115200, "8N1", "runs no flow control instead of hardware flow control"},
      {"no answer to the stop size",
       [](uint8_t c, uint32_t v) {
         if (c == comport::kSetStopsize) return std::string();
         return FakeServer::answer(c, v, c == comport::kSetBaudrate ? 4 : 1);
       },
       115200, "8N1", "did not answer SET-STOPSIZE within 2 s"},
      {"answers split a byte a segment, IAC doubled", nullptr, static_cast<long>(0x00FF00FF), "8N1",
       ""},
  };
  for (const Case& c : cases) {
    FakeServer::Config config;
    config.script = c.script;
    // Splitting is used only for the script-less case.
    config.split = c.script == nullptr;
    FakeServer server(config);
    remote::Session s;
    const bool hardware = std::string(c.what) == "flow control refused";
    const bool ok =
        s.open(address_of("rfc2217://" + server.address()), wanted(c.rate, c.mode, hardware));
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << c.what << ": " << s.why();
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(std::string(s.why()), server.address() + " " + c.want) << c.what;
    }
  }
}

// A server refusing COM-PORT-OPTION yields the same message as ser2net's telnet-only accepter
// above.
TEST(RemoteFake, ARefusedComPortOptionIsAPlainTelnetPort) {
  VPORT_REQUIRE();
  FakeServer::Config refusing;
  refusing.com_port = false;
  FakeServer server(refusing);
  remote::Session s;
  EXPECT_FALSE(s.open(address_of("rfc2217://" + server.address()), wanted(115200)));
  EXPECT_EQ(std::string(s.why()),
            server.address() + " does not do RFC 2217: a plain telnet port? use telnet://");
}

TEST(RemoteFake, SuspendHoldsTheDataAndResumeLetsItGoLineStateChangesNothing) {
  VPORT_REQUIRE();
  FakeServer server(FakeServer::Config{});
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(115200))) << s.why();
  // The line state notification is consumed, and only the data after it is delivered.
  server.push(FakeServer::answer(comport::kNotifyLinestate, 0x10) + "a");
  EXPECT_EQ(read_for(s, 1), "a");
  // Once suspended, incoming data still flows, but write takes nothing and the session stops
  // asking for POLLOUT.
  server.push(FakeServer::answer(comport::kFlowSuspend, 0, 0));
  server.push("b");
  EXPECT_EQ(read_for(s, 1), "b");
  const uint8_t x[] = {'x'};
  EXPECT_EQ(s.write(x, 1), 0);
  EXPECT_EQ(s.events(true) & POLLOUT, 0);
  server.push(FakeServer::answer(comport::kFlowResume, 0, 0));
  // The resume notification itself delivers no data.
  EXPECT_EQ(read_for(s, 1, 300), "");
  EXPECT_EQ(s.write(x, 1), 1);
  // Waits up to about 1 s (100 × 10 ms) for the fake to receive the byte.
  for (int i = 0; i < 100 && server.data() != "x"; ++i) usleep(10000);
  EXPECT_EQ(server.data(), "x");
}

TEST(RemoteFake, ModemStateNotificationsAreKeptWithTheirTime) {
  VPORT_REQUIRE();
  FakeServer server(FakeServer::Config{});
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(115200))) << s.why();
  uint8_t bits = 0;
  timespec at{};
  // Before any notification there is no modem state to report.
  EXPECT_FALSE(s.modem_state(&bits, &at));
  // Split across segments, with IAC doubled in the value.
  const std::string note = FakeServer::answer(comport::kNotifyModemstate, 0xff);
  // Pushing byte by byte with 2 ms pauses makes the notification arrive in separate segments.
  for (char c : note) {
    server.push(std::string(1, c));
    usleep(2000);
  }
  server.push("z");
  // Reading the byte after the notification makes the session decode everything before it.
  EXPECT_EQ(read_for(s, 1), "z");
  ASSERT_TRUE(s.modem_state(&bits, &at));
  EXPECT_EQ(bits, 0xff);
}

}  // namespace

namespace {

// A deterministic pseudo-random stream from a linear congruential step, keeping each state's top
// byte; the same seed always gives the same bytes, so each direction uses its own seed.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

TEST(RemoteSer2net, FourMebibytesEachWayArriveByteExact) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net::Config config{port.path()};
  // Sets ser2net's buffer size for the transfer; 4 << 20 is 4194304 bytes each way at a 4000000
  // rate.
  config.bufsize = 4096;
  Ser2net server(config);
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(4000000))) << s.why();
  const std::string out = pattern(4 << 20, 1);
  std::string got;
  // The device side reads in its own thread, started before writing, so it drains while write_all
  // pushes; otherwise both buffers could fill and the write would stall.
  std::thread far([&] { got = port.receive(out.size(), 60000); });
  write_all(s, out);
  far.join();
  // EXPECT_TRUE on == keeps a failure message to the size instead of printing 4 MiB.
  EXPECT_TRUE(got == out) << got.size() << " bytes came";
  const std::string in = pattern(4 << 20, 2);
  std::thread sender([&] { port.send(in); });
  const std::string back = read_for(s, in.size(), 60000);
  sender.join();
  EXPECT_TRUE(back == in) << back.size() << " bytes came";
  s.close(true);
}

// After a kill the session sees no data, then a read of -1 with ECONNRESET or EPIPE. drop() clears
// the dead connection before reopening; reopening is refused while the server is down. After a
// restart the same address takes a fresh connection that sets the device rate again.
TEST(RemoteSer2net, AKilledServerIsAnEndAndARestartedOneTakesANewConnection) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(250000))) << s.why();
  server.kill();
  EXPECT_EQ(read_for(s, 1, 1000), "");
  uint8_t buf[16];
  EXPECT_EQ(s.read(buf, sizeof buf), -1);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
  s.drop();
  EXPECT_FALSE(s.open(address_of("rfc2217://" + server.address()), wanted(250000)));
  EXPECT_EQ(errno, ECONNREFUSED);
  server.start();
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(250000))) << s.why();
  EXPECT_EQ(kernel_rates(port.master()).out, 250000u);
  s.close(true);
}

TEST(RemoteSer2net, AStoppedServerIsFoundByTheProbe) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  remote::Session s;
  ASSERT_TRUE(s.open(address_of("rfc2217://" + server.address()), wanted(115200))) << s.why();
  // Probing is turned on before the server is paused, so the TCP connection stays open but nothing
  // answers.
  s.probe(true);
  server.pause();
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  // Each round sleeps only until the probe's next deadline, then tick lets the probe act; the 12 s
  // cap only keeps a failure from hanging the test.
  while (n >= 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
    timespec left{};
    ASSERT_TRUE(s.probe_left(left));
    pollfd p{s.fd(), s.events(false), 0};
    ppoll(&p, 1, &left, nullptr);
    s.tick();
    uint8_t buf[64];
    n = s.read(buf, sizeof buf);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The probe ends the connection with ETIMEDOUT between 7.9 and 9.5 s after the pause.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::milliseconds(9500));
  server.resume();
}

}  // namespace

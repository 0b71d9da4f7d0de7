// SPDX-License-Identifier: MIT
// The remote ports' test kit: Debian's ser2net started with a configuration of its own,
// listening on 127.0.0.1 only and serving a virtual port of the private /dev with the
// modem-line shim preloaded; and a small scripted RFC 2217 server on the program's own codec,
// for what ser2net never does.
#ifndef NET_KIT_H
#define NET_KIT_H

#include "net/comport.h"
#include "net/telnet.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace netkit {

constexpr const char* kSer2net = "/usr/sbin/ser2net";

// Skips where ser2net is missing (fails under CI), after the private /dev is in place.
#define SER2NET_REQUIRE()                                                                  \
  do {                                                                                     \
    VPORT_REQUIRE();                                                                       \
    if (access(netkit::kSer2net, X_OK) != 0) {                                             \
      if (std::getenv("CI") != nullptr) FAIL() << "no ser2net in CI";                      \
      GTEST_SKIP() << "ser2net is not installed (Debian package ser2net, tools/packages)"; \
    }                                                                                      \
  } while (0)

// A port of 127.0.0.1 that was free a moment ago: the kernel's choice for port 0.
inline int free_port() {
  const int port = vport::free_tcp_port();
  if (port == -1) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp, without connecting).
inline bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

// A client's connection to 127.0.0.1:port; -1 when refused.
inline int connect_to(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// What arrives on s within ms (until the peer closes, or want bytes came).
inline std::string receive(int s, int ms, size_t want = SIZE_MAX) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline void send_all(int s, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// ser2net serving one virtual port; stopped by its pid.
class Ser2net {
 public:
  struct Config {
    std::string device;                        // a path in the private /dev
    std::string accepter = "telnet(rfc2217)";  // or "telnet", or "" for raw tcp
    std::string serial = "115200n81,local";
    int max_connections = 1;
    int bufsize = 0;     // the buffers' size each way, 0 for ser2net's own (64)
    std::string yaml{};  // else a configuration of the test's own, @PORT@ for the port
  };

  explicit Ser2net(Config c) : config_(std::move(c)), port_(free_port()) {
    char dir[] = "/tmp/ser2net-kit.XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    std::ofstream cfg(dir_ + "/ser2net.yaml");
    if (!config_.yaml.empty()) {
      std::string own = config_.yaml;
      const std::string mark = "@PORT@";
      for (size_t at; (at = own.find(mark)) != std::string::npos;) {
        own.replace(at, mark.size(), std::to_string(port_));
      }
      cfg << own;
      cfg.close();
      start();
      return;
    }
    const std::string accepter =
        (config_.accepter.empty() ? "" : config_.accepter + ",") + "tcp,127.0.0.1";
    cfg << "connection: &kit\n"
        << "  accepter: " << accepter << "," << port_ << "\n"
        << "  options: {kickolduser: false, max-connections: " << config_.max_connections
        << ", chardelay: false";
    if (config_.bufsize > 0) {
      cfg << ", dev-to-net-bufsize: " << config_.bufsize
          << ", net-to-dev-bufsize: " << config_.bufsize;
    }
    cfg << "}\n  connector: serialdev," << config_.device << "," << config_.serial << "\n";
    cfg.close();
    start();
  }
  ~Ser2net() {
    stop();
    std::remove((dir_ + "/ser2net.yaml").c_str());
    std::remove((dir_ + "/ser2net.pid").c_str());
    std::remove((dir_ + "/ser2net.log").c_str());
    rmdir(dir_.c_str());
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return program_ ? program_->pid() : -1; }

  // Started on the same port again; waits until it listens.
  void start() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::string log = dir_ + "/ser2net.log";
    const int err = open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    vport::Program::Setup setup;
    setup.args = {"-n", "-u", "-c", dir_ + "/ser2net.yaml", "-P", dir_ + "/ser2net.pid"};
    setup.stdio = {null, null, err};
    program_ = std::make_unique<vport::Program>(setup, kSer2net);
    close(null);
    close(err);
    for (int i = 0; i < vport::scaled_ms(300) && !listening(port_); ++i) usleep(10000);
    if (!listening(port_)) {
      std::ifstream text(log);
      const std::string why((std::istreambuf_iterator<char>(text)), {});
      throw std::runtime_error("ser2net does not listen on " + address() + ": " + why);
    }
  }
  // SIGKILL, as a crash: the clients see EOF or a reset.
  void kill() {
    if (!program_) return;
    ::kill(program_->pid(), SIGKILL);
    program_->wait();
    program_.reset();
  }
  void stop() {
    if (!program_) return;
    ::kill(program_->pid(), SIGCONT);
    ::kill(program_->pid(), SIGTERM);
    if (program_->wait(3000) == -1) kill();
    program_.reset();
  }
  void pause() const { ::kill(program_->pid(), SIGSTOP); }
  void resume() const { ::kill(program_->pid(), SIGCONT); }

 private:
  Config config_;
  int port_;
  std::string dir_;
  std::unique_ptr<vport::Program> program_;
};

// A scripted RFC 2217 server on 127.0.0.1, one connection at a time, in a thread of its own.
// It greets as ser2net does, answers each COM-PORT-OPTION request with the value asked unless
// the script says otherwise, and records what it got.
class FakeServer : private telnet::Events {
 public:
  // An answer's bytes for a request (command, value), or "" for none; nullopt-like: a
  // script returning "=" answers as ser2net does.
  using Script = std::function<std::string(uint8_t command, uint32_t value)>;

  struct Config {
    std::string greeting = std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03", 12);
    bool com_port = true;  // DO COM-PORT-OPTION, else DONT
    Script script;         // nullptr: every request answered with its value
    bool split = false;    // each answer a byte a segment
  };

  explicit FakeServer(Config c) : config_(std::move(c)), codec_(false) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake server: no socket");
    }
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    done_ = true;
    if (write(wake_[1], "x", 1) != 1) std::abort();
    thread_.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Bytes to the client as they are (a notification, a suspend), in one segment each.
  void push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.push_back(bytes);
    if (write(wake_[1], "x", 1) != 1) std::abort();
  }
  // The data the client sent, IAC undoubled; the requests in order, as "NAME value".
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

  // A subnegotiation of option 44 from the server: command + 100, then value bytes.
  static std::string answer(uint8_t command, uint32_t value, size_t size = 1) {
    uint8_t body[5] = {static_cast<uint8_t>(command + comport::kServer)};
    for (size_t i = 0; i < size; ++i) {
      body[1 + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    }
    uint8_t out[24];
    const size_t n =
        telnet::encode_subnegotiation(telnet::kComPort, body, 1 + size, out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  void reply(const uint8_t* bytes, size_t n) override {
    send_all(client_, std::string(reinterpret_cast<const char*>(bytes), n));
  }
  void subnegotiation(uint8_t opt, const uint8_t* body, size_t n) override {
    if (opt != telnet::kComPort || n < 1) return;
    const uint8_t command = body[0];
    uint32_t value = 0;
    for (size_t i = 1; i < n && i <= 4; ++i) value = value << 8 | body[i];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::string(comport::name(command)) + " " + std::to_string(value));
    }
    std::string a = config_.script ? config_.script(command, value) : "=";
    if (a == "=") {
      const bool mask =
          command == comport::kSetModemstateMask || command == comport::kSetLinestateMask;
      a = mask ? "" : answer(command, value, command == comport::kSetBaudrate ? 4 : 1);
    }
    for (size_t at = 0; at < a.size() && config_.split; ++at) {
      send_all(client_, a.substr(at, 1));
      usleep(1000);
    }
    if (!config_.split) send_all(client_, a);
  }
  // Our side of the negotiation: the client's WILL COM-PORT-OPTION gets DO or DONT.
  void option(telnet::Side, uint8_t, bool, bool) override {}

  void serve() {
    while (!done_) {
      pollfd p[3] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {client_, POLLIN, 0}};
      if (poll(p, 3, 1000) <= 0) continue;
      if (p[1].revents != 0) {
        char c[64];
        if (read(wake_[0], c, sizeof c) < 0) std::abort();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& bytes : out_) send_all(client_, bytes);
        out_.clear();
      }
      if (p[0].revents != 0) {
        if (client_ != -1) close(client_);
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        codec_ = telnet::Codec(false);
        ++connections_;
        send_all(client_, config_.greeting);
      }
      if (client_ != -1 && p[2].revents != 0) {
        uint8_t buf[65536];
        const ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
          close(client_);
          client_ = -1;
          continue;
        }
        on_bytes(buf, static_cast<size_t>(n));
      }
    }
    if (client_ != -1) close(client_);
  }

  void on_bytes(uint8_t* buf, size_t n) {
    // WILL COM-PORT-OPTION is answered by the script's choice; the codec refuses the rest.
    for (size_t i = 0; i + 2 < n; ++i) {
      if (buf[i] == telnet::kIac && buf[i + 1] == telnet::kWill && buf[i + 2] == telnet::kComPort) {
        const char yes[] = {'\xff', config_.com_port ? '\xfd' : '\xfe', '\x2c'};
        send_all(client_, std::string(yes, 3));
        buf[i + 1] = telnet::kWont;  // so that the codec does not answer it again
      }
    }
    const size_t got = codec_.decode(buf, n, *this);
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(reinterpret_cast<const char*>(buf), got);
  }

  Config config_;
  telnet::Codec codec_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> out_;
  std::string data_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace netkit

#endif

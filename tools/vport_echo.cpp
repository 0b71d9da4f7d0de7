// SPDX-License-Identifier: MIT
// Runs rs232term on a virtual serial port whose far end is an echoing device, so that it
// can be tried without hardware: what is typed comes back as the device's answer.
#include "vport.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// How long the far end waits for bytes before it looks whether rs232term is still there.
constexpr int kEchoWaitMs = 50;
constexpr mode_t kDirMode = 0755;

// The device the command line names: the last of -p (a name below /dev) and -d (a path).
std::string device_path(const std::vector<std::string>& args) {
  std::string path = "/dev/ttyUSB0";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-p") path = "/dev/" + args[i + 1];
    if (args[i] == "-d") path = args[i + 1];
  }
  return path;
}

struct WayOut {
  bool interactive = false;  // -i
  char key = 'T';            // -e
};

// The letters of args[i] as getopt(3) reads them: a value follows its letter, in the same
// argument or as the next one (i then moved onto it).
void read_letters(const std::vector<std::string>& args, size_t& i, WayOut& w) {
  const std::string& a = args[i];
  for (size_t at = 1; at < a.size(); ++at) {
    if (a[at] == 'i') w.interactive = true;
    if (std::string("pbmftde").find(a[at]) == std::string::npos) continue;
    const std::string value = at + 1 < a.size()     ? a.substr(at + 1)
                              : i + 1 < args.size() ? args[++i]
                                                    : "";
    if (a[at] == 'e' && value.size() == 1) {
      w.key = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    }
    return;
  }
}

// How the user ends rs232term: Ctrl-C, or with -i the command key (-e) and q.
std::string way_out(const std::vector<std::string>& args) {
  WayOut w;
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-') read_letters(args, i, w);
  }
  return w.interactive ? std::string("Ctrl-") + w.key + " q ends rs232term"
                       : "Ctrl-C ends rs232term";
}

// A virtual device at path, its directories made; none where it cannot stand: outside the
// private /dev, or where that /dev keeps a node of its own (null, pts/).
std::unique_ptr<vport::Port> make_device(const std::string& path) {
  const std::string dev = "/dev/";
  if (path.rfind(dev, 0) != 0) return nullptr;
  const std::string name = path.substr(dev.size());
  if (name.empty() || name[0] == '/' || name.back() == '/' ||
      name.find("//") != std::string::npos || name.find("..") != std::string::npos) {
    return nullptr;
  }
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    mkdir((dev + name.substr(0, slash)).c_str(), kDirMode);
  }
  try {
    return std::make_unique<vport::Port>(name);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

int main(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string path = device_path(args);
  if (const std::string why = vport::enter(); !why.empty()) {
    std::fprintf(stderr, "try: no virtual serial port: %s\n", why.c_str());
    return 1;
  }

  // The device: its lines up as a modem's would be, its answer the same bytes. Where none
  // can be made, rs232term refuses the value itself; but a device node outside the private
  // /dev could be a real one, and is not handed on.
  const std::unique_ptr<vport::Port> port = make_device(path);
  struct stat node {};
  if (port == nullptr && path.rfind("/dev/", 0) != 0 && stat(path.c_str(), &node) == 0 &&
      (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode))) {
    std::fprintf(stderr, "try: %s is a device outside the private /dev; not opened\n",
                 path.c_str());
    return 1;
  }
  if (port != nullptr) {
    port->update([](vport_state& s) { s.modem = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; });
    std::fprintf(stderr, "try: %s is a virtual device that echoes; %s\n", path.c_str(),
                 way_out(args).c_str());
  }

  // Ctrl-C, without -i, is for rs232term; this process stays to answer until it has stopped.
  std::signal(SIGINT, SIG_IGN);
  vport::Program term({args, {0, 1, 2}, nullptr});
  for (;;) {
    int status = 0;
    if (waitpid(term.pid(), &status, port != nullptr ? WNOHANG : 0) == term.pid()) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (port == nullptr) continue;
    pollfd p{port->master(), POLLIN, 0};
    if (poll(&p, 1, kEchoWaitMs) == 1) {
      const std::string got = port->receive(4096, 0);
      if (!got.empty()) port->send(got);
    }
  }
}

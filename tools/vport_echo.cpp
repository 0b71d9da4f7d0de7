// Runs rs232term on a virtual serial port whose far end is an echoing device, so that it
// can be tried without hardware: what is typed comes back as the device's answer.
#include "vport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = "ttyUSB0";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-p") name = args[i + 1];
  }
  if (const std::string why = vport::enter(); !why.empty()) {
    std::fprintf(stderr, "try: no virtual serial port: %s\n", why.c_str());
    return 1;
  }

  // The device: its lines up as a modem's would be, its answer the same bytes.
  vport::Port port(name);
  port.update([](vport_state& s) { s.modem = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; });
  std::fprintf(stderr, "try: /dev/%s is a virtual device that echoes; Ctrl-C ends rs232term\n",
               name.c_str());

  // Ctrl-C is for rs232term; this process stays to answer until it has stopped.
  std::signal(SIGINT, SIG_IGN);
  vport::Program term({args, {0, 1, 2}, nullptr});
  for (;;) {
    int status = 0;
    if (waitpid(term.pid(), &status, WNOHANG) == term.pid()) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pollfd p{port.master(), POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      const std::string got = port.receive(4096, 0);
      if (!got.empty()) port.send(got);
    }
  }
}

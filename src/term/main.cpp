// SPDX-License-Identifier: MIT
// rs232term: standard input to a serial port, the port to standard output.

#include "bridge.h"
#include "console.h"
#include "listing.h"
#include "options.h"
#include "plumbing/messages.h"
#include "plumbing/output.h"
#include "plumbing/signals.h"
#include "plumbing/streams.h"
#include "plumbing/wait.h"
#include "reconnect.h"
#include "remote_port.h"
#include "tty_port.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace {

// Every exit after the open; -i's q gives up what the device has not taken, as a stop
// signal does.
void give_back(Port& port, int stdin_flags, bool quit) {
  give_back_terminal();
  if (quit) port.discard_output();
  port.close();
  restore_input_flags(stdin_flags);
}

void report(const Bridge& b) {
  if (b.failure_errno != 0) {
    say("%s: %s\n", b.failure, std::strerror(b.failure_errno));
  } else {
    say("%s\n", b.failure);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Fixed messages, whatever the locale.
  std::setlocale(LC_ALL, "C");
  // The stop signals only set sig_flag.
  catch_stop_signals();
  // The layer's messages as the program's own.
  hear_layer_messages();
  // The options, checked.
  Settings settings = read_command_line(argc, argv);
  // -l: the ports listed.
  if (settings.list) return list_ports();

  // Stand-ins for closed standard descriptors.
  bool stdin_held = false;
  if (!hold_standard_descriptors(stdin_held)) {
    say("Can not open /dev/null in place of a closed standard stream: %s\n", std::strerror(errno));
    return 1;
  }
  // The port: a tty, or a serial port on another host.
  std::optional<TtyPort> tty;
  std::optional<RemotePort> remote;
  Port& port = settings.remote ? static_cast<Port&>(remote.emplace(settings))
                               : static_cast<Port&>(tty.emplace(settings));
  const Port::Open opened = port.open();
  if (opened == Port::Open::failed) return 1;
  // A closed standard input was held for the open only.
  if (stdin_held) close(STDIN_FILENO);
  Bridge b{settings, port};

  // Standard input non-blocking; -i leaves the terminal's file flags alone, so that even a
  // SIGKILL leaves nothing but the raw mode.
  int stdin_flags = -1;
  Pass pass = settings.interactive || make_input_nonblocking(stdin_flags)
                  ? Pass::go_on
                  : fail(b, "fcntl() returned an error", errno);
  // -i: the terminal raw.
  if (pass == Pass::go_on && !start_console(settings, port)) {
    pass = fail(b, "Can not put the terminal in raw input mode", errno);
  }

  // -r: a device not there at the open is waited for.
  if (pass == Pass::go_on && opened == Port::Open::absent) pass = come_first(b);

  // The bridge; with -r, a device that has gone is waited for.
  while (pass == Pass::go_on) {
    pass = bridge_pass(b);
    if (pass == Pass::gone) pass = come_back(b);
  }

  // The one failure exit, or the orderly stop; a stop signal other than SIGINT then ends
  // the process.
  const bool failed = pass == Pass::failed;
  if (failed) {
    give_back_terminal();
    report(b);
  }
  give_back(port, stdin_flags, pass == Pass::quit);
  if (!failed && (!settings.interactive || output_is_terminal())) put_newline();
  if (sig_flag != 0 && stop_signal != SIGINT) end_by_signal(stop_signal);
  return failed ? 1 : 0;
}

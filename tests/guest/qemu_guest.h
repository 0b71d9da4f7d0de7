// SPDX-License-Identifier: MIT
// A qemu guest for the tiers that run on real drivers: an initramfs of busybox, the static
// guest programs, kernel modules and an /init, booted under TCG with one device (the 8250's
// ttyS1, a USB serial adapter, an arm64 board's PL011) on a socket that the host holds as
// the far end of the line. The guest reports "@@UART" lines on its console (ttyS0 on x86).
#ifndef QEMU_GUEST_H
#define QEMU_GUEST_H

#include "marker_hex.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <elf.h>

namespace qemu {

// The emulated machine. The defaults are the x86 guest of the real-uart and usb-serial
// tiers, whose console is its first 8250.
struct Machine {
  std::string qemu = "qemu-system-x86_64";  // looked for on PATH
  std::string qemu_package = "qemu-system-x86";
  std::vector<std::string> board;  // qemu options that pick the board and its CPU
  // What busybox and the guest programs must be built for (e_machine): anything else
  // cannot run in the guest.
  unsigned elf_machine = EM_X86_64;
  // qemu options that give qemu's standard output to the guest device of the console,
  // ahead of the line's device, and the kernel's name of that console.
  std::vector<std::string> console_device = {"-serial", "stdio"};
  std::string console = "ttyS0";
  // Modules that the console's device needs, as paths relative to the kernel's folder.
  // Until they are loaded the kernel has no console to give /init, so /init loads them
  // first and takes the console for its standard streams then.
  std::vector<std::string> console_modules;
  // The environment variable that may name busybox, and the file otherwise; a relative
  // path is in the kernel's folder.
  const char* busybox_env = "RS232_UART_BUSYBOX";
  std::string busybox = "/bin/busybox";
};

// What a boot needs from the host. missing says why one of them cannot be had, naming
// the Debian package, or is empty.
struct Tools {
  Machine machine;  // its files resolved to paths on the host
  std::string qemu;
  std::string busybox;
  std::string kernel;
  std::string missing;
};
// kernel_env names the environment variable that may point at the kernel, kernel_default
// is where it is looked for otherwise, and kernel_hint says how to get one (and what comes
// with it, where the machine takes files from the kernel's folder).
Tools find_tools(const char* kernel_env, const std::string& kernel_default,
                 const std::string& kernel_hint, const Machine& machine = Machine{});

struct Marker {
  std::string name;
  std::map<std::string, std::string> fields;
  // The field's value, or "<no key>" so that a missing field fails any comparison.
  std::string operator[](const std::string& key) const;
  long number(const std::string& key) const;
  size_t trace_at = 0;  // how many lines of Run::trace came before this marker
};

struct Run {
  std::string error;  // empty when the guest got to the end of its /init in time
  std::vector<Marker> markers;
  // For each "ready case=X": the bytes that came over the line from then until the case's
  // report, which the guest prints only once its side of the line is drained.
  std::map<std::string, std::string> received;
  std::string console;
  std::string qemu_stderr;         // empty when Guest::trace puts it into the console
  std::vector<std::string> trace;  // qemu's trace events, in order with the markers
  std::string monitor;             // what qemu's monitor answered to AtReady::monitor
  double seconds = 0;              // from the start of qemu to its exit
};

// What the host does with its end of the line at a case's "@@UART ready case=X".
struct AtReady {
  std::string send;      // sent over the line
  int hold_ms = 0;       // then the line is left unread this long
  bool hang_up = false;  // or the host closes its end for good, the cable pulled
  // Commands for qemu's human monitor, each given this many ms after the marker: a device
  // unplugged and plugged in again is "device_del ID", then "device_add DRIVER,id=ID,...".
  std::vector<std::pair<int, std::string>> monitor;
};

struct Guest {
  std::vector<std::string> commands;  // shell lines: the body of /init
  // Executables, by their path in the guest and the file on the host: static, and built
  // for the machine, or the boot is refused.
  std::vector<std::pair<std::string, std::string>> programs;
  std::vector<std::string> modules;  // files on the host, loaded by /init in this order
  // qemu options that give the chardev "line" (the host's socket) to a guest device.
  std::vector<std::string> line_device;
  std::string append;  // kernel command line words besides the console's
  // qemu trace events (a -trace pattern). They join the console, so that each event
  // stands in order with the markers; a guest that waits for its console to drain after
  // each marker puts every event of its own before the marker that follows it.
  std::string trace;
  std::map<std::string, AtReady> at_ready;  // by case
  AtReady otherwise;                        // for the cases at_ready leaves out
};

Run boot(const Tools& tools, const Guest& guest, int timeout_ms);

}  // namespace qemu

#endif

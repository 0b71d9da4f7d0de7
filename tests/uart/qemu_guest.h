// A qemu guest on the kernel's 8250 driver: an initramfs of busybox, the static guest
// programs and an /init, booted under TCG with its ttyS1 on a socket that the host holds
// as the far end of the line. The guest reports "@@UART" lines on its console (ttyS0).
#ifndef QEMU_GUEST_H
#define QEMU_GUEST_H

#include "marker_hex.h"

#include <map>
#include <string>
#include <vector>

namespace uart {

// What a boot needs from the host. missing says why one of them cannot be had, naming
// the Debian package, or is empty.
struct Tools {
  std::string qemu;
  std::string busybox;
  std::string kernel;
  std::string missing;
};
Tools find_tools();

struct Marker {
  std::string name;
  std::map<std::string, std::string> fields;
  // The field's value, or "<no key>" so that a missing field fails any comparison.
  std::string operator[](const std::string& key) const;
  long number(const std::string& key) const;
};

struct Run {
  std::string error;  // empty when the guest got to the end of its /init in time
  std::vector<Marker> markers;
  // For each "ready case=X": the bytes that came over ttyS1 from then until the case's
  // report, which the guest prints only once its side of the line is drained.
  std::map<std::string, std::string> received;
  std::string console;
  std::string qemu_stderr;
  double seconds = 0;  // from the start of qemu to its exit
};

// Boots the guest with commands (shell lines) as the body of its /init. At each
// "@@UART ready case=X" the host sends to_guest over ttyS1.
Run boot(const Tools& tools, const std::vector<std::string>& commands, const std::string& to_guest,
         int timeout_ms);

}  // namespace uart

#endif

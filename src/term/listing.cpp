// SPDX-License-Identifier: MIT
#include "listing.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

namespace {

constexpr const char* kTtyClass = "/sys/class/tty";
constexpr const char* kById = "/dev/serial/by-id";
constexpr size_t kFieldSize = 256;

using Path = char[PATH_MAX];
using Field = char[kFieldSize];

// dir/name into out; false where it does not fit.
bool join(Path& out, const char* dir, const char* name) {
  const int n = std::snprintf(out, sizeof out, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// text into out, cut to fit.
void copy(Field& out, const char* text) {
  const size_t n = strnlen(text, sizeof out - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

const char* or_unknown(const char* text) {
  return text[0] != '\0' ? text : "-";
}

const char* last_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Cuts path at its last '/'; false when there is none left to cut.
bool up(char* path) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return false;
  *slash = '\0';
  return true;
}

// The first line of the sysfs attribute name in dir, "" where there is none.
void attribute(const char* dir, const char* name, Field& out) {
  out[0] = '\0';
  Path path;
  if (!join(path, dir, name)) return;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;
  if (std::fgets(out, sizeof out, f) == nullptr) out[0] = '\0';
  std::fclose(f);
  out[std::strcspn(out, "\n")] = '\0';
}

bool exists(const char* dir, const char* name) {
  Path path;
  return join(path, dir, name) && access(path, F_OK) == 0;
}

// The target of the link name in dir, "" where it is none.
void link_target(const char* dir, const char* name, Path& out) {
  Path path;
  const ssize_t n = join(path, dir, name) ? readlink(path, out, sizeof out - 1) : -1;
  out[n > 0 ? n : 0] = '\0';
}

// udev's by-id link to the device name, such as usb-FTDI_FT232R_USB_UART_A1-if00-port0.
void by_id_name(const char* tty, Field& out) {
  out[0] = '\0';
  dirent** links = nullptr;
  const int n = scandir(kById, &links, nullptr, versionsort);
  for (int i = 0; i < n; ++i) {
    Path target;
    link_target(kById, links[i]->d_name, target);
    if (out[0] == '\0' && std::strcmp(last_part(target), tty) == 0) {
      copy(out, links[i]->d_name);
    }
    std::free(links[i]);
  }
  std::free(links);
}

// The driver of a tty's device. Since Linux 6.5 the serial core puts a port and a
// controller device of its own bus (serial-base) between the tty and the UART's device.
void driver_of(const char* device, Field& out) {
  out[0] = '\0';
  Path dir;
  if (realpath(device, dir) == nullptr) return;
  do {
    Path driver;
    link_target(dir, "driver", driver);
    if (driver[0] == '\0') return;
    if (std::strstr(driver, "/serial-base/") == nullptr) {
      copy(out, last_part(driver));
      return;
    }
  } while (up(dir));
}

// The USB device a tty belongs to: the nearest directory above its device with idVendor;
// false for none.
bool usb_device_of(const char* device, Path& out) {
  if (realpath(device, out) == nullptr) return false;
  do {
    if (exists(out, "idVendor")) return true;
  } while (up(out));
  return false;
}

void print_port(const char* tty) {
  Path sys;
  Path path;
  Path device;
  if (!join(sys, kTtyClass, tty) || !join(path, "/dev", tty) || !join(device, sys, "device")) {
    return;
  }
  Field type;
  attribute(sys, "type", type);
  // Virtual terminals have no device; an 8250 row without a UART has the type 0.
  if (!exists(sys, "device") || std::strcmp(type, "0") == 0) return;
  for (char* c = path; *c != '\0'; ++c) {
    if (*c == '!') *c = '/';
  }
  Field by_id;
  Field driver;
  by_id_name(tty, by_id);
  driver_of(device, driver);
  std::printf("%s\t%s\t%s", path, or_unknown(by_id), or_unknown(driver));
  Path usb;
  if (usb_device_of(device, usb)) {
    Field vid;
    Field pid;
    Field maker;
    Field product;
    Field serial;
    attribute(usb, "idVendor", vid);
    attribute(usb, "idProduct", pid);
    attribute(usb, "manufacturer", maker);
    attribute(usb, "product", product);
    attribute(usb, "serial", serial);
    std::printf("\t%s:%s\t%s\t%s\t%s", vid, pid, or_unknown(maker), or_unknown(product),
                or_unknown(serial));
  }
  std::printf("\n");
}

}  // namespace

int list_ports() {
  dirent** ttys = nullptr;
  const int n = scandir(kTtyClass, &ttys, nullptr, versionsort);
  for (int i = 0; i < n; ++i) {
    if (ttys[i]->d_name[0] != '.') print_port(ttys[i]->d_name);
    std::free(ttys[i]);
  }
  std::free(ttys);
  return 0;
}

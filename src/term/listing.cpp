// SPDX-License-Identifier: MIT
#include "listing.h"

#include <array>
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
constexpr unsigned char kDel = 0x7f;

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

// The sysfs attribute name in dir without its last newline, cut to fit; "" where there is
// none. A newline or a NUL inside it is kept, to be shown escaped.
struct Text {
  char bytes[kFieldSize] = "";
  size_t size = 0;
};

void attribute(const char* dir, const char* name, Text& out) {
  out.size = 0;
  Path path;
  if (!join(path, dir, name)) return;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;
  out.size = std::fread(out.bytes, 1, sizeof out.bytes, f);
  std::fclose(f);
  if (out.size > 0 && out.bytes[out.size - 1] == '\n') --out.size;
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

// udev's by-id links by the device name they point to, such as ttyUSB0 to
// usb-FTDI_FT232R_USB_UART_A1-if00-port0; of several, the first in version order. Read once
// and sorted, so that the listing stays linear in the number of ports (but for the sort
// and the searches' logarithm), with the C library alone.
struct ByIdLink {
  Field device;      // the target's last part
  const char* link;  // the link's name, in the directory's entries
  int order;         // in version order
};

class ById {
 public:
  ById() {
    const int n = scandir(kById, &entries_, nullptr, versionsort);
    if (n <= 0) return;
    count_ = static_cast<size_t>(n);
    links_ = static_cast<ByIdLink*>(std::calloc(count_, sizeof(ByIdLink)));
    if (links_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) {
      Path target;
      link_target(kById, entries_[i]->d_name, target);
      copy(links_[i].device, target[0] != '\0' ? last_part(target) : "");
      links_[i].link = entries_[i]->d_name;
      links_[i].order = static_cast<int>(i);
    }
    std::qsort(links_, count_, sizeof(ByIdLink), by_device);
  }
  ~ById() {
    std::free(links_);
    for (size_t i = 0; i < count_; ++i) std::free(entries_[i]);
    std::free(entries_);
  }
  ById(const ById&) = delete;
  ById& operator=(const ById&) = delete;
  ById(ById&&) = delete;
  ById& operator=(ById&&) = delete;

  // The link's name for the device tty, "" for none.
  [[nodiscard]] const char* find(const char* tty) const {
    if (links_ == nullptr || tty[0] == '\0') return "";
    ByIdLink key{};
    copy(key.device, tty);
    key.order = -1;  // before every link of the device: the search lands on the first
    size_t low = 0;
    size_t high = count_;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (by_device(&links_[mid], &key) < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low < count_ && std::strcmp(links_[low].device, tty) == 0 ? links_[low].link : "";
  }

 private:
  static int by_device(const void* a, const void* b) {
    const auto* x = static_cast<const ByIdLink*>(a);
    const auto* y = static_cast<const ByIdLink*>(b);
    const int c = std::strcmp(x->device, y->device);
    return c != 0 ? c : x->order - y->order;  // small, never overflows
  }

  dirent** entries_ = nullptr;
  size_t count_ = 0;
  ByIdLink* links_ = nullptr;
};

// UTF-8's well-formed sequences by their first byte (Unicode's table 3-7): the range of
// the second byte, the others all continuation bytes. No overlong form, no surrogate,
// nothing past U+10FFFF, and here no C1 control either (U+0080 to U+009F, from C2 80).
struct Utf8Lead {
  unsigned char first_low, first_high, second_low, second_high;
  size_t length;
};
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xbf;
constexpr std::array<Utf8Lead, 9> kUtf8Leads = {{
    {0xc2, 0xc2, 0xa0, 0xbf, 2},
    {0xc3, 0xdf, 0x80, 0xbf, 2},
    {0xe0, 0xe0, 0xa0, 0xbf, 3},
    {0xe1, 0xec, 0x80, 0xbf, 3},
    {0xed, 0xed, 0x80, 0x9f, 3},
    {0xee, 0xef, 0x80, 0xbf, 3},
    {0xf0, 0xf0, 0x90, 0xbf, 4},
    {0xf1, 0xf3, 0x80, 0xbf, 4},
    {0xf4, 0xf4, 0x80, 0x8f, 4},
}};
constexpr bool leads_in_order() {
  for (size_t i = 1; i < kUtf8Leads.size(); ++i) {
    if (kUtf8Leads[i].first_low != kUtf8Leads[i - 1].first_high + 1) return false;
  }
  return true;
}
static_assert(leads_in_order(), "the lead bytes in order, none left out");

bool within(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the UTF-8 character at c that a terminal shows as text; 0 for none.
size_t utf8_length(const unsigned char* c, size_t left) {
  for (const Utf8Lead& lead : kUtf8Leads) {
    if (!within(c[0], lead.first_low, lead.first_high)) continue;
    if (lead.length > left || !within(c[1], lead.second_low, lead.second_high)) return 0;
    for (size_t i = 2; i < lead.length; ++i) {
      if (!within(c[i], kContinuationLow, kContinuationHigh)) return 0;
    }
    return lead.length;
  }
  return 0;
}

// Bytes a terminal would act on, and what is no UTF-8, as \xNN (a backslash as \\), so that
// a record is one line of tab-separated fields whatever a name or a string holds.
void put_field(const char* bytes, size_t size) {
  const auto* c = reinterpret_cast<const unsigned char*>(bytes);
  const auto* end = c + size;
  while (c != end) {
    if (*c == '\\') {
      std::fputs("\\\\", stdout);
      ++c;
    } else if (*c >= ' ' && *c < kDel) {
      std::putchar(*c++);
    } else if (const size_t n = utf8_length(c, static_cast<size_t>(end - c)); n > 0) {
      std::fwrite(c, 1, n, stdout);
      c += n;
    } else {
      std::printf("\\x%02x", *c++);
    }
  }
}

// "-" for a field that is not known.
void put_known(const char* bytes, size_t size) {
  if (size == 0) std::putchar('-');
  put_field(bytes, size);
}

void put_known(const char* text) {
  put_known(text, std::strlen(text));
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

void print_port(const char* tty, const ById& by_id) {
  Path sys;
  Path path;
  Path device;
  if (!join(sys, kTtyClass, tty) || !join(path, "/dev", tty) || !join(device, sys, "device")) {
    return;
  }
  Text type;
  attribute(sys, "type", type);
  // Virtual terminals have no device; an 8250 row without a UART has the type 0.
  if (!exists(sys, "device") || (type.size == 1 && type.bytes[0] == '0')) return;
  for (char* c = path; *c != '\0'; ++c) {
    if (*c == '!') *c = '/';
  }
  Field driver{};
  driver_of(device, driver);

  put_known(path);
  std::putchar('\t');
  put_known(by_id.find(tty));
  std::putchar('\t');
  put_known(driver);
  Path usb;
  if (usb_device_of(device, usb)) {
    Text vid;
    Text pid;
    attribute(usb, "idVendor", vid);
    attribute(usb, "idProduct", pid);
    std::putchar('\t');
    put_field(vid.bytes, vid.size);
    std::putchar(':');
    put_field(pid.bytes, pid.size);
    for (const char* name : {"manufacturer", "product", "serial"}) {
      Text text;
      attribute(usb, name, text);
      std::putchar('\t');
      put_known(text.bytes, text.size);
    }
  }
  std::putchar('\n');
}

}  // namespace

int list_ports() {
  dirent** ttys = nullptr;
  const int n = scandir(kTtyClass, &ttys, nullptr, versionsort);
  const ById by_id;
  for (int i = 0; i < n; ++i) {
    if (ttys[i]->d_name[0] != '.') print_port(ttys[i]->d_name, by_id);
    std::free(ttys[i]);
  }
  std::free(ttys);
  return 0;
}

// SPDX-License-Identifier: MIT
#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

constexpr const char* kTtyClass = "/sys/class/tty";
constexpr const char* kById = "/dev/serial/by-id";
constexpr const char* kUnknown = "-";

// The first line of a sysfs attribute, or "" where there is none.
std::string attribute(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return "";
  char line[256] = "";
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return "";
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

std::string or_unknown(const std::string& text) {
  return text.empty() ? kUnknown : text;
}

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  return target;
}

std::string last_part(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The entries of dir but . and .., in version order (ttyS2 before ttyS10).
std::vector<std::string> entries(const char* dir) {
  std::vector<std::string> names;
  dirent** list = nullptr;
  const int n = scandir(dir, &list, nullptr, versionsort);
  for (int i = 0; i < n; ++i) {
    if (list[i]->d_name[0] != '.') names.emplace_back(list[i]->d_name);
    std::free(list[i]);
  }
  std::free(list);
  return names;
}

// udev's by-id link to the device name, such as usb-FTDI_FT232R_USB_UART_A1-if00-port0.
std::string by_id_name(const std::string& tty) {
  const std::vector<std::string> links = entries(kById);
  const auto link = std::find_if(links.begin(), links.end(), [&](const std::string& l) {
    return last_part(link_target(std::string(kById) + "/" + l)) == tty;
  });
  return link != links.end() ? *link : "";
}

std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string resolved = real != nullptr ? real : "";
  std::free(real);
  return resolved;
}

// The driver of a tty's device. Since Linux 6.5 the serial core puts a port and a
// controller device of its own bus (serial-base) between the tty and the UART's device.
std::string driver_of(const std::string& device) {
  for (std::string dir = real_path(device); !dir.empty() && dir != "/";
       dir.resize(dir.rfind('/'))) {
    const std::string driver = link_target(dir + "/driver");
    if (driver.empty()) return "";
    if (driver.find("/serial-base/") == std::string::npos) return last_part(driver);
  }
  return "";
}

// The USB device a tty belongs to: the nearest directory above its device with idVendor.
std::string usb_device_of(const std::string& device) {
  std::string dir = real_path(device);
  while (!dir.empty() && dir != "/") {
    if (access((dir + "/idVendor").c_str(), F_OK) == 0) return dir;
    dir.resize(dir.rfind('/'));
  }
  return "";
}

}  // namespace

int list_ports() {
  for (const std::string& tty : entries(kTtyClass)) {
    const std::string sys = std::string(kTtyClass) + "/" + tty;
    // Virtual terminals have no device; an 8250 row without a UART has the type 0.
    if (access((sys + "/device").c_str(), F_OK) != 0 || attribute(sys + "/type") == "0") continue;
    std::string path = "/dev/" + tty;
    std::replace(path.begin(), path.end(), '!', '/');
    std::string line =
        path + "\t" + or_unknown(by_id_name(tty)) + "\t" + or_unknown(driver_of(sys + "/device"));
    if (const std::string usb = usb_device_of(sys + "/device"); !usb.empty()) {
      line += "\t" + attribute(usb + "/idVendor") + ":" + attribute(usb + "/idProduct") + "\t" +
              or_unknown(attribute(usb + "/manufacturer")) + "\t" +
              or_unknown(attribute(usb + "/product")) + "\t" +
              or_unknown(attribute(usb + "/serial"));
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

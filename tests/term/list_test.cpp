// SPDX-License-Identifier: MIT
// rs232term -l on a made-up machine: a tree of its own bound over /sys/class/tty in the
// private mount namespace, udev's links in the private /dev, and device nodes that are
// FIFOs, whose opening inotify(7) would see. strace, where installed, shows every open.
#include "term_fixture.h"
#include "watched.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RS232TERM
#error "RS232TERM names the program under test"
#endif

namespace {

void put(const std::string& path, const std::string& content) {
  ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
  std::ofstream(path) << content << "\n";
}

void link_to(const std::string& target, const std::string& path) {
  ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// A USB adapter's tty: class entry, the tty's device below a USB interface, the driver, and
// the USB device's attributes (the ones given; none for "").
struct Usb {
  std::string tty, device_dir, driver, vid, pid, maker, product, serial;
};

class List : public TermTest {
 protected:
  void set_up() override {
    sys_ = w_.dir() + "/sys";
    ASSERT_EQ(mkdir(sys_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sys_ + "/class-tty").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (bound_) umount2("/sys/class/tty", MNT_DETACH);
    std::system("rm -rf /dev/serial");
  }

  // The fake class directory over the real one; false (with the test skipped) where this
  // namespace may not mount there.
  bool bind() {
    // A root without sysfs (a chroot) gets an empty one of this namespace's own to bind in.
    struct stat st {};
    if (stat("/sys/class/tty", &st) != 0 && stat("/sys", &st) == 0 &&
        mount("sys", "/sys", "tmpfs", 0, "mode=755") == 0) {
      mkdir("/sys/class", 0755);
      mkdir("/sys/class/tty", 0755);
    }
    if (mount((sys_ + "/class-tty").c_str(), "/sys/class/tty", nullptr, MS_BIND, nullptr) != 0) {
      const std::string why = std::string("bind over /sys/class/tty: ") + std::strerror(errno);
      if (std::getenv("CI") != nullptr) ADD_FAILURE() << why;
      return false;
    }
    bound_ = true;
    return true;
  }

  void tty(const std::string& name, const std::string& device, const std::string& type = "") {
    const std::string entry = sys_ + "/class-tty/" + name;
    ASSERT_EQ(mkdir(entry.c_str(), 0755), 0);
    put(entry + "/dev", "4:64");
    if (!type.empty()) put(entry + "/type", type);
    if (!device.empty()) link_to(sys_ + "/devices/" + device, entry + "/device");
  }
  void driver(const std::string& device, const std::string& driver) {
    ASSERT_EQ(std::system(("mkdir -p '" + sys_ + "/bus/" + driver + "'").c_str()), 0);
    link_to(sys_ + "/bus/" + driver, sys_ + "/devices/" + device + "/driver");
  }
  void usb(const Usb& u) {
    tty(u.tty, u.device_dir);
    driver(u.device_dir, u.driver);
    const size_t interface = u.device_dir.rfind('/', u.device_dir.find(':'));
    const std::string usb_dir = sys_ + "/devices/" + u.device_dir.substr(0, interface);
    put(usb_dir + "/idVendor", u.vid);
    put(usb_dir + "/idProduct", u.pid);
    if (!u.maker.empty()) put(usb_dir + "/manufacturer", u.maker);
    if (!u.product.empty()) put(usb_dir + "/product", u.product);
    if (!u.serial.empty()) put(usb_dir + "/serial", u.serial);
  }
  // The device node, a FIFO that inotify watches.
  void node(const std::string& name) {
    const std::string path = "/dev/" + name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    nodes_.push_back(path);
    w_.watch(path);
  }

  Watched w_;
  std::string sys_;
  bool bound_ = false;
  std::vector<std::string> nodes_;
};

TEST_F(List, PortsComeFromSysfsAndUdevsLinksAndNoDeviceIsOpened) {
  usb({"ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "drivers/ftdi_sio", "0403", "6001", "FTDI",
       "FT232R USB UART", "A50285BI"});
  usb({"ttyACM0", "usb1/1-3/1-3:1.0", "drivers/cdc_acm", "2341", "0043", "Arduino (www.arduino.cc)",
       "", "85736323838351F0E1A1"});
  // An 8250 port with its UART, as before Linux 6.5 ...
  tty("ttyS0", "platform/serial8250", "4");
  driver("platform/serial8250", "drivers/serial8250");
  // ... one without (type 0), left out ...
  tty("ttyS1", "platform/serial8250", "0");
  // ... and one behind the serial core's own devices of Linux 6.5 and later.
  tty("ttyS10", "pnp0/00:05/00:05:0/00:05:0.0", "4");
  driver("pnp0/00:05/00:05:0/00:05:0.0", "serial-base/drivers/port");
  driver("pnp0/00:05/00:05:0", "serial-base/drivers/ctrl");
  driver("pnp0/00:05", "drivers/serial");
  tty("ttyAMA10", "platform/107d001000.serial", "32");
  driver("platform/107d001000.serial", "drivers/uart-pl011");
  tty("tty0", "");  // a virtual console: no device
  link_to("../../ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  link_to("../../ttyACM0", "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_8573-if00");
  for (const char* name : {"ttyUSB0", "ttyACM0", "ttyS0", "ttyS1", "ttyS10", "ttyAMA10", "tty0"}) {
    node(name);
  }
  if (!bind()) GTEST_SKIP() << "no mount over /sys/class/tty in this namespace";

  const std::string expected =
      "/dev/ttyACM0\tusb-Arduino__www.arduino.cc__0043_8573-if00\tcdc_acm\t2341:0043\t"
      "Arduino (www.arduino.cc)\t-\t85736323838351F0E1A1\n"
      "/dev/ttyAMA10\t-\tuart-pl011\n"
      "/dev/ttyS0\t-\tserial8250\n"
      "/dev/ttyS10\t-\tserial\n"
      "/dev/ttyUSB0\tusb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\tftdi_sio\t0403:6001\tFTDI\t"
      "FT232R USB UART\tA50285BI\n";
  EXPECT_EQ(w_.events(), 0);
  const vport::Result r = vport::run({"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(w_.events(), 0) << "a device node was opened";

  // Every open the program makes, as strace sees it: no device, only sysfs files and the
  // directory of udev's links.
  if (access("/usr/bin/strace", X_OK) != 0) return;
  const std::string log = w_.dir() + "/strace.log";
  // LeakSanitizer cannot run under ptrace(2): a sanitized build's program runs without it.
  vport::Program p({{"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log, "-E",
                     "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", RS232TERM, "-l"}},
                   "/usr/bin/strace");
  p.close_input();
  ASSERT_EQ(p.wait(), 0) << p.err;
  EXPECT_EQ(p.out, expected);
  std::ifstream trace(log);
  int opens = 0;
  for (std::string line; std::getline(trace, line);) {
    const size_t quote = line.find('"');
    if (quote == std::string::npos) continue;
    ++opens;
    const std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    if (path.rfind("/dev/", 0) == 0) {
      EXPECT_TRUE(line.find("O_DIRECTORY") != std::string::npos) << "not a directory: " << line;
    }
  }
  EXPECT_GT(opens, 0) << "strace saw no open at all";
  EXPECT_EQ(w_.events(), 0);
}

TEST_F(List, NoPortIsAnEmptyListAndStatus0) {
  tty("tty0", "");
  tty("ttyS0", "platform/serial8250", "0");
  if (!bind()) GTEST_SKIP() << "no mount over /sys/class/tty in this namespace";
  const vport::Result r = vport::run({"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// -l lists whatever else the command line says; a bad option still gets the usage text.
TEST_F(List, ListingNeedsNoValidPortSettings) {
  if (!bind()) GTEST_SKIP() << "no mount over /sys/class/tty in this namespace";
  EXPECT_EQ(vport::run({"-l", "-p", "bad", "-b", "1"}).status, 0);
  EXPECT_EQ(vport::run({"-l", "-x"}).status, 1);
}

}  // namespace

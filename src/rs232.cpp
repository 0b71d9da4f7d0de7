// The serial port layer: a fixed table of device paths, one row per port index, and
// plain functions over it. No heap, no threads, nothing thrown.

#include "rs232.h"

#include "rs232_termios2.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <linux/serial.h>
#include <linux/serial_core.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kPorts = 38;

constexpr std::array<const char*, kPorts> comports = {
    "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",   "/dev/ttyS3",   "/dev/ttyS4",   "/dev/ttyS5",
    "/dev/ttyS6",   "/dev/ttyS7",   "/dev/ttyS8",   "/dev/ttyS9",   "/dev/ttyS10",  "/dev/ttyS11",
    "/dev/ttyS12",  "/dev/ttyS13",  "/dev/ttyS14",  "/dev/ttyS15",  "/dev/ttyUSB0", "/dev/ttyUSB1",
    "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB5", "/dev/ttyAMA0", "/dev/ttyAMA1",
    "/dev/ttyACM0", "/dev/ttyACM1", "/dev/rfcomm0", "/dev/rfcomm1", "/dev/ircomm0", "/dev/ircomm1",
    "/dev/cuau0",   "/dev/cuau1",   "/dev/cuau2",   "/dev/cuau3",   "/dev/cuaU0",   "/dev/cuaU1",
    "/dev/cuaU2",   "/dev/cuaU3"};
static_assert(std::size(comports) == kPorts);

// Rows after the table's, for devices opened by path.
constexpr int kDevicePorts = 64;
constexpr int kRows = kPorts + kDevicePorts;

// One row per port and nothing shared between rows, so that ports opened, used and closed
// on different threads at once never meet.
std::array<int, kRows> Cport{};
std::array<termios, kRows> old_port_settings{};
// The settings each open port runs with: the close needs their rate and frame.
std::array<termios, kRows> new_port_settings{};
std::array<long long, kRows> port_bps{};
// The layer's own mark of open rows: descriptor 0 is standard input, so Cport alone
// cannot tell an open row from one never opened.
std::array<bool, kRows> port_open{};
// False for a device without modem lines, or one opened to keep them.
std::array<bool, kRows> close_lowers_lines{};
// A device row belongs to one open from its claim to its close; threads race for them.
std::array<std::atomic<bool>, kDevicePorts> device_row_claimed{};
// What a device row's close puts back: termios2 holds any rate, termios only B-constants.
std::array<rs232_termios2::Settings, kDevicePorts> device_saved{};

struct Rate {
  int bps;
  speed_t speed;
};
constexpr std::array<Rate, 30> rates = {
    {{50, B50},           {75, B75},           {110, B110},         {134, B134},
     {150, B150},         {200, B200},         {300, B300},         {600, B600},
     {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
     {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
     {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
     {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
     {3500000, B3500000}, {4000000, B4000000}}};

constexpr std::array<tcflag_t, 4> data_bits = {CS5, CS6, CS7, CS8};
constexpr long long kFewestDataBits = 5;

// The close's wait for the output queue (see RS232_CloseComport in the header). The margin
// is for what the line time leaves out: a USB adapter's round trips and latency timer, the
// wake-up of this process. The stall window covers the largest step in which a driver
// empties its queue (a UART's FIFO, an adapter's packet) at the port's rate. The cap keeps
// an over-counted queue (cdc_acm counts whole URB buffers: 163,840 for 77,824 bytes) or a
// slow line well under the kernel's own closing_wait, 30 s by default.
constexpr long long kDrainMarginMs = 100;
constexpr long long kDrainStallChars = 512;
constexpr long long kDrainCapMs = 5000;
constexpr long long kDrainStepMs = 10;

// The descriptor of an open port, or -1 with errno EBADF, so that a stray index never
// reaches a system call on standard input or a closed descriptor, nor runs off the table.
int port_fd(int port) {
  if (port < 0 || port >= kRows || !port_open[static_cast<size_t>(port)]) {
    errno = EBADF;
    return -1;
  }
  return Cport[static_cast<size_t>(port)];
}

bool is_would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// A transfer of size bytes at buf that cannot be right is refused before it reaches the
// system call: a negative size would become a huge count, and no buffer at all a fault.
bool transfer_is_valid(const void* buf, int size) {
  if (size < 0 || (buf == nullptr && size > 0)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A read of 0 bytes means "nothing waiting" on a raw tty, and also "hung up": a tty whose
// line has gone (adapter unplugged, far end of a pty closed) reads 0 for ever. Only poll
// tells the two apart.
bool has_hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// perror() may change errno (glibc's does when standard error is write-only), and the
// caller is promised the errno of the step that failed.
void report(const char* what) {
  const int saved = errno;
  perror(what);
  errno = saved;
}

// Read-modify-write of the modem status word: every bit but those named keeps the level
// read. A failed read is reported and nothing is written, since there is no word to
// change.
bool change_lines(int fd, int raise, int lower) {
  int status = 0;
  if (ioctl(fd, TIOCMGET, &status) == -1) {
    report("unable to get portstatus");
    return false;
  }
  status = (status | raise) & ~lower;
  if (ioctl(fd, TIOCMSET, &status) == -1) {
    report("unable to set portstatus");
    return false;
  }
  return true;
}

int line_is_active(int port, int bit) {
  int status = 0;
  const int fd = port_fd(port);
  if (fd == -1 || ioctl(fd, TIOCMGET, &status) == -1) return 0;
  return (status & bit) != 0 ? 1 : 0;
}

void drive_line(int port, int raise, int lower) {
  const int fd = port_fd(port);
  if (fd != -1) change_lines(fd, raise, lower);
}

void flush(int port, int queue) {
  const int fd = port_fd(port);
  if (fd != -1) tcflush(fd, queue);
}

// tcsetattr() succeeds when any part of the request was applied, and a driver that cannot
// make a rate keeps the one it had (the 8250 at 921600 on a slow base clock, ftdi_sio at
// 4000000), so the rate is read back. Only the speeds are compared: a pty forces 8 data
// bits and no parity, and it is the usual virtual port.
bool speed_took(int fd, speed_t speed) {
  termios now{};
  if (tcgetattr(fd, &now) == -1) return false;
  if (cfgetispeed(&now) == speed && cfgetospeed(&now) == speed) return true;
  errno = EINVAL;
  return false;
}

// A refused argument of the open, after its report: the report's output may change errno.
int refused(int err) {
  errno = err;
  return 1;
}

constexpr long long kMsPerSecond = 1000;
constexpr long long kNsPerMs = 1000000;

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
}

void sleep_ms(long long ms) {
  const timespec ts{static_cast<time_t>(ms / kMsPerSecond),
                    static_cast<long>(ms % kMsPerSecond * kNsPerMs)};
  nanosleep(&ts, nullptr);
}

// Bits on the line for one character of these settings: start, data, parity, stop.
long long frame_bits(const termios& t) {
  const auto* size = std::find(data_bits.begin(), data_bits.end(), t.c_cflag & CSIZE);
  return 1 + kFewestDataBits + (size - data_bits.begin()) + ((t.c_cflag & PARENB) != 0 ? 1 : 0) +
         ((t.c_cflag & CSTOPB) != 0 ? 2 : 1);
}

// The UART's transmitter is empty, or the driver cannot say (TIOCSERGETLSR is the serial
// core's; USB adapters and ptys have no such request).
bool transmitter_idle(int fd) {
  unsigned lsr = 0;
  return ioctl(fd, TIOCSERGETLSR, &lsr) == -1 || (lsr & TIOCSER_TEMT) != 0;
}

// Lets what the driver holds go out with the settings and lines it was written under,
// while the queue shrinks and for no longer than its line time and a margin (capped); what
// is left then is discarded, so that close() cannot wait for it up to the kernel's
// closing_wait on a far end that takes nothing. A driver that cannot report its queue, or
// has hung up (TIOCOUTQ fails), is not waited for, nor is an empty queue's transmitter:
// some drivers never report it empty (ftdi_sio on qemu's adapter). Short sleeps, since
// tcdrain() has no bound.
void drain_output(int fd, const termios& settings, long long bps) {
  int queued = 0;
  if (bps == 0 || ioctl(fd, TIOCOUTQ, &queued) == -1 || queued <= 0) return;
  const long long bits = frame_bits(settings);
  const auto line_ms = [&](long long chars) { return chars * bits * kMsPerSecond / bps; };
  const long long start = now_ms();
  const long long deadline = start + std::min(line_ms(queued) + kDrainMarginMs, kDrainCapMs);
  const long long stall_ms = line_ms(kDrainStallChars) + kDrainMarginMs;
  long long moved_at = start;
  for (int least = queued;;) {
    if (queued == 0 && transmitter_idle(fd)) return;
    const long long now = now_ms();
    if (queued < least) {
      least = queued;
      moved_at = now;
    }
    const long long left = std::min(deadline, moved_at + stall_ms) - now;
    if (left <= 0) {
      tcflush(fd, TCOFLUSH);
      return;
    }
    sleep_ms(std::min(left, kDrainStepMs));
    if (ioctl(fd, TIOCOUTQ, &queued) == -1) return;
  }
}

// Gives a device up in the reverse order of taking it: settings put back (when they were
// read), lock released, descriptor closed. Keeps errno, so that after a failed open it
// still names the step that failed.
void release(int fd, const termios* restore) {
  const int saved = errno;
  if (restore != nullptr) tcsetattr(fd, TCSANOW, restore);
  flock(fd, LOCK_UN);
  close(fd);
  errno = saved;
}

// release() of a device row: its saved termios2 put back.
void release_device(int fd, const rs232_termios2::Settings* restore) {
  const int saved = errno;
  if (restore != nullptr) rs232_termios2::set(fd, *restore);
  errno = saved;
  release(fd, nullptr);
}

enum class Refusal { kNone, kMode, kDataBits, kParity, kStopBits };

// The frame of mode and flowctrl into t's c_cflag and c_iflag, or what is wrong with mode.
Refusal build_frame(const char* mode, int flowctrl, termios& t) {
  if (std::strlen(mode) != 3) return Refusal::kMode;
  if (mode[0] < '5' || mode[0] > '8') return Refusal::kDataBits;
  t.c_cflag = data_bits[static_cast<size_t>(mode[0] - '5')] | CLOCAL | CREAD;
  switch (mode[1]) {
    case 'N':
    case 'n':
      t.c_iflag = IGNPAR;
      break;
    case 'E':
    case 'e':
      t.c_cflag |= PARENB;
      t.c_iflag = INPCK;
      break;
    case 'O':
    case 'o':
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag = INPCK;
      break;
    default:
      return Refusal::kParity;
  }
  if (mode[2] != '1' && mode[2] != '2') return Refusal::kStopBits;
  if (mode[2] == '2') t.c_cflag |= CSTOPB;
  if (flowctrl != 0) t.c_cflag |= CRTSCTS;
  return Refusal::kNone;
}

void print_refusal(Refusal refusal, const char* mode) {
  switch (refusal) {
    case Refusal::kMode:
      std::printf("invalid mode \"%s\"\n", mode);
      break;
    case Refusal::kDataBits:
      std::printf("invalid number of data-bits '%c'\n", mode[0]);
      break;
    case Refusal::kParity:
      std::printf("invalid parity '%c'\n", mode[1]);
      break;
    case Refusal::kStopBits:
      std::printf("invalid number of stop bits '%c'\n", mode[2]);
      break;
    case Refusal::kNone:
      break;
  }
}

const Rate* table_rate(int bps) {
  const auto* rate =
      std::find_if(rates.begin(), rates.end(), [&](const Rate& r) { return r.bps == bps; });
  return rate == rates.end() ? nullptr : rate;
}

// The table open's steps on the device; each failure is reported and what came before
// undone. The row is written only once the port is open: a refused second open of an open
// index must leave the first descriptor and its settings in place.
bool acquire_table_row(size_t row, const termios& wanted, const Rate& rate) {
  const int fd = open(comports[row], O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
  if (fd == -1) {
    report("unable to open comport ");
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
    report("Another process has locked the comport.");
    close(fd);
    return false;
  }
  termios saved{};
  if (tcgetattr(fd, &saved) == -1) {
    report("unable to read portsettings ");
    release(fd, nullptr);
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &wanted) == -1 || !speed_took(fd, rate.speed)) {
    report("unable to adjust portsettings ");
    release(fd, &saved);
    return false;
  }
  if (!change_lines(fd, TIOCM_DTR | TIOCM_RTS, 0)) {
    release(fd, &saved);
    return false;
  }
  Cport[row] = fd;
  old_port_settings[row] = saved;
  new_port_settings[row] = wanted;
  port_bps[row] = rate.bps;
  close_lowers_lines[row] = true;
  port_open[row] = true;
  return true;
}

constexpr int kLowestRate = 50;
constexpr int kHighestRate = 4000000;
constexpr long long kPercent = 100;

// A device row, claimed for the caller; -1 when all are taken.
int claim_device_row() {
  for (size_t i = 0; i < device_row_claimed.size(); ++i) {
    bool taken = false;
    if (device_row_claimed[i].compare_exchange_strong(taken, true, std::memory_order_acquire)) {
      return kPorts + static_cast<int>(i);
    }
  }
  return -1;
}

void free_device_row(size_t row) {
  device_row_claimed[row - kPorts].store(false, std::memory_order_release);
}

// The rate a port of the 8250 family runs at: its serial core reports the rate asked for,
// whatever the divisor of baud_base (rounded to the closest) makes of it.
long long rate_made(int fd, long long reported) {
  serial_struct serial{};
  if (reported <= 0 || ioctl(fd, TIOCGSERIAL, &serial) == -1 || serial.type < PORT_8250 ||
      serial.type > PORT_16550A_FSL64 || serial.baud_base <= 0) {
    return reported;
  }
  const long long base = serial.baud_base;
  return base / std::max(1LL, (2 * base + reported) / (2 * reported));
}

bool near(long long got, long long bps) {
  return std::llabs(got - bps) * kPercent <= bps;
}

// The rates read back lie within 1 % of bps (a divisor's rounding), else EINVAL.
bool rate_took(int fd, long long bps) {
  unsigned in = 0;
  unsigned out = 0;
  if (rs232_termios2::rates(fd, in, out) == -1) return false;
  if (near(rate_made(fd, in), bps) && near(rate_made(fd, out), bps)) return true;
  errno = EINVAL;
  return false;
}

// RS232_OpenDevice()'s steps on the device, silent; a failure undoes what came before.
bool acquire_device_row(size_t row, const char* path, termios wanted, int bps, bool keep_lines) {
  struct stat node {};
  if (stat(path, &node) == -1) return false;
  if (!S_ISCHR(node.st_mode)) {
    errno = ENOTTY;
    return false;
  }
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
  if (fd == -1) return false;
  if (isatty(fd) == 0) {
    close(fd);
    errno = ENOTTY;
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
    close(fd);
    return false;
  }
  rs232_termios2::Settings saved{};
  if (rs232_termios2::get(fd, saved) == -1) {
    release(fd, nullptr);
    return false;
  }
  if (keep_lines) rs232_termios2::clear_hupcl(saved);
  int applied = 0;
  if (const Rate* rate = table_rate(bps); rate != nullptr) {
    cfsetispeed(&wanted, rate->speed);
    cfsetospeed(&wanted, rate->speed);
    applied = tcsetattr(fd, TCSANOW, &wanted);
  } else {
    applied =
        rs232_termios2::set_raw(fd, wanted.c_iflag, wanted.c_cflag, static_cast<unsigned>(bps));
  }
  if (applied == -1 || !rate_took(fd, bps)) {
    release_device(fd, &saved);
    return false;
  }
  // A device without modem lines (a pty) answers TIOCMGET with ENOTTY or EINVAL.
  int lines = 0;
  bool lowers = false;
  if (!keep_lines && ioctl(fd, TIOCMGET, &lines) == 0) {
    lines |= TIOCM_DTR | TIOCM_RTS;
    lowers = true;
    if (ioctl(fd, TIOCMSET, &lines) == -1) {
      release_device(fd, &saved);
      return false;
    }
  } else if (!keep_lines && errno != ENOTTY && errno != EINVAL) {
    release_device(fd, &saved);
    return false;
  }
  Cport[row] = fd;
  new_port_settings[row] = wanted;
  port_bps[row] = bps;
  close_lowers_lines[row] = lowers;
  device_saved[row - kPorts] = saved;
  port_open[row] = true;
  return true;
}

}  // namespace

extern "C" {

int RS232_GetPortnr(const char* devname) {
  if (devname == nullptr) return -1;
  char path[32] = "/dev/";
  std::strncat(path, devname, 16);
  for (int i = 0; i < kPorts; ++i) {
    if (std::strcmp(path, comports[static_cast<size_t>(i)]) == 0) return i;
  }
  return -1;
}

int RS232_OpenComport(int comport_number, int baudrate, const char* mode, int flowctrl) {
  if (comport_number < 0 || comport_number >= kPorts) {
    std::puts("illegal comport number");
    return refused(EBADF);
  }
  const Rate* rate = table_rate(baudrate);
  if (rate == nullptr) {
    std::puts("invalid baudrate");
    return refused(EINVAL);
  }
  if (mode == nullptr) mode = "";
  termios wanted{};
  if (const Refusal refusal = build_frame(mode, flowctrl, wanted); refusal != Refusal::kNone) {
    print_refusal(refusal, mode);
    return refused(EINVAL);
  }
  cfsetispeed(&wanted, rate->speed);
  cfsetospeed(&wanted, rate->speed);
  return acquire_table_row(static_cast<size_t>(comport_number), wanted, *rate) ? 0 : 1;
}

int RS232_OpenDevice(const char* path, int baudrate, const char* mode, int flowctrl, int flags) {
  termios wanted{};
  if (path == nullptr || baudrate < kLowestRate || baudrate > kHighestRate || mode == nullptr ||
      (flags & ~RS232_KEEP_LINES) != 0 || build_frame(mode, flowctrl, wanted) != Refusal::kNone) {
    errno = EINVAL;
    return -1;
  }
  const int port = claim_device_row();
  if (port == -1) {
    errno = EMFILE;
    return -1;
  }
  const auto row = static_cast<size_t>(port);
  if (!acquire_device_row(row, path, wanted, baudrate, (flags & RS232_KEEP_LINES) != 0)) {
    free_device_row(row);
    return -1;
  }
  return port;
}

void RS232_CloseComport(int comport_number) {
  const int fd = port_fd(comport_number);
  if (fd == -1) return;
  const auto row = static_cast<size_t>(comport_number);
  // What the port accepted goes out at the rate and frame it was accepted under, with the
  // lines up, or not at all: not at the restored rate, nor into a device that the DTR drop
  // has just reset.
  drain_output(fd, new_port_settings[row], port_bps[row]);
  if (close_lowers_lines[row]) change_lines(fd, 0, TIOCM_DTR | TIOCM_RTS);
  if (row < kPorts) {
    release(fd, &old_port_settings[row]);
    port_open[row] = false;
    return;
  }
  release_device(fd, &device_saved[row - kPorts]);
  port_open[row] = false;
  free_device_row(row);
}

int RS232_GetPortFd(int comport_number) {
  return port_fd(comport_number);
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = port_fd(comport_number);
  if (fd == -1) return -1;
  const ssize_t n = read(fd, buf, static_cast<size_t>(size));
  if (n == 0 && size > 0 && has_hung_up(fd)) {
    errno = EIO;
    return -1;
  }
  if (n >= 0) return static_cast<int>(n);
  return is_would_block(errno) ? 0 : -1;
}

int RS232_SendByte(int comport_number, unsigned char byte) {
  const int fd = port_fd(comport_number);
  if (fd == -1) return 1;
  if (write(fd, &byte, 1) == -1 && !is_would_block(errno)) return 1;
  return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = port_fd(comport_number);
  if (fd == -1) return -1;
  const ssize_t n = write(fd, buf, static_cast<size_t>(size));
  if (n >= 0) return static_cast<int>(n);
  return is_would_block(errno) ? 0 : -1;
}

void RS232_cputs(int comport_number, const char* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return;
  }
  for (; *text != '\0'; ++text) RS232_SendByte(comport_number, static_cast<unsigned char>(*text));
}

void RS232_flushRX(int comport_number) {
  flush(comport_number, TCIFLUSH);
}
void RS232_flushTX(int comport_number) {
  flush(comport_number, TCOFLUSH);
}
void RS232_flushRXTX(int comport_number) {
  flush(comport_number, TCIOFLUSH);
}

int RS232_IsDCDEnabled(int comport_number) {
  return line_is_active(comport_number, TIOCM_CAR);
}
int RS232_IsRINGEnabled(int comport_number) {
  return line_is_active(comport_number, TIOCM_RNG);
}
int RS232_IsCTSEnabled(int comport_number) {
  return line_is_active(comport_number, TIOCM_CTS);
}
int RS232_IsDSREnabled(int comport_number) {
  return line_is_active(comport_number, TIOCM_DSR);
}

void RS232_enableDTR(int comport_number) {
  drive_line(comport_number, TIOCM_DTR, 0);
}
void RS232_disableDTR(int comport_number) {
  drive_line(comport_number, 0, TIOCM_DTR);
}
void RS232_enableRTS(int comport_number) {
  drive_line(comport_number, TIOCM_RTS, 0);
}
void RS232_disableRTS(int comport_number) {
  drive_line(comport_number, 0, TIOCM_RTS);
}

}  // extern "C"

// The serial port layer: a fixed table of device paths, one row per port index, and
// plain functions over it. No heap, no threads, nothing thrown.

#include "rs232.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

// One row per port and nothing shared between rows, so that ports opened, used and closed
// on different threads at once never meet.
std::array<int, kPorts> Cport{};
std::array<termios, kPorts> old_port_settings{};
// The settings each open port runs with: the close needs their rate and frame.
std::array<termios, kPorts> new_port_settings{};
// The layer's own mark of open rows: descriptor 0 is standard input, so Cport alone
// cannot tell an open row from one never opened.
std::array<bool, kPorts> port_open{};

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

static_assert(RS232_DTR == TIOCM_DTR && RS232_RTS == TIOCM_RTS && RS232_CTS == TIOCM_CTS &&
              RS232_DCD == TIOCM_CAR && RS232_RI == TIOCM_RNG && RS232_DSR == TIOCM_DSR);
constexpr int kOutputLines = RS232_DTR | RS232_RTS;

constexpr std::array<tcflag_t, 4> data_bits = {CS5, CS6, CS7, CS8};
constexpr long long kFewestDataBits = 5;

// Bounds of the close's wait (see RS232_CloseComport() in the header): the margin covers a
// USB adapter's round trips and this process's wake-up, the stall window a driver's largest
// step (a UART's FIFO, an adapter's packet), and the cap keeps under closing_wait.
constexpr long long kDrainMarginMs = 100;
constexpr long long kDrainStallChars = 512;
constexpr long long kDrainCapMs = 5000;
constexpr long long kDrainStepMs = 10;

// The descriptor of an open port, or -1 with errno EBADF, so that a stray index never
// reaches a system call on standard input or a closed descriptor, nor runs off the table.
int open_fd(int port) {
  if (port < 0 || port >= kPorts || !port_open[static_cast<size_t>(port)]) {
    errno = EBADF;
    return -1;
  }
  return Cport[static_cast<size_t>(port)];
}

bool is_would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Refused before the system call: a negative size would become a huge count.
bool transfer_is_valid(const void* buf, int size) {
  if (size < 0 || (buf == nullptr && size > 0)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A raw tty reads 0 bytes both when nothing is waiting and, for ever, once it has hung up;
// only poll(2)'s POLLHUP or POLLERR tells the two apart.
bool has_hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// perror(3) may change errno, and the caller is promised the errno of the failed step.
void report(const char* what) {
  const int saved = errno;
  perror(what);
  errno = saved;
}

// TIOCMGET, then TIOCMSET of the word with the named bits changed; nothing is written when
// the word cannot be read.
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
  const int fd = open_fd(port);
  if (fd == -1 || ioctl(fd, TIOCMGET, &status) == -1) return 0;
  return (status & bit) != 0 ? 1 : 0;
}

void drive_line(int port, int raise, int lower) {
  const int fd = open_fd(port);
  if (fd != -1) change_lines(fd, raise, lower);
}

void flush(int port, int queue) {
  const int fd = open_fd(port);
  if (fd != -1) tcflush(fd, queue);
}

// tcsetattr(3) succeeds when any part of the request was applied, so the speeds are read
// back; the frame is not, since a pty forces 8 data bits and no parity.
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

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * kMsPerSecond * kNsPerMs + ts.tv_nsec;
}

// False when a signal cut the sleep short.
bool sleep_ns(long long ns) {
  const timespec ts{static_cast<time_t>(ns / (kMsPerSecond * kNsPerMs)),
                    static_cast<long>(ns % (kMsPerSecond * kNsPerMs))};
  return nanosleep(&ts, nullptr) == 0;
}

// The deadline of a timeout in ms from now, -1 for none.
long long deadline_of(long long timeout_ms) {
  return timeout_ms < 0 ? -1 : now_ns() + timeout_ms * kNsPerMs;
}

// Sleeps the whole time, signals or not: an absolute deadline does not stretch on EINTR.
void sleep_through_ms(long long ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const long long ns = until.tv_nsec + ms % kMsPerSecond * kNsPerMs;
  until.tv_sec += static_cast<time_t>(ms / kMsPerSecond + ns / (kMsPerSecond * kNsPerMs));
  until.tv_nsec = static_cast<long>(ns % (kMsPerSecond * kNsPerMs));
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// One modem request (TIOCMBIS, TIOCMBIC, TIOCMSET) with its word: 0, or -1 with errno.
int modem_request(int fd, unsigned long request, int word) {
  return ioctl(fd, request, &word) == -1 ? -1 : 0;
}

int set_lines(int port, int mask, int levels) {
  const int fd = open_fd(port);
  if (fd == -1) return -1;
  const int raise = mask & levels;
  const int lower = mask & ~levels;
  if (lower == 0) return raise == 0 ? 0 : modem_request(fd, TIOCMBIS, raise);
  if (raise == 0) return modem_request(fd, TIOCMBIC, lower);
  int status = 0;
  if (ioctl(fd, TIOCMGET, &status) == -1) return -1;
  return modem_request(fd, TIOCMSET, (status | raise) & ~lower);
}

// Bits on the line for one character of these settings: start, data, parity, stop.
long long frame_bits(const termios& t) {
  const auto* size = std::find(data_bits.begin(), data_bits.end(), t.c_cflag & CSIZE);
  return 1 + kFewestDataBits + (size - data_bits.begin()) + ((t.c_cflag & PARENB) != 0 ? 1 : 0) +
         ((t.c_cflag & CSTOPB) != 0 ? 2 : 1);
}

long long bps_of(speed_t speed) {
  const auto* rate =
      std::find_if(rates.begin(), rates.end(), [&](const Rate& r) { return r.speed == speed; });
  return rate == rates.end() ? 0 : rate->bps;
}

// The UART's transmitter is empty, or the driver has no TIOCSERGETLSR to say.
bool transmitter_idle(int fd) {
  unsigned lsr = 0;
  return ioctl(fd, TIOCSERGETLSR, &lsr) == -1 || (lsr & TIOCSER_TEMT) != 0;
}

enum class Sent { kAll, kBound, kUnknown, kInterrupted };

// Short sleeps while TIOCOUTQ (queued at first) empties, then the transmitter, since
// tcdrain(3) has no bound: until deadline, or stall_ns without progress (-1: none).
Sent wait_until_sent(int fd, int queued, long long deadline, long long stall_ns,
                     bool stop_at_signal) {
  constexpr long long kStepNs = kDrainStepMs * kNsPerMs;
  long long moved_at = now_ns();
  for (int least = queued;;) {
    if (queued == 0 && transmitter_idle(fd)) return Sent::kAll;
    const long long now = now_ns();
    if (queued < least) {
      least = queued;
      moved_at = now;
    }
    long long left = deadline < 0 ? kStepNs : deadline - now;
    if (stall_ns >= 0) left = std::min(left, moved_at + stall_ns - now);
    if (left <= 0) return Sent::kBound;
    if (!sleep_ns(std::min(left, kStepNs)) && stop_at_signal) return Sent::kInterrupted;
    if (ioctl(fd, TIOCOUTQ, &queued) == -1) return Sent::kUnknown;
  }
}

// The close's wait, and its discard at the bound (see RS232_CloseComport() in the header).
void drain_output(int fd, const termios& settings) {
  int queued = 0;
  const long long bps = bps_of(cfgetospeed(&settings));
  if (bps == 0 || ioctl(fd, TIOCOUTQ, &queued) == -1 || queued <= 0) return;
  const long long bits = frame_bits(settings);
  const auto line_ms = [&](long long chars) { return chars * bits * kMsPerSecond / bps; };
  const long long deadline = deadline_of(std::min(line_ms(queued) + kDrainMarginMs, kDrainCapMs));
  const long long stall_ns = (line_ms(kDrainStallChars) + kDrainMarginMs) * kNsPerMs;
  if (wait_until_sent(fd, queued, deadline, stall_ns, false) == Sent::kBound) {
    tcflush(fd, TCOFLUSH);
  }
}

enum class Until { kSize, kAny, kQuiet };

// ppoll(2) for events until deadline (-1 for none): 1 ready, 0 at the deadline, -1 failed.
int wait_for(int fd, short events, long long deadline) {
  timespec ts{};
  if (deadline >= 0) {
    const long long left = std::max(deadline - now_ns(), 0LL);
    ts = {static_cast<time_t>(left / (kMsPerSecond * kNsPerMs)),
          static_cast<long>(left % (kMsPerSecond * kNsPerMs))};
  }
  pollfd p{fd, events, 0};
  const int ready = ppoll(&p, 1, deadline < 0 ? nullptr : &ts, nullptr);
  if (ready == 1 && (p.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  return ready;
}

// As read(2) and write(2) report a transfer that a signal or failure ends: the count when
// any bytes moved, else -1 with errno.
int moved(int count) {
  return count > 0 ? count : -1;
}

int read_waiting(int port, unsigned char* buf, int size, int timeout_ms, int gap_ms, Until until) {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = open_fd(port);
  if (fd == -1) return -1;
  const long long deadline = deadline_of(timeout_ms);
  long long quiet_from = 0;
  int got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, static_cast<size_t>(size - got));
    if (n > 0) {
      got += static_cast<int>(n);
      if (got == size || until == Until::kAny) break;
      quiet_from = now_ns();
    } else if (n == -1 && !is_would_block(errno)) {
      return moved(got);
    } else if (n == 0 && has_hung_up(fd)) {
      errno = EIO;
      return moved(got);
    }
    long long end = deadline;
    if (until == Until::kQuiet && got > 0) {
      const long long quiet = quiet_from + gap_ms * kNsPerMs;
      end = end < 0 ? quiet : std::min(end, quiet);
    }
    const int ready = wait_for(fd, POLLIN, end);
    if (ready == 0) break;
    if (ready == -1) return moved(got);
  }
  return got;
}

int queue_count(int port, unsigned long request) {
  int count = 0;
  const int fd = open_fd(port);
  if (fd == -1 || ioctl(fd, request, &count) == -1) return -1;
  return count;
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

}  // namespace

extern "C" {

int RS232_GetPortnr(const char* devname) noexcept {
  if (devname == nullptr) return -1;
  char path[32] = "/dev/";
  std::strncat(path, devname, 16);
  for (int i = 0; i < kPorts; ++i) {
    if (std::strcmp(path, comports[static_cast<size_t>(i)]) == 0) return i;
  }
  return -1;
}

int RS232_OpenComport(int comport_number, int baudrate, const char* mode, int flowctrl) noexcept {
  if (comport_number < 0 || comport_number >= kPorts) {
    std::puts("illegal comport number");
    return refused(EBADF);
  }
  if (port_open[static_cast<size_t>(comport_number)]) {
    errno = EBUSY;
    report("Another process has locked the comport.");
    return 1;
  }
  const auto* rate =
      std::find_if(rates.begin(), rates.end(), [&](const Rate& r) { return r.bps == baudrate; });
  if (rate == rates.end()) {
    std::puts("invalid baudrate");
    return refused(EINVAL);
  }
  if (mode == nullptr) mode = "";
  if (std::strlen(mode) != 3) {
    std::printf("invalid mode \"%s\"\n", mode);
    return refused(EINVAL);
  }
  if (mode[0] < '5' || mode[0] > '8') {
    std::printf("invalid number of data-bits '%c'\n", mode[0]);
    return refused(EINVAL);
  }
  tcflag_t cflag = data_bits[static_cast<size_t>(mode[0] - '5')] | CLOCAL | CREAD;
  tcflag_t iflag = 0;
  switch (mode[1]) {
    case 'N':
    case 'n':
      iflag = IGNPAR;
      break;
    case 'E':
    case 'e':
      cflag |= PARENB;
      iflag = INPCK;
      break;
    case 'O':
    case 'o':
      cflag |= PARENB | PARODD;
      iflag = INPCK;
      break;
    default:
      std::printf("invalid parity '%c'\n", mode[1]);
      return refused(EINVAL);
  }
  if (mode[2] != '1' && mode[2] != '2') {
    std::printf("invalid number of stop bits '%c'\n", mode[2]);
    return refused(EINVAL);
  }
  if (mode[2] == '2') cflag |= CSTOPB;
  if (flowctrl != 0) cflag |= CRTSCTS;

  const auto row = static_cast<size_t>(comport_number);
  // The rows are written only once the port is open: a refused second open of an open
  // index must leave the first descriptor and its settings in place.
  const int fd = open(comports[row], O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
  if (fd == -1) {
    report("unable to open comport ");
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
    report("Another process has locked the comport.");
    close(fd);
    return 1;
  }
  termios saved{};
  if (tcgetattr(fd, &saved) == -1) {
    report("unable to read portsettings ");
    release(fd, nullptr);
    return 1;
  }

  termios wanted{};
  wanted.c_cflag = cflag;
  wanted.c_iflag = iflag;
  cfsetispeed(&wanted, rate->speed);
  cfsetospeed(&wanted, rate->speed);
  if (tcsetattr(fd, TCSANOW, &wanted) == -1 || !speed_took(fd, rate->speed)) {
    report("unable to adjust portsettings ");
    release(fd, &saved);
    return 1;
  }
  if (!change_lines(fd, TIOCM_DTR | TIOCM_RTS, 0)) {
    release(fd, &saved);
    return 1;
  }

  Cport[row] = fd;
  old_port_settings[row] = saved;
  new_port_settings[row] = wanted;
  port_open[row] = true;
  return 0;
}

void RS232_CloseComport(int comport_number) noexcept {
  const int fd = open_fd(comport_number);
  if (fd == -1) return;
  const auto row = static_cast<size_t>(comport_number);
  // Queued bytes go out with the settings and lines they were written under.
  drain_output(fd, new_port_settings[row]);
  change_lines(fd, 0, TIOCM_DTR | TIOCM_RTS);
  release(fd, &old_port_settings[row]);
  port_open[row] = false;
}

int RS232_GetPortFd(int comport_number) noexcept {
  return open_fd(comport_number);
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) noexcept {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = open_fd(comport_number);
  if (fd == -1) return -1;
  const ssize_t n = read(fd, buf, static_cast<size_t>(size));
  if (n == 0 && size > 0 && has_hung_up(fd)) {
    errno = EIO;
    return -1;
  }
  if (n >= 0) return static_cast<int>(n);
  return is_would_block(errno) ? 0 : -1;
}

int RS232_SendByte(int comport_number, unsigned char byte) noexcept {
  const int fd = open_fd(comport_number);
  if (fd == -1) return 1;
  if (write(fd, &byte, 1) == -1 && !is_would_block(errno)) return 1;
  return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) noexcept {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = open_fd(comport_number);
  if (fd == -1) return -1;
  const ssize_t n = write(fd, buf, static_cast<size_t>(size));
  if (n >= 0) return static_cast<int>(n);
  return is_would_block(errno) ? 0 : -1;
}

void RS232_cputs(int comport_number, const char* text) noexcept {
  if (text == nullptr) {
    errno = EINVAL;
    return;
  }
  for (; *text != '\0'; ++text) RS232_SendByte(comport_number, static_cast<unsigned char>(*text));
}

void RS232_flushRX(int comport_number) noexcept {
  flush(comport_number, TCIFLUSH);
}
void RS232_flushTX(int comport_number) noexcept {
  flush(comport_number, TCOFLUSH);
}
void RS232_flushRXTX(int comport_number) noexcept {
  flush(comport_number, TCIOFLUSH);
}

int RS232_IsDCDEnabled(int comport_number) noexcept {
  return line_is_active(comport_number, TIOCM_CAR);
}
int RS232_IsRINGEnabled(int comport_number) noexcept {
  return line_is_active(comport_number, TIOCM_RNG);
}
int RS232_IsCTSEnabled(int comport_number) noexcept {
  return line_is_active(comport_number, TIOCM_CTS);
}
int RS232_IsDSREnabled(int comport_number) noexcept {
  return line_is_active(comport_number, TIOCM_DSR);
}

void RS232_enableDTR(int comport_number) noexcept {
  drive_line(comport_number, TIOCM_DTR, 0);
}
void RS232_disableDTR(int comport_number) noexcept {
  drive_line(comport_number, 0, TIOCM_DTR);
}
void RS232_enableRTS(int comport_number) noexcept {
  drive_line(comport_number, TIOCM_RTS, 0);
}
void RS232_disableRTS(int comport_number) noexcept {
  drive_line(comport_number, 0, TIOCM_RTS);
}

int RS232_SendBreak(int comport_number, int duration_ms) noexcept {
  if (duration_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open_fd(comport_number);
  if (fd == -1) return -1;
  if (duration_ms == 0) return tcsendbreak(fd, 0);
  if (ioctl(fd, TIOCSBRK) == -1) return -1;
  sleep_through_ms(duration_ms);
  return ioctl(fd, TIOCCBRK);
}

int RS232_SetDTR(int comport_number, int level) noexcept {
  return set_lines(comport_number, RS232_DTR, level != 0 ? RS232_DTR : 0);
}
int RS232_SetRTS(int comport_number, int level) noexcept {
  return set_lines(comport_number, RS232_RTS, level != 0 ? RS232_RTS : 0);
}

int RS232_SetLines(int comport_number, int mask, int levels) noexcept {
  if ((mask & ~kOutputLines) != 0) {
    errno = EINVAL;
    return -1;
  }
  return set_lines(comport_number, mask, levels);
}

int RS232_GetModemLines(int comport_number) noexcept {
  int status = 0;
  const int fd = open_fd(comport_number);
  if (fd == -1 || ioctl(fd, TIOCMGET, &status) == -1) return -1;
  return status;
}

int RS232_ReadTimeout(int comport_number, unsigned char* buf, int size, int timeout_ms) noexcept {
  return read_waiting(comport_number, buf, size, timeout_ms, 0, Until::kSize);
}

int RS232_ReadAny(int comport_number, unsigned char* buf, int size, int timeout_ms) noexcept {
  return read_waiting(comport_number, buf, size, timeout_ms, 0, Until::kAny);
}

int RS232_ReadUntilQuiet(int comport_number, unsigned char* buf, int size, int timeout_ms,
                         int gap_ms) noexcept {
  if (gap_ms <= 0) {
    errno = EINVAL;
    return -1;
  }
  return read_waiting(comport_number, buf, size, timeout_ms, gap_ms, Until::kQuiet);
}

int RS232_WriteTimeout(int comport_number, const unsigned char* buf, int size,
                       int timeout_ms) noexcept {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = open_fd(comport_number);
  if (fd == -1) return -1;
  const long long deadline = deadline_of(timeout_ms);
  int sent = 0;
  while (sent < size) {
    const ssize_t n = write(fd, buf + sent, static_cast<size_t>(size - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
      if (sent == size) break;
    } else if (n == -1 && !is_would_block(errno)) {
      return moved(sent);
    }
    const int ready = wait_for(fd, POLLOUT, deadline);
    if (ready == 0) break;
    if (ready == -1) return moved(sent);
  }
  return sent;
}

int RS232_InputWaiting(int comport_number) noexcept {
  return queue_count(comport_number, FIONREAD);
}

int RS232_OutputWaiting(int comport_number) noexcept {
  return queue_count(comport_number, TIOCOUTQ);
}

int RS232_Drain(int comport_number, int timeout_ms) noexcept {
  const int fd = open_fd(comport_number);
  int queued = 0;
  if (fd == -1 || ioctl(fd, TIOCOUTQ, &queued) == -1) return -1;
  if (queued <= 0) return 0;
  switch (wait_until_sent(fd, queued, deadline_of(timeout_ms), -1, true)) {
    case Sent::kAll:
      return 0;
    case Sent::kBound:
      errno = ETIMEDOUT;
      return -1;
    case Sent::kInterrupted:
      errno = EINTR;
      return -1;
    case Sent::kUnknown:
      break;
  }
  return -1;
}

}  // extern "C"

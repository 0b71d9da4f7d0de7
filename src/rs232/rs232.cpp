// SPDX-License-Identifier: MIT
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
#include <initializer_list>
#include <iterator>

#include <fcntl.h>
#include <linux/serial.h>
#include <linux/serial_core.h>
#include <poll.h>
#include <signal.h>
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
// Claimed is 1: a word, as a one-byte compare-exchange would need libatomic on riscv64.
std::array<std::atomic<int>, kDevicePorts> device_row_claimed{};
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

constexpr bool ascending(const decltype(rates)& table) {
  for (size_t i = 1; i < table.size(); ++i) {
    if (table[i - 1].bps >= table[i].bps) return false;
  }
  return true;
}
// The header's range is the table's: a rate RS232_OpenComport() takes, RS232_OpenDevice()
// takes too.
static_assert(ascending(rates) && rates.front().bps == RS232_BAUDRATE_MIN &&
              rates.back().bps == RS232_BAUDRATE_MAX);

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

// Where the layer's messages go: the caller's handler, or (none set) stdout and stderr.
std::atomic<RS232_MessageHandler> message_handler{nullptr};
std::atomic<void*> message_data{nullptr};

// Room for the longest text but a refused mode string of some hundred characters.
constexpr size_t kMessageSize = 256;
using MessageText = std::array<char, kMessageSize>;

// The pieces one after another, cut to fit so that the text still ends in its newline.
MessageText joined(std::initializer_list<const char*> pieces) {
  MessageText text{};
  size_t used = 0;
  for (const char* piece : pieces) {
    for (; *piece != '\0' && used < text.size() - 1; ++piece) text[used++] = *piece;
  }
  if (used == text.size() - 1) text[used - 1] = '\n';
  return text;
}

// Hands text to the caller's handler, keeping errno from it; false when none is set.
bool handed_over(int kind, const std::initializer_list<const char*>& pieces) {
  const RS232_MessageHandler handler = message_handler.load(std::memory_order_acquire);
  if (handler == nullptr) return false;
  const int saved = errno;
  handler(kind, joined(pieces).data(), message_data.load(std::memory_order_relaxed));
  errno = saved;
  return true;
}

// strerror_r(3) is the GNU one, which returns the text, or the XSI one, which fills buf.
[[maybe_unused]] const char* error_text(const char* text, const char* /*buf*/) {
  return text;
}
[[maybe_unused]] const char* error_text(int /*failed*/, const char* buf) {
  return buf;
}

// A failed step as perror(3) prints it. perror may change errno, and the caller is promised
// the errno of the failed step.
void report(const char* what) {
  const int saved = errno;
  MessageText buf{};
  const char* reason = error_text(strerror_r(saved, buf.data(), buf.size()), buf.data());
  if (!handed_over(RS232_MESSAGE_ERROR, {what, ": ", reason, "\n"})) {
    errno = saved;
    perror(what);
  }
  errno = saved;
}

// A refused argument as RS232_OpenComport() prints it on standard output: head, the
// caller's middle, tail.
void say_refusal(const char* head, const char* middle = "", const char* tail = "") {
  if (!handed_over(RS232_MESSAGE_REFUSAL, {head, middle, tail})) {
    std::printf("%s%s%s", head, middle, tail);
  }
}

enum class Lines { kChanged, kUnreadable, kUnwritable };

// TIOCMGET, then TIOCMSET of the word with the named bits changed; nothing is written when
// the word cannot be read.
Lines modify_lines(int fd, int raise, int lower) {
  int status = 0;
  if (ioctl(fd, TIOCMGET, &status) == -1) return Lines::kUnreadable;
  status = (status | raise) & ~lower;
  return ioctl(fd, TIOCMSET, &status) == -1 ? Lines::kUnwritable : Lines::kChanged;
}

// modify_lines() with the failed step reported.
bool change_lines(int fd, int raise, int lower) {
  const Lines done = modify_lines(fd, raise, lower);
  if (done == Lines::kUnreadable) report("unable to get portstatus");
  if (done == Lines::kUnwritable) report("unable to set portstatus");
  return done == Lines::kChanged;
}

void drive_line(int port, int raise, int lower) {
  const int fd = port_fd(port);
  if (fd != -1) change_lines(fd, raise, lower);
}

void flush(int port, int queue) {
  const int fd = port_fd(port);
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
constexpr long long kNsPerSecond = kMsPerSecond * kNsPerMs;

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

timespec timespec_of(long long ns) {
  return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// False when a signal cut the sleep short.
bool sleep_ns(long long ns) {
  const timespec ts = timespec_of(ns);
  return nanosleep(&ts, nullptr) == 0;
}

// The deadline of a timeout in ms from now, -1 for none.
long long deadline_of(long long timeout_ms) {
  return timeout_ms < 0 ? -1 : now_ns() + timeout_ms * kNsPerMs;
}

// Sleeps the whole time, signals or not: an absolute deadline does not stretch on EINTR.
void sleep_through_ms(long long ms) {
  const timespec until = timespec_of(now_ns() + ms * kNsPerMs);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// One modem request (TIOCMBIS, TIOCMBIC, TIOCMSET) with its word: 0, or -1 with errno.
int modem_request(int fd, unsigned long request, int word) {
  return ioctl(fd, request, &word) == -1 ? -1 : 0;
}

int set_lines(int port, int mask, int levels) {
  const int fd = port_fd(port);
  if (fd == -1) return -1;
  const int raise = mask & levels;
  const int lower = mask & ~levels;
  if (lower == 0) return raise == 0 ? 0 : modem_request(fd, TIOCMBIS, raise);
  if (raise == 0) return modem_request(fd, TIOCMBIC, lower);
  return modify_lines(fd, raise, lower) == Lines::kChanged ? 0 : -1;
}

// Bits on the line for one character of these settings: start, data, parity, stop.
long long frame_bits(const termios& t) {
  const auto* size = std::find(data_bits.begin(), data_bits.end(), t.c_cflag & CSIZE);
  return 1 + kFewestDataBits + (size - data_bits.begin()) + ((t.c_cflag & PARENB) != 0 ? 1 : 0) +
         ((t.c_cflag & CSTOPB) != 0 ? 2 : 1);
}

// The UART's transmitter is empty, or the driver has no TIOCSERGETLSR to say.
bool transmitter_idle(int fd) {
  unsigned lsr = 0;
  return ioctl(fd, TIOCSERGETLSR, &lsr) == -1 || (lsr & TIOCSER_TEMT) != 0;
}

enum class Sent { kAll, kBound, kUnknown, kInterrupted };

// The mask that this thread's waits hand to ppoll(2), once RS232_SetWaitMask() gave one.
thread_local bool wait_mask_given = false;
thread_local sigset_t wait_mask;

// A waiting call's hold on the thread's signals. From its first wait to its return every
// signal is blocked but inside its ppoll(2)s, which let in those of the wait mask (the one
// RS232_SetWaitMask() gave, else the thread's own at the call): a signal that comes while
// the call reads, writes or asks is caught in its next wait, not lost between two.
struct Waiter {
  bool held = false;
  sigset_t callers;  // the thread's mask before the hold
};

const sigset_t* waits_mask(const Waiter& w) {
  return wait_mask_given ? &wait_mask : &w.callers;
}

// Ends the hold, keeping errno, and passes result through.
int unhold(const Waiter& w, int result) {
  if (!w.held) return result;
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &w.callers, nullptr);
  errno = saved;
  return result;
}

enum class Woke { kReady, kTime, kSignal, kFailed };

// One wait of a call: ppoll(2) on p (nullptr: a sleep) until deadline (-1: none) with the wait
// mask. On a ready or timed-out return the kernel puts the held mask back before a signal that
// came meanwhile is handled; a second ppoll that does not wait then lets it be caught, so that
// it still ends the call.
Woke wait_once(Waiter& w, pollfd* p, long long deadline) {
  if (!w.held) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &w.callers);
    w.held = true;
  }
  const sigset_t* mask = waits_mask(w);
  const timespec ts = timespec_of(deadline < 0 ? 0 : std::max(deadline - now_ns(), 0LL));
  const int ready = ppoll(p, p == nullptr ? 0 : 1, deadline < 0 ? nullptr : &ts, mask);
  if (ready == -1) return errno == EINTR ? Woke::kSignal : Woke::kFailed;
  const timespec none{};
  if (ppoll(nullptr, 0, &none, mask) == -1 && errno == EINTR) return Woke::kSignal;
  if (ready == 0) return Woke::kTime;
  if ((p->revents & POLLNVAL) != 0) {
    errno = EBADF;
    return Woke::kFailed;
  }
  return Woke::kReady;
}

// Short sleeps while TIOCOUTQ (queued at first) empties, then the transmitter, since
// tcdrain(3) has no bound: until deadline, or stall_ns without progress (-1: none). With a
// waiter, a signal caught in a sleep ends the wait; without, the sleeps go on through signals.
Sent sleep_until_sent(int fd, int queued, long long deadline, long long stall_ns, Waiter* w) {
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
    const long long step = std::min(left, kStepNs);
    if (w == nullptr) {
      sleep_ns(step);
    } else if (wait_once(*w, nullptr, now + step) == Woke::kSignal) {
      return Sent::kInterrupted;
    }
    if (ioctl(fd, TIOCOUTQ, &queued) == -1) return Sent::kUnknown;
  }
}

// The close's wait (see RS232_CloseComport() in the header); kAll also where it does not
// wait: nothing queued, or a queue the driver does not report (a hang-up included).
Sent wait_for_close(size_t row, int fd, Waiter* w) {
  const long long bps = port_bps[row];
  int queued = 0;
  if (bps == 0 || ioctl(fd, TIOCOUTQ, &queued) == -1 || queued <= 0) return Sent::kAll;
  const long long bits = frame_bits(new_port_settings[row]);
  const auto line_ms = [&](long long chars) { return chars * bits * kMsPerSecond / bps; };
  const long long deadline = deadline_of(std::min(line_ms(queued) + kDrainMarginMs, kDrainCapMs));
  const long long stall_ns = (line_ms(kDrainStallChars) + kDrainMarginMs) * kNsPerMs;
  const Sent sent = sleep_until_sent(fd, queued, deadline, stall_ns, w);
  return sent == Sent::kUnknown ? Sent::kAll : sent;
}

// A drain's result: 0, or -1 with errno (kUnknown: the failed TIOCOUTQ's).
int drain_result(Sent sent) {
  switch (sent) {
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

enum class Until { kSize, kAny, kQuiet };

// wait_once() for events on fd: 1 ready, 0 at the deadline, -1 with errno (EINTR a signal).
int wait_for(Waiter& w, int fd, short events, long long deadline) {
  pollfd p{fd, events, 0};
  switch (wait_once(w, &p, deadline)) {
    case Woke::kReady:
      return 1;
    case Woke::kTime:
      return 0;
    case Woke::kSignal:
      errno = EINTR;
      return -1;
    case Woke::kFailed:
      break;
  }
  return -1;
}

// As read(2) and write(2) report a transfer that a signal or failure ends: the count when
// any bytes moved, else -1 with errno.
int moved(int count) {
  return count > 0 ? count : -1;
}

int read_held(Waiter& w, int fd, unsigned char* buf, int size, long long deadline, int gap_ms,
              Until until) {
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
    const int ready = wait_for(w, fd, POLLIN, end);
    if (ready == 0) break;
    if (ready == -1) return moved(got);
  }
  return got;
}

int read_waiting(int port, unsigned char* buf, int size, int timeout_ms, int gap_ms, Until until) {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = port_fd(port);
  if (fd == -1) return -1;
  Waiter w;
  return unhold(w, read_held(w, fd, buf, size, deadline_of(timeout_ms), gap_ms, until));
}

int write_held(Waiter& w, int fd, const unsigned char* buf, int size, long long deadline) {
  int sent = 0;
  while (sent < size) {
    const ssize_t n = write(fd, buf + sent, static_cast<size_t>(size - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
      if (sent == size) break;
    } else if (n == -1 && !is_would_block(errno)) {
      return moved(sent);
    }
    const int ready = wait_for(w, fd, POLLOUT, deadline);
    if (ready == 0) break;
    if (ready == -1) return moved(sent);
  }
  return sent;
}

// The int an ioctl(2) request reads from an open port (a queue's count, the modem word),
// or -1 with errno.
int read_int(int port, unsigned long request) {
  int value = 0;
  const int fd = port_fd(port);
  if (fd == -1 || ioctl(fd, request, &value) == -1) return -1;
  return value;
}

int line_is_active(int port, int bit) {
  const int status = read_int(port, TIOCMGET);
  return status != -1 && (status & bit) != 0 ? 1 : 0;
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
  const auto character = [&](size_t i) { return std::array<char, 2>{mode[i], '\0'}; };
  switch (refusal) {
    case Refusal::kMode:
      say_refusal("invalid mode \"", mode, "\"\n");
      break;
    case Refusal::kDataBits:
      say_refusal("invalid number of data-bits '", character(0).data(), "'\n");
      break;
    case Refusal::kParity:
      say_refusal("invalid parity '", character(1).data(), "'\n");
      break;
    case Refusal::kStopBits:
      say_refusal("invalid number of stop bits '", character(2).data(), "'\n");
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

constexpr long long kPercent = 100;

// A device row, claimed for the caller; -1 when all are taken.
int claim_device_row() {
  for (size_t i = 0; i < device_row_claimed.size(); ++i) {
    int taken = 0;
    if (device_row_claimed[i].compare_exchange_strong(taken, 1, std::memory_order_acquire)) {
      return kPorts + static_cast<int>(i);
    }
  }
  return -1;
}

void free_device_row(size_t row) {
  device_row_claimed[row - kPorts].store(0, std::memory_order_release);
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
  bool lowers = false;
  if (!keep_lines) {
    const Lines up = modify_lines(fd, TIOCM_DTR | TIOCM_RTS, 0);
    // A device without modem lines (a pty) answers TIOCMGET with ENOTTY or EINVAL.
    const bool no_lines = up == Lines::kUnreadable && (errno == ENOTTY || errno == EINVAL);
    if (up != Lines::kChanged && !no_lines) {
      release_device(fd, &saved);
      return false;
    }
    lowers = up == Lines::kChanged;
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
    say_refusal("illegal comport number\n");
    return refused(EBADF);
  }
  if (port_open[static_cast<size_t>(comport_number)]) {
    errno = EBUSY;
    report("Another process has locked the comport.");
    return 1;
  }
  const Rate* rate = table_rate(baudrate);
  if (rate == nullptr) {
    say_refusal("invalid baudrate\n");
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

int RS232_OpenDevice(const char* path, int baudrate, const char* mode, int flowctrl,
                     int flags) noexcept {
  termios wanted{};
  if (path == nullptr || baudrate < RS232_BAUDRATE_MIN || baudrate > RS232_BAUDRATE_MAX ||
      mode == nullptr || (flags & ~RS232_KEEP_LINES) != 0 ||
      build_frame(mode, flowctrl, wanted) != Refusal::kNone) {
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

void RS232_CloseComport(int comport_number) noexcept {
  const int fd = port_fd(comport_number);
  if (fd == -1) return;
  const auto row = static_cast<size_t>(comport_number);
  // Queued bytes go out with the settings and lines they were written under; what a bound
  // leaves is discarded, so that close(2) does not wait for it.
  if (wait_for_close(row, fd, nullptr) == Sent::kBound) tcflush(fd, TCOFLUSH);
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

int RS232_GetPortFd(int comport_number) noexcept {
  return port_fd(comport_number);
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) noexcept {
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

int RS232_SendByte(int comport_number, unsigned char byte) noexcept {
  const int fd = port_fd(comport_number);
  if (fd == -1) return 1;
  if (write(fd, &byte, 1) == -1 && !is_would_block(errno)) return 1;
  return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) noexcept {
  if (!transfer_is_valid(buf, size)) return -1;
  const int fd = port_fd(comport_number);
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
  const int fd = port_fd(comport_number);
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
  return read_int(comport_number, TIOCMGET);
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
  const int fd = port_fd(comport_number);
  if (fd == -1) return -1;
  Waiter w;
  return unhold(w, write_held(w, fd, buf, size, deadline_of(timeout_ms)));
}

int RS232_InputWaiting(int comport_number) noexcept {
  return read_int(comport_number, FIONREAD);
}

int RS232_OutputWaiting(int comport_number) noexcept {
  return read_int(comport_number, TIOCOUTQ);
}

int RS232_Drain(int comport_number, int timeout_ms) noexcept {
  const int fd = port_fd(comport_number);
  int queued = 0;
  if (fd == -1 || ioctl(fd, TIOCOUTQ, &queued) == -1) return -1;
  if (queued <= 0) return 0;
  Waiter w;
  return unhold(w, drain_result(sleep_until_sent(fd, queued, deadline_of(timeout_ms), -1, &w)));
}

int RS232_DrainForClose(int comport_number) noexcept {
  const int fd = port_fd(comport_number);
  if (fd == -1) return -1;
  Waiter w;
  return unhold(w, drain_result(wait_for_close(static_cast<size_t>(comport_number), fd, &w)));
}

int RS232_SetWaitMask(const sigset_t* mask) noexcept {
  wait_mask_given = mask != nullptr;
  if (mask != nullptr) wait_mask = *mask;
  return 0;
}

void RS232_SetMessageHandler(RS232_MessageHandler handler, void* data) noexcept {
  message_data.store(data, std::memory_order_relaxed);
  message_handler.store(handler, std::memory_order_release);
}

int RS232_CheckMode(const char* mode) noexcept {
  termios ignored{};
  if (mode == nullptr || build_frame(mode, 0, ignored) != Refusal::kNone) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

}  // extern "C"

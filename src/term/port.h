// SPDX-License-Identifier: MIT
// The run's port: the one object the bridge, the console and -r talk to the device through,
// whatever carries it (a tty through the layer, or another kind behind the same calls). A
// kind owns its state and buffers itself (main holds it on its stack); nothing allocates in
// the data path; no call waits but close() and pulse(), each for a bounded time.
#ifndef RS232TERM_PORT_H
#define RS232TERM_PORT_H

#include <time.h>

// What a wait on the port polls: a descriptor (-1 for none) and its poll(2) events.
struct Readiness {
  int fd = -1;
  short events = 0;
};

class Port {
 public:
  // The modem lines as bits of lines()'s word (TIOCM_*'s values where most kernels have
  // them; a kind of port turns its own into these).
  static constexpr int kDTR = 0x002;
  static constexpr int kRTS = 0x004;
  static constexpr int kCTS = 0x020;
  static constexpr int kDCD = 0x040;
  static constexpr int kRI = 0x080;
  static constexpr int kDSR = 0x100;

  // How pulse() ended.
  enum class Pulse { done, not_lowered, not_raised };
  // What a look for the port's return found: the port open again, not yet, or a failed wait.
  enum class Return { back, waiting, failed };
  // Why the wait for the return looks: the first look, next_try()'s time, or anything else.
  enum class Look { first, timer, woke };
  // What the first open found: the port open; with -r, a device that is not there yet (a
  // path that does not exist, a device that is not present), to be waited for as for a
  // return, its reason not said; or a failure, its reason said.
  enum class Open { opened, absent, failed };

  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  Port(Port&&) = delete;
  Port& operator=(Port&&) = delete;

  // The first open with the command line's settings.
  virtual Open open() = 0;
  // The bounded close: what is queued may leave until a stop signal; nothing if not open.
  virtual void close() = 0;
  // The descriptor and events the bridge's wait polls. reading: the caller takes read()'s
  // bytes now (not while its own output is full, so that the device is held back as by a
  // reader that stops); pending: the caller has bytes to write.
  [[nodiscard]] virtual Readiness readiness(bool reading, bool pending) const = 0;
  // What the wait saw on readiness()'s descriptor (a kind may send what it holds); true: read().
  virtual bool ready(short revents) = 0;
  // Up to size data bytes into buf: the count, 0 when none is there now, -1 with errno.
  virtual int read(unsigned char* buf, int size) = 0;
  // The caller's bytes: the count taken (as given, whatever the wire carries), -1 with errno.
  virtual int write(const unsigned char* buf, int size) = 0;
  // The lines' word (the k* bits), or -1 with errno. This and the calls on the lines below
  // fail with ENOTTY where the device has no modem lines, and with EBADF or ENOTCONN while
  // it is away (-r).
  virtual int lines() = 0;
  // kDTR or kRTS on (level 1) or off (0): 0 once done or asked for, or -1 with errno.
  virtual int set_line(int line, int level) = 0;
  // The line off for ms, then on again; errno says why when not done.
  virtual Pulse pulse(int line, long ms) = 0;
  // A BREAK of the usual length: 0, or -1 with errno.
  virtual int send_break() = 0;
  // What has not yet left is dropped.
  virtual void discard_output() = 0;
  // An error of read() or write() means the device has gone (for -r).
  [[nodiscard]] virtual bool gone(int err) const = 0;
  // The device as the messages name it, such as "/dev/ttyUSB0".
  [[nodiscard]] virtual const char* name() const = 0;
  // The start line's and -i's l text, "/dev/ttyUSB0 at 115200 8N1, no flow control".
  [[nodiscard]] virtual const char* describe() const = 0;
  // The time left until the port itself needs a look (a connection's probe, bytes it holds
  // already): the bridge's wait ends by then and hands ready() no events. False for none,
  // as for a tty, whose waits have no timer of the port's.
  // reading as for readiness(): bytes held count only while the caller takes them.
  virtual bool next_wake(bool /*reading*/, timespec& /*left*/) const { return false; }
  // When the input lines of lines() were last reported, for a kind that learns them from
  // the far end's notices rather than reading them; false where they are read live.
  virtual bool lines_reported(timespec& /*at*/) const { return false; }
  // The input lines of lines() are the device's own as they are now, not the far end's last
  // notice of them (which may not have come yet): only then may the run say that CTS holds
  // the output.
  [[nodiscard]] virtual bool lines_live() const { return true; }
  // Without -r, a failed read's or write's message in place of the bridge's; nullptr for it.
  [[nodiscard]] virtual const char* lost_text() const { return nullptr; }

  // -r's lines, without their end: the port has gone (after close()), and it is back; the
  // port not there at the open (open() gave Open::absent), and there at last.
  [[nodiscard]] virtual const char* gone_text() const = 0;
  [[nodiscard]] virtual const char* back_text() const = 0;
  [[nodiscard]] virtual const char* absent_text() const = 0;
  [[nodiscard]] virtual const char* there_text() const = 0;
  // -r, after close() or an absent open(): starts the wait for the port to come (back);
  // false with errno.
  virtual bool watch_for_return() = 0;
  // What that wait polls besides the stop signals and the keys.
  [[nodiscard]] virtual Readiness return_readiness() const = 0;
  // The time left to the next timed look into left; false when none is timed.
  virtual bool next_try(timespec& left) const = 0;
  // A look, opening the port again when it is there; failed with errno.
  virtual Return look_for_return(Look why) = 0;
  // The wait given up, errno kept.
  virtual void stop_watching() = 0;
  // The failed wait as the run's failure message, before errno's text.
  [[nodiscard]] virtual const char* return_failure() const = 0;

 protected:
  ~Port() = default;
};

#endif

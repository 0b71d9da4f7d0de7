// SPDX-License-Identifier: MIT
// The port as a tty through the layer: a row of its table (-p), or a device by its path (-d,
// -k); -r waits for its node at the path.
#ifndef RS232TERM_TTY_PORT_H
#define RS232TERM_TTY_PORT_H

#include "options.h"
#include "path_watch.h"
#include "port.h"

#include <time.h>

// -p's device name names a row of the layer's table.
bool is_port_name(const char* devname);
// -b's rate lies in the layer's range; the rates a row takes are its own check at the open.
bool is_port_rate(long rate);
// -m's mode is one the layer takes.
bool is_port_mode(const char* mode);

class TtyPort final : public Port {
 public:
  explicit TtyPort(const Settings& s);

  Open open() override;
  void close() override;
  [[nodiscard]] Readiness readiness(bool reading, bool pending) const override;
  bool ready(short revents) override;
  int read(unsigned char* buf, int size) override;
  int write(const unsigned char* buf, int size) override;
  int lines() override;
  int set_line(int line, int level) override;
  Pulse pulse(int line, long ms) override;
  int send_break() override;
  void discard_output() override;
  [[nodiscard]] bool gone(int err) const override;
  [[nodiscard]] const char* name() const override;
  [[nodiscard]] const char* describe() const override;
  [[nodiscard]] const char* gone_text() const override;
  [[nodiscard]] const char* back_text() const override;
  [[nodiscard]] const char* absent_text() const override;
  [[nodiscard]] const char* there_text() const override;
  bool watch_for_return() override;
  [[nodiscard]] Readiness return_readiness() const override;
  bool next_try(timespec& left) const override;
  Return look_for_return(Look why) override;
  void stop_watching() override;
  [[nodiscard]] const char* return_failure() const override;

 private:
  // none: nothing there to try, or a node that is not yet open to us, whose change wakes
  // the watch; unresolved: a link that does not lead to a device open to us, whose target's
  // coming wakes nothing, so that the timer looks.
  enum class Try { opened, refused, stale, unresolved, none };

  bool open_device(bool quiet_repeat);
  Try reopen(bool timer);
  bool try_open(bool timer);

  const Settings& s_;
  int index_;  // the layer's row; by path, known once the port has been open
  int fd_ = -1;
  bool open_ = false;
  Node node_;  // the node last opened, not taken again for the one that is back
  Watch watch_;
  timespec tried_{};    // the last try that the next second's try counts from
  bool armed_ = false;  // a try each second, after one that did not open the device
  int said_ = 0;        // the reason last said since the port was open
};

#endif

// SPDX-License-Identifier: MIT
// The port as a serial port on another host (-d rfc2217://, telnet://, tcp://HOST:PORT): one
// connection to a serial server; -r connects again once it is lost, a try a second.
#ifndef RS232TERM_REMOTE_PORT_H
#define RS232TERM_REMOTE_PORT_H

#include "net/remote.h"
#include "options.h"
#include "port.h"

#include <time.h>

class RemotePort final : public Port {
 public:
  explicit RemotePort(const Settings& s);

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
  bool next_wake(bool reading, timespec& left) const override;
  bool lines_reported(timespec& at) const override;
  [[nodiscard]] bool lines_live() const override { return false; }
  [[nodiscard]] const char* lost_text() const override;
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
  bool connect();
  bool line_control() const;
  int control(uint8_t value);
  void lost(int err);

  const Settings& s_;
  remote::Address address_{};
  remote::Session session_;
  bool open_ = false;
  bool lost_ = false;  // a read or write failed: the connection is gone, the close is a drop
  int lost_errno_ = 0;
  bool closed_by_server_ = false;
  int dtr_ = -1;  // as the console last set them, for the next connection; -1 as at the open
  int rts_ = -1;
  timespec tried_{};     // the end of the last try, that the next second's try counts from
  bool armed_ = false;   // a try each second, after one that did not connect
  char said_[512] = "";  // the reason of the last failed try, said once
};

#endif

// SPDX-License-Identifier: MIT
// The cases that run alike on every driver of the qemu tiers, each a guest command that
// reports through console markers. Every case holds a watcher: a second descriptor of the
// device, open across the case and never taking the flock, that reads the settings and
// lines at any moment.
#ifndef GUEST_CASES_H
#define GUEST_CASES_H

#include "guest_kit.h"
#include "rs232.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace guest {

// The record that the open leaves on the device, and the lines it raised.
inline int settings(const Device& port, const char* rate, const char* mode, const char* flow) {
  const int w = open_watcher(port.device);
  const int ret = RS232_OpenComport(port.index, std::atoi(rate), mode, std::atoi(flow));
  ConsoleLine("settings")
      .put("rate", rate)
      .put("mode", mode)
      .put("flow", flow)
      .put("ret", ret)
      .settings("", settings_of(w))
      .put("lines", lines(w));
  RS232_CloseComport(port.index);
  close(w);
  return 0;
}

// What a tier adds to line_steps().
struct LineTier {
  // A "line" marker of the watcher's lines before the layer's open ("watched") and after
  // its close ("closed").
  bool bracketed = false;
  // A step that the layer has no driver for: lines of the tier's UART, moved through the
  // watcher.
  std::function<void(int watcher, const std::string& step)> other;
  // Before the close, with the watcher.
  std::function<void(int watcher)> before_close;
};

// The line drivers and queries, step by step: a "line" marker after the open and after
// each step, with the lines and what the layer's queries read.
inline int line_steps(const Device& port, int count, char** steps, const LineTier& tier) {
  const int w = open_watcher(port.device);
  if (tier.bracketed) ConsoleLine("line").put("step", "watched").put("lines", lines(w));
  const int ret = RS232_OpenComport(port.index, 115200, "8N1", 0);
  auto report = [&](const char* step) {
    ConsoleLine("line")
        .put("step", step)
        .put("ret", ret)
        .put("lines", lines(w))
        .put("dsr", RS232_IsDSREnabled(port.index))
        .put("cts", RS232_IsCTSEnabled(port.index))
        .put("dcd", RS232_IsDCDEnabled(port.index))
        .put("ri", RS232_IsRINGEnabled(port.index));
  };
  report("open");
  for (int i = 0; i < count; ++i) {
    const std::string s = steps[i];
    if (s == "+dtr") RS232_enableDTR(port.index);
    if (s == "-dtr") RS232_disableDTR(port.index);
    if (s == "+rts") RS232_enableRTS(port.index);
    if (s == "-rts") RS232_disableRTS(port.index);
    if (tier.other) tier.other(w, s);
    report(steps[i]);
  }
  if (tier.before_close) tier.before_close(w);
  RS232_CloseComport(port.index);
  if (tier.bracketed) ConsoleLine("line").put("step", "closed").put("lines", lines(w));
  close(w);
  return 0;
}

// The rest of a run of rs232term on a port whose far end is the host: the host's 0..255
// read from the program's standard output, then 255..0 fed to its standard input and
// waited for until out of the pipe and out of the port (watched through w), then the
// SIGINT stop.
inline Exchange exchange(PipedTerm& p, const Device& port, int w) {
  Exchange e;
  e.got = wait_until(
      [&] {
        p.pump();
        return p.out.size() >= 256;
      },
      10000);
  const std::string up = all_bytes(true);
  e.fed = write(p.input(), up.data(), up.size()) == static_cast<ssize_t>(up.size());
  e.sent = wait_until(
      [&] {
        p.pump();
        return queued(p.input(), FIONREAD) == 0 && w != -1 && port.drained(w);
      },
      5000);
  kill(p.pid(), SIGINT);
  e.status = p.wait(5000);
  e.out = p.out;
  e.err = p.err;
  return e;
}

// rs232term between the host and this guest's standard streams: the host sends 0..255
// once "ready" is printed, and gets 255..0 back through the program's standard input.
inline int term(const Device& port, const char* name, const std::vector<const char*>& options) {
  const int w = open_watcher(port.device);
  // Earlier settings that no case asks for, which the close must put back.
  const termios before = set_earlier(w, B19200, true);
  const int lines_before = lines(w);

  std::vector<const char*> args = {"rs232term", "-p", port.name};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(nullptr);
  PipedTerm p(args.data());
  const bool open = opened(p, w, before);
  const termios during = settings_of(w);
  const int lines_during = lines(w);
  const bool held_during = lock_held(w);
  ConsoleLine("ready").put("case", name);

  const Exchange e = exchange(p, port, w);
  const termios after = settings_of(w);
  const int lines_after = lines(w);
  // Last, since every open of the device raises DTR and RTS again.
  const bool free_after = lock_free(port.device);

  ConsoleLine("term")
      .put("case", name)
      .put("opened", open)
      .run(e)
      .put("held_during", held_during)
      .put("free_after", free_after)
      .put("lines_before", lines_before)
      .put("lines_during", lines_during)
      .put("lines_after", lines_after)
      .settings("before.", before)
      .settings("during.", during)
      .settings("after.", after);
  close(w);
  return 0;
}

// The lock against a second opener in this process, and against rs232term in another.
inline int lock(const Device& port) {
  const int w = open_watcher(port.device);
  const int first = RS232_OpenComport(port.index, 115200, "8N1", 0);
  const bool held = lock_held(w);
  int again = -1;
  const std::string again_err =
      stderr_of([&] { again = RS232_OpenComport(port.index, 115200, "8N1", 0); });
  const bool still_held = lock_held(w);
  PipedTerm other(plain_term(port).data());
  other.close_input();
  const std::string other_status = other.wait(5000);
  // The first opener is still in charge of the port: its line driver still works.
  RS232_disableRTS(port.index);
  const int lines_first = lines(w);
  RS232_CloseComport(port.index);
  const bool free_after = lock_free(port.device);
  const int reopen = RS232_OpenComport(port.index, 115200, "8N1", 0);
  RS232_CloseComport(port.index);
  ConsoleLine("lock")
      .put("first", first)
      .put("held", held)
      .put("again", again)
      .bytes("again_err", again_err)
      .put("still_held", still_held)
      .put("other_status", other_status)
      .bytes("other_out", other.out)
      .bytes("other_err", other.err)
      .put("lines_first", lines_first)
      .put("free_after", free_after)
      .put("reopen", reopen);
  close(w);
  return 0;
}

}  // namespace guest

#endif

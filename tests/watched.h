// SPDX-License-Identifier: MIT
// A temporary directory whose accesses inotify(7) counts: what a test hands a program to
// refuse must come back untouched, not even opened.
#ifndef WATCHED_H
#define WATCHED_H

#include "test_common.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/inotify.h>
#include <unistd.h>

class Watched {
 public:
  Watched() : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Watched() { close(watch_); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  const std::string& dir() const { return dir_.path(); }
  void watch(const std::string& path) const {
    EXPECT_NE(inotify_add_watch(watch_, path.c_str(), IN_ALL_EVENTS), -1) << path;
  }
  // The number of events since the last call.
  int events() const {
    alignas(inotify_event) char buf[4096];
    int count = 0;
    for (ssize_t n; (n = read(watch_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        ++count;
      }
    }
    return count;
  }

 private:
  TempDir dir_{"rs232-watched"};
  int watch_;
};

#endif

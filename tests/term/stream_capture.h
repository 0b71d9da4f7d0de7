// SPDX-License-Identifier: MIT
// The in-process tests' view of what the program's modules write on a standard descriptor.
#ifndef STREAM_CAPTURE_H
#define STREAM_CAPTURE_H

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// A pipe in place of descriptor fd (1 or 2) for its life; taken() reads what came so far.
class StreamCapture {
 public:
  explicit StreamCapture(int fd) : fd_(fd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    rd_ = p[0];
    wr_ = p[1];
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(wr_, fd_);
    fcntl(rd_, F_SETFL, O_NONBLOCK);
  }
  ~StreamCapture() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    for (const int d : {saved_, rd_, wr_}) close(d);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string taken() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(rd_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }
  int reader() const { return rd_; }
  // The pipe's write end, for a test that fills or resizes it.
  int writer() const { return wr_; }
  // The read end closed, so that a write fails with EPIPE.
  void close_reader() {
    close(rd_);
    rd_ = -1;
  }

 private:
  int fd_;
  int rd_ = -1;
  int wr_ = -1;
  int saved_ = -1;
};

#endif

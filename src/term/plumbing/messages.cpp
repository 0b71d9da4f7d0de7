// SPDX-License-Identifier: MIT
#include "messages.h"

#include "output.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard error itself while the layer's go into the pipe, which is made at the first
// call, once the standard descriptors are in place; -1 when it could not be made.
int kept_stderr = -1;
int pipe_in = -1;
int pipe_out = -1;
bool pipe_tried = false;
constexpr char kName[] = "rs232term: ";
char last_text[1024] = "";
const char* (*console_line_end)() = nullptr;

void close_pipe() {
  for (const int fd : {kept_stderr, pipe_in, pipe_out}) {
    if (fd != -1) close(fd);
  }
}

bool have_pipe() {
  if (!pipe_tried) {
    pipe_tried = true;
    int p[2];
    kept_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept_stderr != -1 && pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      pipe_out = p[0];
      pipe_in = p[1];
    }
    std::atexit(close_pipe);
  }
  return pipe_in != -1;
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf(3)'s format, checked by the attribute
void say(const char* format, ...) {
  char text[3 * PATH_MAX];  // the usage text names the program twice
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  if (console_line_end != nullptr) {
    const char* end = line_begun() ? console_line_end() : "";
    write_all(STDERR_FILENO, end, std::strlen(end));
    write_all(STDERR_FILENO, kName, sizeof kName - 1);
  }
  write_all(STDERR_FILENO, text, std::strlen(text));
}

void messages_for_console(const char* (*line_end)()) {
  console_line_end = line_end;
}

void catch_layer_messages() {
  std::fflush(stderr);
  if (have_pipe()) dup2(pipe_in, STDERR_FILENO);
}

void pass_on_layer_messages(bool quiet_repeat) {
  if (!have_pipe()) return;
  std::fflush(stderr);
  dup2(kept_stderr, STDERR_FILENO);
  char text[sizeof last_text];
  const ssize_t n = read(pipe_out, text, sizeof text - 1);
  text[n > 0 ? n : 0] = '\0';
  const bool repeated = std::strcmp(text, last_text) == 0;
  std::memcpy(last_text, text, sizeof text);
  if (n <= 0 || (quiet_repeat && repeated)) return;
  if (console_line_end == nullptr) {
    write_all(STDERR_FILENO, text, static_cast<size_t>(n));
    return;
  }
  // Each line a message of its own.
  for (const char* line = text; *line != '\0';) {
    const size_t size = std::strcspn(line, "\n");
    say("%.*s%s", static_cast<int>(size), line, console_line_end());
    line += size + (line[size] == '\n' ? 1 : 0);
  }
}

// SPDX-License-Identifier: MIT
#include "messages.h"

#include "output.h"
#include "rs232.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// The texts of one call into the layer, and of the call before.
char held[1024] = "";
// Bytes in held, at most sizeof held - 1, so that held stays terminated; text past that in one
// call is dropped.
size_t held_size = 0;
char last_text[sizeof held] = "";
constexpr char kName[] = "rs232term: ";
// Null until messages_for_console(): then say() writes neither the name nor a line end, and held
// texts go out in one write.
const char* (*console_line_end)() = nullptr;

void on_layer_message(int kind, const char* text, void* /*data*/) {
  const size_t size = std::strlen(text);
  if (kind == RS232_MESSAGE_REFUSAL) {
    write_all(STDOUT_FILENO, text, size);
    return;
  }
  // What still fits: with 1020 bytes held and a 10-byte text, 3 are taken.
  const size_t taken = std::min(size, sizeof held - 1 - held_size);
  std::memcpy(held + held_size, text, taken);
  held_size += taken;
  held[held_size] = '\0';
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
  // strlen rather than n: vsnprintf(3) returns the length it wanted, which a cut text falls short
  // of.
  write_all(STDERR_FILENO, text, std::strlen(text));
}

void messages_for_console(const char* (*line_end)()) {
  console_line_end = line_end;
}

void hear_layer_messages() {
  RS232_SetMessageHandler(on_layer_message, nullptr);
}

void pass_on_layer_messages(bool quiet_repeat) {
  const int err = errno;
  // Compared before last_text takes the new text, which it takes even when nothing is passed on.
  const bool repeated = std::strcmp(held, last_text) == 0;
  std::memcpy(last_text, held, sizeof held);
  if (held_size > 0 && !(quiet_repeat && repeated)) {
    if (console_line_end == nullptr) {
      write_all(STDERR_FILENO, held, held_size);
    } else {
      // Each line a message of its own.
      for (const char* line = held; *line != '\0';) {
        const size_t size = std::strcspn(line, "\n");
        say("%.*s%s", static_cast<int>(size), line, console_line_end());
        // A last line without a newline goes out too: "a\nb" becomes two messages.
        line += size + (line[size] == '\n' ? 1 : 0);
      }
    }
  }
  // Cleared whether the text was passed on or dropped.
  held_size = 0;
  held[0] = '\0';
  errno = err;
}

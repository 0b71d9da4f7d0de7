// SPDX-License-Identifier: MIT
// Says whether this machine can make virtual serial ports, and if not, why. It runs ahead
// of the tests that need them, which then skip one by one; ctest keeps a skipped test's
// output to itself, so the reason also goes to the standard output of ctest, its parent,
// where the person running the tests sees it.
#include "vport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSkipped = 77;  // SKIP_RETURN_CODE

void tell_parent(const std::string& line) {
  const std::string path = "/proc/" + std::to_string(getppid()) + "/fd/1";
  struct stat theirs {};
  struct stat mine {};
  // Only a terminal or a pipe: a file would be written at another offset than ctest's own,
  // and a parent whose output is ours (a shell) already shows the line.
  if (stat(path.c_str(), &theirs) != 0 || (!S_ISCHR(theirs.st_mode) && !S_ISFIFO(theirs.st_mode)))
    return;
  if (fstat(1, &mine) == 0 && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) return;
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) return;
  if (write(fd, line.data(), line.size()) < 0) {
    // Nothing to do: the line is in the test's own output as well.
  }
  close(fd);
}

}  // namespace

int main() {
  const std::string why = vport::enter();
  if (why.empty()) {
    std::puts("virtual serial ports: available");
    return 0;
  }
  const bool ci = std::getenv("CI") != nullptr;
  const std::string line = std::string("virtual serial ports unavailable, the tests on them ") +
                           (ci ? "fail in CI" : "are skipped") + ": " + why + "\n";
  std::fputs(line.c_str(), stdout);
  tell_parent(line);
  return ci ? 1 : kSkipped;
}

// SPDX-License-Identifier: MIT
#include "qemu_guest.h"
#include "test_common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qemu {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string machine_name(unsigned machine) {
  if (machine == EM_X86_64) return "x86-64";
  if (machine == EM_AARCH64) return "AArch64";
  return "ELF machine " + std::to_string(machine);
}

// Why a program cannot run in the guest, or "": one built for another machine cannot, and
// one that asks for an ELF interpreter needs a libc, which the guest has not.
std::string unfit(const std::string& path, unsigned machine) {
  const std::string elf = read_file(path);
  if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, SELFMAG, ELFMAG) != 0 ||
      elf[EI_CLASS] != ELFCLASS64) {
    return "is no 64-bit ELF program";
  }
  Elf64_Ehdr eh{};
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (eh.e_machine != machine) {
    return "is built for " + machine_name(eh.e_machine) + ", the guest is " + machine_name(machine);
  }
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + i * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > elf.size()) return "is a truncated ELF program";
    Elf64_Phdr ph{};
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) return "is dynamically linked and the guest has no libc";
  }
  return "";
}

std::string in_folder_of(const std::string& file, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  const size_t slash = file.rfind('/');
  return (slash == std::string::npos ? "." : file.substr(0, slash)) + "/" + path;
}

// A cpio archive in the kernel's "newc" format. Written here rather than with cpio(1)
// so that owners are root and /dev/console is a device node without root on the host.
class Cpio {
 public:
  void dir(const std::string& name) { entry(name, S_IFDIR | 0755, "", 0, 0); }
  void file(const std::string& name, const std::string& data, unsigned mode) {
    entry(name, S_IFREG | mode, data, 0, 0);
  }
  void symlink(const std::string& name, const std::string& target) {
    entry(name, S_IFLNK | 0777, target, 0, 0);
  }
  void char_device(const std::string& name, unsigned major, unsigned minor) {
    entry(name, S_IFCHR | 0600, "", major, minor);
  }
  std::string finish() {
    entry("TRAILER!!!", 0, "", 0, 0);
    return out_;
  }

 private:
  void entry(const std::string& name, unsigned mode, const std::string& data, unsigned rmajor,
             unsigned rminor) {
    char header[111];
    std::snprintf(header, sizeof header,
                  "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino_++, mode, 0u,
                  0u, S_ISDIR(mode) ? 2u : 1u, 0u, data.size(), 0u, 0u, rmajor, rminor,
                  name.size() + 1, 0u);
    out_ += header;
    out_ += name;
    out_ += '\0';
    pad();
    out_ += data;
    pad();
  }
  void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }

  std::string out_;
  unsigned ino_ = 1;
};

std::string base_name(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

std::string initramfs(const Tools& tools, const Guest& guest) {
  std::string init =
      "#!/bin/sh\n"
      "mount -t devtmpfs devtmpfs /dev\n"
      "mount -t proc proc /proc\n"
      "mount -t sysfs sysfs /sys\n";
  const Machine& machine = tools.machine;
  for (const std::string& m : machine.console_modules) {
    init += "insmod /lib/modules/" + base_name(m) + "\n";
  }
  if (!machine.console_modules.empty()) {
    const std::string console = "/dev/" + machine.console;
    init += "i=0; while [ ! -c " + console + " ] && [ $i -lt 100 ]; do busybox sleep 0.05; " +
            "i=$((i+1)); done\n" + "exec <" + console + " >" + console + " 2>&1\n";
  }
  init += "echo '@@UART boot'\n";
  for (const std::string& m : guest.modules) {
    const std::string name = base_name(m);
    init += "insmod /lib/modules/" + name + " || echo '@@UART error what=insmod:" + name + "'\n";
  }
  for (const std::string& c : guest.commands) init += c + "\n";
  init += "echo '@@UART end'\npoweroff -f\n";

  Cpio cpio;
  for (const char* d : {"bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules"}) cpio.dir(d);
  // The kernel gives init its console before /init can mount devtmpfs.
  cpio.char_device("dev/console", 5, 1);
  cpio.file("bin/busybox", read_file(tools.busybox), 0755);
  for (const char* applet : {"sh", "mount", "poweroff", "insmod"}) {
    cpio.symlink(std::string("bin/") + applet, "busybox");
  }
  for (const auto& [path, host] : guest.programs) {
    const std::string why = unfit(host, machine.elf_machine);
    if (!why.empty()) throw std::runtime_error("the guest program " + host + " " + why);
    const std::string data = read_file(host);
    cpio.file(path.substr(path.find_first_not_of('/')), data, 0755);
  }
  for (const std::string& m : machine.console_modules) {
    cpio.file("lib/modules/" + base_name(m), read_file(m), 0644);
  }
  for (const std::string& m : guest.modules) {
    cpio.file("lib/modules/" + base_name(m), read_file(m), 0644);
  }
  cpio.file("init", init, 0755);
  return cpio.finish();
}

// Where a console line holds one of qemu's trace events, whose names start as the pattern
// does: at its start, or after console text that the event cut into.
size_t trace_in(const std::string& pattern, const std::string& text) {
  return pattern.empty() ? std::string::npos : text.find(pattern.substr(0, pattern.find('*')));
}

// qemu, started here and ended here: by its pid, and only while it is ours.
class Qemu {
 public:
  // stderr_to_console: qemu's standard error goes into the console's pipe.
  Qemu(const std::vector<std::string>& args, bool stderr_to_console) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == -1) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      // Should this process be killed (a ctest timeout), qemu goes with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(stderr_to_console ? out[1] : err[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    console_ = out[0];
    stderr_ = err[0];
    for (const int fd : {console_, stderr_}) fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Qemu() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {console_, stderr_}) {
      if (fd != -1) close(fd);
    }
  }
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  bool running() {
    if (exited_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  int console() const { return console_; }
  // Appends what qemu printed on standard error so far.
  void drain_stderr(std::string& sink) const {
    char buf[4096];
    for (ssize_t n; (n = read(stderr_, buf, sizeof buf)) > 0;) {
      sink.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int console_ = -1;
  int stderr_ = -1;
};

// Connects to one of qemu's sockets: the guest's line, which qemu waits for before it
// starts the guest, so that no byte the guest sends is lost, or its monitor.
int connect_socket(const std::string& path, Qemu& qemu, Clock::time_point end) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (!qemu.running() || ms_left(end) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Marker parse_marker(const std::string& line) {
  Marker m;
  std::istringstream words(line.substr(std::strlen("@@UART ")));
  words >> m.name;
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) m.fields[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return m;
}

}  // namespace

std::string Marker::operator[](const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? "<no " + key + ">" : it->second;
}

long Marker::number(const std::string& key) const {
  const std::string text = (*this)[key];
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? n : -999999;
}

Tools find_tools(const char* kernel_env, const std::string& kernel_default,
                 const std::string& kernel_hint, const Machine& machine) {
  Tools t;
  t.machine = machine;
  t.qemu = on_path(machine.qemu);
  const char* kernel = std::getenv(kernel_env);
  t.kernel = kernel != nullptr ? kernel : kernel_default;
  const char* busybox = std::getenv(machine.busybox_env);
  t.busybox = busybox != nullptr ? busybox : in_folder_of(t.kernel, machine.busybox);
  const bool beside_kernel = busybox == nullptr && machine.busybox[0] != '/';
  std::string module_missing;
  for (std::string& m : t.machine.console_modules) {
    m = in_folder_of(t.kernel, m);
    if (module_missing.empty() && !is_file(m)) module_missing = m;
  }
  std::string busybox_unfit;
  if (t.qemu.empty()) {
    t.missing = machine.qemu + " is not on PATH (Debian package " + machine.qemu_package + ")";
  } else if (!is_file(t.kernel)) {
    t.missing = "no guest kernel at " + t.kernel + ": " + kernel_hint + "; point " + kernel_env +
                " at it in the environment or the CMake cache";
  } else if (!is_file(t.busybox)) {
    t.missing = "no busybox at " + t.busybox +
                (beside_kernel ? ": " + kernel_hint : " (Debian package busybox-static)");
  } else if (!(busybox_unfit = unfit(t.busybox, machine.elf_machine)).empty()) {
    t.missing = t.busybox + " " + busybox_unfit +
                (beside_kernel ? ": " + kernel_hint : " (Debian package busybox-static)");
  } else if (!module_missing.empty()) {
    t.missing = "no console module at " + module_missing + ": " + kernel_hint;
  }
  return t;
}

namespace {

// One boot: qemu started on the guest's initramfs, the host's end of the line and the
// monitor driven as the cases ask, the console read into markers until /init ends.
class Boot {
 public:
  Boot(const Tools& tools, const Guest& guest, int timeout_ms)
      : tools_(tools),
        guest_(guest),
        timeout_ms_(timeout_ms),
        start_(Clock::now()),
        end_(start_ + std::chrono::milliseconds(timeout_ms)),
        dir_("rs232-uart") {
    write_file(dir_.path() + "/initramfs", initramfs(tools_, guest_));
  }
  ~Boot() {
    for (const int fd : {line_, monitor_}) {
      if (fd != -1) close(fd);
    }
  }
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;

  Run run();

 private:
  std::vector<std::string> qemu_args() const;
  bool step(Qemu& qemu);
  void take_line_bytes();
  void take_console(int console);
  void on_marker(Marker m);
  void at_ready(const AtReady& act);
  void give_due_commands(Qemu& qemu);
  void close_fd(int& fd);

  const Tools& tools_;
  const Guest& guest_;
  const int timeout_ms_;
  const Clock::time_point start_;
  const Clock::time_point end_;
  TempDir dir_;
  Run run_;
  int line_ = -1;
  int monitor_ = -1;  // connected when a case first has a command for it
  std::vector<std::pair<Clock::time_point, std::string>> commands_;  // due, in order
  std::string pending_;    // console text after the last complete line
  std::string unclaimed_;  // line bytes not yet given to a case
  size_t settled_ = 0;     // how many of them were read in earlier steps
  std::string current_;    // the case between its "ready" and its report
  bool ended_ = false;
  Clock::time_point hold_until_ = Clock::now();  // the line is left unread until then
};

std::vector<std::string> Boot::qemu_args() const {
  const Machine& machine = tools_.machine;
  std::vector<std::string> args = {tools_.qemu};
  args.insert(args.end(), machine.board.begin(), machine.board.end());
  args.insert(args.end(), {"-accel", "tcg", "-m", "256M", "-nographic", "-no-reboot", "-monitor",
                           "unix:" + dir_.path() + "/monitor,server=on,wait=off", "-nodefaults"});
  args.insert(args.end(), machine.console_device.begin(), machine.console_device.end());
  args.insert(args.end(),
              {"-chardev", "socket,id=line,path=" + dir_.path() + "/s1,server=on,wait=on"});
  args.insert(args.end(), guest_.line_device.begin(), guest_.line_device.end());
  if (!guest_.trace.empty()) args.insert(args.end(), {"-trace", guest_.trace});
  args.insert(args.end(),
              {"-kernel", tools_.kernel, "-initrd", dir_.path() + "/initramfs", "-append",
               "console=" + machine.console + " panic=-1 quiet " + guest_.append});
  return args;
}

Run Boot::run() {
  Qemu qemu(qemu_args(), !guest_.trace.empty());
  line_ = connect_socket(dir_.path() + "/s1", qemu, end_);
  if (line_ == -1) run_.error = "could not connect to qemu's socket for the line";
  if (line_ != -1) fcntl(line_, F_SETFL, O_NONBLOCK);
  while (run_.error.empty() && !ended_ && ms_left(end_) > 0 && step(qemu)) {
  }
  // After "end" the guest powers off at once; a guest that does not is ended here.
  while (qemu.running() && ms_left(end_) > 0 && ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  qemu.drain_stderr(run_.qemu_stderr);
  run_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  close_fd(line_);
  close_fd(monitor_);
  if (run_.error.empty() && !ended_) {
    run_.error = qemu.running()
                     ? "the guest did not finish in " + std::to_string(timeout_ms_) + " ms"
                     : "qemu ended before the guest's /init did";
  }
  return run_;
}

// One wait on the console and the line; false once qemu has gone, after a last read so
// that its last words are not left in the pipe.
bool Boot::step(Qemu& qemu) {
  const bool alive = qemu.running();
  const bool held = Clock::now() < hold_until_;
  pollfd fds[2] = {{qemu.console(), POLLIN, 0}, {held ? -1 : line_, POLLIN, 0}};
  poll(fds, 2, std::min(ms_left(end_), 50));
  settled_ = unclaimed_.size();
  if (!held) take_line_bytes();
  take_console(qemu.console());
  qemu.drain_stderr(run_.qemu_stderr);
  give_due_commands(qemu);
  char answer[4096];
  for (ssize_t n; monitor_ != -1 && (n = read(monitor_, answer, sizeof answer)) > 0;) {
    run_.monitor.append(answer, static_cast<size_t>(n));
  }
  return alive;
}

void Boot::take_line_bytes() {
  char buf[4096];
  for (ssize_t n; line_ != -1 && (n = read(line_, buf, sizeof buf)) > 0;) {
    unclaimed_.append(buf, static_cast<size_t>(n));
  }
}

void Boot::take_console(int console) {
  char buf[4096];
  for (ssize_t n; (n = read(console, buf, sizeof buf)) > 0;) {
    run_.console.append(buf, static_cast<size_t>(n));
    pending_.append(buf, static_cast<size_t>(n));
  }
  for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    std::string text = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t event = trace_in(guest_.trace, text);
    if (event != std::string::npos) {
      run_.trace.push_back(text.substr(event));
      text.erase(event);
    }
    // The firmware's screen codes may stand in front of the first line.
    const size_t at = text.find("@@UART ");
    if (at != std::string::npos) on_marker(parse_marker(text.substr(at)));
  }
}

void Boot::on_marker(Marker m) {
  m.trace_at = run_.trace.size();
  if (m.name == "ready") {
    // What came before belongs to no case. The guest puts the whole marker out on the
    // console before it sends a case byte, so bytes of earlier steps came before it;
    // those of this step, read just before the console, may have come after it and are
    // the case's (no guest sends on the line right before its "ready").
    unclaimed_.erase(0, settled_);
    settled_ = 0;
    current_ = m["case"];
    const auto it = guest_.at_ready.find(current_);
    at_ready(it == guest_.at_ready.end() ? guest_.otherwise : it->second);
  } else if (!current_.empty() && m["case"] == current_) {
    take_line_bytes();
    run_.received[current_] = unclaimed_;
    unclaimed_.clear();
    settled_ = 0;
    current_.clear();
  }
  ended_ = ended_ || m.name == "end";
  run_.markers.push_back(m);
}

void Boot::at_ready(const AtReady& act) {
  if (act.hang_up && line_ != -1) {
    close_fd(line_);
  } else if (!act.send.empty() && send(line_, act.send.data(), act.send.size(), MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(act.send.size())) {
    run_.error = "could not send to the guest over the line";
  }
  hold_until_ = Clock::now() + std::chrono::milliseconds(act.hold_ms);
  for (const auto& [ms, command] : act.monitor) {
    commands_.emplace_back(Clock::now() + std::chrono::milliseconds(ms), command);
  }
}

void Boot::give_due_commands(Qemu& qemu) {
  while (!commands_.empty() && commands_.front().first <= Clock::now() && run_.error.empty()) {
    if (monitor_ == -1) monitor_ = connect_socket(dir_.path() + "/monitor", qemu, end_);
    const std::string command = commands_.front().second + "\n";
    if (monitor_ == -1 || send(monitor_, command.data(), command.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(command.size())) {
      run_.error = "could not give qemu's monitor " + commands_.front().second;
    }
    if (monitor_ != -1) fcntl(monitor_, F_SETFL, O_NONBLOCK);
    commands_.erase(commands_.begin());
  }
}

void Boot::close_fd(int& fd) {
  if (fd != -1) close(fd);
  fd = -1;
}

}  // namespace

Run boot(const Tools& tools, const Guest& guest, int timeout_ms) {
  return Boot(tools, guest, timeout_ms).run();
}

}  // namespace qemu

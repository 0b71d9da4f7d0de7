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

Run boot(const Tools& tools, const Guest& guest, int timeout_ms) {
  Run run;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(timeout_ms);
  TempDir dir("rs232-uart");
  write_file(dir.path() + "/initramfs", initramfs(tools, guest));
  const std::string line_path = dir.path() + "/s1";
  const Machine& machine = tools.machine;
  std::vector<std::string> args = {tools.qemu};
  args.insert(args.end(), machine.board.begin(), machine.board.end());
  const std::string monitor_path = dir.path() + "/monitor";
  args.insert(args.end(), {"-accel", "tcg", "-m", "256M", "-nographic", "-no-reboot", "-monitor",
                           "unix:" + monitor_path + ",server=on,wait=off", "-nodefaults"});
  args.insert(args.end(), machine.console_device.begin(), machine.console_device.end());
  args.insert(args.end(), {"-chardev", "socket,id=line,path=" + line_path + ",server=on,wait=on"});
  args.insert(args.end(), guest.line_device.begin(), guest.line_device.end());
  if (!guest.trace.empty()) args.insert(args.end(), {"-trace", guest.trace});
  args.insert(args.end(), {"-kernel", tools.kernel, "-initrd", dir.path() + "/initramfs", "-append",
                           "console=" + machine.console + " panic=-1 quiet " + guest.append});
  Qemu qemu(args, !guest.trace.empty());
  int line = connect_socket(line_path, qemu, end);
  int monitor = -1;  // connected when a case first has a command for it
  std::vector<std::pair<Clock::time_point, std::string>> commands;  // due, in order
  if (line == -1) run.error = "could not connect to qemu's socket for the line";
  if (line != -1) fcntl(line, F_SETFL, O_NONBLOCK);

  std::string pending;    // console text after the last complete line
  std::string unclaimed;  // ttyS1 bytes not yet given to a case
  size_t settled = 0;     // how many of them were read in earlier passes of the loop
  std::string current;    // the case between its "ready" and its report
  bool ended = false;
  auto hold_until = Clock::now();  // the line is left unread until then
  auto take_line_bytes = [&] {
    char buf[4096];
    for (ssize_t n; line != -1 && (n = read(line, buf, sizeof buf)) > 0;) {
      unclaimed.append(buf, static_cast<size_t>(n));
    }
  };
  auto take_console = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(qemu.console(), buf, sizeof buf)) > 0;) {
      run.console.append(buf, static_cast<size_t>(n));
      pending.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string text = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      const size_t event = trace_in(guest.trace, text);
      if (event != std::string::npos) {
        run.trace.push_back(text.substr(event));
        text.erase(event);
      }
      // The firmware's screen codes may stand in front of the first line.
      const size_t at = text.find("@@UART ");
      if (at == std::string::npos) continue;
      Marker m = parse_marker(text.substr(at));
      m.trace_at = run.trace.size();
      if (m.name == "ready") {
        // What came before belongs to no case. The guest puts the whole marker out on the
        // console before it sends a case byte, so bytes of earlier passes came before it;
        // those of this pass, read just before the console, may have come after it and are
        // the case's (no guest sends on the line right before its "ready").
        unclaimed.erase(0, settled);
        settled = 0;
        current = m["case"];
        const auto it = guest.at_ready.find(current);
        const AtReady& act = it == guest.at_ready.end() ? guest.otherwise : it->second;
        if (act.hang_up && line != -1) {
          close(line);
          line = -1;
        } else if (!act.send.empty() &&
                   send(line, act.send.data(), act.send.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(act.send.size())) {
          run.error = "could not send to the guest over the line";
        }
        hold_until = Clock::now() + std::chrono::milliseconds(act.hold_ms);
        for (const auto& [ms, command] : act.monitor) {
          commands.emplace_back(Clock::now() + std::chrono::milliseconds(ms), command);
        }
      } else if (!current.empty() && m["case"] == current) {
        take_line_bytes();
        run.received[current] = unclaimed;
        unclaimed.clear();
        settled = 0;
        current.clear();
      }
      ended = ended || m.name == "end";
      run.markers.push_back(m);
    }
  };
  while (run.error.empty() && !ended && ms_left(end) > 0) {
    const bool alive = qemu.running();
    const bool held = Clock::now() < hold_until;
    pollfd fds[2] = {{qemu.console(), POLLIN, 0}, {held ? -1 : line, POLLIN, 0}};
    poll(fds, 2, std::min(ms_left(end), 50));
    settled = unclaimed.size();
    if (!held) take_line_bytes();
    take_console();
    qemu.drain_stderr(run.qemu_stderr);
    while (!commands.empty() && commands.front().first <= Clock::now() && run.error.empty()) {
      if (monitor == -1) monitor = connect_socket(monitor_path, qemu, end);
      const std::string command = commands.front().second + "\n";
      if (monitor == -1 || send(monitor, command.data(), command.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(command.size())) {
        run.error = "could not give qemu's monitor " + commands.front().second;
      }
      if (monitor != -1) fcntl(monitor, F_SETFL, O_NONBLOCK);
      commands.erase(commands.begin());
    }
    char answer[4096];
    for (ssize_t n; monitor != -1 && (n = read(monitor, answer, sizeof answer)) > 0;) {
      run.monitor.append(answer, static_cast<size_t>(n));
    }
    // Read once more after qemu is gone, so that its last words are not left in the pipe.
    if (!alive) break;
  }
  // After "end" the guest powers off at once; a guest that does not is ended here.
  while (qemu.running() && ms_left(end) > 0 && ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  qemu.drain_stderr(run.qemu_stderr);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (line != -1) close(line);
  if (monitor != -1) close(monitor);
  if (run.error.empty() && !ended) {
    run.error = qemu.running() ? "the guest did not finish in " + std::to_string(timeout_ms) + " ms"
                               : "qemu ended before the guest's /init did";
  }
  return run;
}

}  // namespace qemu

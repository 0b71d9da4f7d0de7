// SPDX-License-Identifier: MIT
#include "vport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RS232TERM_PATH
#error "RS232TERM_PATH names the program under test"
#endif
#ifndef VPORT_SHIM_PATH
#error "VPORT_SHIM_PATH names the preloadable modem shim"
#endif

namespace vport {
namespace {

// Mount points and records made here live under this hidden directory of the private tmpfs /dev;
// the directory is created while /dev is populated, and its presence is one of the checks that
// /dev is in place.
constexpr const char* kStateDir = "/dev/.vport";
// The statfs f_type of a tmpfs. It is compared below to confirm that /dev really is the new mount
// and not the machine's.
constexpr long kTmpfsMagic = 0x01021994;

// Both this and failed read errno, so each must be called right after the failing call, before
// anything else can change errno.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Opens an existing file only (no O_CREAT) and counts a short write as failure; /proc id map files
// accept one whole write.
bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd == -1) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Returns "" on success or the reason. As root a plain mount namespace is enough; any other error
// than EPERM is reported without trying further.
std::string unshare_mounts() {
  if (unshare(CLONE_NEWNS) == 0) return "";
  if (errno != EPERM) return failed("unshare(CLONE_NEWNS)");
  // Not root: a user namespace of our own lets us mount there.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return failed(
        "no mount namespace (run as root, or enable unprivileged user namespaces): "
        "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
  }
  // An unprivileged process must deny setgroups before it may write gid_map; the result is
  // ignored. The maps make the caller root inside the new namespace, e.g. uid 1000 maps as "0 1000
  // 1".
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return failed("user namespace id maps");
  }
  return "";
}

// The new mounts must not reach the machine's namespace: they go under a mount made
// private first. That is / where / is a mount point; in a chroot (pbuilder, schroot) it
// is not, and there /dev itself, when it is a mount of its own, is made private instead.
std::string make_mounts_private() {
  // MS_REC makes the whole tree private, so later mounts under /dev do not propagate out.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  // EINVAL is what mount gives when the target is not a mount point; any other error stops here.
  if (errno != EINVAL) return failed("making / private");
  if (mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  return failed("/ is not a mount point (a chroot?) and /dev is none either: making /dev private");
}

// The steps must come in this order: a namespace, then private propagation, then the cover. Every
// failure after the tmpfs is mounted falls through to the detach below, so the caller sees either
// a complete private /dev or the old one.
std::string make_private_dev() {
  if (std::string why = unshare_mounts(); !why.empty()) return why;
  if (std::string why = make_mounts_private(); !why.empty()) return why;
  // The nodes the new /dev keeps, held open so they can be bound once it covers the old.
  const char* const nodes[] = {"null", "zero", "full", "urandom", "tty"};
  // One O_PATH descriptor per node. Once the tmpfs covers /dev the old nodes can no longer be
  // reached by path, but /proc/self/fd/N still leads to them.
  int held[std::size(nodes)];
  std::string why;
  for (size_t i = 0; i < std::size(nodes); ++i) {
    held[i] = open((std::string("/dev/") + nodes[i]).c_str(), O_PATH | O_CLOEXEC);
    if (held[i] == -1 && why.empty()) why = failed(std::string("/dev/") + nodes[i]);
  }
  // Only tried when every node was opened, so a missing node leaves the old /dev untouched.
  if (why.empty() && mount("vport", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
    why = failed("tmpfs on /dev");
  }
  // Records whether the tmpfs went on, so cleanup unmounts only a mount that was made.
  const bool covered = why.empty();
  for (size_t i = 0; i < std::size(nodes) && why.empty(); ++i) {
    const std::string target = std::string("/dev/") + nodes[i];
    const std::string source = "/proc/self/fd/" + std::to_string(held[i]);
    // A bind mount needs an existing target, so an empty file is created at the node's name first.
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd != -1) close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = failed("bind " + target);
    }
  }
  // Closed whether or not binding succeeded. The binds keep the nodes, so the held descriptors are
  // no longer needed.
  for (int fd : held) {
    if (fd != -1) close(fd);
  }
  if (why.empty() && mkdir("/dev/pts", 0755) != 0) why = failed("mkdir /dev/pts");
  // newinstance gives ptys of this namespace only, so ptsname paths and devpts numbers cannot
  // collide with the machine's ptys.
  if (why.empty() && mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                           "newinstance,ptmxmode=0666,mode=0620") != 0) {
    why = failed("devpts");
  }
  // /dev/ptmx must lead to this devpts instance, or posix_openpt would make ptys elsewhere.
  if (why.empty() && (symlink("pts/ptmx", "/dev/ptmx") != 0 ||
                      symlink("/proc/self/fd", "/dev/fd") != 0 || mkdir(kStateDir, 0755) != 0)) {
    why = failed("populating /dev");
  }
  // A half-made /dev goes, so that the old one is back (and no port can be made).
  if (!why.empty() && covered) umount2("/dev", MNT_DETACH);
  if (!why.empty()) return why;

  // Refuse to go on unless the private /dev is really there.
  struct statfs fs {};
  // A /dev/ttyS0 still visible would mean the machine's device nodes are reachable, so its
  // presence counts as failure.
  if (statfs("/dev", &fs) != 0 || fs.f_type != kTmpfsMagic || access("/dev/ttyS0", F_OK) == 0 ||
      access(kStateDir, F_OK) != 0) {
    return "private /dev is not in place";
  }
  // Children started through Image copy environ, so they inherit the state directory's path.
  setenv(VPORT_STATE_DIR_ENV, kStateDir, 1);
  return "";
}

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so 0 is the signal to stop and a poll timeout is never
// negative.
int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what fd has now to sink; false at end of file or error.
bool drain(int fd, std::string& sink) {
  // The descriptor must be non-blocking, or the loop would block after the data runs out.
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Returns false on EOF (n == 0) and on any error other than EAGAIN or EINTR. Returns true when
    // there is simply nothing more to read right now.
    return n == -1 && (errno == EAGAIN || errno == EINTR);
  }
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A new pty's master; slave gets the path of its slave.
int open_pty(char (&slave)[64]) {
  // O_NOCTTY keeps the master from becoming this process's controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(master != -1 && grantpt(master) == 0 && unlockpt(master) == 0, "posix_openpt");
  check(ptsname_r(master, slave, sizeof slave) == 0, "ptsname");
  return master;
}

// A program's image, made before fork(2): the child of a threaded parent may make only
// async-signal-safe calls (signal-safety(7)), so it neither allocates nor sets a variable.
// words[0] is found in dir, then along PATH; the child's environment has the shim preloaded,
// ASan told that the shim may come before it, and with dir_in_path its PATH starting at dir.
class Image {
 public:
  // argv_ and envp_ point into the strings of words_ and env_. So those vectors must not change
  // after construction; exec then only passes the pointers.
  Image(std::vector<std::string> words, const std::string& dir, bool dir_in_path)
      : words_(std::move(words)) {
    const char* search = std::getenv("PATH");
    const std::string path_var = dir + (search != nullptr ? std::string(":") + search : "");
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The preload comes first, and any caller's LD_PRELOAD or ASAN_OPTIONS is replaced below
    // rather than kept twice.
    env_ = {
        std::string("LD_PRELOAD=") + VPORT_SHIM_PATH,
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
    if (dir_in_path) env_.push_back("PATH=" + path_var);
    // Every other inherited variable is copied as is; PATH is dropped only when the new PATH was
    // added.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name != "LD_PRELOAD" && name != "ASAN_OPTIONS" && (name != "PATH" || !dir_in_path)) {
        env_.push_back(var);
      }
    }
    file_ = words_[0];
    // Stops as soon as file_ holds a slash, either because words_[0] had one or because a
    // candidate matched. So the first executable regular file along "dir:PATH" wins. If nothing is
    // found, execve of the bare name fails and the child exits 127.
    for (size_t at = 0; file_.find('/') == std::string::npos && at <= path_var.size();) {
      const size_t end = std::min(path_var.find(':', at), path_var.size());
      const std::string candidate = path_var.substr(at, end - at) + "/" + words_[0];
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        file_ = candidate;
      }
      at = end + 1;
    }
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  // execve returns only on failure; _exit skips atexit handlers and stdio flushing inherited from
  // the parent.
  [[noreturn]] void exec() const {
    execve(file_.c_str(), argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> env_;
  std::string file_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The words of VPORT_WRAPPER, empty when it is unset or blank.
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* env = std::getenv("VPORT_WRAPPER");
  std::string word;
  // Splits at single spaces only; runs of spaces give no empty words. Example: "valgrind  -q"
  // gives {"valgrind", "-q"}.
  for (const char* c = env != nullptr ? env : "";; ++c) {
    if (*c != ' ' && *c != '\0') {
      word += *c;
      continue;
    }
    if (!word.empty()) words.push_back(word);
    word.clear();
    if (*c == '\0') break;
  }
  return words;
}

}  // namespace

int scaled_ms(int ms) {
  // Read once per process. An unset, unparsable (strtod gives 0) or below-1 value means 1, so
  // timeouts are only ever stretched. Example: 2000 with scale 2.5 gives 5000.
  static const double scale = [] {
    const char* env = std::getenv("VPORT_TIMEOUT_SCALE");
    const double s = env != nullptr ? std::strtod(env, nullptr) : 1.0;
    return s >= 1.0 ? s : 1.0;
  }();
  return static_cast<int>(ms * scale);
}

std::string enter() {
  // Made at most once, thread-safely, as a function-local static. A failure is remembered and
  // returned on every later call, not retried.
  static const std::string result = make_private_dev();
  return result;
}

Port::Port(const std::string& name, bool modem_lines)
    : path_("/dev/" + name), modem_lines_(modem_lines) {
  // Refuses to create anything at /dev/<name> unless the private /dev is in place.
  if (!enter().empty()) throw std::runtime_error("no private /dev: " + enter());
  make_pty(false);
}

void Port::make_pty(bool locked, bool by_rename) {
  char slave[64];
  master_ = open_pty(slave);
  // The test keeps its own slave descriptor so the pty survives the program's close. That same
  // descriptor carries the flock.
  slave_ = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  check(slave_ != -1, "open slave");
  set_nonblocking(master_);
  // The lines and the lock before the node: a program waiting for it may open it at once.
  check(!locked || flock(slave_, LOCK_EX | LOCK_NB) == 0, "flock " + path_);
  if (modem_lines_) {
    // Example: slave "/dev/pts/3" gives the record "/dev/.vport/pts3". A zeroed vport_state is
    // written before the node appears.
    record_ = std::string(kStateDir) + "/pts" + (slave + std::strlen("/dev/pts/"));
    const int fd = open(record_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    const vport_state blank{};
    check(fd != -1 && write(fd, &blank, sizeof blank) == sizeof blank, "record");
    close(fd);
  }
  // rename replaces the path atomically, so an opener never sees it missing; the temporary link is
  // left behind only if rename fails.
  if (by_rename) {
    const std::string made = path_ + ".vport-new";
    check(symlink(slave, made.c_str()) == 0 && rename(made.c_str(), path_.c_str()) == 0,
          "rename into " + path_);
    return;
  }
  // The unlink may fail when nothing is there yet; its result is ignored.
  unlink(path_.c_str());
  check(symlink(slave, path_.c_str()) == 0, "symlink " + path_);
}

// Members are -1 after unplug or hang_up, and these guards skip them.
Port::~Port() {
  unlink(path_.c_str());
  if (!record_.empty()) unlink(record_.c_str());
  if (slave_ != -1) close(slave_);
  if (master_ != -1) close(master_);
}

// The emulated lines go first, so that a program's close of the device meets lines that
// cannot be read, as on an adapter that has gone, whenever it comes.
void Port::unplug() {
  if (!record_.empty()) unlink(record_.c_str());
  record_.clear();
  hang_up();
  // After unplug, master_ and slave_ are both -1, which is what plug requires.
  check(unlink(path_.c_str()) == 0, "unlink " + path_);
  close(slave_);
  slave_ = -1;
}

void Port::plug(bool locked) {
  // Both descriptors must be closed, i.e. after unplug. hang_up alone leaves slave_ open.
  if (master_ != -1 || slave_ != -1) throw std::logic_error("plug() of a port not unplugged");
  make_pty(locked);
}

void Port::plug_by_rename() {
  if (master_ != -1 || slave_ != -1) throw std::logic_error("plug() of a port not unplugged");
  make_pty(false, true);
}

void Port::unlock() const {
  // Releases the lock make_pty took on slave_ when locked was true.
  check(flock(slave_, LOCK_UN) == 0, "flock " + path_);
}

void Port::change_node() const {
  // lchown changes the symlink itself, not the pty it names.
  check(lchown(path_.c_str(), getuid(), getgid()) == 0, "lchown " + path_);
}

void Port::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else {
      // EAGAIN means the pty's buffer is full: it waits up to 100 ms for room and retries. Any
      // other failure, or a zero write, throws.
      check(n == -1 && errno == EAGAIN, "send");
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

std::string Port::receive(size_t want, int timeout_ms) const {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  // May return more than want, since drain takes all that is readable, and fewer on timeout.
  while (got.size() < want) {
    drain(master_, got);
    if (got.size() >= want || ms_left(end) == 0) break;
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, ms_left(end));
  }
  return got;
}

bool Port::input_queued(size_t count, int timeout_ms) const {
  const auto end = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  for (;;) {
    int queued = 0;
    // FIONREAD on the slave counts bytes waiting to be read at the port side, which is what the
    // program would read next. The check repeats every millisecond.
    check(ioctl(slave_, FIONREAD, &queued) == 0, "FIONREAD");
    if (static_cast<size_t>(queued) >= count) return true;
    if (ms_left(end) == 0) return false;
    usleep(1000);
  }
}

void Port::hang_up() {
  close(master_);
  master_ = -1;
}

termios Port::settings() const {
  termios t{};
  // Read through the master, which shares the pty's termios with the slave on Linux.
  check(tcgetattr(master_, &t) == 0, "tcgetattr");
  return t;
}

void Port::set_settings(const termios& t) const {
  check(tcsetattr(master_, TCSANOW, &t) == 0, "tcsetattr");
}

bool Port::locked() const {
  // Opens a new file description. Its flock conflicts with any other description's exclusive lock,
  // including slave_'s after plug(true). A lock taken here is released by the close.
  const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  check(fd != -1, "open " + path_);
  const bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return refused;
}

vport_state Port::state() const {
  vport_state st{};
  const int fd = open(record_.c_str(), O_RDONLY | O_CLOEXEC);
  // record_ is empty without modem lines or after unplug; the open then fails and this throws.
  check(fd != -1 && pread(fd, &st, sizeof st, 0) == sizeof st, "read record");
  close(fd);
  return st;
}

void Port::update(const std::function<void(vport_state&)>& change) const {
  // A read, change and write back of the whole record at offset 0.
  vport_state st = state();
  change(st);
  const int fd = open(record_.c_str(), O_WRONLY | O_CLOEXEC);
  check(fd != -1 && pwrite(fd, &st, sizeof st, 0) == sizeof st, "write record");
  close(fd);
}

// The node is kept bound at a hidden path meanwhile, to be bound back from there.
constexpr const char* kNullKept = "/dev/.vport-null";

WithoutDevNull::WithoutDevNull() {
  if (!enter().empty()) throw std::runtime_error("no private /dev: " + enter());
  // An empty regular file serves as the target of the bind that keeps the node.
  const int fd = open(kNullKept, O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  check(fd != -1 && close(fd) == 0, kNullKept);
  check(mount("/dev/null", kNullKept, nullptr, MS_BIND, nullptr) == 0, "keeping /dev/null");
  // The detach removes the bind from make_private_dev; the unlink then removes the empty file
  // underneath.
  check(umount2("/dev/null", MNT_DETACH) == 0 && unlink("/dev/null") == 0, "taking /dev/null away");
}

WithoutDevNull::~WithoutDevNull() {
  const int fd = open("/dev/null", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd == -1 || close(fd) != 0 || mount(kNullKept, "/dev/null", nullptr, MS_BIND, nullptr) != 0 ||
      umount2(kNullKept, MNT_DETACH) != 0 || unlink(kNullKept) != 0) {
    // A destructor cannot throw, so any failing step ends the process.
    std::abort();  // later tests would find no /dev/null
  }
}

Printed capture(const std::function<void()>& f) {
  // Flushed first so output buffered earlier goes to the real streams, not into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* files[2] = {std::tmpfile(), std::tmpfile()};
  // Saved copies of descriptors 1 and 2, restored and closed after f returns.
  const int saved[2] = {dup(1), dup(2)};
  dup2(fileno(files[0]), 1);
  dup2(fileno(files[1]), 2);
  f();
  std::fflush(stdout);
  std::fflush(stderr);
  Printed printed;
  std::string* sinks[2] = {&printed.out, &printed.err};
  for (int i = 0; i < 2; ++i) {
    dup2(saved[i], i + 1);
    close(saved[i]);
    // The temporary files are read back from the start, byte by byte, after the real descriptors
    // are back.
    std::rewind(files[i]);
    for (int c; (c = std::fgetc(files[i])) != EOF;) sinks[i]->push_back(static_cast<char>(c));
    std::fclose(files[i]);
  }
  return printed;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  check(dir != nullptr, "/proc/self/fd");
  while (const dirent* e = readdir(dir)) {
    // Skips "." and ".." and the descriptor opendir itself holds, which closes with the directory.
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) {
      fds.push_back(std::atoi(e->d_name));
    }
  }
  closedir(dir);
  return fds;
}

// Setup.stdio: kPipe gives a pipe whose other end the test keeps; any other value is passed to the
// child as is, and a negative one (kClosed) leaves that stream closed.
Program::Program(const Setup& setup, const char* program) {
  if (!enter().empty()) throw std::runtime_error("no private /dev: " + enter());
  int child[3] = {-1, -1, -1};
  int* mine[3] = {&in_, &out_, &err_};
  for (int i = 0; i < 3; ++i) {
    if (setup.stdio[static_cast<size_t>(i)] != kPipe) {
      child[i] = setup.stdio[static_cast<size_t>(i)];
      continue;
    }
    int p[2];
    check(pipe2(p, O_CLOEXEC) == 0, "pipe");
    // For stdin the child reads p[0] and the test writes p[1]; for stdout and stderr it is the
    // reverse. pipe2's O_CLOEXEC keeps the test's ends out of the child.
    child[i] = i == 0 ? p[0] : p[1];
    *mine[i] = i == 0 ? p[1] : p[0];
    set_nonblocking(*mine[i]);
  }
  // The port's master is borrowed, not owned: it is never closed here.
  if (setup.far != nullptr) far_ = setup.far->master();

  // Under a wrapper the program is found through PATH, so that it keeps its own name.
  const std::string path = program != nullptr ? program : RS232TERM_PATH;
  std::vector<std::string> words = wrapper_words();
  const bool wrapped = !words.empty();
  // Example: VPORT_WRAPPER "valgrind -q", program "/b/rs232term", args {"-l"} give {"valgrind",
  // "-q", "rs232term", "-l"}. With the wrapper, /b heads PATH, so the wrapper finds rs232term
  // there under its own name.
  words.push_back(path.substr(path.rfind('/') + 1));
  words.insert(words.end(), setup.args.begin(), setup.args.end());
  const Image image(words, path.substr(0, path.rfind('/')), wrapped);

  pid_ = fork();
  check(pid_ != -1, "fork");
  if (pid_ == 0) {
    // Move the child's three descriptors out of the way first, then into place.
    int moved[3];
    // Without this step, a dup2 into 0..2 could overwrite a source still needed, e.g. when
    // child[1] is 0. Copies at 10 or above cannot clash, and dup2 clears their CLOEXEC on the
    // target.
    for (int i = 0; i < 3; ++i)
      moved[i] = child[i] >= 0 ? fcntl(child[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0) {
        dup2(moved[i], i);
      } else {
        close(i);
      }
    }
    // Ignored dispositions survive exec, so the two are reset explicitly.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // A wrapper that reports descriptors open at exit must see only the program's own.
    if (wrapped) close_range(3, ~0U, 0);
    image.exec();
  }
  // The child's ends of the test's pipes are closed here, so the test sees EOF when the child
  // exits. Descriptors passed in stay the caller's.
  for (int i = 0; i < 3; ++i) {
    if (setup.stdio[static_cast<size_t>(i)] == kPipe) close(child[i]);
  }
}

Program::~Program() {
  // Kills and reaps a child that was never waited for, so no zombie is left.
  if (status_ == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd != -1) close(fd);
  }
}

void Program::close_input() {
  if (in_ != -1) close(in_);
  in_ = -1;
  // Dropping pending bytes stops pump_until from waiting on a closed pipe; the close gives the
  // child EOF.
  in_pending_.clear();
}

void Program::interrupt() const {
  ::kill(pid_, SIGINT);
}
void Program::kill_now() const {
  ::kill(pid_, SIGKILL);
}

bool Program::pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  for (;;) {
    // done() is checked first, so a condition already met returns without polling.
    if (done()) return true;
    if (ms_left(end) == 0) return false;
    std::vector<pollfd> fds;
    if (in_ != -1 && !in_pending_.empty()) fds.push_back({in_, POLLOUT, 0});
    if (out_ != -1) fds.push_back({out_, POLLIN, 0});
    if (err_ != -1) fds.push_back({err_, POLLIN, 0});
    if (far_ != -1) fds.push_back({far_, POLLIN, 0});
    // At most 10 ms per round, so done() is checked often even when no descriptor is ready.
    poll(fds.data(), fds.size(), std::min(ms_left(end), 10));
    if (in_ != -1 && !in_pending_.empty()) {
      const ssize_t n = write(in_, in_pending_.data(), in_pending_.size());
      if (n > 0) in_pending_.erase(0, static_cast<size_t>(n));
      // EPIPE means the child closed its stdin; input stops there.
      if (n == -1 && errno == EPIPE) close_input();
    }
    // Streams are closed at EOF or error. That is how wait learns that all output was collected.
    for (auto [fd, sink] : {std::pair{&out_, &out}, {&err_, &err}}) {
      if (*fd != -1 && !drain(*fd, *sink)) {
        close(*fd);
        *fd = -1;
      }
    }
    // The result is ignored: the port's master stays watched even on error.
    if (far_ != -1) drain(far_, rx);
  }
}

void Program::pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

int Program::wait(int timeout_ms) {
  const bool exited = pump_until(
      [&] {
        int st = 0;
        if (status_ == -1 && waitpid(pid_, &st, WNOHANG) == pid_) {
          // The status is taken once. Example: death by SIGKILL gives 128 + 9 = 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          core_dumped_ = WIFSIGNALED(st) && WCOREDUMP(st);
        }
        // Finishes only when the process has exited and both output pipes have reached EOF.
        return status_ != -1 && out_ == -1 && err_ == -1;
      },
      timeout_ms);
  return exited ? status_ : -1;
}

Result run(std::vector<std::string> args, int timeout_ms) {
  Program p(Program::Setup{std::move(args)});
  // Closed at once, so the program reads EOF on stdin.
  p.close_input();
  const int status = p.wait(timeout_ms);
  return {status, p.out, p.err};
}

Terminal::Terminal() {
  if (!enter().empty()) throw std::runtime_error("no private /dev: " + enter());
  char slave[64];
  master_ = open_pty(slave);
  slave_ = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // first_ captures the pty's settings as created, before any command can change them.
  check(slave_ != -1 && tcgetattr(slave_, &first_) == 0, "open slave");
}

namespace {

// The stand-in for the shell: the command in a process group of its own, given the
// terminal, and waited for through its stops; the session leader ends as the job did.
pid_t run_as_job(int tty) {
  const pid_t job = fork();
  if (job != 0) {
    int st = 0;
    // Waits on through stops (WUNTRACED) and leaves the loop on exit or death.
    while (job > 0 && waitpid(job, &st, WUNTRACED) == job && WIFSTOPPED(st)) {
    }
    // The leader exits with the job's status in wait's encoding, or 127 when fork failed.
    _exit(job == -1 ? 127 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  // A background process calling tcsetpgrp would otherwise be stopped by SIGTTOU. Terminal's
  // constructor resets it to default before exec.
  signal(SIGTTOU, SIG_IGN);
  setpgid(0, 0);
  tcsetpgrp(tty, getpid());
  // Returns only in the job (0); the leader never returns.
  return job;
}

}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv, bool as_job) : Terminal() {
  char slave[64];
  check(ptsname_r(master_, slave, sizeof slave) == 0, "ptsname");
  // Non-blocking, so drain in read_until stops when the screen has nothing new.
  set_nonblocking(master_);
  const std::string path = RS232TERM_PATH;
  // dir_in_path puts rs232term's directory first, for argv[0] and for the command's own lookups.
  const Image image(argv, path.substr(0, path.rfind('/')), true);

  pid_ = fork();
  check(pid_ != -1, "fork");
  if (pid_ == 0) {
    // A session leader's first open of a terminal makes it the controlling one.
    const int tty = setsid() != -1 ? open(slave, O_RDWR) : -1;
    // Nothing else is possible in a child that could not get its terminal.
    if (tty == -1) _exit(127);
    if (as_job) run_as_job(tty);
    for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
    if (tty > 2) close(tty);
    // Dispositions and the mask may be inherited from the test and survive exec, so they are reset
    // for the command.
    for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGTERM}) {
      signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    image.exec();
  }
}

Terminal::~Terminal() {
  if (status_ == -1 && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // should it not have made its session yet
    // setsid makes pid_ the leader of its own group, so -pid_ reaches the session's first group.
    waitpid(pid_, nullptr, 0);
  }
  // slave_ is never -1 once the constructor succeeded.
  close(slave_);
  if (master_ != -1) close(master_);  // hangs up whatever of the session is left
}

// A short or failed write throws.
void Terminal::type(std::string_view keys) const {
  check(write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()), "type");
}

bool Terminal::read_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  for (;;) {
    // Drained before done() so the condition sees the newest screen.
    drain(master_, screen);
    if (done()) return true;
    if (ms_left(end) == 0) return false;
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, std::min(ms_left(end), 10));
  }
}

int Terminal::wait(int timeout_ms) {
  const bool exited = read_until(
      [&] {
        int st = 0;
        if (status_ == -1 && waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_ != -1;
      },
      timeout_ms);
  // A last drain catches output written just before exit.
  drain(master_, screen);
  return exited ? status_ : -1;
}

void Terminal::hang_up() {
  close(master_);
  master_ = -1;
}

pid_t Terminal::pid() const {
  return pid_;
}

// On the master, tcgetpgrp gives the slave's foreground process group.
pid_t Terminal::foreground() const {
  return tcgetpgrp(master_);
}

termios Terminal::settings() const {
  termios t{};
  check(tcgetattr(slave_, &t) == 0, "tcgetattr");
  return t;
}

// An end that fails or hangs up is watched no more.
Cable::Cable(int a, int b) : end_{a, b} {
  // The stop pipe wakes the copier from any poll when the Cable is destroyed.
  check(pipe2(stop_, O_CLOEXEC) == 0, "pipe");
  copier_ = std::thread([this] {
    pollfd fds[3] = {{end_[0], POLLIN, 0}, {end_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 3, -1) >= 0 && fds[2].revents == 0) {
      for (int from = 0; from < 2; ++from) {
        if (fds[from].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(end_[from], buf, sizeof buf);
        // EOF or an error other than EAGAIN retires that end; poll ignores a negative descriptor.
        if (n <= 0 && !(n == -1 && errno == EAGAIN)) fds[from].fd = -1;
        for (ssize_t at = 0; at < n;) {
          const ssize_t w = write(end_[1 - from], buf + at, static_cast<size_t>(n - at));
          // A failed write drops the rest of this chunk.
          if (w == -1 && errno != EAGAIN) break;
          if (w > 0) {
            at += w;
            continue;
          }
          // A full end may wait for ever: the stop still ends the copy.
          pollfd out[2] = {{end_[1 - from], POLLOUT, 0}, {stop_[0], POLLIN, 0}};
          // Waits for room at the far end or for the stop, whichever comes first.
          if (poll(out, 2, -1) == -1 || out[1].revents != 0) return;
        }
      }
    }
  });
}

Cable::~Cable() {
  // One byte makes stop_[0] readable for both of the copier's polls; the descriptors are closed
  // only after join.
  [[maybe_unused]] const ssize_t n = write(stop_[1], "", 1);
  copier_.join();
  close(stop_[0]);
  close(stop_[1]);
}

int free_tcp_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == -1) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname reads its choice back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // errno is saved across close so a caller sees the bind or getsockname error. The port is free
  // only until another process binds it after the close.
  const int err = errno;
  close(s);
  errno = err;
  return bound ? ntohs(a.sin_port) : -1;
}

}  // namespace vport

// parent_sim.cpp - see parent_sim.h.
//
// Process start: everything the child needs (argv, envp, paths, descriptors,
// mount options) is prepared before fork(); between fork() and execve() the
// child calls only system calls, because the calling process is usually
// multithreaded. Every descriptor the parent creates is close-on-exec, so
// other children started concurrently never inherit them; the child itself
// closes everything except 0, 1, 2, its socket end and the error pipe.
#include "parent_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// The child's environment when the launch options give none. launchOnce() copies it into strings
// of its own before fork().
extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Size of the buffer receiveMessage() reads into. A single message above 1048576 bytes is reported
// as an error and not returned in part.
constexpr size_t kReceiveBufferSize = 1024 * 1024;
// Time one attempt gives the child to reach execve(). With three attempts, a launch that hangs
// each time fails after about 15 seconds.
constexpr int kExecReportTimeoutMs = 5000;
constexpr int kLaunchAttempts = 3;

std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Keeps the result within 0 to INT_MAX, because poll() takes an int and reads a negative one as
// "wait without end". A passed deadline thus gives 0, which makes poll() just look and return.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

// A negative timeout counts as 0, so callers get one immediate check and not an endless wait.
Clock::time_point deadlineAfter(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

// Moves fd to a number above 2 (keeping close-on-exec), so that dup2() onto
// 0, 1 and 2 in the child never meets one of our own descriptors there.
bool moveAbove2(int& fd) {
  // Leaves -1 alone too, so an optional descriptor that was not created can be passed. A
  // descriptor 1, for example, is duplicated to the lowest free number from 3 up and the old one
  // is closed.
  if (fd < 0 || fd > 2) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// Setting the variable to -1 makes a second call harmless, which lets error paths and the
// destructor close everything without tracking what is still open.
void closeQuietly(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A name with a slash is returned unchecked, so a wrong one shows up later as an execve failure in
// the child's report. An empty result means that no PATH directory holds a matching program.
std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // The regular-file test is needed because a directory with search permission also passes
    // access(X_OK).
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

// Gives "/run/x" for "/run/x/log", "/" for "/log" and "." for "log", so the result can be used as
// a directory in each case.
std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Resolves against this process's current directory. If getcwd() fails, the path comes back
// unchanged and is still relative.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

// Decodes the octal escapes (\040 and the like) of a /proc/self/mountinfo field.
std::string unescapeMountField(const std::string& field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space. The index then
      // skips the digits, and the loop's own step skips the backslash.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Mount points directly below /dev (not nested in another one of the list).
std::vector<std::string> devSubmounts() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountPoint;
    // The mount point is the fifth field of a mountinfo line. A line with fewer fields is passed
    // over.
    if (!(fields >> id >> parent >> devno >> root >> mountPoint)) continue;
    mountPoint = unescapeMountField(mountPoint);
    if (mountPoint.compare(0, 5, "/dev/") == 0 && mountPoint.size() > 5) points.push_back(mountPoint);
  }
  // A path sorts before everything below it, so the loop that follows meets /dev/a before
  // /dev/a/b. Several mounts stacked on one point become a single entry.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<std::string> top;
  for (const auto& p : points) {
    // The comparison includes the slash, so /dev/shm2 is not taken as lying below /dev/shm. Nested
    // mounts can be dropped because the child binds each top one recursively.
    bool nested = false;
    for (const auto& t : top)
      if (p.compare(0, t.size() + 1, t + "/") == 0) nested = true;
    if (!nested) top.push_back(p);
  }
  return top;
}

// Steps of the child's set-up, reported with errno over the error pipe.
enum ChildStep : int {
  kStepSetsid = 1,
  kStepControllingTty,
  kStepUnshare,
  kStepMakePrivate,
  kStepNamespaceRoot,
  kStepBindRoot,
  kStepBindDevLog,
  kStepSaveDev,
  kStepOverlay,
  kStepRestoreSubmount,
  kStepCreateDevLog,
  kStepChdir,
  kStepDup,
  kStepClearCloexec,
  kStepExec,
};

const char* stepName(int step) {
  switch (step) {
    case kStepSetsid: return "setsid";
    case kStepControllingTty: return "ioctl(TIOCSCTTY) on the pseudo-terminal";
    case kStepUnshare: return "unshare(CLONE_NEWNS)";
    case kStepMakePrivate: return "making mounts private";
    case kStepNamespaceRoot:
      return "reaching the mount namespace's root, to make it private (\"/\" is not a mount point, as in a plain chroot)";
    case kStepBindRoot: return "binding the root onto itself, to make \"/\" a mount point";
    case kStepBindDevLog: return "bind-mounting the socket on /dev/log";
    case kStepSaveDev: return "bind-mounting /dev to the saved directory";
    case kStepOverlay: return "mounting an overlay on /dev";
    case kStepRestoreSubmount: return "restoring a mount below /dev";
    case kStepCreateDevLog: return "creating /dev/log in the overlay";
    case kStepChdir: return "chdir to the working directory";
    case kStepDup: return "dup2 of the standard descriptors";
    case kStepClearCloexec: return "clearing close-on-exec on the socket";
    case kStepExec: return "execve";
    default: return "child set-up";
  }
}

// Sent through the report pipe as raw bytes. Both ends are the same program image, so the layout
// agrees, and a record this small reaches the pipe in one piece.
struct ChildReport {
  int step;
  int err;
};

// Everything the child uses, prepared before fork().
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  bool pty = false;
  int sockFd = -1;
  int reportFd = -1;
  int maxFd = 1024;
  // A private mount namespace (privateMounts or devLogSocket); escapeDir is
  // a directory below "/" for stepping out of a chroot.
  bool privateMounts = false;
  const char* escapeDir = nullptr;
  // /dev/log set-up (devLogSocket != nullptr).
  const char* devLogSocket = nullptr;
  // When true, the socket is bound straight over the existing /dev/log. When false, an overlay on
  // /dev first supplies a file to bind it on.
  bool devLogExists = false;
  const char* savedDir = nullptr;
  const char* overlayOptions = nullptr;
  std::vector<std::pair<const char*, const char*>> submounts;  // saved source, /dev target
};

// Uses _exit() so that the parent's exit handlers and its unflushed stdio buffers, both copied by
// fork(), are not run or written a second time.
[[noreturn]] void childFail(const ChildPlan& plan, int step, int err) {
  ChildReport report{step, err};
  ssize_t ignored = ::write(plan.reportFd, &report, sizeof report);
  (void)ignored;
  _exit(127);
}

// Closes both ends of the range and everything between. An empty range, with first above last,
// does nothing.
void closeRange(unsigned first, unsigned last, int maxFd) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  unsigned stop = last;
  // `last` may be ~0U for "to the end", which the one-by-one loop could not walk in reasonable
  // time, so it stops at maxFd.
  if (stop > static_cast<unsigned>(maxFd)) stop = static_cast<unsigned>(maxFd);
  for (unsigned fd = first; fd <= stop; ++fd) ::close(static_cast<int>(fd));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// In the child, right after unshare(CLONE_NEWNS): makes every mount of the
// new namespace private, so that nothing mounted in it is propagated to the
// caller's namespace. Returns 0 or the failed step, with errno set.
//
// Where "/" is not a mount point (a plain chroot), MS_PRIVATE on it fails
// with EINVAL. Binding "/" onto itself first would make it a mount point,
// but that bind is itself a mount below the chroot's mount, and where that
// mount is shared (the host's "/" usually is) the bind would be propagated
// to the host. So the child first steps out of the chroot to the
// namespace's own root (a chroot into a directory below the current root,
// then ".." up from the old root, which now lies outside it, until ".." is
// "."), and makes that root private with everything below it. Only then,
// with nothing left to propagate to, it binds its old root onto itself and
// makes that bind its root, so that "/" is a mount point for what it runs
// (unshare(1), a program making "/" private itself), and goes back to its
// working directory by its path.
int makeMountsPrivate(const ChildPlan& plan) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return 0;
  if (errno != EINVAL || !plan.escapeDir) return kStepMakePrivate;
  char cwd[PATH_MAX], oldRoot[PATH_MAX];
  if (::syscall(SYS_getcwd, cwd, sizeof cwd) < 0 || cwd[0] != '/') return kStepNamespaceRoot;
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || ::fchdir(root) < 0 || ::chroot(plan.escapeDir) < 0) return kStepNamespaceRoot;
  bool top = false;
  for (int step = 0; step < 4096 && !top; ++step) {
    struct stat here, up;
    if (::stat(".", &here) < 0 || ::stat("..", &up) < 0) return kStepNamespaceRoot;
    top = sameFile(here, up);
    if (!top && ::chdir("..") < 0) return kStepNamespaceRoot;
  }
  if (!top) errno = ELOOP;
  if (!top || ::chroot(".") < 0) return kStepNamespaceRoot;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return kStepMakePrivate;
  // The old root's path from the namespace's root, bound onto itself.
  if (::fchdir(root) < 0 || ::syscall(SYS_getcwd, oldRoot, sizeof oldRoot) < 0 || oldRoot[0] != '/')
    return kStepNamespaceRoot;
  ::close(root);
  if (::mount(oldRoot, oldRoot, nullptr, MS_BIND | MS_REC, nullptr) < 0) return kStepBindRoot;
  if (::chdir(oldRoot) < 0 || ::chroot(".") < 0 || ::chdir(cwd) < 0) return kStepBindRoot;
  return 0;
}

[[noreturn]] void childMain(const ChildPlan& plan) {
  // Default dispositions, then an empty signal mask (the forking thread's
  // mask and ignored signals would otherwise survive exec).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // The kernel refuses a new disposition for these two signals.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Makes the child leader of its own session and process group, which lets the parent kill it
  // together with its helpers through kill(-pid). A process must also lead a session before it can
  // take a controlling terminal.
  if (::setsid() < 0) childFail(plan, kStepSetsid, errno);
  if (plan.pty && ::ioctl(plan.stdoutFd, TIOCSCTTY, 0) < 0) childFail(plan, kStepControllingTty, errno);

  if (plan.privateMounts) {
    if (::unshare(CLONE_NEWNS) < 0) childFail(plan, kStepUnshare, errno);
    if (const int step = makeMountsPrivate(plan)) childFail(plan, step, errno);
  }
  if (plan.devLogSocket) {
    if (!plan.devLogExists) {
      if (::mount("/dev", plan.savedDir, nullptr, MS_BIND | MS_REC, nullptr) < 0)
        childFail(plan, kStepSaveDev, errno);
      if (::mount("overlay", "/dev", "overlay", 0, plan.overlayOptions) < 0)
        childFail(plan, kStepOverlay, errno);
      for (const auto& sub : plan.submounts)
        if (::mount(sub.first, sub.second, nullptr, MS_BIND | MS_REC, nullptr) < 0)
          childFail(plan, kStepRestoreSubmount, errno);
      int fd = ::open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) childFail(plan, kStepCreateDevLog, errno);
      ::close(fd);
      // The saved tree is no longer needed; the restored submounts are copies.
      ::umount2(plan.savedDir, MNT_DETACH);
    }
    if (::mount(plan.devLogSocket, "/dev/log", nullptr, MS_BIND, nullptr) < 0)
      childFail(plan, kStepBindDevLog, errno);
  }

  // Comes before execve(), so a relative program path is looked up from the working directory and
  // not from the parent's current one.
  if (plan.workDir && ::chdir(plan.workDir) < 0) childFail(plan, kStepChdir, errno);

  // dup2() leaves the copies without close-on-exec, so they survive into the program. The sources
  // were moved above 2 earlier, so no call overwrites a descriptor that a later one still needs.
  if (::dup2(plan.stdinFd, 0) < 0 || ::dup2(plan.stdoutFd, 1) < 0 || ::dup2(plan.stderrFd, 2) < 0)
    childFail(plan, kStepDup, errno);
  // The socket keeps its number and just loses the flag, because that number may already stand in
  // the argument list in place of "{pipe}".
  if (plan.sockFd >= 0 && ::fcntl(plan.sockFd, F_SETFD, 0) < 0) childFail(plan, kStepClearCloexec, errno);

  // Close everything else but the socket and the (close-on-exec) report pipe.
  int keep[2] = {plan.sockFd, plan.reportFd};
  // Sorted so that one upward pass can close the gaps. With 7 and 12 to keep, it closes 3 to 6, 8
  // to 11, and 13 upwards. A missing socket is -1 and is skipped.
  if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  unsigned next = 3;
  for (int k : keep) {
    if (k < 3) continue;
    if (static_cast<unsigned>(k) > next) closeRange(next, static_cast<unsigned>(k) - 1, plan.maxFd);
    next = static_cast<unsigned>(k) + 1;
  }
  closeRange(next, ~0U, plan.maxFd);

  ::execve(plan.path, plan.argv, plan.envp);
  // execve() returns just on failure. On success the kernel closes the report pipe, and the parent
  // reads that end-of-file as a good start.
  childFail(plan, kStepExec, errno);
}

// One mutex for all ParentSim objects of the process, created on first use.
std::mutex& forkMutex() {
  static std::mutex m;
  return m;
}

// Gives -1 where the system call is missing or fails. waitExit() then falls back to short sleeps.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------

ParentSim::ParentSim() = default;

// The order is fixed: end and reap the child, stop the reader, and then close the descriptors. The
// reader polls several of them, and a number closed too early could be reused by another thread.
ParentSim::~ParentSim() {
  {
    std::lock_guard<std::mutex> lock(procMutex_);
    if (pid_ > 0 && !reaped_) {
      // The child is its own process group leader (setsid); killing the group
      // also ends helpers it started. The group id cannot be reused while
      // the unreaped leader holds it.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // Blocks until the killed child is collected, so no zombie is left behind.
      reapLocked(true);
    }
  }
  if (reader_.joinable()) {
    // End-of-file on the outputs cannot be relied on, as a helper that left the process group may
    // still hold them open. The byte makes the reader leave its poll().
    if (wakeWrite_ >= 0) {
      char c = 'x';
      ssize_t ignored = ::write(wakeWrite_, &c, 1);
      (void)ignored;
    }
    reader_.join();
  }
  closeQuietly(wakeWrite_);
  closeQuietly(wakeRead_);
  closeQuietly(outFd_);
  closeQuietly(errFd_);
  closeQuietly(pidFd_);
  {
    // The exclusive lock waits for calls that are still using the link under the shared lock.
    std::unique_lock<std::shared_mutex> lock(linkMutex_);
    closeQuietly(parentFd_);
  }
  cleanupOverlay();
}

// Takes procMutex_, which is not recursive. Code that already holds it, such as reapLocked() and
// signal(), must write lastError_ directly or it would deadlock.
void ParentSim::setError(const std::string& message) {
  std::lock_guard<std::mutex> lock(procMutex_);
  lastError_ = message;
}

std::string ParentSim::lastError() const {
  std::lock_guard<std::mutex> lock(procMutex_);
  return lastError_;
}

// Walks the tree with an explicit stack, unlinks non-directories on the way, and removes the
// directories at the end. The cleared overlayDir_ makes later calls do nothing, so error paths,
// reaping and the destructor may each call it.
void ParentSim::cleanupOverlay() {
  if (overlayDir_.empty()) return;
  // Depth-first removal without following symbolic links; the overlay's work
  // directory may hold entries without permissions, so make them accessible first.
  std::vector<std::string> stack{overlayDir_};
  std::vector<std::string> order;
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    order.push_back(dir);
    ::chmod(dir.c_str(), 0700);
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dir + "/" + name;
      struct stat st;
      // lstat() reports a link to a directory as a link, so it is unlinked and not entered.
      if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        stack.push_back(full);
      else
        ::unlink(full.c_str());
    }
    ::closedir(d);
  }
  // `order` lists a directory before those found inside it. Going backwards empties each parent
  // before its own rmdir().
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // EBUSY means that something is still mounted there. The lazy unmount detaches it so that
    // rmdir() can be tried again.
    if (::rmdir(it->c_str()) < 0 && errno == EBUSY) {
      ::umount2(it->c_str(), MNT_DETACH);
      ::rmdir(it->c_str());
    }
  }
  overlayDir_.clear();
}

bool ParentSim::start(const LaunchOptions& options) {
  if (started_) {
    setError("start: this ParentSim was already started");
    return false;
  }
  started_ = true;
  if (options.executable.empty()) {
    setError("start: no executable given");
    return false;
  }

  // --- Program and argument vector -----------------------------------------
  std::string program;
  std::vector<std::string> argvStrings;
  if (options.emulator.empty()) {
    program = findInPath(options.executable);
    if (program.empty()) {
      setError("start: executable " + options.executable + " not found in PATH");
      return false;
    }
    argvStrings.push_back(options.executable);
  } else {
    program = findInPath(options.emulator[0]);
    if (program.empty()) {
      setError("start: emulator " + options.emulator[0] + " not found in PATH");
      return false;
    }
    argvStrings = options.emulator;
    argvStrings.push_back(options.executable);
  }

  // --- Private mount namespace ---------------------------------------------
  ChildPlan plan;
  std::string escapeDir;
  if (options.privateMounts || !options.devLogSocket.empty()) {
    if (::geteuid() != 0) {
      setError(options.privateMounts ? "start: privateMounts needs root (a private mount namespace)"
                                     : "start: devLogSocket needs root (a private mount namespace and mounts on /dev)");
      return false;
    }
    plan.privateMounts = true;
    // A directory below "/" to step out of a chroot through (see makeMountsPrivate).
    for (const char* candidate : {"/dev", "/tmp", "/proc", "/usr", "/etc"}) {
      struct stat st;
      if (::lstat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) {
        escapeDir = candidate;
        break;
      }
    }
    if (!escapeDir.empty()) plan.escapeDir = escapeDir.c_str();
  }

  // --- /dev/log preparation -------------------------------------------------
  std::string devLogSocket, savedDir, overlayOptions;
  std::vector<std::string> submountSources, submountTargets;
  if (!options.devLogSocket.empty()) {
    devLogSocket = absolutePath(options.devLogSocket);
    struct stat st;
    if (::stat(devLogSocket.c_str(), &st) < 0) {
      setError(errnoText("start: devLogSocket " + devLogSocket, errno));
      return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
      setError("start: devLogSocket " + devLogSocket + " is not a socket");
      return false;
    }
    struct stat devLog;
    plan.devLogExists = ::lstat("/dev/log", &devLog) == 0;
    if (!plan.devLogExists) {
      std::string tmpl = dirName(devLogSocket) + "/.dvr-devlog-XXXXXX";
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (!::mkdtemp(buf.data())) {
        setError(errnoText("start: creating the /dev overlay directory " + tmpl, errno));
        return false;
      }
      overlayDir_ = buf.data();
      if (overlayDir_.find_first_of(",:\\") != std::string::npos) {
        setError("start: overlay directory " + overlayDir_ + " contains ',', ':' or '\\'");
        cleanupOverlay();
        return false;
      }
      for (const char* sub : {"/upper", "/work", "/saved"}) {
        if (::mkdir((overlayDir_ + sub).c_str(), 0700) < 0) {
          setError(errnoText("start: mkdir " + overlayDir_ + sub, errno));
          cleanupOverlay();
          return false;
        }
      }
      savedDir = overlayDir_ + "/saved";
      overlayOptions = "lowerdir=/dev,upperdir=" + overlayDir_ + "/upper,workdir=" + overlayDir_ + "/work";
      for (const auto& point : devSubmounts()) {
        submountSources.push_back(savedDir + point.substr(4));
        submountTargets.push_back(point);
      }
    }
  }

  long openMax = ::sysconf(_SC_OPEN_MAX);
  plan.maxFd = openMax > 0 && openMax < 1048576 ? static_cast<int>(openMax) : 1048576;
  if (!devLogSocket.empty()) {
    plan.devLogSocket = devLogSocket.c_str();
    plan.savedDir = savedDir.c_str();
    plan.overlayOptions = overlayOptions.c_str();
    for (size_t i = 0; i < submountSources.size(); ++i)
      plan.submounts.emplace_back(submountSources[i].c_str(), submountTargets[i].c_str());
  }

  // A child that has not reached execve within the attempt's time is killed
  // (it has not run the program yet, so this has no effect outside) and the
  // launch is tried again. Natively the exec follows within milliseconds; the
  // retry covers a user-mode emulator whose forked child can deadlock on a
  // lock that another of the emulator's threads held at the fork.
  for (int attempt = 1;; ++attempt) {
    LaunchResult r = launchOnce(options, program, argvStrings, &plan);
    if (r == LaunchResult::Started) return true;
    if (r == LaunchResult::Failed || attempt == kLaunchAttempts) {
      cleanupOverlay();
      return false;
    }
    std::fprintf(stderr,
                 "ParentSim: child of %s did not reach exec within %d ms; killed it, retrying "
                 "(under qemu-user, G_SLICE=always-malloc in the emulator's environment avoids this)\n",
                 program.c_str(), kExecReportTimeoutMs);
  }
}

ParentSim::LaunchResult ParentSim::launchOnce(const LaunchOptions& options, const std::string& program,
                                              const std::vector<std::string>& baseArgv, ChildPlanRef planRef) {
  // Works on a copy, so the descriptors and pointers of one attempt do not leak into the plan for
  // the next.
  ChildPlan plan = *static_cast<const ChildPlan*>(planRef);
  int devNull = -1, sockPair[2] = {-1, -1}, outRead = -1, outWrite = -1, errRead = -1,
      errWrite = -1, reportPipe[2] = {-1, -1}, wakePipe[2] = {-1, -1};
  auto closeAll = [&]() {
    closeQuietly(devNull);
    closeQuietly(sockPair[0]);
    closeQuietly(sockPair[1]);
    closeQuietly(outRead);
    closeQuietly(outWrite);
    closeQuietly(errRead);
    closeQuietly(errWrite);
    closeQuietly(reportPipe[0]);
    closeQuietly(reportPipe[1]);
    closeQuietly(wakePipe[0]);
    closeQuietly(wakePipe[1]);
  };
  // The message argument, with its errno text, is built before this runs, so the close() calls
  // inside cannot change the reported error.
  auto fail = [&](const std::string& message) {
    closeAll();
    setError(message);
    return LaunchResult::Failed;
  };

  devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return fail(errnoText("start: open /dev/null", errno));
  // SOCK_SEQPACKET keeps message boundaries: one send on one side is one receive on the other.
  if (options.withPipe && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockPair) < 0)
    return fail(errnoText("start: socketpair(AF_UNIX, SOCK_SEQPACKET)", errno));
  if (options.consolePty) {
    // The master end plays the part of the read end, and the slave opened below that of the write
    // end. O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
    outRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (outRead < 0) return fail(errnoText("start: posix_openpt", errno));
    if (::grantpt(outRead) < 0 || ::unlockpt(outRead) < 0)
      return fail(errnoText("start: grantpt/unlockpt", errno));
    char name[128];
    if (::ptsname_r(outRead, name, sizeof name) != 0) return fail(errnoText("start: ptsname_r", errno));
    outWrite = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (outWrite < 0) return fail(errnoText(std::string("start: open ") + name, errno));
    struct termios tio;
    // Raw mode switches off echo and output processing. Otherwise "\n" written by the child would
    // arrive here as "\r\n" and spoil text comparisons.
    if (::tcgetattr(outWrite, &tio) < 0) return fail(errnoText("start: tcgetattr", errno));
    ::cfmakeraw(&tio);
    if (::tcsetattr(outWrite, TCSANOW, &tio) < 0) return fail(errnoText("start: tcsetattr", errno));
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    ws.ws_row = options.ptyRows;
    ws.ws_col = options.ptyCols;
    if (::ioctl(outWrite, TIOCSWINSZ, &ws) < 0) return fail(errnoText("start: TIOCSWINSZ", errno));
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(errnoText("start: pipe for stdout", errno));
    outRead = p[0];
    outWrite = p[1];
  }
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(errnoText("start: pipe for stderr", errno));
    errRead = p[0];
    errWrite = p[1];
  }
  if (::pipe2(reportPipe, O_CLOEXEC) < 0) return fail(errnoText("start: report pipe", errno));
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) < 0) return fail(errnoText("start: wake pipe", errno));
  // Has to come before the child's socket number is put into the arguments and before the plan is
  // filled, as moving a descriptor changes its number.
  for (int* fd : {&devNull, &sockPair[0], &sockPair[1], &outRead, &outWrite, &errRead, &errWrite,
                  &reportPipe[0], &reportPipe[1], &wakePipe[0], &wakePipe[1]})
    if (!moveAbove2(*fd)) return fail(errnoText("start: F_DUPFD_CLOEXEC", errno));
  // The reader must never block in read().
  ::fcntl(outRead, F_SETFL, ::fcntl(outRead, F_GETFL) | O_NONBLOCK);
  ::fcntl(errRead, F_SETFL, ::fcntl(errRead, F_GETFL) | O_NONBLOCK);

  const int childSock = options.withPipe ? sockPair[1] : -1;
  std::vector<std::string> argvStrings = baseArgv;
  // Just an argument that is exactly "{pipe}" is replaced, for example by "9" when the child's
  // socket is descriptor 9. fork() keeps the numbers, so it is valid in the child. Without a pipe
  // it becomes "-1".
  for (const auto& arg : options.args)
    argvStrings.push_back(arg == "{pipe}" ? std::to_string(childSock) : arg);

  std::vector<std::string> envStrings;
  // A given environment replaces the inherited one completely. The two are not merged.
  if (!options.env.empty()) {
    envStrings = options.env;
  } else {
    for (char** e = environ; e && *e; ++e) envStrings.emplace_back(*e);
  }
  std::vector<char*> argvPtrs, envPtrs;
  // Taken after the string vectors are complete, for they must not move any more. Both pointer
  // arrays end with a null pointer, as execve() requires.
  for (auto& s : argvStrings) argvPtrs.push_back(&s[0]);
  argvPtrs.push_back(nullptr);
  for (auto& s : envStrings) envPtrs.push_back(&s[0]);
  envPtrs.push_back(nullptr);

  plan.path = program.c_str();
  plan.argv = argvPtrs.data();
  plan.envp = envPtrs.data();
  plan.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  // The child's standard input is at end-of-file from the start, so it cannot take input from the
  // caller's terminal.
  plan.stdinFd = devNull;
  plan.stdoutFd = outWrite;
  plan.stderrFd = errWrite;
  plan.pty = options.consolePty;
  plan.sockFd = childSock;
  plan.reportFd = reportPipe[1];

  pid_t child;
  {
    // One fork at a time in this process.
    std::lock_guard<std::mutex> forkLock(forkMutex());
    child = ::fork();
  }
  if (child < 0) return fail(errnoText("start: fork", errno));
  if (child == 0) childMain(plan);

  // --- Parent -----------------------------------------------------------------
  closeQuietly(devNull);
  // The parent must drop its copies of the child's ends. While it held a write end, the outputs
  // and the report pipe would not reach end-of-file, and the link would not show that the child
  // had closed it.
  closeQuietly(outWrite);
  closeQuietly(errWrite);
  closeQuietly(sockPair[1]);
  closeQuietly(reportPipe[1]);

  // The report pipe reaches end-of-file at a successful exec; a report means failure.
  ChildReport report{0, 0};
  size_t got = 0;
  bool timedOut = false;
  auto deadline = deadlineAfter(kExecReportTimeoutMs);
  // Three ways out: end-of-file with nothing read means that execve() succeeded, a full record
  // means that a step failed, and an expired deadline means that the child hangs.
  while (got < sizeof report) {
    struct pollfd p{reportPipe[0], POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timedOut = true;
      break;
    }
    ssize_t n = ::read(reportPipe[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  closeQuietly(reportPipe[0]);
  if (timedOut || got == sizeof report) {
    // The child never ran the program: kill and reap it here. Its group id
    // (if it got as far as setsid) cannot be reused before it is reaped.
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    // Collects the killed child, repeating the call when a signal interrupts it, so that a retry
    // leaves no zombie.
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    std::string message;
    if (timedOut) {
      message = "start: the child did not reach exec within " + std::to_string(kExecReportTimeoutMs) +
                " ms (" + std::to_string(kLaunchAttempts) + " attempts)";
    } else {
      message = "start: " + std::string(stepName(report.step)) + " failed in the child";
      if (report.step == kStepExec) message += " for " + program;
      if (report.step == kStepChdir) message += " (" + options.workDir + ")";
      message += ": " + std::string(std::strerror(report.err));
    }
    closeAll();
    setError(message);
    // pid_ has not been set on this path, so the object does not treat the dead child as its own.
    return timedOut ? LaunchResult::Hung : LaunchResult::Failed;
  }

  {
    std::lock_guard<std::mutex> lock(procMutex_);
    // Published once the exec is confirmed. From here on signal(), running(), waitExit() and the
    // destructor act on this child.
    pid_ = child;
    reaped_ = false;
  }
  pidFd_ = openPidFd(child);
  {
    std::unique_lock<std::shared_mutex> lock(linkMutex_);
    parentFd_ = sockPair[0];
    // The member now owns the descriptor. The local is cleared so that closeAll() could not close
    // it as well.
    sockPair[0] = -1;
  }
  childFdNumber_ = childSock;
  outFd_ = outRead;
  errFd_ = errRead;
  wakeRead_ = wakePipe[0];
  wakeWrite_ = wakePipe[1];
  outRead = errRead = wakePipe[0] = wakePipe[1] = -1;
  // Must be set before the thread starts, because the reader uses it without a lock.
  onOutput_ = options.onOutput;
  {
    std::lock_guard<std::mutex> lock(captureMutex_);
    stdoutEof_ = false;
    stderrEof_ = false;
  }
  reader_ = std::thread(&ParentSim::readerLoop, this, outFd_, errFd_, wakeRead_);
  return LaunchResult::Started;
}

// Runs on its own thread until both outputs have ended or the wake pipe fires. It is the one place
// that appends to stdout_ and stderr_, and it signals captureCond_ after each change so that
// waiting calls look again.
void ParentSim::readerLoop(int outFd, int errFd, int wakeFd) {
  std::vector<char> buf(65536);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    // poll() ignores an entry with a negative descriptor. A finished stream thus drops out while
    // the slots keep their meaning: 0 is stdout, 1 is stderr and 2 is the wake pipe.
    fds[0] = {outOpen ? outFd : -1, POLLIN, 0};
    fds[1] = {errOpen ? errFd : -1, POLLIN, 0};
    fds[2] = {wakeFd, POLLIN, 0};
    int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the outputs, so a wake-up ends the thread even if a child's helper keeps
    // writing.
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      int fd = i == 0 ? outFd : errFd;
      bool& open = i == 0 ? outOpen : errOpen;
      // Drain what is there; EIO on a pty master means the slave side is closed.
      while (open) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          std::string chunk(buf.data(), static_cast<size_t>(n));
          {
            std::lock_guard<std::mutex> lock(captureMutex_);
            (i == 0 ? stdout_ : stderr_).append(chunk);
          }
          captureCond_.notify_all();
          // Called on the reader thread without captureMutex_, so the callback may itself use
          // console() or other captured text. A slow callback delays reading, and with it a child
          // that fills the pipe.
          if (onOutput_) onOutput_(i == 0 ? Stream::Stdout : Stream::Stderr, chunk);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Everything present has been read, so control goes back to poll(). This relies on the
        // O_NONBLOCK set in launchOnce().
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open = false;  // 0 (end of file), EIO or another error
      }
      if (!open) {
        std::lock_guard<std::mutex> lock(captureMutex_);
        (i == 0 ? stdoutEof_ : stderrEof_) = true;
        captureCond_.notify_all();
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(captureMutex_);
    // Also reached after a wake-up or a poll error. Marking both ends lets waiting calls return at
    // once and not sit out their timeouts.
    stdoutEof_ = true;
    stderrEof_ = true;
  }
  captureCond_.notify_all();
}

// The lock covers just the read of the number. The caller gets no ownership, and the number is
// stale after closeLink().
int ParentSim::parentFd() const {
  std::shared_lock<std::shared_mutex> lock(linkMutex_);
  return parentFd_;
}

bool ParentSim::sendMessage(const void* data, size_t size, int timeoutMs) {
  // Shared, so sends and receives may run side by side. closeLink() closes under the exclusive
  // lock, so the descriptor cannot be closed and its number reused in the middle of a call.
  std::shared_lock<std::shared_mutex> lock(linkMutex_);
  if (parentFd_ < 0) {
    setError("send: no link to the child");
    return false;
  }
  auto deadline = deadlineAfter(timeoutMs);
  for (;;) {
    // MSG_DONTWAIT leaves the waiting to poll(), where the deadline applies. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error, where SIGPIPE could end this process.
    ssize_t n = ::send(parentFd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<size_t>(n) != size) {
        setError("send: short send of " + std::to_string(n) + " of " + std::to_string(size) + " bytes");
        return false;
      }
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      setError(errnoText("send of " + std::to_string(size) + " bytes", errno));
      return false;
    }
    // Looked at after a failed try, so a timeout of 0 still makes one attempt.
    int left = remainingMs(deadline);
    if (left == 0) {
      setError("send: socket buffer still full after " + std::to_string(timeoutMs) + " ms");
      return false;
    }
    struct pollfd p{parentFd_, POLLOUT, 0};
    // Writable is just a hint, since another sender may take the space first. The loop therefore
    // tries send() again and keeps the same deadline.
    if (::poll(&p, 1, left) < 0 && errno != EINTR) {
      setError(errnoText("send: poll", errno));
      return false;
    }
  }
}

bool ParentSim::sendPacket(uint32_t target, uint32_t command, uint32_t fourth,
                           const std::string& payload, int timeoutMs) {
  // Four 32-bit words in the machine's byte order. The first is the total size with the header: a
  // payload of "64" has 2 bytes and gives 18. The plugin's IOCTL finds the command in the third
  // word and the text from byte 16.
  uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()), target, command, fourth};
  std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
  bytes += payload;
  return sendMessage(bytes.data(), bytes.size(), timeoutMs);
}

bool ParentSim::sendIdentification(const std::string& fileName, const std::string& version,
                                   int timeoutMs) {
  // The two texts are separated by one null byte, with none after the version: "a.bin" and "1.2"
  // make 5 + 1 + 3 = 9 payload bytes, hence a packet of 25.
  std::string payload = fileName;
  payload += '\0';
  payload += version;
  return sendPacket(0, 7, 0, payload, timeoutMs);
}

// A bare header of 16 bytes with command 8 for target 0.
bool ParentSim::sendStop(int timeoutMs) { return sendPacket(0, 8, 0, std::string(), timeoutMs); }

// Adds no header and checks nothing, so packets with a wrong size or a cut header can be sent as
// they are.
bool ParentSim::sendRaw(const std::string& bytes, int timeoutMs) {
  return sendMessage(bytes.data(), bytes.size(), timeoutMs);
}

void ParentSim::closeLink() {
  {
    // Wake concurrent receivers and senders first, then close once they are out.
    std::shared_lock<std::shared_mutex> lock(linkMutex_);
    if (parentFd_ < 0) return;
    // Set before the shutdown, so that a receiver woken by it can tell this from the child closing
    // its end. Taking the exclusive lock straight away would instead wait until that receiver's
    // timeout ran out.
    closing_ = true;
    ::shutdown(parentFd_, SHUT_RDWR);
  }
  std::unique_lock<std::shared_mutex> lock(linkMutex_);
  // Another thread may have closed the link between the two locks. The descriptor is then -1 and
  // nothing happens.
  closeQuietly(parentFd_);
}

bool ParentSim::linkClosedByPeer() const { return peerClosed_; }

bool ParentSim::receiveMessage(std::string& out, int timeoutMs) {
  out.clear();
  std::shared_lock<std::shared_mutex> lock(linkMutex_);
  if (parentFd_ < 0) {
    setError("receive: no link to the child");
    return false;
  }
  // Once the peer is known to be gone, later calls fail at once and do not poll again.
  if (peerClosed_) {
    setError("receive: the child closed its end of the link");
    return false;
  }
  // recvBuffer_ is shared, so receivers take turns. The deadline is set after this lock, so time
  // spent waiting for another receiver comes on top of timeoutMs.
  std::lock_guard<std::mutex> recvLock(recvMutex_);
  if (recvBuffer_.size() < kReceiveBufferSize) recvBuffer_.resize(kReceiveBufferSize);
  auto deadline = deadlineAfter(timeoutMs);
  for (;;) {
    struct pollfd p{parentFd_, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      setError(errnoText("receive: poll", errno));
      return false;
    }
    if (r == 0) {
      setError("receive: no message within " + std::to_string(timeoutMs) + " ms");
      return false;
    }
    struct iovec iov{recvBuffer_.data(), recvBuffer_.size()};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With MSG_TRUNC as a flag the call returns the packet's real length even when it did not fit,
    // which gives the true size for the error below. The packet is used up in either case.
    ssize_t n = ::recvmsg(parentFd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      // Readiness can be gone by the time of the read. The loop goes back to poll() with the time
      // that is left.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      setError(errnoText("receive: recvmsg", errno));
      return false;
    }
    // Zero bytes may also be an empty packet, so a hang-up event is required too. Packets queued
    // before the child closed its end are read first and still delivered.
    if (n == 0 && (p.revents & (POLLHUP | POLLRDHUP))) {
      if (closing_) {
        setError("receive: the link was closed by closeLink()");
      } else {
        peerClosed_ = true;
        setError("receive: the child closed its end of the link");
      }
      return false;
    }
    if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > recvBuffer_.size()) {
      setError("receive: message of " + std::to_string(n) + " bytes exceeds the " +
               std::to_string(recvBuffer_.size()) + "-byte buffer");
      return false;
    }
    out.assign(recvBuffer_.data(), static_cast<size_t>(n));
    return true;
  }
}

// Removes colour and style sequences, that is ESC, "[", digits or semicolons, and "m":
// ESC[1;31mERR ESC[0m loses both sequences. Other escape sequences, and one cut off at the end of
// the text, stay in the output.
std::string ParentSim::stripAnsi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". An empty needle gives 0,
// which also avoids a search that would not advance.
int ParentSim::countOccurrences(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++count;
  return count;
}

// Searches everything captured since the start, so text that arrived before the call counts. An
// empty needle or a count of 0 or less succeeds at once.
bool ParentSim::waitCapture(Stream stream, bool plain, const std::string& needle, int count,
                            int timeoutMs) {
  if (needle.empty() || count <= 0) return true;
  auto deadline = deadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> lock(captureMutex_);
  for (;;) {
    const std::string& text = stream == Stream::Stdout ? stdout_ : stderr_;
    // The whole text is searched again after each wake-up, because a needle, or an escape sequence
    // inside it, may be split between two chunks.
    int found = countOccurrences(plain ? stripAnsi(text) : text, needle);
    // Tested before end-of-file, so a match in the child's last output still succeeds after the
    // stream has closed.
    if (found >= count) return true;
    bool eof = stream == Stream::Stdout ? stdoutEof_ : stderrEof_;
    if (eof) return false;  // nothing more will arrive
    if (captureCond_.wait_until(lock, deadline) == std::cv_status::timeout) {
      const std::string& last = stream == Stream::Stdout ? stdout_ : stderr_;
      // One last look, as text may have arrived just when the wait ran out.
      return countOccurrences(plain ? stripAnsi(last) : last, needle) >= count;
    }
  }
}

std::vector<std::string> ParentSim::completeLines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    size_t length = end - begin;
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length >= prefix.size() && text.compare(begin, prefix.size(), prefix) == 0)
      lines.push_back(text.substr(begin, length));
  }
  return lines;
}

bool ParentSim::waitLines(Stream stream, bool plain, const std::string& prefix, int count, int timeoutMs,
                          std::vector<std::string>* lines) {
  auto deadline = deadlineAfter(timeoutMs);
  std::vector<std::string> found;
  std::unique_lock<std::mutex> lock(captureMutex_);
  for (bool last = false;;) {
    const std::string& text = stream == Stream::Stdout ? stdout_ : stderr_;
    found = completeLines(plain ? stripAnsi(text) : text, prefix);
    if (static_cast<int>(found.size()) >= count || last) break;
    // At end of file nothing more will arrive; after the deadline, one last look.
    if (stream == Stream::Stdout ? stdoutEof_ : stderrEof_) break;
    last = captureCond_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  lock.unlock();
  const bool complete = static_cast<int>(found.size()) >= count;
  if (lines) *lines = std::move(found);
  return complete;
}

bool ParentSim::waitForConsoleLine(const std::string& prefix, int timeoutMs, std::string* line) {
  std::vector<std::string> lines;
  const bool found = waitLines(Stream::Stdout, false, prefix, 1, timeoutMs, &lines);
  if (line) *line = found ? lines.front() : std::string();
  return found;
}

bool ParentSim::waitForConsoleLines(const std::string& prefix, int count, int timeoutMs,
                                    std::vector<std::string>* lines) {
  return waitLines(Stream::Stdout, false, prefix, count, timeoutMs, lines);
}

bool ParentSim::waitForConsolePlainLine(const std::string& prefix, int timeoutMs, std::string* line) {
  std::vector<std::string> lines;
  const bool found = waitLines(Stream::Stdout, true, prefix, 1, timeoutMs, &lines);
  if (line) *line = found ? lines.front() : std::string();
  return found;
}

bool ParentSim::waitForConsolePlainLines(const std::string& prefix, int count, int timeoutMs,
                                         std::vector<std::string>* lines) {
  return waitLines(Stream::Stdout, true, prefix, count, timeoutMs, lines);
}

bool ParentSim::waitForStderrLine(const std::string& prefix, int timeoutMs, std::string* line) {
  std::vector<std::string> lines;
  const bool found = waitLines(Stream::Stderr, false, prefix, 1, timeoutMs, &lines);
  if (line) *line = found ? lines.front() : std::string();
  return found;
}

bool ParentSim::waitForConsole(const std::string& needle, int timeoutMs) {
  return waitCapture(Stream::Stdout, false, needle, 1, timeoutMs);
}

// The count runs from the start of the output. To wait for a further occurrence, ask for one more
// than have been seen already.
bool ParentSim::waitForConsoleCount(const std::string& needle, int count, int timeoutMs) {
  return waitCapture(Stream::Stdout, false, needle, count, timeoutMs);
}

// Finds words that colour codes interrupt or surround, because those are stripped before the
// comparison.
bool ParentSim::waitForConsolePlain(const std::string& needle, int timeoutMs) {
  return waitCapture(Stream::Stdout, true, needle, 1, timeoutMs);
}

bool ParentSim::waitForConsolePlainCount(const std::string& needle, int count, int timeoutMs) {
  return waitCapture(Stream::Stdout, true, needle, count, timeoutMs);
}

bool ParentSim::waitForStderr(const std::string& needle, int timeoutMs) {
  return waitCapture(Stream::Stderr, false, needle, 1, timeoutMs);
}

// Returns a copy made under the lock, since the reader may go on appending.
std::string ParentSim::console() const {
  std::lock_guard<std::mutex> lock(captureMutex_);
  return stdout_;
}

// Stripping works on the copy from console(), so the reader is not held up by it.
std::string ParentSim::consolePlain() const { return stripAnsi(console()); }

std::string ParentSim::stderrText() const {
  std::lock_guard<std::mutex> lock(captureMutex_);
  return stderr_;
}

bool ParentSim::outputClosed() const {
  std::lock_guard<std::mutex> lock(captureMutex_);
  return stdoutEof_ && stderrEof_;
}

// Caller holds procMutex_. Returns true once the child is reaped.
bool ParentSim::reapLocked(bool block) {
  // Once reaped, the process must not be waited for again, as its number may belong to another
  // process by then. The stored exitStatus_ stays valid.
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_) {
      reaped_ = true;
      // An exit code is stored as 0 to 255 and a fatal signal as its negative number, so SIGKILL
      // gives -9. INT_MIN stands for an unknown status.
      if (WIFEXITED(st))
        exitStatus_ = WEXITSTATUS(st);
      else if (WIFSIGNALED(st))
        exitStatus_ = -WTERMSIG(st);
      else
        exitStatus_ = INT_MIN;
      break;
    }
    if (r < 0 && errno == ECHILD) {
      // Reaped elsewhere (for instance with SIGCHLD ignored): status unknown.
      reaped_ = true;
      exitStatus_ = INT_MIN;
      lastError_ = "waitpid: the child was reaped elsewhere; exit status unknown";
      break;
    }
    // Reached when the child is still running, where waitpid() returned 0, or on another error.
    return false;
  }
  // The child has ended, so its overlay directories can go.
  cleanupOverlay();
  return true;
}

// Holding procMutex_ keeps another thread from reaping the child between the check and kill(), so
// the signal cannot hit a reused process number. It goes to the child alone, not to its group.
bool ParentSim::signal(int sig) {
  std::lock_guard<std::mutex> lock(procMutex_);
  if (pid_ <= 0 || reaped_) {
    lastError_ = "signal: no running child";
    return false;
  }
  if (::kill(pid_, sig) < 0) {
    lastError_ = errnoText("kill", errno);
    return false;
  }
  return true;
}

// Reaps the child as a side effect when it has ended. The status is kept, so a later waitExit()
// still returns it.
bool ParentSim::running() {
  std::lock_guard<std::mutex> lock(procMutex_);
  if (pid_ <= 0) return false;
  return !reapLocked(false);
}

bool ParentSim::waitExit(int timeoutMs, int* status) {
  auto deadline = deadlineAfter(timeoutMs);
  for (;;) {
    int pidFd = -1;
    {
      std::lock_guard<std::mutex> lock(procMutex_);
      if (pid_ <= 0) {
        lastError_ = "waitExit: no child was started";
        return false;
      }
      // Checked before the time, so a timeout of 0 still notices a child that has already ended.
      if (reapLocked(false)) break;
      pidFd = pidFd_;
    }
    int left = remainingMs(deadline);
    if (left == 0) {
      setError("waitExit: the child is still running after " + std::to_string(timeoutMs) + " ms");
      return false;
    }
    // A process descriptor becomes readable when the child ends, so poll() returns promptly.
    // Without one, the loop sleeps at most 10 ms between checks. The lock is free meanwhile, so
    // signal() can be called from another thread.
    if (pidFd >= 0) {
      // pidFd_ stays open until the destructor, so polling it outside the lock is safe.
      struct pollfd p{pidFd, POLLIN, 0};
      ::poll(&p, 1, std::min(left, 200));
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left, 10)) * 1000);
    }
  }
  // Let the reader drain what the child wrote before it ended.
  int drainMs = std::min(std::max(remainingMs(deadline), 500), 2000);
  {
    // The wait is between 500 and 2000 ms: with 50 ms left it is 500, with 10000 it is 2000. A
    // helper holding the outputs open can therefore delay the return but not prevent it, and the
    // call still succeeds.
    std::unique_lock<std::mutex> lock(captureMutex_);
    captureCond_.wait_for(lock, std::chrono::milliseconds(drainMs),
                          [this] { return stdoutEof_ && stderrEof_; });
  }
  std::lock_guard<std::mutex> lock(procMutex_);
  if (status) *status = exitStatus_;
  return true;
}

// ---------------------------------------------------------------------------

SyslogReceiver::~SyslogReceiver() { close(); }

// May be called repeatedly. The path is stored after a successful bind, so just a socket file made
// by this object is removed here.
void SyslogReceiver::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

bool SyslogReceiver::open(const std::string& path) {
  // Reopening an object first gives up its earlier socket and file.
  close();
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the terminating null. With the 108 bytes Linux has there, the
  // longest path accepted is 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    lastError_ = "SyslogReceiver: socket path is empty or longer than " +
                 std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  // The unlink just before clears a file left from an earlier run, since bind() fails when the
  // path exists.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lastError_ = errnoText("SyslogReceiver: socket", errno);
    return false;
  }
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    lastError_ = errnoText("SyslogReceiver: bind " + path, errno);
    ::close(fd);
    return false;
  }
  ::chmod(path.c_str(), 0666);
  // Stored when everything has worked, so a failed open() leaves the object closed.
  fd_ = fd;
  path_ = path;
  return true;
}

// Returns one datagram per call, as sent. Splitting off the priority and the tag is left to
// parse().
bool SyslogReceiver::receive(std::string& msg, int timeoutMs) {
  msg.clear();
  if (fd_ < 0) {
    lastError_ = "SyslogReceiver: not open";
    return false;
  }
  auto deadline = deadlineAfter(timeoutMs);
  std::vector<char> buf(65536);
  for (;;) {
    struct pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      lastError_ = errnoText("SyslogReceiver: poll", errno);
      return false;
    }
    if (r == 0) {
      lastError_ = "SyslogReceiver: no message within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      // The datagram may be gone again despite poll(), so the wait goes on within the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      lastError_ = errnoText("SyslogReceiver: recv", errno);
      return false;
    }
    msg.assign(buf.data(), static_cast<size_t>(n));
    return true;
  }
}

// Takes "<13>Jan  2 03:04:05 app[7]: hello" apart into 13 and "hello". Either output pointer may
// be null, and neither target is changed when false is returned.
bool SyslogReceiver::parse(const std::string& raw, int* priority, std::string* text) {
  if (raw.size() < 3 || raw[0] != '<') return false;
  size_t i = 1;
  int value = 0;
  // Reads at most four digits, so the value stays at 9999 or below and cannot overflow. A fifth
  // digit stands where ">" is expected, and the message is rejected.
  while (i < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i])) && i < 5)
    value = value * 10 + (raw[i++] - '0');
  if (i == 1 || i >= raw.size() || raw[i] != '>') return false;
  if (priority) *priority = value;
  std::string rest = raw.substr(i + 1);
  // "Mmm dd hh:mm:ss " (16 bytes), then "tag: " or "tag[pid]: ".
  std::string body = rest.size() > 16 ? rest.substr(16) : rest;
  // The first ": " ends the tag, so later ones stay in the text. Without one the whole body is
  // returned.
  size_t colon = body.find(": ");
  if (colon != std::string::npos) body = body.substr(colon + 2);
  if (text) *text = body;
  return true;
}

}  // namespace harness

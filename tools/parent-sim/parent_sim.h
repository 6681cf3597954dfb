// parent_sim.h - runs a child process the way the parent daemon runs the core:
// with an inherited AF_UNIX SOCK_SEQPACKET socket, a pseudo-terminal (or a
// pipe) as standard output and a pipe as standard error, both captured on a
// background thread. Also a receiver for datagrams sent to a system-log socket.
//
// Threads: a ParentSim is meant to be driven by one thread (the test). The
// capture buffers, the process state and the link are guarded internally, so
// console()/stderrText()/the wait functions, signal(), running() and
// waitExit() may also be called from other threads at the same time. The
// output callback runs on the reader thread.
#ifndef DVR_TESTS_HARNESS_PARENT_SIM_H
#define DVR_TESTS_HARNESS_PARENT_SIM_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// Which captured stream a piece of output came from.
enum class Stream { Stdout, Stderr };

struct LaunchOptions {
  // Program to run. Without a '/' it is looked up in PATH (only when no
  // emulator is given; with an emulator it is passed to the emulator as is).
  std::string executable;
  // Arguments after argv[0]. Every argument equal to "{pipe}" is replaced by
  // the decimal number of the child's end of the socket pair (or "-1" when
  // withPipe is false).
  std::vector<std::string> args;
  // Working directory of the child; empty keeps the caller's.
  std::string workDir;
  // Command prefix such as {"qemu-arm"}.
  // Empty: the executable runs directly and argv[0] is the executable path.
  // With a prefix, argv is prefix + executable + args and the pid is the
  // emulator's (qemu-user runs the guest in that same process).
  std::vector<std::string> emulator;
  // Create socketpair(AF_UNIX, SOCK_SEQPACKET); the child inherits one end
  // (without close-on-exec), the other end stays with the ParentSim.
  bool withPipe = true;
  // Standard output is the slave of a fresh pseudo-terminal in raw mode
  // (isatty(1) is true, "\n" is not turned into "\r\n"), and it is the
  // child's controlling terminal. false: standard output is a pipe.
  bool consolePty = true;
  // Window size of the pseudo-terminal.
  unsigned short ptyRows = 50;
  unsigned short ptyCols = 200;
  // The child runs in a mount namespace of its own in which every mount is
  // private: what it mounts (say with `sh -c 'mount ... && exec PROGRAM'`)
  // never reaches the caller's namespace, nor the caller's mounts it. This
  // holds also where "/" is not a mount point, as in a plain chroot (a
  // package builder's). Requires root.
  bool privateMounts = false;
  // Non-empty: path of an AF_UNIX socket (e.g. bound by SyslogReceiver). The
  // child runs in a private mount namespace (as with privateMounts) in which
  // /dev/log is that socket; the host's /dev is not changed. Requires root.
  std::string devLogSocket;
  // Environment of the child; empty means the caller's environment.
  // Entries are "NAME=value".
  std::vector<std::string> env;
  // Called on the reader thread for every chunk read from the child's
  // stdout/stderr, after it was appended to the capture. Must not call back
  // into the ParentSim's wait functions.
  std::function<void(Stream, const std::string&)> onOutput;
};

class ParentSim {
 public:
  ParentSim();
  // Kills (SIGKILL, to the child's process group) and reaps a child that is
  // still running, stops and joins the reader thread, closes every
  // descriptor and removes the temporary /dev overlay directory.
  ~ParentSim();
  ParentSim(const ParentSim&) = delete;
  ParentSim& operator=(const ParentSim&) = delete;

  // Forks and execs. Returns false with the reason in lastError() when the
  // set-up, the fork or the exec fails (the exec error is reported by the
  // child over a close-on-exec pipe). A child that has not reached exec
  // after 5 s is killed and the launch retried, up to 3 attempts. Only one
  // start per object, successful or not.
  bool start(const LaunchOptions& options);

  pid_t pid() const { return pid_; }
  // Parent end of the socket pair; -1 without a pipe or after closeLink().
  int parentFd() const;
  // Number of the child's socket descriptor as passed for "{pipe}" (-1 without).
  int childFd() const { return childFdNumber_; }

  // Parent -> child. Each call sends exactly one socket message and waits at
  // most timeoutMs for room in the socket buffer. false (with lastError())
  // when there is no link or the send fails.
  bool sendPacket(uint32_t target, uint32_t command, uint32_t fourth,
                  const std::string& payload, int timeoutMs = 5000);
  // Command 7, payload fileName + '\0' + version.
  bool sendIdentification(const std::string& fileName, const std::string& version,
                          int timeoutMs = 5000);
  // Command 8, no payload.
  bool sendStop(int timeoutMs = 5000);
  // Exactly one socket message holding these bytes.
  bool sendRaw(const std::string& bytes, int timeoutMs = 5000);
  // Closes the parent end: the child sees the link lost.
  void closeLink();

  // Child -> parent: the next socket message, received whole (the receive
  // buffer holds 1 MiB; a longer message is reported as an error). false on
  // timeout, when the child closed its end (linkClosedByPeer() then becomes
  // true) or without a link. A zero-length message gives true and "".
  bool receiveMessage(std::string& out, int timeoutMs);
  bool linkClosedByPeer() const;

  // Console (standard output). The wait functions search the whole capture
  // and return true as soon as it holds the needle (count times, counting
  // non-overlapping occurrences), false after timeoutMs, or at once when the
  // stream has reached end of file without it. The Plain variants search
  // consolePlain(). An empty needle is always found.
  bool waitForConsole(const std::string& needle, int timeoutMs);
  bool waitForConsoleCount(const std::string& needle, int count, int timeoutMs);
  bool waitForConsolePlain(const std::string& needle, int timeoutMs);
  bool waitForConsolePlainCount(const std::string& needle, int count, int timeoutMs);
  bool waitForStderr(const std::string& needle, int timeoutMs);
  // Whole lines. These wait until the capture holds `count` (one for the
  // singular forms) complete lines that start with prefix: a line counts
  // only once its '\n' has arrived, so what follows the prefix is never
  // cut short by a read that met a write half done. The Plain variants look
  // at the lines of consolePlain(). true as soon as they are there, with
  // every such line so far in *lines (or the first in *line), oldest first,
  // without the '\n' (and a '\r' before it); false after timeoutMs, or at
  // once when the stream has reached end of file without them, with the
  // complete lines found until then. An empty prefix matches every line.
  bool waitForConsoleLine(const std::string& prefix, int timeoutMs, std::string* line = nullptr);
  bool waitForConsoleLines(const std::string& prefix, int count, int timeoutMs,
                           std::vector<std::string>* lines = nullptr);
  bool waitForConsolePlainLine(const std::string& prefix, int timeoutMs, std::string* line = nullptr);
  bool waitForConsolePlainLines(const std::string& prefix, int count, int timeoutMs,
                                std::vector<std::string>* lines = nullptr);
  bool waitForStderrLine(const std::string& prefix, int timeoutMs, std::string* line = nullptr);
  // Everything captured from standard output so far (raw bytes, escape codes included).
  std::string console() const;
  // The same with SGR escape sequences (ESC '[' digits/semicolons 'm') removed.
  std::string consolePlain() const;
  std::string stderrText() const;
  // True once the reader saw end-of-file on both standard output and error.
  bool outputClosed() const;

  // Sends sig to the child's pid. false when the child was already reaped
  // (its pid may belong to another process by then) or kill fails.
  bool signal(int sig);
  // Waits up to timeoutMs for the child to end and reaps it. *status is the
  // exit code for a normal exit or -(signal number) when a signal ended it
  // (INT_MIN if someone else reaped the child and the status is unknown).
  // After the child was reaped this also waits (at most 2 s, at least 500 ms
  // and otherwise within the timeout) for the reader to drain the output, so
  // console() and stderrText() then hold everything the child wrote.
  // false on timeout: the child is left running. Calling it again after the
  // child was reaped returns the same status at once.
  bool waitExit(int timeoutMs, int* status);
  // True while the child has not ended (reaps it if it has).
  bool running();
  std::string lastError() const;

  // Removes SGR escape sequences from text.
  static std::string stripAnsi(const std::string& text);
  // Number of non-overlapping occurrences of needle in haystack.
  static int countOccurrences(const std::string& haystack, const std::string& needle);
  // The complete lines of text (each ended by '\n'; an unfinished last line
  // is left out) that start with prefix, without the '\n' and a '\r' before it.
  static std::vector<std::string> completeLines(const std::string& text, const std::string& prefix = std::string());

 private:
  enum class LaunchResult { Started, Failed, Hung };
  using ChildPlanRef = const void*;  // the implementation's plan of the child's set-up
  LaunchResult launchOnce(const LaunchOptions& options, const std::string& program,
                          const std::vector<std::string>& baseArgv, ChildPlanRef plan);
  void setError(const std::string& message);
  void readerLoop(int outFd, int errFd, int wakeFd);
  bool sendMessage(const void* data, size_t size, int timeoutMs);
  bool waitCapture(Stream stream, bool plain, const std::string& needle, int count,
                   int timeoutMs);
  bool waitLines(Stream stream, bool plain, const std::string& prefix, int count, int timeoutMs,
                 std::vector<std::string>* lines);
  bool reapLocked(bool block);
  void cleanupOverlay();

  bool started_ = false;
  pid_t pid_ = -1;
  int childFdNumber_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;              // pty master or stdout pipe; read by the reader thread
  int errFd_ = -1;              // stderr pipe; read by the reader thread
  int wakeRead_ = -1;           // reader thread's stop pipe
  int wakeWrite_ = -1;          // written to stop the reader thread early
  std::thread reader_;
  std::function<void(Stream, const std::string&)> onOutput_;
  std::string overlayDir_;      // temporary directory of the /dev overlay, if any

  mutable std::mutex procMutex_;  // guards the process state and lastError_
  bool reaped_ = false;
  int exitStatus_ = 0;
  std::string lastError_;

  // Shared by senders and receivers using parentFd_, exclusive to close it.
  mutable std::shared_mutex linkMutex_;
  int parentFd_ = -1;
  std::mutex recvMutex_;          // one receiver at a time; guards recvBuffer_
  std::vector<char> recvBuffer_;
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> closing_{false};

  mutable std::mutex captureMutex_;  // guards the capture buffers and EOF flags
  std::condition_variable captureCond_;
  std::string stdout_;
  std::string stderr_;
  bool stdoutEof_ = true;
  bool stderrEof_ = true;
};

// Receives datagrams on an AF_UNIX SOCK_DGRAM socket bound at a path, as the
// system logger does at /dev/log. Owns the socket and removes the path when
// destroyed. Single-threaded use.
class SyslogReceiver {
 public:
  SyslogReceiver() = default;
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  // Binds the socket at path (an existing file there is removed first) and
  // makes it writable by everyone. false with lastError() on failure.
  bool open(const std::string& path);
  // Next datagram within timeoutMs; false on timeout or error.
  bool receive(std::string& msg, int timeoutMs);
  void close();
  const std::string& path() const { return path_; }
  const std::string& lastError() const { return lastError_; }

  // Splits a message in the C library's format "<PRI>Mmm dd hh:mm:ss tag: text"
  // into its priority number (facility * 8 + severity) and text. false when
  // the message does not start with "<digits>".
  static bool parse(const std::string& raw, int* priority, std::string* text);

 private:
  int fd_ = -1;
  std::string path_;
  std::string lastError_;
};

}  // namespace harness

#endif  // DVR_TESTS_HARNESS_PARENT_SIM_H

// harness_test.cpp - tests of ParentSim, SyslogReceiver and CoreDir against
// /bin/sh and the echo_child helper (path in DVR_ECHO_CHILD).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_dir.h"
#include "parent_sim.h"

#ifndef DVR_ECHO_CHILD
#error "DVR_ECHO_CHILD must name the echo_child helper executable"
#endif

namespace {

using harness::CoreDir;
using harness::LaunchOptions;
using harness::ParentSim;
using harness::SyslogReceiver;

// Each test builds a LaunchOptions, mostly through shell or echoChild, starts it in a ParentSim
// and compares what came back: console text, standard error, exit status or messages on the
// socket. Short runs go through runToEnd, which returns after the child has ended, so the captured
// text can be compared whole; tests that act on a live child call start and then wait for an
// output line first, so that they know it is running. SyslogReceiver and CoreDir supply the log
// socket and scratch directory and are tested on their own near the end. Time limits for expected
// events pass through scaled, while checks that a wait gives up early use fixed bounds.
const char* const kEcho = DVR_ECHO_CHILD;

// The emulator that runs this build's programs (empty natively): the echo
// child is built for the same target as this test.
std::vector<std::string> emulatorPrefix() {
  // Splitting is on whitespace alone, without quoting, so "qemu -L /x" gives three words and a
  // path with a space in it would become two. An empty or blank string gives an empty vector,
  // which scaled and LaunchOptions take as a native run.
  std::vector<std::string> prefix;
  std::istringstream words(DVR_EMULATOR);
  for (std::string word; words >> word;) prefix.push_back(word);
  return prefix;
}

// A deadline in milliseconds for what is expected to happen, stretched
// where children run slowly: under the emulator (the echo child is
// emulated) and in the sanitizer builds, the more so on a loaded machine.
int scaled(int milliseconds) {
  // The factors multiply: a 5000 ms limit stays 5000 natively, becomes 30000 under an emulator,
  // 15000 with a sanitizer and 90000 with both.
  int factor = emulatorPrefix().empty() ? 1 : 6;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  factor *= 3;
#endif
  return milliseconds * factor;
}

// Words that a test appends to args afterwards follow the script on the sh command line, so the
// first one becomes $0 inside the script. The link and mount tests pass "{pipe}" and a path that
// way instead of pasting them into the script text.
LaunchOptions shell(const std::string& script) {
  LaunchOptions o;
  o.executable = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// The first element of args is the helper's mode word, such as "echo" or "fds". The emulator
// prefix is set here, so tests that launch the helper by hand have to set it themselves.
LaunchOptions echoChild(std::vector<std::string> args) {
  LaunchOptions o;
  o.executable = kEcho;
  o.args = std::move(args);
  o.emulator = emulatorPrefix();
  return o;
}

// The timeout is scaled here, so callers pass the plain number. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value. If start or waitExit fails, -9999
// comes back, which is neither an exit code (0 to 255) nor a negated signal number, so the
// caller's comparison fails too.
int runToEnd(ParentSim& sim, const LaunchOptions& o, int timeoutMs = 10000) {
  EXPECT_TRUE(sim.start(o)) << sim.lastError();
  int status = -9999;
  EXPECT_TRUE(sim.waitExit(scaled(timeoutMs), &status)) << sim.lastError();
  return status;
}

// Reads the 32-bit word at byte offset 4 * index in the byte order of this machine; memcpy avoids
// an unaligned access. There is no bounds check, so callers assert the message size first.
uint32_t word(const std::string& s, size_t index) {
  uint32_t w = 0;
  std::memcpy(&w, s.data() + 4 * index, 4);
  return w;
}

TEST(ParentSimConsole, PtyStdoutIsTerminalInRawMode) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, shell("if [ -t 1 ]; then echo tty; else echo notty; fi")), 0);
  // Exactly "tty\n": a cooked pty would have turned the newline into "\r\n".
  EXPECT_EQ(sim.console(), "tty\n");
  // An empty capture also shows that the shell had nothing to complain about in the script.
  EXPECT_EQ(sim.stderrText(), "");
}

TEST(ParentSimConsole, PipeStdoutIsNotTerminal) {
  ParentSim sim;
  LaunchOptions o = shell("if [ -t 1 ]; then echo tty; else echo notty; fi");
  o.consolePty = false;
  EXPECT_EQ(runToEnd(sim, o), 0);
  EXPECT_EQ(sim.console(), "notty\n");
}

// The helper reports leader=1 when its session id equals its pid, and ctty=1 when the terminal's
// foreground process group is its own. It zeroes the size and mode structures before asking, so a
// failed query would print 0 rows and columns, not the 40 and 132 set here.
TEST(ParentSimConsole, PtyIsControllingTerminalOfNewSession) {
  ParentSim sim;
  LaunchOptions o = echoChild({"ttyinfo"});
  o.ptyRows = 40;
  o.ptyCols = 132;
  EXPECT_EQ(runToEnd(sim, o), 0);
  EXPECT_EQ(sim.console(), "isatty=1 leader=1 ctty=1 rows=40 cols=132 opost=0\n");
}

TEST(ParentSimConsole, StderrCapturedSeparately) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, shell("echo out; echo err1 >&2; echo err2 >&2")), 0);
  EXPECT_EQ(sim.console(), "out\n");
  EXPECT_EQ(sim.stderrText(), "err1\nerr2\n");
}

// The helper calls _exit right after its last write, so data can still be unread when the child is
// gone and the capture has to go on reading after the exit. It writes blocks of 4160 bytes, here
// 72 full ones and a last one of 480; as 4160 is a multiple of 26, the letter pattern runs on
// unbroken across blocks.
TEST(ParentSimConsole, LargeOutputWrittenJustBeforeExitIsComplete) {
  for (bool pty : {true, false}) {
    ParentSim sim;
    LaunchOptions o = echoChild({"flood", "300000"});
    o.consolePty = pty;
    EXPECT_EQ(runToEnd(sim, o), 0);
    std::string out = sim.console();
    ASSERT_EQ(out.size(), 300000u) << "pty=" << pty;
    // Counts the leading bytes that are right, so it equals the size on success and otherwise is
    // the offset of the first lost or altered byte.
    size_t bad = 0;
    while (bad < out.size() && out[bad] == static_cast<char>('a' + bad % 26)) ++bad;
    EXPECT_EQ(bad, out.size()) << "first wrong byte at " << bad << " pty=" << pty;
    EXPECT_TRUE(sim.outputClosed());
  }
}

TEST(ParentSimConsole, WaitForConsoleSeesLaterOutputAndTimesOut) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(shell("echo one; sleep 0.3; echo tick; sleep 0.1; echo tick; echo tick; sleep 5")))
      << sim.lastError();
  EXPECT_TRUE(sim.waitForConsole("one", scaled(5000)));
  EXPECT_TRUE(sim.waitForConsoleCount("tick", 3, scaled(5000)));
  auto before = std::chrono::steady_clock::now();
  // The final sleep keeps the output open, so this wait has to run its full 300 ms; had the child
  // ended, it would return early. The lower bound below leaves 50 ms for timer slack.
  EXPECT_FALSE(sim.waitForConsoleCount("tick", 4, 300));
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_FALSE(sim.waitForConsole("never printed", 100));
  EXPECT_EQ(sim.console(), "one\ntick\ntick\ntick\n");
}

// Covers the difference between text that has arrived and a line that has ended, between raw and
// plain matching, and what the output arguments hold after success and after a timeout.
TEST(ParentSimConsole, LineWaitsTakeOnlyWholeLines) {
  ParentSim sim;
  // A line whose end comes later, as from a program that writes the text and
  // its newline apart; then a coloured line, a line ended by "\r\n", and
  // one on standard error.
  ASSERT_TRUE(sim.start(shell("printf 'ready rtsp://127.0.0.1:8'; sleep 0.5; printf '554/cam\\n'; "
                              "printf '\\033[32mready two\\033[0m\\r\\n'; echo 'note: x' >&2; exec sleep 30")))
      << sim.lastError();
  ASSERT_TRUE(sim.waitForConsole("ready rtsp://127.0.0.1:8", scaled(5000)));
  std::string line = "unchanged";
  // The script pauses only 0.5 s between the two halves of the line. On a slow machine the newline
  // may already be here, and then the check for an incomplete line would be wrong, so it is
  // skipped.
  if (sim.console().find('\n') == std::string::npos) {
    EXPECT_FALSE(sim.waitForConsoleLine("ready ", 50, &line)) << "the line is not complete yet";
    // A failed wait clears the string, which is why it was given a value beforehand.
    EXPECT_EQ(line, "");
  }
  ASSERT_TRUE(sim.waitForConsoleLine("ready ", scaled(5000), &line)) << sim.console();
  EXPECT_EQ(line, "ready rtsp://127.0.0.1:8554/cam");
  std::vector<std::string> lines;
  // The plain variant strips the colour codes before it compares the prefix, so "\033[32mready
  // two" counts as a second match, and the "\r" before the newline is dropped as well.
  ASSERT_TRUE(sim.waitForConsolePlainLines("ready ", 2, scaled(5000), &lines)) << sim.console();
  EXPECT_EQ(lines, (std::vector<std::string>{"ready rtsp://127.0.0.1:8554/cam", "ready two"}));
  EXPECT_FALSE(sim.waitForConsoleLines("ready ", 2, 50, &lines)) << "the raw second line starts with SGR";
  // After a timeout the vector still holds the matches found so far, here one of the two asked
  // for.
  EXPECT_EQ(lines, (std::vector<std::string>{"ready rtsp://127.0.0.1:8554/cam"}));
  ASSERT_TRUE(sim.waitForStderrLine("note: ", scaled(5000), &line));
  EXPECT_EQ(line, "note: x");
  EXPECT_TRUE(sim.waitForConsolePlainLine("", 50, &line)) << "an empty prefix takes any line";
  EXPECT_EQ(line, "ready rtsp://127.0.0.1:8554/cam");
  EXPECT_TRUE(sim.signal(SIGTERM));
  int status = 0;
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  auto before = std::chrono::steady_clock::now();
  // Once the output has ended no further line can come, so the wait must give up at once instead
  // of using its 10 s; the 2 s bound below tells the two apart.
  EXPECT_FALSE(sim.waitForConsoleLines("ready ", 3, 10000)) << "no third line after the end";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  // The trailing "ab" has no newline and is left out even though it starts with the prefix;
  // "b\r\n" counts as the line "b".
  EXPECT_EQ(ParentSim::completeLines("a\nb\r\nab", "a"), std::vector<std::string>{"a"});
  EXPECT_EQ(ParentSim::completeLines("a\nb\r\nab"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParentSim::completeLines("no newline").empty());
}

// The same early return as for line waits, here for a plain text search: a 10 s wait must end
// within 2 s when the output is closed.
TEST(ParentSimConsole, WaitReturnsEarlyOnceOutputEnded) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(shell("echo done"))) << sim.lastError();
  int status = 0;
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim.waitForConsole("missing", 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST(ParentSimConsole, PlainRemovesColourCodes) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, shell("printf '\\033[31m12:00:00\\033[36m core  \\033[0m text\\n'")), 0);
  EXPECT_EQ(sim.console(), "\033[31m12:00:00\033[36m core  \033[0m text\n");
  EXPECT_EQ(sim.consolePlain(), "12:00:00 core   text\n");
  EXPECT_TRUE(sim.waitForConsolePlain("12:00:00 core   text", 100));
  // The raw text has escape codes between the words, so the string that matches in the plain view
  // does not occur in it.
  EXPECT_FALSE(sim.waitForConsole("12:00:00 core   text", 100));
  // Only sequences that end in "m" are removed, with or without parameters. The clear-screen code
  // "\033[2J" and the unfinished "\033[" at the end stay as they are.
  EXPECT_EQ(ParentSim::stripAnsi("a\033[1;32mb\033[mc\033[2Jd\033["), "abc\033[2Jd\033[");
  // Matches do not overlap: "aaaa" holds "aa" at offsets 0 and 2, where an overlapping count would
  // give 3.
  EXPECT_EQ(ParentSim::countOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(ParentSim::countOccurrences("abc", "x"), 0);
}

// The mutex lets the callback run on another thread than the test. It and both strings are
// declared before sim, so they are destroyed after it and the callback cannot outlive what it
// refers to. Chunks are appended because their boundaries carry no meaning.
TEST(ParentSimConsole, OutputCallbackSeesEveryByte) {
  std::mutex m;
  std::string out, err;
  LaunchOptions o = shell("echo hello; echo oops >&2");
  o.onOutput = [&](harness::Stream s, const std::string& chunk) {
    std::lock_guard<std::mutex> lock(m);
    (s == harness::Stream::Stdout ? out : err) += chunk;
  };
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, o), 0);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(err, "oops\n");
}

TEST(ParentSimProcess, ExitStatusReported) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, shell("exit 3")), 3);
  EXPECT_FALSE(sim.running());
  int again = 0;
  // The status is kept after the child has been reaped, so a second wait returns it at once, even
  // with a timeout of 0.
  EXPECT_TRUE(sim.waitExit(0, &again));
  EXPECT_EQ(again, 3);
  EXPECT_FALSE(sim.signal(SIGTERM)) << "a reaped child must not be signalled";
}

// Death by a signal is reported as the negated signal number, -15 for SIGTERM, which keeps it
// apart from exit codes. The script uses exec so that the signal reaches sleep itself and not a
// shell waiting for it.
TEST(ParentSimProcess, SignalStatusAndTimeout) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(shell("echo ready; exec sleep 30"))) << sim.lastError();
  ASSERT_TRUE(sim.waitForConsole("ready", scaled(5000)));
  int status = 12345;
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim.waitExit(200, &status));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(180));
  EXPECT_EQ(status, 12345) << "status must not be touched on timeout";
  EXPECT_TRUE(sim.running());
  EXPECT_TRUE(sim.signal(SIGTERM));
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  EXPECT_EQ(status, -SIGTERM);
}

// Ignored signals and the signal mask survive execve, and a shell cannot restore a signal that was
// ignored when it started. Without a reset during the launch, the sleep would therefore outlive
// the SIGINT sent below.
TEST(ParentSimProcess, SignalsAreDefaultInTheChildEvenIfIgnoredHere) {
  struct sigaction ignore, old;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGQUIT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  ParentSim sim;
  bool started = sim.start(shell("echo ready; exec sleep 30"));
  // Both settings are put back before the first assertion on the child, because a failing ASSERT
  // leaves the function and later tests would run with the changed state. That is why the result
  // of start is held in a variable.
  sigaction(SIGINT, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(started) << sim.lastError();
  ASSERT_TRUE(sim.waitForConsole("ready", scaled(5000)));
  ASSERT_TRUE(sim.signal(SIGINT));
  int status = 0;
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  EXPECT_EQ(status, -SIGINT);
}

// cat ends at once only if its input gives end of file; an input that stayed open would make it
// wait until runToEnd times out.
TEST(ParentSimProcess, StdinIsDevNull) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, shell("cat; echo done"), 5000), 0);
  EXPECT_EQ(sim.console(), "done\n");
}

TEST(ParentSimProcess, WorkDirAndEnvironment) {
  CoreDir dir;
  ParentSim sim;
  LaunchOptions o = shell("pwd; echo \"$DVR_TEST_VAR\"");
  o.workDir = dir.path();
  o.env = {"DVR_TEST_VAR=value 1", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(runToEnd(sim, o), 0);
  EXPECT_EQ(sim.console(), dir.path() + "\nvalue 1\n");
}

// An argument with a space and an empty one must arrive unsplit and not be dropped; the empty one
// accounts for the blank line at the end of the expected text.
TEST(ParentSimProcess, DirectRunPassesExecutablePathAsArgv0) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, echoChild({"argv", "x y", ""})), 0);
  EXPECT_EQ(sim.console(), std::string(kEcho) + "\nargv\nx y\n\n");
}

// $$ is the shell's own pid. It equals sim.pid() only because env replaces itself with the shell
// through exec, so pid and signals concern the program and not a wrapper around it.
TEST(ParentSimProcess, EmulatorPrefixRunsInTheSameProcess) {
  ParentSim sim;
  LaunchOptions o = shell("echo $$");
  o.emulator = {"env", "DVR_VIA_EMULATOR=1"};
  EXPECT_EQ(runToEnd(sim, o), 0);
  EXPECT_EQ(sim.console(), std::to_string(sim.pid()) + "\n");

  ParentSim args;
  LaunchOptions a = echoChild({"argv", "{pipe}"});
  // env goes in front of the real emulator words, if there are any, so the helper still runs when
  // built for another target. The second half checks that "{pipe}" is replaced by the descriptor
  // number with a prefix in use.
  a.emulator = {"env"};
  for (const std::string& word : emulatorPrefix()) a.emulator.push_back(word);
  EXPECT_EQ(runToEnd(args, a), 0);
  EXPECT_EQ(args.console(), std::string(kEcho) + "\nargv\n" + std::to_string(args.childFd()) + "\n");
}

// The steps that fail on the way to running the program must make start itself return false, with
// the failing call and the system's reason in lastError, instead of looking like a child that
// exited early.
TEST(ParentSimProcess, ExecFailureIsReported) {
  ParentSim sim;
  LaunchOptions o;
  o.executable = "/nonexistent/dvrcore";
  EXPECT_FALSE(sim.start(o));
  EXPECT_NE(sim.lastError().find("execve"), std::string::npos) << sim.lastError();
  EXPECT_NE(sim.lastError().find("/nonexistent/dvrcore"), std::string::npos) << sim.lastError();
  EXPECT_NE(sim.lastError().find(std::strerror(ENOENT)), std::string::npos) << sim.lastError();
  EXPECT_FALSE(sim.running());

  ParentSim notExec;
  CoreDir dir;
  // Mode 0644 has no execute bit at all, so execve fails with EACCES for root too.
  dir.writeFile("plain.txt", "not a program\n", 0644);
  o.executable = dir.abs("plain.txt");
  EXPECT_FALSE(notExec.start(o));
  EXPECT_NE(notExec.lastError().find(std::strerror(EACCES)), std::string::npos) << notExec.lastError();

  ParentSim badDir;
  LaunchOptions d = shell("true");
  d.workDir = "/nonexistent-dir";
  EXPECT_FALSE(badDir.start(d));
  EXPECT_NE(badDir.lastError().find("chdir"), std::string::npos) << badDir.lastError();

  ParentSim notInPath;
  LaunchOptions p;
  // A name without a slash is looked up in PATH, so it gives a "not found" message and not an
  // execve error.
  p.executable = "no-such-program-dvr";
  EXPECT_FALSE(notInPath.start(p));
  EXPECT_NE(notInPath.lastError().find("not found"), std::string::npos) << notInPath.lastError();
}

// A ParentSim serves for one child only, even after that child has ended.
TEST(ParentSimProcess, SecondStartRefused) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, shell("true")), 0);
  EXPECT_FALSE(sim.start(shell("true")));
}

TEST(ParentSimProcess, DestructorKillsAndReapsRunningChild) {
  pid_t pid = -1;
  auto before = std::chrono::steady_clock::now();
  {
    ParentSim sim;
    ASSERT_TRUE(sim.start(shell("echo ready; exec sleep 60"))) << sim.lastError();
    ASSERT_TRUE(sim.waitForConsole("ready", scaled(5000)));
    pid = sim.pid();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Reaped: the pid is no longer a child of ours.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The background sleep inherits standard output and keeps it open after the shell has exited, so
// end of file does not come for 20 s. A pipe is used because, with a pty, the end of the session
// leader would send SIGHUP to the sleep, which shares the shell's process group.
TEST(ParentSimProcess, OutputHeldOpenByGrandchildDoesNotBlock) {
  auto before = std::chrono::steady_clock::now();
  {
    ParentSim sim;
    LaunchOptions o = shell("sleep 20 & echo started");
    o.consolePty = false;
    ASSERT_TRUE(sim.start(o)) << sim.lastError();
    int status = -1;
    ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sim.console(), "started\n");
    EXPECT_FALSE(sim.outputClosed());
  }
  // waitExit drains for at most 2 s, and the destructor does not wait for EOF.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
}

// The helper leaves out the descriptor it opens to list the directory, so the list is what it
// inherited. A descriptor of this process without close-on-exec would show up as an extra number.
TEST(ParentSimLink, PipeSubstitutionPassesOnlyTheSocket) {
  ParentSim sim;
  LaunchOptions o = echoChild({"fds"});
  EXPECT_EQ(runToEnd(sim, o), 0);
  ASSERT_GE(sim.childFd(), 3);
  // 0, 1, 2 and the socket; nothing else of the (multithreaded) test process.
  EXPECT_EQ(sim.console(), "0 1 2 " + std::to_string(sim.childFd()) + "\n");

  ParentSim link;
  LaunchOptions l = shell("readlink /proc/self/fd/$0");
  l.args.push_back("{pipe}");
  EXPECT_EQ(runToEnd(link, l), 0);
  // "socket:[" is 8 characters long; the inode number after it differs from run to run, so only
  // this prefix is compared.
  EXPECT_EQ(link.console().compare(0, 8, "socket:["), 0) << link.console();
}

// Without a pipe, "{pipe}" is still replaced, by -1, and the link calls fail instead of blocking.
TEST(ParentSimLink, NoPipe) {
  ParentSim sim;
  LaunchOptions o = echoChild({"argv", "{pipe}"});
  o.withPipe = false;
  EXPECT_EQ(runToEnd(sim, o), 0);
  EXPECT_EQ(sim.console(), std::string(kEcho) + "\nargv\n-1\n");
  EXPECT_EQ(sim.parentFd(), -1);
  EXPECT_FALSE(sim.sendStop());
  std::string msg;
  EXPECT_FALSE(sim.receiveMessage(msg, 10));

  ParentSim fds;
  LaunchOptions f = echoChild({"fds"});
  f.withPipe = false;
  EXPECT_EQ(runToEnd(fds, f), 0);
  EXPECT_EQ(fds.console(), "0 1 2\n");
}

TEST(ParentSimLink, RoundTripAndFraming) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(echoChild({"echo", "{pipe}"}))) << sim.lastError();
  ASSERT_GE(sim.parentFd(), 0);
  std::string msg;

  ASSERT_TRUE(sim.sendRaw("hello"));
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000))) << sim.lastError();
  EXPECT_EQ(msg, "hello");

  // Two sends stay two messages.
  ASSERT_TRUE(sim.sendRaw("ab"));
  ASSERT_TRUE(sim.sendRaw("cde"));
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000)));
  EXPECT_EQ(msg, "ab");
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000)));
  EXPECT_EQ(msg, "cde");

  // The header is four 32-bit words: the total length including the header, then the three
  // arguments in order. Here that is 16 + 3 = 19 bytes. The payload holds a zero byte, so its
  // length must be given and not found by searching for the end.
  ASSERT_TRUE(sim.sendPacket(0x00600000u, 0x1234u, 0xdeadbeefu, std::string("p\0q", 3)));
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000)));
  ASSERT_EQ(msg.size(), 19u);
  EXPECT_EQ(word(msg, 0), 19u);
  EXPECT_EQ(word(msg, 1), 0x00600000u);
  EXPECT_EQ(word(msg, 2), 0x1234u);
  EXPECT_EQ(word(msg, 3), 0xdeadbeefu);
  EXPECT_EQ(msg.substr(16), std::string("p\0q", 3));

  ASSERT_TRUE(sim.sendIdentification("vantrixd", "1.2.3"));
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000)));
  ASSERT_EQ(msg.size(), 16u + 14u);
  EXPECT_EQ(word(msg, 0), 30u);
  EXPECT_EQ(word(msg, 2), 7u);
  // The payload is the name, a zero byte and the version without a closing zero: 8 + 1 + 5 = 14
  // bytes, 30 with the header.
  EXPECT_EQ(msg.substr(16), std::string("vantrixd\0" "1.2.3", 14));

  ASSERT_TRUE(sim.sendStop());
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000)));
  ASSERT_EQ(msg.size(), 16u);
  EXPECT_EQ(word(msg, 0), 16u);
  EXPECT_EQ(word(msg, 2), 8u);

  // Larger than the core's 64 KiB buffer: still one message, not cut.
  std::string big(150000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so a shift by
  // less than 256 bytes would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(sim.sendRaw(big)) << sim.lastError();
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000))) << sim.lastError();
  EXPECT_EQ(msg.size(), big.size());
  // Compared as a bool so that a failure does not print 150000 bytes twice.
  EXPECT_TRUE(msg == big);

  // Nothing pending: times out in about the given time.
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim.receiveMessage(msg, 200));
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(180));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  // A timeout must not be taken for a closed link.
  EXPECT_FALSE(sim.linkClosedByPeer());

  // The child exits 0 when it sees end of file on its socket.
  sim.closeLink();
  EXPECT_EQ(sim.parentFd(), -1);
  EXPECT_FALSE(sim.sendRaw("late"));
  int status = -1;
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  EXPECT_EQ(status, 0);
}

// The helper handles messages in order: it echoes "first", then exits on "bye" without an answer.
// The next receive therefore has to end through the closed socket, which the 3 s bound tells apart
// from its 5 s timeout.
TEST(ParentSimLink, ChildClosingTheLinkEndsReceive) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(echoChild({"echo", "{pipe}"}))) << sim.lastError();
  ASSERT_TRUE(sim.sendRaw("first"));
  ASSERT_TRUE(sim.sendRaw("bye"));
  std::string msg;
  ASSERT_TRUE(sim.receiveMessage(msg, scaled(5000)));
  EXPECT_EQ(msg, "first");
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim.receiveMessage(msg, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_TRUE(sim.linkClosedByPeer()) << sim.lastError();
  EXPECT_FALSE(sim.receiveMessage(msg, 5000));
  int status = -1;
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  EXPECT_EQ(status, 0);
  // The socket is gone on the other side: a send fails instead of raising SIGPIPE.
  EXPECT_FALSE(sim.sendRaw("after"));
}

TEST(ParentSimLink, CloseLinkWakesConcurrentReceiver) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(shell("exec sleep 30"))) << sim.lastError();
  bool received = true;
  // received is written by the thread and read after join, which orders the two accesses, so no
  // lock is needed.
  std::thread receiver([&] {
    std::string msg;
    received = sim.receiveMessage(msg, 20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto before = std::chrono::steady_clock::now();
  sim.closeLink();
  receiver.join();
  EXPECT_FALSE(received);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // Closing our own end also ends the receive, but it is not reported as the peer's doing.
  EXPECT_FALSE(sim.linkClosedByPeer());
}

TEST(ParentSimLink, SendTimesOutWhenChildDoesNotRead) {
  ParentSim sim;
  ASSERT_TRUE(sim.start(shell("exec sleep 30"))) << sim.lastError();
  std::string chunk(60000, 'x');
  bool failed = false;
  auto before = std::chrono::steady_clock::now();
  // The child never reads, so the sends succeed until the buffer is full and one of them waits its
  // 100 ms in vain. The limit of 1000 rounds, 60 MB in all, only stops the loop if that never
  // happens.
  for (int i = 0; i < 1000 && !failed; ++i) failed = !sim.sendRaw(chunk, 100);
  EXPECT_TRUE(failed) << "the socket buffer never filled";
  EXPECT_NE(sim.lastError().find("full"), std::string::npos) << sim.lastError();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST(ParentSimDevLog, ChildSyslogReachesReceiver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace with /dev/log";
  struct stat hostDevLog;
  bool hostHadDevLog = lstat("/dev/log", &hostDevLog) == 0;
  CoreDir dir;
  SyslogReceiver receiver;
  // The receiver has to be open before the start, because start refuses a devLogSocket path at
  // which there is no socket.
  ASSERT_TRUE(receiver.open(dir.abs("devlog.sock"))) << receiver.lastError();

  ParentSim sim;
  LaunchOptions o = echoChild({"syslog", "critical line 42"});
  o.devLogSocket = dir.abs("devlog.sock");
  ASSERT_TRUE(sim.start(o)) << sim.lastError();
  int status = -1;
  ASSERT_TRUE(sim.waitExit(scaled(10000), &status));
  EXPECT_EQ(status, 0) << sim.stderrText();
  EXPECT_EQ(sim.console(), "devlog=socket null=1 ptmx=1\n");

  std::string raw;
  ASSERT_TRUE(receiver.receive(raw, scaled(5000))) << receiver.lastError();
  int priority = -1;
  std::string text;
  ASSERT_TRUE(SyslogReceiver::parse(raw, &priority, &text)) << raw;
  EXPECT_EQ(priority, 8 + 2) << raw;  // LOG_USER | LOG_CRIT
  EXPECT_EQ(text, "critical line 42") << raw;
  EXPECT_FALSE(receiver.receive(raw, 100)) << "unexpected second message: " << raw;

  // The host's /dev is untouched, and the overlay's scratch directory is gone.
  struct stat after;
  EXPECT_EQ(lstat("/dev/log", &after) == 0, hostHadDevLog);
  int entries = 0;
  for (const char* name : {"devlog.sock", "plugins", "protected-plugins"}) entries += dir.exists(name);
  EXPECT_EQ(entries, 3);
  ParentSim ls;
  LaunchOptions l = shell("ls -A1 " + dir.path());
  EXPECT_EQ(runToEnd(ls, l), 0);
  // ls -A lists hidden names as well, so any leftover would appear. devlog.sock is still there
  // because the receiver is open until the test ends.
  EXPECT_EQ(ls.console(), "devlog.sock\nplugins\nprotected-plugins\n");
}

// The mount table of process `pid` (/proc/PID/mountinfo).
std::string mountInfo(pid_t pid) {
  // If the file cannot be opened, as for a process that is gone, the result is an empty string.
  // The child therefore has to be alive when its table is read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ParentSimMounts, WhatThePrivateChildMountsStaysInItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  CoreDir dir;
  dir.mkdir("mnt");
  const std::string point = dir.abs("mnt");
  ParentSim sim;
  // "/" is a mount point there, also in a plain chroot: the child can make it private itself.
  LaunchOptions o = shell("mount --make-rprivate / && mount -t tmpfs -o size=1m dvr-test-tmpfs \"$0\" && "
                          "echo mounted && exec sleep 30");
  o.args.push_back(point);
  o.privateMounts = true;
  ASSERT_TRUE(sim.start(o)) << sim.lastError();
  // The && chain prints this line only after both mounts have succeeded, and the sleep then keeps
  // the child and its namespace alive while the tables are read.
  ASSERT_TRUE(sim.waitForConsoleLine("mounted", scaled(5000))) << sim.console() << sim.stderrText();
  // In the child's namespace: the tmpfs, private (no "shared:" peer group),
  // as is every other mount there. Here: none of it.
  const std::string child = mountInfo(sim.pid());
  std::string tmpfs;
  for (const std::string& line : ParentSim::completeLines(child)) {
    EXPECT_EQ(line.find(" shared:"), std::string::npos) << line;
    // The spaces on both sides make the path match a whole field, so ".../mnt" is not found inside
    // ".../mnt2".
    if (line.find(" " + point + " ") != std::string::npos) tmpfs = line;
  }
  EXPECT_NE(tmpfs.find("dvr-test-tmpfs"), std::string::npos) << child;
  EXPECT_EQ(mountInfo(getpid()).find(point), std::string::npos) << "the mount reached the caller's namespace";
  EXPECT_TRUE(sim.signal(SIGTERM));
  int status = 0;
  ASSERT_TRUE(sim.waitExit(scaled(5000), &status));
  // Looked at again after the child has ended, since its namespace goes away with it and must
  // leave nothing behind here.
  EXPECT_EQ(mountInfo(getpid()).find(point), std::string::npos);
}

TEST(ParentSimMounts, PrivateMountsNeedRoot) {
  if (geteuid() == 0) GTEST_SKIP() << "checks the refusal without root";
  ParentSim sim;
  LaunchOptions o = shell("true");
  o.privateMounts = true;
  EXPECT_FALSE(sim.start(o));
  EXPECT_NE(sim.lastError().find("root"), std::string::npos) << sim.lastError();
}

TEST(ParentSimDevLog, WithoutDevLogSocketChildSeesHostDev) {
  ParentSim sim;
  EXPECT_EQ(runToEnd(sim, echoChild({"syslog", "dropped"})), 0);
  struct stat st;
  std::string expected = lstat("/dev/log", &st) == 0 ? (S_ISSOCK(st.st_mode) ? "socket" : "other") : "missing";
  // Only the part after "devlog=" (7 characters) is compared; the null and ptmx values depend on
  // the host.
  EXPECT_EQ(sim.console().substr(0, 7 + expected.size()), "devlog=" + expected);
}

TEST(ParentSimDevLog, BadSocketPathIsReported) {
  ParentSim sim;
  LaunchOptions o = shell("true");
  o.devLogSocket = "/nonexistent/devlog.sock";
  EXPECT_FALSE(sim.start(o));
  // Without root the refusal is about the missing privilege; only root gets as far as an error
  // about the path.
  if (geteuid() == 0) {
    EXPECT_NE(sim.lastError().find("/nonexistent/devlog.sock"), std::string::npos) << sim.lastError();
  } else {
    EXPECT_NE(sim.lastError().find("root"), std::string::npos) << sim.lastError();
  }

  CoreDir dir;
  dir.writeFile("plain", "x");
  ParentSim notSocket;
  o.devLogSocket = dir.abs("plain");
  EXPECT_FALSE(notSocket.start(o));
  if (geteuid() == 0) {
    EXPECT_NE(notSocket.lastError().find("not a socket"), std::string::npos) << notSocket.lastError();
  }
}

TEST(SyslogReceiverTest, ParseFormats) {
  int pri = 0;
  std::string text;
  ASSERT_TRUE(SyslogReceiver::parse("<10>Dec 18 11:05:34 dvrcore: plugin x failed", &pri, &text));
  EXPECT_EQ(pri, 10);
  EXPECT_EQ(text, "plugin x failed");
  // The text starts after the first ": " that follows the tag, so the later one in "a: b" stays,
  // and the pid in brackets is dropped with the tag. 130 is 16 * 8 + 2: facility local0, severity
  // critical.
  ASSERT_TRUE(SyslogReceiver::parse("<130>Jan  1 00:00:00 tag[77]: a: b", &pri, &text));
  EXPECT_EQ(pri, 130);
  EXPECT_EQ(text, "a: b");
  EXPECT_FALSE(SyslogReceiver::parse("no priority", &pri, &text));
  EXPECT_FALSE(SyslogReceiver::parse("<>x", &pri, &text));
}

TEST(SyslogReceiverTest, ReceivesDatagramsAndTimesOut) {
  CoreDir dir;
  SyslogReceiver receiver;
  ASSERT_TRUE(receiver.open(dir.abs("s.sock"))) << receiver.lastError();
  std::string msg;
  EXPECT_FALSE(receiver.receive(msg, 50));
  ParentSim sim;
  // logger writes to the given socket in the C library's datagram format.
  LaunchOptions o = shell("command -v logger >/dev/null || exit 77; logger -u " + dir.abs("s.sock") +
                          " -p user.crit -t tag hello");
  int status = runToEnd(sim, o);
  // The script exits with 77 when logger is absent, which is kept apart from a failure of logger
  // itself.
  if (status == 77) GTEST_SKIP() << "logger is not installed";
  EXPECT_EQ(status, 0) << sim.stderrText();
  ASSERT_TRUE(receiver.receive(msg, scaled(5000))) << receiver.lastError();
  EXPECT_NE(msg.find("hello"), std::string::npos) << msg;
  receiver.close();
  EXPECT_FALSE(dir.exists("s.sock"));
  SyslogReceiver tooLong;
  // With "/tmp/" the path has 205 characters, more than the 108 bytes a Unix socket address holds
  // on Linux, so open must refuse it and not cut it short.
  EXPECT_FALSE(tooLong.open("/tmp/" + std::string(200, 'x')));
}

TEST(CoreDirTest, LayoutFilesAndRemoval) {
  std::string path;
  {
    CoreDir dir(kEcho);
    path = dir.path();
    EXPECT_NE(path.find("/dvrcore-test-"), std::string::npos);
    EXPECT_EQ(path[0], '/');
    // The copy keeps the base name of the source. If kEcho had no slash, rfind would give npos,
    // npos + 1 wraps to 0 and the whole string would be used.
    EXPECT_EQ(dir.exe(), path + "/" + std::string(kEcho).substr(std::string(kEcho).rfind('/') + 1));
    struct stat st;
    ASSERT_EQ(lstat(dir.exe().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the executable must be a copy, not a link";
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(dir.exists("plugins"));
    EXPECT_TRUE(dir.exists("protected-plugins"));

    std::string dest = dir.addPlugin(kEcho, "libcamera_driver.so", "<conf/>");
    EXPECT_EQ(dest, path + "/plugins/libcamera_driver.so");
    EXPECT_EQ(dir.readFile("plugins/libcamera_driver.so.conf"), "<conf/>");
    // st describes the copied executable, which comes from the same source as this plugin, so the
    // sizes must agree.
    EXPECT_EQ(dir.readFile("plugins/libcamera_driver.so").size(), static_cast<size_t>(st.st_size));
    // An empty configuration text means that no .conf file is written at all.
    dir.addPlugin(kEcho, "b.so", "", "protected-plugins");
    EXPECT_TRUE(dir.exists("protected-plugins/b.so"));
    EXPECT_FALSE(dir.exists("protected-plugins/b.so.conf"));

    // The explicit length of 8 keeps the zero byte in the middle, which shows that files are
    // written and read as binary.
    dir.writeFile("sub/dir/product.xml", std::string("<a>\0</a>", 8));
    EXPECT_EQ(dir.readFile("sub/dir/product.xml"), std::string("<a>\0</a>", 8));
    EXPECT_EQ(dir.readFile("missing.xml"), "");
    EXPECT_FALSE(dir.exists("missing.xml"));
    dir.symlink("nowhere", "plugins/dangling.so");
    // exists must look at the link itself; following it would report false, since its target is
    // missing.
    EXPECT_TRUE(dir.exists("plugins/dangling.so"));
    char target[64] = {0};
    // readlink does not add a closing zero, so the array starts zeroed and its last byte is held
    // back.
    ASSERT_GT(readlink(dir.abs("plugins/dangling.so").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "nowhere");
    dir.mkdir("x/y");
    EXPECT_TRUE(dir.exists("x/y"));
    dir.remove("x");
    EXPECT_FALSE(dir.exists("x"));

    // The copied program runs, and finds its own path through /proc/self/exe.
    ParentSim sim;
    LaunchOptions o;
    o.executable = dir.exe();
    o.args = {"argv"};
    o.emulator = emulatorPrefix();
    EXPECT_EQ(runToEnd(sim, o), 0);
    EXPECT_EQ(sim.console(), dir.exe() + "\nargv\n");
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "directory not removed: " << path;
}

TEST(CoreDirTest, MissingSourceThrows) {
  EXPECT_THROW(CoreDir("/nonexistent/dvrcore"), std::runtime_error);
  CoreDir dir;
  // A CoreDir made without a source has no executable but still takes files and plugins.
  EXPECT_EQ(dir.exe(), "");
  EXPECT_THROW(dir.addPlugin("/nonexistent/x.so", "x.so"), std::runtime_error);
}

TEST(ParentSimStress, ManyConcurrentChildren) {
  // Several threads starting children at once: each child gets only its own
  // socket, and every capture and status belongs to the right child.
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector does not move, and each thread writes only its
  // own element, so no lock is needed. An empty string means success.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. Failures are stored as text and
    // checked after the joins, so the assertions run on the test's main thread.
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 5; ++i) {
        ParentSim sim;
        LaunchOptions o = echoChild({"fds"});
        // Rounds 0, 2 and 4 use a pty and rounds 1 and 3 a pipe, so both kinds of setup overlap
        // among the 40 children.
        o.consolePty = (i % 2) == 0;
        if (!sim.start(o)) {
          results[t] = "start: " + sim.lastError();
          return;
        }
        int status = -1;
        if (!sim.waitExit(scaled(10000), &status) || status != 0) {
          results[t] = "exit";
          return;
        }
        std::string want = "0 1 2 " + std::to_string(sim.childFd()) + "\n";
        if (sim.console() != want) {
          results[t] = "fds: " + sim.console() + " want " + want;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
}

}  // namespace

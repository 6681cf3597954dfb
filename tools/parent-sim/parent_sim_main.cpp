// parent_sim_main.cpp - dvr-parent-sim: runs the core by hand the way its
// parent daemon would, in a throw-away run directory, and shows what happens.
//
// Threads: the main thread drives the run (signals, messages, timers); the
// ParentSim reader thread copies the core's output to this process's stdout
// and stderr as it arrives. SIGINT, SIGTERM, SIGQUIT and SIGHUP are blocked in
// every thread and collected with sigtimedwait() on the main thread, which
// forwards them to the core.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_dir.h"
#include "parent_sim.h"

namespace fs = std::filesystem;

namespace {

constexpr int kToolFailure = 125;  // the simulator itself failed (not the core)

const char kUsage[] =
    "usage: dvr-parent-sim [options] [--] [extra core args]\n"
    "Runs the core with an AF_UNIX SOCK_SEQPACKET parent link, as the parent daemon does.\n"
    "\n"
    "  --core PATH              core executable (default: dvrcore found beside or above this program)\n"
    "  --plugins DIR            copy DIR/*.so (and *.so.conf) into the run directory's plugins/\n"
    "  --protected-plugins DIR  the same for protected-plugins/\n"
    "  --workdir DIR            working directory of the core (default: the run directory)\n"
    "  --emulator CMD           command prefix, split at spaces (e.g. \"qemu-arm\")\n"
    "  --identify NAME:VERSION  identification sent at start (default vantrixd:0.0.0);\n"
    "                           without ':' the name is sent with no NUL and no version\n"
    "  --no-identify            send no identification\n"
    "  --no-pipe                start the core without a parent link (descriptor -1)\n"
    "  --send FILE              send FILE's bytes as one raw message after the identification\n"
    "                           (repeatable, sent in order)\n"
    "  --packet ID:COMMAND[:TEXT]\n"
    "                           send a control packet to the plugin with identifier ID (its\n"
    "                           target field is ID << 4), with TEXT as its payload; numbers in\n"
    "                           decimal or 0x hex (repeatable, sent in order after the --send files)\n"
    "  --packets FILE           the same from a file, one packet a line: ID COMMAND [TEXT]\n"
    "                           (blank lines and lines starting with # are skipped)\n"
    "  --stop-after SECONDS     send the stop command (8) after SECONDS\n"
    "  --no-pty                 standard output of the core is a pipe, not a terminal\n"
    "  --syslog                 give the core a private /dev/log and print what it logs there (root)\n"
    "  --keep                   keep the run directory\n"
    "  --help                   this text\n"
    "\n"
    "Extra core args are placed before the pipe number; an argument {pipe} is replaced by it\n"
    "(then no pipe number is appended). SIGINT/SIGTERM/SIGQUIT/SIGHUP are forwarded to the core.\n"
    "Exit status: the core's, 128+N if signal N ended it, 125 if the simulator failed.\n";

struct Options {
  std::string core;
  std::string plugins;
  std::string protectedPlugins;
  std::string workdir;
  std::vector<std::string> emulator;
  bool identify = true;
  std::string identifyName = "vantrixd";
  std::string identifyVersion = "0.0.0";
  bool identifyHasVersion = true;
  bool pipe = true;
  bool pty = true;
  bool syslog = false;
  bool keep = false;
  std::vector<std::string> sends;
  struct Packet {
    uint32_t target;
    uint32_t command;
    std::string text;
    std::string label;
  };
  std::vector<Packet> packets;
  double stopAfter = -1;
  std::vector<std::string> extra;
};

void note(const char* fmt, const std::string& a = std::string()) {
  std::fprintf(stderr, "dvr-parent-sim: ");
  std::fprintf(stderr, fmt, a.c_str());
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

std::vector<std::string> splitWords(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string escapeBytes(const std::string& bytes, size_t limit) {
  std::string out;
  size_t n = std::min(bytes.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// dvrcore beside this program or in one of its ancestors (build trees).
std::string defaultCore() {
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::string();
  fs::path dir = self.parent_path();
  for (int level = 0; level < 4 && !dir.empty(); ++level) {
    for (const char* rel : {"dvrcore", "src/core/dvrcore", "bin/dvrcore"}) {
      fs::path candidate = dir / rel;
      if (isExecutableFile(candidate.string())) return candidate.string();
    }
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::string();
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Copies DIR/*.so and DIR/*.so.conf into the run directory's sub directory.
bool copyPlugins(harness::CoreDir& run, const std::string& from, const std::string& sub) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) {
    note("cannot read plugin directory %s", from + ": " + ec.message());
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string name = f.filename().string();
    auto endsWith = [&](const std::string& suffix) {
      return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (!endsWith(".so") && !endsWith(".so.conf")) continue;
    if (!fs::is_regular_file(f, ec)) continue;
    try {
      run.addPlugin(f.string(), name, std::string(), sub);
    } catch (const std::exception& e) {
      note("%s", e.what());
      return false;
    }
    note("copied %s", sub + "/" + name);
  }
  return true;
}

// A plugin identifier and a command number, decimal or 0x hex; the
// packet's target field addresses the plugin: identifier << 4.
bool parsePacketNumbers(const std::string& id, const std::string& command, uint32_t& target,
                        uint32_t& commandNumber) {
  char* end = nullptr;
  const unsigned long idValue = std::strtoul(id.c_str(), &end, 0);
  if (id.empty() || *end) return false;
  const unsigned long commandValue = std::strtoul(command.c_str(), &end, 0);
  if (command.empty() || *end) return false;
  target = static_cast<uint32_t>(idValue << 4);
  commandNumber = static_cast<uint32_t>(commandValue);
  return true;
}

int parseArgs(int argc, char** argv, Options& o) {
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      note("option %s needs a value", argv[i]);
      return nullptr;
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = nullptr;
    if (a == "--") {
      for (++i; i < argc; ++i) o.extra.push_back(argv[i]);
      break;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--core") {
      if (!(v = need(i))) return kToolFailure;
      o.core = v;
    } else if (a == "--plugins") {
      if (!(v = need(i))) return kToolFailure;
      o.plugins = v;
    } else if (a == "--protected-plugins") {
      if (!(v = need(i))) return kToolFailure;
      o.protectedPlugins = v;
    } else if (a == "--workdir") {
      if (!(v = need(i))) return kToolFailure;
      o.workdir = v;
    } else if (a == "--emulator") {
      if (!(v = need(i))) return kToolFailure;
      o.emulator = splitWords(v);
    } else if (a == "--identify") {
      if (!(v = need(i))) return kToolFailure;
      std::string s = v;
      auto colon = s.find(':');
      o.identify = true;
      o.identifyName = s.substr(0, colon);
      o.identifyHasVersion = colon != std::string::npos;
      o.identifyVersion = o.identifyHasVersion ? s.substr(colon + 1) : std::string();
    } else if (a == "--no-identify") {
      o.identify = false;
    } else if (a == "--no-pipe") {
      o.pipe = false;
    } else if (a == "--send") {
      if (!(v = need(i))) return kToolFailure;
      o.sends.push_back(v);
    } else if (a == "--packet") {
      if (!(v = need(i))) return kToolFailure;
      const std::string argument = v;
      const size_t first = argument.find(':');
      const size_t second = first == std::string::npos ? first : argument.find(':', first + 1);
      Options::Packet packet;
      if (first == std::string::npos ||
          !parsePacketNumbers(argument.substr(0, first), argument.substr(first + 1, second - first - 1), packet.target,
                              packet.command)) {
        note("--packet needs ID:COMMAND[:TEXT], not %s", argument);
        return kToolFailure;
      }
      if (second != std::string::npos) packet.text = argument.substr(second + 1);
      packet.label = argument;
      o.packets.push_back(packet);
    } else if (a == "--packets") {
      if (!(v = need(i))) return kToolFailure;
      std::string data;
      if (!readWholeFile(v, data)) {
        note("cannot read %s", v);
        return kToolFailure;
      }
      std::istringstream lines(data);
      int number = 0;
      for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string id, command;
        words >> id >> command;
        Options::Packet packet;
        if (!parsePacketNumbers(id, command, packet.target, packet.command)) {
          note("%s: a line needs ID COMMAND [TEXT]", std::string(v) + ":" + std::to_string(number));
          return kToolFailure;
        }
        std::getline(words >> std::ws, packet.text);
        packet.label = std::string(v) + ":" + std::to_string(number);
        o.packets.push_back(packet);
      }
    } else if (a == "--stop-after") {
      if (!(v = need(i))) return kToolFailure;
      char* end = nullptr;
      o.stopAfter = std::strtod(v, &end);
      if (!end || *end || o.stopAfter < 0) {
        note("--stop-after needs a number of seconds, not %s", v);
        return kToolFailure;
      }
    } else if (a == "--no-pty") {
      o.pty = false;
    } else if (a == "--syslog") {
      o.syslog = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (!a.empty() && a[0] == '-' && o.extra.empty()) {
      note("unknown option %s (core options go after --)", a);
      std::fputs(kUsage, stderr);
      return kToolFailure;
    } else {
      for (; i < argc; ++i) o.extra.push_back(argv[i]);
      break;
    }
  }
  return -1;
}

int run(const Options& o, const sigset_t& forwarded) {
  std::string core = o.core.empty() ? defaultCore() : o.core;
  if (core.empty()) {
    note("no core executable found; give --core PATH%s", "");
    return kToolFailure;
  }
  if (!isExecutableFile(core)) {
    note("%s is not an executable file", core);
    return kToolFailure;
  }

  std::unique_ptr<harness::CoreDir> dir;
  try {
    dir.reset(new harness::CoreDir(core, true));
  } catch (const std::exception& e) {
    note("%s", e.what());
    return kToolFailure;
  }
  if (o.keep) dir->keep();
  note("run directory %s", dir->path());
  if (!o.plugins.empty() && !copyPlugins(*dir, o.plugins, "plugins")) return kToolFailure;
  if (!o.protectedPlugins.empty() && !copyPlugins(*dir, o.protectedPlugins, "protected-plugins"))
    return kToolFailure;

  std::vector<std::string> sendData;
  for (const auto& f : o.sends) {
    std::string data;
    if (!readWholeFile(f, data)) {
      note("cannot read %s", f);
      return kToolFailure;
    }
    sendData.push_back(data);
  }

  std::unique_ptr<harness::SyslogReceiver> syslogReceiver;
  harness::LaunchOptions launch;
  launch.executable = dir->exe();
  launch.args = o.extra;
  if (o.pipe && std::find(launch.args.begin(), launch.args.end(), "{pipe}") == launch.args.end())
    launch.args.push_back("{pipe}");
  launch.workDir = o.workdir.empty() ? dir->path() : o.workdir;
  launch.emulator = o.emulator;
  launch.withPipe = o.pipe;
  launch.consolePty = o.pty;
  if (o.syslog) {
    syslogReceiver.reset(new harness::SyslogReceiver);
    if (!syslogReceiver->open(dir->abs("devlog.sock"))) {
      note("%s", syslogReceiver->lastError());
      return kToolFailure;
    }
    launch.devLogSocket = syslogReceiver->path();
  }
  launch.onOutput = [](harness::Stream s, const std::string& chunk) {
    FILE* f = s == harness::Stream::Stdout ? stdout : stderr;
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fflush(f);
  };

  harness::ParentSim sim;
  if (!sim.start(launch)) {
    note("%s", sim.lastError());
    return kToolFailure;
  }
  note("core started, pid %s", std::to_string(sim.pid()) + (o.pipe ? ", pipe " + std::to_string(sim.childFd()) : ", no pipe"));

  if (o.pipe) {
    if (o.identify) {
      bool ok = o.identifyHasVersion
                    ? sim.sendIdentification(o.identifyName, o.identifyVersion)
                    : sim.sendPacket(0, 7, 0, o.identifyName);
      if (!ok) note("identification not sent: %s", sim.lastError());
    }
    for (size_t i = 0; i < sendData.size(); ++i) {
      if (sim.sendRaw(sendData[i]))
        note("sent %s", o.sends[i] + " (" + std::to_string(sendData[i].size()) + " bytes)");
      else
        note("sending failed: %s", o.sends[i] + ": " + sim.lastError());
    }
    for (const auto& packet : o.packets) {
      if (sim.sendPacket(packet.target, packet.command, 0, packet.text))
        note("sent packet %s", packet.label);
      else
        note("sending failed: %s", packet.label + ": " + sim.lastError());
    }
  } else if (!sendData.empty() || !o.packets.empty() || o.stopAfter >= 0) {
    note("--send, --packet(s) and --stop-after need the pipe; ignored with --no-pipe%s", "");
  }

  using Clock = std::chrono::steady_clock;
  const bool timedStop = o.pipe && o.stopAfter >= 0;
  const auto stopAt = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o.stopAfter * 1000));
  bool stopSent = false;
  bool linkEnded = !o.pipe;

  auto drainMessages = [&](int firstTimeoutMs) {
    std::string msg;
    int timeout = firstTimeoutMs;
    while (!linkEnded && sim.receiveMessage(msg, timeout)) {
      std::printf("parent <- %zu bytes: %s\n", msg.size(), escapeBytes(msg, 80).c_str());
      std::fflush(stdout);
      timeout = 0;
    }
    if (!linkEnded && sim.linkClosedByPeer()) {
      linkEnded = true;
      note("the core closed the parent link%s", "");
    }
  };
  auto drainSyslog = [&]() {
    std::string msg;
    while (syslogReceiver && syslogReceiver->receive(msg, 0)) {
      std::printf("syslog <- %s\n", escapeBytes(msg, 400).c_str());
      std::fflush(stdout);
    }
  };

  while (sim.running()) {
    // Forward every pending signal; the wait doubles as the loop's pause when
    // there is no link to wait on.
    struct timespec wait = {0, linkEnded ? 50 * 1000 * 1000 : 0};
    for (;;) {
      siginfo_t info;
      int sig = ::sigtimedwait(&forwarded, &info, &wait);
      if (sig <= 0) break;
      note("forwarding %s to the core", std::string(strsignal(sig)));
      sim.signal(sig);
      wait = {0, 0};
    }
    drainMessages(50);
    drainSyslog();
    if (timedStop && !stopSent && Clock::now() >= stopAt) {
      stopSent = true;
      if (sim.sendStop())
        note("sent stop command%s", "");
      else
        note("stop command not sent: %s", sim.lastError());
    }
  }

  int status = 0;
  if (!sim.waitExit(5000, &status)) {
    note("%s", sim.lastError());
    return kToolFailure;
  }
  drainMessages(0);
  drainSyslog();
  if (status >= 0) {
    note("core exited with status %s", std::to_string(status));
    return status;
  }
  note("core ended by signal %s", std::to_string(-status) + " (" + strsignal(-status) + ")");
  return 128 - status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int parsed = parseArgs(argc, argv, o);
  if (parsed >= 0) return parsed;

  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&forwarded, sig);
  // Blocked before any thread exists, so every thread inherits the mask; the
  // core's own mask is reset by ParentSim.
  ::pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  return run(o, forwarded);
}

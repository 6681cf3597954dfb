// parent_sim_main.cpp - dvr-parent-sim: runs the core by hand the way its
// parent daemon would, in a throw-away run directory, and shows what happens.
//
// Threads: the main thread drives the run (signals, messages, the timeline,
// typed lines); the ParentSim reader thread copies the core's output to this
// process's stdout and stderr as it arrives and hands the console's lines to
// the main thread through ConsoleLines. SIGINT, SIGTERM, SIGQUIT and SIGHUP
// are blocked in every thread and collected with sigtimedwait() on the main
// thread, which forwards them to the core.
//
// Timeline: times are seconds after the core was started. The identification
// and --send files go out at once; packets and throttle commands wait until
// the core is up (its plugins are open), then go in time order (an untimed
// one counts as time 0; ties go in the order given); the stop command and the
// dropped link keep their times whether the core is up or not.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core_dir.h"
#include "message_view.h"
#include "parent_sim.h"
#include "plugins_document.h"

#ifndef DVR_SIM_BALLAST_RELDIR
// Joined to this program's own directory in defaultToolPlugin(), so a relative value is relative
// to the executable, not to the caller's working directory. The #ifndef lets the build set another
// value. The replay plugin is looked up through it too, despite the name, and prepare() prints it
// in its "give --ballast PATH" and "give --replay-plugin PATH" messages.
#define DVR_SIM_BALLAST_RELDIR "../lib/dvrcore"
#endif

namespace fs = std::filesystem;
using parentsim::Hex;
using parentsim::LoadedPlugin;

namespace {

using Clock = std::chrono::steady_clock;

// Also returned for a --packets file that cannot be read. finish() passes the core's own exit
// status on unchanged, so a core that exits with 125 gives the same number.
constexpr int kToolFailure = 125;  // the simulator itself failed (not the core)
constexpr int kBadUsage = 2;       // as every SDK tool: a bad command line
constexpr size_t kPreviewBytes = 80;
// Shifted left by 4 this gives the packet target 0xFF100000, which still fits in 32 bits.
// becomeUp() compares it with the identifiers in plugins.xml, so it has to stay equal to the one
// compiled into the plugin.
constexpr uint32_t kBallastId = 0x0FF10000u;  // as in ballast_plugin.c
// The ballast is copied into plugins/ under this name whatever the file given with --ballast is
// called, because becomeUp() recognises it by this name together with kBallastId.
constexpr const char* kBallastFile = "dvr-sim-ballast.so";
constexpr uint32_t kReplayId = 0x0FF20000u;  // as in replay_plugin.cpp
constexpr const char* kReplayFile = "dvr-sim-replay.so";
// Searched for anywhere in a console line, so text in front of it does no harm. It is one of two
// signs that the core is up; if the core's wording changes, the other one, a new plugins.xml, has
// to do alone.
constexpr const char* kStartLine = "successfully started core version ";

// The defaults named in this text are set elsewhere: the identification in Options, the up-wait in
// prepare() and the preview length in kPreviewBytes. A change there has to be repeated here by
// hand.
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
    "  --no-identify            send no identification (the core then waits 10 s for one)\n"
    "  --no-pipe                start the core without a parent link (descriptor -1)\n"
    "  --send FILE              send FILE's bytes as one raw message right after the\n"
    "                           identification, before the core is up (repeatable, in order)\n"
    "  --packet ID:COMMAND[:TEXT]\n"
    "                           send a control packet to the plugin with identifier ID (its\n"
    "                           target field is ID << 4) with TEXT as its payload, once the\n"
    "                           core is up; numbers in decimal or 0x hex (repeatable; untimed\n"
    "                           packets go in the order given, timed ones in time order)\n"
    "  --packet-at SECONDS:ID:COMMAND[:TEXT]\n"
    "                           the same at SECONDS after the core's start (later if the\n"
    "                           core is not up by then)\n"
    "  --packets FILE           packets from a file, one a line: [@SECONDS] ID COMMAND [TEXT]\n"
    "                           (with @SECONDS the line is timed as with --packet-at; blank\n"
    "                           lines and lines starting with # are skipped)\n"
    "  --up-wait SECONDS        how long packets wait for the core to be up before they go\n"
    "                           anyway, with a note (default 20, 120 with --emulator)\n"
    "  --stop-after SECONDS     send the stop command (8) at SECONDS after the start\n"
    "  --drop-link SECONDS      close the parent end of the link at SECONDS, as a parent that\n"
    "                           goes away; the console is shown until the core exits (it\n"
    "                           waits a minute before it closes its plugins)\n"
    "  --throttle ON[:OFF]      make the core see low memory from ON seconds after the start\n"
    "                           (until OFF): loads the ballast plugin dvr-sim-ballast.so\n"
    "                           (identifier 0xff10000), which then holds 200 MiB resident;\n"
    "                           the core stops throttling a minute after OFF\n"
    "  --ballast PATH           the ballast plugin to load (default: beside this program or\n"
    "                           in ../lib/dvrcore/); loads it even without --throttle, for\n"
    "                           the typed throttle words\n"
    "  --replay FILE            raise the events of FILE, a capture of dvr-monitor --capture,\n"
    "                           again inside the core, in order and with their fields: loads\n"
    "                           the replay plugin dvr-sim-replay.so (identifier 0xff20000),\n"
    "                           which starts once the core has opened it and logs a count\n"
    "  --replay-plugin PATH     the replay plugin to load (default: beside this program or in\n"
    "                           ../lib/dvrcore/)\n"
    "  --full                   show each message to the parent whole, escaped\n"
    "  --hex                    show each message to the parent as a hex dump\n"
    "  --save-messages DIR      also write each message to DIR/000001.bin, 000002.bin, ...\n"
    "                           (DIR is created; files of an earlier run are overwritten)\n"
    "  --no-stdin               do not read typed lines from standard input\n"
    "  --no-pty                 standard output of the core is a pipe, not a terminal (the\n"
    "                           core then prints no log lines)\n"
    "  --syslog                 give the core a private /dev/log and print what it logs there (root)\n"
    "  --keep                   keep the run directory (its path is printed at start): the copy\n"
    "                           of the core, plugins/ and protected-plugins/ with the copied\n"
    "                           plugins, and what the core wrote there when it ran there\n"
    "                           (plugins.xml, core.xml, plugins' record files);\n"
    "                           DVR_KEEP_TEST_DIRS=1 in the environment keeps it too\n"
    "  --help                   this text\n"
    "  --version                the version of this program\n"
    "\n"
    "The core is up once it has written plugins.xml in its working directory since this\n"
    "start, or printed its start line. Messages to the parent are shown as\n"
    "\"parent <- N bytes: TEXT\", cut after 80 bytes unless --full or --hex is given.\n"
    "\n"
    "Typed lines (standard input, while the core runs; end of file ends reading only):\n"
    "  [@SECONDS] ID COMMAND [TEXT]   a packet, as in a --packets file\n"
    "  stop                           the stop command\n"
    "  throttle on [MIB] | throttle off\n"
    "                                 make the ballast hold MIB (default 200) or give it\n"
    "                                 back (needs --throttle or --ballast)\n"
    "  help                           these words\n"
    "A terminal is read only while this program runs in the foreground.\n"
    "\n"
    "Extra core args are placed before the pipe number; an argument {pipe} is replaced by it\n"
    "(then no pipe number is appended). SIGINT/SIGTERM/SIGQUIT/SIGHUP are forwarded to the core.\n"
    "The core's console is shown in its colours only when standard output is a terminal and\n"
    "NO_COLOR is not set (to a non-empty value); otherwise without them.\n"
    "Exit status: the core's, 128+N if signal N ended it, 125 if the simulator failed, 2 for a\n"
    "bad command line (then the core is not started).\n";

const char kTypedHelp[] =
    "typed lines:\n"
    "  [@SECONDS] ID COMMAND [TEXT]   a packet (at SECONDS after the core's start)\n"
    "  stop                           the stop command\n"
    "  throttle on [MIB]              the ballast holds MIB (default 200) resident\n"
    "  throttle off                   the ballast gives it back\n"
    "  help                           these words\n";

// One control packet, whether it came from the command line, a file or a typed line. target
// already holds the shifted identifier, ready to send. label is what the notes call the packet:
// the argument itself, "FILE:LINE" or "stdin:N".
struct Packet {
  double at = 0;  // seconds after the start; 0 for an untimed packet
  uint32_t target = 0;
  uint32_t command = 0;
  std::string text;
  std::string label;
};

// What the command line asked for, filled by parseArgs() and only read afterwards. A time of -1
// means "not given". parseSeconds() refuses negative numbers, so a user cannot enter that mark by
// accident, and 0 stays a real time: the moment of the start.
struct Options {
  std::string core;
  std::string plugins;
  std::string protectedPlugins;
  std::string workdir;
  std::vector<std::string> emulator;
  bool identify = true;
  std::string identifyName = "vantrixd";
  std::string identifyVersion = "0.0.0";
  // Tells "NAME:" from "NAME". The first sends the name, a NUL and an empty version; the second
  // sends the bare name through the plain packet call in launch().
  bool identifyHasVersion = true;
  bool pipe = true;
  bool pty = true;
  bool syslog = false;
  bool keep = false;
  bool readStdin = true;
  bool full = false;
  bool hex = false;
  std::string saveDir;
  std::vector<std::string> sends;
  std::vector<Packet> packets;
  double upWait = -1;
  double stopAfter = -1;
  double dropLink = -1;
  double throttleOn = -1;
  double throttleOff = -1;
  // Set by --throttle and by --ballast. It makes prepare() copy the plugin, becomeUp() check that
  // it was loaded and typed() accept the throttle words.
  bool ballast = false;
  std::string ballastPath;
  std::string replay;
  std::string replayPlugin;
  std::vector<std::string> extra;
};

// Notes go to standard error, which leaves standard output to the core's console and to the lines
// for parent messages and syslog datagrams.
void note(const std::string& text) {
  std::fprintf(stderr, "dvr-parent-sim: %s\n", text.c_str());
  std::fflush(stderr);
}

void warn(const std::string& text) { note("warning: " + text); }

// A bad command line, in one line, as every SDK tool says it.
int badUsage(const std::string& text) {
  std::fprintf(stderr, "dvr-parent-sim: %s; try dvr-parent-sim --help\n", text.c_str());
  return kBadUsage;
}

// Colours go to `fd` only when it is a terminal and NO_COLOR is not set to
// a non-empty value (no-color.org).
bool colourTo(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(fd) == 1 && !(noColour && *noColour);
}

// Removes SGR sequences (ESC '[' digits and ';' 'm': the core's colours)
// from a stream that arrives in chunks: a sequence cut between two chunks
// is held back until the rest comes. One per stream, on one thread.
class ColourFilter {
 public:
  // Returns what can be shown now and keeps an unfinished sequence for the next call. For example
  // the chunk ESC "[3" gives "" and is held; when "1mHi" follows, the joined text is ESC "[31mHi"
  // and "Hi" comes back.
  std::string feed(const std::string& chunk) {
    std::string text = pending_ + chunk, out;
    pending_.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text[i] != '\033') {
        out += text[i++];
        continue;
      }
      // j runs over the bytes that could belong to an SGR sequence starting at i: the '[' and then
      // digits and semicolons. Where it stops decides between the three cases below: text used up,
      // a complete sequence, or something else.
      size_t j = i + 1;
      if (j < text.size() && text[j] == '[') {
        ++j;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      }
      // A lone ESC at the end of the chunk is held too, since its '[' may still come. The length
      // limit keeps pending_ small: when more than 32 bytes are there without an end, they are
      // passed on as ordinary text instead of being held.
      if (j >= text.size() && j - i <= kLongestSequence) {  // may go on in the next chunk
        pending_ = text.substr(i);
        break;
      }
      // The test for '[' is needed because ESC followed directly by 'm' stops the scan at an 'm'
      // as well and is no SGR sequence. ESC "[m", without digits, is one and is dropped.
      if (j < text.size() && text[j] == 'm' && j > i + 1 && text[i + 1] == '[') {
        i = j + 1;  // a whole SGR sequence: dropped
        continue;
      }
      // Just the ESC is copied here; the bytes after it go through the loop again as plain text.
      // ESC "[2J" therefore comes out unchanged, and a second ESC right behind the first is still
      // examined in its own right.
      out += text[i++];  // an ESC that starts no SGR sequence stays
    }
    return out;
  }

 private:
  static constexpr size_t kLongestSequence = 32;
  std::string pending_;
};

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

// Splits at any white space and knows no quotes, so "qemu-arm -L /opt/root" gives three words, and
// a word of the emulator command cannot contain a space.
std::vector<std::string> splitWords(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// stat() follows symbolic links, so a link to an executable counts. The S_ISREG test is needed
// because a directory normally passes the X_OK check too.
bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty path means that the link could not be resolved. defaultCore() and defaultToolPlugin()
// both take that as "nothing found" and return an empty string.
fs::path selfDirectory() {
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// dvrcore beside this program or in one of its ancestors (build trees).
std::string defaultCore() {
  fs::path dir = selfDirectory();
  // Tries this program's own directory and up to three above it, the nearest first. With the
  // program in /b/tools/parent-sim, the core at /b/src/core/dvrcore is found on the third pass,
  // when dir is /b.
  for (int level = 0; level < 4 && !dir.empty(); ++level) {
    for (const char* rel : {"dvrcore", "src/core/dvrcore", "bin/dvrcore"}) {
      fs::path candidate = dir / rel;
      if (isExecutableFile(candidate.string())) return candidate.string();
    }
    // The parent of the root directory is the root itself, so without this stop the remaining
    // passes would test the same three names again.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::string();
}

// The ballast or the replay plugin beside this program (build tree), where
// the SDK installs it relative to this program, or in ../lib/dvrcore/.
std::string defaultToolPlugin(const char* file) {
  const fs::path dir = selfDirectory();
  if (dir.empty()) return std::string();
  // The order is the priority: a plugin beside the program wins over an installed one. If the
  // macro holds an absolute path, operator/ drops dir and uses that path as it is.
  for (const fs::path& candidate : {dir / file, dir / DVR_SIM_BALLAST_RELDIR / file, dir / "../lib/dvrcore" / file})
    if (isRegularFile(candidate.string())) return candidate.lexically_normal().string();
  return std::string();
}

// An empty file is a success and gives an empty string: inserting nothing sets the fail bit of ss,
// but that stream's state is not looked at.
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
  // The error code has to be tested before the end comparison counts for anything: opening the
  // directory and each step to the next entry report their failure through it, and the check after
  // the loop turns either into one message.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) {
    note("cannot read plugin directory " + from + ": " + ec.message());
    return false;
  }
  // Directory order is unspecified. Sorting makes the copies and their notes come in the same
  // order on each run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string name = f.filename().string();
    auto endsWith = [&](const std::string& suffix) {
      // The strict size comparison leaves out files called just ".so" or ".so.conf", which have no
      // name before the suffix.
      return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (!endsWith(".so") && !endsWith(".so.conf")) continue;
    // Directories and dangling links with a matching name are passed over without a message; they
    // do not make the copy fail.
    if (!fs::is_regular_file(f, ec)) continue;
    try {
      run.addPlugin(f.string(), name, std::string(), sub);
    } catch (const std::exception& e) {
      note(e.what());
      return false;
    }
    note("copied " + sub + "/" + name);
  }
  return true;
}

// A plugin identifier and a command number, decimal or 0x hex; the
// packet's target field addresses the plugin: identifier << 4.
bool parsePacketNumbers(const std::string& id, const std::string& command, uint32_t& target,
                        uint32_t& commandNumber) {
  // Base 0 lets strtoul() choose the base from the prefix, so "0x12" is 18. After a successful
  // parse end points at the terminating NUL, and anything else, such as the "z" in "5z", is
  // refused.
  char* end = nullptr;
  const unsigned long idValue = std::strtoul(id.c_str(), &end, 0);
  // The check for an empty string is separate because strtoul() consumes nothing there and leaves
  // end at the NUL, which would look like a complete number.
  if (id.empty() || *end) return false;
  const unsigned long commandValue = std::strtoul(command.c_str(), &end, 0);
  if (command.empty() || *end) return false;
  // Identifier 0x12 becomes target 0x120. The cast keeps the low 32 bits, so the top four bits of
  // a 32-bit identifier do not reach the target.
  target = static_cast<uint32_t>(idValue << 4);
  commandNumber = static_cast<uint32_t>(commandValue);
  return true;
}

// A non-negative, finite number of seconds.
bool parseSeconds(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // strtod() also accepts "inf" and "nan", which isfinite() sorts out; an infinite time would
  // never come due on the timeline. value has been written even when the result is false, so a
  // caller must not use it then.
  return !text.empty() && end && !*end && std::isfinite(value) && value >= 0;
}

// "ID:COMMAND[:TEXT]" of --packet and --packet-at.
bool parsePacketArgument(const std::string& argument, Packet& packet) {
  const size_t first = argument.find(':');
  if (first == std::string::npos) return false;
  const size_t second = argument.find(':', first + 1);
  // Without a second colon the length computed here is far too large, and substr() cuts it to the
  // end of the string, so the rest is the command. "0x12:3:a:b" gives target 0x120, command 3 and
  // the text "a:b": colons after the second belong to the text.
  if (!parsePacketNumbers(argument.substr(0, first), argument.substr(first + 1, second - first - 1), packet.target,
                          packet.command))
    return false;
  if (second != std::string::npos) packet.text = argument.substr(second + 1);
  return true;
}

// "[@SECONDS] ID COMMAND [TEXT]", a line of a --packets file or a typed
// line; TEXT is the rest of the line after the blanks that follow COMMAND.
// *timed tells whether the line had a time.
bool parsePacketLine(const std::string& line, Packet& packet, bool* timed) {
  // For "@2.5 0x12 3 hello  world" this gives at 2.5, target 0x120, command 3 and the text "hello
  // world" with both its blanks. A missing word leaves its string empty, which
  // parsePacketNumbers() then refuses.
  std::istringstream words(line);
  std::string first, id, command;
  words >> first;
  *timed = !first.empty() && first[0] == '@';
  if (*timed) {
    if (!parseSeconds(first.substr(1), packet.at)) return false;
    words >> id;
  } else {
    id = first;
  }
  words >> command;
  if (!parsePacketNumbers(id, command, packet.target, packet.command)) return false;
  // Skips the blanks before the text and takes the rest unsplit. If nothing follows COMMAND,
  // getline() fails and text keeps the value it came with; the callers pass a fresh Packet, so it
  // is empty. That is no error, as the text is optional.
  std::getline(words >> std::ws, packet.text);
  return true;
}

// A line without its end: "\n" is gone already, a "\r" before it goes too.
std::string withoutCr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Returns -1 when the run should go on, otherwise the exit status to end with at once: 0 after
// --help or --version, kBadUsage, or kToolFailure for an unreadable --packets file. Messages have
// been printed by then, so main() adds none.
int parseArgs(int argc, char** argv, Options& o) {
  // Moves i on to the value, so afterwards argv[i - 1] is the option's name, which secondsOption
  // uses in its message. The next word is taken whatever it looks like, even with a leading '-'.
  // When it is missing the error is already reported and the caller just returns.
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      badUsage(std::string("option ") + argv[i] + " needs a value");
      return nullptr;
    }
    return argv[++i];
  };
  auto secondsOption = [&](int& i, double& value) -> bool {
    const char* v = need(i);
    if (!v) return false;
    if (!parseSeconds(v, value)) {
      badUsage(std::string(argv[i - 1]) + " needs a number of seconds, not " + v);
      return false;
    }
    return true;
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
    } else if (a == "--version") {
      std::printf("dvr-parent-sim %s\n", DVR_VERSION);
      return 0;
    } else if (a == "--core") {
      if (!(v = need(i))) return kBadUsage;
      o.core = v;
    } else if (a == "--plugins") {
      if (!(v = need(i))) return kBadUsage;
      o.plugins = v;
    } else if (a == "--protected-plugins") {
      if (!(v = need(i))) return kBadUsage;
      o.protectedPlugins = v;
    } else if (a == "--workdir") {
      if (!(v = need(i))) return kBadUsage;
      o.workdir = v;
    } else if (a == "--emulator") {
      if (!(v = need(i))) return kBadUsage;
      o.emulator = splitWords(v);
    } else if (a == "--identify") {
      if (!(v = need(i))) return kBadUsage;
      std::string s = v;
      // The first colon splits, so a version may contain more of them. Without one, find() gives
      // npos and substr(0, npos) is the whole argument. The option also turns identification back
      // on after an earlier --no-identify: the last of the two wins.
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
      if (!(v = need(i))) return kBadUsage;
      o.sends.push_back(v);
    } else if (a == "--packet") {
      if (!(v = need(i))) return kBadUsage;
      Packet packet;
      if (!parsePacketArgument(v, packet)) {
        badUsage(std::string("--packet needs ID:COMMAND[:TEXT], not ") + v);
        return kBadUsage;
      }
      packet.label = v;
      o.packets.push_back(packet);
    } else if (a == "--packet-at") {
      if (!(v = need(i))) return kBadUsage;
      const std::string argument = v;
      const size_t colon = argument.find(':');
      Packet packet;
      // The colon test has to come first: with npos, colon + 1 would be 0 and the whole argument
      // would be parsed as the packet. "2.5:0x12:3:hi" is split into the time 2.5 and "0x12:3:hi",
      // which is read just as --packet reads it.
      if (colon == std::string::npos || !parseSeconds(argument.substr(0, colon), packet.at) ||
          !parsePacketArgument(argument.substr(colon + 1), packet)) {
        badUsage("--packet-at needs SECONDS:ID:COMMAND[:TEXT], not " + argument);
        return kBadUsage;
      }
      packet.label = argument;
      o.packets.push_back(packet);
    } else if (a == "--packets") {
      if (!(v = need(i))) return kBadUsage;
      std::string data;
      if (!readWholeFile(v, data)) {
        note(std::string("cannot read ") + v);
        return kToolFailure;
      }
      std::istringstream lines(data);
      int number = 0;
      for (std::string line; std::getline(lines, line);) {
        // Counted before blank lines and comments are skipped, so the label gives the line number
        // an editor shows.
        ++number;
        line = withoutCr(line);
        // A comment needs its # in the first column. A line with blanks before the # goes to the
        // parser and is reported as a bad line.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
        Packet packet;
        bool timed = false;
        packet.label = std::string(v) + ":" + std::to_string(number);
        if (!parsePacketLine(line, packet, &timed)) {
          badUsage(packet.label + ": a line needs [@SECONDS] ID COMMAND [TEXT]");
          return kBadUsage;
        }
        o.packets.push_back(packet);
      }
    } else if (a == "--up-wait") {
      if (!secondsOption(i, o.upWait)) return kBadUsage;
    } else if (a == "--stop-after") {
      if (!secondsOption(i, o.stopAfter)) return kBadUsage;
    } else if (a == "--drop-link") {
      if (!secondsOption(i, o.dropLink)) return kBadUsage;
    } else if (a == "--throttle") {
      if (!(v = need(i))) return kBadUsage;
      const std::string argument = v;
      const size_t colon = argument.find(':');
      bool ok = parseSeconds(argument.substr(0, colon), o.throttleOn);
      // Clears an OFF left by an earlier --throttle, so that "--throttle 5:9 --throttle 7" means
      // on at 7 and no off.
      o.throttleOff = -1;
      if (ok && colon != std::string::npos)
        ok = parseSeconds(argument.substr(colon + 1), o.throttleOff) && o.throttleOff > o.throttleOn;
      if (!ok) {
        badUsage("--throttle needs ON[:OFF] in seconds after the start, OFF after ON, not " + argument);
        return kBadUsage;
      }
      // The throttle commands are packets to the ballast plugin, so asking for them has to load it
      // as well.
      o.ballast = true;
    } else if (a == "--ballast") {
      if (!(v = need(i))) return kBadUsage;
      o.ballastPath = v;
      o.ballast = true;
    } else if (a == "--replay") {
      if (!(v = need(i))) return kBadUsage;
      o.replay = v;
    } else if (a == "--replay-plugin") {
      if (!(v = need(i))) return kBadUsage;
      o.replayPlugin = v;
    } else if (a == "--full") {
      o.full = true;
    } else if (a == "--hex") {
      o.hex = true;
    } else if (a == "--save-messages") {
      if (!(v = need(i))) return kBadUsage;
      o.saveDir = v;
    } else if (a == "--no-stdin") {
      o.readStdin = false;
    } else if (a == "--no-pty") {
      o.pty = false;
    } else if (a == "--syslog") {
      o.syslog = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (!a.empty() && a[0] == '-' && o.extra.empty()) {
      return badUsage("unknown option " + a);
    } else {
      // The first word that is no option ends the parsing, and everything from it on goes to the
      // core. In "--full foo --hex" the simulator takes --full, and the core gets foo and --hex.
      for (; i < argc; ++i) o.extra.push_back(argv[i]);
      break;
    }
  }
  return -1;
}

// Lines the core writes to its console, from the reader thread to the main
// thread, SGR sequences removed. append() runs on the reader thread, take()
// on the main thread; mutex_ guards pending_.
class ConsoleLines {
 public:
  void append(const std::string& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += chunk;
  }
  // The complete lines written since the last call (all of it with flush).
  std::vector<std::string> take(bool flush = false) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Splits after the last newline and leaves the unfinished line for a later call. With
      // "ab\ncd" pending, end is 3: "ab\n" is taken and "cd" stays.
      const size_t end = flush ? pending_.size() : pending_.rfind('\n') + 1;  // npos + 1 == 0
      text = pending_.substr(0, end);
      pending_.erase(0, end);
    }
    std::vector<std::string> lines;
    // Colours are removed here and not in append(), because a chunk may end inside an escape
    // sequence while a whole line has its sequences complete. It is done after the lock is
    // released, so the reader thread is not held up by it.
    std::istringstream in(harness::ParentSim::stripAnsi(text));
    for (std::string line; std::getline(in, line);) lines.push_back(withoutCr(line));
    return lines;
  }

 private:
  std::mutex mutex_;
  std::string pending_;
};

// Typed lines from standard input, read on the main thread without ever
// blocking it or stopping the process: poll() first, one read() when there
// is something; a terminal only while this process is in its foreground
// process group (SIGTTIN is ignored besides, so a read that loses the race
// fails with EIO instead of stopping the process).
class StdinLines {
 public:
  explicit StdinLines(bool enabled) : open_(enabled), terminal_(enabled && ::isatty(STDIN_FILENO) == 1) {}

  // Complete lines available now; at end of file also an unfinished last one.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    if (!open_) return lines;
    if (terminal_) {
      // A negative result means the foreground group could not be found out, and then the read is
      // tried all the same. For a background job the lines stay in the terminal and are picked up
      // once the job is in the foreground.
      const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
      if (foreground >= 0 && foreground != ::getpgrp()) return lines;  // a background job
    }
    struct pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return lines;
    if (p.revents & POLLNVAL) {
      open_ = false;
      return lines;
    }
    char buf[4096];
    // A single read() per call: poll() has reported data or end of file for one, and a second
    // might block the main loop. Whatever is left is read on the next turn of the loop.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // These four errors can pass, so reading is tried again later. EIO is among them because a
      // background read gives it here. Any other error ends the typed lines but not the run.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != EIO) {
        note(std::string("standard input: ") + std::strerror(errno) + "; typed lines end");
        open_ = false;
      }
      return lines;
    }
    if (n == 0) {
      open_ = false;
      if (!partial_.empty()) lines.push_back(withoutCr(partial_));
      partial_.clear();
      // Input that ends without a single byte, such as /dev/null, is not worth a note.
      if (read_ > 0) note("standard input ended: no more typed lines, the run goes on");
      return lines;
    }
    read_ += static_cast<size_t>(n);
    partial_.append(buf, static_cast<size_t>(n));
    // Takes out one complete line per pass, and the erase in the loop header runs after the line
    // was stored. "a\nb\nc" gives "a" and "b" and leaves "c" in partial_ for the next read.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
      lines.push_back(withoutCr(partial_.substr(0, end)));
    // Tested after the complete lines are gone, so it concerns just the unfinished one. It keeps
    // input without newlines from growing partial_ without limit.
    if (partial_.size() > kLongestLine) {
      note("a typed line longer than " + std::to_string(kLongestLine) + " bytes was dropped");
      partial_.clear();
    }
    return lines;
  }

 private:
  static constexpr size_t kLongestLine = 70000;  // more than the largest packet
  bool open_;
  bool terminal_;
  size_t read_ = 0;  // bytes read so far
  std::string partial_;
};

// One run of the core: its launch, the timeline and the main loop. Used by
// the main thread alone; only console_ is shared, with the reader thread.
class Session {
 public:
  // Options and signal set are kept as references, so both have to outlive the Session. In main()
  // they are declared before it.
  Session(const Options& o, const sigset_t& forwarded) : o_(o), forwarded_(forwarded), stdin_(o.readStdin) {}
  int run();

 private:
  // One entry of the timeline. throttlePacket() builds the two throttle kinds with their packet
  // already addressed to the ballast; kStop and kDropLink carry an empty one.
  struct Action {
    enum Kind { kPacket, kThrottleOn, kThrottleOff, kStop, kDropLink } kind;
    Packet packet;  // kPacket; for the throttle kinds the packet to the ballast
  };
  using Timeline = std::map<std::pair<double, uint64_t>, Action>;  // (seconds, order given)

  bool prepare();
  bool launch();
  void schedule(double at, Action action);
  Action throttlePacket(bool on, const std::string& mib, const std::string& label) const;
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
  // Commands for plugins are held until the plugins are open. Stop and link drop concern the core
  // itself and may be wanted while it is still starting.
  static bool needsUp(const Action& a) { return a.kind != Action::kStop && a.kind != Action::kDropLink; }
  void forwardSignals();
  void drainMessages(int firstTimeoutMs);
  void showMessage(const std::string& msg);
  void drainSyslog();
  void watchConsole(bool flush);
  void checkUp();
  void readPluginsDocument();
  void becomeUp(const std::string& why);
  void runDue();
  void fire(const Action& a);
  void sendPacket(const Packet& packet, bool toBallast);
  void typed(const std::string& line);
  int finish();

  const Options& o_;
  const sigset_t& forwarded_;
  std::unique_ptr<harness::CoreDir> dir_;
  std::unique_ptr<harness::SyslogReceiver> syslog_;
  harness::LaunchOptions launch_;
  std::string pluginsXml_;  // plugins.xml in the core's working directory
  struct stat pluginsXmlBefore_ {};
  bool pluginsXmlExisted_ = false;
  std::vector<std::string> sendData_;
  std::string ballastPath_;
  ConsoleLines console_;  // outlives sim_, whose reader thread appends to it
  ColourFilter stdoutColours_, stderrColours_;  // the reader thread's alone
  // Declared after dir_, syslog_, console_ and the colour filters, and so destroyed before them.
  // Its destructor ends a core that still runs and joins the reader thread, which must happen
  // while the things those two use still exist.
  harness::ParentSim sim_;
  Clock::time_point started_;
  double upWait_ = 20;
  bool up_ = false;
  // Can stay false after up_ is true: when the wait ran out, or when the start line came and
  // plugins.xml could not be read. sendPacket() then sends without saying which plugin is reached.
  bool pluginsKnown_ = false;
  std::vector<LoadedPlugin> plugins_;
  Timeline timeline_;
  uint64_t order_ = 0;
  // True when nothing can be sent or received any more: started with --no-pipe, closed by the
  // core, or dropped on request. It also moves the main loop's pause from drainMessages() to
  // forwardSignals().
  bool linkEnded_ = false;
  double droppedAt_ = -1;
  double throttleOnAt_ = -1, throttleOffAt_ = -1;
  StdinLines stdin_;
  int typedNumber_ = 0;
  uint64_t messages_ = 0;
};

// Does everything that can fail before there is a core: finds the files, fills the run directory,
// reads the --send data and sets up launch_. Each failure prints its reason and returns false, so
// run() ends without having started a process.
bool Session::prepare() {
  std::string core = o_.core.empty() ? defaultCore() : o_.core;
  if (core.empty()) {
    note("no core executable found; give --core PATH");
    return false;
  }
  if (!isExecutableFile(core)) {
    note(core + " is not an executable file");
    return false;
  }
  if (o_.ballast) {
    ballastPath_ = o_.ballastPath.empty() ? defaultToolPlugin(kBallastFile) : o_.ballastPath;
    if (ballastPath_.empty() || !isRegularFile(ballastPath_)) {
      note(o_.ballastPath.empty() ? std::string("no ") + kBallastFile + " beside this program or in " +
                                        DVR_SIM_BALLAST_RELDIR + "; give --ballast PATH"
                                  : "the ballast " + o_.ballastPath + " is not a file");
      return false;
    }
  }
  if (!o_.saveDir.empty()) {
    std::error_code ec;
    fs::create_directories(o_.saveDir, ec);
    if (ec || !fs::is_directory(o_.saveDir)) {
      note("cannot create " + o_.saveDir + (ec ? ": " + ec.message() : std::string()));
      return false;
    }
  }
  try {
    dir_.reset(new harness::CoreDir(core, true));
  } catch (const std::exception& e) {
    note(e.what());
    return false;
  }
  if (o_.keep) dir_->keep();
  note("run directory " + dir_->path() + (o_.keep ? " (kept)" : ""));
  if (!o_.plugins.empty() && !copyPlugins(*dir_, o_.plugins, "plugins")) return false;
  if (!o_.protectedPlugins.empty() && !copyPlugins(*dir_, o_.protectedPlugins, "protected-plugins")) return false;
  // Comes after the --plugins copies on purpose: a file of the same name from there is
  // overwritten, with a warning, so the plugin that runs is the one the throttle commands were
  // meant for.
  if (o_.ballast) {
    if (dir_->exists(std::string("plugins/") + kBallastFile))
      warn(std::string("plugins/") + kBallastFile + " from --plugins is replaced by the simulator's ballast");
    try {
      dir_->addPlugin(ballastPath_, kBallastFile, std::string(), "plugins");
    } catch (const std::exception& e) {
      note(e.what());
      return false;
    }
    note(std::string("copied plugins/") + kBallastFile + " (the ballast, identifier " + Hex(kBallastId) + ") from " +
         ballastPath_);
  }
  if (!o_.replay.empty()) {
    const std::string plugin = o_.replayPlugin.empty() ? defaultToolPlugin(kReplayFile) : o_.replayPlugin;
    std::error_code ec;
    // The path goes into the plugin's settings and is opened from inside the core, whose working
    // directory is normally another one. A relative path would not be found there, so it is made
    // absolute first.
    const fs::path capture = fs::canonical(o_.replay, ec);
    if (ec || !isRegularFile(capture.string())) {
      note("the capture " + o_.replay + " is not a file" + (ec ? ": " + ec.message() : std::string()));
      return false;
    }
    if (plugin.empty() || !isRegularFile(plugin)) {
      note(o_.replayPlugin.empty() ? std::string("no ") + kReplayFile + " beside this program or in " +
                                         DVR_SIM_BALLAST_RELDIR + "; give --replay-plugin PATH"
                                   : "the replay plugin " + o_.replayPlugin + " is not a file");
      return false;
    }
    if (dir_->exists(std::string("plugins/") + kReplayFile))
      warn(std::string("plugins/") + kReplayFile + " from --plugins is replaced by the simulator's replay plugin");
    try {
      // Its settings file names the capture: plugins/dvr-sim-replay.so.conf.
      dir_->addPlugin(plugin, kReplayFile, capture.string() + "\n", "plugins");
    } catch (const std::exception& e) {
      note(e.what());
      return false;
    }
    note(std::string("copied plugins/") + kReplayFile + " (replays " + capture.string() + ", identifier " +
         Hex(kReplayId) + ") from " + plugin);
  }
  // Read before the start, so that a missing file stops the run before the core exists. Entry i of
  // sendData_ belongs to o_.sends[i]; launch() relies on the two having the same order.
  for (const auto& f : o_.sends) {
    std::string data;
    if (!readWholeFile(f, data)) {
      note("cannot read " + f);
      return false;
    }
    sendData_.push_back(data);
  }

  launch_.executable = dir_->exe();
  launch_.args = o_.extra;
  // ParentSim replaces "{pipe}" by the descriptor number. It is added at the end unless the user
  // has placed it, so extra arguments "a b" become "a b {pipe}", while "{pipe} a" stays as it is.
  if (o_.pipe && std::find(launch_.args.begin(), launch_.args.end(), "{pipe}") == launch_.args.end())
    launch_.args.push_back("{pipe}");
  launch_.workDir = o_.workdir.empty() ? dir_->path() : o_.workdir;
  launch_.emulator = o_.emulator;
  launch_.withPipe = o_.pipe;
  launch_.consolePty = o_.pty;
  if (o_.syslog) {
    // The socket has to be bound before the start, since the launch puts it at the child's
    // /dev/log. Bound now, it also queues what the core logs before the main loop first reads it.
    syslog_.reset(new harness::SyslogReceiver);
    if (!syslog_->open(dir_->abs("devlog.sock"))) {
      note(syslog_->lastError());
      return false;
    }
    launch_.devLogSocket = syslog_->path();
  }
  // The core's console is a terminal, so it prints its log lines in
  // colours; they pass on only where this program's output is one too.
  const bool colourOut = colourTo(STDOUT_FILENO), colourErr = colourTo(STDERR_FILENO);
  // Runs on the reader thread, so it uses just what belongs to that thread, plus console_, which
  // has its own lock. The colour decisions are copied in, which saves asking for the terminal and
  // the environment at each chunk.
  launch_.onOutput = [this, colourOut, colourErr](harness::Stream s, const std::string& chunk) {
    const bool out = s == harness::Stream::Stdout;
    FILE* f = out ? stdout : stderr;
    // Each stream has a filter of its own, because a sequence held back from one must not be
    // joined to text of the other. console_ gets the raw chunk instead, as take() removes the
    // colours itself.
    const std::string shown = (out ? colourOut : colourErr) ? chunk : (out ? stdoutColours_ : stderrColours_).feed(chunk);
    std::fwrite(shown.data(), 1, shown.size(), f);
    std::fflush(f);
    if (out) console_.append(chunk);
  };
  pluginsXml_ = launch_.workDir + "/plugins.xml";
  // Remembers a plugins.xml left by an earlier run in --workdir. Without this record checkUp()
  // would take the old file as the sign that this core is up.
  pluginsXmlExisted_ = ::stat(pluginsXml_.c_str(), &pluginsXmlBefore_) == 0;
  // An explicit --up-wait 0 is kept, since just a negative value means "not given". Otherwise the
  // wait is 20 seconds, or 120 with an emulator, which makes the core start more slowly.
  upWait_ = o_.upWait >= 0 ? o_.upWait : o_.emulator.empty() ? 20 : 120;
  return true;
}

Session::Action Session::throttlePacket(bool on, const std::string& mib, const std::string& label) const {
  Action a{on ? Action::kThrottleOn : Action::kThrottleOff, Packet()};
  // The same shift as in parsePacketNumbers(). Command 1 makes the ballast take memory and command
  // 2 gives it back. With no amount given the text stays empty, and the size is left to the
  // plugin.
  a.packet.target = kBallastId << 4;
  a.packet.command = on ? 1 : 2;
  a.packet.text = on ? mib : std::string();
  a.packet.label = label;
  return a;
}

void Session::schedule(double at, Action action) {
  // The time goes into the packet as well as into the key; the key alone decides when the action
  // is due.
  action.packet.at = at;
  timeline_.emplace(std::make_pair(at, order_++), action);
}

bool Session::launch() {
  if (!sim_.start(launch_)) {
    note(sim_.lastError());
    return false;
  }
  // Taken after start() has returned, so the time spent on the launch is not counted. elapsed()
  // has no meaning before this line.
  started_ = Clock::now();
  note("core started, pid " + std::to_string(sim_.pid()) +
       (o_.pipe ? ", pipe " + std::to_string(sim_.childFd()) : ", no pipe"));
  // Without a pipe the link counts as ended from the start. The receiving and sending paths then
  // need no case of their own for --no-pipe.
  linkEnded_ = !o_.pipe;
  if (!o_.pipe) {
    if (!sendData_.empty() || !o_.packets.empty() || o_.stopAfter >= 0 || o_.dropLink >= 0 || o_.ballast)
      note("--send, --packet(s), --stop-after, --drop-link and --throttle need the pipe; ignored with --no-pipe");
    return true;
  }
  if (o_.identify) {
    // Command 7 is the identification either way; the second form sends the name with no NUL after
    // it. A failure is noted and the run goes on, so that the core's reaction can still be seen.
    bool ok = o_.identifyHasVersion ? sim_.sendIdentification(o_.identifyName, o_.identifyVersion)
                                    : sim_.sendPacket(0, 7, 0, o_.identifyName);
    if (!ok) note("identification not sent: " + sim_.lastError());
  }
  // Sent straight away and not through the timeline, as these messages are meant to arrive before
  // the core is up. The bytes go out as they are, with no target or command added.
  for (size_t i = 0; i < sendData_.size(); ++i) {
    if (sim_.sendRaw(sendData_[i]))
      note("sent " + o_.sends[i] + " (" + std::to_string(sendData_[i].size()) + " bytes)");
    else
      note("sending failed: " + o_.sends[i] + ": " + sim_.lastError());
  }
  // Untimed packets have the time 0, so they are due from the first turn of the loop and wait just
  // for the core to be up.
  for (const Packet& packet : o_.packets) schedule(packet.at, Action{Action::kPacket, packet});
  if (o_.throttleOn >= 0) {
    schedule(o_.throttleOn, throttlePacket(true, std::string(), "--throttle on"));
    if (o_.throttleOff >= 0) schedule(o_.throttleOff, throttlePacket(false, std::string(), "--throttle off"));
  }
  if (o_.stopAfter >= 0) schedule(o_.stopAfter, Action{Action::kStop, Packet()});
  if (o_.dropLink >= 0) schedule(o_.dropLink, Action{Action::kDropLink, Packet()});
  return true;
}

void Session::forwardSignals() {
  // The wait doubles as the loop's pause when there is no link to wait on.
  struct timespec wait = {0, linkEnded_ ? 50 * 1000 * 1000 : 0};
  for (;;) {
    siginfo_t info;
    // The signals are blocked in this process, so they stay pending until collected here. A result
    // of 0 or less means that none was waiting, or that the wait was interrupted.
    int sig = ::sigtimedwait(&forwarded_, &info, &wait);
    if (sig <= 0) break;
    note(std::string("forwarding ") + strsignal(sig) + " to the core");
    sim_.signal(sig);
    // The pause is for the first wait alone. Further pending signals are fetched without delay, so
    // one call sleeps at most once.
    wait = {0, 0};
  }
}

void Session::showMessage(const std::string& msg) {
  // Also names the saved file, so the first message is 000001.bin. It goes up with or without
  // --save-messages.
  ++messages_;
  std::string text = "parent <- " + std::to_string(msg.size()) + " bytes";
  if (!msg.empty()) {
    if (o_.full) text += ": " + parentsim::Escape(msg);
    else if (!o_.hex) text += ": " + parentsim::Preview(msg, kPreviewBytes);
    else text += ":";
  }
  text += "\n";
  if (o_.hex) text += parentsim::HexDump(msg);
  // One write, so that the console lines of the reader thread stay apart.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (o_.saveDir.empty()) return;
  char name[32];
  std::snprintf(name, sizeof name, "%06llu.bin", static_cast<unsigned long long>(messages_));
  const std::string path = (fs::path(o_.saveDir) / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(msg.data(), static_cast<std::streamsize>(msg.size()));
  // Closed before the test, because data still in the stream's buffer is written now and a full
  // disk may show up no earlier.
  out.close();
  if (out)
    note("saved message " + std::to_string(messages_) + " (" + std::to_string(msg.size()) + " bytes) as " + path);
  else
    note("cannot write " + path + ": " + std::strerror(errno));
}

void Session::drainMessages(int firstTimeoutMs) {
  std::string msg;
  // Just the first receive may wait; the main loop passes 50 ms and uses that as its pause. After
  // a message has come the timeout is 0, so a burst is shown without delay and the call returns
  // when the queue is empty.
  int timeout = firstTimeoutMs;
  while (!linkEnded_ && sim_.receiveMessage(msg, timeout)) {
    showMessage(msg);
    timeout = 0;
  }
  // receiveMessage() gives false for a timeout and for a closed link alike, so the reason has to
  // be asked for. Setting linkEnded_ makes the note appear once.
  if (!linkEnded_ && sim_.linkClosedByPeer()) {
    linkEnded_ = true;
    note("the core closed the parent link");
  }
}

void Session::drainSyslog() {
  std::string msg;
  while (syslog_ && syslog_->receive(msg, 0)) {
    std::printf("syslog <- %s\n", parentsim::Preview(msg, 400).c_str());
    std::fflush(stdout);
  }
}

void Session::watchConsole(bool flush) {
  // Looks for known phrases in the core's log and adds how long after the simulator's own action
  // they came. Each test first checks that the action took place, so the same phrase without a
  // drop or throttle command gives no note.
  for (const std::string& line : console_.take(flush)) {
    if (!up_ && line.find(kStartLine) != std::string::npos) becomeUp("start line");
    if (droppedAt_ >= 0 && line.find("ipc pipe disconnected") != std::string::npos)
      note("the core saw the parent link lost " + seconds(elapsed() - droppedAt_) + " after the drop");
    if (droppedAt_ >= 0 && line.find("sleeping for one minute") != std::string::npos)
      note("the core now waits a minute, as it does whenever its parent goes away, then closes its plugins "
           "and exits; its console is shown until then");
    if (throttleOnAt_ >= 0 && line.find("available system memory is low, throttling video") != std::string::npos)
      note("the core throttles video, " + seconds(elapsed() - throttleOnAt_) + " after throttle on");
    if (throttleOffAt_ >= 0 && line.find("available system memory ok, not throttling video") != std::string::npos)
      note("the core ended throttling " + seconds(elapsed() - throttleOffAt_) +
           " after throttle off (it waits for a minute of normal memory)");
  }
}

void Session::readPluginsDocument() {
  std::string text, problem;
  std::vector<LoadedPlugin> plugins;
  // Parsed into a local list, so a file that is missing or half written leaves plugins_ and
  // pluginsKnown_ as they were and the next turn can try again.
  if (readWholeFile(pluginsXml_, text) && parentsim::ParsePluginsDocument(text, &plugins, &problem)) {
    plugins_ = plugins;
    pluginsKnown_ = true;
  }
}

void Session::checkUp() {
  if (up_) return;
  struct stat now;
  if (::stat(pluginsXml_.c_str(), &now) == 0) {
    // The file counts as new if it was not there before or if any of inode, device, size or
    // modification time differs. The inode shows a file that was replaced, and the nanoseconds
    // show one rewritten in place within the same second.
    const bool rewritten = !pluginsXmlExisted_ || now.st_ino != pluginsXmlBefore_.st_ino ||
                           now.st_dev != pluginsXmlBefore_.st_dev || now.st_size != pluginsXmlBefore_.st_size ||
                           now.st_mtim.tv_sec != pluginsXmlBefore_.st_mtim.tv_sec ||
                           now.st_mtim.tv_nsec != pluginsXmlBefore_.st_mtim.tv_nsec;
    if (rewritten) {
      readPluginsDocument();  // fails while the core is still writing it; then later
      if (pluginsKnown_) {
        becomeUp("plugins.xml written");
        return;
      }
    }
  }
  // The time limit matters just when a packet or throttle command is waiting. Otherwise the checks
  // go on, so a core that comes up late is still announced.
  const bool waiting = std::any_of(timeline_.begin(), timeline_.end(),
                                   [](const Timeline::value_type& entry) { return needsUp(entry.second); });
  if (waiting && elapsed() >= upWait_) {
    // Sets the flag without becomeUp(), as nothing shows that the core is really up. The plugin
    // list stays unknown, and since up_ is now true, a later start line or plugins.xml changes
    // nothing.
    up_ = true;
    note("the core is not up after " + seconds(upWait_) + " (no new " + pluginsXml_ +
         ", no start line); what waits for it goes now");
  }
}

void Session::becomeUp(const std::string& why) {
  // Both callers test up_ first, so this runs at most once per session.
  up_ = true;
  // After the start line the list has not been read yet; when plugins.xml itself was the sign,
  // checkUp() has read it already.
  if (!pluginsKnown_) readPluginsDocument();
  if (!pluginsKnown_) {
    note("the core is up after " + seconds(elapsed()) + " (" + why + "); its plugins are unknown (" + pluginsXml_ +
         " not readable)");
    return;
  }
  note("the core is up after " + seconds(elapsed()) + " (" + why +
       "); plugins: " + parentsim::DescribePlugins(plugins_));
  if (!o_.ballast) return;
  const LoadedPlugin* ballast = nullptr;
  // File name and identifier both have to match, so another plugin that happens to share one of
  // them is not taken for the ballast.
  for (const LoadedPlugin& p : plugins_)
    if (p.fileName == kBallastFile && p.id == kBallastId) ballast = &p;
  if (!ballast) {
    warn(std::string("the ballast ") + kBallastFile + " is not among the loaded plugins; throttle commands reach " +
         "no ballast");
    return;
  }
  // Packets are routed by a part of the identifier, so two plugins can claim the same ones. With
  // bits 16-27 deciding, 0x1FF10005 and the ballast's 0x0FF10000 both give 0xFF1. This is a
  // warning and not an error: the run goes on.
  for (const LoadedPlugin& p : plugins_) {
    if (&p == ballast || !parentsim::SameRoute(p.id, kBallastId)) continue;
    const LoadedPlugin* first = parentsim::PluginForTarget(plugins_, kBallastId << 4);
    warn(p.fileName + " has identifier " + Hex(p.id) + ", which addresses the same packets as the ballast's " +
         Hex(kBallastId) + " (bits 16-27); the core gives them to the first of the two, " + first->fileName);
  }
}

void Session::sendPacket(const Packet& packet, bool toBallast) {
  // Noted before the send, which may wait up to 5 s for room in the socket buffer.
  const std::string when = " at " + seconds(elapsed());
  if (linkEnded_) {
    note("not sent, the link is closed: " + packet.label);
    return;
  }
  std::string to;
  // The checks from here on just explain what will happen to the packet. It is sent in all of
  // these cases, so odd commands and unknown targets can be tried on purpose.
  if (packet.command == 8) {
    note("command 8 is the core's stop command whatever the target: " + packet.label +
         " stops the core, no plugin sees it");
  } else if (packet.command == 7 && !packet.text.empty()) {
    note("command 7 with a payload is the parent's identification, which the core takes whatever the target: " +
         packet.label + " reaches no plugin");
  } else if (pluginsKnown_) {
    const LoadedPlugin* plugin = parentsim::PluginForTarget(plugins_, packet.target);
    if (plugin) {
      to = " to " + plugin->fileName;
      if (toBallast && plugin->id != kBallastId) warn(packet.label + " goes to " + plugin->fileName + ", not the ballast");
    } else {
      warn("packet " + packet.label + ": target " + Hex(packet.target) + " (identifier " + Hex(packet.target >> 4) +
           ") matches no loaded plugin, the core drops it; loaded plugins: " + parentsim::DescribePlugins(plugins_));
    }
  }
  if (sim_.sendPacket(packet.target, packet.command, 0, packet.text))
    note("sent " + std::string(toBallast ? "" : "packet ") + packet.label + when + to);
  else
    note("sending failed: " + packet.label + ": " + sim_.lastError());
}

void Session::fire(const Action& a) {
  switch (a.kind) {
    case Action::kPacket:
      sendPacket(a.packet, false);
      break;
    case Action::kThrottleOn:
    case Action::kThrottleOff:
      sendPacket(a.packet, true);
      (a.kind == Action::kThrottleOn ? throttleOnAt_ : throttleOffAt_) = elapsed();
      break;
    case Action::kStop:
      if (linkEnded_) note("stop command not sent: the link is closed");
      else if (sim_.sendStop()) note("sent stop command at " + seconds(elapsed()));
      else note("stop command not sent: " + sim_.lastError());
      break;
    case Action::kDropLink:
      if (linkEnded_) {
        note("the link is closed already; nothing to drop");
        break;
      }
      // Messages the core has already sent are still queued at this end and would be lost with the
      // descriptor, so they are shown first.
      drainMessages(0);
      sim_.closeLink();
      linkEnded_ = true;
      droppedAt_ = elapsed();
      note("dropped the parent link at " + seconds(droppedAt_) +
           ", as a parent that goes away; showing the core until it exits" +
           (o_.pty ? "" : " (with --no-pty it prints no log lines)"));
      break;
  }
}

void Session::runDue() {
  // Read once, so entries that become due while others are being sent wait for the next turn and
  // the loop is sure to end.
  const double now = elapsed();
  // Stops at the first entry that is not due, which is enough because the map is sorted by time.
  // With the core not up at 5 s, a packet for 0 s is passed over, a stop for 3 s is carried out
  // and an entry for 9 s ends the loop.
  for (auto it = timeline_.begin(); it != timeline_.end() && it->first.first <= now;) {
    if (!up_ && needsUp(it->second)) {
      ++it;  // waits for the core; what does not need it keeps its time
      continue;
    }
    // Copied before the erase, which destroys the entry. erase() returns the next position, so the
    // loop goes on without using a dead iterator.
    const Action action = it->second;
    it = timeline_.erase(it);
    fire(action);
  }
}

void Session::typed(const std::string& line) {
  // Counts blank lines and comments too, so "stdin:N" is the number of the line as typed.
  ++typedNumber_;
  const std::vector<std::string> words = splitWords(line);
  if (words.empty() || words[0][0] == '#') return;
  const std::string label = "stdin:" + std::to_string(typedNumber_);
  if (words[0] == "help") {
    std::fputs(kTypedHelp, stderr);
    std::fflush(stderr);
  } else if (words[0] == "stop" && words.size() == 1) {
    // Put on the timeline at the current time instead of being sent here. runDue() follows in the
    // same turn of the main loop, so it goes out at once and in order with other due actions.
    schedule(elapsed(), Action{Action::kStop, Packet()});
  } else if (words[0] == "throttle") {
    const bool on = words.size() >= 2 && words[1] == "on";
    const bool off = words.size() == 2 && words[1] == "off";
    // "on" may have one more word, the amount, and "off" none. The amount is not checked here but
    // passed to the ballast as typed.
    if ((!on && !off) || words.size() > 3) {
      note(label + ": throttle on [MIB] or throttle off");
    } else if (!o_.ballast) {
      note(label + ": no ballast in this run; start with --throttle ON[:OFF] or --ballast PATH");
    } else {
      const std::string mib = words.size() == 3 ? words[2] : std::string();
      schedule(elapsed(), throttlePacket(on, mib, label + " (throttle " + (on ? "on" : "off") + ")"));
      if (!up_) note(label + " waits until the core is up");
    }
  } else {
    Packet packet;
    bool timed = false;
    if (!parsePacketLine(line, packet, &timed)) {
      note(label + ": not a packet ([@SECONDS] ID COMMAND [TEXT]) or a word (type help)");
      return;
    }
    packet.label = label;
    // An untimed typed packet gets the present time and not 0. If the core is not up yet, it
    // therefore lines up behind the packets that are already waiting.
    if (!timed) packet.at = elapsed();
    schedule(packet.at, Action{Action::kPacket, packet});
    if (!up_) note(label + " waits until the core is up");
  }
}

int Session::run() {
  if (!prepare() || !launch()) return kToolFailure;
  if (o_.readStdin && !o_.pipe && ::isatty(STDIN_FILENO) == 1)
    note("typed lines need the pipe; standard input is not read with --no-pipe");
  const bool readTyped = o_.readStdin && o_.pipe;
  // The order within a turn matters: console and plugins.xml are looked at before runDue(), so
  // packets leave in the same turn in which the core comes up, and typed lines are read before it
  // for the same reason. running() also reaps the core, which ends the loop.
  while (sim_.running()) {
    forwardSignals();
    drainMessages(50);
    drainSyslog();
    watchConsole(false);
    checkUp();
    if (readTyped)
      for (const std::string& line : stdin_.take()) typed(line);
    runDue();
  }
  return finish();
}

int Session::finish() {
  int status = 0;
  // The loop ended because the core was reaped, so the status is already stored. The call is still
  // needed: it lets the reader thread take in the rest of the output, which the last look at the
  // console depends on.
  if (!sim_.waitExit(5000, &status)) {
    note(sim_.lastError());
    return kToolFailure;
  }
  // What the core sent just before it ended can still be read from the socket, so the link is
  // emptied once more.
  drainMessages(0);
  drainSyslog();
  // With flush, a last line without a newline is examined too, since no more text can complete it.
  watchConsole(true);
  // Whatever is still on the timeline never came due or was waiting for the core to be up. It is
  // listed so that a run that ended early does not look complete.
  for (const auto& entry : timeline_) {
    const Action& a = entry.second;
    if (a.kind == Action::kPacket || a.kind == Action::kThrottleOn || a.kind == Action::kThrottleOff)
      note("not sent, the core ended first: " + a.packet.label);
    else
      note(std::string(a.kind == Action::kStop ? "stop command" : "link drop") + " at " + seconds(entry.first.first) +
           " not done, the core ended first");
  }
  const std::string afterDrop =
      droppedAt_ >= 0 ? ", " + seconds(elapsed() - droppedAt_) + " after the parent link was dropped" : "";
  if (status >= 0) {
    note("core exited with status " + std::to_string(status) + afterDrop);
    return status;
  }
  note("core ended by signal " + std::to_string(-status) + " (" + strsignal(-status) + ")" + afterDrop);
  // status is the negative signal number here, so subtracting it adds: for signal 9 it is -9 and
  // the result is 137, as a shell reports it.
  return 128 - status;
}

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no
// descriptor this program opens later is taken for one of them. Returns
// false when standard input was closed.
bool openStandardDescriptors() {
  bool stdinWasOpen = true;
  // Goes upwards because open() returns the lowest free number: with 0 filled first, a closed 1 is
  // normally what the next open() returns. dup2() covers the case where it is not.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == 0) stdinWasOpen = false;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return stdinWasOpen;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything that opens a descriptor, or that descriptor could get one of the
  // numbers 0 to 2 and receive this program's output.
  const bool stdinOpen = openStandardDescriptors();
  Options o;
  int parsed = parseArgs(argc, argv, o);
  if (parsed >= 0) return parsed;
  // Standard input is /dev/null by now, so reading it would find nothing but an end of file.
  if (!stdinOpen) o.readStdin = false;

  // A background job that reads its terminal gets EIO instead of stopping.
  ::signal(SIGTTIN, SIG_IGN);
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&forwarded, sig);
  // Blocked before any thread exists, so every thread inherits the mask; the
  // core's own mask is reset by ParentSim.
  ::pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  Session session(o, forwarded);
  return session.run();
}

// The bus monitor plugin (plugins/busmon) in the real core, watched by the
// real dvr-monitor: probes raise known events and record what they are
// given; the monitor shows, filters, captures and counts them; a capture is
// replayed by dvr-parent-sim --replay; the socket's mode and peer check keep
// other users out; --stats shows the core's counts.
#include "core_test.h"

#include "../plugins/busmon/wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

// The ids match the id= lines of the probe settings further down. Each leaves its top four bits
// clear, because Poke shifts the id left by four to address a packet: 0x00D10000 becomes
// 0x0D100000. The text forms differ by place: probe records print 0xd10000 (see HexId),
// dvr-monitor's live view prints 0x00D10000.
constexpr uint32_t kTalker = 0x00D10000u;
constexpr uint32_t kStranger = 0x00ABC000u;  // a source id no plugin has
constexpr uint32_t kResponder = 0x00D40000u;
constexpr uint32_t kPing = 0x00D30000u;

// A child process (under the emulator in a cross build) whose standard
// output and error go to one pipe that the test reads, or whose standard
// error goes to a file of its own (Start's `errorsFile`).
class Child {
public:
    // A test that leaves early on a failed ASSERT still kills and reaps its child here, even one
    // stopped by SIGSTOP. The pid_ > 0 test matters because kill(-1) would signal every process
    // the user may signal; pid_ is -1 before Start and after Finish.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Returns true once the fork worked, which does not mean that the program runs: a failed exec
    // shows up later as status 127 from Finish. One Child runs one process; a second Start would
    // overwrite the pid and the pipe of the first.
    bool Start(const std::vector<std::string> &args, const std::string &cwd, const std::string &errorsFile = "") {
        int fds[2];
        // O_CLOEXEC closes both pipe ends at exec, while the copies that dup2 makes on 1 and 2
        // stay open. The program therefore holds the write end only as its standard output and
        // error.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        // The words of Emulator() come first, so that in a cross build the emulator is the program
        // executed and the real one its first argument.
        std::vector<std::string> argv = Emulator();
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            // With a file of its own, standard error stays out of Output(), so a test can demand
            // that every line there is JSON. The file is opened before chdir, so a relative name
            // would be taken from the test's own directory. O_TRUNC drops what an earlier run
            // left.
            const int errors = errorsFile.empty() ? fds[1] : ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(errors, 2);
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which would otherwise run and be flushed twice. 126 marks a failed chdir and 127 a
            // failed exec, as a shell does.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            // execvp wants writable pointers and a null at the end. They point into the strings of
            // argv, which must not change from here until exec replaces the process.
            std::vector<char *> raw;
            for (std::string &a : argv) raw.push_back(&a[0]);
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has just given up its own write end. While it kept that open, read would
        // never report the end of the output, and Finish would run into its timeout every time.
        fd_ = fds[0];
        return pid_ > 0;
    }
    // Reads until the output holds `needle` or timeoutMs passed.
    bool WaitFor(const std::string &needle, int timeoutMs) {
        // Searches everything read since Start, so a needle that was shown earlier succeeds at
        // once. To wait for a second occurrence, count them in Output() instead, as the slow
        // client test does with its pings.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // ReadSome returns true also when nothing came within its slice, so the loop goes
            // round and works out the time left again. Its false means that the output has ended;
            // the text is then searched a last time to give the answer.
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return out_.find(needle) != std::string::npos;
        }
        return true;
    }
    // Reads what comes for timeoutMs.
    void ReadFor(int timeoutMs) {
        // Reads in slices of 50 ms, so it may overrun the deadline by about one slice. It returns
        // early when the output ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline && ReadSome(50)) {
        }
    }
    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Reads to the end and returns the exit status (-1000 after timeoutMs).
    int Finish(int timeoutMs) {
        // Drains the pipe before waiting for the process: a child with more output than the pipe
        // holds would block in write and not exit if waitpid came first. The time limit covers the
        // reading.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                // Forgetting the pid after it is reaped keeps the destructor and Signal from
                // reaching an unrelated process that was given the same number.
                pid_ = -1;
                return -1000;
            }
            if (!ReadSome(static_cast<int>(left.count()))) break;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Death by a signal comes back as its negative number, for example -15 for SIGTERM. A test
        // that sends SIGTERM and expects 0 thus demands that the program catches it and exits by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    const std::string &Output() const { return out_; }

private:
    // false at the end of the output
    bool ReadSome(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // A slice is at most 100 ms, so callers with a long limit look at their deadline often.
        // Silence and an interrupted poll both return true, meaning "not ended yet". A closed pipe
        // makes poll return at once, and the read then gives 0.
        if (::poll(&p, 1, std::min(timeoutMs, 100)) <= 0) return true;
        char buffer[65536];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// The line ends are dropped, a last line without one still counts, and empty text gives no lines.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A flat JSON object's members as text ({"a":1,"b":"x"}); false when it is
// not one. Enough for dvr-monitor's lines, whose strings escape only " \ and
// control bytes.
bool ParseJson(const std::string &json, std::map<std::string, std::string> *members) {
    // The cursor is shared by the parser and its string helper; each step leaves it on the first
    // byte it has not used. No white space is skipped, so the input must be as compact as the
    // example above.
    size_t at = 0;
    // Reads one quoted string at the cursor, appends it unescaped to *out and stops just past the
    // closing quote. It is false for a missing opening or closing quote.
    auto string = [&](std::string *out) {
        if (at >= json.size() || json[at] != '"') return false;
        for (++at; at < json.size(); ++at) {
            const char c = json[at];
            if (c == '"') {
                ++at;
                return true;
            }
            // JSON forbids raw control bytes in strings, so a tab or line end that dvr-monitor
            // failed to escape fails the test here.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (++at >= json.size()) return false;
            const char e = json[at];
            if (e == 'u') {
                if (at + 4 >= json.size()) return false;
                *out += static_cast<char>(std::strtoul(json.substr(at + 1, 4).c_str(), nullptr, 16));
                at += 4;
            } else {
                *out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            }
        }
        return false;
    };
    // The test for empty must come first, since json[at++] reads the first byte. An object without
    // members is refused as well, because the loop wants a key straight away.
    if (json.empty() || json[at++] != '{') return false;
    for (;;) {
        std::string key, value;
        if (!string(&key) || at >= json.size() || json[at++] != ':') return false;
        if (at < json.size() && json[at] == '"') {
            if (!string(&value)) return false;
        } else if (at < json.size() && json[at] == '{') {
            // A nested object (--stats) is kept as its text; its strings hold no braces.
            size_t end = at;
            // Counts braces until the depth returns to 0. For {"a":{"b":1}} it goes 1, 2, 1, 0, so
            // end stops on the outer closing brace and the substring includes both outer braces.
            for (int depth = 0; end < json.size(); ++end) {
                if (json[end] == '{') ++depth;
                if (json[end] == '}' && --depth == 0) break;
            }
            if (end >= json.size()) return false;
            value = json.substr(at, end - at + 1);
            at = end + 1;
        } else {
            // Only whole numbers are taken. true, false, null or a missing value leave the text
            // empty and fail; a decimal point ends the number and then fails as neither a comma
            // nor the closing brace.
            while (at < json.size() && (std::isdigit(static_cast<unsigned char>(json[at])) || json[at] == '-'))
                value += json[at++];
            if (value.empty()) return false;
        }
        (*members)[key] = value;
        if (at < json.size() && json[at] == ',') {
            ++at;
            continue;
        }
        // The closing brace must be the last byte, so two objects on one line, or text after the
        // object, count as a failure.
        return at + 1 == json.size() && json[at] == '}';
    }
}

// Small letters and no leading zeros: 0x00D10000 gives "0xd10000". SinkSaw compares this with the
// src field of the probe's records as plain text, so the form must match exactly.
std::string HexId(uint32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", id);
    return b;
}

// What a probe's write record says of an event, in the words the probe uses.
struct Seen {
    // The fields stay text as recorded, so events from a live run and from a replay compare
    // without any parsing. A field added here must also go into operator==, operator<< and the
    // list in SinkSaw.
    std::string eventClass, type, src, req, level, start, len, text;
    bool operator==(const Seen &o) const {
        return eventClass == o.eventClass && type == o.type && src == o.src && req == o.req && level == o.level &&
               start == o.start && len == o.len && text == o.text;
    }
};

// GoogleTest finds this operator and uses it to print both events when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "class=" << s.eventClass << " type=" << s.type << " src=" << s.src << " req=" << s.req
              << " level=" << s.level << " start=" << s.start << " len=" << s.len << " text=" << s.text;
}

// The talker's events: raised on a control packet, once each.
const char kTalkerConf[] =
    "id=0x00D10000\n"
    "on=packet raise class=0x40 type=0x2 level=50 text=disk almost full\n"
    "on=packet raise class=0x2 type=0x21 len=40\n"
    "on=packet raise class=0x1 type=0x01000000 start=1 len=20\n"
    "on=packet raise class=0x8 type=0x00ABCDEF source=0x00ABC000 text=from a stranger\n"
    "on=packet raise class=0x10 type=0x5 source=0 req=42 text=status?\n"
    "on=packet raise class=0x40 type=0x2 level=25 text=talker done\n";

// The order in a test is: add plugins and settings, StartRunning, then WaitForSocket or
// StartWatching, and only then Poke. An event raised before the client is connected could be
// missed, and the test would wait for it in vain.
class BusmonTest : public CoreTest {
protected:
    void AddBusmon(const std::string &xml = "") {
        if (!xml.empty()) dir.writeFile("busmon.xml", xml);
        dir.addPlugin(DVR_BUSMON_PLUGIN, "busmon.so");
    }
    // The talker, a responder that answers its request, a ping for
    // synchronising with a client, and a sink that records every event.
    void AddProbes(const std::string &sinkRecord = "") {
        AddProbe("talker.so", kTalkerConf);
        // The responder's mask4 belongs to class 0x10, which is bit 4, and 0x5 is the type of the
        // talker's request. It copies the request id into its reply (req=req), which is why the
        // tests can look for req=42.
        AddProbe("responder.so", "id=0x00D40000\nreader=1\nmask4=0x5\n"
                                 "on=request raise class=0x10 type=0x5 req=req text=status ok\n");
        AddProbe("ping.so", "id=0x00D30000\non=packet raise class=0x40 type=0x2 level=25 text=ping\n");
        // All nine masks are fully set, so the sink takes every type of every class that the
        // probes raise. Without a record= line its records are read from plugins/zsink.so.calls.
        std::string sink = "id=0x00D50000\nwrite=1\n";
        for (int i = 0; i < 9; ++i) sink += "mask" + std::to_string(i) + "=0xFFFFFFFF\n";
        if (!sinkRecord.empty()) sink += "record=" + sinkRecord + "\n";
        AddProbe("zsink.so", sink);
    }
    // The ASSERT leaves only this helper, as in StartWatching. The caller goes on unless it asks
    // HasFatalFailure itself.
    void Poke(uint32_t plugin) { ASSERT_TRUE(sim.sendPacket(plugin << 4, 1, 0, "")) << sim.lastError(); }
    bool WaitForSocket() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
        while (!dir.exists("busmon.sock")) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Starts dvr-monitor in the core's directory; pokes the ping probe until
    // the client shows its line, so that the client is known to be watching.
    // With `errorsFile`, its standard error goes there.
    void StartWatching(Child &monitor, std::vector<std::string> args, const std::string &errorsFile = "") {
        // The arguments must let the ping through, by its source 0x00D30000 or its class LOG.
        // Otherwise no ping line appears and the loop below gives up after 100 tries.
        ASSERT_TRUE(WaitForSocket()) << sim.consolePlain();
        args.insert(args.begin(), DVR_MONITOR_EXE);
        ASSERT_TRUE(monitor.Start(args, dir.path(), errorsFile));
        // One poke is not enough: a ping raised before the client is accepted does not reach it.
        // The number of pings in a run or a capture therefore varies, and the tests leave them out
        // of their exact comparisons.
        for (int i = 0; i < 100 && monitor.Output().find("ping") == std::string::npos; ++i) {
            Poke(kPing);
            monitor.WaitFor("ping", Ms(200));
        }
        ASSERT_NE(std::string::npos, monitor.Output().find("ping")) << monitor.Output() << sim.consolePlain();
    }
    // What the sink was given from the talker's sources, in order.
    std::vector<Seen> SinkSaw(const std::string &recordFile = "") const {
        std::vector<Seen> seen;
        const std::string text = recordFile.empty() ? dir.readFile("plugins/zsink.so.calls") : dir.readFile(recordFile);
        for (const std::string &line : LinesStartingWith(text, "write ")) {
            const std::string src = Field(line, "src");
            // Drops the pings, whose number varies, and whatever else the core or other plugins
            // raise. What remains is the talker's own events, the one it raises under the
            // stranger's id, and the responder's reply.
            if (src != HexId(kTalker) && src != HexId(kStranger) && src != HexId(kResponder)) continue;
            seen.push_back({Field(line, "class"), Field(line, "type"), src, Field(line, "req"), Field(line, "level"),
                            Field(line, "start"), Field(line, "len"), Field(line, "text")});
        }
        return seen;
    }
    // One run: the talker's events pass while dvr-monitor captures them.
    // Returns the live view's output.
    std::string CaptureTalker(const std::string &capture) {
        AddBusmon();
        AddProbes();
        StartRunning();
        Child monitor;
        StartWatching(monitor, {"--capture", capture, "--source", "0x00D10000", "--source", "0x00ABC000", "--source",
                            "0x00D40000", "--source", "0x00D30000"});
        // The empty string goes with a failure already recorded, so callers test HasFailure before
        // they use the result.
        if (HasFatalFailure()) return std::string();
        Poke(kTalker);
        // "talker done" is the talker's last event, so the ones before it have been raised by
        // then. The reply comes from another plugin and is waited for separately, as nothing here
        // fixes its place among them.
        EXPECT_TRUE(monitor.WaitFor("talker done", Ms(10000))) << monitor.Output();
        EXPECT_TRUE(monitor.WaitFor("req=42", Ms(10000))) << monitor.Output();
        // The core stops with the client still connected: the plugin's thread
        // ends, the client sees the end.
        EXPECT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();
        // The monitor ends with 1 when the core closes the connection, and with 0 when it is
        // stopped by SIGTERM, as other tests check. Finish also reads the closing message that the
        // next check looks for.
        EXPECT_EQ(1, monitor.Finish(Ms(10000))) << monitor.Output();
        EXPECT_NE(std::string::npos, monitor.Output().find("busmon.so closed the connection")) << monitor.Output();
        EXPECT_FALSE(dir.exists("busmon.sock")) << "the socket goes away at Close";
        return monitor.Output();
    }
    // Runs dvr-monitor to its end in the core's directory, where its default ./busmon.sock
    // resolves. Standard error is mixed into the returned text, so error messages can be checked
    // there. Use it only with options that make the program end by itself; otherwise the status is
    // -1000.
    std::string RunMonitor(std::vector<std::string> args, int *status = nullptr) {
        args.insert(args.begin(), DVR_MONITOR_EXE);
        Child child;
        EXPECT_TRUE(child.Start(args, dir.path()));
        const int exit = child.Finish(Ms(20000));
        if (status) *status = exit;
        return child.Output();
    }
    std::string Console() const { return sim.consolePlain(); }
};

// ---- The live view, JSON and the filters -----------------------------------------

// The line of the live view that shows `needle`.
std::string LineWith(const std::string &output, const std::string &needle) {
    // The first match wins, so a needle must not occur in an earlier line. An empty result stands
    // for "not shown".
    for (const std::string &line : Lines(output))
        if (line.find(needle) != std::string::npos) return line;
    return std::string();
}

TEST_F(BusmonTest, TheLiveViewShowsEachEventWithItsFieldsAndTheCaptureReadsTheSame) {
    const std::string capture = dir.abs("talker.cap");
    const std::string live = CaptureTalker(capture);
    ASSERT_FALSE(HasFailure());
    // Source names are the plugins' file names with the core's statistics,
    // their ids without.
    const std::string talker = live.find(" talker.so ") != std::string::npos ? "talker.so" : "0x00D10000";
    const std::string responder = talker == "talker.so" ? "responder.so" : "0x00D40000";
    // The lengths count the closing NUL: "disk almost full" has 16 characters and len=17, "from a
    // stranger" 15 and 16, "status ok" 9 and 10. Bits of a type without a name are shown as a
    // number after the named ones: 0x00ABCDEF without TEXT (0x2) leaves 0x00ABCDED.
    struct Case {
        const char *needle;  // what identifies the line
        std::vector<std::string> parts;
    } cases[] = {
        {"disk almost full", {" " + talker + " ", " LOG ", " TEXT ", " len=17 ", " req=0 ", " start=0 ", " level=50 "}},
        {" 000102030405060708090a0b0c0d0e0f...", {" " + talker + " ", " ROUTE1 ", " 0x00000021 ", " len=40 ", " req=0 "}},
        {" STREAM ", {" " + talker + " ", " CORE ", " len=20 ", " start=1 ", " 000102030405060708090a0b0c0d0e0f..."}},
        // Payloads that are text (zero-terminated here) as text.
        {" 0x00ABC000 ", {" ROUTE3 ", " TEXT|0x00ABCDED ", " len=16 ", " \"from a stranger\""}},
        {"req=42", {" " + responder + " ", " ROUTE4 ", " 0x00000005 ", " len=10 ", " \"status ok\""}},
    };
    // The live output and the capture read back go through the same table, so the file must keep
    // every field that the live view shows.
    for (const std::string &source : {live, RunMonitor({"--read", capture})}) {
        for (const Case &c : cases) {
            const std::string line = LineWith(source, c.needle);
            SCOPED_TRACE(line);
            ASSERT_FALSE(line.empty()) << c.needle << " not shown:\n" << source;
            // Checks the places of a time such as 12:34:56.789: a digit first, a colon at index 2,
            // the point at index 8.
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0])) && line[2] == ':' && line[8] == '.')
                << "starts with the time";
            for (const std::string &part : c.parts) EXPECT_NE(std::string::npos, line.find(part)) << part;
        }
        // The request itself goes only to the responder, not to the monitor.
        EXPECT_EQ(std::string::npos, source.find("status?")) << "no request";
    }
}

TEST_F(BusmonTest, JsonLinesParseAndFiltersSelectTheEvents) {
    const std::string capture = dir.abs("talker.cap");
    CaptureTalker(capture);
    ASSERT_FALSE(HasFailure());

    // --json: one object per line, every field of the event.
    int status = -1;
    // Keyed by text, so the pings fall together into one entry. The reply is stored a second time
    // under "reply", found by its request id, so that its own text can be checked rather than
    // assumed.
    std::map<std::string, std::map<std::string, std::string>> byText;
    for (const std::string &line : Lines(RunMonitor({"--read", capture, "--json"}, &status))) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(ParseJson(line, &m)) << line;
        if (m.count("text")) byText[m["text"]] = m;
        if (m["requestId"] == "42") byText["reply"] = m;
    }
    EXPECT_EQ(0, status);
    ASSERT_EQ(1u, byText.count("disk almost full"));
    // A std::map does not move its elements, so this reference stays good while later lines add
    // keys to byText.
    auto &log = byText["disk almost full"];
    EXPECT_EQ(std::to_string(kTalker), log["sourceId"]);
    EXPECT_EQ("64", log["class"]);
    EXPECT_EQ("LOG", log["classWords"]);
    EXPECT_EQ("2", log["type"]);
    EXPECT_EQ("TEXT", log["typeWords"]);
    EXPECT_EQ("50", log["level"]);
    // The length is that of the event, 17 with the NUL, while hex below holds only the first 16
    // bytes. The two differ whenever the display is cut.
    EXPECT_EQ("17", log["length"]);
    EXPECT_EQ("0", log["streamStart"]);
    EXPECT_EQ("6469736b20616c6d6f73742066756c6c", log["hex"]) << "16 bytes, as in the live view";
    ASSERT_EQ(1u, byText.count("reply"));
    EXPECT_EQ(std::to_string(kResponder), byText["reply"]["sourceId"]);
    EXPECT_EQ("16", byText["reply"]["class"]);
    EXPECT_EQ("status ok", byText["reply"]["text"]) << "a payload that is text, without its NUL";

    // --bytes with --json, as in the live view: hex and text cut to N, a log line's text whole.
    std::map<std::string, std::map<std::string, std::string>> cut;  // the talker's first event of each class
    for (const std::string &line : Lines(RunMonitor({"--read", capture, "--json", "--bytes", "4"}, &status))) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(ParseJson(line, &m)) << line;
        const bool talker = m["sourceId"] == std::to_string(kTalker) || m["sourceId"] == std::to_string(kStranger);
        // Keeps the first event of each class, so class 64 is "disk almost full" and not the later
        // "talker done". The source test keeps out the pings, which are also of class 64 and were
        // captured earlier.
        if (talker && !cut.count(m["class"])) cut[m["class"]] = m;
    }
    EXPECT_EQ(0, status);
    // With --bytes 4 the hex stops after "disk" (64 69 73 6b) while the log text stays whole. The
    // stranger's event of class 8 is not a log line, so its text is cut too, to "from".
    EXPECT_EQ("disk almost full", cut["64"]["text"]);
    EXPECT_EQ("6469736b", cut["64"]["hex"]);
    EXPECT_EQ("00010203", cut["2"]["hex"]) << "ROUTE1's 40 bytes";
    EXPECT_EQ(0u, cut["2"].count("text"));
    EXPECT_EQ("from", cut["8"]["text"]);
    EXPECT_EQ("66726f6d", cut["8"]["hex"]);
    const std::string few = RunMonitor({"--read", capture, "--bytes", "4"}, &status);
    EXPECT_NE(std::string::npos, LineWith(few, " 0x00ABC000 ").find(" \"from\"...")) << few;
    EXPECT_NE(std::string::npos, LineWith(few, " ROUTE1 ").find(" 00010203...")) << few;

    // Each filter, on the capture (the live view filters the same way).
    struct FilterCase {
        // --type wants all the given bits. 0x21 is 0x20 and 0x1: 0x00ABCDEF has both, while the
        // reply's type 0x5 has only 0x1 and is left out. --count counts events that pass the other
        // filters; otherwise the pings at the start of the capture would use it up.
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> shown;  // the talker's events that pass, by a part of their line
    };
    // Each case is checked against all six parts, so a filter that lets too much through fails
    // just as one that hides too much.
    const std::vector<std::string> all = {"disk almost full", "ROUTE1", "STREAM", "0x00ABC000", "req=42", "talker done"};
    const FilterCase cases[] = {
        {"class by name", {"--class", "LOG"}, {"disk almost full", "talker done"}},
        {"class by number", {"--class", "0x8"}, {"0x00ABC000"}},
        {"two classes", {"--class", "STREAM", "--class", "ROUTE4"}, {"STREAM", "req=42"}},
        {"type bits", {"--type", "0x21"}, {"ROUTE1", "0x00ABC000"}},  // 0x00ABCDEF has them too
        {"type by name", {"--type", "CORE"}, {"STREAM"}},
        {"source by id", {"--source", "0x00ABC000"}, {"0x00ABC000"}},
        {"source and class", {"--source", "0x00D10000", "--class", "LOG"}, {"disk almost full", "talker done"}},
        {"grep a log text", {"--grep", "almost"}, {"disk almost full"}},
        {"grep a payload", {"--grep", "stranger"}, {"0x00ABC000"}},
        {"grep with no match", {"--grep", "nothing like it"}, {}},
        {"count", {"--source", "0x00D10000", "--count", "2"}, {"disk almost full", "ROUTE1"}},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--read", capture};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = RunMonitor(args, &status);
        EXPECT_EQ(0, status) << out;
        for (const std::string &part : all) {
            const bool want = std::find(c.shown.begin(), c.shown.end(), part) != c.shown.end();
            // The part must be found exactly when the case lists it; comparing two booleans covers
            // both directions in one check.
            EXPECT_EQ(want, !LineWith(out, part).empty()) << part << "\n" << out;
        }
    }
    // Bad options and files: a clear line and a status, never a crash.
    const std::pair<std::vector<std::string>, int> bad[] = {
        {{"--class", "NOPE"}, 2}, {{"--count", "x"}, 2}, {{"--read", dir.abs("missing.cap")}, 1},
        {{"--read", dir.abs("plugins.xml")}, 1}, {{"--socket", dir.abs("no.sock")}, 1}};
    // Status 2 stands for an option value that cannot be understood, 1 for a file or socket that
    // cannot be used. A crash would give a negative status from Finish and fail the comparison.
    for (const auto &b : bad) {
        const std::string out = RunMonitor(b.first, &status);
        EXPECT_EQ(b.second, status) << out;
        EXPECT_NE(std::string::npos, out.find("dvr-monitor: ")) << out;
    }
}

// An idle bus: once connected, a line on standard error says so, in both
// forms; standard output holds the events alone (JSON lines with --json).
TEST_F(BusmonTest, OnAnIdleBusTheMonitorSaysItIsConnected) {
    AddBusmon();
    StartRunning();
    ASSERT_TRUE(WaitForSocket()) << Console();
    // No --socket is given, so this is the default path, relative to the directory the monitor is
    // started in.
    const std::string connected = "dvr-monitor: connected to ./busmon.sock, waiting for events\n";
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "text");
        // One file for each form, so the second round cannot be satisfied by the line that the
        // first one left.
        const std::string errors = json ? "json.errors" : "text.errors";
        Child monitor;
        std::vector<std::string> args = {DVR_MONITOR_EXE};
        if (json) args.push_back("--json");
        ASSERT_TRUE(monitor.Start(args, dir.path(), dir.abs(errors)));
        // The whole line, within a generous time; nothing is raised meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
        // Looks for the whole line with its line end, as the file may be read while the monitor is
        // still writing. The exact comparison after it then shows that nothing else went to
        // standard error.
        while (dir.readFile(errors).find(connected) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(connected, dir.readFile(errors));
        monitor.Signal(SIGTERM);
        EXPECT_EQ(0, monitor.Finish(Ms(10000))) << monitor.Output();
        EXPECT_EQ(std::string::npos, monitor.Output().find("connected")) << monitor.Output();
        for (const std::string &line : Lines(monitor.Output())) {
            std::map<std::string, std::string> m;
            if (json) {
                EXPECT_TRUE(ParseJson(line, &m)) << line;
            }
        }
    }
    EXPECT_EQ(0, StopWith()) << Console();
}

namespace {

// A capture file as dvr-monitor --capture writes it, with one event record
// per payload: class 0x8, type 0x21, request id i + 1; `lengths` gives the
// length the core saw when it is more than what was captured.
std::string CaptureOf(const std::vector<std::string> &payloads, const std::map<size_t, uint32_t> &lengths = {}) {
    namespace w = busmon::wire;
    std::string file(w::kFileHeaderBytes, '\0');
    // This pointer goes into the string's own buffer and is good only until file grows. The header
    // must be complete before the first record is appended.
    auto *header = reinterpret_cast<unsigned char *>(&file[0]);
    w::Put32(header, w::kMagic);
    w::Put16(header + 4, w::kVersion);
    w::Put16(header + 6, static_cast<uint16_t>(w::kFileHeaderBytes));
    w::Put64(header + 8, 1700000000000000000ull);
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The fixed part starts as zeros, so event fields that are not set below, such as the
        // level, read as 0.
        std::string record(w::kHeaderBytes + w::kEventBody, '\0');
        auto *r = reinterpret_cast<unsigned char *>(&record[0]);
        // The size in the record header covers the header, the fixed event fields and the payload.
        // A reader needs it to find the next record, as payloads follow without padding.
        w::PutHeader(r, static_cast<uint32_t>(record.size() + payloads[i].size()), w::kEvent);
        unsigned char *b = r + w::kHeaderBytes;
        w::Put64(b + w::kEventTime, 1700000000000000000ull + i);
        w::Put64(b + w::kEventSequence, i);
        w::Put32(b + w::kEventSource, kTalker);
        w::Put32(b + w::kEventRequest, static_cast<uint32_t>(i + 1));
        w::Put32(b + w::kEventClass, 0x8);
        w::Put32(b + w::kEventType, 0x21);
        // The two lengths differ only for events listed in lengths. An entry of 5000 with the
        // payload "begin" gives length 5000 and captured 5, which is an event that the plugin cut
        // short.
        const auto length = lengths.find(i);
        w::Put32(b + w::kEventLength, length != lengths.end() ? length->second : static_cast<uint32_t>(payloads[i].size()));
        w::Put32(b + w::kEventCaptured, static_cast<uint32_t>(payloads[i].size()));
        file += record + payloads[i];
    }
    return file;
}

}  // namespace

// Which payloads are shown as text (printable ASCII with tabs and line
// ends, a NUL only at the end), in the live view's form and in JSON; any
// other in hex; --bytes cuts both.
TEST_F(BusmonTest, PayloadsThatAreTextAreShownAsText) {
    // The defaults under test are 160 characters of text but only 16 bytes of hex, so the 300-byte
    // row is cut at a different place in each.
    const std::string longText(300, 'x'), shownText = longText.substr(0, 160);
    std::string xs;  // 16 bytes of 'x' in hex
    for (int i = 0; i < 16; ++i) xs += "78";
    const struct {
        const char *what;
        // Payloads with a NUL are built with an explicit length, since a plain literal would end
        // at the first NUL. The control byte row splits its literal because c is a hex digit:
        // "\x01ctrl" would be read as \x01c and not as byte 1 followed by "ctrl".
        std::string payload;
        uint32_t length;   // 0: the payload's own
        std::string line;  // how the live view's line ends
        // Decides whether the JSON has a "text" member at all. A lone NUL is a text and must give
        // an empty member, while a payload shown in hex must have none.
        bool isText;
        std::string text;  // JSON "text"
        std::string hex;   // JSON "hex"
    } rows[] = {
        {"text", "plain text", 0, " \"plain text\"", true, "plain text", "706c61696e2074657874"},
        {"zero-terminated", std::string("with a NUL\0", 11), 0, " \"with a NUL\"", true, "with a NUL",
         "776974682061204e554c00"},
        {"tab, line end, quote", "a\tb\nc \"q\" \\", 0, " \"a\\tb\\nc \\\"q\\\" \\\\\"", true, "a\tb\nc \"q\" \\",
         "6109620a6320227122205c"},
        {"an empty text", std::string("\0", 1), 0, " \"\"", true, "", "00"},
        {"a NUL inside", std::string("two\0nuls\0", 9), 0, " 74776f006e756c7300", false, "", "74776f006e756c7300"},
        {"a control byte", "\x01" "ctrl", 0, " 016374726c", false, "", "016374726c"},
        {"UTF-8", "caf\xC3\xA9", 0, " 636166c3a9", false, "", "636166c3a9"},
        {"longer than the default", longText, 0, " \"" + shownText + "\"...", true, shownText, xs},
        {"cut by the plugin's snap length", "begin", 5000, " \"begin\"...", true, "begin", "626567696e"},
    };
    std::vector<std::string> payloads;
    std::map<size_t, uint32_t> lengths;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        payloads.push_back(rows[i].payload);
        if (rows[i].length) lengths[i] = rows[i].length;
    }
    dir.writeFile("made.cap", CaptureOf(payloads, lengths));
    int status = -1;
    const std::string text = RunMonitor({"--read", dir.abs("made.cap")}, &status);
    EXPECT_EQ(0, status) << text;
    std::map<std::string, std::map<std::string, std::string>> json;  // by request id
    for (const std::string &line : Lines(RunMonitor({"--read", dir.abs("made.cap"), "--json"}, &status))) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(ParseJson(line, &m)) << line;
        json[m["requestId"]] = m;
    }
    EXPECT_EQ(0, status);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.what);
        const std::string id = std::to_string(i + 1);
        // Request ids are the row index plus 1. The spaces round the number keep req=1 from
        // matching a longer number that begins with 1.
        const std::string line = LineWith(text, " req=" + id + " ");
        // Must stop the test here: with a line shorter than the expected ending, the subtraction
        // in the next check would wrap round and substr would throw.
        ASSERT_GE(line.size(), row.line.size()) << text;
        EXPECT_EQ(row.line, line.substr(line.size() - row.line.size())) << line;
        auto &m = json[id];
        EXPECT_EQ(row.isText ? 1u : 0u, m.count("text")) << m["text"];
        if (row.isText) {
            EXPECT_EQ(row.text, m["text"]);
        }
        EXPECT_EQ(row.hex, m["hex"]);
    }
    // --bytes N cuts the text and the hex of both forms alike.
    const std::string few = RunMonitor({"--read", dir.abs("made.cap"), "--bytes", "3"}, &status);
    // Row 1, "plain text", is cut to "pla". Row 6 is shown in hex, so 3 bytes become 016374. In
    // both the dots tell that more followed.
    EXPECT_NE(std::string::npos, LineWith(few, " req=1 ").find(" \"pla\"...")) << few;
    EXPECT_NE(std::string::npos, LineWith(few, " req=6 ").find(" 016374...")) << few;
    for (const std::string &line : Lines(RunMonitor({"--read", dir.abs("made.cap"), "--json", "--bytes", "3"}, &status))) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(ParseJson(line, &m)) << line;
        // Three bytes are at most six hex digits.
        EXPECT_LE(m["hex"].size(), 6u) << line;
        if (m.count("text")) {
            EXPECT_LE(m["text"].size(), 3u) << line;
        }
    }
}

// ---- A slow client --------------------------------------------------------------

TEST_F(BusmonTest, ASlowClientIsToldOfItsDropsWhileTheBusGoesOnAtFullRate) {
    // Made to overflow: the flood is 3000 events of 1000 bytes, about 3 MB, against a client
    // buffer of 16K, which holds 16 such payloads at most. At 1000 bytes each event stays under
    // the snap length of 1024.
    AddBusmon("<busmon snapLength=\"1024\" clientBuffer=\"16K\"/>\n");
    AddProbes();
    AddProbe("flood.so", "id=0x00D60000\non=packet raise class=0x2 type=0x21 len=1000 count=3000\n");
    StartRunning();
    Child monitor;
    // The class LOG is there for the pings, which StartWatching and the end of this test need.
    // Standard error goes to a file because every line of the output is parsed as JSON below.
    StartWatching(monitor, {"--json", "--class", "ROUTE1", "--class", "LOG"}, dir.abs("monitor.errors"));
    ASSERT_FALSE(HasFatalFailure());
    // A stopped process keeps its socket open but reads nothing, so the data has to pile up on the
    // plugin's side. SIGCONT later lets it catch up.
    monitor.Signal(SIGSTOP);  // a client that reads nothing for a while
    Poke(0x00D60000);
    // Every event reaches the other consumer: the bus does not wait for the client.
    const auto floodSeen = [&] {
        size_t n = 0;
        for (const std::string &line : Calls("zsink.so", "write"))
            if (Field(line, "src") == "0xd60000") ++n;
        return n;
    };
    for (int i = 0; i < 500 && floodSeen() < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(Ms(20)));
    // This is checked while the monitor is still stopped. Were the bus to wait for its client, the
    // sink would not reach 3000.
    EXPECT_EQ(3000u, floodSeen());
    monitor.Signal(SIGCONT);
    EXPECT_TRUE(monitor.WaitFor("\"dropped\"", Ms(10000))) << monitor.Output().substr(0, 2000);
    // A ping raised after the flood comes after the last drop count.
    const auto pings = [&] { return harness::ParentSim::countOccurrences(monitor.Output(), "\"text\":\"ping\""); };
    for (int i = 0; i < 100 && pings() < 2; ++i) {
        Poke(kPing);
        monitor.ReadFor(Ms(200));
    }
    EXPECT_GE(pings(), 2) << monitor.Output().substr(0, 2000);
    monitor.Signal(SIGTERM);
    EXPECT_EQ(0, monitor.Finish(Ms(10000)));
    uint64_t shown = 0, dropped = 0, forClient = 0;
    for (const std::string &line : Lines(monitor.Output())) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(ParseJson(line, &m)) << line;
        if (m.count("dropped")) {
            // Assigned, not added up: the values of the last such line stand, so each line is
            // taken as a running total.
            dropped = std::strtoull(m["dropped"].c_str(), nullptr, 10);
            forClient = std::strtoull(m["droppedForClient"].c_str(), nullptr, 10);
        } else if (m["sourceId"] == std::to_string(0x00D60000u)) {
            ++shown;
        }
    }
    EXPECT_GT(forClient, 0u) << "the client's own buffer overflowed";
    EXPECT_LT(shown, 3000u);
    // At least 3000 rather than exactly, as the drop count is not split by source and may include
    // other events than the flood's.
    EXPECT_GE(shown + dropped, 3000u) << "every flood event was shown or counted as dropped";
    EXPECT_EQ(0, StopWith()) << Console();
}

// ---- Replay -------------------------------------------------------------------------

TEST_F(BusmonTest, AReplayedCaptureGivesTheSameEventsToAConsumer) {
    const std::string capture = dir.abs("talker.cap");
    CaptureTalker(capture);
    ASSERT_FALSE(HasFailure());
    // Taken from the first run's sink; the replay writes to a file of its own, so the two records
    // do not mix.
    const std::vector<Seen> original = SinkSaw();
    ASSERT_EQ(6u, original.size()) << "the talker's five events and the reply";

    // The replay run: dvr-parent-sim with only the sink, recording into this directory.
    dir.mkdir("replay");
    // The replayed core has its own plugin directory, with the sink and without the talker or the
    // responder. Whatever the sink records there under their ids can only come from the capture.
    std::string sink = "id=0x00D50000\nwrite=1\nrecord=" + dir.abs("replay.calls") + "\n";
    for (int i = 0; i < 9; ++i) sink += "mask" + std::to_string(i) + "=0xFFFFFFFF\n";
    dir.addPlugin(Fixture("probe"), "zsink.so", sink, "replay");
    // --stop-after takes seconds: Ms(3000) / 1000.0 turns the test's milliseconds into them, 3000
    // becoming 3.
    std::vector<std::string> args = {DVR_PARENT_SIM_EXE, "--core", CoreExe(), "--plugins", dir.abs("replay"),
                                     "--replay", capture, "--replay-plugin", DVR_SIM_REPLAY, "--no-stdin",
                                     "--stop-after", std::to_string(Ms(3000) / 1000.0)};
    if (Emulated()) {
        std::string emulator;
        for (const std::string &word : Emulator()) emulator += (emulator.empty() ? "" : " ") + word;
        // Start already puts the emulator before dvr-parent-sim. The simulator launches the core
        // itself and needs the same words again, joined with spaces into one argument. They go
        // after args[0], the program's name.
        args.insert(args.begin() + 1, {"--emulator", emulator});
    }
    Child replay;
    ASSERT_TRUE(replay.Start(args, dir.path()));
    EXPECT_EQ(0, replay.Finish(Ms(60000))) << replay.Output();
    // A reply outside a request thread is refused, as the core refuses any.
    EXPECT_NE(std::string::npos, replay.Output().find("(1 refused by the core, 0 not replayable)")) << replay.Output();

    // The reply with req=42 is the one refused in the replay, so only the events without a request
    // id are expected: the talker's five, in their first order.
    std::vector<Seen> expected;
    for (const Seen &s : original)
        if (s.req == "0") expected.push_back(s);
    const std::vector<Seen> replayed = SinkSaw("replay.calls");
    // Stops the test when the counts differ, as the loop below uses one index for both vectors.
    ASSERT_EQ(expected.size(), replayed.size()) << replay.Output();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], replayed[i]) << "event " << i;
}

// ---- Security -----------------------------------------------------------------------

// Connects to `path` as user `uid` in a child and sends a live request.
// Returns "refused-connect" when connect fails with EACCES, "closed" when the
// plugin closes without a word, "answered" when it sends a record.
std::string ConnectAs(uid_t uid, gid_t gid, const std::string &path, int timeoutMs) {
    // Giving up root cannot be undone in a process, so a forked child does it and sends its
    // verdict back as one letter through a pipe. The test process stays root for its later steps.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        char verdict = '?';
        // The order counts: once setuid has dropped root, the process may no longer change its
        // groups. With root's extra groups kept, the child would not have the plain rights of the
        // other user.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) verdict = 'u';
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // A child that could not change its user must not connect. It would do so with the wrong
        // rights and give a verdict about them.
        if (verdict == 'u') {
        } else if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            // Only EACCES counts as refused by the file's mode. Any other failure, such as a
            // missing socket, gives "other c" and fails the test's comparison.
            verdict = errno == EACCES ? 'a' : 'c';
        } else {
            // A request is 16 bytes: the record header in the first 8, then the magic at 8, the
            // version at 12 and the kind of request at 14.
            unsigned char request[16];
            busmon::wire::PutHeader(request, sizeof request, busmon::wire::kRequest);
            busmon::wire::Put32(request + 8, busmon::wire::kMagic);
            busmon::wire::Put16(request + 12, busmon::wire::kVersion);
            busmon::wire::Put16(request + 14, busmon::wire::kLive);
            // MSG_NOSIGNAL turns a write to a closed connection into an error. SIGPIPE would
            // otherwise kill the child before it could report "closed".
            if (::send(fd, request, sizeof request, MSG_NOSIGNAL) < 0) { /* the plugin may have closed already */ }
            pollfd p{fd, POLLIN, 0};
            char byte;
            // Readable means either data or the end of the connection, and recv tells which: a
            // byte is an answer, 0 or an error means that the plugin hung up.
            if (::poll(&p, 1, timeoutMs) <= 0) verdict = 't';
            else verdict = ::recv(fd, &byte, 1, 0) > 0 ? 'y' : 'n';
        }
        if (::write(fds[1], &verdict, 1) != 1) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char verdict = '?';
    pollfd p{fds[0], POLLIN, 0};
    // Waits 2 seconds longer than the child's own poll, so a child that got no answer can still
    // report 't'. The kill and waitpid below then clean up a child that hangs as well as one that
    // has finished.
    if (::poll(&p, 1, timeoutMs + 2000) > 0 && ::read(fds[0], &verdict, 1) != 1) verdict = '?';
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    switch (verdict) {
    case 'a': return "refused-connect";
    case 'n': return "closed";
    case 'y': return "answered";
    case 't': return "no answer";
    case 'u': return "cannot become the user";
    default: return std::string("other ") + verdict;
    }
}

TEST_F(BusmonTest, TheSocketIsTheCoreUsersAloneByItsModeAndByThePeerCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    AddBusmon();
    AddProbes();
    // Without this, connect could fail with EACCES because of the directory. The first check would
    // then pass for the wrong reason, and the later ones could not reach the peer check.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755)) << "others may reach the directory";
    StartRunning();
    ASSERT_TRUE(WaitForSocket()) << Console();
    const std::string path = dir.abs("busmon.sock");
    struct stat info;
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask 07777 leaves out the file type but keeps the special bits, so the mode must be
    // exactly 0600.
    EXPECT_EQ(0600u, info.st_mode & 07777);

    EXPECT_EQ("answered", ConnectAs(0, 0, path, Ms(5000))) << "root may watch";
    EXPECT_EQ("refused-connect", ConnectAs(nobody->pw_uid, nobody->pw_gid, path, Ms(5000))) << "the mode keeps others out";
    // With the mode opened up by hand, the peer check still refuses them.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
    // The mode no longer stops connect here, so the expected answer changes from "refused-connect"
    // to "closed": the connection is made and the plugin ends it without sending a byte.
    for (int i = 0; i < 3; ++i) EXPECT_EQ("closed", ConnectAs(nobody->pw_uid, nobody->pw_gid, path, Ms(5000))) << "attempt " << i;
    EXPECT_TRUE(sim.waitForConsolePlain("busmon: refused a client of user " + std::to_string(nobody->pw_uid), Ms(5000)))
        << Console();
    // Root is still served after the refusals, so turning a client away does not stop the plugin
    // from accepting others.
    EXPECT_EQ("answered", ConnectAs(0, 0, path, Ms(5000)));
    EXPECT_EQ(0, StopWith()) << Console();
    // Three, not four: the attempt that failed on the file's mode did not get as far as the
    // plugin, so it is not in its count.
    EXPECT_NE(std::string::npos, Console().find(" refused=3")) << Console();
}

// ---- Settings -------------------------------------------------------------------------

struct SettingsCase {
    const char *name;
    const char *xml;
    // Compared right after "busmon.so: ", the full path and ": ", so it must be the beginning of
    // the message and not a part from its middle.
    const char *line;  // what the level-100 line says
};

// GoogleTest picks this up to print a case by its name rather than by the raw bytes of the struct.
void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

class BusmonSettingsTest : public BusmonTest, public ::testing::WithParamInterface<SettingsCase> {};

// The bad setting costs only the plugin: it is not opened and makes no socket, while the core runs
// on and still stops with status 0.
TEST_P(BusmonSettingsTest, ABadValueIsNamedAndOpenFails) {
    AddBusmon(GetParam().xml);
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("busmon.so: not opened", Ms(10000))) << Console();
    EXPECT_NE(std::string::npos, Console().find("busmon.so: " + dir.abs("busmon.xml") + ": " + GetParam().line))
        << "the file by its full path\n" << Console();
    EXPECT_FALSE(dir.exists("busmon.sock"));
    EXPECT_EQ(0, StopWith()) << Console();
}

// GoogleTest builds the test names from the last argument, so each name must be unique and made of
// letters, digits and underscores. The ring case sets two values that are valid alone but clash: a
// ring of 65536 bytes cannot hold an event of up to 1048576.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusmonSettingsTest,
    ::testing::Values(SettingsCase{"unknownKey", "<busmon snaplen=\"10\"/>", "snaplen: unknown key"},
                      SettingsCase{"notANumber", "<busmon snapLength=\"lots\"/>", "snapLength: \"lots\" is not"},
                      SettingsCase{"tooManyClients", "<busmon maxClients=\"65\"/>", "maxClients: \"65\" is not"},
                      SettingsCase{"ringTooSmall", "<busmon ringBytes=\"64K\" snapLength=\"1M\"/>", "ringBytes: "},
                      SettingsCase{"wrongRoot", "<monitor/>", "the root element is not <busmon>"}),
    [](const ::testing::TestParamInfo<SettingsCase> &info) { return std::string(info.param.name); });

// ---- Statistics -----------------------------------------------------------------------

TEST_F(BusmonTest, StatsShowTheCountsOfWhatTheProbesRaisedAndWereGiven) {
    AddBusmon();
    AddProbes();
    // The four stream events come without start=1, so the core refuses them. The flood thus gives
    // both kinds of count: 250 accepted and 4 refused as not-started.
    AddProbe("flood.so", "id=0x00D60000\non=packet raise class=0x2 type=0x21 len=100 count=250\n"
                         "on=packet raise class=0x1 type=0x01000000 len=10 count=4\n");
    StartRunning();
    ASSERT_TRUE(WaitForSocket()) << Console();
    Poke(0x00D60000);
    const auto sinkSaw = [&] {
        size_t n = 0;
        for (const std::string &line : Calls("zsink.so", "write"))
            if (Field(line, "src") == "0xd60000") ++n;
        return n;
    };
    // This wait counts every write the sink got, whatever its source. The loop after it counts the
    // flood's alone, and the statistics are read only once all 250 have arrived.
    ASSERT_TRUE(WaitForCalls("zsink.so", "write", 250, Ms(10000)));
    for (int i = 0; i < 200 && sinkSaw() < 250; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(Ms(20)));
    ASSERT_EQ(250u, sinkSaw());
    int status = -1;
    const std::string out = RunMonitor({"--stats", "--json"}, &status);
    ASSERT_EQ(0, status) << out;
    std::map<std::string, std::map<std::string, std::string>> rows;
    for (const std::string &line : Lines(out)) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(ParseJson(line, &m)) << line;
        rows[m["name"]] = m;
    }
    ASSERT_EQ(1u, rows.count("flood.so")) << out;
    auto &flood = rows["flood.so"];
    EXPECT_EQ(std::to_string(0x00D60000u), flood["pluginId"]);
    EXPECT_EQ("250", flood["accepted"]) << "the 250 events of class 0x2; the stream events had no start marker";
    // ParseJson keeps nested objects as their text, so the counts inside are looked up as text and
    // depend on the order in which the members are written.
    EXPECT_NE(std::string::npos, flood["raised"].find("\"ROUTE1\":{\"ok\":250,")) << flood["raised"];
    EXPECT_NE(std::string::npos, flood["refused"].find("\"not-started\":4")) << flood["refused"];
    ASSERT_EQ(1u, rows.count("zsink.so"));
    // Counted after the statistics were fetched. The sink may have been given more events in
    // between, so this number is an upper limit and not an exact match.
    const size_t sinkWrites = Calls("zsink.so", "write").size();
    EXPECT_LE(std::strtoull(rows["zsink.so"]["delivered"].c_str(), nullptr, 10), sinkWrites);
    EXPECT_GE(std::strtoull(rows["zsink.so"]["delivered"].c_str(), nullptr, 10), 250u + 1u);
    // The table shows the same rows.
    const std::string table = RunMonitor({"--stats"}, &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, LineWith(table, "flood.so ").find("0x00D60000")) << table;
    EXPECT_NE(std::string::npos, table.find("flood.so raised: STREAM not-started=4; ROUTE1 ok=250")) << table;
    EXPECT_EQ(0, StopWith()) << Console();
}

}  // namespace

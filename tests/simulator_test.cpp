// dvr-parent-sim as a user runs it: the real executable (emulated in
// emulated builds, where it runs the core emulated too, through --emulator),
// with probe plugins that record what reaches them into this test's
// directory, packets files, and a pipe to its standard input.
#include "core_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace dvrtest;

namespace {

using Clock = std::chrono::steady_clock;

const char kProbeRx[] = "id=0x60000\n";

int MsSince(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A number of seconds for the simulator's command line.
std::string SecondsArg(int milliseconds) { return std::to_string(milliseconds / 1000.0); }

// The command word of a probe's "ioctl" record of a parent packet (hdr=len,target,command,fourth).
std::string PacketCommand(const std::string &record) {
    const std::string hdr = Field(record, "hdr");
    const size_t first = hdr.find(',');
    const size_t second = first == std::string::npos ? first : hdr.find(',', first + 1);
    const size_t third = second == std::string::npos ? second : hdr.find(',', second + 1);
    return third == std::string::npos ? std::string() : hdr.substr(second + 1, third - second - 1);
}

class SimulatorTest : public CoreTest {
protected:
    // Adds a probe to the plugin directory the simulator copies from; it
    // records into plugins/<fileName>.calls of this test's directory, which
    // Calls() reads.
    void AddSourceProbe(const std::string &fileName, const std::string &conf) {
        source.addPlugin(Fixture("probe"), fileName, conf + "record=" + dir.abs("plugins/" + fileName + ".calls") + "\n");
    }

    // The parent packets (IOCTL code 4) the probe received, in order.
    std::vector<std::string> Packets(const std::string &fileName) const {
        std::vector<std::string> packets;
        for (const std::string &line : Calls(fileName, "ioctl"))
            if (Field(line, "code") == "4") packets.push_back(line);
        return packets;
    }

    // Waits until the probe has received `count` parent packets.
    bool WaitForPackets(const std::string &fileName, size_t count, int timeoutMs) const {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Packets(fileName).size() < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The simulator's command line, emulator first, with the core, the
    // emulator for the core and the plugin directory, then args.
    std::vector<std::string> Command(const std::vector<std::string> &args) const {
        std::vector<std::string> command = Emulator();
        command.push_back(DVR_PARENT_SIM_EXE);
        command.insert(command.end(), {"--core", CoreExe(), "--plugins", source.abs("plugins")});
        if (Emulated()) {
            std::string words;
            for (const std::string &word : Emulator()) words += (words.empty() ? "" : " ") + word;
            command.insert(command.end(), {"--emulator", words});
        }
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    // Starts the simulator (a fresh one each call) with standard input from
    // /dev/null, ParentSim's default, or through `sh -c script` with the
    // command as "$@" and the script's $0 set to `zero`: the script sets up
    // standard input. pty: the shell's standard output is a terminal, its
    // controlling terminal.
    void StartSimulator(const std::vector<std::string> &args, const std::string &script = "",
                        const std::string &zero = "sh", bool pty = false) {
        harness::LaunchOptions options;
        options.workDir = dir.path();
        options.consolePty = pty;
        options.withPipe = false;
        options.env = env;
        const std::vector<std::string> command = Command(args);
        if (script.empty()) {
            options.executable = command[0];
            options.args.assign(command.begin() + 1, command.end());
        } else {
            options.executable = "/bin/sh";
            options.args = {"-c", script, zero};
            options.args.insert(options.args.end(), command.begin(), command.end());
        }
        simulator.reset(new harness::ParentSim);
        ASSERT_TRUE(simulator->start(options)) << simulator->lastError();
    }

    // What the simulator wrote: its standard output (the core's console
    // without SGR sequences, the messages) and its notes on standard error.
    std::string Console() const { return simulator->consolePlain(); }
    std::string Notes() const { return simulator->stderrText(); }
    std::string Output() const { return Console() + "\n--- notes:\n" + Notes(); }
    bool WaitConsole(const std::string &needle, int timeoutMs) {
        return simulator->waitForConsolePlain(needle, timeoutMs);
    }
    bool WaitNote(const std::string &needle, int timeoutMs) { return simulator->waitForStderr(needle, timeoutMs); }

    // The simulator's exit status (the core's), 1000 when it has not exited in time.
    int SimulatorExit(int timeoutMs) {
        int status = 0;
        return simulator->waitExit(timeoutMs, &status) ? status : 1000;
    }
    // Stops the run as Ctrl-C would: the simulator forwards SIGTERM to the core.
    int Interrupt() {
        if (!simulator->signal(SIGTERM)) return 1001;
        return SimulatorExit(Ms(20000));
    }

    // The plugin directory the simulator copies from.
    harness::CoreDir source{std::string(), true};
    std::unique_ptr<harness::ParentSim> simulator;
    std::vector<std::string> env;  // the simulator's environment; empty: this one's
};

// This process's environment without NAME, with `extra` added.
std::vector<std::string> EnvironmentWithout(const std::string &name, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind(name + "=", 0) != 0) entries.push_back(*entry);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The core's console keeps its colours on a terminal alone, and not with
// NO_COLOR set: in a pipe, or with NO_COLOR, not one escape sequence.
TEST_F(SimulatorTest, TheCoresColoursReachATerminalOnlyAndNotWithNoColor) {
    AddSourceProbe("rx.so", kProbeRx);
    const struct {
        const char *what;
        bool terminal;
        const char *noColor;  // nullptr: not set
        bool colours;
    } rows[] = {
        {"a pipe", false, nullptr, false},
        {"a terminal", true, nullptr, true},
        {"a terminal with NO_COLOR=1", true, "1", false},
        {"a terminal with NO_COLOR empty", true, "", true},  // set to nothing counts as not set
        {"a pipe with NO_COLOR=1", false, "1", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        env = row.noColor ? EnvironmentWithout("NO_COLOR", {std::string("NO_COLOR=") + row.noColor})
                          : EnvironmentWithout("NO_COLOR");
        StartSimulator({"--no-stdin"}, "", "sh", row.terminal);
        // The core's start line comes through, plain or in colour.
        ASSERT_TRUE(WaitConsole(" core   successfully started core version ", Ms(20000))) << Output();
        ASSERT_EQ(0, Interrupt()) << Output();
        const std::string raw = simulator->console();
        EXPECT_EQ(row.colours, raw.find("\033[") != std::string::npos) << raw;
        if (row.colours) {
            EXPECT_NE(std::string::npos, raw.find("\033[36m core  \033[0m successfully started")) << raw;
        }
    }
}

TEST_F(SimulatorTest, SendsPacketsFromTheCommandLineAndAFileAfterOpenEachNotBeforeItsTime) {
    AddSourceProbe("rx.so", "id=0x50000\n");
    // Opened before rx.so (loaded first), and slowly: a packet sent before
    // the core is up would reach rx.so before its Open.
    AddSourceProbe("a-slow.so", "id=0x40000\non=open sleep ms=" + std::to_string(Ms(1000)) + "\n");
    dir.writeFile("packets.txt", "# id command text\n@2 0x50000 0x23 from the file at two\n"
                                 "0x50000 0x21 from the file\n\n327680 34\n");
    const int stopAt = 2000 + Ms(3000);
    const Clock::time_point started = Clock::now();
    // Without a terminal the core prints no start line: plugins.xml tells it is up.
    StartSimulator({"--no-pty", "--packet-at", "1:0x50000:0x24:at one", "--packet", "0x50000:0x20:from the command line",
                    "--packets", dir.abs("packets.txt"), "--stop-after", SecondsArg(stopAt)});
    // When each packet first shows in the record: never before the simulator's
    // start plus its time, so never before this test's start plus its time.
    std::map<std::string, int> seenAt;
    const Clock::time_point deadline = started + std::chrono::milliseconds(stopAt + Ms(20000));
    while (Packets("rx.so").size() < 5 && Clock::now() < deadline) {
        for (const std::string &packet : Packets("rx.so")) seenAt.emplace(PacketCommand(packet), MsSince(started));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const std::string &packet : Packets("rx.so")) seenAt.emplace(PacketCommand(packet), MsSince(started));
    ASSERT_EQ(0, SimulatorExit(Ms(30000))) << Output();

    const std::vector<std::string> records = Calls("rx.so");
    const std::vector<std::string> packets = Packets("rx.so");
    ASSERT_EQ(5u, packets.size()) << dir.readFile("plugins/rx.so.calls") << Output();
    const std::vector<std::string> expected = {"0x20", "0x21", "0x22", "0x24", "0x23"};  // untimed in order, then by time
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(expected[i], PacketCommand(packets[i])) << packets[i];
    EXPECT_EQ("from the command line", Field(packets[0], "text"));
    EXPECT_EQ("16", Field(packets[2], "len")) << "a packet without text is its header alone";
    EXPECT_EQ("at one", Field(packets[3], "text"));
    EXPECT_EQ("from the file at two", Field(packets[4], "text"));
    EXPECT_GE(seenAt["0x24"], 1000);
    EXPECT_GE(seenAt["0x23"], 2000);
    // Each packet after Open.
    size_t open = records.size(), firstPacket = records.size();
    for (size_t i = records.size(); i-- > 0;) {
        if (records[i].compare(0, 5, "open ") == 0) open = i;
        if (records[i] == packets[0]) firstPacket = i;
    }
    ASSERT_LT(open, records.size()) << dir.readFile("plugins/rx.so.calls");
    EXPECT_LT(open, firstPacket) << dir.readFile("plugins/rx.so.calls");
}

TEST_F(SimulatorTest, TypedLinesAreSentWhileTheCoreRunsAndTheEndOfInputEndsOnlyTheReading) {
    AddSourceProbe("rx.so", kProbeRx);
    const std::string fifo = dir.abs("stdin.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600)) << std::strerror(errno);
    StartSimulator({"--ballast", DVR_SIM_BALLAST}, "exec \"$@\" <\"$0\"", fifo);
    // The reading end opens when the shell redirects; until then ENXIO.
    int typing = -1;
    for (const Clock::time_point until = Clock::now() + std::chrono::milliseconds(Ms(10000));
         typing < 0 && Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        typing = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(typing, 0) << std::strerror(errno) << Output();
    ::signal(SIGPIPE, SIG_IGN);  // a simulator that ended early fails the writes, not this test
    auto type = [&](const std::string &line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(typing, bytes.data(), bytes.size())) << Output();
    };

    ASSERT_TRUE(WaitNote("the core is up", Ms(20000))) << Output();
    type("0x60000 0x30 typed while it runs");
    ASSERT_TRUE(WaitForPackets("rx.so", 1, Ms(10000))) << Output();
    EXPECT_EQ("typed while it runs", Field(Packets("rx.so").at(0), "text"));
    type("help");
    EXPECT_TRUE(WaitNote("throttle on [MIB]", Ms(10000))) << Output();
    type("0x60000 not-a-number");
    EXPECT_TRUE(WaitNote("stdin:3: not a packet", Ms(10000))) << Output();
    type("throttle on 210");
    EXPECT_TRUE(WaitConsole("ballast: holding 210 MiB resident", Ms(10000))) << Output();
    EXPECT_TRUE(WaitConsole("available system memory is low, throttling video", Ms(10000))) << Output();
    type("throttle off");
    EXPECT_TRUE(WaitConsole("ballast: gave back 210 MiB", Ms(10000))) << Output();
    ::close(typing);
    ASSERT_TRUE(WaitNote("standard input ended", Ms(10000))) << Output();

    // The run goes on after the end of input: the simulator is still there
    // to forward the signal that stops the core.
    ASSERT_EQ(0, Interrupt()) << Output();
    EXPECT_NE(std::string::npos, Notes().find("forwarding Terminated to the core")) << Output();
    EXPECT_EQ(1u, Packets("rx.so").size()) << "the words are not packets";
    EXPECT_EQ(1u, Calls("rx.so", "close").size());
}

TEST_F(SimulatorTest, RunsTheSameWithStandardInputFromDevNullClosedOrATerminalInTheForegroundOrBackground) {
    AddSourceProbe("rx.so", kProbeRx);
    const struct {
        const char *what;
        const char *script;  // runs the simulator ("$@"); $0 is a terminal's name
        bool typed;          // the line waiting on the terminal is read and sent
    } rows[] = {
        {"from /dev/null", "exec \"$@\" </dev/null", false},
        {"closed", "exec \"$@\" <&-", false},
        // The shell makes the terminal its controlling terminal and standard input.
        {"a terminal it runs in the foreground of", "exec 0<>\"$0\"; exec \"$@\"", true},
        // Job control on: the simulator's process group is not the terminal's
        // foreground group; a read would stop it (SIGTTIN).
        {"a terminal it runs in the background of", "exec 0<>\"$0\"; set -m; \"$@\" & wait $!", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(dir.abs("plugins/rx.so.calls").c_str());
        // A terminal with a typed line waiting: the test holds the master.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(0, ::grantpt(master));
        ASSERT_EQ(0, ::unlockpt(master));
        const std::string terminal = ::ptsname(master);
        const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0) << std::strerror(errno);
        const std::string line = "0x60000 0x41 typed\n";
        ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(master, line.data(), line.size()));
        // The stop (a packet the core keeps) goes after the typed line, which waits from the start.
        StartSimulator({"--packet", "0x60000:0x40:untimed", "--packet-at", SecondsArg(Ms(1000)) + ":0x60000:8"},
                       row.script, terminal);
        const int status = SimulatorExit(Ms(30000));
        ::close(slave);
        ::close(master);
        ASSERT_EQ(0, status) << Output();
        std::vector<std::string> texts;
        for (const std::string &packet : Packets("rx.so")) texts.push_back(Field(packet, "text"));
        const std::vector<std::string> expected =
            row.typed ? std::vector<std::string>{"untimed", "typed"} : std::vector<std::string>{"untimed"};
        EXPECT_EQ(expected, texts) << Output();
        EXPECT_NE(std::string::npos, Notes().find("command 8 is the core's stop command")) << Output();
    }
}

TEST_F(SimulatorTest, LongMessagesToTheParentAreCutWithANoteOrShownWholeEscapedInHexAndAsFiles) {
    // 300 bytes: 0x00 to 0xff, then 0x00 to 0x2b.
    AddSourceProbe("rx.so", std::string(kProbeRx) + "on=packet parent len=300\n");
    std::string pattern;
    for (int i = 0; i < 300; ++i) pattern += static_cast<char>(i & 0xff);
    const std::string saved = dir.abs("saved");

    // Default: 80 bytes, and what was left out.
    StartSimulator({"--packet", "0x60000:1"});
    ASSERT_TRUE(WaitConsole("parent <- 300 bytes", Ms(20000))) << Output();
    ASSERT_EQ(0, Interrupt()) << Output();
    const std::vector<std::string> preview = LinesStartingWith(Console(), "parent <- ");
    ASSERT_EQ(1u, preview.size()) << Output();
    EXPECT_EQ("parent <- 300 bytes: \\x00\\x01\\x02", preview[0].substr(0, 33));
    EXPECT_NE(std::string::npos, preview[0].find(">?@ABCDEFGHIJKLMNO... (220 more bytes; --full shows all)")) << preview[0];
    EXPECT_EQ(std::string::npos, preview[0].find("NOP")) << preview[0];

    // --full, --hex and --save-messages together: the whole message three ways.
    StartSimulator({"--packet", "0x60000:1", "--full", "--hex", "--save-messages", saved});
    ASSERT_TRUE(WaitNote("saved message 1", Ms(20000))) << Output();
    ASSERT_EQ(0, Interrupt()) << Output();
    const std::string console = Console();
    const std::vector<std::string> full = LinesStartingWith(console, "parent <- ");
    ASSERT_EQ(1u, full.size()) << Output();
    EXPECT_NE(std::string::npos, full[0].find("NOPQRSTUVWXYZ[\\\\]^_`abc")) << full[0];
    EXPECT_NE(std::string::npos, full[0].find("\\xfe\\xff\\x00\\x01")) << full[0];
    EXPECT_EQ("\\x1e\\x1f !\"#$%&'()*+", full[0].substr(full[0].size() - 20)) << full[0];
    for (const char *line : {
             "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n",
             "00000040  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  |@ABCDEFGHIJKLMNO|\n",
             "00000120  20 21 22 23 24 25 26 27  28 29 2a 2b              | !\"#$%&'()*+|\n",
         })
        EXPECT_NE(std::string::npos, console.find(line)) << line << Output();
    EXPECT_EQ(19u, LinesStartingWith(console, "000").size()) << "16 bytes a line";
    EXPECT_EQ(pattern, dir.readFile("saved/000001.bin"));
    EXPECT_NE(std::string::npos, Notes().find("saved message 1 (300 bytes) as " + saved + "/000001.bin"));
}

TEST_F(SimulatorTest, WarnsOfATargetNoLoadedPluginTakesAndNotesTheCommandsTheCoreKeeps) {
    AddSourceProbe("rx.so", kProbeRx);
    // Addresses the ballast's packets (bits 16-27 of the identifier) and comes first.
    AddSourceProbe("clash.so", "id=0x0ff10001\n");
    const struct {
        const char *packet;
        bool warned;  // matches no loaded plugin
    } rows[] = {
        {"0x60001:0x50", false},     // bits 0-15 of the identifier do not count
        {"0x10060000:0x51", false},  // bits 28-31 are shifted out of the target
        {"0x70000:0x52", true},
        {"0x160000:0x53", true},
    };
    std::vector<std::string> args = {"--ballast", DVR_SIM_BALLAST};
    for (const auto &row : rows) args.insert(args.end(), {"--packet", row.packet});
    args.insert(args.end(), {"--packet", "0x60000:7:name", "--packet", "0x60000:8"});
    StartSimulator(args);
    ASSERT_EQ(0, SimulatorExit(Ms(30000))) << Output();

    const std::string notes = Notes();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.packet);
        const std::vector<std::string> warning =
            LinesStartingWith(notes, std::string("dvr-parent-sim: warning: packet ") + row.packet + ":");
        ASSERT_EQ(row.warned ? 1u : 0u, warning.size()) << notes;
        if (!row.warned) continue;
        EXPECT_NE(std::string::npos, warning[0].find("matches no loaded plugin")) << warning[0];
        for (const char *plugin : {"rx.so 0x60000", "clash.so 0xff10001", "dvr-sim-ballast.so 0xff10000"})
            EXPECT_NE(std::string::npos, warning[0].find(plugin)) << warning[0];
    }
    EXPECT_NE(std::string::npos, notes.find("warning: clash.so has identifier 0xff10001, which addresses the same "
                                            "packets as the ballast's 0xff10000"))
        << notes;
    EXPECT_NE(std::string::npos, notes.find("first of the two, clash.so")) << notes;
    EXPECT_NE(std::string::npos, notes.find("command 7 with a payload is the parent's identification")) << notes;
    EXPECT_NE(std::string::npos, notes.find("command 8 is the core's stop command")) << notes;
    std::vector<std::string> commands;
    for (const std::string &packet : Packets("rx.so")) commands.push_back(PacketCommand(packet));
    EXPECT_EQ((std::vector<std::string>{"0x50", "0x51"}), commands);
}

TEST_F(SimulatorTest, ThrottleMakesTheCoreSeeLowMemoryUntilOffAndAMinuteAfter) {
    AddSourceProbe("rx.so", kProbeRx);
    const int offAt = Ms(3000);
    // The ballast found beside the simulator.
    StartSimulator({"--throttle", "0:" + SecondsArg(offAt)});
    ASSERT_TRUE(WaitConsole(" core   available system memory is low, throttling video\n", offAt + Ms(20000)))
        << Output();
    EXPECT_TRUE(WaitConsole("ballast: gave back 200 MiB", offAt + Ms(20000))) << Output();
    // The core ends throttling after a minute of normal samples.
    EXPECT_TRUE(WaitConsole(" core   available system memory ok, not throttling video\n", 60000 + Ms(30000)))
        << Output();
    ASSERT_EQ(0, Interrupt()) << Output();
    const std::string console = Console();
    // While the ballast held its memory: the monitor may see it before the
    // ballast has said so, as it ticks on a thread of its own.
    EXPECT_NE(std::string::npos, console.find("ballast: holding 200 MiB resident")) << Output();
    EXPECT_LT(console.find("throttling video"), console.find("ballast: gave back 200 MiB")) << Output();
    EXPECT_NE(std::string::npos, Notes().find("copied plugins/dvr-sim-ballast.so")) << Output();
    EXPECT_TRUE(Packets("rx.so").empty()) << "the throttle commands go to the ballast alone";
}

TEST_F(SimulatorTest, DropLinkPlaysAParentThatGoesAwayAndShowsTheCoreUntilItExits) {
    AddSourceProbe("rx.so", std::string(kProbeRx) + "on=close raise class=0x40 type=0x2 level=50 text=rx closing\n");
    const int dropAt = Ms(2000);
    const std::string late = SecondsArg(dropAt + 1000) + ":0x60000:0x60";
    StartSimulator({"--drop-link", SecondsArg(dropAt), "--packet-at", late});
    // The core sleeps a minute after it lost its parent, then closes its plugins.
    ASSERT_EQ(0, SimulatorExit(dropAt + 60000 + Ms(30000))) << Output();
    const std::string console = Console();
    const size_t lost = console.find(" core   vantrixd ipc pipe disconnected\n");
    ASSERT_NE(std::string::npos, lost) << Output();
    EXPECT_NE(std::string::npos, console.find(" rx     rx closing\n", lost)) << Output();
    const std::string notes = Notes();
    for (const std::string &note : {std::string("dropped the parent link at "),
                                    std::string("the core saw the parent link lost "),
                                    std::string("the core now waits a minute"),
                                    "not sent, the link is closed: " + late,
                                    std::string("after the parent link was dropped")})
        EXPECT_NE(std::string::npos, notes.find(note)) << note << "\n" << notes;
    EXPECT_TRUE(Packets("rx.so").empty());
    EXPECT_EQ(1u, Calls("rx.so", "close").size());
}

// ---- What every tool of the SDK does alike ------------------------------------

#if !defined(DVR_PLUGIN_CHECK_EXE) || !defined(DVR_MONITOR_EXE)
// The tool beside the simulator in the build tree, when the build does not
// name it: BUILD/tools/NAME/PROGRAM.
std::string ToolBesideTheSimulator(const std::string &directory, const std::string &program) {
    const std::string sim = DVR_PARENT_SIM_EXE;
    const std::string tools = sim.substr(0, sim.rfind('/', sim.rfind('/') - 1));
    return tools + "/" + directory + "/" + program;
}
#endif

struct ToolRun {
    int status = -1000;  // -1000: still running after the deadline
    std::string out, err;
};

// Runs a program (emulated in emulated builds) with its standard output
// and error apart, standard input /dev/null, no parent link.
ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args) {
    harness::ParentSim run;
    harness::LaunchOptions options;
    options.executable = exe;
    options.args = args;
    options.emulator = Emulator();
    options.withPipe = false;
    options.consolePty = false;
    ToolRun result;
    if (!run.start(options)) {
        result.err = run.lastError();
        return result;
    }
    int status = 0;
    if (run.waitExit(Ms(30000), &status)) result.status = status;
    result.out = run.console();
    result.err = run.stderrText();
    return result;
}

// --version, --help and a bad option, the same way in each tool: the
// project's version on standard output; the help on standard output with
// status 0; one line on standard error with status 2 for an option it does
// not know, or one that lacks its value.
TEST(SdkToolsTest, EachToolAnswersVersionHelpAndABadOptionAlike) {
#ifdef DVR_PLUGIN_CHECK_EXE
    const std::string checker = DVR_PLUGIN_CHECK_EXE;
#else
    const std::string checker = ToolBesideTheSimulator("plugin-check", "dvr-plugin-check");
#endif
#ifdef DVR_MONITOR_EXE
    const std::string monitor = DVR_MONITOR_EXE;
#else
    const std::string monitor = ToolBesideTheSimulator("dvr-monitor", "dvr-monitor");
#endif
    const struct {
        const char *name;
        std::string exe;
        const char *optionWithValue;  // an option that needs a value, given none
        const char *missing;          // what the tool says of it
    } tools[] = {
        {"dvr-plugin-check", checker, "--timeout", "--timeout needs a number of seconds"},
        {"dvr-parent-sim", DVR_PARENT_SIM_EXE, "--core", "option --core needs a value"},
        {"dvr-monitor", monitor, "--socket", "option --socket needs a value"},
    };
    // The core's version, "core version 9.8.5.150630": the tools carry the first three parts.
    const ToolRun core = RunTool(CoreExe(), {"-h"});
    const std::string coreText = core.out + core.err;  // wherever it prints it
    const std::string coreLine = coreText.substr(0, coreText.find('\n'));
    ASSERT_EQ(0u, coreLine.rfind("core version ", 0)) << core.out << core.err;
    std::string version = coreLine.substr(13);
    version = version.substr(0, version.rfind('.'));
    for (const auto &tool : tools) {
        SCOPED_TRACE(tool.name);
        ASSERT_EQ(0, ::access(tool.exe.c_str(), X_OK)) << tool.exe << " is not there";
        const ToolRun shown = RunTool(tool.exe, {"--version"});
        EXPECT_EQ(0, shown.status) << shown.err;
        EXPECT_EQ(std::string(tool.name) + " " + version + "\n", shown.out);
        EXPECT_EQ("", shown.err);
        const ToolRun help = RunTool(tool.exe, {"--help"});
        EXPECT_EQ(0, help.status) << help.err;
        EXPECT_EQ(0u, help.out.rfind("usage: " + std::string(tool.name) + " ", 0)) << help.out;
        EXPECT_NE(std::string::npos, help.out.find("--version")) << help.out;
        EXPECT_EQ("", help.err);
        const std::string tryHelp = std::string("; try ") + tool.name + " --help\n";
        const struct {
            std::vector<std::string> args;
            std::string line;
        } bad[] = {
            {{"--no-such-option"}, std::string(tool.name) + ": unknown option --no-such-option" + tryHelp},
            {{tool.optionWithValue}, std::string(tool.name) + ": " + tool.missing + tryHelp},
        };
        for (const auto &b : bad) {
            const ToolRun r = RunTool(tool.exe, b.args);
            EXPECT_EQ(2, r.status) << b.args[0] << ": " << r.err;
            EXPECT_EQ(b.line, r.err);
            EXPECT_EQ("", r.out) << b.args[0];
        }
    }
}

}  // namespace

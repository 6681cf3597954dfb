// What the core says when a plugin keeps shutdown waiting, and when a fatal
// signal ends it.
#include "core_test.h"

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>

#include <syslog.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

class DiagnosticsTest : public CoreTest {};

struct SlowCase {
    const char *name;
    const char *conf;
    const char *expected;  // the line, without the elapsed time
};

void PrintTo(const SlowCase &c, std::ostream *os) { *os << c.name; }

class ShutdownWaitTest : public CoreTest, public ::testing::WithParamInterface<SlowCase> {};

// Each plugin keeps shutdown waiting a little over ten seconds in one place.
const SlowCase kSlowCases[] = {
    {"Close", "id=0x10000\non=close sleep ms=11500\n", "shutdown still waiting for Close of plugin slow.so"},
    {"Unload", "id=0x10000\non=unload sleep ms=11500\n", "shutdown still waiting for Unload of plugin slow.so"},
    {"Worker", "id=0x10000\nworker=1\non=worker block\non=worker sleep ms=11500\n",
     "shutdown still waiting for the worker thread of plugin slow.so"},
    {"Reader", "id=0x10000\nreader=1\non=reader block\non=reader sleep ms=11500\n",
     "shutdown still waiting for the reader thread of plugin slow.so"},
    {"Request",
     "id=0x10000\nreader=1\nmask1=0xFFFFFFFF\n"
     "on=open raise class=0x2 type=0x1 source=0 req=3 text=slow\n"
     "on=request sleep ms=11500\n",
     "shutdown still waiting for a request thread of plugin slow.so"},
};

TEST_P(ShutdownWaitTest, TheWaitIsNamedEveryTenSeconds) {
    AddProbe("slow.so", GetParam().conf);
    StartRunning();
    if (std::string(GetParam().name) == "Request") {
        ASSERT_TRUE(WaitForCalls("slow.so", "request", 1, Ms(10000)));
    }
    ASSERT_EQ(0, StopWith(SIGTERM));
    const std::string console = sim.consolePlain();
    const std::string line = std::string(GetParam().expected) + " after 10 seconds";
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, line)) << console;
    EXPECT_EQ(std::string::npos, console.find("after 20 seconds")) << "one line per ten seconds";
    // Level 50 is shown in the warning colour, 3.
    EXPECT_NE(std::string::npos, sim.console().find("\033[33m")) << "a level-50 line";
}

INSTANTIATE_TEST_SUITE_P(Waits, ShutdownWaitTest, ::testing::ValuesIn(kSlowCases),
                         [](const ::testing::TestParamInfo<SlowCase> &info) { return std::string(info.param.name); });

TEST_F(DiagnosticsTest, AShortShutdownSaysNothing) {
    AddProbe("quick.so", "id=0x10000\nworker=1\non=worker block\non=close sleep ms=200\n");
    StartRunning();
    ASSERT_EQ(0, StopWith(SIGTERM));
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("still waiting")) << sim.consolePlain();
}

// The slow-plugin watchdog: a call on the delivery thread or the I/O thread
// that has run for more than a second is named, again every ten seconds,
// and once more when it returns, with about how long it took.
struct SlowCallCase {
    const char *name;
    const char *conf;
    bool packet;          // started by a control packet from the parent
    const char *running;  // the line, up to "has run for"
    const char *waits;    // who waits, as the line ends
    double seconds;       // how long the call sleeps
};

void PrintTo(const SlowCallCase &c, std::ostream *os) { *os << c.name; }

class SlowCallTest : public CoreTest, public ::testing::WithParamInterface<SlowCallCase> {};

const SlowCallCase kSlowCalls[] = {
    {"Write", "id=0x10000\nmask1=0x1\nwrite=1\non=open raise class=0x2 type=0x1\non=write sleep ms=11500 once=1\n",
     false, "plugin slow.so write", "delivery waits", 11.5},
    {"Config", "id=0x10000\non=config sleep ms=1500 once=1\n", false, "plugin slow.so update config",
     "delivery waits", 1.5},
    {"Packet", "id=0x10000\non=packet sleep ms=1500 once=1\n", true, "plugin slow.so ipc ioctl",
     "the parent link waits", 1.5},
};

TEST_P(SlowCallTest, TheCallIsNamedAfterASecondEveryTenSecondsAndWhenItReturns) {
    const SlowCallCase &c = GetParam();
    AddProbe("slow.so", c.conf);
    AddProbe("quick.so", "id=0x20000\nmask1=0xFFFFFFFF\nwrite=1\n");  // its calls are never named
    StartRunning();
    if (c.packet) {
        ASSERT_TRUE(sim.sendPacket(0x10000u << 4, 1, 0, "")) << sim.lastError();
    }
    const std::string returned = std::string(c.running) + " returned after ";
    ASSERT_TRUE(sim.waitForConsolePlain(returned, Ms(static_cast<int>(c.seconds * 1000) + 10000))) << sim.consolePlain();
    ASSERT_EQ(0, StopWith(SIGTERM));
    const std::string console = sim.consolePlain();

    const std::string first = std::string(c.running) + " has run for 1 seconds, " + c.waits;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, first)) << console;
    const int repeats = c.seconds > 11 ? 1 : 0;  // at 11 seconds
    const std::string again = std::string(c.running) + " has run for 11 seconds, " + c.waits;
    EXPECT_EQ(repeats, harness::ParentSim::countOccurrences(console, again)) << console;
    EXPECT_EQ(1 + repeats, harness::ParentSim::countOccurrences(console, "has run for")) << console;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, " returned after ")) << console;
    const size_t at = console.find(returned);
    ASSERT_NE(std::string::npos, at);
    EXPECT_NEAR(c.seconds, std::atof(console.c_str() + at + returned.size()), 0.5) << console;
    EXPECT_NE(std::string::npos, sim.console().find("\033[33m")) << "level-50 lines";
}

INSTANTIATE_TEST_SUITE_P(Calls, SlowCallTest, ::testing::ValuesIn(kSlowCalls),
                         [](const ::testing::TestParamInfo<SlowCallCase> &info) { return std::string(info.param.name); });

struct CrashCase {
    const char *name;
    const char *conf;    // empty: no plugin; the signal comes from outside
    const char *where;   // how the line names crasher.so
    const char *linger;  // a second plugin, or null
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

class FatalSignalTest : public CoreTest, public ::testing::WithParamInterface<CrashCase> {};

const CrashCase kCrashCases[] = {
    {"InOpenOnTheMainThread", "id=0x10000\non=open crash\n", "in plugin library ", nullptr},
    {"InAWorkerThread", "id=0x10000\nworker=1\non=worker crash\n", "in plugin library ", nullptr},
    // A thread of its own that nobody stopped returns into its library after
    // the library was closed, while the next plugin is still unloading.
    {"InALibraryAlreadyClosed", "id=0x10000\nmask5=9\non=unload stray ms=300\n", "in unloaded plugin library ",
     "id=0x20000\nmask5=1\non=unload sleep ms=5000\n"},
    {"FromOutside", "", "", nullptr},
};

TEST_P(FatalSignalTest, OneLineNamesTheLibraryThenTheSignalEndsTheCore) {
    const bool fromOutside = GetParam().conf[0] == '\0';
    if (!fromOutside) AddProbe("crasher.so", GetParam().conf);
    if (GetParam().linger) AddProbe("linger.so", GetParam().linger);
    harness::SyslogReceiver receiver;
    harness::LaunchOptions options = Options();
    // The sanitizers' own reports would stand in the way of the default action.
    options.env = EnvironmentWith("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_TRUE(receiver.open(dir.abs("syslog.sock"))) << receiver.lastError();
        options.devLogSocket = receiver.path();
    }
    Start(options);
    if (fromOutside) {
        ASSERT_TRUE(WaitStarted());
        ASSERT_TRUE(sim.signal(SIGSEGV));
    }
    if (GetParam().linger) {
        ASSERT_TRUE(WaitStarted());
        ASSERT_TRUE(sim.signal(SIGTERM));
    }
    EXPECT_EQ(-SIGSEGV, WaitExit(Ms(20000))) << sim.stderrText();

    const std::string expected =
        fromOutside ? "outside the plugin libraries" : GetParam().where + dir.abs("plugins/crasher.so");
    const std::string err = sim.stderrText();
    const size_t at = err.find("fatal signal 11 (SIGSEGV) at 0x");
    ASSERT_NE(std::string::npos, at) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find(expected)) << line;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(err, "fatal signal")) << err;

    if (root) {
        std::string raw, text;
        int priority = -1;
        bool found = false;
        while (!found && receiver.receive(raw, Ms(2000))) {
            ASSERT_TRUE(harness::SyslogReceiver::parse(raw, &priority, &text)) << raw;
            found = text == line;
        }
        EXPECT_TRUE(found) << "the same line in the system log";
        EXPECT_EQ(LOG_CRIT, priority & 7);
    }
}

INSTANTIATE_TEST_SUITE_P(Crashes, FatalSignalTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

}  // namespace

// The statistics the core keeps for each plugin, as a plugin reads them
// through the statistics extension.
std::string StatsLine(const std::vector<std::string> &lines, const std::string &name) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (Field(*it, "name") == name) return *it;
    return "";
}

uint64_t StatsNumber(const std::string &line, const std::string &key) {
    return std::strtoull(Field(line, key).c_str(), nullptr, 10);
}

TEST_F(DiagnosticsTest, StatisticsCountWhatEachPluginRaisedWasDeliveredHoldsAndRuns) {
    // source.so raises 40 events with 16-byte payloads 5 ms apart, three stream events
    // without a start marker (refused: not started), two parent messages and
    // a request; its worker runs until Close.
    AddProbe("source.so",
             "id=0x10000\nworker=1\non=worker block\n"
             "on=open raise class=0x2 type=0x1 count=40 len=16 gap=5\n"
             "on=open raise class=0x1 type=0x01000000 count=3\n"
             "on=open parent count=2 text=hi\n"
             "on=open raise class=0x2 type=0x1 source=0 req=7 text=ask\n"
             "on=packet stats\n");
    // sink.so keeps every payload until told to let go, sleeps in its first
    // Write, and keeps the request thread in its Read until Close.
    AddProbe("sink.so",
             "id=0x20000\nmask1=0xFFFFFFFF\nwrite=1\nwrite_retain=1\nreader=1\n"
             "on=write sleep ms=30 once=1\non=reader block\non=request block\n"
             "on=packet release which=all\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("sink.so", "write", 40, Ms(10000)));
    ASSERT_TRUE(WaitForCalls("sink.so", "request", 1, Ms(10000)));

    ASSERT_TRUE(sim.sendPacket(0x10000u << 4, 1, 0, "")) << sim.lastError();
    ASSERT_TRUE(WaitForCalls("source.so", "stats", 1, Ms(10000)));
    const std::vector<std::string> held = Calls("source.so", "stats");
    ASSERT_TRUE(sim.sendPacket(0x20000u << 4, 1, 0, "")) << sim.lastError();
    ASSERT_TRUE(WaitForCalls("sink.so", "released", 40, Ms(10000)));
    ASSERT_TRUE(sim.sendPacket(0x10000u << 4, 1, 0, "")) << sim.lastError();
    ASSERT_TRUE(WaitForCalls("source.so", "stats", 2 * held.size(), Ms(10000)));
    const std::vector<std::string> released = Calls("source.so", "stats");
    ASSERT_EQ(0, StopWith(SIGTERM));

    const std::string source = StatsLine(held, "source.so");
    ASSERT_FALSE(source.empty()) << ::testing::PrintToString(held);
    // bucket:ok/refused/notstarted/runtoolong/throttled/nomemory
    EXPECT_EQ("0:0/0/3/0/0/0,1:40/0/0/0/0/0,11:2/0/0/0/0/0,", Field(source, "raised")) << source;
    EXPECT_EQ("1", Field(source, "worker"));
    EXPECT_EQ("0", Field(source, "delivered"));

    const std::string sink = StatsLine(held, "sink.so");
    ASSERT_FALSE(sink.empty());
    EXPECT_EQ(40u, StatsNumber(sink, "delivered")) << sink;
    EXPECT_EQ(640u, StatsNumber(sink, "bytes")) << sink;
    EXPECT_EQ(40u, StatsNumber(sink, "timed")) << "a plugin called this rarely is timed on every call";
    EXPECT_GE(StatsNumber(sink, "max"), 30000000u) << sink;
    EXPECT_GE(StatsNumber(sink, "total"), StatsNumber(sink, "max"));
    EXPECT_NE(std::string::npos, Field(sink, "hist").find("24:1,")) << "30 ms lies in [2^24, 2^25) ns: " << sink;
    EXPECT_EQ("40", Field(sink, "holding"));
    EXPECT_EQ("40", Field(sink, "peak"));
    EXPECT_EQ("1", Field(sink, "reader"));
    EXPECT_EQ("1", Field(sink, "requests"));
    EXPECT_EQ("", Field(sink, "raised")) << "the sink raised nothing but releases, after this snapshot";

    const std::string requests = StatsLine(held, "requests");
    EXPECT_EQ("1:1/0/0/0/0/0,", Field(requests, "raised")) << requests;
    const std::string core = StatsLine(held, "core");
    EXPECT_NE(std::string::npos, Field(core, "raised").find("6:")) << "the core's log lines: " << core;

    const std::string after = StatsLine(released, "sink.so");
    EXPECT_EQ("0", Field(after, "holding")) << after;
    EXPECT_EQ("40", Field(after, "peak"));
    EXPECT_EQ("10:40/0/0/0/0/0,", Field(after, "raised")) << "40 releases";
}

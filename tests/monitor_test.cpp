// The periodic monitor: memory throttling and clock steps. The state table
// runs in-process on a core object (time moved by hand); low memory for real
// runs against the real executable.
#include "core_test.h"

#include "dvrcore.h"
#include "monitor/monitor.h"

#include <chrono>
#include <limits>

#include <unistd.h>

using namespace dvrtest;

// Reaches the core's private members for the in-process tests.
struct CoreTestAccess {
    static void UpdateThrottling(dvrcore &core, bool low) { core.UpdateThrottling(low); }
    static void Tick(dvrcore &core) { core.Scheduler(boost::system::error_code()); }
    static int64_t &LowMemorySince(dvrcore &core) { return core.lowMemorySince; }
    static bool Active(dvrcore &core) { return core.throttlingActive; }
    static void SetEnabled(dvrcore &core, bool enabled) { core.throttlingEnabled = enabled; }
    // Texts of the queued events: log lines as "log:<level>:<text>",
    // documents as "doc:<class>:<text>"; the queue is emptied.
    static std::vector<std::string> TakeQueued(dvrcore &core) {
        std::vector<std::string> texts;
        while (EventBlock *block = core.eventQueue.Pop()) {
            const QueuedRecord &event = block->record;
            const std::string payload(static_cast<const char *>(event.payload), event.payloadLength);
            if (event.eventClass == DVR_CLASS_LOG)
                texts.push_back("log:" + std::to_string(event.level) + ":" + payload.c_str());
            else
                texts.push_back("doc:" + std::to_string(event.eventClass) + ":" + payload);
            FreeEventBlock(block);
        }
        return texts;
    }
};

namespace {

bool HasPrefix(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

std::string StatusDocument(int throttling) {
    return "doc:4:<?xml ?><Oxlet><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) + "\" Time=\"";
}

}  // namespace

TEST(MonitorStateTest, ThrottlingStartsAtOnceAndEndsSixtySecondsAfterTheLastLowSample) {
    dvrcore core("/nonexistent/dvrcore");
    auto &since = CoreTestAccess::LowMemorySince(core);

    CoreTestAccess::UpdateThrottling(core, false);  // normal, not low: nothing
    EXPECT_TRUE(CoreTestAccess::TakeQueued(core).empty());

    CoreTestAccess::UpdateThrottling(core, true);  // entering
    auto queued = CoreTestAccess::TakeQueued(core);
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ("log:50:available system memory is low, throttling video", queued[0]);
    EXPECT_TRUE(HasPrefix(queued[1], StatusDocument(1))) << queued[1];
    EXPECT_TRUE(CoreTestAccess::Active(core));
    ASSERT_NE(std::numeric_limits<int64_t>::max(), since);

    for (int i = 0; i < 5; ++i) CoreTestAccess::UpdateThrottling(core, true);  // still low: no repeat
    EXPECT_TRUE(CoreTestAccess::TakeQueued(core).empty());

    CoreTestAccess::UpdateThrottling(core, false);  // the hold: the flag follows, the state stays
    EXPECT_FALSE(CoreTestAccess::Active(core));
    EXPECT_TRUE(CoreTestAccess::TakeQueued(core).empty());

    since -= 59000000000LL;  // the last low sample 59 s ago
    CoreTestAccess::UpdateThrottling(core, false);
    EXPECT_TRUE(CoreTestAccess::TakeQueued(core).empty());

    since -= 1000000000LL;  // 60 s ago
    CoreTestAccess::UpdateThrottling(core, false);
    queued = CoreTestAccess::TakeQueued(core);
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ("log:50:available system memory ok, not throttling video", queued[0]);
    EXPECT_TRUE(HasPrefix(queued[1], StatusDocument(0))) << queued[1];
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), since);

    CoreTestAccess::UpdateThrottling(core, false);
    EXPECT_TRUE(CoreTestAccess::TakeQueued(core).empty());
}

TEST(MonitorStateTest, ClockStepsOfMoreThanOneSecondAreLogged) {
    dvrcore core("/nonexistent/dvrcore");
    CoreTestAccess::SetEnabled(core, false);  // no memory samples here
    struct Row {
        int offset;           // lastTickTime = now + offset
        const char *expected; // "" = no message
    };
    const Row rows[] = {
        {5, "log:50:system time changed by -5 seconds"},  // the clock went back
        {-2, "log:50:system time changed by 2 seconds"},
        {-1, ""},                                           // exactly one second: tolerated
        {1, ""},
        {0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.offset);
        lastTickTime = std::time(nullptr) + row.offset;
        CoreTestAccess::Tick(core);
        const auto queued = CoreTestAccess::TakeQueued(core);
        if (*row.expected) {
            ASSERT_EQ(1u, queued.size());
            EXPECT_EQ(row.expected, queued[0]);
        } else {
            EXPECT_TRUE(queued.empty()) << (queued.empty() ? "" : queued[0]);
        }
    }
    lastTickTime = 0;
}

TEST(MonitorStateTest, TheFirstTickSendsTheStatusBeforeItsSample) {
    dvrcore core("/nonexistent/dvrcore");
    lastTickTime = 0;
    CoreTestAccess::Tick(core);
    auto queued = CoreTestAccess::TakeQueued(core);
    ASSERT_EQ(1u, queued.size()) << "this test process is far below the limit";
    EXPECT_TRUE(HasPrefix(queued[0], StatusDocument(0)));
    EXPECT_GT(ReadResidentBytes(), 0u);
    EXPECT_LT(ReadResidentBytes(), memoryThreshold);

    // Monitoring off: never a sample or a document, clock steps still.
    dvrcore quiet("/nonexistent/dvrcore");
    CoreTestAccess::SetEnabled(quiet, false);
    lastTickTime = 0;
    CoreTestAccess::Tick(quiet);
    EXPECT_TRUE(CoreTestAccess::TakeQueued(quiet).empty());
    lastTickTime = 0;
}

class MonitorTest : public CoreTest {};

TEST_F(MonitorTest, HighResidentMemoryThrottlesStreamEventsOnce) {
    AddProbe("hog.so", "id=0x10000\non=open alloc mb=200\n");
    AddProbe("listen.so", "id=0x20000\nwrite=1\nmask2=0x2000010\n");
    std::string stream = "id=0x30000\nworker=1\non=worker wait ms=3000\n";
    stream += "on=worker raise class=0x1 type=0x1000000 start=1\n";
    stream += "on=worker raise class=0x1 type=0x1000000\n";
    AddProbe("stream.so", stream);
    harness::LaunchOptions options = Options();
    Start(options);
    ASSERT_TRUE(WaitStarted()) << sim.consolePlain();
    ASSERT_TRUE(sim.waitForConsolePlain(" core   available system memory is low, throttling video\n", Ms(10000)))
        << sim.consolePlain();
    ASSERT_TRUE(WaitForCalls("stream.so", "raised", 2, Ms(20000)));
    usleep(Ms(1500) * 1000);  // more samples, still low
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(sim.consolePlain(), "available system memory is low"));
    EXPECT_EQ(0, harness::ParentSim::countOccurrences(sim.consolePlain(), "available system memory ok"));
    std::vector<std::string> documents;
    for (const std::string &line : Calls("listen.so", "write"))
        if (Field(line, "class") == "0x4") documents.push_back(Field(line, "text"));
    ASSERT_EQ(2u, documents.size()) << "the first tick's document, then the one for entering";
    EXPECT_TRUE(HasPrefix(documents[0], "<?xml ?><Oxlet><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\""));
    EXPECT_TRUE(HasPrefix(documents[1], "<?xml ?><Oxlet><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\""));
    const auto raised = Calls("stream.so", "raised");
    EXPECT_EQ("5", Field(raised[0], "result"));
    EXPECT_EQ("3", Field(raised[1], "result")) << "the start was refused, so the run is closed";
}

TEST_F(MonitorTest, ThrottlingZeroInCoreXmlMeansNoSampleAndNoDocument) {
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" /></Oxlet>");
    AddProbe("hog.so", "id=0x10000\non=open alloc mb=200\n");
    AddProbe("listen.so", "id=0x20000\nwrite=1\nmask2=0x2000010\nworker=1\non=worker wait ms=1500\n"
                          "on=worker raise class=0x1 type=0x1000000 start=1\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("listen.so", "raised", 1, Ms(20000)));
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("available system memory"));
    for (const std::string &line : Calls("listen.so", "write")) EXPECT_NE("0x4", Field(line, "class"));
    EXPECT_EQ("0", Field(Calls("listen.so", "raised")[0], "result"));
}

TEST_F(MonitorTest, AfterABurstHasDrainedStreamEventsAreAcceptedAgainAndThrottlingEnds) {
    // The reader raises a burst of stream events that the consumer, asleep
    // on its first one, lets pile up past the memory limit. Once the burst
    // has drained the core's memory comes back: a start marker is accepted
    // again (tried every 50 ms, for at most 150 s: how soon after the drain
    // is a figure of the memory benchmark), and a minute after the last low
    // sample the monitor says memory is ok. The queue has no limit here,
    // so that only throttling stands between the burst and the board.
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"1\" QueueLimit=\"0\" /></Oxlet>");
    AddProbe("c.so", "id=0x10000\nwrite=1\nmask0=0x2000001\non=write sleep ms=3000 once=1\n");
    AddProbe("p.so", "id=0x20000\nreader=1\n"
                     "on=reader raise class=0x1 type=0x1000001 len=2000 startevery=700 count=150000 until=5\n"
                     "on=reader sleep ms=4000\n"
                     "on=reader raise class=0x1 type=0x1000001 len=100 start=1 count=3000 gap=50 until=0\n");
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain(" core   available system memory is low, throttling video\n", Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(WaitForCalls("p.so", "raised", 2, Ms(60000) + 150000));
    const auto raised = Calls("p.so", "raised");
    EXPECT_EQ("0", Field(raised[1], "last")) << "accepted again after the drain: " << raised[1];
    EXPECT_TRUE(sim.waitForConsolePlain(" core   available system memory ok, not throttling video\n", Ms(90000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(sim.consolePlain(), "available system memory is low"));
}

namespace {

// One packet of the parent link: the header's four words, then the payload.
std::string RawPacket(uint32_t target, uint32_t command, const std::string &payload = "") {
    const uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()), target, command, 0};
    return std::string(reinterpret_cast<const char *>(header), sizeof header) + payload;
}

}  // namespace

TEST_F(MonitorTest, ATickHeldUpByAControlPacketIsAClockStep) {
    // The tick runs on the I/O thread: while a plugin's IOCTL for a control
    // packet keeps that thread 2.6 s, no tick runs, and the next one sees
    // the wall clock 2 (or, across a second's edge, 3) seconds on.
    AddProbe("slow.so", "id=0x10000\non=packet sleep ms=2600 once=1\n");
    StartRunning();
    usleep(Ms(300) * 1000);  // ticks under way
    ASSERT_TRUE(sim.sendRaw(RawPacket(0x10000u << 4, 3, "hold")));
    // The whole line that says the call has returned, then a few ticks more.
    ASSERT_TRUE(sim.waitForConsolePlain("plugin slow.so ipc ioctl returned after ", Ms(15000))) << sim.consolePlain();
    ASSERT_TRUE(sim.waitForConsolePlain(" seconds\n", Ms(5000)));
    usleep(Ms(500) * 1000);
    ASSERT_EQ(0, StopWith(SIGTERM));
    const std::string console = sim.consolePlain();
    const int steps = harness::ParentSim::countOccurrences(console, " core   system time changed by 2 seconds\n") +
                      harness::ParentSim::countOccurrences(console, " core   system time changed by 3 seconds\n");
    EXPECT_EQ(1, steps) << console;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "system time changed by")) << console;
}

TEST_F(MonitorTest, TheWatchdogNamesTheRightPluginWhileThePluginsAreSortedForClosing) {
    // The stop and a packet for a.so in one message: a.so's IOCTL keeps the
    // I/O thread 4 s while shutdown sorts the plugins into their close order
    // (b.so first) and closes them. The slow call is a.so's throughout.
    AddProbe("a.so", "id=0x10000\nmask5=1\non=packet sleep ms=4000 once=1\n");
    AddProbe("b.so", "id=0x20000\nmask5=9\n");
    StartRunning();
    ASSERT_TRUE(sim.sendRaw(RawPacket(0, 8) + RawPacket(0x10000u << 4, 3, "hold")));
    ASSERT_TRUE(sim.waitForConsolePlain("has run for 1 seconds, the parent link waits\n", Ms(15000)))
        << sim.consolePlain();
    EXPECT_EQ(0, WaitExit(Ms(30000)));
    const std::string console = sim.consolePlain();
    EXPECT_NE(std::string::npos, console.find(" core   plugin a.so ipc ioctl has run for 1 seconds, the parent link waits\n"))
        << console;
    EXPECT_EQ(std::string::npos, console.find("plugin b.so ipc ioctl")) << console;
}

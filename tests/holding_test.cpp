// What the core holds, with the real core. The queue's limit: a consumer stuck in Write while
// another plugin floods the bus. The raises over the limit are refused
// with -1 and nothing of them is queued; everything accepted is delivered
// once the consumer returns; one line names the plugin the delivery waits
// on, one says when the queue is below its limit again and what was
// refused. The limit comes from core.xml, which keeps it.
#include "core_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <chrono>

namespace dvrtest {
namespace {

// "results=-1:12,0:34" of a probe's "raised" line: result -> events.
std::map<int, unsigned> Results(const std::string &line) {
    std::map<int, unsigned> results;
    const std::string text = Field(line, "results");
    for (size_t at = 0; at < text.size();) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos) break;
        size_t end = text.find(',', colon);
        if (end == std::string::npos) end = text.size();
        results[std::atoi(text.substr(at, colon - at).c_str())] =
            static_cast<unsigned>(std::strtoul(text.substr(colon + 1, end - colon - 1).c_str(), nullptr, 10));
        at = end + 1;
    }
    return results;
}

class QueueLimitTest : public CoreTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(QueueLimitTest, AStuckConsumerAndAFloodRefuseOverTheLimitAndDeliverEverythingAccepted) {
    const unsigned limitMiB = GetParam();
    constexpr unsigned kFlood = 8000, kPayload = 2000, kBlock = 2048;  // a 2,000-byte payload's block
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" QueueLimit=\"" + std::to_string(limitMiB) +
                                  "\" /></Oxlet>");
    // The consumer is stuck in its first Write, long enough for the flood
    // to be raised meanwhile, even on a slow machine.
    AddProbe("c.so", "id=0x10000\nwrite=1\nmask1=0x10\non=write sleep ms=" + std::to_string(Ms(6000)) +
                         " once=1\n");
    AddProbe("p.so", "id=0x20000\nworker=1\n"
                     "on=worker raise class=0x2 type=0x10 len=2000\n"
                     "on=worker sleep ms=" + std::to_string(Ms(500)) + "\n"
                     "on=worker raise class=0x2 type=0x10 len=" + std::to_string(kPayload) +
                     " count=" + std::to_string(kFlood) + "\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("p.so", "raised", 2, Ms(60000)));
    ASSERT_EQ(1u, Calls("c.so", "write").size()) << "the consumer returned before the flood was raised";
    const std::string flood = Calls("p.so", "raised")[1];
    const std::map<int, unsigned> results = Results(flood);
    const unsigned accepted = results.count(0) ? results.at(0) : 0;
    const unsigned refused = results.count(-1) ? results.at(-1) : 0;
    EXPECT_EQ(kFlood, accepted + refused) << "only 0 and -1: " << flood;

    const std::string limitFile = dir.readFile("core.xml");
    EXPECT_NE(std::string::npos, limitFile.find("QueueLimit=\"" + std::to_string(limitMiB) + "\"")) << limitFile;
    if (limitMiB == 0) {
        EXPECT_EQ(kFlood, accepted) << flood;
    } else {
        // The queue held the first event (being delivered) and at most an
        // eighth over the limit more; it was filled to near the limit.
        const uint64_t limit = uint64_t{limitMiB} << 20;
        EXPECT_LE(uint64_t{accepted} * kBlock, limit + limit / 8) << flood;
        EXPECT_GE(uint64_t{accepted} * kBlock, limit / 2) << flood;
        EXPECT_GT(refused, 0u) << flood;
    }

    // Once the consumer returns, it gets every accepted event, and only those.
    ASSERT_TRUE(WaitForCalls("c.so", "write", 1 + accepted, Ms(60000)));
    if (limitMiB != 0) {
        ASSERT_TRUE(sim.waitForConsolePlain("event queue below its limit again", Ms(20000))) << sim.consolePlain();
    }
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(1 + accepted, Calls("c.so", "write").size());

    const std::string console = sim.consolePlain();
    if (limitMiB == 0) {
        EXPECT_EQ(std::string::npos, console.find("event queue")) << console;
        return;
    }
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "event queue full"));
    EXPECT_NE(std::string::npos, console.find("delivery waits on plugin c.so, in Write")) << console;
    EXPECT_NE(std::string::npos, console.find("limit " + std::to_string(limitMiB) + ".0 MiB")) << console;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "event queue below its limit again"));
    EXPECT_NE(std::string::npos, console.find(" " + std::to_string(refused) + " from plugin p.so")) << console;
}

// The stop comes while the consumer is still stuck: the events accepted
// before it are still delivered, and the episode ends with one line either
// way (the monitor's tick may see the queue drain during the stop, or the
// stop may come first).
TEST_F(CoreTest, AQueueFullWhenTheStopComesEndsWithOneLineAndDeliversWhatItAccepted) {
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" QueueLimit=\"1\" /></Oxlet>");
    AddProbe("c.so", "id=0x10000\nwrite=1\nmask1=0x10\non=write sleep ms=" + std::to_string(Ms(4000)) + " once=1\n");
    AddProbe("p.so", "id=0x20000\nworker=1\non=worker raise class=0x2 type=0x10 len=2000\n"
                     "on=worker sleep ms=" + std::to_string(Ms(500)) + "\n"
                     "on=worker raise class=0x2 type=0x10 len=2000 count=2000\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("p.so", "raised", 2, Ms(60000)));
    const std::map<int, unsigned> results = Results(Calls("p.so", "raised")[1]);
    ASSERT_GT(results.count(-1), 0u) << Calls("p.so", "raised")[1];
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(1 + results.at(0), Calls("c.so", "write").size()) << "everything accepted before the stop";
    const std::string console = sim.consolePlain();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "event queue below its limit again") +
                     harness::ParentSim::countOccurrences(console, "event queue full until the stop, for "))
        << console;
    EXPECT_NE(std::string::npos, console.find(" " + std::to_string(results.at(-1)) + " from plugin p.so")) << console;
}

// A consumer retains every tenth payload of a burst and keeps them while
// the bus goes quiet (when the core gives idle memory back); then it
// checks every one against the pattern its producer wrote, and releases
// them. Counted: every held payload is intact, every release accepted.
TEST_F(CoreTest, PayloadsHeldThroughABurstAndTheQuietAfterItAreIntactAtTheirRelease) {
    constexpr unsigned kBurst = 3000, kHeld = kBurst / 10;  // 6 MB: within the queue's limit
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" /></Oxlet>");
    AddProbe("c.so", "id=0x10000\nwrite=1\nmask1=0x10\nwrite_retain=10\n"
                     "on=packet check len=2000\non=packet release which=all\n");
    AddProbe("p.so", "id=0x20000\nworker=1\non=worker raise class=0x2 type=0x10 len=2000 count=" +
                         std::to_string(kBurst) + "\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("p.so", "raised", 1, Ms(60000)));
    EXPECT_NE(std::string::npos, Calls("p.so", "raised")[0].find("results=0:" + std::to_string(kBurst)))
        << Calls("p.so", "raised")[0];
    ASSERT_TRUE(WaitForCalls("c.so", "write", kBurst, Ms(60000)));
    // Quiet for a while: what the burst took and nobody holds goes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(2500)));
    ASSERT_TRUE(sim.sendPacket(0x10000 << 4, 1, 0, "check", Ms(5000)));
    ASSERT_TRUE(WaitForCalls("c.so", "checked", 1, Ms(30000)));
    EXPECT_EQ("0", Field(Calls("c.so", "checked")[0], "bad"));
    EXPECT_EQ(std::to_string(kHeld), Field(Calls("c.so", "checked")[0], "n"));
    ASSERT_TRUE(WaitForCalls("c.so", "released", kHeld, Ms(30000)));
    for (const std::string &line : Calls("c.so", "released")) EXPECT_EQ("0", Field(line, "result")) << line;
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin")) << sim.consolePlain();
}

INSTANTIATE_TEST_SUITE_P(Limits, QueueLimitTest, ::testing::Values(4u, 0u),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             return info.param ? "FourMiB" : "NoLimit";
                         });

class QueueLimitSettingTest : public CoreTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(QueueLimitSettingTest, ATextThatIsNoWholeNumberOfMiBIsNamedAndTheDefaultStays) {
    const std::string text = GetParam();
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" QueueLimit=\"" + text + "\" /></Oxlet>");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    EXPECT_NE(std::string::npos,
              sim.consolePlain().find("core.xml: QueueLimit \"" + text +
                                      "\" is not a whole number of MiB from 0 to 1024: the limit stays 8 MiB"))
        << sim.consolePlain();
    EXPECT_EQ(std::string::npos, dir.readFile("core.xml").find("QueueLimit")) << "not written back";
}

INSTANTIATE_TEST_SUITE_P(Texts, QueueLimitSettingTest,
                         ::testing::Values("abc", "-1", "1025", "4.5", "", " 4", "99999999999"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return "Text" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace dvrtest

// Misbehaving plugins and a misbehaving parent against the real core: each
// case ends in the outcome the core should have, with nothing leaked and
// nothing reported by the sanitizers.
#include "core_test.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <unistd.h>

using namespace dvrtest;

namespace {

std::string Header(uint32_t length, uint32_t target, uint32_t command) {
    const uint32_t words[4] = {length, target, command, 0};
    return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

std::string Results(const std::vector<std::string> &raised) {
    std::string all;
    for (const std::string &line : raised) all += (all.empty() ? "" : " ") + Field(line, "result");
    return all;
}

}  // namespace

class FaultsTest : public CoreTest {
protected:
    // The end every case shares: status 0, no leak report, no sanitizer report.
    void ExpectCleanEnd(int status) {
        EXPECT_EQ(0, status) << sim.stderrText();
        EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin")) << sim.consolePlain();
        EXPECT_EQ(std::string::npos, sim.stderrText().find("Sanitizer")) << sim.stderrText();
        EXPECT_EQ(std::string::npos, sim.stderrText().find("runtime error")) << sim.stderrText();
    }
    bool Has(const std::string &text) { return sim.consolePlain().find(text) != std::string::npos; }
};

TEST_F(FaultsTest, APluginWhoseEveryEntryPointFailsIsLoggedAndCarriedThrough) {
    AddProbe("bad.so",
             "id=0x60000\nwrite=1\nmask1=0x1\nmask2=0x1\nworker=1\nreader=1\nwrite_retain=1\n"
             "open_result=7\nclose_result=2\nclose_error=3\nunload_result=4\nunload_error=5\n"
             "write_result=6\nwrite_error=7\nioctl_result=8\nioctl_error=9\nread_result=10\n"
             "on=close release which=all\n");
    AddProbe("good.so", "id=0x70000\nwrite=1\nmask2=0x1\nreader=1\n");
    AddProbe("s.so", "id=0x10000\non=open raise class=0x4 type=0x1 text=for both\n"
                     "on=open raise class=0x2 type=0x1 source=0 req=9 text=a request\n");
    StartRunning();
    ASSERT_TRUE(sim.sendPacket(0x00600000, 3, 0, "packet"));
    ASSERT_TRUE(sim.waitForConsolePlain(" core   plugin bad.so ipc ioctl returned 8 error 9\n", Ms(10000)));
    ASSERT_TRUE(WaitForCalls("good.so", "write", 1, Ms(10000)));
    ExpectCleanEnd(StopWith());
    for (const char *line : {" core   plugin bad.so write returned 6 error 7\n",
                             " core   plugin bad.so update config returned 8 error 9\n",
                             " core   plugin bad.so close returned 2 error 3\n",
                             " core   plugin bad.so unload returned 4 error 5\n"}) {
        EXPECT_TRUE(Has(line)) << line;
    }
    EXPECT_FALSE(Has("plugin good.so ")) << "only the failing plugin is named";
    EXPECT_FALSE(Has("open returned")) << "a failed Open is only recorded";
    EXPECT_NE(std::string::npos, dir.readFile("plugins.xml").find("Filename=\"bad.so\" Opened=\"1\" OpenCode=\"7\""));
    // The failing plugin was treated like any other: the event, the retain
    // honoured, the request, the threads, Unload and the library closed.
    EXPECT_EQ(1u, Calls("good.so", "write").size());
    EXPECT_EQ("0", Field(Calls("bad.so", "released")[0], "result"));
    EXPECT_EQ(1u, Calls("bad.so", "request end").size());
    EXPECT_EQ(1u, Calls("bad.so", "worker end").size());
    EXPECT_EQ(1u, Calls("bad.so", "fini").size());
}

TEST_F(FaultsTest, EventsRaisedFromLoadOpenWriteAndClose) {
    AddProbe("r.so",
             "id=0x10000\nwrite=1\nmask2=0x2\nmask5=9\n"
             "on=load raise class=0x4 type=0x1 text=from load\n"
             "on=open raise class=0x4 type=0x1 text=from open\n"
             "on=open raise class=0x4 type=0x2 text=trigger\n"
             "on=write raise class=0x4 type=0x1 text=from write\n"
             "on=close raise class=0x4 type=0x1 text=from close\n");
    AddProbe("l.so", "id=0x20000\nwrite=1\nmask2=0x1\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("l.so", "write", 3, Ms(10000)));
    ExpectCleanEnd(StopWith());
    EXPECT_EQ("0 0 0 0 1", Results(Calls("r.so", "raised"))) << "load, open, trigger, write; close after the stop";
    std::vector<std::string> texts;
    for (const std::string &line : Calls("l.so", "write")) texts.push_back(Field(line, "text"));
    EXPECT_EQ((std::vector<std::string>{"from load\\x00", "from open\\x00", "from write\\x00"}), texts);
}

TEST_F(FaultsTest, ReleasesOfPointersNotHeldChangeNothing) {
    // a retains and then gives back a pointer into the middle, NULL, an
    // address never handed out and its payload twice; b releases the payload
    // it only holds for its call; c, called after both, still reads it whole.
    AddProbe("a.so",
             "id=0x10000\nwrite=1\nwrite_retain=1\nmask2=0x1\n"
             "on=close release which=middle\non=close release which=null\n"
             "on=close release which=bogus\non=close release which=twice\n");
    AddProbe("b.so", "id=0x20000\nwrite=1\nmask2=0x1\non=write release which=current\n");
    AddProbe("c.so", "id=0x30000\nwrite=1\nmask2=0x1\nwrite_retain=1\n"
                     "on=write release which=current\non=close release which=all\n");
    AddProbe("s.so", "id=0x40000\non=open raise class=0x4 type=0x1 text=still whole\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("c.so", "write", 1, Ms(10000)));
    ExpectCleanEnd(StopWith());
    EXPECT_EQ("still whole\\x00", Field(Calls("c.so", "write")[0], "text"));
    const auto released = Calls("a.so", "released");
    ASSERT_EQ(5u, released.size());
    for (const std::string &line : released) EXPECT_EQ("0", Field(line, "result")) << line;
    EXPECT_EQ("(nil)", Field(released[1], "ptr"));
    EXPECT_EQ(Field(released[3], "ptr"), Field(released[4], "ptr"));
}

TEST_F(FaultsTest, AOneMebibyteMessageReachesTheParentInPieces) {
    AddProbe("a.so", "id=0x10000\non=open parent len=1048576\non=open parent text=after\n");
    StartRunning();
    std::string all, message;
    for (int piece = 0; piece < 16; ++piece) {
        ASSERT_TRUE(sim.receiveMessage(message, Ms(10000))) << "piece " << piece;
        EXPECT_EQ(65536u, message.size()) << "piece " << piece;
        all += message;
    }
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    EXPECT_EQ("after", message);
    ASSERT_EQ(1048576u, all.size());
    size_t wrong = 0;
    for (size_t i = 0; i < all.size(); ++i) wrong += static_cast<unsigned char>(all[i]) != (i & 0xff);
    EXPECT_EQ(0u, wrong) << "the bytes arrive as the plugin wrote them";
    ExpectCleanEnd(StopWith());
    EXPECT_EQ("0 0", Results(Calls("a.so", "raised")));
}

// The whole pause and the exit after it are covered by the parent-link test
// of a lost parent; here the link goes while megabytes are still being
// written, and the core must report it once and go into the pause.
TEST_F(FaultsTest, TheParentGoneInTheMiddleOfALongWrite) {
    AddProbe("a.so", "id=0x10000\non=open parent count=4 len=1048576\n");
    StartRunning();
    std::string message;
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));  // the writer is under way
    EXPECT_EQ(65536u, message.size());
    sim.closeLink();
    ASSERT_TRUE(sim.waitForConsolePlain("stopping core version", Ms(10000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(1000)));
    const std::string console = sim.consolePlain();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, " core   vantrixd ipc pipe disconnected\n"));
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "sleeping for one minute to allow active watchdogs to expire..."));
    EXPECT_TRUE(sim.running()) << "the core pauses before closing the plugins";
    EXPECT_TRUE(Calls("a.so", "close").empty());
    EXPECT_EQ("0:4", Field(Calls("a.so", "raised")[0], "results"));
    EXPECT_EQ(std::string::npos, sim.stderrText().find("Sanitizer")) << sim.stderrText();
}

TEST_F(FaultsTest, GarbageFromTheParentIsDroppedAndTheNextGoodPacketArrives) {
    AddProbe("rx.so", "id=0x60000\n");
    StartRunning();
    std::mt19937 random(20260101);
    int bad = 0;
    auto garbage = [&](uint32_t length, size_t size) {
        std::string bytes(size, '\0');
        for (char &c : bytes) c = static_cast<char>(random());
        std::memcpy(&bytes[0], &length, sizeof length);
        ASSERT_TRUE(sim.sendRaw(bytes)) << sim.lastError();
        ++bad;
    };
    // Random bytes whose first word is no valid length; every bad length
    // below 16 and around the limit; huge lengths.
    for (int i = 0; i < 200; ++i) garbage(static_cast<uint32_t>(random()) | 0x00010001u, 16 + random() % 4000);
    for (uint32_t length = 0; length < 16; ++length) garbage(length, 16 + length);
    for (uint32_t length : {65537u, 70000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) garbage(length, 64);
    garbage(0xFFFFFFFFu, 65536);
    // Many well-formed packets for plugins that do not exist.
    for (uint32_t i = 0; i < 500; ++i) {
        const std::string payload(i % 200, 'n');
        ASSERT_TRUE(sim.sendRaw(Header(16 + payload.size(), 0x00900000 + (i << 20) % 0x00500000, 3) + payload));
    }
    ASSERT_TRUE(sim.sendPacket(0x00600000, 3, 0, "good"));
    ASSERT_TRUE(WaitForCalls("rx.so", "ioctl", 3, Ms(10000)));  // two documents, then the packet
    EXPECT_TRUE(sim.waitForConsolePlainCount("bad ipc packet length", bad, Ms(10000)));
    ASSERT_TRUE(sim.running()) << "no garbage stopped the core";
    ExpectCleanEnd(StopWith());
    EXPECT_EQ(bad, harness::ParentSim::countOccurrences(sim.consolePlain(), "bad ipc packet length"));
    std::vector<std::string> ioctls;
    for (const std::string &line : Calls("rx.so", "ioctl"))
        if (Field(line, "code") == "4") ioctls.push_back(line);
    ASSERT_EQ(1u, ioctls.size()) << "only the good packet reached the plugin";
    EXPECT_EQ("good", Field(ioctls[0], "text"));
}

TEST_F(FaultsTest, SIGTERMDuringLoadingAndDuringShutdownEndsInOrder) {
    struct Row {
        const char *name;
        const char *conf;     // of slow.so
        const char *waitFor;  // console text after which SIGTERM is sent
        bool stopFirst;       // the parent's stop command starts the shutdown
    };
    const Row rows[] = {
        {"loading", "id=0x10000\non=load sleep ms=1500\n", "Core: Loaded plugin: slow.so", false},
        {"shutdown", "id=0x10000\non=close sleep ms=1500\n", "stopping core version", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        harness::CoreDir run(CoreExe());
        run.addPlugin(Fixture("probe"), "slow.so", row.conf, "plugins");
        harness::ParentSim core;
        harness::LaunchOptions options = OptionsFor(run);
        ASSERT_TRUE(core.start(options)) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.0"));
        if (row.stopFirst) {
            ASSERT_TRUE(core.waitForConsolePlain("successfully started core version", Ms(15000)));
            ASSERT_TRUE(core.sendStop());
        }
        ASSERT_TRUE(core.waitForConsolePlain(row.waitFor, Ms(15000))) << core.consolePlain();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status))
            << "no pause, no hang\n" << core.consolePlain() << core.stderrText();
        EXPECT_EQ(0, status) << core.stderrText();
        const std::string console = core.consolePlain();
        const size_t started = console.find("successfully started core version");
        const size_t stopping = console.find("stopping core version");
        ASSERT_NE(std::string::npos, started) << "start-up is completed";
        ASSERT_NE(std::string::npos, stopping);
        EXPECT_LT(started, stopping);
        EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "stopping core version"));
        EXPECT_EQ(std::string::npos, console.find("disconnected"));
        EXPECT_EQ(std::string::npos, core.stderrText().find("Sanitizer")) << core.stderrText();
        const std::string calls = run.readFile("plugins/slow.so.calls");
        std::vector<std::string> order;
        for (const std::string &line : LinesStartingWith(calls, ""))
            if (line.rfind("ioctl ", 0) != 0) order.push_back(line.substr(0, line.find(' ')));  // not the documents
        EXPECT_EQ((std::vector<std::string>{"load", "open", "close", "unload", "fini"}), order);
    }
}

TEST_F(FaultsTest, AControlPacketWaitingForItsPluginsCloseDoesNotHoldUpShutdown) {
    // While the stop drains a slow Write, a control packet arrives whose
    // IOCTL, on the I/O thread, waits until its plugin is closed.
    AddProbe("rx.so", "id=0x60000\non=packet block\n");
    AddProbe("tr.so", "id=0x50000\non=packet raise class=0x4 type=0x1 text=slow\n");
    AddProbe("w.so", "id=0x40000\nwrite=1\nmask2=0x1\non=write sleep ms=1500\n");
    StartRunning();
    ASSERT_TRUE(sim.sendPacket(0x00500000, 3, 0, "start the slow write")) << sim.lastError();
    ASSERT_TRUE(WaitForCalls("w.so", "write", 1, Ms(10000)));
    ASSERT_TRUE(sim.sendStop()) << sim.lastError();  // read before the packet that follows it
    ASSERT_TRUE(sim.sendPacket(0x00600000, 3, 0, "wait for close")) << sim.lastError();
    ASSERT_TRUE(WaitForCalls("rx.so", "ioctl", 3, Ms(10000)));  // two documents, then the packet
    ExpectCleanEnd(WaitExit(Ms(20000)));
    EXPECT_EQ(1u, Calls("rx.so", "close").size());
}

TEST_F(FaultsTest, WhenNoThreadCanBeMadeShutdownStillRunsToTheEnd) {
    // From Open on every new thread asks for a stack that cannot be mapped,
    // so shutdown can make no thread to watch itself.
    AddProbe("a.so", "id=0x10000\non=open nothreads\n");
    StartRunning();
    const auto made = Calls("a.so", "nothreads");
    ASSERT_EQ(1u, made.size());
    ASSERT_EQ("0", Field(made[0], "result"));
    ExpectCleanEnd(StopWith());
    EXPECT_EQ(1u, Calls("a.so", "close").size());
    EXPECT_EQ(1u, Calls("a.so", "fini").size());
}

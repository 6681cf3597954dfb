// Many plugin threads at once against the real core: stream events, log
// lines, requests and replies, retained payloads given back from another
// thread, messages to the parent and control packets from it, then SIGTERM
// while all of it is still going on. Everything is counted, not sampled.
//
// DVR_STRESS_SECONDS sets how long the traffic runs before the stop
// (default 2; for a soak, e.g. DVR_STRESS_SECONDS=600).
#include "core_test.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace dvrtest;

namespace {

struct Plugin {
    const char *file;
    uint32_t id;
    const char *conf;
};

// "sent"/"recv" summary lines of one plugin, keyed "kind src" -> line.
std::map<std::string, std::string> Summary(const std::vector<std::string> &lines) {
    std::map<std::string, std::string> byKey;
    for (const std::string &line : lines) byKey[Field(line, "kind") + " " + Field(line, "src")] = line;
    return byKey;
}

unsigned long long Number(const std::string &line, const std::string &key) {
    return std::strtoull(Field(line, key).c_str(), nullptr, 10);
}

std::string Hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

}  // namespace

class StressTest : public CoreTest {};

TEST_F(StressTest, EverythingAcceptedIsDeliveredOnceAndFreedOnceThroughAStop) {
    const char *seconds = std::getenv("DVR_STRESS_SECONDS");
    const int runMs = 1000 * (seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 2);
    const int threads = Emulated() ? 2 : 4;
    const int parentPerThread = Emulated() ? 10 : 40;

    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" QueueLimit=\"0\" /></Oxlet>");  // no refusals for memory
    const std::string producerConf =
        "role=producer\nmask5=3\nthreads=" + std::to_string(threads) + "\nparent=" + std::to_string(parentPerThread) + "\n";
    const std::vector<Plugin> producers = {
        {"prod1.so", 0x10000, ""}, {"prod2.so", 0x20000, ""}, {"prod3.so", 0x30000, ""}};
    for (const Plugin &p : producers)
        AddProbe(p.file, "id=" + Hex(p.id) + "\n" + producerConf, "plugins", "stress_plugin");
    const uint32_t responder = 0x40000;
    AddProbe("reply.so", "role=responder\nid=" + Hex(responder) + "\nmask5=1\nreplies=3\n", "plugins", "stress_plugin");
    // all: streams, logs, replies; holder: the same, retaining every third
    // payload; streams: stream events only.
    struct Sink {
        const char *file;
        bool logsAndReplies;
        bool holds;
    };
    const Sink sinks[] = {{"all.so", true, false}, {"holder.so", true, true}, {"streams.so", false, false}};
    AddProbe("all.so", "id=0x50000\nmask5=2\nmask0=0x2000001\nmask2=0x8\nmask6=0x2\n", "plugins", "stress_plugin");
    AddProbe("holder.so", "id=0x70000\nmask5=2\nmask0=0x2000001\nmask2=0x8\nmask6=0x2\nretain=3\n", "plugins",
             "stress_plugin");
    AddProbe("streams.so", "id=0x80000\nmask5=2\nmask0=0x2000001\n", "plugins", "stress_plugin");

    StartRunning();

    // The parent side: every message the plugins send, by kind.
    std::mutex receivedMutex;
    std::map<std::string, std::vector<unsigned>> parentSeqs;  // "src thread" -> PMSG sequence numbers
    std::map<uint32_t, std::multiset<unsigned>> acks;         // plugin -> acknowledged packet numbers
    int oddMessages = 0;
    std::atomic<bool> receiving{true};
    std::thread receiver([&] {
        std::string message;
        while (receiving) {
            if (!sim.receiveMessage(message, 100)) continue;
            unsigned a = 0, b = 0, c = 0;
            std::lock_guard<std::mutex> lock(receivedMutex);
            if (std::sscanf(message.c_str(), "PMSG %x %u %u", &a, &b, &c) == 3)
                parentSeqs[Hex(a) + " " + std::to_string(b)].push_back(c);
            else if (std::sscanf(message.c_str(), "PACK %x %u", &a, &b) == 2)
                acks[a].insert(b);
            else
                ++oddMessages;
        }
    });

    // Control packets to the producers while they run.
    std::map<uint32_t, unsigned> packetsSent;
    const auto runEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMs);
    for (unsigned n = 0; std::chrono::steady_clock::now() < runEnd; ++n) {
        const Plugin &p = producers[n % producers.size()];
        ASSERT_TRUE(sim.sendPacket(p.id << 4, 3, 0, "CTRL " + std::to_string(packetsSent[p.id]++), Ms(5000)))
            << sim.lastError();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Before the stop: every message and every acknowledgement has arrived.
    const size_t expectedParent = producers.size() * threads * parentPerThread;
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(20000));
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(receivedMutex);
            size_t parentCount = 0, ackCount = 0;
            for (const auto &entry : parentSeqs) parentCount += entry.second.size();
            for (const auto &entry : acks) ackCount += entry.second.size();
            size_t sent = 0;
            for (const auto &entry : packetsSent) sent += entry.second;
            if (parentCount >= expectedParent && ackCount >= sent) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), settle) << "messages to the parent are missing";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<uint32_t, unsigned> packetsBeforeStop = packetsSent;

    // The stop, while everything is still running; a few packets after it.
    ASSERT_TRUE(sim.signal(SIGTERM));
    for (int n = 0; n < 30; ++n) {
        const Plugin &p = producers[n % producers.size()];
        if (sim.sendPacket(p.id << 4, 3, 0, "CTRL " + std::to_string(packetsSent[p.id]), 100)) ++packetsSent[p.id];
    }
    const int status = WaitExit(Ms(60000));
    receiving = false;
    receiver.join();
    ASSERT_EQ(0, status) << sim.stderrText();

    // Nothing reported by the sanitizers, nothing leaked.
    EXPECT_EQ(std::string::npos, sim.stderrText().find("Sanitizer")) << sim.stderrText();
    EXPECT_EQ(std::string::npos, sim.stderrText().find("runtime error")) << sim.stderrText();
    const std::string console = sim.consolePlain();
    EXPECT_EQ(std::string::npos, console.find("leaked by plugin"));
    EXPECT_EQ(std::string::npos, console.find("still waiting"));

    // What the producers had accepted, per kind and source.
    std::map<std::string, unsigned long long> accepted;  // "kind src" -> events with result 0
    unsigned long long logLinesRaised = 0, requestsAccepted = 0, total = 0;
    for (const Plugin &p : producers) {
        SCOPED_TRACE(p.file);
        const auto sent = Summary(Calls(p.file, "sent"));
        for (const char *kind : {"stream", "log", "request", "parent", "tick"}) {
            SCOPED_TRACE(kind);
            const auto it = sent.find(std::string(kind) + " " + Hex(p.id));
            ASSERT_NE(sent.end(), it) << "no summary";
            EXPECT_EQ(0u, Number(it->second, "other")) << it->second;
            EXPECT_GT(Number(it->second, "ok"), 0u) << it->second;
            accepted[it->first] = Number(it->second, "ok");
            total += Number(it->second, "ok");
        }
        EXPECT_EQ(static_cast<unsigned long long>(threads * parentPerThread), accepted["parent " + Hex(p.id)]);
        EXPECT_EQ(0u, Number(sent.at("parent " + Hex(p.id)), "refused")) << "all sent before the stop";
        logLinesRaised += accepted["log " + Hex(p.id)] + Number(sent.at("log " + Hex(p.id)), "refused");
        requestsAccepted += accepted["request " + Hex(p.id)];
        const auto packets = Calls(p.file, "packets");
        ASSERT_EQ(1u, packets.size());
        EXPECT_GE(Number(packets[0], "n"), packetsBeforeStop[p.id]);
        EXPECT_LE(Number(packets[0], "n"), packetsSent[p.id]);
    }
    const auto replies = Summary(Calls("reply.so", "sent"));
    ASSERT_EQ(1u, replies.count("reply " + Hex(responder)));
    const std::string &replyLine = replies.at("reply " + Hex(responder));
    EXPECT_EQ(0u, Number(replyLine, "other")) << replyLine;
    EXPECT_GT(Number(replyLine, "ok"), 0u);
    accepted["reply " + Hex(responder)] = Number(replyLine, "ok");
    total += Number(replyLine, "ok");
    ASSERT_EQ(1u, Calls("reply.so", "requests").size());
    EXPECT_EQ(requestsAccepted, Number(Calls("reply.so", "requests")[0], "n")) << "every request reached the responder";

    // Every accepted event reached every sink that takes it, exactly once.
    for (const Sink &sink : sinks) {
        SCOPED_TRACE(sink.file);
        const auto recv = Summary(Calls(sink.file, "recv"));
        for (const auto &entry : accepted) {
            const std::string kind = entry.first.substr(0, entry.first.find(' '));
            if (kind == "request" || kind == "parent" || kind == "tick") continue;
            const bool takes = kind == "stream" || sink.logsAndReplies;
            SCOPED_TRACE(entry.first);
            const auto it = recv.find(entry.first);
            EXPECT_EQ(takes ? entry.second : 0u, it == recv.end() ? 0u : Number(it->second, "n"));
        }
        const auto summary = Calls(sink.file, "sink");
        ASSERT_EQ(1u, summary.size());
        EXPECT_EQ("0", Field(summary[0], "errors")) << "duplicated or reordered events";
        EXPECT_EQ("0", Field(summary[0], "relfail"));
        EXPECT_EQ(Field(summary[0], "retained"), Field(summary[0], "released"));
        if (sink.holds) {
            EXPECT_GT(Number(summary[0], "retained"), 0u);
        }
    }

    // Every log line was shown once, also those refused after the stop.
    EXPECT_EQ(logLinesRaised, static_cast<unsigned long long>(harness::ParentSim::countOccurrences(console, " SLOG ")));

    // The parent got each thread's messages once, in order, and one
    // acknowledgement for each control packet sent before the stop.
    std::lock_guard<std::mutex> lock(receivedMutex);
    EXPECT_EQ(0, oddMessages);
    EXPECT_EQ(producers.size() * threads, parentSeqs.size());
    for (const auto &entry : parentSeqs) {
        SCOPED_TRACE(entry.first);
        std::vector<unsigned> expected(parentPerThread);
        for (int i = 0; i < parentPerThread; ++i) expected[i] = i;
        EXPECT_EQ(expected, entry.second);
    }
    for (const Plugin &p : producers) {
        SCOPED_TRACE(p.file);
        for (unsigned n = 0; n < packetsBeforeStop[p.id]; ++n) EXPECT_EQ(1u, acks[p.id].count(n)) << n;
        EXPECT_LE(acks[p.id].size(), packetsSent[p.id]);
    }
    unsigned long long packets = 0;
    for (const auto &entry : packetsSent) packets += entry.second;
    std::printf("stress: %d ms, %llu events accepted, %llu log lines shown, %llu requests, %llu control packets\n",
                runMs, total, logLinesRaised, requestsAccepted, packets);
}

// A payload lent to one plugin and given back by that plugin's own thread
// while the delivery loop moves on to the next plugin: the release ends
// that plugin's lend, never the next one's. Three copies of lend_plugin, in
// delivery order: a_releaser.so hands every payload to its thread, which
// gives it back at once, around the end of the Write that got it (having
// retained it, or, in the bogus case, without having retained it);
// b_holder.so keeps every payload for a while and checks its bytes before
// giving it back; c_source.so raises the events. A release credited to the
// holder's lend instead drops the holder's hold (the payload is freed and
// reused while held: bad bytes) or leaves the releaser's hold behind (a
// leak reported at exit).
//
// DVR_LEND_EVENTS sets the number of events per case.
TEST_F(StressTest, APayloadGivenBackFromAPluginThreadEndsOnlyThatPluginsLend) {
    const char *override = std::getenv("DVR_LEND_EVENTS");
    unsigned events = Emulated() ? 200000 : 1000000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    events /= 4;
#endif
    if (override && std::atoi(override) > 0) events = static_cast<unsigned>(std::atoi(override));

    for (const char *mode : {"retain", "bogus"}) {
        SCOPED_TRACE(mode);
        // A core of its own per case.
        harness::CoreDir run(CoreExe());
        harness::ParentSim core;
        run.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" QueueLimit=\"0\" /></Oxlet>");  // no refusals for memory
        run.addPlugin(Fixture("lend_plugin"), "a_releaser.so",
                      "role=releaser\nid=0x10000\nmode=" + std::string(mode) + "\n");
        run.addPlugin(Fixture("lend_plugin"), "b_holder.so", "role=holder\nid=0x20000\nring=256\n");
        run.addPlugin(Fixture("lend_plugin"), "c_source.so",
                      "role=source\nid=0x30000\nevents=" + std::to_string(events) + "\n");
        const auto calls = [&run](const std::string &file, const std::string &call) {
            return LinesStartingWith(run.readFile("plugins/" + file + ".calls"), call + " ");
        };

        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.2.3")) << core.lastError();
        ASSERT_TRUE(core.waitForConsolePlain("successfully started core version ", Ms(15000)))
            << core.consolePlain() << core.stderrText();

        // The source is done once it has raised them all (or met a refusal).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(60000));
        while (calls("c_source.so", "done").empty() && core.running()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the source did not finish";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(core.signal(SIGTERM)) << "the core ended early: " << core.consolePlain() << core.stderrText();
        int status = 1000;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status)) << "no exit after SIGTERM";
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(0, status) << core.stderrText();
        EXPECT_EQ(std::string::npos, core.stderrText().find("Sanitizer")) << core.stderrText();
        EXPECT_EQ(std::string::npos, core.stderrText().find("runtime error")) << core.stderrText();
        const int leaks = harness::ParentSim::countOccurrences(core.consolePlain(), "leaked by plugin");
        EXPECT_EQ(0, leaks) << "holds left behind at exit";

        const auto source = calls("c_source.so", "summary");
        const auto releaser = calls("a_releaser.so", "summary");
        const auto holder = calls("b_holder.so", "summary");
        ASSERT_EQ(1u, source.size());
        ASSERT_EQ(1u, releaser.size());
        ASSERT_EQ(1u, holder.size());
        const unsigned long long raised = Number(source[0], "raised");
        EXPECT_EQ(events, raised) << source[0];

        // Both got every event and gave each one back; the holder found
        // every one intact, on arrival and when it gave it back.
        EXPECT_EQ(raised, Number(releaser[0], "writes")) << releaser[0];
        EXPECT_EQ(raised, Number(releaser[0], "released")) << releaser[0];
        EXPECT_EQ(0u, Number(releaser[0], "relfail")) << releaser[0];
        EXPECT_EQ(raised, Number(holder[0], "writes")) << holder[0];
        EXPECT_EQ(raised, Number(holder[0], "checked")) << holder[0];
        EXPECT_EQ(0u, Number(holder[0], "bad")) << "payloads changed while held: " << holder[0];
        EXPECT_EQ(raised, Number(holder[0], "released")) << holder[0];
        EXPECT_EQ(0u, Number(holder[0], "relfail")) << holder[0];
        std::printf("lend %s: %llu events in %.1f s; %s; %d leak lines\n", mode, raised, seconds, holder[0].c_str(),
                    leaks);
    }
}

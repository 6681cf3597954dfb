// The real core when its memory runs out: a consumer stuck in Write while a
// producer fills the address space with events of 16,000 bytes, then lets the
// queue drain while the producer goes on raising.
//
// Natively the test gives the running core an address-space limit
// (RLIMIT_AS, through prlimit(2) on the child before its plugins start
// raising). Under qemu-arm a guest's RLIMIT_AS is accepted but not applied
// (getrlimit answers "unlimited" and the mappings go on), and a limit on the
// emulator's own process counts only the emulator's mappings, not the
// guest's, which live in the range it reserved at start; so there the
// producer fills the emulated process's real 32-bit address space, which
// ends the same way: the pool can map no slab and allocations fail.
//
// The core must not die, must deliver every event it accepted (result 0),
// must log the episode of refusals for memory once, at level 50, naming the
// producer and how many of its raises were refused, and must count the
// refusals in the producer's statistics row.
//
// The paths a full address space seldom reaches (no node for a holder, a
// cancel, a request, a parent message, a document) run in-process on a core
// object, with every operator new of the test's thread failing on demand;
// these run in every build, the sanitizers' included.
#include "core_test.h"

#include "dvrcore.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace dvrtest;

namespace {

constexpr uint32_t kProducerId = 0x00110000u;
constexpr int kPayload = 16000;

// "r:n,r:n,..." of a raised line's results= field, by result.
std::map<int, uint64_t> ResultCounts(const std::string &line) {
    std::map<int, uint64_t> counts;
    std::istringstream pairs(Field(line, "results"));
    for (std::string pair; std::getline(pairs, pair, ',');) {
        int result = 0;
        unsigned long long n = 0;
        if (std::sscanf(pair.c_str(), "%d:%llu", &result, &n) == 2) counts[result] += n;
    }
    return counts;
}

// Complete record lines of a probe's file that start with `prefix` and
// contain `needle`, counted while reading: the consumer's file runs to tens
// of thousands of long lines.
uint64_t CountLines(const std::string &path, const std::string &prefix, const std::string &needle) {
    std::ifstream in(path, std::ios::binary);
    uint64_t count = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // the last line had no newline: not complete
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

// Whole console lines (up to their newline) that contain `needle`.
std::vector<std::string> ConsoleLinesWith(const std::string &console, const std::string &needle) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = console.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = console.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The class-0x2 counters of a "stats" record line: ok/refused/notstarted/
// runtoolong/throttled/nomemory of bucket 1, or empty.
std::vector<uint64_t> RouteOneCounters(const std::string &line) {
    std::istringstream buckets(Field(line, "raised"));
    for (std::string bucket; std::getline(buckets, bucket, ',');) {
        unsigned long long n[6];
        if (std::sscanf(bucket.c_str(), "1:%llu/%llu/%llu/%llu/%llu/%llu", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) == 6)
            return std::vector<uint64_t>(n, n + 6);
    }
    return {};
}

struct ConsumerCase {
    const char *name;
    const char *conf;  // added to the consumer's configuration
    bool retains;
};

void PrintTo(const ConsumerCase &c, std::ostream *out) { *out << c.name; }

// The consumer either only reads each payload, or keeps each one until its
// next Write (and the last until its Close): then every delivery also goes
// through the payload registry, a release and a retain.
const ConsumerCase kCases[] = {
    {"Lends", "", false},
    {"RetainsEachPayloadUntilTheNext", "write_retain=1\non=write release which=all\non=close release which=all\n", true},
};

}  // namespace

class MemoryLimitTest : public CoreTest, public ::testing::WithParamInterface<ConsumerCase> {
protected:
    // Waits until the probe has recorded a line of `call`; false at once
    // when the core has ended, or after timeoutMs.
    bool WaitWhileRunning(const std::string &fileName, const std::string &call, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Calls(fileName, call).empty()) {
            if (!sim.running() || std::chrono::steady_clock::now() > deadline) return !Calls(fileName, call).empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_P(MemoryLimitTest, AFullAddressSpaceRefusesRaisesButLosesNothingAccepted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of shadow memory, which no address-space limit leaves room "
                    "for (the plain and the armhf builds run this test)";
#endif
    const ConsumerCase &c = GetParam();
    // The consumer's first Write lasts `stall` ms; meanwhile the producer's
    // reader fills the memory (until its first refusal) and its worker
    // raises one event a millisecond from Load on, through the stall and for
    // seconds past it, so that raises are refused while the consumer is
    // stuck and succeed again once the queue drains.
    const int stall = Ms(5000);
    const int paced = stall + Ms(4000);
    // No limit on the queue: what fills here is the address space.
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"1\" QueueLimit=\"0\" /></Oxlet>");
    AddProbe("consumer.so", "id=0x00120000\nwrite=1\nmask1=0x10\non=write sleep once=1 ms=" + std::to_string(stall) +
                                "\n" + c.conf);
    AddProbe("producer.so", "id=0x00110000\nworker=1\nreader=1\n"
                            "on=reader raise class=0x2 type=0x10 len=16000 count=1000000 until=-1\n"
                            "on=worker raise class=0x2 type=0x10 len=16000 gap=1 count=" +
                                std::to_string(paced) +
                                "\n"
                                "on=worker stats\n");
    harness::LaunchOptions options = Options();
    // One malloc arena: on 64 bits a thread's arena reserves 64 MiB, whose
    // unused part would serve the C library's allocations after the limit
    // is reached (on 32 bits they are 1 MiB).
    if (!Emulated()) options.env = EnvironmentWith("MALLOC_ARENA_MAX=1");
    Start(options, false);
    if (!Emulated()) {
        // 2 GiB: a queue of about 1.5 GiB beside the core's libraries,
        // threads and heaps.
        const rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
        ASSERT_EQ(0, prlimit(sim.pid(), RLIMIT_AS, &limit, nullptr)) << std::strerror(errno);
    }
    ASSERT_TRUE(sim.sendIdentification("vantrixd", "1.2.3")) << sim.lastError();
    ASSERT_TRUE(WaitStarted()) << sim.console() << sim.stderrText();

    // The fill ends at its first refusal, while the consumer is still stuck.
    ASSERT_TRUE(WaitWhileRunning("producer.so", "raised", stall + Ms(20000))) << sim.stderrText();
    const std::vector<std::string> fill = Calls("producer.so", "raised");
    ASSERT_EQ("-1", Field(fill[0], "last")) << fill[0];
    ASSERT_LE(Calls("consumer.so", "write").size(), 1u)
        << "the consumer returned before the memory was full: the fill took longer than " << stall << " ms";

    // The paced raises end seconds after the drain, with the statistics.
    ASSERT_TRUE(WaitWhileRunning("producer.so", "stats", paced + Ms(20000))) << sim.stderrText();
    const int status = StopWith();
    ASSERT_EQ(0, status) << "the core did not end normally: " << status << "\n" << sim.stderrText();
    EXPECT_EQ(std::string::npos, sim.stderrText().find("fatal signal")) << sim.stderrText();

    uint64_t accepted = 0, noMemory = 0, other = 0;
    const std::vector<std::string> raised = Calls("producer.so", "raised");
    ASSERT_EQ(2u, raised.size());
    for (const std::string &line : raised)
        for (const auto &result : ResultCounts(line)) {
            if (result.first == 0) accepted += result.second;
            else if (result.first == -1) noMemory += result.second;
            else other += result.second;
        }
    EXPECT_EQ(0u, other) << raised[0] << "\n" << raised[1];
    ASSERT_GT(noMemory, 1u) << "the paced raises met a full memory too";
    ASSERT_GT(accepted, 0u);

    // Every accepted event reached the consumer, with its whole payload.
    char source[32];
    std::snprintf(source, sizeof source, " src=0x%x ", kProducerId);
    const std::string calls = dir.abs("plugins/consumer.so.calls");
    EXPECT_EQ(accepted, CountLines(calls, "write ", source));
    EXPECT_EQ(accepted, CountLines(calls, "write ", " len=" + std::to_string(kPayload) + " "));

    // One level-50 line (yellow on the console) for the one episode, with
    // every refusal of the producer in it.
    const std::vector<std::string> lines = ConsoleLinesWith(sim.console(), "raises refused for memory");
    ASSERT_EQ(1u, lines.size()) << sim.consolePlain().substr(0, 20000);
    EXPECT_NE(std::string::npos, lines[0].find("\033[33m")) << "level 50: " << lines[0];
    const std::string plain = harness::ParentSim::stripAnsi(lines[0]);
    EXPECT_NE(std::string::npos, plain.find(" " + std::to_string(noMemory) + " raises refused for memory")) << plain;
    EXPECT_NE(std::string::npos, plain.find(std::to_string(noMemory) + " from plugin producer.so")) << plain;

    // The producer's statistics row counted both outcomes.
    const std::string producerRow = "row=0x" + [] {
        char id[16];
        std::snprintf(id, sizeof id, "%08x", kProducerId);
        return std::string(id);
    }();
    std::vector<uint64_t> counters;
    for (const std::string &line : Calls("producer.so", "stats"))
        if (line.find(producerRow) != std::string::npos) counters = RouteOneCounters(line);
    ASSERT_EQ(6u, counters.size()) << "no class-0x2 counters in the producer's row";
    EXPECT_EQ(accepted, counters[0]);
    EXPECT_EQ(noMemory, counters[5]);

    if (c.retains) {
        // Each retained payload was tracked and freed: nothing left at the end.
        EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin")) << "every payload was released";
        EXPECT_EQ(accepted, CountLines(calls, "released ", " result=0"));
    }
}

INSTANTIATE_TEST_SUITE_P(Consumers, MemoryLimitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConsumerCase> &info) { return std::string(info.param.name); });

// ===========================================================================
// In-process: the failure paths themselves.

namespace {

// While set, every operator new of this thread fails (throws bad_alloc, or
// returns null for the nothrow forms, which call it).
thread_local bool t_newFails = false;

// Sets t_newFails for its scope.
struct NoMemory {
    NoMemory() { t_newFails = true; }
    ~NoMemory() { t_newFails = false; }
    NoMemory(const NoMemory &) = delete;
    NoMemory &operator=(const NoMemory &) = delete;
};

}  // namespace

// Both replaced, so that what new takes from malloc goes back to free
// (the address sanitizer checks that they match). Not inlined: a compiler
// that saw the pairs would take free() after new for a mismatch.
__attribute__((noinline)) void *operator new(std::size_t size) {
    if (t_newFails) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept { std::free(p); }

// Reaches the core's private members for the in-process tests.
struct CoreTestAccess {
    static void Lend(dvrcore &core, void *payload, uint32_t owner) {
        core.deliveringLength.store(PayloadBlock(payload)->record.payloadLength);
        core.deliveringPayload.store(payload);
        core.BeginLend(payload, owner);
    }
    static bool EndLend(dvrcore &core, void *payload, uint32_t owner) { return core.EndLend(payload, owner, true); }
    static bool EndDelivery(dvrcore &core, void *payload) { return core.EndDelivery(payload); }
    static bool Release(dvrcore &core, void *payload, uint32_t owner) { return core.RemovePayloadOwner(payload, owner); }
    static void FreePayload(dvrcore &core, void *payload) { core.FreePayload(payload); }
    static int64_t LentBytesAt(dvrcore &core, const void *pointer) { return core.LentBytesAt(pointer); }
    static size_t OverflowRoom() { return dvrcore::kOverflowHolders; }
    static void Cancel(dvrcore &core, uint32_t requestId) { core.CancelRequest(requestId); }
    static bool Cancelled(dvrcore &core, uint32_t requestId) {
        std::lock_guard<std::mutex> lock(core.requestMutex);
        return core.IsCancelled(requestId);
    }
    static int32_t StartRequest(dvrcore &core, const _EventParmsIn &event) { return core.StartRequest(event); }
    static void WaitForRequests(dvrcore &core) { core.WaitForRequestThreads(); }
    static std::vector<PLUGININFO> &Plugins(dvrcore &core) { return core.pluginList; }
    static int32_t ToParent(dvrcore &core, void *buffer, uint32_t length, uint32_t source) {
        core.ipcOpen = true;
        return core.HandOverParentMessage(buffer, length, source);
    }
    static void WriteCoreDocument(dvrcore &core) { core.WriteCoreDocument(); }
    static void Refuse(dvrcore &core, uint32_t source) { core.NoteMemoryRefusal(source); }
    static void EndEpisode(dvrcore &core, bool atStop) { core.EndMemoryEpisode(atStop); }
    // The latest refusal moved `seconds` into the past.
    static void Age(dvrcore &core, int seconds) {
        core.lastMemoryRefusal.store(core.lastMemoryRefusal.load() - int64_t(seconds) * 1000000000);
    }
    // Texts of the queued log lines (other events dropped); the queue is emptied.
    static std::vector<std::string> TakeLogLines(dvrcore &core) {
        std::vector<std::string> lines;
        while (EventBlock *block = core.eventQueue.Pop()) {
            const QueuedRecord &event = block->record;
            if (event.eventClass == DVR_CLASS_LOG)
                lines.push_back(std::to_string(event.level) + ":" + static_cast<const char *>(event.payload));
            FreeEventBlock(block);
        }
        return lines;
    }
};

namespace {

// A payload of the core's own pool, as a queued event has.
void *NewPayload(uint32_t length) {
    EventBlock *block = AllocateEventBlock(length);
    if (!block) return nullptr;
    block->record.payloadLength = length;
    block->record.payload = BlockPayload(block);
    return block->record.payload;
}

// Gives this thread's cache of the core's pool blocks for log lines of
// every length, as a running core's threads have them: a size class's first
// slab needs room in its depot, which no allocation gives while new fails.
void PrimePool() {
    EventBlock *blocks[20];
    for (uint32_t i = 0; i < 20; ++i) blocks[i] = AllocateEventBlock(i * 32);  // lines up to 608 bytes
    for (EventBlock *block : blocks) FreeEventBlock(block);
}

size_t CountWith(const std::vector<std::string> &lines, const std::string &needle) {
    size_t n = 0;
    for (const std::string &line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

}  // namespace

TEST(NoMemoryPaths, RetainsWithoutANodeAreTrackedInTheTableAndFreedOnceThenKeptWhenItIsFull) {
    dvrcore core("/nonexistent/dvrcore");
    PrimePool();
    const uint32_t owner = 0x00120000;
    const size_t room = CoreTestAccess::OverflowRoom();
    std::vector<void *> payloads;
    for (size_t i = 0; i < room + 2; ++i) {
        payloads.push_back(NewPayload(100));
        ASSERT_NE(nullptr, payloads.back());
    }
    {
        // No spare node was made (no delivery loop ran) and none can be.
        NoMemory none;
        for (void *payload : payloads) {
            CoreTestAccess::Lend(core, payload, owner);
            EXPECT_TRUE(CoreTestAccess::EndLend(core, payload, owner)) << "the plugin holds it either way";
            EXPECT_FALSE(CoreTestAccess::EndDelivery(core, payload)) << "a held payload is not freed after delivery";
        }
        // The table's holders are found as lent buffers; the two beyond it are not.
        EXPECT_EQ(99, CoreTestAccess::LentBytesAt(core, static_cast<char *>(payloads[0]) + 1));
        EXPECT_EQ(-1, CoreTestAccess::LentBytesAt(core, static_cast<char *>(payloads[room]) + 1));
        // Each recorded holder lets go once: then its payload goes; a second
        // release changes nothing. The unrecorded ones are kept.
        for (size_t i = 0; i < payloads.size(); ++i) {
            const bool last = CoreTestAccess::Release(core, payloads[i], owner);
            EXPECT_EQ(i < room, last) << i;
            if (last) CoreTestAccess::FreePayload(core, payloads[i]);
            EXPECT_FALSE(CoreTestAccess::Release(core, payloads[i], owner)) << i;
        }
    }
    const std::vector<std::string> lines = CoreTestAccess::TakeLogLines(core);
    EXPECT_EQ(2u, CountWith(lines, "50:no memory to record that plugin 00120000 retains payload ")) << lines.size();
    // With memory again, a holder is recorded as usual.
    void *again = NewPayload(10);
    ASSERT_NE(nullptr, again);
    CoreTestAccess::Lend(core, again, owner);
    EXPECT_TRUE(CoreTestAccess::EndLend(core, again, owner));
    EXPECT_FALSE(CoreTestAccess::EndDelivery(core, again));
    EXPECT_EQ(9, CoreTestAccess::LentBytesAt(core, static_cast<char *>(again) + 1));
    EXPECT_TRUE(CoreTestAccess::Release(core, again, owner));
    CoreTestAccess::FreePayload(core, again);
}

namespace {

std::atomic<int> g_reads{0};
int32_t CountingRead(const _ReadParmsIn *, _ReadParmsOut *) {
    ++g_reads;
    return 0;
}

}  // namespace

TEST(NoMemoryPaths, ACancelIsKeptAndARequestIsRefusedWithoutMemory) {
    dvrcore core("/nonexistent/dvrcore");
    PLUGININFO reader;
    reader.Read = &CountingRead;
    reader.loadInfo.pluginId = 0x00130000;
    reader.loadInfo.asyncReader = 1;
    reader.loadInfo.eventMasks[1] = 0xFFFFFFFFu;
    reader.fileName = "a-reader-with-a-long-file-name.so";
    CoreTestAccess::Plugins(core).push_back(std::move(reader));
    _EventParmsIn request{};
    request.size = sizeof request;
    request.version = DVR_RECORD_VERSION;
    request.sourceId = DVR_SOURCE_REQUEST;
    request.requestId = 7;
    request.eventClass = DVR_CLASS_ROUTE1;
    request.eventType = 0x10;
    char text[] = "what is there";
    request.payload = text;
    request.payloadLength = sizeof text;
    const auto readsReach = [](int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
        while (g_reads.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return g_reads.load() >= n;
    };
    {
        NoMemory none;
        CoreTestAccess::Cancel(core, 9);
        EXPECT_TRUE(CoreTestAccess::Cancelled(core, 9)) << "replies to request 9 are refused";
        EXPECT_EQ(DVR_RESULT_REFUSED, CoreTestAccess::StartRequest(core, request));
    }
    EXPECT_EQ(DVR_RESULT_OK, CoreTestAccess::StartRequest(core, request));
    EXPECT_TRUE(readsReach(1));
    request.requestId = 9;  // a new request of that id is not cancelled
    EXPECT_EQ(DVR_RESULT_OK, CoreTestAccess::StartRequest(core, request));
    EXPECT_FALSE(CoreTestAccess::Cancelled(core, 9));
    EXPECT_TRUE(readsReach(2));
    CoreTestAccess::WaitForRequests(core);
    EXPECT_EQ(2, g_reads.load()) << "no thread was started for the refused request";
}

TEST(NoMemoryPaths, AParentMessageThatCannotBeQueuedIsRefusedWithMinusOneAndFreed) {
    dvrcore core("/nonexistent/dvrcore");
    // Larger than what is copied into a block: the plugin's own buffer is
    // queued, and a refusal frees it (a leak checker sees it otherwise).
    const uint32_t length = 20000;
    void *first = std::malloc(length);
    void *second = std::malloc(length);
    ASSERT_TRUE(first && second);
    {
        NoMemory none;
        EXPECT_EQ(DVR_RESULT_NO_MEMORY, CoreTestAccess::ToParent(core, first, length, 0x00140000));
    }
    EXPECT_EQ(DVR_RESULT_OK, CoreTestAccess::ToParent(core, second, length, 0x00140000));  // freed with the core
}

TEST(NoMemoryPaths, ADocumentThatCannotBeBuiltIsLoggedAndSkipped) {
    dvrcore core("/nonexistent/dvrcore");
    PrimePool();
    {
        NoMemory none;
        CoreTestAccess::WriteCoreDocument(core);
    }
    const std::vector<std::string> lines = CoreTestAccess::TakeLogLines(core);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("50:no memory to build core.xml: skipped", lines[0]) << "and no document was raised";
}

TEST(NoMemoryPaths, AnEpisodeIsLoggedOnceWithEachSourcesCountAfterASecondWithoutRefusals) {
    struct Row {
        bool atStop;
        int agedSeconds;     // how long ago the latest refusal was
        const char *logged;  // the line, or "" for none
    };
    const Row rows[] = {
        {false, 0, ""},  // a refusal a moment ago: the episode goes on
        {false, 2, "50:6 raises refused for memory: 3 from source 0x00010000, 2 from requests, 1 from unnamed sources"},
        {true, 0, "50:6 raises refused for memory until the stop: 3 from source 0x00010000, 2 from requests, 1 from unnamed sources"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.logged);
        dvrcore core("/nonexistent/dvrcore");
        PrimePool();
        for (uint32_t source : {0x00010000u, 0u, 0x00010000u, DVR_SOURCE_CORE, 0u, 0xFFFFFFFFu, 0x00010000u})
            CoreTestAccess::Refuse(core, source);
        CoreTestAccess::Age(core, row.agedSeconds);
        {
            NoMemory none;  // the log line allocates nothing
            CoreTestAccess::EndEpisode(core, row.atStop);
            CoreTestAccess::EndEpisode(core, row.atStop);  // once
        }
        const std::vector<std::string> lines = CoreTestAccess::TakeLogLines(core);
        if (*row.logged) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(row.logged, lines[0]);
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

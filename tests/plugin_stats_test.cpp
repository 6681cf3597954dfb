// The statistics book on its own: counts from many threads add up exactly,
// events and results land in their buckets, Write timing samples a busy
// plugin and times a quiet one on every call, and the snapshot lists the
// current core's rows; and a row's stream run, shared by many threads.
// Against the real core: a stream run opened inside Load keeps its count
// when it moves from the core's table into the plugin's row.
#include "pluginhost/plugin_stats.h"

#include "core_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first index is a class bucket as SourceRow::ClassBucket numbers it, the second a
// DVR_STAT_RESULT value. Raises of class 0x2 therefore sit in raised[1].
uint64_t Raised(const DvrPluginStatistics &row, unsigned bucket, unsigned result) { return row.raised[bucket][result]; }

// Asks Snapshot twice: with no room it only returns how many rows there are, which sizes the
// vector, and the second call fills it. Register the plugin before calling this. A missing row
// fails the test but still returns a zeroed row, so the caller runs on.
DvrPluginStatistics RowSnapshot(uint32_t id) {
    std::vector<DvrPluginStatistics> rows(pluginstats::Snapshot(nullptr, 0));
    pluginstats::Snapshot(rows.data(), static_cast<uint32_t>(rows.size()));
    for (const DvrPluginStatistics &row : rows)
        if (row.pluginId == id) return row;
    ADD_FAILURE() << "no row 0x" << std::hex << id;
    return DvrPluginStatistics{};
}

TEST(PluginStats, RaisesFromManyThreadsOfOneSourceAddUpExactly) {
    // The book belongs to the process, not to a test, so rows of earlier tests must go before
    // anything is counted.
    pluginstats::Reset();
    SourceRow *row = pluginstats::Register(0x00510000u, "busy.so");
    ASSERT_EQ(row, pluginstats::RowOf(0x00510000u));
    // More threads at once than there are own stripes, so some count on the
    // shared one; and three waves, so that stripes pass from threads that
    // ended to new ones.
    constexpr int kThreads = 24;
    // 3 waves of 24 threads with 100000 calls each make 7200000 raises on one row.
    constexpr int kWaves = 3;
    constexpr int kEach = 100000;
    std::atomic<bool> done{false};
    // The reader's values are not compared with anything. It is there to read the stripes while
    // they are being written and handed on; the exact check waits until every thread has been
    // joined.
    std::thread reader([&] {  // snapshots while the counts run
        while (!done.load()) (void)RowSnapshot(0x00510000u);
    });
    for (int wave = 0; wave < kWaves; ++wave) {
        // Each wave needs its own counter starting at 0, or its threads would pass the starting
        // gate at once. It outlives the threads that refer to it because they are joined at the
        // end of the wave.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([row, t, &ready] {
                // All start at once, so that they claim their stripes together.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // Result 5 counts as throttled and 0 as accepted. Adding t shifts the pattern per
                // thread: thread 0 is throttled at i = 0, 7, 14, thread 3 at i = 4, 11, 18.
                for (int i = 0; i < kEach; ++i) row->CountRaise(0x2, 0x00510000u, (i + t) % 7 == 0 ? 5 : 0);
            });
        for (std::thread &thread : threads) thread.join();
    }
    done.store(true);
    reader.join();
    const DvrPluginStatistics stats = RowSnapshot(0x00510000u);
    // Counted with the same condition as the threads use, because 100000 is no multiple of 7:
    // thread 0 has 14286 throttled calls, thread 1 only 14285.
    uint64_t throttled = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) throttled += (i + t) % 7 == 0;
    throttled *= kWaves;
    // Equality is the point: a single lost or doubled count among the millions, for example when a
    // stripe changes its owner, fails one of these two lines.
    EXPECT_EQ(uint64_t{kWaves} * kThreads * kEach - throttled, Raised(stats, 1, DVR_STAT_RESULT_OK));
    EXPECT_EQ(throttled, Raised(stats, 1, DVR_STAT_RESULT_THROTTLED));
}

TEST(SourceRowStreamRun, ThreadsOfOneSourceShareOneRunExactly) {
    // After one start marker, however the threads interleave, exactly
    // DVR_STREAM_RUN_LIMIT events are admitted, exactly one is refused as
    // too long (which ends the run), and every later one finds no run.
    SourceRow row(0x00560000u, "camera.so");
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    // Each round leaves the run ended by its one refusal, so the next round also shows that a
    // marker opens a fresh run on a used row.
    for (int round = 0; round < 5; ++round) {
        // The marker is admitted before any thread starts, so every event of the round comes after
        // it.
        ASSERT_EQ(DVR_RESULT_OK, row.AdmitStream(true, false));
        std::atomic<int> ready{0};
        // Indexed by what AdmitStream returns, so its results have to lie between 0 and 5.
        std::atomic<uint64_t> results[6] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                // The same gate as above: no thread calls AdmitStream until all eight are running,
                // so that they compete for the last places of the run.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int i = 0; i < kEach; ++i) results[row.AdmitStream(false, false)].fetch_add(1);
            });
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(uint64_t{DVR_STREAM_RUN_LIMIT}, results[DVR_RESULT_OK].load()) << "round " << round;
        EXPECT_EQ(1u, results[DVR_RESULT_RUN_TOO_LONG].load());
        // What is left of the 40000 calls after the admitted ones and the one refusal. The sum
        // only works while DVR_STREAM_RUN_LIMIT is below 40000.
        EXPECT_EQ(uint64_t{kThreads} * kEach - DVR_STREAM_RUN_LIMIT - 1, results[DVR_RESULT_NOT_STARTED].load());
    }
}

// One thread walks a single row through its states, so each line depends on the run the lines
// before it left behind. The first argument of AdmitStream marks a start, the second says that the
// source is being throttled.
TEST(SourceRowStreamRun, MarkersLimitsThrottlingAndAClosedRun) {
    SourceRow row(0x00570000u, "camera.so");
    EXPECT_EQ(DVR_RESULT_NOT_STARTED, row.AdmitStream(false, false)) << "no marker yet";
    EXPECT_EQ(DVR_RESULT_OK, row.AdmitStream(true, false));
    // The marker itself does not use up a place: DVR_STREAM_RUN_LIMIT events still fit after it.
    for (int i = 0; i < DVR_STREAM_RUN_LIMIT; ++i) ASSERT_EQ(DVR_RESULT_OK, row.AdmitStream(false, false)) << i;
    EXPECT_EQ(DVR_RESULT_RUN_TOO_LONG, row.AdmitStream(false, false));
    EXPECT_EQ(DVR_RESULT_NOT_STARTED, row.AdmitStream(false, false)) << "the run ended";
    EXPECT_EQ(DVR_RESULT_OK, row.AdmitStream(true, false));
    EXPECT_EQ(DVR_RESULT_OK, row.AdmitStream(true, false)) << "a marker in a run starts it again";
    // A throttled event is refused and also closes the run, so the next event fails although
    // throttling is over by then.
    EXPECT_EQ(DVR_RESULT_THROTTLED, row.AdmitStream(false, true));
    EXPECT_EQ(DVR_RESULT_NOT_STARTED, row.AdmitStream(false, false)) << "throttling ended the run";
    EXPECT_EQ(DVR_RESULT_THROTTLED, row.AdmitStream(true, true)) << "a marker while throttling opens nothing";
    EXPECT_EQ(DVR_RESULT_NOT_STARTED, row.AdmitStream(false, false));
    // SetRun takes the number of events already admitted. With one less than the limit there is
    // room for exactly one more, and the event after it is too long.
    row.SetRun(DVR_STREAM_RUN_LIMIT - 1);  // a run moved in from the core's table
    EXPECT_EQ(DVR_RESULT_OK, row.AdmitStream(false, false));
    EXPECT_EQ(DVR_RESULT_RUN_TOO_LONG, row.AdmitStream(false, false));
    // The refusal above ended the run, so CloseRun needs a newly opened one to have something to
    // close.
    row.AdmitStream(true, false);
    row.CloseRun();
    EXPECT_EQ(DVR_RESULT_NOT_STARTED, row.AdmitStream(false, false));
}

TEST(PluginStats, ClassesAndResultsLandInTheirBuckets) {
    struct ClassCase {
        uint32_t eventClass;
        uint32_t sourceId;
        unsigned bucket;
    };
    // A class with several bits counts once, in one bucket: 0x42 goes where 0x2 goes, 0x500 where
    // 0x400 goes and 0x201 where 0x1 goes. The source matters for 0x1000, which is a cancel from
    // source 0 but has no bucket of its own from source 5.
    const ClassCase classes[] = {
        {0x1, 5, 0},         {0x2, 5, 1},          {0x40, 5, 6},           {0x42, 5, 1},
        {0x80, 5, 7},        {0x400, 5, 8},        {0x100, 5, DVR_STAT_CLASS_CONFIG},
        {0x500, 5, 8},       {0x200, 5, DVR_STAT_CLASS_RELEASE},          {0x2000, 5, DVR_STAT_CLASS_PARENT},
        {0x1000, 0, DVR_STAT_CLASS_CANCEL}, {0x1000, 5, DVR_STAT_CLASS_NONE}, {0x0, 5, DVR_STAT_CLASS_NONE},
        {0x201, 5, 0},
    };
    for (const ClassCase &c : classes)
        EXPECT_EQ(c.bucket, SourceRow::ClassBucket(c.eventClass, c.sourceId)) << std::hex << c.eventClass;
    // Pairs of result code and bucket. The codes -1 and 2 share the bucket
    // DVR_STAT_RESULT_NO_MEMORY.
    const std::pair<int32_t, unsigned> results[] = {{0, DVR_STAT_RESULT_OK},          {1, DVR_STAT_RESULT_REFUSED},
                                                    {3, DVR_STAT_RESULT_NOT_STARTED}, {4, DVR_STAT_RESULT_RUN_TOO_LONG},
                                                    {5, DVR_STAT_RESULT_THROTTLED},   {-1, DVR_STAT_RESULT_NO_MEMORY},
                                                    {2, DVR_STAT_RESULT_NO_MEMORY}};
    for (const auto &r : results) EXPECT_EQ(r.second, SourceRow::ResultBucket(r.first)) << r.first;
}

TEST(PluginStats, ABusyPluginIsTimedOnSomeCallsAndAQuietOneOnEvery) {
    pluginstats::Reset();
    SourceRow *row = pluginstats::Register(0x00520000u, "sink.so");
    constexpr uint64_t kBusy = 200000;
    // BeginWrite counts the call and its bytes every time and returns true only if this call is to
    // be timed. Only then is start set and EndWrite due.
    for (uint64_t i = 0; i < kBusy; ++i) {
        std::chrono::steady_clock::time_point start;
        if (row->BeginWrite(8, start)) row->EndWrite(start);
    }
    DvrPluginStatistics busy = RowSnapshot(0x00520000u);
    EXPECT_EQ(kBusy, busy.delivered);
    EXPECT_EQ(8 * kBusy, busy.deliveredBytes);
    // For 200000 calls the two bounds are 25000 and 3125: at most one call in 8 and at least one
    // in 64 is timed.
    EXPECT_LT(busy.timedCalls, kBusy / 8) << "back-to-back calls are sampled";
    EXPECT_GE(busy.timedCalls, kBusy / 64);
    // Each timed call belongs to exactly one histogram bucket, so the buckets must add up to
    // timedCalls.
    uint64_t histogram = 0;
    for (uint64_t bucket : busy.histogram) histogram += bucket;
    EXPECT_EQ(busy.timedCalls, histogram);
    EXPECT_LE(busy.maxNanoseconds, busy.timedNanoseconds);

    // Calls 2 ms apart narrow the sampling again until every call is timed.
    for (int i = 0; i < 200; ++i) {
        // The pause between calls is what makes the plugin look quiet. The 200 rounds take at
        // least 0.4 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::chrono::steady_clock::time_point start;
        if (row->BeginWrite(0, start)) row->EndWrite(start);
    }
    // Taken after the sampling has narrowed, so that the ten calls below are the only difference.
    const uint64_t timedBefore = RowSnapshot(0x00520000u).timedCalls;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::chrono::steady_clock::time_point start;
        // An assertion, because EndWrite needs the start time that BeginWrite sets only when it
        // returns true.
        ASSERT_TRUE(row->BeginWrite(0, start)) << "call " << i;
        row->EndWrite(start);
    }
    EXPECT_EQ(timedBefore + 10, RowSnapshot(0x00520000u).timedCalls);
}

TEST(PluginStats, TheSnapshotListsThisCoresPluginsThenTheCoreRequestsAndOthers) {
    pluginstats::Reset();
    // This row must not show up in the counts below: the second Reset makes it a plugin of an
    // earlier core.
    pluginstats::Register(0x00530000u, "old.so");
    pluginstats::Reset();  // a new core
    SourceRow *first = pluginstats::Register(0x00540000u, "first.so");
    SourceRow *second = pluginstats::Register(0x00550000u, "second.so");
    // Two holds and one release leave 1 held and a peak of 2, so the peak does not fall with the
    // current value.
    first->Hold();
    first->Hold();
    first->Unhold();
    second->Unhold();  // never below zero
    DvrPluginStatistics rows[2];
    // The return value is the number of rows that exist, not the number written: two plugins and
    // the three fixed rows give 5, though the array has room for the first two only.
    ASSERT_EQ(5u, pluginstats::Snapshot(rows, 2));
    EXPECT_STREQ("first.so", rows[0].name);
    EXPECT_EQ(1u, rows[0].holding);
    EXPECT_EQ(2u, rows[0].holdingPeak);
    EXPECT_EQ(sizeof(DvrPluginStatistics), rows[0].size);
    EXPECT_STREQ("second.so", rows[1].name);
    EXPECT_EQ(0u, rows[1].holding);
    DvrPluginStatistics all[5];
    ASSERT_EQ(5u, pluginstats::Snapshot(all, 5));
    EXPECT_EQ(DVR_STAT_ROW_CORE, all[2].pluginId);
    EXPECT_EQ(DVR_STAT_ROW_REQUESTS, all[3].pluginId);
    EXPECT_EQ(DVR_STAT_ROW_OTHER, all[4].pluginId);
    // Neither identifier is registered with the current core, so both lookups must end at the same
    // shared row.
    EXPECT_EQ(pluginstats::RowOf(0x00530000u), pluginstats::RowOf(0x12345678u)) << "an earlier core's plugin is other";
    EXPECT_NE(pluginstats::RowOf(0u), pluginstats::RowOf(DVR_STAT_ROW_CORE));
}

TEST(PluginStats, LaterCoresReuseTheRowsOfThePluginsTheyLoadAgainCleared) {
    pluginstats::Reset();
    SourceRow *first = pluginstats::Register(0x00580000u, "again.so");
    ASSERT_NE(nullptr, first);
    // Leaves a trace in each kind of state a row has: a counter, a held payload and an open stream
    // run. The checks after the loop look for each of them.
    first->CountRaise(0x2, 0x00580000u, 0);
    first->Hold();
    ASSERT_EQ(DVR_RESULT_OK, first->AdmitStream(true, false));
    for (int core = 0; core < 10000; ++core) {  // a fuzzer makes a core per input
        pluginstats::Reset();
        // The same pointer must come back 10000 times, so the book does not grow with the number
        // of cores. The name alternates to show that it is taken over anew; the last round, 9999,
        // is odd and leaves "again.so".
        ASSERT_EQ(first, pluginstats::Register(0x00580000u, core % 2 ? "again.so" : "renamed.so")) << core;
    }
    const DvrPluginStatistics row = RowSnapshot(0x00580000u);
    EXPECT_STREQ("again.so", row.name);
    EXPECT_EQ(0u, Raised(row, 1, DVR_STAT_RESULT_OK));
    EXPECT_EQ(0u, row.holding);
    // The pointer from the first core is used here on purpose: it still names the row, only the
    // contents were cleared.
    EXPECT_EQ(DVR_RESULT_NOT_STARTED, first->AdmitStream(false, false)) << "the run of the earlier core is gone";
    EXPECT_EQ(first, pluginstats::RowOf(0x00580000u));
}

TEST(PluginStats, PercentilesAreTheUpperBoundsOfTheirBuckets) {
    struct Case {
        std::vector<std::pair<int, uint64_t>> buckets;  // bucket, calls
        double fraction;
        uint64_t nanoseconds;
    };
    // Bucket k ends at 2^(k+1) ns, and that end is the answer. With 99 calls in bucket 2 and one
    // in bucket 20, the fraction 0.99 is reached by the 99th call and gives 8, while 0.999 needs
    // the 100th and gives 2^21.
    const Case cases[] = {
        {{}, 0.5, 0},                      // no timed call
        {{{3, 10}}, 0.5, 16},              // all in [8, 16) ns
        {{{2, 99}, {20, 1}}, 0.5, 8},
        {{{2, 99}, {20, 1}}, 0.99, 8},     // the 99th call is still in bucket 2
        {{{2, 99}, {20, 1}}, 0.999, 2u << 20},
        {{{0, 1}}, 0.5, 2},                // under 2 ns
        {{{31, 4}}, 0.99, 2ull << 31},     // 2^31 ns and more
    };
    for (const Case &c : cases) {
        // Zeroed for every case, so that calls of the case before do not count again.
        uint64_t histogram[DVR_STAT_HISTOGRAM] = {};
        for (const auto &bucket : c.buckets) histogram[bucket.first] = bucket.second;
        EXPECT_EQ(c.nanoseconds, dvr_statistics_percentile(histogram, c.fraction)) << c.fraction;
    }
}

TEST(PluginStats, TheCoreExportsTheExtensionByName) {
    const auto *extension = static_cast<const DvrStatisticsExtension *>(DvrCoreExtension(DVR_STATISTICS_EXTENSION));
    ASSERT_NE(nullptr, extension);
    // Compares addresses: both ways of asking must lead to the same table, not to two equal ones.
    EXPECT_EQ(extension, dvr_statistics_extension()) << "the SDK's lookup finds the core's export";
    EXPECT_EQ(DVR_STATISTICS_VERSION, extension->version);
    EXPECT_EQ(sizeof(DvrStatisticsExtension), extension->size);
    // With no room both return the row count, which shows that the table's entry reads the same
    // book.
    EXPECT_EQ(pluginstats::Snapshot(nullptr, 0), extension->Snapshot(nullptr, 0));
    EXPECT_EQ(nullptr, DvrCoreExtension("dvrcore.no-such-thing"));
    EXPECT_EQ(nullptr, DvrCoreExtension(nullptr));
}

}  // namespace

namespace {

// A row registered with the run the core's table held goes on with that
// run, counted from where the table had it, whether the row is new or one
// an earlier core used (which this one clears first); a row registered
// without one has no run, whatever the earlier core left in it. Each case
// leaves its row's run open for the next core that reuses the row.
TEST(PluginStats, ARowRegisteredWithARunGoesOnWithItAndOnlyWithIt) {
    struct Case {
        const char *what;
        uint32_t id;
        std::optional<uint32_t> run;
    };
    const Case cases[] = {
        {"a new row without a run", 0x005A0000u, std::nullopt},
        {"a new row with a run", 0x005B0000u, 700u},
        {"a reused row with a run", 0x005A0000u, 3u},
        {"a reused row without a run", 0x005B0000u, std::nullopt},
        {"a reused row with a run at the limit", 0x005A0000u, uint32_t{DVR_STREAM_RUN_LIMIT}},
        {"a reused row with a run just opened", 0x005B0000u, 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pluginstats::Reset();  // a core of its own
        SourceRow *row = pluginstats::Register(c.id, "run.so", c.run);
        ASSERT_NE(nullptr, row);
        ASSERT_EQ(row, pluginstats::RowOf(c.id));
        if (c.run) {
            for (uint32_t admitted = *c.run; admitted < DVR_STREAM_RUN_LIMIT; ++admitted)
                ASSERT_EQ(DVR_RESULT_OK, row->AdmitStream(false, false)) << "after " << admitted;
            EXPECT_EQ(DVR_RESULT_RUN_TOO_LONG, row->AdmitStream(false, false));
        } else {
            EXPECT_EQ(DVR_RESULT_NOT_STARTED, row->AdmitStream(false, false));
        }
        ASSERT_EQ(DVR_RESULT_OK, row->AdmitStream(true, false));  // open for the next core
    }
}

unsigned long long Count(const std::string &line, const std::string &key) {
    return std::strtoull(dvrtest::Field(line, key).c_str(), nullptr, 0);
}

std::string HexId(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

class RunHandOverTest : public dvrtest::CoreTest {};

// Many plugins (copies of run_race_plugin.so), each of whose Load starts
// three threads that raise one stream run together (a start marker every
// 500 events, so never too long, and no event before the marker it
// follows) and returns in the middle of it, while the core registers the
// plugin's row and moves the run there from its table; a reader plugin,
// loaded first, takes statistics snapshots all the while. Every event must
// be accepted: a continuation that finds no run (3), or a run that ends too
// long (4) because its marker was overwritten by the table's older count,
// means that a raising thread found the row before the run was in it.
TEST_F(RunHandOverTest, ARunOpenedInLoadKeepsItsCountThroughTheHandOverToThePluginsRow) {
    const int plugins = dvrtest::Emulated() ? 60 : 200;
    const unsigned events = 1000;
    const uint32_t readerId = 0x0FFF0000u;
    // A thread that raises while the core registers the row waits for the
    // table's lock until the run has moved; a raise just after the row was
    // published needs a thread that was between two raises all that time.
    // So the raisers space the events after Load by gaps (microseconds)
    // spread over the times a registration takes in the different builds.
    const int gaps[] = {5, 7, 10, 14, 20, 28, 40, 56, 80, 113, 160, 226, 320};
    const int gapScale = dvrtest::Emulated() ? 10 : 1;
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\" QueueLimit=\"0\" /></Oxlet>");  // no refusals for memory
    // The reader counts the rows every 20 microseconds and copies them all
    // at the end. When it waits for the book's lock while the core registers
    // a plugin, the core wakes it on its way out of the registration: the
    // moment at which a raise could find a row that does not carry its run.
    AddProbe("a_reader.so", "role=reader\nid=" + HexId(readerId) + "\npause=20\nfull=0\n", "plugins",
             "run_race_plugin");
    std::map<uint32_t, std::string> raisers;  // id -> file, loaded after the reader (name order)
    for (int k = 0; k < plugins; ++k) {
        char file[32];
        std::snprintf(file, sizeof file, "r%03d.so", k);
        const uint32_t id = static_cast<uint32_t>(k + 1) << 16;
        raisers[id] = file;
        const int gap = gaps[k % (sizeof gaps / sizeof gaps[0])] * gapScale;
        AddProbe(file,
                 "role=raiser\nid=" + HexId(id) + "\nevents=" + std::to_string(events) +
                     "\nevery=500\nthreads=3\nwarm=50\ngap=" + std::to_string(gap) + "\ngapevents=30\n",
                 "plugins", "run_race_plugin");
    }

    StartRunning();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dvrtest::Ms(30000));
    for (const auto &raiser : raisers) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const long long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        ASSERT_TRUE(WaitForCalls(raiser.second, "raised", 1, static_cast<int>(std::max(1LL, leftMs))))
            << raiser.second << " did not finish its run: " << sim.consolePlain();
    }
    ASSERT_EQ(0, StopWith(SIGTERM)) << sim.stderrText();
    EXPECT_EQ(std::string::npos, sim.stderrText().find("Sanitizer")) << sim.stderrText();
    EXPECT_EQ(std::string::npos, sim.stderrText().find("runtime error")) << sim.stderrText();

    // What each raiser got back, added up; the first few that got a wrong
    // result, by name.
    unsigned long long ok = 0, cont3 = 0, tooLong = 0, markFailed = 0, otherResults = 0;
    std::string offenders;
    int offenderCount = 0;
    for (const auto &raiser : raisers) {
        const auto lines = Calls(raiser.second, "raised");
        ASSERT_EQ(1u, lines.size()) << raiser.second;
        const std::string &line = lines[0];
        ASSERT_EQ(HexId(raiser.first), dvrtest::Field(line, "id")) << line;
        ok += Count(line, "ok");
        cont3 += Count(line, "cont3");
        tooLong += Count(line, "r4");
        markFailed += Count(line, "markfail");
        otherResults += Count(line, "refused") + Count(line, "r5") + Count(line, "rother");
        if (Count(line, "ok") != events && ++offenderCount <= 5) offenders += "\n  " + raiser.second + ": " + line;
    }
    std::printf("run hand-over: %d plugins, %llu events accepted, %llu continuations not started, %llu too long, "
                "%d plugins with a wrong result\n",
                plugins, ok, cont3, tooLong, offenderCount);
    EXPECT_EQ(0u, cont3) << "continuations of an open run found no run:" << offenders;
    EXPECT_EQ(0u, tooLong) << "runs restarted every 500 events ended too long:" << offenders;
    EXPECT_EQ(0u, markFailed) << offenders;
    EXPECT_EQ(0u, otherResults) << offenders;
    EXPECT_EQ(static_cast<unsigned long long>(plugins) * events, ok) << offenderCount << " plugins:" << offenders;

    // The reader ran while rows were being added, and its last snapshot
    // counts every stream event once: on its plugin's row, or on the other
    // row while the row was not there yet.
    const auto snapshots = Calls("a_reader.so", "snapshots");
    ASSERT_EQ(1u, snapshots.size()) << dir.readFile("plugins/a_reader.so.calls");
    EXPECT_GT(Count(snapshots[0], "growing"), 0u) << snapshots[0];
    unsigned long long rowOk = 0, rowNotStarted = 0, rowTooLong = 0;
    size_t raiserRows = 0;
    for (const std::string &line : Calls("a_reader.so", "row")) {
        const uint32_t id = static_cast<uint32_t>(Count(line, "id"));
        if (raisers.count(id)) ++raiserRows;
        else if (id != DVR_STAT_ROW_OTHER) continue;
        rowOk += Count(line, "ok");
        rowNotStarted += Count(line, "r3");
        rowTooLong += Count(line, "r4");
    }
    EXPECT_EQ(raisers.size(), raiserRows);
    EXPECT_EQ(ok, rowOk);
    EXPECT_EQ(cont3, rowNotStarted);
    EXPECT_EQ(tooLong, rowTooLong);
}

}  // namespace

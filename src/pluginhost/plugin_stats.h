// plugin_stats.h - what each plugin raised, was delivered and holds, for the
// statistics extension (<dvrcore/statistics.h>, DvrCoreExtension).
//
// The book has static storage: FlatPluginEvent counts an event after the
// core has handled it, when the core may already be gone, and a row lives
// until the process ends. A core that starts opens a new book page (Reset):
// its rows are the only ones Snapshot shows; rows of an earlier core stay
// allocated for threads that may still count on them.
//
// Costs and their owners:
//  - raising: a lookup in an immutable hash table published with
//    release/acquire, then one relaxed load and store of a counter in the
//    raising thread's own stripe of the source's row (plugin_stats.cpp),
//    or a relaxed fetch_add on the shared stripe when all are taken;
//  - delivery: the delivery thread alone writes a row's delivery counters
//    (relaxed loads and stores, no read-modify-write) and times a call only
//    when the plugin's calls are rare enough (see StatsRow::BeginWrite);
//  - holds: counted under the core's registry lock, read relaxed;
//  - threads: relaxed stores by the thread itself.
// Readers (Snapshot) read every counter relaxed: each is a value the
// counter had, not all of them at one instant.
#ifndef DVR_PLUGINHOST_PLUGIN_STATS_H
#define DVR_PLUGINHOST_PLUGIN_STATS_H

#include "dvrcore/statistics.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class StatsRow {
public:
    StatsRow(uint32_t id, const std::string &name);

    // Any thread: an event this source raised, and its result code.
    void CountRaise(uint32_t eventClass, uint32_t sourceId, int32_t result);

    // The delivery thread: around a Write call. Begin returns whether the
    // call is timed and, if so, its start.
    bool BeginWrite(uint32_t payloadLength, std::chrono::steady_clock::time_point &start);
    void EndWrite(std::chrono::steady_clock::time_point start);

    // Under the core's registry lock.
    void Hold();
    void Unhold();

    // The plugin's own threads.
    std::atomic<uint32_t> workerThread{0};
    std::atomic<uint32_t> readerThread{0};
    std::atomic<uint32_t> requestThreads{0};

    void Copy(DvrPluginStatistics &out) const;
    uint32_t Id() const { return id_; }

    static unsigned ClassBucket(uint32_t eventClass, uint32_t sourceId);
    static unsigned ResultBucket(int32_t result);

    // Raise counters come in stripes: one for each of the first threads
    // that raise (its own while it lives), and one all others share.
    static constexpr unsigned kOwnStripes = 15;
    static constexpr unsigned kSharedStripe = kOwnStripes;
    static constexpr unsigned kStripes = kOwnStripes + 1;

private:
    struct alignas(64) Stripe {
        std::atomic<uint64_t> raised[DVR_STAT_CLASSES][DVR_STAT_RESULTS];
    };
    static void Add(std::atomic<uint64_t> &counter, uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    const uint32_t id_;
    char name_[64];
    Stripe stripes_[kStripes];

    // Delivery thread only (written), on lines of their own.
    alignas(64) std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> deliveredBytes_{0};
    std::atomic<uint64_t> timedCalls_{0};
    std::atomic<uint64_t> timedNanoseconds_{0};
    std::atomic<uint64_t> maxNanoseconds_{0};
    std::atomic<uint64_t> histogram_[DVR_STAT_HISTOGRAM];
    // Sampling: a call is timed when (delivered & sampleMask_) == 0; the
    // mask widens while timed calls come close together and narrows again
    // when they are far apart (plugin_stats.cpp).
    uint64_t sampleMask_ = 0;
    unsigned closeCalls_ = 0;
    std::chrono::steady_clock::time_point lastTimed_{};

    alignas(64) std::atomic<uint32_t> holding_{0};
    std::atomic<uint32_t> holdingPeak_{0};
};

namespace pluginstats {

// Main thread of a starting core: a new page with the core, requests and
// other rows.
void Reset();
// Main thread, after a plugin's Load: its row (the loader keeps the pointer
// in the plugin's record). Never null.
StatsRow *Register(uint32_t pluginId, const std::string &fileName);
// Any thread: the row of a source id (the requests row for 0, the other row
// for an id no plugin has).
StatsRow *RowOf(uint32_t sourceId);
// Any thread: the extension's Snapshot.
uint32_t Snapshot(DvrPluginStatistics *rows, uint32_t capacity);

}  // namespace pluginstats

// The core's export: the table of a named extension, or null.
extern "C" const void *DvrCoreExtension(const char *name);

#endif

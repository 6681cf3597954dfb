// plugin_stats.h - one row per source: what each plugin raised, was
// delivered and holds, for the statistics extension (<dvrcore/statistics.h>,
// DvrCoreExtension), and the plugin's stream run, for stream admission.
//
// The book has static storage: FlatPluginEvent counts an event after the
// core has handled it, when the core may already be gone, and a row lives
// until the process ends. A core that starts opens a new book page (Reset):
// its rows are the only ones Snapshot shows. Rows are never freed: a later
// core of the process (tests, fuzzers) reuses the row of a plugin id it
// loads again, cleared, so the book's memory is bounded by the plugin ids
// the process has seen, not by the cores it has made.
//
// Costs and their owners:
//  - raising: a lookup in an immutable hash table published with
//    release/acquire, then one relaxed load and store of a counter in the
//    raising thread's own stripe of the source's row (plugin_stats.cpp),
//    or a relaxed fetch_add on the shared stripe when all are taken;
//  - delivery: the delivery thread alone writes a row's delivery counters
//    (relaxed loads and stores, no read-modify-write) and times a call only
//    when the plugin's calls are rare enough (see SourceRow::BeginWrite);
//  - holds: counted under the core's registry lock, read relaxed;
//  - threads: relaxed stores by the thread itself;
//  - the stream run: one word, changed by compare-and-swap (AdmitStream);
//    a run the plugin opened inside Load (kept in the core's table until
//    then) is in the word before any thread can find the row (Register).
// Readers (Snapshot) read every counter relaxed: each is a value the
// counter had, not all of them at one instant.
#ifndef DVR_PLUGINHOST_PLUGIN_STATS_H
#define DVR_PLUGINHOST_PLUGIN_STATS_H

#include "dvrcore/plugin_abi.h"
#include "dvrcore/statistics.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class SourceRow {
public:
    SourceRow(uint32_t id, const std::string &name);

    // Any thread: an event this source raised, and its result code.
    inline void CountRaise(uint32_t eventClass, uint32_t sourceId, int32_t result);

    // The delivery thread: around a Write call. Begin returns whether the
    // call is timed and, if so, its start.
    bool BeginWrite(uint32_t payloadLength, std::chrono::steady_clock::time_point &start);
    void EndWrite(std::chrono::steady_clock::time_point start);

    // The row of `sourceId` itself, or null when `row` is a shared one (the
    // other row, or none): where that source's stream run is kept.
    static SourceRow *Own(SourceRow *row, uint32_t sourceId) { return row && row->Id() == sourceId ? row : nullptr; }

    // Any thread: stream admission for an event of this plugin's own id (not
    // for the shared rows), with the rules of the core's stream runs: a
    // start marker opens a run, at most DVR_STREAM_RUN_LIMIT events follow
    // it, and while throttling no run stays open. Returns the result code.
    // The word holds "open" and the events admitted since the marker; each
    // event changes it by one compare-and-swap, so the threads of one source
    // take their turns in one order without a lock. Relaxed order: the word
    // publishes nothing else.
    int AdmitStream(bool startMarker, bool throttling) {
        uint32_t state = streamRun_.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t next;
            int result = DVR_RESULT_OK;
            if (startMarker) {
                next = kRunOpen;
            } else if (!(state & kRunOpen)) {
                return DVR_RESULT_NOT_STARTED;
            } else if ((state & ~kRunOpen) > DVR_STREAM_RUN_LIMIT - 1) {
                next = 0;
                result = DVR_RESULT_RUN_TOO_LONG;
            } else {
                next = state + 1;
            }
            if (result == DVR_RESULT_OK && throttling) {
                next = 0;
                result = DVR_RESULT_THROTTLED;
            }
            if (streamRun_.compare_exchange_weak(state, next, std::memory_order_relaxed)) return result;
        }
    }
    // Ends the run (an admitted event that could not be queued), or sets it
    // as the core's table had it before this row existed (Register, before
    // the row can be found, or a row no other thread can find).
    void CloseRun() { streamRun_.store(0, std::memory_order_relaxed); }
    void SetRun(uint32_t admitted) { streamRun_.store(kRunOpen | admitted, std::memory_order_relaxed); }

    // Under the core's registry lock.
    void Hold();
    void Unhold();

    // The plugin's own threads.
    std::atomic<uint32_t> workerThread{0};
    std::atomic<uint32_t> readerThread{0};
    std::atomic<uint32_t> requestThreads{0};

    void Copy(DvrPluginStatistics &out) const;
    uint32_t Id() const { return id_; }
    // Whether the row is one of the current core's. Set by the book, under
    // its lock, with release; read by FindRow on any thread with acquire, so
    // that a thread that finds a row active also sees what was stored in it
    // before (its clearing, its stream run), also for a row whose slot an
    // earlier core published. FindRow is its only reader.
    bool Active() const { return active_.load(std::memory_order_acquire); }
    void SetActive(bool active) { active_.store(active, std::memory_order_release); }
    // The book's, under its lock, while the row is not active (or new): a
    // row made new for a later core (every counter 0, the new file name).
    void Clear(const std::string &name);

    static unsigned ClassBucket(uint32_t eventClass, uint32_t sourceId) {
        if (eventClass == DVR_CLASS_RELEASE) return DVR_STAT_CLASS_RELEASE;
        if (eventClass == DVR_CLASS_PARENT_MESSAGE) return DVR_STAT_CLASS_PARENT;
        if (eventClass == DVR_CLASS_CANCEL && sourceId == DVR_SOURCE_REQUEST) return DVR_STAT_CLASS_CANCEL;
        if (const uint32_t low = eventClass & 0xFFu) return static_cast<unsigned>(__builtin_ctz(low));  // ROUTE0..7
        if (eventClass & DVR_CLASS_ROUTE8) return DVR_STAT_CLASS_ROUTE8;
        if (eventClass & DVR_CLASS_CONFIG) return DVR_STAT_CLASS_CONFIG;
        return DVR_STAT_CLASS_NONE;
    }
    static unsigned ResultBucket(int32_t result) {
        // 0, 1, 3, 4 and 5 by name; -1, 2 and anything else as "no memory".
        static constexpr uint8_t kBuckets[8] = {DVR_STAT_RESULT_OK,           DVR_STAT_RESULT_REFUSED,
                                                DVR_STAT_RESULT_NO_MEMORY,    DVR_STAT_RESULT_NOT_STARTED,
                                                DVR_STAT_RESULT_RUN_TOO_LONG, DVR_STAT_RESULT_THROTTLED,
                                                DVR_STAT_RESULT_NO_MEMORY,    DVR_STAT_RESULT_NO_MEMORY};
        return static_cast<uint32_t>(result) < 8 ? kBuckets[result] : static_cast<unsigned>(DVR_STAT_RESULT_NO_MEMORY);
    }

    // Raise counters come in stripes: one for each of the first threads
    // that raise (its own while it lives), and one all others share.
    static constexpr unsigned kOwnStripes = 15;
    static constexpr unsigned kSharedStripe = kOwnStripes;
    static constexpr unsigned kStripes = kOwnStripes + 1;

private:
    static constexpr uint32_t kRunOpen = 0x80000000u;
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

    alignas(64) std::atomic<uint32_t> streamRun_{0};  // raising threads
    std::atomic<bool> active_{false};

    alignas(64) std::atomic<uint32_t> holding_{0};
    std::atomic<uint32_t> holdingPeak_{0};
};

namespace pluginstats {

// Id -> row, open addressing over a fixed array that only ever gains
// entries (a row per plugin id, kept and reused by later cores of the
// process): each slot's row is stored once, after its id, with release.
constexpr size_t kSlots = 1024;
struct Slot {
    std::atomic<uint32_t> id{0};
    std::atomic<SourceRow *> row{nullptr};
};
extern Slot slots[kSlots];
inline size_t Hash(uint32_t id) { return (id * 0x9E3779B1u >> 7) & (kSlots - 1); }
// Changes whenever a row joins or leaves the current core; 0 before the
// first core.
extern std::atomic<uint32_t> generation;
extern std::atomic<SourceRow *> otherRow;
SourceRow *FindRow(uint32_t sourceId);

// What each thread keeps for its raises: the last row it found, and in
// which generation; its stripe + 1 (0 before its first raise, when
// ClaimStripe gives it one). One object local to an inline function, so
// that every use is a plain thread-local access (no wrapper functions).
struct ThreadState {
    uint32_t generation = 0;
    uint32_t source = 0;
    SourceRow *row = nullptr;
    unsigned stripe = 0;
};
inline ThreadState &Mine() {
    static thread_local ThreadState state;
    return state;
}
unsigned ClaimStripe();

// Main thread of a starting core: a new page with the core, requests and
// other rows.
void Reset();
// Main thread, after a plugin's Load: its row (the loader keeps the pointer
// in the plugin's record); null when the process has seen so many plugin
// ids that the table is half full (then it counts as other), or for the id
// of the core's or the requests' row. `run`: the events admitted since the
// start marker of a run the core's table holds for the plugin (opened by
// a thread of its own inside Load); it is in the row's word before the row
// can be found, so a thread that finds the row goes on with that run. The
// caller holds the table's lock throughout and drops its entry only when a
// row was returned (without one the run stays in the table, where that
// source's raises look for it).
SourceRow *Register(uint32_t pluginId, const std::string &fileName, std::optional<uint32_t> run = std::nullopt);
// Any thread: the row of a source id (the requests row for 0, the other row
// for an id no plugin has); null before the first core.
// Each thread remembers the last row it found: a thread mostly raises for
// one source.
inline SourceRow *RowOf(uint32_t sourceId) {
    const uint32_t now = generation.load(std::memory_order_acquire);
    ThreadState &mine = Mine();
    if (now == mine.generation && sourceId == mine.source) return mine.row;
    if (now == 0) return nullptr;
    SourceRow *row = FindRow(sourceId);
    mine.generation = now;
    mine.source = sourceId;
    mine.row = row;
    return row;
}
// Any thread: the extension's Snapshot.
uint32_t Snapshot(DvrPluginStatistics *rows, uint32_t capacity);

}  // namespace pluginstats

// The core's export: the table of a named extension, or null.
extern "C" const void *DvrCoreExtension(const char *name);

inline void SourceRow::CountRaise(uint32_t eventClass, uint32_t sourceId, int32_t result) {
    const unsigned mine = pluginstats::Mine().stripe;
    const unsigned stripe = mine ? mine - 1 : pluginstats::ClaimStripe();
    std::atomic<uint64_t> &counter = stripes_[stripe].raised[ClassBucket(eventClass, sourceId)][ResultBucket(result)];
    if (stripe == kSharedStripe) counter.fetch_add(1, std::memory_order_relaxed);
    else Add(counter, 1);
}

#endif

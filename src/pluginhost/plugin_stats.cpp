// plugin_stats.cpp - the statistics book and the DvrCoreExtension export.
#include "pluginhost/plugin_stats.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// kCloseCallsToWiden timed calls in a row closer together than kTimedGap
// widen the sampling mask; one farther apart than kWideGap narrows it. So a
// busy plugin is timed between about a thousand and ten thousand times a
// second, one that is called less often, or in short bursts (a backlog
// behind a slow call), on every call.
constexpr std::chrono::microseconds kTimedGap{100};
constexpr std::chrono::microseconds kWideGap{1000};
constexpr unsigned kCloseCallsToWiden = 64;
constexpr uint64_t kWidestMask = 63;

struct Book {
    std::mutex mutex;               // guards all but the slots' words
    std::deque<SourceRow> rows;     // every row ever made, one per plugin id
    std::vector<SourceRow *> page;  // this core's plugins, in load order
    SourceRow *core = nullptr;      // the three rows that are no plugin's
    SourceRow *requests = nullptr;
    SourceRow *other = nullptr;
    size_t used = 0;                // slots taken

    // Under the mutex: the rows that are no plugin's, made once.
    void MakeSharedRows() {
        if (core) return;
        core = &rows.emplace_back(DVR_STAT_ROW_CORE, "core");
        requests = &rows.emplace_back(DVR_STAT_ROW_REQUESTS, "requests");
        other = &rows.emplace_back(DVR_STAT_ROW_OTHER, "other");
        core->SetActive(true);
        requests->SetActive(true);
        other->SetActive(true);
        pluginstats::otherRow.store(other, std::memory_order_release);
        Insert(core);
        Insert(requests);
    }
    // Under the mutex: the slot of an id, or of the first free slot on its
    // probe; null when the table is full.
    pluginstats::Slot *SlotOf(uint32_t id) {
        for (size_t n = 0, i = pluginstats::Hash(id); n < pluginstats::kSlots; ++n, i = (i + 1) & (pluginstats::kSlots - 1)) {
            pluginstats::Slot &slot = pluginstats::slots[i];
            SourceRow *row = slot.row.load(std::memory_order_relaxed);
            if (!row || row->Id() == id) return &slot;
        }
        return nullptr;
    }
    void Insert(SourceRow *row) {
        pluginstats::Slot *slot = SlotOf(row->Id());
        slot->id.store(row->Id(), std::memory_order_relaxed);
        slot->row.store(row, std::memory_order_release);  // after the id: a reader that sees the row sees its id
        ++used;
    }
};

// Never destroyed: threads may count until the process ends.
Book &TheBook() {
    static Book *book = new Book;
    return *book;
}

// Stripes of raise counters. A thread that raises claims a stripe of its
// own for its life (the same index in every row), so its counts are plain
// loads and stores; when every own stripe is taken it counts on the shared
// one with read-modify-writes. Handing a stripe over: the leaving thread's
// last counts happen before its release of the claim, which the next
// owner's claim acquires, so the next owner adds to the latest values.
std::atomic<bool> stripeTaken[SourceRow::kOwnStripes];

struct StripeClaim {
    unsigned index = SourceRow::kSharedStripe;
    ~StripeClaim() {
        if (index == SourceRow::kSharedStripe) return;
        pluginstats::Mine().stripe = SourceRow::kSharedStripe + 1;  // a raise after this (thread exit) counts on the shared one
        stripeTaken[index].store(false, std::memory_order_release);
    }
};

}  // namespace

namespace pluginstats {

Slot slots[kSlots];
std::atomic<uint32_t> generation{0};
std::atomic<SourceRow *> otherRow{nullptr};

// Any thread, when its cached generation changed (RowOf). The acquire loads
// of the slot's row and of its Active() pair with Register's publication.
SourceRow *FindRow(uint32_t sourceId) {
    SourceRow *const other = otherRow.load(std::memory_order_acquire);
    for (size_t n = 0, i = Hash(sourceId); n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        SourceRow *row = slots[i].row.load(std::memory_order_acquire);
        if (!row) return other;
        if (slots[i].id.load(std::memory_order_relaxed) == sourceId) return row->Active() ? row : other;
    }
    return other;
}

unsigned ClaimStripe() {
    static thread_local StripeClaim claim;
    for (unsigned i = 0; i < SourceRow::kOwnStripes; ++i)
        if (!stripeTaken[i].load(std::memory_order_relaxed) &&
            !stripeTaken[i].exchange(true, std::memory_order_acquire)) {
            claim.index = i;
            break;
        }
    Mine().stripe = claim.index + 1;
    return claim.index;
}

}  // namespace pluginstats

namespace {

unsigned Log2(uint64_t value) { return value == 0 ? 0 : 63u - static_cast<unsigned>(__builtin_clzll(value)); }

}  // namespace

SourceRow::SourceRow(uint32_t id, const std::string &name) : id_(id) { Clear(name); }

void SourceRow::Clear(const std::string &name) {
    std::memset(name_, 0, sizeof name_);
    std::strncpy(name_, name.c_str(), sizeof name_ - 1);
    for (Stripe &stripe : stripes_)
        for (auto &byClass : stripe.raised)
            for (auto &counter : byClass) counter.store(0, std::memory_order_relaxed);
    for (std::atomic<uint64_t> *counter :
         {&delivered_, &deliveredBytes_, &timedCalls_, &timedNanoseconds_, &maxNanoseconds_})
        counter->store(0, std::memory_order_relaxed);
    for (auto &bucket : histogram_) bucket.store(0, std::memory_order_relaxed);
    sampleMask_ = 0;
    closeCalls_ = 0;
    lastTimed_ = {};
    streamRun_.store(0, std::memory_order_relaxed);
    holding_.store(0, std::memory_order_relaxed);
    holdingPeak_.store(0, std::memory_order_relaxed);
    workerThread.store(0, std::memory_order_relaxed);
    readerThread.store(0, std::memory_order_relaxed);
    requestThreads.store(0, std::memory_order_relaxed);
}

bool SourceRow::BeginWrite(uint32_t payloadLength, std::chrono::steady_clock::time_point &start) {
    const uint64_t n = delivered_.load(std::memory_order_relaxed);
    delivered_.store(n + 1, std::memory_order_relaxed);
    if (payloadLength) Add(deliveredBytes_, payloadLength);
    if ((n & sampleMask_) != 0) return false;
    start = std::chrono::steady_clock::now();
    return true;
}

void SourceRow::EndWrite(std::chrono::steady_clock::time_point start) {
    const auto end = std::chrono::steady_clock::now();
    const auto taken = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const uint64_t ns = taken > 0 ? static_cast<uint64_t>(taken) : 0;
    Add(timedCalls_, 1);
    Add(timedNanoseconds_, ns);
    if (ns > maxNanoseconds_.load(std::memory_order_relaxed)) maxNanoseconds_.store(ns, std::memory_order_relaxed);
    const unsigned bucket = Log2(ns);
    Add(histogram_[bucket < DVR_STAT_HISTOGRAM ? bucket : DVR_STAT_HISTOGRAM - 1], 1);
    const auto gap = start - lastTimed_;
    if (gap < kTimedGap) {
        if (++closeCalls_ >= kCloseCallsToWiden && sampleMask_ < kWidestMask) {
            sampleMask_ = sampleMask_ * 2 + 1;
            closeCalls_ = 0;
        }
    } else {
        closeCalls_ = 0;
        if (gap > kWideGap && sampleMask_ > 0) sampleMask_ >>= 1;
    }
    lastTimed_ = start;
}

void SourceRow::Hold() {
    const uint32_t now = holding_.load(std::memory_order_relaxed) + 1;
    holding_.store(now, std::memory_order_relaxed);
    if (now > holdingPeak_.load(std::memory_order_relaxed)) holdingPeak_.store(now, std::memory_order_relaxed);
}

void SourceRow::Unhold() {
    const uint32_t now = holding_.load(std::memory_order_relaxed);
    if (now) holding_.store(now - 1, std::memory_order_relaxed);
}

void SourceRow::Copy(DvrPluginStatistics &out) const {
    std::memset(&out, 0, sizeof out);
    out.size = sizeof out;
    out.version = DVR_STATISTICS_VERSION;
    out.pluginId = id_;
    std::memcpy(out.name, name_, sizeof out.name);
    for (const Stripe &stripe : stripes_)
        for (unsigned c = 0; c < DVR_STAT_CLASSES; ++c)
            for (unsigned r = 0; r < DVR_STAT_RESULTS; ++r)
                out.raised[c][r] += stripe.raised[c][r].load(std::memory_order_relaxed);
    out.delivered = delivered_.load(std::memory_order_relaxed);
    out.deliveredBytes = deliveredBytes_.load(std::memory_order_relaxed);
    out.timedCalls = timedCalls_.load(std::memory_order_relaxed);
    out.timedNanoseconds = timedNanoseconds_.load(std::memory_order_relaxed);
    out.maxNanoseconds = maxNanoseconds_.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < DVR_STAT_HISTOGRAM; ++i) out.histogram[i] = histogram_[i].load(std::memory_order_relaxed);
    out.holding = holding_.load(std::memory_order_relaxed);
    out.holdingPeak = holdingPeak_.load(std::memory_order_relaxed);
    out.workerThread = workerThread.load(std::memory_order_relaxed);
    out.readerThread = readerThread.load(std::memory_order_relaxed);
    out.requestThreads = requestThreads.load(std::memory_order_relaxed);
}

namespace pluginstats {

void Reset() {
    Book &book = TheBook();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.MakeSharedRows();
    for (SourceRow *row : book.page) row->SetActive(false);
    book.page.clear();
    book.core->Clear("core");
    book.requests->Clear("requests");
    book.other->Clear("other");
    generation.fetch_add(1, std::memory_order_release);
}

SourceRow *Register(uint32_t pluginId, const std::string &fileName, std::optional<uint32_t> run) {
    Book &book = TheBook();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.MakeSharedRows();
    Slot *slot = book.SlotOf(pluginId);
    SourceRow *row = slot ? slot->row.load(std::memory_order_relaxed) : nullptr;
    if (row && (row == book.core || row == book.requests)) return nullptr;  // not a plugin's id
    const bool reused = row != nullptr;
    if (reused) {
        row->Clear(fileName);  // an earlier core's plugin of this id: inactive since Reset
    } else {
        if (!slot || book.used >= kSlots / 2) return nullptr;  // so many plugins: counted as other
        row = &book.rows.emplace_back(pluginId, fileName);
    }
    // The row is complete before any thread can find it: cleared, carrying
    // the run, active. A thread of the plugin (started inside its Load) may
    // look for it at any moment, without the table's lock; were the run
    // stored after the row became findable, such a thread could find the
    // word as Clear left it (0: a continuation "not started"), or have its
    // start marker overwritten by the older count. FindRow finds a row by
    // the slot's row pointer, then by Active(), both acquire loads. A new
    // row becomes findable by the slot's release store in Insert, a reused
    // one (its slot published by an earlier core) by the release store of
    // SetActive(true). Either comes after every store into the row here, so
    // also on a weakly ordered processor (ARM), where stores may otherwise
    // become visible out of order, a thread that finds the row sees the run
    // in it. The generation bump only tells threads that cache a row to
    // look again.
    if (run) row->SetRun(*run);
    row->SetActive(true);
    if (!reused) book.Insert(row);
    book.page.push_back(row);
    generation.fetch_add(1, std::memory_order_release);
    return row;
}

uint32_t Snapshot(DvrPluginStatistics *rows, uint32_t capacity) {
    Book &book = TheBook();
    std::lock_guard<std::mutex> lock(book.mutex);
    // The page's rows, then the three that are no plugin's; copied in
    // place, since a plugin's thread calls this (nothing is allocated).
    const SourceRow *const shared[3] = {book.core, book.requests, book.other};
    const size_t total = book.page.size() + (book.core ? 3 : 0);
    for (size_t i = 0; rows && i < capacity && i < total; ++i)
        (i < book.page.size() ? book.page[i] : shared[i - book.page.size()])->Copy(rows[i]);
    return static_cast<uint32_t>(total);
}

}  // namespace pluginstats

namespace {

uint32_t SnapshotEntry(DvrPluginStatistics *rows, uint32_t capacity) { return pluginstats::Snapshot(rows, capacity); }

const DvrStatisticsExtension kStatistics = {sizeof(DvrStatisticsExtension), DVR_STATISTICS_VERSION, &SnapshotEntry};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void *DvrCoreExtension(const char *name) {
    if (name && std::strcmp(name, DVR_STATISTICS_EXTENSION) == 0) return &kStatistics;
    return nullptr;
}

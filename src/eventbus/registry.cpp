// registry.cpp - who holds each delivered payload, and the leak report.
//
// While the delivery loop lends a payload, the core holds it and the plugin
// it is lent to holds it through lendState; neither costs an allocation. Only
// a plugin that keeps the payload after its call gets an entry in
// payloadRegistry.
//
// lendState is one word: the owner in the high 32 bits, the lend's sequence
// number in bits 1 to 31 and "still held" in bit 0. The delivery thread
// stores a new word for every lend (BeginLend) and a word without the held
// bit when the call returns (EndLend). A release by the owner during its
// call (from any of its threads) clears the held bit by compare-and-swap
// from the very word it read, so it can only ever end the lend it saw: once
// the delivery thread has moved on to the next plugin or payload the word
// has changed and the swap fails. The release reads lendState before
// deliveringPayload, and the delivery thread stores deliveringPayload before
// the first lend of a payload and ends every lend before it moves on, so a
// held lend seen together with a matching deliveringPayload is a lend of
// that payload, or the swap fails. All of these are sequentially consistent
// atomics, which orders them on weakly ordered processors as well.
//
// Recording a holder never throws. It takes a spare node (registrySpares,
// which releases fill again with the nodes they free), else allocates one;
// when neither can be had the holder goes into a small fixed table
// (registryOverflow) that every lookup also reads, and when that is full
// too the payload is kept until the core ends (a payload held by someone
// the core cannot name is never freed under them). A lookup reads the
// table only while it holds anything.
#include "dvrcore.h"

#include <iterator>
#include <new>
#include <utility>

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the lend word must be one lock-free atomic");

constexpr uint64_t kLendHeld = 1;

inline uint64_t LendWord(uint32_t owner, uint32_t sequence, bool held) {
    return (static_cast<uint64_t>(owner) << 32) | (static_cast<uint64_t>(sequence & 0x7FFFFFFFu) << 1) |
           (held ? kLendHeld : 0);
}
inline uint32_t LendOwner(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

}  // namespace

void dvrcore::BeginLend(void *payload, uint32_t owner) {
    if (!payload) return;
    ++lendSequence;
    lendState.store(LendWord(owner, lendSequence, true));
}

bool dvrcore::EndLend(void *payload, uint32_t owner, bool retain) {
    if (!payload) return false;
    const uint64_t ended = LendWord(owner, lendSequence, false);
    if (!retain) {
        lendState.store(ended);
        return false;
    }
    bool recorded;
    {
        // Under the lock: a release from another thread of the plugin either
        // came first (and cleared the held bit) or finds the entry made here.
        std::lock_guard<std::mutex> lock(registryMutex);
        if ((lendState.exchange(ended) & kLendHeld) == 0) return false;  // released during the call
        recorded = RecordHolder(payload, owner);
        if (!recorded) deliveryUnrecorded = true;  // EndDelivery keeps it
        if (SourceRow *row = pluginstats::RowOf(owner)) row->Hold();
    }
    if (!recorded)
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50,
                   "no memory to record that plugin %08lX retains payload %p: it stays allocated until the core ends",
                   static_cast<unsigned long>(owner), payload);
    return true;
}

bool dvrcore::RecordHolder(void *payload, uint32_t owner) {
    if (!registrySpares.empty()) {
        auto node = registrySpares.extract(registrySpares.begin());
        node.key() = payload;
        node.mapped() = owner;
        payloadRegistry.insert(std::move(node));  // after any equal keys: insertion order
    } else {
        try {
            payloadRegistry.emplace(payload, owner);  // after any equal keys: insertion order
        } catch (const std::bad_alloc &) {
            if (registryOverflowCount == kOverflowHolders) return false;
            registryOverflow[registryOverflowCount++] = {payload, owner};
            return true;
        }
    }
    // A node for the next holder, while memory allows.
    if (registrySpares.size() < kSpareHolders) {
        try {
            registrySpares.emplace(nullptr, 0);
        } catch (const std::bad_alloc &) {
        }
    }
    return true;
}

bool dvrcore::Held(const void *payload) const {
    if (payloadRegistry.find(const_cast<void *>(payload)) != payloadRegistry.end()) return true;
    for (size_t i = 0; i < registryOverflowCount; ++i)
        if (registryOverflow[i].payload == payload) return true;
    return false;
}

void dvrcore::ReserveHolders() {
    std::lock_guard<std::mutex> lock(registryMutex);
    try {
        while (registrySpares.size() < kSpareHolders) registrySpares.emplace(nullptr, 0);
    } catch (const std::bad_alloc &) {
    }
}

bool dvrcore::EndDelivery(void *payload) {
    std::lock_guard<std::mutex> lock(registryMutex);
    deliveringPayload.store(nullptr);
    if (deliveryUnrecorded) {
        deliveryUnrecorded = false;
        return false;
    }
    return !Held(payload);
}

bool dvrcore::RemovePayloadOwner(void *payload, uint32_t owner) {
    if (!payload) return false;
    std::lock_guard<std::mutex> lock(registryMutex);
    const uint64_t lend = lendState.load();  // before deliveringPayload: see the top of this file
    const bool delivering = payload == deliveringPayload.load();
    if (delivering && LendOwner(lend) == owner && (lend & kLendHeld) != 0) {
        // The plugin it is lent to gives it back during its call. When the
        // swap fails that lend has ended meanwhile, and what the plugin
        // holds now is in the registry.
        uint64_t expected = lend;
        if (lendState.compare_exchange_strong(expected, lend & ~kLendHeld)) return false;
    }
    auto range = payloadRegistry.equal_range(payload);
    bool removed = false;
    for (auto it = range.first; it != range.second;) {
        if (it->second == owner) {
            const auto next = std::next(it);
            auto node = payloadRegistry.extract(it);
            if (registrySpares.size() < kSpareHolders) registrySpares.insert(std::move(node));  // else freed here
            it = next;
            removed = true;
            if (SourceRow *row = pluginstats::RowOf(owner)) row->Unhold();
        } else {
            ++it;
        }
    }
    for (size_t i = 0; i < registryOverflowCount;) {
        if (registryOverflow[i].payload == payload && registryOverflow[i].owner == owner) {
            registryOverflow[i] = registryOverflow[--registryOverflowCount];
            removed = true;
            if (SourceRow *row = pluginstats::RowOf(owner)) row->Unhold();
        } else {
            ++i;
        }
    }
    // The delivery loop still holds a payload it is delivering.
    return removed && !delivering && !Held(payload);
}

void dvrcore::FreePayload(void *payload) {
    EventBlock *block = PayloadBlock(payload);
    if (block->record.requestId != 0) ReleasePendingPayload(payload);
    FreeEventBlock(block);
}

void dvrcore::ReleasePendingPayload(void *payload) {
    if (!payload) return;
    std::lock_guard<std::mutex> lock(requestMutex);
    for (auto &entry : requestThreads) {
        RequestThread *thread = entry.second;
        std::lock_guard<std::mutex> threadLock(thread->mutex);
        if (thread->pendingPayload == payload) {
            thread->pendingPayload = nullptr;
            thread->condition.notify_one();
        }
    }
}

void dvrcore::ReportLeaks() {
    // One holder at a time, logged without the lock (a leaf lock), in the
    // registry's order and then the table's; nothing is allocated.
    for (;;) {
        Holder leak{};
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            if (!payloadRegistry.empty()) {
                const auto first = payloadRegistry.begin();
                leak = {first->first, first->second};
                payloadRegistry.erase(first);
            } else if (registryOverflowCount != 0) {
                leak = registryOverflow[0];
                for (size_t i = 1; i < registryOverflowCount; ++i) registryOverflow[i - 1] = registryOverflow[i];
                --registryOverflowCount;
            } else {
                registrySpares.clear();
                return;
            }
        }
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "address %p leaked by plugin %08lX", leak.payload,
                   static_cast<unsigned long>(leak.owner));
    }
}

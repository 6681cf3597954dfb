// registry.cpp - who holds each delivered payload, and the leak report.
//
// While the delivery loop lends a payload, the core holds it and the plugin
// it is lent to holds it through lendOwner/lendHeld; neither costs an
// allocation or a lock. Only a plugin that keeps the payload after its call
// gets an entry in payloadRegistry.
#include "dvrcore.h"

#include <utility>
#include <vector>

void dvrcore::BeginLend(void *payload, uint32_t owner) {
    if (!payload) return;
    lendOwner.store(owner);
    lendHeld.store(true);
}

bool dvrcore::EndLend(void *payload, uint32_t owner, bool retain) {
    if (!payload) return false;
    if (!retain) {
        lendHeld.store(false);
        return false;
    }
    // Under the lock: a release from another thread of the plugin either
    // came first (and cleared lendHeld) or finds the entry made here.
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!lendHeld.exchange(false)) return false;  // released during the call
    payloadRegistry.emplace(payload, owner);      // after any equal keys: insertion order
    return true;
}

bool dvrcore::EndDelivery(void *payload) {
    std::lock_guard<std::mutex> lock(registryMutex);
    deliveringPayload.store(nullptr);
    return payloadRegistry.find(payload) == payloadRegistry.end();
}

bool dvrcore::RemovePayloadOwner(void *payload, uint32_t owner) {
    if (!payload) return false;
    std::lock_guard<std::mutex> lock(registryMutex);
    const bool delivering = payload == deliveringPayload.load();
    if (delivering && owner == lendOwner.load() && lendHeld.load()) {
        lendHeld.store(false);  // the plugin it is lent to gives it back early
        return false;
    }
    auto range = payloadRegistry.equal_range(payload);
    bool removed = false;
    for (auto it = range.first; it != range.second;) {
        if (it->second == owner) {
            it = payloadRegistry.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // The delivery loop still holds a payload it is delivering.
    return removed && !delivering && payloadRegistry.find(payload) == payloadRegistry.end();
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
    std::vector<std::pair<void *, uint32_t>> leaks;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        leaks.assign(payloadRegistry.begin(), payloadRegistry.end());
        payloadRegistry.clear();
    }
    for (const auto &leak : leaks)
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "address %p leaked by plugin %08lX", leak.first,
                   static_cast<unsigned long>(leak.second));
}

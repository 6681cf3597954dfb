// registry.cpp - who holds each delivered payload, and the leak report.
#include "dvrcore.h"

#include <utility>
#include <vector>

void dvrcore::AddPayloadOwner(void *payload, uint32_t owner) {
    if (!payload) return;
    std::lock_guard<std::mutex> lock(registryMutex);
    payloadRegistry.emplace(payload, owner);  // after any equal keys: insertion order
}

bool dvrcore::RemovePayloadOwner(void *payload, uint32_t owner) {
    if (!payload) return false;
    std::lock_guard<std::mutex> lock(registryMutex);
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
    return removed && payloadRegistry.find(payload) == payloadRegistry.end();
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

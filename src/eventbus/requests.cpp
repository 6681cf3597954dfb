// requests.cpp - requests (source 0), cancels, request threads and the
// reply gate with its pacing.
#include "dvrcore.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

void dvrcore::CancelRequest(uint32_t requestId) {
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        cancelledRequests.insert(requestId);
    }
    queueCondition.notify_one();
}

void dvrcore::StartRequest(const _EventParmsIn &event) {
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        cancelledRequests.erase(event.requestId);
    }
    const uint32_t v = RequestMatchValue(event.eventType);
    std::vector<PluginReadFn> readers;
    {
        std::shared_lock<std::shared_mutex> lock(pluginMutex);
        for (const PLUGININFO &plugin : pluginList)
            if (plugin.loadInfo.asyncReader && plugin.Read && RouteMatches(plugin.loadInfo.eventMasks, event.eventClass, v))
                readers.push_back(plugin.Read);
    }
    for (PluginReadFn read : readers) {
        void *copy = nullptr;
        if (event.payload && event.payloadLength != 0) {
            copy = std::malloc(event.payloadLength);
            if (!copy) continue;  // this plugin is skipped
            std::memcpy(copy, event.payload, event.payloadLength);
        }
        const uint32_t length = copy ? event.payloadLength : 0;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            if (requestsClosed) {  // shutdown is past the point of waiting for request threads
                std::free(copy);
                continue;
            }
            ++runningRequests;
        }
        try {
            std::thread([this, read, length, copy, id = event.requestId] {
                RunRequestThread(read, length, copy, id);
            }).detach();
        } catch (const std::system_error &) {
            std::free(copy);
            std::lock_guard<std::mutex> lock(requestMutex);
            if (--runningRequests == 0) requestsDone.notify_all();
        }
    }
    queueCondition.notify_one();
}

void dvrcore::RunRequestThread(PluginReadFn read, uint32_t length, void *copy, uint32_t requestId) {
    {
        RequestThread record;
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            requestThreads.emplace(self, &record);
        }
        _ReadParmsIn in{};
        in.size = sizeof(_ReadParmsIn);
        in.version = DVR_RECORD_VERSION;
        in.isRead = 1;
        in.dataLength = length;
        in.data = copy;
        in.requestId = requestId;
        _ReadParmsOut out{};
        out.size = sizeof(_ReadParmsOut);
        out.version = DVR_RECORD_VERSION;
        read(&in, &out);
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            requestThreads.erase(self);
        }
        std::free(copy);
    }
    std::lock_guard<std::mutex> lock(requestMutex);
    if (--runningRequests == 0) requestsDone.notify_all();
}

bool dvrcore::PassReplyGate(uint32_t requestId, void *copy) {
    RequestThread *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        if (cancelledRequests.count(requestId) != 0) return false;
        const auto it = requestThreads.find(std::this_thread::get_id());
        if (it == requestThreads.end()) return false;
        thread = it->second;
    }
    if (!copy) return true;
    std::unique_lock<std::mutex> lock(thread->mutex);
    // A stop ends the wait: a payload nobody releases must not hang shutdown.
    thread->condition.wait(lock, [&] { return thread->pendingPayload == nullptr || stopRequested; });
    if (thread->pendingPayload != nullptr) return false;
    thread->pendingPayload = copy;
    return true;
}

void dvrcore::WaitForRequestThreads() {
    std::unique_lock<std::mutex> lock(requestMutex);
    requestsDone.wait(lock, [this] { return runningRequests == 0; });
    requestsClosed = true;
}

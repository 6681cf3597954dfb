// requests.cpp - requests (source 0), cancels, request threads and the
// reply gate with its pacing.
#include "dvrcore.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

void dvrcore::CancelRequest(uint32_t requestId) {
    queueCondition.notify_one();
    std::lock_guard<std::mutex> lock(requestMutex);  // the last touch of the core
    cancelledRequests.insert(requestId);
}

namespace {

// What a request thread is started with; it owns the copy.
struct RequestStart {
    dvrcore *core;
    PluginReadFn read;
    std::string plugin;
    SourceRow *stats;
    uint32_t length;
    void *copy;
    uint32_t requestId;
};

}  // namespace

int32_t dvrcore::StartRequest(const _EventParmsIn &event) {
    // This call counts as a running request until its end, so shutdown does
    // not go on while it still starts threads (they may end before it does).
    bool counted;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        cancelledRequests.erase(event.requestId);
        counted = !requestsClosed;
        if (counted) ++runningRequests;
    }
    const uint32_t v = RequestMatchValue(event.eventType);
    struct Reader {
        PluginReadFn read;
        std::string plugin;
        SourceRow *stats;
    };
    std::vector<Reader> readers;
    {
        std::shared_lock<std::shared_mutex> lock(pluginMutex);
        for (const PLUGININFO &plugin : pluginList)
            if (plugin.loadInfo.asyncReader && plugin.Read && RouteMatches(plugin.loadInfo.eventMasks, event.eventClass, v))
                readers.push_back({plugin.Read, plugin.fileName, plugin.stats});
    }
    // Past shutdown's wait for request threads no thread starts any more.
    if (!counted) return readers.empty() ? DVR_RESULT_OK : DVR_RESULT_REFUSED;
    int32_t result = DVR_RESULT_OK;
    for (const auto &reader : readers) {
        void *copy = nullptr;
        if (event.payload && event.payloadLength != 0) {
            copy = std::malloc(event.payloadLength);
            if (!copy) {  // this plugin is skipped
                result = DVR_RESULT_REFUSED;
                continue;
            }
            std::memcpy(copy, event.payload, event.payloadLength);
        }
        const uint32_t length = copy ? event.payloadLength : 0;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            ++runningRequests;  // requestsClosed stays false while this call counts
        }
        RequestStart *start = new (std::nothrow) RequestStart{this, reader.read, reader.plugin, reader.stats, length, copy, event.requestId};
        pthread_t thread;
        if (!start || pthread_create(&thread, nullptr, &dvrcore::RequestThreadMain, start) != 0) {
            delete start;
            std::free(copy);
            result = DVR_RESULT_REFUSED;
            std::lock_guard<std::mutex> lock(requestMutex);
            --runningRequests;  // not the last: this call still counts
        }
    }
    queueCondition.notify_one();
    std::lock_guard<std::mutex> lock(requestMutex);  // the last touch of the core
    if (--runningRequests == 0) requestsDone.notify_all();
    return result;
}

void *dvrcore::RequestThreadMain(void *argument) {
    RequestStart *start = static_cast<RequestStart *>(argument);
    dvrcore *const core = start->core;
    core->RunRequestThread(start->read, start->plugin, start->stats, start->length, start->copy, start->requestId);
    delete start;
    core->EndRequestThread();
    return nullptr;
}

void dvrcore::RunRequestThread(PluginReadFn read, const std::string &plugin, SourceRow *stats, uint32_t length,
                               void *copy, uint32_t requestId) {
    RequestThread record;
    record.plugin = plugin;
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
    if (stats) stats->requestThreads.fetch_add(1, std::memory_order_relaxed);
    read(&in, &out);
    if (stats) stats->requestThreads.fetch_sub(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        requestThreads.erase(self);
    }
    std::free(copy);
}

void dvrcore::EndRequestThread() {
    // The plugin's thread-exit work (its key and thread-local destructors)
    // runs after this body, so no thread is left to end on its own: each
    // ending thread joins the one that ended before it and only then stops
    // counting as running; shutdown, once none runs, joins the last.
    pthread_t previous{};
    bool joinPrevious;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        joinPrevious = lastEndedRequest.has_value();
        if (joinPrevious) previous = *lastEndedRequest;
        lastEndedRequest = pthread_self();
    }
    if (joinPrevious) pthread_join(previous, nullptr);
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
    for (long seconds = 10; !requestsDone.wait_for(lock, std::chrono::seconds(10), [this] { return runningRequests == 0; });
         seconds += 10) {
        // Say whose Read keeps shutdown waiting.
        std::vector<std::string> plugins;
        for (const auto &entry : requestThreads) plugins.push_back(entry.second->plugin);
        lock.unlock();
        if (plugins.empty()) plugins.push_back("?");  // started, not yet in Read
        for (const std::string &plugin : plugins)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50,
                       "shutdown still waiting for a request thread of plugin %s after %ld seconds", plugin.c_str(),
                       seconds);
        lock.lock();
    }
    requestsClosed = true;
    // Every thread but the last to end has been joined by its successor.
    if (lastEndedRequest) {
        const pthread_t last = *lastEndedRequest;
        lastEndedRequest.reset();
        lock.unlock();
        pthread_join(last, nullptr);
    }
}

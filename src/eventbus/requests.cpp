// requests.cpp - requests (source 0), cancels, request threads and the
// reply gate with its pacing.
#include "dvrcore.h"
#include "pluginhost/plugin_threads.h"

#include <cerrno>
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
    try {
        cancelledRequests.insert(requestId);
    } catch (const std::bad_alloc &) {
        // No node for it: the ring keeps it, in place of its oldest cancel.
        cancelOverflow[cancelOverflowCount++ % kOverflowCancels] = requestId;
    }
}

bool dvrcore::IsCancelled(uint32_t requestId) const {
    if (cancelledRequests.count(requestId) != 0) return true;
    const size_t kept = cancelOverflowCount < kOverflowCancels ? cancelOverflowCount : kOverflowCancels;
    for (size_t i = 0; i < kept; ++i)
        if (cancelOverflow[i] == requestId) return true;
    return false;
}

// What a request thread is started with, made by StartRequest and owned by
// the thread from its start: the copy, the plugin's name and the thread's
// entry of requestThreads, made beforehand so that the thread itself
// allocates nothing before Read.
struct dvrcore::RequestStart {
    dvrcore *core;
    PluginReadFn read;
    std::string plugin;
    SourceRow *stats;
    uint32_t length;
    void *copy;
    uint32_t requestId;
    decltype(dvrcore::requestThreads)::node_type entry;
};

namespace {

// The RequestStart of the request thread that runs here, for
// RunRequestThread (set by RequestThreadMain before it calls it).
thread_local void *t_requestStart = nullptr;

}  // namespace

int32_t dvrcore::StartRequest(const _EventParmsIn &event) {
    // This call counts as a running request until its end, so shutdown does
    // not go on while it still starts threads (they may end before it does).
    bool counted;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        cancelledRequests.erase(event.requestId);
        for (size_t i = 0; i < kOverflowCancels; ++i)
            if (cancelOverflow[i] == event.requestId) cancelOverflow[i] = 0;  // no request has id 0
        counted = !requestsClosed;
        if (counted) ++runningRequests;
    }
    const uint32_t v = RequestMatchValue(event.eventType);
    struct Reader {
        PluginReadFn read;
        std::string plugin;
        SourceRow *stats;
    };
    // Without memory for the list of readers, the request is refused.
    std::vector<Reader> readers;
    bool listed = true;
    {
        std::shared_lock<std::shared_mutex> lock(pluginMutex);
        try {
            for (const PLUGININFO &plugin : pluginList)
                if (plugin.loadInfo.asyncReader && plugin.Read &&
                    RouteMatches(plugin.loadInfo.eventMasks, event.eventClass, v))
                    readers.push_back({plugin.Read, plugin.fileName, plugin.stats});
        } catch (const std::bad_alloc &) {
            listed = false;
        }
    }
    // Past shutdown's wait for request threads no thread starts any more.
    if (!counted) return listed && readers.empty() ? DVR_RESULT_OK : DVR_RESULT_REFUSED;
    int32_t result = listed ? DVR_RESULT_OK : DVR_RESULT_REFUSED;
    bool noMemory = !listed;
    for (const auto &reader : readers) {
        void *copy = nullptr;
        if (event.payload && event.payloadLength != 0) {
            copy = std::malloc(event.payloadLength);
            if (!copy) {  // this plugin is skipped
                result = DVR_RESULT_REFUSED;
                noMemory = true;
                continue;
            }
            std::memcpy(copy, event.payload, event.payloadLength);
        }
        const uint32_t length = copy ? event.payloadLength : 0;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            ++runningRequests;  // requestsClosed stays false while this call counts
        }
        RequestStart *start = nullptr;
        try {
            decltype(requestThreads) made;
            made.emplace(std::thread::id(), nullptr);
            start = new RequestStart{this, reader.read, reader.plugin, reader.stats, length, copy, event.requestId,
                                     made.extract(made.begin())};
        } catch (const std::bad_alloc &) {
            noMemory = true;
        }
        pthread_t thread;
        const int created = start ? pthread_create(&thread, nullptr, &dvrcore::RequestThreadMain, start) : ENOMEM;
        if (created != 0) {
            if (created == EAGAIN || created == ENOMEM) noMemory = true;
            delete start;
            std::free(copy);
            result = DVR_RESULT_REFUSED;
            std::lock_guard<std::mutex> lock(requestMutex);
            --runningRequests;  // not the last: this call still counts
        }
    }
    if (noMemory) NoteMemoryRefusal(event.sourceId);
    queueCondition.notify_one();
    std::lock_guard<std::mutex> lock(requestMutex);  // the last touch of the core
    if (--runningRequests == 0) requestsDone.notify_all();
    return result;
}

void *dvrcore::RequestThreadMain(void *argument) {
    RequestStart *start = static_cast<RequestStart *>(argument);
    dvrcore *const core = start->core;
    t_requestStart = start;
    core->RunRequestThread(start->read, start->plugin, start->stats, start->length, start->copy, start->requestId);
    BlockStopSignalsAtThreadEnd();
    t_requestStart = nullptr;
    delete start;
    core->EndRequestThread();
    return nullptr;
}

void dvrcore::RunRequestThread(PluginReadFn read, const std::string &plugin, SourceRow *stats, uint32_t length,
                               void *copy, uint32_t requestId) {
    RequestStart &start = *static_cast<RequestStart *>(t_requestStart);
    RequestThread record;
    // `plugin` is start.plugin, this thread's own: taken over, not copied.
    record.plugin.swap(const_cast<std::string &>(plugin));
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        start.entry.key() = self;
        start.entry.mapped() = &record;
        requestThreads.insert(std::move(start.entry));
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
        if (IsCancelled(requestId)) return false;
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
        // Say whose Read keeps shutdown waiting (without the names when
        // there is no memory for their list).
        std::vector<std::string> plugins;
        bool named = true;
        try {
            for (const auto &entry : requestThreads) plugins.push_back(entry.second->plugin);
            if (plugins.empty()) plugins.push_back("?");  // started, not yet in Read
        } catch (const std::bad_alloc &) {
            plugins.clear();
            named = false;
        }
        lock.unlock();
        if (!named)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "shutdown still waiting for request threads after %ld seconds",
                       seconds);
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

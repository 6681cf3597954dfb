// dispatch.cpp - dvrcore::PluginEvent, the one door for events. Runs on the
// caller's thread; never calls a plugin entry point.
#include "dvrcore.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>

bool RouteMatches(const uint32_t masks[9], uint32_t eventClass, uint32_t v) {
    static const uint32_t routingBits[9] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};
    for (int i = 0; i < 9; ++i)
        if ((eventClass & routingBits[i]) && (masks[i] & v) == v) return true;
    return false;
}

int dvrcore::AdmitStream(const _EventParmsIn &event, SourceRow *row) {
    // A loaded plugin's run is a word in its row; any other source's is in
    // the table, under its shard's lock.
    if (SourceRow *own = SourceRow::Own(row, event.sourceId))
        return own->AdmitStream(event.streamStart == 1, throttlingActive.load());
    StreamShard &shard = ShardOf(event.sourceId);
    std::map<uint32_t, uint32_t> &streamCounters = shard.counters;
    std::unique_lock<std::mutex> lock(shard.mutex);
    // The plugin's row may have come since the caller looked: its Load has
    // just returned, and the loader moved its run there under this lock.
    if (SourceRow *own = SourceRow::Own(pluginstats::RowOf(event.sourceId), event.sourceId)) {
        lock.unlock();
        return own->AdmitStream(event.streamStart == 1, throttlingActive.load());
    }
    auto it = streamCounters.find(event.sourceId);
    if (it != streamCounters.end()) {
        if (event.streamStart == 1) {
            it->second = 0;
        } else if (it->second > DVR_STREAM_RUN_LIMIT - 1) {
            streamCounters.erase(it);
            return DVR_RESULT_RUN_TOO_LONG;
        } else {
            ++it->second;
        }
    } else {
        if (event.streamStart != 1) return DVR_RESULT_NOT_STARTED;
        try {
            it = streamCounters.emplace(event.sourceId, 0).first;
        } catch (const std::bad_alloc &) {
            return DVR_RESULT_NO_MEMORY;  // no run could be opened
        }
    }
    if (throttlingActive) {
        streamCounters.erase(it);
        return DVR_RESULT_THROTTLED;
    }
    return DVR_RESULT_OK;
}

void dvrcore::CloseStreamRun(uint32_t sourceId, SourceRow *row) {
    if (SourceRow *own = SourceRow::Own(row, sourceId)) {
        own->CloseRun();
        return;
    }
    // In the table, or in the row the loader has moved it to meanwhile.
    StreamShard &shard = ShardOf(sourceId);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.counters.erase(sourceId);
    if (SourceRow *own = SourceRow::Own(pluginstats::RowOf(sourceId), sourceId)) own->CloseRun();
}

int dvrcore::PluginEvent(const _EventParmsIn *in, _EventParmsOut *out, SourceRow *row) {
    const uint32_t eventClass = in->eventClass;

    // Every path below touches the core for the last time before it does
    // what may let shutdown go on (freeing a payload a reply waits for,
    // queueing an event the stop drain waits for), so the core is never
    // touched after it may have been destroyed.
    if (eventClass == DVR_CLASS_RELEASE) {
        out->result = DVR_RESULT_OK;
        EndStartupWait();
        const bool last = RemovePayloadOwner(in->payload, in->sourceId);
        if (last) FreePayload(in->payload);  // wakes a reply waiting for it: the last touch
        return 0;
    }

    if (eventClass == DVR_CLASS_PARENT_MESSAGE) {
        out->result = HandOverParentMessage(in->payload, in->payloadLength, in->sourceId);
        return 0;
    }

    if (in->sourceId == DVR_SOURCE_REQUEST) {
        EndStartupWait();
        if (eventClass == DVR_CLASS_CANCEL) {
            CancelRequest(in->requestId);
            out->result = DVR_RESULT_OK;
        } else {
            out->result = StartRequest(*in);
        }
        return 0;
    }

    _EventParmsIn record = *in;

    if ((eventClass & DVR_CLASS_LOG) && (record.eventType & DVR_TYPE_TEXT)) {
        // The text ends at its first NUL or at a nonzero payloadLength,
        // whichever is first; with length 0 it is read to its NUL.
        const char *text = static_cast<const char *>(record.payload);
        if (text && record.payloadLength != 0 && std::memchr(text, 0, record.payloadLength) == nullptr) {
            WriteLog(record.sourceId, record.level, text, record.payloadLength);
        } else {
            WriteLog(record.sourceId, record.level, text);
        }
        if (record.level == 0) return 0;
    }

    if (stopRequested) {
        out->result = DVR_RESULT_REFUSED;
        return 0;
    }

    bool admitted = false;
    if ((eventClass & DVR_CLASS_STREAM) && (record.eventType & DVR_TYPE_CORE)) {
        const int result = AdmitStream(record, row);
        if (result != DVR_RESULT_OK) {
            if (result == DVR_RESULT_NO_MEMORY) NoteMemoryRefusal(record.sourceId);
            out->result = result;
            return 0;
        }
        admitted = true;
    }

    // The record and the payload copy travel in one block from here on.
    const bool withPayload = record.payload && record.payloadLength != 0;
    EventBlock *block = AllocateEventBlock(withPayload ? record.payloadLength : 0, ExtraRecordBytes(record));
    if (!block) {
        if (admitted) CloseStreamRun(record.sourceId, row);
        NoteMemoryRefusal(record.sourceId);
        out->result = DVR_RESULT_NO_MEMORY;
        return 0;
    }
    // The queue's limit: over it the raise fails as an allocation that
    // fails does (and costs no copy).
    const size_t bytes = EventBlockBytes(block);
    const unsigned pushStripe = PushCount::Stripe();
    if (queueLimit != 0 && !pushesInProgress.Admits(pushStripe, bytes, queueTaken, queueLimit)) {
        FreeEventBlock(block);
        if (admitted) CloseStreamRun(record.sourceId, row);
        NoteQueueRefusal(record.sourceId);
        out->result = DVR_RESULT_NO_MEMORY;
        return 0;
    }
    // The only cost of the episodes to a raise while none is open.
    if (memoryEpisodeOpen.load(std::memory_order_relaxed)) EndMemoryEpisode(false);
    if (withPayload) {
        std::memcpy(BlockPayload(block), record.payload, record.payloadLength);
        record.payload = BlockPayload(block);
    } else {
        record.payload = nullptr;
        record.payloadLength = 0;
    }
    StoreRecord(block, record);

    if (record.requestId != 0 && !PassReplyGate(record.requestId, record.payload)) {
        FreeEventBlock(block);
        out->result = DVR_RESULT_REFUSED;
        return 0;
    }

    // Checked again after announcing the push: the delivery loop drains
    // every push announced before it saw the stop, and a push announced
    // later sees the stop here, so an accepted event is always delivered.
    pushesInProgress.Begin(pushStripe, bytes);
    if (stopRequested) {
        if (record.requestId != 0) ReleasePendingPayload(record.payload);
        FreeEventBlock(block);
        out->result = DVR_RESULT_REFUSED;
        pushesInProgress.End(pushStripe, bytes);
        return 0;
    }
    out->result = DVR_RESULT_OK;
    eventQueue.Push(block);
    // The delivery loop or the start-up wait sleeps: the first push that
    // sees it wakes it, once; the pushes after it find the flag cleared and
    // go on without a lock or a system call, since the woken loop takes
    // everything queued before it sleeps again (and sets the flag before
    // it looks whether the queue is empty).
    if (queueWaiting.load() && queueWaiting.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queuedWhileWaiting = true;
        }
        queueCondition.notify_one();
    }
    pushesInProgress.End(pushStripe);  // the last touch: the stop drain waits for it
    return 0;
}

namespace {

// An episode of refusals for memory ends at the first raise that succeeds
// this long after the latest refusal: while memory comes and goes (a slow
// consumer frees a block, a producer takes it, the next raise is refused)
// it stays one episode, not one a block.
constexpr int64_t kEpisodeQuietNanoseconds = 1000000000;

// Appends to the text of `size` bytes at `text`, of which `used` are taken
// (snprintf's rules: cut at the end, always terminated); the new length.
__attribute__((format(printf, 4, 5))) size_t Append(char *text, size_t size, size_t used, const char *format, ...) {
    if (used >= size) return used;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + used, size - used, format, args);
    va_end(args);
    return n > 0 ? used + static_cast<size_t>(n) : used;
}

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void dvrcore::RefusalCounts::Add(uint32_t sourceId) {
    ++total;
    // The tallies fill in order and are emptied together.
    for (RefusalTally &tally : tallies) {
        if (tally.count == 0) tally.source = sourceId;
        if (tally.source == sourceId) {
            ++tally.count;
            return;
        }
    }
    ++untallied;
}

size_t dvrcore::AppendRefusals(char *text, size_t size, size_t used, const RefusalCounts &counts) {
    std::shared_lock<std::shared_mutex> lock(pluginMutex);
    for (size_t i = 0; i < kTalliedSources && counts.tallies[i].count != 0; ++i) {
        const uint32_t source = counts.tallies[i].source;
        const unsigned count = counts.tallies[i].count;
        const char *const separator = i == 0 ? "" : ",";
        const PLUGININFO *named = nullptr;
        for (const PLUGININFO &plugin : pluginList)
            if (plugin.loadInfo.pluginId == source) named = &plugin;
        if (named)
            used = Append(text, size, used, "%s %u from plugin %s", separator, count, named->fileName.c_str());
        else if (source == DVR_SOURCE_REQUEST)
            used = Append(text, size, used, "%s %u from requests", separator, count);
        else if (source == DVR_SOURCE_CORE)
            used = Append(text, size, used, "%s %u of the core's own", separator, count);
        else if (source == kUnnamedSource)
            used = Append(text, size, used, "%s %u from unnamed sources", separator, count);
        else
            used = Append(text, size, used, "%s %u from source 0x%08lX", separator, count,
                          static_cast<unsigned long>(source));
    }
    if (counts.untallied != 0) used = Append(text, size, used, ", %u from other sources", counts.untallied);
    return used;
}

void dvrcore::NoteMemoryRefusal(uint32_t sourceId) {
    if (sourceId == DVR_SOURCE_CORE) return;  // the core's own lines and documents are no plugin's raises
    std::lock_guard<std::mutex> lock(memoryEpisodeMutex);
    lastMemoryRefusal.store(SteadyNanoseconds(), std::memory_order_relaxed);
    memoryRefusals.Add(sourceId);
    memoryEpisodeOpen.store(true, std::memory_order_relaxed);
}

void dvrcore::EndMemoryEpisode(bool atStop) {
    if (!atStop && SteadyNanoseconds() - lastMemoryRefusal.load(std::memory_order_relaxed) < kEpisodeQuietNanoseconds)
        return;
    RefusalCounts counts;
    {
        std::lock_guard<std::mutex> lock(memoryEpisodeMutex);
        // Another thread may have ended it, or a refusal come, meanwhile.
        if (!memoryEpisodeOpen.load(std::memory_order_relaxed)) return;
        if (!atStop && SteadyNanoseconds() - lastMemoryRefusal.load(std::memory_order_relaxed) < kEpisodeQuietNanoseconds)
            return;
        counts = memoryRefusals;
        memoryRefusals = {};
        memoryEpisodeOpen.store(false, std::memory_order_relaxed);
    }
    // Formatted here, into the line's own buffer: nothing is allocated.
    char text[480];
    const size_t used =
        Append(text, sizeof text, 0, "%u raises refused for memory%s:", counts.total, atStop ? " until the stop" : "");
    AppendRefusals(text, sizeof text, used, counts);
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "%s", text);
}

namespace {

// "12.3 MiB" and the like, into `text`.
const char *Mebibytes(char (&text)[24], uint64_t bytes) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

void dvrcore::NoteQueueRefusal(uint32_t sourceId) {
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(queueEpisodeMutex);
        queueRefusals.Add(sourceId);
        if (!queueEpisodeOpen.load(std::memory_order_relaxed)) {
            opened = true;
            queueEpisodeSince = SteadyNanoseconds();
            // The plugin whose call the delivery is in, if any: its key is
            // in the delivery thread's slot, and callNames does not change
            // once the calls have begun (the slot is empty before).
            const uint32_t call = deliveryCall.Read();
            const uint32_t key = CallSlot::KeyOf(call);
            if (call == 0 || key >= callNames.size())
                queueWaitedOn[0] = 0;
            else
                std::snprintf(queueWaitedOn, sizeof queueWaitedOn, "%s, in %s", callNames[key].c_str(),
                              CallSlot::CallOf(call) == WatchedCall::Write ? "Write" : "IOCTL");
            queueEpisodeOpen.store(true, std::memory_order_relaxed);
        }
    }
    if (!opened) return;
    char limit[24], queued[24];
    if (queueWaitedOn[0])
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50,
                   "event queue full (%s queued, limit %s): delivery waits on plugin %s; raises are refused "
                   "with -1 until it is below the limit",
                   Mebibytes(queued, pushesInProgress.Queued(queueTaken)), Mebibytes(limit, queueLimit),
                   queueWaitedOn);
    else
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50,
                   "event queue full (%s queued, limit %s): events come faster than the plugins take them; raises "
                   "are refused with -1 until it is below the limit",
                   Mebibytes(queued, pushesInProgress.Queued(queueTaken)), Mebibytes(limit, queueLimit));
}

void dvrcore::EndQueueEpisode(bool atStop) {
    // Below the limit is below three quarters of it, so that a queue held
    // at its limit by a slow consumer is one episode, not one an event.
    if (!atStop && pushesInProgress.Queued(queueTaken) > queueLimit / 4 * 3) return;
    RefusalCounts counts;
    int64_t since;
    char waitedOn[sizeof queueWaitedOn];
    {
        std::lock_guard<std::mutex> lock(queueEpisodeMutex);
        if (!queueEpisodeOpen.load(std::memory_order_relaxed)) return;
        counts = queueRefusals;
        queueRefusals = {};
        since = queueEpisodeSince;
        std::memcpy(waitedOn, queueWaitedOn, sizeof waitedOn);
        queueEpisodeOpen.store(false, std::memory_order_relaxed);
    }
    char text[480];
    size_t used = atStop ? Append(text, sizeof text, 0, "event queue full until the stop, for %.1f s",
                                  static_cast<double>(SteadyNanoseconds() - since) / 1e9)
                         : Append(text, sizeof text, 0, "event queue below its limit again after %.1f s",
                                  static_cast<double>(SteadyNanoseconds() - since) / 1e9);
    if (waitedOn[0]) used = Append(text, sizeof text, used, " (delivery waited on plugin %s)", waitedOn);
    used = Append(text, sizeof text, used, ": %u raises refused:", counts.total);
    AppendRefusals(text, sizeof text, used, counts);
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "%s", text);
}

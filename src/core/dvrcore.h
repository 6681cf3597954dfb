// dvrcore.h - the one core object of the process and everything it owns.
//
// Threads (see each member group for its guard):
//  - main thread: Start (start-up, DeliverEvents, shutdown); the only writer
//    of pluginList and sourceNames;
//  - I/O thread: every Boost.Asio completion handler (signals, ProcessIPC,
//    IPC write completions, Scheduler);
//  - plugin worker/reader threads and detached request threads;
//  - any thread may call PluginEvent.
// No lock of the core is held while a plugin entry point runs.
#ifndef DVRCORE_CORE_DVRCORE_H
#define DVRCORE_CORE_DVRCORE_H

#include "plugin_abi.h"
#include "eventbus/event_block.h"
#include "pluginhost/call_watch.h"
#include "pluginhost/ioctl_record.h"
#include "pluginhost/plugin_stats.h"

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

class TiXmlDocument;
class TiXmlElement;

// The version this build reports (help text, start and stop lines).
const char *CoreVersion();

// One loaded plugin, owned by dvrcore::pluginList from the end of a
// successful load until UnloadPlugins. Movable, not copyable; both threads
// must have been joined before a record is destroyed.
struct PLUGININFO {
    void *library = nullptr;
    PluginLoadFn Load = nullptr;
    PluginUnloadFn Unload = nullptr;
    PluginOpenFn Open = nullptr;
    PluginCloseFn Close = nullptr;
    PluginReadFn Read = nullptr;
    PluginWriteFn Write = nullptr;
    PluginSeekFn Seek = nullptr;
    PluginIoctlFn IOCTL = nullptr;
    std::thread workerThread;
    std::thread readerThread;
    _LoadParmsOut loadInfo{};
    std::string fileName;
    int32_t openCode = 0;
    SourceRow *stats = nullptr;  // its statistics row (plugin_stats.h); set after Load
    uint32_t callKey = 0;        // names its calls to the watchdog (callNames); set after loading

    PLUGININFO() = default;
    PLUGININFO(PLUGININFO &&) = default;
    PLUGININFO &operator=(PLUGININFO &&) = default;
    PLUGININFO(const PLUGININFO &) = delete;
    PLUGININFO &operator=(const PLUGININFO &) = delete;
};

// Formats a message (vsnprintf into 512 bytes) and raises it as a log event
// of `sourceId` through `callback`. Any thread; allocates nothing.
void LogMessage(uint32_t sourceId, PluginEventCallback callback, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));


// Match values of the routing rule: queued events and requests.
inline uint32_t QueuedMatchValue(uint32_t type) {
    return (type & 0x00FFFFFFu) | ((type << 1) & 0xFE000000u);
}
inline uint32_t RequestMatchValue(uint32_t type) {
    return (type & 0x00FFFFFFu) | ((type >> 1) & 0x7F800000u);
}
// True when a plugin with `masks` takes an event of class `eventClass` whose
// match value is `v`.
bool RouteMatches(const uint32_t masks[9], uint32_t eventClass, uint32_t v);

// Splits `count` bytes at `data` at every `delimiter`; n delimiters give
// n + 1 texts. A count of UINT_MAX means "up to the terminating NUL".
std::vector<std::string> SplitString(const char *data, unsigned int count, char delimiter);

class dvrcore {
public:
    explicit dvrcore(const std::string &executablePath);
    virtual ~dvrcore();
    dvrcore(const dvrcore &) = delete;
    dvrcore &operator=(const dvrcore &) = delete;

    // Main thread, once: identity, then the IPC descriptor (-1 for none).
    bool Initialize(int descriptor);
    // Main thread, once: start-up, delivery loop, shutdown.
    bool Start();
    // Any thread: ask the core to stop (idempotent).
    void RequestStop();
    // Any thread: the one door for events (FlatPluginEvent forwards here,
    // with the source's row when it has found it).
    int PluginEvent(const _EventParmsIn *in, _EventParmsOut *out, SourceRow *row = nullptr);

private:
    using IpcSocket = boost::asio::basic_stream_socket<boost::asio::generic::seq_packet_protocol>;
    struct IpcMessage {
        void *buffer;
        uint32_t length;
        uint32_t written = 0;  // bytes already sent
        bool pooled = false;   // a pooled copy (FreeEventBlock), else the plugin's own (free)
    };
    // Frees a message's buffer once it is written or dropped. Any thread.
    void FreeIpcBuffer(const IpcMessage &message);
    // Copies message.length bytes of `bytes` into a pooled block and points
    // the message at it; false when no block can be had (message unchanged).
    static bool CopyToBlock(const void *bytes, IpcMessage &message);
    // One running request thread; created, owned and destroyed by it.
    struct RequestThread {
        std::mutex mutex;
        std::condition_variable condition;
        void *pendingPayload = nullptr;  // guarded by mutex
        std::string plugin;              // file name of the plugin whose Read runs here
    };

    // --- core process (src/core) -------------------------------------------
    bool InitializeIdentity();
    void SetCapabilities(uint32_t mask);
    void WaitForParent();
    // Any thread, from dispatch: ends the start-up wait when it is under way.
    void EndStartupWait() {
        if (startupWaiting.load(std::memory_order_relaxed)) WakeStartupWait();
    }
    void WakeStartupWait();
    void StopMonitor();

    // --- plugin host (src/pluginhost) --------------------------------------
    void LoadPlugins();
    // After loading: each plugin's callKey and callNames.
    void NameWatchedCalls();
    void LoadOnePlugin(const std::string &path);
    void ClosePlugins();
    void UnloadPlugins();
    void StartReaderThreads();

    // --- event bus (src/eventbus) ------------------------------------------
    void DeliverEvents();
    void DeliverOne(EventBlock *block);
    void WriteLog(uint32_t sourceId, uint32_t level, const char *text);
    // Lending a payload to one plugin on the delivery thread: Begin before
    // the call, End after it with the plugin's retain flag; true when the
    // plugin now holds the payload.
    void BeginLend(void *payload, uint32_t owner);
    bool EndLend(void *payload, uint32_t owner, bool retain);
    // After the last plugin of a delivery in which some plugin retained the
    // payload: true when nobody holds it any more.
    bool EndDelivery(void *payload);
    // A holder lets go; true when it was the last one (the payload may go).
    bool RemovePayloadOwner(void *payload, uint32_t owner);
    // The payload's block goes back, after a reply waiting for it is let go.
    void FreePayload(void *payload);
    void ReleasePendingPayload(void *payload);
    void ReportLeaks();
    int AdmitStream(const _EventParmsIn &event, SourceRow *row);
    // Ends the run an admitted event opened or continued, when the event
    // could not be queued after all.
    void CloseStreamRun(uint32_t sourceId, SourceRow *row);
    void CancelRequest(uint32_t requestId);
    // The request step; its result code (refused when a plugin that takes
    // the request could not be given a thread).
    int32_t StartRequest(const _EventParmsIn &event);
    static void *RequestThreadMain(void *start);
    void RunRequestThread(PluginReadFn read, const std::string &plugin, SourceRow *stats, uint32_t length, void *copy,
                          uint32_t requestId);
    void EndRequestThread();
    bool PassReplyGate(uint32_t requestId, void *copy);
    void WaitForRequestThreads();

    // --- parent link (src/parentlink) --------------------------------------
    void ReadIPC();
    void ProcessIPC(const boost::system::error_code &error, unsigned int transferred);
    void HandlePacket(uint32_t length);
    void LoseParent();
    // How many bytes from `pointer` on belong to a buffer that the core
    // lends to plugins (the payload being delivered, a retained payload, the
    // receive buffer), or -1 when it is no such buffer. Any thread.
    int64_t LentBytesAt(const void *pointer);
    void TakeHandedOverMessages();
    void SendNextIpcMessage();
    void IpcWriteDone(const boost::system::error_code &error);
    void FreeIpcQueue();
    // Main thread, at shutdown: refuses new messages for the parent and
    // waits (at most a second) until the accepted ones are written.
    void FlushIpcMessages();

    // --- documents (src/documents) -----------------------------------------
    void ReadConfiguration();
    // The Memory element's QueueLimit, in MiB (0: no limit); a text that
    // is no such number is logged and leaves the limit as it is.
    void ReadQueueLimit(const char *text);
    void WriteCoreDocument();
    void PublishModules();
    void SendDocument(const TiXmlDocument &document, uint32_t code);

    // --- monitor (src/monitor) ---------------------------------------------
    // The monitor's tick, every 100 ms on the I/O thread (Scheduler, the
    // timer's completion handler).
    void MonitorTick();
    std::chrono::steady_clock::time_point lastTrim{};      // the monitor tick's
    std::chrono::steady_clock::time_point lastColdLook{};  // the monitor tick's
    uint64_t deliveriesAtTick = 0;                     // the monitor tick's
    void Scheduler(const boost::system::error_code &error);
    void UpdateThrottling(bool low);
    void SendMemoryStatus();

    // ======================================================================
    // Members, in declaration order (destroyed in reverse).

    // Plugins. Written only by the main thread (loader, close sort, unload),
    // under an exclusive pluginMutex; other threads read under a shared lock
    // and copy what they need before calling into a plugin. The main thread
    // reads without the lock.
    mutable std::shared_mutex pluginMutex;
    std::vector<PLUGININFO> pluginList;
    std::map<uint32_t, std::string> sourceNames;    // guarded by pluginMutex
    std::map<std::string, std::string> failedPlugins;  // main thread only

    // Asynchronous I/O; the socket, buffers, send queue and timer are used on
    // the I/O thread once Start has started it.
    boost::asio::io_service ioService;
    boost::asio::steady_timer monitorTimer;
    IpcSocket ipcSocket;
    std::atomic<bool> ipcOpen{false};  // mirrors ipcSocket.is_open() for other threads
    std::atomic<bool> monitorStopped{false};  // set once by the main thread at shutdown
    // Messages handed over by other threads, in the order they came; the I/O
    // thread has been asked to take them exactly when there are any.
    // ipcAccepting (guarded by ipcHandoverMutex) turns false at shutdown,
    // when new messages are refused; ipcUnsent counts the accepted messages
    // not yet written or dropped, ipcStalled that writing has given up.
    std::mutex ipcHandoverMutex;
    std::vector<IpcMessage> ipcHandover;
    bool ipcAccepting = true;
    std::atomic<unsigned> ipcUnsent{0};
    std::atomic<bool> ipcStalled{false};
    unsigned char ipcReceiveBuffer[65536];
    uint32_t ipcReceiveCount = 0;

    // Event queue: any thread pushes, the delivery loop pops. queueMutex
    // and queueCondition put the delivery loop and the start-up wait to
    // sleep and wake them (queueWaiting tells pushers that one of them
    // sleeps; the push that clears it sets queuedWhileWaiting, which ends
    // the start-up wait, and wakes the sleeper); queueMutex also guards stopRequested (written),
    // queuedWhileWaiting, parentIdentified, parentFileName and parentVersion. pushesInProgress
    // counts pushes that have passed their stop check; the loop drains them
    // before it ends.
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    EventQueue eventQueue;
    // What every push reads, on a line of its own; the delivery loop writes
    // it only when it goes to sleep.
    alignas(64) std::atomic<bool> queueWaiting{false};
    bool queuedWhileWaiting = false;
    PushCount pushesInProgress;
    // Events delivered: written by the delivery loop on every event, so on
    // a line no push touches.
    alignas(64) std::atomic<uint64_t> deliveries{0};
    std::atomic<uint64_t> queueTaken{0};  // see queueLimit
    // Set by the monitor's tick while events come by the hundred thousand a
    // second; the delivery loop then looks longer before it sleeps.
    std::atomic<bool> deliveryBusy{false};

    // Payload registry: payload address -> holder, in insertion order per
    // address, for payloads held after their delivery; registryMutex is a
    // leaf lock. The payload being delivered is published in
    // deliveringPayload and its current lend in lendState, one word holding
    // the plugin it is lent to, a sequence number of the lend and whether the
    // plugin still holds it (see registry.cpp). Both are written by the
    // delivery thread; a release clears a lend's held bit only by
    // compare-and-swap of the whole word, under registryMutex.
    std::mutex registryMutex;
    std::multimap<void *, uint32_t> payloadRegistry;
    std::atomic<void *> deliveringPayload{nullptr};
    std::atomic<uint32_t> deliveringLength{0};  // stored before deliveringPayload
    std::atomic<uint64_t> lendState{0};
    uint32_t lendSequence = 0;  // delivery thread only

    // The slow-plugin watchdog: the delivery thread and the I/O thread say
    // which plugin call they are in, by the plugin's callKey, an index into
    // callNames (written by the main thread after loading, before any
    // watched call; read-only afterwards); the watch reports calls that last.
    CallSlot deliveryCall;  // written by the delivery thread
    CallSlot ioCall;        // written by the I/O thread
    std::vector<std::string> callNames;
    CallWatch callWatch;

    // Stream admission of sources that are not loaded plugins (a loaded
    // plugin's run is in its SourceRow): source -> events admitted since its
    // start marker, in shards by source so that sources on different
    // threads do not contend. The loader moves a plugin's entry into its row
    // under the shard's lock.
    struct StreamShard {
        std::mutex mutex;
        std::map<uint32_t, uint32_t> counters;
    };
    static constexpr unsigned kStreamShards = 16;
    StreamShard streamShards[kStreamShards];
    StreamShard &ShardOf(uint32_t sourceId) { return streamShards[(sourceId ^ (sourceId >> 16)) % kStreamShards]; }

    // Requests. requestMutex guards both tables, runningRequests (threads
    // started and not yet joined by another), lastEndedRequest (the thread
    // that ended last, not yet joined) and requestsClosed; it is taken
    // before a RequestThread's own mutex, never after.
    std::mutex requestMutex;
    std::condition_variable requestsDone;
    std::set<uint32_t> cancelledRequests;
    std::map<std::thread::id, RequestThread *> requestThreads;
    unsigned runningRequests = 0;
    std::optional<pthread_t> lastEndedRequest;
    bool requestsClosed = false;  // shutdown has waited for request threads

    // Identity and run state.
    std::string executablePath;
    std::string productFamily;
    std::string productVersion;
    std::string parentFileName;
    std::string parentVersion;
    bool parentIdentified = false;
    // Set by the start-up wait while it waits (under queueMutex; read
    // relaxed by dispatch): a release, cancel or request handled meanwhile
    // sets handledWhileWaiting (under queueMutex) and wakes it.
    std::atomic<bool> startupWaiting{false};
    bool handledWhileWaiting = false;
    bool consoleColour = true;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> parentLost{false};
    bool throttlingEnabled = true;
    std::atomic<bool> throttlingActive{false};
    int64_t lowMemorySince;

    // ======================================================================
    // Running out of memory. Every path of the core takes its failure path
    // when an allocation fails (no exception leaves a core function); what
    // these paths need is declared here.

    // Payload registry (guarded by registryMutex): spare nodes for
    // payloadRegistry, so that recording a holder seldom allocates (a
    // release gives its node back here); holders for which no node could
    // be had at all; and, on the delivery thread, whether a holder of the
    // payload being delivered could be recorded nowhere (the payload is
    // then kept until the core ends).
    struct Holder {
        void *payload;
        uint32_t owner;
    };
    static constexpr size_t kSpareHolders = 64;
    static constexpr size_t kOverflowHolders = 64;
    std::multimap<void *, uint32_t> registrySpares;
    Holder registryOverflow[kOverflowHolders] = {};
    size_t registryOverflowCount = 0;
    bool deliveryUnrecorded = false;  // delivery thread only
    // Under registryMutex: records that `owner` holds `payload` (after any
    // holders of it already recorded); false when nothing can record it.
    bool RecordHolder(void *payload, uint32_t owner);
    // Under registryMutex: true while a holder of `payload` is recorded.
    bool Held(const void *payload) const;
    // Any thread: fills up the spare nodes as far as memory allows.
    void ReserveHolders();

    // Cancels for which no node of cancelledRequests could be had (guarded
    // by requestMutex): a ring of the latest ones.
    static constexpr size_t kOverflowCancels = 16;
    uint32_t cancelOverflow[kOverflowCancels] = {};
    size_t cancelOverflowCount = 0;  // ever written; the ring holds the last kOverflowCancels
    bool IsCancelled(uint32_t requestId) const;  // under requestMutex
    struct RequestStart;  // what a request thread starts with (requests.cpp)

    // Parent link: the messages the I/O thread writes, in order, and
    // the next to write (I/O thread only). ipcSending trades places with
    // ipcHandover once it is written, so that both keep their room and a
    // busy link allocates nothing. ipcWriteArmed (I/O thread): a wait for
    // room in the socket is pending. ipcTakePosted (guarded by
    // ipcHandoverMutex): the I/O thread will take ipcHandover without being
    // asked again (a take is posted, or a pending write takes it when done).
    std::vector<IpcMessage> ipcSending;
    size_t ipcSendNext = 0;
    bool ipcWriteArmed = false;
    bool ipcTakePosted = false;
    // Any thread: a message for the parent (class 0x2000) raised by
    // `sourceId` (named when it is refused for memory). Takes over the
    // buffer, or sends a copy of it when it is one the core lends (it stays
    // the core's); returns the event's result code.
    int32_t HandOverParentMessage(void *buffer, uint32_t length, uint32_t sourceId);
    // Any thread: hands a message to the I/O thread; its result code (0,
    // refused at shutdown, no memory). The buffer is freed unless accepted.
    int32_t QueueParentMessage(const IpcMessage &message, uint32_t sourceId);
    // I/O thread: the handed-over messages become the ones to write, once
    // the ones before are written; false when there are none.
    bool TakeNextHandOver();

    // Any thread: a log line of at most `length` characters (it may end
    // earlier, at a NUL). Allocates nothing.
    void WriteLog(uint32_t sourceId, uint32_t level, const char *text, size_t length);

    // Episodes of refusals for memory. An episode begins at the first raise
    // refused for memory (by any source but the core itself) and ends at
    // the first raise that succeeds a second or more after the latest
    // refusal, or at the stop; its end is logged once, at level 50, with
    // how many raises each source had refused. Any thread. A successful
    // raise reads memoryEpisodeOpen only (relaxed): no lock, no clock while
    // no episode is open. memoryEpisodeMutex is a leaf lock.
    void NoteMemoryRefusal(uint32_t sourceId);
    void EndMemoryEpisode(bool atStop);
    static constexpr uint32_t kUnnamedSource = 0xFFFFFFFFu;  // a refusal whose source is not known
    // Any thread: a document that could not be built for lack of memory is
    // logged (here) and skipped (by the caller).
    void NoteDocumentSkipped(const char *document);
    // Raises refused in one episode: how many in all, and from which
    // sources (the first few; the rest together).
    struct RefusalTally {
        uint32_t source;
        uint32_t count;
    };
    static constexpr size_t kTalliedSources = 4;
    struct RefusalCounts {
        uint32_t total = 0;
        RefusalTally tallies[kTalliedSources] = {};
        uint32_t untallied = 0;
        void Add(uint32_t sourceId);
    };
    // Appends ", N from plugin X.so" for each tally to a line being
    // formatted (snprintf's rules); the new length. Any thread; takes a
    // shared pluginMutex; allocates nothing.
    size_t AppendRefusals(char *text, size_t size, size_t used, const RefusalCounts &counts);
    alignas(64) std::atomic<bool> memoryEpisodeOpen{false};
    std::atomic<int64_t> lastMemoryRefusal{0};  // steady clock, nanoseconds
    std::mutex memoryEpisodeMutex;
    RefusalCounts memoryRefusals;  // guarded by memoryEpisodeMutex

    // The queue's limit: the bytes of the blocks of queued events (from
    // the push until the delivery loop is done with the event) are held
    // to queueLimit (0: no limit), set from core.xml before any plugin is
    // loaded; over it a raise is refused as one for which no memory can
    // be had. queueTaken: the bytes of the events the delivery loop is
    // done with, ever (its own line, with deliveries). An episode of such
    // refusals begins at the first, logged with the plugin the delivery
    // is waiting on, and ends, logged with the refusals by source, when
    // the monitor's tick finds the queue at three quarters of its limit or
    // less, or at the stop. A raise that is not refused pays nothing for
    // the episodes. queueEpisodeMutex is a leaf lock.
    static constexpr uint64_t kDefaultQueueLimit = uint64_t{8} << 20;
    static constexpr unsigned kMaxQueueLimitMiB = 1024;
    uint64_t queueLimit = kDefaultQueueLimit;
    bool queueLimitSet = false;  // core.xml gave it: written back
    void NoteQueueRefusal(uint32_t sourceId);
    void EndQueueEpisode(bool atStop);
    std::atomic<bool> queueEpisodeOpen{false};
    std::mutex queueEpisodeMutex;
    RefusalCounts queueRefusals;  // guarded by queueEpisodeMutex
    int64_t queueEpisodeSince = 0;  // steady clock, nanoseconds; guarded by queueEpisodeMutex
    char queueWaitedOn[160] = {};   // "x.so (in Write)", or empty; guarded by queueEpisodeMutex

    friend struct CoreTestAccess;
};

// The one core, from its construction until its destruction begins; null
// outside that time, when FlatPluginEvent refuses every event.
extern std::atomic<dvrcore *> coreInstance;

#endif  // DVRCORE_CORE_DVRCORE_H

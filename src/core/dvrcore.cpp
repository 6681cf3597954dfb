// dvrcore.cpp - construction, initialisation, the run sequence and shutdown.
#include "dvrcore.h"

#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <limits>

#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <boost/asio/posix/stream_descriptor.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#endif

std::atomic<dvrcore *> coreInstance{nullptr};

const char *CoreVersion() { return "9.8.5.150630"; }

#if defined(__SANITIZE_THREAD__)
namespace {

// The thread sanitizer's runtime installs its own handler for every signal
// and runs the program's later, at a point of its choosing; under heavy
// load it now and then never runs it, and a stop signal is lost (the
// kernel has delivered it, no thread blocks it, every thread waits in an
// intercepted call). In this build alone the stop signals go past the
// runtime, to a handler it does not see that writes a byte to a pipe the
// I/O thread reads. The pipe lives as long as the process: a signal that
// comes while the signal set is being taken down still has somewhere to go.
int stopPipe[2] = {-1, -1};

__attribute__((no_sanitize_thread)) void NoteStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)syscall(SYS_write, stopPipe[1], &byte, 1);
    errno = saved;
}

// The C library's own sigaction, not the runtime's interceptor of it.
bool HandleStopSignalsPastTheRuntime() {
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    char stale[16];
    while (read(stopPipe[0], stale, sizeof stale) > 0) {
    }  // from a signal late in an earlier run
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    using Sigaction = int (*)(int, const struct sigaction *, struct sigaction *);
    const auto realSigaction = libc ? reinterpret_cast<Sigaction>(dlsym(libc, "sigaction")) : nullptr;
    if (!realSigaction) return false;
    struct sigaction action {};
    action.sa_handler = NoteStopSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int stop : {SIGINT, SIGTERM, SIGQUIT}) realSigaction(stop, &action, nullptr);
    return true;
}

}  // namespace
#endif

extern "C" int32_t FlatPluginEvent(const _EventParmsIn *in, _EventParmsOut *out) {
    if (dvrcore *core = coreInstance.load(std::memory_order_acquire)) {
        const uint32_t eventClass = in->eventClass;
        const uint32_t sourceId = in->sourceId;
        SourceRow *const row = pluginstats::RowOf(sourceId);
        core->PluginEvent(in, out, row);
        // The core may be gone by now; the statistics book is not.
#if !defined(DVR_NO_PLUGIN_STATS)
        if (row) row->CountRaise(eventClass, sourceId, out->result);
#else
        (void)eventClass;
        (void)sourceId;
#endif
        return 0;
    }
    // No core (any more): refused. A parent message's buffer was handed over.
    if (in->eventClass == DVR_CLASS_PARENT_MESSAGE) std::free(in->payload);
    out->result = DVR_RESULT_REFUSED;
    return 0;
}

namespace {

// Steady-clock "now + delta", saturating at the clock's maximum.
std::chrono::steady_clock::time_point SteadyAfter(std::chrono::steady_clock::duration delta) {
    const auto now = std::chrono::steady_clock::now();
    if (now > std::chrono::steady_clock::time_point::max() - delta)
        return std::chrono::steady_clock::time_point::max();
    return now + delta;
}

// Sleeps the full duration, resuming after interruptions.
void SleepFully(std::time_t seconds) {
    timespec remaining{seconds, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

dvrcore::dvrcore(const std::string &path)
    : monitorTimer(ioService),
      ipcSocket(ioService),
      ipcReceiveBuffer{},
      callWatch(&deliveryCall, &ioCall,
                [this](uint32_t key) { return key < callNames.size() ? callNames[key].c_str() : "?"; },
                [](const char *line) { LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "%s", line); }),
      executablePath(path),
      productFamily("Vantrixon"),
      lowMemorySince(std::numeric_limits<int64_t>::max()) {
    monitorTimer.expires_at(SteadyAfter(std::chrono::milliseconds(100)));
    pluginstats::Reset();
    coreInstance.store(this, std::memory_order_release);
}

dvrcore::~dvrcore() {
    // Every member is still alive here, so the report can go through the
    // ordinary log path (which reads sourceNames).
    ReportLeaks();
    // From here on a late event (from a plugin thread that its plugin never
    // stopped) is refused instead of reaching an object being destroyed.
    coreInstance.store(nullptr, std::memory_order_release);
    // Records still queued (the core never ran, or stopped before delivering
    // them) hold the core's own payload copies, which no plugin has seen.
    while (EventBlock *block = eventQueue.Pop()) FreeEventBlock(block);
    // Messages handed over after the I/O thread ended.
    FreeIpcQueue();
}

bool dvrcore::Initialize(int descriptor) {
    {
        std::unique_lock<std::shared_mutex> lock(pluginMutex);
        sourceNames[DVR_SOURCE_CORE] = "core";
    }
    if (!InitializeIdentity()) return false;
    if (descriptor == -1) return true;

    boost::system::error_code error;
    ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), descriptor, error);
    if (error) {
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "failed to open ipc pipe");
        return false;
    }
    ipcOpen = true;
    return true;
}

void dvrcore::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopRequested = true;
    }
    queueCondition.notify_one();
    // Replies waiting for pacing give up once a stop is requested.
    std::lock_guard<std::mutex> lock(requestMutex);
    for (auto &entry : requestThreads) {
        std::lock_guard<std::mutex> threadLock(entry.second->mutex);
        entry.second->condition.notify_all();
    }
}

void dvrcore::WaitForParent() {
    // Until the parent identifies itself, a stop is requested, or an event
    // is queued or a release, cancel or request is handled during the wait,
    // at most ten seconds on the monotonic clock. Events queued before the
    // wait began and spurious wake-ups do not end it.
    std::unique_lock<std::mutex> lock(queueMutex);
    queuedWhileWaiting = false;
    handledWhileWaiting = false;
    startupWaiting.store(true);
    queueWaiting.store(true);
    queueCondition.wait_until(lock, SteadyAfter(std::chrono::seconds(10)), [this] {
        return parentIdentified || stopRequested || queuedWhileWaiting || handledWhileWaiting;
    });
    queueWaiting.store(false);
    startupWaiting.store(false);
}

void dvrcore::WakeStartupWait() {
    // A caller that read the flag before the wait set it was handled before
    // the wait began; the flag is cleared under the lock when it ends.
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!startupWaiting.load(std::memory_order_relaxed)) return;
        handledWhileWaiting = true;
    }
    queueCondition.notify_all();
}

void dvrcore::NameWatchedCalls() {
    // pluginList does not change until ClosePlugins sorts it; the keys given
    // here stay with the records whatever their order then.
    callNames.clear();
    for (PLUGININFO &plugin : pluginList) {
        plugin.callKey = static_cast<uint32_t>(callNames.size());
        callNames.push_back(plugin.fileName);
    }
}

void dvrcore::StopMonitor() {
    // Without waiting for the I/O thread, which may be inside a plugin's
    // IOCTL: a tick that runs from now on does nothing and arms nothing, and
    // the pending wait is cancelled on the I/O thread, which alone touches
    // the timer.
    monitorStopped.store(true);
    ioService.post([this] {
        boost::system::error_code ignored;
        monitorTimer.cancel(ignored);
    });
}

bool dvrcore::Start() {
    productVersion = CoreVersion();
    {
        std::unique_lock<std::shared_mutex> lock(pluginMutex);
        pluginList.clear();
    }
    ReadConfiguration();

    boost::asio::signal_set signals(ioService);
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.add(SIGQUIT);
    signals.async_wait([this](const boost::system::error_code &error, int) {
        if (!error) RequestStop();
    });
#if defined(__SANITIZE_THREAD__)
    boost::asio::posix::stream_descriptor stopReader(ioService);
    char stopByte = 0;
    if (HandleStopSignalsPastTheRuntime()) {
        stopReader.assign(stopPipe[0]);
        stopReader.async_read_some(boost::asio::buffer(&stopByte, 1),
                                   [this](const boost::system::error_code &error, size_t) {
                                       if (!error) RequestStop();
                                   });
    }
#endif

    LoadPlugins();
    NameWatchedCalls();
    if (getuid() != 0) SetCapabilities(0x3000);
    if (ipcOpen) ReadIPC();

    // The watch's thread sleeps until the I/O thread enters a plugin's
    // IOCTL for a control packet (the first may come during the start-up
    // wait); the delivery thread's calls are looked at by the monitor's tick.
    callWatch.Start();
    // The work guard keeps run() going until stop(), whatever is pending.
    boost::asio::io_service::work work(ioService);
    std::thread ioThread([this] { ioService.run(); });

    if (ipcOpen) WaitForParent();
    PublishModules();
    StartReaderThreads();
    // The monitor: the timer's expiry was set at construction, so the first
    // tick comes at once (or 100 ms after construction). Only the I/O thread
    // touches the timer.
    ioService.post([this] {
        monitorTimer.async_wait([this](const boost::system::error_code &error) { Scheduler(error); });
    });
    WriteCoreDocument();
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 25, "successfully started core version %s",
               productVersion.c_str());

    DeliverEvents();

    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 25, "stopping core version %s...", productVersion.c_str());
    StopMonitor();
    if (parentLost) SleepFully(60);
    ClosePlugins();
    WaitForRequestThreads();
    FlushIpcMessages();
    ioService.stop();
    ioThread.join();
    callWatch.Stop();
    FreeIpcQueue();
    UnloadPlugins();
#if defined(__SANITIZE_THREAD__)
    if (stopReader.is_open()) stopReader.release();  // the pipe stays (see NoteStopSignal)
#endif
    return true;
}

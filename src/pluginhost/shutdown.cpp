// shutdown.cpp - closing and unloading the plugins, on the main thread.
#include "dvrcore.h"
#include "fatal_signals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <dlfcn.h>

namespace {

// While the main thread waits for one plugin (a Close or Unload call, or
// the end of one of its threads), logs every kPeriod which plugin and what
// it is waiting for. Its own thread; Wait/Done are called by the main thread.
// When no thread can be made, shutdown goes on without the watch, silently.
class ShutdownWatch {
public:
    ShutdownWatch() {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
        }
    }
    ~ShutdownWatch() {
        // Not joinable means that the constructor got no thread, so there is nothing to stop.
        if (!thread_.joinable()) return;
        {
            // The flag changes under the mutex, so Run cannot miss it between testing finished_
            // and going to sleep; otherwise the join below could hang.
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }
    ShutdownWatch(const ShutdownWatch &) = delete;
    ShutdownWatch &operator=(const ShutdownWatch &) = delete;

    // Starts a new wait, replacing one still open: UnloadPlugins goes from the reader thread to
    // the worker thread with no Done between. The new generation makes Run drop the old deadline
    // and count from the new since_.
    void Wait(const std::string &what, const std::string &plugin) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            what_ = what;
            plugin_ = plugin;
            since_ = std::chrono::steady_clock::now();
            ++generation_;
        }
        condition_.notify_all();
    }
    // Does not wake Run. It sleeps on until its deadline or the next notification, then sees the
    // changed generation and logs nothing for the finished call.
    void Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        what_.clear();
        ++generation_;
    }

private:
    static constexpr std::chrono::seconds kPeriod{10};

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            if (what_.empty()) {
                condition_.wait(lock);
                continue;
            }
            const uint64_t generation = generation_;
            auto next = since_ + kPeriod;
            while (!finished_ && generation == generation_) {
                // An early wake-up, or a timeout after the wait has changed, goes back to the
                // loop's test; only a timeout of the same wait gets as far as the log.
                if (condition_.wait_until(lock, next) != std::cv_status::timeout || finished_ ||
                    generation != generation_)
                    continue;
                // Copies, because the lock is released for the log call and the main thread may
                // then change both strings.
                const std::string what = what_, plugin = plugin_;
                // Taken from the planned deadline, not from the clock, so one long wait reports
                // 10, 20 and 30 seconds even when this thread wakes a little late.
                const long seconds = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::seconds>(next - since_).count());
                next += kPeriod;
                // Logging without the lock keeps a slow log from blocking the main thread in Wait
                // or Done.
                lock.unlock();
                LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "shutdown still waiting for %s of plugin %s after %ld seconds",
                           what.c_str(), plugin.c_str(), seconds);
                lock.lock();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    bool finished_ = false;
    std::string what_;  // empty: not waiting
    std::string plugin_;
    std::chrono::steady_clock::time_point since_;
    uint64_t generation_ = 0;
    std::thread thread_;  // started once the rest is ready
};

}  // namespace

void dvrcore::ClosePlugins() {
    if (pluginList.empty()) return;
    {
        // Readers on other threads see the list either before or after the sort.
        std::unique_lock<std::shared_mutex> lock(pluginMutex);
        // The highest eventMasks[5] closes first; equal values come in no fixed order. Sorting
        // moves the elements, so a pointer into the list would afterwards name another plugin.
        std::sort(pluginList.begin(), pluginList.end(), [](const PLUGININFO &a, const PLUGININFO &b) {
            return a.loadInfo.eventMasks[5] > b.loadInfo.eventMasks[5];
        });
    }
    ShutdownWatch watch;
    for (PLUGININFO &info : pluginList) {
        if (!info.Close) continue;
        _CloseParmsIn in{};
        in.size = sizeof(_CloseParmsIn);
        in.version = DVR_RECORD_VERSION;
        _CloseParmsOut out{};
        out.size = sizeof(_CloseParmsOut);
        out.version = DVR_RECORD_VERSION;
        watch.Wait("Close", info.fileName);
        const int32_t result = info.Close(&in, &out);
        watch.Done();
        if (result != 0 || out.error != 0)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s close returned %d error %d",
                       info.fileName.c_str(), result, out.error);
    }
}

void dvrcore::UnloadPlugins() {
    ShutdownWatch watch;
    for (PLUGININFO &info : pluginList) {
        // Both threads run the plugin's code, so they must end before Unload and dlclose. The
        // joins have no time limit; the watch only reports.
        if (info.readerThread.joinable()) {
            watch.Wait("the reader thread", info.fileName);
            info.readerThread.join();
        }
        if (info.workerThread.joinable()) {
            watch.Wait("the worker thread", info.fileName);
            info.workerThread.join();
        }
        watch.Done();
        if (info.Unload) {
            _UnloadParmsIn in{};
            in.size = sizeof(_UnloadParmsIn);
            in.version = DVR_RECORD_VERSION;
            _UnloadParmsOut out{};
            out.size = sizeof(_UnloadParmsOut);
            out.version = DVR_RECORD_VERSION;
            watch.Wait("Unload", info.fileName);
            const int32_t result = info.Unload(&in, &out);
            watch.Done();
            if (result != 0 || out.error != 0)
                LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s unload returned %d error %d",
                           info.fileName.c_str(), result, out.error);
        }
        if (info.loadInfo.pluginId != DVR_PLUGIN_ID_RESIDENT) {
            ForgetPluginCode(info.library);
            dlclose(info.library);
        }
    }
    // Both threads of each element have been joined by now; destroying a std::thread that is still
    // joinable would terminate the process.
    std::unique_lock<std::shared_mutex> lock(pluginMutex);
    pluginList.clear();
}

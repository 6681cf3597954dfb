// call_watch.h - the slow-plugin watchdog.
//
// The delivery thread (Write, IOCTL code 2) and the I/O thread (IOCTL code
// 4) each own one CallSlot. Around every plugin call the thread stores one
// word saying which plugin and which call, with a sequence number of its
// own, and stores zero when the call returns: two relaxed stores, no clock.
// CallWatch's thread looks at both slots every kTick, and runs the core's
// periodic monitor tick on the same wake-up. A word it sees
// unchanged for more than a second is a call that has run that long: one
// level-50 line names the plugin and the call, another every ten seconds
// while it lasts, and one when it returns, with about how long it ran
// (within a tick either way: the start and the return are seen at ticks).
//
// Relaxed order is enough: the word is the whole message, and a word seen
// a tick late only delays a line. Plugin names come from pluginList, which
// does not change between Start and Stop.
#ifndef DVR_PLUGINHOST_CALL_WATCH_H
#define DVR_PLUGINHOST_CALL_WATCH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

enum class WatchedCall : uint32_t { Write = 1, Config = 2, Packet = 3 };

// A line of its own: the owning thread writes it around every call, and
// nothing another thread touches often may share that cache line.
class alignas(64) CallSlot {
public:
    // The owning thread only. Built with DVR_NO_CALL_WATCH (to measure what
    // the watch costs), both do nothing and no call is ever named.
    void Enter(size_t pluginIndex, WatchedCall call) {
#if defined(DVR_NO_CALL_WATCH)
        (void)pluginIndex;
        (void)call;
#else
        sequence_ = (sequence_ + 1) & kSequenceMask;
        const uint32_t index = static_cast<uint32_t>(pluginIndex < kIndexLimit ? pluginIndex : kIndexLimit - 1);
        word_.store((sequence_ << kSequenceShift) | (index << kIndexShift) | static_cast<uint32_t>(call),
                    std::memory_order_relaxed);
#endif
    }
    void Leave() {
#if !defined(DVR_NO_CALL_WATCH)
        word_.store(0, std::memory_order_relaxed);
#endif
    }

    // The watch.
    uint32_t Read() const { return word_.load(std::memory_order_relaxed); }
    static WatchedCall CallOf(uint32_t word) { return static_cast<WatchedCall>(word & 3u); }
    static size_t IndexOf(uint32_t word) { return (word >> kIndexShift) & (kIndexLimit - 1); }

private:
    static constexpr uint32_t kIndexShift = 2;
    static constexpr uint32_t kIndexLimit = 1024;
    static constexpr uint32_t kSequenceShift = 12;
    static constexpr uint32_t kSequenceMask = (1u << 20) - 1;

    std::atomic<uint32_t> word_{0};
    uint32_t sequence_ = 0;
};

class CallWatch {
public:
    // name(index) gives the file name of the plugin at that index of
    // pluginList; log(text) writes one level-50 line; tick() runs after
    // every look (may be empty).
    CallWatch(CallSlot *delivery, CallSlot *io, std::function<std::string(size_t)> name,
              std::function<void(const std::string &)> log, std::function<void()> tick = {});
    ~CallWatch();  // Stop()
    CallWatch(const CallWatch &) = delete;
    CallWatch &operator=(const CallWatch &) = delete;

    // Starts the thread; false when it cannot be made (the core runs on
    // unwatched).
    bool Start();
    // Ends the thread (a call being reported gets no return line).
    void Stop();

    static constexpr std::chrono::milliseconds kTick{100};

private:
    struct Seen {
        uint32_t word = 0;
        std::chrono::steady_clock::time_point since{};  // the tick that first saw it
        int reportedSeconds = 0;                        // 0: not reported yet
    };

    void Run();
    void Look(const CallSlot &slot, Seen &seen, std::chrono::steady_clock::time_point now);

    CallSlot *delivery_;
    CallSlot *io_;
    std::function<std::string(size_t)> name_;
    std::function<void(const std::string &)> log_;
    std::function<void()> tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

#endif

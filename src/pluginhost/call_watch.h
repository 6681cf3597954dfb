// call_watch.h - the slow-plugin watchdog.
//
// The delivery thread (Write, IOCTL code 2) and the I/O thread (IOCTL code
// 4) each own one CallSlot. Around every plugin call the thread stores one
// word saying which plugin and which call, with a sequence number of its
// own, and stores zero when the call returns: two relaxed stores, no clock.
// A word seen unchanged for more than a second is a call that has run that
// long: one level-50 line names the plugin and the call, another every ten
// seconds while it lasts, and one when it returns, with about how long it
// ran (within a look either way: the start and the return are seen at
// looks, a tenth of a second apart).
//
// Who looks: the delivery slot is looked at by the monitor's tick on the
// I/O thread (LookAtDelivery), so an idle core wakes for nothing else. The
// I/O thread cannot look at its own slot while it is inside a plugin, so
// the watch has a thread that sleeps until the I/O thread starts a watched
// call (CallStarted: control packets are rare) and then looks at both
// slots every kTick until that call has returned; while the I/O thread is
// busy its tick does not run, and this thread keeps the delivery slot
// watched too.
//
// Relaxed order is enough: the word is the whole message, and a word seen
// a look late only delays a line. A call is named by its plugin's key,
// given once before the calls start (it never moves, whatever the order of
// pluginList does later); name(key) must stay valid until Stop.
#ifndef DVR_PLUGINHOST_CALL_WATCH_H
#define DVR_PLUGINHOST_CALL_WATCH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

enum class WatchedCall : uint32_t { Write = 1, Config = 2, Packet = 3 };

// A line of its own: the owning thread writes it around every call, and
// nothing another thread touches often may share that cache line.
class alignas(64) CallSlot {
public:
    // The owning thread only. Built with DVR_NO_CALL_WATCH (to measure what
    // the watch costs), both do nothing and no call is ever named.
    void Enter(uint32_t pluginKey, WatchedCall call) {
#if defined(DVR_NO_CALL_WATCH)
        (void)pluginKey;
        (void)call;
#else
        sequence_ = (sequence_ + 1) & kSequenceMask;
        const uint32_t key = pluginKey < kKeyLimit ? pluginKey : kKeyLimit - 1;
        word_.store((sequence_ << kSequenceShift) | (key << kKeyShift) | static_cast<uint32_t>(call),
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
    static uint32_t KeyOf(uint32_t word) { return (word >> kKeyShift) & (kKeyLimit - 1); }

    // Plugins with a key at or above this share the last one.
    static constexpr uint32_t kKeyLimit = 1024;

private:
    static constexpr uint32_t kKeyShift = 2;
    static constexpr uint32_t kSequenceShift = 12;
    static constexpr uint32_t kSequenceMask = (1u << 20) - 1;

    std::atomic<uint32_t> word_{0};
    uint32_t sequence_ = 0;
};

class CallWatch {
public:
    // name(key) gives the file name of the plugin whose calls carry that
    // key (never null; called under the watch's lock, so it must not log);
    // log(line) writes one level-50 line, without the lock. Either runs on
    // the I/O thread or the watch's.
    CallWatch(CallSlot *delivery, CallSlot *io, std::function<const char *(uint32_t)> name,
              std::function<void(const char *)> log);
    ~CallWatch();  // Stop()
    CallWatch(const CallWatch &) = delete;
    CallWatch &operator=(const CallWatch &) = delete;

    // Starts the thread; false when it cannot be made (calls on the I/O
    // thread then go unwatched; the delivery slot is still looked at).
    bool Start();
    // Ends the thread (a call being reported gets no return line).
    void Stop();

    // The I/O thread, right after it entered a watched call.
    void CallStarted();
    // The monitor's tick: one look at the delivery slot.
    void LookAtDelivery();

    static constexpr std::chrono::milliseconds kTick{100};

private:
    struct Seen {
        uint32_t word = 0;
        std::chrono::steady_clock::time_point since{};  // the look that first saw it
        int reportedSeconds = 0;                        // 0: not reported yet
    };
    struct Line {
        char text[512];
        bool set = false;
    };

    void Run();
    // Under mutex_: one look at a slot; a line to log goes into `line`.
    void Look(const CallSlot &slot, Seen &seen, std::chrono::steady_clock::time_point now, Line &line);
    void Log(const Line &line) {
        if (line.set) log_(line.text);
    }

    CallSlot *delivery_;
    CallSlot *io_;
    std::function<const char *(uint32_t)> name_;
    std::function<void(const char *)> log_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    Seen deliverySeen_;
    Seen ioSeen_;
    bool started_ = false;   // a call started on the I/O thread since the last look
    bool sleeping_ = false;  // the thread waits for a call to start (not between looks)
    bool stopping_ = false;
    std::thread thread_;
};

#endif

// call_watch.cpp - the slow-plugin watchdog's thread (see call_watch.h).
#include "pluginhost/call_watch.h"

#include <cstdio>
#include <system_error>
#include <utility>

namespace {

constexpr std::chrono::seconds kFirstReport{1};
constexpr int kRepeatSeconds = 10;

const char *CallName(WatchedCall call) {
    switch (call) {
    case WatchedCall::Write: return "write";
    case WatchedCall::Config: return "update config";
    case WatchedCall::Packet: return "ipc ioctl";
    }
    // CallOf keeps two bits of the word, so a value outside the enumerators is possible and still
    // needs a name.
    return "call";
}

const char *WhoWaits(WatchedCall call) { return call == WatchedCall::Packet ? "the parent link" : "delivery"; }

}  // namespace

CallWatch::CallWatch(CallSlot *delivery, CallSlot *io, std::function<std::string(size_t)> name,
                     std::function<void(const std::string &)> log, std::function<void()> tick)
    : delivery_(delivery), io_(io), name_(std::move(name)), log_(std::move(log)), tick_(std::move(tick)) {}

CallWatch::~CallWatch() { Stop(); }

bool CallWatch::Start() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

// Calling it again does nothing, so the destructor may follow an explicit Stop. It must not be
// called from the log, name or tick callbacks: they run on the watch thread, which cannot join
// itself.
void CallWatch::Stop() {
    if (!thread_.joinable()) return;
    {
        // Setting the flag under the mutex keeps the wake-up from falling between Run's test of it
        // and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CallWatch::Run() {
    Seen delivery, io;
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now() + kTick;
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        const auto now = std::chrono::steady_clock::now();
        // Counting from the present, not from the missed deadline, keeps a slow tick from being
        // followed by a burst of catch-up ticks.
        next = now + kTick;
        // The callbacks run unlocked, so Stop can set its flag meanwhile; its join still waits for
        // this round to finish.
        lock.unlock();
        Look(*delivery_, delivery, now);
        Look(*io_, io, now);
        if (tick_) tick_();
        lock.lock();
    }
}

void CallWatch::Look(const CallSlot &slot, Seen &seen, std::chrono::steady_clock::time_point now) {
    const uint32_t word = slot.Read();
    // The sequence number in the word tells two successive calls to the same plugin apart, so an
    // equal non-zero word is taken as one call still running.
    if (word == seen.word && word != 0) {
        const auto elapsed = now - seen.since;
        if (elapsed <= kFirstReport) return;
        const int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        // Repeats count from the last line written: after a report at 1 second the next comes at
        // 11, then 21 if no tick is late.
        if (seen.reportedSeconds != 0 && seconds < seen.reportedSeconds + kRepeatSeconds) return;
        seen.reportedSeconds = seconds;
        const WatchedCall call = CallSlot::CallOf(word);
        char line[512];
        std::snprintf(line, sizeof line, "plugin %s %s has run for %d seconds, %s waits",
                      name_(CallSlot::IndexOf(word)).c_str(), CallName(call), seconds, WhoWaits(call));
        log_(line);
        return;
    }
    // The slot may already hold the next call, so the finished one is named from seen.word. An
    // idle slot also gets here, with nothing reported and so nothing to log.
    if (seen.reportedSeconds != 0) {  // the call it reported has returned
        const double seconds = std::chrono::duration<double>(now - seen.since).count();
        char line[512];
        std::snprintf(line, sizeof line, "plugin %s %s returned after %.1f seconds",
                      name_(CallSlot::IndexOf(seen.word)).c_str(), CallName(CallSlot::CallOf(seen.word)), seconds);
        log_(line);
    }
    seen.word = word;
    seen.since = now;
    seen.reportedSeconds = 0;
}

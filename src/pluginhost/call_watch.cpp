// call_watch.cpp - the slow-plugin watchdog (see call_watch.h).
#include "pluginhost/call_watch.h"

#include <csignal>
#include <cstdio>
#include <system_error>
#include <utility>

#include <pthread.h>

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

CallWatch::CallWatch(CallSlot *delivery, CallSlot *io, std::function<const char *(uint32_t)> name,
                     std::function<void(const char *)> log)
    : delivery_(delivery), io_(io), name_(std::move(name)), log_(std::move(log)) {}

CallWatch::~CallWatch() { Stop(); }

bool CallWatch::Start() {
    if (thread_.joinable()) return true;
    // The thread sleeps for as long as no control packet comes, so it is
    // born with the stop signals blocked: they go to a thread that handles
    // them (some runtimes, the thread sanitizer's among them, hold a signal
    // until the thread it reached leaves its wait).
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    bool started = true;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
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

void CallWatch::CallStarted() {
    // Woken only from its sleep: while it looks, it sees the call at its
    // next look (started_ keeps it looking). A flood of packets costs one
    // uncontended lock each, not a wake-up each.
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) wake_.notify_one();
}

void CallWatch::LookAtDelivery() {
    Line line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Look(*delivery_, deliverySeen_, std::chrono::steady_clock::now(), line);
    }
    Log(line);
}

void CallWatch::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        sleeping_ = true;
        wake_.wait(lock, [this] { return stopping_ || started_; });
        sleeping_ = false;
        // Looks from the start of the call on, every kTick, until the I/O
        // thread's slot is quiet and no call has started since the last look.
        for (;;) {
            if (stopping_) return;
            const bool startedAgain = started_;
            started_ = false;
            const auto now = std::chrono::steady_clock::now();
            Line io, delivery;
            Look(*io_, ioSeen_, now, io);
            Look(*delivery_, deliverySeen_, now, delivery);
            const bool quiet = ioSeen_.word == 0 && !startedAgain;
            lock.unlock();
            Log(io);
            Log(delivery);
            lock.lock();
            if (quiet) break;
            wake_.wait_until(lock, now + kTick, [this] { return stopping_; });
        }
    }
}

void CallWatch::Look(const CallSlot &slot, Seen &seen, std::chrono::steady_clock::time_point now, Line &line) {
    const uint32_t word = slot.Read();
    if (word == seen.word && word != 0) {
        const auto elapsed = now - seen.since;
        if (elapsed <= kFirstReport) return;
        const int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        if (seen.reportedSeconds != 0 && seconds < seen.reportedSeconds + kRepeatSeconds) return;
        seen.reportedSeconds = seconds;
        const WatchedCall call = CallSlot::CallOf(word);
        std::snprintf(line.text, sizeof line.text, "plugin %s %s has run for %d seconds, %s waits",
                      name_(CallSlot::KeyOf(word)), CallName(call), seconds, WhoWaits(call));
        line.set = true;
        return;
    }
    if (seen.reportedSeconds != 0) {  // the call it reported has returned
        const double seconds = std::chrono::duration<double>(now - seen.since).count();
        std::snprintf(line.text, sizeof line.text, "plugin %s %s returned after %.1f seconds",
                      name_(CallSlot::KeyOf(seen.word)), CallName(CallSlot::CallOf(seen.word)), seconds);
        line.set = true;
    }
    seen.word = word;
    seen.since = now;
    seen.reportedSeconds = 0;
}

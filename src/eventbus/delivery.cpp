// delivery.cpp - the delivery loop on the main thread.
#include "dvrcore.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr std::chrono::microseconds kDeliverySpin{10};
constexpr std::chrono::microseconds kBusyDeliverySpin{200};  // while events flood in
constexpr int kSpinsPerLook = 16;  // spins between two looks at the clock
constexpr int kLinkSpins = 128;    // spins on a push that links itself in, then yields
constexpr int kLastSpins = 16;     // spins for the event after the newest, in a run of events
// After this many moments of looking that found nothing, the loop sleeps at
// once, until a sleep ends within kSpinWorthIt of its start (an event came
// that a moment's look would have found).
constexpr int kFruitlessLooks = 8;
constexpr std::chrono::microseconds kSpinWorthIt{50};

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer can hold a signal that reaches this thread until the
// thread next leaves one of its intercepted calls; in that build the loop
// wakes now and then, so that a stop signal is never held for long.
constexpr bool kBoundedSleep = true;
#else
constexpr bool kBoundedSleep = false;
#endif

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void dvrcore::DeliverEvents() {
    // Nodes for the holders of retained payloads, taken before any is
    // needed: recording one then allocates nothing.
    ReserveHolders();
    int linkWaits = 0;
    // In a run of events the loop leaves the newest for a moment while the
    // next is being raised: taken with its successor linked, it costs the
    // raisers no line taken away (see EventQueue::Pop). An event that comes
    // to an empty queue, and the last of a run after the moment, are taken
    // at once.
    bool inRun = false;
    int lastWaits = 0;
    int fruitlessLooks = 0;
    for (;;) {
        if (EventBlock *block = eventQueue.Pop(!inRun || lastWaits >= kLastSpins)) {
            linkWaits = 0;
            lastWaits = 0;
            inRun = true;
            const size_t bytes = EventBlockBytes(block);
            DeliverOne(block);
            // Done with it: its bytes leave the queue (see PushCount::Queued).
            queueTaken.store(queueTaken.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
            continue;
        }
        if (inRun && lastWaits < kLastSpins && !eventQueue.Empty()) {
            ++lastWaits;
            CpuRelax();
            continue;
        }
        if (!eventQueue.Empty()) {
            // A push is linking itself in: a few instructions on another
            // processor, unless that thread was preempted inside them. Spin
            // a little before giving the processor away.
            if (++linkWaits < kLinkSpins) CpuRelax();
            else std::this_thread::yield();
            continue;
        }
        linkWaits = 0;
        inRun = false;
        lastWaits = 0;
        if (stopRequested) {
            // Pushes that passed their stop check are still delivered.
            if (pushesInProgress.Any()) {
                std::this_thread::yield();
                continue;
            }
            if (eventQueue.Empty()) {
                EndMemoryEpisode(true);  // an episode still open is logged now
                if (queueEpisodeOpen.load(std::memory_order_relaxed)) EndQueueEpisode(true);
                return;
            }
            continue;
        }
        // Events often come in quick succession: look again for a moment
        // before paying for a sleep and the raiser for the wake-up. The
        // moment is a time, not a count of spins: long enough that a raiser
        // that has just paid for one wake-up (a system call and a processor
        // woken, microseconds on a loaded board) finds the loop awake for
        // its next event, instead of every event paying for one. In a
        // flood the moment is longer, so that the gaps between bursts do
        // not put the loop to sleep. Events that come far apart (cameras:
        // a unit every few milliseconds) would only make the loop spin for
        // nothing each time: after kFruitlessLooks such moments it sleeps
        // at once, and looks again once a sleep has shown that events come
        // close together.
        const bool busy = deliveryBusy.load(std::memory_order_relaxed);
        if (busy || fruitlessLooks < kFruitlessLooks) {
            bool arrived = false;
            const auto spinUntil = std::chrono::steady_clock::now() + (busy ? kBusyDeliverySpin : kDeliverySpin);
            for (int spin = 0; !arrived; ++spin) {
                CpuRelax();
                arrived = !eventQueue.Empty();
                if (spin % kSpinsPerLook == kSpinsPerLook - 1 && std::chrono::steady_clock::now() >= spinUntil) break;
            }
            if (arrived) {
                fruitlessLooks = 0;
                continue;
            }
            if (!busy) ++fruitlessLooks;
        }
        // Nothing to deliver: sleep until a push wakes the loop. (Memory a
        // burst took is given back by the monitor's tick, never here: a
        // trim takes milliseconds, which an event behind it would wait.)
        const auto sleptAt = std::chrono::steady_clock::now();
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueWaiting.store(true);
            if (eventQueue.Empty() && !stopRequested) {
                if (kBoundedSleep) queueCondition.wait_for(lock, std::chrono::milliseconds(100));
                else queueCondition.wait(lock);
            }
            queueWaiting.store(false);
        }
        if (std::chrono::steady_clock::now() - sleptAt < kSpinWorthIt) fruitlessLooks = 0;
    }
}

void dvrcore::DeliverOne(EventBlock *block) {
    deliveries.store(deliveries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const QueuedRecord &event = block->record;
    void *const payload = event.payload;
    const uint32_t v = QueuedMatchValue(event.eventType);
    if (payload) {
        deliveringLength.store(event.payloadLength, std::memory_order_relaxed);
        deliveringPayload.store(payload);
    }
    bool retained = false;

    // The main thread is the only writer of pluginList, so it reads it
    // without the lock.
    for (PLUGININFO &plugin : pluginList) {
        const uint32_t id = plugin.loadInfo.pluginId;
        if ((event.eventClass & DVR_CLASS_CONFIG) && id != event.sourceId) {
            if (!plugin.IOCTL) continue;
            _IoctlParmsIn ioctlIn;
            _IoctlParmsOut ioctlOut;
            PrepareIoctl(ioctlIn, ioctlOut, DVR_IOCTL_CONFIG, payload, event.payloadLength, true);
            BeginLend(payload, id);
            deliveryCall.Enter(plugin.callKey, WatchedCall::Config);
            const int32_t result = plugin.IOCTL(&ioctlIn, &ioctlOut);
            deliveryCall.Leave();
            if (result != 0 || ioctlOut.error != 0)
                LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s update config returned %d error %d",
                           plugin.fileName.c_str(), result, ioctlOut.error);
            retained |= EndLend(payload, id, ioctlOut.retain != 0);
            continue;
        }
        if (!plugin.loadInfo.writeEvents || !plugin.Write ||
            !RouteMatches(plugin.loadInfo.eventMasks, event.eventClass, v))
            continue;

        // Each call gets records of its own: a plugin may write into them.
        _WriteParmsIn in;
        _WriteParmsOut out;
        PrepareWrite(in, out, block);
        BeginLend(payload, id);
#if !defined(DVR_NO_PLUGIN_STATS)
        std::chrono::steady_clock::time_point started;
        const bool timed = plugin.stats && plugin.stats->BeginWrite(event.payloadLength, started);
#endif
        deliveryCall.Enter(plugin.callKey, WatchedCall::Write);
        const int32_t result = plugin.Write(&in, &out);
        deliveryCall.Leave();
#if !defined(DVR_NO_PLUGIN_STATS)
        if (timed) plugin.stats->EndWrite(started);
#endif
        if (result != 0 || out.error != 0)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s write returned %d error %d",
                       plugin.fileName.c_str(), result, out.error);
        retained |= EndLend(payload, id, out.retain != 0);
    }

    if (!payload) {
        FreeEventBlock(block);
        return;
    }
    if (retained) {
        if (EndDelivery(payload)) FreePayload(payload);
        return;
    }
    // Nobody kept it, so nobody can release it.
    deliveringPayload.store(nullptr);
    FreePayload(payload);
}

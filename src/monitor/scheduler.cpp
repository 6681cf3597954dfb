// scheduler.cpp - the periodic monitor: clock steps, memory throttling, and
// a look at the delivery thread's plugin call for the slow-call watch.
// Ticks run on the I/O thread (Scheduler and the timer), so no other
// completion runs during a tick, and none runs while a plugin's IOCTL for
// a control packet keeps the I/O thread: the tick after such a call sees
// the time it took as a step of the clock.
#include "dvrcore.h"
#include "monitor/monitor.h"

#include <tinyxml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

#include <unistd.h>

std::time_t lastTickTime = 0;

uint64_t ReadResidentBytes() {
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0, resident = 0;
    if (std::fscanf(file, "%lu %lu", &size, &resident) < 2) resident = 0;
    std::fclose(file);
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void dvrcore::Scheduler(const boost::system::error_code &error) {
    if (error || monitorStopped) return;
    MonitorTick();
    const auto base = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(100);
    monitorTimer.expires_at(base > std::chrono::steady_clock::time_point::max() - period
                                ? std::chrono::steady_clock::time_point::max()
                                : base + period);
    monitorTimer.async_wait([this](const boost::system::error_code &e) { Scheduler(e); });
}

void dvrcore::MonitorTick() {
    callWatch.LookAtDelivery();
    if (queueEpisodeOpen.load(std::memory_order_relaxed)) EndQueueEpisode(false);
    // Memory a burst took goes back to the system once enough has come back
    // to the pool, at most once a second, while the delivery loop sleeps and
    // no event has come since the last tick (the bus is quiet). Giving
    // pages back takes milliseconds of system calls and interrupts every
    // thread of the process to flush its address translations, which a
    // stream of events would feel; and a trim while events flow would give
    // back blocks the stream goes on using, only for it to fault them in
    // again. While events flow, the blocks none of them needed for a while
    // go back instead (ReleaseColdEventBlocks).
    const uint64_t delivered = deliveries.load(std::memory_order_relaxed);
    const bool quiet = delivered == deliveriesAtTick;
    // A flood (at least 100,000 events a second): the delivery loop is awake
    // nearly all the time anyway, and a sleep between two bursts would keep
    // the first event of the next waiting for the loop to wake. On a single
    // processor a longer look would only keep the raiser from running.
    constexpr uint64_t kBusyDeliveries = 10000;
    static const bool severalProcessors = std::thread::hardware_concurrency() > 1;
    const bool busy = severalProcessors && delivered - deliveriesAtTick >= kBusyDeliveries;
    if (deliveryBusy.load(std::memory_order_relaxed) != busy) deliveryBusy.store(busy, std::memory_order_relaxed);
    deliveriesAtTick = delivered;
    const auto steadyNow = std::chrono::steady_clock::now();
    if (quiet && queueWaiting.load(std::memory_order_relaxed) && EventBlocksWantTrim() &&
        steadyNow - lastTrim >= std::chrono::seconds(1)) {
        TrimEventBlocks();
        lastTrim = std::chrono::steady_clock::now();
    } else if (steadyNow - lastColdLook >= std::chrono::seconds(5)) {
        // At any rate: the blocks a stream has not needed for five
        // seconds or more (what a peak left) go back, a few system calls
        // once after each peak; the blocks it goes round stay.
        ReleaseColdEventBlocks();
        lastColdLook = steadyNow;
    }
    const std::time_t now = std::time(nullptr);
    if (lastTickTime != 0) {
        const int difference = static_cast<int>(std::difftime(now, lastTickTime));
        if (std::abs(difference) > 1)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "system time changed by %d seconds", difference);
        if (throttlingEnabled && now != lastTickTime) UpdateThrottling(ReadResidentBytes() > memoryThreshold);
    } else if (throttlingEnabled) {
        SendMemoryStatus();
        UpdateThrottling(ReadResidentBytes() > memoryThreshold);
    }
    lastTickTime = now;
}

void dvrcore::UpdateThrottling(bool low) {
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    throttlingActive = low;
    if (low) {
        if (lowMemorySince == std::numeric_limits<int64_t>::max()) {
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "available system memory is low, throttling video");
            SendMemoryStatus();
        }
        lowMemorySince = t;
        return;
    }
    if (t - 60000000000LL < lowMemorySince) return;
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "available system memory ok, not throttling video");
    SendMemoryStatus();
    lowMemorySince = std::numeric_limits<int64_t>::max();
}

void dvrcore::SendMemoryStatus() {
    // Each node is linked into the document as soon as it is made, so that
    // the document frees everything when memory runs out halfway.
    try {
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        TiXmlElement *root = document.LinkEndChild(new TiXmlElement("Oxlet"))->ToElement();
        TiXmlElement *memory = root->LinkEndChild(new TiXmlElement("Memory"))->ToElement();
        memory->SetAttribute("ID", static_cast<int>(static_cast<int32_t>(DVR_SOURCE_CORE)));
        memory->SetAttribute("Throttling", throttlingActive ? 1 : 0);
        memory->SetAttribute("Time", static_cast<int>(static_cast<int32_t>(std::time(nullptr))));
        SendDocument(document, DVR_CLASS_MEMORY_STATUS);
    } catch (const std::bad_alloc &) {
        NoteDocumentSkipped("the memory status document");
    }
}

// delivery.cpp - the delivery loop on the main thread.
#include "dvrcore.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

void dvrcore::DeliverEvents() {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        queueCondition.wait(lock, [this] { return !eventQueue.empty() || stopRequested; });
        if (eventQueue.empty()) return;  // stop requested and drained
        _EventParmsIn event = eventQueue.front();
        eventQueue.pop_front();
        lock.unlock();
        DeliverOne(event);
        lock.lock();
    }
}

void dvrcore::DeliverOne(_EventParmsIn &event) {
    void *const payload = event.payload;
    AddPayloadOwner(payload, DVR_SOURCE_CORE);
    const uint32_t v = QueuedMatchValue(event.eventType);

    // The main thread is the only writer of pluginList, so it reads it
    // without the lock.
    for (PLUGININFO &plugin : pluginList) {
        const uint32_t id = plugin.loadInfo.pluginId;
        const bool matches = RouteMatches(plugin.loadInfo.eventMasks, event.eventClass, v);
        if ((event.eventClass & DVR_CLASS_CONFIG) && id != event.sourceId) {
            if (!plugin.IOCTL) continue;
            _IoctlParmsIn in;
            _IoctlParmsOut out;
            PrepareIoctl(in, out, DVR_IOCTL_CONFIG, payload, event.payloadLength, true);
            AddPayloadOwner(payload, id);
            const int32_t result = plugin.IOCTL(&in, &out);
            if (result != 0 || out.error != 0)
                LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s update config returned %d error %d",
                           plugin.fileName.c_str(), result, out.error);
            if (out.retain == 0) RemovePayloadOwner(payload, id);
            continue;
        }
        if (!matches || !plugin.loadInfo.writeEvents || !plugin.Write) continue;

        _WriteParmsIn in;
        std::memset(&in, 0, offsetof(_WriteParmsIn, payloadLength));
        in.size = sizeof(_WriteParmsIn);
        in.version = DVR_RECORD_VERSION;
        std::memcpy(&in.payloadLength, &event.payloadLength,
                    sizeof(_EventParmsIn) - offsetof(_EventParmsIn, payloadLength));
        _WriteParmsOut out{};
        out.size = sizeof(_WriteParmsOut);
        out.version = DVR_RECORD_VERSION;
        AddPayloadOwner(payload, id);
        const int32_t result = plugin.Write(&in, &out);
        if (result != 0 || out.error != 0)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s write returned %d error %d",
                       plugin.fileName.c_str(), result, out.error);
        if (out.retain == 0) RemovePayloadOwner(payload, id);
    }

    if (RemovePayloadOwner(payload, DVR_SOURCE_CORE)) {
        ReleasePendingPayload(payload);
        std::free(payload);
    }
}

// shutdown.cpp - closing and unloading the plugins, on the main thread.
#include "dvrcore.h"

#include <algorithm>

#include <dlfcn.h>

void dvrcore::ClosePlugins() {
    if (pluginList.empty()) return;
    {
        // Readers on other threads see the list either before or after the sort.
        std::unique_lock<std::shared_mutex> lock(pluginMutex);
        std::sort(pluginList.begin(), pluginList.end(), [](const PLUGININFO &a, const PLUGININFO &b) {
            return a.loadInfo.eventMasks[5] > b.loadInfo.eventMasks[5];
        });
    }
    for (PLUGININFO &info : pluginList) {
        if (!info.Close) continue;
        _CloseParmsIn in{};
        in.size = sizeof(_CloseParmsIn);
        in.version = DVR_RECORD_VERSION;
        _CloseParmsOut out{};
        out.size = sizeof(_CloseParmsOut);
        out.version = DVR_RECORD_VERSION;
        const int32_t result = info.Close(&in, &out);
        if (result != 0 || out.error != 0)
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s close returned %d error %d",
                       info.fileName.c_str(), result, out.error);
    }
}

void dvrcore::UnloadPlugins() {
    for (PLUGININFO &info : pluginList) {
        if (info.readerThread.joinable()) info.readerThread.join();
        if (info.workerThread.joinable()) info.workerThread.join();
        if (info.Unload) {
            _UnloadParmsIn in{};
            in.size = sizeof(_UnloadParmsIn);
            in.version = DVR_RECORD_VERSION;
            _UnloadParmsOut out{};
            out.size = sizeof(_UnloadParmsOut);
            out.version = DVR_RECORD_VERSION;
            const int32_t result = info.Unload(&in, &out);
            if (result != 0 || out.error != 0)
                LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s unload returned %d error %d",
                           info.fileName.c_str(), result, out.error);
        }
        if (info.loadInfo.pluginId != DVR_PLUGIN_ID_RESIDENT) dlclose(info.library);
    }
    std::unique_lock<std::shared_mutex> lock(pluginMutex);
    pluginList.clear();
}

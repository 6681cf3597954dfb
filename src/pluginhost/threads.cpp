// threads.cpp - worker and reader threads. Each thread owns a copy of the
// entry point it calls, never a reference into the plugin list, and its
// records live on its own stack.
#include "pluginhost/plugin_threads.h"

void ProvideWorkerThread(PLUGININFO &info) {
    const PluginIoctlFn ioctl = info.IOCTL;
    if (!ioctl) return;
    SourceRow *const stats = info.stats;
    info.workerThread = std::thread([ioctl, stats] {
        if (stats) stats->workerThread.store(1, std::memory_order_relaxed);
        _IoctlParmsIn in;
        _IoctlParmsOut out;
        PrepareIoctl(in, out, DVR_IOCTL_WORKER, nullptr, 0, false);
        ioctl(&in, &out);
        BlockStopSignalsAtThreadEnd();
        if (stats) stats->workerThread.store(0, std::memory_order_relaxed);
    });
}

void StartAsyncReader(PLUGININFO &info) {
    const PluginReadFn read = info.Read;
    if (!read) return;
    SourceRow *const stats = info.stats;
    info.readerThread = std::thread([read, stats] {
        if (stats) stats->readerThread.store(1, std::memory_order_relaxed);
        _ReadParmsIn in{};
        in.size = sizeof(_ReadParmsIn);
        in.version = DVR_RECORD_VERSION;
        in.isRead = 1;
        _ReadParmsOut out{};
        out.size = sizeof(_ReadParmsOut);
        out.version = DVR_RECORD_VERSION;
        read(&in, &out);
        BlockStopSignalsAtThreadEnd();
        if (stats) stats->readerThread.store(0, std::memory_order_relaxed);
    });
}

void dvrcore::StartReaderThreads() {
    for (PLUGININFO &info : pluginList)
        if (info.loadInfo.asyncReader) StartAsyncReader(info);
}

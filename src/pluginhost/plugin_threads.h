// plugin_threads.h - the long-running threads a plugin may ask for.
#ifndef DVRCORE_PLUGINHOST_PLUGIN_THREADS_H
#define DVRCORE_PLUGINHOST_PLUGIN_THREADS_H

#include "dvrcore.h"

// Starts the plugin's worker thread (one IOCTL code 1 call) into
// info.workerThread. Does nothing when the plugin exports no IOCTL.
void ProvideWorkerThread(PLUGININFO &info);
// Starts the plugin's reader thread (one Read call) into info.readerThread.
// Does nothing when the plugin exports no Read.
void StartAsyncReader(PLUGININFO &info);

#endif

// plugin_threads.h - the long-running threads a plugin may ask for.
#ifndef DVRCORE_PLUGINHOST_PLUGIN_THREADS_H
#define DVRCORE_PLUGINHOST_PLUGIN_THREADS_H

#include "dvrcore.h"

#include <csignal>

#include <pthread.h>

// On a thread of the core's whose plugin call has returned and that is
// about to end: the stop signals go to a thread that lives on (a runtime
// that holds a signal until the thread it reached leaves its current call,
// as the thread sanitizer's does, would lose it with this thread). The
// plugin's code ran with them unblocked.
inline void BlockStopSignalsAtThreadEnd() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// Starts the plugin's worker thread (one IOCTL code 1 call) into
// info.workerThread. Does nothing when the plugin exports no IOCTL.
void ProvideWorkerThread(PLUGININFO &info);
// Starts the plugin's reader thread (one Read call) into info.readerThread.
// Does nothing when the plugin exports no Read.
void StartAsyncReader(PLUGININFO &info);

#endif

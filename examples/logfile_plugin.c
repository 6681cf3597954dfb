/*
 * logfile_plugin.c - an example plugin in C: it keeps a log file of every
 * log line the core delivers to it (class 0x40, text payloads), and closes
 * the file cleanly at shutdown.
 *
 * Build it against the plugin interface alone:
 *   cc -std=c99 -fPIC -shared -I<dvrcore>/include logfile_plugin.c -o logfile.so
 * and drop logfile.so into the `plugins` directory beside the dvrcore
 * executable. The file "plugin-log.txt" appears in the core's working
 * directory.
 */
#include <dvrcore/plugin_abi.h>

#include <stdio.h>
#include <string.h>

#define LOGFILE_PLUGIN_ID 0x00200000u

static FILE *logFile;                 /* main thread only: Open, Write, Close */
static PluginEventCallback raiseEvent; /* the core's FlatPluginEvent */

/* Load: say who we are and what we want. Runs on the core's main thread. */
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    out->pluginId = LOGFILE_PLUGIN_ID;
    /* Entry 6 is selected by class bit 0x40. The core forms the match value
     * 0x2000002 from its own log lines (type 0x1000002) and 0x2 from a
     * plugin's (type 0x2); this mask contains both. */
    out->eventMasks[6] = 0x02000002u;
    out->writeEvents = 1; /* deliver matching events through Write */
    return 0;
}

/* Open: after every plugin is loaded. A nonzero result shows in plugins.xml. */
int32_t Open(const _OpenParmsIn *in, _OpenParmsOut *out) {
    (void)in;
    (void)out;
    logFile = fopen("plugin-log.txt", "a");
    return logFile ? 0 : 1;
}

/* Write: one delivered event. The payload is lent for this call only; we
 * copy what we need and leave `retain` at 0, so the core frees it. */
int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *out) {
    (void)out;
    if (!logFile || !(in->eventClass & DVR_CLASS_LOG) || !(in->eventType & DVR_TYPE_TEXT) || !in->payload)
        return 0;
    /* Never read past payloadLength, even if the sender forgot the NUL. */
    const char *text = (const char *)in->payload;
    const char *end = memchr(text, '\0', in->payloadLength);
    size_t length = end ? (size_t)(end - text) : in->payloadLength;
    fprintf(logFile, "%08x %3u %.*s\n", (unsigned)in->sourceId, (unsigned)in->level, (int)length, text);
    fflush(logFile);
    return 0;
}

/* Close: at shutdown, before Unload. Log one line of our own first: the
 * core shows it on its console (level 25). */
int32_t Close(const _CloseParmsIn *in, _CloseParmsOut *out) {
    (void)in;
    (void)out;
    if (raiseEvent) {
        static const char text[] = "logfile plugin closing";
        _EventParmsIn event;
        memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = DVR_RECORD_VERSION;
        event.payload = (void *)text;
        event.payloadLength = sizeof text; /* counts the NUL */
        event.sourceId = LOGFILE_PLUGIN_ID;
        event.eventClass = DVR_CLASS_LOG;
        event.eventType = DVR_TYPE_TEXT;
        event.level = DVR_LEVEL_NOTICE;
        _EventParmsOut result = {sizeof result, DVR_RECORD_VERSION, 0};
        raiseEvent(&event, &result);
    }
    if (logFile) {
        fclose(logFile);
        logFile = NULL;
    }
    return 0;
}

int32_t Unload(const _UnloadParmsIn *in, _UnloadParmsOut *out) {
    (void)in;
    (void)out;
    return 0;
}

/*
 * logfile_plugin.c - an example plugin in C: it keeps a log file of every
 * log line the core delivers to it (class 0x40, text payloads), and closes
 * the file cleanly at shutdown.
 *
 * Build it against the SDK's headers alone:
 *   cc -std=c99 -fPIC -shared -I<dvrcore>/include logfile_plugin.c -o logfile.so
 * and drop logfile.so into the `plugins` directory beside the dvrcore
 * executable. The file "plugin-log.txt" appears in the core's working
 * directory.
 */
/* First: in C the helpers ask the C library for what they use (see the header). */
#include <dvrcore/plugin_helpers.h>

#include <stdio.h>
#include <string.h>

#define LOGFILE_PLUGIN_ID 0x00200000u

static FILE *logFile;                 /* main thread only: Open, Write, Close */
static unsigned long linesKept;       /* the same */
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
    ++linesKept;
    return 0;
}

/* Close: at shutdown, before Unload. Log one line of our own first: the
 * core shows it on its console (level 25). The helper fills the record:
 * class 0x40, type 0x2, the text with its NUL. */
int32_t Close(const _CloseParmsIn *in, _CloseParmsOut *out) {
    (void)in;
    (void)out;
    dvr_log(raiseEvent, LOGFILE_PLUGIN_ID, DVR_LEVEL_NOTICE, "logfile plugin closing (%lu lines kept)", linesKept);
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

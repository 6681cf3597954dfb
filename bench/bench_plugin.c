/*
 * bench_plugin.c - the plugin the benchmark loads into the real core, in
 * several copies. Each copy reads "<own path>.conf" at Load:
 *
 *   role=source|sink|responder|link|idle
 *   id=0x00110000
 *
 * The benchmark drives every copy with control packets from the parent
 * (IOCTL code 4), addressed by the copy's id:
 *
 *   command 100 "arm", payload "<expected>"   sink and link: report after
 *                                            that many events or packets
 *   command 101 "go", payload "<mode> <count> <length>"   source only:
 *       s   raise <count> stream events (a start marker every 766) with
 *           <length>-byte payloads (0: none) from the worker thread
 *       q   raise one request asking for <count> replies of <length> bytes
 *       m   send <count> messages of <length> bytes to the parent
 *   command 102 "data"                        link: counted
 *
 * Reports go to the parent as messages starting with "DVRB":
 *   "DVRB done <id> <count>"            a sink or link reached <expected>
 *   "DVRB sent <id> <accepted> <refused>"   a source finished a "go"
 *
 * Roles:
 *   source     worker thread; raises what "go" asks for
 *   sink       takes stream events (class 0x1) and replies (class 0x2,
 *              type 0x10) through Write and counts them
 *   responder  reader; answers a request (class 0x2, type 0x10) from Read
 *              with paced replies of the same class and type
 *   link       counts "data" packets
 *   idle       loads, opens and closes, nothing else
 */
#define _GNU_SOURCE
#include "plugin_abi.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum role { ROLE_IDLE, ROLE_SOURCE, ROLE_SINK, ROLE_RESPONDER, ROLE_LINK };

#define CMD_ARM  100u
#define CMD_GO   101u
#define CMD_DATA 102u
#define REPLY_CLASS DVR_CLASS_ROUTE1
#define REPLY_TYPE  0x10u

static enum role g_role;
static uint32_t g_id;
static PluginEventCallback g_callback;
static char g_marker; /* its address finds our own file through dladdr */

/* Sink and link: what to count to; written on the I/O thread, read where
 * the events arrive. */
static atomic_uint g_expected;
static uint32_t g_sinkCount;          /* main thread (Write) */
static uint32_t g_linkCount;          /* I/O thread (IOCTL code 4) */

/* Source: one pending "go" at a time, handed to the worker. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static int g_closed;                  /* guarded by g_lock */
static int g_goPending;               /* guarded by g_lock */
static char g_goMode;                 /* guarded by g_lock */
static uint32_t g_goCount, g_goLength; /* guarded by g_lock */
static uint32_t g_requestId;          /* worker only */

static unsigned char g_payload[1 << 16]; /* what sources and responders send */

static void raise_event(uint32_t eventClass, uint32_t eventType, uint32_t sourceId, uint32_t requestId,
                        void *payload, uint32_t length, uint8_t streamStart, int32_t *result)
{
    _EventParmsIn ev;
    _EventParmsOut out;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = DVR_RECORD_VERSION;
    ev.payloadLength = length;
    ev.payload = payload;
    ev.sourceId = sourceId;
    ev.requestId = requestId;
    ev.eventClass = eventClass;
    ev.eventType = eventType;
    ev.streamStart = streamStart;
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    out.result = 0;
    g_callback(&ev, &out);
    if (result) *result = out.result;
}

/* A message to the parent: the buffer is handed over to the core. */
static void send_parent(const void *data, uint32_t length)
{
    void *buffer = malloc(length ? length : 1);
    if (!buffer) return;
    memcpy(buffer, data, length);
    raise_event(DVR_CLASS_PARENT_MESSAGE, 0, g_id, 0, buffer, length, 0, NULL);
}

static void report(const char *what, uint32_t a, uint32_t b)
{
    char text[96];
    int n = snprintf(text, sizeof text, "DVRB %s 0x%08x %u %u", what, (unsigned)g_id, (unsigned)a, (unsigned)b);
    send_parent(text, (uint32_t)n);
}

static void run_go(char mode, uint32_t count, uint32_t length)
{
    uint32_t accepted = 0, refused = 0, i;
    int32_t result;
    if (length > sizeof g_payload) length = sizeof g_payload;
    if (mode == 's') {
        for (i = 0; i < count; i++) {
            raise_event(DVR_CLASS_STREAM, DVR_TYPE_CORE, g_id, 0, length ? g_payload : NULL, length,
                        (uint8_t)(i % 766 == 0), &result);
            if (result == DVR_RESULT_OK) accepted++;
            else refused++;
        }
    } else if (mode == 'q') {
        char text[32];
        int n = snprintf(text, sizeof text, "%u %u", (unsigned)count, (unsigned)length);
        raise_event(REPLY_CLASS, REPLY_TYPE, DVR_SOURCE_REQUEST, ++g_requestId, text, (uint32_t)n + 1, 0, &result);
        if (result == DVR_RESULT_OK) accepted++;
        else refused++;
    } else if (mode == 'm') {
        for (i = 0; i < count; i++) {
            void *buffer = malloc(length ? length : 1);
            if (!buffer) { refused++; continue; }
            memset(buffer, 0x5A, length); /* a real message is written before it is sent */
            raise_event(DVR_CLASS_PARENT_MESSAGE, 0, g_id, 0, buffer, length, 0, &result);
            if (result == DVR_RESULT_OK) accepted++;
            else refused++;
        }
    }
    report("sent", accepted, refused);
}

static void worker(void)
{
    for (;;) {
        char mode;
        uint32_t count, length;
        pthread_mutex_lock(&g_lock);
        while (!g_closed && !g_goPending) pthread_cond_wait(&g_wake, &g_lock);
        if (g_closed) {
            pthread_mutex_unlock(&g_lock);
            return;
        }
        g_goPending = 0;
        mode = g_goMode;
        count = g_goCount;
        length = g_goLength;
        pthread_mutex_unlock(&g_lock);
        run_go(mode, count, length);
    }
}

static void packet(const unsigned char *data, uint32_t length)
{
    uint32_t command;
    char text[64] = "";
    if (length < 16) return;
    memcpy(&command, data + 8, sizeof command);
    if (length > 16) {
        size_t n = length - 16 < sizeof text - 1 ? length - 16 : sizeof text - 1;
        memcpy(text, data + 16, n);
        text[n] = 0;
    }
    if (command == CMD_DATA) {
        if (++g_linkCount == atomic_load(&g_expected)) {
            report("done", g_linkCount, 0);
            g_linkCount = 0;
        }
    } else if (command == CMD_ARM) {
        unsigned expected = 0;
        sscanf(text, "%u", &expected);
        atomic_store(&g_expected, expected);
    } else if (command == CMD_GO) {
        char mode = 0;
        unsigned count = 0, plen = 0;
        if (sscanf(text, "%c %u %u", &mode, &count, &plen) != 3) return;
        pthread_mutex_lock(&g_lock);
        g_goMode = mode;
        g_goCount = count;
        g_goLength = plen;
        g_goPending = 1;
        pthread_cond_broadcast(&g_wake);
        pthread_mutex_unlock(&g_lock);
    }
}

static void load_config(void)
{
    char path[4096] = "bench_plugin.so", line[256];
    Dl_info info;
    FILE *file;
    if (dladdr((const void *)&g_marker, &info) && info.dli_fname && info.dli_fname[0])
        snprintf(path, sizeof path - 8, "%s", info.dli_fname);
    strcat(path, ".conf");
    file = fopen(path, "r");
    if (!file) return;
    while (fgets(line, sizeof line, file)) {
        long value;
        if (strncmp(line, "role=", 5) == 0) {
            const char *r = line + 5;
            if (strncmp(r, "source", 6) == 0) g_role = ROLE_SOURCE;
            else if (strncmp(r, "sink", 4) == 0) g_role = ROLE_SINK;
            else if (strncmp(r, "responder", 9) == 0) g_role = ROLE_RESPONDER;
            else if (strncmp(r, "link", 4) == 0) g_role = ROLE_LINK;
            else g_role = ROLE_IDLE;
        } else if (sscanf(line, "id=%li", &value) == 1) {
            g_id = (uint32_t)value;
        }
    }
    fclose(file);
}

/* ---- Entry points ------------------------------------------------------- */

int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out)
{
    g_role = ROLE_IDLE;
    g_id = 0x00300000u;
    g_callback = in->eventCallback;
    load_config();
    out->pluginId = g_id;
    switch (g_role) {
    case ROLE_SOURCE:
        out->provideWorker = 1;
        break;
    case ROLE_SINK:
        out->eventMasks[0] = 0xFFFFFFFFu;
        out->eventMasks[1] = 0xFFFFFFFFu;
        out->writeEvents = 1;
        break;
    case ROLE_RESPONDER:
        out->eventMasks[1] = REPLY_TYPE;
        out->asyncReader = 1;
        break;
    default:
        break;
    }
    return 0;
}

int32_t Unload(const _UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    return 0;
}

int32_t Open(const _OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    return 0;
}

int32_t Close(const _CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

int32_t Read(const _ReadParmsIn *in, _ReadParmsOut *out)
{
    unsigned count = 0, length = 0, i;
    (void)out;
    if (in->requestId == 0) {
        /* The reader thread: nothing to read; wait for Close. */
        pthread_mutex_lock(&g_lock);
        while (!g_closed) pthread_cond_wait(&g_wake, &g_lock);
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    if (!in->data || sscanf((const char *)in->data, "%u %u", &count, &length) != 2) return 0;
    if (length > sizeof g_payload) length = sizeof g_payload;
    for (i = 0; i < count; i++)
        raise_event(REPLY_CLASS, REPLY_TYPE, g_id, in->requestId, length ? g_payload : NULL, length, 0, NULL);
    return 0;
}

int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *out)
{
    (void)in;
    (void)out;
    if (++g_sinkCount == atomic_load(&g_expected)) {
        report("done", g_sinkCount, 0);
        g_sinkCount = 0;
    }
    return 0;
}

int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *out)
{
    (void)out;
    if (in->code == DVR_IOCTL_WORKER) {
        if (g_role == ROLE_SOURCE) worker();
    } else if (in->code == DVR_IOCTL_PARENT) {
        packet((const unsigned char *)in->data, in->dataLength);
    }
    return 0;
}

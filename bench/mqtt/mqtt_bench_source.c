/*
 * mqtt_bench_source.c - the event source of the mqtt bridge benchmark
 * (bench/mqtt/mqtt_bench.py), loaded into the real core beside mqtt.so as
 * "benchsrc.so" (eight letters, as long as an identifier in hex, so that the
 * bridge's topic has the same length whichever name it gives the source).
 *
 * Identifier 0x00C20000; a worker thread. A control packet from the parent
 * (IOCTL code 4, command 101) starts a burst:
 *
 *   "<count> <length> <type> <rate> <tag>"
 *
 * raises <count> events of class 0x2 and type <type> (0x hex allowed) with
 * <length>-byte payloads from the worker thread, <rate> a second (0: as fast
 * as the core takes them). Every payload starts with <tag> and the event's
 * sequence number (two little-endian 32-bit words; the subscriber checks
 * them), then 'x' bytes. When the burst is over the source sends the parent
 *
 *   "MQTTB sent <accepted> <refused> <nanoseconds>"
 *
 * (the time the burst took to raise, CLOCK_MONOTONIC).
 */
#define _GNU_SOURCE
#include "plugin_abi.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SOURCE_ID 0x00C20000u
#define CMD_GO 101u
#define MAX_LENGTH 65536u

static PluginEventCallback g_callback;

/* One pending burst at a time, handed from the I/O thread to the worker. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static int g_closed;                                   /* guarded by g_lock */
static int g_pending;                                  /* guarded by g_lock */
static unsigned g_count, g_length, g_type, g_rate, g_tag; /* guarded by g_lock */

static unsigned char g_payload[MAX_LENGTH]; /* worker only */

static int closed(void)
{
    int c;
    pthread_mutex_lock(&g_lock);
    c = g_closed;
    pthread_mutex_unlock(&g_lock);
    return c;
}

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int32_t raise_event(uint32_t eventClass, uint32_t eventType, void *payload, uint32_t length)
{
    _EventParmsIn ev;
    _EventParmsOut out;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = DVR_RECORD_VERSION;
    ev.payloadLength = length;
    ev.payload = payload;
    ev.sourceId = SOURCE_ID;
    ev.eventClass = eventClass;
    ev.eventType = eventType;
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    out.result = 0;
    g_callback(&ev, &out);
    return out.result;
}

static void report(unsigned accepted, unsigned refused, uint64_t ns)
{
    char text[96];
    int n = snprintf(text, sizeof text, "MQTTB sent %u %u %llu", accepted, refused, (unsigned long long)ns);
    void *buffer = malloc((size_t)n);
    if (!buffer) return;
    memcpy(buffer, text, (size_t)n);
    raise_event(DVR_CLASS_PARENT_MESSAGE, 0, buffer, (uint32_t)n); /* handed over */
}

static void burst(unsigned count, unsigned length, unsigned type, unsigned rate, unsigned tag)
{
    unsigned accepted = 0, refused = 0, i;
    const uint64_t start = now_ns();
    if (length > MAX_LENGTH) length = MAX_LENGTH;
    memset(g_payload, 'x', length);
    for (i = 0; i < count; i++) {
        uint32_t words[2] = { tag, i };
        if (i % 4096 == 0 && closed()) break; /* Close during a burst: stop raising */
        if (rate && i % 16 == 0) {
            const uint64_t due = start + (uint64_t)i * 1000000000u / rate;
            const uint64_t now = now_ns();
            if (due > now) {
                struct timespec d = { (time_t)((due - now) / 1000000000u), (long)((due - now) % 1000000000u) };
                nanosleep(&d, NULL);
            }
        }
        memcpy(g_payload, words, length < sizeof words ? length : sizeof words);
        if (raise_event(DVR_CLASS_ROUTE1, type, g_payload, length) == DVR_RESULT_OK) accepted++;
        else refused++;
    }
    report(accepted, refused, now_ns() - start);
}

static void worker(void)
{
    for (;;) {
        unsigned count, length, type, rate, tag;
        pthread_mutex_lock(&g_lock);
        while (!g_closed && !g_pending) pthread_cond_wait(&g_wake, &g_lock);
        if (g_closed) {
            pthread_mutex_unlock(&g_lock);
            return;
        }
        g_pending = 0;
        count = g_count;
        length = g_length;
        type = g_type;
        rate = g_rate;
        tag = g_tag;
        pthread_mutex_unlock(&g_lock);
        burst(count, length, type, rate, tag);
    }
}

static void packet(const unsigned char *data, uint32_t length)
{
    uint32_t command;
    char text[128] = "";
    unsigned count = 0, plen = 0, type = 0, rate = 0, tag = 0;
    if (length < 16) return;
    memcpy(&command, data + 8, sizeof command);
    if (command != CMD_GO) return;
    if (length > 16) {
        size_t n = length - 16 < sizeof text - 1 ? length - 16 : sizeof text - 1;
        memcpy(text, data + 16, n);
        text[n] = 0;
    }
    if (sscanf(text, "%u %u %i %u %u", &count, &plen, (int *)&type, &rate, &tag) != 5) return;
    pthread_mutex_lock(&g_lock);
    g_count = count;
    g_length = plen;
    g_type = type;
    g_rate = rate;
    g_tag = tag;
    g_pending = 1;
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_lock);
}

DVR_PLUGIN_VISIBLE int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out)
{
    g_callback = in->eventCallback;
    out->pluginId = SOURCE_ID;
    out->provideWorker = 1;
    return 0;
}

DVR_PLUGIN_VISIBLE int32_t Close(const _CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

DVR_PLUGIN_VISIBLE int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *out)
{
    (void)out;
    if (in->code == DVR_IOCTL_WORKER) worker();
    else if (in->code == DVR_IOCTL_PARENT && in->data) packet((const unsigned char *)in->data, in->dataLength);
    return 0;
}

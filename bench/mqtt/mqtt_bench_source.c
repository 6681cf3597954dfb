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
 * sequence number (mqtt_bench_payload.h; the subscriber checks them), then
 * 'x' bytes. A raise the core refuses (a nonzero result: its queue is full,
 * say) is raised again, the same event, after a short sleep, until the core
 * takes it: every event of the burst is accepted, in order, at the rate at
 * which the core's delivery takes them. Only a Close, or one event refused
 * for GIVE_UP_NS on end, ends the burst early. When the burst is over the
 * source sends the parent
 *
 *   "MQTTB sent <accepted> <refusals> <ns> <start> <waited> <last> <ended>"
 *
 * <accepted>: the events the core took (the burst's count unless it ended
 * early); <refusals>: the refused raises that were tried again; <ns>: the
 * time the burst took to raise; <start>: the time of its first raise
 * (CLOCK_MONOTONIC nanoseconds, the clock the subscriber stamps the
 * messages with); <waited>: nanoseconds slept between refusals; <last>: the
 * result of the last refused raise (0 if none was); <ended>: "done", "close"
 * or "gaveup".
 */
#define _GNU_SOURCE
#include "mqtt_bench_payload.h"
#include "plugin_abi.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SOURCE_ID 0x00C20000u
#define CMD_GO 101u
#define MAX_LENGTH 65536u
#define RETRY_SLEEP_NS 20000u                      /* between two raises of a refused event */
#define GIVE_UP_NS (30ull * 1000000000ull)         /* one event refused this long: the burst ends */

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

static void report(unsigned accepted, uint64_t refusals, uint64_t ns, uint64_t start, uint64_t waited,
                   int32_t last, const char *ended)
{
    char text[192];
    int n = snprintf(text, sizeof text, "MQTTB sent %u %llu %llu %llu %llu %d %s", accepted,
                     (unsigned long long)refusals, (unsigned long long)ns, (unsigned long long)start,
                     (unsigned long long)waited, (int)last, ended);
    int tries;
    if (n <= 0 || (size_t)n >= sizeof text) return;
    /* The buffer is handed over, refused or not (the core frees it): a
     * refused report is sent again in a new one, for at most a second. */
    for (tries = 0; tries < 10000 && !closed(); tries++) {
        const struct timespec d = { 0, 100000 };
        void *buffer = malloc((size_t)n);
        if (!buffer) return;
        memcpy(buffer, text, (size_t)n);
        if (raise_event(DVR_CLASS_PARENT_MESSAGE, 0, buffer, (uint32_t)n) == DVR_RESULT_OK) return;
        nanosleep(&d, NULL);
    }
}

static void burst(unsigned count, unsigned length, unsigned type, unsigned rate, unsigned tag)
{
    unsigned accepted = 0, i;
    uint64_t refusals = 0, waited = 0;
    int32_t last = 0;
    const char *ended = "done";
    const uint64_t start = now_ns();
    if (length > MAX_LENGTH) length = MAX_LENGTH;
    if (length < BENCH_HEADER) length = BENCH_HEADER;
    memset(g_payload, 'x', length);
    for (i = 0; i < count; i++) {
        uint64_t refusedSince = 0;
        int32_t result;
        if (i % 4096 == 0 && closed()) {
            ended = "close"; /* Close during a burst: stop raising */
            break;
        }
        if (rate && i % 16 == 0) {
            const uint64_t due = start + (uint64_t)i * 1000000000u / rate;
            const uint64_t now = now_ns();
            if (due > now) {
                struct timespec d = { (time_t)((due - now) / 1000000000u), (long)((due - now) % 1000000000u) };
                nanosleep(&d, NULL);
            }
        }
        bench_header(g_payload, tag, i);
        while ((result = raise_event(DVR_CLASS_ROUTE1, type, g_payload, length)) != DVR_RESULT_OK) {
            const struct timespec d = { 0, (long)RETRY_SLEEP_NS };
            uint64_t before;
            refusals++;
            last = result;
            before = now_ns();
            if (!refusedSince) refusedSince = before;
            if (before - refusedSince >= GIVE_UP_NS) {
                ended = "gaveup";
                break;
            }
            if (closed()) {
                ended = "close";
                break;
            }
            nanosleep(&d, NULL);
            waited += now_ns() - before;
        }
        if (result != DVR_RESULT_OK) break;
        accepted++;
    }
    report(accepted, refusals, now_ns() - start, start, waited, last, ended);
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

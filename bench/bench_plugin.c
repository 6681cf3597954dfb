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
 *   command 101 "go", payload "<mode> <count> <length> [<threads>]"   source only:
 *       s   raise <count> stream events (a start marker every 766) with
 *           <length>-byte payloads (0: none) from the worker thread
 *       q   raise one request asking for <count> replies of <length> bytes
 *       m   send <count> messages of <length> bytes to the parent
 *       p   <threads> new threads raise <count> events (class 0x2, type
 *           0x10) of <length> bytes each, then end
 *       v   for <count> seconds, <length> stream events a second of 100 to
 *           20,000 bytes (sizes from a fixed pseudo-random sequence)
 *       w   a start marker every 10 ms until one is accepted, at most
 *           <count> ms: "sent" reports the milliseconds and the attempts
 *       t   <count> timed events (class 0x2, type 0x40) of <length> bytes,
 *           <threads> microseconds apart: each carries the CLOCK_MONOTONIC
 *           time it was raised, in its first 8 payload bytes (a length
 *           below 8 is taken as 8) or, without a payload, in the record's
 *           first reserved bytes
 *       S   as s, but a raise refused with DVR_RESULT_NO_MEMORY (the
 *           queue is full) is tried again at once, as a start marker: the
 *           throughput cases, whose producers outrun one delivery thread
 *       r   <count> stream events as in s, paced at <threads> a second
 *       n   <count> events (class 0x2, type 0x10) of <length> bytes, paced
 *           at <threads> a second
 *       b   <count> stream events as in s whose payloads carry a pattern
 *           made from the event's number among those accepted (see
 *           fill_pattern); a raise refused with DVR_RESULT_NO_MEMORY is
 *           tried again 100 us later, as a start marker, until the go has
 *           spent 120 s pausing: "sent" adds the number of retries
 *       Every mode but q and m ends with a mark (class 0x2, type 0x20):
 *       once a sink reports it, everything raised before it was delivered.
 *       A mark refused with DVR_RESULT_NO_MEMORY is tried again every
 *       millisecond for at most 120 s.
 *   command 102 "data"                        link: counted
 *   command 103 "latency", payload "<expected>"   sink: report the latency
 *                                            of that many timed events
 *   command 104 "resume"                      sink: a Write stuck by stuck_ms
 *                                            returns
 *   command 105 "held"                        sink: report its retained payloads
 *
 * Sink settings in the conf: write_us=N (each Write busy-waits N
 * microseconds), retain_every=N and retain_ms=M (every Nth payload is
 * retained and released M milliseconds later by a thread of the sink),
 * stuck_ms=N (the Write of the first counted event blocks until "resume"
 * or for N ms), verify=1 (each retained payload is checked at its release
 * against the pattern of mode b, the event's number being the sink's count
 * at its Write: a mismatch is a payload changed while held, or one that is
 * not the event the sink was given).
 *
 * Reports go to the parent as messages starting with "DVRB":
 *   "DVRB done <id> <count>"            a sink or link reached <expected>
 *   "DVRB mark <id> <count>"            a sink received a mark
 *   "DVRB sent <id> <accepted> <refused> [<retries>]"   a source finished a "go"
 *   "DVRB held <id> <held> <released> <mismatches>"   the sink's retained
 *                                       payloads (answers "held")
 *   "DVRB latency <id> <n> <p50> <p99> <p99.9> <max>"   nanoseconds from
 *                                       the raise to the sink's Write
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
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum role { ROLE_IDLE, ROLE_SOURCE, ROLE_SINK, ROLE_RESPONDER, ROLE_LINK };

#define CMD_ARM  100u
#define CMD_GO   101u
#define CMD_DATA 102u
#define CMD_LATENCY 103u
#define CMD_RESUME 104u
#define CMD_HELD   105u
#define REPLY_CLASS DVR_CLASS_ROUTE1
#define REPLY_TYPE  0x10u
#define MARK_TYPE   0x20u
#define TIMED_TYPE  0x40u

/* Sink: latencies of timed events (main thread, Write), and how many to
 * report on (written on the I/O thread). */
#define MAX_LATENCIES (1u << 20)
static uint32_t g_latencies[MAX_LATENCIES];
static uint32_t g_latencyCount;
static atomic_uint g_latencyExpected;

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
static uint32_t g_goCount, g_goLength, g_goThreads; /* guarded by g_lock */

/* Sink settings (written at Load) and the retained payloads waiting for
 * their release (guarded by g_lock). */
static uint32_t g_writeUs, g_retainEvery, g_retainMs, g_stuckMs, g_verify;
typedef struct held { void *payload; struct timespec due; uint32_t length, number; } held;
#define MAX_HELD 65536 /* above the 20,000 a burst of 200,000 leaves held */
static held g_held[MAX_HELD];
static uint32_t g_heldFirst, g_heldCount;
static pthread_t g_releaser;
static int g_releaserStarted;
static uint32_t g_requestId;          /* worker only */

/* Sink: the stuck Write (main thread) waits for "resume" (I/O thread); the
 * releaser's tally of checked payloads, read by "held" on the I/O thread. */
static int g_wasStuck;                /* main thread */
static atomic_int g_resume;
static atomic_uint g_released, g_mismatches;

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

static void report3(const char *what, uint32_t a, uint32_t b, uint32_t c)
{
    char text[112];
    int n = snprintf(text, sizeof text, "DVRB %s 0x%08x %u %u %u", what, (unsigned)g_id, (unsigned)a, (unsigned)b,
                     (unsigned)c);
    send_parent(text, (uint32_t)n);
}

/* Mode b's payload pattern: 32-bit words, the first the event's number,
 * word k the number xor k times an odd constant, so that no two numbers
 * share a word at any place; the last bytes of a length that is no
 * multiple of 4 are the number plus their place. */
static uint32_t pattern_word(uint32_t number, uint32_t k) { return number ^ (k * 0x9E3779B9u); }

static void fill_pattern(unsigned char *buffer, uint32_t length, uint32_t number)
{
    uint32_t k;
    for (k = 0; k < length / 4; k++) {
        const uint32_t w = pattern_word(number, k);
        memcpy(buffer + 4 * k, &w, sizeof w);
    }
    for (k = length & ~3u; k < length; k++) buffer[k] = (unsigned char)(number + k);
}

static int pattern_intact(const unsigned char *buffer, uint32_t length, uint32_t number)
{
    uint32_t k;
    for (k = 0; k < length / 4; k++) {
        uint32_t w;
        memcpy(&w, buffer + 4 * k, sizeof w);
        if (w != pattern_word(number, k)) return 0;
    }
    for (k = length & ~3u; k < length; k++)
        if (buffer[k] != (unsigned char)(number + k)) return 0;
    return 1;
}

static void *release_due(void *arg);

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_until(double t)
{
    double left = t - now_seconds();
    if (left > 0) {
        struct timespec d = { (time_t)left, (long)((left - (double)(time_t)left) * 1e9) };
        nanosleep(&d, NULL);
    }
}

static uint64_t monotonic_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* A timed event: the time of the raise in the payload or the record. */
static int32_t raise_timed(unsigned char *buffer, uint32_t length)
{
    _EventParmsIn ev;
    _EventParmsOut out;
    const uint64_t now = monotonic_ns();
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = DVR_RECORD_VERSION;
    ev.sourceId = g_id;
    ev.eventClass = REPLY_CLASS;
    ev.eventType = TIMED_TYPE;
    if (length) {
        memcpy(buffer, &now, sizeof now);
        ev.payload = buffer;
        ev.payloadLength = length;
    } else {
        memcpy(ev.reserved1, &now, sizeof now);
    }
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    out.result = 0;
    g_callback(&ev, &out);
    return out.result;
}

static int compare_u32(const void *a, const void *b)
{
    const uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

/* Sink: one timed event's latency; the report once all have come. */
static void take_timed(const _WriteParmsIn *in)
{
    uint64_t raised = 0, now = monotonic_ns();
    if (in->payload && in->payloadLength >= sizeof raised) memcpy(&raised, in->payload, sizeof raised);
    else memcpy(&raised, in->reserved3, sizeof raised);
    if (g_latencyCount < MAX_LATENCIES)
        g_latencies[g_latencyCount++] = now > raised && now - raised < UINT32_MAX ? (uint32_t)(now - raised) : UINT32_MAX;
    if (g_latencyCount == atomic_load(&g_latencyExpected)) {
        char text[160];
        const uint32_t n = g_latencyCount;
        int length;
        qsort(g_latencies, n, sizeof g_latencies[0], compare_u32);
        length = snprintf(text, sizeof text, "DVRB latency 0x%08x %u %u %u %u %u", (unsigned)g_id, (unsigned)n,
                          (unsigned)g_latencies[n / 2], (unsigned)g_latencies[(uint64_t)n * 99 / 100],
                          (unsigned)g_latencies[(uint64_t)n * 999 / 1000], (unsigned)g_latencies[n - 1]);
        send_parent(text, (uint32_t)length);
        g_latencyCount = 0;
    }
}

/* The mark: with a limit on the queued bytes it is refused while the queue
 * is full, and the benchmark waits for it, so it is tried again. */
static void raise_mark(void)
{
    const double start = now_seconds();
    int32_t result;
    for (;;) {
        raise_event(REPLY_CLASS, MARK_TYPE, g_id, 0, NULL, 0, 0, &result);
        if (result != DVR_RESULT_NO_MEMORY || now_seconds() - start > 120) return;
        sleep_until(now_seconds() + 0.001);
    }
}

struct producer { uint32_t count, length, accepted, refused; };

static void *produce(void *arg)
{
    struct producer *p = arg;
    uint32_t i;
    int32_t result;
    for (i = 0; i < p->count; i++) {
        raise_event(REPLY_CLASS, REPLY_TYPE, g_id, 0, p->length ? g_payload : NULL, p->length, 0, &result);
        if (result == DVR_RESULT_OK) p->accepted++;
        else p->refused++;
    }
    return NULL;
}

static void run_go(char mode, uint32_t count, uint32_t length, uint32_t threads)
{
    uint32_t accepted = 0, refused = 0, retries = 0, i;
    int32_t result;
    if (length > sizeof g_payload && mode != 'v') length = sizeof g_payload;
    if (mode == 'p') {
        struct producer *ps = calloc(threads ? threads : 1, sizeof *ps);
        pthread_t *ts = calloc(threads ? threads : 1, sizeof *ts);
        uint32_t started = 0;
        for (i = 0; ps && ts && i < threads; i++) {
            ps[i].count = count;
            ps[i].length = length;
            if (pthread_create(&ts[i], NULL, produce, &ps[i]) == 0) started++;
            else break;
        }
        for (i = 0; i < started; i++) {
            pthread_join(ts[i], NULL);
            accepted += ps[i].accepted;
            refused += ps[i].refused;
        }
        free(ps);
        free(ts);
    } else if (mode == 'v') {
        /* count seconds at length events a second */
        const double start = now_seconds();
        uint32_t seed = 12345, n = 0;
        const uint64_t total = (uint64_t)count * length;
        for (; n < total; n++) {
            uint32_t size;
            seed = seed * 1103515245u + 12345u;
            size = 100 + (seed >> 8) % 19901;
            if (n % 64 == 0) sleep_until(start + (double)n / (double)(length ? length : 1));
            raise_event(DVR_CLASS_STREAM, DVR_TYPE_CORE, g_id, 0, g_payload, size, (uint8_t)(n % 766 == 0), &result);
            if (result == DVR_RESULT_OK) accepted++;
            else refused++;
        }
    } else if (mode == 'w') {
        const double start = now_seconds();
        for (;;) {
            raise_event(DVR_CLASS_STREAM, DVR_TYPE_CORE, g_id, 0, g_payload, 100, 1, &result);
            refused++;
            if (result == DVR_RESULT_OK || now_seconds() - start > count / 1000.0) break;
            sleep_until(now_seconds() + 0.01);
        }
        accepted = result == DVR_RESULT_OK ? (uint32_t)((now_seconds() - start) * 1000.0) : UINT32_MAX;
    } else if (mode == 't') {
        const uint32_t size = length && length < 8 ? 8 : length;
        unsigned char *buffer = size ? malloc(size) : NULL;
        const double start = now_seconds();
        if (size && buffer) memset(buffer, 0x5A, size);
        for (i = 0; i < count && (buffer || !size); i++) {
            sleep_until(start + (double)i * threads / 1e6);
            if (raise_timed(buffer, size) == DVR_RESULT_OK) accepted++;
            else refused++;
        }
        free(buffer);
    } else if (mode == 'r' || mode == 'n') {
        const double start = now_seconds();
        for (i = 0; i < count; i++) {
            if (i % 16 == 0) sleep_until(start + (double)i / (double)(threads ? threads : 1));
            if (mode == 'r')
                raise_event(DVR_CLASS_STREAM, DVR_TYPE_CORE, g_id, 0, length ? g_payload : NULL, length,
                            (uint8_t)(i % 766 == 0), &result);
            else
                raise_event(REPLY_CLASS, REPLY_TYPE, g_id, 0, length ? g_payload : NULL, length, 0, &result);
            if (result == DVR_RESULT_OK) accepted++;
            else refused++;
        }
    } else if (mode == 'b') {
        /* A refusal may have closed the stream run, so the retry opens one. */
        double paused = 0;
        for (i = 0; i < count; i++) {
            uint8_t start = (uint8_t)(i % 766 == 0);
            if (length) fill_pattern(g_payload, length, accepted);
            for (;;) {
                raise_event(DVR_CLASS_STREAM, DVR_TYPE_CORE, g_id, 0, length ? g_payload : NULL, length, start,
                            &result);
                if (result != DVR_RESULT_NO_MEMORY || paused > 120) break;
                {
                    const double t = now_seconds();
                    sleep_until(t + 100e-6);
                    paused += now_seconds() - t;
                }
                retries++;
                start = 1;
            }
            if (result == DVR_RESULT_OK) accepted++;
            else refused++;
        }
    } else if (mode == 's' || mode == 'S') {
        for (i = 0; i < count; i++) {
            uint8_t start = (uint8_t)(i % 766 == 0);
            for (;;) {
                raise_event(DVR_CLASS_STREAM, DVR_TYPE_CORE, g_id, 0, length ? g_payload : NULL, length, start,
                            &result);
                /* S: a producer that waits for room in a full queue (a
                 * refusal closed the run, so the retry opens one). */
                if (mode != 'S' || result != DVR_RESULT_NO_MEMORY) break;
                sched_yield();
                retries++;
                start = 1;
            }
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
    if (mode != 'q' && mode != 'm') raise_mark();
    if (mode == 'b') report3("sent", accepted, refused, retries);
    else report("sent", accepted, refused);
}

static void worker(void)
{
    for (;;) {
        char mode;
        uint32_t count, length, threads;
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
        threads = g_goThreads;
        pthread_mutex_unlock(&g_lock);
        run_go(mode, count, length, threads);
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
    } else if (command == CMD_LATENCY) {
        unsigned expected = 0;
        sscanf(text, "%u", &expected);
        atomic_store(&g_latencyExpected, expected);
    } else if (command == CMD_RESUME) {
        atomic_store(&g_resume, 1);
    } else if (command == CMD_HELD) {
        uint32_t heldNow;
        pthread_mutex_lock(&g_lock);
        heldNow = g_heldCount;
        pthread_mutex_unlock(&g_lock);
        report3("held", heldNow, atomic_load(&g_released), atomic_load(&g_mismatches));
    } else if (command == CMD_ARM) {
        unsigned expected = 0;
        sscanf(text, "%u", &expected);
        atomic_store(&g_expected, expected);
    } else if (command == CMD_GO) {
        char mode = 0;
        unsigned count = 0, plen = 0, threads = 1;
        if (sscanf(text, "%c %u %u %u", &mode, &count, &plen, &threads) < 3) return;
        pthread_mutex_lock(&g_lock);
        g_goMode = mode;
        g_goCount = count;
        g_goLength = plen;
        g_goThreads = threads;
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
        } else if (sscanf(line, "write_us=%li", &value) == 1) {
            g_writeUs = (uint32_t)value;
        } else if (sscanf(line, "retain_every=%li", &value) == 1) {
            g_retainEvery = (uint32_t)value;
        } else if (sscanf(line, "retain_ms=%li", &value) == 1) {
            g_retainMs = (uint32_t)value;
        } else if (sscanf(line, "stuck_ms=%li", &value) == 1) {
            g_stuckMs = (uint32_t)value;
        } else if (sscanf(line, "verify=%li", &value) == 1) {
            g_verify = (uint32_t)value;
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
    if (g_role == ROLE_SINK && g_retainEvery) {
        /* The ring of held payloads is this plugin's memory, counted in the
         * core's: touched now, so that filling it is no growth of a soak. */
        memset(g_held, 0xFF, sizeof g_held);
        memset(g_held, 0, sizeof g_held);
        g_releaserStarted = pthread_create(&g_releaser, NULL, release_due, NULL) == 0;
    }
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
    if (g_releaserStarted) {
        pthread_join(g_releaser, NULL);
        g_releaserStarted = 0;
    }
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

/* The sink's releaser: gives each retained payload back when it is due. */
static void *release_due(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        if (g_heldCount == 0) {
            if (g_closed) break;
            pthread_cond_wait(&g_wake, &g_lock);
            continue;
        }
        {
            held h = g_held[g_heldFirst];
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (!g_closed && (now.tv_sec < h.due.tv_sec || (now.tv_sec == h.due.tv_sec && now.tv_nsec < h.due.tv_nsec))) {
                pthread_mutex_unlock(&g_lock);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &h.due, NULL);
                pthread_mutex_lock(&g_lock);
                continue;
            }
            g_heldFirst = (g_heldFirst + 1) % MAX_HELD;
            g_heldCount--;
            pthread_mutex_unlock(&g_lock);
            if (g_verify && !pattern_intact(h.payload, h.length, h.number)) atomic_fetch_add(&g_mismatches, 1);
            raise_event(DVR_CLASS_RELEASE, 0, g_id, 0, h.payload, 0, 0, NULL);
            atomic_fetch_add(&g_released, 1);
            pthread_mutex_lock(&g_lock);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *out)
{
    if (g_writeUs) {
        const double until = now_seconds() + g_writeUs / 1e6;
        while (now_seconds() < until) {
        }
    }
    if (in->eventType == TIMED_TYPE && in->eventClass == REPLY_CLASS) {
        take_timed(in);
        return 0;
    }
    if (in->eventType == MARK_TYPE && in->eventClass == REPLY_CLASS) {
        report("mark", g_sinkCount, 0);
        return 0;
    }
    if (g_stuckMs && !g_wasStuck) {
        /* Stuck: the core's queue fills behind this call. */
        const double until = now_seconds() + g_stuckMs / 1e3;
        g_wasStuck = 1;
        while (!atomic_load(&g_resume) && now_seconds() < until) sleep_until(now_seconds() + 0.001);
    }
    if (g_retainEvery && in->payload && (g_sinkCount + 1) % g_retainEvery == 0) {
        pthread_mutex_lock(&g_lock);
        if (g_heldCount < MAX_HELD) {
            held *h = &g_held[(g_heldFirst + g_heldCount) % MAX_HELD];
            h->payload = in->payload;
            h->length = in->payloadLength;
            h->number = g_sinkCount;
            clock_gettime(CLOCK_MONOTONIC, &h->due);
            h->due.tv_nsec += (long)(g_retainMs % 1000) * 1000000L;
            h->due.tv_sec += g_retainMs / 1000 + h->due.tv_nsec / 1000000000L;
            h->due.tv_nsec %= 1000000000L;
            g_heldCount++;
            out->retain = 1;
            pthread_cond_broadcast(&g_wake);
        }
        pthread_mutex_unlock(&g_lock);
    }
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

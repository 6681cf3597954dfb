/*
 * ballast_plugin.c - dvr-sim-ballast.so, the parent simulator's memory
 * ballast. dvr-parent-sim copies it into a run's plugins/ for --throttle (and
 * --ballast) and drives it with control packets, so that the core's memory
 * monitor sees its resident size above its fixed limit on demand.
 *
 * Identifier: 0x0FF10000 (packets with target 0xFF1xxxxx).
 * Control packets (IOCTL code 4, on the core's I/O thread):
 *   command 1  map and touch anonymous memory so that it is resident: the
 *              payload text gives the size in MiB (decimal, 1 to 4095),
 *              200 MiB without one; memory already held is given back first
 *   command 2  give the memory back (munmap)
 * Each command logs one line (source "dvr-sim-ballast") saying what is held.
 * Close and Unload give back whatever is held.
 *
 * Threads: IOCTL runs on the I/O thread, Close and Unload on the main thread,
 * and these may overlap; g_lock guards the block.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <dvrcore/plugin_abi.h>

#define BALLAST_ID 0x0FF10000u
#define BALLAST_DEFAULT_MIB 200u
#define BALLAST_MAX_MIB 4095u

static PluginEventCallback g_callback; /* written only inside Load */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static void *g_block;   /* guarded by g_lock; NULL when nothing is held */
static size_t g_bytes;  /* guarded by g_lock */

static void log_line(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void log_line(uint32_t level, const char *format, ...)
{
    char text[256];
    _EventParmsIn ev;
    _EventParmsOut out;
    va_list args;
    if (!g_callback)
        return;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = DVR_RECORD_VERSION;
    ev.payloadLength = (uint32_t)strlen(text) + 1;
    ev.payload = text;
    ev.sourceId = BALLAST_ID;
    ev.eventClass = DVR_CLASS_LOG;
    ev.eventType = DVR_TYPE_TEXT;
    ev.level = level;
    memset(&out, 0, sizeof out);
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    g_callback(&ev, &out);
}

/* Writes one byte per page, so that every page is resident even where
 * MAP_POPULATE is not honoured (user-mode emulators). Not instrumented: the
 * thread sanitizer would otherwise add shadow memory for every page. */
#if defined(__GNUC__)
__attribute__((no_sanitize("thread")))
#endif
static void touch_pages(unsigned char *block, size_t bytes, size_t page)
{
    volatile unsigned char *p = block;
    size_t i;
    for (i = 0; i < bytes; i += page)
        p[i] = 1;
}

/* Caller holds g_lock. Returns the MiB given back. */
static size_t release_locked(void)
{
    size_t mib = g_bytes >> 20;
    if (g_block)
        munmap(g_block, g_bytes);
    g_block = NULL;
    g_bytes = 0;
    return mib;
}

/* Parses the payload text as a size in MiB; 0 when it is not one. */
static unsigned parse_mib(const unsigned char *text, uint32_t length)
{
    char buf[16];
    char *end;
    unsigned long value;
    if (length == 0)
        return BALLAST_DEFAULT_MIB;
    while (length && (text[length - 1] == '\0' || text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    if (length == 0 || length >= sizeof buf)
        return 0;
    memcpy(buf, text, length);
    buf[length] = '\0';
    errno = 0;
    value = strtoul(buf, &end, 10);
    if (errno || *end || end == buf || value == 0 || value > BALLAST_MAX_MIB)
        return 0;
    return (unsigned)value;
}

static void hold(unsigned mib)
{
    const size_t bytes = (size_t)mib << 20;
    const long page = sysconf(_SC_PAGESIZE);
    void *block;
    size_t given;
    pthread_mutex_lock(&g_lock);
    given = release_locked();
    block = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) {
        const int err = errno;
        pthread_mutex_unlock(&g_lock);
        log_line(DVR_LEVEL_WARNING, "ballast: cannot map %u MiB: %s%s", mib, strerror(err),
                 given ? " (the earlier ballast was given back)" : "");
        return;
    }
    touch_pages(block, bytes, page > 0 ? (size_t)page : 4096u);
    g_block = block;
    g_bytes = bytes;
    pthread_mutex_unlock(&g_lock);
    log_line(DVR_LEVEL_NOTICE, "ballast: holding %u MiB resident", mib);
}

static void give_back(void)
{
    size_t mib;
    pthread_mutex_lock(&g_lock);
    mib = release_locked();
    pthread_mutex_unlock(&g_lock);
    if (mib)
        log_line(DVR_LEVEL_NOTICE, "ballast: gave back %zu MiB", mib);
    else
        log_line(DVR_LEVEL_NOTICE, "ballast: nothing held");
}

DVR_PLUGIN_EXPORT int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out)
{
    g_callback = in->eventCallback;
    out->pluginId = BALLAST_ID;
    return 0;
}

static void release(void)
{
    pthread_mutex_lock(&g_lock);
    release_locked();
    pthread_mutex_unlock(&g_lock);
}

DVR_PLUGIN_EXPORT int32_t Close(const _CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    release();
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Unload(const _UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    release();
    return 0;
}

DVR_PLUGIN_EXPORT int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *out)
{
    uint32_t header[4];
    const unsigned char *packet = in->data;
    (void)out;
    if (in->code != DVR_IOCTL_PARENT || !packet || in->dataLength < sizeof header)
        return 0;
    memcpy(header, packet, sizeof header);
    if (header[2] == 1) {
        const unsigned mib = parse_mib(packet + 16, in->dataLength - 16);
        if (mib)
            hold(mib);
        else
            log_line(DVR_LEVEL_WARNING, "ballast: command 1 takes a size in MiB (1 to %u), or no text for %u",
                     BALLAST_MAX_MIB, BALLAST_DEFAULT_MIB);
    } else if (header[2] == 2) {
        give_back();
    } else {
        log_line(DVR_LEVEL_WARNING, "ballast: unknown command %u (1 holds memory, 2 gives it back)",
                 (unsigned)header[2]);
    }
    return 0;
}

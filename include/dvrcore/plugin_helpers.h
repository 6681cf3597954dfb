/*
 * plugin_helpers.h - the plumbing every plugin needs, once: records filled
 * as plugin_abi.h asks, log lines, releases, replies, requests, messages to
 * the parent, control packets, the worker's wait for Close, and the
 * plugin's own settings file. Valid C99 and C++; static inline functions
 * only, nothing of the interface changes. Needs plugin_abi.h and the C
 * library (POSIX: <dlfcn.h>, <pthread.h>, <unistd.h>); video consumers
 * also have <dvrcore/video_helpers.h>.
 *
 * In C, include this header before any other (or build with -D_GNU_SOURCE):
 * it asks the C library for dladdr, getcwd and the monotonic clock, which a
 * strict -std=c99 build hides otherwise. C++ compilers ask for them anyway.
 * Link with the thread library (-pthread, or Threads::Threads) when the
 * plugin uses dvr_close_signal on a C library older than glibc 2.34.
 *
 *     static PluginEventCallback raise_event;       (from Load)
 *     dvr_log(raise_event, MY_ID, DVR_LEVEL_NOTICE, "cam %s: %d units", name, n);
 *     dvr_release(raise_event, MY_ID, payload);     (a payload Write retained)
 *     dvr_parent_message(raise_event, MY_ID, text, strlen(text));
 *     dvr_reply_text(raise_event, MY_ID, 0x2, 0x20, request->requestId, "done");
 *
 * Every raising helper returns the core's result (DVR_RESULT_*); with a NULL
 * callback it raises nothing and returns DVR_RESULT_REFUSED.
 *
 * docs/plugin-guide.md explains each with the rules behind it.
 */
#ifndef DVRCORE_PLUGIN_HELPERS_H
#define DVRCORE_PLUGIN_HELPERS_H

#if !defined(__cplusplus) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#include "plugin_abi.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__GLIBC__) && !defined(__USE_GNU)
/* A header included before this one made the C library hide dladdr and the like. */
#error "plugin_helpers.h: include it before any other header, or build with -D_GNU_SOURCE"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DVR_HELPER_PRINTF(string, first) __attribute__((format(printf, string, first)))
#else
#define DVR_HELPER_PRINTF(string, first)
#endif

/* The sourceId of a log line raised before the plugin knows its own
 * identifier (a Load that reads it from a settings file and fails): the
 * console shows its source as "?", the statistics count it on the "other"
 * row. Never a plugin's identifier. */
#define DVR_SOURCE_UNKNOWN 0xFFFFFFFFu

/* A log line's text, at most: dvr_log cuts longer ones (dvr_log_text does not). */
#define DVR_LOG_LINE_MAX 1024

/* ---- Records -------------------------------------------------------------- */

/* An event record as the interface asks: size and version set, every other
 * field zero but the three given. */
static inline void dvr_event_init(_EventParmsIn *event, uint32_t sourceId, uint32_t eventClass, uint32_t eventType) {
    memset(event, 0, sizeof *event);
    event->size = (uint32_t)sizeof *event;
    event->version = DVR_RECORD_VERSION;
    event->sourceId = sourceId;
    event->eventClass = eventClass;
    event->eventType = eventType;
}

/* Raises `event` (FlatPluginEvent) with a reply record of its own; returns
 * the result. Without a callback: DVR_RESULT_REFUSED, and a message to the
 * parent's buffer is freed, as the core frees it. */
static inline int32_t dvr_raise(PluginEventCallback raise, const _EventParmsIn *event) {
    _EventParmsOut out;
    if (!raise) {
        if (event->eventClass == DVR_CLASS_PARENT_MESSAGE) free(event->payload);
        return DVR_RESULT_REFUSED;
    }
    out.size = (uint32_t)sizeof out;
    out.version = DVR_RECORD_VERSION;
    out.result = DVR_RESULT_OK;
    raise(event, &out);
    return out.result;
}

/* Raises one event with a payload the core copies during the call (a stack
 * buffer will do): a state event, a unit, your own event. */
static inline int32_t dvr_raise_event(PluginEventCallback raise, uint32_t sourceId, uint32_t eventClass,
                                      uint32_t eventType, const void *payload, uint32_t payloadLength) {
    _EventParmsIn event;
    dvr_event_init(&event, sourceId, eventClass, eventType);
    event.payload = payloadLength ? (void *)payload : NULL;
    event.payloadLength = payloadLength;
    return dvr_raise(raise, &event);
}

/* ---- Log lines -------------------------------------------------------------- */

/* One log line: class DVR_CLASS_LOG, type DVR_TYPE_TEXT, the level
 * (DVR_LEVEL_NOTICE 25, DVR_LEVEL_WARNING 50, DVR_LEVEL_ERROR 100 also to the
 * system log, DVR_LEVEL_DEBUG 0 the console only), the text with its NUL
 * (payloadLength counts it). Any thread. */
static inline int32_t dvr_log_text(PluginEventCallback raise, uint32_t sourceId, uint32_t level, const char *text) {
    _EventParmsIn event;
    dvr_event_init(&event, sourceId, DVR_CLASS_LOG, DVR_TYPE_TEXT);
    event.level = level;
    event.payload = (void *)text;
    event.payloadLength = text ? (uint32_t)(strlen(text) + 1) : 0;
    return dvr_raise(raise, &event);
}

/* The same, printf-style, cut to DVR_LOG_LINE_MAX - 1 characters. */
static inline int32_t dvr_vlog(PluginEventCallback raise, uint32_t sourceId, uint32_t level, const char *format,
                               va_list arguments) {
    char text[DVR_LOG_LINE_MAX];
    if (vsnprintf(text, sizeof text, format, arguments) < 0) text[0] = '\0';
    return dvr_log_text(raise, sourceId, level, text);
}

static inline DVR_HELPER_PRINTF(4, 5) int32_t dvr_log(PluginEventCallback raise, uint32_t sourceId, uint32_t level,
                                                      const char *format, ...) {
    va_list arguments;
    int32_t result;
    va_start(arguments, format);
    result = dvr_vlog(raise, sourceId, level, format, arguments);
    va_end(arguments);
    return result;
}

/* ---- Payloads you retained -------------------------------------------------- */

/* Gives back a payload this plugin retained (Write or IOCTL code 2 with
 * `retain` set): class DVR_CLASS_RELEASE, the pointer, your identifier as
 * sourceId; the core reads nothing else. Release each retained payload
 * exactly once: the core may hand the same address out again in a later
 * event, and a second release would give that one back. Any thread, also
 * while the Write that retains it has not returned yet. */
static inline int32_t dvr_release(PluginEventCallback raise, uint32_t sourceId, void *payload) {
    _EventParmsIn event;
    dvr_event_init(&event, sourceId, DVR_CLASS_RELEASE, 0);
    event.payload = payload;
    return dvr_raise(raise, &event);
}

/* ---- Requests and replies ------------------------------------------------------ */

/* A reply to request `requestId`, raised from inside the Read that answers
 * it, on the request's class and with your reply type; the payload is
 * copied (NULL and 0: a reply without a payload, which never waits). A
 * reply with a payload returns once the previous reply's payload was let go
 * (pacing); DVR_RESULT_REFUSED means: cancelled, or the core is stopping -
 * send no more. */
static inline int32_t dvr_reply(PluginEventCallback raise, uint32_t sourceId, uint32_t eventClass, uint32_t eventType,
                                uint32_t requestId, const void *payload, uint32_t payloadLength) {
    _EventParmsIn event;
    dvr_event_init(&event, sourceId, eventClass, eventType);
    event.requestId = requestId;
    event.payload = payloadLength ? (void *)payload : NULL;
    event.payloadLength = payloadLength;
    return dvr_raise(raise, &event);
}

/* A text reply with its NUL; NULL: the reply without a payload. */
static inline int32_t dvr_reply_text(PluginEventCallback raise, uint32_t sourceId, uint32_t eventClass,
                                     uint32_t eventType, uint32_t requestId, const char *text) {
    return dvr_reply(raise, sourceId, eventClass, eventType, requestId, text,
                     text ? (uint32_t)(strlen(text) + 1) : 0);
}

/* A request (sourceId 0) with an identifier of yours, nonzero: every plugin
 * whose mask takes it answers in a Read of its own, and the replies come
 * through your Write with the same requestId. */
static inline int32_t dvr_request(PluginEventCallback raise, uint32_t eventClass, uint32_t eventType,
                                  uint32_t requestId, const void *payload, uint32_t payloadLength) {
    return dvr_reply(raise, DVR_SOURCE_REQUEST, eventClass, eventType, requestId, payload, payloadLength);
}

/* Cancels request `requestId`: its readers' next replies are refused. */
static inline int32_t dvr_cancel(PluginEventCallback raise, uint32_t requestId) {
    _EventParmsIn event;
    dvr_event_init(&event, DVR_SOURCE_REQUEST, DVR_CLASS_CANCEL, 0);
    event.requestId = requestId;
    return dvr_raise(raise, &event);
}

/* ---- The parent ------------------------------------------------------------------ */

/* A message to the parent: a malloc'd copy of the `length` bytes is handed
 * over (the core frees it, whatever the result); the bytes are sent as they
 * are, no NUL added. DVR_RESULT_NO_MEMORY when no copy could be had. Any
 * thread; from Unload on refused (DVR_RESULT_REFUSED). */
static inline int32_t dvr_parent_message(PluginEventCallback raise, uint32_t sourceId, const void *bytes,
                                         size_t length) {
    _EventParmsIn event;
    void *copy = NULL;
    if (length != (uint32_t)length) return DVR_RESULT_REFUSED; /* over 4 GiB */
    if (length) {
        copy = malloc(length);
        if (!copy) return DVR_RESULT_NO_MEMORY;
        memcpy(copy, bytes, length);
    }
    dvr_event_init(&event, sourceId, DVR_CLASS_PARENT_MESSAGE, 0);
    event.payload = copy;
    event.payloadLength = (uint32_t)length;
    return dvr_raise(raise, &event);
}

/* The same with printf-style text (without its NUL), of any length. */
static inline DVR_HELPER_PRINTF(3, 4) int32_t dvr_parent_printf(PluginEventCallback raise, uint32_t sourceId,
                                                                const char *format, ...) {
    _EventParmsIn event;
    va_list arguments;
    char *text;
    int length;
    va_start(arguments, format);
    length = vsnprintf(NULL, 0, format, arguments);
    va_end(arguments);
    if (length < 0) return DVR_RESULT_REFUSED;
    text = (char *)malloc((size_t)length + 1);
    if (!text) return DVR_RESULT_NO_MEMORY;
    va_start(arguments, format);
    vsnprintf(text, (size_t)length + 1, format, arguments);
    va_end(arguments);
    dvr_event_init(&event, sourceId, DVR_CLASS_PARENT_MESSAGE, 0);
    event.payload = text;
    event.payloadLength = (uint32_t)length;
    return dvr_raise(raise, &event);
}

/* A control packet from the parent (IOCTL code 4), read from its lent
 * bytes: the header's four words and what follows them. */
typedef struct dvr_packet {
    uint32_t length;    /* the whole packet, header included */
    uint32_t target;    /* the address: bits 20-31 are bits 16-27 of your pluginId */
    uint32_t command;   /* the parent's command (never 8: the core's stop) */
    uint32_t fourth;    /* passed on by the core as it came */
    const char *data;   /* the bytes after the header, lent for the call; not zero-terminated */
    uint32_t dataLength;
} dvr_packet;

/* 1 with `packet` filled when `in` is a control packet with its header,
 * else 0. */
static inline int dvr_packet_read(const _IoctlParmsIn *in, dvr_packet *packet) {
    uint32_t header[4];
    memset(packet, 0, sizeof *packet);
    if (in->code != DVR_IOCTL_PARENT || !in->data || in->dataLength < sizeof header) return 0;
    memcpy(header, in->data, sizeof header);
    packet->length = header[0];
    packet->target = header[1];
    packet->command = header[2];
    packet->fourth = header[3];
    packet->data = (const char *)in->data + sizeof header;
    packet->dataLength = in->dataLength - (uint32_t)sizeof header;
    return 1;
}

/* ---- The worker's wait for Close ----------------------------------------------- */

/* Close tells the worker (IOCTL code 1) and the reader (Read without a
 * request) to return; the core joins both before Unload. One of these per
 * plugin, statically initialised:
 *
 *     static dvr_close_signal closing = DVR_CLOSE_SIGNAL_INIT;
 *     worker:  while (!dvr_close_signal_wait(&closing, 10000)) beat();
 *     reader:  dvr_close_signal_wait(&closing, -1);
 *     Close:   dvr_close_signal_set(&closing);
 *
 * Waits are measured on the monotonic clock where the C library can (glibc
 * 2.30 and later): a change of the system time does not stretch them. */
typedef struct dvr_close_signal {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int closed;
} dvr_close_signal;

#define DVR_CLOSE_SIGNAL_INIT {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define DVR_HELPER_CLOCK CLOCK_MONOTONIC
#else
#define DVR_HELPER_CLOCK CLOCK_REALTIME
#endif

/* The time `milliseconds` from now on the clock the helpers wait on. */
static inline struct timespec dvr_helper_deadline(int64_t milliseconds) {
    struct timespec at;
    clock_gettime(DVR_HELPER_CLOCK, &at);
    at.tv_sec += (time_t)(milliseconds / 1000);
    at.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

/* Waits on `changed` (with `mutex` held) until `at`; ETIMEDOUT when it passed. */
static inline int dvr_helper_wait_until(pthread_cond_t *changed, pthread_mutex_t *mutex, const struct timespec *at) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
    return pthread_cond_clockwait(changed, mutex, CLOCK_MONOTONIC, at);
#else
    return pthread_cond_timedwait(changed, mutex, at);
#endif
}

/* Close came: every wait returns 1, now and from now on. */
static inline void dvr_close_signal_set(dvr_close_signal *signal) {
    pthread_mutex_lock(&signal->mutex);
    signal->closed = 1;
    pthread_cond_broadcast(&signal->changed);
    pthread_mutex_unlock(&signal->mutex);
}

/* 1 once Close came, else 0; never waits. */
static inline int dvr_close_signal_closed(dvr_close_signal *signal) {
    int closed;
    pthread_mutex_lock(&signal->mutex);
    closed = signal->closed;
    pthread_mutex_unlock(&signal->mutex);
    return closed;
}

/* Waits up to `milliseconds` (negative: for ever) for Close: 1 when it came
 * (before or during the wait), 0 when the time passed without it. */
static inline int dvr_close_signal_wait(dvr_close_signal *signal, int64_t milliseconds) {
    int closed;
    struct timespec at = {0, 0};
    if (milliseconds >= 0) at = dvr_helper_deadline(milliseconds);
    pthread_mutex_lock(&signal->mutex);
    while (!signal->closed) {
        if (milliseconds < 0) {
            pthread_cond_wait(&signal->changed, &signal->mutex);
        } else if (dvr_helper_wait_until(&signal->changed, &signal->mutex, &at) == ETIMEDOUT) {
            break;
        }
    }
    closed = signal->closed;
    pthread_mutex_unlock(&signal->mutex);
    return closed;
}

/* ---- The plugin's own file and its settings file ------------------------------ */

#define DVR_PATH_MAX 4096

/* An address inside the library that includes this header, for dladdr. */
static const char dvr_helpers_anchor = 0;

/* The path this plugin's library was loaded from, as the loader has it
 * (the core's: "/opt/dvrcore/bin/plugins/cam3.so"), found with dladdr on an
 * address in the plugin. 1 when found; else 0 and `fallback` (may be NULL
 * for ""). A library of several copies (cam1.so, cam2.so) finds its own. */
static inline int dvr_library_path(char *path, size_t size, const char *fallback) {
    Dl_info self;
    const int found = dladdr(&dvr_helpers_anchor, &self) != 0 && self.dli_fname && self.dli_fname[0];
    if (size == 0) return found;
    snprintf(path, size, "%s", found ? self.dli_fname : fallback ? fallback : "");
    return found;
}

/* The file name in a path: what follows its last '/' ("cam3.so"). */
static inline const char *dvr_file_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The stem of a path's file name: without a final ".so" ("cam3"). */
static inline void dvr_file_stem(const char *path, char *stem, size_t size) {
    const char *file = dvr_file_name(path);
    size_t length = strlen(file);
    if (size == 0) return;
    if (length > 3 && strcmp(file + length - 3, ".so") == 0) length -= 3;
    if (length >= size) length = size - 1;
    memcpy(stem, file, length);
    stem[length] = '\0';
}

/* The settings file `<stem>.xml` in the working directory (the core's, which
 * the core does not change), read whole, its line ends made LF as an XML
 * reader makes them (CR LF and a CR alone; TinyXML's LoadFile does the same,
 * its Parse does not). Not parsed: the plugin parses `text` (with TinyXML's
 * TiXmlDocument::Parse, say) and names `path` in what it says about it. */
typedef struct dvr_settings_file {
    char path[DVR_PATH_MAX];  /* the full path tried: "/var/lib/dvrcore/cam3.xml" */
    char *text;               /* the bytes read and a NUL (malloc'd: dvr_settings_free), or NULL */
    size_t length;            /* bytes of text, the NUL not counted */
    int error;                /* 0 when read; else the errno value of what failed */
    char message[DVR_PATH_MAX + 128]; /* when not read, a sentence that names the path:
                                 "no settings file /var/lib/dvrcore/cam3.xml (No such file or directory)"
                                 "cannot read the settings file /var/lib/dvrcore/cam3.xml (Is a directory)" */
} dvr_settings_file;

/* Settings files larger than this are not read (EFBIG). */
#define DVR_SETTINGS_MAX_BYTES (16u << 20)

/* Reads `<stem>.xml` from the working directory into `file`: 0 when read,
 * else the errno value (ENOENT: there is no such file), with file->message
 * saying so. A file that is not a regular file (a directory, a FIFO, a
 * device) is not opened for reading: EISDIR, or EINVAL for the others. Any
 * thread; Load is where plugins read it. */
static inline int dvr_settings_read(dvr_settings_file *file, const char *stem) {
    char directory[DVR_PATH_MAX];
    struct stat info;
    size_t capacity;
    int fd;
    memset(file, 0, sizeof *file);
    if (getcwd(directory, sizeof directory)) {
        const int n = snprintf(file->path, sizeof file->path, "%s%s%s.xml", directory,
                               directory[strlen(directory) - 1] == '/' ? "" : "/", stem);
        if (n < 0 || (size_t)n >= sizeof file->path) file->error = ENAMETOOLONG;
    } else {
        /* No name for the working directory (removed, or too long): the
         * file is still tried there, by its own name. */
        snprintf(file->path, sizeof file->path, "%s.xml", stem);
    }
    if (!file->error) {
        fd = open(file->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            file->error = errno;
        } else {
            if (fstat(fd, &info) != 0) file->error = errno;
            else if (S_ISDIR(info.st_mode)) file->error = EISDIR;
            else if (!S_ISREG(info.st_mode)) file->error = EINVAL;
            else if ((uint64_t)info.st_size > DVR_SETTINGS_MAX_BYTES) file->error = EFBIG;
            capacity = file->error ? 0 : (size_t)info.st_size + 1;
            if (!file->error) {
                file->text = (char *)malloc(capacity);
                if (!file->text) file->error = ENOMEM;
            }
            while (!file->error) {
                ssize_t got;
                if (file->length + 1 == capacity) { /* full: is there more (the file grew since fstat)? */
                    char next, *more;
                    got = read(fd, &next, 1);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0) file->error = errno;
                    if (got <= 0) break;
                    if (capacity > DVR_SETTINGS_MAX_BYTES) {
                        file->error = EFBIG;
                        break;
                    }
                    more = (char *)realloc(file->text, capacity * 2);
                    if (!more) {
                        file->error = ENOMEM;
                        break;
                    }
                    file->text = more;
                    file->text[file->length++] = next;
                    capacity *= 2;
                    continue;
                }
                got = read(fd, file->text + file->length, capacity - 1 - file->length);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) file->error = errno;
                if (got <= 0) break;
                file->length += (size_t)got;
            }
            close(fd);
        }
    }
    if (file->error) {
        free(file->text);
        file->text = NULL;
        file->length = 0;
        snprintf(file->message, sizeof file->message, "%s %s (%s)",
                 file->error == ENOENT || file->error == ENOTDIR ? "no settings file" : "cannot read the settings file",
                 file->path, strerror(file->error));
        return file->error;
    }
    {
        size_t from, to = 0;
        for (from = 0; from < file->length; ++from) {
            if (file->text[from] == '\r') {
                file->text[to++] = '\n';
                if (from + 1 < file->length && file->text[from + 1] == '\n') ++from;
            } else {
                file->text[to++] = file->text[from];
            }
        }
        file->length = to;
    }
    file->text[file->length] = '\0';
    return 0;
}

/* Frees what dvr_settings_read kept; the path and the message stay. */
static inline void dvr_settings_free(dvr_settings_file *file) {
    free(file->text);
    file->text = NULL;
    file->length = 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_PLUGIN_HELPERS_H */

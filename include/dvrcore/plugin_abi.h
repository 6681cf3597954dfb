/*
 * plugin_abi.h - the binary interface between the dvrcore process and its
 * plugins. Valid C99 and C++; depends on <stdint.h> and <stddef.h> only.
 *
 * Conventions
 *  1. Widths. Every word is a native (little-endian) 32-bit integer, u32 or
 *     i32 as typed; flags are single bytes. Pointers are native: 4 bytes on
 *     the 32-bit ARM target, whose layouts are pinned below by static
 *     assertions. With 64-bit pointers the same fields keep their order with
 *     natural C alignment.
 *  2. Headers. Every record starts with `size` (the record's sizeof) and
 *     `version`. The caller sets both in the request AND in the reply, fills
 *     the request, and zeroes the rest of the reply unless a field says
 *     otherwise. Records live on the caller's stack for the duration of the
 *     call only; every call gets records of its own, so what one plugin
 *     writes into its records no other plugin sees.
 *  3. Results. Every entry point and FlatPluginEvent returns an int32_t:
 *     0 is success, anything else a failure. A nonzero `error` in a reply is
 *     a failure too. FlatPluginEvent always returns 0 and reports the outcome
 *     in _EventParmsOut.result (DVR_RESULT_*).
 *  4. Payloads. A buffer a plugin hands over to the core is allocated with
 *     malloc; the core releases it with free. The core COPIES the payload of
 *     an event it queues into memory of its own, which a plugin never frees
 *     (your buffer is yours again when FlatPluginEvent returns); it LENDS its
 *     copy to every plugin it delivers the event to (valid during Write or
 *     IOCTL only), lets a plugin RETAIN it by setting `retain` in the reply,
 *     and frees it once the last holder RELEASES it (an event of class
 *     DVR_CLASS_RELEASE naming the pointer). A message to the parent
 *     (DVR_CLASS_PARENT_MESSAGE) is HANDED OVER: the core frees it. A buffer
 *     the core lends (a payload being delivered or retained, a control
 *     packet) may be sent to the parent too: the core sends a copy of its
 *     bytes and your hold on it stays as it was. Messages accepted before
 *     shutdown are written before the core stops its I/O; from then on
 *     (in Unload, for instance) they are refused with DVR_RESULT_REFUSED.
 *  5. Threads. Load, Open, Close, Unload, Write and IOCTL code 2 run on the
 *     core's main thread; IOCTL code 4 on its I/O thread; IOCTL code 1 on the
 *     plugin's worker thread; Read on the plugin's reader thread and on
 *     request threads. These may overlap: make each entry point thread-safe.
 *     FlatPluginEvent may be called from any thread, also from inside an
 *     entry point, Load included.
 *  6. Shutdown. When Close is called, make the worker (IOCTL code 1) and
 *     reader (Read) calls return: the core joins those threads before Unload.
 *     Request threads, thread-exit work included, have ended before Unload.
 *     Threads of your own must have ended by the end of Unload: your library
 *     is closed then. Signals are not blocked in any thread the core makes,
 *     so processes you start can be stopped with SIGTERM as usual.
 *
 * The eight entry points are exported by name with C linkage: Load (required),
 * Unload, Open, Close, Read, Write, Seek (never called), IOCTL. An entry point
 * a plugin does not export is never called.
 */
#ifndef DVRCORE_PLUGIN_ABI_H
#define DVRCORE_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Fixed identifiers (sourceId / pluginId) --------------------------- */
#define DVR_SOURCE_REQUEST      0x00000000u /* sourceId of a request */
#define DVR_SOURCE_CORE         0x80000000u /* the core itself */
#define DVR_PLUGIN_ID_FRONT     0x00060000u /* placed first in the plugin list */
#define DVR_PLUGIN_ID_RESIDENT  0x00470000u /* library never closed at unload */

/* ---- Event class word (eventClass) ------------------------------------- */
/* Special values, compared with the whole word: */
#define DVR_CLASS_RELEASE        0x00000200u /* give back a retained payload */
#define DVR_CLASS_PARENT_MESSAGE 0x00002000u /* payload goes to the parent */
#define DVR_CLASS_CANCEL         0x00001000u /* with sourceId 0: cancel requestId */
/* Routing bits; bit i selects eventMasks[i] (0x400 selects entry 8): */
#define DVR_CLASS_ROUTE0  0x00000001u /* with DVR_TYPE_CORE: stream admission */
#define DVR_CLASS_ROUTE1  0x00000002u
#define DVR_CLASS_ROUTE2  0x00000004u /* the core's memory status document */
#define DVR_CLASS_ROUTE3  0x00000008u
#define DVR_CLASS_ROUTE4  0x00000010u
#define DVR_CLASS_ROUTE5  0x00000020u
#define DVR_CLASS_LOG     0x00000040u /* routes by entry 6; with DVR_TYPE_TEXT a log line */
#define DVR_CLASS_ROUTE7  0x00000080u
#define DVR_CLASS_CONFIG  0x00000100u /* configuration document, via IOCTL code 2 */
#define DVR_CLASS_ROUTE8  0x00000400u
#define DVR_CLASS_STREAM  DVR_CLASS_ROUTE0
#define DVR_CLASS_MEMORY_STATUS DVR_CLASS_ROUTE2

/* ---- Event type word (eventType) --------------------------------------- */
#define DVR_TYPE_TEXT     0x00000002u /* zero-terminated text (log line) */
#define DVR_TYPE_XML      0x00000010u /* XML document, no terminating zero */
#define DVR_TYPE_CORE     0x01000000u /* set in events the core raises; stream bit */
#define DVR_TYPE_LOG_LINE (DVR_TYPE_CORE | DVR_TYPE_TEXT) /* 0x01000002 */
#define DVR_TYPE_DOCUMENT (DVR_TYPE_CORE | DVR_TYPE_XML)  /* 0x01000010 */

/* ---- Log levels (level) ------------------------------------------------- */
#define DVR_LEVEL_DEBUG   0u   /* console only, never reaches plugins */
#define DVR_LEVEL_NOTICE  25u
#define DVR_LEVEL_WARNING 50u
#define DVR_LEVEL_ERROR   100u /* also to the system log */

/* ---- Result codes (_EventParmsOut.result) ------------------------------ */
#define DVR_RESULT_OK            0  /* accepted */
#define DVR_RESULT_REFUSED       1  /* stop requested, cancelled, not a request thread, no parent link,
                                       a request no thread could be started for */
#define DVR_RESULT_NOT_STARTED   3  /* no open stream run and no start marker */
#define DVR_RESULT_RUN_TOO_LONG  4  /* stream run exceeded DVR_STREAM_RUN_LIMIT events */
#define DVR_RESULT_THROTTLED     5  /* memory is low; stream run closed */
#define DVR_RESULT_NO_MEMORY   (-1) /* the core could not copy the payload */
#define DVR_STREAM_RUN_LIMIT   766  /* events admitted after one start marker */

/* ---- IOCTL control codes (_IoctlParmsIn.code) -------------------------- */
#define DVR_IOCTL_WORKER  1u /* worker thread: run the worker until Close */
#define DVR_IOCTL_CONFIG  2u /* main thread: a class-0x100 document is attached */
#define DVR_IOCTL_PARENT  4u /* I/O thread: a control packet from the parent */

/* ---- Record versions ---------------------------------------------------- */
#define DVR_LOAD_IN_VERSION 3u
#define DVR_RECORD_VERSION  1u /* every other record */

/* ======================================================================== */
/* Events: FlatPluginEvent(&in, &out)                                        */
/* ======================================================================== */

/* One event. Filled by whoever raises it; the core only reads it during the
 * call. The reserved bytes are carried unchanged to Write. */
typedef struct _EventParmsIn {
    uint32_t size;           /* sizeof(_EventParmsIn) (184 on 32-bit) */
    uint32_t version;        /* 1 */
    uint32_t payloadLength;  /* payload bytes; 0 when none */
    void    *payload;        /* first payload byte or NULL; see convention 4 */
    uint32_t sourceId;       /* raiser's pluginId; 0 = request; 0x80000000 = core */
    uint32_t requestId;      /* request this event belongs to; 0 = none */
    uint32_t eventClass;     /* DVR_CLASS_* */
    uint32_t eventType;      /* DVR_TYPE_* and the plugins' own bits */
    uint8_t  reserved1[8];
    uint32_t level;          /* log level of a log line */
    uint8_t  reserved2[6];
    uint8_t  streamStart;    /* exactly 1: this event starts a stream run */
    uint8_t  reserved3[133];
} _EventParmsIn;

/* The core's answer; the sender sets size, version and result 0. */
typedef struct _EventParmsOut {
    uint32_t size;           /* 12 */
    uint32_t version;        /* 1 */
    int32_t  result;         /* DVR_RESULT_* (left untouched for a level-0 log line) */
} _EventParmsOut;

/* The core's exported callback. Any thread, any time (also inside Load).
 * Returns 0; the outcome is in out->result. */
typedef int32_t (*PluginEventCallback)(const _EventParmsIn *in, _EventParmsOut *out);
int32_t FlatPluginEvent(const _EventParmsIn *in, _EventParmsOut *out);

/* ======================================================================== */
/* Entry points                                                              */
/* ======================================================================== */

/* Load (main thread, once, right after dlopen). */
typedef struct _LoadParmsIn {
    uint32_t size;                 /* sizeof (16 on 32-bit) */
    uint32_t version;              /* 3 */
    void    *coreHandle;           /* opaque */
    PluginEventCallback eventCallback; /* FlatPluginEvent */
} _LoadParmsIn;

/* Filled by the plugin; the core zeroes all of it, sets size and version and
 * keeps a verbatim copy for the plugin's life. */
typedef struct _LoadParmsOut {
    uint32_t size;           /* 64 */
    uint32_t version;        /* 1 */
    uint32_t pluginId;       /* unique; also the plugin's sourceId; bits 16-27 address parent packets */
    uint32_t eventMasks[9];  /* routing masks, entry i for class bit 1<<i (entry 8: 0x400);
                                eventMasks[5] is also the close-order key (largest closes first) */
    uint32_t reserved1;
    uint8_t  provideWorker;  /* nonzero: run IOCTL code 1 on a worker thread right after Load */
    uint8_t  reserved2;
    uint8_t  asyncReader;    /* nonzero: run Read on a reader thread after Open; take requests */
    uint8_t  writeEvents;    /* nonzero: receive routed events through Write */
    uint32_t reserved3;
    int32_t  error;          /* nonzero refuses the load */
} _LoadParmsOut;

/* Unload (main thread, once, after the plugin's threads were joined). */
typedef struct _UnloadParmsIn {
    uint32_t size;           /* 8 */
    uint32_t version;        /* 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t size;           /* 12 */
    uint32_t version;        /* 1 */
    int32_t  error;          /* plugin */
} _UnloadParmsOut;

/* Open (main thread, once, after every plugin is loaded). Only the result is
 * read; it is published as OpenCode in plugins.xml. */
typedef struct _OpenParmsIn {
    uint32_t size;           /* 20 */
    uint32_t version;        /* 1 */
    uint32_t reserved[3];
} _OpenParmsIn;

typedef struct _OpenParmsOut {
    uint32_t size;           /* 16 */
    uint32_t version;        /* 1 */
    uint32_t reserved[2];
} _OpenParmsOut;

/* Close (main thread, once at shutdown, in close order). */
typedef struct _CloseParmsIn {
    uint32_t size;           /* 12 */
    uint32_t version;        /* 1 */
    uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
    uint32_t size;           /* 12 */
    uint32_t version;        /* 1 */
    int32_t  error;          /* plugin */
} _CloseParmsOut;

/* Read: once on the reader thread (dataLength 0, data NULL, requestId 0), and
 * once per request on a request thread of its own. `data` is that thread's
 * own copy of the request payload, freed when Read returns. Replies are
 * raised from inside Read with the same requestId; a reply with a payload
 * waits until the previous reply's payload has been released. Result and
 * reply are ignored. */
typedef struct _ReadParmsIn {
    uint32_t size;           /* sizeof (28 on 32-bit) */
    uint32_t version;        /* 1 */
    uint32_t reserved1;
    uint8_t  isRead;         /* 1 */
    uint8_t  reserved2[3];
    uint32_t dataLength;
    void    *data;
    uint32_t requestId;
} _ReadParmsIn;

typedef struct _ReadParmsOut {
    uint32_t size;           /* 20 */
    uint32_t version;        /* 1 */
    uint32_t reserved[3];
} _ReadParmsOut;

/* Write (main thread, delivery loop): a queued event routed to a plugin with
 * writeEvents set. From payloadLength on, the fields are the event's own. The
 * payload is lent; set `retain` to keep it until you release it. */
typedef struct _WriteParmsIn {
    uint32_t size;           /* sizeof (192 on 32-bit) */
    uint32_t version;        /* 1 */
    uint32_t reserved1;
    uint8_t  isRead;         /* 0 */
    uint8_t  reserved2[3];   /* no defined value */
    uint32_t payloadLength;
    void    *payload;
    uint32_t sourceId;
    uint32_t requestId;
    uint32_t eventClass;
    uint32_t eventType;
    uint8_t  reserved3[8];
    uint32_t level;
    uint8_t  reserved4[6];
    uint8_t  streamStart;
    uint8_t  reserved5[133];
} _WriteParmsIn;

typedef struct _WriteParmsOut {
    uint32_t size;           /* 24 */
    uint32_t version;        /* 1 */
    uint32_t reserved[2];
    int32_t  error;          /* plugin */
    uint32_t retain;         /* plugin: nonzero keeps the payload until released */
} _WriteParmsOut;

/* IOCTL: code 1 on the worker thread (no data), code 2 on the main thread
 * (a configuration document, lent like a Write payload), code 4 on the I/O
 * thread (a parent control packet, header included, lent: do not change or
 * keep it). */
typedef struct _IoctlParmsIn {
    uint32_t size;           /* sizeof (28 on 32-bit) */
    uint32_t version;        /* 1 */
    uint32_t code;           /* DVR_IOCTL_* */
    uint32_t dataSize;       /* 16 with data attached, 8 without */
    uint32_t dataVersion;    /* 1 */
    uint32_t dataLength;     /* 0 without data */
    void    *data;           /* NULL without data */
} _IoctlParmsIn;

typedef struct _IoctlParmsOut {
    uint32_t size;           /* 28 */
    uint32_t version;        /* 1 */
    uint32_t code;           /* the request's code */
    int32_t  error;          /* plugin */
    uint32_t retain;         /* code 2 only: nonzero keeps the payload until released */
    uint32_t replySize;      /* 8 */
    uint32_t replyVersion;   /* 1 */
} _IoctlParmsOut;

/* Entry-point types, in the order the core looks them up. */
typedef int32_t (*PluginLoadFn)(const _LoadParmsIn *in, _LoadParmsOut *out);
typedef int32_t (*PluginUnloadFn)(const _UnloadParmsIn *in, _UnloadParmsOut *out);
typedef int32_t (*PluginOpenFn)(const _OpenParmsIn *in, _OpenParmsOut *out);
typedef int32_t (*PluginCloseFn)(const _CloseParmsIn *in, _CloseParmsOut *out);
typedef int32_t (*PluginReadFn)(const _ReadParmsIn *in, _ReadParmsOut *out);
typedef int32_t (*PluginWriteFn)(const _WriteParmsIn *in, _WriteParmsOut *out);
typedef int32_t (*PluginSeekFn)(const void *in, void *out);
typedef int32_t (*PluginIoctlFn)(const _IoctlParmsIn *in, _IoctlParmsOut *out);

/* ---- Declaring the entry points ----------------------------------------- */
/* DVR_PLUGIN_EXPORT gives a definition C linkage (in C++) and default
 * visibility, so that the core finds it by name even in a library built with
 * -fvisibility=hidden:
 *
 *     DVR_PLUGIN_EXPORT int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) { ... }
 *
 * Define DVR_PLUGIN_PROTOTYPES before including this header (dvrcore_add_plugin
 * in the CMake package does) to have the eight entry points declared here, with
 * C linkage and default visibility. A definition that does not match its
 * prototype then fails to compile: in C any other signature; in C++ a
 * definition without extern "C" ("conflicts with a previous declaration"), and
 * one with other parameters, under -Werror=missing-declarations. */
#if defined(__GNUC__)
#define DVR_PLUGIN_VISIBLE __attribute__((visibility("default")))
#else
#define DVR_PLUGIN_VISIBLE
#endif
#ifdef __cplusplus
#define DVR_PLUGIN_EXPORT extern "C" DVR_PLUGIN_VISIBLE
#else
#define DVR_PLUGIN_EXPORT DVR_PLUGIN_VISIBLE
#endif

#ifdef DVR_PLUGIN_PROTOTYPES
#ifdef __cplusplus
} /* extern "C" */
/* Declared in a namespace of their own and brought into the global one, so
 * that a C++ definition without extern "C" is a different function with the
 * same name, which the compiler refuses. */
namespace dvrcore_entry_points {
extern "C" {
#endif
DVR_PLUGIN_VISIBLE int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out);
DVR_PLUGIN_VISIBLE int32_t Unload(const _UnloadParmsIn *in, _UnloadParmsOut *out);
DVR_PLUGIN_VISIBLE int32_t Open(const _OpenParmsIn *in, _OpenParmsOut *out);
DVR_PLUGIN_VISIBLE int32_t Close(const _CloseParmsIn *in, _CloseParmsOut *out);
DVR_PLUGIN_VISIBLE int32_t Read(const _ReadParmsIn *in, _ReadParmsOut *out);
DVR_PLUGIN_VISIBLE int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *out);
DVR_PLUGIN_VISIBLE int32_t Seek(const void *in, void *out);
DVR_PLUGIN_VISIBLE int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *out);
#ifdef __cplusplus
} /* extern "C" */
} /* namespace dvrcore_entry_points */
using dvrcore_entry_points::Load;
using dvrcore_entry_points::Unload;
using dvrcore_entry_points::Open;
using dvrcore_entry_points::Close;
using dvrcore_entry_points::Read;
using dvrcore_entry_points::Write;
using dvrcore_entry_points::Seek;
using dvrcore_entry_points::IOCTL;
extern "C" {
#endif
#endif /* DVR_PLUGIN_PROTOTYPES */

/* ---- Layout checks ------------------------------------------------------ */
#if defined(__cplusplus)
#define DVR_ABI_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DVR_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Both ABIs: the fields of _WriteParmsIn from payloadLength on are the
 * event's, shifted by 8 bytes, so the core copies them in one block. */
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, payloadLength) == offsetof(_EventParmsIn, payloadLength) + 8, "write/event shift");
DVR_ABI_ASSERT(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, payloadLength) >=
               sizeof(_EventParmsIn) - offsetof(_EventParmsIn, payloadLength), "write/event tail");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, reserved5) == offsetof(_EventParmsIn, reserved3) + 8, "write/event tail shift");
DVR_ABI_ASSERT(sizeof(_LoadParmsOut) == 64, "_LoadParmsOut");
DVR_ABI_ASSERT(sizeof(_EventParmsOut) == 12, "_EventParmsOut");

#if UINTPTR_MAX == 0xFFFFFFFFu
DVR_ABI_ASSERT(sizeof(_EventParmsIn) == 184, "_EventParmsIn");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, payloadLength) == 8, "payloadLength");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, payload) == 12, "payload");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, sourceId) == 16, "sourceId");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, requestId) == 20, "requestId");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, eventClass) == 24, "eventClass");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, eventType) == 28, "eventType");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, reserved1) == 32, "reserved1");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, level) == 40, "level");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, reserved2) == 44, "reserved2");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, streamStart) == 50, "streamStart");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, reserved3) == 51, "reserved3");
DVR_ABI_ASSERT(offsetof(_EventParmsOut, result) == 8, "result");
DVR_ABI_ASSERT(sizeof(_LoadParmsIn) == 16, "_LoadParmsIn");
DVR_ABI_ASSERT(offsetof(_LoadParmsIn, coreHandle) == 8, "coreHandle");
DVR_ABI_ASSERT(offsetof(_LoadParmsIn, eventCallback) == 12, "eventCallback");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, pluginId) == 8, "pluginId");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, eventMasks) == 12, "eventMasks");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, eventMasks) + 5 * 4 == 32, "close key");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, reserved1) == 48, "load reserved1");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, provideWorker) == 52, "provideWorker");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, reserved2) == 53, "load reserved2");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, asyncReader) == 54, "asyncReader");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, writeEvents) == 55, "writeEvents");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, reserved3) == 56, "load reserved3");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, error) == 60, "load error");
DVR_ABI_ASSERT(sizeof(_UnloadParmsIn) == 8, "_UnloadParmsIn");
DVR_ABI_ASSERT(sizeof(_UnloadParmsOut) == 12, "_UnloadParmsOut");
DVR_ABI_ASSERT(offsetof(_UnloadParmsOut, error) == 8, "unload error");
DVR_ABI_ASSERT(sizeof(_CloseParmsIn) == 12, "_CloseParmsIn");
DVR_ABI_ASSERT(sizeof(_CloseParmsOut) == 12, "_CloseParmsOut");
DVR_ABI_ASSERT(offsetof(_CloseParmsOut, error) == 8, "close error");
DVR_ABI_ASSERT(sizeof(_OpenParmsIn) == 20, "_OpenParmsIn");
DVR_ABI_ASSERT(sizeof(_OpenParmsOut) == 16, "_OpenParmsOut");
DVR_ABI_ASSERT(sizeof(_ReadParmsIn) == 28, "_ReadParmsIn");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, isRead) == 12, "read flag");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, dataLength) == 16, "read dataLength");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, data) == 20, "read data");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, requestId) == 24, "read requestId");
DVR_ABI_ASSERT(sizeof(_ReadParmsOut) == 20, "_ReadParmsOut");
DVR_ABI_ASSERT(sizeof(_WriteParmsIn) == 192, "_WriteParmsIn");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, isRead) == 12, "write flag");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, payloadLength) == 16, "write payloadLength");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, payload) == 20, "write payload");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, sourceId) == 24, "write sourceId");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, requestId) == 28, "write requestId");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, eventClass) == 32, "write eventClass");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, eventType) == 36, "write eventType");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, level) == 48, "write level");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, streamStart) == 58, "write streamStart");
DVR_ABI_ASSERT(sizeof(_WriteParmsOut) == 24, "_WriteParmsOut");
DVR_ABI_ASSERT(offsetof(_WriteParmsOut, error) == 16, "write error");
DVR_ABI_ASSERT(offsetof(_WriteParmsOut, retain) == 20, "write retain");
DVR_ABI_ASSERT(sizeof(_IoctlParmsIn) == 28, "_IoctlParmsIn");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, code) == 8, "ioctl code");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, dataSize) == 12, "ioctl dataSize");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, dataVersion) == 16, "ioctl dataVersion");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, dataLength) == 20, "ioctl dataLength");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, data) == 24, "ioctl data");
DVR_ABI_ASSERT(sizeof(_IoctlParmsOut) == 28, "_IoctlParmsOut");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, error) == 12, "ioctl error");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, retain) == 16, "ioctl retain");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, replySize) == 20, "ioctl replySize");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, replyVersion) == 24, "ioctl replyVersion");
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_PLUGIN_ABI_H */

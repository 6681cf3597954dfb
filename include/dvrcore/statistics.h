/*
 * statistics.h - the core's per-plugin statistics, an extension a plugin
 * asks for by name. Valid C99 and C++; depends on <stdint.h> and <dlfcn.h>.
 *
 * The core keeps, for every loaded plugin (and for the core itself, for
 * requests and for sources it does not know), what the plugin raised and
 * what became of it, what was delivered to it and how long its Write took,
 * the payloads it holds and the threads it has. Nothing of the plugin
 * interface changes for it: no record, event or result is different, and a
 * plugin that never asks sees nothing of it.
 *
 * Asking. The core exports one more function, DvrCoreExtension, which
 * returns the table of a named extension, or NULL for a name it does not
 * know. dvr_statistics_extension() below looks it up at run time, so that
 * the plugin still loads on a core without it:
 *
 *     const DvrStatisticsExtension *stats = dvr_statistics_extension();
 *     if (stats) ... stats->Snapshot(rows, capacity) ...
 *
 * The table lives as long as the process. Snapshot may be called from any
 * thread at any time, Load included; it takes no lock a plugin call holds,
 * copies counters that other threads keep counting, and so is a snapshot
 * of each counter, not of all of them at one instant.
 *
 * What is counted (the cost is a counter or two per event and per call):
 *  - raised[c][r]: events handed to FlatPluginEvent with this sourceId, by
 *    class bucket c (DVR_STAT_CLASS_*) and outcome r (DVR_STAT_RESULT_*).
 *    Requests carry sourceId 0, so they are counted on the requests row.
 *  - delivered, deliveredBytes: Write calls made to the plugin and the
 *    payload bytes lent in them.
 *  - Write times: every call of a plugin that is called fewer than a few
 *    thousand times a second (or in short bursts) is timed; while it is
 *    called more often, as few as one call in 64, so that the clock costs
 *    the busy path nothing measurable. timedCalls says how many
 *    were timed; timedNanoseconds, maxNanoseconds and the histogram are of
 *    those calls (the total of all calls is about
 *    timedNanoseconds * delivered / timedCalls). Histogram bucket i counts
 *    timed calls that took at least 2^i and less than 2^(i+1) ns (bucket 0
 *    also the calls under 1 ns, bucket 31 every call of 2^31 ns or more);
 *    dvr_statistics_percentile() reads p50, p99 and the like from it.
 *    A call that lasts over a second is also named by the core's log.
 *  - holding, holdingPeak: payloads the plugin keeps after their delivery
 *    (retained and not yet released), now and at most at once.
 *  - workerThread, readerThread: 1 while that thread of the plugin runs;
 *    requestThreads: request threads now in its Read.
 */
#ifndef DVRCORE_STATISTICS_H
#define DVRCORE_STATISTICS_H

#include <stdint.h>
#include <dlfcn.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DVR_CORE_EXTENSION_SYMBOL "DvrCoreExtension"
typedef const void *(*DvrCoreExtensionFn)(const char *name);

#define DVR_STATISTICS_EXTENSION "dvrcore.statistics"
#define DVR_STATISTICS_VERSION 1u

/* Rows that are not plugins (DvrPluginStatistics.pluginId). */
#define DVR_STAT_ROW_REQUESTS 0x00000000u /* requests: events raised with sourceId 0 */
#define DVR_STAT_ROW_CORE     0x80000000u /* the core itself */
#define DVR_STAT_ROW_OTHER    0xFFFFFFFFu /* any sourceId that is no plugin's */

/* Class buckets: the first routing bit of the class word (bits 0 to 7 and
 * 0x400, in the order of eventMasks), then the special classes. */
enum {
    DVR_STAT_CLASS_ROUTE0 = 0,   /* class bit 0x1 (streams) ... */
    DVR_STAT_CLASS_ROUTE8 = 8,   /* ... class bit 0x400 */
    DVR_STAT_CLASS_CONFIG = 9,   /* 0x100 without a routing bit */
    DVR_STAT_CLASS_RELEASE = 10, /* DVR_CLASS_RELEASE */
    DVR_STAT_CLASS_PARENT = 11,  /* DVR_CLASS_PARENT_MESSAGE */
    DVR_STAT_CLASS_CANCEL = 12,  /* DVR_CLASS_CANCEL from a request */
    DVR_STAT_CLASS_NONE = 13,    /* no routing bit at all */
    DVR_STAT_CLASSES = 14
};

/* Outcomes, by _EventParmsOut.result. */
enum {
    DVR_STAT_RESULT_OK = 0,           /* DVR_RESULT_OK */
    DVR_STAT_RESULT_REFUSED = 1,      /* DVR_RESULT_REFUSED */
    DVR_STAT_RESULT_NOT_STARTED = 2,  /* DVR_RESULT_NOT_STARTED */
    DVR_STAT_RESULT_RUN_TOO_LONG = 3, /* DVR_RESULT_RUN_TOO_LONG */
    DVR_STAT_RESULT_THROTTLED = 4,    /* DVR_RESULT_THROTTLED */
    DVR_STAT_RESULT_NO_MEMORY = 5,    /* DVR_RESULT_NO_MEMORY, and any other value */
    DVR_STAT_RESULTS = 6
};

#define DVR_STAT_HISTOGRAM 32

typedef struct DvrPluginStatistics {
    uint32_t size;              /* sizeof(DvrPluginStatistics) */
    uint32_t version;           /* DVR_STATISTICS_VERSION */
    uint32_t pluginId;          /* the plugin's id, or DVR_STAT_ROW_* */
    char     name[64];          /* its file name ("camera.so"), "core", "requests", "other" */
    uint64_t raised[DVR_STAT_CLASSES][DVR_STAT_RESULTS];
    uint64_t delivered;
    uint64_t deliveredBytes;
    uint64_t timedCalls;
    uint64_t timedNanoseconds;
    uint64_t maxNanoseconds;
    uint64_t histogram[DVR_STAT_HISTOGRAM];
    uint32_t holding;
    uint32_t holdingPeak;
    uint32_t workerThread;
    uint32_t readerThread;
    uint32_t requestThreads;
    uint32_t reserved;
} DvrPluginStatistics;

typedef struct DvrStatisticsExtension {
    uint32_t size;              /* sizeof(DvrStatisticsExtension) */
    uint32_t version;           /* DVR_STATISTICS_VERSION */
    /* Copies up to `capacity` rows into `rows` (plugins in load order, then
     * the core, requests and other) and returns how many rows there are,
     * which may be more than `capacity`. rows may be NULL with capacity 0. */
    uint32_t (*Snapshot)(DvrPluginStatistics *rows, uint32_t capacity);
} DvrStatisticsExtension;

/* The core's statistics extension, or NULL on a core without it (or with
 * an older version, or none of this layout). Any thread. */
static inline const DvrStatisticsExtension *dvr_statistics_extension(void)
{
#ifdef RTLD_DEFAULT
    void *const everywhere = RTLD_DEFAULT;
#else
    void *const everywhere = 0; /* glibc's RTLD_DEFAULT, without _GNU_SOURCE */
#endif
    union { void *object; DvrCoreExtensionFn function; } find;
    const DvrStatisticsExtension *ext;
    find.object = dlsym(everywhere, DVR_CORE_EXTENSION_SYMBOL);
    if (!find.object) return 0;
    ext = (const DvrStatisticsExtension *)find.function(DVR_STATISTICS_EXTENSION);
    return ext && ext->version >= DVR_STATISTICS_VERSION && ext->size >= sizeof(DvrStatisticsExtension) &&
                   ext->Snapshot
               ? ext
               : 0;
}

/* The upper bound in nanoseconds of the histogram bucket that holds the
 * given fraction (0.5 for the median, 0.99) of the timed calls: 2^(i+1) for
 * bucket i; 0 without timed calls. */
static inline uint64_t dvr_statistics_percentile(const uint64_t histogram[DVR_STAT_HISTOGRAM], double fraction)
{
    uint64_t total = 0, seen = 0;
    int i;
    for (i = 0; i < DVR_STAT_HISTOGRAM; ++i) total += histogram[i];
    if (!total) return 0;
    for (i = 0; i < DVR_STAT_HISTOGRAM - 1; ++i) {
        seen += histogram[i];
        if ((double)seen >= fraction * (double)total) break;
    }
    return (uint64_t)2 << i;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_STATISTICS_H */

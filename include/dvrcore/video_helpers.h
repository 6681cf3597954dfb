/*
 * video_helpers.h - for a plugin that consumes the video on the bus
 * (<dvrcore/video_stream.h>) on a thread of its own: motion detection,
 * thumbnails, a live view. Valid C99 and C++; static inline functions only.
 * Needs plugin_helpers.h (and so the C library's threads), video_stream.h,
 * and, for its last part only, FFmpeg's libavcodec headers when the
 * includer has them.
 *
 *  - dvr_pictures: whole pictures handed from Write (the core's main thread)
 *    to a worker, retained while they wait and released when the worker is
 *    done, at a rate you choose: a small bounded queue of retained payloads.
 *  - dvr_video_packet_fill: a unit as an AVPacket that libavcodec may read:
 *    a lent or retained payload has no AV_INPUT_BUFFER_PADDING_SIZE zero
 *    bytes after it, so the unit is copied into a padded buffer. Defined
 *    only when <libavcodec/avcodec.h> (or <libavcodec/packet.h>) was
 *    included before this header, so a plugin without FFmpeg includes this
 *    header all the same.
 *
 * In C, include <dvrcore/plugin_helpers.h> or this header before any other
 * header (see plugin_helpers.h).
 */
#ifndef DVRCORE_VIDEO_HELPERS_H
#define DVRCORE_VIDEO_HELPERS_H

#include "plugin_helpers.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Pictures for a worker --------------------------------------------------
 *
 *     static dvr_pictures pictures;
 *     Load:   dvr_pictures_config config = {4, 500, 0, DVR_PICTURES_KEYFRAMES};
 *             dvr_pictures_init(&pictures, in->eventCallback, MY_ID, &config);
 *             out->eventMasks[0] = DVR_VIDEO_MASK; out->writeEvents = 1;
 *     Write:  dvr_pictures_offer(&pictures, in, out);    (sets out->retain when kept)
 *     worker: dvr_picture picture;
 *             while (dvr_pictures_take(&pictures, &picture, -1) > 0) {
 *                 ... picture.unit, dvr_video_data(picture.unit) ...
 *                 dvr_pictures_done(&pictures, &picture);  (the release)
 *             }
 *     Close:  dvr_pictures_stop(&pictures);                (the worker's take returns -1)
 *     Unload: dvr_pictures_destroy(&pictures);
 *
 * Which pictures are kept:
 *  - only whole video units (class 0x1, type DVR_VIDEO_EVENT_TYPE, a payload
 *    dvr_video_unit_of accepts): DVR_VIDEO_MASK also delivers other types of
 *    class 0x1, which are never kept; from `sourceId` only, when it is not 0;
 *  - with DVR_PICTURES_KEYFRAMES, keyframes only: each decodes on its own;
 *  - at most one picture per `intervalMs` (by the time of the offer), the
 *    first one offered after the interval; 0: every picture;
 *  - while `capacity` pictures wait, none: the newest is not kept. Without
 *    DVR_PICTURES_KEYFRAMES and with intervalMs 0 (every picture, for a
 *    decoder) the queue then keeps nothing until the next keyframe, and
 *    starts at a keyframe: the worker never gets a partial group of
 *    pictures, and `afterGap` marks the first picture after one;
 *  - after dvr_pictures_stop, none.
 *
 * Every payload kept is released exactly once: by dvr_pictures_done when
 * the worker took it, else by dvr_pictures_stop (or destroy). The queue's
 * lock is held for a few instructions only, never while raising; offer
 * never waits. Releasing from the worker while the Write that kept the
 * picture has not returned yet is allowed: the core then records no hold. */

#define DVR_PICTURES_MAX 16u        /* capacity, at most */
#define DVR_PICTURES_KEYFRAMES 0x1u /* dvr_pictures_config.flags: keyframes only */

typedef struct dvr_pictures_config {
    uint32_t capacity;   /* pictures waiting at most, 1 to DVR_PICTURES_MAX */
    uint32_t intervalMs; /* at most one picture kept per interval; 0: every picture */
    uint32_t sourceId;   /* only this producer's pictures; 0: any producer's */
    uint32_t flags;      /* DVR_PICTURES_KEYFRAMES */
} dvr_pictures_config;

/* One picture the worker took: the core's copy, retained until done. */
typedef struct dvr_picture {
    void *payload;              /* NULL: no picture */
    uint32_t length;
    uint32_t sourceId;          /* its producer */
    const dvr_video_unit *unit; /* the header, in payload */
    int64_t offeredMs;          /* when it was offered (monotonic clock, milliseconds) */
    int afterGap;               /* pictures before it were not kept for lack of room */
} dvr_picture;

typedef struct dvr_pictures_counts {
    uint64_t offered;     /* video units offered (of the source) */
    uint64_t kept;        /* retained for the worker */
    uint64_t skippedRate; /* not kept: within the interval, or not a keyframe when only keyframes are kept */
    uint64_t skippedFull; /* not kept: the queue was full, or (every picture) waiting for the keyframe
                             that starts a group */
    uint64_t released;    /* kept and released again (done, stop) */
} dvr_pictures_counts;

typedef struct dvr_pictures {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    PluginEventCallback raise;
    uint32_t pluginId;
    dvr_pictures_config config;
    dvr_picture queued[DVR_PICTURES_MAX]; /* a ring: `count` from `first` */
    uint32_t first, count;
    int keptAny;
    int64_t lastKeptMs;
    int waitKeyframe; /* every-picture mode: nothing until the next keyframe */
    int gap;          /* pictures were not kept since the last one kept */
    int stopped;
    dvr_pictures_counts counts;
} dvr_pictures;

/* Milliseconds on the monotonic clock. */
static inline int64_t dvr_monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Sets the queue up (Load): 0, or EINVAL for a capacity out of range, or
 * what pthread says. `raise` and `pluginId` are for the releases. */
static inline int dvr_pictures_init(dvr_pictures *pictures, PluginEventCallback raise, uint32_t pluginId,
                                    const dvr_pictures_config *config) {
    int failed;
    memset(pictures, 0, sizeof *pictures);
    if (config->capacity < 1 || config->capacity > DVR_PICTURES_MAX) return EINVAL;
    pictures->raise = raise;
    pictures->pluginId = pluginId;
    pictures->config = *config;
    pictures->waitKeyframe = !(config->flags & DVR_PICTURES_KEYFRAMES) && config->intervalMs == 0;
    failed = pthread_mutex_init(&pictures->mutex, NULL);
    if (failed) return failed;
    failed = pthread_cond_init(&pictures->changed, NULL); /* waited on as dvr_close_signal is */
    if (failed) pthread_mutex_destroy(&pictures->mutex);
    return failed;
}

/* Write, with the time of the offer (milliseconds on any clock that does
 * not go back; dvr_pictures_offer takes the monotonic clock's). 1 when the
 * picture was kept: out->retain is set, and the worker will have it. */
static inline int dvr_pictures_offer_at(dvr_pictures *pictures, const _WriteParmsIn *in, _WriteParmsOut *out,
                                        int64_t nowMs) {
    const dvr_video_unit *unit;
    int key, kept = 0;
    if (!(in->eventClass & DVR_VIDEO_EVENT_CLASS) || in->eventType != DVR_VIDEO_EVENT_TYPE) return 0;
    unit = dvr_video_unit_of(in->payload, in->payloadLength);
    if (!unit) return 0;
    if (pictures->config.sourceId != 0 && in->sourceId != pictures->config.sourceId) return 0;
    key = (unit->flags & DVR_VIDEO_FLAG_KEYFRAME) != 0;
    pthread_mutex_lock(&pictures->mutex);
    if (!pictures->stopped) {
        ++pictures->counts.offered;
        if (((pictures->config.flags & DVR_PICTURES_KEYFRAMES) && !key) ||
            (pictures->keptAny && pictures->config.intervalMs != 0 &&
             nowMs - pictures->lastKeptMs < (int64_t)pictures->config.intervalMs)) {
            ++pictures->counts.skippedRate; /* not wanted: no loss */
        } else if (pictures->waitKeyframe && !key) {
            ++pictures->counts.skippedFull;
        } else if (pictures->count == pictures->config.capacity) {
            ++pictures->counts.skippedFull;
            pictures->gap = 1;
            if (!(pictures->config.flags & DVR_PICTURES_KEYFRAMES) && pictures->config.intervalMs == 0)
                pictures->waitKeyframe = 1;
        } else {
            dvr_picture *slot = &pictures->queued[(pictures->first + pictures->count) % DVR_PICTURES_MAX];
            slot->payload = in->payload;
            slot->length = in->payloadLength;
            slot->sourceId = in->sourceId;
            slot->unit = unit;
            slot->offeredMs = nowMs;
            slot->afterGap = pictures->gap;
            ++pictures->count;
            ++pictures->counts.kept;
            pictures->gap = 0;
            pictures->waitKeyframe = 0;
            pictures->keptAny = 1;
            pictures->lastKeptMs = nowMs;
            out->retain = 1; /* before the worker can see it */
            kept = 1;
            pthread_cond_signal(&pictures->changed);
        }
    }
    pthread_mutex_unlock(&pictures->mutex);
    return kept;
}

static inline int dvr_pictures_offer(dvr_pictures *pictures, const _WriteParmsIn *in, _WriteParmsOut *out) {
    return dvr_pictures_offer_at(pictures, in, out, dvr_monotonic_ms());
}

/* The worker: waits up to `timeoutMs` (negative: until a picture comes or
 * the queue stops) for the oldest picture and takes it. 1 with `picture`
 * filled (release it with dvr_pictures_done), 0 when the time passed, -1
 * once the queue has stopped (`picture` empty). */
static inline int dvr_pictures_take(dvr_pictures *pictures, dvr_picture *picture, int64_t timeoutMs) {
    int result = 0;
    struct timespec at = {0, 0};
    memset(picture, 0, sizeof *picture);
    if (timeoutMs > 0) at = dvr_helper_deadline(timeoutMs);
    pthread_mutex_lock(&pictures->mutex);
    for (;;) {
        if (pictures->stopped) {
            result = -1;
            break;
        }
        if (pictures->count > 0) {
            *picture = pictures->queued[pictures->first];
            memset(&pictures->queued[pictures->first], 0, sizeof pictures->queued[pictures->first]);
            pictures->first = (pictures->first + 1) % DVR_PICTURES_MAX;
            --pictures->count;
            result = 1;
            break;
        }
        if (timeoutMs == 0) break;
        if (timeoutMs < 0) pthread_cond_wait(&pictures->changed, &pictures->mutex);
        else if (dvr_helper_wait_until(&pictures->changed, &pictures->mutex, &at) == ETIMEDOUT) timeoutMs = 0;
    }
    pthread_mutex_unlock(&pictures->mutex);
    return result;
}

/* The worker is done with a picture it took: released, and `picture`
 * emptied (done on an empty picture does nothing). Also after stop. */
static inline void dvr_pictures_done(dvr_pictures *pictures, dvr_picture *picture) {
    if (!picture->payload) return;
    dvr_release(pictures->raise, pictures->pluginId, picture->payload);
    memset(picture, 0, sizeof *picture);
    pthread_mutex_lock(&pictures->mutex);
    ++pictures->counts.released;
    pthread_mutex_unlock(&pictures->mutex);
}

/* Close (or wherever the worker is to end): nothing is kept from now on,
 * the waiting pictures are released, and every take returns -1. A picture
 * the worker has taken stays its own until its done. Any thread; again
 * does nothing. */
static inline void dvr_pictures_stop(dvr_pictures *pictures) {
    dvr_picture waiting[DVR_PICTURES_MAX];
    uint32_t count, i;
    pthread_mutex_lock(&pictures->mutex);
    pictures->stopped = 1;
    count = pictures->count;
    for (i = 0; i < count; ++i) {
        const uint32_t at = (pictures->first + i) % DVR_PICTURES_MAX;
        waiting[i] = pictures->queued[at];
        memset(&pictures->queued[at], 0, sizeof pictures->queued[at]);
    }
    pictures->count = 0;
    pictures->counts.released += count;
    pthread_cond_broadcast(&pictures->changed);
    pthread_mutex_unlock(&pictures->mutex);
    for (i = 0; i < count; ++i) dvr_release(pictures->raise, pictures->pluginId, waiting[i].payload);
}

/* The counters, at one instant. */
static inline dvr_pictures_counts dvr_pictures_counted(dvr_pictures *pictures) {
    dvr_pictures_counts counts;
    pthread_mutex_lock(&pictures->mutex);
    counts = pictures->counts;
    pthread_mutex_unlock(&pictures->mutex);
    return counts;
}

/* Unload, once the worker has ended: stops (releasing what still waits) and
 * frees the lock. */
static inline void dvr_pictures_destroy(dvr_pictures *pictures) {
    dvr_pictures_stop(pictures);
    pthread_cond_destroy(&pictures->changed);
    pthread_mutex_destroy(&pictures->mutex);
}

/* ---- A unit for libavcodec --------------------------------------------------- */
#if defined(AVCODEC_PACKET_H)

/* Fills `packet` (from av_packet_alloc; what it held is unreferenced) with
 * a copy of the unit's access unit in a buffer of its own, padded with
 * AV_INPUT_BUFFER_PADDING_SIZE zero bytes as libavcodec's decoders and
 * parsers need; the unit's pts and dts (DVR_VIDEO_NO_TIMESTAMP is
 * AV_NOPTS_VALUE) and its keyframe flag. The times are in the unit's time
 * base (timeBaseNum/timeBaseDen). 0, or libavcodec's AVERROR. */
static inline int dvr_video_packet_fill(AVPacket *packet, const dvr_video_unit *unit) {
    int failed;
    av_packet_unref(packet);
    if (unit->dataSize > 0x7FFFFFFFu) return AVERROR(EINVAL);
    failed = av_new_packet(packet, (int)unit->dataSize); /* zeroes the padding */
    if (failed < 0) return failed;
    if (unit->dataSize) memcpy(packet->data, dvr_video_data(unit), unit->dataSize);
    packet->pts = unit->pts == DVR_VIDEO_NO_TIMESTAMP ? AV_NOPTS_VALUE : unit->pts;
    packet->dts = unit->dts == DVR_VIDEO_NO_TIMESTAMP ? AV_NOPTS_VALUE : unit->dts;
    packet->flags = (unit->flags & DVR_VIDEO_FLAG_KEYFRAME) ? AV_PKT_FLAG_KEY : 0;
    return 0;
}

#if defined(AV_INPUT_BUFFER_PADDING_SIZE)
/* The unit's codec parameters (its extradataSize bytes, which a unit has
 * with DVR_VIDEO_FLAG_PARAMETERS) in a padded buffer of av_mallocz, for an
 * AVCodecContext's extradata (which avcodec_free_context frees): `*size`
 * bytes; 0 and NULL when the unit carries none. 0, or AVERROR(ENOMEM). */
static inline int dvr_video_extradata_copy(const dvr_video_unit *unit, uint8_t **extradata, int *size) {
    *extradata = NULL;
    *size = 0;
    if (unit->extradataSize == 0) return 0;
    if (unit->extradataSize > 0x7FFFFFFFu - AV_INPUT_BUFFER_PADDING_SIZE) return AVERROR(EINVAL);
    *extradata = (uint8_t *)av_mallocz(unit->extradataSize + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!*extradata) return AVERROR(ENOMEM);
    memcpy(*extradata, dvr_video_extradata(unit), unit->extradataSize);
    *size = (int)unit->extradataSize;
    return 0;
}
#endif

#endif /* AVCODEC_PACKET_H */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_VIDEO_HELPERS_H */

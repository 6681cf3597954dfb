/*
 * video_stream.h - how video travels on the dvrcore bus, so that any plugin
 * can produce or consume it. Valid C99 and C++; needs plugin_abi.h only.
 * docs/video-stream.md explains the rules with examples.
 *
 *  - One event per access unit (one coded picture with everything that
 *    belongs to it): class DVR_VIDEO_EVENT_CLASS (0x1, the stream class),
 *    type DVR_VIDEO_EVENT_TYPE (0x01000100: the stream bit, for stream
 *    admission, and the video bit 0x100). A consumer selects it with
 *    eventMasks[0] = DVR_VIDEO_MASK (0x02000100).
 *  - The payload is a dvr_video_unit header, then `extradataSize` bytes of
 *    codec parameters (only with DVR_VIDEO_FLAG_PARAMETERS), then
 *    `dataSize` bytes of the access unit. Every field is little-endian.
 *  - A keyframe opens a stream run (streamStart = 1) and carries the codec
 *    parameters, so a consumer can join at any keyframe. At most
 *    DVR_STREAM_RUN_LIMIT (766) more units follow in one run.
 *  - A producer whose unit is refused (result 3, 4, 5 or -1) drops every unit
 *    up to the next keyframe: a consumer never sees a partial group of
 *    pictures. The first unit after a gap has DVR_VIDEO_FLAG_DISCONTINUITY.
 *  - Audio travels beside the video of the same source as events of its own
 *    type, DVR_AUDIO_EVENT_TYPE (0x200 on the stream class, without the
 *    stream bit), one per audio frame: a dvr_audio_unit header, codec
 *    parameters (with DVR_AUDIO_FLAG_PARAMETERS), the frame. A consumer
 *    that takes video only (DVR_VIDEO_MASK) never receives them; one that
 *    takes both sets eventMasks[0] = DVR_VIDEO_MASK | DVR_AUDIO_MASK. A
 *    producer raises audio only while its video is accepted: from an
 *    accepted keyframe until its next refusal.
 */
#ifndef DVRCORE_VIDEO_STREAM_H
#define DVRCORE_VIDEO_STREAM_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DVR_VIDEO_EVENT_CLASS DVR_CLASS_STREAM
#define DVR_VIDEO_TYPE_BIT    0x00000100u
#define DVR_VIDEO_EVENT_TYPE  (DVR_TYPE_CORE | DVR_VIDEO_TYPE_BIT) /* 0x01000100 */
#define DVR_VIDEO_MASK        0x02000100u /* eventMasks[0] of a consumer */

#define DVR_VIDEO_MAGIC   0x56525644u /* "DVRV" in the first four bytes */
#define DVR_VIDEO_VERSION 1u

/* codec: the four characters, first in the lowest byte */
#define DVR_VIDEO_CODEC_H264 0x34363248u /* "H264" */
#define DVR_VIDEO_CODEC_H265 0x35363248u /* "H265" */

/* flags */
#define DVR_VIDEO_FLAG_KEYFRAME      0x1u /* a random access point; opens a stream run */
#define DVR_VIDEO_FLAG_PARAMETERS    0x2u /* extradata (codec parameters) follow the header */
#define DVR_VIDEO_FLAG_DISCONTINUITY 0x4u /* first unit after units were lost or the source restarted */

#define DVR_VIDEO_NO_TIMESTAMP INT64_MIN

typedef struct dvr_video_unit {
    uint32_t magic;         /* DVR_VIDEO_MAGIC */
    uint16_t version;       /* DVR_VIDEO_VERSION */
    uint16_t headerSize;    /* sizeof(dvr_video_unit): 96; data starts there */
    uint32_t codec;         /* DVR_VIDEO_CODEC_* */
    uint32_t flags;         /* DVR_VIDEO_FLAG_* */
    int64_t  pts;           /* presentation time in timeBase units, or DVR_VIDEO_NO_TIMESTAMP */
    int64_t  dts;           /* decoding time in timeBase units, or DVR_VIDEO_NO_TIMESTAMP */
    uint32_t timeBaseNum;   /* time base: timeBaseNum / timeBaseDen seconds (e.g. 1/90000) */
    uint32_t timeBaseDen;
    int64_t  wallClockUs;   /* when the producer received the unit: CLOCK_REALTIME, microseconds */
    uint32_t sequence;      /* per producer, +1 for every unit read (dropped ones included) */
    uint16_t width;         /* picture size, 0 when unknown */
    uint16_t height;
    uint32_t extradataSize; /* bytes of codec parameters after the header (0 without the flag) */
    uint32_t dataSize;      /* bytes of the access unit after the parameters */
    char     source[32];    /* the producer's name for the camera, zero-terminated */
} dvr_video_unit;

DVR_ABI_ASSERT(sizeof(dvr_video_unit) == 96, "dvr_video_unit");
DVR_ABI_ASSERT(offsetof(dvr_video_unit, pts) == 16, "dvr_video_unit pts");
DVR_ABI_ASSERT(offsetof(dvr_video_unit, wallClockUs) == 40, "dvr_video_unit wallClockUs");
DVR_ABI_ASSERT(offsetof(dvr_video_unit, source) == 64, "dvr_video_unit source");

/* Audio: type bit 0x200 on the stream class, not subject to stream runs. */
#define DVR_AUDIO_EVENT_TYPE 0x00000200u
#define DVR_AUDIO_MASK       0x00000200u /* added to eventMasks[0] by a consumer of audio */

#define DVR_AUDIO_MAGIC   0x41525644u /* "DVRA" in the first four bytes */
#define DVR_AUDIO_VERSION 1u

#define DVR_AUDIO_CODEC_AAC 0x20434141u /* "AAC " */

#define DVR_AUDIO_FLAG_PARAMETERS    0x2u /* extradata (for AAC: the AudioSpecificConfig) follow the header */
#define DVR_AUDIO_FLAG_DISCONTINUITY 0x4u /* first unit after units were lost or the source restarted */

typedef struct dvr_audio_unit {
    uint32_t magic;         /* DVR_AUDIO_MAGIC */
    uint16_t version;       /* DVR_AUDIO_VERSION */
    uint16_t headerSize;    /* sizeof(dvr_audio_unit): 104; parameters or data start there */
    uint32_t codec;         /* DVR_AUDIO_CODEC_* */
    uint32_t flags;         /* DVR_AUDIO_FLAG_* */
    int64_t  pts;           /* in timeBase units, on the same clock as the source's video units */
    int64_t  dts;           /* or DVR_VIDEO_NO_TIMESTAMP */
    uint32_t timeBaseNum;
    uint32_t timeBaseDen;
    int64_t  wallClockUs;   /* when the producer received the frame: CLOCK_REALTIME, microseconds */
    uint32_t sequence;      /* per producer's audio, +1 for every frame read (dropped ones included) */
    uint32_t sampleRate;    /* samples a second, 0 when unknown */
    uint32_t extradataSize; /* bytes of codec parameters after the header (0 without the flag) */
    uint32_t dataSize;      /* bytes of the frame after the parameters */
    char     source[32];    /* the producer's name for the camera, as in its video units */
    uint16_t channels;      /* 0 when unknown */
    uint16_t reserved0;     /* 0 */
    uint32_t reserved1;     /* 0 */
} dvr_audio_unit;

DVR_ABI_ASSERT(sizeof(dvr_audio_unit) == 104, "dvr_audio_unit");
DVR_ABI_ASSERT(offsetof(dvr_audio_unit, wallClockUs) == 40, "dvr_audio_unit wallClockUs");
DVR_ABI_ASSERT(offsetof(dvr_audio_unit, source) == 64, "dvr_audio_unit source");
DVR_ABI_ASSERT(offsetof(dvr_audio_unit, channels) == 96, "dvr_audio_unit channels");

/* The unit's header in a payload of `length` bytes, or NULL when the
 * payload is not a whole unit of this version (a consumer skips it). The
 * payload is the core's copy, aligned for any type. */
static inline const dvr_video_unit *dvr_video_unit_of(const void *payload, uint32_t length) {
    const dvr_video_unit *unit = (const dvr_video_unit *)payload;
    if (!payload || length < sizeof(dvr_video_unit)) return NULL;
    if (unit->magic != DVR_VIDEO_MAGIC || unit->version != DVR_VIDEO_VERSION) return NULL;
    if (unit->headerSize < sizeof(dvr_video_unit) || unit->headerSize > length) return NULL;
    if ((uint64_t)unit->headerSize + unit->extradataSize + unit->dataSize != length) return NULL;
    return unit;
}

static inline const uint8_t *dvr_video_extradata(const dvr_video_unit *unit) {
    return (const uint8_t *)unit + unit->headerSize;
}

static inline const uint8_t *dvr_video_data(const dvr_video_unit *unit) {
    return (const uint8_t *)unit + unit->headerSize + unit->extradataSize;
}

/* The audio unit's header in a payload of `length` bytes, or NULL (skip it). */
static inline const dvr_audio_unit *dvr_audio_unit_of(const void *payload, uint32_t length) {
    const dvr_audio_unit *unit = (const dvr_audio_unit *)payload;
    if (!payload || length < sizeof(dvr_audio_unit)) return NULL;
    if (unit->magic != DVR_AUDIO_MAGIC || unit->version != DVR_AUDIO_VERSION) return NULL;
    if (unit->headerSize < sizeof(dvr_audio_unit) || unit->headerSize > length) return NULL;
    if ((uint64_t)unit->headerSize + unit->extradataSize + unit->dataSize != length) return NULL;
    return unit;
}

static inline const uint8_t *dvr_audio_extradata(const dvr_audio_unit *unit) {
    return (const uint8_t *)unit + unit->headerSize;
}

static inline const uint8_t *dvr_audio_data(const dvr_audio_unit *unit) {
    return (const uint8_t *)unit + unit->headerSize + unit->extradataSize;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_VIDEO_STREAM_H */

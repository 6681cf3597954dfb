/*
 * state_event.h - how a plugin says what state it is in, so that any plugin
 * can show it (the MQTT bridge publishes it as JSON, a web page can show
 * it). Valid C99 and C++; needs plugin_abi.h only.
 *
 *  - One event per change: class DVR_STATE_EVENT_CLASS (0x8, routing entry
 *    3), type DVR_STATE_EVENT_TYPE (0x400). A consumer selects it with
 *    eventMasks[3] |= DVR_STATE_MASK.
 *  - The payload is a zero-terminated flat JSON object (names and values
 *    only: strings, numbers, true, false; no nesting, no arrays), at most
 *    DVR_STATE_MAX_LENGTH bytes with the zero; payloadLength counts the
 *    zero.
 *  - The first member names what the state is of: "camera":"NAME" for a
 *    camera (the name in its video units' `source`). Every member after it
 *    is one field of that camera's state; a consumer merges the objects of
 *    every plugin that speaks of the same camera, the newest value of a
 *    field winning, so that the camera plugin and the recorder each say
 *    their own fields.
 *  - A producer raises the state when a field that is not a rate changes
 *    (connected, recording, a new segment), and otherwise at most every
 *    DVR_STATE_INTERVAL_SECONDS seconds while something changed; a state
 *    is never raised more often than ten times a second.
 *  - The plugin that produces a camera (the one that says "connected")
 *    raises its state once more with "closed":true when it is done with
 *    the camera: the camera is gone, and a consumer forgets it.
 *    "closed":true from another plugin says that plugin is done with the
 *    camera. A plugin's Close comes after the core has stopped taking
 *    events, so such a state at Close reaches no one: a consumer that keeps
 *    states across runs (the MQTT bridge's retained messages) forgets the
 *    cameras no plugin speaks of soon after a start.
 *
 * The fields of the shipped plugins (a third party may add its own):
 *   camera.so   "connected" (bool: units arrive), "framesPerSecond" and
 *               "bitrate" (bits a second, over the last interval),
 *               "outages" (since Open), "width", "height", "codec"
 *               ("H264", "H265")
 *   recorder.so "recording" (bool: a segment is open), "lastSegment"
 *               (the newest closed segment, "FOLDER/FILE"), "diskBytes"
 *               (the camera's segments on disk), "segments" (on disk)
 */
#ifndef DVRCORE_STATE_EVENT_H
#define DVRCORE_STATE_EVENT_H

#include "plugin_abi.h"

#define DVR_STATE_EVENT_CLASS DVR_CLASS_ROUTE3
#define DVR_STATE_EVENT_TYPE  0x00000400u
#define DVR_STATE_MASK        0x00000400u /* added to eventMasks[3] by a consumer */
#define DVR_STATE_MAX_LENGTH  1024u
#define DVR_STATE_INTERVAL_SECONDS 5u

#endif

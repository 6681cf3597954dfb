// routing_words.h - the core's routing rule as dvr-plugin-check explains it:
// which events and requests a mask of _LoadParmsOut selects, in words, and
// a sample event the core would deliver to a plugin with given masks.
//
// Core rule (src/core/dvrcore.h and src/eventbus/dispatch.cpp): an event of
// class C and type T reaches a plugin when, for some entry i whose routing
// bit (1 << i, 0x400 for entry 8) is set in C, (eventMasks[i] & v) == v,
// with the match value v = (T & 0x00FFFFFF) | ((T << 1) & 0xFE000000) for a
// queued event (delivered through Write) and
// v = (T & 0x00FFFFFF) | ((T >> 1) & 0x7F800000) for a request (Read on a
// request thread). Keep these in step with the core.
#ifndef DVRCORE_PLUGIN_CHECK_ROUTING_WORDS_H
#define DVRCORE_PLUGIN_CHECK_ROUTING_WORDS_H

#include <cstdint>
#include <string>

namespace plugincheck {

// Routing bit of the class word that selects eventMasks[entry].
extern const uint32_t kMaskClass[9];

std::string Hex(uint32_t value);  // "0x0000ABCD"
// Class and type words by the names of plugin_abi.h: "LOG", "TEXT|CORE",
// named bits first and the rest in hex; "none" for 0.
std::string ClassName(uint32_t eventClass);
std::string TypeName(uint32_t eventType);

// The type bits an event (or request) may have and still be selected by
// `mask`: every type whose bits all lie in the result is selected, any
// other type is not. Type bit 31 plays no part for queued events, so it is
// always in QueuedTypeBits.
uint32_t QueuedTypeBits(uint32_t mask);
uint32_t RequestTypeBits(uint32_t mask);
bool MaskTakesEvent(uint32_t mask, uint32_t eventType);
bool MaskTakesRequest(uint32_t mask, uint32_t eventType);

// What eventMasks[entry] = mask selects, in words: the core's own events it
// takes by name ("core log lines, plugin log lines"), then the other event
// types it admits; "every event of this class" for a mask that takes them
// all; what a mask without usable bits still takes (type 0).
std::string EventWords(int entry, uint32_t mask);
// The same for requests, for a plugin with asyncReader.
std::string RequestWords(uint32_t mask);

// An event the core would deliver to a plugin with these masks, as the
// checker's Write dry run sends it: a plugin log line when the masks take
// those, else one of the core's own events they take, else a video unit
// (<dvrcore/video_stream.h>) when eventMasks[0] takes those, else an event
// of the first class whose mask has usable bits, with the widest type it
// admits. With `video`, a video unit comes first when the masks take one.
struct SampleEvent {
    int entry;               // the eventMasks entry that selects it
    uint32_t eventClass;
    uint32_t eventType;
    uint32_t sourceId;
    uint32_t level;
    uint8_t streamStart;
    std::string what;        // "a plugin log line", ...
    std::string payload;     // the payload bytes (a log line's with its NUL)
};
SampleEvent ChooseSampleEvent(const uint32_t masks[9], uint32_t pluginId, bool video = false);

// Whether eventMasks[0] = mask takes video units (type 0x01000100).
bool MaskTakesVideo(uint32_t mask);

// The payload of the sample video unit: a dvr_video_unit header (H.264,
// keyframe, parameters, 16x16, time base 1/90000, wall clock now, source
// "dvr-plugin-check"), the SPS and PPS, and one IDR access unit, all in
// Annex B form (sample_video.cpp says how they were made).
std::string SampleVideoUnit();

}  // namespace plugincheck

#endif  // DVRCORE_PLUGIN_CHECK_ROUTING_WORDS_H

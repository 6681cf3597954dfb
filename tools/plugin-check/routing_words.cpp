// routing_words.cpp - see routing_words.h.
#include "routing_words.h"

#include "plugin_abi.h"
#include "video_stream.h"

#include <cstdio>
#include <vector>

namespace plugincheck {

const uint32_t kMaskClass[9] = {DVR_CLASS_ROUTE0, DVR_CLASS_ROUTE1, DVR_CLASS_ROUTE2, DVR_CLASS_ROUTE3, DVR_CLASS_ROUTE4,
                                DVR_CLASS_ROUTE5, DVR_CLASS_LOG,    DVR_CLASS_ROUTE7, DVR_CLASS_ROUTE8};

namespace {

struct BitName {
    uint32_t bit;
    const char *name;
};

const BitName kClassBits[] = {
    {DVR_CLASS_STREAM, "STREAM"}, {DVR_CLASS_ROUTE1, "ROUTE1"}, {DVR_CLASS_MEMORY_STATUS, "MEMORY_STATUS"},
    {DVR_CLASS_ROUTE3, "ROUTE3"}, {DVR_CLASS_ROUTE4, "ROUTE4"}, {DVR_CLASS_ROUTE5, "ROUTE5"},
    {DVR_CLASS_LOG, "LOG"},       {DVR_CLASS_ROUTE7, "ROUTE7"}, {DVR_CLASS_CONFIG, "CONFIG"},
    {DVR_CLASS_ROUTE8, "ROUTE8"}};
const BitName kTypeBits[] = {{DVR_TYPE_TEXT, "TEXT"}, {DVR_TYPE_XML, "XML"}, {DVR_TYPE_CORE, "CORE"}};

template <size_t N>
std::string BitNames(uint32_t value, const BitName (&names)[N]) {
    if (value == 0) return "none";
    std::string text;
    uint32_t rest = value;
    for (const BitName &b : names)
        if (value & b.bit) {
            text += (text.empty() ? "" : "|") + std::string(b.name);
            rest &= ~b.bit;
        }
    if (rest) text += (text.empty() ? "" : "|") + Hex(rest);
    return text;
}

// Mask bits that no match value ever has: bit 24 for queued events (type
// bit 24 moves to bit 25), bit 31 for requests (type bit 31 moves to 30).
constexpr uint32_t kQueuedDeadBit = 0x01000000u;
constexpr uint32_t kRequestDeadBit = 0x80000000u;
constexpr uint32_t kQueuedTypeIgnored = 0x80000000u;  // shifted out of the match value

// The events the core raises itself, and the plugin log line every plugin
// raises through the same path (src/eventbus/logging.cpp LogMessage,
// src/documents/modules.cpp SendDocument, the stream admission in
// src/eventbus/dispatch.cpp). In the order the dry run prefers them.
struct KnownEvent {
    int entry;
    uint32_t eventClass;
    uint32_t eventType;
    bool fromCore;     // source 0x80000000; otherwise a plugin's
    const char *words;  // in a mask's description
    const char *what;   // as the dry run's sample
};
const KnownEvent kKnownEvents[] = {
    {6, DVR_CLASS_LOG, DVR_TYPE_TEXT, false, "plugin log lines", "a plugin log line"},
    {6, DVR_CLASS_LOG, DVR_TYPE_LOG_LINE, true, "core log lines", "a core log line"},
    {2, DVR_CLASS_MEMORY_STATUS, DVR_TYPE_DOCUMENT, true, "the core's memory status document",
     "the core's memory status document"},
    {0, DVR_VIDEO_EVENT_CLASS, DVR_VIDEO_EVENT_TYPE, false, "video units (<dvrcore/video_stream.h>)",
     "a video unit (a 16x16 H.264 keyframe with its parameters), the first of a stream run"},
    {0, DVR_CLASS_STREAM, DVR_TYPE_CORE, false, "stream events with the core bit (type 0x01000000)",
     "a stream event with the core bit, the first of a stream run"},
};
constexpr int kVideo = 3;  // the video unit's place in kKnownEvents

// Words listed per entry in this order (the core's own first).
const int kWordsOrder[] = {1, 0, 2, 3, 4};

}  // namespace

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string ClassName(uint32_t eventClass) {
    // Special values are compared with the whole word.
    if (eventClass == DVR_CLASS_RELEASE) return "RELEASE";
    if (eventClass == DVR_CLASS_PARENT_MESSAGE) return "PARENT_MESSAGE";
    if (eventClass == DVR_CLASS_CANCEL) return "CANCEL";
    return BitNames(eventClass, kClassBits);
}

std::string TypeName(uint32_t eventType) { return BitNames(eventType, kTypeBits); }

// Core rule: v = (T & 0x00FFFFFF) | ((T << 1) & 0xFE000000) lies in the mask
// exactly when type bits 0-23 lie in mask bits 0-23 and type bits 24-30 in
// mask bits 25-31; type bit 31 is shifted out.
uint32_t QueuedTypeBits(uint32_t mask) {
    return (mask & 0x00FFFFFFu) | ((mask >> 1) & 0x7F000000u) | kQueuedTypeIgnored;
}

// Core rule: v = (T & 0x00FFFFFF) | ((T >> 1) & 0x7F800000): type bits 0-23
// need the same mask bits, type bit 24 needs mask bit 23 (as bit 23 does),
// type bits 25-31 need mask bits 24-30.
uint32_t RequestTypeBits(uint32_t mask) {
    return (mask & 0x007FFFFFu) | ((mask & 0x00800000u) ? 0x01800000u : 0u) | ((mask << 1) & 0xFE000000u);
}

bool MaskTakesEvent(uint32_t mask, uint32_t eventType) { return (eventType & ~QueuedTypeBits(mask)) == 0; }
bool MaskTakesRequest(uint32_t mask, uint32_t eventType) { return (eventType & ~RequestTypeBits(mask)) == 0; }

namespace {

// "events whose type has no bit outside 0x00000012 (TEXT|XML)".
std::string TypesWithin(const char *what, uint32_t bits) {
    std::string text = std::string(what) + " whose type has no bit outside " + Hex(bits);
    const std::string names = TypeName(bits);
    if (names != Hex(bits)) text += " (" + names + ")";
    return text;
}

}  // namespace

std::string EventWords(int entry, uint32_t mask) {
    const uint32_t bits = QueuedTypeBits(mask) & ~kQueuedTypeIgnored;
    if (bits == ~kQueuedTypeIgnored) return "every event of this class";
    std::string words;
    uint32_t named = 0;
    for (int k : kWordsOrder) {
        const KnownEvent &e = kKnownEvents[k];
        if (e.entry != entry || !MaskTakesEvent(mask, e.eventType)) continue;
        words += (words.empty() ? "" : ", ") + std::string(e.words);
        named |= e.eventType;
    }
    if (bits == 0) {
        words = "only events of type 0";
    } else if (bits & ~named) {
        words += words.empty() ? TypesWithin("events", bits) : ", and other " + TypesWithin("events", bits);
    }
    if (mask & kQueuedDeadBit)
        words += "; its bit 0x01000000 matches no event (a type's bit 0x01000000 is 0x02000000 in a mask)";
    return words;
}

std::string RequestWords(uint32_t mask) {
    const uint32_t bits = RequestTypeBits(mask);
    std::string words;
    if (bits == 0xFFFFFFFFu) words = "every request of this class";
    else if (bits == 0) words = "only requests of type 0";
    else words = TypesWithin("requests", bits);
    if (mask & kRequestDeadBit) words += "; its bit 0x80000000 matches no request";
    return words;
}

bool MaskTakesVideo(uint32_t mask) { return MaskTakesEvent(mask, DVR_VIDEO_EVENT_TYPE); }

SampleEvent ChooseSampleEvent(const uint32_t masks[9], uint32_t pluginId, bool video) {
    // A plugin's identifier that is not this plugin's own.
    const uint32_t otherPlugin = pluginId == 0x00FE0000u ? 0x00FD0000u : 0x00FE0000u;
    SampleEvent s{};
    s.sourceId = otherPlugin;
    std::vector<const KnownEvent *> order;
    if (video) order.push_back(&kKnownEvents[kVideo]);
    for (const KnownEvent &e : kKnownEvents) order.push_back(&e);
    for (const KnownEvent *known : order) {
        const KnownEvent &e = *known;
        if (!MaskTakesEvent(masks[e.entry], e.eventType)) continue;
        s.entry = e.entry;
        s.eventClass = e.eventClass;
        s.eventType = e.eventType;
        s.what = e.what;
        if (e.fromCore) s.sourceId = DVR_SOURCE_CORE;
        if (e.eventClass == DVR_CLASS_LOG) {
            s.level = DVR_LEVEL_NOTICE;  // level 0 never reaches a plugin
            s.payload = e.fromCore ? "dvr-plugin-check: a sample core log line" : "dvr-plugin-check: a sample log line";
            s.payload.push_back('\0');  // a log line's length counts its NUL
        } else if (e.eventClass == DVR_CLASS_MEMORY_STATUS) {
            s.payload = "<?xml ?><Oxlet><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"0\" /></Oxlet>";
        } else if (e.eventType == DVR_VIDEO_EVENT_TYPE) {
            s.streamStart = 1;  // a keyframe opens a stream run
            s.payload = SampleVideoUnit();
        } else {
            s.streamStart = 1;  // the core admits a stream run only from its first event
            s.payload = "dvr-plugin-check sample stream data";
        }
        return s;
    }
    s.entry = 1;  // with no usable bit anywhere, type 0 is still taken
    for (int i = 0; i < 9; ++i)
        if (QueuedTypeBits(masks[i]) & ~kQueuedTypeIgnored) {
            s.entry = i;
            break;
        }
    s.eventClass = kMaskClass[s.entry];
    s.eventType = QueuedTypeBits(masks[s.entry]) & ~kQueuedTypeIgnored;
    s.what = s.eventType ? "an event of the widest type eventMasks[" + std::to_string(s.entry) + "] takes"
                         : "an event of type 0, which a mask without usable bits still takes";
    s.payload = "dvr-plugin-check: a sample event";
    if (s.eventType & DVR_TYPE_TEXT) s.payload.push_back('\0');
    return s;
}

}  // namespace plugincheck

// wire.h - the bus monitor's record format (docs/bus-monitor.md): busmon.so
// writes it to its clients, dvr-monitor (tools/dvr-monitor/) reads it and
// writes it to capture files. The plugin builds against the SDK alone, so
// the format lives here, beside it; the in-tree client includes this file.
//
// Every number is little-endian. A connection carries one request record
// from the client, then records from the plugin until either side closes.
// A capture file is a file header followed by the same records.
#ifndef DVRCORE_BUSMON_WIRE_H
#define DVRCORE_BUSMON_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace busmon {
namespace wire {

constexpr uint32_t kMagic = 0x4E4D5342u;  // "BSMN" as bytes on the wire
constexpr uint16_t kVersion = 1;

// Record header: u32 length of the whole record (header included), u16
// kind, u16 flags (0).
constexpr size_t kHeaderBytes = 8;
constexpr uint32_t kLongestRecord = 16u << 20;  // a reader refuses longer ones

enum Kind : uint16_t {
    kEvent = 1,       // one event the plugin was given
    kDrops = 2,       // events lost so far, for this client
    kStatsRow = 3,    // one row of the core's statistics
    kStatsEnd = 4,    // end of a statistics answer
    kHello = 5,       // first record of every answer
    kNames = 6,       // pluginId -> file name, from the statistics rows
    kRequest = 16,    // the client's request
};

enum Command : uint16_t { kLive = 1, kStatistics = 2 };

// Body sizes of the fixed records (after the header).
constexpr size_t kEventBody = 48;    // then the captured payload bytes
constexpr size_t kDropsBody = 24;
constexpr size_t kHelloBody = 24;
constexpr size_t kRequestBody = 8;
constexpr size_t kStatsEndBody = 8;
// u32 pluginId, char name[64], u64 raised[14][6], delivered, deliveredBytes,
// timedCalls, timedNanoseconds, maxNanoseconds, u64 histogram[32], u32
// holding, holdingPeak, workerThread, readerThread, requestThreads.
constexpr size_t kStatsRowBody = 4 + 64 + 14 * 6 * 8 + 5 * 8 + 32 * 8 + 5 * 4;  // 1056

// Offsets inside an event body.
constexpr size_t kEventTime = 0;        // u64 ns since the epoch, when Write was called
constexpr size_t kEventSequence = 8;    // u64 events Write was given before this one
constexpr size_t kEventSource = 16;     // u32 sourceId
constexpr size_t kEventRequest = 20;    // u32 requestId
constexpr size_t kEventClass = 24;      // u32 eventClass
constexpr size_t kEventType = 28;       // u32 eventType
constexpr size_t kEventLevel = 32;      // u32 level
constexpr size_t kEventStreamStart = 36;  // u8 streamStart, 3 bytes 0
constexpr size_t kEventLength = 40;     // u32 payloadLength as the core gave it
constexpr size_t kEventCaptured = 44;   // u32 payload bytes that follow

// A capture file starts with: u32 kMagic, u16 kVersion, u16 kFileHeaderBytes,
// u64 the time the capture began (ns since the epoch).
constexpr size_t kFileHeaderBytes = 16;

inline void Put16(unsigned char *at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put64(unsigned char *at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t Get16(const unsigned char *at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t Get32(const unsigned char *at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}
inline uint64_t Get64(const unsigned char *at) {
    return static_cast<uint64_t>(Get32(at)) | (static_cast<uint64_t>(Get32(at + 4)) << 32);
}

inline void PutHeader(unsigned char *at, uint32_t length, Kind kind) {
    Put32(at, length);
    Put16(at + 4, kind);
    Put16(at + 6, 0);
}

}  // namespace wire
}  // namespace busmon

#endif  // DVRCORE_BUSMON_WIRE_H

// live_mux.h - one camera's video units as fragmented MP4 for Media Source
// Extensions: an init segment per stream configuration, then one fragment
// per picture, each ready to send to every viewer as it is.
#pragma once

#include <dvrcore/video_stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace web {

// The header in front of every binary message of the live stream: the
// unit's wall clock and the fragment's presentation time, both int64
// little-endian microseconds (zeros for an init segment).
constexpr size_t kPieceHeaderSize = 16;

// One piece of a camera's live stream, shared by all its viewers.
struct LivePiece {
    enum class Kind { kInit, kFragment };
    Kind kind = Kind::kFragment;
    // The message to send: the 16-byte header, then the init segment
    // (ftyp+moov) or the fragment (moof+mdat).
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    bool keyframe = false;       // a fragment that starts at a keyframe: a viewer may join here
    uint64_t configuration = 0;  // the init segment it belongs to, counting from 1
    int64_t wallClockUs = 0;     // a fragment's: its unit's wallClockUs
    int64_t ptsUs = 0;           // a fragment's presentation time on the live timeline
    // An init piece's: the RFC 6381 codec string ("avc1.42C01E",
    // "hvc1.1.6.L93.B0") and the picture size.
    std::string codec;
    int width = 0;
    int height = 0;
};

class LiveMux {
public:
    LiveMux();
    ~LiveMux();
    LiveMux(const LiveMux &) = delete;
    LiveMux &operator=(const LiveMux &) = delete;

    // One unit of this camera (a payload dvr_video_unit_of accepted).
    // Appends what it made to `out`, in order: the fragment of the unit
    // before this one (a unit is muxed when the next one comes, so that its
    // duration is exact; it belongs to the configuration before), then an
    // init piece when this unit starts a new configuration. Returns "" or
    // what went wrong; the muxer then waits for the next keyframe with
    // parameters.
    std::string Add(const dvr_video_unit &unit, std::vector<LivePiece> *out);

    // The units taken and the ones dropped (before a keyframe with
    // parameters, a bad one, or after an error): one or the other for
    // every unit given.
    uint64_t taken() const { return taken_; }
    uint64_t dropped() const { return dropped_; }
    // The errors returned, and the configurations started.
    uint64_t errors() const { return errors_; }
    uint64_t configurations() const { return configurations_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    uint64_t taken_ = 0;
    uint64_t dropped_ = 0;
    uint64_t errors_ = 0;
    uint64_t configurations_ = 0;
};

}  // namespace web

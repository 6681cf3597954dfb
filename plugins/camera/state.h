// state.h - the camera's state on the bus (<dvrcore/state_event.h>): the
// frame rate and bit rate of the last DVR_STATE_INTERVAL_SECONDS, and the
// flat JSON object the state event carries.
//
// Threads: used by the camera's worker thread alone.
#ifndef DVR_CAMERA_STATE_H
#define DVR_CAMERA_STATE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace camera {

// `text` as a JSON string, quoted: '"', '\' and the control characters
// escaped; every other byte as it is.
std::string JsonString(const std::string &text);

// The units read in the last DVR_STATE_INTERVAL_SECONDS, counted in
// buckets of a tenth of a second: no allocation per unit.
class RateWindow {
public:
    using Clock = std::chrono::steady_clock;
    void Add(Clock::time_point now, uint64_t bytes);
    // Units and bits a second over the window that ends now: the units of
    // its buckets divided by the time they cover (the interval, less at
    // most a tenth of a second of the oldest bucket).
    void Rates(Clock::time_point now, double *framesPerSecond, uint64_t *bitsPerSecond) const;

private:
    static constexpr int64_t kBucketMs = 100;
    static constexpr int kBuckets = 50;  // DVR_STATE_INTERVAL_SECONDS (5) of buckets
    struct Bucket {
        int64_t tick = -1;  // the bucket's tenth of a second since the clock's epoch
        uint64_t frames = 0;
        uint64_t bytes = 0;
    };
    static int64_t Tick(Clock::time_point now);
    Bucket buckets_[kBuckets];
};

// One state of the camera, as the event's payload shows it.
struct State {
    bool connected = false;
    double framesPerSecond = 0;
    uint64_t bitrate = 0;  // bits a second
    uint64_t outages = 0;
    int width = 0, height = 0;  // 0: not known (left out)
    const char *codec = nullptr;  // "H264" or "H265"; null: not known (left out)
    bool closed = false;          // "closed":true, the last state
};

// {"camera":NAME,"connected":...,"framesPerSecond":12.5,"bitrate":N,
// "outages":N,"width":W,"height":H,"codec":"H264"} and "closed":true last
// when closed. The frame rate has one decimal, written without the locale.
std::string StateJson(const std::string &name, const State &state);

}  // namespace camera

#endif

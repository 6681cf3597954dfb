// state.cpp - see state.h.
#include "state.h"

#include <dvrcore/state_event.h>

#include <cmath>
#include <cstdio>

namespace camera {

static_assert(DVR_STATE_INTERVAL_SECONDS * 10 == 50, "RateWindow's buckets cover the state interval");

std::string JsonString(const std::string &text) {
    std::string json = "\"";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

int64_t RateWindow::Tick(Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / kBucketMs;
}

void RateWindow::Add(Clock::time_point now, uint64_t bytes) {
    const int64_t tick = Tick(now);
    Bucket &bucket = buckets_[tick % kBuckets];
    if (bucket.tick != tick) bucket = Bucket{tick, 0, 0};
    ++bucket.frames;
    bucket.bytes += bytes;
}

void RateWindow::Rates(Clock::time_point now, double *framesPerSecond, uint64_t *bitsPerSecond) const {
    const int64_t tick = Tick(now);
    uint64_t frames = 0, bytes = 0;
    for (const Bucket &bucket : buckets_) {
        if (bucket.tick <= tick - kBuckets || bucket.tick > tick) continue;
        frames += bucket.frames;
        bytes += bucket.bytes;
    }
    // From the start of the oldest bucket in the window to now.
    const auto start = Clock::time_point(std::chrono::milliseconds((tick - kBuckets + 1) * kBucketMs));
    const double seconds = std::chrono::duration<double>(now - start).count();
    *framesPerSecond = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
    *bitsPerSecond = seconds > 0 ? static_cast<uint64_t>(std::llround(static_cast<double>(bytes) * 8 / seconds)) : 0;
}

std::string StateJson(const std::string &name, const State &state) {
    const long long tenths = std::llround(state.framesPerSecond * 10);
    char rate[48];
    std::snprintf(rate, sizeof rate, "%lld.%lld", tenths / 10, tenths % 10);
    std::string json = "{\"camera\":" + JsonString(name) + ",\"connected\":" + (state.connected ? "true" : "false") +
                       ",\"framesPerSecond\":" + rate + ",\"bitrate\":" + std::to_string(state.bitrate) +
                       ",\"outages\":" + std::to_string(state.outages);
    if (state.width > 0 && state.height > 0)
        json += ",\"width\":" + std::to_string(state.width) + ",\"height\":" + std::to_string(state.height);
    if (state.codec) json += std::string(",\"codec\":\"") + state.codec + "\"";
    if (state.closed) json += ",\"closed\":true";
    return json + "}";
}

}  // namespace camera

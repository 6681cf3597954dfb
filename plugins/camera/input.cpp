// input.cpp - see input.h.
#include "input.h"

#include "settings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cmath>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace camera {

thread_local std::string resolveFailure;

namespace {
// Closing an RTSP session sends TEARDOWN; it may take this long at most.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

// What the demuxer may read and hold to learn the stream before the first
// unit is handed out. FFmpeg's defaults (5 MB, 5 s, 20 frames to estimate
// the frame rate) are made for files of any kind; a camera's stream is one
// H.264/H.265 video whose parameters come with the SDP or the first
// keyframe, and the frame rate is not needed. (The probe's decoder already
// runs on one thread: FFmpeg sets that itself.) An AAC stream's parameters
// (the AudioSpecificConfig, rate and channels) come with the SDP or the
// file's header, so audio adds no time to the probe, only the audio frames
// read meanwhile (about 25 small ones). Nor are times needed: the demuxer
// of an RTSP session with two streams gives none before the session's
// first sender report, and would otherwise go on reading (and holding)
// packets until one came, up to max_ts_probe frames of every stream.
constexpr const char *kProbeSize = "1000000";       // bytes
constexpr const char *kAnalyzeDuration = "2000000";  // microseconds
constexpr const char *kFpsProbeSize = "3";          // frames
constexpr const char *kMaxTsProbe = "0";            // frames waited for a first timestamp
}  // namespace

bool ProbeTurns::Take(const std::atomic<bool> &stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The stop flag is not this object's: look at it every 50 ms.
    while (taken_ >= kSlots) {
        if (stop.load(std::memory_order_relaxed)) return false;
        freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++taken_;
    return true;
}

void ProbeTurns::Give() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --taken_;
    }
    freed_.notify_one();
}

void ProbeTurns::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++holds_;
}

bool ProbeTurns::LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    return --holds_ == 0;
}

int Input::Interrupted(void *self) {
    Input &input = *static_cast<Input *>(self);
    if (input.stop_.load(std::memory_order_relaxed)) return 1;
    if (input.poll_) input.poll_(input.pollOpaque_);
    if (std::chrono::steady_clock::now() < input.deadline_) return 0;
    input.timedOut_ = true;
    return 1;
}

// Goes before each blocking call: it clears the timeout mark of the previous call, which Describe
// would otherwise report again, and starts a new deadline.
void Input::Arm(std::chrono::steady_clock::duration wait) {
    timedOut_ = false;
    deadline_ = std::chrono::steady_clock::now() + wait;
}

// Quoting timeout_ is right because the calls described here were armed with it; %g prints 10 as
// "10" and 0.5 as "0.5".
std::string Input::Describe(int error, const char *what) const {
    if (timedOut_) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(timeout_).count());
        return std::string(what) + ": no answer for " + seconds + " s";
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return std::string(what) + ": " + text;
}

std::string Input::Open(const Settings &settings) {
    Close();
    timeout_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(settings.timeoutSeconds));
    context_ = avformat_alloc_context();
    if (!context_) return "out of memory";
    context_->interrupt_callback.callback = &Input::Interrupted;
    context_->interrupt_callback.opaque = this;

    AVDictionary *options = nullptr;
    if (!settings.isFile) {
        av_dict_set(&options, "rtsp_transport", settings.udp ? "udp" : "tcp", 0);
        av_dict_set(&options, "allowed_media_types", settings.audio ? "video+audio" : "video", 0);
        if (settings.audio) av_dict_set(&options, "max_ts_probe", kMaxTsProbe, 0);
    }
    av_dict_set(&options, "probesize", kProbeSize, 0);
    av_dict_set(&options, "analyzeduration", kAnalyzeDuration, 0);
    av_dict_set(&options, "fpsprobesize", kFpsProbeSize, 0);
    resolveFailure.clear();
    Arm(timeout_);
    int error = avformat_open_input(&context_, settings.input.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (error < 0) {
        // avformat_open_input freed the context.
        if (stop_) return "stopped";
        if (error == AVERROR(EIO) && !resolveFailure.empty()) return "cannot open: " + resolveFailure;
        return Describe(error, "cannot open");
    }
    if (turns_ && !turns_->Take(stop_)) {
        Close();
        return "stopped";
    }
    Arm(timeout_);
    error = avformat_find_stream_info(context_, nullptr);
    if (turns_) turns_->Give();
#if defined(__GLIBC__)
    // The probe's pictures are freed now, but once a camera has freed such
    // blocks glibc serves blocks of that size from its heaps instead of
    // mapping them, and a heap keeps what is freed inside it: give it back.
    malloc_trim(0);
#endif
    if (error < 0) {
        const std::string reason = Describe(error, "no stream information");
        Close();
        return reason;
    }
    streamIndex_ = av_find_best_stream(context_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (streamIndex_ < 0) {
        Close();
        return "no video stream";
    }
    const AVCodecID codec = context_->streams[streamIndex_]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
        Close();
        return std::string("the video is ") + avcodec_get_name(codec) + ", not H.264 or H.265: not taken";
    }
    audioIndex_ = otherAudioIndex_ = -1;
    audioCodec_ = "none";
    if (settings.audio) {
        const int audio = av_find_best_stream(context_, AVMEDIA_TYPE_AUDIO, -1, streamIndex_, nullptr, 0);
        if (audio >= 0) {
            const AVCodecID audioCodec = context_->streams[audio]->codecpar->codec_id;
            audioCodec_ = avcodec_get_name(audioCodec);
            (audioCodec == AV_CODEC_ID_AAC ? audioIndex_ : otherAudioIndex_) = audio;
        }
    }
    for (unsigned i = 0; i < context_->nb_streams; ++i) {
        const int index = static_cast<int>(i);
        if (index != streamIndex_ && index != audioIndex_ && index != otherAudioIndex_)
            context_->streams[i]->discard = AVDISCARD_ALL;
    }
    return std::string();
}

Input::Result Input::Read(AVPacket *packet, std::string *reason) {
    for (;;) {
        Arm(timeout_);
        const int error = av_read_frame(context_, packet);
        if (stop_) {
            av_packet_unref(packet);
            return Result::Stopped;
        }
        if (error == AVERROR(EAGAIN)) continue;
        if (error == AVERROR_EOF) return Result::EndOfFile;
        if (error < 0) {
            *reason = Describe(error, "read failed");
            return Result::Failed;
        }
        if (packet->stream_index == streamIndex_) return Result::Unit;
        if (packet->stream_index == audioIndex_) return Result::Audio;
        if (packet->stream_index == otherAudioIndex_) return Result::OtherAudio;
        av_packet_unref(packet);
    }
}

bool Input::Rewind(std::string *reason) {
    Arm(timeout_);
    // With stream index -1 the seek target is in AV_TIME_BASE units, the same as start_time.
    const int64_t start = context_->start_time == AV_NOPTS_VALUE ? 0 : context_->start_time;
    const int error = av_seek_frame(context_, -1, start, AVSEEK_FLAG_BACKWARD);
    if (error < 0) {
        *reason = Describe(error, "cannot go back to the start");
        return false;
    }
    return true;
}

void Input::Close() {
    if (!context_) return;
    Arm(kCloseWait);
    avformat_close_input(&context_);
    streamIndex_ = audioIndex_ = otherAudioIndex_ = -1;
}

const AVStream *Input::stream() const {
    return context_ && streamIndex_ >= 0 ? context_->streams[streamIndex_] : nullptr;
}

const AVStream *Input::audioStream() const {
    return context_ && audioIndex_ >= 0 ? context_->streams[audioIndex_] : nullptr;
}

}  // namespace camera

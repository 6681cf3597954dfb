// camera_plugin.cpp - camera.so: one camera on the bus. Each copy of the
// library (cam1.so, cam2.so, ...) is one camera with its own identifier, so
// that the core admits each camera's stream runs on their own. The copy
// reads <its stem>.xml from the core's working directory in Load, reads the
// camera (RTSP) or a video file (paced by its timestamps, looped) with
// libavformat on the worker thread, and raises every access unit of the
// video stream, and every frame of an AAC audio stream beside it while the
// video is accepted, as docs/video-stream.md says: stream copy, no decoding.
//
// Threads (see plugin_abi.h): Load, Open, Close and Unload on the core's
// main thread; the reading on the worker thread (IOCTL code 1) until Close;
// status packets (IOCTL code 4) on the core's I/O thread. Load writes the
// settings before any thread of this plugin starts; they are read-only
// afterwards. stateMutex guards what Open and Close tell the worker,
// countersMutex the counters and the state that status packets report. The
// worker thread carries the camera's identifier in its name while it reads,
// for FFmpeg's log callback (see "FFmpeg's messages" below).
#include <dvrcore/plugin_helpers.h>
#include <dvrcore/state_event.h>
#include <dvrcore/video_stream.h>

#include "input.h"
#include "settings.h"
#include "shown.h"
#include "state.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

// Any copy's FFmpeg log callback hands a message of this camera's worker
// thread to this copy: `id` is the identifier the thread's name carries.
// Returns 1 when this copy is that camera (and has taken the message), else
// 0. Runs on the camera's worker thread. Exported, so that the copy whose
// callback is installed finds it with dlsym.
extern "C" __attribute__((visibility("default"))) int DvrCameraFfmpegMessage(uint32_t id, int level,
                                                                              const char *component,
                                                                              const char *text);
// The identifier of this copy's camera once its Open succeeded, else 0: a
// copy that opens looks for the opened ones with it. Any thread.
extern "C" __attribute__((visibility("default"))) uint32_t DvrCameraOpenedId(void);
// The turns at probing this copy holds (camera::ProbeTurns, input.h), or
// null outside its Open..Unload: a copy that opens takes those of one that
// holds them. The 1 is the object's layout. Main thread.
extern "C" __attribute__((visibility("default"))) void *DvrCameraProbeTurns1(void);

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <time.h>

namespace {

camera::ProbeTurns *probeTurns = nullptr;  // held from Open (before the worker starts) to Unload

using Clock = std::chrono::steady_clock;

constexpr double kFirstBackoffSeconds = 0.5;  // doubled after every failed attempt, up to reconnectMax
// How long Close waits for the worker to leave (it polls the flag every 100 ms).
constexpr auto kCloseWait = std::chrono::seconds(2);
// A file source more than this late re-anchors its pacing instead of catching up.
constexpr auto kMaxPacingLag = std::chrono::seconds(1);
// State events (<dvrcore/state_event.h>): one when a field that is not a
// rate changes, else one every interval while the state differs from the
// last one raised; never two closer than a tenth of a second.
constexpr auto kStateInterval = std::chrono::seconds(DVR_STATE_INTERVAL_SECONDS);
constexpr auto kStateSpacing = std::chrono::milliseconds(100);
// A file's audio frames read ahead of the held video unit, at most (about
// 5 s of 48 kHz AAC): more, and the oldest is raised without waiting for
// the video (a file whose audio is far ahead of its video).
constexpr size_t kMaxPendingAudio = 256;

// Why a unit that was read was not raised.
enum Drop {
    kDropWaiting,
    kDropNotStarted,
    kDropRunLimit,
    kDropThrottled,
    kDropNoMemory,
    kDropRefused,
    kDropNoPicture,
    kDropKinds
};
const char *const kDropNames[kDropKinds] = {"waiting", "notStarted", "runLimit", "throttled",
                                            "noMemory", "refused",    "noPicture"};

struct Counters {
    uint64_t read = 0;    // units of the video stream read, dropped ones included
    uint64_t raised = 0;  // units the core accepted
    uint64_t bytes = 0;   // access-unit bytes read
    uint64_t dropped[kDropKinds] = {};
    uint64_t outages = 0;     // times the camera went away (or was not there at the start)
    uint64_t reconnects = 0;  // times it came back
    const char *audio = "none";  // the last connection's audio: "aac", "none" or the codec not taken
    uint64_t audioRead = 0;      // audio frames read (of any codec)
    uint64_t audioRaised = 0;    // audio frames the core accepted
    uint64_t audioDropped = 0;   // read and not raised: the video was dropped, or the codec is not taken
    uint64_t statesRaised = 0;   // state events the core accepted
    uint64_t statesRefused = 0;  // state events it refused (any nonzero result)
};

// Written in Load, before the worker starts; read-only afterwards.
PluginEventCallback raiseEvent;
std::string libraryFile;  // "cam1.so"
camera::SettingsFile settingsFile;
bool networkStarted = false;

// What Open and Close tell the worker.
std::mutex stateMutex;
std::condition_variable stateChanged;
bool opened = false;  // guarded by stateMutex: Open accepted the settings
bool closed = false;  // guarded by stateMutex: Close was called
std::atomic<bool> stopping{false};  // set with closed; polled by libavformat's interrupt callback
bool working = false;  // guarded by stateMutex: the worker is in Ingest::Run

std::mutex countersMutex;
Counters counters;              // guarded by countersMutex
const char *state = "loaded";  // guarded by countersMutex: loaded, unopened, connecting, streaming,
                               // reconnecting, closed

const camera::Settings &settings() { return settingsFile.settings; }

// A log line from this camera (once Load has its identifier).
void Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint32_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    dvr_vlog(raiseEvent, settings().id, level, format, arguments);
    va_end(arguments);
}

using camera::Shown;

void SetState(const char *now) {
    std::lock_guard<std::mutex> lock(countersMutex);
    state = now;
}

// One line of key=value pairs; the URL last, as it may hold spaces.
std::string StatusText() {
    Counters snapshot;
    const char *stateNow;
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        snapshot = counters;
        stateNow = state;
    }
    uint64_t dropped = 0;
    for (const uint64_t count : snapshot.dropped) dropped += count;
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(settings().id));
    std::string text = "camera=" + settings().name + " id=" + id + " state=" + stateNow +
                       " read=" + std::to_string(snapshot.read) + " raised=" + std::to_string(snapshot.raised) +
                       " bytes=" + std::to_string(snapshot.bytes) + " dropped=" + std::to_string(dropped);
    for (int i = 0; i < kDropKinds; ++i)
        text += std::string(" dropped.") + kDropNames[i] + "=" + std::to_string(snapshot.dropped[i]);
    text += " outages=" + std::to_string(snapshot.outages) + " reconnects=" + std::to_string(snapshot.reconnects) +
            " audio=" + snapshot.audio + " audio.read=" + std::to_string(snapshot.audioRead) +
            " audio.raised=" + std::to_string(snapshot.audioRaised) +
            " audio.dropped=" + std::to_string(snapshot.audioDropped) +
            " states.raised=" + std::to_string(snapshot.statesRaised) +
            " states.refused=" + std::to_string(snapshot.statesRefused) + " url=" + Shown(settings().url);
    return text;
}

// Sleeps for `wait`; false at once when Close has been called.
bool WaitUnlessClosed(Clock::duration wait) {
    std::unique_lock<std::mutex> lock(stateMutex);
    return !stateChanged.wait_for(lock, wait, [] { return closed; });
}

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct PacketFree {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// True when the Annex B packet's first slice continues a picture begun in an
// earlier packet (H.264: first_mb_in_slice is not 0; H.265:
// first_slice_segment_in_pic_flag is 0). False when it starts a picture,
// holds no slice, or is not Annex B (an MP4 sample is a whole picture).
bool ContinuesPicture(const AVPacket &packet, AVCodecID codec) {
    const uint8_t *data = packet.data;
    const size_t size = static_cast<size_t>(std::max(packet.size, 0));
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const size_t nal = i + 3;
        if (codec == AV_CODEC_ID_HEVC) {
            if (nal + 2 >= size) return false;
            const int type = (data[nal] >> 1) & 0x3F;
            if (type <= 31) return (data[nal + 2] & 0x80) == 0;
        } else {
            const int type = data[nal] & 0x1F;
            if (type == 1 || type == 5) {
                // first_mb_in_slice, ue(v): zero only when its first bit is 1
                if (nal + 1 >= size) return false;
                return (data[nal + 1] & 0x80) == 0;
            }
        }
        i = nal - 1;
    }
    return false;
}

// True unless the packet is an Annex B byte stream (`annexB`: its stream's
// parameters are, or it has none) whose NAL units hold no slice: an access
// unit delimiter, parameter sets or SEI alone, as a camera's stream that
// ends between the delimiter of a picture and its slices leaves them. A
// length-prefixed packet (an MP4 sample) is a whole picture.
bool HoldsPicture(const AVPacket &packet, AVCodecID codec, bool annexB) {
    if (!annexB) return true;
    const uint8_t *data = packet.data;
    const size_t size = static_cast<size_t>(std::max(packet.size, 0));
    bool startCode = false;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        startCode = true;
        const size_t nal = i + 3;
        const int type = codec == AV_CODEC_ID_HEVC ? (data[nal] >> 1) & 0x3F : data[nal] & 0x1F;
        if (codec == AV_CODEC_ID_HEVC ? type <= 31 : type >= 1 && type <= 5) return true;
        i = nal - 1;
    }
    return !startCode;  // no start code at all: not Annex B after all
}

int64_t WallClockUs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// FFmpeg's messages on this camera's worker thread that were already logged
// since a unit last arrived: a message repeated at every attempt of an
// outage is logged once per outage. Worker thread only.
std::set<std::string> ffmpegSeen;

// The reading, on the worker thread: connection attempts with backoff,
// outages, access units assembled from the demuxer's packets, pacing of
// files, and raising the units. Owned and used by that thread alone.
//
// An access unit is assembled from the demuxer's packets: a camera that
// sends a picture as several slices, each with its parameter sets in front,
// makes the demuxer's parser cut the picture into one packet per slice, all
// with the picture's timestamps. The latest packet is held until the next
// one arrives: a next packet with the same DTS and PTS (the DTS known) is
// appended to it; any other raises the held unit first. The first packet of
// an RTSP session may come without timestamps: a packet that follows one
// without a DTS is appended when its first slice continues the picture
// (ContinuesPicture), and the unit takes its timestamps. So a unit is raised
// one packet late, when the next picture's first packet arrives (at once at
// the end of a file, and at a read failure, as the unit is complete then);
// the unit held at Close is dropped and counted.
//
// Audio frames (AAC) are not held: from a camera each is raised as it is
// read, while the video is accepted (from a keyframe the core accepted to
// the next refusal or the end of the connection), and dropped otherwise. A
// file's frames are read interleaved with its pictures and raised when
// their time comes: a frame read while a unit is held (its next packet not
// read yet) waits in pendingAudio_ and goes before the held unit when it is
// due before it, so that neither waits for the other.
//
// The camera's state (<dvrcore/state_event.h>, state.h) is raised from
// here too, on the worker thread, by PollState: at once (a tenth of a
// second after the previous state at the soonest) when a field that is not
// a rate changed (connected, outages, the picture size or the codec), and
// otherwise an interval after the previous state when it differs from it
// (the rates). PollState runs after every packet read, from libavformat's
// interrupt callback while a connection or a read waits (at least every
// 100 ms), and between the slices of every wait (Wait), so that it never
// waits for the video and the video never waits for it: a raise copies
// about 150 bytes.
class Ingest {
public:
    Ingest() : held_(av_packet_alloc()) {}
    void Run();

private:
    void PollState();
    static void PollStateOf(void *self) { static_cast<Ingest *>(self)->PollState(); }
    camera::State CurrentState(Clock::time_point now) const;
    void RaiseState(const camera::State &state, Clock::time_point now);
    void RaiseClosingState();
    Clock::time_point NextStateLook() const;
    void StreamFound(const AVStream &stream);
    bool Wait(Clock::duration wait);

    std::string Stream(camera::Input &input, AVPacket *packet);
    void Arrived();
    void Take(AVPacket *packet, const AVStream &stream);
    bool RaiseHeld(const AVStream &stream);
    void DropPictureless();
    bool AnnexB() const;
    void DropHeld();
    void StartRun(const AVStream &stream, bool restart);
    bool Pace(const AVPacket &packet, const AVStream &stream);
    bool WaitForTime(const AVPacket &packet, const AVStream &stream);
    void Deliver(const AVPacket &packet, const AVStream &stream, int64_t wallClockUs);
    void Lose(Drop reason);
    void TakeAudio(AVPacket *packet);
    bool RaisePendingAudio(size_t count);
    void DropPendingAudio();
    void DeliverAudio(const AVPacket &packet, int64_t wallClockUs);
    void LoseAudio();

    uint32_t sequence_ = 0;
    bool raisedAny_ = false;
    bool dropping_ = true;  // until the next keyframe
    Drop dropReason_ = kDropWaiting;
    bool discontinuity_ = false;  // the next unit raised follows lost units or a restart
    std::vector<uint8_t> extradata_;
    std::vector<uint8_t> buffer_;
    // The access unit being assembled (see the class comment).
    std::unique_ptr<AVPacket, PacketFree> held_;
    bool holding_ = false;
    int64_t heldWallClockUs_ = 0;  // when its first packet was read
    bool pictureless_ = false;     // a unit without a picture was dropped on this connection
    // Outages: one from the first failure until a unit arrives again.
    bool inOutage_ = false;
    bool arrived_ = false;  // a unit arrived on the current connection
    Clock::time_point outageStart_;
    double backoff_ = kFirstBackoffSeconds;
    // Pacing of a file: packet timestamps (in microseconds, for the video
    // and the audio alike) mapped onto the steady clock.
    bool paced_ = false;
    bool continueLoop_ = false;  // the next pass of the file follows the previous one
    int64_t firstTimestampUs_ = 0;
    Clock::time_point origin_;
    Clock::time_point passEnd_;  // the end of the latest packet paced (its time and duration)
    // Audio: the AAC stream of the current connection, or nullptr.
    const AVStream *audio_ = nullptr;
    uint32_t audioSequence_ = 0;
    bool audioRaisedAny_ = false;
    bool audioDiscontinuity_ = false;  // the next audio unit raised follows lost ones or a restart
    std::string audioLogged_;          // the codec not taken that was last named in the log
    std::vector<uint8_t> audioExtradata_;
    std::deque<std::unique_ptr<AVPacket, PacketFree>> pendingAudio_;  // a file's, read ahead
    // The state on the bus (see the class comment).
    camera::RateWindow rates_;  // the units read
    bool connected_ = false;    // from the first unit of a connection until the camera is lost
    int width_ = 0, height_ = 0;
    const char *codec_ = nullptr;  // "H264", "H265"; null until a stream was found
    bool stateDirty_ = true;       // a field that is not a rate changed since the last state
    bool stateRaised_ = false;
    Clock::time_point stateAt_;   // when the last state was raised
    Clock::time_point stateDue_;  // when the rates are looked at again
    std::string lastState_;       // its payload
};

// The state now.
camera::State Ingest::CurrentState(Clock::time_point now) const {
    camera::State state;
    state.connected = connected_;
    rates_.Rates(now, &state.framesPerSecond, &state.bitrate);
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        state.outages = counters.outages;
    }
    state.width = width_;
    state.height = height_;
    state.codec = codec_;
    return state;
}

// Raises `state` (a refusal is counted, and the camera goes on).
void Ingest::RaiseState(const camera::State &state, Clock::time_point now) {
    // At most 31 bytes of name, six each escaped, and the fields: well
    // within DVR_STATE_MAX_LENGTH.
    const std::string json = camera::StateJson(settings().name, state);
    const int32_t result = dvr_raise_event(raiseEvent, settings().id, DVR_STATE_EVENT_CLASS, DVR_STATE_EVENT_TYPE,
                                           json.c_str(), static_cast<uint32_t>(json.size() + 1));  // copied
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        ++(result == DVR_RESULT_OK ? counters.statesRaised : counters.statesRefused);
    }
    lastState_ = json;
    stateAt_ = now;
    stateDue_ = now + kStateInterval;
    stateDirty_ = false;
    stateRaised_ = true;
}

// Raises the state when it is due (see the class comment). Not once Close
// has come: the closing state is the last.
void Ingest::PollState() {
    if (stopping.load(std::memory_order_relaxed)) return;
    const Clock::time_point now = Clock::now();
    if (!stateDirty_ && now < stateDue_) return;
    if (stateRaised_ && now < stateAt_ + kStateSpacing) return;  // ten a second at most
    const camera::State state = CurrentState(now);
    if (!stateDirty_ && camera::StateJson(settings().name, state) == lastState_) {
        stateDue_ = now + kStateInterval;  // the same as the last one: look again later
        return;
    }
    RaiseState(state, now);
}

// When PollState may raise next.
Clock::time_point Ingest::NextStateLook() const {
    const Clock::time_point spaced = stateRaised_ ? stateAt_ + kStateSpacing : Clock::time_point();
    return stateDirty_ ? spaced : std::max(spaced, stateDue_);
}

// Close came: the last state, with "closed":true (a tenth of a second after
// the previous one at the soonest).
void Ingest::RaiseClosingState() {
    connected_ = false;
    Clock::time_point now = Clock::now();
    if (stateRaised_ && now < stateAt_ + kStateSpacing) {
        std::this_thread::sleep_for(stateAt_ + kStateSpacing - now);
        now = Clock::now();
    }
    camera::State state = CurrentState(now);
    state.closed = true;
    RaiseState(state, now);
}

// A connection (or a file's pass) found its video stream: its picture size
// and codec are the state's.
void Ingest::StreamFound(const AVStream &stream) {
    const AVCodecParameters &parameters = *stream.codecpar;
    const char *codec = parameters.codec_id == AV_CODEC_ID_HEVC ? "H265" : "H264";
    const int width = parameters.width > 0 && parameters.height > 0 ? parameters.width : 0;
    const int height = width > 0 ? parameters.height : 0;
    if (codec_ && std::strcmp(codec, codec_) == 0 && width == width_ && height == height_) return;
    codec_ = codec;
    width_ = width;
    height_ = height;
    stateDirty_ = true;
}

// Sleeps for `wait` as WaitUnlessClosed does (false at once when Close has
// been called), waking for the state when it is due.
bool Ingest::Wait(Clock::duration wait) {
    const Clock::time_point end = Clock::now() + wait;
    for (;;) {
        const Clock::time_point until = std::min(end, NextStateLook());
        if (!WaitUnlessClosed(until - Clock::now())) return false;
        PollState();
        if (until >= end) return true;
    }
}

void Ingest::Run() {
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [] { return opened || closed; });
        if (!opened) return;  // Open refused the settings, or Close came first
    }
    const camera::Settings &config = settings();
    camera::Input input(stopping, probeTurns);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet || !held_) {
        Log(DVR_LEVEL_ERROR, "camera %s: out of memory", config.name.c_str());
        return;
    }
    input.SetPoll(&Ingest::PollStateOf, this);
    PollState();  // the first state: not connected yet
    bool everOpen = false;
    while (!stopping) {
        SetState(inOutage_ ? "reconnecting" : "connecting");
        std::string reason = input.Open(config);
        if (stopping) break;
        if (reason.empty()) {
            arrived_ = false;
            const char *audio = input.audioCodec();
            {
                std::lock_guard<std::mutex> lock(countersMutex);
                counters.audio = audio;
            }
            const bool otherAudio = std::strcmp(audio, "aac") != 0 && std::strcmp(audio, "none") != 0;
            if (otherAudio && audioLogged_ != audio)
                Log(DVR_LEVEL_NOTICE, "camera %s: audio is %s, not AAC: not taken", config.name.c_str(), audio);
            audioLogged_ = otherAudio ? audio : "";
            audio_ = input.audioStream();
            StreamFound(*input.stream());
            StartRun(*input.stream(), everOpen);
            everOpen = true;
            reason = Stream(input, packet.get());
            DropPendingAudio();  // none but at Close
            audio_ = nullptr;
            input.Close();
            if (stopping) break;
        }
        if (!inOutage_) {
            inOutage_ = true;
            outageStart_ = Clock::now();
            {
                std::lock_guard<std::mutex> lock(countersMutex);
                ++counters.outages;
            }
            connected_ = false;
            stateDirty_ = true;
            Log(DVR_LEVEL_WARNING, "camera %s: lost %s: %s; reconnecting", config.name.c_str(),
                Shown(config.url).c_str(), reason.c_str());
        }
        SetState("reconnecting");
        PollState();
        if (!Wait(Seconds(backoff_))) break;
        backoff_ = std::min(backoff_ * 2, config.reconnectMaxSeconds);
    }
    input.Close();
    SetState("closed");
    RaiseClosingState();
}

// The first unit of a connection arrived: only now is the camera back (a
// camera that answers RTSP and sends nothing is still away).
void Ingest::Arrived() {
    arrived_ = true;
    pictureless_ = false;
    connected_ = true;
    stateDirty_ = true;
    backoff_ = kFirstBackoffSeconds;
    if (inOutage_) {
        const double away = std::chrono::duration<double>(Clock::now() - outageStart_).count();
        {
            std::lock_guard<std::mutex> lock(countersMutex);
            ++counters.reconnects;
        }
        Log(DVR_LEVEL_NOTICE, "camera %s: back after %.1f s", settings().name.c_str(), away);
        inOutage_ = false;
        ffmpegSeen.clear();
    }
    SetState("streaming");
}

// Reads until the input fails (returns why) or Close (returns "").
std::string Ingest::Stream(camera::Input &input, AVPacket *packet) {
    const AVStream &stream = *input.stream();
    // Audio alone does not keep a camera: its video may not be silent
    // longer than the timeout either. (A file's packets come in their time.)
    const Clock::duration videoSilence = Seconds(settings().timeoutSeconds);
    Clock::time_point lastVideo = Clock::now();
    for (;;) {
        PollState();
        std::string reason;
        const camera::Input::Result result = input.Read(packet, &reason);
        if ((result == camera::Input::Result::Audio || result == camera::Input::Result::OtherAudio) &&
            !settings().isFile && Clock::now() - lastVideo > videoSilence) {
            av_packet_unref(packet);  // read and dropped
            if (result == camera::Input::Result::Audio) ++audioSequence_;
            LoseAudio();
            RaiseHeld(stream);
            if (!RaisePendingAudio(pendingAudio_.size())) return std::string();
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", settings().timeoutSeconds);
            return std::string("read failed: audio but no video for ") + seconds + " s";
        }
        switch (result) {
        case camera::Input::Result::Unit:
            lastVideo = Clock::now();
            if (!arrived_) Arrived();
            Take(packet, stream);
            if (stopping) {
                DropHeld();
                return std::string();
            }
            break;
        case camera::Input::Result::Audio:
            TakeAudio(packet);
            if (stopping) {
                DropHeld();
                return std::string();
            }
            break;
        case camera::Input::Result::OtherAudio: {
            av_packet_unref(packet);
            std::lock_guard<std::mutex> lock(countersMutex);
            ++counters.audioRead;
            ++counters.audioDropped;
            break;
        }
        case camera::Input::Result::EndOfFile:
            if (!RaiseHeld(stream) || !RaisePendingAudio(pendingAudio_.size())) {
                DropHeld();
                return std::string();
            }
            if (!settings().isFile) return "the camera ended the stream";
            if (!input.Rewind(&reason)) return reason;
            continueLoop_ = true;
            StartRun(stream, true);  // the same source from its start again
            break;
        case camera::Input::Result::Failed:
            // complete: nothing more of it can come
            if (RaiseHeld(stream)) RaisePendingAudio(pendingAudio_.size());
            return reason;
        case camera::Input::Result::Stopped:
            DropHeld();
            return std::string();
        }
    }
}

// A packet of the video stream: appended to the held unit when it is more of
// the same picture, else the held unit is raised and the packet held.
// Consumes `packet`.
void Ingest::Take(AVPacket *packet, const AVStream &stream) {
    AVPacket &held = *held_;
    const bool sameTime = holding_ && held.dts != AV_NOPTS_VALUE && packet->dts == held.dts && packet->pts == held.pts;
    const bool untimedStart =
        holding_ && held.dts == AV_NOPTS_VALUE && ContinuesPicture(*packet, stream.codecpar->codec_id);
    // A delimiter or parameters that came as a packet of their own belong
    // to the picture that follows them.
    const bool noPicture = holding_ && !sameTime && !untimedStart && !HoldsPicture(held, stream.codecpar->codec_id, AnnexB());
    if (sameTime || untimedStart || noPicture) {
        if (untimedStart || noPicture) {
            held.pts = packet->pts;
            held.dts = packet->dts;
        }
        const int size = held.size;
        if (packet->size > 0 && av_grow_packet(&held, packet->size) == 0)
            std::memcpy(held.data + size, packet->data, static_cast<size_t>(packet->size));
        held.flags |= packet->flags;
        size_t sideSize = 0;
        const uint8_t *side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        if (side && sideSize > 0) extradata_.assign(side, side + sideSize);
        av_packet_unref(packet);
        return;
    }
    if (holding_ && !RaiseHeld(stream)) {  // Close came while a file's unit waited for its time
        av_packet_unref(packet);
        return;
    }
    size_t sideSize = 0;
    const uint8_t *side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    if (side && sideSize > 0) extradata_.assign(side, side + sideSize);
    av_packet_unref(&held);
    av_packet_move_ref(&held, packet);
    holding_ = true;
    heldWallClockUs_ = WallClockUs();
}

// Raises the held unit, if any (a file's when its time has come). False
// when Close came while it waited: the unit is still held then.
bool Ingest::RaiseHeld(const AVStream &stream) {
    if (!holding_) return true;
    if (!HoldsPicture(*held_, stream.codecpar->codec_id, AnnexB())) {
        DropPictureless();
        return true;
    }
    if (!Pace(*held_, stream)) return false;
    Deliver(*held_, stream, settings().isFile ? WallClockUs() : heldWallClockUs_);
    av_packet_unref(held_.get());
    holding_ = false;
    return true;
}

// The stream ended (or failed) while the held unit had no picture yet: it
// is no access unit and is dropped (counted as read and as dropped.noPicture,
// with no sequence number of its own), said once a connection.
void Ingest::DropPictureless() {
    const int size = std::max(held_->size, 0);
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.read;
        counters.bytes += static_cast<uint64_t>(size);
        ++counters.dropped[kDropNoPicture];
    }
    if (!pictureless_) {
        pictureless_ = true;
        Log(DVR_LEVEL_NOTICE,
            "camera %s: the stream ended before the slices of a picture: its first %d bytes (no slice) were dropped",
            settings().name.c_str(), size);
    }
    av_packet_unref(held_.get());
    holding_ = false;
}

// The packets of the stream are an Annex B byte stream: its parameters
// are (they start with a start code), or there are none.
bool Ingest::AnnexB() const { return extradata_.empty() || extradata_[0] == 0; }

// Close came: the held unit is read but never raised.
void Ingest::DropHeld() {
    if (!holding_) return;
    ++sequence_;
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.read;
        counters.bytes += static_cast<uint64_t>(std::max(held_->size, 0));
        ++counters.dropped[kDropRefused];
    }
    av_packet_unref(held_.get());
    holding_ = false;
}

// A new connection, or a file from its start: wait for a keyframe; after a
// restart the next unit raised says so.
void Ingest::StartRun(const AVStream &stream, bool restart) {
    const AVCodecParameters &parameters = *stream.codecpar;
    extradata_.assign(parameters.extradata, parameters.extradata + std::max(parameters.extradata_size, 0));
    dropping_ = true;
    dropReason_ = kDropWaiting;
    if (restart && raisedAny_) discontinuity_ = true;
    if (restart && audioRaisedAny_) audioDiscontinuity_ = true;
    paced_ = false;
}

// A packet's decoding time (else its presentation time) in microseconds,
// or AV_NOPTS_VALUE.
int64_t TimeUs(const AVPacket &packet, const AVStream &stream) {
    const int64_t timestamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    return timestamp == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                       : av_rescale_q(timestamp, stream.time_base, AVRational{1, 1000000});
}

// A file is read in real time: each video unit waits until its decoding
// time has come, measured from the first packet of the pass; the audio
// read ahead that is due before it is raised first. False when Close came.
bool Ingest::Pace(const AVPacket &packet, const AVStream &stream) {
    if (!settings().isFile) return true;
    const int64_t time = TimeUs(packet, stream);
    size_t due = 0;
    while (due < pendingAudio_.size()) {
        const int64_t audioTime = TimeUs(*pendingAudio_[due], *audio_);
        if (time != AV_NOPTS_VALUE && audioTime != AV_NOPTS_VALUE && audioTime > time) break;
        ++due;
    }
    return RaisePendingAudio(due) && WaitForTime(packet, stream);
}

// Waits until a file's packet is due (see Pace); false when Close came.
bool Ingest::WaitForTime(const AVPacket &packet, const AVStream &stream) {
    if (!settings().isFile) return true;
    const int64_t time = TimeUs(packet, stream);
    if (time == AV_NOPTS_VALUE) return true;
    const Clock::time_point now = Clock::now();
    if (!paced_) {
        paced_ = true;
        firstTimestampUs_ = time;
        // The next pass starts one frame after the last unit of the previous one.
        origin_ = continueLoop_ ? passEnd_ : now;
        continueLoop_ = false;
    }
    Clock::time_point target = origin_ + std::chrono::microseconds(std::max<int64_t>(time - firstTimestampUs_, 0));
    if (target + kMaxPacingLag < now) {  // far behind (a stall): go on from here, do not rush
        origin_ += now - target;
        target = now;
    }
    const int64_t durationUs =
        packet.duration > 0 ? av_rescale_q(packet.duration, stream.time_base, AVRational{1, 1000000}) : 0;
    passEnd_ = std::max(passEnd_, target + std::chrono::microseconds(durationUs));
    return target <= now || Wait(target - now);
}

// An audio frame of the AAC stream; consumes `packet`. From a camera it is
// raised (or dropped) at once; a file's is raised when its time comes,
// after the held unit when that is due first (see the class comment).
void Ingest::TakeAudio(AVPacket *packet) {
    if (!settings().isFile) {
        DeliverAudio(*packet, WallClockUs());
        av_packet_unref(packet);
        return;
    }
    std::unique_ptr<AVPacket, PacketFree> frame(av_packet_alloc());
    if (!frame) {  // out of memory: read and lost
        ++audioSequence_;
        LoseAudio();
        av_packet_unref(packet);
        return;
    }
    av_packet_move_ref(frame.get(), packet);
    pendingAudio_.push_back(std::move(frame));
    if (!holding_) {
        RaisePendingAudio(pendingAudio_.size());
    } else if (pendingAudio_.size() > kMaxPendingAudio) {
        RaisePendingAudio(1);
    }
}

// Raises the first `count` audio frames read ahead, each when its time
// comes. False when Close came (the rest stay pending).
bool Ingest::RaisePendingAudio(size_t count) {
    for (; count > 0 && !pendingAudio_.empty(); --count) {
        if (!WaitForTime(*pendingAudio_.front(), *audio_)) return false;
        DeliverAudio(*pendingAudio_.front(), WallClockUs());
        pendingAudio_.pop_front();
    }
    return true;
}

// Close came, or the connection ended: the frames read ahead are lost.
void Ingest::DropPendingAudio() {
    for (; !pendingAudio_.empty(); pendingAudio_.pop_front()) {
        ++audioSequence_;
        LoseAudio();
    }
}

void Ingest::LoseAudio() {
    std::lock_guard<std::mutex> lock(countersMutex);
    ++counters.audioRead;
    ++counters.audioDropped;
    if (audioRaisedAny_) audioDiscontinuity_ = true;
}

// The AudioSpecificConfig and the raw frame of an ADTS frame (an AAC
// stream without extradata, as MPEG-TS carries it): false when `data` is
// not one ADTS frame of one raw data block.
bool FromAdts(const uint8_t *data, size_t size, uint8_t config[2], size_t *headerSize) {
    if (size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return false;
    const size_t header = (data[1] & 0x01) ? 7 : 9;  // protection_absent: no CRC
    const unsigned profile = data[2] >> 6, rate = (data[2] >> 2) & 0x0F;
    const unsigned channels = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    const size_t length = (static_cast<size_t>(data[3] & 0x03) << 11) | (static_cast<size_t>(data[4]) << 3) |
                          (data[5] >> 5);
    if ((data[6] & 0x03) != 0 || length != size || size <= header || rate > 12) return false;
    const unsigned objectType = profile + 1;
    config[0] = static_cast<uint8_t>((objectType << 3) | (rate >> 1));
    config[1] = static_cast<uint8_t>(((rate & 1) << 7) | (channels << 3));
    *headerSize = header;
    return true;
}

// One audio frame, as the stream convention says: raised while the video
// is accepted, with the stream's AudioSpecificConfig; else dropped.
void Ingest::DeliverAudio(const AVPacket &packet, int64_t wallClockUs) {
    const uint32_t sequence = audioSequence_++;
    if (dropping_) {  // the video is not accepted now
        LoseAudio();
        return;
    }
    const AVCodecParameters &parameters = *audio_->codecpar;
    const uint8_t *data = packet.data;
    size_t dataSize = static_cast<size_t>(std::max(packet.size, 0));
    size_t sideSize = 0;
    const uint8_t *side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    if (side && sideSize > 0) {
        audioExtradata_.assign(side, side + sideSize);
    } else if (parameters.extradata_size > 0) {
        audioExtradata_.assign(parameters.extradata, parameters.extradata + parameters.extradata_size);
    } else {
        uint8_t config[2];
        size_t header = 0;
        if (FromAdts(data, dataSize, config, &header)) {
            audioExtradata_.assign(config, config + 2);
            data += header;
            dataSize -= header;
        }
    }
    if (audioExtradata_.empty() || dataSize == 0) {  // nothing a consumer could decode
        LoseAudio();
        return;
    }
    const size_t extraSize = audioExtradata_.size();

    dvr_audio_unit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.magic = DVR_AUDIO_MAGIC;
    unit.version = DVR_AUDIO_VERSION;
    unit.headerSize = sizeof unit;
    unit.codec = DVR_AUDIO_CODEC_AAC;
    unit.flags = DVR_AUDIO_FLAG_PARAMETERS | (audioDiscontinuity_ ? DVR_AUDIO_FLAG_DISCONTINUITY : 0u);
    unit.pts = packet.pts == AV_NOPTS_VALUE ? DVR_VIDEO_NO_TIMESTAMP : packet.pts;
    unit.dts = packet.dts == AV_NOPTS_VALUE ? DVR_VIDEO_NO_TIMESTAMP : packet.dts;
    unit.timeBaseNum = static_cast<uint32_t>(audio_->time_base.num);
    unit.timeBaseDen = static_cast<uint32_t>(audio_->time_base.den);
    unit.wallClockUs = wallClockUs;
    unit.sequence = sequence;
    unit.sampleRate = parameters.sample_rate > 0 ? static_cast<uint32_t>(parameters.sample_rate) : 0;
    const int channels = parameters.ch_layout.nb_channels;
    unit.channels = channels > 0 && channels <= 0xFFFF ? static_cast<uint16_t>(channels) : 0;
    unit.extradataSize = static_cast<uint32_t>(extraSize);
    unit.dataSize = static_cast<uint32_t>(dataSize);
    std::snprintf(unit.source, sizeof unit.source, "%s", settings().name.c_str());

    buffer_.resize(sizeof unit + extraSize + dataSize);
    std::memcpy(buffer_.data(), &unit, sizeof unit);
    std::memcpy(buffer_.data() + sizeof unit, audioExtradata_.data(), extraSize);
    std::memcpy(buffer_.data() + sizeof unit + extraSize, data, dataSize);

    // The core copies the payload: buffer_ is ours again.
    if (dvr_raise_event(raiseEvent, settings().id, DVR_CLASS_STREAM, DVR_AUDIO_EVENT_TYPE, buffer_.data(),
                        static_cast<uint32_t>(buffer_.size())) != DVR_RESULT_OK) {
        LoseAudio();
        return;
    }
    std::lock_guard<std::mutex> lock(countersMutex);
    ++counters.audioRead;
    ++counters.audioRaised;
    audioRaisedAny_ = true;
    audioDiscontinuity_ = false;
}

void Ingest::Lose(Drop reason) {
    std::lock_guard<std::mutex> lock(countersMutex);
    ++counters.dropped[reason];
}

// One access unit, as the video stream convention says: raised whole, or
// dropped with the rest of its group of pictures. `packet` is the whole
// unit; the codec parameters it brought are already in extradata_.
void Ingest::Deliver(const AVPacket &packet, const AVStream &stream, int64_t wallClockUs) {
    const uint32_t sequence = sequence_++;
    const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    const size_t dataSize = static_cast<size_t>(std::max(packet.size, 0));
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.read;
        counters.bytes += dataSize;
    }
    rates_.Add(Clock::now(), dataSize);
    if (dropping_ && !key) {
        Lose(dropReason_);
        if (raisedAny_) discontinuity_ = true;
        return;
    }

    const AVCodecParameters &parameters = *stream.codecpar;
    const size_t extraSize = key ? extradata_.size() : 0;
    dvr_video_unit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.magic = DVR_VIDEO_MAGIC;
    unit.version = DVR_VIDEO_VERSION;
    unit.headerSize = sizeof unit;
    unit.codec = parameters.codec_id == AV_CODEC_ID_HEVC ? DVR_VIDEO_CODEC_H265 : DVR_VIDEO_CODEC_H264;
    unit.flags = (key ? DVR_VIDEO_FLAG_KEYFRAME : 0u) | (extraSize > 0 ? DVR_VIDEO_FLAG_PARAMETERS : 0u) |
                 (discontinuity_ ? DVR_VIDEO_FLAG_DISCONTINUITY : 0u);
    unit.pts = packet.pts == AV_NOPTS_VALUE ? DVR_VIDEO_NO_TIMESTAMP : packet.pts;
    unit.dts = packet.dts == AV_NOPTS_VALUE ? DVR_VIDEO_NO_TIMESTAMP : packet.dts;
    unit.timeBaseNum = static_cast<uint32_t>(stream.time_base.num);
    unit.timeBaseDen = static_cast<uint32_t>(stream.time_base.den);
    unit.wallClockUs = wallClockUs;
    unit.sequence = sequence;
    unit.width = parameters.width > 0 && parameters.width <= 0xFFFF ? static_cast<uint16_t>(parameters.width) : 0;
    unit.height = parameters.height > 0 && parameters.height <= 0xFFFF ? static_cast<uint16_t>(parameters.height) : 0;
    unit.extradataSize = static_cast<uint32_t>(extraSize);
    unit.dataSize = static_cast<uint32_t>(dataSize);
    std::snprintf(unit.source, sizeof unit.source, "%s", settings().name.c_str());

    buffer_.resize(sizeof unit + extraSize + dataSize);
    std::memcpy(buffer_.data(), &unit, sizeof unit);
    if (extraSize > 0) std::memcpy(buffer_.data() + sizeof unit, extradata_.data(), extraSize);
    if (dataSize > 0) std::memcpy(buffer_.data() + sizeof unit + extraSize, packet.data, dataSize);

    _EventParmsIn event;
    dvr_event_init(&event, settings().id, DVR_VIDEO_EVENT_CLASS, DVR_VIDEO_EVENT_TYPE);
    event.payload = buffer_.data();
    event.payloadLength = static_cast<uint32_t>(buffer_.size());
    event.streamStart = key ? 1 : 0;
    const int32_t result = dvr_raise(raiseEvent, &event);  // copies the payload: buffer_ is ours again

    switch (result) {
    case DVR_RESULT_OK: {
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.raised;
        dropping_ = false;
        discontinuity_ = false;
        raisedAny_ = true;
        return;
    }
    case DVR_RESULT_NOT_STARTED: dropReason_ = kDropNotStarted; break;
    case DVR_RESULT_RUN_TOO_LONG: dropReason_ = kDropRunLimit; break;
    case DVR_RESULT_THROTTLED: dropReason_ = kDropThrottled; break;
    case DVR_RESULT_NO_MEMORY: dropReason_ = kDropNoMemory; break;
    default: dropReason_ = kDropRefused; break;  // the core is stopping
    }
    dropping_ = true;
    if (raisedAny_) discontinuity_ = true;
    Lose(dropReason_);
}

// ---- FFmpeg's messages ----------------------------------------------------
//
// av_log_set_callback is process-wide, while every camera is a copy of this
// library with globals of its own, and libavformat reports on the thread
// that called it. So each camera's worker thread carries the camera's
// identifier in its name (kThreadPrefix and 8 hexadecimal digits, 15
// characters, as top -H shows it), and the callback (whichever copy
// installed it) reads the name of the thread it runs on and hands the
// message to that camera's copy, through the copy's exported
// DvrCameraFfmpegMessage. Messages of other threads (not a camera's) go to
// FFmpeg's default callback, as before.
//
// The routes (identifier -> handler) are found in Open, on the main thread:
// the copy that opens looks among the loaded libraries for the copies whose
// DvrCameraOpenedId says they are open, then installs the callback, before
// its own worker starts (its own messages it takes itself). The last copy to open has them all; the dynamic loader is never
// called while messages are handled. A copy that did not open is in no route
// and never installs, so it may be unloaded at any time. The callback is put
// back to FFmpeg's default in Unload of a copy that installed it: the core
// closes every camera before it unloads any opened one, so no route and no
// callback points into a library that is gone while a camera's worker runs.
constexpr char kThreadPrefix[] = "dvrcam:";
bool callbackInstalled = false;  // main thread: this copy installed the callback
bool TakeFfmpegMessage(uint32_t id, int level, const char *component, const char *text);

using FfmpegHandler = int (*)(uint32_t id, int level, const char *component, const char *text);
struct Route {
    uint32_t id;
    FfmpegHandler handler;  // in a copy that stays loaded while its camera runs
};
std::mutex routesMutex;
std::vector<Route> routes;  // guarded by routesMutex; written in Open

// The identifier in a camera worker's thread name, or false.
bool CameraOfThread(uint32_t *id) {
    char name[16] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
    const size_t prefix = sizeof kThreadPrefix - 1;
    if (std::strncmp(name, kThreadPrefix, prefix) != 0 || std::strlen(name) != prefix + 8) return false;
    char *end = nullptr;
    const unsigned long value = std::strtoul(name + prefix, &end, 16);
    if (*end != '\0') return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

uint32_t LevelOf(int ffmpegLevel) {
    if (ffmpegLevel <= AV_LOG_ERROR) return DVR_LEVEL_ERROR;
    if (ffmpegLevel <= AV_LOG_WARNING) return DVR_LEVEL_WARNING;
    if (ffmpegLevel <= AV_LOG_INFO) return DVR_LEVEL_NOTICE;
    return DVR_LEVEL_DEBUG;
}

// Every loaded library's path (the main program's is "").
int CollectPath(dl_phdr_info *info, size_t, void *paths) {
    if (info->dlpi_name && info->dlpi_name[0])
        static_cast<std::vector<std::string> *>(paths)->push_back(info->dlpi_name);
    return 0;
}

// Main thread, in Open: the routes to every opened camera copy, and the
// turns at probing of the copies opened before (made here for the first).
void FindOpenedCameras() {
    std::vector<std::string> paths;
    dl_iterate_phdr(&CollectPath, &paths);
    std::vector<Route> found;
    for (const std::string &path : paths) {
        void *library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!library) continue;
        using OpenedId = uint32_t (*)();
        const auto openedId = reinterpret_cast<OpenedId>(dlsym(library, "DvrCameraOpenedId"));
        const auto handler = reinterpret_cast<FfmpegHandler>(dlsym(library, "DvrCameraFfmpegMessage"));
        const uint32_t id = openedId && handler ? openedId() : 0;
        if (id != 0) found.push_back(Route{id, handler});
        using Turns = void *(*)();
        const auto turns = reinterpret_cast<Turns>(dlsym(library, "DvrCameraProbeTurns1"));
        if (!probeTurns && turns) probeTurns = static_cast<camera::ProbeTurns *>(turns());
        dlclose(library);
    }
    if (!probeTurns) probeTurns = new camera::ProbeTurns;
    probeTurns->Hold();
    std::lock_guard<std::mutex> lock(routesMutex);
    routes = found;
}

// The installed callback (see above). FFmpeg calls it for every message,
// whatever the level: it filters by av_log_get_level() as the default one
// does, first (the demuxers send debugging messages for every packet, and
// the thread's name costs a system call).
void FfmpegCallback(void *object, int tintedLevel, const char *format, va_list arguments) {
    const int level = tintedLevel >= 0 ? tintedLevel & 0xff : tintedLevel;  // a colour may be in bits 8-15
    if (level > av_log_get_level()) return;
    uint32_t id = 0;
    if (!CameraOfThread(&id)) {
        av_log_default_callback(object, tintedLevel, format, arguments);
        return;
    }
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    const char *component = "";
    if (object && *static_cast<AVClass **>(object)) {
        const AVClass *type = *static_cast<AVClass **>(object);
        component = type->item_name ? type->item_name(object) : type->class_name;
        if (!component) component = "";
    }
    if (TakeFfmpegMessage(id, level, component, text)) return;
    FfmpegHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(routesMutex);
        for (const Route &route : routes)
            if (route.id == id) handler = route.handler;
    }
    if (handler) handler(id, level, component, text);  // else not an opened camera: dropped
}

// Names the worker thread after the camera for the callback, and gives the
// thread its name back when the worker returns.
class ThreadName {
public:
    ThreadName() {
        if (pthread_getname_np(pthread_self(), previous_, sizeof previous_) != 0) previous_[0] = '\0';
        char name[16];
        std::snprintf(name, sizeof name, "%s%08X", kThreadPrefix, static_cast<unsigned>(settings().id));
        pthread_setname_np(pthread_self(), name);
    }
    ~ThreadName() { pthread_setname_np(pthread_self(), previous_); }
    ThreadName(const ThreadName &) = delete;
    ThreadName &operator=(const ThreadName &) = delete;

private:
    char previous_[16];
};

// A control packet: the status, as one message to the parent.
void SendStatus() {
    const std::string text = StatusText();
    dvr_parent_message(raiseEvent, settings().id, text.data(), text.size());
}

}  // namespace

// A message of FFmpeg on this camera's worker thread: one log line of this
// camera, "camera NAME: ffmpeg COMPONENT: TEXT", at the level mapped from
// FFmpeg's, with the URLs in it shown without secrets and the address
// FFmpeg puts in its prefix left out; a message repeated until a unit
// arrives again (at every attempt of an outage) is logged once.
int DvrCameraFfmpegMessage(uint32_t id, int level, const char *component, const char *text) {
    return TakeFfmpegMessage(id, level, component, text) ? 1 : 0;
}

void *DvrCameraProbeTurns1(void) { return probeTurns; }

uint32_t DvrCameraOpenedId(void) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return opened && settingsFile.idKnown ? settings().id : 0;
}

namespace {

bool TakeFfmpegMessage(uint32_t id, int level, const char *component, const char *text) {
    if (!settingsFile.idKnown || id != settings().id) return false;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Where FFmpeg hides why a connection failed: the resolver's answer.
    static const char kResolve[] = "Failed to resolve hostname ";
    if (line.compare(0, sizeof kResolve - 1, kResolve) == 0) {
        const std::string rest = line.substr(sizeof kResolve - 1);
        const size_t colon = rest.find(": ");
        camera::resolveFailure = colon == std::string::npos
                                     ? "the host name does not resolve"
                                     : "the host name " + rest.substr(0, colon) + " does not resolve (" +
                                           rest.substr(colon + 2) + ")";
    }
    if (line.empty()) return true;
    const std::string shown = camera::ShownMessage(line);
    const std::string key = std::string(component) + "\n" + shown;
    if (!ffmpegSeen.insert(key).second) return true;
    if (ffmpegSeen.size() > 64) ffmpegSeen.clear();  // bounded; a flood is cut to one line per 64 kinds
    Log(LevelOf(level), "camera %s: ffmpeg%s%s: %s", settings().name.c_str(), component[0] ? " " : "", component,
        shown.c_str());
    return true;
}

}  // namespace

extern "C" {

// Load (main thread): the identifier comes from the settings file, so it is
// read here; without an identifier the library refuses to load.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    char path[DVR_PATH_MAX], stem[256];
    dvr_library_path(path, sizeof path, "camera.so");
    libraryFile = dvr_file_name(path);
    dvr_file_stem(path, stem, sizeof stem);
    // <stem>.xml in the working directory; every problem names its full path.
    dvr_settings_file file;
    dvr_settings_read(&file, stem);
    settingsFile = camera::ReadSettings(file, stem);
    dvr_settings_free(&file);
    if (!settingsFile.idKnown) {
        for (const std::string &problem : settingsFile.problems)
            dvr_log(raiseEvent, DVR_SOURCE_UNKNOWN, DVR_LEVEL_ERROR, "camera %s: %s", libraryFile.c_str(),
                    problem.c_str());
        return 1;
    }
    out->pluginId = settings().id;
    out->provideWorker = 1;
    avformat_network_init();
    networkStarted = true;
    // FFmpeg's messages become the camera's log lines (see FfmpegCallback);
    // keep them to errors unless someone chose a level.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    return 0;
}

// Open (main thread): every other setting is checked here, and the worker
// starts reading when they are all good. A camera that cannot be reached is
// not a failure: it is an outage, and the worker keeps trying.
int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) {
    if (!settingsFile.problems.empty()) {
        for (const std::string &problem : settingsFile.problems)
            Log(DVR_LEVEL_ERROR, "camera %s: %s", libraryFile.c_str(), problem.c_str());
        Log(DVR_LEVEL_ERROR, "camera %s: not opened", libraryFile.c_str());
        SetState("unopened");
        return 1;
    }
    const camera::Settings &config = settings();
    Log(DVR_LEVEL_NOTICE, "camera %s: reading %s %s", config.name.c_str(), Shown(config.url).c_str(),
        config.isFile ? "(a file, in real time, looped)" : config.udp ? "over UDP" : "over TCP");
    // The callback is in place before the worker makes its first call.
    FindOpenedCameras();
    av_log_set_callback(&FfmpegCallback);
    callbackInstalled = true;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        opened = true;
    }
    stateChanged.notify_all();
    return 0;
}

// Close (main thread): the worker's connect, read or wait returns within a
// fraction of a second; the counters go to the log.
int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        closed = true;
        stopping = true;
        stateChanged.notify_all();
        // The worker leaves within a fraction of a second; its last counts
        // (the unit it held) belong in the closing line.
        stateChanged.wait_for(lock, kCloseWait, [] { return !working; });
    }
    Log(DVR_LEVEL_NOTICE, "camera %s: closing: %s", settings().name.c_str(), StatusText().c_str());
    return 0;
}

int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    if (probeTurns && probeTurns->LetGo()) delete probeTurns;
    probeTurns = nullptr;  // no copy opened from now on finds it here
    if (callbackInstalled) av_log_set_callback(&av_log_default_callback);
    callbackInstalled = false;
    if (networkStarted) avformat_network_deinit();
    networkStarted = false;
    return 0;
}

// IOCTL: code 1 is the worker, until Close; code 4 a control packet from the
// parent (any command), answered with the status.
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code == DVR_IOCTL_WORKER) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            working = true;
        }
        {
            ThreadName name;
            Ingest ingest;
            ingest.Run();
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            working = false;
        }
        stateChanged.notify_all();
    } else if (in->code == DVR_IOCTL_PARENT) {
        SendStatus();
    }
    return 0;
}

}  // extern "C"

// camera_plugin.cpp - camera.so: one camera on the bus. Each copy of the
// library (cam1.so, cam2.so, ...) is one camera with its own identifier, so
// that the core admits each camera's stream runs on their own. The copy
// reads <its stem>.xml from the core's working directory in Load, reads the
// camera (RTSP) or a video file (paced by its timestamps, looped) with
// libavformat on the worker thread, and raises every access unit of the
// video stream as docs/video-stream.md says: stream copy, no decoding.
//
// Threads (see plugin_abi.h): Load, Open, Close and Unload on the core's
// main thread; the reading on the worker thread (IOCTL code 1) until Close;
// status packets (IOCTL code 4) on the core's I/O thread. Load writes the
// settings before any thread of this plugin starts; they are read-only
// afterwards. stateMutex guards what Open and Close tell the worker,
// countersMutex the counters and the state that status packets report.
#include <dvrcore/plugin_abi.h>
#include <dvrcore/video_stream.h>

#include "input.h"
#include "settings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFirstBackoffSeconds = 0.5;  // doubled after every failed attempt, up to reconnectMax
// The sourceId of the log lines of a Load that cannot know the identifier.
constexpr uint32_t kNoIdentifier = 0xFFFFFFFFu;
// A file source more than this late re-anchors its pacing instead of catching up.
constexpr auto kMaxPacingLag = std::chrono::seconds(1);

// Why a unit that was read was not raised.
enum Drop { kDropWaiting, kDropNotStarted, kDropRunLimit, kDropThrottled, kDropNoMemory, kDropRefused, kDropKinds };
const char *const kDropNames[kDropKinds] = {"waiting", "notStarted", "runLimit", "throttled", "noMemory", "refused"};

struct Counters {
    uint64_t read = 0;    // units of the video stream read, dropped ones included
    uint64_t raised = 0;  // units the core accepted
    uint64_t bytes = 0;   // access-unit bytes read
    uint64_t dropped[kDropKinds] = {};
    uint64_t outages = 0;     // times the camera went away (or was not there at the start)
    uint64_t reconnects = 0;  // times it came back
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

std::mutex countersMutex;
Counters counters;              // guarded by countersMutex
const char *state = "loaded";  // guarded by countersMutex: loaded, unopened, connecting, streaming,
                               // reconnecting, closed

const char kAnchor = 0;  // an address inside this library, for dladdr

const camera::Settings &settings() { return settingsFile.settings; }

// A log line (class DVR_CLASS_LOG, type DVR_TYPE_TEXT) from `source`.
void LogLine(uint32_t source, uint32_t level, const char *format, va_list arguments) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.payload = text;
    event.payloadLength = static_cast<uint32_t>(std::strlen(text) + 1);
    event.sourceId = source;
    event.eventClass = DVR_CLASS_LOG;
    event.eventType = DVR_TYPE_TEXT;
    event.level = level;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    raiseEvent(&event, &out);
}

void LogFrom(uint32_t source, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void LogFrom(uint32_t source, uint32_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLine(source, level, format, arguments);
    va_end(arguments);
}

// A log line from this camera (once Load has its identifier).
void Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint32_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLine(settings().id, level, format, arguments);
    va_end(arguments);
}

// The URL for log lines and the status: a password given in it is hidden.
std::string Shown(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t hostEnd = url.find('/', scheme + 3);
    const size_t at = url.rfind('@', hostEnd);
    if (at == std::string::npos || at < scheme) return url;
    const size_t colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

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
            " url=" + Shown(settings().url);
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

// The reading, on the worker thread: connection attempts with backoff,
// outages, pacing of files, and raising the units. Owned and used by that
// thread alone.
class Ingest {
public:
    void Run();

private:
    std::string Stream(camera::Input &input, AVPacket *packet);
    void StartRun(const AVStream &stream, bool restart);
    bool Pace(const AVPacket &packet, const AVStream &stream);
    void Deliver(const AVPacket &packet, const AVStream &stream);
    void Lose(Drop reason);

    uint32_t sequence_ = 0;
    bool raisedAny_ = false;
    bool dropping_ = true;  // until the next keyframe
    Drop dropReason_ = kDropWaiting;
    bool discontinuity_ = false;  // the next unit raised follows lost units or a restart
    std::vector<uint8_t> extradata_;
    std::vector<uint8_t> buffer_;
    // Pacing of a file: unit timestamps mapped onto the steady clock.
    bool paced_ = false;
    bool continueLoop_ = false;  // the next pass of the file follows the previous one
    int64_t firstTimestamp_ = 0;
    Clock::time_point origin_, lastTarget_;
    Clock::duration lastDuration_{};
};

void Ingest::Run() {
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [] { return opened || closed; });
        if (!opened) return;  // Open refused the settings, or Close came first
    }
    const camera::Settings &config = settings();
    camera::Input input(stopping);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) {
        Log(DVR_LEVEL_ERROR, "camera %s: out of memory", config.name.c_str());
        return;
    }
    double backoff = kFirstBackoffSeconds;
    bool everOpen = false;
    bool inOutage = false;
    Clock::time_point outageStart;
    while (!stopping) {
        SetState(inOutage ? "reconnecting" : "connecting");
        std::string reason = input.Open(config);
        if (stopping) break;
        if (reason.empty()) {
            if (inOutage) {
                const double away = std::chrono::duration<double>(Clock::now() - outageStart).count();
                {
                    std::lock_guard<std::mutex> lock(countersMutex);
                    ++counters.reconnects;
                }
                Log(DVR_LEVEL_NOTICE, "camera %s: back after %.1f s", config.name.c_str(), away);
                inOutage = false;
            }
            backoff = kFirstBackoffSeconds;
            SetState("streaming");
            StartRun(*input.stream(), everOpen);
            everOpen = true;
            reason = Stream(input, packet.get());
            input.Close();
            if (stopping) break;
        }
        if (!inOutage) {
            inOutage = true;
            outageStart = Clock::now();
            {
                std::lock_guard<std::mutex> lock(countersMutex);
                ++counters.outages;
            }
            Log(DVR_LEVEL_WARNING, "camera %s: lost %s: %s; reconnecting", config.name.c_str(),
                Shown(config.url).c_str(), reason.c_str());
        }
        SetState("reconnecting");
        if (!WaitUnlessClosed(Seconds(backoff))) break;
        backoff = std::min(backoff * 2, config.reconnectMaxSeconds);
    }
    input.Close();
    SetState("closed");
}

// Reads until the input fails (returns why) or Close (returns "").
std::string Ingest::Stream(camera::Input &input, AVPacket *packet) {
    const AVStream &stream = *input.stream();
    for (;;) {
        std::string reason;
        switch (input.Read(packet, &reason)) {
        case camera::Input::Result::Unit:
            if (!Pace(*packet, stream)) {
                av_packet_unref(packet);
                return std::string();
            }
            Deliver(*packet, stream);
            av_packet_unref(packet);
            break;
        case camera::Input::Result::EndOfFile:
            if (!settings().isFile) return "the camera ended the stream";
            if (!input.Rewind(&reason)) return reason;
            continueLoop_ = true;
            StartRun(stream, true);  // the same source from its start again
            break;
        case camera::Input::Result::Failed:
            return reason;
        case camera::Input::Result::Stopped:
            return std::string();
        }
    }
}

// A new connection, or a file from its start: wait for a keyframe; after a
// restart the next unit raised says so.
void Ingest::StartRun(const AVStream &stream, bool restart) {
    const AVCodecParameters &parameters = *stream.codecpar;
    extradata_.assign(parameters.extradata, parameters.extradata + std::max(parameters.extradata_size, 0));
    dropping_ = true;
    dropReason_ = kDropWaiting;
    if (restart && raisedAny_) discontinuity_ = true;
    paced_ = false;
}

// A file is read in real time: each unit waits until its decoding time has
// come, measured from the first unit of the pass. False when Close came.
bool Ingest::Pace(const AVPacket &packet, const AVStream &stream) {
    if (!settings().isFile) return true;
    const int64_t timestamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (timestamp == AV_NOPTS_VALUE) return true;
    const Clock::time_point now = Clock::now();
    if (!paced_) {
        paced_ = true;
        firstTimestamp_ = timestamp;
        // The next pass starts one frame after the last unit of the previous one.
        origin_ = continueLoop_ ? lastTarget_ + lastDuration_ : now;
        continueLoop_ = false;
    }
    const int64_t offsetUs = av_rescale_q(timestamp - firstTimestamp_, stream.time_base, AVRational{1, 1000000});
    Clock::time_point target = origin_ + std::chrono::microseconds(std::max<int64_t>(offsetUs, 0));
    if (target + kMaxPacingLag < now) {  // far behind (a stall): go on from here, do not rush
        origin_ += now - target;
        target = now;
    }
    lastTarget_ = target;
    lastDuration_ = std::chrono::microseconds(
        packet.duration > 0 ? av_rescale_q(packet.duration, stream.time_base, AVRational{1, 1000000}) : 0);
    return target <= now || WaitUnlessClosed(target - now);
}

void Ingest::Lose(Drop reason) {
    std::lock_guard<std::mutex> lock(countersMutex);
    ++counters.dropped[reason];
}

// One access unit, as the video stream convention says: raised whole, or
// dropped with the rest of its group of pictures.
void Ingest::Deliver(const AVPacket &packet, const AVStream &stream) {
    size_t sideSize = 0;
    const uint8_t *side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    if (side && sideSize > 0) extradata_.assign(side, side + sideSize);

    const uint32_t sequence = sequence_++;
    const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    const size_t dataSize = static_cast<size_t>(std::max(packet.size, 0));
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.read;
        counters.bytes += dataSize;
    }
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
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unit.wallClockUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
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
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.payload = buffer_.data();
    event.payloadLength = static_cast<uint32_t>(buffer_.size());
    event.sourceId = settings().id;
    event.eventClass = DVR_VIDEO_EVENT_CLASS;
    event.eventType = DVR_VIDEO_EVENT_TYPE;
    event.streamStart = key ? 1 : 0;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    raiseEvent(&event, &out);  // copies the payload: buffer_ is ours again

    switch (out.result) {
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

// A control packet: the status, as one message to the parent.
void SendStatus() {
    const std::string text = StatusText();
    void *buffer = std::malloc(text.size());
    if (!buffer) return;
    std::memcpy(buffer, text.data(), text.size());
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.payload = buffer;  // handed over: the core frees it
    event.payloadLength = static_cast<uint32_t>(text.size());
    event.sourceId = settings().id;
    event.eventClass = DVR_CLASS_PARENT_MESSAGE;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    raiseEvent(&event, &out);
}

}  // namespace

extern "C" {

// Load (main thread): the identifier comes from the settings file, so it is
// read here; without an identifier the library refuses to load.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    Dl_info self;
    std::string path = dladdr(&kAnchor, &self) && self.dli_fname ? self.dli_fname : "camera.so";
    libraryFile = path.substr(path.rfind('/') + 1);
    std::string stem = libraryFile;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".so") == 0) stem.resize(stem.size() - 3);
    settingsFile = camera::ReadSettings(stem + ".xml", stem);
    if (!settingsFile.idKnown) {
        for (const std::string &problem : settingsFile.problems)
            LogFrom(kNoIdentifier, DVR_LEVEL_ERROR, "camera %s: %s", libraryFile.c_str(), problem.c_str());
        return 1;
    }
    out->pluginId = settings().id;
    out->provideWorker = 1;
    avformat_network_init();
    networkStarted = true;
    // libav* report to standard error; keep that to errors unless someone chose a level.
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
        std::lock_guard<std::mutex> lock(stateMutex);
        closed = true;
        stopping = true;
    }
    stateChanged.notify_all();
    Log(DVR_LEVEL_NOTICE, "camera %s: closing: %s", settings().name.c_str(), StatusText().c_str());
    return 0;
}

int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    if (networkStarted) avformat_network_deinit();
    networkStarted = false;
    return 0;
}

// IOCTL: code 1 is the worker, until Close; code 4 a control packet from the
// parent (any command), answered with the status.
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code == DVR_IOCTL_WORKER) {
        Ingest ingest;
        ingest.Run();
    } else if (in->code == DVR_IOCTL_PARENT) {
        SendStatus();
    }
    return 0;
}

}  // extern "C"

// recorder_plugin.cpp - the recorder plugin: records the video units on the
// bus (docs/video-stream.md), and the AAC audio units beside them, as
// fragmented MP4 segments, one folder per camera, and answers "list
// recordings" and export requests. README.md describes the
// settings file, the request and the control packet.
//
// Threads:
//  - main (Load, Open, Close, Unload, Write): Write checks a unit, retains
//    it and queues it for the writer, or drops it when the backlog is full;
//    it never touches the disk.
//  - worker (IOCTL code 1): the writer. Muxes the queued units, releases
//    them, cuts segments, applies retention, handles a failing disk, raises
//    each camera's state (<dvrcore/state_event.h>). Returns after Close,
//    once every payload it held has been released.
//  - I/O (IOCTL code 4): the status packet, from counters only.
//  - reader (Read without a request): waits for Close.
//  - request threads (Read with a request): list recordings, exports.
#include <dvrcore/plugin_helpers.h>
#include <dvrcore/state_event.h>
#include <dvrcore/video_stream.h>

#include "archive.h"
#include "export.h"
#include "segment_file.h"
#include "settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}
#include <dvrcore/video_helpers.h>  // after libavcodec: with its padded packets

namespace {

using recorder::Archive;
using recorder::AudioParameters;
using recorder::Segment;
using recorder::SegmentFile;
using recorder::Settings;
using recorder::StreamParameters;

// Requests: class 0x2 (eventMasks[1]), this type; replies the same.
constexpr uint32_t kListClass = DVR_CLASS_ROUTE1;
constexpr uint32_t kListType = 0x00000200u;
// Control packet command answered with the status message.
constexpr uint32_t kStatusCommand = 1u;
// At Close the writer goes on writing what is queued this long, then
// releases the rest unwritten.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// After a disk failure, how often a keyframe may try a new segment, and how
// much space a full disk must have again first.
constexpr auto kDiskRetry = std::chrono::seconds(2);
constexpr uint64_t kResumeFreeBytes = 512u << 10;
constexpr auto kRetentionPeriod = std::chrono::seconds(60);
// The writer takes what Write queued in batches: once awake it looks again
// this often rather than being woken for every unit, and it is woken at
// once only when it sleeps with nothing queued or the backlog passes a
// quarter of its limit. Fragments are written once a second, so this costs
// nothing a reader of a segment could see.
constexpr auto kWriterBatch = std::chrono::milliseconds(100);
// Two units further apart than this (in the stream's time) are taken as a
// gap in the stream.
constexpr int64_t kMaxStepUs = 30000000;
// Units without a decoding time held at the start of a session until one
// with a time places them; beyond this many they are placed from the first.
constexpr size_t kMaxUntimed = 16;
// A segment of a camera whose audio is not known yet (its first segment, or
// the first after the audio paused) holds this many video units before its
// header is made, for its first audio unit to come; without one it is
// recorded as video only.
constexpr size_t kAudioWaitUnits = 12;
// Audio seen this close (in the stream's time) before a segment's keyframe
// gives the segment an audio stream at once.
constexpr int64_t kAudioRecentUs = 2000000;
// Audio frames queued for a segment, waiting for the video up to their
// time, at most; beyond it the oldest are written (or dropped).
constexpr size_t kMaxQueuedAudio = 256;
// Samples in an AAC frame: the last frame's duration.
constexpr int64_t kAacFrameSamples = 1024;
constexpr int64_t kMicro = 1000000;
const AVRational kMicroseconds{1, 1000000};

using Clock = std::chrono::steady_clock;

// A camera's state event: at once when a segment closed or recording
// started or stopped, else at most every interval while it changed; never
// two closer than a tenth of a second.
constexpr auto kStateInterval = std::chrono::seconds(DVR_STATE_INTERVAL_SECONDS);
constexpr auto kStateSpacing = std::chrono::milliseconds(100);

// ---- Written in Load, before the core starts any thread of ours; read-only after.
PluginEventCallback raiseEvent;
std::string pluginFile = "recorder.so";
Settings settings;
std::vector<std::string> settingsProblems;

// ---- The plugin's life and the writer's queue, guarded by stateMutex.
enum class Phase { Loaded, Running, Failed, Closing };

struct Queued {
    void *payload;      // the core's copy, retained by Write
    uint32_t length;
    uint32_t sourceId;  // the producer
    bool afterGap;      // the first unit queued after the backlog dropped some
    bool audio = false; // a dvr_audio_unit, else a dvr_video_unit
};

std::mutex stateMutex;
std::condition_variable stateChanged;  // the phase changed (the writer and the reader wait for it)
std::condition_variable queueWoken;    // wakes the writer: units queued, or the phase changed
Phase phase = Phase::Loaded;           // guarded by stateMutex
std::deque<Queued> queue;              // guarded by stateMutex
bool writerIdle = false;               // guarded by stateMutex: the writer sleeps until woken

std::atomic<bool> recording{false};  // Open succeeded and Close has not come

// ---- Counters for the status message: written by Write and the writer.
enum DiskState { kDiskOk = 0, kDiskFull = 1, kDiskError = 2 };
const char *const kDiskStateNames[] = {"ok", "full", "error"};

struct Counters {
    std::atomic<uint64_t> segments{0};  // closed in this run
    std::atomic<uint64_t> bytes{0};     // written in this run
    std::atomic<uint64_t> openSegments{0};
    std::atomic<uint64_t> backlog{0};   // bytes retained for the writer
    std::atomic<uint64_t> droppedBacklog{0};
    std::atomic<uint64_t> droppedDisk{0};
    std::atomic<uint64_t> droppedInvalid{0};
    std::atomic<uint64_t> deleted{0};
    std::atomic<uint64_t> audioWritten{0};  // audio frames in segments
    std::atomic<uint64_t> audioDropped{0};  // audio frames not recorded, for any reason
    std::atomic<uint64_t> statesRaised{0};   // state events the core accepted
    std::atomic<uint64_t> statesRefused{0};  // state events it refused (any nonzero result)
    std::atomic<int> disk{kDiskOk};
};
Counters counters;

Archive archive;

// ---- Events -------------------------------------------------------------

// A log line (any thread): level DVR_LEVEL_*; 0 reaches the console only.
void Log(uint32_t level, const std::string &text) { dvr_log_text(raiseEvent, settings.id, level, text.c_str()); }

// Gives a retained payload back to the core (writer thread).
void Release(const Queued &item) {
    dvr_release(raiseEvent, settings.id, item.payload);
    counters.backlog.fetch_sub(item.length);
}

std::string RootDirectory() { return settings.directory; }

// `text` as a JSON string, quoted: '"', '\' and the control characters
// escaped; every other byte as it is.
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

// The mode of a folder the recorder creates for segments of `fileMode`:
// each class that may read the files may also enter the folder.
mode_t DirectoryMode(int fileMode) {
    mode_t mode = static_cast<mode_t>(fileMode) | S_IRWXU;
    if (fileMode & S_IRGRP) mode |= S_IXGRP;
    if (fileMode & S_IROTH) mode |= S_IXOTH;
    return mode;
}

int64_t WallClockUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * kMicro + now.tv_nsec / 1000;
}

std::string SourceOf(const dvr_video_unit &unit) {
    return std::string(unit.source, strnlen(unit.source, sizeof unit.source));
}

// The picture size of a keyframe whose unit does not give it (0: unknown,
// as a camera may send right after it connected), from its codec
// parameters and its own data, with libavcodec's parser. False when the
// parser finds none either.
bool PictureSizeOf(const dvr_video_unit &unit, int *width, int *height) {
    const AVCodecID codec = unit.codec == DVR_VIDEO_CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    AVCodecParserContext *parser = av_parser_init(codec);
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    AVPacket *packet = av_packet_alloc();
    bool found = false;
    if (parser && context) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        context->codec_id = codec;
        // The payload has no padding after the parameters or the data: both are copied.
        dvr_video_extradata_copy(&unit, &context->extradata, &context->extradata_size);
        uint8_t *out = nullptr;
        int outSize = 0;
        if (packet && dvr_video_packet_fill(packet, &unit) == 0)
            av_parser_parse2(parser, context, &out, &outSize, packet->data, packet->size, AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
        found = parser->width > 0 && parser->height > 0;
        if (found) {
            *width = parser->width;
            *height = parser->height;
        }
    }
    if (parser) av_parser_close(parser);
    avcodec_free_context(&context);
    av_packet_free(&packet);
    return found;
}

std::string SourceOf(const dvr_audio_unit &unit) {
    return std::string(unit.source, strnlen(unit.source, sizeof unit.source));
}

// ---- Write (main thread) ------------------------------------------------

// What Write knows of each camera (folder). Main thread only.
struct Feed {
    uint32_t sourceId = 0;
    bool started = false;   // a keyframe has been queued
    bool dropping = false;  // the backlog was full: dropping to the next keyframe
};
std::map<std::string, Feed> feeds;
std::set<uint32_t> warnedProducers;  // producers told about a bad unit once
std::set<uint32_t> warnedAudioProducers;  // the same, for audio units

void DropInvalid(uint32_t sourceId, const std::string &why) {
    counters.droppedInvalid.fetch_add(1);
    if (!warnedProducers.insert(sourceId).second) return;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", sourceId);
    Log(DVR_LEVEL_WARNING, std::string("dropping video units of producer ") + id + ": " + why);
}

void DropAudio(uint32_t sourceId, const std::string &why) {
    counters.audioDropped.fetch_add(1);
    if (why.empty() || !warnedAudioProducers.insert(sourceId).second) return;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", sourceId);
    Log(DVR_LEVEL_WARNING, std::string("dropping audio units of producer ") + id + ": " + why);
}

// Puts a unit Write accepted in the writer's queue and wakes the writer
// when it sleeps or the backlog grows.
void Enqueue(const Queued &item) {
    const uint64_t queued = counters.backlog.fetch_add(item.length) + item.length;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        queue.push_back(item);
        wake = writerIdle || queued > settings.backlogBytes / 4;
        if (wake) writerIdle = false;
    }
    if (wake) queueWoken.notify_one();
}

// Decides about one audio unit; true when it was queued. Audio goes with
// its camera's video: only while that is queued (from a keyframe on, not
// while the backlog drops it), so a dropped group drops its audio too.
bool AcceptAudio(const _WriteParmsIn &in) {
    const dvr_audio_unit *unit = dvr_audio_unit_of(in.payload, in.payloadLength);
    if (!unit) {
        DropAudio(in.sourceId, "not an audio unit of this version");
        return false;
    }
    if (unit->codec != DVR_AUDIO_CODEC_AAC) {
        char codec[5] = {0};
        std::memcpy(codec, &unit->codec, 4);
        for (char &c : codec)
            if (c != 0 && (c < 0x20 || c > 0x7e)) c = '?';
        DropAudio(in.sourceId, std::string("codec \"") + codec + "\" is not AAC");
        return false;
    }
    if (unit->timeBaseNum == 0 || unit->timeBaseDen == 0 || unit->timeBaseNum > INT32_MAX ||
        unit->timeBaseDen > INT32_MAX) {
        DropAudio(in.sourceId, "no time base");
        return false;
    }
    const std::string source = SourceOf(*unit);
    if (!settings.sources.empty() &&
        std::find(settings.sources.begin(), settings.sources.end(), source) == settings.sources.end())
        return false;
    const auto feed = feeds.find(recorder::FolderName(source, in.sourceId));
    if (feed == feeds.end() || feed->second.sourceId != in.sourceId || !feed->second.started ||
        feed->second.dropping || counters.backlog.load() + in.payloadLength > settings.backlogBytes) {
        DropAudio(in.sourceId, "");
        return false;
    }
    Queued item{in.payload, in.payloadLength, in.sourceId, false};
    item.audio = true;
    Enqueue(item);
    return true;
}

// Decides about one unit; true when it was queued (and is to be retained).
bool Accept(const _WriteParmsIn &in) {
    const dvr_video_unit *unit = dvr_video_unit_of(in.payload, in.payloadLength);
    if (!unit) {
        DropInvalid(in.sourceId, "not a video unit of this version");
        return false;
    }
    if (unit->codec != DVR_VIDEO_CODEC_H264 && unit->codec != DVR_VIDEO_CODEC_H265) {
        DropInvalid(in.sourceId, "codec neither H264 nor H265");
        return false;
    }
    if (unit->timeBaseNum == 0 || unit->timeBaseDen == 0 || unit->timeBaseNum > INT32_MAX ||
        unit->timeBaseDen > INT32_MAX) {
        DropInvalid(in.sourceId, "no time base");
        return false;
    }
    const std::string source = SourceOf(*unit);
    if (!settings.sources.empty() &&
        std::find(settings.sources.begin(), settings.sources.end(), source) == settings.sources.end())
        return false;
    const std::string folder = recorder::FolderName(source, in.sourceId);
    Feed &feed = feeds[folder];
    if (feed.sourceId == 0) feed.sourceId = in.sourceId;
    if (feed.sourceId != in.sourceId) {
        DropInvalid(in.sourceId, "camera " + folder + " is already recorded from another producer");
        return false;
    }
    const bool keyframe = (unit->flags & DVR_VIDEO_FLAG_KEYFRAME) != 0;
    const uint64_t backlog = counters.backlog.load() + in.payloadLength;
    // An episode of dropping ends at a keyframe that finds the backlog at
    // most half full, so that a writer that stays slow makes few long gaps
    // rather than many short ones.
    if (feed.dropping && (!keyframe || backlog > settings.backlogBytes / 2)) {
        counters.droppedBacklog.fetch_add(1);
        return false;
    }
    if (!feed.started && !keyframe) return false;  // joined mid-group: wait for a keyframe
    if (backlog > settings.backlogBytes) {
        if (!feed.dropping)
            Log(DVR_LEVEL_WARNING, folder + ": the writer is behind (" + std::to_string(counters.backlog.load()) +
                                       " bytes queued, limit " + std::to_string(settings.backlogBytes) +
                                       "): dropping to the next keyframe");
        feed.dropping = true;
        counters.droppedBacklog.fetch_add(1);
        return false;
    }
    const Queued item{in.payload, in.payloadLength, in.sourceId, feed.dropping};
    feed.dropping = false;
    feed.started = true;
    Enqueue(item);
    return true;
}

// ---- The writer (worker thread) -----------------------------------------

// A unit taken but not yet written: times in the unit's time base (pts
// DVR_VIDEO_NO_TIMESTAMP while unknown).
struct PendingUnit {
    Queued item;
    int64_t dts;
    int64_t pts;
};

// One camera's segment being written. Writer thread only.
struct Track {
    std::string folder;
    uint32_t sourceId = 0;             // the producer
    std::unique_ptr<SegmentFile> file;  // null between segments
    Segment segment;                    // its index entry
    StreamParameters parameters;
    int64_t firstDts = 0;      // unit time base: the segment's first unit
    int64_t lastDts = 0;       // unit time base: the latest unit taken
    bool haveLast = false;     // lastDts is known
    int64_t writtenDts = -1;   // rebased: the last unit written, -1 for none
    int64_t writtenEndUs = 0;  // wall clock: where the units written so far end
    uint64_t unitsUncommitted = 0;  // written, but not yet in a fragment in the file
    int64_t frameDuration = 0; // unit time base: between the last two units
    bool waitKeyframe = false; // dropping to the next keyframe, counted in *waitReason
    std::atomic<uint64_t> *waitReason = &counters.droppedInvalid;
    bool warnedParameters = false;
    bool warnedIndex = false;  // appending to the camera's index failed (said once until it works again)
    bool warnedJump = false;   // a jump of the timestamps was logged; again after a whole segment
    // The latest unit, written once the next one gives its duration; while
    // `untimed`, every unit of the session so far: none had a decoding time
    // yet (RTSP before the sender report; with B-frames also the units after
    // the first), and they are placed once one has.
    std::vector<PendingUnit> pending;
    bool untimed = false;
    // Audio. The camera's latest audio parameters, and the segment's (its
    // file has an audio stream when fileAudio is set). Frames wait in
    // `audio` (their own times, in their own time base) until the video up
    // to their time is written, so that the file gets both in time order.
    struct Frame {
        Queued item;
        int64_t pts;  // in timeBase, on the video's clock
        AVRational timeBase;
    };
    std::deque<Frame> audio;
    AudioParameters audioParameters;  // the latest unit's
    bool audioKnown = false;          // audioParameters hold a unit's
    int64_t audioSeenDts = 0;         // video time base: the latest audio frame's time
    bool fileAudio = false;           // the segment's file has an audio stream of audioInFile
    AudioParameters audioInFile;
    int64_t audioWrittenPts = -1;     // audioInFile's time base, rebased: the last frame written
    bool audioProbing = false;        // the segment holds its video for its first audio frame
    bool audioProbed = false;         // this session's first segment waited, and no audio came
    // The camera's state on the bus (Writer::ReportStates).
    std::string camera;            // its name: the units' source (the folder when they have none)
    bool stateRaised = false;      // a state of it was raised
    bool stateRecording = false;   // "recording" in that state
    bool segmentClosed = false;    // a segment closed since
    Clock::time_point stateAt;     // when it was raised
    Clock::time_point stateDue;    // when a change is looked for next
    std::string lastState;         // its payload
};

class Writer {
public:
    // Writes (or drops) one queued unit and releases it, sooner or later.
    void Take(const Queued &item);
    // The same for an audio unit: queued with its camera's segment.
    void TakeAudio(const Queued &item);
    // Writes every track's latest unit, closes every segment, releases all.
    void CloseAll();
    // Deletes beyond the retention budget.
    void Retention();
    // Raises the state of every camera whose state is due: a camera whose
    // segment closed or whose recording started or stopped at once (a
    // tenth of a second after its previous state at the soonest), any
    // other an interval after its previous state when it changed. Nothing
    // once Close has come.
    void ReportStates();
    // A camera's state is due at once (or was held back a moment).
    bool StatesUrgent() const { return statesUrgent_; }

private:
    std::string StateOf(const Track &track, bool closing) const;
    void RaiseState(Track &track, const std::string &json, Clock::time_point now);
    static int64_t FrameStep(const Track &track, AVRational timeBase);
    // Gives the units held without a decoding time theirs: a frame apart,
    // the last one a frame before `nextDts` (the first unit with one, whose
    // presentation time is nextPts) when `anchored`, else from the first
    // one's place on. The frame is the smallest step between the known
    // presentation times; a unit without one is shown a frame before the
    // earliest unit after it.
    void PlaceUntimed(Track &track, bool anchored, int64_t nextDts, int64_t nextPts, AVRational timeBase);
    // A new segment from this keyframe. `notBeforeUs`: where the previous
    // segment ended when this one follows it without a gap.
    bool StartSegment(Track &track, const dvr_video_unit &unit, int64_t dts, int64_t notBeforeUs);
    // Writes the pending units, the last one with the duration up to
    // nextDts (<0: guess). Releases them either way; false when a write
    // failed.
    bool WritePending(Track &track, int64_t nextDts);
    bool WriteUnit(Track &track, const PendingUnit &unit, int64_t nextDts);
    void DropPending(Track &track) {
        for (const PendingUnit &unit : track.pending) Drop(unit.item, counters.droppedDisk);
        track.pending.clear();
        track.untimed = false;
        DropAudio(track, INT64_MAX);
    }
    // Writes the queued audio frames whose time (on the video's clock, in
    // the video's time base) is before `beforeDts`, or drops them when the
    // segment cannot take them (no audio stream, other parameters, before
    // its start, not after the last one written). False when a write
    // failed (the frames stay queued).
    bool WriteAudio(Track &track, int64_t beforeDts);
    // Drops the queued audio frames before `beforeDts` (video time base).
    void DropAudio(Track &track, int64_t beforeDts);
    int64_t VideoTimeOf(const Track &track, const Track::Frame &frame) const {
        return av_rescale_q(frame.pts, frame.timeBase, track.parameters.timeBase);
    }
    // After a write: a fragment that reached the file counts in the
    // segment's bytes and end.
    void Committed(Track &track, uint64_t before);
    // Ends the segment: the pending unit written (writePending) or dropped,
    // the file finished or cut back, the index updated. False when a write
    // failed.
    bool EndSegment(Track &track, bool writePending, int64_t nextDts);
    void DiskFailed(const SegmentFile &file, const std::string &path);
    void DiskFailed(int error, const std::string &what);
    bool MayRetry();
    void Drop(const Queued &item, std::atomic<uint64_t> &reason) {
        reason.fetch_add(1);
        Release(item);
    }
    std::string PathOf(const Track &track, const std::string &file) const {
        return RootDirectory() + "/" + track.folder + "/" + file;
    }

    std::map<std::string, Track> tracks_;
    Clock::time_point retryAt_{};
    uint64_t unitsWritten_ = 0;
    bool statesUrgent_ = false;   // a segment opened or closed since ReportStates looked
    bool stateRefusing_ = false;  // state events are refused: said once until one is accepted
};

// {"camera":NAME,"recording":true,"lastSegment":"FOLDER/FILE","diskBytes":N,
// "segments":N}: the totals from the archive's index, the segment being
// written included; no lastSegment before one closed.
std::string Writer::StateOf(const Track &track, bool closing) const {
    const recorder::CameraTotals totals = archive.TotalsOf(track.folder);
    std::string json =
        "{\"camera\":" + JsonString(track.camera) + ",\"recording\":" + (track.file ? "true" : "false");
    if (!totals.newestClosed.empty())
        json += ",\"lastSegment\":" + JsonString(track.folder + "/" + totals.newestClosed);
    json += ",\"diskBytes\":" + std::to_string(totals.bytes) + ",\"segments\":" + std::to_string(totals.segments);
    if (closing) json += ",\"closed\":true";
    return json + "}";  // well within DVR_STATE_MAX_LENGTH: names of at most 31 bytes
}

// Raises one state; a refusal is counted (and said once an episode, unless
// the core is stopping), and the writer goes on.
void Writer::RaiseState(Track &track, const std::string &json, Clock::time_point now) {
    const int32_t result = dvr_raise_event(raiseEvent, settings.id, DVR_STATE_EVENT_CLASS, DVR_STATE_EVENT_TYPE,
                                           json.c_str(), static_cast<uint32_t>(json.size() + 1));  // copied
    if (result == DVR_RESULT_OK) {
        counters.statesRaised.fetch_add(1);
        stateRefusing_ = false;
    } else {
        counters.statesRefused.fetch_add(1);
        if (!stateRefusing_ && result != DVR_RESULT_REFUSED)
            Log(DVR_LEVEL_WARNING, "the core refuses state events (result " + std::to_string(result) +
                                       "): counted as states_refused until one is taken again");
        stateRefusing_ = true;
    }
    track.lastState = json;
    track.stateAt = now;
    track.stateDue = now + kStateInterval;
    track.stateRaised = true;
    track.stateRecording = track.file != nullptr;
    track.segmentClosed = false;
}

void Writer::ReportStates() {
    if (!recording.load()) return;  // Close came: the closing states are the last
    const Clock::time_point now = Clock::now();
    bool held = false;
    for (auto &entry : tracks_) {
        Track &track = entry.second;
        const bool recordingNow = track.file != nullptr;
        if (!track.stateRaised && !recordingNow) continue;  // a camera's first state: recording starts
        const bool urgent = !track.stateRaised || track.segmentClosed || recordingNow != track.stateRecording;
        if (!urgent && now < track.stateDue) continue;
        if (track.stateRaised && now < track.stateAt + kStateSpacing) {  // ten a second at most
            held = held || urgent;
            continue;
        }
        const std::string json = StateOf(track, false);
        if (!urgent && json == track.lastState) {
            track.stateDue = now + kStateInterval;  // nothing changed: look again later
            continue;
        }
        RaiseState(track, json, now);
    }
    statesUrgent_ = held;
}

void Writer::DropAudio(Track &track, int64_t beforeDts) {
    while (!track.audio.empty() && (beforeDts == INT64_MAX || VideoTimeOf(track, track.audio.front()) < beforeDts)) {
        counters.audioDropped.fetch_add(1);
        Release(track.audio.front().item);
        track.audio.pop_front();
    }
}

void Writer::Committed(Track &track, uint64_t before) {
    if (track.file->bytes() == before) return;
    counters.bytes.fetch_add(track.file->bytes() - before);
    track.segment.bytes = track.file->bytes();
    if (track.writtenDts >= 0)
        track.segment.endUs =
            track.segment.startUs + av_rescale_q(track.writtenDts, track.parameters.timeBase, kMicroseconds);
    archive.Put(track.segment);
}

bool Writer::WriteAudio(Track &track, int64_t beforeDts) {
    while (!track.audio.empty() && VideoTimeOf(track, track.audio.front()) < beforeDts) {
        const Track::Frame frame = track.audio.front();
        const dvr_audio_unit *unit = dvr_audio_unit_of(frame.item.payload, frame.item.length);
        const int64_t origin = av_rescale_q(track.firstDts, track.parameters.timeBase, frame.timeBase);
        const int64_t pts = frame.pts - origin;
        if (!track.file || !track.fileAudio || av_cmp_q(frame.timeBase, track.audioInFile.timeBase) != 0 ||
            pts < 0 || pts <= track.audioWrittenPts) {
            // No audio stream in this segment, or frames of other
            // parameters; before the segment's first keyframe; or not after
            // the last frame (frames are never squeezed together).
            DropAudio(track, VideoTimeOf(track, frame) + 1);
            continue;
        }
        int64_t duration =
            av_rescale_q(kAacFrameSamples, AVRational{1, std::max(1, track.audioInFile.sampleRate)}, frame.timeBase);
        if (track.audio.size() > 1 && track.audio[1].pts > frame.pts) duration = track.audio[1].pts - frame.pts;
        const uint64_t before = track.file->bytes();
        if (!track.file->WriteAudio(dvr_audio_data(unit), unit->dataSize, pts, std::max<int64_t>(duration, 1)))
            return false;
        track.audio.pop_front();
        Release(frame.item);
        counters.audioWritten.fetch_add(1);
        track.audioWrittenPts = pts;
        if (track.file->bytes() != before) track.unitsUncommitted = 0;  // the video before it is in the file too
        Committed(track, before);
    }
    return true;
}

void Writer::TakeAudio(const Queued &item) {
    const dvr_audio_unit &unit = *dvr_audio_unit_of(item.payload, item.length);  // checked by Write
    const auto found = tracks_.find(recorder::FolderName(SourceOf(unit), item.sourceId));
    const int64_t time = unit.pts != DVR_VIDEO_NO_TIMESTAMP ? unit.pts : unit.dts;
    // Audio needs its segment: a camera whose video is being dropped (a
    // failed disk, a group that cannot be placed) has its audio dropped too.
    if (found == tracks_.end() || !found->second.file || found->second.waitKeyframe ||
        time == DVR_VIDEO_NO_TIMESTAMP || counters.disk.load() != kDiskOk) {
        counters.audioDropped.fetch_add(1);
        Release(item);
        return;
    }
    Track &track = found->second;
    AudioParameters parameters;
    if ((unit.flags & DVR_AUDIO_FLAG_PARAMETERS) && unit.extradataSize != 0)
        parameters.extradata.assign(dvr_audio_extradata(&unit), dvr_audio_extradata(&unit) + unit.extradataSize);
    else if (track.audioKnown)
        parameters.extradata = track.audioParameters.extradata;
    parameters.sampleRate = static_cast<int>(unit.sampleRate);
    // Unknown: an RTP clock of 1/N s is the sample rate for AAC.
    if (parameters.sampleRate == 0 && unit.timeBaseNum == 1) parameters.sampleRate = static_cast<int>(unit.timeBaseDen);
    parameters.channels = unit.channels;
    parameters.timeBase = AVRational{static_cast<int>(unit.timeBaseNum), static_cast<int>(unit.timeBaseDen)};
    if (parameters.extradata.empty() || parameters.sampleRate <= 0) {
        counters.audioDropped.fetch_add(1);  // cannot be described in a file
        Release(item);
        return;
    }
    track.audioParameters = parameters;
    track.audioKnown = true;
    const Track::Frame frame{item, time, parameters.timeBase};
    track.audioSeenDts = VideoTimeOf(track, frame);
    // The segment's header is not made yet: it gets the audio stream.
    if (!track.fileAudio && !track.file->started() && track.file->AddAudio(parameters)) {
        track.fileAudio = true;
        track.audioInFile = parameters;
        track.audioWrittenPts = -1;
    }
    track.audioProbing = false;
    if (!track.fileAudio || parameters != track.audioInFile) {
        // A segment made without audio (the camera's audio came later), or
        // other parameters (the camera changed its audio): from the next
        // segment on.
        counters.audioDropped.fetch_add(1);
        Release(item);
        return;
    }
    track.audio.push_back(frame);
    if (track.audio.size() > kMaxQueuedAudio) {
        // The video stalls while its audio goes on: the oldest frames go to
        // the file without waiting.
        if (!WriteAudio(track, VideoTimeOf(track, track.audio.front()) + 1)) {
            DiskFailed(*track.file, PathOf(track, track.segment.file));
            DropAudio(track, INT64_MAX);
        }
    }
}

void Writer::PlaceUntimed(Track &track, bool anchored, int64_t nextDts, int64_t nextPts, AVRational timeBase) {
    if (!track.untimed) return;
    track.untimed = false;
    std::vector<PendingUnit> &units = track.pending;
    if (units.empty()) return;
    std::vector<int64_t> known;
    for (const PendingUnit &unit : units)
        if (unit.pts != DVR_VIDEO_NO_TIMESTAMP) known.push_back(unit.pts);
    if (anchored && nextPts != DVR_VIDEO_NO_TIMESTAMP) known.push_back(nextPts);
    std::sort(known.begin(), known.end());
    int64_t step = 0;
    for (size_t i = 1; i < known.size(); ++i) {
        const int64_t difference = known[i] - known[i - 1];
        if (difference > 0 && (step == 0 || difference < step)) step = difference;
    }
    if (step > 0 && av_rescale_q(step, timeBase, kMicroseconds) <= kMicro) track.frameDuration = step;
    step = FrameStep(track, timeBase);
    const int64_t count = static_cast<int64_t>(units.size());
    const int64_t first = anchored ? nextDts - count * step : units.front().dts;
    int64_t laterPts = anchored && nextPts != DVR_VIDEO_NO_TIMESTAMP ? nextPts : INT64_MAX;
    for (int64_t i = count - 1; i >= 0; --i) {
        PendingUnit &unit = units[static_cast<size_t>(i)];
        unit.dts = first + i * step;
        if (unit.pts == DVR_VIDEO_NO_TIMESTAMP) unit.pts = laterPts != INT64_MAX ? laterPts - step : unit.dts;
        unit.pts = std::max(unit.pts, unit.dts);
        laterPts = std::min(laterPts, unit.pts);
    }
    if (track.file && track.writtenDts < 0) track.firstDts = units.front().dts;
    track.lastDts = units.back().dts;
    track.haveLast = true;
}

int64_t Writer::FrameStep(const Track &track, AVRational timeBase) {
    if (track.frameDuration > 0) return track.frameDuration;
    return std::max<int64_t>(1, av_rescale_q(kMicro / 25, kMicroseconds, timeBase));  // a 25th of a second
}

void Writer::DiskFailed(int error, const std::string &what) {
    const int state = (error == ENOSPC || error == EDQUOT) ? kDiskFull : kDiskError;
    retryAt_ = Clock::now() + kDiskRetry;
    if (counters.disk.exchange(state) != kDiskOk) return;  // said once per episode
    // Every segment is closed as far as it goes.
    for (auto &entry : tracks_) {
        Track &track = entry.second;
        if (track.file) EndSegment(track, false, -1);
        track.waitKeyframe = true;
        track.waitReason = &counters.droppedDisk;
    }
    Log(DVR_LEVEL_ERROR, what + ": " + std::strerror(error) +
                             (state == kDiskFull ? ": the disk is full; recording stops until space returns"
                                                 : ": recording stops; retrying every few seconds"));
}

void Writer::DiskFailed(const SegmentFile &file, const std::string &path) {
    DiskFailed(file.error(), path + ": " + file.failedStep());
}

bool Writer::MayRetry() {
    if (Clock::now() < retryAt_) return false;
    retryAt_ = Clock::now() + kDiskRetry;
    if (counters.disk.load() != kDiskFull) return true;
    struct statvfs fs {};
    if (::statvfs(RootDirectory().c_str(), &fs) != 0) return true;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= kResumeFreeBytes;
}

bool Writer::StartSegment(Track &track, const dvr_video_unit &unit, int64_t dts, int64_t notBeforeUs) {
    if (!(unit.flags & DVR_VIDEO_FLAG_PARAMETERS) || unit.extradataSize == 0) {
        if (!track.warnedParameters)
            Log(DVR_LEVEL_WARNING, track.folder + ": a keyframe without codec parameters cannot start a segment");
        track.warnedParameters = true;
        return false;
    }
    const std::string folder = RootDirectory() + "/" + track.folder;
    for (const std::string &directory : {RootDirectory(), folder}) {
        if (::mkdir(directory.c_str(), 0755) == 0) {
            // With fileMode: whoever may read a segment may enter its folder.
            if (settings.fileMode >= 0) ::chmod(directory.c_str(), DirectoryMode(settings.fileMode));
        } else if (errno != EEXIST) {
            DiskFailed(errno, "cannot create " + directory);
            return false;
        }
    }
    StreamParameters parameters;
    parameters.codec = unit.codec;
    const uint8_t *extradata = dvr_video_extradata(&unit);
    parameters.extradata.assign(extradata, extradata + unit.extradataSize);
    parameters.width = unit.width;
    parameters.height = unit.height;
    // The muxer needs the picture size: when the unit does not give it, the
    // codec parameters do (the same as the previous segment's, or parsed).
    if (parameters.width == 0 || parameters.height == 0) {
        if (parameters.extradata == track.parameters.extradata && track.parameters.width > 0) {
            parameters.width = track.parameters.width;
            parameters.height = track.parameters.height;
        } else {
            PictureSizeOf(unit, &parameters.width, &parameters.height);
        }
    }
    parameters.timeBase = AVRational{static_cast<int>(unit.timeBaseNum), static_cast<int>(unit.timeBaseDen)};

    Segment segment;
    segment.camera = track.folder;
    segment.startUs = unit.wallClockUs > 0 ? unit.wallClockUs : WallClockUs();
    // Units that arrive in a burst (a camera that connects sends what the
    // demuxer buffered) carry the time they arrived, not when they were
    // taken: a segment that follows the previous one starts where that one
    // ended, unless the clocks drifted apart by more than a segment.
    if (notBeforeUs > segment.startUs &&
        notBeforeUs - segment.startUs <= static_cast<int64_t>(settings.segmentSeconds) * kMicro)
        segment.startUs = notBeforeUs;
    segment.endUs = segment.startUs;
    segment.open = true;
    parameters.creationUs = segment.startUs;
    parameters.title = SourceOf(unit).empty() ? track.folder : SourceOf(unit);
    char comment[96];
    std::snprintf(comment, sizeof comment, "camera %s (producer %08X), recorder %08X", parameters.title.c_str(),
                  track.sourceId, settings.id);
    parameters.comment = comment;
    parameters.fileMode = settings.fileMode;
    struct stat st {};
    for (int suffix = 0; suffix < 1000; ++suffix) {
        segment.file = recorder::SegmentFileName(segment.startUs, suffix);
        if (::lstat(PathOf(track, segment.file).c_str(), &st) != 0) break;
    }
    auto file = std::make_unique<SegmentFile>();
    if (!file->Open(PathOf(track, segment.file), parameters, settings.sync)) {
        DiskFailed(*file, PathOf(track, segment.file));
        return false;
    }
    if (counters.disk.exchange(kDiskOk) != kDiskOk) Log(DVR_LEVEL_NOTICE, "the disk takes data again: recording resumed");
    segment.bytes = file->bytes();
    counters.bytes.fetch_add(file->bytes());
    counters.openSegments.fetch_add(1);
    archive.Put(segment);
    statesUrgent_ = true;  // recording (again), or a cut: the camera's state
    track.file = std::move(file);
    track.segment = segment;
    track.parameters = std::move(parameters);
    track.firstDts = dts;
    track.writtenDts = -1;
    track.writtenEndUs = segment.startUs;
    track.unitsUncommitted = 0;
    track.waitKeyframe = false;
    track.warnedParameters = false;
    // Audio heard lately goes into the segment at once; else the segment
    // waits for it a little (once a session), holding its first units.
    track.fileAudio = false;
    track.audioWrittenPts = -1;
    track.audioProbing = false;
    if (settings.audio) {
        const int64_t sinceUs = av_rescale_q(dts - track.audioSeenDts, track.parameters.timeBase, kMicroseconds);
        if (track.audioKnown && std::abs(sinceUs) <= kAudioRecentUs && track.file->AddAudio(track.audioParameters)) {
            track.fileAudio = true;
            track.audioInFile = track.audioParameters;
        } else if (!track.audioProbed) {
            track.audioProbing = true;
        }
    }
    return true;
}

bool Writer::WritePending(Track &track, int64_t nextDts) {
    PlaceUntimed(track, false, 0, DVR_VIDEO_NO_TIMESTAMP, track.parameters.timeBase);
    std::vector<PendingUnit> units;
    units.swap(track.pending);
    bool ok = true;
    for (size_t i = 0; i < units.size(); ++i) {
        if (!ok) Drop(units[i].item, counters.droppedDisk);
        else ok = WriteUnit(track, units[i], i + 1 < units.size() ? units[i + 1].dts : nextDts);
    }
    return ok;
}

bool Writer::WriteUnit(Track &track, const PendingUnit &pending, int64_t nextDts) {
    const Queued &item = pending.item;
    if (nextDts > pending.dts) track.frameDuration = nextDts - pending.dts;
    const int64_t duration =
        nextDts > pending.dts ? nextDts - pending.dts : FrameStep(track, track.parameters.timeBase);
    int64_t dts = pending.dts - track.firstDts;
    if (dts <= track.writtenDts) dts = track.writtenDts + 1;
    int64_t pts = pending.pts - track.firstDts;
    if (pts < dts) pts = dts;
    const dvr_video_unit *unit = dvr_video_unit_of(item.payload, item.length);
    if (settings.testUnitDelayMs > 0 && (settings.testSlowUnits == 0 || unitsWritten_ < settings.testSlowUnits))
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.testUnitDelayMs));
    ++unitsWritten_;
    // The audio up to this unit's time first: both streams in time order.
    if (!WriteAudio(track, pending.dts + 1)) {
        Release(item);
        counters.droppedDisk.fetch_add(1 + track.unitsUncommitted);
        track.unitsUncommitted = 0;
        return false;
    }
    const uint64_t before = track.file->bytes();
    const bool written = track.file->WriteUnit(dvr_video_data(unit), unit->dataSize, pts, dts, duration,
                                               (unit->flags & DVR_VIDEO_FLAG_KEYFRAME) != 0);
    Release(item);
    if (!written) {
        // This unit, and those of the fragment the file was cut back from.
        counters.droppedDisk.fetch_add(1 + track.unitsUncommitted);
        track.unitsUncommitted = 0;
        return false;
    }
    track.writtenDts = dts;
    track.writtenEndUs =
        track.segment.startUs + av_rescale_q(dts + duration, track.parameters.timeBase, kMicroseconds);
    ++track.unitsUncommitted;
    if (track.file->bytes() != before) {
        // A fragment reached the file: every unit before this one.
        counters.bytes.fetch_add(track.file->bytes() - before);
        track.unitsUncommitted = 1;
        track.segment.bytes = track.file->bytes();
        track.segment.endUs = track.segment.startUs + av_rescale_q(dts, track.parameters.timeBase, kMicroseconds);
        archive.Put(track.segment);
    }
    return true;
}

bool Writer::EndSegment(Track &track, bool writePending, int64_t nextDts) {
    bool ok = true;
    if (!track.pending.empty()) {
        if (writePending && track.file) ok = WritePending(track, nextDts);
        else DropPending(track);
    }
    track.untimed = false;
    if (!track.file) {
        DropAudio(track, INT64_MAX);  // kept for a segment that could not start
        return ok;
    }
    // The audio up to where the video ends goes into this segment; what
    // comes after the next keyframe stays for the next segment when it
    // follows this one, and is dropped otherwise (another session's times).
    if (writePending && ok &&
        !WriteAudio(track, nextDts >= 0 ? nextDts : track.lastDts + FrameStep(track, track.parameters.timeBase)))
        ok = false;
    if (nextDts < 0 || !ok) DropAudio(track, INT64_MAX);
    track.fileAudio = false;
    track.audioProbing = false;
    const uint64_t before = track.file->bytes();
    const bool complete = track.file->Close();
    if (complete) track.segment.endUs = track.writtenEndUs;  // else it ends at its last fragment
    else counters.droppedDisk.fetch_add(track.unitsUncommitted);
    track.unitsUncommitted = 0;
    ok = complete && ok;
    counters.bytes.fetch_add(track.file->bytes() - before);
    counters.openSegments.fetch_sub(1);
    track.segment.bytes = track.file->bytes();
    track.segment.open = false;
    std::unique_ptr<SegmentFile> file = std::move(track.file);
    statesUrgent_ = true;  // recording stops, or a cut: the camera's state
    if (file->hasFrames()) {
        track.segmentClosed = true;
        counters.segments.fetch_add(1);
        archive.Put(track.segment);
        std::string error;
        if (!archive.Record(track.segment, settings.sync, &error) && !track.warnedIndex) Log(DVR_LEVEL_WARNING, error);
        track.warnedIndex = !error.empty();
        char line[160];
        std::snprintf(line, sizeof line, "closed %s/%s: %.3f s, %llu bytes", track.folder.c_str(),
                      track.segment.file.c_str(), (track.segment.endUs - track.segment.startUs) / 1e6,
                      static_cast<unsigned long long>(track.segment.bytes));
        Log(DVR_LEVEL_DEBUG, line);
    } else {
        // Not one unit reached the file (the disk failed at once): no segment.
        ::unlink(PathOf(track, track.segment.file).c_str());
        archive.Remove(track.segment);
    }
    if (!ok && counters.disk.load() == kDiskOk) DiskFailed(*file, PathOf(track, track.segment.file));
    Retention();
    return ok;
}

void Writer::Take(const Queued &item) {
    if (item.audio) {
        TakeAudio(item);
        return;
    }
    const dvr_video_unit &unit = *dvr_video_unit_of(item.payload, item.length);  // checked by Write
    const std::string folder = recorder::FolderName(SourceOf(unit), item.sourceId);
    Track &track = tracks_[folder];
    track.folder = folder;
    track.sourceId = item.sourceId;
    if (track.camera.empty()) track.camera = SourceOf(unit).empty() ? folder : SourceOf(unit);
    const AVRational timeBase{static_cast<int>(unit.timeBaseNum), static_cast<int>(unit.timeBaseDen)};
    const bool keyframe = (unit.flags & DVR_VIDEO_FLAG_KEYFRAME) != 0;
    // Units were lost, or the source restarted (a camera reconnected):
    // the new session's times start again from anywhere, so nothing of the
    // old session's times is carried over to it.
    const bool restart = item.afterGap || (unit.flags & DVR_VIDEO_FLAG_DISCONTINUITY) != 0;
    if (restart && keyframe) {
        track.haveLast = false;
        track.warnedJump = false;  // a new session: a new episode
        track.audioKnown = false;  // its audio, if any, is waited for again
        track.audioProbed = false;
    }
    // Without a decoding time a unit is placed a frame after the last one;
    // at the start of a session (track.untimed) it waits to be placed
    // before the first one that has a time.
    const bool timed = unit.dts != DVR_VIDEO_NO_TIMESTAMP;
    int64_t dts = timed ? unit.dts : track.haveLast ? track.lastDts + FrameStep(track, timeBase) : 0;
    int64_t pts = unit.pts != DVR_VIDEO_NO_TIMESTAMP ? unit.pts : dts;
    // The clock went back (or stood still), or leapt forward: the rest of
    // the group cannot be placed in time, and the next keyframe starts a
    // segment of its own.
    const int64_t stepUs = timed && track.haveLast ? av_rescale_q(dts - track.lastDts, timeBase, kMicroseconds) : 0;
    const bool back = timed && track.haveLast && dts <= track.lastDts;
    const bool jumped = back || (timed && track.haveLast && stepUs > kMaxStepUs);
    if (jumped && !restart && !track.warnedJump) {
        char line[200];
        std::snprintf(line, sizeof line, "%s: the timestamps %s %.3f s: %s", folder.c_str(),
                      back ? "went back" : "leapt forward", std::abs(stepUs) / 1e6,
                      keyframe ? "a new segment starts here" : "dropping to the next keyframe, a new segment there");
        Log(DVR_LEVEL_WARNING, line);
        track.warnedJump = true;
    }
    const bool gap = restart || jumped;

    if (counters.disk.load() != kDiskOk && !(keyframe && MayRetry())) {
        Drop(item, counters.droppedDisk);
        return;
    }
    if (keyframe) {
        const uint8_t *extradata = dvr_video_extradata(&unit);
        const bool newParameters =
            (unit.flags & DVR_VIDEO_FLAG_PARAMETERS) && unit.extradataSize != 0 &&
            (unit.codec != track.parameters.codec || av_cmp_q(timeBase, track.parameters.timeBase) != 0 ||
             std::vector<uint8_t>(extradata, extradata + unit.extradataSize) != track.parameters.extradata);
        const bool due = track.file && av_rescale_q(dts - track.firstDts, timeBase, kMicroseconds) >=
                                           static_cast<int64_t>(settings.segmentSeconds) * kMicro;
        const bool backwards = track.file && track.haveLast && dts <= track.lastDts;
        if (!track.file || track.waitKeyframe || gap || newParameters || due || backwards) {
            const bool continuous = track.file && !gap && !backwards && !newParameters;
            if (due && continuous) track.warnedJump = false;  // a whole segment since: a new episode
            if (!EndSegment(track, true, continuous ? dts : -1)) {
                Drop(item, counters.droppedDisk);
                return;
            }
            // Where the camera's previous segment ended: the next one never
            // starts before it, so that names and times keep their order.
            if (!StartSegment(track, unit, dts, track.segment.file.empty() ? INT64_MIN : track.segment.endUs)) {
                track.waitKeyframe = true;
                track.waitReason = counters.disk.load() != kDiskOk ? &counters.droppedDisk : &counters.droppedInvalid;
                Drop(item, *track.waitReason);
                return;
            }
        }
    } else if (!track.file || track.waitKeyframe || gap) {
        // After a failure, after a loss the producer did not start at a
        // keyframe (the rest of the group cannot decode), or after a jump of
        // the clock (it cannot be placed in time).
        if (!track.waitKeyframe) track.waitReason = &counters.droppedInvalid;
        track.waitKeyframe = true;
        Drop(item, *track.waitReason);
        return;
    }
    if (!timed && (track.untimed || !track.haveLast)) {
        if (track.pending.size() < kMaxUntimed) {
            track.pending.push_back(PendingUnit{item, dts, unit.pts});
            track.untimed = true;
            return;
        }
        // Still no time: the held units go on from where they were put.
        PlaceUntimed(track, false, 0, DVR_VIDEO_NO_TIMESTAMP, timeBase);
        dts = track.lastDts + FrameStep(track, timeBase);
        pts = std::max(pts, dts);
    }
    PlaceUntimed(track, true, dts, unit.pts, timeBase);
    if (track.audioProbing && track.pending.size() + 1 < kAudioWaitUnits) {
        // The segment's header waits for its first audio frame.
        track.pending.push_back(PendingUnit{item, dts, pts});
        track.lastDts = dts;
        track.haveLast = true;
        return;
    }
    if (track.audioProbing) track.audioProbed = true;  // no audio came: video only until it does
    track.audioProbing = false;
    if (!WritePending(track, dts)) {
        DiskFailed(*track.file, PathOf(track, track.segment.file));
        Drop(item, counters.droppedDisk);
        return;
    }
    track.pending.push_back(PendingUnit{item, dts, pts});
    track.lastDts = dts;
    track.haveLast = true;
}

void Writer::CloseAll() {
    for (auto &entry : tracks_) EndSegment(entry.second, true, -1);
    // The last state of every camera that has one: "closed":true.
    for (auto &entry : tracks_) {
        Track &track = entry.second;
        if (!track.stateRaised) continue;
        Clock::time_point now = Clock::now();
        if (now < track.stateAt + kStateSpacing) {
            std::this_thread::sleep_for(track.stateAt + kStateSpacing - now);
            now = Clock::now();
        }
        RaiseState(track, StateOf(track, true), now);
    }
    tracks_.clear();
}

void Writer::Retention() {
    if (settings.keepBytes == 0 && settings.keepSeconds == 0) return;
    std::vector<std::string> errors;
    const std::vector<Segment> deleted = archive.Enforce(WallClockUs(), settings.keepBytes, settings.keepSeconds, &errors);
    counters.deleted.fetch_add(deleted.size());
    for (const Segment &segment : deleted) Log(DVR_LEVEL_DEBUG, "deleted " + segment.camera + "/" + segment.file);
    for (const std::string &error : errors) Log(DVR_LEVEL_WARNING, error);
}

// The worker: until Close, then what is queued for at most kCloseGrace.
void RunWriter() {
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [] { return phase != Phase::Loaded; });
        if (phase != Phase::Running) {
            lock.unlock();
            archive.MarkReady();  // nothing will be listed
            return;
        }
    }
    const recorder::ScanReport report = archive.Scan(RootDirectory(), settings.fileMode);
    for (const std::string &error : report.errors) Log(DVR_LEVEL_WARNING, error);
    for (const std::string &note : report.notes) Log(DVR_LEVEL_NOTICE, note);
    const size_t removed = report.removed;
    if (removed != 0)
        Log(DVR_LEVEL_NOTICE, "deleted " + std::to_string(removed) + " segment file" + (removed == 1 ? "" : "s") +
                                  " of an earlier run that held no recording (empty, or a header without a fragment)");
    Writer writer;
    writer.Retention();
    Clock::time_point nextRetention = Clock::now() + kRetentionPeriod;
    Clock::time_point abandonAt = Clock::time_point::max();
    size_t abandoned = 0;
    std::deque<Queued> batch;
    std::unique_lock<std::mutex> lock(stateMutex);
    for (;;) {
        if (queue.empty() && phase != Phase::Closing) {
            // Nothing queued: sleep until Write wakes us (or a second has
            // passed, for retention); a batch that was taken is followed by
            // a short sleep in which Write does not wake us.
            // A state held back a moment (ten a second at most) is raised
            // after a short sleep too.
            writerIdle = batch.empty();
            queueWoken.wait_for(lock,
                                writerIdle && !writer.StatesUrgent() ? std::chrono::milliseconds(1000) : kWriterBatch,
                                [] { return phase == Phase::Closing || (!writerIdle && !queue.empty()); });
            writerIdle = false;
        }
        if (phase == Phase::Closing && abandonAt == Clock::time_point::max()) abandonAt = Clock::now() + kCloseGrace;
        batch.clear();
        batch.swap(queue);
        if (batch.empty()) {
            if (phase == Phase::Closing) break;
            lock.unlock();
            if (Clock::now() >= nextRetention) {
                writer.Retention();
                nextRetention = Clock::now() + kRetentionPeriod;
            }
            writer.ReportStates();
            lock.lock();
            continue;
        }
        lock.unlock();
        for (const Queued &item : batch) {
            if (Clock::now() >= abandonAt) {
                Release(item);
                ++abandoned;
            } else {
                writer.Take(item);
                // A segment closed or opened: the camera's state now, with
                // the new segment still empty.
                if (writer.StatesUrgent()) writer.ReportStates();
            }
        }
        writer.ReportStates();
        lock.lock();
    }
    lock.unlock();
    writer.CloseAll();
    if (abandoned != 0)
        Log(DVR_LEVEL_WARNING, "closing: " + std::to_string(abandoned) + " queued units released unwritten");
}

// ---- Requests (request threads) -----------------------------------------

int32_t Reply(uint32_t requestId, const std::string *text) {
    return dvr_reply_text(raiseEvent, settings.id, kListClass, kListType, requestId, text ? text->c_str() : nullptr);
}

// "export CAMERA FROM TO": the segments of CAMERA that overlap FROM..TO
// (whole seconds, both included) into one MP4 under .exports/. One reply
// per segment done ("PROGRESS DONE/TOTAL"), then "EXPORTED FILE SECONDS
// BYTES SEGMENTS" or "ERROR ...", then one without a payload. Stops
// (and removes the partial file) when a reply is refused: cancelled, or
// the core stops.
void AnswerExport(uint32_t requestId, const std::string &camera, int64_t fromSeconds, int64_t toSeconds) {
    const std::vector<Segment> segments = archive.List(camera, fromSeconds * kMicro, toSeconds * kMicro + kMicro - 1);
    auto fail = [&](const std::string &why) {
        const std::string text = "ERROR " + why;
        if (Reply(requestId, &text) == DVR_RESULT_OK) Reply(requestId, nullptr);
    };
    if (segments.empty()) {
        fail("no recording of " + camera + " overlaps the time range");
        return;
    }
    const std::string folder = RootDirectory() + "/.exports";
    if (::mkdir(folder.c_str(), 0755) == 0) {
        if (settings.fileMode >= 0) ::chmod(folder.c_str(), DirectoryMode(settings.fileMode));
    } else if (errno != EEXIST) {
        fail("cannot create " + folder + ": " + std::strerror(errno));
        return;
    }
    const std::string name = camera + "_" + recorder::SegmentFileName(fromSeconds * kMicro).substr(0, 16) + "_" +
                             recorder::SegmentFileName(toSeconds * kMicro).substr(0, 16) + ".mp4";
    recorder::ExportResult result;
    std::string error;
    bool refused = false;
    const bool done = recorder::ExportSegments(
        RootDirectory(), segments, folder + "/" + name, settings.fileMode,
        [&](size_t finished, size_t total) {
            const std::string text = "PROGRESS " + std::to_string(finished) + "/" + std::to_string(total);
            refused = Reply(requestId, &text) != DVR_RESULT_OK;
            return !refused;
        },
        &result, &error);
    if (refused) return;  // cancelled or stopping: the partial file is gone
    if (!done) {
        fail(error);
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "EXPORTED .exports/%s %.3f %llu %zu", name.c_str(), result.seconds,
                  static_cast<unsigned long long>(result.bytes), result.segments);
    const std::string text = line;
    if (Reply(requestId, &text) == DVR_RESULT_OK) Reply(requestId, nullptr);
}

// "CAMERA FROM TO": one reply per segment, then one without a payload;
// "export CAMERA FROM TO": AnswerExport.
void AnswerList(const _ReadParmsIn &request) {
    std::string text(static_cast<const char *>(request.data), request.dataLength);
    text = text.substr(0, text.find('\0'));
    std::istringstream words(text);
    std::string camera, from, to, extra, more;
    int64_t fromSeconds = 0, toSeconds = 0;
    words >> camera >> from >> to >> extra >> more;
    const bool exporting = camera == "export" && !extra.empty() && more.empty();
    if (exporting) {
        camera = from;
        from = to;
        to = extra;
        extra.clear();
    }
    if (camera.empty() || to.empty() || !extra.empty() || !recorder::ParseTime(from, &fromSeconds) ||
        !recorder::ParseTime(to, &toSeconds) || fromSeconds > toSeconds || (exporting && !recorder::IsCameraName(camera))) {
        const std::string error = "ERROR expected \"CAMERA FROM TO\" or \"export CAMERA FROM TO\" with FROM <= TO "
                                  "(seconds since the epoch or 20261218T233005Z), not \"" + text + "\"";
        if (Reply(request.requestId, &error) == DVR_RESULT_OK) Reply(request.requestId, nullptr);
        return;
    }
    if (exporting) {
        AnswerExport(request.requestId, camera, fromSeconds, toSeconds);
        return;
    }
    for (const Segment &segment : archive.List(camera, fromSeconds * kMicro, toSeconds * kMicro + kMicro - 1)) {
        char line[200];
        std::snprintf(line, sizeof line, "%s/%s %lld %lld %llu", segment.camera.c_str(), segment.file.c_str(),
                      static_cast<long long>(segment.startUs / kMicro),
                      static_cast<long long>((segment.endUs + kMicro - 1) / kMicro),
                      static_cast<unsigned long long>(segment.bytes));
        const std::string reply = line;
        if (Reply(request.requestId, &reply) != DVR_RESULT_OK) return;  // cancelled or stopping
    }
    Reply(request.requestId, nullptr);
}

// ---- Status (I/O thread) ------------------------------------------------

void SendStatus() {
    char text[640];
    const int length = std::snprintf(
        text, sizeof text,
        "recorder %08X segments=%llu bytes=%llu open=%llu backlog=%llu backlog_limit=%llu dropped_backlog=%llu "
        "dropped_disk=%llu dropped_invalid=%llu deleted=%llu disk=%s audio_written=%llu audio_dropped=%llu "
        "states=%llu states_refused=%llu",
        settings.id, static_cast<unsigned long long>(counters.segments.load()),
        static_cast<unsigned long long>(counters.bytes.load()),
        static_cast<unsigned long long>(counters.openSegments.load()),
        static_cast<unsigned long long>(counters.backlog.load()),
        static_cast<unsigned long long>(settings.backlogBytes),
        static_cast<unsigned long long>(counters.droppedBacklog.load()),
        static_cast<unsigned long long>(counters.droppedDisk.load()),
        static_cast<unsigned long long>(counters.droppedInvalid.load()),
        static_cast<unsigned long long>(counters.deleted.load()), kDiskStateNames[counters.disk.load()],
        static_cast<unsigned long long>(counters.audioWritten.load()),
        static_cast<unsigned long long>(counters.audioDropped.load()),
        static_cast<unsigned long long>(counters.statesRaised.load()),
        static_cast<unsigned long long>(counters.statesRefused.load()));
    if (length <= 0) return;
    dvr_parent_message(raiseEvent, settings.id, text, static_cast<size_t>(length));
}

}  // namespace

extern "C" {

// Load (main thread): the settings file decides the identifier.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    char path[DVR_PATH_MAX], stem[256];
    dvr_library_path(path, sizeof path, "recorder.so");
    pluginFile = dvr_file_name(path);
    dvr_file_stem(path, stem, sizeof stem);
    dvr_settings_file text;  // <stem>.xml in the working directory, named by its full path
    dvr_settings_read(&text, stem);
    recorder::SettingsFile file = recorder::ReadSettings(text);
    dvr_settings_free(&text);
    settings = file.settings;
    if (!file.idKnown) {
        for (const std::string &problem : file.problems) Log(DVR_LEVEL_ERROR, pluginFile + ": " + problem);
        Log(DVR_LEVEL_ERROR, pluginFile + ": not loaded: no identifier");
        return 1;
    }
    settingsProblems = file.problems;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        phase = Phase::Loaded;
        queue.clear();
    }
    out->pluginId = settings.id;
    // Video units, and audio units unless audio is off.
    out->eventMasks[0] = DVR_VIDEO_MASK | (settings.audio ? DVR_AUDIO_MASK : 0u);
    out->eventMasks[1] = kListType;       // list requests
    out->provideWorker = 1;               // the writer
    out->asyncReader = 1;                 // requests
    out->writeEvents = 1;
    return 0;
}

// Open (main thread): fails for a bad settings file, with a line per value.
int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) {
    for (const std::string &problem : settingsProblems) Log(DVR_LEVEL_ERROR, pluginFile + ": " + problem);
    const bool good = settingsProblems.empty();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        phase = good ? Phase::Running : Phase::Failed;
    }
    stateChanged.notify_all();
    if (!good) return 1;
    std::string sources;
    for (const std::string &source : settings.sources) sources += (sources.empty() ? "" : ", ") + source;
    Log(DVR_LEVEL_NOTICE, "recording " + (sources.empty() ? std::string("every camera") : sources) + " to " +
                              settings.directory + " in segments of " + std::to_string(settings.segmentSeconds) +
                              " s");
    recording.store(true);
    return 0;
}

// Close (main thread): no Write comes any more; the writer finishes.
int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    recording.store(false);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        phase = Phase::Closing;
    }
    stateChanged.notify_all();
    queueWoken.notify_all();
    return 0;
}

int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    feeds.clear();
    warnedProducers.clear();
    warnedAudioProducers.clear();
    return 0;
}

// Write (main thread): queue the unit for the writer, or drop it.
int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *out) {
    if (!recording.load() || !(in->eventClass & DVR_VIDEO_EVENT_CLASS)) return 0;
    if (in->eventType & DVR_VIDEO_TYPE_BIT) {
        if (Accept(*in)) out->retain = 1;
    } else if ((in->eventType & DVR_AUDIO_EVENT_TYPE) && settings.audio) {
        if (AcceptAudio(*in)) out->retain = 1;
    }
    return 0;
}

// IOCTL: code 1 is the writer; code 4 a control packet (command 1: status).
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code == DVR_IOCTL_WORKER) RunWriter();
    if (in->code == DVR_IOCTL_PARENT && in->data && in->dataLength >= 16) {
        uint32_t header[4];
        std::memcpy(header, in->data, sizeof header);
        if (header[2] == kStatusCommand) SendStatus();
    }
    return 0;
}

// Read: the reader thread waits for Close; a request thread lists.
int32_t Read(const _ReadParmsIn *in, _ReadParmsOut *) {
    if (in->requestId == 0) {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [] { return phase == Phase::Closing; });
        return 0;
    }
    AnswerList(*in);
    return 0;
}

}  // extern "C"

// recorder_plugin.cpp - the recorder plugin: records the video units on the
// bus (docs/video-stream.md) as fragmented MP4 segments, one folder per
// camera, and answers "list recordings" requests. README.md describes the
// settings file, the request and the control packet.
//
// Threads:
//  - main (Load, Open, Close, Unload, Write): Write checks a unit, retains
//    it and queues it for the writer, or drops it when the backlog is full;
//    it never touches the disk.
//  - worker (IOCTL code 1): the writer. Muxes the queued units, releases
//    them, cuts segments, applies retention, handles a failing disk. Returns
//    after Close, once every payload it held has been released.
//  - I/O (IOCTL code 4): the status packet, from counters only.
//  - reader (Read without a request): waits for Close.
//  - request threads (Read with a request): list recordings.
#include <dvrcore/plugin_abi.h>
#include <dvrcore/video_stream.h>

#include "archive.h"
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

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

using recorder::Archive;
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
constexpr int64_t kMicro = 1000000;
const AVRational kMicroseconds{1, 1000000};

using Clock = std::chrono::steady_clock;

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
    std::atomic<int> disk{kDiskOk};
};
Counters counters;

Archive archive;

// ---- Events -------------------------------------------------------------

_EventParmsIn NewEvent(uint32_t eventClass, uint32_t eventType) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.sourceId = settings.id;
    event.eventClass = eventClass;
    event.eventType = eventType;
    return event;
}

int32_t Raise(const _EventParmsIn &event) {
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    raiseEvent(&event, &out);
    return out.result;
}

// A log line (any thread): level DVR_LEVEL_*; 0 reaches the console only.
void Log(uint32_t level, const std::string &text) {
    _EventParmsIn event = NewEvent(DVR_CLASS_LOG, DVR_TYPE_TEXT);
    event.level = level;
    event.payload = const_cast<char *>(text.c_str());
    event.payloadLength = static_cast<uint32_t>(text.size() + 1);
    Raise(event);
}

// Gives a retained payload back to the core (writer thread).
void Release(const Queued &item) {
    _EventParmsIn event = NewEvent(DVR_CLASS_RELEASE, 0);
    event.payload = item.payload;
    Raise(event);
    counters.backlog.fetch_sub(item.length);
}

std::string RootDirectory() { return settings.directory; }

int64_t WallClockUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * kMicro + now.tv_nsec / 1000;
}

std::string SourceOf(const dvr_video_unit &unit) {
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

void DropInvalid(uint32_t sourceId, const std::string &why) {
    counters.droppedInvalid.fetch_add(1);
    if (!warnedProducers.insert(sourceId).second) return;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", sourceId);
    Log(DVR_LEVEL_WARNING, std::string("dropping video units of producer ") + id + ": " + why);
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
    const uint64_t queued = counters.backlog.fetch_add(in.payloadLength) + in.payloadLength;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        queue.push_back(item);
        wake = writerIdle || queued > settings.backlogBytes / 4;
        if (wake) writerIdle = false;
    }
    if (wake) queueWoken.notify_one();
    return true;
}

// ---- The writer (worker thread) -----------------------------------------

// One camera's segment being written. Writer thread only.
struct Track {
    std::string folder;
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
    // The latest unit, written once the next one gives its duration.
    bool hasPending = false;
    Queued pending{};
    int64_t pendingDts = 0, pendingPts = 0;
    bool pendingGuessed = false;  // its time is a guess, corrected by the next unit's
};

class Writer {
public:
    // Writes (or drops) one queued unit and releases it, sooner or later.
    void Take(const Queued &item);
    // Writes every track's latest unit, closes every segment, releases all.
    void CloseAll();
    // Deletes beyond the retention budget.
    void Retention();

private:
    // The unit's decoding and presentation time; false when it has none.
    static bool Times(const dvr_video_unit &unit, int64_t *dts, int64_t *pts);
    static int64_t FrameStep(const Track &track, AVRational timeBase);
    // A new segment from this keyframe. `notBeforeUs`: where the previous
    // segment ended when this one follows it without a gap.
    bool StartSegment(Track &track, const dvr_video_unit &unit, int64_t dts, int64_t notBeforeUs);
    // Writes the pending unit with the duration up to nextDts (<0: guess).
    // Releases it either way; false when the write failed.
    bool WritePending(Track &track, int64_t nextDts);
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
};

bool Writer::Times(const dvr_video_unit &unit, int64_t *dts, int64_t *pts) {
    *dts = unit.dts != DVR_VIDEO_NO_TIMESTAMP ? unit.dts : unit.pts;
    *pts = unit.pts != DVR_VIDEO_NO_TIMESTAMP ? unit.pts : *dts;
    return *dts != DVR_VIDEO_NO_TIMESTAMP;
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
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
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
    track.file = std::move(file);
    track.segment = segment;
    track.parameters = std::move(parameters);
    track.firstDts = dts;
    track.writtenDts = -1;
    track.writtenEndUs = segment.startUs;
    track.unitsUncommitted = 0;
    track.waitKeyframe = false;
    track.warnedParameters = false;
    return true;
}

bool Writer::WritePending(Track &track, int64_t nextDts) {
    if (!track.hasPending) return true;
    track.hasPending = false;
    const Queued item = track.pending;
    if (nextDts > track.pendingDts) track.frameDuration = nextDts - track.pendingDts;
    const int64_t duration =
        nextDts > track.pendingDts ? nextDts - track.pendingDts : FrameStep(track, track.parameters.timeBase);
    int64_t dts = track.pendingDts - track.firstDts;
    if (dts <= track.writtenDts) dts = track.writtenDts + 1;
    int64_t pts = track.pendingPts - track.firstDts;
    if (pts < dts) pts = dts;
    const dvr_video_unit *unit = dvr_video_unit_of(item.payload, item.length);
    if (settings.testUnitDelayMs > 0 && (settings.testSlowUnits == 0 || unitsWritten_ < settings.testSlowUnits))
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.testUnitDelayMs));
    ++unitsWritten_;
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
    if (track.hasPending) {
        if (writePending && track.file) {
            ok = WritePending(track, nextDts);
        } else {
            track.hasPending = false;
            Drop(track.pending, counters.droppedDisk);
        }
    }
    if (!track.file) return ok;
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
    if (file->hasFrames()) {
        counters.segments.fetch_add(1);
        archive.Put(track.segment);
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
    const dvr_video_unit &unit = *dvr_video_unit_of(item.payload, item.length);  // checked by Write
    const std::string folder = recorder::FolderName(SourceOf(unit), item.sourceId);
    Track &track = tracks_[folder];
    track.folder = folder;
    const AVRational timeBase{static_cast<int>(unit.timeBaseNum), static_cast<int>(unit.timeBaseDen)};
    int64_t dts = 0, pts = 0;
    const bool timed = Times(unit, &dts, &pts);
    if (!timed) dts = pts = track.haveLast ? track.lastDts + FrameStep(track, timeBase) : 0;
    if (timed && track.hasPending && track.pendingGuessed) {
        // The first unit had no time (RTSP before its first sender report):
        // one frame before this one.
        const int64_t guess = dts - FrameStep(track, timeBase);
        if (track.file && track.writtenDts < 0) track.firstDts = guess;
        track.pendingDts = track.pendingPts = track.lastDts = guess;
        track.pendingGuessed = false;
    }
    const bool keyframe = (unit.flags & DVR_VIDEO_FLAG_KEYFRAME) != 0;
    // Units were lost, the source restarted, or its clock leapt forward.
    const bool gap = item.afterGap || (unit.flags & DVR_VIDEO_FLAG_DISCONTINUITY) != 0 ||
                     (timed && track.haveLast && av_rescale_q(dts - track.lastDts, timeBase, kMicroseconds) > kMaxStepUs);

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
        const bool backwards = track.file && dts <= track.lastDts;
        if (!track.file || track.waitKeyframe || gap || newParameters || due || backwards) {
            const bool continuous = track.file && !gap && !backwards && !newParameters;
            if (!EndSegment(track, true, continuous ? dts : -1)) {
                Drop(item, counters.droppedDisk);
                return;
            }
            if (!StartSegment(track, unit, dts, continuous ? track.segment.endUs : INT64_MIN)) {
                track.waitKeyframe = true;
                track.waitReason = counters.disk.load() != kDiskOk ? &counters.droppedDisk : &counters.droppedInvalid;
                Drop(item, *track.waitReason);
                return;
            }
        }
    } else if (!track.file || track.waitKeyframe || gap) {
        // After a failure, or after a loss the producer did not start at a
        // keyframe: the rest of the group cannot decode.
        if (!track.waitKeyframe) track.waitReason = &counters.droppedInvalid;
        track.waitKeyframe = true;
        Drop(item, *track.waitReason);
        return;
    }
    if (!WritePending(track, dts)) {
        DiskFailed(*track.file, PathOf(track, track.segment.file));
        Drop(item, counters.droppedDisk);
        return;
    }
    track.pending = item;
    track.pendingDts = dts;
    track.pendingPts = pts;
    track.hasPending = true;
    track.pendingGuessed = !timed && !track.haveLast;
    track.lastDts = dts;
    track.haveLast = true;
}

void Writer::CloseAll() {
    for (auto &entry : tracks_) EndSegment(entry.second, true, -1);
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
    archive.Scan(RootDirectory());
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
            writerIdle = batch.empty();
            queueWoken.wait_for(lock, writerIdle ? std::chrono::milliseconds(1000) : kWriterBatch,
                                [] { return phase == Phase::Closing || (!writerIdle && !queue.empty()); });
            writerIdle = false;
        }
        if (phase == Phase::Closing && abandonAt == Clock::time_point::max()) abandonAt = Clock::now() + kCloseGrace;
        batch.clear();
        batch.swap(queue);
        if (batch.empty()) {
            if (phase == Phase::Closing) break;
            if (Clock::now() >= nextRetention) {
                lock.unlock();
                writer.Retention();
                lock.lock();
                nextRetention = Clock::now() + kRetentionPeriod;
            }
            continue;
        }
        lock.unlock();
        for (const Queued &item : batch) {
            if (Clock::now() >= abandonAt) {
                Release(item);
                ++abandoned;
            } else {
                writer.Take(item);
            }
        }
        lock.lock();
    }
    lock.unlock();
    writer.CloseAll();
    if (abandoned != 0)
        Log(DVR_LEVEL_WARNING, "closing: " + std::to_string(abandoned) + " queued units released unwritten");
}

// ---- Requests (request threads) -----------------------------------------

int32_t Reply(uint32_t requestId, const std::string *text) {
    _EventParmsIn reply = NewEvent(kListClass, kListType);
    reply.requestId = requestId;
    if (text) {
        reply.payload = const_cast<char *>(text->c_str());
        reply.payloadLength = static_cast<uint32_t>(text->size() + 1);
    }
    return Raise(reply);
}

// "CAMERA FROM TO": one reply per segment, then one without a payload.
void AnswerList(const _ReadParmsIn &request) {
    std::string text(static_cast<const char *>(request.data), request.dataLength);
    text = text.substr(0, text.find('\0'));
    std::istringstream words(text);
    std::string camera, from, to, extra;
    int64_t fromSeconds = 0, toSeconds = 0;
    words >> camera >> from >> to >> extra;
    if (camera.empty() || to.empty() || !extra.empty() || !recorder::ParseTime(from, &fromSeconds) ||
        !recorder::ParseTime(to, &toSeconds) || fromSeconds > toSeconds) {
        const std::string error = "ERROR expected \"CAMERA FROM TO\" with FROM <= TO (seconds since the epoch or "
                                  "20261218T233005Z), not \"" + text + "\"";
        if (Reply(request.requestId, &error) == DVR_RESULT_OK) Reply(request.requestId, nullptr);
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
    char text[512];
    const int length = std::snprintf(
        text, sizeof text,
        "recorder %08X segments=%llu bytes=%llu open=%llu backlog=%llu backlog_limit=%llu dropped_backlog=%llu "
        "dropped_disk=%llu dropped_invalid=%llu deleted=%llu disk=%s",
        settings.id, static_cast<unsigned long long>(counters.segments.load()),
        static_cast<unsigned long long>(counters.bytes.load()),
        static_cast<unsigned long long>(counters.openSegments.load()),
        static_cast<unsigned long long>(counters.backlog.load()),
        static_cast<unsigned long long>(settings.backlogBytes),
        static_cast<unsigned long long>(counters.droppedBacklog.load()),
        static_cast<unsigned long long>(counters.droppedDisk.load()),
        static_cast<unsigned long long>(counters.droppedInvalid.load()),
        static_cast<unsigned long long>(counters.deleted.load()), kDiskStateNames[counters.disk.load()]);
    if (length <= 0) return;
    void *message = std::malloc(static_cast<size_t>(length));  // handed over: the core frees it
    if (!message) return;
    std::memcpy(message, text, static_cast<size_t>(length));
    _EventParmsIn event = NewEvent(DVR_CLASS_PARENT_MESSAGE, 0);
    event.payload = message;
    event.payloadLength = static_cast<uint32_t>(length);
    Raise(event);
}

// The file name of this library, e.g. "recorder.so".
std::string OwnFileName() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void *>(&OwnFileName), &info) || !info.dli_fname) return "recorder.so";
    const std::string path = info.dli_fname;
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

extern "C" {

// Load (main thread): the settings file decides the identifier.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    pluginFile = OwnFileName();
    const std::string stem = pluginFile.substr(0, pluginFile.rfind(".so"));
    recorder::SettingsFile file = recorder::ReadSettings(stem + ".xml", stem + ".xml");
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
    out->eventMasks[0] = DVR_VIDEO_MASK;  // video units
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
    return 0;
}

// Write (main thread): queue the unit for the writer, or drop it.
int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *out) {
    if (!recording.load() || !(in->eventClass & DVR_VIDEO_EVENT_CLASS) || !(in->eventType & DVR_VIDEO_TYPE_BIT))
        return 0;
    if (Accept(*in)) out->retain = 1;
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

// segment_check.h - the invariants every recording must keep, checked on
// the files with ffprobe and ffmpeg (the host's CLIs, also under qemu-arm):
// each segment decodes without a message, starts on a keyframe, has
// strictly rising decoding times, lasts its configured length (up to one
// group of pictures more), holds as many frames as its duration at the
// stream's rate, and joins its neighbour without a gap except across an
// outage; and a camera's recorded frames add up to what the camera sent.
#ifndef DVR_TESTS_SUPPORT_SEGMENT_CHECK_H
#define DVR_TESTS_SUPPORT_SEGMENT_CHECK_H

#include <map>
#include <string>
#include <vector>

namespace dvrtest {

// What ffprobe and ffmpeg tell of one segment file.
struct SegmentInfo {
    std::string name;            // the file name, "20261218T233005Z.mp4" or "..._1.mp4"
    long long nameTime = -1;     // the start second the name gives (UTC, seconds since the epoch)
    std::string codec;           // of the video track, as ffprobe names it ("h264", "hevc")
    int width = 0, height = 0;
    double duration = -1;        // of the video track (format duration when the track has none)
    long frames = 0;             // video packets
    bool firstKey = false;       // the first video packet in decoding order is a keyframe
    bool risingDts = true;       // every packet has a decoding time, each above the one before
    std::string dtsProblem;      // the first place where they do not, when they do not
    bool audio = false;          // an audio track is present
    std::string decodeErrors;    // what "ffmpeg -v error" says when decoding every track
};

// The names of the segment files (*.mp4) of a folder, oldest first.
std::vector<std::string> SegmentFiles(const std::string &folder);

// The segment files of a folder, oldest first, with what is known of each.
// Runs ffprobe twice and ffmpeg once per file.
std::vector<SegmentInfo> InspectSegments(const std::string &folder);

// What one camera's recording must be.
struct SegmentRules {
    std::string codec = "h264";  // every segment's video codec, as ffprobe names it
    double segmentSeconds = 10;  // the recorder's segmentSeconds
    double fps = 25;             // the stream's frame rate
    int gopFrames = 25;          // frames from one keyframe to the next
    // Outages the camera had: each may leave a gap between two segments of
    // outageMinSeconds to outageMaxSeconds (one frame of slack either
    // way), and the segment before it may be short.
    int outages = 0;
    double outageMinSeconds = 0, outageMaxSeconds = 0;
    // Segments beside those that may end short without a gap (a new segment
    // for a change of picture size, a reconnection too short to see).
    int shortSegments = 0;
    // The camera's own count of frames sent (-1: not compared); the
    // recording may miss up to framesMissing of them (the tail the camera
    // sent while the core stopped, units in flight at a reconnection), never
    // hold more.
    long framesSent = -1;
    long framesMissing = 0;
};

// Applies the rules to every segment of `folder` (a camera's folder) and
// returns one human-readable line per violation, each naming the file:
// empty when the recording is good. `infos` receives what was inspected.
//
// Start times: a file's name gives its start to the second only, and the
// recorder keeps nothing finer (no index; the file's modification time is
// no measure either, since a segment that follows another is named by the
// stream's time, not by when its units arrived). So consecutive segments
// are joined by intervals: each starts within [its name's second, +1 s). A
// gap is a violation when it is certainly more than a frame, an overlap
// when it is certainly more than a frame the other way: the join is checked
// to a second. Frames lost at a join show in the frame count against the
// camera's.
std::vector<std::string> CheckSegments(const std::string &folder, const SegmentRules &rules,
                                       std::vector<SegmentInfo> *infos = nullptr);

// CheckSegments() for every camera folder under `directory` (the
// recorder's directory), each with its rules (by folder name); a folder
// without rules is a violation, and so is a camera with rules, frames sent
// and no folder. `infos` receives what was inspected, by folder.
std::vector<std::string> CheckRecordings(const std::string &directory, const std::map<std::string, SegmentRules> &rules,
                                         std::map<std::string, std::vector<SegmentInfo>> *infos = nullptr);

}  // namespace dvrtest

#endif

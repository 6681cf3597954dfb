// archive.h - what is in the recordings directory: one folder per camera,
// one file per segment named by its UTC start time, and the index of them
// that answers "list recordings" requests and drives retention.
#ifndef DVR_RECORDER_ARCHIVE_H
#define DVR_RECORDER_ARCHIVE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace recorder {

// A camera name usable as a folder: 1 to 31 of A-Z a-z 0-9 _ - ., not
// starting with '.'.
bool IsCameraName(const std::string &name);
// The folder of a unit's source name: the name itself when it is a camera
// name, otherwise with every other byte replaced by '_' ("source-XXXXXXXX",
// the producer's identifier, when empty).
std::string FolderName(const std::string &source, uint32_t sourceId);

// "20261218T233005Z.mp4" for a start time in microseconds since the epoch;
// suffix n > 0 gives "20261218T233005Z_n.mp4" (two segments that start in
// the same second), which sorts after the one without.
std::string SegmentFileName(int64_t startUs, int suffix = 0);
// The start time (in microseconds, whole seconds) of a segment's file
// name; false for any other name.
bool ParseSegmentFileName(const std::string &name, int64_t *startUs);
// UTC seconds since the epoch given as digits, or in ISO 8601 form:
// 20261218T233005Z or 2026-12-18T23:30:05Z.
bool ParseTime(const std::string &text, int64_t *seconds);

// Whether a segment file holds no recording: it is empty, or it is an MP4
// (it starts with an ftyp box) without one complete mdat box: a header
// alone, or a header with a torn first fragment, as a power cut in a
// segment's first second leaves. Any other file (not an MP4 at all, or one
// with a fragment) is not "empty". Reads the top-level box headers only.
bool HoldsNoRecording(const std::string &path, uint64_t size);

struct Segment {
    std::string camera;   // folder under the recordings directory
    std::string file;     // file name in that folder
    int64_t startUs = 0;  // UTC, microseconds since the epoch
    int64_t endUs = 0;
    uint64_t bytes = 0;
    bool open = false;    // being written: never deleted
};

// The index file of a camera folder: one line per closed segment,
// "FILE START_US END_US BYTES", and "deleted FILE" for one deleted since.
constexpr const char *kIndexFile = "index.txt";

// What is on disk for one camera, as the index knows it: its segments (the
// one being written included, with its bytes so far) and the newest closed
// one.
struct CameraTotals {
    uint64_t bytes = 0;
    uint64_t segments = 0;
    std::string newestClosed;  // its file name; "" when there is none
};

// What Scan found to report.
struct ScanReport {
    size_t removed = 0;               // segment files deleted: they held no recording
    std::vector<std::string> notes;   // an index rebuilt or corrected, one line each
    std::vector<std::string> errors;  // a file that could not be deleted or written
};

// Thread-safe: the writer thread adds, updates and deletes; request threads
// list. Guarded by mutex_.
class Archive {
public:
    // Replaces the index with the segments under `root` and makes the
    // archive ready. Each camera folder's index file gives its closed
    // segments without a look at their files; a segment file it does not
    // list (the one being written when the process stopped, or one copied
    // in) is looked at (its end is the file's modification time), and one
    // that holds no recording (HoldsNoRecording) is deleted. An index that
    // is missing, damaged or out of date is rewritten from what was found
    // (with `fileMode`, -1: 0644 less the umask).
    ScanReport Scan(const std::string &root, int fileMode);
    // Makes the archive ready without a scan (nothing will be recorded).
    void MarkReady();
    // Adds a segment or replaces the one with the same camera and file.
    void Put(const Segment &segment);
    // Appends a closed segment to its camera's index file (flushed to the
    // disk with `sync`); false with *error set when that failed.
    bool Record(const Segment &segment, bool sync, std::string *error);
    void Remove(const Segment &segment);
    // Segments of `camera` that overlap [fromUs, toUs], oldest first. Waits
    // until the archive is ready.
    std::vector<Segment> List(const std::string &camera, int64_t fromUs, int64_t toUs);
    // Deletes the oldest closed segments until all of them together take at
    // most keepBytes (0: no limit) and none ended more than keepSeconds ago
    // (0: no limit). Returns the deleted ones; a file that could not be
    // removed is dropped from the index and described in *errors.
    std::vector<Segment> Enforce(int64_t nowUs, uint64_t keepBytes, int64_t keepSeconds,
                                 std::vector<std::string> *errors);
    uint64_t TotalBytes();
    // The camera's totals, kept up to date by every change of the index
    // (no look at the index or the disk).
    CameraTotals TotalsOf(const std::string &camera);

private:
    using Key = std::tuple<int64_t, std::string, std::string>;  // start, camera, file
    struct Tally {
        uint64_t bytes = 0;
        uint64_t segments = 0;
        bool haveNewest = false;
        Key newest;  // the newest closed segment, when haveNewest
    };
    // Keep tallies_ in step with index_ (mutex_ held).
    void Count(const Segment &segment);
    std::map<Key, Segment>::iterator Erase(std::map<Key, Segment>::iterator it);
    void Recount();
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    bool ready_ = false;           // guarded by mutex_
    std::string root_;             // guarded by mutex_
    int fileMode_ = -1;            // guarded by mutex_
    std::map<Key, Segment> index_;  // guarded by mutex_; oldest first
    std::map<std::string, Tally> tallies_;  // guarded by mutex_; by camera, what index_ holds
};

}  // namespace recorder

#endif

// export.h - one MP4 of a camera's time range: its segments that overlap
// the range, remuxed one after another (stream copy, never re-encoded) into
// a single file with libavformat.
//
// Runs on the thread that asks (a request thread); reads segment files the
// writer thread has closed or is appending to, never writes them.
#ifndef DVR_RECORDER_EXPORT_H
#define DVR_RECORDER_EXPORT_H

#include "archive.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace recorder {

struct ExportResult {
    size_t segments = 0;  // segments in the file
    size_t skipped = 0;   // segments left out: unreadable, or other codec parameters than the first
    uint64_t units = 0;
    double seconds = 0;   // the file's duration
    uint64_t bytes = 0;
};

// Writes `segments` (of one camera, oldest first, all under `root`) into
// `path`, which is written as `path`.part and renamed when complete (mode
// `fileMode`, -1: 0644 less the umask). A segment follows the previous one
// without a gap unless its start (by the wall clock) is more than a second
// later. After each segment `progress(done, total)` is called; when it
// returns false the export stops and the partial file is removed. False
// with *error set when nothing could be written or a write failed.
bool ExportSegments(const std::string &root, const std::vector<Segment> &segments, const std::string &path,
                    int fileMode, const std::function<bool(size_t, size_t)> &progress, ExportResult *result,
                    std::string *error);

}  // namespace recorder

#endif

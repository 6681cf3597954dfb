// segment_file.h - one segment on disk: a fragmented MP4 written by
// libavformat's mp4 muxer (stream copy), appended to the file one whole
// fragment per write(2), so that the file always ends at a complete fragment
// and plays up to it, whatever stops the process.
//
// Not thread-safe: one owner (the recorder's writer thread).
#ifndef DVR_RECORDER_SEGMENT_FILE_H
#define DVR_RECORDER_SEGMENT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace recorder {

struct StreamParameters {
    uint32_t codec = 0;                 // DVR_VIDEO_CODEC_*
    std::vector<uint8_t> extradata;     // as the producer gave it (Annex B for RTSP)
    int width = 0;
    int height = 0;
    AVRational timeBase{1, 90000};      // of the timestamps given to WriteUnit
};

class SegmentFile {
public:
    SegmentFile() = default;
    ~SegmentFile();  // Close()
    SegmentFile(const SegmentFile &) = delete;
    SegmentFile &operator=(const SegmentFile &) = delete;

    // Creates `path` (which must not exist) and writes the file header.
    // False with error() set; the file is removed again then.
    bool Open(const std::string &path, const StreamParameters &parameters, bool sync);
    // Appends one access unit. Timestamps in the parameters' time base,
    // starting at 0 and increasing; `duration` is the unit's display time.
    // False with error() set once a write failed: the file then ends at its
    // last complete fragment, and only Close() is left to do.
    bool WriteUnit(const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration, bool keyframe);
    // Writes the last fragment and the index (unless a write failed before)
    // and closes the file; on a failure it is cut back to its last complete
    // fragment. Returns false when the file is not complete. Idempotent.
    bool Close();

    bool isOpen() const { return fd_ >= 0; }
    // errno of the first failure (0: none).
    int error() const { return error_; }
    // What failed first ("create", "write", ...), for messages.
    const std::string &failedStep() const { return failedStep_; }
    // Bytes in the file that belong to complete fragments.
    uint64_t bytes() const { return committed_; }
    // At least one fragment (one unit) is in the file.
    bool hasFrames() const { return committed_ > headerBytes_; }

private:
    static int WritePacket(void *opaque, uint8_t *buffer, int size);
    // Writes what the muxer produced since the last call in one piece.
    bool Commit();
    void Fail(const std::string &step, int error);
    void FreeMuxer();

    AVFormatContext *format_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVRational unitTimeBase_{1, 90000};
    std::vector<uint8_t> pending_;  // muxer output not yet in the file
    std::string path_;
    int fd_ = -1;
    bool sync_ = true;
    bool headerWritten_ = false;
    uint64_t committed_ = 0;
    uint64_t headerBytes_ = 0;
    int error_ = 0;
    std::string failedStep_;
};

}  // namespace recorder

#endif

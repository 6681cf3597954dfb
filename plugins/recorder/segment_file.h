// segment_file.h - one segment on disk: a fragmented MP4 written by
// libavformat's mp4 muxer (stream copy), appended to the file one whole
// fragment per write(2), so that the file always ends at a complete fragment
// and plays up to it, whatever stops the process. A video stream, and an
// AAC audio stream when one is added before the first unit.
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
    // The file's metadata: creation_time (UTC, the segment's start) and
    // title (the camera's name), as players and ffprobe show them.
    int64_t creationUs = 0;             // microseconds since the epoch
    std::string title;
    std::string comment;
    int fileMode = -1;                  // set with fchmod (past the umask); -1: 0644 less the umask
};

// The audio stream of a segment (AAC, stream copy).
struct AudioParameters {
    std::vector<uint8_t> extradata;  // the AudioSpecificConfig
    int sampleRate = 0;
    int channels = 0;
    AVRational timeBase{1, 48000};   // of the timestamps given to WriteAudio
    bool operator==(const AudioParameters &other) const {
        return extradata == other.extradata && sampleRate == other.sampleRate && channels == other.channels &&
               av_cmp_q(timeBase, other.timeBase) == 0;
    }
    bool operator!=(const AudioParameters &other) const { return !(*this == other); }
};

class SegmentFile {
public:
    SegmentFile() = default;
    ~SegmentFile();  // Close()
    SegmentFile(const SegmentFile &) = delete;
    SegmentFile &operator=(const SegmentFile &) = delete;

    // Creates `path` (which must not exist, empty until its first fragment)
    // and sets up the muxer with the video stream. The file header is made
    // at the first unit given (so an audio stream may still be added until
    // then) and reaches the file together with the first fragment in one
    // write: the file is never a header alone. False with error() set; the
    // file is removed again then.
    bool Open(const std::string &path, const StreamParameters &parameters, bool sync);
    // Adds the audio stream; only before the first unit (false after, or
    // when the muxer cannot take it: the file stays video only).
    bool AddAudio(const AudioParameters &parameters);
    bool hasAudio() const { return audioStream_ >= 0; }
    // Whether units were given already (no stream can be added any more).
    bool started() const { return headerWritten_ || error_ != 0; }
    // Appends one access unit. Timestamps in the parameters' time base,
    // starting at 0 and increasing; `duration` is the unit's display time.
    // False with error() set once a write failed: the file then ends at its
    // last complete fragment, and only Close() is left to do.
    bool WriteUnit(const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration, bool keyframe);
    // Appends one audio frame (hasAudio() only), in the audio parameters'
    // time base, from 0 and rising strictly. False as WriteUnit.
    bool WriteAudio(const uint8_t *data, size_t size, int64_t pts, int64_t duration);
    // Writes the last fragment and the index (unless a write failed before)
    // and closes the file; on a failure it is cut back to its last complete
    // fragment. Returns false when the file is not complete. Idempotent.
    bool Close();

    bool isOpen() const { return fd_ >= 0; }
    // errno of the first failure (0: none).
    int error() const { return error_; }
    // What failed first ("create", "write", ...), for messages.
    const std::string &failedStep() const { return failedStep_; }
    // Bytes in the file: the header and complete fragments (0 before the
    // first fragment).
    uint64_t bytes() const { return committed_; }
    // At least one fragment (one unit) is in the file.
    bool hasFrames() const { return committed_ > 0; }

private:
    static int WritePacket(void *opaque, uint8_t *buffer, int size);
    // Makes the header (once, at the first unit); false with error() set.
    bool WriteHeader();
    bool Mux(int stream, const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration, bool key,
             AVRational timeBase);
    // Writes what the muxer produced since the last call in one piece.
    bool Commit();
    void Fail(const std::string &step, int error);
    void FreeMuxer();

    AVFormatContext *format_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVRational unitTimeBase_{1, 90000};
    AVRational audioTimeBase_{1, 48000};
    int audioStream_ = -1;  // the audio stream's index, -1 for none
    std::vector<uint8_t> pending_;  // muxer output not yet in the file
    std::string path_;
    int fd_ = -1;
    bool sync_ = true;
    bool headerWritten_ = false;
    uint64_t committed_ = 0;
    size_t headerBytes_ = 0;   // the header's bytes at the front of the file
    uint64_t unitsMuxed_ = 0;  // units given to the muxer
    int error_ = 0;
    std::string failedStep_;
};

}  // namespace recorder

#endif

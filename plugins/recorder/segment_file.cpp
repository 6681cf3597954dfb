// segment_file.cpp - see segment_file.h.
#include "segment_file.h"

#include <dvrcore/video_stream.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace recorder {

namespace {

// Builds a fragmented MP4 with libavformat and puts it on disk only in whole fragments. The muxer
// never touches the file: its output collects in pending_ through WritePacket, and Commit moves it
// to the descriptor once a unit has been muxed. Open comes first, then optionally AddAudio, then
// units; the first unit also writes the header, after which no stream can be added. The first
// failure is kept in error_ and stops all later muxing and writing. Close adds the trailer if the
// file is still sound, then frees everything.
constexpr int kIoBufferSize = 64 << 10;

// Fragments at every keyframe and at least every second, each with its own
// moof; the moov at the start holds no samples, so a file cut after any
// fragment is a whole, playable file.
constexpr const char *kMovFlags = "frag_keyframe+empty_moov+default_base_moof";
constexpr const char *kFragmentMicroseconds = "1000000";

// Libav returns system errors as negated errno values, so AVERROR(ENOMEM) becomes ENOMEM again; a
// code that is not negative becomes EIO.
int ErrnoOf(int averror) { return averror < 0 ? -averror : EIO; }

}  // namespace

// The result of Close is lost here, so a caller that needs to know whether the last fragment was
// written must call Close itself first.
SegmentFile::~SegmentFile() { Close(); }

// The muxer calls this from C code, which an exception must not cross, so bad_alloc becomes an
// error code. Commit later finds it in io_->error.
int SegmentFile::WritePacket(void *opaque, uint8_t *buffer, int size) {
    SegmentFile *self = static_cast<SegmentFile *>(opaque);
    try {
        self->pending_.insert(self->pending_.end(), buffer, buffer + size);
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    return size;
}

// Only the first failure is kept, since later ones tend to follow from it. Zero becomes EIO so
// that a nonzero error_ is a reliable sign of failure.
void SegmentFile::Fail(const std::string &step, int error) {
    if (error_ != 0) return;
    error_ = error != 0 ? error : EIO;
    failedStep_ = step;
}

bool SegmentFile::Open(const std::string &path, const StreamParameters &parameters, bool sync) {
    path_ = path;
    sync_ = sync;
    unitTimeBase_ = parameters.timeBase;
    // O_EXCL makes an existing file an error, so the unlink calls on the later failure paths only
    // remove a file this call created.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        Fail("create", errno);
        return false;
    }
    // The mode given to open is cut down by the umask, while fchmod sets it exactly. A negative
    // fileMode keeps what open gave.
    if (parameters.fileMode >= 0 && ::fchmod(fd_, static_cast<mode_t>(parameters.fileMode)) != 0) {
        Fail("set the file mode", errno);
        Close();
        ::unlink(path.c_str());
        return false;
    }
    int result = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
    // Each step yields null if the one before it failed, so the single check below covers the
    // whole chain.
    AVStream *stream = result >= 0 ? avformat_new_stream(format_, nullptr) : nullptr;
    uint8_t *ioBuffer = stream ? static_cast<uint8_t *>(av_malloc(kIoBufferSize)) : nullptr;
    packet_ = av_packet_alloc();
    if (ioBuffer) io_ = avio_alloc_context(ioBuffer, kIoBufferSize, 1, this, nullptr, &SegmentFile::WritePacket, nullptr);
    // Without a context nothing owns the buffer, so it is freed here; otherwise FreeMuxer frees it
    // through io_.
    if (!io_) av_free(ioBuffer);
    if (!stream || !io_ || !packet_) {
        Fail("set up the muxer", ENOMEM);
        Close();
        ::unlink(path.c_str());
        return false;
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVCodecParameters *codec = stream->codecpar;
    codec->codec_type = AVMEDIA_TYPE_VIDEO;
    codec->codec_id = parameters.codec == DVR_VIDEO_CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    codec->width = parameters.width;
    codec->height = parameters.height;
    if (!parameters.extradata.empty()) {
        // Libav expects zeroed padding after extradata, as its parsers may read past the end. The
        // padding is not counted in extradata_size, and the block is freed with format_.
        codec->extradata = static_cast<uint8_t *>(av_mallocz(parameters.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!codec->extradata) {
            Fail("set up the muxer", ENOMEM);
            Close();
            ::unlink(path.c_str());
            return false;
        }
        std::copy(parameters.extradata.begin(), parameters.extradata.end(), codec->extradata);
        codec->extradata_size = static_cast<int>(parameters.extradata.size());
    }
    stream->time_base = parameters.timeBase;
    if (parameters.creationUs > 0) {
        const time_t seconds = static_cast<time_t>(parameters.creationUs / 1000000);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
        char full[64];
        // For example, 1700000000123456 gives 2023-11-14T22:13:20 from the whole seconds and
        // .123456 from the rest.
        std::snprintf(full, sizeof full, "%s.%06dZ", text, static_cast<int>(parameters.creationUs % 1000000));
        av_dict_set(&format_->metadata, "creation_time", full, 0);
    }
    if (!parameters.title.empty()) av_dict_set(&format_->metadata, "title", parameters.title.c_str(), 0);
    if (!parameters.comment.empty()) av_dict_set(&format_->metadata, "comment", parameters.comment.c_str(), 0);

    return true;
}

bool SegmentFile::AddAudio(const AudioParameters &parameters) {
    // A refusal here records no error, so the file can still go on with video alone.
    if (fd_ < 0 || started() || audioStream_ >= 0 || parameters.extradata.empty() || parameters.sampleRate <= 0)
        return false;
    AVStream *stream = avformat_new_stream(format_, nullptr);
    if (!stream) return false;
    AVCodecParameters *codec = stream->codecpar;
    codec->codec_type = AVMEDIA_TYPE_AUDIO;
    codec->codec_id = AV_CODEC_ID_AAC;
    codec->sample_rate = parameters.sampleRate;
    if (parameters.channels > 0) av_channel_layout_default(&codec->ch_layout, parameters.channels);
    codec->extradata = static_cast<uint8_t *>(av_mallocz(parameters.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata) {
        Fail("set up the muxer", ENOMEM);  // the stream is there, half made: the file cannot go on
        return false;
    }
    std::copy(parameters.extradata.begin(), parameters.extradata.end(), codec->extradata);
    codec->extradata_size = static_cast<int>(parameters.extradata.size());
    stream->time_base = parameters.timeBase;
    audioTimeBase_ = parameters.timeBase;
    audioStream_ = stream->index;
    return true;
}

// Runs on the first unit rather than in Open, which leaves room for AddAudio in between.
bool SegmentFile::WriteHeader() {
    if (headerWritten_) return true;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "movflags", kMovFlags, 0);
    av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
    const int result = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (result < 0) {
        Fail("write the header", ErrnoOf(result));
        return false;
    }
    headerWritten_ = true;
    return Commit();  // held back until the first fragment follows it
}

bool SegmentFile::Mux(int stream, const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration,
                      bool key, AVRational timeBase) {
    if (fd_ < 0 || error_ != 0 || !WriteHeader()) return false;
    // Read only after WriteHeader, because the muxer may replace the time base that was asked for.
    // If units come in 1/1000 and the stream ends up at 1/16000, a pts of 40 becomes 640.
    const AVRational streamTimeBase = format_->streams[stream]->time_base;
    packet_->data = const_cast<uint8_t *>(data);  // the muxer copies it; not reference-counted
    packet_->size = static_cast<int>(size);
    packet_->stream_index = stream;
    packet_->pts = av_rescale_q(pts, timeBase, streamTimeBase);
    packet_->dts = av_rescale_q(dts, timeBase, streamTimeBase);
    packet_->duration = av_rescale_q(duration, timeBase, streamTimeBase);
    packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
    // The writer gives the units of both streams in the order of their
    // times; a fragment holds each stream's run of samples of its own, so
    // it is complete when the muxer hands it out.
    const int result = av_write_frame(format_, packet_);
    av_packet_unref(packet_);
    ++unitsMuxed_;
    if (result < 0) {
        Fail("mux", ErrnoOf(result));
        return false;
    }
    return Commit();
}

bool SegmentFile::WriteUnit(const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration,
                            bool keyframe) {
    return Mux(0, data, size, pts, dts, duration, keyframe, unitTimeBase_);
}

bool SegmentFile::WriteAudio(const uint8_t *data, size_t size, int64_t pts, int64_t duration) {
    if (audioStream_ < 0) return false;
    return Mux(audioStream_, data, size, pts, pts, duration, true, audioTimeBase_);
}

// Takes what the muxer has put out so far and writes it as one step: either all of it reaches the
// file, or the file is cut back to committed_.
bool SegmentFile::Commit() {
    // Bytes may still sit in the AVIO buffer; the flush pushes them through WritePacket into
    // pending_.
    avio_flush(io_);
    if (io_->error < 0) Fail("mux", ErrnoOf(io_->error));
    // The header waits in pending_ for the first fragment: the muxer gives
    // out nothing after the header before a fragment is complete, so once
    // pending_ grows past the header a fragment follows it.
    if (error_ == 0 && committed_ == 0 && (unitsMuxed_ == 0 || pending_.size() <= headerBytes_)) {
        if (unitsMuxed_ == 0) headerBytes_ = pending_.size();
        return true;
    }
    size_t done = 0;
    while (error_ == 0 && done < pending_.size()) {
        // A write may take only part of the data: if 3000 of 5000 bytes go out, the next pass
        // starts at 3000.
        const ssize_t written = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) Fail("write", errno);
        else done += static_cast<size_t>(written);
    }
    // The sync comes before committed_ moves on, and is skipped when the muxer gave out nothing
    // new.
    if (error_ == 0 && done != 0 && sync_ && ::fdatasync(fd_) != 0) Fail("sync", errno);
    pending_.clear();
    if (error_ != 0) {
        // Whatever of this fragment reached the file goes again: the file
        // ends at its last complete fragment. A failure here leaves a torn
        // last fragment, which players stop at.
        if (::ftruncate(fd_, static_cast<off_t>(committed_)) != 0) Fail("truncate", errno);
        return false;
    }
    // Moves only after a full write, so it marks the end of the last complete fragment. If 2000
    // bytes of the next one get out before an error, the file returns to this length.
    committed_ += done;
    return true;
}

void SegmentFile::FreeMuxer() {
    if (format_) avformat_free_context(format_);
    format_ = nullptr;
    // avio_context_free does not free the buffer, and libav may have replaced the one Open
    // allocated, so the current one is taken from io_.
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
    av_packet_free(&packet_);
}

bool SegmentFile::Close() {
    // Reached after a failed create or on a repeated Close; the answer is still the recorded
    // result.
    if (fd_ < 0) {
        FreeMuxer();
        return error_ == 0;
    }
    // The trailer makes the muxer give out its last, unfinished fragment, which Commit then
    // writes. With no units muxed it is skipped, the held header is never written, and the file
    // stays empty.
    if (error_ == 0 && headerWritten_ && unitsMuxed_ != 0) {
        const int result = av_write_trailer(format_);
        if (result < 0) Fail("write the trailer", ErrnoOf(result));
        else Commit();
    }
    FreeMuxer();
    if (::close(fd_) != 0) Fail("close", errno);
    fd_ = -1;
    return error_ == 0;
}

}  // namespace recorder

// export.cpp - see export.h.
#include "export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace recorder {

namespace {

constexpr int64_t kMicro = 1000000;
const AVRational kMicroseconds{1, 1000000};
// A segment that starts this much later than the previous one ended (by the
// wall clock) leaves a gap in the export; closer ones are butted together.
constexpr int64_t kGapUs = kMicro;

// av_strerror also writes a generic text for codes it does not know, so the result can go straight
// into an error message.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// The output has one video stream whose header is written once, from the first segment. A later
// segment can be copied into it only if its picture size and codec extradata match byte for byte.
// When both sizes are 0 the blocks count as equal and memcmp is not reached, since the pointers
// may then be null.
bool SameParameters(const AVCodecParameters &a, const AVCodecParameters &b) {
    return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
           a.extradata_size == b.extradata_size &&
           (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) == 0);
}

// The same test for audio. A segment that fails it still gives its video; only its sound is left
// out.
bool SameAudio(const AVCodecParameters &a, const AVCodecParameters &b) {
    return a.codec_id == b.codec_id && a.sample_rate == b.sample_rate && a.extradata_size == b.extradata_size &&
           (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) == 0);
}

// The output file being made; frees everything it holds.
struct Output {
    AVFormatContext *format = nullptr;
    AVCodecParameters *first = nullptr;       // the first segment's video parameters
    AVCodecParameters *firstAudio = nullptr;  // and its audio's: the file has audio when set
    bool headerWritten = false;
    // The context does not own its I/O handle, so the handle is closed before the context is
    // freed. After a finished export avio_closep has already set pb to null, and this does not
    // close it twice. Members that were never set are null, which the free functions accept.
    ~Output() {
        if (format && format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
        avcodec_parameters_free(&first);
        avcodec_parameters_free(&firstAudio);
    }
};

// Declared inside the segment loop, so each source file is closed before the next is opened, also
// when the loop is left by break.
struct Input {
    AVFormatContext *format = nullptr;
    ~Input() { avformat_close_input(&format); }
};

}  // namespace

// The output is created only at the first segment with a readable video stream, so unreadable ones
// before it are merely skipped. Two clocks advance together from then on: nextDts in the output's
// time base and previousEndUs in wall clock time. Failures clear ok and cancelling sets cancelled;
// once the packet is allocated, every path runs through the same closing steps after the loop.
bool ExportSegments(const std::string &root, const std::vector<Segment> &segments, const std::string &path,
                    int fileMode, const std::function<bool(size_t, size_t)> &progress, ExportResult *result,
                    std::string *error) {
    *result = ExportResult{};
    // In the same directory as the final file, so the rename at the end stays within one file
    // system.
    const std::string part = path + ".part";
    Output out;
    AVPacket *packet = av_packet_alloc();
    if (!packet) {
        *error = "out of memory";
        return false;
    }
    int64_t nextDts = 0;      // output time base: where the previous segment ended
    int64_t previousEndUs = 0;  // wall clock: the same
    // Source time base: the first video dts of the current segment, subtracted from its units'
    // times.
    int64_t firstDts = 0;
    int64_t lastAudioPts = INT64_MIN;  // the audio stream's time base: the last frame written
    bool ok = true;
    bool cancelled = false;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
        const Segment &segment = segments[i];
        Input in;
        const std::string file = root + "/" + segment.camera + "/" + segment.file;
        int stream = -1, audio = -1;
        if (avformat_open_input(&in.format, file.c_str(), nullptr, nullptr) >= 0) {
            stream = av_find_best_stream(in.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            audio = av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        }
        // Also true when the file could not be opened, since stream then keeps its -1.
        if (stream < 0) {
            ++result->skipped;
        } else {
            AVStream *source = in.format->streams[stream];
            // Runs once. The muxer gets its own copy of the parameters, and out.first keeps
            // another for comparing later segments, whatever the muxer does to its copy.
            if (!out.format) {
                int code = avformat_alloc_output_context2(&out.format, nullptr, "mp4", part.c_str());
                AVStream *target = code >= 0 ? avformat_new_stream(out.format, nullptr) : nullptr;
                out.first = avcodec_parameters_alloc();
                if (!target || !out.first || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0 ||
                    avcodec_parameters_copy(out.first, source->codecpar) < 0) {
                    *error = "cannot set up the muxer";
                    ok = false;
                    break;
                }
                // Zero lets the MP4 muxer choose a tag it accepts; one carried over from the
                // source can make writing the header fail.
                target->codecpar->codec_tag = 0;
                // Only a hint: writing the header may replace it. The code below therefore reads
                // target->time_base after the header instead of assuming the source's.
                target->time_base = source->time_base;
                // The first segment's audio makes the file's audio stream;
                // later segments add theirs when it has the same parameters.
                if (audio >= 0) {
                    // Created after the video stream, which makes it stream 1; the packet code
                    // below relies on video being 0 and audio 1.
                    AVStream *sound = avformat_new_stream(out.format, nullptr);
                    out.firstAudio = avcodec_parameters_alloc();
                    const AVStream *from = in.format->streams[audio];
                    if (!sound || !out.firstAudio || avcodec_parameters_copy(sound->codecpar, from->codecpar) < 0 ||
                        avcodec_parameters_copy(out.firstAudio, from->codecpar) < 0) {
                        *error = "cannot set up the muxer";
                        ok = false;
                        break;
                    }
                    sound->codecpar->codec_tag = 0;
                    sound->time_base = from->time_base;
                }
                av_dict_copy(&out.format->metadata, in.format->metadata, 0);
                code = avio_open(&out.format->pb, part.c_str(), AVIO_FLAG_WRITE);
                if (code >= 0) code = avformat_write_header(out.format, nullptr);
                if (code < 0) {
                    *error = "cannot write " + part + ": " + AvError(code);
                    ok = false;
                    break;
                }
                out.headerWritten = true;
                if (fileMode >= 0) ::chmod(part.c_str(), static_cast<mode_t>(fileMode));
                // Makes the first segment's gap zero, so the export starts at time 0.
                previousEndUs = segment.startUs;
            }
            if (!SameParameters(*out.first, *source->codecpar)) {
                ++result->skipped;  // a file of its own would be needed
            } else {
                AVStream *target = out.format->streams[0];
                // Where this segment goes: right after the previous one, or
                // after the gap the wall clock shows.
                int64_t base = nextDts;
                // With the previous end at 10.0 s and this start at 12.5 s, the 2.5 s difference
                // moves base by 225000 ticks of 1/90000 s. A difference of exactly 1 s, or a start
                // before the previous end, adds nothing.
                if (segment.startUs - previousEndUs > kGapUs)
                    base += av_rescale_q(segment.startUs - previousEndUs, kMicroseconds, target->time_base);
                bool first = true;
                int64_t segmentEnd = base;
                // The segment's audio, rebased with its video's origin.
                const bool withAudio =
                    audio >= 0 && out.firstAudio && SameAudio(*out.firstAudio, *in.format->streams[audio]->codecpar);
                AVStream *sound = withAudio ? out.format->streams[1] : nullptr;
                const AVStream *heard = withAudio ? in.format->streams[audio] : nullptr;
                // A negative result means the end of the file or a read error; either way the
                // units read so far are kept and the segment ends there.
                while (ok && av_read_frame(in.format, packet) >= 0) {
                    if (sound && packet->stream_index == audio && packet->pts != AV_NOPTS_VALUE) {
                        // Before the first video unit the origin is the
                        // segment's, 0, which its first keyframe has too.
                        const int64_t origin = first ? 0 : firstDts;
                        // For example, with base at 10 s, a video origin of 9000/90000 and an
                        // audio pts of 52800/48000, the origin becomes 4800, the frame lies 48000
                        // ticks into the segment, and the result is 480000 + 48000 = 528000, or 11
                        // s.
                        const int64_t pts =
                            av_rescale_q(base, target->time_base, sound->time_base) +
                            av_rescale_q(packet->pts - av_rescale_q(origin, source->time_base, heard->time_base),
                                         heard->time_base, sound->time_base);
                        // lastAudioPts carries over between segments, so frames that would overlap
                        // the sound already written from the previous one are dropped. The audio
                        // stream's times thus strictly increase.
                        if (pts <= lastAudioPts) {  // never squeezed, never back
                            av_packet_unref(packet);
                            continue;
                        }
                        lastAudioPts = pts;
                        packet->pts = packet->dts = pts;
                        packet->duration = av_rescale_q(packet->duration, heard->time_base, sound->time_base);
                        packet->stream_index = 1;
                        packet->pos = -1;
                        const int code = av_interleaved_write_frame(out.format, packet);
                        av_packet_unref(packet);
                        if (code < 0) {
                            *error = "cannot write " + part + ": " + AvError(code);
                            ok = false;
                        }
                        continue;
                    }
                    // Also discards audio that the branch above did not take: without a matching
                    // output stream, or without a pts.
                    if (packet->stream_index != stream || packet->dts == AV_NOPTS_VALUE) {
                        av_packet_unref(packet);
                        continue;
                    }
                    if (first) firstDts = packet->dts;
                    first = false;
                    // Taken before packet->dts is overwritten, because a unit without a pts falls
                    // back to its original dts.
                    const int64_t pts = packet->pts == AV_NOPTS_VALUE ? packet->dts : packet->pts;
                    // Both times lose the same origin, so the distance between decoding and
                    // display survives. With base 900000, firstDts 3000 and equal 1/90000 time
                    // bases, dts 6000 and pts 12000 become 903000 and 909000.
                    packet->dts = base + av_rescale_q(packet->dts - firstDts, source->time_base, target->time_base);
                    packet->pts = base + av_rescale_q(pts - firstDts, source->time_base, target->time_base);
                    packet->duration = av_rescale_q(packet->duration, source->time_base, target->time_base);
                    packet->stream_index = 0;
                    packet->pos = -1;
                    // At least one tick past the last dts, even when the duration is 0, so the
                    // next segment's first unit gets a later dts.
                    segmentEnd = std::max(segmentEnd, packet->dts + std::max<int64_t>(packet->duration, 1));
                    const int code = av_interleaved_write_frame(out.format, packet);
                    av_packet_unref(packet);
                    if (code < 0) {
                        *error = "cannot write " + part + ": " + AvError(code);
                        ok = false;
                    }
                    ++result->units;
                }
                // A segment that gave no video unit leaves both clocks alone, and the next one is
                // placed from the earlier end.
                if (!first) {
                    ++result->segments;
                    nextDts = segmentEnd;
                    // The larger value keeps the wall clock from falling behind the segment's
                    // start when its recorded end is earlier.
                    previousEndUs = std::max(segment.endUs, segment.startUs);
                }
            }
        }
        // Called for skipped segments too, so the count reaches the total.
        if (ok && !progress(i + 1, segments.size())) {
            cancelled = true;
            break;
        }
    }
    av_packet_free(&packet);
    // Must come before the trailer: if every segment was skipped as unreadable, out.format is
    // still null.
    if (ok && !cancelled && result->segments == 0) {
        *error = "no segment could be read";
        ok = false;
    }
    if (ok && !cancelled) {
        const int code = av_write_trailer(out.format);
        if (code < 0) {
            *error = "cannot write " + part + ": " + AvError(code);
            ok = false;
        }
        // nextDts is the end of the last segment, gaps included: 900000 ticks of 1/90000 s give 10
        // s.
        result->seconds = av_q2d(out.format->streams[0]->time_base) * static_cast<double>(nextDts);
    }
    // Closing flushes buffered bytes, so a full disk may show only here; it has to happen before
    // the rename. An earlier error message is kept.
    if (out.format && out.format->pb) {
        if (avio_closep(&out.format->pb) < 0 && ok) {
            *error = "cannot write " + part;
            ok = false;
        }
    }
    if (ok && !cancelled && ::rename(part.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + part + ": " + std::strerror(errno);
        ok = false;
    }
    // Covers a failed rename as well. If setup failed before the file was created, the unlink has
    // no effect.
    if (!ok || cancelled) {
        ::unlink(part.c_str());
        return false;
    }
    struct stat st {};
    // A failed stat leaves bytes at 0 but does not fail the export, as the file is already in
    // place.
    if (::stat(path.c_str(), &st) == 0) result->bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace recorder

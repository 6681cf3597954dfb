// live_mux.cpp - see live_mux.h.
//
// One libavformat "mp4" muxer per stream configuration, writing into
// memory: its header (ftyp+moov, no samples) is the init piece, and every
// unit becomes a fragment of its own (moof+mdat), flushed as soon as the
// unit is written. The muxer is given times on the camera's live timeline
// (90 kHz ticks, starting at 0 and only growing); with frag_discont its
// fragments' decode times are those times as they are, so a new muxer
// (a new configuration) continues the timeline of the one before.
#include "live_mux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <dvrcore/video_helpers.h>

namespace web {

namespace {

// The live timeline's clock, and the muxer's: the usual one of video.
constexpr int kTicksPerSecond = 90000;
constexpr AVRational kLiveTimeBase = {1, kTicksPerSecond};
constexpr AVRational kMicroseconds = {1, 1000000};
constexpr int64_t kDefaultDelta = kTicksPerSecond / 25;  // one frame at 25 fps
// A step forward larger than this is a jump of the source's clock, not a
// frame interval: the timeline goes on one frame later instead. The same
// bound keeps composition offsets sane.
constexpr int64_t kMaxStep = 10LL * kTicksPerSecond;
// Times beyond this many seconds (either way) are taken as missing.
constexpr double kMaxSeconds = double(1LL << 40);

// The muxer writes a box's size when the box is done, seeking back within
// its buffer: an init segment and a fragment's moof must fit in it (the
// samples may not). Parameters larger than that are not parameters.
constexpr int kIoBufferSize = 64 << 10;
constexpr uint32_t kMaxExtradata = 16 << 10;
// Fragments only when told (av_write_frame(nullptr) after each unit), so
// that every unit is one fragment; the moov holds no samples; the first
// fragment's decode time is the first unit's as given (no shift to 0).
constexpr const char *kMovFlags = "empty_moov+default_base_moof+frag_custom+frag_discont+skip_trailer";

std::string AvError(const char *step, int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return std::string(step) + ": " + text;
}

void PutLe64(uint8_t *at, int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint32_t Be16(const uint8_t *at) { return uint32_t(at[0]) << 8 | at[1]; }
uint32_t Be32(const uint8_t *at) { return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3]; }

// The bytes after the piece's header are `count` boxes, exactly.
bool WholeBoxes(const std::vector<uint8_t> &piece, int count) {
    size_t at = kPieceHeaderSize;
    for (; count > 0 && piece.size() - at >= 8; --count) {
        const size_t size = Be32(piece.data() + at);
        if (size < 8 || size > piece.size() - at) return false;
        at += size;
    }
    return count == 0 && at == piece.size();
}

// A time in `num/den` seconds on the 90 kHz clock, or false when it is
// missing, the time base is not one, or the time is absurd.
bool ToTicks(int64_t time, uint32_t num, uint32_t den, int64_t *ticks) {
    if (time == DVR_VIDEO_NO_TIMESTAMP || num == 0 || den == 0 || num > INT32_MAX || den > INT32_MAX) return false;
    const double seconds = double(time) * num / den;
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return false;
    *ticks = av_rescale_q(time, AVRational{int(num), int(den)}, kLiveTimeBase);
    return true;
}

// ---- Parameter sets ---------------------------------------------------------

struct Nal {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

bool StartsAnnexB(const uint8_t *data, size_t size) {
    return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// The NAL units of an Annex B byte stream, one by one.
class AnnexB {
public:
    AnnexB(const uint8_t *data, size_t size) : at_(data), end_(data + size) {}
    bool Next(Nal *nal) {
        const uint8_t *start = FindStart(at_);
        if (start == end_) return false;
        start += 3;
        const uint8_t *next = FindStart(start);
        const uint8_t *stop = next;
        while (stop > start && stop[-1] == 0) --stop;  // the zero before a 4-byte start code, trailing zeros
        nal->data = start;
        nal->size = size_t(stop - start);
        at_ = next;
        return true;
    }

private:
    const uint8_t *FindStart(const uint8_t *from) const {
        for (const uint8_t *p = from; end_ - p >= 3; ++p)
            if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
        return end_;
    }
    const uint8_t *at_;
    const uint8_t *end_;
};

// The first `want` bytes of a NAL unit's payload (after its `skip` header
// bytes) with the emulation prevention bytes taken out; false when it is
// shorter.
bool RbspPrefix(const Nal &nal, size_t skip, uint8_t *out, size_t want) {
    size_t got = 0;
    int zeros = 0;
    for (size_t i = skip; i < nal.size && got < want; ++i) {
        const uint8_t byte = nal.data[i];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out[got++] = byte;
    }
    return got == want;
}

// What a configuration's parameters say.
struct Parameters {
    AVCodecID id = AV_CODEC_ID_NONE;
    std::string codec;       // RFC 6381
    int nalLengthSize = 0;   // bytes of each NAL unit's length in a unit; 0: Annex B
    int width = 0, height = 0;
};

std::string AvcCodec(const Nal &sps) {
    uint8_t bytes[3];
    if (!RbspPrefix(sps, 1, bytes, sizeof bytes) || bytes[0] == 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", bytes[0], bytes[1], bytes[2]);
    return text;
}

// From the 12 bytes of a general profile_tier_level (as in hvcC at 1).
std::string HevcCodec(const uint8_t *ptl) {
    const int space = ptl[0] >> 6, tier = (ptl[0] >> 5) & 1, profile = ptl[0] & 0x1F;
    if (profile == 0) return "";
    const uint32_t compatibility = Be32(ptl + 1);
    uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i)
        if (compatibility & (1u << i)) reversed |= 1u << (31 - i);
    char text[64];
    int length = std::snprintf(text, sizeof text, "hvc1.%s%d.%X.%c%d", space == 0 ? "" : space == 1 ? "A" : space == 2 ? "B" : "C",
                               profile, reversed, tier ? 'H' : 'L', ptl[11]);
    int last = 5;
    while (last >= 0 && ptl[5 + last] == 0) --last;
    for (int i = 0; i <= last; ++i) length += std::snprintf(text + length, sizeof text - size_t(length), ".%02X", ptl[5 + i]);
    return text;
}

std::string ParseAvc(const uint8_t *data, size_t size, Parameters *parameters) {
    Nal sps, pps;
    if (StartsAnnexB(data, size)) {
        AnnexB nals(data, size);
        for (Nal nal; nals.Next(&nal);) {
            if (nal.size == 0) continue;
            const int type = nal.data[0] & 0x1F;
            if (type == 7 && !sps.data) sps = nal;
            if (type == 8 && !pps.data) pps = nal;
        }
        parameters->nalLengthSize = 0;
    } else {
        // avcC: version, profile, compatibility, level, length size, SPSs, PPSs
        if (size < 7 || data[0] != 1) return "H.264 parameters neither Annex B nor avcC";
        const int lengthSize = (data[4] & 3) + 1;
        if (lengthSize == 3) return "avcC with 3-byte NAL lengths";
        parameters->nalLengthSize = lengthSize;
        size_t at = 5;
        for (int set = 0; set < 2; ++set) {
            if (at >= size) return "avcC cut short";
            const int count = set == 0 ? data[at] & 0x1F : data[at];
            ++at;
            for (int i = 0; i < count; ++i) {
                if (at + 2 > size) return "avcC cut short";
                const size_t length = Be16(data + at);
                at += 2;
                if (length == 0 || length > size - at) return "avcC cut short";
                Nal nal{data + at, length};
                if (set == 0 && !sps.data && (nal.data[0] & 0x1F) == 7) sps = nal;
                if (set == 1 && !pps.data && (nal.data[0] & 0x1F) == 8) pps = nal;
                at += length;
            }
        }
    }
    if (!sps.data || !pps.data) return "H.264 parameters without an SPS and a PPS";
    parameters->codec = AvcCodec(sps);
    if (parameters->codec.empty()) return "H.264 SPS too short";
    return "";
}

std::string ParseHevc(const uint8_t *data, size_t size, Parameters *parameters) {
    uint8_t ptl[12];
    if (StartsAnnexB(data, size)) {
        Nal vps, sps, pps;
        AnnexB nals(data, size);
        for (Nal nal; nals.Next(&nal);) {
            if (nal.size < 2) continue;
            const int type = (nal.data[0] >> 1) & 0x3F;
            if (type == 32 && !vps.data) vps = nal;
            if (type == 33 && !sps.data) sps = nal;
            if (type == 34 && !pps.data) pps = nal;
        }
        if (!vps.data || !sps.data || !pps.data) return "H.265 parameters without a VPS, an SPS and a PPS";
        // SPS: 2 header bytes, one byte of ids and sub-layers, then the
        // profile_tier_level; VPS: 2 header bytes and 4 bytes before it.
        uint8_t bytes[18];
        if (RbspPrefix(sps, 2, bytes, 13)) std::memcpy(ptl, bytes + 1, sizeof ptl);
        else if (RbspPrefix(vps, 2, bytes, 16)) std::memcpy(ptl, bytes + 4, sizeof ptl);
        else return "H.265 SPS too short";
        parameters->nalLengthSize = 0;
    } else {
        // hvcC: 22 bytes of configuration (the profile_tier_level at 1,
        // the length size at 21), then arrays of NAL units by type.
        if (size < 23 || data[0] > 1) return "H.265 parameters neither Annex B nor hvcC";
        std::memcpy(ptl, data + 1, sizeof ptl);
        parameters->nalLengthSize = (data[21] & 3) + 1;
        if (parameters->nalLengthSize == 3) return "hvcC with 3-byte NAL lengths";
        bool seen[3] = {false, false, false};
        size_t at = 23;
        for (int array = 0; array < data[22]; ++array) {
            if (at + 3 > size) return "hvcC cut short";
            const int type = data[at] & 0x3F;
            const uint32_t count = Be16(data + at + 1);
            at += 3;
            for (uint32_t i = 0; i < count; ++i) {
                if (at + 2 > size) return "hvcC cut short";
                const size_t length = Be16(data + at);
                at += 2;
                if (length > size - at) return "hvcC cut short";
                if (type >= 32 && type <= 34 && length > 0) seen[type - 32] = true;
                at += length;
            }
        }
        if (!seen[0] || !seen[1] || !seen[2]) return "hvcC without a VPS, an SPS and a PPS";
    }
    parameters->codec = HevcCodec(ptl);
    if (parameters->codec.empty()) return "H.265 profile 0";
    return "";
}

// The NAL lengths of a length-prefixed unit walk it exactly.
bool LengthsAddUp(const uint8_t *data, size_t size, int lengthSize) {
    size_t at = 0;
    while (at < size) {
        if (size - at < size_t(lengthSize)) return false;
        size_t length = 0;
        for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at + size_t(i)];
        at += size_t(lengthSize);
        if (length == 0 || length > size - at) return false;
        at += length;
    }
    return true;
}

// The picture size the parameters and the keyframe give, for a producer
// that did not say (libavcodec's parser reads the SPS). False when unknown.
bool PictureSize(const dvr_video_unit &unit, AVCodecID id, int *width, int *height) {
    AVCodecParserContext *parser = av_parser_init(id);
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    AVPacket *packet = av_packet_alloc();
    bool known = false;
    if (parser && context && packet && dvr_video_extradata_copy(&unit, &context->extradata, &context->extradata_size) == 0 &&
        dvr_video_packet_fill(packet, &unit) == 0) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t *frame = nullptr;
        int frameSize = 0;
        av_parser_parse2(parser, context, &frame, &frameSize, packet->data, packet->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        int w = parser->width > 0 ? parser->width : context->width;
        int h = parser->height > 0 ? parser->height : context->height;
        if (w > 0 && h > 0 && w <= 0xFFFF && h <= 0xFFFF) {
            *width = w;
            *height = h;
            known = true;
        }
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);  // frees the extradata
    if (parser) av_parser_close(parser);
    return known;
}

// What is wrong with a unit, or "": with `starts`, the keyframe of a new
// configuration (its parameters parsed into `parsed`); else one of the
// configuration with NAL lengths of `lengthSize` bytes (0: Annex B).
std::string CheckUnit(const dvr_video_unit &unit, bool starts, int lengthSize, Parameters *out) {
    Parameters &parsed = *out;
    if (unit.dataSize == 0) return "an empty unit";
    if (unit.dataSize > uint32_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return "a unit too large";
    if (starts) {
        const uint8_t *extradata = dvr_video_extradata(&unit);
        std::string error;
        if (unit.extradataSize > kMaxExtradata) {
            error = "too large";
        } else if (unit.codec == DVR_VIDEO_CODEC_H264) {
            parsed.id = AV_CODEC_ID_H264;
            error = ParseAvc(extradata, unit.extradataSize, &parsed);
        } else if (unit.codec == DVR_VIDEO_CODEC_H265) {
            parsed.id = AV_CODEC_ID_HEVC;
            error = ParseHevc(extradata, unit.extradataSize, &parsed);
        } else {
            error = "not H.264 or H.265";
        }
        if (error.empty() && (unit.timeBaseNum == 0 || unit.timeBaseDen == 0 || unit.timeBaseNum > INT32_MAX ||
                              unit.timeBaseDen > INT32_MAX))
            error = "no time base";
        parsed.width = unit.width;
        parsed.height = unit.height;
        if (error.empty() && (parsed.width == 0 || parsed.height == 0) &&
            !PictureSize(unit, parsed.id, &parsed.width, &parsed.height))
            error = "no picture size in them";
        if (!error.empty()) return "bad parameters: " + error;
        lengthSize = parsed.nalLengthSize;
    }
    // Length-prefixed units must walk their NAL units exactly (a cut one does not).
    if (lengthSize > 0 && !LengthsAddUp(dvr_video_data(&unit), unit.dataSize, lengthSize))
        return "a unit whose NAL unit lengths do not add up";
    return "";
}

}  // namespace

// ---- The state --------------------------------------------------------------

struct LiveMux::State {
    ~State() { CloseMuxer(); av_packet_free(&packet); }

    // The configuration that runs (running) and its muxer.
    bool running = false;
    uint64_t configuration = 0;
    uint32_t codec = 0;
    std::vector<uint8_t> extradata;
    uint16_t width = 0, height = 0;  // as the units say
    uint32_t timeBaseNum = 0, timeBaseDen = 0;
    int nalLengthSize = 0;
    AVFormatContext *format = nullptr;
    AVIOContext *io = nullptr;
    AVPacket *packet = nullptr;
    AVRational streamTimeBase = kLiveTimeBase;

    // What the muxer writes goes to the end of `sink`.
    std::vector<uint8_t> *sink = nullptr;
    bool sinkFailed = false;

    // The unit waiting for the next one (its access unit in `held`,
    // followed by zero padding), on the live timeline.
    bool holding = false;
    std::vector<uint8_t> held;
    size_t heldSize = 0;
    int64_t heldDts = 0, heldPts = 0, heldWallClockUs = 0;
    bool heldKey = false;

    // The live timeline: a unit's time is its own (in ticks) + offset.
    bool started = false;     // a unit was placed
    bool haveOffset = false;  // offset maps the source's times
    bool rebaseNext = false;  // units were dropped: close the gap
    int64_t offset = 0;
    int64_t lastDts = 0;      // of the last unit placed
    int64_t maxPts = 0;       // of every unit placed
    int64_t lastDelta = kDefaultDelta;

    static int WriteOut(void *opaque, uint8_t *buffer, int size) {
        State *self = static_cast<State *>(opaque);
        if (!self->sink) return size;  // nothing is written between pieces
        try {
            self->sink->insert(self->sink->end(), buffer, buffer + size);
        } catch (const std::bad_alloc &) {
            self->sinkFailed = true;
            return AVERROR(ENOMEM);
        }
        return size;
    }

    bool Same(const dvr_video_unit &unit) const {
        return running && unit.codec == codec && unit.width == width && unit.height == height &&
               unit.timeBaseNum == timeBaseNum && unit.timeBaseDen == timeBaseDen &&
               unit.extradataSize == extradata.size() &&
               std::memcmp(dvr_video_extradata(&unit), extradata.data(), extradata.size()) == 0;
    }

    void CloseMuxer() {
        if (format) avformat_free_context(format);
        format = nullptr;
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }

    // Stops the configuration: the next keyframe with parameters starts one.
    void Stop() {
        CloseMuxer();
        running = false;
        holding = false;
        if (started) rebaseNext = true;
    }

    // Places a unit on the live timeline: its decode and presentation time.
    void Place(const dvr_video_unit &unit, int64_t *dts, int64_t *pts) {
        int64_t sourceDts = 0, sourcePts = 0;
        const bool hasDts = ToTicks(unit.dts, unit.timeBaseNum, unit.timeBaseDen, &sourceDts);
        int64_t composition = 0;
        if (hasDts && ToTicks(unit.pts, unit.timeBaseNum, unit.timeBaseDen, &sourcePts)) {
            composition = sourcePts - sourceDts;
            if (composition < 0 || composition > kMaxStep) composition = 0;
        }
        int64_t live;
        if (!started) {
            live = 0;
            if (hasDts) offset = -sourceDts;
            haveOffset = hasDts;
        } else {
            // One frame after the last unit, and after every picture shown so far.
            const int64_t next = std::max(lastDts + lastDelta, maxPts + lastDelta - composition);
            const int64_t mapped = hasDts && haveOffset ? sourceDts + offset : 0;
            if (!hasDts) {
                live = lastDts + lastDelta;
            } else if (!haveOffset || rebaseNext || (unit.flags & DVR_VIDEO_FLAG_DISCONTINUITY) || mapped <= lastDts ||
                       mapped - lastDts > kMaxStep) {
                live = next;
                offset = live - sourceDts;
                haveOffset = true;
            } else {
                live = mapped;
                lastDelta = live - lastDts;
            }
        }
        started = true;
        rebaseNext = false;
        lastDts = live;
        *dts = live;
        *pts = live + composition;
        maxPts = std::max(maxPts, *pts);
    }

    // Starts the configuration of `unit` (its parameters `parsed`): its
    // muxer, and its init piece.
    std::string Start(const dvr_video_unit &unit, Parameters &parsed, std::vector<LivePiece> *out) {
        const uint8_t *parameters = dvr_video_extradata(&unit);
        const AVCodecID id = parsed.id;
        const int pictureWidth = parsed.width, pictureHeight = parsed.height;
        if (!packet) packet = av_packet_alloc();
        int result = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
        AVStream *stream = result >= 0 ? avformat_new_stream(format, nullptr) : nullptr;
        uint8_t *ioBuffer = stream ? static_cast<uint8_t *>(av_malloc(kIoBufferSize)) : nullptr;
        if (ioBuffer) io = avio_alloc_context(ioBuffer, kIoBufferSize, 1, this, nullptr, &State::WriteOut, nullptr);
        if (!io) av_free(ioBuffer);
        if (!stream || !io || !packet) {
            CloseMuxer();
            return "set up the muxer: out of memory";
        }
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;  // the timeline never goes below 0
        AVCodecParameters *codecpar = stream->codecpar;
        codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        codecpar->codec_id = id;
        // hvc1, not hev1: the parameter sets are in the init segment
        if (id == AV_CODEC_ID_HEVC) codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        codecpar->width = pictureWidth;
        codecpar->height = pictureHeight;
        if (dvr_video_extradata_copy(&unit, &codecpar->extradata, &codecpar->extradata_size) != 0) {
            CloseMuxer();
            return "set up the muxer: out of memory";
        }
        stream->time_base = kLiveTimeBase;

        auto bytes = std::make_shared<std::vector<uint8_t>>(kPieceHeaderSize, 0);
        AVDictionary *options = nullptr;
        av_dict_set(&options, "movflags", kMovFlags, 0);
        av_dict_set(&options, "use_editlist", "0", 0);
        sink = bytes.get();
        sinkFailed = false;
        result = avformat_write_header(format, &options);
        av_dict_free(&options);
        if (result >= 0) {
            avio_flush(io);
            if (io->error < 0) result = io->error;
        }
        sink = nullptr;
        if (result < 0 || sinkFailed) {
            CloseMuxer();
            return AvError("write the init segment", result < 0 ? result : AVERROR(ENOMEM));
        }
        if (!WholeBoxes(*bytes, 2)) {  // ftyp, moov
            CloseMuxer();
            return "the muxer wrote no whole init segment";
        }
        streamTimeBase = stream->time_base;

        running = true;
        holding = false;
        ++configuration;
        codec = unit.codec;
        extradata.assign(parameters, parameters + unit.extradataSize);
        width = unit.width;
        height = unit.height;
        timeBaseNum = unit.timeBaseNum;
        timeBaseDen = unit.timeBaseDen;
        nalLengthSize = parsed.nalLengthSize;

        LivePiece piece;
        piece.kind = LivePiece::Kind::kInit;
        piece.bytes = std::move(bytes);
        piece.configuration = configuration;
        piece.codec = std::move(parsed.codec);
        piece.width = pictureWidth;
        piece.height = pictureHeight;
        out->push_back(std::move(piece));
        return "";
    }

    // Muxes the held unit, lasting `duration` ticks, as one fragment.
    std::string MuxHeld(int64_t duration, std::vector<LivePiece> *out) {
        holding = false;
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        bytes->reserve(kPieceHeaderSize + heldSize + 512);  // the moof is some 100 bytes
        bytes->resize(kPieceHeaderSize);
        const int64_t ptsUs = av_rescale_q(heldPts, kLiveTimeBase, kMicroseconds);
        PutLe64(bytes->data(), heldWallClockUs);
        PutLe64(bytes->data() + 8, ptsUs);

        packet->data = held.data();  // the muxer copies it
        packet->size = int(heldSize);
        packet->stream_index = 0;
        packet->dts = av_rescale_q(heldDts, kLiveTimeBase, streamTimeBase);
        packet->pts = av_rescale_q(heldPts, kLiveTimeBase, streamTimeBase);
        packet->duration = av_rescale_q(duration, kLiveTimeBase, streamTimeBase);
        packet->flags = heldKey ? AV_PKT_FLAG_KEY : 0;
        sink = bytes.get();
        sinkFailed = false;
        int result = av_write_frame(format, packet);
        if (result >= 0) result = av_write_frame(format, nullptr);  // the fragment, now
        if (result >= 0) {
            avio_flush(io);
            if (io->error < 0) result = io->error;
        }
        sink = nullptr;
        packet->data = nullptr;
        packet->size = 0;
        if (result < 0 || sinkFailed) return AvError("mux", result < 0 ? result : AVERROR(ENOMEM));
        if (!WholeBoxes(*bytes, 2)) return "the muxer wrote no whole fragment";  // moof, mdat

        LivePiece piece;
        piece.kind = LivePiece::Kind::kFragment;
        piece.bytes = std::move(bytes);
        piece.keyframe = heldKey;
        piece.configuration = configuration;
        piece.wallClockUs = heldWallClockUs;
        piece.ptsUs = ptsUs;
        out->push_back(std::move(piece));
        return "";
    }

    void Hold(const dvr_video_unit &unit, int64_t dts, int64_t pts) {
        const size_t size = unit.dataSize;
        if (held.size() < size + AV_INPUT_BUFFER_PADDING_SIZE) held.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(held.data(), dvr_video_data(&unit), size);
        std::memset(held.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        heldSize = size;
        heldDts = dts;
        heldPts = pts;
        heldWallClockUs = unit.wallClockUs;
        heldKey = (unit.flags & DVR_VIDEO_FLAG_KEYFRAME) != 0;
        holding = true;
    }
};

LiveMux::LiveMux() : state_(new State) {}
LiveMux::~LiveMux() = default;

std::string LiveMux::Add(const dvr_video_unit &unit, std::vector<LivePiece> *out) {
    State &s = *state_;
    const bool key = (unit.flags & DVR_VIDEO_FLAG_KEYFRAME) != 0;
    const bool parameters = key && (unit.flags & DVR_VIDEO_FLAG_PARAMETERS) && unit.extradataSize > 0;
    const bool starts = parameters && !s.Same(unit);
    if (!s.running && !starts) {
        ++dropped_;  // waiting for a keyframe with parameters (Stop closes the gap)
        return "";
    }
    // The unit is checked first: a bad one ends the configuration, and what
    // was held goes out before, one frame long.
    Parameters parsed;
    std::string error = CheckUnit(unit, starts, s.nalLengthSize, &parsed);
    if (!error.empty()) {
        if (s.holding && !s.MuxHeld(s.lastDelta, out).empty()) {
            --taken_;
            ++dropped_;
        }
        s.Stop();
        ++dropped_;
        ++errors_;
        return error;
    }
    int64_t dts = 0, pts = 0;
    s.Place(unit, &dts, &pts);
    if (s.holding) {
        error = s.MuxHeld(dts - s.heldDts, out);
        if (!error.empty()) {
            --taken_;
            ++dropped_;
        }
    }
    if (error.empty() && starts) {
        s.CloseMuxer();
        s.running = false;
        error = s.Start(unit, parsed, out);
    }
    if (!error.empty()) {
        s.Stop();
        ++dropped_;
        ++errors_;
        return error;
    }
    s.Hold(unit, dts, pts);
    ++taken_;
    configurations_ = s.configuration;
    return "";
}

}  // namespace web

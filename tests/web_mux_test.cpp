// The web plugin's live muxer (plugins/web/live_mux.cpp) with real video:
// clips encoded by the ffmpeg command line (libx264, libx265), demuxed here
// by libavformat into video units as a camera plugin raises them (Annex B
// with Annex B parameters, or length-prefixed with avcC/hvcC), muxed, and
// the pieces checked with ffprobe and ffmpeg.
#include "live_mux.h"

#include <dvrcore/video_stream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace {

using web::LiveMux;
using web::LivePiece;

constexpr int64_t kWallClockStartUs = 1798891352000000;  // 2027-01-02T12:02:32Z

// ---- Files and commands -------------------------------------------------------

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "web_mux_test.XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Output {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a shell command (at most 120 s) and collects what it printed.
Output Shell(const std::string &command, const std::string &errFile) {
    Output run;
    const std::string full = "timeout 120 " + command + " 2>" + errFile;
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, got);
    run.status = pclose(pipe);
    run.err = ReadFile(errFile);
    return run;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// ---- Units --------------------------------------------------------------------

// One video unit as the bus carries it: the payload, header first.
struct Unit {
    std::vector<uint8_t> payload;
    dvr_video_unit &header() { return *reinterpret_cast<dvr_video_unit *>(payload.data()); }
    const dvr_video_unit &header() const { return *reinterpret_cast<const dvr_video_unit *>(payload.data()); }
    bool key() const { return header().flags & DVR_VIDEO_FLAG_KEYFRAME; }
};

// A payload of the 96-byte header, the parameters, the access unit.
Unit MakeUnit(const dvr_video_unit &fields, const uint8_t *extradata, size_t extradataSize, const uint8_t *data,
              size_t dataSize) {
    Unit unit;
    unit.payload.resize(sizeof(dvr_video_unit) + extradataSize + dataSize);
    dvr_video_unit header = fields;
    header.magic = DVR_VIDEO_MAGIC;
    header.version = DVR_VIDEO_VERSION;
    header.headerSize = sizeof(dvr_video_unit);
    header.extradataSize = uint32_t(extradataSize);
    header.dataSize = uint32_t(dataSize);
    std::memcpy(unit.payload.data(), &header, sizeof header);
    if (extradataSize) std::memcpy(unit.payload.data() + sizeof header, extradata, extradataSize);
    if (dataSize) std::memcpy(unit.payload.data() + sizeof header + extradataSize, data, dataSize);
    return unit;
}

// The same unit with other parameters or another access unit.
Unit Remade(const Unit &unit, const std::vector<uint8_t> &extradata, const std::vector<uint8_t> &data) {
    Unit made = MakeUnit(unit.header(), extradata.data(), extradata.size(), data.data(), data.size());
    if (extradata.empty()) made.header().flags &= ~DVR_VIDEO_FLAG_PARAMETERS;
    else made.header().flags |= DVR_VIDEO_FLAG_PARAMETERS;
    return made;
}

std::vector<uint8_t> ExtradataOf(const Unit &unit) {
    const uint8_t *at = dvr_video_extradata(&unit.header());
    return std::vector<uint8_t>(at, at + unit.header().extradataSize);
}

std::vector<uint8_t> DataOf(const Unit &unit) {
    const uint8_t *at = dvr_video_data(&unit.header());
    return std::vector<uint8_t>(at, at + unit.header().dataSize);
}

// The video packets of a file as a camera plugin raises them: keyframes
// with the parameters, the times in the stream's time base. With annexB,
// through FFmpeg's mp4toannexb filter (start codes, Annex B parameters).
std::vector<Unit> Demux(const std::string &path, bool annexB) {
    std::vector<Unit> units;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return units;
    AVBSFContext *filter = nullptr;
    AVPacket *packet = av_packet_alloc();
    const AVCodecParameters *par = nullptr;
    if (avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams == 1 && packet) {
        const AVStream *stream = input->streams[0];
        par = stream->codecpar;
        const bool h265 = par->codec_id == AV_CODEC_ID_HEVC;
        if (annexB) {
            const AVBitStreamFilter *kind = av_bsf_get_by_name(h265 ? "hevc_mp4toannexb" : "h264_mp4toannexb");
            if (!kind || av_bsf_alloc(kind, &filter) < 0 || avcodec_parameters_copy(filter->par_in, par) < 0) {
                av_bsf_free(&filter);
                par = nullptr;
            } else {
                filter->time_base_in = stream->time_base;
                if (av_bsf_init(filter) < 0) {
                    av_bsf_free(&filter);
                    par = nullptr;
                } else {
                    par = filter->par_out;
                }
            }
        }
        uint32_t sequence = 0;
        auto take = [&](const AVPacket *pkt) {
            dvr_video_unit fields{};
            const bool key = pkt->flags & AV_PKT_FLAG_KEY;
            fields.codec = h265 ? DVR_VIDEO_CODEC_H265 : DVR_VIDEO_CODEC_H264;
            fields.flags = key ? DVR_VIDEO_FLAG_KEYFRAME | DVR_VIDEO_FLAG_PARAMETERS : 0;
            fields.pts = pkt->pts == AV_NOPTS_VALUE ? DVR_VIDEO_NO_TIMESTAMP : pkt->pts;
            fields.dts = pkt->dts == AV_NOPTS_VALUE ? DVR_VIDEO_NO_TIMESTAMP : pkt->dts;
            fields.timeBaseNum = uint32_t(stream->time_base.num);
            fields.timeBaseDen = uint32_t(stream->time_base.den);
            fields.wallClockUs = kWallClockStartUs + int64_t(sequence) * 40000;
            fields.sequence = sequence++;
            fields.width = uint16_t(par->width);
            fields.height = uint16_t(par->height);
            std::snprintf(fields.source, sizeof fields.source, "cam1");
            units.push_back(MakeUnit(fields, par->extradata, key ? size_t(par->extradata_size) : 0, pkt->data,
                                     size_t(pkt->size)));
        };
        while (par && av_read_frame(input, packet) >= 0) {
            if (!filter) {
                take(packet);
                av_packet_unref(packet);
                continue;
            }
            if (av_bsf_send_packet(filter, packet) < 0) break;
            while (av_bsf_receive_packet(filter, packet) >= 0) {
                take(packet);
                av_packet_unref(packet);
            }
        }
    }
    av_bsf_free(&filter);
    av_packet_free(&packet);
    avformat_close_input(&input);
    return units;
}

// ---- Pieces -------------------------------------------------------------------

struct Fed {
    std::vector<LivePiece> pieces;
    std::vector<std::string> errors;
};

void Feed(LiveMux &mux, const std::vector<Unit> &units, Fed *fed) {
    for (const Unit &unit : units) {
        const dvr_video_unit *header = dvr_video_unit_of(unit.payload.data(), uint32_t(unit.payload.size()));
        ASSERT_NE(nullptr, header);
        const std::string error = mux.Add(*header, &fed->pieces);
        if (!error.empty()) fed->errors.push_back(error);
    }
}

int64_t Le64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
    return int64_t(value);
}

uint32_t Be32(const uint8_t *at) { return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3]; }

// The boxes one after the other in [data, data+size); none when they do
// not fill it exactly.
struct Box {
    std::string type;
    size_t offset = 0, size = 0;
};
std::vector<Box> Boxes(const uint8_t *data, size_t size) {
    std::vector<Box> boxes;
    for (size_t at = 0; at < size;) {
        if (size - at < 8) return {};
        const size_t length = Be32(data + at);
        if (length < 8 || length > size - at) return {};
        boxes.push_back({std::string(reinterpret_cast<const char *>(data + at + 4), 4), at, length});
        at += length;
    }
    return boxes;
}

std::string Types(const std::vector<Box> &boxes) {
    std::string types;
    for (const Box &box : boxes) types += (types.empty() ? "" : "+") + box.type;
    return types;
}

// A piece's header, its boxes (ftyp+moov, or moof+mdat with one sample).
void CheckPiece(const LivePiece &piece) {
    ASSERT_TRUE(piece.bytes);
    const std::vector<uint8_t> &bytes = *piece.bytes;
    ASSERT_GT(bytes.size(), web::kPieceHeaderSize);
    EXPECT_GE(piece.configuration, 1u);
    const std::vector<Box> boxes = Boxes(bytes.data() + 16, bytes.size() - 16);
    if (piece.kind == LivePiece::Kind::kInit) {
        EXPECT_EQ(0, Le64(bytes.data()));
        EXPECT_EQ(0, Le64(bytes.data() + 8));
        EXPECT_EQ("ftyp+moov", Types(boxes));
        return;
    }
    EXPECT_EQ(piece.wallClockUs, Le64(bytes.data()));
    EXPECT_EQ(piece.ptsUs, Le64(bytes.data() + 8));
    ASSERT_EQ("moof+mdat", Types(boxes));
    // moof: mfhd, traf (tfhd, tfdt, trun: one sample)
    const uint8_t *moof = bytes.data() + 16;
    const std::vector<Box> inMoof = Boxes(moof + 8, boxes[0].size - 8);
    ASSERT_EQ("mfhd+traf", Types(inMoof));
    const uint8_t *traf = moof + 8 + inMoof[1].offset;
    const std::vector<Box> inTraf = Boxes(traf + 8, inMoof[1].size - 8);
    ASSERT_EQ("tfhd+tfdt+trun", Types(inTraf));
    EXPECT_EQ(1u, Be32(traf + 8 + inTraf[2].offset + 12)) << "samples in the fragment";
}

// The box at the end of `path` (types from the top) in [data, data+size).
const uint8_t *FindBox(const uint8_t *data, size_t size, std::vector<std::string> path, size_t *found) {
    for (const Box &box : Boxes(data, size)) {
        if (box.type != path[0]) continue;
        if (path.size() == 1) {
            *found = box.size;
            return data + box.offset;
        }
        return FindBox(data + box.offset + 8, box.size - 8, std::vector<std::string>(path.begin() + 1, path.end()), found);
    }
    return nullptr;
}

// A fragment's sample as a player's MSE reads it (ticks of its init's
// timescale): tfdt, the duration (trun, tfhd, or trex) and the composition
// offset.
struct Sample {
    int64_t decode = 0, duration = 0, composition = 0;
    uint32_t timescale = 0;
    int64_t us(int64_t ticks) const { return av_rescale(ticks, 1000000, timescale); }
};

std::vector<Sample> Samples(const std::vector<LivePiece> &pieces) {
    std::vector<Sample> samples;
    uint32_t timescale = 0, trexDuration = 0;
    for (const LivePiece &piece : pieces) {
        const uint8_t *bytes = piece.bytes->data() + 16;
        const size_t size = piece.bytes->size() - 16;
        size_t length = 0;
        if (piece.kind == LivePiece::Kind::kInit) {
            const uint8_t *mdhd = FindBox(bytes, size, {"moov", "trak", "mdia", "mdhd"}, &length);
            const uint8_t *trex = FindBox(bytes, size, {"moov", "mvex", "trex"}, &length);
            EXPECT_TRUE(mdhd && trex);
            if (!mdhd || !trex) return samples;
            timescale = Be32(mdhd + (mdhd[8] == 1 ? 28 : 20));
            trexDuration = Be32(trex + 20);
            continue;
        }
        const uint8_t *tfhd = FindBox(bytes, size, {"moof", "traf", "tfhd"}, &length);
        const uint8_t *tfdt = FindBox(bytes, size, {"moof", "traf", "tfdt"}, &length);
        const uint8_t *trun = FindBox(bytes, size, {"moof", "traf", "trun"}, &length);
        EXPECT_TRUE(tfhd && tfdt && trun && timescale);
        if (!tfhd || !tfdt || !trun || !timescale) return samples;
        Sample sample;
        sample.timescale = timescale;
        sample.decode = tfdt[8] == 1 ? int64_t(uint64_t(Be32(tfdt + 12)) << 32 | Be32(tfdt + 16)) : Be32(tfdt + 12);
        const uint32_t tfhdFlags = Be32(tfhd + 8) & 0xFFFFFF;
        size_t at = 16 + (tfhdFlags & 1 ? 8 : 0) + (tfhdFlags & 2 ? 4 : 0);
        sample.duration = tfhdFlags & 8 ? Be32(tfhd + at) : trexDuration;
        const uint32_t trunFlags = Be32(trun + 8) & 0xFFFFFF;
        at = 16 + (trunFlags & 1 ? 4 : 0) + (trunFlags & 4 ? 4 : 0);  // the first sample
        if (trunFlags & 0x100) sample.duration = Be32(trun + at), at += 4;
        at += (trunFlags & 0x200 ? 4 : 0) + (trunFlags & 0x400 ? 4 : 0);
        if (trunFlags & 0x800) sample.composition = trun[8] == 1 ? int32_t(Be32(trun + at)) : int64_t(Be32(trun + at));
        samples.push_back(sample);
    }
    return samples;
}

// The fragments' samples on one timeline: the pieces' times, every picture
// lasting until the next is decoded (or, with `gaps`, not beyond it).
void CheckTimeline(const std::vector<LivePiece> &pieces, bool gaps = false) {
    const std::vector<Sample> samples = Samples(pieces);
    std::vector<const LivePiece *> fragments;
    for (const LivePiece &piece : pieces)
        if (piece.kind == LivePiece::Kind::kFragment) fragments.push_back(&piece);
    ASSERT_EQ(fragments.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample &sample = samples[i];
        EXPECT_GT(sample.duration, 0) << "fragment " << i;
        EXPECT_GE(sample.composition, 0) << "fragment " << i;
        EXPECT_NEAR(fragments[i]->ptsUs, sample.us(sample.decode + sample.composition), 1) << "fragment " << i;
        if (i + 1 == samples.size()) break;
        const int64_t end = sample.us(sample.decode + sample.duration), next = samples[i + 1].us(samples[i + 1].decode);
        if (gaps) EXPECT_LE(end, next + 1) << "fragment " << i << " overlaps the next";
        else EXPECT_NEAR(end, next, 1) << "fragment " << i << " ends where the next starts";
    }
}

// Writes the init piece at `init` and the fragments [from, to) to a file.
void WritePieces(const std::string &path, const std::vector<LivePiece> &pieces, size_t init, size_t from, size_t to) {
    std::ofstream out(path, std::ios::binary);
    auto write = [&](const LivePiece &piece) {
        out.write(reinterpret_cast<const char *>(piece.bytes->data() + 16), std::streamsize(piece.bytes->size() - 16));
    };
    write(pieces[init]);
    for (size_t i = from; i < to; ++i) write(pieces[i]);
}

// The decoded pictures of a file, in presentation order, as MD5 sums; any
// decoder message fails the test.
std::vector<std::string> Pictures(const TempDir &dir, const std::string &path) {
    const Output run = Shell("ffmpeg -nostdin -v error -i " + path + " -map 0:v -f framemd5 -", dir / "ffmpeg.err");
    EXPECT_EQ(0, run.status) << path;
    EXPECT_EQ("", run.err) << path;
    std::vector<std::string> sums;
    for (const std::string &line : Lines(run.out))
        if (line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    return sums;
}

struct Packet {
    int64_t pts = 0, dts = 0;
    bool key = false;
};

// The packets of a file as ffprobe reads them (times in microseconds).
std::vector<Packet> Packets(const TempDir &dir, const std::string &path) {
    std::vector<Packet> packets;
    const Output base = Shell("ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 " + path,
                           dir / "ffprobe.err");
    int num = 0, den = 0;
    if (std::sscanf(base.out.c_str(), "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0) {
        ADD_FAILURE() << "no time base: " << base.out << base.err;
        return packets;
    }
    const Output run = Shell("ffprobe -v error -select_streams v -show_entries packet=pts,dts,flags -of csv=p=0 " + path,
                             dir / "ffprobe.err");
    EXPECT_EQ("", run.err);
    auto us = [&](long long ticks) { return av_rescale(ticks, int64_t(num) * 1000000, den); };
    for (const std::string &line : Lines(run.out)) {
        long long pts = 0, dts = 0;
        char flags[8] = {0};
        if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &pts, &dts, flags) != 3) {
            ADD_FAILURE() << "packet line: " << line;
            continue;
        }
        packets.push_back({us(pts), us(dts), flags[0] == 'K'});
    }
    return packets;
}

// The pictures of a clip as the units show them, without the unit at
// `held` (in decode order), which a live muxer still holds.
std::vector<std::string> WithoutHeld(std::vector<std::string> pictures, const std::vector<Unit> &units, size_t held) {
    size_t rank = 0;  // the held unit's place in presentation order
    for (const Unit &unit : units)
        if (unit.header().pts < units[held].header().pts) ++rank;
    if (rank < pictures.size()) pictures.erase(pictures.begin() + long(rank));
    return pictures;
}

class WebMuxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // An MP4 of `frames` pictures of lavfi's `source` at 25 fps, encoded with `codec`.
    std::string Encode(const std::string &name, const std::string &source, int frames, const std::string &codec) {
        const std::string path = dir / name;
        const Output run = Shell("ffmpeg -nostdin -v error -f lavfi -i " + source + " -frames:v " + std::to_string(frames) +
                                  " " + codec + " -pix_fmt yuv420p -y " + path,
                              dir / "encode.err");
        EXPECT_EQ(0, run.status) << run.err;
        return path;
    }

    TempDir dir;
};

const char *const kH264 = "-c:v libx264 -preset veryfast -g 10 -bf 0";
const char *const kH265 = "-c:v libx265 -preset ultrafast -g 10 -bf 0 -x265-params log-level=error -tag:v hvc1";

// ---- Codecs and forms ---------------------------------------------------------

struct Case {
    const char *name;
    const char *codec;    // the encoder's options
    bool annexB;          // units as from RTSP, else as from an MP4 file
    const char *expected; // the RFC 6381 string
    const char *profile;  // as ffprobe says it
    int level;
    bool bframes;         // pictures come out of decode order
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class Codecs : public WebMuxTest, public ::testing::WithParamInterface<Case> {};

// Every unit after the first becomes one fragment; init + fragments decode
// to the pictures of the clip, and so does init + fragments from any keyframe.
TEST_P(Codecs, InitAndFragmentsDecodeFromAnyKeyframe) {
    const Case &c = GetParam();
    const std::string clip = Encode("clip.mp4", "testsrc=size=320x240:rate=25", 40, c.codec);
    const std::vector<std::string> original = Pictures(dir, clip);
    const std::vector<Unit> units = Demux(clip, c.annexB);
    ASSERT_EQ(40u, units.size());
    ASSERT_EQ(40u, original.size());
    const std::vector<uint8_t> extradata = ExtradataOf(units[0]);
    ASSERT_FALSE(extradata.empty());
    EXPECT_EQ(c.annexB, extradata[0] == 0) << "the form of the parameters";
    bool reordered = false;
    for (const Unit &unit : units) reordered |= unit.header().pts != unit.header().dts;

    LiveMux mux;
    Fed fed;
    Feed(mux, units, &fed);
    EXPECT_TRUE(fed.errors.empty()) << fed.errors[0];
    ASSERT_EQ(40u, fed.pieces.size()) << "the init piece and a fragment per unit but the last";
    EXPECT_EQ(40u, mux.taken());
    EXPECT_EQ(0u, mux.dropped());
    EXPECT_EQ(1u, mux.configurations());
    const LivePiece &init = fed.pieces[0];
    EXPECT_EQ(LivePiece::Kind::kInit, init.kind);
    EXPECT_EQ(c.expected, init.codec);
    EXPECT_EQ(320, init.width);
    EXPECT_EQ(240, init.height);
    EXPECT_EQ(1u, init.configuration);
    for (size_t i = 0; i < fed.pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        CheckPiece(fed.pieces[i]);
        if (i == 0) continue;
        EXPECT_EQ(LivePiece::Kind::kFragment, fed.pieces[i].kind);
        EXPECT_EQ(units[i - 1].key(), fed.pieces[i].keyframe);
        EXPECT_EQ(units[i - 1].header().wallClockUs, fed.pieces[i].wallClockUs);
    }
    CheckTimeline(fed.pieces);

    const std::string live = dir / "live.mp4";
    WritePieces(live, fed.pieces, 0, 1, fed.pieces.size());
    const Output probe = Shell("ffprobe -v error -select_streams v -show_entries stream=codec_tag_string,profile,level,width,height "
                            "-of default=nw=1 " + live, dir / "ffprobe.err");
    EXPECT_EQ(std::string("profile=") + c.profile + "\ncodec_tag_string=" + std::string(c.expected, 4) +
                  "\nwidth=320\nheight=240\nlevel=" + std::to_string(c.level) + "\n",
              probe.out);
    const std::vector<std::string> pictures = Pictures(dir, live);
    EXPECT_EQ(WithoutHeld(original, units, units.size() - 1), pictures) << "the pictures, in their order";

    // The fragments' times in the file are the pieces' times: the first
    // fragment decodes at 0, and the decode times grow by a frame each.
    const std::vector<Packet> packets = Packets(dir, live);
    ASSERT_EQ(39u, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NEAR(fed.pieces[i + 1].ptsUs, packets[i].pts, 1) << i;
        EXPECT_NEAR(int64_t(i) * 40000, packets[i].dts, 1) << i;
        EXPECT_EQ(fed.pieces[i + 1].keyframe, packets[i].key) << i;
    }
    EXPECT_EQ(c.bframes, reordered);

    // A viewer joining at a keyframe: init + fragments from it on.
    int joins = 0;
    for (size_t from = 2; from < fed.pieces.size(); ++from) {
        if (!fed.pieces[from].keyframe) continue;
        SCOPED_TRACE("joining at piece " + std::to_string(from));
        const std::string joined = dir / "joined.mp4";
        WritePieces(joined, fed.pieces, 0, from, fed.pieces.size());
        const std::vector<std::string> tail = Pictures(dir, joined);
        ASSERT_LE(tail.size(), pictures.size());
        EXPECT_EQ(std::vector<std::string>(pictures.end() - long(tail.size()), pictures.end()), tail);
        EXPECT_EQ(fed.pieces.size() - from, tail.size());
        const std::vector<Packet> joinedPackets = Packets(dir, joined);
        ASSERT_FALSE(joinedPackets.empty());
        EXPECT_NEAR(int64_t(from - 1) * 40000, joinedPackets[0].dts, 1) << "on the live timeline";
        ++joins;
    }
    EXPECT_EQ(3, joins);
}

INSTANTIATE_TEST_SUITE_P(
    Live, Codecs,
    ::testing::Values(
        Case{"H264BaselineAnnexB", "-c:v libx264 -preset veryfast -g 10 -profile:v baseline -level:v 3.0", true,
             "avc1.42C01E", "Constrained Baseline", 30, false},
        Case{"H264MainAvcC", "-c:v libx264 -preset veryfast -g 10 -bf 0 -profile:v main -level:v 3.1", false,
             "avc1.4D401F", "Main", 31, false},
        Case{"H264HighBFramesAnnexB", "-c:v libx264 -preset veryfast -g 10 -bf 2 -profile:v high -level:v 4.0", true,
             "avc1.640028", "High", 40, true},
        Case{"H264HighBFramesAvcC", "-c:v libx264 -preset veryfast -g 10 -bf 2 -profile:v high -level:v 3.0", false,
             "avc1.64001E", "High", 30, true},
        // x265 sets the progressive and frame-only constraint flags (0x90),
        // and at level 4 the high tier.
        Case{"H265MainAnnexB",
             "-c:v libx265 -preset ultrafast -g 10 -x265-params log-level=error:level-idc=3.1:open-gop=0 -tag:v hvc1",
             true, "hvc1.1.6.L93.90", "Main", 93, true},
        Case{"H265MainHighTierHvcC",
             "-c:v libx265 -preset ultrafast -g 10 -x265-params log-level=error:level-idc=4:open-gop=0:bframes=0 -tag:v hvc1",
             false, "hvc1.1.6.H120.90", "Main", 120, false}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// ---- The live timeline -------------------------------------------------------

void Shift(std::vector<Unit> *units, int64_t by) {
    for (Unit &unit : *units) {
        unit.header().pts += by;
        unit.header().dts += by;
    }
}

std::vector<Unit> Joined(std::vector<Unit> a, const std::vector<Unit> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> JoinedPictures(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A camera that starts without timestamps, stalls, restarts (flagged, its
// clock a little ahead), jumps ahead, goes back to 0 without a flag and
// sends absurd times: one init, and a timeline that follows the camera's frame
// intervals, and one frame at every break.
TEST_F(WebMuxTest, DiscontinuitiesAndBadTimesKeepOneSteadyTimeline) {
    const std::string a = Encode("a.mp4", "testsrc=size=320x240:rate=25", 30, kH264);
    const std::string b = Encode("b.mp4", "testsrc2=size=320x240:rate=25", 30, kH264);
    std::vector<Unit> first = Demux(a, true), second = Demux(b, true), third = Demux(a, true);
    ASSERT_EQ(30u, first.size());
    ASSERT_EQ(30u, second.size());
    const int64_t frame = first[1].header().dts - first[0].header().dts;
    ASSERT_GT(frame, 0);
    // RTSP's first units come without times.
    for (size_t i = 0; i < 3; ++i) first[i].header().pts = first[i].header().dts = DVR_VIDEO_NO_TIMESTAMP;
    // It stalls for two frames' time before unit 10, and before unit 20
    // sends one 10 ms late.
    for (size_t i = 10; i < first.size(); ++i) {
        first[i].header().pts += 2 * frame;
        first[i].header().dts += 2 * frame;
    }
    first[20].header().pts += frame / 4;
    first[20].header().dts += frame / 4;
    // The camera reconnects: its times start again, 5 s ahead.
    second[0].header().flags |= DVR_VIDEO_FLAG_DISCONTINUITY;
    Shift(&second, first.back().header().dts + 5 * 12800);
    // Its clock jumps ahead by an hour, unflagged.
    for (size_t i = 15; i < second.size(); ++i) {
        second[i].header().pts += 3600 * 12800;
        second[i].header().dts += 3600 * 12800;
    }
    // The third run goes back to 0 without a flag, and has absurd times.
    third[5].header().dts = third[5].header().pts = INT64_MAX - 1;
    third[9].header().dts = third[9].header().pts = INT64_MIN + 1;
    third[14].header().dts = third[14].header().pts = int64_t(1) << 50;  // some 2800 years on
    third[17].header().pts = INT64_MAX;                                      // a composition offset beyond reason
    third[21].header().pts = third[21].header().dts - 7 * frame;             // shown before it is decoded
    third[24].header().timeBaseNum = 0;                                      // no time base: no time
    const std::vector<Unit> units = Joined(Joined(first, second), third);

    LiveMux mux;
    Fed fed;
    Feed(mux, units, &fed);
    EXPECT_TRUE(fed.errors.empty()) << fed.errors[0];
    ASSERT_EQ(units.size(), fed.pieces.size());
    EXPECT_EQ(1u, mux.configurations()) << "the same parameters throughout";
    std::vector<int64_t> times;  // of the fragments, microseconds
    for (size_t i = 0; i + 1 < units.size(); ++i)
        times.push_back(i == 0 ? 0 : times.back() + (i == 10 ? 120000 : i == 20 ? 50000 : i == 21 ? 30000 : 40000));
    for (size_t i = 1; i < fed.pieces.size(); ++i) {
        CheckPiece(fed.pieces[i]);
        EXPECT_EQ(times[i - 1], fed.pieces[i].ptsUs) << "piece " << i;
    }
    CheckTimeline(fed.pieces);

    const std::string live = dir / "live.mp4";
    WritePieces(live, fed.pieces, 0, 1, fed.pieces.size());
    const std::vector<std::string> pa = Pictures(dir, a), pb = Pictures(dir, b);
    std::vector<std::string> expected = JoinedPictures(JoinedPictures(pa, pb), pa);
    expected.pop_back();  // held
    EXPECT_EQ(expected, Pictures(dir, live));
    const std::vector<Packet> packets = Packets(dir, live);
    ASSERT_EQ(fed.pieces.size() - 1, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NEAR(times[i], packets[i].dts, 1) << i;
        EXPECT_NEAR(times[i], packets[i].pts, 1) << i;
    }
}

// With B-frames: after each restart (to a stream with B-frames, then to one
// without) the pictures come after every one shown before, the decode
// times only grow, and every picture decodes in its place.
TEST_F(WebMuxTest, BFramesAcrossRestarts) {
    const std::string a = Encode("a.mp4", "testsrc=size=320x240:rate=25", 23, "-c:v libx264 -preset veryfast -g 12 -bf 3");
    const std::string c = Encode("c.mp4", "testsrc2=size=320x240:rate=25", 20, kH264);
    std::vector<Unit> first = Demux(a, false), second = Demux(a, false), third = Demux(c, false);
    ASSERT_EQ(23u, first.size());
    ASSERT_EQ(20u, third.size());
    second[0].header().flags |= DVR_VIDEO_FLAG_DISCONTINUITY;
    Shift(&second, -100000);  // the camera's clock starts again, elsewhere
    third[0].header().flags |= DVR_VIDEO_FLAG_DISCONTINUITY;
    LiveMux mux;
    Fed fed;
    Feed(mux, Joined(Joined(first, second), third), &fed);
    EXPECT_TRUE(fed.errors.empty()) << fed.errors[0];

    std::vector<const LivePiece *> fragments;
    std::vector<size_t> inits;
    for (size_t i = 0; i < fed.pieces.size(); ++i) {
        CheckPiece(fed.pieces[i]);
        if (fed.pieces[i].kind == LivePiece::Kind::kInit) inits.push_back(i);
        else fragments.push_back(&fed.pieces[i]);
    }
    ASSERT_EQ(23u + 23 + 19, fragments.size());
    CheckTimeline(fed.pieces, true);
    for (size_t restart : {size_t(23), size_t(46)}) {
        int64_t shown = -1;
        for (size_t i = 0; i < restart; ++i) shown = std::max(shown, fragments[i]->ptsUs);
        for (size_t i = restart; i < fragments.size(); ++i)
            EXPECT_GT(fragments[i]->ptsUs, shown) << "fragment " << i << " after the restart before fragment " << restart;
    }

    // Each configuration's part decodes on its own; together they are every
    // picture, in order, and their times are the fragments'.
    std::vector<std::string> pictures;
    std::vector<Packet> packets;
    for (size_t k = 0; k < inits.size(); ++k) {
        const std::string file = dir / ("part" + std::to_string(k) + ".mp4");
        WritePieces(file, fed.pieces, inits[k], inits[k] + 1, k + 1 < inits.size() ? inits[k + 1] : fed.pieces.size());
        pictures = JoinedPictures(pictures, Pictures(dir, file));
        for (const Packet &packet : Packets(dir, file)) packets.push_back(packet);
    }
    const std::vector<std::string> pa = Pictures(dir, a), pc = Pictures(dir, c);
    EXPECT_EQ(JoinedPictures(JoinedPictures(pa, pa), std::vector<std::string>(pc.begin(), pc.end() - 1)), pictures);
    ASSERT_EQ(fragments.size(), packets.size());
    std::set<int64_t> times;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(packets[i].dts, packets[i - 1].dts) << i;
        }
        EXPECT_GE(packets[i].pts, packets[i].dts) << i;
        EXPECT_NEAR(fragments[i]->ptsUs, packets[i].pts, 1) << i;
        times.insert(packets[i].pts);
    }
    EXPECT_EQ(packets.size(), times.size()) << "no two pictures at one time";
}

// H.264 320x240, then H.265 176x144 on the same clock, then the first
// stream again after a restart: three inits, each part decoding on its own,
// on one timeline.
TEST_F(WebMuxTest, ConfigurationChangesStartNewInits) {
    const std::string a = Encode("a.mp4", "testsrc=size=320x240:rate=25", 20, kH264);
    const std::string b = Encode("b.mp4", "testsrc2=size=176x144:rate=25", 20, kH265);
    std::vector<Unit> first = Demux(a, true), second = Demux(b, false), third = Demux(a, true);
    ASSERT_EQ(20u, first.size());
    ASSERT_EQ(20u, second.size());
    ASSERT_EQ(first[0].header().timeBaseDen, second[0].header().timeBaseDen);
    Shift(&second, first.back().header().dts + (first[1].header().dts - first[0].header().dts));
    third[0].header().flags |= DVR_VIDEO_FLAG_DISCONTINUITY;
    LiveMux mux;
    Fed fed;
    Feed(mux, Joined(Joined(first, second), third), &fed);
    EXPECT_TRUE(fed.errors.empty()) << fed.errors[0];
    EXPECT_EQ(3u, mux.configurations());
    CheckTimeline(fed.pieces);
    // init 1, 20 fragments (the last held one goes out before init 2), init 2, 20, init 3, 19
    ASSERT_EQ(1u + 20 + 1 + 20 + 1 + 19, fed.pieces.size());
    const size_t inits[] = {0, 21, 42};
    const struct {
        const char *codec;
        int width, height;
    } want[] = {{"avc1.64000D", 320, 240}, {"hvc1.1.6.L60.90", 176, 144}, {"avc1.64000D", 320, 240}};
    int64_t last = -1;
    for (size_t part = 0; part < 3; ++part) {
        SCOPED_TRACE("part " + std::to_string(part + 1));
        const LivePiece &init = fed.pieces[inits[part]];
        ASSERT_EQ(LivePiece::Kind::kInit, init.kind);
        EXPECT_EQ(part + 1, init.configuration);
        EXPECT_EQ(want[part].codec, init.codec);
        EXPECT_EQ(want[part].width, init.width);
        EXPECT_EQ(want[part].height, init.height);
        const size_t end = part < 2 ? inits[part + 1] : fed.pieces.size();
        EXPECT_TRUE(fed.pieces[inits[part] + 1].keyframe);
        for (size_t i = inits[part] + 1; i < end; ++i) {
            CheckPiece(fed.pieces[i]);
            EXPECT_EQ(part + 1, fed.pieces[i].configuration);
            EXPECT_EQ(last + (last < 0 ? 1 : 40000), fed.pieces[i].ptsUs) << "one frame after the one before";
            last = fed.pieces[i].ptsUs;
        }
        const std::string file = dir / ("part" + std::to_string(part + 1) + ".mp4");
        WritePieces(file, fed.pieces, inits[part], inits[part] + 1, end);
        std::vector<std::string> expected = Pictures(dir, part == 1 ? b : a);
        if (part == 2) expected.pop_back();
        EXPECT_EQ(expected, Pictures(dir, file));
        const std::vector<Packet> packets = Packets(dir, file);
        ASSERT_FALSE(packets.empty());
        EXPECT_NEAR(fed.pieces[inits[part] + 1].ptsUs, packets[0].dts, 1) << "the fragments' times go on";
    }
}

// ---- Bad input ----------------------------------------------------------------

// Garbage gives an error and no piece; the muxer takes up again at the next
// keyframe with good parameters, with a new init.
TEST_F(WebMuxTest, BadUnitsGiveErrorsAndTheNextGoodKeyframeRecovers) {
    const std::string a = Encode("a.mp4", "testsrc=size=320x240:rate=25", 30, kH264);
    const std::vector<Unit> units = Demux(a, false);  // length-prefixed: a cut unit shows
    ASSERT_EQ(30u, units.size());
    ASSERT_TRUE(units[0].key() && units[10].key() && units[20].key());
    std::mt19937 random(7);
    auto bytes = [&](size_t size, std::vector<uint8_t> prefix) {
        while (prefix.size() < size) prefix.push_back(uint8_t(random()));
        return prefix;
    };
    const std::vector<uint8_t> data0 = DataOf(units[0]), avcC = ExtradataOf(units[0]);
    Unit unknownCodec = units[0];
    unknownCodec.header().codec = 0x47504A4Du;  // "MJPG"
    Unit noTimeBase = units[0];
    noTimeBase.header().timeBaseNum = noTimeBase.header().timeBaseDen = 0;
    Unit noSize = units[0];
    noSize.header().width = noSize.header().height = 0;  // the SPS has it
    const std::vector<uint8_t> data10 = DataOf(units[10]);
    const Unit cut = Remade(units[10], ExtradataOf(units[10]), std::vector<uint8_t>(data10.begin(), data10.begin() + long(data10.size() / 2)));
    const Unit empty = Remade(units[25], {}, {});
    std::vector<Unit> later(units.begin(), units.begin() + 2);
    Shift(&later, 30 * (units[1].header().dts - units[0].header().dts));
    const struct Step {
        const char *what;
        Unit unit;
        bool error;
        size_t pieces;  // made by it
    } steps[] = {
        {"before any keyframe", units[1], false, 0},
        {"random avcC", Remade(units[0], bytes(40, {1}), data0), true, 0},
        {"random Annex B", Remade(units[0], bytes(40, {0, 0, 0, 1}), data0), true, 0},
        {"one byte of parameters", Remade(units[0], {1}, data0), true, 0},
        {"an avcC cut short", Remade(units[0], std::vector<uint8_t>(avcC.begin(), avcC.begin() + 12), data0), true, 0},
        {"an unknown codec", unknownCodec, true, 0},
        {"no time base", noTimeBase, true, 0},
        {"parameters of 20 KB", Remade(units[0], bytes(20 << 10, avcC), data0), true, 0},
        {"a keyframe without a picture size", noSize, false, 1},  // the init
        {"unit 1", units[1], false, 1},
        {"unit 2", units[2], false, 1},
        {"a unit cut in half", cut, true, 1},  // unit 2 goes out
        {"unit 11 after the error", units[11], false, 0},
        {"keyframe 20", units[20], false, 1},  // a new init
        {"unit 21", units[21], false, 1},
        {"unit 22", units[22], false, 1},
        {"an empty unit", empty, true, 1},  // unit 22 goes out
        {"an unknown codec", unknownCodec, true, 0},
        {"keyframe 0, 30 frames on", later[0], false, 1},  // right after an error
        {"unit 1, 30 frames on", later[1], false, 1},
    };
    LiveMux mux;
    std::vector<LivePiece> pieces;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const size_t before = pieces.size();
        const std::string error = mux.Add(step.unit.header(), &pieces);
        EXPECT_EQ(step.error, !error.empty()) << error;
        EXPECT_EQ(step.pieces, pieces.size() - before);
    }
    EXPECT_EQ(8u, mux.taken());
    EXPECT_EQ(std::size(steps) - 8, mux.dropped());
    EXPECT_EQ(10u, mux.errors());
    EXPECT_EQ(3u, mux.configurations());

    // What came out: init, units 0 to 2, init, units 20 to 22, init, unit
    // 0 again: one frame after the other.
    ASSERT_EQ(10u, pieces.size());
    EXPECT_EQ(LivePiece::Kind::kInit, pieces[4].kind);
    EXPECT_EQ(2u, pieces[4].configuration);
    EXPECT_EQ(LivePiece::Kind::kInit, pieces[8].kind);
    EXPECT_EQ(3u, pieces[8].configuration);
    EXPECT_EQ(320, pieces[0].width);
    EXPECT_EQ(240, pieces[0].height);
    const int64_t times[] = {0, 0, 40000, 80000, 0, 120000, 160000, 200000, 0, 240000};
    for (size_t i = 0; i < pieces.size(); ++i) {
        CheckPiece(pieces[i]);
        if (pieces[i].kind == LivePiece::Kind::kFragment) {
            EXPECT_EQ(times[i], pieces[i].ptsUs) << i;
        }
    }
    CheckTimeline(pieces);
    const std::vector<std::string> pictures = Pictures(dir, a);
    WritePieces(dir / "first.mp4", pieces, 0, 1, 4);
    EXPECT_EQ(std::vector<std::string>(pictures.begin(), pictures.begin() + 3), Pictures(dir, dir / "first.mp4"));
    WritePieces(dir / "second.mp4", pieces, 4, 5, 8);
    EXPECT_EQ(std::vector<std::string>(pictures.begin() + 20, pictures.begin() + 23), Pictures(dir, dir / "second.mp4"));
}

// Units damaged at random (flags, parameters, data, times, time bases,
// sizes, codecs) in every form: errors, never a crash; only whole pieces,
// every init followed by a keyframe; and a clean stream afterwards decodes.
TEST_F(WebMuxTest, RandomDamageNeverBreaksTheMuxer) {
    const std::string a = Encode("a.mp4", "testsrc=size=320x240:rate=25", 30, kH264);
    const std::string b = Encode("b.mp4", "testsrc2=size=176x144:rate=25", 30, kH265);
    const std::vector<std::vector<Unit>> streams = {Demux(a, true), Demux(a, false), Demux(b, true), Demux(b, false)};
    for (const auto &stream : streams) ASSERT_EQ(30u, stream.size());
    const unsigned seed = 2027;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    auto chance = [&](int percent) { return int(random() % 100) < percent; };
    auto damage = [&](std::vector<uint8_t> bytes) {
        switch (random() % 4) {
        case 0:  // cut
            bytes.resize(bytes.empty() ? 0 : random() % bytes.size());
            break;
        case 1:  // bits flipped
            for (int i = 0; !bytes.empty() && i < 4; ++i) bytes[random() % bytes.size()] ^= uint8_t(1u << (random() % 8));
            break;
        case 2:  // random bytes
            for (uint8_t &byte : bytes) byte = uint8_t(random());
            break;
        default:  // longer
            for (int i = 0; i < 20; ++i) bytes.push_back(uint8_t(random()));
        }
        return bytes;
    };
    const int64_t times[] = {DVR_VIDEO_NO_TIMESTAMP, INT64_MAX, INT64_MIN + 1, 0, -1, int64_t(1) << 62, 12345};
    const uint32_t bases[] = {0, 1, UINT32_MAX, 90000, 1000};

    LiveMux mux;
    std::vector<LivePiece> pieces;
    uint64_t calls = 0, errors = 0;
    size_t stream = 0, next = 0;
    int64_t shift = 0;
    for (int i = 0; i < 2000; ++i) {
        if (next == 30 || chance(3)) {  // another stream, from a keyframe, its clock elsewhere
            stream = random() % streams.size();
            next = 10 * (random() % 3);
            shift += int64_t(random() % 100000);
        }
        Unit unit = streams[stream][next++];
        unit.header().pts += shift;
        unit.header().dts += shift;
        if (chance(30)) {
            std::vector<uint8_t> extradata = ExtradataOf(unit), data = DataOf(unit);
            switch (random() % 7) {
            case 0: unit.header().flags = uint32_t(random() % 8); break;
            case 1: extradata = damage(extradata); break;
            case 2: data = damage(data); break;
            case 3: unit.header().dts = times[random() % std::size(times)]; break;
            case 4: unit.header().pts = times[random() % std::size(times)]; break;
            case 5:
                unit.header().timeBaseNum = bases[random() % std::size(bases)];
                unit.header().timeBaseDen = bases[random() % std::size(bases)];
                break;
            default:
                unit.header().width = uint16_t(random());
                unit.header().codec = chance(50) ? DVR_VIDEO_CODEC_H264 : chance(50) ? DVR_VIDEO_CODEC_H265 : uint32_t(random());
            }
            const uint32_t flags = unit.header().flags;
            unit = Remade(unit, extradata, data);
            if (!(flags & DVR_VIDEO_FLAG_PARAMETERS)) unit.header().flags &= ~DVR_VIDEO_FLAG_PARAMETERS;
        }
        errors += !mux.Add(unit.header(), &pieces).empty();
        ++calls;
    }
    EXPECT_EQ(calls, mux.taken() + mux.dropped());
    EXPECT_EQ(errors, mux.errors());
    EXPECT_GT(errors, 30u);
    EXPECT_GT(mux.configurations(), 30u);
    std::printf("%llu units: %llu taken, %llu errors, %llu configurations\n", (unsigned long long)calls,
                (unsigned long long)mux.taken(), (unsigned long long)errors, (unsigned long long)mux.configurations());

    // A clean stream after a restart.
    std::vector<Unit> clean = Demux(a, true);
    clean[0].header().flags |= DVR_VIDEO_FLAG_DISCONTINUITY;
    const size_t before = pieces.size();
    for (const Unit &unit : clean) EXPECT_EQ("", mux.Add(unit.header(), &pieces));

    uint64_t configuration = 0;
    size_t lastInit = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        CheckPiece(pieces[i]);
        if (pieces[i].kind == LivePiece::Kind::kInit) {
            EXPECT_GT(pieces[i].configuration, configuration);
            configuration = pieces[i].configuration;
            EXPECT_TRUE(pieces[i].codec.rfind("avc1.", 0) == 0 || pieces[i].codec.rfind("hvc1.", 0) == 0) << pieces[i].codec;
            EXPECT_GT(pieces[i].width, 0);
            EXPECT_GT(pieces[i].height, 0);
            ASSERT_LT(i + 1, pieces.size());
            EXPECT_TRUE(pieces[i + 1].kind == LivePiece::Kind::kInit || pieces[i + 1].keyframe) << "a viewer starts at a keyframe";
            lastInit = i;
        } else {
            EXPECT_EQ(configuration, pieces[i].configuration);
        }
    }
    ASSERT_GE(lastInit, before);
    CheckTimeline(pieces, true);
    WritePieces(dir / "clean.mp4", pieces, lastInit, lastInit + 1, pieces.size());
    std::vector<std::string> pictures = Pictures(dir, a);
    pictures.pop_back();  // held
    EXPECT_EQ(pictures, Pictures(dir, dir / "clean.mp4"));
}

// The muxer runs for months: its memory must not grow with the fragments.
TEST_F(WebMuxTest, MemoryStaysFlatOverALongStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    const std::string a = Encode("a.mp4", "testsrc=size=320x240:rate=25", 40, kH264);
    std::vector<Unit> units = Demux(a, true);
    ASSERT_EQ(40u, units.size());
    const int64_t run = units[1].header().dts - units[0].header().dts;
    LiveMux mux;
    std::vector<LivePiece> pieces;
    auto feed = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (Unit &unit : units) {
                pieces.clear();
                ASSERT_EQ("", mux.Add(unit.header(), &pieces));
            }
            Shift(&units, run * 40);
        }
    };
    auto heap = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;  // in use, also in blocks of their own
    };
    feed(10);
    const size_t before = heap();
    feed(500);  // 20000 fragments: 13 minutes of video
    const size_t after = heap();
    EXPECT_EQ(510u * 40, mux.taken());
    EXPECT_LT(after, before + 64 * 1024) << "grew from " << before << " to " << after << " bytes";
}

}  // namespace

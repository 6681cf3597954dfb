// sample_video.cpp - the video unit of the checker's Write dry run: one
// H.264 keyframe as <dvrcore/video_stream.h> carries it (see routing_words.h).
#include "routing_words.h"

#include "dvrcore/video_stream.h"

#include <cstring>
#include <ctime>

namespace plugincheck {

namespace {

// A 16x16 grey picture, coded once with (one command line)
//   ffmpeg -f lavfi -i color=c=gray:s=16x16:r=25 -frames:v 1 -c:v libx264
//       -preset ultrafast -tune zerolatency -profile:v baseline
//       -bsf:v filter_units=remove_types=6 -f h264 keyframe.h264
// (the filter drops x264's SEI, its version text): 43 bytes of Annex B,
// as a camera's RTSP demuxer hands them out. The SPS and the PPS are the
// parameters (extradata); the IDR slice is the access unit.
// `ffprobe -show_frames keyframe.h264` reads one frame, key_frame=1, 16x16.
const unsigned char kParameters[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xda, 0x7b, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10,  // SPS
    0x00, 0x00, 0x03, 0x03, 0x28, 0xf1, 0x22, 0x6a,
    0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x0f, 0xc8,  // PPS
};
const unsigned char kKeyframe[] = {
    0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x3a, 0x26, 0x28, 0x0e,  // IDR slice
};

}  // namespace

std::string SampleVideoUnit() {
    dvr_video_unit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.magic = DVR_VIDEO_MAGIC;
    unit.version = DVR_VIDEO_VERSION;
    unit.headerSize = sizeof unit;
    unit.codec = DVR_VIDEO_CODEC_H264;
    unit.flags = DVR_VIDEO_FLAG_KEYFRAME | DVR_VIDEO_FLAG_PARAMETERS;
    unit.pts = 0;
    unit.dts = 0;
    unit.timeBaseNum = 1;
    unit.timeBaseDen = 90000;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unit.wallClockUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    unit.sequence = 0;
    unit.width = 16;
    unit.height = 16;
    unit.extradataSize = sizeof kParameters;
    unit.dataSize = sizeof kKeyframe;
    std::strncpy(unit.source, "dvr-plugin-check", sizeof unit.source - 1);
    std::string payload(reinterpret_cast<const char *>(&unit), sizeof unit);
    payload.append(reinterpret_cast<const char *>(kParameters), sizeof kParameters);
    payload.append(reinterpret_cast<const char *>(kKeyframe), sizeof kKeyframe);
    return payload;
}

}  // namespace plugincheck

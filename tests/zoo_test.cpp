// A zoo of cameras recorded by the real core: each case serves one
// synthetic camera of a kind (tools/rtsp-server: B-frames, H.265, slices,
// audio, a size change, a stall, dropped connections, silence) over RTSP
// with TCP or UDP, a copy of camera.so reads it, recorder.so writes it, and
// the segment checker (support/segment_check.h) applies every invariant to
// what is on disk, against the camera's own count of frames sent.
#include "core_test.h"
#include "rtsp_server.h"
#include "segment_check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace dvrtest;

namespace {

constexpr uint32_t kCamera = 0x00A10000u;
constexpr double kSegmentSeconds = 4;
constexpr double kFps = 25;  // rtsp_server.py's defaults: 25 frames a second,
constexpr int kGop = 25;     // a keyframe every 25 frames
constexpr double kTimeout = 5;       // the camera's timeout setting
constexpr double kReconnectMax = 2;  // and its longest wait between attempts

// In slowed builds (qemu-arm, the sanitizers, or a DVR_TEST_TIME_FACTOR
// above 1: wherever Ms() stretches deadlines) the cases record half as
// long, with the stall, the connections' lifetime and the time of the size
// change halved too, so that the zoo fits CI's budget; natively a case
// records 40 to 62 s. Each case has its own server, port and directory:
// ctest may run them side by side.
double Scale() { return Ms(1000) > 1000 ? 0.5 : 1.0; }

struct ZooCase {
    const char *name;                  // the case's and the camera's name
    const char *transport;             // the camera's transport setting
    std::vector<std::string> options;  // rtsp_server.py's options for the camera, besides those below
    const char *codec;                 // as ffprobe names it
    double seconds;                    // recorded after the first segment appears, or after the silent
                                       // camera's outage began (native; scaled)
    double sizeChangeAt = 0;           // seconds into the session (0: none)
    double stallAt = 0, stallFor = 0;  // seconds after the first frame, and how long (0: none)
    double dropEvery = 0;              // seconds of each connection (0: none)
    bool silent = false;               // answers RTSP, never sends media
    bool audio = false;                // an AAC track beside the video
};

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Two of each kind: over TCP (interleaved) and over UDP.
std::vector<ZooCase> Cases() {
    const ZooCase kinds[] = {
        // H.264 main profile, two B-frames: decoding and presentation orders differ.
        {"bframes", "", {"--bframes", "2"}, "h264", 40},
        // H.265, main profile.
        {"hevc", "", {"--codec", "h265"}, "hevc", 40},
        // H.264 pictures of four slices, each slice of a keyframe with SPS and PPS in front.
        {"slices", "", {"--slices", "4"}, "h264", 40},
        // H.264 with an AAC track beside it.
        {"aac", "", {}, "h264", 40, 0, 0, 0, 0, false, true},
        // 640x360, then 1280x720 from 20 s into the session: new SPS/PPS.
        {"resize", "", {}, "h264", 40, 20},
        // Nothing for 20 s, the connection kept: the camera times out and reconnects.
        {"stall", "", {}, "h264", 45, 0, 12, 20},
        // The server closes every connection after 30 s; the camera reconnects.
        {"drops", "", {}, "h264", 62, 0, 0, 0, 30},
        // Answers DESCRIBE, SETUP and PLAY, never sends a packet.
        {"silent", "", {}, "h264", 20, 0, 0, 0, 0, true},
    };
    std::vector<ZooCase> cases;
    for (const char *transport : {"tcp", "udp"}) {
        for (ZooCase kind : kinds) {
            kind.transport = transport;
            cases.push_back(kind);
        }
    }
    return cases;
}

// The row as the failure messages show it.
void PrintTo(const ZooCase &test, std::ostream *out) {
    *out << test.name << " over " << test.transport;
}

class ZooTest : public CoreTest, public ::testing::WithParamInterface<ZooCase> {
protected:
    int Count(const std::string &needle) const {
        return harness::ParentSim::countOccurrences(sim.consolePlain(), needle);
    }

    // Sleeps up to `seconds` in steps, sooner when the core ends.
    void Record(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
        while (sim.running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Waits until the camera's folder holds a segment file.
    bool WaitForFirstSegment(const std::string &folder, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!SegmentFiles(folder).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

TEST_P(ZooTest, EverySegmentKeepsTheInvariants) {
    const ZooCase &test = GetParam();
    std::string row = std::string("rtsp_server.py");
    for (const std::string &option : test.options) row += " " + option;
    SCOPED_TRACE(row);
    const double scale = Scale();
    const std::string name = test.name;
    std::vector<std::string> options = test.options;
    options.push_back("--count-log");
    if (test.sizeChangeAt > 0) options.insert(options.end(), {"--size-change-at", Number(test.sizeChangeAt * scale)});
    if (test.stallFor > 0)
        options.insert(options.end(), {"--stall-at", Number(test.stallAt * scale), "--stall-for",
                                       Number(test.stallFor * scale)});
    if (test.dropEvery > 0) options.insert(options.end(), {"--drop-every", Number(test.dropEvery * scale)});
    if (test.silent) options.push_back("--silent");
    if (test.audio) options.insert(options.end(), {"--audio", "aac"});

    RtspServer server;
    ASSERT_TRUE(server.start({name}, options)) << server.error();
    char camera[512];
    std::snprintf(camera, sizeof camera,
                  "<camera id=\"0x%08X\" name=\"%s\" url=\"%s\" transport=\"%s\" timeout=\"%s\" reconnectMax=\"%s\"/>\n",
                  kCamera, name.c_str(), server.url(name).c_str(), test.transport, Number(kTimeout).c_str(),
                  Number(kReconnectMax).c_str());
    dir.writeFile(name + ".xml", camera);
    dir.addPlugin(DVR_CAMERA_PLUGIN, name + ".so");
    dir.writeFile("recorder.xml", "<recorder segmentSeconds=\"" + Number(kSegmentSeconds) + "\"/>\n");
    dir.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
    const std::string folder = dir.abs("recordings/" + name);

    StartRunning();
    if (test.silent) {
        // The outage: the camera's timeout after the connection; then the
        // recording time passes with attempts that must not count as back.
        EXPECT_TRUE(sim.waitForConsolePlainCount("camera " + name + ": lost ", 1, Ms(int(kTimeout * 1000) + 15000)))
            << sim.consolePlain();
    } else {
        ASSERT_TRUE(WaitForFirstSegment(folder, Ms(20000))) << sim.consolePlain();
    }
    const double seconds = test.seconds * scale;
    Record(seconds);
    // A reconnection that the timeline puts inside the recording is waited
    // for, however slow the machine: the counts below are exact.
    int outages = 0;
    if (test.silent || test.stallFor > 0) outages = 1;
    if (test.dropEvery > 0) outages = int(seconds / (test.dropEvery * scale));
    const int backs = test.silent ? 0 : outages;
    if (backs > 0) {
        EXPECT_TRUE(sim.waitForConsolePlainCount("camera " + name + ": back after ", backs, Ms(30000)))
            << sim.consolePlain();
        Record(kSegmentSeconds + 2);
    }
    ASSERT_TRUE(sim.running()) << sim.consolePlain() << sim.stderrText();
    EXPECT_EQ(0, StopWith()) << sim.stderrText();
    server.stop();  // its final count
    const long sent = server.framesSent(name);
    ASSERT_GE(sent, 0) << server.output();

    EXPECT_EQ(outages, Count("camera " + name + ": lost ")) << sim.consolePlain();
    EXPECT_EQ(backs, Count("camera " + name + ": back after ")) << sim.consolePlain();
    EXPECT_EQ(0, Count("leaked by plugin")) << sim.consolePlain();

    SegmentRules rules;
    rules.codec = test.codec;
    rules.segmentSeconds = kSegmentSeconds;
    rules.fps = kFps;
    rules.gopFrames = kGop;
    rules.framesSent = sent;
    // The frames the camera sent while the core stopped (a second, longer
    // on a slow machine), and per reconnection the units in flight when the
    // connection went.
    rules.framesMissing = long(kFps * Ms(1000) / 1000) + backs * 5;
    if (test.stallFor > 0) {
        // From the last frame before the stall to the first after: the
        // stall, then at worst the camera's wait before its next attempt,
        // the connection and the first keyframe.
        rules.outages = 1;
        rules.outageMinSeconds = test.stallFor * scale;
        rules.outageMaxSeconds = test.stallFor * scale + kReconnectMax + Ms(1000) / 1000.0 + kGop / kFps;
    }
    if (test.dropEvery > 0) {
        // The camera's first wait (0.5 s), the connection and the first keyframe.
        rules.outages = outages;
        rules.outageMinSeconds = 0;
        rules.outageMaxSeconds = 0.5 + Ms(1000) / 1000.0 + kGop / kFps;
    }
    if (test.sizeChangeAt > 0) rules.shortSegments = 1;  // a new segment for the new parameters

    std::map<std::string, std::vector<SegmentInfo>> inspected;
    const std::vector<std::string> violations = CheckRecordings(dir.abs("recordings"), {{name, rules}}, &inspected);
    const std::vector<SegmentInfo> infos = inspected[name];
    if (test.silent) {
        EXPECT_EQ(0, sent) << "the silent camera sends nothing";
        EXPECT_TRUE(infos.empty()) << "nothing is recorded of a camera that sends nothing";
    } else {
        const double media = seconds - test.stallFor * scale;
        EXPECT_GE(infos.size(), size_t(media / kSegmentSeconds) - 1) << "segments of " << media << " s of media";
    }
    std::string report;
    for (const std::string &line : violations) report += "  " + line + "\n";
    report += "segments (name, seconds, frames, size):\n";
    for (const SegmentInfo &info : infos) {
        char line[160];
        std::snprintf(line, sizeof line, "  %s %.3f %ld %dx%d\n", info.name.c_str(), info.duration, info.frames,
                      info.width, info.height);
        report += line;
    }
    report += "frames sent: " + std::to_string(sent) + "\n";
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations:\n" << report << "console:\n"
                                    << sim.consolePlain();

    if (test.audio) {
        for (const SegmentInfo &info : infos) EXPECT_TRUE(info.audio) << info.name << ": the audio track is missing";
    }
    if (test.sizeChangeAt > 0) {
        // 640x360 up to the change, 1280x720 from it on, each segment one size.
        std::string sizes;
        int changes = 0;
        for (size_t i = 0; i < infos.size(); ++i) {
            sizes += " " + std::to_string(infos[i].width) + "x" + std::to_string(infos[i].height);
            if (i > 0 && infos[i].width != infos[i - 1].width) ++changes;
        }
        ASSERT_FALSE(infos.empty());
        EXPECT_EQ(640, infos.front().width) << sizes;
        EXPECT_EQ(1280, infos.back().width) << sizes;
        EXPECT_EQ(720, infos.back().height) << sizes;
        EXPECT_EQ(1, changes) << sizes;
    }
}

// The checker itself, on files with known faults made with ffmpeg: each
// row is a camera folder of segments and the violation it must report
// (none for the good ones), so that a zoo case passes for want of a fault
// and not for want of a check.
class SegmentCheckerTest : public CoreTest {};

TEST_F(SegmentCheckerTest, ReportsEveryKindOfFault) {
    const std::string fragmented = " -movflags frag_keyframe+empty_moov+default_base_moof -y ";
    const std::string encode = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x180:rate=25 -pix_fmt yuv420p "
                               "-c:v libx264 -g 25 -bf 0 ";
    const std::map<std::string, std::string> makers = {
        {"4s", encode + "-t 4" + fragmented},
        {"2s", encode + "-t 2" + fragmented},
        {"8s", encode + "-t 8" + fragmented},
        // Three frames left out: 97 frames in 4 s.
        {"hole", encode + "-t 4 -vf \"select='not(between(n\\,50\\,52))'\" -fps_mode passthrough" + fragmented},
    };
    for (const auto &maker : makers) {
        const std::string command = maker.second + "'" + dir.abs(maker.first + ".mp4") + "' 2>&1";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }
    // From the 13th frame on, without its keyframe; and one with bytes overwritten.
    const std::string cut = "ffmpeg -nostdin -v error -i '" + dir.abs("4s.mp4") + "' -c copy -copyinkf -ss 0.52" +
                            fragmented + "'" + dir.abs("nokey.mp4") + "'";
    ASSERT_EQ(0, std::system(cut.c_str())) << cut;
    std::string bytes = dir.readFile("4s.mp4");
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000; ++i) bytes[i] = char(i * 7919 >> 3);
    dir.writeFile("corrupt.mp4", bytes);

    struct Segment {
        const char *file;
        double start;  // seconds after the folder's first second
    };
    struct Row {
        const char *what;
        std::vector<Segment> segments;
        std::string violation;  // a part of the one line expected ("": none)
        int outages = 0;        // with outages of 1 to 3 s
        long framesSent = -1;
        const char *codec = "h264";
    };
    const Row rows[] = {
        {"whole segments that join", {{"4s", 0}, {"4s", 4}, {"2s", 8}}, ""},
        {"a gap of 2 s", {{"4s", 0}, {"4s", 6}}, "leaves a gap between"},
        {"the same gap across an outage", {{"4s", 0}, {"4s", 6}}, "", 1},
        {"a gap longer than the outage", {{"4s", 0}, {"4s", 9}}, "which is no outage of", 1},
        {"an overlap of 2 s", {{"4s", 0}, {"4s", 2}}, "overlaps the next segment"},
        {"a start without a keyframe", {{"nokey", 0}}, "does not start on a keyframe"},
        {"three frames missing inside", {{"hole", 0}}, "97 frames in 4.000 s, where 25 frames a second make 100"},
        {"longer than a segment and a group", {{"8s", 0}, {"4s", 8}}, "more than 4.000 s and one group"},
        {"short, neither last nor before an outage", {{"2s", 0}, {"4s", 2}, {"4s", 6}}, "less than the segment length"},
        {"bytes overwritten", {{"corrupt", 0}}, "does not decode cleanly"},
        {"another codec", {{"4s", 0}}, "video codec \"h264\", not hevc", 0, -1, "hevc"},
        {"more frames than the camera sent", {{"4s", 0}, {"4s", 4}}, "more frames recorded than sent", 0, 150},
        {"frames the camera sent are missing", {{"4s", 0}, {"4s", 4}}, "frames are missing: 200 frames recorded, 260",
         0, 260},
        {"all the camera sent", {{"4s", 0}, {"4s", 4}}, "", 0, 205},
    };
    const time_t base = std::time(nullptr) / 60 * 60 - 3600;
    int number = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = dir.abs("recordings/case" + std::to_string(++number));
        ASSERT_TRUE(::mkdir(dir.abs("recordings").c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        for (const Segment &segment : row.segments) {
            // Named by the start's second.
            const double start = double(base) + segment.start;
            const time_t second = time_t(start);
            std::tm utc{};
            gmtime_r(&second, &utc);
            char name[32];
            std::strftime(name, sizeof name, "%Y%m%dT%H%M%SZ.mp4", &utc);
            dir.writeFile("recordings/case" + std::to_string(number) + "/" + name,
                          dir.readFile(std::string(segment.file) + ".mp4"));
        }
        SegmentRules rules;
        rules.codec = row.codec;
        rules.segmentSeconds = 4;
        rules.outages = row.outages;
        rules.outageMinSeconds = 1;
        rules.outageMaxSeconds = 3;
        rules.framesSent = row.framesSent;
        rules.framesMissing = 10;
        const std::vector<std::string> violations = CheckSegments(folder, rules);
        std::string all;
        for (const std::string &line : violations) all += line + "\n";
        if (row.violation.empty()) {
            EXPECT_TRUE(violations.empty()) << all;
        } else {
            ASSERT_EQ(1u, violations.size()) << all;
            EXPECT_NE(std::string::npos, violations[0].find(row.violation)) << all;
        }
    }
    // Every folder is checked: those without rules are reported, and so is
    // a camera that sent frames and has no folder.
    SegmentRules first;
    first.segmentSeconds = 4;
    SegmentRules absent = first;
    absent.framesSent = 100;
    std::map<std::string, std::vector<SegmentInfo>> infos;
    const std::vector<std::string> violations =
        CheckRecordings(dir.abs("recordings"), {{"case1", first}, {"absent", absent}}, &infos);
    std::string all;
    for (const std::string &line : violations) all += line + "\n";
    EXPECT_EQ(std::size(rows), violations.size()) << all;
    EXPECT_EQ(std::size(rows) - 1, size_t(std::count_if(violations.begin(), violations.end(), [](const std::string &line) {
                                            return line.find(": a folder of no camera that was recorded") != std::string::npos;
                                        }))) << all;
    EXPECT_EQ(1, std::count(violations.begin(), violations.end(), "absent/: nothing recorded, while the camera sent 100 frames"))
        << all;
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ(3u, infos["case1"].size());
}

INSTANTIATE_TEST_SUITE_P(Cameras, ZooTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ZooCase> &info) {
                             return std::string(info.param.name) + "_" + info.param.transport;
                         });

}  // namespace

// The camera plugin (plugins/camera) in the real core: copies of camera.so
// read a real RTSP server (tools/rtsp-server) or a real H.264 file, and
// probe consumers record the video units they are given.
#include "core_test.h"
#include "rtsp_server.h"

#include <dvrcore/video_stream.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

constexpr uint32_t kCam1 = 0x00A10000u;
constexpr uint32_t kCam2 = 0x00A20000u;
constexpr uint32_t kBallast = 0x0FF10000u;
const char *const kConsumer = "id=0x10000\nwrite=1\nmask0=0x02000100\n";

// One Write the probe recorded: the event's fields and the unit's header,
// rebuilt from the first 200 payload bytes the probe keeps.
struct Unit {
    uint32_t sourceId = 0;
    bool streamStart = false;
    bool valid = false;  // dvr_video_unit_of accepted the payload
    dvr_video_unit header{};
    std::vector<uint8_t> head;  // the payload bytes after the header that the record holds

    bool key() const { return header.flags & DVR_VIDEO_FLAG_KEYFRAME; }
    bool parameters() const { return header.flags & DVR_VIDEO_FLAG_PARAMETERS; }
    bool discontinuity() const { return header.flags & DVR_VIDEO_FLAG_DISCONTINUITY; }
    double seconds(int64_t t) const { return double(t) * header.timeBaseNum / header.timeBaseDen; }
};

// The probe writes printable bytes as they are and every other byte (and
// the backslash) as \xHH.
std::vector<uint8_t> Unescape(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            bytes.push_back(static_cast<uint8_t>(text[i]));
        }
    }
    return bytes;
}

Unit ParseUnit(const std::string &line) {
    Unit unit;
    unit.sourceId = static_cast<uint32_t>(std::stoul(Field(line, "src"), nullptr, 16));
    unit.streamStart = Field(line, "start") == "1";
    const uint32_t length = static_cast<uint32_t>(std::stoul(Field(line, "len")));
    std::string text = Field(line, "text");
    if (length > 200 && text.size() >= 3) text.resize(text.size() - 3);  // the probe's "..."
    std::vector<uint8_t> payload = Unescape(text);
    const size_t known = payload.size();
    payload.resize(std::max<size_t>(length, known));
    if (const dvr_video_unit *header = dvr_video_unit_of(payload.data(), length)) {
        unit.valid = true;
        unit.header = *header;
        if (known > header->headerSize) unit.head.assign(payload.begin() + header->headerSize, payload.begin() + known);
    }
    return unit;
}

// The units a consumer probe was given, in order; only those of `source`
// when it is not 0.
std::vector<Unit> UnitsOf(const std::vector<std::string> &writes, uint32_t source = 0) {
    std::vector<Unit> units;
    for (const std::string &line : writes) {
        if (Field(line, "class") != "0x1") continue;
        Unit unit = ParseUnit(line);
        if (source == 0 || unit.sourceId == source) units.push_back(unit);
    }
    return units;
}

size_t CountFrom(const std::vector<Unit> &units, uint32_t source) {
    size_t count = 0;
    for (const Unit &unit : units) count += unit.sourceId == source;
    return count;
}

std::string Describe(const Unit &unit) {
    return "unit seq " + std::to_string(unit.header.sequence) + " flags " + std::to_string(unit.header.flags) +
           " start " + std::to_string(unit.streamStart) + " pts " + std::to_string(unit.header.pts);
}

// The stream convention for the units of one source: valid headers, runs
// that open with a keyframe carrying the parameters, sequence numbers that
// only grow, and after every gap in them a keyframe marked DISCONTINUITY.
// Returns the number of gaps.
int ExpectWholeGroups(const std::vector<Unit> &units, uint32_t codec = DVR_VIDEO_CODEC_H264) {
    int gaps = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit &unit = units[i];
        SCOPED_TRACE("unit " + std::to_string(i) + ": " + Describe(unit));
        EXPECT_TRUE(unit.valid);
        EXPECT_EQ(codec, unit.header.codec);
        EXPECT_EQ(unit.key(), unit.streamStart) << "a keyframe, and only a keyframe, opens a run";
        EXPECT_EQ(unit.key(), unit.parameters()) << "every keyframe carries the codec parameters";
        EXPECT_EQ(unit.parameters(), unit.header.extradataSize > 0);
        if (i == 0) {
            EXPECT_TRUE(unit.key()) << "the first unit is a keyframe";
            continue;
        }
        const uint32_t previous = units[i - 1].header.sequence;
        EXPECT_GT(unit.header.sequence, previous);
        if (unit.header.sequence != previous + 1) {
            ++gaps;
            EXPECT_TRUE(unit.key() && unit.discontinuity()) << "after a gap a whole group starts, marked";
        }
    }
    return gaps;
}

// Indexes of the units marked DISCONTINUITY.
std::vector<size_t> Discontinuities(const std::vector<Unit> &units) {
    std::vector<size_t> found;
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].discontinuity()) found.push_back(i);
    return found;
}

// The status message, "key=value ..." with the url last.
std::map<std::string, std::string> ParseStatus(const std::string &text) {
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < text.size()) {
        const size_t equals = text.find('=', at);
        if (equals == std::string::npos) break;
        const std::string key = text.substr(at, equals - at);
        const size_t end = key == "url" ? std::string::npos : text.find(' ', equals);
        values[key] = text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return values;
}

std::string Text(const std::map<std::string, std::string> &status, const std::string &key) {
    const auto it = status.find(key);
    return it == status.end() ? "(no " + key + ")" : it->second;
}

uint64_t Number(const std::map<std::string, std::string> &status, const std::string &key) {
    const auto it = status.find(key);
    return it == status.end() ? ~0ull : std::stoull(it->second);
}

// A loopback TCP port nothing listens on (taken and given back).
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        close(fd);
        return 0;
    }
    close(fd);
    return ntohs(address.sin_port);
}

// A camera that takes the connection and never says a word: the kernel
// accepts it into the backlog, nobody reads the request.
class SilentCamera {
public:
    SilentCamera() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentCamera() { close(fd_); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/silent"; }
    // True once a client has connected.
    bool waitForClient(int timeoutMs) const {
        pollfd ready{fd_, POLLIN, 0};
        return poll(&ready, 1, timeoutMs) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class CameraTest : public CoreTest {
protected:
    // Installs a copy of camera.so as <stem>.so with the settings
    // <camera ATTRIBUTES/> in <stem>.xml.
    void AddCamera(const std::string &stem, const std::string &attributes) {
        dir.writeFile(stem + ".xml", "<camera " + attributes + "/>\n");
        dir.addPlugin(DVR_CAMERA_PLUGIN, stem + ".so");
    }

    // Makes an MP4 of `seconds` at 25 frames per second in the run
    // directory, by default H.264 with a keyframe every 25 frames.
    void MakeClip(const std::string &name, int seconds, const std::string &codec = "-c:v libx264 -g 25") {
        const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 " +
                                    codec + " -pix_fmt yuv420p -t " + std::to_string(seconds) + " -y " + dir.abs(name);
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    // The sizes of the video packets of a file in the run directory, as
    // FFmpeg's demuxer gives them.
    std::vector<uint32_t> PacketSizes(const std::string &name) const {
        std::vector<uint32_t> sizes;
        const std::string command =
            "ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 " + dir.abs(name);
        FILE *output = popen(command.c_str(), "r");
        if (!output) return sizes;
        for (unsigned size = 0; sizes.size() < 100000 && std::fscanf(output, "%u", &size) == 1;) sizes.push_back(size);
        pclose(output);
        return sizes;
    }

    std::vector<Unit> Units(const std::string &consumer, uint32_t source = 0) const {
        return UnitsOf(Calls(consumer, "write"), source);
    }

    // Polls the consumer's record until `done` holds (every 50 ms, until timeoutMs).
    bool WaitForUnits(const std::string &consumer, const std::function<bool(const std::vector<Unit> &)> &done,
                      int timeoutMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (done(Units(consumer))) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Sends a control packet to the camera and returns its answer.
    std::map<std::string, std::string> Status(uint32_t camera, uint32_t command = 1) {
        std::string answer;
        EXPECT_TRUE(sim.sendPacket(camera << 4, command, 0, "")) << sim.lastError();
        EXPECT_TRUE(sim.receiveMessage(answer, Ms(5000))) << "no answer to the status packet";
        return ParseStatus(answer);
    }

    // The counters the camera logged at Close.
    std::map<std::string, std::string> ClosingStatus(const std::string &name) {
        const std::string console = sim.consolePlain();
        const std::string marker = "camera " + name + ": closing: ";
        const size_t at = console.find(marker);
        if (at == std::string::npos) return {};
        const size_t end = console.find('\n', at);
        return ParseStatus(console.substr(at + marker.size(), end - at - marker.size()));
    }

    int Count(const std::string &needle) const {
        return harness::ParentSim::countOccurrences(sim.consolePlain(), needle);
    }
};

TEST_F(CameraTest, TwoCamerasGiveEveryConsumerWholeGroupsFromBothSources) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1", "cam2"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\"");
    AddCamera("cam2", "id=\"0x00A20000\" name=\"yard\" url=\"" + server.url("cam2") + "\" transport=\"udp\"");
    AddProbe("rec1.so", kConsumer);
    AddProbe("rec2.so", "id=0x20000\nwrite=1\nmask0=0x02000100\n");
    StartRunning();
    // Three groups of pictures (25 units each) from each camera, for each consumer.
    for (const char *consumer : {"rec1.so", "rec2.so"}) {
        EXPECT_TRUE(WaitForUnits(consumer,
                                 [](const std::vector<Unit> &units) {
                                     return CountFrom(units, kCam1) >= 75 && CountFrom(units, kCam2) >= 75;
                                 },
                                 Ms(20000)))
            << consumer << sim.consolePlain();
    }
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    struct Camera {
        uint32_t id;
        const char *name;
    };
    for (const Camera camera : {Camera{kCam1, "cam1"}, Camera{kCam2, "yard"}}) {
        SCOPED_TRACE(camera.name);
        const std::vector<Unit> units = Units("rec1.so", camera.id);
        ASSERT_GE(units.size(), 75u);
        EXPECT_EQ(0, ExpectWholeGroups(units)) << "nothing lost in a healthy run";
        EXPECT_TRUE(Discontinuities(units).empty());
        const Unit &first = units.front();
        ASSERT_GE(first.head.size(), 4u);
        EXPECT_EQ(0, first.head[0] | first.head[1]) << "parameters in Annex B form, from a start code";
        size_t keys = 0, timed = 0;
        int64_t firstPts = 0, lastPts = 0;
        for (const Unit &unit : units) {
            EXPECT_STREQ(camera.name, unit.header.source);
            EXPECT_EQ(1u, unit.header.timeBaseNum);
            EXPECT_EQ(90000u, unit.header.timeBaseDen);
            EXPECT_EQ(640, unit.header.width);
            EXPECT_EQ(360, unit.header.height);
            EXPECT_GT(unit.header.wallClockUs, 1500000000ll * 1000000);
            keys += unit.key();
            if (unit.header.pts == DVR_VIDEO_NO_TIMESTAMP) continue;
            if (timed++ == 0) firstPts = unit.header.pts;
            lastPts = std::max(lastPts, unit.header.pts);
        }
        EXPECT_GE(keys, 3u) << "a keyframe every 25 units";
        // The server sends 25 frames a second: every one of them arrives.
        ASSERT_GT(lastPts, firstPts);
        EXPECT_GE((timed - 1) / first.seconds(lastPts - firstPts), 20.0);
        // The other consumer was given the same units.
        const std::vector<Unit> other = Units("rec2.so", camera.id);
        for (size_t i = 0; i < std::min(units.size(), other.size()); ++i)
            ASSERT_EQ(units[i].header.sequence, other[i].header.sequence) << i;
    }
    EXPECT_EQ(0, Count("camera cam1: lost"));
    EXPECT_EQ(0, Count("camera yard: lost"));
}

TEST_F(CameraTest, AFileIsReadInRealTimeByItsTimestampsAndLooped) {
    MakeClip("clip.mp4", 3);  // 75 units
    AddCamera("clip", "id=\"0x00A10000\" url=\"file:clip.mp4\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 100; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<Unit> units = Units("rec.so", kCam1);
    ASSERT_GE(units.size(), 100u);
    EXPECT_EQ(0, ExpectWholeGroups(units));
    // The second pass starts at unit 75 with the first unit's timestamps again.
    EXPECT_EQ(std::vector<size_t>{75}, Discontinuities(units));
    EXPECT_TRUE(units[75].key());
    EXPECT_EQ(units[0].header.dts, units[75].header.dts);
    EXPECT_EQ(units[0].header.pts, units[75].header.pts);
    EXPECT_EQ(320, units[0].header.width);
    // No unit is raised before its time: its decoding time from the first
    // unit's, within a clock tick.
    for (size_t i = 1; i < 75; ++i) {
        const double due = units[i].seconds(units[i].header.dts - units[0].header.dts);
        const double raised = (units[i].header.wallClockUs - units[0].header.wallClockUs) / 1e6;
        ASSERT_GE(raised, due - 0.005) << Describe(units[i]);
    }
    const double pass = (units[75].header.wallClockUs - units[0].header.wallClockUs) / 1e6;
    EXPECT_GE(pass, 3.0 - 0.005) << "the second pass follows the whole first one";
    // Stream copy: the demuxer's packets, one unit each, in file order.
    const std::vector<uint32_t> sizes = PacketSizes("clip.mp4");
    ASSERT_EQ(75u, sizes.size());
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(sizes[i % 75], units[i].header.dataSize) << i;
}

TEST_F(CameraTest, H265IsPassedOnAndOtherCodecsAreRefusedByName) {
    MakeClip("hevc.mp4", 2, "-c:v libx265 -x265-params log-level=error:keyint=25");
    MakeClip("mpeg4.mp4", 1, "-c:v mpeg4");
    AddCamera("hevc", "id=\"0x00A10000\" url=\"" + dir.abs("hevc.mp4") + "\"");
    AddCamera("mpeg4", "id=\"0x00A20000\" url=\"mpeg4.mp4\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(sim.waitForConsolePlain(
        "camera mpeg4: lost mpeg4.mp4: the video is mpeg4, not H.264 or H.265: not taken; reconnecting", Ms(10000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<Unit> units = Units("rec.so");
    EXPECT_EQ(units.size(), CountFrom(units, kCam1)) << "nothing from the MPEG-4 camera";
    EXPECT_EQ(0, ExpectWholeGroups(units, DVR_VIDEO_CODEC_H265));
    const std::vector<uint32_t> sizes = PacketSizes("hevc.mp4");
    ASSERT_GE(sizes.size(), 30u);
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(sizes[i], units[i].header.dataSize) << i;
    EXPECT_EQ(0u, Number(ClosingStatus("mpeg4"), "read"));
}

TEST_F(CameraTest, AServerRestartIsOneOutageWithOneLineEachWayAndAMarkedRestart) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\" reconnectMax=\"1\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    server.stop();
    ASSERT_TRUE(sim.waitForConsolePlain("camera cam1: lost rtsp://127.0.0.1:", Ms(10000))) << sim.consolePlain();
    const size_t before = Units("rec.so").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few refused attempts
    ASSERT_TRUE(server.start({"cam1"}, {}, 20000, server.port())) << server.error();
    ASSERT_TRUE(sim.waitForConsolePlain("camera cam1: back after ", Ms(20000))) << sim.consolePlain();
    // Thirty units of the new session: counted from its first (marked)
    // unit, since units of the old one may still be recorded after the
    // "lost" line.
    ASSERT_TRUE(WaitForUnits("rec.so",
                             [&](const std::vector<Unit> &units) {
                                 const std::vector<size_t> marked = Discontinuities(units);
                                 return units.size() >= before + 30 && !marked.empty() &&
                                        units.size() - marked[0] >= 30;
                             },
                             Ms(20000)))
        << sim.consolePlain();
    const auto status = Status(kCam1);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    EXPECT_EQ(1, Count("camera cam1: lost ")) << sim.consolePlain();
    EXPECT_EQ(1, Count("camera cam1: back after ")) << sim.consolePlain();
    EXPECT_EQ(1u, Number(status, "outages"));
    EXPECT_EQ(1u, Number(status, "reconnects"));
    EXPECT_EQ("streaming", Text(status, "state"));
    const std::vector<Unit> units = Units("rec.so");
    ExpectWholeGroups(units);
    const std::vector<size_t> marked = Discontinuities(units);
    ASSERT_EQ(1u, marked.size()) << "only the first unit after the restart";
    EXPECT_GE(marked[0], 30u);
    EXPECT_GE(units.size() - marked[0], 30u);
}

TEST_F(CameraTest, CloseReturnsPromptlyWhileConnectingAndWhileReading) {
    // Two cameras, each in a call that would last the minute of its timeout:
    // one connected to a camera that never answers, one reading from a
    // server that stopped sending (frozen with SIGSTOP).
    SilentCamera silent;
    harness::ParentSim frozen;
    harness::LaunchOptions options;
    options.executable = "/usr/bin/python3";
    options.args = {DVR_RTSP_SERVER_SCRIPT, "cam"};
    options.withPipe = false;
    options.consolePty = false;
    ASSERT_TRUE(frozen.start(options)) << frozen.lastError();
    // The whole line: the URL ends with it.
    std::string ready;
    ASSERT_TRUE(frozen.waitForConsoleLine("ready rtsp://", Ms(20000), &ready))
        << frozen.console() << frozen.stderrText();
    const std::string url = ready.substr(ready.find("rtsp://"));
    AddCamera("connecting", "id=\"0x00A10000\" timeout=\"60\" url=\"" + silent.url() + "\"");
    AddCamera("reading", "id=\"0x00A20000\" timeout=\"60\" url=\"" + url + "\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(silent.waitForClient(Ms(5000)));
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 5; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(frozen.signal(SIGSTOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the next read waits
    EXPECT_EQ("connecting", Text(Status(kCam1), "state"));
    EXPECT_EQ("streaming", Text(Status(kCam2), "state"));

    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    EXPECT_LT(seconds, Ms(5000) / 1000.0) << "not the minute of the cameras' timeout";
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("still waiting")) << sim.consolePlain();
    EXPECT_EQ(0, Count(": lost ")) << "Close is no outage: " << sim.consolePlain();
    EXPECT_EQ(1, Count("camera connecting: closing: ")) << sim.consolePlain();
    EXPECT_EQ(1, Count("camera reading: closing: ")) << sim.consolePlain();
    frozen.signal(SIGKILL);
}

TEST_F(CameraTest, BadSettingsAreNamedByKeyAndRefusedWhereTheyAreRead) {
    const std::string unreachable = "rtsp://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    const std::string url = " url=\"" + unreachable + "\"";
    enum Outcome { kLoadRefused, kOpenFailed, kOpened };
    struct Row {
        std::string stem;
        std::string settings;  // the file's content; "-": no file
        std::string line;      // the log line, after "camera STEM.so: " (after "camera STEM: " when opened)
        Outcome outcome;
    };
    const std::vector<Row> rows = {
        {"nofile", "-", "no settings file nofile.xml (No such file or directory): key id unknown", kLoadRefused},
        {"badxml", "<camera id=\"0x00B10000\" url=", "badxml.xml: bad XML", kLoadRefused},
        {"badroot", "<cameras id=\"0x00B20000\"/>", "badroot.xml: the root element is <cameras>, not <camera>",
         kLoadRefused},
        {"noid", "<camera" + url + "/>", "noid.xml: key id: missing", kLoadRefused},
        {"badid", "<camera id=\"cam\"/>", "badid.xml: key id: 'cam' is not a plugin identifier", kLoadRefused},
        {"nourl", "<camera id=\"0x00B30000\"/>", "nourl.xml: key url: missing", kOpenFailed},
        {"httpurl", "<camera id=\"0x00B40000\" url=\"http://127.0.0.1/x\"/>",
         "httpurl.xml: key url: 'http://127.0.0.1/x': scheme 'http' is not rtsp, rtsps or file", kOpenFailed},
        {"nohost", "<camera id=\"0x00B50000\" url=\"rtsp:///x\"/>", "nohost.xml: key url: 'rtsp:///x' has no host",
         kOpenFailed},
        {"nofileurl", "<camera id=\"0x00B60000\" url=\"/nonexistent/clip.mp4\"/>",
         "nofileurl.xml: key url: '/nonexistent/clip.mp4': No such file or directory", kOpenFailed},
        {"transport", "<camera id=\"0x00B70000\" transport=\"sctp\"" + url + "/>",
         "transport.xml: key transport: 'sctp' is not tcp or udp", kOpenFailed},
        {"timeout", "<camera id=\"0x00B80000\" timeout=\"0\"" + url + "/>",
         "timeout.xml: key timeout: '0' is not a number of seconds", kOpenFailed},
        {"backoff", "<camera id=\"0x00B90000\" reconnectMax=\"soon\"" + url + "/>",
         "backoff.xml: key reconnectMax: 'soon' is not a number of seconds", kOpenFailed},
        {"unknown", "<camera id=\"0x00BA0000\" colour=\"red\"" + url + "/>", "unknown.xml: key colour: unknown key",
         kOpenFailed},
        {"longname", "<camera id=\"0x00BB0000\" name=\"a-name-longer-than-thirty-one-bytes\"" + url + "/>",
         "longname.xml: key name: 'a-name-longer-than-thirty-one-bytes' is not 1 to 31", kOpenFailed},
        {"unreachable", "<camera id=\"0x00BC0000\"" + url + "/>",
         "lost " + unreachable + ": cannot open: Connection refused; reconnecting", kOpened},
    };
    for (const Row &row : rows) {
        if (row.settings != "-") dir.writeFile(row.stem + ".xml", row.settings);
        dir.addPlugin(DVR_CAMERA_PLUGIN, row.stem + ".so");
    }
    AddProbe("zlog.so", "id=0x10000\nwrite=1\nmask6=0x2\n");  // every plugin's log lines
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("camera unreachable: lost ", Ms(10000))) << sim.consolePlain();
    ASSERT_TRUE(WaitForCalls("zlog.so", "write", rows.size(), Ms(10000)));
    const std::string plugins = dir.readFile("plugins.xml");
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<std::string> lines = Calls("zlog.so", "write");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stem);
        const std::string text = "camera " + row.stem + (row.outcome == kOpened ? ": " : ".so: ") + row.line;
        const char *level = row.outcome == kOpened ? "50" : "100";
        int found = 0;
        for (const std::string &line : lines)
            found += Field(line, "text").rfind(text, 0) == 0 && Field(line, "level") == level;
        EXPECT_EQ(1, found) << "one level-" << level << " line starting: " << text << "\n" << sim.consolePlain();
        const std::string entry = "Filename=\"" + row.stem + ".so\" Opened=\"1\" OpenCode=\"";
        switch (row.outcome) {
        case kLoadRefused:
            EXPECT_EQ(std::string::npos, plugins.find("Filename=\"" + row.stem + ".so\"")) << plugins;
            EXPECT_EQ(1, Count("plugin " + row.stem + ".so load returned 1"));
            break;
        case kOpenFailed:
            EXPECT_NE(std::string::npos, plugins.find(entry + "1\"")) << plugins;
            EXPECT_EQ(1, Count("camera " + row.stem + ".so: not opened"));
            break;
        case kOpened:
            EXPECT_NE(std::string::npos, plugins.find(entry + "0\"")) << plugins;
            break;
        }
    }
}

TEST_F(CameraTest, AControlPacketIsAnsweredWithTheCounters) {
    MakeClip("clip.mp4", 2);
    AddCamera("clip", "id=\"0x00A10000\" url=\"file:clip.mp4\"");
    const std::string gonePath = "127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    AddCamera("gone", "id=\"0x00A20000\" url=\"rtsp://viewer:secret@" + gonePath + "\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(sim.waitForConsolePlain("camera gone: lost ", Ms(10000)));
    const std::vector<Unit> seen = Units("rec.so", kCam1);
    uint64_t seenBytes = 0;
    for (const Unit &unit : seen) seenBytes += unit.header.dataSize;
    const auto first = Status(kCam1);
    const auto second = Status(kCam1, 2);  // any command
    const auto gone = Status(kCam2);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    EXPECT_EQ("clip", Text(first, "camera"));
    EXPECT_EQ("0x00A10000", Text(first, "id"));
    EXPECT_EQ("streaming", Text(first, "state"));
    EXPECT_EQ("file:clip.mp4", Text(first, "url"));
    EXPECT_GE(Number(first, "raised"), seen.size());
    EXPECT_GE(Number(first, "bytes"), seenBytes);
    uint64_t dropped = 0;
    for (const char *reason : {"waiting", "notStarted", "runLimit", "throttled", "noMemory", "refused"})
        dropped += Number(first, std::string("dropped.") + reason);
    EXPECT_EQ(dropped, Number(first, "dropped"));
    EXPECT_EQ(Number(first, "read"), Number(first, "raised") + dropped) << "every unit read is raised or dropped";
    EXPECT_EQ(0u, Number(first, "outages"));
    EXPECT_GE(Number(second, "read"), Number(first, "read"));
    EXPECT_EQ("reconnecting", Text(gone, "state"));
    EXPECT_EQ("rtsp://viewer:***@" + gonePath, Text(gone, "url")) << "no password in the status";
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("secret")) << "nor in the log";
    EXPECT_EQ(1u, Number(gone, "outages"));
    EXPECT_EQ(0u, Number(gone, "read"));
    // At Close the same counters go to the log.
    const auto closing = ClosingStatus("clip");
    EXPECT_GE(Number(closing, "raised"), Number(second, "raised")) << sim.consolePlain();
    EXPECT_EQ(1u, Number(ClosingStatus("gone"), "outages")) << sim.consolePlain();
}

TEST_F(CameraTest, WhileMemoryIsLowWholeGroupsAreDroppedAndTheStreamResumes) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\"");
    AddProbe("rec.so", kConsumer);
    dir.addPlugin(DVR_SIM_BALLAST, "dvr-sim-ballast.so");
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(sim.sendPacket(kBallast << 4, 1, 0, ""));  // 200 MiB resident
    ASSERT_TRUE(sim.waitForConsolePlain("available system memory is low, throttling video", Ms(10000)))
        << sim.consolePlain();
    // Throttled until a keyframe or two has been refused (at most Ms(10000)).
    uint64_t throttled = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    for (int i = 0; i < 1000 && throttled == 0; ++i) {
        throttled = Number(Status(kCam1), "dropped.throttled");
        if (throttled != 0 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(throttled, 0u) << sim.consolePlain();
    ASSERT_TRUE(sim.sendPacket(kBallast << 4, 2, 0, ""));  // and back
    const size_t before = Units("rec.so").size();
    ASSERT_TRUE(WaitForUnits("rec.so", [&](const std::vector<Unit> &units) { return units.size() >= before + 50; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<Unit> units = Units("rec.so");
    EXPECT_GE(ExpectWholeGroups(units), 1) << "the throttled groups are missing";
    for (const size_t marked : Discontinuities(units)) {
        ASSERT_GT(marked, 0u);
        EXPECT_NE(units[marked - 1].header.sequence + 1, units[marked].header.sequence) << "marked after a gap only";
    }
    EXPECT_GE(Number(ClosingStatus("cam1"), "dropped.throttled"), throttled);
}

}  // namespace

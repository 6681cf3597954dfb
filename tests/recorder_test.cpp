// The recorder plugin (plugins/recorder) in the real core: copies of the
// camera plugin read a real RTSP server (tools/rtsp-server), the recorder
// writes real segment files, and ffprobe/ffmpeg check what is on disk.
#include "core_test.h"
#include "rtsp_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

constexpr uint32_t kRecorder = 0x00B10000u;
constexpr uint32_t kAsker = 0x00010000u;
constexpr double kFrame = 1.0 / 25;  // rtsp_server.py's frame rate; a keyframe every 25 frames

// Output of a shell command (stdout and stderr), at most a minute long.
std::string Shell(const std::string &command) {
    std::string output;
    if (std::FILE *pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// What ffprobe and ffmpeg make of one file.
struct Media {
    std::string codec;
    int width = 0, height = 0;
    double duration = -1;
    bool firstKey = false;
    double largestStep = 0;    // between two units' decoding times, in decoding order
    std::string decodeErrors;  // ffmpeg -v error's output when decoding all of it
};

Media Inspect(const std::string &path) {
    Media media;
    std::istringstream info(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=codec_name,width,height:format=duration -of default=nw=1 " + Quoted(path)));
    for (std::string line; std::getline(info, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "codec_name") media.codec = value;
        if (key == "width") media.width = std::atoi(value.c_str());
        if (key == "height") media.height = std::atoi(value.c_str());
        if (key == "duration") media.duration = std::atof(value.c_str());
    }
    std::istringstream packets(
        Shell("ffprobe -v error -select_streams v:0 -show_entries packet=dts_time,flags -of csv=p=0 " + Quoted(path)));
    std::vector<double> times;
    for (std::string line; std::getline(packets, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        if (times.empty()) media.firstKey = line.compare(comma + 1, 1, "K") == 0;
        if (line.compare(0, 3, "N/A") == 0) ADD_FAILURE() << "a unit without a decoding time in " << path;
        times.push_back(std::atof(line.c_str()));
    }
    // In decoding order: a segment cut at the stop may end before the
    // B-frames that would show between its last units, without a unit
    // missing.
    for (size_t i = 1; i < times.size(); ++i) media.largestStep = std::max(media.largestStep, times[i] - times[i - 1]);
    media.decodeErrors = Shell("ffmpeg -nostdin -v error -i " + Quoted(path) + " -f null -");
    return media;
}

// The segment files (*.mp4) of a folder, by name: oldest first.
std::vector<std::string> SegmentsIn(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *directory = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0) names.push_back(name);
        }
        ::closedir(directory);
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t SizeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// "20261218T233005Z..." -> seconds since the epoch (-1 for another name).
int64_t NameTime(const std::string &name) {
    std::tm tm{};
    if (name.size() < 16 || !strptime(name.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm)) return -1;
    return static_cast<int64_t>(timegm(&tm));
}

std::string IsoTime(int64_t seconds, const char *format) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// The recorder's status message: "recorder ID key=value ...".
std::map<std::string, std::string> ParseStatus(const std::string &text) {
    std::map<std::string, std::string> values;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return values;
}

uint64_t Number(const std::map<std::string, std::string> &status, const std::string &key) {
    const auto it = status.find(key);
    return it == status.end() ? ~0ull : std::stoull(it->second);
}

// Every segment of a camera's folder is a whole file of `codec` of the
// cameras' picture size (640x360) that starts with a keyframe, has no hole
// and decodes without a word; all but the last last `segmentSeconds` within
// one frame (0: not checked).
void ExpectPlayableSegments(const std::string &folder, double segmentSeconds, size_t atLeast,
                            const std::string &codec = "h264") {
    const std::vector<std::string> names = SegmentsIn(folder);
    ASSERT_GE(names.size(), atLeast) << folder;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(folder + "/" + names[i]);
        const Media media = Inspect(folder + "/" + names[i]);
        EXPECT_EQ(codec, media.codec);
        EXPECT_EQ(640, media.width);
        EXPECT_EQ(360, media.height);
        EXPECT_TRUE(media.firstKey) << "a segment starts with a keyframe";
        EXPECT_LE(media.largestStep, 1.5 * kFrame) << "no unit is missing inside a segment";
        EXPECT_EQ("", media.decodeErrors);
        if (segmentSeconds > 0 && i + 1 < names.size()) {
            EXPECT_NEAR(segmentSeconds, media.duration, kFrame + 0.001);
        } else {
            EXPECT_GT(media.duration, 0.0);
        }
        EXPECT_GT(NameTime(names[i]), 0) << "named by its UTC start time";
    }
}

class RecorderTest : public CoreTest {
protected:
    // A copy of camera.so as <name>.so reading rtsp://.../<name> of `server`.
    void AddCamera(const RtspServer &server, const std::string &name, uint32_t id) {
        char attributes[256];
        std::snprintf(attributes, sizeof attributes, "id=\"0x%08X\" name=\"%s\" url=\"%s\" transport=\"tcp\"", id,
                      name.c_str(), server.url(name).c_str());
        dir.writeFile(name + ".xml", std::string("<camera ") + attributes + "/>\n");
        dir.addPlugin(DVR_CAMERA_PLUGIN, name + ".so");
    }

    void AddRecorder(const std::string &settings) {
        dir.writeFile("recorder.xml", settings);
        dir.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
    }

    // Sends the status packet (command 1) and returns the recorder's answer.
    std::map<std::string, std::string> Status() {
        std::string answer;
        EXPECT_TRUE(sim.sendPacket(kRecorder << 4, 1, 0, "")) << sim.lastError();
        for (int i = 0; i < 10 && sim.receiveMessage(answer, Ms(5000)); ++i)
            if (answer.rfind("recorder 00B10000 ", 0) == 0) return ParseStatus(answer);
        ADD_FAILURE() << "no status message";
        return {};
    }

    int Count(const std::string &needle) const {
        return harness::ParentSim::countOccurrences(sim.consolePlain(), needle);
    }

    bool WaitForClosed(const std::string &camera, int count, int timeoutMs) {
        return sim.waitForConsolePlainCount("closed " + camera + "/", count, timeoutMs);
    }

    // Stops the core with SIGTERM: it exits 0 (also: no sanitizer report)
    // and reports no payload leaked.
    void ExpectCleanStop() {
        EXPECT_EQ(0, StopWith()) << sim.stderrText();
        EXPECT_EQ(0, Count("leaked by plugin")) << sim.consolePlain();
        EXPECT_EQ(0, Count("still waiting")) << "the writer returns promptly at Close";
    }

    std::string Recordings(const std::string &camera) const { return dir.abs("recordings/" + camera); }
};

TEST_F(RecorderTest, TwoCamerasAreRecordedInSegmentsOfTheirLengthThatPlayWhole) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1", "cam2"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddCamera(server, "cam2", 0x00A20000u);
    AddRecorder("<recorder segmentSeconds=\"4\"/>\n");
    const int64_t started = std::time(nullptr);
    StartRunning();
    ASSERT_TRUE(WaitForClosed("cam1", 2, Ms(25000)) && WaitForClosed("cam2", 2, Ms(5000))) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the next segments open

    const auto status = Status();
    EXPECT_GE(Number(status, "segments"), 4u);
    EXPECT_EQ(2u, Number(status, "open"));
    EXPECT_GT(Number(status, "bytes"), 0u);
    EXPECT_LE(Number(status, "backlog"), Number(status, "backlog_limit"));
    EXPECT_EQ(16777216u, Number(status, "backlog_limit"));
    EXPECT_EQ(0u, Number(status, "dropped_backlog") + Number(status, "dropped_disk") + Number(status, "dropped_invalid"));
    EXPECT_EQ("ok", status.at("disk"));
    ExpectCleanStop();

    for (const std::string camera : {"cam1", "cam2"}) {
        SCOPED_TRACE(camera);
        ExpectPlayableSegments(Recordings(camera), 4, 3);
        const std::vector<std::string> names = SegmentsIn(Recordings(camera));
        ASSERT_FALSE(names.empty());
        EXPECT_GE(NameTime(names.front()), started - 1) << "UTC start times";
        EXPECT_LE(NameTime(names.back()), std::time(nullptr));
    }
}

TEST_F(RecorderTest, ASlowDiskDropsWholeGroupsOnceAndRecordingResumes) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    // The first 20 units take 200 ms each, 4 s in all while the camera
    // sends 25 a second: the 512K backlog fills in about two seconds.
    AddRecorder("<recorder segmentSeconds=\"4\" backlogBytes=\"512K\" testUnitDelayMs=\"200\" testSlowUnits=\"20\"/>\n");
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("cam1: the writer is behind", Ms(20000))) << sim.consolePlain();
    // The gap ends the first segment; the next one is recorded whole.
    ASSERT_TRUE(WaitForClosed("cam1", 2, Ms(15000))) << sim.consolePlain();
    const auto status = Status();
    EXPECT_GT(Number(status, "dropped_backlog"), 0u);
    EXPECT_EQ(0u, Number(status, "dropped_disk"));
    EXPECT_EQ(0u, Number(status, "dropped_invalid"));
    EXPECT_LE(Number(status, "backlog"), 512u << 10);
    ExpectCleanStop();

    EXPECT_EQ(1, Count("the writer is behind")) << "one line for the episode\n" << sim.consolePlain();
    ExpectPlayableSegments(Recordings("cam1"), 0, 3);
    const std::vector<std::string> names = SegmentsIn(Recordings("cam1"));
    ASSERT_GE(names.size(), 3u);
    EXPECT_LT(Inspect(Recordings("cam1") + "/" + names[0]).duration, 4 - kFrame) << "the drop cut the first segment";
    EXPECT_NEAR(4, Inspect(Recordings("cam1") + "/" + names[1]).duration, kFrame + 0.001) << "then recording resumed";
}

// A file source starts again at every pass, marked DISCONTINUITY with its
// timestamps back at the start: each pass is a segment of its own, in H.264
// and in H.265 alike.
TEST_F(RecorderTest, ASourceThatStartsAgainStartsANewSegmentInEitherCodec) {
    struct Clip {
        const char *camera;
        const char *encoder;
        const char *codec;  // as ffprobe names it
    };
    const Clip clips[] = {
        {"avc", "-c:v libx264 -g 25", "h264"},  // with B-frames: decoding times before presentation
        {"hevc", "-c:v libx265 -x265-params log-level=error:keyint=25", "hevc"},
    };
    uint32_t id = 0x00A10000u;
    for (const Clip &clip : clips) {
        const std::string file = dir.abs(std::string(clip.camera) + ".mp4");
        const std::string command = std::string("ffmpeg -nostdin -loglevel error -f lavfi -i "
                                                "testsrc=size=640x360:rate=25 -pix_fmt yuv420p -t 3 ") +
                                    clip.encoder + " -y " + Quoted(file);
        ASSERT_EQ("", Shell(command)) << command;
        char settings[512];
        std::snprintf(settings, sizeof settings, "<camera id=\"0x%08X\" name=\"%s\" url=\"%s\"/>\n", id, clip.camera,
                      file.c_str());
        dir.writeFile(std::string(clip.camera) + ".xml", settings);
        dir.addPlugin(DVR_CAMERA_PLUGIN, std::string(clip.camera) + ".so");
        id += 0x00010000u;
    }
    AddRecorder("<recorder segmentSeconds=\"60\"/>\n");
    StartRunning();
    for (const Clip &clip : clips)
        ASSERT_TRUE(WaitForClosed(clip.camera, 2, Ms(20000))) << sim.consolePlain();
    ExpectCleanStop();
    for (const Clip &clip : clips) {
        SCOPED_TRACE(clip.camera);
        ExpectPlayableSegments(Recordings(clip.camera), 3, 3, clip.codec);
    }
}

TEST_F(RecorderTest, AKilledCoreLeavesASegmentThatPlaysToItsLastFragment) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddRecorder("<recorder segmentSeconds=\"60\"/>\n");
    StartRunning();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(20000));
    while (SegmentsIn(Recordings("cam1")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, SegmentsIn(Recordings("cam1")).size()) << sim.consolePlain();
    const auto created = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // a few fragments of real time
    ASSERT_TRUE(sim.signal(SIGKILL));
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
    EXPECT_EQ(-SIGKILL, WaitExit(Ms(10000)));

    const std::string file = Recordings("cam1") + "/" + SegmentsIn(Recordings("cam1")).at(0);
    const Media media = Inspect(file);
    EXPECT_EQ("h264", media.codec);
    EXPECT_TRUE(media.firstKey);
    EXPECT_EQ("", media.decodeErrors) << "the file ends at a whole fragment";
    EXPECT_GE(media.duration, 1.5) << "fragments reach the file as they are made";
    EXPECT_LE(media.duration, recorded + 1.5);
    EXPECT_LE(media.largestStep, 1.5 * kFrame);
}

TEST_F(RecorderTest, AFullDiskIsLoggedOnceAndRecordingResumesWhenSpaceReturns) {
    if (geteuid() != 0 || Emulated()) GTEST_SKIP() << "needs root (a tmpfs in a private mount namespace)";
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddRecorder("<recorder segmentSeconds=\"4\"/>\n");
    dir.mkdir("recordings");
    // The core in a mount namespace of its own, with a 4 MiB tmpfs on
    // recordings/; the test reaches it through /proc/PID/root. The
    // namespace's mounts are private (also in a plain chroot), so the tmpfs
    // never shows outside it.
    harness::LaunchOptions options = Options();
    const std::string core = options.executable;
    options.executable = "/bin/sh";
    options.args = {"-c", "mount -t tmpfs -o size=4m tmpfs \"$0\" && exec \"$1\" \"$2\"", dir.abs("recordings"), core,
                    "{pipe}"};
    options.privateMounts = true;
    Start(options);
    ASSERT_TRUE(WaitStarted()) << sim.consolePlain() << sim.stderrText();
    const std::string root = "/proc/" + std::to_string(sim.pid()) + "/root" + dir.abs("recordings");
    ASSERT_TRUE(WaitForClosed("cam1", 1, Ms(20000))) << sim.consolePlain();

    // Fill the disk when the second segment has a fragment or two.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string filler = root + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << filler << ": " << std::strerror(errno);
    const std::vector<char> block(64 << 10, 'x');
    int error = 0;
    for (int i = 0; i < 100 && error == 0; ++i)
        if (::write(fd, block.data(), block.size()) < 0) error = errno;
    ::close(fd);
    ASSERT_EQ(ENOSPC, error);
    ASSERT_TRUE(sim.waitForConsolePlain("the disk is full", Ms(10000))) << sim.consolePlain();
    auto status = Status();
    EXPECT_EQ("full", status["disk"]);
    EXPECT_EQ(0u, Number(status, "open")) << "the cut segment is closed";
    std::this_thread::sleep_for(std::chrono::seconds(3));  // retries every two seconds find no room
    EXPECT_GT(Number(Status(), "dropped_disk"), 0u);
    EXPECT_EQ(1, Count("the disk is full")) << sim.consolePlain();
    ExpectPlayableSegments(root + "/cam1", 4, 2);  // also the one the full disk cut short

    // Space returns.
    const size_t closedBefore = static_cast<size_t>(Count("closed cam1/"));
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    ASSERT_TRUE(sim.waitForConsolePlain("recording resumed", Ms(10000))) << sim.consolePlain();
    ASSERT_TRUE(WaitForClosed("cam1", static_cast<int>(closedBefore) + 1, Ms(10000))) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the next segment opens
    status = Status();
    EXPECT_EQ("ok", status["disk"]);
    EXPECT_EQ(1u, Number(status, "open"));
    std::vector<std::string> names = SegmentsIn(root + "/cam1");
    ASSERT_GE(names.size(), closedBefore + 2);
    names.pop_back();  // being written
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const Media media = Inspect(root + "/cam1/" + name);
        EXPECT_TRUE(media.firstKey);
        EXPECT_EQ("", media.decodeErrors);
    }
    EXPECT_EQ(1, Count("the disk is full"));
    ExpectCleanStop();
}

// Retention, once per budget: a size budget keeps the newest segments
// within it; an age budget deletes what ended before it. Files that are not
// segments stay either way.
TEST_F(RecorderTest, RetentionDeletesTheOldestSegmentsBeyondTheBudget) {
    struct Budget {
        const char *settings;
        uint64_t maxTotal;  // bytes all segments may take at the end (0: not checked)
        bool recentKept;    // a segment of ten minutes ago stays
    };
    const Budget budgets[] = {
        {"keepBytes=\"700K\"", 700u << 10, false},  // about three segments of one second
        {"keepSeconds=\"1h\"", 0, true},
    };
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    for (const Budget &budget : budgets) {
        SCOPED_TRACE(budget.settings);
        harness::CoreDir run(CoreExe());
        harness::ParentSim core;
        run.writeFile("cam1.xml", "<camera id=\"0x00A10000\" name=\"cam1\" url=\"" + server.url("cam1") +
                                      "\" transport=\"tcp\"/>\n");
        run.addPlugin(DVR_CAMERA_PLUGIN, "cam1.so");
        run.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
        run.writeFile("recorder.xml", std::string("<recorder segmentSeconds=\"1\" ") + budget.settings + "/>\n");
        // From an earlier run: a segment of 2020, one of ten minutes ago, and a file of someone else's.
        const int64_t recent = std::time(nullptr) - 600;
        const std::string old = "recordings/cam1/20200101T000000Z.mp4";
        const std::string recentFile = "recordings/cam1/" + IsoTime(recent, "%Y%m%dT%H%M%SZ") + ".mp4";
        run.writeFile(old, std::string(1000, 'o'));
        run.writeFile(recentFile, std::string(1000, 'r'));
        run.writeFile("recordings/cam1/notes.txt", "not a segment");
        const timeval oldTimes[2] = {{1577836800, 0}, {1577836800, 0}};
        const timeval recentTimes[2] = {{static_cast<time_t>(recent), 0}, {static_cast<time_t>(recent), 0}};
        ASSERT_EQ(0, ::utimes(run.abs(old).c_str(), oldTimes));
        ASSERT_EQ(0, ::utimes(run.abs(recentFile).c_str(), recentTimes));

        ASSERT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.2.3"));
        ASSERT_TRUE(core.waitForConsolePlainCount("closed cam1/", 5, Ms(25000))) << core.consolePlain();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status) << core.stderrText();
        const std::string console = core.consolePlain();
        EXPECT_EQ(0, harness::ParentSim::countOccurrences(console, "leaked by plugin")) << console;

        EXPECT_FALSE(run.exists(old)) << "the 2020 segment is beyond either budget";
        EXPECT_EQ(budget.recentKept, run.exists(recentFile));
        EXPECT_TRUE(run.exists("recordings/cam1/notes.txt"));
        std::vector<std::string> kept = SegmentsIn(run.abs("recordings/cam1"));
        uint64_t total = 0;
        for (const std::string &name : kept) total += SizeOf(run.abs("recordings/cam1/" + name));
        if (budget.maxTotal) {
            EXPECT_LE(total, budget.maxTotal);
            EXPECT_GE(kept.size(), 2u);
            // Whatever was deleted is older than whatever was kept.
            std::istringstream lines(console);
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find("deleted cam1/");
                if (at == std::string::npos || kept.empty()) continue;
                EXPECT_LT(line.substr(at + 13), kept.front()) << line;
            }
        } else {
            EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "deleted cam1/")) << console;
            EXPECT_GE(kept.size(), 6u) << "the five segments recorded and the recent one";
        }
    }
}

TEST_F(RecorderTest, AListRequestIsAnsweredWithOneReplyPerSegmentAndAnEndMarker) {
    struct Request {
        uint32_t id;
        std::string text;
        const char *expected;  // "all": every segment of cam1; "none"; "error"
    };
    const int64_t now = std::time(nullptr);
    const Request requests[] = {
        {7, "cam1 0 4000000000", "all"},
        {8, "cam1 " + IsoTime(now - 3600, "%Y-%m-%dT%H:%M:%SZ") + " " + IsoTime(now + 3600, "%Y%m%dT%H%M%SZ"), "all"},
        {9, "cam1 2000-01-01T00:00:00Z 20000102T000000Z", "none"},  // before any segment
        {10, "cam9 0 4000000000", "none"},                           // no such camera
        {11, "cam1 20261218T233005Z", "error"},                       // no TO
        {12, "cam1 4000000000 0", "error"},                           // FROM after TO
    };
    std::string asker = "id=0x10000\nwrite=1\nmask1=0x200\n";
    for (const Request &request : requests)
        asker += "on=packet raise class=0x2 type=0x200 source=0 req=" + std::to_string(request.id) +
                 " text=" + request.text + "\n";
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddRecorder("<recorder segmentSeconds=\"2\"/>\n");
    AddProbe("asker.so", asker);
    StartRunning();
    ASSERT_TRUE(WaitForClosed("cam1", 2, Ms(20000))) << sim.consolePlain();
    ASSERT_TRUE(sim.sendPacket(kAsker << 4, 5, 0, ""));

    // Every request ends with one reply without a payload.
    auto ended = [&](uint32_t id) {
        for (const std::string &line : Calls("asker.so", "write"))
            if (Field(line, "req") == std::to_string(id) && Field(line, "len") == "0") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(15000));
    while (!std::all_of(std::begin(requests), std::end(requests), [&](const Request &r) { return ended(r.id); }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ExpectCleanStop();

    const std::vector<std::string> files = SegmentsIn(Recordings("cam1"));
    for (const Request &request : requests) {
        SCOPED_TRACE(request.text);
        std::vector<std::string> replies;
        for (const std::string &line : Calls("asker.so", "write")) {
            if (Field(line, "req") != std::to_string(request.id)) continue;
            EXPECT_EQ("0x2", Field(line, "class"));
            EXPECT_EQ("0x200", Field(line, "type"));
            EXPECT_EQ("0xb10000", Field(line, "src"));
            replies.push_back(Field(line, "len") == "0" ? "" : Field(line, "text"));
        }
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ("", replies.back()) << "the end marker comes last";
        replies.pop_back();
        EXPECT_EQ(replies.end(), std::find(replies.begin(), replies.end(), "")) << "and only there";
        const std::string expected = request.expected;
        if (expected == "none") {
            EXPECT_TRUE(replies.empty());
        }
        if (expected == "error") {
            ASSERT_EQ(1u, replies.size());
            EXPECT_EQ(0u, replies[0].rfind("ERROR ", 0)) << replies[0];
        }
        if (expected != "all") continue;
        // The segments at the time of the request, oldest first: those
        // closed then with their final size, the open one with its size then.
        ASSERT_GE(replies.size(), 2u);
        ASSERT_LE(replies.size(), files.size());
        for (size_t i = 0; i < replies.size(); ++i) {
            SCOPED_TRACE(replies[i]);
            std::istringstream words(replies[i]);
            std::string path, zero;
            int64_t start = 0, end = 0;
            uint64_t bytes = 0;
            words >> path >> start >> end >> bytes;
            std::getline(words, zero);
            EXPECT_EQ("\\x00", zero) << "zero-terminated";
            EXPECT_EQ("cam1/" + files[i], path);
            EXPECT_EQ(NameTime(files[i]), start);
            EXPECT_GE(end - start, i + 1 < replies.size() ? 2 : 0);
            EXPECT_LE(end - start, 3);
            const uint64_t size = SizeOf(Recordings("cam1") + "/" + files[i]);
            if (i + 1 < replies.size()) {
                EXPECT_EQ(size, bytes);
            } else {
                EXPECT_LE(bytes, size);
            }
        }
    }
}

// Bad settings files: one clear line per bad value, naming the library, the
// file and the key; the core goes on and stops cleanly.
TEST_F(RecorderTest, BadSettingsAreReportedLineByLineAndNothingIsRecorded) {
    struct Case {
        const char *file;
        bool loaded;  // Load accepts (the identifier is known) and Open fails
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"<recorder id=\"banana\"/>", false, {"id: \"banana\" is not a plugin identifier"}},
        {"<recorder id=\"0x80000000\" segmentSeconds=\"0\"/>",
         false,
         {"id: \"0x80000000\" is not a plugin identifier",
          "segmentSeconds: \"0\" is not a whole number of seconds from 1 to 86400"}},
        {"<recorder segmentSeconds=", false, {"id: not XML"}},
        {"<camera id=\"0x00B10000\"/>", false, {"id: the root element is <camera>, not <recorder>"}},
        {"<recorder segmentSeconds=\"0\" backlogBytes=\"1K\" keepBytes=\"lots\" keepSeconds=\"-1\" sync=\"yes\" "
         "colour=\"red\" directory=\"\"><source name=\"../x\"/><source/><camera/></recorder>",
         true,
         {"segmentSeconds: \"0\" is not a whole number of seconds from 1 to 86400",
          "backlogBytes: \"1K\" is not a size from 64K to 128M", "keepBytes: \"lots\" is not a size",
          "keepSeconds: \"-1\" is not a duration", "sync: \"yes\" is neither 0 nor 1", "colour: unknown key",
          "directory: empty", "source name: \"../x\" is not a camera name", "source name: missing",
          "camera: unknown element"}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.file);
        harness::CoreDir run(CoreExe());
        harness::ParentSim core;
        run.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
        run.writeFile("recorder.xml", test.file);
        ASSERT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.2.3"));
        ASSERT_TRUE(core.waitForConsolePlain("successfully started core version ", Ms(15000))) << core.consolePlain();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status) << core.stderrText();
        const std::string console = core.consolePlain();
        for (const std::string &line : test.lines)
            EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, "recorder.so: recorder.xml: " + line)) << console;
        EXPECT_EQ(test.lines.size(),
                  static_cast<size_t>(harness::ParentSim::countOccurrences(console, "recorder.so: recorder.xml: ")))
            << "nothing else is wrong with the file\n" << console;
        const std::string modules = run.readFile("plugins.xml");
        EXPECT_EQ(test.loaded, modules.find("Filename=\"recorder.so\" Opened=\"1\" OpenCode=\"1\"") != std::string::npos)
            << modules;
        EXPECT_EQ(!test.loaded, console.find("plugin recorder.so load returned") != std::string::npos) << console;
        EXPECT_EQ(std::string::npos, console.find("recording every camera"));
        EXPECT_FALSE(run.exists("recordings"));
        EXPECT_EQ(0, harness::ParentSim::countOccurrences(console, "leaked by plugin")) << console;
    }
}

}  // namespace

// The recorder plugin (plugins/recorder) in the real core: copies of the
// camera plugin read a real RTSP server (tools/rtsp-server), the recorder
// writes real segment files, and ffprobe/ffmpeg check what is on disk.
#include "core_test.h"
#include "rtsp_server.h"
#include "segment_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

// The identifier the recorder goes by when recorder.xml does not set one, as in the tests that ask
// for its status.
constexpr uint32_t kRecorder = 0x00B10000u;
constexpr uint32_t kAsker = 0x00010000u;
constexpr double kFrame = 1.0 / 25;  // rtsp_server.py's frame rate; a keyframe every 25 frames

// Output of a shell command (stdout and stderr), at most a minute long.
std::string Shell(const std::string &command) {
    // Standard error is mixed into the result, so an empty string from a tool told to print only
    // errors means that it had none. The exit status is not passed on. The time limit covers the
    // first program of the command, so pass a single program and not a pipeline.
    std::string output;
    if (std::FILE *pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Keeps spaces and special characters from the shell. The path itself must not contain a single
// quote.
std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// What ffprobe and ffmpeg make of one file.
struct Media {
    std::string codec;
    int width = 0, height = 0;
    double duration = -1;
    bool firstKey = false;
    double largestStep = 0;    // between two units' decoding times, in decoding order
    double smallestStep = 1e9; // the same, the smallest
    std::map<std::string, std::string> tags;  // the format's metadata: creation_time, title, ...
    std::string decodeErrors;  // ffmpeg -v error's output when decoding all of it
};

Media Inspect(const std::string &path) {
    Media media;
    std::istringstream info(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=codec_name,width,height:format=duration:format_tags -of default=nw=1 " + Quoted(path)));
    for (std::string line; std::getline(info, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "codec_name") media.codec = value;
        if (key == "width") media.width = std::atoi(value.c_str());
        if (key == "height") media.height = std::atoi(value.c_str());
        if (key == "duration") media.duration = std::atof(value.c_str());
        if (key.compare(0, 4, "TAG:") == 0) media.tags[key.substr(4)] = value;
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
    for (size_t i = 1; i < times.size(); ++i) {
        media.largestStep = std::max(media.largestStep, times[i] - times[i - 1]);
        media.smallestStep = std::min(media.smallestStep, times[i] - times[i - 1]);
    }
    media.decodeErrors = Shell("ffmpeg -nostdin -v error -i " + Quoted(path) + " -f null -");
    return media;
}

// The segment files (*.mp4) of a folder, by name: oldest first.
std::vector<std::string> SegmentsIn(const std::string &folder) { return SegmentFiles(folder); }

uint64_t SizeOf(const std::string &path) {
    struct stat st {};
    // 0 for a file that is gone or can't be read.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// "20261218T233005Z..." -> seconds since the epoch (-1 for another name).
int64_t NameTime(const std::string &name) {
    std::tm tm{};
    // The time is the first 16 characters; whatever follows, such as .mp4, is ignored. timegm then
    // reads the fields as UTC, where mktime would apply the local time zone.
    if (name.size() < 16 || !strptime(name.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm)) return -1;
    return static_cast<int64_t>(timegm(&tm));
}

// The counterpart of NameTime, with the layout given by the caller. The result has to fit in 31
// characters; the layouts used here need at most 20.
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
        // Words without an equals sign, such as the leading "recorder" and the identifier, are no
        // values and are skipped.
        if (equals != std::string::npos) values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return values;
}

uint64_t Number(const std::map<std::string, std::string> &status, const std::string &key) {
    const auto it = status.find(key);
    // A missing key gives the largest number, so that a check for zero or for an upper limit fails
    // instead of taking the absence for 0.
    return it == status.end() ? ~0ull : std::stoull(it->second);
}

// Every segment of a camera's folder is a whole file of `codec` of the
// cameras' picture size (640x360) that starts with a keyframe, has no hole,
// has its units a frame apart and decodes without a word; all but the last
// (and at most `shortAllowed` more, cut by a loss) last `segmentSeconds`
// within one frame (0: not checked), none longer; and each starts (by its
// name, in whole seconds) no earlier than the one before it ended.
void ExpectPlayableSegments(const std::string &folder, double segmentSeconds, size_t atLeast,
                            const std::string &codec = "h264", size_t shortAllowed = 0) {
    const std::vector<std::string> names = SegmentsIn(folder);
    ASSERT_GE(names.size(), atLeast) << folder;
    size_t shortOnes = 0;
    double previousEnd = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(folder + "/" + names[i]);
        const Media media = Inspect(folder + "/" + names[i]);
        EXPECT_EQ(codec, media.codec);
        EXPECT_EQ(640, media.width);
        EXPECT_EQ(360, media.height);
        EXPECT_TRUE(media.firstKey) << "a segment starts with a keyframe";
        EXPECT_LE(media.largestStep, 1.5 * kFrame) << "no unit is missing inside a segment";
        EXPECT_GE(media.smallestStep, 0.5 * kFrame) << "units a frame apart, not squeezed together";
        EXPECT_EQ("", media.decodeErrors);
        if (segmentSeconds > 0) {
            EXPECT_LE(media.duration, segmentSeconds + kFrame + 0.001) << "cut at its length";
        }
        if (segmentSeconds > 0 && i + 1 < names.size()) {
            if (media.duration < segmentSeconds - kFrame - 0.001) {
                ++shortOnes;
            } else {
                EXPECT_NEAR(segmentSeconds, media.duration, kFrame + 0.001);
            }
        } else {
            EXPECT_GT(media.duration, 0.0);
        }
        const int64_t start = NameTime(names[i]);
        EXPECT_GT(start, 0) << "named by its UTC start time";
        EXPECT_GE(static_cast<double>(start) + 1, previousEnd) << "names in time order";
        previousEnd = static_cast<double>(start) + media.duration;
    }
    EXPECT_LE(shortOnes, shortAllowed) << folder << ": segments shorter than " << segmentSeconds << " s";
}

// The top-level boxes of an MP4 file: type and offset, in file order.
std::vector<std::pair<std::string, uint64_t>> TopBoxes(const std::string &path) {
    std::vector<std::pair<std::string, uint64_t>> boxes;
    const uint64_t size = SizeOf(path);
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (uint64_t at = 0; fd >= 0 && at + 8 <= size && boxes.size() < 1000;) {
        unsigned char head[16];
        if (::pread(fd, head, sizeof head, static_cast<off_t>(at)) < 8) break;
        uint64_t length = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
        if (length == 1)
            for (int i = 8; i < 16; ++i) length = (i == 8 ? 0 : length << 8) | head[i];
        boxes.emplace_back(std::string(reinterpret_cast<char *>(head + 4), 4), at);
        if (length < 8) break;
        at += length;
    }
    if (fd >= 0) ::close(fd);
    return boxes;
}

bool HasBox(const std::string &path, const std::string &type) {
    for (const auto &box : TopBoxes(path))
        if (box.first == type) return true;
    return false;
}

// One stream of a file as ffprobe's packets show it: where its units start
// and end (presentation times, plus the last one's duration), and the
// largest and smallest steps between two units in file order.
struct StreamTimes {
    std::string type;   // "video", "audio"
    std::string codec;  // "h264", "aac"
    size_t units = 0;
    double start = 1e9, end = -1e9;
    double largestStep = 0, smallestStep = 1e9;
    bool rising = true;  // every unit's time after the one before
};

std::vector<StreamTimes> StreamsOf(const std::string &path) {
    std::vector<StreamTimes> streams;
    std::istringstream info(
        Shell("ffprobe -v error -show_entries stream=index,codec_type,codec_name -of default=nw=1 " + Quoted(path)));
    for (std::string line; std::getline(info, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "index") streams.emplace_back();
        if (streams.empty()) continue;
        if (key == "codec_type") streams.back().type = value;
        if (key == "codec_name") streams.back().codec = value;
    }
    // "STREAM,PTS_TIME,DURATION_TIME" a unit, in file order (N/A: unknown).
    std::istringstream packets(Shell("ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time "
                                     "-of csv=p=0 " + Quoted(path)));
    std::vector<double> last(streams.size(), -1e9);
    for (std::string line; std::getline(packets, line);) {
        size_t index = 0;
        double pts = 0, duration = 0;  // the first audio unit of a fragmented file has no duration to ffprobe
        if (std::sscanf(line.c_str(), "%zu,%lf,%lf", &index, &pts, &duration) < 2 || index >= streams.size()) {
            ADD_FAILURE() << path << ": a unit without a time: " << line;
            continue;
        }
        StreamTimes &stream = streams[index];
        if (stream.units != 0) {
            // Video without B-frames and audio: presentation order is file order.
            stream.largestStep = std::max(stream.largestStep, pts - last[index]);
            stream.smallestStep = std::min(stream.smallestStep, pts - last[index]);
            stream.rising = stream.rising && pts > last[index];
        }
        ++stream.units;
        last[index] = pts;
        stream.start = std::min(stream.start, pts);
        stream.end = std::max(stream.end, pts + duration);
    }
    return streams;
}

constexpr double kAacFrame = 1024.0 / 48000;  // one AAC frame of the clips' 48 kHz audio

// A clip of `seconds` s with H.264 video (a keyframe a second, no B-frames)
// and AAC audio (a 440 Hz tone, 48 kHz), as a camera with audio sends.
void MakeAudioClip(const std::string &path, int seconds) {
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi "
                                "-i sine=frequency=440:sample_rate=48000 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 0 "
                                "-c:a aac -t " + std::to_string(seconds) + " -y " + Quoted(path);
    ASSERT_EQ("", Shell(command)) << command;
}

// Every segment of the folder has one H.264 and one AAC stream, whose units
// rise without a hole (the audio a frame apart), the audio starting and
// ending with the video within an audio frame or two.
void ExpectAudioBesideVideo(const std::string &folder, size_t atLeast) {
    const std::vector<std::string> names = SegmentsIn(folder);
    ASSERT_GE(names.size(), atLeast) << folder;
    for (const std::string &name : names) {
        SCOPED_TRACE(folder + "/" + name);
        const std::vector<StreamTimes> streams = StreamsOf(folder + "/" + name);
        ASSERT_EQ(2u, streams.size());
        const StreamTimes &video = streams[0].type == "video" ? streams[0] : streams[1];
        const StreamTimes &audio = streams[0].type == "video" ? streams[1] : streams[0];
        EXPECT_EQ("h264", video.codec);
        EXPECT_EQ("aac", audio.codec);
        ASSERT_GT(audio.units, 0u) << "audio in every segment";
        EXPECT_TRUE(audio.rising) << "audio times rise strictly";
        // The muxer starts a fragmented track at 0: a segment's first audio
        // frame shows there and lasts until the second, up to 1.5 frames.
        EXPECT_LE(audio.largestStep, 1.5 * kAacFrame + 0.001) << "no audio frame missing inside a segment";
        EXPECT_GE(audio.smallestStep, 0.5 * kAacFrame) << "audio frames not squeezed together";
        EXPECT_NEAR(video.start, audio.start, kAacFrame + 0.001) << "audio starts with the video";
        EXPECT_NEAR(video.end, audio.end, 2 * kAacFrame + 0.001) << "and ends with it";
    }
}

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

// A flat JSON object as <dvrcore/state_event.h> defines it: names and
// values only (strings, numbers, true, false), members in their order.
struct JsonValue {
    enum Kind { kString, kNumber, kBool } kind = kString;
    std::string text;  // a string's value, a number as written
    bool flag = false;
};
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class FlatJson {
public:
    explicit FlatJson(const std::string &text) : text_(text) {}
    // False for anything that is not one flat object and nothing after it.
    bool Parse(JsonObject *object) {
        if (!Take('{')) return false;
        if (Take('}')) return AtEnd();
        for (;;) {
            std::string name;
            JsonValue value;
            if (!String(&name) || !Take(':') || !Value(&value)) return false;
            object->emplace_back(name, value);
            if (Take('}')) return AtEnd();
            if (!Take(',')) return false;
        }
    }

private:
    void Blanks() {
        while (at_ < text_.size() && text_[at_] != '\0' && std::strchr(" \t\r\n", text_[at_])) ++at_;
    }
    bool Take(char c) {
        Blanks();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool AtEnd() {
        Blanks();
        return at_ == text_.size();
    }
    bool String(std::string *out) {
        if (!Take('"')) return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char escape = text_[at_++];
            const char *const from = "\"\\/bfnrt", *const to = "\"\\/\b\f\n\r\t";
            if (const char *known = escape ? std::strchr(from, escape) : nullptr) {
                out->push_back(to[known - from]);
            } else if (escape == 'u' && at_ + 4 <= text_.size() &&
                       std::all_of(text_.begin() + at_, text_.begin() + at_ + 4,
                                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
                const unsigned code = std::stoul(text_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                if (code >= 0x80) return false;  // not needed here
                out->push_back(static_cast<char>(code));
            } else {
                return false;
            }
        }
        return false;
    }
    bool Value(JsonValue *value) {
        Blanks();
        if (at_ < text_.size() && text_[at_] == '"') {
            value->kind = JsonValue::kString;
            return String(&value->text);
        }
        for (const bool flag : {true, false}) {
            const std::string word = flag ? "true" : "false";
            if (text_.compare(at_, word.size(), word) == 0) {
                at_ += word.size();
                value->kind = JsonValue::kBool;
                value->flag = flag;
                return true;
            }
        }
        // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?
        const size_t start = at_;
        Skip("-", 0, 1);
        if (at_ < text_.size() && text_[at_] == '0') ++at_;
        else if (!Skip("0123456789", 1)) return false;
        if (Skip(".", 0, 1) && !Skip("0123456789", 1)) return false;
        if (Skip("eE", 0, 1)) {
            Skip("-+", 0, 1);
            if (!Skip("0123456789", 1)) return false;
        }
        value->kind = JsonValue::kNumber;
        value->text = text_.substr(start, at_ - start);
        return true;
    }
    // Skips bytes of `set`, at most `most`; true when at least `least` were.
    bool Skip(const char *set, size_t least, size_t most = SIZE_MAX) {
        size_t count = 0;
        while (count < most && at_ < text_.size() && text_[at_] != '\0' && std::strchr(set, text_[at_])) {
            ++at_;
            ++count;
        }
        return count >= least && count > 0;
    }

    const std::string &text_;
    size_t at_ = 0;
};

// One state event a probe was given: where among its Writes, and the
// object (parsed: false when the payload is not a zero-terminated flat
// JSON object).
struct StateEvent {
    size_t index = 0;
    bool parsed = false;
    std::string payload;
    JsonObject fields;

    const JsonValue *Find(const std::string &name) const {
        for (const auto &member : fields)
            if (member.first == name) return &member.second;
        return nullptr;
    }
    bool Has(const std::string &name) const { return Find(name) != nullptr; }
    bool Flag(const std::string &name) const {
        const JsonValue *value = Find(name);
        EXPECT_TRUE(value && value->kind == JsonValue::kBool) << name << " in " << payload;
        return value && value->flag;
    }
    double Number(const std::string &name) const {
        const JsonValue *value = Find(name);
        EXPECT_TRUE(value && value->kind == JsonValue::kNumber) << name << " in " << payload;
        return value && value->kind == JsonValue::kNumber ? std::stod(value->text) : -1;
    }
    std::string Text(const std::string &name) const {
        const JsonValue *value = Find(name);
        EXPECT_TRUE(value && value->kind == JsonValue::kString) << name << " in " << payload;
        return value ? value->text : "";
    }
};

// The state events (class 0x8, type 0x400) of `source` among a probe's Writes.
std::vector<StateEvent> StatesOf(const std::vector<std::string> &writes, uint32_t source) {
    std::vector<StateEvent> states;
    for (size_t i = 0; i < writes.size(); ++i) {
        const std::string &line = writes[i];
        if (Field(line, "class") != "0x8" || Field(line, "type") != "0x400" ||
            std::stoul(Field(line, "src"), nullptr, 16) != source)
            continue;
        StateEvent state;
        state.index = i;
        const size_t length = std::stoul(Field(line, "len"));
        const std::vector<uint8_t> bytes = Unescape(Field(line, "text"));
        // The probe keeps 200 bytes: a state is shorter. The zero ends it.
        if (length <= 200 && bytes.size() == length && length > 0 && bytes.back() == 0) {
            state.payload.assign(bytes.begin(), bytes.end() - 1);
            state.parsed =
                state.payload.find('\0') == std::string::npos && FlatJson(state.payload).Parse(&state.fields);
        }
        states.push_back(state);
    }
    return states;
}

class RecorderTest : public CoreTest {
protected:
    // A copy of camera.so as <name>.so reading rtsp://.../<name> of `server`.
    void AddCamera(const RtspServer &server, const std::string &name, uint32_t id,
                   const std::string &extra = "transport=\"tcp\"") {
        char attributes[256];
        std::snprintf(attributes, sizeof attributes, "id=\"0x%08X\" name=\"%s\" url=\"%s\" ", id, name.c_str(),
                      server.url(name).c_str());
        dir.writeFile(name + ".xml", std::string("<camera ") + attributes + extra + "/>\n");
        dir.addPlugin(DVR_CAMERA_PLUGIN, name + ".so");
    }

    void AddRecorder(const std::string &settings) {
        // The settings are written as they come, so a test can pass anything that recorder.xml may
        // hold.
        dir.writeFile("recorder.xml", settings);
        dir.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
    }

    // Sends the status packet (command 1) and returns the recorder's answer.
    std::map<std::string, std::string> Status() {
        std::string answer;
        // A packet is addressed by the identifier shifted left by four bits, here 0x0B100000.
        EXPECT_TRUE(sim.sendPacket(kRecorder << 4, 1, 0, "")) << sim.lastError();
        // Other messages may arrive before the answer, so up to ten are read until one begins with
        // the recorder's name and identifier. The first timeout ends the wait.
        for (int i = 0; i < 10 && sim.receiveMessage(answer, Ms(5000)); ++i)
            if (answer.rfind("recorder 00B10000 ", 0) == 0) return ParseStatus(answer);
        ADD_FAILURE() << "no status message";
        return {};
    }

    int Count(const std::string &needle) const {
        // Counts over the whole console so far, not only what is new since the last call.
        return harness::ParentSim::countOccurrences(sim.consolePlain(), needle);
    }

    bool WaitForClosed(const std::string &camera, int count, int timeoutMs) {
        // The count is the total since the start, so a test that has seen two closed segments
        // waits for three to see another. The slash keeps cam1 from matching a camera whose name
        // merely begins that way.
        return sim.waitForConsolePlainCount("closed " + camera + "/", count, timeoutMs);
    }

    // Stops the core with SIGTERM: it exits 0 (also: no sanitizer report)
    // and reports no payload leaked.
    void ExpectCleanStop() {
        // Call this as the last step with the core: afterwards there is no process left to ask.
        // The console text and the files can still be read.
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
    // Taken before the core starts, as the lower bound for the names of the segments.
    const int64_t started = std::time(nullptr);
    StartRunning();
    // The cameras record side by side, so when cam1 has two closed segments cam2 needs only a
    // short extra wait.
    ASSERT_TRUE(WaitForClosed("cam1", 2, Ms(25000)) && WaitForClosed("cam2", 2, Ms(5000))) << sim.consolePlain();
    // A segment's closing line can come before the next file is open, and the check for two open
    // segments would then be too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the next segments open

    const auto status = Status();
    // Two closed segments for each of the two cameras.
    EXPECT_GE(Number(status, "segments"), 4u);
    EXPECT_EQ(2u, Number(status, "open"));
    EXPECT_GT(Number(status, "bytes"), 0u);
    EXPECT_LE(Number(status, "backlog"), Number(status, "backlog_limit"));
    // The limit that applies when the settings give none: 16 times 1024 times 1024 bytes.
    EXPECT_EQ(16777216u, Number(status, "backlog_limit"));
    EXPECT_EQ(0u, Number(status, "dropped_backlog") + Number(status, "dropped_disk") + Number(status, "dropped_invalid"));
    EXPECT_EQ("ok", status.at("disk"));
    ExpectCleanStop();

    for (const std::string camera : {"cam1", "cam2"}) {
        SCOPED_TRACE(camera);
        // Two closed segments and the one that was open at the stop make three.
        ExpectPlayableSegments(Recordings(camera), 4, 3);
        const std::vector<std::string> names = SegmentsIn(Recordings(camera));
        ASSERT_FALSE(names.empty());
        // One second of tolerance, as both times are whole seconds.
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
    // Waits for the drop itself, since whatever is checked below has to follow it.
    ASSERT_TRUE(sim.waitForConsolePlain("cam1: the writer is behind", Ms(20000))) << sim.consolePlain();
    // The gap ends the first segment; the next one is recorded whole.
    ASSERT_TRUE(WaitForClosed("cam1", 2, Ms(15000))) << sim.consolePlain();
    const auto status = Status();
    EXPECT_GT(Number(status, "dropped_backlog"), 0u);
    EXPECT_EQ(0u, Number(status, "dropped_disk"));
    EXPECT_EQ(0u, Number(status, "dropped_invalid"));
    // The backlog holds to its limit of 524288 bytes even after it has overflowed: new units are
    // dropped rather than queued beyond it.
    EXPECT_LE(Number(status, "backlog"), 512u << 10);
    ExpectCleanStop();

    EXPECT_EQ(1, Count("the writer is behind")) << "one line for the episode\n" << sim.consolePlain();
    // The length is not checked here because the first segment is short by design. That each file
    // has no hole inside shows that a gap ends a segment instead of being written into it.
    ExpectPlayableSegments(Recordings("cam1"), 0, 3);
    const std::vector<std::string> names = SegmentsIn(Recordings("cam1"));
    ASSERT_GE(names.size(), 3u);
    // At most 3.96 s: it has to miss the full length by more than one frame to count as cut.
    EXPECT_LT(Inspect(Recordings("cam1") + "/" + names[0]).duration, 4 - kFrame) << "the drop cut the first segment";
    // The second segment is back at its full 4 s, so the overflow has no lasting effect.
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
    // Goes up by 0x00010000 for each clip, because two plugins with one identifier can't both
    // load.
    uint32_t id = 0x00A10000u;
    for (const Clip &clip : clips) {
        const std::string file = dir.abs(std::string(clip.camera) + ".mp4");
        // A clip of 3 s at 25 frames a second has 75 frames. The size matches the 640x360 that
        // ExpectPlayableSegments expects.
        const std::string command = std::string("ffmpeg -nostdin -loglevel error -f lavfi -i "
                                                "testsrc=size=640x360:rate=25 -pix_fmt yuv420p -t 3 ") +
                                    clip.encoder + " -y " + Quoted(file);
        // ffmpeg prints only errors here, so any output means that the clip was not made as
        // wanted, for example because an encoder is missing.
        ASSERT_EQ("", Shell(command)) << command;
        char settings[512];
        std::snprintf(settings, sizeof settings, "<camera id=\"0x%08X\" name=\"%s\" url=\"%s\"/>\n", id, clip.camera,
                      file.c_str());
        dir.writeFile(std::string(clip.camera) + ".xml", settings);
        dir.addPlugin(DVR_CAMERA_PLUGIN, std::string(clip.camera) + ".so");
        id += 0x00010000u;
    }
    // 60 s is far beyond a pass of 3 s, so within the test only the restart of the source can end
    // a segment.
    AddRecorder("<recorder segmentSeconds=\"60\"/>\n");
    StartRunning();
    for (const Clip &clip : clips)
        ASSERT_TRUE(WaitForClosed(clip.camera, 2, Ms(20000))) << sim.consolePlain();
    ExpectCleanStop();
    for (const Clip &clip : clips) {
        SCOPED_TRACE(clip.camera);
        // Every segment but the last has to be one whole pass of 3 s. Two passes in one file, or a
        // pass split in two, would fail the length.
        ExpectPlayableSegments(Recordings(clip.camera), 3, 3, clip.codec);
    }
}

TEST_F(RecorderTest, AKilledCoreLeavesASegmentThatPlaysToItsLastFragment) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    // A segment of 60 s is still open when the core is killed, so the file that is examined was
    // not closed by the recorder.
    AddRecorder("<recorder segmentSeconds=\"60\"/>\n");
    StartRunning();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(20000));
    // Polls the folder, since the kill has to be timed from the moment the file exists.
    while (SegmentsIn(Recordings("cam1")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, SegmentsIn(Recordings("cam1")).size()) << sim.consolePlain();
    const auto created = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // a few fragments of real time
    ASSERT_TRUE(sim.signal(SIGKILL));
    // The real time from when the file was first seen until the kill. The file can't hold much
    // more than that.
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
    // WaitExit gives a death by signal as the negative signal number. SIGKILL can't be caught, so
    // the recorder had no chance to finish the file.
    EXPECT_EQ(-SIGKILL, WaitExit(Ms(10000)));

    const std::string file = Recordings("cam1") + "/" + SegmentsIn(Recordings("cam1")).at(0);
    const Media media = Inspect(file);
    EXPECT_EQ("h264", media.codec);
    EXPECT_TRUE(media.firstKey);
    EXPECT_EQ("", media.decodeErrors) << "the file ends at a whole fragment";
    // Of the 3.5 s or more at least 1.5 s must be readable; the rest may belong to a fragment that
    // was not complete yet.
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
    // Both budgets share the server, but each has a directory and a core of its own, so the files
    // of one can't count for the other.
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    for (const Budget &budget : budgets) {
        SCOPED_TRACE(budget.settings);
        harness::CoreDir run(CoreExe());
        // Declared after the directory, so it is destroyed first and the core's handle is gone
        // before its files are.
        harness::ParentSim core;
        run.writeFile("cam1.xml", "<camera id=\"0x00A10000\" name=\"cam1\" url=\"" + server.url("cam1") +
                                      "\" transport=\"tcp\"/>\n");
        run.addPlugin(DVR_CAMERA_PLUGIN, "cam1.so");
        run.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
        run.writeFile("recorder.xml", std::string("<recorder segmentSeconds=\"1\" ") + budget.settings + "/>\n");
        // From an earlier run: a segment of 2020, one of ten minutes ago, and a file of someone else's.
        const int64_t recent = std::time(nullptr) - 600;
        // Name and file times agree for both prepared segments, 1577836800 being the start of 2020
        // in UTC. Each therefore has one age, whichever of the two is read.
        const std::string old = "recordings/cam1/20200101T000000Z.mp4";
        const std::string recentFile = "recordings/cam1/" + IsoTime(recent, "%Y%m%dT%H%M%SZ") + ".mp4";
        run.writeFile(old, std::string(1000, 'o'));
        run.writeFile(recentFile, std::string(1000, 'r'));
        run.writeFile("recordings/cam1/notes.txt", "not a segment");
        // utimes takes the access time and then the modification time.
        const timeval oldTimes[2] = {{1577836800, 0}, {1577836800, 0}};
        const timeval recentTimes[2] = {{static_cast<time_t>(recent), 0}, {static_cast<time_t>(recent), 0}};
        ASSERT_EQ(0, ::utimes(run.abs(old).c_str(), oldTimes));
        ASSERT_EQ(0, ::utimes(run.abs(recentFile).c_str(), recentTimes));

        ASSERT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.2.3"));
        // Five new segments of one second, enough for a budget of about three to be exceeded
        // several times.
        ASSERT_TRUE(core.waitForConsolePlainCount("closed cam1/", 5, Ms(25000))) << core.consolePlain();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status) << core.stderrText();
        const std::string console = core.consolePlain();
        EXPECT_EQ(0, harness::ParentSim::countOccurrences(console, "leaked by plugin")) << console;

        EXPECT_FALSE(run.exists(old)) << "the 2020 segment is beyond either budget";
        // Under the size budget this segment goes too: though small, it is older than all that
        // were recorded, and the oldest are deleted first. Under one hour its ten minutes are well
        // inside.
        EXPECT_EQ(budget.recentKept, run.exists(recentFile));
        EXPECT_TRUE(run.exists("recordings/cam1/notes.txt"));
        std::vector<std::string> kept = SegmentsIn(run.abs("recordings/cam1"));
        uint64_t total = 0;
        for (const std::string &name : kept) total += SizeOf(run.abs("recordings/cam1/" + name));
        if (budget.maxTotal) {
            // 700 KiB are 716800 bytes, and every segment left in the folder counts towards them.
            EXPECT_LE(total, budget.maxTotal);
            // The budget has room for more than one segment, so deleting nearly everything would
            // also be wrong.
            EXPECT_GE(kept.size(), 2u);
            // Whatever was deleted is older than whatever was kept.
            std::istringstream lines(console);
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find("deleted cam1/");
                if (at == std::string::npos || kept.empty()) continue;
                // "deleted cam1/" has 13 characters, so the name starts right after it. Comparing
                // names as text compares their start times.
                EXPECT_LT(line.substr(at + 13), kept.front()) << line;
            }
        } else {
            // Only the segment of 2020 is older than an hour, so exactly one deletion is logged.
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
    // The times may be seconds since the epoch or UTC dates in either layout. An empty result and
    // a faulty request differ: the first has only the end marker, the second an ERROR text before
    // it.
    const Request requests[] = {
        {7, "cam1 0 4000000000", "all"},
        {8, "cam1 " + IsoTime(now - 3600, "%Y-%m-%dT%H:%M:%SZ") + " " + IsoTime(now + 3600, "%Y%m%dT%H%M%SZ"), "all"},
        {9, "cam1 2000-01-01T00:00:00Z 20000102T000000Z", "none"},  // before any segment
        {10, "cam9 0 4000000000", "none"},                           // no such camera
        {11, "cam1 20261218T233005Z", "error"},                       // no TO
        {12, "cam1 4000000000 0", "error"},                           // FROM after TO
    };
    // The asker is a probe that raises the six requests when a packet arrives, each with its own
    // number, and records each reply it is given.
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
    // With two segments closed and a third following, the answer has both finished and growing
    // files to describe.
    ASSERT_TRUE(WaitForClosed("cam1", 2, Ms(20000))) << sim.consolePlain();
    // The packet sets off all six requests in a row. Their numbers are what tells the replies
    // apart later.
    ASSERT_TRUE(sim.sendPacket(kAsker << 4, 5, 0, ""));

    // Every request ends with one reply without a payload.
    auto ended = [&](uint32_t id) {
        for (const std::string &line : Calls("asker.so", "write"))
            if (Field(line, "req") == std::to_string(id) && Field(line, "len") == "0") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(15000));
    // When time runs out the loop just ends; the checks on each request below then say which one
    // has no end marker.
    while (!std::all_of(std::begin(requests), std::end(requests), [&](const Request &r) { return ended(r.id); }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ExpectCleanStop();

    // Listed after the stop, so there may be more files than the reply names, but the oldest ones
    // are the same and in the same order.
    const std::vector<std::string> files = SegmentsIn(Recordings("cam1"));
    for (const Request &request : requests) {
        SCOPED_TRACE(request.text);
        std::vector<std::string> replies;
        for (const std::string &line : Calls("asker.so", "write")) {
            if (Field(line, "req") != std::to_string(request.id)) continue;
            EXPECT_EQ("0x2", Field(line, "class"));
            EXPECT_EQ("0x200", Field(line, "type"));
            EXPECT_EQ("0xb10000", Field(line, "src"));
            // The end marker is kept as an empty string, which makes its place in the list easy to
            // check.
            replies.push_back(Field(line, "len") == "0" ? "" : Field(line, "text"));
        }
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ("", replies.back()) << "the end marker comes last";
        // Takes the marker off, so that what remains are the actual answers.
        replies.pop_back();
        EXPECT_EQ(replies.end(), std::find(replies.begin(), replies.end(), "")) << "and only there";
        const std::string expected = request.expected;
        if (expected == "none") {
            EXPECT_TRUE(replies.empty());
        }
        if (expected == "error") {
            // One line of explanation and then the marker, so the asker can treat it like any
            // other answer.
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
            // A reply has four fields: the path below the recordings folder, the start, the end
            // and the size in bytes.
            words >> path >> start >> end >> bytes;
            // Takes what is left after the size. The probe writes the zero byte as the four
            // characters \x00, so exactly these must remain and nothing more.
            std::getline(words, zero);
            EXPECT_EQ("\\x00", zero) << "zero-terminated";
            EXPECT_EQ("cam1/" + files[i], path);
            EXPECT_EQ(NameTime(files[i]), start);
            // A closed segment spans at least its 2 s, while the open one may have begun within
            // the same second. The upper limit is 3 because whole seconds can stretch a span by
            // one.
            EXPECT_GE(end - start, i + 1 < replies.size() ? 2 : 0);
            EXPECT_LE(end - start, 3);
            const uint64_t size = SizeOf(Recordings("cam1") + "/" + files[i]);
            if (i + 1 < replies.size()) {
                EXPECT_EQ(size, bytes);
            } else {
                // The open segment went on growing between the request and the stop, so its
                // reported size can be smaller than the final one.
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
         "colour=\"red\" directory=\"\" fileMode=\"0755\" audio=\"yes\"><source name=\"../x\"/><source/><camera/>"
         "</recorder>",
         true,
         {"segmentSeconds: \"0\" is not a whole number of seconds from 1 to 86400",
          "backlogBytes: \"1K\" is not a size from 64K to 128M", "keepBytes: \"lots\" is not a size",
          "keepSeconds: \"-1\" is not a duration", "sync: \"yes\" is neither 0 nor 1", "colour: unknown key",
          "directory: empty", "fileMode: \"0755\" is not a file mode from 0600 to 0666",
          "audio: \"yes\" is neither true nor false", "source name: \"../x\" is not a camera name", "source name: missing",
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
        const std::string file = "recorder.so: " + run.abs("recorder.xml") + ": ";  // by its full path
        for (const std::string &line : test.lines)
            EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, file + line)) << console;
        EXPECT_EQ(test.lines.size(), static_cast<size_t>(harness::ParentSim::countOccurrences(console, file)))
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

// A reconnect (here: the server restarts) starts the camera again with a
// keyframe marked DISCONTINUITY, often without a time (before the sender
// report), and with times that start again from anywhere. Over TCP and UDP
// alike the new session's segments have times of their own, a frame apart,
// and are cut at their length; only the segment the outage ended is short.
TEST_F(RecorderTest, AfterAReconnectSegmentsHaveTheNewSessionsTimesAndTheirLength) {
    RtspServer server;
    ASSERT_TRUE(server.start({"tcp", "udp"})) << server.error();
    AddCamera(server, "tcp", 0x00A10000u, "transport=\"tcp\" reconnectMax=\"1\"");
    AddCamera(server, "udp", 0x00A20000u, "transport=\"udp\" reconnectMax=\"1\"");
    AddRecorder("<recorder segmentSeconds=\"2\"/>\n");
    StartRunning();
    ASSERT_TRUE(WaitForClosed("tcp", 2, Ms(20000)) && WaitForClosed("udp", 2, Ms(5000))) << sim.consolePlain();
    server.stop();
    ASSERT_TRUE(sim.waitForConsolePlainCount("lost rtsp://127.0.0.1:", 2, Ms(15000))) << sim.consolePlain();
    ASSERT_TRUE(server.start({"tcp", "udp"}, {}, 20000, server.port())) << server.error();
    ASSERT_TRUE(sim.waitForConsolePlainCount(": back after ", 2, Ms(20000))) << sim.consolePlain();
    // Three segments of the new sessions closed (the one the outage cut may
    // close only now).
    for (const char *camera : {"tcp", "udp"})
        ASSERT_TRUE(WaitForClosed(camera, Count(std::string("closed ") + camera + "/") + 3, Ms(20000)))
            << camera << "\n" << sim.consolePlain();
    ExpectCleanStop();
    EXPECT_EQ(0, Count("the timestamps")) << "a marked restart is no jump of the clock\n" << sim.consolePlain();
    for (const char *camera : {"tcp", "udp"}) {
        SCOPED_TRACE(camera);
        ExpectPlayableSegments(Recordings(camera), 2, 5, "h264", 1);
    }
}

// Joining a stream with B-frames: its first units come without decoding
// times (the keyframe has no time at all before the sender report, the
// next two a presentation time only), then with decoding times before
// their presentation times. The first segment is already a whole one, in
// either codec, from a live encoder or a file.
TEST_F(RecorderTest, JoiningAStreamWithBFramesGivesWholeSegmentsFromTheFirst) {
    const std::string clip = dir.abs("bframes.mp4");
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 "
                                "-pix_fmt yuv420p -t 40 -c:v libx264 -bf 2 -g 25 -y " + Quoted(clip);
    ASSERT_EQ("", Shell(command)) << command;
    ASSERT_NE(std::string::npos, Shell("ffprobe -v error -show_entries stream=has_b_frames -of csv=p=0 " +
                                       Quoted(clip)).find('2'))
        << "the clip has B-frames";
    struct Stream {
        const char *camera;
        std::vector<std::string> options;  // rtsp_server.py's
        const char *codec;                 // as ffprobe names it
    };
    const Stream streams[] = {
        {"file", {"--file", clip}, "h264"},
        {"avc", {"--bframes", "2"}, "h264"},
        {"hevc", {"--codec", "h265", "--bframes", "2"}, "hevc"},
    };
    RtspServer servers[3];
    uint32_t id = 0x00A10000u;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(servers[i].start({streams[i].camera}, streams[i].options)) << servers[i].error();
        AddCamera(servers[i], streams[i].camera, id);
        id += 0x00010000u;
    }
    AddRecorder("<recorder segmentSeconds=\"2\"/>\n");
    StartRunning();
    for (const Stream &stream : streams)
        ASSERT_TRUE(WaitForClosed(stream.camera, 4, Ms(25000))) << stream.camera << "\n" << sim.consolePlain();
    ExpectCleanStop();
    EXPECT_EQ(0, Count("the timestamps")) << sim.consolePlain();
    for (const Stream &stream : streams) {
        SCOPED_TRACE(stream.camera);
        ExpectPlayableSegments(Recordings(stream.camera), 2, 4, stream.codec);
    }
}

// A power cut (here: SIGKILL) in a segment's first second leaves no file
// that is a header alone: the header reaches the file with the first
// fragment. And at start the recorder deletes the segment files of earlier
// runs that hold no recording (empty, or a header without a fragment), with
// one line, and keeps every other file.
TEST_F(RecorderTest, NoSegmentFileWithoutARecordingSurvivesAKillOrARestart) {
    // Fixtures: a playable fragmented MP4 and its header alone.
    const std::string whole = dir.abs("whole.mp4");
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 "
                                "-pix_fmt yuv420p -t 2 -c:v libx264 -g 25 -movflags frag_keyframe+empty_moov "
                                "-y " + Quoted(whole);
    ASSERT_EQ("", Shell(command)) << command;
    uint64_t headerBytes = 0;
    for (const auto &box : TopBoxes(whole))
        if (box.first == "moof" && headerBytes == 0) headerBytes = box.second;
    ASSERT_GT(headerBytes, 0u) << "a fragment follows the header";
    const std::string kept = "recordings/cam1/20200101T000020Z.mp4";
    dir.writeFile("recordings/cam1/20200101T000000Z.mp4", "");  // empty
    dir.writeFile("recordings/cam1/20200101T000010Z.mp4", dir.readFile("whole.mp4").substr(0, headerBytes));
    dir.writeFile(kept, dir.readFile("whole.mp4"));
    dir.writeFile("recordings/cam1/notes.txt", "");  // not a segment's name
    dir.writeFile("recordings/cam1/20200101T000030Z.mp4", "not an MP4 at all");  // not ours to judge

    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    // The first 12 units take 300 ms each: the first fragment (25 units)
    // comes more than 3.6 s after the segment's file.
    AddRecorder("<recorder segmentSeconds=\"60\" testUnitDelayMs=\"300\" testSlowUnits=\"12\"/>\n");
    StartRunning();
    std::string created;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(20000));
    while (created.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string &name : SegmentsIn(Recordings("cam1")))
            if (name.compare(0, 4, "2020") != 0) created = name;
        if (created.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(created.empty()) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the header is long made
    ASSERT_TRUE(sim.signal(SIGKILL));
    EXPECT_EQ(-SIGKILL, WaitExit(Ms(10000)));
    const std::string leftover = Recordings("cam1") + "/" + created;
    EXPECT_EQ(0u, SizeOf(leftover)) << "no header without a fragment; boxes: " << TopBoxes(leftover).size();
    EXPECT_FALSE(HasBox(leftover, "moov"));
    EXPECT_EQ(1, Count("deleted 2 segment files of an earlier run that held no recording")) << sim.consolePlain();

    // The next start deletes it, and nothing else.
    harness::ParentSim again;
    ASSERT_TRUE(again.start(Options())) << again.lastError();
    ASSERT_TRUE(again.sendIdentification("vantrixd", "1.2.3"));
    ASSERT_TRUE(again.waitForConsolePlain("deleted 1 segment file of an earlier run that held no recording",
                                          Ms(20000)))
        << again.consolePlain();
    ASSERT_TRUE(again.signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(again.waitExit(Ms(20000), &status));
    EXPECT_EQ(0, status) << again.stderrText();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(again.consolePlain(), "held no recording"));
    EXPECT_FALSE(dir.exists("recordings/cam1/" + created));
    EXPECT_FALSE(dir.exists("recordings/cam1/20200101T000000Z.mp4"));
    EXPECT_FALSE(dir.exists("recordings/cam1/20200101T000010Z.mp4"));
    EXPECT_TRUE(dir.exists(kept));
    EXPECT_TRUE(dir.exists("recordings/cam1/notes.txt"));
    EXPECT_TRUE(dir.exists("recordings/cam1/20200101T000030Z.mp4"));
    EXPECT_EQ(dir.readFile("whole.mp4"), dir.readFile(kept));
    for (const std::string &name : SegmentsIn(Recordings("cam1"))) {
        if (name.compare(0, 4, "2020") == 0) continue;
        SCOPED_TRACE(name);
        EXPECT_TRUE(HasBox(Recordings("cam1") + "/" + name, "moof")) << "what the second run wrote has fragments";
    }
}

// What a user finds: each segment names its camera and its UTC start in its
// metadata; its mode is private under the core's umask (0600, folders
// 0700), or exactly fileMode (folders enterable by whoever may read).
TEST_F(RecorderTest, SegmentsCarryTheirCameraAndStartAndTheConfiguredMode) {
    struct Mode {
        const char *setting;
        mode_t file, folder;
    };
    const Mode modes[] = {
        {"", 0600, 0700},                    // the core's umask 077
        {"fileMode=\"0640\"", 0640, 0750},   // group-readable
        {"fileMode=\"644\"", 0644, 0755},
    };
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.setting);
        harness::CoreDir run(CoreExe());
        harness::ParentSim core;
        run.writeFile("cam1.xml", "<camera id=\"0x00A10000\" name=\"cam1\" url=\"" + server.url("cam1") + "\"/>\n");
        run.addPlugin(DVR_CAMERA_PLUGIN, "cam1.so");
        run.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
        run.writeFile("recorder.xml", std::string("<recorder segmentSeconds=\"1\" ") + mode.setting + "/>\n");
        ASSERT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.2.3"));
        ASSERT_TRUE(core.waitForConsolePlainCount("closed cam1/", 2, Ms(20000))) << core.consolePlain();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status) << core.stderrText();

        for (const std::string &folder : {run.abs("recordings"), run.abs("recordings/cam1")}) {
            struct stat st {};
            ASSERT_EQ(0, ::stat(folder.c_str(), &st)) << folder;
            EXPECT_EQ(mode.folder, st.st_mode & 07777) << folder;
        }
        const std::vector<std::string> names = SegmentsIn(run.abs("recordings/cam1"));
        ASSERT_GE(names.size(), 2u);
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const std::string path = run.abs("recordings/cam1/" + name);
            struct stat st {};
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
            EXPECT_EQ(mode.file, st.st_mode & 07777);
            Media media = Inspect(path);
            EXPECT_EQ("cam1", media.tags["title"]);
            EXPECT_NE(std::string::npos, media.tags["comment"].find("camera cam1")) << media.tags["comment"];
            // creation_time: 2026-12-18T23:30:05.000000Z, the second the name gives.
            EXPECT_EQ(IsoTime(NameTime(name), "%Y-%m-%dT%H:%M:%S"), media.tags["creation_time"].substr(0, 19))
                << media.tags["creation_time"];
        }
    }
}

// Each camera folder has an index (index.txt) with one line per closed
// segment, "FILE START_US END_US BYTES". At start it gives the segments
// without a look at their files (an end it says is what a list request
// answers); a damaged index is rebuilt from the files, with one line.
TEST_F(RecorderTest, TheIndexListsEveryClosedSegmentAndIsRebuiltWhenDamaged) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddRecorder("<recorder segmentSeconds=\"1\"/>\n");
    AddProbe("asker.so", "id=0x10000\nwrite=1\nmask1=0x200\n"
                         "on=packet raise class=0x2 type=0x200 source=0 req=7 text=cam1 0 4000000000\n"
                         "on=packet raise class=0x2 type=0x200 source=0 req=8 text=cam2 0 4000000000\n");
    StartRunning();
    ASSERT_TRUE(WaitForClosed("cam1", 3, Ms(20000))) << sim.consolePlain();
    ExpectCleanStop();

    const std::vector<std::string> names = SegmentsIn(Recordings("cam1"));
    std::istringstream index(dir.readFile("recordings/cam1/index.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(index, line);) lines.push_back(line);
    ASSERT_EQ(static_cast<size_t>(Count("closed cam1/")), lines.size()) << "a line per closed segment";
    ASSERT_EQ(names.size(), lines.size()) << "every segment is closed after a clean stop";
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::istringstream words(lines[i]);
        std::string file, rest;
        int64_t startUs = 0, endUs = 0;
        uint64_t bytes = 0;
        ASSERT_TRUE(static_cast<bool>(words >> file >> startUs >> endUs >> bytes));
        EXPECT_FALSE(static_cast<bool>(words >> rest));
        EXPECT_EQ(names[i], file) << "oldest first";
        EXPECT_EQ(NameTime(file), startUs / 1000000);
        EXPECT_EQ(SizeOf(Recordings("cam1") + "/" + file), bytes);
        EXPECT_NEAR(Inspect(Recordings("cam1") + "/" + file).duration, (endUs - startUs) / 1e6, 0.05);
    }

    // The next start, without the camera: cam1's index says its first
    // segment ended 100 s after its start (the file does not); cam2 has a
    // segment and a damaged index.
    ASSERT_EQ(0, ::unlink(dir.abs("plugins/cam1.so").c_str()));
    const int64_t firstStart = NameTime(names[0]);
    int64_t firstEnd = 0;  // the end the list gives: rounded up to a whole second
    std::string edited;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string file;
        int64_t startUs = 0, endUs = 0;
        uint64_t bytes = 0;
        words >> file >> startUs >> endUs >> bytes;
        if (i == 0) endUs = startUs + 100000000;
        if (i == 0) firstEnd = (endUs + 999999) / 1000000;
        edited += file + " " + std::to_string(startUs) + " " + std::to_string(endUs) + " " + std::to_string(bytes) + "\n";
    }
    dir.writeFile("recordings/cam1/index.txt", edited);
    dir.writeFile("recordings/cam2/20200101T000000Z.mp4", dir.readFile("recordings/cam1/" + names[0]));
    dir.writeFile("recordings/cam2/index.txt", "20200101T000000Z.mp4 garbage\n");
    const timeval seven[2] = {{1577836807, 0}, {1577836807, 0}};  // 2020-01-01T00:00:07Z
    ASSERT_EQ(0, ::utimes(dir.abs("recordings/cam2/20200101T000000Z.mp4").c_str(), seven));

    harness::ParentSim again;
    ASSERT_TRUE(again.start(Options())) << again.lastError();
    ASSERT_TRUE(again.sendIdentification("vantrixd", "1.2.3"));
    ASSERT_TRUE(again.waitForConsolePlain("recording every camera", Ms(15000))) << again.consolePlain();
    ASSERT_TRUE(again.sendPacket(kAsker << 4, 5, 0, ""));
    auto replies = [&](uint32_t id) {
        std::vector<std::string> texts;
        for (const std::string &line : Calls("asker.so", "write"))
            if (Field(line, "req") == std::to_string(id)) texts.push_back(Field(line, "len") == "0" ? "" : Field(line, "text"));
        return texts;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(15000));
    while ((replies(7).empty() || replies(7).back() != "" || replies(8).empty() || replies(8).back() != "") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(again.signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(again.waitExit(Ms(20000), &status));
    EXPECT_EQ(0, status) << again.stderrText();
    const std::string console = again.consolePlain();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(
                     console, "cam2/index.txt: line 1 is not \"FILE START END BYTES\": rebuilt from the files"))
        << console;
    EXPECT_EQ(0, harness::ParentSim::countOccurrences(console, "cam1/index.txt")) << console;

    const std::vector<std::string> cam1 = replies(7), cam2 = replies(8);
    ASSERT_EQ(names.size() + 1, cam1.size());
    EXPECT_EQ(0u, cam1[0].rfind("cam1/" + names[0] + " " + std::to_string(firstStart) + " " +
                                    std::to_string(firstEnd) + " ", 0))
        << cam1[0] << ": the end the index gives";
    ASSERT_EQ(2u, cam2.size());
    EXPECT_EQ(0u, cam2[0].rfind("cam2/20200101T000000Z.mp4 1577836800 1577836807 ", 0))
        << cam2[0] << ": the end the file's modification time gives";
    const std::string rebuilt = dir.readFile("recordings/cam2/index.txt");
    EXPECT_EQ(0u, rebuilt.rfind("20200101T000000Z.mp4 1577836800000000 1577836807000000 ", 0)) << rebuilt;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(rebuilt, "\n")) << rebuilt;
}

// An export request ("export CAMERA FROM TO") gives one MP4 of the range:
// the camera's segments that overlap it, remuxed one after another (their
// units a frame apart across the joins), a progress reply per segment, then
// the file's name; a range without recordings or a bad request is one
// ERROR reply. Every answer ends with the end marker.
TEST_F(RecorderTest, AnExportRequestGivesOneFileOfTheRangeWithProgressReplies) {
    struct Request {
        uint32_t id;
        const char *text;
        std::string expected;  // the start of the last reply before the end marker
    };
    const Request requests[] = {
        {20, "export cam1 0 4000000000",
         "EXPORTED .exports/cam1_19700101T000000Z_" + IsoTime(4000000000, "%Y%m%dT%H%M%SZ") + ".mp4 "},
        {21, "export cam1 2000-01-01T00:00:00Z 20000102T000000Z", "ERROR no recording of cam1"},
        {22, "export ../x 0 1", "ERROR expected"},
    };
    std::string asker = "id=0x10000\nwrite=1\nmask1=0x200\n";
    for (const Request &request : requests)
        asker += "on=packet raise class=0x2 type=0x200 source=0 req=" + std::to_string(request.id) +
                 " text=" + request.text + "\n";
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddRecorder("<recorder segmentSeconds=\"1\"/>\n");
    AddProbe("asker.so", asker);
    StartRunning();
    ASSERT_TRUE(WaitForClosed("cam1", 4, Ms(20000))) << sim.consolePlain();
    const size_t closed = static_cast<size_t>(Count("closed cam1/"));
    ASSERT_TRUE(sim.sendPacket(kAsker << 4, 5, 0, ""));
    auto replies = [&](uint32_t id) {
        std::vector<std::string> texts;
        for (const std::string &line : Calls("asker.so", "write"))
            if (Field(line, "req") == std::to_string(id))
                texts.push_back(Field(line, "len") == "0" ? "" : Field(line, "text"));
        return texts;
    };
    auto ended = [&](uint32_t id) {
        const std::vector<std::string> texts = replies(id);
        return !texts.empty() && texts.back().empty();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(30000));
    while (!std::all_of(std::begin(requests), std::end(requests), [&](const Request &r) { return ended(r.id); }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ExpectCleanStop();

    for (const Request &request : requests) {
        SCOPED_TRACE(request.text);
        std::vector<std::string> texts = replies(request.id);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ("", texts.back()) << "the end marker comes last";
        texts.pop_back();
        EXPECT_EQ(0u, texts.back().rfind(request.expected, 0)) << texts.back();
        if (request.id != 20) {
            EXPECT_EQ(1u, texts.size());
            continue;
        }
        // PROGRESS 1/N ... N/N: N the segments then, the open one included.
        const size_t total = texts.size() - 1;
        EXPECT_GE(total, closed + 1);
        for (size_t i = 0; i < total; ++i)
            EXPECT_EQ("PROGRESS " + std::to_string(i + 1) + "/" + std::to_string(total) + "\\x00", texts[i]);
        std::istringstream words(texts.back());
        std::string word, file;
        double seconds = 0;
        uint64_t bytes = 0;
        size_t segments = 0;
        words >> word >> file >> seconds >> bytes >> segments;
        EXPECT_LE(segments, total);
        EXPECT_GE(segments, total - 1) << "all but the open one, which may have no fragment yet";
        const std::string path = dir.abs("recordings/" + file);
        EXPECT_EQ(SizeOf(path), bytes);
        EXPECT_FALSE(dir.exists("recordings/" + file + ".part"));
        const Media media = Inspect(path);
        EXPECT_EQ("h264", media.codec);
        EXPECT_TRUE(media.firstKey);
        EXPECT_EQ("", media.decodeErrors);
        EXPECT_LE(media.largestStep, 1.5 * kFrame) << "the segments joined without a gap";
        EXPECT_GE(media.smallestStep, 0.5 * kFrame);
        EXPECT_NEAR(seconds, media.duration, 0.1);
        // All the closed segments and what of the open one was in its file.
        const std::vector<std::string> names = SegmentsIn(Recordings("cam1"));
        ASSERT_GE(names.size(), total);
        double closedSeconds = 0, allSeconds = 0;
        for (size_t i = 0; i < total; ++i) {
            const double duration = Inspect(Recordings("cam1") + "/" + names[i]).duration;
            if (i + 1 < total) closedSeconds += duration;
            allSeconds += duration;
        }
        EXPECT_GE(media.duration, closedSeconds - kFrame);
        EXPECT_LE(media.duration, allSeconds + kFrame);
    }
}

// The decoding times go back in the middle of a group without a
// DISCONTINUITY (a camera whose clock was set back; here an MPEG-TS file
// of two recordings joined, the second cut after its keyframe): the rest of
// that group is dropped with one line and counted, and the next keyframe
// starts a new segment. No unit is squeezed in after the last one.
TEST_F(RecorderTest, TimestampsThatGoBackDropToTheNextKeyframeAndStartANewSegment) {
    const std::string first = dir.abs("first.ts"), second = dir.abs("second.ts"), cut = dir.abs("cut.ts");
    // 4 s, then 20 s: the file does not start again while the test runs.
    for (const std::string &part : {first, second}) {
        const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 "
                                    "-pix_fmt yuv420p -t " + std::string(part == first ? "4" : "20") +
                                    " -c:v libx264 -bf 0 -g 25 -f mpegts -y " + Quoted(part);
        ASSERT_EQ("", Shell(command)) << command;
    }
    // The second from 0.4 s on: it starts with units that are not keyframes.
    ASSERT_EQ("", Shell("ffmpeg -nostdin -loglevel error -i " + Quoted(second) +
                        " -ss 0.4 -c copy -copyinkf -f mpegts -y " + Quoted(cut)));
    ASSERT_EQ("", Shell("cat " + Quoted(first) + " " + Quoted(cut) + " > " + Quoted(dir.abs("jump.ts"))));
    dir.writeFile("cam1.xml", "<camera id=\"0x00A10000\" name=\"cam1\" url=\"jump.ts\"/>\n");
    dir.addPlugin(DVR_CAMERA_PLUGIN, "cam1.so");
    AddRecorder("<recorder segmentSeconds=\"60\"/>\n");
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("cam1: the timestamps went back ", Ms(20000))) << sim.consolePlain();
    ASSERT_TRUE(WaitForClosed("cam1", 1, Ms(10000))) << sim.consolePlain();
    const auto status = Status();
    EXPECT_GT(Number(status, "dropped_invalid"), 0u) << "the rest of the group";
    EXPECT_LT(Number(status, "dropped_invalid"), 25u) << "no more than the rest of the group";
    ExpectCleanStop();
    EXPECT_EQ(1, Count("the timestamps went back ")) << sim.consolePlain();
    EXPECT_EQ(1, Count("dropping to the next keyframe, a new segment there")) << sim.consolePlain();
    const std::vector<std::string> names = SegmentsIn(Recordings("cam1"));
    ASSERT_GE(names.size(), 2u);
    EXPECT_NEAR(4.0, Inspect(Recordings("cam1") + "/" + names[0]).duration, kFrame + 0.001) << "the first recording";
    ExpectPlayableSegments(Recordings("cam1"), 0, 2);
}

// A camera with audio (here a producer playing an MP4 file of H.264 and
// AAC in real time): every segment, the first one too, has an AAC stream
// beside its video that starts and ends with it, and both decode. A second
// recorder with audio="false" records the same video alone; a producer
// whose audio is of another codec is recorded as video only, its audio
// dropped, counted and logged once (and as it gives no picture size, the
// recorder finds it in the codec parameters). An export of the range keeps
// the audio.
TEST_F(RecorderTest, AudioIsRecordedBesideTheVideoInEverySegment) {
    const std::string clip = dir.abs("av.mp4");
    MakeAudioClip(clip, 12);
    AddProbe("cam1.so", "id=0x00A10000\nname=cam1\nfile=" + clip + "\n", "plugins", "av_producer");
    AddProbe("cam2.so", "id=0x00A20000\nname=cam2\nfile=" + clip + "\naudio_codec=0x2033504D\nno_size=1\n",
             "plugins", "av_producer");  // "MP3 "
    AddRecorder("<recorder segmentSeconds=\"4\"/>\n");
    dir.writeFile("archive.xml", "<recorder id=\"0x00B20000\" directory=\"silent\" segmentSeconds=\"4\" "
                                 "audio=\"false\"/>\n");
    dir.addPlugin(DVR_RECORDER_PLUGIN, "archive.so");
    AddProbe("asker.so", "id=0x10000\nwrite=1\nmask1=0x200\n"
                         "on=packet raise class=0x2 type=0x200 source=0 req=30 text=export cam1 0 4000000000\n");
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("av_producer cam1: end of the file", Ms(40000)) &&
                sim.waitForConsolePlain("av_producer cam2: end of the file", Ms(10000)))
        << sim.consolePlain();
    const auto status = Status();
    ASSERT_TRUE(sim.sendPacket(kAsker << 4, 5, 0, ""));
    std::vector<std::string> replies;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(30000));
    while ((replies.empty() || !replies.back().empty()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        replies.clear();
        for (const std::string &line : Calls("asker.so", "write"))
            if (Field(line, "req") == "30") replies.push_back(Field(line, "len") == "0" ? "" : Field(line, "text"));
    }
    ExpectCleanStop();

    // What the producers raised: "... V video and A audio units raised".
    auto raisedAudio = [&](const std::string &camera) {
        const std::string console = sim.consolePlain();
        const std::string needle = "av_producer " + camera + ": end of the file: ";
        const size_t at = console.find(needle);
        unsigned long video = 0, audio = 0;
        if (at == std::string::npos ||
            std::sscanf(console.c_str() + at + needle.size(), "%lu video and %lu audio", &video, &audio) != 2)
            ADD_FAILURE() << console;
        return static_cast<uint64_t>(audio);
    };
    const uint64_t cam1Audio = raisedAudio("cam1"), cam2Audio = raisedAudio("cam2");
    EXPECT_GT(cam1Audio, 500u) << "12 s of 48 kHz AAC";
    EXPECT_EQ(0u, Number(status, "dropped_backlog") + Number(status, "dropped_disk") + Number(status, "dropped_invalid"));
    EXPECT_GE(Number(status, "audio_dropped"), cam2Audio) << "every audio unit of the other codec";
    EXPECT_LE(Number(status, "audio_dropped"), cam2Audio + 4) << "of cam1 only what is before its first keyframe";
    EXPECT_GT(Number(status, "audio_written"), cam1Audio - 4 * 47) << "all but the open segment's";
    EXPECT_LE(Number(status, "audio_written"), cam1Audio);
    EXPECT_EQ(1, Count("dropping audio units of producer 00A20000: codec \"MP3 \" is not AAC")) << sim.consolePlain();
    EXPECT_EQ(1, Count("dropping audio units")) << "once, and only for that producer\n" << sim.consolePlain();

    ExpectPlayableSegments(Recordings("cam1"), 4, 3);
    ExpectAudioBesideVideo(Recordings("cam1"), 3);
    // All of the file's audio is in the segments, but for a frame or two at
    // each end of the recording.
    double audioSeconds = 0;
    for (const std::string &name : SegmentsIn(Recordings("cam1")))
        for (const StreamTimes &stream : StreamsOf(Recordings("cam1") + "/" + name))
            if (stream.type == "audio") audioSeconds += stream.end - stream.start;
    EXPECT_NEAR(12.0, audioSeconds, 3 * kAacFrame + kFrame);

    // The export: "EXPORTED .exports/FILE ...", then the end marker.
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ("", replies.back());
    std::istringstream words(replies[replies.size() - 2]);
    std::string word, exported;
    words >> word >> exported;
    ASSERT_EQ("EXPORTED", word) << replies[replies.size() - 2];
    const std::string path = dir.abs("recordings/" + exported);
    EXPECT_EQ("", Inspect(path).decodeErrors);
    const std::vector<StreamTimes> streams = StreamsOf(path);
    ASSERT_EQ(2u, streams.size()) << "the export has the audio too";
    for (const StreamTimes &stream : streams) {
        SCOPED_TRACE(stream.type);
        EXPECT_TRUE(stream.rising);
        EXPECT_GT(stream.end - stream.start, 7.5) << "at least the two closed segments";
    }
    EXPECT_NEAR(streams[0].end, streams[1].end, 2 * kAacFrame + 0.001) << "the audio stays with its video";
    const StreamTimes &exportedAudio = streams[0].type == "audio" ? streams[0] : streams[1];
    EXPECT_LE(exportedAudio.largestStep, 1.5 * kAacFrame + 0.001) << "the segments' audio joined without a gap";

    for (const std::string &folder : {Recordings("cam2"), dir.abs("silent/cam1"), dir.abs("silent/cam2")}) {
        SCOPED_TRACE(folder);
        ExpectPlayableSegments(folder, 4, 3);
        for (const std::string &name : SegmentsIn(folder)) {
            const std::vector<StreamTimes> streams = StreamsOf(folder + "/" + name);
            ASSERT_EQ(1u, streams.size()) << name << ": video only";
            EXPECT_EQ("video", streams[0].type);
        }
    }
}

// Killed in the middle of a segment, the file ends at a whole fragment that
// holds both streams up to about the same time, and both decode. The
// camera's audio comes 100 ms behind its video (more than two frames): the
// segment still has it from its start.
TEST_F(RecorderTest, AKilledCoreLeavesASegmentWhoseAudioAndVideoPlayToItsLastFragment) {
    const std::string clip = dir.abs("av.mp4");
    MakeAudioClip(clip, 12);
    AddProbe("cam1.so", "id=0x00A10000\nname=cam1\nfile=" + clip + "\naudio_delay_ms=100\n", "plugins",
             "av_producer");
    AddRecorder("<recorder segmentSeconds=\"60\"/>\n");
    StartRunning();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(20000));
    while (SegmentsIn(Recordings("cam1")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, SegmentsIn(Recordings("cam1")).size()) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // a few fragments of real time
    ASSERT_TRUE(sim.signal(SIGKILL));
    EXPECT_EQ(-SIGKILL, WaitExit(Ms(10000)));

    const std::string file = Recordings("cam1") + "/" + SegmentsIn(Recordings("cam1")).at(0);
    EXPECT_EQ("", Inspect(file).decodeErrors) << "the file ends at a whole fragment";
    const std::vector<StreamTimes> streams = StreamsOf(file);
    ASSERT_EQ(2u, streams.size());
    for (const StreamTimes &stream : streams) {
        SCOPED_TRACE(stream.type);
        EXPECT_GE(stream.end - stream.start, 1.5) << "fragments reach the file as they are made";
        EXPECT_TRUE(stream.rising);
    }
    EXPECT_NEAR(streams[0].end, streams[1].end, 0.1 + 2 * kFrame) << "the fragments hold both streams, the audio "
                                                                     "up to the 100 ms it is behind";
    EXPECT_NEAR(streams[0].start, streams[1].start, kAacFrame + 0.001) << "the audio from the segment's start";
}

// Each camera's recording state on the bus, one flat JSON object naming the
// camera first: recording from its first segment on, and at every segment
// that closes the newest one with what is on disk then: the bytes of the
// closed ones (the new one is still empty), and the segments with the new one.
TEST_F(RecorderTest, EveryClosedSegmentRaisesTheCamerasStateWithWhatIsOnDisk) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    AddCamera(server, "cam1", 0x00A10000u);
    AddRecorder("<recorder segmentSeconds=\"2\"/>\n");
    AddProbe("watch.so", "id=0x10000\nwrite=1\nmask3=0x400\n");
    StartRunning();
    ASSERT_TRUE(WaitForClosed("cam1", 3, Ms(30000))) << sim.consolePlain();
    // The state of the third closed segment: the one of the start and three more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    while (StatesOf(Calls("watch.so", "write"), kRecorder).size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto status = Status();
    ExpectCleanStop();

    const std::vector<StateEvent> states = StatesOf(Calls("watch.so", "write"), kRecorder);
    ASSERT_GE(states.size(), 4u);
    for (const StateEvent &state : states) {
        SCOPED_TRACE(state.payload);
        ASSERT_TRUE(state.parsed) << "a zero-terminated flat JSON object";
        ASSERT_FALSE(state.fields.empty());
        EXPECT_EQ("camera", state.fields.front().first) << "the camera first";
        EXPECT_EQ("cam1", state.Text("camera"));
        EXPECT_TRUE(state.Flag("recording"));
        EXPECT_FALSE(state.Has("closed")) << "only the last state, raised at Close";
    }
    // Recording starts: one segment, empty yet, none closed.
    EXPECT_FALSE(states.front().Has("lastSegment")) << states.front().payload;
    EXPECT_EQ(0, states.front().Number("diskBytes"));
    EXPECT_EQ(1, states.front().Number("segments"));
    const std::vector<std::string> names = SegmentsIn(Recordings("cam1"));
    std::string previous;
    size_t cuts = 0;
    for (size_t i = 1; i < states.size(); ++i) {
        const StateEvent &state = states[i];
        SCOPED_TRACE(state.payload);
        const std::string last = state.Text("lastSegment");
        ASSERT_EQ(0u, last.rfind("cam1/", 0)) << "FOLDER/FILE";
        const std::string file = last.substr(5);
        ASSERT_NE(names.end(), std::find(names.begin(), names.end(), file)) << "on disk";
        ASSERT_GE(file, previous) << "the newest closed segment";
        // The segments up to it are closed, and their files as they were then.
        uint64_t closedBytes = 0, closed = 0;
        for (const std::string &name : names)
            if (name <= file) {
                closedBytes += SizeOf(Recordings("cam1") + "/" + name);
                ++closed;
            }
        EXPECT_EQ(closed + 1, state.Number("segments")) << "the closed ones and the one being written";
        if (file != previous) {
            ++cuts;
            EXPECT_EQ(closedBytes, state.Number("diskBytes")) << "raised as it closed: the next one is empty";
        } else {
            // An interval's state between two cuts: the open one partly written.
            const auto next = std::upper_bound(names.begin(), names.end(), file);
            ASSERT_NE(names.end(), next);
            EXPECT_GE(state.Number("diskBytes"), closedBytes);
            EXPECT_LE(state.Number("diskBytes"), closedBytes + SizeOf(Recordings("cam1") + "/" + *next));
        }
        previous = file;
    }
    EXPECT_GE(cuts, 3u);
    EXPECT_GE(Number(status, "states"), 4u);
    EXPECT_EQ(0u, Number(status, "states_refused"));
}

}  // namespace

// The camera plugin (plugins/camera) in the real core: copies of camera.so
// read a real RTSP server (tools/rtsp-server) or a real H.264 file, and
// probe consumers record the video units they are given.
#include "core_test.h"
#include "rtsp_server.h"

// The camera's masking of secrets, compiled from the plugin's own source.
#include "../plugins/camera/shown.h"

#include <dvrcore/video_stream.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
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
// A consumer of video and audio: DVR_VIDEO_MASK | DVR_AUDIO_MASK.
const char *const kAudioConsumer = "id=0x30000\nwrite=1\nmask0=0x02000300\n";

// One Write the probe recorded: the event's fields and the unit's header,
// rebuilt from the first 200 payload bytes the probe keeps.
struct Unit {
    uint32_t sourceId = 0;
    bool streamStart = false;
    bool valid = false;  // dvr_video_unit_of accepted the payload
    // Stays all zero when the payload is refused, so key(), parameters() and discontinuity() are
    // then false.
    dvr_video_unit header{};
    std::vector<uint8_t> head;  // the payload bytes after the header that the record holds

    bool key() const { return header.flags & DVR_VIDEO_FLAG_KEYFRAME; }
    bool parameters() const { return header.flags & DVR_VIDEO_FLAG_PARAMETERS; }
    bool discontinuity() const { return header.flags & DVR_VIDEO_FLAG_DISCONTINUITY; }
    // The conversion to double comes first, so a large timestamp cannot overflow in the
    // multiplication. With a time base of 1/90000, 3600 ticks give 0.04 s, one frame at 25 per
    // second.
    double seconds(int64_t t) const { return double(t) * header.timeBaseNum / header.timeBaseDen; }
};

// The probe writes printable bytes as they are and every other byte (and
// the backslash) as \xHH.
std::vector<uint8_t> Unescape(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound needs all four characters of an escape to be present. An escape cut off at the
        // end of the record is taken as plain characters instead of being read past the end.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i + 2, 2), nullptr, 16)));
            // Together with the loop's own increment this steps over the four characters of the
            // escape.
            i += 3;
        } else {
            bytes.push_back(static_cast<uint8_t>(text[i]));
        }
    }
    return bytes;
}

Unit ParseUnit(const std::string &line) {
    Unit unit;
    // Base 16 accepts the number with or without a 0x prefix. A field that is not a number makes
    // stoul throw, which fails the test.
    unit.sourceId = static_cast<uint32_t>(std::stoul(Field(line, "src"), nullptr, 16));
    unit.streamStart = Field(line, "start") == "1";
    const uint32_t length = static_cast<uint32_t>(std::stoul(Field(line, "len")));
    std::string text = Field(line, "text");
    // The mark has to go before unescaping, or its three dots would count as payload bytes.
    if (length > 200 && text.size() >= 3) text.resize(text.size() - 3);  // the probe's "..."
    std::vector<uint8_t> payload = Unescape(text);
    // The count of bytes really recorded is kept before the padding below, so that head never
    // includes invented zeros.
    const size_t known = payload.size();
    // The header check is told the full length, so the buffer must be that long. A unit of 5000
    // bytes with 200 recorded gets 4800 zeros, which only stand in for data the probe left out.
    payload.resize(std::max<size_t>(length, known));
    if (const dvr_video_unit *header = dvr_video_unit_of(payload.data(), length)) {
        unit.valid = true;
        // The header pointer leads into the local payload buffer, so the header is copied before
        // the function returns.
        unit.header = *header;
        if (known > header->headerSize) unit.head.assign(payload.begin() + header->headerSize, payload.begin() + known);
    }
    return unit;
}

// One audio unit a probe recorded, rebuilt as ParseUnit rebuilds a video one.
struct AudioUnit {
    uint32_t sourceId = 0;
    size_t index = 0;    // of the Write among the consumer's Writes
    bool valid = false;  // dvr_audio_unit_of accepted the payload
    dvr_audio_unit header{};
    std::vector<uint8_t> head;  // the payload bytes after the header that the record holds
};

bool IsAudio(const std::string &line) {
    return Field(line, "class") == "0x1" && Field(line, "type") == "0x200";
}

// The audio units of `source` a consumer was given, in order.
std::vector<AudioUnit> AudioUnitsOf(const std::vector<std::string> &writes, uint32_t source) {
    std::vector<AudioUnit> units;
    for (size_t i = 0; i < writes.size(); ++i) {
        const std::string &line = writes[i];
        if (!IsAudio(line)) continue;
        AudioUnit unit;
        unit.index = i;
        unit.sourceId = static_cast<uint32_t>(std::stoul(Field(line, "src"), nullptr, 16));
        if (unit.sourceId != source) continue;
        const uint32_t length = static_cast<uint32_t>(std::stoul(Field(line, "len")));
        std::string text = Field(line, "text");
        if (length > 200 && text.size() >= 3) text.resize(text.size() - 3);  // the probe's "..."
        std::vector<uint8_t> payload = Unescape(text);
        const size_t known = payload.size();
        payload.resize(std::max<size_t>(length, known));
        if (const dvr_audio_unit *header = dvr_audio_unit_of(payload.data(), length)) {
            unit.valid = true;
            unit.header = *header;
            if (known > header->headerSize)
                unit.head.assign(payload.begin() + header->headerSize, payload.begin() + known);
        }
        units.push_back(unit);
    }
    return units;
}

// The units a consumer probe was given, in order; only those of `source`
// when it is not 0.
std::vector<Unit> UnitsOf(const std::vector<std::string> &writes, uint32_t source = 0) {
    std::vector<Unit> units;
    for (const std::string &line : writes) {
        if (Field(line, "class") != "0x1" || IsAudio(line)) continue;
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
    // The units must come from one source, since the sequence numbers of two cameras interleave.
    // EXPECT is used throughout, so one bad unit does not hide the later ones. Callers judge the
    // returned gap count themselves: a healthy run wants 0, a throttled one at least 1.
    int gaps = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit &unit = units[i];
        SCOPED_TRACE("unit " + std::to_string(i) + ": " + Describe(unit));
        EXPECT_TRUE(unit.valid);
        EXPECT_EQ(codec, unit.header.codec);
        // Comparing the two flags catches both errors: a keyframe that does not open a run, and a
        // run opened by something else.
        EXPECT_EQ(unit.key(), unit.streamStart) << "a keyframe, and only a keyframe, opens a run";
        EXPECT_EQ(unit.key(), unit.parameters()) << "every keyframe carries the codec parameters";
        EXPECT_EQ(unit.parameters(), unit.header.extradataSize > 0);
        // The first unit has no predecessor to compare with, and it need not be marked
        // DISCONTINUITY.
        if (i == 0) {
            EXPECT_TRUE(unit.key()) << "the first unit is a keyframe";
            continue;
        }
        const uint32_t previous = units[i - 1].header.sequence;
        // Strictly greater, so a unit delivered twice fails here as well as one delivered out of
        // order.
        EXPECT_GT(unit.header.sequence, previous);
        // For example, 41 followed by 67 is one gap, and unit 67 must be a marked keyframe. The
        // reverse is not required: a marked unit without a gap passes, as when a file starts its
        // second pass.
        if (unit.header.sequence != previous + 1) {
            ++gaps;
            EXPECT_TRUE(unit.key() && unit.discontinuity()) << "after a gap a whole group starts, marked";
        }
    }
    return gaps;
}

// Indexes of the units marked DISCONTINUITY.
std::vector<size_t> Discontinuities(const std::vector<Unit> &units) {
    // Indexes are returned instead of units so that callers can look at the unit before a marked
    // one.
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
        // The url takes the whole rest of the text, because it may itself contain spaces or equals
        // signs. In "state=streaming url=file:a b", state ends at the space and url becomes
        // "file:a b".
        const size_t end = key == "url" ? std::string::npos : text.find(' ', equals);
        values[key] = text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        // The value just stored was the last one. Without this exit, adding 1 to npos would wrap
        // to 0 and parsing would start over for ever.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return values;
}

std::string Text(const std::map<std::string, std::string> &status, const std::string &key) {
    const auto it = status.find(key);
    // A missing key gives a readable text that equals no expected value, so the failure message
    // names the key.
    return it == status.end() ? "(no " + key + ")" : it->second;
}

uint64_t Number(const std::map<std::string, std::string> &status, const std::string &key) {
    const auto it = status.find(key);
    // A missing counter becomes the largest 64-bit value, so a comparison with an expected 0 or 1
    // cannot pass by accident.
    return it == status.end() ? ~0ull : std::stoull(it->second);
}

// A loopback TCP port nothing listens on (taken and given back).
int ClosedPort() {
    // The address below leaves the port at 0, so bind makes the kernel pick a free one and
    // getsockname tells which. As listen is never called and the socket is closed, a later
    // connection is refused at once instead of timing out.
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

// A camera that takes the connection and never says a word: the kernel
// accepts it into the backlog, nobody reads the request.
class SilentCamera {
public:
    // The conditions run in order: bind to port 0 lets the kernel choose, listen opens the
    // backlog, and getsockname reads the chosen port. If any step fails, port_ stays 0.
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
    // The backlog lives as long as the listening socket, so the object must outlive the camera
    // that connects to it.
    ~SilentCamera() { close(fd_); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/silent"; }
    // True once a client has connected.
    bool waitForClient(int timeoutMs) const {
        pollfd ready{fd_, POLLIN, 0};
        // A listening socket becomes readable when a connection is waiting. It is never accepted
        // here, so it stays pending and a later call is true as well. A timeout (0) and an error
        // (-1) both give false.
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
        // The attributes go into the XML as they are, so the caller supplies the quotes and any
        // escaping. The camera finds its settings by the shared stem.
        dir.writeFile(stem + ".xml", "<camera " + attributes + "/>\n");
        dir.addPlugin(DVR_CAMERA_PLUGIN, stem + ".so");
    }

    // Makes an MP4 of `seconds` at 25 frames per second in the run
    // directory, by default H.264 with a keyframe every 25 frames.
    void MakeClip(const std::string &name, int seconds, const std::string &codec = "-c:v libx264 -g 25") {
        // The call blocks until ffmpeg is done, so the clip is complete before the core starts.
        // testsrc produces RGB, hence the conversion to yuv420p. With -g 25 at 25 frames per
        // second there is a keyframe each second.
        const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 " +
                                    codec + " -pix_fmt yuv420p -t " + std::to_string(seconds) + " -y " + dir.abs(name);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    // The sizes of the video packets of a file in the run directory, as
    // FFmpeg's demuxer gives them (one a line, what follows on it ignored).
    std::vector<uint32_t> PacketSizes(const std::string &name) const {
        std::vector<uint32_t> sizes;
        const std::string command =
            "ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 " + dir.abs(name);
        FILE *output = popen(command.c_str(), "r");
        if (!output) return sizes;
        for (unsigned size = 0; sizes.size() < 100000 && std::fscanf(output, "%u%*[^\n]", &size) == 1;) sizes.push_back(size);
        pclose(output);
        return sizes;
    }

    std::vector<Unit> Units(const std::string &consumer, uint32_t source = 0) const {
        return UnitsOf(Calls(consumer, "write"), source);
    }

    // Polls the consumer's record until `done` holds (every 50 ms, until timeoutMs).
    bool WaitForUnits(const std::string &consumer, const std::function<bool(const std::vector<Unit> &)> &done,
                      int timeoutMs) const {
        // The steady clock does not move when the system time is set, so the limit holds either
        // way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The condition is tested before the deadline, so it is checked at least once and once
            // more after the last sleep. Each round parses the whole record again.
            if (done(Units(consumer))) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Sends a control packet to the camera and returns its answer.
    std::map<std::string, std::string> Status(uint32_t camera, uint32_t command = 1) {
        std::string answer;
        // Camera 0x00A10000 is addressed as 0x0A100000. Both steps use EXPECT, so without an
        // answer the map is empty and the caller's own checks fail with the missing key named.
        EXPECT_TRUE(sim.sendPacket(camera << 4, command, 0, "")) << sim.lastError();
        EXPECT_TRUE(sim.receiveMessage(answer, Ms(5000))) << "no answer to the status packet";
        return ParseStatus(answer);
    }

    // The counters the camera logged at Close.
    std::map<std::string, std::string> ClosingStatus(const std::string &name) {
        const std::string console = sim.consolePlain();
        const std::string marker = "camera " + name + ": closing: ";
        const size_t at = console.find(marker);
        // An empty map is returned when the camera has logged no closing line, so Number then
        // gives its missing value and not 0.
        if (at == std::string::npos) return {};
        const size_t end = console.find('\n', at);
        return ParseStatus(console.substr(at + marker.size(), end - at - marker.size()));
    }

    int Count(const std::string &needle) const {
        return harness::ParentSim::countOccurrences(sim.consolePlain(), needle);
    }

    // Waits (polling every 50 ms, until timeoutMs) for a whole console line
    // that contains `needle`, and gives it from the needle on.
    bool ConsoleLine(const std::string &needle, int timeoutMs, std::string *line) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (int i = 0; i < 100000; ++i) {
            const std::string console = sim.consolePlain();
            const size_t at = console.find(needle);
            const size_t end = at == std::string::npos ? at : console.find('\n', at);
            if (end != std::string::npos) {
                *line = console.substr(at, end - at);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(CameraTest, TwoCamerasGiveEveryConsumerWholeGroupsFromBothSources) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1", "cam2"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\"");
    // This camera differs on purpose: it uses UDP, and its name is not its file stem. Log lines
    // and unit headers must then say "yard", not "cam2".
    AddCamera("cam2", "id=\"0x00A20000\" name=\"yard\" url=\"" + server.url("cam2") + "\" transport=\"udp\"");
    AddProbe("rec1.so", kConsumer);
    AddProbe("rec2.so", "id=0x20000\nwrite=1\nmask0=0x02000100\n");
    StartRunning();
    // Three groups of pictures (25 units each) from each camera, for each consumer.
    for (const char *consumer : {"rec1.so", "rec2.so"}) {
        // Both cameras have to reach 75 units, so a fast one cannot cover for a stalled one.
        // EXPECT lets the second consumer be checked even when the first falls short.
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
        // An Annex B start code begins with two zero bytes, and the OR of both is zero only if
        // each of them is.
        EXPECT_EQ(0, first.head[0] | first.head[1]) << "parameters in Annex B form, from a start code";
        size_t keys = 0, timed = 0;
        int64_t firstPts = 0, lastPts = 0;
        for (const Unit &unit : units) {
            EXPECT_STREQ(camera.name, unit.header.source);
            EXPECT_EQ(1u, unit.header.timeBaseNum);
            EXPECT_EQ(90000u, unit.header.timeBaseDen);
            EXPECT_EQ(640, unit.header.width);
            EXPECT_EQ(360, unit.header.height);
            // The bound is 1.5e15 microseconds, which a time counted from boot or from the start
            // of the stream would not reach. The ll suffix keeps the product in 64 bits.
            EXPECT_GT(unit.header.wallClockUs, 1500000000ll * 1000000);
            keys += unit.key();
            // A unit without a timestamp still counts as a unit and as a keyframe, but must stay
            // out of the rate below.
            if (unit.header.pts == DVR_VIDEO_NO_TIMESTAMP) continue;
            if (timed++ == 0) firstPts = unit.header.pts;
            // The maximum is taken because presentation times need not rise in delivery order when
            // frames are reordered.
            lastPts = std::max(lastPts, unit.header.pts);
        }
        EXPECT_GE(keys, 3u) << "a keyframe every 25 units";
        // The server sends 25 frames a second: every one of them arrives.
        ASSERT_GT(lastPts, firstPts);
        // The number of intervals is one less than the number of timed units: 75 units at 25 per
        // second span 74 intervals, or 2.96 s. The limit of 20 leaves room for some units without
        // a timestamp.
        EXPECT_GE((timed - 1) / first.seconds(lastPts - firstPts), 20.0);
        // The other consumer was given the same units.
        const std::vector<Unit> other = Units("rec2.so", camera.id);
        // The two records may end at different units when the core stops, so only their common
        // length is compared.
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
    // One pass has 75 units, so 100 units reach 25 into the second pass.
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 100; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<Unit> units = Units("rec.so", kCam1);
    ASSERT_GE(units.size(), 100u);
    // No gaps are expected even across the loop: the sequence numbers go on while the timestamps
    // start again.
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
        // Unit 50 is due 2.0 s after the first and may not be raised before 1.995 s. Only the
        // early side is checked, since a busy machine can make any unit late.
        const double due = units[i].seconds(units[i].header.dts - units[0].header.dts);
        const double raised = (units[i].header.wallClockUs - units[0].header.wallClockUs) / 1e6;
        ASSERT_GE(raised, due - 0.005) << Describe(units[i]);
    }
    // 75 units of 0.04 s make 3.0 s. A loop that restarted right after raising unit 74 would come
    // about one frame too early.
    const double pass = (units[75].header.wallClockUs - units[0].header.wallClockUs) / 1e6;
    EXPECT_GE(pass, 3.0 - 0.005) << "the second pass follows the whole first one";
    // Stream copy: the demuxer's packets, one unit each, in file order.
    const std::vector<uint32_t> sizes = PacketSizes("clip.mp4");
    // This has to hold before the loop below, which indexes the list modulo 75.
    ASSERT_EQ(75u, sizes.size());
    // Unit 80 is compared with packet 5, so the second pass is checked against the same file.
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(sizes[i % 75], units[i].header.dataSize) << i;
}

TEST_F(CameraTest, AStreamThatEndsBetweenADelimiterAndItsSlicesRaisesNoUnitWithoutAPicture) {
    // An Annex B stream whose every picture starts with an access unit
    // delimiter and that ends with one more delimiter, as a camera's stream
    // cut between a delimiter and its slices ends: the demuxer gives that
    // delimiter (6 bytes) as a packet of its own, at each pass's end.
    const std::string raw = dir.abs("clip.h264");
    std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                          "-g 25 -bf 0 -x264-params aud=1 -pix_fmt yuv420p -t 1 -y " + raw;
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    {
        std::FILE *file = std::fopen(raw.c_str(), "ab");
        ASSERT_NE(nullptr, file);
        const unsigned char delimiter[] = {0, 0, 0, 1, 0x09, 0xF0};
        ASSERT_EQ(sizeof delimiter, std::fwrite(delimiter, 1, sizeof delimiter, file));
        ASSERT_EQ(0, std::fclose(file));
    }
    // The raw stream's time base is 1/1200000: 48000 a picture at 25 a second.
    command = "ffmpeg -nostdin -loglevel quiet -i " + raw +
              " -c copy -bsf:v setts=pts=N*48000:dts=N*48000 -f mpegts -y " + dir.abs("clip.ts");
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    const std::vector<uint32_t> sizes = PacketSizes("clip.ts");
    ASSERT_EQ(26u, sizes.size());
    ASSERT_EQ(6u, sizes.back()) << "the fixture ends with a delimiter of its own";

    AddCamera("clip", "id=\"0x00A10000\" url=\"file:clip.ts\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 60; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // Every unit is one of the 25 pictures, in order, pass after pass.
    const std::vector<Unit> units = Units("rec.so", kCam1);
    ASSERT_GE(units.size(), 60u);
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_EQ(sizes[i % 25], units[i].header.dataSize) << "unit " << i << ": " << Describe(units[i]);
    EXPECT_EQ(0, ExpectWholeGroups(units));
    const std::vector<size_t> restarts = Discontinuities(units);
    ASSERT_GE(restarts.size(), 2u);
    EXPECT_EQ(25u, restarts[0]);
    EXPECT_EQ(50u, restarts[1]);
    // The delimiter of each pass's end is counted, and said once.
    const auto closing = ClosingStatus("clip");
    EXPECT_GE(Number(closing, "dropped.noPicture"), 2u) << sim.consolePlain();
    EXPECT_EQ(Number(closing, "read"), Number(closing, "raised") + Number(closing, "dropped")) << sim.consolePlain();
    EXPECT_EQ(1, Count("camera clip: the stream ended before the slices of a picture: its first 6 bytes (no slice) "
                       "were dropped"))
        << sim.consolePlain();
}

TEST_F(CameraTest, H265IsPassedOnAndOtherCodecsAreRefusedByName) {
    MakeClip("hevc.mp4", 2, "-c:v libx265 -x265-params log-level=error:keyint=25");
    MakeClip("mpeg4.mp4", 1, "-c:v mpeg4");
    // This url is an absolute path and the next a bare relative name, both without the file:
    // scheme, so these forms are exercised too.
    AddCamera("hevc", "id=\"0x00A10000\" url=\"" + dir.abs("hevc.mp4") + "\"");
    AddCamera("mpeg4", "id=\"0x00A20000\" url=\"mpeg4.mp4\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    // The refusal does not depend on how far the other camera has got, so the test waits for it
    // separately before stopping.
    ASSERT_TRUE(sim.waitForConsolePlain(
        "camera mpeg4: lost mpeg4.mp4: the video is mpeg4, not H.264 or H.265: not taken; reconnecting", Ms(10000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<Unit> units = Units("rec.so");
    // The total equals the count from the first camera only if no other source raised anything.
    EXPECT_EQ(units.size(), CountFrom(units, kCam1)) << "nothing from the MPEG-4 camera";
    EXPECT_EQ(0, ExpectWholeGroups(units, DVR_VIDEO_CODEC_H265));
    const std::vector<uint32_t> sizes = PacketSizes("hevc.mp4");
    ASSERT_GE(sizes.size(), 30u);
    // The clip has 50 frames, so the first 30 units all lie in the first pass and need no modulo.
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(sizes[i], units[i].header.dataSize) << i;
    // The codec is refused before a single unit is counted as read. A missing closing line would
    // fail here too.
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
    // Every problem names the settings file by its full path.
    auto at = [&](const std::string &stem) { return dir.abs(stem + ".xml"); };
    const std::vector<Row> rows = {
        {"nofile", "-", "no settings file " + at("nofile") + " (No such file or directory): key id unknown",
         kLoadRefused},
        {"badxml", "<camera id=\"0x00B10000\" url=", at("badxml") + ": bad XML", kLoadRefused},
        {"badroot", "<cameras id=\"0x00B20000\"/>", at("badroot") + ": the root element is <cameras>, not <camera>",
         kLoadRefused},
        {"noid", "<camera" + url + "/>", at("noid") + ": key id: missing", kLoadRefused},
        {"badid", "<camera id=\"cam\"/>", at("badid") + ": key id: 'cam' is not a plugin identifier", kLoadRefused},
        {"nourl", "<camera id=\"0x00B30000\"/>", at("nourl") + ": key url: missing", kOpenFailed},
        {"httpurl", "<camera id=\"0x00B40000\" url=\"http://127.0.0.1/x\"/>",
         at("httpurl") + ": key url: 'http://127.0.0.1/x': scheme 'http' is not rtsp, rtsps or file", kOpenFailed},
        {"nohost", "<camera id=\"0x00B50000\" url=\"rtsp:///x\"/>",
         at("nohost") + ": key url: 'rtsp:///x' has no host", kOpenFailed},
        {"nofileurl", "<camera id=\"0x00B60000\" url=\"/nonexistent/clip.mp4\"/>",
         at("nofileurl") + ": key url: '/nonexistent/clip.mp4': No such file or directory", kOpenFailed},
        {"transport", "<camera id=\"0x00B70000\" transport=\"sctp\"" + url + "/>",
         at("transport") + ": key transport: 'sctp' is not tcp or udp", kOpenFailed},
        {"timeout", "<camera id=\"0x00B80000\" timeout=\"0\"" + url + "/>",
         at("timeout") + ": key timeout: '0' is not a number of seconds", kOpenFailed},
        {"backoff", "<camera id=\"0x00B90000\" reconnectMax=\"soon\"" + url + "/>",
         at("backoff") + ": key reconnectMax: 'soon' is not a number of seconds", kOpenFailed},
        {"unknown", "<camera id=\"0x00BA0000\" colour=\"red\"" + url + "/>",
         at("unknown") + ": key colour: unknown key", kOpenFailed},
        {"longname", "<camera id=\"0x00BB0000\" name=\"a-name-longer-than-thirty-one-bytes\"" + url + "/>",
         at("longname") + ": key name: 'a-name-longer-than-thirty-one-bytes' is not 1 to 31", kOpenFailed},
        {"audio", "<camera id=\"0x00BD0000\" audio=\"yes\"" + url + "/>",
         at("audio") + ": key audio: 'yes' is not true or false", kOpenFailed},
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
    // Kept apart from the credentials so that the masked url expected in the status can be built
    // from the same text.
    const std::string gonePath = "127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    AddCamera("gone", "id=\"0x00A20000\" url=\"rtsp://viewer:secret@" + gonePath + "\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(sim.waitForConsolePlain("camera gone: lost ", Ms(10000)));
    // This snapshot comes before the status request. Units raised in between can only push the
    // counters up, hence the "at least" comparisons below.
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
    // The three numbers come from one answer, so they must add up exactly even though the camera
    // goes on reading. With 40 read and 3 dropped, raised has to be 37.
    EXPECT_EQ(Number(first, "read"), Number(first, "raised") + dropped) << "every unit read is raised or dropped";
    EXPECT_EQ(0u, Number(first, "outages"));
    EXPECT_GE(Number(second, "read"), Number(first, "read"));
    EXPECT_EQ("reconnecting", Text(gone, "state"));
    EXPECT_EQ("rtsp://viewer:***@" + gonePath, Text(gone, "url")) << "no password in the status";
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("secret")) << "nor in the log";
    // The camera has never been connected and keeps retrying, yet this is a single outage: the
    // counter follows outages, not failed attempts.
    EXPECT_EQ(1u, Number(gone, "outages"));
    EXPECT_EQ(0u, Number(gone, "read"));
    // At Close the same counters go to the log.
    const auto closing = ClosingStatus("clip");
    // The counters only grow, so the closing values cannot be below those of the last answer.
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

TEST_F(CameraTest, WhileTheVideoIsThrottledItsAudioIsDroppedWithItAndResumesMarked) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"}, {"--audio", "aac"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\"");
    AddProbe("rec.so", kAudioConsumer);
    dir.addPlugin(DVR_SIM_BALLAST, "dvr-sim-ballast.so");
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 30; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_TRUE(sim.sendPacket(kBallast << 4, 1, 0, ""));  // 200 MiB resident
    ASSERT_TRUE(sim.waitForConsolePlain("available system memory is low, throttling video", Ms(10000)))
        << sim.consolePlain();
    uint64_t throttled = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    for (int i = 0; i < 1000 && throttled == 0; ++i) {
        throttled = Number(Status(kCam1), "dropped.throttled");
        if (throttled != 0 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(throttled, 0u) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // audio read while the video is dropped
    ASSERT_TRUE(sim.sendPacket(kBallast << 4, 2, 0, ""));  // and back
    const size_t before = Units("rec.so").size();
    ASSERT_TRUE(WaitForUnits("rec.so", [&](const std::vector<Unit> &units) { return units.size() >= before + 50; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<std::string> writes = Calls("rec.so", "write");
    const std::vector<AudioUnit> audio = AudioUnitsOf(writes, kCam1);
    ASSERT_GE(audio.size(), 20u);
    // Where the video resumed after a gap: the writes of its marked keyframes.
    std::vector<size_t> resumed;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (Field(writes[i], "class") != "0x1" || IsAudio(writes[i])) continue;
        if (ParseUnit(writes[i]).discontinuity()) resumed.push_back(i);
    }
    ASSERT_FALSE(resumed.empty()) << "the video resumed with a marked keyframe";
    int gaps = 0;
    for (size_t i = 1; i < audio.size(); ++i) {
        SCOPED_TRACE("audio seq " + std::to_string(audio[i].header.sequence));
        const bool gap = audio[i].header.sequence != audio[i - 1].header.sequence + 1;
        const bool marked = (audio[i].header.flags & DVR_AUDIO_FLAG_DISCONTINUITY) != 0;
        EXPECT_EQ(gap, marked) << "DISCONTINUITY on the first audio unit after a gap, and only there";
        EXPECT_GT(audio[i].header.sequence, audio[i - 1].header.sequence);
        if (!gap) continue;
        ++gaps;
        bool videoResumedBetween = false;
        for (const size_t at : resumed) videoResumedBetween |= audio[i - 1].index < at && at < audio[i].index;
        EXPECT_TRUE(videoResumedBetween) << "audio comes back with the video, not before it";
    }
    EXPECT_GE(gaps, 1);
    const auto closing = ClosingStatus("cam1");
    EXPECT_GE(Number(closing, "audio.dropped"), 20u) << "the audio of the dropped groups";
    EXPECT_EQ(Number(closing, "audio.read"), Number(closing, "audio.raised") + Number(closing, "audio.dropped"));
    EXPECT_EQ(Number(closing, "read"), Number(closing, "raised") + Number(closing, "dropped"));
}

TEST(CameraTestShown, SecretsInUrlsAndMessagesAreMasked) {
    struct Row {
        const char *text;
        const char *shown;
    };
    const Row urls[] = {
        // user-info: the password only; a user alone is not a secret
        {"rtsp://viewer:secret@192.168.1.64:554/stream1", "rtsp://viewer:***@192.168.1.64:554/stream1"},
        {"rtsp://viewer@192.168.1.64/stream1", "rtsp://viewer@192.168.1.64/stream1"},
        {"rtsp://192.168.1.64:554/stream1", "rtsp://192.168.1.64:554/stream1"},
        {"rtsp://admin:p@ss:w0rd@cam.local/live", "rtsp://admin:***@cam.local/live"},  // the last '@' ends it
        {"rtsp://admin:secret@cam.local", "rtsp://admin:***@cam.local"},                // no path
        {"rtsp://cam.local/a@b", "rtsp://cam.local/a@b"},                                // '@' in the path
        // query parameters: secret names, any case, '&' or ';'
        {"rtsp://cam/live?user=admin&password=hunter2", "rtsp://cam/live?user=admin&password=***"},
        {"rtsp://cam/live?channel=1&PassWord=hunter2&subtype=0", "rtsp://cam/live?channel=1&PassWord=***&subtype=0"},
        {"rtsp://cam/live?pwd=a;token=b;auth=c;key=d", "rtsp://cam/live?pwd=***;token=***;auth=***;key=***"},
        {"rtsp://cam/live?passwd=a&pass=b&secret=c&api_key=d&access_token=e&authkey=f",
         "rtsp://cam/live?passwd=***&pass=***&secret=***&api_key=***&access_token=***&authkey=***"},
        {"rtsp://cam/live?keyframe=1&monkey=2&channel=3", "rtsp://cam/live?keyframe=1&monkey=2&channel=3"},
        {"rtsp://cam/live?password=&x=1", "rtsp://cam/live?password=***&x=1"},  // even an empty one
        {"rtsp://cam/live?password", "rtsp://cam/live?password"},              // a flag, no value
        {"rtsp://u:p@cam/live?password=x#frag", "rtsp://u:***@cam/live?password=***#frag"},
        {"rtsp://cam?token=abc", "rtsp://cam?token=***"},  // query straight after the host
        // not URLs: as they are
        {"file:clip.mp4", "file:clip.mp4"},
        {"clips/a:b@c.mp4", "clips/a:b@c.mp4"},
    };
    for (const Row &row : urls) EXPECT_EQ(row.shown, camera::Shown(row.text)) << row.text;

    const Row messages[] = {
        // FFmpeg's options on its own transports are dropped
        {"Connection to tcp://127.0.0.1:554?timeout=0 failed: Connection refused",
         "Connection to tcp://127.0.0.1:554 failed: Connection refused"},
        {"bind to udp://0.0.0.0:5000?localport=5000&buffer_size=1 failed", "bind to udp://0.0.0.0:5000 failed"},
        // every URL in the text, wherever it stands, ends at a space or a quote
        {"Opening 'rtsp://a:b@h/x?password=c' for reading", "Opening 'rtsp://a:***@h/x?password=***' for reading"},
        {"from rtsp://a:b@h/x to rtsps://c:d@i/y?token=e.", "from rtsp://a:***@h/x to rtsps://c:***@i/y?token=***"},
        {"method DESCRIBE failed: 401 Unauthorized", "method DESCRIBE failed: 401 Unauthorized"},
        {"", ""},
        {"://", "://"},
    };
    for (const Row &row : messages) EXPECT_EQ(row.shown, camera::ShownMessage(row.text)) << row.text;
}

TEST_F(CameraTest, ACameraIsBackOnlyWhenAUnitArrives) {
    // cam1 streams, then sends nothing for 8 s on an open, answering
    // connection; mute answers RTSP and never sends a unit. Both answer
    // every reconnection's handshake.
    RtspServer stalling, silent;
    ASSERT_TRUE(stalling.start({"cam1"}, {"--stall-at", "2", "--stall-for", "8"})) << stalling.error();
    ASSERT_TRUE(silent.start({"mute"}, {"--silent"})) << silent.error();
    const std::string quick = "\" timeout=\"1\" reconnectMax=\"1\"";
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + stalling.url("cam1") + quick);
    AddCamera("mute", "id=\"0x00A20000\" url=\"" + silent.url("mute") + quick);
    AddProbe("rec.so", kConsumer);
    StartRunning();
    std::string back;
    ASSERT_TRUE(ConsoleLine("camera cam1: back after ", Ms(40000), &back)) << sim.consolePlain();
    // Units of the stream after the stall, from its first (marked) one.
    ASSERT_TRUE(WaitForUnits("rec.so",
                             [](const std::vector<Unit> &units) {
                                 const std::vector<size_t> marked = Discontinuities(units);
                                 return !marked.empty() && units.size() - marked[0] >= 10;
                             },
                             Ms(20000)))
        << sim.consolePlain();
    const auto cam1 = Status(kCam1);
    const auto mute = Status(kCam2);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // The stall is one outage, however many handshakes answered in it.
    EXPECT_EQ(1, Count("camera cam1: lost ")) << sim.consolePlain();
    EXPECT_EQ(1, Count("camera cam1: back after ")) << sim.consolePlain();
    const double away = std::atof(back.substr(std::strlen("camera cam1: back after ")).c_str());
    EXPECT_GE(away, 5.0) << back << ": from the loss (1 s into the stall) to the first unit after it";
    EXPECT_EQ(1u, Number(cam1, "outages"));
    EXPECT_EQ(1u, Number(cam1, "reconnects"));
    EXPECT_EQ("streaming", Text(cam1, "state"));
    ExpectWholeGroups(Units("rec.so", kCam1));
    // A camera that never sends a unit never came: one outage from the start.
    EXPECT_EQ(1, Count("camera mute: lost ")) << sim.consolePlain();
    EXPECT_EQ(0, Count("camera mute: back")) << sim.consolePlain();
    EXPECT_EQ(1u, Number(mute, "outages"));
    EXPECT_EQ(0u, Number(mute, "reconnects"));
    EXPECT_EQ(0u, Number(mute, "read"));
    EXPECT_EQ("reconnecting", Text(mute, "state"));
    EXPECT_EQ(0u, CountFrom(Units("rec.so"), kCam2));
}

TEST_F(CameraTest, AtMostFourCamerasProbeAtOnceAndTheOthersWaitForATurn) {
    // Four cameras answer RTSP and never send media: each holds a turn at
    // probing until its 10-s timeout. A fifth camera (another copy of the
    // plugin) finds its server down at first and tries again every second;
    // the server comes up about 3 s into the outage, while the four probe:
    // the fifth has to wait for one of them to give its turn up.
    RtspServer silent, late;
    ASSERT_TRUE(silent.start({"m1", "m2", "m3", "m4"}, {"--silent"})) << silent.error();
    ASSERT_TRUE(late.start({"cam5"})) << late.error();
    const std::string cam5Url = late.url("cam5");
    late.stop();
    const std::string slow = "\" timeout=\"10\" reconnectMax=\"1\"";
    for (int i = 1; i <= 4; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "0x00A%X0000", i);
        AddCamera("m" + std::to_string(i),
                  std::string("id=\"") + id + "\" url=\"" + silent.url("m" + std::to_string(i)) + slow);
    }
    constexpr uint32_t kCam5 = 0x00A50000u;
    AddCamera("cam5", "id=\"0x00A50000\" url=\"" + cam5Url + slow);
    AddProbe("rec.so", kConsumer);
    StartRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(1000)));
    ASSERT_TRUE(late.start({"cam5"}, {}, 20000, late.port())) << late.error();
    std::string back;
    ASSERT_TRUE(ConsoleLine("camera cam5: back after ", Ms(40000), &back)) << sim.consolePlain();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return CountFrom(units, kCam5) > 0; },
                             Ms(20000)))
        << sim.consolePlain();
    const auto m1 = Status(kCam1);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // Without turns it would be back within a second of its server (about
    // 5 s into the outage); with them, once the first silent camera's probe
    // ran out, 10 s after the four began (when the fifth's outage began).
    const double away = std::atof(back.substr(std::strlen("camera cam5: back after ")).c_str());
    EXPECT_GE(away, 8.0) << back << ": cam5 probed while the four silent cameras did";
    EXPECT_EQ(0u, Number(m1, "read"));
    EXPECT_EQ(0, Count("camera m1: back")) << sim.consolePlain();
}

TEST_F(CameraTest, APictureSentAsSlicesWithParametersInFrontOfEachIsOneUnit) {
    // Two slices per picture, the SPS and PPS in front of each slice of a
    // keyframe: the demuxer's parser cuts such a keyframe in two packets of
    // the same time.
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"}, {"--slices", "2"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\"");
    AddProbe("rec.so", kConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so", [](const std::vector<Unit> &units) { return units.size() >= 80; },
                             Ms(20000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<Unit> units = Units("rec.so", kCam1);
    ASSERT_GE(units.size(), 80u);
    EXPECT_EQ(0, ExpectWholeGroups(units)) << "one sequence number per picture, none lost";
    std::vector<size_t> keys;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].key()) keys.push_back(i);
        if (i == 0 || units[i].header.dts == DVR_VIDEO_NO_TIMESTAMP) continue;
        EXPECT_NE(units[i - 1].header.dts, units[i].header.dts) << "two units of one picture: " << Describe(units[i]);
    }
    // A keyframe every 25 pictures, so every 25 units.
    ASSERT_GE(keys.size(), 3u);
    for (size_t k = 1; k < keys.size(); ++k)
        EXPECT_EQ(25u, keys[k] - keys[k - 1]) << "keyframe " << k << ": " << Describe(units[keys[k - 1]]) << ", "
                                              << Describe(units[keys[k]]) << " dts " << units[keys[k]].header.dts;
    // The counters agree: every unit read was raised or dropped (the one
    // held at Close among them).
    const auto closing = ClosingStatus("cam1");
    EXPECT_EQ(Number(closing, "read"), Number(closing, "raised") + Number(closing, "dropped")) << sim.consolePlain();
    EXPECT_GE(Number(closing, "raised"), units.size());
}

TEST_F(CameraTest, FfmpegMessagesAreTheCamerasOwnLinesWithoutSecretsOncePerOutage) {
    const std::string first = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string second = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string again = "\" reconnectMax=\"0.5\"";  // an attempt every 0.5 s
    AddCamera("gone", "id=\"0x00A10000\" url=\"rtsp://viewer:s3cret@" + first + "/x?channel=1&amp;password=hunter2" +
                          again);
    AddCamera("gone2", "id=\"0x00A20000\" url=\"rtsp://" + second + "/y?Token=t0ken" + again);
    AddCamera("nowhere", "id=\"0x00A30000\" url=\"rtsp://nosuch.invalid/z" + again);
    AddCamera("bad", "id=\"0x00A40000\" transport=\"sctp\" url=\"rtsp://" + first + "/x\"");  // Open fails
    AddProbe("zlog.so", "id=0x10000\nwrite=1\nmask6=0x2\n");  // every plugin's log lines
    StartRunning();
    // A resolver without a network may take its own timeouts to say no.
    for (const char *camera : {"gone", "gone2", "nowhere"})
        ASSERT_TRUE(sim.waitForConsolePlain(std::string("camera ") + camera + ": lost ", Ms(30000)))
            << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // a few more attempts each
    const auto status = Status(kCam1);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    struct Row {
        std::string line;  // the whole text of one log line
        const char *level;
    };
    const Row rows[] = {
        {"camera gone: lost rtsp://viewer:***@" + first +
             "/x?channel=1&password=***: cannot open: Connection refused; reconnecting",
         "50"},
        {"camera gone: ffmpeg tcp: Connection to tcp://" + first + " failed: Connection refused", "100"},
        {"camera gone2: lost rtsp://" + second + "/y?Token=***: cannot open: Connection refused; reconnecting", "50"},
        {"camera gone2: ffmpeg tcp: Connection to tcp://" + second + " failed: Connection refused", "100"},
    };
    const std::vector<std::string> lines = Calls("zlog.so", "write");
    for (const Row &row : rows) {
        int found = 0;
        for (const std::string &line : lines) {
            const std::string text = Field(line, "text");  // the payload, with its terminating zero as \x00
            found += (text == row.line || text == row.line + "\\x00") && Field(line, "level") == row.level;
        }
        EXPECT_EQ(1, found) << "one level-" << row.level << " line: " << row.line << "\n" << sim.consolePlain();
    }
    // The name that does not resolve is said so, by the camera and by FFmpeg.
    int unresolved = 0, resolverLines = 0;
    for (const std::string &line : lines) {
        const std::string text = Field(line, "text");
        unresolved += text.rfind("camera nowhere: lost rtsp://nosuch.invalid/z: cannot open: the host name "
                                 "nosuch.invalid does not resolve (",
                                 0) == 0;
        resolverLines += text.rfind("camera nowhere: ffmpeg tcp: Failed to resolve hostname nosuch.invalid: ", 0) == 0;
    }
    EXPECT_EQ(1, unresolved) << sim.consolePlain();
    EXPECT_EQ(1, resolverLines) << sim.consolePlain();
    const std::string everything = sim.consolePlain() + sim.stderrText();
    for (const char *hidden : {"s3cret", "hunter2", "t0ken", " @ 0x", "timeout=0"})
        EXPECT_EQ(std::string::npos, everything.find(hidden)) << hidden << "\n" << everything;
    EXPECT_EQ(std::string::npos, sim.stderrText().find("Connection to")) << "nothing of FFmpeg's on stderr";
    EXPECT_EQ("rtsp://viewer:***@" + first + "/x?channel=1&password=***", Text(status, "url"));
    EXPECT_GE(Number(ClosingStatus("gone"), "outages"), 1u);
}

// The audio units of one camera: whole, AAC with its AudioSpecificConfig,
// the rate and channels of the 440 Hz tone, rising times and sequence
// numbers, none before the camera's first (accepted) keyframe. `writes` are
// the consumer's, video and audio interleaved as delivered.
void ExpectAudioBesideVideo(const std::vector<std::string> &writes, uint32_t source, const char *name,
                            uint32_t timeBaseDen) {
    const std::vector<AudioUnit> audio = AudioUnitsOf(writes, source);
    ASSERT_GE(audio.size(), 20u);
    size_t firstKey = writes.size();
    for (size_t i = 0; i < writes.size() && firstKey == writes.size(); ++i) {
        if (Field(writes[i], "class") != "0x1" || IsAudio(writes[i])) continue;
        const Unit unit = ParseUnit(writes[i]);
        if (unit.sourceId == source && unit.key()) firstKey = i;
    }
    ASSERT_LT(firstKey, writes.size()) << "no keyframe";
    EXPECT_GT(audio.front().index, firstKey) << "audio only after the first keyframe";
    int64_t lastPts = INT64_MIN;
    size_t timed = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        const AudioUnit &unit = audio[i];
        SCOPED_TRACE("audio unit " + std::to_string(i) + " seq " + std::to_string(unit.header.sequence) + " pts " +
                     std::to_string(unit.header.pts));
        ASSERT_TRUE(unit.valid);
        EXPECT_EQ(DVR_AUDIO_CODEC_AAC, unit.header.codec);
        EXPECT_EQ(DVR_AUDIO_FLAG_PARAMETERS, unit.header.flags) << "parameters on every unit, no gap";
        EXPECT_GE(unit.header.extradataSize, 2u) << "an AudioSpecificConfig";
        ASSERT_GE(unit.head.size(), 2u);
        // object type 2 (LC), frequency index 3 (48 kHz), one channel
        EXPECT_EQ(0x11, unit.head[0]);
        EXPECT_EQ(0x88, unit.head[1]);
        EXPECT_GT(unit.header.dataSize, 0u);
        EXPECT_EQ(48000u, unit.header.sampleRate);
        EXPECT_EQ(1u, unit.header.channels);
        EXPECT_EQ(1u, unit.header.timeBaseNum);
        EXPECT_EQ(timeBaseDen, unit.header.timeBaseDen);
        EXPECT_STREQ(name, unit.header.source);
        EXPECT_GT(unit.header.wallClockUs, 1500000000ll * 1000000);
        if (i > 0) {
            EXPECT_EQ(audio[i - 1].header.sequence + 1, unit.header.sequence) << "none lost";
        }
        if (unit.header.pts == DVR_VIDEO_NO_TIMESTAMP) {
            EXPECT_EQ(0u, timed) << "only the first units may come without a time";
            continue;
        }
        ++timed;
        EXPECT_GT(unit.header.pts, lastPts) << "times rise";
        lastPts = unit.header.pts;
    }
    EXPECT_GE(timed, audio.size() / 2);
}

TEST_F(CameraTest, AnAacTrackIsRaisedBesideTheVideoOverTcpAndUdpAndOnlyToConsumersOfAudio) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1", "cam2", "cam3"}, {"--audio", "aac"})) << server.error();
    AddCamera("cam1", "id=\"0x00A10000\" url=\"" + server.url("cam1") + "\"");
    AddCamera("cam2", "id=\"0x00A20000\" url=\"" + server.url("cam2") + "\" transport=\"udp\"");
    AddCamera("cam3", "id=\"0x00A30000\" url=\"" + server.url("cam3") + "\" audio=\"false\"");
    AddProbe("rec.so", kAudioConsumer);
    AddProbe("video.so", kConsumer);  // video alone
    StartRunning();
    // Two seconds of audio (about 47 frames a second) from each camera that takes it.
    ASSERT_TRUE(WaitForUnits("rec.so",
                             [&](const std::vector<Unit> &units) {
                                 const std::vector<std::string> writes = Calls("rec.so", "write");
                                 return AudioUnitsOf(writes, kCam1).size() >= 90 &&
                                        AudioUnitsOf(writes, kCam2).size() >= 90 && CountFrom(units, 0x00A30000u) >= 50;
                             },
                             Ms(30000)))
        << sim.consolePlain();
    const auto tcp = Status(kCam1);
    const auto noAudio = Status(0x00A30000u);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<std::string> writes = Calls("rec.so", "write");
    {
        SCOPED_TRACE("tcp");
        ExpectAudioBesideVideo(writes, kCam1, "cam1", 48000);
    }
    {
        SCOPED_TRACE("udp");
        ExpectAudioBesideVideo(writes, kCam2, "cam2", 48000);
    }
    // The video is as without audio.
    EXPECT_EQ(0, ExpectWholeGroups(Units("rec.so", kCam1)));
    EXPECT_EQ(0, ExpectWholeGroups(Units("rec.so", kCam2)));
    // audio="false": no audio at all, the video as ever.
    EXPECT_TRUE(AudioUnitsOf(writes, 0x00A30000u).empty());
    EXPECT_EQ(0, ExpectWholeGroups(Units("rec.so", 0x00A30000u)));
    EXPECT_EQ("none", Text(noAudio, "audio"));
    EXPECT_EQ(0u, Number(noAudio, "audio.read"));
    // A consumer of video alone gets no audio unit, and every video unit.
    const std::vector<std::string> videoOnly = Calls("video.so", "write");
    for (const std::string &line : videoOnly) ASSERT_FALSE(IsAudio(line)) << line;
    EXPECT_GE(CountFrom(UnitsOf(videoOnly), kCam1), 50u);

    EXPECT_EQ("aac", Text(tcp, "audio"));
    EXPECT_GE(Number(tcp, "audio.raised"), 90u);
    EXPECT_GE(Number(tcp, "audio.dropped"), 1u) << "the frames read before the first keyframe was accepted";
    // The status keeps its keys, in order, the url last.
    const std::string order[] = {"reconnects", "audio", "audio.read", "audio.raised", "audio.dropped", "url"};
    for (const std::string &key : order) EXPECT_NE("(no " + key + ")", Text(tcp, key));
    for (const char *name : {"cam1", "cam2", "cam3"}) {
        SCOPED_TRACE(name);
        const auto closing = ClosingStatus(name);
        EXPECT_EQ(Number(closing, "audio.read"), Number(closing, "audio.raised") + Number(closing, "audio.dropped"));
        EXPECT_EQ(Number(closing, "read"), Number(closing, "raised") + Number(closing, "dropped"));
        const std::string line = sim.consolePlain();
        const size_t at = line.find(std::string("camera ") + name + ": closing: ");
        ASSERT_NE(std::string::npos, at);
        const std::string closingLine = line.substr(at, line.find('\n', at) - at);
        EXPECT_NE(std::string::npos, closingLine.find(" reconnects=0 audio=")) << closingLine;
        EXPECT_NE(std::string::npos, closingLine.find(" audio.dropped=")) << closingLine;
        EXPECT_LT(closingLine.find(" audio.dropped="), closingLine.find(" url=")) << closingLine;
    }
    EXPECT_EQ(0, Count("not AAC")) << sim.consolePlain();
}

TEST_F(CameraTest, AFileWithAacGivesAudioPacedWithItsVideoAndOtherCodecsAreNamedOnce) {
    const std::string aac = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                            "sine=frequency=440:sample_rate=48000 -c:v libx264 -g 25 -c:a aac -t 6 -y " +
                            dir.abs("aac.mp4");
    ASSERT_EQ(0, std::system(aac.c_str())) << aac;
    const std::string ulaw = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=8000 -c:v libx264 -g 25 -c:a pcm_mulaw -t 3 -y " +
                             dir.abs("ulaw.mov");
    ASSERT_EQ(0, std::system(ulaw.c_str())) << ulaw;
    AddCamera("clip", "id=\"0x00A10000\" url=\"file:aac.mp4\"");
    AddCamera("ulaw", "id=\"0x00A20000\" url=\"ulaw.mov\"");
    AddProbe("rec.so", kAudioConsumer);
    StartRunning();
    ASSERT_TRUE(WaitForUnits("rec.so",
                             [&](const std::vector<Unit> &units) {
                                 return CountFrom(units, kCam1) >= 100 && CountFrom(units, kCam2) >= 80 &&
                                        AudioUnitsOf(Calls("rec.so", "write"), kCam1).size() >= 150;
                             },
                             Ms(30000)))
        << sim.consolePlain();
    const auto ulawStatus = Status(kCam2);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<std::string> writes = Calls("rec.so", "write");
    ExpectAudioBesideVideo(writes, kCam1, "clip", 48000);
    const std::vector<Unit> video = Units("rec.so", kCam1);
    EXPECT_EQ(0, ExpectWholeGroups(video));
    // Audio in real time with the video: no frame before its time, none
    // much after it (both measured from the first video unit's time).
    const std::vector<AudioUnit> audio = AudioUnitsOf(writes, kCam1);
    const Unit &first = video.front();
    const double start = first.seconds(first.header.dts);
    for (const AudioUnit &unit : audio) {
        if (unit.header.dts == DVR_VIDEO_NO_TIMESTAMP) continue;
        const double due = double(unit.header.dts) / unit.header.timeBaseDen - start;
        const double raised = (unit.header.wallClockUs - first.header.wallClockUs) / 1e6;
        if (due > 5.9) break;  // the first pass
        ASSERT_GE(raised, due - 0.005) << unit.header.sequence;
        ASSERT_LE(raised, due + Ms(500) / 1000.0) << unit.header.sequence;
    }
    // The video is not held up by the audio read beside it.
    for (size_t i = 1; i < std::min<size_t>(video.size(), 140); ++i) {
        const double due = video[i].seconds(video[i].header.dts) - start;
        const double raised = (video[i].header.wallClockUs - first.header.wallClockUs) / 1e6;
        ASSERT_GE(raised, due - 0.005) << Describe(video[i]);
        ASSERT_LE(raised, due + Ms(500) / 1000.0) << Describe(video[i]);
    }
    // Another codec: the video alone, the audio named once and counted.
    EXPECT_TRUE(AudioUnitsOf(writes, kCam2).empty());
    EXPECT_EQ(0, ExpectWholeGroups(Units("rec.so", kCam2)));
    EXPECT_EQ(1, Count("camera ulaw: audio is pcm_mulaw, not AAC: not taken")) << sim.consolePlain();
    EXPECT_EQ("pcm_mulaw", Text(ulawStatus, "audio"));
    EXPECT_GT(Number(ulawStatus, "audio.read"), 0u);
    EXPECT_EQ(Number(ulawStatus, "audio.read"), Number(ulawStatus, "audio.dropped"));
    EXPECT_EQ(0u, Number(ulawStatus, "audio.raised"));
    const auto closing = ClosingStatus("clip");
    EXPECT_EQ(Number(closing, "audio.read"), Number(closing, "audio.raised") + Number(closing, "audio.dropped"));
    EXPECT_EQ("aac", Text(closing, "audio"));
}

// The camera's state on the bus: not connected from the start, connected
// with the stream's picture once its first unit arrives, the rates of the
// last interval an interval later, and after the server went not connected
// with the outage counted, the rates falling to nothing. Every state is one
// flat JSON object that names the camera first (a name JSON must escape).
TEST_F(CameraTest, TheStateIsRaisedWhenTheCameraComesAndGoesAndEveryIntervalWithItsRates) {
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1"})) << server.error();
    const std::string name = "gate \"north\" \\";
    AddCamera("cam1", "id=\"0x00A10000\" name=\"gate &quot;north&quot; \\\" url=\"" + server.url("cam1") +
                          "\" reconnectMax=\"1\"");
    AddProbe("watch.so", "id=0x10000\nwrite=1\nmask0=0x02000100\nmask3=0x400\n");
    StartRunning();
    // Polls the probe's record (every 50 ms, until timeoutMs) until the states hold what is wanted.
    const auto waitForStates = [&](const std::function<bool(const std::vector<StateEvent> &)> &wanted, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (wanted(StatesOf(Calls("watch.so", "write"), kCam1))) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    const auto connectedCount = [](const std::vector<StateEvent> &states) {
        return std::count_if(states.begin(), states.end(),
                             [](const StateEvent &state) { return state.parsed && state.Flag("connected"); });
    };
    // Connected, then the next state an interval later.
    ASSERT_TRUE(waitForStates([&](const std::vector<StateEvent> &states) { return connectedCount(states) >= 2; },
                              Ms(30000)))
        << sim.consolePlain();
    server.stop();
    ASSERT_TRUE(waitForStates(
                    [](const std::vector<StateEvent> &states) {
                        return !states.empty() && states.back().parsed && !states.back().Flag("connected") &&
                               states.back().Number("outages") == 1 &&
                               states.back().Number("framesPerSecond") == 0 && states.back().Number("bitrate") == 0;
                    },
                    Ms(30000)))
        << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<std::string> writes = Calls("watch.so", "write");
    const std::vector<StateEvent> states = StatesOf(writes, kCam1);
    ASSERT_GE(states.size(), 4u);
    for (const StateEvent &state : states) {
        SCOPED_TRACE(state.payload);
        ASSERT_TRUE(state.parsed) << "a zero-terminated flat JSON object";
        ASSERT_FALSE(state.fields.empty());
        EXPECT_EQ("camera", state.fields.front().first) << "the camera first";
        EXPECT_EQ(name, state.Text("camera"));
        EXPECT_FALSE(state.Has("closed")) << "only the last state, raised at Close";
    }
    // Not connected from the start, before any unit.
    size_t firstUnit = 0;
    while (firstUnit < writes.size() && Field(writes[firstUnit], "class") != "0x1") ++firstUnit;
    EXPECT_LT(states.front().index, firstUnit);
    EXPECT_FALSE(states.front().Flag("connected"));
    EXPECT_EQ(0, states.front().Number("outages"));
    // Connected at the first unit, with the stream's picture.
    size_t up = 0;
    while (up < states.size() && !states[up].Flag("connected")) ++up;
    ASSERT_LT(up + 1, states.size());
    const StateEvent &connected = states[up];
    EXPECT_EQ(0, connected.Number("outages"));
    EXPECT_EQ(640, connected.Number("width"));
    EXPECT_EQ(360, connected.Number("height"));
    EXPECT_EQ("H264", connected.Text("codec"));
    // The next one is the interval's: 5 s of units after it (the stream as
    // the clock: 25 a second), with their rates.
    const StateEvent &periodic = states[up + 1];
    ASSERT_TRUE(periodic.Flag("connected")) << periodic.payload;
    const auto from = writes.begin() + static_cast<long>(connected.index);
    const std::vector<Unit> units =
        UnitsOf(std::vector<std::string>(from, from + static_cast<long>(periodic.index - connected.index)), kCam1);
    EXPECT_NEAR(125.0, double(units.size()), 20.0) << "units between the two states";
    uint64_t bytes = 0;
    for (const Unit &unit : units) bytes += unit.header.dataSize;
    EXPECT_NEAR(units.size() / 5.0, periodic.Number("framesPerSecond"), 0.2 * units.size() / 5.0) << periodic.payload;
    EXPECT_NEAR(bytes * 8 / 5.0, periodic.Number("bitrate"), 0.4 * bytes * 8 / 5.0) << periodic.payload;
    // Lost once the server went: one outage, and the rates of the last
    // interval fall to nothing.
    size_t down = up + 1;
    while (down < states.size() && states[down].Flag("connected")) ++down;
    ASSERT_LT(down, states.size());
    EXPECT_EQ(1, states[down].Number("outages")) << states[down].payload;
    for (size_t i = down; i < states.size(); ++i) EXPECT_FALSE(states[i].Flag("connected")) << states[i].payload;
    // Every state accepted was delivered; the closing one came after the
    // stop, when the core takes no event any more: refused, and counted.
    const auto closing = ClosingStatus(name);
    EXPECT_EQ(states.size(), Number(closing, "states.raised")) << sim.consolePlain();
    EXPECT_GE(Number(closing, "states.refused"), 1u) << sim.consolePlain();
}

}  // namespace

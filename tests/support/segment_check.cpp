// segment_check.cpp - see segment_check.h.
#include "segment_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>

namespace dvrtest {

namespace {

// Output of a shell command, at most two minutes long: its standard output,
// and with `errors` its standard error too.
std::string Shell(const std::string &command, bool errors) {
    std::string output;
    // `timeout 120` ends a tool that hangs, and the redirection decides whether messages join the
    // text. The exit status is not passed on: callers judge by the text alone, which is empty when
    // the pipe cannot be opened.
    if (std::FILE *pipe = ::popen(("timeout 120 " + command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// Empty parts in the middle are kept, but a separator at the end adds none: "a||b" gives "a", ""
// and "b", while "a\n" gives only "a". Empty text gives no parts.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// "20261218T233005Z..." -> seconds since the epoch (-1 for another name).
long long NameTime(const std::string &name) {
    // Zeroed first, because strptime() sets only the fields its format names.
    std::tm tm{};
    // The stamp takes exactly 16 characters, so whatever follows it, such as "_1.mp4", plays no
    // part and two files of the same second get the same time.
    if (name.size() < 16 || !strptime(name.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm)) return -1;
    // timegm() reads the fields as UTC; mktime() would shift the result by the host's time zone.
    return static_cast<long long>(timegm(&tm));
}

bool IsSegmentName(const std::string &name) {
    // A name that is nothing but ".mp4" does not count.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

// The streams and the format: "stream|codec_type=video|codec_name=h264|..."
// and "format|duration=...", one line each (ffprobe's compact writer).
void ReadStreams(const std::string &path, SegmentInfo &info) {
    const std::string text = Shell("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,duration"
                                   ":format=duration -of compact " + Quoted(path), false);
    bool video = false;
    double formatDuration = -1, videoDuration = -1;
    for (const std::string &line : Split(text, '\n')) {
        const std::vector<std::string> fields = Split(line, '|');
        if (fields.empty()) continue;
        std::map<std::string, std::string> values;
        for (const std::string &field : fields) {
            // The leading section name has no '=' and is left out of the map:
            // "stream|codec_type=video|width=640" gives two values, and fields[0] tells the
            // section.
            const size_t equals = field.find('=');
            if (equals != std::string::npos) values[field.substr(0, equals)] = field.substr(equals + 1);
        }
        // Asks count() first, so that looking up an absent key gives "" without adding it to the
        // map.
        const auto value = [&](const char *key) { return values.count(key) ? values[key] : std::string(); };
        if (fields[0] == "format") {
            // An unknown duration is printed as "N/A", which atof() would turn into 0; skipping it
            // keeps the -1 that marks it as absent.
            if (value("duration") != "N/A" && !value("duration").empty()) formatDuration = std::atof(value("duration").c_str());
        } else if (fields[0] == "stream" && value("codec_type") == "video" && !video) {
            // Only the first video stream is described, the same one ReadPackets() selects with
            // v:0.
            video = true;
            info.codec = value("codec_name");
            info.width = std::atoi(value("width").c_str());
            info.height = std::atoi(value("height").c_str());
            if (value("duration") != "N/A" && !value("duration").empty()) videoDuration = std::atof(value("duration").c_str());
        } else if (fields[0] == "stream" && value("codec_type") == "audio") {
            info.audio = true;
        }
    }
    // Stays -1 when neither the track nor the format has a duration.
    info.duration = videoDuration >= 0 ? videoDuration : formatDuration;
}

// The video packets in decoding order: "DTS,FLAGS" a line, DTS in the
// track's time base.
void ReadPackets(const std::string &path, SegmentInfo &info) {
    const std::string text = Shell("ffprobe -v error -select_streams v:0 -show_entries packet=dts,flags -of csv=p=0 " +
                                   Quoted(path), false);
    long long previous = 0;
    for (const std::string &line : Split(text, '\n')) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string dts = line.substr(0, comma);
        // Has to be looked at before the count goes up, since a count of 0 is what marks the first
        // packet. The flags follow the comma and begin with "K" for a keyframe.
        if (info.frames == 0) info.firstKey = line.compare(comma + 1, 1, "K") == 0;
        ++info.frames;
        // After the first problem packets are only counted, so dtsProblem keeps describing the
        // first place.
        if (!info.risingDts) continue;
        if (dts == "N/A") {
            info.risingDts = false;
            info.dtsProblem = "packet " + std::to_string(info.frames) + " has no decoding time";
            continue;
        }
        const long long value = std::atoll(dts.c_str());
        // The first packet is not compared, as `previous` holds no real time yet and a stream may
        // begin below 0. With 0, 512, 512 the third packet fails, because equal times do not rise.
        if (info.frames > 1 && value <= previous) {
            info.risingDts = false;
            info.dtsProblem = "packet " + std::to_string(info.frames) + " has decoding time " + dts +
                              ", not above the one before (" + std::to_string(previous) + ")";
        }
        previous = value;
    }
}

}  // namespace

std::vector<std::string> SegmentFiles(const std::string &folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, just like one without segments.
    if (DIR *directory = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(directory))
            if (IsSegmentName(entry->d_name)) names.push_back(entry->d_name);
        ::closedir(directory);
    }
    // "..._1.mp4" sorts after "...Z.mp4" of the same second ('_' > '.').
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<SegmentInfo> InspectSegments(const std::string &folder) {
    std::vector<SegmentInfo> infos;
    for (const std::string &name : SegmentFiles(folder)) {
        SegmentInfo info;
        const std::string path = folder + "/" + name;
        info.name = name;
        info.nameTime = NameTime(name);
        ReadStreams(path, info);
        ReadPackets(path, info);
        // Decodes every track and throws the result away. At this log level a good file prints
        // nothing, so any text, captured here from standard error, counts as a decoding error.
        // -nostdin keeps ffmpeg off the test's own input.
        info.decodeErrors = Shell("ffmpeg -nostdin -v error -i " + Quoted(path) + " -map 0 -f null -", true);
        infos.push_back(info);
    }
    return infos;
}

std::vector<std::string> CheckSegments(const std::string &folder, const SegmentRules &rules,
                                       std::vector<SegmentInfo> *inspected) {
    std::vector<std::string> violations;
    const std::vector<SegmentInfo> infos = InspectSegments(folder);
    if (inspected) *inspected = infos;
    // The tolerances below are built from these two: at 25 frames a second and 25 frames a group,
    // a frame is 0.04 s and a group 1 s. The rate must not be 0.
    const double frame = 1.0 / rules.fps;
    const double gop = rules.gopFrames * frame;
    // The last part of the path: "/tmp/rec/cam1" gives "cam1/". Without a slash the whole name is
    // used.
    const std::string where = folder.substr(folder.rfind('/') + 1) + "/";
    const auto violation = [&](const SegmentInfo &info, const std::string &text) {
        violations.push_back(where + info.name + ": " + text);
    };

    int gaps = 0;    // outages seen between segments
    int shorts = 0;  // segments short without an outage after them
    long frames = 0;
    for (size_t i = 0; i < infos.size(); ++i) {
        const SegmentInfo &info = infos[i];
        frames += info.frames;
        if (info.nameTime < 0) violation(info, "not named by its UTC start time");
        if (!info.decodeErrors.empty()) violation(info, "does not decode cleanly: " + info.decodeErrors);
        if (info.codec != rules.codec) violation(info, "video codec \"" + info.codec + "\", not " + rules.codec);
        // Without packets the checks on frames and lengths mean nothing, so the join with the next
        // segment is skipped as well.
        if (info.frames == 0) {
            violation(info, "has no video packet");
            continue;
        }
        if (!info.firstKey) violation(info, "does not start on a keyframe");
        if (!info.risingDts) violation(info, "decoding times do not rise strictly: " + info.dtsProblem);
        // One frame of difference is allowed either way, plus a little for rounding: 10 s at 25
        // frames a second passes with 249 to 251 frames.
        const double expected = info.duration * rules.fps;
        if (std::fabs(double(info.frames) - expected) > 1.0 + 1e-6)
            violation(info, std::to_string(info.frames) + " frames in " + Seconds(info.duration) + ", where " +
                                Number(rules.fps) + " frames a second make " + Number(expected));
        // With 10 s segments, a group of 1 s and frames of 0.04 s the limit is 11.02 s; the half
        // frame absorbs rounding.
        if (info.duration > rules.segmentSeconds + gop + frame / 2)
            violation(info, "lasts " + Seconds(info.duration) + ", more than " + Seconds(rules.segmentSeconds) +
                                " and one group of pictures (" + Seconds(gop) + ")");
        // The last segment has no neighbour to join and may be short, so both remaining checks are
        // left out for it.
        if (i + 1 == infos.size()) break;

        // The join with the next segment: each starts within its name's
        // second, so the gap is known to a second.
        const SegmentInfo &next = infos[i + 1];
        // For names at :05 and :15 and a duration of 10 s the gap lies between -1 and 1 s, which
        // allows a perfect join. With the next name at :18 it lies between 2 and 4 s and is
        // certain.
        const double gapAtLeast = double(next.nameTime) - (double(info.nameTime) + 1 + info.duration);
        const double gapAtMost = double(next.nameTime) + 1 - (double(info.nameTime) + info.duration);
        const std::string range = "between " + Seconds(gapAtLeast) + " and " + Seconds(gapAtMost);
        bool outage = false;
        if (gapAtMost < -frame) violation(info, "overlaps the next segment (" + next.name + "): the gap is " + range);
        if (gapAtLeast > frame) {
            // Fits when the possible gap and the allowed outage overlap, each end widened by a
            // frame: 2 to 4 s fits an outage of 3 to 5 s, since 2 <= 5.04 and 4 >= 2.96.
            const bool fits = gapAtLeast <= rules.outageMaxSeconds + frame && gapAtMost >= rules.outageMinSeconds - frame;
            // Each fitting gap uses up one of the camera's outages; once they are spent, a further
            // gap is a violation even if its length fits.
            if (gaps < rules.outages && fits) {
                ++gaps;
                outage = true;
            } else {
                violation(info, "leaves a gap " + range + " before the next segment (" + next.name + ")" +
                                    (fits ? ", more gaps than the " + std::to_string(rules.outages) + " outages"
                                          : ", which is no outage of " + Seconds(rules.outageMinSeconds) + " to " +
                                                Seconds(rules.outageMaxSeconds)));
            }
        }
        // A segment before an outage may be short; so may one cut by a
        // reconnection too short to be seen to the second, or by new
        // parameters.
        if (info.duration < rules.segmentSeconds - frame / 2 && !outage) {
            // The outages count here too, because one too short to show as a certain gap leaves
            // `outage` false although it cut the segment. Segments before a recognised outage use
            // up nothing.
            if (shorts < rules.shortSegments + rules.outages) {
                ++shorts;
            } else {
                violation(info, "lasts " + Seconds(info.duration) + ", less than the segment length " +
                                    Seconds(rules.segmentSeconds) + ", and is neither the last nor before an outage");
            }
        }
    }
    // Compares totals over the whole folder, so it also catches frames lost at joins. With 1000
    // sent and 10 allowed missing, 990 to 1000 recorded frames pass. A negative framesSent turns
    // the comparison off.
    if (rules.framesSent >= 0) {
        const std::string counts = std::to_string(frames) + " frames recorded, " + std::to_string(rules.framesSent) +
                                   " sent by the camera";
        if (frames > rules.framesSent)
            violations.push_back(where + ": more frames recorded than sent: " + counts);
        else if (frames < rules.framesSent - rules.framesMissing)
            violations.push_back(where + ": frames are missing: " + counts + " (at most " +
                                 std::to_string(rules.framesMissing) + " may be missing)");
    }
    return violations;
}

std::vector<std::string> CheckRecordings(const std::string &directory, const std::map<std::string, SegmentRules> &rules,
                                         std::map<std::string, std::vector<SegmentInfo>> *infos) {
    std::vector<std::string> violations, folders;
    if (DIR *listing = ::opendir(directory.c_str())) {
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            struct stat st {};
            // Plain files beside the camera folders are ignored; only directories are held against
            // the rules.
            if (name != "." && name != ".." && ::stat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders.push_back(name);
        }
        ::closedir(listing);
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string &folder : folders) {
        const auto it = rules.find(folder);
        if (it == rules.end()) {
            violations.push_back(folder + "/: a folder of no camera that was recorded");
            continue;
        }
        // Indexing the map creates the folder's entry, so a folder with rules appears in `infos`
        // even when it holds no segment.
        const std::vector<std::string> found =
            CheckSegments(directory + "/" + folder, it->second, infos ? &(*infos)[folder] : nullptr);
        violations.insert(violations.end(), found.begin(), found.end());
    }
    for (const auto &entry : rules) {
        // Catches cameras the loop above never meets because they have no folder. One whose frames
        // may all be missing is let through, and so is one with framesSent at -1, which is not
        // above framesMissing at 0.
        if (entry.second.framesSent > entry.second.framesMissing &&
            std::find(folders.begin(), folders.end(), entry.first) == folders.end())
            violations.push_back(entry.first + "/: nothing recorded, while the camera sent " +
                                 std::to_string(entry.second.framesSent) + " frames");
    }
    return violations;
}

}  // namespace dvrtest

// archive.cpp - see archive.h.
#include "archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

// Converts between segment start times and file names, and keeps an in-memory index of segments
// ordered by start time. Scan builds the index from disk and replaces whatever was there, Put and
// Remove then keep it current, and Enforce takes out old entries and unlinks their files. One
// mutex guards index, root and ready flag, while directory reads and deletions run outside it.
// List blocks until Scan or MarkReady has run; the other methods do not wait.
constexpr int64_t kMicro = 1000000;

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool AllDigits(const std::string &text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The caller must have checked the range with AllDigits, because std::stoi throws on text without
// a number.
int Number(const std::string &text, size_t from, size_t count) { return std::stoi(text.substr(from, count)); }

// "YYYYMMDDTHHMMSSZ" at the start of text; the seconds since the epoch.
bool ParseBasicTime(const std::string &text, int64_t *seconds) {
    // The length test comes first because text[8] and text[15] are read directly. Anything after
    // the 16th character is left for the caller to judge.
    if (text.size() < 16 || !AllDigits(text, 0, 8) || text[8] != 'T' || !AllDigits(text, 9, 6) || text[15] != 'Z')
        return false;
    std::tm tm{};
    tm.tm_year = Number(text, 0, 4) - 1900;
    tm.tm_mon = Number(text, 4, 2) - 1;
    tm.tm_mday = Number(text, 6, 2);
    tm.tm_hour = Number(text, 9, 2);
    tm.tm_min = Number(text, 11, 2);
    tm.tm_sec = Number(text, 13, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    // timegm normalises its argument in place: 20260431 becomes 1 May, so the day and month no
    // longer match this copy.
    const std::tm given = tm;
    const time_t t = timegm(&tm);
    if (tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon) return false;  // 31 April
    *seconds = static_cast<int64_t>(t);
    return true;
}

}  // namespace

bool IsCameraName(const std::string &name) {
    return !name.empty() && name.size() <= 31 && name[0] != '.' && std::all_of(name.begin(), name.end(), IsNameByte);
}

// The result always satisfies IsCameraName, so a later Scan finds the folder again. Different
// sources can share one: "cam 1" and "cam_1" both give "cam_1".
std::string FolderName(const std::string &source, uint32_t sourceId) {
    if (source.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "source-%08X", sourceId);
        return name;
    }
    std::string folder = source.substr(0, 31);
    for (char &c : folder)
        if (!IsNameByte(c)) c = '_';
    // The loop keeps dots, but a leading one is not allowed: ".cam" becomes "_cam".
    if (folder[0] == '.') folder[0] = '_';
    return folder;
}

std::string SegmentFileName(int64_t startUs, int suffix) {
    const time_t seconds = static_cast<time_t>(startUs / kMicro);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    std::strftime(name, sizeof name, "%Y%m%dT%H%M%SZ", &utc);
    std::string file = name;
    // '_' has a higher byte value than '.', which is what puts "Z_1.mp4" after "Z.mp4" in the
    // index.
    if (suffix > 0) file += "_" + std::to_string(suffix);
    return file + ".mp4";
}

bool ParseSegmentFileName(const std::string &name, int64_t *startUs) {
    int64_t seconds = 0;
    if (!ParseBasicTime(name, &seconds)) return false;
    std::string rest = name.substr(16);
    if (rest.size() > 2 && rest[0] == '_') {
        size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // Refuses "_.mp4", "_0.mp4" and "_02.mp4", which SegmentFileName never produces. For
        // "_12.mp4" digits ends at 3 and ".mp4" remains.
        if (digits == 1 || rest[1] == '0') return false;
        rest = rest.substr(digits);
    }
    if (rest != ".mp4") return false;
    *startUs = seconds * kMicro;
    return true;
}

bool ParseTime(const std::string &text, int64_t *seconds) {
    // Twelve digits at most keep std::stoll in range and let the result be multiplied by kMicro
    // within int64_t. A bare "20261218" is therefore seconds, not a date.
    if (!text.empty() && text.size() <= 12 && AllDigits(text, 0, text.size())) {
        *seconds = std::stoll(text);
        return true;
    }
    std::string basic;
    // 2026-12-18T23:30:05Z: the separators at their places only.
    if (text.size() == 20 && text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':') {
        for (size_t i = 0; i < text.size(); ++i)
            if (i != 4 && i != 7 && i != 13 && i != 16) basic += text[i];
    } else {
        basic = text;
    }
    // ParseBasicTime ignores trailing text, so the exact length is required here.
    return basic.size() == 16 && ParseBasicTime(basic, seconds);
}

// Fills a local map without the lock, then swaps it in. A root that cannot be opened gives an
// empty index, and the archive still becomes ready, so waiting List calls return.
void Archive::Scan(const std::string &root) {
    std::map<Key, Segment> found;
    if (DIR *top = ::opendir(root.c_str())) {
        while (const dirent *camera = ::readdir(top)) {
            const std::string cameraName = camera->d_name;
            if (!IsCameraName(cameraName)) continue;
            const std::string folder = root + "/" + cameraName;
            DIR *files = ::opendir(folder.c_str());
            if (!files) continue;
            while (const dirent *file = ::readdir(files)) {
                Segment segment;
                segment.camera = cameraName;
                segment.file = file->d_name;
                struct stat st {};
                if (!ParseSegmentFileName(segment.file, &segment.startUs) ||
                    ::stat((folder + "/" + segment.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                segment.bytes = static_cast<uint64_t>(st.st_size);
                // A modification time earlier than the start in the name would give a negative
                // length, so the end is never before the start.
                segment.endUs = std::max(segment.startUs, static_cast<int64_t>(st.st_mtim.tv_sec) * kMicro +
                                                              st.st_mtim.tv_nsec / 1000);
                found[Key(segment.startUs, segment.camera, segment.file)] = segment;
            }
            ::closedir(files);
        }
        ::closedir(top);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root_ = root;
        index_.swap(found);
        ready_ = true;
    }
    readyChanged_.notify_all();
}

void Archive::MarkReady() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
    }
    readyChanged_.notify_all();
}

void Archive::Put(const Segment &segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The start time is part of the key, so an update must carry the same startUs to replace its
    // entry.
    index_[Key(segment.startUs, segment.camera, segment.file)] = segment;
}

void Archive::Remove(const Segment &segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the index changes; the file is left to the caller. An unknown segment is ignored.
    index_.erase(Key(segment.startUs, segment.camera, segment.file));
}

std::vector<Segment> Archive::List(const std::string &camera, int64_t fromUs, int64_t toUs) {
    std::unique_lock<std::mutex> lock(mutex_);
    readyChanged_.wait(lock, [this] { return ready_; });
    std::vector<Segment> segments;
    for (const auto &entry : index_) {
        const Segment &segment = entry.second;
        // Keys sort by start time first, so no later entry can overlap. End times are not sorted,
        // so earlier entries must all be checked.
        if (segment.startUs > toUs) break;
        if (segment.camera == camera && segment.endUs >= fromUs) segments.push_back(segment);
    }
    return segments;
}

uint64_t Archive::TotalBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (const auto &entry : index_) total += entry.second.bytes;
    return total;
}

std::vector<Segment> Archive::Enforce(int64_t nowUs, uint64_t keepBytes, int64_t keepSeconds,
                                      std::vector<std::string> *errors) {
    std::vector<Segment> doomed;
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root = root_;
        uint64_t total = 0;
        for (const auto &entry : index_) total += entry.second.bytes;
        // With no age limit, INT64_MIN makes the age test keep every segment.
        const int64_t oldestEnd = keepSeconds > 0 ? nowUs - keepSeconds * kMicro : INT64_MIN;
        for (auto it = index_.begin(); it != index_.end();) {
            const Segment &segment = it->second;
            const bool overBudget = keepBytes != 0 && total > keepBytes;
            // Open segments count towards the total but are skipped. With keepBytes 100 and three
            // recent closed segments of 50, the first goes, the total drops from 150 to 100, and
            // the others stay.
            if (segment.open || (!overBudget && segment.endUs >= oldestEnd)) {
                ++it;
                continue;
            }
            // The size and the copy are taken before erase, which invalidates the reference.
            total -= segment.bytes;
            doomed.push_back(segment);
            it = index_.erase(it);
        }
    }
    for (const Segment &segment : doomed) {
        const std::string path = root + "/" + segment.camera + "/" + segment.file;
        // A file that is already gone counts as deleted. The errors pointer may be null.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errors)
            errors->push_back("cannot delete " + path + ": " + std::strerror(errno));
    }
    return doomed;
}

}  // namespace recorder

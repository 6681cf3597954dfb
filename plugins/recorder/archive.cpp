// archive.cpp - see archive.h.
#include "archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

// Keeps the recorder's segments both on disk, one folder and one append-only text index per
// camera, and in memory, as a map ordered by start time with a running tally per camera. Scan
// builds the map from folders and index files, repairs an index that disagrees with its folder,
// and then releases List, which waits until the archive is ready. After that Put, Remove and
// Enforce change the map and tallies together under one mutex, while Record and Enforce append to
// the index files with the mutex released. The file name carries the start only to the second; the
// index line carries it to the microsecond.
constexpr int64_t kMicro = 1000000;

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// False when the range runs past the end of the text, so callers may ask about positions they have
// not checked.
bool AllDigits(const std::string &text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Call it only after AllDigits accepted the same range: std::stoi throws on text without digits.
int Number(const std::string &text, size_t from, size_t count) { return std::stoi(text.substr(from, count)); }

// "YYYYMMDDTHHMMSSZ" at the start of text; the seconds since the epoch.
bool ParseBasicTime(const std::string &text, int64_t *seconds) {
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
    // timegm normalizes its argument in place, so the fields as given are kept to compare.
    // 20260431 comes back as 1 May, the day differs from 31, and the text is refused.
    const std::tm given = tm;
    const time_t t = timegm(&tm);
    if (tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon) return false;  // 31 April
    *seconds = static_cast<int64_t>(t);
    return true;
}

}  // namespace

// Refusing a leading dot also keeps "." and ".." out, which matters because Scan takes directory
// entries as camera names through this test.
bool IsCameraName(const std::string &name) {
    return !name.empty() && name.size() <= 31 && name[0] != '.' && std::all_of(name.begin(), name.end(), IsNameByte);
}

// The result always passes IsCameraName: at most 31 bytes, no leading dot, and each other byte
// replaced by '_', so "Front door" becomes "Front_door". Without a source the id makes the name,
// for example source-0000002A for 42.
std::string FolderName(const std::string &source, uint32_t sourceId) {
    if (source.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "source-%08X", sourceId);
        return name;
    }
    std::string folder = source.substr(0, 31);
    for (char &c : folder)
        if (!IsNameByte(c)) c = '_';
    if (folder[0] == '.') folder[0] = '_';
    return folder;
}

// The part below a second is dropped: a start of 1500000 gives 19700101T000001Z.mp4. Segments
// starting within the same second therefore need different suffixes; suffix 2 gives
// 19700101T000001Z_2.mp4, and 0 adds nothing.
std::string SegmentFileName(int64_t startUs, int suffix) {
    const time_t seconds = static_cast<time_t>(startUs / kMicro);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    std::strftime(name, sizeof name, "%Y%m%dT%H%M%SZ", &utc);
    std::string file = name;
    if (suffix > 0) file += "_" + std::to_string(suffix);
    return file + ".mp4";
}

// The inverse of SegmentFileName, to the whole second: 19700101T000001Z_2.mp4 yields 1000000.
// *startUs is left alone when the name is refused.
bool ParseSegmentFileName(const std::string &name, int64_t *startUs) {
    int64_t seconds = 0;
    if (!ParseBasicTime(name, &seconds)) return false;
    std::string rest = name.substr(16);
    if (rest.size() > 2 && rest[0] == '_') {
        size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // A suffix needs a digit and may not begin with 0, because SegmentFileName writes neither
        // "_0" nor "_01"; each suffix has one spelling.
        if (digits == 1 || rest[1] == '0') return false;
        rest = rest.substr(digits);
    }
    if (rest != ".mp4") return false;
    *startUs = seconds * kMicro;
    return true;
}

// Takes plain seconds since the epoch, the basic form of the file names, or the same with
// separators.
bool ParseTime(const std::string &text, int64_t *seconds) {
    // Twelve digits are the limit, so std::stoll cannot overflow, and even 999999999999 seconds
    // still fit in an int64_t as microseconds.
    if (!text.empty() && text.size() <= 12 && AllDigits(text, 0, text.size())) {
        *seconds = std::stoll(text);
        return true;
    }
    std::string basic;
    // 2026-12-18T23:30:05Z: the separators at their places only.
    if (text.size() == 20 && text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':') {
        // Dropping the four separators from 20 characters leaves the 16 of the basic form;
        // ParseBasicTime then checks the digits, the T and the Z.
        for (size_t i = 0; i < text.size(); ++i)
            if (i != 4 && i != 7 && i != 13 && i != 16) basic += text[i];
    } else {
        basic = text;
    }
    // The length is checked here because ParseBasicTime looks only at the start of the text and
    // would accept anything after the Z.
    return basic.size() == 16 && ParseBasicTime(basic, seconds);
}

// True for an empty file, or for one that begins as an MP4 but in which no complete mdat box was
// found. Scan deletes what this accepts, so a file that cannot be opened or does not start with
// ftyp gives false and stays.
bool HoldsNoRecording(const std::string &path, uint64_t size) {
    if (size == 0) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool mp4 = false, fragment = false;
    uint64_t at = 0;
    // At most a few boxes: ftyp, moov, then the first moof and its mdat.
    for (int box = 0; box < 64 && at + 8 <= size && !fragment; ++box) {
        uint8_t head[16];
        const ssize_t got = ::pread(fd, head, sizeof head, static_cast<off_t>(at));
        if (got < 8) break;
        // The length is big-endian and includes the header. A value of 1 means that the real
        // length is in the 64 bits after the type.
        uint64_t length = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
        const std::string type(reinterpret_cast<const char *>(head + 4), 4);
        if (length == 1) {
            if (got < 16) break;
            length = 0;
            for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
        } else if (length == 0) {
            length = size - at;  // to the end of the file
        }
        if (box == 0) mp4 = type == "ftyp";
        // Comparing with size - at avoids overflow for huge lengths, and at least 8 bytes a box
        // keeps the walk moving. With boxes of 24, 600 and 100 bytes, an mdat claiming 5000 starts
        // at 724; in a file of 3000 only 2276 remain, so it is torn and does not count as a
        // fragment.
        if (!mp4 || length < 8 || length > size - at) break;  // not an MP4, or a torn box
        fragment = type == "mdat";
        at += length;
    }
    ::close(fd);
    return mp4 && !fragment;
}

namespace {

// Writes `text` to `path`, replacing it whole (a temporary file renamed over it).
bool ReplaceFile(const std::string &path, const std::string &text, int fileMode, std::string *error) {
    const std::string temporary = path + ".new";
    // The temporary file lies beside the target, so the rename stays within one file system, and
    // O_TRUNC discards what an interrupted run left in it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // fchmod sets the exact mode, which the umask would otherwise reduce at open. A negative
    // fileMode leaves the mode as open made it.
    bool ok = fd >= 0 && (fileMode < 0 || ::fchmod(fd, static_cast<mode_t>(fileMode)) == 0);
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) done += static_cast<size_t>(written);
    }
    // The data goes to disk before the rename; otherwise a crash could leave the final name on a
    // file whose contents were never written.
    ok = ok && ::fdatasync(fd) == 0;
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(saved != 0 ? saved : errno);
        ::unlink(temporary.c_str());
    }
    return ok;
}

// ReadIndex parses this format and demands the whole line, so the two must change together. The
// newline is what tells a complete line from a torn one.
std::string IndexLine(const Segment &segment) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %lld %lld %llu\n", segment.file.c_str(),
                  static_cast<long long>(segment.startUs), static_cast<long long>(segment.endUs),
                  static_cast<unsigned long long>(segment.bytes));
    return line;
}

// Reads a camera's index file into *segments (by file name). False when it
// is missing; *damage describes the first line that is not an index line
// (a torn last line included); *deletions counts the "deleted" lines.
bool ReadIndex(const std::string &path, const std::string &camera, std::map<std::string, Segment> *segments,
               std::string *damage, size_t *deletions) {
    // The lines are replayed in order: a later line for a file replaces the earlier one, and a
    // "deleted" line takes the entry out. Reading stops at the first damage, with the entries so
    // far left in *segments; Scan discards them.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string text;
    char buffer[8192];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    size_t number = 0;
    for (size_t at = 0; at < text.size() && damage->empty();) {
        ++number;
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            *damage = "line " + std::to_string(number) + " is torn";
            break;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char name[128];
        long long startUs = 0, endUs = 0;
        unsigned long long bytes = 0;
        int consumed = 0;
        Segment segment;
        segment.camera = camera;
        // %n gives the number of characters consumed; comparing it with the line's length refuses
        // trailing text, which sscanf alone would ignore.
        if (std::sscanf(line.c_str(), "deleted %127s%n", name, &consumed) == 1 &&
            static_cast<size_t>(consumed) == line.size() && ParseSegmentFileName(name, &segment.startUs)) {
            segments->erase(name);
            ++*deletions;
        } else if (std::sscanf(line.c_str(), "%127s %lld %lld %llu%n", name, &startUs, &endUs, &bytes, &consumed) == 4 &&
                   static_cast<size_t>(consumed) == line.size() && ParseSegmentFileName(name, &segment.startUs) &&
                   startUs / kMicro == segment.startUs / kMicro && endUs >= startUs) {
            segment.file = name;
            // The name gave only whole seconds, so the exact start from the line replaces it once
            // both agree on the second: 1500000 fits a name that parses to 1000000.
            segment.startUs = startUs;
            segment.endUs = endUs;
            segment.bytes = bytes;
            (*segments)[name] = segment;
        } else {
            *damage = "line " + std::to_string(number) + " is not \"FILE START END BYTES\"";
        }
    }
    return true;
}

}  // namespace

// Does its disk work without the mutex and takes it only to swap in the result. A root that cannot
// be opened gives an empty index, and the archive still becomes ready.
ScanReport Archive::Scan(const std::string &root, int fileMode) {
    ScanReport report;
    std::map<Key, Segment> found;
    if (DIR *top = ::opendir(root.c_str())) {
        while (const dirent *camera = ::readdir(top)) {
            const std::string cameraName = camera->d_name;
            if (!IsCameraName(cameraName)) continue;
            const std::string folder = root + "/" + cameraName;
            DIR *files = ::opendir(folder.c_str());
            if (!files) continue;
            const std::string indexPath = folder + "/" + kIndexFile;
            std::map<std::string, Segment> indexed;
            std::string damage;
            size_t deletions = 0;
            const bool hadIndex = ReadIndex(indexPath, cameraName, &indexed, &damage, &deletions);
            // With nothing indexed, each segment file below counts as new and is measured again.
            if (!damage.empty()) indexed.clear();  // rebuilt from the files
            std::map<std::string, Segment> segments;
            size_t added = 0;
            while (const dirent *file = ::readdir(files)) {
                Segment segment;
                segment.camera = cameraName;
                segment.file = file->d_name;
                if (!ParseSegmentFileName(segment.file, &segment.startUs)) continue;
                const auto known = indexed.find(segment.file);
                if (known != indexed.end()) {
                    // An indexed segment keeps its recorded times and size without a stat or a
                    // look inside, so only files the index does not know cost disk reads.
                    segments[segment.file] = known->second;
                    continue;
                }
                struct stat st {};
                const std::string path = folder + "/" + segment.file;
                if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                segment.bytes = static_cast<uint64_t>(st.st_size);
                // Only files without an index line reach this test. They stay out of the new index
                // even if the deletion fails.
                if (HoldsNoRecording(path, segment.bytes)) {
                    if (::unlink(path.c_str()) == 0 || errno == ENOENT) ++report.removed;
                    else report.errors.push_back("cannot delete " + path + ": " + std::strerror(errno));
                    continue;
                }
                // Without an index line the last modification stands in for the end. The maximum
                // keeps the end from falling before the start, which ReadIndex would refuse as
                // damage.
                segment.endUs = std::max(segment.startUs, static_cast<int64_t>(st.st_mtim.tv_sec) * kMicro +
                                                              st.st_mtim.tv_nsec / 1000);
                segments[segment.file] = segment;
                ++added;
            }
            ::closedir(files);
            // Index entries whose file has disappeared. With 5 indexed, 3 of them still there and
            // 1 file added, segments holds 4 and gone is 5 + 1 - 4 = 2.
            const size_t gone = indexed.size() + added - segments.size();
            if (!damage.empty()) {
                report.notes.push_back(cameraName + "/" + kIndexFile + ": " + damage + ": rebuilt from the files");
            } else if (!hadIndex && !segments.empty()) {
                report.notes.push_back(cameraName + "/" + kIndexFile + ": missing: rebuilt from the files");
            }
            // Rewriting also for mere "deleted" lines compacts the index, which otherwise only
            // grows. A folder with neither index nor segments gets no file.
            if (!damage.empty() || (!hadIndex && !segments.empty()) || added != 0 || gone != 0 || deletions != 0) {
                std::string text;
                for (const auto &entry : segments) text += IndexLine(entry.second);
                std::string error;
                if (!ReplaceFile(indexPath, text, fileMode, &error)) report.errors.push_back(error);
            }
            for (const auto &entry : segments)
                found[Key(entry.second.startUs, entry.second.camera, entry.second.file)] = entry.second;
        }
        ::closedir(top);
    }
    {
        // Root, mode, map and tallies change under one lock, so other threads see either the old
        // archive or the new one.
        std::lock_guard<std::mutex> lock(mutex_);
        root_ = root;
        fileMode_ = fileMode;
        index_.swap(found);
        Recount();
        ready_ = true;
    }
    readyChanged_.notify_all();
    return report;
}

namespace {

// Appends `text` to the camera's index file.
bool AppendIndex(const std::string &path, const std::string &text, int fileMode, bool sync, std::string *error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok && fileMode >= 0) {
        struct stat st {};
        // The mode is set only while the file is empty, in practice when this call has just
        // created it; an existing index keeps its mode.
        if (::fstat(fd, &st) == 0 && st.st_size == 0) ::fchmod(fd, static_cast<mode_t>(fileMode));
    }
    // The lines go out in one write to a file opened with O_APPEND. A short write counts as a
    // failure and is not continued.
    ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ok && (!sync || ::fdatasync(fd) == 0);
    // Saved before close, which may change errno.
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) *error = "cannot append to " + path + ": " + std::strerror(saved);
    return ok;
}

}  // namespace

// Writes only the index line; the map is changed by Put. The camera's folder must exist, since
// opening creates the file but no directory. With sync the line is on disk before this returns
// true.
bool Archive::Record(const Segment &segment, bool sync, std::string *error) {
    std::string root;
    int mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root = root_;
        mode = fileMode_;
    }
    return AppendIndex(root + "/" + segment.camera + "/" + kIndexFile, IndexLine(segment), mode, sync, error);
}

// Releases callers waiting in List without a scan; they then see the map as it stands.
void Archive::MarkReady() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
    }
    readyChanged_.notify_all();
}

// Adds a segment that is new to the map; the caller holds the mutex. An open segment counts in
// bytes and number but cannot be the newest closed one. Calling it twice for one segment would
// count it twice.
void Archive::Count(const Segment &segment) {
    Tally &tally = tallies_[segment.camera];
    tally.bytes += segment.bytes;
    ++tally.segments;
    const Key key(segment.startUs, segment.camera, segment.file);
    if (!segment.open && (!tally.haveNewest || tally.newest < key)) {
        tally.newest = key;
        tally.haveNewest = true;
    }
}

// Takes an entry out of map and tally together and returns the next iterator, so a loop can go on.
// The caller holds the mutex.
std::map<Archive::Key, Segment>::iterator Archive::Erase(std::map<Key, Segment>::iterator it) {
    // Copies, because erasing the entry destroys what the iterator refers to.
    const Segment segment = it->second;
    const Key key = it->first;
    it = index_.erase(it);
    Tally &tally = tallies_[segment.camera];
    tally.bytes -= segment.bytes;
    --tally.segments;
    if (tally.segments == 0) {
        // The tally goes with the camera's last segment, so TotalsOf answers as for an unknown
        // camera.
        tallies_.erase(segment.camera);
    } else if (tally.haveNewest && tally.newest == key) {
        // The newest closed one went (retention of a tiny budget, a
        // segment that failed at once): the one before it, looked for
        // from the end.
        tally.haveNewest = false;
        // The entry is already out of the map, so the first closed segment of this camera from the
        // end is the new newest. If only open ones remain, haveNewest stays false.
        for (auto older = index_.rbegin(); older != index_.rend(); ++older) {
            if (older->second.camera != segment.camera || older->second.open) continue;
            tally.newest = older->first;
            tally.haveNewest = true;
            break;
        }
    }
    return it;
}

void Archive::Recount() {
    tallies_.clear();
    for (const auto &entry : index_) Count(entry.second);
}

// Inserts a segment or updates the one with the same start, camera and file. If the start changed
// between two calls, the key would differ and the segment would be counted as a second one.
void Archive::Put(const Segment &segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Key key(segment.startUs, segment.camera, segment.file);
    const auto known = index_.find(key);
    if (known == index_.end()) {
        index_.emplace(key, segment);
        Count(segment);
        return;
    }
    // The same segment again (more of it written, or closed): same key,
    // same camera; a closed one is never opened again.
    Tally &tally = tallies_[segment.camera];
    // Only the size difference goes in: with 10000 in the tally and a segment grown from 4000 to
    // 9000, it becomes 15000. The number of segments stays.
    tally.bytes = tally.bytes - known->second.bytes + segment.bytes;
    known->second = segment;
    if (!segment.open && (!tally.haveNewest || tally.newest < key)) {
        tally.newest = key;
        tally.haveNewest = true;
    }
}

// Forgets the segment in memory only; file and index line are untouched. An unknown segment is
// ignored.
void Archive::Remove(const Segment &segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = index_.find(Key(segment.startUs, segment.camera, segment.file));
    if (known != index_.end()) Erase(known);
}

// Reads the tally instead of walking the map, and does not wait for the scan as List does. An
// unknown camera gives default totals.
CameraTotals Archive::TotalsOf(const std::string &camera) {
    std::lock_guard<std::mutex> lock(mutex_);
    CameraTotals totals;
    const auto found = tallies_.find(camera);
    if (found == tallies_.end()) return totals;
    totals.bytes = found->second.bytes;
    totals.segments = found->second.segments;
    if (found->second.haveNewest) totals.newestClosed = std::get<2>(found->second.newest);
    return totals;
}

// Blocks until Scan or MarkReady has run, then returns copies in order of start.
std::vector<Segment> Archive::List(const std::string &camera, int64_t fromUs, int64_t toUs) {
    std::unique_lock<std::mutex> lock(mutex_);
    readyChanged_.wait(lock, [this] { return ready_; });
    std::vector<Segment> segments;
    for (const auto &entry : index_) {
        const Segment &segment = entry.second;
        // Start time is the first part of the key, so no later entry can match. Both bounds are
        // inclusive: for 10 s to 20 s, segments of 5-10 s and 20-30 s are listed, and one starting
        // at 21 s ends the loop.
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

// Drops closed segments, oldest start first, while the total is over keepBytes, and also those
// that ended more than keepSeconds ago. Zero turns either limit off. The entries leave the map
// under the lock; the files are deleted after it is released, so slow disk work does not hold up
// other callers.
std::vector<Segment> Archive::Enforce(int64_t nowUs, uint64_t keepBytes, int64_t keepSeconds,
                                      std::vector<std::string> *errors) {
    std::vector<Segment> doomed;
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root = root_;
        uint64_t total = 0;
        for (const auto &entry : index_) total += entry.second.bytes;
        const int64_t oldestEnd = keepSeconds > 0 ? nowUs - keepSeconds * kMicro : INT64_MIN;
        for (auto it = index_.begin(); it != index_.end();) {
            const Segment &segment = it->second;
            // Evaluated anew for each entry, as total shrinks: with a budget of 100 and sizes 60,
            // 30 and 40, dropping the 60 leaves 70 and the others stay.
            const bool overBudget = keepBytes != 0 && total > keepBytes;
            // Open segments are never dropped, though their bytes count in the total. The loop
            // goes on past a kept entry, since a later start can still have an earlier end.
            if (segment.open || (!overBudget && segment.endUs >= oldestEnd)) {
                ++it;
                continue;
            }
            // The size and the copy are taken before Erase, because segment refers into the entry
            // that Erase destroys.
            total -= segment.bytes;
            doomed.push_back(segment);
            it = Erase(it);
        }
    }
    int mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = fileMode_;
    }
    std::map<std::string, std::string> deletedLines;  // by camera
    for (const Segment &segment : doomed) {
        const std::string path = root + "/" + segment.camera + "/" + segment.file;
        // A file already gone counts as deleted. After another failure the "deleted" line is still
        // written, and the next Scan finds the file without an entry and takes it in again.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errors)
            errors->push_back("cannot delete " + path + ": " + std::strerror(errno));
        deletedLines[segment.camera] += "deleted " + segment.file + "\n";
    }
    for (const auto &entry : deletedLines) {
        std::string error;
        // One append per camera, without a sync: if a crash loses the line, the next Scan sees
        // that the file is gone and rewrites the index.
        if (!AppendIndex(root + "/" + entry.first + "/" + kIndexFile, entry.second, mode, false, &error) && errors)
            errors->push_back(error);
    }
    return doomed;
}

}  // namespace recorder

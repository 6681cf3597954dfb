// discovery.cpp - candidate plugin files and the load order.
#include "pluginhost/discovery.h"

#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <exception>

namespace fs = boost::filesystem;

namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True for "x.so.1", "libx.so.1.2.3": the extension followed by a version.
bool VersionedName(const std::string &name, const std::string &extension) {
    // For "libx.so.1.2.3" and ".so" the match is at 4 and the version starts at 8, "1.2.3". A
    // match at 0 has no stem and is refused, and "x.so.bak" fails the digits-and-dots test.
    const size_t at = name.rfind(extension + ".");
    if (at == std::string::npos || at == 0) return false;
    const std::string version = name.substr(at + extension.size() + 1);
    return !version.empty() && version.find_first_not_of("0123456789.") == std::string::npos;
}

std::string KindOf(const fs::file_status &status) {
    switch (status.type()) {
    case fs::fifo_file: return "a FIFO";
    case fs::socket_file: return "a socket";
    case fs::block_file: return "a block device";
    case fs::character_file: return "a character device";
    default: return "an entry of an unknown kind";
    }
}

// Why an entry that FindPluginFiles does not take is no candidate; `status`
// and `statusError` are what its test found (symbolic links followed).
std::string SkipReason(const fs::path &path, const fs::file_status &status, const boost::system::error_code &statusError,
                       const std::string &extension) {
    boost::system::error_code linkError;
    // symlink_status looks at the link itself, whereas `status` describes its target. If the link
    // cannot be read, the entry is described as if it were no link.
    const bool link = fs::is_symlink(fs::symlink_status(path, linkError)) && !linkError;
    if (statusError) {
        // Tested before the general error, since a missing target also arrives as a status error
        // and would otherwise get the vaguer message.
        if (link && status.type() == fs::file_not_found) {
            boost::system::error_code targetError;
            const fs::path target = fs::read_symlink(path, targetError);
            return "a dangling symbolic link" + (targetError ? std::string() : " (to " + target.string() + ")");
        }
        return "cannot be examined: " + statusError.message();
    }
    const std::string through = link ? "a symbolic link to " : "";
    if (fs::is_directory(status)) return through + "a directory";
    if (!fs::is_regular_file(status)) return link ? through + KindOf(status) : "not a regular file but " + KindOf(status);
    const std::string name = path.filename().string();
    const std::string found = path.extension().string();
    // "x.SO" is caught here when the extension is ".so": the two differ as written but agree in
    // lower case.
    if (found != extension && Lower(found) == Lower(extension))
        return "the wrong case: only names ending in exactly " + extension + " are loaded";
    if (VersionedName(name, extension))
        return "a versioned name: only names ending in " + extension + " are loaded (give it a name ending in " +
               extension + ", or a link with one)";
    return "not named *" + extension;
}

}  // namespace

// Candidates are appended in directory order, which is unspecified, so a caller needing a fixed
// order must sort them, as with LoadOrderLess. Subdirectories are not entered, and `skipped` may
// be null when no reasons are wanted.
void FindPluginFiles(const fs::path &directory, const std::string &extension, std::vector<fs::path> &candidates,
                     std::vector<SkippedPluginFile> *skipped) {
    boost::system::error_code error;
    // A missing or unreadable directory leaves both lists as they were.
    if (!fs::is_directory(directory, error) || error) return;
    fs::directory_iterator it(directory, error);
    const fs::directory_iterator end;
    while (!error && it != end) {
        try {
            boost::system::error_code entryError;
            const fs::file_status status = fs::status(it->path(), entryError);
            // The status follows links but the extension is the entry's own, so a link "x.so" to a
            // regular file "libx.so.1" is taken.
            if (!entryError && fs::is_regular_file(status) && it->path().extension().string() == extension)
                candidates.push_back(it->path());
            else if (skipped)
                skipped->push_back({it->path(), SkipReason(it->path(), status, entryError, extension)});
        } catch (const std::exception &) {
            // this entry cannot be examined; go on with the next
            if (skipped) skipped->push_back({it->path(), "cannot be examined"});
        }
        // Outside the try block, so an entry that threw is also stepped over instead of being
        // examined again. An error here ends the scan and keeps what was found so far.
        it.increment(error);
    }
}

// Paths containing the marker come first, and within each group path order decides:
// "p/zemkor_b.so" precedes "p/a.so". The whole path is searched, so a marked directory name marks
// every file in it. Equal paths give false both ways, as sorting requires.
bool LoadOrderLess(const fs::path &a, const fs::path &b) {
    static const char marker[] = "zemkor";
    const bool markedA = a.string().find(marker) != std::string::npos;
    const bool markedB = b.string().find(marker) != std::string::npos;
    if (markedA != markedB) return markedA;
    return a.compare(b) < 0;
}

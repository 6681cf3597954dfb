// discovery.h - which files in a plugin directory are candidates, and the
// order in which the core loads them. Shared by the core and the plugin
// checker, so that the checker's load plan is the core's.
#ifndef DVRCORE_PLUGINHOST_DISCOVERY_H
#define DVRCORE_PLUGINHOST_DISCOVERY_H

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

// An entry of a plugin directory that is no candidate, and why.
struct SkippedPluginFile {
    boost::filesystem::path path;
    std::string reason;  // "a directory", "a versioned name (...)", ...
};

// Appends to `candidates` the full path of every regular file (symbolic
// links followed) in `directory` whose extension is exactly `extension`.
// Unreadable entries are skipped; a failing directory ends its scan quietly.
// When `skipped` is given, every other entry of the directory is appended to
// it with the reason it is no candidate; the candidates are the same either
// way (the core passes none).
void FindPluginFiles(const boost::filesystem::path &directory, const std::string &extension,
                     std::vector<boost::filesystem::path> &candidates,
                     std::vector<SkippedPluginFile> *skipped = nullptr);

// Paths containing the marker come first; otherwise Boost path order.
bool LoadOrderLess(const boost::filesystem::path &a, const boost::filesystem::path &b);

#endif  // DVRCORE_PLUGINHOST_DISCOVERY_H

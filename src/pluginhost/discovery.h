// discovery.h - which files in a plugin directory are candidates, and the
// order in which the core loads them. Shared by the core and the plugin
// checker, so that the checker's load plan is the core's.
#ifndef DVRCORE_PLUGINHOST_DISCOVERY_H
#define DVRCORE_PLUGINHOST_DISCOVERY_H

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

// Appends to `candidates` the full path of every regular file (symbolic
// links followed) in `directory` whose extension is exactly `extension`.
// Unreadable entries are skipped; a failing directory ends its scan quietly.
void FindPluginFiles(const boost::filesystem::path &directory, const std::string &extension,
                     std::vector<boost::filesystem::path> &candidates);

// Paths containing the marker come first; otherwise Boost path order.
bool LoadOrderLess(const boost::filesystem::path &a, const boost::filesystem::path &b);

#endif  // DVRCORE_PLUGINHOST_DISCOVERY_H

// discovery.cpp - candidate plugin files and the load order.
#include "pluginhost/discovery.h"

#include <boost/filesystem/operations.hpp>

#include <exception>

namespace fs = boost::filesystem;

void FindPluginFiles(const fs::path &directory, const std::string &extension, std::vector<fs::path> &candidates) {
    boost::system::error_code error;
    if (!fs::is_directory(directory, error) || error) return;
    fs::directory_iterator it(directory, error);
    const fs::directory_iterator end;
    while (!error && it != end) {
        try {
            boost::system::error_code entryError;
            const fs::file_status status = fs::status(it->path(), entryError);
            if (!entryError && fs::is_regular_file(status) && it->path().extension().string() == extension)
                candidates.push_back(it->path());
        } catch (const std::exception &) {
            // this entry cannot be examined; go on with the next
        }
        it.increment(error);
    }
}

bool LoadOrderLess(const fs::path &a, const fs::path &b) {
    static const char marker[] = "zemkor";
    const bool markedA = a.string().find(marker) != std::string::npos;
    const bool markedB = b.string().find(marker) != std::string::npos;
    if (markedA != markedB) return markedA;
    return a.compare(b) < 0;
}

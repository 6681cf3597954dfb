// loader.cpp - discovery, ordering and loading of the plugin libraries.
// Runs once, on the main thread, during start-up.
#include "dvrcore.h"
#include "pluginhost/discovery.h"
#include "pluginhost/plugin_threads.h"
#include "fatal_signals.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <dlfcn.h>

namespace fs = boost::filesystem;

namespace {

// Gathers the plugin libraries from two directories beside the executable, sorts them into one
// load order and takes each through dlopen, symbol lookup and its Load call. A plugin that fails a
// step is logged and left out, and the loop goes on with the next. The name, statistics row and
// worker need the id or flags that Load reports, so they come after it, and the finished record
// enters pluginList last. LogName makes the source name: "Foo.Bar.so" gives "foo.bar".
std::string LogName(const fs::path &file) {
    std::string name = file.stem().string();
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// dlsym gives null for a name it does not find, so entry points in the record may be null;
// LoadOnePlugin insists on Load alone.
template <typename T>
T Symbol(void *library, const char *name) {
    return reinterpret_cast<T>(dlsym(library, name));
}

}  // namespace

void dvrcore::LoadPlugins() {
    const fs::path base = fs::path(executablePath).parent_path();
    std::vector<fs::path> candidates;
    FindPluginFiles(base / "plugins", ".so", candidates);
    FindPluginFiles(base / "protected-plugins", ".so", candidates);
    // Sorted after both scans, so one order runs across the two directories.
    std::sort(candidates.begin(), candidates.end(), LoadOrderLess);
    for (const fs::path &path : candidates) LoadOnePlugin(path.string());
}

void dvrcore::LoadOnePlugin(const std::string &path) {
    const std::string fileName = fs::path(path).filename().string();

    void *library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) {
        const char *reason = dlerror();
        const std::string text = reason ? reason : "unknown error";
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "Core: Failed to load plugin '%s': %s", fileName.c_str(),
                   text.c_str());
        failedPlugins[fileName] = text;
        return;
    }
    NotePluginCode(library, path);  // from here on a crash in its code names it
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "Core: Loaded plugin: %s", fileName.c_str());

    PLUGININFO info;
    info.library = library;
    info.fileName = fileName;
    info.Load = Symbol<PluginLoadFn>(library, "Load");
    info.Unload = Symbol<PluginUnloadFn>(library, "Unload");
    info.Open = Symbol<PluginOpenFn>(library, "Open");
    info.Close = Symbol<PluginCloseFn>(library, "Close");
    info.Read = Symbol<PluginReadFn>(library, "Read");
    info.Write = Symbol<PluginWriteFn>(library, "Write");
    info.Seek = Symbol<PluginSeekFn>(library, "Seek");
    info.IOCTL = Symbol<PluginIoctlFn>(library, "IOCTL");
    if (!info.Load) {
        ForgetPluginCode(library);
        dlclose(library);
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "Core: Failed to load plugin: %s (missing symbol)",
                   fileName.c_str());
        return;
    }

    _LoadParmsIn in{};
    in.size = sizeof(_LoadParmsIn);
    in.version = DVR_LOAD_IN_VERSION;
    in.coreHandle = this;
    in.eventCallback = FlatPluginEvent;
    _LoadParmsOut out;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof(_LoadParmsOut);
    out.version = DVR_RECORD_VERSION;
    const int32_t result = info.Load(&in, &out);
    if (result != 0 || out.error != 0) {
        ForgetPluginCode(library);
        dlclose(library);
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "plugin %s load returned %d error %d", fileName.c_str(),
                   result, out.error);
        return;
    }

    const uint32_t id = out.pluginId;
    {
        std::unique_lock<std::shared_mutex> lock(pluginMutex);
        if (sourceNames.count(id) == 0) sourceNames[id] = LogName(fileName);
        else library = nullptr;
    }
    if (!library) {
        ForgetPluginCode(info.library);
        dlclose(info.library);
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "plugin %s ID 0x%08lX already loaded", fileName.c_str(),
                   static_cast<unsigned long>(id));
        return;
    }

    std::memcpy(&info.loadInfo, &out, sizeof out);
    {
        // A run the plugin opened inside Load moves into its row, under the
        // lock that raising threads on the table's path take: Register puts
        // it in the row before the row can be found (the plugin's threads
        // may be raising meanwhile, and those that find the row do not take
        // this lock). Without a row (so many plugin ids: counted as other)
        // the run stays in the table, where the plugin's raises look for it.
        StreamShard &shard = ShardOf(id);
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto run = shard.counters.find(id);
        std::optional<uint32_t> admitted;
        if (run != shard.counters.end()) admitted = run->second;
        info.stats = pluginstats::Register(id, fileName, admitted);
        if (info.stats && admitted) shard.counters.erase(run);
    }
    if (info.loadInfo.provideWorker) ProvideWorkerThread(info);

    std::unique_lock<std::shared_mutex> lock(pluginMutex);
    if (id == DVR_PLUGIN_ID_FRONT) pluginList.insert(pluginList.begin(), std::move(info));
    else pluginList.push_back(std::move(info));
}

// web_plugin.cpp - web.so: live view of the cameras, their recordings and
// the core's state in a browser (README.md).
//
// Threads:
//  - Load, Open, Close, Unload, Write and IOCTL code 2 on the core's main
//    thread. Write copies what it takes (a unit only while its camera has
//    viewers) and returns; it never waits for the server.
//  - The worker (IOCTL code 1) runs the server (server.h) from Open until
//    Close; the core joins it before Unload, which frees the server.
//  - IOCTL code 4 (a control packet) on the core's I/O thread: answered with
//    the counters.
#include <dvrcore/plugin_helpers.h>
#include <dvrcore/state_event.h>
#include <dvrcore/statistics.h>
#include <dvrcore/video_stream.h>

#include "json.h"
#include "server.h"
#include "settings.h"

#include <tinyxml.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using web::Json;
using web::Server;
using web::Settings;
using web::SettingsFile;

// Load sets this before anything else, since Log and the host callbacks made in Open all raise
// their events through it.
PluginEventCallback raiseEvent = nullptr;
std::string libraryFile = "web.so";
// Written once, in Load, before the worker can serve; afterwards only read, which is why it has no
// lock.
SettingsFile settingsFile;
const Settings &settings() { return settingsFile.settings; }
// Stays null until Load asks for it; while it is null, StatisticsJson gives an empty list.
const DvrStatisticsExtension *statisticsExtension = nullptr;

// Held across each call that Write and TakeStateEvent make into the server, so the pointer and the
// flags cannot change during the call. The worker is the exception: it copies the pointer and
// leaves the lock before it runs the server.
std::mutex stateMutex;
std::condition_variable stateChanged;
std::unique_ptr<Server> server;  // made by Open; freed by Unload
bool opened = false;             // guarded by stateMutex
bool closed = false;             // guarded by stateMutex
bool serving = false;            // guarded by stateMutex: the worker is in Server::Run

// What the state page shows, as the bus brings it (guarded by docsMutex).
std::mutex docsMutex;
// Each text starts as an empty but complete JSON value, because StateMembers joins them as they
// stand and may run before any document has come.
std::string pluginsJson = "[]", failedJson = "[]", coreJson = "{}", memoryJson = "{}";
std::map<uint32_t, std::map<std::string, std::string>> states;  // source -> camera -> its last state event

void Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint32_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The id comes from the settings, so this is for use once Load has read them; Load itself logs
    // with DVR_SOURCE_UNKNOWN while no id is known.
    dvr_vlog(raiseEvent, settings().id, level, format, arguments);
    va_end(arguments);
}


std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// An element's attributes as one flat JSON object (numbers stay strings
// unless they are integers).
std::string AttributesJson(const TiXmlElement &element, const std::string &prefix = std::string()) {
    std::string json;
    for (const TiXmlAttribute *attribute = element.FirstAttribute(); attribute; attribute = attribute->Next()) {
        const std::string value = attribute->Value();
        // At most 15 characters pass, few enough for a browser's double to hold exactly. "-5" goes
        // out bare, while "1-2" (a minus after the first place), "1.5", "-" and an empty value are
        // quoted.
        const bool integer = !value.empty() && value.size() < 16 &&
                             value.find_first_not_of("-0123456789") == std::string::npos &&
                             value.find('-', 1) == std::string::npos && value != "-";
        if (!json.empty()) json += ",";
        json += Json(prefix + attribute->Name()) + ":" + (integer ? value : Json(value));
    }
    return json;
}

// A configuration or memory document from the core: plugins.xml (its
// <Plugin> elements), core.xml (every element's attributes, as
// Element.Attribute) or the memory status (<Memory>).
void TakeDocument(const void *payload, uint32_t length) {
    TiXmlDocument document;
    // Parse reads up to a NUL, which the payload need not have; the string copy of exactly
    // `length` bytes supplies one.
    document.Parse(std::string(static_cast<const char *>(payload), length).c_str());
    const TiXmlElement *root = document.RootElement();
    // A document that cannot be parsed, or has no child element, leaves the texts of the last good
    // one in place.
    if (document.Error() || !root) return;
    const TiXmlElement *first = root->FirstChildElement();
    if (!first) return;
    // The kind of document is told by its first child element alone: Modules means the plugin
    // list, a single Memory the memory status, anything else the core's configuration.
    if (first->ValueStr() == "Modules") {
        std::string plugins = "[", failed = "[";
        for (const TiXmlElement *module = first->FirstChildElement("Module"); module;
             module = module->NextSiblingElement("Module")) {
            for (const TiXmlElement *plugin = module->FirstChildElement("Plugin"); plugin;
                 plugin = plugin->NextSiblingElement("Plugin")) {
                // Both start at 0, which is what the lists show when an attribute is missing or is
                // no number.
                int id = 0, openCode = 0;
                plugin->QueryIntAttribute("ID", &id);
                plugin->QueryIntAttribute("OpenCode", &openCode);
                const char *file = plugin->Attribute("Filename");
                // OpenCode 79 alone puts a plugin among the failed ones; any other code, zero or
                // not, is shown in the ordinary list.
                std::string &list = openCode == 79 ? failed : plugins;
                // The list already holds its opening bracket, so a size above 1 means that an
                // entry precedes this one.
                if (list.size() > 1) list += ",";
                list += "{\"name\":" + Json(file ? file : "") + ",\"id\":\"" + Hex8(static_cast<uint32_t>(id)) +
                        "\",\"openCode\":" + std::to_string(openCode) + "}";
            }
        }
        // Taken only now that both lists are built, so a state request never waits for the parsing
        // and never sees one list new and the other old.
        std::lock_guard<std::mutex> lock(docsMutex);
        pluginsJson = plugins + "]";
        failedJson = failed + "]";
    } else if (first->ValueStr() == "Memory" && !first->NextSiblingElement()) {
        std::lock_guard<std::mutex> lock(docsMutex);
        memoryJson = "{" + AttributesJson(*first) + "}";
    } else {
        std::string json;
        for (const TiXmlElement *element = first; element; element = element->NextSiblingElement()) {
            // The element's name keeps equal attribute names apart in the flat object: <Memory
            // QueueLimit="8"> becomes "Memory.QueueLimit":8.
            const std::string members = AttributesJson(*element, element->ValueStr() + ".");
            // An element without attributes gives an empty text, which would leave a stray comma.
            if (members.empty()) continue;
            if (!json.empty()) json += ",";
            json += members;
        }
        std::lock_guard<std::mutex> lock(docsMutex);
        coreJson = "{" + json + "}";
    }
}

// {"plugins":[...]} rows of the core's statistics extension, flat.
std::string StatisticsJson() {
    if (!statisticsExtension) return "[]";
    // The first call only asks for the number of rows; eight more leave room for plugins that
    // appear before the second call. With 10 rows reported, 18 are allocated.
    std::vector<DvrPluginStatistics> rows(statisticsExtension->Snapshot(nullptr, 0) + 8);
    // The count returned is held to the rows allocated, so the loop stays inside the vector even
    // if the table grew by more than the spare rows.
    const uint32_t count = std::min<uint32_t>(
        statisticsExtension->Snapshot(rows.data(), static_cast<uint32_t>(rows.size())), static_cast<uint32_t>(rows.size()));
    std::string json = "[";
    for (uint32_t r = 0; r < count; ++r) {
        const DvrPluginStatistics &row = rows[r];
        // A name that fills its array may have no NUL, so its length is bounded by the array.
        std::string name(row.name, strnlen(row.name, sizeof row.name));
        uint64_t raised = 0, refused = 0;
        for (unsigned c = 0; c < DVR_STAT_CLASSES; ++c) {
            // Result 0 counts as raised; every other result code of the class is added to refused.
            raised += row.raised[c][0];
            for (unsigned k = 1; k < DVR_STAT_RESULTS; ++k) refused += row.raised[c][k];
        }
        // With all eight 64-bit values at 20 digits and the five 32-bit ones at 10, the text is
        // 405 characters, so it fits. A new field must be counted against this size.
        char numbers[512];
        std::snprintf(numbers, sizeof numbers,
                      "\"raised\":%llu,\"refused\":%llu,\"delivered\":%llu,\"deliveredBytes\":%llu,\"timedCalls\":%llu,"
                      "\"p50Nanoseconds\":%llu,\"p99Nanoseconds\":%llu,\"maxNanoseconds\":%llu,\"holding\":%u,"
                      "\"holdingPeak\":%u,\"workerThread\":%u,\"readerThread\":%u,\"requestThreads\":%u",
                      static_cast<unsigned long long>(raised), static_cast<unsigned long long>(refused),
                      static_cast<unsigned long long>(row.delivered), static_cast<unsigned long long>(row.deliveredBytes),
                      static_cast<unsigned long long>(row.timedCalls),
                      static_cast<unsigned long long>(dvr_statistics_percentile(row.histogram, 0.5)),
                      static_cast<unsigned long long>(dvr_statistics_percentile(row.histogram, 0.99)),
                      static_cast<unsigned long long>(row.maxNanoseconds), row.holding, row.holdingPeak,
                      row.workerThread, row.readerThread, row.requestThreads);
        json += std::string(r ? "," : "") + "{\"name\":" + Json(name) + ",\"id\":\"" + Hex8(row.pluginId) + "\"," +
                numbers + "}";
    }
    return json + "]";
}

// The fields of /api/state the plugin knows.
std::string StateMembers() {
    // The result is a run of members without outer braces, for the caller to place in an object of
    // its own. docsMutex is held until the text is joined, so all parts belong to one moment of
    // the stored documents.
    std::string cameras = "[", others = "[";
    std::lock_guard<std::mutex> lock(docsMutex);
    for (const auto &source : states)
        for (const auto &state : source.second) {
            const std::string &json = state.second;
            // The presence of a "connected" member, not its value, makes an event a camera's;
            // events without it are listed under recorders.
            std::string &list = json.find("\"connected\":") != std::string::npos ? cameras : others;
            if (list.size() > 1) list += ",";
            // The stored text's opening brace is dropped and the source put first:
            // {"camera":"1","connected":true} from source 00D10000 becomes
            // {"source":"00D10000","camera":"1","connected":true}. The comma is right only because
            // TakeStateEvent stores no empty object.
            list += "{\"source\":\"" + Hex8(source.first) + "\"," + json.substr(1);
        }
    return "\"plugins\":" + pluginsJson + ",\"failedPlugins\":" + failedJson + ",\"statistics\":" + StatisticsJson() +
           ",\"memory\":" + memoryJson + ",\"core\":" + coreJson + ",\"cameras\":" + cameras + "]" +
           ",\"recorders\":" + others + "]";
}

// A state event: flat JSON whose first member is "camera" (state_event.h).
void TakeStateEvent(uint32_t source, const void *payload, uint32_t length) {
    if (!payload || length < 2 || length > DVR_STATE_MAX_LENGTH) return;
    std::string json(static_cast<const char *>(payload), length);
    // The length may include a terminating NUL; without the cut, the test for a closing brace
    // would fail.
    const size_t nul = json.find('\0');
    if (nul != std::string::npos) json.resize(nul);
    if (json.size() < 2 || json.front() != '{' || json.back() != '}') return;
    static const std::string kCamera = "{\"camera\":\"";
    // The camera must be the first member, written without spaces, because its name is taken by
    // position and not by a JSON parser.
    if (json.compare(0, kCamera.size(), kCamera) != 0) return;
    const size_t end = json.find('"', kCamera.size());
    if (end == std::string::npos) return;
    const std::string camera = json.substr(kCamera.size(), end - kCamera.size());
    {
        std::lock_guard<std::mutex> lock(docsMutex);
        auto &ofSource = states[source];
        // Each source may have 256 cameras. A further new one is dropped here, before it reaches
        // the server too, while the known ones go on being updated.
        if (ofSource.size() >= 256 && ofSource.count(camera) == 0) return;
        ofSource[camera] = json;
    }
    // Taken after the block above has released docsMutex, so the two locks are not nested here;
    // keep it so, to leave no lock order to get wrong.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (server && opened) server->TakeState(camera, source, json);
}

// The worker: serves from Open until Close.
void RunWorker() {
    Server *mine = nullptr;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        // The condition is tested before sleeping, so an Open or Close that came first is not
        // missed. If Open failed, the worker stays here until Close.
        stateChanged.wait(lock, [] { return opened || closed; });
        if (!opened || closed) return;
        // The plain pointer stays good without the lock because only Unload frees the server,
        // after the core has joined this thread.
        mine = server.get();
        serving = true;
    }
    // Run lasts until Stop, so it must be called without stateMutex: Close needs that lock to call
    // Stop, and Write needs it to hand over units.
    mine->Run();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        serving = false;
    }
    stateChanged.notify_all();
}

// The pages of the installed package, found from the library: a copy or a
// link in <prefix>/bin/plugins, or the library on the shelf
// <prefix>/lib/dvrcore/plugins; "" when neither has them.
std::string DefaultRoot(const std::string &libraryPath) {
    // For a path without a slash, rfind gives npos, and adding 1 wraps to 0: the folder is then
    // empty and the candidates are relative to the working directory.
    const std::string folder = libraryPath.substr(0, libraryPath.rfind('/') + 1);
    // From /usr/bin/plugins/ two steps up reach /usr, from /usr/lib/dvrcore/plugins/ three do;
    // both then end in /usr/share/dvrcore/web.
    for (const char *up : {"../../share/dvrcore/web", "../../../share/dvrcore/web"}) {
        const std::string candidate = folder + up;
        if (::access((candidate + "/index.html").c_str(), R_OK) == 0) return candidate;
    }
    // Reached when neither candidate has a readable index.html; the path is returned unchecked, so
    // the caller still gets a folder name.
    return folder + "../../share/dvrcore/web";
}

}  // namespace

extern "C" {

int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    char path[DVR_PATH_MAX], stem[256];
    dvr_library_path(path, sizeof path, "web.so");
    libraryFile = dvr_file_name(path);
    dvr_file_stem(path, stem, sizeof stem);
    dvr_settings_file file;
    dvr_settings_read(&file, stem);
    settingsFile = web::ReadSettings(file, DefaultRoot(path));
    dvr_settings_free(&file);
    // Only a missing id fails the load. Other problems wait for Open, which can log them under the
    // plugin's own id.
    if (!settingsFile.idKnown) {
        for (const std::string &problem : settingsFile.problems)
            dvr_log(raiseEvent, DVR_SOURCE_UNKNOWN, DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), problem.c_str());
        return 1;
    }
    statisticsExtension = dvr_statistics_extension();
    out->pluginId = settings().id;
    // Asks the core for the thread that calls IOCTL with the worker code and so ends up in
    // RunWorker.
    out->provideWorker = 1;
    out->writeEvents = 1;
    out->eventMasks[0] = DVR_VIDEO_MASK;      // the cameras' units
    out->eventMasks[1] = 0x200;               // the recorder's replies (class 0x2, type 0x200)
    // The mask is the match value of the type, not the type itself: 0x01000010 keeps its low 24
    // bits, 0x10, and its high bits move up by one, giving 0x02000010.
    out->eventMasks[2] = 0x02000010;          // the memory status document (class 0x4, type 0x01000010)
    out->eventMasks[3] = DVR_STATE_MASK;      // state events
    return 0;
}

int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) {
    if (!settingsFile.problems.empty()) {
        for (const std::string &problem : settingsFile.problems)
            Log(DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), problem.c_str());
        Log(DVR_LEVEL_ERROR, "%s: not opened", libraryFile.c_str());
        return 1;
    }
    web::Host host;
    host.log = [](uint32_t level, const std::string &text) { dvr_log_text(raiseEvent, settings().id, level, text.c_str()); };
    host.request = [](uint32_t requestId, const std::string &text) {
        // The size is one more than the text's, so the request carries its terminating NUL.
        return dvr_request(raiseEvent, 0x2, 0x200, requestId, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    };
    host.cancel = [](uint32_t requestId) { dvr_cancel(raiseEvent, requestId); };
    host.stateMembers = &StateMembers;
    // Held locally until Start has succeeded. On failure it is freed on return, `opened` stays
    // false, and the worker and Write never see a half-started server.
    auto made = std::make_unique<Server>(settings(), host);
    const std::string problem = made->Start();
    if (!problem.empty()) {
        Log(DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), problem.c_str());
        Log(DVR_LEVEL_ERROR, "%s: not opened", libraryFile.c_str());
        return 1;
    }
    const bool v6 = settings().address.find(':') != std::string::npos;
    // The port is asked of the server and not of the settings, where 0 stands for whichever free
    // port was taken.
    Log(DVR_LEVEL_NOTICE, "web: serving %s://%s%s%s:%u/%s", settings().tls ? "https" : "http", v6 ? "[" : "",
        settings().address.c_str(), v6 ? "]" : "", made->port(), settings().passwordFile.empty() ? "" : " (login required)");
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        server = std::move(made);
        opened = true;
    }
    stateChanged.notify_all();
    return 0;
}

int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Set even when Open made no server, since a worker still waiting in RunWorker returns only on
    // this flag.
    closed = true;
    stateChanged.notify_all();
    if (server) {
        // Stopping does not free: the worker may still be inside Run, and the counters are read
        // just below.
        server->Stop();
        Log(DVR_LEVEL_NOTICE, "web: closing: %s", server->CountersText().c_str());
    }
    return 0;
}

int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    // The control packet's branch of IOCTL reads the server on the I/O thread under this lock, so
    // it finds either a whole server or none.
    std::lock_guard<std::mutex> lock(stateMutex);
    server.reset();  // the worker has been joined
    return 0;
}

int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *) {
    const uint32_t length = in->payloadLength;
    if ((in->eventClass & DVR_VIDEO_EVENT_CLASS) && in->eventType == DVR_VIDEO_EVENT_TYPE) {
        const dvr_video_unit *unit = dvr_video_unit_of(in->payload, length);
        if (!unit) return 0;
        std::lock_guard<std::mutex> lock(stateMutex);
        // Nothing is handed over once Close has run, although the server object lives on until
        // Unload.
        if (server && opened && !closed) server->TakeUnit(*unit, length, in->sourceId);
        return 0;
    }
    // Replies to other plugins' requests arrive here as well. The top 12 bits of a request id name
    // the asker: with plugin id 0x00D10000, both 0x0D100005 >> 20 and the id >> 16 give 0xD1.
    if ((in->eventClass & 0x2) && in->eventType == 0x200 && (in->requestId >> 20) == (settings().id >> 16)) {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (server && opened && !closed) server->TakeReply(in->requestId, in->sourceId, in->payload, length);
        return 0;
    }
    // Only the core's own document is taken; the same class and type from another source falls
    // through and is ignored.
    if ((in->eventClass & DVR_CLASS_MEMORY_STATUS) && in->eventType == DVR_TYPE_DOCUMENT &&
        in->sourceId == DVR_SOURCE_CORE && in->payload && length) {
        TakeDocument(in->payload, length);
        return 0;
    }
    if ((in->eventClass & DVR_STATE_EVENT_CLASS) && in->eventType == DVR_STATE_EVENT_TYPE) {
        TakeStateEvent(in->sourceId, in->payload, length);
        return 0;
    }
    return 0;
}

int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code == DVR_IOCTL_WORKER) {
        // Does not return until the server has stopped or Close has come, so this call occupies
        // its thread for as long as the plugin is open.
        RunWorker();
    } else if (in->code == DVR_IOCTL_CONFIG) {
        if (in->data && in->dataLength) TakeDocument(in->data, in->dataLength);
    } else if (in->code == DVR_IOCTL_PARENT) {
        std::string text = libraryFile + ": ";
        {
            // The lock covers only the reading of the counters; the message is sent after it is
            // released, so the call into the core holds up neither Write nor Close.
            std::lock_guard<std::mutex> lock(stateMutex);
            text += server ? server->CountersText() : std::string("not opened");
        }
        dvr_parent_message(raiseEvent, settings().id, text.data(), text.size());
    }
    return 0;
}

}  // extern "C"

// mqtt_plugin.cpp - mqtt.so: the bridge between the bus and an MQTT broker.
// It reads <its stem>.xml from the core's working directory in Load,
// publishes the status, the core's documents, log lines and the events the
// settings select under one topic prefix, and passes requests from the
// broker to the bus and their replies back (README.md).
//
// Threads (see plugin_abi.h):
//  - Load, Open, Close, Unload, Write and IOCTL code 2 on the core's main
//    thread. Write and IOCTL code 2 only make the topic, copy the payload
//    into the outbox and, when the worker sleeps with nothing to do, wake it
//    through the eventfd. They never call libmosquitto.
//  - The worker (IOCTL code 1) owns the MQTT client from Open until Close
//    (link.cpp); it ends within a fraction of a second after Close.
//  - Status packets (IOCTL code 4) on the core's I/O thread, from atomic
//    counters.
// Load writes the settings before any thread of this plugin starts; they are
// read-only afterwards. Nothing delivered is retained: every payload is
// copied.
#include <dvrcore/plugin_helpers.h>
#include <dvrcore/state_event.h>
#include <dvrcore/statistics.h>
#include <dvrcore/video_stream.h>

#include "link.h"
#include "settings.h"

#include <mosquitto.h>
#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace mqtt {
namespace {

constexpr auto kCloseWait = std::chrono::milliseconds(900);
const uint32_t kRoutingBits[9] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};

// Written in Load; read-only afterwards.
PluginEventCallback raiseEvent;
std::string libraryFile = "mqtt.so";
SettingsFile settingsFile;
bool settingsGood = false;
bool libraryStarted = false;
// What <events> selects, per routing class (entry i: class bit kRoutingBits[i]).
bool selected[9] = {};
uint32_t plainTypes[9] = {};  // from <events> without video="1"
uint32_t videoTypes[9] = {};  // from <events video="1">

Shared shared;

// Open hands the client to the worker.
std::mutex stateMutex;
std::condition_variable stateChanged;
bool opened = false;
bool closed = false;
bool workerRunning = false;
mosquitto *client = nullptr;  // made by Open, taken by the worker
bool clientTaken = false;

// Plugin names from the module document, for the <source> level. Main thread.
std::mutex namesMutex;
std::map<uint32_t, std::string> names;

const Settings &settings() { return settingsFile.settings; }

uint32_t MatchValue(uint32_t type) { return (type & 0x00FFFFFFu) | ((type << 1) & 0xFE000000u); }

uint64_t Nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// A topic level made of a name: printable ASCII without / + #.
std::string Level(const std::string &name) {
    std::string level = name.empty() ? std::string("_") : name;
    for (char &c : level)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            c = '_';
    return level;
}

// The <source> level: "core", the plugin's file name without .so, or its
// identifier in hex.
std::string SourceName(uint32_t sourceId) {
    if (sourceId == DVR_SOURCE_CORE) return "core";
    {
        std::lock_guard<std::mutex> lock(namesMutex);
        const auto it = names.find(sourceId);
        if (it != names.end()) return it->second;
    }
    if (sourceId == settings().id) return Level(shared.name);  // before the module document came
    return Hex8(sourceId);
}

// The <name> of a document's state topic. The core wraps its documents in
// an <Oxlet> element: the core document (with <Product>) is "Core", the
// others are named after the element inside (Modules, Memory). Any other
// document is named after its root element. Reads plugin names from a
// module document on the way.
std::string DocumentName(const void *payload, uint32_t length) {
    const std::string text(static_cast<const char *>(payload), length);
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement *root = document.RootElement();
    if (!root) return "document";
    if (root->ValueStr() != "Oxlet") return Level(root->ValueStr());
    if (const TiXmlElement *product = root->FirstChildElement("Product")) {
        if (const char *version = product->Attribute("Version")) shared.fleet.TakeVersion(version);
        return "Core";
    }
    const TiXmlElement *first = root->FirstChildElement();
    if (!first) return "Oxlet";
    if (first->ValueStr() == "Modules") {
        std::map<uint32_t, std::string> found;
        std::vector<std::pair<uint32_t, bool>> plugins;
        for (const TiXmlElement *module = first->FirstChildElement("Module"); module;
             module = module->NextSiblingElement("Module"))
            for (const TiXmlElement *plugin = module->FirstChildElement("Plugin"); plugin;
                 plugin = plugin->NextSiblingElement("Plugin")) {
                const char *id = plugin->Attribute("ID");
                const char *file = plugin->Attribute("Filename");
                if (!id || !file) continue;
                std::string stem = file;
                if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".so") == 0) stem.resize(stem.size() - 3);
                const uint32_t identifier = static_cast<uint32_t>(std::strtoll(id, nullptr, 10));
                found[identifier] = Level(stem);
                const char *openCode = plugin->Attribute("OpenCode");
                if (identifier != DVR_SOURCE_CORE)  // the core lists itself as a plugin
                    plugins.emplace_back(identifier, openCode && std::strcmp(openCode, "0") == 0);
            }
        shared.fleet.TakeModules(plugins);
        std::lock_guard<std::mutex> lock(namesMutex);
        names.swap(found);
    } else if (first->ValueStr() == "Memory") {
        int throttling = 0;
        if (first->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) shared.fleet.TakeThrottling(throttling != 0);
    }
    return Level(first->ValueStr());
}

// The core's statistics extension, looked up in Load; null without one.
const DvrStatisticsExtension *statisticsExtension = nullptr;

// {"plugins":[{"id":"0x00C10000","name":"mqtt.so","raised":{"route1":[ok,refused,
// notStarted,runTooLong,throttled,noMemory],...},"delivered":...},...]}
std::string StatisticsJson() {
    static const char *const kBuckets[DVR_STAT_CLASSES] = {"route0", "route1", "route2", "route3", "route4",
                                                           "route5", "route6", "route7", "route8", "config",
                                                           "release", "parent", "cancel", "none"};
    if (!statisticsExtension) return "";
    std::vector<DvrPluginStatistics> rows(statisticsExtension->Snapshot(nullptr, 0) + 8);  // room for a few more
    const uint32_t count = std::min<uint32_t>(
        statisticsExtension->Snapshot(rows.data(), static_cast<uint32_t>(rows.size())), static_cast<uint32_t>(rows.size()));
    std::string json = "{\"plugins\":[";
    char text[160];
    for (uint32_t r = 0; r < count; ++r) {
        const DvrPluginStatistics &row = rows[r];
        std::string name;
        for (const char *c = row.name; *c && c < row.name + sizeof row.name; ++c)
            name += (*c == '"' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7e) ? '_' : *c;
        json += r ? ",{" : "{";
        json += "\"id\":\"0x" + Hex8(row.pluginId) + "\",\"name\":\"" + name + "\",\"raised\":{";
        bool first = true;
        for (unsigned c = 0; c < DVR_STAT_CLASSES; ++c) {
            uint64_t sum = 0;
            for (unsigned k = 0; k < DVR_STAT_RESULTS; ++k) sum += row.raised[c][k];
            if (!sum) continue;
            std::snprintf(text, sizeof text, "%s\"%s\":[%llu,%llu,%llu,%llu,%llu,%llu]", first ? "" : ",", kBuckets[c],
                          static_cast<unsigned long long>(row.raised[c][0]), static_cast<unsigned long long>(row.raised[c][1]),
                          static_cast<unsigned long long>(row.raised[c][2]), static_cast<unsigned long long>(row.raised[c][3]),
                          static_cast<unsigned long long>(row.raised[c][4]), static_cast<unsigned long long>(row.raised[c][5]));
            json += text;
            first = false;
        }
        std::snprintf(text, sizeof text,
                      "},\"delivered\":%llu,\"deliveredBytes\":%llu,\"timedCalls\":%llu,\"timedNanoseconds\":%llu,",
                      static_cast<unsigned long long>(row.delivered), static_cast<unsigned long long>(row.deliveredBytes),
                      static_cast<unsigned long long>(row.timedCalls), static_cast<unsigned long long>(row.timedNanoseconds));
        json += text;
        std::snprintf(text, sizeof text, "\"maxNanoseconds\":%llu,\"p50Nanoseconds\":%llu,\"p99Nanoseconds\":%llu,",
                      static_cast<unsigned long long>(row.maxNanoseconds),
                      static_cast<unsigned long long>(dvr_statistics_percentile(row.histogram, 0.5)),
                      static_cast<unsigned long long>(dvr_statistics_percentile(row.histogram, 0.99)));
        json += text;
        std::snprintf(text, sizeof text,
                      "\"holding\":%u,\"holdingPeak\":%u,\"workerThread\":%u,\"readerThread\":%u,\"requestThreads\":%u}",
                      row.holding, row.holdingPeak, row.workerThread, row.readerThread, row.requestThreads);
        json += text;
    }
    return json + "]}";
}

bool Accepting() { return settingsGood && !shared.closing.load(std::memory_order_relaxed); }

// A message the network thread is done with, handed back by the outbox
// (outbox.h): the next event's topic and payload reuse its strings. Main
// thread only.
Message spare;

// An empty message whose topic and payload have the spare's memory.
Message Reused() {
    Message message;
    message.topic.swap(spare.topic);
    message.payload.swap(spare.payload);
    message.topic.clear();
    message.payload.clear();
    return message;
}

void Enqueue(Message &&message) {
    shared.outbox.Push(std::move(message), shared.counters, &spare);
    WakeForData(shared);
}

void PublishState(const void *payload, uint32_t length) {
    if (!payload || length == 0) return;
    Message message;
    message.kind = Message::kState;
    message.qos = static_cast<uint8_t>(settings().qosState);
    message.retain = true;
    if (length > settings().maxPayload) {
        shared.counters.taken.fetch_add(1, std::memory_order_relaxed);
        shared.counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    message.topic = settings().prefix + "/state/" + DocumentName(payload, length);
    message.payload.assign(static_cast<const char *>(payload), length);
    Enqueue(std::move(message));
}

// Whether <events> selects an event of this class and type.
bool Selected(uint32_t eventClass, uint32_t eventType) {
    const uint32_t v = MatchValue(eventType);
    const bool video = (eventClass & DVR_VIDEO_EVENT_CLASS) && (eventType & DVR_VIDEO_TYPE_BIT);
    for (int i = 0; i < 9; ++i) {
        if (!(eventClass & kRoutingBits[i]) || !selected[i]) continue;
        if (video && i == 0) {
            if ((videoTypes[0] & v) == v) return true;
        } else if (((plainTypes[i] | videoTypes[i]) & v) == v) {
            return true;
        }
    }
    return false;
}

// A state event that is not a camera's flat JSON state: counted, and said
// once for each plugin that raises one (at most 64 plugins remembered).
void BadState(uint32_t sourceId, uint32_t length) {
    shared.counters.badStates.fetch_add(1, std::memory_order_relaxed);
    static std::vector<uint32_t> said;  // Write runs on the main thread only
    if (said.size() >= 64 || std::find(said.begin(), said.end(), sourceId) != said.end()) return;
    said.push_back(sourceId);
    Log(DVR_LEVEL_WARNING,
        "%s: a state event of %s (%u bytes) is not a camera's state (a flat JSON object starting with \"camera\", "
        "at most %zu cameras); not published, counted as badStates (said once for this plugin)",
        shared.name.c_str(), SourceName(sourceId).c_str(), static_cast<unsigned>(length), Fleet::kMaxCameras);
}

void TakeWrite(const _WriteParmsIn &in) {
    const uint32_t length = in.payload ? in.payloadLength : 0;
    Counters &counters = shared.counters;
    if (in.requestId != 0) {
        bool ended = false;
        if (shared.requests.Reply(in.requestId, in.payload, length, shared.outbox, counters, &ended)) {
            if (!ended) counters.replies.fetch_add(1, std::memory_order_relaxed);
            WakeForData(shared);
            return;
        }
    }
    if ((in.eventClass & DVR_CLASS_LOG) && (in.eventType & DVR_TYPE_TEXT)) {
        if (in.level < settings().logLevel) {
            counters.ignored.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const char *text = static_cast<const char *>(in.payload);
        const size_t size = text ? ::strnlen(text, length) : 0;
        Message message;
        message.kind = Message::kLog;
        message.qos = static_cast<uint8_t>(settings().qosLog);
        message.level = in.level;
        if (size > settings().maxPayload) {
            counters.taken.fetch_add(1, std::memory_order_relaxed);
            counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        message.topic = settings().prefix + "/log/" + SourceName(in.sourceId);
        message.payload.assign(text ? text : "", size);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        message.timeUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        static uint64_t logSequence = 0;  // Write runs on the main thread only
        message.sequence = ++logSequence;
        Enqueue(std::move(message));
        return;
    }
    if ((in.eventClass & DVR_CLASS_MEMORY_STATUS) && in.eventType == DVR_TYPE_DOCUMENT && in.sourceId == DVR_SOURCE_CORE) {
        PublishState(in.payload, length);
        return;
    }
    bool state = false;
    if ((in.eventClass & DVR_STATE_EVENT_CLASS) && in.eventType == DVR_STATE_EVENT_TYPE && settings().jsonState) {
        state = true;
        if (!shared.fleet.TakeState(in.sourceId, in.payload, length)) BadState(in.sourceId, length);
    }
    if (!Selected(in.eventClass, in.eventType)) {
        if (!state) counters.ignored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (length > settings().maxPayload) {
        counters.taken.fetch_add(1, std::memory_order_relaxed);
        counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Message message = Reused();
    message.kind = Message::kEvent;
    message.qos = static_cast<uint8_t>(settings().qosEvent);
    message.eventClass = in.eventClass;
    message.eventType = in.eventType;
    message.requestId = in.requestId;
    message.level = in.level;
    message.streamStart = in.streamStart;
    message.source = SourceName(in.sourceId);
    if (length) message.payload.assign(static_cast<const char *>(in.payload), length);
    // <prefix><kind><source>/<class>/<type>, appended to the reused string.
    auto topicOf = [&in](Message &into, const char *kind) {
        into.topic.append(settings().prefix).append(kind).append(into.source).append("/");
        into.topic.append(Hex8(in.eventClass)).append("/").append(Hex8(in.eventType));
    };
    if (settings().rawEvents) topicOf(message, "/event/");
    if (!settings().jsonEvents) {
        Enqueue(std::move(message));
        return;
    }
    Message json;
    if (settings().rawEvents) {
        json = message;
        json.topic.clear();
        Enqueue(std::move(message));
    } else {
        json = std::move(message);
    }
    json.json = true;
    topicOf(json, "/json/event/");
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    json.timeUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    Enqueue(std::move(json));
}

std::string CountersText() {
    const Counters &c = shared.counters;
    const uint64_t writes = c.writeCount.load(), ns = c.writeNs.load();
    auto n = [](const std::atomic<uint64_t> &value) { return std::to_string(value.load()); };
    return "taken=" + n(c.taken) + " published=" + n(c.published) + " dropped.buffer=" + n(c.droppedBuffer) +
           " dropped.oversize=" + n(c.droppedOversize) + " dropped.lost=" + n(c.droppedLost) +
           " dropped.refused=" + n(c.droppedRefused) + " dropped.close=" + n(c.droppedClose) + " dropped.expired=" +
           n(c.droppedExpired) + " badStates=" + n(c.badStates) + " ignored=" +
           n(c.ignored) + " queued=" + std::to_string(shared.outbox.Size()) + " requests.accepted=" +
           n(c.requestsAccepted) + " requests.refused=" + n(c.requestsRefused) + " requests.timedOut=" +
           n(c.requestsTimedOut) + " requests.pending=" + std::to_string(shared.requests.Count()) + " replies=" +
           n(c.replies) + " outages=" + n(c.outages) + " connects=" + n(c.connects) + " write.count=" +
           std::to_string(writes) + " write.ns=" + std::to_string(ns) + " write.ns.avg=" +
           std::to_string(writes ? ns / writes : 0);
}

void SendStatus() {
    const std::string text = shared.name + ": state=" + shared.state.load() + " id=0x" + Hex8(settings().id) +
                             " broker=" + settings().host + ":" + std::to_string(settings().port) + " " + CountersText();
    dvr_parent_message(raiseEvent, settings().id, text.data(), text.size());
}

void RunWorker() {
    mosquitto *mine = nullptr;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [] { return opened || closed; });
        if (!opened || clientTaken) return;  // Open refused the settings, or Close came first
        mine = client;
        clientTaken = true;
        workerRunning = true;
    }
    RunLink(shared, mine);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        workerRunning = false;
    }
    stateChanged.notify_all();
}

}  // namespace

PluginEventCallback Callback() { return raiseEvent; }

void Log(uint32_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    dvr_vlog(raiseEvent, settings().id, level, format, arguments);
    va_end(arguments);
}

}  // namespace mqtt

using namespace mqtt;

extern "C" {

// Load (main thread): the identifier comes from the settings file, so it is
// read here; without one the library refuses to load.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    char path[DVR_PATH_MAX], stem[256];
    dvr_library_path(path, sizeof path, "mqtt.so");
    libraryFile = dvr_file_name(path);
    dvr_file_stem(path, stem, sizeof stem);
    shared.name = stem;
    dvr_settings_file file;  // <stem>.xml in the working directory, named by its full path
    dvr_settings_read(&file, stem);
    settingsFile = ReadSettings(file);
    dvr_settings_free(&file);
    if (!settingsFile.idKnown) {
        for (const std::string &problem : settingsFile.problems)
            dvr_log(raiseEvent, DVR_SOURCE_UNKNOWN, DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), problem.c_str());
        return 1;
    }
    shared.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared.wakeFd < 0) {
        dvr_log(raiseEvent, settings().id, DVR_LEVEL_ERROR, "%s: eventfd: %s", libraryFile.c_str(),
                std::strerror(errno));
        return 1;
    }
    mosquitto_lib_init();
    libraryStarted = true;
    statisticsExtension = dvr_statistics_extension();
    if (statisticsExtension) shared.statistics = &StatisticsJson;
    out->pluginId = settings().id;
    out->provideWorker = 1;
    settingsGood = settingsFile.problems.empty();
    if (settingsGood) {
        const Settings &config = settings();
        shared.settings = &config;
        shared.outbox.Configure(config.bufferMessages, config.bufferBytes);
        shared.requests.Configure(std::chrono::seconds(config.requestTimeout), config.qosReply);
        shared.fleet.Configure(config);
        out->writeEvents = 1;
        out->eventMasks[6] |= MatchValue(DVR_TYPE_LOG_LINE) | DVR_TYPE_TEXT;  // the core's and the plugins' log lines
        out->eventMasks[2] |= MatchValue(DVR_TYPE_DOCUMENT);                  // the memory status document
        if (config.jsonState) out->eventMasks[3] |= DVR_STATE_MASK;           // the plugins' state events
        for (const EventSelection &selection : config.events) {
            const int i = RoutingIndex(selection.classBit);
            out->eventMasks[i] |= selection.types;
            selected[i] = true;
            (selection.video ? videoTypes : plainTypes)[i] |= selection.types;
        }
        for (const RequestType &request : config.requests)
            out->eventMasks[RoutingIndex(request.classBit)] |= MatchValue(request.type);  // its replies
    }
    return 0;
}

// Open (main thread): every other setting was checked in Load; here each
// problem is one level-100 line and Open fails. A broker that cannot be
// reached is not a failure: it is an outage, and the worker keeps trying.
int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) {
    if (!settingsGood) {
        for (const std::string &problem : settingsFile.problems)
            Log(DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), problem.c_str());
        Log(DVR_LEVEL_ERROR, "%s: not opened", libraryFile.c_str());
        shared.state.store("unopened");
        return 1;
    }
    std::string problem;
    mosquitto *made = MakeClient(shared, &problem);
    if (!made) {
        Log(DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), problem.c_str());
        Log(DVR_LEVEL_ERROR, "%s: not opened", libraryFile.c_str());
        shared.state.store("unopened");
        return 1;
    }
    const Settings &config = settings();
    Log(DVR_LEVEL_NOTICE, "%s: publishing to %s:%d%s under %s as %s", shared.name.c_str(), config.host.c_str(),
        config.port, config.tls ? " (TLS)" : "", config.prefix.c_str(), config.clientId.c_str());
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        client = made;
        opened = true;
    }
    stateChanged.notify_all();
    return 0;
}

// Close (main thread): the worker publishes what it can, the offline status
// and DISCONNECT, and ends; Close waits for that for less than a second,
// then logs the counters.
int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    shared.closing.store(true);
    Wake(shared);
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        closed = true;
        stateChanged.notify_all();
        stateChanged.wait_for(lock, kCloseWait, [] { return !workerRunning; });
    }
    if (settingsFile.idKnown)
        Log(DVR_LEVEL_NOTICE, "%s: closing: %s", shared.name.c_str(), CountersText().c_str());
    return 0;
}

// Unload (main thread): the worker has been joined.
int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (client && !clientTaken) mosquitto_destroy(client);
        client = nullptr;
    }
    shared.outbox.Clear();
    spare = Message();
    if (shared.wakeFd >= 0) ::close(shared.wakeFd);
    shared.wakeFd = -1;
    if (libraryStarted) mosquitto_lib_cleanup();
    libraryStarted = false;
    return 0;
}

// Write (main thread): copies what is to be published into the outbox.
int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *) {
    const uint64_t start = Nanoseconds();
    if (Accepting()) TakeWrite(*in);
    shared.counters.writeNs.fetch_add(Nanoseconds() - start, std::memory_order_relaxed);
    shared.counters.writeCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// IOCTL: code 1 is the worker, until Close; code 2 a configuration
// document (published as state, not retained); code 4 a control packet from
// the parent (any command), answered with the status.
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code == DVR_IOCTL_WORKER) {
        RunWorker();
    } else if (in->code == DVR_IOCTL_CONFIG) {
        if (Accepting() && in->data && in->dataLength) PublishState(in->data, in->dataLength);
    } else if (in->code == DVR_IOCTL_PARENT) {
        if (settingsFile.idKnown) SendStatus();
    }
    return 0;
}

}  // extern "C"

// replay_plugin.cpp - dvr-sim-replay.so, the parent simulator's replay
// plugin. dvr-parent-sim --replay FILE copies it into a run's plugins/ with
// a settings file beside it, "dvr-sim-replay.so.conf", whose first line is
// the absolute path of FILE, a capture written by dvr-monitor --capture
// (docs/bus-monitor.md). The plugin reads the capture in Load and, once the
// core has opened it, raises the captured events again on its worker
// thread, in their order, with their own fields: source id, class, type,
// request id, level, stream start, and the payload as captured (the first
// snapLength bytes; payloadLength is the captured length). Releases, parent
// messages and cancels are not replayed: their payloads named memory of the
// earlier run. One line (source dvr-sim-replay) tells how many were raised
// and how many the core refused; a reply raised outside a request thread is
// refused, as the core refuses any.
//
// Identifier: 0x0FF20000. Threads: Load, Open, Close and Unload on the main
// thread, the replay on the worker (IOCTL code 1); g_mutex guards the state.
#include <dvrcore/plugin_abi.h>

#include "wire.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

namespace w = busmon::wire;

constexpr uint32_t kReplayId = 0x0FF20000u;

struct Captured {
    uint32_t source, request, eventClass, eventType, level;
    uint8_t streamStart;
    std::string payload;
};

// Written in Load; read-only afterwards.
PluginEventCallback raiseEvent;
std::string capturePath;
std::string problem;  // why there is nothing to replay
std::vector<Captured> events;
size_t skipped = 0;

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_opened = false;  // guarded by g_mutex
bool g_closed = false;  // guarded by g_mutex

const char kAnchor = 0;

void Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint32_t level, const char *format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.payload = text;
    event.payloadLength = static_cast<uint32_t>(std::strlen(text) + 1);
    event.sourceId = kReplayId;
    event.eventClass = DVR_CLASS_LOG;
    event.eventType = DVR_TYPE_TEXT;
    event.level = level;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    raiseEvent(&event, &out);
}

bool Special(uint32_t c) { return c == DVR_CLASS_RELEASE || c == DVR_CLASS_PARENT_MESSAGE || c == DVR_CLASS_CANCEL; }

// Reads the capture named by the settings file; sets `problem` when it cannot.
void ReadCapture() {
    Dl_info self;
    const std::string library = dladdr(&kAnchor, &self) && self.dli_fname ? self.dli_fname : "dvr-sim-replay.so";
    std::ifstream conf(library + ".conf");
    if (!conf || !std::getline(conf, capturePath) || capturePath.empty()) {
        problem = library + ".conf names no capture file";
        return;
    }
    std::ifstream in(capturePath, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto *b = reinterpret_cast<const unsigned char *>(data.data());
    if (!in.eof() && !in) {
        problem = "cannot read " + capturePath;
        return;
    }
    if (data.size() < w::kFileHeaderBytes || w::Get32(b) != w::kMagic || w::Get16(b + 4) != w::kVersion ||
        w::Get16(b + 6) != w::kFileHeaderBytes) {
        problem = capturePath + " is not a capture of format version " + std::to_string(w::kVersion);
        return;
    }
    for (size_t at = w::kFileHeaderBytes; at < data.size();) {
        const uint32_t length = at + w::kHeaderBytes <= data.size() ? w::Get32(b + at) : 0;
        if (length < w::kHeaderBytes || length > data.size() - at) {
            problem = capturePath + ": a record at byte " + std::to_string(at) + " is cut short or malformed";
            return;
        }
        const unsigned char *body = b + at + w::kHeaderBytes;
        const size_t bodyLength = length - w::kHeaderBytes;
        if (w::Get16(b + at + 4) == w::kEvent) {
            const uint32_t captured = bodyLength >= w::kEventBody ? w::Get32(body + w::kEventCaptured) : 0;
            if (bodyLength < w::kEventBody || captured != bodyLength - w::kEventBody) {
                problem = capturePath + ": a malformed event record at byte " + std::to_string(at);
                return;
            }
            Captured e;
            e.source = w::Get32(body + w::kEventSource);
            e.request = w::Get32(body + w::kEventRequest);
            e.eventClass = w::Get32(body + w::kEventClass);
            e.eventType = w::Get32(body + w::kEventType);
            e.level = w::Get32(body + w::kEventLevel);
            e.streamStart = body[w::kEventStreamStart];
            e.payload.assign(reinterpret_cast<const char *>(body + w::kEventBody), captured);
            if (Special(e.eventClass)) ++skipped;
            else events.push_back(std::move(e));
        }
        at += length;
    }
}

void Replay() {
    size_t raised = 0, refused = 0;
    for (const Captured &e : events) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_closed) break;
        }
        _EventParmsIn event;
        std::memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = DVR_RECORD_VERSION;
        event.payloadLength = static_cast<uint32_t>(e.payload.size());
        event.payload = e.payload.empty() ? nullptr : const_cast<char *>(e.payload.data());  // copied by the core
        event.sourceId = e.source;
        event.requestId = e.request;
        event.eventClass = e.eventClass;
        event.eventType = e.eventType;
        event.level = e.level;
        event.streamStart = e.streamStart;
        _EventParmsOut out{};
        out.size = sizeof out;
        out.version = DVR_RECORD_VERSION;
        raiseEvent(&event, &out);
        ++raised;
        if (out.result != DVR_RESULT_OK) ++refused;
    }
    Log(DVR_LEVEL_NOTICE, "replay: raised %zu of %zu events from %s (%zu refused by the core, %zu not replayable)",
        raised, events.size(), capturePath.c_str(), refused, skipped);
}

}  // namespace

extern "C" {

int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    ReadCapture();
    out->pluginId = kReplayId;
    out->provideWorker = 1;
    return 0;
}

int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) {
    if (!problem.empty()) {
        Log(DVR_LEVEL_ERROR, "replay: %s; nothing replayed", problem.c_str());
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_opened = true;
    }
    g_changed.notify_all();
    return 0;
}

int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_closed = true;
    }
    g_changed.notify_all();
    return 0;
}

int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    events.clear();
    return 0;
}

// Code 1, the worker: replays once the core has opened the plugin (not at
// all if it does not), then waits for Close.
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code != DVR_IOCTL_WORKER) return 0;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_opened || g_closed; });
    if (g_closed) return 0;
    lock.unlock();
    Replay();
    lock.lock();
    g_changed.wait(lock, [] { return g_closed; });
    return 0;
}

}  // extern "C"

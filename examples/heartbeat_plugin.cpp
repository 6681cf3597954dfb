// heartbeat_plugin.cpp - an example plugin in C++. It shows the two kinds of
// threads a plugin may ask the core for:
//
//  - a worker thread (provideWorker): the core calls IOCTL with code 1 on a
//    thread of its own right after Load. This plugin uses it to send the
//    parent daemon a heartbeat message, "heartbeat N", at once and then
//    every ten seconds until Close.
//  - control packets from the parent: the core calls IOCTL with code 4 on
//    its I/O thread for every packet whose target addresses this plugin.
//    This plugin answers command 1 ("ping") with the message "pong TEXT".
//  - requests (asyncReader): the core calls Read on a new thread for every
//    request whose type matches eventMasks. This plugin answers a "status"
//    request (class 0x2, type 0x20) with three replies. Each reply carries
//    a payload, so the core paces them: a reply waits until every plugin has
//    let go of the previous reply's payload.
//
// Build it against the SDK's headers alone, e.g. with the installed SDK:
//   find_package(dvrcore) ... dvrcore_add_plugin(heartbeat heartbeat_plugin.cpp)
// or: c++ -std=c++17 -fPIC -shared $(pkg-config --cflags dvrcore) heartbeat_plugin.cpp -o heartbeat.so
// Try it: dvr-parent-sim --plugins DIR --packet 0x00210000:1:hello
#include <dvrcore/plugin_helpers.h>

#include <string>

namespace {

constexpr uint32_t kPluginId = 0x00210000u;
constexpr uint32_t kStatusType = 0x20u;  // our own type bit for "status" requests
constexpr uint32_t kPingCommand = 1u;    // control packet command answered with "pong"
constexpr int64_t kBeatMs = 10000;       // between two heartbeats

PluginEventCallback raiseEvent;  // written in Load, before any thread starts

// Close tells the worker and the reader to return; the core waits for both
// before it calls Unload.
dvr_close_signal closing = DVR_CLOSE_SIGNAL_INIT;

// The worker: a heartbeat at once, then one every kBeatMs until Close. A
// message to the parent is a malloc'd copy that the core frees: the helper
// makes it.
void RunWorker() {
    unsigned beat = 0;
    do {
        const std::string text = "heartbeat " + std::to_string(++beat);
        dvr_parent_message(raiseEvent, kPluginId, text.data(), text.size());
    } while (!dvr_close_signal_wait(&closing, kBeatMs));
}

// One request: three paced replies. The reply's payload is copied by the
// core during the call, so a local string will do.
void AnswerRequest(const _ReadParmsIn &request) {
    const std::string question(static_cast<const char *>(request.data), request.dataLength);
    for (int i = 1; i <= 3; ++i) {
        const std::string text = "reply " + std::to_string(i) + " of 3 to " + question.c_str();
        // Returns once the previous reply's payload has been let go; result 1
        // means the request was cancelled or the core is stopping.
        if (dvr_reply_text(raiseEvent, kPluginId, DVR_CLASS_ROUTE1, kStatusType, request.requestId, text.c_str()) !=
            DVR_RESULT_OK)
            return;
    }
}

// A control packet: the 16-byte header (length including the header,
// target, command, a fourth word), then the text. The packet is lent for
// the call only.
void AnswerPacket(const _IoctlParmsIn &in) {
    dvr_packet packet;
    if (!dvr_packet_read(&in, &packet) || packet.command != kPingCommand) return;
    const std::string text = "pong " + std::string(packet.data, packet.dataLength);
    dvr_parent_message(raiseEvent, kPluginId, text.data(), text.size());
}

}  // namespace

extern "C" {

// Load (main thread): who we are and what we want.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    out->pluginId = kPluginId;
    out->provideWorker = 1;  // IOCTL code 1 on a worker thread
    out->asyncReader = 1;    // Read on a reader thread, and one per request
    // Requests of class 0x2 (entry 1) whose type is our status bit.
    out->eventMasks[1] = kStatusType;
    return 0;
}

int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) { return 0; }

// Close (main thread): let the worker and the reader return.
int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    dvr_close_signal_set(&closing);
    return 0;
}

int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) { return 0; }

// IOCTL: code 1 is the worker; code 4 a control packet from the parent
// (I/O thread: answer quickly); code 2 (configuration) is not used here.
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *) {
    if (in->code == DVR_IOCTL_WORKER) RunWorker();
    if (in->code == DVR_IOCTL_PARENT) AnswerPacket(*in);
    return 0;
}

// Read: once on the reader thread (no request), and once per request on a
// thread of its own.
int32_t Read(const _ReadParmsIn *in, _ReadParmsOut *) {
    if (in->requestId == 0) {
        // The reader thread: nothing to read in this example; wait for Close.
        dvr_close_signal_wait(&closing, -1);
        return 0;
    }
    AnswerRequest(*in);
    return 0;
}

}  // extern "C"

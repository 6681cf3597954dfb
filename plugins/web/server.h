// server.h - the web plugin's HTTP and WebSocket server (Boost.Beast):
// the pages, the JSON API, the recordings and the live video.
//
// Threads: Start and Stop on the core's main thread (Open, Close); Run on
// the plugin's worker, which runs every handler of the server (one thread:
// the sessions, the cameras' muxing, the viewers' queues need no lock);
// TakeUnit, TakeReply and TakeState on the main thread (Write), where they
// copy what they need and hand it to the worker.
#pragma once

#include "settings.h"

#include <dvrcore/video_stream.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace web {

// What the server asks of the plugin, on the worker thread.
struct Host {
    std::function<void(uint32_t level, const std::string &text)> log;
    // Raises a request (class 0x2, type 0x200) with the text; the core's
    // result (0: accepted).
    std::function<int32_t(uint32_t requestId, const std::string &text)> request;
    std::function<void(uint32_t requestId)> cancel;
    // The fields of /api/state that the plugin knows (plugins, statistics,
    // memory, core, cameras, recorders), as JSON members without braces.
    std::function<std::string()> stateMembers;
};

class Server {
public:
    Server(const Settings &settings, Host host);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Reads the password file, makes the TLS context and binds; "" or the
    // problem. Main thread, before Run.
    std::string Start();
    // The port it listens on (after Start).
    unsigned port() const;
    // Runs the server until Stop: the worker thread.
    void Run();
    // Ends Run soon: every connection closes. Any thread.
    void Stop();

    // A video unit the core lent (a payload dvr_video_unit_of accepted):
    // counted, and copied for the muxer while the camera has viewers.
    void TakeUnit(const dvr_video_unit &unit, uint32_t length, uint32_t sourceId);
    // A reply to one of the server's requests (any requestId; others are
    // ignored on the worker).
    void TakeReply(uint32_t requestId, uint32_t sourceId, const void *payload, uint32_t length);
    // A camera's state event (flat JSON) from `sourceId`: the camera's own
    // (the producer of its units) goes to its viewers as a "state" message.
    void TakeState(const std::string &camera, uint32_t sourceId, const std::string &json);

    // The counters, one line of key=value pairs. Any thread.
    std::string CountersText() const;

    struct Impl;  // server.cpp's

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web

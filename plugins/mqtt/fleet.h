// fleet.h - what dashboards and home-automation hubs read: a flat JSON
// state of the recorder and of each camera (retained, on change and at
// most every few seconds), and, when asked for, Home Assistant's MQTT
// discovery messages for one device per recorder with its cameras as
// entities. Write (the core's main thread) feeds it the core's documents
// and the plugins' state events; the worker turns them into messages at
// every tick.
#ifndef DVR_MQTT_FLEET_H
#define DVR_MQTT_FLEET_H

#include "outbox.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mqtt {

struct Settings;

// The members of a flat JSON object (strings, numbers, true, false, null;
// nothing nested), each value as its JSON text ("\"cam1\"", "25.0", "true"),
// in their order. False for anything else, or more than `maxMembers`.
bool ParseFlatJson(const char *text, size_t length, std::vector<std::pair<std::string, std::string>> *members,
                   size_t maxMembers = 64);

class Fleet {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxCameras = 256;

    void Configure(const Settings &settings);

    // Main thread (Write), from the core's documents.
    void TakeVersion(const std::string &version);
    void TakeThrottling(bool throttling);
    // The plugins the module document lists: identifier, and whether it is
    // open (OpenCode 0).
    void TakeModules(const std::vector<std::pair<uint32_t, bool>> &plugins);
    // A state event of plugin `sourceId`; false when its payload is not a
    // state (not flat JSON, no "camera" first, too many cameras).
    bool TakeState(uint32_t sourceId, const void *payload, uint32_t length);

    // The worker, at a connect or when the hub starts again: every state
    // and discovery message goes again at the next tick.
    void Reannounce();

    // The worker: a retained camera state found on the broker at a connect
    // (published by an earlier run). A camera no plugin has spoken of within
    // kStaleSeconds of that is gone: its state and entities are removed.
    void TakeRetained(const std::string &payload, Clock::time_point now);
    static constexpr int kStaleSeconds = 10;

    // The worker: the messages that are due, into `outbox`. `queued` is the
    // outbox's size, for the recorder's state.
    void Tick(Clock::time_point now, size_t queued, Outbox &outbox, Counters &counters);

private:
    struct Camera {
        std::vector<std::pair<std::string, std::string>> fields;  // merged, in the order first seen
        std::set<uint32_t> sources;    // the plugins that spoke of it
        std::set<uint32_t> producers;  // ... of them, those that say whether it is connected
        bool changed = false;   // a field changed since the last message
        bool urgent = false;    // ... one that is not a rate
        bool closed = false;    // its plugins said so, or are gone
        Clock::time_point lastSent{};
        std::set<std::string> announced;  // the discovery entities sent for it
    };

    void Recorder(Clock::time_point now, size_t queued, Outbox &outbox, Counters &counters);
    void CameraMessages(const std::string &name, Camera &camera, Clock::time_point now, Outbox &outbox,
                        Counters &counters);
    void Discovery(const std::string &component, const std::string &object, const std::string &name,
                   const std::string &stateTopic, const std::string &valueTemplate, const std::string &extra,
                   Outbox &outbox, Counters &counters);
    void Remove(const std::string &component, const std::string &object, Outbox &outbox, Counters &counters);
    std::string DeviceJson() const;
    void Push(const std::string &topic, const std::string &payload, Message::Kind kind, Outbox &outbox,
              Counters &counters) const;

    const Settings *settings_ = nullptr;
    std::string jsonPrefix_;  // <prefix>/json/
    std::string node_;        // the discovery node id: the client id in [a-zA-Z0-9_-]

    std::mutex mutex_;  // guards everything below
    std::string version_;
    bool throttling_ = false;
    int pluginsOpen_ = -1, plugins_ = -1;  // -1: no module document yet
    std::set<uint32_t> listed_;            // identifiers in the latest module document
    bool recorderUrgent_ = true;
    Clock::time_point recorderSent_{};
    Clock::time_point firstTick_{};
    bool recorderAnnounced_ = false;
    std::map<std::string, Camera> cameras_;
    std::map<std::string, Clock::time_point> retained_;  // cameras of earlier runs, and when they were found
};

}  // namespace mqtt

#endif

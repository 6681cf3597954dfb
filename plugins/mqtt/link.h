// link.h - the connection to the broker, run on the plugin's worker thread
// (IOCTL code 1) with libmosquitto's external-loop interface: one poll over
// the client's socket and an eventfd, never libmosquitto's own thread.
#ifndef DVR_MQTT_LINK_H
#define DVR_MQTT_LINK_H

#include <dvrcore/plugin_helpers.h>

#include "fleet.h"
#include "outbox.h"
#include "requests.h"
#include "settings.h"

#include <atomic>
#include <cstdint>
#include <string>

struct mosquitto;

namespace mqtt {

// What Write, Close and the worker share. Set up in Load and Open, before the
// worker looks at it; `settings` is read-only afterwards.
struct Shared {
    const Settings *settings = nullptr;
    std::string name;  // the library's stem, the first word of every log line
    Outbox outbox;
    Requests requests;
    Fleet fleet;
    Counters counters;
    int wakeFd = -1;                      // eventfd: Write and Close wake the worker's poll
    std::atomic<bool> wakeOnData{false};  // the worker sleeps and could publish: wake it for new messages
    std::atomic<bool> closing{false};     // Close was called
    // The core's per-plugin statistics as JSON ("" when there are none), for
    // <prefix>/state/Statistics; null on a core without them.
    std::string (*statistics)() = nullptr;
    std::atomic<const char *> state{"loaded"};  // for the status: loaded, unopened, connecting, connected,
                                                // away (in an outage), closing, closed
};

// The core's FlatPluginEvent, from Load: for the helpers that raise events.
PluginEventCallback Callback();
// A log line from the bridge.
void Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Makes the client for `shared.settings` (options, credentials, TLS, last
// will). On failure returns nullptr with the reason in `problem`.
mosquitto *MakeClient(const Shared &shared, std::string *problem);

// Runs the connection until Close (shared.closing), then publishes what it
// can in a fraction of a second, the offline status, disconnects, and
// destroys the client. Returns well within a second of Close whatever the
// network does.
void RunLink(Shared &shared, mosquitto *client);

// Wakes the worker's poll (Close; Write through WakeForData).
void Wake(const Shared &shared);
// Called by Write after it put a message into the outbox: wakes the worker
// only when it sleeps and could publish, once per sleep.
inline void WakeForData(Shared &shared) {
    if (shared.wakeOnData.load(std::memory_order_acquire) && shared.wakeOnData.exchange(false)) Wake(shared);
}

// 8 upper-case hex digits.
std::string Hex8(uint32_t value);

}  // namespace mqtt

#endif

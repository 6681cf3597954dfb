// requests.h - the requests from the broker the bridge has passed to the
// bus and not yet ended. The network thread adds them and ends those that
// time out; Write (the core's main thread) turns their replies into
// messages for the response topic and ends them at the reply without a
// payload. Bounded: at most kMaxPending at a time.
#ifndef DVR_MQTT_REQUESTS_H
#define DVR_MQTT_REQUESTS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mqtt {

struct Counters;
class Outbox;
struct Message;

class Requests {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxPending = 1000;

    struct Pending {
        std::string responseTopic;
        std::string correlation;
        bool hasCorrelation = false;
        Clock::time_point deadline;
    };

    void Configure(std::chrono::seconds timeout, int qos);
    // A new request identifier (nonzero, not pending) recorded with `pending`;
    // 0 when kMaxPending requests are pending already.
    uint32_t Add(Pending &&pending);
    void Remove(uint32_t requestId);
    // For a reply that reaches Write: false when `requestId` is not pending.
    // Otherwise puts the reply for the response topic into `outbox`; a reply
    // without a payload is the end (an empty message), and the request is
    // forgotten (`ended`). The outbox is filled under this table's lock, so
    // that an end never overtakes a reply.
    bool Reply(uint32_t requestId, const void *payload, uint32_t length, Outbox &outbox, Counters &counters,
               bool *ended);
    // Ends the requests whose time is up (their end messages go into
    // `outbox`) and returns their identifiers.
    std::vector<uint32_t> Expire(Clock::time_point now, Outbox &outbox, Counters &counters);
    // The same for every pending request.
    std::vector<uint32_t> EndAll(Outbox &outbox, Counters &counters);
    size_t Count() const;

private:
    Message EndOf(const Pending &pending) const;

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, Pending> pending_;
    uint32_t next_ = 0x6D510001u;  // away from the small numbers other plugins pick
    std::chrono::seconds timeout_{10};
    int qos_ = 1;
};

}  // namespace mqtt

#endif

// outbox.h - the messages on their way to the broker, and the counters.
// Write (the core's main thread) and the network thread both put messages
// in; only the network thread takes them out. The outbox is bounded in
// messages and bytes: when it is full the OLDEST message goes.
//
// The network thread takes messages out in batches, and gives the messages
// it is done with back (Recycle) instead of freeing them: Push hands one to
// Write for the next message, whose topic and payload then reuse its
// strings' memory. The memory of a message is then allocated and freed on
// the thread that wrote it, and the network thread does not free what the
// main thread allocated while the main thread allocates more (the C
// library's allocator serialises such frees with the allocating thread).
#ifndef DVR_MQTT_OUTBOX_H
#define DVR_MQTT_OUTBOX_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace mqtt {

// One message for the broker. The topic is final; the network thread adds
// the properties (and, for a log line, turns the text into JSON).
struct Message {
    enum Kind : uint8_t { kState, kLog, kEvent, kReply, kControl, kJson };
    Kind kind = kEvent;
    uint8_t qos = 0;
    bool retain = false;
    uint8_t streamStart = 0;        // kEvent
    bool json = false;              // kEvent: as JSON (<prefix>/json/event/...)
    bool hasCorrelation = false;    // kReply, kControl
    uint32_t eventClass = 0, eventType = 0, requestId = 0, level = 0;  // kEvent (level: kLog too)
    std::string topic;
    std::string payload;
    std::string source;       // kEvent: the <source> level of the topic
    std::string correlation;  // kReply, kControl
    int64_t timeUs = 0;       // kLog, kEvent: UTC microseconds when Write took it
    std::chrono::steady_clock::time_point takenAt{};  // when it went into the outbox (for its expiry)
    uint64_t sequence = 0;    // kLog: 1, 2, 3 ... in the order Write took them

    size_t Bytes() const { return sizeof(Message) + topic.size() + payload.size() + source.size() + correlation.size(); }
};

// Everything is counted with relaxed atomics: each counter is read on its
// own (status packets, the closing line).
struct Counters {
    std::atomic<uint64_t> taken{0};            // messages put into the outbox
    std::atomic<uint64_t> published{0};        // messages the library sent (QoS 0) or the broker acknowledged
    std::atomic<uint64_t> droppedBuffer{0};    // oldest messages dropped from a full outbox
    std::atomic<uint64_t> droppedOversize{0};  // payloads over maxPayload or the broker's packet limit
    std::atomic<uint64_t> droppedLost{0};      // handed to the library, lost with the connection
    std::atomic<uint64_t> droppedRefused{0};   // the library refused them (topic, QoS or retain the broker refuses)
    std::atomic<uint64_t> droppedClose{0};     // still in the outbox when the bridge closed
    std::atomic<uint64_t> droppedExpired{0};   // their message expiry passed while they waited in the outbox
    std::atomic<uint64_t> badStates{0};        // state events that are not a camera's flat JSON state
    std::atomic<uint64_t> ignored{0};          // events Write got that nothing publishes (log level, no selection)
    std::atomic<uint64_t> requestsAccepted{0};
    std::atomic<uint64_t> requestsRefused{0};
    std::atomic<uint64_t> requestsTimedOut{0};
    std::atomic<uint64_t> replies{0};          // replies (with a payload) published to a response topic
    std::atomic<uint64_t> outages{0};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> writeCount{0};       // Write calls, and the time they took (CLOCK_MONOTONIC)
    std::atomic<uint64_t> writeNs{0};
};

class Outbox {
public:
    void Configure(size_t maxMessages, size_t maxBytes);
    // Puts `message` at the end, dropping the oldest messages to make room
    // (each counted in droppedBuffer). A message larger than the whole
    // outbox is dropped (droppedOversize). Never blocks on the network.
    // With `spare`, a message given back by Recycle is moved to *spare
    // (left as it is when there is none), for the caller's next message.
    void Push(Message &&message, Counters &counters, Message *spare = nullptr);
    // The oldest message; false when there is none.
    bool Pop(Message *message);
    // Up to `max` of the oldest messages, appended to *out oldest first;
    // how many.
    size_t PopSome(std::vector<Message> *out, size_t max);
    // Gives back a message Pop returned (the connection went while it was
    // being handed over): it stays the oldest.
    void Unpop(Message &&message);
    // Gives back messages[first...] (from PopSome, oldest first): they stay
    // the oldest, in their order.
    void Unpop(std::vector<Message> *messages, size_t first);
    // Messages the network thread is done with: at most kMaxSpare, each
    // with at most kMaxSpareBytes in its topic and payload, are kept for
    // Push to hand out; the others stay in *spent.
    void Recycle(std::vector<Message> *spent);
    static constexpr size_t kMaxSpare = 1024;
    static constexpr size_t kMaxSpareBytes = 2048;
    // Drops the messages whose expiry (seconds, 0: never, by `expiryOf`) has
    // passed at `now`; returns how many.
    size_t DropExpired(std::chrono::steady_clock::time_point now, uint32_t (*expiryOf)(const Message &, const void *),
                       const void *context);
    // Empties the outbox; returns how many messages were in it.
    size_t Clear();
    bool Empty() const;
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
    std::vector<Message> spare_;
    size_t bytes_ = 0;
    size_t maxMessages_ = 10000, maxBytes_ = 16u << 20;
};

}  // namespace mqtt

#endif

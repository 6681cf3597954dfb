// outbox.h - the messages on their way to the broker, and the counters.
// Write (the core's main thread) and the network thread both put messages
// in; only the network thread takes them out. The outbox is bounded in
// messages and bytes: when it is full the OLDEST message goes.
#ifndef DVR_MQTT_OUTBOX_H
#define DVR_MQTT_OUTBOX_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace mqtt {

// One message for the broker. The topic is final; the network thread adds
// the properties (and, for a log line, turns the text into JSON).
struct Message {
    enum Kind : uint8_t { kState, kLog, kEvent, kReply, kControl };
    Kind kind = kEvent;
    uint8_t qos = 0;
    bool retain = false;
    uint8_t streamStart = 0;        // kEvent
    bool hasCorrelation = false;    // kReply, kControl
    uint32_t eventClass = 0, eventType = 0, requestId = 0, level = 0;  // kEvent (level: kLog too)
    std::string topic;
    std::string payload;
    std::string source;       // kEvent: the <source> level of the topic
    std::string correlation;  // kReply, kControl
    int64_t timeUs = 0;       // kLog: UTC microseconds when Write took it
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
    void Push(Message &&message, Counters &counters);
    // The oldest message; false when there is none.
    bool Pop(Message *message);
    // Gives back a message Pop returned (the connection went while it was
    // being handed over): it stays the oldest.
    void Unpop(Message &&message);
    // Empties the outbox; returns how many messages were in it.
    size_t Clear();
    bool Empty() const;
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
    size_t bytes_ = 0;
    size_t maxMessages_ = 10000, maxBytes_ = 16u << 20;
};

}  // namespace mqtt

#endif

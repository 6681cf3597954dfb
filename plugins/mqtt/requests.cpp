// requests.cpp - see requests.h.
#include "requests.h"

#include "outbox.h"

#include <utility>

namespace mqtt {

// Tracks pending requests by identifier, each with a deadline and what is needed to address its
// answers. Add stores an entry, Reply looks it up and queues a message for it, and Expire and
// EndAll queue the closing messages of entries that got no end. Those three hold the table's lock
// while Push takes the outbox's, so code holding the outbox's lock must not call in here.
void Requests::Configure(std::chrono::seconds timeout, int qos) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout_ = timeout;
    qos_ = qos;
}

uint32_t Requests::Add(Pending &&pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kMaxPending) return 0;
    uint32_t id;
    // The counter wraps from 0xFFFFFFFF to 0, which is skipped because 0 means a full table. The
    // size limit above leaves free numbers, so the loop ends.
    do {
        id = next_++;
    } while (id == 0 || pending_.count(id) != 0);
    pending.deadline = Clock::now() + timeout_;
    pending_.emplace(id, std::move(pending));
    return id;
}

void Requests::Remove(uint32_t requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(requestId);
}

// Reads qos_ without locking, so the caller must hold mutex_. The payload stays empty, which makes
// this an end message unless Reply fills it.
Message Requests::EndOf(const Pending &pending) const {
    Message message;
    message.kind = Message::kReply;
    message.qos = static_cast<uint8_t>(qos_);
    message.topic = pending.responseTopic;
    message.correlation = pending.correlation;
    message.hasCorrelation = pending.hasCorrelation;
    return message;
}

bool Requests::Reply(uint32_t requestId, const void *payload, uint32_t length, Outbox &outbox, Counters &counters,
                     bool *ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(requestId);
    if (it == pending_.end()) return false;
    Message message = EndOf(it->second);
    *ended = payload == nullptr || length == 0;
    if (*ended) {
        // `message` holds its own copies by now, so the entry can go.
        pending_.erase(it);
    } else {
        message.payload.assign(static_cast<const char *>(payload), length);
        it->second.deadline = Clock::now() + timeout_;  // the timeout counts from the last reply
    }
    outbox.Push(std::move(message), counters);
    return true;
}

std::vector<uint32_t> Requests::Expire(Clock::time_point now, Outbox &outbox, Counters &counters) {
    std::vector<uint32_t> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
            ended.push_back(it->first);
            outbox.Push(EndOf(it->second), counters);
            // Erasing invalidates the old iterator; the returned one is the next entry.
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::vector<uint32_t> Requests::EndAll(Outbox &outbox, Counters &counters) {
    std::vector<uint32_t> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : pending_) {
        ended.push_back(entry.first);
        outbox.Push(EndOf(entry.second), counters);
    }
    pending_.clear();
    return ended;
}

size_t Requests::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

}  // namespace mqtt

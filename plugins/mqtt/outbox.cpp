// outbox.cpp - see outbox.h.
#include "outbox.h"

#include <utility>
#include <vector>

namespace mqtt {

// Queues messages between the threads that write them and the one that sends them, with one mutex
// over the queue, the spares and the limits. Messages go in at the back and come out at the front;
// Unpop returns undelivered ones to the front without looking at the limits, which Push enforces
// by evicting. bytes_ is the sum of Bytes() over messages_, so a change to the queue must adjust
// both under one lock. Lowering the limits evicts nothing until the next Push.
void Outbox::Configure(size_t maxMessages, size_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxMessages_ = maxMessages;
    maxBytes_ = maxBytes;
}

void Outbox::Push(Message &&message, Counters &counters, Message *spare) {
    const size_t size = message.Bytes();
    message.takenAt = std::chrono::steady_clock::now();
    counters.taken.fetch_add(1, std::memory_order_relaxed);
    std::vector<Message> dropped;  // freed after the lock is given back (empty: no allocation)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before anything is evicted: the loop below would otherwise empty the queue for a
        // message that still does not fit.
        if (size > maxBytes_) {
            counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // With maxBytes_ 10000, bytes_ 9500 and size 800, messages go from the front until bytes_
        // is 9200 or less.
        while (!messages_.empty() && (messages_.size() >= maxMessages_ || bytes_ + size > maxBytes_)) {
            bytes_ -= messages_.front().Bytes();
            dropped.push_back(std::move(messages_.front()));
            messages_.pop_front();
        }
        bytes_ += size;
        messages_.push_back(std::move(message));
        if (spare && !spare_.empty()) {
            *spare = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!dropped.empty()) counters.droppedBuffer.fetch_add(dropped.size(), std::memory_order_relaxed);
}

bool Outbox::Pop(Message *message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return false;
    *message = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= message->Bytes();
    return true;
}

size_t Outbox::PopSome(std::vector<Message> *out, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (; n < max && !messages_.empty(); ++n) {
        bytes_ -= messages_.front().Bytes();
        out->push_back(std::move(messages_.front()));
        messages_.pop_front();
    }
    return n;
}

void Outbox::Unpop(std::vector<Message> *messages, size_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Backwards, because push_front reverses: with first 1 and [a, b, c], c goes in before b, and
    // the queue then starts b, c.
    for (size_t i = messages->size(); i > first; --i) {
        bytes_ += (*messages)[i - 1].Bytes();
        messages_.push_front(std::move((*messages)[i - 1]));
    }
    messages->resize(first);
}

void Outbox::Recycle(std::vector<Message> *spent) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> &from = *spent;
    size_t kept = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        Message &m = from[i];
        if (spare_.size() < kMaxSpare && m.topic.capacity() + m.payload.capacity() <= kMaxSpareBytes) {
            spare_.push_back(std::move(m));
        } else {
            // Closes the gaps: of [small, huge, small] the huge one moves to index 0 and the
            // resize leaves just that one.
            if (kept != i) from[kept] = std::move(m);
            ++kept;
        }
    }
    from.resize(kept);
}

void Outbox::Unpop(Message &&message) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += message.Bytes();
    messages_.push_front(std::move(message));
}

size_t Outbox::DropExpired(std::chrono::steady_clock::time_point now,
                           uint32_t (*expiryOf)(const Message &, const void *), const void *context) {
    std::deque<Message> expired;  // freed after the lock is given back
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Message> kept;
    for (Message &message : messages_) {
        // expiryOf runs with mutex_ held, so it must not call back into the outbox. An expiry of
        // 10 drops a message at exactly 10 seconds.
        const uint32_t expiry = expiryOf(message, context);
        if (expiry != 0 && now - message.takenAt >= std::chrono::seconds(expiry)) {
            bytes_ -= message.Bytes();
            expired.push_back(std::move(message));
        } else {
            kept.push_back(std::move(message));
        }
    }
    messages_.swap(kept);
    return expired.size();
}

size_t Outbox::Clear() {
    // Both are declared before the lock, so their memory is freed after it is released.
    std::deque<Message> old;
    std::vector<Message> spare;
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(messages_);
    spare.swap(spare_);
    bytes_ = 0;
    return old.size();
}

bool Outbox::Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.empty();
}

size_t Outbox::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

}  // namespace mqtt

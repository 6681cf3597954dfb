// outbox.cpp - see outbox.h.
#include "outbox.h"

#include <utility>
#include <vector>

namespace mqtt {

// Keeps messages in a double-ended queue with a running byte total, both guarded by one mutex.
// Push appends at the back after evicting from the front until the new message fits, Pop takes
// from the front, and Unpop puts a message back there without testing the limits. New limits evict
// nothing by themselves; the next Push applies them.
void Outbox::Configure(size_t maxMessages, size_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxMessages_ = maxMessages;
    maxBytes_ = maxBytes;
}

void Outbox::Push(Message &&message, Counters &counters) {
    const size_t size = message.Bytes();
    counters.taken.fetch_add(1, std::memory_order_relaxed);
    std::vector<Message> dropped;  // freed after the lock is given back (empty: no allocation)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (size > maxBytes_) {
            counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // With limits of 3 messages and 1000 bytes, a queue of 400 and 500 bytes that gets 300
        // drops the 400, since 1200 is too much, and stops at 800.
        while (!messages_.empty() && (messages_.size() >= maxMessages_ || bytes_ + size > maxBytes_)) {
            bytes_ -= messages_.front().Bytes();
            dropped.push_back(std::move(messages_.front()));
            messages_.pop_front();
        }
        bytes_ += size;
        messages_.push_back(std::move(message));
    }
    if (!dropped.empty()) counters.droppedBuffer.fetch_add(dropped.size(), std::memory_order_relaxed);
}

bool Outbox::Pop(Message *message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return false;
    *message = std::move(messages_.front());
    messages_.pop_front();
    // The string sizes moved along with the message, so this takes off what was added when it went
    // in.
    bytes_ -= message->Bytes();
    return true;
}

void Outbox::Unpop(Message &&message) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += message.Bytes();
    messages_.push_front(std::move(message));
}

size_t Outbox::Clear() {
    std::deque<Message> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(messages_);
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

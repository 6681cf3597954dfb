// anchors.cpp - the benchmark's reference points; see anchors.h.
#include "anchors.h"

#include "plugin_abi.h"
#include "eventbus/event_block.h"

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/basic_stream_socket.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// Runs small messaging workloads and returns what each cost as a Sample, or its delays as a
// Latency. A typical run builds its queues or sockets first, then hands a closure to Timed, which
// reads the clocks around it; the closure starts the producer threads, consumes on the caller's
// thread and joins before returning, so the producers' CPU time is counted. DeliveryLimit instead
// adds up its own clock readings, since it must leave out the making of records. ZeroMqLatency
// stamps messages with the monotonic clock and passes the differences to Percentiles. Setup and
// teardown outside the closures stay out of the figures.
double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// This clock adds up the CPU time of all threads in the process, so with several threads busy at
// once the result can exceed the wall time of the same run.
double ProcessCpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

namespace {

// Runs `body` between the clocks of a sample.
template <typename Body>
Sample Timed(uint64_t events, Body body) {
    Sample s;
    // The CPU clock is read first here and last below, so its interval encloses the wall interval.
    // A body must join its threads before it returns, or their remaining work would fall outside
    // both.
    const double cpu0 = ProcessCpu(), t0 = Now();
    s.ok = body();
    s.seconds = Now() - t0;
    s.cpuSeconds = ProcessCpu() - cpu0;
    s.events = events;
    return s;
}

// The registry maps a payload pointer to its current holders, one entry per holder. It has a mutex
// of its own, so registering a holder does not block producers that are pushing to the queue.
struct FloorBus {
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<_EventParmsIn> queue;
    std::mutex registryMutex;
    std::multimap<void *, uint32_t> registry;
    std::vector<uint64_t> counts;

    void Add(void *p, uint32_t owner) {
        if (!p) return;
        std::lock_guard<std::mutex> lock(registryMutex);
        registry.emplace(p, owner);
    }
    // Drops this owner's entries for p and returns true only if that left p with no holder, which
    // tells the caller to free it. With the core and one consumer registered, removing the
    // consumer gives false and then removing the core gives true. An owner that held nothing also
    // gets false.
    bool Remove(void *p, uint32_t owner) {
        if (!p) return false;
        std::lock_guard<std::mutex> lock(registryMutex);
        auto range = registry.equal_range(p);
        bool removed = false;
        for (auto it = range.first; it != range.second;) {
            if (it->second == owner) {
                // Erasing invalidates the iterator, so the loop goes on from the one erase
                // returns.
                it = registry.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        return removed && registry.find(p) == registry.end();
    }
};

}  // namespace

Sample Floor(int producers, int consumers, size_t payload, uint64_t perProducer) {
    const uint64_t total = perProducer * static_cast<uint64_t>(producers);
    // At least one byte is kept, so a zero payload still leaves a valid source pointer.
    std::vector<unsigned char> source(payload ? payload : 1, 0x5A);
    return Timed(total, [&] {
        FloorBus bus;
        bus.counts.assign(static_cast<size_t>(consumers), 0);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (uint64_t i = 0; i < perProducer; ++i) {
                    _EventParmsIn record{};
                    record.size = sizeof record;
                    record.sourceId = 0x00100000u + (static_cast<uint32_t>(p) << 16);
                    record.eventClass = DVR_CLASS_STREAM;
                    if (payload) {
                        record.payload = std::malloc(payload);
                        std::memcpy(record.payload, source.data(), payload);
                        record.payloadLength = static_cast<uint32_t>(payload);
                    }
                    {
                        std::lock_guard<std::mutex> lock(bus.queueMutex);
                        bus.queue.push_back(record);
                    }
                    // Notified after the lock's scope has ended, so the woken thread does not run
                    // straight into a mutex still held by this producer.
                    bus.queueCondition.notify_one();
                }
            });
        }
        // The lock is held at the top of each pass, as the condition wait requires, and given up
        // while a record is delivered so that producers can push meanwhile.
        std::unique_lock<std::mutex> lock(bus.queueMutex);
        for (uint64_t delivered = 0; delivered < total; ++delivered) {
            bus.queueCondition.wait(lock, [&] { return !bus.queue.empty(); });
            _EventParmsIn record = bus.queue.front();
            bus.queue.pop_front();
            lock.unlock();
            // The core's own entry goes in before any consumer's and comes out last. Without it,
            // the first consumer's Remove would empty the registry for this payload while later
            // consumers still need it.
            bus.Add(record.payload, DVR_SOURCE_CORE);
            for (int c = 0; c < consumers; ++c) {
                const uint32_t id = 0x00200000u + (static_cast<uint32_t>(c) << 16);
                bus.Add(record.payload, id);
                ++bus.counts[static_cast<size_t>(c)];
                bus.Remove(record.payload, id);
            }
            // Records without a payload are not registered, so Remove returns false for them and
            // nothing is freed.
            if (bus.Remove(record.payload, DVR_SOURCE_CORE)) std::free(record.payload);
            lock.lock();
        }
        lock.unlock();
        for (std::thread &t : threads) t.join();
        for (uint64_t count : bus.counts)
            if (count != total) return false;
        return true;
    });
}

Sample ZeroMq(int producers, size_t payload, uint64_t perProducer) {
    const uint64_t total = perProducer * static_cast<uint64_t>(producers);
    void *context = zmq_ctx_new();
    void *pull = zmq_socket(context, ZMQ_PULL);
    // Bound before the PUSH sockets connect to the same name. The sockets are made on this thread,
    // but each PUSH socket is afterwards used by a single sender thread, since ZeroMQ sockets must
    // not be shared between threads at the same time.
    zmq_bind(pull, "inproc://bench");
    std::vector<void *> pushes;
    for (int p = 0; p < producers; ++p) {
        void *push = zmq_socket(context, ZMQ_PUSH);
        zmq_connect(push, "inproc://bench");
        pushes.push_back(push);
    }
    std::vector<unsigned char> source(payload ? payload : 1, 0x5A);
    Sample s = Timed(total, [&] {
        std::vector<std::thread> threads;
        for (void *push : pushes) {
            threads.emplace_back([&, push] {
                for (uint64_t i = 0; i < perProducer; ++i) zmq_send(push, source.data(), payload, 0);
            });
        }
        bool ok = true;
        zmq_msg_t message;
        zmq_msg_init(&message);
        for (uint64_t received = 0; received < total; ++received) {
            // The call returns the message's size, or -1 on failure. A mismatch marks the sample
            // failed but still counts towards total, so the loop goes on draining for senders that
            // block on a full queue.
            if (zmq_msg_recv(&message, pull, 0) != static_cast<int>(payload)) ok = false;
        }
        zmq_msg_close(&message);
        for (std::thread &t : threads) t.join();
        return ok;
    });
    for (void *push : pushes) zmq_close(push);
    zmq_close(pull);
    // Terminating the context blocks until its sockets are closed, hence the closes before it.
    zmq_ctx_term(context);
    return s;
}

// Reorders the caller's vector. The indices round down and stay below n: 1000 samples give
// elements 500, 990 and 999, and 100 samples give 50, 99 and 99, so with few samples p999 is
// simply the maximum. An empty vector returns with ok false and zeros.
Latency Percentiles(std::vector<uint64_t> &samples) {
    Latency l;
    l.n = samples.size();
    if (samples.empty()) return l;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    l.p50 = static_cast<double>(samples[n / 2]);
    l.p99 = static_cast<double>(samples[n * 99 / 100]);
    l.p999 = static_cast<double>(samples[n * 999 / 1000]);
    l.max = static_cast<double>(samples[n - 1]);
    l.ok = true;
    return l;
}

namespace {

// Reads the same clock as Now(), but as an integer, so that a time can travel in a message as
// eight bytes and be subtracted exactly.
uint64_t MonotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Returns at once when t has passed. Callers compute t from a fixed start, so a late sender
// catches up instead of pushing every later message back.
void SleepUntil(double t) {
    const double left = t - Now();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

}  // namespace

Latency ZeroMqLatency(size_t payload, uint64_t count, double gapMicroseconds, double loadRate, uint64_t loadCount) {
    // The receive loop waits for count + loadCount messages, so the count must be zero when no
    // load is wanted.
    if (loadRate <= 0) loadCount = 0;
    void *context = zmq_ctx_new();
    void *pull = zmq_socket(context, ZMQ_PULL);
    zmq_bind(pull, "inproc://latency");
    void *timedPush = zmq_socket(context, ZMQ_PUSH);
    void *loadPush = zmq_socket(context, ZMQ_PUSH);
    zmq_connect(timedPush, "inproc://latency");
    zmq_connect(loadPush, "inproc://latency");
    // Byte 0 says which kind; a timed message carries its time after it.
    const size_t size = std::max<size_t>(payload, 9);
    std::thread timed([&] {
        std::vector<unsigned char> message(size, 0x5A);
        message[0] = 1;
        const double start = Now();
        for (uint64_t i = 0; i < count; ++i) {
            // With a gap of 100 microseconds, message 50 is due 0.005 s after start.
            SleepUntil(start + static_cast<double>(i) * gapMicroseconds / 1e6);
            const uint64_t now = MonotonicNs();
            // The time starts at offset 1, which is not aligned for a uint64_t, so it is copied in
            // here and out again on the receiving side.
            std::memcpy(&message[1], &now, sizeof now);
            zmq_send(timedPush, message.data(), size, 0);
        }
    });
    std::thread load([&] {
        std::vector<unsigned char> message(std::max<size_t>(payload, 1), 0x5A);
        message[0] = 0;
        const double start = Now();
        for (uint64_t i = 0; i < loadCount; ++i) {
            // Paced in bursts of 16 to avoid a sleep per message: at 1600 a second, message 16 is
            // due 0.01 s after start, and the 15 after it follow without a pause.
            if (i % 16 == 0) SleepUntil(start + static_cast<double>(i) / loadRate);
            zmq_send(loadPush, message.data(), payload ? payload : 1, 0);
        }
    });
    std::vector<uint64_t> samples;
    samples.reserve(count);
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (uint64_t received = 0; received < count + loadCount;) {
        if (zmq_msg_recv(&message, pull, 0) < 0) break;
        ++received;
        const unsigned char *data = static_cast<const unsigned char *>(zmq_msg_data(&message));
        // Load messages can be shorter than 9 bytes, so the size is checked before the kind byte
        // and the time are read.
        if (zmq_msg_size(&message) >= 9 && data[0] == 1) {
            uint64_t sent;
            std::memcpy(&sent, data + 1, sizeof sent);
            samples.push_back(MonotonicNs() - sent);
        }
    }
    zmq_msg_close(&message);
    timed.join();
    load.join();
    zmq_close(timedPush);
    zmq_close(loadPush);
    zmq_close(pull);
    zmq_ctx_term(context);
    Latency l = Percentiles(samples);
    // A receive error ends the loop early; comparing the counts keeps percentiles of a partial run
    // from passing as a good result.
    l.ok = l.ok && samples.size() == count;
    return l;
}

namespace {

int32_t NoopWrite(const _WriteParmsIn *, _WriteParmsOut *) { return 0; }

}  // namespace

namespace {

// A block as a raising thread makes it: a stream event with `payload`
// copied from `source`, or nullptr when memory is exhausted.
EventBlock *MakeBlock(size_t payload, const unsigned char *source) {
    EventBlock *block = AllocateEventBlock(static_cast<uint32_t>(payload));
    if (!block) return nullptr;
    block->record.sourceId = 0x00100000u;
    block->record.eventClass = DVR_CLASS_STREAM;
    block->record.eventType = DVR_TYPE_CORE;
    if (payload) {
        std::memcpy(BlockPayload(block), source, payload);
        // The record points at the block's own payload area, so there is no separate malloc and
        // free per payload as in Floor.
        block->record.payload = BlockPayload(block);
        block->record.payloadLength = static_cast<uint32_t>(payload);
    }
    return block;
}

// What the delivery loop does with a popped block when no plugin keeps it.
inline void DeliverToNoops(EventBlock *block, int consumers) {
    // The volatile pointer is read again for every call, which keeps the compiler from inlining
    // NoopWrite or dropping the calls.
    static PluginWriteFn volatile write = NoopWrite;  // called as the core calls a plugin
    for (int c = 0; c < consumers; ++c) {
        _WriteParmsIn in;
        _WriteParmsOut out;
        PrepareWrite(in, out, block);
        write(&in, &out);
    }
    // Takes over the block: callers must not touch it after this function returns.
    FreeEventBlock(block);
}

}  // namespace

Sample DeliveryLimit(int consumers, size_t payload, uint64_t count) {
    // Made in rounds, so that large payloads need no more memory than a round.
    constexpr uint64_t kRound = 20000;
    std::vector<unsigned char> source(payload ? payload : 1, 0x5A);
    Sample s;
    s.ok = true;
    for (uint64_t done = 0; done < count;) {
        // A count of 50000 runs as rounds of 20000, 20000 and 10000.
        const uint64_t round = std::min(kRound, count - done);
        EventQueue queue;
        // Made on another thread, as raising threads make them: the loop
        // below meets them in another processor's cache, as delivery does.
        bool made = true;
        std::thread maker([&] {
            for (uint64_t i = 0; i < round; ++i) {
                EventBlock *block = MakeBlock(payload, source.data());
                if (!block) {
                    made = false;
                    return;
                }
                queue.Push(block);
            }
        });
        // Joined before the clocks are read, so neither making the records nor the maker's CPU
        // time is measured. The join also makes its write to made visible here.
        maker.join();
        if (!made) return Sample{};
        const double t0 = Now(), cpu0 = ProcessCpu();
        uint64_t delivered = 0;
        // Nobody pushes any more, so an empty queue means the round is over; the count below then
        // shows whether a block went missing.
        while (EventBlock *block = queue.Pop()) {
            DeliverToNoops(block, consumers);
            ++delivered;
        }
        s.seconds += Now() - t0;
        s.cpuSeconds += ProcessCpu() - cpu0;
        if (delivered != round) s.ok = false;
        done += round;
    }
    s.events = count;
    return s;
}

Sample LiveHandoff(int producers, size_t payload, uint64_t perProducer, bool oneQueue) {
    std::vector<unsigned char> source(payload ? payload : 1, 0x5A);
    std::vector<std::unique_ptr<EventQueue>> queues;
    for (int p = 0; p < (oneQueue ? 1 : producers); ++p) queues.push_back(std::make_unique<EventQueue>());
    const uint64_t total = perProducer * static_cast<uint64_t>(producers);
    // Producers report here and then spin until go is set inside the timed body, so starting the
    // threads is not part of the measurement.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            EventQueue &queue = *queues[oneQueue ? 0 : p];
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (uint64_t i = 0; i < perProducer; ++i) {
                EventBlock *block = MakeBlock(payload, source.data());
                if (!block) {
                    // Tells the consumer to stop, as total can no longer be reached and it would
                    // otherwise poll forever.
                    failed = true;
                    return;
                }
                queue.Push(block);
            }
        });
    while (ready.load() != producers) std::this_thread::yield();
    Sample s = Timed(total, [&] {
        go = true;
        uint64_t delivered = 0;
        // Without a global order the consumer takes from the producers'
        // queues in turn, as a fair-queueing socket does.
        for (size_t next = 0; delivered < total && !failed;) {
            // An empty queue costs one failed Pop before the turn passes on. Three queues are
            // visited 0, 1, 2, 0; a single queue is simply polled again.
            if (EventBlock *block = queues[next]->Pop()) {
                DeliverToNoops(block, 1);
                ++delivered;
            }
            if (++next == queues.size()) next = 0;
        }
        for (std::thread &t : threads) t.join();
        return delivered == total;
    });
    return s;
}

Sample RawSeqpacket(size_t size, uint64_t count) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Sample{};
    // A message longer than the receive buffer would be cut to 1 MiB and fail the size check.
    // SOCK_SEQPACKET keeps message boundaries, so one recv matches one send.
    std::vector<unsigned char> out(size, 0x5A), in(1 << 20);
    Sample s = Timed(count, [&] {
        std::thread sender([&] {
            for (uint64_t i = 0; i < count; ++i)
                if (send(pair[0], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
        });
        bool ok = true;
        for (uint64_t i = 0; i < count; ++i) {
            if (recv(pair[1], in.data(), in.size(), 0) != static_cast<ssize_t>(size)) {
                ok = false;
                break;
            }
        }
        // The sender may be blocked on a full socket after the receiver gave up. Shutting down
        // this end makes its send fail, with MSG_NOSIGNAL an error rather than SIGPIPE, so the
        // join can return.
        if (!ok) shutdown(pair[1], SHUT_RDWR);
        sender.join();
        return ok;
    });
    close(pair[0]);
    close(pair[1]);
    return s;
}

Sample AsioSeqpacket(size_t size, uint64_t count) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Sample{};
    using Socket = boost::asio::basic_stream_socket<boost::asio::generic::seq_packet_protocol>;
    boost::asio::io_service service;
    Socket socket(service);
    // The Asio socket now owns pair[1] and closes it when destroyed, which is why only pair[0] is
    // closed by hand at the end.
    socket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[1]);
    // Sizes above 65536 fail here, as the received length would be cut to the buffer's.
    std::vector<unsigned char> out(size, 0x5A), in(65536);
    Sample s = Timed(count, [&] {
        std::thread sender([&] {
            for (uint64_t i = 0; i < count; ++i)
                if (send(pair[0], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
        });
        uint64_t received = 0;
        bool ok = true;
        // A named std::function lets the handler pass itself to the next async_receive. It
        // captures locals by reference, so they must outlive service.run().
        std::function<void(const boost::system::error_code &, std::size_t)> handler =
            [&](const boost::system::error_code &error, std::size_t n) {
                if (error || n != size) {
                    ok = false;
                    return;
                }
                // With a count of 3, the first two messages start another receive and the third
                // does not. That leaves the io_service without work, so run() returns; an error or
                // a wrong size ends it the same way.
                if (++received < count) socket.async_receive(boost::asio::buffer(in), 0, handler);
            };
        socket.async_receive(boost::asio::buffer(in), 0, handler);
        service.run();
        if (!ok) shutdown(pair[1], SHUT_RDWR);
        sender.join();
        return ok && received == count;
    });
    close(pair[0]);
    return s;
}

}  // namespace bench

// anchors.cpp - the benchmark's reference points; see anchors.h.
#include "anchors.h"

#include "plugin_abi.h"

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/basic_stream_socket.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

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
    const double cpu0 = ProcessCpu(), t0 = Now();
    s.ok = body();
    s.seconds = Now() - t0;
    s.cpuSeconds = ProcessCpu() - cpu0;
    s.events = events;
    return s;
}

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
    bool Remove(void *p, uint32_t owner) {
        if (!p) return false;
        std::lock_guard<std::mutex> lock(registryMutex);
        auto range = registry.equal_range(p);
        bool removed = false;
        for (auto it = range.first; it != range.second;) {
            if (it->second == owner) {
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
                    bus.queueCondition.notify_one();
                }
            });
        }
        std::unique_lock<std::mutex> lock(bus.queueMutex);
        for (uint64_t delivered = 0; delivered < total; ++delivered) {
            bus.queueCondition.wait(lock, [&] { return !bus.queue.empty(); });
            _EventParmsIn record = bus.queue.front();
            bus.queue.pop_front();
            lock.unlock();
            bus.Add(record.payload, DVR_SOURCE_CORE);
            for (int c = 0; c < consumers; ++c) {
                const uint32_t id = 0x00200000u + (static_cast<uint32_t>(c) << 16);
                bus.Add(record.payload, id);
                ++bus.counts[static_cast<size_t>(c)];
                bus.Remove(record.payload, id);
            }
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
            if (zmq_msg_recv(&message, pull, 0) != static_cast<int>(payload)) ok = false;
        }
        zmq_msg_close(&message);
        for (std::thread &t : threads) t.join();
        return ok;
    });
    for (void *push : pushes) zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
    return s;
}

Sample RawSeqpacket(size_t size, uint64_t count) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Sample{};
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
    socket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[1]);
    std::vector<unsigned char> out(size, 0x5A), in(65536);
    Sample s = Timed(count, [&] {
        std::thread sender([&] {
            for (uint64_t i = 0; i < count; ++i)
                if (send(pair[0], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
        });
        uint64_t received = 0;
        bool ok = true;
        std::function<void(const boost::system::error_code &, std::size_t)> handler =
            [&](const boost::system::error_code &error, std::size_t n) {
                if (error || n != size) {
                    ok = false;
                    return;
                }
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

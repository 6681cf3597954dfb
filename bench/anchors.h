// anchors.h - what the benchmark compares the core with, run inside the
// benchmark process: the bare mechanism of the event queue (the floor),
// ZeroMQ's in-process PUSH/PULL, and a raw sequenced-packet socket pair.
#ifndef DVR_BENCH_ANCHORS_H
#define DVR_BENCH_ANCHORS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// One timed run: wall time, CPU time of the measured process, and how many
// events (or messages) the run moved.
struct Sample {
    double seconds = 0;
    double cpuSeconds = 0;
    uint64_t events = 0;
    bool ok = false;
};

// Seconds on the monotonic clock, and CPU seconds of this process.
double Now();
double ProcessCpu();

// The bare mechanism: `producers` threads each raise `perProducer` records
// (one malloc+memcpy of `payload` bytes each) into a mutex-guarded deque;
// one delivery thread pops one record per lock hand-off, registers the
// record's holders in an ordered multimap (itself, then each of `consumers`
// around its call) and frees the payload. Counts records raised.
Sample Floor(int producers, int consumers, size_t payload, uint64_t perProducer);

// ZeroMQ in-process PUSH/PULL: `producers` PUSH sockets on their own threads
// send `perProducer` messages of `payload` bytes each to one PULL socket.
Sample ZeroMq(int producers, size_t payload, uint64_t perProducer);

// Nanoseconds from raising an event (or sending a message) to its
// consumer, over n samples.
struct Latency {
    uint64_t n = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
    bool ok = false;
};
// The percentiles of `samples` (sorted here), as the benchmark plugin's sink
// takes them: element n/2, n*99/100, n*999/1000 and the last.
Latency Percentiles(std::vector<uint64_t> &samples);

// ZeroMQ in-process PUSH/PULL with the latency cases' pattern: one PUSH
// thread sends `count` timed messages `gapMicroseconds` apart, each carrying
// the CLOCK_MONOTONIC time it was sent; with loadRate > 0 another PUSH
// thread sends loadCount messages of `payload` bytes at that rate meanwhile.
// The PULL side measures each timed message's latency.
Latency ZeroMqLatency(size_t payload, uint64_t count, double gapMicroseconds, double loadRate, uint64_t loadCount);

// The limit of one delivery thread: `count` records made beforehand (with
// `payload` bytes each, in the core's own event blocks) are popped from the
// core's own event queue, each offered to `consumers` no-op Write calls
// with a record prepared as the delivery loop prepares it, and freed.
Sample DeliveryLimit(int consumers, size_t payload, uint64_t count);

// The same with the records made while they are delivered: `producers`
// threads make `perProducer` records each and push them, into the one
// queue (one global order, as the core keeps) or each into a queue of its
// own that the consumer takes from in turn (no global order); the consumer
// offers each to one no-op Write and frees it, never sleeping. What moving
// events between processors costs before any of the core's own work.
Sample LiveHandoff(int producers, size_t payload, uint64_t perProducer, bool oneQueue);

// One thread sends `count` messages of `size` bytes with blocking send() on
// a SOCK_SEQPACKET socket pair; the caller's thread receives them.
Sample RawSeqpacket(size_t size, uint64_t count);

// The same, received by Boost.Asio's reactor: one async_receive after the
// other on an io_service run by the caller's thread, as the core reads its
// parent link. Shows what the reactor itself costs per message.
Sample AsioSeqpacket(size_t size, uint64_t count);

}  // namespace bench

#endif  // DVR_BENCH_ANCHORS_H

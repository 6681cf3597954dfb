// anchors.h - what the benchmark compares the core with, run inside the
// benchmark process: the bare mechanism of the event queue (the floor),
// ZeroMQ's in-process PUSH/PULL, and a raw sequenced-packet socket pair.
#ifndef DVR_BENCH_ANCHORS_H
#define DVR_BENCH_ANCHORS_H

#include <cstddef>
#include <cstdint>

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

// One thread sends `count` messages of `size` bytes with blocking send() on
// a SOCK_SEQPACKET socket pair; the caller's thread receives them.
Sample RawSeqpacket(size_t size, uint64_t count);

// The same, received by Boost.Asio's reactor: one async_receive after the
// other on an io_service run by the caller's thread, as the core reads its
// parent link. Shows what the reactor itself costs per message.
Sample AsioSeqpacket(size_t size, uint64_t count);

}  // namespace bench

#endif  // DVR_BENCH_ANCHORS_H

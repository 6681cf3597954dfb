// event_block.h - one queued event and its payload copy in a single block,
// the lock-free queue that carries blocks to the delivery loop, and the pool
// the blocks come from.
//
// A block is the record the core queued, followed by the payload copy that
// plugins are lent (record.payload points there) and, rarely, the rest of
// the record (QueuedRecord). It lives until the event
// has been offered to every plugin and the last holder of its payload has
// let go; then it goes back to the pool. Blocks are recycled through
// per-thread caches, so neither the raising thread nor the delivery thread
// takes the C library allocator's lock for a block of a common size, and a
// block freed on one thread is reused on another without a free()/malloc()
// round trip.
#ifndef DVRCORE_EVENTBUS_EVENT_BLOCK_H
#define DVRCORE_EVENTBUS_EVENT_BLOCK_H

#include "plugin_abi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The fields of a queued event. The bytes of a record that the core only
// carries to Write (its reserved fields) are nearly always zero: then the
// block holds just these fields, one cache line with the block's own,
// instead of the whole record, four lines that the raising processor and
// the delivering one would pass between them for every event. When any of
// them is set, the record's bytes from payloadLength on, as a Write carries
// them, follow the payload (fullRecord).
struct QueuedRecord {
    uint32_t payloadLength = 0;
    void *payload = nullptr;  // the block's payload copy, or nullptr
    uint32_t sourceId = 0;
    uint32_t requestId = 0;
    uint32_t eventClass = 0;
    uint32_t eventType = 0;
    uint32_t level = 0;
    uint8_t streamStart = 0;
    bool fullRecord = false;
    // Not the event's: the pool's class of the block (or unpooled), here
    // where it takes no room of its own.
    uint8_t sizeClass = 0;
};

struct EventBlock {
    std::atomic<EventBlock *> next{nullptr};  // EventQueue's link
    QueuedRecord record{};
};

// Payload bytes start here, aligned as malloc aligns. On 32-bit ARM that
// is 40 bytes in, so that a payload of 2,000 bytes (a video unit's common
// size) fits a block of 2 KiB. On 64-bit processors the payload starts on
// a cache line of its own, 64 bytes in: 48 would fit the header too, but a
// small payload then straddles two lines, which costs an event of 64
// bytes a quarter more (measured); the pool has a class of 2,112 bytes
// for a 2,000-byte payload there.
constexpr size_t kEventBlockHeader =
    sizeof(void *) == 8 ? 64
                        : (sizeof(EventBlock) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
static_assert(sizeof(EventBlock) <= kEventBlockHeader, "the header fits");
static_assert(sizeof(void *) == 8 || kEventBlockHeader <= 48, "a 2,000-byte payload fits a 2 KiB block");

inline void *BlockPayload(EventBlock *block) { return reinterpret_cast<unsigned char *>(block) + kEventBlockHeader; }
inline const unsigned char *BlockPayload(const EventBlock *block) {
    return reinterpret_cast<const unsigned char *>(block) + kEventBlockHeader;
}
// The block of a payload pointer that BlockPayload gave out.
inline EventBlock *PayloadBlock(void *payload) {
    return reinterpret_cast<EventBlock *>(static_cast<unsigned char *>(payload) - kEventBlockHeader);
}

// A record's bytes from payloadLength on: what a Write carries of it.
constexpr size_t kCarriedBytes = sizeof(_EventParmsIn) - offsetof(_EventParmsIn, payloadLength);

// Bytes a block needs after the payload for `record`: none while its
// reserved fields are all zero, else its carried bytes.
inline uint32_t ExtraRecordBytes(const _EventParmsIn &record) {
    static const uint8_t zeros[sizeof record.reserved3] = {};
    static_assert(sizeof record.reserved1 <= sizeof zeros && sizeof record.reserved2 <= sizeof zeros, "zeros");
    const bool clear = std::memcmp(record.reserved1, zeros, sizeof record.reserved1) == 0 &&
                       std::memcmp(record.reserved2, zeros, sizeof record.reserved2) == 0 &&
                       std::memcmp(record.reserved3, zeros, sizeof record.reserved3) == 0;
    return clear ? 0 : static_cast<uint32_t>(kCarriedBytes);
}

// Stores `record` in a block that AllocateEventBlock made with room for
// its payload (record.payload points at the block's copy, or is nullptr
// with length 0) and ExtraRecordBytes(record).
inline void StoreRecord(EventBlock *block, const _EventParmsIn &record) {
    QueuedRecord &queued = block->record;
    queued.payloadLength = record.payloadLength;
    queued.payload = record.payload;
    queued.sourceId = record.sourceId;
    queued.requestId = record.requestId;
    queued.eventClass = record.eventClass;
    queued.eventType = record.eventType;
    queued.level = record.level;
    queued.streamStart = record.streamStart;
    queued.fullRecord = ExtraRecordBytes(record) != 0;
    if (queued.fullRecord)
        std::memcpy(static_cast<unsigned char *>(BlockPayload(block)) + record.payloadLength, &record.payloadLength,
                    kCarriedBytes);
}

// A Write record with its header set and every field zero. Defined out of
// line: a compiler that saw its bytes would zero the copy with a memset.
extern const _WriteParmsIn kBlankWrite;

// The records of one Write call for a queued event, as the delivery loop
// makes them: the header, then the event's own fields from payloadLength on
// (shifted by 8 bytes, checked in plugin_abi.h), and an empty reply. The
// record starts as a copy of a blank one, which compilers make with a few
// vector moves (a memset of its size can become a string instruction whose
// start-up costs more than the rest of the call).
inline void PrepareWrite(_WriteParmsIn &in, _WriteParmsOut &out, const EventBlock *block) {
    const QueuedRecord &event = block->record;
    if (event.fullRecord) {
        std::memset(&in, 0, offsetof(_WriteParmsIn, payloadLength));
        in.size = sizeof(_WriteParmsIn);
        in.version = DVR_RECORD_VERSION;
        std::memcpy(&in.payloadLength, BlockPayload(block) + event.payloadLength, kCarriedBytes);
    } else {
        in = kBlankWrite;
        in.payloadLength = event.payloadLength;
        in.payload = event.payload;
        in.sourceId = event.sourceId;
        in.requestId = event.requestId;
        in.eventClass = event.eventClass;
        in.eventType = event.eventType;
        in.level = event.level;
        in.streamStart = event.streamStart;
    }
    out = _WriteParmsOut{};
    out.size = sizeof(_WriteParmsOut);
    out.version = DVR_RECORD_VERSION;
}

// A block with room for `payloadLength` payload bytes and `extra` bytes
// after them, and a zeroed record, or nullptr when memory is exhausted. Any
// thread.
EventBlock *AllocateEventBlock(uint32_t payloadLength, uint32_t extra = 0);
// Gives a block back. Any thread, also in the thread's exit work after its
// cache is gone; the block must not be used afterwards.
void FreeEventBlock(EventBlock *block);

// The bytes a block takes: its pool class's size, or what the C library
// gave for a block larger than every class. Any thread, from the moment
// AllocateEventBlock has returned it. Inline: every raise and delivery
// asks.
constexpr uint32_t kEventBlockClassCount = 19;
extern const uint32_t kEventBlockClassBytes[kEventBlockClassCount];
#if defined(DVR_NO_EVENT_POOL)
constexpr uint32_t kEventBlockClasses = 0;  // every block is unpooled
#else
constexpr uint32_t kEventBlockClasses = kEventBlockClassCount;
#endif
size_t UnpooledEventBlockBytes(const EventBlock *block);
inline size_t EventBlockBytes(const EventBlock *block) {
    const uint32_t c = block->record.sizeClass;
    return c < kEventBlockClasses ? kEventBlockClassBytes[c] : UnpooledEventBlockBytes(block);
}

// Memory back to the system: true once enough blocks have come back to
// the pool since the last trim that a trim is worth its cost; then
// TrimEventBlocks gives idle memory back to the system. Both are called by
// one thread (the core's monitor tick, never the delivery loop: a trim
// takes milliseconds), though either is safe from any.
bool EventBlocksWantTrim();
void TrimEventBlocks();
// The idle blocks that no thread has taken since the last call give their
// memory back (those a stream of events goes round are left alone): for
// the monitor tick every few seconds at any rate of events, so that what
// a peak left idle does not stay resident while events keep coming. It
// takes time only when there are new such blocks. Any thread.
void ReleaseColdEventBlocks();

// Figures of the pool, for its tests: pooled blocks taken from the C library
// and not given back, and of those the ones idle in the depots and in the
// calling thread's cache. Any thread.
size_t PooledBlocksHeld();
size_t PooledBlocksIdle();

// Multi-producer, single-consumer FIFO of blocks, linked through
// EventBlock::next (D. Vyukov's intrusive queue). Push is one atomic
// exchange, so every push takes its place in one global order without a
// lock; Pop belongs to one consumer thread.
class EventQueue {
public:
    EventQueue() : head_(&stub_), tail_(&stub_) {}
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    // Any thread. The exchange is sequentially consistent: a consumer that
    // announces it is going to sleep and then finds the queue Empty() is
    // seen by a pusher that checks the announcement afterwards.
    void Push(EventBlock *block) {
        block->next.store(nullptr, std::memory_order_relaxed);
        EventBlock *previous = head_.exchange(block, std::memory_order_seq_cst);
        previous->next.store(block, std::memory_order_release);
    }

    // Consumer. The oldest block, or nullptr when the queue is empty or its
    // oldest push is still linking itself in (then Empty() is false). With
    // takeLast false the newest block is left while no other follows it
    // (Empty() is false then too): taking it means pushing the stub, an
    // exchange on the line that every push exchanges, which a consumer that
    // waits a moment for the next push need not pay.
    EventBlock *Pop(bool takeLast = true) {
        EventBlock *tail = tail_;
        EventBlock *next = tail->next.load(std::memory_order_acquire);
        if (tail == &stub_) {
            if (!next) return nullptr;
            tail_ = next;
            tail = next;
            next = next->next.load(std::memory_order_acquire);
        }
        if (next) {
            // The next block's line is on its way while this one is
            // delivered, rather than missed when the next Pop reads it.
            __builtin_prefetch(next);
            tail_ = next;
            return tail;
        }
        if (!takeLast || tail != head_.load(std::memory_order_acquire)) return nullptr;
        Push(&stub_);
        next = tail->next.load(std::memory_order_acquire);
        if (next) {
            tail_ = next;
            return tail;
        }
        return nullptr;
    }

    // Consumer: true when no push has even begun since the last Pop.
    bool Empty() const { return tail_ == &stub_ && head_.load(std::memory_order_seq_cst) == &stub_; }

private:
    // On lines of their own: every push exchanges head_ and every pop
    // writes tail_; sharing a line, the producers and the consumer would
    // take it from each other on every event.
    alignas(64) std::atomic<EventBlock *> head_;  // newest; pushers exchange it
    alignas(64) EventBlock *tail_;                // oldest; the consumer's own
    EventBlock stub_;
};

// Pushes under way, counted so that the consumer can wait for every push
// that has announced itself, and the bytes of the blocks pushed, so that
// the queue can be held to a limit. Each raising thread counts on a stripe
// of its own line (threads beyond the stripes share them), so producers on
// different processors do not take one line from each other twice an
// event. A stripe is one word: the pushes under way in its low bits, the
// bytes ever pushed on it above them, so that a push announces itself and
// its bytes with one read-modify-write. Announcing and ending are
// sequentially consistent: a push that announces itself and then reads a
// stop flag, and a consumer that sets the flag and then reads every
// stripe, cannot both miss the other (once a stripe is seen with no push
// under way after the flag was set, every later push on it sees the flag).
class PushCount {
public:
    static constexpr unsigned kStripes = 16;

    // Any thread: the calling thread's stripe, for Admits, Begin and End.
    static unsigned Stripe() { return ThreadStripe(); }

    // Any thread: announces a push of a block of `bytes` on the calling
    // thread's stripe, before the block can reach the consumer; End gets
    // the stripe. The bytes count as queued from here on.
    void Begin(unsigned stripe, size_t bytes) {
        stripes_[stripe].word.fetch_add((static_cast<uint64_t>(bytes) << kCountBits) + 1, std::memory_order_seq_cst);
    }
    // The push has been made, or, with `withdrawn` the bytes that Begin
    // announced, it has been given up.
    void End(unsigned stripe, size_t withdrawn = 0) {
        stripes_[stripe].word.fetch_sub((static_cast<uint64_t>(withdrawn) << kCountBits) + 1, std::memory_order_seq_cst);
    }

    // Consumer: true while any announced push has not ended.
    bool Any() const {
        for (const StripeLine &stripe : stripes_)
            if ((stripe.word.load(std::memory_order_seq_cst) & kCountMask) != 0) return true;
        return false;
    }

    // Any thread: the bytes of the blocks pushed and not yet taken off by
    // the consumer, which adds the bytes of each block it is done with to
    // `taken` with a release store. `taken` is read first, with acquire, so
    // every push the consumer has taken off is seen here (Begin came before
    // the push reached it); other pushes under way may be seen or not.
    uint64_t Queued(const std::atomic<uint64_t> &taken) const {
        const uint64_t off = taken.load(std::memory_order_acquire);
        uint64_t pushed = 0;
        for (const StripeLine &stripe : stripes_) pushed += stripe.word.load(std::memory_order_relaxed) >> kCountBits;
        const uint64_t queued = (pushed - off) & kBytesMask;
        return queued < kBytesMask / 2 ? queued : 0;
    }

    // Any thread, before it pushes a block of `bytes`: whether the queue,
    // with it, stays within `limit` bytes. Far below the limit this reads
    // the calling stripe's own line only: every stripe is added up once the
    // calling stripe has pushed its share of the room the last sum left
    // (an eighth of that room, split between the stripes), so the queue can
    // pass the limit by at most an eighth of it, and by less the closer it
    // is. Relaxed order: the sum is a figure, and publishes nothing.
    bool Admits(unsigned stripeIndex, size_t bytes, const std::atomic<uint64_t> &taken, uint64_t limit) {
        StripeLine &stripe = stripes_[stripeIndex];
        const uint64_t after = (stripe.word.load(std::memory_order_relaxed) >> kCountBits) + bytes;
        if (((stripe.nextSum.load(std::memory_order_relaxed) - after) & kBytesMask) < kBytesMask / 2) return true;
        const uint64_t queued = Queued(taken);
        if (queued + bytes > limit) return false;
        const uint64_t share = (limit - queued - bytes) / (8 * kStripes);
        stripe.nextSum.store((after + share) & kBytesMask, std::memory_order_relaxed);
        return true;
    }

private:
    static constexpr unsigned kCountBits = 20;  // a million pushes under way on one stripe
    static constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
    static constexpr uint64_t kBytesMask = ~uint64_t{0} >> kCountBits;  // bytes wrap at 2^44

    static unsigned ThreadStripe() {
        static thread_local unsigned stripe = kStripes;
        if (stripe == kStripes) stripe = NextStripe();
        return stripe;
    }
    static unsigned NextStripe();

    struct alignas(64) StripeLine {
        std::atomic<uint64_t> word{0};
        // Bytes pushed on the stripe when its next push adds up every
        // stripe again (Admits).
        std::atomic<uint64_t> nextSum{0};
    };
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "a stripe must be one lock-free word");
    StripeLine stripes_[kStripes];
};

#endif  // DVRCORE_EVENTBUS_EVENT_BLOCK_H

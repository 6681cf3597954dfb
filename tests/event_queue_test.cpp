// The event queue and the block pool on their own: many raising threads, one
// delivering thread, blocks freed on a thread other than the one that took
// them. Counted: every block arrives once, each thread's blocks in order.
#include "core_test.h"
#include "eventbus/event_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

TEST(EventQueueTest, ManyPushersOneConsumerEveryBlockOnceInEachPushersOrder) {
    constexpr uint32_t kPushers = 4;
    const uint32_t perPusher = dvrtest::Emulated() ? 2000 : 20000;
    // Payload sizes across the pool's classes and beyond the largest.
    const uint32_t sizes[] = {0, 1, 40, 300, 2000, 5000, 40000};
    EventQueue queue;
    std::vector<std::thread> pushers;
    for (uint32_t p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
            for (uint32_t i = 0; i < perPusher; ++i) {
                const uint32_t length = sizes[(i + p) % (sizeof sizes / sizeof sizes[0])];
                EventBlock *block = AllocateEventBlock(length);
                ASSERT_NE(nullptr, block);
                block->record.sourceId = p;
                block->record.requestId = i;
                block->record.payloadLength = length;
                std::memset(BlockPayload(block), static_cast<int>(i & 0xFF), length);
                queue.Push(block);
            }
        });
    }
    std::vector<uint32_t> next(kPushers, 0);
    uint64_t received = 0, badPayloads = 0, outOfOrder = 0;
    std::vector<EventBlock *> toFree;
    // Now and then the consumer leaves the newest block, as the delivery
    // loop does in a run of events.
    for (uint64_t attempts = 0; received < uint64_t(kPushers) * perPusher;) {
        EventBlock *block = queue.Pop(++attempts % 4 == 0);
        if (!block) {
            std::this_thread::yield();
            continue;
        }
        ++received;
        const QueuedRecord &r = block->record;
        if (r.requestId != next[r.sourceId]) ++outOfOrder;
        next[r.sourceId] = r.requestId + 1;
        const unsigned char *bytes = static_cast<unsigned char *>(BlockPayload(block));
        for (uint32_t k = 0; k < r.payloadLength; k += 97)
            if (bytes[k] != (r.requestId & 0xFF)) ++badPayloads;
        toFree.push_back(block);
    }
    // Freed here, on another thread than the pushers': the pool moves them.
    for (EventBlock *block : toFree) FreeEventBlock(block);
    for (std::thread &t : pushers) t.join();
    EXPECT_EQ(nullptr, queue.Pop());
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(0u, outOfOrder);
    EXPECT_EQ(0u, badPayloads);
    for (uint32_t p = 0; p < kPushers; ++p) EXPECT_EQ(perPusher, next[p]);
}

TEST(EventQueueTest, TheNewestBlockIsLeftUntilAnotherFollowsItOrItIsAskedFor) {
    EventQueue queue;
    EventBlock *first = AllocateEventBlock(0), *second = AllocateEventBlock(0);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(nullptr, queue.Pop(false));
    EXPECT_TRUE(queue.Empty());
    queue.Push(first);
    EXPECT_EQ(nullptr, queue.Pop(false));
    EXPECT_FALSE(queue.Empty()) << "the block left is still there";
    queue.Push(second);
    EXPECT_EQ(first, queue.Pop(false));
    EXPECT_EQ(nullptr, queue.Pop(false));
    EXPECT_EQ(second, queue.Pop(true));
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(nullptr, queue.Pop(true));
    queue.Push(first);  // the stub went back in: the queue works on
    EXPECT_EQ(first, queue.Pop(true));
    EXPECT_TRUE(queue.Empty());
    FreeEventBlock(first);
    FreeEventBlock(second);
}

TEST(EventQueueTest, AFreedBlockIsReusedAndALengthThatCannotFitIsRefused) {
    EventBlock *first = AllocateEventBlock(2000);
    ASSERT_NE(nullptr, first);
    FreeEventBlock(first);
    EventBlock *second = AllocateEventBlock(1990);  // same class, same thread
    EXPECT_EQ(first, second);
    EXPECT_EQ(0u, second->record.payloadLength) << "a fresh, zeroed record";
    FreeEventBlock(second);
    if (sizeof(size_t) == 4) {
        EXPECT_EQ(nullptr, AllocateEventBlock(0xFFFFFFFFu));
    }
}

// A thread's exit work after its block cache is gone (a thread-specific
// value's destructor) still raises and frees events: its blocks must reach
// the depot, not a cache that nobody will empty.
void RaiseAndFreeAfterTheCache(void *) {
    std::vector<EventBlock *> blocks;
    for (uint32_t length : {10u, 300u, 2000u, 9000u, 30000u})
        for (int i = 0; i < 40; ++i) blocks.push_back(AllocateEventBlock(length));
    for (EventBlock *block : blocks) FreeEventBlock(block);
}

TEST(EventQueueTest, BlocksFreedInAThreadsExitWorkGoBackToThePool) {
    pthread_key_t key;
    ASSERT_EQ(0, pthread_key_create(&key, RaiseAndFreeAfterTheCache));
    for (int round = 0; round < 20; ++round) {
        std::thread([key] {
            FreeEventBlock(AllocateEventBlock(100));  // the thread's cache exists
            pthread_setspecific(key, reinterpret_cast<void *>(1));
        }).join();
    }
    pthread_key_delete(key);
    // Nothing is in use: every block the pool holds is idle where a thread
    // can take it again.
    EXPECT_EQ(PooledBlocksHeld(), PooledBlocksIdle());
}

// The queue's byte count under many raising threads and one consumer:
// each producer asks Admits, announces its bytes with Begin, pushes, ends;
// the consumer takes blocks off and adds their bytes to `taken`. The test
// keeps its own exact count of what is queued: it never passes the limit
// by more than an eighth (plus what is under way), and when all is done
// the count is exactly zero again. A share of the room that were not split
// between the stripes, or bytes lost by two threads of one stripe, fail it.
TEST(EventQueueTest, TheQueuedBytesStayWithinTheLimitUnderManyPushersAndEndAtZero) {
    const uint32_t pushers = 24;  // more than the stripes: some share one
    const uint32_t perPusher = dvrtest::Emulated() ? 3000 : 30000;
    const uint64_t limit = 1u << 20;
    const size_t sizes[] = {64, 128, 2048, 4096, 16384};
    EventQueue queue;
    PushCount count;
    std::atomic<uint64_t> taken{0};
    std::atomic<int64_t> exact{0}, highest{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint32_t> running{pushers};
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < pushers; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < perPusher; ++i) {
                const size_t bytes = sizes[(i * 7 + p) % (sizeof sizes / sizeof sizes[0])];
                const unsigned stripe = PushCount::Stripe();
                if (!count.Admits(stripe, bytes, taken, limit)) {
                    refused.fetch_add(1);
                    std::this_thread::yield();
                    continue;
                }
                EventBlock *block = AllocateEventBlock(0);
                ASSERT_NE(nullptr, block);
                block->record.payloadLength = static_cast<uint32_t>(bytes);  // the bytes it stands for
                const int64_t now = exact.fetch_add(static_cast<int64_t>(bytes)) + static_cast<int64_t>(bytes);
                for (int64_t high = highest.load(); now > high && !highest.compare_exchange_weak(high, now);) {
                }
                count.Begin(stripe, bytes);
                queue.Push(block);
                count.End(stripe);
            }
            running.fetch_sub(1);
        });
    }
    uint64_t received = 0;
    for (;;) {
        EventBlock *block = queue.Pop();
        if (!block) {
            if (running.load() == 0 && !count.Any() && queue.Empty()) break;
            std::this_thread::yield();
            continue;
        }
        const uint32_t bytes = block->record.payloadLength;
        // Slowly now and then, so that the queue fills to its limit.
        if (++received % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        FreeEventBlock(block);
        exact.fetch_sub(bytes);
        taken.store(taken.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    }
    for (std::thread &t : threads) t.join();
    EXPECT_GT(refused.load(), 0u) << "the queue reached its limit";
    EXPECT_EQ(uint64_t{pushers} * perPusher, received + refused.load());
    // An eighth over the limit, and one block of every pusher under way.
    EXPECT_LE(highest.load(), static_cast<int64_t>(limit + limit / 8 + pushers * 16384));
    EXPECT_EQ(0, exact.load());
    EXPECT_EQ(0u, count.Queued(taken));
    EXPECT_TRUE(count.Admits(PushCount::Stripe(), limit, taken, limit)) << "an empty queue takes a block of the whole limit";
}

#if !defined(DVR_NO_EVENT_POOL)
// A burst of which every tenth payload is held, then a trim: every held
// payload is intact, and of the pages the burst's blocks lay on only those
// a held block lies on stay resident (and the few of the idle blocks a
// trim keeps for the next burst). A block smaller than a page shares its
// pages with idle neighbours: only runs of adjacent idle blocks free
// pages, so payloads of 200 bytes are checked for being intact alone.
TEST(EventQueueTest, ATrimKeepsEveryHeldPayloadIntactAndGivesBackThePagesOnlyIdleBlocksLieOn) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const uint32_t length : {200u, 2000u, 16000u}) {
        SCOPED_TRACE(length);
        const uint32_t blocks = (8u << 20) / (length + 48);
        std::vector<EventBlock *> all;
        for (uint32_t i = 0; i < blocks; ++i) {
            EventBlock *block = AllocateEventBlock(length);
            ASSERT_NE(nullptr, block);
            unsigned char *bytes = static_cast<unsigned char *>(BlockPayload(block));
            for (uint32_t k = 0; k < length; ++k) bytes[k] = static_cast<unsigned char>(i * 31 + k);
            all.push_back(block);
        }
        const size_t blockBytes = EventBlockBytes(all[0]);
        std::set<uintptr_t> pages, heldPages;
        for (uint32_t i = 0; i < blocks; ++i) {
            const uintptr_t begin = reinterpret_cast<uintptr_t>(all[i]);
            for (uintptr_t at = begin & ~(page - 1); at < begin + blockBytes; at += page) {
                pages.insert(at);
                if (i % 10 == 0) heldPages.insert(at);
            }
        }
        for (uint32_t i = 0; i < blocks; ++i)
            if (i % 10 != 0) FreeEventBlock(all[i]);
        TrimEventBlocks();

        uint64_t damaged = 0;
        for (uint32_t i = 0; i < blocks; i += 10) {
            const unsigned char *bytes = static_cast<const unsigned char *>(BlockPayload(all[i]));
            for (uint32_t k = 0; k < length; ++k)
                if (bytes[k] != static_cast<unsigned char>(i * 31 + k)) ++damaged;
        }
        EXPECT_EQ(0u, damaged);
        size_t idleResident = 0;
        for (const uintptr_t at : pages) {
            unsigned char resident = 0;
            ASSERT_EQ(0, mincore(reinterpret_cast<void *>(at), page, &resident));
            if ((resident & 1) && !heldPages.count(at)) ++idleResident;
        }
        // The trim keeps a batch of idle blocks, and this thread's cache
        // another: about 64 KiB of blocks each (at least 4 blocks), and a
        // block lies on at most two pages more than it fills.
        const size_t batchBlocks = std::max<size_t>(4, 65536 / blockBytes);
        if (length >= 2000) {
            EXPECT_LE(idleResident, 2 * batchBlocks * (blockBytes / page + 2)) << "of " << pages.size() - heldPages.size();
        }
        for (uint32_t i = 0; i < blocks; i += 10) FreeEventBlock(all[i]);
    }
}

// While events keep coming, the blocks a peak left idle and the stream has
// not needed since give their memory back at the next look, and the ones
// the stream goes round stay; a block given back works as before.
TEST(EventQueueTest, TheBlocksAPeakLeftIdleGiveTheirPagesBackWhileAStreamGoesOn) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    constexpr uint32_t kLength = 16000, kPeak = 256;  // 4 MiB
    std::vector<EventBlock *> peak;
    for (uint32_t i = 0; i < kPeak; ++i) {
        peak.push_back(AllocateEventBlock(kLength));
        ASSERT_NE(nullptr, peak.back());
        std::memset(BlockPayload(peak.back()), 0x5A, kLength);
    }
    std::set<uintptr_t> pages;
    for (EventBlock *block : peak)
        for (uintptr_t at = reinterpret_cast<uintptr_t>(block); at < reinterpret_cast<uintptr_t>(block) + 16384; at += page)
            pages.insert(at & ~(page - 1));
    for (EventBlock *block : peak) FreeEventBlock(block);
    ReleaseColdEventBlocks();  // the look begins
    // A stream of a few events at a time.
    for (int round = 0; round < 1000; ++round) {
        EventBlock *few[8];
        for (EventBlock *&block : few) {
            block = AllocateEventBlock(kLength);
            ASSERT_NE(nullptr, block);
            std::memset(BlockPayload(block), round & 0xFF, kLength);
        }
        for (EventBlock *block : few) FreeEventBlock(block);
    }
    ReleaseColdEventBlocks();
    size_t resident = 0;
    for (const uintptr_t at : pages) {
        unsigned char state = 0;
        if (mincore(reinterpret_cast<void *>(at), page, &state) != 0) {
            ASSERT_EQ(ENOMEM, errno) << "only a slab given back altogether is not mapped";
            continue;
        }
        if (state & 1) ++resident;
    }
    // The stream's blocks (its cache and the depot's top) stay: a few.
    EXPECT_LE(resident, 16 * 16384 / page) << "of " << pages.size();
    // Taken again, every block holds what is written into it.
    uint64_t bad = 0;
    for (uint32_t i = 0; i < kPeak; ++i) {
        peak[i] = AllocateEventBlock(kLength);
        ASSERT_NE(nullptr, peak[i]);
        std::memset(BlockPayload(peak[i]), static_cast<int>(i & 0xFF), kLength);
    }
    for (uint32_t i = 0; i < kPeak; ++i)
        for (uint32_t k = 0; k < kLength; k += 61)
            if (static_cast<unsigned char *>(BlockPayload(peak[i]))[k] != (i & 0xFF)) ++bad;
    EXPECT_EQ(0u, bad);
    for (EventBlock *block : peak) FreeEventBlock(block);
}
#endif

}  // namespace

// The event queue and the block pool on their own: many raising threads, one
// delivering thread, blocks freed on a thread other than the one that took
// them. Counted: every block arrives once, each thread's blocks in order.
#include "core_test.h"
#include "eventbus/event_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <pthread.h>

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

}  // namespace

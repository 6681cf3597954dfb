// event_block.cpp - the block pool.
//
// Blocks of a common size are kept in classes. Each thread keeps up to
// kBatch free blocks per class; a thread that frees more hands a full batch
// to the class's depot, and a thread that runs out takes a batch from it,
// one lock per kBatch blocks. The depot keeps at most kDepotBytes per class
// and gives the rest back to the C library. Blocks larger than the largest
// class are plain malloc()/free().
#include "eventbus/event_block.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1  // clang's way of saying so
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DVR_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define DVR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define DVR_POISON(p, n) ((void)(p), (void)(n))
#define DVR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Whole block sizes (header included), about 1.5x apart.
constexpr size_t kClassBytes[] = {256,  384,  512,  768,   1024,  1536,  2048, 3072,
                                  4096, 6144, 8192, 12288, 16384, 24576, 32768};
constexpr uint32_t kClasses = sizeof kClassBytes / sizeof kClassBytes[0];
constexpr uint32_t kUnpooled = kClasses;
constexpr unsigned kBatch = 32;
constexpr size_t kDepotBytes = 4u << 20;

uint32_t ClassOf(size_t bytes) {
    uint32_t c = 0;
    while (c < kClasses && kClassBytes[c] < bytes) ++c;
    return c;
}

// Pooled blocks taken from the C library and not given back (a figure for
// tests of the pool).
std::atomic<size_t> g_pooledBlocks{0};

void *NewPooledBlock(uint32_t c) {
    void *memory = std::malloc(kClassBytes[c]);
    if (memory) g_pooledBlocks.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

void FreePooledBlock(uint32_t c, void *block) {
    DVR_UNPOISON(block, kClassBytes[c]);
    std::free(block);
    g_pooledBlocks.fetch_sub(1, std::memory_order_relaxed);
}

struct Depot {
    std::mutex mutex;
    std::vector<void *> blocks;  // whole batches
};

// Never destroyed: threads that end during process exit may still flush
// their caches into it. Pooled blocks stay reachable from here.
Depot *Depots() {
    static Depot *const depots = new Depot[kClasses];
    return depots;
}

// Set when the calling thread's cache has been destroyed at thread exit;
// code that runs later on that thread (a key destructor, a thread-local
// destroyed afterwards) uses the depot directly. Trivially destructible, so
// it stays valid until the thread is gone.
thread_local bool t_cacheGone = false;

struct ThreadCache {
    void *blocks[kClasses][kBatch];
    unsigned count[kClasses] = {};

    ~ThreadCache() {
        for (uint32_t c = 0; c < kClasses; ++c)
            if (count[c]) Spill(c);
        t_cacheGone = true;
    }

    // Hands this class's cached blocks to the depot (what does not fit is freed).
    void Spill(uint32_t c) {
        Depot &depot = Depots()[c];
        const size_t limit = kDepotBytes / kClassBytes[c];
        unsigned kept = 0;
        {
            std::lock_guard<std::mutex> lock(depot.mutex);
            if (depot.blocks.size() + count[c] <= limit || depot.blocks.size() < 2 * kBatch) {
                depot.blocks.insert(depot.blocks.end(), blocks[c], blocks[c] + count[c]);
                kept = count[c];
            }
        }
        for (unsigned i = kept; i < count[c]; ++i) FreePooledBlock(c, blocks[c][i]);
        count[c] = 0;
    }

    // Refills this class from the depot; false when it has nothing.
    bool Refill(uint32_t c) {
        Depot &depot = Depots()[c];
        std::lock_guard<std::mutex> lock(depot.mutex);
        const size_t n = depot.blocks.size() < kBatch ? depot.blocks.size() : kBatch;
        if (n == 0) return false;
        std::memcpy(blocks[c], depot.blocks.data() + depot.blocks.size() - n, n * sizeof(void *));
        depot.blocks.resize(depot.blocks.size() - n);
        count[c] = static_cast<unsigned>(n);
        return true;
    }
};

ThreadCache &Cache() {
    static thread_local ThreadCache cache;
    return cache;
}

// Without a cache: one block of class c from the depot, or nullptr.
void *TakeFromDepot(uint32_t c) {
    Depot &depot = Depots()[c];
    std::lock_guard<std::mutex> lock(depot.mutex);
    if (depot.blocks.empty()) return nullptr;
    void *block = depot.blocks.back();
    depot.blocks.pop_back();
    return block;
}

// Without a cache: block of class c back to the depot, or to the C library
// when the depot is full.
void GiveToDepot(uint32_t c, void *block) {
    Depot &depot = Depots()[c];
    {
        std::lock_guard<std::mutex> lock(depot.mutex);
        if (depot.blocks.size() < kDepotBytes / kClassBytes[c]) {
            depot.blocks.push_back(block);
            return;
        }
    }
    FreePooledBlock(c, block);
}

}  // namespace

size_t PooledBlocksIdle() {
    size_t idle = 0;
    for (uint32_t c = 0; c < kClasses; ++c) {
        Depot &depot = Depots()[c];
        std::lock_guard<std::mutex> lock(depot.mutex);
        idle += depot.blocks.size();
    }
    if (!t_cacheGone)
        for (uint32_t c = 0; c < kClasses; ++c) idle += Cache().count[c];
    return idle;
}

size_t PooledBlocksHeld() { return g_pooledBlocks.load(std::memory_order_relaxed); }

EventBlock *AllocateEventBlock(uint32_t payloadLength) {
    // On 32-bit a length near 4 GiB leaves no room for the header at all.
    if (static_cast<uint64_t>(payloadLength) + kEventBlockHeader > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    const size_t bytes = kEventBlockHeader + payloadLength;
    const uint32_t c = ClassOf(bytes);
    void *memory = nullptr;
    if (c == kUnpooled) {
        memory = std::malloc(bytes);
    } else if (t_cacheGone) {
        memory = TakeFromDepot(c);
        if (memory) DVR_UNPOISON(memory, kClassBytes[c]);
        else memory = NewPooledBlock(c);
    } else {
        ThreadCache &cache = Cache();
        if (cache.count[c] != 0 || cache.Refill(c)) {
            memory = cache.blocks[c][--cache.count[c]];
            DVR_UNPOISON(memory, kClassBytes[c]);
        } else {
            memory = NewPooledBlock(c);
        }
    }
    if (!memory) return nullptr;
    EventBlock *block = new (memory) EventBlock;
    block->sizeClass = c;
    return block;
}

void FreeEventBlock(EventBlock *block) {
    if (!block) return;
    const uint32_t c = block->sizeClass;
    block->~EventBlock();
    if (c >= kUnpooled) {
        std::free(block);
        return;
    }
    DVR_POISON(block, kClassBytes[c]);
    if (t_cacheGone) {
        GiveToDepot(c, block);
        return;
    }
    ThreadCache &cache = Cache();
    if (cache.count[c] == kBatch) cache.Spill(c);
    cache.blocks[c][cache.count[c]++] = block;
}

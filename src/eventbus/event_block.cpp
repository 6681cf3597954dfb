// event_block.cpp - the block pool.
//
// Blocks of a common size are kept in classes. Each thread keeps up to a
// batch of free blocks per class (kBatch blocks, fewer of the large classes:
// about kBatchBytes); a thread that frees more hands a full batch to the
// class's depot, and a thread that runs out takes a batch from it, one lock
// per batch. Blocks larger than the largest class are plain malloc()/free().
//
// Pooled blocks are carved from slabs of kSlabBytes that the pool maps
// itself, aligned to their size, so that a block finds its slab from its
// address. The memory of a burst therefore never lies among the C library's
// own heaps (where the blocks kept for reuse would pin it), and threads that
// raise events never create heaps of their own in the C library. Memory
// comes back: once the depots hold more than kTrimAfterBytes beyond what
// the last trim left, TrimEventBlocks (called by the core's monitor tick)
// unmaps every slab whose blocks are all in a depot, releases the pages of
// the other idle blocks, and has the C library return its free pages too.
//
// Nothing here throws, and freeing never allocates: a depot's vector is
// kept large enough for every block its class has carved (reserved when a
// slab is added, where a failure is an allocation that fails), the depots
// live in static storage, and a thread's cache is static thread-local
// storage that a thread-specific key (not a C++ thread-local destructor,
// whose registration allocates) spills at thread exit.
//
// Built with DVR_NO_EVENT_POOL, every block is plain malloc()/free() (for
// memory checkers, and to compare).
#include "eventbus/event_block.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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

constexpr uint32_t kEventBlockClassBytes[kEventBlockClassCount] = {
    64, 128, 256, 320, 384, 512, 768, 1024, 1536, 2048, 2112, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768};

namespace {

// Whole block sizes (header included), 2x apart at first, then about 1.5x:
// the smallest holds an event without payload.
// 320 and 2112 are for 64-bit processors, where the header of 64 bytes
// would put a payload of 200 bytes in a block of 384 and one of 2,000 (a
// common video unit) in one of 3,072.
constexpr const auto &kClassBytes = kEventBlockClassBytes;
constexpr uint32_t kClasses = sizeof kClassBytes / sizeof kClassBytes[0];
static_assert(kClasses == kEventBlockClassCount, "one table");
constexpr uint32_t kUnpooled = kClasses;
constexpr unsigned kBatch = 128;
constexpr size_t kBatchBytes = 64u << 10;
constexpr size_t kSlabBytes = 256u << 10;
constexpr size_t kTrimAfterBytes = 1u << 20;
constexpr size_t kUnpooledTrimAfterBytes = 8u << 20;

// Blocks start at the slab's start, so those of 2 KiB and more begin on a
// page: a block of 4 KiB or more holds whole pages only, and one that is
// held pins no page beyond those it lies on.
size_t BlocksPerSlab(uint32_t c) { return kSlabBytes / kClassBytes[c]; }

// Blocks of class c in a batch: kBatch, or about kBatchBytes of the large
// classes, at least 4.
constexpr unsigned BatchOf(uint32_t c) {
    return kBatchBytes / kClassBytes[c] >= kBatch ? kBatch
           : kBatchBytes / kClassBytes[c] < 4     ? 4
                                                  : static_cast<unsigned>(kBatchBytes / kClassBytes[c]);
}

inline uintptr_t SlabOf(const void *block) {
    return reinterpret_cast<uintptr_t>(block) & ~static_cast<uintptr_t>(kSlabBytes - 1);
}

[[maybe_unused]] uint32_t ClassOf(size_t bytes) {
    uint32_t c = 0;
    while (c < kClasses && kClassBytes[c] < bytes) ++c;
    return c;
}

// Blocks carved from the slabs now mapped; bytes idle in the depots, and
// what the last trim left there; bytes of unpooled blocks freed since then.
std::atomic<size_t> g_pooledBlocks{0};
std::atomic<size_t> g_depotBytes{0};
std::atomic<size_t> g_depotBytesAfterTrim{0};
std::atomic<size_t> g_unpooledFreedBytes{0};

struct Depot {
    std::mutex mutex;
    // Whole batches, and what a trim kept: a stack, the blocks used last
    // on top. Its capacity is at least `carved`, so that giving blocks
    // back never allocates.
    std::vector<void *> blocks;
    size_t carved = 0;  // blocks of the class in the slabs now mapped
    // The blocks below `lowest` have stayed in the depot since the last
    // look at its cold blocks (ReleaseCold): the stack never went lower.
    // Of those, the ones below `released` have had their pages given back.
    size_t lowest = 0;
    size_t released = 0;
    // After blocks are taken off the stack.
    void Lowered() {
        if (blocks.size() < lowest) lowest = blocks.size();
        if (blocks.size() < released) released = blocks.size();
    }
};

// Never destroyed: threads that end during process exit may still flush
// their caches into it. Pooled blocks stay reachable from here. Static
// storage, so that the first event of the process allocates nothing.
Depot *Depots() {
    alignas(Depot) static unsigned char storage[kClasses * sizeof(Depot)];
    static Depot *const depots = [] {
        Depot *const first = reinterpret_cast<Depot *>(storage);
        for (uint32_t c = 0; c < kClasses; ++c) new (first + c) Depot;
        return first;
    }();
    return depots;
}

// A new slab for class c, its blocks put in the depot; false when no memory
// can be mapped, or no room for its blocks in the depot can be had. The
// depot's lock is held by the caller.
bool AddSlab(uint32_t c, Depot &depot) {
    const size_t n = BlocksPerSlab(c);
    // Room for every block of the class first (doubling, so that a burst
    // copies the vector a few times, not once a slab).
    if (depot.blocks.capacity() < depot.carved + n) {
        try {
            depot.blocks.reserve(std::max(depot.carved + n, 2 * depot.blocks.capacity()));
        } catch (const std::bad_alloc &) {
            try {
                depot.blocks.reserve(depot.carved + n);
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
    }
    // Twice the size, then the unaligned ends unmapped: aligned to its size.
    void *mapped = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t slab = (start + kSlabBytes - 1) & ~static_cast<uintptr_t>(kSlabBytes - 1);
    if (slab > start) munmap(mapped, slab - start);
    if (slab + kSlabBytes < start + 2 * kSlabBytes)
        munmap(reinterpret_cast<void *>(slab + kSlabBytes), start + 2 * kSlabBytes - slab - kSlabBytes);
    depot.carved += n;
    for (size_t i = n; i-- > 0;) {
        void *block = reinterpret_cast<void *>(slab + i * kClassBytes[c]);
        DVR_POISON(block, kClassBytes[c]);
        depot.blocks.push_back(block);
    }
    g_pooledBlocks.fetch_add(n, std::memory_order_relaxed);
    g_depotBytes.fetch_add(n * kClassBytes[c], std::memory_order_relaxed);
    return true;
}

// Set when the calling thread's cache has been given back at thread exit;
// code that runs later on that thread (a key destructor, a thread-local
// destroyed afterwards) uses the depot directly. Trivially destructible, so
// it stays valid until the thread is gone.
thread_local bool t_cacheGone = false;

// A thread's free blocks, up to a batch per class. Trivially destructible
// static thread-local storage: its first use allocates nothing (a C++
// thread-local destructor would be registered with an allocation that,
// failing, ends the process). SpillAtExit gives the blocks back.
struct ThreadCache {
    void *blocks[kClasses][kBatch];
    unsigned count[kClasses];

    // Hands this class's cached blocks to the depot; within its capacity,
    // so it never allocates.
    void Spill(uint32_t c) {
        Depot &depot = Depots()[c];
        {
            std::lock_guard<std::mutex> lock(depot.mutex);
            depot.blocks.insert(depot.blocks.end(), blocks[c], blocks[c] + count[c]);
        }
        g_depotBytes.fetch_add(count[c] * kClassBytes[c], std::memory_order_relaxed);
        count[c] = 0;
    }

    // Refills this class from the depot, which takes a new slab when it is
    // empty; false when no memory can be had.
    bool Refill(uint32_t c) {
        Depot &depot = Depots()[c];
        std::lock_guard<std::mutex> lock(depot.mutex);
        if (depot.blocks.empty() && !AddSlab(c, depot)) return false;
        const size_t n = depot.blocks.size() < BatchOf(c) ? depot.blocks.size() : BatchOf(c);
        std::memcpy(blocks[c], depot.blocks.data() + depot.blocks.size() - n, n * sizeof(void *));
        depot.blocks.resize(depot.blocks.size() - n);
        depot.Lowered();
        g_depotBytes.fetch_sub(n * kClassBytes[c], std::memory_order_relaxed);
        count[c] = static_cast<unsigned>(n);
        return true;
    }
};

thread_local ThreadCache t_cache;   // zero-initialised: every class empty
thread_local bool t_cacheKeyed = false;  // the key will spill t_cache at thread exit

pthread_key_t g_cacheKey;
bool g_cacheKeyMade = false;
pthread_once_t g_cacheKeyOnce = PTHREAD_ONCE_INIT;

// The key's destructor, at the exit of a thread that used its cache.
void SpillAtExit(void *value) {
    ThreadCache &cache = *static_cast<ThreadCache *>(value);
    for (uint32_t c = 0; c < kClasses; ++c)
        if (cache.count[c]) cache.Spill(c);
    t_cacheGone = true;
}

// The calling thread's cache, or nullptr when its blocks could not be
// given back at its exit (no key): that thread then uses the depot. The
// key's value lives in the thread's own descriptor for the first keys of
// the process, so setting it allocates nothing.
ThreadCache *Cache() {
    if (!t_cacheKeyed) {
        pthread_once(&g_cacheKeyOnce, [] { g_cacheKeyMade = pthread_key_create(&g_cacheKey, &SpillAtExit) == 0; });
        if (!g_cacheKeyMade || pthread_setspecific(g_cacheKey, &t_cache) != 0) return nullptr;
        t_cacheKeyed = true;
    }
    return &t_cache;
}

// Without a cache: one block of class c from the depot, or nullptr.
void *TakeFromDepot(uint32_t c) {
    Depot &depot = Depots()[c];
    std::lock_guard<std::mutex> lock(depot.mutex);
    if (depot.blocks.empty() && !AddSlab(c, depot)) return nullptr;
    void *block = depot.blocks.back();
    depot.blocks.pop_back();
    depot.Lowered();
    g_depotBytes.fetch_sub(kClassBytes[c], std::memory_order_relaxed);
    return block;
}

// Without a cache: block of class c back to the depot (within its
// capacity: no allocation).
void GiveToDepot(uint32_t c, void *block) {
    Depot &depot = Depots()[c];
    {
        std::lock_guard<std::mutex> lock(depot.mutex);
        depot.blocks.push_back(block);
    }
    g_depotBytes.fetch_add(kClassBytes[c], std::memory_order_relaxed);
}

// The pages wholly inside [begin, end) go back to the system; they read as
// zeros when next touched.
void ReleasePages(uintptr_t begin, uintptr_t end) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    begin = (begin + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

// Gives back the memory of the depot's blocks [from, to) of class c:
// slabs whose blocks are all among them are unmapped, the pages inside
// each run of adjacent ones released; the blocks that stay go back to
// the bottom of the stack, as released. The depot's lock is held only to
// take the blocks out and to put them back: the system calls, which take
// milliseconds with many blocks, run without it, so that threads that
// raise and deliver events meanwhile never wait for them. Blocks taken
// out are this function's alone until they go back, so a slab all of
// whose blocks were taken out is idle and can go. When no room for the
// blocks taken out can be had, nothing is given back. The depot's lock is
// held by the caller, and again when this returns.
void GiveBack(uint32_t c, Depot &depot, std::unique_lock<std::mutex> &lock, size_t from, size_t to) {
    std::vector<void *> taken;
    try {
        taken.assign(depot.blocks.begin() + static_cast<std::ptrdiff_t>(from),
                     depot.blocks.begin() + static_cast<std::ptrdiff_t>(to));
    } catch (const std::bad_alloc &) {
        return;
    }
    depot.blocks.erase(depot.blocks.begin() + static_cast<std::ptrdiff_t>(from),
                       depot.blocks.begin() + static_cast<std::ptrdiff_t>(to));
    depot.released = std::min(depot.released, from);
    depot.Lowered();
    lock.unlock();
    // By slab: the blocks of one slab follow one another, and a slab all of
    // whose blocks are here is idle.
    std::sort(taken.begin(), taken.end());
    const size_t perSlab = BlocksPerSlab(c);
    size_t keep = 0, unmappedBlocks = 0;
    for (size_t i = 0; i < taken.size();) {
        const uintptr_t slab = SlabOf(taken[i]);
        size_t end = i;
        while (end < taken.size() && SlabOf(taken[end]) == slab) ++end;
        if (end - i == perSlab) {
            DVR_UNPOISON(reinterpret_cast<void *>(slab), kSlabBytes);
            munmap(reinterpret_cast<void *>(slab), kSlabBytes);
            unmappedBlocks += perSlab;
        } else {
            // Idle blocks of a slab in use: the pages inside each run of
            // adjacent idle blocks go, the blocks stay. (A page that a
            // block in use shares stays; so a payload held among idle
            // blocks pins the pages it lies on and no others.)
            for (size_t k = i; k < end;) {
                const uintptr_t begin = reinterpret_cast<uintptr_t>(taken[k]);
                uintptr_t runEnd = begin + kClassBytes[c];
                size_t next = k + 1;
                while (next < end && reinterpret_cast<uintptr_t>(taken[next]) == runEnd) {
                    runEnd += kClassBytes[c];
                    ++next;
                }
                ReleasePages(begin, runEnd);
                k = next;
            }
            for (size_t k = i; k < end; ++k) taken[keep++] = taken[k];
        }
        i = end;
    }
    taken.resize(keep);
    g_pooledBlocks.fetch_sub(unmappedBlocks, std::memory_order_relaxed);
    g_depotBytes.fetch_sub(unmappedBlocks * kClassBytes[c], std::memory_order_relaxed);
    lock.lock();
    depot.carved -= unmappedBlocks;
    // At the bottom, under the blocks in use meanwhile; within the
    // capacity they had.
    const size_t at = std::min(depot.released, depot.blocks.size());
    depot.blocks.insert(depot.blocks.begin() + static_cast<std::ptrdiff_t>(at), taken.begin(), taken.end());
    depot.released = at + taken.size();
    depot.lowest = std::min(depot.blocks.size(), depot.lowest + taken.size());
}

// Trims class c: every idle block in its depot but the batch on top (for
// the next burst to start with) gives its memory back.
void TrimClass(uint32_t c) {
    Depot &depot = Depots()[c];
    std::unique_lock<std::mutex> lock(depot.mutex);
    const size_t batch = BatchOf(c);
    if (depot.blocks.size() <= batch) return;
    GiveBack(c, depot, lock, 0, depot.blocks.size() - batch);
}

// Class c's cold blocks, those that stayed in the depot since the last
// look (events kept coming, but never needed them), give their memory
// back, and the look starts again. The blocks used meanwhile, those a
// steady stream of events goes round, are not touched.
void ReleaseColdClass(uint32_t c) {
    Depot &depot = Depots()[c];
    std::unique_lock<std::mutex> lock(depot.mutex);
    const size_t cold = std::min(depot.lowest, depot.blocks.size());
    if (cold > depot.released) GiveBack(c, depot, lock, depot.released, cold);
    depot.lowest = depot.blocks.size();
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
        if (const ThreadCache *cache = Cache())
            for (uint32_t c = 0; c < kClasses; ++c) idle += cache->count[c];
    return idle;
}

size_t UnpooledEventBlockBytes(const EventBlock *block) { return malloc_usable_size(const_cast<EventBlock *>(block)); }

size_t PooledBlocksHeld() { return g_pooledBlocks.load(std::memory_order_relaxed); }

bool EventBlocksWantTrim() {
    // The level the last trim left, lowered as blocks are taken out again.
    const size_t depot = g_depotBytes.load(std::memory_order_relaxed);
    if (depot < g_depotBytesAfterTrim.load(std::memory_order_relaxed))
        g_depotBytesAfterTrim.store(depot, std::memory_order_relaxed);
    return depot > g_depotBytesAfterTrim.load(std::memory_order_relaxed) + kTrimAfterBytes ||
           g_unpooledFreedBytes.load(std::memory_order_relaxed) >= kUnpooledTrimAfterBytes;
}

void ReleaseColdEventBlocks() {
    for (uint32_t c = 0; c < kClasses; ++c) ReleaseColdClass(c);
}

void TrimEventBlocks() {
    for (uint32_t c = 0; c < kClasses; ++c) TrimClass(c);
    g_depotBytesAfterTrim.store(g_depotBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_unpooledFreedBytes.store(0, std::memory_order_relaxed);
    malloc_trim(0);  // what larger blocks and the plugins left free
}

EventBlock *AllocateEventBlock(uint32_t payloadLength, uint32_t extra) {
    // On 32-bit a length near 4 GiB leaves no room for the header at all.
    const uint64_t wanted = static_cast<uint64_t>(payloadLength) + extra + kEventBlockHeader;
    if (wanted > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    const size_t bytes = static_cast<size_t>(wanted);
#if defined(DVR_NO_EVENT_POOL)
    const uint32_t c = kUnpooled;
#else
    const uint32_t c = ClassOf(bytes);
#endif
    void *memory = nullptr;
    if (c == kUnpooled) {
        memory = std::malloc(bytes);
    } else if (ThreadCache *cache = t_cacheGone ? nullptr : Cache()) {
        if (cache->count[c] != 0 || cache->Refill(c)) {
            memory = cache->blocks[c][--cache->count[c]];
            DVR_UNPOISON(memory, kClassBytes[c]);
        }
    } else {
        memory = TakeFromDepot(c);
        if (memory) DVR_UNPOISON(memory, kClassBytes[c]);
    }
    if (!memory) return nullptr;
    EventBlock *block = new (memory) EventBlock;
    block->record.sizeClass = static_cast<uint8_t>(c);
    return block;
}

void FreeEventBlock(EventBlock *block) {
    if (!block) return;
    const uint32_t c = block->record.sizeClass;
    block->~EventBlock();
    if (c >= kUnpooled) {
        g_unpooledFreedBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
        std::free(block);
        return;
    }
    DVR_POISON(block, kClassBytes[c]);
    ThreadCache *const cache = t_cacheGone ? nullptr : Cache();
    if (!cache) {
        GiveToDepot(c, block);
        return;
    }
    if (cache->count[c] == BatchOf(c)) cache->Spill(c);
    cache->blocks[c][cache->count[c]++] = block;
}

namespace {
constexpr _WriteParmsIn MakeBlankWrite() {
    _WriteParmsIn in{};
    in.size = sizeof(_WriteParmsIn);
    in.version = DVR_RECORD_VERSION;
    return in;
}
}  // namespace

const _WriteParmsIn kBlankWrite = MakeBlankWrite();

unsigned PushCount::NextStripe() {
    static std::atomic<unsigned> threads{0};
    return threads.fetch_add(1, std::memory_order_relaxed) % kStripes;
}


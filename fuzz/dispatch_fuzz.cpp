// dispatch_fuzz.cpp - event dispatch, delivery, payload holds and requests
// on a fresh core per input, with four fake plugins.
//
// The harness keeps its own model of what must happen (results, stream runs,
// cancelled requests, routing) and gives every plugin the list of events it
// must receive, in order. The plugins compare each Write and IOCTL with the
// head of their list; at the end every list must be empty, every held
// payload given back, and nothing leaked (LeakSanitizer).
//
// Plugins, in list order:
//   A  retains payloads when told, and releases them later on command;
//      masks from the input; Write and IOCTL; asyncReader set without Read.
//   B  takes routing classes 0x1-0x8 of any type; Write and IOCTL.
//   C  IOCTL only (writeEvents clear, though it exports Write).
//   R  answers requests through Read with replies; Write, no IOCTL.
//
// Input: nine mask selectors for A, then operations (first byte modulo 9):
//   0 RAISE  1 BURST of stream events  2 A releases a retained payload
//   3 a release nobody should act on   4 REQUEST   5 CANCEL
//   6 DELIVER what is queued           7 STOP      8 parent message
#include "dvrcore.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
    std::abort();
}

// Running out of input is not an error: reads past the end give zeros, so an operation cut short
// still gets all its operands, and the main loop has to test Done only between operations.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool Done() const { return p_ == end_; }
    uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
    // Little-endian. The low byte is read in a statement of its own, because the two operands of |
    // have no fixed order of evaluation: bytes 34 12 must give 0x1234 on each build, or a saved
    // input would replay differently.
    uint32_t U16() { uint32_t lo = Byte(); return lo | uint32_t(Byte()) << 8; }
    uint32_t U32() { uint32_t lo = U16(); return lo | U16() << 16; }
    // The result has n bytes even when fewer are left; the tail stays zero.
    std::vector<unsigned char> Bytes(size_t n) {
        std::vector<unsigned char> out(n, 0);
        for (size_t i = 0; i < n && p_ != end_; ++i) out[i] = *p_++;
        return out;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

enum PluginIndex { kA, kB, kC, kR, kPluginCount };
const uint32_t kIds[kPluginCount] = {0x00010000u, 0x00020000u, 0x00030000u, 0x00040000u};
const char *const kFileNames[kPluginCount] = {"a.so", "b.so", "c.so", "r.so"};
constexpr uint32_t kNoResult = 0x5A5A5A5Au;  // preset result, kept by a level-0 log line
constexpr int kMaxRequests = 6;

// Routing of a queued event or request, written from the routing rule
// (entry i for class bit 1 << i, entry 8 for 0x400).
bool Takes(const uint32_t masks[9], uint32_t eventClass, uint32_t v) {
    for (int i = 0; i < 9; ++i) {
        const uint32_t bit = i == 8 ? 0x400u : 1u << i;
        // True when v has no bit outside the mask. Mask 0x01000002 rejects v 0x02000002 because
        // bit 25 is missing, while v 0 passes even a zero mask as long as the class bit is
        // present. One matching entry is enough.
        if ((eventClass & bit) && (masks[i] | ~v) == 0xFFFFFFFFu) return true;
    }
    return false;
}
// Keeps the low 24 bits and moves bits 24-30 up by one, so bit 24 of the result is clear and bit
// 31 of the type is lost: 0x01000002 becomes 0x02000002.
uint32_t QueuedValue(uint32_t t) { return (t & 0x00FFFFFFu) | ((t << 1) & 0xFE000000u); }
// Requests shift the other way: bits 24-31 move down by one, and bit 24 lands on bit 23, merged
// with the type's own. 0x01000002 becomes 0x00800002, which mask 0x00FFFFFF accepts, although it
// rejects the queued value 0x02000002 of the same type.
uint32_t RequestValue(uint32_t t) { return (t & 0x00FFFFFFu) | ((t >> 1) & 0x7F800000u); }

struct Event {
    _EventParmsIn record;               // as raised (payload pointer meaningless later)
    std::vector<unsigned char> bytes;   // the payload the plugins must see; empty: none
    bool retainByA = false;
    bool releaseInsideByA = false;
    void *lent = nullptr;               // the pointer the first plugin was lent
};

// An event is named by its index, not by a pointer, because the events vector may move its
// elements as it grows while deliveries are still pending.
struct Delivery {
    size_t event;
    bool ioctl;
};

// The pointer is the core's memory; bytes is the harness's own copy, used to prove that the memory
// stayed unchanged for as long as A held it.
struct Retained {
    void *payload;
    std::vector<unsigned char> bytes;
};

// Plan for R's next Read, set by the main thread before the request.
struct ReplyPlan {
    int count = 0;
    // This requestId is the one the replies carry, and may differ from the request's own id, which
    // is kept in requestIdOfRequest and checked in ReadR.
    uint32_t eventClass = 0, eventType = 0, requestId = 0;
    bool firstWithPayload = false;
    std::vector<unsigned char> requestBytes;
    uint32_t requestIdOfRequest = 0;
};

// State of one input. R's request thread changes the model too, through RaiseChecked, without
// taking the mutex; that works only because OpRequest blocks the main thread until the Read has
// finished. The mutex itself guards the plan and the two read counters.
struct Harness {
    dvrcore *core = nullptr;
    uint32_t masks[kPluginCount][9] = {};
    bool writeEvents[kPluginCount] = {true, true, false, true};
    bool hasIoctl[kPluginCount] = {true, true, true, false};

    // The model.
    bool stop = false;
    // Continuations accepted since the last start, by source. A source without an entry has no
    // open run.
    std::map<uint32_t, uint32_t> streamRuns;
    std::set<uint32_t> cancelled;

    std::vector<Event> events;
    std::deque<Delivery> pending[kPluginCount];
    std::vector<Retained> retained;  // A's holds
    // Kept for their addresses only. The memory may be gone, so the harness must not read through
    // these pointers.
    std::vector<void *> released;    // pointers A has given back

    // Requests.
    std::mutex mutex;
    std::condition_variable condition;
    int readsExpected = 0;
    int readsDone = 0;
    ReplyPlan plan;
    int requests = 0;
    uint32_t burstBudget = 3000;  // stream events per input, enough to close a run
};
Harness *h = nullptr;

}  // namespace

struct CoreTestAccess {
    static std::vector<PLUGININFO> &Plugins(dvrcore &core) { return core.pluginList; }
    // Delivers on the calling thread at a moment the input chooses, so a payload can wait in the
    // queue across other operations. The loop runs until the queue is empty.
    static void DeliverQueued(dvrcore &core) {
        while (EventBlock *block = core.eventQueue.Pop()) core.DeliverOne(block);
    }
    static void Drain(dvrcore &core) { core.DeliverEvents(); }
    static void WaitForRequests(dvrcore &core) { core.WaitForRequestThreads(); }
    static bool RegistryEmpty(dvrcore &core) {
        std::lock_guard<std::mutex> lock(core.registryMutex);
        return core.payloadRegistry.empty();
    }
    static bool QueueEmpty(dvrcore &core) { return core.eventQueue.Empty(); }
};

namespace {

int32_t Raise(const _EventParmsIn &event) {
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = DVR_RECORD_VERSION;
    // The preset separates a result the core left alone from one it set to 0; Expect predicts
    // exactly this value for a text log line of level 0.
    out.result = static_cast<int32_t>(kNoResult);
    if (FlatPluginEvent(&event, &out) != 0) Fail("FlatPluginEvent returned nonzero");
    return out.result;
}

_EventParmsIn Record(uint32_t eventClass, uint32_t eventType, uint32_t source, uint32_t requestId) {
    _EventParmsIn event;
    // Clears the reserved bytes as well, which Write later compares with what the plugin receives.
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.eventClass = eventClass;
    event.eventType = eventType;
    event.sourceId = source;
    event.requestId = requestId;
    return event;
}

// The model's answer for a queued-kind event (nonzero source, not a release
// or parent message); records the deliveries of an accepted one.
int32_t Expect(const _EventParmsIn &event, const std::vector<unsigned char> &bytes, bool onRequestThread,
               bool retainByA, bool releaseInsideByA) {
    // The order of these tests is part of the model. A level-0 text log line is dropped before the
    // stop is looked at, so it keeps the preset result even after a stop.
    if ((event.eventClass & DVR_CLASS_LOG) && (event.eventType & DVR_TYPE_TEXT) && event.level == 0)
        return static_cast<int32_t>(kNoResult);
    // Returns before the stream bookkeeping, so an event refused for the stop neither opens nor
    // advances a run.
    if (h->stop) return DVR_RESULT_REFUSED;
    if ((event.eventClass & DVR_CLASS_STREAM) && (event.eventType & DVR_TYPE_CORE)) {
        auto it = h->streamRuns.find(event.sourceId);
        if (it != h->streamRuns.end()) {
            // Only the value 1 starts a run; 2, which OpRaise also produces, counts as a
            // continuation. A start inside an open run sets the count back to 0.
            if (event.streamStart == 1) {
                it->second = 0;
            } else if (it->second > 765) {
                // After a start the count is 0 and 766 continuations pass, taking it to 766; the
                // 767th is refused and closes the run. The next event of that source then gets
                // DVR_RESULT_NOT_STARTED unless it is a start.
                h->streamRuns.erase(it);
                return DVR_RESULT_RUN_TOO_LONG;
            } else {
                ++it->second;
            }
        } else {
            if (event.streamStart != 1) return DVR_RESULT_NOT_STARTED;
            h->streamRuns[event.sourceId] = 0;
        }
    }
    // Comes after the run bookkeeping on purpose: a stream event refused here has already opened
    // or advanced its source's run. Outside a request thread a nonzero request id is refused even
    // when it was not cancelled.
    if (event.requestId != 0 && (h->cancelled.count(event.requestId) || !onRequestThread)) return DVR_RESULT_REFUSED;

    Event e;
    e.record = event;
    e.bytes = bytes;
    // Without a payload there is nothing to hold. If the input asks for both, retaining wins, so A
    // does not release inside the call a payload it also records as held.
    e.retainByA = retainByA && !bytes.empty();
    e.releaseInsideByA = releaseInsideByA && !retainByA && !bytes.empty();
    h->events.push_back(std::move(e));
    const size_t index = h->events.size() - 1;
    const uint32_t v = QueuedValue(event.eventType);
    for (int p = 0; p < kPluginCount; ++p) {
        // A configuration event goes to the IOCTL of the other plugins whatever their masks say,
        // and one without IOCTL, such as R, gets nothing. The plugin that raised it falls to the
        // second branch and receives it through Write if its mask matches.
        if ((event.eventClass & DVR_CLASS_CONFIG) && kIds[p] != event.sourceId) {
            if (h->hasIoctl[p]) h->pending[p].push_back({index, true});
        } else if (h->writeEvents[p] && Takes(h->masks[p], event.eventClass, v)) {
            h->pending[p].push_back({index, false});
        }
    }
    return DVR_RESULT_OK;
}

// A queued-kind event from the input's description.
void RaiseChecked(_EventParmsIn event, const std::vector<unsigned char> &bytes, bool nullPayload, bool onRequestThread,
                  bool retainByA, bool releaseInsideByA) {
    // This copy dies when the function returns, usually long before the event is delivered. The
    // bytes checked in Check can therefore match only if the core took its own copy during the
    // call.
    std::vector<unsigned char> buffer = bytes;
    // The length stays even when nullPayload removes the pointer, so a null payload with, say,
    // length 12 is raised too. The plugins must then see no payload and length 0, which is why
    // seen is empty.
    event.payloadLength = static_cast<uint32_t>(buffer.size());
    event.payload = nullPayload || buffer.empty() ? nullptr : buffer.data();
    // A payload pointer with length 0 is queued with no payload at all.
    unsigned char spare = 0x55;
    if (!nullPayload && buffer.empty()) event.payload = &spare;
    const std::vector<unsigned char> seen = event.payload && event.payloadLength ? bytes : std::vector<unsigned char>();
    // The model takes each event once, in the order the core does; skipping either call would put
    // their stream runs out of step.
    const int32_t want = Expect(event, seen, onRequestThread, retainByA, releaseInsideByA);
    const int32_t got = Raise(event);
    if (got != want) {
        std::fprintf(stderr, "class %08X type %08X source %08X request %u: result %d, expected %d\n", event.eventClass,
                     event.eventType, event.sourceId, event.requestId, got, want);
        Fail("result of a raised event");
    }
}

// Expects success for a stale, foreign or null pointer as well. Whether a release had the right
// effect shows only later, in the contents of the remaining holds and in the final registry check.
void ReleaseBy(uint32_t source, void *payload) {
    _EventParmsIn event = Record(DVR_CLASS_RELEASE, 0, source, 0);
    event.payload = payload;
    if (Raise(event) != DVR_RESULT_OK) Fail("release refused");
}

// Common check of one lent event against the head of the plugin's list.
const Event &Check(int p, bool ioctl, const void *payload, uint32_t length) {
    if (h->pending[p].empty()) Fail("event delivered that the plugin does not take");
    const Delivery d = h->pending[p].front();
    // Lists are consumed strictly from the front, so a lost, repeated or reordered delivery shows
    // up as a mismatch here or as a leftover at the end.
    h->pending[p].pop_front();
    if (d.ioctl != ioctl) Fail(ioctl ? "IOCTL instead of Write" : "Write instead of IOCTL");
    Event &e = h->events[d.event];
    if (length != e.bytes.size()) Fail("payload length");
    if ((payload == nullptr) != e.bytes.empty()) Fail("payload pointer null or not");
    if (payload && std::memcmp(payload, e.bytes.data(), length) != 0) Fail("payload bytes differ from the raised ones");
    if (payload) {
        // The first plugin to see the event records the address; later ones must get the same, so
        // one shared copy serves them all.
        if (!e.lent) e.lent = const_cast<void *>(payload);
        else if (e.lent != payload) Fail("plugins of one event lent different pointers");
    }
    // The reference points into h->events. Raising another queued-kind event from inside Write or
    // Ioctl could move the vector and leave it dangling; ReleaseBy adds no event, so it may be
    // called there.
    return e;
}

int32_t Write(int p, const _WriteParmsIn *in, _WriteParmsOut *out) {
    if (in->size != sizeof(_WriteParmsIn) || in->isRead != 0 || out->retain != 0) Fail("write record");
    const Event &e = Check(p, false, in->payload, in->payloadLength);
    const _EventParmsIn &r = e.record;
    if (in->sourceId != r.sourceId || in->requestId != r.requestId || in->eventClass != r.eventClass ||
        in->eventType != r.eventType || in->level != r.level || in->streamStart != r.streamStart)
        Fail("write record fields differ from the raised event");
    // The numbering differs between the records: reserved3, 4 and 5 of the Write record carry
    // reserved1, 2 and 3 of the raised event.
    if (std::memcmp(in->reserved3, r.reserved1, sizeof r.reserved1) != 0 ||
        std::memcmp(in->reserved4, r.reserved2, sizeof r.reserved2) != 0 ||
        std::memcmp(in->reserved5, r.reserved3, sizeof r.reserved3) != 0)
        Fail("write record reserved bytes differ from the raised event");
    if (p == kA && e.retainByA) {
        h->retained.push_back({in->payload, e.bytes});
        out->retain = 1;
    }
    if (p == kA && e.releaseInsideByA) ReleaseBy(kIds[kA], in->payload);  // the core still holds it
    if (p == kB && (r.eventType & 0x80)) {
        out->error = 9;  // a failed Write is logged and changes nothing
        return 3;
    }
    return 0;
}

int32_t Ioctl(int p, const _IoctlParmsIn *in, _IoctlParmsOut *out) {
    if (in->code != DVR_IOCTL_CONFIG || in->dataSize != 16 || out->code != DVR_IOCTL_CONFIG) Fail("ioctl record");
    const Event &e = Check(p, true, in->data, in->dataLength);
    if (p == kA && e.retainByA) {
        h->retained.push_back({in->data, e.bytes});
        out->retain = 1;
    }
    if (p == kA && e.releaseInsideByA) ReleaseBy(kIds[kA], in->data);
    return 0;
}

int32_t WriteA(const _WriteParmsIn *in, _WriteParmsOut *out) { return Write(kA, in, out); }
int32_t WriteB(const _WriteParmsIn *in, _WriteParmsOut *out) { return Write(kB, in, out); }
// C's masks accept every type of the nine classes, so the clear writeEvents flag alone keeps
// events away from here.
int32_t WriteC(const _WriteParmsIn *, _WriteParmsOut *) { Fail("Write of a plugin with writeEvents clear"); }
int32_t WriteR(const _WriteParmsIn *in, _WriteParmsOut *out) { return Write(kR, in, out); }
int32_t IoctlA(const _IoctlParmsIn *in, _IoctlParmsOut *out) { return Ioctl(kA, in, out); }
int32_t IoctlB(const _IoctlParmsIn *in, _IoctlParmsOut *out) { return Ioctl(kB, in, out); }
int32_t IoctlC(const _IoctlParmsIn *in, _IoctlParmsOut *out) { return Ioctl(kC, in, out); }

// R's Read on a request thread: checks the request, raises the planned
// replies (at most one with a payload, so pacing never waits here).
int32_t ReadR(const _ReadParmsIn *in, _ReadParmsOut *) {
    // The plan is copied under the lock so that the replies can be raised without holding it.
    ReplyPlan plan;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->readsDone >= h->readsExpected) Fail("Read of a request R does not take");
        plan = h->plan;
    }
    if (in->size != sizeof(_ReadParmsIn) || in->isRead != 1 || in->requestId != plan.requestIdOfRequest)
        Fail("read record");
    if (in->dataLength != plan.requestBytes.size() || (in->data == nullptr) != plan.requestBytes.empty() ||
        (in->data && std::memcmp(in->data, plan.requestBytes.data(), in->dataLength) != 0))
        Fail("request payload differs from the raised one");
    for (int i = 0; i < plan.count; ++i) {
        _EventParmsIn reply = Record(plan.eventClass, plan.eventType, kIds[kR], plan.requestId);
        // Levels 1000, 1001 and 1002 tell the replies apart, so Write's level check also proves
        // their order. Being nonzero, they avoid the level-0 log rule.
        reply.level = 1000 + static_cast<uint32_t>(i);
        const bool withPayload = i == 0 && plan.firstWithPayload && !plan.requestBytes.empty();
        RaiseChecked(reply, withPayload ? plan.requestBytes : std::vector<unsigned char>(), false, true, false, false);
    }
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        // Counted only after the last reply is raised: the main thread goes on as soon as the
        // counters agree, and relies on the replies being queued and in the model by then.
        ++h->readsDone;
    }
    h->condition.notify_all();
    return 0;
}

uint32_t PickClass(Input &input) {
    static const uint32_t kClasses[] = {0x1, 0x2, 0x4, 0x40, 0x100, 0x101, 0x104, 0x400, 0x80, 0x3, 0x1000, 0x141};
    const uint8_t s = input.Byte();
    // Selectors from 0xF0 up take a raw 32-bit value from the input; the rest index the table, so
    // 0x0D gives entry 1, class 0x2.
    if (s >= 0xF0) return input.U32();
    return kClasses[s % 12];
}

uint32_t PickType(Input &input) {
    static const uint32_t kTypes[] = {0, 0x01000000, 0x01000002, 0x01000010, 0x00FFFFFF, 0x7F000000, 0xFFFFFFFF,
                                      0x00000082};
    const uint8_t s = input.Byte();
    if (s >= 0xF0) return input.U32();
    return kTypes[s % 8];
}

uint32_t PickSource(Input &input) {
    const uint8_t s = input.Byte();
    switch (s % 7) {
        case 0: case 1: case 2: case 3: return kIds[s % 7];
        case 4: return DVR_SOURCE_CORE;
        case 5: return 0x00000001u;
        default: {
            const uint32_t raw = input.U32();
            // Expect models nonzero sources only, so a raw 0 becomes 1.
            return raw == 0 ? 1 : raw;
        }
    }
}

uint32_t PickRequestId(Input &input) {
    const uint8_t s = input.Byte();
    // Ids stay within 0 to 4 so that requests, cancels and replies often meet on the same one.
    // Selector 10 gives 1 + 2 = 3; a multiple of 3 gives 0, meaning no request.
    return s % 3 == 0 ? 0 : 1 + (s >> 2) % 4;
}

void OpRaise(Input &input) {
    const uint32_t eventClass = PickClass(input);
    const uint32_t eventType = PickType(input);
    const uint8_t flags = input.Byte();
    const uint8_t levelByte = input.Byte();
    const uint32_t source = PickSource(input);
    const uint32_t requestId = PickRequestId(input);
    const std::vector<unsigned char> bytes = input.Bytes(input.Byte() % 64);
    if (eventClass == DVR_CLASS_RELEASE || eventClass == DVR_CLASS_PARENT_MESSAGE) return;  // ops of their own

    _EventParmsIn event = Record(eventClass, eventType, source, requestId);
    event.streamStart = (flags & 1) ? 1 : (flags & 2) ? 2 : 0;
    event.level = levelByte == 100 ? 101 : levelByte;  // level 100 would also go to the system log
    if (flags & 0x20) {
        // Reserved bytes, which every Write must carry unchanged.
        const uint8_t where = input.Byte(), value = static_cast<uint8_t>(input.Byte() | 1);
        // The remainder by 3 selects the field, and the same number, reduced to the field's size,
        // the byte. The value is odd and so differs from the zero that Record left.
        if (where % 3 == 0) event.reserved1[where % sizeof event.reserved1] = value;
        else if (where % 3 == 1) event.reserved2[where % sizeof event.reserved2] = value;
        else event.reserved3[where % sizeof event.reserved3] = value;
    }
    RaiseChecked(event, bytes, (flags & 0x10) != 0, false, (flags & 4) != 0, (flags & 8) != 0);
}

void OpBurst(Input &input) {
    uint32_t count = input.U16() % 1000;
    // At most 999 events per burst, within what is left of the budget. One burst can still cross
    // the run limit: a start, 766 accepted continuations and the refused one make 768 events.
    count = count < h->burstBudget ? count : h->burstBudget;
    h->burstBudget -= count;
    const uint32_t source = PickSource(input);
    const uint8_t flags = input.Byte();
    for (uint32_t i = 0; i < count; ++i) {
        _EventParmsIn event = Record(DVR_CLASS_STREAM, DVR_TYPE_CORE, source, 0);
        // Only the first event can be a start. Without the flag the burst continues an open run,
        // or is refused throughout if the source has none.
        event.streamStart = (i == 0 && (flags & 1)) ? 1 : 0;
        event.level = i;
        RaiseChecked(event, std::vector<unsigned char>(), true, false, false, false);
    }
}

void OpReleaseRetained(Input &input) {
    const uint8_t k = input.Byte();
    if (h->retained.empty()) return;
    const size_t i = k % h->retained.size();
    const Retained hold = h->retained[i];
    // Has to come before the release, after which the memory is no longer A's to read.
    if (std::memcmp(hold.payload, hold.bytes.data(), hold.bytes.size()) != 0)
        Fail("retained payload changed before its release");
    h->retained.erase(h->retained.begin() + static_cast<std::ptrdiff_t>(i));
    ReleaseBy(kIds[kA], hold.payload);
    h->released.push_back(hold.payload);
}

void OpReleaseNobody(Input &input) {
    const uint8_t s = input.Byte();
    switch (s % 4) {
        case 0:  // B releases what A holds: nothing happens
            // The hold stays in h->retained: A must still find its bytes intact and release it
            // itself later.
            if (!h->retained.empty()) ReleaseBy(kIds[kB], h->retained[(s >> 2) % h->retained.size()].payload);
            break;
        case 1: {  // a pointer the core never gave out
            unsigned char local[8] = {};
            ReleaseBy(kIds[kA], local);
            break;
        }
        case 2: {  // a second release of a payload A gave back, unless its address is held again
            if (h->released.empty()) break;
            void *stale = h->released[(s >> 2) % h->released.size()];
            // The allocator may have reused the address for a payload A holds now. Releasing it
            // would then be a real release the model knows nothing about.
            for (const Retained &r : h->retained)
                if (r.payload == stale) return;
            ReleaseBy(kIds[kA], stale);
            break;
        }
        default:
            ReleaseBy(kIds[kA], nullptr);
            break;
    }
}

void OpRequest(Input &input) {
    const uint32_t eventClass = PickClass(input);
    const uint32_t eventType = PickType(input);
    const uint32_t requestId = PickRequestId(input);
    const std::vector<unsigned char> bytes = input.Bytes(input.Byte() % 32);
    const uint8_t planByte = input.Byte();
    const uint32_t replyClass = PickClass(input);
    const uint32_t replyType = PickType(input);
    // Tested after all operands are read, so a skipped request uses up the same input bytes. The
    // limit counts only requests R takes, but once reached it stops the others too.
    if (eventClass == DVR_CLASS_CANCEL || h->requests >= kMaxRequests) return;

    // A new request lifts an earlier cancel of its id, whether or not R takes it. This must
    // precede Raise, since R's thread consults the set when it replies.
    h->cancelled.erase(requestId);
    const bool takes = Takes(h->masks[kR], eventClass, RequestValue(eventType));
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        // Bits 0-1 give the number of replies, bit 2 a payload on the first, bits 4-5 the kind of
        // reply id and bits 6-7 a different id. 0xA7 means three replies, the first with a
        // payload, under id 1 + 2 = 3.
        h->plan.count = planByte % 4;
        // Expect does not cover releases and parent messages, so a reply of either class is turned
        // into class 0x2.
        h->plan.eventClass = replyClass == DVR_CLASS_RELEASE || replyClass == DVR_CLASS_PARENT_MESSAGE ? 0x2 : replyClass;
        h->plan.eventType = replyType;
        h->plan.requestId = (planByte & 0x30) == 0x10 ? 0 : (planByte & 0x30) == 0x20 ? 1 + (planByte >> 6) : requestId;
        h->plan.firstWithPayload = (planByte & 4) != 0;
        h->plan.requestBytes = bytes;
        h->plan.requestIdOfRequest = requestId;
        // Must be counted before Raise, because R's Read may run before that call returns. A stop
        // makes no difference here: the request is still expected to be accepted and read.
        if (takes) ++h->readsExpected;
    }
    if (takes) ++h->requests;

    _EventParmsIn event = Record(eventClass, eventType, DVR_SOURCE_REQUEST, requestId);
    std::vector<unsigned char> buffer = bytes;
    event.payloadLength = static_cast<uint32_t>(buffer.size());
    event.payload = buffer.empty() ? nullptr : buffer.data();
    if (Raise(event) != DVR_RESULT_OK) Fail("request refused");
    // Wait for R's Read, so that its replies are queued before the next
    // operation raises anything.
    std::unique_lock<std::mutex> lock(h->mutex);
    // Passes at once if R does not take the request. If the core fails to make an expected Read,
    // the wait does not end.
    h->condition.wait(lock, [] { return h->readsDone == h->readsExpected; });
}

void OpCancel(Input &input) {
    const uint32_t requestId = PickRequestId(input);
    // Id 0 may be inserted too, without effect, as Expect looks up nonzero ids only.
    h->cancelled.insert(requestId);
    _EventParmsIn event = Record(DVR_CLASS_CANCEL, 0, DVR_SOURCE_REQUEST, requestId);
    if (Raise(event) != DVR_RESULT_OK) Fail("cancel refused");
}

void OpParentMessage(Input &input) {
    const uint32_t length = 1 + input.Byte() % 16;
    _EventParmsIn event = Record(DVR_CLASS_PARENT_MESSAGE, 0, kIds[kB], 0);
    event.payload = std::malloc(length);  // handed over; the core frees it
    std::memset(event.payload, 0xAB, length);
    event.payloadLength = length;
    // The refusal does not hand the buffer back, so freeing it here would free it twice.
    if (Raise(event) != DVR_RESULT_REFUSED) Fail("parent message accepted without a parent link");
}

uint32_t PickMask(Input &input) {
    static const uint32_t kMasks[] = {0, 0xFFFFFFFFu, 0x00FFFFFFu, 0x01000002u, 0x02000010u, 0x000000FFu, 0xFE000000u,
                                      0x00000001u};
    const uint8_t s = input.Byte();
    if (s >= 0xF0) return input.U32();
    return kMasks[s % 8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input input(data, size);
    std::unique_ptr<Harness> harness(new Harness);
    h = harness.get();
    for (int i = 0; i < 9; ++i) h->masks[kA][i] = PickMask(input);
    // Entries 0-3 stand for class bits 0x1, 0x2, 0x4 and 0x8.
    for (int i = 0; i < 4; ++i) h->masks[kB][i] = 0xFFFFFFFFu;
    for (int i = 0; i < 9; ++i) h->masks[kC][i] = 0xFFFFFFFFu;
    h->masks[kR][1] = 0xFFFFFFFFu;
    // For class 0x40 a queued type 0x2 passes, but 0x01000002 does not, because its routing value
    // is 0x02000002.
    h->masks[kR][6] = 0x01000002u;
    h->masks[kR][8] = 0x00FFFFFFu;

    std::unique_ptr<dvrcore> core(new dvrcore("/nonexistent/dvrcore"));
    h->core = core.get();
    static const PluginWriteFn kWrites[kPluginCount] = {WriteA, WriteB, WriteC, WriteR};
    static const PluginIoctlFn kIoctls[kPluginCount] = {IoctlA, IoctlB, IoctlC, nullptr};
    // The plugins are put straight into the core's list instead of being loaded from files. The
    // index p ties together the id, masks, callbacks and expected deliveries of a plugin, so all
    // the tables must keep the enum's order.
    for (int p = 0; p < kPluginCount; ++p) {
        PLUGININFO plugin;
        plugin.loadInfo.size = sizeof(_LoadParmsOut);
        plugin.loadInfo.version = DVR_RECORD_VERSION;
        plugin.loadInfo.pluginId = kIds[p];
        std::memcpy(plugin.loadInfo.eventMasks, h->masks[p], sizeof h->masks[p]);
        plugin.loadInfo.writeEvents = h->writeEvents[p];
        plugin.loadInfo.asyncReader = p == kA || p == kR;
        plugin.Write = kWrites[p];
        plugin.IOCTL = kIoctls[p];
        plugin.Read = p == kR ? ReadR : nullptr;
        plugin.fileName = kFileNames[p];
        CoreTestAccess::Plugins(*core).push_back(std::move(plugin));
    }

    int steps = 0;
    // Runs at most 1999 operations, which bounds the time a long input can take.
    while (!input.Done() && ++steps < 2000) {
        switch (input.Byte() % 9) {
            case 0: OpRaise(input); break;
            case 1: OpBurst(input); break;
            case 2: OpReleaseRetained(input); break;
            case 3: OpReleaseNobody(input); break;
            case 4: OpRequest(input); break;
            case 5: OpCancel(input); break;
            case 6: CoreTestAccess::DeliverQueued(*core); break;
            case 7:
                // The model and the core stop together, and the loop goes on, so later operations
                // test what is refused after a stop.
                h->stop = true;
                core->RequestStop();
                break;
            default: OpParentMessage(input); break;
        }
    }

    h->stop = true;
    core->RequestStop();
    // Events accepted before the stop must still be delivered; the checks below fail if the drain
    // drops one.
    CoreTestAccess::Drain(*core);
    if (!CoreTestAccess::QueueEmpty(*core)) Fail("events left in the queue after the drain");
    for (int p = 0; p < kPluginCount; ++p)
        if (!h->pending[p].empty()) Fail("accepted event not delivered to a plugin that takes it");
    // R's thread still uses h->condition after it has counted its Read as done, so it has to
    // finish before the harness goes away.
    CoreTestAccess::WaitForRequests(*core);
    while (!h->retained.empty()) {
        const Retained hold = h->retained.back();
        if (std::memcmp(hold.payload, hold.bytes.data(), hold.bytes.size()) != 0)
            Fail("retained payload changed before its release");
        h->retained.pop_back();
        ReleaseBy(kIds[kA], hold.payload);
    }
    // A has now given back everything it kept, so an entry left here is a hold the core failed to
    // drop.
    if (!CoreTestAccess::RegistryEmpty(*core)) Fail("payload still held after every release");
    // The core goes first, while h is still valid for the plugin functions.
    core.reset();
    h = nullptr;
    return 0;
}

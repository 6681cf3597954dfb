// ipc_reader_fuzz.cpp - the parent link's packet framing under arbitrary
// socket messages.
//
// The input is a small program that builds a byte stream and cuts it into
// socket messages. Each message is placed in the receive buffer (cut to the
// space left, as the socket cuts it) and handed to ProcessIPC. A reference
// framer, written here independently, follows the same messages and says
// which control packet must reach which plugin; the fake plugins compare
// every packet they are lent with that expectation, byte for byte.
//
// Input program, one operation per step (first byte, modulo 4):
//   0 RAW n bytes...      append n (next byte) literal bytes to the message
//   1 PACKET ...          append a packet: length mode and value, target
//                         selector, command selector, fourth word, fill byte
//   2 SEND                send the message built so far
//   3 SPLIT k(2 bytes)    send the first k bytes of it, keep the rest
// Whatever is left is sent at the end.
#include "dvrcore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBufferSize = 65536;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "ipc_reader_fuzz: %s\n", what);
    std::abort();
}

uint32_t Word(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutWord(std::vector<unsigned char> &out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool Done() const { return p_ == end_; }
    uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
    uint32_t U16() { uint32_t lo = Byte(); return lo | uint32_t(Byte()) << 8; }
    uint32_t U32() { uint32_t lo = U16(); return lo | U16() << 16; }
    size_t Take(size_t n, std::vector<unsigned char> &out) {
        const size_t k = std::min(n, static_cast<size_t>(end_ - p_));
        out.insert(out.end(), p_, p_ + k);
        p_ += k;
        return k;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// The fake plugins, in list order. Plugin 1 shares bits 16-27 with plugin 0,
// so it must never receive anything; plugin 3 has no IOCTL.
struct FakePlugin {
    uint32_t id;
    bool hasIoctl;
    const char *fileName;
};
const FakePlugin kPlugins[] = {
    {0x00060000u, true, "front.so"},
    {0x0006ABCDu, true, "shadow.so"},
    {0x12345678u, true, "failing.so"},
    {0x00470000u, false, "mute.so"},
};
constexpr int kPluginCount = sizeof kPlugins / sizeof kPlugins[0];

struct ExpectedPacket {
    int plugin;
    std::vector<unsigned char> bytes;
};

struct State {
    dvrcore *core = nullptr;
    std::deque<ExpectedPacket> expected;
    int calls = 0;
};
State state;

}  // namespace

struct CoreTestAccess {
    static std::vector<PLUGININFO> &Plugins(dvrcore &core) { return core.pluginList; }
    static unsigned char *Buffer(dvrcore &core) { return core.ipcReceiveBuffer; }
    static uint32_t Count(dvrcore &core) { return core.ipcReceiveCount; }
    static void Receive(dvrcore &core, unsigned int transferred) {
        core.ProcessIPC(boost::system::error_code(), transferred);
    }
    static bool StopRequested(dvrcore &core) { return core.stopRequested; }
    static const std::string &ParentFileName(dvrcore &core) { return core.parentFileName; }
    static const std::string &ParentVersion(dvrcore &core) { return core.parentVersion; }
    // Number of queued "bad ipc packet length" lines; anything else queued
    // is a fault. The queue is emptied.
    static int TakeBadLengthLines(dvrcore &core) {
        int lines = 0;
        while (EventBlock *block = core.eventQueue.Pop()) {
            const QueuedRecord &event = block->record;
            const std::string text(static_cast<const char *>(event.payload), event.payloadLength);
            if (event.eventClass != DVR_CLASS_LOG || event.level != 50 ||
                text != std::string("bad ipc packet length", sizeof "bad ipc packet length"))
                Fail("unexpected event queued by the reader");
            ++lines;
            FreeEventBlock(block);
        }
        return lines;
    }
};

namespace {

int32_t HandleIoctl(int plugin, const _IoctlParmsIn *in, _IoctlParmsOut *out) {
    dvrcore &core = *state.core;
    const unsigned char *buffer = CoreTestAccess::Buffer(core);
    if (in->code != DVR_IOCTL_PARENT || out->code != DVR_IOCTL_PARENT) Fail("ioctl code is not 4");
    if (in->size != sizeof(_IoctlParmsIn) || in->dataSize != 16 || in->dataVersion != 1) Fail("ioctl record header");
    if (in->data != buffer) Fail("packet not lent from the start of the receive buffer");
    const uint32_t length = in->dataLength;
    if (length < 16 || length > kBufferSize) Fail("lent packet length out of range");
    if (Word(buffer) != length) Fail("length field differs from the bytes lent");
    if (length > CoreTestAccess::Count(core)) Fail("packet lent before it was complete");
    if (state.expected.empty()) Fail("packet that the reference framing does not expect");
    const ExpectedPacket &want = state.expected.front();
    if (want.plugin != plugin) Fail("packet went to the wrong plugin");
    if (want.bytes.size() != length || std::memcmp(want.bytes.data(), buffer, length) != 0)
        Fail("packet bytes differ from the reference framing");
    state.expected.pop_front();
    ++state.calls;
    // The third plugin fails when asked by the fourth word; the core logs it
    // and goes on.
    if (plugin == 2 && (Word(buffer + 12) & 1)) {
        out->error = 7;
        return 3;
    }
    return 0;
}

int32_t Ioctl0(const _IoctlParmsIn *in, _IoctlParmsOut *out) { return HandleIoctl(0, in, out); }
int32_t Ioctl1(const _IoctlParmsIn *in, _IoctlParmsOut *out) { return HandleIoctl(1, in, out); }
int32_t Ioctl2(const _IoctlParmsIn *in, _IoctlParmsOut *out) { return HandleIoctl(2, in, out); }
const PluginIoctlFn kIoctls[] = {Ioctl0, Ioctl1, Ioctl2, nullptr};

// The reference: the receive buffer as it must be, and what each message
// must produce.
struct Reference {
    std::vector<unsigned char> held;
    bool stop = false;
    bool identified = false;
    std::string parentFileName, parentVersion;

    // Receives one message; returns the number of bytes the socket delivers.
    // Appends the control packets it yields to `expected` and counts the
    // bad-length lines that must be queued.
    size_t Receive(const unsigned char *data, size_t size, std::deque<ExpectedPacket> &expected, int &badLines) {
        const size_t room = kBufferSize - held.size();
        const size_t taken = std::min(size, room);
        held.insert(held.end(), data, data + taken);
        size_t start = 0;
        for (;;) {
            const size_t left = held.size() - start;
            if (left < 16) break;
            const uint32_t length = Word(&held[start]);
            if (length < 16 || length > kBufferSize) {
                if (!stop) ++badLines;  // after a stop the core queues nothing more
                held.clear();
                start = 0;
                break;
            }
            if (left < length) break;
            const unsigned char *packet = &held[start];
            const uint32_t target = Word(packet + 4);
            const uint32_t command = Word(packet + 8);
            if (command == 8) {
                stop = true;
            } else if (command == 7 && length > 16) {
                const char *text = reinterpret_cast<const char *>(packet + 16);
                const size_t n = length - 16;
                const char *nul = static_cast<const char *>(std::memchr(text, 0, n));
                if (!nul) {
                    parentFileName.assign(text, n);
                } else {
                    parentFileName.assign(text, nul);
                    const char *second = nul + 1;
                    const char *next =
                        static_cast<const char *>(std::memchr(second, 0, static_cast<size_t>(text + n - second)));
                    parentVersion.assign(second, next ? next : text + n);
                }
                identified = true;
            } else {
                for (int i = 0; i < kPluginCount; ++i) {
                    if (((kPlugins[i].id >> 16) & 0xFFFu) != (target >> 20)) continue;
                    if (kPlugins[i].hasIoctl) expected.push_back({i, std::vector<unsigned char>(packet, packet + length)});
                    break;
                }
            }
            start += length;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(start));
        return taken;
    }
};

void BuildPacket(Input &input, std::vector<unsigned char> &message) {
    const uint8_t mode = input.Byte();
    const uint32_t value = input.U16();
    uint32_t length;
    switch (mode % 6) {
        case 0: length = 16 + value % 200; break;
        case 1: length = 16 + value; break;                      // over 65,536 for the top values
        case 2: length = value % 16; break;                      // too short
        case 3: length = kBufferSize - value % 64; break;        // near the largest
        case 4: length = 16 + value % 4096; break;
        default: length = input.U32(); break;
    }
    const uint8_t targetSelector = input.Byte();
    uint32_t target;
    static const uint32_t kGroups[] = {0x006, 0x234, 0x047, 0x123};
    if (targetSelector < 0xF0)
        target = kGroups[targetSelector % 4] << 20 | (uint32_t(targetSelector) * 0x9E37u & 0xFFFFFu);
    else
        target = input.U32();
    const uint8_t commandSelector = input.Byte();
    uint32_t command;
    switch (commandSelector % 8) {
        case 0: command = 8; break;
        case 1: command = 7; break;
        default: command = commandSelector; break;
    }
    const uint32_t fourth = input.Byte();
    const uint8_t fill = input.Byte();
    PutWord(message, length);
    PutWord(message, target);
    PutWord(message, command);
    PutWord(message, fourth);
    if (length > 16 && length <= kBufferSize + 64) {
        // Identification texts are more interesting with separators in them.
        for (uint32_t i = 16; i < length; ++i)
            message.push_back(command == 7 && i % 5 == 0 ? 0 : static_cast<unsigned char>(fill + i));
    }
}

void Send(dvrcore &core, Reference &reference, const unsigned char *data, size_t size) {
    if (size == 0) return;  // a zero-byte receive means the parent went away
    int badLines = 0;
    const size_t before = CoreTestAccess::Count(core);
    const size_t taken = reference.Receive(data, size, state.expected, badLines);
    if (before + taken > kBufferSize || taken == 0) Fail("no room in the receive buffer");
    std::memcpy(CoreTestAccess::Buffer(core) + before, data, taken);
    CoreTestAccess::Receive(core, static_cast<unsigned int>(taken));

    if (!state.expected.empty()) Fail("complete packet not handed to its plugin");
    if (CoreTestAccess::Count(core) != reference.held.size()) Fail("receive count differs from the reference");
    if (CoreTestAccess::Count(core) >= kBufferSize) Fail("receive buffer left full");
    if (std::memcmp(CoreTestAccess::Buffer(core), reference.held.data(), reference.held.size()) != 0)
        Fail("held bytes differ from the reference");
    if (CoreTestAccess::TakeBadLengthLines(core) != badLines) Fail("bad ipc packet length lines");
    if (CoreTestAccess::StopRequested(core) != reference.stop) Fail("stop command");
    if (reference.identified && (CoreTestAccess::ParentFileName(core) != reference.parentFileName ||
                                 CoreTestAccess::ParentVersion(core) != reference.parentVersion))
        Fail("parent identification");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<dvrcore> core(new dvrcore("/nonexistent/dvrcore"));
    state = State();
    state.core = core.get();
    for (int i = 0; i < kPluginCount; ++i) {
        PLUGININFO plugin;
        plugin.loadInfo.size = sizeof(_LoadParmsOut);
        plugin.loadInfo.version = DVR_RECORD_VERSION;
        plugin.loadInfo.pluginId = kPlugins[i].id;
        plugin.IOCTL = kIoctls[i];
        plugin.fileName = kPlugins[i].fileName;
        CoreTestAccess::Plugins(*core).push_back(std::move(plugin));
    }

    Reference reference;
    Input input(data, size);
    std::vector<unsigned char> message;
    int steps = 0;
    while (!input.Done() && ++steps < 4096) {
        switch (input.Byte() % 4) {
            case 0: input.Take(input.Byte(), message); break;
            case 1: BuildPacket(input, message); break;
            case 2:
                Send(*core, reference, message.data(), message.size());
                message.clear();
                break;
            default: {
                const size_t k = message.empty() ? 0 : input.U16() % message.size();
                Send(*core, reference, message.data(), k);
                message.erase(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
        }
    }
    Send(*core, reference, message.data(), message.size());
    state.core = nullptr;
    return 0;
}

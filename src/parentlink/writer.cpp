// writer.cpp - plugins' messages to the parent, written in order, one at a
// time, on the I/O thread. Every buffer is freed exactly once.
//
// The I/O thread sends queued messages with non-blocking sends for as long
// as the socket takes them, and waits for the socket to become writable only
// when it is full, so a busy link costs one system call per message. A
// message goes out in pieces of at most kIpcWriteChunk bytes, each its own
// socket message; an empty message sends nothing.
//
// Nothing here throws. Raising threads append to ipcHandover and the I/O
// thread writes ipcSending; the two vectors trade places whenever the I/O
// thread has written all of its own, so each keeps the room it grew to and
// a busy link allocates nothing. When the hand-over cannot grow, the
// message is refused for memory (and its buffer freed, as handed over);
// when no take of the I/O thread can be posted, the messages wait for the
// next hand-over, or for the I/O thread's next write, or for the stop.
#include "dvrcore.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {
constexpr uint32_t kIpcWriteChunk = 65536;
constexpr uint32_t kIpcCopyLimit = 16384;
}

void dvrcore::FreeIpcBuffer(const IpcMessage &message) {
    if (message.pooled) FreeEventBlock(PayloadBlock(message.buffer));
    else std::free(message.buffer);
    ipcUnsent.fetch_sub(1);
}

bool dvrcore::CopyToBlock(const void *bytes, IpcMessage &message) {
    EventBlock *block = AllocateEventBlock(message.length);
    if (!block) return false;
    std::memcpy(BlockPayload(block), bytes, message.length);
    message.buffer = BlockPayload(block);
    message.pooled = true;
    return true;
}

int64_t dvrcore::LentBytesAt(const void *pointer) {
    const unsigned char *const p = static_cast<const unsigned char *>(pointer);
    if (!p) return -1;
    if (p >= ipcReceiveBuffer && p < ipcReceiveBuffer + sizeof ipcReceiveBuffer)
        return ipcReceiveBuffer + sizeof ipcReceiveBuffer - p;
    // The end of the payload of `length` bytes at `start`, if p lies inside it.
    const auto inside = [p](const void *start, uint32_t length) -> int64_t {
        const unsigned char *const begin = static_cast<const unsigned char *>(start);
        return begin && p >= begin && p < begin + length ? begin + length - p : -1;
    };
    // The payload being delivered: its length is published beside it (its
    // block may be gone by the time a plugin that does not hold it asks).
    if (const void *delivering = deliveringPayload.load()) {
        const int64_t bytes = inside(delivering, deliveringLength.load());
        if (bytes >= 0) return bytes;
    }
    // A retained payload's block lives while it is in the registry.
    std::lock_guard<std::mutex> lock(registryMutex);
    int64_t bytes = -1;
    auto it = payloadRegistry.upper_bound(const_cast<void *>(pointer));
    if (it != payloadRegistry.begin()) {
        --it;
        bytes = inside(it->first, PayloadBlock(it->first)->record.payloadLength);
    }
    for (size_t i = 0; bytes < 0 && i < registryOverflowCount; ++i) {
        void *const held = registryOverflow[i].payload;
        bytes = inside(held, PayloadBlock(held)->record.payloadLength);
    }
    return bytes;
}

int32_t dvrcore::HandOverParentMessage(void *buffer, uint32_t length, uint32_t sourceId) {
    // A buffer the core lends stays the core's: its bytes are copied, and
    // the plugin's hold on it is left as it was.
    const int64_t lent = LentBytesAt(buffer);
    if (lent >= 0) {
        if (length > lent || !ipcOpen) return DVR_RESULT_REFUSED;  // past the end of what was lent
        if (length == 0) return DVR_RESULT_OK;                     // an empty message sends nothing
        IpcMessage copy{nullptr, length, 0, true};
        if (!CopyToBlock(buffer, copy)) {
            NoteMemoryRefusal(sourceId);
            return DVR_RESULT_NO_MEMORY;
        }
        return QueueParentMessage(copy, sourceId);
    }
    // Otherwise the buffer is the core's from here on, whatever happens to it.
    if (!ipcOpen || (!buffer && length != 0)) {
        std::free(buffer);
        return DVR_RESULT_REFUSED;
    }
    IpcMessage message{buffer, length, 0, false};
    // A small message is copied into a pooled block and the plugin's buffer
    // freed here, on the thread that allocated it: the C library frees it
    // without contending with that thread, and the I/O thread never calls it.
    // Without a block the plugin's buffer itself is sent.
    if (buffer && length != 0 && length <= kIpcCopyLimit && CopyToBlock(buffer, message)) std::free(buffer);
    return QueueParentMessage(message, sourceId);
}

int32_t dvrcore::QueueParentMessage(const IpcMessage &message, uint32_t sourceId) {
    bool accepted, queued = false, post = false;
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        // One for the message (FreeIpcBuffer takes it back) and one for this
        // call, so that the flush at shutdown also waits for the post below.
        ipcUnsent += 2;
        accepted = ipcAccepting;
        if (accepted) {
            try {
                ipcHandover.push_back(message);
                queued = true;
            } catch (const std::bad_alloc &) {
            }
            // One take wakes the I/O thread; hand-overs that follow before it
            // begins ride along. Buffers no take reaches are freed by
            // FreeIpcQueue.
            if (queued && !ipcTakePosted) post = ipcTakePosted = true;
        }
    }
    if (!queued) {
        FreeIpcBuffer(message);  // refused: shutdown is past the last write, or no room
        if (accepted) NoteMemoryRefusal(sourceId);
        ipcUnsent.fetch_sub(1);  // the last touch of the core
        return accepted ? DVR_RESULT_NO_MEMORY : DVR_RESULT_REFUSED;
    }
    if (post) {
        try {
            ioService.post([this] { TakeHandedOverMessages(); });
        } catch (const std::bad_alloc &) {
            // Nothing wakes the I/O thread for it: the next hand-over posts
            // again. A message that is waiting alone is refused instead.
            bool alone;
            {
                std::lock_guard<std::mutex> lock(ipcHandoverMutex);
                ipcTakePosted = false;
                alone = ipcHandover.size() == 1 && ipcHandover.front().buffer == message.buffer;
                if (alone) ipcHandover.clear();
            }
            if (alone) {
                FreeIpcBuffer(message);
                NoteMemoryRefusal(sourceId);
                ipcUnsent.fetch_sub(1);  // the last touch of the core
                return DVR_RESULT_NO_MEMORY;
            }
        }
    }
    if (memoryEpisodeOpen.load(std::memory_order_relaxed)) EndMemoryEpisode(false);
    ipcUnsent.fetch_sub(1);  // the last touch of the core
    return DVR_RESULT_OK;
}

void dvrcore::TakeHandedOverMessages() {
    // While a wait for room is pending, its completion goes on and takes
    // the handed-over messages once it has written the ones before (until
    // then a take counts as posted, so hand-overs post no more).
    if (!ipcWriteArmed) SendNextIpcMessage();
}

bool dvrcore::TakeNextHandOver() {
    ipcSending.clear();  // every one of them written or dropped
    ipcSendNext = 0;
    std::lock_guard<std::mutex> lock(ipcHandoverMutex);
    ipcSending.swap(ipcHandover);
    ipcTakePosted = false;  // the next hand-over wakes this thread again
    return !ipcSending.empty();
}

void dvrcore::SendNextIpcMessage() {
    while (ipcSocket.is_open()) {
        if (ipcSendNext == ipcSending.size() && !TakeNextHandOver()) return;
        IpcMessage &front = ipcSending[ipcSendNext];
        bool failed = false;
        if (front.written < front.length) {
            const uint32_t left = front.length - front.written;
            const ssize_t sent =
                ::send(ipcSocket.native_handle(), static_cast<const char *>(front.buffer) + front.written,
                       left < kIpcWriteChunk ? left : kIpcWriteChunk, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Full: the front message stays until the socket has room.
                // Without memory for the wait, the next take tries again.
                try {
                    ipcSocket.async_wait(IpcSocket::wait_write,
                                         [this](const boost::system::error_code &error) { IpcWriteDone(error); });
                    ipcWriteArmed = true;
                } catch (const std::bad_alloc &) {
                    std::lock_guard<std::mutex> lock(ipcHandoverMutex);
                    ipcTakePosted = false;
                }
                return;
            }
            failed = sent <= 0;  // nothing sent for a non-empty piece: give up rather than spin
            if (!failed) {
                front.written += static_cast<uint32_t>(sent);
                if (front.written < front.length) continue;
            }
        }
        FreeIpcBuffer(front);
        ++ipcSendNext;
        if (failed) {  // a failed write ends writing; the rest is freed at shutdown
            ipcStalled = true;
            return;
        }
    }
}

void dvrcore::IpcWriteDone(const boost::system::error_code &error) {
    ipcWriteArmed = false;
    if (!error) {
        SendNextIpcMessage();
        return;
    }
    // As a failed write: the message it waited for is dropped, writing ends.
    ipcStalled = true;
    if (error == boost::asio::error::operation_aborted || ipcSendNext == ipcSending.size()) return;
    FreeIpcBuffer(ipcSending[ipcSendNext]);
    ++ipcSendNext;
}

void dvrcore::FlushIpcMessages() {
    bool post;
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        ipcAccepting = false;
        // Messages whose take could not be posted are taken now.
        post = !ipcHandover.empty() && !ipcTakePosted;
        if (post) ipcTakePosted = true;
    }
    if (post) {
        try {
            ioService.post([this] { TakeHandedOverMessages(); });
        } catch (const std::bad_alloc &) {
            std::lock_guard<std::mutex> lock(ipcHandoverMutex);
            ipcTakePosted = false;
        }
    }
    // The I/O thread writes what was accepted while the parent reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (ipcUnsent.load() != 0 && ipcOpen && !ipcStalled && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const unsigned unsent = ipcUnsent.load();
    if (unsent != 0 && ipcOpen && !ipcStalled)
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50,
                   "%u messages to the parent could not be sent before shutdown", unsent);
}

void dvrcore::FreeIpcQueue() {
    for (size_t i = ipcSendNext; i < ipcSending.size(); ++i) FreeIpcBuffer(ipcSending[i]);
    ipcSending.clear();
    ipcSendNext = 0;
    std::lock_guard<std::mutex> lock(ipcHandoverMutex);
    for (const IpcMessage &message : ipcHandover) FreeIpcBuffer(message);
    ipcHandover.clear();
}

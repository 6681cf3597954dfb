// writer.cpp - plugins' messages to the parent, written in order, one at a
// time, on the I/O thread. Every buffer is freed exactly once.
//
// The I/O thread sends queued messages with non-blocking sends for as long
// as the socket takes them, and waits for the socket to become writable only
// when it is full, so a busy link costs one system call per message. A
// message goes out in pieces of at most kIpcWriteChunk bytes, each its own
// socket message; an empty message sends nothing.
#include "dvrcore.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
    auto it = payloadRegistry.upper_bound(const_cast<void *>(pointer));
    if (it == payloadRegistry.begin()) return -1;
    --it;
    return inside(it->first, PayloadBlock(it->first)->record.payloadLength);
}

int32_t dvrcore::HandOverParentMessage(void *buffer, uint32_t length) {
    // A buffer the core lends stays the core's: its bytes are copied, and
    // the plugin's hold on it is left as it was.
    const int64_t lent = LentBytesAt(buffer);
    if (lent >= 0) {
        if (length > lent || !ipcOpen) return DVR_RESULT_REFUSED;  // past the end of what was lent
        if (length == 0) return DVR_RESULT_OK;                     // an empty message sends nothing
        IpcMessage copy{nullptr, length, 0, true};
        if (!CopyToBlock(buffer, copy)) return DVR_RESULT_NO_MEMORY;
        return HandOverIpcMessage(copy) ? DVR_RESULT_OK : DVR_RESULT_REFUSED;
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
    if (buffer && length != 0 && length <= kIpcCopyLimit && CopyToBlock(buffer, message)) std::free(buffer);
    return HandOverIpcMessage(message) ? DVR_RESULT_OK : DVR_RESULT_REFUSED;
}

bool dvrcore::HandOverIpcMessage(const IpcMessage &message) {
    bool accepted, post = false;
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        // One for the message (FreeIpcBuffer takes it back) and one for this
        // call, so that the flush at shutdown also waits for the post below.
        ipcUnsent += 2;
        accepted = ipcAccepting;
        if (accepted) {
            post = ipcHandover.empty();
            ipcHandover.push_back(message);
        }
    }
    if (!accepted) {
        FreeIpcBuffer(message);  // shutdown is past the last write
        ipcUnsent.fetch_sub(1);
        return false;
    }
    // One hand-over wakes the I/O thread; those that follow before it runs
    // ride along. Buffers whose hand-over never runs are freed by FreeIpcQueue.
    if (post) ioService.post([this] { TakeHandedOverMessages(); });
    ipcUnsent.fetch_sub(1);  // the last touch of the core
    return true;
}

void dvrcore::TakeHandedOverMessages() {
    std::vector<IpcMessage> taken;
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        taken.swap(ipcHandover);
    }
    for (const IpcMessage &message : taken) QueueIpcMessage(message);
}

void dvrcore::QueueIpcMessage(const IpcMessage &message) {
    ipcSendQueue.push_back(message);
    if (ipcSendQueue.size() == 1) SendNextIpcMessage();
}

void dvrcore::SendNextIpcMessage() {
    while (!ipcSendQueue.empty() && ipcSocket.is_open()) {
        IpcMessage &front = ipcSendQueue.front();
        bool failed = false;
        if (front.written < front.length) {
            const uint32_t left = front.length - front.written;
            const ssize_t sent =
                ::send(ipcSocket.native_handle(), static_cast<const char *>(front.buffer) + front.written,
                       left < kIpcWriteChunk ? left : kIpcWriteChunk, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Full: the front message stays queued until the socket has room.
                ipcSocket.async_wait(IpcSocket::wait_write,
                                     [this](const boost::system::error_code &error) { IpcWriteDone(error); });
                return;
            }
            failed = sent <= 0;  // nothing sent for a non-empty piece: give up rather than spin
            if (!failed) {
                front.written += static_cast<uint32_t>(sent);
                if (front.written < front.length) continue;
            }
        }
        FreeIpcBuffer(front);
        ipcSendQueue.pop_front();
        if (failed) {  // a failed write ends writing; the rest is freed at shutdown
            ipcStalled = true;
            return;
        }
    }
}

void dvrcore::IpcWriteDone(const boost::system::error_code &error) {
    if (!error) {
        SendNextIpcMessage();
        return;
    }
    // As a failed write: the message it waited for is dropped, writing ends.
    ipcStalled = true;
    if (error == boost::asio::error::operation_aborted || ipcSendQueue.empty()) return;
    FreeIpcBuffer(ipcSendQueue.front());
    ipcSendQueue.pop_front();
}

void dvrcore::FlushIpcMessages() {
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        ipcAccepting = false;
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
    for (const IpcMessage &message : ipcSendQueue) FreeIpcBuffer(message);
    ipcSendQueue.clear();
    std::lock_guard<std::mutex> lock(ipcHandoverMutex);
    for (const IpcMessage &message : ipcHandover) FreeIpcBuffer(message);
    ipcHandover.clear();
}

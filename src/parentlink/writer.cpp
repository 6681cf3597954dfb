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
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kIpcWriteChunk = 65536;
constexpr uint32_t kIpcCopyLimit = 16384;
}

void dvrcore::FreeIpcBuffer(const IpcMessage &message) {
    if (message.pooled) FreeEventBlock(PayloadBlock(message.buffer));
    else std::free(message.buffer);
}

void dvrcore::HandOverIpcMessage(void *buffer, uint32_t length) {
    IpcMessage message{buffer, length, 0, false};
    // A small message is copied into a pooled block and the plugin's buffer
    // freed here, on the thread that allocated it: the C library frees it
    // without contending with that thread, and the I/O thread never calls it.
    if (buffer && length != 0 && length <= kIpcCopyLimit) {
        if (EventBlock *block = AllocateEventBlock(length)) {
            std::memcpy(BlockPayload(block), buffer, length);
            std::free(buffer);
            message.buffer = BlockPayload(block);
            message.pooled = true;
        }
    }
    bool post;
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        post = ipcHandover.empty();
        ipcHandover.push_back(message);
    }
    // One hand-over wakes the I/O thread; those that follow before it runs
    // ride along. Buffers whose hand-over never runs are freed by FreeIpcQueue.
    if (post) ioService.post([this] { TakeHandedOverMessages(); });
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
        if (failed) return;  // a failed write ends writing; the rest is freed at shutdown
    }
}

void dvrcore::IpcWriteDone(const boost::system::error_code &error) {
    if (!error) {
        SendNextIpcMessage();
        return;
    }
    // As a failed write: the message it waited for is dropped, writing ends.
    if (error == boost::asio::error::operation_aborted || ipcSendQueue.empty()) return;
    FreeIpcBuffer(ipcSendQueue.front());
    ipcSendQueue.pop_front();
}

void dvrcore::FreeIpcQueue() {
    for (const IpcMessage &message : ipcSendQueue) FreeIpcBuffer(message);
    ipcSendQueue.clear();
    std::lock_guard<std::mutex> lock(ipcHandoverMutex);
    for (const IpcMessage &message : ipcHandover) FreeIpcBuffer(message);
    ipcHandover.clear();
}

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

namespace {
constexpr uint32_t kIpcWriteChunk = 65536;
}

void dvrcore::HandOverIpcMessage(void *buffer, uint32_t length) {
    bool post;
    {
        std::lock_guard<std::mutex> lock(ipcHandoverMutex);
        ipcHandover.push_back(IpcMessage{buffer, length, 0});
        post = !ipcHandoverPosted;
        ipcHandoverPosted = true;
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
        ipcHandoverPosted = false;
    }
    for (const IpcMessage &message : taken) QueueIpcMessage(message.buffer, message.length);
}

void dvrcore::QueueIpcMessage(void *buffer, uint32_t length) {
    ipcSendQueue.push_back(IpcMessage{buffer, length, 0});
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
        std::free(front.buffer);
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
    std::free(ipcSendQueue.front().buffer);
    ipcSendQueue.pop_front();
}

void dvrcore::FreeIpcQueue() {
    for (const IpcMessage &message : ipcSendQueue) std::free(message.buffer);
    ipcSendQueue.clear();
    std::lock_guard<std::mutex> lock(ipcHandoverMutex);
    for (const IpcMessage &message : ipcHandover) std::free(message.buffer);
    ipcHandover.clear();
}

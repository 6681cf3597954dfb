// writer.cpp - plugins' messages to the parent, written in order, one at a
// time, on the I/O thread. Every buffer is freed exactly once.
#include "dvrcore.h"

#include <boost/asio/write.hpp>

#include <cstdlib>

void dvrcore::QueueIpcMessage(void *buffer, uint32_t length) {
    ipcSendQueue.push_back(IpcMessage{buffer, length});
    if (ipcSendQueue.size() == 1) SendNextIpcMessage();
}

void dvrcore::SendNextIpcMessage() {
    if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
    const IpcMessage &front = ipcSendQueue.front();
    boost::asio::async_write(ipcSocket, boost::asio::buffer(front.buffer, front.length),
                             [this](const boost::system::error_code &error, std::size_t) { IpcWriteDone(error); });
}

void dvrcore::IpcWriteDone(const boost::system::error_code &error) {
    std::free(ipcSendQueue.front().buffer);
    ipcSendQueue.pop_front();
    if (!error) SendNextIpcMessage();
}

void dvrcore::FreeIpcQueue() {
    for (const IpcMessage &message : ipcSendQueue) std::free(message.buffer);
    ipcSendQueue.clear();
}

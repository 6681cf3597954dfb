// reader.cpp - packets from the parent, framed from the receive buffer.
// Everything here runs on the I/O thread.
#include "dvrcore.h"

#include <climits>
#include <cstring>
#include <new>

// Empty pieces are kept, so non-null data gives at least one string: the four bytes "a\0b\0" split
// at NUL give "a", "b" and "". Null data gives an empty vector. A count of UINT_MAX means the text
// is NUL-terminated and is measured here.
std::vector<std::string> SplitString(const char *data, unsigned int count, char delimiter) {
    std::vector<std::string> texts;
    if (!data) return texts;
    if (count == UINT_MAX) count = static_cast<unsigned int>(std::strlen(data));
    const char *begin = data;
    const char *const end = data + count;
    for (;;) {
        const char *stop = static_cast<const char *>(std::memchr(begin, delimiter, static_cast<size_t>(end - begin)));
        if (!stop) {
            texts.emplace_back(begin, end);
            return texts;
        }
        texts.emplace_back(begin, stop);
        begin = stop + 1;
    }
}

// New bytes land behind those already held. ProcessIPC starts the next receive as its last step,
// so one is outstanding at a time and the buffer is not written while packets are parsed.
void dvrcore::ReadIPC() {
    ipcSocket.async_receive(
        boost::asio::buffer(ipcReceiveBuffer + ipcReceiveCount, sizeof ipcReceiveBuffer - ipcReceiveCount), 0,
        [this](const boost::system::error_code &error, std::size_t transferred) {
            ProcessIPC(error, static_cast<unsigned int>(transferred));
        });
}

void dvrcore::ProcessIPC(const boost::system::error_code &error, unsigned int transferred) {
    // Returning without calling ReadIPC ends the chain of receives.
    if (error || transferred == 0) {
        LoseParent();
        return;
    }
    ipcReceiveCount += transferred;
    // One receive may complete several packets: 40 bytes holding packets of 16 and 24 are both
    // handled before the next read. Sixteen bytes is the header, the least needed to go on.
    while (ipcReceiveCount >= 16) {
        uint32_t length;
        std::memcpy(&length, ipcReceiveBuffer, sizeof length);
        // The length includes the header, so less than 16 is invalid, and zero would keep this
        // loop from advancing. A packet larger than the buffer could never become complete.
        if (length > sizeof ipcReceiveBuffer || length < 16) {
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "bad ipc packet length");
            // Without a valid length the next packet's start is unknown, so everything held is
            // dropped and reading continues.
            ipcReceiveCount = 0;
            break;
        }
        // The partial packet stays at the front: with length 100 and 60 bytes held, the next
        // receive appends at offset 60.
        if (ipcReceiveCount < length) break;
        // `length` was read before the packet was lent to a plugin, and it
        // alone decides how much is consumed.
        HandlePacket(length);
        ipcReceiveCount -= length;
        // The next header must sit at offset 0. The ranges can overlap, hence memmove: with 50
        // bytes held and 20 consumed, bytes 20 to 49 move to 0 to 29.
        std::memmove(ipcReceiveBuffer, ipcReceiveBuffer + length, ipcReceiveCount);
    }
    ReadIPC();
}

void dvrcore::HandlePacket(uint32_t length) {
    uint32_t header[4];
    std::memcpy(header, ipcReceiveBuffer, sizeof header);
    const uint32_t target = header[1];
    const uint32_t command = header[2];

    if (command == 8) {
        RequestStop();
        return;
    }
    if (command == 7 && length > 16) {
        std::lock_guard<std::mutex> lock(queueMutex);
        try {
            const std::vector<std::string> texts =
                SplitString(reinterpret_cast<const char *>(ipcReceiveBuffer) + 16, length - 16, '\0');
            parentFileName = texts[0];
            if (texts.size() >= 2) parentVersion = texts[1];
        } catch (const std::bad_alloc &) {
            // Identified all the same; the module document names it as far
            // as the texts could be kept.
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "no memory to keep the parent's identification");
        }
        parentIdentified = true;
        queueCondition.notify_one();
        return;
    }

    PluginIoctlFn ioctl = nullptr;
    uint32_t key = 0;
    {
        std::shared_lock<std::shared_mutex> lock(pluginMutex);
        for (const PLUGININFO &plugin : pluginList) {
            if (((target ^ (plugin.loadInfo.pluginId << 4)) & 0xFFF00000u) == 0) {
                ioctl = plugin.IOCTL;
                key = plugin.callKey;
                break;
            }
        }
    }
    if (!ioctl) return;

    _IoctlParmsIn in;
    _IoctlParmsOut out;
    PrepareIoctl(in, out, DVR_IOCTL_PARENT, ipcReceiveBuffer, length, true);
    ioCall.Enter(key, WatchedCall::Packet);
    callWatch.CallStarted();
    const int32_t result = ioctl(&in, &out);
    ioCall.Leave();
    if (result != 0 || out.error != 0)
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 0, "plugin %s ipc ioctl returned %d error %d",
                   key < callNames.size() ? callNames[key].c_str() : "?", result, out.error);
}

// The close comes last because it can throw; by then the stop is requested and ipcOpen is false,
// which makes HandOverParentMessage refuse messages and ends the wait in FlushIpcMessages.
void dvrcore::LoseParent() {
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "vantrixd ipc pipe disconnected");
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "sleeping for one minute to allow active watchdogs to expire...");
    parentLost = true;
    RequestStop();
    ipcOpen = false;
    ipcSocket.close();  // throws boost::system::system_error ("close") on failure
}

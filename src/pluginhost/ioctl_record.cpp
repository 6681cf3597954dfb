// ioctl_record.cpp - see ioctl_record.h.
#include "pluginhost/ioctl_record.h"

// Both records are cleared before any field is set, so a reused pair keeps nothing from an earlier
// call, and the reply starts out with the request's code.
void PrepareIoctl(_IoctlParmsIn &in, _IoctlParmsOut &out, uint32_t code, void *data, uint32_t length, bool attached) {
    in = _IoctlParmsIn{};
    in.size = sizeof(_IoctlParmsIn);
    in.version = DVR_RECORD_VERSION;
    in.code = code;
    in.dataSize = attached ? 16 : 8;
    in.dataVersion = 1;
    in.dataLength = length;
    in.data = data;
    out = _IoctlParmsOut{};
    out.size = sizeof(_IoctlParmsOut);
    out.version = DVR_RECORD_VERSION;
    out.code = code;
    out.replySize = 8;
    out.replyVersion = 1;
}

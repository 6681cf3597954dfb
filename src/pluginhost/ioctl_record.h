// ioctl_record.h - the IOCTL request and reply as the core presets them.
// Shared with the plugin checker, which calls a plugin's worker the same way.
#ifndef DVRCORE_PLUGINHOST_IOCTL_RECORD_H
#define DVRCORE_PLUGINHOST_IOCTL_RECORD_H

#include "plugin_abi.h"

#include <cstdint>

// Fills an IOCTL request and reply as the core presets them for `code`,
// with `data` attached (block size 16) or none (block size 8).
void PrepareIoctl(_IoctlParmsIn &in, _IoctlParmsOut &out, uint32_t code, void *data, uint32_t length, bool attached);

#endif  // DVRCORE_PLUGINHOST_IOCTL_RECORD_H

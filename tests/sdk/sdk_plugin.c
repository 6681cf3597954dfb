/* sdk_plugin.c - a small plugin built against the installed SDK
 * (#include <dvrcore/plugin_abi.h>, or with SDK_OLD_INCLUDE the older
 * spelling <plugin_abi.h>, which keeps working). At Open it writes
 * "<own path>.opened" holding its identifier, so a test can see that the
 * installed core loaded and opened it, and it answers every control packet
 * from the parent with the message "0xID got COMMAND: TEXT". */
#define _GNU_SOURCE
#ifdef SDK_OLD_INCLUDE
#include <plugin_abi.h>
#else
#include <dvrcore/plugin_abi.h>
#endif

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef SDK_PLUGIN_ID
#define SDK_PLUGIN_ID 0x00700000u
#endif

static char g_marker;
static PluginEventCallback g_raise;

int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out)
{
    g_raise = in->eventCallback;
    out->pluginId = SDK_PLUGIN_ID;
    return 0;
}

int32_t Open(const _OpenParmsIn *in, _OpenParmsOut *out)
{
    Dl_info info;
    char path[4096];
    FILE *file;
    (void)in;
    (void)out;
    if (!dladdr(&g_marker, &info) || !info.dli_fname) return 1;
    snprintf(path, sizeof path, "%s.opened", info.dli_fname);
    file = fopen(path, "w");
    if (!file) return 1;
    fprintf(file, "0x%08x\n", (unsigned)SDK_PLUGIN_ID);
    fclose(file);
    return 0;
}

/* I/O thread: a control packet, its 16-byte header first. */
int32_t IOCTL(const _IoctlParmsIn *in, _IoctlParmsOut *out)
{
    uint32_t header[4];
    _EventParmsIn event;
    _EventParmsOut result;
    char *message;
    int length;
    (void)out;
    if (in->code != DVR_IOCTL_PARENT || in->dataLength < sizeof header) return 0;
    memcpy(header, in->data, sizeof header);
    message = malloc(64 + in->dataLength);
    if (!message) return 1;
    length = snprintf(message, 64 + in->dataLength, "0x%08x got %u: %.*s", (unsigned)SDK_PLUGIN_ID,
                      (unsigned)header[2], (int)(in->dataLength - sizeof header),
                      (const char *)in->data + sizeof header);
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = DVR_RECORD_VERSION;
    event.sourceId = SDK_PLUGIN_ID;
    event.eventClass = DVR_CLASS_PARENT_MESSAGE;
    event.payload = message; /* handed over: the core frees it */
    event.payloadLength = (uint32_t)length;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    result.version = DVR_RECORD_VERSION;
    g_raise(&event, &result);
    return 0;
}

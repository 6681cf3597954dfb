/* sdk_plugin.c - the smallest useful plugin, built against the installed SDK
 * (#include <plugin_abi.h> from include/dvrcore/). At Open it writes
 * "<own path>.opened" holding its identifier, so a test can see that the
 * installed core loaded and opened it. */
#define _GNU_SOURCE
#include <plugin_abi.h>

#include <dlfcn.h>
#include <stdio.h>

#ifndef SDK_PLUGIN_ID
#define SDK_PLUGIN_ID 0x00700000u
#endif

static char g_marker;

int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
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

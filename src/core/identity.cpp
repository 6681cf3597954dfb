// identity.cpp - the process's user, groups, file-creation mask and
// capabilities. Runs on the main thread (initialisation and start-up).
#include "dvrcore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SECBIT_NO_SETUID_FIXUP
#define SECBIT_NO_SETUID_FIXUP (1 << 2)
#endif

namespace {

// Reads the real user ID of the parent process from its status file.
// Returns false when the file cannot be opened or has no "Uid:" line.
bool ReadParentUid(uid_t &uid) {
    const std::string path = "/proc/" + std::to_string(getppid()) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        unsigned value = 0;
        if (std::sscanf(line, "Uid: %u", &value) == 1) {
            uid = static_cast<uid_t>(value);
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

}  // namespace

void dvrcore::SetCapabilities(uint32_t mask) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    data[0].effective = mask;
    data[0].permitted = mask;
    data[0].inheritable = 0;
    if (syscall(SYS_capset, &header, data) != 0)
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "capset failed: %s", std::strerror(errno));
}

bool dvrcore::InitializeIdentity() {
    umask(077);
    prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

    // An unreadable parent identity fails closed rather than counting as root.
    uid_t parentUid = 0;
    if (!ReadParentUid(parentUid)) {
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "failed to read parent user id");
        return false;
    }

    if (parentUid != getuid()) {
        errno = 0;
        const passwd *entry = getpwuid(parentUid);
        if (!entry) {
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "getpwuid failed: %s", std::strerror(errno));
            return false;
        }
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        const std::string name = entry->pw_name;
        if (setuid(uid) < 0 || setgid(gid) < 0) {
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "setuid/gid failed: %s", std::strerror(errno));
            return false;
        }
        gid_t groups[256];
        int count = 256;
        if (getgrouplist(name.c_str(), gid, groups, &count) < 0) {
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "getgrouplist failed");
            return false;
        }
        if (setgroups(static_cast<size_t>(count), groups) < 0) {
            LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 100, "setgroups failed: %s", std::strerror(errno));
            return false;
        }
    }

    if (parentUid != 0) SetCapabilities(0x23000);
    return true;
}

// settings.h - web.xml: what the web plugin serves, where, and to whom.
#pragma once

#include <dvrcore/plugin_helpers.h>

#include <cstdint>
#include <string>
#include <vector>

namespace web {

struct Settings {
    uint32_t id = 0x00D10000u;
    std::string address = "127.0.0.1";  // what the server listens on
    bool loopback = true;                // the address is a loopback one
    unsigned port = 8080;                // 0: a free port, named in the log
    std::string root;                    // the pages' folder; "" until found
    std::string recordings = "recordings";  // the recorder's directory
    unsigned maxConnections = 64;
    unsigned maxViewers = 32;
    uint64_t viewerBufferBytes = 2u << 20;  // what may wait for one viewer
    unsigned requestSeconds = 10;           // to send a request's header (and a login's body)
    unsigned idleSeconds = 30;              // between two requests of a connection
    unsigned sessionHours = 12;
    // TLS, and who may log in: required off loopback.
    bool tls = false;
    std::string certFile, keyFile;
    std::string passwordFile;
};

struct SettingsFile {
    Settings settings;
    bool idKnown = false;
    std::vector<std::string> problems;  // each names the file and the key
};

// Reads <stem>.xml (read by dvr_settings_read). `defaultRoot` is the pages'
// folder beside the installed library, used when the file names none.
SettingsFile ReadSettings(const dvr_settings_file &file, const std::string &defaultRoot);

}  // namespace web

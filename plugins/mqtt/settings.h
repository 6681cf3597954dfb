// settings.h - the bridge's settings file, <library stem>.xml in the core's
// working directory (README.md lists every key). Parsing only: no logging;
// the caller decides what a problem means (see ReadSettings).
#ifndef DVR_MQTT_SETTINGS_H
#define DVR_MQTT_SETTINGS_H

#include <dvrcore/plugin_helpers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mqtt {

// An <events> element: `types` is ORed into the mask of the routing class
// `classBit`; video units are published only from an element with video="1".
struct EventSelection {
    uint32_t classBit = 0;
    uint32_t types = 0;
    bool video = false;
};

// A <request> element: a request type the bridge accepts from the broker.
struct RequestType {
    uint32_t type = 0;
    uint32_t classBit = 0x2;
};

struct Settings {
    uint32_t id = 0;
    std::string clientId;  // dvr-<id as 8 hex digits>
    std::string host = "127.0.0.1";
    int port = 1883;       // 8883 with <tls>
    int keepAlive = 30;    // seconds
    std::string prefix;    // dvr/<clientId>
    bool hasUsername = false;
    std::string username;
    bool hasPassword = false;
    std::string password;  // the first line of passwordFile; never logged
    uint32_t logLevel = 25;
    size_t maxPayload = 256u << 10;
    size_t bufferMessages = 10000;
    size_t bufferBytes = 16u << 20;
    uint32_t requestRate = 10;     // per second
    uint32_t requestTimeout = 10;  // seconds
    uint32_t statisticsSeconds = 60;  // between two state/Statistics messages; 0: none
    bool tls = false;
    std::string caFile, certFile, keyFile;
    bool verify = true;
    int qosStatus = 1, qosState = 1, qosLog = 0, qosEvent = 0, qosReply = 1;
    // MQTT 5 message expiry in seconds (0: none) of the log lines, events and
    // replies; the retained messages never expire.
    uint32_t expiryLog = 86400, expiryEvent = 3600, expiryReply = 300;
    bool jsonState = true;       // <prefix>/json/recorder and <prefix>/json/camera/<name>
    uint32_t stateSeconds = 5;   // at most this often while only rates change
    bool rawEvents = true;       // eventFormat raw or both: <prefix>/event/...
    bool jsonEvents = false;     // eventFormat json or both: <prefix>/json/event/...
    bool commands = true;        // <prefix>/command/<type>/<reply topic> (MQTT 3.1.1 clients)
    bool discovery = false;      // <discovery>: Home Assistant's MQTT discovery
    std::string discoveryPrefix = "homeassistant";
    std::vector<EventSelection> events;
    std::vector<RequestType> requests;
};

// What ReadSettings found. Without idKnown (no file, bad XML, no or bad id)
// the library cannot be loaded. Every entry of problems is one log line's
// text naming the file and the key; any problem means the bridge must not
// be opened.
struct SettingsFile {
    bool idKnown = false;
    Settings settings;
    std::vector<std::string> problems;
};

// Parses the settings file as dvr_settings_read read it (or says why it
// could not be read); every problem names the file's full path. Also reads
// the password file and checks that the TLS files can be read.
SettingsFile ReadSettings(const dvr_settings_file &file);

// The index into eventMasks of a routing class bit, or -1.
int RoutingIndex(uint32_t classBit);

}  // namespace mqtt

#endif

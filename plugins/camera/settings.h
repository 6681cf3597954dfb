// settings.h - the camera's settings file, <library stem>.xml in the core's
// working directory (README.md lists every key). Parsing only: no logging,
// no libav; the caller decides what a problem means (see ReadSettings).
#ifndef DVR_CAMERA_SETTINGS_H
#define DVR_CAMERA_SETTINGS_H

#include <dvrcore/plugin_helpers.h>

#include <cstdint>
#include <string>
#include <vector>

namespace camera {

struct Settings {
    uint32_t id = 0;                 // the plugin identifier, also the units' sourceId
    std::string name;                // 1 to 31 characters: dvr_video_unit.source
    std::string url;                 // as written in the file (for log lines and the status)
    std::string input;               // what libavformat opens: the URL, or "file:" + path
    bool isFile = false;             // a video file, read paced by its timestamps and looped
    bool udp = false;                // RTSP over UDP (default: interleaved in the TCP connection)
    double timeoutSeconds = 5.0;     // connecting, and waiting for the next unit
    double reconnectMaxSeconds = 10.0;  // the longest wait between two connection attempts
    bool audio = true;               // take the source's AAC audio beside the video
};

// What ReadSettings found. When idKnown is false the identifier could not be
// read (no file, bad XML, no or bad id): the library cannot be loaded. Every
// entry of problems is one log line's text naming the file and the key; any
// problem means the camera must not be opened.
struct SettingsFile {
    bool idKnown = false;
    Settings settings;
    std::vector<std::string> problems;
};

// Parses the settings file as dvr_settings_read read it (or says why it
// could not be read); every problem names the file's full path.
// `defaultName` names the camera when the file has no name. Checks every
// value, also that a file source exists and can be read. Thread-safe.
SettingsFile ReadSettings(const dvr_settings_file &file, const std::string &defaultName);

}  // namespace camera

#endif

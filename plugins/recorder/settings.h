// settings.h - the recorder's settings file, <stem>.xml in the core's
// working directory (README.md lists every key). Parsed once, in Load.
#ifndef DVR_RECORDER_SETTINGS_H
#define DVR_RECORDER_SETTINGS_H

#include <dvrcore/plugin_helpers.h>

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

constexpr uint32_t kDefaultId = 0x00B10000u;

struct Settings {
    uint32_t id = kDefaultId;
    std::string directory = "recordings";    // relative to the working directory, or absolute
    int segmentSeconds = 10;                  // cut at the first keyframe this long after a segment's start
    uint64_t backlogBytes = 16u << 20;        // retained payloads waiting for the writer, at most
    uint64_t keepBytes = 0;                   // all segments together, at most (0: no limit)
    int64_t keepSeconds = 0;                  // age of a segment's end, at most (0: no limit)
    bool sync = true;                         // fdatasync after every fragment
    bool audio = true;                        // record the cameras' AAC audio beside their video
    int fileMode = -1;                        // segments get exactly this mode (octal 0600..0666); -1: 0644 less the umask
    std::vector<std::string> sources;         // recorded cameras; empty: every video source
    int testUnitDelayMs = 0;                  // tests only: the writer sleeps this long per unit...
    uint64_t testSlowUnits = 0;               // ...for this many units (0: every unit)
};

struct SettingsFile {
    Settings settings;
    // False when the identifier could not be read: the file is not XML, its
    // root is not <recorder>, or its id is bad. Load refuses then.
    bool idKnown = true;
    // One line per bad value, each naming the file and the key; Open fails
    // when there is any.
    std::vector<std::string> problems;
    bool found = false;  // the file exists (otherwise every value is the default)
};

// Parses the file as dvr_settings_read read it; messages name it by its
// full path. A missing file gives the defaults. Never throws.
SettingsFile ReadSettings(const dvr_settings_file &file);

}  // namespace recorder

#endif

// logging.cpp - LogMessage and the console/system-log sink. The log path
// allocates nothing: a line is formatted into a fixed buffer and printed
// from it, with the source's name copied into one of its own.
#include "dvrcore.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <syslog.h>
#include <unistd.h>

// Turns a printf-style message into a log event for the caller's callback, and writes log text to
// syslog and the terminal. LogMessage builds the event on its own stack, so the payload pointer is
// valid only until the callback returns. WriteLog sends level 100 to syslog even when stdout is no
// terminal.
void LogMessage(uint32_t sourceId, PluginEventCallback callback, int level, const char *format, ...) {
    char text[512];
    text[0] = '\0';
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof(_EventParmsIn);
    event.version = DVR_RECORD_VERSION;
    // The length counts the terminating zero: "abc" gives 4, an empty text 1. Text beyond 511
    // characters was cut above.
    event.payloadLength = static_cast<uint32_t>(std::strlen(text) + 1);
    event.payload = text;
    event.sourceId = sourceId;
    event.eventClass = DVR_CLASS_LOG;
    event.eventType = DVR_TYPE_LOG_LINE;
    event.level = static_cast<uint32_t>(level);
    _EventParmsOut out{};
    out.size = sizeof(_EventParmsOut);
    out.version = DVR_RECORD_VERSION;
    callback(&event, &out);
}


void dvrcore::WriteLog(uint32_t sourceId, uint32_t level, const char *text) {
    WriteLog(sourceId, level, text, SIZE_MAX);
}

void dvrcore::WriteLog(uint32_t sourceId, uint32_t level, const char *text, size_t length) {
    static std::once_flag terminalChecked;
    static bool terminal = false;
    // Tested once per process, so a later redirection of stdout goes unnoticed.
    std::call_once(terminalChecked, [] { terminal = isatty(STDOUT_FILENO) == 1; });

    if (!text) return;
    // printf takes the precision as an int, hence the clamp. Output also stops at a zero byte,
    // which is how the overload without a length ends.
    const int precision = length < static_cast<size_t>(INT_MAX) ? static_cast<int>(length) : INT_MAX;
    if (level == 100) syslog(LOG_CRIT, "%.*s", precision, text);
    if (!terminal) return;

    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The name field shows six characters: copied, not allocated.
    char name[7] = "?";
    {
        // The lock covers only lookup and copy, so slow terminal output never holds up writers of
        // sourceNames.
        std::shared_lock<std::shared_mutex> lock(pluginMutex);
        const auto it = sourceNames.find(sourceId);
        if (it != sourceNames.end()) std::snprintf(name, sizeof name, "%s", it->second.c_str());
    }
    if (level <= 100 && consoleColour) {
        static const int bandColour[5] = {5, 2, 3, 1, 1};
        // Level 60 gives index 2, colour 3; level 100 gives 4, the last entry, so the check above
        // bounds the index.
        std::printf("\033[3%dm%02d:%02d:%02d\033[36m %-6.6s\033[0m %.*s\n", bandColour[level / 25], utc.tm_hour,
                    utc.tm_min, utc.tm_sec, name, precision, text);
    } else {
        std::printf("%02d:%02d:%02d %-6.6s %.*s\n", utc.tm_hour, utc.tm_min, utc.tm_sec, name, precision, text);
    }
}

// settings.cpp - see settings.h.
#include "settings.h"

#include "archive.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace recorder {

namespace {

// Both bounds are inclusive, 65536 and 134217728 bytes. The message for backlogBytes in Root
// spells them out as 64K and 128M, and the one for segmentSeconds spells out 86400, so a changed
// constant needs its text changed too.
constexpr uint64_t kMinBacklog = 64u << 10;
constexpr uint64_t kMaxBacklog = 128u << 20;  // the core throttles video at 190 MiB resident
constexpr int kMaxSegmentSeconds = 86400;

// A whole number in decimal (or hexadecimal with 0x when `hex` is allowed),
// nothing before or after it.
bool ParseUnsigned(const std::string &text, bool hex, uint64_t *value) {
    // Without this an empty text would skip the loop and pass as 0. ParseWithUnit relies on it as
    // well: a lone "K" is empty once its suffix is cut off.
    if (text.empty()) return false;
    int base = 10;
    size_t at = 0;
    // At least one digit must follow the prefix. A bare "0x" stays decimal and is refused at the
    // x.
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    uint64_t result = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // Tested before multiplying, since unsigned arithmetic would wrap silently. In decimal,
        // 1844674407370955161 may still take a 5, which gives exactly 2^64 - 1, but a 6 lowers the
        // quotient to 1844674407370955160 and is refused.
        if (result > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / base) return false;
        result = result * base + static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

// A whole number with an optional unit suffix from `units` (letter, factor).
bool ParseWithUnit(std::string text, const std::vector<std::pair<char, uint64_t>> &units, uint64_t *value) {
    uint64_t factor = 1;
    if (!text.empty()) {
        const char last = text.back();
        // The table holds lower-case letters; the second comparison accepts the upper-case form of
        // each.
        for (const auto &unit : units)
            if (last == unit.first || last == unit.first - 'a' + 'A') {
                factor = unit.second;
                text.pop_back();
                // One suffix at most: "10kk" becomes "10k", which ParseUnsigned then refuses at
                // the k.
                break;
            }
    }
    uint64_t number = 0;
    if (!ParseUnsigned(text, false, &number)) return false;
    // Dividing the limit keeps the product below from wrapping: with T (2^40) the largest number
    // accepted is 16777215, as 16777216 would make 2^64.
    if (number > std::numeric_limits<uint64_t>::max() / factor) return false;
    *value = number * factor;
    return true;
}

// Factors are powers of 1024, so "16M" is 16 * 1048576 = 16777216.
bool ParseBytes(const std::string &text, uint64_t *value) {
    return ParseWithUnit(text, {{'k', 1ull << 10}, {'m', 1ull << 20}, {'g', 1ull << 30}, {'t', 1ull << 40}}, value);
}

// Here m means minutes, unlike in ParseBytes: "2m" is 120 and "2h" is 7200.
bool ParseSeconds(const std::string &text, uint64_t *value) {
    return ParseWithUnit(text, {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}, value);
}

// Fills the caller's SettingsFile, which must outlive it. A bad value adds a problem and leaves
// its field at the default, and reading goes on, so one pass reports every bad key.
class Reader {
public:
    Reader(const std::string &shownName, SettingsFile &out) : shown_(shownName), out_(out) {}

    void Problem(const std::string &key, const std::string &text) {
        out_.problems.push_back(shown_ + ": " + key + ": " + text);
    }

    void Root(const TiXmlElement &root) {
        Settings &s = out_.settings;
        for (const TiXmlAttribute *a = root.FirstAttribute(); a; a = a->Next()) {
            const std::string key = a->Name(), value = a->Value();
            uint64_t n = 0;
            if (key == "id") {
                // The only key that may be hexadecimal: "0x00B10000" and "11599872" give the same
                // id. The range is checked on 64 bits, before the cast could cut a larger number
                // down to a valid-looking one.
                if (!ParseUnsigned(value, true, &n) || n == 0 || n > 0xFFFFFFFFu || n == 0x80000000u) {
                    Problem(key, "\"" + value + "\" is not a plugin identifier (1 to 0xFFFFFFFF, not 0x80000000)");
                    out_.idKnown = false;
                } else {
                    s.id = static_cast<uint32_t>(n);
                }
            } else if (key == "directory") {
                if (value.empty()) Problem(key, "empty");
                else s.directory = value;
            } else if (key == "segmentSeconds") {
                // The parse comes first in the condition, because n is set only when it succeeds.
                if (!ParseUnsigned(value, false, &n) || n < 1 || n > kMaxSegmentSeconds)
                    Problem(key, "\"" + value + "\" is not a whole number of seconds from 1 to 86400");
                else s.segmentSeconds = static_cast<int>(n);
            } else if (key == "backlogBytes") {
                if (!ParseBytes(value, &n) || n < kMinBacklog || n > kMaxBacklog)
                    Problem(key, "\"" + value + "\" is not a size from 64K to 128M");
                else s.backlogBytes = n;
            } else if (key == "keepBytes") {
                if (!ParseBytes(value, &n)) Problem(key, "\"" + value + "\" is not a size (bytes, or with K, M, G, T)");
                else s.keepBytes = n;
            } else if (key == "keepSeconds") {
                // The bound of 2^40 seconds makes the cast to a signed type exact and leaves room
                // to turn the value into microseconds within 64 bits.
                if (!ParseSeconds(value, &n) || n > (1ull << 40))
                    Problem(key, "\"" + value + "\" is not a duration (seconds, or with s, m, h, d)");
                else s.keepSeconds = static_cast<int64_t>(n);
            } else if (key == "sync") {
                if (value != "0" && value != "1") Problem(key, "\"" + value + "\" is neither 0 nor 1");
                else s.sync = value == "1";
            } else if (key == "audio") {
                if (value != "true" && value != "false") Problem(key, "\"" + value + "\" is neither true nor false");
                else s.audio = value == "true";
            } else if (key == "fileMode") {
                // Octal, read and write for the owner, nothing executable.
                bool octal = value.size() >= 3 && value.size() <= 4;
                // strtol would stop quietly at the first character that is not octal and return
                // what came before it, so each one is checked first.
                for (const char c : value) octal = octal && c >= '0' && c <= '7';
                const long mode = octal ? std::strtol(value.c_str(), nullptr, 8) : -1;
                // Both owner bits must be set and no bit outside 0666: "640" passes, "444" lacks
                // the owner's write bit, "755" has execute bits. Text that was not octal arrives
                // as -1.
                if (mode < 0 || (mode & 0600) != 0600 || (mode & ~0666L) != 0)
                    Problem(key, "\"" + value + "\" is not a file mode from 0600 to 0666 (octal: read and write for "
                                 "the owner, nothing executable)");
                else s.fileMode = static_cast<int>(mode);
            } else if (key == "testUnitDelayMs") {
                if (!ParseUnsigned(value, false, &n) || n > 10000)
                    Problem(key, "\"" + value + "\" is not a number of milliseconds from 0 to 10000");
                else s.testUnitDelayMs = static_cast<int>(n);
            } else if (key == "testSlowUnits") {
                if (!ParseUnsigned(value, false, &n)) Problem(key, "\"" + value + "\" is not a number of units");
                else s.testSlowUnits = n;
            } else {
                Problem(key, "unknown key");
            }
        }
        for (const TiXmlNode *node = root.FirstChild(); node; node = node->NextSibling()) {
            // Comments are the only other nodes let through; stray text has no element form and is
            // reported as "text".
            if (node->Type() == TiXmlNode::TINYXML_COMMENT) continue;
            const TiXmlElement *element = node->ToElement();
            if (!element || std::strcmp(element->Value(), "source") != 0) {
                Problem(element ? element->Value() : "text", "unknown element (only <source name=\"...\"/>)");
                continue;
            }
            Source(*element);
        }
    }

private:
    void Source(const TiXmlElement &element) {
        const char *name = nullptr;
        for (const TiXmlAttribute *a = element.FirstAttribute(); a; a = a->Next()) {
            if (std::strcmp(a->Name(), "name") == 0) name = a->Value();
            else Problem(std::string("source ") + a->Name(), "unknown key");
        }
        // Null means the attribute is absent. Returning here keeps the null pointer out of the
        // string operations below.
        if (!name) {
            Problem("source name", "missing");
            return;
        }
        std::vector<std::string> &sources = out_.settings.sources;
        if (!IsCameraName(name)) {
            Problem("source name", std::string("\"") + name +
                                       "\" is not a camera name (1 to 31 of A-Z a-z 0-9 _ - ., not starting with .)");
        } else if (std::find(sources.begin(), sources.end(), name) != sources.end()) {
            Problem("source name", std::string("\"") + name + "\" given twice");
        } else {
            sources.push_back(name);
        }
    }

    std::string shown_;
    SettingsFile &out_;
};

}  // namespace

SettingsFile ReadSettings(const dvr_settings_file &file) {
    SettingsFile out;
    Reader reader(file.path, out);
    if (!file.text) {
        // Only a file that does not exist counts as no settings. One that exists but cannot be
        // read must not pass for the defaults, so any other error marks the id unknown.
        if (file.error == ENOENT) return out;
        out.found = true;
        out.idKnown = false;
        reader.Problem("id", std::string("cannot read the file: ") + std::strerror(file.error));
        return out;
    }
    out.found = true;
    TiXmlDocument document;
    document.Parse(file.text);
    // Checked before the tree is used, since a failed parse can leave part of one behind.
    const bool parsed = !document.Error();
    if (!parsed) {
        out.idKnown = false;
        reader.Problem("id", std::string("not XML (") + document.ErrorDesc() + " at line " +
                                 std::to_string(document.ErrorRow()) + ")");
        return out;
    }
    const TiXmlElement *root = document.RootElement();
    if (!root || std::strcmp(root->Value(), "recorder") != 0) {
        out.idKnown = false;
        reader.Problem("id", std::string("the root element is <") + (root ? root->Value() : "") +
                                 ">, not <recorder>");
        return out;
    }
    // From here idKnown can still turn false, but only through a bad id attribute; other mistakes
    // just add problems.
    reader.Root(*root);
    return out;
}

}  // namespace recorder

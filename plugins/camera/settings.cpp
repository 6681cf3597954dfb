// settings.cpp - see settings.h.
#include "settings.h"

#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace camera {
namespace {

const std::set<std::string> kKeys = {"id", "name", "url", "transport", "timeout", "reconnectMax", "audio"};

// A whole string as an unsigned 32-bit number, decimal or 0x hexadecimal.
bool ParseId(const std::string &text, uint32_t *value) {
    // strtoull would skip leading spaces and accept a sign, so the first character must be a
    // digit. A letter such as the A of "A1" gets past this test, but base 0 then converts nothing
    // and the end check rejects it.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the 0x prefix choose hexadecimal: "0x00A10000" gives 10551296.
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// A whole string as a finite decimal number of seconds within [low, high].
bool ParseSeconds(const std::string &text, double low, double high, double *value) {
    // strtod skips leading spaces, which would let " 5" through.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char *end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // The finite test is needed because strtod accepts "nan", and both range comparisons are false
    // for it. *value is written only after these checks, so a rejected text leaves the caller's
    // default in place.
    if (errno != 0 || *end != '\0' || !std::isfinite(number) || number < low || number > high) return false;
    *value = number;
    return true;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted; without the cast they would be negative
// where char is signed and count as control characters.
bool HasControlCharacters(const std::string &text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Why the file at `path` cannot be read as a video file, or "".
std::string UnreadableFile(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return std::string();
}

// Checks the url and fills input and isFile; returns the problem or "".
std::string ParseUrl(const std::string &url, Settings *settings) {
    if (url.empty()) return "empty; give the camera's rtsp:// URL or a video file";
    if (HasControlCharacters(url)) return "contains control characters";
    const size_t separator = url.find("://");
    std::string scheme;
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme == "rtsp" || scheme == "rtsps") {
        const std::string rest = url.substr(separator + 3);
        if (rest.empty() || rest[0] == '/' || rest[0] == ':' || rest.find(' ') != std::string::npos)
            return "'" + url + "' has no host";
        settings->input = url;
        settings->isFile = false;
        return std::string();
    }
    std::string path;
    if (url.compare(0, 7, "file://") == 0) {
        path = url.substr(7);
        if (path.empty() || path[0] != '/') return "'" + url + "': a file:// URL needs an absolute path (file:///...)";
    } else if (url.compare(0, 5, "file:") == 0) {
        // A relative path is allowed in this form: "file:clips/a.mp4" gives "clips/a.mp4",
        // resolved against the working directory.
        path = url.substr(5);
    } else if (separator != std::string::npos) {
        return "'" + url + "': scheme '" + scheme + "' is not rtsp, rtsps or file";
    } else {
        path = url;
    }
    if (path.empty()) return "'" + url + "' names no file";
    const std::string unreadable = UnreadableFile(path);
    if (!unreadable.empty()) return "'" + path + "': " + unreadable;
    // The explicit prefix makes libavformat use its file protocol, so a name with a colon, such as
    // "gate:1.mp4", is not taken for a protocol called "gate".
    settings->input = "file:" + path;
    settings->isFile = true;
    return std::string();
}

}  // namespace

SettingsFile ReadSettings(const dvr_settings_file &file, const std::string &defaultName) {
    SettingsFile result;
    Settings &settings = result.settings;
    const std::string path = file.path;
    auto problem = [&](const std::string &key, const std::string &text) {
        result.problems.push_back(path + ": key " + key + ": " + text);
    };

    if (!file.text) {
        result.problems.push_back(std::string(file.message) + ": key id unknown, not loading");
        return result;
    }
    TiXmlDocument document;
    document.Parse(file.text);
    if (document.Error()) {
        const std::string where = document.ErrorRow() > 0 ? " at line " + std::to_string(document.ErrorRow()) : "";
        std::string description = document.ErrorDesc();
        if (!description.empty() && description.back() == '.') description.pop_back();
        result.problems.push_back(path + ": bad XML" + where + ": " + description + "; key id unknown, not loading");
        return result;
    }
    const TiXmlElement *root = document.RootElement();
    if (!root || root->ValueStr() != "camera") {
        result.problems.push_back(path + ": the root element is <" + (root ? root->ValueStr() : std::string()) +
                                  ">, not <camera>; key id unknown, not loading");
        return result;
    }

    const char *id = root->Attribute("id");
    if (!id) {
        problem("id", "missing (the plugin identifier, e.g. id=\"0x00A10000\"); not loading");
        return result;
    }
    if (!ParseId(id, &settings.id) || settings.id == 0 || settings.id == 0x80000000u) {
        problem("id", std::string("'") + id + "' is not a plugin identifier (a number other than 0 and "
                                              "0x80000000, e.g. 0x00A10000); not loading");
        return result;
    }
    result.idKnown = true;

    for (const TiXmlAttribute *attribute = root->FirstAttribute(); attribute; attribute = attribute->Next())
        if (kKeys.count(attribute->Name()) == 0) problem(attribute->Name(), "unknown key");
    for (const TiXmlNode *child = root->FirstChild(); child; child = child->NextSibling()) {
        if (child->Type() == TiXmlNode::TINYXML_COMMENT) continue;
        result.problems.push_back(path + ": <camera> holds <" + child->ValueStr() +
                                  ">: every setting is an attribute of <camera>");
    }

    settings.name = defaultName;
    if (const char *name = root->Attribute("name")) {
        const std::string value = name;
        if (value.empty() || value.size() > 31 || HasControlCharacters(value))
            problem("name", "'" + value + "' is not 1 to 31 printable characters");
        else
            settings.name = value;
    }

    if (const char *url = root->Attribute("url")) {
        settings.url = url;
        const std::string bad = ParseUrl(settings.url, &settings);
        if (!bad.empty()) problem("url", bad);
    } else {
        problem("url", "missing (the camera's rtsp:// URL or a video file)");
    }

    if (const char *transport = root->Attribute("transport")) {
        const std::string value = transport;
        if (value == "udp") settings.udp = true;
        else if (value != "tcp") problem("transport", "'" + value + "' is not tcp or udp");
    }

    if (const char *timeout = root->Attribute("timeout")) {
        if (!ParseSeconds(timeout, 0.1, 3600, &settings.timeoutSeconds))
            problem("timeout", std::string("'") + timeout + "' is not a number of seconds from 0.1 to 3600");
    }

    if (const char *reconnectMax = root->Attribute("reconnectMax")) {
        if (!ParseSeconds(reconnectMax, 0.5, 3600, &settings.reconnectMaxSeconds))
            problem("reconnectMax", std::string("'") + reconnectMax + "' is not a number of seconds from 0.5 to 3600");
    }

    if (const char *audio = root->Attribute("audio")) {
        const std::string value = audio;
        if (value == "false") settings.audio = false;
        else if (value != "true") problem("audio", "'" + value + "' is not true or false");
    }
    return result;
}

}  // namespace camera

// settings.cpp - see settings.h.
#include "settings.h"

#include <tinyxml.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace web {
namespace {

// Turns the plugin's XML settings text into a SettingsFile: checked values, a list of problems and
// a flag telling that the plugin's id is known. ReadSettings deals first with what makes the id
// unknowable (no text, bad XML, wrong root element, bad id) and returns early there; otherwise it
// hands the root element to a Reader. The Reader writes into that same result and carries on after
// a bad key, so one pass can report several problems. A refused number or address leaves the field
// as it was, so the entry in problems is the only sign of it.
const std::set<std::string> kRootKeys = {"id", "address", "port", "root", "recordings", "maxConnections",
                                         "maxViewers", "viewerBufferBytes", "requestSeconds", "idleSeconds",
                                         "sessionHours", "passwordFile"};
const std::set<std::string> kTlsKeys = {"certFile", "keyFile"};

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// A whole unsigned number, decimal or 0x hexadecimal, no larger than `limit`.
bool ParseNumber(const std::string &text, unsigned long long limit, unsigned long long *value) {
    // The first character must be a digit because strtoull itself would accept leading blanks and
    // a sign, and would turn "-1" into a huge number.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (text.find_first_not_of(digits, hex ? 2 : 0) != std::string::npos || (hex && text.size() == 2)) return false;
    errno = 0;
    char *end = nullptr;
    // The base is given outright, so a leading zero doesn't mean octal: "010" is 10. A number too
    // large for the type sets errno, which is why errno is cleared first.
    const unsigned long long number = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || number > limit) return false;
    *value = number;
    return true;
}

// A byte count with an optional K or M suffix (1024, 1048576).
bool ParseBytes(std::string text, unsigned long long *value) {
    unsigned long long factor = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
        factor = text.back() == 'K' ? 1ull << 10 : 1ull << 20;
        text.pop_back();
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long number = 0;
    // With the number held to 2^30 and the factor to 2^20, the product is at most 2^50 and can't
    // overflow.
    if (!ParseNumber(text, 1ull << 30, &number)) return false;
    *value = number * factor;
    return true;
}

// Returns why the path can't be used, or "" when it can. stat follows symbolic links, so a link to
// a regular file passes as one. A folder needs both read (to list it) and execute (to reach what
// is inside).
std::string Unreadable(const std::string &path, bool folder) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return folder ? "not a folder" : "not a regular file";
    if (::access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) return std::strerror(errno);
    return std::string();
}

// The cast matters where char is signed: without it the bytes of UTF-8 letters, 0x80 and up, would
// be negative and count as control characters.
bool HasControlCharacters(const std::string &text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Holds a reference to the SettingsFile, which must outlive it.
class Reader {
public:
    Reader(const std::string &path, SettingsFile &out) : path_(path), out_(out) {}

    void Problem(const std::string &key, const std::string &text) { out_.problems.push_back(path_ + ": " + key + ": " + text); }

    // A key that Read handles must also be in the set passed here, or using it is reported as
    // unknown. The match is case-sensitive.
    void UnknownKeys(const TiXmlElement &element, const std::set<std::string> &known, const std::string &prefix) {
        for (const TiXmlAttribute *attribute = element.FirstAttribute(); attribute; attribute = attribute->Next())
            if (known.count(attribute->Name()) == 0) Problem(prefix + attribute->Name(), "unknown key");
    }

    // An absent attribute leaves the target alone. `high` must fit in T, as the cast doesn't
    // check. For port, "0x1F90" stores 8080, while "70000" adds a problem and stores nothing.
    template <typename T>
    void Whole(const TiXmlElement &element, const char *name, unsigned long long low, unsigned long long high,
               const std::string &what, T *target) {
        const char *text = element.Attribute(name);
        if (!text) return;
        unsigned long long number = 0;
        if (!ParseNumber(text, high, &number) || number < low) return Problem(name, Quoted(text) + " is not " + what);
        *target = static_cast<T>(number);
    }

    // Returns "" both for an absent attribute, without a problem, and for an unusable one, with a
    // problem; a caller that requires the key must test for its presence itself. `name` is looked
    // up in the element, `key` is what the message shows.
    std::string Path(const TiXmlElement &element, const char *name, const std::string &key, bool folder) {
        const char *text = element.Attribute(name);
        if (!text) return std::string();
        if (!*text || HasControlCharacters(text)) {
            Problem(key, Quoted(text) + ": give a " + (folder ? "folder" : "file"));
            return std::string();
        }
        const std::string bad = Unreadable(text, folder);
        if (!bad.empty()) {
            Problem(key, Quoted(text) + ": " + bad);
            return std::string();
        }
        return text;
    }

    void Read(const TiXmlElement &root, const std::string &defaultRoot) {
        Settings &settings = out_.settings;
        UnknownKeys(root, kRootKeys, "");
        if (const char *address = root.Attribute("address")) {
            in_addr v4{};
            in6_addr v6{};
            if (::inet_pton(AF_INET, address, &v4) == 1) {
                settings.address = address;
                settings.loopback = (ntohl(v4.s_addr) >> 24) == 127;
            } else if (::inet_pton(AF_INET6, address, &v6) == 1) {
                settings.address = address;
                settings.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
            } else {
                Problem("address", Quoted(address) + " is not an IPv4 or IPv6 address (e.g. 127.0.0.1, 0.0.0.0, ::)");
            }
        }
        Whole(root, "port", 0, 65535, "a port from 0 (any free one) to 65535", &settings.port);
        Whole(root, "maxConnections", 1, 4096, "a number from 1 to 4096", &settings.maxConnections);
        Whole(root, "maxViewers", 1, 1024, "a number from 1 to 1024", &settings.maxViewers);
        Whole(root, "requestSeconds", 1, 300, "a number of seconds from 1 to 300", &settings.requestSeconds);
        Whole(root, "idleSeconds", 1, 3600, "a number of seconds from 1 to 3600", &settings.idleSeconds);
        Whole(root, "sessionHours", 1, 8760, "a number of hours from 1 to 8760", &settings.sessionHours);
        if (const char *text = root.Attribute("viewerBufferBytes")) {
            unsigned long long bytes = 0;
            // Both ends are included: "256K" and "64M" pass, "65M" doesn't.
            if (!ParseBytes(text, &bytes) || bytes < (256ull << 10) || bytes > (64ull << 20))
                Problem("viewerBufferBytes", Quoted(text) + " is not a size from 256K to 64M");
            else
                settings.viewerBufferBytes = bytes;
        }
        // Only the text is checked; whether the folder exists or can be read isn't tested here,
        // unlike root.
        if (const char *text = root.Attribute("recordings")) {
            if (!*text || HasControlCharacters(text)) Problem("recordings", Quoted(text) + ": give a folder");
            else settings.recordings = text;
        }
        // The default folder is tried only when the attribute is absent. A root that is given but
        // unusable is a problem, not a reason to fall back.
        if (root.Attribute("root")) {
            settings.root = Path(root, "root", "root", true);
        } else if (Unreadable(defaultRoot, true).empty()) {
            settings.root = defaultRoot;
        } else {
            Problem("root", "missing, and no pages at " + defaultRoot + " (give the folder of the web pages)");
        }
        settings.passwordFile = Path(root, "passwordFile", "passwordFile", false);
        int tlsCount = 0;
        for (const TiXmlElement *element = root.FirstChildElement(); element; element = element->NextSiblingElement()) {
            const std::string name = element->ValueStr();
            if (name != "tls") {
                Problem(name, "unknown element <" + name + "> (known: <tls>)");
                continue;
            }
            // The first <tls> stands; a later one is reported and its attributes aren't read.
            if (++tlsCount > 1) {
                Problem("tls", "given twice");
                continue;
            }
            UnknownKeys(*element, kTlsKeys, "tls.");
            settings.tls = true;
            // Path is silent about an absent attribute, so the two required ones are tested here.
            // An empty one is present and gets its problem from Path.
            if (!element->Attribute("certFile")) Problem("tls.certFile", "missing (the server's certificate chain, PEM)");
            if (!element->Attribute("keyFile")) Problem("tls.keyFile", "missing (the server's private key, PEM)");
            settings.certFile = Path(*element, "certFile", "tls.certFile", false);
            settings.keyFile = Path(*element, "keyFile", "tls.keyFile", false);
        }
        // Must come after the address and <tls> have been read. It tests that passwordFile was
        // given, not that it is usable: a bad path already has its own problem from Path.
        if (!settings.loopback && (!settings.tls || !root.Attribute("passwordFile")))
            Problem("address", Quoted(settings.address) +
                                   " is not a loopback address: serving it needs <tls certFile=... keyFile=.../> and "
                                   "passwordFile (who may log in)");
    }

private:
    std::string path_;
    SettingsFile &out_;
};

}  // namespace

SettingsFile ReadSettings(const dvr_settings_file &file, const std::string &defaultRoot) {
    SettingsFile result;
    const std::string path = file.path;
    if (!file.text) {
        // An empty element goes through the same Read, so the default page folder is still checked
        // and the rules on the address still apply. Any other read error ends with the id unknown.
        if (file.error == ENOENT) {  // no file: every key has its default
            result.idKnown = true;
            Reader reader(path, result);
            TiXmlElement empty("web");
            reader.Read(empty, defaultRoot);
            return result;
        }
        result.problems.push_back(std::string(file.message) + ": id unknown, not loading");
        return result;
    }
    TiXmlDocument document;
    document.Parse(file.text);
    if (document.Error()) {
        const std::string where = document.ErrorRow() > 0 ? " at line " + std::to_string(document.ErrorRow()) : "";
        result.problems.push_back(path + ": bad XML" + where + ": " + document.ErrorDesc() + "; id unknown, not loading");
        return result;
    }
    const TiXmlElement *root = document.RootElement();
    if (!root || root->ValueStr() != "web") {
        result.problems.push_back(path + ": the root element is <" + (root ? root->ValueStr() : std::string()) +
                                  ">, not <web>; id unknown, not loading");
        return result;
    }
    if (const char *id = root->Attribute("id")) {
        unsigned long long number = 0;
        // The limit keeps the number within 32 bits, so the cast below loses nothing.
        if (!ParseNumber(id, 0xFFFFFFFFull, &number) || number == 0 || number == 0x80000000ull) {
            result.problems.push_back(path + ": id: " + Quoted(id) +
                                      " is not a plugin identifier (a number other than 0 and 0x80000000, e.g. "
                                      "0x00D10000); not loading");
            return result;
        }
        result.settings.id = static_cast<uint32_t>(number);
    }
    // Set before the other keys are read, so problems found by Read don't make the id unknown.
    // Without an id attribute, the id already in Settings stays.
    result.idKnown = true;
    Reader reader(path, result);
    reader.Read(*root, defaultRoot);
    return result;
}

}  // namespace web

// settings.cpp - see settings.h.
#include "settings.h"

#include <mosquitto.h>
#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace mqtt {
namespace {

// Turns the XML text of the bridge's configuration into a SettingsFile: the values, whether the id
// is known, and a list of problems. ReadSettings checks the text, the root element and the id, and
// gives up at the first failure there. After that a Reader goes through the attributes and child
// elements and carries on past bad values, so one pass gathers the problems of the whole file. The
// order inside Read matters: the default clientId needs the id, the default prefix needs the final
// clientId, and the default port depends on whether <tls> was there.
const std::set<std::string> kRootKeys = {"id", "clientId", "host", "port", "keepAlive", "prefix",
                                         "username", "passwordFile", "logLevel", "maxPayload",
                                         "bufferMessages", "bufferBytes", "requestRate", "requestTimeout", "statistics",
                                         "json", "stateSeconds", "eventFormat", "commands"};
// These sets serve only to report unknown keys; the reading code names its attributes itself. A
// new setting needs its name in both places, or it is read and still reported as unknown.
const std::set<std::string> kTlsKeys = {"caFile", "certFile", "keyFile", "verify"};
const std::set<std::string> kQosKeys = {"status", "state", "log", "event", "reply"};
const std::set<std::string> kExpiryKeys = {"log", "event", "reply"};
const std::set<std::string> kDiscoveryKeys = {"prefix"};
const std::set<std::string> kEventsKeys = {"class", "types", "video"};
const std::set<std::string> kRequestKeys = {"type", "class"};

// A whole string as an unsigned number no larger than `limit`: decimal, or
// hexadecimal after 0x. Nothing before or after it.
bool ParseNumber(const std::string &text, unsigned long long limit, unsigned long long *value) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character must be a digit. The letters a to f pass here but fail the decimal test
    // below, as they have no 0x before them.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    // The base is chosen here rather than left to strtoull, whose automatic choice would read
    // "010" as octal 8; here it is 10.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!hex && text.find_first_not_of("0123456789") != std::string::npos) return false;
    if (hex && (text.size() == 2 || !std::isxdigit(static_cast<unsigned char>(text[2])))) return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // errno catches a number too large for the type, and *end catches trailing text, as in
    // "0x12z". On failure *value is not touched.
    if (errno != 0 || *end != '\0' || number > limit) return false;
    *value = number;
    return true;
}

// A byte count with an optional K or M suffix (1024 and 1048576).
bool ParseBytes(std::string text, unsigned long long *value) {
    // "64K" gives factor 1024, the text "64" and the result 65536. A lone "K" leaves an empty
    // text, which ParseNumber refuses.
    unsigned long long factor = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) factor = 1ull << 10;
    else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) factor = 1ull << 20;
    if (factor != 1) text.pop_back();
    // Byte counts are decimal only: this keeps out the 0x form that ParseNumber would accept.
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long number = 0;
    // The limit keeps the product in range: 2^40 times the largest factor, 2^20, is 2^60, which
    // fits in 64 bits. The limits of the setting itself are tested by the caller, after the
    // multiplication.
    if (!ParseNumber(text, 1ull << 40, &number)) return false;
    *value = number * factor;
    return true;
}

// Bytes from 0x80 up pass, so UTF-8 text gets through. The cast matters where char is signed: such
// bytes would be negative there and count as below 0x20.
bool HasControlCharacters(const std::string &text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// Why the file at `path` cannot be read, or "".
std::string Unreadable(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    // A directory can pass the access test below, so the file type is tested on its own. stat
    // follows symbolic links, so a link to a regular file is accepted.
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return std::string();
}

// Text for the problem messages; it must list the same bits as kBits in RoutingIndex, which makes
// the decision.
std::string ClassList() { return "0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80 or 0x400"; }

// Fills the settings and the problems of one SettingsFile, which it holds by reference and which
// must outlive it. Its methods report through Problem and return normally, so the reading goes on
// after a bad value.
class Reader {
public:
    Reader(const std::string &path, SettingsFile &out) : path_(path), out_(out) {}

    void Problem(const std::string &key, const std::string &text) { out_.problems.push_back(path_ + ": " + key + ": " + text); }

    // Unknown attributes of `element`, each named `prefix` + its name.
    void UnknownKeys(const TiXmlElement &element, const std::set<std::string> &known, const std::string &prefix) {
        // `prefix` gives the message the full name of the key: an attribute "foo" of <tls> is
        // reported as "tls.foo", one of the root as plain "foo".
        for (const TiXmlAttribute *attribute = element.FirstAttribute(); attribute; attribute = attribute->Next())
            if (known.count(attribute->Name()) == 0) Problem(prefix + attribute->Name(), "unknown key");
    }

    // An unsigned number from `low` to `high`; false when absent.
    bool Number(const TiXmlElement &element, const char *name, const std::string &key, unsigned long long low,
                unsigned long long high, const std::string &what, unsigned long long *value) {
        // An absent attribute and a bad one both return false, but only the bad one is reported. A
        // caller for which the attribute is required has to test for its absence first.
        const char *text = element.Attribute(name);
        if (!text) return false;
        unsigned long long number = 0;
        // ParseNumber applies the upper limit, so only `low` is left to test; `number` is looked
        // at only when the parsing succeeded.
        if (!ParseNumber(text, high, &number) || number < low) {
            Problem(key, Quoted(text) + " is not " + what);
            return false;
        }
        *value = number;
        return true;
    }

    template <typename T>
    void Whole(const TiXmlElement &element, const char *name, unsigned long long low, unsigned long long high,
               const std::string &what, T *target) {
        unsigned long long number = 0;
        // The target is written only for a good value and otherwise keeps its default. `high` must
        // fit in T, since the cast does not check.
        if (Number(element, name, name, low, high, what, &number)) *target = static_cast<T>(number);
    }

    template <typename T>
    void Bytes(const TiXmlElement &element, const char *name, unsigned long long low, unsigned long long high,
               const std::string &what, T *target) {
        const char *text = element.Attribute(name);
        if (!text) return;
        unsigned long long number = 0;
        // The range applies to the product, not to the digits: with a limit of 16M, "17M" becomes
        // 17825792, which is over 16777216 and is refused.
        if (!ParseBytes(text, &number) || number < low || number > high) {
            Problem(name, Quoted(text) + " is not " + what);
            return;
        }
        *target = static_cast<T>(number);
    }

    // A routing class bit; false (with a problem) otherwise.
    bool ClassBit(const char *text, const std::string &key, uint32_t *value) {
        unsigned long long number = 0;
        // Exactly one of the known bits is accepted: 0x3 combines two of them, RoutingIndex
        // returns -1 for it, and it is refused.
        if (!ParseNumber(text, 0xFFFFFFFFull, &number) || RoutingIndex(static_cast<uint32_t>(number)) < 0) {
            Problem(key, Quoted(text) + " is not a routing class bit (" + ClassList() + ")");
            return false;
        }
        *value = static_cast<uint32_t>(number);
        return true;
    }

    // A file path that must be readable; "" (with a problem) otherwise.
    std::string File(const TiXmlElement &element, const char *name, const std::string &key) {
        const char *text = element.Attribute(name);
        if (!text) return std::string();
        if (!*text) {
            Problem(key, "empty; give a file name");
            return std::string();
        }
        // This tests the file without keeping it open, so whoever opens it later still has to
        // handle a failure.
        const std::string bad = Unreadable(text);
        if (!bad.empty()) {
            Problem(key, Quoted(text) + ": " + bad);
            return std::string();
        }
        return text;
    }

    void Tls(const TiXmlElement &element) {
        Settings &settings = out_.settings;
        UnknownKeys(element, kTlsKeys, "tls.");
        // The element alone turns TLS on, even when its attributes have problems. Read looks at
        // this flag afterwards to choose the default port.
        settings.tls = true;
        if (!element.Attribute("caFile")) Problem("tls.caFile", "missing (the broker's CA certificate file)");
        settings.caFile = File(element, "caFile", "tls.caFile");
        // The pair is judged by which attributes are present, not by what File returns, so an
        // unreadable key file is reported as unreadable and not also as missing.
        const bool cert = element.Attribute("certFile") != nullptr, key = element.Attribute("keyFile") != nullptr;
        if (cert != key)
            Problem(cert ? "tls.keyFile" : "tls.certFile", "missing: certFile and keyFile go together");
        settings.certFile = File(element, "certFile", "tls.certFile");
        settings.keyFile = File(element, "keyFile", "tls.keyFile");
        if (const char *verify = element.Attribute("verify")) {
            const std::string value = verify;
            // Verification is turned off by exactly "0". Another value than 0 or 1 is reported and
            // leaves the setting as it was.
            if (value == "0") settings.verify = false;
            else if (value != "1") Problem("tls.verify", Quoted(value) + " is not 0 or 1");
        }
    }

    void Qos(const TiXmlElement &element) {
        Settings &settings = out_.settings;
        UnknownKeys(element, kQosKeys, "qos.");
        // Pairs each attribute with the field it fills, so one loop covers them. A name added here
        // belongs in kQosKeys too.
        const std::pair<const char *, int *> keys[] = {{"status", &settings.qosStatus}, {"state", &settings.qosState},
                                                       {"log", &settings.qosLog}, {"event", &settings.qosEvent},
                                                       {"reply", &settings.qosReply}};
        for (const auto &key : keys) {
            unsigned long long number = 0;
            if (Number(element, key.first, std::string("qos.") + key.first, 0, 2, "a QoS (0, 1 or 2)", &number))
                *key.second = static_cast<int>(number);
        }
    }

    void Expiry(const TiXmlElement &element) {
        Settings &settings = out_.settings;
        UnknownKeys(element, kExpiryKeys, "expiry.");
        const std::pair<const char *, uint32_t *> keys[] = {
            {"log", &settings.expiryLog}, {"event", &settings.expiryEvent}, {"reply", &settings.expiryReply}};
        for (const auto &key : keys) {
            unsigned long long number = 0;
            // The upper limit is the largest 32-bit value, so the cast to uint32_t below loses
            // nothing.
            if (Number(element, key.first, std::string("expiry.") + key.first, 0, 0xFFFFFFFFull,
                       "a number of seconds (0: none)", &number))
                *key.second = static_cast<uint32_t>(number);
        }
    }

    void Discovery(const TiXmlElement &element) {
        Settings &settings = out_.settings;
        UnknownKeys(element, kDiscoveryKeys, "discovery.");
        // An empty <discovery/> is enough to turn discovery on; a refused prefix is reported and
        // the default prefix stays.
        settings.discovery = true;
        if (const char *text = element.Attribute("prefix")) {
            const std::string value = text;
            // The empty test comes first because front() and back() need at least one character.
            // The library's check refuses the wildcards + and #; the other tests keep out empty
            // levels, such as the one in "a//b", and topics starting with $, which MQTT sets apart
            // for the server's own use.
            if (value.empty() || value.size() > 256 || value.front() == '/' || value.back() == '/' ||
                value.front() == '$' || HasControlCharacters(value) || value.find("//") != std::string::npos ||
                mosquitto_pub_topic_check2(value.c_str(), value.size()) != MOSQ_ERR_SUCCESS)
                Problem("discovery.prefix", Quoted(value) + " is not a topic prefix (levels without + or #, not "
                                                            "starting with $ or /, not ending with /)");
            else
                settings.discoveryPrefix = value;
        }
    }

    // 0 or 1.
    void Flag(const TiXmlElement &element, const char *name, bool *target) {
        const char *text = element.Attribute(name);
        if (!text) return;
        const std::string value = text;
        if (value == "0" || value == "1") *target = value == "1";
        else Problem(name, Quoted(value) + " is not 0 or 1");
    }

    void Events(const TiXmlElement &element) {
        UnknownKeys(element, kEventsKeys, "events.");
        EventSelection selection;
        // Becomes false at the first problem, but the checks go on, so that one reading reports
        // everything wrong with the element. The selection is added only if it is still true at
        // the end.
        bool good = true;
        const char *classText = element.Attribute("class");
        if (!classText) {
            Problem("events.class", "missing (a routing class bit: " + ClassList() + ")");
            good = false;
        } else {
            good = ClassBit(classText, "events.class", &selection.classBit) && good;
        }
        unsigned long long types = 0;
        // Absence is tested here because Number returns false for it without a message.
        if (!element.Attribute("types")) {
            Problem("events.types", "missing (the mask of event types, e.g. 0x00FFFFFF)");
            good = false;
        } else if (!Number(element, "types", "events.types", 0, 0xFFFFFFFFull, "a 32-bit mask", &types)) {
            good = false;
        }
        selection.types = static_cast<uint32_t>(types);
        if (const char *video = element.Attribute("video")) {
            const std::string value = video;
            if (value == "1") selection.video = true;
            else if (value != "0") {
                Problem("events.video", Quoted(value) + " is not 0 or 1");
                good = false;
            }
        }
        // Looks at `good` so that classBit is compared only once the class has been read; a
        // missing or bad class would otherwise bring a second, misleading problem.
        if (selection.video && good && selection.classBit != 0x1) {
            Problem("events.video", "video=\"1\" needs class=\"0x1\" (video units travel on class 0x1)");
            good = false;
        }
        if (good) out_.settings.events.push_back(selection);
    }

    void Request(const TiXmlElement &element) {
        UnknownKeys(element, kRequestKeys, "request.");
        RequestType request;
        unsigned long long type = 0;
        bool good = true;
        if (!element.Attribute("type")) {
            Problem("request.type", "missing (the request type, e.g. 0x00000200)");
            good = false;
        } else if (!Number(element, "type", "request.type", 0, 0xFFFFFFFFull, "a 32-bit request type", &type)) {
            good = false;
        }
        request.type = static_cast<uint32_t>(type);
        // ClassBit stands before && so that it runs, and reports a bad class, even when the type
        // has already failed. Without the attribute, classBit keeps the default of RequestType.
        if (const char *classText = element.Attribute("class")) good = ClassBit(classText, "request.class", &request.classBit) && good;
        if (!good) return;
        // Compares the parsed numbers, so "0x200" and "512" with the same class count as the same
        // request. The same type on two different classes is allowed.
        for (const RequestType &other : out_.settings.requests)
            if (other.type == request.type && other.classBit == request.classBit) {
                Problem("request.type", "type " + std::string(element.Attribute("type")) + " is listed twice");
                return;
            }
        out_.settings.requests.push_back(request);
    }

    void Read(const TiXmlElement &root);

private:
    std::string path_;
    SettingsFile &out_;
};

// Reads the root's attributes first, then the child elements, then settles the port and the topic
// prefix, which depend on what came before. settings.id must already be set.
void Reader::Read(const TiXmlElement &root) {
    Settings &settings = out_.settings;
    UnknownKeys(root, kRootKeys, "");

    // "dvr-", eight hexadecimal digits and the closing zero take 13 bytes. The id 0x00C10000 gives
    // "dvr-00C10000", which stays if the clientId attribute is absent or refused.
    char defaultId[16];
    std::snprintf(defaultId, sizeof defaultId, "dvr-%08X", static_cast<unsigned>(settings.id));
    settings.clientId = defaultId;
    if (const char *text = root.Attribute("clientId")) {
        const std::string value = text;
        if (value.empty() || value.size() > 256 || HasControlCharacters(value) ||
            mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) != MOSQ_ERR_SUCCESS)
            Problem("clientId", Quoted(value) + " is not a client identifier (1 to 256 printable UTF-8 bytes)");
        else
            settings.clientId = value;
    }

    if (const char *text = root.Attribute("host")) {
        const std::string value = text;
        if (value.empty() || value.size() > 253 || HasControlCharacters(value) || value.find(' ') != std::string::npos)
            Problem("host", Quoted(value) + " is not a host name or address");
        else
            settings.host = value;
    }

    // Set only for a valid port; it tells the end of this method whether the TLS default may
    // replace the port.
    bool portGiven = false;
    unsigned long long number = 0;
    if (Number(root, "port", "port", 1, 65535, "a port (1 to 65535)", &number)) {
        settings.port = static_cast<int>(number);
        portGiven = true;
    }
    Whole(root, "keepAlive", 5, 3600, "a number of seconds from 5 to 3600", &settings.keepAlive);
    Whole(root, "logLevel", 1, 100, "a log level from 1 to 100", &settings.logLevel);
    Bytes(root, "maxPayload", 1, 16u << 20, "a size from 1 to 16M (suffixes K and M)", &settings.maxPayload);
    Whole(root, "bufferMessages", 1, 1000000, "a number of messages from 1 to 1000000", &settings.bufferMessages);
    Bytes(root, "bufferBytes", 64u << 10, 256u << 20, "a size from 64K to 256M (suffixes K and M)", &settings.bufferBytes);
    Whole(root, "requestRate", 1, 1000, "a number of requests per second from 1 to 1000", &settings.requestRate);
    Whole(root, "requestTimeout", 1, 600, "a number of seconds from 1 to 600", &settings.requestTimeout);
    Whole(root, "statistics", 0, 86400, "a number of seconds from 0 (never) to 86400", &settings.statisticsSeconds);
    Flag(root, "json", &settings.jsonState);
    Whole(root, "stateSeconds", 1, 3600, "a number of seconds from 1 to 3600", &settings.stateSeconds);
    Flag(root, "commands", &settings.commands);
    if (const char *text = root.Attribute("eventFormat")) {
        const std::string value = text;
        if (value == "raw" || value == "json" || value == "both") {
            // "raw" sets only rawEvents, "json" only jsonEvents, and "both" passes both
            // comparisons and sets the two.
            settings.rawEvents = value != "json";
            settings.jsonEvents = value != "raw";
        } else {
            Problem("eventFormat", Quoted(value) + " is not raw, json or both");
        }
    }

    if (const char *text = root.Attribute("username")) {
        const std::string value = text;
        // 65535 bytes is the most an MQTT string can hold, as its length travels in two bytes. The
        // password below has the same limit.
        if (value.empty() || value.size() > 65535 || HasControlCharacters(value) ||
            mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) != MOSQ_ERR_SUCCESS)
            Problem("username", Quoted(value) + " is not a user name (printable UTF-8)");
        else {
            settings.username = value;
            settings.hasUsername = true;
        }
    }
    const std::string passwordFile = File(root, "passwordFile", "passwordFile");
    // An empty name means that the attribute was absent or that File has already reported it, so
    // there is nothing to add here.
    if (!passwordFile.empty()) {
        std::ifstream file(passwordFile, std::ios::binary);
        std::string line;
        if (!file) {
            Problem("passwordFile", Quoted(passwordFile) + ": " + std::strerror(errno));
        } else {
            // Only the first line counts. getline removes the newline and the next line removes
            // the '\r' of a file with Windows line ends; blanks stay part of the password. An
            // empty first line gives an empty password, with hasPassword set.
            std::getline(file, line);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > 65535) {
                Problem("passwordFile", Quoted(passwordFile) + ": the password is longer than 65535 bytes");
            } else {
                settings.password = line;
                settings.hasPassword = true;
            }
        }
    }

    // The first element of a kind is applied and the later ones are ignored. Testing for == 2
    // reports the repetition once, however many follow. <events> and <request> may be repeated and
    // have no counter.
    int tlsCount = 0, qosCount = 0, expiryCount = 0, discoveryCount = 0;
    for (const TiXmlNode *child = root.FirstChild(); child; child = child->NextSibling()) {
        if (child->Type() == TiXmlNode::TINYXML_COMMENT) continue;
        const TiXmlElement *element = child->ToElement();
        // ToElement returns null for a node that is not an element, such as text between the
        // elements. It is reported, and the reading goes on with the next node.
        if (!element) {
            Problem("<mqtt>", "holds text; every setting is an attribute or one of <tls>, <qos>, <expiry>, <discovery>, <events>, "
                            "<request>");
            continue;
        }
        const std::string name = element->ValueStr();
        // The attributes are still read after this problem. A comment inside the element counts as
        // content too; comments are skipped only directly under the root.
        if (element->FirstChild()) Problem(name, "<" + name + "> holds content; its settings are attributes");
        if (name == "tls") {
            if (++tlsCount == 2) Problem("tls", "given twice");
            else if (tlsCount == 1) Tls(*element);
        } else if (name == "qos") {
            if (++qosCount == 2) Problem("qos", "given twice");
            else if (qosCount == 1) Qos(*element);
        } else if (name == "expiry") {
            if (++expiryCount == 2) Problem("expiry", "given twice");
            else if (expiryCount == 1) Expiry(*element);
        } else if (name == "discovery") {
            if (++discoveryCount == 2) Problem("discovery", "given twice");
            else if (discoveryCount == 1) Discovery(*element);
        } else if (name == "events") {
            Events(*element);
        } else if (name == "request") {
            Request(*element);
        } else {
            Problem(name, "unknown element <" + name + "> (known: <tls>, <qos>, <expiry>, <discovery>, <events>, <request>)");
        }
    }
    // 8883 is the registered port for MQTT over TLS. This waits until after the loop because <tls>
    // is known only then. A refused port counts as not given, so it is replaced as well.
    if (settings.tls && !portGiven) settings.port = 8883;

    // The default is stored first and remains if the prefix attribute is refused. It uses the
    // final clientId, given or generated.
    settings.prefix = "dvr/" + settings.clientId;
    const char *prefixText = root.Attribute("prefix");
    const std::string prefix = prefixText ? prefixText : settings.prefix;
    // The default goes through the same checks, since a clientId may hold characters a topic may
    // not: "a+b" passes as a clientId, but "dvr/a+b" is refused, and this key points the reader to
    // the cause.
    const std::string key = prefixText ? "prefix" : "prefix (from clientId)";
    if (prefix.empty() || prefix.size() > 1024 || prefix.front() == '/' || prefix.back() == '/' ||
        prefix.front() == '$' || HasControlCharacters(prefix) || prefix.find("//") != std::string::npos ||
        mosquitto_pub_topic_check2(prefix.c_str(), prefix.size()) != MOSQ_ERR_SUCCESS)
        Problem(key, Quoted(prefix) + " is not a topic prefix (levels without + or #, not starting with $ or /, "
                                      "not ending with /)");
    else
        settings.prefix = prefix;
}

}  // namespace

// Returns the position of the bit in kBits, 0 to 8, or -1 when the value is not exactly one of
// them. The positions do not follow the bit numbers to the end: 0x80 gives 7 and 0x400 gives 8,
// while 0x100 and 0x200 give -1.
int RoutingIndex(uint32_t classBit) {
    static const uint32_t kBits[9] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};
    for (int i = 0; i < 9; ++i)
        if (kBits[i] == classBit) return i;
    return -1;
}

// Problems found before the id is accepted end the reading at once, and their messages say that
// the file is not loaded. Later ones are only collected, with idKnown true, so the caller has to
// look at both idKnown and problems.
SettingsFile ReadSettings(const dvr_settings_file &file) {
    SettingsFile result;
    const std::string path = file.path;
    if (!file.text) {
        result.problems.push_back(std::string(file.message) + ": id unknown, not loading");
        return result;
    }
    TiXmlDocument document;
    document.Parse(file.text);
    if (document.Error()) {
        const std::string where = document.ErrorRow() > 0 ? " at line " + std::to_string(document.ErrorRow()) : "";
        std::string description = document.ErrorDesc();
        // The message goes on with a semicolon after the description, so a closing full stop is
        // removed.
        if (!description.empty() && description.back() == '.') description.pop_back();
        result.problems.push_back(path + ": bad XML" + where + ": " + description + "; id unknown, not loading");
        return result;
    }
    const TiXmlElement *root = document.RootElement();
    // A text without an element has no root; the null test comes first, and the message then shows
    // "<>".
    if (!root || root->ValueStr() != "mqtt") {
        result.problems.push_back(path + ": the root element is <" + (root ? root->ValueStr() : std::string()) +
                                  ">, not <mqtt>; id unknown, not loading");
        return result;
    }
    const char *id = root->Attribute("id");
    if (!id) {
        result.problems.push_back(path + ": id: missing (the plugin identifier, e.g. id=\"0x00C10000\"); not loading");
        return result;
    }
    unsigned long long number = 0;
    if (!ParseNumber(id, 0xFFFFFFFFull, &number) || number == 0 || number == 0x80000000ull) {
        result.problems.push_back(path + ": id: " + Quoted(id) +
                                  " is not a plugin identifier (a number other than 0 and 0x80000000, e.g. "
                                  "0x00C10000); not loading");
        return result;
    }
    // Set before the Reader runs: Read builds the default clientId from settings.id, and problems
    // it finds must not make the id look unknown.
    result.idKnown = true;
    result.settings.id = static_cast<uint32_t>(number);
    Reader reader(path, result);
    reader.Read(*root);
    return result;
}

}  // namespace mqtt

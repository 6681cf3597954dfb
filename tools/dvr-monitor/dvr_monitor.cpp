// dvr_monitor.cpp - dvr-monitor, the client of the bus monitor plugin
// busmon.so (docs/bus-monitor.md): shows the events on the bus as they pass,
// filtered, as text or JSON; writes and reads captures; shows a table per
// source (--top) and the core's per-plugin statistics (--stats).
//
// One thread. The connection is read with poll() so that --seconds and the
// --top refresh keep their times when the bus is quiet.
#include "wire.h"
#include "routing_words.h"

#include <dvrcore/plugin_abi.h>
#include <dvrcore/statistics.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace w = busmon::wire;
using Clock = std::chrono::steady_clock;

// The option texts here restate what ParseArgs accepts and the defaults set in Options (16 hex
// bytes, 160 characters), so a change to either has to be made here too.
const char kUsage[] =
    "usage: dvr-monitor [options]\n"
    "Shows what passes on the bus of a running dvrcore, through its bus monitor plugin busmon.so.\n"
    "\n"
    "  --socket PATH     the plugin's socket (default ./busmon.sock, in the core's working directory)\n"
    "  --read FILE       show a capture written with --capture instead of connecting\n"
    "  --capture FILE    also write the events shown to FILE (the capture format of\n"
    "                    docs/bus-monitor.md); with --quiet only write them\n"
    "  --quiet           show nothing per event (with --capture)\n"
    "  --json            one JSON object per line (events, drop counts, --stats rows)\n"
    "  --top             a table per source, refreshed every second: events and bytes\n"
    "                    per second, and the core's refusals of what it raised, by result\n"
    "  --stats           the core's per-plugin statistics as a table, then exit\n"
    "  --class C         only events whose class has a bit of C (a number or a name such as\n"
    "                    LOG, STREAM, ROUTE1; RELEASE, PARENT_MESSAGE and CANCEL are whole words)\n"
    "  --type T          only events whose type has every bit of T (a number or TEXT, XML, CORE)\n"
    "  --source S        only events from S: a plugin's file name (with or without .so),\n"
    "                    core, request, or an identifier such as 0x00D10000\n"
    "  --grep TEXT       only events whose log text or payload contains TEXT\n"
    "  --bytes N         how much of a payload is shown, in both forms: N bytes in hex\n"
    "                    (default 16), or N characters of a payload that is text (default\n"
    "                    160); a log line's text is shown whole\n"
    "  --count N         exit after N events\n"
    "  --seconds N       exit after N seconds\n"
    "  --help            this text\n"
    "  --version         the version of this program\n"
    "Each filter option may be given several times: an event passes when it matches one value\n"
    "of every option given. A payload of printable text (tabs and line ends too), with or\n"
    "without a NUL at its end, is shown as text, in quotes, and in JSON as \"text\" beside\n"
    "\"hex\"; any other payload in hex. Once connected, a line on standard error says so.\n"
    "Exit status: 0, 1 when the plugin cannot be reached or a capture cannot be read, 2 for\n"
    "a bad option.\n";

// Filled once by ParseArgs and only read afterwards. Filter and Session keep a reference to it,
// not a copy, so the object in main has to outlive them. A negative count or seconds means no
// limit.
struct Options {
    std::string socket = "busmon.sock";
    std::string read, capture;
    bool quiet = false, json = false, top = false, stats = false;
    std::vector<uint32_t> classes, types;
    std::vector<std::string> sources, greps;
    size_t hexBytes = 16;    // --bytes, or the defaults
    size_t textBytes = 160;
    long long count = -1;
    double seconds = -1;
};

// One event as DecodeEvent unpacks it. length is the size the payload had on the bus, while
// payload holds just the bytes the plugin sent, so payload.size() may be smaller but not larger;
// DecodeEvent refuses a record that breaks this.
struct Event {
    uint64_t time = 0, sequence = 0;
    uint32_t source = 0, request = 0, eventClass = 0, eventType = 0, level = 0, length = 0;
    uint8_t streamStart = 0;
    std::string payload;  // the captured bytes
};

// One plugin's statistics. raised is indexed by class bucket (0 to 13, named by BucketName) and
// then by result (0 to 5, named by kResultNames): result 0 counts what was accepted, 1 to 5 the
// kinds of refusal.
struct Row {
    uint32_t id = 0;
    std::string name;
    uint64_t raised[14][6] = {};
    uint64_t delivered = 0, deliveredBytes = 0, timedCalls = 0, timedNs = 0, maxNs = 0;
    uint64_t histogram[DVR_STAT_HISTOGRAM] = {};
    uint32_t holding = 0, holdingPeak = 0, worker = 0, reader = 0, requests = 0;
};

// The one thing the signal handler touches. Session::Run looks at it at the top of each turn, and
// a signal that arrives during poll() ends the wait early, so the loop sees it without delay.
volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

void Note(const std::string &text) { std::fprintf(stderr, "dvr-monitor: %s\n", text.c_str()); }

// A bad command line, in one line, as every SDK tool says it.
void BadUsage(const std::string &text) {
    std::fprintf(stderr, "dvr-monitor: %s; try dvr-monitor --help\n", text.c_str());
}

// Accepts a text that is a number from its first character to its last. Base 0 takes decimal, 0x
// hexadecimal and leading-zero octal: "0x10" gives 16, "010" gives 8, and "08" fails because
// parsing stops at the 8.
bool ParseNumber(const std::string &text, unsigned long long *value) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value, so the
    // text has to begin with a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    *value = std::strtoull(text.c_str(), &end, 0);
    // errno catches a value too large for the type, *end anything left over after the digits.
    return !errno && !*end;
}

// A class or type word: a number, or names of plugin_abi.h joined with '|'.
bool ParseWord(const std::string &text, bool isClass, uint32_t *value) {
    unsigned long long number = 0;
    // A number wider than 32 bits falls through to the name lookup, where no name begins with a
    // digit, and so is refused instead of being cut down.
    if (ParseNumber(text, &number) && number <= 0xFFFFFFFFull) {
        *value = static_cast<uint32_t>(number);
        return true;
    }
    static const std::map<std::string, uint32_t> classes = {
        {"STREAM", DVR_CLASS_STREAM}, {"ROUTE0", DVR_CLASS_ROUTE0}, {"ROUTE1", DVR_CLASS_ROUTE1},
        {"MEMORY_STATUS", DVR_CLASS_MEMORY_STATUS}, {"ROUTE2", DVR_CLASS_ROUTE2}, {"ROUTE3", DVR_CLASS_ROUTE3},
        {"ROUTE4", DVR_CLASS_ROUTE4}, {"ROUTE5", DVR_CLASS_ROUTE5}, {"LOG", DVR_CLASS_LOG},
        {"ROUTE7", DVR_CLASS_ROUTE7}, {"CONFIG", DVR_CLASS_CONFIG}, {"ROUTE8", DVR_CLASS_ROUTE8},
        {"RELEASE", DVR_CLASS_RELEASE}, {"PARENT_MESSAGE", DVR_CLASS_PARENT_MESSAGE}, {"CANCEL", DVR_CLASS_CANCEL}};
    static const std::map<std::string, uint32_t> types = {
        {"TEXT", DVR_TYPE_TEXT}, {"XML", DVR_TYPE_XML}, {"CORE", DVR_TYPE_CORE}};
    const auto &names = isClass ? classes : types;
    uint32_t word = 0;
    size_t at = 0;
    // Takes one name per turn and ORs its value in, in either letter case. The condition is <= so
    // that an empty name is looked up too and fails: "LOG|" is refused after LOG is found, and so
    // is an empty text.
    while (at <= text.size()) {
        // find gives npos when no further bar exists; min turns that into the end of the text, and
        // at = bar + 1 then passes the end and stops the loop.
        const size_t bar = std::min(text.find('|', at), text.size());
        std::string name = text.substr(at, bar - at);
        for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto it = names.find(name);
        if (it == names.end()) return false;
        word |= it->second;
        at = bar + 1;
    }
    *value = word;
    return true;
}

// These classes are recognised by the whole word. With any other bit set the word is no longer one
// of them and is treated as an ordinary set of class bits.
bool SpecialClass(uint32_t c) {
    return c == DVR_CLASS_RELEASE || c == DVR_CLASS_PARENT_MESSAGE || c == DVR_CLASS_CANCEL;
}

// The whole-word classes are ruled out because a LOG bit inside such a word is not to be read as a
// class of its own.
bool IsLogLine(const Event &e) { return (e.eventClass & DVR_CLASS_LOG) && (e.eventType & DVR_TYPE_TEXT) && !SpecialClass(e.eventClass); }

// The text ends at the first NUL or, when the payload has none (a snapped line, for instance), at
// the last captured byte. Whatever follows the NUL is left out of the display and of --grep.
std::string LogText(const Event &e) {
    return std::string(e.payload.data(), strnlen(e.payload.data(), e.payload.size()));
}

// Whether the captured payload is text: printable ASCII, tabs and line
// ends, with at most one NUL, at its end (a zero-terminated text).
bool IsText(const Event &e) {
    const std::string &p = e.payload;
    // back() needs at least one byte, here and in PayloadText, which is why PayloadText may only
    // be called once this function has returned true.
    if (p.empty()) return false;
    // Just the last byte may be NUL; one further forward fails the range check below. A payload
    // that is a single NUL counts as text and shows as an empty string.
    const size_t end = p.back() == '\0' ? p.size() - 1 : p.size();
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (!((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r')) return false;
    }
    return true;
}

// The text of a payload that IsText, without its NUL.
std::string PayloadText(const Event &e) { return e.payload.substr(0, e.payload.size() - (e.payload.back() == '\0')); }

std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

class Names {
public:
    // Replaces the whole table instead of merging: an identifier absent from the newest names
    // record loses its old name and falls back to the forms in Of.
    void Set(std::map<uint32_t, std::string> names) { names_.swap(names); }
    // A name from the plugin wins, then come the two built-in words for the reserved identifiers,
    // and last the number in hex, so there is something to show even before the first names
    // record.
    std::string Of(uint32_t id) const {
        const auto it = names_.find(id);
        if (it != names_.end()) return it->second;
        if (id == DVR_SOURCE_CORE) return "core";
        if (id == DVR_SOURCE_REQUEST) return "request";
        return Hex8(id);
    }
    bool Known() const { return !names_.empty(); }

private:
    std::map<uint32_t, std::string> names_;
};

// Values of one option are alternatives, the options themselves are joined by AND, and an option
// that was not given restricts nothing. Names are passed in with each call because the table can
// change while the session runs.
class Filter {
public:
    explicit Filter(const Options &o) : o_(o) {}
    bool Pass(const Event &e, const Names &names) const {
        if (!o_.classes.empty() && std::none_of(o_.classes.begin(), o_.classes.end(), [&](uint32_t c) {
                // A whole-word class asked for must equal the event's class. An ordinary one needs
                // one common bit, and is not tried on whole-word events, so --class LOG does not
                // let a RELEASE through because of some shared bit.
                return SpecialClass(c) ? e.eventClass == c : !SpecialClass(e.eventClass) && (e.eventClass & c);
            }))
            return false;
        if (!o_.types.empty() && std::none_of(o_.types.begin(), o_.types.end(), [&](uint32_t t) {
                // Every bit of t must be present: TEXT|XML asks for both, while two --type options
                // ask for either. Zero is handled apart, since (x & 0) == 0 would hold for every
                // event; it selects the events with no type bits.
                return t ? (e.eventType & t) == t : e.eventType == 0;
            }))
            return false;
        if (!o_.sources.empty() && std::none_of(o_.sources.begin(), o_.sources.end(), [&](const std::string &s) {
                unsigned long long id = 0;
                // A value that is a number throughout is compared with the identifier and not
                // tried as a name. A file name that merely starts with digits fails ParseNumber
                // and goes on to the name comparison.
                if (ParseNumber(s, &id)) return id == e.source;
                const std::string name = names.Of(e.source);
                return name == s || name == s + ".so";
            }))
            return false;
        if (!o_.greps.empty() && std::none_of(o_.greps.begin(), o_.greps.end(), [&](const std::string &g) {
                // For a log line the search stops where the shown text stops; otherwise it covers
                // all captured bytes, NULs included. Bytes that the plugin cut off cannot be
                // found.
                return (IsLogLine(e) ? LogText(e) : e.payload).find(g) != std::string::npos;
            }))
            return false;
        return true;
    }

private:
    const Options &o_;
};

// ---- Records ----------------------------------------------------------------

struct Record {
    uint16_t kind = 0;
    std::string bytes;  // the whole record, header included
    const unsigned char *Body() const { return reinterpret_cast<const unsigned char *>(bytes.data()) + w::kHeaderBytes; }
    // Cannot wrap below zero for a record from Reader::Next, which refuses lengths shorter than
    // the header. A Record that has not been filled yet has no body to ask for.
    size_t BodyLength() const { return bytes.size() - w::kHeaderBytes; }
};

// Reads records from a socket or a file descriptor it owns.
class Reader {
public:
    // Takes over the descriptor and closes it on destruction, so callers must not close it
    // themselves once the Reader exists.
    explicit Reader(int fd) : fd_(fd) {}
    ~Reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    enum Result { kRecord, kTimeout, kEnd, kBad };
    // Waits at most timeoutMs (-1: for ever) for the next record.
    Result Next(Record *r, int timeoutMs) {
        // The order of the steps matters: first hand out a whole record already buffered, then
        // report the end, and only then wait for more. One read may bring many records, and the
        // later ones would otherwise sit in the buffer until new data arrived.
        for (;;) {
            if (buffer_.size() >= w::kHeaderBytes) {
                const auto *b = reinterpret_cast<const unsigned char *>(buffer_.data());
                const uint32_t length = w::Get32(b);
                // The length counts the header as well. A shorter one would take too little or
                // nothing off the buffer and lose the record boundaries; the upper limit keeps a
                // bad length from making the buffer grow without end.
                if (length < w::kHeaderBytes || length > w::kLongestRecord) {
                    problem_ = "a record of " + std::to_string(length) + " bytes";
                    return kBad;
                }
                if (buffer_.size() >= length) {
                    r->kind = w::Get16(b + 4);
                    r->bytes = buffer_.substr(0, length);
                    buffer_.erase(0, length);
                    return kRecord;
                }
            }
            // Reached only when the buffer holds no whole record. An empty buffer is then a clean
            // end; leftover bytes are the beginning of a record whose rest will not come.
            if (ended_) {
                if (!buffer_.empty()) {
                    problem_ = "the last record is cut short";
                    return kBad;
                }
                return kEnd;
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeoutMs);
            if (ready == 0) return kTimeout;
            if (ready < 0) {
                // A signal is reported like a timeout, which brings Session::Run back to the top
                // of its loop, where it checks interrupted.
                if (errno == EINTR) return kTimeout;
                problem_ = std::strerror(errno);
                return kBad;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // A read need not end on a record boundary. Partial records stay in buffer_ and are
            // completed by later reads.
            if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
            else if (n == 0) ended_ = true;
            else if (errno != EINTR && errno != EAGAIN) {
                problem_ = std::strerror(errno);
                return kBad;
            }
        }
    }
    const std::string &Problem() const { return problem_; }
    int Fd() const { return fd_; }

private:
    int fd_;
    std::string buffer_;
    bool ended_ = false;
    std::string problem_;
};

// Returns false for a record whose sizes do not agree. *e may be partly filled by then, so callers
// drop it on failure.
bool DecodeEvent(const Record &r, Event *e) {
    // The fields below are read at fixed offsets without further checks, so this test has to come
    // first; it also keeps the subtraction in the captured check from wrapping.
    if (r.BodyLength() < w::kEventBody) return false;
    const unsigned char *b = r.Body();
    e->time = w::Get64(b + w::kEventTime);
    e->sequence = w::Get64(b + w::kEventSequence);
    e->source = w::Get32(b + w::kEventSource);
    e->request = w::Get32(b + w::kEventRequest);
    e->eventClass = w::Get32(b + w::kEventClass);
    e->eventType = w::Get32(b + w::kEventType);
    e->level = w::Get32(b + w::kEventLevel);
    e->streamStart = b[w::kEventStreamStart];
    e->length = w::Get32(b + w::kEventLength);
    const uint32_t captured = w::Get32(b + w::kEventCaptured);
    // The payload must fill the rest of the record exactly: with 32 bytes after the fixed part,
    // captured has to be 32. It also cannot exceed the payload's size on the bus.
    if (captured != r.BodyLength() - w::kEventBody || captured > e->length) return false;
    e->payload.assign(reinterpret_cast<const char *>(b + w::kEventBody), captured);
    return true;
}

// The body is a 32-bit count, then for each entry a 32-bit identifier, one length byte and that
// many name bytes without a NUL. One entry with a four-letter name makes 4 + 5 + 4 = 13 bytes. If
// an identifier comes twice, the later name stays.
bool DecodeNames(const Record &r, std::map<uint32_t, std::string> *names) {
    const unsigned char *b = r.Body();
    const size_t n = r.BodyLength();
    if (n < 4) return false;
    const uint32_t count = w::Get32(b);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // Both checks are needed: this one before the identifier and length byte are read, the
        // next before the name is. They also end the loop early when the count is larger than the
        // body can hold.
        if (at + 5 > n) return false;
        const uint32_t id = w::Get32(b + at);
        const size_t length = b[at + 4];
        if (at + 5 + length > n) return false;
        (*names)[id] = std::string(reinterpret_cast<const char *>(b + at + 5), length);
        at += 5 + length;
    }
    return true;
}

// Unpacks by a running offset, so the order of the steps, and of the fields inside the two pointer
// lists, is the order on the wire. Rearranging them would mix up values without any error.
bool DecodeRow(const Record &r, Row *row) {
    if (r.BodyLength() < w::kStatsRowBody) return false;
    const unsigned char *b = r.Body();
    row->id = w::Get32(b);
    // The name has a fixed field of 64 bytes. strnlen lets it fill the field entirely, with no NUL
    // at the end.
    row->name.assign(reinterpret_cast<const char *>(b + 4), strnlen(reinterpret_cast<const char *>(b + 4), 64));
    // 4 bytes of identifier and 64 of name. The counters then take 14 * 6 * 8 = 672 bytes, so
    // delivered begins at 740.
    size_t at = 68;
    for (auto &bucket : row->raised)
        for (uint64_t &v : bucket) {
            v = w::Get64(b + at);
            at += 8;
        }
    for (uint64_t *v : {&row->delivered, &row->deliveredBytes, &row->timedCalls, &row->timedNs, &row->maxNs}) {
        *v = w::Get64(b + at);
        at += 8;
    }
    for (uint64_t &v : row->histogram) {
        v = w::Get64(b + at);
        at += 8;
    }
    for (uint32_t *v : {&row->holding, &row->holdingPeak, &row->worker, &row->reader, &row->requests}) {
        *v = w::Get32(b + at);
        at += 4;
    }
    return true;
}

// The offsets count from the start of the record, header included: the body holds the magic, the
// version and then the command that tells the plugin whether live events or statistics are wanted.
std::string RequestRecord(w::Command command) {
    unsigned char r[w::kHeaderBytes + w::kRequestBody];
    w::PutHeader(r, sizeof r, w::kRequest);
    w::Put32(r + 8, w::kMagic);
    w::Put16(r + 12, w::kVersion);
    w::Put16(r + 14, command);
    return std::string(reinterpret_cast<const char *>(r), sizeof r);
}

// Connects and sends the one request. Returns a descriptor that the caller owns, or -1 after a
// note has been printed and the socket closed.
int Connect(const std::string &path, w::Command command) {
    sockaddr_un address{};
    // >= because the terminating NUL must fit too; the copy below takes size() + 1 bytes.
    if (path.size() >= sizeof address.sun_path) {
        Note(path + ": longer than a socket path may be");
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A failed socket() is caught here as well, so both failures share one message. The message is
    // built before close(), which could change errno.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        Note("cannot connect to " + path + ": " + std::strerror(errno) +
             " (is busmon.so installed in the core's plugins/ and the core running? see --socket)");
        if (fd >= 0) ::close(fd);
        return -1;
    }
    const std::string request = RequestRecord(command);
    // MSG_NOSIGNAL turns a peer that has already gone into an error return. A partly sent request
    // counts as a failure and is not continued.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        Note("cannot send the request to " + path + ": " + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Checks a hello record: false (with a note) when it is not the plugin's.
bool CheckHello(const Record &r, uint32_t *statistics) {
    // Kind and length are tested before the magic is read, since a short body may not contain it.
    if (r.kind != w::kHello || r.BodyLength() < w::kHelloBody || w::Get32(r.Body()) != w::kMagic) {
        Note("the peer did not answer as busmon.so does");
        return false;
    }
    // Checked apart from the magic so that the user learns the two sides differ in version,
    // instead of hearing that the peer is something else.
    if (w::Get16(r.Body() + 4) != w::kVersion) {
        Note("busmon.so speaks version " + std::to_string(w::Get16(r.Body() + 4)) + " of the format, this is " +
             std::to_string(w::kVersion));
        return false;
    }
    if (statistics) *statistics = w::Get32(r.Body() + 16);
    return true;
}

// ---- Output -----------------------------------------------------------------

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    // unsigned char makes bytes from 0x80 up compare as large values; as a signed char they would
    // be negative and be printed wrongly by %04x.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);  // bytes, not characters: no payload is taken for UTF-8
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string HexBytes(const std::string &bytes, size_t shown) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < shown; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return out;
}

// Used for log text, which has to stay on one line: a line end becomes \x0a. Backslashes are not
// escaped, so a literal \x0a in the text looks the same; Quoted is the form that keeps them apart.
std::string Printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// A text in double quotes, with \\ \" \t \n and \r escaped.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // Callers pass text that IsText has accepted, so no other control characters get here.
        default: out += c;
        }
    }
    return out + "\"";
}

// Whether more of the payload than `shown` bytes of its text (or of its
// bytes) exists: cut here, or by the plugin's snap length.
bool TextCut(const Event &e, size_t shown) { return shown < PayloadText(e).size() || e.payload.size() < e.length; }

// Local time of day without the date, from nanoseconds since the epoch. The remainder below one
// second is cut to microseconds, not rounded: 1500000900 ns ends in .500000.
std::string TimeText(uint64_t ns) {
    const time_t seconds = static_cast<time_t>(ns / 1000000000ull);
    struct tm local;
    localtime_r(&seconds, &local);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%06u", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>((ns % 1000000000ull) / 1000));
    return b;
}

std::string EventLine(const Event &e, const Names &names, const Options &o) {
    char fixed[160];
    std::snprintf(fixed, sizeof fixed, "%s %-16s %-8s %-10s len=%u req=%u start=%u", TimeText(e.time).c_str(),
                  names.Of(e.source).c_str(), plugincheck::ClassName(e.eventClass).c_str(),
                  plugincheck::TypeName(e.eventType).c_str(), e.length, e.request, e.streamStart);
    std::string line = fixed;
    // The order decides the form. A log line is usually printable text as well, so it is tested
    // first; there it gets its level and is not shortened by --bytes. Plain text comes next, and
    // hex takes what is left.
    if (IsLogLine(e)) {
        line += " level=" + std::to_string(e.level) + " " + Printable(LogText(e));
    } else if (IsText(e)) {
        const std::string text = PayloadText(e).substr(0, o.textBytes);
        // The dots stand for text left out here or by the plugin. With 160 characters allowed, a
        // 500-character text shows 160 and dots; a text of 100 captured from 300 shows 100 and
        // dots.
        line += " " + Quoted(text) + (TextCut(e, text.size()) ? "..." : "");
    } else if (!e.payload.empty()) {
        // Compares the size on the bus with the bytes printed: length 20, all captured, 16 allowed
        // gives 20 > 16 and dots.
        line += " " + HexBytes(e.payload, o.hexBytes) + (e.length > std::min(o.hexBytes, e.payload.size()) ? "..." : "");
    }
    return line;
}

std::string EventJson(const Event &e, const Names &names, const Options &o) {
    std::string j = "{\"time\":" + std::to_string(e.time) + ",\"sequence\":" + std::to_string(e.sequence) +
                    ",\"source\":" + JsonString(names.Of(e.source)) + ",\"sourceId\":" + std::to_string(e.source) +
                    ",\"class\":" + std::to_string(e.eventClass) +
                    ",\"classWords\":" + JsonString(plugincheck::ClassName(e.eventClass)) +
                    ",\"type\":" + std::to_string(e.eventType) +
                    ",\"typeWords\":" + JsonString(plugincheck::TypeName(e.eventType)) +
                    ",\"length\":" + std::to_string(e.length) + ",\"captured\":" + std::to_string(e.payload.size()) +
                    ",\"requestId\":" + std::to_string(e.request) +
                    ",\"streamStart\":" + std::to_string(e.streamStart) + ",\"level\":" + std::to_string(e.level);
    // Chooses as EventLine does, but "hex" follows in every case and is limited by hexBytes on its
    // own. "captured" is what the plugin sent, which may be more than the hex shown.
    if (IsLogLine(e)) j += ",\"text\":" + JsonString(LogText(e));
    else if (IsText(e)) j += ",\"text\":" + JsonString(PayloadText(e).substr(0, o.textBytes));
    j += ",\"hex\":" + JsonString(HexBytes(e.payload, o.hexBytes)) + "}";
    return j;
}

void Emit(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line so that a program reading from a pipe gets an event when it happens,
    // not when the buffer fills.
    std::fflush(stdout);
}

// ---- Statistics ---------------------------------------------------------------

uint64_t Sum(const uint64_t (&values)[6], int from) {
    uint64_t total = 0;
    for (int r = from; r < 6; ++r) total += values[r];
    return total;
}

// Indexed by the second index of Row::raised. The words are also the JSON keys of RowJson, so
// renaming one changes the output format.
const char *const kResultNames[6] = {"ok", "refused", "not-started", "run-too-long", "throttled", "no-memory"};

// c must be 0 to 13. Buckets 0 to 8 take their name from the mask table shared with
// routing_words.h; 9 to 13 are the five words below, so 9 is CONFIG and 13 is NONE.
std::string BucketName(int c) {
    if (c <= 8) return plugincheck::ClassName(plugincheck::kMaskClass[c]);
    static const char *const special[] = {"CONFIG", "RELEASE", "PARENT_MESSAGE", "CANCEL", "NONE"};
    return special[c - 9];
}

// p50, p99: the upper bound in ns of the histogram bucket that holds that
// fraction of the timed calls, as the SDK reads it.
uint64_t Percentile(const Row &row, double q) { return dvr_statistics_percentile(row.histogram, q); }

std::string Duration(uint64_t ns) {
    char b[32];
    // The unit changes at 10000, not 1000, to keep more digits: 9999 prints as 9999ns, 10000 as
    // 10.0us and 10000000 as 10.0ms.
    if (ns < 10000) std::snprintf(b, sizeof b, "%" PRIu64 "ns", ns);
    else if (ns < 10000000) std::snprintf(b, sizeof b, "%.1fus", static_cast<double>(ns) / 1e3);
    else std::snprintf(b, sizeof b, "%.1fms", static_cast<double>(ns) / 1e6);
    return b;
}

// Not every Write is timed, so the measured time is scaled up to all deliveries: 2000 ns over 10
// timed calls with 1000 delivered gives 200000 ns. The product is taken in double because it could
// overflow 64 bits. With no timed calls the result is 0, which avoids a division by zero.
uint64_t WriteTotal(const Row &r) {
    return r.timedCalls ? static_cast<uint64_t>(static_cast<double>(r.timedNs) * static_cast<double>(r.delivered) /
                                                static_cast<double>(r.timedCalls))
                        : 0;
}

// Fetches the rows; false (with a note) when the plugin cannot be asked.
bool FetchStatistics(const std::string &socket, std::vector<Row> *rows, bool *available) {
    const int fd = Connect(socket, w::kStatistics);
    if (fd < 0) return false;
    // Owns the descriptor from here on, so each return below closes the connection.
    Reader reader(fd);
    Record r;
    uint32_t statistics = 0;
    bool hello = false;
    for (;;) {
        const Reader::Result got = reader.Next(&r, 10000);
        if (got != Reader::kRecord) {
            Note(got == Reader::kTimeout ? "no statistics from busmon.so within 10 s"
                 : got == Reader::kEnd   ? "busmon.so ended the answer early"
                                         : "bad answer: " + reader.Problem());
            return false;
        }
        // The first record has to be the hello; nothing is taken as a row until it has been
        // checked.
        if (!hello) {
            if (!CheckHello(r, &statistics)) return false;
            hello = true;
            continue;
        }
        // A row that does not decode is left out and kinds not named here are passed over. Only
        // the end record makes the answer complete; when the connection ends before it, the call
        // fails even if rows have come in, and callers must not use them.
        if (r.kind == w::kStatsRow) {
            Row row;
            if (DecodeRow(r, &row)) rows->push_back(row);
        } else if (r.kind == w::kStatsEnd) {
            *available = r.BodyLength() >= 8 && w::Get32(r.Body() + 4) != 0;
            return true;
        }
    }
}

std::string RowJson(const Row &r) {
    std::string j = "{\"pluginId\":" + std::to_string(r.id) + ",\"name\":" + JsonString(r.name) + ",\"raised\":{";
    bool first = true;
    for (int c = 0; c < 14; ++c) {
        // Buckets without a single count are left out, which is why the comma depends on first and
        // not on c.
        if (!Sum(r.raised[c], 0)) continue;
        j += std::string(first ? "" : ",") + JsonString(BucketName(c)) + ":{";
        for (int k = 0; k < 6; ++k) j += std::string(k ? "," : "") + "\"" + kResultNames[k] + "\":" + std::to_string(r.raised[c][k]);
        j += "}";
        first = false;
    }
    // Adds the buckets up by result: column 0 goes into accepted, columns 1 to 5 into refusedBy.
    // refusedBy[0] stays 0 and is not printed.
    uint64_t accepted = 0, refusedBy[6] = {};
    for (const auto &bucket : r.raised) {
        accepted += bucket[0];
        for (int k = 1; k < 6; ++k) refusedBy[k] += bucket[k];
    }
    j += "},\"accepted\":" + std::to_string(accepted) + ",\"refused\":{";
    for (int k = 1; k < 6; ++k) j += std::string(k > 1 ? "," : "") + "\"" + kResultNames[k] + "\":" + std::to_string(refusedBy[k]);
    j += "},\"delivered\":" + std::to_string(r.delivered) + ",\"deliveredBytes\":" + std::to_string(r.deliveredBytes) +
         ",\"timedCalls\":" + std::to_string(r.timedCalls) + ",\"writeTotalNs\":" + std::to_string(WriteTotal(r)) +
         ",\"writeMaxNs\":" + std::to_string(r.maxNs) + ",\"p50Ns\":" + std::to_string(Percentile(r, 0.5)) +
         ",\"p99Ns\":" + std::to_string(Percentile(r, 0.99)) + ",\"holding\":" + std::to_string(r.holding) +
         ",\"holdingPeak\":" + std::to_string(r.holdingPeak) + ",\"workerThread\":" + std::to_string(r.worker) +
         ",\"readerThread\":" + std::to_string(r.reader) + ",\"requestThreads\":" + std::to_string(r.requests) + "}";
    return j;
}

int ShowStatistics(const Options &o) {
    std::vector<Row> rows;
    bool available = false;
    if (!FetchStatistics(o.socket, &rows, &available)) return 1;
    // Different from a failed fetch: the plugin answered, but the core has no figures to give. The
    // exit status is 1 in both cases.
    if (!available) {
        Note("this core keeps no statistics (it does not export the dvrcore.statistics extension)");
        return 1;
    }
    if (o.json) {
        for (const Row &r : rows) Emit(RowJson(r));
        return 0;
    }
    // The headings are aligned by hand with the field widths in the format below; a changed width
    // needs a change here.
    Emit("PLUGIN               ID          RAISED  ACCEPTED   REFUSED    WRITES      BYTES      TOTAL        MAX"
         "      P50      P99  HOLD  PEAK THREADS");
    for (const Row &r : rows) {
        uint64_t raised = 0, accepted = 0;
        for (const auto &bucket : r.raised) {
            // accepted is one of the six results in this sum, so raised - accepted below is the
            // number of refusals.
            raised += Sum(bucket, 0);
            accepted += bucket[0];
        }
        char line[400];
        std::snprintf(line, sizeof line,
                      "%-20s %s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %10" PRIu64
                      " %10s %10s %8s %8s %5u %5u %7u",
                      r.name.c_str(), Hex8(r.id).c_str(), raised, accepted, raised - accepted, r.delivered,
                      r.deliveredBytes, Duration(WriteTotal(r)).c_str(), Duration(r.maxNs).c_str(),
                      Duration(Percentile(r, 0.5)).c_str(), Duration(Percentile(r, 0.99)).c_str(), r.holding,
                      r.holdingPeak, r.worker + r.reader + r.requests);
        Emit(line);
    }
    // What each raised, by class and outcome.
    for (const Row &r : rows) {
        // Builds one line per plugin, such as "CONFIG ok=12 refused=1; RELEASE ok=4". Results that
        // are zero are skipped, and a plugin that raised nothing gets no line.
        std::string by;
        for (int c = 0; c < 14; ++c) {
            if (!Sum(r.raised[c], 0)) continue;
            by += (by.empty() ? "" : "; ") + BucketName(c);
            for (int k = 0; k < 6; ++k)
                if (r.raised[c][k]) by += " " + std::string(kResultNames[k]) + "=" + std::to_string(r.raised[c][k]);
        }
        if (!by.empty()) Emit("  " + r.name + " raised: " + by);
    }
    Emit("WRITES: events delivered (Write calls), BYTES their payloads; TOTAL, MAX, P50 and P99: time in Write "
         "(of the timed calls, TOTAL scaled to every call; P50 and P99 are upper bounds of histogram buckets); "
         "THREADS: worker, reader and request threads now.");
    return 0;
}

// ---- The live view, --read and --top -------------------------------------------

struct SourceCounts {
    uint64_t events = 0, bytes = 0;
};

// One run over a live connection or a capture file. Run reads records and gives them to Handle,
// which updates the names, filters, captures, and then prints or counts. The options are held by
// reference.
class Session {
public:
    explicit Session(const Options &o) : o_(o), filter_(o) {}
    int Run();

private:
    bool OpenCapture();
    void Capture(const Record &r);
    bool Handle(const Record &r);  // false when --count is reached
    void ShowDrops(const Record &r);
    void ShowTop(double interval);

    const Options &o_;
    Filter filter_;
    Names names_;
    std::FILE *capture_ = nullptr;
    // Events that passed the filter, counted under --quiet and --top too, so --count works there
    // as well.
    long long shown_ = 0;
    // The total of the last drops record, kept so that an unchanged total is not printed again and
    // --top can show it.
    uint64_t droppedShown_ = 0;
    // What passed since the last table; ShowTop empties it.
    std::map<uint32_t, SourceCounts> counts_;
};

bool Session::OpenCapture() {
    if (o_.capture.empty()) return true;
    // An existing file is emptied here. Run therefore calls this after connecting, so a core that
    // cannot be reached does not cost the user an earlier capture.
    capture_ = std::fopen(o_.capture.c_str(), "wb");
    if (!capture_) {
        Note("cannot write " + o_.capture + ": " + std::strerror(errno));
        return false;
    }
    unsigned char header[w::kFileHeaderBytes];
    w::Put32(header, w::kMagic);
    w::Put16(header + 4, w::kVersion);
    w::Put16(header + 6, static_cast<uint16_t>(w::kFileHeaderBytes));
    // Wall-clock time, since it has to mean something when the file is read later; the steady
    // clock used in Run serves only for intervals.
    w::Put64(header + 8, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()));
    std::fwrite(header, 1, sizeof header, capture_);
    return true;
}

// Writes the record exactly as received, header included. After its file header a capture is thus
// the same stream as the socket's, and --read can use the same Reader and Handle.
void Session::Capture(const Record &r) {
    if (capture_) std::fwrite(r.bytes.data(), 1, r.bytes.size(), capture_);
}

void Session::ShowDrops(const Record &r) {
    if (r.BodyLength() < w::kDropsBody) return;
    const uint64_t forClient = w::Get64(r.Body() + 8), byRing = w::Get64(r.Body() + 16);
    const uint64_t total = forClient + byRing;
    // The record carries running totals, not increments. With 3 and 2 the line says 5; a repeat of
    // the same totals prints nothing.
    if (total == droppedShown_) return;
    // Stored before the test for --quiet and --top, as ShowTop prints this number.
    droppedShown_ = total;
    if (o_.quiet || o_.top) return;
    if (o_.json)
        Emit("{\"dropped\":" + std::to_string(total) + ",\"droppedForClient\":" + std::to_string(forClient) +
             ",\"droppedByRing\":" + std::to_string(byRing) + "}");
    else
        Emit("-- " + std::to_string(total) + " events dropped so far (" + std::to_string(forClient) +
             " as this client was slower than the bus, " + std::to_string(byRing) + " as the plugin's ring was full) --");
}

// Names and drops records are captured without regard to the filter, so that a capture read back
// can still name its sources and report its losses.
bool Session::Handle(const Record &r) {
    if (r.kind == w::kNames) {
        std::map<uint32_t, std::string> names;
        if (DecodeNames(r, &names)) names_.Set(names);
        Capture(r);
        return true;
    }
    if (r.kind == w::kDrops) {
        Capture(r);
        ShowDrops(r);
        return true;
    }
    // Kinds not handled above are ignored. That covers the hello record, which Run writes into a
    // capture and which comes through here under --read.
    if (r.kind != w::kEvent) return true;
    Event e;
    if (!DecodeEvent(r, &e)) {
        Note("skipped a malformed event record");
        // Skipping is possible because the Reader cuts records by their header length; a bad body
        // does not disturb the records after it.
        return true;
    }
    // Before Capture, so the file holds just the events that match, and before the counting, so
    // --count means matching events.
    if (!filter_.Pass(e, names_)) return true;
    Capture(r);
    if (o_.top) {
        SourceCounts &c = counts_[e.source];
        ++c.events;
        // The full size on the bus, not the captured part, so BYTES/S does not depend on the snap
        // length.
        c.bytes += e.length;
    } else if (!o_.quiet) {
        Emit(o_.json ? EventJson(e, names_, o_) : EventLine(e, names_, o_));
    }
    ++shown_;
    // With --count 2 the second matching event is still shown, then false makes Run stop.
    return o_.count < 0 || shown_ < o_.count;
}

void Session::ShowTop(double interval) {
    std::vector<Row> rows;
    bool available = false;
    // Points into rows, which must not grow or go away while this map is in use.
    std::map<uint32_t, const Row *> byId;
    if (FetchStatistics(o_.socket, &rows, &available) && available)
        for (const Row &r : rows) byId[r.id] = &r;
    // The union of both sides in identifier order: a source with events but no statistics row is
    // listed, and so is a plugin whose events were all refused and which never reached the bus.
    std::map<uint32_t, bool> ids;
    for (const auto &entry : counts_) ids[entry.first] = true;
    for (const auto &entry : byId) ids[entry.first] = true;
    // On a terminal the cursor goes home and the screen is cleared, so the table seems to stay in
    // place. In a pipe or file the tables follow one another.
    std::string text = ::isatty(STDOUT_FILENO) ? "\033[H\033[2J" : "";
    char line[300];
    std::snprintf(line, sizeof line, "%-20s %10s %12s %9s %11s %12s %9s %9s\n", "SOURCE", "EVENTS/S", "BYTES/S",
                  "REFUSED", "NOT-STARTED", "RUN-TOO-LONG", "THROTTLED", "NO-MEMORY");
    text += line;
    for (const auto &entry : ids) {
        const auto c = counts_.find(entry.first);
        const SourceCounts counts = c == counts_.end() ? SourceCounts() : c->second;
        // The refusals are the totals the core reports, summed over the classes. They are not
        // divided by the interval as the events and bytes are.
        uint64_t by[6] = {};
        const auto s = byId.find(entry.first);
        if (s != byId.end())
            for (const auto &bucket : s->second->raised)
                for (int k = 1; k < 6; ++k) by[k] += bucket[k];
        if (!counts.events && !(by[1] + by[2] + by[3] + by[4] + by[5])) continue;
        const std::string name = s != byId.end() && !s->second->name.empty() ? s->second->name : names_.Of(entry.first);
        std::snprintf(line, sizeof line, "%-20s %10.1f %12.0f %9" PRIu64 " %11" PRIu64 " %12" PRIu64 " %9" PRIu64
                      " %9" PRIu64 "\n",
                      name.c_str(), static_cast<double>(counts.events) / interval,
                      static_cast<double>(counts.bytes) / interval, by[1], by[2], by[3], by[4], by[5]);
        text += line;
    }
    if (!available) text += "(this core keeps no statistics: no refusals shown)\n";
    if (droppedShown_) text += std::to_string(droppedShown_) + " events dropped so far\n";
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The next table then covers its own interval alone.
    counts_.clear();
}

int Session::Run() {
    const bool fromFile = !o_.read.empty();
    int fd = -1;
    if (fromFile) {
        fd = ::open(o_.read.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Note("cannot read " + o_.read + ": " + std::strerror(errno));
            return 1;
        }
        unsigned char header[w::kFileHeaderBytes];
        // A short read is tested first, so the magic is not taken from bytes that were never
        // filled.
        if (::read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header) || w::Get32(header) != w::kMagic) {
            Note(o_.read + " is not a capture of dvr-monitor");
            ::close(fd);
            return 1;
        }
        if (w::Get16(header + 4) != w::kVersion || w::Get16(header + 6) != w::kFileHeaderBytes) {
            Note(o_.read + " is a capture of format version " + std::to_string(w::Get16(header + 4)) +
                 "; this program reads version " + std::to_string(w::kVersion));
            ::close(fd);
            return 1;
        }
    } else {
        fd = Connect(o_.socket, w::kLive);
        if (fd < 0) return 1;
    }
    // Closes fd from here on; the returns above had to do it by hand.
    Reader reader(fd);
    if (!OpenCapture()) return 1;
    const auto start = Clock::now();
    auto lastTop = start;
    // A capture has its file header, already checked, in place of the handshake, so no hello is
    // awaited.
    bool hello = fromFile;
    int status = 0;
    for (;;) {
        // Leaves the loop instead of the process, so an interrupted run still reaches the fclose
        // below and keeps its capture.
        if (interrupted) break;
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (o_.seconds >= 0 && elapsed >= o_.seconds) break;
        // Tested before reading, on a busy bus as on a quiet one, so a steady flow of events
        // cannot hold back the refresh.
        if (o_.top && !fromFile && now - lastTop >= std::chrono::seconds(1)) {
            ShowTop(std::chrono::duration<double>(now - lastTop).count());
            lastTop = now;
        }
        // At most 200 ms pass in one wait, so the checks above run several times a second even
        // when nothing arrives.
        int wait = 200;
        if (o_.seconds >= 0) wait = std::min(wait, static_cast<int>((o_.seconds - elapsed) * 1000) + 1);
        Record r;
        const Reader::Result got = reader.Next(&r, wait);
        if (got == Reader::kTimeout) continue;
        if (got == Reader::kEnd) {
            // For a file the end is the normal finish with status 0; a live connection is expected
            // to last until this side stops.
            if (!fromFile) {
                Note("busmon.so closed the connection (the core stopped?)");
                status = 1;
            }
            break;
        }
        if (got == Reader::kBad) {
            Note((fromFile ? o_.read : o_.socket) + ": " + reader.Problem());
            status = 1;
            break;
        }
        if (!hello) {
            if (!CheckHello(r, nullptr)) {
                status = 1;
                break;
            }
            hello = true;
            Capture(r);
            // On standard error, so that standard output stays the events
            // alone (JSON lines with --json): an idle bus still says so.
            Note("connected to " + o_.socket + ", waiting for events");
            continue;
        }
        if (!Handle(r)) break;
    }
    // A file has no refresh times, so everything counted forms one table. With an interval of 1
    // the per-second columns show the plain totals.
    if (o_.top && fromFile) ShowTop(1);
    // fclose writes out what is still buffered, so a full disk may show up only here; without this
    // check the run would report success for an incomplete capture.
    if (capture_ && std::fclose(capture_) != 0) {
        Note("cannot write " + o_.capture + ": " + std::strerror(errno));
        status = 1;
    }
    return status;
}

// Returns -1 to carry on, or an exit status: 0 after --help or --version, 2 for a bad option.
// Arguments are taken in order, so whichever of these comes first decides.
int ParseArgs(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like, even one starting with dashes, and moves
        // i on so the loop does not read it as an option.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                BadUsage("option " + a + " needs a value");
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        unsigned long long number = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("dvr-monitor %s\n", DVR_VERSION);
            return 0;
        } else if (a == "--socket") {
            if (!value(&o.socket)) return 2;
        } else if (a == "--read") {
            if (!value(&o.read)) return 2;
        } else if (a == "--capture") {
            if (!value(&o.capture)) return 2;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--top") {
            o.top = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--class" || a == "--type") {
            uint32_t word = 0;
            if (!value(&v)) return 2;
            if (!ParseWord(v, a == "--class", &word)) {
                BadUsage(a + " needs a number or a name of plugin_abi.h (" +
                     (a == "--class" ? "LOG, STREAM, ROUTE1, ...): " : "TEXT, XML, CORE): ") + v);
                return 2;
            }
            (a == "--class" ? o.classes : o.types).push_back(word);
        } else if (a == "--source") {
            if (!value(&v)) return 2;
            o.sources.push_back(v);
        } else if (a == "--grep") {
            if (!value(&v)) return 2;
            o.greps.push_back(v);
        } else if (a == "--bytes" || a == "--count") {
            if (!value(&v)) return 2;
            if (!ParseNumber(v, &number) || number > 1000000000ull) {
                BadUsage(a + " needs a whole number, not " + v);
                return 2;
            }
            // One option replaces both limits, though their defaults differ.
            if (a == "--bytes") o.hexBytes = o.textBytes = static_cast<size_t>(number);
            else o.count = static_cast<long long>(number);
        } else if (a == "--seconds") {
            if (!value(&v)) return 2;
            char *end = nullptr;
            o.seconds = std::strtod(v.c_str(), &end);
            // strtod accepts more than wanted: an empty text would pass as 0, "nan" is caught by
            // the negated >= and "inf" by the upper limit. Fractions such as 0.5 are allowed.
            if (v.empty() || *end || !(o.seconds >= 0) || o.seconds > 1e9) {
                BadUsage("--seconds needs a number of seconds, not " + v);
                return 2;
            }
        } else {
            BadUsage("unknown option " + a);
            return 2;
        }
    }
    // Combinations are checked after the loop, so the order of the options does not matter.
    if (o.stats && (o.top || !o.read.empty() || !o.capture.empty())) {
        BadUsage("--stats goes alone (or with --json and --socket)");
        return 2;
    }
    if (!o.read.empty() && !o.capture.empty()) {
        BadUsage("--read and --capture do not go together");
        return 2;
    }
    // A bare file name is made an explicit path in the working directory: busmon.sock becomes
    // ./busmon.sock. Names with a slash stay as given.
    if (o.socket.find('/') == std::string::npos) o.socket = "./" + o.socket;
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const int parsed = ParseArgs(argc, argv, o);
    if (parsed >= 0) return parsed;
    // Zeroed flags leave out SA_RESTART, so a signal interrupts a blocking call instead of having
    // it resumed.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (o.stats) return ShowStatistics(o);
    return Session(o).Run();
}

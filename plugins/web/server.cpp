// server.cpp - see server.h.
//
// One io_context, run by the plugin's worker alone: every session, timer,
// camera hub and viewer lives on that thread. What comes from the core's
// main thread (units, replies, states) is posted to it.
//
// Bounds: a request's header at most kHeaderBytes and kMaxFields fields,
// a body (the login's) at most kBodyBytes, the whole header within
// requestSeconds of the connection waiting for it (a client that sends
// slowly is cut off there), maxConnections connections, maxViewers
// viewers, and viewerBufferBytes waiting for each viewer (beyond it the
// viewer skips to the next keyframe).
#include "server.h"

#include "json.h"

#include "live_mux.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// ReadRequest hands this to the parser as its header limit. Past 8192 bytes the read fails with
// header_limit, which OnRequest answers with status 431 before closing the connection.
constexpr size_t kHeaderBytes = 8 << 10;
constexpr size_t kMaxFields = 64;
constexpr size_t kBodyBytes = 4 << 10;
// A 206 answer is read into memory whole before it is sent, so this bound of 1 MiB is also its
// memory cost. A player that asks for more gets the first MiB of its range and asks again from
// there.
constexpr uint64_t kRangeBytes = 1 << 20;         // the most one 206 answer carries
constexpr int kViewerSocketBytes = 256 << 10;     // a viewer's socket send buffer
constexpr size_t kMaxSessions = 1000;             // logins kept at once
constexpr size_t kMaxCameras = 256;               // cameras known at once
// The bound is shared by the cameras together, not one per camera. TakeUnit drops units above 16
// MiB and calls the muxing caught up again below a quarter of it, 4 MiB.
constexpr uint64_t kPendingUnitBytes = 16 << 20;  // units copied for the muxers, not muxed yet
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kListTimeout = std::chrono::seconds(15);
constexpr auto kExportTimeout = std::chrono::seconds(300);
constexpr auto kLoginFailureDelay = std::chrono::seconds(1);
constexpr const char *kCookie = "dvrweb";
// The live page plays through Media Source Extensions, whose object URLs have the blob: scheme, so
// media-src must name it beside 'self'.
constexpr const char *kSecurityPolicy =
    "default-src 'self'; media-src 'self' blob:; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Wall clock, so it may step when the system's time is set. It stamps units and reckons recording
// times. Sessions and timers use the steady Clock instead, which does not step.
int64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}


// A camera's name as the bus carries it and as the recorder names its
// folder: 1 to 31 of A-Z a-z 0-9 _ - . , not starting with a dot.
bool GoodCameraName(const std::string &name) {
    // The name ends up as a folder name in OpenUnder and as one word of the space-separated
    // request to the recorder, so neither a slash nor a space may pass. Refusing a leading dot
    // keeps out "." and "..", and also ".exports", which Export alone opens.
    if (name.empty() || name.size() > 31 || name[0] == '.') return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// A segment's file name: YYYYMMDDTHHMMSSZ.mp4, or with _N before .mp4.
bool GoodSegmentName(const std::string &name) {
    // The shortest name is 15 characters of date and time, the Z and ".mp4", 20 in all, as in
    // 20240101T120000Z.mp4. Checking the length first is what makes the fixed indexes up to 16
    // below valid.
    if (name.size() < 20 || name.size() > 40) return false;
    for (size_t i = 0; i < 15; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        if (i == 8 ? name[i] != 'T' : !digit) return false;
    }
    if (name[15] != 'Z') return false;
    size_t at = 16;
    if (name[at] == '_') {
        ++at;
        // Remembers where the digits start, so that an underscore with no digit after it is
        // refused: "..Z_1.mp4" passes and "..Z_.mp4" does not.
        const size_t digits = at;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
        if (at == digits) return false;
    }
    // Compares from here to the end, so nothing may follow ".mp4". The position is at most the
    // name's length, which compare accepts; a name that ends early simply differs.
    return name.compare(at, std::string::npos, ".mp4") == 0;
}

// An export's file name, as the recorder makes it: [A-Za-z0-9_.-]+.mp4, no
// leading dot.
bool GoodExportName(const std::string &name) {
    // Five characters are one character plus ".mp4". A name that passes holds no quote, slash or
    // control character, which matters because SendFile puts it between quotes in the
    // Content-Disposition header as it stands.
    if (name.size() < 5 || name.size() > 200 || name[0] == '.') return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return name.compare(name.size() - 4, 4, ".mp4") == 0;
}

// An empty result means an unknown ending, and Start leaves such files out. The table therefore
// also decides which files of the folder become pages: a new kind of asset is not served until its
// ending is listed here. The match is case-sensitive and wants at least one character before the
// ending.
std::string ContentType(const std::string &name) {
    static const std::pair<const char *, const char *> kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
        {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"}};
    for (const auto &type : kTypes) {
        const size_t length = std::strlen(type.first);
        if (name.size() > length && name.compare(name.size() - length, length, type.first) == 0) return type.second;
    }
    return std::string();
}

// The value of `key` in a query string or a form body, percent-decoded;
// false when absent or badly encoded.
bool FormValue(const std::string &form, const std::string &key, std::string *value) {
    // Walks the pairs between '&' signs. For "from=100&to=200" the first pair ends at 8 and the
    // next starts at 9. The first pair with the key decides, even if a later one repeats it, and a
    // key without '=' counts as present with an empty value. Keys are compared as sent, without
    // decoding.
    size_t at = 0;
    while (at <= form.size()) {
        size_t end = form.find('&', at);
        if (end == std::string::npos) end = form.size();
        const std::string pair = form.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (pair.substr(0, equals) == key) {
            const std::string raw = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
            std::string decoded;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    decoded += ' ';
                } else if (raw[i] == '%') {
                    // Both digits must exist and be hexadecimal, so "%4" or "%zz" fails the whole
                    // lookup. This check also guarantees that the stoi below has digits to convert
                    // and does not throw.
                    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
                        !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
                        return false;
                    decoded += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    // Steps over the two digits; the loop's own increment passes the third
                    // character. "%41b" thus decodes to "Ab".
                    i += 2;
                } else {
                    decoded += raw[i];
                }
            }
            *value = decoded;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Percent-encoded for a query value: only unreserved characters and '/'
// stay as they are.
std::string Encoded(const std::string &text) {
    // Route uses this to carry a whole target inside the login page's next parameter. The
    // characters '?', '=' and '&' must be escaped, or the target's own query would split into
    // parameters of the login page: "/a?b=1" becomes "/a%3Fb%3D1".
    std::string out;
    for (const char c : text) {
        // The character functions take an unsigned char value; a plain char above 127 could be
        // negative there, which is undefined. The same value gives the two hex digits in the
        // escape.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

// Seconds since the epoch, digits only.
bool EpochValue(const std::string &query, const std::string &key, int64_t *value) {
    // Twelve digits at most keep stoll far from overflow, and since a sign is refused the value
    // cannot be negative. On failure the caller's variable is left as it was, which Recordings
    // relies on when it falls back to its default span.
    std::string text;
    if (!FormValue(query, key, &text) || text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoll(text);
    return true;
}

// Writes two lowercase digits per byte, so the 32 random bytes of a session token give the 64
// characters that ValidSession expects.
std::string Hex(const unsigned char *bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Printable ASCII only, for names a client sent that go into the log.
std::string Printable(const std::string &text, size_t limit = 64) {
    // Cuts to the limit first and then replaces, so a line break in a user name becomes '?' and
    // one login attempt cannot spread over several log lines.
    std::string out;
    for (const char c : text.substr(0, limit))
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out;
}

// The frames a second of the last few seconds of units.
class RateWindow {
public:
    // The new sample is as old as nowUs itself, so the trimming stops at it at the latest.
    // Trimming on every unit keeps the queue at about five seconds of samples for a camera that
    // goes on sending.
    void Add(int64_t nowUs, uint64_t bytes) {
        samples_.push_back({nowUs, bytes});
        while (!samples_.empty() && samples_.front().first < nowUs - 5000000) samples_.pop_front();
    }
    void Rates(int64_t nowUs, double *framesPerSecond, uint64_t *bitsPerSecond) const {
        *framesPerSecond = 0;
        *bitsPerSecond = 0;
        // Two samples are needed to have a time span. The age of the newest is checked too,
        // because Add is what trims the queue: a camera that stopped keeps its old samples, and
        // without this test its last rate would be reported for good.
        if (samples_.size() < 2 || samples_.back().first < nowUs - 5000000) return;
        const double seconds = (samples_.back().first - samples_.front().first) / 1e6;
        // Units with the same stamp, or a wall clock set back between them, give no usable span;
        // the rates then stay at zero instead of being divided by it.
        if (seconds <= 0) return;
        uint64_t bytes = 0;
        // Starts at the second sample, since the first one's bytes came before the span measured.
        // Three units at 0, 40 and 80 ms are two intervals in 0.08 s, so 25 frames a second, and
        // the bits are those of the last two units.
        for (size_t i = 1; i < samples_.size(); ++i) bytes += samples_[i].second;
        *framesPerSecond = (samples_.size() - 1) / seconds;
        *bitsPerSecond = static_cast<uint64_t>(bytes * 8 / seconds);
    }

private:
    std::deque<std::pair<int64_t, uint64_t>> samples_;
};

// What Write learns of a camera (main thread writes, the worker reads).
struct CameraInfo {
    // The sender of the camera's latest unit, or of its first state when no unit has come.
    // TakeState ignores states from other senders.
    uint32_t source = 0;
    uint32_t codec = 0;
    int width = 0, height = 0;
    // Zero until a unit arrives, so a camera known only from its state does not count as live.
    int64_t lastUnitUs = 0;
    RateWindow rates;
    std::string state;  // its last state event, flat JSON
    bool connected = false;
    // While this is false, CamerasJson reports a camera as connected when a unit came within the
    // last five seconds; afterwards the state's own word counts.
    bool stateKnown = false;
};

// The main thread and the worker both add to these, and CountersText and WebJson read them. They
// are independent tallies that guard no other data, so relaxed order is enough; values read
// together are not a snapshot of one moment.
struct Counters {
    std::atomic<uint64_t> connections{0};   // accepted
    std::atomic<uint64_t> refused{0};       // over maxConnections
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> badRequests{0};   // 4xx for what the client sent
    std::atomic<uint64_t> timedOut{0};      // cut off: too slow to send a request
    std::atomic<uint64_t> tlsFailures{0};
    std::atomic<uint64_t> loginsFailed{0};
    std::atomic<uint64_t> viewersRefused{0};
    std::atomic<uint64_t> unitsTaken{0};    // copied for a muxer
    std::atomic<uint64_t> unitsDropped{0};  // not copied: the muxers are behind
    std::atomic<uint64_t> fragmentsSent{0};
    std::atomic<uint64_t> fragmentsSkipped{0};  // a viewer behind skipped them
    std::atomic<uint64_t> muxErrors{0};
};

}  // namespace

// ---- the server's state --------------------------------------------------

class ViewerBase;

// A camera's live stream on the worker: its muxer and its viewers.
struct Hub {
    LiveMux mux;
    // Kept so that a viewer who joins between two configurations can be given its init segment at
    // once in Begin, instead of waiting for the stream to change.
    std::shared_ptr<const LivePiece> init;  // the latest init piece
    // Weak, so that the hub does not hold a viewer whose connection ended. A viewer stays alive
    // through its own pending reads and writes; Mux removes the expired entries.
    std::vector<std::weak_ptr<ViewerBase>> viewers;
    // Empty means the muxer is working. Mux logs an error only when it finds this empty, and
    // clears it when a keyframe's fragment comes out.
    std::string muxError;  // the last error said, once an episode
};

struct Server::Impl {
    Impl(const Settings &s, Host h) : settings(s), host(std::move(h)), tls(ssl::context::tls_server) {}
    // What holds a handler of the io_context goes first, and the
    // io_context then destroys the handlers still queued (the sessions and
    // viewers) while what they use (declared before it) is still there.
    ~Impl() {
        // The callbacks in pending hold HTTP sessions, and the destructor of a session lowers
        // `connections` and closes a socket of the io_context. Clearing here lets that happen
        // while both still exist.
        pending.clear();
        acceptor.reset();
        hubs.clear();
    }

    Settings settings;
    Host host;
    ssl::context tls;
    // Must stay declared before the io_context. Handlers still queued are destroyed together with
    // it, and a session released that way lowers this count in its destructor.
    unsigned connections = 0;  // open now (worker)
    // Raised in Live and lowered in Watch when a viewer closes. It covers the cameras together,
    // while `watched` counts per camera.
    unsigned viewers = 0;      // open now (worker)
    Counters counters;
    std::atomic<bool> stopping{false};
    asio::io_context io{1};
    std::unique_ptr<tcp::acceptor> acceptor;
    unsigned boundPort = 0;

    // The pages, read at Start: file name -> bytes.
    std::map<std::string, std::string> pages;
    // Who may log in: user -> crypt(3) hash.
    std::map<std::string, std::string> passwords;
    // Start sets this only after reading at least one user from the password file. While it is
    // false, Route does not look at the session cookie.
    bool auth = false;
    // The token is the map's key. The end is fixed at login on the steady clock and is not moved
    // by use. Sessions live in memory, so a restart of the server ends them.
    struct Session {
        std::string user;
        Clock::time_point expires;
    };
    std::map<std::string, Session> sessions;  // worker only

    // Cameras, as Write sees them.
    mutable std::mutex camerasMutex;
    // TakeUnit and TakeState add entries up to kMaxCameras. Nothing here removes one, so a silent
    // camera stays in the list with live false.
    std::map<std::string, CameraInfo> cameras;         // guarded by camerasMutex
    // An entry exists only while its count is above zero, outside the moment Watch holds the lock.
    // TakeUnit depends on that: it tests whether the name is present, not the number.
    std::map<std::string, int> watched;                // guarded by camerasMutex: viewers per camera
    // TakeUnit adds a unit's length before posting it and Mux subtracts the same length, so this
    // is the size of the copies still queued for the worker.
    std::atomic<uint64_t> pendingUnitBytes{0};
    std::atomic<bool> dropping{false};  // an episode of units dropped for the muxers being behind

    // The worker's.
    std::map<std::string, Hub> hubs;

    // Requests to the recorder, by requestId.
    struct Pending {
        // Zero until the first reply; Reply then stores the sender's id here and drops what others
        // send for the same request.
        uint32_t source = 0;  // the recorder that answers (the first one)
        std::vector<std::string> replies;
        // Called once for a request: with true after the end of the replies, or with false on a
        // timeout or when the host refused the request. It usually holds the session that waits
        // for the answer.
        std::function<void(bool ended, std::vector<std::string> replies)> done;
        // Destroying the timer cancels it. Its handler then runs with an error and returns, so
        // erasing the Pending entry is all the cleaning up there is.
        std::unique_ptr<asio::steady_timer> timer;
    };
    std::map<uint32_t, Pending> pending;
    uint32_t nextRequest = 0;

    void Log(uint32_t level, const std::string &text) { host.log(level, text); }

    // Refusals for a limit, said once an episode: when they begin, and with
    // their count when one is taken again.
    struct Refusals {
        // With 5 refusals in a row, Begin logs at the first and counts the other four silently;
        // End then reports 5 and starts from zero. End is called on each acceptance and costs
        // nothing when no refusal came before.
        uint64_t count = 0;
        void Begin(Impl &server, const std::string &what) {
            if (count++ == 0) server.Log(DVR_LEVEL_WARNING, "web: " + what);
        }
        void End(Impl &server, const char *what) {
            if (count == 0) return;
            server.Log(DVR_LEVEL_NOTICE, std::string("web: taking ") + what + " again after refusing " +
                                             std::to_string(count));
            count = 0;
        }
    };
    Refusals connectionRefusals, viewerRefusals;
    void Accept();
    void Mux(const std::string &camera, std::shared_ptr<std::vector<uint8_t>> payload);
    void Watch(const std::string &camera, int change);
    std::string CamerasJson();
    std::string WebJson() const;
    void Ask(const std::string &text, std::chrono::seconds timeout,
             std::function<void(bool ended, std::vector<std::string> replies)> done);
    void Reply(uint32_t requestId, uint32_t sourceId, std::string text, bool end);
    bool CheckPassword(const std::string &user, const std::string &password);
    std::string NewSession(const std::string &user);
    bool ValidSession(const std::string &cookieHeader);
    void EndSession(const std::string &cookieHeader);
};

// ---- viewers -------------------------------------------------------------

// A WebSocket viewer of one camera. Its queue holds shared pieces; the
// bytes waiting are bounded by viewerBufferBytes: a piece that would pass
// the bound drops what waits (not the message being written) and the
// viewer skips to the next keyframe, told with a "skip" message.
class ViewerBase : public std::enable_shared_from_this<ViewerBase> {
public:
    ViewerBase(Server::Impl &server, std::string camera, std::string peer)
        : server_(server), camera_(std::move(camera)), peer_(std::move(peer)) {}
    virtual ~ViewerBase() = default;

    // Decides what one viewer gets of a piece. There are two states: waiting for a keyframe, where
    // other fragments are counted and passed over, and running, where each fragment is queued
    // until the buffer bound is met. An init piece or a full buffer puts the viewer back to
    // waiting, because a decoder cannot go on from the middle of a group of pictures.
    void Offer(const std::shared_ptr<const LivePiece> &piece) {
        if (closed_) return;
        if (piece->kind == LivePiece::Kind::kInit) {
            // What still waits belongs to the configuration that ends here. The text goes before
            // the bytes so that the page knows the codec string when the segment to feed it
            // arrives.
            DropWaiting();
            QueueText(InitText(*piece));
            Queue(piece->bytes);
            waitingKey_ = true;
            return;
        }
        if (waitingKey_ && !piece->keyframe) {
            ++skipped_;
            server_.counters.fragmentsSkipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The sum counts the message being written too. With a bound of 1000 bytes and 900 queued,
        // a piece of 200 empties the waiting part of the queue.
        if (queuedBytes_ + piece->bytes->size() > server_.settings.viewerBufferBytes) {
            const uint64_t dropped = DropWaiting();
            skipped_ += dropped + 1;
            server_.counters.fragmentsSkipped.fetch_add(dropped + 1, std::memory_order_relaxed);
            if (skips_++ == 0)
                server_.Log(DVR_LEVEL_NOTICE, "web: the viewer of " + camera_ + " at " + peer_ +
                                                  " fell behind (" + std::to_string(queuedBytes_ >> 10) +
                                                  " KiB waiting): it goes on at the next keyframe");
            waitingKey_ = true;
            // A keyframe that meets a full buffer can itself be the point to go on from. It falls
            // through and is queued right after the drop, so the viewer does not lose a whole
            // group of pictures more.
            if (!piece->keyframe) return;
        }
        if (waitingKey_) {
            waitingKey_ = false;
            // A viewer who just joined has also passed over fragments while waiting for its first
            // keyframe, but has lost nothing it was watching. Without the sentAny_ test it would
            // be told of a skip at the start.
            if (skipped_ > 0 && sentAny_) QueueText("{\"type\":\"skip\",\"fragments\":" + std::to_string(skipped_) + "}");
            skipped_ = 0;
        }
        Queue(piece->bytes);
        sentAny_ = true;
        // Counts at queueing, so a fragment that DropWaiting removes later is counted here as well
        // as among the skipped ones.
        server_.counters.fragmentsSent.fetch_add(1, std::memory_order_relaxed);
    }

    void OfferText(const std::string &text) {
        if (!closed_) QueueText(text);
    }

    uint64_t queuedBytes() const { return queuedBytes_; }
    uint64_t skips() const { return skips_; }
    const std::string &camera() const { return camera_; }

protected:
    // Either a text the message owns or bytes shared with the other viewers, so a fragment exists
    // once in memory however many queues it stands in.
    struct Message {
        bool text = false;
        std::string textBody;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        size_t size() const { return text ? textBody.size() : bytes->size(); }
    };

    // The mime string has the form that MediaSource's addSourceBuffer takes. It contains double
    // quotes around the codec, so it goes through Json rather than being pasted between quotes.
    static std::string InitText(const LivePiece &piece) {
        const std::string mime = "video/mp4; codecs=\"" + piece.codec + "\"";
        return "{\"type\":\"init\",\"codec\":" + Json(piece.codec) + ",\"mime\":" + Json(mime) +
               ",\"width\":" + std::to_string(piece.width) + ",\"height\":" + std::to_string(piece.height) + "}";
    }

    // Starts a write only when none is running; otherwise Written takes the message up in its
    // turn. Before the handshake is done WriteNext returns without doing anything.
    void QueueText(std::string text) {
        Message message;
        message.text = true;
        message.textBody = std::move(text);
        queuedBytes_ += message.size();
        queue_.push_back(std::move(message));
        if (!writing_) WriteNext();
    }
    void Queue(std::shared_ptr<const std::vector<uint8_t>> bytes) {
        Message message;
        message.bytes = std::move(bytes);
        queuedBytes_ += message.size();
        queue_.push_back(std::move(message));
        if (!writing_) WriteNext();
    }
    // Drops every message waiting behind the one being written; how many
    // fragments went.
    uint64_t DropWaiting() {
        uint64_t fragments = 0;
        // The front message's memory is in use by the pending write and has to stay. Removing from
        // the back of a deque leaves references to its other elements valid, so the front one is
        // not disturbed. Waiting text messages go too, but are not counted as fragments.
        const size_t keep = writing_ ? 1 : 0;
        while (queue_.size() > keep) {
            queuedBytes_ -= queue_.back().size();
            if (!queue_.back().text) ++fragments;
            queue_.pop_back();
        }
        return fragments;
    }
    void Written() {
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
        // Has to be reset before WriteNext, which returns at once while a write is marked as
        // running. The front message leaves the queue first, since its buffer is no longer needed.
        writing_ = false;
        if (!queue_.empty()) WriteNext();
    }
    void Closed() {
        // A read and a write can both be pending when a connection breaks, and each then reports
        // an error here. Only the first may act: a second Watch(-1) would take away the count of
        // another viewer of the camera.
        if (closed_) return;
        closed_ = true;
        if (skips_ > 0)
            server_.Log(DVR_LEVEL_NOTICE, "web: the viewer of " + camera_ + " at " + peer_ + " left after falling behind " +
                                              std::to_string(skips_) + " times");
        queue_.clear();
        queuedBytes_ = 0;
        // Gives back what Live took with Watch(+1). A handshake that fails also ends in Closed, so
        // the two stay paired in that case.
        server_.Watch(camera_, -1);
    }

    virtual void WriteNext() = 0;

    Server::Impl &server_;
    std::string camera_;
    std::string peer_;
    std::deque<Message> queue_;
    uint64_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    // Starts true, because a viewer joins at an arbitrary picture and can decode only from a
    // keyframe on.
    bool waitingKey_ = true;
    bool sentAny_ = false;
    // Fragments passed over since the viewer last went on; sent in the "skip" message and then set
    // to zero. skips_ below counts the times the buffer was full and is not reset.
    uint64_t skipped_ = 0;
    uint64_t skips_ = 0;
};

template <typename Stream>
class Viewer : public ViewerBase {
public:
    Viewer(Server::Impl &server, std::string camera, std::string peer, Stream &&stream)
        : ViewerBase(server, std::move(camera), std::move(peer)), ws_(std::move(stream)) {}

    template <typename Request>
    void Start(const Request &request) {
        // The HTTP session left a deadline of requestSeconds on this socket, which would cut the
        // viewer off in the middle of the stream. The WebSocket stream has its own timeouts, set
        // below, and the two must not run together.
        beast::get_lowest_layer(ws_).expires_never();
        // What waits in the system for a viewer stays small too: the bound
        // that counts is the viewer's own queue, where a viewer behind
        // skips to a keyframe.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kViewerSocketBytes), ignored);
        // The suggested server settings include an idle timeout with keep-alive pings, so a viewer
        // whose network vanished ends as an error in the pending read. Only the handshake's limit
        // is replaced, by the one that requests have.
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.handshake_timeout = std::chrono::seconds(server_.settings.requestSeconds);
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type &response) { response.set(http::field::server, "dvrcore-web"); }));
        ws_.read_message_max(4096);
        // Sends each message as one frame instead of cutting it into smaller ones.
        ws_.auto_fragment(false);
        auto self = std::static_pointer_cast<Viewer>(shared_from_this());
        // The order matters: accepted_ must be true before Begin, or the init piece queued there
        // would not start a write. Until Begin registers the viewer with the hub, no pieces reach
        // it.
        ws_.async_accept(request, [self](beast::error_code error) {
            if (error) return self->Closed();
            self->accepted_ = true;
            self->Begin();
            self->Read();
            if (!self->queue_.empty() && !self->writing_) self->WriteNext();
        });
    }

private:
    void Begin();

    // There is a read pending for as long as the connection lives. Its handler holds the viewer
    // alive, since the hub has only a weak pointer, and it is how a close is noticed. Beast also
    // handles pings and close frames while a read is in progress.
    void Read() {
        auto self = std::static_pointer_cast<Viewer>(shared_from_this());
        ws_.async_read(buffer_, [self](beast::error_code error, size_t) {
            if (error) return self->Closed();
            self->buffer_.consume(self->buffer_.size());  // a viewer sends nothing we read
            self->Read();
        });
    }

    void WriteNext() override {
        // One write at a time is what a WebSocket stream permits; writing_ enforces it. Written
        // and the two queueing methods call this freely and leave the decision here.
        if (!accepted_ || writing_ || queue_.empty() || closed_) return;
        writing_ = true;
        // A reference, not a copy: the buffer handed to the write points into this message, which
        // therefore stays at the front of the queue until Written removes it.
        const Message &message = queue_.front();
        // Chooses text or binary for the message about to be written. It is a setting of the
        // stream, so it must be made again for each message.
        ws_.text(message.text);
        auto self = std::static_pointer_cast<Viewer>(shared_from_this());
        auto done = [self](beast::error_code error, size_t) {
            if (error) return self->Closed();
            self->Written();
        };
        if (message.text)
            ws_.async_write(asio::buffer(message.textBody), done);
        else
            ws_.async_write(asio::buffer(*message.bytes), done);
    }

    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    bool accepted_ = false;
};

template <typename Stream>
void Viewer<Stream>::Begin() {
    // Creates the hub if no unit has been muxed yet. In that case there is no init piece, and the
    // viewer gets it from Mux when the first keyframe with parameters has arrived.
    Hub &hub = server_.hubs[camera_];
    hub.viewers.push_back(shared_from_this());
    if (hub.init) Offer(hub.init);
}

// ---- HTTP sessions -------------------------------------------------------

using Response = http::response<http::string_body>;

// One HTTP connection, plain or TLS by Stream. ReadRequest leads to OnRequest and Route, which
// ends in an answer; once that is written the next request is read, or the connection closes. No
// list holds the sessions: a session lives through the handlers that captured it, so a path that
// returns without starting anything ends the connection.
template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // Counts itself among the open connections until it ends.
    HttpSession(Server::Impl &server, Stream &&stream, std::string peer)
        : server_(server), stream_(std::move(stream)), peer_(std::move(peer)) {
        ++server_.connections;
    }
    ~HttpSession() { --server_.connections; }

    void Begin() { ReadRequest(); }

    Stream &stream() { return stream_; }

private:
    void ReadRequest() {
        // A parser serves one message, so each request gets a new one. buffer_ is kept, because it
        // may already hold the first bytes of the next request on the connection.
        parser_.emplace();
        parser_->header_limit(kHeaderBytes);
        parser_->body_limit(kBodyBytes);
        // The clock runs from the start of the wait, so the deadline also closes a kept-alive
        // connection on which no further request comes.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(server_.settings.requestSeconds));
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code error, size_t) { self->OnRequest(error); });
    }

    void OnRequest(beast::error_code error) {
        // The client closed, between requests or without the TLS farewell. There is no one to
        // answer, and it is counted neither as a bad request nor as a timeout.
        if (error == http::error::end_of_stream || error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            return Shutdown();
        if (error == beast::error::timeout) {
            server_.counters.timedOut.fetch_add(1, std::memory_order_relaxed);
            return;  // cut off: the socket closes with the session
        }
        if (error) {
            server_.counters.badRequests.fetch_add(1, std::memory_order_relaxed);
            if (error == http::error::header_limit)
                return SendError(http::status::request_header_fields_too_large, "the request's header is too large", false);
            if (error == http::error::body_limit)
                return SendError(http::status::payload_too_large, "the body is too large", false);
            // Errors of the HTTP parser's own category mean that bytes came but were not HTTP, so
            // an answer can still be sent. The connection is not kept, since it is unknown where a
            // next request would start. Errors of other kinds are failures of the socket and get
            // no answer.
            if (error.category() == http::make_error_code(http::error::bad_method).category() || error == http::error::partial_message)
                return SendError(http::status::bad_request, "not an HTTP request", false);
            return;  // the connection failed
        }
        server_.counters.requests.fetch_add(1, std::memory_order_relaxed);
        request_ = parser_->release();
        size_t fields = 0;
        // Counts lines, so a name that appears twice counts twice.
        for (auto it = request_.begin(); it != request_.end(); ++it) ++fields;
        if (fields > kMaxFields) {
            server_.counters.badRequests.fetch_add(1, std::memory_order_relaxed);
            return SendError(http::status::request_header_fields_too_large, "too many header fields", false);
        }
        Route();
    }

    // The target's path and query; the path is never decoded, so an encoded
    // form matches nothing.
    void Route() {
        // The order of the tests is the access rule. Login and logout come first because they must
        // work without a session; then the session check; only after it the WebSocket, the API,
        // the recordings and the pages. A new path belongs below the session check unless it has
        // to be reachable before login.
        const std::string target(request_.target());
        const size_t question = target.find('?');
        const std::string path = target.substr(0, question);
        const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
        const bool get = request_.method() == http::verb::get || request_.method() == http::verb::head;

        if (path == "/api/login" && request_.method() == http::verb::post) return Login();
        if (path == "/api/logout" && request_.method() == http::verb::post) {
            // Needs no valid session: an unknown token erases nothing, and the answer clears the
            // browser's cookie either way. Max-Age=0 removes it, given the same name and path as
            // at login.
            server_.EndSession(std::string(request_[http::field::cookie]));
            Response response = Make(http::status::no_content);
            response.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
            return Send(std::move(response));
        }
        // What the login page loads before anyone is logged in. A further script or style used by
        // that page has to be added here, or the browser would get a redirect to the login page in
        // its place.
        const bool loginPage = path == "/login.html" || path == "/app.css" || path == "/login.js" || path == "/favicon.svg";
        if (server_.auth && !loginPage && !server_.ValidSession(std::string(request_[http::field::cookie]))) {
            // A browser opening a page is sent to the login form, with the wanted target in next.
            // Scripts and media elements that fetch from the other paths cannot use a form, so
            // they get status 401.
            if (get && path.rfind("/api/", 0) != 0 && path.rfind("/live/", 0) != 0 && path.rfind("/recordings/", 0) != 0) {
                Response response = Make(http::status::see_other);
                response.set(http::field::location, "/login.html?next=" + Encoded(target));
                return Send(std::move(response));
            }
            return SendError(http::status::unauthorized, "login required", true);
        }
        if (websocket::is_upgrade(request_)) {
            // The part after "/live/", six characters, is the camera's name. Live checks it, so an
            // empty or odd name gets status 404.
            if (path.rfind("/live/", 0) == 0) return Live(path.substr(6));
            return SendError(http::status::not_found, "no such WebSocket", true);
        }
        if (!get) return SendError(http::status::method_not_allowed, "only GET and HEAD here", true);
        if (path == "/api/cameras") return SendJson(server_.CamerasJson());
        if (path == "/api/state") return State();
        if (path.rfind("/api/recordings/", 0) == 0) return Recordings(path.substr(16), query);
        if (path.rfind("/api/export/", 0) == 0) return Export(path.substr(12), query);
        if (path.rfind("/recordings/", 0) == 0) return Segment(path.substr(12));
        if (path.rfind("/live/", 0) == 0) return SendError(http::status::upgrade_required, "a WebSocket", true);
        // The name is looked up among the pages held in memory and is not used as a path on the
        // disk.
        Page(path == "/" ? "index.html" : path.substr(1));
    }

    Response Make(http::status status) {
        Response response{status, request_.version()};
        response.set(http::field::server, "dvrcore-web");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "no-store");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Frame-Options", "DENY");
        response.set("Content-Security-Policy", kSecurityPolicy);
        // Tells a browser to use HTTPS alone for this host for a year. It is sent only when the
        // server itself speaks TLS, as browsers ignore it over plain HTTP.
        if (server_.settings.tls) response.set(http::field::strict_transport_security, "max-age=31536000");
        response.keep_alive(request_.keep_alive());
        return response;
    }

    // With keepAlive true the connection is kept if the client's request allowed it; false forces
    // it closed, for answers after which the input or the session cannot go on.
    void SendError(http::status status, const std::string &text, bool keepAlive) {
        Response response = Make(status);
        response.set(http::field::content_type, "application/json");
        response.body() = "{\"error\":" + Json(text) + "}";
        if (!keepAlive) response.keep_alive(false);
        Send(std::move(response));
    }

    void SendJson(const std::string &json) {
        Response response = Make(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = json;
        Send(std::move(response));
    }

    void Send(Response &&response) {
        // A HEAD answer carries the length that GET would have, but no body. The size must be
        // taken before the body is cleared, and prepare_payload would state zero.
        if (request_.method() == http::verb::head) {
            const size_t size = response.body().size();
            response.body().clear();
            response.content_length(size);
        } else {
            response.prepare_payload();
        }
        // The write runs on after this function has returned, so the response is moved to the heap
        // and the handler holds it until the last byte is out.
        auto message = std::make_shared<Response>(std::move(response));
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        auto self = this->shared_from_this();
        http::async_write(stream_, *message, [self, message](beast::error_code error, size_t) {
            if (error) return;
            if (!message->keep_alive()) return self->Shutdown();
            self->ReadRequest();
        });
    }

    // A file from the recordings, whole (200) or a range of it (206).
    void SendFile(int fd, const std::string &type, const std::string &download) {
        // Takes over the descriptor: it is closed here on an early answer and after a range, or
        // given to the file body that sends it. Callers must not close it. Folders, pipes and
        // devices are refused, since their size means nothing.
        struct stat info{};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return SendError(http::status::not_found, "no such recording", true);
        }
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        const std::string range(request_[http::field::range]);
        // An export is a download and is sent whole, whatever range the client named.
        if (!range.empty() && download.empty()) {
            uint64_t first = 0, last = size ? size - 1 : 0;
            // One range only; a list of them is answered with status 416, like a range that cannot
            // be met. The forms taken are first-last, first- and -count.
            bool good = range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos;
            const std::string wanted = good ? range.substr(6) : std::string();
            const size_t dash = wanted.find('-');
            good = good && dash != std::string::npos && wanted.find_first_not_of("0123456789-") == std::string::npos;
            if (good) {
                const std::string a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
                // The suffix form asks for the last bytes: "bytes=-500" of a 2000-byte file gives
                // 1500 to 1999, and a suffix longer than the file gives all of it. Fewer than 19
                // digits always fit in 64 bits, so stoull does not overflow.
                if (a.empty() && !b.empty() && b.size() < 19) {
                    const uint64_t suffix = std::stoull(b);
                    first = suffix >= size ? 0 : size - suffix;
                } else if (!a.empty() && a.size() < 19 && b.size() < 19) {
                    first = std::stoull(a);
                    // An end past the file is cut to its last byte; with no end given, last
                    // already stands there.
                    if (!b.empty()) last = std::min<uint64_t>(std::stoull(b), last);
                } else {
                    good = false;
                }
                // An empty file has no byte to give, so size must be tested as well as the order
                // of the two ends.
                good = good && size > 0 && first < size && first <= last;
            }
            if (!good) {
                ::close(fd);
                Response response = Make(http::status::range_not_satisfiable);
                response.set(http::field::content_range, "bytes */" + std::to_string(size));
                return Send(std::move(response));
            }
            // "bytes=0-" of a 3000000-byte file is answered with 0 to 1048575. Content-Range
            // states what was really sent, so the client can ask for the rest.
            last = std::min(last, first + kRangeBytes - 1);
            Response response = Make(http::status::partial_content);
            response.set(http::field::content_type, type);
            response.set(http::field::accept_ranges, "bytes");
            response.set(http::field::content_range,
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            std::string &body = response.body();
            body.resize(static_cast<size_t>(last - first + 1));
            size_t done = 0;
            while (done < body.size()) {
                // pread may give less than asked, hence the loop, and it takes the offset itself,
                // so the descriptor's position plays no part. A file that became shorter ends the
                // loop early and is answered with status 500 instead of a short body.
                const ssize_t got = ::pread(fd, &body[done], body.size() - done, static_cast<off_t>(first + done));
                if (got <= 0) break;
                done += static_cast<size_t>(got);
            }
            ::close(fd);
            if (done != body.size()) return SendError(http::status::internal_server_error, "the file could not be read", false);
            return Send(std::move(response));
        }
        // The whole file, from the disk as it is sent.
        beast::error_code error;
        http::file_body::value_type body;
        beast::file file;
        // From here the file object owns the descriptor and closes it with itself, which is why
        // the paths below do not close it.
        file.native_handle(fd);
        body.reset(std::move(file), error);
        if (error) return SendError(http::status::internal_server_error, "the file could not be read", false);
        auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, request_.version());
        response->set(http::field::server, "dvrcore-web");
        response->set("X-Content-Type-Options", "nosniff");
        response->set(http::field::cache_control, "no-store");
        response->set(http::field::content_type, type);
        response->set(http::field::accept_ranges, "bytes");
        if (!download.empty())
            response->set(http::field::content_disposition, "attachment; filename=\"" + download + "\"");
        response->keep_alive(request_.keep_alive());
        const bool head = request_.method() == http::verb::head;
        // For HEAD the opened file stays in the local variable and is closed on return; the
        // response states the length but has no file to read.
        if (!head) response->body() = std::move(body);
        response->content_length(size);
        // The serializer refers to the response without owning it. Both are shared pointers
        // captured by WriteSome's handler, so they last until the final piece is written.
        auto serializer = std::make_shared<http::response_serializer<http::file_body>>(*response);
        if (head) serializer->split(true);
        WriteSome(response, serializer, head);
    }

    // A file body in pieces, each with its own deadline: a slow reader is
    // given time, a stuck one is cut off.
    void WriteSome(std::shared_ptr<http::response<http::file_body>> response,
                   std::shared_ptr<http::response_serializer<http::file_body>> serializer, bool head) {
        // Renews the deadline for each piece: a large recording may take far longer than 30
        // seconds, as long as no single piece does.
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        auto self = this->shared_from_this();
        auto next = [self, response, serializer, head](beast::error_code error, size_t) {
            if (error) return;
            // HEAD is finished with the header. Otherwise the handler calls WriteSome again until
            // the serializer has given out the whole body, so the file is read piece by piece as
            // the client takes it.
            if (head ? serializer->is_header_done() : serializer->is_done()) {
                if (!response->keep_alive()) return self->Shutdown();
                return self->ReadRequest();
            }
            self->WriteSome(response, serializer, head);
        };
        if (head)
            http::async_write_header(stream_, *serializer, next);
        else
            http::async_write_some(stream_, *serializer, next);
    }

    void Shutdown() {
        // Closes the sending side, which tells the client that the answer is complete. The socket
        // itself closes when the last handler lets the session go.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void Page(const std::string &name) {
        const auto page = server_.pages.find(name);
        if (page == server_.pages.end()) return SendError(http::status::not_found, "no such page", true);
        Response response = Make(http::status::ok);
        response.set(http::field::content_type, ContentType(name));
        // Replaces the no-store that Make set: a browser may keep a page, but must ask before
        // using it again, so new pages are seen after a restart.
        response.set(http::field::cache_control, "no-cache");
        response.body() = page->second;
        Send(std::move(response));
    }

    void State() {
        std::string json = "{\"time\":" + std::to_string(NowUs() / 1000000);
        // The host gives ready JSON members without braces, such as "a":1,"b":2, to be joined in
        // as they are. The comma is added only when there are some, or the object would be
        // malformed.
        const std::string members = server_.host.stateMembers ? server_.host.stateMembers() : std::string();
        if (!members.empty()) json += "," + members;
        json += ",\"web\":" + server_.WebJson() + "}";
        SendJson(json);
    }

    void Login() {
        const std::string body = request_.body();
        std::string user, password;
        if (!FormValue(body, "user", &user) || !FormValue(body, "password", &password))
            return SendError(http::status::bad_request, "give user and password", true);
        if (server_.CheckPassword(user, password)) {
            Response response = Make(http::status::no_content);
            // The cookie's Max-Age matches the life that NewSession gives the token: 12 hours
            // become 43200 seconds. HttpOnly keeps it from scripts, and Secure from plain HTTP
            // connections.
            response.set(http::field::set_cookie, std::string(kCookie) + "=" + server_.NewSession(user) +
                                                      "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=" +
                                                      std::to_string(server_.settings.sessionHours * 3600));
            server_.Log(DVR_LEVEL_NOTICE, "web: " + Printable(user) + " logged in from " + peer_);
            return Send(std::move(response));
        }
        server_.counters.loginsFailed.fetch_add(1, std::memory_order_relaxed);
        server_.Log(DVR_LEVEL_WARNING, "web: a login as " + Json(Printable(user)) + " from " + peer_ + " failed");
        // Answered a second later: guessing costs time.
        auto timer = std::make_shared<asio::steady_timer>(server_.io, kLoginFailureDelay);
        // The handler holds the session and the timer, which would be cancelled if it were
        // destroyed on return. Waiting this way delays only this client; the worker goes on with
        // the others.
        auto self = this->shared_from_this();
        timer->async_wait([self, timer](beast::error_code) {
            self->SendError(http::status::unauthorized, "wrong user or password", true);
        });
    }

    void Live(const std::string &camera) {
        if (!GoodCameraName(camera)) return SendError(http::status::not_found, "no such camera", true);
        {
            // The lock ends with this block, and it has to: Watch below takes the same mutex,
            // which is not recursive. CamerasJson is the other user on the worker.
            std::lock_guard<std::mutex> lock(server_.camerasMutex);
            if (server_.cameras.count(camera) == 0) return SendError(http::status::not_found, "no such camera", true);
        }
        if (server_.viewers >= server_.settings.maxViewers) {
            server_.counters.viewersRefused.fetch_add(1, std::memory_order_relaxed);
            server_.viewerRefusals.Begin(server_, std::to_string(server_.viewers) + " viewers watch (maxViewers): refusing more");
            Response response = Make(http::status::service_unavailable);
            response.set(http::field::retry_after, "10");
            response.set(http::field::content_type, "application/json");
            response.body() = "{\"error\":\"too many viewers\"}";
            return Send(std::move(response));
        }
        ++server_.viewers;
        // Counted before the handshake, so the main thread starts copying this camera's units at
        // once and the muxer may have an init piece ready when the viewer joins. From here on
        // Closed must run once for the viewer to give both counts back.
        server_.Watch(camera, +1);
        server_.viewerRefusals.End(server_, "viewers");
        // Moves the socket out of the HTTP session, which starts nothing more and ends when this
        // returns. The connection is then counted among the viewers and no longer among the
        // connections.
        auto viewer = std::make_shared<Viewer<Stream>>(server_, camera, peer_, std::move(stream_));
        viewer->Start(request_);
    }

    void Recordings(const std::string &camera, const std::string &query) {
        if (!GoodCameraName(camera)) return SendError(http::status::not_found, "no such camera", true);
        int64_t from = 0, to = 0;
        const bool hasFrom = EpochValue(query, "from", &from), hasTo = EpochValue(query, "to", &to);
        // With either end absent or malformed, both are replaced by the last day up to a minute
        // ahead. At time 1000000 that is from 913600 to 1000060.
        if (!hasFrom || !hasTo) {
            to = NowUs() / 1000000 + 60;
            from = to - 86400 - 60;
        }
        if (from > to) return SendError(http::status::bad_request, "from is after to", true);
        auto self = this->shared_from_this();
        server_.Ask(camera + " " + std::to_string(from) + " " + std::to_string(to), kListTimeout,
                    [self, camera](bool ended, std::vector<std::string> replies) {
                        // Also reached when the host refuses the request, in which case this runs
                        // before Ask has returned.
                        if (!ended) return self->SendError(http::status::gateway_timeout, "no recorder answered", true);
                        std::string json = "{\"camera\":" + Json(camera) + ",\"segments\":[";
                        bool first = true;
                        for (const std::string &reply : replies) {
                            if (reply.rfind("ERROR ", 0) == 0)
                                return self->SendError(http::status::bad_gateway, reply.substr(6), true);
                            char path[256];
                            long long start = 0, end = 0, bytes = 0;
                            // One reply is one segment: camera/file, start, end and size,
                            // separated by spaces. The width of 255 leaves room for the terminator
                            // in path, and lines of another form are passed over.
                            if (std::sscanf(reply.c_str(), "%255s %lld %lld %lld", path, &start, &end, &bytes) != 4)
                                continue;
                            const std::string full = path;
                            const size_t slash = full.find('/');
                            // Lists only what Segment would accept later: the folder must be the
                            // camera asked for and the file must have a segment's name, so the URL
                            // built below leads back to the same file.
                            if (slash == std::string::npos || full.substr(0, slash) != camera) continue;
                            const std::string file = full.substr(slash + 1);
                            if (!GoodSegmentName(file)) continue;
                            json += first ? "{" : ",{";
                            first = false;
                            json += "\"file\":" + Json(file) + ",\"start\":" + std::to_string(start) +
                                    ",\"end\":" + std::to_string(end) + ",\"bytes\":" + std::to_string(bytes) +
                                    ",\"url\":" + Json("/recordings/" + camera + "/" + file) + "}";
                        }
                        self->SendJson(json + "]}");
                    });
    }

    void Export(const std::string &camera, const std::string &query) {
        int64_t from = 0, to = 0;
        if (!GoodCameraName(camera)) return SendError(http::status::not_found, "no such camera", true);
        if (!EpochValue(query, "from", &from) || !EpochValue(query, "to", &to) || from > to)
            return SendError(http::status::bad_request, "give from and to, seconds since the epoch, from <= to", true);
        auto self = this->shared_from_this();
        server_.Ask("export " + camera + " " + std::to_string(from) + " " + std::to_string(to), kExportTimeout,
                    [self](bool ended, std::vector<std::string> replies) {
                        if (!ended) return self->SendError(http::status::gateway_timeout, "no recorder answered", true);
                        for (const std::string &reply : replies) {
                            if (reply.rfind("ERROR ", 0) == 0)
                                return self->SendError(http::status::not_found, reply.substr(6), true);
                            // The prefix is 18 characters long, and the file's name runs from
                            // there to the next space. Replies of other kinds before this one are
                            // passed over.
                            if (reply.rfind("EXPORTED .exports/", 0) != 0) continue;
                            const std::string rest = reply.substr(18);
                            const std::string file = rest.substr(0, rest.find(' '));
                            if (!GoodExportName(file)) break;
                            // The recorder's answer is checked and opened like a client's request,
                            // without following links. The file may have gone since it was
                            // announced, hence the 404 below.
                            const int fd = self->OpenUnder(".exports", file);
                            if (fd < 0) return self->SendError(http::status::not_found, "the export is gone", true);
                            return self->SendFile(fd, "video/mp4", file);
                        }
                        self->SendError(http::status::bad_gateway, "the recorder made no export", true);
                    });
    }

    void Segment(const std::string &rest) {
        // Splits at the first slash. Without one the file is empty, and with a second one the file
        // contains a slash; GoodSegmentName refuses both.
        const size_t slash = rest.find('/');
        const std::string camera = rest.substr(0, slash);
        const std::string file = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (!GoodCameraName(camera) || !GoodSegmentName(file))
            return SendError(http::status::not_found, "no such recording", true);
        const int fd = OpenUnder(camera, file);
        if (fd < 0) return SendError(http::status::not_found, "no such recording", true);
        SendFile(fd, "video/mp4", std::string());
    }

    // recordings/FOLDER/FILE, following no symbolic link on the way (the
    // recordings folder itself is the settings'); -1 when not there.
    int OpenUnder(const std::string &folder, const std::string &file) {
        const int root = ::open(server_.settings.recordings.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return -1;
        // O_NOFOLLOW guards the last component of a path only, so the folder and the file are
        // opened in separate steps, each as a single component. Callers must have checked both
        // names: a slash inside one would bring back unguarded components.
        const int directory = ::openat(root, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(root);
        if (directory < 0) return -1;
        // Without O_NONBLOCK, opening a named pipe would wait for a writer and hold up the one
        // worker thread. SendFile refuses what is not a regular file. The caller owns the
        // descriptor returned.
        const int fd = ::openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        ::close(directory);
        return fd;
    }

    Server::Impl &server_;
    Stream stream_;
    std::string peer_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
};

// ---- the server ----------------------------------------------------------

void Server::Impl::Accept() {
    // One accept is pending at a time, and each path that goes on calls Accept again. A failed
    // accept is tried again, except when the acceptor was closed; once the server is stopping the
    // chain ends here.
    acceptor->async_accept(io, [this](beast::error_code error, tcp::socket socket) {
        if (stopping.load()) return;
        if (error) {
            if (error != asio::error::operation_aborted) Accept();
            return;
        }
        counters.connections.fetch_add(1, std::memory_order_relaxed);
        beast::error_code ignored;
        // A client may be gone already; the error is ignored and the endpoint is then an empty
        // address, used for the log alone.
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        if (connections >= settings.maxConnections) {
            counters.refused.fetch_add(1, std::memory_order_relaxed);
            connectionRefusals.Begin(*this, std::to_string(connections) + " connections are open (maxConnections): refusing more");
            // On a plain connection the refusal can be told at once. With TLS nothing readable can
            // be sent before a handshake, whose cost a refusal is there to avoid, so the socket is
            // just closed.
            if (!settings.tls) {
                static const char kBusy[] =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 10\r\n"
                    "Connection: close\r\nContent-Length: 32\r\n\r\n{\"error\":\"too many connections\"}";
                // The answer is short and fits the empty send buffer of a new connection.
                // Non-blocking mode makes sure that the worker does not wait if it should not. The
                // Content-Length of 32 must follow the text if that changes.
                socket.non_blocking(true, ignored);
                socket.send(asio::buffer(kBusy, sizeof kBusy - 1), 0, ignored);
            }
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            return Accept();
        }
        connectionRefusals.End(*this, "connections");
        if (!settings.tls) {
            auto session = std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), peer);
            session->Begin();
        } else {
            using TlsStream = beast::ssl_stream<beast::tcp_stream>;
            auto session = std::make_shared<HttpSession<TlsStream>>(*this, TlsStream(beast::tcp_stream(std::move(socket)), tls), peer);
            // Covers the handshake; Begin sets a new deadline for the first request. The session
            // counts as an open connection since its construction, so handshakes under way fill
            // maxConnections as well.
            beast::get_lowest_layer(session->stream()).expires_after(std::chrono::seconds(settings.requestSeconds));
            session->stream().async_handshake(ssl::stream_base::server, [this, session](beast::error_code error) {
                if (!error) return session->Begin();
                counters.tlsFailures.fetch_add(1, std::memory_order_relaxed);
                if (error == beast::error::timeout) counters.timedOut.fetch_add(1, std::memory_order_relaxed);
            });
        }
        Accept();
    });
}

// The viewers of a camera, as Write looks them up. When the last one goes
// the camera's muxing ends (the next viewer starts a new one: a muxer
// would otherwise hold a unit across the pause).
void Server::Impl::Watch(const std::string &camera, int change) {
    // Lowered before the early return below, because each viewer that leaves counts, not only the
    // last one of a camera.
    if (change < 0 && viewers > 0) --viewers;
    {
        std::lock_guard<std::mutex> lock(camerasMutex);
        // The lookup creates a zero entry for a new camera. When the count falls to zero the entry
        // is erased, which makes TakeUnit stop copying units for it.
        int &count = watched[camera];
        count += change;
        if (count > 0) return;
        watched.erase(camera);
    }
    // Posted because the viewer that is leaving still exists while its handler calls this, and its
    // weak pointer has not expired yet. By the time this runs a new viewer may have come, so the
    // count and the pointers are looked at again before the hub goes.
    asio::post(io, [this, camera]() {
        {
            std::lock_guard<std::mutex> lock(camerasMutex);
            if (watched.count(camera) > 0) return;
        }
        auto hub = hubs.find(camera);
        if (hub == hubs.end()) return;
        for (const auto &weak : hub->second.viewers)
            if (!weak.expired()) return;
        hubs.erase(hub);
    });
}

void Server::Impl::Mux(const std::string &camera, std::shared_ptr<std::vector<uint8_t>> payload) {
    // First of all, ahead of the early return: a unit that turns out to be unusable has left the
    // queue too, and bytes not given back would shrink the room for later units for good.
    pendingUnitBytes.fetch_sub(payload->size(), std::memory_order_relaxed);
    // Creates the hub, and with it a new muxer, for the first unit after someone began to watch.
    // That can be before the viewer has finished its handshake.
    Hub &hub = hubs[camera];
    // Viewers that went away leave the hub here.
    hub.viewers.erase(std::remove_if(hub.viewers.begin(), hub.viewers.end(),
                                     [](const std::weak_ptr<ViewerBase> &viewer) { return viewer.expired(); }),
                      hub.viewers.end());
    const dvr_video_unit *unit = dvr_video_unit_of(payload->data(), static_cast<uint32_t>(payload->size()));
    if (!unit) return;
    std::vector<LivePiece> pieces;
    // An error does not stop the pieces: what Add appended before it is still sent on below.
    const std::string error = hub.mux.Add(*unit, &pieces);
    if (!error.empty()) {
        counters.muxErrors.fetch_add(1, std::memory_order_relaxed);
        if (hub.muxError.empty()) Log(DVR_LEVEL_WARNING, "web: camera " + camera + ": " + error + ": waiting for a keyframe");
        hub.muxError = error;
    }
    for (LivePiece &made : pieces) {
        // The kind and keyframe flag are read before the move into the shared piece. A keyframe's
        // fragment proves that the muxer works again, so the next error is logged as a new
        // episode.
        if (made.kind == LivePiece::Kind::kFragment && !hub.muxError.empty() && made.keyframe) hub.muxError.clear();
        auto piece = std::make_shared<const LivePiece>(std::move(made));
        // Stored before it is offered, so that a viewer who joins later gets the same
        // configuration as those already here.
        if (piece->kind == LivePiece::Kind::kInit) hub.init = piece;
        for (const std::weak_ptr<ViewerBase> &weak : hub.viewers)
            if (auto viewer = weak.lock()) viewer->Offer(piece);
    }
}

std::string Server::Impl::CamerasJson() {
    std::string json = "{\"cameras\":[";
    const int64_t now = NowUs();
    // Held while the list is built, so cameras and watched agree with each other. TakeUnit waits
    // for it on the main thread, so nothing slow belongs inside.
    std::lock_guard<std::mutex> lock(camerasMutex);
    bool first = true;
    for (const auto &entry : cameras) {
        const CameraInfo &info = entry.second;
        double fps = 0;
        uint64_t bitrate = 0;
        info.rates.Rates(now, &fps, &bitrate);
        char source[16], rate[32];
        std::snprintf(source, sizeof source, "%08X", static_cast<unsigned>(info.source));
        std::snprintf(rate, sizeof rate, "%.2f", fps);
        const auto watchers = watched.find(entry.first);
        // True within five seconds of the last unit, the same span as the rate window, so a
        // camera's rates fall to zero when it stops being live.
        const bool live = now - info.lastUnitUs < 5000000;
        json += first ? "{" : ",{";
        first = false;
        json += "\"name\":" + Json(entry.first) + ",\"source\":\"" + source + "\",\"codec\":\"" +
                (info.codec == DVR_VIDEO_CODEC_H265 ? "H265" : info.codec == DVR_VIDEO_CODEC_H264 ? "H264" : "") +
                "\",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
                ",\"framesPerSecond\":" + rate + ",\"bitrate\":" + std::to_string(bitrate) +
                ",\"connected\":" + ((info.stateKnown ? info.connected : live) ? "true" : "false") +
                ",\"live\":" + (live ? "true" : "false") +
                ",\"viewers\":" + std::to_string(watchers == watched.end() ? 0 : watchers->second) +
                ",\"lastUnitAgeMs\":" + std::to_string((now - info.lastUnitUs) / 1000) + "}";
    }
    return json + "]}";
}

// Belongs on the worker: hubs, connections and viewers have no lock. Queue sizes are summed from
// the viewers at the moment of asking, while the counters have run since the start.
std::string Server::Impl::WebJson() const {
    uint64_t queued = 0, largest = 0;
    for (const auto &hub : hubs)
        for (const auto &weak : hub.second.viewers)
            if (auto viewer = weak.lock()) {
                queued += viewer->queuedBytes();
                largest = std::max(largest, viewer->queuedBytes());
            }
    auto n = [](const std::atomic<uint64_t> &value) { return std::to_string(value.load(std::memory_order_relaxed)); };
    return "{\"connections\":" + std::to_string(connections) + ",\"viewers\":" + std::to_string(viewers) +
           ",\"maxConnections\":" + std::to_string(settings.maxConnections) +
           ",\"maxViewers\":" + std::to_string(settings.maxViewers) +
           ",\"viewerBufferBytes\":" + std::to_string(settings.viewerBufferBytes) +
           ",\"queuedBytes\":" + std::to_string(queued) + ",\"largestQueueBytes\":" + std::to_string(largest) +
           ",\"accepted\":" + n(counters.connections) + ",\"refused\":" + n(counters.refused) +
           ",\"requests\":" + n(counters.requests) + ",\"badRequests\":" + n(counters.badRequests) +
           ",\"timedOut\":" + n(counters.timedOut) + ",\"tlsFailures\":" + n(counters.tlsFailures) +
           ",\"loginsFailed\":" + n(counters.loginsFailed) + ",\"viewersRefused\":" + n(counters.viewersRefused) +
           ",\"unitsTaken\":" + n(counters.unitsTaken) + ",\"unitsDropped\":" + n(counters.unitsDropped) +
           ",\"fragmentsSent\":" + n(counters.fragmentsSent) + ",\"fragmentsSkipped\":" + n(counters.fragmentsSkipped) +
           ",\"muxErrors\":" + n(counters.muxErrors) + "}";
}

void Server::Impl::Ask(const std::string &text, std::chrono::seconds timeout,
                       std::function<void(bool ended, std::vector<std::string> replies)> done) {
    // (pluginId << 4) | n, n from 1 within 20 bits, skipping those in flight.
    uint32_t requestId = 0;
    for (int tries = 0; tries < (1 << 20); ++tries) {
        // Runs through 1 to 0xFFFFF and starts again at 1, so the low part is not zero. An id
        // still in flight is passed over, or its reply would go to the wrong caller.
        nextRequest = nextRequest % 0xFFFFFu + 1;
        requestId = (settings.id << 4) | nextRequest;
        if (pending.count(requestId) == 0) break;
    }
    // Registered before the host is asked. The reference stays valid while other requests come and
    // go, because a std::map does not move its elements.
    Pending &entry = pending[requestId];
    entry.done = std::move(done);
    entry.timer = std::make_unique<asio::steady_timer>(io, timeout);
    entry.timer->async_wait([this, requestId](beast::error_code error) {
        if (error) return;
        auto it = pending.find(requestId);
        if (it == pending.end()) return;
        // The callback is moved out before its entry is erased, since erasing destroys it. Calling
        // it last also lets it make a new request without meeting the old entry. The host is told
        // to cancel, and replies that still come find no entry and are ignored.
        auto finish = std::move(it->second.done);
        pending.erase(it);
        host.cancel(requestId);
        finish(false, {});
    });
    if (host.request(requestId, text) != 0) {
        // The entry's timer goes with it, so the timeout cannot call the callback a second time.
        // `entry` is invalid after the erase and must not be used below it.
        auto finish = std::move(entry.done);
        pending.erase(requestId);
        finish(false, {});
    }
}

void Server::Impl::Reply(uint32_t requestId, uint32_t sourceId, std::string text, bool end) {
    auto it = pending.find(requestId);
    if (it == pending.end()) return;
    Pending &entry = it->second;
    if (entry.source == 0) entry.source = sourceId;
    if (entry.source != sourceId) return;  // a second recorder: the first one's answer counts
    if (!end) {
        // A cap on what one request may pile up; replies beyond it are dropped and the request
        // still ends normally. The end marker's own text is not used.
        if (entry.replies.size() < 100000) entry.replies.push_back(std::move(text));
        return;
    }
    auto finish = std::move(entry.done);
    std::vector<std::string> replies = std::move(entry.replies);
    pending.erase(it);  // the timer is cancelled with it
    finish(true, std::move(replies));
}

bool Server::Impl::CheckPassword(const std::string &user, const std::string &password) {
    const auto entry = passwords.find(user);
    // A user that does not exist costs the same hashing as one that does.
    static const std::string kDummy = "$6$dvrcoreweb$0000000000000000000000000000000000000000000000000000000000000000000000000000000000000";
    const std::string &hash = entry == passwords.end() ? kDummy : entry->second;
    // The structure is tens of kilobytes in size, so it goes on the heap rather than the stack. It
    // must be zeroed before its first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // crypt_rn: NULL when it fails (crypt_r's "*0" needs no check), and not
    // one of the functions the sanitizers' runtime wraps (a wrapper of a
    // library the core did not link at start calls nothing).
    const char *result = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // The result has the setting and the hash in one string, so equal strings mean the right
    // password. The length is compared first because CRYPTO_memcmp reads hash.size() bytes of
    // both; it takes the same time wherever they differ.
    const bool match = result && std::strlen(result) == hash.size() &&
                       CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
    return match && entry != passwords.end();
}

std::string Server::Impl::NewSession(const std::string &user) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    const std::string token = Hex(bytes, sizeof bytes);
    const Clock::time_point now = Clock::now();
    // Expired sessions go first, so a live one is pushed out only when 1000 live ones remain.
    // erase returns the next iterator, which the loop needs because the old one is invalid.
    for (auto it = sessions.begin(); it != sessions.end();) it = it->second.expires < now ? sessions.erase(it) : std::next(it);
    // At most kMaxSessions: the one that ends first goes.
    while (sessions.size() >= kMaxSessions) {
        // All sessions get the same life, so the one that ends first is also the oldest login. The
        // map is not empty here, so there is an element to erase.
        auto first = std::min_element(sessions.begin(), sessions.end(), [](const auto &a, const auto &b) {
            return a.second.expires < b.second.expires;
        });
        sessions.erase(first);
    }
    sessions[token] = Session{user, now + std::chrono::hours(settings.sessionHours)};
    return token;
}

namespace {
std::string CookieValue(const std::string &header) {
    // The '=' is part of the key, so a cookie whose name merely starts the same does not match. In
    // "a=1; dvrweb=abcd" the first pair fails, at moves to 3, the separators are skipped to 5, and
    // "abcd" is returned. The first match wins, and an empty string means none.
    const std::string key = std::string(kCookie) + "=";
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        if (header.compare(at, key.size(), key) == 0) return header.substr(at + key.size(), end - at - key.size());
        at = end;
    }
    return std::string();
}
}  // namespace

bool Server::Impl::ValidSession(const std::string &cookieHeader) {
    const std::string token = CookieValue(cookieHeader);
    // A token has 64 characters, so an absent cookie or one of another length is refused without a
    // lookup.
    if (token.size() != 64) return false;
    const auto it = sessions.find(token);
    if (it == sessions.end()) return false;
    // An expired session is removed when it is next shown; the ones that do not come back are
    // cleared by NewSession.
    if (it->second.expires < Clock::now()) {
        sessions.erase(it);
        return false;
    }
    return true;
}

void Server::Impl::EndSession(const std::string &cookieHeader) { sessions.erase(CookieValue(cookieHeader)); }

Server::Server(const Settings &settings, Host host) : impl_(new Impl(settings, std::move(host))) {}

Server::~Server() = default;

std::string Server::Start() {
    // Returns an empty string on success and otherwise the reason, for the caller to report.
    // Pages, passwords and the TLS settings are filled in here and only read afterwards, so they
    // need no lock; changes on the disk take effect at the next start.
    Impl &s = *impl_;
    // The pages: the regular files of the folder (no symbolic link, no
    // subfolder), read now; a request names one of them or nothing.
    DIR *folder = ::opendir(s.settings.root.c_str());
    if (!folder) return s.settings.root + ": " + std::strerror(errno);
    const int folderFd = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // The dot test drops "." and "..", along with hidden files. A file whose ending has no
        // content type is left out, so a note or a backup in the folder is not published.
        if (name.empty() || name[0] == '.' || ContentType(name).empty()) continue;
        struct stat info{};
        // Looks at the entry itself and not at what a link points to. Files above 4 MiB are left
        // out, since each page is held in memory for as long as the server lives.
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_size > (4 << 20))
            continue;
        const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        std::string bytes(static_cast<size_t>(info.st_size), '\0');
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        ::close(fd);
        // A file that was cut short while being read is left out rather than served in part.
        if (done == bytes.size()) s.pages[name] = std::move(bytes);
    }
    ::closedir(folder);
    if (s.pages.count("index.html") == 0) return s.settings.root + ": no index.html (the folder of the web pages?)";

    if (!s.settings.passwordFile.empty()) {
        std::ifstream file(s.settings.passwordFile);
        if (!file) return s.settings.passwordFile + ": " + std::strerror(errno);
        std::string line;
        int number = 0;
        while (std::getline(file, line) && number < 100000) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            const size_t colon = line.find(':');
            const std::string user = line.substr(0, colon);
            const std::string hash = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            // The hash must begin with '$' and have at least 13 characters, so a password written
            // in clear is in general refused at the start, with the line's number, instead of
            // failing at each login. When a user stands there twice, the later line counts.
            if (user.empty() || hash.size() < 13 || hash[0] != '$')
                return s.settings.passwordFile + ": line " + std::to_string(number) +
                       " is not USER:HASH with a salted crypt(3) hash (make one with mkpasswd or openssl passwd -6)";
            s.passwords[user] = hash;
        }
        // A password file without users is an error: otherwise auth would stay false and the
        // server would run with no login at all.
        if (s.passwords.empty()) return s.settings.passwordFile + ": nobody may log in (no USER:HASH line)";
        s.auth = true;
    }
    if (s.settings.tls) {
        beast::error_code error;
        // The older protocols are switched off one by one, which leaves TLS 1.2 and later.
        s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        s.tls.use_certificate_chain_file(s.settings.certFile, error);
        if (error) return s.settings.certFile + ": " + error.message();
        s.tls.use_private_key_file(s.settings.keyFile, ssl::context::pem, error);
        if (error) return s.settings.keyFile + ": " + error.message();
    }
    beast::error_code error;
    // Takes a numeric address, IPv4 or IPv6; a host name is an error, as no lookup is made.
    const asio::ip::address address = asio::ip::make_address(s.settings.address, error);
    if (error) return s.settings.address + ": " + error.message();
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.settings.port));
    s.acceptor = std::make_unique<tcp::acceptor>(s.io);
    s.acceptor->open(endpoint.protocol(), error);
    // Set before bind, where it takes effect: it lets a restarted server have the port while
    // connections of the previous run linger in the system. Each step runs only if those before it
    // succeeded, so the message below names the first failure.
    if (!error) s.acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) s.acceptor->bind(endpoint, error);
    if (!error) s.acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) return "cannot listen on " + s.settings.address + " port " + std::to_string(s.settings.port) + ": " + error.message();
    // Asks the socket, because with port 0 in the settings the system picks one; port() returns
    // this value.
    s.boundPort = s.acceptor->local_endpoint().port();
    // Only queues the first accept. Connections wait in the listen queue until Run drives the
    // io_context.
    s.Accept();
    return std::string();
}

unsigned Server::port() const { return impl_->boundPort; }

void Server::Run() {
    Impl &s = *impl_;
    // Keeps run() from returning when nothing is pending for a moment, so it ends by Stop alone or
    // by an exception.
    auto guard = asio::make_work_guard(s.io);
    // A handler that throws is a fault of this plugin: said, and the server
    // goes on with the next handler.
    for (int faults = 0; faults < 1000; ++faults) {
        try {
            // An exception from a handler leaves run() but does not stop the io_context, so
            // calling it again goes on with the handlers still queued. What the failed handler
            // held is released. After 1000 such faults Run returns.
            s.io.run();
            return;
        } catch (const std::exception &e) {
            s.Log(DVR_LEVEL_ERROR, std::string("web: a fault in the server: ") + e.what());
        }
    }
}

void Server::Stop() {
    Impl &s = *impl_;
    // Set before the io_context stops, so the main thread's Take methods stop posting work. Both
    // steps may be done from another thread than the worker's. Handlers still queued do not run;
    // they are destroyed with the Impl.
    s.stopping.store(true);
    s.io.stop();
}

void Server::TakeUnit(const dvr_video_unit &unit, uint32_t length, uint32_t sourceId) {
    Impl &s = *impl_;
    if (s.stopping.load(std::memory_order_relaxed)) return;
    // One byte longer than the field and zeroed, so a source that fills the field completely still
    // ends in a terminator.
    char name[sizeof unit.source + 1] = {0};
    std::memcpy(name, unit.source, sizeof unit.source);
    const std::string camera = name;
    if (!GoodCameraName(camera)) return;
    const int64_t now = NowUs();
    bool watched = false;
    {
        std::lock_guard<std::mutex> lock(s.camerasMutex);
        // At the limit, cameras already known go on and new ones are ignored, which bounds the map
        // whatever names arrive.
        if (s.cameras.size() >= kMaxCameras && s.cameras.count(camera) == 0) return;
        CameraInfo &info = s.cameras[camera];
        info.source = sourceId;
        info.codec = unit.codec;
        // Units without a picture size leave the last known one in place.
        if (unit.width && unit.height) {
            info.width = unit.width;
            info.height = unit.height;
        }
        info.lastUnitUs = now;
        info.rates.Add(now, unit.dataSize);
        // Read under the same lock as the rest. For a camera that nobody watches the work ends
        // below, with the statistics updated and nothing copied.
        watched = s.watched.count(camera) > 0;
    }
    if (!watched) return;
    // The test uses the sum with this unit, so the copies waiting stay within 16 MiB. The exchange
    // makes sure that the warning comes once, until the muxing has caught up.
    if (s.pendingUnitBytes.load(std::memory_order_relaxed) + length > kPendingUnitBytes) {
        s.counters.unitsDropped.fetch_add(1, std::memory_order_relaxed);
        if (!s.dropping.exchange(true))
            s.host.log(DVR_LEVEL_WARNING, "web: the live muxing is behind (" + std::to_string(kPendingUnitBytes >> 20) +
                                              " MiB of units wait): dropping units; viewers skip to a keyframe");
        return;
    }
    // Waiting for a quarter of the limit keeps the log from alternating between behind and caught
    // up while the queue hovers around 16 MiB. The number logged is the total since the start, not
    // that of this episode.
    if (s.dropping.load(std::memory_order_relaxed) && s.pendingUnitBytes.load() < kPendingUnitBytes / 4 &&
        s.dropping.exchange(false))
        s.host.log(DVR_LEVEL_NOTICE, "web: the live muxing caught up; dropped " +
                                         std::to_string(s.counters.unitsDropped.load()) + " units in all");
    // Copies length bytes from the unit's start, header and data in one block, which Mux hands to
    // dvr_video_unit_of on the worker.
    auto copy = std::make_shared<std::vector<uint8_t>>(reinterpret_cast<const uint8_t *>(&unit),
                                                       reinterpret_cast<const uint8_t *>(&unit) + length);
    // Added before the post. The other way round the worker could subtract first, and an unsigned
    // count would wrap to a huge value and make later units look too many.
    s.pendingUnitBytes.fetch_add(length, std::memory_order_relaxed);
    s.counters.unitsTaken.fetch_add(1, std::memory_order_relaxed);
    asio::post(s.io, [&s, camera, copy]() { s.Mux(camera, copy); });
}

void Server::TakeReply(uint32_t requestId, uint32_t sourceId, const void *payload, uint32_t length) {
    Impl &s = *impl_;
    if (s.stopping.load(std::memory_order_relaxed)) return;
    std::string text;
    if (payload && length) {
        // At most 4096 bytes are taken, and the text ends at the first zero byte, so it need not
        // be terminated.
        text.assign(static_cast<const char *>(payload), std::min<uint32_t>(length, 4096));
        const size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
    }
    // An empty payload marks the end of the replies; Reply then completes the request.
    const bool end = !payload || length == 0;
    asio::post(s.io, [&s, requestId, sourceId, text, end]() mutable { s.Reply(requestId, sourceId, std::move(text), end); });
}

void Server::TakeState(const std::string &camera, uint32_t sourceId, const std::string &json) {
    Impl &s = *impl_;
    if (s.stopping.load(std::memory_order_relaxed) || !GoodCameraName(camera)) return;
    // A plain text search, so it finds the member only when it is written without spaces.
    bool connected = json.find("\"connected\":true") != std::string::npos;
    {
        std::lock_guard<std::mutex> lock(s.camerasMutex);
        auto it = s.cameras.find(camera);
        if (it == s.cameras.end()) {
            // A camera that has sent no unit yet, known from its state.
            if (json.find("\"connected\":") == std::string::npos || s.cameras.size() >= kMaxCameras) return;
            it = s.cameras.emplace(camera, CameraInfo()).first;
            it->second.source = sourceId;
        }
        if (it->second.source != sourceId) return;  // another plugin's state of that camera (a recorder's)
        it->second.state = json;
        it->second.stateKnown = true;
        it->second.connected = connected;
    }
    // The viewers get it as a "state" message: the state's fields after "type".
    std::string message = "{\"type\":\"state\"";
    // Drops the state's opening brace and joins the rest: {"a":1} becomes {"type":"state","a":1}.
    // An empty object has only two characters and takes the other branch, which avoids a comma
    // before the closing brace.
    if (json.size() > 2 && json.front() == '{') message += "," + json.substr(1);
    else message += "}";
    // The hubs belong to the worker, so the sending is posted there. By then the hub may be gone,
    // and the message is dropped with it.
    asio::post(s.io, [&s, camera, message]() {
        auto it = s.hubs.find(camera);
        if (it == s.hubs.end()) return;
        for (const auto &weak : it->second.viewers)
            if (auto viewer = weak.lock()) viewer->OfferText(message);
    });
}

std::string Server::CountersText() const {
    // Reads nothing but the atomic counters, so unlike WebJson it may be called from a thread
    // other than the worker's.
    const Counters &c = impl_->counters;
    auto n = [](const std::atomic<uint64_t> &value) { return std::to_string(value.load(std::memory_order_relaxed)); };
    return "connections.accepted=" + n(c.connections) + " connections.refused=" + n(c.refused) +
           " requests=" + n(c.requests) + " badRequests=" + n(c.badRequests) + " timedOut=" + n(c.timedOut) +
           " tlsFailures=" + n(c.tlsFailures) + " logins.failed=" + n(c.loginsFailed) +
           " viewers.refused=" + n(c.viewersRefused) + " units.taken=" + n(c.unitsTaken) +
           " units.dropped=" + n(c.unitsDropped) + " fragments.sent=" + n(c.fragmentsSent) +
           " fragments.skipped=" + n(c.fragmentsSkipped) + " muxErrors=" + n(c.muxErrors);
}

}  // namespace web

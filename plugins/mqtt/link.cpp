// link.cpp - see link.h.
//
// One thread (the worker) owns the client: it connects with
// mosquitto_connect_async / mosquitto_reconnect_async, polls the client's
// socket and the eventfd, and calls mosquitto_loop_read, _write and _misc.
// Every libmosquitto callback therefore runs on this thread too. Nothing
// here blocks for longer than one poll (at most half a second; the
// certificate check of tls_check.h, once an outage, at most 2 s, and it
// polls the eventfd too), so Close is seen at once.
#include "link.h"
#include "tls_check.h"

#include <dvrcore/state_event.h>
#include <dvrcore/video_stream.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <iconv.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtt {

// Eight digits, zero-padded and in upper case, without a prefix: 0x2 gives "00000002". Callers put
// the "0x" in front themselves.
std::string Hex8(uint32_t value) {
    // Eight digits and the final NUL take 9 of the 12 bytes, so no 32-bit value is cut short.
    char text[12];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// Adds one to the eventfd's counter, which makes the poll in Service return before its timeout.
// With a negative descriptor it does nothing.
void Wake(const Shared &shared) {
    const uint64_t one = 1;
    if (shared.wakeFd >= 0) {
        // An eventfd takes writes of exactly 8 bytes, hence the uint64_t.
        const ssize_t written = ::write(shared.wakeFd, &one, sizeof one);
        (void)written;  // a full counter already wakes the poll
    }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxInFlight = 1000;              // messages handed to the library and not yet done
constexpr size_t kInFlightBytes = 1u << 20;        // ... and their bytes (at least one message always goes)
constexpr size_t kMaxRefusalsLogged = 1000;        // topic and reason pairs a refusal line was logged for
constexpr size_t kDrainBatch = 256;                // messages handed over between two polls
constexpr int kMaxBackoffSeconds = 60;
constexpr auto kDropQuiet = std::chrono::seconds(1);  // without drops, ends an episode of them
constexpr int kQuickLossSeconds = 10;       // a connection closed this soon after it was made ...
constexpr int kQuickLossesForTakeover = 2;  // ... this many times in a row: its session is being taken
constexpr int kMaxConnectSeconds = 10;             // TCP, TLS and CONNACK together
constexpr int kPollMs = 500;
constexpr auto kCloseFlush = std::chrono::milliseconds(350);   // publishing what is left at Close
constexpr auto kCloseBudget = std::chrono::milliseconds(600);  // ... and the offline status and DISCONNECT
constexpr size_t kMaxResponseTopic = 1024;
constexpr auto kRefusalLinePeriod = std::chrono::seconds(1);
constexpr auto kPublishProblemPeriod = std::chrono::seconds(60);

// Whether `text` is valid UTF-8 (control characters included, which
// mosquitto_validate_utf8 would refuse): iconv from UTF-8 to itself stops
// at the first invalid or incomplete sequence.
bool ValidUtf8(const std::string &text) {
    // When iconv offers no such conversion the text counts as invalid. AppendJsonString then
    // escapes each byte from 0x80 up, so its output is still valid JSON.
    iconv_t check = iconv_open("UTF-8", "UTF-8");
    if (check == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv wants a pointer to non-const input, although it reads the text without changing it.
    char *in = const_cast<char *>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    bool valid = true;
    // An empty text skips the loop and is valid. The converted bytes are thrown away; what matters
    // is whether iconv gets to the end of the input.
    while (inLeft > 0 && valid) {
        char *out = buffer;
        size_t outLeft = sizeof buffer;
        // E2BIG means that the 256 bytes of output are full, not that the input is bad. iconv has
        // moved `in` and `inLeft` forward, so the next pass goes on from there with an empty
        // buffer. Other errors, such as a sequence cut off at the end, make the text invalid.
        if (iconv(check, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) && errno != E2BIG) valid = false;
    }
    iconv_close(check);
    return valid;
}

// JSON string contents: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 are taken as Latin-1, so the result is
// always valid UTF-8.
void AppendJsonString(const std::string &text, std::string *out) {
    // Decided once for the whole text: one bad byte makes all bytes from 0x80 up Latin-1,
    // including those that would form valid sequences by themselves.
    const bool utf8 = ValidUtf8(text);
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c == '\r') {
            out->append("\\r");
        } else if (c == '\t') {
            out->append("\\t");
        } else if (byte < 0x20 || byte == 0x7f || (!utf8 && byte >= 0x80)) {
            // A backslash, the u, four digits and the NUL take 7 of the 8 bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out->append(escape);
        } else {
            out->push_back(c);
        }
    }
}

// The UTC time of `timeUs` microseconds since the epoch, to the microsecond.
std::string UtcTime(int64_t timeUs) {
    const time_t seconds = static_cast<time_t>(timeUs / 1000000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char time[48];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(timeUs % 1000000));
    return time;
}

// The routing classes of a class word in words ("stream", "log",
// "route 1"), joined with +.
std::string ClassWords(uint32_t eventClass) {
    static const std::pair<uint32_t, const char *> kNames[] = {
        {DVR_CLASS_STREAM, "stream"}, {DVR_CLASS_ROUTE1, "route 1"},  {DVR_CLASS_MEMORY_STATUS, "memory status"},
        {DVR_STATE_EVENT_CLASS, "state"}, {DVR_CLASS_ROUTE4, "route 4"}, {DVR_CLASS_ROUTE5, "route 5"},
        {DVR_CLASS_LOG, "log"},          {DVR_CLASS_ROUTE7, "route 7"}, {DVR_CLASS_ROUTE8, "route 8"}};
    std::string words;
    for (const auto &name : kNames)
        if (eventClass & name.first) words += (words.empty() ? "" : "+") + std::string(name.second);
    return words.empty() ? "none" : words;
}

// The type of an event in words where the shipped plugins define it, else
// its hex word.
std::string TypeWords(uint32_t eventClass, uint32_t eventType) {
    if ((eventClass & DVR_CLASS_STREAM) && eventType == DVR_VIDEO_EVENT_TYPE) return "video unit";
    if ((eventClass & DVR_CLASS_STREAM) && eventType == DVR_AUDIO_EVENT_TYPE) return "audio unit";
    if ((eventClass & DVR_STATE_EVENT_CLASS) && eventType == DVR_STATE_EVENT_TYPE) return "state";
    if (eventType == DVR_TYPE_LOG_LINE) return "log line";
    if (eventType == DVR_TYPE_DOCUMENT) return "document";
    if (eventType == DVR_TYPE_TEXT) return "text";
    if (eventType == DVR_TYPE_XML) return "XML document";
    return "0x" + Hex8(eventType);
}

// {"time":"...Z","source":"cam1","class":"0x00000002","type":"0x00210001",
//  "className":"route 1","typeName":"0x00210001","requestId":0,"level":0,
//  "streamStart":0,"encoding":"text","payload":"..."}: the payload as text
// when it is UTF-8 without control characters (but tab and line ends; one
// terminating zero left out), else in base64.
std::string EventJson(const Message &message) {
    std::string json = "{\"time\":\"" + UtcTime(message.timeUs) + "\",\"source\":\"";
    AppendJsonString(message.source, &json);
    json += "\",\"class\":\"0x" + Hex8(message.eventClass) + "\",\"type\":\"0x" + Hex8(message.eventType) +
            "\",\"className\":\"" + ClassWords(message.eventClass) + "\",\"typeName\":\"" +
            TypeWords(message.eventClass, message.eventType) + "\",\"requestId\":" + std::to_string(message.requestId) +
            ",\"level\":" + std::to_string(message.level) + ",\"streamStart\":" + std::to_string(message.streamStart);
    std::string text = message.payload;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    bool plain = ValidUtf8(text);
    for (size_t i = 0; plain && i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        plain = !(byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') && byte != 0x7f;
    }
    if (plain) {
        json += ",\"encoding\":\"text\",\"payload\":\"";
        AppendJsonString(text, &json);
    } else {
        const std::string &bytes = message.payload;
        std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]),
                                      reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
        encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
        json += ",\"encoding\":\"base64\",\"payload\":\"" + encoded;
    }
    return json + "\"}";
}

// {"level":50,"text":"...","time":"2027-01-02T07:49:00.123456Z","sequence":17}
std::string LogJson(uint32_t level, const std::string &text, int64_t timeUs, uint64_t sequence) {
    std::string json = "{\"level\":" + std::to_string(level) + ",\"text\":\"";
    AppendJsonString(text, &json);
    json += "\",\"time\":\"" + UtcTime(timeUs) + "\",\"sequence\":" + std::to_string(sequence) + "}";
    return json;
}

// The message expiry of a log line, event or reply; 0 (never) for the rest.
uint32_t ExpiryOf(const Message &message, const void *settings) {
    const Settings &set = *static_cast<const Settings *>(settings);
    if (message.kind == Message::kLog) return set.expiryLog;
    if (message.kind == Message::kEvent) return set.expiryEvent;
    if (message.kind == Message::kReply) return set.expiryReply;
    return 0;
}

// The MQTT 5 content type of what the bridge publishes; null for replies,
// whose payloads are the plugins' own.
const char *ContentType(const Message &message) {
    switch (message.kind) {
    case Message::kLog: return "application/json";
    case Message::kJson: return "application/json";
    case Message::kEvent: return message.json ? "application/json" : "application/octet-stream";
    case Message::kControl: return "text/plain";
    case Message::kState: {
        static const std::string statistics = "/state/Statistics";
        const std::string &topic = message.topic;
        const bool json = topic.size() >= statistics.size() &&
                          topic.compare(topic.size() - statistics.size(), statistics.size(), statistics) == 0;
        return json ? "application/json" : "application/xml";
    }
    case Message::kReply: return nullptr;
    }
    return nullptr;
}

// The request type in the last topic level: 1 to 8 hex digits, 0x allowed.
bool ParseType(const std::string &level, uint32_t *type) {
    std::string digits = level;
    // The prefix goes before the digits are counted, so "0x" plus eight digits passes. A bare "0x"
    // is too short to be stripped and then fails on its x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    // With at most eight hex digits strtoul cannot overflow 32 bits. On false *type keeps its old
    // value.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *type = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// A class word from a user property: decimal or 0x hex, 32 bits.
bool ParseClass(const char *text, uint32_t *value) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number.
    // Asking for a hex digit first shuts both out.
    if (!text || !*text || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    // strtoull reports overflow through errno alone and never clears it, so an older error must
    // not be left standing.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose: "16" and "0x10" both give 16. Hex digits without the prefix
    // are refused, since "ab" stops at its first character and leaves *end non-zero.
    const unsigned long long number = std::strtoull(text, &end, 0);
    // 4294967295 is the largest value accepted; 4294967296 is refused instead of being cut to 0.
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// libmosquitto's text for an error code, without its final full stop.
std::string ErrorText(int rc) {
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

int KeyPassword(char *, int, int, void *) { return 0; }  // an encrypted key cannot be used: no prompt

class Link {
public:
    Link(Shared &shared, mosquitto *client);
    ~Link();
    void Run();

private:
    enum class State { kIdle, kConnecting, kConnected, kDisconnecting };
    struct InFlight {
        size_t bytes;
        uint8_t qos;
        bool counted;  // a message from the outbox (not the status)
        bool carried;  // handed over before the connection was lost once
        bool status;   // the status at connect: its acknowledgement tests the prefix
        std::string topic;
    };

    static Link &Of(void *self) { return *static_cast<Link *>(self); }
    static void OnConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) { Of(self).Connected(rc); }
    static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) { Of(self).Disconnected(rc); }
    static void OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *) { Of(self).Done(mid, rc); }
    static void OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted, const mosquitto_property *) {
        Of(self).Subscribed(mid, count, granted);
    }
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props) {
        Of(self).Request(*message, props);
    }
    static void OnLog(mosquitto *, void *self, int level, const char *text) {
        if (level == MOSQ_LOG_ERR && text) Of(self).libraryError_ = text;
    }

    void Attempt(Clock::time_point now);
    void Failed(const std::string &reason);
    void Connected(int rc);
    void Announce();
    void Disconnected(int rc);
    void ForgetInFlight(bool closing);
    void Done(int mid, int rc);
    void Subscribed(int mid, int count, const int *granted);
    void Drain();
    bool Publish(Message &message, bool counted, bool status = false);
    void Refused(const std::string &topic, int reason, bool status);
    void OutboxDrops(Clock::time_point now, bool closing);
    void Request(const mosquitto_message &message, const mosquitto_property *props);
    void Refuse(const std::string &reason, const std::string &responseTopic, const std::string *correlation);
    void Tick(Clock::time_point now);
    void RefusalLine(Clock::time_point now, bool force);
    void Service(int timeoutMs);
    void CloseDown();
    void SetState(const char *state) { shared_.state.store(state); }
    // "TLS failure: " and OpenSSL's reason as libmosquitto logged it; for
    // a refused certificate at the start of an outage, what was wrong with
    // it instead (tls_check.h).
    std::string TlsFailure(int rc) const {
        if (!inOutage_ && libraryError_.find("certificate verify failed") != std::string::npos) {
            const std::string problem = CertificateProblem(settings_, shared_.closing, shared_.wakeFd);
            if (!problem.empty()) return "TLS failure: " + problem;
        }
        return "TLS failure: " + (libraryError_.empty() ? ErrorText(rc) : libraryError_);
    }
    uint64_t DroppedSoFar() const {
        return shared_.counters.droppedBuffer.load() + shared_.counters.droppedLost.load() +
               shared_.counters.droppedOversize.load() + shared_.counters.droppedExpired.load();
    }

    Shared &shared_;
    const Settings &settings_;
    mosquitto *client_;
    State state_ = State::kIdle;
    bool attempted_ = false;
    bool inOutage_ = false;
    bool announce_ = false;  // connected: the status and the subscription are still to go
    int backoffSeconds_ = 1;
    Clock::time_point nextAttempt_, attemptStart_;
    std::string broker_;         // host:port, for the log lines
    std::string statusTopic_, requestFilter_, requestStem_, commandStem_, ownStem_, hubStatusTopic_;
    std::string cameraFilter_, cameraStem_;
    std::unordered_map<int, std::string> subscribing_;  // mid -> filter, until the broker answers
    std::string connackReason_;  // a refused CONNACK, for the outage line
    std::string forcedReason_;   // why the bridge itself dropped an attempt
    std::string libraryError_;   // libmosquitto's last error line (TLS failures)
    int savedErrno_ = 0;
    // DroppedSoFar() when the outage began; Connected subtracts it to report the drops of this
    // outage alone.
    uint64_t droppedAtOutage_ = 0;

    std::vector<Message> batch_;  // Drain's, between the outbox and the library
    std::unordered_map<int, InFlight> inFlight_;
    size_t inFlightBytes_ = 0;
    std::unordered_map<int, int> early_;  // done (mid -> reason) before mosquitto_publish_v5 returned its mid
    std::set<std::pair<std::string, int>> refusalsLogged_;  // topic and reason, each logged once
    bool prefixRefused_ = false;  // logged for this connection
    // Connections the broker closed soon after they were made, in a row: a
    // broker closes a client's connection without a reason when another
    // client connects with the same client id (mosquitto does).
    Clock::time_point connectedAt_{};
    int quickLosses_ = 0;
    // Drops from a full outbox while connected: one line when they begin,
    // one with the count when it has room again (outages have their own).
    uint64_t droppedSeen_ = 0;
    uint64_t droppedAtEpisode_ = 0;
    bool dropEpisode_ = false;
    Clock::time_point dropEpisodeStart_{}, lastDrop_{};
    uint64_t expiredSeen_ = 0;  // dropped.expired at the last look
    bool expiryEpisode_ = false;
    Clock::time_point lastExpired_{};

    // Requests that may be accepted right now. It has fractions, so that short gaps between
    // requests add up.
    double tokens_;
    Clock::time_point refilled_;
    uint64_t refusedSinceLine_ = 0;
    std::string lastRefusal_;
    Clock::time_point lastRefusalLine_{};
    Clock::time_point lastPublishProblem_{};
    Clock::time_point lastStatistics_{};  // the first tick publishes them
};

Link::Link(Shared &shared, mosquitto *client)
    : shared_(shared), settings_(*shared.settings), client_(client), tokens_(settings_.requestRate),
      refilled_(Clock::now()) {
    broker_ = settings_.host + ":" + std::to_string(settings_.port);
    statusTopic_ = settings_.prefix + "/status";
    requestStem_ = settings_.prefix + "/request/";
    requestFilter_ = requestStem_ + "+";
    commandStem_ = settings_.prefix + "/command/";
    ownStem_ = settings_.prefix + "/";
    hubStatusTopic_ = settings_.discoveryPrefix + "/status";
    cameraFilter_ = settings_.prefix + "/json/camera/+";
    cameraStem_ = settings_.prefix + "/json/camera/";
    mosquitto_user_data_set(client_, this);
    mosquitto_connect_v5_callback_set(client_, &Link::OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &Link::OnDisconnect);
    mosquitto_publish_v5_callback_set(client_, &Link::OnPublish);
    mosquitto_subscribe_v5_callback_set(client_, &Link::OnSubscribe);
    mosquitto_message_v5_callback_set(client_, &Link::OnMessage);
    mosquitto_log_callback_set(client_, &Link::OnLog);
    lastRefusalLine_ = Clock::now() - std::chrono::hours(1);
    lastPublishProblem_ = lastRefusalLine_;
    lastStatistics_ = Clock::now() - std::chrono::seconds(settings_.statisticsSeconds);
}

Link::~Link() { mosquitto_destroy(client_); }

// One pass starts or times out an attempt, announces a new connection, hands over outbox messages,
// does the timed work and then polls. The status and the subscription come before Drain, so they
// go ahead of queued messages. The closing flag is read once per pass.
void Link::Run() {
    nextAttempt_ = Clock::now();
    SetState("connecting");
    while (!shared_.closing.load()) {
        const Clock::time_point now = Clock::now();
        if (state_ == State::kIdle && now >= nextAttempt_) Attempt(now);
        if (state_ == State::kConnecting &&
            now - attemptStart_ >= std::chrono::seconds(std::min(settings_.keepAlive, kMaxConnectSeconds))) {
            // No CONNACK: a broker that does not answer, or a network that
            // drops everything. End the attempt; the library sees the end.
            forcedReason_ = "no answer from the broker within " +
                            std::to_string(std::min(settings_.keepAlive, kMaxConnectSeconds)) + " s";
            const int socket = mosquitto_socket(client_);
            // The shutdown makes the next read find the end of the stream. The library then closes
            // the socket itself and reports through OnDisconnect, where forcedReason_ takes
            // precedence over the plain read error.
            if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
            mosquitto_loop_read(client_, 1);
            // If that report did not come, the attempt is ended here. Otherwise state_ would stay
            // kConnecting and this branch would run again on each pass.
            if (state_ != State::kIdle) Disconnected(MOSQ_ERR_CONN_LOST);
        }
        if (state_ == State::kConnected && announce_) {
            announce_ = false;
            Announce();
        }
        if (state_ == State::kConnected) Drain();
        Tick(now);
        int timeout = kPollMs;
        if (state_ == State::kIdle) {
            // An overdue attempt gives a negative wait, raised to 0. A wait of 60 s is cut into
            // polls of 500 ms, so Tick keeps running during an outage.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, kPollMs)));
        }
        Service(timeout);
    }
    CloseDown();
}

void Link::Attempt(Clock::time_point now) {
    connackReason_.clear();
    forcedReason_.clear();
    libraryError_.clear();
    errno = 0;
    int rc = attempted_ ? mosquitto_reconnect_async(client_) : MOSQ_ERR_INVAL;
    if (rc == MOSQ_ERR_INVAL)
        rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, settings_.keepAlive);
    savedErrno_ = errno;
    attempted_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string reason;
        if (rc == MOSQ_ERR_ERRNO) reason = std::strerror(savedErrno_);
        else if (rc == MOSQ_ERR_EAI) reason = "cannot resolve " + settings_.host;
        else if (rc == MOSQ_ERR_TLS) reason = TlsFailure(rc);
        else reason = ErrorText(rc);
        Failed(reason);
        return;
    }
    state_ = State::kConnecting;
    attemptStart_ = now;
}

// An attempt failed or the connection was lost: one line per outage, then
// the next attempt after 1 s, 2 s, 4 s ... 60 s.
void Link::Failed(const std::string &reason) {
    // Only a connection that was made and lost counts against what is in
    // flight; an attempt that fails sends nothing, and loses nothing.
    if (state_ == State::kConnected) ForgetInFlight(false);
    state_ = State::kIdle;
    if (!inOutage_) {
        inOutage_ = true;
        droppedAtOutage_ = DroppedSoFar();
        shared_.counters.outages.fetch_add(1, std::memory_order_relaxed);
        Log(DVR_LEVEL_WARNING, "%s: broker %s lost: %s; retrying", shared_.name.c_str(), broker_.c_str(), reason.c_str());
    }
    SetState("away");
    nextAttempt_ = Clock::now() + std::chrono::seconds(backoffSeconds_);
    backoffSeconds_ = std::min(backoffSeconds_ * 2, kMaxBackoffSeconds);
}

void Link::Connected(int rc) {
    if (rc != 0) {  // refused: the library closes the connection next
        connackReason_ = rc >= 0x80 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
        return;
    }
    state_ = State::kConnected;
    connectedAt_ = Clock::now();
    // While another client takes the session each time, the waits keep
    // growing: the two do not take it from each other every second.
    if (quickLosses_ < kQuickLossesForTakeover) backoffSeconds_ = 1;
    shared_.counters.connects.fetch_add(1, std::memory_order_relaxed);
    // What expired while the broker was away goes now, and counts in the line.
    const size_t expired = shared_.outbox.DropExpired(connectedAt_, &ExpiryOf, &settings_);
    shared_.counters.droppedExpired.fetch_add(expired, std::memory_order_relaxed);
    expiredSeen_ = shared_.counters.droppedExpired.load(std::memory_order_relaxed);  // said by the outage's line
    if (inOutage_) {
        const uint64_t dropped = DroppedSoFar() - droppedAtOutage_;
        if (dropped != 0)
            Log(DVR_LEVEL_WARNING, "%s: connected to broker %s; %llu messages dropped while the broker was away",
                shared_.name.c_str(), broker_.c_str(), static_cast<unsigned long long>(dropped));
        else
            Log(DVR_LEVEL_NOTICE, "%s: connected to broker %s", shared_.name.c_str(), broker_.c_str());
        inOutage_ = false;
    } else {
        Log(DVR_LEVEL_NOTICE, "%s: connected to broker %s", shared_.name.c_str(), broker_.c_str());
    }
    SetState("connected");
    announce_ = true;  // by Run, outside the library's callback (which holds the library's locks)
}

// The first messages of a connection: the retained status, and the
// subscription to requests. Before anything the outbox holds.
void Link::Announce() {
    Message online;
    online.kind = Message::kControl;
    online.topic = statusTopic_;
    online.payload = "online";
    // At least QoS 1, so that the broker's acknowledgement says whether it
    // takes what the bridge publishes under its prefix.
    online.qos = static_cast<uint8_t>(std::max(settings_.qosStatus, 1));
    online.retain = true;
    prefixRefused_ = false;
    Publish(online, false, true);
    subscribing_.clear();
    std::vector<std::string> filters{requestFilter_};
    if (settings_.commands) filters.push_back(commandStem_ + "#");
    if (settings_.discovery) filters.push_back(hubStatusTopic_);
    if (settings_.jsonState) filters.push_back(cameraFilter_);  // the retained states of an earlier run
    for (const std::string &filter : filters) {
        int mid = 0;
        if (mosquitto_subscribe_v5(client_, &mid, filter.c_str(), 1, 0, nullptr) == MOSQ_ERR_SUCCESS)
            subscribing_[mid] = filter;
    }
    // Every retained JSON state and discovery message goes again: the
    // broker may have lost them (a restart without persistence).
    shared_.fleet.Reannounce();
}

void Link::Disconnected(int rc) {
    if (state_ == State::kDisconnecting) {
        state_ = State::kIdle;
        return;
    }
    if (state_ == State::kIdle) return;
    if (state_ == State::kConnected) {
        const bool quick = rc == MOSQ_ERR_CONN_LOST && forcedReason_.empty() &&
                           Clock::now() - connectedAt_ < std::chrono::seconds(kQuickLossSeconds);
        quickLosses_ = quick ? quickLosses_ + 1 : 0;
    }
    std::string reason;
    if (quickLosses_ >= kQuickLossesForTakeover)
        reason = "the broker closed the connection within " + std::to_string(kQuickLossSeconds) + " s of connecting, " +
                 std::to_string(quickLosses_) + " times in a row: probably another client connected with the client id " +
                 settings_.clientId + " (give every recorder its own clientId)";
    else if (!forcedReason_.empty()) reason = forcedReason_;
    else if (!connackReason_.empty()) reason = "connection refused: " + connackReason_;
    else if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || libraryError_.find("SSL") != std::string::npos)
        reason = TlsFailure(rc);
    else if (rc >= 0x80) reason = std::string("the broker disconnected: ") + mosquitto_reason_string(rc);
    else if (rc == MOSQ_ERR_ERRNO) reason = std::strerror(errno ? errno : ECONNRESET);
    else if (rc == MOSQ_ERR_SUCCESS) reason = "the broker closed the connection";
    else if (rc == MOSQ_ERR_KEEPALIVE)
        reason = "no answer from the broker within the keep-alive time (" + std::to_string(settings_.keepAlive) + " s)";
    else reason = ErrorText(rc);
    Failed(reason);
}

// The connection is gone. QoS 0 messages the library had not written yet
// are lost. The library sends QoS 1 and 2 messages again after the next
// connect, however many attempts failed before it; those still not done
// when a second connection is lost are given up.
void Link::ForgetInFlight(bool closing) {
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        InFlight &entry = it->second;
        if (closing || entry.qos == 0 || entry.carried) {
            if (entry.counted)
                (closing ? shared_.counters.droppedClose : shared_.counters.droppedLost).fetch_add(1, std::memory_order_relaxed);
            inFlightBytes_ -= entry.bytes;
            // erase returns the next entry; advancing the erased iterator would be invalid.
            it = inFlight_.erase(it);
        } else {
            entry.carried = true;
            ++it;
        }
    }
}

void Link::Done(int mid, int rc) {
    const auto it = inFlight_.find(mid);
    if (it == inFlight_.end()) {
        early_[mid] = rc;
        return;
    }
    if (it->second.counted)
        (rc >= 0x80 ? shared_.counters.droppedRefused : shared_.counters.published).fetch_add(1, std::memory_order_relaxed);
    if (rc >= 0x80) Refused(it->second.topic, rc, it->second.status);
    inFlightBytes_ -= it->second.bytes;
    inFlight_.erase(it);
}

// The broker acknowledged a QoS 1 or 2 message with a refusal (an MQTT 5
// reason code: an ACL that denies the topic, a message over its size
// limit). A refused status at connect means the broker refuses this
// bridge's prefix: said plainly, once a connection. Any other refusal is
// logged once per topic and reason (at most kMaxRefusalsLogged pairs).
void Link::Refused(const std::string &topic, int reason, bool status) {
    const char *words = mosquitto_reason_string(reason);
    if (status) {
        if (prefixRefused_) return;
        prefixRefused_ = true;
        Log(DVR_LEVEL_WARNING,
            "%s: broker %s refuses what the bridge publishes under %s/ (its status on %s: %s, reason 0x%02X): "
            "nothing the bridge publishes there will arrive; check the broker's ACL for this client",
            shared_.name.c_str(), broker_.c_str(), settings_.prefix.c_str(), topic.c_str(), words, reason);
        return;
    }
    if (refusalsLogged_.size() >= kMaxRefusalsLogged || !refusalsLogged_.emplace(topic, reason).second) return;
    Log(DVR_LEVEL_WARNING, "%s: broker %s refused a message to %s: %s (reason 0x%02X); counted as refused, "
        "not published (said once for this topic and reason)",
        shared_.name.c_str(), broker_.c_str(), topic.c_str(), words, reason);
}

void Link::Subscribed(int mid, int count, const int *granted) {
    const auto it = subscribing_.find(mid);
    const std::string filter = it != subscribing_.end() ? it->second : requestFilter_;
    if (it != subscribing_.end()) subscribing_.erase(it);
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 0x80)
            Log(DVR_LEVEL_WARNING, "%s: the broker refused the subscription to %s: %s; nothing will arrive there",
                shared_.name.c_str(), filter.c_str(), mosquitto_reason_string(granted[i]));
}

// Takes a batch from the outbox under one lock, hands what the limits in
// flight allow to the library, gives the rest back, and the handed
// messages' memory to the outbox for reuse (outbox.h).
void Link::Drain() {
    if (state_ != State::kConnected || inFlight_.size() >= kMaxInFlight) return;
    batch_.clear();
    shared_.outbox.PopSome(&batch_, std::min(kDrainBatch, kMaxInFlight - inFlight_.size()));
    size_t handed = 0;
    for (; handed < batch_.size() && state_ == State::kConnected; ++handed) {
        if (!inFlight_.empty() && inFlightBytes_ >= kInFlightBytes) break;
        if (!Publish(batch_[handed], true)) break;
    }
    if (handed < batch_.size()) shared_.outbox.Unpop(&batch_, handed);
    if (!batch_.empty()) shared_.outbox.Recycle(&batch_);
    batch_.clear();
}

// Hands one message to the library. False when the connection is gone (the
// message is still to be sent); true when it was taken or dropped.
bool Link::Publish(Message &message, bool counted, bool status) {
    // What nobody wants any more is not sent: a log line, event or reply
    // whose expiry passed in the outbox (an outage); the rest of its time
    // goes with it, so that the broker drops it when that is up too.
    uint32_t expiry = ExpiryOf(message, &settings_);
    if (expiry != 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - message.takenAt).count();
        if (waited >= static_cast<long long>(expiry)) {
            if (counted) shared_.counters.droppedExpired.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        expiry -= static_cast<uint32_t>(waited);
    }
    mosquitto_property *props = nullptr;
    if (expiry != 0) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry);
    const std::string *payload = &message.payload;
    std::string json;
    if (message.kind == Message::kLog) {
        json = LogJson(message.level, message.payload, message.timeUs, message.sequence);
        payload = &json;
    } else if (message.kind == Message::kEvent && message.json) {
        json = EventJson(message);
        payload = &json;
    } else if (message.kind == Message::kEvent) {
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "source", message.source.c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "class", ("0x" + Hex8(message.eventClass)).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "type", ("0x" + Hex8(message.eventType)).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "requestId", std::to_string(message.requestId).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "streamStart", std::to_string(message.streamStart).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "level", std::to_string(message.level).c_str());
    }
    if (const char *type = ContentType(message)) mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, type);
    if (message.hasCorrelation)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                      static_cast<uint16_t>(message.correlation.size()));
    int mid = 0;
    early_.clear();
    const int rc = mosquitto_publish_v5(client_, &mid, message.topic.c_str(), static_cast<int>(payload->size()),
                                        payload->empty() ? nullptr : payload->data(), message.qos, message.retain, props);
    mosquitto_property_free_all(&props);
    switch (rc) {
    case MOSQ_ERR_SUCCESS: {
        const auto done = early_.find(mid);
        if (done != early_.end()) {
            const int reason = done->second;
            early_.erase(done);
            if (counted)
                (reason >= 0x80 ? shared_.counters.droppedRefused : shared_.counters.published)
                    .fetch_add(1, std::memory_order_relaxed);
            if (reason >= 0x80) Refused(message.topic, reason, status);
        } else {
            // QoS 0 is done once written; only QoS 1 and 2 keep their topic
            // for the broker's answer.
            inFlight_[mid] = InFlight{message.Bytes(), message.qos, counted, false, status,
                                      message.qos > 0 ? message.topic : std::string()};
            inFlightBytes_ += message.Bytes();
        }
        return true;
    }
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
        return false;
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
        if (counted) shared_.counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
        return true;
    default: {
        if (counted) shared_.counters.droppedRefused.fetch_add(1, std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        if (now - lastPublishProblem_ >= kPublishProblemPeriod) {
            lastPublishProblem_ = now;
            Log(DVR_LEVEL_WARNING, "%s: a message to %s was not published: %s (this line at most once a minute)",
                shared_.name.c_str(), message.topic.c_str(), ErrorText(rc).c_str());
        }
        return true;
    }
    }
}

// A message on <prefix>/request/+ (MQTT 5: the response topic and the
// correlation data in its properties) or <prefix>/command/<type>/<reply
// topic> (any client: the reply topic in the topic itself): checked, and
// passed to the bus as a request, or refused. Also Home Assistant's status.
void Link::Request(const mosquitto_message &message, const mosquitto_property *props) {
    if (shared_.closing.load() || !message.topic) return;
    const std::string topic = message.topic;
    if (topic.compare(0, cameraStem_.size(), cameraStem_) == 0) {
        // Only what the broker kept from before; the bridge's own new
        // states come back without the retain flag.
        if (message.retain && message.payloadlen > 0)
            shared_.fleet.TakeRetained(
                std::string(static_cast<const char *>(message.payload), static_cast<size_t>(message.payloadlen)),
                Clock::now());
        return;
    }
    if (settings_.discovery && topic == hubStatusTopic_) {
        // The hub started again (it may have lost the retained messages):
        // its discovery messages and every state go again.
        if (message.payloadlen == 6 && std::memcmp(message.payload, "online", 6) == 0) shared_.fleet.Reannounce();
        return;
    }
    // The token bucket is filled and taken from for every message, so that a
    // flood costs little; a request without a usable response topic cannot
    // even be told why it is refused.
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    tokens_ = std::min<double>(settings_.requestRate, tokens_ + elapsed * settings_.requestRate);
    const bool overRate = tokens_ < 1.0;
    if (!overRate) tokens_ -= 1.0;

    const bool command = topic.compare(0, commandStem_.size(), commandStem_) == 0;
    std::string responseTopic, typeLevel, correlation;
    bool hasResponse = false, hasCorrelation = false;
    if (command) {
        const size_t slash = topic.find('/', commandStem_.size());
        typeLevel = topic.substr(commandStem_.size(), slash == std::string::npos ? std::string::npos : slash - commandStem_.size());
        if (slash != std::string::npos) responseTopic = topic.substr(slash + 1);
        hasResponse = !responseTopic.empty();
    } else {
        char *responseText = nullptr;
        hasResponse = mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseText, false) != nullptr &&
                      responseText != nullptr;
        responseTopic = responseText ? responseText : "";
        std::free(responseText);
        void *correlationData = nullptr;
        uint16_t correlationLength = 0;
        hasCorrelation = mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlationData,
                                                        &correlationLength, false) != nullptr;
        correlation.assign(static_cast<const char *>(correlationData), correlationData ? correlationLength : 0);
        std::free(correlationData);
        if (topic.compare(0, requestStem_.size(), requestStem_) == 0) typeLevel = topic.substr(requestStem_.size());
    }
    const std::string *correlationShown = hasCorrelation ? &correlation : nullptr;

    if (!hasResponse) {
        Refuse(command ? "no reply topic after the type (" + commandStem_ + "<type in hex>/<reply topic>)"
                       : std::string("no response topic"),
               std::string(), nullptr);
        return;
    }
    if (responseTopic.size() > kMaxResponseTopic ||
        mosquitto_pub_topic_check2(responseTopic.c_str(), responseTopic.size()) != MOSQ_ERR_SUCCESS) {
        Refuse("the response topic is not a topic to publish to (at most 1024 bytes, no + or #)", std::string(), nullptr);
        return;
    }
    // A reply under the bridge's own prefix could be taken for a request
    // again (a loop), or overwrite what the bridge publishes: nothing is
    // sent there, not even the refusal.
    if (responseTopic == settings_.prefix || responseTopic.compare(0, ownStem_.size(), ownStem_) == 0) {
        Refuse("the response topic " + responseTopic + " is under the recorder's own prefix " + settings_.prefix,
               std::string(), nullptr);
        return;
    }
    if (overRate) {
        Refuse("more than " + std::to_string(settings_.requestRate) + " requests per second", responseTopic, correlationShown);
        return;
    }
    uint32_t type = 0;
    if (!ParseType(typeLevel, &type)) {
        Refuse(command ? "malformed command topic (" + commandStem_ + "<type in hex>/<reply topic>)"
                       : "malformed request topic (" + requestStem_ + "<type in hex>)",
               responseTopic, correlationShown);
        return;
    }
    uint32_t requestClass = 0x2;
    bool classFound = false, classBad = false;
    char *name = nullptr, *value = nullptr;
    for (const mosquitto_property *p = mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         p; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
        if (!classFound && name && std::strcmp(name, "class") == 0) {
            classFound = true;
            classBad = !ParseClass(value, &requestClass);
        }
        std::free(name);
        std::free(value);
        name = value = nullptr;
    }
    if (classBad) {
        Refuse("the user property class is not a number", responseTopic, correlationShown);
        return;
    }
    if (command)  // no properties: the class the settings list the type with
        for (const RequestType &accepted : settings_.requests)
            if (accepted.type == type) {
                requestClass = accepted.classBit;
                break;
            }
    bool listed = false;
    for (const RequestType &accepted : settings_.requests)
        listed = listed || (accepted.type == type && accepted.classBit == requestClass);
    if (!listed) {
        Refuse("unknown request type 0x" + Hex8(type) + " (class 0x" + Hex8(requestClass) + ")", responseTopic,
               correlationShown);
        return;
    }
    if (message.payloadlen < 0 || static_cast<size_t>(message.payloadlen) > settings_.maxPayload) {
        Refuse("payload over " + std::to_string(settings_.maxPayload) + " bytes", responseTopic, correlationShown);
        return;
    }
    Requests::Pending pending;
    pending.responseTopic = responseTopic;
    pending.correlation = correlation;
    pending.hasCorrelation = hasCorrelation;
    const uint32_t requestId = shared_.requests.Add(std::move(pending));
    if (requestId == 0) {
        Refuse("too many requests in progress (" + std::to_string(Requests::kMaxPending) + ")", responseTopic,
               correlationShown);
        return;
    }
    const int32_t result = dvr_request(Callback(), requestClass, type, requestId, message.payload,
                                       message.payloadlen > 0 ? static_cast<uint32_t>(message.payloadlen) : 0);
    if (result != DVR_RESULT_OK) {
        shared_.requests.Remove(requestId);
        Refuse("the core refused the request (result " + std::to_string(result) + ")", responseTopic, correlationShown);
        return;
    }
    shared_.counters.requestsAccepted.fetch_add(1, std::memory_order_relaxed);
}

// A refused request: "error: <reason>" and the end to its response topic
// when it has one; the log line at most once a second.
void Link::Refuse(const std::string &reason, const std::string &responseTopic, const std::string *correlation) {
    shared_.counters.requestsRefused.fetch_add(1, std::memory_order_relaxed);
    if (!responseTopic.empty()) {
        Message error;
        error.kind = Message::kReply;
        error.qos = static_cast<uint8_t>(settings_.qosReply);
        error.topic = responseTopic;
        if (correlation) {
            error.correlation = *correlation;
            error.hasCorrelation = true;
        }
        // Copied before the error text is set, so it has the same topic, QoS and correlation but
        // an empty payload. That empty message is the end of the reply, and it must be pushed
        // after the error.
        Message end = error;
        error.payload = "error: " + reason;
        // Through the outbox rather than Publish, as this can run within a library callback. Drain
        // sends both once the callback is over.
        shared_.outbox.Push(std::move(error), shared_.counters);
        shared_.outbox.Push(std::move(end), shared_.counters);
    }
    ++refusedSinceLine_;
    lastRefusal_ = reason;
    RefusalLine(Clock::now(), false);
}

// Refusals inside the period are only counted. Of three at 0, 0.2 and 0.5 s the first is logged at
// once; Tick reports the other two in one line when a second has passed. CloseDown forces the
// line, so the last ones are not left out.
void Link::RefusalLine(Clock::time_point now, bool force) {
    if (refusedSinceLine_ == 0 || (!force && now - lastRefusalLine_ < kRefusalLinePeriod)) return;
    if (refusedSinceLine_ == 1)
        Log(DVR_LEVEL_NOTICE, "%s: request refused: %s", shared_.name.c_str(), lastRefusal_.c_str());
    else
        Log(DVR_LEVEL_NOTICE, "%s: %llu requests refused since the previous line; the last: %s", shared_.name.c_str(),
            static_cast<unsigned long long>(refusedSinceLine_), lastRefusal_.c_str());
    refusedSinceLine_ = 0;
    lastRefusalLine_ = now;
}

void Link::Tick(Clock::time_point now) {
    for (const uint32_t requestId : shared_.requests.Expire(now, shared_.outbox, shared_.counters)) {
        shared_.counters.requestsTimedOut.fetch_add(1, std::memory_order_relaxed);
        dvr_cancel(Callback(), requestId);
    }
    RefusalLine(now, false);
    OutboxDrops(now, false);
    // The JSON states wait while the broker is away (they all go again at
    // the connect), so that they push nothing else out of the outbox.
    if (state_ == State::kConnected) shared_.fleet.Tick(now, shared_.outbox.Size(), shared_.outbox, shared_.counters);
    if (shared_.statistics && settings_.statisticsSeconds > 0 &&
        now - lastStatistics_ >= std::chrono::seconds(settings_.statisticsSeconds)) {
        lastStatistics_ = now;
        Message message;
        message.kind = Message::kState;
        message.qos = static_cast<uint8_t>(settings_.qosState);
        message.retain = true;
        message.topic = settings_.prefix + "/state/Statistics";
        message.payload = shared_.statistics();
        if (!message.payload.empty() && message.payload.size() <= settings_.maxPayload)
            shared_.outbox.Push(std::move(message), shared_.counters);
    }
}

// The outbox dropped its oldest messages while the broker was connected:
// Write gives more than the broker takes (a burst, a slow broker). Drops
// during an outage are in the outage's lines instead.
void Link::OutboxDrops(Clock::time_point now, bool closing) {
    const uint64_t dropped = shared_.counters.droppedBuffer.load(std::memory_order_relaxed);
    if (dropped > droppedSeen_) lastDrop_ = now;
    // Room again: a quarter full or less, and no drop for a second (a
    // burst that the outbox empties between its parts is one episode).
    const bool roomAgain = shared_.outbox.Size() <= settings_.bufferMessages / 4 && now - lastDrop_ >= kDropQuiet;
    if (dropEpisode_ && (closing || state_ != State::kConnected || roomAgain)) {
        dropEpisode_ = false;
        const double seconds = std::chrono::duration<double>(now - dropEpisodeStart_).count();
        Log(DVR_LEVEL_NOTICE, "%s: the outbox has room again after %.1f s: %llu messages dropped from it",
            shared_.name.c_str(), seconds, static_cast<unsigned long long>(dropped - droppedAtEpisode_));
    } else if (!dropEpisode_ && !closing && state_ == State::kConnected && dropped > droppedSeen_) {
        dropEpisode_ = true;
        dropEpisodeStart_ = now;
        droppedAtEpisode_ = droppedSeen_;
        Log(DVR_LEVEL_WARNING,
            "%s: the outbox is full (bufferMessages=%zu, bufferBytes=%zu): the oldest messages are dropped while "
            "broker %s takes them more slowly than they come",
            shared_.name.c_str(), settings_.bufferMessages, settings_.bufferBytes, broker_.c_str());
    }
    droppedSeen_ = dropped;
    // Messages that waited past their expiry while connected: the broker
    // takes them more slowly than they come, for longer than they may wait.
    const uint64_t expired = shared_.counters.droppedExpired.load(std::memory_order_relaxed);
    if (expired > expiredSeen_ && state_ == State::kConnected && !closing) {
        if (!expiryEpisode_)
            Log(DVR_LEVEL_WARNING,
                "%s: messages waited in the outbox past their expiry (log %u s, event %u s, reply %u s) and were "
                "dropped: broker %s takes them more slowly than they come (counted as dropped.expired; said once until "
                "a minute passes without)",
                shared_.name.c_str(), settings_.expiryLog, settings_.expiryEvent, settings_.expiryReply, broker_.c_str());
        expiryEpisode_ = true;
        lastExpired_ = now;
    } else if (expiryEpisode_ && now - lastExpired_ >= std::chrono::seconds(60)) {
        expiryEpisode_ = false;
    }
    expiredSeen_ = expired;
}

// One poll over the eventfd and the client's socket, then the library's
// reading, writing and housekeeping. The callbacks run from in here.
void Link::Service(int timeoutMs) {
    // Negative while there is no connection. The poll then covers the eventfd alone and serves as
    // the pause between attempts.
    const int socket = mosquitto_socket(client_);
    pollfd fds[2];
    fds[0] = pollfd{shared_.wakeFd, POLLIN, 0};
    // POLLOUT is asked for only when something waits to be written. A socket is nearly always
    // writable, and asking each time would turn the poll into a busy loop.
    fds[1] = pollfd{socket, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
    // The same limits as in Drain. With no room new messages are no reason to wake up; the
    // broker's acknowledgements on the socket are.
    const bool couldPublish = state_ == State::kConnected && inFlight_.size() < kMaxInFlight &&
                              (inFlight_.empty() || inFlightBytes_ < kInFlightBytes);
    if (couldPublish) {
        // Raised before the outbox is looked at. In the other order a message pushed between the
        // two steps would be missed by the test and also bring no wake-up, and would lie there
        // until the poll ran out.
        shared_.wakeOnData.store(true);
        if (!shared_.outbox.Empty()) timeoutMs = 0;
    }
    // Close may have set the flag after Run tested it; the poll is then short even if its wake-up
    // has already been read.
    if (shared_.closing.load()) timeoutMs = std::min(timeoutMs, 10);
    ::poll(fds, socket >= 0 ? 2 : 1, timeoutMs);
    shared_.wakeOnData.store(false);
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        // Reading sets the counter back to zero, however many wakes it holds. Left alone, it would
        // make each later poll return at once.
        const ssize_t got = ::read(shared_.wakeFd, &count, sizeof count);
        (void)got;
    }
    if (socket >= 0) {
        // A hang-up or an error is read as well: the failed read is how the library learns of it
        // and closes the connection.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            errno = 0;
            mosquitto_loop_read(client_, 1);
        }
        // Asked again, because the read may have closed the socket or produced something to send,
        // such as an acknowledgement. That goes out now instead of after another poll.
        if (mosquitto_socket(client_) >= 0 && (fds[1].revents & POLLOUT || mosquitto_want_write(client_))) {
            errno = 0;
            mosquitto_loop_write(client_, 1);
        }
    }
    // Sends the keep-alive pings and notices when their answers stay away.
    if (mosquitto_socket(client_) >= 0) mosquitto_loop_misc(client_);
    // A connection the library closed without a callback is lost all the same.
    if ((state_ == State::kConnecting || state_ == State::kConnected) && mosquitto_socket(client_) < 0)
        Disconnected(MOSQ_ERR_CONN_LOST);
}

// After Close: what is left in the outbox, in the time there is; the end of
// every pending request; the offline status; DISCONNECT.
void Link::CloseDown() {
    const Clock::time_point start = Clock::now();
    SetState("closing");
    for (const uint32_t requestId : shared_.requests.EndAll(shared_.outbox, shared_.counters)) {
        dvr_cancel(Callback(), requestId);
    }
    if (state_ == State::kConnected) {
        while (state_ == State::kConnected && Clock::now() - start < kCloseFlush &&
               (!shared_.outbox.Empty() || mosquitto_want_write(client_))) {
            Drain();
            Service(10);
        }
        OutboxDrops(Clock::now(), true);
        if (state_ == State::kConnected) {
            Message offline;
            offline.kind = Message::kControl;
            offline.topic = statusTopic_;
            offline.payload = "offline";
            offline.qos = static_cast<uint8_t>(settings_.qosStatus);
            offline.retain = true;
            Publish(offline, false);
            state_ = State::kDisconnecting;
            mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
            while (state_ == State::kDisconnecting && mosquitto_socket(client_) >= 0 && Clock::now() - start < kCloseBudget)
                Service(10);
        }
    }
    shared_.counters.droppedClose.fetch_add(shared_.outbox.Clear(), std::memory_order_relaxed);
    ForgetInFlight(true);
    RefusalLine(Clock::now(), true);
    SetState("closed");
}

}  // namespace

mosquitto *MakeClient(const Shared &shared, std::string *problem) {
    const Settings &settings = *shared.settings;
    mosquitto *client = mosquitto_new(settings.clientId.c_str(), true, nullptr);
    if (!client) {
        *problem = std::string("cannot make the MQTT client: ") + std::strerror(errno);
        return nullptr;
    }
    auto fail = [&](const char *what, int rc) {
        *problem = std::string(what) + ": " + ErrorText(rc);
        mosquitto_destroy(client);
        return nullptr;
    };
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (rc != MOSQ_ERR_SUCCESS) return fail("MQTT 5", rc);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(client, MOSQ_OPT_RECEIVE_MAXIMUM, 20);
    if (settings.hasUsername || settings.hasPassword) {
        rc = mosquitto_username_pw_set(client, settings.hasUsername ? settings.username.c_str() : nullptr,
                                       settings.hasPassword ? settings.password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return fail("username and password", rc);
    }
    if (settings.tls) {
        rc = mosquitto_tls_set(client, settings.caFile.c_str(), nullptr,
                               settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                               settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), &KeyPassword);
        if (rc != MOSQ_ERR_SUCCESS) return fail("tls", rc);
        if (!settings.verify) {
            rc = mosquitto_tls_opts_set(client, 0 /* SSL_VERIFY_NONE */, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) return fail("tls.verify", rc);
            mosquitto_tls_insecure_set(client, true);
        }
    }
    const std::string status = settings.prefix + "/status";
    mosquitto_property *willProperties = nullptr;
    mosquitto_property_add_string(&willProperties, MQTT_PROP_CONTENT_TYPE, "text/plain");
    rc = mosquitto_will_set_v5(client, status.c_str(), 7, "offline", settings.qosStatus, true, willProperties);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&willProperties);  // taken only on success
        return fail("last will", rc);
    }
    return client;
}

// Takes over the client and returns when Close has been carried out. The destructor of Link
// destroys the client, so the caller must not use the pointer afterwards.
void RunLink(Shared &shared, mosquitto *client) {
    Link link(shared, client);
    link.Run();
}

}  // namespace mqtt

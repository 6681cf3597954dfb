// busmon_plugin.cpp - busmon.so, the bus monitor: it takes every event the
// core routes, copies its fields and the first bytes of its payload into a
// lock-free ring, and serves them to dvr-monitor clients on a Unix socket in
// the core's working directory; on request it also sends the core's
// per-plugin statistics (README.md, docs/bus-monitor.md).
//
// Threads (see plugin_abi.h):
//  - Load, Open, Close, Unload and Write on the core's main thread. Write is
//    the ring's only producer: when a client watches, it copies the record
//    into the ring or counts a drop; it never waits, locks or calls the
//    system beyond reading the clock.
//  - The server thread (started by Open, joined by Close, or by Unload when
//    Close never came) is the ring's only consumer and owns the listening
//    socket and every client. It polls with a timeout of 10 ms while a client
//    watches, so the ring is drained without Write having to wake it; the
//    wake eventfd ends it at Close.
// Load writes the settings before any thread of this plugin starts; they are
// read-only afterwards. No payload is retained.
#include <dvrcore/plugin_helpers.h>
#include <dvrcore/statistics.h>

#include "wire.h"

#include <boost/lockfree/spsc_queue.hpp>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace busmon {
namespace {

namespace w = wire;

constexpr uint32_t kPluginId = 0x00E40000u;  // unique among the shipped plugins and examples
constexpr int kDrainMs = 10;                 // poll timeout while a client watches
constexpr int kIdleMs = 250;                 // poll timeout otherwise
constexpr auto kNamesEvery = std::chrono::seconds(2);
constexpr size_t kLongestRequest = 4096;

struct Settings {
    std::string socket = "busmon.sock";
    uint32_t snapLength = 4096;
    uint32_t ringBytes = 4u << 20;
    uint32_t clientBuffer = 1u << 20;
    uint32_t maxClients = 8;
};

// Written in Load; read-only afterwards.
PluginEventCallback raiseEvent;
std::string libraryFile = "busmon.so";
std::string settingsPath = "busmon.xml";  // its full path once Load read it
Settings settings;
std::vector<std::string> problems;
const DvrStatisticsExtension *statistics = nullptr;

// Made by Open before the server thread starts, freed by Unload after it ended.
std::unique_ptr<boost::lockfree::spsc_queue<unsigned char>> ring;
std::vector<unsigned char> scratch;  // Write's record under construction (main thread)
std::string socketPath;              // absolute; empty while no socket is bound
int listenFd = -1;
int wakeFd = -1;
std::thread server;

// Shared between Write and the server thread.
std::atomic<uint32_t> watching{0};      // live clients; Write copies nothing without one
std::atomic<uint64_t> ringDropped{0};   // events Write found no room for
std::atomic<uint64_t> written{0};       // Write calls
std::atomic<uint64_t> refused{0};       // peers refused by the credentials check
std::atomic<uint64_t> served{0};        // clients accepted

void Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint32_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    dvr_vlog(raiseEvent, kPluginId, level, format, arguments);
    va_end(arguments);
}

uint64_t WallNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// ---- Settings ---------------------------------------------------------------

// A whole decimal or 0x hex number from low to high, with an optional K or M
// suffix (1024, 1048576) when bytes is set.
bool ParseNumber(std::string text, bool bytes, unsigned long long low, unsigned long long high,
                 unsigned long long *value) {
    unsigned long long factor = 1;
    if (bytes && !text.empty() && (text.back() == 'K' || text.back() == 'k')) factor = 1ull << 10;
    else if (bytes && !text.empty() && (text.back() == 'M' || text.back() == 'm')) factor = 1ull << 20;
    if (factor != 1) text.pop_back();
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char *end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || (hex && text.size() == 2)) return false;
    if (number > high / factor || number * factor < low || number * factor > high) return false;
    *value = number * factor;
    return true;
}

// Reads the settings file <stem>.xml in the working directory, if there is
// one; every problem names the file's full path and the key.
void ReadSettings(const char *stem) {
    dvr_settings_file file;
    const int error = dvr_settings_read(&file, stem);
    settingsPath = file.path;
    if (error) {
        if (error != ENOENT) problems.push_back(settingsPath + ": " + std::strerror(error));
        return;
    }
    TiXmlDocument document;
    document.Parse(file.text);
    dvr_settings_free(&file);
    if (document.Error()) {
        problems.push_back(settingsPath + ": not an XML document: " + document.ErrorDesc());
        return;
    }
    const TiXmlElement *root = document.RootElement();
    if (!root || root->ValueStr() != "busmon") {
        problems.push_back(settingsPath + ": the root element is not <busmon>");
        return;
    }
    const std::set<std::string> known = {"socket", "snapLength", "ringBytes", "clientBuffer", "maxClients"};
    for (const TiXmlAttribute *a = root->FirstAttribute(); a; a = a->Next())
        if (!known.count(a->Name())) problems.push_back(settingsPath + ": " + a->Name() + ": unknown key");
    if (root->FirstChild()) problems.push_back(settingsPath + ": <busmon> takes attributes only, no content");
    auto number = [&](const char *key, bool bytes, unsigned long long low, unsigned long long high, const char *what,
                      uint32_t *target) {
        const char *text = root->Attribute(key);
        if (!text) return;
        unsigned long long value = 0;
        if (!ParseNumber(text, bytes, low, high, &value))
            problems.push_back(settingsPath + ": " + key + ": \"" + text + "\" is not " + what);
        else
            *target = static_cast<uint32_t>(value);
    };
    number("snapLength", true, 0, 1u << 20, "a byte count from 0 to 1M", &settings.snapLength);
    number("ringBytes", true, 64u << 10, 256u << 20, "a byte count from 64K to 256M", &settings.ringBytes);
    number("clientBuffer", true, 16u << 10, 256u << 20, "a byte count from 16K to 256M", &settings.clientBuffer);
    number("maxClients", false, 1, 64, "a number from 1 to 64", &settings.maxClients);
    if (const char *text = root->Attribute("socket")) {
        const std::string name = text;
        if (name.empty() || name.back() == '/' || name.find('\0') != std::string::npos)
            problems.push_back(settingsPath + ": socket: \"" + name + "\" is not a file name or path");
        else
            settings.socket = name;
    }
    const uint64_t longest = w::kHeaderBytes + w::kEventBody + settings.snapLength;
    if (problems.empty() && longest * 4 > settings.ringBytes)
        problems.push_back(settingsPath + ": ringBytes: " + std::to_string(settings.ringBytes) +
                           " holds fewer than 4 events of snapLength " + std::to_string(settings.snapLength));
    if (problems.empty() && longest * 2 > settings.clientBuffer)
        problems.push_back(settingsPath + ": clientBuffer: " + std::to_string(settings.clientBuffer) +
                           " holds fewer than 2 events of snapLength " + std::to_string(settings.snapLength));
}

// ---- Records ----------------------------------------------------------------

void AppendHeader(std::string &out, size_t bodyLength, w::Kind kind) {
    unsigned char header[w::kHeaderBytes];
    w::PutHeader(header, static_cast<uint32_t>(w::kHeaderBytes + bodyLength), kind);
    out.append(reinterpret_cast<const char *>(header), sizeof header);
}

void Append32(std::string &out, uint32_t v) {
    unsigned char b[4];
    w::Put32(b, v);
    out.append(reinterpret_cast<const char *>(b), 4);
}

void Append64(std::string &out, uint64_t v) {
    unsigned char b[8];
    w::Put64(b, v);
    out.append(reinterpret_cast<const char *>(b), 8);
}

std::string HelloRecord(uint16_t command) {
    std::string r;
    AppendHeader(r, w::kHelloBody, w::kHello);
    Append32(r, w::kMagic);
    unsigned char b[4];
    w::Put16(b, w::kVersion);
    w::Put16(b + 2, command);
    r.append(reinterpret_cast<const char *>(b), 4);
    Append32(r, settings.snapLength);
    Append32(r, kPluginId);
    Append32(r, statistics ? 1u : 0u);
    Append32(r, 0);
    return r;
}

std::string DropsRecord(uint64_t forClient, uint64_t byRing) {
    std::string r;
    AppendHeader(r, w::kDropsBody, w::kDrops);
    Append64(r, WallNanoseconds());
    Append64(r, forClient);
    Append64(r, byRing);
    return r;
}

std::vector<DvrPluginStatistics> Snapshot() {
    std::vector<DvrPluginStatistics> rows;
    if (!statistics) return rows;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint32_t count = statistics->Snapshot(nullptr, 0);
        rows.assign(count + 8u, DvrPluginStatistics{});
        for (DvrPluginStatistics &row : rows) {
            row.size = sizeof row;
            row.version = DVR_STATISTICS_VERSION;
        }
        const uint32_t got = statistics->Snapshot(rows.data(), static_cast<uint32_t>(rows.size()));
        if (got <= rows.size()) {
            rows.resize(got);
            return rows;
        }
    }
    rows.clear();
    return rows;
}

std::string StatsRowRecord(const DvrPluginStatistics &s) {
    std::string r;
    AppendHeader(r, w::kStatsRowBody, w::kStatsRow);
    Append32(r, s.pluginId);
    char name[64] = {};
    std::memcpy(name, s.name, sizeof name);
    name[63] = '\0';
    r.append(name, sizeof name);
    for (int c = 0; c < DVR_STAT_CLASSES; ++c)
        for (int k = 0; k < DVR_STAT_RESULTS; ++k) Append64(r, s.raised[c][k]);
    for (uint64_t v : {s.delivered, s.deliveredBytes, s.timedCalls, s.timedNanoseconds, s.maxNanoseconds})
        Append64(r, v);
    for (uint64_t v : s.histogram) Append64(r, v);
    for (uint32_t v : {s.holding, s.holdingPeak, s.workerThread, s.readerThread, s.requestThreads}) Append32(r, v);
    return r;
}

std::string StatisticsAnswer() {
    std::string r = HelloRecord(w::kStatistics);
    const std::vector<DvrPluginStatistics> rows = Snapshot();
    for (const DvrPluginStatistics &row : rows) r += StatsRowRecord(row);
    AppendHeader(r, w::kStatsEndBody, w::kStatsEnd);
    Append32(r, static_cast<uint32_t>(rows.size()));
    Append32(r, statistics ? 1u : 0u);
    return r;
}

using Names = std::map<uint32_t, std::string>;

Names CurrentNames() {
    Names names;
    for (const DvrPluginStatistics &row : Snapshot()) {
        if (row.pluginId == DVR_STAT_ROW_REQUESTS || row.pluginId == DVR_STAT_ROW_OTHER) continue;
        names[row.pluginId] = std::string(row.name, strnlen(row.name, sizeof row.name));
    }
    return names;
}

std::string NamesRecord(const Names &names) {
    std::string body;
    Append32(body, static_cast<uint32_t>(names.size()));
    for (const auto &entry : names) {
        Append32(body, entry.first);
        const std::string name = entry.second.substr(0, 255);
        body += static_cast<char>(name.size());
        body += name;
    }
    std::string r;
    AppendHeader(r, body.size(), w::kNames);
    return r + body;
}

// ---- Clients (server thread only) ------------------------------------------

struct Client {
    int fd = -1;
    std::string in;        // request bytes so far
    std::string out;       // bytes not yet sent, from `sent` on
    size_t sent = 0;
    bool live = false;     // asked for the event stream
    bool closing = false;  // close once `out` is sent
    uint64_t dropped = 0;        // events that found no room in `out`
    uint64_t droppedShown = 0;   // the count last sent in a drop record
    uint64_t ringShown = 0;      // ringDropped last sent
    size_t Pending() const { return out.size() - sent; }
};

class Server {
public:
    void Run();

private:
    void Accept();
    void Read(Client &c);
    void Request(Client &c);
    void Drain();
    void Deliver(const unsigned char *record, size_t length);
    bool Fits(Client &c, size_t length) const { return c.Pending() + length <= settings.clientBuffer; }
    void NoteDrops(Client &c);
    void RefreshNames(bool force);
    void Flush(Client &c);
    void Drop(size_t index);

    std::vector<Client> clients_;
    std::vector<unsigned char> staging_;
    Names names_;
    std::chrono::steady_clock::time_point namesAt_{};
    std::chrono::steady_clock::time_point refusedLogAt_{};
    uint64_t refusedUnlogged_ = 0;
};

void Server::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a peer that went away meanwhile
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
        if (!known || (peer.uid != 0 && peer.uid != ::geteuid())) {
            ::close(fd);
            refused.fetch_add(1, std::memory_order_relaxed);
            const auto now = std::chrono::steady_clock::now();
            if (now - refusedLogAt_ >= std::chrono::seconds(1)) {
                Log(DVR_LEVEL_NOTICE, "busmon: refused a client of user %ld (only user %ld and root may watch)%s",
                    known ? static_cast<long>(peer.uid) : -1L, static_cast<long>(::geteuid()),
                    refusedUnlogged_ ? (" and " + std::to_string(refusedUnlogged_) + " more since").c_str() : "");
                refusedLogAt_ = now;
                refusedUnlogged_ = 0;
            } else {
                ++refusedUnlogged_;
            }
            continue;
        }
        if (clients_.size() >= settings.maxClients) {
            ::close(fd);
            Log(DVR_LEVEL_WARNING, "busmon: refused a client: %u clients already (maxClients)", settings.maxClients);
            continue;
        }
        Client c;
        c.fd = fd;
        clients_.push_back(std::move(c));
        served.fetch_add(1, std::memory_order_relaxed);
    }
}

void Server::Request(Client &c) {
    if (c.in.size() < w::kHeaderBytes) return;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(c.in.data());
    const uint32_t length = w::Get32(b);
    if (length < w::kHeaderBytes + w::kRequestBody || length > kLongestRequest || w::Get16(b + 4) != w::kRequest) {
        c.closing = true;
        return;
    }
    if (c.in.size() < length) return;
    const uint32_t magic = w::Get32(b + 8);
    const uint16_t version = w::Get16(b + 12);
    const uint16_t command = w::Get16(b + 14);
    c.in.clear();
    if (magic != w::kMagic || version != w::kVersion) {
        c.closing = true;  // not our client, or one of another format
        return;
    }
    if (command == w::kStatistics) {
        c.out += StatisticsAnswer();
        c.closing = true;
    } else if (command == w::kLive) {
        c.out += HelloRecord(w::kLive);
        if (!names_.empty()) c.out += NamesRecord(names_);
        c.live = true;
        c.ringShown = ringDropped.load(std::memory_order_relaxed);
        watching.fetch_add(1, std::memory_order_relaxed);
    } else {
        c.closing = true;
    }
}

void Server::Read(Client &c) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (c.live || c.closing) continue;  // nothing more is read after the request
            c.in.append(buffer, static_cast<size_t>(n));
            Request(c);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            c.closing = true;
            c.out.clear();
            c.sent = 0;
        }
        return;
    }
}

void Server::NoteDrops(Client &c) {
    const uint64_t byRing = ringDropped.load(std::memory_order_relaxed);
    if (c.dropped == c.droppedShown && byRing == c.ringShown) return;
    const std::string record = DropsRecord(c.dropped, byRing);
    if (!Fits(c, record.size())) return;
    c.out += record;
    c.droppedShown = c.dropped;
    c.ringShown = byRing;
}

void Server::Deliver(const unsigned char *record, size_t length) {
    for (Client &c : clients_) {
        if (!c.live || c.closing) continue;
        NoteDrops(c);
        if (c.dropped != c.droppedShown || !Fits(c, length)) {
            ++c.dropped;  // the drop record goes first, once there is room
            continue;
        }
        c.out.append(reinterpret_cast<const char *>(record), length);
    }
}

// Takes what Write pushed. Write pushes each record with a single push, so
// once its header is there, the whole record is.
void Server::Drain() {
    unsigned char header[w::kHeaderBytes];
    while (ring->read_available() >= w::kHeaderBytes) {
        ring->pop(header, sizeof header);
        const uint32_t length = w::Get32(header);
        const size_t body = length - w::kHeaderBytes;
        std::memcpy(staging_.data(), header, sizeof header);
        ring->pop(staging_.data() + sizeof header, body);
        if (watching.load(std::memory_order_relaxed)) Deliver(staging_.data(), length);
    }
    for (Client &c : clients_)
        if (c.live && !c.closing) NoteDrops(c);
}

void Server::RefreshNames(bool force) {
    if (!statistics) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - namesAt_ < kNamesEvery) return;
    namesAt_ = now;
    Names names = CurrentNames();
    if (names == names_) return;
    names_.swap(names);
    const std::string record = NamesRecord(names_);
    for (Client &c : clients_)
        if (c.live && !c.closing && Fits(c, record.size())) c.out += record;
}

void Server::Flush(Client &c) {
    while (c.Pending()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        c.closing = true;  // the peer went away
        c.out.clear();
        c.sent = 0;
        return;
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
    } else if (c.sent > (c.out.size() >> 1)) {
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
}

void Server::Drop(size_t index) {
    if (clients_[index].live) watching.fetch_sub(1, std::memory_order_relaxed);
    ::close(clients_[index].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Server::Run() {
    staging_.resize(w::kHeaderBytes + w::kEventBody + settings.snapLength);
    RefreshNames(true);
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const Client &c : clients_)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.Pending() ? POLLOUT : 0)), 0});
        const int timeout = watching.load(std::memory_order_relaxed) ? kDrainMs : kIdleMs;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;  // Close
        if (fds[1].revents & POLLIN) Accept();
        for (size_t i = 0; i + 2 < fds.size() && i < clients_.size(); ++i)
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) Read(clients_[i]);
        RefreshNames(false);
        Drain();
        for (size_t i = clients_.size(); i-- > 0;) {
            Client &c = clients_[i];
            Flush(c);
            if (c.closing && !c.Pending()) Drop(i);
        }
    }
    while (!clients_.empty()) Drop(clients_.size() - 1);
}

// ---- The socket -------------------------------------------------------------

// Binds the listening socket at socketPath with mode 0600 from the start:
// it is bound inside a fresh 0700 directory beside it, then renamed into
// place. A stale socket of an earlier run is replaced; a live one is not.
bool MakeSocket(std::string *problem) {
    std::string path = settings.socket;
    if (path[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            *problem = std::string("socket: the working directory: ") + std::strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    sockaddr_un address{};
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    std::string temporary = directory + ".busmon-XXXXXX";
    if (temporary.size() + 3 >= sizeof address.sun_path || path.size() >= sizeof address.sun_path) {
        *problem = "socket: " + path + " is longer than a socket path may be (" +
                   std::to_string(sizeof address.sun_path - 1 - 10) + " bytes in this directory)";
        return false;
    }
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *problem = "socket: " + path + " exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            *problem = "socket: " + path + " is in use by another process";
            return false;
        }
        ::unlink(path.c_str());
    }
    if (!::mkdtemp(&temporary[0])) {
        *problem = "socket: cannot make a directory in " + directory + ": " + std::strerror(errno);
        return false;
    }
    const std::string bound = temporary + "/s";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              ::chmod(bound.c_str(), 0600) == 0 && ::listen(fd, 16) == 0 && ::rename(bound.c_str(), path.c_str()) == 0;
    const int error = errno;
    if (!ok) ::unlink(bound.c_str());
    ::rmdir(temporary.c_str());
    if (!ok) {
        if (fd >= 0) ::close(fd);
        *problem = "socket: " + path + ": " + std::strerror(error);
        return false;
    }
    listenFd = fd;
    socketPath = path;
    return true;
}

void StopServer() {
    if (server.joinable()) {
        const uint64_t one = 1;
        if (::write(wakeFd, &one, sizeof one) < 0) { /* the eventfd cannot be full */ }
        server.join();
    }
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
    socketPath.clear();
    if (wakeFd >= 0) ::close(wakeFd);
    wakeFd = -1;
}

}  // namespace
}  // namespace busmon

using namespace busmon;

extern "C" {

// Load (main thread): the identifier is fixed; the settings are read here
// and judged in Open.
int32_t Load(const _LoadParmsIn *in, _LoadParmsOut *out) {
    raiseEvent = in->eventCallback;
    char path[DVR_PATH_MAX], stem[256];
    dvr_library_path(path, sizeof path, "busmon.so");
    libraryFile = dvr_file_name(path);
    dvr_file_stem(path, stem, sizeof stem);
    ReadSettings(stem);
    statistics = dvr_statistics_extension();
    out->pluginId = kPluginId;
    out->writeEvents = 1;
    for (uint32_t &mask : out->eventMasks) mask = 0xFFFFFFFFu;
    return 0;
}

// Open (main thread): each settings problem is one level-100 line and Open
// fails; otherwise the socket is bound and the server thread started.
int32_t Open(const _OpenParmsIn *, _OpenParmsOut *) {
    std::string problem;
    if (problems.empty()) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) problems.push_back(std::string("eventfd: ") + std::strerror(errno));
        else if (!MakeSocket(&problem)) problems.push_back(problem);
    }
    if (!problems.empty()) {
        for (const std::string &p : problems) Log(DVR_LEVEL_ERROR, "%s: %s", libraryFile.c_str(), p.c_str());
        Log(DVR_LEVEL_ERROR, "%s: not opened", libraryFile.c_str());
        StopServer();
        return 1;
    }
    ring.reset(new boost::lockfree::spsc_queue<unsigned char>(settings.ringBytes));
    scratch.resize(w::kHeaderBytes + w::kEventBody + settings.snapLength);
    try {
        server = std::thread([] { Server().Run(); });
    } catch (const std::exception &e) {
        Log(DVR_LEVEL_ERROR, "%s: cannot start the server thread: %s", libraryFile.c_str(), e.what());
        StopServer();
        return 1;
    }
    Log(DVR_LEVEL_NOTICE, "%s: serving %s (snapLength %u, ring %u bytes, statistics %s)", libraryFile.c_str(),
        socketPath.c_str(), settings.snapLength, settings.ringBytes, statistics ? "available" : "not kept by this core");
    return 0;
}

// Close (main thread): the server thread ends (within one poll), the socket
// goes away, and the counters are logged.
int32_t Close(const _CloseParmsIn *, _CloseParmsOut *) {
    const bool wasOpen = server.joinable();
    StopServer();
    if (wasOpen)
        Log(DVR_LEVEL_NOTICE, "%s: closing: events=%llu dropped.ring=%llu clients=%llu refused=%llu",
            libraryFile.c_str(), static_cast<unsigned long long>(written.load()),
            static_cast<unsigned long long>(ringDropped.load()), static_cast<unsigned long long>(served.load()),
            static_cast<unsigned long long>(refused.load()));
    return 0;
}

// Unload (main thread): the server thread has ended by now, Close or not.
int32_t Unload(const _UnloadParmsIn *, _UnloadParmsOut *) {
    StopServer();
    ring.reset();
    scratch.clear();
    return 0;
}

// Write (main thread): copies the record into the ring when a client
// watches, or counts a drop when the ring is full. Never waits.
int32_t Write(const _WriteParmsIn *in, _WriteParmsOut *) {
    const uint64_t sequence = written.fetch_add(1, std::memory_order_relaxed);
    if (!ring || watching.load(std::memory_order_relaxed) == 0) return 0;
    const uint32_t length = in->payload ? in->payloadLength : 0;
    const uint32_t captured = std::min(length, settings.snapLength);
    const size_t total = w::kHeaderBytes + w::kEventBody + captured;
    if (ring->write_available() < total) {
        ringDropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    unsigned char *r = scratch.data();
    w::PutHeader(r, static_cast<uint32_t>(total), w::kEvent);
    unsigned char *b = r + w::kHeaderBytes;
    w::Put64(b + w::kEventTime, WallNanoseconds());
    w::Put64(b + w::kEventSequence, sequence);
    w::Put32(b + w::kEventSource, in->sourceId);
    w::Put32(b + w::kEventRequest, in->requestId);
    w::Put32(b + w::kEventClass, in->eventClass);
    w::Put32(b + w::kEventType, in->eventType);
    w::Put32(b + w::kEventLevel, in->level);
    w::Put32(b + w::kEventStreamStart, in->streamStart);
    w::Put32(b + w::kEventLength, in->payloadLength);
    w::Put32(b + w::kEventCaptured, captured);
    if (captured) std::memcpy(b + w::kEventBody, in->payload, captured);
    ring->push(r, total);
    return 0;
}

}  // extern "C"

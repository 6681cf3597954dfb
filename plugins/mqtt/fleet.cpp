// fleet.cpp - see fleet.h.
#include "fleet.h"

#include "settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace mqtt {
namespace {

void SkipSpace(const char *&p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

// A JSON string at p (opening quote included); its text with the quotes
// and escapes as they stand in `raw`, its value (escapes of the ASCII range
// undone, others kept) in `value`.
bool ScanString(const char *&p, const char *end, std::string *raw, std::string *value) {
    const char *start = p;
    if (p >= end || *p != '"') return false;
    ++p;
    value->clear();
    while (p < end && *p != '"') {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return false;
        if (c == '\\') {
            if (++p >= end) return false;
            const char e = *p;
            if (e == 'u') {
                if (end - p < 5) return false;
                for (int i = 1; i <= 4; ++i)
                    if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
                const unsigned code = static_cast<unsigned>(std::strtoul(std::string(p + 1, 4).c_str(), nullptr, 16));
                value->push_back(code < 0x80 ? static_cast<char>(code) : '_');
                p += 4;
            } else if (std::strchr("\"\\/bfnrt", e)) {
                value->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e);
            } else {
                return false;
            }
        } else {
            value->push_back(static_cast<char>(c));
        }
        ++p;
    }
    if (p >= end) return false;
    ++p;
    raw->assign(start, p);
    return true;
}

// A number, true, false or null at p.
bool ScanLiteral(const char *&p, const char *end, std::string *raw) {
    const char *start = p;
    for (const char *word : {"true", "false", "null"}) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end - p) >= n && std::strncmp(p, word, n) == 0) {
            p += n;
            raw->assign(start, p);
            return true;
        }
    }
    if (p < end && *p == '-') ++p;
    const char *digits = p;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == digits) return false;
    if (p < end && *p == '.') {
        const char *fraction = ++p;
        while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (p == fraction) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char *exponent = p;
        while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (p == exponent) return false;
    }
    raw->assign(start, p);
    return true;
}

// A discovery id: [a-zA-Z0-9_-], others become _.
std::string IdOf(const std::string &text) {
    std::string id = text.empty() ? std::string("_") : text;
    for (char &c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    return id;
}

// A topic level made of a name, as for <source>.
std::string LevelOf(const std::string &name) {
    std::string level = name.empty() ? std::string("_") : name;
    for (char &c : level)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            c = '_';
    return level;
}

// A JSON string literal of printable text.
std::string Quote(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Seconds since this process started, from /proc (0 when unknown).
long long ProcessUptime() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) startTicks = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream uptimeFile("/proc/uptime");
    double uptime = 0;
    if (!(uptimeFile >> uptime)) return 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    const double seconds = uptime - static_cast<double>(startTicks) / static_cast<double>(ticks > 0 ? ticks : 100);
    return seconds > 0 ? static_cast<long long>(seconds) : 0;
}

// The resident memory of this process in bytes (0 when unknown).
unsigned long long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Fields of a camera that are rates: they change all the time, so they do
// not make a state go at once.
bool IsRate(const std::string &field) { return field == "framesPerSecond" || field == "bitrate"; }

// The discovery entities of a camera's fields: component, object suffix,
// name, value template and the other keys.
struct Entity {
    const char *field, *component, *suffix, *name, *extra;
};
const Entity kCameraEntities[] = {
    {"connected", "binary_sensor", "connected", "connected", "\"device_class\":\"connectivity\""},
    {"framesPerSecond", "sensor", "fps", "frames per second", "\"unit_of_measurement\":\"fps\",\"state_class\":\"measurement\""},
    {"bitrate", "sensor", "bitrate", "bitrate",
     "\"unit_of_measurement\":\"bit/s\",\"device_class\":\"data_rate\",\"state_class\":\"measurement\""},
    {"outages", "sensor", "outages", "outages", "\"state_class\":\"total_increasing\""},
    {"recording", "binary_sensor", "recording", "recording", "\"device_class\":\"running\""},
    {"lastSegment", "sensor", "last_segment", "last segment", "\"icon\":\"mdi:filmstrip\""},
    {"diskBytes", "sensor", "disk", "disk use",
     "\"unit_of_measurement\":\"B\",\"device_class\":\"data_size\",\"state_class\":\"measurement\""},
};
const Entity kRecorderEntities[] = {
    {"throttling", "binary_sensor", "throttling", "throttling video", "\"device_class\":\"problem\""},
    {"uptime", "sensor", "uptime", "uptime", "\"unit_of_measurement\":\"s\",\"device_class\":\"duration\""},
    {"memoryBytes", "sensor", "memory", "memory",
     "\"unit_of_measurement\":\"B\",\"device_class\":\"data_size\",\"state_class\":\"measurement\""},
    {"pluginsOpen", "sensor", "plugins_open", "plugins open", "\"state_class\":\"measurement\""},
    {"queue", "sensor", "queue", "messages queued", "\"state_class\":\"measurement\""},
};

std::string TemplateOf(const Entity &entity) {
    const std::string field = entity.field;
    if (std::strcmp(entity.component, "binary_sensor") == 0)
        return "{{ 'ON' if value_json." + field + " else 'OFF' }}";
    return "{{ value_json." + field + " }}";
}

}  // namespace

bool ParseFlatJson(const char *text, size_t length, std::vector<std::pair<std::string, std::string>> *members,
                   size_t maxMembers) {
    members->clear();
    const char *p = text, *end = text + length;
    while (end > p && end[-1] == '\0') --end;  // the terminating zero
    SkipSpace(p, end);
    if (p >= end || *p != '{') return false;
    ++p;
    SkipSpace(p, end);
    if (p < end && *p == '}') {
        ++p;
    } else {
        for (;;) {
            std::string rawName, name, raw, value;
            SkipSpace(p, end);
            if (!ScanString(p, end, &rawName, &name)) return false;
            SkipSpace(p, end);
            if (p >= end || *p != ':') return false;
            ++p;
            SkipSpace(p, end);
            if (p < end && *p == '"') {
                if (!ScanString(p, end, &raw, &value)) return false;
            } else if (!ScanLiteral(p, end, &raw)) {
                return false;
            }
            if (members->size() >= maxMembers) return false;
            members->emplace_back(name, raw);
            SkipSpace(p, end);
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == '}') {
                ++p;
                break;
            }
            return false;
        }
    }
    SkipSpace(p, end);
    return p == end;
}

void Fleet::Configure(const Settings &settings) {
    settings_ = &settings;
    jsonPrefix_ = settings.prefix + "/json/";
    node_ = IdOf(settings.clientId);
}

void Fleet::TakeVersion(const std::string &version) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ != version) recorderUrgent_ = true;
    version_ = version;
}

void Fleet::TakeThrottling(bool throttling) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (throttling_ != throttling) recorderUrgent_ = true;
    throttling_ = throttling;
}

void Fleet::TakeModules(const std::vector<std::pair<uint32_t, bool>> &plugins) {
    std::lock_guard<std::mutex> lock(mutex_);
    int open = 0;
    listed_.clear();
    for (const auto &plugin : plugins) {
        listed_.insert(plugin.first);
        if (plugin.second) ++open;
    }
    if (open != pluginsOpen_ || static_cast<int>(plugins.size()) != plugins_) recorderUrgent_ = true;
    pluginsOpen_ = open;
    plugins_ = static_cast<int>(plugins.size());
    // A camera whose every plugin the document no longer lists is gone.
    for (auto &entry : cameras_) {
        Camera &camera = entry.second;
        bool any = false;
        for (const uint32_t source : camera.sources) any = any || listed_.count(source) != 0;
        if (!any && !camera.closed) {
            camera.closed = true;
            camera.urgent = true;
        }
    }
}

bool Fleet::TakeState(uint32_t sourceId, const void *payload, uint32_t length) {
    std::vector<std::pair<std::string, std::string>> members;
    if (!payload || !ParseFlatJson(static_cast<const char *>(payload), length, &members) || members.empty() ||
        members.front().first != "camera" || members.front().second.size() < 3 || members.front().second[0] != '"') {
        return false;
    }
    std::string name, quoted;
    const std::string &raw = members.front().second;
    const char *p = raw.data();
    ScanString(p, raw.data() + raw.size(), &quoted, &name);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cameras_.find(name);
    if (it == cameras_.end()) {
        if (cameras_.size() >= kMaxCameras) return false;
        it = cameras_.emplace(name, Camera()).first;
    }
    Camera &camera = it->second;
    camera.sources.insert(sourceId);
    bool closing = false;
    for (size_t i = 1; i < members.size(); ++i) {
        const std::string &field = members[i].first;
        const std::string &text = members[i].second;
        if (field == "camera") continue;
        if (field == "connected") camera.producers.insert(sourceId);
        if (field == "closed") {
            closing = text == "true";
            continue;
        }
        auto found = camera.fields.begin();
        while (found != camera.fields.end() && found->first != field) ++found;
        if (found == camera.fields.end()) {
            camera.fields.emplace_back(field, text);
        } else if (found->second == text) {
            continue;
        } else {
            found->second = text;
        }
        camera.changed = true;
        if (!IsRate(field)) camera.urgent = true;
    }
    if (closing) {
        // The plugin that produces the camera closed: the camera is gone.
        // Another plugin is done with it; it is gone when none that spoke
        // of it remains.
        const bool producer = camera.producers.count(sourceId) != 0;
        camera.sources.erase(sourceId);
        camera.producers.erase(sourceId);
        if (producer || camera.sources.empty()) {
            camera.closed = true;
            camera.urgent = true;
        }
    } else if (camera.closed) {
        camera.closed = false;  // back (a plugin opened again)
        camera.urgent = true;
        camera.changed = true;
    }
    return true;
}

void Fleet::Reannounce() {
    std::lock_guard<std::mutex> lock(mutex_);
    recorderUrgent_ = true;
    recorderAnnounced_ = false;
    for (auto &entry : cameras_) {
        entry.second.announced.clear();
        entry.second.urgent = entry.second.changed = true;
    }
}

void Fleet::TakeRetained(const std::string &payload, Clock::time_point now) {
    std::vector<std::pair<std::string, std::string>> members;
    if (!ParseFlatJson(payload.data(), payload.size(), &members) || members.empty() || members.front().first != "camera")
        return;
    std::string name, quoted;
    const std::string &raw = members.front().second;
    const char *p = raw.data();
    if (!ScanString(p, raw.data() + raw.size(), &quoted, &name)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (cameras_.count(name) == 0 && retained_.size() < kMaxCameras) retained_.emplace(name, now);
}

void Fleet::Push(const std::string &topic, const std::string &payload, Message::Kind kind, Outbox &outbox,
                 Counters &counters) const {
    Message message;
    message.kind = kind;
    message.qos = static_cast<uint8_t>(settings_->qosState);
    message.retain = true;
    message.topic = topic;
    message.payload = payload;
    outbox.Push(std::move(message), counters);
}

std::string Fleet::DeviceJson() const {
    std::string device = "{\"identifiers\":[" + Quote("dvrcore_" + node_) + "],\"name\":" + Quote(settings_->clientId) +
                         ",\"manufacturer\":\"dvrcore\",\"model\":\"network video recorder\"";
    if (!version_.empty()) device += ",\"sw_version\":" + Quote(version_);
    return device + "}";
}

void Fleet::Discovery(const std::string &component, const std::string &object, const std::string &name,
                      const std::string &stateTopic, const std::string &valueTemplate, const std::string &extra,
                      Outbox &outbox, Counters &counters) {
    const std::string id = node_ + "_" + object;
    std::string config = "{\"name\":" + Quote(name) + ",\"unique_id\":" + Quote(id) + ",\"object_id\":" + Quote(id) +
                         ",\"state_topic\":" + Quote(stateTopic) + ",\"value_template\":" + Quote(valueTemplate) +
                         ",\"availability_topic\":" + Quote(settings_->prefix + "/status") +
                         ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
    if (!extra.empty()) config += "," + extra;
    config += ",\"device\":" + DeviceJson() + "}";
    Push(settings_->discoveryPrefix + "/" + component + "/" + node_ + "/" + object + "/config", config, Message::kJson,
         outbox, counters);
}

void Fleet::Remove(const std::string &component, const std::string &object, Outbox &outbox, Counters &counters) {
    Push(settings_->discoveryPrefix + "/" + component + "/" + node_ + "/" + object + "/config", std::string(),
         Message::kJson, outbox, counters);
}

void Fleet::Recorder(Clock::time_point now, size_t queued, Outbox &outbox, Counters &counters) {
    // The first state waits for the module document (it comes within a
    // moment of the start), so that it has every field.
    if (firstTick_ == Clock::time_point{}) firstTick_ = now;
    if (pluginsOpen_ < 0 && now - firstTick_ < std::chrono::seconds(10)) return;
    if (pluginsOpen_ < 0) pluginsOpen_ = plugins_ = 0;
    const auto interval = std::chrono::seconds(settings_->stateSeconds);
    const bool due = now - recorderSent_ >= interval || (recorderUrgent_ && now - recorderSent_ >= std::chrono::seconds(1));
    if (!due) return;
    recorderUrgent_ = false;
    recorderSent_ = now;
    std::string json = "{\"recorder\":" + Quote(settings_->clientId);
    if (!version_.empty()) json += ",\"version\":" + Quote(version_);
    json += ",\"uptime\":" + std::to_string(ProcessUptime());
    json += std::string(",\"throttling\":") + (throttling_ ? "true" : "false");
    json += ",\"memoryBytes\":" + std::to_string(ResidentBytes());
    if (pluginsOpen_ >= 0)
        json += ",\"pluginsOpen\":" + std::to_string(pluginsOpen_) + ",\"plugins\":" + std::to_string(plugins_);
    json += ",\"queue\":" + std::to_string(queued);
    size_t cameras = 0;
    for (const auto &entry : cameras_) cameras += entry.second.closed ? 0 : 1;
    json += ",\"cameras\":" + std::to_string(cameras) + "}";
    Push(jsonPrefix_ + "recorder", json, Message::kJson, outbox, counters);
    if (settings_->discovery && !recorderAnnounced_) {
        recorderAnnounced_ = true;
        for (const Entity &entity : kRecorderEntities)
            Discovery(entity.component, std::string("recorder_") + entity.suffix, entity.name, jsonPrefix_ + "recorder",
                      TemplateOf(entity), entity.extra, outbox, counters);
    }
}

void Fleet::CameraMessages(const std::string &name, Camera &camera, Clock::time_point now, Outbox &outbox,
                           Counters &counters) {
    const std::string topic = jsonPrefix_ + "camera/" + LevelOf(name);
    const std::string object = "camera_" + IdOf(name) + "_";
    if (camera.closed) {
        // Gone: its retained state and its entities are removed.
        Push(topic, std::string(), Message::kJson, outbox, counters);
        if (settings_->discovery)
            for (const Entity &entity : kCameraEntities)
                if (camera.announced.count(entity.field)) Remove(entity.component, object + entity.suffix, outbox, counters);
        camera.announced.clear();
        camera.changed = camera.urgent = false;
        camera.lastSent = now;
        return;
    }
    std::string json = "{\"camera\":" + Quote(name);
    for (const auto &field : camera.fields) json += "," + Quote(field.first) + ":" + field.second;
    json += "}";
    Push(topic, json, Message::kJson, outbox, counters);
    camera.changed = camera.urgent = false;
    camera.lastSent = now;
    if (!settings_->discovery) return;
    for (const Entity &entity : kCameraEntities) {
        if (camera.announced.count(entity.field)) continue;
        bool present = false;
        for (const auto &field : camera.fields) present = present || field.first == entity.field;
        if (!present) continue;
        camera.announced.insert(entity.field);
        Discovery(entity.component, object + entity.suffix, name + " " + entity.name, topic, TemplateOf(entity),
                  entity.extra, outbox, counters);
    }
}

void Fleet::Tick(Clock::time_point now, size_t queued, Outbox &outbox, Counters &counters) {
    if (!settings_ || !settings_->jsonState) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Recorder(now, queued, outbox, counters);
    // Cameras of an earlier run that no plugin of this one speaks of: gone.
    for (auto it = retained_.begin(); it != retained_.end();) {
        if (cameras_.count(it->first)) {
            it = retained_.erase(it);
        } else if (now - it->second >= std::chrono::seconds(kStaleSeconds)) {
            Camera gone;
            gone.closed = true;
            for (const Entity &entity : kCameraEntities) gone.announced.insert(entity.field);
            CameraMessages(it->first, gone, now, outbox, counters);
            it = retained_.erase(it);
        } else {
            ++it;
        }
    }
    const auto interval = std::chrono::seconds(settings_->stateSeconds);
    // At most ten messages a second for a camera, whatever its plugins raise.
    const auto floor = std::chrono::milliseconds(100);
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        Camera &camera = it->second;
        const auto since = now - camera.lastSent;
        if ((camera.urgent && since >= floor) || (camera.changed && since >= interval))
            CameraMessages(it->first, camera, now, outbox, counters);
        if (camera.closed && !camera.urgent && !camera.changed) {
            recorderUrgent_ = true;  // one camera fewer
            it = cameras_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace mqtt

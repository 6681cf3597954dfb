// mosquitto_broker.cpp - see mosquitto_broker.h.
#include "mosquitto_broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dvrtest {

namespace {

constexpr const char *kBrokerExe = "/usr/sbin/mosquitto";

sockaddr_in Loopback(int port) {
    // Address and port are stored in network byte order. Port 0 leaves the choice to the kernel
    // when the address is bound.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Makes one real TCP connection and closes it without sending any MQTT packet, so it proves that
// the port is listening, not that the broker accepts clients.
bool Connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void InitLibrary() {
    // libmosquitto must be initialised before its other functions are used. The once flag lets any
    // number of clients, on any threads, be constructed with a single initialisation.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    int port = 0;
    // Binding to port 0 makes the kernel pick a port, and getsockname() reads back which one. If
    // either call fails, the result stays 0, which start() reports as no free port.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool WaitForPort(int port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The connection is tried before the clock is read, so there is at least one attempt even
        // with a timeout of 0.
        if (Connects(port)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- MosquittoBroker ------------------------------------------------------

MosquittoBroker::~MosquittoBroker() { stop(); }

bool MosquittoBroker::start(const BrokerOptions &options, int port, int tlsPort, int timeoutMs) {
    stop();
    options_ = options;
    port_ = port ? port : FreePort();
    const bool tls = !options.certFile.empty();
    tlsPort_ = tls ? (tlsPort ? tlsPort : FreePort()) : 0;
    if (!port_ || (tls && !tlsPort_)) {
        error_ = "no free port";
        return false;
    }
    std::string conf;
    conf += "user root\n";  // stays root: the files are in the test's private directory
    conf += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    conf += "log_type subscribe\nconnection_messages true\n";
    conf += "per_listener_settings false\n";
    if (options.passwordFile.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        conf += "allow_anonymous false\npassword_file " + options.passwordFile + "\n";
    }
    if (!options.aclFile.empty()) conf += "acl_file " + options.aclFile + "\n";
    if (options.messageSizeLimit != 0) conf += "message_size_limit " + std::to_string(options.messageSizeLimit) + "\n";
    if (!options.persistenceDir.empty()) {
        conf += "persistence true\npersistence_location " + options.persistenceDir + "/\n";
        conf += "persistence_file broker.db\nqueue_qos0_messages true\nmax_queued_messages 0\n";
    } else {
        conf += "persistence false\n";
    }
    conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (tls) {
        conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n";
        conf += "cafile " + options.caFile + "\ncertfile " + options.certFile + "\nkeyfile " + options.keyFile + "\n";
        conf += std::string("require_certificate ") + (options.requireCertificate ? "true" : "false") + "\n";
    }
    const std::string path = directory_ + "/mosquitto-" + std::to_string(port_) + "-" + std::to_string(++runs_) + ".conf";
    {
        std::ofstream file(path);
        file << conf;
        if (!file) {
            error_ = "cannot write " + path;
            return false;
        }
    }
    process_ = new harness::ParentSim;
    harness::LaunchOptions launch;
    launch.executable = kBrokerExe;
    launch.args = {"-c", path};
    launch.withPipe = false;
    launch.consolePty = false;
    if (!process_->start(launch)) {
        error_ = "cannot start mosquitto: " + process_->lastError();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Connects(port_) && (!tls || Connects(tlsPort_))) return true;
        if (!process_->running()) {
            error_ = "mosquitto ended: " + process_->stderrText() + process_->console();
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "mosquitto does not listen on " + std::to_string(port_) + ": " + process_->stderrText();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends the process, if it still runs, and collects its output. Each of the two waits is limited to
// 5 seconds, so a broker that ignores SIGTERM delays the caller by about 10 at most.
void MosquittoBroker::reap(int firstSignal) {
    if (!process_) return;
    int status = 0;
    if (process_->running()) {
        process_->signal(firstSignal);
        if (!process_->waitExit(5000, &status)) process_->signal(SIGKILL);
        process_->waitExit(5000, &status);
    }
    // The output has to be saved before the delete, since it is read from the process object.
    // Clearing the pointer afterwards makes log() use pastLog_ alone, so the text is not counted
    // twice.
    pastLog_ += process_->stderrText() + process_->console();
    delete process_;
    process_ = nullptr;
}

void MosquittoBroker::stop() { reap(SIGTERM); }
void MosquittoBroker::kill() { reap(SIGKILL); }

void MosquittoBroker::freeze() {
    if (process_ && process_->running()) ::kill(process_->pid(), SIGSTOP);
}

bool MosquittoBroker::running() { return process_ && process_->running(); }

std::string MosquittoBroker::log() const {
    return process_ ? pastLog_ + process_->stderrText() + process_->console() : pastLog_;
}

bool MosquittoBroker::waitForLog(const std::string &needle, int count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The count covers all runs, not just the current one. To see a line again after a restart
        // when it has appeared once before, wait for 2.
        if (countInLog(needle) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- MqttMessage, MqttClient ----------------------------------------------

std::string MqttMessage::property(const std::string &name) const {
    // MQTT 5 allows a user property name to repeat, which is why the pairs are kept in a list and
    // the first match wins. The "(none)" result tells a missing property from one with an empty
    // value.
    for (const auto &entry : userProperties)
        if (entry.first == name) return entry.second;
    return "(none)";
}

MqttClient::MqttClient() { InitLibrary(); }

MqttClient::~MqttClient() {
    // The network thread must be stopped before the handle is destroyed, because its callbacks use
    // both the handle and this object.
    disconnect();
    if (client_) mosquitto_destroy(client_);
}

bool MqttClient::connect(int port, const ClientOptions &options, int timeoutMs) {
    // Each connect builds a new handle, but messages_ and filters_ carry over: earlier messages
    // stay readable and OnConnect() subscribes to the earlier filters again.
    disconnect();
    if (client_) mosquitto_destroy(client_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset before the network thread starts; a result left from an earlier connection would
        // end the wait below at once.
        connack_ = -1;
        connected_ = false;
    }
    // `this` comes back to the static callbacks as `self`. The library accepts a null id only with
    // a clean start, so an empty clientId with cleanStart false ends in the error below.
    client_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), options.cleanStart, this);
    if (!client_) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = "mosquitto_new failed";
        return false;
    }
    // Must be set before connecting, since the library otherwise speaks an older protocol version,
    // which has no properties.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
    mosquitto_subscribe_v5_callback_set(client_, OnSubscribe);
    mosquitto_message_v5_callback_set(client_, OnMessage);
    // A constant delay of one second, without backoff, so the client is soon back after a broker
    // restart.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    if (!options.username.empty())
        mosquitto_username_pw_set(client_, options.username.c_str(),
                                  options.password.empty() ? nullptr : options.password.c_str());
    // The property list stays ours after the connect call, so it is freed on success and failure
    // alike. An expiry of 0 is left out, which in MQTT 5 means the same: the session ends with the
    // connection.
    mosquitto_property *properties = nullptr;
    if (options.sessionExpiry)
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, options.sessionExpiry);
    const int rc = mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 30, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::string("connect: ") + mosquitto_strerror(rc);
        return false;
    }
    // The connect call does not wait for the broker's answer. The CONNACK is read by the thread
    // started here, which then calls OnConnect().
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = "mosquitto_loop_start failed";
        return false;
    }
    looping_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a CONNACK that arrived before this wait began. Any value from 0 up
    // is an answer: 0 is acceptance, and a refusal such as 135 (not authorized) ends the wait too
    // but returns false.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connack_ >= 0; })) {
        error_ = "no CONNACK";
        return false;
    }
    if (connack_ != 0) error_ = std::string("CONNACK: ") + mosquitto_reason_string(connack_);
    return connack_ == 0;
}

void MqttClient::disconnect() {
    if (!client_ || !looping_) return;
    // The disconnect has to come first: loop_stop without force joins the network thread, which
    // ends only after a requested disconnect. The mutex must not be held here, or a callback
    // waiting for it would keep the join from finishing.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    looping_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
}

bool MqttClient::subscribe(const std::string &filter, int qos, int timeoutMs) {
    if (!client_) return false;
    int mid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Remembered before the request is sent, so a reconnection in between still restores the
        // subscription. The filter stays in the list even if this call fails.
        filters_.emplace_back(filter, qos);
    }
    const int rc = mosquitto_subscribe_v5(client_, &mid, filter.c_str(), qos, 0, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    if (rc != MOSQ_ERR_SUCCESS) {
        error_ = std::string("subscribe: ") + mosquitto_strerror(rc);
        return false;
    }
    // The SUBACK may arrive before this wait starts; OnSubscribe() has then already put its id in
    // acked_, so it is not missed.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return acked_.count(mid) > 0; })) {
        error_ = "no SUBACK for " + filter;
        return false;
    }
    return true;
}

// Returns once the library has taken the message and does not wait for the broker's
// acknowledgement, even at QoS 1 or 2. A test that needs proof of delivery has to watch a
// receiving client.
bool MqttClient::publish(const std::string &topic, const std::string &payload, const PublishOptions &options) {
    if (!client_) return false;
    mosquitto_property *properties = nullptr;
    if (!options.responseTopic.empty())
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, options.responseTopic.c_str());
    // The separate flag makes it possible to send correlation data that is present but empty. MQTT
    // stores its length in 16 bits, so it can hold at most 65535 bytes.
    if (options.withCorrelation)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, options.correlation.data(),
                                      static_cast<uint16_t>(options.correlation.size()));
    for (const auto &entry : options.userProperties)
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, entry.first.c_str(),
                                           entry.second.c_str());
    // The payload goes with an explicit length, so it may contain zero bytes.
    const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), options.qos, options.retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::string("publish: ") + mosquitto_strerror(rc);
    }
    return rc == MOSQ_ERR_SUCCESS;
}

std::vector<MqttMessage> MqttClient::messages(const std::string &filter) const {
    std::vector<MqttMessage> found;
    // The network thread appends to messages_ meanwhile, so matches are copied under the lock. By
    // MQTT's matching rules the default "#" leaves out topics that begin with "$", and a malformed
    // filter matches nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const MqttMessage &message : messages_) {
        bool matches = false;
        if (mosquitto_topic_matches_sub(filter.c_str(), message.topic.c_str(), &matches) == MOSQ_ERR_SUCCESS &&
            matches)
            found.push_back(message);
    }
    return found;
}

bool MqttClient::waitFor(const std::string &filter, const std::function<bool(const std::vector<MqttMessage> &)> &done,
                         int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The condition runs on a copy with the mutex free, so it may itself call messages() or
        // error().
        if (done(messages(filter))) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // A message that arrives between the check and this wait has already sent its
        // notification. The 20 ms limit makes the loop look again anyway, and also keeps the
        // deadline checked when nothing arrives.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

bool MqttClient::waitForCount(const std::string &filter, size_t count, int timeoutMs) const {
    return waitFor(filter, [count](const std::vector<MqttMessage> &found) { return found.size() >= count; },
                   timeoutMs);
}

std::string MqttClient::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Runs on the network thread, for the first connection and for every reconnection. Resubscribe()
// is called after the lock is released because it takes the same mutex, which is not recursive.
void MqttClient::OnConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
    MqttClient *client = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> lock(client->mutex_);
        client->connack_ = rc;
        client->connected_ = rc == 0;
    }
    if (rc == 0) client->Resubscribe();
    client->changed_.notify_all();
}

void MqttClient::Resubscribe() {
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works on a copy so that the library is not called with the mutex held. A broker sends
        // retained messages again for a renewed subscription, so messages_ can hold the same one
        // twice after a reconnection.
        filters = filters_;
    }
    for (const auto &filter : filters)
        mosquitto_subscribe_v5(client_, nullptr, filter.first.c_str(), filter.second, 0, nullptr);
}

void MqttClient::OnDisconnect(mosquitto *, void *self, int, const mosquitto_property *) {
    MqttClient *client = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> lock(client->mutex_);
        client->connected_ = false;
    }
    client->changed_.notify_all();
}

void MqttClient::OnSubscribe(mosquitto *, void *self, int mid, int, const int *, const mosquitto_property *) {
    MqttClient *client = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> lock(client->mutex_);
        // Stored before the notification, so that subscribe(), once woken, finds its id.
        client->acked_.insert(mid);
    }
    client->changed_.notify_all();
}

void MqttClient::OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                           const mosquitto_property *properties) {
    MqttClient *client = static_cast<MqttClient *>(self);
    MqttMessage copy;
    copy.topic = message->topic ? message->topic : "";
    if (message->payload && message->payloadlen > 0)
        copy.payload.assign(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    copy.qos = message->qos;
    copy.retain = message->retain;
    copy.at = std::chrono::steady_clock::now();
    for (const mosquitto_property *p = properties; p; p = mosquitto_property_next(p)) {
        const int id = mosquitto_property_identifier(p);
        if (id == MQTT_PROP_USER_PROPERTY) {
            char *name = nullptr, *value = nullptr;
            if (mosquitto_property_read_string_pair(p, id, &name, &value, false))
                copy.userProperties.emplace_back(name ? name : "", value ? value : "");
            free(name);
            free(value);
        } else if (id == MQTT_PROP_CORRELATION_DATA) {
            void *data = nullptr;
            uint16_t length = 0;
            if (mosquitto_property_read_binary(p, id, &data, &length, false)) {
                copy.hasCorrelation = true;
                if (data) copy.correlation.assign(static_cast<const char *>(data), length);
            }
            free(data);
        } else if (id == MQTT_PROP_RESPONSE_TOPIC) {
            char *topic = nullptr;
            if (mosquitto_property_read_string(p, id, &topic, false)) copy.responseTopic = topic ? topic : "";
            free(topic);
        } else if (id == MQTT_PROP_MESSAGE_EXPIRY_INTERVAL) {
            mosquitto_property_read_int32(p, id, &copy.expiry, false);
        } else if (id == MQTT_PROP_CONTENT_TYPE) {
            char *type = nullptr;
            if (mosquitto_property_read_string(p, id, &type, false)) copy.contentType = type ? type : "";
            free(type);
        }
    }
    {
        std::lock_guard<std::mutex> lock(client->mutex_);
        client->messages_.push_back(std::move(copy));
    }
    client->changed_.notify_all();
}

}  // namespace dvrtest

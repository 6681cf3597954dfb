// mosquitto_broker.h - a real MQTT broker for the bridge tests: Debian's
// mosquitto with a configuration file of its own on a free loopback port,
// stopped when the object goes; and a small MQTT 5 client (libmosquitto) in
// the test process that keeps every message it receives, byte for byte,
// with its properties.
#ifndef DVR_TESTS_SUPPORT_MOSQUITTO_BROKER_H
#define DVR_TESTS_SUPPORT_MOSQUITTO_BROKER_H

#include "parent_sim.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace dvrtest {

// A loopback TCP port that nothing listens on (taken and given back).
int FreePort();
// True once a TCP connection to 127.0.0.1:port succeeds (within timeoutMs).
bool WaitForPort(int port, int timeoutMs);

struct BrokerOptions {
    // Non-empty: allow_anonymous false and this password_file (absolute path).
    std::string passwordFile;
    // Non-empty certFile: a second listener, with TLS, on tlsPort().
    std::string caFile, certFile, keyFile;
    bool requireCertificate = false;
    // Non-empty: this acl_file (absolute path) decides who may read and write what.
    std::string aclFile;
    // Not 0: message_size_limit, the largest payload the broker takes.
    size_t messageSizeLimit = 0;
    // Non-empty: persistence in this directory (file broker.db), QoS 0
    // messages queued for offline sessions, no queue limit.
    std::string persistenceDir;
};

class MosquittoBroker {
public:
    // The configuration file and the persistence go to `directory`.
    explicit MosquittoBroker(std::string directory) : directory_(std::move(directory)) {}
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // Starts mosquitto (port 0: a free one) and waits until every listener
    // accepts connections. false with the reason in error().
    bool start(const BrokerOptions &options = {}, int port = 0, int tlsPort = 0, int timeoutMs = 10000);
    // The same options and ports again (after stop() or kill()).
    bool restart(int timeoutMs = 10000) { return start(options_, port_, tlsPort_, timeoutMs); }
    // SIGTERM, then SIGKILL (each bounded). The ports stay known.
    void stop();
    // SIGKILL at once: the clients' connections break without a word.
    void kill();
    // SIGSTOP: the broker takes nothing and answers nothing until kill().
    void freeze();
    bool running();
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    // The broker's log (standard error) of every run so far.
    std::string log() const;
    int countInLog(const std::string &needle) const { return harness::ParentSim::countOccurrences(log(), needle); }
    bool waitForLog(const std::string &needle, int count, int timeoutMs) const;
    std::string error() const { return error_; }

private:
    void reap(int firstSignal);

    std::string directory_;
    BrokerOptions options_;
    harness::ParentSim *process_ = nullptr;
    std::string pastLog_;  // the log of earlier runs
    int port_ = 0;
    int tlsPort_ = 0;
    int runs_ = 0;
    std::string error_;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    bool hasCorrelation = false;
    std::string correlation;
    std::string responseTopic;
    std::string contentType;  // "" without one
    uint32_t expiry = 0;      // the message expiry interval in seconds; 0 without one
    std::vector<std::pair<std::string, std::string>> userProperties;
    std::chrono::steady_clock::time_point at;

    // The value of the first user property `name`; "(none)" without it.
    std::string property(const std::string &name) const;
};

struct ClientOptions {
    std::string clientId;  // empty: the library makes one up
    std::string username, password;
    bool cleanStart = true;
    uint32_t sessionExpiry = 0;  // seconds the broker keeps the session
};

struct PublishOptions {
    int qos = 0;
    bool retain = false;
    std::string responseTopic;  // empty: none
    bool withCorrelation = false;
    std::string correlation;
    std::vector<std::pair<std::string, std::string>> userProperties;
};

// An MQTT 5 client on libmosquitto's own network thread. Subscriptions are
// made again after every reconnection.
class MqttClient {
public:
    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Connects to 127.0.0.1:port; true once the broker accepted (CONNACK 0).
    bool connect(int port, const ClientOptions &options = {}, int timeoutMs = 5000);
    // Subscribes and waits for the broker's SUBACK.
    bool subscribe(const std::string &filter, int qos = 1, int timeoutMs = 5000);
    bool publish(const std::string &topic, const std::string &payload, const PublishOptions &options = {});
    void disconnect();

    // The messages received so far whose topic matches the filter, in order.
    std::vector<MqttMessage> messages(const std::string &filter = "#") const;
    // Waits until done(messages(filter)) holds; false after timeoutMs.
    bool waitFor(const std::string &filter, const std::function<bool(const std::vector<MqttMessage> &)> &done,
                 int timeoutMs) const;
    bool waitForCount(const std::string &filter, size_t count, int timeoutMs) const;
    std::string error() const;

private:
    static void OnConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
    static void OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                            const mosquitto_property *);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *);
    void Resubscribe();

    mosquitto *client_ = nullptr;
    bool looping_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int connack_ = -1;  // -1 until the CONNACK
    bool connected_ = false;
    std::vector<std::pair<std::string, int>> filters_;
    std::set<int> acked_;  // message ids of the SUBACKs
    std::vector<MqttMessage> messages_;
    std::string error_;
};

}  // namespace dvrtest

#endif

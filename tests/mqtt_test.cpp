// The mqtt bridge plugin (plugins/mqtt) in the real core, with a real
// broker (mosquitto, tests/support/mosquitto_broker.h) and real MQTT 5
// clients: probes raise log lines, events and replies; the clients see what
// the bridge publishes and send it requests.
#include "core_test.h"
#include "mosquitto_broker.h"

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

// The identifier Attributes, Status and most of the LogLines calls work with. It is spelled
// differently on each path: the settings file gets 0x00C10000, the log probe's record is searched
// for 0xc10000, and a control packet goes to the identifier shifted left by four bits, 0x0C100000.
constexpr uint32_t kBridge = 0x00C10000u;

// The payload the probe raises for len=N: byte j of event i is (i + j) & 0xFF.
std::string Pattern(size_t length, size_t event = 0) {
    // The index wraps at 256, so Pattern(300) starts over at byte 256, and Pattern(2, 150) is the
    // bytes 0x96 0x97. Two events of one burst therefore differ from their first byte on, which
    // lets a test tell which events of the burst arrived and in what order.
    std::string bytes(length, '\0');
    for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<char>((event + j) & 0xFF);
    return bytes;
}

// A probe's text= payload: the text with its NUL.
std::string WithNul(const std::string &text) { return text + std::string(1, '\0'); }

// Makes bytes readable in failure messages and comparable without loss: "one" with its NUL becomes
// one\x00. The backslash is escaped as well, as \x5c, so a payload that really holds the four
// characters \x00 does not look like one that holds a NUL byte.
std::string Printable(const std::string &bytes) {
    std::string shown;
    char hex[8];
    // The bytes are read as unsigned char so that 0xFF formats as ff. A negative char would be
    // widened to an int with its sign and print as eight digits, more than hex has room for.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    return shown;
}

// Text for failure messages. A payload is cut to 80 bytes before it is escaped, so a module
// document or a 4 KB request does not bury the rest; a cut payload carries no mark, which matters
// when reading one that ends abruptly.
std::string Describe(const std::vector<MqttMessage> &messages) {
    std::string text;
    for (const MqttMessage &message : messages)
        text += "  " + message.topic + " [" + Printable(message.payload.substr(0, 80)) + "]\n";
    return text.empty() ? "  (no messages)\n" : text;
}

// Keeps the order of arrival and any duplicates, so comparing the result with a list checks order,
// count and content at once. An end marker shows up as an empty string in it.
std::vector<std::string> Payloads(const std::vector<MqttMessage> &messages) {
    std::vector<std::string> payloads;
    for (const MqttMessage &message : messages) payloads.push_back(message.payload);
    return payloads;
}

// A number written in decimal or as 0x hex; ~0 when it is neither.
unsigned long long Number(const std::string &text) {
    // An empty text has to be caught here: strtoull would convert nothing, leave end at the
    // terminating NUL and give 0, so a missing property would pass for the number zero.
    if (text.empty()) return ~0ull;
    char *end = nullptr;
    // More than two characters are required so that a bare 0x falls to base 10, where parsing
    // stops at the x and the result is ~0. Base 10 is stated rather than detected, so 0010 is ten
    // and not an octal eight.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long value = std::strtoull(hex ? text.c_str() + 2 : text.c_str(), &end, hex ? 16 : 10);
    // Characters left over mean the text was not a number: 00ABC000 has no 0x, is read in decimal,
    // stops at the A and gives ~0. A caller that also accepts a name or bare identifier has to
    // compare the text itself first.
    return *end ? ~0ull : value;
}

// "key=value key=value ..." (the counters line and the control packet's answer).
std::map<std::string, std::string> Counters(const std::string &text) {
    // Words without an equals sign are skipped, so prose around the counters does no harm. A word
    // is split at its first equals sign, and the last value wins when a key comes twice. The text
    // requests.accepted=4 outages=1 gives two entries.
    std::map<std::string, std::string> values;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return values;
}

// A missing key gives ~0 rather than 0, so a test that expects a counter to be 0 or some small
// number fails when the bridge did not report that counter at all.
unsigned long long Counter(const std::map<std::string, std::string> &counters, const std::string &key) {
    const auto it = counters.find(key);
    return it == counters.end() ? ~0ull : Number(it->second);
}

// A JSON object of numbers, strings, true, false and null, such as
// {"level":50,"text":"..."}: its members as text (strings unescaped, \u escapes as UTF-8). false when
// it is not such an object.
bool ParseFlatJson(const std::string &json, std::map<std::string, std::string> *members) {
    // The one read position. The two helpers below and the main loop all advance it, and each
    // leaves it on the first character it did not consume.
    size_t at = 0;
    auto space = [&] {
        while (at < json.size() && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) ++at;
    };
    // Reads a quoted string with `at` on its opening quote and leaves `at` just past the closing
    // one. The unescaped text is appended to *out, so the caller passes an empty string. It fails
    // on a missing opening quote, an unknown escape, a raw control character, or when the text
    // ends first.
    auto string = [&](std::string *out) {
        if (at >= json.size() || json[at] != '"') return false;
        // An escape moves `at` on to its own last character, and the loop's ++at then steps over
        // that. A new escape has to keep to this, or a character is read twice or lost.
        for (++at; at < json.size(); ++at) {
            const unsigned char c = static_cast<unsigned char>(json[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            // A backslash as the very last character has nothing to escape, and json[at] below
            // needs a valid index.
            if (++at >= json.size()) return false;
            switch (json[at]) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                // `at` stands on the u here, and the four digits that follow must lie inside the
                // text: the last one is at index at + 4. Moving on by 4 afterwards leaves `at` on
                // that last digit for the loop to step over.
                if (at + 4 >= json.size()) return false;
                const unsigned long code = std::strtoul(json.substr(at + 1, 4).c_str(), nullptr, 16);
                at += 4;
                if (code < 0x80) {
                    *out += static_cast<char>(code);
                } else if (code < 0x800) {
                    *out += static_cast<char>(0xC0 | (code >> 6));
                    *out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    *out += static_cast<char>(0xE0 | (code >> 12));
                    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    *out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: return false;
            }
        }
        // The text ran out before the closing quote.
        return false;
    };
    space();
    if (at >= json.size() || json[at++] != '{') return false;
    // One member a round. After a comma the loop comes back here and demands another key, so a
    // trailing comma before the closing brace is refused. Members read before a failure stay in
    // *members; callers look at them after a true result.
    for (;;) {
        space();
        std::string key, value;
        if (!string(&key)) return false;
        space();
        if (at >= json.size() || json[at++] != ':') return false;
        space();
        // Two kinds of value: a quoted string, unescaped like a key, or a bare word kept as
        // written. Kept as text, 25.0 stays 25.0 and true stays true, and a test can check the
        // spelling; the price is that the string "5" and the number 5 look alike.
        if (at < json.size() && json[at] == '"') {
            if (!string(&value)) return false;
        } else {
            // A number, true, false or null, as its text.
            while (at < json.size() && (std::isalnum(static_cast<unsigned char>(json[at])) || json[at] == '-' ||
                                        json[at] == '+' || json[at] == '.'))
                value += json[at++];
            // An opening brace or bracket is not among the characters taken above, so a nested
            // object or array leaves the value empty and the document is refused as not flat.
            if (value.empty()) return false;
        }
        (*members)[key] = value;
        space();
        if (at < json.size() && json[at] == ',') {
            ++at;
            continue;
        }
        // After the closing brace nothing but white space may follow, so two objects in one
        // payload, or a stray byte such as a NUL behind the object, make the whole text fail.
        if (at < json.size() && json[at] == '}') return json.find_first_not_of(" \t\r\n", at + 1) == std::string::npos;
        return false;
    }
}

// Output of a shell command (stdout and stderr), bounded by `timeout`.
std::string Shell(const std::string &command) {
    // The command's exit status is not returned, so callers judge by the output or by the files it
    // made. The time limit and the redirection are put around the text as it stands, which fits
    // one simple command; in a pipeline or a list the limit would cover just the first part.
    // Output is empty when the shell cannot be started.
    std::string output;
    if (std::FILE *pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        // The bytes are appended by count, so output with NULs in it, such as a reply printed by
        // mosquitto_rr, comes through whole.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Taken from the steady clock, so a change of the system time during a test does not distort the
// intervals that the rate and backoff bounds are computed from.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The core with its directory and probes comes from CoreTest; this adds the broker and the bridge.
// A test first starts the broker, since Attributes writes the broker's port into the settings,
// then adds bridges and probes, starts the core, waits for the bridge's status and pokes probes to
// raise events. Results are judged after StopWith, when the console and the probes' records are
// complete.
class MqttTest : public CoreTest {
protected:
    // The broker works in the test's own directory. `dir` belongs to the base class, which is
    // constructed before this member and destroyed after it, so the directory is there for the
    // broker's whole life. The broker is not started here, because several tests first choose its
    // options.
    MqttTest() : broker(dir.path()) {}

    // Installs a copy of mqtt.so as <stem>.so with <stem>.xml holding
    // <mqtt ATTRIBUTES>INNER</mqtt>.
    void AddBridge(const std::string &stem, const std::string &attributes, const std::string &inner = "") {
        // The stem names the copy, its settings file and the prefix of its console lines, as in
        // "mqttx: connected to broker". Two bridges in one core therefore need two stems and two
        // identifiers. The attributes are pasted in as they are: a caller that adds one to
        // Attributes() starts it with a space.
        dir.writeFile(stem + ".xml", "<mqtt " + attributes + ">\n" + inner + "</mqtt>\n");
        dir.addPlugin(DVR_MQTT_PLUGIN, stem + ".so");
    }
    // The usual bridge attributes: this broker, a short keepAlive, prefix dvr/<name>.
    std::string Attributes(const std::string &name, uint32_t id = kBridge, int port = 0) const {
        // Port 0 stands for the broker's plain listener; the TLS tests pass the TLS port and the
        // Close test ports of its own. The client id and the topic prefix both come from the name,
        // so two bridges with one name share their session as well as their topics, which the
        // takeover test does on purpose.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", id);
        return std::string("id=\"") + hex + "\" clientId=\"" + name + "\" host=\"127.0.0.1\" port=\"" +
               std::to_string(port ? port : broker.port()) + "\" keepAlive=\"5\" prefix=\"dvr/" + name + "\"";
    }
    // A probe that records every plugin's log lines (class 0x40).
    void AddLogProbe() { AddProbe("zlog.so", "id=0x0F000000\nwrite=1\nmask6=0x2\n"); }
    // The log lines of `source` that zlog.so was given: {level, text}.
    std::vector<std::pair<int, std::string>> LogLines(uint32_t source) const {
        // Reads the log probe's record, so AddLogProbe has to be called before the start. It can
        // be called again and again while the core runs, and tests poll it that way; lines come in
        // the order in which the probe was given them.
        std::vector<std::pair<int, std::string>> lines;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", source);
        for (const std::string &line : Calls("zlog.so", "write")) {
            // The record has the source in lower-case hex without leading zeros, so 0x00C10000 is
            // looked for as 0xc10000. A zero-padded form would match no line.
            if (Field(line, "src") != hex) continue;
            std::string text = Field(line, "text");
            // A log line is raised with its NUL, which the record shows as the four characters
            // \x00. They are taken off so that tests can compare with the plain text.
            if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\\x00") == 0) text.resize(text.size() - 4);
            lines.emplace_back(std::atoi(Field(line, "level").c_str()), text);
        }
        return lines;
    }
    // Counts occurrences of a text in the console, not lines. A test that wants a line exactly
    // once makes the needle specific enough, or ends it with a newline, and counts after StopWith.
    int Count(const std::string &needle) const { return harness::ParentSim::countOccurrences(sim.consolePlain(), needle); }
    // Sends a control packet to a plugin: a probe runs its packet hook.
    void Poke(uint32_t plugin) { ASSERT_TRUE(sim.sendPacket(plugin << 4, 1, 0, "")) << sim.lastError(); }
    // The counters the bridge answers on a control packet.
    std::map<std::string, std::string> Status(uint32_t bridge = kBridge) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion cannot be used in a
        // function that returns a value. When the bridge does not answer, the map is empty and
        // Counter gives ~0 for whatever is asked. It needs a running core, so tests take the
        // counters before StopWith.
        std::string answer;
        EXPECT_TRUE(sim.sendPacket(bridge << 4, 1, 0, "")) << sim.lastError();
        EXPECT_TRUE(sim.receiveMessage(answer, Ms(5000))) << "no answer to the control packet";
        return Counters(answer);
    }
    // The counters of the bridge's closing line.
    std::map<std::string, std::string> ClosingCounters() const {
        // The line is written as the bridge closes, so this is for use after StopWith; without the
        // line the map is empty. The 9 is the length of "closing: ". With two bridges in the core
        // it is the first closing line that is read.
        const std::string console = sim.consolePlain();
        const size_t at = console.find("closing: ");
        if (at == std::string::npos) return {};
        // The counters end at the newline. If the console stops without one, the rest of the text
        // is taken.
        const size_t end = console.find('\n', at);
        return Counters(console.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
    }
    // A client subscribed to `filter` on the broker's plain listener.
    void Subscribe(MqttClient &client, const std::string &filter, const ClientOptions &options = {}) {
        ASSERT_TRUE(client.connect(broker.port(), options, Ms(5000))) << client.error() << broker.log();
        // Subscribed with QoS 2 because a broker delivers at the lower of the publisher's and the
        // subscriber's QoS. At 2 the client sees the QoS the bridge really used, which the tests
        // compare with the defaults of 0 for log lines and 1 for status and replies.
        ASSERT_TRUE(client.subscribe(filter, 2, Ms(5000))) << client.error();
    }
    // Waits until the bridge `name` is online (and, with requests, subscribed
    // to them): a client of its own sees the retained status.
    void WaitOnline(const std::string &name, bool requests = false, const ClientOptions &options = {}) {
        // The client lives for this call alone, so nothing is added to what a test's own clients
        // have seen. Since the status is retained it makes no difference whether the bridge came
        // online before or after this subscription. A broker with passwords needs a login in
        // `options`.
        MqttClient client;
        Subscribe(client, "dvr/" + name + "/status", options);
        ASSERT_TRUE(client.waitFor("dvr/" + name + "/status",
                                   [](const std::vector<MqttMessage> &found) {
                                       // The newest status counts, not the first: an "offline"
                                       // left retained by an earlier connection may come before
                                       // "online".
                                       return !found.empty() && found.back().payload == "online";
                                   },
                                   Ms(10000)))
            << Describe(client.messages()) << sim.consolePlain() << broker.log();
        if (requests) {
            // A request published before the bridge has subscribed would go to nobody and get no
            // reply. Online alone does not prove the subscription, so the broker's log is watched
            // for the request filter.
            ASSERT_TRUE(broker.waitForLog("dvr/" + name + "/request/+", 1, Ms(5000))) << broker.log();
        }
    }

    MosquittoBroker broker;
};

// ---- Status -------------------------------------------------------------------

struct StopCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char *name;
    int signal;
};

// Without this, GoogleTest would print the raw bytes of the struct, pointer included, and the
// parameter's text in the test list would change from run to run.
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

// The status test runs once for a core that is killed and once for one that is stopped.
// Subscribers have to see the same in both cases, though the messages take different ways: a
// killed process can send nothing, so it is the broker that publishes the last will registered
// when the bridge connected.
class MqttStatusTest : public MqttTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MqttStatusTest, OnlineIsRetainedAndOfflineFollowsTheEnd) {
    ASSERT_TRUE(broker.start()) << broker.error();
    AddBridge("mqtt", Attributes("nvr-7"));
    StartRunning();
    // Once "online" has reached the broker, a subscriber that comes later
    // still sees it, retained.
    WaitOnline("nvr-7");
    // This client subscribes after the bridge is online, so what it gets first is the broker's
    // stored copy. That is why the retain flag can be checked on it: MQTT clears the flag, unless
    // asked not to, on messages passed straight to an existing subscriber.
    MqttClient watcher;
    Subscribe(watcher, "dvr/nvr-7/status");
    ASSERT_TRUE(watcher.waitForCount("dvr/nvr-7/status", 1, Ms(5000))) << broker.log();
    const MqttMessage online = watcher.messages("dvr/nvr-7/status").front();
    EXPECT_EQ("online", online.payload);
    EXPECT_TRUE(online.retain);
    EXPECT_EQ(1, online.qos) << "status QoS 1 by default";
    EXPECT_EQ("text/plain", online.contentType);

    const int status = StopWith(GetParam().signal);
    // StopWith reports an end by a signal as the negative signal number. A killed core writes no
    // closing line, so that check belongs to the orderly stop.
    if (GetParam().signal == SIGKILL) {
        EXPECT_EQ(-SIGKILL, status);
    } else {
        EXPECT_EQ(0, status) << sim.consolePlain() << sim.stderrText();
        EXPECT_EQ(1, Count("mqtt: closing: ")) << sim.consolePlain();
    }
    // The subscriber sees "offline" (the last will after a kill), and so does
    // one that comes later: it is retained.
    ASSERT_TRUE(watcher.waitForCount("dvr/nvr-7/status", 2, Ms(10000)))
        << Describe(watcher.messages()) << broker.log();
    EXPECT_EQ((std::vector<std::string>{"online", "offline"}), Payloads(watcher.messages("dvr/nvr-7/status")));
    // A client with no history shows what the broker has stored now. Its first message being
    // "offline" proves that the end replaced the retained "online" and was not merely sent to
    // those already listening.
    MqttClient late;
    Subscribe(late, "dvr/nvr-7/status");
    ASSERT_TRUE(late.waitForCount("dvr/nvr-7/status", 1, Ms(5000)));
    EXPECT_EQ("offline", late.messages().front().payload);
    EXPECT_TRUE(late.messages().front().retain);
    EXPECT_EQ("text/plain", late.messages().front().contentType) << "the last will's too";
}

// Names the two runs by the case and not by an index, so a failure reads as killed or stopped.
INSTANTIATE_TEST_SUITE_P(Stop, MqttStatusTest,
                         ::testing::Values(StopCase{"killed", SIGKILL}, StopCase{"stopped", SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// ---- Log lines and events -----------------------------------------------------

TEST_F(MqttTest, LogLinesAtOrAboveTheLevelArePublishedAsJson) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // The level is inclusive. Of the talker's four lines those at 25 and 49 stay out and those at
    // 50 and 100 are published, so 49 and 50 pin the boundary from both sides.
    AddBridge("mqtt", Attributes("nvr-7") + " logLevel=\"50\"");
    // Raised on a control packet, once the module document names the talker.
    const std::string tricky = "a \"quoted\" back\\slash\tand na\xc3\xafve UTF-8";
    // The text at level 50 holds the characters that a JSON writer has to treat with care: quotes,
    // a backslash, a tab and a two-byte UTF-8 letter. ParseFlatJson refuses a raw tab, so a writer
    // that does not escape it fails the test there.
    AddProbe("talker.so", "id=0x00D10000\n"
                          "on=packet raise class=0x40 type=0x2 level=25 text=below the level\n"
                          "on=packet raise class=0x40 type=0x2 level=49 text=just below\n"
                          "on=packet raise class=0x40 type=0x2 level=50 text=" + tricky + "\n"
                          "on=packet raise class=0x40 type=0x2 level=100 text=loud\n");
    // Subscribed before the core starts, because log lines are not retained: a client that came
    // later would miss what was published before it.
    MqttClient client;
    Subscribe(client, "dvr/nvr-7/#");
    StartRunning();
    WaitOnline("nvr-7");
    Poke(0x00D10000);
    ASSERT_TRUE(client.waitForCount("dvr/nvr-7/log/talker", 2, Ms(10000)))
        << Describe(client.messages()) << sim.consolePlain();
    // Whatever else the bridge publishes comes before the end of the run.
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::vector<MqttMessage> lines = client.messages("dvr/nvr-7/log/talker");
    ASSERT_EQ(2u, lines.size()) << Describe(client.messages());
    const std::pair<int, std::string> expected[] = {{50, tricky}, {100, "loud"}};
    const time_t now = std::time(nullptr);
    // Starting from 0 makes the first line's sequence number at least 1. A member that is missing
    // or not a number is read as 0 and fails the same comparison.
    uint64_t previous = 0;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(Printable(lines[i].payload));
        std::map<std::string, std::string> members;
        ASSERT_TRUE(ParseFlatJson(lines[i].payload, &members)) << "not a JSON object";
        // Exactly level, text, time and sequence. A new member in the bridge's log document has to
        // be added to this count.
        EXPECT_EQ(4u, members.size());
        EXPECT_EQ(std::to_string(expected[i].first), members["level"]);
        EXPECT_EQ(expected[i].second, members["text"]) << "the text without its NUL, every byte back";
        // The UTC time the bridge took it, to the microsecond, and its place in the bridge's sequence.
        tm utc{};
        const std::string time = members["time"];
        // The length fixes the fraction to six digits: 19 characters for date and time, the point,
        // six digits and the Z make 27. strptime below reads the first 19 and ignores what
        // follows.
        ASSERT_EQ(27u, time.size()) << time;
        ASSERT_NE(nullptr, strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc)) << time;
        EXPECT_EQ('Z', time.back()) << time;
        // timegm reads the fields as UTC; mktime would take them as local time and be hours out in
        // many zones. Two minutes allow for a slow machine between the raise and this check.
        EXPECT_LE(std::llabs(static_cast<long long>(timegm(&utc) - now)), 120) << time;
        const uint64_t sequence = std::strtoull(members["sequence"].c_str(), nullptr, 10);
        EXPECT_GT(sequence, previous) << "rising";
        previous = sequence;
        EXPECT_EQ("application/json", lines[i].contentType);
        EXPECT_FALSE(lines[i].retain);
        EXPECT_EQ(0, lines[i].qos) << "log QoS 0 by default";
    }
    // Nothing under logLevel from anybody.
    for (const MqttMessage &message : client.messages("dvr/nvr-7/log/#")) {
        // This pass takes in what the core and the bridge logged too, not just the talker.
        std::map<std::string, std::string> members;
        ASSERT_TRUE(ParseFlatJson(message.payload, &members)) << message.topic << " " << Printable(message.payload);
        EXPECT_GE(std::atoi(members["level"].c_str()), 50) << message.topic << " " << Printable(message.payload);
    }
}

TEST_F(MqttTest, TheCoresStatisticsArePublishedAsRetainedJson) {
    ASSERT_TRUE(broker.start()) << broker.error();
    AddBridge("mqtt", Attributes("s") + " statistics=\"1\"");
    // Twelve events of three bytes each: the talker's entry must show 12 raised and the sink's 12
    // delivered with 36 bytes. The sink's mask takes the very type that the talker raises.
    AddProbe("talker.so", "id=0x00D10000\non=packet raise class=0x2 type=0x1 count=12 len=3\n");
    AddProbe("sink.so", "id=0x00D20000\nmask1=0x1\nwrite=1\n");
    MqttClient client;
    Subscribe(client, "dvr/s/state/Statistics");
    StartRunning();
    WaitOnline("s");
    Poke(0x00D10000);
    // Compared as text with the start of a plugin's entry, so the order and the spelling of the
    // members are part of what is tested. The string ends in a comma because more members follow.
    const std::string talker = "{\"id\":\"0x00D10000\",\"name\":\"talker.so\",\"raised\":{\"route1\":[12,0,0,0,0,0]},";
    const std::string sink = "{\"id\":\"0x00D20000\",\"name\":\"sink.so\",\"raised\":{},\"delivered\":12,\"deliveredBytes\":36,";
    // Looks at the newest document alone, and both entries must be in it. Reports made before the
    // poke, or between the raise and the delivery, have other figures and are passed over until
    // one has both.
    ASSERT_TRUE(client.waitFor("dvr/s/state/Statistics",
                               [&](const std::vector<MqttMessage> &found) {
                                   return !found.empty() && found.back().payload.find(talker) != std::string::npos &&
                                          found.back().payload.find(sink) != std::string::npos;
                               },
                               Ms(10000)))
        << Describe(client.messages()) << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
    // Retained: a client that comes later gets the newest at once.
    MqttClient late;
    // The core has stopped by now, so this can only be the broker's retained copy.
    Subscribe(late, "dvr/s/state/Statistics");
    ASSERT_TRUE(late.waitForCount("dvr/s/state/Statistics", 1, Ms(5000))) << broker.log();
    const MqttMessage last = late.messages("dvr/s/state/Statistics").back();
    EXPECT_TRUE(last.retain);
    EXPECT_EQ("application/json", last.contentType);
    EXPECT_NE(std::string::npos, last.payload.find(sink)) << last.payload;
    EXPECT_NE(std::string::npos, last.payload.find("\"name\":\"mqtt.so\"")) << last.payload;
    EXPECT_NE(std::string::npos, last.payload.find("\"name\":\"core\"")) << last.payload;
    // The whole text is JSON.
    dir.writeFile("statistics.json", last.payload);
    // The entries are nested, which ParseFlatJson refuses, so a full parser decides. json.load
    // raises an exception on bad input, python3 then exits with a status other than 0, and
    // std::system returns that.
    const std::string check = "/usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1]))' " +
                              dir.abs("statistics.json");
    EXPECT_EQ(0, std::system(check.c_str())) << last.payload;
}

TEST_F(MqttTest, SelectedEventsArePublishedByteForByteWithTheirProperties) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // Bridge a: class 0x2 types 0x21, all of class 0x8, video on class 0x1
    // without video="1". Bridge v: the same video selection with video="1".
    AddBridge("mqtt", Attributes("a"),
              "<events class=\"0x2\" types=\"0x00000021\"/>\n<events class=\"0x8\" types=\"0xFFFFFFFF\"/>\n"
              "<events class=\"0x1\" types=\"0x02000100\"/>\n");
    // The second bridge makes the same selection, so that the one difference, video="1", decides:
    // it publishes both video events and bridge a none. The events' type 0x01000100 is not the
    // selected 0x02000100 itself, but the two have bit 0x100 in common.
    AddBridge("mqttv", Attributes("v", 0x00C20000), "<events class=\"0x1\" types=\"0x02000100\" video=\"1\"/>\n");
    // Six raises in a fixed order, of which bridge a publishes three. Each rejected one fails for
    // one reason: class 0x10 is not selected, type 0x40 shares no bit with 0x21, and class 0x1 is
    // video. The last raise is selected and serves as the end marker.
    AddProbe("sensor.so", "id=0x00D20000\n"
                          "on=packet raise class=0x2 type=0x21 level=7 len=300\n"
                          "on=packet raise class=0x8 type=0x00ABCDEF source=0x00ABC000 text=from a stranger\n"
                          "on=packet raise class=0x10 type=0x21 text=class not selected\n"
                          "on=packet raise class=0x2 type=0x40 text=type not selected\n"
                          "on=packet raise class=0x1 type=0x01000100 start=1 count=2 len=64\n"
                          "on=packet raise class=0x8 type=0x1 text=last\n");
    MqttClient client;
    Subscribe(client, "dvr/+/event/#");
    StartRunning();
    MqttClient status;
    Subscribe(status, "dvr/+/status");
    WaitOnline("a");
    WaitOnline("v");
    Poke(0x00D20000);
    // Once "last" has arrived at bridge a, the raises before it have been published or left out,
    // so the list compared below is complete. Bridge v does not select it and is waited for by
    // count.
    ASSERT_TRUE(client.waitFor("dvr/a/event/#",
                               [](const std::vector<MqttMessage> &found) {
                                   return !found.empty() && found.back().payload == WithNul("last");
                               },
                               Ms(10000)))
        << Describe(client.messages()) << sim.consolePlain();
    ASSERT_TRUE(client.waitForCount("dvr/v/event/#", 2, Ms(10000))) << Describe(client.messages());
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // A row holds the topic, the payload and the user properties one published message must carry.
    struct Expected {
        std::string topic;
        std::string payload;
        std::string source;  // name in the topic, or the identifier
        uint32_t sourceId, eventClass, eventType, requestId, streamStart, level;
    };
    // The second row was raised with a source that no plugin has, so its topic holds the
    // eight-digit identifier in place of a name. The text events carry level 0 because their raise
    // gives none; the first has the 7 it was raised with.
    const std::vector<Expected> a = {
        {"dvr/a/event/sensor/00000002/00000021", Pattern(300), "sensor", 0x00D20000, 0x2, 0x21, 0, 0, 7},
        {"dvr/a/event/00ABC000/00000008/00ABCDEF", WithNul("from a stranger"), "00ABC000", 0x00ABC000, 0x8,
         0x00ABCDEF, 0, 0, 0},
        {"dvr/a/event/sensor/00000008/00000001", WithNul("last"), "sensor", 0x00D20000, 0x8, 0x1, 0, 0, 0},
    };
    // The two events of count=2 differ in the start of their pattern, 0x00 and 0x01, so a swapped
    // order shows in the payload even though topic and properties are the same.
    const std::vector<Expected> v = {
        {"dvr/v/event/sensor/00000001/01000100", Pattern(64, 0), "sensor", 0x00D20000, 0x1, 0x01000100, 0, 1, 0},
        {"dvr/v/event/sensor/00000001/01000100", Pattern(64, 1), "sensor", 0x00D20000, 0x1, 0x01000100, 0, 1, 0},
    };
    for (const auto &bridge : {std::make_pair("dvr/a/event/#", &a), std::make_pair("dvr/v/event/#", &v)}) {
        const std::vector<MqttMessage> got = client.messages(bridge.first);
        // The exact count comes before the comparison: it catches an event published by mistake,
        // and it keeps the index below inside both lists.
        ASSERT_EQ(bridge.second->size(), got.size()) << "only the selected events:\n" << Describe(client.messages());
        for (size_t i = 0; i < got.size(); ++i) {
            const Expected &want = (*bridge.second)[i];
            SCOPED_TRACE(want.topic);
            EXPECT_EQ(want.topic, got[i].topic);
            // Both sides are escaped so that a mismatch in 300 binary bytes can be read; as the
            // escaping loses nothing, equal texts mean equal payloads.
            EXPECT_EQ(Printable(want.payload), Printable(got[i].payload));
            EXPECT_EQ("application/octet-stream", got[i].contentType);
            EXPECT_FALSE(got[i].retain);
            const std::string source = got[i].property("source");
            // The property may hold the plugin's name or its identifier. A name is not a number,
            // so Number gives ~0 for it and cannot match an identifier by chance.
            EXPECT_TRUE(source == want.source || Number(source) == want.sourceId) << "source=" << source;
            EXPECT_EQ(want.eventClass, Number(got[i].property("class")));
            EXPECT_EQ(want.eventType, Number(got[i].property("type")));
            EXPECT_EQ(want.requestId, Number(got[i].property("requestId")));
            EXPECT_EQ(want.streamStart, Number(got[i].property("streamStart")));
            EXPECT_EQ(want.level, Number(got[i].property("level")));
        }
    }
}

// ---- Requests -----------------------------------------------------------------

// answer.so answers type 0x200 with three paced replies and the end; slow.so
// answers type 0x400 once and never ends.
const char *const kAnswer = "id=0x00D30000\nreader=1\nmask1=0x200\n"
                            "on=request raise class=0x2 type=0x200 req=req text=one\n"
                            "on=request sleep ms=30\n"
                            "on=request raise class=0x2 type=0x200 req=req text=two\n"
                            "on=request sleep ms=30\n"
                            "on=request raise class=0x2 type=0x200 req=req text=three\n"
                            "on=request raise class=0x2 type=0x200 req=req\n";
// With no raise without text=, the kind that ends kAnswer's replies, a request to this probe stays
// open until the bridge's own timeout ends it. It has its own type, so that the two probes do not
// answer each other's requests.
const char *const kSlow = "id=0x00D40000\nreader=1\nmask1=0x400\n"
                          "on=request raise class=0x2 type=0x400 req=req text=partial\n";

// An empty payload is the end of an answer. It looks at the newest message, so it turns true when
// the end arrives and not at the first reply.
bool Ended(const std::vector<MqttMessage> &found) { return !found.empty() && found.back().payload.empty(); }

TEST_F(MqttTest, ARequestGetsEveryReplyInOrderWithItsCorrelationThenTheEnd) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // One second keeps the test short, as slow.so's request is ended by this and nothing else. One
    // request type is listed with a class and one without; both reach probes that listen on class
    // 0x2, which is therefore what a missing class means.
    AddBridge("mqtt", Attributes("r") + " requestTimeout=\"1\"",
              "<request type=\"0x00000200\"/>\n<request type=\"0x00000400\" class=\"0x2\"/>\n");
    AddProbe("answer.so", kAnswer);
    AddProbe("slow.so", kSlow);
    MqttClient client;
    Subscribe(client, "reply/#");
    StartRunning();
    // Requests are published right after this, so the bridge's subscription has to be in place and
    // not just its status.
    WaitOnline("r", true);

    struct Asked {
        std::string topic, responseTopic, correlation, payload;
    };
    // The strings with a length hold NUL bytes, at which a plain literal would be cut off. They
    // show that correlation data and payloads are binary: "A", NUL, 0xFF and " corr" are eight
    // bytes. The second row writes the type with 0x, which names the same type as the first.
    const std::vector<Asked> asked = {
        {"dvr/r/request/00000200", "reply/a", std::string("A\0\xff corr", 8), "cam1 0 2000000000"},
        {"dvr/r/request/0x00000200", "reply/b", "B", std::string("binary\0\x01", 8)},
        {"dvr/r/request/00000400", "reply/t", "T", "wait for me"},
    };
    for (const Asked &request : asked) {
        PublishOptions options;
        options.qos = 1;
        options.responseTopic = request.responseTopic;
        options.withCorrelation = true;
        options.correlation = request.correlation;
        ASSERT_TRUE(client.publish(request.topic, request.payload, options)) << client.error();
    }
    // Taken after the last publish, which was the request that times out. The bridge may have
    // started its second a little earlier than this, which is why the check below asks for 0.8 s
    // and not for 1.
    const auto askedAt = std::chrono::steady_clock::now();
    for (const Asked &request : asked)
        ASSERT_TRUE(client.waitFor(request.responseTopic, Ended, Ms(10000)))
            << request.responseTopic << "\n" << Describe(client.messages()) << sim.consolePlain();
    // mosquitto_rr, the documented client, prints the first reply.
    const std::string rr = Shell("mosquitto_rr -V 5 -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                                 " -t dvr/r/request/00000200 -e reply/rr -m hello -W 5");
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // What kAnswer raises: three texts with their NUL, then the empty end. Comparing the whole
    // list also shows that nothing follows the end.
    const std::vector<std::string> replies = {WithNul("one"), WithNul("two"), WithNul("three"), ""};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(asked[i].responseTopic);
        const std::vector<MqttMessage> got = client.messages(asked[i].responseTopic);
        EXPECT_EQ(replies, Payloads(got)) << Describe(got);
        for (const MqttMessage &message : got) {
            if (message.payload.empty() && !message.hasCorrelation) continue;  // the end may go without it
            EXPECT_TRUE(message.hasCorrelation);
            EXPECT_EQ(Printable(asked[i].correlation), Printable(message.correlation));
            EXPECT_EQ(1, message.qos) << "reply QoS 1 by default";
        }
    }
    // The timed-out request: its one reply, then the end after requestTimeout.
    const std::vector<MqttMessage> timed = client.messages("reply/t");
    // Fatal, because the lines below index both messages. The end arrived although the probe
    // raised none.
    ASSERT_EQ((std::vector<std::string>{WithNul("partial"), ""}), Payloads(timed)) << Describe(timed);
    EXPECT_EQ("T", timed[0].correlation);
    EXPECT_GE(std::chrono::duration<double>(timed[1].at - askedAt).count(), 0.8) << "not before requestTimeout";
    EXPECT_EQ("one", rr.substr(0, 3)) << rr;

    // Each request reached the answering probe once, with its payload and a
    // requestId of its own.
    const std::vector<std::string> requests = Calls("answer.so", "request");
    // Lines with " end " are left out so that a request counts once. Texts and identifiers are
    // sorted below, because the order in which separate requests reach the probe is not what is
    // tested.
    std::vector<std::string> texts, ids;
    for (const std::string &line : requests) {
        if (line.find(" end ") != std::string::npos) continue;
        texts.push_back(Field(line, "text"));
        ids.push_back(Field(line, "req"));
        EXPECT_NE("0", Field(line, "req"));
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ((std::vector<std::string>{"binary\\x00\\x01", "cam1 0 2000000000", "hello"}), texts);
    std::sort(ids.begin(), ids.end());
    // In a sorted list equal identifiers are neighbours, so finding no equal pair means that no
    // two requests shared one. Two requests with one identifier would mix their replies.
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end())) << "requestIds are unique";
    const auto closing = ClosingCounters();
    // Three reached answer.so, the two above and the one from mosquitto_rr, and one went to
    // slow.so.
    EXPECT_EQ(4u, Counter(closing, "requests.accepted")) << sim.consolePlain();
}

TEST_F(MqttTest, RefusedRequestsGetAnErrorAndTheEndAndNeverReachThePlugins) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // The rate is set to 1000 so that ten requests in a row are not refused for coming too fast;
    // each row must be refused for its own reason. At 1K the oversized row, 2009 bytes, is clearly
    // over.
    AddBridge("mqtt", Attributes("r") + " maxPayload=\"1K\" requestRate=\"1000\"", "<request type=\"0x00000200\"/>\n");
    AddProbe("answer.so", kAnswer);
    MqttClient client;
    Subscribe(client, "reply/#");
    StartRunning();
    WaitOnline("r", true);

    // One request that the bridge has to refuse. Its payload is marked, so that it could be
    // recognised if it reached the probe all the same.
    struct Row {
        std::string why;
        std::string level;    // the topic's last level
        std::string payload;  // marked, to look for it at the probe
        std::string classProperty;
        bool answered;  // with a response topic: error and end
        size_t correlationSize = 0;  // 0: "c<row>"; else that many bytes (MQTT 5 allows 65535)
    };
    // Gives each row correlation data of its own, so an answer sent with another row's data is
    // noticed: row 0 has c0, and the last row 65535 times the letter i. It is used both to send
    // and to check, so the two cannot drift apart.
    const auto correlationOf = [](const Row &row, size_t i) {
        return row.correlationSize ? std::string(row.correlationSize, static_cast<char>('a' + i)) : "c" + std::to_string(i);
    };
    // The topic's last level is where the type stands. The empty one still reaches the bridge,
    // because the + in its filter matches an empty level. The row without a response topic has
    // nowhere to be answered and shows up in the refusal counter alone.
    const std::vector<Row> rows = {
        {"unknown type", "00000300", "refused-1", "", true},
        {"not hexadecimal", "zz000200", "refused-2", "", true},
        {"nine digits", "000000200", "refused-3", "", true},
        {"empty type", "", "refused-4", "", true},
        {"bare 0x", "0x", "refused-5", "", true},
        {"class not listed", "00000200", "refused-6", "0x8", true},
        {"oversized", "00000200", "refused-7" + std::string(2000, 'x'), "", true},
        {"no response topic", "00000200", "refused-8", "", false},
        {"unknown type, the most correlation data", "00000300", "refused-9", "", true, 65535},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        PublishOptions options;
        if (rows[i].answered) options.responseTopic = "reply/" + std::to_string(i);
        options.withCorrelation = true;
        options.correlation = correlationOf(rows[i], i);
        if (!rows[i].classProperty.empty()) options.userProperties = {{"class", rows[i].classProperty}};
        ASSERT_TRUE(client.publish("dvr/r/request/" + rows[i].level, rows[i].payload, options)) << client.error();
    }
    // Then a good one with the most correlation data: every refusal before it has been dealt with.
    PublishOptions good;
    // 65535 is the largest length that MQTT's two-byte length field can hold. The replies have to
    // carry it back in full as well, so this also covers the bridge's outgoing side.
    good.responseTopic = "reply/good";
    good.withCorrelation = true;
    good.correlation = std::string(65535, 'g');
    ASSERT_TRUE(client.publish("dvr/r/request/00000200", "good", good));
    ASSERT_TRUE(client.waitFor("reply/good", Ended, Ms(10000))) << Describe(client.messages()) << sim.consolePlain();
    // The results are not checked here: a reply that stays away is reported below, together with
    // the row it belongs to.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].answered) client.waitFor("reply/" + std::to_string(i), Ended, Ms(5000));
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].why);
        const std::vector<MqttMessage> got = client.messages("reply/" + std::to_string(i));
        if (!rows[i].answered) continue;
        ASSERT_EQ(2u, got.size()) << Describe(got);
        // rfind from position 0 tests for a prefix. The 7 below is the length of "error: ", so the
        // error must say something after it.
        EXPECT_EQ(0u, got[0].payload.rfind("error: ", 0)) << Printable(got[0].payload);
        EXPECT_GT(got[0].payload.size(), 7u) << "with a reason";
        // Written as EXPECT_TRUE so that a mismatch prints the size and not two strings of 65535
        // bytes.
        EXPECT_TRUE(got[0].correlation == correlationOf(rows[i], i)) << got[0].correlation.size() << " bytes";
        EXPECT_EQ("", got[1].payload);
    }
    EXPECT_EQ((std::vector<std::string>{WithNul("one"), WithNul("two"), WithNul("three"), ""}),
              Payloads(client.messages("reply/good")));
    for (const MqttMessage &reply : client.messages("reply/good"))
        EXPECT_TRUE(reply.correlation == good.correlation) << "every answer carries it: " << reply.correlation.size();
    // The probe saw only the good request.
    std::vector<std::string> texts;
    for (const std::string &line : Calls("answer.so", "request"))
        if (line.find(" end ") == std::string::npos) texts.push_back(Field(line, "text"));
    EXPECT_EQ(std::vector<std::string>{"good"}, texts);
    const auto closing = ClosingCounters();
    EXPECT_EQ(1u, Counter(closing, "requests.accepted")) << sim.consolePlain();
    // The rows without exception, including the one that got no answer. Together with the accepted
    // count of 1, the ten requests sent are accounted for.
    EXPECT_EQ(rows.size(), Counter(closing, "requests.refused")) << sim.consolePlain();
}

TEST_F(MqttTest, AFloodOfRequestsIsRateLimitedWithBoundedLinesAndTheCoreSurvives) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // Five a second against forty good requests sent at once: most of them must be refused,
    // whatever the speed of the machine. The payload limit of 1K makes the 4096-byte requests
    // below oversized.
    AddBridge("mqtt", Attributes("f") + " maxPayload=\"1K\" requestRate=\"5\"", "<request type=\"0x00000200\"/>\n");
    AddProbe("answer.so", kAnswer);
    AddLogProbe();
    MqttClient client;
    Subscribe(client, "reply/#");
    StartRunning();
    WaitOnline("f", true);

    const auto start = std::chrono::steady_clock::now();
    // Good requests as fast as the client sends them, among hostile ones
    // without a response topic (malformed, oversized, unknown).
    constexpr int kGood = 40;
    const std::string big(4096, 'B');
    // A round sends five messages, one good and four hostile, 200 in all. The good one comes first
    // and has a reply topic with its number, by which it is found again; that the hostile ones are
    // sent is not asserted.
    for (int i = 0; i < kGood; ++i) {
        PublishOptions options;
        options.responseTopic = "reply/" + std::to_string(i);
        ASSERT_TRUE(client.publish("dvr/f/request/00000200", "flood " + std::to_string(i), options));
        PublishOptions none;
        client.publish("dvr/f/request/00000200", "no response topic", none);
        PublishOptions bad;
        bad.responseTopic = "reply/bad/" + std::to_string(i);
        client.publish("dvr/f/request/nothex!", "malformed", bad);
        client.publish("dvr/f/request/00000200", big, none);
        client.publish("dvr/f/request/FFFFFFFF", "unknown", none);
    }
    // The time the client took to send, which is the time the bridge's allowance had to refill.
    // The upper bound below depends on it.
    const double sent = SecondsSince(start);
    for (int i = 0; i < kGood; ++i)
        ASSERT_TRUE(client.waitFor("reply/" + std::to_string(i), Ended, Ms(15000)))
            << i << "\n" << Describe(client.messages("reply/" + std::to_string(i))) << sim.consolePlain();
    // Once the bucket has filled again, a request is answered again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // After 1.5 s at five a second the allowance is full again, so this request shows that the
    // flood left no lasting refusal behind.
    PublishOptions later;
    later.responseTopic = "reply/later";
    ASSERT_TRUE(client.publish("dvr/f/request/00000200", "later", later));
    ASSERT_TRUE(client.waitFor("reply/later", Ended, Ms(10000))) << sim.consolePlain();
    const double elapsed = SecondsSince(start);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    int accepted = 0, refused = 0;
    for (int i = 0; i < kGood; ++i) {
        const std::vector<std::string> got = Payloads(client.messages("reply/" + std::to_string(i)));
        ASSERT_FALSE(got.empty());
        // A good request is either answered in full or refused with an error and the end. Nothing
        // in between is accepted: no partial answer, and no silence.
        if (got.front().rfind("error: ", 0) == 0) {
            ++refused;
            EXPECT_EQ(2u, got.size()) << Printable(got.front());
        } else {
            ++accepted;
            EXPECT_EQ((std::vector<std::string>{WithNul("one"), WithNul("two"), WithNul("three"), ""}), got);
        }
    }
    EXPECT_EQ("one", client.messages("reply/later").front().payload.substr(0, 3));
    // At most requestRate a second (a bucket of requestRate to begin with).
    EXPECT_GE(accepted, 1);
    // Five at once from the full bucket, five more for each second of sending, and one for
    // rounding. If sending took 0.5 s, the bound is 5 + 2 + 1 = 8 of the 40.
    EXPECT_LE(accepted, 5 + static_cast<int>(5 * sent) + 1) << "sent in " << sent << " s";
    EXPECT_GT(refused, 0);
    size_t seen = 0;
    for (const std::string &line : Calls("answer.so", "request"))
        seen += line.find(" end ") == std::string::npos;
    // The extra one is the "later" request. Equality also excludes that a refused or a hostile
    // request got through.
    EXPECT_EQ(static_cast<size_t>(accepted + 1), seen) << "only accepted requests reach the plugin";
    // The refusals leave lines, at most one a second, none above level 25.
    int refusalLines = 0;
    for (const auto &line : LogLines(kBridge)) {
        if (line.second.find("request") == std::string::npos) continue;
        ++refusalLines;
        EXPECT_LE(line.first, 25) << line.second;
    }
    EXPECT_GE(refusalLines, 1) << sim.consolePlain();
    // A line a second over the whole run, plus two for the partial seconds at its ends. The 200
    // messages of the flood would go far beyond it if each left a line.
    EXPECT_LE(refusalLines, static_cast<int>(elapsed) + 2) << sim.consolePlain();
    const auto closing = ClosingCounters();
    EXPECT_EQ(static_cast<unsigned long long>(accepted + 1), Counter(closing, "requests.accepted"))
        << sim.consolePlain();
}

// ---- The broker goes away -----------------------------------------------------

TEST_F(MqttTest, AMessageOverTheBrokersSizeLimitIsRefusedAndSaidOnceForItsTopic) {
    // The broker takes payloads up to 300 bytes: the module document (QoS 1,
    // longer) is refused, and said once for its topic; the status passes.
    BrokerOptions options;
    options.messageSizeLimit = 300;
    ASSERT_TRUE(broker.start(options)) << broker.error();
    // At this level the bridge does not publish its own level-50 lines, so the refusal is not
    // followed by a log message about it. The log probe gets them all the same, whatever the
    // bridge's setting.
    AddBridge("mqtt", Attributes("small") + " logLevel=\"100\"");
    AddLogProbe();
    MqttClient client;
    Subscribe(client, "dvr/small/#");
    StartRunning();
    WaitOnline("small");
    const std::string refused = "refused a message to dvr/small/state/Modules: ";
    ASSERT_TRUE(sim.waitForConsolePlain(refused, Ms(10000))) << sim.consolePlain();
    // The counters are asked for while the core still runs and after the refusal has been logged,
    // so the refused message is already in them.
    auto counters = Status();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    EXPECT_TRUE(client.messages("dvr/small/state/Modules").empty()) << Describe(client.messages());
    EXPECT_GE(std::strtoull(counters["dropped.refused"].c_str(), nullptr, 10), 1u) << sim.consolePlain();
    // The console, read after the exit, has every line whole.
    EXPECT_EQ(1, Count(refused)) << sim.consolePlain();
    const std::string console = sim.consolePlain();
    const size_t at = console.find(refused);
    ASSERT_NE(std::string::npos, at);
    // The search is kept to the refusal's own line, from its start to the newline, so a reason
    // code in another line does not count.
    EXPECT_NE(std::string::npos, console.substr(at, console.find('\n', at) - at).find("(reason 0x")) << console;
    for (const auto &line : LogLines(kBridge)) {
        if (line.second.find(refused) != std::string::npos) {
            EXPECT_EQ(50, line.first) << line.second;
        }
    }
}

TEST_F(MqttTest, DropsFromAFullOutboxWhileConnectedAreSaidOnceAnEpisodeWithTheirCount) {
    // Two bursts far larger than the outbox, raised at once while the broker is connected.
    ASSERT_TRUE(broker.start()) << broker.error();
    // A burst of 3000 against room for 20: the outbox overflows although the broker is there to
    // take the messages.
    AddBridge("mqtt", Attributes("full") + " logLevel=\"100\" bufferMessages=\"20\"",
              "<events class=\"0x2\" types=\"0x10\"/>\n");
    AddProbe("burst.so", "id=0x00D60000\non=packet raise class=0x2 type=0x10 count=3000 len=64\n");
    AddLogProbe();
    MqttClient client;
    Subscribe(client, "dvr/full/#");
    StartRunning();
    WaitOnline("full");
    // The line that ends an episode of drops. It is waited for before the second burst; if that
    // came while the first episode was still open, the two would be one episode with one pair of
    // lines.
    const std::string room = "mqtt: the outbox has room again after ";
    Poke(0x00D60000);
    ASSERT_TRUE(sim.waitForConsolePlain(room, Ms(20000))) << sim.consolePlain();
    Poke(0x00D60000);
    ASSERT_TRUE(sim.waitForConsolePlainCount(room, 2, Ms(20000))) << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const auto closing = ClosingCounters();
    const uint64_t dropped = std::strtoull(closing.at("dropped.buffer").c_str(), nullptr, 10);
    ASSERT_GT(dropped, 0u) << sim.consolePlain();
    // The console, read after the exit, has every line whole.
    const std::string full = "mqtt: the outbox is full (bufferMessages=20";
    // The search text has no closing bracket, so it also matches when the line goes on after the
    // number.
    EXPECT_EQ(2, Count(full)) << "one line as each burst begins to be dropped:\n" << sim.consolePlain();
    uint64_t counted = 0;
    const std::string console = sim.consolePlain();
    // Each line that ends an episode has its count after the first colon and space behind the
    // phrase, and strtoull stops at the first character that is no digit. The search goes on from
    // at + 1, so it moves forward on every round.
    for (size_t at = console.find(room); at != std::string::npos; at = console.find(room, at + 1)) {
        const size_t colon = console.find(": ", at + room.size());
        if (colon != std::string::npos) counted += std::strtoull(console.c_str() + colon + 2, nullptr, 10);
    }
    // No drop is counted without being reported and none is reported twice, however the 6000
    // events split between the episodes.
    EXPECT_EQ(dropped, counted) << "the two episodes' counts add up to dropped.buffer:\n" << console;
    for (const auto &line : LogLines(kBridge)) {
        if (line.second.find("the outbox is full") != std::string::npos) {
            EXPECT_EQ(50, line.first) << line.second;
        }
    }
}

TEST_F(MqttTest, ASessionTakenOverByAnotherClientWithTheSameIdIsNamed) {
    // Two recorders given one client id: each connect takes the other's session.
    ASSERT_TRUE(broker.start()) << broker.error();
    constexpr uint32_t kTwin = 0x00C20000;
    // The twins are two plugins with different identifiers but one client id. An MQTT broker
    // closes the older connection when a second client connects with the same id, so they keep
    // throwing each other out.
    AddBridge("mqtt", Attributes("twin") + " logLevel=\"100\"");
    AddBridge("mqtttwin", Attributes("twin", kTwin) + " logLevel=\"100\"");
    AddLogProbe();
    StartRunning();
    const std::string named = "probably another client connected with the client id twin (give every recorder";
    ASSERT_TRUE(sim.waitForConsolePlain(named, Ms(30000))) << sim.consolePlain();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    const double watched = SecondsSince(start);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // The console, read after the exit, has every line whole.
    const std::string console = sim.consolePlain();
    // Connections before the cause was named are not counted, because the quick attempts up to
    // then are expected.
    const size_t first = console.find(named);
    ASSERT_NE(std::string::npos, first) << console;
    // Once it is named the waits grow (2 s, 4 s, ...): no longer a takeover every second.
    const int connects = harness::ParentSim::countOccurrences(console.substr(first), "connected to broker");
    // Six seconds allow 2 + 3 = 5 connections for both bridges together. One a second from each
    // would exceed that.
    EXPECT_LE(connects, 2 + static_cast<int>(watched / 2)) << console;
    // Either twin may be the one that names the cause, so both are looked at for its level.
    for (const uint32_t bridge : {kBridge, kTwin}) {
        for (const auto &line : LogLines(bridge)) {
            if (line.second.find(named) != std::string::npos) {
                EXPECT_EQ(50, line.first) << line.second;
            }
        }
    }
}

TEST_F(MqttTest, QosOneMessagesInFlightWhenTheBrokerDiesArriveAfterAnOutageOfSeveralAttempts) {
    // The broker stops answering with 20 QoS 1 events sent and none
    // acknowledged, then dies; it is back after two failed attempts (1 s and 2 s).
    constexpr int kEvents = 20;
    ASSERT_TRUE(broker.start()) << broker.error();
    // Events go out with QoS 1, so a message stays the bridge's responsibility until the broker's
    // acknowledgement. That makes it possible to send it again after the outage.
    AddBridge("mqtt", Attributes("q") + " logLevel=\"100\"",
              "<events class=\"0x2\" types=\"0x10\"/>\n<qos event=\"1\"/>\n");
    AddProbe("burst.so", "id=0x00D60000\non=packet raise class=0x2 type=0x10 count=" + std::to_string(kEvents) +
                             " len=8\n");
    StartRunning();
    WaitOnline("q");
    const std::string lost = "broker 127.0.0.1:" + std::to_string(broker.port()) + " lost";
    const std::string connected = "connected to broker 127.0.0.1:" + std::to_string(broker.port());
    // Frozen before the burst: the connection still stands, so the bridge sends the events, but no
    // acknowledgement comes back. Killing the broker straight away would leave them waiting in the
    // outbox, which is a different case.
    broker.freeze();
    Poke(0x00D60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The counters travel over the parent link and not through the broker, so they can be read
    // while it is frozen. The 20 events have no acknowledgement yet and are not part of this
    // figure.
    auto before = Status();
    broker.kill();
    ASSERT_TRUE(sim.waitForConsolePlain(lost, Ms(10000))) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // attempts at 1 s and 3 s fail
    ASSERT_TRUE(broker.restart()) << broker.error();
    // Events are not retained, so this client must be subscribed before the bridge is back. There
    // is time for it: the broker returns about 4 s into the outage, and with waits of 1, 2 and 4 s
    // the bridge's next attempt comes at about 7 s.
    MqttClient after;
    Subscribe(after, "dvr/q/event/#");
    ASSERT_TRUE(after.waitForCount("dvr/q/event/#", kEvents, Ms(20000))) << Describe(after.messages()) << sim.consolePlain();
    // Each is counted as published once its acknowledgement is in.
    const uint64_t expected = std::strtoull(before["published"].c_str(), nullptr, 10) + kEvents;
    std::map<std::string, std::string> counters;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    // The events can reach the subscriber before the bridge has handled their acknowledgements, so
    // the counter is polled. The last reading is kept for the checks after the stop, when the
    // bridge can no longer be asked.
    for (int i = 0; i < 1000; ++i) {
        counters = Status();
        if (std::strtoull(counters["published"].c_str(), nullptr, 10) >= expected ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    EXPECT_GE(std::strtoull(counters["published"].c_str(), nullptr, 10), expected) << sim.consolePlain();
    EXPECT_EQ("0", counters["dropped.lost"]) << "none counted as lost" << sim.consolePlain();
}

TEST_F(MqttTest, ABrokerKilledDuringABurstKeepsDeliveryFastAndTheNewestBufferedMessagesArrive) {
    // The burst is four times the buffer, so 150 events must be dropped and the 50 that remain are
    // numbers 150 to 199.
    constexpr int kBuffer = 50, kBurst = 200;
    ASSERT_TRUE(broker.start()) << broker.error();
    const std::string lost = "broker 127.0.0.1:" + std::to_string(broker.port()) + " lost";
    const std::string connected = "connected to broker 127.0.0.1:" + std::to_string(broker.port());
    AddBridge("mqtt", Attributes("k") + " logLevel=\"100\" bufferMessages=\"" + std::to_string(kBuffer) + "\"",
              "<events class=\"0x2\" types=\"0x10\"/>\n");
    AddProbe("warm.so", "id=0x00D50000\non=packet raise class=0x2 type=0x10 count=20 len=3\n");
    AddProbe("burst.so", "id=0x00D60000\non=packet raise class=0x2 type=0x10 count=" + std::to_string(kBurst) +
                             " len=2\n");
    AddProbe("tail.so", "id=0x00D70000\non=packet raise class=0x2 type=0x10 text=tail\n");
    // A second consumer of the same events, which shows whether the bridge's trouble holds up
    // delivery to others.
    AddProbe("watch.so", "id=0x00D80000\nwrite=1\nmask1=0x10\n");
    AddLogProbe();
    MqttClient first;
    Subscribe(first, "dvr/k/#");
    StartRunning();
    WaitOnline("k");
    Poke(0x00D50000);
    // The warm-up events must be out before the broker dies. One still in the outbox would take a
    // place there, and the number dropped would no longer be exactly 150.
    ASSERT_TRUE(first.waitForCount("dvr/k/event/warm/#", 20, Ms(10000))) << Describe(first.messages());
    // The core's documents of the start are out too: nothing else is queued
    // while the broker is away.
    ASSERT_TRUE(first.waitForCount("dvr/k/state/Memory", 1, Ms(10000))) << Describe(first.messages());
    EXPECT_EQ("application/xml", first.messages("dvr/k/state/Memory").front().contentType);

    broker.kill();
    // The burst has to wait until the bridge has noticed the loss; events handed to a dead
    // connection would not be counted as buffered.
    ASSERT_TRUE(sim.waitForConsolePlain(lost, Ms(10000))) << sim.consolePlain();
    // While the broker is away the burst is taken as fast as ever: the other
    // consumer gets every event at once.
    const auto burstAt = std::chrono::steady_clock::now();
    Poke(0x00D60000);
    // The 20 added are the warm-up events, which have the same type and went to this probe as
    // well.
    ASSERT_TRUE(WaitForCalls("watch.so", "write", 20 + kBurst, Ms(3000)))
        << "delivery is held up: " << Calls("watch.so", "write").size() << " events";
    const double burstSeconds = SecondsSince(burstAt);
    ASSERT_TRUE(WaitForCalls("burst.so", "raised", 1, Ms(3000)));
    // One entry for all 200 raises, each with result 0: none was refused while the broker was
    // away.
    EXPECT_EQ("0:" + std::to_string(kBurst), Field(Calls("burst.so", "raised")[0], "results"));

    // A broker that keeps a persistent session for a catcher: made on a port
    // of its own, so that it exists before the bridge can come back.
    const std::string persistence = dir.abs("persist");
    dir.mkdir("persist");
    {
        // The second broker lives in this block and is stopped before the first one starts on the
        // same directory, so the stored session is complete and is not written by two brokers at
        // once.
        MosquittoBroker side(dir.path());
        BrokerOptions options;
        options.persistenceDir = persistence;
        ASSERT_TRUE(side.start(options)) << side.error();
        MqttClient catcher;
        ClientOptions session;
        session.clientId = "catcher";
        // Without a clean start and with an expiry of an hour, the session and its subscription
        // outlive the disconnect. With MQTT 5's default expiry of 0 they would be gone at once.
        session.cleanStart = false;
        session.sessionExpiry = 3600;
        ASSERT_TRUE(catcher.connect(side.port(), session, Ms(5000))) << catcher.error();
        ASSERT_TRUE(catcher.subscribe("dvr/k/#", 1, Ms(5000)));
        catcher.disconnect();
        side.stop();
    }
    BrokerOptions persistent;
    persistent.persistenceDir = persistence;
    // Started on the old port, because the bridge's settings name that port and it goes on trying
    // there.
    ASSERT_TRUE(broker.start(persistent, broker.port())) << broker.error();
    ASSERT_TRUE(sim.waitForConsolePlainCount(connected, 2, Ms(20000))) << sim.consolePlain() << broker.log();
    MqttClient catcher;
    // The same client id and no clean start resume the stored session, so the subscription is
    // already there and none is made here.
    ClientOptions session;
    session.clientId = "catcher";
    session.cleanStart = false;
    session.sessionExpiry = 3600;
    ASSERT_TRUE(catcher.connect(broker.port(), session, Ms(5000))) << catcher.error();
    ASSERT_TRUE(catcher.waitForCount("dvr/k/event/burst/#", kBuffer, Ms(10000)))
        << Describe(catcher.messages()) << Describe(first.messages()) << sim.consolePlain();
    // The tail goes after whatever was still buffered.
    Poke(0x00D70000);
    // Waiting for the tail shows that what the bridge had buffered is through, so the exact count
    // of the burst below cannot be a premature one.
    ASSERT_TRUE(catcher.waitForCount("dvr/k/event/tail/#", 1, Ms(10000))) << Describe(catcher.messages());
    const auto status = Status();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // The newest bufferMessages, in order; the oldest were dropped.
    const std::vector<MqttMessage> burst = catcher.messages("dvr/k/event/burst/#");
    // Exactly 50: more would mean that the limit was not kept, fewer that a buffered message was
    // lost. The loop then compares the first with event 150, bytes 0x96 0x97, and the last with
    // event 199.
    ASSERT_EQ(static_cast<size_t>(kBuffer), burst.size()) << Describe(burst);
    for (int i = 0; i < kBuffer; ++i)
        EXPECT_EQ(Printable(Pattern(2, kBurst - kBuffer + i)), Printable(burst[i].payload)) << i;
    EXPECT_EQ(WithNul("tail"), catcher.messages("dvr/k/event/#").back().payload);
    // 200 - 50 = 150. It stands in the line written on the reconnect and in dropped.buffer, both
    // while running and at the close.
    const std::string dropped = std::to_string(kBurst - kBuffer);
    EXPECT_EQ(1, Count(dropped + " messages dropped while the broker was away")) << sim.consolePlain();
    EXPECT_EQ(1, Count(lost)) << "one line per outage:\n" << sim.consolePlain();
    int warnings = 0;  // the outage and its drops, each at level 50
    for (const auto &line : LogLines(kBridge))
        if (line.second.find(lost) != std::string::npos || line.second.find(" dropped while") != std::string::npos) {
            EXPECT_EQ(50, line.first) << line.second;
            ++warnings;
        }
    // One for the loss and one for the drops. The failed attempts in between add no warning of
    // their own.
    EXPECT_EQ(2, warnings) << sim.consolePlain();
    EXPECT_EQ(static_cast<unsigned long long>(kBurst - kBuffer), Counter(status, "dropped.buffer"));
    const auto closing = ClosingCounters();
    EXPECT_EQ(static_cast<unsigned long long>(kBurst - kBuffer), Counter(closing, "dropped.buffer"))
        << sim.consolePlain();
    // At least 20 + 200 + 1 = 221 events from the probes. The core's own documents come on top, so
    // the exact number is left open.
    EXPECT_GE(Counter(closing, "taken"), static_cast<unsigned long long>(20 + kBurst + 1));
    EXPECT_EQ(1u, Counter(closing, "outages"));
    EXPECT_LT(burstSeconds, Ms(3000) / 1000.0);
}

// ---- TLS and passwords --------------------------------------------------------

class MqttSecurityTest : public MqttTest {
protected:
    // A CA (ca.crt), a server certificate for 127.0.0.1 and a client
    // certificate signed by it, and a CA of nobody's (other-ca.crt), a day long.
    void MakeCertificates() {
        const std::string d = dir.path();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        dir.writeFile("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        const std::vector<std::string> commands = {
            "openssl req -x509" + ec + "-days 1 -subj /CN=test-ca -keyout " + d + "/ca.key -out " + d + "/ca.crt",
            "openssl req -x509" + ec + "-days 1 -subj /CN=other-ca -keyout " + d + "/other-ca.key -out " + d +
                "/other-ca.crt",
            "openssl req" + ec + "-subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d + "/server.csr",
            "openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
                "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.crt",
            "openssl req" + ec + "-subj /CN=nvr-client -keyout " + d + "/client.key -out " + d + "/client.csr",
            "openssl x509 -req -days 1 -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/client.crt",
        };
        // Shell does not pass on the exit status, so success is judged by the file made. Its name
        // is what follows the last space of the command, without the directory and its slash:
        // .../server.csr becomes server.csr. A new command therefore has to end with -out and its
        // file.
        for (const std::string &command : commands) {
            const std::string output = Shell(command);
            ASSERT_TRUE(dir.exists(command.substr(command.rfind(' ') + 1 + d.size() + 1))) << command << "\n" << output;
        }
    }
};

// One bridge per core: libmosquitto 2.0.11 keeps one UI method for all its
// TLS clients and leaks the earlier ones when several exist in a process.
struct TlsCase {
    const char *name;
    const char *tls;  // the <tls> element's attributes
    // Whether the bridge must come online with these attributes. If not, it must publish nothing
    // and name the failure once.
    bool connects;
};

void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

class MqttTlsTest : public MqttSecurityTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(MqttTlsTest, ConnectsWithTheRightCaAndIsRefusedClearlyWithAWrongOne) {
    // An ASSERT inside a helper leaves the helper only. This wrapper ends the test as well, so it
    // does not go on to start a broker without certificates.
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    BrokerOptions options;
    options.caFile = dir.abs("ca.crt");
    options.certFile = dir.abs("server.crt");
    options.keyFile = dir.abs("server.key");
    // The broker asks for a client certificate too. Each row gives one signed by the right
    // authority, so what differs between the rows is how the bridge judges the broker.
    options.requireCertificate = true;
    ASSERT_TRUE(broker.start(options)) << broker.error();
    AddBridge("mqtt", Attributes("tls", kBridge, broker.tlsPort()),
              std::string("<tls ") + GetParam().tls + "/>\n<events class=\"0x2\" types=\"0x10\"/>\n");
    AddProbe("sensor.so", "id=0x00D20000\non=packet raise class=0x2 type=0x10 text=over tls\n");
    AddLogProbe();
    // The watcher uses the broker's plain listener, so it sees what arrives there even when the
    // bridge's TLS connection fails.
    MqttClient watcher;
    Subscribe(watcher, "dvr/#");
    StartRunning();
    if (GetParam().connects) {
        WaitOnline("tls");
        Poke(0x00D20000);
        ASSERT_TRUE(watcher.waitForCount("dvr/tls/event/#", 1, Ms(10000))) << Describe(watcher.messages());
        EXPECT_EQ(WithNul("over tls"), watcher.messages("dvr/tls/event/#").front().payload);
    } else {
        // A level-50 line that names the cause, and nothing published.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
        // Two lines have to be there before the probe is poked. If they stay away the loop ends at
        // its deadline, and the check on the named line reports it.
        while (LogLines(kBridge).size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Poke(0x00D20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a retry
    }
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // Counts level-50 lines that hold the broker's address and speak of TLS or a certificate, in
    // lower case so that the spelling does not matter. The bridge retries during the wait, so one
    // line also means that the retries are not reported again.
    int named = 0;
    for (const auto &line : LogLines(kBridge)) {
        std::string lower = line.second;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (line.first == 50 && lower.find("127.0.0.1:" + std::to_string(broker.tlsPort())) != std::string::npos &&
            (lower.find("tls") != std::string::npos || lower.find("certificate") != std::string::npos))
            ++named;
    }
    if (GetParam().connects) {
        EXPECT_EQ(0, named) << sim.consolePlain();
    } else {
        EXPECT_TRUE(watcher.messages("dvr/tls/#").empty()) << Describe(watcher.messages("dvr/tls/#"));
        EXPECT_EQ(1, named) << "one level-50 line naming the TLS failure:\n" << sim.consolePlain();
    }
}

// The third row has the same wrong authority as the second and yet connects, because verify="0"
// turns the check off. That ties the refusal in the second row to the check and not to something
// else in its settings.
INSTANTIATE_TEST_SUITE_P(
    Ca, MqttTlsTest,
    ::testing::Values(TlsCase{"right", "caFile=\"ca.crt\" certFile=\"client.crt\" keyFile=\"client.key\"", true},
                      TlsCase{"wrong", "caFile=\"other-ca.crt\" certFile=\"client.crt\" keyFile=\"client.key\"", false},
                      TlsCase{"unchecked",
                              "caFile=\"other-ca.crt\" certFile=\"client.crt\" keyFile=\"client.key\" verify=\"0\"",
                              true}),
    [](const ::testing::TestParamInfo<TlsCase> &info) { return std::string(info.param.name); });

// A broker certificate that the bridge refuses, made with `openssl ca` (which
// can date a certificate in the past or the future), and the reason its
// outage line gives after "TLS failure: ".
struct RefusedCertificateCase {
    const char *name;
    const char *signer;    // ca or other-ca (MakeCertificates)
    const char *names;     // its subjectAltName
    const char *validity;  // openssl ca options
    // Compared to the letter, dates and names included, so the certificate's options in a row and
    // its reason have to be changed together.
    const char *reason;
};

void PrintTo(const RefusedCertificateCase &c, std::ostream *os) { *os << c.name; }

class MqttRefusedCertificateTest : public MqttSecurityTest,
                                   public ::testing::WithParamInterface<RefusedCertificateCase> {
protected:
    // broker.key and broker.crt, signed by the row's signer.
    void MakeBrokerCertificate() {
        // Has to run after MakeCertificates, whose ca or other-ca signs here. openssl ca works
        // from files: a configuration, an empty index.txt as its database and a first serial
        // number. The policy asks for a common name and nothing more, so the short subject
        // /CN=broker is accepted.
        const std::string d = dir.path();
        dir.writeFile("broker.ext", std::string("subjectAltName=") + GetParam().names + "\n");
        dir.writeFile("index.txt", "");
        dir.writeFile("serial", "1000\n");
        dir.writeFile("signing.cnf", "[ca]\ndefault_ca=signing\n[signing]\ndatabase=" + d + "/index.txt\nserial=" +
                                         d + "/serial\nnew_certs_dir=" + d +
                                         "\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                                         "[any]\ncommonName=supplied\n");
        const std::string request = Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes " +
                                          std::string("-subj /CN=broker -keyout ") + d + "/broker.key -out " + d +
                                          "/broker.csr");
        ASSERT_TRUE(dir.exists("broker.csr")) << request;
        // A path without an extension: .crt and .key are added to it in the command below.
        const std::string signer = d + "/" + GetParam().signer;
        const std::string signing =
            Shell("openssl ca -batch -notext -config " + d + "/signing.cnf -cert " + signer + ".crt -keyfile " +
                  signer + ".key " + GetParam().validity + " -extfile " + d + "/broker.ext -in " + d +
                  "/broker.csr -out " + d + "/broker.crt");
        // Looks for the certificate itself in the file, because a file that exists is no proof
        // that the signing went through.
        ASSERT_NE(std::string::npos, dir.readFile("broker.crt").find("BEGIN CERTIFICATE")) << signing;
    }
};

TEST_P(MqttRefusedCertificateTest, TheOutageLineNamesTheCertificateCheckThatFailed) {
    // The order matters: the second step signs with the keys of the first.
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    ASSERT_NO_FATAL_FAILURE(MakeBrokerCertificate());
    BrokerOptions options;
    options.caFile = dir.abs("ca.crt");
    options.certFile = dir.abs("broker.crt");
    options.keyFile = dir.abs("broker.key");
    ASSERT_TRUE(broker.start(options)) << broker.error();
    AddBridge("mqtt", Attributes("refused", kBridge, broker.tlsPort()),
              "<tls caFile=\"ca.crt\" certFile=\"client.crt\" keyFile=\"client.key\"/>\n");
    AddLogProbe();
    MqttClient watcher;
    Subscribe(watcher, "dvr/#");
    StartRunning();
    // The broker's whole lines for connections to its TLS port: the first
    // attempt, the bridge's check of the certificate, the retry 1 s later.
    const std::string tlsPort = " on port " + std::to_string(broker.tlsPort()) + ".";
    // Counts the broker's lines about new connections that end with the TLS port, so the watcher's
    // connection to the plain port is left out. The comparison with the end of the line, point
    // included, keeps port 1883 from matching 18830.
    auto connections = [&] {
        std::istringstream log(broker.log());
        int count = 0;
        // A last line without a newline is still being written: getline then sets eof, and the
        // line is left for the next call. It could otherwise be cut in the middle of the port
        // number.
        for (std::string line; std::getline(log, line) && !log.eof();)
            if (line.find(": New connection from ") != std::string::npos && line.size() >= tlsPort.size() &&
                line.compare(line.size() - tlsPort.size(), tlsPort.size(), tlsPort) == 0)
                ++count;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(15000));
    // Three connections are the first attempt, the certificate check and the first retry. When the
    // third is there, the outage line has had its chance to appear twice.
    while (connections() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(connections(), 3) << broker.log() << sim.consolePlain();
    // One check an outage: the next connection is the attempt 2 s after the
    // retry (a fixed wait shorter than that), not a check right after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(3, connections()) << broker.log();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    const std::string expected = "mqtt: broker 127.0.0.1:" + std::to_string(broker.tlsPort()) +
                                 " lost: TLS failure: " + GetParam().reason + "; retrying";
    std::vector<std::pair<int, std::string>> outages;
    for (const auto &line : LogLines(kBridge))
        if (line.second.find(" lost: ") != std::string::npos) outages.push_back(line);
    // The console, read after the exit, has every line whole; the log
    // probe's record (which a loaded machine can miss lines of) gives the level.
    EXPECT_EQ(1, Count("mqtt: broker 127.0.0.1:" + std::to_string(broker.tlsPort()) + " lost: "))
        << "one outage line for all the attempts:\n" << sim.consolePlain();
    // With the newline in the search, nothing may follow "; retrying". Both counts being 1 means
    // that the one outage line is this line.
    EXPECT_EQ(1, Count(expected + "\n")) << sim.consolePlain();
    EXPECT_LE(outages.size(), 1u) << sim.consolePlain();
    // No more than one line is in the list, and it may be empty when the probe missed it; the text
    // is already proved by the console.
    for (const auto &line : outages) {
        EXPECT_EQ(50, line.first);
        EXPECT_EQ(expected, line.second);
    }
    EXPECT_EQ(1u, Counter(ClosingCounters(), "outages")) << sim.consolePlain();
    EXPECT_TRUE(watcher.messages("dvr/refused/#").empty()) << Describe(watcher.messages("dvr/refused/#"));
}

INSTANTIATE_TEST_SUITE_P(
    Check, MqttRefusedCertificateTest,
    ::testing::Values(
        RefusedCertificateCase{"OtherCa", "other-ca", "IP:127.0.0.1,DNS:localhost", "-days 1",
                               "the broker's certificate is not signed by the CA in ca.crt (unable to get local "
                               "issuer certificate; it is issued by CN=other-ca)"},
        RefusedCertificateCase{"Expired", "ca", "IP:127.0.0.1,DNS:localhost",
                               "-startdate 20200101000000Z -enddate 20200102103000Z",
                               "the broker's certificate expired on 2020-01-02 10:30:00 UTC"},
        RefusedCertificateCase{"NotYetValid", "ca", "IP:127.0.0.1,DNS:localhost",
                               "-startdate 20370101080000Z -enddate 20370201000000Z",
                               "the broker's certificate is not valid before 2037-01-01 08:00:00 UTC"},
        RefusedCertificateCase{"OtherHost", "ca", "DNS:localhost,IP:127.0.0.2", "-days 1",
                               "the broker's certificate does not name the host 127.0.0.1 (it names localhost, "
                               "127.0.0.2)"}),
    [](const ::testing::TestParamInfo<RefusedCertificateCase> &info) { return std::string(info.param.name); });

TEST_F(MqttSecurityTest, PasswordsAreCheckedAndAWrongOneBacksOffWithOneLine) {
    const std::string passwords = dir.abs("broker.passwd");
    // -c creates the file and would overwrite an existing one, so the second call does without it.
    // Both print nothing when they succeed, hence the comparison with an empty output.
    ASSERT_EQ("", Shell("mosquitto_passwd -c -b " + passwords + " fleet s3cret-Pw"));
    ASSERT_EQ("", Shell("mosquitto_passwd -b " + passwords + " tester tester-pw"));
    BrokerOptions options;
    options.passwordFile = passwords;
    ASSERT_TRUE(broker.start(options)) << broker.error();
    // The file ends in a newline that is not part of the password the broker knows. That pw-ok
    // comes online shows that the bridge leaves it out.
    dir.writeFile("good.password", "s3cret-Pw\n");
    dir.writeFile("bad.password", "not-the-Pw\n");
    AddBridge("mqtt", Attributes("pw-ok") + " username=\"fleet\" passwordFile=\"good.password\"");
    AddBridge("mqttbad", Attributes("pw-bad", 0x00C20000) + " username=\"fleet\" passwordFile=\"bad.password\"");
    AddLogProbe();
    MqttClient watcher;
    // A broker with a password file asks the test's own clients for a login as well, so these
    // options also go to WaitOnline.
    ClientOptions tester;
    tester.username = "tester";
    tester.password = "tester-pw";
    Subscribe(watcher, "dvr/#", tester);
    StartRunning();
    WaitOnline("pw-ok", false, tester);
    // Watch the refused bridge's attempts for a while: backed off, not a tight loop.
    const auto start = std::chrono::steady_clock::now();
    // The broker logs a refused client as <unknown>; the other clients get in.
    const std::string refusal = " disconnected, not authorised.";
    ASSERT_TRUE(broker.waitForLog(refusal, 1, Ms(10000))) << broker.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    const int attempts = broker.countInLog(refusal);
    const double watched = SecondsSince(start);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    // 1 s, 2 s, 4 s ...: at most five attempts in 7 s, and at least two.
    EXPECT_GE(attempts, 2) << broker.log();
    // With waits of 1, 2 and 4 s the attempts come at about 0, 1, 3 and 7 s. Watching for 6.5 s
    // gives a bound of 2 + 3 = 5, which a bridge retrying every second would pass.
    EXPECT_LE(attempts, 2 + static_cast<int>(watched / 2)) << broker.log();
    EXPECT_TRUE(watcher.messages("dvr/pw-bad/#").empty());
    // The wording is left open: a level-50 line counts if it speaks of authorisation, a password
    // or credentials. Several attempts are refused, so exactly one such line means that the
    // repeats stay silent.
    int named = 0;
    for (const auto &line : LogLines(0x00C20000)) {
        std::string lower = line.second;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (line.first == 50 && (lower.find("authori") != std::string::npos ||
                                 lower.find("password") != std::string::npos ||
                                 lower.find("credential") != std::string::npos))
            ++named;
    }
    EXPECT_EQ(1, named) << "one level-50 line naming the refusal:\n" << sim.consolePlain();
    // Everything the run wrote that a person might read: the console, standard error and the log
    // lines given to the other plugins. Both the accepted and the refused password are looked for.
    const std::string everything = sim.consolePlain() + sim.stderrText() + dir.readFile("plugins/zlog.so.calls");
    EXPECT_EQ(std::string::npos, everything.find("s3cret-Pw")) << "the password is never logged";
    EXPECT_EQ(std::string::npos, everything.find("not-the-Pw")) << "the password is never logged";
}

TEST_F(MqttSecurityTest, WhatTheBrokerRefusesIsSaidOncePerTopicAndReasonAndNeverCountedAsPublished) {
    // The broker's ACL lets the recorders' user write under dvr/ok/ only,
    // and not its log topics there; a tester may read everything.
    const std::string passwords = dir.abs("broker.passwd");
    ASSERT_EQ("", Shell("mosquitto_passwd -c -b " + passwords + " fleet fleet-pw"));
    ASSERT_EQ("", Shell("mosquitto_passwd -b " + passwords + " tester tester-pw"));
    // A topic line belongs to the user line above it. The deny for the log topics takes precedence
    // over the wider write permission, so the same bridge can publish its status but not its log
    // lines.
    dir.writeFile("broker.acl", "user fleet\ntopic write dvr/ok/#\ntopic deny dvr/ok/log/#\n"
                                "user tester\ntopic read #\n");
    BrokerOptions options;
    options.passwordFile = passwords;
    options.aclFile = dir.abs("broker.acl");
    ASSERT_TRUE(broker.start(options)) << broker.error();
    dir.writeFile("fleet.password", "fleet-pw\n");
    const std::string fleet = " username=\"fleet\" passwordFile=\"fleet.password\" logLevel=\"25\"";
    constexpr uint32_t kDenied = 0x00C20000;
    // QoS 1 for log lines is what makes the refusal visible: the broker's acknowledgement carries
    // the reason. With QoS 0 there is no acknowledgement, and the bridge could not know.
    AddBridge("mqtt", Attributes("ok") + fleet, "<qos log=\"1\"/>");
    // Its own lines stay below its logLevel: QoS 0 messages, which no broker acknowledges.
    AddBridge("mqttdenied", Attributes("denied", kDenied) +
                                " username=\"fleet\" passwordFile=\"fleet.password\" logLevel=\"100\"");
    AddProbe("talker.so", "id=0x00D10000\n"
                          "on=packet raise class=0x40 type=0x2 level=50 text=first\n"
                          "on=packet raise class=0x40 type=0x2 level=50 text=second\n"
                          "on=packet raise class=0x40 type=0x2 level=50 text=third\n");
    AddLogProbe();
    MqttClient watcher;
    ClientOptions tester;
    tester.username = "tester";
    tester.password = "tester-pw";
    Subscribe(watcher, "dvr/#", tester);
    StartRunning();
    WaitOnline("ok", false, tester);
    // The talker's three lines go to one topic, and are refused.
    const std::string talker = "mqtt: broker 127.0.0.1:" + std::to_string(broker.port()) +
                               " refused a message to dvr/ok/log/talker: Not authorized";
    const std::string prefix = "mqttdenied: broker 127.0.0.1:" + std::to_string(broker.port()) +
                               " refuses what the bridge publishes under dvr/denied/";
    // Poked after "ok" is online, so that its log lines are published and refused, not buffered.
    Poke(0x00D10000);
    ASSERT_TRUE(sim.waitForConsolePlain(talker, Ms(20000))) << sim.consolePlain();
    ASSERT_TRUE(sim.waitForConsolePlain(prefix, Ms(20000))) << sim.consolePlain();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the second and third lines are refused too
    // Both bridges are asked before the stop, after their lines have appeared and the remaining
    // refusals have had time to come in.
    auto counters = Status();
    auto denied = Status(kDenied);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    EXPECT_TRUE(watcher.messages("dvr/ok/log/#").empty()) << Describe(watcher.messages());
    EXPECT_TRUE(watcher.messages("dvr/denied/#").empty()) << Describe(watcher.messages());
    // At least the talker's three. The bridge's own lines at level 25 and above go to refused log
    // topics too, so there may be more.
    EXPECT_GE(std::strtoull(counters["dropped.refused"].c_str(), nullptr, 10), 3u) << sim.consolePlain();
    // The console, read after the exit, has every line whole.
    EXPECT_EQ(1, Count(talker)) << "once for the topic and reason, however many are refused:\n" << sim.consolePlain();
    // The denied bridge connects, and says at once that its prefix is refused.
    EXPECT_EQ(1, Count(prefix)) << sim.consolePlain();
    // The same line as above, now with its cause: the status is the first message to be refused,
    // and the line names its topic and the broker's reason.
    EXPECT_EQ(1, Count(prefix + " (its status on dvr/denied/status: Not authorized")) << sim.consolePlain();
    for (const auto &line : LogLines(kDenied)) {
        if (line.second.find("refuses what the bridge publishes") != std::string::npos) {
            EXPECT_EQ(50, line.first) << line.second;
        }
    }
    EXPECT_EQ("0", denied["published"]) << "nothing the broker refused counts as published";
}

// ---- Settings and Close ---------------------------------------------------------

TEST_F(MqttTest, BadSettingsAreNamedByKeyAndOpenFails) {
    // The two ways a bad file ends. kLoadRefused: the plugin is not in plugins.xml and the core
    // reports what its load returned. kOpenFailed: it is loaded and listed, but its Open gave a
    // code other than 0.
    enum Outcome { kLoadRefused, kOpenFailed };
    struct Row {
        std::string stem;
        std::string settings;  // the file's content; "-": no file
        std::string key;       // named in the line
        std::string value;     // also in the line (may be empty)
        Outcome outcome;
    };
    int n = 0;
    // Starts the element with an identifier of its own: the first call gives 0x00E10000, the next
    // 0x00E20000. The plugins are all loaded into one core, so a shared identifier could fail for
    // that reason instead of the row's. The rest has to begin with a space or a closing bracket.
    auto mqtt = [&](const std::string &rest) {
        char id[64];
        std::snprintf(id, sizeof id, "<mqtt id=\"0x%08X\"", 0x00E00000u + (static_cast<unsigned>(++n) << 16));
        return std::string(id) + rest;
    };
    // The rows on TLS need a file that can be read, so that they fail for the setting they are
    // about and not for a missing file.
    dir.writeFile("ca.crt", "not really a certificate, but a readable file\n");
    // A row has one thing wrong. Some values lie one step beyond what other tests open with:
    // keepAlive 4 against 5, requestRate 1001 against 1000. A row for a new setting needs a stem
    // of its own, since the stem names its plugin and its file.
    const std::vector<Row> rows = {
        {"nofile", "-", "no settings file", "(No such file or directory)", kLoadRefused},
        {"noid", "<mqtt port=\"1883\"/>", "id", "", kLoadRefused},
        {"port", mqtt(" port=\"99999\"/>"), "port", "99999", kOpenFailed},
        {"portword", mqtt(" port=\"mqtt\"/>"), "port", "mqtt", kOpenFailed},
        {"keepalive", mqtt(" keepAlive=\"4\"/>"), "keepAlive", "4", kOpenFailed},
        {"loglevel", mqtt(" logLevel=\"0\"/>"), "logLevel", "0", kOpenFailed},
        {"maxpayload", mqtt(" maxPayload=\"17M\"/>"), "maxPayload", "17M", kOpenFailed},
        {"suffix", mqtt(" maxPayload=\"12Q\"/>"), "maxPayload", "12Q", kOpenFailed},
        {"buffer", mqtt(" bufferMessages=\"0\"/>"), "bufferMessages", "0", kOpenFailed},
        {"bytes", mqtt(" bufferBytes=\"1K\"/>"), "bufferBytes", "1K", kOpenFailed},
        {"rate", mqtt(" requestRate=\"1001\"/>"), "requestRate", "1001", kOpenFailed},
        {"timeout", mqtt(" requestTimeout=\"0\"/>"), "requestTimeout", "0", kOpenFailed},
        {"unknown", mqtt(" colour=\"red\"/>"), "colour", "", kOpenFailed},
        {"element", mqtt("><colour/></mqtt>"), "colour", "", kOpenFailed},
        {"qos", mqtt("><qos log=\"3\"/></mqtt>"), "log", "3", kOpenFailed},
        {"noca", mqtt("><tls certFile=\"ca.crt\" keyFile=\"ca.crt\"/></mqtt>"), "caFile", "", kOpenFailed},
        {"halfcert", mqtt("><tls caFile=\"ca.crt\" certFile=\"ca.crt\"/></mqtt>"), "keyFile", "", kOpenFailed},
        {"cafile", mqtt("><tls caFile=\"missing.crt\"/></mqtt>"), "caFile", "missing.crt", kOpenFailed},
        {"verify", mqtt("><tls caFile=\"ca.crt\" verify=\"2\"/></mqtt>"), "verify", "2", kOpenFailed},
        {"password", mqtt(" username=\"u\" passwordFile=\"missing.password\"/>"), "passwordFile", "missing.password",
         kOpenFailed},
        {"twobits", mqtt("><events class=\"0x3\" types=\"0x1\"/></mqtt>"), "class", "0x3", kOpenFailed},
        {"release", mqtt("><events class=\"0x200\" types=\"0x1\"/></mqtt>"), "class", "0x200", kOpenFailed},
        {"types", mqtt("><events class=\"0x2\" types=\"zz\"/></mqtt>"), "types", "zz", kOpenFailed},
        {"reqtype", mqtt("><request type=\"x\"/></mqtt>"), "type", "x", kOpenFailed},
    };
    for (const Row &row : rows) {
        if (row.settings != "-") dir.writeFile(row.stem + ".xml", row.settings);
        dir.addPlugin(DVR_MQTT_PLUGIN, row.stem + ".so");
    }
    AddLogProbe();
    StartRunning();
    // The level-100 lines that name a row's plugin, its file (by its full
    // path) and its key.
    auto found = [&](const Row &row) {
        int count = 0;
        // A line has to have all of it: level 100, the plugin, the full path of its file, the key
        // and the value. A message that names the key but not the file would leave the user of
        // several bridges guessing, and it fails here.
        for (const std::string &line : Calls("zlog.so", "write")) {
            const std::string text = Field(line, "text");
            count += Field(line, "level") == "100" && text.find(row.stem + ".so") != std::string::npos &&
                     text.find(dir.abs(row.stem + ".xml")) != std::string::npos &&
                     text.find(row.key) != std::string::npos &&
                     text.find(row.value) != std::string::npos;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    // Ends as soon as each row has its line. At the deadline it gives up, and the loop below tells
    // which rows are without one.
    while (std::any_of(rows.begin(), rows.end(), [&](const Row &row) { return found(row) == 0; }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read while the core runs, when the list shows the plugins as opened.
    const std::string plugins = dir.readFile("plugins.xml");
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();

    for (const Row &row : rows) {
        SCOPED_TRACE(row.stem);
        EXPECT_EQ(1, found(row)) << "one level-100 line naming " << row.key << "\n" << sim.consolePlain();
        if (row.outcome == kLoadRefused) {
            EXPECT_EQ(std::string::npos, plugins.find("Filename=\"" + row.stem + ".so\"")) << plugins;
            EXPECT_EQ(1, Count("plugin " + row.stem + ".so load returned "));
        } else {
            // The search text ends just before the code, so the character at + entry.size() is the
            // code's first one. An Open that succeeded has 0 there.
            const std::string entry = "Filename=\"" + row.stem + ".so\" Opened=\"1\" OpenCode=\"";
            const size_t at = plugins.find(entry);
            ASSERT_NE(std::string::npos, at) << plugins;
            EXPECT_NE('0', plugins[at + entry.size()]) << "Open failed: " << plugins.substr(at, 80);
        }
    }
}

TEST_F(MqttTest, CloseIsPromptWhateverTheBrokerDoes) {
    // One bridge on a port nothing listens on, one on a listener that takes
    // the connection and never answers.
    const int closedPort = FreePort();
    // A socket that listens but is not accepted from. The kernel completes the TCP connection by
    // itself, so the bridge connects and then waits for an MQTT answer that does not come.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 in the address, so the kernel picks a free one; getsockname below reads
    // back which.
    ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(silent, 8));
    ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr *>(&address), &size));
    const int silentPort = ntohs(address.sin_port);
    AddBridge("mqtt", Attributes("closed", kBridge, closedPort), "<events class=\"0x2\" types=\"0x10\"/>\n");
    AddBridge("mqttsilent", Attributes("silent", 0x00C20000, silentPort), "<events class=\"0x2\" types=\"0x10\"/>\n");
    AddProbe("sensor.so", "id=0x00D20000\non=packet raise class=0x2 type=0x10 count=100 len=100\n");
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("127.0.0.1:" + std::to_string(closedPort), Ms(10000)))
        << sim.consolePlain();
    pollfd ready{silent, POLLIN, 0};
    // A listening socket becomes readable when a connection waits to be accepted. This proves that
    // the bridge is in the state under test before the stop.
    ASSERT_EQ(1, poll(&ready, 1, Ms(10000))) << "the bridge connects to the silent listener";
    Poke(0x00D20000);  // something waiting to go out
    ASSERT_TRUE(WaitForCalls("sensor.so", "raised", 1, Ms(5000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a retry or two

    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();
    // Neither a pending connection nor 100 events that cannot be sent may hold up the end. The
    // time covers the whole shutdown of the core with both bridges.
    EXPECT_LT(SecondsSince(stopAt), Ms(2500) / 1000.0) << sim.consolePlain();
    EXPECT_EQ(2, Count("closing: ")) << sim.consolePlain();
    // Closed after the core has ended. Closing it earlier would reset the waiting connection, and
    // the bridge would no longer face a silent broker.
    close(silent);
}

// ---- What dashboards and hubs read ----------------------------------------------

// A JSON document as a property tree (every value as its text); false when
// it is not JSON.
bool ParseJson(const std::string &text, boost::property_tree::ptree *tree) {
    // Needed beside ParseFlatJson because discovery messages are nested. In the tree an array's
    // elements are children with empty names, which is how the device identifiers are read below.
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, *tree);
        return true;
    } catch (const boost::property_tree::json_parser_error &) {
        return false;
    }
}

std::string Base64Decoded(std::string text) {
    using namespace boost::archive::iterators;
    using Decoder = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
    // The number of equals signs at the end, which is the number of bytes to cut. For aGk= it is 4
    // - 3 = 1: the sign is replaced by A, six zero bits, the four characters decode to three
    // bytes, and without the last of them "hi" remains.
    const size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    std::replace(text.begin(), text.end(), '=', 'A');
    std::string bytes(Decoder(text.begin()), Decoder(text.end()));
    bytes.resize(bytes.size() - std::min(bytes.size(), padding));
    return bytes;
}

// The newest message of each topic a client saw (retained ones included).
std::map<std::string, MqttMessage> Newest(const std::vector<MqttMessage> &messages) {
    // A later message replaces the earlier one of its topic. A topic that was cleared stays in the
    // map with an empty payload, so the size counts topics ever seen, and a test for a removal
    // looks at the payload.
    std::map<std::string, MqttMessage> newest;
    for (const MqttMessage &message : messages) newest[message.topic] = message;
    return newest;
}

// What Home Assistant does with a discovery message and the states it
// points to: "" when it takes the entity, else why not. The topic is
// <prefix>/<component>/<node_id>/<object_id>/config with ids of
// [a-zA-Z0-9_-]; the payload is a JSON object with a unique_id (needed for
// a device), a device with identifiers, a state_topic, an availability
// topic whose payloads are the status the bridge publishes; the value
// template, rendered against the newest state on the state topic, gives
// ON or OFF for a binary sensor and a number for a sensor with a unit.
std::string HubRefuses(const std::string &topic, const std::string &payload,
                       const std::map<std::string, MqttMessage> &states, const std::string &statusTopic) {
    // <prefix>/<component>/<node_id>/<object_id>/config, ids of [a-zA-Z0-9_-].
    std::vector<std::string> levels;
    // Splits at each slash and keeps empty levels, so a topic with a double slash has a level too
    // many, or an empty identifier that isId refuses.
    for (size_t at = 0;;) {
        const size_t slash = topic.find('/', at);
        levels.push_back(topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    auto isId = [](const std::string &id) {
        return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        });
    };
    if (levels.size() != 5 || levels[0] != "homeassistant" || (levels[1] != "sensor" && levels[1] != "binary_sensor") ||
        !isId(levels[2]) || !isId(levels[3]) || levels[4] != "config")
        return "not a discovery topic";
    boost::property_tree::ptree config;
    if (!ParseJson(payload, &config)) return "not JSON";
    const bool binary = levels[1] == "binary_sensor";
    if (config.get("unique_id", "").empty()) return "no unique_id";
    if (config.get("name", "").empty()) return "no name";
    // The identifiers must be a list whose first entry is not empty. A plain string there has no
    // children in the tree and counts as missing.
    const auto device = config.get_child_optional("device.identifiers");
    if (!device || device->empty() || device->front().second.data().empty()) return "no device identifiers";
    if (config.get("availability_topic", "") != statusTopic || config.get("payload_available", "") != "online" ||
        config.get("payload_not_available", "") != "offline")
        return "availability is not the status topic";
    // An empty newest payload means that the state was removed, which for an entity is the same as
    // no state at all.
    const auto state = states.find(config.get("state_topic", ""));
    if (state == states.end() || state->second.payload.empty()) return "no state on " + config.get("state_topic", "");
    std::map<std::string, std::string> fields;
    if (!ParseFlatJson(state->second.payload, &fields)) return "the state is not flat JSON: " + state->second.payload;
    // The two templates a state of flat JSON needs: {{ value_json.FIELD }}
    // and {{ 'ON' if value_json.FIELD else 'OFF' }}.
    const std::string valueTemplate = config.get("value_template", "");
    // Takes the field's name out of a template by cutting off a fixed front and back: {{
    // value_json.bitrate }} gives bitrate. The template must be longer than both together, so the
    // name has at least one character, and the name may consist of letters alone, so a longer
    // expression does not pass for a field.
    auto between = [&](const std::string &front, const std::string &back, std::string *field) {
        if (valueTemplate.size() <= front.size() + back.size() || valueTemplate.compare(0, front.size(), front) != 0 ||
            valueTemplate.compare(valueTemplate.size() - back.size(), back.size(), back) != 0)
            return false;
        *field = valueTemplate.substr(front.size(), valueTemplate.size() - front.size() - back.size());
        return std::all_of(field->begin(), field->end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    };
    std::string field, rendered;
    if (between("{{ 'ON' if value_json.", " else 'OFF' }}", &field)) {
        // A field that the state does not have would leave the entity without a value. This is
        // what a last-segment entity for a camera without recordings would run into.
        if (!fields.count(field)) return "no field " + field + " in " + state->second.payload;
        if (fields[field] != "true" && fields[field] != "false") return field + " is not true or false: " + fields[field];
        rendered = fields[field] == "true" ? "ON" : "OFF";
    } else if (between("{{ value_json.", " }}", &field)) {
        if (!fields.count(field)) return "no field " + field + " in " + state->second.payload;
        rendered = fields[field];
    } else {
        return "a template the test cannot render: " + valueTemplate;
    }
    // Without payload_on and payload_off in the message the hub's defaults ON and OFF apply.
    if (binary && rendered != config.get("payload_on", "ON") && rendered != config.get("payload_off", "OFF"))
        return "a binary sensor rendered " + rendered;
    // With a unit the hub takes the value for a number. A text such as H264 is fine for a sensor
    // without one.
    if (!binary && config.count("unit_of_measurement") &&
        rendered.find_first_not_of("0123456789.-") != std::string::npos)
        return "a sensor with a unit rendered " + rendered;
    // Empty means that nothing stood in the way, so the test can compare with "" and print the
    // reason when there is one.
    return "";
}

// Two plugins describe cam1: the camera plugin the connection and the picture, the recorder plugin
// the files. The fields differ except for "camera", by which the bridge has to bring them
// together.
const char *const kCamera1 = R"({"camera":"cam1","connected":true,"framesPerSecond":25.0,"bitrate":4000000,)"
                             R"("outages":1,"width":1920,"height":1080,"codec":"H264"})";
const char *const kRecorder1 = R"({"camera":"cam1","recording":true,"lastSegment":"cam1/20270102T100000Z.mp4",)"
                               R"("diskBytes":123456,"segments":3})";
// cam2 has never connected or recorded, so it has no picture size and no last segment. Its
// entities must do without the fields that are not there.
const char *const kCamera2 = R"({"camera":"cam2","connected":false,"framesPerSecond":0,"bitrate":0,"outages":0})";
const char *const kRecorder2 = R"({"camera":"cam2","recording":false,"diskBytes":0,"segments":0})";

TEST_F(MqttTest, RecorderAndCamerasHaveJsonStatesAndHomeAssistantEntitiesThatGoWithTheirCamera) {
    ASSERT_TRUE(broker.start()) << broker.error();
    AddBridge("mqtt", Attributes("f") + " stateSeconds=\"1\"", "<discovery/>\n");
    AddProbe("cam1.so", std::string("id=0x00D50000\non=packet raise class=0x8 type=0x400 text=") + kCamera1 + "\n");
    // The recorder plugin reports on both cameras and then sends a JSON array, which is valid JSON
    // but no camera's state. The bridge has to count and report it without losing the two good
    // states before it.
    AddProbe("rec.so", std::string("id=0x00D60000\non=packet raise class=0x8 type=0x400 text=") + kRecorder1 +
                           "\non=packet raise class=0x8 type=0x400 text=" + kRecorder2 +
                           "\non=packet raise class=0x8 type=0x400 text=[\"not\",\"a state\"]\n");
    AddProbe("cam2.so", std::string("id=0x00D70000\non=packet raise class=0x8 type=0x400 text=") + kCamera2 + "\n");
    // The camera plugin of cam2 closes.
    AddProbe("cam2off.so", "id=0x00D80000\non=packet raise class=0x8 type=0x400 source=0x00D70000 "
                           "text={\"camera\":\"cam2\",\"connected\":false,\"closed\":true}\n");
    // What an earlier run left on the broker of a camera that is no more.
    const std::string oldConfig = "homeassistant/binary_sensor/f/camera_cam0_connected/config";
    {
        // Published before the core starts, and retained, so the bridge meets these messages as
        // the remains of another run. The second client makes sure that the broker has stored the
        // state.
        MqttClient before;
        ASSERT_TRUE(before.connect(broker.port(), {}, Ms(5000))) << before.error();
        PublishOptions retained;
        retained.qos = 1;
        retained.retain = true;
        ASSERT_TRUE(before.publish("dvr/f/json/camera/cam0", R"({"camera":"cam0","connected":true})", retained));
        ASSERT_TRUE(before.publish(oldConfig, R"({"name":"cam0 connected","state_topic":"dvr/f/json/camera/cam0"})", retained));
        MqttClient check;
        Subscribe(check, "dvr/f/json/camera/cam0");
        ASSERT_TRUE(check.waitForCount("dvr/f/json/camera/cam0", 1, Ms(5000)));
    }
    StartRunning();
    WaitOnline("f");
    MqttClient hub;
    Subscribe(hub, "homeassistant/#");
    Subscribe(hub, "dvr/f/json/#");
    for (const uint32_t probe : {0x00D50000u, 0x00D60000u, 0x00D70000u}) Poke(probe);
    Poke(0x00D60000u);  // the bad state a second time

    // 5 entities of the recorder, 7 of cam1 (all its fields), 6 of cam2 (no last segment).
    constexpr size_t kEntities = 18;
    // The number of discovery topics, without the old one of cam0. It stays on the broker until
    // the bridge clears it, and would otherwise make up for a missing entity.
    auto configs = [&](const std::vector<MqttMessage> &found) {
        std::map<std::string, MqttMessage> newest = Newest(found);
        return newest.size() - newest.count(oldConfig);
    };
    ASSERT_TRUE(hub.waitFor("homeassistant/#", [&](const std::vector<MqttMessage> &found) { return configs(found) >= kEntities; },
                            Ms(15000)))
        << Describe(hub.messages()) << sim.consolePlain();
    // The state has to hold a field from each of the two plugins: bitrate from the camera's,
    // diskBytes from the recorder's. An earlier version with one plugin's fields is passed over.
    ASSERT_TRUE(hub.waitFor("dvr/f/json/camera/cam1",
                            [](const std::vector<MqttMessage> &found) {
                                return !found.empty() && found.back().payload.find("diskBytes") != std::string::npos &&
                                       found.back().payload.find("bitrate") != std::string::npos;
                            },
                            Ms(10000)))
        << Describe(hub.messages());

    std::map<std::string, MqttMessage> states = Newest(hub.messages("dvr/f/json/#"));
    std::map<std::string, MqttMessage> entities = Newest(hub.messages("homeassistant/#"));
    // The old message describes an entity without a device or an identifier and would fail the
    // hub's check.
    entities.erase(oldConfig);
    EXPECT_EQ(kEntities, entities.size()) << Describe(hub.messages("homeassistant/#"));
    std::set<std::string> uniqueIds, devices;
    for (const auto &entity : entities) {
        SCOPED_TRACE(entity.first);
        EXPECT_EQ("", HubRefuses(entity.first, entity.second.payload, states, "dvr/f/status")) << entity.second.payload;
        boost::property_tree::ptree config;
        if (!ParseJson(entity.second.payload, &config)) continue;
        uniqueIds.insert(config.get("unique_id", ""));
        devices.insert(config.get_child("device.identifiers").front().second.data());
    }
    // A set keeps equal values once, so 18 entries mean 18 different identifiers; in the same way
    // one entry in `devices` means that they all belong to one device.
    EXPECT_EQ(kEntities, uniqueIds.size()) << "every entity its own unique_id";
    EXPECT_EQ(1u, devices.size()) << "one device for the recorder";

    // The camera's state merges what its plugins say; the recorder's has the core's figures.
    std::map<std::string, std::string> cam1, recorder;
    ASSERT_TRUE(ParseFlatJson(states["dvr/f/json/camera/cam1"].payload, &cam1)) << states["dvr/f/json/camera/cam1"].payload;
    EXPECT_EQ("cam1", cam1["camera"]);
    EXPECT_EQ("4000000", cam1["bitrate"]);
    EXPECT_EQ("cam1/20270102T100000Z.mp4", cam1["lastSegment"]);
    EXPECT_EQ("123456", cam1["diskBytes"]);
    EXPECT_EQ("true", cam1["connected"]);
    EXPECT_EQ("25.0", cam1["framesPerSecond"]);
    EXPECT_EQ("application/json", states["dvr/f/json/camera/cam1"].contentType);
    const std::string recorderJson = states["dvr/f/json/recorder"].payload;
    ASSERT_TRUE(ParseFlatJson(recorderJson, &recorder)) << recorderJson;
    EXPECT_EQ("false", recorder["throttling"]) << recorderJson;
    EXPECT_EQ("f", recorder["recorder"]);
    // The bridge itself and the four probes: cam1, rec, cam2 and cam2off.
    EXPECT_EQ("5", recorder["pluginsOpen"]) << recorderJson;
    EXPECT_GT(Number(recorder["memoryBytes"]), 1000000u) << recorderJson;
    EXPECT_LT(Number(recorder["uptime"]), 600u) << recorderJson;

    // cam2's plugin closes: its state and its entities are removed, and a
    // late subscriber finds only cam1 and the recorder.
    Poke(0x00D80000u);
    // An empty retained message is how MQTT removes a retained one. A client already subscribed
    // sees it as a message without payload.
    ASSERT_TRUE(hub.waitFor("dvr/f/json/camera/cam2",
                            [](const std::vector<MqttMessage> &found) { return !found.empty() && found.back().payload.empty(); },
                            Ms(10000)))
        << Describe(hub.messages("dvr/f/json/#"));
    ASSERT_TRUE(hub.waitFor("homeassistant/#",
                            [](const std::vector<MqttMessage> &found) {
                                // All six of cam2's entities have to be cleared. One left behind
                                // would stay in the hub as an entity that is no longer updated.
                                size_t removed = 0;
                                for (const auto &entity : Newest(found))
                                    removed += entity.first.find("_cam2_") != std::string::npos && entity.second.payload.empty();
                                return removed == 6;
                            },
                            Ms(10000)))
        << Describe(hub.messages("homeassistant/#"));
    // cam0, which no plugin of this run speaks of, goes soon after the start.
    ASSERT_TRUE(hub.waitFor("#",
                            [&](const std::vector<MqttMessage> &found) {
                                const auto newest = Newest(found);
                                const auto state = newest.find("dvr/f/json/camera/cam0");
                                const auto config = newest.find(oldConfig);
                                return state != newest.end() && state->second.payload.empty() && config != newest.end() &&
                                       config->second.payload.empty();
                            },
                            Ms(30000)))
        << Describe(hub.messages());
    MqttClient late;
    Subscribe(late, "homeassistant/#");
    Subscribe(late, "dvr/f/json/#");
    // Fourteen topics remain: five entities of the recorder, seven of cam1, and the states of the
    // two.
    ASSERT_TRUE(late.waitFor("#", [](const std::vector<MqttMessage> &found) { return Newest(found).size() >= 14; }, Ms(10000)))
        << Describe(late.messages());
    // The wait above ends at the fourteenth topic. A moment more lets a leftover of cam0 or cam2
    // arrive, so that the loop can find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto &retained : Newest(late.messages())) {
        EXPECT_EQ(std::string::npos, retained.first.find("cam2")) << retained.first << " is still retained";
        EXPECT_EQ(std::string::npos, retained.first.find("cam0")) << retained.first << " is still retained";
        EXPECT_TRUE(retained.second.retain) << retained.first;
    }
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();
    EXPECT_EQ(1, Count("is not a camera's state")) << sim.consolePlain();
    // The probe was poked twice and sent the array both times: two are counted, one line is
    // written.
    EXPECT_EQ(2u, Counter(ClosingCounters(), "badStates")) << sim.consolePlain();
}

TEST_F(MqttTest, EventsAsJsonBesideTheRawFormAndEveryMessageExpiresAsSet) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // "both" publishes an event under dvr/e/event as raw bytes and under dvr/e/json/event as a
    // document, so two events make two messages on each side. The two expiry times differ, which
    // shows that each kind uses its own.
    AddBridge("mqtt", Attributes("e") + " eventFormat=\"both\"",
              "<events class=\"0x2\" types=\"0x00000021\"/>\n<expiry event=\"120\" log=\"60\"/>\n");
    // Its events expire after a second: those that wait out an outage go.
    AddBridge("mqttx", Attributes("x", 0x00C20000), "<events class=\"0x2\" types=\"0x00000022\"/>\n<expiry event=\"1\"/>\n");
    // One event of binary data and one of text, so that both encodings of the JSON form occur. The
    // quotes in the text have to be escaped.
    AddProbe("sensor.so", "id=0x00D20000\n"
                          "on=packet raise class=0x2 type=0x21 level=7 len=300\n"
                          "on=packet raise class=0x2 type=0x21 text=hello \"world\"\n");
    AddProbe("late.so", "id=0x00D30000\non=packet raise class=0x2 type=0x22 count=5 len=10\n");
    MqttClient client;
    Subscribe(client, "dvr/#");
    StartRunning();
    WaitOnline("e");
    WaitOnline("x");
    Poke(0x00D20000);
    ASSERT_TRUE(client.waitForCount("dvr/e/json/event/#", 2, Ms(10000))) << Describe(client.messages());
    ASSERT_TRUE(client.waitForCount("dvr/e/event/#", 2, Ms(10000))) << Describe(client.messages());
    const auto now = std::chrono::system_clock::now();

    const std::vector<MqttMessage> raw = client.messages("dvr/e/event/#");
    EXPECT_EQ(Printable(Pattern(300)), Printable(raw[0].payload));
    const std::vector<MqttMessage> json = client.messages("dvr/e/json/event/#");
    ASSERT_EQ(2u, json.size());
    struct Want {
        int level;
        std::string encoding, payload;
    };
    // The binary payload has to come back from base64 byte for byte. The text stands as it is,
    // without the NUL it was raised with, and its level is 0 because the raise gives none.
    const Want wants[] = {{7, "base64", Pattern(300)}, {0, "text", "hello \"world\""}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(json[i].payload.substr(0, 200));
        EXPECT_EQ("dvr/e/json/event/sensor/00000002/00000021", json[i].topic);
        EXPECT_EQ("application/json", json[i].contentType);
        std::map<std::string, std::string> fields;
        ASSERT_TRUE(ParseFlatJson(json[i].payload, &fields));
        EXPECT_EQ("sensor", fields["source"]);
        EXPECT_EQ("0x00000002", fields["class"]);
        EXPECT_EQ("0x00000021", fields["type"]);
        EXPECT_EQ("route 1", fields["className"]);
        EXPECT_EQ(std::to_string(wants[i].level), fields["level"]);
        EXPECT_EQ(wants[i].encoding, fields["encoding"]);
        const std::string payload = wants[i].encoding == "base64" ? Base64Decoded(fields["payload"]) : fields["payload"];
        EXPECT_EQ(Printable(wants[i].payload), Printable(payload));
        // The UTC time Write took it, to the microsecond.
        std::tm taken{};
        // get_time reads up to the seconds and leaves the fraction, whose form is checked
        // separately below.
        std::istringstream time(fields["time"]);
        time >> std::get_time(&taken, "%Y-%m-%dT%H:%M:%S");
        ASSERT_FALSE(time.fail()) << fields["time"];
        const std::string &text = fields["time"];
        // The point is at index 19, the six digits are at 20 to 25, and the first character that
        // is no digit is the Z at 26, the last of the 27.
        EXPECT_TRUE(text.size() == 27 && text[19] == '.' && text.back() == 'Z' &&
                    text.find_first_not_of("0123456789", 20) == 26)
            << "to the microsecond: " << text;
        const auto seconds = std::chrono::system_clock::to_time_t(now) - timegm(&taken);
        EXPECT_LE(std::abs(static_cast<long long>(seconds)), 60) << fields["time"];
    }
    // Events and log lines expire as set, less the time they waited; the
    // retained status and states never.
    for (const MqttMessage &message : client.messages("dvr/e/#")) {
        SCOPED_TRACE(message.topic);
        // Zero stands for no expiry. The others are given as ranges, because MQTT passes on the
        // time that is left: an event set to 120 s that waited 2 s arrives with 118.
        if (message.retain) {
            EXPECT_EQ(0u, message.expiry);
        } else if (message.topic.find("/event/") != std::string::npos) {
            EXPECT_TRUE(message.expiry > 100 && message.expiry <= 120) << message.expiry;
        } else if (message.topic.find("/log/") != std::string::npos) {
            EXPECT_TRUE(message.expiry > 40 && message.expiry <= 60) << message.expiry;
        }
    }
    ASSERT_FALSE(client.messages("dvr/e/log/#").empty()) << "the bridge logs that it publishes";

    // An outage longer than the second the events of x may live: they are
    // dropped, counted and said, and never reach the broker.
    broker.kill();
    // Both bridges lose this broker, so the line is looked for with the name of the one under
    // test. Its events are raised after that, so that they wait in the outbox and are not sent to
    // a dying connection.
    const std::string lost = "mqttx: broker 127.0.0.1:" + std::to_string(broker.port()) + " lost";
    ASSERT_TRUE(sim.waitForConsolePlain(lost, Ms(10000))) << sim.consolePlain();
    Poke(0x00D30000);
    ASSERT_TRUE(WaitForCalls("late.so", "raised", 1, Ms(5000)));
    // Longer than the one second that these events may live, so the five have expired when the
    // broker returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(broker.restart()) << broker.error();
    const std::string back = "mqttx: connected to broker 127.0.0.1:" + std::to_string(broker.port()) +
                             "; 5 messages dropped while the broker was away\n";
    ASSERT_TRUE(sim.waitForConsolePlain(back, Ms(20000))) << sim.consolePlain();
    MqttClient after;
    Subscribe(after, "dvr/x/#");
    // A message of the bridge's own that arrives after the outage shows that it publishes again.
    // Without it the missing events could just mean that the bridge was not back yet.
    ASSERT_TRUE(after.waitForCount("dvr/x/json/recorder", 1, Ms(10000))) << Describe(after.messages());
    const auto counters = Status(0x00C20000);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();
    EXPECT_TRUE(after.messages("dvr/x/event/#").empty()) << Describe(after.messages());
    EXPECT_EQ(5u, Counter(counters, "dropped.expired"));
}

TEST_F(MqttTest, ACommandTopicNamesItsReplyTopicForClientsWithoutMqtt5) {
    ASSERT_TRUE(broker.start()) << broker.error();
    AddBridge("mqtt", Attributes("c"), "<request type=\"0x00000200\"/>\n");
    AddProbe("answer.so", kAnswer);
    MqttClient client;
    Subscribe(client, "reply/#");
    Subscribe(client, "dvr/c/#");
    StartRunning();
    WaitOnline("c", true);
    // The command topics are a separate subscription, which WaitOnline does not look for. Commands
    // published before it would be lost.
    ASSERT_TRUE(broker.waitForLog("dvr/c/command/#", 1, Ms(5000))) << broker.log();
    // MQTT 3.1.1 has neither response topics nor correlation data, so the topic has to say where
    // the replies go. What follows the type, here reply/ops/1, is the reply topic, slashes
    // included.
    const std::string pub = "mosquitto_pub -V 311 -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -q 1 ";
    // A 3.1.1 client: the type, then the topic the replies go to.
    Shell(pub + "-t dvr/c/command/00000200/reply/ops/1 -m 'cam1 0 2000000000'");
    Shell(pub + "-t dvr/c/command/0x999/reply/ops/2 -m x");
    ASSERT_TRUE(client.waitFor("reply/ops/1", Ended, Ms(10000))) << Describe(client.messages()) << sim.consolePlain();
    ASSERT_TRUE(client.waitFor("reply/ops/2", Ended, Ms(10000))) << Describe(client.messages()) << sim.consolePlain();
    EXPECT_EQ((std::vector<std::string>{WithNul("one"), WithNul("two"), WithNul("three"), ""}),
              Payloads(client.messages("reply/ops/1")));
    // The error repeats the type as the bridge understood it, 0x999 filled up to eight digits, and
    // the class it assumed as none was given.
    EXPECT_EQ((std::vector<std::string>{"error: unknown request type 0x00000999 (class 0x00000002)", ""}),
              Payloads(client.messages("reply/ops/2")));
    // Refused without a word to the topic: no reply topic at all, and reply
    // topics under the recorder's own prefix (a loop, or its retained status
    // overwritten), from either kind of request.
    Shell(pub + "-t dvr/c/command/00000200 -m x");
    // The reply topic in this one would be a command topic again, so its own replies would come
    // back to the bridge as commands.
    Shell(pub + "-t dvr/c/command/00000200/dvr/c/command/00000200/r -m x");
    PublishOptions options;
    options.qos = 1;
    options.responseTopic = "dvr/c/status";
    ASSERT_TRUE(client.publish("dvr/c/request/00000200", "x", options)) << client.error();
    std::map<std::string, std::string> counters;
    // Refusals without a reply leave nothing to wait for on the broker, so the counter is polled.
    // Four are due: the unknown type, no reply topic, the command topic and the status topic as
    // reply topics.
    for (int i = 0; i < 200; ++i) {
        counters = Status();
        if (Counter(counters, "requests.refused") >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A little longer, so that a message wrongly sent to the recorder's own topics still reaches
    // the client before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, StopWith()) << sim.consolePlain() << sim.stderrText();
    EXPECT_EQ(4u, Counter(counters, "requests.refused")) << sim.consolePlain();
    EXPECT_EQ(1u, Counter(counters, "requests.accepted"));
    // Under dvr/c/command only the four requests; the status only online, then offline.
    EXPECT_EQ(4u, client.messages("dvr/c/command/#").size()) << Describe(client.messages("dvr/c/command/#"));
    // A reply sent to the status topic would stand between the two. The fourth refused request
    // came in on the request topic, so it is not among the four under the command topics.
    EXPECT_EQ((std::vector<std::string>{"online", "offline"}), Payloads(client.messages("dvr/c/status")));
    std::vector<std::string> reached;
    for (const std::string &line : Calls("answer.so", "request"))
        if (line.find(" end ") == std::string::npos) reached.push_back(Field(line, "text"));
    EXPECT_EQ((std::vector<std::string>{"cam1 0 2000000000"}), reached) << "only the good command reached the plugin";
}

}  // namespace

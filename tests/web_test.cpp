// The web plugin (plugins/web) in the real core: copies of camera.so read
// real H.264 files, the recorder records them, and the test is the browser:
// real HTTP requests on raw sockets and with curl, WebSocket viewers (Beast's
// client), and the fragments they get decoded by ffmpeg.
#include "core_test.h"
#include "rtsp_server.h"

// GCC 12 with the address sanitizer sees an optional in Beast's HTTP parser
// (the WebSocket handshake's) as maybe uninitialized, where it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <dvrcore/video_stream.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr int kHeader = 16;  // in front of every binary message

// The whole output of a shell command (and its status).
std::string Shell(const std::string &command, int *status = nullptr) {
    std::string output;
    FILE *pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && output.size() < (16u << 20))
        output.append(buffer, got);
    const int result = pclose(pipe);
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// A connected TCP socket to 127.0.0.1:port, or -1.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or `timeoutMs` passes; the bytes, and
// whether the peer closed.
std::string ReadAll(int fd, int timeoutMs, bool *closed = nullptr) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (closed) *closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (::poll(&wait, 1, std::max(left, 1)) <= 0) continue;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (closed) *closed = true;
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// One HTTP exchange on a fresh connection: the raw answer.
std::string Http(int port, const std::string &request, int timeoutMs = 10000) {
    const int fd = Connect(port);
    if (fd < 0) return std::string();
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = ReadAll(fd, timeoutMs);
    ::close(fd);
    return answer;
}

std::string Get(int port, const std::string &target, const std::string &headers = std::string()) {
    return Http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

int StatusOf(const std::string &answer) {
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

std::string BodyOf(const std::string &answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string HeaderOf(const std::string &answer, const std::string &name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string key = "\r\n" + name + ": ";
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    const size_t at = lower.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

int64_t Le64(const std::string &bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int64_t>(value);
}

// A viewer of one camera: Beast's WebSocket client.
class Viewer {
public:
    bool Open(int port, const std::string &camera, std::string *error) {
        try {
            const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
            ws_.next_layer().open(asio::ip::tcp::v4());
            if (receiveBuffer_ > 0)  // before the connection: it sets the window
                ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer_));
            ws_.next_layer().connect(server);
            // Every read waits 20 s at most (longer on a slow build): a
            // viewer that gets nothing fails instead of hanging.
            timeval wait{Ms(20000) / 1000, 0};
            ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            ws_.handshake("127.0.0.1:" + std::to_string(port), "/live/" + camera);
            return true;
        } catch (const std::exception &e) {
            *error = e.what();
            return false;
        }
    }
    // The next message (text or binary); false when the socket ended.
    bool Next(std::string *message, bool *text) {
        try {
            beast::flat_buffer buffer;
            ws_.read(buffer);
            *message = beast::buffers_to_string(buffer.data());
            *text = ws_.got_text();
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
    void Close() {
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
    }

private:
    int receiveBuffer_ = 0;
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

// What a viewer read: the init, the fragments and the texts, in order.
struct Watched {
    std::vector<std::string> texts;
    std::vector<size_t> textAt;  // the fragments read before each text
    std::string init;
    std::vector<std::string> fragments;  // without their headers
    std::vector<int64_t> wallClocks, presentation;
};

// Reads `fragments` fragments (or until the socket ends).
Watched Watch(Viewer &viewer, size_t fragments) {
    Watched seen;
    std::string message;
    bool text = false;
    while (seen.fragments.size() < fragments && viewer.Next(&message, &text)) {
        if (text) {
            seen.texts.push_back(message);
            seen.textAt.push_back(seen.fragments.size());
            continue;
        }
        if (message.size() < kHeader) continue;
        if (seen.init.empty()) {
            seen.init = message.substr(kHeader);
            continue;
        }
        seen.wallClocks.push_back(Le64(message, 0));
        seen.presentation.push_back(Le64(message, 8));
        seen.fragments.push_back(message.substr(kHeader));
    }
    return seen;
}

class WebTest : public CoreTest {
protected:
    void SetUp() override {
        work = dir.abs("");
        // The cameras: two files of their own, looped in real time.
        // The second one with noise: about 2 Mbit/s, what fills a stuck
        // viewer's buffer within seconds.
        MakeClip("clip1.mp4", "320x240", 4);
        MakeClip("clip2.mp4", "640x360", 4, ",noise=alls=40:allf=t -b:v 2M -maxrate 2M -bufsize 1M");
    }

    void MakeClip(const std::string &name, const std::string &size, int seconds, const std::string &extra = "") {
        const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=" + size +
                                    ":rate=25" + extra + " -c:v libx264 -g 25 -pix_fmt yuv420p -t " + std::to_string(seconds) +
                                    " -y " + dir.abs(name);
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    void AddCamera(const std::string &stem, const std::string &id, const std::string &clip) {
        dir.writeFile(stem + ".xml", "<camera id=\"" + id + "\" url=\"file:" + clip + "\"/>\n");
        dir.addPlugin(DVR_CAMERA_PLUGIN, stem + ".so");
    }

    // The web plugin with `attributes` (and `inner` elements) in web.xml,
    // on a free port; cameras cam1 and cam2, and the recorder when asked.
    void StartWeb(const std::string &attributes, const std::string &inner = std::string(), bool recorder = false) {
        AddCamera("cam1", "0x00A10000", "clip1.mp4");
        AddCamera("cam2", "0x00A20000", "clip2.mp4");
        if (recorder) {
            dir.writeFile("recorder.xml", "<recorder id=\"0x00B10000\" directory=\"recordings\" segmentSeconds=\"1\" sync=\"0\"/>\n");
            dir.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
        }
        const std::string root = attributes.find("root=") == std::string::npos
                                     ? "root=\"" + std::string(DVR_WEB_ROOT) + "\" "
                                     : std::string();
        dir.writeFile("web.xml", "<web port=\"0\" " + root + attributes + ">" + inner + "</web>\n");
        dir.addPlugin(DVR_WEB_PLUGIN, "web.so");
        StartRunning();
        std::string line;
        ASSERT_TRUE(ServingLine(&line)) << sim.consolePlain();
        const size_t colon = line.rfind(':');
        port = std::atoi(line.c_str() + colon + 1);
        ASSERT_GT(port, 0) << line;
    }

    bool ServingLine(std::string *line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(20000));
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string console = sim.consolePlain();
            const size_t at = console.find("web: serving ");
            const size_t end = at == std::string::npos ? at : console.find('\n', at);
            if (end != std::string::npos) {
                *line = console.substr(at, end - at);
                const size_t slash = line->find('/', line->find("://") + 3);
                if (slash != std::string::npos) line->resize(slash);
                return true;
            }
            if (console.find("web.so: not opened") != std::string::npos) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until /api/cameras lists `camera` as live.
    bool CameraLive(const std::string &camera) {
        for (int i = 0; i < 400; ++i) {
            const std::string body = BodyOf(Get(port, "/api/cameras"));
            const size_t at = body.find("\"name\":\"" + camera + "\"");
            if (at != std::string::npos && body.find("\"live\":true", at) != std::string::npos &&
                body.find("\"live\":true", at) < body.find('}', at))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Decodes init + fragments with ffmpeg: "" when every frame decodes
    // without a word, else what ffmpeg said; the frames decoded.
    std::string Decode(const Watched &seen, const std::string &name, int *frames) {
        std::ofstream file(dir.abs(name), std::ios::binary);
        file << seen.init;
        for (const std::string &fragment : seen.fragments) file << fragment;
        file.close();
        const std::string errors = Shell("ffmpeg -nostdin -v error -i " + dir.abs(name) + " -f null -");
        const std::string count = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 " + dir.abs(name));
        *frames = std::atoi(count.c_str());
        return errors;
    }

    std::string work;
    int port = 0;
};

TEST_F(WebTest, EveryViewerGetsFragmentedMp4FromAKeyframeThatDecodesWhole) {
    StartWeb("");
    ASSERT_TRUE(CameraLive("cam1")) << sim.consolePlain();
    Viewer first, second;
    std::string error;
    ASSERT_TRUE(first.Open(port, "cam1", &error)) << error;
    const Watched early = Watch(first, 30);
    // A second viewer comes later: the same init, then a keyframe.
    ASSERT_TRUE(second.Open(port, "cam1", &error)) << error;
    const Watched late = Watch(second, 30);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();

    for (const Watched *seen : {&early, &late}) {
        ASSERT_EQ(30u, seen->fragments.size());
        // The init message (a state message of the camera may come first).
        const auto init = std::find_if(seen->texts.begin(), seen->texts.end(), [](const std::string &text) {
            return text.find("\"type\":\"init\"") != std::string::npos;
        });
        ASSERT_NE(seen->texts.end(), init);
        EXPECT_NE(std::string::npos, init->find("\"codec\":\"avc1.")) << *init;
        EXPECT_NE(std::string::npos, init->find("\"width\":320")) << *init;
        EXPECT_EQ("ftyp", seen->init.substr(4, 4));
        for (size_t i = 0; i < seen->fragments.size(); ++i) {
            EXPECT_EQ("moof", seen->fragments[i].substr(4, 4)) << i;
            if (i > 0) {
                EXPECT_GE(seen->wallClocks[i], seen->wallClocks[i - 1]) << i;
            }
        }
        // In decode order the pictures (B-frames among them) show 40 ms
        // apart once sorted, the first of a group first.
        std::vector<int64_t> shown = seen->presentation;
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown.front(), seen->presentation.front()) << "the first fragment is the keyframe";
        for (size_t i = 1; i + 2 < shown.size(); ++i) EXPECT_EQ(40000, shown[i] - shown[i - 1]) << i;
    }
    EXPECT_EQ(early.init, late.init) << "all viewers share one muxing";
    int frames = 0;
    EXPECT_EQ("", Decode(early, "early.mp4", &frames));
    EXPECT_EQ(30, frames);
    EXPECT_EQ("", Decode(late, "late.mp4", &frames)) << "the late viewer starts at a keyframe";
    EXPECT_EQ(30, frames);
}

TEST_F(WebTest, AViewerThatStopsReadingSkipsToAKeyframeWithinItsBoundAndTheOthersGoOn) {
    StartWeb("viewerBufferBytes=\"256K\"");
    ASSERT_TRUE(CameraLive("cam2")) << sim.consolePlain();
    Viewer stuck, steady;
    std::string error;
    stuck.SetReceiveBuffer(4096);
    ASSERT_TRUE(stuck.Open(port, "cam2", &error)) << error;
    ASSERT_TRUE(steady.Open(port, "cam2", &error)) << error;
    // The steady viewer reads 5 s of video while the other reads nothing.
    const auto start = std::chrono::steady_clock::now();
    const Watched seen = Watch(steady, 125);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    steady.Close();  // it reads no more: it must not fall behind in its turn
    ASSERT_EQ(125u, seen.fragments.size());
    EXPECT_LT(took, 5.0 + 3.0) << "the steady viewer did not wait for the stuck one";
    for (size_t i = 1; i < seen.wallClocks.size(); ++i)
        EXPECT_LT(seen.wallClocks[i] - seen.wallClocks[i - 1], 1000000) << "a stall of the steady viewer at " << i;
    const std::string state = BodyOf(Get(port, "/api/state"));
    const size_t largest = state.find("\"largestQueueBytes\":");
    ASSERT_NE(std::string::npos, largest) << state;
    EXPECT_LE(std::atoll(state.c_str() + largest + 20), 256 << 10) << state;
    const size_t skipped = state.find("\"fragmentsSkipped\":");
    ASSERT_NE(std::string::npos, skipped) << state;
    EXPECT_GT(std::atoll(state.c_str() + skipped + 19), 0) << state;
    // The stuck viewer reads again: what was queued, then a skip, then a keyframe.
    Watched resumed = Watch(stuck, 200);
    stuck.Close();
    EXPECT_TRUE(sim.waitForConsolePlain(" left after falling behind ", Ms(10000))) << sim.consolePlain();
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
    size_t skip = 0;
    for (; skip < resumed.texts.size(); ++skip)
        if (resumed.texts[skip].find("\"type\":\"skip\"") != std::string::npos) break;
    ASSERT_LT(skip, resumed.texts.size()) << "no skip message";
    // Falling behind is said once a viewer, and how often when it leaves.
    const std::string console = sim.consolePlain();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, " fell behind (")) << console;
    EXPECT_NE(std::string::npos, console.find("it goes on at the next keyframe")) << console;
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(console, " left after falling behind ")) << console;
    // From the skip on, the stream decodes whole: it goes on at a keyframe.
    Watched after = resumed;
    after.fragments.erase(after.fragments.begin(), after.fragments.begin() + resumed.textAt[skip]);
    ASSERT_GE(after.fragments.size(), 25u);
    int frames = 0;
    EXPECT_EQ("", Decode(after, "after-skip.mp4", &frames));
    EXPECT_EQ(static_cast<int>(after.fragments.size()), frames);
}

// Requests that must not reach anything outside the server's own folders,
// each a raw request line.
TEST_F(WebTest, NoPathOutsideItsFoldersCanBeReached) {
    // A recordings folder with a symbolic link to a camera folder elsewhere
    // and one to a file, a page folder with a link to a file outside.
    ASSERT_EQ(0, std::system(("mkdir -p " + work + "/recordings/cam1 " + work + "/outside " + work + "/www && cp " +
                              DVR_WEB_ROOT + "/* " + work + "/www/ && echo secret > " + work +
                              "/outside/20270101T000000Z.mp4 && ln -s " + work + "/outside " + work +
                              "/recordings/linked && ln -s " + work + "/outside/20270101T000000Z.mp4 " + work +
                              "/recordings/cam1/20270101T000001Z.mp4 && ln -s /etc/passwd " + work + "/www/passwd.txt")
                                 .c_str()));
    dir.writeFile("recordings/cam1/20270101T000002Z.mp4", "a real segment");
    StartWeb("root=\"" + work + "/www\"");
    // A sanity check that the server does serve what is its own.
    EXPECT_EQ(200, StatusOf(Get(port, "/recordings/cam1/20270101T000002Z.mp4")));
    EXPECT_EQ(200, StatusOf(Get(port, "/")));
    const char *const kTargets[] = {
        "/../web.xml", "/%2e%2e/web.xml", "/..%2fweb.xml", "/passwd.txt", "/.%2e/.%2e/etc/passwd",
        "/recordings/../web.xml", "/recordings/cam1/../../web.xml", "/recordings/cam1/..%2f..%2fweb.xml",
        "/recordings/linked/20270101T000000Z.mp4", "/recordings/cam1/20270101T000001Z.mp4",
        "/recordings/%63am1/20270101T000002Z.mp4", "/recordings/cam1/20270101T000002Z.mp4%00",
        "/recordings//etc/passwd", "/api/recordings/..%2f..", "/api/export/../web?from=1&to=2", "//etc/passwd",
        "/index.html/../../web.xml", "/www/index.html"};
    for (const char *target : kTargets) {
        const std::string answer = Get(port, target);
        EXPECT_EQ(404, StatusOf(answer)) << target << "\n" << answer.substr(0, 300);
        EXPECT_EQ(std::string::npos, answer.find("secret")) << target;
        EXPECT_EQ(std::string::npos, answer.find("root:")) << target;
    }
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
}

TEST_F(WebTest, RequestSizesHeaderCountsConnectionsViewersAndSlowClientsAreBounded) {
    StartWeb("maxConnections=\"4\" maxViewers=\"1\" requestSeconds=\"2\"");
    // A header over 8 KiB, and one of 100 fields.
    EXPECT_EQ(431, StatusOf(Get(port, "/", "X-Long: " + std::string(9000, 'a') + "\r\n")));
    std::string fields;
    for (int i = 0; i < 100; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(431, StatusOf(Get(port, "/", fields)));
    // A login body over 4 KiB.
    const std::string body(5000, 'x');
    EXPECT_EQ(413, StatusOf(Http(port, "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n\r\n" + body)));
    // Not HTTP at all.
    EXPECT_EQ(400, StatusOf(Http(port, "\x16\x03\x01 hello\r\n\r\n")));

    // A client that sends a byte a second is cut off after requestSeconds.
    {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        const std::string slow = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        bool cut = false;
        for (size_t i = 0; i < 30 && !cut; ++i) {
            if (::send(fd, slow.data() + std::min(i, slow.size() - 1), 1, MSG_NOSIGNAL) != 1) cut = true;
            bool closed = false;
            ReadAll(fd, 1000, &closed);
            cut = cut || closed;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::close(fd);
        EXPECT_TRUE(cut) << "a slow client was never cut off";
        EXPECT_LT(took, 2.0 + 4.0);
    }

    // Four connections are open; the fifth is told to come back later.
    std::vector<int> open;
    for (int i = 0; i < 4; ++i) open.push_back(Connect(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string busy = Get(port, "/");
    EXPECT_EQ(503, StatusOf(busy)) << busy;
    for (const int fd : open) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(200, StatusOf(Get(port, "/")));

    // One viewer at most.
    ASSERT_TRUE(CameraLive("cam1")) << sim.consolePlain();
    Viewer one, two;
    std::string error;
    ASSERT_TRUE(one.Open(port, "cam1", &error)) << error;
    EXPECT_FALSE(two.Open(port, "cam1", &error));
    EXPECT_NE(std::string::npos, error.find("handshake")) << error;
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
    // Each refusal episode is said once, and its end with its count.
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(sim.consolePlain(), "web: 4 connections are open (maxConnections): refusing more"))
        << sim.consolePlain();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(sim.consolePlain(), "web: taking connections again after refusing 1"));
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(sim.consolePlain(), "web: 1 viewers watch (maxViewers): refusing more"));
}

TEST_F(WebTest, OffLoopbackItServesOnlyWithTlsAndAPasswordFile) {
    AddCamera("cam1", "0x00A10000", "clip1.mp4");
    dir.writeFile("web.xml", "<web address=\"0.0.0.0\" port=\"0\" root=\"" + std::string(DVR_WEB_ROOT) + "\"/>\n");
    dir.addPlugin(DVR_WEB_PLUGIN, "web.so");
    StartRunning();
    ASSERT_TRUE(sim.waitForConsolePlain("web.so: not opened", Ms(20000))) << sim.consolePlain();
    EXPECT_NE(std::string::npos, sim.consolePlain().find("address: \"0.0.0.0\" is not a loopback address: serving it "
                                                         "needs <tls certFile=... keyFile=.../> and passwordFile"))
        << sim.consolePlain();
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("web: serving"));
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
}

TEST_F(WebTest, WithTlsAndPasswordsOnlyASessionCookieOpensItAndNoSecretIsLogged) {
    int status = 0;
    const std::string made = Shell("cd " + work + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                 "-keyout key.pem -out cert.pem && openssl passwd -6 -salt s4ltS4lt 'Corr3ct horse' > hash",
                                 &status);
    ASSERT_EQ(0, status) << made;
    std::ifstream hashFile(work + "/hash");
    std::string hash;
    std::getline(hashFile, hash);
    dir.writeFile("passwords", "# who may log in\nadmin:" + hash + "\n");
    StartWeb("passwordFile=\"" + work + "/passwords\"",
             "<tls certFile=\"" + work + "/cert.pem\" keyFile=\"" + work + "/key.pem\"/>");
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const std::string curl = "curl -sk --max-time 20 -o /dev/null -w '%{http_code}' ";
    EXPECT_EQ("401", Shell(curl + base + "/api/cameras"));
    EXPECT_EQ("401", Shell(curl + base + "/recordings/cam1/20270101T000000Z.mp4"));
    EXPECT_EQ("303", Shell(curl + base + "/"));
    EXPECT_EQ("200", Shell(curl + base + "/login.html"));
    // Plain HTTP on the TLS port gets nothing.
    EXPECT_EQ(0, StatusOf(Get(port, "/api/cameras")));
    EXPECT_EQ("401", Shell(curl + base + "/api/cameras")) << "after plain text";
    // A wrong password, a user that does not exist, then the right one.
    EXPECT_EQ("401", Shell(curl + "--data 'user=admin&password=wrong' " + base + "/api/login")) << Shell("curl -skv --max-time 20 --data x=1 " + base + "/api/login");
    EXPECT_EQ("401", Shell(curl + "--data 'user=nobody&password=Corr3ct+horse' " + base + "/api/login"));
    const std::string login = Shell("curl -sk --max-time 20 -D - -o /dev/null --data 'user=admin&password=Corr3ct+horse' " +
                                  base + "/api/login");
    ASSERT_NE(std::string::npos, login.find(" 204")) << login << sim.consolePlain() << sim.stderrText();
    const size_t at = login.find("dvrweb=");
    ASSERT_NE(std::string::npos, at) << login;
    const std::string cookieLine = login.substr(at, login.find('\r', at) - at);
    for (const char *attribute : {"HttpOnly", "Secure", "SameSite=Strict", "Path=/"})
        EXPECT_NE(std::string::npos, cookieLine.find(attribute)) << cookieLine;
    const std::string cookie = cookieLine.substr(0, cookieLine.find(';'));
    EXPECT_EQ(7u + 64u, cookie.size()) << cookie;
    EXPECT_EQ("200", Shell(curl + "-H 'Cookie: " + cookie + "' " + base + "/api/cameras"));
    EXPECT_EQ("401", Shell(curl + "-H 'Cookie: dvrweb=" + std::string(64, '0') + "' " + base + "/api/cameras"));
    // Logged out, the cookie opens nothing.
    EXPECT_EQ("204", Shell(curl + "-X POST -H 'Cookie: " + cookie + "' " + base + "/api/logout"));
    EXPECT_EQ("401", Shell(curl + "-H 'Cookie: " + cookie + "' " + base + "/api/cameras"));
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
    const std::string console = sim.consolePlain();
    EXPECT_NE(std::string::npos, console.find("web: serving https://127.0.0.1:")) << console;
    EXPECT_NE(std::string::npos, console.find("a login as \"admin\" from 127.0.0.1:")) << console;
    EXPECT_NE(std::string::npos, console.find("admin logged in from 127.0.0.1:")) << console;
    for (const std::string &secret : {std::string("Corr3ct"), std::string("wrong"), hash, cookie.substr(7)})
        EXPECT_EQ(std::string::npos, console.find(secret)) << "logged: " << secret;
}

TEST_F(WebTest, RecordingsAreListedServedInRangesAndExported) {
    StartWeb("recordings=\"" + work + "/recordings\"", std::string(), true);
    // Wait for two closed segments of cam1 in the recorder's index.
    std::string index;
    for (int i = 0; i < 600; ++i) {
        std::ifstream file(work + "/recordings/cam1/index.txt");
        index.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (std::count(index.begin(), index.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(std::count(index.begin(), index.end(), '\n'), 2) << index << sim.consolePlain();
    const std::string list = Get(port, "/api/recordings/cam1");
    ASSERT_EQ(200, StatusOf(list)) << list;
    const std::string firstFile = index.substr(0, index.find(' '));
    EXPECT_NE(std::string::npos, BodyOf(list).find("\"url\":\"/recordings/cam1/" + firstFile + "\"")) << list;
    std::ifstream segmentFile(work + "/recordings/cam1/" + firstFile, std::ios::binary);
    const std::string segment((std::istreambuf_iterator<char>(segmentFile)), std::istreambuf_iterator<char>());
    ASSERT_GT(segment.size(), 1000u);

    // The whole file, and ranges of it.
    const std::string whole = Get(port, "/recordings/cam1/" + firstFile);
    EXPECT_EQ(200, StatusOf(whole));
    EXPECT_EQ(segment, BodyOf(whole));
    EXPECT_EQ("bytes", HeaderOf(whole, "Accept-Ranges"));
    const std::string part = Get(port, "/recordings/cam1/" + firstFile, "Range: bytes=100-199\r\n");
    EXPECT_EQ(206, StatusOf(part));
    EXPECT_EQ(segment.substr(100, 100), BodyOf(part));
    EXPECT_EQ("bytes 100-199/" + std::to_string(segment.size()), HeaderOf(part, "Content-Range"));
    const std::string tail = Get(port, "/recordings/cam1/" + firstFile, "Range: bytes=-10\r\n");
    EXPECT_EQ(segment.substr(segment.size() - 10), BodyOf(tail));
    EXPECT_EQ(416, StatusOf(Get(port, "/recordings/cam1/" + firstFile,
                                "Range: bytes=" + std::to_string(segment.size()) + "-\r\n")));
    // A bad query, and a camera nobody records.
    EXPECT_EQ(400, StatusOf(Get(port, "/api/export/cam1?from=20&to=10")));
    const std::string none = Get(port, "/api/recordings/cam9");
    EXPECT_EQ(200, StatusOf(none)) << none;
    EXPECT_NE(std::string::npos, BodyOf(none).find("\"segments\":[]")) << none;

    // An export of the first two segments is a download that plays.
    long long start = 0, end = 0;
    ASSERT_EQ(2, std::sscanf(index.c_str(), "%*s %lld %lld", &start, &end)) << index;
    const std::string exported = Get(port, "/api/export/cam1?from=" + std::to_string(start / 1000000) +
                                               "&to=" + std::to_string(end / 1000000 + 1));
    ASSERT_EQ(200, StatusOf(exported)) << exported.substr(0, 400);
    EXPECT_NE(std::string::npos, HeaderOf(exported, "Content-Disposition").find("attachment; filename=\"cam1_"))
        << exported.substr(0, 400);
    dir.writeFile("exported.mp4", BodyOf(exported));
    EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -i " + dir.abs("exported.mp4") + " -f null -"));
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
}

TEST_F(WebTest, TheStateListsThePluginsTheStatisticsMemoryAndEachCamera) {
    StartWeb("");
    ASSERT_TRUE(CameraLive("cam1") && CameraLive("cam2")) << sim.consolePlain();
    std::string state;
    for (int i = 0; i < 200; ++i) {
        state = BodyOf(Get(port, "/api/state"));
        if (state.find("\"camera\":\"cam2\"") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string page = Get(port, "/");
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
    EXPECT_EQ("nosniff", HeaderOf(page, "X-Content-Type-Options"));
    EXPECT_NE(std::string::npos, HeaderOf(page, "Content-Security-Policy").find("default-src 'self'"));
    EXPECT_EQ("DENY", HeaderOf(page, "X-Frame-Options"));
    for (const char *needle : {"\"plugins\":[{", "\"name\":\"web.so\"", "\"name\":\"cam1.so\"", "\"openCode\":0",
                               "\"statistics\":[{", "\"memory\":{", "\"camera\":\"cam1\"", "\"camera\":\"cam2\"",
                               "\"web\":{\"connections\":"})
        EXPECT_NE(std::string::npos, state.find(needle)) << needle << "\n" << state;
}

// The run command's setup: two synthetic cameras over RTSP, the recorder
// and the web plugin; Debian's chromium, headless, plays both tiles for
// 10 s, a recording to its end, and shows the state page. The live page's
// screenshot is kept beside the build.
TEST_F(WebTest, InChromiumBothCamerasPlayARecordingPlaysToItsEndAndTheStatePageListsThePlugins) {
    if (Emulated()) GTEST_SKIP() << "chromium runs natively only: this build's core runs under an emulator";
    RtspServer server;
    ASSERT_TRUE(server.start({"cam1", "cam2"})) << server.error();
    uint32_t id = 0x00A10000;
    for (const std::string camera : {"cam1", "cam2"}) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", id);
        dir.writeFile(camera + ".xml", "<camera id=\"" + std::string(hex) + "\" url=\"" + server.url(camera) +
                                           "\" transport=\"tcp\"/>\n");
        dir.addPlugin(DVR_CAMERA_PLUGIN, camera + ".so");
        id += 0x10000;
    }
    dir.writeFile("recorder.xml", "<recorder id=\"0x00B10000\" directory=\"recordings\" segmentSeconds=\"2\" sync=\"0\"/>\n");
    dir.addPlugin(DVR_RECORDER_PLUGIN, "recorder.so");
    // A sanitizer's runtime alone takes the core past the memory at which
    // it throttles video: this test is about playing it.
    dir.writeFile("core.xml", "<Oxlet><Memory Throttling=\"0\"/></Oxlet>\n");
    dir.writeFile("web.xml", "<web port=\"0\" root=\"" + std::string(DVR_WEB_ROOT) + "\" recordings=\"" + work +
                                 "/recordings\"/>\n");
    dir.addPlugin(DVR_WEB_PLUGIN, "web.so");
    StartRunning();
    std::string line;
    ASSERT_TRUE(ServingLine(&line)) << sim.consolePlain();
    port = std::atoi(line.c_str() + line.rfind(':') + 1);
    // A closed segment of cam1 to play.
    bool recorded = false;
    for (int i = 0; i < 1200 && !recorded; ++i) {
        std::ifstream index(work + "/recordings/cam1/index.txt");
        std::string first;
        recorded = static_cast<bool>(std::getline(index, first));
        if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(recorded) << sim.consolePlain();
    int status = 0;
    const std::string check = Shell("node " + std::string(DVR_BROWSER_CHECK) + " --url http://127.0.0.1:" +
                                        std::to_string(port) + " --cameras cam1,cam2 --seconds 10 --recording --state "
                                        "--latency-seconds 5 --screenshot " + DVR_SCREENSHOT,
                                    &status);
    ASSERT_EQ(0, StopWith()) << sim.consolePlain();
    EXPECT_EQ(0, status) << check << sim.consolePlain();
    for (const char *needle : {"ok live cam1", "ok live cam2", "ok recording cam1", "ok state plugins"})
        EXPECT_NE(std::string::npos, check.find(needle)) << needle << "\n" << check;
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    std::printf("%s", check.c_str());
}

}  // namespace

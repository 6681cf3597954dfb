// rtsp_server.h - a real RTSP server for the video tests: the project's
// tools/rtsp-server/rtsp_server.py (GStreamer) on a free loopback port,
// serving synthetic cameras (H.264 or H.265, with the zoo's options: B-frames,
// slices, audio, a size change, a stall, dropped connections, silence),
// stopped when the object goes.
#ifndef DVR_TESTS_SUPPORT_RTSP_SERVER_H
#define DVR_TESTS_SUPPORT_RTSP_SERVER_H

#include "parent_sim.h"

#include <map>
#include <string>
#include <vector>

namespace dvrtest {

class RtspServer {
public:
    ~RtspServer();
    // Serves one camera per name (extra: more rtsp_server.py options, such
    // as "--gop", "50" or "--stall-at", "10", "--stall-for", "20"; see the
    // script's docstring), each with the same options; true once every URL
    // is announced, each on a whole line (within timeoutMs, stretched by
    // Ms() in slow builds), false with the server's output in error().
    bool start(const std::vector<std::string> &names, const std::vector<std::string> &extra = {},
               int timeoutMs = 20000, int port = 0);
    // rtsp://127.0.0.1:PORT/NAME of a served camera ("" when unknown).
    std::string url(const std::string &name) const;
    int port() const { return port_; }
    // SIGTERM and wait (then SIGKILL); the URLs stay known for a restart.
    void stop();
    std::string error() const { return error_; }
    // What the server wrote to standard output so far, whole lines; after
    // stop() everything it wrote (kept until the next start()).
    std::string output() const;
    // The camera's own count of video frames sent on `name`, from the last
    // "sent NAME FRAMES" line (started with "--count-log"; stop() makes the
    // server write its final count); -1 without such a line.
    long framesSent(const std::string &name) const;

private:
    harness::ParentSim *process_ = nullptr;
    std::map<std::string, std::string> urls_;
    int port_ = 0;
    std::string error_;
    std::string output_;  // of the last server, once stopped
};

}  // namespace dvrtest

#endif

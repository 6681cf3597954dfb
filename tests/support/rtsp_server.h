// rtsp_server.h - a real RTSP server for the video tests: the project's
// tools/rtsp-server/rtsp_server.py (GStreamer) on a free loopback port,
// serving synthetic H.264 cameras, stopped when the object goes.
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
    // as "--gop", "50"); true once every URL is announced, each on a whole
    // line (within timeoutMs, stretched by Ms() in slow builds), false with
    // the server's output in error().
    bool start(const std::vector<std::string> &names, const std::vector<std::string> &extra = {},
               int timeoutMs = 20000, int port = 0);
    // rtsp://127.0.0.1:PORT/NAME of a served camera ("" when unknown).
    std::string url(const std::string &name) const;
    int port() const { return port_; }
    // SIGTERM and wait (then SIGKILL); the URLs stay known for a restart.
    void stop();
    std::string error() const { return error_; }

private:
    harness::ParentSim *process_ = nullptr;
    std::map<std::string, std::string> urls_;
    int port_ = 0;
    std::string error_;
};

}  // namespace dvrtest

#endif

// rtsp_server.cpp - see rtsp_server.h.
#include "rtsp_server.h"

#include "core_test.h"

#include <csignal>
#include <sstream>

namespace dvrtest {

// Hands over to stop(), so a server still running is ended and its ParentSim freed before the
// members go; with no process stop() returns at once.
RtspServer::~RtspServer() { stop(); }

bool RtspServer::start(const std::vector<std::string> &names, const std::vector<std::string> &extra, int timeoutMs,
                       int port) {
    // A second start() first ends the server of the previous one, or frees the process object a
    // failed start left behind. urls_ is not cleared, so names from earlier runs stay known.
    stop();
    output_.clear();
    process_ = new harness::ParentSim;
    harness::LaunchOptions options;
    options.executable = "/usr/bin/python3";
    options.args = {DVR_RTSP_SERVER_SCRIPT, "--port", std::to_string(port)};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.insert(options.args.end(), names.begin(), names.end());
    options.withPipe = false;
    options.consolePty = false;
    if (!process_->start(options)) {
        error_ = process_->lastError();
        return false;
    }
    // Whole lines only: the port and the name are read after the prefix.
    std::vector<std::string> lines;
    if (!process_->waitForConsoleLines("ready rtsp://", static_cast<int>(names.size()), Ms(timeoutMs), &lines)) {
        error_ = "the RTSP server did not announce its cameras: " + process_->console() + process_->stderrText();
        return false;
    }
    for (const std::string &line : lines) {
        const std::string url = line.substr(6);
        const size_t slash = url.rfind('/');
        const size_t colon = url.rfind(':', slash);
        urls_[url.substr(slash + 1)] = url;
        port_ = std::stoi(url.substr(colon + 1, slash - colon - 1));
    }
    return true;
}

std::string RtspServer::url(const std::string &name) const {
    const auto it = urls_.find(name);
    return it == urls_.end() ? std::string() : it->second;
}

void RtspServer::stop() {
    if (!process_) return;
    int status = 0;
    if (process_->running()) {
        process_->signal(SIGTERM);
        if (!process_->waitExit(Ms(5000), &status)) process_->signal(SIGKILL);
        process_->waitExit(5000, &status);
    }
    // The console text has to be copied before the process object is deleted, because output() and
    // framesSent() read output_ from then on.
    output_ = process_->console();
    delete process_;
    process_ = nullptr;
}

std::string RtspServer::output() const {
    const std::string text = process_ ? process_->console() : output_;
    // "ab\ncd" gives "ab\n". Without any newline rfind() returns npos, npos + 1 wraps to 0 and the
    // result is empty.
    return text.substr(0, text.rfind('\n') + 1);  // a line still being written is left out
}

long RtspServer::framesSent(const std::string &name) const {
    long frames = -1;
    std::istringstream lines(output());
    // The space at the end keeps "cam" from matching the lines of "cam2". Later matches overwrite
    // earlier ones, so the last count is returned.
    const std::string prefix = "sent " + name + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) frames = std::stol(line.substr(prefix.size()));
    return frames;
}

}  // namespace dvrtest

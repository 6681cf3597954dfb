// dvr_bench.cpp - drives the real dvrcore executable with benchmark plugins
// and prints each figure beside its anchor (see anchors.h) as a ratio
// measured in the same run, since the machines are shared and noisy.
//
//   dvr_bench [--reps N] [--scale F] [--only SUBSTRING]
//
// Every case runs once per repetition, and the repetitions interleave the
// cases with their anchors; the table shows medians (ratios are medians of
// the per-repetition ratios). --scale multiplies every event count (use a
// small one under emulation).
//
//   dvr_bench --memory [--only SUBSTRING] [--soak WARMUP,MINUTES] [--soak-rates LIST]
//
// Resident memory: bursts, a stuck consumer, a retained tenth of a burst,
// then a soak at each rate of LIST (default 3000,20000 events a second, 5
// minutes of warm-up and 60 measured, one rate after the other). --only
// picks cases by name ("--only soak" the soak alone); "--soak 0,0" leaves
// the soak out.
#include "anchors.h"

#include "core_dir.h"
#include "parent_sim.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef DVR_BENCH_EMULATOR
#define DVR_BENCH_EMULATOR ""
#endif

using bench::Sample;

namespace {

// Command numbers for the third header word of a packet. As used here, kArm gives a sink or the
// link the count to wait for, kGo gives a source a text order whose first letter picks the
// pattern, kData is bulk traffic for the link, and kLatency arms a sink for a number of timed
// events.
const uint32_t kArm = 100, kGo = 101, kData = 102, kLatency = 103;

// Start takes g_core as a default argument, which C++ evaluates at each call, so a path given with
// --core applies to every core started after the options are parsed.
std::string g_core = DVR_BENCH_CORE;
std::string g_baseline;  // --baseline: another core to set the stream cases beside
std::string g_baselineLabel = "without watch, stats";
// Lowest accepted ratio of the core's rate to the baseline's. At 0.97, a core reaching 970,000
// events a second beside a baseline at 1,000,000 still passes.
double g_baselineTarget = 0.97;
std::string g_plugin = DVR_BENCH_PLUGIN;
std::string g_bare = DVR_BENCH_BARE;
double g_scale = 1.0;

// Splits the build's emulator command at white space, so no single word of it can contain a space.
// The same prefix goes in front of the core and of the bare program, which keeps their memory
// figures comparable.
std::vector<std::string> Emulator() {
    std::vector<std::string> prefix;
    std::istringstream words(DVR_BENCH_EMULATOR);
    for (std::string word; words >> word;) prefix.push_back(word);
    return prefix;
}

// Rounds to the nearest whole count and never returns less than 1: with a scale of 0.0001, 200,000
// becomes 20, while 3,000 gives 0.3, rounds to 0 and is raised to 1.
uint64_t Scaled(uint64_t count) {
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(count) * g_scale)));
}

// Reads the CPU clock of the whole process, all its threads together, so the difference of two
// readings is the CPU time spent between them. A process that is gone gives NAN, which passes
// through CpuNs and is dropped by Median.
double ChildCpu(pid_t pid) {
    clockid_t clock;
    timespec t;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return NAN;
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Resident memory of a process in MiB, from /proc/<pid>/status.
double ResidentMiB(pid_t pid) {
    // The kernel gives VmRSS in kB. atof starts behind the six characters of the label, skips the
    // blanks and stops at the unit, so 2048 kB becomes 2.0. Without such a line the result is NAN.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return NAN;
}

// Describes one copy of the benchmark plugin. The role tells the copy how to behave, the id is its
// address in packet headers, and settings is appended to the conf text as it stands, so each of
// its lines needs its own line end.
struct PluginSpec {
    std::string name;
    std::string role;
    uint32_t id;
    std::string settings = "";  // more lines of its conf
};

// One running core with a set of benchmark plugins.
class Core {
public:
    // queueLimitMiB: the queue's limit in core.xml, or the core's default
    // when negative.
    bool Start(const std::vector<PluginSpec> &plugins, bool throttling = false, const std::string &core = g_core,
               int queueLimitMiB = -1) {
        dir_.reset(new harness::CoreDir(core));
        // A producer may run far ahead of delivery; the throughput cases
        // measure throughput, so memory throttling must not refuse events.
        dir_->writeFile("core.xml", std::string("<?xml version=\"1.0\" ?>\n<Oxlet><Memory Throttling=\"") +
                                        (throttling ? "1" : "0") + "\"" +
                                        (queueLimitMiB >= 0 ? " QueueLimit=\"" + std::to_string(queueLimitMiB) + "\"" : "") +
                                        " /></Oxlet>\n");
        for (const PluginSpec &p : plugins) {
            char conf[96];
            std::snprintf(conf, sizeof conf, "role=%s\nid=0x%08x\n", p.role.c_str(), p.id);
            dir_->addPlugin(g_plugin, p.name + ".so", conf + p.settings);
        }
        harness::LaunchOptions options;
        options.executable = dir_->exe();
        options.args = {"{pipe}"};
        options.workDir = dir_->path();
        options.emulator = Emulator();
        const double t0 = bench::Now();
        if (!sim_.start(options)) {
            std::fprintf(stderr, "core start failed: %s\n", sim_.lastError().c_str());
            return false;
        }
        sim_.sendIdentification("vantrixd", "9.8.5");
        if (!sim_.waitForConsolePlain("successfully started core version", 60000)) {
            std::fprintf(stderr, "core did not start:\n%s\n", sim_.consolePlain().c_str());
            return false;
        }
        startSeconds_ = bench::Now() - t0;
        fd_ = sim_.parentFd();
        timeval timeout{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        buffer_.resize(1 << 20);
        return true;
    }

    // Seconds from SIGTERM to the end of the process.
    double Stop() {
        // The end is noticed by polling every 100 microseconds, so the result can be late by about
        // a tenth of a millisecond, which is small beside the 20 ms target for stopping.
        const double t0 = bench::Now();
        sim_.signal(SIGTERM);
        while (sim_.running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return bench::Now() - t0;
    }

    pid_t Pid() const { return sim_.pid(); }
    double StartSeconds() const { return startSeconds_; }

    // Builds one packet: four 32-bit words in host byte order, then the payload. The words are the
    // total length with header, the id shifted left by 4, the command and 0. Id 0x00100000 with
    // payload "0" gives length 17 and second word 0x01000000. The shift drops the top four bits,
    // so ids must fit in 28 bits.
    bool Send(uint32_t id, uint32_t command, const std::string &payload) {
        packet_.resize(16 + payload.size());
        const uint32_t header[4] = {static_cast<uint32_t>(packet_.size()), id << 4, command, 0};
        std::memcpy(packet_.data(), header, sizeof header);
        std::memcpy(packet_.data() + 16, payload.data(), payload.size());
        return SendRaw(packet_.data(), packet_.size());
    }
    // MSG_NOSIGNAL turns a closed link into an error return instead of a SIGPIPE. Anything but a
    // complete send counts as failure, including the 60 second timeout.
    bool SendRaw(const void *data, size_t size) {
        return send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // The next message from the core: its length, or -1 after the timeout.
    ssize_t Receive() { return recv(fd_, buffer_.data(), buffer_.size(), 0); }
    // The next report starting with `prefix`, waiting at most `seconds`.
    bool AwaitReport(const std::string &prefix, double seconds, std::string *text) {
        // Messages that don't match are thrown away, so a report needed later must not be able to
        // arrive during this wait. The deadline is looked at between receives, and one receive can
        // block for 60 seconds, so the wait can run past `seconds` by up to that much.
        const double deadline = bench::Now() + seconds;
        while (bench::Now() < deadline) {
            const ssize_t n = Receive();
            if (n < 0) continue;  // the socket's own timeout; look at the deadline
            *text = Text(n);
            if (text->rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // Keeps the text in a member so that the returned reference outlives the call. The next call
    // to Console overwrites it.
    const std::string &Console() { return console_ = sim_.consolePlain(); }
    std::string Text(ssize_t n) const { return std::string(buffer_.data(), static_cast<size_t>(n)); }

    // Waits for `done` reports and `sent` reports; false on a timeout or a
    // refused event. `last` gets the time of the last "done".
    bool AwaitReports(int done, int sent, double *last) {
        // The plugins report independently, so both kinds are counted down in whatever order they
        // arrive, and other messages are skipped. `last` is overwritten at each "done" and so ends
        // with the slowest sink's; with `done` at 0 it is left as it was.
        while (done > 0 || sent > 0) {
            const ssize_t n = Receive();
            if (n < 0) {
                std::fprintf(stderr, "timed out waiting for the plugins' reports\n");
                return false;
            }
            const std::string text = Text(n);
            if (text.rfind("DVRB done", 0) == 0) {
                --done;
                *last = bench::Now();
            } else if (text.rfind("DVRB sent", 0) == 0) {
                --sent;
                unsigned id, accepted, refused;
                // A refused event could leave an armed sink short of its count, so the case fails
                // here at once rather than after a timeout. A report that doesn't parse to all
                // three numbers is counted without this check.
                if (std::sscanf(text.c_str(), "DVRB sent %x %u %u", &id, &accepted, &refused) == 3 && refused) {
                    std::fprintf(stderr, "plugin %08x: %u events refused\n", id, refused);
                    return false;
                }
            }
        }
        return true;
    }

private:
    // Declared before sim_ and therefore destroyed after it, so the directory with the executable
    // and its working files outlasts the object that runs the process.
    std::unique_ptr<harness::CoreDir> dir_;
    harness::ParentSim sim_;
    // Borrowed from sim_, which provides it in Start; this class never closes it.
    int fd_ = -1;
    double startSeconds_ = 0;
    std::vector<char> buffer_;
    // Scratch space for Send, kept between calls so that a packet doesn't need a new allocation
    // once the vector has grown.
    std::vector<char> packet_;
    std::string console_;
};

// Runs `body` and takes the elapsed time from the moment it stores through its argument, so
// waiting for trailing reports doesn't count as throughput. CPU time is read after the body
// returns and does include that tail. If the body stores nothing, seconds stays 0 and Rate gives
// NAN.
Sample Measure(Core &core, uint64_t events, const std::function<bool(double *)> &body) {
    Sample s;
    const double cpu0 = ChildCpu(core.Pid()), t0 = bench::Now();
    double t1 = t0;
    s.ok = body(&t1);
    s.seconds = t1 - t0;
    s.cpuSeconds = ChildCpu(core.Pid()) - cpu0;
    s.events = events;
    return s;
}

// Stream events: `sources` of the core's sources each raise `perSource`
// events; every sink takes every event.
Sample Stream(Core &core, const std::vector<uint32_t> &sources, const std::vector<uint32_t> &sinks,
              uint64_t perSource, size_t payload) {
    const uint64_t total = perSource * sources.size();
    for (uint32_t sink : sinks) core.Send(sink, kArm, std::to_string(total));
    return Measure(core, total, [&](double *t1) {
        const std::string go = "S " + std::to_string(perSource) + " " + std::to_string(payload);
        for (uint32_t source : sources) core.Send(source, kGo, go);
        return core.AwaitReports(static_cast<int>(sinks.size()), static_cast<int>(sources.size()), t1);
    });
}

// One request answered with `replies` paced replies of `payload` bytes.
Sample Requests(Core &core, uint32_t source, uint32_t sink, uint64_t replies, size_t payload) {
    // The sink is armed with the number of replies, since it is replies, not requests, that are
    // counted as events. The body then needs one "done" from the sink and one "sent" from the
    // source.
    core.Send(sink, kArm, std::to_string(replies));
    return Measure(core, replies, [&](double *t1) {
        core.Send(source, kGo, "q " + std::to_string(replies) + " " + std::to_string(payload));
        return core.AwaitReports(1, 1, t1);
    });
}

// Control packets of `size` bytes (header included) to the link plugin.
Sample PacketsIn(Core &core, uint32_t link, size_t size, uint64_t count) {
    core.Send(link, kArm, std::to_string(count));
    // One packet is built up front and sent again and again, so the loop measures sending and
    // delivery rather than building. `size` must be at least 16, the length of the header copied
    // into it.
    std::vector<char> packet(size, 0);
    const uint32_t header[4] = {static_cast<uint32_t>(size), link << 4, kData, 0};
    std::memcpy(packet.data(), header, sizeof header);
    return Measure(core, count, [&](double *t1) {
        for (uint64_t i = 0; i < count; ++i)
            if (!core.SendRaw(packet.data(), packet.size())) return false;
        // No source takes part, so there is no "sent" report to wait for. The time ends when the
        // link's "done" arrives, after it has counted all the packets.
        return core.AwaitReports(1, 0, t1);
    });
}

// Messages of `size` bytes from a source plugin to the parent.
Sample MessagesOut(Core &core, uint32_t source, size_t size, uint64_t count) {
    return Measure(core, count, [&](double *t1) {
        core.Send(source, kGo, "m " + std::to_string(count) + " " + std::to_string(size));
        // The parent does the counting itself, so nothing is armed. Reports share the socket with
        // the measured messages, and length alone tells them apart: `size` must differ from the
        // length of a text report. The source's "sent" has to come behind the last message,
        // because this loop would discard it.
        for (uint64_t received = 0; received < count;) {
            const ssize_t n = core.Receive();
            if (n < 0) return false;
            if (static_cast<size_t>(n) == size) ++received;
        }
        *t1 = bench::Now();
        // The clock was stopped above, before this wait. Taking in the "sent" report here keeps it
        // from being counted by the next case on the same core, and lets refused messages fail the
        // sample.
        double ignored;
        return core.AwaitReports(0, 1, &ignored);
    });
}

// ---- Results --------------------------------------------------------------

double Median(std::vector<double> values) {
    // Failed samples arrive as NAN and are removed first, because NAN has no place in an ordering
    // and would make the sort's result undefined. The rest of {3, NAN, 1, 2, 10} sorts to 1, 2, 3,
    // 10 and gives 2.5. Nothing left gives NAN.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Events per second, or NAN for a failed sample or one without a measured time, so that failures
// drop out of the medians instead of counting as a rate of 0.
double Rate(const Sample &s) { return s.ok && s.seconds > 0 ? s.events / s.seconds : NAN; }
// CPU nanoseconds of the core's process per event: half a second spent on 1,000,000 events is 500.
double CpuNs(const Sample &s) { return s.ok && s.events ? s.cpuSeconds * 1e9 / s.events : NAN; }

// One row: the core's samples and its anchor's, paired by repetition.
struct Row {
    std::string name;
    std::string anchor;
    double target;  // minimum ratio; 0 for none
    // core[i] and ref[i] come from the same repetition, and the ratios rely on that pairing. ref
    // stays empty for a case without an anchor.
    std::vector<Sample> core, ref;
};

void PrintRows(const std::vector<Row> &rows) {
    std::printf("\n%-30s %12s %9s  %-24s %12s %9s %7s %7s\n", "case", "core ev/s", "cpu ns/ev", "anchor",
                "anchor ev/s", "cpu ns/ev", "ratio", "target");
    for (const Row &row : rows) {
        // Ratios are formed within a repetition and the median is taken afterwards. Core rates
        // 100, 200, 300 beside anchor rates 100, 100, 300 give the ratios 1, 2, 1 and so 1, while
        // dividing the two medians would give 2. A failure on either side makes that repetition's
        // ratio NAN, and Median drops it.
        std::vector<double> rates, cpus, refRates, refCpus, ratios;
        for (size_t i = 0; i < row.core.size(); ++i) {
            rates.push_back(Rate(row.core[i]));
            cpus.push_back(CpuNs(row.core[i]));
            if (i < row.ref.size()) {
                refRates.push_back(Rate(row.ref[i]));
                refCpus.push_back(CpuNs(row.ref[i]));
                ratios.push_back(Rate(row.core[i]) / Rate(row.ref[i]));
            }
        }
        const double ratio = Median(ratios);
        // Stays empty for a row without a target and also when no repetition gave a usable ratio,
        // so such a row shows neither "ok" nor "MISS".
        char target[16] = "";
        if (row.target > 0 && std::isfinite(ratio))
            std::snprintf(target, sizeof target, "%.2f%s", row.target, ratio >= row.target ? " ok" : " MISS");
        if (row.anchor.empty())
            std::printf("%-30s %12.0f %9.0f\n", row.name.c_str(), Median(rates), Median(cpus));
        else
            std::printf("%-30s %12.0f %9.0f  %-24s %12.0f %9.0f %7.2f %s\n", row.name.c_str(), Median(rates),
                        Median(cpus), row.anchor.c_str(), Median(refRates), Median(refCpus), ratio, target);
    }
}

struct Plan {
    int reps = 5;
    bool latency = true;
    std::string only;
    bool Wants(const std::string &name) const { return only.empty() || name.find(only) != std::string::npos; }
};

// Gives ids by role and index: source 2 is 0x00120000 and sink 3 is 0x00230000. The ranges are 16
// apart, so a source with index 16 would get the id of sink 0.
std::vector<PluginSpec> Plugins(int sources, int sinks) {
    std::vector<PluginSpec> plugins;
    for (int i = 0; i < sources; ++i)
        plugins.push_back({"source" + std::to_string(i), "source", 0x00100000u + (static_cast<uint32_t>(i) << 16)});
    for (int i = 0; i < sinks; ++i)
        plugins.push_back({"sink" + std::to_string(i), "sink", 0x00200000u + (static_cast<uint32_t>(i) << 16)});
    return plugins;
}

// Returns the first `count` ids of a role in the order of the list, or fewer if the list has
// fewer. A caller that indexes the result must know that the core has that many.
std::vector<uint32_t> Ids(const std::vector<PluginSpec> &plugins, const std::string &role, size_t count) {
    std::vector<uint32_t> ids;
    for (const PluginSpec &p : plugins)
        if (p.role == role && ids.size() < count) ids.push_back(p.id);
    return ids;
}

// Each stream case's rate beside the limit of one delivery thread for its
// payload and number of sinks (bench::DeliveryLimit), measured here.
void PrintLimits(const std::vector<Row> &rows, const Plan &plan) {
    // Keyed by number of sinks and payload, because the limit doesn't depend on the number of
    // sources: "stream 1->1 64 B" and "stream 4->1 64 B" share one measurement.
    std::map<std::pair<int, size_t>, double> limits;
    std::printf("\n%-30s %12s %12s %9s %7s\n", "stream case, one delivery thread", "core ev/s", "limit ev/s",
                "fraction", "target");
    for (const Row &row : rows) {
        // The shape is read back from the case name, so names must keep the form given in
        // RunThroughput: "stream 4->1 64 B vs floor" yields 4, 1 and "64", and "empty" stands for
        // a payload of 0. Taking just the "vs floor" rows avoids listing the same stream again for
        // its other anchors.
        int producers = 0, consumers = 0;
        char size[16] = "";
        if (row.name.rfind("stream ", 0) != 0 || row.name.find(" vs floor") == std::string::npos ||
            std::sscanf(row.name.c_str(), "stream %d->%d %15s", &producers, &consumers, size) != 3)
            continue;
        const size_t payload = std::strcmp(size, "empty") == 0 ? 0 : static_cast<size_t>(std::atoi(size));
        const auto key = std::make_pair(consumers, payload);
        if (!limits.count(key)) {
            std::vector<double> rates;
            // At least three runs even with --reps 1, since the median of a single run would carry
            // all of the machine's noise into each fraction that uses it.
            for (int rep = 0; rep < std::max(3, plan.reps); ++rep)
                rates.push_back(Rate(bench::DeliveryLimit(consumers, payload, Scaled(200000))));
            limits[key] = Median(rates);
        }
        std::vector<double> rates;
        for (const Sample &sample : row.core) rates.push_back(Rate(sample));
        // A core at 600,000 events a second under a limit of 1,000,000 has the fraction 0.60 and
        // passes. If all samples failed, the fraction is NAN, the comparison is false and the row
        // shows a miss.
        const double rate = Median(rates), fraction = rate / limits[key];
        std::printf("%-30s %12.0f %12.0f %9.2f %7s\n", row.name.substr(0, row.name.find(" vs floor")).c_str(), rate,
                    limits[key], fraction, fraction >= 0.5 ? "0.50 ok" : "0.50 MISS");
    }
    if (limits.empty()) return;
    // The same loop with its records made meanwhile by raising threads:
    // what handing events from processor to processor costs before any of
    // the core's own work, and what one global order costs over a queue
    // for each producer.
    std::printf("\n%-44s %12s %9s\n", "delivery limit, records made meanwhile", "ev/s", "fraction");
    // The fractions below need the one-sink limit found above, so a payload that --only left out
    // is skipped.
    for (size_t payload : {size_t(0), size_t(2000)}) {
        const auto key = std::make_pair(1, payload);
        if (!limits.count(key)) continue;
        const std::string size = payload ? std::to_string(payload) + " B" : "empty";
        const struct {
            int producers;
            bool oneQueue;
            const char *name;
        } cases[] = {{1, true, "1 raising thread"},
                     {4, true, "4 raising threads, one order"},
                     {4, false, "4 raising threads, a queue each"}};
        for (const auto &c : cases) {
            std::vector<double> rates;
            for (int rep = 0; rep < std::max(3, plan.reps); ++rep)
                rates.push_back(
                    Rate(bench::LiveHandoff(c.producers, payload, Scaled(200000) / c.producers, c.oneQueue)));
            const double rate = Median(rates);
            std::printf("%-44s %12.0f %9.2f\n", (std::string(c.name) + ", " + size).c_str(), rate,
                        rate / limits[key]);
        }
    }
}

// Raise-to-Write latency: a source raises timed events 1 ms apart (the
// time of the raise in the payload, or in the record without one) and the
// sink takes the time in Write; idle, and beside a second source streaming
// at half the rate the core reached one to one. ZeroMQ in-process with the
// same pattern, the same rates, interleaved.
void RunLatency(Core &core, const std::vector<PluginSpec> &plugins, const Plan &plan) {
    // Index 1 needs a core with at least two sources. The timed events and the load come from
    // different sources but go to the same sink.
    const uint32_t timed = Ids(plugins, "source", 1)[0], load = Ids(plugins, "source", 2)[1];
    const uint32_t sink = Ids(plugins, "sink", 1)[0];
    const uint64_t count = Scaled(3000);
    const double gapUs = 1000;
    core.Send(sink, kArm, "0");  // no "done" reports from here on
    // Holds one line of the latency table with its samples from both sides. loadRate stays 0 for
    // the idle cases, which also tells the ZeroMQ side to run without load.
    struct LatencyCase {
        std::string name;
        size_t payload;
        bool loaded;
        std::vector<bench::Latency> core, ref;
        double loadRate = 0;
    };
    std::vector<LatencyCase> cases;
    for (bool loaded : {false, true})
        for (size_t payload : {size_t(0), size_t(2000)}) {
            const std::string name = std::string(loaded ? "under load, " : "idle, ") + (payload ? "2000 B" : "empty");
            if (plan.Wants("latency " + name)) cases.push_back({name, payload, loaded, {}, {}});
        }
    if (cases.empty()) return;
    // Half of the one-to-one rate of each payload, measured now.
    for (LatencyCase &c : cases) {
        if (!c.loaded) continue;
        std::vector<double> rates;
        for (int rep = 0; rep < 3; ++rep)
            rates.push_back(Rate(Stream(core, Ids(plugins, "source", 1), Ids(plugins, "sink", 1), Scaled(200000), c.payload)));
        // If the core reaches 1,000,000 events a second one to one, the load runs at 500,000, so
        // the timed events meet a busy core but not a queue that grows without end.
        c.loadRate = Median(rates) / 2;
    }
    // The length of the timed part: 3,000 events 1,000 microseconds apart take 3 seconds.
    const double seconds = static_cast<double>(count) * gapUs / 1e6;
    for (int rep = 0; rep < std::max(1, plan.reps / 2); ++rep) {
        std::fprintf(stderr, "latency repetition %d/%d\n", rep + 1, std::max(1, plan.reps / 2));
        for (LatencyCase &c : cases) {
            // The load is sized to last 0.2 seconds longer than the timed events, so the last of
            // those still run beside it. At 500,000 a second over 3.2 seconds that is 1,600,000
            // events.
            const uint64_t loadCount = c.loaded ? static_cast<uint64_t>(c.loadRate * (seconds + 0.2)) : 0;
            // Odd repetitions run ZeroMQ first and even ones the core first, so a drift in the
            // machine's speed doesn't favour one side.
            if (rep % 2) c.ref.push_back(bench::ZeroMqLatency(c.payload, count, gapUs, c.loadRate, loadCount));
            bench::Latency l;
            // The sink is armed first, then the load is started and the timed source last, so that
            // the timed events find the load under way.
            core.Send(sink, kLatency, std::to_string(count));
            if (c.loaded)
                core.Send(load, kGo, "r " + std::to_string(loadCount) + " " + std::to_string(c.payload) + " " +
                                         std::to_string(static_cast<uint64_t>(c.loadRate)));
            core.Send(timed, kGo, "t " + std::to_string(count) + " " + std::to_string(c.payload) + " " +
                                      std::to_string(static_cast<int>(gapUs)));
            // Ends when each source taking part has reported "sent" and the sink has reported the
            // full count, in whatever order these come. Leaving earlier would let a late report
            // fall into the next case. A report with another count doesn't set ok, so the wait
            // then goes on to the socket's timeout.
            for (int sent = c.loaded ? 2 : 1; sent > 0 || !l.ok;) {
                const ssize_t got = core.Receive();
                if (got < 0) {
                    std::fprintf(stderr, "latency case %s: no report\n", c.name.c_str());
                    break;
                }
                const std::string text = core.Text(got);
                // The times are nanoseconds in 32 bits, which reaches to about 4.29 seconds.
                unsigned id, n, p50, p99, p999, max;
                if (std::sscanf(text.c_str(), "DVRB latency %x %u %u %u %u %u", &id, &n, &p50, &p99, &p999, &max) == 6) {
                    l = {n, double(p50), double(p99), double(p999), double(max), n == count};
                } else if (text.rfind("DVRB sent", 0) == 0) {
                    --sent;
                }
            }
            c.core.push_back(l);
            if (!(rep % 2)) c.ref.push_back(bench::ZeroMqLatency(c.payload, count, gapUs, c.loadRate, loadCount));
        }
    }
    // The pointer to member lets one function serve all five columns. Dividing by 1000 turns
    // nanoseconds into microseconds, 12,500 into 12.5, and samples that aren't ok are left out.
    auto median = [](const std::vector<bench::Latency> &ls, double bench::Latency::*field) {
        std::vector<double> values;
        for (const bench::Latency &l : ls)
            if (l.ok) values.push_back(l.*field / 1000.0);
        return Median(values);
    };
    std::printf("\n%-30s %8s %8s %8s %8s   %8s %8s %8s %8s\n", "raise to Write, microseconds", "p50", "p99", "p99.9",
                "max", "zmq p50", "p99", "p99.9", "max");
    for (const LatencyCase &c : cases) {
        std::printf("%-30s %8.1f %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f %8.1f\n",
                    (c.name + (c.loaded ? " (" + std::to_string(static_cast<int>(c.loadRate / 1000)) + "k/s)" : "")).c_str(),
                    median(c.core, &bench::Latency::p50), median(c.core, &bench::Latency::p99),
                    median(c.core, &bench::Latency::p999), median(c.core, &bench::Latency::max),
                    median(c.ref, &bench::Latency::p50), median(c.ref, &bench::Latency::p99),
                    median(c.ref, &bench::Latency::p999), median(c.ref, &bench::Latency::max));
    }
    std::printf("(%llu timed events 1 ms apart per case; medians of the repetitions' percentiles)\n",
                static_cast<unsigned long long>(count));
}

int RunThroughput(const Plan &plan) {
    // Cores: 4 sources + 1 sink; 4 sources + 4 sinks; 1 source + 8 sinks;
    // and one for requests and the parent link.
    const std::vector<PluginSpec> fan1 = Plugins(4, 1), fan4 = Plugins(4, 4), fan8 = Plugins(1, 8);
    const std::vector<PluginSpec> misc = {{"source", "source", 0x00510000u},
                                          {"responder", "responder", 0x00520000u},
                                          {"sink", "sink", 0x00530000u},
                                          {"link", "link", 0x00540000u}};
    Core c1, c4, c8, cm;
    // The stream cases measure the cost of an event: a limit that no case
    // reaches (their producers outrun one delivery thread, and at the
    // default limit they would measure how fast a full queue lets them in).
    constexpr int kRoomy = 1024;
    if (!c1.Start(fan1, false, g_core, kRoomy) || !c4.Start(fan4, false, g_core, kRoomy) ||
        !c8.Start(fan8, false, g_core, kRoomy) || !cm.Start(misc, false, g_core, kRoomy))
        return 1;
    // The same stream cases on the baseline core, whose rate each row must
    // keep within 3 %: what the watchdog and the statistics cost.
    Core b1, b4, b8;
    if (!g_baseline.empty() && (!b1.Start(fan1, false, g_baseline, kRoomy) || !b4.Start(fan4, false, g_baseline, kRoomy) ||
                                !b8.Start(fan8, false, g_baseline, kRoomy)))
        return 1;

    struct Case {
        Row row;
        std::function<Sample()> run, anchor;
    };
    std::vector<Case> cases;
    auto add = [&](const std::string &name, const std::string &anchor, double target, std::function<Sample()> run,
                   std::function<Sample()> ref) {
        if (plan.Wants(name)) cases.push_back({{name, anchor, target, {}, {}}, run, ref});
    };
    const uint64_t n = Scaled(200000), nFan = Scaled(60000);
    // Targets: 2,000-byte events well above both anchors; small events
    // (empty and 64 bytes) at least 1.2x the floor and, one to one, at
    // least ZeroMQ. Four to one against ZeroMQ is information: its
    // producers' pipes are fair-queued and keep no global order, which the
    // core must keep.
    for (size_t payload : {size_t(2000), size_t(64), size_t(0)}) {
        const std::string size = payload ? std::to_string(payload) + " B" : "empty";
        const bool small = payload < 2000;
        add("stream 1->1 " + size + " vs zmq", "zmq push/pull 1", small ? 1.0 : 1.2,
            [&, payload] { return Stream(c1, Ids(fan1, "source", 1), Ids(fan1, "sink", 1), n, payload); },
            [=] { return bench::ZeroMq(1, payload, n); });
        add("stream 1->1 " + size + " vs floor", "floor 1->1", small ? 1.2 : 2.0,
            [&, payload] { return Stream(c1, Ids(fan1, "source", 1), Ids(fan1, "sink", 1), n, payload); },
            [=] { return bench::Floor(1, 1, payload, n); });
        add("stream 4->1 " + size + " vs zmq", "zmq push/pull 4", small ? 0 : 1.0,
            [&, payload] { return Stream(c1, Ids(fan1, "source", 4), Ids(fan1, "sink", 1), n / 4, payload); },
            [=] { return bench::ZeroMq(4, payload, n / 4); });
        add("stream 4->1 " + size + " vs floor", "floor 4->1", small ? 1.2 : 0,
            [&, payload] { return Stream(c1, Ids(fan1, "source", 4), Ids(fan1, "sink", 1), n / 4, payload); },
            [=] { return bench::Floor(4, 1, payload, n / 4); });
    }
    if (!g_baseline.empty()) {
        const std::string anchor = g_baselineLabel;
        const double target = g_baselineTarget;
        for (size_t payload : {size_t(2000), size_t(64), size_t(0)}) {
            const std::string size = payload ? std::to_string(payload) + " B" : "empty";
            add("stream 1->1 " + size + " cost", anchor, target,
                [&, payload] { return Stream(c1, Ids(fan1, "source", 1), Ids(fan1, "sink", 1), n, payload); },
                [&, payload] { return Stream(b1, Ids(fan1, "source", 1), Ids(fan1, "sink", 1), n, payload); });
            add("stream 4->1 " + size + " cost", anchor, target,
                [&, payload] { return Stream(c1, Ids(fan1, "source", 4), Ids(fan1, "sink", 1), n / 4, payload); },
                [&, payload] { return Stream(b1, Ids(fan1, "source", 4), Ids(fan1, "sink", 1), n / 4, payload); });
        }
        add("stream 4->4 2000 B cost", anchor, target,
            [&] { return Stream(c4, Ids(fan4, "source", 4), Ids(fan4, "sink", 4), nFan / 4, 2000); },
            [&] { return Stream(b4, Ids(fan4, "source", 4), Ids(fan4, "sink", 4), nFan / 4, 2000); });
        add("stream 1->8 2000 B cost", anchor, target,
            [&] { return Stream(c8, Ids(fan8, "source", 1), Ids(fan8, "sink", 8), nFan, 2000); },
            [&] { return Stream(b8, Ids(fan8, "source", 1), Ids(fan8, "sink", 8), nFan, 2000); });
    }
    add("stream 4->4 2000 B vs floor", "floor 4->4", 2.0,
        [&] { return Stream(c4, Ids(fan4, "source", 4), Ids(fan4, "sink", 4), nFan / 4, 2000); },
        [=] { return bench::Floor(4, 4, 2000, nFan / 4); });
    add("stream 1->8 2000 B vs floor", "floor 1->8", 0,
        [&] { return Stream(c8, Ids(fan8, "source", 1), Ids(fan8, "sink", 8), nFan, 2000); },
        [=] { return bench::Floor(1, 8, 2000, nFan); });
    add("paced replies 2000 B", "", 0, [&] { return Requests(cm, 0x00510000u, 0x00530000u, Scaled(20000), 2000); },
        nullptr);
    const struct {
        size_t size;
        uint64_t count;
        double inTarget, outTarget;
    } links[] = {{1024, Scaled(100000), 0.85, 0.80}, {16384, Scaled(15000), 0, 0}, {65536, Scaled(4000), 0, 0}};
    for (const auto &link : links) {
        const std::string size = std::to_string(link.size / 1024) + " KiB";
        add("packets to plugin " + size, "raw seqpacket " + size, link.inTarget,
            [&, link] { return PacketsIn(cm, 0x00540000u, link.size, link.count); },
            [=] { return bench::RawSeqpacket(link.size, link.count); });
        add("packets to plugin " + size + " vs asio", "asio seqpacket " + size, 0,
            [&, link] { return PacketsIn(cm, 0x00540000u, link.size, link.count); },
            [=] { return bench::AsioSeqpacket(link.size, link.count); });
        add("messages to parent " + size, "raw seqpacket " + size, link.outTarget,
            [&, link] { return MessagesOut(cm, 0x00510000u, link.size, link.count); },
            [=] { return bench::RawSeqpacket(link.size, link.count); });
    }

    for (int rep = 0; rep < plan.reps; ++rep) {
        std::fprintf(stderr, "repetition %d/%d\n", rep + 1, plan.reps);
        for (Case &c : cases) {
            // Alternate which of the pair runs first.
            if (rep % 2 && c.anchor) c.row.ref.push_back(c.anchor());
            c.row.core.push_back(c.run());
            if (!c.row.core.back().ok) std::fprintf(stderr, "case failed: %s\n", c.row.name.c_str());
            if (!(rep % 2) && c.anchor) c.row.ref.push_back(c.anchor());
        }
    }
    std::vector<Row> rows;
    for (const Case &c : cases) rows.push_back(c.row);
    PrintRows(rows);
    PrintLimits(rows, plan);
    if (plan.latency) RunLatency(c1, fan1, plan);
    c1.Stop();
    c4.Stop();
    c8.Stop();
    cm.Stop();
    if (!g_baseline.empty()) {
        b1.Stop();
        b4.Stop();
        b8.Stop();
    }
    return 0;
}

// The bare program (bare_idle.cpp), under the emulator when the core runs
// under one; false, said on standard error, when it did not start.
bool StartBare(harness::ParentSim *bare) {
    harness::LaunchOptions options;
    options.executable = g_bare;
    options.withPipe = false;
    options.emulator = Emulator();
    if (bare->start(options) && bare->waitForConsole("ready", 60000)) return true;
    std::fprintf(stderr, "bare program did not start: %s\n", bare->lastError().c_str());
    return false;
}

// Start-up and shutdown latency, idle memory.
int RunLifecycle(const Plan &plan) {
    std::vector<PluginSpec> idle32;
    for (int i = 0; i < 32; ++i)
        idle32.push_back({"idle" + std::to_string(i), "idle", 0x00600000u + (static_cast<uint32_t>(i) << 16)});
    std::map<int, std::vector<double>> start, stop, rss;
    std::vector<double> bareRss;
    for (int rep = 0; rep < plan.reps; ++rep) {
        for (int plugins : {0, 32}) {
            Core core;
            if (!core.Start(plugins ? idle32 : std::vector<PluginSpec>{})) return 1;
            start[plugins].push_back(core.StartSeconds() * 1e3);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            rss[plugins].push_back(ResidentMiB(core.Pid()));
            stop[plugins].push_back(core.Stop() * 1e3);
        }
        harness::ParentSim bare;
        if (!StartBare(&bare)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bareRss.push_back(ResidentMiB(bare.pid()));
        bare.signal(SIGTERM);
        int status;
        bare.waitExit(10000, &status);
    }
    const double bare = Median(bareRss);
    std::printf("\n%-30s %10s %10s %12s %9s\n", "lifecycle", "start ms", "stop ms", "idle RSS MiB", "RSS ratio");
    for (int plugins : {0, 32}) {
        const double r = Median(rss[plugins]);
        std::printf("%-30s %10.1f %10.1f %12.1f %9.2f\n", (std::to_string(plugins) + " plugins").c_str(),
                    Median(start[plugins]), Median(stop[plugins]), r, r / bare);
    }
    std::printf("%-30s %10s %10s %12.1f %9.2f\n", "bare program", "", "", bare, 1.0);
    std::printf("targets: start with 32 plugins < 30 ms, stop < 20 ms, RSS ratio with 0 plugins <= 1.10\n");
    return 0;
}

// One of RunBursts' cases.
struct MemoryCase {
    std::string name;
    std::string go;  // the source's "go" command
    uint64_t events;
    // Starts the core with memory throttling on, and also requires that stream events are accepted
    // again after the burst.
    bool throttled;
};

// Per thread of a process: its name, context switches (voluntary and not)
// and CPU seconds, from /proc/<pid>/task/<tid>/status and schedstat.
struct ThreadUse {
    std::string name;
    uint64_t switches = 0;
    double cpu = 0;
};

// Keyed by thread id so that two snapshots can be subtracted thread by thread. A process that is
// gone gives an empty map.
std::map<int, ThreadUse> ThreadsOf(pid_t pid) {
    std::map<int, ThreadUse> threads;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    // Owns the directory handle, so it is closed on each way out; the deleter isn't called for a
    // null pointer.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(base.c_str()), closedir);
    if (!dir) return threads;
    while (dirent *entry = readdir(dir.get())) {
        const int tid = std::atoi(entry->d_name);
        // The entries "." and ".." convert to 0 and are skipped here.
        if (tid <= 0) continue;
        ThreadUse use;
        std::ifstream status(base + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) use.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                use.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
        // Nanoseconds on a CPU, the first field of schedstat.
        std::ifstream schedstat(base + entry->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        // 2,500,000,000 nanoseconds become 2.5 seconds. If the file can't be read, the thread
        // keeps 0.
        if (schedstat >> onCpu) use.cpu = static_cast<double>(onCpu) * 1e-9;
        threads[tid] = use;
    }
    return threads;
}

// An idle core with 8 plugins that do nothing: how often its threads wake
// and what it costs in an hour, over `seconds` after a settling second.
int RunIdle(double seconds) {
    std::vector<PluginSpec> idle8;
    for (int i = 0; i < 8; ++i)
        idle8.push_back({"idle" + std::to_string(i), "idle", 0x00600000u + (static_cast<uint32_t>(i) << 16)});
    Core core;
    if (!core.Start(idle8, true)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::map<int, ThreadUse> before = ThreadsOf(core.Pid());
    const double t0 = bench::Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::map<int, ThreadUse> after = ThreadsOf(core.Pid());
    // Rates are divided by the time measured between the snapshots, since a sleep can last longer
    // than asked.
    const double elapsed = bench::Now() - t0;
    core.Stop();
    std::printf("\n%-30s %12s %14s\n", "idle core, 8 plugins", "wake-ups/s", "CPU s/hour");
    double wakeups = 0, cpu = 0;
    for (const auto &entry : after) {
        const auto was = before.find(entry.first);
        // A thread that appeared after the first snapshot counts from 0. One that ended before the
        // second isn't in `after` and adds nothing.
        const uint64_t switches = entry.second.switches - (was == before.end() ? 0 : was->second.switches);
        const double used = entry.second.cpu - (was == before.end() ? 0 : was->second.cpu);
        wakeups += static_cast<double>(switches);
        cpu += used;
        if (switches == 0 && used == 0) continue;
        // Projects the CPU time to an hour: 0.01 seconds used in 60 seconds gives 0.60.
        std::printf("  thread %-21s %12.1f %14.2f\n", (std::to_string(entry.first) + " " + entry.second.name).c_str(),
                    static_cast<double>(switches) / elapsed, used * 3600 / elapsed);
    }
    std::printf("%-30s %12.1f %14.2f\n", "whole core", wakeups / elapsed, cpu * 3600 / elapsed);
    std::printf("target: no more wake-ups than the monitor's tick needs (10 a second)\n");
    return 0;
}

const uint32_t kResume = 104, kHeld = 105;

// What --memory runs: the bursts, the stuck consumer and the retained tenth,
// each by name (--only picks by substring), then the soak at each rate.
struct MemoryPlan {
    double warmupMinutes = 5, soakMinutes = 60;
    std::vector<double> soakRates = {3000, 20000};
    std::string only;
    bool Wants(const std::string &name) const { return only.empty() || name.find(only) != std::string::npos; }
};

// The core's default limit on the bytes of queued events (core.xml's
// <Memory QueueLimit="MiB">), which the stuck consumer's target allows for.
constexpr double kQueueLimitMiB = 8;

// The highest resident memory of a process, sampled every 100 ms on a
// thread of its own until Stop.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid) : pid_(pid), peak_(ResidentMiB(pid)), thread_([this] { Run(); }) {}
    ~PeakSampler() { Stop(); }
    double Stop() {
        if (thread_.joinable()) {
            sampling_ = false;
            thread_.join();
        }
        return peak_;
    }

private:
    void Run() {
        while (sampling_) {
            peak_ = std::max(peak_, ResidentMiB(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const pid_t pid_;
    double peak_;
    std::atomic<bool> sampling_{true};
    std::thread thread_;
};

// Resident memory sampled once a second: the slope of a least-squares line
// in MiB an hour, since it moves by a megabyte either way from second to
// second and two samples alone say little.
class Trend {
public:
    void Add(double hours, double mib) {
        n_ += 1;
        st_ += hours;
        sr_ += mib;
        stt_ += hours * hours;
        str_ += hours * mib;
        top_ = std::max(top_, mib);
    }
    double PerHour() const { return n_ > 1 ? (n_ * str_ - st_ * sr_) / (n_ * stt_ - st_ * st_) : 0; }
    double Top() const { return top_; }

private:
    double n_ = 0, st_ = 0, sr_ = 0, stt_ = 0, str_ = 0, top_ = 0;
};

// Waits for one report starting with each of `prefixes`, in whatever order
// they come (the source's "sent" and the sink's "mark" race); false after
// `seconds` without them all.
bool AwaitEach(Core &core, const std::vector<std::string> &prefixes, double seconds,
               std::map<std::string, std::string> *got) {
    const double deadline = bench::Now() + seconds;
    while (got->size() < prefixes.size() && bench::Now() < deadline) {
        const ssize_t n = core.Receive();
        if (n < 0) continue;  // the socket's own timeout; look at the deadline
        const std::string text = core.Text(n);
        for (const std::string &prefix : prefixes)
            if (text.rfind(prefix, 0) == 0 && !got->count(prefix)) (*got)[prefix] = text;
    }
    return got->size() == prefixes.size();
}

// The sink's retained payloads: held now, released so far, and how many of
// those were not intact at their release.
struct Held {
    bool ok = false;
    unsigned held = 0, released = 0, mismatches = 0;
};

Held AskHeld(Core &core, uint32_t sink) {
    Held h;
    std::string text;
    unsigned id;
    core.Send(sink, kHeld, "");
    h.ok = core.AwaitReport("DVRB held", 60, &text) &&
           std::sscanf(text.c_str(), "DVRB held %x %u %u %u", &id, &h.held, &h.released, &h.mismatches) == 4;
    return h;
}

// Whether a console line has both `what` and `who` in it; the console
// reader may be a moment behind, so it looks for up to two seconds.
bool ConsoleLineWith(Core &core, const std::string &what, const std::string &who) {
    const double deadline = bench::Now() + 2;
    do {
        std::istringstream lines(core.Console());
        for (std::string line; std::getline(lines, line);)
            if (line.find(what) != std::string::npos && line.find(who) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (bench::Now() < deadline);
    return false;
}

std::string Thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

// Resident memory after bursts: a producer far faster than a consumer whose
// Write takes 10 us, so the queue grows; then resident memory 10 s after
// the queue has drained, against the idle core's.
int RunBursts(const MemoryPlan &plan) {
    const uint32_t source = 0x00110000u, sink = 0x00120000u;
    const auto scaled = [](uint64_t n) { return std::to_string(Scaled(n)); };
    const std::vector<MemoryCase> all = {
        {"burst 200,000 x 200 B", "s " + scaled(200000) + " 200", Scaled(200000), false},
        {"burst 200,000 x 2,000 B", "s " + scaled(200000) + " 2000", Scaled(200000), false},
        {"burst 200,000 x 16,000 B", "s " + scaled(200000) + " 16000", Scaled(200000), false},
        {"64 threads x 5,000 x 3,000 B", "p " + scaled(5000) + " 3000 64", 64 * Scaled(5000), false},
        {"throttled burst 200,000 x 2,000 B", "s " + scaled(200000) + " 2000", Scaled(200000), true},
    };
    std::vector<MemoryCase> cases;
    for (const MemoryCase &c : all)
        if (plan.Wants(c.name)) cases.push_back(c);
    if (cases.empty()) return 0;
    std::printf("\n%-36s %9s %9s %11s %9s %7s  %s\n", "memory case", "idle MiB", "peak MiB", "+10 s MiB",
                "over idle", "ratio", "target");
    int status = 0;
    for (const MemoryCase &c : cases) {
        Core core;
        if (!core.Start({{"src", "source", source}, {"sink", "sink", sink, "write_us=10\n"}}, c.throttled))
            return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double idle = ResidentMiB(core.Pid());
        PeakSampler sampler(core.Pid());
        std::string text;
        core.Send(source, kGo, c.go);
        const bool drained = core.AwaitReport("DVRB mark", 600, &text);
        const double drainedAt = bench::Now();
        std::string accepted = "";
        if (c.throttled) {
            // Stream events accepted again after the drain: a start marker
            // every 10 ms until one is.
            core.Send(source, kGo, "w 60000 0");
            // (the burst's own "sent" came before its mark was delivered)
            if (core.AwaitReport("DVRB sent", 120, &text)) {
                unsigned id, ms, attempts;
                if (std::sscanf(text.c_str(), "DVRB sent %x %u %u", &id, &ms, &attempts) == 3)
                    accepted = ms == UINT32_MAX ? "never accepted" : "accepted after " + std::to_string(ms) + " ms";
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, drainedAt + 10 - bench::Now())));
        const double peak = sampler.Stop();
        const double after = ResidentMiB(core.Pid());
        const bool ok = drained && after - idle <= 8.0 && (!c.throttled || accepted.rfind("accepted", 0) == 0);
        if (!ok) status = 1;
        std::printf("%-36s %9.1f %9.1f %11.1f %9.1f %7.2f  %s%s%s\n", c.name.c_str(), idle, peak, after, after - idle,
                    after / idle, drained ? "" : "NOT DRAINED ", ok ? "ok" : "MISS",
                    accepted.empty() ? "" : (", " + accepted).c_str());
        if (c.throttled) {
            const std::string &console = core.Console();
            std::printf("%-36s %s\n", "", console.find("not throttling video") != std::string::npos
                                               ? "\"memory ok\" logged"
                                               : "\"memory ok\" not (yet) logged");
        }
        std::fflush(stdout);
        core.Stop();
    }
    return status;
}

// A sink stuck in its first Write while a source raises 2,000-byte events
// at 5,000 a second for 20 s: the queue may take no more than its limit
// (a raise beyond it is refused), what it accepted is delivered once the
// sink goes on, and the console names the plugin the delivery waits on.
// Not scaled: the rate and the time are what take the queue past its
// limit, and they are modest under emulation too.
int RunStuck(const MemoryPlan &plan) {
    const uint32_t source = 0x00110000u, sink = 0x00120000u;
    const double raiseSeconds = 20;
    const struct {
        const char *name, *go;
    } all[] = {
        {"stuck consumer, stream 2,000 B", "r 100000 2000 5000"},
        {"stuck consumer, class 0x2 2,000 B", "n 100000 2000 5000"},
    };
    int status = 0;
    bool header = false;
    for (const auto &c : all) {
        if (!plan.Wants(c.name)) continue;
        if (!header) {
            std::printf("\n%-36s %9s %9s %9s %9s %9s  %s\n", "stuck consumer, 20 s at 5,000 ev/s", "idle MiB",
                        "peak MiB", "accepted", "refused", "delivered", "target");
            header = true;
        }
        Core core;
        // The sink goes on when told to, or after a minute whatever comes.
        if (!core.Start({{"src", "source", source}, {"stuck", "sink", sink, "stuck_ms=60000\n"}})) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double idle = ResidentMiB(core.Pid());
        PeakSampler sampler(core.Pid());
        const double t0 = bench::Now();
        core.Send(source, kGo, c.go);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::duration<double>(t0 + raiseSeconds + 1 - bench::Now()));
        const double peak = sampler.Stop();
        core.Send(sink, kResume, "");
        // The source's mark is tried again while the queue is full, so
        // "sent" may come only after the sink has gone on.
        std::map<std::string, std::string> got;
        const bool reported = AwaitEach(core, {"DVRB sent", "DVRB mark"}, 600, &got);
        unsigned id, accepted = 0, refused = 0, delivered = 0, zero;
        std::sscanf(got["DVRB sent"].c_str(), "DVRB sent %x %u %u", &id, &accepted, &refused);
        std::sscanf(got["DVRB mark"].c_str(), "DVRB mark %x %u %u", &id, &delivered, &zero);
        const double bound = idle + kQueueLimitMiB + 8;
        const bool peakOk = peak <= bound, allDelivered = reported && delivered == accepted;
        const bool named = ConsoleLineWith(core, "event queue", "stuck.so");
        if (!peakOk || !allDelivered || !named) status = 1;
        std::printf("%-36s %9.1f %9.1f %9u %9u %9u  peak <= idle + limit + 8 MiB = %.1f %s, all accepted delivered %s\n",
                    c.name, idle, peak, accepted, refused, delivered, bound, peakOk ? "ok" : "MISS",
                    !reported ? "NO REPORT" : allDelivered ? "ok" : "MISS");
        std::printf("%-36s console line with \"event queue\" naming stuck.so: %s\n", "",
                    named ? "logged ok" : "not logged MISS");
        std::fflush(stdout);
        core.Stop();
    }
    return status;
}

// A burst of 200,000 stream events to a sink whose Write takes 10 us and
// which retains every 10th payload for 20 s. The source tries a refused
// raise again, so every event is delivered whatever the queue's limit; 10 s
// after the drain the core holds the retained payloads and little else;
// at its release each retained payload is as the source made it.
int RunRetained(const MemoryPlan &plan) {
    const uint32_t source = 0x00110000u, sink = 0x00120000u;
    const uint64_t events = Scaled(200000), expectHeld = events / 10;
    int status = 0;
    bool header = false;
    for (size_t payload : {size_t(200), size_t(2000), size_t(16000)}) {
        const std::string name = "retained tenth, 200,000 x " + Thousands(payload) + " B";
        if (!plan.Wants(name)) continue;
        if (!header) {
            std::printf("\n%-36s %9s %9s %11s %7s %9s %9s %9s %10s  %s\n", "retained tenth, 20 s", "idle MiB",
                        "peak MiB", "+10 s MiB", "held", "bound MiB", "retries", "delivered", "mismatches", "target");
            header = true;
        }
        Core core;
        if (!core.Start({{"src", "source", source},
                         {"sink", "sink", sink, "write_us=10\nretain_every=10\nretain_ms=20000\nverify=1\n"}}))
            return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double idle = ResidentMiB(core.Pid());
        PeakSampler sampler(core.Pid());
        core.Send(source, kGo, "b " + std::to_string(events) + " " + std::to_string(payload));
        std::map<std::string, std::string> got;
        const bool reported = AwaitEach(core, {"DVRB sent", "DVRB mark"}, 600, &got);
        const double drainedAt = bench::Now();
        unsigned id, accepted = 0, refused = 0, retries = 0, delivered = 0, zero;
        std::sscanf(got["DVRB sent"].c_str(), "DVRB sent %x %u %u %u", &id, &accepted, &refused, &retries);
        std::sscanf(got["DVRB mark"].c_str(), "DVRB mark %x %u %u", &id, &delivered, &zero);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, drainedAt + 10 - bench::Now())));
        const double after = ResidentMiB(core.Pid());
        const double peak = sampler.Stop();
        const Held measured = AskHeld(core, sink);
        // Every payload given back: the last was retained at the drain.
        Held end = measured;
        while (end.ok && end.released < expectHeld && bench::Now() < drainedAt + 20 + 60) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            end = AskHeld(core, sink);
        }
        const double bound = idle + 8 + 2.0 * measured.held * payload / (1024.0 * 1024.0);
        std::string missed;  // what failed, for the line under a MISS
        if (after > bound) missed += ", +10 s over the bound";
        if (!reported || accepted != events || delivered != events) missed += ", not every event delivered";
        if (!measured.ok || measured.held != expectHeld) missed += ", not all held at +10 s";
        if (!end.ok || end.released != expectHeld) missed += ", not all released";
        if (end.mismatches) missed += ", payloads changed";
        if (!missed.empty()) status = 1;
        std::printf("%-36s %9.1f %9.1f %11.1f %7u %9.1f %9u %9u %10u  %s\n", name.c_str(), idle, peak, after,
                    measured.held, bound, retries, delivered, end.mismatches, missed.empty() ? "ok" : "MISS");
        if (!missed.empty())
            std::printf("%-36s %s: accepted %u, refused %u of %llu; held %u of %llu at +10 s (%u released before);"
                        " %u released in all\n",
                        "", missed.substr(2).c_str(), accepted, refused, static_cast<unsigned long long>(events),
                        measured.held, static_cast<unsigned long long>(expectHeld), measured.released, end.released);
        std::fflush(stdout);
        core.Stop();
    }
    return status;
}

// `rate` stream events a second of 100 B to 20 KB, every 10th retained for
// 50 ms, for the warm-up and then the measured minutes. Under emulation the
// emulator's own memory grows too, so the bare program runs beside the
// core under the same emulator, sampled the same way: the core's growth is
// what it adds to that.
std::string SoakName(const MemoryPlan &plan, double rate) {
    char name[64];
    std::snprintf(name, sizeof name, "soak %g+%g min, %s ev/s", plan.warmupMinutes, plan.soakMinutes,
                  Thousands(Scaled(static_cast<uint64_t>(rate))).c_str());
    return name;
}

int RunSoak(const MemoryPlan &plan, double rate) {
    const uint32_t source = 0x00110000u, sink = 0x00120000u;
    const uint64_t perSecond = Scaled(static_cast<uint64_t>(rate));
    Core core;
    if (!core.Start({{"src", "source", source}, {"sink", "sink", sink, "retain_every=10\nretain_ms=50\n"}}))
        return 1;
    const bool emulated = !Emulator().empty();
    harness::ParentSim bare;
    if (emulated && !StartBare(&bare)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = ResidentMiB(core.Pid());
    const double seconds = (plan.warmupMinutes + plan.soakMinutes) * 60;
    core.Send(source, kGo, "v " + std::to_string(static_cast<long>(seconds)) + " " + std::to_string(perSecond));
    std::this_thread::sleep_for(std::chrono::duration<double>(plan.warmupMinutes * 60));
    const double warm = ResidentMiB(core.Pid()), bareWarm = emulated ? ResidentMiB(bare.pid()) : NAN;
    Trend coreTrend, bareTrend;
    const double begin = bench::Now(), end = begin + plan.soakMinutes * 60;
    while (bench::Now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double t = (bench::Now() - begin) / 3600;
        coreTrend.Add(t, ResidentMiB(core.Pid()));
        if (emulated) bareTrend.Add(t, ResidentMiB(bare.pid()));
    }
    const double last = ResidentMiB(core.Pid());
    std::string text;
    core.AwaitReport("DVRB mark", 120, &text);
    const double growth = coreTrend.PerHour() - (emulated ? bareTrend.PerHour() : 0);
    const double top = std::max(warm, coreTrend.Top());
    const bool ok = growth < 0.5 && top - idle <= 8.0;
    std::printf("%-36s %9.1f %9.1f %11.1f %9.1f %7.2f  %s (%.1f -> %.1f MiB, %+.2f MiB/hour)\n",
                SoakName(plan, rate).c_str(), idle, top, last, last - idle, last / idle, ok ? "ok" : "MISS", warm, last,
                coreTrend.PerHour());
    if (emulated) {
        std::printf("%-36s bare program under the emulator: %.1f -> %.1f MiB, %+.2f MiB/hour; core - bare %+.2f MiB/hour\n",
                    "", bareWarm, ResidentMiB(bare.pid()), bareTrend.PerHour(), growth);
        bare.signal(SIGTERM);
        int exitStatus;
        bare.waitExit(10000, &exitStatus);
    }
    std::fflush(stdout);
    core.Stop();
    return ok ? 0 : 1;
}

int RunMemory(const MemoryPlan &plan) {
    int status = RunBursts(plan);
    status |= RunStuck(plan);
    status |= RunRetained(plan);
    bool header = false;
    for (double rate : plan.soakRates) {
        if (plan.soakMinutes <= 0 || !plan.Wants(SoakName(plan, rate))) continue;
        if (!header) {
            std::printf("\n%-36s %9s %9s %11s %9s %7s  %s\n", "soak, one rate after the other", "idle MiB",
                        "top MiB", "last MiB", "over idle", "ratio", "target");
            header = true;
        }
        status |= RunSoak(plan, rate);
    }
    std::printf("targets: bursts 10 s after the drain within 8 MiB of idle, a throttled burst accepted again within 10 s;\n"
                "         stuck consumer peak <= idle + %.0f MiB limit + 8 MiB, every accepted event delivered;\n"
                "         retained tenth 10 s after the drain <= idle + 8 MiB + 2 x held payload bytes, none changed;\n"
                "         soak grows < 0.5 MiB/hour%s and stays within 8 MiB of idle\n",
                kQueueLimitMiB, Emulator().empty() ? "" : " more than the bare program under the emulator");
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Plan plan;
    bool throughput = true, lifecycle = true, memory = false;
    double idle = 0;
    MemoryPlan memoryPlan;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--reps") plan.reps = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--scale") g_scale = std::atof(value().c_str());
        else if (arg == "--only") plan.only = value();
        else if (arg == "--no-lifecycle") lifecycle = false;
        else if (arg == "--no-throughput") throughput = false;
        else if (arg == "--no-latency") plan.latency = false;
        else if (arg == "--core") g_core = value();
        else if (arg == "--baseline") g_baseline = value();
        else if (arg == "--baseline-label") g_baselineLabel = value();
        else if (arg == "--baseline-target") g_baselineTarget = std::atof(value().c_str());
        else if (arg == "--memory") memory = true;
        else if (arg == "--idle") idle = std::atof(value().c_str());
        else if (arg == "--soak") {
            const std::string v = value();
            if (std::sscanf(v.c_str(), "%lf,%lf", &memoryPlan.warmupMinutes, &memoryPlan.soakMinutes) != 2) {
                std::fprintf(stderr, "--soak needs WARMUP,MINUTES\n");
                return 2;
            }
        } else if (arg == "--soak-rates") {
            std::istringstream list(value());
            memoryPlan.soakRates.clear();
            for (std::string rate; std::getline(list, rate, ',');) memoryPlan.soakRates.push_back(std::atof(rate.c_str()));
            if (memoryPlan.soakRates.empty() ||
                std::any_of(memoryPlan.soakRates.begin(), memoryPlan.soakRates.end(), [](double r) { return !(r > 0); })) {
                std::fprintf(stderr, "--soak-rates needs a list of events a second, e.g. 3000,20000\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--reps N] [--scale F] [--only SUBSTRING] [--no-lifecycle] [--no-throughput] [--no-latency]"
                         " [--core PATH] [--baseline PATH [--baseline-label TEXT] [--baseline-target F]] [--memory [--soak WARMUP,MINUTES] [--soak-rates LIST]] [--idle SECONDS]\n",
                         argv[0]);
            return arg == "--help" ? 0 : 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("dvrcore benchmark: %d repetitions, scale %.3g, core %s\n", plan.reps, g_scale, g_core.c_str());
    std::fflush(stdout);
    int status = 0;
    if (memory) {
        memoryPlan.only = plan.only;
        return RunMemory(memoryPlan);
    }
    if (idle > 0) return RunIdle(idle);
    if (throughput) status |= RunThroughput(plan);
    if (lifecycle && plan.only.empty()) status |= RunLifecycle(plan);
    return status;
}

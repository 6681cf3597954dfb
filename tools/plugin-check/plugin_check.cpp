// plugin_check.cpp - dvr-plugin-check, a tool for plugin authors.
//
//   dvr-plugin-check [--timeout SECONDS] LIBRARY.so
//     opens the library as the core does, calls Load with this tool's own
//     FlatPluginEvent, decodes the reply, warns about what will not work as
//     meant, then runs Open / Close / Unload with the worker and reader
//     threads the core would start, in a child process.
//   dvr-plugin-check [--timeout SECONDS] DIRECTORY
//     the load plan of a core executable's directory: every candidate in
//     load order, what Load makes of each (each Load in a child process of
//     its own), the plugin list with its front and the close order.
//
// The rules copied from the core are marked "core rule" below; keep them in
// step with src/pluginhost/loader.cpp, threads.cpp and shutdown.cpp.
#include "plugin_abi.h"
#include "pluginhost/discovery.h"
#include "pluginhost/ioctl_record.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// ---- Output -------------------------------------------------------------

// Plugin threads raise events while the main thread reports; every line is
// printed whole under this lock.
std::mutex g_outputLock;

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string SignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
    }
}

// ---- Names of class and type bits (as plugin_abi.h names them) -----------

struct BitName {
    uint32_t bit;
    const char *name;
};

// Routing bits of the class word; entry i of eventMasks is selected by
// kMaskClass[i] (core rule: bit 1 << i for i = 0..7, 0x400 for entry 8).
const BitName kClassBits[] = {
    {DVR_CLASS_STREAM, "STREAM"}, {DVR_CLASS_ROUTE1, "ROUTE1"}, {DVR_CLASS_MEMORY_STATUS, "MEMORY_STATUS"},
    {DVR_CLASS_ROUTE3, "ROUTE3"}, {DVR_CLASS_ROUTE4, "ROUTE4"}, {DVR_CLASS_ROUTE5, "ROUTE5"},
    {DVR_CLASS_LOG, "LOG"},       {DVR_CLASS_ROUTE7, "ROUTE7"}, {DVR_CLASS_CONFIG, "CONFIG"},
    {DVR_CLASS_ROUTE8, "ROUTE8"}};
const uint32_t kMaskClass[9] = {DVR_CLASS_ROUTE0, DVR_CLASS_ROUTE1, DVR_CLASS_ROUTE2, DVR_CLASS_ROUTE3, DVR_CLASS_ROUTE4,
                                DVR_CLASS_ROUTE5, DVR_CLASS_LOG,    DVR_CLASS_ROUTE7, DVR_CLASS_ROUTE8};
const BitName kTypeBits[] = {{DVR_TYPE_TEXT, "TEXT"}, {DVR_TYPE_XML, "XML"}, {DVR_TYPE_CORE, "CORE"}};

// "NAME|NAME|0x..." for the named bits and the rest in hex; "none" for 0.
template <size_t N>
std::string BitNames(uint32_t value, const BitName (&names)[N]) {
    if (value == 0) return "none";
    std::string text;
    uint32_t rest = value;
    for (const BitName &b : names)
        if (value & b.bit) {
            text += (text.empty() ? "" : "|") + std::string(b.name);
            rest &= ~b.bit;
        }
    if (rest) text += (text.empty() ? "" : "|") + Hex(rest);
    return text;
}

std::string ClassName(uint32_t eventClass) {
    // Special values are compared with the whole word.
    if (eventClass == DVR_CLASS_RELEASE) return "RELEASE";
    if (eventClass == DVR_CLASS_PARENT_MESSAGE) return "PARENT_MESSAGE";
    if (eventClass == DVR_CLASS_CANCEL) return "CANCEL";
    return BitNames(eventClass, kClassBits);
}

std::string MaskClassName(int entry) { return ClassName(kMaskClass[entry]); }

// ---- The callback the plugins get ------------------------------------------

constexpr unsigned kEventsShown = 100;
std::atomic<unsigned> g_events{0};
const char *g_eventIndent = "  ";

std::string PrintableText(const void *payload, uint32_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(payload);
    std::string text;
    for (uint32_t i = 0; p && i < length && p[i]; ++i) {
        if (text.size() >= 300) {
            text += "...";
            break;
        }
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\' && p[i] != '"') {
            text += static_cast<char>(p[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", p[i]);
            text += escaped;
        }
    }
    return text;
}

}  // namespace

// The tool stands in for the core: plugins that look FlatPluginEvent up by
// name find this one, and Load hands it over in eventCallback. Every event
// is reported and accepted (result 0); a message to the parent hands its
// buffer over, so it is freed here as the core would after sending it.
extern "C" int32_t FlatPluginEvent(const _EventParmsIn *in, _EventParmsOut *out) {
    if (!in) {
        Say("%swarning: FlatPluginEvent called without an event record", g_eventIndent);
        return 0;
    }
    const unsigned number = ++g_events;
    if (number <= kEventsShown) {
        std::string line = "event: class " + Hex(in->eventClass) + " (" + ClassName(in->eventClass) + ") type " +
                           Hex(in->eventType) + " (" + BitNames(in->eventType, kTypeBits) + ") source " +
                           Hex(in->sourceId) + " length " + std::to_string(in->payloadLength);
        if (in->requestId) line += " request " + std::to_string(in->requestId);
        if ((in->eventClass & DVR_CLASS_LOG) && (in->eventType & DVR_TYPE_TEXT))
            line += " level " + std::to_string(in->level) + " text \"" +
                    PrintableText(in->payload, in->payloadLength) + "\"";
        if (in->eventClass == DVR_CLASS_PARENT_MESSAGE) line += " (buffer taken over and freed)";
        if (in->eventClass == DVR_CLASS_RELEASE) line += " (release accepted)";
        Say("%s%s", g_eventIndent, line.c_str());
    } else if (number == kEventsShown + 1) {
        Say("%s(further events are counted, not shown)", g_eventIndent);
    }
    if (in->eventClass == DVR_CLASS_PARENT_MESSAGE) std::free(in->payload);
    if (out) out->result = DVR_RESULT_OK;
    return 0;
}

namespace {

// ---- Loading, as the core does it -------------------------------------------

const char *const kEntryNames[8] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
enum Entry { kLoad, kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl };

struct Library {
    void *handle = nullptr;
    void *entries[8] = {};
    std::string openError;  // the loader's text when handle is null
};

// Core rule: dlopen with RTLD_NOW, the loader's text on failure, then each
// entry point looked up by its exact name.
Library OpenLibrary(const std::string &path) {
    Library library;
    dlerror();
    library.handle = dlopen(path.c_str(), RTLD_NOW);
    if (!library.handle) {
        const char *reason = dlerror();
        library.openError = reason ? reason : "unknown error";
        return library;
    }
    for (int i = 0; i < 8; ++i) library.entries[i] = dlsym(library.handle, kEntryNames[i]);
    return library;
}

template <typename T>
T EntryPoint(const Library &library, Entry entry) {
    return reinterpret_cast<T>(library.entries[entry]);
}

// Core rule: the records of Load, zeroed, headers set, the callback handed in.
int32_t CallLoad(const Library &library, _LoadParmsOut &out) {
    _LoadParmsIn in{};
    in.size = sizeof(_LoadParmsIn);
    in.version = DVR_LOAD_IN_VERSION;
    static int coreHandle;  // opaque to the plugin; any stable address
    in.coreHandle = &coreHandle;
    in.eventCallback = FlatPluginEvent;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof(_LoadParmsOut);
    out.version = DVR_RECORD_VERSION;
    return EntryPoint<PluginLoadFn>(library, kLoad)(&in, &out);
}

// What Load's reply and the exported entry points mean for the author, as
// warnings (the plugin loads) and refusals (it does not).
struct Findings {
    std::vector<std::string> warnings;
    std::vector<std::string> refusals;
};

Findings Judge(int32_t result, const _LoadParmsOut &out, const bool exported[8]) {
    Findings f;
    if (result != 0 || out.error != 0)
        f.refusals.push_back("Load returned " + std::to_string(result) + " error " + std::to_string(out.error) +
                             ": the core refuses the plugin");
    // Core rule: the core registers its own identifier before any plugin, so
    // a plugin with it is refused as already loaded.
    if (out.pluginId == DVR_SOURCE_CORE)
        f.refusals.push_back("identifier 0x80000000 is the core's own source identifier: the core refuses the "
                             "plugin as already loaded");
    if (out.pluginId == DVR_SOURCE_REQUEST)
        f.warnings.push_back("identifier 0x00000000 is the source of requests: events raised with it as source are "
                             "taken for requests");
    if (out.pluginId == DVR_PLUGIN_ID_FRONT)
        f.warnings.push_back("identifier 0x00060000 is the front identifier: the plugin is placed first in the "
                             "plugin list, ahead of the load order");
    if (out.pluginId == DVR_PLUGIN_ID_RESIDENT)
        f.warnings.push_back("identifier 0x00470000 is the resident identifier: the library is never closed at "
                             "unload");
    if (out.provideWorker && !exported[kIoctl])
        f.warnings.push_back("provideWorker is set but IOCTL is not exported: no worker thread is started");
    if (out.asyncReader && !exported[kRead])
        f.warnings.push_back("asyncReader is set but Read is not exported: no reader thread is started and "
                             "requests are not served");
    if (out.writeEvents && !exported[kWrite])
        f.warnings.push_back("writeEvents is set but Write is not exported: no events are delivered");
    return f;
}

// ---- Child processes ----------------------------------------------------------

int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What the child of the library check is doing, in memory shared with the
// parent, so that a crash or a hung call can be named.
enum Stage { kStarting, kInDlopen, kInLoad, kInOpen, kInClose, kWaitingForThreads, kInUnload, kInDlclose, kFinished };
const char *const kStageNames[] = {"start", "dlopen", "Load", "Open", "Close", "the wait for the threads",
                                   "Unload", "dlclose", "the end"};

struct SharedState {
    std::atomic<int> stage;
    std::atomic<int32_t> sinceMs;  // relative to the parent's base time
};

SharedState *g_shared = nullptr;
int64_t g_baseMs = 0;

void EnterStage(Stage stage) {
    if (!g_shared) return;
    g_shared->sinceMs = static_cast<int32_t>(NowMs() - g_baseMs);
    g_shared->stage = stage;
}

// In a child: default actions for the fatal signals (a sanitizer runtime may
// have installed handlers), so the parent sees the signal itself.
void DefaultFatalSignals() {
    for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(fatal, SIG_DFL);
}

// ---- Library mode -----------------------------------------------------------

// A worker or reader thread: runs one entry point call, notes its return.
class PluginThread {
public:
    template <typename F>
    void Start(F call) {
        started_ = true;
        thread_ = std::thread([this, call] {
            call();
            std::lock_guard<std::mutex> lock(mutex_);
            returned_ = true;
            condition_.notify_all();
        });
    }
    bool Started() const { return started_; }
    // True when the call has returned by the deadline; the thread is then joined.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!condition_.wait_until(lock, deadline, [this] { return returned_; })) return false;
        lock.unlock();
        thread_.join();
        return true;
    }

private:
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool returned_ = false;
    std::thread thread_;
};

// The whole library check; runs in the child. Returns the exit status.
int CheckLibraryInChild(const std::string &path, double timeoutSeconds) {
    int errors = 0, warnings = 0;
    auto error = [&errors](const std::string &text) {
        ++errors;
        Say("error: %s", text.c_str());
    };
    auto warning = [&warnings](const std::string &text) {
        ++warnings;
        Say("warning: %s", text.c_str());
    };
    auto summary = [&]() {
        Say("summary: %d error%s, %d warning%s, %u event%s raised", errors, errors == 1 ? "" : "s", warnings,
            warnings == 1 ? "" : "s", g_events.load(), g_events.load() == 1 ? "" : "s");
        return errors ? kExitError : kExitOk;
    };

    Say("library: %s", path.c_str());
    EnterStage(kInDlopen);
    const Library library = OpenLibrary(path);
    if (!library.handle) {
        error("cannot be opened: " + library.openError);
        return summary();
    }
    std::string exported, missing;
    bool has[8];
    for (int i = 0; i < 8; ++i) {
        has[i] = library.entries[i] != nullptr;
        std::string &list = has[i] ? exported : missing;
        list += (list.empty() ? "" : " ") + std::string(kEntryNames[i]);
    }
    Say("entry points exported: %s", exported.empty() ? "none" : exported.c_str());
    Say("entry points not exported: %s", missing.empty() ? "none" : missing.c_str());
    if (has[kSeek]) Say("note: Seek is exported but the core never calls it");
    if (!has[kLoad]) {
        error("no Load entry point: the core refuses the library (missing symbol)");
        return summary();
    }

    Say("calling Load");
    EnterStage(kInLoad);
    _LoadParmsOut out;
    const int32_t result = CallLoad(library, out);
    EnterStage(kStarting);
    Say("Load reply:");
    Say("  identifier: %s", Hex(out.pluginId).c_str());
    for (int i = 0; i < 9; ++i)
        Say("  eventMasks[%d] (class %s %s): %s %s", i, Hex(kMaskClass[i]).c_str(), MaskClassName(i).c_str(),
            Hex(out.eventMasks[i]).c_str(), BitNames(out.eventMasks[i], kTypeBits).c_str());
    Say("  provideWorker: %s", out.provideWorker ? "yes" : "no");
    Say("  asyncReader: %s", out.asyncReader ? "yes" : "no");
    Say("  writeEvents: %s", out.writeEvents ? "yes" : "no");
    Say("  close-order key (eventMasks[5]): %s", Hex(out.eventMasks[5]).c_str());
    Say("  result: %d", static_cast<int>(result));
    Say("  error: %d", static_cast<int>(out.error));

    const Findings findings = Judge(result, out, has);
    for (const std::string &w : findings.warnings) warning(w);
    if (!findings.refusals.empty()) {
        for (const std::string &r : findings.refusals) error("refused: " + r);
        return summary();  // the core closes such a library without Unload
    }

    // Core rule: the worker thread runs IOCTL code 1 right after Load.
    Say("round trip:");
    PluginThread worker, reader;
    if (out.provideWorker && has[kIoctl]) {
        const PluginIoctlFn ioctl = EntryPoint<PluginIoctlFn>(library, kIoctl);
        worker.Start([ioctl] {
            _IoctlParmsIn in;
            _IoctlParmsOut reply;
            PrepareIoctl(in, reply, DVR_IOCTL_WORKER, nullptr, 0, false);
            ioctl(&in, &reply);
        });
        Say("  worker thread started (IOCTL code 1)");
    }

    if (has[kOpen]) {
        _OpenParmsIn in{};
        in.size = sizeof(_OpenParmsIn);
        in.version = DVR_RECORD_VERSION;
        _OpenParmsOut reply{};
        reply.size = sizeof(_OpenParmsOut);
        reply.version = DVR_RECORD_VERSION;
        Say("  calling Open");
        EnterStage(kInOpen);
        const int32_t openResult = EntryPoint<PluginOpenFn>(library, kOpen)(&in, &reply);
        EnterStage(kStarting);
        Say("  Open returned %d", static_cast<int>(openResult));
        if (openResult != 0)
            warning("Open returned " + std::to_string(openResult) +
                    ": the core only publishes it as OpenCode and carries on");
    } else {
        Say("  Open not exported: not called");
    }

    // Core rule: the reader thread runs Read once after Open, with an empty
    // request (no data, request 0, the read flag set).
    if (out.asyncReader && has[kRead]) {
        const PluginReadFn read = EntryPoint<PluginReadFn>(library, kRead);
        reader.Start([read] {
            _ReadParmsIn in{};
            in.size = sizeof(_ReadParmsIn);
            in.version = DVR_RECORD_VERSION;
            in.isRead = 1;
            _ReadParmsOut reply{};
            reply.size = sizeof(_ReadParmsOut);
            reply.version = DVR_RECORD_VERSION;
            read(&in, &reply);
        });
        Say("  reader thread started (Read)");
    }

    if (has[kClose]) {
        _CloseParmsIn in{};
        in.size = sizeof(_CloseParmsIn);
        in.version = DVR_RECORD_VERSION;
        _CloseParmsOut reply{};
        reply.size = sizeof(_CloseParmsOut);
        reply.version = DVR_RECORD_VERSION;
        Say("  calling Close");
        EnterStage(kInClose);
        const int32_t closeResult = EntryPoint<PluginCloseFn>(library, kClose)(&in, &reply);
        EnterStage(kStarting);
        Say("  Close returned %d error %d", static_cast<int>(closeResult), static_cast<int>(reply.error));
        if (closeResult != 0 || reply.error != 0)
            warning("Close failed: the core logs \"close returned " + std::to_string(closeResult) + " error " +
                    std::to_string(reply.error) + "\" and carries on");
    } else {
        Say("  Close not exported: not called");
    }

    // Core rule: both threads are joined after Close, before Unload.
    EnterStage(kWaitingForThreads);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000.0));
    bool hung = false;
    struct {
        PluginThread *thread;
        const char *what;
    } const threads[] = {{&reader, "the reader thread (Read)"}, {&worker, "the worker thread (IOCTL code 1)"}};
    for (const auto &t : threads) {
        if (!t.thread->Started()) continue;
        if (t.thread->WaitUntil(deadline)) {
            Say("  %s returned after Close", t.what);
        } else {
            hung = true;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
            error(std::string(t.what) + " did not return within " + seconds +
                  " seconds after Close: the core would wait for it forever at shutdown");
        }
    }
    if (hung) {
        summary();
        std::fflush(stdout);
        _exit(kExitError);  // the thread still runs plugin code: no join, no Unload
    }

    if (has[kUnload]) {
        _UnloadParmsIn in{};
        in.size = sizeof(_UnloadParmsIn);
        in.version = DVR_RECORD_VERSION;
        _UnloadParmsOut reply{};
        reply.size = sizeof(_UnloadParmsOut);
        reply.version = DVR_RECORD_VERSION;
        Say("  calling Unload");
        EnterStage(kInUnload);
        const int32_t unloadResult = EntryPoint<PluginUnloadFn>(library, kUnload)(&in, &reply);
        EnterStage(kStarting);
        Say("  Unload returned %d error %d", static_cast<int>(unloadResult), static_cast<int>(reply.error));
        if (unloadResult != 0 || reply.error != 0)
            warning("Unload failed: the core logs \"unload returned " + std::to_string(unloadResult) + " error " +
                    std::to_string(reply.error) + "\" and carries on");
    } else {
        Say("  Unload not exported: not called");
    }

    // Core rule: the resident identifier's library stays loaded.
    if (out.pluginId == DVR_PLUGIN_ID_RESIDENT) {
        Say("  library left loaded (resident identifier)");
    } else {
        EnterStage(kInDlclose);
        dlclose(library.handle);
        EnterStage(kStarting);
        Say("  library closed");
    }
    EnterStage(kFinished);
    return summary();
}

// Runs `child` in a forked process; the parent reports a crash, or a call
// of the main thread that does not return within the limit (the child is
// then killed). Returns the exit status to use.
template <typename F>
int RunInChild(double timeoutSeconds, F child) {
    void *memory = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "dvr-plugin-check: mmap: %s\n", std::strerror(errno));
        return kExitError;
    }
    g_shared = new (memory) SharedState();
    g_shared->stage = kStarting;
    g_shared->sinceMs = 0;
    g_baseMs = NowMs();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "dvr-plugin-check: fork: %s\n", std::strerror(errno));
        return kExitError;
    }
    if (pid == 0) {
        DefaultFatalSignals();
        const int status = child();
        std::fflush(stdout);
        _exit(status);
    }
    const int64_t limitMs = static_cast<int64_t>(timeoutSeconds * 1000.0);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            std::fprintf(stderr, "dvr-plugin-check: waitpid: %s\n", std::strerror(errno));
            return kExitError;
        }
        const int stage = g_shared->stage;
        const bool mainCall = stage != kStarting && stage != kWaitingForThreads && stage != kFinished;
        if (mainCall && NowMs() - g_baseMs - g_shared->sinceMs > limitMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
            Say("error: %s did not return within %s seconds", kStageNames[stage], seconds);
            return kExitError;
        }
        usleep(10 * 1000);
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        Say("error: the plugin crashed with %s (signal %d) during %s", SignalName(signal).c_str(), signal,
            kStageNames[g_shared->stage.load()]);
        return kExitError;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitError;
}

// ---- Directory mode -------------------------------------------------------------

// What one Load in a child reports back through a pipe; one write.
struct LoadReport {
    enum Kind : int32_t { kOpened, kCannotOpen, kNoLoad } kind;
    int32_t result;
    _LoadParmsOut out;
    uint8_t exported[8];
    char text[2048];
};

struct Candidate {
    fs::path path;
    std::string fileName;
    bool loaded = false;
    _LoadParmsOut out{};
};

// Loads one candidate in a child; fills `report` or returns why it could not.
std::string LoadInChild(const fs::path &path, double timeoutSeconds, LoadReport &report) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::string("pipe failed: ") + std::strerror(errno);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return std::string("fork failed: ") + std::strerror(errno);
    }
    if (pid == 0) {
        close(pipeFds[0]);
        DefaultFatalSignals();
        LoadReport r;
        std::memset(&r, 0, sizeof r);
        const Library library = OpenLibrary(path.string());
        if (!library.handle) {
            r.kind = LoadReport::kCannotOpen;
            std::snprintf(r.text, sizeof r.text, "%s", library.openError.c_str());
        } else {
            for (int i = 0; i < 8; ++i) r.exported[i] = library.entries[i] != nullptr;
            if (!library.entries[kLoad]) {
                r.kind = LoadReport::kNoLoad;
            } else {
                r.kind = LoadReport::kOpened;
                r.result = CallLoad(library, r.out);
            }
        }
        std::fflush(stdout);
        const ssize_t written = write(pipeFds[1], &r, sizeof r);
        _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(pipeFds[1]);
    size_t got = 0;
    char *into = reinterpret_cast<char *>(&report);
    const auto deadline = NowMs() + static_cast<int64_t>(timeoutSeconds * 1000.0);
    bool timedOut = false;
    while (got < sizeof report) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(pipeFds[0], into + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(pipeFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
    if (timedOut) return std::string("Load did not return within ") + seconds + " seconds";
    if (WIFSIGNALED(status))
        return "crashed with " + SignalName(WTERMSIG(status)) + " (signal " + std::to_string(WTERMSIG(status)) +
               ") while opening or loading";
    if (got != sizeof report) return "the check of this library ended without a report";
    return std::string();
}

int CheckDirectory(const fs::path &given, double timeoutSeconds) {
    boost::system::error_code error;
    // The core finds its directories beside its canonical path.
    fs::path base = fs::canonical(given, error);
    if (error) base = fs::absolute(given);
    const bool hasPlugins = fs::is_directory(base / "plugins", error);
    const bool hasProtected = fs::is_directory(base / "protected-plugins", error);
    Say("core directory: %s", base.string().c_str());
    if (!hasPlugins && !hasProtected) {
        Say("error: neither plugins/ nor protected-plugins/ is here: give the directory of the core executable");
        return kExitError;
    }
    std::vector<fs::path> paths;
    FindPluginFiles(base / "plugins", ".so", paths);
    FindPluginFiles(base / "protected-plugins", ".so", paths);
    std::sort(paths.begin(), paths.end(), LoadOrderLess);

    Say("candidates in load order: %zu", paths.size());
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < paths.size(); ++i) {
        Candidate c;
        c.path = paths[i];
        c.fileName = paths[i].filename().string();
        candidates.push_back(c);
        Say("  %zu. %s", i + 1, paths[i].string().c_str());
    }

    Say("loading:");
    g_eventIndent = "       ";
    int refused = 0, warnings = 0;
    // Core rule: the core's own identifier is taken before any plugin loads.
    std::map<uint32_t, std::string> taken{{DVR_SOURCE_CORE, "the core's own"}};
    std::vector<size_t> list;  // indices into candidates, plugin list order
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate &c = candidates[i];
        LoadReport report;
        std::memset(&report, 0, sizeof report);
        const std::string failure = LoadInChild(c.path, timeoutSeconds, report);
        std::string verdict;
        std::vector<std::string> notes;
        if (!failure.empty()) {
            verdict = "refused: " + failure;
        } else if (report.kind == LoadReport::kCannotOpen) {
            verdict = std::string("refused: cannot be opened: ") + report.text;
        } else if (report.kind == LoadReport::kNoLoad) {
            verdict = "refused: no Load entry point (missing symbol)";
        } else if (report.result != 0 || report.out.error != 0) {
            verdict = "refused: Load returned " + std::to_string(report.result) + " error " +
                      std::to_string(report.out.error);
        } else if (taken.count(report.out.pluginId)) {
            verdict = "refused: identifier " + Hex(report.out.pluginId) + " already loaded (" +
                      taken[report.out.pluginId] + ")";
        } else {
            c.loaded = true;
            c.out = report.out;
            taken[c.out.pluginId] = c.fileName;
            verdict = "loaded, identifier " + Hex(c.out.pluginId) + ", close-order key " + Hex(c.out.eventMasks[5]);
            bool exported[8];
            for (int e = 0; e < 8; ++e) exported[e] = report.exported[e] != 0;
            notes = Judge(report.result, report.out, exported).warnings;
            // Core rule: the front identifier goes to the front of the list.
            if (c.out.pluginId == DVR_PLUGIN_ID_FRONT) list.insert(list.begin(), i);
            else list.push_back(i);
        }
        if (!c.loaded) ++refused;
        Say("  %zu. %s: %s", i + 1, c.fileName.c_str(), verdict.c_str());
        for (const std::string &n : notes) {
            ++warnings;
            Say("       warning: %s", n.c_str());
        }
    }

    Say("plugin list: %zu", list.size());
    for (size_t n = 0; n < list.size(); ++n)
        Say("  %zu. %s %s", n + 1, candidates[list[n]].fileName.c_str(), Hex(candidates[list[n]].out.pluginId).c_str());
    bool front = false;
    for (size_t index : list)
        if (candidates[index].out.pluginId == DVR_PLUGIN_ID_FRONT) {
            Say("front: %s (front identifier 0x00060000)", candidates[index].fileName.c_str());
            front = true;
        }
    if (!front) Say("front: none has the front identifier 0x00060000");

    // Core rule (ClosePlugins): largest eventMasks[5] closes first. Equal keys
    // are shown in list order; the core does not promise an order for them.
    std::vector<size_t> closeOrder = list;
    std::stable_sort(closeOrder.begin(), closeOrder.end(), [&candidates](size_t a, size_t b) {
        return candidates[a].out.eventMasks[5] > candidates[b].out.eventMasks[5];
    });
    Say("close order (largest eventMasks[5] first):");
    for (size_t n = 0; n < closeOrder.size(); ++n)
        Say("  %zu. %s key %s", n + 1, candidates[closeOrder[n]].fileName.c_str(),
            Hex(candidates[closeOrder[n]].out.eventMasks[5]).c_str());
    Say("summary: %zu loaded, %d refused, %d warning%s", list.size(), refused, warnings, warnings == 1 ? "" : "s");
    return refused ? kExitError : kExitOk;
}

// ---- Command line ---------------------------------------------------------------

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: dvr-plugin-check [--timeout SECONDS] LIBRARY.so\n"
                 "       dvr-plugin-check [--timeout SECONDS] DIRECTORY\n"
                 "       dvr-plugin-check --help\n"
                 "\n"
                 "Checks dvrcore plugins the way the core loads and runs them.\n"
                 "\n"
                 "LIBRARY.so   one plugin library: opens it (dlopen RTLD_NOW), lists the entry\n"
                 "             points it exports, calls Load with this tool's FlatPluginEvent\n"
                 "             (which prints and accepts every event the plugin raises),\n"
                 "             decodes the reply (identifier, the nine masks, the flags, the\n"
                 "             close-order key eventMasks[5], result and error), warns about\n"
                 "             special identifiers and flags without their entry point, then\n"
                 "             runs Open, Close and Unload with the worker thread (IOCTL code 1\n"
                 "             right after Load) and the reader thread (Read after Open) the\n"
                 "             core would start, and checks that both return after Close.\n"
                 "             The check runs in a child process, so a crash is reported.\n"
                 "DIRECTORY    a core executable's directory: the load plan of plugins/ and\n"
                 "             protected-plugins/: every candidate in load order, loaded with\n"
                 "             its identifier or refused and why, the plugin list and its\n"
                 "             front, and the close order. Runs nothing but each Load, each\n"
                 "             in a child process of its own.\n"
                 "\n"
                 "--timeout SECONDS   how long a call or a thread may take to return (default 5)\n"
                 "\n"
                 "Exit status: 0 success (warnings only); 1 an error (library cannot be opened,\n"
                 "no Load, Load refused, a thread or call that does not return, a crash; in\n"
                 "directory mode any refused candidate); 2 bad usage.\n");
}

int BadUsage(const std::string &text) {
    std::fprintf(stderr, "dvr-plugin-check: %s\n", text.c_str());
    Usage(stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    double timeoutSeconds = 5.0;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitOk;
        }
        if (arg == "--timeout") {
            if (i + 1 >= argc) return BadUsage("--timeout needs a number of seconds");
            char *end = nullptr;
            errno = 0;
            timeoutSeconds = std::strtod(argv[++i], &end);
            if (errno || end == argv[i] || *end || !(timeoutSeconds > 0) || timeoutSeconds > 86400)
                return BadUsage(std::string("bad --timeout value '") + argv[i] + "'");
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') return BadUsage("unknown option '" + arg + "'");
        if (!target.empty()) return BadUsage("one library or directory only");
        target = arg;
    }
    if (target.empty()) return BadUsage("no library or directory given");

    boost::system::error_code error;
    if (fs::is_directory(target, error)) return CheckDirectory(target, timeoutSeconds);
    // The core opens plugins by path, never through the loader's search.
    const std::string path = target.find('/') == std::string::npos ? "./" + target : target;
    return RunInChild(timeoutSeconds, [&path, timeoutSeconds] { return CheckLibraryInChild(path, timeoutSeconds); });
}

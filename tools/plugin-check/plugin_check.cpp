// plugin_check.cpp - dvr-plugin-check, a tool for plugin authors.
//
//   dvr-plugin-check [OPTIONS] LIBRARY.so
//     opens the library as the core does, calls Load with this tool's own
//     FlatPluginEvent, decodes the reply (each mask in words), warns about
//     what will not work as meant, then runs Open, a dry run of Write and
//     IOCTL code 4, Close and Unload with the worker and reader threads the
//     core would start, in a child process.
//   dvr-plugin-check [OPTIONS] DIRECTORY
//     the load plan of a core executable's directory: every candidate in
//     load order and the files that are none, what Load makes of each (each
//     Load in a child process of its own), the plugin list with its front
//     and the close order.
// A library built for another architecture is checked by the checker built
// for that one, run under an emulator (--emulator).
//
// The rules copied from the core are marked "core rule" below; keep them in
// step with src/pluginhost/loader.cpp, threads.cpp, shutdown.cpp,
// src/eventbus/delivery.cpp and src/parentlink/reader.cpp and writer.cpp
// (the routing rule itself is in routing_words.cpp).
#include "plugin_abi.h"
#include "video_stream.h"
#include "pluginhost/discovery.h"
#include "pluginhost/ioctl_record.h"

#include "elf_file.h"
#include "json_text.h"
#include "routing_words.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace plugincheck;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// ---- Options ----------------------------------------------------------------

// Set once by main before any child process or thread starts; read-only after.
struct Options {
    double timeoutSeconds = 5.0;
    bool strict = false;  // warnings fail the check
    bool json = false;    // one JSON object on standard output instead of the text report
    uint32_t packetCommand = 1;
    std::string packetText = "dvr-plugin-check: a sample control packet";
    std::vector<std::string> emulator;  // command words; empty: none
    std::string checker;                // the checker to run under the emulator
    bool video = false;                 // the Write dry run sends a video unit first
    std::string workdir;                // where Load runs; empty: see WorkingDirectory()
    std::string target;
    std::vector<std::string> forwarded;  // the arguments without --emulator and --checker
};
Options g_options;

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// ---- Output -------------------------------------------------------------------

// Plugin threads raise events while the main thread reports; every line and
// every JSON piece is written whole under this lock.
std::mutex g_outputLock;

// One line of the text report; nothing in JSON mode.
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
    if (g_options.json) return;
    std::lock_guard<std::mutex> lock(g_outputLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The JSON report of library mode is put together by the parent from
// pieces: "=name<TAB>json" sets a member, "+name<TAB>json" appends to a list.
// The child writes them to a pipe, so that what it found before a crash or a
// hang is still reported; the parent adds its own directly.
struct JsonPieces {
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;

    void Take(const std::string &line) {
        const size_t tab = line.find('\t');
        if (line.size() < 2 || tab == std::string::npos) return;
        const std::string name = line.substr(1, tab - 1), json = line.substr(tab + 1);
        if (line[0] == '=') values[name] = json;
        else if (line[0] == '+') lists[name].push_back(json);
    }
    std::string Value(const std::string &name) const {
        const auto it = values.find(name);
        return it == values.end() ? "null" : it->second;
    }
    std::string List(const std::string &name) const {
        const auto it = lists.find(name);
        return JsonArray(it == lists.end() ? std::vector<std::string>() : it->second);
    }
};
JsonPieces g_pieces;   // the parent's; guarded by g_outputLock
int g_pieceFd = -1;    // in the child of library mode: the pipe to the parent

void Piece(char op, const char *name, const std::string &json) {
    if (!g_options.json) return;
    const std::string line = op + std::string(name) + "\t" + json + "\n";
    std::lock_guard<std::mutex> lock(g_outputLock);
    if (g_pieceFd < 0) {
        g_pieces.Take(line.substr(0, line.size() - 1));
        return;
    }
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(g_pieceFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}
void SetPiece(const char *name, const std::string &json) { Piece('=', name, json); }
void AddPiece(const char *name, const std::string &json) { Piece('+', name, json); }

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

// The bytes of a text payload up to its NUL, at most `limit` of them.
std::string TextBytes(const void *payload, uint32_t length, size_t limit) {
    const char *p = static_cast<const char *>(payload);
    if (!p) return std::string();
    const void *nul = std::memchr(p, 0, length);
    const size_t end = nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : length;
    return std::string(p, std::min(end, limit));
}

// Printable ASCII as it is, every other byte (and '\\', '"') as \xHH.
std::string PrintableText(const std::string &bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

constexpr size_t kTextShown = 300;  // bytes of a text shown in the report

std::string ShownText(const void *payload, uint32_t length) {
    std::string text = PrintableText(TextBytes(payload, length, kTextShown));
    if (TextBytes(payload, length, kTextShown + 1).size() > kTextShown) text += "...";
    return text;
}

// Whether a payload is text: printable ASCII, tabs and line ends, at most
// one NUL and that at its end (a zero-terminated text).
bool IsText(const void *payload, uint32_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(payload);
    if (!p || length == 0) return false;
    const uint32_t end = p[length - 1] == 0 ? length - 1 : length;
    for (uint32_t i = 0; i < end; ++i)
        if (!((p[i] >= 0x20 && p[i] < 0x7f) || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) return false;
    return true;
}

constexpr size_t kHexShown = 16;  // bytes of a payload that is no text, shown in hex

std::string HexText(const void *payload, uint32_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(payload);
    std::string text;
    for (uint32_t i = 0; p && i < length && i < kHexShown; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", p[i]);
        text += byte;
    }
    if (length > kHexShown) text += "...";
    return text;
}

// ---- State shared with the child of library mode ------------------------------

int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What the child of the library check is doing, so that a crash or a hung
// call can be named.
enum Stage {
    kStarting, kInDlopen, kInLoad, kInOpen, kInWrite, kInPacket, kInClose, kWaitingForThreads, kInUnload, kInDlclose,
    kFinished
};
const char *const kStageNames[] = {"start", "dlopen", "Load", "Open", "Write (dry run)", "IOCTL code 4 (dry run)",
                                   "Close", "the wait for the threads", "Unload", "dlclose", "the end"};

// In memory shared by the parent and its children (MAP_SHARED), made before
// the first fork: the stage, and the counts of the report so far.
struct SharedState {
    std::atomic<int> stage;
    std::atomic<int32_t> sinceMs;  // relative to the parent's base time
    std::atomic<int> errors;
    std::atomic<int> warnings;
    std::atomic<unsigned> events;
};

SharedState *g_shared = nullptr;
int64_t g_baseMs = 0;

void EnterStage(Stage stage) {
    g_shared->sinceMs = static_cast<int32_t>(NowMs() - g_baseMs);
    g_shared->stage = stage;
}

// The moment of the round trip, for the report of a release: "during Close".
std::atomic<const char *> g_moment{"before the round trip"};

// Indent of the event lines: deeper under a candidate in directory mode.
const char *g_eventIndent = "  ";

// ---- Report items ---------------------------------------------------------------

void ReportError(const std::string &text) {
    ++g_shared->errors;
    Say("error: %s", text.c_str());
    AddPiece("errors", JsonString(text));
}

void ReportWarning(const std::string &text) {
    ++g_shared->warnings;
    Say("warning: %s", text.c_str());
    AddPiece("warnings", JsonString(text));
}

void ReportNote(const char *list, const char *prefix, const std::string &text) {
    Say("%s: %s", prefix, text.c_str());
    AddPiece(list, JsonString(text));
}

// One step of the round trip: an indented line, a member of "roundTrip".
void Step(const char *step, const std::string &text) {
    Say("  %s", text.c_str());
    AddPiece("roundTrip", JsonObject().Str("step", step).Str("text", text).Text());
}
void Step(const char *step, const std::string &text, int32_t result, int32_t error) {
    Say("  %s", text.c_str());
    AddPiece("roundTrip", JsonObject().Str("step", step).Str("text", text).Num("result", result).Num("error", error).Text());
}

int ExitStatus(int errors, int warnings) {
    return errors || (g_options.strict && warnings) ? kExitError : kExitOk;
}

std::string StrictNote() { return g_options.strict ? " (--strict: warnings fail the check)" : ""; }

template <typename N>
std::string Count(N n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The summary line of library mode; returns the exit status it stands for.
int LibrarySummary() {
    const int errors = g_shared->errors, warnings = g_shared->warnings;
    const unsigned events = g_shared->events;
    Say("summary: %s, %s, %s raised%s", Count(errors, "error").c_str(), Count(warnings, "warning").c_str(),
        Count(events, "event").c_str(), StrictNote().c_str());
    return ExitStatus(errors, warnings);
}

// The JSON report of library mode, from the pieces gathered.
void PrintLibraryJson(int exitStatus) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    const JsonPieces &p = g_pieces;
    const unsigned events = g_shared->events;
    const std::string summary = JsonObject()
                                    .Num("errors", static_cast<int64_t>(p.lists.count("errors") ? p.lists.at("errors").size() : 0))
                                    .Num("warnings", static_cast<int64_t>(p.lists.count("warnings") ? p.lists.at("warnings").size() : 0))
                                    .Num("events", events)
                                    .Bool("strict", g_options.strict)
                                    .Num("exitStatus", exitStatus)
                                    .Text();
    const std::string json = JsonObject()
                                 .Str("mode", "library")
                                 .Raw("library", p.Value("library"))
                                 .Raw("workdir", p.Value("workdir"))
                                 .Raw("exported", p.Value("exported"))
                                 .Raw("notExported", p.Value("notExported"))
                                 .Raw("mangled", p.List("mangled"))
                                 .Raw("load", p.Value("load"))
                                 .Raw("events", p.List("events"))
                                 .Num("eventsNotShown", events > 100 ? events - 100 : 0)
                                 .Raw("notes", p.List("notes"))
                                 .Raw("hints", p.List("hints"))
                                 .Raw("warnings", p.List("warnings"))
                                 .Raw("errors", p.List("errors"))
                                 .Raw("roundTrip", p.List("roundTrip"))
                                 .Raw("dryRun", JsonObject().Raw("write", p.Value("dryRunWrite")).Raw("ioctl", p.Value("dryRunIoctl")).Text())
                                 .Raw("summary", summary)
                                 .Text();
    std::fprintf(stdout, "%s\n", json.c_str());
    std::fflush(stdout);
}

// ---- Buffers the checker lends --------------------------------------------------

// Core rule (src/parentlink/writer.cpp HandOverParentMessage, LentBytesAt): a
// parent message whose buffer lies in one the core lends is sent as a copy
// and nothing is freed; it may not reach past the end of what is lent. The
// checker lends the payload of the Write dry run (during Write, and until it
// is released when Write retains it) and the receive buffer the control
// packet of the IOCTL dry run lies in (lent for good, as the core's is).
unsigned char g_receiveBuffer[65536];  // as the core's ipcReceiveBuffer
// Aligned as the core's copy of a payload is (malloc's alignment), so that a
// plugin may read a video unit's header in place.
alignas(alignof(std::max_align_t)) unsigned char g_samplePayload[256];

// The sample payload's lend; guarded by g_lendLock. Written by the main
// thread around Write, read and changed by FlatPluginEvent on any thread.
std::mutex g_lendLock;
struct SampleLend {
    uint32_t length = 0;      // 0: not lent yet
    uint32_t owner = 0;       // the plugin's identifier
    bool inWrite = false;     // Write runs
    bool releasedInWrite = false;
    bool retained = false;    // kept by retain, not released yet
    bool released = false;    // released after Write retained it
    std::string releasedWhen;
    bool usedAfterLend = false;
} g_lend;

// The Write dry run's JSON piece so far; the main thread of the child only.
JsonObject g_writeJson;

enum class Lent { kNo, kYes, kEnded };

// Whether `pointer` lies in a buffer the checker lends, and how many bytes
// of it remain from there. g_lendLock must be held.
Lent LentBytesAt(const void *pointer, int64_t &bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(pointer);
    if (!p) return Lent::kNo;
    if (p >= g_receiveBuffer && p < g_receiveBuffer + sizeof g_receiveBuffer) {
        bytes = g_receiveBuffer + sizeof g_receiveBuffer - p;
        return Lent::kYes;
    }
    if (g_lend.length && p >= g_samplePayload && p < g_samplePayload + g_lend.length) {
        bytes = g_samplePayload + g_lend.length - p;
        return g_lend.inWrite || g_lend.retained ? Lent::kYes : Lent::kEnded;
    }
    return Lent::kNo;
}

// How many bytes of a message to the parent may be read: all of them, but
// of a buffer the checker lends only what is lent from there.
uint32_t ReadableLength(const _EventParmsIn &in) {
    int64_t bytes = 0;
    std::lock_guard<std::mutex> lock(g_lendLock);
    if (LentBytesAt(in.payload, bytes) == Lent::kNo || in.payloadLength <= bytes) return in.payloadLength;
    return static_cast<uint32_t>(bytes);
}

// What FlatPluginEvent makes of a message to the parent; frees what is
// handed over. Returns the note for the report and sets the result.
std::string TakeParentMessage(const _EventParmsIn &in, int32_t &result) {
    int64_t bytes = 0;
    Lent lent;
    {
        std::lock_guard<std::mutex> lock(g_lendLock);
        lent = LentBytesAt(in.payload, bytes);
        if (lent == Lent::kEnded) g_lend.usedAfterLend = true;
    }
    result = DVR_RESULT_OK;
    if (lent == Lent::kNo) {
        std::free(in.payload);
        return "buffer taken over and freed";
    }
    if (lent == Lent::kEnded) {
        result = DVR_RESULT_REFUSED;
        ReportError("the plugin sent the sample payload of Write to the parent after its lend had ended: the core "
                    "takes such a buffer over and frees it, memory the core's own allocator owns");
        return "the sample payload after its lend ended: refused, nothing freed";
    }
    if (in.payloadLength > bytes) {
        result = DVR_RESULT_REFUSED;
        return "a buffer the core lends, " + std::to_string(in.payloadLength) + " bytes of which only " +
               std::to_string(bytes) + " are lent from there: refused, nothing freed";
    }
    return "a buffer the core lends: a copy is sent, nothing freed";
}

// What FlatPluginEvent makes of a release; returns the note for the report.
std::string TakeRelease(const _EventParmsIn &in) {
    std::lock_guard<std::mutex> lock(g_lendLock);
    if (!g_lend.length || in.payload != g_samplePayload) return "release accepted";
    if (in.sourceId != g_lend.owner)
        return "names the sample payload with source " + Hex(in.sourceId) +
               ", not the plugin's identifier: the core keeps the payload";
    // Core rule (src/eventbus/registry.cpp): a release by the holder during
    // its call ends the lend, and a retain set by that call then keeps nothing.
    if (g_lend.inWrite) {
        g_lend.releasedInWrite = true;
        return "the sample payload, given back during Write";
    }
    if (g_lend.retained) {
        g_lend.retained = false;
        g_lend.released = true;
        g_lend.releasedWhen = g_moment.load();
        return "the sample payload, released " + g_lend.releasedWhen;
    }
    return "the sample payload, which the plugin does not hold: nothing happens";
}

}  // namespace

// The tool stands in for the core: plugins that look FlatPluginEvent up by
// name find this one, and Load hands it over in eventCallback. Every event
// is reported and accepted (result 0); a message to the parent hands its
// buffer over, so it is freed here as the core would after sending it,
// unless the buffer is one the checker lends (see TakeParentMessage).
extern "C" int32_t FlatPluginEvent(const _EventParmsIn *in, _EventParmsOut *out) {
    if (!in) {
        Say("%swarning: FlatPluginEvent called without an event record", g_eventIndent);
        return 0;
    }
    const unsigned number = ++g_shared->events;
    int32_t result = DVR_RESULT_OK;
    std::string note;
    // What a message to the parent says, read before its buffer is taken over.
    const bool parentMessage = in->eventClass == DVR_CLASS_PARENT_MESSAGE;
    const uint32_t readable = parentMessage ? ReadableLength(*in) : 0;
    const bool parentText = parentMessage && IsText(in->payload, readable);
    std::string said, saidJson;
    if (parentText) {
        said = " text \"" + ShownText(in->payload, readable) + "\"";
        saidJson = TextBytes(in->payload, readable, kTextShown);
    } else if (parentMessage && in->payload && readable) {
        said = " bytes " + HexText(in->payload, readable);
        saidJson = HexText(in->payload, readable);
    }
    if (parentMessage) note = TakeParentMessage(*in, result);
    if (in->eventClass == DVR_CLASS_RELEASE) note = TakeRelease(*in);
    if (number <= 100) {
        const bool logLine = (in->eventClass & DVR_CLASS_LOG) && (in->eventType & DVR_TYPE_TEXT);
        std::string line = "event: class " + Hex(in->eventClass) + " (" + ClassName(in->eventClass) + ") type " +
                           Hex(in->eventType) + " (" + TypeName(in->eventType) + ") source " + Hex(in->sourceId) +
                           " length " + std::to_string(in->payloadLength);
        if (in->requestId) line += " request " + std::to_string(in->requestId);
        if (logLine)
            line += " level " + std::to_string(in->level) + " text \"" + ShownText(in->payload, in->payloadLength) + "\"";
        line += said;
        if (!note.empty()) line += " (" + note + ")";
        Say("%s%s", g_eventIndent, line.c_str());
        JsonObject event;
        event.Num("number", number)
            .Num("class", in->eventClass)
            .Str("className", ClassName(in->eventClass))
            .Num("type", in->eventType)
            .Str("typeName", TypeName(in->eventType))
            .Num("source", in->sourceId)
            .Num("length", in->payloadLength)
            .Num("requestId", in->requestId);
        if (logLine) event.Num("level", in->level).Str("text", TextBytes(in->payload, in->payloadLength, kTextShown));
        if (parentText) event.Str("text", saidJson);
        else if (!saidJson.empty()) event.Str("hex", saidJson);
        if (!note.empty()) event.Str("note", note);
        AddPiece("events", event.Text());
    } else if (number == 101) {
        Say("%s(further events are counted, not shown)", g_eventIndent);
    }
    if (out) out->result = result;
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

// ---- C++ names where entry points should be --------------------------------------

struct MangledFinding {
    int entry;
    MangledEntry function;
};

// The C++ functions of the library's dynamic symbol table that stand where
// an entry point it does not export should be (the first one for each).
std::vector<MangledFinding> FindMangled(const std::string &path, const bool exported[8]) {
    std::vector<MangledFinding> found;
    if (std::all_of(exported, exported + 8, [](bool e) { return e; })) return found;
    const std::vector<std::string> symbols = ExportedFunctions(path);
    for (int i = 0; i < 8; ++i) {
        if (exported[i]) continue;
        const std::vector<MangledEntry> functions = MangledEntryPoints(symbols, kEntryNames[i]);
        if (!functions.empty()) found.push_back({i, functions.front()});
    }
    return found;
}

std::string MangledText(const MangledFinding &f) {
    return std::string(kEntryNames[f.entry]) + " is there only as the C++ function `" + f.function.demangled +
           "` (symbol " + f.function.symbol + "), which the core does not look for: declare it extern \"C\", or "
           "define DVR_PLUGIN_PROTOTYPES before including plugin_abi.h, which declares the entry points with C linkage";
}

// ---- Child processes ----------------------------------------------------------

// In a child: default actions for the fatal signals (a sanitizer runtime may
// have installed handlers), so the parent sees the signal itself.
void DefaultFatalSignals() {
    for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(fatal, SIG_DFL);
}

// In a child in JSON mode: what the plugin prints goes to standard error, so
// that standard output carries the JSON object alone.
void KeepStdoutForJson() {
    if (g_options.json) dup2(STDERR_FILENO, STDOUT_FILENO);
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

std::string MaskJson(int entry, const _LoadParmsOut &out) {
    JsonObject mask;
    mask.Num("entry", entry)
        .Num("class", kMaskClass[entry])
        .Str("className", ClassName(kMaskClass[entry]))
        .Num("value", out.eventMasks[entry])
        .Str("events", EventWords(entry, out.eventMasks[entry]));
    if (out.asyncReader) mask.Str("requests", RequestWords(out.eventMasks[entry]));
    else mask.Null("requests");
    return mask.Text();
}

void ReportLoadReply(int32_t result, const _LoadParmsOut &out) {
    Say("Load reply:");
    Say("  identifier: %s", Hex(out.pluginId).c_str());
    std::vector<std::string> masks;
    for (int i = 0; i < 9; ++i) {
        Say("  eventMasks[%d] (class %s %s): %s: %s", i, Hex(kMaskClass[i]).c_str(), ClassName(kMaskClass[i]).c_str(),
            Hex(out.eventMasks[i]).c_str(), EventWords(i, out.eventMasks[i]).c_str());
        if (out.asyncReader) Say("      requests: %s", RequestWords(out.eventMasks[i]).c_str());
        masks.push_back(MaskJson(i, out));
    }
    Say("  provideWorker: %s", out.provideWorker ? "yes" : "no");
    Say("  asyncReader: %s", out.asyncReader ? "yes" : "no");
    Say("  writeEvents: %s", out.writeEvents ? "yes" : "no");
    Say("  close-order key (eventMasks[5]): %s", Hex(out.eventMasks[5]).c_str());
    Say("  result: %d", static_cast<int>(result));
    Say("  error: %d", static_cast<int>(out.error));
    SetPiece("load", JsonObject()
                         .Num("identifier", out.pluginId)
                         .Raw("masks", JsonArray(masks))
                         .Bool("provideWorker", out.provideWorker != 0)
                         .Bool("asyncReader", out.asyncReader != 0)
                         .Bool("writeEvents", out.writeEvents != 0)
                         .Num("closeOrderKey", out.eventMasks[5])
                         .Num("result", result)
                         .Num("error", out.error)
                         .Text());
}

// The dry run of Write: a sample event routed as the core routes it to this
// plugin, in the records the core prepares (src/eventbus/delivery.cpp).
void DryRunWrite(const Library &library, const _LoadParmsOut &load, bool exported) {
    if (!exported || !load.writeEvents) {
        const std::string reason = !exported ? "Write is not exported" : "writeEvents is not set";
        Step("dry run Write", "dry run: Write not called (" + reason + ")");
        SetPiece("dryRunWrite", JsonObject().Bool("called", false).Str("reason", reason).Text());
        return;
    }
    if (g_options.video && !MaskTakesVideo(load.eventMasks[0]))
        ReportWarning("--video: eventMasks[0] " + Hex(load.eventMasks[0]) + " does not take video units (type " +
                      Hex(DVR_VIDEO_EVENT_TYPE) + "; a consumer of video sets DVR_VIDEO_MASK " +
                      Hex(DVR_VIDEO_MASK) + "), so the core would never deliver one: the dry run sends what the "
                      "masks take instead");
    const SampleEvent sample = ChooseSampleEvent(load.eventMasks, load.pluginId, g_options.video);
    const uint32_t length = static_cast<uint32_t>(std::min(sample.payload.size(), sizeof g_samplePayload));
    std::memcpy(g_samplePayload, sample.payload.data(), length);

    // Core rule: the queued record carries the core's copy of the payload.
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof(_EventParmsIn);
    event.version = DVR_RECORD_VERSION;
    event.payloadLength = length;
    event.payload = g_samplePayload;
    event.sourceId = sample.sourceId;
    event.eventClass = sample.eventClass;
    event.eventType = sample.eventType;
    event.level = sample.level;
    event.streamStart = sample.streamStart;
    // Core rule (DeliverOne): the head zeroed, the tail the event's own.
    _WriteParmsIn in;
    std::memset(&in, 0, offsetof(_WriteParmsIn, payloadLength));
    in.size = sizeof(_WriteParmsIn);
    in.version = DVR_RECORD_VERSION;
    std::memcpy(&in.payloadLength, &event.payloadLength, sizeof(_EventParmsIn) - offsetof(_EventParmsIn, payloadLength));
    _WriteParmsOut out{};
    out.size = sizeof(_WriteParmsOut);
    out.version = DVR_RECORD_VERSION;

    const bool text = sample.eventClass == DVR_CLASS_LOG && (sample.eventType & DVR_TYPE_TEXT);
    std::string described = sample.what + ": class " + Hex(sample.eventClass) + " (" + ClassName(sample.eventClass) +
                            ") type " + Hex(sample.eventType) + " (" + TypeName(sample.eventType) + ") source " +
                            Hex(sample.sourceId) + " length " + std::to_string(length);
    if (text) described += " level " + std::to_string(sample.level) + " text \"" + ShownText(g_samplePayload, length) + "\"";
    if (const dvr_video_unit *unit = dvr_video_unit_of(g_samplePayload, length))
        described += " (header " + std::to_string(unit->headerSize) + " bytes, H.264 parameters " +
                     std::to_string(unit->extradataSize) + " bytes, keyframe " + std::to_string(unit->dataSize) +
                     " bytes, " + std::to_string(unit->width) + "x" + std::to_string(unit->height) + ")";
    if (sample.streamStart) described += " streamStart 1";
    described += ", selected by eventMasks[" + std::to_string(sample.entry) + "]";
    const std::string eventJson = JsonObject()
                                      .Num("class", sample.eventClass)
                                      .Num("type", sample.eventType)
                                      .Num("source", sample.sourceId)
                                      .Num("length", length)
                                      .Num("level", sample.level)
                                      .Bool("streamStart", sample.streamStart != 0)
                                      .Str("payload", std::string(reinterpret_cast<const char *>(g_samplePayload), length))
                                      .Text();
    g_writeJson = JsonObject().Bool("called", true).Str("what", sample.what).Num("entry", sample.entry).Raw("event", eventJson);
    SetPiece("dryRunWrite", JsonObject(g_writeJson).Bool("returned", false).Text());  // should Write not return

    Step("dry run Write", "dry run: Write with " + described);
    {
        std::lock_guard<std::mutex> lock(g_lendLock);
        g_lend = SampleLend();
        g_lend.length = length;
        g_lend.owner = load.pluginId;
        g_lend.inWrite = true;
    }
    g_moment = "during Write";
    EnterStage(kInWrite);
    const int32_t result = EntryPoint<PluginWriteFn>(library, kWrite)(&in, &out);
    EnterStage(kStarting);
    g_moment = "after Write, before Close";
    bool releasedInWrite;
    {
        std::lock_guard<std::mutex> lock(g_lendLock);
        g_lend.inWrite = false;
        g_lend.retained = out.retain != 0 && !g_lend.releasedInWrite;
        releasedInWrite = g_lend.releasedInWrite;
    }
    Step("dry run Write", "Write returned " + std::to_string(result) + " error " + std::to_string(out.error) +
                              " retain " + std::to_string(out.retain), result, out.error);
    if (result != 0 || out.error != 0)
        ReportWarning("Write returned " + std::to_string(result) + " error " + std::to_string(out.error) +
                      ": the core logs \"write returned " + std::to_string(result) + " error " +
                      std::to_string(out.error) + "\" and carries on");
    if (out.retain && releasedInWrite)
        Step("dry run Write", "the sample payload was released during Write, so the retain keeps nothing");
    else if (out.retain)
        Step("dry run Write", "the plugin retains the sample payload; its release is awaited until Unload returns");
    g_writeJson.Bool("returned", true)
        .Num("result", result)
        .Num("error", out.error)
        .Num("retain", out.retain)
        .Bool("releasedDuringWrite", releasedInWrite);
    SetPiece("dryRunWrite", JsonObject(g_writeJson).Null("released").Null("releasedWhen").Text());
}

// After Unload: whether a payload the dry run's Write retained was released.
void ReportRelease() {
    SampleLend lend;
    {
        std::lock_guard<std::mutex> lock(g_lendLock);
        lend = g_lend;
    }
    if (!lend.released && !lend.retained) return;  // not retained, or not called
    JsonObject piece = g_writeJson;
    if (lend.released) {
        Step("release", "the sample payload retained by Write was released " + lend.releasedWhen);
        piece.Bool("released", true).Str("releasedWhen", lend.releasedWhen);
    } else {
        ReportWarning("the plugin retained the sample payload of Write and did not release it by the end of Unload "
                      "(a release event, class 0x200, naming the payload): the core reports it as leaked");
        piece.Bool("released", false).Null("releasedWhen");
    }
    SetPiece("dryRunWrite", piece.Text());
}

// The dry run of IOCTL code 4: a control packet as the parent sends it, on a
// thread of its own as the core's I/O thread (src/parentlink/reader.cpp).
void DryRunPacket(const Library &library, const _LoadParmsOut &load, bool exported) {
    if (!exported) {
        Step("dry run IOCTL", "dry run: IOCTL code 4 not called (IOCTL is not exported)");
        SetPiece("dryRunIoctl", JsonObject().Bool("called", false).Str("reason", "IOCTL is not exported").Text());
        return;
    }
    // Core rule: length with the header, target = pluginId << 4 (bits 20-31
    // address the plugin), the command, a fourth word 0, then the bytes.
    const std::string &text = g_options.packetText;
    const uint32_t length = static_cast<uint32_t>(16 + text.size());
    const uint32_t header[4] = {length, load.pluginId << 4, g_options.packetCommand, 0};
    std::memset(g_receiveBuffer, 0, sizeof g_receiveBuffer);
    std::memcpy(g_receiveBuffer, header, sizeof header);
    std::memcpy(g_receiveBuffer + 16, text.data(), text.size());
    const std::string sent(reinterpret_cast<const char *>(g_receiveBuffer), length);
    _IoctlParmsIn in;
    _IoctlParmsOut out;
    PrepareIoctl(in, out, DVR_IOCTL_PARENT, g_receiveBuffer, length, true);

    const std::string described = "a control packet of " + std::to_string(length) + " bytes: target " +
                                  Hex(header[1]) + " command " + std::to_string(header[2]) + " text \"" +
                                  PrintableText(text) + "\"";
    const std::string packetJson = JsonObject()
                                       .Num("length", length)
                                       .Num("target", header[1])
                                       .Num("command", header[2])
                                       .Str("text", text)
                                       .Text();
    SetPiece("dryRunIoctl", JsonObject().Bool("called", true).Raw("packet", packetJson).Bool("returned", false).Text());
    Step("dry run IOCTL", "dry run: IOCTL code 4 with " + described);
    const PluginIoctlFn ioctl = EntryPoint<PluginIoctlFn>(library, kIoctl);
    int32_t result = 0;
    g_moment = "during IOCTL code 4";
    EnterStage(kInPacket);
    std::thread io([&] { result = ioctl(&in, &out); });
    io.join();
    EnterStage(kStarting);
    g_moment = "after IOCTL code 4, before Close";
    const bool changed = std::memcmp(g_receiveBuffer, sent.data(), length) != 0;
    Step("dry run IOCTL", "IOCTL code 4 returned " + std::to_string(result) + " error " + std::to_string(out.error),
         result, out.error);
    if (result != 0 || out.error != 0)
        ReportWarning("IOCTL code 4 returned " + std::to_string(result) + " error " + std::to_string(out.error) +
                      ": the core logs \"ipc ioctl returned " + std::to_string(result) + " error " +
                      std::to_string(out.error) + "\" and carries on");
    if (changed)
        ReportWarning("IOCTL code 4 changed the control packet it was lent: a packet is read-only to a plugin");
    SetPiece("dryRunIoctl", JsonObject()
                                .Bool("called", true)
                                .Raw("packet", packetJson)
                                .Bool("returned", true)
                                .Num("result", result)
                                .Num("error", out.error)
                                .Bool("changedPacket", changed)
                                .Text());
}

// Enters the working directory the plugin's calls run in (a plugin opens
// its <stem>.xml there, as in the core's working directory); false with a
// report when it cannot be entered.
bool EnterWorkingDirectory(const std::string &directory) {
    if (chdir(directory.c_str()) == 0) return true;
    ReportError("cannot enter the working directory " + directory + ": " + std::strerror(errno));
    return false;
}

// The whole library check; runs in the child. Returns the exit status.
// `shown` is the library as given; `path` the one opened, which stays good
// in the working directory.
int CheckLibraryInChild(const std::string &shown, const std::string &path, const std::string &workdir) {
    Say("library: %s", shown.c_str());
    SetPiece("library", JsonString(shown));
    Say("working directory: %s", workdir.c_str());
    SetPiece("workdir", JsonString(workdir));
    if (!EnterWorkingDirectory(workdir)) return LibrarySummary();
    EnterStage(kInDlopen);
    const Library library = OpenLibrary(path);
    if (!library.handle) {
        ReportError("cannot be opened: " + library.openError);
        return LibrarySummary();
    }
    std::vector<std::string> exported, missing;
    bool has[8];
    for (int i = 0; i < 8; ++i) {
        has[i] = library.entries[i] != nullptr;
        (has[i] ? exported : missing).push_back(kEntryNames[i]);
    }
    auto joined = [](const std::vector<std::string> &names) {
        std::string text;
        for (const std::string &n : names) text += (text.empty() ? "" : " ") + n;
        return text.empty() ? std::string("none") : text;
    };
    Say("entry points exported: %s", joined(exported).c_str());
    Say("entry points not exported: %s", joined(missing).c_str());
    SetPiece("exported", JsonStrings(exported));
    SetPiece("notExported", JsonStrings(missing));
    if (has[kSeek]) ReportNote("notes", "note", "Seek is exported but the core never calls it");
    const std::vector<MangledFinding> mangled = FindMangled(path, has);
    for (const MangledFinding &m : mangled)
        AddPiece("mangled", JsonObject()
                                .Str("entryPoint", kEntryNames[m.entry])
                                .Str("symbol", m.function.symbol)
                                .Str("demangled", m.function.demangled)
                                .Text());
    if (!has[kLoad]) {
        ReportError("no Load entry point: the core refuses the library (missing symbol)");
        for (const MangledFinding &m : mangled) ReportNote("hints", "hint", MangledText(m));
        return LibrarySummary();
    }
    for (const MangledFinding &m : mangled) ReportWarning(MangledText(m));

    Say("calling Load");
    EnterStage(kInLoad);
    _LoadParmsOut out;
    const int32_t result = CallLoad(library, out);
    EnterStage(kStarting);
    ReportLoadReply(result, out);

    const Findings findings = Judge(result, out, has);
    for (const std::string &w : findings.warnings) ReportWarning(w);
    if (!findings.refusals.empty()) {
        for (const std::string &r : findings.refusals) ReportError("refused: " + r);
        return LibrarySummary();  // the core closes such a library without Unload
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
        Step("worker", "worker thread started (IOCTL code 1)");
    }

    if (has[kOpen]) {
        _OpenParmsIn in{};
        in.size = sizeof(_OpenParmsIn);
        in.version = DVR_RECORD_VERSION;
        _OpenParmsOut reply{};
        reply.size = sizeof(_OpenParmsOut);
        reply.version = DVR_RECORD_VERSION;
        Step("Open", "calling Open");
        g_moment = "during Open";
        EnterStage(kInOpen);
        const int32_t openResult = EntryPoint<PluginOpenFn>(library, kOpen)(&in, &reply);
        EnterStage(kStarting);
        Step("Open", "Open returned " + std::to_string(openResult), openResult, 0);
        if (openResult != 0)
            ReportWarning("Open returned " + std::to_string(openResult) +
                          ": the core only publishes it as OpenCode and carries on");
    } else {
        Step("Open", "Open not exported: not called");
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
        Step("reader", "reader thread started (Read)");
    }

    DryRunWrite(library, out, has[kWrite]);
    DryRunPacket(library, out, has[kIoctl]);

    if (has[kClose]) {
        _CloseParmsIn in{};
        in.size = sizeof(_CloseParmsIn);
        in.version = DVR_RECORD_VERSION;
        _CloseParmsOut reply{};
        reply.size = sizeof(_CloseParmsOut);
        reply.version = DVR_RECORD_VERSION;
        Step("Close", "calling Close");
        g_moment = "during Close";
        EnterStage(kInClose);
        const int32_t closeResult = EntryPoint<PluginCloseFn>(library, kClose)(&in, &reply);
        EnterStage(kStarting);
        Step("Close", "Close returned " + std::to_string(closeResult) + " error " + std::to_string(reply.error),
             closeResult, reply.error);
        if (closeResult != 0 || reply.error != 0)
            ReportWarning("Close failed: the core logs \"close returned " + std::to_string(closeResult) + " error " +
                          std::to_string(reply.error) + "\" and carries on");
    } else {
        Step("Close", "Close not exported: not called");
    }

    // Core rule: both threads are joined after Close, before Unload.
    g_moment = "after Close, before Unload";
    EnterStage(kWaitingForThreads);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(g_options.timeoutSeconds * 1000.0));
    bool hung = false;
    struct {
        PluginThread *thread;
        const char *step;
        const char *what;
    } const threads[] = {{&reader, "reader", "the reader thread (Read)"},
                         {&worker, "worker", "the worker thread (IOCTL code 1)"}};
    for (const auto &t : threads) {
        if (!t.thread->Started()) continue;
        if (t.thread->WaitUntil(deadline)) {
            Step(t.step, std::string(t.what) + " returned after Close");
        } else {
            hung = true;
            ReportError(std::string(t.what) + " did not return within " + Seconds(g_options.timeoutSeconds) +
                        " seconds after Close: the core would wait for it forever at shutdown");
        }
    }
    if (hung) {
        const int status = LibrarySummary();
        std::fflush(stdout);
        _exit(status);  // the thread still runs plugin code: no join, no Unload
    }

    if (has[kUnload]) {
        _UnloadParmsIn in{};
        in.size = sizeof(_UnloadParmsIn);
        in.version = DVR_RECORD_VERSION;
        _UnloadParmsOut reply{};
        reply.size = sizeof(_UnloadParmsOut);
        reply.version = DVR_RECORD_VERSION;
        Step("Unload", "calling Unload");
        g_moment = "during Unload";
        EnterStage(kInUnload);
        const int32_t unloadResult = EntryPoint<PluginUnloadFn>(library, kUnload)(&in, &reply);
        EnterStage(kStarting);
        Step("Unload", "Unload returned " + std::to_string(unloadResult) + " error " + std::to_string(reply.error),
             unloadResult, reply.error);
        if (unloadResult != 0 || reply.error != 0)
            ReportWarning("Unload failed: the core logs \"unload returned " + std::to_string(unloadResult) +
                          " error " + std::to_string(reply.error) + "\" and carries on");
    } else {
        Step("Unload", "Unload not exported: not called");
    }
    g_moment = "after Unload";
    ReportRelease();

    // Core rule: the resident identifier's library stays loaded.
    if (out.pluginId == DVR_PLUGIN_ID_RESIDENT) {
        Step("dlclose", "library left loaded (resident identifier)");
    } else {
        EnterStage(kInDlclose);
        dlclose(library.handle);
        EnterStage(kStarting);
        Step("dlclose", "library closed");
    }
    EnterStage(kFinished);
    return LibrarySummary();
}

// Reads what is in the pipe of JSON pieces now; whole lines are taken.
void ReadPieces(int fd, std::string &pending) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN, or the end
        pending.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
        std::lock_guard<std::mutex> lock(g_outputLock);
        g_pieces.Take(pending.substr(start, newline - start));
    }
    pending.erase(0, start);
}

// Runs `child` in a forked process; the parent reports a crash, or a call
// of the main thread that does not return within the limit (the child is
// then killed). Returns the exit status to use.
template <typename F>
int RunInChild(F child) {
    int pieces[2] = {-1, -1};
    if (g_options.json && pipe2(pieces, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "dvr-plugin-check: pipe: %s\n", std::strerror(errno));
        return kExitError;
    }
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
        KeepStdoutForJson();
        if (g_options.json) {
            close(pieces[0]);
            g_pieceFd = pieces[1];
        }
        const int status = child();
        std::fflush(stdout);
        _exit(status);
    }
    std::string pending;
    if (g_options.json) {
        close(pieces[1]);
        fcntl(pieces[0], F_SETFL, O_NONBLOCK);
    }
    const int64_t limitMs = static_cast<int64_t>(g_options.timeoutSeconds * 1000.0);
    int status = 0;
    int exitStatus = -1;
    std::string failure;
    for (;;) {
        if (g_options.json) {
            pollfd p{pieces[0], POLLIN, 0};
            poll(&p, 1, 10);
            ReadPieces(pieces[0], pending);
        } else {
            usleep(10 * 1000);
        }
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
            failure = std::string(kStageNames[stage]) + " did not return within " + Seconds(g_options.timeoutSeconds) +
                      " seconds";
            break;
        }
    }
    if (g_options.json) {
        ReadPieces(pieces[0], pending);  // what a process the plugin started may still hold open is not awaited
        close(pieces[0]);
    }
    if (failure.empty() && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        failure = "the plugin crashed with " + SignalName(signal) + " (signal " + std::to_string(signal) + ") during " +
                  kStageNames[g_shared->stage.load()];
    }
    if (!failure.empty()) {
        ReportError(failure);  // in the parent: straight into the pieces
        LibrarySummary();
        exitStatus = kExitError;
    } else {
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : kExitError;
    }
    if (g_options.json) PrintLibraryJson(exitStatus);
    return exitStatus;
}

// ---- Other architectures ----------------------------------------------------------

std::string OwnDirectory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    return fs::path(path).parent_path().string();
}

// Where the installed SDK lies (the Debian packages' prefix).
const char kInstalledBin[] = "/opt/dvrcore/bin";

// A checker built for the architecture of `identity`, at a place where one
// is known to lie: beside this one as dvr-plugin-check-ARCH (the host SDK of
// a release for every architecture carries it), the checker of another
// build tree beside this one's (BUILD/tools/plugin-check/dvr-plugin-check:
// build/armhf or build/release-armhf beside build/plain), or the installed
// SDK's. Each must be a program of that architecture. Empty when none is.
std::string FindForeignChecker(const ElfIdentity &identity) {
    const std::string arch = ArchitectureName(identity);
    if (arch.empty()) return std::string();
    const fs::path own = OwnDirectory();
    std::vector<fs::path> places = {own / ("dvr-plugin-check-" + arch)};
    boost::system::error_code error;
    if (own.filename() == "plugin-check" && own.parent_path().filename() == "tools") {
        const fs::path tree = own.parent_path().parent_path(), builds = tree.parent_path();
        std::vector<fs::path> trees;
        for (fs::directory_iterator it(builds, error), end; !error && it != end; it.increment(error))
            if (it->path().filename() != tree.filename()) trees.push_back(it->path());
        // The everyday names first: ARCH, release-ARCH; then the others in name order.
        const auto rank = [&arch](const fs::path &p) {
            const std::string name = p.filename().string();
            return name == arch ? 0 : name == "release-" + arch ? 1 : 2;
        };
        std::sort(trees.begin(), trees.end(), [&rank](const fs::path &a, const fs::path &b) {
            return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
        });
        for (const fs::path &t : trees) places.push_back(t / "tools" / "plugin-check" / "dvr-plugin-check");
    }
    places.push_back(fs::path(kInstalledBin) / ("dvr-plugin-check-" + arch));
    places.push_back(fs::path(kInstalledBin) / "dvr-plugin-check");
    for (const fs::path &place : places) {
        ElfIdentity found;
        if (fs::is_regular_file(place, error) && access(place.c_str(), X_OK) == 0 &&
            ReadElfIdentity(place.string(), found) && SameArchitecture(found, identity))
            return place.string();
    }
    return std::string();
}

// A word as a shell reads it back: as it is when it is safe, else quoted.
std::string ShellWord(const std::string &word) {
    const bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./:=@%+,-", c);
    });
    if (safe) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command that checks this run's target with `checker` under `emulator`:
// the arguments of this run, without --emulator and --checker.
std::string ForeignCommand(const std::string &emulator, const std::string &checker) {
    std::string command = emulator + " " + ShellWord(checker);
    for (const std::string &word : g_options.forwarded) command += " " + ShellWord(word);
    return command;
}

// "built for armhf (32-bit ARM); this checker runs amd64 code: check it
// with the armhf checker under qemu-arm: qemu-arm .../dvr-plugin-check ...",
// or, when no armhf checker is found, how to get one.
std::string ForeignText(const ElfIdentity &identity) {
    const std::string emulator = ArchitectureEmulator(identity), arch = ArchitectureName(identity);
    const std::string built = "built for " + ArchitectureDescription(identity) + "; this checker runs " +
                              ArchitectureName(OwnIdentity()) + " code";
    if (emulator.empty() || arch.empty())
        return built + ": check it with the checker built for that architecture (--emulator CMD --checker PATH)";
    const std::string checker = FindForeignChecker(identity);
    if (!checker.empty())
        return built + ": check it with the " + arch + " checker under " + emulator + ": " +
               ForeignCommand(emulator, checker);
    const std::string where = std::string("none beside this one as dvr-plugin-check-") + arch +
                              ", in a build tree beside this one's, or in " + kInstalledBin;
    if (arch == "armhf")
        return built + ", and no armhf checker was found (" + where +
               "): build one in the source tree with `cmake --preset armhf && cmake --build build/armhf --target "
               "dvr-plugin-check` and run `" +
               ForeignCommand(emulator, "build/armhf/tools/plugin-check/dvr-plugin-check") +
               "`, or install a dvrcore-dev made by `scripts/release.sh --arch all`, which carries "
               "dvr-plugin-check-armhf";
    return built + ", and no " + arch + " checker was found (" + where + "): build dvr-plugin-check for " + arch +
           " and run `" + ForeignCommand(emulator, "PATH/dvr-plugin-check") + "`";
}

// Runs the checker for `identity` under the emulator with the arguments of
// this run. Returns only when that cannot be done, with the reason.
std::string RunForeignChecker(const ElfIdentity &identity) {
    std::string checker = g_options.checker;
    if (checker.empty()) {
        const std::string arch = ArchitectureName(identity);
        if (arch.empty())
            return "no checker is known for " + ArchitectureDescription(identity) +
                   ": give --checker with the dvr-plugin-check built for that architecture";
        checker = FindForeignChecker(identity);
        if (checker.empty())
            return "no " + arch + " checker was found (none beside this one as dvr-plugin-check-" + arch +
                   ", in a build tree beside this one's, or in " + kInstalledBin +
                   "): give --checker with the dvr-plugin-check built for " + arch;
    } else if (access(checker.c_str(), X_OK) != 0) {
        return "--checker " + checker + " cannot be run: " + std::strerror(errno);
    }
    std::vector<std::string> command = g_options.emulator;
    command.push_back(checker);
    command.insert(command.end(), g_options.forwarded.begin(), g_options.forwarded.end());
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    execvp(argv[0], argv.data());
    return "cannot run the emulator " + g_options.emulator[0] + ": " + std::strerror(errno);
}

// ---- Directory mode -------------------------------------------------------------

// What one Load in a child reports back through a pipe; one write.
struct LoadReport {
    enum Kind : int32_t { kOpened, kCannotOpen, kNoLoad, kNoWorkdir } kind;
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

// Reads what `fd` holds now, without waiting, into `into`; false at its end.
bool ReadAvailable(int fd, std::string &into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Loads one candidate in a child, in `workdir`; fills `report` or returns
// why it could not. What the child prints meanwhile (the events Load
// raises, and the plugin's own output on standard output) is collected in
// `output`, so that it is shown under this candidate's line; in JSON mode it
// goes to standard error as it comes.
std::string LoadInChild(const fs::path &path, const std::string &workdir, LoadReport &report, std::string &output) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::string("pipe failed: ") + std::strerror(errno);
    int outputFds[2] = {-1, -1};
    if (!g_options.json && pipe2(outputFds, O_CLOEXEC) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return std::string("pipe failed: ") + std::strerror(errno);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pipeFds[0], pipeFds[1], outputFds[0], outputFds[1]})
            if (fd >= 0) close(fd);
        return std::string("fork failed: ") + std::strerror(errno);
    }
    if (pid == 0) {
        close(pipeFds[0]);
        DefaultFatalSignals();
        KeepStdoutForJson();
        if (outputFds[1] >= 0) {
            dup2(outputFds[1], STDOUT_FILENO);  // the copy is not close-on-exec
            close(outputFds[0]);
            close(outputFds[1]);
        }
        LoadReport r;
        std::memset(&r, 0, sizeof r);
        if (chdir(workdir.c_str()) != 0) {
            r.kind = LoadReport::kNoWorkdir;
            std::snprintf(r.text, sizeof r.text, "%s", std::strerror(errno));
        } else {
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
        }
        std::fflush(stdout);
        const ssize_t written = write(pipeFds[1], &r, sizeof r);
        _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(pipeFds[1]);
    if (outputFds[1] >= 0) {
        close(outputFds[1]);
        fcntl(outputFds[0], F_SETFL, O_NONBLOCK);
    }
    size_t got = 0;
    char *into = reinterpret_cast<char *>(&report);
    const auto deadline = NowMs() + static_cast<int64_t>(g_options.timeoutSeconds * 1000.0);
    bool timedOut = false;
    bool outputOpen = outputFds[0] >= 0;
    while (got < sizeof report) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p[2] = {{pipeFds[0], POLLIN, 0}, {outputOpen ? outputFds[0] : -1, POLLIN, 0}};
        const int ready = poll(p, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        if (outputOpen && p[1].revents) outputOpen = ReadAvailable(outputFds[0], output);
        if (!p[0].revents) continue;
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
    // The child has ended: what it wrote is in the pipe (a process the plugin
    // started may hold it open, so its end is not awaited).
    if (outputOpen) ReadAvailable(outputFds[0], output);
    if (outputFds[0] >= 0) close(outputFds[0]);
    if (timedOut) return "Load did not return within " + Seconds(g_options.timeoutSeconds) + " seconds";
    if (WIFSIGNALED(status))
        return "crashed with " + SignalName(WTERMSIG(status)) + " (signal " + std::to_string(WTERMSIG(status)) +
               ") while opening or loading";
    if (got != sizeof report) return "the check of this library ended without a report";
    return std::string();
}

// The JSON report of directory mode.
struct DirectoryJson {
    std::string directory;
    std::vector<std::string> candidates, skipped, verdicts, list, closeOrder, errors;
    std::string front = "null";
    std::string workdir;
};

void PrintDirectoryJson(const DirectoryJson &d, int loaded, int refused, int warnings, int exitStatus) {
    const std::string json = JsonObject()
                                 .Str("mode", "directory")
                                 .Str("directory", d.directory)
                                 .Str("workdir", d.workdir)
                                 .Raw("candidates", JsonStrings(d.candidates))
                                 .Raw("skipped", JsonArray(d.skipped))
                                 .Raw("verdicts", JsonArray(d.verdicts))
                                 .Raw("pluginList", JsonArray(d.list))
                                 .Raw("front", d.front)
                                 .Raw("closeOrder", JsonArray(d.closeOrder))
                                 .Raw("errors", JsonStrings(d.errors))
                                 .Raw("summary", JsonObject()
                                                     .Num("loaded", loaded)
                                                     .Num("refused", refused)
                                                     .Num("warnings", warnings)
                                                     .Bool("strict", g_options.strict)
                                                     .Num("exitStatus", exitStatus)
                                                     .Text())
                                 .Text();
    std::fprintf(stdout, "%s\n", json.c_str());
    std::fflush(stdout);
}

int CheckDirectory(const fs::path &given) {
    boost::system::error_code error;
    // The core finds its directories beside its canonical path.
    fs::path base = fs::canonical(given, error);
    if (error) base = fs::absolute(given);
    DirectoryJson json;
    json.directory = base.string();
    // The core runs every Load in its working directory, where a plugin
    // finds its <stem>.xml; dvr-parent-sim's is the core's directory.
    const std::string workdir = g_options.workdir.empty() ? base.string() : g_options.workdir;
    json.workdir = workdir;
    const bool hasPlugins = fs::is_directory(base / "plugins", error);
    const bool hasProtected = fs::is_directory(base / "protected-plugins", error);
    if (!hasPlugins && !hasProtected) {
        const std::string text = "neither plugins/ nor protected-plugins/ is here: give the directory of the core "
                                 "executable";
        Say("core directory: %s", base.string().c_str());
        Say("error: %s", text.c_str());
        json.errors.push_back(text);
        if (g_options.json) PrintDirectoryJson(json, 0, 0, 0, kExitError);
        return kExitError;
    }
    std::vector<fs::path> paths;
    std::vector<SkippedPluginFile> skipped;
    FindPluginFiles(base / "plugins", ".so", paths, &skipped);
    FindPluginFiles(base / "protected-plugins", ".so", paths, &skipped);
    std::sort(paths.begin(), paths.end(), LoadOrderLess);
    std::sort(skipped.begin(), skipped.end(),
              [](const SkippedPluginFile &a, const SkippedPluginFile &b) { return a.path < b.path; });

    // A candidate built for another architecture: with an emulator the whole
    // directory goes to the checker for the first such one.
    const ElfIdentity own = OwnIdentity();
    std::vector<ElfIdentity> identities(paths.size());
    std::vector<bool> foreign(paths.size(), false);
    for (size_t i = 0; i < paths.size(); ++i)
        foreign[i] = ReadElfIdentity(paths[i].string(), identities[i]) && !SameArchitecture(identities[i], own);
    const auto firstForeign = std::find(foreign.begin(), foreign.end(), true);
    if (!g_options.emulator.empty() && firstForeign != foreign.end()) {
        const size_t index = static_cast<size_t>(firstForeign - foreign.begin());
        const std::string why = paths[index].filename().string() + " is built for " +
                                ArchitectureDescription(identities[index]) + ": " + RunForeignChecker(identities[index]);
        Say("core directory: %s", base.string().c_str());
        Say("error: %s", why.c_str());
        json.errors.push_back(why);
        if (g_options.json) PrintDirectoryJson(json, 0, 0, 0, kExitError);
        return kExitError;
    }

    Say("core directory: %s", base.string().c_str());
    Say("candidates in load order: %zu", paths.size());
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < paths.size(); ++i) {
        Candidate c;
        c.path = paths[i];
        c.fileName = paths[i].filename().string();
        candidates.push_back(c);
        Say("  %zu. %s", i + 1, paths[i].string().c_str());
        json.candidates.push_back(paths[i].string());
    }
    Say("skipped (not loaded by the core): %zu", skipped.size());
    for (const SkippedPluginFile &s : skipped) {
        Say("  %s: %s", s.path.string().c_str(), s.reason.c_str());
        json.skipped.push_back(JsonObject().Str("path", s.path.string()).Str("reason", s.reason).Text());
    }

    Say("working directory of each Load: %s", workdir.c_str());
    Say("loading:");
    g_eventIndent = "       ";
    int refused = 0, warnings = 0;
    // Core rule: the core's own identifier is taken before any plugin loads.
    std::map<uint32_t, std::string> taken{{DVR_SOURCE_CORE, "the core's own"}};
    std::vector<size_t> list;  // indices into candidates, plugin list order
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate &c = candidates[i];
        std::string verdict;
        std::vector<std::string> notes;
        std::string output;  // what its Load printed and raised
        if (foreign[i]) {
            verdict = "refused: " + ForeignText(identities[i]);
        } else {
            LoadReport report;
            std::memset(&report, 0, sizeof report);
            const std::string failure = LoadInChild(c.path, workdir, report, output);
            bool exported[8];
            for (int e = 0; e < 8; ++e) exported[e] = report.exported[e] != 0;
            if (!failure.empty()) {
                verdict = "refused: " + failure;
            } else if (report.kind == LoadReport::kNoWorkdir) {
                verdict = "not checked: cannot enter the working directory " + workdir + ": " + report.text;
            } else if (report.kind == LoadReport::kCannotOpen) {
                verdict = std::string("refused: cannot be opened: ") + report.text;
            } else if (report.kind == LoadReport::kNoLoad) {
                verdict = "refused: no Load entry point (missing symbol)";
                for (const MangledFinding &m : FindMangled(c.path.string(), exported))
                    if (m.entry == kLoad) verdict += "; " + MangledText(m);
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
                for (const MangledFinding &m : FindMangled(c.path.string(), exported)) notes.push_back(MangledText(m));
                for (const std::string &w : Judge(report.result, report.out, exported).warnings) notes.push_back(w);
                // Core rule: the front identifier goes to the front of the list.
                if (c.out.pluginId == DVR_PLUGIN_ID_FRONT) list.insert(list.begin(), i);
                else list.push_back(i);
            }
        }
        if (!c.loaded) ++refused;
        Say("  %zu. %s: %s", i + 1, c.fileName.c_str(), verdict.c_str());
        if (!output.empty() && !g_options.json) {
            if (output.back() != '\n') output += '\n';
            std::lock_guard<std::mutex> lock(g_outputLock);
            std::fwrite(output.data(), 1, output.size(), stdout);
            std::fflush(stdout);
        }
        for (const std::string &n : notes) {
            ++warnings;
            Say("       warning: %s", n.c_str());
        }
        JsonObject v;
        v.Str("file", c.fileName).Str("path", c.path.string()).Bool("loaded", c.loaded).Str("verdict", verdict);
        if (c.loaded) v.Num("identifier", c.out.pluginId).Num("closeOrderKey", c.out.eventMasks[5]);
        json.verdicts.push_back(v.Raw("warnings", JsonStrings(notes)).Text());
    }

    Say("plugin list: %zu", list.size());
    for (size_t n = 0; n < list.size(); ++n) {
        const Candidate &c = candidates[list[n]];
        Say("  %zu. %s %s", n + 1, c.fileName.c_str(), Hex(c.out.pluginId).c_str());
        json.list.push_back(JsonObject().Str("file", c.fileName).Num("identifier", c.out.pluginId).Text());
    }
    bool front = false;
    for (size_t index : list)
        if (candidates[index].out.pluginId == DVR_PLUGIN_ID_FRONT) {
            Say("front: %s (front identifier 0x00060000)", candidates[index].fileName.c_str());
            json.front = JsonString(candidates[index].fileName);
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
    for (size_t n = 0; n < closeOrder.size(); ++n) {
        const Candidate &c = candidates[closeOrder[n]];
        Say("  %zu. %s key %s", n + 1, c.fileName.c_str(), Hex(c.out.eventMasks[5]).c_str());
        json.closeOrder.push_back(JsonObject().Str("file", c.fileName).Num("key", c.out.eventMasks[5]).Text());
    }
    const int status = refused ? kExitError : ExitStatus(0, warnings);
    Say("summary: %zu loaded, %d refused, %s%s", list.size(), refused, Count(warnings, "warning").c_str(),
        StrictNote().c_str());
    if (g_options.json) PrintDirectoryJson(json, static_cast<int>(list.size()), refused, warnings, status);
    return status;
}

// ---- Command line ---------------------------------------------------------------

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: dvr-plugin-check [OPTIONS] LIBRARY.so\n"
                 "       dvr-plugin-check [OPTIONS] DIRECTORY\n"
                 "       dvr-plugin-check --help | --version\n"
                 "\n"
                 "Checks dvrcore plugins the way the core loads and runs them.\n"
                 "\n"
                 "LIBRARY.so   one plugin library: opens it (dlopen RTLD_NOW), lists the entry\n"
                 "             points it exports (and hints at C++ names standing where an\n"
                 "             entry point should be: declare those extern \"C\"), calls Load\n"
                 "             with this tool's FlatPluginEvent (which prints and accepts\n"
                 "             every event the plugin raises), decodes the reply (identifier,\n"
                 "             the nine masks with what each selects in words, the flags, the\n"
                 "             close-order key eventMasks[5], result and error), warns about\n"
                 "             special identifiers and flags without their entry point, then\n"
                 "             runs Open, Close and Unload with the worker thread (IOCTL code 1\n"
                 "             right after Load) and the reader thread (Read after Open) the\n"
                 "             core would start, and checks that both return after Close.\n"
                 "             Between Open and Close comes a dry run: one sample event the\n"
                 "             masks select, through Write (with writeEvents set; a video\n"
                 "             unit when eventMasks[0] takes video and no mask takes log\n"
                 "             lines or the core's memory status, see --video), and a\n"
                 "             sample control packet through IOCTL code 4 (when exported). A\n"
                 "             payload Write retains must be released by the end of Unload.\n"
                 "             A message the plugin sends to the parent is shown with its\n"
                 "             text (its first bytes in hex when it is no text).\n"
                 "             The check runs in a child process, so a crash is reported.\n"
                 "DIRECTORY    a core executable's directory: the load plan of plugins/ and\n"
                 "             protected-plugins/: every candidate in load order, the entries\n"
                 "             the core skips and why, each candidate loaded with its\n"
                 "             identifier or refused and why, the plugin list and its front,\n"
                 "             and the close order. Runs nothing but each Load, each in a\n"
                 "             child process of its own; what a Load prints and raises is\n"
                 "             shown under its candidate's line.\n"
                 "\n"
                 "A mask selects an event of type T when (mask & v) == v, with\n"
                 "v = (T & 0x00FFFFFF) | ((T << 1) & 0xFE000000); for a request\n"
                 "v = (T & 0x00FFFFFF) | ((T >> 1) & 0x7F800000). So a mask of 0 still takes\n"
                 "events of type 0, and a type's bit 0x01000000 is 0x02000000 in a mask.\n"
                 "\n"
                 "--workdir DIR       the working directory the plugin's calls run in, as the\n"
                 "                    core's working directory, where a plugin reads files by\n"
                 "                    relative path, such as its <stem>.xml (default: for a\n"
                 "                    LIBRARY.so the current directory; for a DIRECTORY that\n"
                 "                    directory, the core's, where dvr-parent-sim runs the core)\n"
                 "--video             the Write dry run sends a video unit (<dvrcore/video_stream.h>:\n"
                 "                    a 16x16 H.264 keyframe with its SPS and PPS, streamStart 1)\n"
                 "                    even when the masks take other sample events too; a warning\n"
                 "                    when eventMasks[0] takes no video (DVR_VIDEO_MASK 0x02000100)\n"
                 "--timeout SECONDS   how long a call or a thread may take to return (default 5)\n"
                 "--strict            warnings fail the check (exit status 1)\n"
                 "--json              one JSON object on standard output instead of the report\n"
                 "                    (what the plugin prints goes to standard error)\n"
                 "--packet COMMAND[:TEXT]\n"
                 "                    the dry run's control packet: its command (not 7 or 8,\n"
                 "                    which the core keeps for itself) and the bytes after the\n"
                 "                    16-byte header (default 1:dvr-plugin-check: a sample\n"
                 "                    control packet)\n"
                 "--emulator CMD      a library built for another architecture (in directory\n"
                 "                    mode: a candidate) is checked by running CMD (split at\n"
                 "                    spaces, e.g. \"qemu-arm\") with the checker built for it\n"
                 "                    and the other arguments of this run; one built for this\n"
                 "                    checker's own is checked here as usual. Without it, such\n"
                 "                    a library is an error that names both architectures and\n"
                 "                    the command that checks it (e.g. qemu-arm PATH LIBRARY.so,\n"
                 "                    with the checker found as --checker's default), or how to\n"
                 "                    get that checker\n"
                 "--checker PATH      that checker (default: dvr-plugin-check-ARCH beside this\n"
                 "                    one, ARCH amd64, i386, armhf or arm64, else the checker of\n"
                 "                    another build tree beside this one's, BUILD/tools/plugin-\n"
                 "                    check/dvr-plugin-check, or of /opt/dvrcore/bin, built for\n"
                 "                    that architecture); needs --emulator\n"
                 "--help              this text\n"
                 "--version           the version of this checker\n"
                 "\n"
                 "JSON, library mode: mode \"library\", library, workdir, exported and notExported\n"
                 "(entry point names), mangled (entryPoint, symbol, demangled), load (identifier,\n"
                 "masks: entry, class, className, value, events and requests in words;\n"
                 "provideWorker, asyncReader, writeEvents, closeOrderKey, result, error; null\n"
                 "when Load was not called), events (the first 100: number, class, className,\n"
                 "type, typeName, source, length, requestId, for log lines level and text, for\n"
                 "messages to the parent text or hex, note),\n"
                 "eventsNotShown, notes, hints, warnings, errors (texts), roundTrip (step, text,\n"
                 "result, error), dryRun: write (called; reason, or what, entry, event: class,\n"
                 "type, source, length, level, streamStart, payload; returned, result, error,\n"
                 "retain, releasedDuringWrite, released and releasedWhen, null unless Write\n"
                 "retained the payload) and ioctl (called; reason, or packet: length, target,\n"
                 "command, text; returned, result, error, changedPacket), summary (errors,\n"
                 "warnings, events, strict, exitStatus).\n"
                 "JSON, directory mode: mode \"directory\", directory, workdir, candidates (paths in load\n"
                 "order), skipped (path, reason), verdicts (file, path, loaded, verdict,\n"
                 "identifier, closeOrderKey, warnings), pluginList (file, identifier), front\n"
                 "(file or null), closeOrder (file, key), errors, summary (loaded, refused,\n"
                 "warnings, strict, exitStatus). Numbers are decimal.\n"
                 "\n"
                 "Exit status: 0 success (warnings only, unless --strict); 1 an error (library\n"
                 "cannot be opened or is built for another architecture, no Load, Load refused,\n"
                 "a thread or call that does not return, a crash; in directory mode any refused\n"
                 "candidate) or, with --strict, a warning; 2 bad usage. Under --emulator, the\n"
                 "status of the checker run there.\n");
}

// One line on standard error, as every SDK tool says it.
int BadUsage(const std::string &text) {
    std::fprintf(stderr, "dvr-plugin-check: %s; try dvr-plugin-check --help\n", text.c_str());
    return kExitUsage;
}

// Parses --packet COMMAND[:TEXT]; returns the complaint, empty when good.
std::string ParsePacket(const std::string &value) {
    const size_t colon = value.find(':');
    const std::string command = value.substr(0, colon);
    char *end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(command.c_str(), &end, 0);
    if (command.empty() || errno || *end || command[0] == '-' || number > 0xFFFFFFFFull)
        return "bad --packet command '" + command + "'";
    if (number == 7 || number == 8)
        return "--packet command " + command + " is the core's own (" +
               (number == 7 ? "the parent's identification" : "stop") + "): it never reaches a plugin";
    g_options.packetCommand = static_cast<uint32_t>(number);
    g_options.packetText = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    if (g_options.packetText.size() > sizeof g_receiveBuffer - 16) return "--packet text too long";
    return std::string();
}

// Parses the command line into g_options; returns -1 to go on, or the exit
// status.
int ParseArguments(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitOk;
        }
        if (arg == "--version") {
            std::printf("dvr-plugin-check %s\n", DVR_VERSION);
            return kExitOk;
        }
        const bool takesValue = arg == "--timeout" || arg == "--packet" || arg == "--emulator" || arg == "--checker" ||
                                arg == "--workdir";
        if (takesValue && i + 1 >= argc)
            return BadUsage(arg == "--timeout" ? std::string("--timeout needs a number of seconds") : arg + " needs a value");
        if (arg == "--emulator") {
            std::istringstream words(argv[++i]);
            g_options.emulator.clear();
            for (std::string word; words >> word;) g_options.emulator.push_back(word);
            if (g_options.emulator.empty()) return BadUsage("--emulator needs a command");
            continue;
        }
        if (arg == "--checker") {
            g_options.checker = argv[++i];
            continue;
        }
        g_options.forwarded.push_back(arg);
        if (arg == "--timeout") {
            char *end = nullptr;
            errno = 0;
            g_options.timeoutSeconds = std::strtod(argv[++i], &end);
            g_options.forwarded.push_back(argv[i]);
            if (errno || end == argv[i] || *end || !(g_options.timeoutSeconds > 0) || g_options.timeoutSeconds > 86400)
                return BadUsage(std::string("bad --timeout value '") + argv[i] + "'");
            continue;
        }
        if (arg == "--packet") {
            g_options.forwarded.push_back(argv[++i]);
            const std::string complaint = ParsePacket(argv[i]);
            if (!complaint.empty()) return BadUsage(complaint);
            continue;
        }
        if (arg == "--strict") {
            g_options.strict = true;
            continue;
        }
        if (arg == "--json") {
            g_options.json = true;
            continue;
        }
        if (arg == "--video") {
            g_options.video = true;
            continue;
        }
        if (arg == "--workdir") {
            g_options.forwarded.push_back(argv[++i]);
            boost::system::error_code error;
            if (!fs::is_directory(argv[i], error)) return BadUsage(std::string("--workdir ") + argv[i] + " is not a directory");
            g_options.workdir = fs::absolute(argv[i]).string();
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') return BadUsage("unknown option " + arg);
        if (!g_options.target.empty()) return BadUsage("one library or directory only");
        g_options.target = arg;
    }
    if (g_options.target.empty()) return BadUsage("no library or directory given");
    if (!g_options.checker.empty() && g_options.emulator.empty()) return BadUsage("--checker needs --emulator");
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    const int parsed = ParseArguments(argc, argv);
    if (parsed >= 0) return parsed;

    void *memory = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "dvr-plugin-check: mmap: %s\n", std::strerror(errno));
        return kExitError;
    }
    g_shared = new (memory) SharedState();

    boost::system::error_code error;
    if (fs::is_directory(g_options.target, error)) return CheckDirectory(g_options.target);
    // The core opens plugins by path, never through the loader's search.
    const std::string &target = g_options.target;
    const std::string path = target.find('/') == std::string::npos ? "./" + target : target;
    ElfIdentity identity;
    if (ReadElfIdentity(path, identity) && !SameArchitecture(identity, OwnIdentity())) {
        // Nothing is printed before the other checker runs: its report is the report.
        const std::string error = g_options.emulator.empty() ? ForeignText(identity)
                                                             : "built for " + ArchitectureDescription(identity) +
                                                                   ": " + RunForeignChecker(identity);
        Say("library: %s", path.c_str());
        SetPiece("library", JsonString(path));
        ReportError(path + " is " + error);
        const int status = LibrarySummary();
        if (g_options.json) PrintLibraryJson(status);
        return status;
    }
    // Without --workdir the check runs where the checker was started.
    const std::string workdir = g_options.workdir.empty() ? fs::current_path(error).string() : g_options.workdir;
    const std::string opened = path[0] == '/' ? path : fs::absolute(path).string();
    return RunInChild([&] { return CheckLibraryInChild(path, opened, workdir); });
}

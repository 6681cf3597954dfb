// fatal_signals.cpp - see fatal_signals.h.
#include "fatal_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// One plugin library: [begin, end) spans its loaded segments; unloaded is
// set once it has been closed (the range is kept to name it). Written by the
// main thread only; begin == 0 marks a free slot. The handler reads begin,
// end, unloaded and name without a lock.
struct CodeRange {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> unloaded{false};
    void *library = nullptr;
    char name[256] = {};
};

constexpr int kMaxRanges = 512;
CodeRange g_ranges[kMaxRanges];
char g_tag[32] = "dvrcore";
char g_alternateStack[64 * 1024];

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct SegmentSearch {
    uintptr_t base;
    const char *name;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
};

int FindSegments(dl_phdr_info *info, size_t, void *data) {
    SegmentSearch *search = static_cast<SegmentSearch *>(data);
    if (info->dlpi_addr != search->base || !info->dlpi_name || std::strcmp(info->dlpi_name, search->name) != 0)
        return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        if (begin < search->begin) search->begin = begin;
        if (begin + segment.p_memsz > search->end) search->end = begin + segment.p_memsz;
    }
    return 1;
}

// The library whose range holds `address`: a loaded one, else (when
// `unloaded`) one that was closed.
const CodeRange *RangeOf(uintptr_t address, bool unloaded = false) {
    for (const CodeRange &range : g_ranges) {
        const uintptr_t begin = range.begin.load(std::memory_order_acquire);
        if (begin != 0 && range.unloaded.load(std::memory_order_relaxed) == unloaded && address >= begin &&
            address < range.end.load(std::memory_order_relaxed))
            return &range;
    }
    return nullptr;
}

// Whether the page holding `address` is mapped (the unwinder reads the code
// at every address it walks through).
bool Mapped(uintptr_t address) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    unsigned char resident;
    return mincore(reinterpret_cast<void *>(address & ~static_cast<uintptr_t>(page - 1)), 1, &resident) == 0;
}

uintptr_t InstructionAddress(void *context) {
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// Async-signal-safe formatting into a fixed buffer.
struct Line {
    char text[512];
    size_t length = 0;
    void Add(const char *s) {
        while (*s && length < sizeof text - 1) text[length++] = *s++;
    }
    void AddDecimal(unsigned long value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n > 0 && length < sizeof text - 1) text[length++] = digits[--n];
    }
    void AddTwoDigits(unsigned value) {
        if (length + 2 < sizeof text) {
            text[length++] = static_cast<char>('0' + value / 10 % 10);
            text[length++] = static_cast<char>('0' + value % 10);
        }
    }
    void AddHex(uintptr_t value) {
        Add("0x");
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value);
        while (n > 0 && length < sizeof text - 1) text[length++] = digits[--n];
    }
};

const char *SignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// One datagram in the system log's own format, "<PRI>Mmm dd hh:mm:ss tag: text",
// at LOG_CRIT of LOG_USER, with the time in UTC.
void SendToSystemLog(const char *text) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    long days = static_cast<long>(now.tv_sec / 86400);
    const long secondsOfDay = static_cast<long>(now.tv_sec % 86400);
    days += 719468;
    const long era = days / 146097;
    const long dayOfEra = days - era * 146097;
    const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long mp = (5 * dayOfYear + 2) / 153;
    const long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;

    Line line;
    line.Add("<");
    line.AddDecimal(LOG_USER | LOG_CRIT);
    line.Add(">");
    line.Add(months[month - 1]);
    line.Add(day < 10 ? "  " : " ");
    line.AddDecimal(static_cast<unsigned long>(day));
    line.Add(" ");
    line.AddTwoDigits(static_cast<unsigned>(secondsOfDay / 3600));
    line.Add(":");
    line.AddTwoDigits(static_cast<unsigned>(secondsOfDay / 60 % 60));
    line.Add(":");
    line.AddTwoDigits(static_cast<unsigned>(secondsOfDay % 60));
    line.Add(" ");
    line.Add(g_tag);
    line.Add(": ");
    line.Add(text);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        (void)send(fd, line.text, line.length, MSG_NOSIGNAL);
    close(fd);
}

void ReportFatalSignal(int signal, siginfo_t *, void *context) {
    const int savedErrno = errno;
    const uintptr_t pc = InstructionAddress(context);
    const CodeRange *range = RangeOf(pc);
    const CodeRange *unloaded = range ? nullptr : RangeOf(pc, true);
    if (!range && !unloaded && Mapped(pc)) {
        // A plugin that called abort() or failed inside the C library: the
        // nearest caller on the stack that lies in a plugin.
        void *frames[48];
        const int count = backtrace(frames, 48);
        for (int i = 0; i < count && !range; ++i) range = RangeOf(reinterpret_cast<uintptr_t>(frames[i]));
    }

    Line line;
    line.Add("fatal signal ");
    line.AddDecimal(static_cast<unsigned long>(signal));
    line.Add(" (");
    line.Add(SignalName(signal));
    line.Add(") at ");
    line.AddHex(pc);
    if (range) {
        line.Add(" in plugin library ");
        line.Add(range->name);
    } else if (unloaded) {
        line.Add(" in unloaded plugin library ");
        line.Add(unloaded->name);
    } else {
        line.Add(" outside the plugin libraries");
    }
    line.text[line.length] = '\0';
    SendToSystemLog(line.text);
    line.Add("\n");
    (void)write(STDERR_FILENO, line.text, line.length);

    // The default action back (SA_RESETHAND did so already, but not every
    // runtime that wraps signal handlers keeps to it); raised now, the
    // signal is delivered when this handler returns, and a faulting
    // instruction would fault again anyway.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    errno = savedErrno;
    raise(signal);
}

}  // namespace

void InstallFatalSignalReport() {
    // backtrace() loads the unwinder on its first call; do that here, not
    // in the handler.
    void *warm[2];
    (void)backtrace(warm, 2);
    if (program_invocation_short_name && program_invocation_short_name[0]) {
        std::strncpy(g_tag, program_invocation_short_name, sizeof g_tag - 1);
        g_tag[sizeof g_tag - 1] = '\0';
    }

    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    sigaltstack(&stack, nullptr);  // the main thread's stack may be the one that overflowed

    struct sigaction action {};
    action.sa_sigaction = ReportFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void NotePluginCode(void *library, const std::string &path) {
    link_map *map = nullptr;
    if (!library || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
    SegmentSearch search{map->l_addr, map->l_name};
    dl_iterate_phdr(FindSegments, &search);
    if (search.end <= search.begin) return;
    for (CodeRange &range : g_ranges) {
        if (range.begin.load(std::memory_order_relaxed) != 0) continue;
        range.unloaded.store(false, std::memory_order_relaxed);
        range.library = library;
        std::strncpy(range.name, path.c_str(), sizeof range.name - 1);
        range.name[sizeof range.name - 1] = '\0';
        range.end.store(search.end, std::memory_order_relaxed);
        range.begin.store(search.begin, std::memory_order_release);
        return;
    }
}

void ForgetPluginCode(void *library) {
    for (CodeRange &range : g_ranges) {
        if (range.begin.load(std::memory_order_relaxed) != 0 && range.library == library) {
            range.unloaded.store(true, std::memory_order_release);
            range.library = nullptr;
        }
    }
}

// fatal_signals.h - a last word before a fatal signal ends the process.
//
// On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the core writes one line to
// standard error and the system log, naming the plugin library whose code
// was running when the address of the faulting instruction (or, failing
// that, of a caller on the stack) lies in one, and then lets the signal take
// its default action; an address in a library that was closed names that
// library as unloaded. The handler is async-signal-safe: the address ranges
// of the plugin libraries are recorded beforehand, the line is formatted by
// hand, and the stack is walked only from an instruction that is mapped.
#ifndef DVRCORE_CORE_FATAL_SIGNALS_H
#define DVRCORE_CORE_FATAL_SIGNALS_H

#include <string>

// Main thread, once, early in main.
void InstallFatalSignalReport();
// Main thread: `library` (a dlopen handle) was loaded from `path` / is about
// to be closed.
void NotePluginCode(void *library, const std::string &path);
void ForgetPluginCode(void *library);

#endif  // DVRCORE_CORE_FATAL_SIGNALS_H

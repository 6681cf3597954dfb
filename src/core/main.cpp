// main.cpp - process entry: command line, wx runtime, the one core object.
#include "dvrcore.h"
#include "fatal_signals.h"

#include <boost/filesystem/operations.hpp>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Builds, initialises and runs the core. The object lives in this frame and
// is destroyed on return, after wxUninitialize on the normal path.
int RunCore(const std::string &executable, int descriptor) {
    dvrcore core(executable);
    if (!core.Initialize(descriptor)) {
        std::fputs("failed to initialize core\n", stderr);
        return 2;
    }
    core.Start();
    wxUninitialize();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int descriptor = -1;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] == '-') {
            if (arg[1] == 'h') {
                std::fprintf(stderr, "core version %s\n", CoreVersion());
                std::fprintf(stderr, "Usage: %s <pipe>\n", argv[0]);
                return 0;
            }
            continue;
        }
        descriptor = std::atoi(arg);
        break;
    }

    InstallFatalSignalReport();
    wxInitialize();

    boost::system::error_code error;
    const boost::filesystem::path executable = boost::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        std::fputs("failed to find canonical path\n", stderr);
        wxUninitialize();
        return 1;
    }

    const int status = RunCore(executable.string(), descriptor);
    if (status != 0) wxUninitialize();
    return status;
}

// core_test.h - what every test of the real core shares: where the built
// executable and fixture plugins are, a per-test directory with a copy of
// the core, a parent simulator, and readers for the probe plugin's records.
#ifndef DVR_TESTS_SUPPORT_CORE_TEST_H
#define DVR_TESTS_SUPPORT_CORE_TEST_H

#include "core_dir.h"
#include "parent_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace dvrtest {

extern const char *const kVersion;  // "9.8.5.150630"

std::string CoreExe();
// Path of a fixture library built by the project (e.g. "probe" -> .../probe.so).
std::string Fixture(const std::string &name);
std::string Example(const std::string &name);
// Command prefix for emulated builds (empty natively).
std::vector<std::string> Emulator();
bool Emulated();
// A deadline in milliseconds, stretched six times in emulated builds, three
// times in sanitizer builds, and by the whole number in the environment's
// DVR_TEST_TIME_FACTOR (default 1), for a machine slower still.
int Ms(int milliseconds);

// This process's environment plus `entry` ("NAME=value").
std::vector<std::string> EnvironmentWith(const std::string &entry);

// Value of `key=` in a record line; for text= the rest of the line.
std::string Field(const std::string &line, const std::string &key);
// Lines of the text starting with prefix.
std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix);

// Launch options for the core copied into `run`, run in that directory;
// args default to the pipe.
harness::LaunchOptions OptionsFor(const harness::CoreDir &run, const std::vector<std::string> &args = {"{pipe}"});

// Fixture: a fresh directory with a copy of the core and a ParentSim.
class CoreTest : public ::testing::Test {
protected:
    CoreTest();

    // Adds a probe plugin (or another fixture) under fileName with this
    // configuration. Returns the path of the copy.
    std::string AddProbe(const std::string &fileName, const std::string &conf,
                         const std::string &directory = "plugins", const std::string &fixture = "probe");
    // Record lines of the probe installed as fileName, optionally only those
    // whose call name is `call` ("worker start": call worker, first field start).
    std::vector<std::string> Calls(const std::string &fileName, const std::string &call = "",
                                   const std::string &directory = "plugins") const;
    // Waits until the probe has recorded `count` lines of `call`.
    bool WaitForCalls(const std::string &fileName, const std::string &call, size_t count, int timeoutMs,
                      const std::string &directory = "plugins") const;

    // Launch options for the core in this directory: args default to the pipe.
    harness::LaunchOptions Options(const std::vector<std::string> &args = {"{pipe}"}) const;
    // Starts the core; with identify, sends the parent's identification.
    // Fails the test when the start fails.
    void Start(const harness::LaunchOptions &options, bool identify = true);
    // Start(), then wait for the start line.
    void StartRunning(bool identify = true);
    // Waits for the start line on the console.
    bool WaitStarted();
    // Signals the core and returns its exit status (or 1000 on timeout).
    int StopWith(int signal = SIGTERM);
    int WaitExit(int timeoutMs);

    harness::CoreDir dir;
    harness::ParentSim sim;
};

}  // namespace dvrtest

#endif

// Command line, exit statuses, the run sequence and orderly stops of the
// real core executable.
#include "core_test.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace dvrtest;

namespace {

std::string HelpText(const std::string &argv0) {
    return std::string("core version ") + kVersion + "\nUsage: " + argv0 + " <pipe>\n";
}

}  // namespace

class EntryTest : public CoreTest {};

TEST_F(EntryTest, HelpIsPrintedByTheFirstOptionStartingWithH) {
    const std::vector<std::vector<std::string>> rows = {
        {"-h"},            // the short form
        {"-help"},         // any option whose second letter is h
        {"-hx"},
        {"-v", "-h", "5"}, // -v skipped silently, -h ends the examination
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        harness::ParentSim help;
        harness::LaunchOptions options = Options(args);
        options.withPipe = false;
        ASSERT_TRUE(help.start(options)) << help.lastError();
        int status = -1;
        ASSERT_TRUE(help.waitExit(Ms(10000), &status));
        EXPECT_EQ(0, status);
        EXPECT_EQ(HelpText(dir.exe()), help.stderrText());
        EXPECT_EQ("", help.console());
        EXPECT_FALSE(dir.exists("core.xml")) << "help must initialise nothing";
    }
}

TEST_F(EntryTest, ADescriptorThatCannotBeAssignedFailsInitialisation) {
    const std::vector<std::vector<std::string>> rows = {
        {"9"},        // nothing open at 9
        {"5", "-h"},  // the pipe is 5; the -h after it is never examined
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        harness::ParentSim core;
        harness::LaunchOptions options = Options(args);
        options.withPipe = false;
        ASSERT_TRUE(core.start(options)) << core.lastError();
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(10000), &status));
        EXPECT_EQ(2, status);
        EXPECT_EQ("failed to initialize core\n", core.stderrText());
        EXPECT_NE(std::string::npos, core.consolePlain().find(" core   failed to open ipc pipe\n")) << core.console();
        EXPECT_FALSE(dir.exists("core.xml"));
    }
}

TEST_F(EntryTest, WithoutAPipeArgumentTheCoreRunsUntilASignal) {
    const std::vector<std::vector<std::string>> rows = {
        {},          // no arguments at all
        {"--help"},  // second letter '-', so an option skipped silently
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        harness::ParentSim core;
        harness::LaunchOptions options = Options(args);
        options.withPipe = false;
        ASSERT_TRUE(core.start(options)) << core.lastError();
        // No parent link: no start-up wait for an identification.
        ASSERT_TRUE(core.waitForConsolePlain(std::string("successfully started core version ") + kVersion + "\n",
                                             Ms(8000)))
            << core.console();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status)) << core.consolePlain() << core.stderrText();
        EXPECT_EQ(0, status);
        EXPECT_NE(std::string::npos, core.consolePlain().find(std::string("stopping core version ") + kVersion + "...\n"));
        EXPECT_EQ("", core.stderrText());
    }
}

TEST_F(EntryTest, APipeArgumentWithoutDigitsIsDescriptorZero) {
    // Standard input is /dev/null: reading the "link" ends at once, which
    // shows that descriptor 0 was taken as the parent link.
    harness::LaunchOptions options = Options({"abc"});
    options.withPipe = false;
    Start(options, false);
    EXPECT_TRUE(sim.waitForConsolePlain("vantrixd ipc pipe disconnected", Ms(10000))) << sim.console();
}

TEST_F(EntryTest, EachStopSignalStopsInOrderWithoutPause) {
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal);
        harness::CoreDir run(CoreExe());
        harness::ParentSim core;
        harness::LaunchOptions options = OptionsFor(run);
        ASSERT_TRUE(core.start(options)) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.0"));
        ASSERT_TRUE(core.waitForConsolePlain("successfully started core version", Ms(15000))) << core.console();
        ASSERT_TRUE(core.signal(signal));
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status))
            << "no 60-second pause after a signal\n" << core.consolePlain() << core.stderrText();
        EXPECT_EQ(0, status);
        const std::string console = core.consolePlain();
        EXPECT_NE(std::string::npos, console.find(std::string("stopping core version ") + kVersion + "..."));
        EXPECT_EQ(std::string::npos, console.find("disconnected"));
    }
}

TEST_F(EntryTest, ASecondSignalDuringShutdownHasNoEffect) {
    // During Close, while the I/O thread runs; and during Unload, after it
    // has been joined.
    for (const char *hook : {"close", "unload"}) {
        SCOPED_TRACE(hook);
        harness::CoreDir run(CoreExe());
        run.addPlugin(Fixture("probe"), "slow.so", std::string("id=0x10000\non=") + hook + " sleep ms=1500\n");
        harness::ParentSim core;
        ASSERT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1.0"));
        ASSERT_TRUE(core.waitForConsolePlain("successfully started core version", Ms(15000)));
        ASSERT_TRUE(core.signal(SIGINT));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
        while (run.readFile("plugins/slow.so.calls").find(std::string("\n") + hook + " ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(core.signal(SIGQUIT));
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status) << core.stderrText();
        EXPECT_NE(std::string::npos, run.readFile("plugins/slow.so.calls").find("\nfini ")) << "shutdown ran to the end";
    }
}

TEST_F(EntryTest, StartUpWaitsForTheParentsIdentification) {
    // Identified at once (before the wait even began): start-up goes straight on.
    {
        const auto begin = std::chrono::steady_clock::now();
        StartRunning(true);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(9000) * (Emulated() ? 3 : 1));
        EXPECT_NE(std::string::npos, dir.readFile("plugins.xml").find("<Library Name=\"vantrixd\" Filename=\"vantrixd\" Version=\"1.2.3\" />"));
        EXPECT_EQ(0, StopWith(SIGTERM));
    }
    // Never identified: start-up goes on after ten seconds, without the
    // parent; or as soon as an event is queued during the wait.
    auto startUp = [](const std::string &plugin) {
        harness::CoreDir run(CoreExe());
        if (!plugin.empty()) run.addPlugin(Fixture("probe"), "early.so", plugin);
        harness::ParentSim core;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(core.start(OptionsFor(run))) << core.lastError();
        EXPECT_TRUE(core.waitForConsolePlain("successfully started core version", Ms(30000)));
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(std::string::npos, run.readFile("plugins.xml").find("<Library"));
        EXPECT_TRUE(core.signal(SIGTERM));
        int status = -1;
        EXPECT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status);
        return took;
    };
    const auto unidentified = startUp("");
    EXPECT_GE(unidentified, std::chrono::milliseconds(9500));
    const auto eventful = startUp("id=0x10000\nworker=1\non=worker wait ms=1000\non=worker raise class=0x4 type=0x1\n");
    EXPECT_LT(eventful + std::chrono::seconds(4), unidentified) << "the queued event ended the wait";
}

TEST_F(EntryTest, WithoutItsOwnPathTheCoreExitsWithStatusOne) {
    if (geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a private mount namespace (root)";
    if (Emulated()) GTEST_SKIP() << "the emulator itself needs /proc";
    // In a private mount namespace without /proc, /proc/self/exe cannot be
    // resolved (private also in a plain chroot: the host keeps its /proc).
    harness::LaunchOptions options = Options();
    options.withPipe = false;
    options.executable = "/bin/sh";
    options.args = {"-c", "umount -l /proc && exec \"$0\"", dir.exe()};
    options.privateMounts = true;
    Start(options, false);
    EXPECT_EQ(1, WaitExit(Ms(10000)));
    // A sanitizer runtime may add lines of its own around the message.
    const std::string text = "\n" + sim.stderrText();
    EXPECT_NE(std::string::npos, text.find("\nfailed to find canonical path\n")) << text;
    EXPECT_FALSE(dir.exists("core.xml"));
}

// What ends the start-up wait besides the identification: each of these,
// raised by a worker once the wait is under way, ends it, and the module
// document then has no parent although the parent identifies itself later;
// an event queued before the wait began does not.
struct StartUpWaitCase {
    const char *name;
    const char *raise;     // the worker's action after its pause; "" for an event queued at Load
    const char *recorded;  // the probe's record of that action
    bool ends;
};

void PrintTo(const StartUpWaitCase &c, std::ostream *os) { *os << c.name; }

class StartUpWaitTest : public CoreTest, public ::testing::WithParamInterface<StartUpWaitCase> {};

const StartUpWaitCase kStartUpWaits[] = {
    {"QueuedEvent", "raise class=0x4 type=0x1", "raised", true},
    {"Release", "release which=bogus", "released", true},
    {"Cancel", "raise class=0x1000 source=0 req=5", "raised", true},
    {"Request", "raise class=0x80 type=0x1 source=0 req=6", "raised", true},
    {"EventQueuedBeforeTheWait", "", "raised", false},
};

TEST_P(StartUpWaitTest, EndsTheWaitOnlyWhenHandledDuringIt) {
    const StartUpWaitCase &c = GetParam();
    // The worker waits long enough for the wait to be under way even on a
    // slow machine; the parent identifies itself well after that, and well
    // before the wait's own ten seconds have passed.
    const int pause = std::min(Ms(1000), 5000);
    std::string conf = "id=0x10000\nworker=1\n";
    if (*c.raise)
        conf += "on=worker wait ms=" + std::to_string(pause) + "\non=worker " + c.raise + "\n";
    else
        conf += "on=load raise class=0x4 type=0x1\n";
    AddProbe("early.so", conf);
    Start(Options(), false);
    usleep((pause + 2500) * 1000);
    ASSERT_TRUE(sim.sendIdentification("vantrixd", "1.2.3")) << sim.lastError();
    ASSERT_TRUE(WaitStarted()) << sim.consolePlain();
    EXPECT_EQ(1u, Calls("early.so", c.recorded).size());
    const bool named = dir.readFile("plugins.xml").find("<Library Name=\"vantrixd\" Filename=\"vantrixd\" Version=\"1.2.3\" />") !=
                       std::string::npos;
    EXPECT_EQ(!c.ends, named) << (c.ends ? "the wait ended before the identification" : "the wait went on until the identification");
    EXPECT_EQ(0, StopWith(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpWaitTest, ::testing::ValuesIn(kStartUpWaits),
                         [](const ::testing::TestParamInfo<StartUpWaitCase> &info) { return std::string(info.param.name); });

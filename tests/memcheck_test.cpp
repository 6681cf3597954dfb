// One full run of the real core with plugins under valgrind's memcheck: no
// invalid access anywhere, and the only memory of the core's left unfreed is
// the payloads its leak report names. Runs in the plain native build (the
// "memcheck" configuration of scripts/test.sh); sanitizer and emulated
// builds skip it.
#include "core_test.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace dvrtest;

namespace {

bool HaveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

// One loss record of memcheck's leak summary: its block count and the
// allocation stack.
struct LossRecord {
    unsigned long blocks = 0;
    std::string header;
    std::string stack;
};

std::vector<LossRecord> LossRecords(const std::string &log) {
    std::vector<LossRecord> records;
    std::istringstream lines(log);
    LossRecord *current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        const size_t body = line.find("== ");
        const std::string text = body == std::string::npos ? line : line.substr(body + 3);
        if (text.find(" are definitely lost in loss record ") != std::string::npos ||
            text.find(" are indirectly lost in loss record ") != std::string::npos ||
            text.find(" are possibly lost in loss record ") != std::string::npos) {
            records.emplace_back();
            current = &records.back();
            current->header = text;
            // "N bytes in K blocks", or "N (D direct, I indirect) bytes in K blocks"
            const size_t in = text.find(" bytes in ");
            current->blocks = std::strtoul(text.c_str() + in + 10, nullptr, 10);
        } else if (current && (text.rfind("   at ", 0) == 0 || text.rfind("   by ", 0) == 0)) {
            current->stack += text + "\n";
        } else {
            current = nullptr;
        }
    }
    return records;
}

class MemcheckTest : public CoreTest {};

TEST_F(MemcheckTest, AFullRunHasNoInvalidAccessAndLeaksOnlyWhatTheReportNames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "memcheck runs the build without sanitizers";
#endif
#if !defined(DVR_NO_EVENT_POOL)
    GTEST_SKIP() << "memcheck runs the build without the block pool (-DDVR_EVENT_POOL=OFF), where every payload is "
                    "a block of the C library's";
#endif
    if (Emulated()) GTEST_SKIP() << "memcheck runs natively";
    if (!HaveValgrind()) GTEST_SKIP() << "valgrind is not installed";

    // keeper keeps two payloads for good; holder gives its back; the source
    // raises events, a request, a paced reply and messages to the parent.
    AddProbe("keeper.so", "id=0x10000\nwrite=1\nwrite_retain=1\nmask2=0x1\n");
    AddProbe("holder.so", "id=0x20000\nwrite=1\nwrite_retain=1\nmask2=0x1\nmask1=0xFFFFFFFF\n"
                          "on=close release which=all\n");
    AddProbe("replier.so", "id=0x30000\nreader=1\nmask1=0xFFFFFFFF\n"
                           "on=request raise class=0x2 type=0x1 req=req text=the reply\n");
    AddProbe("source.so",
             "id=0x40000\n"
             "on=open raise class=0x4 type=0x1 text=first kept payload\n"
             "on=open raise class=0x4 type=0x1 len=3000\n"
             "on=open raise class=0x2 type=0x1 source=0 req=7 text=question\n"
             "on=open raise class=0x40 type=0x2 level=25 text=a log line\n"
             "on=open parent text=to the parent\n"
             "on=open parent len=70000\n");
    const std::string log = dir.abs("memcheck.log");
    harness::LaunchOptions options = Options();
    options.emulator = {"valgrind", "--log-file=" + log, std::string("--suppressions=") + DVR_MEMCHECK_SUPPRESSIONS, "--leak-check=full",
                        // Leaks are counted below; errors are invalid accesses only.
                        "--show-leak-kinds=definite,indirect,possible", "--errors-for-leak-kinds=none",
                        "--error-exitcode=99", "--num-callers=30"};
    Start(options);
    ASSERT_TRUE(sim.waitForConsolePlain("successfully started core version", Ms(120000))) << sim.consolePlain();
    ASSERT_TRUE(WaitForCalls("holder.so", "write", 3, Ms(60000)));
    std::string message;
    ASSERT_TRUE(sim.receiveMessage(message, Ms(60000)));
    EXPECT_EQ("to the parent", message);
    ASSERT_TRUE(sim.signal(SIGTERM));
    EXPECT_EQ(0, WaitExit(Ms(120000))) << "99: memcheck found errors\n" << dir.readFile("memcheck.log");

    const std::string report = dir.readFile("memcheck.log");
    EXPECT_NE(std::string::npos, report.find("ERROR SUMMARY: 0 errors")) << report;

    // The leak report names keeper's two payloads (and no other holder).
    std::set<std::string> named;
    for (const std::string &line : LinesStartingWith(sim.consolePlain(), ""))
        if (line.find("leaked by plugin") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("leaked by plugin 00010000")) << line;
            named.insert(line.substr(line.find("address ") + 8, line.find(" leaked") - line.find("address ") - 8));
        }
    EXPECT_EQ(2u, named.size()) << sim.consolePlain();

    // Lost memory allocated by the core (its frames are C++) is exactly
    // those payloads' blocks; the plugins are C and unloaded by then.
    unsigned long coreBlocks = 0;
    for (const LossRecord &record : LossRecords(report)) {
        if (record.stack.find(".cpp:") == std::string::npos) continue;
        EXPECT_NE(std::string::npos, record.stack.find("AllocateEventBlock"))
            << "the core lost something other than a payload:\n" << record.header << "\n" << record.stack;
        coreBlocks += record.blocks;
    }
    EXPECT_EQ(named.size(), coreBlocks) << report;
}

}  // namespace

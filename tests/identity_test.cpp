// The process's identity: the parent's user and groups, capabilities per
// thread, private files. Needs root; the parent is played by parent_as.
#include "core_test.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

// Kept as text because it serves both as a command-line argument for parent_as and as the expected
// value of the probes' recorded fields, which are compared as strings.
const char kNobody[] = "65534";

std::string FixtureProgram(const std::string &name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

}  // namespace

class IdentityTest : public CoreTest {
protected:
    // GTEST_SKIP here also keeps the test body from running, so without root no test of this
    // fixture launches a core.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "changing the process's user needs root";
        // The core runs as nobody: it must reach its executable and write its files.
        chmod(dir.path().c_str(), 0777);
        // The probes' record files are written in this directory by a core that may have given up
        // root by then.
        chmod(dir.abs("plugins").c_str(), 0777);
    }
    // Launches the core with parent_as playing a parent running as `uid`.
    harness::LaunchOptions AsParent(const std::vector<std::string> &flags, const std::string &uid) {
        // The order of the words matters: flags, then the uid, then "--", and after it the command
        // to run. AsParent({"--both"}, "65534") gives: --both 65534 -- [emulator words] exe
        // {pipe}.
        harness::LaunchOptions options = Options();
        std::vector<std::string> args = flags;
        args.push_back(uid);
        args.push_back("--");
        for (const std::string &word : Emulator()) args.push_back(word);
        args.push_back(dir.exe());
        args.push_back("{pipe}");
        options.executable = FixtureProgram("parent_as");
        options.args = args;
        // In a mount namespace of its own where "/" is a mount point, also
        // in a plain chroot: parent_as makes "/" private for its mounts.
        options.privateMounts = true;
        return options;
    }
};

TEST_F(IdentityTest, ARootCoreTakesOnTheParentsUserGroupsAndCapabilities) {
    // Four threads of control each record their identity once: load, worker, reader, and the I/O
    // thread when a packet arrives. That makes the four "ids" lines waited for below.
    AddProbe("p.so", "id=0x60000\nworker=1\nreader=1\n"
                     "on=load ids\non=worker ids\non=reader ids\non=packet ids\n"
                     "on=worker block\non=reader block\n");
    Start(AsParent({}, kNobody));
    ASSERT_TRUE(WaitStarted()) << sim.consolePlain() << sim.stderrText();
    // A packet of a header alone: 16 is the size of these four words, and 0x00600000 is the
    // probe's id 0x60000 shifted left by four bits. It triggers the probe's "on=packet ids".
    const uint32_t header[4] = {16, 0x00600000, 3, 0};
    ASSERT_TRUE(sim.sendRaw(std::string(reinterpret_cast<const char *>(header), sizeof header)));
    ASSERT_TRUE(WaitForCalls("p.so", "ids", 4, Ms(10000)));
    ASSERT_EQ(0, StopWith());

    // Record order: load first, then the worker; the reader and the I/O
    // thread (packet) after the narrowing. Tell them apart by thread.
    const auto ids = Calls("p.so", "ids");
    ASSERT_EQ(4u, ids.size());
    const std::string loadTid = Field(Calls("p.so", "load")[0], "tid");
    const std::string workerTid = Field(Calls("p.so", "worker")[0], "tid");
    for (const std::string &line : ids) {
        SCOPED_TRACE(line);
        EXPECT_EQ(kNobody, Field(line, "uid"));
        EXPECT_EQ(kNobody, Field(line, "euid"));
        EXPECT_EQ("65534", Field(line, "gid"));
        EXPECT_EQ("65534", Field(line, "egid"));
        EXPECT_EQ("65534", Field(line, "groups"));
        EXPECT_EQ("0x0", Field(line, "inh"));
        const std::string tid = Field(line, "tid");
        // The load and worker threads keep one capability bit more than the others: 0x23000 is
        // 0x3000 plus 0x20000. A plugin's thread started on the other side of the narrowing would
        // fail here.
        const bool wide = tid == loadTid || tid == workerTid;
        const char *expected = wide ? "0x23000" : "0x3000";
        EXPECT_EQ(expected, Field(line, "eff"));
        EXPECT_EQ(expected, Field(line, "prm"));
        if (!wide) {
            EXPECT_NE(loadTid, tid);
        }
    }
    struct stat st{};
    ASSERT_EQ(0, stat(dir.abs("plugins.xml").c_str(), &st));
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(65534u, st.st_uid);
    ASSERT_EQ(0, stat(dir.abs("core.xml").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("capset failed"));
}

// A failed capset is a warning only: the core still starts, loads the probe and exits with 0, and
// the probe runs with no effective capabilities.
TEST_F(IdentityTest, TheSameNonRootUserChangesNothingAndWarnsAboutCapabilities) {
    AddProbe("p.so", "id=0x10000\non=load ids\n");
    Start(AsParent({"--both"}, kNobody));
    ASSERT_TRUE(WaitStarted()) << sim.consolePlain() << sim.stderrText();
    ASSERT_EQ(0, StopWith());
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" core   capset failed: Operation not permitted\n"))
        << sim.consolePlain();
    const auto ids = Calls("p.so", "ids");
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ(kNobody, Field(ids[0], "uid"));
    EXPECT_EQ("0x0", Field(ids[0], "eff"));
}

// Launched without parent_as, so the test process, itself root, is the parent.
TEST_F(IdentityTest, RootParentAndRootCoreKeepEverything) {
    AddProbe("p.so", "id=0x10000\non=load ids\nworker=1\non=worker ids\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("p.so", "ids", 2, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("capset failed"));
    for (const std::string &line : Calls("p.so", "ids")) {
        EXPECT_EQ("0", Field(line, "uid"));
        EXPECT_NE("0x23000", Field(line, "eff")) << "no narrowing when both are root";
    }
}

TEST_F(IdentityTest, MoreThan256GroupsFailInitialisation) {
    std::string groups = "nogroup:x:65534:\n";
    // Makes nobody a member of 300 groups, gids 20000 to 20299, beside the primary group 65534,
    // which is well over 256.
    for (int g = 0; g < 300; ++g) groups += "many" + std::to_string(g) + ":x:" + std::to_string(20000 + g) + ":nobody\n";
    dir.writeFile("group", groups);
    Start(AsParent({"--group-file", dir.abs("group")}, kNobody));
    EXPECT_EQ(2, WaitExit(Ms(20000)));
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" core   getgrouplist failed\n")) << sim.consolePlain();
    EXPECT_EQ("failed to initialize core\n", sim.stderrText());
}

// The uid passed is root's, yet the core must exit with 2 instead of carrying on as root when it
// can't read who its parent is.
TEST_F(IdentityTest, AnUnreadableParentIdentityFailsClosed) {
    Start(AsParent({"--hide-status"}, "0"));
    EXPECT_EQ(2, WaitExit(Ms(20000)));
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" core   failed to read parent user id\n")) << sim.consolePlain();
    // Searched in the raw console, since the colour escape (red) is not in the plain text.
    EXPECT_NE(std::string::npos, sim.console().find("\x1b[31m")) << "level 100";
    EXPECT_EQ("failed to initialize core\n", sim.stderrText());
}

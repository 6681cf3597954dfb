// dvr-plugin-check, run as a child process on the fixture plugins: the
// single-library report, its round trip and verdicts, and the load plan of
// a core directory.
#include "core_test.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

struct Outcome {
    int status = -1;     // exit status; 128 + signal when killed
    std::string output;  // standard output and standard error, interleaved
};

// Runs the checker with `args` (under the emulator in emulated builds).
Outcome RunChecker(const std::vector<std::string> &args) {
    std::vector<std::string> command = Emulator();
    command.push_back(DVR_PLUGIN_CHECK_EXE);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) return outcome;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The call names of the probe's record lines, in order ("worker start" etc.
// keep their first field).
std::vector<std::string> CallSequence(const std::string &records) {
    std::vector<std::string> calls;
    for (const std::string &record : LinesStartingWith(records, "")) {
        std::istringstream words(record);
        std::string name, tid, id, first;
        if (!(words >> name >> tid >> id) || tid.rfind("tid=", 0) != 0 || id.rfind("id=", 0) != 0) continue;
        if (words >> first && (first == "start" || first == "end")) name += " " + first;
        calls.push_back(name);
    }
    return calls;
}

// True when `first` and `second` each occur once in calls, first before second.
bool Before(const std::vector<std::string> &calls, const std::string &first, const std::string &second) {
    if (std::count(calls.begin(), calls.end(), first) != 1 || std::count(calls.begin(), calls.end(), second) != 1)
        return false;
    return std::find(calls.begin(), calls.end(), first) < std::find(calls.begin(), calls.end(), second);
}

class CheckerTest : public ::testing::Test {
protected:
    CheckerTest() : dir("", false) {}
    std::string Probe(const std::string &fileName, const std::string &conf, const std::string &fixture = "probe") {
        return dir.addPlugin(Fixture(fixture), fileName, conf, ".");
    }
    harness::CoreDir dir;
};

}  // namespace

TEST_F(CheckerTest, ProbeReplyIsDecodedAndTheRoundTripIsClean) {
    const std::string so = Probe("probe.so",
                                 "id=0x10000\nworker=1\nreader=1\nwrite=1\nmask0=0x1000001\nmask5=0x30\n"
                                 "mask6=0x1000012\n"
                                 "on=load raise class=0x40 type=0x1000002 level=25 text=hello from load\n"
                                 "on=worker block\non=reader block\n"
                                 "on=open parent text=to the parent\n");
    const Outcome r = RunChecker({so});
    EXPECT_EQ(0, r.status) << r.output;
    const std::string &out = r.output;
    EXPECT_TRUE(Has(out, "entry points exported: Load Unload Open Close Read Write IOCTL\n")) << out;
    EXPECT_TRUE(Has(out, "entry points not exported: Seek\n")) << out;
    EXPECT_TRUE(Has(out, "  identifier: 0x00010000\n")) << out;
    EXPECT_TRUE(Has(out, "  eventMasks[0] (class 0x00000001 STREAM): 0x01000001 CORE|0x00000001\n")) << out;
    EXPECT_TRUE(Has(out, "  eventMasks[5] (class 0x00000020 ROUTE5): 0x00000030 XML|0x00000020\n")) << out;
    EXPECT_TRUE(Has(out, "  eventMasks[6] (class 0x00000040 LOG): 0x01000012 TEXT|XML|CORE\n")) << out;
    EXPECT_TRUE(Has(out, "  eventMasks[8] (class 0x00000400 ROUTE8): 0x00000000 none\n")) << out;
    EXPECT_TRUE(Has(out, "  provideWorker: yes\n  asyncReader: yes\n  writeEvents: yes\n")) << out;
    EXPECT_TRUE(Has(out, "  close-order key (eventMasks[5]): 0x00000030\n")) << out;
    EXPECT_TRUE(Has(out, "event: class 0x00000040 (LOG) type 0x01000002 (TEXT|CORE) source 0x00010000 length 16 "
                         "level 25 text \"hello from load\"")) << out;
    EXPECT_TRUE(Has(out, "event: class 0x00002000 (PARENT_MESSAGE)")) << out;
    EXPECT_TRUE(Has(out, "  Open returned 0\n")) << out;
    EXPECT_TRUE(Has(out, "the reader thread (Read) returned after Close")) << out;
    EXPECT_TRUE(Has(out, "the worker thread (IOCTL code 1) returned after Close")) << out;
    EXPECT_TRUE(Has(out, "summary: 0 errors, 0 warnings, 2 events raised")) << out;
    EXPECT_FALSE(Has(out, "warning:")) << out;

    // What the plugin itself saw: the core's records and the core's order.
    const std::string records = dir.readFile("probe.so.calls");
    const std::vector<std::string> calls = CallSequence(records);
    const std::pair<const char *, const char *> before[] = {
        {"load", "worker start"}, {"load", "open"},           {"open", "reader start"}, {"open", "close"},
        {"close", "reader end"},  {"close", "worker end"},    {"reader end", "unload"}, {"worker end", "unload"},
        {"unload", "fini"}};
    for (const auto &b : before) EXPECT_TRUE(Before(calls, b.first, b.second)) << b.first << " < " << b.second << "\n" << records;
    const auto load = LinesStartingWith(records, "load ");
    ASSERT_EQ(1u, load.size());
    EXPECT_EQ("3", Field(load[0], "version"));
    EXPECT_EQ("1", Field(load[0], "core_exported")) << "FlatPluginEvent by name is the callback handed in";
    const auto worker = LinesStartingWith(records, "worker ");
    ASSERT_FALSE(worker.empty());
    EXPECT_EQ("1", Field(worker[0], "code"));
    EXPECT_EQ("8", Field(worker[0], "dsize"));
    const auto reader = LinesStartingWith(records, "reader ");
    ASSERT_FALSE(reader.empty());
    EXPECT_EQ("1", Field(reader[0], "flag"));
    EXPECT_EQ("0", Field(reader[0], "data"));
}

struct VerdictCase {
    const char *name;
    const char *fixture;  // fixture library copied as plugin.so
    const char *conf;
    std::vector<std::string> options;  // before the library
    int status;
    std::vector<std::string> expected;  // parts of the output
    std::vector<std::string> absent;
};

void PrintTo(const VerdictCase &c, std::ostream *out) { *out << c.name; }

class CheckerVerdictTest : public CheckerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(CheckerVerdictTest, ReportsAndExitStatus) {
    const VerdictCase &c = GetParam();
    std::vector<std::string> args = c.options;
    args.push_back(Probe("plugin.so", c.conf, c.fixture));
    const Outcome r = RunChecker(args);
    EXPECT_EQ(c.status, r.status) << r.output;
    for (const std::string &part : c.expected) EXPECT_TRUE(Has(r.output, part)) << part << "\n---\n" << r.output;
    for (const std::string &part : c.absent) EXPECT_FALSE(Has(r.output, part)) << part << "\n---\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckerVerdictTest,
    ::testing::Values(
        VerdictCase{"NoLoad", "noload", "", {}, 1,
                    {"entry points exported: none", "error: no Load entry point"}, {"calling Load"}},
        VerdictCase{"CoreIdentifier", "probe", "id=0x80000000\nworker=1\n", {}, 1,
                    {"identifier: 0x80000000", "error: refused: identifier 0x80000000 is the core's own"},
                    {"round trip:", "worker thread started"}},
        VerdictCase{"LoadError", "probe", "load_error=7\n", {}, 1,
                    {"  error: 7\n", "error: refused: Load returned 0 error 7"}, {"calling Open"}},
        VerdictCase{"LoadResult", "probe", "load_result=-3\n", {}, 1,
                    {"  result: -3\n", "error: refused: Load returned -3 error 0"}, {"calling Open"}},
        VerdictCase{"RequestSourceIdentifier", "probe", "id=0\n", {}, 0,
                    {"warning: identifier 0x00000000 is the source of requests", "library closed"}, {"\nerror:"}},
        VerdictCase{"FrontIdentifier", "probe", "id=0x60000\n", {}, 0,
                    {"warning: identifier 0x00060000 is the front identifier"}, {"\nerror:"}},
        VerdictCase{"ResidentIdentifier", "probe", "id=0x470000\n", {}, 0,
                    {"warning: identifier 0x00470000 is the resident identifier", "library left loaded"},
                    {"library closed"}},
        VerdictCase{"OpenResult", "probe", "open_result=5\n", {}, 0,
                    {"  Open returned 5\n", "warning: Open returned 5"}, {"\nerror:"}},
        VerdictCase{"CloseError", "probe", "close_error=4\n", {}, 0,
                    {"Close returned 0 error 4", "warning: Close failed"}, {"\nerror:"}},
        VerdictCase{"WorkerDoesNotReturn", "probe", "worker=1\non=worker sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: the worker thread (IOCTL code 1) did not return within 1 seconds after Close"},
                    {"calling Unload", "reader thread"}},
        VerdictCase{"ReaderDoesNotReturn", "probe", "reader=1\non=reader sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: the reader thread (Read) did not return within 1 seconds after Close"},
                    {"calling Unload", "worker thread"}},
        VerdictCase{"CloseDoesNotReturn", "probe", "on=close sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: Close did not return within 1 seconds"}, {"Close returned"}},
        VerdictCase{"CrashInOpen", "probe", "on=open crash\n", {}, 1,
                    {"calling Open", "error: the plugin crashed with SIGSEGV (signal 11) during Open"},
                    {"Open returned"}}),
    [](const ::testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

TEST_F(CheckerTest, CommandLine) {
    const Outcome help = RunChecker({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_TRUE(Has(help.output, "LIBRARY.so") && Has(help.output, "DIRECTORY") && Has(help.output, "--timeout"))
        << help.output;
    const struct {
        std::vector<std::string> args;
        const char *complaint;
    } bad[] = {{{}, "no library or directory given"},
               {{"--timeout", "0", "x.so"}, "bad --timeout value '0'"},
               {{"--timeout"}, "--timeout needs a number"},
               {{"--frobnicate", "x.so"}, "unknown option '--frobnicate'"},
               {{"a.so", "b.so"}, "one library or directory only"}};
    for (const auto &b : bad) {
        const Outcome r = RunChecker(b.args);
        EXPECT_EQ(2, r.status) << r.output;
        EXPECT_TRUE(Has(r.output, b.complaint)) << r.output;
    }
    const Outcome missing = RunChecker({dir.abs("missing.so")});
    EXPECT_EQ(1, missing.status) << missing.output;
    EXPECT_TRUE(Has(missing.output, "error: cannot be opened: " + dir.abs("missing.so"))) << missing.output;
}

TEST_F(CheckerTest, DirectoryModePrintsTheLoadPlan) {
    harness::CoreDir core;  // plugins/ and protected-plugins/
    const std::string probe = Fixture("probe");
    core.addPlugin(probe, "b.so", "id=0x60000\nmask5=0\n");
    core.addPlugin(probe, "a.so", "id=0x10000\nmask5=0x10\n");
    core.addPlugin(Fixture("noload"), "c.so", "");
    core.writeFile("plugins/broken.so", "not a shared library\n");
    core.writeFile("plugins/notes.txt", "ignored\n");
    core.mkdir("plugins/dir.so");
    core.symlink("nowhere.so", "plugins/dangling.so");
    core.addPlugin(probe, "d.so", "id=0x10000\n", "protected-plugins");  // a.so's identifier
    core.addPlugin(probe, "e.so", "id=0x30000\nmask5=0x20\n", "protected-plugins");
    core.addPlugin(probe, "zemkorcam.so", "id=0x40000\nmask5=0x10\n", "protected-plugins");
    core.symlink(core.abs("plugins/a.so"), "protected-plugins/link.so");  // followed
    core.writeFile("protected-plugins/link.so.conf", "id=0x50000\nmask5=0x10\n");

    const Outcome r = RunChecker({core.path()});
    EXPECT_EQ(1, r.status) << r.output;  // some candidates are refused
    const std::string &out = r.output;
    const std::string p = core.path() + "/plugins/", q = core.path() + "/protected-plugins/";
    EXPECT_TRUE(Has(out, "candidates in load order: 8\n")) << out;
    // The marker sorts first; then path order across both directories.
    std::vector<std::string> order;
    const size_t loadingAt = out.find("loading:");
    ASSERT_NE(std::string::npos, loadingAt) << out;
    for (const std::string &line : LinesStartingWith(out.substr(0, loadingAt), "  ")) {
        const size_t path = line.find(". /");
        if (path != std::string::npos) order.push_back(line.substr(path + 2));
    }
    EXPECT_EQ((std::vector<std::string>{q + "zemkorcam.so", p + "a.so", p + "b.so", p + "broken.so", p + "c.so",
                                        q + "d.so", q + "e.so", q + "link.so"}),
              order)
        << out;

    const std::string loading = out.substr(loadingAt);
    EXPECT_TRUE(Has(loading, "  1. zemkorcam.so: loaded, identifier 0x00040000, close-order key 0x00000010\n"))
        << loading;
    EXPECT_TRUE(Has(loading, "  2. a.so: loaded, identifier 0x00010000, close-order key 0x00000010\n")) << loading;
    EXPECT_TRUE(Has(loading, "  3. b.so: loaded, identifier 0x00060000, close-order key 0x00000000\n")) << loading;
    EXPECT_TRUE(Has(loading, "       warning: identifier 0x00060000 is the front identifier")) << loading;
    const std::string broken = "  4. broken.so: refused: cannot be opened: ";
    const size_t brokenAt = loading.find(broken);
    ASSERT_NE(std::string::npos, brokenAt) << loading;
    const std::string loaderText = loading.substr(brokenAt + broken.size(), loading.find('\n', brokenAt) - brokenAt - broken.size());
    EXPECT_TRUE(Has(loaderText, "broken.so")) << "the loader's own text names the file: " << loaderText;
    EXPECT_TRUE(Has(loading, "  5. c.so: refused: no Load entry point (missing symbol)\n")) << loading;
    EXPECT_TRUE(Has(loading, "  6. d.so: refused: identifier 0x00010000 already loaded (a.so)\n")) << loading;
    EXPECT_TRUE(Has(loading, "  7. e.so: loaded, identifier 0x00030000, close-order key 0x00000020\n")) << loading;
    EXPECT_TRUE(Has(loading, "  8. link.so: loaded, identifier 0x00050000, close-order key 0x00000010\n")) << loading;
    EXPECT_TRUE(Has(loading, "plugin list: 5\n"
                             "  1. b.so 0x00060000\n"
                             "  2. zemkorcam.so 0x00040000\n"
                             "  3. a.so 0x00010000\n"
                             "  4. e.so 0x00030000\n"
                             "  5. link.so 0x00050000\n"
                             "front: b.so (front identifier 0x00060000)\n"
                             "close order (largest eventMasks[5] first):\n"
                             "  1. e.so key 0x00000020\n"
                             "  2. zemkorcam.so key 0x00000010\n"
                             "  3. a.so key 0x00000010\n"
                             "  4. link.so key 0x00000010\n"
                             "  5. b.so key 0x00000000\n"
                             "summary: 5 loaded, 3 refused, 1 warning\n"))
        << loading;
    // Nothing but Load ran: no worker, Open, Close or Unload in any record.
    const std::string records = core.readFile("plugins/a.so.calls");
    EXPECT_EQ((std::vector<std::string>{"load"}), CallSequence(records)) << records;
}

TEST_F(CheckerTest, DirectoryWithoutPluginDirectoriesIsAnError) {
    const Outcome r = RunChecker({dir.path()});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(Has(r.output, "error: neither plugins/ nor protected-plugins/ is here")) << r.output;
}

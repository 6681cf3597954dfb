// dvr-plugin-check, run as a child process on the fixture plugins: the
// single-library report, its round trip, dry run and verdicts, the JSON
// report, other architectures, and the load plan of a core directory. Its
// routing words and JSON text are also checked in-process, the routing rule
// against the core's own.
#include "core_test.h"

#include "dvrcore.h"
#include "elf_file.h"
#include "json_text.h"
#include "routing_words.h"
#include "video_stream.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // property_tree includes the old bind header
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dvrtest;
namespace pt = boost::property_tree;

namespace {

// Every field holds what one finished run left behind. Callers compare all three exactly or by
// substring, so a run that could not be set up must look like no valid result, which is why the
// status starts at a value no test expects.
struct Outcome {
    // Stays -1 when the pipe or the temporary file could not be made, so that such a run matches
    // none of the exit statuses 0, 1, 2 and 7 the tests ask for.
    int status = -1;     // exit status; 128 + signal when killed
    std::string output;  // standard output, and standard error unless kept apart
    std::string errors;  // standard error when kept apart
};

// Runs the checker with `args` (under the emulator in emulated builds) in
// directory `cwd` (empty: this one). With `apart`, standard error goes to
// `errors` instead of `output` (for --json). A checker still running after
// Ms(120000) is killed (status 128 + 9, and a line saying so in `output`).
// `exe`: another copy of the checker.
Outcome RunChecker(const std::vector<std::string> &args, const std::string &cwd = "", bool apart = false,
                   const std::string &exe = DVR_PLUGIN_CHECK_EXE) {
    // The emulator's words, if there are any, have to stand before the checker's path, because the
    // first word of the whole list is the program that execvp starts; the checker and its
    // arguments are then the emulator's arguments.
    std::vector<std::string> command = Emulator();
    command.push_back(exe);
    command.insert(command.end(), args.begin(), args.end());
    // The pointers refer into the strings of `command`, so that vector must neither grow nor
    // change from here on. The list is finished before the fork, which leaves the child with
    // little more to do than descriptor calls and the exec. execvp needs the closing null pointer
    // to find the end.
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    Outcome outcome;
    char errorsPath[] = "/tmp/dvr-checker-stderr-XXXXXX";
    // mkstemp replaces the X characters in `errorsPath` itself, so afterwards the array holds the
    // real name that the reading and the unlink below use. Standard error goes to a file and not
    // to a second pipe, because the loop below drains just one pipe and a full second one would
    // block the checker.
    const int errorsFd = apart ? mkstemp(errorsPath) : -1;
    int fds[2];
    if (pipe(fds) != 0 || (apart && errorsFd < 0)) return outcome;
    const pid_t pid = fork();
    // In the child both streams are put in place before the original pipe ends are closed. Its
    // exits use _exit, so the copied test process runs no exit handlers and does not flush
    // buffered output a second time. Status 126 means the directory could not be entered and 127
    // that the program could not be started, as in a shell.
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(apart ? errorsFd : fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to give up its own copy of the write end. As long as one is open anywhere,
    // read waits for more data instead of returning 0, and the loop would run to the deadline even
    // though the checker had ended.
    close(fds[1]);
    char buffer[4096];
    // The limit covers the whole run and not the gap between two outputs, so a checker that keeps
    // printing is stopped as well. steady_clock is used because a change of the system time must
    // not shorten or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(120000));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fds[0], POLLIN, 0};
        // Waits in slices of at most 1000 ms and does not poll at all once the time is used up.
        // With 5000 ms left, poll waits 1000, returns 0, and the second check below starts another
        // round; with 400 ms left it waits 400, returns 0, and the checker is killed.
        const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0 && left.count() > 1000) continue;
        if (polled <= 0) {
            // SIGKILL cannot be caught, so the waitpid below is sure to get a result, and the
            // usual path turns it into 128 + 9 = 137. The added line lets a failed assertion,
            // which prints the output, show that the time ran out.
            kill(pid, SIGKILL);
            outcome.output += "\n(the checker was killed: still running after " + std::to_string(Ms(120000)) + " ms)\n";
            break;
        }
        // Poll also reports a pipe whose last writer has gone. The read then returns 0, which is
        // the normal end of this loop; an interrupted read is tried again and not taken for that
        // end.
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Collects the child after a normal end and after a kill alike, so no zombie stays behind. A
    // signal that interrupts the wait must not end it, because `status` would still be 0 and would
    // read as a successful exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (apart) {
        // The file is opened anew by its name because `errorsFd` shares its file offset with the
        // child's standard error: after the child has written, that offset stands at the end and a
        // read through it would find nothing. The name is removed once the text has been taken
        // over.
        std::ifstream in(errorsPath);
        outcome.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        close(errorsFd);
        unlink(errorsPath);
    }
    return outcome;
}

// A plain substring test, so the caller sets how strict it is. A part that ends in a newline also
// fixes the end of the line, and one that begins with a newline fixes its start; without them,
// more text may stand on either side.
bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The one JSON object of `text`; false (and `problem`) when it is not one.
bool ParseJson(const std::string &text, pt::ptree &tree, std::string &problem) {
    // read_json reports bad input by throwing. Catching that here lets the callers' ASSERT_TRUE
    // print the parser's message together with the text that was rejected, instead of the
    // exception alone ending the test.
    std::istringstream in(text);
    try {
        pt::read_json(in, tree);
    } catch (const std::exception &e) {
        problem = e.what();
        return false;
    }
    return true;
}

// The elements of a JSON array member.
std::vector<pt::ptree> Elements(const pt::ptree &tree, const std::string &path) {
    // A missing member gives an empty vector and no exception, so callers that index the result
    // check its size first or use at(). A property tree keeps array elements as children with
    // empty keys, hence only `second` is taken. The elements are copies, and dots in `path` step
    // into nested objects.
    std::vector<pt::ptree> elements;
    if (const auto array = tree.get_child_optional(path))
        for (const auto &child : *array) elements.push_back(child.second);
    return elements;
}

// A number member (read as text: ptree's own conversion trips GCC's
// maybe-uninitialized warning in the sanitizer builds).
long NumberAt(const pt::ptree &tree, const std::string &path) { return std::stol(tree.get<std::string>(path)); }

std::vector<std::string> Strings(const pt::ptree &tree, const std::string &path) {
    std::vector<std::string> texts;
    // A property tree stores each scalar as text, with true, false and null as those words. For
    // this reason the tests compare such members with strings like "false" and "null" instead of
    // asking for a bool.
    for (const pt::ptree &e : Elements(tree, path)) texts.push_back(e.data());
    return texts;
}

// The call names of the probe's record lines, in order ("worker start" etc.
// keep their first field).
std::vector<std::string> CallSequence(const std::string &records) {
    std::vector<std::string> calls;
    // With an empty prefix the lines are not filtered by name; the check in the loop sorts out
    // what is no record. A line such as `worker tid=12 id=0x10000 start` becomes "worker start",
    // and `open tid=12 id=0x10000 ...` becomes "open". A line without the tid= and id= words in
    // second and third place is skipped.
    for (const std::string &record : LinesStartingWith(records, "")) {
        std::istringstream words(record);
        std::string name, tid, id, first;
        if (!(words >> name >> tid >> id) || tid.rfind("tid=", 0) != 0 || id.rfind("id=", 0) != 0) continue;
        // Start and end are made part of the name so that the two ends of a thread count as
        // different calls. Otherwise "worker" would occur twice in the list, and Before, which
        // wants each name once, would reject it.
        if (words >> first && (first == "start" || first == "end")) name += " " + first;
        calls.push_back(name);
    }
    return calls;
}

// True when `first` and `second` each occur once in calls, first before second.
bool Before(const std::vector<std::string> &calls, const std::string &first, const std::string &second) {
    // Asking for exactly one of each makes this more than an order test: a call that was left out
    // and a call that was made twice both fail. It also means that both searches below find
    // something.
    if (std::count(calls.begin(), calls.end(), first) != 1 || std::count(calls.begin(), calls.end(), second) != 1)
        return false;
    return std::find(calls.begin(), calls.end(), first) < std::find(calls.begin(), calls.end(), second);
}

// Base 0 lets the prefix decide, so the probe's records may hold "0x40" as well as "25". Text that
// does not begin with a number gives 0.
uint32_t Number(const std::string &text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0)); }

// The first 64 bytes of an ELF file of this class, byte order and machine:
// enough for the checker, which reads the header before any dlopen.
std::string ElfHeader(int bits, bool bigEndian, uint16_t machine) {
    // 64 bytes is the size of the 64-bit ELF header; the 32-bit one is shorter and fits too.
    // Whatever is not set below stays zero, which is enough because just the identification bytes,
    // the type and the machine are looked at.
    std::string header(64, '\0');
    std::memcpy(&header[0], ELFMAG, SELFMAG);
    header[EI_CLASS] = static_cast<char>(bits == 64 ? ELFCLASS64 : ELFCLASS32);
    header[EI_DATA] = static_cast<char>(bigEndian ? ELFDATA2MSB : ELFDATA2LSB);
    header[EI_VERSION] = EV_CURRENT;
    // These two fields directly follow the 16 identification bytes, at offsets 16 and 18 in both
    // ELF classes, so one loop serves 32-bit and 64-bit headers.
    const uint16_t words[2] = {ET_DYN, machine};  // e_type, e_machine
    for (int w = 0; w < 2; ++w) {
        // Places the low byte second for big-endian and first for little-endian files, whatever
        // the order of the machine running the test. EM_X86_64 is 62 (0x3E), so a little-endian
        // header has 3E 00 at offset 18; EM_PPC64 is 21 (0x15), so a big-endian one has 00 15
        // there.
        header[EI_NIDENT + 2 * w + (bigEndian ? 1 : 0)] = static_cast<char>(words[w] & 0xFF);
        header[EI_NIDENT + 2 * w + (bigEndian ? 0 : 1)] = static_cast<char>(words[w] >> 8);
    }
    return header;
}

// An architecture the checker does not run: 32-bit ARM, or on ARM x86-64.
struct Foreign {
    std::string header, description, arch, emulator;
};
// The choice is made at compile time from the target of this test binary. A 64-bit ARM build does
// not define __arm__, so 32-bit ARM is the foreign architecture there as well.
Foreign ForeignArchitecture() {
#if defined(__arm__)
    return {ElfHeader(64, false, EM_X86_64), "amd64 (64-bit x86)", "amd64", "qemu-x86_64"};
#else
    return {ElfHeader(32, false, EM_ARM), "armhf (32-bit ARM)", "armhf", "qemu-arm"};
#endif
}

// Gives each test a directory of its own for the library under check, its configuration and the
// records it writes. The directory has neither plugins/ nor protected-plugins/, which
// DirectoryWithoutPluginDirectoriesIsAnError depends on; tests of directory mode make a separate
// `core` with its defaults.
class CheckerTest : public ::testing::Test {
protected:
    CheckerTest() : dir("", false) {}
    // Puts a copy of the fixture with its configuration straight into `dir` and returns the path
    // to hand to the checker. The probe's records then appear there as the file name plus
    // ".calls". Tests that call this in a loop with one name remove that file before each run.
    std::string Probe(const std::string &fileName, const std::string &conf, const std::string &fixture = "probe") {
        return dir.addPlugin(Fixture(fixture), fileName, conf, ".");
    }
    harness::CoreDir dir;
};

}  // namespace

TEST_F(CheckerTest, ProbeReplyIsDecodedAndTheRoundTripIsClean) {
    // Each setting feeds a check further down. The raise in Load and the message in Open are the 2
    // events of the summary, mask5 comes back as the close-order key, and the blocking worker and
    // reader make sure that the checker really has to end both threads with Close. The masks carry
    // the bit 0x01000000 on purpose, because events and requests read it differently.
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
    // Each mask in words, with what the reader takes as requests.
    EXPECT_TRUE(Has(out, "  eventMasks[6] (class 0x00000040 LOG): 0x01000012: plugin log lines, and other events "
                         "whose type has no bit outside 0x00000012 (TEXT|XML); its bit 0x01000000 matches no event"))
        << out;
    EXPECT_TRUE(Has(out, "  eventMasks[0] (class 0x00000001 STREAM): 0x01000001: events whose type has no bit "
                         "outside 0x00000001; its bit 0x01000000 matches no event")) << out;
    // The same mask 0x01000001 means something else for requests. No event can match its bit
    // 0x01000000, but for a request that bit stands for 0x02000000 of the type, which gives the
    // limit 0x02000001 here.
    EXPECT_TRUE(Has(out, "      requests: requests whose type has no bit outside 0x02000001\n")) << out;
    EXPECT_TRUE(Has(out, "  eventMasks[8] (class 0x00000400 ROUTE8): 0x00000000: only events of type 0\n")) << out;
    EXPECT_TRUE(Has(out, "  provideWorker: yes\n  asyncReader: yes\n  writeEvents: yes\n")) << out;
    EXPECT_TRUE(Has(out, "  close-order key (eventMasks[5]): 0x00000030\n")) << out;
    // The length of a log event includes the terminating zero: "hello from load" has 15 characters
    // and is reported as 16. The message to the parent below is counted without one, 13 for "to
    // the parent".
    EXPECT_TRUE(Has(out, "event: class 0x00000040 (LOG) type 0x01000002 (TEXT|CORE) source 0x00010000 length 16 "
                         "level 25 text \"hello from load\"")) << out;
    EXPECT_TRUE(Has(out, "event: class 0x00002000 (PARENT_MESSAGE) type 0x00000000 (none) source 0x00010000 length 13 "
                         "text \"to the parent\" (buffer taken over and freed)\n")) << out;
    EXPECT_TRUE(Has(out, "  Open returned 0\n")) << out;
    // The sample text has 35 characters and goes out with its terminating zero, hence 36. The
    // record of Write further down shows that zero as the last byte of the text.
    EXPECT_TRUE(Has(out, "  dry run: Write with a plugin log line: class 0x00000040 (LOG) type 0x00000002 (TEXT) "
                         "source 0x00FE0000 length 36 level 25")) << out;
    EXPECT_TRUE(Has(out, "  Write returned 0 error 0 retain 0\n")) << out;
    EXPECT_TRUE(Has(out, "  IOCTL code 4 returned 0 error 0\n")) << out;
    EXPECT_TRUE(Has(out, "the reader thread (Read) returned after Close")) << out;
    EXPECT_TRUE(Has(out, "the worker thread (IOCTL code 1) returned after Close")) << out;
    // Also guards the count of events: the sample sent to Write and the control packet go to the
    // plugin, so they must not be counted among the events it raised.
    EXPECT_TRUE(Has(out, "summary: 0 errors, 0 warnings, 2 events raised\n")) << out;
    EXPECT_FALSE(Has(out, "warning:")) << out;

    // What the plugin itself saw: the core's records and the core's order.
    const std::string records = dir.readFile("probe.so.calls");
    const std::vector<std::string> calls = CallSequence(records);
    // Lists just the pairs whose order is fixed. The worker runs beside Open and the reader beside
    // Write, so pairs such as worker start and open, or reader end and worker end, may come out
    // either way and are left out; adding them would make the test fail at random.
    const std::pair<const char *, const char *> before[] = {
        {"load", "worker start"}, {"load", "open"},        {"open", "reader start"}, {"open", "write"},
        {"write", "ioctl"},       {"ioctl", "close"},      {"open", "close"},        {"close", "reader end"},
        {"close", "worker end"},  {"reader end", "unload"}, {"worker end", "unload"}, {"unload", "fini"}};
    for (const auto &b : before) EXPECT_TRUE(Before(calls, b.first, b.second)) << b.first << " < " << b.second << "\n" << records;
    const auto load = LinesStartingWith(records, "load ");
    // ASSERT is needed here and at the similar checks below, because the lines after it index the
    // vector; an empty one would be undefined behaviour instead of a failed test.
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
    // The dry run's records as the core prepares them; Write on the main
    // thread (Open's), IOCTL code 4 on another (the core's I/O thread).
    const auto open = LinesStartingWith(records, "open ");
    const auto write = LinesStartingWith(records, "write ");
    const auto ioctl = LinesStartingWith(records, "ioctl ");
    ASSERT_EQ(1u, open.size());
    ASSERT_EQ(1u, write.size()) << records;
    ASSERT_EQ(1u, ioctl.size()) << records;
    EXPECT_EQ(std::to_string(sizeof(_WriteParmsIn)), Field(write[0], "size"));
    EXPECT_EQ("1", Field(write[0], "version"));
    EXPECT_EQ("0", Field(write[0], "flag"));
    EXPECT_EQ("24", Field(write[0], "outsize"));
    EXPECT_EQ("1", Field(write[0], "outversion"));
    // The record file holds the zero byte as the four characters \x00, hence the doubled backslash
    // in the literal. Finding it there proves that the plugin was given the terminating zero
    // within the payload.
    EXPECT_EQ("dvr-plugin-check: a sample log line\\x00", Field(write[0], "text"));
    EXPECT_EQ(Field(open[0], "tid"), Field(write[0], "tid"));
    EXPECT_NE(Field(open[0], "tid"), Field(ioctl[0], "tid"));
    EXPECT_EQ("4", Field(ioctl[0], "code"));
    EXPECT_EQ("0x39,0x100000,0x1,0x0", Field(ioctl[0], "hdr"));  // 16 + 41 bytes, target 0x10000 << 4
}

// One run of the checker and what its report must say. `name` becomes part of the test's name, so
// it must be unique in the list and made of letters and digits. The parts in `expected` may appear
// in any order; a case that depends on order needs a test of its own.
struct VerdictCase {
    const char *name;
    const char *fixture;  // fixture library copied as plugin.so
    const char *conf;
    std::vector<std::string> options;  // before the library
    int status;
    std::vector<std::string> expected;  // parts of the output
    std::vector<std::string> absent;
};

// The test framework finds this through the argument's type, so it has to stay in the namespace of
// VerdictCase. Without it, a parameter would be printed as the raw bytes of the struct.
void PrintTo(const VerdictCase &c, std::ostream *out) { *out << c.name; }

class CheckerVerdictTest : public CheckerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(CheckerVerdictTest, ReportsAndExitStatus) {
    const VerdictCase &c = GetParam();
    // Options go before the library, and the checker is started in the test's own directory. For a
    // single library the plugin's calls run where the checker was started, so a file that a
    // fixture writes by a relative path lands there and is removed from the way of other tests.
    std::vector<std::string> args = c.options;
    args.push_back(Probe("plugin.so", c.conf, c.fixture));
    const Outcome r = RunChecker(args, dir.path());
    EXPECT_EQ(c.status, r.status) << r.output;
    for (const std::string &part : c.expected) EXPECT_TRUE(Has(r.output, part)) << part << "\n---\n" << r.output;
    // Many cases exclude "\nerror:" with the leading newline. It stands for an error verdict at
    // the start of a line, and must not match the indented "  error: 7" with which the report
    // prints the error field of a Load result.
    for (const std::string &part : c.absent) EXPECT_FALSE(Has(r.output, part)) << part << "\n---\n" << r.output;
}

// Write dry runs below take plugin log lines (mask6=0x2).
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckerVerdictTest,
    ::testing::Values(
        VerdictCase{"NoLoad", "noload", "", {}, 1,
                    {"entry points exported: none", "error: no Load entry point"}, {"calling Load", "hint:"}},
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
                    {"  Open returned 5\n", "warning: Open returned 5"}, {"\nerror:", "--strict"}},
        VerdictCase{"StrictMakesAWarningFail", "probe", "open_result=5\n", {"--strict"}, 1,
                    {"warning: Open returned 5",
                     "summary: 0 errors, 1 warning, 0 events raised (--strict: warnings fail the check)\n"},
                    {"\nerror:"}},
        // A message to the parent: its text, or its first bytes.
        VerdictCase{"ParentMessageText", "probe", "on=open parent text=ready: 3 cameras\n", {}, 0,
                    {"(PARENT_MESSAGE) type 0x00000000 (none) source 0x00010000 length 16 text \"ready: 3 cameras\" "
                     "(buffer taken over and freed)\n"},
                    {"warning:"}},
        VerdictCase{"ParentMessageBytes", "probe", "on=open parent len=20\n", {}, 0,
                    {"(PARENT_MESSAGE) type 0x00000000 (none) source 0x00010000 length 20 bytes "
                     "000102030405060708090a0b0c0d0e0f... (buffer taken over and freed)\n"},
                    {"length 20 text"}},
        VerdictCase{"CloseError", "probe", "close_error=4\n", {}, 0,
                    {"Close returned 0 error 4", "warning: Close failed"}, {"\nerror:"}},
        VerdictCase{"WorkerDoesNotReturn", "probe", "worker=1\non=worker sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: the worker thread (IOCTL code 1) did not return within 1 seconds after Close"},
                    {"calling Unload", "reader thread"}},
        VerdictCase{"ReaderDoesNotReturn", "probe", "reader=1\non=reader sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: the reader thread (Read) did not return within 1 seconds after Close"},
                    {"calling Unload", "worker thread"}},
        VerdictCase{"CloseDoesNotReturn", "probe", "on=close sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: Close did not return within 1 seconds", "summary: 1 error"}, {"Close returned"}},
        VerdictCase{"CrashInOpen", "probe", "on=open crash\n", {}, 1,
                    {"calling Open", "error: the plugin crashed with SIGSEGV (signal 11) during Open"},
                    {"Open returned"}},
        // The dry run.
        VerdictCase{"WriteNotCalledWithoutWriteEvents", "probe", "mask6=0x2\n", {}, 0,
                    {"dry run: Write not called (writeEvents is not set)"}, {"Write returned"}},
        VerdictCase{"WriteError", "probe", "write=1\nmask6=0x2\nwrite_result=2\nwrite_error=3\n", {}, 0,
                    {"Write returned 2 error 3 retain 0", "warning: Write returned 2 error 3"}, {"\nerror:"}},
        VerdictCase{"RetainedPayloadReleasedInClose", "probe",
                    "write=1\nmask6=0x2\nwrite_retain=1\non=close release which=last\n", {"--strict"}, 0,
                    {"Write returned 0 error 0 retain 1", "(the sample payload, released during Close)",
                     "the sample payload retained by Write was released during Close"},
                    {"warning:"}},
        VerdictCase{"RetainedPayloadNeverReleased", "probe", "write=1\nmask6=0x2\nwrite_retain=1\n", {"--strict"}, 1,
                    {"warning: the plugin retained the sample payload of Write and did not release it by the end "
                     "of Unload"},
                    {"was released"}},
        VerdictCase{"ReleaseDuringWriteVoidsTheRetain", "probe",
                    "write=1\nmask6=0x2\nwrite_retain=1\non=write release which=current\n", {"--strict"}, 0,
                    {"(the sample payload, given back during Write)",
                     "the sample payload was released during Write, so the retain keeps nothing"},
                    {"warning:"}},
        VerdictCase{"ReleaseWithAnotherSourceKeepsThePayload", "probe",
                    "write=1\nmask6=0x2\nwrite_retain=1\non=close release which=last source=0x990000\n", {}, 0,
                    {"names the sample payload with source 0x00990000, not the plugin's identifier",
                     "did not release it by the end of Unload"},
                    {}},
        // A buffer the checker lends, sent to the parent: copied, never freed.
        VerdictCase{"LentPayloadSentToTheParent", "probe", "write=1\nmask6=0x2\non=write parent which=current\n",
                    {"--strict"}, 0, {"(a buffer the core lends: a copy is sent, nothing freed)"}, {"crashed", "warning:"}},
        // Of a lent buffer only what is lent is read, for the text too.
        VerdictCase{"LentPayloadSentBeyondItsEnd", "probe",
                    "write=1\nmask6=0x2\non=write parent which=current len=1000\n", {}, 0,
                    {"length 1000 text \"dvr-plugin-check: a sample log line\" (a buffer the core lends, 1000 bytes "
                     "of which only 36 are lent from there: refused, nothing freed)"},
                    {"crashed"}},
        VerdictCase{"RetainedPayloadSentToTheParentLater", "probe",
                    "write=1\nmask6=0x2\nwrite_retain=1\non=close parent which=last len=5\n"
                    "on=close release which=last\n", {"--strict"}, 0,
                    {"(a buffer the core lends: a copy is sent, nothing freed)"}, {"crashed", "warning:"}},
        VerdictCase{"PacketSentToTheParent", "probe", "on=packet parent which=current\n", {"--strict"}, 0,
                    {"(a buffer the core lends: a copy is sent, nothing freed)"}, {"crashed", "warning:"}},
        VerdictCase{"PayloadSentAfterItsLendEnded", "late_lend_plugin", "", {}, 1,
                    {"error: the plugin sent the sample payload of Write to the parent after its lend had ended"},
                    {"crashed"}},
        VerdictCase{"PacketChanged", "probe", "on=packet scribble\n", {}, 0,
                    {"warning: IOCTL code 4 changed the control packet it was lent"}, {"\nerror:"}},
        VerdictCase{"PacketError", "probe", "ioctl_error=6\n", {}, 0,
                    {"IOCTL code 4 returned 0 error 6", "warning: IOCTL code 4 returned 0 error 6"}, {}},
        VerdictCase{"WriteDoesNotReturn", "probe", "write=1\nmask6=0x2\non=write sleep ms=60000\n", {"--timeout", "1"},
                    1, {"error: Write (dry run) did not return within 1 seconds"}, {"Write returned", "calling Close"}},
        VerdictCase{"PacketDoesNotReturn", "probe", "on=packet sleep ms=60000\n", {"--timeout", "1"}, 1,
                    {"error: IOCTL code 4 (dry run) did not return within 1 seconds"}, {"calling Close"}},
        VerdictCase{"CrashInWrite", "probe", "write=1\nmask6=0x2\non=write crash\n", {}, 1,
                    {"error: the plugin crashed with SIGSEGV (signal 11) during Write (dry run)"}, {"Write returned"}},
        // --video with masks that take no video: said, and the usual sample goes.
        VerdictCase{"VideoNotTakenByTheMasks", "probe", "write=1\nmask6=0x2\n", {"--video"}, 0,
                    {"warning: --video: eventMasks[0] 0x00000000 does not take video units (type 0x01000100; a "
                     "consumer of video sets DVR_VIDEO_MASK 0x02000100)",
                     "dry run: Write with a plugin log line"},
                    {"\nerror:"}},
        VerdictCase{"CrashInPacket", "probe", "on=packet crash\n", {}, 1,
                    {"error: the plugin crashed with SIGSEGV (signal 11) during IOCTL code 4 (dry run)"},
                    {"IOCTL code 4 returned"}},
        // C++ names where entry points should be.
        VerdictCase{"LoadOnlyAsACppFunction", "mangled_plugin", "", {}, 1,
                    {"error: no Load entry point",
                     "hint: Load is there only as the C++ function `Load(_LoadParmsIn const*, _LoadParmsOut*)` "
                     "(symbol _Z4LoadPK12_LoadParmsInP13_LoadParmsOut), which the core does not look for: declare "
                     "it extern \"C\", or define DVR_PLUGIN_PROTOTYPES before including plugin_abi.h"},
                    {"calling Load"}},
        VerdictCase{"OpenAndCloseOnlyAsCppFunctions", "mangled_open", "", {"--strict"}, 1,
                    {"warning: Open is there only as the C++ function `Open(_OpenParmsIn const*, _OpenParmsOut*)`",
                     "warning: Close is there only as the C++ function `Close(_CloseParmsIn const*, _CloseParmsOut*)`",
                     "Open not exported: not called"},
                    {"camera::", "\nerror:"}}),
    [](const ::testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

// The sample event of the Write dry run is one the core routes to a plugin
// with these masks, preferring what plugins commonly take; a consumer of
// video gets a video unit, and with --video before anything else.
TEST_F(CheckerTest, DryRunWriteSendsAnEventTheMasksSelect) {
    // The rows fix the order of preference: the plugin log line, then the other well-known events,
    // then a type made from the first mask with a usable bit, and type 0 as the last resort. Masks
    // 7 = 0x4 and 3 = 0x30 give class 0x8 and type 0x30, because entry 3 comes first and all its
    // bits are used. A plugin that has the sender's identifier 0xFE0000 itself gets the sample
    // from 0xFD0000.
    const struct {
        const char *what;
        uint32_t id;
        // Mask values, not type values: the type's bit 0x01000000 is written 0x02000000 in a mask
        // for events. The row with mask 0x02000100 therefore expects type 0x01000100, and mask
        // 0x01000000 alone selects no event but those of type 0.
        std::vector<std::pair<int, uint32_t>> masks;  // entry, value
        uint32_t eventClass, eventType, source, level, start;
        bool video;  // --video
    } rows[] = {
        {"a plugin log line first", 0x10000, {{6, 0x02000002}, {2, 0x02000010}}, 0x40, 0x2, 0xFE0000, 25, 0, false},
        {"not from its own identifier", 0xFE0000, {{6, 0x2}}, 0x40, 0x2, 0xFD0000, 25, 0, false},
        {"the memory status document", 0x10000, {{2, 0x02000010}}, 0x4, 0x01000010, 0x80000000, 0, 0, false},
        {"a stream run's first event", 0x10000, {{0, 0x02000000}}, 0x1, 0x01000000, 0xFE0000, 0, 1, false},
        {"a video unit for a consumer of video", 0x10000, {{0, 0x02000100}}, 0x1, 0x01000100, 0xFE0000, 0, 1, false},
        {"a log line before video without --video", 0x10000, {{0, 0x02000100}, {6, 0x2}}, 0x40, 0x2, 0xFE0000, 25, 0,
         false},
        {"video first with --video", 0x10000, {{0, 0xFFFFFFFF}, {6, 0x2}}, 0x1, 0x01000100, 0xFE0000, 0, 1, true},
        {"the widest type of the first usable mask", 0x10000, {{7, 0x4}, {3, 0x30}}, 0x8, 0x30, 0xFE0000, 0, 0, false},
        {"type 0 when no mask has a usable bit", 0x10000, {{6, 0x01000000}}, 0x2, 0x0, 0xFE0000, 0, 0, false},
    };
    for (const auto &row : rows) {
        std::string conf = "write=1\nid=" + std::to_string(row.id) + "\n";
        // Filled in step with the configuration, so that RouteMatches below judges the very masks
        // the plugin reported. Entries a row does not name stay 0 in both.
        uint32_t masks[9] = {};
        for (const auto &m : row.masks) {
            conf += "mask" + std::to_string(m.first) + "=" + std::to_string(m.second) + "\n";
            masks[m.first] = m.second;
        }
        const std::string so = Probe("sample.so", conf);
        // The same library name serves all rows, so the records of the row before must go. The
        // check for exactly one Write line would otherwise not be about this run.
        dir.remove("sample.so.calls");
        // Rows with --video run under --strict as well, so the warning that the masks take no
        // video units would make them fail. The other rows are judged without it.
        const Outcome r = row.video ? RunChecker({"--video", "--strict", so}) : RunChecker({so});
        EXPECT_EQ(0, r.status) << row.what << "\n" << r.output;
        const auto write = LinesStartingWith(dir.readFile("sample.so.calls"), "write ");
        ASSERT_EQ(1u, write.size()) << row.what << "\n" << r.output;
        const uint32_t eventClass = Number(Field(write[0], "class")), eventType = Number(Field(write[0], "type"));
        EXPECT_EQ(row.eventClass, eventClass) << row.what;
        EXPECT_EQ(row.eventType, eventType) << row.what;
        EXPECT_EQ(row.source, Number(Field(write[0], "src"))) << row.what;
        EXPECT_EQ(row.level, Number(Field(write[0], "level"))) << row.what;
        EXPECT_EQ(row.start, Number(Field(write[0], "start"))) << row.what;
        // Asks the core's own rule instead of repeating the expected values: a sample that matches
        // its row but would never be routed to such a plugin still fails here.
        EXPECT_TRUE(RouteMatches(masks, eventClass, QueuedMatchValue(eventType)))
            << row.what << ": the core would not deliver it";
        if (eventType == 0x01000100) {  // the unit's header as the plugin read it: "DVRV", version 1, 96 bytes, "H264"
            // The length shows that the whole unit arrived, header and H.264 data together. In the
            // text below the backquote is the byte 0x60, the header size 96, which the record
            // prints as a character because it is printable.
            EXPECT_EQ(std::to_string(plugincheck::SampleVideoUnit().size()), Field(write[0], "len")) << row.what;
            EXPECT_EQ(0u, Field(write[0], "text").rfind("DVRV\\x01\\x00`\\x00H264\\x03\\x00\\x00\\x00", 0))
                << row.what << ": " << write[0];
            EXPECT_TRUE(Has(r.output, "(header 96 bytes, H.264 parameters 33 bytes, keyframe 10 bytes, 16x16) "
                                      "streamStart 1, selected by eventMasks[0]"))
                << r.output;
        }
    }
}

// The sample video unit is one as <dvrcore/video_stream.h> says, and its
// H.264 (parameters, then the access unit) is a keyframe a decoder reads.
TEST(CheckerRulesTest, TheSampleVideoUnitIsAKeyframeADecoderReads) {
    // The bytes come as a string, whose buffer promises no alignment for 8-byte fields. They are
    // therefore moved into a vector of 64-bit words before anything reads them as a header; 97
    // bytes, for example, would take (97 + 7) / 8 = 13 words.
    const std::string unit = plugincheck::SampleVideoUnit();
    // Aligned as the core's copy of a payload is.
    std::vector<uint64_t> aligned((unit.size() + 7) / 8);
    std::memcpy(aligned.data(), unit.data(), unit.size());
    // The accessor checks the size against the header and gives null when they do not fit. The
    // ASSERT that follows has to stop the test, since the remaining checks read through the
    // pointer.
    const dvr_video_unit *header = dvr_video_unit_of(aligned.data(), static_cast<uint32_t>(unit.size()));
    ASSERT_NE(nullptr, header) << "not a whole unit of this version";
    EXPECT_EQ(DVR_VIDEO_CODEC_H264, header->codec);
    EXPECT_EQ(DVR_VIDEO_FLAG_KEYFRAME | DVR_VIDEO_FLAG_PARAMETERS, header->flags);
    EXPECT_EQ(16, header->width);
    EXPECT_EQ(16, header->height);
    EXPECT_EQ(90000u, header->timeBaseDen);
    EXPECT_STREQ("dvr-plugin-check", header->source);
    // Both parts are built with the sizes from the header, because H.264 data is full of zero
    // bytes and a string made from the bare pointer would end at the first one.
    const std::string parameters(reinterpret_cast<const char *>(dvr_video_extradata(header)), header->extradataSize);
    const std::string picture(reinterpret_cast<const char *>(dvr_video_data(header)), header->dataSize);
    // The literals need their explicit lengths for the same reason: they start with a zero byte
    // and would be empty without them. The low five bits of the byte after the start code give the
    // kind of unit: 0x67 gives 7, a sequence parameter set, and 0x65 gives 5, an IDR slice.
    EXPECT_EQ(std::string("\0\0\0\1\x67", 5), parameters.substr(0, 5)) << "Annex B, the SPS first";
    EXPECT_EQ(std::string("\0\0\1\x65", 4), picture.substr(0, 4)) << "an IDR slice";

    // The skip comes after the checks that need no tool, so they count on machines without ffprobe
    // too. A failure above is still reported as one.
    if (access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ffprobe (package ffmpeg) to decode it";
    harness::CoreDir files("", false);
    // Parameters and picture are joined into one raw stream, parameters first, because a decoder
    // must know them before it can read the slice.
    files.writeFile("unit.h264", parameters + picture);
    // Counting the frames makes ffprobe decode the stream and not just parse its headers. Its
    // errors are sent into the same pipe so that a failed check shows them.
    const std::string command = "/usr/bin/ffprobe -v error -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames:frame=key_frame,pict_type "
                                "-of default=noprint_wrappers=1 " + files.abs("unit.h264") + " 2>&1";
    std::string probed;
    // When the command cannot be started, `probed` stays empty and the checks of its lines fail,
    // so no separate branch is needed. pclose returns the exit status of the command as well as
    // closing the pipe.
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) probed.append(buffer, n);
        EXPECT_EQ(0, pclose(pipe)) << probed;
    }
    for (const char *line : {"codec_name=h264\n", "width=16\n", "height=16\n", "nb_read_frames=1\n", "key_frame=1\n",
                             "pict_type=I\n"})
        EXPECT_TRUE(Has(probed, line)) << line << "\n" << probed;
}

TEST_F(CheckerTest, PacketOptionChoosesCommandAndText) {
    // The first number is the packet length, a header of 16 bytes plus the text without a
    // terminating zero: "hi there" gives 16 + 8 = 24 = 0x18, and a command without text gives
    // 0x10. The second is the identifier 0x10000 shifted left by 4. The command is accepted in
    // hexadecimal and in decimal.
    const struct {
        std::vector<std::string> options;
        const char *header;  // length, target, command, 0
        const char *text;
    } rows[] = {
        {{"--packet", "0x20:hi there"}, "0x18,0x100000,0x20,0x0", "hi there"},
        {{"--packet", "9"}, "0x10,0x100000,0x9,0x0", ""},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = row.options;
        args.push_back(Probe("packet.so", "id=0x10000\n"));
        // Both rows use one library name, so the record of the first must be gone before the
        // second run is counted.
        dir.remove("packet.so.calls");
        const Outcome r = RunChecker(args);
        EXPECT_EQ(0, r.status) << r.output;
        const auto ioctl = LinesStartingWith(dir.readFile("packet.so.calls"), "ioctl ");
        ASSERT_EQ(1u, ioctl.size()) << r.output;
        EXPECT_EQ(row.header, Field(ioctl[0], "hdr"));
        EXPECT_EQ(row.text, Field(ioctl[0], "text"));
        // The record as the core presets it for a packet.
        for (const auto &kv : {std::make_pair("code", "4"), std::make_pair("dsize", "16"), std::make_pair("dversion", "1"),
                               std::make_pair("outcode", "4"), std::make_pair("rsize", "8"), std::make_pair("rversion", "1")})
            EXPECT_EQ(kv.second, Field(ioctl[0], kv.first)) << kv.first;
    }
}

TEST_F(CheckerTest, ExamplePluginsPassStrict) {
    for (const char *example : {"logfile", "heartbeat"}) {
        // The examples must hold up under --strict, where one warning is enough to fail. They run
        // in the test's directory so that anything they write by a relative path ends up there.
        const Outcome r = RunChecker({"--strict", Example(example)}, dir.path());
        EXPECT_EQ(0, r.status) << example << "\n" << r.output;
        EXPECT_TRUE(Has(r.output, "summary: 0 errors, 0 warnings")) << r.output;
    }
}

TEST_F(CheckerTest, CommandLine) {
    const Outcome help = RunChecker({"--help"});
    EXPECT_EQ(0, help.status);
    // Asks for the names of the options and of the JSON member exitStatus, not for the wording
    // around them, so the help text can be reworded without touching this test.
    for (const char *part : {"LIBRARY.so", "DIRECTORY", "--timeout", "--strict", "--json", "--packet", "--emulator",
                             "--checker", "--workdir", "--video", "--version", "exitStatus"})
        EXPECT_TRUE(Has(help.output, part)) << part << "\n" << help.output;
    // Each bad command line: one line on standard error, nothing else, status 2.
    const struct {
        // The libraries named in these rows do not exist. A complaint about the option, with
        // status 2, therefore also shows that the command line is checked before the library is
        // opened; the other order would give status 1 and a message about the file.
        std::vector<std::string> args;
        std::string complaint;
    } bad[] = {{{}, "no library or directory given"},
               {{"--timeout", "0", "x.so"}, "bad --timeout value '0'"},
               {{"--timeout"}, "--timeout needs a number of seconds"},
               {{"a.so", "b.so"}, "one library or directory only"},
               {{"--packet", "7:x", "x.so"}, "--packet command 7 is the core's own (the parent's identification): it "
                                            "never reaches a plugin"},
               {{"--packet", "8", "x.so"}, "--packet command 8 is the core's own (stop): it never reaches a plugin"},
               {{"--packet", "go", "x.so"}, "bad --packet command 'go'"},
               {{"--checker", "/bin/true", "x.so"}, "--checker needs --emulator"},
               {{"--emulator", " ", "x.so"}, "--emulator needs a command"},
               {{"--workdir", dir.abs("none"), "x.so"}, "--workdir " + dir.abs("none") + " is not a directory"}};
    for (const auto &b : bad) {
        // The streams are kept apart and both compared as a whole, so one extra line on either of
        // them fails. Standard output must stay empty, because a caller that reads a report from
        // it would otherwise take the complaint for one.
        const Outcome r = RunChecker(b.args, "", true);
        EXPECT_EQ(2, r.status) << r.errors;
        EXPECT_EQ(std::string("dvr-plugin-check: ") + b.complaint + "; try dvr-plugin-check --help\n", r.errors);
        EXPECT_EQ("", r.output);
    }
    // A library that is missing is a failed check with status 1 and not a wrong command line with
    // status 2, since the arguments themselves were in order.
    const Outcome missing = RunChecker({dir.abs("missing.so")});
    EXPECT_EQ(1, missing.status) << missing.output;
    EXPECT_TRUE(Has(missing.output, "error: cannot be opened: " + dir.abs("missing.so"))) << missing.output;
}

TEST_F(CheckerTest, JsonReportOfALibrary) {
    // Text bytes that need escaping: a quote, a backslash, a tab, a control
    // character, a byte that is no UTF-8 (0xE9 alone) and UTF-8 (U+00E9).
    const std::string text = "q\" b\\ t\t c\x07 l\xE9 u\xC3\xA9";
    // The settings are chosen for the totals below. Events: one raised in Load, two messages to
    // the parent and 150 raised in Open make 153, of which 100 are listed and 53 only counted.
    // Warnings: the result 3 of Open and the sample payload that is retained but not released make
    // 2.
    const std::string so = Probe("json.so", "write=1\nmask6=0x2\nwrite_retain=1\nopen_result=3\n"
                                            "on=load raise class=0x40 type=0x2 level=25 text=" + text + "\n"
                                            "on=load parent text=up: 2 cameras\n"
                                            "on=load parent len=3\n"
                                            "on=open raise class=0x40 type=0x2 level=25 count=150 text=x\n");
    const Outcome r = RunChecker({"--json", so}, "", true);
    EXPECT_EQ(0, r.status) << r.output << r.errors;
    pt::ptree json;
    std::string problem;
    ASSERT_TRUE(ParseJson(r.output, json, problem)) << problem << "\n" << r.output;
    // Looks at the raw text because a parsed tree no longer shows how a byte was written. The
    // control character and the lone 0xE9 must be escaped, while the valid two-byte sequence must
    // pass through unchanged.
    EXPECT_TRUE(Has(r.output, "\\u0007") && Has(r.output, "\\u00e9") && Has(r.output, "\xC3\xA9")) << r.output;
    EXPECT_EQ("library", json.get<std::string>("mode"));
    EXPECT_EQ(so, json.get<std::string>("library"));
    // No directory was given to RunChecker, so the checker inherits the one of this test process
    // and has to report the same path.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ(cwd, json.get<std::string>("workdir")) << "where the checker was started";
    EXPECT_EQ((std::vector<std::string>{"Seek"}), Strings(json, "notExported"));
    // Index 6 is the mask for log events, which the configuration set to 0x2. The use of at()
    // turns a list that is too short into an exception and so into a failed test. The `requests`
    // member is a JSON null, which the property tree hands back as the word null.
    EXPECT_EQ("plugin log lines", Elements(json, "load.masks").at(6).get<std::string>("events"));
    EXPECT_EQ("null", Elements(json, "load.masks").at(6).get<std::string>("requests"));
    // The first 100 events, then a count; the escaped text read back whole.
    const std::vector<pt::ptree> events = Elements(json, "events");
    ASSERT_EQ(100u, events.size());
    EXPECT_EQ("q\" b\\ t\t c\x07 l\xC3\xA9 u\xC3\xA9", events[0].get<std::string>("text"));
    // Messages to the parent: the text, or the first bytes in hex.
    EXPECT_EQ("PARENT_MESSAGE", events[1].get<std::string>("className"));
    // Exactly one of the two members is present. A message set by its text has `text` and no
    // `hex`; the one set by a length of 3 has the bytes 00 01 02 as `hex` and no `text`.
    EXPECT_EQ("up: 2 cameras", events[1].get<std::string>("text"));
    EXPECT_FALSE(events[1].get_optional<std::string>("hex"));
    EXPECT_EQ("000102", events[2].get<std::string>("hex"));
    EXPECT_FALSE(events[2].get_optional<std::string>("text"));
    EXPECT_EQ(53, NumberAt(json, "eventsNotShown"));
    EXPECT_EQ(153, NumberAt(json, "summary.events"));
    // Warnings, the dry run and the round trip.
    EXPECT_EQ(2u, Strings(json, "warnings").size()) << r.output;  // Open's result, the unreleased payload
    EXPECT_EQ("a plugin log line", json.get<std::string>("dryRun.write.what"));
    EXPECT_EQ(1, NumberAt(json, "dryRun.write.retain"));
    EXPECT_EQ("false", json.get<std::string>("dryRun.write.released"));
    // 57 is the length that the round-trip test sees as 0x39: a header of 16 bytes and a sample
    // text of 41.
    EXPECT_EQ(57, NumberAt(json, "dryRun.ioctl.packet.length"));
    EXPECT_EQ("true", json.get<std::string>("dryRun.ioctl.returned"));
    // A step can have several entries, one for each thing said about it, so the names are reduced
    // to their first occurrence before they are compared. That fixes the order of the steps
    // without fixing how many lines each one produces.
    std::vector<std::string> steps;
    for (const pt::ptree &s : Elements(json, "roundTrip")) steps.push_back(s.get<std::string>("step"));
    std::vector<std::string> firsts;  // each step's name once, where it first comes
    for (const std::string &step : steps)
        if (std::find(firsts.begin(), firsts.end(), step) == firsts.end()) firsts.push_back(step);
    EXPECT_EQ((std::vector<std::string>{"Open", "dry run Write", "dry run IOCTL", "Close", "Unload", "dlclose"}),
              firsts) << r.output;
    // The list is kept in a variable because `opened` points into it; searching a temporary would
    // leave the iterator dangling. The entry is found by its text, since the step's name alone may
    // fit more than one.
    const std::vector<pt::ptree> trip = Elements(json, "roundTrip");
    const auto opened = std::find_if(trip.begin(), trip.end(),
                                     [](const pt::ptree &s) { return s.get<std::string>("text") == "Open returned 3"; });
    ASSERT_NE(trip.end(), opened) << r.output;
    EXPECT_EQ(3, NumberAt(*opened, "result"));
    EXPECT_EQ(0, NumberAt(json, "summary.errors"));
    // Two warnings and still exit status 0: without --strict, warnings are reported but do not
    // fail the check.
    EXPECT_EQ(2, NumberAt(json, "summary.warnings"));
    EXPECT_EQ(0, NumberAt(json, "summary.exitStatus"));
    EXPECT_EQ("false", json.get<std::string>("summary.strict"));
}

// What the child found before it crashed or hung is in the JSON report.
TEST_F(CheckerTest, JsonReportOfACheckThatEndsEarly) {
    // One row ends by a crash and one by the time limit. The sleep of 60000 ms is far longer than
    // the limit of 1 second and shorter than the 120000 ms on which RunChecker bases its own
    // limit, so it is the checker that has to step in. `lastStep` names the call that was under
    // way.
    const struct {
        const char *conf;
        std::vector<std::string> options;
        const char *error;
        const char *lastStep;
        bool writeHangs;
    } rows[] = {
        {"on=close crash\n", {}, "the plugin crashed with SIGSEGV (signal 11) during Close", "Close", false},
        {"write=1\nmask6=0x2\non=write sleep ms=60000\n", {"--timeout", "1"},
         "Write (dry run) did not return within 1 seconds", "dry run Write", true},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = row.options;
        args.push_back("--json");
        args.push_back(Probe("early.so", row.conf));
        const Outcome r = RunChecker(args, "", true);
        EXPECT_EQ(1, r.status) << r.output << r.errors;
        pt::ptree json;
        std::string problem;
        ASSERT_TRUE(ParseJson(r.output, json, problem)) << problem << "\n" << r.output;
        // Compares the whole list, so a follow-up error is not accepted: one crash or one overrun
        // has to be reported once, however much of the round trip was then left out.
        EXPECT_EQ((std::vector<std::string>{row.error}), Strings(json, "errors")) << r.output;
        const std::vector<pt::ptree> steps = Elements(json, "roundTrip");
        ASSERT_FALSE(steps.empty()) << r.output;
        // The last entry has to be the call that did not come back. This requires the step to be
        // recorded before the plugin is called, not when it returns.
        EXPECT_EQ(row.lastStep, steps.back().get<std::string>("step")) << r.output;
        EXPECT_EQ(1, NumberAt(json, "summary.errors"));
        EXPECT_EQ(1, NumberAt(json, "summary.exitStatus"));
        if (row.writeHangs) {  // what Write was sent, though it never returned
            // The event's type 2 is the plugin log line that mask6=0x2 selects. It can be in the
            // report only if the sample is noted before Write is called.
            EXPECT_EQ("false", json.get<std::string>("dryRun.write.returned")) << r.output;
            EXPECT_EQ(2, NumberAt(json, "dryRun.write.event.type")) << r.output;
        }
    }
}

// A library built for another architecture: the report names the command
// that checks it with the checker built for that one, found at the places
// such a checker lies (here: a copy of this checker in a build tree of its
// own, with other trees beside it), or says how to get one; --emulator
// without --checker runs the one found.
TEST_F(CheckerTest, LibraryForAnotherArchitecture) {
    const Foreign foreign = ForeignArchitecture();
    const std::string own = plugincheck::ArchitectureName(plugincheck::OwnIdentity());
    dir.writeFile("foreign.so", foreign.header);
    const std::string so = dir.abs("foreign.so");
    // A separate tree is needed because the search looks around the checker's own place. Run from
    // the real build directory, it could find checkers of other builds, and the results would
    // depend on what happens to be built on this machine.
    harness::CoreDir builds("", false);
    builds.mkdir("plain/tools/plugin-check");
    // addPlugin serves here as a plain copy of the program to a given place. The returned path is
    // passed to RunChecker as `exe`, so it is this copy that searches its surroundings.
    const std::string checker = builds.addPlugin(DVR_PLUGIN_CHECK_EXE, "dvr-plugin-check", "", "plain/tools/plugin-check");
    // The common start of the messages below. What follows it depends on what the search has found
    // so far, so the runs are in a fixed order: nothing, then a checker in another tree, then one
    // beside this copy.
    const std::string built = "error: " + so + " is built for " + foreign.description + "; this checker runs " + own +
                              " code";

    // None found: how to get one, in one line.
    const Outcome none = RunChecker({"--strict", so}, "", false, checker);
    EXPECT_EQ(1, none.status) << none.output;
    EXPECT_TRUE(Has(none.output, built + ", and no " + foreign.arch + " checker was found (none beside this one as "
                                          "dvr-plugin-check-" + foreign.arch + ", in a build tree beside this one's, or "
                                          "in /opt/dvrcore/bin): "))
        << none.output;
    // The instructions for building and running another checker are compared just for armhf. On an
    // ARM build the foreign architecture is amd64 and this block does not apply.
    if (foreign.arch == "armhf") {
        EXPECT_TRUE(Has(none.output, "and run `qemu-arm build/armhf/tools/plugin-check/dvr-plugin-check --strict " + so +
                                         "`, or install a dvrcore-dev made by `scripts/release.sh --arch all`"))
            << none.output;
    }
    // An emulator alone is not enough: it needs a checker of the foreign architecture to run, and
    // at this point the tree has none. The result is an ordinary failed check, status 1.
    const Outcome noChecker = RunChecker({"--emulator", foreign.emulator, so}, "", false, checker);
    EXPECT_EQ(1, noChecker.status) << noChecker.output;
    EXPECT_TRUE(Has(noChecker.output, "no " + foreign.arch + " checker was found")) << noChecker.output;
    EXPECT_TRUE(Has(noChecker.output, "give --checker with the dvr-plugin-check built for " + foreign.arch))
        << noChecker.output;

    // Checkers of other trees: one of this architecture is passed over, the
    // other architecture's is named in the command; one beside this checker
    // comes first.
    const plugincheck::ElfIdentity self = plugincheck::OwnIdentity();
    // "aaa" sorts before "zzz" and has this checker's own architecture, so a search that took the
    // first name without reading its header would pick the wrong one. The files hold nothing but a
    // header and could not run; that is enough, because they are only named in a command or handed
    // to the script below.
    builds.writeFile("aaa/tools/plugin-check/dvr-plugin-check", ElfHeader(self.bits, self.bigEndian, self.machine), 0755);
    builds.writeFile("zzz/tools/plugin-check/dvr-plugin-check", foreign.header, 0755);
    const std::string sibling = builds.abs("zzz/tools/plugin-check/dvr-plugin-check");
    const std::string beside = builds.abs("plain/tools/plugin-check/dvr-plugin-check-" + foreign.arch);
    const std::string hint = ": check it with the " + foreign.arch + " checker under " + foreign.emulator + ": " +
                             foreign.emulator + " ";
    // The argument with a space comes back in single quotes, so the printed command can be pasted
    // into a shell and still means the same. The library stays last and the other options are
    // kept.
    const Outcome inTree = RunChecker({"--packet", "5:a b", so}, "", false, checker);
    EXPECT_EQ(1, inTree.status) << inTree.output;
    EXPECT_TRUE(Has(inTree.output, built + hint + sibling + " --packet '5:a b' " + so + "\n")) << inTree.output;
    // Written only after the run above, which had to find the tree zzz. From here on both
    // candidates exist, and the one beside the checker has to win.
    builds.writeFile("plain/tools/plugin-check/dvr-plugin-check-" + foreign.arch, foreign.header, 0755);
    const Outcome besideIt = RunChecker({so}, "", false, checker);
    EXPECT_TRUE(Has(besideIt.output, built + hint + beside + " " + so + "\n")) << besideIt.output;

    // The emulator runs the checker given, or found, with the other
    // arguments; its exit status is the result. This emulator prints what
    // it was given.
    dir.writeFile("emulator.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\nexit 7\n", 0755);
    // The two spaces are deliberate: the emulator command is split into words, and a run of spaces
    // must not yield an empty argument. The expected output has [--cpu][x] with nothing between
    // them.
    const std::string emulator = dir.abs("emulator.sh") + " --cpu  x";
    // Nothing of this checker's own comes before it.
    for (const char *format : {"--strict", "--json"}) {
        // --emulator and --checker are spread among the other options to show that just these two
        // and their values are taken out and the rest keeps its order. The checker named here is
        // of this architecture, which does not matter because the script prints it and does not
        // run it.
        const Outcome run = RunChecker({"--timeout", "3", "--emulator", emulator, format, "--checker",
                                        DVR_PLUGIN_CHECK_EXE, "--packet", "5:a b", so});
        EXPECT_EQ(7, run.status) << run.output;
        EXPECT_EQ(std::string("[--cpu][x][") + DVR_PLUGIN_CHECK_EXE + "][--timeout][3][" + format +
                      "][--packet][5:a b][" + so + "]\n",
                  run.output);
    }
    // Without --checker the search supplies one, and it must be the same one the hint named,
    // beside this copy. `found` gets it in first place after the emulator's own words, just like a
    // checker given by hand.
    const Outcome found = RunChecker({"--emulator", emulator, "--video", so}, "", false, checker);
    EXPECT_EQ(7, found.status) << found.output;
    EXPECT_EQ("[--cpu][x][" + beside + "][--video][" + so + "]\n", found.output);

    // Directory mode: such a candidate is refused with the same words, or
    // the whole directory goes to the emulator.
    harness::CoreDir core;
    core.writeFile("plugins/foreign.so", foreign.header);
    core.addPlugin(Fixture("probe"), "a.so", "id=0x10000\n");
    const Outcome directory = RunChecker({core.path()}, "", false, checker);
    EXPECT_EQ(1, directory.status) << directory.output;
    // The hint names the core directory and not the single library, since the command is meant to
    // repeat the whole check. The expected text begins after the position number, so the place in
    // the order is not part of this test.
    EXPECT_TRUE(Has(directory.output, ". foreign.so: refused: built for " + foreign.description +
                                          "; this checker runs " + own + " code" + hint + beside + " " + core.path() +
                                          "\n"))
        << directory.output;
    EXPECT_TRUE(Has(directory.output, ". a.so: loaded")) << directory.output;
    // With an emulator given, the directory is passed on untouched: the status 7 and the single
    // line of output show that this checker printed no plan of its own.
    const Outcome emulated = RunChecker({"--emulator", emulator, "--checker", DVR_PLUGIN_CHECK_EXE, core.path()});
    EXPECT_EQ(7, emulated.status) << emulated.output;
    EXPECT_EQ(std::string("[--cpu][x][") + DVR_PLUGIN_CHECK_EXE + "][" + core.path() + "]\n", emulated.output);
}

TEST_F(CheckerTest, DirectoryModePrintsTheLoadPlan) {
    // The entries are added out of order on purpose, so that the order in the report can only come
    // from sorting. They cover plugins that load, candidates that are refused and names that are
    // not candidates at all; each group is checked on its own below.
    harness::CoreDir core;  // plugins/ and protected-plugins/
    const std::string probe = Fixture("probe");
    // Identifier 0x60000 is the front identifier. It gives the first of the three warnings, and it
    // moves b.so to the head of the plugin list although it is loaded third.
    core.addPlugin(probe, "b.so", "id=0x60000\nmask5=0\n");
    core.addPlugin(probe, "a.so", "id=0x10000\nmask5=0x10\n");
    core.addPlugin(Fixture("noload"), "c.so", "");
    core.addPlugin(Fixture("mangled_plugin"), "m.so", "");
    // This one is loaded, unlike m.so: its Load is exported as it should be, and just Open and
    // Close exist under C++ names. That is worth two warnings and no refusal.
    core.addPlugin(Fixture("mangled_open"), "n.so", "");
    core.writeFile("plugins/broken.so", "not a shared library\n");
    core.writeFile("plugins/notes.txt", "ignored\n");
    core.addPlugin(probe, "x.so.1", "");
    core.addPlugin(probe, "Counter.SO", "");
    core.mkdir("plugins/dir.so");
    core.symlink("nowhere.so", "plugins/dangling.so");
    // Opening a FIFO for reading waits until someone opens it for writing. The entry therefore has
    // to be recognized by its file type alone; an attempt to open it could hang the check.
    ASSERT_EQ(0, mkfifo(core.abs("plugins/pipe.so").c_str(), 0644));
    // Which of the two plugins with identifier 0x10000 is refused depends on the load order:
    // plugins/ sorts before protected-plugins/, so a.so is already loaded when d.so comes.
    core.addPlugin(probe, "d.so", "id=0x10000\n", "protected-plugins");  // a.so's identifier
    core.addPlugin(probe, "e.so", "id=0x30000\nmask5=0x20\n", "protected-plugins");
    core.addPlugin(probe, "zemkorcam.so", "id=0x40000\nmask5=0x10\n", "protected-plugins");
    // The link leads to the library file of a.so but has a configuration under its own name. That
    // it is later reported with identifier 0x50000 shows that the name in the directory counts and
    // not the file it points to.
    core.symlink(core.abs("plugins/a.so"), "protected-plugins/link.so");  // followed
    core.writeFile("protected-plugins/link.so.conf", "id=0x50000\nmask5=0x10\n");

    const Outcome r = RunChecker({core.path()});
    EXPECT_EQ(1, r.status) << r.output;  // some candidates are refused
    const std::string &out = r.output;
    const std::string p = core.path() + "/plugins/", q = core.path() + "/protected-plugins/";
    // Six from plugins/ (a, b, broken, c, m, n) and four from protected-plugins/ (d, e, link,
    // zemkorcam). Candidates are chosen by name and file type, so a text file named broken.so is
    // one of them and fails only when it is loaded.
    EXPECT_TRUE(Has(out, "candidates in load order: 10\n")) << out;
    // The marker sorts first; then path order across both directories.
    std::vector<std::string> order;
    // The text is cut here because the lines of the skipped section are indented by two spaces as
    // well and must not be read as candidates.
    const size_t skippedAt = out.find("skipped (not loaded by the core):");
    ASSERT_NE(std::string::npos, skippedAt) << out;
    for (const std::string &line : LinesStartingWith(out.substr(0, skippedAt), "  ")) {
        // Looks for the end of the position number followed by an absolute path. From "  2.
        // /x/plugins/a.so" the two characters ". " are dropped and "/x/plugins/a.so" stays; lines
        // without that pattern are passed over.
        const size_t path = line.find(". /");
        if (path != std::string::npos) order.push_back(line.substr(path + 2));
    }
    EXPECT_EQ((std::vector<std::string>{q + "zemkorcam.so", p + "a.so", p + "b.so", p + "broken.so", p + "c.so",
                                        p + "m.so", p + "n.so", q + "d.so", q + "e.so", q + "link.so"}),
              order)
        << out;
    // Every entry the core does not take, and why.
    const std::pair<std::string, std::string> skipped[] = {
        {p + "x.so.1", "a versioned name: only names ending in .so are loaded"},
        {p + "Counter.SO", "the wrong case: only names ending in exactly .so are loaded"},
        {p + "dangling.so", "a dangling symbolic link (to nowhere.so)"},
        {p + "dir.so", "a directory"},
        {p + "pipe.so", "not a regular file but a FIFO"},
        {p + "notes.txt", "not named *.so"},
        {q + "link.so.conf", "not named *.so"}};
    // The newline and the two spaces tie each path to the start of its line, while the end is left
    // open so that the checker may say more after the reason.
    for (const auto &s : skipped) EXPECT_TRUE(Has(out, "\n  " + s.first + ": " + s.second)) << s.first << "\n" << out;

    // The verdict lines are looked for in this section alone. If the heading is missing, find
    // gives npos, substr throws, and the test fails at this point.
    const std::string loading = out.substr(out.find("loading:"));
    EXPECT_TRUE(Has(loading, "  1. zemkorcam.so: loaded, identifier 0x00040000, close-order key 0x00000010\n"))
        << loading;
    EXPECT_TRUE(Has(loading, "  2. a.so: loaded, identifier 0x00010000, close-order key 0x00000010\n")) << loading;
    EXPECT_TRUE(Has(loading, "  3. b.so: loaded, identifier 0x00060000, close-order key 0x00000000\n")) << loading;
    EXPECT_TRUE(Has(loading, "       warning: identifier 0x00060000 is the front identifier")) << loading;
    const std::string broken = "  4. broken.so: refused: cannot be opened: ";
    const size_t brokenAt = loading.find(broken);
    ASSERT_NE(std::string::npos, brokenAt) << loading;
    // The message comes from the system's loader and its wording differs between systems, so it is
    // cut out and only searched for the file's name. The length is the end of the line minus the
    // place where the message starts: a newline at 90, the line at 10 and a prefix of 50 leave 30
    // characters.
    const std::string loaderText = loading.substr(brokenAt + broken.size(), loading.find('\n', brokenAt) - brokenAt - broken.size());
    EXPECT_TRUE(Has(loaderText, "broken.so")) << "the loader's own text names the file: " << loaderText;
    EXPECT_TRUE(Has(loading, "  5. c.so: refused: no Load entry point (missing symbol)\n")) << loading;
    EXPECT_TRUE(Has(loading, "  6. m.so: refused: no Load entry point (missing symbol); Load is there only as the "
                             "C++ function `Load(_LoadParmsIn const*, _LoadParmsOut*)`")) << loading;
    EXPECT_TRUE(Has(loading, "  7. n.so: loaded, identifier 0x00310000, close-order key 0x00000000\n"
                             "       warning: Open is there only as the C++ function")) << loading;
    EXPECT_TRUE(Has(loading, "  8. d.so: refused: identifier 0x00010000 already loaded (a.so)\n")) << loading;
    EXPECT_TRUE(Has(loading, "  9. e.so: loaded, identifier 0x00030000, close-order key 0x00000020\n")) << loading;
    EXPECT_TRUE(Has(loading, "  10. link.so: loaded, identifier 0x00050000, close-order key 0x00000010\n")) << loading;
    // The list is the load order with the front plugin moved to the head. Closing goes by the
    // largest key, and equal keys keep the order of the list: e.so with 0x20, then zemkorcam.so,
    // a.so and link.so with 0x10, then b.so and n.so with 0. The warnings are one for b.so and two
    // for n.so; the refusals are broken.so, c.so, m.so and d.so.
    EXPECT_TRUE(Has(loading, "plugin list: 6\n"
                             "  1. b.so 0x00060000\n"
                             "  2. zemkorcam.so 0x00040000\n"
                             "  3. a.so 0x00010000\n"
                             "  4. n.so 0x00310000\n"
                             "  5. e.so 0x00030000\n"
                             "  6. link.so 0x00050000\n"
                             "front: b.so (front identifier 0x00060000)\n"
                             "close order (largest eventMasks[5] first):\n"
                             "  1. e.so key 0x00000020\n"
                             "  2. zemkorcam.so key 0x00000010\n"
                             "  3. a.so key 0x00000010\n"
                             "  4. link.so key 0x00000010\n"
                             "  5. b.so key 0x00000000\n"
                             "  6. n.so key 0x00000000\n"
                             "summary: 6 loaded, 4 refused, 3 warnings\n"))
        << loading;
    // Nothing but Load ran: no worker, Open, Close or Unload in any record.
    const std::string records = core.readFile("plugins/a.so.calls");
    // The exact comparison is stricter than a search for forbidden calls: it also rejects a second
    // load and a "fini" record, so the library must still be loaded when the checker ends.
    EXPECT_EQ((std::vector<std::string>{"load"}), CallSequence(records)) << records;

    // The same plan as one JSON object.
    const Outcome j = RunChecker({"--json", "--strict", core.path()}, "", true);
    EXPECT_EQ(1, j.status) << j.output;
    pt::ptree json;
    std::string problem;
    ASSERT_TRUE(ParseJson(j.output, json, problem)) << problem << "\n" << j.output;
    EXPECT_EQ("directory", json.get<std::string>("mode"));
    EXPECT_EQ(core.path(), json.get<std::string>("workdir"));
    EXPECT_EQ(order, Strings(json, "candidates"));
    // Kept by path so that the order of the entries does not matter. A path missing from the
    // report yields an empty reason, and the search in it fails.
    std::map<std::string, std::string> reasons;
    for (const pt::ptree &s : Elements(json, "skipped")) reasons[s.get<std::string>("path")] = s.get<std::string>("reason");
    for (const auto &s : skipped) EXPECT_TRUE(Has(reasons[s.first], s.second)) << s.first << ": " << reasons[s.first];
    const std::vector<pt::ptree> verdicts = Elements(json, "verdicts");
    // Has to stop the test when it fails, since fixed positions are read next. Index 7 is the
    // eighth candidate, d.so, and index 8 the ninth, e.so.
    ASSERT_EQ(10u, verdicts.size());
    EXPECT_EQ("false", verdicts[7].get<std::string>("loaded"));
    EXPECT_EQ("refused: identifier 0x00010000 already loaded (a.so)", verdicts[7].get<std::string>("verdict"));
    // Unlike the text report, the JSON report gives identifiers as plain decimal numbers: 0x30000
    // appears as 196608. NumberAt would stop reading "0x30000" after the first digit.
    EXPECT_EQ(0x30000, NumberAt(verdicts[8], "identifier"));
    std::vector<std::string> list, close;
    for (const pt::ptree &e : Elements(json, "pluginList")) list.push_back(e.get<std::string>("file"));
    for (const pt::ptree &e : Elements(json, "closeOrder")) close.push_back(e.get<std::string>("file"));
    EXPECT_EQ((std::vector<std::string>{"b.so", "zemkorcam.so", "a.so", "n.so", "e.so", "link.so"}), list);
    EXPECT_EQ((std::vector<std::string>{"e.so", "zemkorcam.so", "a.so", "link.so", "b.so", "n.so"}), close);
    EXPECT_EQ("b.so", json.get<std::string>("front"));
    EXPECT_EQ(6, NumberAt(json, "summary.loaded"));
    EXPECT_EQ(4, NumberAt(json, "summary.refused"));
    EXPECT_EQ(3, NumberAt(json, "summary.warnings"));
    EXPECT_EQ(1, NumberAt(json, "summary.exitStatus"));
}

TEST_F(CheckerTest, DirectoryModeStrict) {
    harness::CoreDir core;
    core.addPlugin(Fixture("probe"), "a.so", "id=0x60000\n");  // loads, with a warning
    // The same directory is checked twice, and only the option differs. A warning alone leaves the
    // status at 0, and with --strict it makes it 1 although the plugin is loaded either way.
    const Outcome plain = RunChecker({core.path()});
    EXPECT_EQ(0, plain.status) << plain.output;
    const Outcome strict = RunChecker({"--strict", core.path()});
    EXPECT_EQ(1, strict.status) << strict.output;
    EXPECT_TRUE(Has(strict.output, "summary: 1 loaded, 0 refused, 1 warning (--strict: warnings fail the check)\n"))
        << strict.output;
}

// What a Load raises stands under its own candidate's line: the refusal
// of b.so and what b.so said about it under b.so, not under a.so.
TEST_F(CheckerTest, DirectoryModeShowsWhatEachLoadRaisedUnderItsCandidate) {
    harness::CoreDir core;
    const std::string probe = Fixture("probe");
    // Events are counted with the terminating zero here too: "a is loading" gives 12 + 1 = 13 and
    // the message of b.so 20 + 1 = 21. The three plugins load in the order of their names.
    core.addPlugin(probe, "a.so", "id=0x10000\non=load raise class=0x40 type=0x2 level=25 text=a is loading\n");
    core.addPlugin(probe, "b.so", "id=0x20000\nload_result=-1\n"
                                  "on=load raise class=0x40 type=0x2 level=100 text=b: cannot read b.xml\n");
    core.addPlugin(probe, "c.so", "id=0x30000\n");
    const Outcome r = RunChecker({core.path()});
    EXPECT_EQ(1, r.status) << r.output;
    const std::string &out = r.output;
    // Each pattern starts with a newline and the exact indentation: two spaces for a candidate,
    // seven for what belongs to it. An event printed elsewhere at another depth would not be
    // found.
    const size_t a = out.find("\n  1. a.so: loaded, identifier 0x00010000");
    const size_t aSaid = out.find("\n       event: class 0x00000040 (LOG) type 0x00000002 (TEXT) source 0x00010000 "
                                  "length 13 level 25 text \"a is loading\"\n");
    const size_t b = out.find("\n  2. b.so: refused: Load returned -1 error 0\n");
    const size_t bSaid = out.find("\n       event: class 0x00000040 (LOG) type 0x00000002 (TEXT) source 0x00020000 "
                                  "length 21 level 100 text \"b: cannot read b.xml\"\n");
    const size_t c = out.find("\n  3. c.so: loaded, identifier 0x00030000");
    const size_t list = out.find("\nplugin list: 2\n");
    // All positions must be valid before they are compared. The value for "not found" is the
    // largest there is, so a missing last entry would otherwise pass as coming after the rest.
    for (size_t at : {a, aSaid, b, bSaid, c, list}) ASSERT_NE(std::string::npos, at) << out;
    EXPECT_TRUE(a < aSaid && aSaid < b && b < bSaid && bSaid < c && c < list) << out;
}

// The plugin's calls run in the working directory: for a library where the
// checker was started, for a core directory that directory (where
// dvr-parent-sim runs the core, and a plugin finds its <stem>.xml), or in
// --workdir. The probe opens its record file by a relative path in Load.
TEST_F(CheckerTest, LoadRunsInTheWorkingDirectory) {
    harness::CoreDir core;
    // The record name is relative, so the file appears in whatever directory is current when the
    // probe's Load runs. That makes the working directory visible from outside without asking the
    // plugin.
    const std::string library = core.addPlugin(Fixture("probe"), "rel.so", "id=0x10000\nrecord=rel.calls\n");
    dir.mkdir("w");
    const std::string started = dir.path(), w = dir.abs("w");
    // The third row is the delicate one: a relative --workdir counts from the directory the
    // checker was started in, and the report must name it as the full path. A core directory
    // without the option uses itself, unlike a library, which uses the starting directory.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string expected;  // where rel.calls is written
        const char *line;      // the report's line naming it
    } rows[] = {
        {"a library, started here", {library}, started, "working directory: "},
        {"a library, --workdir", {"--workdir", w, library}, w, "working directory: "},
        {"a library, --workdir relative to where it started", {"--workdir", "w", library}, w, "working directory: "},
        {"a core directory", {core.path()}, core.path(), "working directory of each Load: "},
        {"a core directory, --workdir", {"--workdir", w, core.path()}, w, "working directory of each Load: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The record must be gone from all three places before each run, or a file left by an
        // earlier row would be taken for a result of this one. A file that is not there is no
        // problem, so the return value is not looked at.
        for (const std::string &place : {started, w, core.path()}) ::unlink((place + "/rel.calls").c_str());
        const Outcome r = RunChecker(row.args, started);
        EXPECT_EQ(0, r.status) << r.output;
        EXPECT_TRUE(Has(r.output, "\n" + std::string(row.line) + row.expected + "\n")) << r.output;
        for (const std::string &place : {started, w, core.path()}) {
            std::ifstream record(place + "/rel.calls");
            std::string first;
            std::getline(record, first);
            // Checked in both directions: the expected place must have a record that begins with
            // the Load line, and the other two must have none. A file that does not exist leaves
            // `first` empty and so counts as no record.
            EXPECT_EQ(place == row.expected, first.rfind("load ", 0) == 0) << place << ": " << first << "\n" << r.output;
        }
    }
}

TEST_F(CheckerTest, DirectoryWithoutPluginDirectoriesIsAnError) {
    // The test's own directory exists but has neither of the two plugin directories. Such a path
    // is an error and not an empty plan with status 0, so a mistyped directory does not look like
    // a successful check.
    const Outcome r = RunChecker({dir.path()});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(Has(r.output, "error: neither plugins/ nor protected-plugins/ is here")) << r.output;
}

// ---- In-process: the checker's rules --------------------------------------------

// The checker's routing rule is the core's: for masks and types that cover
// every bit and a sample of mixed words, for events and requests.
TEST(CheckerRulesTest, RoutingRuleIsTheCoresRule) {
    // Besides zero and all ones, these set or clear the bits around 0x01000000, where a type and a
    // mask place their bits differently. The next line adds every single bit.
    std::vector<uint32_t> words = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFEFFFFFFu, 0x02000002u, 0x01000002u, 0x01800000u};
    for (int bit = 0; bit < 32; ++bit) words.push_back(1u << bit);
    uint32_t x = 12345;
    // A simple generator with a fixed start: the words are the same in every run, so a mismatch
    // can be repeated. The unsigned arithmetic wraps at 32 bits by definition. Altogether there
    // are 7 + 32 + 64 = 103 words, and every pair of them is tried for each of the nine entries.
    for (int i = 0; i < 64; ++i) words.push_back(x = x * 1664525u + 1013904223u);
    int mismatches = 0;
    for (int entry = 0; entry < 9; ++entry) {
        for (uint32_t mask : words) {
            // Only the entry under test is set, so the core's answer depends on this one mask and
            // can be compared with the checker's rule, which is given a single mask.
            uint32_t masks[9] = {};
            masks[entry] = mask;
            for (uint32_t type : words) {
                const bool event = RouteMatches(masks, plugincheck::kMaskClass[entry], QueuedMatchValue(type));
                const bool request = RouteMatches(masks, plugincheck::kMaskClass[entry], RequestMatchValue(type));
                if (event != plugincheck::MaskTakesEvent(mask, type) || request != plugincheck::MaskTakesRequest(mask, type)) {
                    // Describes the first five mismatches and just counts the rest, because one
                    // wrong rule could affect thousands of the 9 x 103 x 103 combinations. The
                    // check after the loops reports the total.
                    if (++mismatches <= 5)
                        ADD_FAILURE() << "entry " << entry << " mask " << std::hex << mask << " type " << type
                                      << ": core event " << event << " request " << request;
                }
            }
        }
        // Entry i is selected by its class bit alone.
        uint32_t all[9] = {};
        // All bits set in one entry and none in the others, tried with the class of each entry.
        // The type has to be nonzero: a mask of 0 still takes type 0, so with that type the other
        // entries would match as well.
        all[entry] = 0xFFFFFFFFu;
        for (int other = 0; other < 9; ++other)
            EXPECT_EQ(other == entry, RouteMatches(all, plugincheck::kMaskClass[other], QueuedMatchValue(0x2)))
                << entry << " " << other;
    }
    EXPECT_EQ(0, mismatches);
}

TEST(CheckerRulesTest, MasksInWords) {
    // An event's type bits from 0x01000000 upwards stand one place higher in a mask. So 0x02000012
    // is described by the type bits 0x01000012, 0x80000000 by 0x40000000, and a mask with
    // 0x01000000 gets a remark that this bit matches nothing. Types that have a name are listed
    // first, the rest as a limit.
    const struct {
        int entry;
        uint32_t mask;
        const char *events;
    } rows[] = {
        {6, 0x02000002, "core log lines, plugin log lines"},
        {6, 0x00000002, "plugin log lines"},
        // The type's own bits as a mask: the core's lines are missed.
        {6, 0x01000002, "plugin log lines; its bit 0x01000000 matches no event (a type's bit 0x01000000 is 0x02000000 in a mask)"},
        {6, 0x02000012, "core log lines, plugin log lines, and other events whose type has no bit outside 0x01000012 (TEXT|XML|CORE)"},
        {2, 0x02000010, "the core's memory status document"},
        {0, 0x02000000, "stream events with the core bit (type 0x01000000)"},
        {0, 0xFFFFFFFF, "every event of this class"},
        {3, 0xFEFFFFFF, "every event of this class"},  // bit 24 is no part of it
        {3, 0, "only events of type 0"},
        {1, 0x20, "events whose type has no bit outside 0x00000020"},
        {1, 0x80000000, "events whose type has no bit outside 0x40000000"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.events, plugincheck::EventWords(row.entry, row.mask)) << row.entry << " " << std::hex << row.mask;
    const struct {
        // Requests place the bits the other way: a type bit from 0x01000000 upwards stands one
        // place lower in the mask. The mask bit 0x00800000 therefore covers two type bits,
        // 0x00800000 and 0x01000000, together 0x01800000, while 0x80000000 has no type bit left
        // and matches no request.
        uint32_t mask;
        const char *requests;
    } requestRows[] = {
        {0x20, "requests whose type has no bit outside 0x00000020"},
        {0x00800000, "requests whose type has no bit outside 0x01800000 (CORE|0x00800000)"},
        {0x7FFFFFFF, "every request of this class"},
        {0, "only requests of type 0"},
        {0x80000000, "only requests of type 0; its bit 0x80000000 matches no request"},
    };
    for (const auto &row : requestRows) EXPECT_EQ(row.requests, plugincheck::RequestWords(row.mask)) << std::hex << row.mask;
}

TEST(CheckerRulesTest, JsonStringEscapesWhatJsonMust) {
    const struct {
        std::string bytes;
        const char *json;
    } rows[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // 2, 3, 4 bytes
        {"\xFF\xE9x", "\"\\u00ff\\u00e9x\""},                    // no lead byte; a lead without continuation
        {"\xC3", "\"\\u00c3\""},                                  // cut short
        {"\xC0\xAF", "\"\\u00c0\\u00af\""},                       // overlong
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},            // a surrogate
        {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
        {"\x80", "\"\\u0080\""},                                  // a stray continuation byte
    };
    for (const auto &row : rows) EXPECT_EQ(row.json, plugincheck::JsonString(row.bytes)) << row.json;
    // Members appear in the order in which they were added, without spaces. Raw takes text that is
    // already JSON and inserts it without quotes, which is how the array gets into the object; a
    // plain string handed to it would make the result invalid.
    EXPECT_EQ("{\"a\":1,\"b\":[\"x\"],\"c\":null,\"d\":true}",
              plugincheck::JsonObject().Num("a", 1).Raw("b", plugincheck::JsonStrings({"x"})).Null("c").Bool("d", true).Text());
}

TEST(CheckerRulesTest, ArchitectureFromTheElfHeader) {
    harness::CoreDir files("", false);
    const struct {
        // A name needs the class, the byte order and the machine to fit together: EM_ARM in a
        // big-endian file is not armhf but is described by its machine number, and there is no
        // emulator for it. The row cut to 12 bytes ends before the machine field at offset 18 and
        // therefore does not count as an ELF file.
        std::string content;
        bool elf;
        const char *description;
        const char *emulator;
    } rows[] = {
        {ElfHeader(32, false, EM_ARM), true, "armhf (32-bit ARM)", "qemu-arm"},
        {ElfHeader(64, false, EM_X86_64), true, "amd64 (64-bit x86)", "qemu-x86_64"},
        {ElfHeader(64, false, EM_AARCH64), true, "arm64 (64-bit ARM)", "qemu-aarch64"},
        {ElfHeader(32, false, EM_386), true, "i386 (32-bit x86)", "qemu-i386"},
        {ElfHeader(64, true, EM_PPC64), true, "ELF machine 21 (64-bit, big-endian)", ""},
        {ElfHeader(32, true, EM_ARM), true, "ELF machine 40 (32-bit, big-endian)", ""},
        {"not a shared library\n", false, "", ""},
        {ElfHeader(32, false, EM_ARM).substr(0, 12), false, "", ""},  // cut short
    };
    for (const auto &row : rows) {
        // Every row overwrites the same file. The last one leaves the 12-byte fragment behind, and
        // the check at the end of the test reads it again, so the final row has to remain
        // something that is not a library.
        files.writeFile("lib.so", row.content);
        plugincheck::ElfIdentity identity;
        ASSERT_EQ(row.elf, plugincheck::ReadElfIdentity(files.abs("lib.so"), identity)) << row.description;
        // For a file that is not ELF, the identity was not read, so there is nothing to describe.
        if (!row.elf) continue;
        EXPECT_EQ(row.description, plugincheck::ArchitectureDescription(identity));
        EXPECT_EQ(row.emulator, plugincheck::ArchitectureEmulator(identity));
    }
    plugincheck::ElfIdentity probe;
    ASSERT_TRUE(plugincheck::ReadElfIdentity(Fixture("probe"), probe));
    // The fixtures are built for the same target as this test, so this compares a header read from
    // a file with what the running program says about itself. A mistake in either of the two would
    // show as a difference.
    EXPECT_TRUE(plugincheck::SameArchitecture(probe, plugincheck::OwnIdentity()));
    // Uses a real library, since the made-up headers above have no symbol table. The names are
    // looked for one by one because the probe may export more than these; from the fragment left
    // in lib.so the result has to be an empty list.
    const std::vector<std::string> functions = plugincheck::ExportedFunctions(Fixture("probe"));
    for (const char *entry : {"Load", "Write", "IOCTL"})
        EXPECT_NE(functions.end(), std::find(functions.begin(), functions.end(), entry)) << entry;
    EXPECT_TRUE(plugincheck::ExportedFunctions(files.abs("lib.so")).empty());
}

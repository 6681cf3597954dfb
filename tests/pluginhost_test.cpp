// Plugin discovery, ordering, loading and refusals; worker and reader
// threads; close order and unload.
#include "core_test.h"

#include "plugin_abi.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

using namespace dvrtest;

namespace {

// The Filename attributes of the core module's Plugin elements, in order.
std::vector<std::string> PluginFileNames(const std::string &pluginsXml) {
    std::vector<std::string> names;
    // Relies on ID and Filename being the first two attributes, in this order. It is static so
    // that the expression is compiled once.
    static const std::regex plugin("<Plugin ID=\"[-0-9]+\" Filename=\"([^\"]*)\"");
    // A default-constructed iterator marks the end. Group 1 is the file name without its quotes.
    for (std::sregex_iterator it(pluginsXml.begin(), pluginsXml.end(), plugin), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

// Texts of the console lines (time and name stripped), in order.
std::vector<std::string> ConsoleTexts(const std::string &plain) {
    // Time and name take the first 16 characters of a line. Shorter lines carry no text and are
    // left out, which also keeps substr within the line.
    std::vector<std::string> texts;
    for (const std::string &line : LinesStartingWith(plain, ""))
        if (line.size() > 16) texts.push_back(line.substr(16));
    return texts;
}

// Settings for a probe plugin: the identifier in hexadecimal on the first line, then further lines
// as given. Lines in `more` have to bring their own line ends.
std::string Probe(uint32_t id, const std::string &more = "") {
    char text[32];
    std::snprintf(text, sizeof text, "id=0x%x\n", id);
    return text + more;
}

}  // namespace

class PluginHostTest : public CoreTest {};

// The files are added in another order than expected, and the identifiers rise in the order of
// adding, so neither can explain the result. zemkorcam.so comes first although its path sorts
// after a.so and b.so; aa.so comes last because protected-plugins sorts after plugins.
TEST_F(PluginHostTest, CandidatesLoadInMarkerThenPathOrder) {
    AddProbe("b.so", Probe(0x10000));
    AddProbe("a.so", Probe(0x20000));
    AddProbe("aa.so", Probe(0x30000), "protected-plugins");
    AddProbe("zemkorcam.so", Probe(0x40000));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    std::vector<std::string> loaded;
    // The prefix is 21 characters long, so the rest of the text is the file name.
    for (const std::string &text : ConsoleTexts(sim.consolePlain()))
        if (text.rfind("Core: Loaded plugin: ", 0) == 0) loaded.push_back(text.substr(21));
    EXPECT_EQ((std::vector<std::string>{"zemkorcam.so", "a.so", "b.so", "aa.so"}), loaded);
    // The list in plugins.xml starts with the core's own module and then follows the loading
    // order.
    EXPECT_EQ((std::vector<std::string>{"dvrcore", "zemkorcam.so", "a.so", "b.so", "aa.so"}),
              PluginFileNames(dir.readFile("plugins.xml")));
}

TEST_F(PluginHostTest, IdentifierFrontGoesToTheFrontOfTheList) {
    // DVR_PLUGIN_ID_FRONT moves b.so ahead of zemkorcam.so too, which would otherwise lead. Only
    // the core's module stays before it.
    AddProbe("b.so", Probe(DVR_PLUGIN_ID_FRONT));
    AddProbe("a.so", Probe(0x20000));
    AddProbe("aa.so", Probe(0x30000), "protected-plugins");
    AddProbe("zemkorcam.so", Probe(0x40000));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ((std::vector<std::string>{"dvrcore", "b.so", "zemkorcam.so", "a.so", "aa.so"}),
              PluginFileNames(dir.readFile("plugins.xml")));
}

TEST_F(PluginHostTest, MissingPluginDirectoriesAreNoError) {
    dir.remove("plugins");
    dir.remove("protected-plugins");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    // Not even a remark: the word does not occur anywhere on the console.
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("plugin"));
    EXPECT_EQ((std::vector<std::string>{"dvrcore"}), PluginFileNames(dir.readFile("plugins.xml")));
}

TEST_F(PluginHostTest, OnlyRegularFilesWithTheExactExtensionAreCandidates) {
    // Only real.so and link.so qualify. The others each miss one condition: no target behind the
    // link, something after the extension, capitals in it, or a directory under a fitting name.
    AddProbe("real.so", Probe(0x10000));
    dir.symlink(Fixture("probe"), "plugins/link.so");  // a link to a regular file qualifies
    dir.writeFile("plugins/link.so.conf", Probe(0x20000));
    dir.symlink(dir.abs("nowhere.so"), "plugins/dangling.so");
    AddProbe("libx.so.1", Probe(0x30000));
    AddProbe("libx.SO", Probe(0x40000));
    dir.mkdir("plugins/sub.so");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ((std::vector<std::string>{"dvrcore", "link.so", "real.so"}), PluginFileNames(dir.readFile("plugins.xml")));
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("dangling")) << "no message for skipped entries";
    // The link was not just listed: the plugin behind it was opened, once.
    EXPECT_EQ(1u, Calls("link.so", "open").size());
}

// Five ways to be refused in one run: an identifier already taken by a plugin, the core's own
// identifier, an error value from load, a result other than success from load, and a library
// without the load function. Only the first dup.so survives.
TEST_F(PluginHostTest, RefusalsAreLoggedAndUndone) {
    AddProbe("dup.so", Probe(0x10000));
    AddProbe("dup.so", Probe(0x10000), "protected-plugins");
    AddProbe("core.so", Probe(DVR_SOURCE_CORE));
    AddProbe("failing.so", Probe(0x20000, "load_error=7\n"));
    AddProbe("failing2.so", Probe(0x30000, "load_result=-3\n"));
    dir.addPlugin(Fixture("noload"), "noload.so");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const std::string plain = sim.consolePlain();
    const std::vector<std::string> texts = ConsoleTexts(plain);
    // Compares whole texts, so a message with anything more or less in it does not count.
    auto has = [&](const std::string &text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    EXPECT_TRUE(has("plugin dup.so ID 0x00010000 already loaded")) << plain;
    EXPECT_TRUE(has("plugin core.so ID 0x80000000 already loaded")) << plain;
    // Load can fail through either of its two values: here the error is 7 while the result is 0,
    // in the next line the result is -3 while the error is 0.
    EXPECT_TRUE(has("plugin failing.so load returned 0 error 7")) << plain;
    EXPECT_TRUE(has("plugin failing2.so load returned -3 error 0")) << plain;
    // Both lines appear for noload.so: opening the library works and is reported, and only then is
    // the symbol found missing.
    EXPECT_TRUE(has("Core: Loaded plugin: noload.so")) << plain;
    EXPECT_TRUE(has("Core: Failed to load plugin: noload.so (missing symbol)")) << plain;
    // The first dup.so (in plugins/) was accepted; the refused ones never get Unload.
    EXPECT_EQ(1u, Calls("dup.so", "unload").size());
    // Both copies have the same file name, so the directory is needed to tell their records apart.
    EXPECT_EQ(0u, Calls("dup.so", "unload", "protected-plugins").size());
    EXPECT_EQ(0u, Calls("core.so", "unload").size());
    EXPECT_EQ(0u, Calls("failing.so", "unload").size());
    EXPECT_EQ((std::vector<std::string>{"dvrcore", "dup.so"}), PluginFileNames(dir.readFile("plugins.xml")));
    // Refused after opening: no failedPlugins entry, so no numbered Module.
    EXPECT_EQ(std::string::npos, dir.readFile("plugins.xml").find("<Module ID=\"1\""));
}

TEST_F(PluginHostTest, LevelsOfTheLoaderMessages) {
    AddProbe("dup.so", Probe(0x10000));
    AddProbe("dup.so", Probe(0x10000), "protected-plugins");
    AddProbe("failing.so", Probe(0x20000, "load_error=7\n"));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const std::string console = sim.console();
    // Finds the text, goes back to the start of its line and returns the first five bytes, the
    // length of a sequence such as ESC[35m. On the very first line rfind finds nothing, and npos +
    // 1 wraps round to 0, the right start.
    auto colourOf = [&](const std::string &text) {
        const size_t at = console.find(text);
        if (at == std::string::npos) return std::string("missing");
        const size_t line = console.rfind('\n', at) + 1;
        return console.substr(line, 5);
    };
    // The terminal colours stand for the levels: magenta for a normal loader message, yellow for
    // the duplicate and red for the failed load.
    EXPECT_EQ("\x1b[35m", colourOf("Core: Loaded plugin: dup.so"));
    EXPECT_EQ("\x1b[33m", colourOf("plugin dup.so ID 0x00010000 already loaded"));
    EXPECT_EQ("\x1b[31m", colourOf("plugin failing.so load returned 0 error 7"));
}

TEST_F(PluginHostTest, ALibraryThatFailsToOpenTwiceKeepsTheSecondErrorText) {
    dir.writeFile("plugins/bad.so", "garbage");
    dir.writeFile("protected-plugins/bad.so", "garbage too");
    dir.writeFile("plugins/acam.so", "garbage");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const std::string xml = dir.readFile("plugins.xml");
    EXPECT_NE(std::string::npos, xml.find("<Module ID=\"1\" Name=\"acam.so\" Version=\"" + dir.abs("plugins/acam.so")));
    EXPECT_NE(std::string::npos, xml.find("<Module ID=\"2\" Name=\"bad.so\" Version=\"" + dir.abs("protected-plugins/bad.so")))
        << xml;
    // acam.so and bad.so take the numbers 1 and 2; the second failure of bad.so must not use a
    // third.
    EXPECT_EQ(std::string::npos, xml.find("<Module ID=\"3\""));
    // The entry keeps only the later text, but the console still shows the failure of the first
    // path.
    EXPECT_NE(std::string::npos, sim.consolePlain().find("Core: Failed to load plugin 'bad.so': " + dir.abs("plugins/bad.so")));
}

TEST_F(PluginHostTest, TheLogNameIsTheLowerCasedStem) {
    // The plugin raises one text while it is being opened, which makes the console show its name.
    AddProbe("CamDriver.so", Probe(0x10000, "on=open raise class=0x40 type=0x2 level=25 text=hello from the driver\n"));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    // CamDriver becomes camdri: in lower case and cut to six characters.
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" camdri hello from the driver\n")) << sim.consolePlain();
}

TEST_F(PluginHostTest, RecordsOfTheLifecycleCalls) {
    // Worker and reader block, so both are still inside their calls when the core is told to stop.
    AddProbe("p.so", Probe(0x10000, "worker=1\nreader=1\non=worker block\non=reader block\n"), "plugins", "probe_seek");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const auto calls = Calls("p.so");
    // Returns the first record of a call, or an empty string if there is none. Field checks on an
    // absent call then fail instead of reading another line.
    auto one = [&](const std::string &call) {
        for (const std::string &line : calls)
            if (line.rfind(call + " ", 0) == 0) return line;
        return std::string();
    };
    const std::string load = one("load");
    // Each parameter block carries its own size. It must equal the size of the structure the test
    // was built with, or core and plugin would disagree on the layout.
    EXPECT_EQ(std::to_string(sizeof(_LoadParmsIn)), Field(load, "size"));
    EXPECT_EQ("3", Field(load, "version"));
    EXPECT_EQ("1", Field(load, "handle"));
    EXPECT_EQ("1", Field(load, "callback"));
    EXPECT_EQ("1", Field(load, "core_exported")) << "FlatPluginEvent is exported by the executable";
    EXPECT_EQ(std::to_string(sizeof(_OpenParmsIn)), Field(one("open"), "size"));
    EXPECT_EQ(std::to_string(sizeof(_CloseParmsIn)), Field(one("close"), "size"));
    EXPECT_EQ(std::to_string(sizeof(_UnloadParmsIn)), Field(one("unload"), "size"));
    const std::string worker = one("worker");
    EXPECT_EQ(std::to_string(sizeof(_IoctlParmsIn)), Field(worker, "size"));
    EXPECT_EQ("1", Field(worker, "code"));
    EXPECT_EQ("8", Field(worker, "dsize"));
    EXPECT_EQ("1", Field(worker, "dversion"));
    EXPECT_EQ("0", Field(worker, "dlen"));
    EXPECT_EQ("0", Field(worker, "data"));
    const std::string reader = one("reader");
    EXPECT_EQ(std::to_string(sizeof(_ReadParmsIn)), Field(reader, "size"));
    EXPECT_EQ("1", Field(reader, "flag"));
    EXPECT_EQ("0", Field(reader, "dlen"));
    EXPECT_EQ("0", Field(reader, "req"));
    // Load, worker and reader run on three different threads.
    EXPECT_NE(Field(load, "tid"), Field(worker, "tid"));
    EXPECT_NE(Field(worker, "tid"), Field(reader, "tid"));
    EXPECT_EQ(Field(load, "tid"), Field(one("close"), "tid")) << "Load and Close run on the main thread";
    EXPECT_TRUE(one("seek").empty()) << "Seek is never called";
}

TEST_F(PluginHostTest, WorkerStartsAtLoadReaderAfterOpenBothJoinedBeforeUnload) {
    // The worker of early.so starts while late.so is still loading.
    AddProbe("early.so", Probe(0x10000, "worker=1\nreader=1\non=worker block\non=reader block\non=reader sleep ms=300\n"));
    // The 500 ms in Load hold back the opening of the plugins, which leaves the worker of early.so
    // time to start before it.
    AddProbe("late.so", Probe(0x20000, "on=load sleep ms=500\n"));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    std::vector<std::string> order;
    // Cuts a record down to the call and, if present, its phase: a worker record with "start"
    // after its identifier becomes "worker start", a load record just "load".
    static const std::regex call("^(\\w+) tid=\\S+ id=\\S+( start| end)?.*$");
    for (const std::string &line : Calls("early.so")) order.push_back(std::regex_replace(line, call, "$1$2"));
    // The index of the first such record. A call without one gets the index past the end.
    auto position = [&](const std::string &what) {
        return std::find(order.begin(), order.end(), what) - order.begin();
    };
    ASSERT_EQ(order.end(), std::find(order.begin(), order.end(), "badconf"));
    EXPECT_LT(position("load"), position("worker start"));
    EXPECT_LT(position("worker start"), position("open")) << ::testing::PrintToString(order);
    EXPECT_LT(position("open"), position("reader start"));
    EXPECT_LT(position("close"), position("worker end"));
    EXPECT_LT(position("reader end"), position("unload"));
    EXPECT_LT(position("worker end"), position("unload"));
}

// The settings ask for neither worker nor reader, so Load reports none and the core must not make
// those calls. Unload is still due.
TEST_F(PluginHostTest, APluginWithoutThreadsGetsNone) {
    AddProbe("p.so", Probe(0x10000));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    EXPECT_TRUE(Calls("p.so", "worker").empty());
    EXPECT_TRUE(Calls("p.so", "reader").empty());
    EXPECT_EQ(1u, Calls("p.so", "unload").size());
}

TEST_F(PluginHostTest, CloseOrderIsByEntryFiveLargestFirstAndUnloadFollowsIt) {
    // All three plugins write to one file, because only a common record shows the order between
    // plugins.
    const std::string shared = dir.abs("shared.calls");
    auto conf = [&](uint32_t id, const char *key) {
        char text[160];
        std::snprintf(text, sizeof text, "id=0x%x\nmask5=%s\nrecord=%s\n", id, key, shared.c_str());
        return std::string(text);
    };
    AddProbe("a.so", conf(0x10000, "7"));
    // The largest value as an unsigned number. Read as a signed one it would be -1 and b.so would
    // close last instead of first.
    AddProbe("b.so", conf(0x20000, "0xFFFFFFFF"));
    AddProbe("c.so", conf(0x30000, "0"));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const std::string text = dir.readFile("shared.calls");
    auto ids = [&](const std::string &call) {
        std::vector<std::string> found;
        for (const std::string &line : LinesStartingWith(text, call + " ")) found.push_back(Field(line, "id"));
        return found;
    };
    // The entries are 0xFFFFFFFF for b.so, 7 for a.so and 0 for c.so, so the order is b, a, c for
    // Close and for Unload.
    const std::vector<std::string> expected = {"0x20000", "0x10000", "0x30000"};
    EXPECT_EQ(expected, ids("close"));
    EXPECT_EQ(expected, ids("unload"));
    EXPECT_EQ((std::vector<std::string>{"0x10000", "0x20000", "0x30000"}), ids("open")) << "list order before closing";
}

TEST_F(PluginHostTest, AFailedCloseIsLoggedAndThePluginStillUnloaded) {
    // Two faults in one life: Close reports error 5 and Unload returns 4. Each gets its own line,
    // and neither stops the steps that follow.
    AddProbe("p.so", Probe(0x10000, "close_error=5\nunload_result=4\n"));
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const std::string console = sim.console();
    EXPECT_NE(std::string::npos, console.find("\x1b[35m"));
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" core   plugin p.so close returned 0 error 5\n"));
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" core   plugin p.so unload returned 4 error 0\n"));
    EXPECT_EQ(1u, Calls("p.so", "unload").size());
    // The library's finaliser ran, so the library was closed in spite of both failures.
    EXPECT_EQ(1u, Calls("p.so", "fini").size());
}

TEST_F(PluginHostTest, TheResidentLibraryIsNotClosedAtUnload) {
    const std::string shared = dir.abs("shared.calls");
    // The entry 9 against 1 makes resident.so the first to close. If its library were closed right
    // after Unload, its fini record would come second, not last.
    AddProbe("resident.so", "id=0x470000\nmask5=9\nrecord=" + shared + "\n");
    AddProbe("plain.so", "id=0x10000\nmask5=1\nrecord=" + shared + "\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    std::vector<std::string> order;
    // Keeps the two kinds of record that matter and reduces each to the call and the identifier.
    for (const std::string &line : LinesStartingWith(dir.readFile("shared.calls"), ""))
        if (line.rfind("unload ", 0) == 0 || line.rfind("fini ", 0) == 0)
            order.push_back(line.substr(0, line.find(' ')) + " " + Field(line, "id"));
    // resident.so closes first; its library is finalised only at process exit.
    EXPECT_EQ((std::vector<std::string>{"unload 0x470000", "unload 0x10000", "fini 0x10000", "fini 0x470000"}), order);
}

TEST_F(PluginHostTest, PluginThreadsAndTheirChildrenCanReceiveTheStopSignals) {
    // A plugin that runs a helper process must be able to stop it with
    // SIGTERM: neither its threads nor its children block the stop signals.
    AddProbe("t.so", "id=0x10000\nworker=1\nreader=1\nmask1=0x9\n"
                     "on=load sigmask\non=worker sigmask\non=reader sigmask\non=request sigmask\n");
    // The request of type 0x9 that s.so raises while opening is what gives t.so a request thread,
    // the fourth place where the mask is recorded.
    AddProbe("s.so", "id=0x20000\non=open raise class=0x2 type=0x9 source=0 req=3 text=go\n");
    StartRunning();
    // The request runs on a thread of its own, so stopping earlier could lose its record. Four are
    // expected: load, worker, reader and request.
    ASSERT_TRUE(WaitForCalls("t.so", "sigmask", 4, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    const auto masks = Calls("t.so", "sigmask");
    ASSERT_EQ(4u, masks.size());
    for (const std::string &line : masks) {
        EXPECT_EQ("0", Field(line, "int")) << line;
        EXPECT_EQ("0", Field(line, "term")) << line;
        EXPECT_EQ("0", Field(line, "quit")) << line;
        const std::string child = Field(line, "child");
        if (child == "unreadable" || child == "none") continue;  // no /bin/grep to run
        // The child's mask is hexadecimal, with signal n at bit n - 1. SIGINT (2), SIGQUIT (3) and
        // SIGTERM (15) make the value 0x4006. Other blocked signals are no concern here.
        const unsigned long long blocked = std::strtoull(child.c_str(), nullptr, 16);
        const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
        EXPECT_EQ(0ull, blocked & stop) << line;
    }
}

TEST_F(PluginHostTest, ARequestThreadHasEndedBeforeItsLibraryIsClosed) {
    // The request thread's exit work runs plugin code (a thread-specific
    // value's destructor) well after Read returned, while shutdown goes on.
    AddProbe("k.so", "id=0x10000\nreader=1\nmask1=0x9\non=request keydtor ms=300\n");
    AddProbe("s.so", "id=0x20000\non=open raise class=0x2 type=0x9 source=0 req=3 text=go\n");
    StartRunning();
    // Read has returned at this moment, but the thread is still busy for 300 ms with the
    // destructor. Stopping now puts shutdown right into that gap.
    ASSERT_TRUE(WaitForCalls("k.so", "request end", 1, Ms(10000)));
    EXPECT_EQ(0, StopWith()) << sim.stderrText();
    // If the library were closed while the destructor still runs, the thread would execute
    // unmapped code and the core would die with a signal.
    EXPECT_EQ(std::string::npos, sim.stderrText().find("fatal signal")) << sim.stderrText();
    const auto calls = Calls("k.so");
    // The index of a call's first record, or -1. Since -1 is less than any index, the destructor's
    // record is asserted to exist before the order is compared.
    const auto at = [&](const std::string &call) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(call + " ", 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    ASSERT_GE(at("keydtor"), 0) << "the destructor ran";
    EXPECT_LT(at("keydtor"), at("unload")) << "before Unload";
    EXPECT_LT(at("unload"), at("fini"));
}

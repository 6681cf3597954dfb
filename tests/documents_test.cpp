// product.xml and core.xml, plugins.xml, and the document events.
#include "core_test.h"

using namespace dvrtest;

namespace {

// The whole core.xml the tests expect after a run, byte for byte. The ID is 0x80000000, the core's
// own source id, printed as a signed 32-bit number: -2147483648.
const char kCoreXml1[] = "<?xml ?>\n<Oxlet Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Oxlet>\n";
const char kCoreXml0[] = "<?xml ?>\n<Oxlet Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Oxlet>\n";

// The text of the document event whose payload starts with `prefix`, as the
// probe recorded it through IOCTL code 2.
std::string Document(const std::vector<std::string> &ioctls, const std::string &prefix, std::string *length = nullptr) {
    // The first match in call order wins. Comparing rfind(prefix, 0) with 0 accepts the prefix
    // only at the start of the text, so a document that merely contains it further on is passed
    // over.
    for (const std::string &line : ioctls)
        if (Field(line, "code") == "2" && Field(line, "text").rfind(prefix, 0) == 0) {
            if (length) *length = Field(line, "len");
            return Field(line, "text");
        }
    // With no match the result is empty and `*length` keeps whatever the caller had in it, so a
    // missing document shows up as a failed comparison of the text.
    return std::string();
}

}  // namespace

class DocumentsTest : public CoreTest {
protected:
    // Runs the core once with a listening probe; returns the core document.
    std::string RunForCoreDocument() {
        AddProbe("listen.so", "id=0x10000\n");
        StartRunning();
        EXPECT_EQ(0, StopWith());
        return Document(Calls("listen.so", "ioctl"), "<?xml ?><Oxlet Delta=\"0\"><Memory");
    }
};

// Follows one product identity through a whole run: the start line, the stop line, plugins.xml and
// the document sent to plugins must agree on it. Every row gets a directory and process of its
// own, because product.xml has to be in place before the core starts.
TEST_F(DocumentsTest, ProductIdentity) {
    struct Row {
        const char *product;  // product.xml, or nullptr for none
        const char *family;
        const char *version;
    };
    // Family and Version are replaced separately: with only Family="Acme" given, the version stays
    // 9.8.5.150630. An attribute that is present but empty counts as given, while a file that does
    // not parse changes neither, even though its Version="3" could be read before the error.
    const Row rows[] = {
        {nullptr, "Vantrixon", "9.8.5.150630"},                                      // no file
        {"<Anything><Product Family=\"Acme\" Version=\"10.2\" /></Anything>", "Acme", "10.2"},  // root of any name
        {"<Oxlet><Product Family=\"Acme\" /></Oxlet>", "Acme", "9.8.5.150630"},       // only Family
        {"<Oxlet><Product Family=\"\" Version=\"\" /></Oxlet>", "", ""},               // empty replaces
        {"<Oxlet><Other/><Product Version=\"1\"/><Product Version=\"2\"/></Oxlet>", "Vantrixon", "1"},  // first Product
        {"<Oxlet><Product Version=\"3\">", "Vantrixon", "9.8.5.150630"},               // not well-formed
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.product ? row.product : "(none)");
        harness::CoreDir run(CoreExe());
        if (row.product) run.writeFile("product.xml", row.product);
        run.addPlugin(Fixture("probe"), "listen.so", "id=0x10000\n");
        harness::ParentSim core;
        harness::LaunchOptions options = OptionsFor(run);
        ASSERT_TRUE(core.start(options)) << core.lastError();
        // Identifying the parent at once keeps start-up from sitting out its ten-second wait for
        // it in every row.
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1"));
        // The newline closes the match: without it the expected version "1" would also be found in
        // a longer one such as "10.2", and the empty version would match anything.
        ASSERT_TRUE(core.waitForConsolePlain(std::string(" successfully started core version ") + row.version + "\n", Ms(15000)))
            << core.consolePlain();
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = -1;
        // The files are read only after the exit, when neither the core nor the probe can still be
        // writing them.
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_NE(std::string::npos, core.consolePlain().find(std::string(" stopping core version ") + row.version + "...\n"));
        EXPECT_NE(std::string::npos,
                  run.readFile("plugins.xml").find(std::string("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"") + row.version + "\">"));
        const std::string calls = run.readFile("plugins/listen.so.calls");
        // The closing Oxlet tag is part of the search, so Product must also be the last element of
        // the document.
        EXPECT_NE(std::string::npos, calls.find(std::string("<Product Family=\"") + row.family + "\" Version=\"" + row.version +
                                                "\" /></Oxlet>"))
            << calls;
        EXPECT_EQ(std::string::npos, run.readFile("core.xml").find("Product")) << "the file never holds the product";
    }
}

TEST_F(DocumentsTest, CoreXmlIsReadAndRewritten) {
    struct Row {
        const char *coreXml;  // nullptr: no file
        const char *written;
    };
    // The value is read as a number and then reduced to 0 or 1. For " 0xyz" the space is skipped,
    // 0 is read and the x ends the number, giving 0; "5" is nonzero and is written as 1; "off" has
    // no digits, so the default 1 remains.
    const Row rows[] = {
        {nullptr, kCoreXml1},                                                        // created
        {"<Oxlet><Memory Throttling=\"0\" /></Oxlet>", kCoreXml0},
        {"<Oxlet><Memory Throttling=\"5\" /></Oxlet>", kCoreXml1},                   // nonzero is true
        {"<Settings><Memory Throttling=\" 0xyz\" /></Settings>", kCoreXml0},         // read as %d reads it
        {"<Oxlet><Memory Throttling=\"0\" /><Memory Throttling=\"9\" /></Oxlet>", kCoreXml0},  // the first Memory
        {"<Oxlet><Memory Throttling=\"0\" /><Video Enabled=\"1\" /></Oxlet>", kCoreXml0},      // others dropped
        {"<Oxlet><Memory Throttling=\"off\" /></Oxlet>", kCoreXml1},                 // no number: default stays
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.coreXml ? row.coreXml : "(none)");
        harness::CoreDir run(CoreExe());
        if (row.coreXml) run.writeFile("core.xml", row.coreXml);
        harness::ParentSim core;
        harness::LaunchOptions options = OptionsFor(run);
        ASSERT_TRUE(core.start(options)) << core.lastError();
        ASSERT_TRUE(core.sendIdentification("vantrixd", "1"));
        ASSERT_TRUE(core.waitForConsolePlain(" successfully started core version", Ms(15000)));
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        // Comparing the complete file also proves the normalising: a root named Settings comes
        // back as Oxlet, and a second Memory or a Video element would show as extra text.
        EXPECT_EQ(row.written, run.readFile("core.xml"));
    }
}

TEST_F(DocumentsTest, TheCoreDocumentEventCarriesTheProductAndNoNul) {
    std::string length;
    AddProbe("listen.so", "id=0x10000\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    // The prefix reaches as far as Memory because the plugins document arrives through the same
    // IOCTL code and starts the same way, but goes on with Modules.
    const std::string text = Document(Calls("listen.so", "ioctl"), "<?xml ?><Oxlet Delta=\"0\"><Memory", &length);
    EXPECT_EQ("<?xml ?><Oxlet Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /><Product Family=\"Vantrixon\" "
              "Version=\"9.8.5.150630\" /></Oxlet>",
              text);
    // The probe records a NUL byte as the four characters \x00, so the exact text above rules out
    // a NUL in the payload, and the equal length rules out one counted after it.
    EXPECT_EQ(std::to_string(text.size()), length) << "payloadLength is the text's length, no NUL";
    const auto write = Calls("listen.so", "ioctl");
    ASSERT_FALSE(write.empty());
}

// Even without plugins the core lists itself as plugin dvrcore. The Library line comes from the
// parent's identification during start-up; a parent that does not identify itself leaves no such
// line.
TEST_F(DocumentsTest, PluginsXmlForNoPlugins) {
    StartRunning();
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ("<?xml ?>\n"
              "<Oxlet Delta=\"0\">\n"
              "    <Modules>\n"
              "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"9.8.5.150630\">\n"
              "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" OpenCode=\"0\" />\n"
              "            <Library Name=\"vantrixd\" Filename=\"vantrixd\" Version=\"1.2.3\" />\n"
              "        </Module>\n"
              "    </Modules>\n"
              "</Oxlet>\n",
              dir.readFile("plugins.xml"));
}

TEST_F(DocumentsTest, PluginsXmlListsPluginsOpenCodesAndFailedLibraries) {
    // An id with the top bit set is printed as negative: 0x80000001 becomes -2147483647. A nonzero
    // open result does not unload the plugin; it stays Opened="1" and the 5 goes into OpenCode.
    AddProbe("five.so", "id=0x80000001\nopen_result=5\n");
    AddProbe("fine.so", "id=0x10000\n");
    // Created b before a, yet expected as acam, then bcam: the order in the document must not
    // depend on the order of creation. The same holds for five.so and fine.so above.
    dir.writeFile("plugins/bcam.so", "not a library");
    dir.writeFile("plugins/acam.so", "not a library either");
    AddProbe("listen.so", "id=0x20000\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const std::string a = dir.abs("plugins/acam.so");
    const std::string b = dir.abs("plugins/bcam.so");
    // Plugins that loaded come first, then the parent's Library, then the files that failed to
    // load. Those get the ids 1 and 2, which tie each Plugin line to a Module of its own whose
    // Version holds the loader's error text.
    const std::string expected =
        "<?xml ?>\n"
        "<Oxlet Delta=\"0\">\n"
        "    <Modules>\n"
        "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"9.8.5.150630\">\n"
        "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" OpenCode=\"0\" />\n"
        "            <Plugin ID=\"65536\" Filename=\"fine.so\" Opened=\"1\" OpenCode=\"0\" />\n"
        "            <Plugin ID=\"-2147483647\" Filename=\"five.so\" Opened=\"1\" OpenCode=\"5\" />\n"
        "            <Plugin ID=\"131072\" Filename=\"listen.so\" Opened=\"1\" OpenCode=\"0\" />\n"
        "            <Library Name=\"vantrixd\" Filename=\"vantrixd\" Version=\"1.2.3\" />\n"
        "            <Plugin ID=\"1\" Filename=\"acam.so\" Opened=\"1\" OpenCode=\"79\" />\n"
        "            <Plugin ID=\"2\" Filename=\"bcam.so\" Opened=\"1\" OpenCode=\"79\" />\n"
        "        </Module>\n"
        "        <Module ID=\"1\" Name=\"acam.so\" Version=\"" + a + ": invalid ELF header\" />\n"
        "        <Module ID=\"2\" Name=\"bcam.so\" Version=\"" + b + ": invalid ELF header\" />\n"
        "    </Modules>\n"
        "</Oxlet>\n";
    const std::string written = dir.readFile("plugins.xml");
    // The shortened comparison still covers the whole core module, including the Plugin lines of
    // both failed files; only the two Modules that quote the loader are left out.
    if (written.find("invalid ELF header") == std::string::npos) {
        // The loader's text differs between C libraries; compare up to it.
        EXPECT_EQ(expected.substr(0, expected.find("        <Module ID=\"1\"")), written.substr(0, expected.find("        <Module ID=\"1\"")));
    } else {
        EXPECT_EQ(expected, written);
    }
    // An empty prefix selects every console line. A line that names five.so may only be its load
    // message, so its open result of 5 must not be logged as a load failure.
    for (const std::string &line : LinesStartingWith(sim.consolePlain(), ""))
        if (line.find("five.so") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("Core: Loaded plugin: five.so"));
        }
    // The same document went to the plugins, printed compactly.
    const std::string compact = Document(Calls("listen.so", "ioctl"), "<?xml ?><Oxlet Delta=\"0\"><Modules>");
    // A position of 0 means that the document starts with this text. The check stops at the second
    // Plugin, since the rest repeats what was compared above and may contain the loader's text.
    EXPECT_EQ(0u, compact.find("<?xml ?><Oxlet Delta=\"0\"><Modules><Module ID=\"-2147483648\" Name=\"Core\" "
                               "Version=\"9.8.5.150630\"><Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" "
                               "OpenCode=\"0\" /><Plugin"))
        << compact;
}

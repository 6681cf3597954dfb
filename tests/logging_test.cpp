// Log lines: the console format and colours, the six-character name field,
// the 511-character cut, the system log, and the log echo of dispatch.
#include "core_test.h"

#include <ctime>
#include <regex>

#include <syslog.h>
#include <unistd.h>

using namespace dvrtest;

namespace {

// Raises log lines at chosen levels from probe plugins, then compares what reaches the console, a
// listening plugin and the system log. FindLine splits a matching console line into a ConsoleLine,
// and SecondsOfDay turns its time into a number for the clock check. The console tests stop the
// core before searching its output. The system log test has no terminal to read, so it opens its
// receiver before the start and takes messages from there while the core runs.
struct ConsoleLine {
    std::string colour;  // the digit of "\033[3Nm", or "" without colour
    std::string time;
    std::string name;
    std::string text;
};

// Finds the console line whose text is exactly `text`.
bool FindLine(const std::string &console, const std::string &text, ConsoleLine *found) {
    // The name is matched as exactly six characters, padding included, so a name of another width
    // makes the line fail to match instead of shifting into the text.
    static const std::regex coloured("^\\x1b\\[3([0-9])m([0-9]{2}:[0-9]{2}:[0-9]{2})\\x1b\\[36m (.{6})\\x1b\\[0m (.*)$");
    static const std::regex plain("^([0-9]{2}:[0-9]{2}:[0-9]{2}) (.{6}) (.*)$");
    for (const std::string &line : LinesStartingWith(console, "")) {
        std::smatch m;
        // The whole text must be equal, so "level 0 line" is not found inside "level 100 line".
        if (std::regex_match(line, m, coloured) && m[4] == text) {
            *found = {m[1], m[2], m[3], m[4]};
            return true;
        }
        // A coloured line begins with the escape character and cannot match here, so an empty
        // colour really means that no codes were printed.
        if (std::regex_match(line, m, plain) && m[3] == text) {
            *found = {"", m[1], m[2], m[3]};
            return true;
        }
    }
    // On failure *found keeps its old contents; callers that go on to read it assert the result
    // first.
    return false;
}

int SecondsOfDay(const std::string &hhmmss) {
    // Needs the fixed hh:mm:ss layout that the patterns guarantee: "01:02:03" gives 3600 + 120 + 3
    // = 3723.
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 + std::stoi(hhmmss.substr(6, 2));
}

}  // namespace

class LoggingTest : public CoreTest {};

TEST_F(LoggingTest, ConsoleLinesAreColouredByLevelBand) {
    struct Row {
        int level;
        const char *colour;  // "" = printed without colour codes
    };
    // Both edges of the lower bands are listed, so a limit that is off by one shows up: 24 must be
    // magenta and 25 already green.
    const Row rows[] = {
        {0, "5"},   {24, "5"},  // diagnostics: magenta
        {25, "2"},  {49, "2"},  // notices: green
        {50, "3"},  {74, "3"},  // warnings: yellow
        {75, "1"},  {99, "1"},  // red band
        {100, "1"},             // errors: red
        {120, ""},              // above 100: no colour at all
    };
    std::string conf = "id=0x10000\n";
    for (const Row &row : rows)
        conf += "on=open raise class=0x40 type=0x2 level=" + std::to_string(row.level) + " text=level " +
                std::to_string(row.level) + " line\n";
    AddProbe("LogProbe_Plugin.so", conf);
    StartRunning();
    ASSERT_EQ(0, StopWith());

    // Read after the core has stopped, so the logged times lie in the past and the skew below is
    // the age of a line.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int nowSeconds = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.level);
        ConsoleLine line;
        ASSERT_TRUE(FindLine(sim.console(), "level " + std::to_string(row.level) + " line", &line)) << sim.console();
        EXPECT_EQ(row.colour, line.colour);
        EXPECT_EQ("logpro", line.name) << "lower-cased stem cut to six characters";
        // Adding a day before the modulo handles a run across midnight: a line at 23:59:50 (86390)
        // checked at 00:00:05 (5) gives 15. A line from the future would wrap to a huge skew and
        // fail.
        const int skew = (nowSeconds - SecondsOfDay(line.time) + 86400) % 86400;
        EXPECT_LE(skew, 120) << "time of day in UTC: " << line.time;
    }
    ConsoleLine start;
    ASSERT_TRUE(FindLine(sim.console(), std::string("successfully started core version ") + kVersion, &start));
    EXPECT_EQ("core  ", start.name) << "short names are padded to six characters";
    EXPECT_EQ("2", start.colour);
}

TEST_F(LoggingTest, AnUnknownSourceIsShownAsQuestionMark) {
    // The sole probe has id 0x10000, so source 0x12345 belongs to no loaded plugin.
    AddProbe("p.so", "id=0x10000\non=load raise class=0x40 type=0x2 level=25 source=0x12345 text=from nowhere\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    ConsoleLine line;
    ASSERT_TRUE(FindLine(sim.console(), "from nowhere", &line)) << sim.console();
    EXPECT_EQ("?     ", line.name);
}

TEST_F(LoggingTest, CoreMessagesAreCutTo511Characters) {
    // The loader's message names the file twice (once inside the loader's
    // error text), so a long file name makes it longer than 511 characters.
    const std::string longName = std::string(240, 'x') + ".so";
    // The name has 243 characters, within the usual limit of 255 for a file name. Twice that is
    // 486, and the 29 characters up to the first quote already bring the message to 515.
    dir.writeFile("plugins/" + longName, "not a shared library");
    AddProbe("listener.so", "id=0x10000\nwrite=1\nmask6=0x2000002\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    std::string text;
    // The text starts at offset 16: eight characters of time, a space, six of name and a space.
    for (const std::string &line : LinesStartingWith(sim.consolePlain(), ""))
        if (line.find("Core: Failed to load plugin '" + longName) != std::string::npos) text = line.substr(16);
    ASSERT_FALSE(text.empty()) << sim.consolePlain();
    EXPECT_EQ(511u, text.size());
    bool delivered = false;
    for (const std::string &line : Calls("listener.so", "write"))
        if (Field(line, "text").find("Core: Failed to load plugin 'xxxxxxxxxx") == 0) {
            delivered = true;
            EXPECT_EQ("512", Field(line, "len")) << "payloadLength counts the NUL";
        }
    // Without this flag the length check above would pass unnoticed if no matching record had
    // come.
    EXPECT_TRUE(delivered);
}

TEST_F(LoggingTest, ALevelZeroPluginLineIsShownButNotQueued) {
    AddProbe("talker.so",
             "id=0x10000\n"
             "on=load raise class=0x40 type=0x2 level=0 text=quiet line\n"
             "on=load raise class=0x40 type=0x2 level=50 text=loud line\n");
    // Class 0x40 is 1 << 6, which goes with mask6, and the mask 0x2 selects the type 0x2 of both
    // lines.
    AddProbe("listener.so", "id=0x20000\nwrite=1\nmask6=0x2\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    ConsoleLine line;
    EXPECT_TRUE(FindLine(sim.console(), "quiet line", &line));
    EXPECT_TRUE(FindLine(sim.console(), "loud line", &line));
    const auto raised = Calls("talker.so", "raised");
    // The records follow the order of the raise lines: index 0 is the quiet line, index 1 the loud
    // one.
    ASSERT_EQ(2u, raised.size());
    EXPECT_EQ("99", Field(raised[0], "result")) << "a level-0 line leaves result untouched";
    EXPECT_EQ("0", Field(raised[1], "result"));
    std::string delivered;
    for (const std::string &write : Calls("listener.so", "write")) delivered += Field(write, "text") + "\n";
    EXPECT_EQ(std::string::npos, delivered.find("quiet line"));
    // The doubled backslash searches for the four characters \x00, the printable form in which the
    // probe records the NUL that ends the payload.
    EXPECT_NE(std::string::npos, delivered.find("loud line\\x00"));
}

TEST_F(LoggingTest, APluginLineEndsAtItsNulOrAtANonzeroPayloadLength) {
    // The probe sends the text with its NUL and reports plen as payloadLength.
    AddProbe("p.so", "id=0x10000\n"
                     "on=load raise class=0x40 type=0x2 level=25 plen=5 text=helloworld\n"    // cut at 5, no NUL
                     "on=load raise class=0x40 type=0x2 level=25 plen=0 text=no length given\n");  // to its NUL
    StartRunning();
    ASSERT_EQ(0, StopWith());
    ConsoleLine line;
    EXPECT_TRUE(FindLine(sim.console(), "hello", &line)) << sim.console();
    // The exact match on "hello" proves that a cut line exists; this proves that the uncut text
    // was not printed as well.
    EXPECT_EQ(std::string::npos, sim.console().find("helloworld"));
    EXPECT_TRUE(FindLine(sim.console(), "no length given", &line)) << sim.console();
}

TEST_F(LoggingTest, ErrorsGoToTheSystemLogAndNothingIsPrintedWithoutATerminal) {
    if (geteuid() != 0) GTEST_SKIP() << "a private /dev/log needs root";
    harness::SyslogReceiver receiver;
    // The socket must exist before the core starts, because the failure to load broken.so is
    // reported during startup.
    ASSERT_TRUE(receiver.open(dir.abs("syslog.sock"))) << receiver.lastError();
    AddProbe("p.so",
             "id=0x10000\n"
             "on=load raise class=0x40 type=0x2 level=50 text=just a warning\n"
             "on=load raise class=0x40 type=0x2 level=100 text=plugin error line\n");
    dir.writeFile("plugins/broken.so", "garbage");
    harness::LaunchOptions options = Options();
    options.consolePty = false;
    options.devLogSocket = receiver.path();
    Start(options);
    // A fatal assertion inside Start returns from Start alone, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;

    std::vector<std::string> texts;
    std::string raw;
    // Ends after two messages or after 15 seconds without one; the count check below catches the
    // second case.
    while (texts.size() < 2 && receiver.receive(raw, Ms(15000))) {
        int priority = -1;
        std::string text;
        ASSERT_TRUE(harness::SyslogReceiver::parse(raw, &priority, &text)) << raw;
        // The low three bits of a syslog priority are the severity, the rest the facility. A level
        // 50 line that got through would be expected to fail here or on the texts below.
        EXPECT_EQ(LOG_CRIT, priority & 7) << raw;
        texts.push_back(text);
    }
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Core: Failed to load plugin 'broken.so': ")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("plugin error line")) << texts[1];
    EXPECT_EQ(0, StopWith());
    // Checked after the stop, so messages logged during shutdown count too.
    EXPECT_FALSE(receiver.receive(raw, 300)) << "only level 100 reaches the system log: " << raw;
    EXPECT_EQ("", sim.console()) << "standard output is not a terminal";
}

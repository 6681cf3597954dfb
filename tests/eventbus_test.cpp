// Event dispatch, routing and delivery, payload ownership, requests and
// replies, against real plugins in the real core.
#include "core_test.h"

#include "plugin_abi.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <unistd.h>

using namespace dvrtest;

namespace {

// Lines of `calls` whose text= field starts with `text`.
std::vector<std::string> WithText(const std::vector<std::string> &calls, const std::string &text) {
    // Matches by prefix because a text= payload is recorded with its NUL as a trailing \x00. A
    // text that begins another one therefore counts both: "r-100" would also find "r-1000", which
    // works in the routing test only because r-1000 reaches nobody.
    std::vector<std::string> found;
    for (const std::string &line : calls)
        if (Field(line, "text").rfind(text, 0) == 0) found.push_back(line);
    return found;
}

// Joins the result= fields in call order, as in "0 1 0", so that one comparison checks the number
// of raises, their order and their results. Raises with a count record a results= field instead,
// such as "0:766", and are checked separately.
std::string Results(const std::vector<std::string> &raised) {
    std::string all;
    for (const std::string &line : raised) all += (all.empty() ? "" : " ") + Field(line, "result");
    return all;
}

}  // namespace

// Adds nothing to CoreTest but a name for the suite. A test usually describes its plugins with
// AddProbe, where the on= lines script what a plugin does inside each call, runs the core, stops
// it so that queued events are drained, and then reads the calls the probes recorded.
class EventBusTest : public CoreTest {};

TEST_F(EventBusTest, RoutingByClassTypeAndMasks) {
    // S raises every event from its Open; the others show what they get.
    AddProbe("s.so",
             "id=0x30000\nwrite=1\nmask0=0xFFFFFFFF\n"
             "on=open raise class=0x2001 type=0x5 text=r-2001\n"
             "on=open raise class=0x1000 type=0 text=r-1000\n"
             "on=open raise class=0x100 type=0 text=r-100\n"
             "on=open raise class=0x101 type=0x5 text=r-101\n"
             "on=open raise class=0x104 type=0x10 source=0x80000000 text=r-104\n"
             "on=open raise class=0x40 type=0 text=r-40\n"
             "on=open raise class=0x5 type=0x5 text=r-5\n"
             "on=open raise class=0x2 type=0x1000000 text=r-q\n"
             "on=open raise class=0x2 type=0x1000000 source=0 req=3 text=r-req\n");
    AddProbe("p.so", "id=0x10000\nwrite=1\nmask0=0x2000000\nmask1=0x2000000\nmask2=0x7\nmask6=0x2000002\n");
    AddProbe("q.so", "id=0x20000\nwrite=1\nmask0=0x1000000\nmask1=0x1000000\nmask6=0x1000002\n");
    AddProbe("n.so",
             "id=0x40000\nmask0=0xFFFFFFFF\nmask1=0xFFFFFFFF\nmask2=0xFFFFFFFF\nmask6=0xFFFFFFFF\n");
    AddProbe("r.so", "id=0x50000\nreader=1\nmask1=0x800000\n");
    StartRunning();
    // The console shows the start line before it is queued for the plugins,
    // and a stop refuses what is not queued yet: the stop comes once p.so
    // has it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    while (WithText(Calls("p.so", "write"), "successfully started core").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, StopWith());

    struct Row {
        const char *text;
        const char *writes;   // plugins that get it through Write
        const char *ioctls;   // plugins that get it through IOCTL code 2
    };
    const Row rows[] = {
        {"r-2001", "s", ""},        // 0x2001 is no parent message: routes as bit 0x1
        {"r-1000", "", ""},         // 0x1000 from a plugin: queued, taken by nobody
        {"r-100", "", "pqnr"},      // 0x100 alone: every other plugin through IOCTL
        {"r-101", "s", "pqnr"},     // the source by its masks, the others through IOCTL
        {"r-104", "", "spqnr"},     // 0x104 "from the core": IOCTL for all, no Write
        {"r-40", "spq", ""},        // type 0: every plugin takes it, Write only if writeEvents
        {"r-5", "sp", ""},          // bit 0x4 selects entry 2 where entry 0 fails
        {"r-q", "p", ""},           // queued form of 0x1000000 is 0x2000000
    };
    const std::map<char, std::string> files = {{'s', "s.so"}, {'p', "p.so"}, {'q', "q.so"}, {'n', "n.so"}, {'r', "r.so"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        for (const auto &plugin : files) {
            SCOPED_TRACE(plugin.second);
            const bool write = std::string(row.writes).find(plugin.first) != std::string::npos;
            const bool ioctl = std::string(row.ioctls).find(plugin.first) != std::string::npos;
            EXPECT_EQ(write ? 1u : 0u, WithText(Calls(plugin.second, "write"), row.text).size());
            const auto ioctls = WithText(Calls(plugin.second, "ioctl"), row.text);
            EXPECT_EQ(ioctl ? 1u : 0u, ioctls.size());
            for (const std::string &line : ioctls) {
                EXPECT_EQ("2", Field(line, "code"));
                EXPECT_EQ("16", Field(line, "dsize"));
                EXPECT_EQ(std::to_string(std::string(row.text).size() + 1), Field(line, "len"));
            }
        }
    }
    // Requests: the request form of 0x1000000 is 0x800000, and only readers get them.
    EXPECT_EQ(1u, WithText(Calls("r.so", "request"), "r-req").size());
    EXPECT_EQ("3", Field(WithText(Calls("r.so", "request"), "r-req")[0], "req"));
    EXPECT_EQ(0u, WithText(Calls("p.so", "request"), "r-req").size());
    // The core's log lines: type 0x1000002 matches as 0x2000002.
    EXPECT_EQ(1u, WithText(Calls("p.so", "write"), "successfully started core").size());
    EXPECT_EQ(0u, WithText(Calls("q.so", "write"), "successfully started core").size());
    // The core's documents reach every plugin through IOCTL code 2.
    EXPECT_EQ(1u, WithText(Calls("q.so", "ioctl"), "<?xml ?><Oxlet Delta=\"0\"><Modules>").size());
    EXPECT_EQ(1u, WithText(Calls("n.so", "ioctl"), "<?xml ?><Oxlet Delta=\"0\"><Memory").size());
    std::string message;
    EXPECT_FALSE(sim.receiveMessage(message, 100)) << "nothing reached the parent";
}

TEST_F(EventBusTest, WriteRecordsCarryTheEventFields) {
    // The line names no source, so the probe raises in its own name and the Write must show src
    // 0x30000. Class 0x8 is bit 3, which is why p sets mask3.
    AddProbe("s.so", "id=0x30000\non=open raise class=0x8 type=0x77 level=42 req=0 start=3 text=fields\n");
    AddProbe("p.so", "id=0x10000\nwrite=1\nmask3=0x77\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const auto writes = WithText(Calls("p.so", "write"), "fields");
    ASSERT_EQ(1u, writes.size());
    const std::string &w = writes[0];
    EXPECT_EQ(std::to_string(sizeof(_WriteParmsIn)), Field(w, "size"));
    EXPECT_EQ("1", Field(w, "version"));
    EXPECT_EQ("0", Field(w, "flag"));
    EXPECT_EQ("0x8", Field(w, "class"));
    EXPECT_EQ("0x77", Field(w, "type"));
    EXPECT_EQ("0x30000", Field(w, "src"));
    EXPECT_EQ("42", Field(w, "level"));
    EXPECT_EQ("1", Field(w, "start"));  // the probe sets streamStart 1 for any start= value
    // Six characters of "fields" and the NUL.
    EXPECT_EQ("7", Field(w, "len"));
    EXPECT_EQ(std::to_string(sizeof(_WriteParmsOut)), Field(w, "outsize"));
    EXPECT_EQ("fields\\x00", Field(w, "text"));
}

TEST_F(EventBusTest, TheReservedBytesOfARecordReachEveryWriteUnchanged) {
    // Without a payload, after a payload, and not set at all.
    AddProbe("s.so",
             "id=0x30000\n"
             "on=open raise class=0x8 type=0x77 mark=1\n"
             "on=open raise class=0x8 type=0x77 mark=0x80 text=after the payload\n"
             "on=open raise class=0x8 type=0x77 text=plain\n");
    // Only mask3 is set, so the core's log lines and documents cause no Write here and the three
    // raised events are the only ones recorded.
    AddProbe("p.so", "id=0x10000\nwrite=1\nmask3=0x77\n");
    AddProbe("q.so", "id=0x20000\nwrite=1\nmask3=0x77\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    // Builds the hex text of the expected pattern: 147 bytes that count up from `mark` and wrap at
    // 256. A mark of 1 runs from 01 to 93; a mark of 0x80 passes ff and ends at 12, so the two
    // patterns differ in every byte.
    auto marks = [](unsigned mark) {
        std::string hex;
        char two[3];
        for (unsigned k = 0; k < 8 + 6 + 133; ++k) {
            std::snprintf(two, sizeof two, "%02x", (mark + k) & 0xFF);
            hex += two;
        }
        return hex;
    };
    for (const char *sink : {"p.so", "q.so"}) {
        SCOPED_TRACE(sink);
        const auto writes = Calls(sink, "write");
        ASSERT_EQ(3u, writes.size());
        EXPECT_EQ(marks(1), Field(writes[0], "rsv"));
        EXPECT_EQ("0", Field(writes[0], "len"));
        EXPECT_EQ(marks(0x80), Field(writes[1], "rsv"));
        EXPECT_EQ("after the payload\\x00", Field(writes[1], "text"));
        // No marks may appear in the third record, although the two events before it carried them:
        // reserved bytes must not pass from one event to the next.
        EXPECT_EQ("", Field(writes[2], "rsv"));
        EXPECT_EQ("plain\\x00", Field(writes[2], "text"));
        for (const std::string &w : writes) EXPECT_EQ("0x30000", Field(w, "src"));
    }
}

// Class 0x1 with type bit 0x1000000 is admitted only inside a run, kept per source. start=1 opens
// the run and counts as its first event; with 766 more that makes 767 accepted. The next one gets
// 4 and closes the run, after which 3 is returned until a new start. Without that class or that
// type bit the rule does not apply.
TEST_F(EventBusTest, StreamAdmission) {
    AddProbe("s.so",
             "id=0x10000\n"
             "on=open raise class=0x1 type=0x1000000 text=not started\n"         // 3
             "on=open raise class=0x1 type=0x1000000 start=1 source=0x10000\n"   // 0: run A opens
             "on=open raise class=0x1 type=0x1000000 start=1 source=0x20000\n"   // 0: run B opens
             "on=open raise class=0x1 type=0x1000000 count=766 source=0x10000\n" // 0 x 766
             "on=open raise class=0x1 type=0x1000000 count=766 source=0x20000\n" // separate count
             "on=open raise class=0x1 type=0x1000000 source=0x10000\n"           // 4: run too long
             "on=open raise class=0x1 type=0x1000000 source=0x10000\n"           // 3: closed
             "on=open raise class=0x1 type=0x1000000 source=0x20000\n"           // 4
             "on=open raise class=0x1 type=0x1000000 start=1 source=0x10000\n"   // 0: reopened
             "on=open raise class=0x1 type=0x1000000 source=0x10000\n"           // 0
             "on=open raise class=0x1 type=0x2 text=no stream bit\n"             // never admitted
             "on=open raise class=0x4 type=0x1000000 text=no stream class\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const auto raised = Calls("s.so", "raised");
    // A raise with count= records one line however many events it sends, so the twelve script
    // lines give twelve records.
    ASSERT_EQ(12u, raised.size());
    EXPECT_EQ("3 0 0", Results({raised[0], raised[1], raised[2]}));
    // The form is result:times, so all 766 raises returned 0.
    EXPECT_EQ("0:766", Field(raised[3], "results"));
    EXPECT_EQ("0:766", Field(raised[4], "results"));
    // The third value is the second source's own overflow. It is 4 and not 3 although the first
    // source's run has already closed, which shows that the two runs are independent.
    EXPECT_EQ("4 3 4 0 0 0 0", Results({raised.begin() + 5, raised.end()}));
}

// The Close scripts run after the core has stopped taking events. New events then get 1, while
// releases and requests are still served, so that plugins can give payloads back and finish their
// work during shutdown.
TEST_F(EventBusTest, AfterAStopReleasesRequestsAndLogLinesStillWork) {
    AddProbe("a.so",
             "id=0x10000\nmask5=9\nwrite=1\nwrite_retain=1\nmask2=0xFFFFFFFF\n"
             "on=close raise class=0x40 type=0x2 level=100 text=error while closing\n"
             "on=close raise class=0x4 type=0x9 text=refused after stop\n"
             "on=close release which=all\n"
             "on=close raise class=0x2 type=0x9 source=0 req=4 text=late request\n");
    AddProbe("r.so", "id=0x20000\nreader=1\nmask1=0x9\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x4 type=0x1 text=kept by a\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    // The line is printed on the console although its raise returns 1: the refusal concerns
    // delivery to plugins, not the log.
    EXPECT_NE(std::string::npos, sim.consolePlain().find(" a      error while closing\n"));
    const auto raised = Calls("a.so", "raised");
    ASSERT_EQ(3u, raised.size());
    EXPECT_EQ("1 1 0", Results(raised)) << "the log line and the event are refused, the request is not";
    const auto released = Calls("a.so", "released");
    // Without this check the loop below would pass on an empty list and prove nothing about the
    // releases.
    ASSERT_FALSE(released.empty());
    for (const std::string &line : released) EXPECT_EQ("0", Field(line, "result"));
    EXPECT_EQ(1u, WithText(Calls("r.so", "request"), "late request").size());
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin")) << "the release freed the payload";
}

// A payload has one holder for each plugin that retains it, besides the core while it delivers.
// Surplus or unknown releases, such as b's second one and a's bogus one, must not use up the hold
// of somebody else.
TEST_F(EventBusTest, ARetainedPayloadLivesUntilItsLastHolderReleasesIt) {
    // a retains and releases at Close; b reads the same bytes after a
    // released its hold from inside its own Write (the core still holds it).
    AddProbe("a.so",
             "id=0x10000\nwrite=1\nwrite_retain=1\nmask2=0x1\n"
             "on=close release which=all\n"
             "on=close release which=bogus\n");
    AddProbe("b.so", "id=0x20000\nwrite=1\nmask2=0x1\non=write release which=current\non=write release which=twice\n");
    AddProbe("c.so", "id=0x30000\nwrite=1\nmask2=0x1\n");
    // c gets the event after a and b, so its recorded pointer and text show the payload as b's
    // releases left it.
    AddProbe("s.so", "id=0x40000\non=open raise class=0x4 type=0x1 len=300\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const auto a = Calls("a.so", "write");
    const auto c = Calls("c.so", "write");
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(Field(a[0], "ptr"), Field(c[0], "ptr")) << "every plugin gets the same pointer";
    EXPECT_EQ(Field(a[0], "text"), Field(c[0], "text")) << "still intact after b's release";
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin"));
}

// A release counts only for the plugin that makes it. Were the source= it gives believed, a could
// drop the hold of the core during delivery, and c would read freed memory.
TEST_F(EventBusTest, AReleaseInTheNameOfAnotherHolderFreesNothing) {
    // a gives the payload back in the core's name and in c's, during its own
    // Write: neither holds it through a, so the payload stays whole for c.
    AddProbe("a.so",
             "id=0x10000\nwrite=1\nmask2=0x1\n"
             "on=write release which=current source=0x80000000\n"
             "on=write release which=current source=0x30000\n");
    AddProbe("c.so", "id=0x30000\nwrite=1\nwrite_retain=1\nmask2=0x1\non=close release which=all\n");
    AddProbe("s.so", "id=0x40000\non=open raise class=0x4 type=0x1 text=still whole\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    const auto c = Calls("c.so", "write");
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ("still whole\\x00", Field(c[0], "text")) << "the text and its NUL";
    // c's own hold is still there at Close and is released once, so a's attempt in c's name has
    // not used it up.
    EXPECT_EQ(1u, Calls("c.so", "released").size());
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin"));
}

// The report has one line per holder, not per payload: the single event is retained by a and b, so
// its address appears twice, each time with the holder's id as eight hex digits.
TEST_F(EventBusTest, PayloadsNeverReleasedAreListedInTheLeakReport) {
    AddProbe("a.so", "id=0x10000\nwrite=1\nwrite_retain=1\nmask2=0x1\n");
    AddProbe("b.so", "id=0x20000\nwrite=1\nwrite_retain=1\nmask2=0x1\n");
    AddProbe("s.so", "id=0x40000\non=open raise class=0x4 type=0x1 text=kept forever\n");
    harness::LaunchOptions options = Options();
    options.env = EnvironmentWith("ASAN_OPTIONS=detect_leaks=0");  // the core leaks these on purpose
    Start(options);
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(0, StopWith());
    const std::string ptr = Field(Calls("a.so", "write")[0], "ptr");
    std::vector<std::string> leaks;
    // The first 16 characters of a console line stand before the message and are cut off, so that
    // only the address and the id are compared.
    for (const std::string &line : LinesStartingWith(sim.consolePlain(), ""))
        if (line.find("leaked by plugin") != std::string::npos) leaks.push_back(line.substr(16));
    EXPECT_EQ((std::vector<std::string>{"address " + ptr + " leaked by plugin 00010000",
                                        "address " + ptr + " leaked by plugin 00020000"}),
              leaks);
}

// In time: the request goes out at 0 ms, is cancelled at about 100 ms, and r answers at about 300
// ms, too late, with result 1. The same number is asked again at about 600 ms and answered at
// about 900 ms with 0, so a cancel must not block later requests that reuse the number. The sleeps
// must keep this order if they are changed.
TEST_F(EventBusTest, CancelledRequestsRefuseRepliesUntilTheNextRequest) {
    AddProbe("r.so",
             "id=0x20000\nreader=1\nworker=1\nmask1=0xFFFFFFFF\n"
             "on=worker raise class=0x2 type=0x1 req=7 text=reply from the worker\n"
             "on=request sleep ms=300\n"
             "on=request raise class=0x2 type=0x1 req=req text=reply\n");
    // With source=0 and a request number, class 0x2 is a request; r's raises with req= and no
    // source= go out in its own name and are replies. Class 0x1000 with the same number cancels.
    AddProbe("s.so",
             "id=0x30000\n"
             "on=open raise class=0x2 type=0x1 source=0 req=7 text=first\n"
             "on=open sleep ms=100\n"
             "on=open raise class=0x1000 source=0 req=7\n"
             "on=open sleep ms=500\n"
             "on=open raise class=0x2 type=0x1 source=0 req=7 text=second\n");
    StartRunning();
    // Both requests must have been served before the stop, since a stop could itself refuse the
    // last reply.
    ASSERT_TRUE(WaitForCalls("r.so", "request end", 2, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    const auto raised = Calls("r.so", "raised");
    ASSERT_EQ(3u, raised.size());
    EXPECT_EQ("1 1 0", Results(raised)) << "worker reply, reply after the cancel, reply to the new request";
    EXPECT_EQ("0 0 0", Results(Calls("s.so", "raised"))) << "requests and cancels are accepted";
}

TEST_F(EventBusTest, RepliesWithPayloadArePacedByTheirRelease) {
    // Both plugins record into one file, so the order of its lines shows the order of events
    // across plugins, which separate files could not.
    const std::string shared = dir.abs("shared.calls");
    // c keeps every payload it gets and gives the previous one back with
    // each new event; s ticks every 300 ms so that c gets new events.
    AddProbe("c.so", "id=0x10000\nwrite=1\nwrite_retain=1\nmask1=0xFFFFFFFF\nrecord=" + shared +
                         "\non=write release which=last\non=close release which=all\n");
    AddProbe("r.so", "id=0x20000\nreader=1\nmask1=0xFFFFFFFF\nrecord=" + shared +
                         "\n"
                         "on=request raise class=0x2 type=0x1 req=req text=reply one\n"
                         "on=request raise class=0x2 type=0x1 req=req text=reply two\n"
                         "on=request raise class=0x2 type=0x1 req=req\n"
                         "on=request raise class=0x2 type=0x1 req=req\n");
    std::string ticks = "id=0x30000\nworker=1\n"
                        "on=worker raise class=0x2 type=0x1 source=0 req=5 text=request\n";
    // c releases a payload only when its next Write comes, and reply two cannot be that Write
    // because it waits for the release. The ticks break this circle; twelve of them at 300 ms
    // cover about 3.6 seconds.
    for (int i = 0; i < 12; ++i) ticks += "on=worker wait ms=300\non=worker raise class=0x2 type=0x2 text=tick\n";
    AddProbe("s.so", ticks);
    StartRunning();
    for (int waited = 0; dir.readFile("shared.calls").find(" end req=5") == std::string::npos; waited += 50) {
        ASSERT_LT(waited, Ms(15000)) << dir.readFile("shared.calls");
        usleep(50000);
    }
    ASSERT_EQ(0, StopWith());

    const auto lines = LinesStartingWith(dir.readFile("shared.calls"), "");
    // Yields lines.size() when nothing matches, so a result has to be checked against the size
    // before it is used as an index.
    auto index = [&](auto predicate) {
        return std::find_if(lines.begin(), lines.end(), predicate) - lines.begin();
    };
    const auto writeOne = index([&](const std::string &l) {
        return l.rfind("write ", 0) == 0 && Field(l, "text") == "reply one\\x00";
    });
    ASSERT_LT(writeOne, long(lines.size())) << dir.readFile("shared.calls");
    const std::string onePtr = Field(lines[size_t(writeOne)], "ptr");
    // Addresses are reused once a payload is gone: look only after reply one's Write.
    long released = writeOne;
    while (released < long(lines.size()) &&
           !(lines[size_t(released)].rfind("released ", 0) == 0 && Field(lines[size_t(released)], "ptr") == onePtr))
        ++released;
    std::vector<long> raisedAt;
    // The probe writes a "raised" line once the raise has returned, so its place in the file tells
    // when a waiting reply was let go, not when it began.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("raised ", 0) == 0 && Field(lines[i], "id") == "0x20000") raisedAt.push_back(long(i));
    ASSERT_EQ(4u, raisedAt.size());
    ASSERT_LT(released, long(lines.size())) << "c gave reply one back";
    // The first reply returns while its payload is still held: a reply waits for the payload
    // before it, not for its own.
    EXPECT_LT(raisedAt[0], released);
    // c gives reply one back from its next Write, whose line comes first; the
    // "released" line itself is written after the release returned, so the
    // waiting reply may finish before it.
    long nextWrite = writeOne + 1;
    while (nextWrite < long(lines.size()) && lines[size_t(nextWrite)].rfind("write ", 0) != 0) ++nextWrite;
    ASSERT_LT(nextWrite, released);
    EXPECT_GT(raisedAt[1], nextWrite) << "the second reply waited for the first one's release";
    // Waiting only delays a reply. All four are accepted in the end, including the two without
    // payload.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ("0", Field(lines[raisedAt[i]], "result"));
}

// c holds whatever it gets until its Close, so a reply that waited for a release would stay
// blocked until the stop. That "request end" appears while the core is still running is the real
// proof; the results only confirm that both replies were accepted.
TEST_F(EventBusTest, RepliesWithoutPayloadNeverWait) {
    AddProbe("c.so", "id=0x10000\nwrite=1\nwrite_retain=1\nmask1=0xFFFFFFFF\non=close release which=all\n");
    AddProbe("r.so", "id=0x20000\nreader=1\nmask1=0xFFFFFFFF\n"
                     "on=request raise class=0x2 type=0x1 req=req\n"
                     "on=request raise class=0x2 type=0x1 req=req\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x2 type=0x1 source=0 req=5 text=request\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("r.so", "request end", 1, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ("0 0", Results(Calls("r.so", "raised")));
}

// A request starts a call in every reader whose mask1 fits, each on a thread of its own, as the
// different tid values show. It bypasses the event queue, so a plugin that only writes does not
// see it even with a fitting mask.
TEST_F(EventBusTest, EachReaderGetsItsOwnCopyOfARequest) {
    AddProbe("r1.so", "id=0x10000\nreader=1\nmask1=0xFFFFFFFF\n");
    AddProbe("r2.so", "id=0x20000\nreader=1\nmask1=0xFFFFFFFF\n");
    AddProbe("noreader.so", "id=0x40000\nmask1=0xFFFFFFFF\nwrite=1\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x2 type=0x1 source=0 req=9 text=the question\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("r1.so", "request end", 1, Ms(10000)));
    ASSERT_TRUE(WaitForCalls("r2.so", "request end", 1, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    const auto one = Calls("r1.so", "request");
    const auto two = Calls("r2.so", "request");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    EXPECT_EQ("the question\\x00", Field(one[0], "text"));
    EXPECT_EQ("13", Field(one[0], "len"));
    EXPECT_EQ("9", Field(one[0], "req"));
    // Requests carry flag 1, where an ordinary event's Write has 0.
    EXPECT_EQ("1", Field(one[0], "flag"));
    EXPECT_NE(Field(one[0], "tid"), Field(two[0], "tid"));
    EXPECT_TRUE(Calls("noreader.so", "request").empty());
    EXPECT_TRUE(WithText(Calls("noreader.so", "write"), "the question").empty()) << "requests are not queued";
}

// Four threads raise at the same time, each with its own source id (p << 16) and type p, so the
// consumers' records can be counted per producer. A lost event makes a count too low, a repeated
// one too high.
TEST_F(EventBusTest, ManyProducersEveryEventDeliveredExactlyOnce) {
    const int perProducer = Emulated() ? 400 : 3000;
    for (int p = 1; p <= 4; ++p) {
        char conf[256];
        std::snprintf(conf, sizeof conf, "id=0x%x\nworker=1\non=worker raise class=0x2 type=0x%x count=%d len=64\n", p << 16,
                      p, perProducer);
        AddProbe("producer" + std::to_string(p) + ".so", conf);
    }
    AddProbe("consumer1.so", "id=0x100000\nwrite=1\nmask1=0xF\n");
    // Type 3 is made of bits 0x1 and 0x2, both in this mask; type 4 is bit 0x4, which is not. So
    // this consumer must get nothing from the fourth producer.
    AddProbe("consumer2.so", "id=0x110000\nwrite=1\nmask1=0x3\n");  // takes types 1, 2 and 3 only
    StartRunning();
    // The "raised" line is written after the last of the counted raises, so once it is there for
    // every producer, no worker is still raising when the stop begins.
    for (int p = 1; p <= 4; ++p)
        ASSERT_TRUE(WaitForCalls("producer" + std::to_string(p) + ".so", "raised", 1, Ms(30000)));
    // Raised before the stop, so the stop drains them all.
    ASSERT_EQ(0, StopWith());
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ("0:" + std::to_string(perProducer), Field(Calls("producer" + std::to_string(p) + ".so", "raised")[0], "results"));
    for (const char *consumer : {"consumer1.so", "consumer2.so"}) {
        std::map<std::string, int> perSource;
        // Keeps other classes out of the counts. A source without events is created as 0 by the
        // map lookup below, which is what the fourth producer needs for the second consumer.
        for (const std::string &line : Calls(consumer, "write"))
            if (Field(line, "class") == "0x2") ++perSource[Field(line, "src")];
        SCOPED_TRACE(consumer);
        for (int p = 1; p <= 4; ++p) {
            char src[16];
            std::snprintf(src, sizeof src, "0x%x", p << 16);
            const bool takes = std::string(consumer) == "consumer1.so" || p != 4;
            EXPECT_EQ(takes ? perProducer : 0, perSource[src]) << src;
        }
    }
}

// The event claims 0xFFFFFFF0 bytes but has only 16. With 32-bit pointers the allocation fails
// before anything is copied; where it could succeed, the copy would read far beyond those 16
// bytes, so the test is skipped there.
TEST_F(EventBusTest, APayloadThatCannotBeCopiedIsRefusedWithMinusOne) {
    if (sizeof(void *) != 4) GTEST_SKIP() << "an allocation of 4 GiB only fails with 32-bit pointers";
    AddProbe("s.so",
             "id=0x10000\n"
             "on=open raise class=0x1 type=0x1000000 start=1\n"
             "on=open raise class=0x1 type=0x1000000 len=16 plen=0xFFFFFFF0\n"
             "on=open raise class=0x1 type=0x1000000\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    // The last raise has no start=1 and gets 3, the result for a source without an open run,
    // although the first raise had opened one.
    EXPECT_EQ("0 -1 3", Results(Calls("s.so", "raised"))) << "the failed copy also closed the run";
}

TEST_F(EventBusTest, AReplyWaitingForPacingIsRefusedWhenTheCoreStops) {
    // c keeps reply one until its Close, so reply two waits until the stop.
    AddProbe("c.so", "id=0x10000\nwrite=1\nwrite_retain=1\nmask1=0xFFFFFFFF\non=close release which=all\n");
    AddProbe("r.so", "id=0x20000\nreader=1\nmask1=0xFFFFFFFF\n"
                     "on=request raise class=0x2 type=0x1 req=req text=reply one\n"
                     "on=request raise class=0x2 type=0x1 req=req text=reply two\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x2 type=0x1 source=0 req=5 text=request\n");
    StartRunning();
    // Both waits are needed before the check below: reply one must have been accepted and must
    // have reached c, so that the only thing holding reply two back is the payload c retains.
    ASSERT_TRUE(WaitForCalls("r.so", "raised", 1, Ms(10000)));
    ASSERT_TRUE(WaitForCalls("c.so", "write", 1, Ms(10000)));
    usleep(Ms(300) * 1000);
    EXPECT_EQ(1u, Calls("r.so", "raised").size()) << "reply two is still waiting";
    EXPECT_EQ(0, StopWith()) << "shutdown does not hang on the waiting reply";
    // The stop ends the wait with 1, the result for events raised after a stop, even though c
    // gives reply one back in its Close.
    EXPECT_EQ("0 1", Results(Calls("r.so", "raised")));
    // The refused reply returns to the plugin, so its request call finishes normally instead of
    // being cut off.
    EXPECT_EQ(1u, Calls("r.so", "request end").size());
}

TEST_F(EventBusTest, EachWriteGetsARecordOfItsOwn) {
    // The first plugin writes into its record; the second still gets the
    // event as it was queued.
    AddProbe("a.so", "id=0x10000\nwrite=1\nmask2=0x77\non=write scribble\n");
    // b has the higher id and gets the event after a, so anything a's scribbling changed in a
    // shared record would show up here.
    AddProbe("b.so", "id=0x20000\nwrite=1\nmask2=0x77\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x4 type=0x77 text=as queued\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("b.so", "write", 1, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    // Makes sure that a really wrote into its record; otherwise the comparisons below would pass
    // without testing anything.
    ASSERT_EQ(1u, Calls("a.so", "scribbled").size());
    const auto writes = Calls("b.so", "write");
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ("0x30000", Field(writes[0], "src"));
    EXPECT_EQ("0x77", Field(writes[0], "type"));
    EXPECT_EQ("10", Field(writes[0], "len"));
    EXPECT_EQ("as queued\\x00", Field(writes[0], "text"));
}

// The refusal depends on there being a taker. Type 0x9 fits r's mask1=0x9, so from Unload it gets
// 1; type 0x7 shares bit 0x1 with that mask but is not contained in it, so nobody is left unserved
// and the result is 0. The same type 0x9 is still served when raised from Close.
TEST_F(EventBusTest, ARequestNoThreadCanServeIsRefused) {
    // Raised from Unload, after shutdown has waited for request threads: no
    // thread can start for it any more. One that nobody takes is still 0.
    AddProbe("a.so", "id=0x10000\n"
                     "on=close raise class=0x2 type=0x9 source=0 req=4 text=during close\n"
                     "on=unload raise class=0x2 type=0x9 source=0 req=5 text=from unload\n"
                     "on=unload raise class=0x2 type=0x7 source=0 req=6 text=nobody takes it\n");
    AddProbe("r.so", "id=0x20000\nreader=1\nmask1=0x9\n");
    StartRunning();
    ASSERT_EQ(0, StopWith());
    EXPECT_EQ("0 1 0", Results(Calls("a.so", "raised")));
    EXPECT_EQ(1u, WithText(Calls("r.so", "request"), "during close").size());
    EXPECT_TRUE(WithText(Calls("r.so", "request"), "from unload").empty());
}

// The steps: h retains the first reply and its stray thread releases it after 50 ms, which lets
// the second reply go through; that one is retained and released in the same way. The replies are
// of class 0x4, so pacing follows from the request number and not from class 0x2.
TEST_F(EventBusTest, AReplyReleasedByAThreadNobodyJoinsLetsShutdownGoOnSafely) {
    // h retains each reply and hands its release to a thread of its own that
    // nobody joins. That release lets the paced reply go on, and so the
    // request thread end and shutdown proceed: the releasing call must have
    // done with the core by then (a thread sanitizer sees it otherwise).
    AddProbe("h.so", "id=0x10000\nwrite=1\nmask2=0x8\nwrite_retain=1\non=write stray ms=50\n"
                     "on=stray release which=all\n");
    AddProbe("r.so", "id=0x20000\nreader=1\nmask1=0x9\non=request raise class=0x4 type=0x8 req=req text=first\n"
                     "on=request raise class=0x4 type=0x8 req=req text=second\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x2 type=0x9 source=0 req=3 text=ask\n");
    StartRunning();
    ASSERT_TRUE(WaitForCalls("r.so", "request end", 1, Ms(10000)));
    // Two stray threads, one for each reply, must have finished their releases before the stop, or
    // the second payload could still be held when the leak report is made.
    ASSERT_TRUE(WaitForCalls("h.so", "stray end", 2, Ms(10000)));
    EXPECT_EQ(0, StopWith()) << sim.stderrText();
    EXPECT_EQ("0 0", Results(Calls("r.so", "raised")));
    // Only a build with the thread sanitizer can print this; in other builds the exit status, the
    // results and the absence of leaks carry the test.
    EXPECT_EQ(std::string::npos, sim.stderrText().find("ThreadSanitizer")) << sim.stderrText();
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin")) << sim.consolePlain();
}

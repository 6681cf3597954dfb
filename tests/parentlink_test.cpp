// The parent link over a real socket pair: framing, stop, identification,
// control packets, messages to the parent, and the loss of the link.
#include "core_test.h"

#include "plugin_abi.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>

using namespace dvrtest;

namespace {

// The length word is written as given, not worked out from the payload, so a test can send a
// header that lies about its packet. The four words go out in the machine's own byte order,
// directly followed by the payload.
std::string Packet(uint32_t length, uint32_t target, uint32_t command, uint32_t fourth, const std::string &payload) {
    uint32_t header[4] = {length, target, command, fourth};
    std::string bytes(reinterpret_cast<const char *>(header), sizeof header);
    return bytes + payload;
}

std::string Packet(uint32_t target, uint32_t command, const std::string &payload) {
    // The length counts the 16 header bytes as well, so "one" gives 19. The fixed fourth word 0x44
    // shows up again in the hdr fields that tests compare.
    return Packet(static_cast<uint32_t>(16 + payload.size()), target, command, 0x44, payload);
}

// Texts of the control packets the probe received, in order.
std::vector<std::string> PacketTexts(const std::vector<std::string> &ioctls) {
    std::vector<std::string> texts;
    // A probe can log ioctl calls with other codes, so only code 4, the control packet, is kept. A
    // packet without payload still adds an entry, an empty string, which keeps counts right.
    for (const std::string &line : ioctls)
        if (Field(line, "code") == "4") texts.push_back(Field(line, "text"));
    return texts;
}

}  // namespace

class ParentLinkTest : public CoreTest {
protected:
    // A receiver of control packets at identifier 0x00060000.
    void StartWithReceiver(const std::string &more = "") {
        // Packets with target 0x00600000 reach this probe: target bits from 20 up are compared
        // with identifier bits from 16 up, and both give 6. Extra directives follow the id line,
        // so each needs its own newline.
        AddProbe("rx.so", "id=0x60000\n" + more);
        AddProbe("other.so", "id=0x70000\n");
        StartRunning();
    }
    std::vector<std::string> Received() { return PacketTexts(Calls("rx.so", "ioctl")); }
    // Polls the probe's log until at least count packets are there. More than count also returns
    // true, so callers that care about extras compare the whole list afterwards.
    bool WaitReceived(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
        while (Received().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(20000);
        }
        return true;
    }
};

TEST_F(ParentLinkTest, PacketsAreFramedByLength) {
    StartWithReceiver();
    const uint32_t target = 0x00600000;
    // Two packets in one message, handled in order.
    ASSERT_TRUE(sim.sendRaw(Packet(target, 3, "one") + Packet(target, 3, "two")));
    // A packet split over two messages; the first part is only 10 bytes.
    const std::string split = Packet(target, 3, "three");
    // Ten bytes hold the length and the target but only half of the command word, so the split
    // falls inside the 16-byte header.
    ASSERT_TRUE(sim.sendRaw(split.substr(0, 10)));
    // The two whole packets must be logged before the pause starts; otherwise the check after it
    // could fail just because they were slow.
    ASSERT_TRUE(WaitReceived(2));
    usleep(Ms(200) * 1000);
    EXPECT_EQ(2u, Received().size()) << "nothing is handled before the packet is complete";
    // The remaining 11 of 21 bytes complete the held packet, which is then handled without a new
    // header.
    ASSERT_TRUE(sim.sendRaw(split.substr(10)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), Received());

    // The last ioctl logged so far belongs to "three": 16 header bytes plus 5 of payload make the
    // 21 expected below, which is 0x15 in the header.
    const auto ioctl = Calls("rx.so", "ioctl").back();
    EXPECT_EQ(std::to_string(sizeof(_IoctlParmsIn)), Field(ioctl, "size"));
    EXPECT_EQ("16", Field(ioctl, "dsize"));
    EXPECT_EQ("1", Field(ioctl, "dversion"));
    EXPECT_EQ("21", Field(ioctl, "len")) << "the whole packet, header included";
    EXPECT_EQ("4", Field(ioctl, "outcode"));
    EXPECT_EQ("8", Field(ioctl, "rsize"));
    EXPECT_EQ("0x15,0x600000,0x3,0x44", Field(ioctl, "hdr"));
    // The probe with identifier 0x70000 was loaded all along, so this shows that packets are
    // routed by target and not handed to every plugin.
    EXPECT_TRUE(PacketTexts(Calls("other.so", "ioctl")).empty());
    ASSERT_EQ(0, StopWith());
}

TEST_F(ParentLinkTest, BadLengthsDropWhatIsHeld) {
    StartWithReceiver();
    const uint32_t target = 0x00600000;
    // 0 and 8 are shorter than the 16-byte header itself, and 70000 is refused as too long.
    for (uint32_t length : {0u, 8u, 70000u}) {
        SCOPED_TRACE(length);
        // The console text accumulates over the rounds, so each round waits for one occurrence
        // more than it found at its start.
        const int before = harness::ParentSim::countOccurrences(sim.consolePlain(), "bad ipc packet length");
        // The well-formed second packet must vanish too: once a length is bad, there is no telling
        // where the next packet begins, so everything held is discarded.
        ASSERT_TRUE(sim.sendRaw(Packet(length, target, 3, 0, "junk") + Packet(target, 3, "dropped too")));
        // The good packet may only be sent after the complaint appears. Sent earlier, it could
        // join the held bytes and be dropped with them.
        ASSERT_TRUE(sim.waitForConsolePlainCount(" core   bad ipc packet length\n", before + 1, Ms(10000)));
        ASSERT_TRUE(sim.sendRaw(Packet(target, 3, "after " + std::to_string(length))));
    }
    ASSERT_TRUE(WaitReceived(3));
    // Comparing the whole list also proves that none of the "dropped too" packets got through.
    EXPECT_EQ((std::vector<std::string>{"after 0", "after 8", "after 70000"}), Received());
    EXPECT_NE(std::string::npos, sim.console().find("\x1b[33m")) << "level 50";
    ASSERT_EQ(0, StopWith());
}

TEST_F(ParentLinkTest, ControlPacketsGoToTheFirstPluginMatchingTheTarget) {
    // This identifier matches target 0x00612345 as well, since 0x00061234 >> 16 and 0x00612345 >>
    // 20 are both 6. Only the list order decides between a.so and b.so.
    AddProbe("a.so", "id=0x00061234\n");
    AddProbe("b.so", "id=0x00060000\n");  // goes to the front of the list
    AddProbe("c.so", "id=0x00070000\nioctl_result=3\nioctl_error=4\n");
    StartRunning();
    ASSERT_TRUE(sim.sendRaw(Packet(0x00612345, 3, "for six")));        // bits 0-19 of target are not examined
    ASSERT_TRUE(sim.sendRaw(Packet(0x00700000, 7, "")));               // command 7 without payload: control packet
    ASSERT_TRUE(sim.sendRaw(Packet(0x00900000, 3, "nobody")));         // no plugin 0x009xxxxx: dropped silently
    // Packets are handled in order, so once the complaint about c.so appears, "for six" has been
    // dealt with and the logs of a.so and b.so can be read without another wait.
    ASSERT_TRUE(sim.waitForConsolePlain(" core   plugin c.so ipc ioctl returned 3 error 4\n", Ms(10000)))
        << sim.consolePlain();
    EXPECT_EQ((std::vector<std::string>{"for six"}), PacketTexts(Calls("b.so", "ioctl")));
    EXPECT_TRUE(PacketTexts(Calls("a.so", "ioctl")).empty()) << "b.so comes first in the list";
    const auto c = Calls("c.so", "ioctl");
    ASSERT_EQ(1u, PacketTexts(c).size());
    for (const std::string &line : c) {
        if (Field(line, "code") == "4") {
            // 0x10 is a length of 16, a header with nothing after it.
            EXPECT_EQ("0x10,0x700000,0x7,0x44", Field(line, "hdr"));
        }
    }
    ASSERT_EQ(0, StopWith());
}

// The probe overwrites the packet while it holds it. The start of the second packet depends on the
// length of the first, so that length must not be taken from the overwritten bytes after the call.
TEST_F(ParentLinkTest, APluginScribblingOnTheLentPacketDoesNotBreakFraming) {
    AddProbe("a.so", "id=0x00060000\non=packet scribble\n");
    StartRunning();
    ASSERT_TRUE(sim.sendRaw(Packet(0x00600000, 3, "first") + Packet(0x00600000, 3, "second")));
    ASSERT_TRUE(WaitForCalls("a.so", "scribbled", 2, Ms(10000)));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), PacketTexts(Calls("a.so", "ioctl")));
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("bad ipc packet length"));
    ASSERT_EQ(0, StopWith());
}

TEST_F(ParentLinkTest, TheStopCommandStopsWithoutThePause) {
    StartRunning();
    ASSERT_TRUE(sim.sendStop());
    // The limit is well below the one-minute pause that follows a lost link, so a stop that took
    // that path would time out here.
    EXPECT_EQ(0, WaitExit(Ms(20000)));
    EXPECT_NE(std::string::npos, sim.consolePlain().find(std::string("stopping core version ") + kVersion));
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("disconnected"));
}

TEST_F(ParentLinkTest, TheIdentificationNamesTheParentInPluginsXml) {
    struct Row {
        std::string payload;
        const char *library;  // expected Library element, or "" for none
    };
    // The explicit sizes keep the embedded NULs, which a plain literal would cut at: 12 + 1 + 5 =
    // 18, and 12 + 1 + 5 + 1 + 5 = 24 with a third field that is ignored. The literals are split
    // after \0 because "\04" would be read as one octal escape.
    const Row rows[] = {
        {std::string("vantrixd-bin\0" "4.5.6", 18), "<Library Name=\"vantrixd\" Filename=\"vantrixd-bin\" Version=\"4.5.6\" />"},
        {std::string("vantrixd-bin\0" "4.5.6\0" "extra", 24), "<Library Name=\"vantrixd\" Filename=\"vantrixd-bin\" Version=\"4.5.6\" />"},
        {"only-a-name", ""},                        // no NUL: the version keeps its (empty) value
        {std::string("trailing\0", 9), ""},         // a trailing NUL: the version becomes empty
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.payload);
        // Each row gets its own directory and core process, so a plugins.xml from an earlier row
        // cannot satisfy a later one. The fixture's own sim stays unused.
        harness::CoreDir run(CoreExe());
        harness::ParentSim core;
        harness::LaunchOptions options = OptionsFor(run);
        ASSERT_TRUE(core.start(options)) << core.lastError();
        const auto begin = std::chrono::steady_clock::now();
        // Command 7 with target 0 is the identification, whereas the same command with a plugin's
        // target is an ordinary control packet. It goes out before the core reports its start,
        // because it is what ends the wait.
        ASSERT_TRUE(core.sendRaw(Packet(0, 7, row.payload)));
        ASSERT_TRUE(core.waitForConsolePlain("successfully started core version", Ms(15000)));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(Emulated() ? 25 : 8))
            << "the identification ends the start-up wait";
        const std::string xml = run.readFile("plugins.xml");
        if (*row.library) {
            EXPECT_NE(std::string::npos, xml.find(row.library)) << xml;
        } else {
            // With an empty version the whole Library element is left out, even though a name was
            // received.
            EXPECT_EQ(std::string::npos, xml.find("<Library")) << xml;
        }
        ASSERT_TRUE(core.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(core.waitExit(Ms(20000), &status));
        EXPECT_EQ(0, status);
    }
}

TEST_F(ParentLinkTest, MessagesToTheParentArriveInOrderOneMessageEach) {
    AddProbe("a.so",
             "id=0x10000\n"
             "on=open parent text=one\n"
             "on=open parent text=two\n"
             "on=open parent text=three\n"
             "on=open parent len=100000\n"
             "on=open parent plen=10\n"  // no buffer but a length: refused
             "on=close parent text=after the stop\n");
    StartRunning();
    std::string message;
    for (const char *expected : {"one", "two", "three"}) {
        ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
        EXPECT_EQ(expected, message);
    }
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    // A message of 100000 bytes arrives as two: 65536 bytes, then the remaining 34464.
    EXPECT_EQ(65536u, message.size());
    EXPECT_EQ(char(0), message[0]);
    // The probe fills the buffer with its offsets modulo 256. The cast matters where char is
    // signed, since 255 would then compare as -1.
    EXPECT_EQ(char(255), message[255]);
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    EXPECT_EQ(34464u, message.size());
    // The second piece goes on at offset 65536, whose low byte is 0, so the pattern continues
    // without a gap or repeat.
    EXPECT_EQ(char(65536 & 0xff), message[0]);
    ASSERT_TRUE(sim.signal(SIGTERM));
    // The link still carries messages raised while plugins are being closed.
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    EXPECT_EQ("after the stop", message);
    EXPECT_EQ(0, WaitExit(Ms(20000)));
    // One result for each parent directive, in order: the three texts and the long message are
    // accepted, the length without a buffer is refused with 1, and the message from close is
    // accepted. The split message counts once.
    EXPECT_EQ("0 0 0 0 1 0", [&] {
        std::string all;
        for (const std::string &line : Calls("a.so", "raised")) all += (all.empty() ? "" : " ") + Field(line, "result");
        return all;
    }());
}

TEST_F(ParentLinkTest, MessagesWaitForRoomWhileTheParentDoesNotRead) {
    // Far more than the socket queues: the writer must wait and go on.
    AddProbe("a.so", "id=0x10000\non=open parent count=40 len=1000\non=open parent text=last\n");
    StartRunning();
    // Nothing is read for half a second, which gives the 40 messages time to fill the socket
    // queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string message;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(sim.receiveMessage(message, Ms(10000))) << "message " << i;
        EXPECT_EQ(1000u, message.size());
    }
    // The short message was raised last and must not overtake those that waited for room.
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    EXPECT_EQ("last", message);
    EXPECT_EQ(0, StopWith());
}

TEST_F(ParentLinkTest, WithoutALinkMessagesAreRefusedAndFreed) {
    AddProbe("a.so", "id=0x10000\non=open parent text=nobody listens\non=open parent len=5000\n");
    harness::LaunchOptions options = Options({});
    // The core starts without a link to a parent, so both messages are raised with nowhere to go.
    // Each must return 1 at once and not hold up the start or the stop.
    options.withPipe = false;
    Start(options, false);
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(0, StopWith());
    const auto raised = Calls("a.so", "raised");
    ASSERT_EQ(2u, raised.size());
    EXPECT_EQ("1", Field(raised[0], "result"));
    EXPECT_EQ("1", Field(raised[1], "result"));
}

TEST_F(ParentLinkTest, LosingTheParentStopsAfterAOneMinutePause) {
    AddProbe("a.so", "id=0x10000\n");
    StartRunning();
    // Taken before the link is closed, so the measured time includes the entire pause.
    const auto lost = std::chrono::steady_clock::now();
    sim.closeLink();
    ASSERT_TRUE(sim.waitForConsolePlain("sleeping for one minute to allow active watchdogs to expire...", Ms(10000)));
    // The limit has to cover the minute of pause plus the shutdown itself.
    EXPECT_EQ(0, WaitExit(Ms(120000)));
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::seconds(60));
    const std::string plain = sim.consolePlain();
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(plain, " core   vantrixd ipc pipe disconnected\n"));
    EXPECT_EQ(1, harness::ParentSim::countOccurrences(plain, "sleeping for one minute"));
    EXPECT_LT(plain.find("disconnected"), plain.find("stopping core version"));
    // Losing the link still leads to an orderly shutdown in which the plugin is closed, and just
    // once.
    EXPECT_EQ(1u, Calls("a.so", "close").size());
}

TEST_F(ParentLinkTest, AcceptedMessagesAreWrittenAtShutdownAndLaterOnesRefused) {
    // From Close: far more than the socket queues, so most still wait for
    // room when shutdown comes to stop the I/O service. From Unload: after
    // the last write, refused.
    AddProbe("a.so", "id=0x10000\non=close parent count=60 len=16000\non=close parent text=last from close\n"
                     "on=unload parent text=from unload\n");
    StartRunning();
    ASSERT_TRUE(sim.signal(SIGTERM));
    std::string message;
    int big = 0;
    // Only the closing text ends the loop. Since it was raised after the big messages, all 60 must
    // have come before it; a lost one shows in the count below.
    for (;;) {
        ASSERT_TRUE(sim.receiveMessage(message, Ms(10000))) << "after " << big << " messages of 16000 bytes";
        if (message == "last from close") break;
        EXPECT_EQ(16000u, message.size());
        ++big;
    }
    EXPECT_EQ(60, big);
    EXPECT_EQ(0, WaitExit(Ms(20000)));
    // The process has exited by now, so a short wait is enough to show that the message from
    // Unload was never written.
    EXPECT_FALSE(sim.receiveMessage(message, 200)) << "nothing after the last write: " << message;
    const auto raised = Calls("a.so", "raised");
    ASSERT_EQ(3u, raised.size());
    // The directive with a count logs a single line: result 0, sixty times. Hence three lines in
    // all, not 62.
    EXPECT_EQ("0:60", Field(raised[0], "results"));
    EXPECT_EQ("0", Field(raised[1], "result"));
    EXPECT_EQ("1", Field(raised[2], "result")) << "refused, not accepted and lost";
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("could not be sent")) << sim.consolePlain();
}

TEST_F(ParentLinkTest, ABufferTheCoreLendsIsSentAsACopyAndStaysHeld) {
    // a hands the payload it is lent back as a parent message, keeps it, and
    // at Close sends the first bytes of the retained payload and more than
    // the payload holds; b, called after it, still reads the payload whole.
    // rx hands back the control packet it is lent.
    AddProbe("a.so", "id=0x10000\nwrite=1\nmask2=0x1\nwrite_retain=1\non=write parent which=current\n"
                     "on=close parent which=last len=5\non=close parent which=last len=1000\n"
                     "on=close release which=all\n");
    AddProbe("b.so", "id=0x20000\nwrite=1\nmask2=0x1\n");
    AddProbe("s.so", "id=0x30000\non=open raise class=0x4 type=0x1 text=lent payload\n");
    StartWithReceiver("on=packet parent which=current\n");
    std::string message;
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    // The lent payload is 12 characters and its terminating NUL. The size is given so that the NUL
    // is part of the comparison.
    EXPECT_EQ(std::string("lent payload", 13), message);
    ASSERT_TRUE(sim.sendPacket(0x00600000, 3, 0x44, "handed back")) << sim.lastError();
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    // The probe hands back the whole packet it was lent, so the 16 header bytes return along with
    // the text.
    EXPECT_EQ(Packet(0x00600000, 3, "handed back"), message);
    // The stop must not come before b.so has had its write call, or its text could not be checked
    // below.
    ASSERT_TRUE(WaitForCalls("b.so", "write", 1, Ms(10000)));
    ASSERT_TRUE(sim.signal(SIGTERM));
    ASSERT_TRUE(sim.receiveMessage(message, Ms(10000)));
    EXPECT_EQ("lent ", message);
    EXPECT_EQ(0, WaitExit(Ms(20000))) << sim.stderrText();
    EXPECT_EQ("lent payload\\x00", Field(Calls("b.so", "write")[0], "text"));
    const auto raised = Calls("a.so", "raised");
    ASSERT_EQ(3u, raised.size());
    // The copy sent from the write call and the first 5 retained bytes are accepted. The request
    // for 1000 bytes is refused because only 13 are held.
    EXPECT_EQ("0 0 1", [&] {
        std::string all;
        for (const std::string &line : raised) all += (all.empty() ? "" : " ") + Field(line, "result");
        return all;
    }()) << "more than was lent is refused";
    EXPECT_EQ("0", Field(Calls("rx.so", "raised")[0], "result"));
    EXPECT_EQ("0", Field(Calls("a.so", "released")[0], "result"));
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("leaked by plugin")) << "the hold was kept and then released";
}

// The example plugins do what their comments promise, in the real core.
#include "core_test.h"

#include <chrono>
#include <string>
#include <thread>

using namespace dvrtest;

namespace {

class ExamplesTest : public CoreTest {};

TEST_F(ExamplesTest, TheLogFilePluginKeepsEveryLogLineAndClosesItsFile) {
    dir.addPlugin(Example("logfile"), "logfile.so");
    AddProbe("talker.so", "id=0x10000\non=open raise class=0x40 type=0x2 level=50 text=hello from a plugin\n");
    StartRunning();
    // The console shows the start line before the line is queued for the
    // plugins, and a stop refuses what is not queued yet: the stop comes
    // once the plugin has written the whole line.
    const std::string started = "80000000  25 successfully started core version " + std::string(kVersion) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(10000));
    while (dir.readFile("plugin-log.txt").find(started) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, StopWith());
    const std::string log = dir.readFile("plugin-log.txt");
    EXPECT_NE(std::string::npos, log.find(started)) << log;
    EXPECT_NE(std::string::npos, log.find("00010000  50 hello from a plugin\n")) << log;
    EXPECT_EQ('\n', log.empty() ? 0 : log.back()) << "every line complete";
    EXPECT_NE(std::string::npos, sim.consolePlain().find("logfile plugin closing"));
}

TEST_F(ExamplesTest, TheHeartbeatPluginBeatsAnswersPingsAndAnswersRequestsWithPacedReplies) {
    dir.addPlugin(Example("heartbeat"), "heartbeat.so");
    // asker raises a status request once started and takes the replies.
    AddProbe("asker.so", "id=0x10000\nworker=1\nwrite=1\nmask1=0x20\n"
                         "on=worker wait ms=300\n"
                         "on=worker raise class=0x2 type=0x20 source=0 req=9 text=status?\n");
    StartRunning();
    std::string message;
    ASSERT_TRUE(sim.receiveMessage(message, Ms(5000)));
    EXPECT_EQ("heartbeat 1", message);
    // A ping (command 1) to the heartbeat's identifier, and a packet with
    // another command, which it ignores; the next beat is ten seconds away.
    ASSERT_TRUE(sim.sendPacket(0x00210000u << 4, 2, 0, "ignored"));
    ASSERT_TRUE(sim.sendPacket(0x00210000u << 4, 1, 0, "are you there"));
    ASSERT_TRUE(sim.receiveMessage(message, Ms(5000)));
    EXPECT_EQ("pong are you there", message);
    ASSERT_TRUE(WaitForCalls("asker.so", "write", 3, Ms(10000)));
    ASSERT_EQ(0, StopWith());
    const auto replies = Calls("asker.so", "write");
    ASSERT_EQ(3u, replies.size());
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ("9", Field(replies[i], "req"));
        EXPECT_EQ("reply " + std::to_string(i + 1) + " of 3 to status?\\x00", Field(replies[i], "text"));
    }
    EXPECT_EQ(std::string::npos, sim.consolePlain().find("still waiting")) << "Close ends both threads at once";
}

}  // namespace

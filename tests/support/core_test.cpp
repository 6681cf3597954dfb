#include "core_test.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace dvrtest {

const char *const kVersion = "9.8.5.150630";

std::string CoreExe() { return DVR_CORE_EXE; }
std::string Fixture(const std::string &name) { return std::string(DVR_FIXTURES_DIR) + "/" + name + ".so"; }
std::string Example(const std::string &name) { return std::string(DVR_EXAMPLES_DIR) + "/" + name + ".so"; }

std::vector<std::string> Emulator() {
    std::vector<std::string> prefix;
    // Words are split at whitespace only, without quoting, so a path with a space would become two
    // arguments. No words at all means a native build, which is what Emulated() tests.
    std::istringstream words(DVR_EMULATOR);
    for (std::string word; words >> word;) prefix.push_back(word);
    return prefix;
}

bool Emulated() { return !Emulator().empty(); }

int Ms(int milliseconds) {
    static const int factor = [] {
        // DVR_TEST_TIME_FACTOR: a whole number from 1 to 10 (the shell tests take the same).
        const char *given = std::getenv("DVR_TEST_TIME_FACTOR");
        const long asked = given ? std::strtol(given, nullptr, 10) : 1;
        int f = asked >= 1 && asked <= 10 ? static_cast<int>(asked) : 1;
        if (Emulated()) f *= 6;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        f *= 3;
#endif
        return f;
    }();
    return milliseconds * factor;
}

std::vector<std::string> EnvironmentWith(const std::string &entry) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(entry);
    return env;
}

std::string Field(const std::string &line, const std::string &key) {
    // The leading space stops a key from matching the end of a longer one: "id" skips "tid=7" and
    // finds " id=3". An absent key and an empty value both give an empty string.
    const std::string needle = " " + key + "=";
    const size_t at = line.find(needle);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + needle.size();
    if (key == "text") return line.substr(begin);
    const size_t end = line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

CoreTest::CoreTest() : dir(CoreExe()) {}

std::string CoreTest::AddProbe(const std::string &fileName, const std::string &conf, const std::string &directory,
                               const std::string &fixture) {
    return dir.addPlugin(Fixture(fixture), fileName, conf, directory);
}

std::vector<std::string> CoreTest::Calls(const std::string &fileName, const std::string &call,
                                         const std::string &directory) const {
    // Complete lines only: a record read while the plugin writes to it can
    // end in part of a line (a read may see a write half done).
    std::string text = dir.readFile(directory + "/" + fileName + ".calls");
    // Without any newline rfind gives npos, and npos + 1 wraps to 0, which empties the text.
    text.resize(text.rfind('\n') + 1);
    const size_t space = call.find(' ');
    // The added space makes the whole name match, so "work" does not pick up "worker" records.
    if (space == std::string::npos) return LinesStartingWith(text, call.empty() ? std::string() : call + " ");
    // "name word": record `name` whose first field after tid= and id= is `word`.
    std::vector<std::string> lines;
    const std::string word = call.substr(space + 1);
    for (const std::string &line : LinesStartingWith(text, call.substr(0, space) + " ")) {
        const size_t id = line.find(" id=");
        if (id == std::string::npos) continue;
        // In "worker tid=7 id=3 start", " id=" is at 12, the search from 13 finds the space at 17,
        // and the word is compared from 18. It must end at a space or the line's end, so "start"
        // does not match "started".
        const size_t after = line.find(' ', id + 1);
        if (after != std::string::npos && line.compare(after + 1, word.size(), word) == 0 &&
            (line.size() == after + 1 + word.size() || line[after + 1 + word.size()] == ' '))
            lines.push_back(line);
    }
    return lines;
}

bool CoreTest::WaitForCalls(const std::string &fileName, const std::string &call, size_t count, int timeoutMs,
                            const std::string &directory) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The count is taken before the deadline is checked, so even a timeout of 0 looks once.
    while (Calls(fileName, call, directory).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

harness::LaunchOptions OptionsFor(const harness::CoreDir &run, const std::vector<std::string> &args) {
    harness::LaunchOptions options;
    options.executable = run.exe();
    options.args = args;
    options.workDir = run.path();
    options.emulator = Emulator();
    return options;
}

harness::LaunchOptions CoreTest::Options(const std::vector<std::string> &args) const { return OptionsFor(dir, args); }

void CoreTest::Start(const harness::LaunchOptions &options, bool identify) {
    // ASSERT_TRUE returns from the enclosing function, which therefore has to return void.
    ASSERT_TRUE(sim.start(options)) << sim.lastError();
    if (identify && options.withPipe) {
        ASSERT_TRUE(sim.sendIdentification("vantrixd", "1.2.3")) << sim.lastError();
    }
}

void CoreTest::StartRunning(bool identify) {
    Start(Options(), identify);
    ASSERT_TRUE(WaitStarted()) << sim.console() << sim.stderrText();
}

bool CoreTest::WaitStarted() {
    return sim.waitForConsolePlain(std::string("successfully started core version "), Ms(15000));
}

int CoreTest::StopWith(int signal) {
    // 1001 tells a signal that could not be sent from 1000, the timeout in WaitExit().
    if (!sim.signal(signal)) return 1001;
    return WaitExit(Ms(20000));
}

int CoreTest::WaitExit(int timeoutMs) {
    // The timeout is used as given; callers apply Ms() themselves.
    int status = 0;
    if (!sim.waitExit(timeoutMs, &status)) return 1000;
    return status;
}

}  // namespace dvrtest

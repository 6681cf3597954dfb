// The SDK's helper headers in-process: the records they raise (through a
// callback that keeps what it is given, as FlatPluginEvent would see it),
// the settings-file finder on real files, the wait for Close, and the
// picture queue's rate, its groups and its releases (counted, across a
// stop, with a worker thread). The shipped plugins' own tests prove the
// helpers with the real core.
#include <dvrcore/plugin_helpers.h>
#if defined(DVR_HELPERS_TEST_AVCODEC)
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif
#include <dvrcore/video_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- A bus that keeps what is raised ---------------------------------------

struct Raised {
    // The copy is shallow, so payload keeps the address the helper passed. After a parent message
    // that memory has been freed and the address may only be compared, never read.
    _EventParmsIn record;
    std::string bytes;  // the payload's bytes (none for a release: the pointer is what counts)
};

// Both the test's thread and a worker thread can raise, so what Bus writes is kept under one lock.
std::mutex busMutex;
std::vector<Raised> raised;                // guarded by busMutex
std::map<const void *, int> releases;      // guarded by busMutex: releases per pointer
int32_t nextResult = DVR_RESULT_OK;        // guarded by busMutex

// Stands in for the core's callback. It notes the record, copies the payload while it is still
// valid, and answers through out->result with whatever nextResult holds; the 0 it returns is a
// separate value.
int32_t Bus(const _EventParmsIn *in, _EventParmsOut *out) {
    std::lock_guard<std::mutex> lock(busMutex);
    Raised event{*in, std::string()};
    // A release gives back a pointer, so it is counted by address and its bytes are not read. The
    // count per address is what lets a test see a double release.
    if (in->eventClass == DVR_CLASS_RELEASE) {
        ++releases[in->payload];
    } else if (in->payload) {
        event.bytes.assign(static_cast<const char *>(in->payload), in->payloadLength);
    }
    // The receiver owns a parent message's payload and frees it with free. This must come after
    // the copy above, or the bytes noted would be read from freed memory.
    if (in->eventClass == DVR_CLASS_PARENT_MESSAGE) std::free(in->payload);  // handed over
    raised.push_back(event);
    out->result = nextResult;
    return 0;
}

// It also sets the answer back to DVR_RESULT_OK, so a test that wants another result must set
// nextResult after this call.
void ClearBus() {
    std::lock_guard<std::mutex> lock(busMutex);
    raised.clear();
    releases.clear();
    nextResult = DVR_RESULT_OK;
}

// Returns a copy taken under the lock, so the caller can go through it without holding busMutex.
std::vector<Raised> RaisedNow() {
    std::lock_guard<std::mutex> lock(busMutex);
    return raised;
}

// ---- Records ------------------------------------------------------------------

TEST(SdkHelpersTest, EveryHelperRaisesTheRecordTheInterfaceAsksFor) {
    // The NUL in the middle shows that the length given is what counts: a helper that measured the
    // text would send 2 bytes instead of 4.
    char parentBytes[] = {'s', 't', 0, 'x'};
    struct Case {
        const char *what;
        // Deferred as a callable so that the loop can clear the bus and set the answer first, then
        // raise exactly one record.
        std::function<int32_t()> raise;
        uint32_t sourceId, requestId, eventClass, eventType, level;
        std::string bytes;  // with what payloadLength counts
    };
    // Static, so the lambda that releases it needs no capture. Only its address matters; its
    // contents are not looked at.
    static char retained[8];
    // Text helpers count the closing NUL: "cam gate: 7 units" is 17 characters and 18 bytes, "no
    // id" is 5 and 6. The request and the parent messages do not: "cam1 0 9" and "units=42" are 8
    // bytes each. The expected strings are built with an explicit length where the NUL belongs to
    // them.
    const std::vector<Case> cases = {
        {"log", [] { return dvr_log(Bus, 0x00310000u, DVR_LEVEL_WARNING, "cam %s: %d units", "gate", 7); },
         0x00310000u, 0, DVR_CLASS_LOG, DVR_TYPE_TEXT, 50, std::string("cam gate: 7 units", 18)},
        {"log text", [] { return dvr_log_text(Bus, DVR_SOURCE_UNKNOWN, DVR_LEVEL_ERROR, "no id"); },
         0xFFFFFFFFu, 0, DVR_CLASS_LOG, DVR_TYPE_TEXT, 100, std::string("no id", 6)},
        {"event", [] { return dvr_raise_event(Bus, 0x00310000u, DVR_CLASS_ROUTE3, 0x400, "{\"camera\":\"a\"}", 15); },
         0x00310000u, 0, DVR_CLASS_ROUTE3, 0x400, 0, std::string("{\"camera\":\"a\"}", 15)},
        {"reply", [] { return dvr_reply_text(Bus, 0x00310000u, DVR_CLASS_ROUTE1, 0x20, 9, "done"); },
         0x00310000u, 9, DVR_CLASS_ROUTE1, 0x20, 0, std::string("done", 5)},
        {"last reply", [] { return dvr_reply_text(Bus, 0x00310000u, DVR_CLASS_ROUTE1, 0x20, 9, nullptr); },
         0x00310000u, 9, DVR_CLASS_ROUTE1, 0x20, 0, ""},
        {"request", [] { return dvr_request(Bus, DVR_CLASS_ROUTE1, 0x200, 12, "cam1 0 9", 8); },
         DVR_SOURCE_REQUEST, 12, DVR_CLASS_ROUTE1, 0x200, 0, "cam1 0 9"},
        {"cancel", [] { return dvr_cancel(Bus, 12); }, DVR_SOURCE_REQUEST, 12, DVR_CLASS_CANCEL, 0, 0, ""},
        {"parent", [&] { return dvr_parent_message(Bus, 0x00310000u, parentBytes, sizeof parentBytes); },
         0x00310000u, 0, DVR_CLASS_PARENT_MESSAGE, 0, 0, std::string(parentBytes, sizeof parentBytes)},
        {"parent printf", [] { return dvr_parent_printf(Bus, 0x00310000u, "%s=%u", "units", 42u); },
         0x00310000u, 0, DVR_CLASS_PARENT_MESSAGE, 0, 0, "units=42"},
        {"release", [] { return dvr_release(Bus, 0x00310000u, retained); },
         0x00310000u, 0, DVR_CLASS_RELEASE, 0, 0, ""},
    };
    // An all-zero record to compare the reserved fields with; a helper that left them unset would
    // send stack contents.
    const _EventParmsIn zero{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearBus();
        {
            // A result other than OK, so a helper that ignored the callback's answer and returned
            // a constant success would fail. It is set after ClearBus, which resets it.
            std::lock_guard<std::mutex> lock(busMutex);
            nextResult = DVR_RESULT_THROTTLED;
        }
        EXPECT_EQ(DVR_RESULT_THROTTLED, c.raise()) << "the core's result is returned";
        const std::vector<Raised> got = RaisedNow();
        ASSERT_EQ(1u, got.size());
        const _EventParmsIn &r = got[0].record;
        EXPECT_EQ(sizeof(_EventParmsIn), r.size);
        EXPECT_EQ(DVR_RECORD_VERSION, r.version);
        EXPECT_EQ(c.sourceId, r.sourceId);
        EXPECT_EQ(c.requestId, r.requestId);
        EXPECT_EQ(c.eventClass, r.eventClass);
        EXPECT_EQ(c.eventType, r.eventType);
        EXPECT_EQ(c.level, r.level);
        EXPECT_EQ(0, r.streamStart);
        EXPECT_EQ(0, std::memcmp(zero.reserved1, r.reserved1, sizeof r.reserved1));
        EXPECT_EQ(0, std::memcmp(zero.reserved2, r.reserved2, sizeof r.reserved2));
        EXPECT_EQ(0, std::memcmp(zero.reserved3, r.reserved3, sizeof r.reserved3));
        // For a release the address itself has to arrive unchanged, and once; its length is not
        // checked.
        if (c.eventClass == DVR_CLASS_RELEASE) {
            EXPECT_EQ(static_cast<void *>(retained), r.payload);
            EXPECT_EQ(1, releases[retained]);
        } else {
            EXPECT_EQ(c.bytes.size(), r.payloadLength);
            EXPECT_EQ(c.bytes, got[0].bytes);
            // No bytes means a null payload, not a pointer to an empty string. The cancel and the
            // last reply, raised with a null text, are the two cases that show it.
            EXPECT_EQ(c.bytes.empty(), r.payload == nullptr);
        }
        if (c.eventClass == DVR_CLASS_PARENT_MESSAGE) {
            // Bus has already freed r.payload here, so only the addresses are compared.
            EXPECT_NE(static_cast<void *>(parentBytes), r.payload) << "a copy is handed over, not the caller's buffer";
        }
    }

    // A long line: dvr_log cuts it to the longest line it keeps, with its
    // NUL; dvr_log_text does not cut.
    ClearBus();
    // 3000 has to stay above DVR_LOG_LINE_MAX, or the first line would not be cut and the
    // comparison below would fail.
    const std::string longText(3000, 'x');
    dvr_log(Bus, 1, DVR_LEVEL_NOTICE, "%s", longText.c_str());
    dvr_log_text(Bus, 1, DVR_LEVEL_NOTICE, longText.c_str());
    const std::vector<Raised> lines = RaisedNow();
    ASSERT_EQ(2u, lines.size());
    // The limit includes the NUL, which leaves DVR_LOG_LINE_MAX - 1 characters of text.
    EXPECT_EQ(std::string(DVR_LOG_LINE_MAX - 1, 'x') + '\0', lines[0].bytes);
    EXPECT_EQ(longText + '\0', lines[1].bytes);

    // Without a callback nothing is raised, and a parent message's copy is
    // freed (the sanitizer builds see a leak otherwise).
    ClearBus();
    EXPECT_EQ(DVR_RESULT_REFUSED, dvr_parent_message(nullptr, 1, "lost", 4));
    EXPECT_EQ(DVR_RESULT_REFUSED, dvr_log(nullptr, 1, DVR_LEVEL_NOTICE, "lost"));
    EXPECT_TRUE(RaisedNow().empty());
}

TEST(SdkHelpersTest, AControlPacketIsReadFromItsHeaderAndATooShortOneIsNot) {
    // A packet is a header of four 32-bit words followed by its data. The first word counts the
    // whole packet, header included: 16 + 5 = 21.
    std::vector<uint8_t> bytes(16 + 5);
    const uint32_t header[4] = {21, 0x00310000u << 4, 3, 77};
    std::memcpy(bytes.data(), header, sizeof header);
    std::memcpy(bytes.data() + 16, "hello", 5);
    _IoctlParmsIn in{};
    in.code = DVR_IOCTL_PARENT;
    in.data = bytes.data();
    in.dataLength = static_cast<uint32_t>(bytes.size());
    dvr_packet packet;
    ASSERT_EQ(1, dvr_packet_read(&in, &packet));
    EXPECT_EQ(21u, packet.length);
    EXPECT_EQ(0x00310000u << 4, packet.target);
    EXPECT_EQ(3u, packet.command);
    EXPECT_EQ(77u, packet.fourth);
    // The data has no NUL after it in this buffer, so the string has to be built from dataLength.
    EXPECT_EQ("hello", std::string(packet.data, packet.dataLength));
    // One byte less than the four header words need.
    in.dataLength = 15;
    EXPECT_EQ(0, dvr_packet_read(&in, &packet)) << "shorter than its header";
    in.dataLength = 16;
    in.code = DVR_IOCTL_CONFIG;
    EXPECT_EQ(0, dvr_packet_read(&in, &packet)) << "not a control packet";
}

TEST(SdkHelpersTest, TheFileNameAndStemOfALibraryPath) {
    // The stem loses one ".so" at most: "recorder.so.so" gives "recorder.so". A dot in a folder's
    // name does not count, a name that is nothing but ".so" is kept whole, and a path that ends in
    // a slash has an empty name.
    const struct {
        const char *path, *file, *stem;
    } cases[] = {
        {"/opt/dvrcore/bin/plugins/cam3.so", "cam3.so", "cam3"},
        {"cam3.so", "cam3.so", "cam3"},
        {"/a/b.c/recorder.so.so", "recorder.so.so", "recorder.so"},
        {"/plugins/.so", ".so", ".so"},
        {"/plugins/noext", "noext", "noext"},
        {"/plugins/", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(c.file, dvr_file_name(c.path));
        char stem[64];
        dvr_file_stem(c.path, stem, sizeof stem);
        EXPECT_STREQ(c.stem, stem);
    }
    // Four bytes hold three characters and the NUL, so "camera" becomes "cam".
    char small[4];
    dvr_file_stem("/x/camera.so", small, sizeof small);
    EXPECT_STREQ("cam", small) << "cut to the buffer, with its NUL";
}

// ---- The settings file ----------------------------------------------------------

// A temporary folder made the working directory for the test's length.
class InFolder {
public:
    // The working directory belongs to the whole process, so while an InFolder lives, relative
    // paths in every thread resolve inside it. A failure aborts, as the test would otherwise write
    // its files in the wrong folder.
    InFolder() {
        char made[] = "/tmp/dvr-helpers-XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        // The tests compare full paths. /tmp can be a symbolic link, while getcwd reports a path
        // without links, so the name is resolved here to make the two agree.
        char real[PATH_MAX];
        path_ = ::realpath(made, real) ? real : made;
        // The old directory has to be noted before the change, since the destructor goes back to
        // it.
        if (!::getcwd(previous_, sizeof previous_) || ::chdir(path_.c_str()) != 0) std::abort();
    }
    ~InFolder() {
        // Leave the folder before removing it; otherwise the process would be left in a deleted
        // directory.
        if (::chdir(previous_) != 0) std::abort();
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) std::abort();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    char previous_[PATH_MAX];
};

TEST(SdkHelpersTest, TheSettingsFileIsReadWholeFromTheWorkingDirectoryAndEveryErrorNamesItsFullPath) {
    InFolder folder;
    // Line ends as XML reads them: CR LF and a CR alone are LF; other bytes as they are.
    const std::string bytes = "<camera id=\"0x00A10000\"\n url=\"x\ny\n\"/>\n\x01\xff";
    // The shell's printf writes the control bytes: a CR LF, two lone CRs, then the bytes 1 and
    // 255. The CR LF must come out as one LF, so the text read is one byte shorter than the file.
    // The FIFO has no writer, so a plain blocking open for reading would hang, and the dangling
    // link must count as missing.
    ASSERT_EQ(0, std::system("printf '<camera id=\"0x00A10000\"\\r\\n url=\"x\\ry\\r\"/>\\n\\001\\377' > good.xml && "
                             ": > empty.xml && mkdir folder.xml && mkfifo fifo.xml && ln -s nowhere dangling.xml"));
    struct Case {
        const char *stem;
        int error;
        std::string message;  // after the path: what the sentence ends with
        std::string text;
    };
    const std::vector<Case> cases = {
        {"good", 0, "", bytes},
        {"empty", 0, "", ""},
        {"missing", ENOENT, "no settings file " + folder.path() + "/missing.xml (No such file or directory)", ""},
        {"dangling", ENOENT, "no settings file " + folder.path() + "/dangling.xml (No such file or directory)", ""},
        {"folder", EISDIR, "cannot read the settings file " + folder.path() + "/folder.xml (Is a directory)", ""},
        {"fifo", EINVAL, "cannot read the settings file " + folder.path() + "/fifo.xml (Invalid argument)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stem);
        // Left uninitialised on purpose of the check: the read has to set path, error, message,
        // text and length itself, also when it fails.
        dvr_settings_file file;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.error, dvr_settings_read(&file, c.stem));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a FIFO is not waited on";
        EXPECT_EQ(folder.path() + "/" + c.stem + ".xml", file.path);
        EXPECT_EQ(c.error, file.error);
        EXPECT_EQ(c.message, file.message);
        if (c.error == 0) {
            // An empty file is a success: text is not null, length is 0 and text[0] is the NUL.
            // Null text is kept for errors.
            ASSERT_NE(nullptr, file.text);
            EXPECT_EQ(c.text, std::string(file.text, file.length));
            EXPECT_EQ('\0', file.text[file.length]);
        } else {
            EXPECT_EQ(nullptr, file.text);
            EXPECT_EQ(0u, file.length);
        }
        // Called after a failed read too, when text is already null; afterwards text is null in
        // both cases.
        dvr_settings_free(&file);
        EXPECT_EQ(nullptr, file.text);
    }
}

// ---- The wait for Close -----------------------------------------------------------

TEST(SdkHelpersTest, TheCloseSignalEndsAWaitAtOnceAndATimedWaitEndsOnItsTime) {
    dvr_close_signal closing = DVR_CLOSE_SIGNAL_INIT;
    auto start = std::chrono::steady_clock::now();
    // A wait returns 0 when its time runs out and 1 when the signal is set.
    EXPECT_EQ(0, dvr_close_signal_wait(&closing, 150));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound is strict, as a wait must not end early. The upper one is loose so that a
    // busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(0, dvr_close_signal_closed(&closing));

    // Start at -1, which is neither of the two results expected of a wait, so a value that was
    // never stored would show.
    std::atomic<int> forever{-1}, timed{-1};
    // A negative time waits without limit, so only the signal can end this thread.
    std::thread reader([&] { forever = dvr_close_signal_wait(&closing, -1); });
    std::thread worker([&] { timed = dvr_close_signal_wait(&closing, 60000); });
    // Gives both threads time to be inside their waits, so that the set below has sleepers to
    // wake. The results do not depend on it, because the signal stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start = std::chrono::steady_clock::now();
    // One set has to wake both waiters, the one without a limit and the timed one.
    dvr_close_signal_set(&closing);
    reader.join();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "not the minute's wait";
    EXPECT_EQ(1, forever.load());
    EXPECT_EQ(1, timed.load());
    EXPECT_EQ(1, dvr_close_signal_closed(&closing));
    EXPECT_EQ(1, dvr_close_signal_wait(&closing, 60000)) << "after Close, at once";
}

// ---- The picture queue -------------------------------------------------------------

// A whole video unit as the core lends it: the header and `dataSize` bytes.
std::vector<uint8_t> Unit(bool keyframe, uint32_t sequence, uint32_t dataSize = 8) {
    // The unit is filled in as a local struct and then copied to the front, so the byte vector is
    // never written through a struct pointer. The 0x5A bytes after it are the picture's data.
    std::vector<uint8_t> payload(sizeof(dvr_video_unit) + dataSize, 0x5A);
    dvr_video_unit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.magic = DVR_VIDEO_MAGIC;
    unit.version = DVR_VIDEO_VERSION;
    unit.headerSize = sizeof unit;
    unit.codec = DVR_VIDEO_CODEC_H264;
    unit.flags = keyframe ? DVR_VIDEO_FLAG_KEYFRAME : 0u;
    // Offers uses the sequence number as an index into its units, to find which payload a picture
    // came from.
    unit.sequence = sequence;
    unit.pts = unit.dts = sequence * 3600;
    unit.dataSize = dataSize;
    std::memcpy(payload.data(), &unit, sizeof unit);
    return payload;
}

// The record points into the vector's own buffer, so the vector must outlive the record and any
// picture kept from it, and must not be resized meanwhile.
_WriteParmsIn WriteOf(std::vector<uint8_t> &payload, uint32_t sourceId = 0x00A10000u,
                      uint32_t eventType = DVR_VIDEO_EVENT_TYPE) {
    _WriteParmsIn in{};
    in.size = sizeof in;
    in.version = DVR_RECORD_VERSION;
    in.eventClass = DVR_VIDEO_EVENT_CLASS;
    in.eventType = eventType;
    in.sourceId = sourceId;
    in.payload = payload.data();
    in.payloadLength = static_cast<uint32_t>(payload.size());
    return in;
}

constexpr uint32_t kConsumer = 0x00C70000u;

// Offers each of `keys` ('K' keyframe, 'P' other) at 30 ms steps, taking
// one picture where `takes` has a 't' at that index (before the offer);
// returns the indexes kept, "!" after one marked afterGap.
std::string Offers(const dvr_pictures_config &config, const std::string &keys, const std::string &takes = "") {
    ClearBus();
    dvr_pictures pictures;
    if (dvr_pictures_init(&pictures, Bus, kConsumer, &config) != 0) return "init failed";
    // All units are built before the first offer and live until the function ends, since the queue
    // keeps pointers to them and not copies.
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < keys.size(); ++i) units.push_back(Unit(keys[i] == 'K', static_cast<uint32_t>(i)));
    std::string kept;
    // Pictures are collected here without being given back until the end. A picture taken no
    // longer fills a place in the queue, even before dvr_pictures_done, which is why one take
    // makes room for one offer.
    std::vector<dvr_picture> taken;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i < takes.size() && takes[i] == 't') {
            dvr_picture picture;
            if (dvr_pictures_take(&pictures, &picture, 0) == 1) taken.push_back(picture);
        }
        _WriteParmsIn in = WriteOf(units[i]);
        _WriteParmsOut out{};
        const int offered = dvr_pictures_offer_at(&pictures, &in, &out, static_cast<int64_t>(i) * 30);
        // The result and out.retain have to agree: retain tells the lender that the payload is
        // kept and will be released later.
        if (offered != (out.retain ? 1 : 0)) return "retain differs from the result at " + std::to_string(i);
        if (offered) kept += std::to_string(i) + " ";
    }
    // What the worker gets, in order, with the gap marks.
    std::string got;
    for (;;) {
        dvr_picture picture;
        // With a time of 0 the take does not wait, so an empty queue ends the loop.
        if (dvr_pictures_take(&pictures, &picture, 0) != 1) break;
        taken.push_back(picture);
    }
    for (dvr_picture &picture : taken) {
        got += std::to_string(picture.unit->sequence) + (picture.afterGap ? "! " : " ");
        // The address must be the one offered, as the later release has to name that same pointer.
        if (picture.payload != units[picture.unit->sequence].data()) return "not the payload offered";
        dvr_pictures_done(&pictures, &picture);
    }
    // Every picture has been taken and given back by now, so kept and released must match before
    // destroy could release anything itself.
    const dvr_pictures_counts counts = dvr_pictures_counted(&pictures);
    dvr_pictures_destroy(&pictures);
    if (counts.kept != counts.released) return "kept " + std::to_string(counts.kept) + ", released " +
                                               std::to_string(counts.released);
    // Each offer ends in exactly one place. These offers are all valid units, so none falls
    // outside the kept, rate and full counts.
    if (counts.offered != keys.size() || counts.kept + counts.skippedRate + counts.skippedFull != counts.offered)
        return "the counts do not add up";
    return got;
}

TEST(SdkHelpersTest, ThePictureQueueKeepsAtMostOnePictureAnIntervalKeyframesOrWholeGroups) {
    const struct {
        const char *what;
        // In order: places in the queue, least milliseconds between pictures, the source wanted (0
        // takes the camera used here) and flags. With 100 ms, offer 0 is kept at 0, the next at or
        // after 100 is offer 4 at 120, then offer 8 at 240. In "whole groups", 0 and 1 fill the
        // queue and 2 is skipped; 3 is skipped despite the free place because it is no keyframe; 4
        // starts again with a gap mark, 5 follows, and 6 finds the queue full.
        dvr_pictures_config config;
        std::string keys, takes;
        std::string expected;  // the sequence numbers the worker gets; "!" marks afterGap
    } cases[] = {
        // Offers every 30 ms: the first at or after each 100 ms since the last kept.
        {"one per 100 ms", {16, 100, 0, 0}, "KPPPPPPPPPPP", "", "0 4 8 "},
        {"keyframes only", {16, 0, 0, DVR_PICTURES_KEYFRAMES}, "PKPPKPPPKP", "", "1 4 8 "},
        {"keyframes, one per 100 ms", {16, 100, 0, DVR_PICTURES_KEYFRAMES}, "KKKKKPPKK", "", "0 4 8 "},
        {"a full queue skips the newest", {2, 0, 0, DVR_PICTURES_KEYFRAMES}, "KKKKK", "", "0 1 "},
        {"keyframes after a full queue", {2, 0, 0, DVR_PICTURES_KEYFRAMES}, "KKKPK", "...t", "0 1 4! "},
        // Every picture: from a keyframe; after a full queue, from the next keyframe.
        {"every picture", {16, 0, 0, 0}, "PPKPPKP", "", "2 3 4 5 6 "},
        {"whole groups", {2, 0, 0, 0}, "KPPPKPK", "...t.t", "0 1 4! 5 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Offers(c.config, c.keys, c.takes));
        // Each picture in the expected text ends with one space, so the spaces count the pictures.
        EXPECT_EQ(static_cast<size_t>(std::count(c.expected.begin(), c.expected.end(), ' ')), RaisedNow().size())
            << "one release per picture, nothing else raised";
    }
}

TEST(SdkHelpersTest, ThePictureQueueKeepsOnlyWholeVideoUnitsOfItsSource) {
    ClearBus();
    dvr_pictures pictures;
    const dvr_pictures_config config = {4, 0, 0x00A10000u, DVR_PICTURES_KEYFRAMES};
    ASSERT_EQ(0, dvr_pictures_init(&pictures, Bus, kConsumer, &config));
    // Both are keyframes, so the keyframe flag in the config cannot be the reason for a refusal
    // below.
    std::vector<uint8_t> key = Unit(true, 1), broken = Unit(true, 2);
    broken[0] ^= 0xFF;  // not the magic
    const struct {
        const char *what;
        _WriteParmsIn in;
    } others[] = {
        {"a generic stream packet (the stream bit alone: DVR_VIDEO_MASK delivers it)",
         WriteOf(key, 0x00A10000u, DVR_TYPE_CORE)},
        {"type 0 (every mask takes it)", WriteOf(key, 0x00A10000u, 0)},
        {"audio", WriteOf(key, 0x00A10000u, DVR_AUDIO_EVENT_TYPE)},
        {"another camera", WriteOf(key, 0x00A20000u)},
        {"not a unit", WriteOf(broken)},
    };
    for (const auto &o : others) {
        SCOPED_TRACE(o.what);
        _WriteParmsOut out{};
        EXPECT_EQ(0, dvr_pictures_offer_at(&pictures, &o.in, &out, 0));
        EXPECT_EQ(0u, out.retain);
    }
    // The unit's header still states its full data size, so a payload one byte short cannot hold
    // it.
    _WriteParmsIn in = WriteOf(key);
    in.payloadLength -= 1;  // the sizes do not add up
    _WriteParmsOut out{};
    EXPECT_EQ(0, dvr_pictures_offer_at(&pictures, &in, &out, 0));
    in = WriteOf(key);
    // The same unit unaltered is kept, which shows that the changed field caused each refusal and
    // that the refusals left the queue usable.
    EXPECT_EQ(1, dvr_pictures_offer_at(&pictures, &in, &out, 0));
    EXPECT_EQ(1u, out.retain);
    dvr_pictures_destroy(&pictures);
    // Lock only after the destroy: it raises the release through Bus, which takes this same mutex
    // and would deadlock.
    std::lock_guard<std::mutex> lock(busMutex);
    EXPECT_EQ(1u, releases.size());
    EXPECT_EQ(1, releases[key.data()]) << "released by the stop, as it was never taken";
}

// Thousands of pictures through a worker that holds each a while, stopped
// while the worker holds one and others wait: every payload kept is
// released exactly once, and no other.
TEST(SdkHelpersTest, EveryPictureKeptIsReleasedExactlyOnceAlsoAcrossAStop) {
    for (const uint32_t flags : {0u, DVR_PICTURES_KEYFRAMES}) {
        SCOPED_TRACE(flags ? "keyframes" : "every picture");
        ClearBus();
        dvr_pictures pictures;
        const dvr_pictures_config config = {4, 0, 0, flags};
        ASSERT_EQ(0, dvr_pictures_init(&pictures, Bus, kConsumer, &config));
        constexpr int kUnits = 4000;
        constexpr int kHeldAt = 200;  // the worker holds its 200th picture across the stop
        std::vector<std::vector<uint8_t>> units;
        // A keyframe every third unit, so after a full queue the mode that keeps every picture
        // soon finds one to start again from.
        for (int i = 0; i < kUnits; ++i) units.push_back(Unit(i % 3 == 0, static_cast<uint32_t>(i)));

        std::mutex stepMutex;
        std::condition_variable stepped;
        bool holding = false, stopped = false;
        std::atomic<int> done{0};
        std::thread worker([&] {
            // A fixed seed gives the same series of pauses in each run; the threads' timing still
            // varies.
            std::minstd_rand random(7);
            dvr_picture picture;
            int taken = 0;
            // Waits without limit for a picture. After the stop the take no longer returns 1,
            // which ends the loop and lets the join finish.
            while (dvr_pictures_take(&pictures, &picture, -1) == 1) {
                if (++taken == kHeldAt) {
                    // Tells the test that a picture is held, then sleeps until the stop has been
                    // made. The wait gives up stepMutex, so the test can go on reading holding.
                    std::unique_lock<std::mutex> lock(stepMutex);
                    holding = true;
                    stepped.notify_all();
                    stepped.wait(lock, [&] { return stopped; });
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
                }
                // For the held picture this runs after the stop, and it must still raise that
                // picture's one release.
                dvr_pictures_done(&pictures, &picture);
                ++done;
            }
        });
        std::vector<bool> retained(kUnits, false);
        int offered = 0;
        auto offer = [&] {
            _WriteParmsIn in = WriteOf(units[offered]);
            _WriteParmsOut out{};
            // The index doubles as the time in milliseconds. With an interval of 0 the rate skips
            // nothing, so only a full queue or the wait for a keyframe does.
            retained[offered] = dvr_pictures_offer_at(&pictures, &in, &out, offered) == 1;
            EXPECT_EQ(static_cast<bool>(retained[offered]), out.retain == 1);
            ++offered;
        };
        bool held = false;
        // Stopping at 100 before the end leaves room for the 40 and 10 offers below: at most 3900
        // + 50 = 3950, within the 4000 units.
        while (offered < kUnits - 100 && !held) {
            offer();
            // A short pause after every fourth offer lets the worker catch up; without it most
            // offers would meet a full queue and the worker might not reach its 200th picture.
            if (offered % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard<std::mutex> lock(stepMutex);
            held = holding;
        }
        // Behind the picture held the queue fills, then the stop comes.
        for (int i = 0; i < 40; ++i) offer();
        // The worker is parked, so these counts stand still: kept minus released is the one it
        // holds plus those waiting, 5 if all four places are filled.
        const dvr_pictures_counts before = dvr_pictures_counted(&pictures);
        // The worker cannot give its picture back until stopped is set further down, so a stop
        // that waited for it would hang here.
        dvr_pictures_stop(&pictures);
        for (int i = 0; i < 10; ++i) {
            // Written out instead of calling offer, so retained stays false for these units and
            // the check at the end expects no release of them.
            _WriteParmsIn in = WriteOf(units[offered]);
            _WriteParmsOut out{};
            EXPECT_EQ(0, dvr_pictures_offer_at(&pictures, &in, &out, offered)) << "nothing is kept after the stop";
            EXPECT_EQ(0u, out.retain);
            ++offered;
        }
        {
            // Set under the mutex, so the worker cannot miss the change between testing stopped
            // and going to sleep.
            std::lock_guard<std::mutex> lock(stepMutex);
            stopped = true;
        }
        stepped.notify_all();
        // The worker uses the queue until its loop ends, so it has to be joined before the
        // destroy.
        worker.join();
        EXPECT_TRUE(held) << "the worker took " << kHeldAt << " pictures";
        EXPECT_GT(before.kept, before.released + 1) << "pictures waited at the stop, one was held";
        dvr_picture none;
        EXPECT_EQ(-1, dvr_pictures_take(&pictures, &none, 1000));
        const dvr_pictures_counts counts = dvr_pictures_counted(&pictures);
        dvr_pictures_destroy(&pictures);

        std::lock_guard<std::mutex> lock(busMutex);
        int kept = 0;
        for (int i = 0; i < kUnits; ++i) {
            // Looked up with find, because the index operator would add an entry for each unit not
            // released and spoil the size checked below.
            const auto it = releases.find(units[i].data());
            const int count = it == releases.end() ? 0 : it->second;
            EXPECT_EQ(retained[i] ? 1 : 0, count) << "unit " << i;
            kept += retained[i];
        }
        EXPECT_EQ(static_cast<size_t>(kept), releases.size()) << "no other pointer released";
        EXPECT_EQ(static_cast<uint64_t>(kept), counts.kept);
        EXPECT_EQ(counts.kept, counts.released);
        EXPECT_GT(kept, kHeldAt);
        EXPECT_EQ(raised.size(), static_cast<size_t>(kept)) << "releases only";
        // done counts what the worker gave back itself, its 200th included. The pictures still
        // queued were released by the stop, so kept is larger.
        EXPECT_LT(done.load(), kept) << "the stop released what waited";
    }
}

#if defined(DVR_HELPERS_TEST_AVCODEC)
TEST(SdkHelpersTest, AUnitBecomesAPaddedPacketAndPaddedExtradata) {
    // The payload is the header, then 4 bytes of extradata, then 6 bytes of data; the sizes set
    // below must add up to this length.
    std::vector<uint8_t> payload(sizeof(dvr_video_unit) + 4 + 6);
    dvr_video_unit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.magic = DVR_VIDEO_MAGIC;
    unit.version = DVR_VIDEO_VERSION;
    unit.headerSize = sizeof unit;
    unit.flags = DVR_VIDEO_FLAG_KEYFRAME | DVR_VIDEO_FLAG_PARAMETERS;
    unit.pts = 9000;
    // The unit's own mark for a missing time, which has to become AV_NOPTS_VALUE and not be passed
    // on as a number.
    unit.dts = DVR_VIDEO_NO_TIMESTAMP;
    unit.extradataSize = 4;
    unit.dataSize = 6;
    std::memcpy(payload.data(), &unit, sizeof unit);
    // The bytes contain NULs, so the copy uses an explicit length.
    std::memcpy(payload.data() + sizeof unit, "\x00\x00\x01\x67", 4);
    std::memcpy(payload.data() + sizeof unit + 4, "\x00\x00\x01\x65\xAA\xBB", 6);
    const dvr_video_unit *lent = dvr_video_unit_of(payload.data(), static_cast<uint32_t>(payload.size()));
    ASSERT_NE(nullptr, lent);

    AVPacket *packet = av_packet_alloc();
    ASSERT_NE(nullptr, packet);
    ASSERT_EQ(0, dvr_video_packet_fill(packet, lent));
    ASSERT_EQ(6, packet->size);
    EXPECT_EQ(0, std::memcmp(packet->data, "\x00\x00\x01\x65\xAA\xBB", 6));
    EXPECT_NE(static_cast<const void *>(dvr_video_data(lent)), packet->data) << "a copy";
    // libavcodec's readers may read past the end of the data, so the buffer must go on with zeroed
    // padding that packet->size does not count.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(0, packet->data[6 + i]) << "padding byte " << i;
    EXPECT_EQ(9000, packet->pts);
    EXPECT_EQ(AV_NOPTS_VALUE, packet->dts);
    EXPECT_EQ(AV_PKT_FLAG_KEY, packet->flags);
    av_packet_free(&packet);

    uint8_t *extradata = nullptr;
    int size = -1;
    ASSERT_EQ(0, dvr_video_extradata_copy(lent, &extradata, &size));
    ASSERT_EQ(4, size);
    EXPECT_EQ(0, std::memcmp(extradata, "\x00\x00\x01\x67", 4));
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(0, extradata[4 + i]) << "padding byte " << i;
    // The copy belongs to the caller, who frees it with av_free.
    av_free(extradata);
    std::vector<uint8_t> plain = Unit(false, 1);  // a unit without parameters
    // extradata still holds the freed address and size is still 4, so the checks below show that
    // the call resets both when there is nothing to copy.
    EXPECT_EQ(0, dvr_video_extradata_copy(dvr_video_unit_of(plain.data(), static_cast<uint32_t>(plain.size())),
                                          &extradata, &size));
    EXPECT_EQ(nullptr, extradata);
    EXPECT_EQ(0, size);
}
#endif

}  // namespace

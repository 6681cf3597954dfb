// input.h - one connection to a camera or one opening of a video file,
// through libavformat: the demuxer's packets of the video stream and of an
// AAC audio stream beside it (when the settings take audio), untouched.
//
// Every blocking libavformat call (connecting, probing, reading, closing)
// runs under a deadline and gives up at once when the stop flag is set: the
// demuxer polls the interrupt callback at least every 100 ms, so neither a
// silent camera nor Close waits longer than that.
//
// Threads: an Input is used by one thread, the camera's worker; only the
// stop flag it watches is shared. The poll function (SetPoll) runs on that
// thread too, inside libavformat's calls.
#ifndef DVR_CAMERA_INPUT_H
#define DVR_CAMERA_INPUT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace camera {

struct Settings;

// The reason FFmpeg gave in its log for a host name that did not resolve
// ("Failed to resolve hostname ..."), noted by the camera's log callback on
// the worker thread during Input::Open, which then names it instead of
// FFmpeg's "Input/output error". Worker thread only.
extern thread_local std::string resolveFailure;

// Turns at probing a stream, shared by every camera of the process: while
// a camera learns its stream (avformat_find_stream_info), libavformat
// decodes its first pictures, 7 of them for H.264, which takes several MiB
// at 1080p until the probe ends. Cameras that all open at once (at the
// core's start, after a network outage) would take that many times over;
// with the turns only kSlots probe at a time, and the others wait for a
// turn. The connection itself (RTSP's handshake) is made outside the turn,
// so a camera that cannot be reached holds no turn; a camera that answers
// and sends nothing holds one until its timeout.
//
// Every copy of the camera plugin in the core uses the same object: the
// first copy opened makes it, and the others find it through a copy that
// holds it (camera_plugin.cpp). Each opened copy holds it from its Open to
// its Unload, and the last to let go frees it: a copy's worker has ended
// by its Unload, and the others' workers are covered by their own holds.
// Hold and LetGo run on the core's main thread only.
class ProbeTurns {
public:
    static constexpr int kSlots = 4;
    // Waits for a turn; false when `stop` became true first (no turn taken).
    bool Take(const std::atomic<bool> &stop);
    void Give();
    void Hold();
    // True when that was the last hold: the caller deletes the object.
    bool LetGo();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int taken_ = 0;
    int holds_ = 0;
};

class Input {
public:
    // `stop` must outlive the Input; once it is true every call returns.
    // `turns` (may be null: no turns) must outlive it too.
    Input(const std::atomic<bool> &stop, ProbeTurns *turns) : stop_(stop), turns_(turns) {}
    ~Input() { Close(); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Connects (or opens the file), finds the video stream and checks that
    // it is H.264 or H.265; with settings.audio, also the best audio stream
    // (see audioCodec). Returns "" on success, else the reason (the input
    // is closed then).
    std::string Open(const Settings &settings);

    // Unit: a packet of the video stream. Audio: a packet of the AAC audio
    // stream. OtherAudio: a packet of an audio stream that is not AAC (not
    // taken; the caller counts and drops it).
    enum class Result { Unit, Audio, OtherAudio, EndOfFile, Failed, Stopped };
    // The next packet of the video or audio stream into `packet`, or why
    // there is none; with Failed, `reason` says why. Waits at most the
    // timeout. Packets of every other stream are skipped.
    Result Read(AVPacket *packet, std::string *reason);

    // Back to the start of a file; false (with the reason) when it cannot.
    bool Rewind(std::string *reason);

    // Closes the connection or the file; nothing when not open.
    void Close();

    // `poll(opaque)` is called (on the worker thread) whenever libavformat
    // polls the interrupt callback during a call of this Input, at least
    // every 100 ms while it waits: the camera's state is raised from there
    // while a connection or a read waits. Null: none.
    void SetPoll(void (*poll)(void *), void *opaque) {
        poll_ = poll;
        pollOpaque_ = opaque;
    }

    // The video stream of the open input (codec parameters, time base).
    const AVStream *stream() const;
    // The AAC audio stream of the open input, or nullptr.
    const AVStream *audioStream() const;
    // The open input's audio as the status shows it: "aac", "none" (no
    // audio stream, or audio not taken by the settings), or the name of the
    // codec that is not taken ("pcm_mulaw"). A static string.
    const char *audioCodec() const { return audioCodec_; }

private:
    static int Interrupted(void *self);
    void Arm(std::chrono::steady_clock::duration wait);
    std::string Describe(int error, const char *what) const;

    const std::atomic<bool> &stop_;
    ProbeTurns *const turns_;
    AVFormatContext *context_ = nullptr;
    int streamIndex_ = -1;
    int audioIndex_ = -1;       // the AAC stream, or -1
    int otherAudioIndex_ = -1;  // an audio stream of another codec, or -1
    const char *audioCodec_ = "none";
    std::chrono::steady_clock::duration timeout_{};
    std::chrono::steady_clock::time_point deadline_{};  // of the blocking call in progress
    bool timedOut_ = false;                             // the deadline ended that call
    void (*poll_)(void *) = nullptr;
    void *pollOpaque_ = nullptr;
};

}  // namespace camera

#endif

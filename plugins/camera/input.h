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
// stop flag it watches is shared.
#ifndef DVR_CAMERA_INPUT_H
#define DVR_CAMERA_INPUT_H

#include <atomic>
#include <chrono>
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

class Input {
public:
    // `stop` must outlive the Input; once it is true every call returns.
    explicit Input(const std::atomic<bool> &stop) : stop_(stop) {}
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
    AVFormatContext *context_ = nullptr;
    int streamIndex_ = -1;
    int audioIndex_ = -1;       // the AAC stream, or -1
    int otherAudioIndex_ = -1;  // an audio stream of another codec, or -1
    const char *audioCodec_ = "none";
    std::chrono::steady_clock::duration timeout_{};
    std::chrono::steady_clock::time_point deadline_{};  // of the blocking call in progress
    bool timedOut_ = false;                             // the deadline ended that call
};

}  // namespace camera

#endif

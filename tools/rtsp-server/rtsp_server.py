#!/usr/bin/python3
"""A small RTSP server for trying and testing the video plugins: serves
synthetic cameras (GStreamer's test pattern, H.264 or H.265) or an H.264
file in real time (a session ends with the file), each under
rtsp://127.0.0.1:PORT/NAME. Clients choose RTP over TCP (interleaved) or
over UDP.

   rtsp_server.py [--port PORT] [--size WxH] [--fps N] [--gop N] [--file FILE.mp4]
                  [--codec h264|h265] [--bframes N] [--slices N] [--audio aac]
                  [--size-change-at T] [--stall-at T --stall-for S]
                  [--drop-every S] [--silent] [--keyframe-log] [--count-log]
                  NAME...

PORT 0 (the default) takes a free port. When the server listens it prints
one line per camera, "ready rtsp://127.0.0.1:PORT/NAME", each with its
newline in a single write, and flushes; it runs until SIGTERM or SIGINT.
Every option applies to every NAME; each camera shows its own pattern.

The picture: --size (default 640x360) at --fps (25) frames a second, a
keyframe every --gop (25) frames.

  --codec h264|h265  the video codec (default h264: x264, baseline profile
                     unless --bframes; h265: x265, main profile).
  --bframes N        N B-frames between reference pictures, not adaptive
                     (H.264: main profile), so that decoding order differs
                     from presentation order.
  --slices N         H.264 only: each picture coded as N slices (x264's
                     sliced threads), the stream cut into single NAL units,
                     so that every slice of a keyframe has the SPS and PPS
                     in front of it and goes out in RTP packets of its own
                     (libavformat's RTSP client then reads the slices of a
                     keyframe as separate packets of the same DTS).
  --audio aac        an AAC track (a 440 Hz tone, 48 kHz mono) beside the
                     video, payloaded as RTP MPEG-4 generic (pay1); with
                     --file, the file's own AAC track.
  --size-change-at T the picture size doubles once (640x360 -> 1280x720),
                     T seconds after the session's first frame: the encoder
                     starts again with a keyframe and new SPS/PPS (and VPS).
  --stall-at T --stall-for S
                     T seconds after the camera's first frame was sent (the
                     first session of NAME), the camera sends nothing, on
                     any session, for S seconds; connections stay open and
                     are answered. It then goes on from a keyframe (one is
                     asked of the encoder when the stall ends). It happens
                     once per NAME.
  --drop-every S     every client connection is closed S seconds after it
                     was made, its sessions removed; the client may connect
                     again (and gets a new session).
  --silent           answers DESCRIBE, SETUP, PLAY (and everything else)
                     but never sends a media packet.
  --keyframe-log     prints "keyframe NAME SECONDS" for each keyframe sent
                     on NAME, SECONDS being CLOCK_MONOTONIC when the keyframe
                     enters the payloader (within a tenth of a second of
                     reaching the client), so that a client can be checked
                     for lost keyframes.
  --count-log        the camera's own count: prints "sent NAME FRAMES", the
                     video frames (pictures) sent on NAME since the start,
                     over every session and both transports, once a second
                     while it changes and once more for every NAME when the
                     server stops (SIGTERM, SIGINT). A frame counts as sent
                     when its first RTP packet leaves the RTP session.

Every line is written with its newline in one write and flushed. The media
of a NAME is shared by its clients at the same time; when the last one
goes, the media stops, and the next client starts a new one (beginning
with a keyframe). Needs Debian's python3-gi, gir1.2-gst-rtsp-server-1.0,
gstreamer1.0-plugins-good, -ugly (x264) and -bad (x265, voaacenc,
h265parse)."""
import argparse
import signal
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstRtspServer, GstVideo  # noqa: E402


_log_lock = threading.Lock()


def say(line):
    """Writes one whole line to standard output in one write, and flushes:
    print() writes the text and its newline separately, so a reader could
    see the text before its end."""
    with _log_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Camera:
    """What is known of one NAME across its media and sessions. The fields
    are read and written on GStreamer's streaming threads and the main loop:
    guarded by `lock`."""

    def __init__(self, name, args):
        self.name = name
        self.args = args
        self.lock = threading.Lock()
        self.sent = 0              # video frames sent, all sessions
        self.logged = -1           # the count last printed
        self.first_frame = None    # CLOCK_MONOTONIC of the first frame sent
        self.stall_done = False    # the stall is over (or there is none)
        self.waiting_for_key = False  # after the stall, until a keyframe

    def stalled(self, now):
        """True while the camera sends nothing; after the stall, true until
        a keyframe (decided per frame entering the payloader)."""
        if self.args.stall_at is None or self.stall_done or self.first_frame is None:
            return False
        since = now - self.first_frame
        if since < self.args.stall_at:
            return False
        if since < self.args.stall_at + self.args.stall_for:
            return True
        self.stall_done = True
        self.waiting_for_key = True
        return True


class Feed:
    """One media (pipeline) of a camera: the decision for the frame in the
    payloader, made on the streaming thread and read there when its packets
    leave the RTP session."""

    def __init__(self, camera, media):
        self.camera = camera
        self.media = media
        self.started = None   # CLOCK_MONOTONIC of this media's first frame
        self.dropping = False  # the frame in the payloader is not sent
        self.last_timestamp = None  # RTP timestamp of the last video packet sent
        self.resized = False
        self.asked_key = False  # a keyframe was asked of the encoder after the stall


def launch_line(args, number):
    width, height = (int(v) for v in args.size.split("x"))
    if args.file:
        # Real time from the file's timestamps; the session ends at its end.
        if args.audio == "aac":  # the file's own AAC track beside its video
            return (f"( filesrc location={args.file} ! qtdemux name=demux "
                    f"demux.video_0 ! queue ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 "
                    f"demux.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )")
        return (f"( filesrc location={args.file} ! qtdemux ! h264parse config-interval=-1 "
                f"! rtph264pay name=pay0 pt=96 )")
    video = (f"videotestsrc is-live=true pattern={number % 20} "
             f"! video/x-raw,width={width},height={height},framerate={args.fps}/1 ")
    if args.size_change_at is not None:
        # The capsfilter's caps are changed once; videoscale makes the new size.
        video += f"! videoscale ! capsfilter name=size caps=video/x-raw,width={width},height={height} "
    if args.codec == "h264":
        if args.bframes:
            encoder = (f"x264enc speed-preset=ultrafast key-int-max={args.gop} bframes={args.bframes} "
                       f"b-adapt=false rc-lookahead={args.bframes + 1} sync-lookahead=0 threads=1 "
                       f"! video/x-h264,profile=main ")
        elif args.slices:
            encoder = (f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
                       f"threads={args.slices} sliced-threads=true "
                       f"! video/x-h264,profile=baseline ")
        else:
            encoder = (f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
                       f"! video/x-h264,profile=baseline ")
        parse = "h264parse config-interval=-1 "
        if args.slices:
            parse += "! video/x-h264,alignment=nal "
        pay = "rtph264pay name=pay0 pt=96 config-interval=0 "
    else:
        options = "log-level=error"
        if args.bframes:
            options += f":bframes={args.bframes}:b-adapt=0:rc-lookahead={args.bframes + 1}"
            tune = ""
        else:
            tune = "tune=zerolatency "
        encoder = (f"x265enc {tune}speed-preset=ultrafast key-int-max={args.gop} option-string={options} "
                   f"! video/x-h265,profile=main ")
        parse = "h265parse config-interval=-1 "
        pay = "rtph265pay name=pay0 pt=96 config-interval=0 "
    line = f"( {video}! {encoder}! {parse}! {pay}"
    if args.audio == "aac":
        line += ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=1 "
                 "! voaacenc bitrate=64000 ! aacparse ! rtpmp4gpay name=pay1 pt=97 ")
    return line + ")"


def rtp_timestamps(info):
    """The RTP timestamps of the packets of a probe's buffer or list."""
    if info.type & Gst.PadProbeType.BUFFER:
        buffers = [info.get_buffer()]
    else:
        group = info.get_buffer_list()
        buffers = [group.get(i) for i in range(group.length())]
    stamps = []
    for packet in buffers:
        head = packet.extract_dup(0, 8)
        if len(head) == 8:
            stamps.append(int.from_bytes(head[4:8], "big"))
    return stamps


def configure(_factory, media, camera):
    """Wires a newly built media of `camera`: decisions at the payloader's
    input, drops and the count where packets leave the RTP session."""
    args = camera.args
    feed = Feed(camera, media)
    payloader = media.get_element().get_by_name("pay0")

    def frame_in(pad, info):
        # One buffer per picture (or per NAL unit with --slices).
        buffer = info.get_buffer()
        if buffer is None:
            return Gst.PadProbeReturn.OK
        key = not buffer.has_flags(Gst.BufferFlags.DELTA_UNIT)
        now = time.monotonic()
        ask_key = False
        with camera.lock:
            if feed.started is None:
                feed.started = now
            dropping = camera.stalled(now)
            if camera.waiting_for_key:
                if key:
                    camera.waiting_for_key = False
                    dropping = False
                elif not feed.asked_key:
                    feed.asked_key = ask_key = True
            feed.dropping = dropping
            resize = (args.size_change_at is not None and not feed.resized
                      and now - feed.started >= args.size_change_at)
            if resize:
                feed.resized = True
        if ask_key:
            pad.push_event(GstVideo.video_event_new_upstream_force_key_unit(
                Gst.CLOCK_TIME_NONE, True, 0))
        if resize:
            GLib.idle_add(change_size, media)
        if args.keyframe_log and key and not dropping:
            say(f"keyframe {camera.name} {now:.3f}")
        return Gst.PadProbeReturn.OK

    # Probes only where an option needs them (the benchmark serves many
    # cameras with the keyframe log alone).
    if args.keyframe_log or args.stall_at is not None or args.size_change_at is not None:
        payloader.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, frame_in)

    def video_out(_pad, info):
        if args.silent or feed.dropping:
            return Gst.PadProbeReturn.DROP
        stamps = rtp_timestamps(info)
        with camera.lock:
            for stamp in stamps:
                if stamp != feed.last_timestamp:
                    feed.last_timestamp = stamp
                    camera.sent += 1
                    if camera.first_frame is None:
                        camera.first_frame = time.monotonic()
        return Gst.PadProbeReturn.OK

    def other_out(_pad, _info):
        # Audio goes and stops with the video.
        return Gst.PadProbeReturn.DROP if args.silent or feed.dropping else Gst.PadProbeReturn.OK

    def prepared(_media):
        # The sessions' output pads exist once the media is prepared; a
        # probe added now also sees the packet held for the preroll.
        pipeline = media.get_element().get_parent()
        found = pipeline.iterate_elements()
        while True:
            result, element = found.next()
            if result != Gst.IteratorResult.OK:
                break
            factory = element.get_factory()
            if factory is None or factory.get_name() != "rtpbin":
                continue
            for pad in element.srcpads:
                name = pad.get_name()
                if not name.startswith("send_rtp_src_"):
                    continue
                probe = video_out if name == "send_rtp_src_0" else other_out
                pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, probe)

    if args.count_log or args.silent or args.stall_at is not None:
        media.connect("prepared", prepared)


def change_size(media):
    """On the main loop: doubles the picture size of `media`."""
    size = media.get_element().get_by_name("size")
    if size is not None:
        structure = size.get_property("caps").get_structure(0)
        width = structure.get_value("width") * 2
        height = structure.get_value("height") * 2
        size.set_property("caps", Gst.Caps.from_string(f"video/x-raw,width={width},height={height}"))
    return False


def drop_later(server, client, seconds):
    """Closes `client`'s connection `seconds` after it was made, then removes
    its sessions from the pool, so that its media stop unless others share
    them (a UDP session would otherwise go on sending)."""
    def drop():
        sessions = client.session_filter(lambda _client, _session: GstRtspServer.RTSPFilterResult.REF)
        client.close()
        GLib.idle_add(remove, sessions)
        return False

    def remove(sessions):
        pool = server.get_session_pool()
        for session in sessions:
            pool.remove(session)
        return False

    GLib.timeout_add(int(seconds * 1000), drop)


def log_counts(cameras, every_name):
    for camera in cameras:
        with camera.lock:
            sent = camera.sent
            changed = sent != camera.logged
            camera.logged = sent
        if changed or every_name:
            say(f"sent {camera.name} {sent}")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--gop", type=int, default=25, help="frames from one keyframe to the next")
    parser.add_argument("--file", help="an MP4 file with H.264 video, served instead of the test pattern")
    parser.add_argument("--codec", choices=("h264", "h265"), default="h264")
    parser.add_argument("--bframes", type=int, default=0, help="B-frames between reference pictures")
    parser.add_argument("--slices", type=int, default=0, help="H.264: slices per picture")
    parser.add_argument("--audio", choices=("aac",), help="an audio track beside the video")
    parser.add_argument("--size-change-at", type=float, help="seconds into a session: the size doubles")
    parser.add_argument("--stall-at", type=float, help="seconds after the first frame: nothing is sent")
    parser.add_argument("--stall-for", type=float, default=0, help="seconds the stall lasts")
    parser.add_argument("--drop-every", type=float, help="seconds after which a connection is closed")
    parser.add_argument("--silent", action="store_true", help="answer RTSP, never send media")
    parser.add_argument("--keyframe-log", action="store_true",
                        help='print "keyframe NAME SECONDS" for each keyframe sent')
    parser.add_argument("--count-log", action="store_true",
                        help='print "sent NAME FRAMES", the frames sent so far')
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    if args.slices and args.codec != "h264":
        parser.error("--slices is for H.264")
    if args.slices and args.bframes:
        parser.error("--slices and --bframes do not go together")
    if args.file and (args.codec != "h264" or args.bframes or args.slices
                      or args.size_change_at is not None):
        parser.error("--file serves the file as it is (with --audio aac, also its AAC track)")
    if (args.stall_at is None) != (args.stall_for <= 0):
        parser.error("--stall-at and --stall-for go together")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    cameras = []
    for number, name in enumerate(args.names):
        camera = Camera(name, args)
        cameras.append(camera)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch_line(args, number))
        factory.set_shared(True)
        factory.connect("media-configure", configure, camera)
        mounts.add_factory("/" + name, factory)
    if args.drop_every:
        server.connect("client-connected", lambda s, client: drop_later(s, client, args.drop_every))
    if server.attach(None) == 0:
        print("rtsp_server.py: cannot listen", file=sys.stderr)
        return 1
    port = server.get_bound_port()
    for name in args.names:
        say(f"ready rtsp://127.0.0.1:{port}/{name}")
    if args.count_log:
        GLib.timeout_add(1000, log_counts, cameras, False)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    if args.count_log:
        log_counts(cameras, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A small RTSP server for trying and testing the video plugins: serves
synthetic cameras (GStreamer's test pattern, H.264) or an H.264 file in
real time (a session ends with the file), each under
rtsp://127.0.0.1:PORT/NAME.

   rtsp_server.py [--port PORT] [--size WxH] [--fps N] [--file FILE.mp4]
                  [--keyframe-log] NAME...

PORT 0 (the default) takes a free port. When the server listens it prints
one line per camera, "ready rtsp://127.0.0.1:PORT/NAME", each with its
newline in a single write, and flushes; it runs until SIGTERM or SIGINT. With --keyframe-log it also prints
"keyframe NAME SECONDS" for each keyframe it sends on NAME, SECONDS being
CLOCK_MONOTONIC when the keyframe enters the payloader (within a tenth of a
second of reaching the client), so that a client can be checked for lost
keyframes. Needs Debian's python3-gi,
gir1.2-gst-rtsp-server-1.0, gstreamer1.0-plugins-good and -ugly (x264)."""
import argparse
import signal
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


_log_lock = threading.Lock()


def say(line):
    """Writes one whole line to standard output in one write, and flushes:
    print() writes the text and its newline separately, so a reader could
    see the text before its end."""
    with _log_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def log_keyframes(_factory, media, name):
    """Adds a probe to the payloader of a newly built media of `name` that
    prints one line per keyframe; it runs on GStreamer's streaming thread."""
    def probe(_pad, info):
        buffer = info.get_buffer()
        if buffer is not None and not buffer.has_flags(Gst.BufferFlags.DELTA_UNIT):
            say(f"keyframe {name} {time.monotonic():.3f}")
        return Gst.PadProbeReturn.OK

    payloader = media.get_element().get_by_name("pay0")
    payloader.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--gop", type=int, default=25, help="frames from one keyframe to the next")
    parser.add_argument("--file", help="an MP4 file with H.264 video, served instead of the test pattern")
    parser.add_argument("--keyframe-log", action="store_true",
                        help='print "keyframe NAME SECONDS" for each keyframe sent')
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    for number, name in enumerate(args.names):
        if args.file:
            # Real time from the file's timestamps; the session ends at its end.
            launch = (f"( filesrc location={args.file} ! qtdemux ! h264parse config-interval=-1 "
                      f"! rtph264pay name=pay0 pt=96 )")
        else:
            launch = (f"( videotestsrc is-live=true pattern={number % 20} "
                      f"! video/x-raw,width={width},height={height},framerate={args.fps}/1 "
                      f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
                      f"! video/x-h264,profile=baseline ! h264parse config-interval=-1 "
                      f"! rtph264pay name=pay0 pt=96 )")
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
        if args.keyframe_log:
            factory.connect("media-configure", log_keyframes, name)
        mounts.add_factory("/" + name, factory)
    if server.attach(None) == 0:
        print("rtsp_server.py: cannot listen", file=sys.stderr)
        return 1
    port = server.get_bound_port()
    for name in args.names:
        say(f"ready rtsp://127.0.0.1:{port}/{name}")
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

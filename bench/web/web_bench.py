#!/usr/bin/python3
"""web_bench.py - what the web plugin's live view costs and how it keeps
up: the real core (run by dvr-parent-sim) with two copies of camera.so and
web.so, real RTSP cameras (tools/rtsp-server/rtsp_server.py), headless
WebSocket viewers (ws_viewers.py) and headless chromium
(tests/browser/web_check.mjs), all in one run of about two and a half
minutes.

   web_bench.py [--build DIR] [--window 30] [--stall 30] [--viewers 16]
                [--latency-seconds 10] [--stream FILE.mp4] [--perf]
                [--no-pin] [--keep] [--core PATH] [--sim PATH]
                [--camera-plugin PATH] [--web-plugin PATH]

The cameras: cam1, a 1080p25 H.264 file of about 4 Mbit/s (made once with
ffmpeg, kept in BUILD/stream/) served as it is by rtsp_server.py --file
and read over RTSP/TCP; cam2, rtsp_server.py's synthetic 640x360 H.264
camera, as the run command's (scripts/run.sh).

In order:
1. idle: the core with both cameras and web.so and no viewer, for
   --window seconds: its CPU (utime + stime of every thread) and its
   resident memory, sampled every second;
2. viewers: --viewers WebSocket clients of /live/cam1, and one ffmpeg
   recording of the same file over RTSP/TCP (-c copy -f mp4), for the
   same window after a settling time: the core's CPU minus idle's is what
   the viewers cost the plugin; against the ffmpeg process's CPU over the
   same window; the memory per viewer; every fragment each viewer gets;
3. stall: one more viewer of cam1 with a 4 KiB receive buffer reads its
   init segment, then nothing for --stall seconds, then reads again; the
   web object of /api/state every second; the other viewers' arrival gaps;
   what the stuck viewer gets when it reads again (a skip, a keyframe, and
   fragments that decode);
4. latency: web_check.mjs --latency-seconds on cam2 in headless chromium:
   the age of each frame shown, from the wall clock of its unit.

Each group of processes runs on CPUs of its own when there are 9 or more
to choose from (os.sched_getaffinity: run it under taskset to choose them):
the core, the WebSocket clients, ffmpeg, the RTSP servers, chromium.
Prints a markdown table of the targets, then the raw figures; the whole
result goes to BUILD/web-runs/results.json.

Exit status 0 when every phase ran and every correctness check held (every
fragment reached every steady viewer, no skip for them, the stuck viewer
skipped to a keyframe and what followed decodes), whether or not a
performance target was met; 1 otherwise."""
import argparse
import fcntl
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
RTSP_SERVER = REPO / "tools" / "rtsp-server" / "rtsp_server.py"
WEB_CHECK = REPO / "tests" / "browser" / "web_check.mjs"
VIEWERS = HERE / "ws_viewers.py"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

FPS = 25
FRAME_US = 1_000_000 // FPS
STREAM_SECONDS = 180        # cam1's one session must last the whole run
CAM1_ID, CAM2_ID = 0x00A10000, 0x00A20000

# Targets.
LATENCY_P50_MS = 500
LATENCY_P95_MS = 1000
MEMORY_PER_VIEWER_MIB = 1.0  # beyond what waits in its queue
GAP_SECONDS = 0.2            # the steady viewers, while one is stuck

# Bounded waits, generous for a loaded machine.
SERVER_READY_TIMEOUT = 60
CORE_START_TIMEOUT = 30
SERVING_TIMEOUT = 30
LIVE_TIMEOUT = 60
VIEWERS_INIT_TIMEOUT = 30
STOP_TIMEOUT = 60
SETTLE_SECONDS = 5           # after the viewers and ffmpeg start, before the window
AFTER_RESUME_SECONDS = 6     # the stuck viewer reads this long once it reads again
DECODE_TIMEOUT = 300


def note(text):
    print(f"web_bench: {text}", file=sys.stderr, flush=True)


class Failure(Exception):
    """A phase could not be done (a program missing or failing, a timeout)."""


# --- /proc -------------------------------------------------------------------

def cpu_seconds(pid):
    """utime + stime of the process `pid` (all its threads), None when gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_runtime(pid):
    """{tid: (name, seconds on a CPU, user s, system s)} of the threads `pid`
    has now: the time from /proc/PID/task/TID/schedstat (nanoseconds: the
    ticks of stat are 10 ms, too coarse for a cost of a fraction of a
    percent), the name and the user/system split (ticks) from its stat."""
    out = {}
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return out
    for task in tasks:
        try:
            runtime = int((task / "schedstat").read_text().split()[0]) / 1e9
            text = (task / "stat").read_text()
        except (OSError, ValueError, IndexError):
            continue
        fields = text[text.rfind(")") + 2:].split()
        out[int(task.name)] = (text[text.find("(") + 1:text.rfind(")")], runtime,
                               int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK)
    return out


def runtime_seconds(pid):
    """The time on a CPU of every thread `pid` has now, in seconds (None
    when it is gone)."""
    threads = thread_runtime(pid)
    return sum(t[1] for t in threads.values()) if threads else None


def rss_bytes(pid):
    try:
        return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE_SIZE
    except (OSError, IndexError, ValueError):
        return None


def stop_process(process, sig=signal.SIGTERM, timeout=15):
    if process is None or process.poll() is not None:
        return
    try:
        process.send_signal(sig)
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def pinned(cpus, command):
    return (["taskset", "-c", cpus] if cpus else []) + command


class Lines:
    """A process's output read on a thread of its own, whole lines only
    (the last one counts once its newline is there); copied to `log`."""

    def __init__(self, stream, log=None):
        self.lines, self.cond, self.log, self.ended = [], threading.Condition(), log, False
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            if not line.endswith("\n"):
                break  # the stream ended inside a line
            if self.log:
                self.log.write(line)
                self.log.flush()
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, test, timeout):
        """The first line for which test(line) holds; None at the deadline
        or when the stream ended without one."""
        deadline = time.monotonic() + timeout
        index = 0
        with self.cond:
            while True:
                while index < len(self.lines):
                    if test(self.lines[index]):
                        return self.lines[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return None
                self.cond.wait(min(left, 0.5))

    def all(self):
        with self.cond:
            return list(self.lines)


# --- the stream and the servers ------------------------------------------------

def make_stream(folder):
    """cam1's file, made once: 1080p25 H.264 at 4 Mbit/s constant (testsrc2
    with noise; x264's CBR with filler, as a camera set to 4 Mbit/s sends),
    a keyframe every 2 s."""
    path = folder / f"stream-1080p25-4Mcbr-{STREAM_SECONDS}s.mp4"
    if path.exists():
        return path
    folder.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.mp4")
    note(f"making the 1080p stream {path} (once; about half a minute)")
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={FPS},noise=alls=20:allf=t",
               "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M",
               "-bufsize", "2M", "-x264-params", "nal-hrd=cbr",
               "-g", str(2 * FPS), "-keyint_min", str(2 * FPS), "-sc_threshold", "0", "-pix_fmt", "yuv420p",
               "-t", str(STREAM_SECONDS), "-movflags", "+faststart", str(partial)]
    try:
        subprocess.run(command, check=True, timeout=1200)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        partial.unlink(missing_ok=True)
        raise Failure(f"making the stream failed: {error}")
    partial.rename(path)
    return path


def probe(path, entries, stream="v:0"):
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries,
                             "-of", "json", str(path)], capture_output=True, text=True, timeout=120)
    return json.loads(result.stdout or "{}")


class RtspServer:
    """rtsp_server.py with `options`, serving `names`; urls: name -> URL."""

    def __init__(self, options, names, log_path, cpus):
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(pinned(cpus, ["/usr/bin/python3", str(RTSP_SERVER), *options, *names]),
                                        stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                        text=True)
        self.lines = Lines(self.process.stdout, self.log)
        self.urls = {}
        for name in names:
            line = self.lines.wait_for(lambda l, n=name: l.startswith("ready ") and l.endswith("/" + n),
                                       SERVER_READY_TIMEOUT)
            if line is None:
                self.stop()
                raise Failure(f"the RTSP server did not start (its log: {log_path})")
            self.urls[name] = line.split()[1]

    def stop(self):
        stop_process(self.process)
        self.log.close()


# --- the core --------------------------------------------------------------------

class Core:
    """dvr-parent-sim running the core with `plugins` in `work`; its
    console (the core's log) in core.log."""

    def __init__(self, args, folder, plugins, work, cpus):
        self.log_path = folder / "core.log"
        self.notes_path = folder / "sim.log"
        self.console = open(self.log_path, "w")
        self.notes = open(self.notes_path, "w")
        self.process = subprocess.Popen(
            pinned(cpus, [str(args.sim), "--core", str(args.core), "--plugins", str(plugins), "--workdir", str(work)]),
            stdin=subprocess.PIPE, stdout=self.console, stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stderr, self.notes)
        line = self.lines.wait_for(lambda l: "core started, pid " in l, CORE_START_TIMEOUT)
        if line is None:
            self.stop()
            raise Failure(f"the core did not start (see {self.notes_path})")
        self.pid = int(line.split("core started, pid ", 1)[1].split(",")[0])
        self.port = self._serving()

    def _serving(self):
        deadline = time.monotonic() + SERVING_TIMEOUT
        pattern = re.compile(r"web: serving http://127\.0\.0\.1:(\d+)/")
        while time.monotonic() < deadline:
            text = self.log_path.read_text(errors="replace")
            whole = text[:text.rfind("\n") + 1]
            found = pattern.search(whole)
            if found:
                return int(found.group(1))
            if "web.so: not opened" in whole or self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise Failure(f"web.so did not say where it serves (see {self.log_path})")

    def alive(self):
        return self.process.poll() is None and cpu_seconds(self.pid) is not None

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("stop\n")
                self.process.stdin.flush()
                self.process.stdin.close()
                self.process.wait(timeout=STOP_TIMEOUT)
            except (OSError, subprocess.TimeoutExpired):
                note("the core did not stop on the stop command: SIGTERM")
                stop_process(self.process, timeout=20)
        self.lines.thread.join(timeout=5)
        self.console.close()
        self.notes.close()
        return self.process.returncode


def get_json(port, path, timeout=10):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as answer:
        return json.loads(answer.read())


def wait_live(port, cameras):
    deadline = time.monotonic() + LIVE_TIMEOUT
    while time.monotonic() < deadline:
        try:
            listed = {c["name"]: c for c in get_json(port, "/api/cameras")["cameras"]}
            if all(listed.get(name, {}).get("live") for name in cameras):
                return listed
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.25)
    raise Failure(f"the cameras {', '.join(cameras)} were not live within {LIVE_TIMEOUT} s")


class Sampler:
    """Every second, on a thread of its own: the core's resident memory and
    /api/state's web object."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.samples = []  # (monotonic, rss bytes, web object or None)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            at = time.monotonic()
            rss = rss_bytes(self.pid)
            try:
                web = get_json(self.port, "/api/state", timeout=5).get("web")
            except (OSError, ValueError):
                web = None
            with self.lock:
                self.samples.append((at, rss, web))
            if self.done.wait(max(0.0, at + 1.0 - time.monotonic())):
                return

    def between(self, start, end):
        with self.lock:
            return [s for s in self.samples if start <= s[0] <= end]

    def stop(self):
        self.done.set()
        self.thread.join(timeout=10)


class Viewers:
    """ws_viewers.py: `count` viewers of `camera`."""

    def __init__(self, port, camera, count, folder, name, cpus, extra=()):
        self.out = folder / f"{name}.json"
        self.log = open(folder / f"{name}.log", "w")
        self.process = subprocess.Popen(
            pinned(cpus, ["/usr/bin/python3", str(VIEWERS), "--port", str(port), "--camera", camera,
                          "--viewers", str(count), "--out", str(self.out), *extra]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.lines = Lines(self.process.stdout, self.log)
        self.pid = self.process.pid

    def wait_line(self, word, timeout):
        line = self.lines.wait_for(lambda l: l.startswith(word + " ") or l.startswith("error "), timeout)
        if line is None or line.startswith("error "):
            raise Failure(f"viewers: no '{word}' line within {timeout} s: {line or self.lines.all()[-3:]}")
        return line

    def stop(self):
        """Ends them and returns their result (None when there is none)."""
        if self.process.poll() is None:
            try:
                self.process.stdin.write("stop\n")
                self.process.stdin.flush()
                self.process.stdin.close()
                self.process.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                stop_process(self.process)
        self.lines.thread.join(timeout=5)
        self.log.close()
        try:
            return json.loads(self.out.read_text())["viewers"]
        except (OSError, ValueError, KeyError):
            return None


# --- figures ---------------------------------------------------------------------

def percentile(values, fraction):
    if not values:
        return math.nan
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(fraction * len(ordered)) - 1))]


def window(seconds, core, others, alive):
    """CPU of the core (and per thread) and of `others` {label: pid} over
    `seconds` from now, from schedstat (and from stat's ticks, "_ticks");
    raises Failure when alive() stops holding."""
    pids = {"core": core, **others}
    start = time.monotonic()
    threads0 = thread_runtime(core)
    before = {label: (runtime_seconds(pid), cpu_seconds(pid)) for label, pid in pids.items()}
    end = start + seconds
    while time.monotonic() < end:
        if not alive():
            raise Failure("a process ended during the window")
        time.sleep(min(0.2, max(0.0, end - time.monotonic())))
    stop = time.monotonic()
    after = {label: (runtime_seconds(pid), cpu_seconds(pid)) for label, pid in pids.items()}
    threads1 = thread_runtime(core)
    per_thread = {}
    for tid, now in threads1.items():
        then = threads0.get(tid, (now[0], 0.0, 0.0, 0.0))
        per_thread[tid] = (now[0], now[1] - then[1], now[2] - then[2], now[3] - then[3])
    spent = {label: (after[label][0] or 0.0) - (before[label][0] or 0.0) for label in pids}
    ticks = {label + "_ticks": (after[label][1] or 0.0) - (before[label][1] or 0.0) for label in pids}
    return {"start": start, "stop": stop, "seconds": stop - start, "core": spent.pop("core"), "threads": per_thread,
            "others": spent, "ticks": ticks}


def profile(args, runs, pid, watched):
    """perf record -g of the core for one more window with the viewers; the
    top of perf report: by thread and library, then the thread that grew
    most with the viewers (the web plugin's worker) by library and by
    function with what it calls. Percentages are of all the core's samples."""
    note(f"perf: the core with the viewers, {args.window:g} s more")
    data = runs / "perf.data"
    subprocess.run(["perf", "record", "-g", "-F", "4999", "-p", str(pid), "-o", str(data), "--",
                    "sleep", str(args.window)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=args.window + 60)
    worker = max(watched["threads"], key=lambda tid: watched["threads"][tid][1])

    def report(*options):
        text = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "-g", "none", *options],
                              capture_output=True, text=True, timeout=300).stdout
        return [l for l in text.splitlines() if l.strip() and not l.startswith("#")]

    threads = report("--no-children", "--sort", "pid", "--percent-limit", "1")
    libraries = report("--no-children", "--sort", "pid,dso", "--percent-limit", "0.2")
    calls = report("--children", "--tid", str(worker), "--sort", "sym", "--percent-limit", "1.5")
    share = lambda lines, word: next((float(l.split("%")[0]) for l in lines if l.rstrip().endswith(word)), 0.0)
    mine = share(threads, f" {worker}:dvrcore")
    # Stacks unwound through code without frame pointers can count a
    # function more than once a sample: entries above the thread's own
    # share say nothing.
    calls = [l for l in calls if float(l.split("%")[0]) <= mine]
    split = {}  # the worker's samples by library, in percent of its own
    for line in libraries:
        words = line.split()
        if mine and len(words) >= 3 and words[1] == f"{worker}:dvrcore":
            split[words[-1]] = 100 * float(words[0].rstrip("%")) / mine
    return {"worker": worker, "worker_share": mine, "libraries": split,
            "send_share": 100 * share(calls, "] tcp_sendmsg") / mine if mine else 0.0,
            "receive_share": 100 * share(calls, "] net_rx_action") / mine if mine else 0.0,
            "lines": ["by thread:"] + threads[:10] + ["by thread and library:"] + libraries[:16] +
                     [f"thread {worker}, by function with what it calls (children, self):"] + calls[:30]}


def viewer_figures(viewer, start, end):
    """What one viewer got between the monotonic times start and end."""
    mono, clock, pts = viewer["mono"], viewer["clock"], viewer["pts"]
    inside = [i for i, t in enumerate(mono) if start <= t <= end]
    arrival_gaps = [mono[i] - mono[i - 1] for i in inside if i > 0 and mono[i - 1] >= start]
    clock_gaps = [(clock[i] - clock[i - 1]) / 1e6 for i in inside if i > 0 and mono[i - 1] >= start]
    lag = [(viewer["wall"][i] * 1e6 - clock[i]) / 1e3 for i in inside]  # ms
    return {"fragments": len(inside), "rate": len(inside) / (end - start) if end > start else math.nan,
            "max_arrival_gap": max(arrival_gaps, default=math.nan),
            "max_clock_gap": max(clock_gaps, default=math.nan),
            "lag_p50_ms": percentile(lag, 0.5), "lag_p99_ms": percentile(lag, 0.99),
            "lag_max_ms": max(lag, default=math.nan)}


def missing_frames(pts):
    """Pictures missing between a viewer's first and last fragment: the
    presentation times, sorted (B-frames come out of order), must be one
    frame apart; the last few are left out (their B-frames may not have
    come yet)."""
    ordered = sorted(pts)[:-4]
    return sum(max(0, round((b - a) / FRAME_US) - 1) for a, b in zip(ordered, ordered[1:]))


def skips_of(viewer):
    return [(at, index, text) for at, index, text in viewer["texts"] if '"type":"skip"' in text]


def decode_errors(path):
    """What `ffmpeg -v error -i path -f null -` prints ('' when nothing)."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "null", "-"],
                            capture_output=True, text=True, timeout=DECODE_TIMEOUT)
    return (result.stdout + result.stderr).strip() or ("" if result.returncode == 0 else f"exit {result.returncode}")


def first_frame(path):
    """key_frame and pict_type of the first picture decoded from `path`."""
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                             "-show_entries", "frame=key_frame,pict_type", "-of", "json", str(path)],
                            capture_output=True, text=True, timeout=120)
    frames = json.loads(result.stdout or "{}").get("frames") or [{}]
    return frames[0]


def frame_count(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                             "stream=nb_read_packets", "-of", "csv=p=0", str(path)],
                            capture_output=True, text=True, timeout=120)
    text = result.stdout.strip()
    return int(text) if text.isdigit() else 0


def mib(value):
    return f"{value / 1048576:.2f} MiB"


def cpu_share(seconds, window_seconds):
    return f"{seconds:.3f} s = {100 * seconds / window_seconds:.2f}% of a CPU"


def cpu_plan(no_pin):
    """CPUs for the core, the clients, ffmpeg, the RTSP servers and chromium,
    from the ones this process may use; Nones when there are too few."""
    cpus = sorted(os.sched_getaffinity(0))
    if no_pin or len(cpus) < 9:
        return {k: None for k in ("core", "clients", "ffmpeg", "servers", "browser")}
    text = lambda group: ",".join(str(c) for c in group)
    return {"core": text(cpus[0:3]), "clients": text(cpus[3:5]), "ffmpeg": text(cpus[5:6]),
            "servers": text(cpus[6:8]), "browser": text(cpus[8:])}


# --- the run -----------------------------------------------------------------------

def run(args, runs, plan, results):
    stream = args.stream.resolve() if args.stream else make_stream(args.build / "stream")
    info = probe(stream, "stream=width,height,avg_frame_rate,bit_rate,codec_name")["streams"][0]
    results["stream"] = {"file": str(stream), **info}
    # cam1's session, from the core's start to the stuck viewer's end (the
    # latency phase needs only cam2).
    needed = 25 + args.window * (3 if args.perf else 2) + SETTLE_SECONDS + args.stall + AFTER_RESUME_SECONDS
    length = float(probe(stream, "format=duration").get("format", {}).get("duration") or 0)
    if length < needed:
        raise Failure(f"{stream} lasts {length:.0f} s: this run needs {needed:.0f} s of one session")

    work, plugins = runs / "work", runs / "plugins"
    work.mkdir()
    plugins.mkdir()
    cleanup = []  # what to stop, last first
    try:
        synthetic = RtspServer([], ["cam2"], runs / "rtsp-synthetic.log", plan["servers"])
        cleanup.append(synthetic.stop)
        served = RtspServer(["--file", str(stream)], ["cam1", "rec"], runs / "rtsp-file.log", plan["servers"])
        cleanup.append(served.stop)
        for name, camera_id, url in (("cam1", CAM1_ID, served.urls["cam1"]), ("cam2", CAM2_ID, synthetic.urls["cam2"])):
            (work / f"{name}.xml").write_text(f'<camera id="0x{camera_id:08X}" name="{name}" url="{url}" transport="tcp"/>\n')
            shutil.copy(args.camera_plugin, plugins / f"{name}.so")
        (work / "web.xml").write_text(f'<web port="0" root="{REPO / "plugins" / "web" / "www"}"/>\n')
        shutil.copy(args.web_plugin, plugins / "web.so")

        core = Core(args, runs, plugins, work, plan["core"])
        cleanup.append(lambda: results.__setitem__("core_exit", core.stop()))
        results["port"] = core.port
        note(f"the core runs (pid {core.pid}), web.so on port {core.port}; waiting for the cameras")
        wait_live(core.port, ["cam1", "cam2"])
        sampler = Sampler(core.pid, core.port)
        cleanup.append(sampler.stop)
        time.sleep(3)

        # 1. idle
        note(f"idle: no viewer, {args.window:g} s")
        idle = window(args.window, core.pid, {}, core.alive)
        results["idle"] = idle

        # 2. viewers and one ffmpeg recording
        note(f"viewers: {args.viewers} of cam1 and one ffmpeg recording; {SETTLE_SECONDS} s to settle, "
             f"then {args.window:g} s")
        steady = Viewers(core.port, "cam1", args.viewers, runs, "viewers", plan["clients"],
                         ["--keep", str(runs / "kept"), "--first", "1"])
        cleanup.append(lambda: results.__setitem__("steady_raw", steady.stop()))
        recording = runs / "ffmpeg-recording.mp4"
        ffmpeg_log = open(runs / "ffmpeg.log", "w")
        ffmpeg = subprocess.Popen(pinned(plan["ffmpeg"], [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-y",
            "-rtsp_transport", "tcp", "-i", served.urls["rec"], "-c", "copy", "-f", "mp4", str(recording)]),
            stdin=subprocess.DEVNULL, stdout=ffmpeg_log, stderr=ffmpeg_log)
        cleanup.append(lambda: (stop_process(ffmpeg, signal.SIGINT, 30), ffmpeg_log.close()))
        steady.wait_line("open", VIEWERS_INIT_TIMEOUT)
        steady.wait_line("init", VIEWERS_INIT_TIMEOUT)
        time.sleep(SETTLE_SECONDS)
        alive = lambda: core.alive() and ffmpeg.poll() is None and steady.process.poll() is None
        watched = window(args.window, core.pid, {"ffmpeg": ffmpeg.pid, "clients": steady.pid}, alive)
        results["viewers"] = watched
        stop_process(ffmpeg, signal.SIGINT, 30)  # it writes its moov and ends
        results["ffmpeg_exit"] = ffmpeg.returncode

        if args.perf:
            results["perf"] = profile(args, runs, core.pid, watched)

        # 3. one viewer stops reading
        note(f"stall: one more viewer stops reading for {args.stall:g} s")
        stuck = Viewers(core.port, "cam1", 1, runs, "stuck", plan["clients"],
                        ["--stall-after-init", str(args.stall), "--receive-buffer", "4096",
                         "--keep", str(runs / "kept-stuck")])
        cleanup.append(lambda: results.__setitem__("stuck_raw", stuck.stop()))
        stalled_at = float(stuck.wait_line("stalled", VIEWERS_INIT_TIMEOUT).split()[1])
        resumed_at = float(stuck.wait_line("resumed", args.stall + 30).split()[1])
        deadline = time.monotonic() + AFTER_RESUME_SECONDS
        while time.monotonic() < deadline:
            if not core.alive():
                raise Failure("the core ended during the stall")
            time.sleep(0.2)
        results["stall"] = {"stalled": stalled_at, "resumed": resumed_at, "end": time.monotonic()}
        results["stuck_raw"] = stuck.stop()
        results["steady_raw"] = steady.stop()
        results["web_state"] = get_json(core.port, "/api/state")

        # 4. latency in chromium
        note(f"latency: headless chromium on cam2 for {args.latency_seconds:g} s")
        check = subprocess.run(pinned(plan["browser"], [
            "node", str(WEB_CHECK), "--url", f"http://127.0.0.1:{core.port}", "--cameras", "cam2",
            "--seconds", "3", "--latency-seconds", str(args.latency_seconds)]),
            capture_output=True, text=True, timeout=args.latency_seconds + 240)
        (runs / "web_check.log").write_text(check.stdout + check.stderr)
        line = next((l for l in check.stdout.splitlines() if l.startswith("result ")), None)
        results["latency"] = json.loads(line[len("result "):]) if line else {"error": check.stdout[-2000:] + check.stderr[-2000:]}
        results["samples"] = sampler.between(0, math.inf)
    finally:
        for step in reversed(cleanup):
            try:
                step()
            except Exception as error:  # every process is stopped, whatever failed
                note(f"while stopping: {error}")
    return results


def analyse(args, runs, results):
    """Adds the figures and the checks; returns (table rows, raw lines, checks held)."""
    rows, raw, ok = [], [], True
    idle, watched = results["idle"], results["viewers"]
    samples = results["samples"]
    buffer_bytes = None

    # CPU
    scale = idle["seconds"] / watched["seconds"]
    web_cpu = watched["core"] - idle["core"] * (watched["seconds"] / idle["seconds"])
    ffmpeg_cpu = watched["others"]["ffmpeg"]
    w = watched["seconds"]
    rows.append((f"web.so CPU for {args.viewers} viewers of cam1 (core with them − core without, {w:.0f} s)",
                 cpu_share(web_cpu, w), f"< one ffmpeg recording: {cpu_share(ffmpeg_cpu, w)}",
                 web_cpu < ffmpeg_cpu))
    raw.append(f"core CPU: idle {idle['core']:.2f} s in {idle['seconds']:.1f} s, with {args.viewers} viewers "
               f"{watched['core']:.2f} s in {watched['seconds']:.1f} s (idle scaled by {1 / scale:.3f}); "
               f"ffmpeg -c copy -f mp4 recording {ffmpeg_cpu:.2f} s; the {args.viewers} clients (one process, "
               f"one thread) {watched['others']['clients']:.2f} s = "
               f"{100 * watched['others']['clients'] / w:.1f}% of one CPU (all from schedstat; from stat's 10 ms "
               f"ticks: core {idle['ticks']['core_ticks']:.2f} -> {watched['ticks']['core_ticks']:.2f} s, ffmpeg "
               f"{watched['ticks']['ffmpeg_ticks']:.2f} s)")
    recording = runs / "ffmpeg-recording.mp4"
    if recording.exists():
        raw.append(f"the ffmpeg recording: exit {results.get('ffmpeg_exit')}, {recording.stat().st_size / 1e6:.1f} MB, "
                   f"{frame_count(recording)} pictures (log: {runs / 'ffmpeg.log'})")
    names = {}
    for tid, (name, cpu, user, system) in watched["threads"].items():
        names[tid] = (name, idle["threads"].get(tid, (name, 0.0))[1], cpu, user, system)
    busiest = sorted(names.items(), key=lambda item: -(item[1][2] - item[1][1]))
    raw.append("core threads, CPU s idle -> with viewers [user/system ticks with viewers] (tid name): " + ", ".join(
        f"{tid} {name} {before:.3f}->{cpu:.3f} [{user:.2f}/{system:.2f}]"
        for tid, (name, before, cpu, user, system) in busiest if cpu > 0.005 or before > 0.005))
    cameras = lambda window_: sum(t[1] for t in window_["threads"].values() if t[0].startswith("dvrcam"))
    others = (watched["core"] - cameras(watched)) - (idle["core"] - cameras(idle)) * (watched["seconds"] / idle["seconds"])
    rows.append(("the same without the camera readers' threads (dvrcam:*, whose own change is noise: "
                 f"{cameras(watched) - cameras(idle):+.3f} s)", cpu_share(others, w),
                 f"< one ffmpeg recording: {cpu_share(ffmpeg_cpu, w)}", others < ffmpeg_cpu))
    results["web_worker_tid"] = busiest[0][0] if busiest else None
    perf = results.get("perf")
    if perf and perf["worker_share"] > 0:
        raw.append(f"perf: thread {perf['worker']} (the web plugin's worker) has {perf['worker_share']:.1f}% of the "
                   f"core's samples; of its own: tcp_sendmsg (the viewers' TCP sends, on loopback with the delivery "
                   f"into the viewers' sockets) {perf['send_share']:.0f}%" +
                   (f", the loopback's receive path within it (net_rx_action) {perf['receive_share']:.0f}%"
                    if perf["receive_share"] else "") + "; by library: " +
                   ", ".join(f"{name} {value:.0f}%" for name, value in
                             sorted(perf["libraries"].items(), key=lambda item: -item[1])))

    # memory
    idle_rss = [s[1] for s in samples if idle["start"] <= s[0] <= idle["stop"] and s[1]]
    view_samples = [s for s in samples if watched["start"] <= s[0] <= watched["stop"] and s[1] and s[2]]
    if idle_rss and view_samples:
        rss0 = statistics.median(idle_rss)
        rss1 = statistics.median(s[1] for s in view_samples)
        queued = statistics.median(s[2]["queuedBytes"] for s in view_samples)
        largest = max(s[2]["largestQueueBytes"] for s in view_samples)
        buffer_bytes = view_samples[0][2]["viewerBufferBytes"]
        growth = (rss1 - rss0) / args.viewers
        beyond = (rss1 - rss0 - queued) / args.viewers
        rows.append((f"memory per viewer: (RSS growth − bytes queued) / {args.viewers}", mib(beyond),
                     f"≤ {MEMORY_PER_VIEWER_MIB:g} MiB beyond its queue (viewerBufferBytes {mib(buffer_bytes)})",
                     beyond <= MEMORY_PER_VIEWER_MIB * 1048576))
        raw.append(f"core RSS: without viewers {mib(rss0)} (median of {len(idle_rss)} samples), with "
                   f"{args.viewers} {mib(rss1)} ({len(view_samples)} samples): {mib(growth)} per viewer; "
                   f"queued for all viewers {queued / 1024:.0f} KiB (median), largest queue of one "
                   f"{largest / 1024:.0f} KiB (highest sample)")
    else:
        rows.append(("memory per viewer", "no samples", "", False))
        ok = False

    # every fragment to every steady viewer
    steady = results.get("steady_raw") or []
    if len(steady) != args.viewers:
        raise Failure(f"the steady viewers' result has {len(steady)} viewers")
    per = [viewer_figures(v, watched["start"], watched["stop"]) for v in steady]
    missing = [missing_frames(v["pts"]) for v in steady]
    skipped = [len(skips_of(v)) for v in steady]
    errors = [v["error"] or v["closed"] for v in steady if v["error"] or (v["closed"] and "1000" not in v["closed"])]
    rates = [p["rate"] for p in per]
    whole = not any(missing) and not any(skipped) and not errors and min(rates) >= FPS - 1
    ok &= whole
    rows.append((f"fragments per viewer, {args.viewers} viewers ({w:.0f} s window)",
                 f"{min(rates):.2f}-{max(rates):.2f}/s; missing {sum(missing)}, skips {sum(skipped)}",
                 f"{FPS}/s each, none missing, no skip", whole))
    lag50 = statistics.median(p["lag_p50_ms"] for p in per)
    raw.append(f"steady viewers over the window: fragments {min(p['fragments'] for p in per)}-"
               f"{max(p['fragments'] for p in per)}, largest arrival gap {max(p['max_arrival_gap'] for p in per):.3f} s, "
               f"largest unit wall clock gap {max(p['max_clock_gap'] for p in per):.3f} s, arrival − unit wall "
               f"clock p50 {lag50:.0f} ms, p99 {max(p['lag_p99_ms'] for p in per):.0f} ms (the worst viewer), "
               f"all fragments over their life: {sum(len(v['mono']) for v in steady)}, missing pictures {missing}, "
               f"skips {skipped}" + (f", errors {errors}" if errors else ""))
    kept = runs / "kept" / "viewer1.mp4"
    if kept.exists():
        said = decode_errors(kept)
        frames = frame_count(kept)
        ok &= said == "" and frames == len(steady[0]["mono"])
        raw.append(f"viewer 1's init + all its {len(steady[0]['mono'])} fragments: {frames} pictures, ffmpeg -v error "
                   f"says {said[:300] or 'nothing'}")

    # the stall
    stall = results["stall"]
    stuck = (results.get("stuck_raw") or [None])[0]
    stall_samples = [s for s in samples if stall["stalled"] <= s[0] <= stall["resumed"] and s[2]]
    largest = max((s[2]["largestQueueBytes"] for s in stall_samples), default=math.nan)
    if buffer_bytes is None and stall_samples:
        buffer_bytes = stall_samples[0][2]["viewerBufferBytes"]
    held = bool(stall_samples) and buffer_bytes is not None and largest <= buffer_bytes
    rows.append((f"stuck viewer's queue, sampled every 1 s for {stall['resumed'] - stall['stalled']:.0f} s",
                 f"largest {largest / 1024:.0f} KiB ({len(stall_samples)} samples)",
                 f"≤ viewerBufferBytes {buffer_bytes / 1024 if buffer_bytes else math.nan:.0f} KiB", held))
    raw.append("largestQueueBytes every second of the stall (KiB): " +
               " ".join(f"{s[2]['largestQueueBytes'] // 1024}" for s in stall_samples))
    others = [viewer_figures(v, stall["stalled"], stall["end"]) for v in steady]
    arrival = max(p["max_arrival_gap"] for p in others)
    clock = max(p["max_clock_gap"] for p in others)
    rows.append((f"the other {args.viewers} viewers while it is stuck: largest gap between fragments",
                 f"arrival {arrival:.3f} s, unit wall clock {clock:.3f} s", f"≤ {GAP_SECONDS} s both",
                 arrival <= GAP_SECONDS and clock <= GAP_SECONDS))
    raw.append(f"the other viewers from the stall to the end ({stall['end'] - stall['stalled']:.1f} s): fragments "
               f"{min(p['fragments'] for p in others)}-{max(p['fragments'] for p in others)}, rate "
               f"{min(p['rate'] for p in others):.2f}-{max(p['rate'] for p in others):.2f}/s, arrival − wall clock "
               f"p99 {max(p['lag_p99_ms'] for p in others):.0f} ms")

    if stuck is None:
        raise Failure("the stuck viewer left no result")
    after = [(at, index, text) for at, index, text in skips_of(stuck) if at >= stall["resumed"]]
    resumed = [i for i, t in enumerate(stuck["mono"]) if t >= stall["resumed"]]
    from_skip = runs / "kept-stuck" / "viewer1-from-skip.mp4"
    skip_ok, detail = False, "no skip message after it read again"
    if after and from_skip.exists():
        index = after[0][1]
        frame = first_frame(from_skip)
        said = decode_errors(from_skip)
        frames = frame_count(from_skip)
        got = len(stuck["mono"]) - index
        skip_ok = frame.get("key_frame") == 1 and said == "" and got >= FPS and frames == got
        detail = (f"{after[0][2]} after {index - resumed[0] if resumed else '?'} buffered fragments; then "
                  f"{'a keyframe' if frame.get('key_frame') == 1 else 'NOT a keyframe'} ({frame.get('pict_type')}); "
                  f"init + {got} fragments from there: {frames} pictures, ffmpeg -v error says "
                  f"{said[:300] or 'nothing'}")
    ok &= skip_ok
    rows.append(("stuck viewer when it reads again", "skip, keyframe, decodes" if skip_ok else "NO",
                 '{"type":"skip"}, then a keyframe; init + the rest decode silently', skip_ok))
    raw.append(f"stuck viewer: {len(stuck['mono'])} fragments in all, {len(skips_of(stuck))} skip messages; {detail}")
    if results.get("web_state"):
        web = results["web_state"].get("web", {})
        raw.append("web counters at the end: " + ", ".join(f"{k}={v}" for k, v in web.items()))
        for entry in results["web_state"].get("statistics", []):
            if entry.get("name") == "web.so":
                raw.append("web.so statistics: " + ", ".join(f"{k}={v}" for k, v in entry.items()))

    # latency
    latency = results.get("latency", {})
    measured = (latency.get("cameras", {}).get("cam2") or {}).get("latencyMs")
    if measured:
        rows.append(("latency, unit wall clock → frame shown in chromium, cam2 (640x360 synthetic)",
                     f"p50 {measured['p50']:.0f} ms", f"≤ {LATENCY_P50_MS} ms", measured["p50"] <= LATENCY_P50_MS))
        rows.append(("", f"p95 {measured['p95']:.0f} ms ({measured['samples']} frames)", f"≤ {LATENCY_P95_MS} ms",
                     measured["p95"] <= LATENCY_P95_MS))
    else:
        rows.append(("latency in chromium", "not measured", "", False))
        ok = False
        raw.append(f"web_check: {json.dumps(latency)[:2000]} (see {runs / 'web_check.log'})")
    return rows, raw, ok


def table(rows):
    out = ["| measure | measured | target | met |", "|---|---|---|---|"]
    for what, value, target, met in rows:
        out.append(f"| {what} | {value} | {target} | {'yes' if met else '**no**'} |")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="The web plugin's benchmark: latency in chromium, 16 viewers "
                                                 "of a 1080p camera against one ffmpeg recording, a stuck viewer.")
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench-web",
                        help="the build with the core, the simulator and the plugins; the stream and the runs "
                             "go there too (default build/bench-web)")
    parser.add_argument("--core", type=Path)
    parser.add_argument("--sim", type=Path)
    parser.add_argument("--camera-plugin", type=Path)
    parser.add_argument("--web-plugin", type=Path)
    parser.add_argument("--window", type=float, default=30, help="seconds of each CPU window (default 30)")
    parser.add_argument("--stall", type=float, default=30, help="seconds the stuck viewer reads nothing (default 30)")
    parser.add_argument("--viewers", type=int, default=16, help="steady viewers of cam1 (default 16)")
    parser.add_argument("--latency-seconds", type=float, default=10, help="chromium's latency window (default 10)")
    parser.add_argument("--stream", type=Path, help=f"cam1's H.264 MP4 (25 fps; lasting {STREAM_SECONDS} s or so)")
    parser.add_argument("--perf", action="store_true", help="perf record -g the core with the viewers, one more window")
    parser.add_argument("--no-pin", action="store_true", help="run every process on any CPU")
    parser.add_argument("--keep", action="store_true", help="keep the viewers' files and the recording")
    args = parser.parse_args()
    if args.window < 5 or args.stall < 15 or not 1 <= args.viewers <= 30 or args.latency_seconds < 2:
        parser.error("--window 5 s or more, --stall 15 s or more (the queue must fill), --viewers 1 to 30, --latency-seconds 2 or more")
    args.build = args.build.resolve()
    args.core = (args.core or args.build / "dvrcore").resolve()
    args.sim = (args.sim or args.build / "tools" / "parent-sim" / "dvr-parent-sim").resolve()
    args.camera_plugin = (args.camera_plugin or args.build / "plugins" / "camera" / "camera.so").resolve()
    args.web_plugin = (args.web_plugin or args.build / "plugins" / "web" / "web.so").resolve()
    for path in (args.core, args.sim, args.camera_plugin, args.web_plugin):
        if not path.is_file():
            note(f"{path} is missing (scripts/bench.sh --web builds it)")
            return 1
    for program in ("ffmpeg", "ffprobe", "node", "taskset") + (("perf",) if args.perf else ()):
        if not shutil.which(program):
            note(f"{program} is not installed")
            return 1

    lock = open(args.build / ".web-bench.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        note(f"another web_bench.py is running in {args.build}")
        return 1
    runs = args.build / "web-runs"
    shutil.rmtree(runs, ignore_errors=True)
    runs.mkdir(parents=True)
    plan = cpu_plan(args.no_pin)
    started = time.monotonic()
    results = {"cpus": plan}
    try:
        run(args, runs, plan, results)
        rows, raw, ok = analyse(args, runs, results)
    except (Failure, OSError, subprocess.TimeoutExpired, KeyError, ValueError) as failure:
        note(f"{type(failure).__name__}: {failure}")
        (runs / "results.json").write_text(json.dumps(results, default=str))
        note(f"logs in {runs}")
        return 1
    took = time.monotonic() - started
    stream = results["stream"]
    print()
    print(f"web.so with cam1 = {stream.get('width')}x{stream.get('height')} {stream.get('codec_name')} "
          f"{int(stream.get('bit_rate') or 0) / 1e6:.2f} Mbit/s ({Path(stream['file']).name}) over RTSP/TCP, "
          f"cam2 = rtsp_server.py's synthetic 640x360 H.264; {args.viewers} viewers; {took:.0f} s")
    print("CPUs: " + (", ".join(f"{k} {v}" for k, v in plan.items()) if plan["core"] else "not pinned"))
    print()
    print(table(rows))
    print()
    for line in raw:
        print(f"- {line}")
    if results.get("perf"):
        print(f"\nperf, the core with the viewers, one more window of {args.window:g} s (percentages of all "
              "the core's samples):")
        for line in results["perf"]["lines"]:
            print("    " + line)
    for key in ("steady_raw", "stuck_raw"):
        results.pop(key, None)  # large; the figures above say what they held
    (runs / "results.json").write_text(json.dumps(results, default=str, indent=1))
    print(f"\nresults: {runs / 'results.json'}")
    if not args.keep:
        for path in (runs / "kept", runs / "kept-stuck", runs / "ffmpeg-recording.mp4", runs / "perf.data"):
            shutil.rmtree(path, ignore_errors=True) if path.is_dir() else path.unlink(missing_ok=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""cameras_bench.py - what recording K cameras costs: the core with K copies
of camera.so and one recorder.so against K ffmpeg processes, the usual way
to record RTSP cameras into segments.

   cameras_bench.py [--cameras 1,4,16] [--seconds 60] [--rounds N] [--perf]
                    [--no-sync] [--no-audio] [--console] [--keep] [--build DIR]
                    [--stream FILE.mp4] ...

For each K it records the same real stream (1080p, 25 fps, about 4 Mbit/s
H.264, a keyframe every 2 s, and an AAC track of 64 kbit/s unless
--no-audio; made once with ffmpeg/x264 and kept in the build folder;
ffmpeg records the audio too), served in real time by tools/rtsp-server/rtsp_server.py
under K names, for the same number of seconds, first through the core (run
by dvr-parent-sim), then with K ffmpeg processes; one server serves every
run, each run on names of its own so that every client starts at the
file's beginning. It measures CPU seconds (user + system of the core, or of
the K ffmpeg processes, children excluded) per camera-hour, resident memory
per camera (peak and end), bytes written and keyframes lost (the keyframes
the server logged as sent to each name before the stop, against the
keyframes ffprobe finds in what was written), and prints a table with the
targets at K = 16. README.md says more. Needs the build of the core, its
simulator and both plugins (scripts/bench.sh --cameras builds them),
ffmpeg, ffprobe, and what the RTSP server needs."""
import argparse
import concurrent.futures
import fcntl
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SERVER = REPO / "tools" / "rtsp-server" / "rtsp_server.py"
CLK_TCK = os.sysconf("SC_CLK_TCK")

KEYFRAME_SECONDS = 2      # the stream's keyframe interval
SEGMENT_SECONDS = 10
CPU_RATIO_TARGET = 0.8    # core against ffmpeg, CPU per camera, at K = 16
RSS_RATIO_TARGET = 0.25   # core against ffmpeg, peak resident memory per camera, at K = 16
TARGET_K = 16
CAMERA_ID_BASE = 0x00A10000
RECORDER_ID = 0x00B10000

# Every wait has a deadline: a hang ends the run with a message instead.
SERVER_READY_TIMEOUT = 30
CORE_START_TIMEOUT = 30
STOP_TIMEOUT = 60
PROBE_TIMEOUT = 120
PERF_DELAY = 2  # seconds after the core's start
IN_FLIGHT_SECONDS = 0.5  # a keyframe sent this shortly before the stop need not be written


def note(text):
    print(f"cameras_bench: {text}", file=sys.stderr, flush=True)


class Failure(Exception):
    """A run could not be done (a program missing or failing, a timeout)."""


# --- /proc ---------------------------------------------------------------

def cpu_seconds(pid):
    """User + system CPU seconds of the process `pid` (all its threads, its
    children excluded); None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()  # fields[0] is field 3, state
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def memory_kib(pid):
    """{"rss": VmRSS, "peak": VmHWM, "pss": Pss} of `pid` in KiB; None when
    it is gone."""
    values = {}
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values["rss" if key == "VmRSS" else "peak"] = int(rest.split()[0])
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                values["pss"] = int(line.split()[1])
    except OSError:
        return None
    return values if "rss" in values and "peak" in values else None


def context_switches(pid):
    """Voluntary and involuntary context switches of the threads `pid` has
    now (threads that ended are not counted); 0 when it is gone."""
    total = 0
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return 0
    for task in tasks:
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def sample(pids):
    """CPU seconds, memory and context switches of the processes `pids`
    together, taken now; raises Failure when one of them has gone."""
    cpu, mem, switches = 0.0, {"rss": 0, "peak": 0, "pss": 0}, 0
    for pid in pids:
        c, m = cpu_seconds(pid), memory_kib(pid)
        if c is None or m is None:
            raise Failure(f"process {pid} ended before the stop")
        cpu += c
        for key in mem:
            mem[key] += m.get(key, 0)
        switches += context_switches(pid)
    return cpu, mem, switches


class RssWatch:
    """Samples the summed VmRSS of `pids` every quarter second on a thread
    of its own, from construction until stop(), and keeps the highest sum
    and when it was seen (seconds after `start`). The kernel's VmHWM is the
    true peak; this says when it happened."""

    def __init__(self, pids, start):
        self.pids, self.start = pids, start
        self.highest_kib, self.highest_at = 0, 0.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.25):
            total = sum((memory_kib(pid) or {}).get("rss", 0) for pid in self.pids)
            if total > self.highest_kib:
                self.highest_kib, self.highest_at = total, time.monotonic() - self.start

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        return self.highest_at


# --- the stream and the server -------------------------------------------

def make_stream(folder, seconds, audio):
    """The test stream, made once: `seconds` long, cached in `folder`; with
    `audio`, an AAC track (a 440 Hz tone, 48 kHz mono, 64 kbit/s) beside
    the video, as cameras with a microphone send."""
    path = folder / f"stream-1080p25-4M{'-aac' if audio else ''}-{seconds}s.mp4"
    if path.exists():
        return path
    folder.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.mp4")
    note(f"making the test stream {path} (once)")
    # -sc_threshold 0 keeps the keyframes exactly 2 s apart.
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25"]
    if audio:
        command += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac", "-b:a", "64k"]
    command += [
               "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
               "-g", str(25 * KEYFRAME_SECONDS), "-keyint_min", str(25 * KEYFRAME_SECONDS), "-sc_threshold", "0",
               "-pix_fmt", "yuv420p", "-t", str(seconds), "-movflags", "+faststart", str(partial)]
    try:
        subprocess.run(command, check=True, timeout=max(600, seconds * 10))
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        partial.unlink(missing_ok=True)
        raise Failure(f"making the test stream failed: {error}")
    partial.rename(path)
    return path


def stream_seconds(path):
    """The duration of the media file `path` in seconds (0 when ffprobe
    cannot read it)."""
    try:
        result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                 str(path)], capture_output=True, text=True, timeout=PROBE_TIMEOUT)
        return float(result.stdout.strip())
    except (subprocess.TimeoutExpired, ValueError):
        return 0.0


def has_audio(path):
    """Whether the media file `path` has an audio stream."""
    try:
        result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                                 "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=PROBE_TIMEOUT)
        return result.stdout.strip() != ""
    except subprocess.TimeoutExpired:
        return False


class Server:
    """rtsp_server.py serving `stream` under `names`, with its keyframe log.
    The reader thread owns the process's stdout; keyframe times are guarded
    by lock."""

    def __init__(self, stream, names, log_path, audio):
        self.lock = threading.Lock()
        self.urls = {}
        self.keyframes = {name: [] for name in names}
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(SERVER), "--file", str(stream), "--keyframe-log",
             *(["--audio", "aac"] if audio else []), *names],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + SERVER_READY_TIMEOUT
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.urls) == len(names):
                    return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        raise Failure(f"the RTSP server did not start (its log: {log_path})")

    def _read(self):
        for line in self.process.stdout:
            words = line.split()
            with self.lock:
                if len(words) == 2 and words[0] == "ready":
                    self.urls[words[1].rsplit("/", 1)[1]] = words[1]
                elif len(words) == 3 and words[0] == "keyframe" and words[1] in self.keyframes:
                    self.keyframes[words[1]].append(float(words[2]))

    def times(self, name):
        """Every keyframe time logged for `name` so far."""
        with self.lock:
            return list(self.keyframes[name])

    def sent(self, name, until):
        """Keyframes sent on `name` up to the CLOCK_MONOTONIC time `until`."""
        with self.lock:
            return sum(1 for t in self.keyframes[name] if t <= until)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        self.log.close()


# --- what was written ----------------------------------------------------

def count_keyframes(path):
    """Keyframes ffprobe decodes in `path`; None when it cannot read it."""
    try:
        result = subprocess.run(
            ["ffprobe", "-v", "error", "-skip_frame", "nokey", "-select_streams", "v:0", "-count_frames",
             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", str(path)],
            capture_output=True, text=True, timeout=PROBE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    text = result.stdout.strip().split(",")[0]
    return int(text) if result.returncode == 0 and text.isdigit() else None


def written(folders):
    """For each camera folder: its files, bytes, keyframes and unreadable
    files; the files are probed in parallel."""
    # The segments only: the recorder also keeps an index in each folder.
    files = {name: sorted(p for p in folder.rglob("*.mp4") if p.is_file()) if folder.is_dir() else []
             for name, folder in folders.items()}
    every = [p for paths in files.values() for p in paths]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        counts = dict(zip(every, pool.map(count_keyframes, every)))
    result = {}
    for name, paths in files.items():
        result[name] = {
            "files": len(paths),
            "bytes": sum(p.stat().st_size for p in paths),
            "keyframes": sum(counts[p] or 0 for p in paths),
            "unreadable": [p.name for p in paths if counts[p] is None],
        }
    return result


# --- the two ways of recording -------------------------------------------

def warm_up(seconds):
    """When a run's steady state is taken to begin, in seconds after its
    start: ffmpeg probes each stream when it starts."""
    return min(10.0, seconds / 3)


def wait_until(moment, alive):
    """Sleeps until the CLOCK_MONOTONIC time `moment`, checking every 0.2 s
    that `alive()` holds; raises Failure when it stops holding."""
    while True:
        left = moment - time.monotonic()
        if left <= 0:
            return
        if not alive():
            raise Failure("ended before the stop")
        time.sleep(min(0.2, left))


class Perf:
    """perf record -g of one process, from now until stop(); `call_graph`
    is perf's --call-graph mode ("fp" is what -g does; "dwarf" also unwinds
    code built without frame pointers, at a higher cost)."""

    def __init__(self, pid, data, log, call_graph="fp"):
        self.data = data
        self.process = subprocess.Popen(["perf", "record", "-g", "--call-graph", call_graph, "-F", "999",
                                         "-p", str(pid), "-o", str(data)],
                                        stdout=log, stderr=log, stdin=subprocess.DEVNULL)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def report(self, lines=30):
        """The top of perf report (self time) by shared object and by
        symbol."""
        out = []
        for sort in ("dso", "dso,sym"):
            result = subprocess.run(["perf", "report", "-i", str(self.data), "--stdio", "--no-children",
                                     "--sort", sort, "-g", "none", "--percent-limit", "0.5"],
                                    capture_output=True, text=True, timeout=300)
            body = [line for line in result.stdout.splitlines() if line.strip() and not line.startswith("#")]
            out.append(f"-- by {sort} --")
            out.extend(body[:lines])
        return "\n".join(out)


def run_core(args, server, k, names, folder):
    """Records the cameras `names` of `server` through the core for
    args.seconds; returns the measurement."""
    work, plugins = folder / "work", folder / "plugins"
    work.mkdir(parents=True)
    plugins.mkdir()
    ids = [i for i in range(CAMERA_ID_BASE, CAMERA_ID_BASE + (k + 1) * 0x10000, 0x10000) if i != RECORDER_ID][:k]
    cameras = []
    for number, (name, camera_id) in enumerate(zip(names, ids), 1):
        camera = f"cam{number}"
        cameras.append(camera)
        (work / f"{camera}.xml").write_text(
            f'<camera id="0x{camera_id:08X}" name="{camera}" url="{server.urls[name]}" transport="tcp"/>\n')
        shutil.copy(args.camera_plugin, plugins / f"{camera}.so")
    shutil.copy(args.recorder_plugin, plugins / "recorder.so")
    sync = ' sync="0"' if args.no_sync else ""
    (work / "recorder.xml").write_text(
        f'<recorder id="0x{RECORDER_ID:08X}" directory="recordings" segmentSeconds="{SEGMENT_SECONDS}"{sync}/>\n')

    log_path = folder / "core.log"
    log = open(log_path, "w")
    command = [str(args.sim), "--core", str(args.core), "--plugins", str(plugins), "--workdir", str(work)]
    if not args.console:
        command.append("--no-pty")
    sim = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.PIPE, text=True)
    started = threading.Event()
    core_pid = []

    def read_notes():
        for line in sim.stderr:
            log.write(line)
            log.flush()
            marker = "core started, pid "
            if marker in line and not core_pid:
                core_pid.append(int(line.split(marker, 1)[1].split(",")[0]))
                started.set()

    reader = threading.Thread(target=read_notes, daemon=True)
    reader.start()
    perf = None
    try:
        if not started.wait(CORE_START_TIMEOUT):
            raise Failure(f"the core did not start (see {log_path})")
        pid = core_pid[0]
        start = time.monotonic()
        server_cpu = cpu_seconds(server.process.pid) or 0.0
        alive = lambda: sim.poll() is None and cpu_seconds(pid) is not None
        if args.perf:
            # perf follows the threads there are when it starts: the plugins'
            # threads start when the core is up.
            wait_until(start + PERF_DELAY, alive)
            perf = Perf(pid, folder / "perf.data", log, args.perf_call_graph)
        watch = RssWatch([pid], start)
        wait_until(start + warm_up(args.seconds), alive)
        warm = (time.monotonic(), sample([pid])[0])
        wait_until(start + args.seconds, alive)
        cpu, mem, switches = sample([pid])
        stop = time.monotonic()
        server_cpu = (cpu_seconds(server.process.pid) or 0.0) - server_cpu
        peak_at = watch.stop()
        if perf:
            perf.stop()
        sim.stdin.write("stop\n")
        sim.stdin.flush()
        sim.stdin.close()
        try:
            status = sim.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the core did not stop within {STOP_TIMEOUT} s of the stop command (see {log_path})")
    except Failure as failure:
        raise Failure(f"core, K={k}: {failure} (see {log_path})")
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
            try:
                sim.wait(timeout=20)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
        if perf and perf.process.poll() is None:
            perf.stop()
        reader.join(timeout=5)
        log.close()
    files = written({name: work / "recordings" / camera for name, camera in zip(names, cameras)})
    return {"how": "core", "k": k, "seconds": stop - start, "start": start, "stop": stop, "cpu": cpu, "warm": warm, "server_cpu": server_cpu, "mem": mem,
            "switches": switches, "peak_at": peak_at, "processes": 1, "status": status, "files": files,
            "log": str(log_path), "perf": perf.report() if perf else None}


def run_ffmpeg(args, server, k, names, folder, reading_only=False):
    """Records the cameras `names` of `server` with one ffmpeg each for
    args.seconds; returns the measurement. `reading_only`: each ffmpeg
    reads its stream and writes nothing (-f null), which is what the
    ingest alone costs."""
    log_path = folder / "ffmpeg.log"
    folder.mkdir(parents=True)
    log = open(log_path, "w")
    processes, outputs, perf = [], {}, None
    try:
        start = time.monotonic()
        server_cpu = cpu_seconds(server.process.pid) or 0.0
        for number, name in enumerate(names, 1):
            # The reference command line; -nostdin, -hide_banner and -loglevel
            # only quieten the console.
            command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning",
                       "-rtsp_transport", "tcp", "-i", server.urls[name]]
            # With the stream's audio ffmpeg records it as the core does.
            audio = [] if args.no_audio else ["-map", "0"]
            if reading_only:
                command += ["-c", "copy", *audio, *(["-an"] if args.no_audio else []), "-f", "null", "-"]
            else:
                out = folder / f"cam{number}"
                out.mkdir()
                outputs[name] = out
                command += ["-f", "segment", "-segment_time", str(SEGMENT_SECONDS), "-segment_format", "mp4",
                            "-reset_timestamps", "1", "-strftime", "1", "-c", "copy", *audio,
                            *(["-an"] if args.no_audio else []),
                            str(out / "%Y%m%dT%H%M%S.mp4")]
            processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        pids = [p.pid for p in processes]
        alive = lambda: all(p.poll() is None for p in processes)
        watch = RssWatch(pids, start)
        if args.perf:
            wait_until(start + PERF_DELAY, alive)
            perf = Perf(pids[0], folder / "perf.data", log, args.perf_call_graph)  # one: they are alike
        wait_until(start + warm_up(args.seconds), alive)
        warm = (time.monotonic(), sample(pids)[0])
        wait_until(start + args.seconds, alive)
        cpu, mem, switches = sample(pids)
        stop = time.monotonic()
        server_cpu = (cpu_seconds(server.process.pid) or 0.0) - server_cpu
        peak_at = watch.stop()
        if perf:
            perf.stop()
        for p in processes:
            p.send_signal(signal.SIGINT)  # ffmpeg closes its segment and ends
        statuses = []
        deadline = time.monotonic() + STOP_TIMEOUT
        for p in processes:
            try:
                statuses.append(p.wait(timeout=max(0.1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                raise Failure(f"ffmpeg {p.pid} did not stop within {STOP_TIMEOUT} s of SIGINT")
    except Failure as failure:
        raise Failure(f"ffmpeg, K={k}: {failure} (see {log_path})")
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        if perf and perf.process.poll() is None:
            perf.stop()
        log.close()
    # ffmpeg ends with 255 after a SIGINT.
    status = 0 if all(s in (0, 255) for s in statuses) else max(statuses)
    return {"how": "reading" if reading_only else "ffmpeg", "k": k, "seconds": stop - start, "start": start, "stop": stop, "cpu": cpu, "warm": warm, "server_cpu": server_cpu, "mem": mem,
            "switches": switches, "peak_at": peak_at, "processes": k, "status": status,
            "files": written(outputs), "log": str(log_path), "perf": perf.report(lines=15) if perf else None}


# --- the report ----------------------------------------------------------

def summarise(run, server):
    """Adds the per-camera figures and the keyframe check to `run`."""
    k = run["k"]
    run["cpu_per_camera_hour"] = run["cpu"] / (k * run["seconds"] / 3600)
    warm_at, warm_cpu = run["warm"]
    run["steady_cpu_per_camera_hour"] = (run["cpu"] - warm_cpu) / (k * (run["stop"] - warm_at) / 3600)
    run["rss_peak_per_camera_mib"] = run["mem"]["peak"] / k / 1024
    run["rss_end_per_camera_mib"] = run["mem"]["rss"] / k / 1024
    run["pss_end_per_camera_mib"] = run["mem"]["pss"] / k / 1024
    run["bytes"] = sum(f["bytes"] for f in run["files"].values())
    run["segments"] = sum(f["files"] for f in run["files"].values())
    run["unreadable"] = sum(len(f["unreadable"]) for f in run["files"].values())
    # A keyframe sent in the last IN_FLIGHT_SECONDS before the stop may or
    # may not have been written; one sent before that must have been.
    lost, agree = 0, True
    for name, f in run["files"].items():
        f["sent"] = server.sent(name, run["stop"] - IN_FLIGHT_SECONDS)
        f["in_flight"] = server.sent(name, run["stop"]) - f["sent"]
        f["sent_at"] = [round(t - run["start"], 3) for t in server.times(name)]
        lost += max(0, f["sent"] - f["keyframes"])
        agree = agree and f["sent"] - 1 <= f["keyframes"] <= f["sent"] + f["in_flight"] + 1
    run["keyframes_sent"] = sum(f["sent"] for f in run["files"].values())
    run["keyframes_written"] = sum(f["keyframes"] for f in run["files"].values())
    run["keyframes_lost"] = lost
    # No lost keyframe: every camera's counts agree within one.
    run["keyframes_ok"] = agree and run["unreadable"] == 0 and run["status"] == 0
    return run


def combine(runs):
    """The figures of one K and one way over several rounds: the median of
    each, and the worst of the keyframe checks."""
    out = dict(runs[0])
    for key in ("cpu_per_camera_hour", "steady_cpu_per_camera_hour", "rss_peak_per_camera_mib",
                "rss_end_per_camera_mib", "bytes"):
        out[key] = statistics.median(run[key] for run in runs)
    out["keyframes_lost"] = max(run["keyframes_lost"] for run in runs)
    out["keyframes_ok"] = all(run["keyframes_ok"] for run in runs)
    return out


def verdict(value, target, k):
    if k != TARGET_K:
        return ""
    return " PASS" if value <= target else " MISS"


def mib(value):
    return f"{value:.1f}"


def megabytes(value):
    return f"{value / 1e6:.1f}"


def table(pairs):
    header = ["K", "CPU s/cam-h core", "ffmpeg", "ratio", "RSS/cam MiB core peak/end", "ffmpeg peak/end",
              "ratio", "MB written core", "ffmpeg", "keyframes lost core", "ffmpeg", "steady CPU core/ffmpeg"]
    rows = []
    for core, ff in pairs:
        k = core["k"]
        cpu_ratio = core["cpu_per_camera_hour"] / ff["cpu_per_camera_hour"] if ff["cpu_per_camera_hour"] else math.inf
        rss_ratio = core["rss_peak_per_camera_mib"] / ff["rss_peak_per_camera_mib"]
        rows.append([
            str(k),
            f"{core['cpu_per_camera_hour']:.1f}", f"{ff['cpu_per_camera_hour']:.1f}",
            f"{cpu_ratio:.2f}x{verdict(cpu_ratio, CPU_RATIO_TARGET, k)}",
            f"{mib(core['rss_peak_per_camera_mib'])}/{mib(core['rss_end_per_camera_mib'])}",
            f"{mib(ff['rss_peak_per_camera_mib'])}/{mib(ff['rss_end_per_camera_mib'])}",
            f"{rss_ratio:.2f}x{verdict(rss_ratio, RSS_RATIO_TARGET, k)}",
            megabytes(core["bytes"]), megabytes(ff["bytes"]),
            f"{core['keyframes_lost']} {'PASS' if core['keyframes_ok'] else 'MISS'}",
            f"{ff['keyframes_lost']} {'PASS' if ff['keyframes_ok'] else 'MISS'}",
            f"{core['steady_cpu_per_camera_hour']:.1f}/{ff['steady_cpu_per_camera_hour']:.1f}="
            f"{core['steady_cpu_per_camera_hour'] / ff['steady_cpu_per_camera_hour']:.2f}x",
        ])
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    line = lambda cells: "  ".join(c.rjust(w) for c, w in zip(cells, widths))
    out = [line(header), line(["-" * w for w in widths])]
    out.extend(line(r) for r in rows)
    return "\n".join(out)


def details(run):
    cams = run["files"].values()
    per_camera = " ".join(f"{f['sent']}{'+' * f['in_flight']}/{f['keyframes']}" for f in cams)
    switches = run["switches"] / (run["k"] * run["seconds"])
    return (f"{run['how']:>6} K={run['k']:<3} {run['seconds']:.1f} s, CPU {run['cpu']:.2f} s in "
            f"{run['processes']} process(es) (the server: {run['server_cpu'] / run['seconds']:.2f} CPUs), "
            f"{switches:.0f} context switches/cam/s, RSS highest at "
            f"{run['peak_at']:.1f} s, PSS/cam at the end {mib(run['pss_end_per_camera_mib'])} MiB, "
            f"{run['segments']} files ({run['unreadable']} unreadable), exit {run['status']}; "
            f"keyframes sent(+in flight)/written per camera: {per_camera}")


def main():
    parser = argparse.ArgumentParser(description="The cameras-per-core benchmark: the core with K camera "
                                                 "plugins and a recorder against K ffmpeg processes.")
    parser.add_argument("--cameras", default="1,4,16", help="the values of K, comma-separated (default 1,4,16)")
    parser.add_argument("--seconds", type=float, default=60, help="recording time of each run (default 60)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="repeat the whole interleaved sequence; the table shows medians (default 1)")
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench-cameras",
                        help="the build folder with the core, the simulator and the plugins; the stream, "
                             "the runs and the results go there too (default build/bench-cameras)")
    parser.add_argument("--core", type=Path, help="the core (default BUILD/dvrcore)")
    parser.add_argument("--sim", type=Path, help="the simulator (default BUILD/tools/parent-sim/dvr-parent-sim)")
    parser.add_argument("--camera-plugin", type=Path, help="default BUILD/plugins/camera/camera.so")
    parser.add_argument("--recorder-plugin", type=Path, help="default BUILD/plugins/recorder/recorder.so")
    parser.add_argument("--stream", type=Path, help="an H.264 MP4 to serve instead of the generated stream "
                                                    "(keyframes every 2 s; longer than the runs)")
    parser.add_argument("--no-audio", action="store_true",
                        help="a stream without its AAC track, and ffmpeg with -an (as before the core recorded audio)")
    parser.add_argument("--no-sync", action="store_true",
                        help='the recorder without fdatasync after each fragment (sync="0"), as ffmpeg writes')
    parser.add_argument("--perf", action="store_true", help="perf record -g the core in each run and print "
                                                            "the top of perf report")
    parser.add_argument("--perf-call-graph", default="fp", choices=("fp", "dwarf"),
                        help="perf's --call-graph: fp (the default, as -g) or dwarf (callers in code built "
                             "without frame pointers; heavier)")
    parser.add_argument("--console", action="store_true", help="run the core with a terminal, so that its "
                                                               "log lines land in the run's core.log")
    parser.add_argument("--keep", action="store_true", help="keep the recordings (default: only the logs)")
    parser.add_argument("--reading", action="store_true",
                        help="also run K ffmpeg processes that only read their stream (-f null): what the "
                             "ingest alone costs, which the core's camera plugins pay as well")
    args = parser.parse_args()

    try:
        ks = list(dict.fromkeys(int(v) for v in args.cameras.split(",") if v.strip()))  # in order, once each
    except ValueError:
        parser.error(f"--cameras needs numbers separated by commas, not {args.cameras}")
    if not ks or min(ks) < 1 or max(ks) > 64:
        parser.error("--cameras takes values from 1 to 64")
    if args.seconds < 10:
        parser.error("--seconds must be 10 or more")
    if not 1 <= args.rounds <= 20:
        parser.error("--rounds takes 1 to 20")
    build = args.build.resolve()
    args.core = (args.core or build / "dvrcore").resolve()
    args.sim = (args.sim or build / "tools" / "parent-sim" / "dvr-parent-sim").resolve()
    args.camera_plugin = (args.camera_plugin or build / "plugins" / "camera" / "camera.so").resolve()
    args.recorder_plugin = (args.recorder_plugin or build / "plugins" / "recorder" / "recorder.so").resolve()
    for path in (args.core, args.sim, args.camera_plugin, args.recorder_plugin):
        if not path.is_file():
            note(f"{path} is missing (scripts/bench.sh --cameras builds it)")
            return 1
    for program in ("ffmpeg", "ffprobe") + (("perf",) if args.perf else ()):
        if not shutil.which(program):
            note(f"{program} is not installed")
            return 1

    # One run at a time per build folder: a second would delete the first's runs.
    lock = open(build / ".cameras-bench.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        note(f"another cameras_bench.py is running in {build}")
        return 1

    try:
        if args.stream:
            stream = args.stream.resolve()
            if not has_audio(stream):
                args.no_audio = True  # served and recorded as video alone
            length = stream_seconds(stream)
            if length < args.seconds + 10:
                raise Failure(f"{stream} lasts {length:.1f} s: a run of {args.seconds:g} s needs "
                              f"{args.seconds + 10:g} s or more (a client's session ends with the file)")
        else:
            # The file ends a client's session: longer than a run with room to join.
            stream = make_stream(build / "stream", max(90, math.ceil((args.seconds + 30) / 30) * 30), not args.no_audio)
        runs_dir = build / "cameras-runs"
        shutil.rmtree(runs_dir, ignore_errors=True)
        runs_dir.mkdir(parents=True)
        # Names of their own for every run: each client starts a fresh media.
        names = {(r, how, k): [f"{how}{k}-r{r}-cam{i}" for i in range(1, k + 1)]
                 for r in range(1, args.rounds + 1) for k in ks for how in ("core", "ffmpeg", "reading")}
        server = Server(stream, [n for group in names.values() for n in group], runs_dir / "rtsp_server.log",
                        not args.no_audio)
    except Failure as failure:
        note(str(failure))
        return 1

    done, every, status = {}, [], 0  # (how, k): the runs of every round; every: all runs in order
    try:
        for r in range(1, args.rounds + 1):
            for k in ks:
                ways = [("core", run_core), ("ffmpeg", run_ffmpeg)]
                if args.reading:
                    ways.append(("reading", lambda *a: run_ffmpeg(*a, reading_only=True)))
                for how, run in ways:
                    folder = runs_dir / (f"{how}-{k}" + (f"-r{r}" if args.rounds > 1 else ""))
                    note(f"{how}, K={k}" + (f", round {r}" if args.rounds > 1 else "") +
                         f": recording {args.seconds:g} s")
                    result = summarise(run(args, server, k, names[(r, how, k)], folder), server)
                    result["round"], result["folder"] = r, str(folder)
                    note(details(result))
                    if not args.keep:
                        for sub in ("work/recordings",) if how == "core" else tuple(f"cam{i}" for i in range(1, k + 1)):
                            shutil.rmtree(folder / sub, ignore_errors=True)
                    done.setdefault((how, k), []).append(result)
                    every.append(result)
                    time.sleep(2)  # let the server drop the finished sessions
    except Failure as failure:
        note(str(failure))
        status = 1
    finally:
        server.stop()

    pairs = [(combine(done[("core", k)]), combine(done[("ffmpeg", k)]))
             for k in ks if ("core", k) in done and ("ffmpeg", k) in done
             and len(done[("core", k)]) == len(done[("ffmpeg", k)])]
    if every:
        print()
        rounds = max(run["round"] for run in every)
        print(f"Recording about {args.seconds:g} s per run of {stream.name}, {SEGMENT_SECONDS} s segments, "
              f"recorder sync {'off' if args.no_sync else 'on'}, {os.cpu_count()} CPUs" +
              (f"; medians of {rounds} rounds, keyframes lost: the worst round" if args.rounds > 1 else ""))
        print(table(pairs))
        print(f"targets at K={TARGET_K}: CPU ratio <= {CPU_RATIO_TARGET}x, peak RSS ratio <= {RSS_RATIO_TARGET}x; "
              "keyframes: every camera's written count within one of what the server sent; "
              f"steady CPU: s/cam-h from {warm_up(args.seconds):g} s after the start to the stop")
        for k in ks:
            if ("reading", k) not in done or ("ffmpeg", k) not in done or ("core", k) not in done:
                continue
            read, ff = combine(done[("reading", k)]), combine(done[("ffmpeg", k)])
            core = combine(done[("core", k)])
            print(f"reading only, K={k} (ffmpeg -f null: libavformat's RTSP ingest, as the camera plugin does it): "
                  f"{read['cpu_per_camera_hour']:.1f} s/cam-h, steady {read['steady_cpu_per_camera_hour']:.1f} = "
                  f"{read['steady_cpu_per_camera_hour'] / ff['steady_cpu_per_camera_hour']:.2f}x of ffmpeg "
                  f"recording; the core beyond reading: steady "
                  f"{core['steady_cpu_per_camera_hour'] - read['steady_cpu_per_camera_hour']:.1f} s/cam-h, ffmpeg "
                  f"{ff['steady_cpu_per_camera_hour'] - read['steady_cpu_per_camera_hour']:.1f}")
        for run in every:
            print(details(run))
        for run in every:
            if run["perf"]:
                which = "the core" if run["how"] == "core" else f"the first of the {run['how']} ffmpeg processes"
                print(f"\nperf, {which}, K={run['k']} (self time; perf.data in {run['folder']}):")
                print(run["perf"])
        results = runs_dir / "results.json"
        results.write_text(json.dumps(every, indent=1, default=str))
        print(f"\nresults: {results}")
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""mqtt_bench.py - what the mqtt bridge costs: events of 200 bytes raised by a
source plugin in the real core and published by mqtt.so to a local broker,
against mosquitto_pub -l and a plain libmosquitto publisher sending the same
messages to the same broker in the same round.

   mqtt_bench.py [--qos 0,1] [--qos0-count 200000] [--qos1-count 50000]
                 [--rounds 3] [--length 200] [--rate 0] [--buffer-messages N]
                 [--inflight 1000] [--refs mosquitto_pub,plain]
                 [--mosquitto-pub-args ARGS] [--build DIR] [--keep] ...

It starts Debian's /usr/sbin/mosquitto with a configuration of its own on a
free loopback port, then, for each round and each QoS, runs the core (via
dvr-parent-sim, with mqtt.so and the benchmark's source plugin benchsrc.so),
then mosquitto_pub -l and the plain publisher (mqtt_bench_pub), each time
with a fresh subscriber (mqtt_bench_sub) that counts the messages and
timestamps the first and the last. The rate of every run is N / (the last
message counted at the subscriber - the first message sent): the source's
first raise in the core, the plain publisher's first publish, the first
line handed to mosquitto_pub once the broker has its connection. Every run
must deliver all N messages, each once, with the payload's length: a run
that does not is reported as a failure (exit status 1). The bridge's own
cost per event on the core's delivery thread comes from its Close log line
(write.ns.avg=), or from its status message (control packet command 1) when
the line is missing. README.md says more. Needs the build of the core, the
simulator, mqtt.so and the programs of bench/mqtt/ (scripts/bench.sh --mqtt
builds them) and the mosquitto and mosquitto-clients packages.

Exit status: 0 when every run was done and delivered every message
(whatever the ratios), 1 when a run could not be done (a program missing
or failing, a deadline passed) or a subscriber did not count every message
sent."""
import argparse
import fcntl
import json
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CLK_TCK = os.sysconf("SC_CLK_TCK")
BROKER = "/usr/sbin/mosquitto"
MOSQUITTO_PUB = "/usr/bin/mosquitto_pub"

# core + bridge against the reference (mosquitto_pub -l), at least, per QoS
RATIO_TARGETS = {0: 0.9, 1: 0.8, 2: 0.8}
HEADER = 16                 # the payload's header: tag and sequence number, 8 hex digits each
REFERENCES = ("mosquitto_pub", "plain")  # the publishers the core is compared with; the first is the reference
MQTT_ID = 0x00C10000
SOURCE_ID = 0x00C20000      # as in mqtt_bench_source.c
SOURCE_FILE = "benchsrc.so"  # eight letters: as long as an identifier in hex
EVENT_CLASS = 0x2
EVENT_TYPE = 0x10
CMD_GO = 101
CMD_STATUS = 1
# What the plain publisher sends when no core run has shown the bridge's
# user properties yet (the design's list; values as the bridge's are unknown).
DEFAULT_PROPS = "source=benchsrc;class=0x00000002;type=0x00000010;requestId=0;streamStart=0;level=0"
DEFAULT_CONTENT_TYPE = "application/octet-stream"

# Every wait has a deadline: a hang ends the run with a message instead.
BROKER_START_TIMEOUT = 10
READY_TIMEOUT = 15
CORE_START_TIMEOUT = 30
ONLINE_TIMEOUT = 30
STATUS_TIMEOUT = 5
STOP_TIMEOUT = 60
IDLE_SECONDS = 5            # the subscriber ends this long after the last message
FIRST_WAIT = 60             # ... or this long without a first one
SLOWEST_RATE = 1000         # a run slower than this many messages a second is cut off
# mosquitto_pub takes its first line about 0.1 s after the broker has logged
# its connection, whenever the line comes: its lines are handed to it this
# long after that, so that its start-up is not counted in its rate.
MOSQUITTO_PUB_SETTLE = 0.3
SLOW_FIRST = 0.02           # a first message slower than this to arrive is pointed out

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
PAIR = re.compile(r"([A-Za-z][\w.]*)=(\S*)")


def note(text):
    print(f"mqtt_bench: {text}", file=sys.stderr, flush=True)


class Failure(Exception):
    """A run could not be done (a program missing or failing, a timeout)."""


# --- processes -------------------------------------------------------------

def cpu_seconds(pid):
    """User + system CPU seconds of the process `pid`; None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_cpu(pid):
    """{tid: (name, CPU seconds)} of the threads `pid` has now."""
    out = {}
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return out
    for task in tasks:
        try:
            text = (task / "stat").read_text()
        except OSError:
            continue
        name = text[text.find("(") + 1:text.rfind(")")]
        fields = text[text.rfind(")") + 2:].split()
        out[int(task.name)] = (name, (int(fields[11]) + int(fields[12])) / CLK_TCK)
    return out


def peak_kib(pid):
    """The peak resident size (VmHWM) of `pid` in KiB; 0 when it is gone."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def stop_process(process, timeout=10):
    """SIGTERM, then SIGKILL after `timeout` seconds; waits for the end."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Lines:
    """Reads a process's stream on a thread of its own; keeps every line
    (and copies it to `log`), and lets the caller wait for a line that
    matches."""

    def __init__(self, stream, log=None):
        self.lines, self.cond, self.log, self.ended = [], threading.Condition(), log, False
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = ANSI.sub("", raw).replace("\r", "").rstrip("\n")
            if self.log:
                self.log.write(line + "\n")
                self.log.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, test, timeout, start=0):
        """The first line from index `start` on for which test(line) holds;
        None at the deadline or when the stream ended without one."""
        deadline = time.monotonic() + timeout
        with self.cond:
            index = start
            while True:
                while index < len(self.lines):
                    if test(self.lines[index]):
                        return self.lines[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return None
                self.cond.wait(min(left, 0.5))

    def count(self):
        with self.cond:
            return len(self.lines)

    def join(self):
        self.thread.join(timeout=5)


def pairs(text):
    return dict(PAIR.findall(text))


# --- the broker --------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on a free loopback port with a configuration of its own:
    no persistence, no limit on the queued messages (so that the broker
    drops nothing a slow subscriber has not taken yet), `inflight` QoS 1
    messages in flight per client."""

    def __init__(self, folder, inflight):
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.conf = folder / "mosquitto.conf"
        self.log_path = folder / "mosquitto.log"
        self.conf.write_text(
            f"listener {self.port} 127.0.0.1\n"
            "allow_anonymous true\n"
            "persistence false\n"
            "max_queued_messages 0\n"
            f"max_inflight_messages {inflight}\n"
            f"log_dest file {self.log_path}\n"
            "log_type error\nlog_type warning\nlog_type notice\n"
            "connection_messages true\n"
            # Stays the user that runs the benchmark (as root it would switch to "mosquitto").
            f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        self.stderr = open(folder / "mosquitto.stderr", "w")
        self.process = subprocess.Popen([BROKER, "-c", str(self.conf)], stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        deadline = time.monotonic() + BROKER_START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise Failure(f"mosquitto did not start on port {self.port} (see {self.log_path}, "
                      f"{folder / 'mosquitto.stderr'})")

    def cpu(self):
        return cpu_seconds(self.process.pid) or 0.0

    def log_size(self):
        try:
            return self.log_path.stat().st_size
        except OSError:
            return 0

    def log_since(self, offset):
        """What the broker logged from byte `offset` on (it writes each line at once)."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(offset)
                return log.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        stop_process(self.process)
        self.stderr.close()


# --- one run -------------------------------------------------------------------

class Subscriber:
    """mqtt_bench_sub for one run; ready when its subscriptions are
    acknowledged."""

    def __init__(self, args, port, topic, qos, count, tag, folder, status=None):
        command = [str(args.sub), "--port", str(port), "--topic", topic, "--qos", str(qos),
                   "--count", str(count), "--tag", str(tag), "--length", str(args.length), "--idle", str(IDLE_SECONDS),
                   "--wait", str(FIRST_WAIT), "--deadline", str(self.deadline(count))]
        if status:
            command += ["--status", status]
        self.err = open(folder / "subscriber.stderr", "w")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.err, text=True)
        self.out = Lines(self.process.stdout, open(folder / "subscriber.out", "w"))
        if not self.out.wait_for(lambda line: line == "ready", READY_TIMEOUT):
            self.stop()
            raise Failure(f"the subscriber did not subscribe within {READY_TIMEOUT} s (see {folder})")

    @staticmethod
    def deadline(count):
        return count / SLOWEST_RATE + FIRST_WAIT

    def result(self, count):
        """The subscriber's result line as a dict, once it has ended."""
        line = self.out.wait_for(lambda l: l.startswith("result "), self.deadline(count) + IDLE_SECONDS + 15)
        if line is None:
            raise Failure("the subscriber gave no result before its deadline")
        r = pairs(line)
        r["props"] = line.split(" props=", 1)[1] if " props=" in line else "-"
        for key in ("received", "distinct", "dup", "foreign", "badlength", "bytes", "payload", "other_props"):
            r[key] = int(r.get(key, 0))
        for key in ("first", "last", "cpu"):
            r[key] = float(r.get(key, 0))
        span = r["last"] - r["first"]
        # At the subscriber alone, first to last message received (shown, not compared).
        r["sub_rate"] = (r["received"] - 1) / span if r["received"] > 1 and span > 0 else 0.0
        return r

    def stop(self):
        stop_process(self.process, timeout=5)
        self.out.join()
        self.out.log.close()
        self.err.close()


def bridge_settings(args, broker, qos, count, prefix, tag):
    messages = args.buffer_messages or min(1000000, max(10000, count))
    return (f'<mqtt id="0x{MQTT_ID:08X}" clientId="dvrb-core-{tag}" host="127.0.0.1" port="{broker.port}" '
            f'prefix="{prefix}" logLevel="100" bufferMessages="{messages}" bufferBytes="{args.buffer_bytes}">\n'
            f'  <qos status="1" state="0" log="0" event="{qos}" reply="1"/>\n'
            f'  <events class="0x{EVENT_CLASS:08X}" types="0x{EVENT_TYPE:08X}"/>\n'
            '</mqtt>\n')


def run_core(args, broker, qos, count, tag, folder):
    """The source raises `count` events in the core; the bridge publishes
    them; the subscriber counts them."""
    work, plugins = folder / "work", folder / "plugins"
    work.mkdir(parents=True)
    plugins.mkdir()
    shutil.copy(args.plugin, plugins / "mqtt.so")
    shutil.copy(args.source, plugins / SOURCE_FILE)
    prefix = f"dvrb/c{tag:04d}"
    (work / "mqtt.xml").write_text(bridge_settings(args, broker, qos, count, prefix, tag))
    sub = Subscriber(args, broker.port, f"{prefix}/event/#", qos, count, tag, folder, status=f"{prefix}/status")
    console_log, notes_log = open(folder / "console.log", "w"), open(folder / "sim.stderr", "w")
    # With a terminal (no --no-pty) the core prints its log lines, which the
    # simulator copies to its standard output with the messages to the parent.
    command = [str(args.sim), "--core", str(args.core), "--plugins", str(plugins), "--workdir", str(work), "--full"]
    sim = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    console, notes = Lines(sim.stdout, console_log), Lines(sim.stderr, notes_log)
    result = {"how": "core", "qos": qos, "count": count, "length": args.length, "tag": tag, "folder": str(folder)}

    def typed(line):
        sim.stdin.write(line + "\n")
        sim.stdin.flush()

    try:
        started = notes.wait_for(lambda l: "core started, pid " in l, CORE_START_TIMEOUT)
        if not started:
            raise Failure("the core did not start")
        pid = int(started.split("core started, pid ", 1)[1].split(",")[0])
        if not notes.wait_for(lambda l: "the core is up" in l, CORE_START_TIMEOUT):
            raise Failure("the core was not up in time")
        if not sub.out.wait_for(lambda l: l == "status online", ONLINE_TIMEOUT):
            raise Failure(f"no \"online\" on {prefix}/status within {ONLINE_TIMEOUT} s: the bridge did not connect")
        threads_before, broker_before = thread_cpu(pid), broker.cpu()
        core_before = cpu_seconds(pid) or 0.0
        go = time.monotonic()
        typed(f"0x{SOURCE_ID:08X} {CMD_GO} {count} {args.length} 0x{EVENT_TYPE:X} {args.rate} {tag}")
        r = sub.result(count)
        threads_after, broker_after = thread_cpu(pid), broker.cpu()
        core_after, peak = cpu_seconds(pid), peak_kib(pid)
        if core_after is None:
            raise Failure("the core ended during the run")
        sent = console.wait_for(lambda l: "MQTTB sent" in l, 10)
        if not sent:
            raise Failure("the source sent no report of its burst (MQTTB sent ...)")
        words = sent.split("MQTTB sent", 1)[1].split()
        if len(words) < 7:
            raise Failure(f"the source's report is not what this driver reads: {sent.strip()}")
        result["raised"], result["refusals"], result["raise_ns"] = int(words[0]), int(words[1]), int(words[2])
        result["start"], result["waited_ns"] = int(words[3]) / 1e9, int(words[4])
        result["last_refusal"], result["ended"] = int(words[5]), words[6]
        # The bridge's status message (control packet command 1).
        mark = console.count()
        typed(f"0x{MQTT_ID:08X} {CMD_STATUS}")
        status = console.wait_for(lambda l: l.startswith("parent <- ") and "MQTTB" not in l and "=" in l,
                                  STATUS_TIMEOUT, start=mark)
        result["status"] = status.split(": ", 1)[1] if status and ": " in status else None
        typed("stop")
        sim.stdin.close()
        try:
            result["exit"] = sim.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the core did not stop within {STOP_TIMEOUT} s of the stop command")
        console.join()
        notes.join()
        closing = console.wait_for(lambda l: "closing:" in l and "mqtt" in l, 1)
        result["closing"] = closing.split("closing:", 1)[1].strip() if closing else None
    except Failure as failure:
        raise Failure(f"core, QoS {qos}: {failure} (see {folder})")
    finally:
        if sim.poll() is None:
            stop_process(sim, timeout=20)
        console.join()
        notes.join()
        console_log.close()
        notes_log.close()
        sub.stop()
    result.update(sub=r, go=go, broker_cpu=broker_after - broker_before, core_cpu=core_after - core_before,
                  sent=result["raised"])
    measure(result)
    # Per thread: what each spent during the run (the main thread is the delivery thread).
    result["threads"] = sorted(((tid, name, cpu - threads_before.get(tid, (name, 0.0))[1])
                                for tid, (name, cpu) in threads_after.items()), key=lambda t: -t[2])
    result["pid"], result["peak_kib"] = pid, peak
    result["counters"] = counters(result)
    return result


def counters(result):
    """The bridge's counters: its Close line, else its status message."""
    found = {}
    for text in (result.get("status"), result.get("closing")):  # the Close line wins
        if text:
            found.update(pairs(text))
    if "write.ns.avg" not in found:
        for total, number in (("write.ns", "write.count"), ("write.ns.total", "write.count"), ("write.ns", "writes")):
            if total in found and number in found and found[number].isdigit() and int(found[number]):
                found["write.ns.avg"] = str(int(found[total]) // int(found[number]))
                break
    return found


def run_plain(args, broker, qos, count, tag, folder, topic_shape, props, content_type):
    """mqtt_bench_pub sends the same messages; the subscriber counts them."""
    folder.mkdir(parents=True)
    prefix = f"dvrb/p{tag:04d}"
    topic = prefix + topic_shape
    sub = Subscriber(args, broker.port, topic, qos, count, tag, folder)
    err = open(folder / "publisher.stderr", "w")
    try:
        broker_before = broker.cpu()
        go = time.monotonic()
        pub = subprocess.Popen([str(args.pub), "--port", str(broker.port), "--topic", topic, "--qos", str(qos),
                                "--count", str(count), "--length", str(args.length), "--tag", str(tag),
                                "--props", props, "--content-type", content_type,
                                "--nodelay", "1" if args.plain_nodelay else "0",
                                "--deadline", str(Subscriber.deadline(count))],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, text=True)
        try:
            out, _ = pub.communicate(timeout=Subscriber.deadline(count) + 15)
        except subprocess.TimeoutExpired:
            stop_process(pub)
            raise Failure("the plain publisher did not end before its deadline")
        (folder / "publisher.out").write_text(out)
        if pub.returncode != 0:
            raise Failure(f"the plain publisher failed with status {pub.returncode}")
        r = sub.result(count)
        broker_after = broker.cpu()
    except Failure as failure:
        raise Failure(f"plain, QoS {qos}: {failure} (see {folder})")
    finally:
        err.close()
        sub.stop()
    publisher = pairs(out)
    if "start" not in publisher or "published" not in publisher:
        raise Failure(f"plain, QoS {qos}: the plain publisher's result line is missing (see {folder})")
    run = {"how": "plain", "qos": qos, "count": count, "length": args.length, "tag": tag, "folder": str(folder), "sub": r, "go": go,
           "broker_cpu": broker_after - broker_before, "publisher": publisher, "topic": topic, "props": props,
           "content_type": content_type, "start": float(publisher["start"]), "sent": int(publisher["published"]),
           "publisher_cpu": float(publisher.get("cpu", 0))}
    measure(run)
    return run


def mosquitto_pub_command(args, broker, qos, topic, client_id, props, content_type):
    """mosquitto_pub -l publishing to `topic` what the bridge publishes: MQTT 5, the
    same QoS, user properties and content type."""
    command = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-i", client_id, "-V", "mqttv5",
               "-q", str(qos), "-t", topic, "-l"]
    for item in props.split(";") if props else []:
        if "=" in item:
            key, value = item.split("=", 1)
            command += ["-D", "publish", "user-property", key, value]
    if content_type:
        command += ["-D", "publish", "content-type", content_type]
    return command + shlex.split(args.mosquitto_pub_args)


def run_mosquitto_pub(args, broker, qos, count, tag, folder, topic_shape, props, content_type):
    """mosquitto_pub -l reads the same messages, one a line, from a pipe; the
    subscriber counts them. The first message counts as sent when its line is
    handed to mosquitto_pub, MOSQUITTO_PUB_SETTLE after the broker has logged
    its connection."""
    folder.mkdir(parents=True)
    prefix = f"dvrb/m{tag:04d}"
    topic = prefix + topic_shape
    client_id = f"dvrb-mpub-{tag}"
    filler = "x" * (args.length - HEADER)
    lines = "".join(f"{tag:08x}{i:08x}{filler}\n" for i in range(count)).encode()
    command = mosquitto_pub_command(args, broker, qos, topic, client_id, props, content_type)
    (folder / "command").write_text(shlex.join(command) + "\n")
    sub = Subscriber(args, broker.port, topic, qos, count, tag, folder)
    err = open(folder / "publisher.stderr", "w")
    try:
        log_start = broker.log_size()
        broker_before = broker.cpu()
        children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        pub = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=err, stderr=err)
        try:
            connected = f" as {client_id} ("
            deadline = time.monotonic() + CORE_START_TIMEOUT
            while connected not in broker.log_since(log_start):
                if pub.poll() is not None:
                    raise Failure(f"mosquitto_pub ended with status {pub.returncode} before it connected")
                if time.monotonic() > deadline:
                    raise Failure(f"the broker logged no connection of {client_id} within {CORE_START_TIMEOUT} s")
                time.sleep(0.0005)
            time.sleep(MOSQUITTO_PUB_SETTLE)
            start = time.monotonic()  # CLOCK_MONOTONIC, as the subscriber's stamps
            pub.communicate(input=lines, timeout=Subscriber.deadline(count) + 15)
        except subprocess.TimeoutExpired:
            raise Failure("mosquitto_pub did not end before its deadline")
        finally:
            if pub.poll() is None:
                stop_process(pub)
        children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if pub.returncode != 0:
            raise Failure(f"mosquitto_pub failed with status {pub.returncode}")
        r = sub.result(count)
        broker_after = broker.cpu()
    except Failure as failure:
        raise Failure(f"mosquitto_pub, QoS {qos}: {failure} (see {folder})")
    finally:
        err.close()
        sub.stop()
    cpu = (children_after.ru_utime - children_before.ru_utime) + (children_after.ru_stime - children_before.ru_stime)
    run = {"how": "mosquitto_pub", "qos": qos, "count": count, "length": args.length, "tag": tag, "folder": str(folder), "sub": r,
           "go": start, "broker_cpu": broker_after - broker_before, "topic": topic, "props": props,
           "content_type": content_type, "start": start, "sent": count, "publisher_cpu": cpu,
           "command": shlex.join(command)}
    measure(run)
    return run


def measure(run):
    """The run's rate: N over the time from the first message sent to the last
    one counted at the subscriber; and what is wrong with its count."""
    s = run["sub"]
    span = s["last"] - run["start"]
    run["span"] = span
    run["rate"] = s["received"] / span if s["received"] and span > 0 else 0.0
    problems = []
    if run["sent"] != run["count"]:
        problems.append(f"{run['sent']} of {run['count']} sent")
        if run.get("ended") and run["ended"] != "done":
            problems.append(f"the source's burst ended: {run['ended']} (the last refusal: result "
                            f"{run.get('last_refusal')})")
    if s["received"] != run["sent"] or s["distinct"] != run["sent"]:
        problems.append(f"the subscriber counted {s['received']} messages ({s['distinct']} distinct, {s['dup']} "
                        f"repeated, {s['foreign']} foreign) of {run['sent']} sent")
    if s["badlength"]:
        problems.append(f"{s['badlength']} payloads of another length than the {run['length']} B sent")
    run["problems"] = problems


# --- the report ------------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def bridge_dropped(run):
    c = run.get("counters", {})
    total = 0
    for key, value in c.items():
        if key.startswith("dropped") and value.isdigit():
            total += int(value)
    return total if c else None


def write_ns(run):
    value = run.get("counters", {}).get("write.ns.avg")
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


LABELS = {"core": "core+bridge", "mosquitto_pub": "mosquitto_pub -l", "plain": "plain libmosquitto"}


def spread(values, form="{:,.0f}"):
    """'median [min-max]' of `values`; 'n/a' for none."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    if len(values) == 1:
        return form.format(values[0])
    return f"{form.format(statistics.median(values))} [{form.format(min(values))}-{form.format(max(values))}]"


def round_ratios(done, qos, how):
    """core / `how` per round, for the rounds where both runs delivered everything."""
    theirs = {r["round"]: r for r in done.get((how, qos), []) if not r["problems"]}
    return [c["rate"] / theirs[c["round"]]["rate"] for c in done.get(("core", qos), [])
            if not c["problems"] and c["round"] in theirs and theirs[c["round"]]["rate"]]


def table(args, done):
    refs = args.refs
    header = ["case", "N", "rounds"] + [f"{LABELS[h]} msg/s" for h in refs] + [LABELS["core"] + " msg/s"]
    header += [f"core/{LABELS[refs[0]]} (target)"] + [f"core/{LABELS[h]}" for h in refs[1:]]
    header += ["runs short", "source retries", "bridge dropped", "Write ns/event"]
    rows = []
    for qos in args.qos:
        core = done.get(("core", qos), [])
        if not core:
            continue
        target = RATIO_TARGETS.get(qos, 0.8)
        row = [f"QoS {qos}, {args.length} B", str(core[0]["count"]), str(len(core))]
        for how in refs + ["core"]:
            row.append(spread(r["rate"] for r in done.get((how, qos), []) if not r["problems"]))
        for i, how in enumerate(refs):
            ratios = round_ratios(done, qos, how)
            cell = spread(ratios, "{:.2f}x")
            if i == 0:
                verdict = "n/a" if not ratios else ("PASS" if statistics.median(ratios) >= target else "MISS")
                cell += f" {verdict} (>= {target}x)"
            row.append(cell)
        short = sum(1 for how in ["core"] + refs for r in done.get((how, qos), []) if r["problems"])
        drops = [bridge_dropped(r) for r in core]
        row += [str(short), spread(r.get("refusals") for r in core),
                "n/a" if any(d is None for d in drops) else str(max(drops)),
                spread(write_ns(r) for r in core)]
        rows.append(row)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    line = lambda cells: "  ".join(c.rjust(w) for c, w in zip(cells, widths))
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def busy(run):
    """The broker's CPU time over the run's span (first sent to last counted)."""
    return run["broker_cpu"] / run["span"] if run["span"] > 0 else 0.0


def details(run):
    s = run["sub"]
    text = (f"{run['how']:>13} QoS {run['qos']} round {run['round']}: {s['received']} received of "
            f"{run['sent']} sent ({s['distinct']} distinct, {s['dup']} dup, {s['foreign']} foreign, "
            f"{s['badlength']} of another length, ended by {s['why']}) in {run['span']:.3f} s from the first "
            f"sent to the last counted = {run['rate']:,.0f} msg/s (first to last at the subscriber: "
            f"{s['sub_rate']:,.0f} msg/s; the first arrived {(s['first'] - run['start']) * 1e3:.1f} ms after it "
            f"was sent); topic {len(s.get('topic', ''))} B, payload {s['payload']} B, "
            f"{len(s['props'].split(';')) if s['props'] != '-' else 0} user properties, content type "
            f"{s.get('ctype', '-')}; CPU: broker {run['broker_cpu']:.2f} s ({busy(run):.0%} of the span), "
            f"subscriber {s['cpu']:.2f} s")
    if run["how"] != "core":
        text += f", publisher {run['publisher_cpu']:.2f} s"
    else:
        text += f", core {run['core_cpu']:.2f} s ("
        text += ", ".join(f"{'main' if tid == run['pid'] else name + ' ' + str(tid)} {cpu:.2f}"
                          for tid, name, cpu in run["threads"] if cpu >= 0.01) + ")"
        main_cpu = sum(cpu for tid, _, cpu in run["threads"] if tid == run["pid"])
        text += (f"; the main (delivery) thread: {main_cpu / run['count'] * 1e9:,.0f} ns/event; "
                 f"the core's peak RSS {run['peak_kib'] / 1024:.0f} MiB")
        rate = run["raised"] / (run["raise_ns"] / 1e9) if run["raise_ns"] else 0
        text += (f"; source: {run['raised']} accepted ({run['ended']}), {run['refusals']} refused raises "
                 f"raised again (the last result {run['last_refusal']}), {run['waited_ns'] / 1e6:.1f} ms slept on "
                 f"them, raised at {rate:,.0f}/s")
        c = run["counters"]
        shown = " ".join(f"{k}={v}" for k, v in c.items()) if c else "none (no Close line, no status message)"
        text += f"; bridge: {shown}"
    if s["received"] and s["first"] - run["start"] > SLOW_FIRST:
        text += (f"; the first message took {(s['first'] - run['start']) * 1e3:.0f} ms to arrive: the publisher "
                 "was not ready when it was sent, and its rate counts that")
    if run["problems"]:
        text += "; NOT EVERY MESSAGE COUNTED: " + "; ".join(run["problems"])
    return text


def main():
    parser = argparse.ArgumentParser(description="The mqtt bridge benchmark: events through the core and "
                                                 "mqtt.so to a local broker against mosquitto_pub -l and a "
                                                 "plain libmosquitto publisher.")
    parser.add_argument("--qos", default="0,1", help="the QoS values to run, comma-separated (default 0,1)")
    parser.add_argument("--qos0-count", type=int, default=200000, help="messages per QoS 0 run (default 200000)")
    parser.add_argument("--qos1-count", type=int, default=50000, help="messages per QoS 1 run (default 50000)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="interleaved rounds (core, mosquitto_pub, plain, core ...); the table shows "
                             "medians and the spread (default 3)")
    parser.add_argument("--length", type=int, default=200, help=f"payload bytes, {HEADER} or more (default 200)")
    parser.add_argument("--rate", type=int, default=0,
                        help="the source raises this many events a second (default 0: as fast as the core "
                             "takes them; the bridge's buffer absorbs what the broker has not taken yet)")
    parser.add_argument("--buffer-messages", type=int, default=0,
                        help="the bridge's bufferMessages (default: the run's message count, at least "
                             "10000, at most 1000000)")
    parser.add_argument("--buffer-bytes", default="256M", help="the bridge's bufferBytes (default 256M)")
    parser.add_argument("--inflight", type=int, default=1000,
                        help="the broker's max_inflight_messages (default 1000)")
    parser.add_argument("--refs", default=",".join(REFERENCES),
                        help="the publishers the core is compared with, comma-separated, the first the one the "
                             "target is for: mosquitto_pub (mosquitto_pub -l), plain (mqtt_bench_pub) "
                             f"(default {','.join(REFERENCES)})")
    parser.add_argument("--mosquitto-pub-args", default="",
                        help="more arguments for mosquitto_pub, as one string (default none: its defaults)")
    parser.add_argument("--plain-nodelay", action="store_true",
                        help="the plain publisher's socket is TCP_NODELAY, as the bridge's is (default: not, "
                             "as mosquitto_pub's without --nodelay)")
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench-mqtt",
                        help="the build folder (default build/bench-mqtt); the runs go there too")
    parser.add_argument("--core", type=Path, help="the core (default BUILD/dvrcore)")
    parser.add_argument("--sim", type=Path, help="the simulator (default BUILD/tools/parent-sim/dvr-parent-sim)")
    parser.add_argument("--plugin", type=Path, help="the bridge (default BUILD/plugins/mqtt/mqtt.so)")
    parser.add_argument("--source", type=Path, help="default BUILD/bench/mqtt/mqtt_bench_source.so")
    parser.add_argument("--sub", type=Path, help="default BUILD/bench/mqtt/mqtt_bench_sub")
    parser.add_argument("--pub", type=Path, help="default BUILD/bench/mqtt/mqtt_bench_pub")
    parser.add_argument("--keep", action="store_true", help="(the runs' folders are always kept; "
                                                            "this keeps the previous ones too)")
    args = parser.parse_args()

    try:
        args.qos = list(dict.fromkeys(int(v) for v in args.qos.split(",") if v.strip()))
    except ValueError:
        parser.error(f"--qos needs numbers separated by commas, not {args.qos}")
    if not args.qos or not set(args.qos) <= {0, 1, 2}:
        parser.error("--qos takes 0, 1 and 2")
    if not 1 <= args.rounds <= 20:
        parser.error("--rounds takes 1 to 20")
    if not HEADER <= args.length <= 65536:
        parser.error(f"--length takes {HEADER} to 65536")
    args.refs = list(dict.fromkeys(v.strip() for v in args.refs.split(",") if v.strip()))
    if not args.refs or not set(args.refs) <= set(REFERENCES):
        parser.error(f"--refs takes {', '.join(REFERENCES)}")
    if args.qos0_count < 2 or args.qos1_count < 2:
        parser.error("the counts must be 2 or more")
    build = args.build.resolve()
    args.core = (args.core or build / "dvrcore").resolve()
    args.sim = (args.sim or build / "tools" / "parent-sim" / "dvr-parent-sim").resolve()
    args.plugin = (args.plugin or build / "plugins" / "mqtt" / "mqtt.so").resolve()
    args.source = (args.source or build / "bench" / "mqtt" / "mqtt_bench_source.so").resolve()
    args.sub = (args.sub or build / "bench" / "mqtt" / "mqtt_bench_sub").resolve()
    args.pub = (args.pub or build / "bench" / "mqtt" / "mqtt_bench_pub").resolve()
    needed = [args.core, args.sim, args.plugin, args.source, args.sub, args.pub, Path(BROKER)]
    if "mosquitto_pub" in args.refs:
        needed.append(Path(MOSQUITTO_PUB))
    for path in needed:
        if not path.is_file():
            note(f"{path} is missing (scripts/bench.sh --mqtt builds it; the broker is Debian's mosquitto, "
                 "mosquitto_pub Debian's mosquitto-clients)")
            return 1

    lock = open(build / ".mqtt-bench.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        note(f"another mqtt_bench.py is running in {build}")
        return 1

    runs_dir = build / "mqtt-runs"
    if not args.keep:
        shutil.rmtree(runs_dir, ignore_errors=True)
    runs_dir.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%dT%H%M%S")
    try:
        broker = Broker(runs_dir / f"broker-{stamp}", args.inflight)
    except Failure as failure:
        note(str(failure))
        return 1

    done, every, status, tag = {}, [], 0, 0
    # The other publishers copy the shape of the bridge's topic (after the
    # prefix), its user properties and its content type from the latest core
    # run of that QoS.
    shapes = {q: f"/event/{SOURCE_FILE[:-3]}/{EVENT_CLASS:08X}/{EVENT_TYPE:08X}" for q in args.qos}
    props = {q: DEFAULT_PROPS for q in args.qos}
    ctypes = {q: DEFAULT_CONTENT_TYPE for q in args.qos}
    try:
        for r in range(1, args.rounds + 1):
            for qos in args.qos:
                count = args.qos0_count if qos == 0 else args.qos1_count
                for how in ["core"] + args.refs:
                    tag += 1
                    folder = runs_dir / f"{stamp}-r{r}-qos{qos}-{how}"
                    note(f"round {r}, QoS {qos}, {how}: {count} messages of {args.length} B")
                    if how == "core":
                        run = run_core(args, broker, qos, count, tag, folder)
                        topic, seen = run["sub"].get("topic", "-"), run["sub"]["props"]
                        prefix = f"dvrb/c{tag:04d}"
                        if topic.startswith(prefix + "/"):
                            shapes[qos] = topic[len(prefix):]
                        props[qos] = "" if seen == "-" else seen
                        ctypes[qos] = "" if run["sub"].get("ctype", "-") == "-" else run["sub"]["ctype"]
                    elif how == "mosquitto_pub":
                        run = run_mosquitto_pub(args, broker, qos, count, tag, folder, shapes[qos], props[qos],
                                                ctypes[qos])
                    else:
                        run = run_plain(args, broker, qos, count, tag, folder, shapes[qos], props[qos], ctypes[qos])
                    run["round"] = r
                    note(details(run))
                    done.setdefault((how, qos), []).append(run)
                    every.append(run)
    except Failure as failure:
        note(str(failure))
        status = 1
    finally:
        broker.stop()
    short = [run for run in every if run["problems"]]

    if every:
        print()
        rounds = max(run["round"] for run in every)
        print(f"{args.length}-byte events, source {'at ' + str(args.rate) + '/s' if args.rate else 'unpaced'}, "
              f"mosquitto {broker.port} (max_inflight_messages {args.inflight}), "
              f"{len(os.sched_getaffinity(0))} CPUs; median [min-max] of {rounds} interleaved round(s)")
        print(table(args, done))
        print(f"rates: N / (the last message counted at the subscriber - the first sent); ratios: per round, "
              f"core+bridge over {LABELS[args.refs[0]]} (the target), runs that delivered everything only; "
              "runs short: runs whose subscriber did not count every message sent, once; source retries: raises "
              "the core refused (its queue full) and the source raised again; Write ns/event: the bridge's own "
              "measure (write.ns.avg)")
        if "mosquitto_pub" in args.refs:
            example = next((run["command"] for run in every if run["how"] == "mosquitto_pub"), None)
            if example:
                print(f"mosquitto_pub: {example}")
        if args.rate:
            print(f"the source was paced at {args.rate}/s and the other publishers were not: the ratio only "
                  "compares like with like without --rate")
        for run in every:
            print(details(run))
        results = runs_dir / f"results-{stamp}.json"
        results.write_text(json.dumps(every, indent=1, default=str))
        print(f"\nresults: {results}")
    for run in short:
        note(f"FAILED: {run['how']} QoS {run['qos']} round {run['round']}: " + "; ".join(run["problems"]) +
             f" (see {run['folder']})")
    if short:
        note(f"FAILED: {len(short)} run(s) did not deliver every message sent to the subscriber")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())

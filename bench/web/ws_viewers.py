#!/usr/bin/python3
"""ws_viewers.py - N headless viewers of one camera of the web plugin:
WebSocket clients (RFC 6455, Python's standard library only) of
ws://127.0.0.1:PORT/live/CAMERA that read every message and note, for each
fragment, when it arrived and its 16-byte header.

   ws_viewers.py --port PORT --camera NAME --out RESULT.json [--viewers N]
                 [--stall-after-init S] [--receive-buffer BYTES] [--keep DIR]
                 [--first N]

One thread, one selector for every socket: it is what keeps up (a
viewer of a 4 Mbit/s camera gets about 25 messages and 500 kB a second),
and its CPU, which the caller reads from /proc, says whether the clients
could be the bottleneck.

Standard output, one whole line each (flushed): "open N" once every
handshake is done, "init N" once every viewer has its init segment,
"stalled MONO" and "resumed MONO" (CLOCK_MONOTONIC seconds) around the
stall, "error TEXT" when something went wrong. Standard input: the line
"stop" (or its end) ends the run; the result is then written to --out:
for every viewer its texts (arrival, fragments before it, text), its init
segments and, per fragment, its arrival (CLOCK_MONOTONIC and wall clock),
the header's wall clock and presentation time (microseconds) and its size.

--stall-after-init S: the viewers read their init segment, then nothing
for S seconds (their sockets off the selector), then read again.
--receive-buffer BYTES: SO_RCVBUF before connecting (a small one makes a
viewer that stops reading fill the server's queue at once).
--keep DIR: the first --first viewers (default 1) also write
DIR/viewerK.mp4 (the init segment and every fragment) and, when they got a
skip message, DIR/viewerK-from-skip.mp4 (the init segment and the
fragments from the first skip on)."""
import argparse
import base64
import hashlib
import json
import os
import selectors
import socket
import struct
import sys
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HEADER = 16
HANDSHAKE_TIMEOUT = 20
RECV_CHUNK = 256 * 1024


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Viewer:
    def __init__(self, number, args):
        self.number = number
        self.keep = args.keep is not None and number <= args.first
        self.buffer = bytearray()
        self.message = bytearray()  # a message in pieces (continuation frames)
        self.message_opcode = None
        self.expect_init = False
        self.texts = []      # [arrival, fragments before it, text]
        self.inits = []      # [arrival, fragments before it, bytes]
        self.mono, self.wall, self.clock, self.pts, self.size = [], [], [], [], []
        self.kept = []       # fragments without their headers (kept viewers)
        self.init_bytes = None
        self.kept_inits = {}  # fragments before it: init segment
        self.closed = None
        self.error = None
        self.sock = None

    # -- the handshake, blocking --------------------------------------------
    def open(self, port, camera, receive_buffer):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:  # before connecting: it sets the window
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(HANDSHAKE_TIMEOUT)
        sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET /live/{camera} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = bytearray()
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"the server closed during the handshake: {bytes(head)[:200]!r}")
            head += chunk
            if len(head) > 65536:
                raise ConnectionError("the handshake's answer is too long")
        end = head.index(b"\r\n\r\n") + 4
        lines = bytes(head[:end]).decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            raise ConnectionError(f"the handshake was answered {lines[0]!r}")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        want = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if fields.get("sec-websocket-accept") != want:
            raise ConnectionError(f"Sec-WebSocket-Accept is {fields.get('sec-websocket-accept')!r}, not {want!r}")
        self.buffer += head[end:]
        sock.setblocking(False)
        self.sock = sock

    # -- frames --------------------------------------------------------------
    def send_frame(self, opcode, payload=b""):
        """A client frame: always masked (RFC 6455 5.3)."""
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        try:
            self.sock.setblocking(True)
            self.sock.settimeout(2)
            self.sock.sendall(head + mask + masked)
        except OSError:
            pass
        finally:
            self.sock.setblocking(False)

    def readable(self, now_mono, now_wall):
        """Reads what there is; False when the socket ended."""
        try:
            chunk = self.sock.recv(RECV_CHUNK)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError as error:
            self.error = f"recv: {error}"
            return False
        if not chunk:
            if self.closed is None:
                self.closed = "the server closed the connection"
            return False
        self.buffer += chunk
        return self.parse(now_mono, now_wall)

    def parse(self, now_mono, now_wall):
        buf = self.buffer
        at = 0
        while True:
            if len(buf) - at < 2:
                break
            b0, b1 = buf[at], buf[at + 1]
            length = b1 & 0x7F
            offset = 2
            if length == 126:
                if len(buf) - at < 4:
                    break
                length = struct.unpack_from("!H", buf, at + 2)[0]
                offset = 4
            elif length == 127:
                if len(buf) - at < 10:
                    break
                length = struct.unpack_from("!Q", buf, at + 2)[0]
                offset = 10
            if b1 & 0x80:
                self.error = "the server masked a frame"
                return False
            if len(buf) - at < offset + length:
                break
            payload = bytes(buf[at + offset:at + offset + length])
            at += offset + length
            fin, opcode = b0 & 0x80, b0 & 0x0F
            if opcode == 0x9:
                self.send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                self.closed = f"close {code} {payload[2:].decode('utf-8', 'replace')}"
                self.send_frame(0x8, payload[:2])
                del buf[:at]
                return False
            if opcode in (0x1, 0x2):
                self.message_opcode = opcode
                self.message = bytearray(payload)
            elif opcode == 0x0 and self.message_opcode is not None:
                self.message += payload
            else:
                self.error = f"unexpected frame opcode {opcode}"
                return False
            if fin:
                self.message_done(self.message_opcode, bytes(self.message), now_mono, now_wall)
                self.message_opcode, self.message = None, bytearray()
        del buf[:at]
        return True

    def message_done(self, opcode, data, now_mono, now_wall):
        if opcode == 0x1:
            text = data.decode("utf-8", "replace")
            self.texts.append([now_mono, len(self.mono), text])
            if '"type":"init"' in text:
                self.expect_init = True
            return
        if len(data) < HEADER:
            self.error = f"a binary message of {len(data)} bytes"
            return
        if self.expect_init:
            self.expect_init = False
            self.inits.append([now_mono, len(self.mono), len(data) - HEADER])
            if self.keep:
                self.kept_inits[len(self.mono)] = data[HEADER:]
            if self.init_bytes is None:
                self.init_bytes = data[HEADER:]
            return
        clock, pts = struct.unpack_from("<qq", data, 0)
        self.mono.append(now_mono)
        self.wall.append(now_wall)
        self.clock.append(clock)
        self.pts.append(pts)
        self.size.append(len(data))
        if self.keep:
            self.kept.append(data[HEADER:])

    def result(self):
        return {"viewer": self.number, "texts": self.texts, "inits": self.inits, "closed": self.closed,
                "error": self.error, "mono": self.mono, "wall": self.wall, "clock": self.clock, "pts": self.pts,
                "size": self.size}

    def write_kept(self, folder):
        if not self.keep or self.init_bytes is None:
            return
        with open(os.path.join(folder, f"viewer{self.number}.mp4"), "wb") as out:
            out.write(self.init_bytes)
            for fragment in self.kept:
                out.write(fragment)
        skips = [index for _, index, text in self.texts if '"type":"skip"' in text]
        if skips:
            first = skips[0]
            init = self.kept_inits[max(k for k in self.kept_inits if k <= first)]
            with open(os.path.join(folder, f"viewer{self.number}-from-skip.mp4"), "wb") as out:
                out.write(init)
                for fragment in self.kept[first:]:
                    out.write(fragment)


def main():
    parser = argparse.ArgumentParser(description="Headless WebSocket viewers of one camera of the web plugin.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--camera", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--viewers", type=int, default=1)
    parser.add_argument("--stall-after-init", type=float, default=0)
    parser.add_argument("--receive-buffer", type=int, default=0)
    parser.add_argument("--keep")
    parser.add_argument("--first", type=int, default=1)
    args = parser.parse_args()

    viewers = [Viewer(i, args) for i in range(1, args.viewers + 1)]
    try:
        for viewer in viewers:
            viewer.open(args.port, args.camera, args.receive_buffer)
    except (OSError, ConnectionError) as error:
        say(f"error viewer {len(viewers)}: {error}")
        return 1
    say(f"open {len(viewers)}")

    selector = selectors.DefaultSelector()
    for viewer in viewers:
        selector.register(viewer.sock, selectors.EVENT_READ, viewer)
    selector.register(0, selectors.EVENT_READ, None)
    live = set(viewers)
    said_init, stalled, resume_at, stopping = False, False, None, False
    while not stopping and live:
        timeout = None if resume_at is None else max(0.0, resume_at - time.monotonic())
        for key, _ in selector.select(timeout if timeout is not None else 1.0):
            if key.data is None:
                data = os.read(0, 4096)
                if not data or b"stop" in data:
                    stopping = True
                continue
            viewer = key.data
            if not viewer.readable(time.monotonic(), time.time()):
                selector.unregister(viewer.sock)
                live.discard(viewer)
                say(f"error viewer {viewer.number}: {viewer.error or viewer.closed}")
        if not said_init and all(v.init_bytes is not None for v in viewers):
            said_init = True
            say(f"init {len(viewers)}")
            if args.stall_after_init > 0:
                # Off the selector: the kernel's receive buffer fills, then
                # the server's send buffer, then the viewer's queue.
                for viewer in live:
                    selector.unregister(viewer.sock)
                stalled, resume_at = True, time.monotonic() + args.stall_after_init
                say(f"stalled {time.monotonic():.6f}")
        if stalled and time.monotonic() >= resume_at:
            for viewer in live:
                selector.register(viewer.sock, selectors.EVENT_READ, viewer)
            stalled, resume_at = False, None
            say(f"resumed {time.monotonic():.6f}")

    for viewer in viewers:
        if viewer in live:
            viewer.send_frame(0x8, struct.pack("!H", 1000))
        try:
            viewer.sock.close()
        except OSError:
            pass
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        for viewer in viewers:
            viewer.write_kept(args.keep)
    partial = args.out + ".partial"
    with open(partial, "w") as out:
        json.dump({"viewers": [v.result() for v in viewers]}, out)
    os.replace(partial, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

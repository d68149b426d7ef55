#!/usr/bin/env python3
"""Simulated camera host (192.168.40.10 in the camera node): the far end of
the ground relay's camera link. It listens on TCP port 10010 for the relay's
connection, which carries zrcg messages both ways, and receives the relay's
datagrams of zrlink frames on UDP port 8888. It sends messages on command
and logs everything that arrives.

usage: camera_sim.py -l LOG -c FIFO

Commands, one per line on FIFO; numbers are decimal or 0x-hex:
  send type=N size=N [count=N] [interval_ms=N] [sum=bad]
                          zrcg messages of `size` bytes in all (5 to 4095),
                          each in one write; sum=bad spoils the header sum
  split type=N size=N at=N[,N...] gap_ms=N
                          one message in several writes, cut at the offsets
                          given, with a pause after each cut
  echo on|off             send every whole message that arrives back on
                          the connection it came from (off at the start)
  close                   close the connection
  reset                   close the connection with a reset (SO_LINGER 0)
  listen on|off           open or close the listening socket: while it is
                          closed the relay's connection attempts are refused
  quit
Messages go to the connection accepted last (while it is open). Every
message gets the next value of one counter (from 0), written little-endian
into its first four payload bytes (cut short in a shorter payload); the
rest of the payload is filler derived from the counter that never holds
0xAE, so that the body of a message the relay skips never reads as a header
(see message()). Commands run one after another; the log shows
"cmd K <line>" when a command starts, "done K" when it is finished, and
"error K <reason>" for one refused or failed.

Log lines (leading CLOCK_MONOTONIC microseconds):
  ready tcp=10010 udp=8888
  listen on|off
  accept conn=N peer=ADDR:PORT
  tx conn=N type=T len=L counter=C sum=ok|bad writes=W
                          a message sent, after its last write
  rx conn=N type=T len=L counter=C|none pattern=ok|other
                          a whole message from the relay; pattern=ok when
                          its payload is what message() makes of the counter
  rx conn=N garbage n=N   bytes outside any valid message
  echo conn=N len=L
  closed conn=N by=relay|camera     the relay's or our own orderly close
  closed conn=N error=NAME          the connection failed (ECONNRESET, ...)
  reset conn=N by=camera
  udp n=BYTES from=ADDR:PORT
  udp frame len=L type=T src=S dst=D seq=Q group=0xGG|none msgid=0xMM|none
                          crc=ok|bad
  udp garbage n=N         bytes of a datagram outside any zrlink frame
"""

import argparse
import errno
import os
import select
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from linkfmt import crc16, crc32  # noqa: E402

TCP_PORT, UDP_PORT = 10010, 8888
MAGIC, VERSION = 0xAE, 1
HEAD_LEN = 5
MSG_MAX = 0xFFF  # the 12-bit length field
FRAME_MAGIC, FRAME_VERSION, FRAME_HEAD_LEN = 0xFE, 4, 16
COUNTER_BYTES = 4
COUNT_MAX = 100000
PAUSE_MAX_MS = 60000
RECV_MAX = 65536
COMMAND_LINE_MAX = 4096


class CommandError(Exception):
    pass


def head_sum(head):
    return sum(head[:4]) & 0xFF


def message(type_, size, counter, bad_sum=False):
    """The bytes of message number counter: a zrcg header, the counter, filler."""
    head = bytearray([MAGIC]) + ((size << 4) | VERSION).to_bytes(2, "little") + bytes([type_])
    head.append((head_sum(head) + (1 if bad_sum else 0)) & 0xFF)
    body = (counter & 0xFFFFFFFF).to_bytes(COUNTER_BYTES, "little")
    # Below 0xAE throughout.
    body += bytes((counter + i) % MAGIC for i in range(COUNTER_BYTES, size - HEAD_LEN))
    return bytes(head) + body[:size - HEAD_LEN]


def parse_head(data):
    """The total length of the message whose header starts data, or None."""
    if data[0] != MAGIC or data[1] & 0x0F != VERSION or data[4] != head_sum(data):
        return None
    n = int.from_bytes(data[1:3], "little") >> 4
    return n if n >= HEAD_LEN else None


def frame_lines(data):
    """Log lines for the zrlink frames of one datagram."""
    lines, i, garbage = [], 0, 0
    while i < len(data):
        rest = data[i:]
        n = int.from_bytes(rest[1:3], "little") >> 6 if len(rest) >= FRAME_HEAD_LEN else 0
        if n < FRAME_HEAD_LEN or n > len(rest) or rest[0] != FRAME_MAGIC or rest[1] & 0x1F != FRAME_VERSION:
            garbage += 1
            i += 1
            continue
        if garbage:
            lines.append("udp garbage n=%d" % garbage)
            garbage = 0
        f = rest[:n]
        ok = crc16(f[:10]) == int.from_bytes(f[10:12], "little") and \
            crc32(f[16:]) == int.from_bytes(f[12:16], "little")
        lines.append("udp frame len=%d type=%d src=%d dst=%d seq=%d group=%s msgid=%s crc=%s" % (
            n, f[3], f[4], f[5], int.from_bytes(f[8:10], "little"), payload_byte(f, 0), payload_byte(f, 1),
            "ok" if ok else "bad"))
        i += n
    if garbage:
        lines.append("udp garbage n=%d" % garbage)
    return lines


def payload_byte(f, k):
    return "0x%02x" % f[FRAME_HEAD_LEN + k] if len(f) > FRAME_HEAD_LEN + k else "none"


def error_name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def number(text, low, high, what):
    try:
        value = int(text, 0)
    except ValueError:
        raise CommandError("%s: not a number: %r" % (what, text)) from None
    if not low <= value <= high:
        raise CommandError("%s: %d outside %d to %d" % (what, value, low, high))
    return value


def arguments(words, required, optional):
    """key=value words as a dict; every required key present, no unknown one."""
    args = {}
    for word in words:
        key, sep, value = word.partition("=")
        if not sep or key not in required + optional or key in args:
            raise CommandError("bad argument %r" % word)
        args[key] = value
    missing = [k for k in required if k not in args]
    if missing:
        raise CommandError("missing " + ", ".join(missing))
    return args


def on_off(words):
    if words not in (["on"], ["off"]):
        raise CommandError("on or off expected")
    return words[0] == "on"


class Connection:
    def __init__(self, number_, sock):
        self.number = number_
        self.sock = sock
        self.pending = b""


class Camera:
    def __init__(self, log_path, fifo_path):
        self.log_file = open(log_path, "a")
        if not os.path.exists(fifo_path):
            os.mkfifo(fifo_path, 0o600)
        # Opened for writing too, so that a writer closing it is no end of file.
        self.fifo = os.open(fifo_path, os.O_RDWR | os.O_NONBLOCK)
        self.fifo_text = b""
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("0.0.0.0", UDP_PORT))
        self.listener = None
        self.listen(True)
        self.connections = []
        self.accepted = 0
        self.counter = 0
        self.echo = False
        self.commands = []       # lines waiting their turn
        self.taken = 0
        self.running = None      # (number, generator) of the command in progress
        self.due = 0.0           # when the running command goes on
        self.quit = False

    def log(self, text):
        self.log_file.write("%d %s\n" % (time.monotonic_ns() // 1000, text))
        # Tests read the log while the simulator runs.
        self.log_file.flush()

    # The connection.

    def listen(self, on):
        if on and self.listener is None:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("0.0.0.0", TCP_PORT))
            self.listener.listen(4)
        elif not on and self.listener is not None:
            self.listener.close()
            self.listener = None

    def accept(self):
        sock, peer = self.listener.accept()
        self.accepted += 1
        self.connections.append(Connection(self.accepted, sock))
        self.log("accept conn=%d peer=%s:%d" % (self.accepted, peer[0], peer[1]))

    def current(self):
        if not self.connections:
            raise CommandError("no connection")
        return self.connections[-1]

    def drop(self, conn, event, how):
        conn.sock.close()
        self.connections.remove(conn)
        self.log("%s conn=%d %s" % (event, conn.number, how))

    def write(self, conn, data):
        try:
            conn.sock.sendall(data)
        except OSError as e:
            self.drop(conn, "closed", "error=" + error_name(e))
            raise CommandError("conn=%d send failed: %s" % (conn.number, error_name(e))) from None

    def receive(self, conn):
        try:
            data = conn.sock.recv(RECV_MAX)
        except OSError as e:
            self.drop(conn, "closed", "error=" + error_name(e))
            return
        if not data:
            self.drop(conn, "closed", "by=relay")
            return
        conn.pending += data
        self.take_messages(conn)

    def take_messages(self, conn):
        data, i, garbage = conn.pending, 0, 0
        while len(data) - i >= HEAD_LEN:
            n = parse_head(data[i:i + HEAD_LEN])
            if n is None:
                garbage += 1
                i += 1
                continue
            if len(data) - i < n:
                break
            if garbage:
                self.log("rx conn=%d garbage n=%d" % (conn.number, garbage))
                garbage = 0
            self.log_message(conn, data[i:i + n])
            i += n
        if garbage:
            self.log("rx conn=%d garbage n=%d" % (conn.number, garbage))
        conn.pending = data[i:]

    def log_message(self, conn, msg):
        payload = msg[HEAD_LEN:]
        counter = int.from_bytes(payload[:COUNTER_BYTES], "little") if len(payload) >= COUNTER_BYTES else None
        intact = counter is not None and msg == message(msg[3], len(msg), counter)
        self.log("rx conn=%d type=%d len=%d counter=%s pattern=%s" % (
            conn.number, msg[3], len(msg), "none" if counter is None else counter, "ok" if intact else "other"))
        if self.echo:
            try:
                conn.sock.sendall(msg)
                self.log("echo conn=%d len=%d" % (conn.number, len(msg)))
            except OSError as e:
                self.drop(conn, "closed", "error=" + error_name(e))

    def receive_datagram(self):
        data, peer = self.udp.recvfrom(RECV_MAX)
        self.log("udp n=%d from=%s:%d" % (len(data), peer[0], peer[1]))
        for line in frame_lines(data):
            self.log(line)

    # Commands: generators that yield the pauses between their steps.

    def cmd_send(self, words):
        args = arguments(words, ["type", "size"], ["count", "interval_ms", "sum"])
        type_ = number(args["type"], 0, 255, "type")
        size = number(args["size"], HEAD_LEN, MSG_MAX, "size")
        count = number(args.get("count", "1"), 1, COUNT_MAX, "count")
        interval = number(args.get("interval_ms", "0"), 0, PAUSE_MAX_MS, "interval_ms") / 1000
        if args.get("sum", "bad") != "bad":
            raise CommandError("sum=bad is the only choice")
        bad = "sum" in args
        for i in range(count):
            if i:
                yield interval
            self.send_message(type_, size, bad)

    def cmd_split(self, words):
        args = arguments(words, ["type", "size", "at", "gap_ms"], [])
        type_ = number(args["type"], 0, 255, "type")
        size = number(args["size"], HEAD_LEN, MSG_MAX, "size")
        cuts = [number(c, 1, size - 1, "at") for c in args["at"].split(",")]
        if cuts != sorted(set(cuts)):
            raise CommandError("at: offsets must rise")
        gap = number(args["gap_ms"], 0, PAUSE_MAX_MS, "gap_ms") / 1000
        edges = [0] + cuts + [size]
        conn = self.current()
        data = message(type_, size, self.counter)
        counter, self.counter = self.counter, self.counter + 1
        for i in range(len(edges) - 1):
            if i:
                yield gap
                if conn not in self.connections:
                    raise CommandError("conn=%d gone" % conn.number)
            self.write(conn, data[edges[i]:edges[i + 1]])
        self.log("tx conn=%d type=%d len=%d counter=%d sum=ok writes=%d" % (
            conn.number, type_, size, counter, len(edges) - 1))

    def send_message(self, type_, size, bad):
        conn = self.current()
        counter, self.counter = self.counter, self.counter + 1
        self.write(conn, message(type_, size, counter, bad))
        self.log("tx conn=%d type=%d len=%d counter=%d sum=%s writes=1" % (
            conn.number, type_, size, counter, "bad" if bad else "ok"))

    def cmd_echo(self, words):
        self.echo = on_off(words)
        yield from ()

    def cmd_close(self, words):
        arguments(words, [], [])
        self.drop(self.current(), "closed", "by=camera")
        yield from ()

    def cmd_reset(self, words):
        arguments(words, [], [])
        conn = self.current()
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.drop(conn, "reset", "by=camera")
        yield from ()

    def cmd_listen(self, words):
        on = on_off(words)
        self.listen(on)
        self.log("listen " + ("on" if on else "off"))
        yield from ()

    def cmd_quit(self, words):
        arguments(words, [], [])
        self.quit = True
        yield from ()

    COMMANDS = {"send": cmd_send, "split": cmd_split, "echo": cmd_echo, "close": cmd_close,
                "reset": cmd_reset, "listen": cmd_listen, "quit": cmd_quit}

    def read_commands(self):
        try:
            self.fifo_text += os.read(self.fifo, COMMAND_LINE_MAX)
        except BlockingIOError:
            return
        *lines, self.fifo_text = self.fifo_text.split(b"\n")
        if len(self.fifo_text) > COMMAND_LINE_MAX:
            self.fifo_text = b""
            lines.append(b"(line too long)")
        self.commands += [l.decode("utf-8", "replace").strip() for l in lines if l.strip()]

    def start_command(self):
        line = self.commands.pop(0)
        self.taken += 1
        self.log("cmd %d %s" % (self.taken, line))
        words = line.split()
        handler = self.COMMANDS.get(words[0])
        if handler is None:
            self.log("error %d unknown command" % self.taken)
            return
        self.running = (self.taken, handler(self, words[1:]))
        self.due = time.monotonic()

    def step_command(self):
        number_, steps = self.running
        try:
            self.due = time.monotonic() + next(steps)
        except StopIteration:
            self.running = None
            self.log("done %d" % number_)
        except CommandError as e:
            self.running = None
            self.log("error %d %s" % (number_, e))

    def wait(self):
        """Waits for the next thing to do: input, or the running command's next step."""
        socks = [self.fifo, self.udp] + [c.sock for c in self.connections]
        if self.listener is not None:
            socks.append(self.listener)
        timeout = max(0.0, self.due - time.monotonic()) if self.running else None
        return select.select(socks, [], [], timeout)[0]

    def run(self):
        self.log("ready tcp=%d udp=%d" % (TCP_PORT, UDP_PORT))
        while not self.quit:
            ready = self.wait()
            if self.fifo in ready:
                self.read_commands()
            if self.udp in ready:
                self.receive_datagram()
            if self.listener is not None and self.listener in ready:
                self.accept()
            for conn in [c for c in self.connections if c.sock in ready]:
                self.receive(conn)
            if self.running and time.monotonic() >= self.due:
                self.step_command()
            while not self.running and self.commands and not self.quit:
                self.start_command()
                if self.running:
                    self.step_command()


def main(argv):
    parser = argparse.ArgumentParser(description="simulated camera host")
    parser.add_argument("-l", dest="log", required=True)
    parser.add_argument("-c", dest="fifo", required=True)
    args = parser.parse_args(argv)
    Camera(args.log, args.fifo).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

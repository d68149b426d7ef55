"""System tests of the simulated control board (sim/board/board_sim): what it
writes to its pseudo-terminal on command, its answer to the version query,
and its log of what arrives from the relay's side."""

import os
import re
import signal
import sys
import time
import tty

from harness import BUILD, Proc, check, main, wait_for

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from linkfmt import crc16, crc32  # noqa: E402,F401

LINE_BYTES_PER_S = 92160
DST_BOARD, DST_RELAY = 13, 16


def check_crcs():
    check(crc16(b"123456789") == 0x6F91, "test's crc16 check value")
    check(crc32(b"123456789") == 0xAFF19057, "test's crc32 check value")


def frame(payload, type_=0, src=DST_RELAY, dst=DST_BOARD, seq=0, ver=4):
    n = 16 + len(payload)
    head = bytes([0xFE]) + ((n << 6) | ver).to_bytes(2, "little") + bytes([type_, src, dst, 0, 0])
    head += seq.to_bytes(2, "little")
    head += crc16(head).to_bytes(2, "little") + crc32(payload).to_bytes(4, "little")
    return head + bytes(payload)


def short_frame(body):
    n = 5 + len(body)
    return bytes([0xFE]) + ((n << 6) | 2).to_bytes(2, "little") + crc16(body).to_bytes(2, "little") + bytes(body)


def parse(data):
    """Cuts a stream into (kind, bytes): 'frame', 'short', 'bad' (a magic byte
    whose frame fails its checks) and 'garbage' runs."""
    out, i = [], 0
    while i < len(data):
        if data[i] != 0xFE:
            j = data.find(b"\xfe", i)
            j = len(data) if j < 0 else j
            out.append(("garbage", data[i:j]))
            i = j
            continue
        ver, n = data[i + 1] & 0x1F, int.from_bytes(data[i + 1:i + 3], "little") >> 6
        f = data[i:i + n]
        if ver == 4 and len(f) == n >= 16 and crc16(f[:10]) == int.from_bytes(f[10:12], "little") \
                and crc32(f[16:]) == int.from_bytes(f[12:16], "little"):
            out.append(("frame", f))
        elif ver == 2 and len(f) == n >= 9 and crc16(f[5:]) == int.from_bytes(f[3:5], "little"):
            out.append(("short", f))
        else:
            out.append(("bad", f))
        i += max(len(f), 1)
    return out


def counter(kind, f):
    return int.from_bytes(f[20:24] if kind == "frame" else f[8:12], "little")


class Board:
    def __init__(self, workdir, version=None):
        self.log_path = os.path.join(workdir, "board.log")
        self.fifo = os.path.join(workdir, "board.cmd")
        path_file = os.path.join(workdir, "board.pty")
        argv = [os.path.join(BUILD, "sim", "board", "board_sim"), "-l", self.log_path, "-c", self.fifo,
                "-p", path_file]
        if version is not None:
            argv += ["-v", str(version)]
        self.proc = Proc(workdir, "board_sim", argv)
        wait_for(lambda: " ready pty=" in self.log(), what="board_sim ready")
        with open(path_file) as f:
            self.fd = os.open(f.read().strip(), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.commands = 0

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def command(self, line, wait=True):
        self.commands += 1
        n = self.commands
        with open(self.fifo, "w") as f:
            f.write(line + "\n")
        if wait:
            wait_for(lambda: re.search(r" (done|error) %d\b" % n, self.log()), timeout=20, what=line)
            check(re.search(r" done %d\b" % n, self.log()), "%s refused:\n%s" % (line, self.log()))

    def read_for(self, seconds):
        """Everything the board writes within `seconds`, with each read's time."""
        chunks, deadline = [], time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                chunks.append((time.monotonic(), os.read(self.fd, 65536)))
            except BlockingIOError:
                time.sleep(0.001)
        return chunks

    def quit(self, how):
        if how == "quit":
            self.command("quit", wait=False)
        else:
            self.proc.proc.send_signal(signal.SIGTERM)
        wait_for(lambda: self.proc.proc.poll() is not None, what="board_sim to end")
        check(self.proc.proc.returncode == 0, "board_sim exited with %s" % self.proc.proc.returncode)


def joined(chunks):
    return b"".join(c for _, c in chunks)


def version_query(seq):
    return frame(bytes([0x10, 0xB1, 0, 0, 1]), type_=1, seq=seq)


def case_version(workdir):
    check_crcs()
    board = Board(workdir, version=258)
    # (setting command, how the query is written, expected version or None for silence)
    table = [
        (None, "whole", 258),
        ("version 4660", "whole", 4660),
        ("version 0", "after garbage, split", 0),
        ("silent on", "whole", None),
        ("silent off", "whole", 0),
    ]
    for seq, (setting, how, want) in enumerate(table, start=0x1230):
        if setting:
            board.command(setting)
        q = version_query(seq)
        if how == "whole":
            os.write(board.fd, q)
        else:
            os.write(board.fd, b"\x00\x11" + q[:7])
            time.sleep(0.02)
            os.write(board.fd, q[7:])
        got = parse(joined(board.read_for(0.3)))
        if want is None:
            check(got == [], "answered while silent: %s" % got)
            check("tx version silent seq=%d" % seq in board.log(), "silent query not logged")
            continue
        check(len(got) == 1 and got[0][0] == "frame", "%s: answer %s" % (setting, got))
        f = got[0][1]
        payload = f[16:]
        check((f[3], f[4], f[5]) == (2, DST_BOARD, DST_RELAY), "type/src/dst %s" % f[3:6].hex())
        check(int.from_bytes(f[8:10], "little") == seq, "answer's seq")
        check(payload[0:2] == b"\x10\xb1", "group/msgid %s" % payload[:2].hex())
        check(payload[9] * 256 + payload[10] == want, "version %s, want %d" % (payload[9:11].hex(), want))


def case_send(workdir):
    check_crcs()
    board = Board(workdir)
    # (command, kind, count, size, dst or byte 7)
    table = [
        ("frames dst=8 size=100 count=10 interval_ms=20", "frame", 10, 100, 8),
        ("frames dst=20 size=1023 count=3 interval_ms=0 type=1 group=0x20 msgid=0x30", "frame", 3, 1023, 20),
        ("short kind=2 size=12 count=5 interval_ms=3", "short", 5, 12, 2),
        ("short kind=7 size=40 count=2 interval_ms=0", "short", 2, 40, 7),
        ("burst dst=7 size=200 count=20", "frame", 20, 200, 7),
        ("burst kind=2 size=12 count=8", "short", 8, 12, 2),
    ]
    last = None
    for line, kind, count, size, target in table:
        board.command(line)
        got = parse(joined(board.read_for(0.1)))
        check(len(got) == count and all(k == kind and len(f) == size for k, f in got),
              "%s: got %s" % (line, [(k, len(f)) for k, f in got]))
        check(all((f[5] if kind == "frame" else f[7]) == target for _, f in got), line + ": dst/kind")
        counters = [counter(k, f) for k, f in got]
        first = counters[0] if last is None else last + 1
        check(counters == list(range(first, first + count)), "%s: counters %s" % (line, counters))
        last = counters[-1]
    check(" tx n=4000\n" in board.log(), "the frame burst was not one write")
    check(got[0][1][7] == 2, "byte 7 of the short frames")

    # Pacing: 20 frames of 1000 bytes cannot leave faster than the line.
    board.command("frames dst=8 size=1000 count=20 interval_ms=0", wait=False)
    chunks = board.read_for(0.5)
    got = parse(joined(chunks))
    check(len(got) == 20 and all(k == "frame" for k, _ in got), "paced frames: %d" % len(got))
    # As the board wrote them: the reader's own times move with its scheduling.
    writes = [int(t) for t in re.findall(r"^(\d+) tx n=1000$", board.log(), re.M)]
    span = (writes[-1] - writes[0]) / 1e6 if len(writes) == 20 else 0.0
    check(span >= 0.8 * 19000 / LINE_BYTES_PER_S, "20000 bytes in %.3f s: above the line rate" % span)
    board.quit("quit")


def case_damaged(workdir):
    board = Board(workdir)
    board.command("garbage n=50")
    got = parse(joined(board.read_for(0.1)))
    check(len(got) == 1 and got[0][0] == "garbage" and len(got[0][1]) == 50, "garbage: %s" % got)

    board.command("split dst=3 size=200 at=7 gap_ms=60", wait=False)
    chunks = board.read_for(0.3)
    check(len(chunks) >= 2 and len(chunks[0][1]) == 7, "split: first write %s" % [len(c) for _, c in chunks])
    # The gap as the board wrote it: the reader's own times move with its scheduling.
    writes = [int(t) for t in re.findall(r"^(\d+) tx n=(?:7|193)$", board.log(), re.M)]
    check(len(writes) == 2 and writes[1] - writes[0] >= 50000, "split: no gap between the halves: %s" % writes)
    got = parse(joined(chunks))
    check([(k, len(f)) for k, f in got] == [("frame", 200)], "split: %s" % got)

    # (command, which check fails)
    table = [
        ("badcrc which=header dst=8 size=60", "header"),
        ("badcrc which=payload dst=8 size=60", "payload"),
        ("badver ver=5 dst=8 size=60", "version"),
    ]
    for line, fault in table:
        board.command(line)
        f = joined(board.read_for(0.1))
        check(len(f) == 60 and f[0] == 0xFE, "%s: %d bytes" % (line, len(f)))
        head_ok = crc16(f[:10]) == int.from_bytes(f[10:12], "little")
        payload_ok = crc32(f[16:]) == int.from_bytes(f[12:16], "little")
        ver = f[1] & 0x1F
        want = {"header": (False, True, 4), "payload": (True, False, 4), "version": (True, True, 5)}[fault]
        check((head_ok, payload_ok, ver) == want, "%s: header %s payload %s ver %d" % (line, head_ok, payload_ok, ver))

    for bad in ["frames dst=8 size=23 count=1 interval_ms=0", "frames dst=8 size=1024 count=1 interval_ms=0",
                "short kind=2 size=11 count=1 interval_ms=0", "badcrc which=both dst=8 size=60",
                "split dst=8 size=60 at=60 gap_ms=0", "frames dst=256 size=100 count=1 interval_ms=0",
                "frames dst=8 size=100 count=1 interval_ms=0 colour=red", "garbage n=-1", "version 65536"]:
        board.commands += 1
        with open(board.fifo, "w") as fh:
            fh.write(bad + "\n")
        n = board.commands
        wait_for(lambda: re.search(r" error %d " % n, board.log()), what="refusal of " + bad)
    check(parse(joined(board.read_for(0.1))) == [], "a refused command wrote something")
    board.quit("quit")


def case_receive(workdir):
    board = Board(workdir)
    heartbeat = frame(bytes([0x0E, 0x04, 0, 0, 0x05]), seq=7)
    other = frame(bytes([0x10, 0xC2, 0, 0, 0xAA, 0xBB]), type_=1, seq=8)
    broken = bytearray(frame(bytes([0x0E, 0x04, 0, 0, 0x01]), seq=9))
    broken[-1] ^= 1
    # A stray magic byte announcing a long frame: given up after a pause, and
    # the heartbeat behind it is still found.
    stray = bytes([0xFE, 0x04, 0xF0])
    writes = [(b"\x01\x02\x03" + heartbeat[:9], 0.03), (heartbeat[9:] + short_frame(bytes([0, 0, 2, 9])), 0),
              (bytes(broken) + other, 0), (stray, 0.5), (heartbeat, 0)]
    for data, pause in writes:
        os.write(board.fd, data)
        time.sleep(pause)
    wait_for(lambda: board.log().count(" heartbeat ") == 2, what="two heartbeats in the log")
    log = board.log()
    rx = [l.split(" ", 1)[1] for l in log.splitlines() if " rx " in l]
    frames = [l for l in rx if l.startswith(("rx frame", "rx short"))]
    check(frames == [
        "rx frame len=21 type=0 src=16 dst=13 seq=7 heartbeat flags=0x05 drone_connected=1 powermgm=0 "
        "pairing_prepare=1 pairing=0",
        "rx short len=9 kind=2 body=00000209",
        "rx frame len=22 type=1 src=16 dst=13 seq=8 group=0x10 msgid=0xc2 payload=10c20000aabb",
        "rx frame len=21 type=0 src=16 dst=13 seq=7 heartbeat flags=0x05 drone_connected=1 powermgm=0 "
        "pairing_prepare=1 pairing=0",
    ], "frames logged:\n" + "\n".join(rx))
    check(re.search(r"rx invalid ver=4 len=21 .* total=1$", log, re.M), "invalid frame not logged")
    # 3 leading bytes, the broken frame's 21 bytes and the stray 3.
    totals = re.findall(r"rx garbage n=\d+ total=(\d+)", log)
    check(totals and int(totals[-1]) == 3 + 21 + 3, "garbage total %s" % totals)
    board.quit("sigterm")


if __name__ == "__main__":
    raise SystemExit(main({"version": case_version, "send": case_send, "damaged": case_damaged,
                           "receive": case_receive}))

"""System tests of the simulated control board (sim/board/board_sim): what it
writes to its pseudo-terminal on command, its answer to the version query,
its log of what arrives from the relay's side, and the line between them:
chunks at the line rate, draining at the line rate, a full port."""

import os
import re
import select
import signal
import sys
import time
import tty

from harness import BUILD, Proc, check, main, wait_for

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from linkfmt import crc16, crc32  # noqa: E402,F401

LINE_BYTES_PER_S = 92160
CHUNK_MAX = 16
# What the board reads at once after a pause; the relay's queue on a board,
# which the simulator stops short of by a largest frame.
RX_FIFO, DRIVER_QUEUE, FRAME_MAX = 64, 4096, 1023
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
    def __init__(self, workdir, version=None, options=()):
        self.log_path = os.path.join(workdir, "board.log")
        self.fifo = os.path.join(workdir, "board.cmd")
        path_file = os.path.join(workdir, "board.pty")
        argv = [os.path.join(BUILD, "sim", "board", "board_sim"), "-l", self.log_path, "-c", self.fifo,
                "-p", path_file, *options]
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

    def read_until_done(self, last, timeout=20):
        """Everything the board writes until command `last` is done, and a moment after."""
        chunks, deadline = [], time.monotonic() + timeout
        while not re.search(r" done %d\b" % last, self.log()):
            check(time.monotonic() < deadline, "command %d not done:\n%s" % (last, self.log()[-3000:]))
            chunks += self.read_for(0.05)
        return chunks + self.read_for(0.05)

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
    # The halves and the gap as the board wrote them: the reader's own times
    # move with its scheduling, and the line cuts each half into chunks.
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


def line_time_us(n):
    return n * 1e6 / LINE_BYTES_PER_S


def tx_items(log):
    """The items the board wrote, in order: (size, [(time in µs, bytes) per chunk]) (board_sim -k)."""
    items = []
    for m in re.finditer(r"^(\d+) tx (chunk )?n=(\d+)$", log, re.M):
        if m.group(2):
            check(items, "a chunk before any item")
            items[-1][1].append((int(m.group(1)), int(m.group(3))))
        else:
            items.append((int(m.group(3)), []))
    return items


def check_items_chunked(items, what):
    for n, chunks in items:
        sizes = [c for _, c in chunks]
        check(sum(sizes) == n and all(1 <= c <= CHUNK_MAX for c in sizes), "%s: item of %d in %s" % (what, n, sizes))


def check_paced(chunks, what):
    """No chunk written before the line has carried every byte before it: the
    board's own write times, which need no allowance for the machine's speed
    (2 µs for their rounding)."""
    first, sent = chunks[0][0], 0
    for t, n in chunks:
        check(t - first >= line_time_us(sent) - 2, "%s: %d bytes written in %d µs" % (what, sent + n, t - first))
        sent += n


def case_line(workdir):
    """The board's writes as a UART delivers them: chunks of 1 to 16 bytes,
    never ahead of the line, each item whole before the next; answers too;
    the same seed, the same chunks."""
    commands = ["frames dst=8 size=1000 count=10 interval_ms=0", "burst dst=7 size=200 count=10",
                "short kind=2 size=12 count=20 interval_ms=3", "split dst=3 size=100 at=40 gap_ms=5"]
    chunkings = []
    for name in ("a", "b"):
        os.mkdir(os.path.join(workdir, name))
        board = Board(os.path.join(workdir, name), options=["-k", "-s", "7"])
        check(re.search(r"^\d+ uart seed=7$", board.log(), re.M), "the seed not logged:\n" + board.log())
        for line in commands:
            board.command(line, wait=False)
        got = parse(joined(board.read_until_done(len(commands))))
        check([(k, len(f)) for k, f in got] == [("frame", 1000)] * 10 + [("frame", 200)] * 10 + [("short", 12)] * 20 +
              [("frame", 100)], "%s: read %s" % (name, [(k, len(f)) for k, f in got]))
        items = tx_items(board.log())
        check([n for n, _ in items] == [1000] * 10 + [2000] + [12] * 20 + [40, 60], "items %s" % [n for n, _ in items])
        check_items_chunked(items, name)
        check_paced([c for _, chunks in items for c in chunks], name)
        chunkings.append([c for _, chunks in items for _, c in chunks])
    check(chunkings[0] == chunkings[1], "seed 7 chunked two runs apart:\n%s\n%s" % tuple(chunkings))

    os.write(board.fd, version_query(0x42))
    wait_for(lambda: [n for n, _ in tx_items(board.log())][-1] == 28 and
             sum(c for _, c in tx_items(board.log())[-1][1]) == 28, what="the version answer written")
    answer = tx_items(board.log())[-1]
    check_items_chunked([answer], "version answer")
    check_paced(answer[1], "version answer")
    check([(k, len(f)) for k, f in parse(joined(board.read_for(0.1)))] == [("frame", 28)], "the answer as read")


def board_frames(log, size):
    """(read time in µs, seq) of the frames the board read from the relay's side."""
    return [(int(t), int(seq)) for t, seq in
            re.findall(r"^(\d+) rx frame len=%d type=0 src=16 dst=13 seq=(\d+) " % size, log, re.M)]


def faster_than_line(got, size):
    """The pairs of frames (i, j) between which more bytes were read than the
    line carries, its FIFO aside."""
    return [(i, j) for i in range(len(got)) for j in range(i + 1, len(got))
            if (j - i) * size > RX_FIFO + 1 + (got[j][0] - got[i][0]) * LINE_BYTES_PER_S / 1e6]


def case_drain(workdir):
    """What the relay writes is read at the line rate, whole and in order, and
    a writer twice as fast as the line meets a full port once 3 to 4 KiB
    wait, as on a board, not the pseudo-terminal's own 14 to 22 KiB."""
    board = Board(workdir)
    size = 100
    data = b"".join(frame(bytes(size - 16), seq=i) for i in range(1000))
    written, start, full = 0, time.monotonic(), None
    while full is None and written < len(data):
        end = min(written + 1000, int(2 * LINE_BYTES_PER_S * (time.monotonic() - start)))
        before = time.monotonic()
        try:
            written += os.write(board.fd, data[written:end]) if end > written else 0
        except BlockingIOError:
            full = (before, time.monotonic())
        time.sleep(0.001)
    check(full is not None, "%d bytes written and the port never full" % written)
    whole = written // size
    wait_for(lambda: len(board_frames(board.log(), size)) >= whole, what="%d frames read" % whole)
    got = board_frames(board.log(), size)
    check([seq for _, seq in got] == list(range(whole)), "frames read: %s" % [seq for _, seq in got])
    fast = faster_than_line(got, size)
    check(not fast, "read faster than the line: %s" % [(got[i], got[j]) for i, j in fast[:5]])

    def queued(at):
        return written - size * sum(1 for t, _ in got if t <= at * 1e6)
    # The moment of the refusal lies between the two times taken around the write.
    check(queued(full[0]) >= DRIVER_QUEUE - FRAME_MAX - RX_FIFO and queued(full[1]) <= 2 * DRIVER_QUEUE,
          "the port full with %d to %d bytes queued" % (queued(full[1]), queued(full[0])))

    # A frame written on an idle line is read no sooner than the line carries
    # it: an idle spell earns the board no bytes ahead of time.
    time.sleep(0.2)
    idle_seq = whole + 1000
    written_at = time.monotonic()
    os.write(board.fd, frame(bytes(RX_FIFO - 16), seq=idle_seq))
    read_at = wait_for(lambda: [t for t, seq in board_frames(board.log(), RX_FIFO) if seq == idle_seq],
                       what="the frame written on an idle line")[0]
    check(read_at - written_at * 1e6 >= line_time_us(RX_FIFO),
          "a %d-byte frame read %.0f us after it was written on an idle line"
          % (RX_FIFO, read_at - written_at * 1e6))


def write_waiting(fd, data, waits):
    """Writes data whole as the relays do: non-blocking, polling for room
    and trying again at least every millisecond; each wait for room is added
    to waits as (refused at, written at)."""
    done, refused, poller = 0, None, select.poll()
    poller.register(fd, select.POLLOUT)
    while done < len(data):
        try:
            done += os.write(fd, data[done:])
        except BlockingIOError:
            refused = refused or time.monotonic()
            poller.poll(1)
            continue
        if refused:
            waits.append((refused, time.monotonic()))
            refused = None


def case_burst(workdir):
    """A burst that the pseudo-terminal takes whole, far beyond a board's
    queue, holds its writer back no longer than a board's queue would: room
    comes back as the line frees it, not once all of the burst has gone."""
    board = Board(workdir)
    size = 100
    frames = [frame(bytes(size - 16), seq=i) for i in range(1200)]
    data = b"".join(frames)
    # All the pseudo-terminal takes, before the board can look: as when the
    # machine is slow to run it.
    burst = 0
    os.kill(board.proc.proc.pid, signal.SIGSTOP)
    try:
        while burst < len(data):
            burst += os.write(board.fd, data[burst:])
    except BlockingIOError:
        pass
    finally:
        os.kill(board.proc.proc.pid, signal.SIGCONT)
    check(burst > 2 * DRIVER_QUEUE, "the burst took %d bytes" % burst)
    # Then the rest of the cut frame, and a frame a write as the relays
    # write, twice as fast as the line.
    waits, start = [], time.monotonic()
    write_waiting(board.fd, data[burst:size * (burst // size + 1)], waits)
    for i in range(burst // size + 1, len(frames)):
        time.sleep(max(0.0, start + line_time_us(size * i - burst) / 2e6 - time.monotonic()))
        write_waiting(board.fd, frames[i], waits)
    wait_for(lambda: len(board_frames(board.log(), size)) == len(frames), timeout=20,
             what="%d frames read" % len(frames))
    got = board_frames(board.log(), size)
    check([seq for _, seq in got] == list(range(len(frames))), "frames out of order or lost")
    fast = faster_than_line(got, size)
    check(not fast, "read faster than the line: %s" % [(got[i], got[j]) for i, j in fast[:5]])
    check(waits, "the writer never met a full port")
    # Bytes the board read while the writer waited: a board's queue frees
    # room for the next frame long before all of it has gone.
    longest = max(size * sum(1 for t, _ in got if a * 1e6 <= t <= b * 1e6) for a, b in waits)
    check(longest <= DRIVER_QUEUE, "the writer waited while the board read %d bytes" % longest)


def case_blocked(workdir):
    """The board's own writes, held up by a relay's side that reads slowly,
    go on as soon as the pseudo-terminal takes bytes again, though it does
    not wake a writer polling for room until its reader has taken nearly
    all it holds."""
    board = Board(workdir, options=["-k"])
    board.command("burst dst=7 size=1000 count=40", wait=False)
    time.sleep(0.3)
    reads, total = [], 0
    while total < 40 * 1000:
        try:
            n = len(os.read(board.fd, RX_FIFO))
            reads.append((time.monotonic() * 1e6, n))
            total += n
        except BlockingIOError:
            pass
        time.sleep(0.001)
    writes = [t for t, _ in tx_items(board.log())[0][1]]
    # What the relay's side took between two of the board's writes: the
    # pseudo-terminal frees room in pieces of at most 512 bytes, which a
    # board that tries again soon fills before the reader has taken many more.
    between = [sum(n for t, n in reads if a < t < b) for a, b in zip(writes, writes[1:]) if b > reads[0][0]]
    check(between and max(between) <= DRIVER_QUEUE // 2,
          "the relay's side took %d bytes while the board's write waited" % max(between))


def case_whole(workdir):
    """-W, the old line: each item in one write, the relay's bytes read as
    fast as they come."""
    board = Board(workdir, options=["-W", "-k"])
    check(re.search(r"^\d+ uart whole$", board.log(), re.M), "-W not logged:\n" + board.log())
    for line in ("frames dst=8 size=1000 count=3 interval_ms=0", "burst dst=7 size=200 count=4"):
        board.command(line, wait=False)
    got = parse(joined(board.read_until_done(2)))
    check([(k, len(f)) for k, f in got] == [("frame", 1000)] * 3 + [("frame", 200)] * 4,
          "read %s" % [(k, len(f)) for k, f in got])
    items = tx_items(board.log())
    writes = [(n, [c for _, c in chunks]) for n, chunks in items]
    check(writes == [(1000, [1000])] * 3 + [(800, [800])], "writes %s" % [(n, c[:3]) for n, c in writes])
    check_paced([chunks[0] for _, chunks in items[:3]], "whole frames")

    size = 100
    os.write(board.fd, b"".join(frame(bytes(size - 16), seq=i) for i in range(40)))
    wait_for(lambda: len(board_frames(board.log(), size)) == 40, what="40 frames read")
    check(faster_than_line(board_frames(board.log(), size), size), "-W read the relay's bytes at the line rate")


if __name__ == "__main__":
    raise SystemExit(main({"version": case_version, "send": case_send, "damaged": case_damaged,
                           "receive": case_receive, "line": case_line, "drain": case_drain,
                           "burst": case_burst, "blocked": case_blocked, "whole": case_whole}))

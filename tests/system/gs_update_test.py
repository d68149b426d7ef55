"""System tests of the ground relay's update of the control board: zrlink_gs
in the rc node as in gs_test.py, with a /tmp of the node's own that holds the
package, and board_sim answering the dialogue and rebuilding the image from
the data blocks it receives.

`throughput` is no CTest case: it times a 1 MiB image from the request to
the board's verdict."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import re  # noqa: E402
import time  # noqa: E402

from gs_test import RELAY, GroundRelay, tagged  # noqa: E402
from harness import check, main, wait_for  # noqa: E402
from relay_node import BUS_TOOLS, read_text  # noqa: E402

UBUS = os.path.join(BUS_TOOLS, "ubus")
BLOCK = 480
REQUEST = re.compile(r"^(\d+) rx update msgid=0x([0-9a-f]{2}) seq=(\d+) len=\d+(?: block=(\d+) data=(\d+))?$",
                     re.M)
IMAGE = re.compile(r"^(\d+) update image blocks=(\d+) bytes=(\d+) expected=(\d+) match=(\d)(.*)$", re.M)
REPORT_STATE = re.compile(r'fwupd\.firmware report_state \{"state":(\d+)\}')
VERSION, FIRST, SECOND, DATA_START, DATA, DATA_END, CLOSE, REBOOT = (
    0xB1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9)
GIVE_UP = "Recv RC 0xb1 reponse failed!resend_times 26\n"


def package(size):
    """Bytes without zeros, so that the zero fill of the last block cannot
    pass for package bytes."""
    return bytes((i * 131 + i // 251) % 251 + 1 for i in range(size))


def place_package(relay, workdir, size):
    """The package in the node's /tmp, and the same bytes as the image the
    board must rebuild."""
    data = package(size)
    with open(relay.rc.tmp_path("package.bin"), "wb") as f:
        f.write(data)
    expected = os.path.join(workdir, "expected.bin")
    with open(expected, "wb") as f:
        f.write(data)
    relay.board.command("expect " + expected)


def update_rc(relay, type_):
    code, _, err = relay.rc.run([UBUS, "call", "zrlink", "update_rc", '{"type":%d}' % type_])
    check(code == 0, "update_rc %d: %s" % (type_, err))


def requests(relay, since=0.0):
    """The update requests the board received from `since` on: (time in s,
    msgid, seq, block)."""
    return [(int(t) / 1e6, int(m, 16), int(seq), int(block or 0))
            for t, m, seq, block, _ in REQUEST.findall(relay.board.log()) if int(t) / 1e6 >= since]


def images(relay):
    """The board's verdicts on the image: (time in s, blocks, bytes, expected, match, rest)."""
    return [(int(t) / 1e6, int(b), int(n), int(e), int(m), rest) for t, b, n, e, m, rest in
            IMAGE.findall(relay.board.log())]


def collapse(items):
    """Items with runs of repeats reduced to one."""
    return [x for i, x in enumerate(items) if i == 0 or items[i - 1] != x]


def report_states(relay):
    return [int(s) for s in REPORT_STATE.findall(relay.bus.log())]


def heartbeats_between(relay, start, end):
    return [t for t, _, _ in relay.heartbeats() if start <= t <= end]


def wait_heartbeats_resume(relay, since):
    wait_for(lambda: [t for t, _, _ in relay.heartbeats() if t > since], timeout=3,
             what="board heartbeats after update mode ended")


def block_lengths(size):
    """How many blocks a package of size bytes takes, and their data lengths:
    every block but the last holds 480 bytes; the last is filled with zeros
    to the next multiple of 16, a whole 16 more when it is one."""
    blocks = -(-size // BLOCK)
    tail = size - (blocks - 1) * BLOCK
    want = [BLOCK] * (blocks - 1) + [tail if tail == BLOCK else (tail // 16 + 1) * 16]
    return blocks, want


def case_bus(workdir):
    size = 3000
    relay = GroundRelay(workdir, private_tmp=True)
    place_package(relay, workdir, size)
    # Each fault makes the relay repeat its request; the board then answers right.
    for line in ("update first byte4=30 count=2", "update status msgid=0xc5 value=1 count=1",
                 "update status msgid=0xc6 value=0x21 count=1", "update badseq block=3"):
        relay.board.command(line)
    relay.bring_up()
    asked = time.monotonic()
    update_rc(relay, 0)
    wait_for(lambda: requests(relay, asked), what="the first update request")
    relay.peer.sendto(tagged(0x61), RELAY)
    wait_for(lambda: images(relay), timeout=10, what="the end of the data")
    relay.peer.sendto(tagged(0x62), RELAY)
    # The last step waits 12 s by design before it asks the board to reboot.
    wait_for(lambda: any(m == REBOOT for _, m, _, _ in requests(relay, asked)), timeout=20,
             what="the reboot request")
    reqs = requests(relay, asked)
    states = report_states(relay)
    ended = time.monotonic()
    update_rc(relay, 1)
    wait_heartbeats_resume(relay, ended)
    relay.between_heartbeats()
    relay.peer.sendto(tagged(0x63), RELAY)
    wait_for(lambda: 0x63 in relay.board_groups(), what="a frame from the drone after the update")

    blocks, lengths = block_lengths(size)
    (_, n_blocks, n_bytes, expected, match, rest), = images(relay)
    check((n_blocks, n_bytes, expected, match) == (blocks, sum(lengths), size, 1),
          "image: blocks=%d bytes=%d expected=%d match=%d%s" % (n_blocks, n_bytes, expected, match, rest))
    msgids = [m for _, m, _, _ in reqs]
    check(collapse(msgids) == [VERSION, FIRST, SECOND, DATA_START, DATA, DATA_END, CLOSE, REBOOT],
          "request order %s" % [hex(m) for m in collapse(msgids)])
    data = [(b, seq) for _, m, seq, b in reqs if m == DATA]
    numbers = [b for b, _ in data]
    check(collapse(numbers) == list(range(1, blocks + 1)) and all(seq == b for b, seq in data),
          "data blocks (number, seq) %s" % data)
    repeats = {"0xc2 answered 30 twice": msgids.count(FIRST) >= 3,
               "0xc5 answered with status 1": msgids.count(DATA_START) >= 2,
               "block 1 answered with status 0x21": numbers.count(1) >= 2,
               "block 3 answered with another seq": numbers.count(3) >= 2}
    check(all(repeats.values()), "not repeated: %s" % [k for k, v in repeats.items() if not v])
    got_lengths = [int(d) for _, m, _, _, d in REQUEST.findall(relay.board.log()) if m == "c6"]
    check(sorted(set(zip(numbers, got_lengths))) == list(zip(range(1, blocks + 1), lengths)),
          "block lengths %s" % sorted(set(zip(numbers, got_lengths))))
    check(states[:4] == [2, 3, 5, 5] and set(states[4:]) <= {5}, "report_state calls %s" % states)
    check(relay.tool_calls("iwconfig ath0 txpower 15") == 1, "txpower calls:\n" + read_text(relay.tools_log))
    quiet = heartbeats_between(relay, reqs[0][0], ended)
    check(quiet == [], "%d board heartbeats while the update ran" % len(quiet))
    check(0x61 not in relay.board_groups() and 0x62 not in relay.board_groups(),
          "frames from the drone reached the board while the update ran: %s" % relay.board_groups())


def case_board_frame(workdir):
    # A last block whose length is a multiple of 16 travels 16 bytes longer.
    size = 3 * BLOCK + 32
    relay = GroundRelay(workdir, private_tmp=True)
    place_package(relay, workdir, size)
    relay.wait_version_report()
    asked = time.monotonic()
    # An update answer from the board starts an update; its other frames for the relay do not.
    relay.board.command("frames dst=16 size=24 count=1 interval_ms=0 group=0x10 msgid=0xc2")
    wait_for(lambda: images(relay), timeout=10, what="the end of the data")
    (_, n_blocks, n_bytes, expected, match, rest), = images(relay)
    check((n_blocks, n_bytes, expected, match) == (4, 3 * BLOCK + 48, size, 1),
          "image: blocks=%d bytes=%d expected=%d match=%d%s" % (n_blocks, n_bytes, expected, match, rest))
    check(requests(relay, asked)[0][1] == VERSION, "the update began with %s" % requests(relay, asked)[:1])
    ended = time.monotonic()
    update_rc(relay, 1)
    wait_heartbeats_resume(relay, ended)
    check("enter rc update thread " in relay.proc.out(), "stdout:\n" + relay.proc.out())


def case_unanswered(workdir):
    relay = GroundRelay(workdir, private_tmp=True)
    relay.wait_version_report()

    # No package: update mode ends at once, the board hears nothing of it.
    asked = time.monotonic()
    update_rc(relay, 0)
    # From the call's return on, the board hears nothing until the update
    # thread has printed its message and left update mode.
    wait_heartbeats_resume(relay, time.monotonic())
    # The message has no line end of its own: the next line carries it out.
    code, _, err = relay.rc.run([UBUS, "call", "zrlink", "rc_ver"])
    check(code == 0, "rc_ver: " + err)
    wait_for(lambda: "Recv get rc ver signal" in relay.proc.out(), what="the rc_ver line")
    check("Open rc fw error!" in relay.proc.out(), "stdout:\n" + relay.proc.out())
    check(requests(relay, asked) == [] and relay.tool_calls("iwconfig ath0 txpower 15") == 0,
          "the update went on without a package")

    # A silent board: the version query 26 times, then the relay gives up
    # but stays in update mode until told to leave it.
    place_package(relay, workdir, 600)
    relay.board.command("silent on")
    asked = time.monotonic()
    update_rc(relay, 0)
    wait_for(lambda: GIVE_UP in relay.proc.out(), timeout=6, what="the relay to give up")
    time.sleep(1.0)
    reqs = requests(relay, asked)
    check([(m, seq) for _, m, seq, _ in reqs] == [(VERSION, 0)] * 26,
          "requests to a silent board: %s" % [(hex(m), seq) for _, m, seq, _ in reqs])
    gaps = [b[0] - a[0] for a, b in zip(reqs, reqs[1:])]
    # The relay sleeps 40 ms after each write; a receipt the board reads late
    # shortens the gap after it by as much as it lengthened the one before.
    check(sorted(gaps)[len(gaps) // 2] >= 0.03 and reqs[-1][0] - reqs[0][0] >= 0.95,
          "queries %s s apart" % [round(g, 3) for g in gaps])
    resends = "".join("resend_times %d\n" % r for r in range(1, 26))
    check(resends + GIVE_UP in relay.proc.out(), "stdout:\n" + relay.proc.out())
    ended = time.monotonic()
    check(heartbeats_between(relay, reqs[0][0], ended) == [], "board heartbeats while in update mode")
    update_rc(relay, 1)
    wait_heartbeats_resume(relay, ended)


def case_throughput(workdir):
    size = 1 << 20
    relay = GroundRelay(workdir, private_tmp=True)
    place_package(relay, workdir, size)
    relay.wait_version_report()
    asked = time.monotonic()
    update_rc(relay, 0)
    deadline = asked + 600
    # The board's log grows by a line of some 1 KB per block: read it seldom.
    while not images(relay):
        check(time.monotonic() < deadline, "no verdict on the image within 600 s")
        time.sleep(1.0)
    (at, n_blocks, n_bytes, expected, match, rest), = images(relay)
    update_rc(relay, 1)
    check(match == 1, "image: blocks=%d bytes=%d match=%d%s" % (n_blocks, n_bytes, match, rest))
    print("%d bytes in %d blocks: %.1f s from the request to the board's verdict (%.1f KB/s)" % (
        size, n_blocks, at - asked, size / 1024 / (at - asked)))


CASES = {
    "bus": case_bus,
    "board_frame": case_board_frame,
    "unanswered": case_unanswered,
    "throughput": case_throughput,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

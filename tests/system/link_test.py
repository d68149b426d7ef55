"""System tests across both relays: zrlink_gs and zrlink_drone in their nodes
on the simulated link (link.py), with the control board, the flight
controller, the camera host and the application stand-in around them."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402

from board_test import counter, frame, parse  # noqa: E402
from drone_test import FC_SHORT, LOST as DRONE_LOST, READY as DRONE_READY, check_at_once  # noqa: E402
from gs_test import LOST as GS_LOST, check_extra_heartbeat  # noqa: E402
from gs_update_test import REBOOT, images, package, requests  # noqa: E402
from harness import check, main, wait_for  # noqa: E402
from link import APP, DRONE_RELAY, FC, GROUND_RELAY, Link  # noqa: E402

# Frames a test sends at a moderate rate: every 25 ms.
RATE_INTERVAL_MS = 25
COUNT = 40
BUS_LOST = "ubus_connection_lost: LOST CONNECTION to UBUSD, Reconnect"
SET_PEER_UP = 'netd set_peer {"peer_connected":1}'


def short_counters(link):
    """The counters of the short frames the FC received, in order: the
    board writes them at bytes 8-11 of the frame, 3-6 of the body."""
    return [int.from_bytes(bytes.fromhex(body)[3:7], "little") for body in FC_SHORT.findall(link.fc.log())]


def telemetry(messages):
    """The frames of the application messages, checked to be type 0."""
    out = []
    for type_, payload in messages:
        check(type_ == 0, "application message of type %d" % type_)
        out += parse(payload)
    return out


def check_consecutive(counters, count, what):
    check(len(counters) == count and counters == list(range(counters[0], counters[0] + count)),
          "%s: %d of %d, counters %s" % (what, len(counters), count, counters))


def check_read_order(counters, count, what):
    """Every frame once and in order, except that the ground relay passes on
    the frames of one UART read last first: the counters must split into
    runs of consecutive values, each run descending."""
    expect, i = min(counters, default=0), 0
    first = expect
    while i < len(counters):
        run = list(range(counters[i], expect - 1, -1))
        check(run and counters[i:i + len(run)] == run, "%s: counters %s" % (what, counters))
        i += len(run)
        expect = run[0] + 1
    check(expect - first == count, "%s: %d of %d, counters %s" % (what, expect - first, count, counters))


def up_link(workdir, **kwargs):
    link = Link(workdir, **kwargs)
    link.wait_up()
    return link


def case_control(workdir):
    link = up_link(workdir)
    link.board.command("short kind=2 size=12 count=%d interval_ms=%d" % (COUNT, RATE_INTERVAL_MS))
    wait_for(lambda: len(short_counters(link)) >= COUNT, what="the short frames at the FC")
    time.sleep(0.3)
    check_read_order(short_counters(link), COUNT, "short frames at the FC")
    # They crossed the air on the driver's path, not in datagrams.
    cfpolls = [l for l in link.kernel_log("rc").splitlines() if l.startswith("cfpoll ")]
    check(len(cfpolls) == COUNT, "%d cfpoll requests on rc for %d short frames" % (len(cfpolls), COUNT))
    check(link.log_lines("drone", "rc_uplink_thread: RC uplink data ready!") == 1,
          "the drone's RC uplink:\n" + link.syslog_drone.text())


def case_telemetry(workdir):
    link = up_link(workdir)
    link.fc.command("frames dst=%d size=100 count=%d interval_ms=%d" % (APP, COUNT, RATE_INTERVAL_MS))
    got = []
    wait_for(lambda: got.extend(telemetry(link.app_receive(0.1))) or len(got) >= COUNT,
             what="the telemetry at the application")
    got += telemetry(link.app_receive(0.3))
    check(all(k == "frame" and (f[4], f[5]) == (FC, APP) for k, f in got),
          "telemetry frames %s" % [f[:8].hex() for _, f in got])
    check_consecutive([counter(k, f) for k, f in got], COUNT, "telemetry at the application")


def case_commands(workdir):
    link = up_link(workdir)
    # (destination, seq): the ground relay answers itself, the drone relay over the link.
    for dst, seq in ((GROUND_RELAY, 0x0102), (DRONE_RELAY, 0x0304)):
        link.app_send(frame(bytes([0x10, 0xB1, 0, 0, 1]), type_=1, src=APP, dst=dst, seq=seq))
        got = telemetry(link.app_receive(3.0, count=1))
        check(len(got) == 1, "answers from %d: %s" % (dst, [f.hex() for _, f in got]))
        kind, answer = got[0]
        check(kind == "frame" and len(answer) == 53 and
              (answer[3], answer[4], answer[5], int.from_bytes(answer[8:10], "little")) == (2, dst, APP, seq) and
              answer[16:18] == b"\x10\xb1" and answer[16 + 28:] == b"R09_RTM_B",
              "version answer from %d: %s" % (dst, answer.hex()))
        check(telemetry(link.app_receive(0.3)) == [], "more than one answer from %d" % dst)


def fc_side(link):
    return types.SimpleNamespace(beats=link.fc_beats)


def board_side(link):
    return types.SimpleNamespace(heartbeats=link.board_beats)


def case_heartbeats(workdir):
    link = Link(workdir)
    # Heartbeats from before the link, to tell the one sent at the change apart.
    wait_for(lambda: len(link.fc_beats()) >= 4 and len(link.board_beats()) >= 4, what="heartbeats before the link")
    since = time.monotonic()
    link.wait_up()
    check_at_once(fc_side(link), 1, since)
    check_extra_heartbeat(board_side(link), 1)

    start = time.monotonic()
    time.sleep(5.0)
    window = [b for b in link.fc_beats() if start <= b["t"] < start + 5.0]
    seqs = [b["seq"] for b in window]
    gaps = sorted(b["t"] - a["t"] for a, b in zip(window, window[1:]))
    # Every 500 ms plus the time each takes to build (it runs a tool; long
    # in a sanitizer build): the timer is armed again after each one.
    check(4 <= len(window) <= 11 and seqs == list(range(seqs[0], seqs[0] + len(seqs))) and
          0.45 <= gaps[len(gaps) // 2] <= 0.95 and all(b["gs_connected"] == 1 for b in window),
          "FC heartbeats in 5 s: seq %s, gaps %s" % (seqs, [round(g, 3) for g in gaps]))

    since = time.monotonic()
    link.cut()
    wait_for(lambda: link.fc_beats()[-1]["gs_connected"] == 0, timeout=8, what="the drone to lose the link")
    check_at_once(fc_side(link), 0, since)
    link.restore()
    since = time.monotonic()
    link.wait_up()
    check_at_once(fc_side(link), 1, since)


def case_cut(workdir):
    link = up_link(workdir)
    # The control board's steady traffic: the drone hears both uplinks.
    link.board.command("short kind=2 size=12 count=1000 interval_ms=50", wait=False)
    wait_for(lambda: link.log_lines("drone", "rc_uplink_thread: RC uplink data ready!") == 1,
             what="the drone's RC uplink")
    link.app_receive(0)

    cut_at = time.monotonic()
    link.cut()
    wait_for(lambda: link.log_lines("rc", GS_LOST) == 1, timeout=8, what="the ground relay's loss")
    ground = time.monotonic() - cut_at
    wait_for(lambda: link.log_lines("drone", DRONE_LOST) == 1, timeout=8, what="the drone relay's loss")
    drone = time.monotonic() - cut_at
    check(1.4 <= ground <= 4.0 and 1.4 <= drone <= 6.0,
          "loss detected %.2f s (ground) and %.2f s (drone) after the cut" % (ground, drone))
    link.wait_state(0, 0, timeout=3)
    shorts = len(short_counters(link))
    time.sleep(0.5)
    check(len(short_counters(link)) == shorts, "short frames crossed a cut link")

    link.restore()
    link.wait_up()
    wait_for(lambda: link.log_lines("drone", DRONE_READY) == 2 and link.bus_rc.log().count(SET_PEER_UP) == 2,
             what="both relays to report the link again")
    # Traffic flows again on both paths.
    wait_for(lambda: len(short_counters(link)) > shorts + 5, what="short frames at the FC after the restore")
    link.fc.command("frames dst=%d size=60 count=5 interval_ms=%d" % (APP, RATE_INTERVAL_MS))
    got = []
    wait_for(lambda: got.extend(telemetry(link.app_receive(0.1))) or len(got) >= 5,
             what="telemetry after the restore")
    check_consecutive([counter(k, f) for k, f in got], 5, "telemetry after the restore")
    check(link.log_lines("rc", GS_LOST) == 1 and link.log_lines("drone", DRONE_LOST) == 1,
          "the link was lost again after the restore")


def case_bus(workdir):
    link = up_link(workdir)
    for name in ("rc", "drone"):
        link.kill_bus(name)
        wait_for(lambda: link.log_lines(name, BUS_LOST) == 1, what="%s: the relay to lose the bus" % name)
        time.sleep(0.6)
        link.start_bus(name)
        # A tick is 250 ms: allow the one in flight, the reconnecting one and
        # the bus CLI's own time.
        wait_for(lambda: link.ubus(name, "call", "zrlink", "status")[0] == 0, timeout=1.0,
                 what="%s: the bus object zrlink within a second of the daemon's return" % name)
        code, out, err = link.ubus(name, "list")
        check(code == 0 and "zrlink" in out.split(), "%s: ubus list: %r %r" % (name, out, err))
    check(link.link_state() == (1, 1), "the link went down meanwhile: %s" % (link.link_state(),))


def case_update(workdir):
    size = 2000
    link = up_link(workdir)
    data = package(size)
    with open(link.rc.tmp_path("package.bin"), "wb") as f:
        f.write(data)
    expected = os.path.join(workdir, "expected.bin")
    with open(expected, "wb") as f:
        f.write(data)
    link.board.command("expect " + expected)
    asked = time.monotonic()
    code, _, err = link.ubus("rc", "call", "zrlink", "update_rc", '{"type":0}')
    check(code == 0, "update_rc 0: " + err)
    wait_for(lambda: images(link), timeout=10, what="the end of the data")
    (_, blocks, _, got_size, match, rest), = images(link)
    check(match == 1 and got_size == size, "image: blocks=%d expected=%d match=%d%s" % (blocks, got_size, match, rest))
    # The last step waits 12 s by design before it asks the board to reboot.
    wait_for(lambda: any(m == REBOOT for _, m, _, _ in requests(link, asked)), timeout=20,
             what="the reboot request")
    ended = time.monotonic()
    code, _, err = link.ubus("rc", "call", "zrlink", "update_rc", '{"type":1}')
    check(code == 0, "update_rc 1: " + err)
    wait_for(lambda: [b for b in link.board_beats() if b[0] > ended and b[2] == 1], timeout=3,
             what="board heartbeats with the drone connected after the update")
    check(link.link_state() == (1, 1), "the link after the update: %s" % (link.link_state(),))


CASES = {
    "control": case_control,
    "telemetry": case_telemetry,
    "commands": case_commands,
    "heartbeats": case_heartbeats,
    "cut": case_cut,
    "bus": case_bus,
    "update": case_update,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

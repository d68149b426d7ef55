"""System tests of the drone relay zrlink_drone in the drone node, with its
own /dev/log collector, bus daemon with the platform stand-ins, the WiFi
driver stand-in, the wireless monitor stand-in at its fixed path and the
simulated flight controller (board_sim as device 2) on /dev/ttyATH0. The
test plays the ground relay from the rc node: its UDP port 8888, the control
uplink sent with cfpoll through the driver stand-in, and the phone bridge's
FPV port 9397."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import re  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import tty  # noqa: E402

from air_test import PROBE, preload, write_config  # noqa: E402
from board_test import Board, counter, frame, parse, short_frame  # noqa: E402
from gs_test import receive, receive_one, tagged, unwrap  # noqa: E402
from harness import BUILD, SOURCE, Failure, Proc, check, main, wait_for  # noqa: E402
from nodes import Air  # noqa: E402
from relay_node import (BOARD_SIM, BUS_TOOLS, TOOLS, NodeBus, SystemLog, check_stand_ins, read_text,  # noqa: E402
                        tool_env, tool_log_path)

sys.path.insert(0, os.path.join(SOURCE, "sim", "fpv"))
import fpv_source  # noqa: E402

DRONE = os.path.join(BUILD, "drone", "zrlink_drone")
FPV_SOURCE = os.path.join(SOURCE, "sim", "fpv", "fpv_source.py")
RC_ADDR, DRONE_ADDR = "192.168.40.100", "192.168.40.210"
LINK_PORT, FPV_PORT, BRIDGE_PORT = 8888, 9000, 9397
RELAY = (DRONE_ADDR, LINK_PORT)
# Device numbers on the link.
FC, APP, VISION, DRONE_RELAY, GROUND_RELAY = 2, 7, 10, 14, 16
CFP_SEND_LPR = 0x1A7
PULSE_S = 0.4
# Two ticks of 250 ms, less a margin for the clocks.
PERIODIC_GAP_MIN_S = 0.45
ZRCG_MAX_PAYLOAD = 1419

HEARTBEAT = re.compile(
    r"^(\d+) rx frame len=24 type=0 src=14 dst=2 seq=(\d+) heartbeat flags=0x[0-9a-f]{2} gs_connected=(\d) "
    r"powermgm=(\d) pairing_prepare=(\d) pairing=(\d) txpower_not_15=(\d) k19fb=(\d) level=(\d+) channel=(\d+) "
    r"cfp_send_lpr=(\d+)$", re.M)
HEARTBEAT_FIELDS = ("seq", "gs_connected", "powermgm", "pairing_prepare", "pairing", "txpower_not_15", "k19fb",
                    "level", "channel", "cfp_send_lpr")
FC_FRAME = re.compile(r"^\d+ rx frame len=\d+ type=\d+ src=(\d+) dst=(\d+) seq=\d+ group=0x([0-9a-f]{2}) ", re.M)
FC_SHORT = re.compile(r"^\d+ rx short len=\d+ kind=\d+ body=([0-9a-f]*)$", re.M)

UDP_READY = "drone_main_loop: UDP uplink data ready!"
UDP_TIMEOUT = "drone_main_loop: UDP uplink timeout while peer connected!"
RC_READY = "rc_uplink_thread: RC uplink data ready!"
RC_TIMEOUT = "rc_uplink_thread: RC uplink data timeout!"
READY = "Connection with ground station is ready!"
LOST = "Uplink data timeout. Lost connection with ground station!"


class NodeFc(Board):
    """board_sim as the flight controller inside the node, its terminal's
    slave bound over the node's /dev/ttyATH0. Commands and log as for Board."""

    def __init__(self, node, workdir):
        self.log_path = os.path.join(workdir, "fc.log")
        self.fifo = os.path.join(workdir, "fc.cmd")
        path_file = os.path.join(workdir, "fc.pty")
        self.proc = node.start(workdir, "fc_sim", [BOARD_SIM, "-a", str(FC), "-l", self.log_path, "-c", self.fifo,
                                                   "-p", path_file])
        wait_for(lambda: " ready pty=" in self.log(), what="the flight controller ready")
        slave = read_text(path_file).strip()
        check(slave.startswith("/dev/pts/"), "the flight controller's terminal: %r" % slave)
        node.bind(slave, "/dev/ttyATH0")
        self.commands = 0


def place_wireless_monitor(node, workdir):
    """The relay runs /lib/wifi/wireless_monitor by that path. /lib leads to
    /usr/lib here, which has no wifi directory to mount on, so the node gets
    a read-only overlay of /usr/lib whose top layer adds wifi/ with a link to
    the stand-in (the link keeps the stand-in's own directory on its import
    path). Nothing changes outside the node's mount namespace."""
    layer = os.path.join(workdir, node.name + ".usr-lib")
    os.makedirs(os.path.join(layer, "wifi"))
    stand_in = os.path.join(TOOLS, "wireless_monitor")
    os.symlink(stand_in, os.path.join(layer, "wifi", "wireless_monitor"))
    code, _, err = node.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s:/usr/lib" % layer, "/usr/lib"])
    check(code == 0, "%s: overlay on /usr/lib: %s" % (node.name, err.strip()))
    code, out, _ = node.run(["readlink", "-f", "/lib/wifi/wireless_monitor"])
    check(code == 0 and out.strip() == stand_in, "/lib/wifi/wireless_monitor in the node is %r" % out)
    check(not os.path.lexists("/usr/lib/wifi"), "the wireless monitor appeared outside the node")


class Pulse(threading.Thread):
    """One uplink's steady traffic: send() at once and every PULSE_S until stopped."""

    def __init__(self, send):
        super().__init__(daemon=True)
        self.send = send
        self.stopped = threading.Event()
        self.start()

    def run(self):
        self.send()
        while not self.stopped.wait(PULSE_S):
            self.send()

    def stop(self):
        self.stopped.set()
        self.join()


class DroneRelay:
    """zrlink_drone in the drone node with everything around it."""

    def __init__(self, workdir):
        air = Air()
        self.rc, self.drone = air.add("rc"), air.add("drone")
        self.drone.private_dev(workdir)
        self.syslog = SystemLog(self.drone, workdir)
        self.fc = NodeFc(self.drone, workdir)
        self.bus = NodeBus(self.drone, workdir)
        place_wireless_monitor(self.drone, workdir)
        self.peer = self.udp(RC_ADDR, LINK_PORT)
        self.bridge = self.udp(RC_ADDR, BRIDGE_PORT)
        self.rc_env = preload(write_config(workdir, self.rc, self.drone))
        self.tools_log = tool_log_path(workdir)
        env = tool_env(workdir)
        check_stand_ins(self.drone, env)
        env.update(preload(write_config(workdir, self.drone, self.rc, "param_0x109a=%d\n" % CFP_SEND_LPR)))
        self.started = time.monotonic()
        self.proc = self.drone.start(workdir, "zrlink_drone", [DRONE], env=env)
        self.uplink_counter = 0

    def udp(self, address, port):
        sock = self.rc.socket()
        sock.bind((address, port))
        return sock

    # What the relay's surroundings saw.

    def beats(self):
        """The FC heartbeats: dicts of their fields, with "t" in seconds."""
        return [dict(t=int(m[0]) / 1e6, **dict(zip(HEARTBEAT_FIELDS, map(int, m[1:]))))
                for m in HEARTBEAT.findall(self.fc.log())]

    def fc_frames(self):
        """Frames other than heartbeats that reached the FC: (src, dst, group)."""
        return [(int(s), int(d), int(g, 16)) for s, d, g in FC_FRAME.findall(self.fc.log())]

    def fc_shorts(self):
        return FC_SHORT.findall(self.fc.log())

    def log_lines(self, text, priority="err"):
        """How often the relay logged a line ending in text at priority."""
        line = re.compile(r"[a-z0-9-]+\.%s zrlink_drone: (\w+: )?%s" % (priority, re.escape(text)))
        return sum(1 for l in self.syslog.text().splitlines() if line.fullmatch(l))

    def tool_calls(self, line):
        return read_text(self.tools_log).splitlines().count(line)

    # Driving it.

    def call(self, method):
        code, _, err = self.drone.run([os.path.join(BUS_TOOLS, "ubus"), "call", "zrlink", method])
        check(code == 0, "ubus call zrlink %s: %s" % (method, err))

    def wait_bus_object(self):
        wait_for(lambda: self.drone.run([os.path.join(BUS_TOOLS, "ubus"), "list", "zrlink"])[0] == 0,
                 what="the relay's bus object")

    def wait_beat(self, what, timeout=5, **want):
        """Waits for a heartbeat whose fields have the wanted values; returns its time."""
        def matching():
            beats = [b for b in self.beats() if all(b[k] == v for k, v in want.items())]
            return beats[-1]["t"] if beats else None
        return wait_for(matching, timeout=timeout, what=what)

    def wait_connected(self, connected, since=0.0):
        def latest():
            beats = [b for b in self.beats() if b["t"] >= since]
            return beats and beats[-1]["gs_connected"] == connected
        wait_for(latest, timeout=6, what="an FC heartbeat with gs_connected=%d" % connected)

    def next_heartbeat(self):
        n = len(self.beats())
        wait_for(lambda: len(self.beats()) > n, what="an FC heartbeat")

    def between_heartbeats(self):
        """A moment well clear of the periodic heartbeats: a write to the FC
        that meets one is dropped (the writers only try the lock)."""
        self.next_heartbeat()
        time.sleep(0.15)

    def send_udp(self):
        self.peer.sendto(tagged(0x00, src=GROUND_RELAY, dst=GROUND_RELAY), RELAY)

    def send_uplink(self):
        """One short frame of the control board through cfpoll; its body
        carries a running counter."""
        self.uplink_counter += 1
        body = bytes([0, 0, 2]) + self.uplink_counter.to_bytes(4, "little")
        code, out, err = self.rc.run([PROBE, "send", short_frame(body).hex()], env=self.rc_env)
        check(code == 0, "cfpoll from rc: %s %s" % (out, err))
        return short_frame(body)[5:].hex()


def check_at_once(relay, connected, since):
    """The heartbeat that first shows the new link state after `since` is
    sent at once: periodic heartbeats lie two 250 ms ticks apart plus the
    time each takes to build (long in a sanitizer build: it runs a tool), so
    one sent in between leaves a gap well below their usual one before or
    after it."""
    def first_changed(beats):
        return next((i for i, b in enumerate(beats) if i > 0 and b["t"] >= since and
                     b["gs_connected"] == connected and beats[i - 1]["gs_connected"] != connected), None)

    # The simulator logs a heartbeat once it has read it, which may come
    # after the relay's log line about the change.
    try:
        wait_for(lambda: first_changed(relay.beats()) is not None, timeout=3,
                 what="a heartbeat with gs_connected=%d" % connected)
    except Failure:
        pass
    beats = relay.beats()
    earlier = [b["t"] for b in beats if since - 4.0 <= b["t"] < since]
    periods = sorted(b - a for a, b in zip(earlier, earlier[1:]))
    check(periods, "too few heartbeats before the change: %s" % earlier)
    period = periods[len(periods) // 2]
    i = first_changed(beats)
    check(i is not None, "no heartbeat with gs_connected=%d after the change" % connected)
    wait_for(lambda: len(relay.beats()) > i + 1, what="the heartbeat after the change")
    beats = relay.beats()
    gaps = [beats[j + 1]["t"] - beats[j]["t"] for j in (i - 1, i)]
    check(min(gaps) < 0.75 * period, "no heartbeat sent at once for gs_connected=%d: gaps %s, period %.3f" % (
        connected, [round(g, 3) for g in gaps], period))
    return beats[i]["t"]


def connect(workdir, via):
    """Pairing in progress, then the first datagram or netlink message: the
    connection comes up at once on that path alone."""
    relay = DroneRelay(workdir)
    relay.wait_bus_object()
    relay.call("pairingstart")
    relay.wait_beat("a heartbeat while pairing", pairing=1, gs_connected=0)
    relay.next_heartbeat()
    relay.next_heartbeat()
    since = time.monotonic()
    if via == "udp":
        relay.peer.sendto(tagged(0x21, src=GROUND_RELAY, dst=FC), RELAY)
        wait_for(lambda: (GROUND_RELAY, FC, 0x21) in relay.fc_frames(), what="the datagram's frame at the FC")
    else:
        body = relay.send_uplink()
        wait_for(lambda: relay.fc_shorts() == [body], what="the short frame at the FC")
    relay.wait_connected(1, since)
    check_at_once(relay, 1, since)
    wait_for(lambda: relay.log_lines(READY) == 1, what="the connection message")
    ready, other, where = ((UDP_READY, RC_READY, "drone_main_loop: ") if via == "udp" else
                           (RC_READY, UDP_READY, "rc_uplink_thread: "))
    check(relay.log_lines(ready) == 1 and relay.log_lines(other) == 0 and relay.log_lines(where + READY) == 1,
          "uplink messages:\n" + relay.syslog.text())
    # Once connected the drone is not pairing, whichever path brought it up.
    after = [b for b in relay.beats() if b["t"] >= since and b["gs_connected"] == 1]
    check(after and all(b["pairing"] == 0 for b in after), "pairing after the connection: %s" % after)


def case_connect_udp(workdir):
    connect(workdir, "udp")


def case_connect_nl(workdir):
    connect(workdir, "nl")


def case_uplinks(workdir):
    """Either uplink falling silent alone holds the connection; the other
    falling silent too loses it, once, with a heartbeat at once."""
    relay = DroneRelay(workdir)
    relay.wait_beat("the first heartbeat", gs_connected=0)
    timeouts = {"udp": UDP_TIMEOUT, "rc": RC_TIMEOUT}
    senders = {"udp": relay.send_udp, "rc": relay.send_uplink}
    for first, second, loser in (("udp", "rc", "rc_uplink_thread: "), ("rc", "udp", "drone_main_loop: ")):
        counts = {text: relay.log_lines(text) for text in (UDP_READY, RC_READY, UDP_TIMEOUT, RC_TIMEOUT, LOST,
                                                            loser + LOST)}
        since = time.monotonic()
        pulses = {name: Pulse(send) for name, send in senders.items()}
        wait_for(lambda: (relay.log_lines(UDP_READY) > counts[UDP_READY] and
                          relay.log_lines(RC_READY) > counts[RC_READY]), what="both uplinks ready")
        relay.wait_connected(1, since)

        pulses[first].stop()
        wait_for(lambda: relay.log_lines(timeouts[first]) == counts[timeouts[first]] + 1, timeout=5,
                 what="the %s uplink's timeout" % first)
        held_from = time.monotonic()
        time.sleep(2.0)
        held = [b for b in relay.beats() if b["t"] >= held_from]
        check(held and all(b["gs_connected"] == 1 for b in held),
              "%s silent alone: heartbeats %s" % (first, held))
        check(relay.log_lines(LOST) == counts[LOST], "%s silent alone lost the connection" % first)

        # The last message falls between two heartbeats, so that the one the
        # loss sends stands apart from the periodic ones.
        relay.next_heartbeat()
        time.sleep(0.25)
        pulses[second].stop()
        senders[second]()
        stopped = time.monotonic()
        wait_for(lambda: relay.log_lines(LOST) == counts[LOST] + 1, timeout=5, what="the loss message")
        lost_at = check_at_once(relay, 0, stopped)
        check(lost_at - stopped >= 1.4, "connection lost %.2f s after the last message" % (lost_at - stopped))
        check(relay.log_lines(loser + LOST) == counts[loser + LOST] + 1, "loss message not from " + loser)
        time.sleep(1.0)
        check(relay.log_lines(LOST) == counts[LOST] + 1, "loss repeated:\n" + relay.syslog.text())
        check(relay.log_lines(timeouts[second]) == counts[timeouts[second]] + 1,
              "the %s uplink's timeout:\n%s" % (second, relay.syslog.text()))


def case_idle(workdir):
    """Without a ground station: heartbeats every 500 ms with the radio
    figures, and the wireless monitor every 18 s."""
    relay = DroneRelay(workdir)
    wait_for(lambda: "DRONE-RELAY SW version 2009B \n" in relay.proc.out(), what="the start-up line")
    check(relay.log_lines("main: SW version 2009 R09_RTM_B") == 1, "start-up log:\n" + relay.syslog.text())
    relay.wait_bus_object()
    relay.call("powermgmstart")
    start = relay.wait_beat("a heartbeat with power management", powermgm=1)

    wait_for(lambda: relay.tool_calls("wireless_monitor") == 1, timeout=25, what="the wireless monitor")
    first = time.monotonic()
    check(first - relay.started >= 17.5, "wireless monitor after %.1f s" % (first - relay.started))
    # Every 500 ms and the time each takes to build (the iwconfig stand-in
    # is a script), never more often.
    window = [b for b in relay.beats() if start <= b["t"] <= first]
    seqs = [b["seq"] for b in window]
    gaps = [round(b["t"] - a["t"], 3) for a, b in zip(window, window[1:])]
    span = first - start
    check(span / 2 <= len(window) <= span / 0.5 + 1 and seqs == list(range(seqs[0], seqs[0] + len(seqs))) and
          min(gaps) >= PERIODIC_GAP_MIN_S, "heartbeats in %.1f s: seq %s, gaps %s" % (span, seqs, gaps))
    want = dict(gs_connected=0, powermgm=1, pairing_prepare=0, pairing=0, txpower_not_15=0, k19fb=0, channel=149,
                cfp_send_lpr=CFP_SEND_LPR & 0xFF)
    for b in window:
        check(all(b[k] == v for k, v in want.items()), "heartbeat %s, want %s" % (b, want))

    wait_for(lambda: relay.tool_calls("wireless_monitor") == 2, timeout=25, what="the wireless monitor again")
    second = time.monotonic()
    check(second - first >= 17.5, "wireless monitor again after %.1f s" % (second - first))


def case_routing(workdir):
    relay = DroneRelay(workdir)
    relay.wait_beat("the first heartbeat", gs_connected=0)
    pulse = Pulse(relay.send_udp)
    relay.wait_connected(1)
    fc_to_ground(relay)
    ground_to_fc(relay)
    pulse.stop()


def ground_frames(relay, timeout=1.0):
    """The frames that reach the ground, one list per datagram."""
    out = []
    for data, sender in receive(relay.peer, timeout):
        check(sender == RELAY, "datagram from %s" % (sender,))
        out.append(parse(data))
    return out


def fc_to_ground(relay):
    # A burst leaves in few datagrams, in order and complete.
    relay.fc.command("burst dst=16 size=40 count=20")
    datagrams = ground_frames(relay)
    got = [f for d in datagrams for f in d]
    counters = [counter(k, f) for k, f in got]
    check(all(k == "frame" and f[4] == FC and f[5] == GROUND_RELAY for k, f in got) and
          counters == list(range(counters[0], counters[0] + 20)), "burst arrived as counters %s" % counters)
    check(len(datagrams) <= 4 and all(sum(len(f) for _, f in d) <= 512 for d in datagrams),
          "burst of 20 frames in datagrams of %s bytes" % [sum(len(f) for _, f in d) for d in datagrams])

    # Telemetry for any destination, at the line's rate or spaced out (each
    # read then ends inside a frame): nothing lost or reordered.
    last = counters[-1]
    for line in ("frames dst=7 size=100 count=30 interval_ms=0", "frames dst=20 size=1023 count=5 interval_ms=0",
                 "frames dst=16 size=24 count=10 interval_ms=5", "frames dst=7 size=56 count=30 interval_ms=10",
                 "frames dst=7 size=216 count=10 interval_ms=10"):
        relay.fc.command(line)
        got = [f for d in ground_frames(relay, 1.5) for f in d]
        counters = [counter(k, f) for k, f in got]
        dst = int(line.split()[1].split("=")[1])
        count = int(re.search(r"count=(\d+)", line).group(1))
        check(all(k == "frame" and f[5] == dst for k, f in got) and counters == list(range(last + 1, last + 1 + count)),
              "%s: counters %s" % (line, counters))
        last = counters[-1]

    # Garbage and a damaged frame cost only themselves once the line is quiet
    # again. (command, counters it uses)
    for line, used in (("garbage n=50", 0), ("badcrc which=payload dst=16 size=60", 1)):
        relay.fc.command(line)
        time.sleep(0.05)
        relay.fc.command("frames dst=16 size=40 count=1 interval_ms=0")
        got = [f for d in ground_frames(relay, 0.5) for f in d]
        last += used + 1
        check([(k, counter(k, f)) for k, f in got] == [("frame", last)], "after %s: %s" % (line, got))


def ground_to_fc(relay):
    batch = [
        tagged(0x31, src=APP, dst=FC),
        tagged(0x32, src=APP, dst=8),
        tagged(0x33, src=APP, dst=VISION),          # dropped: nothing reaches the vision computer
        tagged(0x34, src=APP, dst=GROUND_RELAY),    # not forwarded
        tagged(0x35, src=APP, dst=22),
        tagged(0x36, src=APP, dst=15),
    ]
    relay.between_heartbeats()
    relay.peer.sendto(b"".join(batch), RELAY)
    wait_for(lambda: any(g == 0x36 for _, _, g in relay.fc_frames()), what="the ground's frames at the FC")
    got = [(d, g) for s, d, g in relay.fc_frames() if s == APP]
    check(got == [(FC, 0x31), (8, 0x32), (22, 0x35), (15, 0x36)], "at the FC: %s" % got)

    relay.peer.sendto(frame(bytes([0x55, 0x66, 0, 0]), type_=1, src=APP, dst=DRONE_RELAY, seq=0x1234), RELAY)
    (answer,), = [[f for _, f in d] for d in ground_frames(relay, 0.5)]
    payload = answer[16:]
    check(len(answer) == 53 and (answer[3], answer[4], answer[5], answer[8:10]) == (2, DRONE_RELAY, APP, b"\x34\x12"),
          "version reply header %s" % answer[:16].hex())
    check(payload[:12] == bytes([0x10, 0xB1, 0, 0, 12, 4, 0, 0, 1, 0, 0xD9, 0x07]) and payload[12:28] == bytes(16)
          and payload[28:] == b"R09_RTM_B", "version reply payload %s" % payload.hex())


def case_fpv(workdir):
    relay = DroneRelay(workdir)
    wait_for(lambda: ":%04X " % FPV_PORT in relay.drone.run(["cat", "/proc/net/udp"])[1], what="the FPV port")
    sizes = [1, 100, 0, 1000, ZRCG_MAX_PAYLOAD, ZRCG_MAX_PAYLOAD + 1, 1460, 5]
    code, out, err = relay.drone.run([sys.executable, FPV_SOURCE, "--rate", "100", *map(str, sizes)])
    check(code == 0, "fpv source: %s %s" % (out, err))
    got = []
    for data, sender in receive(relay.bridge, 1.0):
        check(sender[0] == DRONE_ADDR, "FPV datagram from %s" % (sender,))
        check(len(data) <= 5 + ZRCG_MAX_PAYLOAD, "FPV datagram of %d bytes" % len(data))
        type_, payload = unwrap(data)
        check(type_ == 2, "FPV message of type %d" % type_)
        got.append(payload)
    # One message per datagram that fits, bytes unchanged; the empty one
    # ends nothing; a larger one is dropped or split, never cut short.
    whole = [fpv_source.datagram(i, n) for i, n in enumerate(sizes) if 0 < n <= ZRCG_MAX_PAYLOAD]
    check([p for p in got if p in whole] == whole, "forwarded: %s" % [len(p) for p in got])
    check(b"" not in got, "the empty datagram was forwarded")
    rest = b"".join(p for p in got if p not in whole)
    oversized = b"".join(fpv_source.datagram(i, n) for i, n in enumerate(sizes) if n > ZRCG_MAX_PAYLOAD)
    check(rest in (b"", oversized), "oversized datagrams became %d bytes" % len(rest))
    check(relay.log_lines("read_data_from_fpv: peer shutdown connection.") == 1,
          "empty datagram:\n" + relay.syslog.text())


def case_commands(workdir):
    """The FC's transmit-power request runs iwconfig once per rise of its
    bit; its reboot request runs reboot -f (the stand-in). Both reach the
    ground like any other frame."""
    relay = DroneRelay(workdir)
    relay.wait_beat("a heartbeat at 15 dBm", txpower_not_15=0)
    steps = [
        # payload byte 5, iwconfig calls so far
        (0x01, 1),
        (0x01, 1),    # unchanged: nothing
        (0x00, 1),    # falls: only remembered
        (0x01, 2),    # rises again
        (0xFE, 2),    # bit 0 clear
        (0x03, 3),
    ]
    for i, (byte5, calls) in enumerate(steps):
        relay.fc.command("txpower byte5=%d" % byte5)
        data, _ = receive_one(relay.peer, "step %d's request at the ground" % i)
        (kind, f), = parse(data)
        check(kind == "frame" and (f[4], f[5], f[16], f[17], f[21]) == (FC, DRONE_RELAY, 0x0C, 0x23, byte5),
              "step %d: at the ground %s" % (i, data.hex()))
        check(relay.tool_calls("iwconfig ath0 txpower 27") == calls, "step %d: %s" % (i, read_text(relay.tools_log)))
    check(relay.proc.out().count("group 0xc msgid 0x23 set ath0 txpower 27 \n") == 3, "printed:\n" + relay.proc.out())
    relay.wait_beat("a heartbeat at 27 dBm", txpower_not_15=1)

    relay.fc.command("reboot")
    data, _ = receive_one(relay.peer, "the reboot request at the ground")
    (kind, f), = parse(data)
    check(kind == "frame" and (f[5], f[16], f[17]) == (DRONE_RELAY, 0x01, 0x17), "at the ground %s" % data.hex())
    check(relay.tool_calls("reboot -f") == 1, "tool calls:\n" + read_text(relay.tools_log))
    check("ask reboot drone! \n" in relay.proc.out(), "printed:\n" + relay.proc.out())


def case_fc_sim(workdir):
    """The equipment: board_sim as the flight controller decodes the drone
    relay's heartbeat and sends its two commands from device 2."""
    fc = FcOnPty(workdir)
    beat = frame(bytes([0x0E, 0x04, 1, 0, 0x9B, 60, 157, 7]), src=DRONE_RELAY, dst=FC, seq=5)
    os.write(fc.fd, beat)
    wait_for(lambda: " heartbeat " in fc.log(), what="the heartbeat in the log")
    check(re.search(r" rx frame len=24 type=0 src=14 dst=2 seq=5 heartbeat flags=0x9b gs_connected=1 powermgm=1 "
                    r"pairing_prepare=0 pairing=1 txpower_not_15=1 k19fb=1 level=60 channel=157 cfp_send_lpr=7$",
                    fc.log(), re.M), "log:\n" + fc.log())
    fc.command("txpower byte5=0x81")
    fc.command("reboot")
    fc.command("frames dst=16 size=24 count=1 interval_ms=0")
    got = parse(b"".join(c for _, c in fc.read_for(0.2)))
    check([(k, f[4], f[5], f[16], f[17], f[21], int.from_bytes(f[24:28], "little")) for k, f in got[:2]] ==
          [("frame", FC, DRONE_RELAY, 0x0C, 0x23, 0x81, 0), ("frame", FC, DRONE_RELAY, 0x01, 0x17, 0, 1)] and
          (got[2][1][4], counter(*got[2])) == (FC, 2), "commands: %s" % [f.hex() for _, f in got])


class FcOnPty(Board):
    """board_sim as the flight controller on a terminal the test holds."""

    def __init__(self, workdir):
        self.log_path = os.path.join(workdir, "fc.log")
        self.fifo = os.path.join(workdir, "fc.cmd")
        path_file = os.path.join(workdir, "fc.pty")
        self.proc = Proc(workdir, "fc_sim", [BOARD_SIM, "-a", str(FC), "-l", self.log_path, "-c", self.fifo,
                                             "-p", path_file])
        wait_for(lambda: " ready pty=" in self.log(), what="the flight controller ready")
        self.fd = os.open(read_text(path_file).strip(), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.commands = 0


CASES = {
    "fc_sim": case_fc_sim,
    "connect_udp": case_connect_udp,
    "connect_nl": case_connect_nl,
    "uplinks": case_uplinks,
    "idle": case_idle,
    "routing": case_routing,
    "fpv": case_fpv,
    "commands": case_commands,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

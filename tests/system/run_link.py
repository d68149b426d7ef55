"""The simulated link of both boards with traffic on every path: the body of
scripts/run-link, run as the first process of its own namespaces.

Traffic, every second: the control board sends control short frames (kind 2,
through the WiFi driver's uplink) and frames for device 8 (over the air
link), both for the flight controller; the flight controller sends telemetry
for the application (7) and the ground relay (16); the application stand-in
asks both relays (16 and 14) for their version; the camera host sends
messages for the application; the FPV source streams to the drone relay.

Every item carries a counter. The simulated boards log each item once
("tx n=BYTES", at its first byte; the line carries it on in chunks) in
counter order, so the k-th item of a board carries counter k: that gives
each item's send time and path (by its size), and what never arrived is
what was sent more than a second ago and is still missing.

Once a second one status line per side; at the end a table per path."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import argparse  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from board_test import frame, parse  # noqa: E402
from harness import Failure, require_namespaces, started  # noqa: E402
from harness import run as run_command  # noqa: E402
from link import Link  # noqa: E402
from nodes import private_tmp_script  # noqa: E402

# Device numbers on the link.
FC, APP, BOARD, DRONE_RELAY, GROUND_RELAY = 2, 7, 13, 14, 16
FC_PEER = 8
VERSION_GROUP, VERSION_MSGID = 0x10, 0xB1
CAMERA_TYPE = 5

# Sizes of the items of each path, all different, so that a board's write
# log tells which path an item belongs to.
CONTROL_FRAME_SIZE, CONTROL_SHORT_SIZE = 68, 13
TELEMETRY_SIZE, RELAY_TELEMETRY_SIZE = 76, 44
CAMERA_SIZE = 64
PER_SECOND = 10
FPV_RATE, FPV_SIZE = 50, 1000
# An item not arrived this long after it was sent counts as lost.
SETTLE_S = 1.0

TX = re.compile(r"^(\d+) tx n=(\d+)$")
RX_FRAME = re.compile(r"^(\d+) rx frame len=(\d+) type=\d+ src=(\d+) dst=(\d+) seq=\d+ group=0x[0-9a-f]{2} "
                      r"msgid=0x[0-9a-f]{2} payload=([0-9a-f]*)$")
RX_SHORT = re.compile(r"^(\d+) rx short len=(\d+) kind=(\d+) body=([0-9a-f]*)$")
RX_FAULT = re.compile(r"^\d+ rx (invalid|garbage|stalled) ")
BOARD_BEAT = re.compile(r"^\d+ rx frame .* heartbeat flags=0x[0-9a-f]{2} drone_connected=(\d)")
FC_BEAT = re.compile(r"^\d+ rx frame .* src=14 .* heartbeat flags=0x[0-9a-f]{2} gs_connected=(\d) .*pairing=(\d) ")
CAMERA_TX = re.compile(r"^(\d+) tx conn=\d+ type=%d len=(\d+) counter=(\d+) " % CAMERA_TYPE)
RELAY_LOG = re.compile(r"^[a-z0-9-]+\.(err|crit|alert|emerg) (zrlink_gs|zrlink_drone): (.*)$")
# The relays log their start and their link changes at error priority too:
# only what reads as a failure counts.
FAILURE_WORDS = re.compile(r"fail|error|lost|timeout|invalid|refused|cannot|unable", re.I)
UPDATE_REQUEST = re.compile(r"^\d+ rx update msgid=0x([0-9a-f]{2}) ")
UPDATE_IMAGE = re.compile(r"^\d+ update image (.*)$")


def now_us():
    return int(time.monotonic() * 1e6)


class LogTail:
    """The whole lines added to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        end = data.rfind(b"\n") + 1
        self.offset += end
        return data[:end].decode(errors="replace").splitlines()


class Path:
    """One path's items: counter -> (send time µs, bytes), counter -> receive time µs."""

    def __init__(self, name):
        self.name = name
        self.sent = {}
        self.received = {}
        self.received_bytes = 0
        self.recent = []   # (receive time µs, bytes) of the last second

    def send(self, counter, t_us, size):
        self.sent[counter] = (t_us, size)

    def receive(self, counter, t_us, size):
        if counter in self.received:
            return
        self.received[counter] = t_us
        self.received_bytes += size
        self.recent.append((t_us, size))

    def rate(self, now):
        self.recent = [r for r in self.recent if r[0] > now - 1000000]
        return len(self.recent), sum(size for _, size in self.recent)

    def lost(self, now):
        horizon = now - SETTLE_S * 1e6
        return sum(1 for c, (t, _) in self.sent.items() if t < horizon and c not in self.received)

    def latencies_ms(self):
        return sorted((self.received[c] - t) / 1000.0 for c, (t, _) in self.sent.items() if c in self.received)


class BoardWrites:
    """A simulated board's items in counter order: each is handed to the
    path whose item size it has."""

    def __init__(self, log_path, paths_by_size):
        self.tail = LogTail(log_path)
        self.paths_by_size = paths_by_size
        self.counter = 0
        self.other = []     # lines other than writes, for the caller

    def read(self):
        self.other = []
        for line in self.tail.lines():
            m = TX.match(line)
            if not m:
                self.other.append(line)
                continue
            size = int(m.group(2))
            path = self.paths_by_size.get(size)
            if path is not None:
                path.send(self.counter, int(m.group(1)), size)
            self.counter += 1
        return self.other


class Monitor:
    """Reads what both sides saw and keeps the counts per path."""

    def __init__(self, link):
        self.link = link
        self.control = Path("board -> FC control")
        self.telemetry = Path("FC -> application telemetry")
        self.commands = Path("application -> relays commands")
        self.camera = Path("camera -> application")
        self.fpv = Path("FPV drone -> rc bridge")
        self.board = BoardWrites(link.board.log_path, {CONTROL_FRAME_SIZE: self.control,
                                                       CONTROL_SHORT_SIZE: self.control})
        self.fc = BoardWrites(link.fc.log_path, {TELEMETRY_SIZE: self.telemetry})
        self.camera_log = LogTail(link.camera_host.log_path) if link.camera_host else None
        self.syslogs = {"rc": LogTail(link.syslog_rc.path), "drone": LogTail(link.syslog_drone.path)}
        with link.app_stand_in.lock:
            self.app_seen = len(link.app_stand_in.messages)
        self.fpv_seen = 0
        if link.fpv_sink is not None:
            with link.fpv_sink.lock:
                self.fpv_seen = len(link.fpv_sink.got)
        self.fpv_started = self.fpv_stopped = time.monotonic()
        self.state = {"rc": None, "drone": None, "pairing": None}
        self.faults = {"rc": 0, "drone": 0}
        self.board_beats = 0
        self.failures = {"rc": 0, "drone": 0}
        self.failure_lines = []
        self.board_lines = []   # the control board's other log lines, for the scenarios
        self.lock = threading.Lock()

    def update(self):
        with self.lock:
            self._read_board()
            self._read_fc()
            self._read_app()
            self._read_camera()
            self._read_fpv()
            self._read_syslogs()

    def _read_board(self):
        lines = self.board.read()
        self.board_lines.extend(lines)
        for line in lines:
            m = BOARD_BEAT.match(line)
            if m:
                self.state["rc"] = int(m.group(1))
                self.board_beats += 1
            elif RX_FAULT.match(line):
                self.faults["rc"] += 1

    def _read_fc(self):
        for line in self.fc.read():
            m = RX_FRAME.match(line)
            if m and int(m.group(3)) == BOARD and int(m.group(4)) == FC_PEER:
                payload = bytes.fromhex(m.group(5))
                self.control.receive(int.from_bytes(payload[4:8], "little"), int(m.group(1)), int(m.group(2)))
                continue
            m = RX_SHORT.match(line)
            if m and int(m.group(3)) == 2:
                body = bytes.fromhex(m.group(4))
                self.control.receive(int.from_bytes(body[3:7], "little"), int(m.group(1)), int(m.group(2)))
                continue
            m = FC_BEAT.match(line)
            if m:
                self.state["drone"], self.state["pairing"] = int(m.group(1)), int(m.group(2))
            elif RX_FAULT.match(line):
                self.faults["drone"] += 1

    def _read_app(self):
        stand_in = self.link.app_stand_in
        with stand_in.lock:
            fresh = stand_in.messages[self.app_seen:]
            self.app_seen = len(stand_in.messages)
        for t, type_, payload in fresh:
            t_us = int(t * 1e6)
            if type_ == CAMERA_TYPE and len(payload) >= 4:
                self.camera.receive(int.from_bytes(payload[:4], "little"), t_us, len(payload) + 5)
            elif type_ == 0:
                self._read_app_frames(payload, t_us)

    def _read_app_frames(self, payload, t_us):
        for kind, f in parse(payload):
            if kind != "frame" or f[5] != APP:
                continue
            if f[4] == FC and len(f) >= 24:
                self.telemetry.receive(int.from_bytes(f[20:24], "little"), t_us, len(f))
            elif f[4] in (GROUND_RELAY, DRONE_RELAY) and f[16:18] == bytes([VERSION_GROUP, VERSION_MSGID]):
                self.commands.receive((f[4], int.from_bytes(f[8:10], "little")), t_us, len(f))

    def _read_camera(self):
        if self.camera_log is None:
            return
        for line in self.camera_log.lines():
            m = CAMERA_TX.match(line)
            if m:
                self.camera.send(int(m.group(3)), int(m.group(1)), int(m.group(2)))

    def _read_fpv(self):
        sink = self.link.fpv_sink
        if sink is None:
            return
        with sink.lock:
            fresh = sink.got[self.fpv_seen:]
            self.fpv_seen = len(sink.got)
        first = self.fpv_seen - len(fresh)
        for i, (t, size) in enumerate(fresh):
            if self.fpv_stopped > self.fpv_started and t > self.fpv_stopped:
                break
            self.fpv.receive(first + i, int(t * 1e6), size)

    def _read_syslogs(self):
        for side, tail in self.syslogs.items():
            for line in tail.lines():
                m = RELAY_LOG.match(line)
                if m and FAILURE_WORDS.search(m.group(3)):
                    self.failures[side] += 1
                    self.failure_lines.append("%s: %s" % (m.group(2), m.group(3)))

    def take_failure_lines(self):
        with self.lock:
            lines, self.failure_lines = self.failure_lines, []
        return lines

    def take_board_lines(self):
        with self.lock:
            lines, self.board_lines = self.board_lines, []
        return lines


def state_text(value):
    return {None: "--  ", 0: "down", 1: "up  "}[value]


def rate_text(path, now):
    frames, size = path.rate(now)
    return "%3d f/s %5.1f kB/s" % (frames, size / 1000.0)


def status_lines(monitor, elapsed):
    now = now_us()
    m = monitor
    rc = "%4ds rc    link %s  ctl board->FC %s  cmd app->relays %s  camera %s | lost ctl %d cmd %d cam %d" \
         " | gs failures %d, board rx faults %d" % (
             elapsed, state_text(m.state["rc"]), rate_text(m.control, now), rate_text(m.commands, now),
             rate_text(m.camera, now), m.control.lost(now), m.commands.lost(now), m.camera.lost(now),
             m.failures["rc"], m.faults["rc"])
    drone = "%4ds drone link %s  tel FC->app   %s  FPV            %s | lost tel %d" \
            " | drone failures %d, FC rx faults %d" % (
        elapsed, state_text(m.state["drone"]), rate_text(m.telemetry, now), rate_text(m.fpv, now),
        m.telemetry.lost(now), m.failures["drone"], m.faults["drone"])
    return rc, drone


def percentile(values, p):
    return values[min(len(values) - 1, int(p * len(values)))]


def summary(monitor, seconds):
    now = now_us()
    rows = [("path", "sent", "received", "lost", "rate/s", "latency ms p50/p99/max")]
    for path in (monitor.control, monitor.telemetry, monitor.commands, monitor.camera):
        lat = path.latencies_ms()
        lat_text = "%.1f/%.1f/%.1f" % (percentile(lat, 0.5), percentile(lat, 0.99), lat[-1]) if lat else "-"
        rows.append((path.name, str(len(path.sent)), str(len(path.received)), str(path.lost(now + SETTLE_S * 1e6)),
                     "%.1f" % (len(path.received) / seconds), lat_text))
    fpv = monitor.fpv
    expected = int((monitor.fpv_stopped - monitor.fpv_started) * FPV_RATE)
    rows.append((fpv.name, "~%d" % expected, str(len(fpv.received)), "~%d" % max(0, expected - len(fpv.received)),
                 "%.1f" % (len(fpv.received) / seconds), "-"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, row in enumerate(rows):
        print("  ".join(cell.ljust(w) if j == 0 else cell.rjust(w) for j, (cell, w) in enumerate(zip(row, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print("latency: board write to FC read (control), FC write to application receive (telemetry), "
          "round trip (commands), camera write to application receive")
    print("relay failures logged: zrlink_gs %d, zrlink_drone %d" % (monitor.failures["rc"], monitor.failures["drone"]))


class Commands:
    """Serialises the commands of one simulated device: the traffic and a
    scenario both write to its command queue."""

    def __init__(self, device):
        self.device = device
        self.lock = threading.Lock()

    def __call__(self, line, wait=False):
        with self.lock:
            self.device.command(line, wait=wait)


class Traffic(threading.Thread):
    """Once a second, a second's worth of items on every path."""

    def __init__(self, link, monitor):
        super().__init__(daemon=True)
        self.link = link
        self.monitor = monitor
        self.board = Commands(link.board)
        self.fc = Commands(link.fc)
        self.camera = Commands(link.camera_host) if link.camera_host else None
        self.stopped = threading.Event()
        self.seq = 0

    def run(self):
        interval = 1000 // (2 * PER_SECOND)
        while not self.stopped.is_set():
            self.board("frames dst=%d size=%d count=%d interval_ms=%d" % (
                FC_PEER, CONTROL_FRAME_SIZE, PER_SECOND, interval))
            self.board("short kind=2 size=%d count=%d interval_ms=%d" % (CONTROL_SHORT_SIZE, PER_SECOND, interval))
            self.fc("frames dst=%d size=%d count=%d interval_ms=%d" % (APP, TELEMETRY_SIZE, PER_SECOND, interval))
            self.fc("frames dst=%d size=%d count=2 interval_ms=%d" % (GROUND_RELAY, RELAY_TELEMETRY_SIZE, interval))
            if self.camera:
                self.camera("send type=%d size=%d count=2 interval_ms=100" % (CAMERA_TYPE, CAMERA_SIZE))
            self.ask_versions()
            self.stopped.wait(1.0)

    def ask_versions(self):
        self.seq = (self.seq + 1) & 0xFFFF
        for dst in (GROUND_RELAY, DRONE_RELAY):
            query = frame(bytes([VERSION_GROUP, VERSION_MSGID, 0, 0, 1]), type_=1, src=APP, dst=dst, seq=self.seq)
            self.monitor.commands.send((dst, self.seq), now_us(), len(query))
            self.link.app_send(query)

    def stop(self):
        self.stopped.set()
        self.join()


# The status lines and a scenario's events come from two threads.
output_lock = threading.Lock()


def emit(*lines):
    with output_lock:
        for line in lines:
            print(line)
        sys.stdout.flush()


def say(text):
    emit("  >> %s" % text)


def watch(events, timeout):
    """Prints each event as its condition becomes true, with the time since
    the call; returns the events that never came."""
    start, pending = time.monotonic(), list(events)
    while pending and time.monotonic() - start < timeout:
        for event in list(pending):
            if event[1]():
                say("%s after %.2f s" % (event[0], time.monotonic() - start))
                pending.remove(event)
        time.sleep(0.05)
    for what, _ in pending:
        say("%s: not within %.0f s" % (what, timeout))
    return pending


CUT_S = 5


def scenario_cut(link, monitor, traffic):
    say("cutting the air link for %d s" % CUT_S)
    cut_at = time.monotonic()
    link.cut()
    watch([("the ground relay reports the drone lost (drone_connected=0)", lambda: monitor.state["rc"] == 0),
           ("the drone relay reports the ground lost (gs_connected=0)", lambda: monitor.state["drone"] == 0)], CUT_S)
    time.sleep(max(0.0, cut_at + CUT_S - time.monotonic()))
    say("restoring the air link")
    link.restore()
    watch([("the ground relay reports the drone back", lambda: monitor.state["rc"] == 1),
           ("the drone relay reports the ground back", lambda: monitor.state["drone"] == 1)], 15)


def bus_object_listed(link, node_name):
    return link.ubus(node_name, "list", "zrlink")[0] == 0


def scenario_bus(link, monitor, traffic):
    say("killing the rc node's bus daemon")
    link.kill_bus("rc")
    watch([("the bus object is gone", lambda: not bus_object_listed(link, "rc"))], 3)
    time.sleep(3)
    say("restarting the rc node's bus daemon")
    link.start_bus("rc")
    watch([("the ground relay's bus object is back", lambda: bus_object_listed(link, "rc"))], 10)


def camera_accepts(link):
    return len(re.findall(r" accept conn=", link.camera_host.log()))


def scenario_camera(link, monitor, traffic):
    if traffic.camera is None:
        say("no camera host in this link")
        return
    accepted = camera_accepts(link)
    say("the camera resets its connection")
    traffic.camera("reset")
    watch([("the ground relay reconnects to the camera", lambda: camera_accepts(link) > accepted)], 15)


UPDATE_STEPS = {"b1": "version query", "c2": "first request", "c3": "second request", "c5": "data start",
                "c6": "data blocks", "c7": "data end", "c8": "close", "c9": "reboot request"}
PACKAGE_SIZE = 3000


def scenario_update(link, monitor, traffic):
    data = bytes((i * 131 + i // 251) % 251 + 1 for i in range(PACKAGE_SIZE))
    with open(link.rc.tmp_path("package.bin"), "wb") as f:
        f.write(data)
    expected = os.path.join(link.workdir, "expected.bin")
    with open(expected, "wb") as f:
        f.write(data)
    traffic.board("expect " + expected, wait=True)
    monitor.take_board_lines()
    say("control-board update of a %d-byte package: ubus call zrlink update_rc '{\"type\":0}'" % PACKAGE_SIZE)
    code, _, err = link.ubus("rc", "call", "zrlink", "update_rc", '{"type":0}')
    if code != 0:
        say("update_rc failed: %s" % err.strip())
        return
    seen, deadline = set(), time.monotonic() + 40
    while "c9" not in seen and time.monotonic() < deadline:
        for line in monitor.take_board_lines():
            m = UPDATE_REQUEST.match(line)
            if m and m.group(1) not in seen:
                seen.add(m.group(1))
                say("board: %s (0x%s)" % (UPDATE_STEPS.get(m.group(1), "request"), m.group(1)))
            m = UPDATE_IMAGE.match(line)
            if m:
                say("board: image %s" % m.group(1))
        time.sleep(0.1)
    if "c9" not in seen:
        say("no reboot request within 40 s")
    say("leaving update mode: ubus call zrlink update_rc '{\"type\":1}'")
    beats = monitor.board_beats
    link.ubus("rc", "call", "zrlink", "update_rc", '{"type":1}')
    watch([("board heartbeats resume with drone_connected=1",
            lambda: monitor.board_beats > beats and monitor.state["rc"] == 1)], 15)


def scenario_pairing(link, monitor, traffic):
    # The drone relay drops pairing as soon as the ground is connected: a
    # pairing shows only while the link is down.
    say("cutting the air link: pairing is for a drone without its ground")
    link.cut()
    watch([("the drone relay reports the ground lost", lambda: monitor.state["drone"] == 0)], 10)
    say("ubus call zrlink pairingstart (drone node)")
    code, _, err = link.ubus("drone", "call", "zrlink", "pairingstart")
    if code != 0:
        say("pairingstart failed: %s" % err.strip())
    watch([("the FC hears pairing=1", lambda: monitor.state["pairing"] == 1)], 5)
    say("restoring the air link")
    link.restore()
    watch([("the FC hears gs_connected=1", lambda: monitor.state["drone"] == 1),
           ("the FC hears pairing=0", lambda: monitor.state["pairing"] == 0)], 10)


SCENARIOS = {
    "cut": scenario_cut,
    "bus": scenario_bus,
    "camera": scenario_camera,
    "update": scenario_update,
    "pairing": scenario_pairing,
}
SCENARIO_DELAY_S = 3


def run_scenario(name, link, monitor, traffic):
    time.sleep(SCENARIO_DELAY_S)
    say("scenario %s" % name)
    try:
        SCENARIOS[name](link, monitor, traffic)
    except Failure as e:
        say("scenario %s failed: %s" % (name, e))
    say("scenario %s finished" % name)


def arguments():
    parser = argparse.ArgumentParser(prog="scripts/run-link", description=(
        "The remote controller, the drone and the camera host in simulated nodes, with traffic on every path."))
    parser.add_argument("--seconds", type=int, default=None, help="run this long (default: until Ctrl-C)")
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), help="a scripted event sequence during the run")
    parser.add_argument("--workdir", help="keep the logs here (default: a temporary directory)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory with the logs")
    args = parser.parse_args()
    if args.seconds is not None and args.seconds <= 0:
        parser.error("--seconds must be positive")
    return args


def make_workdir(args):
    """The directory of the logs, and whether it outlives the run. Logs not
    to be kept go to a /tmp of the link's own, which ends with its mount
    namespace even when this process is killed."""
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
        return os.path.abspath(args.workdir), True
    if not args.keep:
        private_tmp()
    return tempfile.mkdtemp(prefix="zr-link-"), args.keep


def private_tmp():
    code, _, err = run_command(["sh", "-c", private_tmp_script(None, "run-link")])
    if code != 0:
        raise Failure("a /tmp of the link's own: %s" % err.strip())


def on_sigterm(signum, frame_):
    raise KeyboardInterrupt


def run(link, monitor, args):
    traffic = Traffic(link, monitor)
    traffic.start()
    if args.scenario:
        threading.Thread(target=run_scenario, args=(args.scenario, link, monitor, traffic), daemon=True).start()
    start = time.monotonic()
    try:
        tick = 1
        while args.seconds is None or tick <= args.seconds:
            time.sleep(max(0.0, start + tick - time.monotonic()))
            monitor.update()
            emit(*status_lines(monitor, tick),
                 *("        relay failure: " + line for line in monitor.take_failure_lines()))
            tick += 1
    except KeyboardInterrupt:
        print("\ninterrupted")
    elapsed = time.monotonic() - start
    traffic.stopped.set()
    # The FPV source streams on; what it sends from here on is not counted.
    monitor.fpv_stopped = time.monotonic()
    # What is still on its way arrives; nothing new is sent meanwhile.
    time.sleep(SETTLE_S)
    monitor.update()
    return elapsed


def stop_everything(link):
    for proc in reversed(started):
        proc.kill()
    if link is not None:
        for node in link.air.nodes.values():
            node.holder.kill()
            node.holder.wait()


def main():
    args = arguments()
    # As the first process of its PID namespace this process gets only the
    # signals it handles; the namespace's creator starts it with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_sigterm)
    try:
        require_namespaces()
        workdir, keep = make_workdir(args)
    except Failure as e:
        print("run_link.py runs only through scripts/run-link: %s" % e)
        return 2
    print("run-link: logs in %s%s" % (workdir, "" if keep else " (gone at exit; --keep keeps them)"), flush=True)
    link = None
    try:
        print("run-link: starting the rc, drone and camera nodes", flush=True)
        link = Link(workdir, fpv=True, fpv_rate=FPV_RATE, fpv_size=FPV_SIZE)
        link.wait_up(timeout=30)
        print("run-link: link up on both sides", flush=True)
        monitor = Monitor(link)
        elapsed = run(link, monitor, args)
        print()
        summary(monitor, elapsed)
        return 0
    except (Failure, KeyboardInterrupt) as e:
        print("run-link: %s" % (e or "interrupted"))
        return 1
    finally:
        stop_everything(link)
        if keep:
            print("run-link: logs kept in %s" % workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())

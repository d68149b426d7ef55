"""Measurements on the simulated link: the body of scripts/bench, run as the
first process of its own namespaces (tests/system/run-in-ns). Nothing here
is asserted; the figures go to a Markdown table and a JSON file.

1. Light load: the standard traffic of scripts/run-link (ten items a second
   on the control and telemetry paths), with the application's messages to
   the camera host, which echoes them. Items lost and items that arrived
   behind an item sent after them on the control, telemetry and camera
   paths; latency of the control path (control board's UART write to the
   flight controller's UART read, frames for device 8 over the air link and
   control short frames through the WiFi driver) and of the telemetry path
   (flight controller's UART write to the kernel's receive in the
   application's node); CPU seconds per minute of each relay.
2. Line rate: both boards keep their UART busy at 92,160 bytes/s of mixed
   frames, and the camera paths carry twenty messages a second each way.
   The same figures.
3. The socat floor: the same hops without the relays, with boards of their
   own. The control board's terminal is read by socat, which sends the bytes
   over the air link to a socat in the drone node writing into the terminal
   of a flight controller; that flight controller's terminal is read by a
   socat sending to the application's side in the rc node. The control and
   telemetry items of both loads, with their sizes and rates; loss, order
   and latency as for the relays.
4. FPV forwarding: datagrams at rising rates into UDP port 9000 of the drone
   node, counted at the rc node's port 9397; first through zrlink_drone,
   then through socat doing the same forwarding. The highest rate without
   loss.
5. Instructions per forwarded datagram of both, counted by callgrind over a
   window of FPV traffic less an idle window of the same length.
"""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "system"))

import argparse  # noqa: E402
import glob  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import struct  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from board_test import Board, parse  # noqa: E402
from drone_test import DRONE  # noqa: E402
from harness import BUILD, SOURCE, Failure, require_namespaces, wait_for  # noqa: E402
from link import APP_ADDR, RC_ADDR, Link, bind_udp, node_dir  # noqa: E402
from relay_node import BOARD_SIM, read_text  # noqa: E402
from run_link import (APP, BOARD, CAMERA_SIZE, CAMERA_TYPE, CONTROL_FRAME_SIZE, CONTROL_SHORT_SIZE, FC,  # noqa: E402
                      FC_PEER, GROUND_RELAY, PER_SECOND, RELAY_TELEMETRY_SIZE, RX_FRAME, RX_SHORT, SETTLE_S,
                      TELEMETRY_SIZE, BoardWrites, LogTail, Monitor, Path, Traffic, now_us, percentile,
                      stop_everything)

sys.path.insert(0, os.path.join(SOURCE, "sim", "camera"))
from camera_sim import message  # noqa: E402

UDP_LOAD = os.path.join(BUILD, "tests", "bench", "udp_load")
LINE_BYTES_PER_S = 92160
# How far ahead of the line the command queue of a board is kept.
AHEAD_S = 0.3
# One round of each board's mixed traffic: (command, bytes on the line).
# Items of the measured paths have sizes of their own (the monitor tells
# paths apart by size); the rest is traffic for the application.
BOARD_CONTROL_ROUND = [("short kind=2 size=%d count=5 interval_ms=0" % CONTROL_SHORT_SIZE, 5 * CONTROL_SHORT_SIZE),
                       ("frames dst=%d size=%d count=5 interval_ms=0" % (FC_PEER, CONTROL_FRAME_SIZE),
                        5 * CONTROL_FRAME_SIZE)]
BOARD_ROUND = BOARD_CONTROL_ROUND + [("frames dst=%d size=320 count=5 interval_ms=0" % APP, 5 * 320),
                                     ("frames dst=%d size=520 count=5 interval_ms=0" % APP, 5 * 520)]
LINE_TELEMETRY_SIZES = (TELEMETRY_SIZE, 300, 500)
FC_ROUND = [("frames dst=%d size=%d count=5 interval_ms=0" % (APP, TELEMETRY_SIZE), 5 * TELEMETRY_SIZE),
            ("frames dst=%d size=%d count=1 interval_ms=0" % (GROUND_RELAY, RELAY_TELEMETRY_SIZE),
             RELAY_TELEMETRY_SIZE),
            ("frames dst=%d size=300 count=5 interval_ms=0" % APP, 5 * 300),
            ("frames dst=%d size=500 count=3 interval_ms=0" % APP, 3 * 500)]
# The application's messages to the camera host: a type and size of their
# own, so that their echoes are told apart from the camera's own messages.
APP_CAMERA_TYPE, APP_CAMERA_SIZE = 6, 100
LIGHT_CAMERA_PER_S, LINE_CAMERA_PER_S = 2, 20
CAMERA_RX = re.compile(r"^(\d+) rx conn=\d+ type=%d len=\d+ counter=(\d+) pattern=ok$" % APP_CAMERA_TYPE)
# The floor's UDP ports: control into the drone node, telemetry into the rc node.
FLOOR_CONTROL_PORT, FLOOR_APP_PORT = 9510, 9511
# Linux's values (x86 and most others), which the socket module does not name.
SO_RCVBUFFORCE, SO_TIMESTAMPNS = 33, 35
ETH_P_IP, IPPROTO_UDP, PACKET_OUTGOING = 0x0800, 17, 4
SINK_BUFFER = 8 << 20
RECEIVE_POLL_S = 0.2
FPV_PORT, BRIDGE_PORT = 9000, 9397
FPV_SIZE = 1400
LOSS_TOLERATED, LOSS_GIVE_UP = 0.001, 0.1
SOCAT = ["socat", "-u", "UDP4-RECV:%d" % FPV_PORT, "UDP4-SENDTO:%s:%d" % (RC_ADDR, BRIDGE_PORT)]
TX = re.compile(r"^(\d+) tx n=(\d+)$")


class Plan:
    def __init__(self, quick):
        self.light_s = 4 if quick else 20
        self.line_s = 4 if quick else 20
        self.fpv_rates = (1000, 4000) if quick else (1000, 2000, 3000, 4000, 6000, 8000, 12000, 16000, 24000,
                                                      32000)
        self.fpv_step_s = 1 if quick else 2
        self.callgrind_rate = 200 if quick else 500
        self.callgrind_s = 2 if quick else 4


# --- traffic -----------------------------------------------------------------

class BoardFeed(threading.Thread):
    """A thread that hands one board its commands until stopped."""

    def __init__(self, device):
        super().__init__(daemon=True)
        self.device = device
        self.stopped = threading.Event()

    def stop(self):
        self.stopped.set()
        self.join()

    def wait_written(self, timeout=60):
        """Until the board has written everything queued (it falls behind
        when the relay reads slower than the line)."""
        last = self.device.commands
        wait_for(lambda: re.search(r" done %d\b" % last, self.device.log()), timeout=timeout,
                 what="the board's queue written")


class LineRate(BoardFeed):
    """Keeps one board's command queue a little ahead of its line, so that
    the board writes without a pause: at 921600 baud, 92,160 bytes a second."""

    def __init__(self, device, round_):
        super().__init__(device)
        self.round = round_
        self.queued = 0

    def run(self):
        start = time.monotonic()
        while not self.stopped.is_set():
            target = (time.monotonic() - start + AHEAD_S) * LINE_BYTES_PER_S
            while self.queued < target:
                for line, size in self.round:
                    self.device.command(line, wait=False)
                    self.queued += size
            self.stopped.wait(0.05)


class Rounds(BoardFeed):
    """The same commands to one board every period seconds, on a fixed
    schedule: the board writes them and then idles until the next round."""

    def __init__(self, device, lines, period):
        super().__init__(device)
        self.lines = lines
        self.period = period

    def run(self):
        due = time.monotonic()
        while not self.stopped.is_set():
            for line in self.lines:
                self.device.command(line, wait=False)
            due += self.period
            self.stopped.wait(max(0.0, due - time.monotonic()))


class Together:
    """Several traffic threads started and stopped as one: none is fed any
    more before the boards' queues are waited for."""

    def __init__(self, *threads):
        self.threads = threads

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        for t in self.threads:
            t.stop()
        for t in self.threads:
            if isinstance(t, BoardFeed):
                t.wait_written()


def light_board_lines():
    """The control items of run-link's standard traffic, a second's worth."""
    interval = 1000 // (2 * PER_SECOND)
    return ["frames dst=%d size=%d count=%d interval_ms=%d" % (FC_PEER, CONTROL_FRAME_SIZE, PER_SECOND, interval),
            "short kind=2 size=%d count=%d interval_ms=%d" % (CONTROL_SHORT_SIZE, PER_SECOND, interval)]


def light_fc_lines():
    """The flight controller's part of run-link's standard traffic, a second's worth."""
    interval = 1000 // (2 * PER_SECOND)
    return ["frames dst=%d size=%d count=%d interval_ms=%d" % (APP, TELEMETRY_SIZE, PER_SECOND, interval),
            "frames dst=%d size=%d count=2 interval_ms=%d" % (GROUND_RELAY, RELAY_TELEMETRY_SIZE, interval)]


def round_period(round_):
    """How long a round of items takes on the line."""
    return sum(size for _, size in round_) / LINE_BYTES_PER_S


# --- the camera paths ----------------------------------------------------------

app_camera_counter = itertools.count()


class CameraPaths:
    """The application's messages to the camera host (received there, by its
    log) and what the camera sends back: its own messages, which the run-link
    monitor counts, and its echoes of the application's, sent as each arrives."""

    def __init__(self, link, monitor):
        self.link = link
        self.to_camera = Path("application -> camera")
        self.from_camera = monitor.camera
        self.camera_log = LogTail(link.camera_host.log_path)
        self.camera_log.lines()
        with link.app_stand_in.lock:
            self.app_seen = len(link.app_stand_in.messages)

    def send(self):
        counter = next(app_camera_counter)
        self.to_camera.send(counter, now_us(), APP_CAMERA_SIZE)
        self.link.app_stand_in.send(message(APP_CAMERA_TYPE, APP_CAMERA_SIZE, counter))

    def update(self):
        for line in self.camera_log.lines():
            m = CAMERA_RX.match(line)
            if m:
                t_us, counter = int(m.group(1)), int(m.group(2))
                self.to_camera.receive(counter, t_us, APP_CAMERA_SIZE)
                self.from_camera.send(("echo", counter), t_us, APP_CAMERA_SIZE)
        stand_in = self.link.app_stand_in
        with stand_in.lock:
            fresh = stand_in.messages[self.app_seen:]
            self.app_seen = len(stand_in.messages)
        for t, type_, payload in fresh:
            if type_ == APP_CAMERA_TYPE and len(payload) >= 4:
                counter = int.from_bytes(payload[:4], "little")
                self.from_camera.receive(("echo", counter), int(t * 1e6), len(payload) + 5)


class CameraTraffic(threading.Thread):
    """per_s messages a second from the application to the camera host, evenly
    spaced; with camera_sends, as many of the camera's own to the application."""

    def __init__(self, link, paths, per_s, camera_sends):
        super().__init__(daemon=True)
        self.link = link
        self.paths = paths
        self.per_s = per_s
        self.camera_sends = camera_sends
        self.stopped = threading.Event()

    def run(self):
        due = time.monotonic()
        for tick in itertools.count():
            if self.stopped.is_set():
                return
            if self.camera_sends and tick % self.per_s == 0:
                self.link.camera_host.command("send type=%d size=%d count=%d interval_ms=%d" % (
                    CAMERA_TYPE, CAMERA_SIZE, self.per_s, 1000 // self.per_s), wait=False)
            self.paths.send()
            due += 1.0 / self.per_s
            self.stopped.wait(max(0.0, due - time.monotonic()))

    def stop(self):
        self.stopped.set()
        self.join()


# --- kernel receive times ---------------------------------------------------------

STAMP = struct.Struct("ll")


def stamped_socket(sock):
    """A receiving socket with room for bursts of small datagrams and the
    kernel's receive time on each."""
    # At line rate thousands of datagrams a second arrive: a short stall of
    # this process must not cost the forwarder what it delivered.
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, SINK_BUFFER)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.settimeout(RECEIVE_POLL_S)
    return sock


def receive_stamped(sock):
    """One datagram and its address with its arrival on the monotonic clock
    (µs), the one the boards log; None on the time-out."""
    try:
        data, ancillary, _, address = sock.recvmsg(65536, socket.CMSG_SPACE(STAMP.size))
    except socket.timeout:
        return None
    offset_ns = time.time_ns() - time.monotonic_ns()
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= STAMP.size:
            sec, nsec = STAMP.unpack(value[:STAMP.size])
            return data, address, (sec * 1000000000 + nsec - offset_ns) // 1000
    return data, address, now_us()


def udp_payload(packet, port):
    """The payload of an IPv4 UDP packet to port, or None."""
    if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != IPPROTO_UDP:
        return None
    udp = packet[(packet[0] & 0x0F) * 4:]
    if len(udp) < 8 or int.from_bytes(udp[2:4], "big") != port:
        return None
    return udp[8:]


def telemetry_counters(message):
    """The counters of the flight controller's frames for the application in
    one of the ground relay's messages to it (type 0, whole frames)."""
    if len(message) < 5 or message[0] != 0xAE or message[3] != 0:
        return []
    counters, i = [], 5
    while i + 3 <= len(message):
        n = int.from_bytes(message[i + 1:i + 3], "little") >> 6
        if message[i] != 0xFE or message[i + 1] & 0x1F not in (2, 4) or n < 9:
            break
        if message[i + 1] & 0x1F == 4 and n >= 24 and message[i + 4] == FC and message[i + 5] == APP:
            counters.append(int.from_bytes(message[i + 20:i + 24], "little"))
        i += n
    return counters


class AppArrivals(threading.Thread):
    """When the kernel took in each telemetry frame the ground relay sent to
    the application stand-in, seen on the rc node's loopback. The stand-in
    stamps a datagram once its thread gets to read it, which lags by tens of
    milliseconds while this process is busy; socat's side of the floor is
    stamped by the kernel as well."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.sock = stamped_socket(node.socket(socket.AF_PACKET, socket.SOCK_DGRAM))
        self.sock.bind(("lo", ETH_P_IP))
        self.times = {}
        self.stopped = threading.Event()
        self.start()

    def run(self):
        while not self.stopped.is_set():
            got = receive_stamped(self.sock)
            # Loopback shows each packet twice, leaving and arriving.
            if got is None or got[1][2] == PACKET_OUTGOING:
                continue
            payload = udp_payload(got[0], APP_ADDR[1])
            for counter in telemetry_counters(payload or b""):
                self.times.setdefault(counter, got[2])

    def stop(self):
        self.stopped.set()
        self.join()
        self.sock.close()

    def restamp(self, path):
        """The kernel's times for the path's arrivals where the capture saw them."""
        for counter in path.received:
            if counter in self.times:
                path.received[counter] = self.times[counter]


# --- the socat floor -----------------------------------------------------------

class FloorBoard(Board):
    """A board_sim of the floor's own in a node. Its terminal stays where
    board_sim made it, for socat; commands and log as for Board."""

    def __init__(self, node, workdir, name, address):
        self.log_path = os.path.join(workdir, name + ".log")
        self.fifo = os.path.join(workdir, name + ".cmd")
        path_file = os.path.join(workdir, name + ".pty")
        self.proc = node.start(workdir, name, [BOARD_SIM, "-a", str(address), "-l", self.log_path, "-c", self.fifo,
                                               "-p", path_file])
        wait_for(lambda: " ready pty=" in self.log(), what="%s ready" % name)
        self.pty = read_text(path_file).strip()
        self.commands = 0


class StreamSink(threading.Thread):
    """The application's side of the floor: datagrams that carry UART bytes
    as socat read them, a few bytes each. The bytes are cut into frames
    again; each frame is stamped with the kernel's receive time of the
    datagram that brought its last byte."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = stamped_socket(sock)
        self.lock = threading.Lock()
        self.pending = bytearray()
        self.frames = []       # (arrival µs, frame)
        self.damaged = 0       # bytes outside any whole frame
        self.stopped = threading.Event()
        self.start()

    def run(self):
        while not self.stopped.is_set():
            got = receive_stamped(self.sock)
            if got is None:
                continue
            with self.lock:
                self.pending += got[0]
                self._cut(got[2])

    def stop(self):
        self.stopped.set()
        self.join()
        self.sock.close()

    def _cut(self, t_us):
        while self.pending:
            start = self.pending.find(b"\xfe")
            if start != 0:
                skipped = len(self.pending) if start < 0 else start
                self.damaged += skipped
                del self.pending[:skipped]
                continue
            if len(self.pending) < 3:
                return
            n = int.from_bytes(self.pending[1:3], "little") >> 6
            if n >= 9 and n > len(self.pending):
                return
            kind, f = parse(bytes(self.pending[:n]))[0] if n >= 9 else ("bad", b"")
            if kind in ("frame", "short"):
                if kind == "frame":
                    self.frames.append((t_us, f))
                del self.pending[:n]
            else:
                # A magic byte that starts no whole frame costs only itself.
                self.damaged += 1
                del self.pending[:1]

    def take(self, seen):
        with self.lock:
            return self.frames[seen:], len(self.frames)


class Floor:
    """The control board and the flight controller of the floor with the
    three socats between them and the application's side."""

    def __init__(self, link, workdir):
        d = node_dir(workdir, "floor")
        self.board = FloorBoard(link.rc, d, "floor_board", BOARD)
        self.fc = FloorBoard(link.drone, d, "floor_fc", FC)
        self.sink = StreamSink(bind_udp(link.rc, (link.rc.address, FLOOR_APP_PORT)))
        self.socats = [
            link.drone.start(d, "socat_control_in", ["socat", "-u", "UDP4-RECV:%d" % FLOOR_CONTROL_PORT,
                                                     "OPEN:%s,rawer" % self.fc.pty]),
            link.drone.start(d, "socat_telemetry", ["socat", "-u", "OPEN:%s,rawer" % self.fc.pty,
                                                    "UDP4-SENDTO:%s:%d" % (link.rc.address, FLOOR_APP_PORT)]),
            link.rc.start(d, "socat_control_out", ["socat", "-u", "OPEN:%s,rawer" % self.board.pty,
                                                   "UDP4-SENDTO:%s:%d" % (link.drone.address, FLOOR_CONTROL_PORT)]),
        ]
        time.sleep(0.5)
        for proc in self.socats:
            if proc.proc.poll() is not None:
                raise Failure("%s ended: %s" % (proc.name, proc.err().strip()))

    def stop(self):
        for proc in self.socats + [self.board.proc, self.fc.proc]:
            proc.kill()
        self.sink.stop()


class FloorMonitor:
    """The floor's counterpart of the run-link monitor: the boards' writes
    give each item's send time, the flight controller's log and the
    application's side its arrival."""

    def __init__(self, floor, line_rate):
        self.floor = floor
        self.control = Path("board -> FC control")
        self.telemetry = Path("FC -> application telemetry")
        telemetry_sizes = LINE_TELEMETRY_SIZES if line_rate else (TELEMETRY_SIZE,)
        self.board = BoardWrites(floor.board.log_path, {CONTROL_FRAME_SIZE: self.control,
                                                        CONTROL_SHORT_SIZE: self.control})
        self.fc = BoardWrites(floor.fc.log_path, {size: self.telemetry for size in telemetry_sizes})
        self.sink_seen = 0
        self.update()
        for path in (self.control, self.telemetry):
            path.sent.clear()
            path.received.clear()

    def update(self):
        self.board.read()
        for line in self.fc.read():
            control_arrival(line, self.control)
        fresh, self.sink_seen = self.floor.sink.take(self.sink_seen)
        for t_us, f in fresh:
            if f[4] == FC and f[5] == APP and len(f) >= 24:
                self.telemetry.receive(int.from_bytes(f[20:24], "little"), t_us, len(f))


def control_arrival(line, path):
    """A control item in the flight controller's log, as the run-link monitor reads it."""
    m = RX_FRAME.match(line)
    if m and int(m.group(3)) == BOARD and int(m.group(4)) == FC_PEER:
        payload = bytes.fromhex(m.group(5))
        path.receive(int.from_bytes(payload[4:8], "little"), int(m.group(1)), int(m.group(2)))
        return
    m = RX_SHORT.match(line)
    if m and int(m.group(3)) == 2:
        body = bytes.fromhex(m.group(4))
        path.receive(int.from_bytes(body[3:7], "little"), int(m.group(1)), int(m.group(2)))


# --- measuring ---------------------------------------------------------------

def cpu_seconds(pid):
    """User and system CPU time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def relays(link):
    return {"zrlink_gs": link.gs.proc.pid, "zrlink_drone": link.drone_relay.proc.pid}


def fresh_monitor(link, line_rate):
    """A monitor that counts only what is sent from now on."""
    monitor = Monitor(link)
    if line_rate:
        for size in LINE_TELEMETRY_SIZES:
            monitor.fc.paths_by_size[size] = monitor.telemetry
    monitor.update()
    for path in (monitor.control, monitor.telemetry, monitor.commands, monitor.camera):
        path.sent.clear()
        path.received.clear()
    return monitor


def behind_later(path):
    """Items that arrived after an item of the same size sent later than they were."""
    arrival = {c: i for i, c in enumerate(path.received)}
    count = 0
    for size in {size for _, size in path.sent.values()}:
        earliest_later = None
        for c in sorted((c for c, (_, s) in path.sent.items() if s == size and c in arrival), reverse=True):
            if earliest_later is not None and arrival[c] > earliest_later:
                count += 1
            earliest_later = arrival[c] if earliest_later is None else min(earliest_later, arrival[c])
    return count


def latency_figures(latencies):
    lat = sorted(latencies)
    if not lat:
        return {}
    return {"p50_ms": round(percentile(lat, 0.5), 2), "p99_ms": round(percentile(lat, 0.99), 2),
            "max_ms": round(lat[-1], 2)}


def size_figures(path, size):
    """Latency of the items of one size: a path's sizes differ in their time on the wire."""
    lat = [(path.received[c] - t) / 1000.0 for c, (t, s) in path.sent.items() if s == size and c in path.received]
    figures = {"bytes": size, "frame_ms": round(size * 1000 / LINE_BYTES_PER_S, 2), "received": len(lat)}
    figures.update(latency_figures(lat))
    return figures


def path_figures(path, start, end):
    """The figures of a path whose load ran from start to end (monotonic seconds)."""
    arrived = [c for c in path.sent if c in path.received]
    # A board's queue runs ahead of the load: the rate counts what left in time.
    in_span = sum(1 for t, _ in path.sent.values() if start * 1e6 <= t < end * 1e6)
    figures = {"sent": len(path.sent), "received": len(arrived), "lost": len(path.sent) - len(arrived),
               "behind_later": behind_later(path), "per_s": round(in_span / (end - start), 1)}
    figures.update(latency_figures(path.latencies_ms()))
    figures["by_size"] = [size_figures(path, size) for size in sorted({size for _, size in path.sent.values()})]
    return figures


def board_write_rate(log_path, since_us, until_us):
    """Bytes per second a board wrote between two moments."""
    total = 0
    with open(log_path) as f:
        for line in f:
            m = TX.match(line)
            if m and since_us <= int(m.group(1)) < until_us:
                total += int(m.group(2))
    return total / ((until_us - since_us) / 1e6)


def run_phase(name, seconds, traffic, update, at_end=None):
    """Runs traffic for seconds, calling update twice a second and at_end
    before the traffic stops, then waits for what is still on its way:
    (start, end) of the traffic."""
    print("bench: %s for %d s" % (name, seconds), flush=True)
    start = time.monotonic()
    traffic.start()
    while time.monotonic() - start < seconds:
        time.sleep(0.5)
        update()
    end = time.monotonic()
    if at_end:
        at_end()
    traffic.stop()
    time.sleep(2 * SETTLE_S)
    update()
    return start, end


def measure_load(link, name, seconds, line_rate):
    monitor = fresh_monitor(link, line_rate)
    camera = CameraPaths(link, monitor)
    if line_rate:
        traffic = Together(LineRate(link.board, BOARD_ROUND), LineRate(link.fc, FC_ROUND),
                           CameraTraffic(link, camera, LINE_CAMERA_PER_S, camera_sends=True))
    else:
        traffic = Together(Traffic(link, monitor), CameraTraffic(link, camera, LIGHT_CAMERA_PER_S,
                                                                 camera_sends=False))
    pids = relays(link)
    cpu_before = {relay: cpu_seconds(pid) for relay, pid in pids.items()}
    cpu_after = {}

    def update():
        monitor.update()
        camera.update()

    def take_cpu():
        cpu_after.update({relay: cpu_seconds(pid) for relay, pid in pids.items()})

    arrivals = AppArrivals(link.rc)
    try:
        start, end = run_phase("relays, " + name, seconds, traffic, update, at_end=take_cpu)
    finally:
        arrivals.stop()
    arrivals.restamp(monitor.telemetry)
    span = (int(start * 1e6), int(end * 1e6))
    return {
        "load": name,
        "seconds": round(end - start, 1),
        "board_bytes_per_s": round(board_write_rate(link.board.log_path, *span)),
        "fc_bytes_per_s": round(board_write_rate(link.fc.log_path, *span)),
        "control": path_figures(monitor.control, start, end),
        "telemetry": path_figures(monitor.telemetry, start, end),
        "to_camera": path_figures(camera.to_camera, start, end),
        "from_camera": path_figures(camera.from_camera, start, end),
        "cpu_s_per_min": {relay: round((cpu_after[relay] - cpu_before[relay]) * 60 / (end - start), 2)
                          for relay in pids},
    }


def measure_floor(floor, name, seconds, line_rate):
    monitor = FloorMonitor(floor, line_rate)
    if line_rate:
        # The drone relay passes only the control items on to the flight
        # controller: socat, which cannot pick them out, gets only them, at
        # the rate they have in the relays' line-rate round.
        traffic = Together(Rounds(floor.board, [line for line, _ in BOARD_CONTROL_ROUND], round_period(BOARD_ROUND)),
                           LineRate(floor.fc, FC_ROUND))
    else:
        traffic = Together(Rounds(floor.board, light_board_lines(), 1.0), Rounds(floor.fc, light_fc_lines(), 1.0))
    start, end = run_phase("socat, " + name, seconds, traffic, monitor.update)
    span = (int(start * 1e6), int(end * 1e6))
    return {
        "load": name,
        "seconds": round(end - start, 1),
        "board_bytes_per_s": round(board_write_rate(floor.board.log_path, *span)),
        "fc_bytes_per_s": round(board_write_rate(floor.fc.log_path, *span)),
        "control": path_figures(monitor.control, start, end),
        "telemetry": path_figures(monitor.telemetry, start, end),
        "damaged_bytes_at_application": floor.sink.damaged,
    }


def measure_floors(link, workdir, plan):
    floor = Floor(link, workdir)
    try:
        return [measure_floor(floor, "light", plan.light_s, line_rate=False),
                measure_floor(floor, "line rate", plan.line_s, line_rate=True)]
    finally:
        floor.stop()


# --- FPV forwarding -----------------------------------------------------------

def udp_receive_drops(node):
    """Datagrams the node's kernel dropped for a full socket receive buffer."""
    code, out, _ = node.run(["cat", "/proc/net/snmp"])
    rows = [line.split() for line in out.splitlines() if line.startswith("Udp:")]
    if code != 0 or len(rows) < 2 or "RcvbufErrors" not in rows[0]:
        raise Failure("no UDP counters in the %s node: %r" % (node.name, out))
    return int(rows[1][rows[0].index("RcvbufErrors")])


def forward_once(link, workdir, rate, seconds, size=FPV_SIZE):
    """One burst of traffic at a rate, as a dict: datagrams sent and
    received, the sending rate achieved, and the datagrams dropped at the
    forwarder's socket (drone node) and at the sink (rc node)."""
    drops = (udp_receive_drops(link.drone), udp_receive_drops(link.rc))
    sink = link.rc.start(workdir, "fpv_sink", [UDP_LOAD, "recv", "%s:%d" % (RC_ADDR, BRIDGE_PORT),
                                               str(seconds + 1)])
    time.sleep(0.3)
    code, out, err = link.drone.run([UDP_LOAD, "send", "127.0.0.1:%d" % FPV_PORT, str(rate), str(size),
                                     str(seconds)], timeout=seconds * 20 + 30)
    if code != 0:
        raise Failure("udp_load send: %s" % err.strip())
    sink.proc.wait(timeout=seconds * 20 + 30)
    sent_m = re.search(r"sent (\d+) seconds ([\d.]+) late_ms ([\d.]+)", out)
    # The sink's output file gathers every step: its last line is this one's.
    sink_out = sink.out()
    got_m = re.search(r"received (\d+)", sink_out.splitlines()[-1] if sink_out else "")
    if not sent_m or not got_m:
        raise Failure("udp_load output: %r / %r" % (out, sink_out))
    sent, took = int(sent_m.group(1)), float(sent_m.group(2))
    return {"rate": rate, "achieved_per_s": round(sent / took), "sent": sent, "received": int(got_m.group(1)),
            "sender_stall_ms": float(sent_m.group(3)),
            "dropped_at_forwarder": udp_receive_drops(link.drone) - drops[0],
            "dropped_at_sink": udp_receive_drops(link.rc) - drops[1]}


def loss_fraction(step):
    return (step["sent"] - step["received"]) / step["sent"] if step["sent"] else 0.0


def max_rate(link, workdir, forwarder, plan):
    """Rising rates until a tenth of the datagrams is lost or the ladder
    ends: the highest rate without loss, and the highest with a loss below
    LOSS_TOLERATED (a rare stall of the forwarder on a busy machine costs a
    few datagrams at any rate), each with every lower rate held as well."""
    steps = []
    for rate in plan.fpv_rates:
        step = forward_once(link, workdir, rate, plan.fpv_step_s)
        steps.append(step)
        print("bench: FPV through %s at %d/s: %d sent, %d received, dropped for a full receive buffer: %d at "
              "the forwarder, %d at the sink" % (forwarder, rate, step["sent"], step["received"],
                                                 step["dropped_at_forwarder"], step["dropped_at_sink"]), flush=True)
        if loss_fraction(step) >= LOSS_GIVE_UP:
            break
    result = {"forwarder": forwarder, "steps": steps, "datagram_bytes": FPV_SIZE}
    for key, limit in (("lossless", 0.0), ("loss_tolerated", LOSS_TOLERATED)):
        # A rate counts only when every rate below it held too.
        held = 0
        while held < len(steps) and loss_fraction(steps[held]) <= limit:
            held += 1
        if held:
            best = steps[held - 1]["achieved_per_s"]
            result[key] = {"per_s": best, "mbit_per_s": round(best * FPV_SIZE * 8 / 1e6, 1)}
    return result


def callgrind_totals(workdir, prefix):
    """The instruction totals of a process's dumps, in dump order."""
    totals = []
    for path in sorted(glob.glob(os.path.join(workdir, prefix + ".*.*")), key=lambda p: int(p.rsplit(".", 1)[1])):
        with open(path) as f:
            m = re.search(r"^totals: (\d+)", f.read(), re.M)
        if m:
            totals.append(int(m.group(1)))
    return totals


def callgrind_control(link, pid, what):
    code, _, err = link.drone.run(["callgrind_control", what, str(pid)], timeout=60)
    if code != 0:
        raise Failure("callgrind_control %s: %s" % (what, err.strip()))


def instructions_per_datagram(link, workdir, name, argv, env, plan):
    """Starts argv under callgrind in the drone node: an idle window, then a
    window of FPV traffic of the same length; the difference per datagram
    that reached the rc node."""
    prefix = "callgrind-" + name
    proc = link.drone.start(workdir, prefix, [
        "valgrind", "--tool=callgrind", "--callgrind-out-file=%s/%s.%%p" % (workdir, prefix), *argv], env=env)
    pid = proc.proc.pid
    # Under callgrind the program starts slowly; it is ready once it forwards.
    wait_for(lambda: forward_once(link, workdir, 50, 1)["received"] > 0, timeout=60,
             what="%s forwarding under callgrind" % name)
    callgrind_control(link, pid, "-z")
    time.sleep(plan.callgrind_s + 1.3)
    callgrind_control(link, pid, "-d")
    callgrind_control(link, pid, "-z")
    received = forward_once(link, workdir, plan.callgrind_rate, plan.callgrind_s)["received"]
    callgrind_control(link, pid, "-d")
    proc.kill()
    totals = callgrind_totals(workdir, prefix)
    if len(totals) < 2 or received == 0:
        raise Failure("%s under callgrind: dumps %s, %d datagrams forwarded" % (name, totals, received))
    idle, busy = totals[-2], totals[-1]
    return {"forwarder": name, "datagrams": received, "idle_instructions": idle, "busy_instructions": busy,
            "instructions_per_datagram": round((busy - idle) / received)}


def measure_fpv(link, workdir, plan):
    print("bench: FPV forwarding", flush=True)
    results = {"max_rate": [max_rate(link, workdir, "zrlink_drone", plan)], "instructions": []}
    env = link.relay_env["zrlink_drone"]
    link.drone_relay.kill()
    results["instructions"].append(instructions_per_datagram(link, workdir, "zrlink_drone", [DRONE], env, plan))
    socat = link.drone.start(workdir, "socat", SOCAT)
    time.sleep(0.5)
    results["max_rate"].append(max_rate(link, workdir, "socat", plan))
    socat.kill()
    results["instructions"].append(instructions_per_datagram(link, workdir, "socat", SOCAT, None, plan))
    return results


# --- report ---------------------------------------------------------------------

def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(rows[0], widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows[1:]]
    return lines


def rate_text(figures):
    return "%d (%.1f)" % (figures["per_s"], figures["mbit_per_s"]) if figures else "-"


def plan_rates(fpv):
    return sorted({s["rate"] for r in fpv["max_rate"] for s in r["steps"]})


def step_text(step):
    return "%d of %d (%d)" % (step["sent"] - step["received"], step["sent"], step["dropped_at_forwarder"])


RELAY_PATHS = (("control", "control"), ("telemetry", "telemetry"), ("to_camera", "camera, to the host"),
               ("from_camera", "camera, from the host"))
FLOOR_PATHS = (("control", "control"), ("telemetry", "telemetry"))
# Whether a path ends on a UART: there socat's bytes cross the second line
# while they still arrive on the first, and a relay's frame only after it
# has arrived whole, one frame time later.
ENDS_ON_UART = {"control": True, "telemetry": False}


def floor_comparison(results):
    """Per load, path and item size: the relays' median beside the floor that socat gives them."""
    floors = {f["load"]: f for f in results.get("socat_floor", [])}
    rows = []
    for load in results["loads"]:
        for key, _ in FLOOR_PATHS:
            base = {f["bytes"]: f for f in floors.get(load["load"], {}).get(key, {}).get("by_size", [])}
            for relay in load[key]["by_size"]:
                socat = base.get(relay["bytes"], {})
                row = {"load": load["load"], "path": key, "bytes": relay["bytes"], "frame_ms": relay["frame_ms"],
                       "relays": {k: v for k, v in relay.items() if k.endswith("_ms") and k != "frame_ms"},
                       "socat": {k: v for k, v in socat.items() if k.endswith("_ms") and k != "frame_ms"}}
                if "p50_ms" in row["relays"] and "p50_ms" in row["socat"]:
                    extra = relay["frame_ms"] if ENDS_ON_UART[key] else 0
                    row["floor_p50_ms"] = round(row["socat"]["p50_ms"] + extra, 2)
                    row["above_floor_ms"] = round(row["relays"]["p50_ms"] - row["floor_p50_ms"], 2)
                rows.append(row)
    return rows


def latency_text(f):
    if "p50_ms" not in f:
        return "-"
    return "%.2f / %.2f / %.2f" % (f["p50_ms"], f["p99_ms"], f["max_ms"])


def loss_rows(results):
    rows = [("load", "path", "through", "sent", "received", "lost", "behind a later item")]
    floors = {f["load"]: f for f in results.get("socat_floor", [])}
    for load in results["loads"]:
        for through, figures, paths in (("relays", load, RELAY_PATHS),
                                        ("socat", floors.get(load["load"]), FLOOR_PATHS)):
            if figures is None:
                continue
            for key, name in paths:
                f = figures[key]
                rows.append((load["load"], name, through, f["sent"], f["received"], f["lost"], f["behind_later"]))
    return rows


def latency_rows(results):
    rows = [("load", "path", "item bytes", "frame time ms", "relays p50 / p99 / max ms", "socat p50 / p99 / max ms",
             "relays' floor p50 ms", "relays p50 above the floor ms")]
    for row in results["floor_comparison"]:
        rows.append((row["load"], row["path"], row["bytes"], row["frame_ms"], latency_text(row["relays"]),
                     latency_text(row["socat"]), row.get("floor_p50_ms", "-"), row.get("above_floor_ms", "-")))
    return rows


def markdown(results):
    out = ["## Loss and order on the simulated link", ""] + table(loss_rows(results))
    out += ["", "Control: the control board's frames for 8 (over the air link) and its kind-2 short frames "
            "(through the WiFi driver) to the flight controller. Telemetry: the flight controller's frames to "
            "the application. Camera: the application's messages to the camera host, and what the host sends "
            "to the application (its own messages and its echoes of the application's). Lost: not arrived "
            "%.0f s after the load ended. Behind a later item: arrived after an item of the same size that was "
            "sent after it." % (2 * SETTLE_S), ""]
    out += ["## Latency beside the socat floor", ""] + table(latency_rows(results))
    out += ["", "Latency: from the sending board's write of an item's first byte to the arrival of its last "
            "byte, at the flight controller's UART read (control) or in the kernel of the application's node "
            "(telemetry). One row per item size, as the sizes differ in their time on the wire (frame time: "
            "at 921600 baud and 10 bits a byte). socat: boards of its own with the same frame sizes and rates; "
            "one socat reads the control board's terminal and sends the bytes over the air link to a socat "
            "that writes them into the flight controller's terminal, a third sends what the flight controller "
            "writes to the application's side in the rc node. At line rate that control board writes only "
            "the control items, at the rate they have in the relays' round: the drone relay passes only those "
            "to its flight controller, and socat cannot pick them out. A relay frame cannot leave before its "
            "last byte has arrived, while socat forwards bytes as they come. On the control path the frame "
            "crosses a second UART: socat's bytes cross it while the rest still arrives on the first, the "
            "relays' frame only afterwards, so their floor is socat's plus about one frame time. On the "
            "telemetry path the application takes whole frames off the network, so socat's last byte too "
            "arrives only once it has crossed the flight controller's UART: the relays' floor is socat's.", ""]
    rows = [("load", "board writes B/s", "FC writes B/s", "zrlink_gs CPU s/min", "zrlink_drone CPU s/min")]
    for load in results["loads"]:
        rows.append((load["load"], load["board_bytes_per_s"], load["fc_bytes_per_s"],
                     load["cpu_s_per_min"]["zrlink_gs"], load["cpu_s_per_min"]["zrlink_drone"]))
    out += ["## CPU of the relays", ""] + table(rows) + [""]
    fpv = results.get("fpv")
    if fpv:
        rows = [("forwarder", "highest rate without loss /s (Mbit/s)",
                 "highest rate losing under %.1f %% /s (Mbit/s)" % (100 * LOSS_TOLERATED), "instructions per datagram")]
        for rate, instr in zip(fpv["max_rate"], fpv["instructions"]):
            rows.append((rate["forwarder"], rate_text(rate.get("lossless")), rate_text(rate.get("loss_tolerated")),
                         instr["instructions_per_datagram"]))
        steps = [("rate /s", *("%s lost (at its socket)" % r["forwarder"] for r in fpv["max_rate"]))]
        for i, rate in enumerate(plan_rates(fpv)):
            steps.append((rate, *(step_text(r["steps"][i]) if i < len(r["steps"]) else "-" for r in fpv["max_rate"])))
        out += ["## FPV forwarding, %d-byte datagrams, UDP 9000 in the drone node to 9397 in the rc node"
                % FPV_SIZE, ""] + table(rows) + [""] + table(steps)
        out += ["", "Instructions: user space only (callgrind), all threads, a window of traffic less an idle "
                "window of the same length, per datagram that arrived.", ""]
    micro = results.get("micro")
    if micro:
        rows = [("micro benchmark", "ns per iteration", "MB/s")]
        for b in micro:
            rows.append((b["name"], round(b["ns"], 1), round(b["mb_per_s"], 1) if b.get("mb_per_s") else "-"))
        out += ["## Micro benchmarks (zrlink_bench)", ""] + table(rows) + [""]
    return "\n".join(out)


def read_micro(path):
    if not path or not os.path.exists(path):
        return None
    with open(path) as f:
        data = json.load(f)
    rows = []
    for b in data.get("benchmarks", []):
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(b.get("time_unit", "ns"), 1)
        rows.append({"name": b["name"], "ns": b["real_time"] * scale,
                     "mb_per_s": b.get("bytes_per_second", 0) / 1e6})
    return rows


def arguments():
    parser = argparse.ArgumentParser(prog="link_bench.py", description="Measurements on the simulated link.")
    parser.add_argument("--out", required=True, help="directory for bench.md, bench.json and the logs")
    parser.add_argument("--micro", help="Google Benchmark JSON output to include in the report")
    parser.add_argument("--quick", action="store_true", help="short phases, for a smoke run")
    return parser.parse_args()


def on_sigterm(signum, frame_):
    raise KeyboardInterrupt


def main():
    args = arguments()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_sigterm)
    require_namespaces()
    plan = Plan(args.quick)
    out = os.path.abspath(args.out)
    workdir = os.path.join(out, "link-logs")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    link = None
    try:
        print("bench: starting the rc, drone and camera nodes (logs in %s)" % workdir, flush=True)
        link = Link(workdir)
        link.wait_up(timeout=30)
        link.camera_host.command("echo on")
        results = {"loads": [measure_load(link, "light", plan.light_s, line_rate=False),
                             measure_load(link, "line rate", plan.line_s, line_rate=True)]}
        results["socat_floor"] = measure_floors(link, workdir, plan)
        results["floor_comparison"] = floor_comparison(results)
        results["fpv"] = measure_fpv(link, workdir, plan)
        results["micro"] = read_micro(args.micro)
    except (Failure, KeyboardInterrupt) as e:
        print("bench: %s" % (e or "interrupted"))
        return 1
    finally:
        stop_everything(link)
    text = markdown(results)
    with open(os.path.join(out, "bench.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out, "bench.json"), "w") as f:
        json.dump(results, f, indent=2)
    print()
    print(text)
    print("bench: %s/bench.md and bench.json" % out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

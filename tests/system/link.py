"""The whole simulated radio link: both relays in their nodes with everything
around them, joined by the air bridge.

    rc (192.168.40.100): private /dev and /tmp, system log collector, bus
        daemon with the platform stand-ins, the control board (board_sim) on
        /dev/ttyATH0, zrlink_gs with the WiFi driver preload, and the
        application stand-in on 127.0.0.1:9000;
    drone (192.168.40.210): private /dev, system log collector, bus daemon
        with the platform stand-ins, the flight controller (board_sim -a 2)
        on /dev/ttyATH0, the wireless monitor stand-in, zrlink_drone with
        the WiFi driver preload, and optionally the FPV source;
    camera (192.168.40.10): the camera host (camera_sim), unless left out.

Each node keeps its files in a directory of its own under workdir (rc/,
drone/, camera/), so that the programs both nodes run leave their logs side
by side.

    link = Link(workdir)
    link.wait_up()
    link.board.command("short kind=2 size=12 count=5 interval_ms=20")
    link.app_send(frame(...))
    link.app_receive(1.0)
    link.cut(); link.restore()
"""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import re  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from air_test import kernel_log, preload, write_config  # noqa: E402
from drone_test import (CFP_SEND_LPR, DRONE, FPV_SOURCE, HEARTBEAT, HEARTBEAT_FIELDS, NodeFc,  # noqa: E402
                        place_wireless_monitor)
from board_test import frame  # noqa: E402
from gs_test import BOARD_VERSION, GS, HEARTBEAT_LINE, unwrap, zrcg  # noqa: E402
from harness import Failure, wait_for  # noqa: E402
from nodes import Air, cut, restore  # noqa: E402
from relay_node import (BUS_TOOLS, NodeBoard, NodeBus, NodeCamera, SystemLog, check_stand_ins,  # noqa: E402
                        tool_env)

APP_ADDR = ("127.0.0.1", 9000)
BRIDGE_PORT = 9397
RC_ADDR = "192.168.40.100"
UBUS = os.path.join(BUS_TOOLS, "ubus")
# Device numbers on the link.
FC, APP, DRONE_RELAY, GROUND_RELAY = 2, 7, 14, 16
HEARTBEAT_GROUP_MSGID = b"\x0e\x05"
# The stand-in's own polls of the drone relay carry sequence numbers
# 0xA500-0xA5FF; their answers are kept apart from the messages a test reads.
POLL_SEQ_HIGH = 0xA5
POLL_S = 0.4


def is_app_heartbeat(type_, payload):
    """The ground relay's heartbeat to the application: one frame from 16 to 7, group 0x0e msgid 0x05."""
    return type_ == 0 and len(payload) >= 18 and payload[4] == GROUND_RELAY and payload[5] == APP and \
        payload[16:18] == HEARTBEAT_GROUP_MSGID


def version_query(dst, seq):
    return frame(bytes([0x10, 0xB1, 0, 0, 1]), type_=1, src=APP, dst=dst, seq=seq)


def is_poll_answer(type_, payload):
    return type_ == 0 and len(payload) >= 16 and payload[3] == 2 and payload[4] == DRONE_RELAY and \
        payload[5] == APP and payload[9] == POLL_SEQ_HIGH


class AppStandIn(threading.Thread):
    """The application on the rc node: keeps every message from the relay
    with its arrival time, learns the relay's port from its heartbeats and
    answers to it. While `polling` is set, it asks the drone relay for its
    version every POLL_S: as the real application's steady traffic does, that
    keeps both uplinks of the link busy once the ground relay knows the
    drone, without a byte on either board's UART."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.lock = threading.Lock()
        self.relay = None
        self.heartbeats = []   # arrival times
        self.messages = []     # (arrival time, type, payload), heartbeats left out
        self.taken = 0         # messages already handed out by take()
        self.damaged = 0       # datagrams that are no whole zrcg message
        self.poll_answers = 0
        self.polling = threading.Event()
        self.start()
        threading.Thread(target=self._poll, daemon=True).start()

    def _poll(self):
        seq = 0
        while True:
            self.polling.wait()
            if self.relay is not None:
                self.sock.sendto(zrcg(version_query(DRONE_RELAY, (POLL_SEQ_HIGH << 8) | seq)), self.relay)
                seq = (seq + 1) & 0xFF
            time.sleep(POLL_S)

    def run(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                return
            now = time.monotonic()
            try:
                type_, payload = unwrap(data)
            except (Failure, IndexError):
                with self.lock:
                    self.damaged += 1
                continue
            with self.lock:
                if is_app_heartbeat(type_, payload):
                    self.relay = sender
                    self.heartbeats.append(now)
                elif is_poll_answer(type_, payload):
                    self.poll_answers += 1
                else:
                    self.messages.append((now, type_, payload))

    def send(self, data):
        relay = wait_for(lambda: self.relay, what="the relay's first application heartbeat")
        self.sock.sendto(data, relay)

    def take(self, timeout, count=None):
        """The messages not handed out yet, after timeout seconds or as soon
        as there are count of them."""
        def enough():
            with self.lock:
                return count is not None and len(self.messages) - self.taken >= count
        deadline = time.monotonic() + timeout
        while not enough() and time.monotonic() < deadline:
            time.sleep(0.01)
        with self.lock:
            got = self.messages[self.taken:]
            self.taken = len(self.messages)
        return [(type_, payload) for _, type_, payload in got]


class DatagramSink(threading.Thread):
    """A port that only counts what arrives: (arrival time, bytes) per datagram."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.lock = threading.Lock()
        self.got = []
        self.start()

    def run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self.lock:
                self.got.append((time.monotonic(), len(data)))


def bind_udp(node, address):
    sock = node.socket()
    sock.bind(address)
    return sock


def node_dir(workdir, name):
    path = os.path.join(workdir, name)
    os.makedirs(path, exist_ok=True)
    return path


class Link:
    def __init__(self, workdir, fpv=False, camera=True, fpv_rate=100, fpv_size=1000, poll=True):
        self.workdir = workdir
        self.air = Air()
        self.rc, self.drone = self.air.add("rc"), self.air.add("drone")
        self.camera = self.air.add("camera")
        self.dirs = {name: node_dir(workdir, name) for name in ("rc", "drone", "camera")}
        self._start_rc_node()
        self._start_drone_node()
        self.camera_host = NodeCamera(self.camera, self.dirs["camera"]) if camera else None
        self.app = bind_udp(self.rc, APP_ADDR)
        self.app_stand_in = AppStandIn(self.app)
        if poll:
            self.app_stand_in.polling.set()
        self.fpv_sink = DatagramSink(bind_udp(self.rc, (RC_ADDR, BRIDGE_PORT))) if fpv else None
        self.relay_env = {}   # relay name -> the environment it was started with
        self.gs = self._start_relay(self.rc, self.drone, "zrlink_gs", GS)
        self.drone_relay = self._start_relay(self.drone, self.rc, "zrlink_drone", DRONE,
                                             "param_0x109a=%d\n" % CFP_SEND_LPR)
        self.fpv = None
        if fpv:
            self.fpv = self.drone.start(self.dirs["drone"], "fpv_source", [
                sys.executable, FPV_SOURCE, "--rate", str(fpv_rate), "--count", str(1 << 31), str(fpv_size)])

    def _start_rc_node(self):
        workdir = self.dirs["rc"]
        self.rc.private_dev(workdir)
        # The update package lives at a fixed path in the node's /tmp.
        self.rc.private_tmp(self.workdir)
        self.syslog_rc = SystemLog(self.rc, workdir)
        self.board = NodeBoard(self.rc, workdir, version=BOARD_VERSION)
        self.bus_rc = NodeBus(self.rc, workdir)

    def _start_drone_node(self):
        workdir = self.dirs["drone"]
        self.drone.private_dev(workdir)
        self.syslog_drone = SystemLog(self.drone, workdir)
        self.fc = NodeFc(self.drone, workdir)
        self.bus_drone = NodeBus(self.drone, workdir)
        place_wireless_monitor(self.drone, workdir)

    def _start_relay(self, node, peer, name, path, kernel_extra=""):
        workdir = self.dirs[node.name]
        env = tool_env(workdir)
        check_stand_ins(node, env)
        env.update(preload(write_config(workdir, node, peer, kernel_extra)))
        self.relay_env[name] = env
        return node.start(workdir, name, [path], env=env)

    # What the boards saw.

    def board_beats(self):
        """The control board's heartbeats: (time in s, seq, drone_connected)."""
        return [(int(t) / 1e6, int(seq), int(dc)) for t, seq, dc in HEARTBEAT_LINE.findall(self.board.log())]

    def fc_beats(self):
        """The flight controller's heartbeats: dicts of their fields, with "t" in seconds."""
        return [dict(t=int(m[0]) / 1e6, **dict(zip(HEARTBEAT_FIELDS, map(int, m[1:]))))
                for m in HEARTBEAT.findall(self.fc.log())]

    def link_state(self):
        """(drone_connected, gs_connected) of the latest heartbeats, None before the first."""
        board, fc = self.board_beats(), self.fc_beats()
        return (board[-1][2] if board else None, fc[-1]["gs_connected"] if fc else None)

    def wait_state(self, board_side, fc_side, timeout, since=0.0):
        def reached():
            board = [b for b in self.board_beats() if b[0] >= since]
            fc = [b for b in self.fc_beats() if b["t"] >= since]
            return board and fc and board[-1][2] == board_side and fc[-1]["gs_connected"] == fc_side
        wait_for(reached, timeout=timeout,
                 what="heartbeats with drone_connected=%d and gs_connected=%d" % (board_side, fc_side))

    def kick(self):
        """One frame from the flight controller for the ground relay: the
        ground relay learns the drone's address from it, and from then on
        the application's polls travel both ways."""
        self.fc.command("frames dst=%d size=24 count=1 interval_ms=0" % GROUND_RELAY)

    def wait_up(self, timeout=15):
        """Both relays report the link up: a board heartbeat with
        drone_connected=1 and an FC heartbeat with gs_connected=1."""
        deadline = time.monotonic() + timeout
        while self.link_state() != (1, 1):
            if time.monotonic() > deadline:
                raise Failure("the link did not come up within %d s: state %s" % (timeout, self.link_state()))
            self.kick()
            time.sleep(1.0)

    # Driving it.

    def cut(self):
        cut(self.drone)

    def restore(self):
        restore(self.drone)

    def bus(self, node_name):
        return {"rc": self.bus_rc, "drone": self.bus_drone}[node_name]

    def kill_bus(self, node_name):
        self.bus(node_name).ubusd.kill()

    def start_bus(self, node_name):
        self.bus(node_name).start_daemon()

    def ubus(self, node_name, *args):
        """Runs the bus CLI in the node: (exit code, stdout, stderr)."""
        node = {"rc": self.rc, "drone": self.drone}[node_name]
        return node.run([UBUS, *args])

    def app_send(self, payload, type_=0):
        self.app_stand_in.send(zrcg(payload, type_))

    def app_receive(self, timeout, count=None):
        """[(type, payload)] the stand-in received since the last call, other
        than the relay's heartbeats; returns after timeout seconds or once
        count have arrived."""
        return self.app_stand_in.take(timeout, count)

    def app_heartbeats(self):
        """Arrival times of the relay's heartbeats at the application."""
        with self.app_stand_in.lock:
            return list(self.app_stand_in.heartbeats)

    def kernel_log(self, node_name):
        """What the WiFi driver stand-in of the node's relay logged."""
        node = {"rc": self.rc, "drone": self.drone}[node_name]
        return kernel_log(self.dirs[node_name], node)

    def log_lines(self, node_name, text):
        """How many lines of the node's system log end in text."""
        log = {"rc": self.syslog_rc, "drone": self.syslog_drone}[node_name]
        pattern = re.compile(r".* %s$" % re.escape(text))
        return sum(1 for line in log.text().splitlines() if pattern.fullmatch(line))

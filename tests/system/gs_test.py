"""System tests of the ground relay zrlink_gs in the rc node, with its own
/dev/log collector, bus daemon with the platform stand-ins, and the
simulated control board on /dev/ttyATH0. The test itself plays the drone
relay (UDP 192.168.40.210:8888 in the drone node), the application (UDP
127.0.0.1:9000 in the rc node) and the camera host's datagram port
(192.168.40.10:8888 in the camera node); short frames for the WiFi driver
arrive on a netlink receiver in the drone node."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from air_test import MESSAGE, PROBE, preload, write_config  # noqa: E402
from board_test import counter, frame, parse  # noqa: E402
from harness import BUILD, check, main, wait_for  # noqa: E402
from nodes import Air  # noqa: E402
from relay_node import (NodeBoard, NodeBus, SystemLog, check_stand_ins, read_text, tool_env,  # noqa: E402
                        tool_log_path)

GS = os.path.join(BUILD, "gs", "zrlink_gs")
RC_ADDR, DRONE_ADDR, CAMERA_ADDR, OTHER_ADDR = "192.168.40.100", "192.168.40.210", "192.168.40.10", "192.168.40.99"
LINK_PORT, APP_PORT, TAKEOVER_PORT = 8888, 9000, 40000
RELAY = (RC_ADDR, LINK_PORT)
# Device numbers on the link.
CAMERA, APP, BOARD, DRONE_RELAY, GROUND_RELAY = 3, 7, 13, 14, 16
BOARD_VERSION = 258
LOST = "gs_main_loop: Connection from drone is lost!"
KEEPALIVE_S = 0.4
HEARTBEAT_LINE = re.compile(r"^(\d+) rx frame len=21 type=0 src=16 dst=13 seq=(\d+) heartbeat "
                            r"flags=0x[0-9a-f]{2} drone_connected=(\d)", re.M)
BOARD_FRAME = re.compile(r"^\d+ rx frame len=\d+ type=(\d+) src=(\d+) dst=(\d+) seq=\d+ group=0x([0-9a-f]{2}) ",
                         re.M)


def tagged(tag, src=DRONE_RELAY, dst=BOARD, type_=0, msgid=1, extra=b""):
    """A frame whose group byte tells the test which one it is."""
    return frame(bytes([tag, msgid, 0, 0]) + extra, type_=type_, src=src, dst=dst)


KEEPALIVE = tagged(0x00, dst=GROUND_RELAY)


def zrcg(payload, type_=0):
    n = 5 + len(payload)
    head = bytes([0xAE]) + ((n << 4) | 1).to_bytes(2, "little") + bytes([type_])
    return head + bytes([sum(head) & 0xFF]) + payload


def unwrap(message):
    """The type and payload of one zrcg message, checked whole."""
    n = int.from_bytes(message[1:3], "little") >> 4
    check(len(message) >= 5 and message[0] == 0xAE and message[1] & 0x0F == 1 and
          message[4] == sum(message[:4]) & 0xFF and n == len(message),
          "not one whole zrcg message: %s" % message.hex())
    return message[3], message[5:]


def receive(sock, timeout):
    """The datagrams that arrive within timeout seconds: (bytes, sender)."""
    got, deadline = [], time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return got
        got.append(sock.recvfrom(65536))


def receive_one(sock, what, timeout=3.0):
    ready = select.select([sock], [], [], timeout)[0]
    check(ready, "nothing arrived: " + what)
    return sock.recvfrom(65536)


class Keepalive(threading.Thread):
    """Plays the drone relay's steady traffic, from whichever socket the test
    sets, so that the link stays up while a case looks at something else."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.stopped = threading.Event()
        self.start()

    def run(self):
        while not self.stopped.wait(KEEPALIVE_S):
            self.sock.sendto(KEEPALIVE, RELAY)

    def stop(self):
        self.stopped.set()
        self.join()


class GroundRelay:
    """zrlink_gs in the rc node with everything around it."""

    def __init__(self, workdir, silent=False, netlink_receiver=False, private_tmp=False, camera_host=None):
        air = Air()
        self.rc, self.drone, self.camera = air.add("rc"), air.add("drone"), air.add("camera")
        self.rc.private_dev(workdir)
        if private_tmp:
            self.rc.private_tmp(workdir)
        self.syslog = SystemLog(self.rc, workdir)
        self.board = NodeBoard(self.rc, workdir, version=BOARD_VERSION)
        if silent:
            self.board.command("silent on")
        self.bus = NodeBus(self.rc, workdir)
        self.peer = self.udp(self.drone, DRONE_ADDR, LINK_PORT)
        # The camera host's datagram port, unless camera_host(node, workdir)
        # starts a camera host process of its own in the camera node.
        if camera_host is None:
            self.camera_host = self.udp(self.camera, CAMERA_ADDR, LINK_PORT)
        else:
            self.camera_host = camera_host(self.camera, workdir)
        self.app = self.udp(self.rc, "127.0.0.1", APP_PORT)
        if netlink_receiver:
            self.receiver = self.drone.start(workdir, "netlink", [PROBE, "recv", "100", "recvfrom"],
                                             env=preload(write_config(workdir, self.drone, self.rc)))
            wait_for(lambda: "ready\n" in self.receiver.out(), what="the netlink registration")
        self.tools_log = tool_log_path(workdir)
        env = tool_env(workdir)
        check_stand_ins(self.rc, env)
        env.update(preload(write_config(workdir, self.rc, self.drone)))
        self.proc = self.rc.start(workdir, "zrlink_gs", [GS], env=env)
        self.keepalive = None
        self.app_addr = None

    @staticmethod
    def udp(node, address, port):
        sock = node.socket()
        sock.bind((address, port))
        return sock

    # What the relay's surroundings saw.

    def platform_calls(self, text):
        return self.bus.log().count(text)

    def set_peer_calls(self, connected):
        return self.platform_calls('netd set_peer {"peer_connected":%d}' % connected)

    def heartbeats(self):
        """Board heartbeats: (time in s, seq, drone_connected)."""
        return [(int(t) / 1e6, int(seq), int(dc)) for t, seq, dc in HEARTBEAT_LINE.findall(self.board.log())]

    def board_frames(self):
        """Frames other than heartbeats the board received: (type, src, dst, group)."""
        return [(int(t), int(s), int(d), int(g, 16)) for t, s, d, g in BOARD_FRAME.findall(self.board.log())]

    def board_groups(self):
        """The group bytes of the frames that reached the board from elsewhere."""
        return [g for _, src, _, g in self.board_frames() if src != GROUND_RELAY]

    def tool_calls(self, line):
        return read_text(self.tools_log).splitlines().count(line)

    def log_lines(self, text, priority="err"):
        """How often the relay logged text at priority, whatever the facility."""
        line = re.compile(r"[a-z0-9-]+\.%s zrlink_gs: %s" % (priority, re.escape(text)))
        return sum(1 for l in self.syslog.text().splitlines() if line.fullmatch(l))

    # Driving it.

    def wait_version_report(self):
        wait_for(lambda: self.platform_calls('fwupd.firmware report_rcver {"rcver":%d}' % BOARD_VERSION),
                 what="the version report")

    def next_heartbeat(self):
        """Waits for a fresh board heartbeat: later actions then fall at a
        known phase of the heartbeat cadence."""
        n = len(self.heartbeats())
        wait_for(lambda: len(self.heartbeats()) > n, what="a board heartbeat")

    def between_heartbeats(self):
        """Waits for a moment well clear of the periodic board heartbeats: a
        frame for the board written while a heartbeat is being written is
        dropped (the writers only try the lock)."""
        self.next_heartbeat()
        time.sleep(0.15)

    def wait_connected(self, connected):
        wait_for(lambda: self.heartbeats() and self.heartbeats()[-1][2] == connected,
                 timeout=6, what="a board heartbeat with drone_connected=%d" % connected)

    def bring_up(self):
        """Opens the link from the drone side and keeps it open."""
        self.wait_version_report()
        self.peer.sendto(KEEPALIVE, RELAY)
        self.wait_connected(1)
        self.keepalive = Keepalive(self.peer)

    def learn_app_port(self):
        """The application answers to the port of the relay's heartbeats."""
        _, self.app_addr = receive_one(self.app, "an application heartbeat")
        check(self.app_addr[0] == "127.0.0.1", "heartbeat from %s" % (self.app_addr,))

    def app_frames(self, timeout):
        """The frames of the application messages other than heartbeats, one
        list per datagram."""
        out = []
        for data, _ in receive(self.app, timeout):
            type_, payload = unwrap(data)
            check(type_ == 0, "application message of type %d" % type_)
            if payload[4] == GROUND_RELAY and payload[16:18] == b"\x0e\x05":
                continue
            out.append(parse(payload))
        return out


def check_extra_heartbeat(relay, connected):
    """The board heartbeat that first shows the new link state is sent at
    once, between two periodic ones (which come every 0.5 s)."""
    beats = relay.heartbeats()
    i = next(i for i, b in enumerate(beats) if i > 0 and b[2] == connected and beats[i - 1][2] != connected)
    wait_for(lambda: len(relay.heartbeats()) > i + 1, what="the heartbeat after the change")
    beats = relay.heartbeats()
    span = beats[i + 1][0] - beats[i - 1][0]
    check(span < 0.75, "no heartbeat sent at once for drone_connected=%d: heartbeats at %s" % (
        connected, [round(t - beats[i - 1][0], 3) for t, _, _ in beats[i - 1:i + 2]]))
    return beats[i][0]


def case_version(workdir):
    relay = GroundRelay(workdir, silent=True)
    # Sent once the relay's drone socket exists, so that it waits there.
    wait_for(lambda: " tx version silent " in relay.board.log(), what="the first version query")
    relay.peer.sendto(tagged(0x21), RELAY)
    time.sleep(2.5)
    log = relay.board.log()
    queries = log.count(" tx version silent ")
    check(2 <= queries <= 4, "%d version queries within 2.5 s of the first, want one a second:\n%s" % (
        queries, log))
    check(relay.board_groups() == [], "a frame from the drone was forwarded before the version came")
    check(relay.set_peer_calls(1) == 0 and all(dc == 0 for _, _, dc in relay.heartbeats()),
          "the link came up before the version came")

    relay.board.command("silent off")
    relay.wait_version_report()
    relay.wait_connected(1)
    relay.between_heartbeats()
    relay.peer.sendto(tagged(0x22), RELAY)
    wait_for(lambda: 0x22 in relay.board_groups(), what="the drone's frame on the board")
    queries = relay.board.log().count(" tx version ")
    time.sleep(1.5)
    check(relay.board.log().count(" tx version ") == queries, "version queries go on after the answer")
    check(relay.platform_calls("fwupd.firmware report_rcver") == 1, "version reported more than once")


def case_link(workdir):
    relay = GroundRelay(workdir)
    relay.wait_version_report()
    # After its last query the relay sleeps a second before it reads the link.
    time.sleep(1.1)
    relay.between_heartbeats()
    relay.peer.sendto(tagged(0x21), RELAY)
    relay.wait_connected(1)
    check_extra_heartbeat(relay, 1)
    wait_for(lambda: relay.set_peer_calls(1) == 1, what="set_peer 1")
    wait_for(lambda: relay.board_groups() == [0x21], what="the first frame on the board")
    relay.keepalive = Keepalive(relay.peer)

    # The drone relay changes its source port: replies follow it.
    moved = relay.udp(relay.drone, DRONE_ADDR, TAKEOVER_PORT)
    relay.keepalive.sock = moved
    relay.between_heartbeats()
    moved.sendto(tagged(0x22), RELAY)
    wait_for(lambda: relay.board_groups() == [0x21, 0x22], what="the frame from the new port")
    relay.board.command("frames dst=8 size=40 count=1 interval_ms=0")
    data, _ = receive_one(moved, "the board's frame at the new port")
    check([(k, f[5]) for k, f in parse(data)] == [("frame", 8)], "at the new port: %s" % data.hex())

    # Another address of the drone's network is served, but replies stay.
    relay.drone.add_address(OTHER_ADDR)
    other = relay.udp(relay.drone, OTHER_ADDR, LINK_PORT)
    relay.between_heartbeats()
    other.sendto(tagged(0x23), RELAY)
    wait_for(lambda: relay.board_groups() == [0x21, 0x22, 0x23], what="the frame from another address")
    relay.board.command("frames dst=8 size=40 count=1 interval_ms=0")
    data, _ = receive_one(moved, "the board's frame after the other address")
    check(parse(data)[0][1][5] == 8, "after the other address: %s" % data.hex())
    check(receive(other, 0.3) == [] and receive(relay.peer, 0) == [], "replies left the drone relay's address")
    check(relay.set_peer_calls(1) == 1 and relay.set_peer_calls(0) == 0, "the link went down meanwhile")


def case_routing(workdir):
    relay = GroundRelay(workdir, netlink_receiver=True)
    relay.bring_up()
    relay.learn_app_port()
    board_to_drone(relay)
    drone_to_others(relay)
    app_to_others(relay)


def frames_at_drone(relay, count, timeout=3.0):
    """The frames the drone receives until count have come, from as many
    datagrams as they take."""
    got, deadline = [], time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        for data, _ in receive(relay.peer, min(0.2, max(0.0, deadline - time.monotonic()))):
            got.extend(parse(data))
    return got


def board_to_drone(relay):
    # Frames without a pause between them: all arrive, in their order, each
    # datagram carrying those whole at one wake-up of the reader.
    relay.board.command("burst dst=8 size=40 count=3")
    got = frames_at_drone(relay, 3)
    counters = [counter(k, f) for k, f in got]
    check([(k, f[5]) for k, f in got] == [("frame", 8)] * 3 and counters == sorted(counters),
          "burst for 8 arrived as %s, counters %s" % ([(k, f[5]) for k, f in got], counters))

    # At the line's rate, long and short frames: nothing lost or reordered.
    last = counters[-1]
    for size, count in ((24, 100), (316, 40), (1023, 8)):
        relay.board.command("frames dst=8 size=%d count=%d interval_ms=0" % (size, count))
        got = frames_at_drone(relay, count)
        counters = [counter(k, f) for k, f in got]
        check(all(k == "frame" and f[5] == 8 and len(f) == size for k, f in got) and
              counters == list(range(last + 1, last + 1 + count)),
              "%d frames of %d bytes: counters %s" % (count, size, counters))
        last = counters[-1]

    relay.board.command("frames dst=3 size=40 count=1 interval_ms=0")
    data, _ = receive_one(relay.camera_host, "the board's frame for the camera")
    check([(k, f[5]) for k, f in parse(data)] == [("frame", CAMERA)], "at the camera: %s" % data.hex())

    for dst in (7, 20):
        relay.board.command("frames dst=%d size=40 count=1 interval_ms=0" % dst)
        messages = relay.app_frames(0.5)
        check([[(k, f[4], f[5]) for k, f in m] for m in messages] == [[("frame", BOARD, dst)]],
              "board frame for %d at the application: %s" % (dst, messages))

    # Unknown destinations are dropped: only the next frame for 8 arrives.
    relay.board.command("frames dst=22 size=40 count=1 interval_ms=0")
    relay.board.command("frames dst=8 size=40 count=1 interval_ms=0")
    data, _ = receive_one(relay.peer, "the board's frame after one for 22")
    check([(k, f[5]) for k, f in parse(data)] == [("frame", 8)], "after 22: %s" % data.hex())
    check(receive(relay.camera_host, 0) == [] and relay.app_frames(0) == [], "the frame for 22 went somewhere")

    # Short frames of kind 2 go to the WiFi driver, to the drone's netlink
    # socket; other kinds are dropped.
    for line in ("short kind=2 size=12 count=2 interval_ms=0", "short kind=5 size=12 count=1 interval_ms=0",
                 "short kind=2 size=12 count=1 interval_ms=0"):
        relay.board.command(line)

    def kinds():
        return [data[14:16] for _, _, _, data in MESSAGE.findall(relay.receiver.out())]
    wait_for(lambda: len(kinds()) >= 3, what="three short frames at the drone's netlink socket")
    time.sleep(0.2)
    check(kinds() == ["02"] * 3, "short frames at the drone: %s" % kinds())


def drone_to_others(relay):
    batch = [
        tagged(0x31),                                   # board
        tagged(0x32, dst=APP),                          # application
        tagged(0x33, dst=APP),                          # application, as a message of its own
        tagged(0x34, src=CAMERA, dst=8),                # camera's own traffic: board
        tagged(0x35, dst=GROUND_RELAY),                 # nowhere
        tagged(0x36, dst=DRONE_RELAY),                  # nowhere
        tagged(0x37, src=CAMERA, dst=APP),              # board and application
        tagged(0x38, src=CAMERA, dst=8, type_=1),       # nowhere: not type 0
    ]
    relay.between_heartbeats()
    relay.peer.sendto(b"".join(batch), RELAY)
    relay.peer.sendto(tagged(0x39), RELAY)
    wait_for(lambda: 0x39 in relay.board_groups(), what="the drone's frames on the board")
    check(relay.board_groups()[-4:] == [0x31, 0x34, 0x37, 0x39], "board got %s" % relay.board_frames())
    messages = relay.app_frames(0.5)
    check([[f[16] for _, f in m] for m in messages] == [[0x32], [0x33], [0x37]],
          "application got %s" % [[f.hex() for _, f in m] for m in messages])


def app_to_others(relay):
    def send(*frames):
        relay.app.sendto(zrcg(b"".join(frames)), relay.app_addr)

    relay.between_heartbeats()
    send(tagged(0x41, src=APP))
    wait_for(lambda: relay.board_groups()[-1:] == [0x41], what="the application's frame on the board")

    pair = [tagged(0x42, src=APP, dst=8), tagged(0x43, src=APP, dst=8)]
    send(*pair)
    data, _ = receive_one(relay.peer, "the application's frames for 8")
    check(data == b"".join(pair), "at the drone: %s" % data.hex())

    send(frame(bytes([0x10, 0xB1, 0, 0, 1]), type_=1, src=APP, dst=GROUND_RELAY, seq=0x0102))
    messages = relay.app_frames(1.0)
    check(len(messages) == 1 and len(messages[0]) == 1, "answers to the version query: %s" % messages)
    kind, answer = messages[0][0]
    check(kind == "frame" and len(answer) == 53, "version answer %s" % answer.hex())
    check((answer[3], answer[4], answer[5], answer[8:10]) == (2, GROUND_RELAY, APP, b"\x02\x01"),
          "version answer header %s" % answer[:16].hex())
    check(answer[16 + 8:16 + 12] == bytes.fromhex("d907d907") and answer[16 + 28:] == b"R09_RTM_B",
          "version answer payload %s" % answer[16:].hex())


def case_silence(workdir):
    relay = GroundRelay(workdir)
    relay.wait_version_report()
    garbage = b"no frame in here" * 4
    for _ in range(5):
        relay.peer.sendto(garbage, RELAY)
        time.sleep(0.2)
    relay.next_heartbeat()
    check(relay.set_peer_calls(1) == 0 and all(dc == 0 for _, _, dc in relay.heartbeats()),
          "garbage brought the link up")

    relay.peer.sendto(KEEPALIVE, RELAY)
    relay.wait_connected(1)
    end = time.monotonic() + 4
    while time.monotonic() < end:
        relay.peer.sendto(garbage, RELAY)
        time.sleep(0.2)
    # The last datagram falls between two periodic heartbeats, so the one
    # the loss sends stands apart.
    relay.next_heartbeat()
    time.sleep(0.25)
    relay.peer.sendto(garbage, RELAY)
    last = time.monotonic()
    check(LOST not in relay.syslog.text(), "link lost while garbage kept arriving")

    wait_for(lambda: relay.log_lines(LOST) == 1, timeout=6, what="the loss message")
    relay.wait_connected(0)
    lost_at = check_extra_heartbeat(relay, 0)
    check(lost_at - last >= 1.9, "link lost %.2f s after the last datagram" % (lost_at - last))
    wait_for(lambda: relay.set_peer_calls(0) == 1, what="set_peer 0")
    time.sleep(2.5)
    check(relay.log_lines(LOST) == 1 and relay.set_peer_calls(0) == 1,
          "further silence repeated the loss:\n" + relay.syslog.text())
    check(relay.proc.err().count("zrlink_gs: " + LOST + "\n") == 1, "loss message on stderr:\n" + relay.proc.err())


def case_txpower(workdir):
    relay = GroundRelay(workdir)
    relay.bring_up()
    steps = [
        # src, dst, payload byte 5, iwconfig calls so far
        (2, GROUND_RELAY, 0x01, 1),
        (2, GROUND_RELAY, 0x01, 1),    # unchanged: nothing
        (2, DRONE_RELAY, 0x01, 1),
        (8, GROUND_RELAY, 0x00, 1),    # another sender: not the trigger
        (2, BOARD, 0x00, 1),           # another destination: not the trigger
        (2, GROUND_RELAY, 0x01, 1),    # so the trigger is still set
        (2, DRONE_RELAY, 0xFE, 1),     # bit 0 clear: the trigger falls, nothing runs
        (2, GROUND_RELAY, 0x03, 2),    # and the next rise runs it again
    ]
    for i, (src, dst, byte5, calls) in enumerate(steps):
        marker = 0x50 + i
        trigger = frame(bytes([0x0C, 0x23, 0, 0, 0, byte5]), src=src, dst=dst)
        relay.between_heartbeats()
        relay.peer.sendto(trigger + tagged(marker), RELAY)
        wait_for(lambda: marker in relay.board_groups(), what="step %d's marker" % i)
        check(relay.tool_calls("iwconfig ath0 txpower 27") == calls,
              "step %d: %s" % (i, read_text(relay.tools_log)))
    check(relay.proc.out().count("group 0xc msgid 0x23 set ath0 txpower 27 \n") == 2,
          "printed:\n" + relay.proc.out())


def case_heartbeat(workdir):
    relay = GroundRelay(workdir)
    wait_for(lambda: "RC-RELAY SW version 2009B \n" in relay.proc.out(), what="the start-up line")
    wait_for(lambda: relay.log_lines("main: SW version 2009 ") == 1,
             what="the start-up log line")
    check("zrlink_gs: main: SW version 2009 \n" in relay.proc.err(), "start-up log line not on stderr")

    receive_one(relay.app, "the first application heartbeat")
    start = time.monotonic()
    beats = receive(relay.app, 3.0)
    seqs = []
    for data, _ in beats:
        check(len(data) == 27, "application heartbeat of %d bytes" % len(data))
        type_, payload = unwrap(data)
        (kind, f), = parse(payload)
        check(type_ == 0 and kind == "frame" and (f[3], f[4], f[5]) == (0, GROUND_RELAY, APP) and
              f[16:20] == b"\x0e\x05\x00\x00", "application heartbeat %s" % data.hex())
        check(f[20:22] == b"\x00\x10", "status word %s with nothing connected" % f[20:22].hex())
        seqs.append(int.from_bytes(f[8:10], "little"))
    check(2 <= len(seqs) <= 4 and seqs == list(range(seqs[0], seqs[0] + len(seqs))),
          "application heartbeats in 3 s: seq %s" % seqs)
    board = [(seq, dc) for t, seq, dc in relay.heartbeats() if start <= t < start + 3.0]
    check(4 <= len(board) <= 8 and [s for s, _ in board] == list(range(board[0][0], board[0][0] + len(board)))
          and all(dc == 0 for _, dc in board), "board heartbeats in 3 s: %s" % board)


CASES = {
    "version": case_version,
    "link": case_link,
    "routing": case_routing,
    "silence": case_silence,
    "txpower": case_txpower,
    "heartbeat": case_heartbeat,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

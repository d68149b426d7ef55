"""System tests of the ground relay's camera link: zrlink_gs in the rc node
as in gs_test.py, with the simulated camera host (sim/camera/camera_sim.py)
in the camera node. The test plays the drone relay, whose link the camera
link depends on, and the application."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import errno  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from gs_test import APP, GroundRelay, Keepalive, tagged, unwrap, zrcg  # noqa: E402
from harness import SOURCE, check, main, wait_for  # noqa: E402
from relay_node import NodeCamera  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "sim", "camera"))
from camera_sim import message  # noqa: E402

PEER_SHUTDOWN = "socket_read_len: peer shutdown connection."
PEER_RESET = "socket_read_len: peer disconnected. recvfrom failed: %s %d" % (
    os.strerror(errno.ECONNRESET), errno.ECONNRESET)
CAMERA_BIT, DRONE_BIT = 1 << 2, 1 << 0
TX_LINE = re.compile(r"^\d+ tx conn=(\d+) type=(\d+) len=(\d+) counter=(\d+) ", re.M)
RX_LINE = re.compile(r"^\d+ rx conn=(\d+) type=(\d+) len=(\d+) counter=(\w+) pattern=(\w+)$", re.M)
UDP_LINE = re.compile(r"^\d+ udp (n=\d+|frame len=\d+ type=\d+ src=(\d+) dst=(\d+) seq=\d+ group=0x([0-9a-f]{2}) "
                      r"msgid=\S+ crc=(\w+))", re.M)


class App:
    """The application: every datagram from the relay is kept, in order."""

    def __init__(self, sock):
        self.sock = sock
        self.got = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            self.got.append(self.sock.recvfrom(65536))

    def send(self, data):
        wait_for(lambda: self.got, what="the relay's first application heartbeat")
        self.sock.sendto(data, self.got[0][1])

    def camera_messages(self):
        """The datagrams other than type 0, each checked to be one whole message."""
        out = []
        for data, _ in list(self.got):
            if unwrap(data)[0] != 0:
                out.append(data)
        return out

    def status_words(self):
        words = []
        for data, _ in list(self.got):
            type_, f = unwrap(data)
            if type_ == 0 and len(f) == 22 and f[4] == 16 and f[16:18] == b"\x0e\x05":
                words.append(int.from_bytes(f[20:22], "little"))
        return words

    def wait_status(self, bits, want):
        """Waits for a fresh heartbeat whose status word has bits as want."""
        n = len(self.status_words())
        wait_for(lambda: [w for w in self.status_words()[n:] if w & bits == want], timeout=5,
                 what="a heartbeat with status bits 0x%x = 0x%x after %s" % (bits, want, self.status_words()))


class Camera:
    """What the camera host's log shows."""

    def __init__(self, sim):
        self.sim = sim

    def command(self, line):
        self.sim.command(line)

    def accepts(self):
        return self.sim.log().count(" accept conn=")

    def wait_accept(self, conn):
        wait_for(lambda: self.accepts() >= conn, timeout=5, what="the relay's connection %d" % conn)

    def wait_closed(self, conn):
        pattern = re.compile(r"^\d+ (closed|reset) conn=%d " % conn, re.M)
        wait_for(lambda: pattern.search(self.sim.log()), what="the end of connection %d" % conn)

    def sent(self):
        """The messages sent: (conn, bytes)."""
        return [(int(c), message(int(t), int(n), int(k))) for c, t, n, k in TX_LINE.findall(self.sim.log())]

    def received(self):
        return [(int(c), int(t), int(n), k, p) for c, t, n, k, p in RX_LINE.findall(self.sim.log())]

    def datagrams(self):
        """The frames of each datagram: [(src, dst, group, crc)]."""
        out = []
        for head, src, dst, group, crc in UDP_LINE.findall(self.sim.log()):
            if head.startswith("n="):
                out.append([])
            else:
                out[-1].append((int(src), int(dst), int(group, 16), crc))
        return out


def start(workdir):
    relay = GroundRelay(workdir, camera_host=NodeCamera)
    return relay, Camera(relay.camera_host), App(relay.app)


def send_and_expect(camera, app, lines, delivered):
    """Has the camera send a message for each line and checks that the
    application receives the messages of the lines numbered in delivered,
    each whole in a datagram of its own, in order, and nothing else."""
    before, sent_before = len(app.camera_messages()), len(camera.sent())
    for line in lines:
        camera.command(line)
    wait_for(lambda: len(camera.sent()) >= sent_before + len(lines), what="the camera's messages " + str(lines))
    wait_for(lambda: len(app.camera_messages()) >= before + len(delivered),
             what="the camera's messages after " + lines[0])
    time.sleep(0.2)
    sent = camera.sent()[sent_before:]
    want = [sent[i][1] for i in delivered]
    got = app.camera_messages()[before:]
    check(got == want, "after %s the application got %s, want %s" % (
        lines, [m.hex() for m in got], [m.hex() for m in want]))
    return sent[-1][0]


def send_and_check(camera, app, lines):
    """The same, for lines of which only the last message is to arrive."""
    return send_and_expect(camera, app, lines, [len(lines) - 1])


def check_datagrams(relay, camera, app, tag):
    """Board frames for 3 and the application's frames for 3, 4 and 10 each
    reach the camera's datagram port as a datagram of their own."""
    before = len(camera.datagrams())
    relay.board.command("frames dst=3 size=40 count=1 interval_ms=0")
    wait_for(lambda: len(camera.datagrams()) > before, what="the board's frame for 3")
    app.send(zrcg(b"".join(tagged(tag + i, src=APP, dst=dst) for i, dst in enumerate((3, 4, 10)))))
    wait_for(lambda: len(camera.datagrams()) >= before + 4, what="the application's frames for 3, 4, 10")
    time.sleep(0.2)
    check(camera.datagrams()[before:] == [[(13, 3, 1, "ok")], [(APP, 3, tag, "ok")], [(APP, 4, tag + 1, "ok")],
                                          [(APP, 10, tag + 2, "ok")]],
          "datagrams at the camera: %s" % camera.datagrams()[before:])


def case_link_down(workdir):
    relay, camera, app = start(workdir)
    relay.wait_version_report()
    # Every connection lasts until its first read: then the relay finds the
    # drone link down, drops it and connects again.
    for conn in (1, 2, 3):
        camera.wait_accept(conn)
        camera.command("send type=5 size=30")
        camera.wait_closed(conn)
    # So does the first send, of the application's message for the camera.
    camera.wait_accept(4)
    app.send(message(5, 40, 1000))
    camera.wait_closed(4)
    camera.wait_accept(5)
    check_datagrams(relay, camera, app, 0x61)
    time.sleep(0.3)
    check(app.camera_messages() == [], "camera messages reached the application: %s" % app.camera_messages())
    check(camera.received() == [], "the application's message reached the camera: %s" % camera.received())
    check(all(w & DRONE_BIT == 0 for w in app.status_words()), "drone link up: %s" % app.status_words())


# Streams with bytes the relay skips, each ending in a valid message: which
# of their messages arrive. A bad byte costs only itself, so the message
# right behind a damaged one still lines up.
SKIPPED = [
    (["send type=5 size=30 sum=bad"], []),
    (["send type=5 size=5"], [0]),                   # no body, still a whole message
    (["send type=5 size=1055"], []),                 # beyond the longest accepted
    (["send type=5 size=2000"], []),
    (["send type=5 size=30 sum=bad", "send type=5 size=2000", "send type=5 size=5"], [2]),
    (["send type=5 size=32 sum=bad", "send type=5 size=40", "send type=5 size=8 sum=bad"], [1]),
    # Pauses beyond the receive timeout inside a message cost nothing.
    (["split type=5 size=60 at=5 gap_ms=2500"], [0]),
    (["split type=5 size=60 at=3,31 gap_ms=1200"], [0]),
]


def case_messages(workdir):
    relay, camera, app = start(workdir)
    relay.bring_up()
    camera.wait_accept(1)
    for type_, size in ((1, 6), (5, 30), (0x80, 300), (0xFF, 1052)):
        send_and_check(camera, app, ["send type=%d size=%d" % (type_, size)])
    # Several messages in a row: one datagram each, in order.
    before = len(app.camera_messages())
    camera.command("send type=5 size=50 count=5")
    wait_for(lambda: len(app.camera_messages()) >= before + 5, what="five messages in a row")
    check(app.camera_messages()[before:] == [m for _, m in camera.sent()[-5:]],
          "five in a row: %s" % [m.hex() for m in app.camera_messages()[before:]])

    for lines, delivered in SKIPPED:
        send_and_expect(camera, app, lines + ["send type=5 size=40"], delivered + [len(lines)])
    # A message split across writes, with pauses below the receive timeout.
    send_and_check(camera, app, ["split type=5 size=60 at=3,31 gap_ms=300"])
    check(camera.accepts() == 1 and relay.log_lines(PEER_SHUTDOWN) == 0, "the link was lost on the way")

    # The application's camera messages reach the camera whole; its echo
    # comes back the same way.
    camera.command("echo on")
    for type_, size, counter in ((5, 100, 5000), (0x20, 1000, 5001)):
        app.send(message(type_, size, counter))
        wait_for(lambda: (1, type_, size, str(counter), "ok") in camera.received(),
                 what="the application's message of type %d at the camera: %s" % (type_, camera.received()))
        wait_for(lambda: app.camera_messages()[-1:] == [message(type_, size, counter)], what="the echo")
    check_datagrams(relay, camera, app, 0x71)


def case_reconnect(workdir):
    relay, camera, app = start(workdir)
    relay.bring_up()
    camera.wait_accept(1)
    app.wait_status(CAMERA_BIT | DRONE_BIT, CAMERA_BIT | DRONE_BIT)
    for conn, (command, logged) in enumerate((("close", PEER_SHUTDOWN), ("reset", PEER_RESET)), start=2):
        camera.command(command)
        camera.wait_accept(conn)
        wait_for(lambda: relay.log_lines(logged) == 1, what="the relay's log line %r" % logged)
        check(send_and_check(camera, app, ["send type=5 size=30"]) == conn, "not sent on connection %d" % conn)

    # Without a connection the camera bit falls; the datagrams still go.
    camera.command("listen off")
    camera.command("close")
    app.wait_status(CAMERA_BIT | DRONE_BIT, DRONE_BIT)
    check_datagrams(relay, camera, app, 0x81)
    camera.command("listen on")
    camera.wait_accept(4)
    app.wait_status(CAMERA_BIT | DRONE_BIT, CAMERA_BIT | DRONE_BIT)
    send_and_check(camera, app, ["send type=5 size=30"])


def case_drone_lost(workdir):
    relay, camera, app = start(workdir)
    relay.bring_up()
    camera.wait_accept(1)
    send_and_check(camera, app, ["send type=5 size=30"])

    relay.keepalive.stop()
    relay.wait_connected(0)
    # After a message the relay reads on, so it finds the link down within
    # its receive timeout; a new connection goes at its first read.
    camera.wait_closed(1)
    camera.wait_accept(2)
    before = len(app.camera_messages())
    camera.command("send type=5 size=31")
    camera.wait_closed(2)
    camera.wait_accept(3)
    time.sleep(0.3)
    check(len(app.camera_messages()) == before, "a camera message passed while the drone link was down")

    relay.keepalive = Keepalive(relay.peer)
    relay.wait_connected(1)
    check(send_and_check(camera, app, ["send type=5 size=32"]) == 3, "not sent on the new connection")
    app.wait_status(CAMERA_BIT | DRONE_BIT, CAMERA_BIT | DRONE_BIT)


CASES = {
    "link_down": case_link_down,
    "messages": case_messages,
    "reconnect": case_reconnect,
    "drone_lost": case_drone_lost,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

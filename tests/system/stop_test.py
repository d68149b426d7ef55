"""System tests of the relays' stop: each relay in its node with its board,
traffic flowing both ways on its UART, gets SIGTERM or SIGINT. It must end
promptly with exit status 0 and one log line naming the signal, and the
board must find no frame cut on its UART: one cut in the middle of a write
shows in the board simulator's log as a partial frame whose tail never came
or as an invalid one."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from board_test import frame  # noqa: E402
from drone_test import FC, GROUND_RELAY, RELAY as DRONE_RELAY_ADDR, DroneRelay  # noqa: E402
from gs_test import BOARD, DRONE_RELAY, RELAY as GS_RELAY_ADDR, GroundRelay  # noqa: E402
from harness import check, main, wait_for  # noqa: E402

# A liveness bound for a loaded machine, not a figure: the relay needs a few
# milliseconds and waits at most for one frame being written to finish.
STOP_BOUND_S = 3.0
# Frames for the relay's UART, sent faster than the line takes them
# (92 kB/s), so that the port's queue fills and the relay often waits for
# room in the middle of its writes when the signal comes: (payload bytes,
# frames a datagram, seconds between datagrams). The ground relay writes
# each frame by itself; the drone relay writes a datagram's frames for its
# controller in batches of at most 256 bytes.
GS_STREAM = (334, 4, 0.012)
DRONE_STREAM = (104, 2, 0.002)
# The board reads what the relay wrote at the line's pace, well after the
# relay has ended; once nothing new has arrived for this long it has also
# reported any partial frame it holds.
BOARD_QUIET_S = 0.5
BOARD_DRAIN_BOUND_S = 15.0


class Stream(threading.Thread):
    """Datagrams of frames for the relay's UART, from the peer relay's
    socket, until stopped; the running counter in each payload tells the
    frames apart."""

    def __init__(self, sock, address, src, dst, shape):
        super().__init__(daemon=True)
        self.sock, self.address, self.src, self.dst = sock, address, src, dst
        self.size, self.per_datagram, self.interval = shape
        self.stopped = threading.Event()
        self.start()

    def run(self):
        n = 0
        while not self.stopped.wait(self.interval):
            frames = []
            for _ in range(self.per_datagram):
                n += 1
                payload = bytes([0x40, 1, 0, 0]) + n.to_bytes(4, "little") + bytes(self.size - 8)
                frames.append(frame(payload, src=self.src, dst=self.dst))
            try:
                self.sock.sendto(b"".join(frames), self.address)
            except OSError:
                pass  # nobody listens once the relay has stopped

    def stop(self):
        self.stopped.set()
        self.join()


def ground(workdir):
    """The ground relay with the link up, frames from the drone streaming to
    its board and the board's frames streaming to the drone."""
    relay = GroundRelay(workdir)
    relay.bring_up()
    relay.board.command("frames dst=8 size=200 count=100000 interval_ms=5", wait=False)
    stream = Stream(relay.peer, GS_RELAY_ADDR, DRONE_RELAY, BOARD, GS_STREAM)
    wait_for(lambda: relay.board_frames().count((0, DRONE_RELAY, BOARD, 0x40)) >= 20,
             what="the drone's frames on the board")
    return relay, stream, relay.board


def drone(workdir):
    """The drone relay, connected, with frames from the ground streaming to
    its flight controller and the controller's telemetry streaming back."""
    relay = DroneRelay(workdir)
    relay.wait_beat("the first heartbeat", gs_connected=0)
    stream = Stream(relay.peer, DRONE_RELAY_ADDR, GROUND_RELAY, FC, DRONE_STREAM)
    relay.wait_connected(1)
    relay.fc.command("frames dst=16 size=200 count=100000 interval_ms=5", wait=False)
    wait_for(lambda: relay.fc_frames().count((GROUND_RELAY, FC, 0x40)) >= 20,
             what="the ground's frames at the flight controller")
    return relay, stream, relay.fc


def wait_board_quiet(board):
    """Waits until the board has read everything the relay wrote: nothing
    new on its receiving side for BOARD_QUIET_S."""
    last = {"seen": None, "at": time.monotonic()}

    def quiet():
        seen = board.log().count(" rx ")
        if seen != last["seen"]:
            last["seen"], last["at"] = seen, time.monotonic()
        return time.monotonic() - last["at"] >= BOARD_QUIET_S

    wait_for(quiet, timeout=BOARD_DRAIN_BOUND_S, what="the board to read what the relay wrote")


def stop(start, signo):
    def case(workdir):
        relay, stream, board = start(workdir)
        exe = os.readlink("/proc/%d/exe" % relay.proc.proc.pid)
        check(os.path.basename(exe).startswith("zrlink_"), "the signal would go to %s" % exe)
        relay.proc.proc.send_signal(signo)
        try:
            code = relay.proc.proc.wait(timeout=STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            stream.stop()
            check(False, "still running %.1f s after %s" % (STOP_BOUND_S, signo.name))
        stream.stop()
        check(code == 0, "exit status %d after %s" % (code, signo.name))
        line = "stop_thread: %s received, stopping" % signo.name
        wait_for(lambda: relay.log_lines(line) == 1, what="the stop's log line")
        check(relay.syslog.text().count(" received, stopping") == 1, "log:\n" + relay.syslog.text())

        wait_board_quiet(board)
        log = board.log()
        # The UART writer logs a frame it gave up on, which tells its cut from one by the stop.
        writer = [l for l in relay.syslog.text().splitlines() if "frame cut after" in l]
        for fault in (" rx stalled partial frame ", " rx invalid "):
            check(fault not in log, "the board found a cut frame (the writer's own: %s):\n%s" % (
                writer, log[-3000:]))
    return case


CASES = {
    "gs_sigterm": stop(ground, signal.SIGTERM),
    "gs_sigint": stop(ground, signal.SIGINT),
    "drone_sigterm": stop(drone, signal.SIGTERM),
    "drone_sigint": stop(drone, signal.SIGINT),
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

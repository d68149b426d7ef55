"""What a relay finds on its node: a /dev of its own with a system log
collector on /dev/log and the simulated control board on /dev/ttyATH0, a /run
of its own with a bus daemon and the platform stand-ins, and a PATH with the
firmware-tool stand-ins first.

    rc.private_dev(workdir)
    log = SystemLog(rc, workdir)
    board = NodeBoard(rc, workdir)
    bus = NodeBus(rc, workdir)
    relay = rc.start(workdir, "relay", [...], env=tool_env(workdir))
"""

import os
import sys

from board_test import Board
from harness import BUILD, SOURCE, check, wait_for

LOGD = os.path.join(SOURCE, "sim", "logd", "logd.py")
TOOLS = os.path.join(SOURCE, "sim", "tools")
BUS_TOOLS = os.path.join(BUILD, "hostbus", "libubus")
BOARD_SIM = os.path.join(BUILD, "sim", "board", "board_sim")
PLATFORMD = os.path.join(BUILD, "sim", "platformd", "platformd")
CAMERA_SIM = os.path.join(SOURCE, "sim", "camera", "camera_sim.py")
FIRMWARE_TOOLS = ("iwconfig", "uci", "tx99tool", "reboot", "zrupdate")


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def tool_env(workdir):
    """The environment of a relay: the stand-ins first on PATH, then the bus
    CLI, and the stand-ins' call log and state in workdir."""
    return {
        "PATH": os.pathsep.join([TOOLS, BUS_TOOLS, os.environ.get("PATH", "")]),
        "ZR_SIM_LOG": tool_log_path(workdir),
        "ZR_SIM_STATE": os.path.join(workdir, "tools.state"),
    }


def tool_log_path(workdir):
    return os.path.join(workdir, "tools.log")


def check_stand_ins(node, env):
    """Refuses to go on unless every firmware tool the relay may run
    resolves to its stand-in inside the node."""
    code, out, err = node.run(["sh", "-c", 'for t in "$@"; do command -v "$t"; done', "sh", *FIRMWARE_TOOLS],
                              env=env)
    want = [os.path.join(TOOLS, tool) for tool in FIRMWARE_TOOLS]
    check(code == 0 and out.split() == want, "stand-ins not first on PATH: %r %r" % (out, err))


class SystemLog:
    """The node's /dev/log: every message as "facility.priority text"."""

    def __init__(self, node, workdir):
        self.path = os.path.join(workdir, node.name + ".syslog")
        self.proc = node.start(workdir, node.name + "-logd", [sys.executable, LOGD, "/dev/log", self.path])
        wait_for(lambda: "ready\n" in self.proc.out(), what="the log collector")

    def text(self):
        return read_text(self.path)


class NodeBoard(Board):
    """board_sim inside the node: its pseudo-terminal belongs to the node's
    devpts instance, and the slave is bound over the node's /dev/ttyATH0.
    Commands and the log as for Board; the test has no descriptor of its own."""

    def __init__(self, node, workdir, version=None):
        self.log_path = os.path.join(workdir, "board.log")
        self.fifo = os.path.join(workdir, "board.cmd")
        path_file = os.path.join(workdir, "board.pty")
        argv = [BOARD_SIM, "-l", self.log_path, "-c", self.fifo, "-p", path_file]
        if version is not None:
            argv += ["-v", str(version)]
        self.proc = node.start(workdir, "board_sim", argv)
        wait_for(lambda: " ready pty=" in self.log(), what="board_sim ready")
        slave = read_text(path_file).strip()
        check(slave.startswith("/dev/pts/"), "board_sim's terminal: %r" % slave)
        node.bind(slave, "/dev/ttyATH0")
        self.commands = 0



class NodeCamera(Board):
    """camera_sim.py in the camera node: the camera host's TCP and datagram
    ports. Commands and the log as for Board; the test has no descriptor of
    its own."""

    def __init__(self, node, workdir):
        self.log_path = os.path.join(workdir, "camera.log")
        self.fifo = os.path.join(workdir, "camera.cmd")
        self.proc = node.start(workdir, "camera_sim", [sys.executable, CAMERA_SIM, "-l", self.log_path,
                                                       "-c", self.fifo])
        wait_for(lambda: " ready tcp=" in self.log(), what="camera_sim ready")
        self.commands = 0


class NodeBus:
    """The node's own bus daemon at its default socket, with the platform
    daemons' stand-in logging every call it receives."""

    def __init__(self, node, workdir):
        node.private_run()
        self.node, self.workdir = node, workdir
        self.log_path = os.path.join(workdir, "platformd.log")
        self.fifo = os.path.join(workdir, "platformd.cmd")
        self.start_daemon()
        self.platformd = node.start(workdir, "platformd", [PLATFORMD, "-l", self.log_path, "-c", self.fifo])
        wait_for(lambda: "platformd ready" in self.log(), what="platformd")

    def log(self):
        return read_text(self.log_path)

    def start_daemon(self):
        """Starts the bus daemon and waits until it answers."""
        self.ubusd = self.node.start(self.workdir, "ubusd", [os.path.join(BUS_TOOLS, "ubusd")])
        ubus = os.path.join(BUS_TOOLS, "ubus")
        wait_for(lambda: self.node.run([ubus, "list"])[0] == 0, what="the bus daemon")

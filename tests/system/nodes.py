"""The simulated radio link: nodes with their own network and mount
namespaces, joined by veth pairs to the bridge "air" in the test's own
network namespace.

Each node is a named network namespace (its bind mount lives under the
test's private /run) whose interface is called ath0 as on the board, plus a
mount namespace of its own held by a sleeping process, so that a test can
give a node private mounts. Everything ends with the test's namespaces.

    air = Air()
    rc, drone = air.add("rc"), air.add("drone")
    proc = drone.start(workdir, "probe", ["air_probe", ...], env={...})
    cut(rc); restore(rc)
"""

import ctypes
import os
import shlex
import socket
import subprocess
import time

from harness import BUILD, SOURCE, Proc, check, private_run, run

BRIDGE = "air"
ADDRESSES = {
    "rc": "192.168.40.100",
    "drone": "192.168.40.210",
    "camera": "192.168.40.10",
}
PREFIX_LEN = 24


# The host's device nodes that a node's /dev shares; the rest of the host's
# /dev stays out of the node's reach.
SHARED_DEVICES = ("null", "zero", "random", "urandom", "tty")
CLONE_NEWNET = 0x40000000


def _set_net_namespace(fd):
    """Moves the calling thread into the network namespace open at fd."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


def _ip(*args):
    code, _, err = run(["ip", *args])
    check(code == 0, "ip %s: %s" % (" ".join(args), err.strip()))



def private_tmp_script(workdir, name):
    """The shell script that puts a tmpfs over /tmp in the mount namespace
    it runs in. The work directory, the source tree and the build tree stay
    where they were when they lie under /tmp (as in a checkout there): each
    is bound aside, the tmpfs goes over /tmp, and the bindings move back to
    the same paths inside it."""
    keep = []
    for path in sorted({os.path.realpath(p) for p in (workdir, SOURCE, BUILD) if p}, key=len):
        if path.startswith("/tmp/") and not any(path.startswith(k + "/") for k in keep):
            keep.append(path)
    script = ["set -e"]
    for i, path in enumerate(keep):
        script += ["a%d=$(mktemp -d /run/%s.tmp-aside.XXXXXX)" % (i, name),
                   'mount --rbind %s "$a%d"' % (shlex.quote(path), i)]
    script.append("mount -t tmpfs -o mode=1777 tmpfs /tmp")
    for i, path in enumerate(keep):
        script += ["mkdir -p %s" % shlex.quote(path), 'mount --move "$a%d" %s' % (i, shlex.quote(path)),
                   'rmdir "$a%d"' % i]
    return "\n".join(script)

class Node:
    """One machine on the air: its address, its end of the air link (the
    bridge port `port` in the test's namespace, ath0 inside, with the
    hardware address `mac`) and the process that holds its namespaces."""

    def __init__(self, name, address):
        self.name = name
        self.address = address
        self.port = "air-" + name
        _ip("netns", "add", name)
        self.mac = "02:00:c0:a8:28:%02x" % int(address.split(".")[3])
        _ip("link", "add", self.port, "type", "veth", "peer", "name", "ath0", "address", self.mac,
            "netns", name)
        _ip("link", "set", self.port, "master", BRIDGE, "up")
        # The holder owns the node's mount namespace; commands join it and
        # the network namespace with nsenter.
        self.holder = subprocess.Popen(
            ["nsenter", "--net=/run/netns/" + name, "unshare", "--mount", "--propagation",
             "private", "sleep", "infinity"], stdin=subprocess.DEVNULL)
        self._wait_for_holder()
        for argv in (["ip", "addr", "add", "%s/%d" % (address, PREFIX_LEN), "dev", "ath0"],
                     ["ip", "link", "set", "ath0", "up"],
                     ["ip", "link", "set", "lo", "up"]):
            code, _, err = self.run(argv)
            check(code == 0, "%s: %s: %s" % (name, " ".join(argv), err.strip()))

    def _wait_for_holder(self):
        # The holder is ready once it runs sleep in a mount namespace of its own.
        pid = str(self.holder.pid)
        for _ in range(500):
            try:
                if (os.readlink("/proc/%s/exe" % pid).endswith("sleep") and
                        os.readlink("/proc/%s/ns/mnt" % pid) != os.readlink("/proc/self/ns/mnt")):
                    return
            except OSError:
                pass
            check(self.holder.poll() is None, "%s: the namespace holder ended" % self.name)
            time.sleep(0.01)
        check(False, "%s: the namespace holder did not start" % self.name)

    def knows(self, other):
        """A permanent neighbour entry for other: without address resolution
        on the way, frames sent while the link is cut are lost at once
        instead of waiting in the resolution queue for the link to return."""
        argv = ["ip", "neigh", "replace", other.address, "lladdr", other.mac, "dev", "ath0",
                "nud", "permanent"]
        code, _, err = self.run(argv)
        check(code == 0, "%s: %s: %s" % (self.name, " ".join(argv), err.strip()))

    def argv(self, argv, env=None):
        """The command line that runs argv inside the node, with env added
        to the environment of that one program."""
        prefix = ["nsenter", "-t", str(self.holder.pid), "--net", "--mount", "--"]
        if env:
            prefix += ["env"] + ["%s=%s" % kv for kv in sorted(env.items())]
        return prefix + list(argv)

    def run(self, argv, env=None, timeout=30):
        """Runs a command inside the node to its end: (exit code, stdout, stderr)."""
        return run(self.argv(argv, env), timeout=timeout)

    def start(self, workdir, name, argv, env=None):
        """Starts a program inside the node; its output goes to files in workdir."""
        return Proc(workdir, name, self.argv(argv, env))

    # What a relay needs of its node beyond the network.

    def private_dev(self, workdir):
        """Gives the node a /dev of its own: a tmpfs with the shared device
        nodes bound onto empty files, a new devpts instance (pseudo-terminals
        opened in the node live there), an empty ttyATH0 to bind a terminal
        onto, all bound recursively over /dev in the node's mount namespace."""
        scratch = os.path.join(workdir, self.name + ".dev")
        os.mkdir(scratch)
        script = ["set -e", "d=%s" % scratch, 'mount -t tmpfs -o mode=755 tmpfs "$d"']
        for name in SHARED_DEVICES:
            script += ['touch "$d/%s"' % name, 'mount --bind /dev/%s "$d/%s"' % (name, name)]
        script += ['mkdir "$d/pts"',
                   'mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$d/pts"',
                   'ln -s pts/ptmx "$d/ptmx"',
                   'touch "$d/ttyATH0"',
                   'mount --rbind "$d" /dev']
        code, _, err = self.run(["sh", "-c", "\n".join(script)])
        check(code == 0, "%s: private /dev: %s" % (self.name, err.strip()))

    def private_run(self):
        """A /run of the node's own, for the bus daemon's default socket."""
        code, _, err = self.run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
        check(code == 0, "%s: private /run: %s" % (self.name, err.strip()))

    def private_tmp(self, workdir):
        """A /tmp of the node's own (a tmpfs), so that what a program of the
        node finds at a fixed path in /tmp is the test's and never the
        machine's; see private_tmp_script."""
        code, _, err = self.run(["sh", "-c", private_tmp_script(workdir, self.name)])
        check(code == 0, "%s: private /tmp: %s" % (self.name, err.strip()))

    def tmp_path(self, name):
        """The path, for the test, of the file name in the node's /tmp."""
        return "/proc/%d/root/tmp/%s" % (self.holder.pid, name)

    def bind(self, source, target):
        """Binds source over target inside the node."""
        code, _, err = self.run(["mount", "--bind", source, target])
        check(code == 0, "%s: bind %s on %s: %s" % (self.name, source, target, err.strip()))

    def add_address(self, address):
        """A further address on the node's ath0."""
        argv = ["ip", "addr", "add", "%s/%d" % (address, PREFIX_LEN), "dev", "ath0"]
        code, _, err = self.run(argv)
        check(code == 0, "%s: %s: %s" % (self.name, " ".join(argv), err.strip()))

    def socket(self, family=socket.AF_INET, type_=socket.SOCK_DGRAM):
        """A socket of the test process in the node's network namespace: the
        test talks to the programs in the node without a helper process."""
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        node = os.open("/proc/%d/ns/net" % self.holder.pid, os.O_RDONLY)
        try:
            _set_net_namespace(node)
            try:
                return socket.socket(family, type_)
            finally:
                _set_net_namespace(own)
        finally:
            os.close(node)
            os.close(own)


class Air:
    """The bridge that carries the link, in the test's own network namespace."""

    def __init__(self):
        private_run()
        _ip("link", "add", BRIDGE, "type", "bridge", "forward_delay", "0")
        _ip("link", "set", BRIDGE, "up")
        self.nodes = {}

    def add(self, name):
        """A node with the board's address for that name (rc, drone, camera)."""
        node = Node(name, ADDRESSES[name])
        for other in self.nodes.values():
            node.knows(other)
            other.knows(node)
        self.nodes[name] = node
        return node


def cut(node):
    """Takes the node off the air, as when its radio loses the peer: its own
    interface, address and routes stay, its frames are lost."""
    _ip("link", "set", node.port, "down")


def restore(node):
    _ip("link", "set", node.port, "up")

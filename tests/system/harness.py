"""Shared pieces of the system tests: the namespace check, a node's private
mounts, processes with their output in files, and waiting for conditions.

A test script runs as PID 1 of its own namespaces (tests/system/run-in-ns);
everything it starts ends with it."""

import os
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("ZR_BUILD_DIR", "")
SOURCE = os.environ.get("ZR_SOURCE_DIR", "")


class Failure(Exception):
    pass


# What the sanitizer builds print when they find something; the programs
# under test are mostly killed rather than exiting, so their exit codes
# cannot tell.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "runtime error:")
started = []


def check_no_sanitizer_report(name, text):
    for marker in SANITIZER_REPORTS:
        if marker in text:
            raise Failure("%s: sanitizer report:\n%s" % (name, text[text.index(marker):][:4000]))


def check(cond, what):
    if not cond:
        raise Failure(what)


def require_namespaces():
    """Refuse to start anything outside private PID, network and mount namespaces."""
    check(os.getpid() == 1, "not the first process of a private PID namespace")
    check(os.readlink("/proc/self/ns/mnt") != os.environ.get("ZR_HOST_MNTNS"),
          "not in a private mount namespace")
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    check([l.split(":")[1].strip() for l in links.splitlines()] == ["lo"],
          "not in a private network namespace")


def private_run():
    """A private /run, so the bus daemon's default socket is this test's own."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)


def set_path(*dirs):
    os.environ["PATH"] = os.pathsep.join([*dirs, os.environ.get("PATH", "")])


def wait_for(cond, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.02)


class Proc:
    """A started program whose standard output and error go to files."""

    def __init__(self, workdir, name, argv):
        self.name = name
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self.proc = subprocess.Popen(argv, stdout=open(self.out_path, "ab"),
                                     stderr=open(self.err_path, "ab"), stdin=subprocess.DEVNULL)
        started.append(self)

    def out(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait()


def run(argv, timeout=30):
    """Runs a command to its end: (exit code, stdout, stderr)."""
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    check_no_sanitizer_report(" ".join(argv), r.stderr)
    return r.returncode, r.stdout, r.stderr


def print_files(workdir):
    """The tail of every regular file under workdir, those of the programs
    that keep theirs in a directory per node included."""
    for top, dirs, files in os.walk(workdir):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(top, f)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, errors="replace") as fh:
                    print("---- %s ----\n%s" % (os.path.relpath(path, workdir), fh.read()[-3000:]))


def main(cases):
    """Runs the case named on the command line with a fresh work directory."""
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print("usage: %s {%s}" % (sys.argv[0], "|".join(cases)))
        return 2
    name = sys.argv[1]
    try:
        require_namespaces()
        with tempfile.TemporaryDirectory(prefix="zr-system-") as workdir:
            try:
                cases[name](workdir)
                for proc in started:
                    check_no_sanitizer_report(proc.name, proc.err())
            except Exception:
                print_files(workdir)
                raise
    except Failure as e:
        print("FAILED: %s: %s" % (name, e))
        return 1
    print("passed: " + name)
    return 0

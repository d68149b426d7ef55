"""State and call log shared by the firmware-tool stand-ins.

ZR_SIM_STATE names a file of key=value lines; ZR_SIM_LOG names a file that
gets one line per call. Both are optional.
"""
import fcntl
import os
import sys

DEFAULTS = {
    "freq": "5.745",
    "txpower": "15",
    "essid": "Drone_a1b2c3",
    "associated": "1",
    "mac": "00:11:22:33:44:55",
    "mac_readonly": "0",
}


def log_call(tool, args):
    path = os.environ.get("ZR_SIM_LOG")
    if not path:
        return
    line = " ".join([tool] + list(args)) + "\n"
    # One write on an O_APPEND descriptor keeps concurrent callers' lines whole.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


def _parse(text):
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key] = value
    return values


def _read_file(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return _parse(f.read())
    except FileNotFoundError:
        return {}


def get(key):
    path = os.environ.get("ZR_SIM_STATE")
    stored = _read_file(path) if path else {}
    return stored.get(key, DEFAULTS.get(key))


def store(key, value):
    """Set one key; without ZR_SIM_STATE the value is dropped."""
    if "\n" in key or "\n" in value or "=" in key:
        sys.stderr.write("stand-in: key or value not storable: %r\n" % key)
        return False
    path = os.environ.get("ZR_SIM_STATE")
    if not path:
        return True
    # Tools may run in parallel (several relay threads): serialise the
    # read-modify-write on a lock file and replace the state atomically.
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        values = _read_file(path)
        values[key] = value
        tmp = "%s.%d.tmp" % (path, os.getpid())
        with open(tmp, "w", encoding="utf-8", errors="surrogateescape") as f:
            for k, v in values.items():
                f.write("%s=%s\n" % (k, v))
        os.replace(tmp, path)
    return True

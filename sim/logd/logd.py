#!/usr/bin/env python3
"""Stand-in for the system log daemon of a simulated node: serves the
datagram socket that syslog() writes to and appends every message to a file
as one line, "<facility>.<priority> <message>", for example

    user.err zrlink_gs: main: ubus init failed

The header the C library puts in front of a message (the priority in angle
brackets and the time stamp) is decoded or dropped; the tag and the text are
kept byte for byte, except that newlines inside a message are written as
the two characters \\n so that each message stays on its own line.

usage: logd.py SOCKET OUTPUT
Prints "ready" once the socket is bound; runs until killed."""

import os
import re
import socket
import sys

FACILITIES = ["kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron",
              "authpriv", "ftp", "ntp", "security", "console", "solaris-cron",
              "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"]
PRIORITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]
MAX_DATAGRAM = 65536
# "<PRI>" then the optional "Mmm dd hh:mm:ss " stamp of the C library.
HEADER = re.compile(rb"<(\d{1,3})>(?:[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d )?")


def decode(data):
    """One message as its line, without the newline."""
    data = data.rstrip(b"\0").rstrip(b"\n")
    m = HEADER.match(data)
    if m and int(m.group(1)) < 8 * len(FACILITIES):
        pri = int(m.group(1))
        label = "%s.%s" % (FACILITIES[pri >> 3], PRIORITIES[pri & 7])
        data = data[m.end():]
    else:
        label = "unknown.unknown"
    text = data.decode("utf-8", "backslashreplace").replace("\n", "\\n")
    return "%s %s" % (label, text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: logd.py SOCKET OUTPUT\n")
        return 2
    path, output = argv[1], argv[2]
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)
    with open(output, "a", encoding="utf-8") as out:
        print("ready", flush=True)
        while True:
            out.write(decode(sock.recv(MAX_DATAGRAM)) + "\n")
            out.flush()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes bytes to a terminal and prints, in hex, what comes back before the
line stays quiet for QUIET seconds (at most LIMIT seconds in all).

usage: tty_query.py DEVICE HEX"""

import os
import select
import sys
import time
import tty

QUIET = 0.3
LIMIT = 3.0


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: tty_query.py DEVICE HEX\n")
        return 2
    fd = os.open(argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    os.write(fd, bytes.fromhex(argv[2]))
    got, deadline = b"", time.monotonic() + LIMIT
    while time.monotonic() < deadline and select.select([fd], [], [], QUIET)[0]:
        got += os.read(fd, 4096)
    print(got.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

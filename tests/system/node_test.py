"""System test of a relay's node: its private /dev (shared device nodes,
its own pseudo-terminals), the system log collector on /dev/log and the
simulated control board answering on /dev/ttyATH0."""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402
import re  # noqa: E402

from board_test import parse, version_query  # noqa: E402
from harness import check, main, wait_for  # noqa: E402
from nodes import Air  # noqa: E402
from relay_node import NodeBoard, SystemLog  # noqa: E402

TTY_QUERY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tty_query.py")
SYSLOG_PROBE = """
import syslog
syslog.openlog("probe")
syslog.syslog(syslog.LOG_ERR, "main: SW version 2009 ")
syslog.syslog(syslog.LOG_LOCAL3 | syslog.LOG_DEBUG, "two\\nlines")
"""


def case_devices(workdir):
    air = Air()
    rc = air.add("rc")
    rc.private_dev(workdir)

    code, out, err = rc.run(["sh", "-c", "ls -A /dev | LC_ALL=C sort; readlink /dev/ptmx; echo x > /dev/null; "
                             "head -c 4 /dev/urandom | wc -c; test -s /dev/ttyATH0 || echo empty"])
    check(code == 0, "node's /dev: %s" % err)
    check(out.split() == ["null", "ptmx", "pts", "random", "tty", "ttyATH0", "urandom", "zero",
                          "pts/ptmx", "4", "empty"], "node's /dev:\n" + out)

    log = SystemLog(rc, workdir)
    code, _, err = rc.run([sys.executable, "-c", SYSLOG_PROBE])
    check(code == 0, "syslog probe: " + err)
    want = ["user.err probe: main: SW version 2009 ", "local3.debug probe: two\\nlines"]
    wait_for(lambda: log.text().splitlines() == want, what="the log lines (have %r)" % log.text())

    board = NodeBoard(rc, workdir, version=4660)
    code, out, err = rc.run(["python3", TTY_QUERY, "/dev/ttyATH0", version_query(0x0102).hex()])
    check(code == 0, "tty query: " + err)
    got = parse(bytes.fromhex(out.strip()))
    check(len(got) == 1 and got[0][0] == "frame", "answer on /dev/ttyATH0: %s" % got)
    payload = got[0][1][16:]
    check(payload[:2] == b"\x10\xb1" and payload[9:11] == (4660).to_bytes(2, "big"),
          "version answer payload %s" % payload.hex())
    check(re.search(r" tx version seq=258 version=4660$", board.log(), re.M), "board log:\n" + board.log())
    # The board's terminal lives in the node's own devpts instance.
    code, out, _ = rc.run(["ls", "/dev/pts"])
    check(out.split() == ["0", "ptmx"], "node's pseudo-terminals: %r" % out)


if __name__ == "__main__":
    raise SystemExit(main({"devices": case_devices}))

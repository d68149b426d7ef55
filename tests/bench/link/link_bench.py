"""Measurements on the simulated link: the body of scripts/bench, run as the
first process of its own namespaces (tests/system/run-in-ns). Nothing here
is asserted; the figures go to a Markdown table and a JSON file.

1. Light load: the standard traffic of scripts/run-link (ten items a second
   on every path). Latency of the control path (control board's UART write
   to the flight controller's UART read, frames for device 8 over the air
   link and control short frames through the WiFi driver) and of the
   telemetry path (flight controller's UART write to the application's
   receive); CPU seconds per minute of each relay.
2. Line rate: both boards keep their UART busy at 92,160 bytes/s of mixed
   frames. The same latencies, the items lost and those that arrived behind
   an item sent after them; CPU seconds per minute.
3. FPV forwarding: datagrams at rising rates into UDP port 9000 of the drone
   node, counted at the rc node's port 9397; first through zrlink_drone,
   then through socat doing the same forwarding. The highest rate without
   loss.
4. Instructions per forwarded datagram of both, counted by callgrind over a
   window of FPV traffic less an idle window of the same length.
"""

import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "system"))

import argparse  # noqa: E402
import glob  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from drone_test import DRONE  # noqa: E402
from harness import BUILD, Failure, require_namespaces, wait_for  # noqa: E402
from link import RC_ADDR, Link  # noqa: E402
from run_link import SETTLE_S, Monitor, Traffic, percentile, stop_everything  # noqa: E402

UDP_LOAD = os.path.join(BUILD, "tests", "bench", "udp_load")
LINE_BYTES_PER_S = 92160
# How far ahead of the line the command queue of a board is kept.
AHEAD_S = 0.3
# One round of each board's mixed traffic: (command, bytes on the line).
# Items of the measured paths have sizes of their own (the monitor tells
# paths apart by size); the rest is traffic for the application.
CONTROL_SHORT, CONTROL_FRAME = 13, 68
TELEMETRY_SIZES = (76, 300, 500)
BOARD_ROUND = [("short kind=2 size=%d count=5 interval_ms=0" % CONTROL_SHORT, 5 * CONTROL_SHORT),
               ("frames dst=8 size=%d count=5 interval_ms=0" % CONTROL_FRAME, 5 * CONTROL_FRAME),
               ("frames dst=7 size=320 count=5 interval_ms=0", 5 * 320),
               ("frames dst=7 size=520 count=5 interval_ms=0", 5 * 520)]
FC_ROUND = [("frames dst=7 size=76 count=5 interval_ms=0", 5 * 76),
            ("frames dst=16 size=44 count=1 interval_ms=0", 44),
            ("frames dst=7 size=300 count=5 interval_ms=0", 5 * 300),
            ("frames dst=7 size=500 count=3 interval_ms=0", 3 * 500)]
FPV_PORT, BRIDGE_PORT = 9000, 9397
FPV_SIZE = 1400
LOSS_TOLERATED, LOSS_GIVE_UP = 0.001, 0.1
SOCAT = ["socat", "-u", "UDP4-RECV:%d" % FPV_PORT, "UDP4-SENDTO:%s:%d" % (RC_ADDR, BRIDGE_PORT)]
TX = re.compile(r"^(\d+) tx n=(\d+)$")


class Plan:
    def __init__(self, quick):
        self.light_s = 4 if quick else 20
        self.line_s = 4 if quick else 20
        self.fpv_rates = (1000, 4000) if quick else (1000, 2000, 3000, 4000, 6000, 8000, 12000, 16000, 24000,
                                                      32000)
        self.fpv_step_s = 1 if quick else 2
        self.callgrind_rate = 200 if quick else 500
        self.callgrind_s = 2 if quick else 4


# --- traffic at the line rate ----------------------------------------------

class LineRate(threading.Thread):
    """Keeps one board's command queue a little ahead of its line, so that
    the board writes without a pause: at 921600 baud, 92,160 bytes a second."""

    def __init__(self, device, round_):
        super().__init__(daemon=True)
        self.device = device
        self.round = round_
        self.stopped = threading.Event()
        self.queued = 0

    def run(self):
        start = time.monotonic()
        while not self.stopped.is_set():
            target = (time.monotonic() - start + AHEAD_S) * LINE_BYTES_PER_S
            while self.queued < target:
                for line, size in self.round:
                    self.device.command(line, wait=False)
                    self.queued += size
            self.stopped.wait(0.05)

    def stop(self):
        self.stopped.set()
        self.join()

    def wait_written(self, timeout):
        """Until the board has written everything queued (it falls behind
        when the relay reads slower than the line)."""
        last = self.device.commands
        wait_for(lambda: re.search(r" done %d\b" % last, self.device.log()), timeout=timeout,
                 what="the board's queue written")


class LineRateTraffic:
    def __init__(self, link):
        self.board = LineRate(link.board, BOARD_ROUND)
        self.fc = LineRate(link.fc, FC_ROUND)

    def start(self):
        self.board.start()
        self.fc.start()

    def stop(self):
        self.board.stop()
        self.fc.stop()
        self.board.wait_written(60)
        self.fc.wait_written(60)


# --- measuring ---------------------------------------------------------------

def cpu_seconds(pid):
    """User and system CPU time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def relays(link):
    return {"zrlink_gs": link.gs.proc.pid, "zrlink_drone": link.drone_relay.proc.pid}


def fresh_monitor(link, line_rate):
    """A monitor that counts only what is sent from now on."""
    monitor = Monitor(link)
    if line_rate:
        monitor.board.paths_by_size[CONTROL_SHORT] = monitor.control
        monitor.board.paths_by_size[CONTROL_FRAME] = monitor.control
        for size in TELEMETRY_SIZES:
            monitor.fc.paths_by_size[size] = monitor.telemetry
    monitor.update()
    for path in (monitor.control, monitor.telemetry, monitor.commands, monitor.camera):
        path.sent.clear()
        path.received.clear()
    return monitor


def behind_later(path):
    """Items that arrived after an item of the same size sent later than they were."""
    arrival = {c: i for i, c in enumerate(path.received)}
    count = 0
    for size in {size for _, size in path.sent.values()}:
        earliest_later = None
        for c in sorted((c for c, (_, s) in path.sent.items() if s == size and c in arrival), reverse=True):
            if earliest_later is not None and arrival[c] > earliest_later:
                count += 1
            earliest_later = arrival[c] if earliest_later is None else min(earliest_later, arrival[c])
    return count


def path_figures(path, seconds):
    arrived = [c for c in path.sent if c in path.received]
    lat = path.latencies_ms()
    figures = {"sent": len(path.sent), "received": len(arrived), "lost": len(path.sent) - len(arrived),
               "behind_later": behind_later(path), "per_s": round(len(path.sent) / seconds, 1)}
    if lat:
        figures.update(p50_ms=round(percentile(lat, 0.5), 2), p99_ms=round(percentile(lat, 0.99), 2),
                       max_ms=round(lat[-1], 2))
    return figures


def board_write_rate(log_path, since_us, until_us):
    """Bytes per second a board wrote between two moments."""
    total = 0
    with open(log_path) as f:
        for line in f:
            m = TX.match(line)
            if m and since_us <= int(m.group(1)) < until_us:
                total += int(m.group(2))
    return total / ((until_us - since_us) / 1e6)


def measure_load(link, name, seconds, line_rate):
    print("bench: %s for %d s" % (name, seconds), flush=True)
    monitor = fresh_monitor(link, line_rate)
    traffic = LineRateTraffic(link) if line_rate else Traffic(link, monitor)
    pids = relays(link)
    cpu_before = {relay: cpu_seconds(pid) for relay, pid in pids.items()}
    start = time.monotonic()
    traffic.start()
    while time.monotonic() - start < seconds:
        time.sleep(0.5)
        monitor.update()
    end = time.monotonic()
    cpu = {relay: round((cpu_seconds(pid) - cpu_before[relay]) * 60 / (end - start), 2)
           for relay, pid in pids.items()}
    traffic.stop()
    time.sleep(2 * SETTLE_S)
    monitor.update()
    span = (int(start * 1e6), int(end * 1e6))
    return {
        "load": name,
        "seconds": round(end - start, 1),
        "board_bytes_per_s": round(board_write_rate(link.board.log_path, *span)),
        "fc_bytes_per_s": round(board_write_rate(link.fc.log_path, *span)),
        "control": path_figures(monitor.control, end - start),
        "telemetry": path_figures(monitor.telemetry, end - start),
        "cpu_s_per_min": cpu,
    }


# --- FPV forwarding -----------------------------------------------------------

def udp_receive_drops(node):
    """Datagrams the node's kernel dropped for a full socket receive buffer."""
    code, out, _ = node.run(["cat", "/proc/net/snmp"])
    rows = [line.split() for line in out.splitlines() if line.startswith("Udp:")]
    if code != 0 or len(rows) < 2 or "RcvbufErrors" not in rows[0]:
        raise Failure("no UDP counters in the %s node: %r" % (node.name, out))
    return int(rows[1][rows[0].index("RcvbufErrors")])


def forward_once(link, workdir, rate, seconds, size=FPV_SIZE):
    """One burst of traffic at a rate, as a dict: datagrams sent and
    received, the sending rate achieved, and the datagrams dropped at the
    forwarder's socket (drone node) and at the sink (rc node)."""
    drops = (udp_receive_drops(link.drone), udp_receive_drops(link.rc))
    sink = link.rc.start(workdir, "fpv_sink", [UDP_LOAD, "recv", "%s:%d" % (RC_ADDR, BRIDGE_PORT),
                                               str(seconds + 1)])
    time.sleep(0.3)
    code, out, err = link.drone.run([UDP_LOAD, "send", "127.0.0.1:%d" % FPV_PORT, str(rate), str(size),
                                     str(seconds)], timeout=seconds * 20 + 30)
    if code != 0:
        raise Failure("udp_load send: %s" % err.strip())
    sink.proc.wait(timeout=seconds * 20 + 30)
    sent_m = re.search(r"sent (\d+) seconds ([\d.]+) late_ms ([\d.]+)", out)
    # The sink's output file gathers every step: its last line is this one's.
    sink_out = sink.out()
    got_m = re.search(r"received (\d+)", sink_out.splitlines()[-1] if sink_out else "")
    if not sent_m or not got_m:
        raise Failure("udp_load output: %r / %r" % (out, sink_out))
    sent, took = int(sent_m.group(1)), float(sent_m.group(2))
    return {"rate": rate, "achieved_per_s": round(sent / took), "sent": sent, "received": int(got_m.group(1)),
            "sender_stall_ms": float(sent_m.group(3)),
            "dropped_at_forwarder": udp_receive_drops(link.drone) - drops[0],
            "dropped_at_sink": udp_receive_drops(link.rc) - drops[1]}


def loss_fraction(step):
    return (step["sent"] - step["received"]) / step["sent"] if step["sent"] else 0.0


def max_rate(link, workdir, forwarder, plan):
    """Rising rates until a tenth of the datagrams is lost or the ladder
    ends: the highest rate without loss, and the highest with a loss below
    LOSS_TOLERATED (a rare stall of the forwarder on a busy machine costs a
    few datagrams at any rate), each with every lower rate held as well."""
    steps = []
    for rate in plan.fpv_rates:
        step = forward_once(link, workdir, rate, plan.fpv_step_s)
        steps.append(step)
        print("bench: FPV through %s at %d/s: %d sent, %d received, dropped for a full receive buffer: %d at "
              "the forwarder, %d at the sink" % (forwarder, rate, step["sent"], step["received"],
                                                 step["dropped_at_forwarder"], step["dropped_at_sink"]), flush=True)
        if loss_fraction(step) >= LOSS_GIVE_UP:
            break
    result = {"forwarder": forwarder, "steps": steps, "datagram_bytes": FPV_SIZE}
    for key, limit in (("lossless", 0.0), ("loss_tolerated", LOSS_TOLERATED)):
        # A rate counts only when every rate below it held too.
        held = 0
        while held < len(steps) and loss_fraction(steps[held]) <= limit:
            held += 1
        if held:
            best = steps[held - 1]["achieved_per_s"]
            result[key] = {"per_s": best, "mbit_per_s": round(best * FPV_SIZE * 8 / 1e6, 1)}
    return result


def callgrind_totals(workdir, prefix):
    """The instruction totals of a process's dumps, in dump order."""
    totals = []
    for path in sorted(glob.glob(os.path.join(workdir, prefix + ".*.*")), key=lambda p: int(p.rsplit(".", 1)[1])):
        with open(path) as f:
            m = re.search(r"^totals: (\d+)", f.read(), re.M)
        if m:
            totals.append(int(m.group(1)))
    return totals


def callgrind_control(link, pid, what):
    code, _, err = link.drone.run(["callgrind_control", what, str(pid)], timeout=60)
    if code != 0:
        raise Failure("callgrind_control %s: %s" % (what, err.strip()))


def instructions_per_datagram(link, workdir, name, argv, env, plan):
    """Starts argv under callgrind in the drone node: an idle window, then a
    window of FPV traffic of the same length; the difference per datagram
    that reached the rc node."""
    prefix = "callgrind-" + name
    proc = link.drone.start(workdir, prefix, [
        "valgrind", "--tool=callgrind", "--callgrind-out-file=%s/%s.%%p" % (workdir, prefix), *argv], env=env)
    pid = proc.proc.pid
    # Under callgrind the program starts slowly; it is ready once it forwards.
    wait_for(lambda: forward_once(link, workdir, 50, 1)["received"] > 0, timeout=60,
             what="%s forwarding under callgrind" % name)
    callgrind_control(link, pid, "-z")
    time.sleep(plan.callgrind_s + 1.3)
    callgrind_control(link, pid, "-d")
    callgrind_control(link, pid, "-z")
    received = forward_once(link, workdir, plan.callgrind_rate, plan.callgrind_s)["received"]
    callgrind_control(link, pid, "-d")
    proc.kill()
    totals = callgrind_totals(workdir, prefix)
    if len(totals) < 2 or received == 0:
        raise Failure("%s under callgrind: dumps %s, %d datagrams forwarded" % (name, totals, received))
    idle, busy = totals[-2], totals[-1]
    return {"forwarder": name, "datagrams": received, "idle_instructions": idle, "busy_instructions": busy,
            "instructions_per_datagram": round((busy - idle) / received)}


def measure_fpv(link, workdir, plan):
    print("bench: FPV forwarding", flush=True)
    results = {"max_rate": [max_rate(link, workdir, "zrlink_drone", plan)], "instructions": []}
    env = link.relay_env["zrlink_drone"]
    link.drone_relay.kill()
    results["instructions"].append(instructions_per_datagram(link, workdir, "zrlink_drone", [DRONE], env, plan))
    socat = link.drone.start(workdir, "socat", SOCAT)
    time.sleep(0.5)
    results["max_rate"].append(max_rate(link, workdir, "socat", plan))
    socat.kill()
    results["instructions"].append(instructions_per_datagram(link, workdir, "socat", SOCAT, None, plan))
    return results


# --- report ---------------------------------------------------------------------

def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(rows[0], widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows[1:]]
    return lines


def rate_text(figures):
    return "%d (%.1f)" % (figures["per_s"], figures["mbit_per_s"]) if figures else "-"


def plan_rates(fpv):
    return sorted({s["rate"] for r in fpv["max_rate"] for s in r["steps"]})


def step_text(step):
    return "%d of %d (%d)" % (step["sent"] - step["received"], step["sent"], step["dropped_at_forwarder"])


def markdown(results):
    out = ["## Latency and loss on the simulated link", ""]
    rows = [("load", "path", "sent", "received", "lost", "behind a later item", "p50 ms", "p99 ms", "max ms")]
    for load in results["loads"]:
        for path in ("control", "telemetry"):
            f = load[path]
            rows.append((load["load"], path, f["sent"], f["received"], f["lost"], f["behind_later"],
                         f.get("p50_ms", "-"), f.get("p99_ms", "-"), f.get("max_ms", "-")))
    out += table(rows)
    out += ["", "Control: control board's UART write to the flight controller's UART read (frames for 8 "
            "over the air link and kind-2 short frames through the WiFi driver). Telemetry: flight "
            "controller's UART write to the application's receive. Lost: not arrived %.0f s after the "
            "load ended." % (2 * SETTLE_S), ""]
    rows = [("load", "board writes B/s", "FC writes B/s", "zrlink_gs CPU s/min", "zrlink_drone CPU s/min")]
    for load in results["loads"]:
        rows.append((load["load"], load["board_bytes_per_s"], load["fc_bytes_per_s"],
                     load["cpu_s_per_min"]["zrlink_gs"], load["cpu_s_per_min"]["zrlink_drone"]))
    out += ["## CPU of the relays", ""] + table(rows) + [""]
    fpv = results.get("fpv")
    if fpv:
        rows = [("forwarder", "highest rate without loss /s (Mbit/s)",
                 "highest rate losing under %.1f %% /s (Mbit/s)" % (100 * LOSS_TOLERATED), "instructions per datagram")]
        for rate, instr in zip(fpv["max_rate"], fpv["instructions"]):
            rows.append((rate["forwarder"], rate_text(rate.get("lossless")), rate_text(rate.get("loss_tolerated")),
                         instr["instructions_per_datagram"]))
        steps = [("rate /s", *("%s lost (at its socket)" % r["forwarder"] for r in fpv["max_rate"]))]
        for i, rate in enumerate(plan_rates(fpv)):
            steps.append((rate, *(step_text(r["steps"][i]) if i < len(r["steps"]) else "-" for r in fpv["max_rate"])))
        out += ["## FPV forwarding, %d-byte datagrams, UDP 9000 in the drone node to 9397 in the rc node"
                % FPV_SIZE, ""] + table(rows) + [""] + table(steps)
        out += ["", "Instructions: user space only (callgrind), all threads, a window of traffic less an idle "
                "window of the same length, per datagram that arrived.", ""]
    micro = results.get("micro")
    if micro:
        rows = [("micro benchmark", "ns per iteration", "MB/s")]
        for b in micro:
            rows.append((b["name"], round(b["ns"], 1), round(b["mb_per_s"], 1) if b.get("mb_per_s") else "-"))
        out += ["## Micro benchmarks (zrlink_bench)", ""] + table(rows) + [""]
    return "\n".join(out)


def read_micro(path):
    if not path or not os.path.exists(path):
        return None
    with open(path) as f:
        data = json.load(f)
    rows = []
    for b in data.get("benchmarks", []):
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(b.get("time_unit", "ns"), 1)
        rows.append({"name": b["name"], "ns": b["real_time"] * scale,
                     "mb_per_s": b.get("bytes_per_second", 0) / 1e6})
    return rows


def arguments():
    parser = argparse.ArgumentParser(prog="link_bench.py", description="Measurements on the simulated link.")
    parser.add_argument("--out", required=True, help="directory for bench.md, bench.json and the logs")
    parser.add_argument("--micro", help="Google Benchmark JSON output to include in the report")
    parser.add_argument("--quick", action="store_true", help="short phases, for a smoke run")
    return parser.parse_args()


def on_sigterm(signum, frame_):
    raise KeyboardInterrupt


def main():
    args = arguments()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_sigterm)
    require_namespaces()
    plan = Plan(args.quick)
    out = os.path.abspath(args.out)
    workdir = os.path.join(out, "link-logs")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    link = None
    try:
        print("bench: starting the rc, drone and camera nodes (logs in %s)" % workdir, flush=True)
        link = Link(workdir)
        link.wait_up(timeout=30)
        results = {"loads": [measure_load(link, "light", plan.light_s, line_rate=False),
                             measure_load(link, "line rate", plan.line_s, line_rate=True)]}
        results["fpv"] = measure_fpv(link, workdir, plan)
        results["micro"] = read_micro(args.micro)
    except (Failure, KeyboardInterrupt) as e:
        print("bench: %s" % (e or "interrupted"))
        return 1
    finally:
        stop_everything(link)
    text = markdown(results)
    with open(os.path.join(out, "bench.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out, "bench.json"), "w") as f:
        json.dump(results, f, indent=2)
    print()
    print(text)
    print("bench: %s/bench.md and bench.json" % out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

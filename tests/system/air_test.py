"""System tests of the WiFi driver stand-in (sim/kernel): frames handed to
the driver with cfpoll on rc cross the air bridge and arrive on drone's
netlink socket; the parameter read; programs without the configuration
see no driver at all."""

import os
import re
import time

from harness import BUILD, SOURCE, check, main, set_path, wait_for
from nodes import Air, cut, restore

AIR_PORT = 5531
PRELOAD = os.path.join(BUILD, "sim", "kernel", "libzrsim_kernel.so")
PROBE = os.path.join(BUILD, "tests", "system", "air_probe")
CFP_SEND_LPR = 0x109A

# A short frame of the control board, a frame of the longest zrlink size,
# and a single byte: every one must arrive whole and on its own.
FRAMES = [
    "fe09000d0e02112233",
    "fe" + "".join("%02x" % (i % 256) for i in range(1022)),
    "a5",
]
MESSAGE = re.compile(r"^message received (\d+) length (\d+) (from kernel|from elsewhere) data ([0-9a-f]*)$", re.M)


def write_config(workdir, node, peer, extra=""):
    path = os.path.join(workdir, node.name + ".kernel")
    with open(path, "w") as f:
        f.write("air_peer=%s\nair_port=%d\nair_listen_port=%d\nlog=%s\n%s" % (
            peer.address, AIR_PORT, AIR_PORT, kernel_log_path(workdir, node), extra))
    return path


def kernel_log_path(workdir, node):
    return os.path.join(workdir, node.name + ".kernel.log")


def kernel_log(workdir, node):
    try:
        with open(kernel_log_path(workdir, node)) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def preload(config):
    env = {"LD_PRELOAD": PRELOAD, "ASAN_OPTIONS": "verify_asan_link_order=0"}
    if config is not None:
        env["ZR_SIM_KERNEL"] = config
    return env


def link(workdir, rc_extra="", drone_extra=""):
    """rc and drone on the air, each with its driver configuration."""
    set_path(os.path.join(SOURCE, "sim", "tools"))
    air = Air()
    rc, drone = air.add("rc"), air.add("drone")
    rc.env = preload(write_config(workdir, rc, drone, rc_extra))
    drone.env = preload(write_config(workdir, drone, rc, drone_extra))
    return rc, drone


def start_receiver(workdir, drone, call="recvfrom", seconds=3, name="receiver"):
    proc = drone.start(workdir, name, [PROBE, "recv", str(seconds), call], env=drone.env)
    wait_for(lambda: "ready\n" in proc.out(), what="the netlink registration")
    return proc


def finish(proc):
    wait_for(lambda: proc.proc.poll() is not None, timeout=10, what=proc.name + " to end")
    check(proc.proc.returncode == 0, "%s exited with %s" % (proc.name, proc.proc.returncode))
    return MESSAGE.findall(proc.out())


def send(node, *frames):
    return node.run([PROBE, "send", *frames], env=node.env)


def check_messages(messages, frames, what):
    got = [data for _, _, _, data in messages]
    check(got == list(frames), "%s: frames %s, want %s" % (what, got, list(frames)))
    for received, length, source, data in messages:
        check(int(length) == 16 + len(data) // 2 == int(received),
              "%s: length word %s for %d frame bytes (%s received)" % (what, length, len(data) // 2, received))
        check(source == "from kernel", "%s: message %s" % (what, source))


def case_deliver(workdir):
    rc, drone = link(workdir)
    for call in ("recvfrom", "recv", "recvmsg", "read"):
        receiver = start_receiver(workdir, drone, call, seconds=2, name="receiver-" + call)
        code, out, err = send(rc, *FRAMES)
        check(code == 0, "cfpoll failed: %s %s" % (out, err))
        check(out.splitlines() == ["cfpoll %d result 0" % (len(f) // 2) for f in FRAMES],
              "cfpoll results: %s" % out)
        check_messages(finish(receiver), FRAMES, call)
    # The driver saw the registration with the receiver's port id, and each
    # request with its bytes.
    pids = re.findall(r"^bind netlink with pid (\d+)$", open(receiver.out_path).read(), re.M)
    check(re.search(r"^register fd \d+ port %s sender %s len 48 data " % (pids[0], pids[0]),
                    kernel_log(workdir, drone), re.M), "no registration of port %s logged" % pids)
    check(kernel_log(workdir, rc).count("cfpoll wifi0 len 9 result 0 data %s\n" % FRAMES[0]) == 4,
          "cfpoll requests not logged:\n" + kernel_log(workdir, rc))


def case_cut(workdir):
    rc, drone = link(workdir)
    receiver = start_receiver(workdir, drone, seconds=8)
    cut(rc)
    # A radio that lost its peer still takes the frame; it just never arrives.
    check(send(rc, "fe0101")[1] == "cfpoll 3 result 0\n", "cfpoll refused on a cut link")
    wait_for(lambda: "cfpoll wifi0 len 3" in kernel_log(workdir, rc), what="the request on rc")
    restore(rc)

    def arrived():
        send(rc, "fe0202")
        return "data fe0202" in wait_quietly(receiver)
    wait_for(arrived, timeout=5, what="a frame after the link came back")
    messages = finish(receiver)
    check(all(data == "fe0202" for _, _, _, data in messages),
          "a frame sent while the link was cut arrived: %s" % messages)


def wait_quietly(proc):
    """The receiver's output a moment after a send."""
    time.sleep(0.2)
    return proc.out()


def case_threads(workdir):
    """Frames of several sending threads all arrive, each whole and once,
    every thread's in its own order; the receiver reads them meanwhile."""
    threads, count = 4, 25
    rc, drone = link(workdir)
    receiver = start_receiver(workdir, drone, seconds=3)
    code, out, err = rc.run([PROBE, "flood", str(threads), str(count)], env=rc.env)
    check(code == 0, "flood: %s %s" % (out, err))
    messages = finish(receiver)
    check_messages(messages, [data for _, _, _, data in messages], "flood")
    by_thread = {}
    for _, _, _, data in messages:
        check(len(data) == 8 and data.startswith("fe"), "not a flood frame: " + data)
        by_thread.setdefault(int(data[2:4], 16), []).append(int(data[4:], 16))
    check(by_thread == {t: list(range(count)) for t in range(threads)},
          "frames per thread: %s" % by_thread)


def case_param(workdir):
    cases = [
        # configuration, parameter, exit code, printed
        ("param_0x109a=7\n", CFP_SEND_LPR, 0, "param 0x109a value 7"),
        ("param_4250=4294967295\n", CFP_SEND_LPR, 0, "param 0x109a value 4294967295"),
        ("param_0x109a=7\n", 0x1099, 1, "param 0x1099 failed: Invalid argument value 0xdeadbeef"),
        ("param_0x109a=7\nparam_fail=1\n", CFP_SEND_LPR,
         1, "param 0x109a failed: Operation not supported value 0xdeadbeef"),
    ]
    rc, drone = link(workdir)
    for i, (extra, param, want_code, want_out) in enumerate(cases):
        env = preload(write_config(workdir, drone, rc, extra))
        code, out, err = drone.run([PROBE, "param", "0x%x" % param], env=env)
        check((code, out.strip()) == (want_code, want_out),
              "case %d: got %d %r %r, want %d %r" % (i, code, out, err, want_code, want_out))


def case_refused(workdir):
    rc, drone = link(workdir, rc_extra="cfpoll_fail=1\n")
    receiver = start_receiver(workdir, drone, seconds=1)
    code, out, _ = send(rc, "fe0303")
    check(code == 1 and out == "cfpoll 3 result -1 Input/output error\n",
          "a refused cfpoll: %d %r" % (code, out))
    check(finish(receiver) == [], "a refused frame arrived")


def case_untouched(workdir):
    """Loaded but not configured, the library changes nothing: this machine
    has no wifi0 and no driver behind protocol 31."""
    rc, drone = link(workdir)
    commands = [[PROBE, "send", "fe0404"], [PROBE, "param", "0x109a"], [PROBE, "recv", "1", "recv"]]
    for argv in commands:
        plain = drone.run(argv)
        loaded = drone.run(argv, env=preload(None))
        check(plain == loaded, "%s differs with the library loaded:\n%s\n%s" % (argv, plain, loaded))
        check(plain[0] == 1, "%s succeeded without a driver: %s" % (argv, plain))
    check(kernel_log(workdir, drone) == "", "the unconfigured library logged")


CASES = {
    "deliver": case_deliver,
    "cut": case_cut,
    "threads": case_threads,
    "param": case_param,
    "refused": case_refused,
    "untouched": case_untouched,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

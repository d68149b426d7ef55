"""System tests of the relays' bus service: the bus daemon, the platform
stand-ins and the service (tests/system/bus_relay) on one private node."""

import os
import re
import signal

from harness import BUILD, Failure, Proc, check, main, private_run, run, set_path, wait_for

SOCKET = "/var/run/ubus/ubus.sock"


class Node:
    def __init__(self, workdir, rc_version=None, platform=True, relay=True):
        private_run()
        set_path(os.path.join(BUILD, "hostbus", "libubus"))
        self.workdir = workdir
        self.fifo = os.path.join(workdir, "platformd.cmd")
        self.platform_log = os.path.join(workdir, "platformd.log")
        self.start_bus()
        if platform:
            self.platformd = Proc(workdir, "platformd", [
                os.path.join(BUILD, "sim", "platformd", "platformd"),
                "-l", self.platform_log, "-c", self.fifo])
            wait_for(lambda: "platformd ready" in self.platform(), what="platformd")
        if relay:
            self.start_relay(rc_version)

    def start_bus(self):
        self.ubusd = Proc(self.workdir, "ubusd", ["ubusd"])
        wait_for(lambda: run(["ubus", "list"])[0] == 0, what="the bus daemon")

    def start_relay(self, rc_version=None):
        argv = [os.path.join(BUILD, "tests", "system", "bus_relay")]
        if rc_version is not None:
            argv.append(str(rc_version))
        self.relay = Proc(self.workdir, "bus_relay", argv)
        wait_for(lambda: "tick 1\n" in self.relay.out(), what="the first tick")

    def platform(self):
        try:
            with open(self.platform_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""


    def ticks(self):
        found = re.findall(r"^tick (\d+)$", self.relay.out(), re.M)
        return int(found[-1]) if found else 0

    def flags(self):
        lines = re.findall(r"^flags (.*)$", self.relay.out(), re.M)
        return dict(kv.split("=") for kv in lines[-1].split()) if lines else {}

    def wait_flags(self, **want):
        want = {k: str(v) for k, v in want.items()}
        wait_for(lambda: all(self.flags().get(k) == v for k, v in want.items()),
                 what="flags %s (have %s)" % (want, self.flags()))

    def printed(self):
        """What the service printed to standard output, without the test lines."""
        return [l for l in self.relay.out().splitlines() if not l.startswith(("tick ", "flags "))]

    def call(self, method, *args):
        return run(["ubus", "call", "zrlink", method, *args])

    def notify(self, json):
        with open(self.fifo, "w") as f:
            f.write("notify %s\n" % json)
        line = wait_for(lambda: re.search(r"^hotplugd.uevent_rawdata notify %s .*$" % re.escape(json),
                                          self.platform(), re.M),
                        what="the notification of " + json)
        return line.group(0)

    def object_id(self, path):
        code, out, _ = run(["ubus", "-v", "list", path])
        check(code == 0, "%s is not on the bus" % path)
        return re.match(r"'[^']*' @([0-9a-f]{8})", out).group(1)


METHODS = [
    '"status":{}',
    '"powermgmstart":{}',
    '"powermgmstop":{}',
    '"pairingstart":{}',
    '"pairingprepare":{}',
    '"pairingstop":{}',
    '"update_rc":{"type":"Integer"}',
    '"rc_ver":{}',
    '"report_K19FB_press":{"K19FB_press":"Integer"}',
    '"report_K19FB_release":{"K19FB_release":"Integer"}',
    '"report_K19FB_switch_wifi":{"K19FB_switch_wifi":"Integer"}',
    '"report_K19FB_switch_tdd":{"K19FB_switch_tdd":"Integer"}',
]


def case_methods(workdir):
    node = Node(workdir)
    code, out, err = run(["ubus", "-v", "list", "zrlink"])
    check(code == 0, "ubus -v list zrlink failed: " + err)
    lines = out.splitlines()
    check(re.fullmatch(r"'zrlink' @[0-9a-f]{8}", lines[0]), "header line: " + lines[0])
    check(lines[1:] == ["\t" + m for m in METHODS], "methods:\n" + out)
    code, _, _ = node.call("status")
    check(code == 0, "status failed")
    wait_for(lambda: "ubus_zrlink_status: For TEST\n" in node.relay.err(), what="For TEST")


def case_pairing(workdir):
    node = Node(workdir)
    steps = [
        ("pairingstart", dict(pairing=1, pairing_prepare=0), "ubus_zrlink_pairingstart: Recv pairing start signal"),
        ("pairingprepare", dict(pairing=1, pairing_prepare=1), "ubus_zrlink_pairing_prepare: Recv pairing prepare signal"),
        ("pairingstart", dict(pairing=1, pairing_prepare=0), None),
        ("pairingprepare", dict(pairing=1, pairing_prepare=1), None),
        ("pairingstop", dict(pairing=0, pairing_prepare=0), "ubus_zrlink_pairing_stop: Recv pairing stop signal"),
        ("powermgmstart", dict(powermgm=1), "ubus_zrlink_powermgmstart: Recv Power Management Start signal"),
        ("powermgmstop", dict(powermgm=0), "ubus_zrlink_powermgmstop: Recv Power Management Stop signal"),
    ]
    for method, flags, message in steps:
        code, out, err = node.call(method)
        check(code == 0 and out == "", "%s: exit %d %s%s" % (method, code, out, err))
        node.wait_flags(**flags)
        if message:
            check(message in node.relay.err(), "%s: no debug log %r" % (method, message))


def case_k19fb(workdir):
    node = Node(workdir)
    broken = [
        ["press", "switch_wifi", "release"],
        ["press", "switch_tdd", "release"],
        ["switch_wifi", "switch_tdd", "release"],
        ["press", "switch_wifi", "press", "switch_tdd", "release"],
        ["press", "switch_wifi", "switch_tdd", "press", "release"],
        ["switch_wifi", "switch_tdd", "press", "release"],
    ]
    complete = ["press", "switch_tdd", "switch_wifi", "release"]

    def report(events):
        for event in events:
            code, _, err = node.call("report_K19FB_" + event, '{"K19FB_%s":1}' % event)
            check(code == 0, "report_K19FB_%s failed: %s" % (event, err))

    for events in broken:
        report(events)
        check("g_K19FB_enable" not in node.printed(), "enabled by %s" % events)
    node.wait_flags(K19FB_enable=0)
    report(complete)
    check(node.printed().count("g_K19FB_enable") == 1, "complete sequence did not enable")
    node.wait_flags(K19FB_enable=1)
    for events in broken:
        report(events)
    report(["release"])
    node.wait_flags(K19FB_enable=1)
    check(node.printed().count("g_K19FB_enable") == 1, "printed again without a complete sequence")


def case_update_rc(workdir):
    node = Node(workdir)
    cases = [
        # argument, exit code, line printed by the relay, g_rc_update after
        (['{"type":1}'], 0, "ask reboot rc", 0),
        (['{"type":2}'], 0, "ask update rc", 1),
        (['{"type":1}'], 0, "ask reboot rc", 0),
        (['{"type":0}'], 0, "ask update rc", 1),
        (['{}'], 0, "parse json error", 1),
        ([], 0, "parse json error", 1),
        (['{"type":"1"}'], 0, "parse json error", 1),
        (['{"kind":1}'], 0, "parse json error", 1),
        (['[1]'], 244, None, 1),
        (['{"type":'], 244, None, 1),
    ]
    for args, want_code, line, rc_update in cases:
        before = node.printed()
        code, _, err = node.call("update_rc", *args)
        check(code == want_code, "update_rc %s: exit %d, want %d (%s)" % (args, code, want_code, err))
        new = node.printed()[len(before):]
        check(new == ([line] if line else []), "update_rc %s printed %s" % (args, new))
        if want_code:
            check(err.strip() == "Command failed: ubus call zrlink update_rc %s (Parsing message data failed)"
                  % " ".join(args), "update_rc %s: stderr %r" % (args, err))
        node.wait_flags(rc_update=rc_update)


def case_rc_ver(workdir):
    for version in (0, 4660):
        node_dir = os.path.join(workdir, "v%d" % version)
        os.mkdir(node_dir)
        node = Node(node_dir, rc_version=version)
        code, _, err = node.call("rc_ver")
        check(code == 0, "rc_ver failed: " + err)
        check("Recv get rc ver signal %d " % version in node.printed(), "rc_ver printed %s" % node.printed())
        check("ubus_zrlink_rc_ver: Recv get rc ver signal" in node.relay.err(), "no debug log")
        wait_for(lambda: 'fwupd.firmware report_rcver {"rcver":%d}' % version in node.platform(),
                 what="the report in the platformd log")
        for proc in (node.relay, node.platformd, node.ubusd):
            proc.kill()
        os.system("umount /run")


def case_hotplug(workdir):
    node = Node(workdir)
    hotplug_id = node.object_id("hotplugd.uevent_rawdata")
    check("zrlink_subcriber_register: Connect to UBus hotplugd_raw_id = 0x%s successfully" % hotplug_id
          in node.relay.err(), "no subscription message")
    check(node.platform().count("hotplugd.uevent_rawdata subscribers 1") == 1, "not subscribed once")
    cases = [
        ('{"ACTION":9}', 2), ('{"ACTION":2}', 0), ('{"ACTION":0}', 0), ('{"ACTION":7}', 0),
        ('{"ACTION":8}', 2), ('{"ACTION":-1}', 2),
        ('{"OTHER":1}', 9), ('{"ACTION":"2"}', 9), ('{}', 9),
    ]
    for json, status in cases:
        line = node.notify(json)
        check(line.endswith("status 0 answers [%d]" % status), "%s: %s" % (json, line))
    failures = node.relay.err().count("hotplugd_rawdata_recv: Parse uevent_rawdata blobmsg from hotplugd failure")
    check(failures == 3, "parse failures logged %d times" % failures)


def case_subscribed(workdir):
    node = Node(workdir)
    zrlink_id = node.object_id("zrlink")
    message = "ubus_zrlink_subscribed: zrlink was subscribed by ubus object id=0x%s\n" % zrlink_id
    listener = Proc(workdir, "subscriber", ["ubus", "subscribe", "zrlink"])
    wait_for(lambda: node.relay.err().count(message) == 1, what="the subscription message")
    listener.kill()
    wait_for(lambda: node.relay.err().count(message) == 2, what="the message when it leaves")


def case_daemon_restart(workdir):
    node = Node(workdir)
    lost = "ubus_connection_lost: LOST CONNECTION to UBUSD, Reconnect"
    node.ubusd.kill()
    wait_for(lambda: lost in node.relay.err(), what="the lost connection")
    ticks = node.ticks()
    wait_for(lambda: node.ticks() >= ticks + 3, what="ticks without a daemon")
    node.start_bus()
    back = node.ticks()
    # The first tick after the daemon is back reconnects; allow the one in flight.
    wait_for(lambda: node.ticks() >= back + 2, what="two ticks")
    code, _, err = run(["ubus", "list", "zrlink"])
    check(code == 0, "zrlink is not back two ticks after the daemon: " + err)
    check(node.relay.err().count(lost) == 1, "LOST CONNECTION logged %d times" % node.relay.err().count(lost))
    code, _, _ = node.call("pairingstart")
    check(code == 0, "pairingstart after the restart failed")
    node.wait_flags(pairing=1)
    wait_for(lambda: "bus reconnected" in node.platform(), what="platformd to reconnect")
    line = node.notify('{"ACTION":2}')
    check(line.endswith("answers []"), "subscribed again after the restart: " + line)
    check(node.platform().count("subscribers 1") == 1, "a new hotplugd subscription")


def case_no_daemon(workdir):
    Node(workdir, platform=False, relay=False).ubusd.kill()
    code, out, err = run([os.path.join(BUILD, "tests", "system", "bus_relay")])
    check(code == 1, "bus_relay without a daemon exited %d" % code)
    check("zrlink_ubus_init: Failed to connect to ubus" in err, "stderr: " + err)


CASES = {
    "methods": case_methods,
    "pairing": case_pairing,
    "k19fb": case_k19fb,
    "update_rc": case_update_rc,
    "rc_ver": case_rc_ver,
    "hotplug": case_hotplug,
    "subscribed": case_subscribed,
    "daemon_restart": case_daemon_restart,
    "no_daemon": case_no_daemon,
}

if __name__ == "__main__":
    raise SystemExit(main(CASES))

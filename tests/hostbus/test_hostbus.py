#!/usr/bin/env python3
"""Bus daemon, CLI and client library, each test on a daemon of its own.

The binaries come from the environment: UBUSD, UBUS_CLI, BUS_PEER. Raw
protocol messages are built here byte by byte, independently of the C code.
"""
import os
import pwd
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

UBUSD = os.environ.get("UBUSD", "ubusd")
UBUS_CLI = os.environ.get("UBUS_CLI", "ubus")
BUS_PEER = os.environ.get("BUS_PEER", "bus_peer")
WAIT_S = 15

# Message types and attribute ids on the wire.
HELLO, STATUS, DATA, PING, LOOKUP, INVOKE, ADD_OBJECT, REMOVE_OBJECT = range(8)
SUBSCRIBE, UNSUBSCRIBE, NOTIFY, MONITOR = range(8, 12)
A_STATUS, A_OBJPATH, A_OBJID, A_METHOD, A_OBJTYPE, A_SIGNATURE, A_DATA = range(1, 8)
A_TARGET, A_ACTIVE, A_NO_REPLY, A_SUBSCRIBERS, A_USER, A_GROUP = range(8, 14)
BLOBMSG_TABLE, BLOBMSG_STRING, BLOBMSG_INT32 = 2, 3, 5


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def attr(attr_id, payload, extended=False):
    head = (0x80000000 if extended else 0) | attr_id << 24 | (4 + len(payload))
    return pad4(struct.pack(">I", head) + payload)


def a_u32(attr_id, value):
    return attr(attr_id, struct.pack(">I", value))


def a_str(attr_id, text):
    return attr(attr_id, text.encode() + b"\0")


def blobmsg(msg_type, name, value):
    return attr(msg_type, pad4(struct.pack(">H", len(name)) + name.encode() + b"\0") + value,
                extended=True)


def bm_int32(name, value):
    return blobmsg(BLOBMSG_INT32, name, struct.pack(">i", value))


def bm_str(name, text):
    return blobmsg(BLOBMSG_STRING, name, text.encode() + b"\0")


def bm_table(name, members):
    return blobmsg(BLOBMSG_TABLE, name, b"".join(members))


def container(attrs=b""):
    return struct.pack(">I", 4 + len(attrs)) + attrs


def message(msg_type, seq, peer, attrs=b""):
    return struct.pack(">BBHI", 0, msg_type, seq, peer) + container(attrs)


def parse_attrs(data):
    """Plain attributes by id, payloads in order."""
    found = {}
    while len(data) >= 4:
        head, = struct.unpack(">I", data[:4])
        length = head & 0xFFFFFF
        found.setdefault(head >> 24 & 0x7F, []).append(data[4:length])
        data = data[(length + 3) & ~3:]
    return found


def u32(payload):
    return struct.unpack(">I", payload)[0]


class RawClient:
    """A client speaking the wire protocol directly."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S)
        self.sock.connect(path)
        self.seq = 0
        self.hello = self.recv()
        self.id = self.hello[2]

    def close(self):
        self.sock.close()

    def send(self, msg_type, peer=0, attrs=b"", seq=None):
        if seq is None:
            self.seq += 1
            seq = self.seq
        self.sock.sendall(message(msg_type, seq, peer, attrs))
        return seq

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def recv(self):
        """(type, seq, peer, attrs by id, raw container)"""
        version, msg_type, seq, peer = struct.unpack(">BBHI", self.recv_exact(8))
        head = self.recv_exact(4)
        body = self.recv_exact((u32(head) & 0xFFFFFF) - 4)
        assert version == 0
        return msg_type, seq, peer, parse_attrs(body), head + body

    def request(self, msg_type, peer=0, attrs=b""):
        """Sends a request; returns its DATA messages' attributes and the final status."""
        seq = self.send(msg_type, peer, attrs)
        replies = []
        while True:
            got_type, got_seq, _, attrs_by_id, _ = self.recv()
            if got_seq != seq:
                continue
            if got_type == STATUS:
                return replies, u32(attrs_by_id[A_STATUS][0])
            replies.append(attrs_by_id)

    def is_closed(self):
        try:
            while self.sock.recv(65536):
                pass
            return True
        except (ConnectionResetError, EOFError):
            return True
        except socket.timeout:
            return False


class Peer:
    """A bus_peer process; it reports events as lines on stdout."""

    def __init__(self, sock_path, *args):
        self.proc = subprocess.Popen([BUS_PEER, sock_path, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.pending = b""

    def lines(self, deadline):
        while True:
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                yield line.decode()
                continue
            timeout = deadline - time.monotonic()
            if timeout <= 0 or not select.select([self.proc.stdout], [], [], timeout)[0]:
                return
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return
            self.pending += chunk

    def expect(self, pattern):
        for line in self.lines(time.monotonic() + WAIT_S):
            match = re.fullmatch(pattern, line)
            if match:
                return match
        raise AssertionError(f"bus_peer never printed {pattern!r}")

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(WAIT_S)
        self.proc.stdin.close()
        self.proc.stdout.close()
        return rc


class BusTestCase(unittest.TestCase):
    """A daemon on a socket in a temporary directory, and helpers around it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sock = os.path.join(self.tmp.name, "run", "ubus.sock")
        self.peers = []
        self.raws = []
        self.daemon = None
        self.start_daemon()

    def tearDown(self):
        for raw in self.raws:
            raw.close()
        for peer in self.peers:
            if peer.proc.returncode is None:
                self.assertEqual(peer.stop(), 0, "bus_peer did not exit cleanly")
        if self.daemon:
            self.stop_daemon()
        self.tmp.cleanup()

    def start_daemon(self):
        self.daemon_log = open(os.path.join(self.tmp.name, "ubusd.log"), "w+")
        self.daemon = subprocess.Popen([UBUSD, "-s", self.sock], stderr=self.daemon_log)
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(self.sock):
            self.assertLess(time.monotonic(), deadline, "ubusd did not create its socket")
            self.assertIsNone(self.daemon.poll(), "ubusd exited")
            time.sleep(0.02)

    def stop_daemon(self):
        """Stops the daemon and checks that it shut down cleanly (and sanitizer-clean)."""
        self.daemon.terminate()
        rc = self.daemon.wait(WAIT_S)
        self.daemon_log.seek(0)
        log = self.daemon_log.read()
        self.daemon_log.close()
        self.daemon = None
        self.assertEqual(rc, 0, log)
        self.assertNotIn("Sanitizer", log)
        self.assertFalse(os.path.exists(self.sock), "socket left behind")

    def cli(self, *args, sock=None):
        return subprocess.run([UBUS_CLI, "-s", sock or self.sock, *args], capture_output=True,
                              text=True, timeout=WAIT_S * 4)

    def peer(self, *args):
        peer = Peer(self.sock, *args)
        self.peers.append(peer)
        return peer

    def raw(self):
        raw = RawClient(self.sock)
        self.raws.append(raw)
        return raw


SIGNATURE = (bm_table("m", [bm_int32("x", BLOBMSG_INT32), bm_int32("s", BLOBMSG_STRING)]) +
             bm_table("noarg", []))


class ProtocolTest(BusTestCase):

    def add_raw_object(self, raw, path="raw.obj", signature=SIGNATURE):
        replies, status = raw.request(ADD_OBJECT, 0, a_str(A_OBJPATH, path) +
                                      attr(A_SIGNATURE, signature))
        self.assertEqual(status, 0)
        return u32(replies[0][A_OBJID][0])

    def test_hello_and_ping(self):
        raw = self.raw()
        msg_type, seq, peer, _, body = raw.hello
        self.assertEqual((msg_type, seq, body), (HELLO, 0, b"\0\0\0\x04"))
        self.assertGreaterEqual(peer, 1024)
        payload = a_str(A_OBJPATH, "echo me") + attr(A_DATA, bm_int32("type", 1))
        seq = raw.send(PING, 0x1234, payload)
        msg_type, got_seq, got_peer, _, body = raw.recv()
        self.assertEqual((msg_type, got_seq, got_peer, body), (DATA, seq, 0x1234, container(payload)))
        msg_type, got_seq, _, attrs, _ = raw.recv()
        self.assertEqual((msg_type, got_seq, u32(attrs[A_STATUS][0])), (STATUS, seq, 0))

    def test_requests_answered_by_status(self):
        raw = self.raw()
        cases = [
            ("unknown type", 42, 0, b"", 1),
            ("monitor", MONITOR, 0, b"", 1),
            ("invoke unknown object", INVOKE, 0x7FFF0000,
             a_u32(A_OBJID, 0x7FFF0000) + a_str(A_METHOD, "m"), 4),
            ("invoke without method", INVOKE, 1, a_u32(A_OBJID, 1), 2),
            ("event object unknown method", INVOKE, 1,
             a_u32(A_OBJID, 1) + a_str(A_METHOD, "nope"), 3),
            ("remove foreign object", REMOVE_OBJECT, 0, a_u32(A_OBJID, 1), 4),
            ("subscribe to nothing", SUBSCRIBE, 0,
             a_u32(A_OBJID, raw.id) + a_u32(A_TARGET, 0x7FFF0000), 4),
            ("lookup nothing", LOOKUP, 0, a_str(A_OBJPATH, "no.such"), 4),
            ("empty path", ADD_OBJECT, 0, a_str(A_OBJPATH, ""), 2),
        ]
        for name, msg_type, peer, attrs, want in cases:
            with self.subTest(name):
                self.assertEqual(raw.request(msg_type, peer, attrs), ([], want))

    def test_objects_lookup_and_signature(self):
        owner = self.raw()
        objid = self.add_raw_object(owner)
        self.add_raw_object(owner, "raw.other", b"")
        self.assertGreaterEqual(objid, 1024)
        self.assertEqual(owner.request(ADD_OBJECT, 0, a_str(A_OBJPATH, "raw.obj"))[1], 2)

        replies, status = self.raw().request(LOOKUP, 0, a_str(A_OBJPATH, "raw.*"))
        self.assertEqual(status, 0)
        self.assertEqual([r[A_OBJPATH][0] for r in replies], [b"raw.obj\0", b"raw.other\0"])
        self.assertEqual(u32(replies[0][A_OBJID][0]), objid)
        self.assertEqual(replies[0][A_SIGNATURE][0], SIGNATURE)

        verbose = self.cli("-v", "list", "raw.obj")
        self.assertEqual(verbose.stdout, "'raw.obj' @%08x\n" % objid +
                         '\t"m":{"x":"Integer","s":"String"}\n\t"noarg":{}\n')

        replies, status = owner.request(REMOVE_OBJECT, 0, a_u32(A_OBJID, objid))
        self.assertEqual((u32(replies[0][A_OBJID][0]), status), (objid, 0))
        self.assertEqual(self.cli("list").stdout, "raw.other\n")

    def test_invoke_is_forwarded_and_answered(self):
        owner = self.raw()
        objid = self.add_raw_object(owner)
        call = subprocess.Popen([UBUS_CLI, "-s", self.sock, "call", "raw.obj", "m", '{"x":1}'],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        msg_type, seq, caller, attrs, _ = owner.recv()
        self.assertEqual(msg_type, INVOKE)
        self.assertNotIn(caller, (0, owner.id, objid))
        self.assertEqual(u32(attrs[A_OBJID][0]), objid)
        self.assertEqual(attrs[A_METHOD][0], b"m\0")
        self.assertEqual(attrs[A_DATA][0], bytes.fromhex("85 00 00 0c 00 01 78 00 00 00 00 01"))
        self.assertEqual(attrs[A_USER][0], pwd.getpwuid(os.getuid()).pw_name.encode() + b"\0")
        self.assertIn(A_GROUP, attrs)

        reply = a_u32(A_OBJID, objid) + attr(A_DATA, bm_str("r", "ok"))
        owner.send(DATA, caller, reply, seq=seq)
        owner.send(STATUS, caller, a_u32(A_STATUS, 0) + a_u32(A_OBJID, objid), seq=seq)
        out, err = call.communicate(timeout=WAIT_S)
        self.assertEqual((out, err, call.returncode), ('{\n\t"r": "ok"\n}\n', "", 0))

    def test_caller_of_a_vanished_owner_gets_a_status(self):
        owner = self.raw()
        self.add_raw_object(owner)
        call = subprocess.Popen([UBUS_CLI, "-s", self.sock, "call", "raw.obj", "m"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(owner.recv()[0], INVOKE)
        owner.close()
        out, err = call.communicate(timeout=WAIT_S)
        self.assertEqual((out, err, call.returncode),
                         ("", "Command failed: ubus call raw.obj m (Not found)\n", 252))

    def test_malformed_messages_do_not_stop_the_daemon(self):
        good_invoke = a_u32(A_OBJID, 1) + a_str(A_METHOD, "send")
        bad_name = attr(A_DATA, struct.pack(">IH", 0x85000010, 200) + b"x" * 10)
        # (name, bytes sent, whether the daemon answers with status 2 rather than hanging up)
        cases = [
            ("bad version", b"\x01" + message(PING, 1, 0)[1:], False),
            ("container too long", struct.pack(">BBHII", 0, PING, 1, 0, 0x00FFFFFF), False),
            ("container shorter than its header", struct.pack(">BBHII", 0, PING, 1, 0, 2),
             False),
            ("container with the extended bit", struct.pack(">BBHII", 0, PING, 1, 0, 0x80000004),
             False),
            ("attribute past the container",
             struct.pack(">BBHI", 0, PING, 1, 0) + struct.pack(">II", 12, 0x020000C8) + b"abcd",
             True),
            ("path without NUL", message(ADD_OBJECT, 1, 0, attr(A_OBJPATH, b"abcd")), True),
            ("short object id", message(INVOKE, 1, 0, attr(A_OBJID, b"\0\1") +
                                        a_str(A_METHOD, "m")), True),
            ("blobmsg name past its attribute", message(INVOKE, 1, 1, good_invoke + bad_name),
             True),
            ("signature member not a table",
             message(ADD_OBJECT, 1, 0, a_str(A_OBJPATH, "bad.sig") +
                     attr(A_SIGNATURE, bm_int32("m", 1))), True),
            ("subscriber list with a string",
             message(NOTIFY, 1, 0, attr(A_SUBSCRIBERS, a_str(A_OBJID, "x"))), True),
        ]
        for name, data, answered in cases:
            with self.subTest(name):
                raw = self.raw()
                raw.sock.sendall(data)
                if answered:
                    msg_type, _, _, attrs, _ = raw.recv()
                    self.assertEqual((msg_type, u32(attrs[A_STATUS][0])), (STATUS, 2))
                else:
                    self.assertTrue(raw.is_closed())
        with self.subTest("truncated message, then hang-up"):
            raw = RawClient(self.sock)
            raw.sock.sendall(message(PING, 1, 0, a_str(A_OBJPATH, "x" * 64))[:30])
            raw.close()
        with self.subTest("unsolicited reply"):
            raw = self.raw()
            raw.send(STATUS, 0x12345678, a_u32(A_STATUS, 0))
            raw.send(DATA, raw.id, a_u32(A_OBJID, 1))
        self.assertEqual(self.raw().request(PING), ([{}], 0))
        self.assertEqual(self.cli("list").returncode, 0)

    def test_slow_reader_neither_blocks_nor_grows_the_daemon(self):
        flooder = self.raw()
        self.add_raw_object(self.raw(), "raw.obj")
        ping = message(PING, 1, 0, a_str(A_OBJPATH, "x" * 65536))
        for _ in range(64):
            flooder.sock.sendall(ping)
        self.assertEqual(self.cli("list").stdout, "raw.obj\n")
        # Past the daemon's queue limit the reader is dropped instead of buffered forever.
        try:
            for _ in range(320):
                flooder.sock.sendall(ping)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(flooder.is_closed())
        self.assertEqual(self.cli("list").stdout, "raw.obj\n")


class CliTest(BusTestCase):

    def setUp(self):
        super().setUp()
        self.server = self.peer("serve", "test.obj", "test.other", "tester")
        self.obj_id = self.server.expect(r"ready ([0-9a-f]{8})").group(1)

    def test_list(self):
        cases = [
            ([], "test.obj\ntest.other\ntester\n", "", 0),
            (["test.*"], "test.obj\ntest.other\n", "", 0),
            (["test*"], "test.obj\ntest.other\ntester\n", "", 0),
            (["test.obj"], "test.obj\n", "", 0),
            (["test"], "", "Command failed: Not found\n", 4),
            (["-S", "list", "test"], "", "", 4),
        ]
        for args, out, err, rc in cases:
            with self.subTest(args):
                argv = args if args[:1] == ["-S"] else ["list", *args]
                got = self.cli(*argv)
                self.assertEqual((got.stdout, got.stderr, got.returncode), (out, err, rc))

    def test_verbose_list(self):
        got = self.cli("-v", "list", "test.obj")
        self.assertEqual(got.stdout, f"'test.obj' @{self.obj_id}\n"
                         '\t"echo":{"id":"Integer","msg":"String"}\n'
                         '\t"status":{"code":"Integer"}\n'
                         '\t"multi":{}\n'
                         '\t"sleep":{"ms":"Integer"}\n'
                         '\t"types":{"b":"Boolean","a":"Array","t":"Table","l":"(unknown)"}\n')

    def test_call(self):
        failed = "Command failed: ubus call "
        cases = [
            (["call", "test.obj", "echo", '{"id":5,"msg":"hi"}'],
             '{\n\t"id": 5,\n\t"msg": "hi"\n}\n', "", 0),
            (["call", "test.obj", "multi"], '{\n\t"n": 1\n}\n{\n\t"n": 2\n}\n', "", 0),
            (["call", "test.obj", "status", '{"code":0}'], "", "", 0),
            (["call", "test.obj", "nosuch"], "", failed + "test.obj nosuch (Method not found)\n",
             253),
            (["call", "test.obj", "status", '{"code":6}'], "",
             failed + 'test.obj status {"code":6} (Permission denied)\n', 250),
            (["call", "test.obj", "echo", '{"id":'], "",
             failed + 'test.obj echo {"id": (Parsing message data failed)\n', 244),
            (["call", "missing.obj", "echo"], "", "Command failed: Not found\n", 4),
            (["-t", "1", "call", "test.obj", "sleep", '{"ms":2000}'], "",
             failed + 'test.obj sleep {"ms":2000} (Request timed out)\n', 249),
            (["-S", "call", "test.obj", "nosuch"], "", "", 3),
            (["-S", "call", "test.obj", "status", '{"code":6}'], "", "", 6),
            (["-S", "call", "test.obj", "echo", "[1]"], "", "", 12),
            (["-S", "call", "missing.obj", "echo"], "", "", 4),
        ]
        for args, out, err, rc in cases:
            with self.subTest(args):
                got = self.cli(*args)
                self.assertEqual((got.stdout, got.stderr, got.returncode), (out, err, rc))

    def test_without_daemon(self):
        missing = os.path.join(self.tmp.name, "none.sock")
        for args, err in [(["list"], "Failed to connect to ubus\n"), (["-S", "list"], "")]:
            with self.subTest(args):
                got = self.cli(*args, sock=missing)
                self.assertEqual((got.stdout, got.stderr, got.returncode), ("", err, 255))

    def test_path_taken_by_another_client(self):
        dup = self.peer("serve", "test.obj")
        dup.expect("add test.obj: Invalid argument")
        self.assertEqual(dup.proc.wait(WAIT_S), 1)
        dup.stop()

    def test_empty_bus_lists_nothing(self):
        self.assertEqual(self.server.stop(), 0)
        got = self.cli("list")
        self.assertEqual((got.stdout, got.stderr, got.returncode), ("", "", 0))

    def test_listen_prints_matching_events(self):
        listen = subprocess.Popen([UBUS_CLI, "-s", self.sock, "listen", "net.*"],
                                  stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + WAIT_S
        while not select.select([listen.stdout], [], [], 0.1)[0]:
            self.assertLess(time.monotonic(), deadline, "listener never got an event")
            self.assertEqual(self.cli("send", "net.ready").returncode, 0)
        self.assertEqual(self.cli("send", "other", '{"k":1}').returncode, 0)
        self.assertEqual(self.cli("send", "net.up", '{"if":"wan"}').returncode, 0)
        lines = []
        while not lines or lines[-1].startswith('{ "net.ready"'):
            lines.append(listen.stdout.readline().rstrip("\n"))
        self.assertEqual(lines[-1], '{ "net.up": {"if":"wan"} }')
        listen.terminate()
        self.assertEqual(listen.wait(WAIT_S), 0)
        listen.stdout.close()


class NotifyTest(BusTestCase):

    def setUp(self):
        super().setUp()
        self.publisher = self.peer("publish", "test.pub")
        self.pub_id = self.publisher.expect(r"ready ([0-9a-f]{8})").group(1)

    def subscriber(self, *args):
        sub = self.peer("subscribe", "test.pub", *args)
        sub.expect(f"subscribed {self.pub_id}")
        return sub

    def notify(self, line):
        self.publisher.send(line)
        match = self.publisher.expect(r"notified (-?\d+) (\d+)((?: -?\d+)*)")
        return int(match.group(1)), sorted(int(s) for s in match.group(3).split())

    def test_each_subscriber_status_reaches_the_publisher(self):
        self.assertEqual(self.notify("notify ping 2000 {}"), (0, []))
        subs = [self.subscriber("0"), self.subscriber("2")]
        self.publisher.expect("active 1")
        self.assertEqual(self.notify('notify ping 5000 {"a":1}'), (0, [0, 2]))
        for sub in subs:
            sub.expect(r'notify ping \{"a":1\}')

    def test_notify_without_reply_and_timeout(self):
        sub = self.subscriber("0", "1500")
        self.assertEqual(self.notify('notify quick -1 {"b":true}'), (0, []))
        sub.expect(r'notify quick \{"b":true\}')
        self.assertEqual(self.notify("notify slow 300 {}"), (7, []))
        sub.expect(r"notify slow \{\}")

    def test_subscriber_count_changes_reach_the_owner(self):
        first = self.subscriber("0")
        self.publisher.expect("active 1")
        second = self.subscriber("0")
        self.assertEqual(first.stop(), 0)
        self.assertEqual(self.notify("notify ping 2000 {}"), (0, [0]))
        self.assertEqual(second.stop(), 0)
        self.publisher.expect("active 0")

    def test_subscriber_learns_that_the_publisher_died(self):
        sub = self.subscriber("0")
        self.publisher.stop(signal.SIGKILL)
        sub.expect(f"removed {self.pub_id}")

    def test_cli_subscribe_prints_notifications(self):
        watch = subprocess.Popen([UBUS_CLI, "-s", self.sock, "subscribe", "test.pub"],
                                 stdout=subprocess.PIPE, text=True)
        self.publisher.expect("active 1")
        self.assertEqual(self.notify('notify ev 2000 {"k":"v","n":[1,2]}'), (0, [0]))
        self.assertEqual(watch.stdout.readline(), '{ "ev": {"k":"v","n":[1,2]} }\n')
        watch.terminate()
        self.assertEqual(watch.wait(WAIT_S), 0)
        watch.stdout.close()


class ReconnectTest(BusTestCase):

    def test_objects_come_back_after_the_daemon_restarts(self):
        server = self.peer("serve", "test.obj", "test.tmp")
        old_id = server.expect(r"ready ([0-9a-f]{8})").group(1)
        self.stop_daemon()
        server.expect("lost")
        server.expect("remove 2")
        self.start_daemon()
        server.expect("reconnected 0")
        self.assertEqual(self.cli("list").stdout, "test.obj\n")
        verbose = self.cli("-v", "list").stdout
        self.assertNotIn(old_id, verbose.splitlines()[0])
        got = self.cli("call", "test.obj", "echo", '{"id":7}')
        self.assertEqual((got.stdout, got.returncode), ('{\n\t"id": 7\n}\n', 0))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)

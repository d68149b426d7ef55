#!/usr/bin/env python3
"""Stand-in for the drone's FPV pipeline: sends UDP datagrams of the given
sizes at a given rate to the drone relay's FPV port. Each datagram carries
its counter (32 bits, little-endian) in its first four bytes, then filler
derived from the counter, so that the far end can check order, loss and
content (see datagram()).

usage: fpv_source.py [--to HOST:PORT] [--rate PER_S] [--count N] SIZE...
  the sizes are used in turn; a rate of 0 sends as fast as it can;
  the counter starts at --first (default 0)."""

import argparse
import socket
import sys
import time

COUNTER_BYTES = 4
MAX_DATAGRAM = 65507


def datagram(counter, size):
    """The bytes of datagram number counter; sizes below four cut the counter short."""
    head = (counter & 0xFFFFFFFF).to_bytes(COUNTER_BYTES, "little")
    filler = bytes((counter + i) & 0xFF for i in range(COUNTER_BYTES, size))
    return (head + filler)[:size]


def address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("HOST:PORT expected, got %r" % text)
    return host, int(port)


def size(text):
    if not text.isdigit() or int(text) > MAX_DATAGRAM:
        raise argparse.ArgumentTypeError("size 0 to %d expected, got %r" % (MAX_DATAGRAM, text))
    return int(text)


def main(argv):
    parser = argparse.ArgumentParser(description="FPV datagram source")
    parser.add_argument("--to", type=address, default=("127.0.0.1", 9000))
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--count", type=int, default=None, help="datagrams in all (default: one per size)")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("sizes", type=size, nargs="+")
    args = parser.parse_args(argv)
    count = len(args.sizes) if args.count is None else args.count
    if count < 0 or args.rate < 0:
        parser.error("count and rate must not be negative")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    for i in range(count):
        if args.rate > 0:
            # Paced against the start, so that slow sends do not pile up delay.
            delay = start + i / args.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        sock.sendto(datagram(args.first + i, args.sizes[i % len(args.sizes)]), args.to)
    print("sent %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

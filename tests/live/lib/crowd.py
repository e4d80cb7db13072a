#!/usr/bin/env python3
"""Many connections from many client addresses, held open for a bounded time:

  crowd.py MODE ADDR PORT --first A --addresses N --per M --hold SECONDS [--every S] [--path P] [--once]

opens M connections from each of N addresses (A, A+1, ...; they must be the
client's own) to ADDR:PORT and keeps M open from each address until SECONDS
have passed or a TERM comes: a connection that ends (reset or closed by the
other end, refused, not connected within CONNECT_TIMEOUT) is opened again
RENEW_DELAY later, as an attacker who wants to keep the places would; with
--once it is not (a single burst of connections).

  trickle  each connection sends the request line and the Host line of a GET for
           P (never the blank line), then one more header byte every S seconds
  request  each connection sends a whole GET for P and waits for an answer

Prints "ready OPEN of N*M" once every connection was tried (or SETUP_LIMIT
passed), and at the end one line with what happened:
  "crowd: held H of N*M at the end, opened O, ended by the other end E, answered A, not connected C"
Every connection is closed with a reset at the end, so the other end frees it at once."""
import argparse
import errno
import heapq
import ipaddress
import random
import resource
import selectors
import signal
import socket
import struct
import sys
import time

CONNECT_TIMEOUT = 5.0
RENEW_DELAY = 0.2
SETUP_LIMIT = 20.0
# Connections started per step while the crowd builds up, so that the SYNs come in waves.
OPEN_BURST = 128
OPEN_STEP = 0.02
PAD = b"X-Pad: " + b"a" * 4000


class Conn:
    __slots__ = ("sock", "slot", "source", "connected", "started", "sent", "generation")

    def __init__(self, slot, source):
        self.slot = slot
        self.source = source
        self.sock = None
        self.connected = False
        self.started = 0.0
        self.sent = 0
        self.generation = 0


class Crowd:
    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.timers = []  # (when, seq, action, conn, generation)
        self.seq = 0
        self.stats = {"opened": 0, "ended": 0, "answered": 0, "unconnected": 0}
        first = ipaddress.IPv4Address(args.first)
        self.conns = [Conn(i, str(first + i // args.per)) for i in range(args.addresses * args.per)]
        self.head = b"GET %s HTTP/1.1\r\nHost: %s\r\n" % (args.path.encode(), args.addr.encode())
        self.stop = False

    def at(self, when, action, conn):
        self.seq += 1
        heapq.heappush(self.timers, (when, self.seq, action, conn, conn.generation))

    def open(self, c):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            s.bind((c.source, 0))
        except OSError:
            s.close()
            self.stats["unconnected"] += 1
            self.at(time.monotonic() + RENEW_DELAY, self.open, c)
            return
        c.generation += 1
        c.sock, c.connected, c.sent, c.started = s, False, 0, time.monotonic()
        self.stats["opened"] += 1
        err = s.connect_ex((self.args.addr, self.args.port))
        if err not in (0, errno.EINPROGRESS):
            self.drop(c, "unconnected")
            return
        self.sel.register(s, selectors.EVENT_WRITE, c)
        self.at(c.started + CONNECT_TIMEOUT, self.connect_deadline, c)

    def connect_deadline(self, c):
        if c.sock is not None and not c.connected:
            self.drop(c, "unconnected")

    def drop(self, c, why):
        """Ends the connection with a reset and opens it again later."""
        self.stats[why] += 1
        self.close(c)
        if not self.stop and not self.args.once:
            self.at(time.monotonic() + RENEW_DELAY, self.open, c)

    def close(self, c):
        s, c.sock = c.sock, None
        if s is None:
            return
        c.generation += 1
        try:
            self.sel.unregister(s)
        except (KeyError, ValueError):
            pass
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()

    def send(self, c, data):
        try:
            c.sock.send(data)
            c.sent += len(data)
            return True
        except BlockingIOError:
            return True
        except OSError:
            self.drop(c, "ended")
            return False

    def on_connected(self, c):
        if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.drop(c, "unconnected")
            return
        c.connected = True
        self.sel.modify(c.sock, selectors.EVENT_READ, c)
        if self.args.mode == "request":
            self.send(c, self.head + b"\r\n")
        elif self.send(c, self.head):
            # Each connection keeps its own phase, so the bytes do not come in waves.
            self.at(time.monotonic() + random.uniform(0.2, self.args.every), self.trickle, c)

    def trickle(self, c):
        if c.sock is None or not c.connected:
            return
        i = c.sent - len(self.head)
        if i < len(PAD) and self.send(c, PAD[i:i + 1]):
            self.at(time.monotonic() + self.args.every, self.trickle, c)

    def on_readable(self, c):
        try:
            data = c.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            self.drop(c, "ended")
            return
        if not data:
            self.drop(c, "ended")
        elif self.args.mode == "request":
            self.drop(c, "answered")

    def run_timers(self, now):
        while self.timers and self.timers[0][0] <= now:
            _, _, action, c, generation = heapq.heappop(self.timers)
            # A timer set for an earlier life of the connection is stale, except the one that opens it.
            if action == self.open or generation == c.generation:
                action(c)

    def held(self):
        return sum(1 for c in self.conns if c.connected)

    def loop(self):
        start = time.monotonic()
        deadline = start + self.args.hold
        pending = list(self.conns)
        ready = False
        while not self.stop and time.monotonic() < deadline:
            now = time.monotonic()
            if pending:
                for c in pending[:OPEN_BURST]:
                    self.open(c)
                del pending[:OPEN_BURST]
            if not ready and not pending:
                tried = all(c.connected or c.sock is None for c in self.conns)
                if tried or now - start > SETUP_LIMIT:
                    print("ready %d of %d" % (self.held(), len(self.conns)), flush=True)
                    ready = True
            wait = OPEN_STEP if pending or not ready else 0.1
            if self.timers:
                wait = min(wait, max(0.0, self.timers[0][0] - now))
            for key, events in self.sel.select(wait):
                c = key.data
                if c.sock is None:
                    continue
                if not c.connected:
                    self.on_connected(c)
                elif events & selectors.EVENT_READ:
                    self.on_readable(c)
            self.run_timers(time.monotonic())
        self.stop = True
        held = self.held()
        for c in self.conns:
            self.close(c)
        s = self.stats
        print("crowd: held %d of %d at the end, opened %d, ended by the other end %d, answered %d, not connected %d"
              % (held, len(self.conns), s["opened"], s["ended"], s["answered"], s["unconnected"]), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("trickle", "request"))
    ap.add_argument("addr")
    ap.add_argument("port", type=int)
    ap.add_argument("--first", required=True)
    ap.add_argument("--addresses", type=int, required=True)
    ap.add_argument("--per", type=int, required=True)
    ap.add_argument("--hold", type=float, required=True)
    ap.add_argument("--every", type=float, default=2.0)
    ap.add_argument("--path", default="/a/slow")
    ap.add_argument("--once", action="store_true")
    args = ap.parse_args()
    need = args.addresses * args.per + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            sys.exit("crowd: needs %d open files, the limit is %d" % (need, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    crowd = Crowd(args)

    def on_term(*_):
        crowd.stop = True
    signal.signal(signal.SIGTERM, on_term)
    crowd.loop()


if __name__ == "__main__":
    main()

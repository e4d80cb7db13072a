#!/usr/bin/env python3
"""Many pipelining connections from one client address, opened at once:

  pipecrowd.py ADDR PORT --conns N [--source S] [--timeout T] PATH...

opens N connections to ADDR:PORT (from the address S when given) without
waiting for any to connect, and on each, once it is open, writes a GET for
every PATH in one write, then reads the answers by their Content-Length. An
answer is right when it is whole and a word of its body is the path it was
asked for ("NAME GET PATH ..." or "NAME PATH"); the server's NAME, its first
word, is counted. Every connection is
bounded by T seconds (10) from its connect, and every one ends with a reset,
so the other end frees it at once.

Prints one line per connection that went wrong ("port P: what"), at most
SHOWN of each kind, and at the end:
  "pipecrowd: N connections: A answered, R reset, H hung, C cut, W wrong, U not connected; NAME:COUNT ..."
"""
import argparse
import collections
import errno
import resource
import selectors
import socket
import struct
import sys
import time

SHOWN = 4


class Conn:
    __slots__ = ("sock", "port", "started", "buf", "answers", "outcome")

    def __init__(self, sock):
        self.sock = sock
        self.port = 0
        self.started = time.monotonic()
        self.buf = b""
        self.answers = []
        self.outcome = None


def parse_answers(c, want):
    """Moves the whole answers in c.buf to c.answers; False when what came is no answer."""
    while len(c.answers) < want:
        end = c.buf.find(b"\r\n\r\n")
        if end < 0:
            return True
        head = c.buf[:end].split(b"\r\n")
        if head[0].split(b" ")[:2] not in ([b"HTTP/1.1", b"200"], [b"HTTP/1.0", b"200"]):
            return False
        length = None
        for line in head[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v.strip())
        if length is None:
            return False
        if len(c.buf) < end + 4 + length:
            return True
        c.answers.append(c.buf[end + 4:end + 4 + length])
        c.buf = c.buf[end + 4 + length:]
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("addr")
    ap.add_argument("port", type=int)
    ap.add_argument("paths", nargs="+")
    ap.add_argument("--conns", type=int, required=True)
    ap.add_argument("--source")
    ap.add_argument("--timeout", type=float, default=10.0)
    args = ap.parse_args()
    need = args.conns + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    request = b"".join(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (p.encode(), args.addr.encode())
                       for p in args.paths)
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(args.conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if args.source:
            s.bind((args.source, 0))
        c = Conn(s)
        c.port = s.getsockname()[1]
        conns.append(c)
        err = s.connect_ex((args.addr, args.port))
        if err not in (0, errno.EINPROGRESS):
            c.outcome = "unconnected"
            continue
        sel.register(s, selectors.EVENT_WRITE, c)
    open_conns = sum(1 for c in conns if c.outcome is None)
    names = collections.Counter()
    details = collections.defaultdict(list)

    def finish(c, outcome, why=""):
        c.outcome = outcome
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        if why and len(details[outcome]) < SHOWN:
            details[outcome].append("port %d: %s" % (c.port, why))

    deadline = time.monotonic() + args.timeout + 5
    while open_conns > 0 and time.monotonic() < deadline:
        for key, events in sel.select(0.1):
            c = key.data
            if c.outcome is not None:
                continue
            if events & selectors.EVENT_WRITE:
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    finish(c, "unconnected", "not connected")
                    open_conns -= 1
                    continue
                c.started = time.monotonic()
                c.sock.sendall(request)
                sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            try:
                data = c.sock.recv(65536)
            except ConnectionResetError:
                finish(c, "reset", "reset after %d answer(s)" % len(c.answers))
                open_conns -= 1
                continue
            if not data:
                finish(c, "cut", "closed after %d answer(s)" % len(c.answers))
                open_conns -= 1
                continue
            c.buf += data
            if not parse_answers(c, len(args.paths)):
                finish(c, "wrong", "no answer: %r" % c.buf[:60])
                open_conns -= 1
            elif len(c.answers) == len(args.paths):
                wrong = [(p, a[:40]) for p, a in zip(args.paths, c.answers) if p.encode() not in a.split()]
                if wrong:
                    finish(c, "wrong", "answers %r" % wrong)
                else:
                    finish(c, "answered")
                    for a in c.answers:
                        names[a.split()[0].decode(errors="replace")] += 1
                open_conns -= 1
        now = time.monotonic()
        for c in conns:
            if c.outcome is None and now - c.started > args.timeout:
                finish(c, "hung", "no whole answers after %.0f s (%d whole, %d bytes more)"
                       % (args.timeout, len(c.answers), len(c.buf)))
                open_conns -= 1
    for c in conns:
        if c.outcome is None:
            finish(c, "hung", "still open at the end")
        try:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        c.sock.close()
    for lines in details.values():
        for line in lines:
            print(line, flush=True)
    count = collections.Counter(c.outcome for c in conns)
    print("pipecrowd: %d connections: %d answered, %d reset, %d hung, %d cut, %d wrong, %d not connected; %s"
          % (len(conns), count["answered"], count["reset"], count["hung"], count["cut"], count["wrong"],
             count["unconnected"], " ".join("%s:%d" % kv for kv in sorted(names.items()))), flush=True)


if __name__ == "__main__":
    sys.exit(main())

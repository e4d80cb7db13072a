#!/usr/bin/env python3
"""A load of HTTP requests, each on a new connection and written in two
segments (the request line, then the rest), as fast as the answers come:

  loadgen.py SECONDS PROCESSES CONCURRENCY TARGET...

TARGET is ADDR:PORT:PREFIX:NAME; request i goes to target i mod the number of
targets and asks for PREFIX followed by a number, and its answer must be the
body "NAME PATH\\n" (httpserver.py's). Each of PROCESSES processes keeps
CONCURRENCY connections going: connect, write the two segments, read the
answer (Content-Length), close, and again, until SECONDS have passed; the
requests still open then get ANSWER_LIMIT more seconds.

Prints one line per process and then the sum:
  "load requests N answered A wrong W reset R timeout T eof E seconds S per_second P"
answered: the whole right answer; wrong: another answer; reset: the connection
was reset or refused; timeout: no whole answer within ANSWER_LIMIT seconds of
the connect; eof: the other end closed before the answer was whole."""
import errno
import os
import selectors
import socket
import sys
import time

# A request over a lossy link may wait for a few resends (a SYN after 1, 3 and 7 s).
ANSWER_LIMIT = 10.0
OUTCOMES = ("answered", "wrong", "reset", "timeout", "eof")


class Conn:
    __slots__ = ("sock", "want", "second", "data", "started")


def parse_targets(texts):
    out = []
    for t in texts:
        addr, port, prefix, name = t.split(":")
        out.append((addr, int(port), prefix, name))
    return out


def complete(data):
    """The body of the one answer in DATA once it is whole, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    body = data[end + 4:]
    return body[:length] if len(body) >= length else None


class Worker:
    def __init__(self, index, seconds, concurrency, targets):
        self.index = index
        self.seconds = seconds
        self.concurrency = concurrency
        self.targets = targets
        self.sel = selectors.DefaultSelector()
        self.counts = dict.fromkeys(OUTCOMES, 0)
        self.next = 0
        self.open = 0

    def start(self):
        addr, port, prefix, name = self.targets[self.next % len(self.targets)]
        path = "%sw%d-%d" % (prefix, self.index, self.next)
        self.next += 1
        c = Conn()
        head = b"GET %s HTTP/1.1\r\n" % path.encode()
        c.second = b"Host: %s\r\nUser-Agent: loadgen\r\n\r\n" % addr.encode()
        c.want = ("%s %s\n" % (name, path)).encode()
        c.data = head
        c.started = time.monotonic()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.sock = s
        self.open += 1
        err = s.connect_ex((addr, port))
        if err not in (0, errno.EINPROGRESS):
            self.finish(c, "reset")
            return
        self.sel.register(s, selectors.EVENT_WRITE, c)

    def finish(self, c, outcome):
        self.counts[outcome] += 1
        self.open -= 1
        try:
            self.sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()

    def on_connected(self, c):
        if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.finish(c, "reset")
            return
        # Two writes, two segments: the request line, then the headers.
        try:
            c.sock.send(c.data)
            c.sock.send(c.second)
        except OSError:
            self.finish(c, "reset")
            return
        c.data = b""
        self.sel.modify(c.sock, selectors.EVENT_READ, c)

    def on_readable(self, c):
        try:
            chunk = c.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            self.finish(c, "reset")
            return
        if not chunk:
            self.finish(c, "eof")
            return
        c.data += chunk
        body = complete(c.data)
        if body is not None:
            self.finish(c, "answered" if body == c.want else "wrong")

    def expire(self, now):
        for key in list(self.sel.get_map().values()):
            c = key.data
            if now - c.started > ANSWER_LIMIT:
                self.finish(c, "timeout")

    def run(self):
        begin = time.monotonic()
        stop_at = begin + self.seconds
        last_check = begin
        while True:
            now = time.monotonic()
            if now < stop_at:
                while self.open < self.concurrency:
                    self.start()
            elif self.open == 0:
                break
            for key, events in self.sel.select(0.1):
                c = key.data
                if c.data:
                    self.on_connected(c)
                else:
                    self.on_readable(c)
            now = time.monotonic()
            if now - last_check >= 0.5:
                self.expire(now)
                last_check = now
        return time.monotonic() - begin


def line(counts, seconds, load_seconds):
    """The rate counts the requests over the load's SECONDS, not the last answers' wait."""
    total = sum(counts[o] for o in OUTCOMES)
    return "load requests %d %s seconds %.1f per_second %.0f" % (
        total, " ".join("%s %d" % (o, counts[o]) for o in OUTCOMES), seconds, total / load_seconds)


def main():
    seconds, processes, concurrency = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    targets = parse_targets(sys.argv[4:])
    pipes = []
    pids = []
    for i in range(processes):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            worker = Worker(i, seconds, concurrency, targets)
            took = worker.run()
            os.write(w, (" ".join(str(worker.counts[o]) for o in OUTCOMES) + " %.3f\n" % took).encode())
            os._exit(0)
        os.close(w)
        pipes.append(r)
        pids.append(pid)
    total = dict.fromkeys(OUTCOMES, 0)
    longest = 0.0
    for r, pid in zip(pipes, pids):
        with os.fdopen(r) as f:
            words = f.read().split()
        os.waitpid(pid, 0)
        if len(words) != len(OUTCOMES) + 1:
            print("load: a process reported nothing", flush=True)
            continue
        counts = dict(zip(OUTCOMES, (int(x) for x in words[:-1])))
        took = float(words[-1])
        print("  " + line(counts, took, seconds), flush=True)
        for o in OUTCOMES:
            total[o] += counts[o]
        longest = max(longest, took)
    print(line(total, longest, seconds), flush=True)


if __name__ == "__main__":
    main()

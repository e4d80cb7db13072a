#!/usr/bin/env python3
"""A load of HTTP requests, each on a new connection and written in two
segments (the request line, then the rest), as fast as the answers come,
and a server fast enough for it:

  loadgen.py SECONDS PROCESSES CONCURRENCY TARGET...
  loadgen.py serve NAME PORT PROCESSES

The server answers every GET, kept alive, with the body "NAME PATH\n"
(Content-Length), from PROCESSES processes that share the port; it prints
"ready" once they all listen. Either way a TERM ends the processes this one
made, by their pids.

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
import signal
import socket
import sys
import time

# A request over a lossy link may wait for a few resends (a SYN after 1, 3 and 7 s).
ANSWER_LIMIT = 10.0
OUTCOMES = ("answered", "wrong", "reset", "timeout", "eof")


class Conn:
    __slots__ = ("sock", "want", "first", "second", "data", "started", "connected")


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
        c.first = head
        c.data = b""
        c.connected = False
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
            c.sock.send(c.first)
            c.sock.send(c.second)
        except OSError:
            self.finish(c, "reset")
            return
        c.connected = True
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
                if not c.connected:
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


def serve_one(name, listener):
    """One server process: every connection's requests answered as they complete."""
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    pending = {}
    while True:
        for key, _ in sel.select():
            if key.data is None:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                pending[conn] = b""
                sel.register(conn, selectors.EVENT_READ, conn)
                continue
            conn = key.data
            try:
                chunk = conn.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(conn)
                del pending[conn]
                conn.close()
                continue
            data = pending[conn] + chunk
            out = b""
            while b"\r\n\r\n" in data:
                head, data = data.split(b"\r\n\r\n", 1)
                words = head.split(b" ", 2)
                body = b"%s %s\n" % (name, words[1] if len(words) > 1 else b"?")
                out += b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
            pending[conn] = data
            if out:
                try:
                    conn.sendall(out)
                except OSError:
                    pass


class Children:
    """Forked processes that a TERM to this one ends too, each by its pid."""

    def __init__(self):
        self.pids = []
        # Set before any child exists, so that a TERM never leaves one behind.
        signal.signal(signal.SIGTERM, self.end)

    def end(self, *_):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in self.pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        os._exit(143)

    def fork(self, body):
        """Runs BODY() in a new process, which then exits; its pid."""
        # A TERM waits until the new child is on the list.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
            body()
            os._exit(0)
        self.pids.append(pid)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        return pid


def serve(name, port, processes):
    children = Children()
    for _ in range(processes):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listener.bind(("0.0.0.0", port))
        listener.listen(4096)
        listener.setblocking(False)
        children.fork(lambda: serve_one(name.encode(), listener))
        listener.close()
    print("ready", flush=True)
    while True:
        signal.pause()


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    seconds, processes, concurrency = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    targets = parse_targets(sys.argv[4:])
    children = Children()
    pipes = []
    pids = []
    for i in range(processes):
        r, w = os.pipe()

        def work(i=i, r=r, w=w):
            os.close(r)
            worker = Worker(i, seconds, concurrency, targets)
            took = worker.run()
            os.write(w, (" ".join(str(worker.counts[o]) for o in OUTCOMES) + " %.3f\n" % took).encode())
        pids.append(children.fork(work))
        os.close(w)
        pipes.append(r)
    total = dict.fromkeys(OUTCOMES, 0)
    longest = 0.0
    for r, pid in zip(pipes, pids):
        with os.fdopen(r) as f:
            words = f.read().split()
        os.waitpid(pid, 0)
        children.pids.remove(pid)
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

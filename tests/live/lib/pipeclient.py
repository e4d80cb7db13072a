#!/usr/bin/env python3
"""HTTP clients that pipeline and send bodies, for the framing tests of the
content-based-routing proxy. Each prints one line per answer: its body
stripped ("NAME PATH"; for a POST "NAME PATH" when the server's hash of the
body is right), "none" when no whole answer came in time, "cut" when the
connection ended inside an answer, "garbled" when what came is no answer
(after the first such line the rest are "none"); and at the end, when the
connection was reset, "reset".

  pipeclient.py pipeline ADDR PORT PATH...       the GETs in one write
  pipeclient.py pipeline-late ADDR PORT PATH...  all but the last GET in one write, the last
                                                 once the first answer's first bytes are in
  pipeclient.py expect ADDR PORT PATH BYTES [INNER]
                                                 a POST with "Expect: 100-continue"; its body
                                                 (beginning with a whole GET for INNER when
                                                 given) once "100 Continue" came (or after
                                                 EXPECT_WAIT); prints "continued" first when it came
  pipeclient.py body-like ADDR PORT PATH BYTES INNER
                                                 a POST whose body begins with a whole GET for
                                                 INNER, padded to BYTES, in a write of its own
                                                 after the head
  pipeclient.py post-then-get ADDR PORT PATH BYTES GETPATH
                                                 a POST with a BYTES-byte body and a GET for
                                                 GETPATH, in one write
  pipeclient.py headers ADDR PORT PATH COUNT     a GET with COUNT more header lines; "reset" when
                                                 it is refused, "closed" when the connection ends
                                                 without an answer

Answers are read by their framing: Content-Length, chunked, or until the
close; 1xx answers are interim. CBR_TIMEOUT (5 s) bounds each answer.
"""
import hashlib
import os
import socket
import sys
import time

TIMEOUT = float(os.environ.get("CBR_TIMEOUT", "5"))
EXPECT_WAIT = 2.0


class Cut(Exception):
    """The connection ended inside an answer."""


class Garbled(Exception):
    """Bytes that are not an answer where one should begin."""


class Reader:
    """Reads a socket with one deadline per answer."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False
        self.deadline = 0.0

    def fill(self):
        """More bytes into buf; False at the close. socket.timeout past the deadline."""
        if self.closed:
            return False
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout()
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def until(self, mark):
        while mark not in self.buf:
            if not self.fill():
                raise Cut()
        i = self.buf.index(mark) + len(mark)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            if not self.fill():
                raise Cut()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def to_close(self):
        while self.fill():
            pass
        out, self.buf = self.buf, b""
        return out

    def head(self):
        """(status, headers as a dict of lower-case names)."""
        lines = self.until(b"\r\n\r\n").split(b"\r\n")
        words = lines[0].split()
        if len(words) < 2 or not words[0].startswith(b"HTTP/") or not words[1].isdigit():
            raise Garbled()
        status = int(words[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            if k:
                headers[k.strip().lower()] = v.strip()
        return status, headers

    def chunked(self):
        body = b""
        while True:
            try:
                size = int(self.until(b"\r\n").split(b";")[0].strip(), 16)
            except ValueError:
                raise Garbled() from None
            if size == 0:
                while self.until(b"\r\n") != b"\r\n":
                    pass
                return body
            body += self.exactly(size)
            self.exactly(2)

    def answer(self, is_head=False, interim=None):
        """One final answer's body; an interim (1xx) answer calls INTERIM and is skipped."""
        self.deadline = time.monotonic() + TIMEOUT
        while True:
            status, headers = self.head()
            if 100 <= status < 200:
                if interim is not None:
                    interim(status)
                continue
            break
        if is_head or status in (204, 304):
            return b""
        if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            return self.chunked()
        if b"content-length" in headers:
            return self.exactly(int(headers[b"content-length"]))
        return self.to_close()


def connect(addr, port):
    s = socket.create_connection((addr, int(port)), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def get(path, addr):
    return b"GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: pipeclient\r\n\r\n" % (path.encode(), addr.encode())


def post_head(path, addr, size, extra=b""):
    return b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n%s\r\n" % (
        path.encode(), addr.encode(), size, extra)


def filler(size, start=b""):
    return (start + b"x" * size)[:size]


def posted(body, path, sent):
    """A POST's answer as "NAME PATH" when the server hashed the body SENT, else as it came."""
    name, _, digest = body.decode(errors="replace").strip().partition(" ")
    if digest == hashlib.sha256(sent).hexdigest():
        return "%s %s" % (name, path)
    return body.decode(errors="replace").strip() or "none"


def say(text):
    print(text, flush=True)


def read_answers(r, count, show=lambda b: b.decode(errors="replace").strip()):
    """COUNT answers, one line each; after the first missing one the rest are "none"."""
    for i in range(count):
        try:
            say(show(r.answer()))
        except (Cut, Garbled, socket.timeout) as e:
            say({Cut: "cut", Garbled: "garbled"}.get(type(e), "none"))
            for _ in range(count - i - 1):
                say("none")
            return


def pipeline(addr, port, paths, late):
    with connect(addr, port) as s:
        r = Reader(s)
        first = b"".join(get(p, addr) for p in (paths[:-1] if late else paths))
        s.sendall(first)
        if late:
            r.deadline = time.monotonic() + TIMEOUT
            try:
                if not r.fill():
                    raise Cut()
            except (socket.timeout, Cut):
                say("none")
                return
            s.sendall(get(paths[-1], addr))
        read_answers(r, len(paths))


def expect(addr, port, path, size, inner):
    body = filler(size, get(inner, addr) if inner else b"")
    with connect(addr, port) as s:
        r = Reader(s)
        s.sendall(post_head(path, addr, size, b"Expect: 100-continue\r\n"))
        # The interim answer is read by hand: the body goes once it came.
        r.deadline = time.monotonic() + EXPECT_WAIT
        try:
            status, _ = r.head()
            if status == 100:
                say("continued")
        except (socket.timeout, Cut):
            pass
        s.sendall(body)
        read_answers(r, 1, lambda b: posted(b, path, body))


def body_like(addr, port, path, inner, size):
    body = filler(size, get(inner, addr))
    with connect(addr, port) as s:
        r = Reader(s)
        s.sendall(post_head(path, addr, size))
        time.sleep(0.2)
        s.sendall(body)
        read_answers(r, 1, lambda b: posted(b, path, body))


def post_then_get(addr, port, path, size, get_path):
    body = filler(size)
    with connect(addr, port) as s:
        r = Reader(s)
        s.sendall(post_head(path, addr, size) + body + get(get_path, addr))
        read_answers(r, 1, lambda b: posted(b, path, body))
        read_answers(r, 1)


def many_headers(addr, port, path, count):
    req = get(path, addr)[:-2] + b"".join(b"X-Line-%d: v\r\n" % i for i in range(count)) + b"\r\n"
    with connect(addr, port) as s:
        r = Reader(s)
        s.sendall(req)
        try:
            say(r.answer().decode(errors="replace").strip())
        except Cut:
            say("closed")
        except Garbled:
            say("garbled")
        except socket.timeout:
            say("none")


def main():
    mode, addr, port = sys.argv[1], sys.argv[2], sys.argv[3]
    rest = sys.argv[4:]
    try:
        if mode in ("pipeline", "pipeline-late"):
            pipeline(addr, port, rest, mode == "pipeline-late")
        elif mode == "expect":
            expect(addr, port, rest[0], int(rest[1]), rest[2] if len(rest) > 2 else None)
        elif mode == "body-like":
            body_like(addr, port, rest[0], rest[2], int(rest[1]))
        elif mode == "post-then-get":
            post_then_get(addr, port, rest[0], int(rest[1]), rest[2])
        elif mode == "headers":
            many_headers(addr, port, rest[0], int(rest[1]))
        else:
            sys.exit("unknown mode " + mode)
    except (ConnectionResetError, BrokenPipeError):
        say("reset")
    except OSError as e:
        say("none (%s)" % e.__class__.__name__)


if __name__ == "__main__":
    main()

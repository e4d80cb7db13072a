#!/usr/bin/env python3
"""Raw HTTP clients for the content-based-routing tests. Each prints what it
got, one line per answer body ("none" when no answer came in time).

  cbrclient.py split ADDR PORT PATH         one request in three segments, 0.2 s apart
  cbrclient.py keepalive ADDR PORT PATH...  the requests one after the other on one connection
  cbrclient.py reset-early ADDR PORT        half a request, then a reset
  cbrclient.py reset-late ADDR PORT PATH    reads 100 KB of the answer, then a reset
  cbrclient.py stall ADDR PORT SECONDS      half a request, a pause, the rest
  cbrclient.py close-early ADDR PORT        closes before sending; "closed" when the other end closes too
  cbrclient.py lines ADDR PORT COUNT        COUNT requests, each on its own connection, written a
                                            header line at a time, 0.05 s apart
  cbrclient.py fin-with-data ADDR PORT COUNT  COUNT requests, each on its own connection, the last
                                            bytes of the request and the FIN in one segment; the
                                            answer is read until the other end closes
  cbrclient.py shutdown ADDR PORT COUNT     the same with shutdown(SHUT_WR) right after the request,
                                            the FIN in a segment of its own
  cbrclient.py post ADDR PORT COUNT BYTES   COUNT POSTs with a body of BYTES bytes, each on its own
                                            connection, the whole request in one write; "NAME PATH"
                                            when the server's hash of the body is right
  cbrclient.py kept-posts ADDR PORT COUNT PER BYTES PIECES
                                            COUNT kept-alive connections, each with PER POSTs one
                                            after the other, the head in one write and the body of
                                            BYTES bytes in PIECES writes 0.02 s apart; one line a
                                            POST, "NAME PATH" when the server's hash is right; POST
                                            j of connection i asks for /a/kI-J when j is even and
                                            /b/kI-J when it is odd; 40 connections at a time
  cbrclient.py paced ADDR PORT COUNT GAP TAG  COUNT GETs for /a/TAGi, each on its own connection,
                                            one started every GAP seconds whatever the others do
  cbrclient.py vanish ADDR PORT SPORT PATH  a request from source port SPORT, its answer, then a
                                            reset (the caller keeps the reset from leaving)
  cbrclient.py return ADDR PORT SPORT PATH  a request from source port SPORT again: the answer
                                            and " after SECONDS", or "none after SECONDS"

The modes with a COUNT ask for /a/TAGi when i is even and /b/TAGi when it is odd
(TAG l, f, h and p), ten connections at a time, and print the answers in the order of i;
paced asks for /a/ only, so that the rules send every request to s1.
The environment's CBR_TIMEOUT, when set, is how long an answer is waited for (5 s).
An answer read until a close that did not come ends in " (no close)"; "fin apart"
says that the request left before the shutdown, so its FIN could not ride with it.
"""
import concurrent.futures
import hashlib
import os
import socket
import struct
import sys
import time

TIMEOUT = float(os.environ.get("CBR_TIMEOUT", "5"))
# A handshake may lose SYNs on a lossy link: they come again after 1, 3 and 7 s.
CONNECT_TIMEOUT = 8.0
AT_ONCE = 10
# The kept-alive POSTs spend most of their time waiting between writes.
KEPT_AT_ONCE = 40
# How long a client back on an old port tries to connect: SYNs at 0, 1, 3 and 7 s.
RETURN_LIMIT = 10.0
# struct tcp_info: tcpi_data_segs_out, the segments with data the socket has sent.
TCPI_DATA_SEGS_OUT = 156


def connect(addr, port):
    s = socket.create_connection((addr, int(port)), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_answer(s):
    """One HTTP/1.1 answer with Content-Length; its body, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        body += chunk
    return body[:length]


def read_to_close(s, seconds):
    """Everything until the other end closes or SECONDS pass; (data, closed)."""
    deadline = time.monotonic() + seconds
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return data, False
        if not chunk:
            return data, True
        data += chunk


def body_of(data):
    """The body of the one complete HTTP answer in DATA, or None."""
    if b"\r\n\r\n" not in data:
        return None
    head, body = data.split(b"\r\n\r\n", 1)
    length = None
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    if length is None or len(body) < length:
        return None
    return body[:length]


def text(body):
    return body.decode(errors="replace").strip() if body else "none"


def show(body):
    print(text(body), flush=True)


def request(path, addr):
    return b"GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: cbrclient\r\n\r\n" % (path.encode(), addr.encode())


def tagged_path(tag, i):
    return "/%s/%s%d" % ("a" if i % 2 == 0 else "b", tag, i)


def each(count, one, at_once=AT_ONCE):
    """one(i) for i < COUNT, AT_ONCE at a time; prints what each returned, in order."""
    def guarded(i):
        try:
            return one(i)
        except OSError:
            return "none"
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        for line in pool.map(guarded, range(count)):
            print(line, flush=True)


def by_lines(addr, port, i):
    lines = request(tagged_path("l", i), addr).split(b"\r\n")[:-1]
    with socket.create_connection((addr, int(port)), timeout=CONNECT_TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for line in lines:
            s.sendall(line + b"\r\n")
            time.sleep(0.05)
        s.settimeout(TIMEOUT)
        return text(read_answer(s))


def half_closed(addr, port, i, fin_with_data):
    r = request(tagged_path("f" if fin_with_data else "h", i), addr)
    with socket.create_connection((addr, int(port)), timeout=CONNECT_TIMEOUT) as s:
        if fin_with_data:
            # Corked, the request waits in the socket; while none of it has left,
            # the shutdown puts the FIN on its last segment and sends that.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            s.sendall(r, socket.MSG_MORE)
            info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
            if struct.unpack_from("I", info, TCPI_DATA_SEGS_OUT)[0] != 0:
                return "fin apart"
            s.shutdown(socket.SHUT_WR)
        else:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(r)
            s.shutdown(socket.SHUT_WR)
        data, closed = read_to_close(s, TIMEOUT)
        return text(body_of(data)) + ("" if closed else " (no close)")


def post_body(i, size):
    return (b"p%d-" % i * size)[:size]


def posted(addr, port, i, size):
    path = tagged_path("p", i)
    body = post_body(i, size)
    r = b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s" % (
        path.encode(), addr.encode(), size, body)
    with socket.create_connection((addr, int(port)), timeout=CONNECT_TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(r)
        s.settimeout(TIMEOUT)
        got = text(read_answer(s))
    name, _, digest = got.partition(" ")
    return "%s %s" % (name, path) if digest == hashlib.sha256(body).hexdigest() else got


def kept_posts(addr, port, i, per, size, pieces):
    """PER POSTs on one connection; their lines joined by newlines."""
    out = []
    try:
        with socket.create_connection((addr, int(port)), timeout=CONNECT_TIMEOUT) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(TIMEOUT)
            for j in range(per):
                path = "/%s/k%d-%d" % ("a" if j % 2 == 0 else "b", i, j)
                body = post_body(i * per + j, size)
                s.sendall(b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (
                    path.encode(), addr.encode(), size))
                step = -(-size // pieces)
                for k in range(0, size, step):
                    time.sleep(0.02)
                    s.sendall(body[k:k + step])
                got = text(read_answer(s))
                name, _, digest = got.partition(" ")
                out.append("%s %s" % (name, path) if digest == hashlib.sha256(body).hexdigest() else got)
    except OSError:
        pass
    out += ["none"] * (per - len(out))
    return "\n".join(out)


def paced(addr, port, count, gap, tag):
    """Request i starts GAP * i seconds after the first, on a thread of its own."""
    start = time.monotonic()

    def one(i):
        time.sleep(max(0.0, start + gap * i - time.monotonic()))
        try:
            with connect(addr, port) as s:
                s.sendall(request("/a/%s%d" % (tag, i), addr))
                return text(read_answer(s))
        except OSError:
            return "none"
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        for line in pool.map(one, range(count)):
            print(line, flush=True)


def from_port(addr, port, sport, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", int(sport)))
    s.settimeout(seconds)
    try:
        s.connect((addr, int(port)))
    except OSError:
        s.close()
        raise
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    mode, addr, port = sys.argv[1], sys.argv[2], sys.argv[3]
    rest = sys.argv[4:]
    try:
        if mode == "split":
            r = request(rest[0], addr)
            with connect(addr, port) as s:
                for piece in (r[:7], r[7:30], r[30:]):
                    s.sendall(piece)
                    time.sleep(0.2)
                show(read_answer(s))
        elif mode == "keepalive":
            with connect(addr, port) as s:
                for path in rest:
                    s.sendall(request(path, addr))
                    show(read_answer(s))
        elif mode == "reset-early":
            s = connect(addr, port)
            s.sendall(b"GET /a/x HTTP/1.1\r\n")
            time.sleep(0.3)
            reset(s)
            print("reset", flush=True)
        elif mode == "reset-late":
            s = connect(addr, port)
            s.sendall(request(rest[0], addr))
            got = 0
            while got < 100000:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            reset(s)
            print("reset after %d" % (got >= 100000), flush=True)
        elif mode == "stall":
            with connect(addr, port) as s:
                r = request("/a/stall", addr)
                s.sendall(r[:10])
                time.sleep(float(rest[0]))
                try:
                    s.sendall(r[10:])
                    s.settimeout(2.0)
                    show(read_answer(s))
                except OSError:
                    print("none", flush=True)
        elif mode == "lines":
            each(int(rest[0]), lambda i: by_lines(addr, port, i))
        elif mode in ("fin-with-data", "shutdown"):
            each(int(rest[0]), lambda i: half_closed(addr, port, i, mode == "fin-with-data"))
        elif mode == "post":
            each(int(rest[0]), lambda i: posted(addr, port, i, int(rest[1])))
        elif mode == "kept-posts":
            each(int(rest[0]), lambda i: kept_posts(addr, port, i, int(rest[1]), int(rest[2]), int(rest[3])),
                 KEPT_AT_ONCE)
        elif mode == "paced":
            paced(addr, port, int(rest[0]), float(rest[1]), rest[2])
        elif mode == "vanish":
            with from_port(addr, port, rest[0], TIMEOUT) as s:
                s.sendall(request(rest[1], addr))
                show(read_answer(s))
                reset(s)
        elif mode == "return":
            start = time.monotonic()
            try:
                with from_port(addr, port, rest[0], RETURN_LIMIT) as s:
                    s.sendall(request(rest[1], addr))
                    s.settimeout(TIMEOUT)
                    got = text(read_answer(s))
            except OSError:
                got = "none"
            print("%s after %.1f" % (got, time.monotonic() - start), flush=True)
        elif mode == "close-early":
            with connect(addr, port) as s:
                s.shutdown(socket.SHUT_WR)
                print("closed" if s.recv(1) == b"" else "data", flush=True)
        else:
            sys.exit("unknown mode " + mode)
    except OSError:
        print("none", flush=True)


if __name__ == "__main__":
    main()

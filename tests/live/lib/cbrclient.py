#!/usr/bin/env python3
"""Raw HTTP clients for the content-based-routing tests. Each prints what it
got, one line per answer body ("none" when no answer came in time).

  cbrclient.py split ADDR PORT PATH         one request in three segments, 0.2 s apart
  cbrclient.py keepalive ADDR PORT PATH...  the requests one after the other on one connection
  cbrclient.py reset-early ADDR PORT        half a request, then a reset
  cbrclient.py reset-late ADDR PORT PATH    reads 100 KB of the answer, then a reset
  cbrclient.py stall ADDR PORT SECONDS      half a request, a pause, the rest
  cbrclient.py close-early ADDR PORT        closes before sending; "closed" when the other end closes too
"""
import socket
import struct
import sys
import time

TIMEOUT = 5.0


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


def show(body):
    print(body.decode(errors="replace").strip() if body else "none", flush=True)


def request(path, addr):
    return b"GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: cbrclient\r\n\r\n" % (path.encode(), addr.encode())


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

#!/usr/bin/env python3
"""A test client: makes COUNT requests to ADDRESS:PORT and prints one line per
request, the server's answer ("NAME CLIENT-ADDRESS") or "none" when no answer
came within the timeout.

  client.py http ADDRESS PORT COUNT   a new TCP connection and one HTTP GET each
  client.py udp ADDRESS PORT COUNT    one datagram each, all from one socket
  client.py udp1 ADDRESS PORT COUNT   one datagram each, each from a new socket
  client.py udpbig ADDRESS PORT COUNT one 3,000-byte datagram each (sent as fragments),
                                      all from one socket

CLIENT_TOS (environment): the IP type-of-service byte of the HTTP connections.
"""
import os
import socket
import sys

TIMEOUT = 2.0
TOS = int(os.environ.get("CLIENT_TOS", "0"), 0)


def http_connect(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if TOS:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, TOS)
        s.settimeout(TIMEOUT)
        s.connect((addr, port))
    except OSError:
        s.close()
        raise
    return s


def read_answer(s):
    """The body of the HTTP answer on a connection whose request was sent, or "none"."""
    data = b""
    while len(data) < 65536:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    body = data.split(b"\r\n\r\n", 1)
    if len(body) != 2 or not data.startswith(b"HTTP/1.0 200"):
        return "none"
    return body[1].decode(errors="replace").strip() or "none"


def http_once(addr, port):
    try:
        with http_connect(addr, port) as s:
            s.settimeout(TIMEOUT)
            s.sendall(b"GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % addr.encode())
            return read_answer(s)
    except OSError:
        return "none"


def udp_once(sock, addr, port, seq, size=0):
    try:
        request = b"request %d\n" % seq
        sock.sendto(request + b"." * max(0, size - len(request)), (addr, port))
        data, peer = sock.recvfrom(65536)
        if peer[0] != addr:
            return "wrong-source %s" % peer[0]
        return data.decode(errors="replace").strip() or "none"
    except OSError:
        return "none"


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    mode, addr, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    shared = None
    if mode in ("udp", "udpbig"):
        shared = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        shared.settimeout(TIMEOUT)
    for seq in range(count):
        if mode == "http":
            line = http_once(addr, port)
        elif mode == "udp":
            line = udp_once(shared, addr, port, seq)
        elif mode == "udpbig":
            line = udp_once(shared, addr, port, seq, 3000)
        elif mode == "udp1":
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(TIMEOUT)
                line = udp_once(s, addr, port, seq)
        else:
            print(__doc__, file=sys.stderr)
            return 2
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Neighbours of the socket natives' tests.

netns_peers.py tcp ADDR PORT
    accepts connections; sends each 6,000 bytes of 'x', then echoes what it gets
netns_peers.py echo ADDR ALTERNATE
    answers every echo request to ADDR (the kernel's own answers are off) with
    an echo request, a reply with another identifier, then the right reply
    from ALTERNATE
"""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live", "lib"))
from rawframes import checksum  # noqa: E402  (the live library's RFC 1071 sum)


def tcp(addr, port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((addr, port))
    server.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        conn.sendall(b"x" * 6000)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.close()


def icmp(kind, ident, seq, payload):
    head = struct.pack("!BBHHH", kind, 0, 0, ident, seq)
    return struct.pack("!BBHHH", kind, 0, checksum(head + payload), ident, seq) + payload


def raw(bound):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    if bound:
        s.bind((bound, 0))
    return s


def echo(addr, alternate):
    listener, own, alt = raw(addr), raw(addr), raw(alternate)
    print("ready", flush=True)
    while True:
        packet, peer = listener.recvfrom(2048)
        head = (packet[0] & 15) * 4
        message = packet[head:]
        if len(message) < 8 or message[0] != 8 or packet[16:20] != socket.inet_aton(addr):
            continue
        ident, seq = struct.unpack("!HH", message[4:8])
        data = message[8:]
        own.sendto(icmp(8, ident, seq, data), (peer[0], 0))
        own.sendto(icmp(0, (ident + 1) & 0xFFFF, seq, data), (peer[0], 0))
        alt.sendto(icmp(0, ident, seq, data), (peer[0], 0))


if __name__ == "__main__":
    if sys.argv[1] == "tcp":
        tcp(sys.argv[2], int(sys.argv[3]))
    else:
        echo(sys.argv[2], sys.argv[3])

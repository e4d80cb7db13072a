#!/usr/bin/env python3
"""Crafted IPv4 packets sent as whole Ethernet frames, and a capture that
shows them as they arrive, so that a test can tell whether a forwarder left
every byte of the IP packet as it was.

  rawframes.py send DSTMAC DST PORT     sends the crafted packets to DST on eth0
                                        and prints each IP packet in hex
  rawframes.py one DSTMAC DST PORT TAG   sends one UDP datagram (payload TAG) to DST
                                        in a frame to DSTMAC and prints it in hex
  rawframes.py flood DSTMAC DST PORT RATE SECONDS
                                        first fragments (more-fragments set, never
                                        completed) from changing sources, RATE a second
  rawframes.py capture DST SECONDS      prints in hex each IPv4 packet to DST that
                                        reaches eth0 (until SECONDS or TERM)

The crafted packets are the ones a kernel's raw IP socket would change: the
two fragments of a UDP datagram whose identification is 0, a UDP datagram
from 0.0.0.0 and one whose header checksum is wrong. They are sent on a
packet socket, so this host's kernel does not change them either.
"""
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ip_header(src, dst, ident, frag, payload_len, proto=17, bad_checksum=False):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, ident, frag, 64, proto, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    ck = checksum(hdr)
    if bad_checksum:
        ck ^= 0x5A5A
    return hdr[:10] + struct.pack("!H", ck) + hdr[12:]


def udp(src, dst, sport, dport, data):
    length = 8 + len(data)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, length)
    ck = checksum(pseudo + struct.pack("!HHHH", sport, dport, length, 0) + data) or 0xFFFF
    return struct.pack("!HHHH", sport, dport, length, ck) + data


def crafted(dst, port):
    me = local_address()
    packets = []
    # A datagram of 8 + 40 bytes in two fragments, identification 0, DF clear.
    body = udp(me, dst, 40001, port, b"fragment-zero-id-" + b"x" * 23)
    first, rest = body[:24], body[24:]
    packets.append(ip_header(me, dst, 0, 0x2000, len(first)) + first)
    packets.append(ip_header(me, dst, 0, 24 // 8, len(rest)) + rest)
    data = udp("0.0.0.0", dst, 40002, port, b"from-nowhere")
    packets.append(ip_header("0.0.0.0", dst, 0x1234, 0x4000, len(data)) + data)
    data = udp(me, dst, 40003, port, b"bad-header-checksum")
    packets.append(ip_header(me, dst, 0x4321, 0x4000, len(data), bad_checksum=True) + data)
    return packets


def local_address():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        import fcntl
        req = struct.pack("256s", b"eth0")
        return socket.inet_ntoa(fcntl.ioctl(s.fileno(), 0x8915, req)[20:24])  # SIOCGIFADDR
    finally:
        s.close()


def frame_socket():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind(("eth0", 0))
    return s


def eth_header(s, dstmac):
    return bytes.fromhex(dstmac.replace(":", "")) + s.getsockname()[4][:6] + b"\x08\x00"


def send(dstmac, dst, port):
    s = frame_socket()
    head = eth_header(s, dstmac)
    for p in crafted(dst, int(port)):
        s.send(head + p)
        print(p.hex(), flush=True)
        time.sleep(0.05)


def one(dstmac, dst, port, tag):
    s = frame_socket()
    me = local_address()
    data = udp(me, dst, 40004, int(port), tag.encode())
    packet = ip_header(me, dst, 0x5151, 0x4000, len(data)) + data
    s.send(eth_header(s, dstmac) + packet)
    print(packet.hex(), flush=True)


def flood(dstmac, dst, port, rate, seconds):
    s = frame_socket()
    head = eth_header(s, dstmac)
    data = udp("192.0.2.10", dst, 40000, int(port), b"f" * 1000)
    rate, until = float(rate), time.monotonic() + float(seconds)
    sent, start, ident = 0, time.monotonic(), 1
    while time.monotonic() < until:
        # One new datagram each time: a new identification, a first fragment only.
        s.send(head + ip_header("203.0.113.%d" % (1 + ident % 250), dst, ident & 0xFFFF, 0x2000, len(data)) + data)
        sent += 1
        ident += 1
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    print(sent, flush=True)


def capture(dst, seconds):
    want = socket.inet_aton(dst)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind(("eth0", 0))
    s.settimeout(0.2)
    until = time.monotonic() + float(seconds)
    print("ready", flush=True)
    while not stop and time.monotonic() < until:
        try:
            frame, meta = s.recvfrom(65536)
        except (socket.timeout, InterruptedError):
            continue
        if meta[2] == PACKET_OUTGOING or len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        if ip[16:20] != want:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        print(ip[:total].hex(), flush=True)


def main():
    args = sys.argv[1:]
    if args[:1] == ["send"] and len(args) == 4:
        send(*args[1:])
    elif args[:1] == ["one"] and len(args) == 5:
        one(*args[1:])
    elif args[:1] == ["flood"] and len(args) == 6:
        flood(*args[1:])
    elif args[:1] == ["capture"] and len(args) == 3:
        capture(*args[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

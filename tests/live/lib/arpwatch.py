#!/usr/bin/env python3
"""Waits for a machine to claim an address: prints the time the kernel received
the first ARP frame on this namespace's eth0 whose sender is MAC with ADDRESS
(nanoseconds since the epoch), or "none" after SECONDS. Prints "ready" once it
listens. The kernel's receive time does not depend on how soon this process
runs, so a loaded machine does not lengthen what it measures.

  arpwatch.py MAC ADDRESS SECONDS
"""
import socket
import struct
import sys
import time

ETH_P_ARP = 0x0806
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4


def claims(frame, mac, address):
    """An ARP frame (request or reply) that says ADDRESS is at MAC."""
    return len(frame) >= 42 and frame[12:14] == b"\x08\x06" and frame[22:28] == mac and frame[28:32] == address


def received_ns(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec * 1_000_000_000 + nsec
    return time.time_ns()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    mac = bytes.fromhex(sys.argv[1].replace(":", ""))
    address = socket.inet_aton(sys.argv[2])
    until = time.monotonic() + float(sys.argv[3])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    s.bind(("eth0", 0))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    print("ready", flush=True)
    while True:
        left = until - time.monotonic()
        if left <= 0:
            print("none", flush=True)
            return 0
        s.settimeout(left)
        try:
            frame, ancillary, _, meta = s.recvmsg(2048, socket.CMSG_SPACE(16))
        except socket.timeout:
            continue
        if meta[2] != PACKET_OUTGOING and claims(frame, mac, address):
            print(received_ns(ancillary), flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main())

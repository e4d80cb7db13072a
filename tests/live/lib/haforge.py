#!/usr/bin/env python3
"""Sends one forged high-availability message: GRE with the HA key and the
HA port as protocol type, a 12-byte header with the given command and
machine address, from this namespace's own address to DESTINATION.

  haforge.py DESTINATION FSM-ADDRESS COMMAND [PORT]
"""
import socket
import struct
import sys


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    dst, fsm, cmd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) == 5 else 31415
    gre = struct.pack("!HHI", 0x2000, port, 0xBEEFFEED)
    msg = struct.pack("<HH4sHH", 1, 0x0300, socket.inet_aton(fsm), cmd, 0)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)
    for _ in range(5):
        s.sendto(gre + msg, (dst, 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())

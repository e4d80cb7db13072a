#!/usr/bin/env python3
"""Watches the frames that reach this namespace's eth0 and counts, per source
MAC address, the IPv4 packets whose source address is ADDRESS. Prints
"MAC COUNT" lines when it ends: after SECONDS, or on TERM or INT.

  macwatch.py ADDRESS SECONDS
"""
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    want = socket.inet_aton(sys.argv[1])
    until = time.monotonic() + float(sys.argv[2])
    counts = {}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind(("eth0", 0))
    s.settimeout(0.2)
    print("ready", flush=True)
    while not stop and time.monotonic() < until:
        try:
            frame, meta = s.recvfrom(65536)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if meta[2] == PACKET_OUTGOING or len(frame) < 34:
            continue
        if frame[12:14] != b"\x08\x00" or frame[26:30] != want:
            continue
        mac = ":".join("%02x" % b for b in frame[6:12])
        counts[mac] = counts.get(mac, 0) + 1
    for mac, n in sorted(counts.items()):
        print(mac, n, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

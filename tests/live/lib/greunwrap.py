#!/usr/bin/env python3
"""A remote server's GRE unwrapper (this kernel has no GRE devices): takes the
IPv4/GRE packets that arrive at this namespace with the wide-area key
0xDEADBEEF and protocol type 0x0800, removes the 28-byte outer header and
writes the inner IPv4 packet into a TUN device, so that the namespace's own
stack receives it as if it had arrived directly. Prints "ready" when the TUN
device is up, then a count line "unwrapped N, refused M" when it is ended.
With SOURCE, packets whose outer source address is not SOURCE are refused.

  greunwrap.py TUN-NAME [SOURCE]
"""
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
GRE_KEY_WAZT = 0xDEADBEEF


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    # Inner packets come from addresses that this side routes elsewhere: no reverse-path check.
    for key in ("all", name):
        subprocess.run(["sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % key], check=True)
    subprocess.run(["ip", "link", "set", name, "up"], check=True)
    return fd


def inner_packet(packet, source):
    """The inner IPv4 packet of a wide-area GRE packet from source (None: any), or None."""
    if source is not None and packet[12:16] != source:
        return None
    ihl = (packet[0] & 0x0F) * 4
    gre = packet[ihl:ihl + 8]
    if len(gre) < 8:
        return None
    flags, proto, key = struct.unpack("!HHI", gre)
    if flags != 0x2000 or proto != 0x0800 or key != GRE_KEY_WAZT:
        return None
    return packet[ihl + 8:]


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    source = socket.inet_aton(sys.argv[2]) if len(sys.argv) == 3 else None
    tun = open_tun(sys.argv[1])
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    done = refused = 0
    print("ready", flush=True)
    while not stop:
        ready, _, _ = select.select([raw], [], [], 0.2)
        if not ready:
            continue
        packet = raw.recv(65535)
        inner = inner_packet(packet, source)
        if inner is None:
            refused += 1
            continue
        os.write(tun, inner)
        done += 1
    print("unwrapped %d, refused %d" % (done, refused), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

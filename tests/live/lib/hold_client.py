#!/usr/bin/env python3
"""A test client that holds connections open while a command runs:

  hold_client.py ADDRESS PORT COUNT OUTPUT CMD...

opens COUNT TCP connections to ADDRESS:PORT, sends the first line of an HTTP
request on each (the connections are established and stay open), runs CMD with
its output in the file OUTPUT, then completes each request and prints one line
per connection: "CLIENT-PORT NAME", NAME being the server that answered (or
"none"). The whole run is bounded by timeouts."""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import TIMEOUT, read_answer  # noqa: E402


def finish(sock):
    """Completes the request; the name of the server that answered, or "none"."""
    try:
        sock.sendall(b"\r\n")
        return read_answer(sock).split()[0]
    except OSError:
        return "none"
    finally:
        sock.close()


def main():
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    addr, port, count, output, cmd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
    socks = []
    for _ in range(count):
        s = socket.create_connection((addr, port), timeout=TIMEOUT)
        s.settimeout(TIMEOUT)
        s.sendall(b"GET / HTTP/1.0\r\nHost: %s\r\n" % addr.encode())
        socks.append(s)
    with open(output, "w") as out:
        subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, timeout=10, check=False)
    for s in socks:
        client_port = s.getsockname()[1]
        print("%d %s" % (client_port, finish(s)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

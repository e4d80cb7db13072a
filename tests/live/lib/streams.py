#!/usr/bin/env python3
"""Long-lived TCP streams for the failover test.

  streams.py serve NAME PORT [BIND]
      accepts connections on PORT; each connection is answered first with
      "NAME\\n" and then with every byte it receives (an echo).
  streams.py run ADDRESS PORT COUNT SECONDS
      opens COUNT connections, each sends a pseudo-random byte stream in small
      pieces for SECONDS seconds and reads the echo back; prints one line per
      stream: "SERVER OK|FAIL SENT-DIGEST RECEIVED-DIGEST BYTES REASON".
      A stream is OK when every byte came back in order (equal digests) and no
      reset or timeout ended it.
"""
import hashlib
import random
import socket
import sys
import threading
import time


def serve(name, port, bind):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((bind, port))
    ls.listen(64)
    print("ready", flush=True)

    def one(c):
        try:
            c.sendall(name.encode() + b"\n")
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        finally:
            c.close()

    while True:
        c, _ = ls.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def stream(addr, port, seconds, seed, out, idx):
    rng = random.Random(seed)
    sent, got = hashlib.sha256(), hashlib.sha256()
    nsent = nrecv = 0
    server, reason = "none", ""
    try:
        s = socket.create_connection((addr, port), timeout=10)
        s.settimeout(10)
        line = b""
        while not line.endswith(b"\n"):
            b = s.recv(1)
            if not b:
                raise OSError("closed before the name")
            line += b
        server = line.decode().strip()
        end = time.time() + seconds
        while time.time() < end:
            chunk = bytes(rng.getrandbits(8) for _ in range(200))
            s.sendall(chunk)
            sent.update(chunk)
            nsent += len(chunk)
            while nrecv < nsent:
                d = s.recv(nsent - nrecv)
                if not d:
                    raise OSError("closed by the peer")
                got.update(d)
                nrecv += len(d)
            time.sleep(0.05)
        s.close()
    except OSError as e:
        reason = str(e).replace(" ", "_") or type(e).__name__
    ok = not reason and sent.hexdigest() == got.hexdigest()
    out[idx] = "%s %s %s %s %d %s" % (server, "OK" if ok else "FAIL", sent.hexdigest()[:16],
                                      got.hexdigest()[:16], nsent, reason)


def run(addr, port, count, seconds):
    out = [""] * count
    ts = [threading.Thread(target=stream, args=(addr, port, seconds, i + 1, out, i)) for i in range(count)]
    for t in ts:
        t.start()
        time.sleep(0.05)
    for t in ts:
        t.join()
    for line in out:
        print(line, flush=True)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "0.0.0.0")
    elif len(sys.argv) == 6 and sys.argv[1] == "run":
        run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

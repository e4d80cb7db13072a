#!/usr/bin/env python3
"""A kept-alive HTTP client that keeps writing while its servers close: for
servers that close each connection after a few requests.

  keepwriter.py ADDR PORT TAG COUNT [AHEAD]

COUNT requests, for /a/k/TAGi or /b/k/TAGi in runs of one to four for the same
letter (the same runs every time), every third one a POST with a small body. A
connection carries AHEAD (3) requests written ahead of their answers: each
answer that comes lets the next request go at once, so the client is still
writing when a server's answer says it closes, and after. When the connection
ends (the server's FIN, a reset, or no answer in CBR_TIMEOUT seconds), the
requests that got no answer on it go again, in order, on a new connection, as
a browser sends them again. Prints one line per answer as it came ("NAME METHOD
URI"), a line "# ..." for each connection saying how it ended, and at the end
"connections N unanswered M": M requests still without
an answer after MAX_CONNECTIONS connections or TOTAL_LIMIT seconds.
"""
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pipeclient import Cut, Garbled, Reader, connect  # noqa: E402

TIMEOUT = float(os.environ.get("CBR_TIMEOUT", "5"))
MAX_CONNECTIONS = 200
# However the connections end, the client gives up after this long.
TOTAL_LIMIT = 45.0
BODY = b"k" * 100


def requests(tag, count):
    """(method, uri) for each request: runs of 1 to 4 for one server, then the other's."""
    rng = random.Random(43)
    out, letter = [], "a"
    while len(out) < count:
        for _ in range(rng.randint(1, 4)):
            if len(out) < count:
                method = "POST" if len(out) % 3 == 2 else "GET"
                out.append((method, "/%s/k/%s%d" % (letter, tag, len(out))))
        letter = "b" if letter == "a" else "a"
    return out


def encode(req, addr):
    method, uri = req
    if method == "POST":
        return b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s" % (
            uri.encode(), addr.encode(), len(BODY), BODY)
    return b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (uri.encode(), addr.encode())


def one_connection(addr, port, pending, ahead):
    """Serves PENDING from its front until the connection ends; returns the answers' lines.
    Prints how the connection ended on a line of its own that begins with "#"."""
    got = []
    end = "the client"
    try:
        s = connect(addr, port)
    except OSError:
        time.sleep(0.2)
        return got
    with s:
        r = Reader(s)
        sent = 0
        writable = True

        def write_next():
            """The next request, while the connection takes them; a failed write stops the writing only:
            answers already on their way are still read (after a reset, what came before it is kept)."""
            nonlocal sent, writable
            if not writable or sent >= len(pending):
                return
            try:
                s.sendall(encode(pending[sent], addr))
                sent += 1
            except OSError:
                writable = False

        try:
            for _ in range(ahead):
                write_next()
            while pending and sent > 0:
                body = r.answer()
                line = body.decode(errors="replace").strip()
                print(line, flush=True)
                got.append(line)
                pending.pop(0)
                sent -= 1
                # The next request goes as soon as an answer is in, whatever that answer said.
                write_next()
        except Cut:
            end = "a close"
        except Garbled:
            end = "no answer (garbled)"
        except socket.timeout:
            end = "no answer in time"
        except OSError as e:
            end = e.__class__.__name__
        if not writable:
            end += " (a write had failed)"
        print("# %d answer(s), then %s with %d written and unanswered (%s)" % (
            len(got), end, sent, " ".join(u for _, u in pending[:sent])), flush=True)
    return got


def main():
    addr, port, tag, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ahead = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    pending = requests(tag, count)
    connections = 0
    end = time.monotonic() + TOTAL_LIMIT
    while pending and connections < MAX_CONNECTIONS and time.monotonic() < end:
        connections += 1
        one_connection(addr, port, pending, ahead)
    print("connections %d unanswered %d" % (connections, len(pending)), flush=True)


if __name__ == "__main__":
    main()

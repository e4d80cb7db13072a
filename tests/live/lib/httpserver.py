#!/usr/bin/env python3
"""An HTTP/1.1 test server for the content-based-routing tests. Keeps
connections alive. GET PATH answers "NAME PATH\n"; a path ending in /big
answers BIG_BYTES bytes of fixed pseudo-random content (the same on every
server and run, see big_body); POST answers "NAME SHA256-OF-BODY\n" (and
sends "100 Continue" first when the request expects it).

The second part of a GET's path chooses how the answer is framed and
written, for clients that pipeline (/a/len/x, /b/chunked/y, ...):
  len      Content-Length; the head and the body in PIECES writes
  chunked  chunked transfer coding, each chunk a write of its own
  close    no length: the body in PIECES writes, then the server closes
Each write follows the last after PIECE_GAP seconds, so that a client sees
the first bytes of an answer before its end."""
import argparse
import hashlib
import http.client
import http.server
import socketserver
import threading
import time

PIECES = 3
PIECE_GAP = 0.05


def pieces(data, count=PIECES):
    """DATA cut into COUNT parts of nearly equal size (the last may be empty)."""
    step = max(1, -(-len(data) // count))
    return [data[i:i + step] for i in range(0, max(len(data), 1), step)]


def framing(path):
    """The framing a path asks for: its second part when that names one, else None."""
    parts = path.split("/")
    if len(parts) > 2 and parts[2] in ("len", "chunked", "close"):
        return parts[2]
    return None

BIG_BYTES = 5 * 1024 * 1024


def big_body():
    """The download's content: SHA-256 in counter mode, so a client can check it by hash."""
    out = bytearray()
    i = 0
    while len(out) < BIG_BYTES:
        out += hashlib.sha256(b"oxazt-%d" % i).digest()
        i += 1
    return bytes(out[:BIG_BYTES])


def main():
    # A request with hundreds of header lines is answered like any other, so that a test
    # sees which server got it.
    http.client._MAXHEADERS = 1000
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bind", default="0.0.0.0")
    args = ap.parse_args()
    big = big_body()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 30

        def log_message(self, *a):
            pass

        def send_body(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def write_slowly(self, data):
            for piece in pieces(data):
                self.wfile.write(piece)
                time.sleep(PIECE_GAP)

        def send_framed(self, how, body):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            if how == "len":
                self.send_header("Content-Length", str(len(body)))
            elif how == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            time.sleep(PIECE_GAP)
            if how == "chunked":
                for piece in pieces(body):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    time.sleep(PIECE_GAP)
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.write_slowly(body)

        def do_GET(self):
            how = framing(self.path)
            if self.path.endswith("/big"):
                self.send_body(big)
            elif how is not None:
                self.send_framed(how, ("%s %s\n" % (args.name, self.path)).encode())
            else:
                self.send_body(("%s %s\n" % (args.name, self.path)).encode())

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(n)
            self.send_body(("%s %s\n" % (args.name, hashlib.sha256(data).hexdigest())).encode())

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        allow_reuse_address = True
        daemon_threads = True
        request_queue_size = 256

    srv = Server((args.bind, args.port), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()

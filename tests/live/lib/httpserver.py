#!/usr/bin/env python3
"""An HTTP/1.1 test server for the content-based-routing tests. Keeps
connections alive. GET PATH answers "NAME PATH\n"; a path ending in /big
answers BIG_BYTES bytes of fixed pseudo-random content (the same on every
server and run, see big_body); POST answers "NAME SHA256-OF-BODY\n"."""
import argparse
import hashlib
import http.server
import socketserver
import threading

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

        def do_GET(self):
            if self.path.endswith("/big"):
                self.send_body(big)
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

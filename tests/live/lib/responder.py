#!/usr/bin/env python3
"""A test server that names itself: answers each HTTP request (TCP) and each
UDP datagram with "NAME CLIENT-ADDRESS\n", the address being the peer it saw.
Every connection is read with a timeout; the server runs until it is ended."""
import argparse
import socket
import socketserver
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--tcp", type=int, default=0, help="HTTP port (0: none)")
    ap.add_argument("--udp", type=int, default=0, help="UDP port (0: none)")
    ap.add_argument("--bind", default="0.0.0.0",
                    help="address to listen on; a UDP server answers from it, so give the cluster address")
    args = ap.parse_args()

    def answer(peer):
        return ("%s %s\n" % (args.name, peer)).encode()

    class Http(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(5)
            data = b""
            try:
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                body = answer(self.client_address[0])
                head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                self.request.sendall((head % len(body)).encode() + body)
            except OSError:
                pass

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    threads = []
    if args.tcp:
        srv = Server((args.bind, args.tcp), Http)
        threads.append(threading.Thread(target=srv.serve_forever, daemon=True))
    if args.udp:
        usock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        usock.bind((args.bind, args.udp))

        def serve_udp():
            while True:
                _, peer = usock.recvfrom(65536)
                usock.sendto(answer(peer[0]), peer)

        threads.append(threading.Thread(target=serve_udp, daemon=True))
    for t in threads:
        t.start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A local origin for the benchmarks: serves the files of a folder over HTTP
on 127.0.0.1, each answer after a fixed delay (a round trip of a distant
server), with single-range support or without (then every GET is the whole
file, with or without a Content-Length). Writes its port to a file once it
listens and appends one line per request ("GET <path> <range>") to a log,
so that a benchmark counts the requests. With --rate each answer's body
leaves at about that many bytes a second; with --log-sent each answer's end
adds a line "sent N" with the body bytes it sent, so that a benchmark counts
bytes too. Not run by ctest.
  range_origin.py FOLDER PORT_FILE LOG_FILE [--delay-ms N] [--rate BYTES] [--log-sent]
                  [--no-range] [--no-length]
"""
import argparse
import http.server
import os
import re
import socketserver
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("port_file")
    parser.add_argument("log_file")
    parser.add_argument("--delay-ms", type=int, default=30)
    parser.add_argument("--no-range", action="store_true")
    parser.add_argument("--no-length", action="store_true")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--log-sent", action="store_true")
    args = parser.parse_args()
    log = open(args.log_file, "a", buffering=1)

    class handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            path = os.path.join(args.folder, os.path.basename(self.path.split("?")[0]))
            asked = self.headers.get("Range", "")
            log.write(f"GET {self.path} {asked}\n")
            time.sleep(args.delay_ms / 1000)
            try:
                f = open(path, "rb")
            except OSError:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with f:
                size = os.fstat(f.fileno()).st_size
                first, last = 0, size - 1
                m = re.fullmatch(r"bytes=(\d*)-(\d*)", asked)
                if m and not args.no_range:
                    if m.group(1):
                        first = int(m.group(1))
                        if m.group(2):
                            last = min(int(m.group(2)), size - 1)
                    else:
                        first = max(size - int(m.group(2)), 0)
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
                    self.send_header("Content-Length", str(last - first + 1))
                else:
                    self.send_response(200)
                    if args.no_length:
                        self.send_header("Connection", "close")
                        self.close_connection = True
                    else:
                        self.send_header("Content-Length", str(size))
                self.end_headers()
                f.seek(first)
                left = last - first + 1
                sent = 0
                began = time.monotonic()
                try:
                    while left > 0:
                        chunk = f.read(min(left, 1 << 16))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        left -= len(chunk)
                        sent += len(chunk)
                        if args.rate:
                            ahead = sent / args.rate - (time.monotonic() - began)
                            if ahead > 0:
                                time.sleep(ahead)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                if args.log_sent:
                    log.write(f"sent {sent}\n")

    class server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            pass  # a client that closes a paused answer is expected

    with server(("127.0.0.1", 0), handler) as s:
        with open(args.port_file, "w") as p:
            p.write(str(s.server_address[1]))
        s.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A reverse proxy for HTTP GET that breaks answers on purpose.

It stands between the updater and the file server (nginx in the demo): the updater's download
base and version service address point at the proxy, which fetches each file from the upstream
server and hands it on, unless a rule says otherwise. A rule is a regular expression searched in
the request path, a fault, and a count: the first rule that matches and has not used up its count
fires, and once it has fired that many times the path is served healthily again.

Faults (NAME or NAME:ARG):
  reset[:BYTES]         status 200 with the full Content-Length, part of the body (half when BYTES
                        is not given), then a TCP reset
  truncate[:BYTES]      the same, then an orderly close: fewer bytes than announced
  truncate-nolength[:BYTES]
                        status 200 without Content-Length ("Connection: close"), part of the body,
                        then an orderly close: the client cannot tell that bytes are missing
  stall-headers         status line and headers with the full Content-Length, then nothing
  stall                 nothing at all, not even a status line
  404, 500, 503, ...    that status with a short body, on a connection that stays usable
  drip[:BYTES[:SECONDS]]
                        the whole answer, BYTES (default 16) every SECONDS (default 0.25)
A stalled connection is held until the client gives up on it or the proxy stops.

Used as a module by scripts/server_faults.sh (FaultProxy, Rule); from the command line:
  fault_proxy.py --upstream http://127.0.0.1:8080/ [--port N] [--log FILE]
                 [--rule PATTERN FAULT COUNT]...
prints its address ("http://127.0.0.1:PORT/") on the first line and serves until SIGINT or SIGTERM.
"""
import argparse
import http.client
import re
import select
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

STATUS_TEXTS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
                405: "Method Not Allowed", 500: "Internal Server Error", 502: "Bad Gateway",
                503: "Service Unavailable", 504: "Gateway Timeout"}

FAULTS = ("reset", "truncate", "truncate-nolength", "stall-headers", "stall", "drip")


def parse_fault(text):
    """'drip:16:0.25' -> ('drip', ['16', '0.25']); raises ValueError on an unknown fault."""
    name, *args = text.split(":")
    if name not in FAULTS and not (name.isdigit() and len(name) == 3):
        raise ValueError(f"unknown fault {text!r}")
    return name, args


class Rule:
    """Fault `fault` for paths matching `pattern`, `count` times in all."""

    def __init__(self, pattern, fault, count):
        self.pattern = pattern
        self.regex = re.compile(pattern)
        self.fault = fault
        self.name, self.args = parse_fault(fault)
        self.count = int(count)
        self.fired = 0

    def __repr__(self):
        return f"Rule({self.pattern!r}, {self.fault!r}, {self.count}, fired {self.fired})"


class FaultProxy:
    """The proxy, serving on a thread of its own until stop()."""

    def __init__(self, upstream, host="127.0.0.1", port=0, log=None):
        parts = urllib.parse.urlsplit(upstream)
        self.upstream_host = parts.hostname
        self.upstream_port = parts.port or 80
        self.upstream_prefix = parts.path.rstrip("/")
        self.log_path = log
        self.lock = threading.Lock()
        self.rules = []
        self.history = []  # (time, path, fault or "-", status, body bytes sent), once answered
        self.fired = []  # (path, fault) of each broken request, as soon as its rule fires
        self.stopping = threading.Event()
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                proxy.serve_connection(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server((host, port), Handler)
        self.thread = None

    @property
    def url(self):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}/"

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def set_rules(self, rules):
        with self.lock:
            self.rules = list(rules)

    def clear(self):
        """Every path is served healthily from now on."""
        self.set_rules([])

    def events(self):
        with self.lock:
            return list(self.history)

    def faulted(self, since=0):
        """(path, fault) of every request that a rule broke, in order, from number since on."""
        with self.lock:
            return list(self.fired[since:])

    # -- one connection ------------------------------------------------------------------------

    def pick(self, path):
        with self.lock:
            for rule in self.rules:
                if rule.fired < rule.count and rule.regex.search(path):
                    rule.fired += 1
                    self.fired.append((path, rule.fault))
                    return rule
        return None

    def record(self, path, fault, status, sent):
        entry = (time.time(), path, fault, status, sent)
        with self.lock:
            self.history.append(entry)
            if self.log_path:
                with open(self.log_path, "a") as log:
                    log.write(f"{entry[0]:.3f} {status} {sent} {fault} {path}\n")

    def serve_connection(self, sock):
        reader = sock.makefile("rb")
        try:
            while not self.stopping.is_set():
                request = self.read_request(reader)
                if request is None:
                    return
                method, path, keep_alive = request
                if not self.answer(sock, method, path) or not keep_alive:
                    return
        except OSError:
            return  # the client went away
        finally:
            reader.close()
            try:
                sock.close()
            except OSError:
                pass

    @staticmethod
    def read_request(reader):
        """(method, path, keep-alive) of the next request, or None at the end of the connection."""
        line = reader.readline(65537)
        while line in (b"\r\n", b"\n"):
            line = reader.readline(65537)
        if not line:
            return None
        parts = line.decode("latin-1").split()
        if len(parts) != 3:
            return None
        method, target, version = parts
        headers = {}
        while True:
            header = reader.readline(65537)
            if header in (b"\r\n", b"\n", b""):
                break
            name, _, value = header.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        connection = headers.get("connection", "").lower()
        keep_alive = connection != "close" if version == "HTTP/1.1" else connection == "keep-alive"
        # A request body is not expected (GET only); one that is announced is skipped.
        length = int(headers.get("content-length", "0") or 0)
        if length:
            reader.read(length)
        return method, urllib.parse.urlsplit(target).path or "/", keep_alive

    def fetch(self, path):
        """(status, content type, body) from the upstream server; 502 when it cannot be reached."""
        try:
            connection = http.client.HTTPConnection(self.upstream_host, self.upstream_port, timeout=60)
            connection.request("GET", self.upstream_prefix + path)
            response = connection.getresponse()
            body = response.read()
            kind = response.getheader("Content-Type", "application/octet-stream")
            connection.close()
            return response.status, kind, body
        except OSError as error:
            return 502, "text/plain", f"upstream: {error}\n".encode()

    @staticmethod
    def head(status, kind, length=None, close=False):
        lines = [f"HTTP/1.1 {status} {STATUS_TEXTS.get(status, 'Status')}", f"Content-Type: {kind}"]
        if length is not None:
            lines.append(f"Content-Length: {length}")
        if close:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def client_gone(self, sock, seconds):
        """Waits up to `seconds`; True as soon as the client has closed its end (or the proxy
        stops). Only peeks, so that nothing of a later request on the connection is lost."""
        deadline = time.monotonic() + seconds
        while not self.stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([sock], [], [], min(left, 0.5))
            if ready:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        return True
                except OSError:
                    return True
                # A byte of a later request: the client is still there.
                time.sleep(min(left, 0.5))
        return True

    def hold(self, sock):
        """Waits until the client closes the connection or the proxy stops."""
        while not self.client_gone(sock, 3600):
            pass

    def answer(self, sock, method, path):
        """Sends the answer for one request; False when the connection must end."""
        if method != "GET":
            body = b"only GET\n"
            sock.sendall(self.head(405, "text/plain", len(body)) + body)
            self.record(path, "-", 405, len(body))
            return True
        rule = self.pick(path)
        if rule is not None and rule.name.isdigit():
            status = int(rule.name)
            body = f"{status} from the fault proxy\n".encode()
            sock.sendall(self.head(status, "text/plain", len(body)) + body)
            self.record(path, rule.fault, status, len(body))
            return True
        if rule is not None and rule.name == "stall":
            self.record(path, rule.fault, 0, 0)
            self.hold(sock)
            return False

        status, kind, body = self.fetch(path)
        if rule is None:
            sock.sendall(self.head(status, kind, len(body)) + body)
            self.record(path, "-", status, len(body))
            return True

        name, args = rule.name, rule.args
        cut = int(args[0]) if args and name != "drip" else len(body) // 2
        cut = max(0, min(cut, len(body)))
        if name == "stall-headers":
            sock.sendall(self.head(status, kind, len(body)))
            self.record(path, rule.fault, status, 0)
            self.hold(sock)
            return False
        if name == "drip":
            size = int(args[0]) if args else 16
            pause = float(args[1]) if len(args) > 1 else 0.25
            sent = 0
            try:
                sock.sendall(self.head(status, kind, len(body)))
                while sent < len(body) and not self.stopping.is_set():
                    piece = body[sent:sent + size]
                    sock.sendall(piece)
                    sent += len(piece)
                    if sent < len(body) and self.client_gone(sock, pause):
                        break
            finally:
                # Also when the client gave up half-way.
                self.record(path, rule.fault, status, sent)
            return sent == len(body)
        if name == "truncate-nolength":
            sock.sendall(self.head(status, kind, None, close=True) + body[:cut])
        else:
            sock.sendall(self.head(status, kind, len(body)) + body[:cut])
        self.record(path, rule.fault, status, cut)
        # Give the client a moment to take the bytes before the connection ends.
        time.sleep(0.2)
        if name == "reset":
            # SO_LINGER with a zero time-out: close() sends a reset instead of a FIN.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            sock.shutdown(socket.SHUT_WR)
        return False


def main():
    parser = argparse.ArgumentParser(description="HTTP reverse proxy that injects faults by rule.")
    parser.add_argument("--upstream", required=True, help="address of the real server")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--log", help="file that receives one line per request")
    parser.add_argument("--rule", nargs=3, action="append", default=[], metavar=("PATTERN", "FAULT", "COUNT"))
    args = parser.parse_args()
    try:
        rules = [Rule(*rule) for rule in args.rule]
    except (ValueError, re.error) as error:
        parser.error(str(error))
    proxy = FaultProxy(args.upstream, port=args.port, log=args.log)
    proxy.set_rules(rules)
    proxy.start()
    print(proxy.url, flush=True)
    stop = threading.Event()
    # Started in the background, the proxy does not see SIGINT: SIGTERM ends it as well.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    proxy.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

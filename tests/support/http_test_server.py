"""Loopback HTTP(S) server for the HTTP client tests.

Serves files under --root and logs every request as one JSON line to --log
(connection number, method, path, headers, SNI name). Prints its port on the
first line of standard output once it listens on 127.0.0.1, and on ::1 where
the machine has it: "localhost" may name either first (Debian's /etc/hosts
gives ::1 first), and a SOCKS proxy connects to the first address only.

Path prefixes script the answers (NAME is a file under the root):
  /data/NAME              HEAD and ranged GET (206 + Content-Range)
  /status/CODE/NAME       always CODE
  /flaky/N/CODE/NAME      CODE for the first N requests of that path, then /data
  /nolength/NAME          HEAD without Content-Length
  /chunked/NAME           ranged GET answered with a chunked body
  /cutchunked/NAME        chunked body cut before its last chunk (connection closed)
  /ignorerange/NAME       200 with the whole object
  /badrange/NAME          206 whose Content-Range starts one byte late
  /short/NAME             206 with a Content-Length larger than the bytes sent
  /flood/NAME             206 announcing a 2 GB body for any range, then streaming it
  /chunkflood/NAME        206 with chunks that never end (until the client leaves)
  /silent/NAME            reads the request and never answers
  /close/NAME             as /data, with "Connection: close"
  /drop/NAME              as /data, then the connection is closed without notice
  /redirect/CODE?to=URL   CODE with Location: URL (/redirect/CODE.SUFFIX: URL.SUFFIX)
  /loop/CODE              CODE with Location: itself
  /echo/CODE/NAME         HEAD as /data; GET answered CODE with a short body that
                          echoes the request target, query included (an object
                          store's signature-mismatch answer does)
A segment's path parameters (";sig=...") are dropped and its %XX escapes
decoded before NAME is looked up, as a server that takes signed paths would.
CONNECT is always answered 407; the target host picks the challenge:
  basic.invalid (Basic), ntlm.invalid (NTLM), garbage.invalid (unparsable),
  any other (no Proxy-Authenticate header).
"""
import argparse
import errno
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import request_log

LOCK = threading.Lock()
COUNTS = {}
CONN = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.sni = None
        if self.server.tls:
            self.request.settimeout(5)
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
            self.sni = getattr(self.request, "sni_name", None)
        with LOCK:
            CONN[0] += 1
            self.conn_id = CONN[0]
        super().setup()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {
            "conn": self.conn_id,
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "sni": self.sni,
        }
        request_log.append(self.server.log, entry)

    def send(self, code, headers, body=b"", head=False):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def file_bytes(self, name):
        with open(os.path.join(self.server.root, name), "rb") as f:
            return f.read()

    def do_CONNECT(self):
        # A proxy that never lets anyone through; the target host scripts
        # its Proxy-Authenticate header.
        self.record()
        host = self.path.split(":")[0]
        challenge = {"basic.invalid": 'Basic realm="test"', "ntlm.invalid": "NTLM",
                     "garbage.invalid": "Basic;x"}.get(host)
        body = b"proxy says no\n"
        headers = [("Content-Length", str(len(body)))]
        if challenge:
            headers.append(("Proxy-Authenticate", challenge))
        self.send(407, headers, body)

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p.split(";", 1)[0]) for p in url.path.split("/")[1:]]
        kind = parts[0] if parts else ""
        try:
            if kind == "status":
                body = b"scripted status\n"
                self.send(int(parts[1]), [("Content-Length", str(len(body)))], body, head)
                return
            if kind == "echo" and head:
                self.serve_file("/".join(parts[2:]), head, "data")
                return
            if kind == "echo":
                body = ("<Error><Code>SignatureDoesNotMatch</Code><CanonicalRequest>GET\n%s\n</CanonicalRequest>"
                        "</Error>\n" % self.path).encode()
                self.send(int(parts[1]), [("Content-Length", str(len(body)))], body, head)
                return
            if kind == "flaky":
                n, code, name = int(parts[1]), int(parts[2]), "/".join(parts[3:])
                with LOCK:
                    seen = COUNTS.get(url.path, 0)
                    COUNTS[url.path] = seen + 1
                if seen < n:
                    body = b"flaky\n"
                    self.send(code, [("Content-Length", str(len(body)))], body, head)
                    return
                self.serve_file(name, head, "data")
                return
            if kind == "redirect":
                # A suffix after the code (a client asking for "308.bai")
                # goes on the target, as a redirecting service would send
                # an object's index to the index of its target.
                code = parts[1].split(".", 1)
                to = urllib.parse.parse_qs(url.query)["to"][0] + ("." + code[1] if len(code) > 1 else "")
                self.send(int(code[0]), [("Location", to), ("Content-Length", "0")], b"", head)
                return
            if kind == "loop":
                self.send(int(parts[1]), [("Location", url.path), ("Content-Length", "0")], b"", head)
                return
            if kind == "silent":
                time.sleep(30)
                return
            self.serve_file("/".join(parts[1:]), head, kind)
        except FileNotFoundError:
            body = b"not found\n"
            self.send(404, [("Content-Length", str(len(body)))], body, head)

    def serve_file(self, name, head, kind):
        data = self.file_bytes(name)
        size = len(data)
        common = [("Last-Modified", formatdate(1700000000, usegmt=True)), ("Accept-Ranges", "bytes")]
        if kind == "close":
            common.append(("Connection", "close"))
            self.close_connection = True
        if kind == "drop":
            self.close_connection = True
        if head:
            if kind == "nolength":
                self.send(200, common)
                self.close_connection = True
            else:
                self.send(200, common + [("Content-Length", str(size))], head=True)
            return
        rng = self.headers.get("Range")
        if kind == "ignorerange" or not rng:
            self.send(200, common + [("Content-Length", str(size))], data)
            return
        spec = rng.split("=", 1)[1]
        b, e = spec.split("-")
        b, e = int(b), min(int(e), size - 1)
        part = data[b:e + 1]
        cr_begin = b + 1 if kind == "badrange" else b
        cr = ("Content-Range", "bytes %d-%d/%d" % (cr_begin, cr_begin + len(part) - 1, size))
        if kind in ("chunked", "cutchunked"):
            self.send_response(206)
            for k, v in common + [cr, ("Transfer-Encoding", "chunked")]:
                self.send_header(k, v)
            self.end_headers()
            step = 70000
            for i in range(0, len(part), step):
                piece = part[i:i + step]
                self.wfile.write(b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n")
            if kind == "cutchunked":
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_WR)
                return
            self.wfile.write(b"0\r\n\r\n")
            return
        if kind in ("flood", "chunkflood"):
            # A hostile server: far more body than the range asked for.
            self.send_response(206)
            extra = [("Content-Length", str(2 << 30))] if kind == "flood" else [("Transfer-Encoding", "chunked")]
            for k, v in common + [cr] + extra:
                self.send_header(k, v)
            self.end_headers()
            block = b"\0" * 65536
            self.close_connection = True
            try:
                for _ in range(32768):
                    if kind == "flood":
                        self.wfile.write(block)
                    else:
                        self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            except OSError:
                pass
            return
        if kind == "short":
            self.send(206, common + [cr, ("Content-Length", str(len(part) + 10))], part)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_WR)
            return
        self.send(206, common + [cr, ("Content-Length", str(len(part)))], part)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class Server6(Server):
    address_family = socket.AF_INET6

    def server_bind(self):
        # HTTPServer's own would look ::1 up by address, which may ask DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]


def listen():
    """The servers on 127.0.0.1 and ::1 at one port (127.0.0.1 alone where
    the machine has no ::1)."""
    for _ in range(20):
        srv = Server(("127.0.0.1", 0), Handler)
        try:
            return [srv, Server6(("::1", srv.server_address[1]), Handler)]
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                return [srv]
            srv.server_close()
    raise SystemExit("no port free on both 127.0.0.1 and ::1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

        def pick(sock, name, context):
            sock.sni_name = name

        tls.sni_callback = pick
    servers = listen()
    for srv in servers:
        srv.root = args.root
        srv.log = args.log
        srv.tls = tls
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(servers[0].server_address[1], flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()

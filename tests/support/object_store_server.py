"""Loopback fake object store for the S3-style and OSS-style clients.

Clients reach it as an HTTP proxy: every connection starts with CONNECT to a
bucket's endpoint host, after which the tunnel is served with TLS (a test
certificate for the endpoint names). No name is ever resolved. Each request
is logged as one JSON line to --log, with the store's verdict on its
signature, which is recomputed independently here:

  s3   Signature Version 4: canonical request from the wire path (which must
       already be RFC 3986-encoded), sorted query, the signed headers.
  oss  HMAC-SHA1 over method, Content-MD5, Content-Type, Date, x-oss- headers
       and "/bucket/object" with the decoded object name.

--keys names a JSON file, re-read per request: {access key id: {"secret": s,
"token": t or null}}; a null token means no token header may be sent.
Objects are files ROOT/BUCKET/KEY (the decoded key). Scripted answers:
  bucket region (--region BUCKET=REGION, default us-east-1 / cn-hangzhou):
      a request to another region's endpoint gets 301 with
      x-amz-bucket-region (and <Endpoint> in the body of a GET)
  bucket "evilregion"    301, x-amz-bucket-region "evil.example/x"
  bucket "evilendpoint"  301, <Endpoint> and Location on attacker.invalid
  key "forbidden..."     403
  missing object         404
  --throttle N           the first N requests of each key get 429
Prints its port on the first line of standard output.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse
from email.utils import formatdate

import request_log

LOCK = threading.Lock()
CONN = [0]
COUNTS = {}


def uri(text, safe):
    return urllib.parse.quote(text, safe=safe)


def read_head(f):
    line = f.readline()
    if not line:
        return None
    request_line = line.decode("latin-1").rstrip("\r\n")
    headers = []
    while True:
        h = f.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((name, value.strip()))
    return request_line, headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


class Store:
    def __init__(self, args):
        self.args = args
        self.regions = dict(r.split("=", 1) for r in args.region)

    def keys(self):
        with open(self.args.keys) as f:
            return json.load(f)

    def bucket_region(self, bucket):
        default = "us-east-1" if self.args.mode == "s3" else "cn-hangzhou"
        return self.regions.get(bucket, default)

    # ------------------------------------------------------------ signatures
    def check_s3(self, method, raw_path, raw_query, headers, body, host_region):
        auth = header(headers, "authorization") or ""
        m = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                     r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$", auth)
        if not m:
            return "malformed authorization"
        akid, date, region, signed, sig = m.groups()
        keys = self.keys()
        if akid not in keys:
            return "unknown key " + akid
        if region != host_region:
            return "scope region %s on a %s endpoint" % (region, host_region)
        amz_date = header(headers, "x-amz-date") or ""
        if not amz_date.startswith(date):
            return "date mismatch"
        if header(headers, "x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            return "payload hash mismatch"
        token = keys[akid].get("token")
        sent = header(headers, "x-amz-security-token")
        if token != sent:
            return "security token mismatch"
        names = signed.split(";")
        for need in ("host", "x-amz-date", "x-amz-content-sha256") + (("x-amz-security-token",) if token else ()):
            if need not in names:
                return "unsigned " + need
        canonical_path = uri(urllib.parse.unquote(raw_path), "/~")
        if raw_path != canonical_path:
            return "path not RFC 3986-encoded: " + raw_path
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        query = "&".join("%s=%s" % (uri(k, "~"), uri(v, "~")) for k, v in
                         sorted(pairs, key=lambda kv: (uri(kv[0], "~"), uri(kv[1], "~"))))
        lines = [method, canonical_path, query]
        for n in names:
            v = header(headers, n)
            if v is None:
                return "signed header missing: " + n
            lines.append("%s:%s" % (n, v.strip()))
        lines += ["", signed, hashlib.sha256(body).hexdigest()]
        creq = "\n".join(lines)
        scope = "%s/%s/s3/aws4_request" % (date, region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
        key = ("AWS4" + keys[akid]["secret"]).encode()
        for part in (date, region, "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        return None if want == sig else "signature mismatch"

    def check_oss(self, method, raw_path, raw_query, headers, body, bucket):
        auth = header(headers, "authorization") or ""
        m = re.match(r"OSS ([^:]+):(.+)$", auth)
        if not m:
            return "malformed authorization"
        akid, sig = m.groups()
        keys = self.keys()
        if akid not in keys:
            return "unknown key " + akid
        token = keys[akid].get("token")
        if header(headers, "x-oss-security-token") != token:
            return "security token mismatch"
        if raw_path != uri(urllib.parse.unquote(raw_path), "/~"):
            return "path not RFC 3986-encoded: " + raw_path
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode() if body else ""
        if (header(headers, "content-md5") or "") != md5:
            return "content md5 mismatch"
        oss = sorted((k.lower(), v) for k, v in headers if k.lower().startswith("x-oss-"))
        resource = "/" + bucket + urllib.parse.unquote(raw_path)
        pairs = sorted(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        if pairs:
            resource += "?" + "&".join("%s=%s" % kv for kv in pairs)
        to_sign = "%s\n%s\n%s\n%s\n%s%s" % (method, md5, header(headers, "content-type") or "",
                                              header(headers, "date") or "",
                                              "".join("%s:%s\n" % kv for kv in oss), resource)
        want = base64.b64encode(hmac.new(keys[akid]["secret"].encode(), to_sign.encode(),
                                         hashlib.sha1).digest()).decode()
        return None if want == sig else "signature mismatch"


class Handler(socketserver.StreamRequestHandler):
    def log(self, entry):
        request_log.append(self.server.store.args.log, entry)

    def handle(self):
        with LOCK:
            CONN[0] += 1
            conn = CONN[0]
        head = read_head(self.rfile)
        if not head:
            return
        line, headers = head
        method, target, _ = line.split(" ", 2)
        self.log({"conn": conn, "method": method, "target": target})
        store = self.server.store
        suffix = store.args.suffix
        host = target.rsplit(":", 1)[0]
        if method != "CONNECT" or not host.endswith(suffix):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(store.args.cert, store.args.key)
        try:
            tls = ctx.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return
        f = tls.makefile("rwb")
        while True:
            head = read_head(f)
            if not head:
                break
            if not self.serve(f, conn, head):
                break
            f.flush()
        try:
            f.close()
            tls.close()
        except OSError:
            pass

    def serve(self, f, conn, head):
        store = self.server.store
        args = store.args
        line, headers = head
        method, target, _ = line.split(" ", 2)
        length = int(header(headers, "content-length") or 0)
        body = f.read(length) if length else b""
        raw_path, _, raw_query = target.partition("?")
        host = header(headers, "host") or ""
        entry = {"conn": conn, "method": method, "host": host, "path": raw_path, "query": raw_query,
                 "headers": dict(headers)}
        status, extra, payload = self.answer(method, raw_path, raw_query, headers, body, host, entry)
        entry["status"] = status
        self.log(entry)
        close = (header(headers, "connection") or "").lower() == "close"
        out = "HTTP/1.1 %d X\r\n" % status
        for k, v in extra:
            out += "%s: %s\r\n" % (k, v)
        if "Content-Length" not in dict(extra):
            out += "Content-Length: %d\r\n" % (0 if method == "HEAD" else len(payload))
        if close:
            out += "Connection: close\r\n"
        f.write(out.encode() + b"\r\n")
        if method != "HEAD":
            f.write(payload)
        return not close

    def answer(self, method, raw_path, raw_query, headers, body, host, entry):
        store = self.server.store
        args = store.args
        suffix = args.suffix
        if not host.endswith(suffix):
            return 400, [], b"bad host"
        labels = host[:-len(suffix)].split(".")
        if args.mode == "s3":
            if len(labels) != 3 or labels[1] != "s3":
                return 400, [], b"bad host"
            bucket, _, host_region = labels
        else:
            if len(labels) != 2 or not labels[1].startswith("oss-"):
                return 400, [], b"bad host"
            bucket, host_region = labels[0], labels[1][4:]
        if bucket == "evilregion":
            return 301, [("x-amz-bucket-region", "evil.example/x")], b""
        if bucket == "evilendpoint":
            return 301, [("Location", "https://attacker.invalid/steal")], \
                b"<Error><Endpoint>attacker.invalid</Endpoint></Error>"
        region = store.bucket_region(bucket)
        if host_region != region:
            body_text = b""
            if method != "HEAD":
                body_text = ("<Error><Code>PermanentRedirect</Code><Endpoint>%s.s3.%s%s</Endpoint></Error>"
                             % (bucket, region, suffix)).encode()
            return 301, [("x-amz-bucket-region", region)], body_text
        if args.mode == "s3":
            verdict = store.check_s3(method, raw_path, raw_query, headers, body, host_region)
        else:
            verdict = store.check_oss(method, raw_path, raw_query, headers, body, bucket)
        entry["verdict"] = verdict or "ok"
        if verdict:
            return 403, [], ("<Error><Code>SignatureDoesNotMatch</Code><Message>%s</Message></Error>"
                             % verdict).encode()
        key = urllib.parse.unquote(raw_path)[1:]
        with LOCK:
            n = COUNTS.get(key, 0)
            COUNTS[key] = n + 1
        if n < args.throttle:
            return 429, [], b"slow down"
        if key.startswith("forbidden"):
            return 403, [], b"<Error><Code>AccessDenied</Code></Error>"
        path = os.path.join(args.root, bucket, key)
        if ".." in key.split("/") or not os.path.isfile(path):
            return 404, [], b"<Error><Code>NoSuchKey</Code></Error>"
        with open(path, "rb") as fh:
            data = fh.read()
        common = [("Last-Modified", formatdate(1700000000, usegmt=True))]
        if method == "HEAD":
            return 200, common + [("Content-Length", str(len(data)))], b""
        rng = header(headers, "range")
        if rng:
            m = re.match(r"bytes=(\d+)-(\d+)$", rng)
            a, b = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
            return 206, common + [("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))], data[a:b + 1]
        return 200, common, data


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=("s3", "oss"), required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--keys", required=True)
    p.add_argument("--suffix", required=True)
    p.add_argument("--region", action="append", default=[])
    p.add_argument("--throttle", type=int, default=0)
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.store = Store(args)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

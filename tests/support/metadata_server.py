"""Loopback fake instance metadata service for the object-store credential
tests (plain HTTP on 127.0.0.1; prints its port on the first line).

--config names a JSON file, re-read per request, so a test can change the
answers between calls:
  {"aws": {"token": T or null, "role": R, "creds": {...}, "az": Z},
   "aliyun": {"role": R, "creds": {...}, "region": G}}
A missing member makes the matching path answer 404; with an aws token set,
the role paths demand it in X-aws-ec2-metadata-token. Every request is logged
to --log as one JSON line (method, path, headers).
"""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import request_log


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=""):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        request_log.append(self.server.log, {"method": self.command, "path": self.path,
                                             "headers": dict(self.headers.items())})
        with open(self.server.config) as f:
            cfg = json.load(f)
        aws = cfg.get("aws", {})
        ali = cfg.get("aliyun", {})
        p = self.path
        if p == "/latest/api/token":
            if self.command != "PUT" or not aws.get("token"):
                return self.reply(403)
            return self.reply(200, aws["token"])
        iam = "/latest/meta-data/iam/security-credentials/"
        if p.startswith(iam) or p == "/latest/meta-data/placement/availability-zone":
            if aws.get("token") and self.headers.get("X-aws-ec2-metadata-token") != aws["token"]:
                return self.reply(401)
            if p == iam and "role" in aws:
                return self.reply(200, aws["role"])
            if p.startswith(iam) and "role" in aws and p[len(iam):] == aws["role"] and "creds" in aws:
                return self.reply(200, json.dumps(aws["creds"]))
            if p.endswith("availability-zone") and "az" in aws:
                return self.reply(200, aws["az"])
            return self.reply(404)
        ram = "/latest/meta-data/ram/security-credentials/"
        if p == ram and "role" in ali:
            return self.reply(200, ali["role"])
        if p.startswith(ram) and "role" in ali and p[len(ram):] == ali["role"] and "creds" in ali:
            return self.reply(200, json.dumps(ali["creds"]))
        if p == "/latest/meta-data/region-id" and "region" in ali:
            return self.reply(200, ali["region"])
        return self.reply(404)

    do_GET = handle_any
    do_PUT = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.config = a.config
    server.log = a.log
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# Copyright the libvarnelo authors.
#
# Test peer for the crash-dump upload: an HTTPS server in the object
# store's browser-upload style. It makes its own certificate (with the
# openssl command), checks each multipart POST - the fields, their order,
# the policy document and its Signature Version 4, computed here with
# Python's hmac and hashlib, independently of the client - and records
# what it saw, one JSON object a line. Its answers follow a script:
#
#   --answers 500,204   first request 500, then 204 for every later one
#   "stall"             read the request, then answer nothing for a minute
#   "close"             read the request, then close without an answer
#
# Readiness: the port is written to --port-file (atomically) once the
# server listens; the certificate is --workdir/cert.pem.

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time

EXPECTED_FIELDS = [
    "key", "acl", "Content-Type", "X-Amz-server-side-encryption",
    "X-Amz-Credential", "X-Amz-Algorithm", "X-Amz-Date", "Policy",
    "X-Amz-Signature", "X-Amz-meta-version", "X-Amz-meta-date",
    "X-Amz-meta-os", "file",
]
MAX_BODY = 512 * 1024 * 1024


def sign(secret, date_stamp, region, service, string_to_sign):
    def h(key, msg):
        return hmac.new(key, msg.encode(), hashlib.sha256).digest()
    key = h(("AWS4" + secret).encode(), date_stamp)
    key = h(key, region)
    key = h(key, service)
    key = h(key, "aws4_request")
    return hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()


def parse_multipart(body, content_type):
    match = re.search(r'boundary="?([^";]+)"?', content_type)
    if not match:
        raise ValueError("no boundary")
    boundary = b"--" + match.group(1).encode()
    parts = []
    chunks = body.split(boundary)
    if chunks[-1].strip() not in (b"--", b""):
        raise ValueError("no closing boundary")
    for chunk in chunks[1:-1]:
        if not chunk.startswith(b"\r\n") or not chunk.endswith(b"\r\n"):
            raise ValueError("malformed part")
        chunk = chunk[2:-2]
        head, sep, content = chunk.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without headers")
        headers = {}
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        parts.append({
            "name": name.group(1) if name else None,
            "filename": filename.group(1) if filename else None,
            "content": content,
        })
    return parts


def check_upload(parts, config):
    problems = []
    names = [p["name"] for p in parts]
    if names != EXPECTED_FIELDS:
        problems.append("fields %r" % names)
        return problems, {}
    fields = {p["name"]: p["content"] for p in parts}
    text = {k: v.decode("utf-8", "replace") for k, v in fields.items() if k != "file"}
    request_time = text["X-Amz-Date"]
    if not re.fullmatch(r"\d{8}T\d{6}Z", request_time):
        problems.append("request time " + request_time)
    date_stamp = request_time[:8]
    credential = "%s/%s/%s/s3/aws4_request" % (config.access_key_id, date_stamp, config.region)
    if text["X-Amz-Credential"] != credential:
        problems.append("credential " + text["X-Amz-Credential"])
    if text["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
        problems.append("algorithm")
    expected_signature = sign(config.secret, date_stamp, config.region, "s3", text["Policy"])
    signature_ok = hmac.compare_digest(expected_signature, text["X-Amz-Signature"])
    if not signature_ok:
        problems.append("signature")
    try:
        policy = json.loads(base64.b64decode(text["Policy"], validate=True))
    except Exception as e:  # noqa: BLE001 - any failure is a finding
        problems.append("policy unreadable: %s" % e)
        policy = {}
    expected_conditions = [
        {"bucket": config.bucket},
        ["starts-with", "$key", ""],
        {"acl": "bucket-owner-full-control"},
        {"x-amz-server-side-encryption": "AES256"},
        ["starts-with", "$Content-Type", ""],
        ["starts-with", "$x-amz-meta-os", ""],
        ["starts-with", "$x-amz-meta-version", ""],
        ["starts-with", "$x-amz-meta-date", ""],
        {"x-amz-algorithm": "AWS4-HMAC-SHA256"},
        {"x-amz-credential": credential},
        {"x-amz-date": request_time},
    ]
    if policy.get("conditions") != expected_conditions:
        problems.append("conditions %r" % policy.get("conditions"))
    if policy.get("expiration") != "2050-12-30T12:00:00.000Z":
        problems.append("expiration")
    # The policy's own conditions, applied to the form as the store does.
    if text["acl"] != "bucket-owner-full-control":
        problems.append("acl")
    if text["X-Amz-server-side-encryption"] != "AES256":
        problems.append("encryption")
    file_part = parts[-1]
    if file_part["filename"] != text["key"]:
        problems.append("file name %r" % file_part["filename"])
    return problems, {
        "key": text["key"],
        "meta_date": text["X-Amz-meta-date"],
        "meta_os": text["X-Amz-meta-os"],
        "meta_version": text["X-Amz-meta-version"],
        "signature_ok": signature_ok,
        "file_sha256": hashlib.sha256(fields["file"]).hexdigest(),
        "file_size": len(fields["file"]),
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        server = self.server
        length = int(self.headers.get("Content-Length", "-1"))
        if length < 0 or length > MAX_BODY:
            self.send_error(411)
            return
        body = self.rfile.read(length)
        with server.lock:
            answer = server.answers[min(server.count, len(server.answers) - 1)]
            server.count += 1
        record = {"path": self.path, "answer": answer}
        try:
            parts = parse_multipart(body, self.headers.get("Content-Type", ""))
            problems, seen = check_upload(parts, server.config)
            record.update(seen)
        except Exception as e:  # noqa: BLE001 - any failure is a finding
            problems = ["unreadable form: %s" % e]
        record["problems"] = problems
        with server.lock, open(server.config.log, "a") as log:
            log.write(json.dumps(record) + "\n")
        if answer == "stall":
            time.sleep(60)
            return
        if answer == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        status = 403 if problems else int(answer)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    parser = argparse.ArgumentParser()
    for name in ("workdir", "port_file", "log", "secret", "access_key_id", "bucket",
                 "region", "answers"):
        parser.add_argument("--" + name.replace("_", "-"), dest=name, required=True)
    config = parser.parse_args()
    cert = os.path.join(config.workdir, "cert.pem")
    key = os.path.join(config.workdir, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", cert, "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.config = config
    server.answers = config.answers.split(",")
    server.count = 0
    server.lock = threading.Lock()
    temporary = config.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, config.port_file)
    # Ends by itself should the test not stop it.
    threading.Timer(600, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

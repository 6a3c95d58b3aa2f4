#!/usr/bin/env python3
"""Real-client probes of the status server, called from the C++ tests.

Every command prints one JSON document on standard output.

  keepalive PORT PATH...  GETs the paths on one http.client connection
  raw PORT                reads a JSON list of requests on standard input,
                          sends each as is on its own connection and
                          prints the list of answers
  html PORT PATH          GETs PATH and checks the HTML with html.parser
"""

import http.client
import json
import socket
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
        "meta", "source", "track", "wbr", "p"}


def keepalive(port, paths):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    answers = []
    first_sock = None
    for path in paths:
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        if first_sock is None:
            first_sock = conn.sock
        answers.append({
            "status": resp.status,
            "reason": resp.reason,
            "headers": [[k, v] for k, v in resp.getheaders()],
            "body": body.decode("utf-8", "replace"),
            "same_connection": conn.sock is first_sock,
        })
    conn.close()
    return answers


def raw(port):
    requests = json.load(sys.stdin)
    return [raw_one(port, r.encode("latin-1")) for r in requests]


def raw_one(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            chunks.append(b"<timeout>")
        except ConnectionResetError:
            chunks.append(b"<reset>")
    return b"".join(chunks).decode("latin-1")


class Checker(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.errors = []
        self.tags = []
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("unexpected </%s>, open: %s" % (tag, self.stack[-3:]))
            if tag in self.stack:
                while self.stack and self.stack.pop() != tag:
                    pass
            return
        self.stack.pop()

    def handle_data(self, data):
        self.text.append(data)


def html(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read().decode("utf-8", "replace")
    checker = Checker()
    checker.feed(body)
    checker.close()
    if checker.stack:
        checker.errors.append("unclosed: %s" % checker.stack)
    return {
        "status": resp.status,
        "content_type": resp.getheader("Content-Type"),
        "errors": checker.errors,
        "tags": sorted(set(checker.tags)),
        "text": "".join(checker.text),
    }


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    if command == "keepalive":
        result = keepalive(port, sys.argv[3:])
    elif command == "raw":
        result = raw(port)
    elif command == "html":
        result = html(port, sys.argv[3])
    else:
        raise SystemExit("unknown command " + command)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()

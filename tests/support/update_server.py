#!/ usr / bin / env python3
"""A small Gitea-like release server for the update tests, on 127.0.0.1:443 over HTTPS.

Usage: update_server.py STATE_DIR

Creates a test certificate authority and a certificate for "localhost" in STATE_DIR (ca.pem is
the file the tests trust), binds 127.0.0.1:443 and prints "READY" on standard output, or
"BIND-FAILED {reason}" and exits with 3 when the port cannot be bound.

Answers are scripted by the tests: STATE_DIR/routes/{path, percent-encoded}.json describes the
answer for that request path (query included), read at every request:

  status          HTTP status (200)
  headers         extra headers, in order
  body            text sent as UTF-8, or
  body_base64     bytes, or
  body_file       a file whose bytes are sent, or
  body_repeat     {"text": ..., "count": n}: the text n times
  content_length  the Content-Length to announce (default: the body's length); null sends none
                  and ends the body by closing the connection
  cut_after       send only this many body bytes, then close the connection
  stall_after     send this many body bytes, then wait (seconds in "stall_seconds", default 30)
  trickle_every   send the body one byte at a time, this many seconds apart: a peer that keeps
                  every single step of a transfer alive and still takes forever

Paths without a route get 404. Every request is appended to STATE_DIR/requests.log as one JSON
line: {"path", "host", "headers"}. The server ends when its standard input is closed, so it never
outlives the test that started it.
"""

import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_certificates(state):
    ca_key, ca_pem = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, cert = os.path.join(state, "server.key"), os.path.join(state, "server.pem")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
                    "-subj", "/CN=Kestrune Update Test CA"], **quiet)
    subprocess.run(["openssl", "req", "-x509", "-CA", ca_pem, "-CAkey", ca_key,
                    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost",
                    "-addext", "basicConstraints=critical,CA:FALSE",
                    "-addext", "extendedKeyUsage=serverAuth"], **quiet)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = ""
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _record(self):
        entry = {
    "path" : self.path, "host" : self.headers.get("Host", ""), "headers" : {name.lower(): value for name, value in self.headers.items()
    }}
        with self.log_lock:
            with open(os.path.join(self.state, "requests.log"), "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def _route(self):
        name = urllib.parse.quote(self.path, safe="") + ".json"
        try:
            with open(os.path.join(self.state, "routes", name), encoding="utf-8") as file:
                return json.load(file)
        except FileNotFoundError:
            return {"status": 404, "body": "not found"}

    def do_GET(self):
        self._record()
        route = self._route()
        if "body_base64" in route:
            body = base64.b64decode(route["body_base64"])
        elif "body_file" in route:
            with open(route["body_file"], "rb") as file:
                body = file.read()
        elif "body_repeat" in route:
            body = route["body_repeat"]["text"].encode("utf-8") * route["body_repeat"]["count"]
        else:
            body = route.get("body", "").encode("utf-8")

        self.send_response(route.get("status", 200))
        for header, value in route.get("headers", {}).items():
            self.send_header(header, value)
        length = route.get("content_length", len(body))
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        try:
            if "cut_after" in route:
                self.wfile.write(body[:route["cut_after"]])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            elif "trickle_every" in route:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(route["trickle_every"])
            elif "stall_after" in route:
                self.wfile.write(body[:route["stall_after"]])
                self.wfile.flush()
                time.sleep(route.get("stall_seconds", 30))
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass  # the client went away, as some tests intend


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # aborted handshakes and closed connections are part of the tests


def main():
    state = sys.argv[1]
    os.makedirs(os.path.join(state, "routes"), exist_ok=True)
    cert, key = make_certificates(state)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    Handler.state = state
    try:
        server = Server(("127.0.0.1", 443), Handler)
    except OSError as error:
        print(f"BIND-FAILED {error}", flush=True)
        sys.exit(3)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

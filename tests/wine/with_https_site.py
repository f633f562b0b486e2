#!/usr/bin/env python3
"""Runs a command beside a loopback https site that behaves like a sign-in page: GET /login answers a page
and sets a lasting cookie (tarv_auth, Max-Age one day) and a session cookie; every other path is 404. The
site's certificate is made for the run (openssl, self-signed for 127.0.0.1). The command gets the page's
address in TARV_AUTH_SITE; its exit code is this script's.

usage: with_https_site.py COMMAND [ARG...]
"""
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading


class SignIn(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/login":
            self.send_error(404)
            return
        body = b"<html><head><title>Sign in</title></head><body>Signed in</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Last-Modified", "Mon, 01 Jan 2018 00:00:00 GMT")
        self.send_header("Set-Cookie", "tarv_auth=SIGNEDIN42; Max-Age=86400; Path=/; Secure")
        self.send_header("Set-Cookie", "tarv_visit=1; Path=/")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "site.pem"), os.path.join(tmp, "site.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SignIn)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        env = dict(os.environ, TARV_AUTH_SITE=f"https://127.0.0.1:{server.server_address[1]}/login")
        try:
            return subprocess.run(sys.argv[1:], env=env).returncode
        finally:
            server.shutdown()


if __name__ == "__main__":
    sys.exit(main())

"""Strangers at a call's media port: real DTLS clients (pyOpenSSL) on their
own UDP sockets that send ClientHellos, answer each HelloVerifyRequest with
its cookie and go on with whatever the other side sends, starting a fresh
handshake every INTERVAL seconds and whenever one fails.

Usage: dtls_strangers.py HOST PORT SOCKETS SECONDS [INTERVAL]

Runs SECONDS at most (or until SIGTERM) and prints one JSON line: how many
datagrams the strangers sent and how many they received."""

import json
import select
import signal
import socket
import sys
import time

from OpenSSL import SSL, crypto


def make_context():
    key = crypto.PKey()
    key.generate_key(crypto.TYPE_RSA, 2048)
    cert = crypto.X509()
    cert.get_subject().CN = "stranger"
    cert.set_serial_number(1)
    cert.gmtime_adj_notBefore(0)
    cert.gmtime_adj_notAfter(3600)
    cert.set_issuer(cert.get_subject())
    cert.set_pubkey(key)
    cert.sign(key, "sha256")
    ctx = SSL.Context(SSL.DTLS_METHOD)
    ctx.use_certificate(cert)
    ctx.use_privatekey(key)
    ctx.set_verify(SSL.VERIFY_NONE, lambda *a: True)
    ctx.set_tlsext_use_srtp(b"SRTP_AES128_CM_SHA1_80")
    return ctx


class Stranger:
    def __init__(self, ctx, target):
        self.ctx = ctx
        self.target = target
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setblocking(False)
        self.sock.bind(("127.0.0.1", 0))
        self.conn = None
        self.started = 0.0
        self.sent = 0
        self.received = 0

    def restart(self):
        self.conn = SSL.Connection(self.ctx, None)
        self.conn.set_connect_state()
        self.started = time.monotonic()
        self.step()

    def step(self, datagram=None):
        try:
            if datagram is not None:
                self.conn.bio_write(datagram)
            self.conn.do_handshake()
        except SSL.WantReadError:
            pass
        except SSL.Error:
            self.flush()
            self.restart()
            return
        self.flush()

    def flush(self):
        while True:
            try:
                out = self.conn.bio_read(65536)
            except SSL.WantReadError:
                return
            except SSL.Error:
                return
            if not out:
                return
            try:
                self.sock.sendto(out, self.target)
                self.sent += 1
            except OSError:
                pass

    def readable(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(65536)
            except (BlockingIOError, OSError):
                return
            self.received += 1
            self.step(data)


def main():
    host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    interval = float(sys.argv[5]) if len(sys.argv) > 5 else 0.2
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *a: stop.update(now=True))
    ctx = make_context()
    strangers = [Stranger(ctx, (host, port)) for _ in range(count)]
    for s in strangers:
        s.restart()
    by_fd = {s.sock.fileno(): s for s in strangers}
    end = time.monotonic() + seconds
    while not stop["now"] and time.monotonic() < end:
        ready, _, _ = select.select(list(by_fd), [], [], 0.02)
        for fd in ready:
            by_fd[fd].readable()
        now = time.monotonic()
        for s in strangers:
            if now - s.started >= interval:
                s.restart()
    print(json.dumps({"sent": sum(s.sent for s in strangers), "received": sum(s.received for s in strangers)}),
          flush=True)


if __name__ == "__main__":
    main()

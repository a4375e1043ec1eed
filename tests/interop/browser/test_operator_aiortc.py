"""The gateway as an operator runs it, with the aiortc client as the browser:

- test_reload_mid_call_in_media_ports: a call to baresip on a gateway started
  with --cert, --key and --media-ports: every UDP socket of the gateway lies
  in the range; SIGHUP with a renewed certificate gives a new connection the
  new certificate while the call goes on with audio both ways.
- test_two_instances_behind_haproxy: two gateway instances behind HAProxy
  (dist/haproxy-kiv-gateway.cfg) with one Kamailio
  (dist/kamailio-kiv-gateway.cfg): a phone that HAProxy sent to one
  instance calls a phone on the other, with audio both ways; stopping the
  first instance ends its session only.

Usage: test_operator_aiortc.py KIV_GATEWAY_PROGRAM [TEST_NAME...]"""

import hashlib
import os
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time

from kivbrowser import PASSWORD, Stack, run, wait_until
from aiortc_phone import AiortcPhone
from gateway_lib import Gateway
from interop_lib import LOCAL, Kamailio, Process, free_port, free_port_range
import webphone_cases
from webphone_cases import assert_baresip_heard, assert_phone_hears, baresip_call_ended, dial_bob, hang_up

DIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "dist")
MEDIA_PORTS = 60


def make_pair(cert, key):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=operator-test", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)


def file_fingerprint(cert):
    with open(cert) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


def served_fingerprint(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((LOCAL, port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as s:
            return hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest()


def sessions(gateway):
    """The number of browser connections the instance holds: its established
    TCP sockets on its own listening port (the sessions share a few workers,
    so threads no longer tell)."""
    pid = gateway.proc.pid
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if fields[3] == "01" and local_port == gateway.port and fields[9] in inodes:
                count += 1
    return count


class Context:
    def __init__(self, program):
        self.program = program
        self.work = tempfile.mkdtemp(prefix="kiv-operator-")
        self.parts = []

    def diagnostics(self):
        parts = []
        for name, p in self.parts:
            try:
                parts.append("---- %s (last lines)\n%s" % (name, p.text()[-4000:]))
            except OSError as e:
                parts.append("---- %s: %s" % (name, e))
        return "\n".join(parts)

    def stop(self):
        Process.stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


def test_reload_mid_call_in_media_ports(ctx):
    cert, key = os.path.join(ctx.work, "cert.pem"), os.path.join(ctx.work, "key.pem")
    make_pair(cert, key)
    low = free_port_range(MEDIA_PORTS)
    high = low + MEDIA_PORTS - 1
    stack = Stack(ctx.program, gateway_args=("--cert", cert, "--key", key, "--media-ports", "%d-%d" % (low, high)))
    ctx.parts = [("gateway", stack.gateway), ("kamailio", stack.kamailio), ("baresip", stack.baresip.process)]
    holder = webphone_cases.Context.__new__(webphone_cases.Context)
    holder.client, holder.stack, holder.browser, holder.current = "aiortc", stack, None, None
    try:
        bs = stack.baresip
        dumps = bs.dumps()
        ended = bs.text().count("terminated")
        before = file_fingerprint(cert)
        assert served_fingerprint(stack.gateway.port) == before
        phone, account, since = dial_bob(holder)
        assert_phone_hears(phone, 0, what="baresip's tone")

        # Every UDP socket of the gateway, the call's media and SIP sockets, lies in the range.
        ports = stack.gateway.udp_ports()
        assert len(ports) >= 3, ports
        assert all(low <= p <= high for p in ports), (low, high, sorted(ports))

        # A renewed certificate: new connections get it, the call goes on.
        make_pair(cert, key)
        renewed = file_fingerprint(cert)
        assert renewed != before
        os.kill(stack.gateway.proc.pid, signal.SIGHUP)
        wait_until(lambda: "certificate reloaded" in stack.gateway.text(), 20, "the reload")
        assert served_fingerprint(stack.gateway.port) == renewed
        assert_phone_hears(phone, 0, what="baresip's tone after the reload")
        assert phone.call("lineState", 0)["state"] == "connected"
        hang_up(holder, phone)
        baresip_call_ended(holder, ended)
        assert_baresip_heard(holder, phone, dumps)
        phone.stop()
        status = stack.gateway.stop(timeout=20)
        assert status == 0, "gateway exit status %s" % status
    finally:
        Process.stop_all()
        shutil.rmtree(stack.work, ignore_errors=True)


def subscribers_db(path, users):
    """The sqlite accounts of the dist Kamailio config, made as its comment says."""
    db = sqlite3.connect(path)
    for name in ("standard-create.sql", "auth_db-create.sql"):
        with open(os.path.join("/usr/share/kamailio/db_sqlite", name)) as f:
            db.executescript(f.read())
    for user in users:
        db.execute("INSERT INTO subscriber (username, domain, password) VALUES (?, ?, ?)", (user, LOCAL, PASSWORD))
    db.commit()
    db.close()


def haproxy_config(path, port, backends):
    """dist/haproxy-kiv-gateway.cfg with this test's addresses."""
    with open(os.path.join(DIST, "haproxy-kiv-gateway.cfg")) as f:
        text = f.read()
    text = text.replace("bind :443", "bind %s:%d" % (LOCAL, port))
    # Within the test's descriptor limit.
    text = re.sub(r"maxconn \d+", "maxconn 1000", text)
    servers = iter(backends)
    text = re.sub(r"(server gw\d) \S+", lambda m: "%s %s:%d" % (m.group(1), LOCAL, next(servers)), text)
    assert text.count("server gw") == len(backends), text
    with open(path, "w") as f:
        f.write(text)


def test_two_instances_behind_haproxy(ctx):
    users = ("weba", "webb")
    ctx.parts = []
    os.makedirs(os.path.join(ctx.work, "kamailio"))
    db = os.path.join(ctx.work, "accounts.sqlite")
    subscribers_db(db, users)
    kamailio = Kamailio(config=os.path.abspath(os.path.join(DIST, "kamailio-kiv-gateway.cfg")),
                        defines=['DBURL="sqlite:///%s"' % db], directory=os.path.join(ctx.work, "kamailio"))
    gateways = []
    for i in (1, 2):
        d = os.path.join(ctx.work, "gateway%d" % i)
        os.makedirs(d)
        gateways.append(Gateway(ctx.program, work=d))
    proxy_port = free_port(socket.SOCK_STREAM)
    cfg = os.path.join(ctx.work, "haproxy.cfg")
    haproxy_config(cfg, proxy_port, [g.port for g in gateways])
    haproxy = Process("haproxy", ["/usr/sbin/haproxy", "-db", "-f", cfg], ctx.work)
    ctx.parts = [("kamailio", kamailio), ("gateway 1", gateways[0]), ("gateway 2", gateways[1]), ("haproxy", haproxy)]

    def accepts():
        try:
            socket.create_connection((LOCAL, proxy_port), timeout=2).close()
            return True
        except OSError:
            return False
    wait_until(accepts, 20, "HAProxy listening")
    url = "wss://%s:%d/" % (LOCAL, proxy_port)
    phones, homes = {}, {}
    # Each phone through HAProxy; leastconn sends the second to the other instance.
    for n, user in enumerate(users):
        phone = AiortcPhone(url)
        phones[user] = phone
        wait_until(lambda: sum(sessions(g) for g in gateways) == n + 1, 20, "%s's session" % user)
        homes[user] = [g for g in gateways if g not in homes.values() and sessions(g) == 1]
        assert len(homes[user]) == 1, "%s: sessions %s" % (user, [sessions(g) for g in gateways])
        homes[user] = homes[user][0]
        event = phone.register({"displayName": user, "user": user, "login": user, "password": PASSWORD,
                                "domain": LOCAL, "server": LOCAL, "port": kamailio.port})
        assert event["name"] == "OnSuccessToRegister", event
    a, b = phones["weba"], phones["webb"]
    first, second = homes["weba"], homes["webb"]

    # weba on one instance calls webb on the other through Kamailio.
    since_a, since_b = a.mark(), b.mark()
    a.call("dial", "webb", 0)
    b.wait_event("OnIncomingCallStarted", since_b, timeout=20)
    b.call("answer", b.call("incomingCalls")[0], 0)
    event = a.wait_any(("OnDialCallConnected", "OnDialCallFailed"), since_a, timeout=20)
    assert event["name"] == "OnDialCallConnected", event
    b.wait_any(("OnAcceptCallConnected",), since_b, timeout=20)
    wait_until(lambda: a.call("lineState", 0)["signaling"] == "stable", 10, "answer applied")
    assert_phone_hears(a, 0, what="webb's tone")
    assert_phone_hears(b, 0, what="weba's tone")

    # The first instance stops: its session ends (weba's socket closes), the
    # second's goes on: webb hears the call end and can still register.
    since_b = b.mark()
    status = first.stop(timeout=20)
    assert status == 0, "weba's gateway: exit status %s" % status
    wait_until(lambda: a.client.connection.reader.done(), 20, "weba's connection closed")
    b.wait_event("OnHungupCall", since_b, timeout=20)
    assert not b.client.connection.reader.done(), "webb's connection ended"
    assert sessions(second) == 1
    since_b = b.mark()
    b.call("register", 3600)
    b.wait_event("OnSuccessToRegister", since_b, timeout=20)
    b.stop()
    a.loop.call_soon_threadsafe(a.loop.stop)
    status = second.stop(timeout=20)
    assert status == 0, "webb's gateway: exit status %s" % status


TESTS = [test_reload_mid_call_in_media_ports, test_two_instances_behind_haproxy]

if __name__ == "__main__":
    program = os.path.abspath(sys.argv[1])
    names = sys.argv[2:]
    run([t for t in TESTS if not names or t.__name__ in names], lambda: Context(program), lambda c: c.stop())

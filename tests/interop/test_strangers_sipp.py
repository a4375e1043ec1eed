"""Strangers on the SIP side: a direct INVITE from another address to a
registered user agent gets no answer and does not ring, one relayed by its
Kamailio does, and with sip.accept_requests_from_any the direct one rings
too; a NOTIFY of no subscription gets 481; a request too large for one
datagram, and one for a server name that does not resolve, fail their
operation at once; a server given by name is asked of the resolver once per
time to live, not per message (counted at a DNS responder of the test's
own)."""

import os
import shutil
import socket
import sys
import tempfile
import time

from dns_responder import DnsResponder, own_network_namespace, wrap_with_resolver
from interop_lib import LOCAL, Driver, Kamailio, Relay, free_udp_port, run

BINARY = sys.argv[1]
STRANGER = "127.0.0.2"
SDP = ("v=0\r\no=- 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\nm=audio {port} RTP/AVP 0\r\n"
       "a=rtpmap:0 PCMU/8000\r\n")


def invite(target_host, target_port, source, call_id):
    """An INVITE for alice from the socket source, in text."""
    ip, port = source.getsockname()
    body = SDP.format(ip=ip, port=40000)
    return ("INVITE sip:alice@{th}:{tp} SIP/2.0\r\nVia: SIP/2.0/UDP {ip}:{port};branch=z9hG4bK{cid};rport\r\n"
            "From: <sip:mallory@{ip}:{port}>;tag=f{cid}\r\nTo: <sip:alice@{th}:{tp}>\r\nCall-ID: {cid}\r\n"
            "CSeq: 1 INVITE\r\nContact: <sip:mallory@{ip}:{port}>\r\nMax-Forwards: 70\r\n"
            "Content-Type: application/sdp\r\nContent-Length: {n}\r\n\r\n{body}").format(
                th=target_host, tp=target_port, ip=ip, port=port, cid=call_id, n=len(body), body=body)


def udp_from(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.settimeout(3)
    return s


def answers(s, seconds):
    """Status lines of every datagram that arrives within seconds."""
    lines, deadline = [], time.monotonic() + seconds
    while time.monotonic() < deadline:
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            lines.append(s.recvfrom(65535)[0].split(b"\r\n", 1)[0].decode())
        except socket.timeout:
            break
    return lines


def registered(driver, kam_port):
    driver.initialize(kam_port)
    driver.call("RegisterToProxy", 300)
    driver.expect("OnConnectingToRegister")
    driver.expect("OnSuccessToRegister", skip=("OnTryingToRegister",))


def quiet_but_connecting(driver, seconds):
    """No event within seconds but the registration's own start."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            event = driver.events.get(timeout=max(0.05, deadline - time.monotonic()))
        except Exception:
            return
        assert event["EventName"] in ("OnConnectingToRegister", "OnTryingToRegister"), event


def rings(driver, timeout=10.0):
    driver.expect("OnIncomingCallStarted", timeout=timeout, skip=("OnIncomingCallRingToneStarted",))


def test_strangers_are_dropped_and_the_server_is_heard():
    work = tempfile.mkdtemp(prefix="kiv-strangers-")
    kam = Kamailio(config="browser/kamailio-browser.cfg",
                   defines=('CTL_SOCKET="unix:%s"' % os.path.join(work, "ctl.sock"),))
    driver = Driver(BINARY)
    try:
        registered(driver, kam.port)
        port = driver.sip_port
        # Straight to the user agent's port from another address: no answer, no ring.
        s = udp_from(STRANGER)
        s.sendto(invite(LOCAL, port, s, "direct1").encode(), (LOCAL, port))
        assert answers(s, 2.0) == []
        driver.no_event(1.0)
        # Also no answer for what a scanner sends first.
        s.sendto(("OPTIONS sip:alice@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKopt\r\n"
                  "From: <sip:m@%s>;tag=1\r\nTo: <sip:alice@%s>\r\nCall-ID: opt1\r\nCSeq: 1 OPTIONS\r\n"
                  "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n" % (LOCAL, port, STRANGER, s.getsockname()[1],
                                                                   STRANGER, LOCAL)).encode(), (LOCAL, port))
        assert answers(s, 1.0) == []
        s.close()

        # Through the registrar, which relays it to the registered contact: it rings.
        caller = udp_from(LOCAL)
        caller.sendto(invite(LOCAL, kam.port, caller, "relayed1").encode(), (LOCAL, kam.port))
        rings(driver)
        assert any(line.startswith("SIP/2.0 180") for line in answers(caller, 2.0))
        caller.close()

        # A NOTIFY of no subscription and no dialog, from the server's own address.
        n = udp_from(LOCAL)
        here = n.getsockname()[1]
        for tag, event in (("t1", "presence"), ("", "dialog")):
            to = "<sip:alice@%s:%d>%s" % (LOCAL, port, ";tag=" + tag if tag else "")
            n.sendto(("NOTIFY sip:alice@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKn%s%s\r\n"
                      "From: <sip:bob@%s>;tag=nb\r\nTo: %s\r\nCall-ID: notify-%s\r\nCSeq: 1 NOTIFY\r\n"
                      "Event: %s\r\nSubscription-State: active\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n" %
                      (LOCAL, port, LOCAL, here, event, tag, LOCAL, to, event, event)).encode(), (LOCAL, port))
            assert answers(n, 2.0) == ["SIP/2.0 481 Subscription Does Not Exist"], event
        n.close()
    finally:
        driver.close()
        kam.stop()
        shutil.rmtree(work, ignore_errors=True)

    # With the setting opened, the direct INVITE rings too.
    os.environ["KIV_SIP_ACCEPT_REQUESTS_FROM_ANY"] = "true"
    try:
        driver = Driver(BINARY)
    finally:
        del os.environ["KIV_SIP_ACCEPT_REQUESTS_FROM_ANY"]
    try:
        driver.initialize(free_udp_port())
        port = driver.sip_port
        s = udp_from(STRANGER)
        s.sendto(invite(LOCAL, port, s, "direct2").encode(), (LOCAL, port))
        rings(driver)
        assert any(line.startswith("SIP/2.0 180") for line in answers(s, 2.0))
        s.close()
    finally:
        driver.close()


def test_requests_that_cannot_leave_fail_at_once():
    # A user agent text above the installation's bound is refused.
    driver = Driver(BINARY)
    try:
        driver.initialize(free_udp_port())
        driver.call("SetUserAgentSIP", "x" * 70000)
        event = driver.expect("OnKivErrorMsg", timeout=2)
        assert event["EventParam"] == ["SetUserAgentSIP", "Text is longer than allowed", 62], event
    finally:
        driver.close()
    # Allowed by the bound, but then no REGISTER fits one datagram.
    os.environ["KIV_SIP_MAX_TEXT_BYTES"] = "70000"
    try:
        driver = Driver(BINARY)
    finally:
        del os.environ["KIV_SIP_MAX_TEXT_BYTES"]
    try:
        server = udp_from(LOCAL)
        driver.initialize(server.getsockname()[1])
        driver.call("SetUserAgentSIP", "x" * 70000)
        driver.call("RegisterToProxy", 300)
        start = time.monotonic()
        event = driver.expect("OnKivErrorMsg", timeout=2, skip=("OnConnectingToRegister",))
        assert time.monotonic() - start < 1.0
        assert event["EventParam"] == ["RegisterToProxy", "SIP request is too large to send", 60], event
        # Nothing was sent, and no time-out follows for the operation.
        assert answers(server, 1.0) == []
        quiet_but_connecting(driver, 3.0)
        # A later request of a fitting size still leaves.
        driver.call("SetUserAgentSIP", "small")
        driver.call("RegisterToProxy", 300)
        server.settimeout(5)
        assert server.recvfrom(65535)[0].startswith(b"REGISTER ")
        server.close()
    finally:
        driver.close()


def test_server_names_are_resolved_once_and_unresolvable_ones_fail_at_once():
    # Last of this file's tests: everything it starts lives in a network
    # namespace of its own, where its DNS responder has port 53.
    own_network_namespace()
    work = tempfile.mkdtemp(prefix="kiv-dns-")
    dns = DnsResponder({"sip.test": (LOCAL, 3600)})
    kam = Kamailio()
    relay = Relay(kam.port)
    driver = Driver(wrap_with_resolver(BINARY, work))
    try:
        # An unresolvable server: the page learns it within a second of the
        # user agent's start (counted from its last start event, so that a
        # loaded machine's slow start is not counted), and its registration
        # fails at once instead of timing out.
        driver.call("Initialize", "Alice", "alice", "alice", "secret", "example.test", "nowhere.test", kam.port)
        driver.expect("OnInitialized")
        driver.expect("OnLocalSipPort")
        start = time.monotonic()
        event = driver.expect("OnKivErrorMsg", timeout=5)
        assert time.monotonic() - start < 1.0, time.monotonic() - start
        assert event["EventParam"] == ["Initialize", "Unable to resolve host name: nowhere.test", 61], event
        driver.call("RegisterToProxy", 300)
        event = driver.expect("OnKivErrorMsg", timeout=2, skip=("OnConnectingToRegister",))
        assert event["EventParam"] == ["RegisterToProxy", "Unable to resolve host name: nowhere.test", 61], event
        quiet_but_connecting(driver, 2.0)
        assert dns.queries("nowhere.test") == 1

        # A server by name: registered, then keep-alives every second, all on
        # one answer.
        driver.call("Initialize", "Alice", "alice", "alice", "secret", "example.test", "sip.test", relay.port)
        driver.expect("OnInitialized", skip=("OnUnInitialized",))
        driver.expect("OnLocalSipPort")
        driver.call("RegisterToProxy", 300)
        driver.expect("OnSuccessToRegister", skip=("OnConnectingToRegister", "OnTryingToRegister"))
        driver.call("EnableKeepAlive", 1)
        time.sleep(4)
        driver.call("UnRegisterToProxy")
        driver.expect("OnSuccessToUnRegister", skip=("OnTryingToUnRegister",))
        assert "REGISTER accepted" in kam.text()
        sent = relay.sent()
        assert len(sent) >= 6, sent
        assert dns.queries("sip.test") == 1, (dns.queries("sip.test"), len(sent))
    finally:
        driver.close()
        relay.stop()
        kam.stop()
        dns.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run([test_strangers_are_dropped_and_the_server_is_heard, test_requests_that_cannot_leave_fail_at_once,
         test_server_names_are_resolved_once_and_unresolvable_ones_fail_at_once])

"""Browser sessions of the gateway (the host program) on 127.0.0.1: the 488
to an INVITE without a codec the browser side carries (G.729 only) is sent
once and no more after its ACK, although it goes out before any call is
set up; a second Initialize of a registered session un-registers the old
binding at Kamailio (challenge answered) before the new user agent starts,
so that none of the old contact is left (kamcmd ul.dump)."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import uuid

from gateway_lib import Gateway, connect_browser
from interop_lib import LOCAL, Kamailio, kamailio_bindings, register_ok, run

PROGRAM = sys.argv[1]


def sip_message(text):
    return text.replace("\n", "\r\n").encode()


def test_refusal_without_a_usable_codec_stops_after_its_ack():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((LOCAL, 0))
    port = sock.getsockname()[1]
    gateway = Gateway(PROGRAM)
    try:
        browser = connect_browser(gateway.port)
        browser.call("Initialize", "Alice", "alice", "alice", "secret", LOCAL, LOCAL, port)
        browser.expect("OnInitialized")
        browser.call("RegisterToProxy", 3600)
        # This socket is the registrar: the session's SIP address is where its REGISTER came from.
        sock.settimeout(10.0)
        while True:
            data, session = sock.recvfrom(65535)
            if data.startswith(b"REGISTER "):
                break
        sock.sendto(register_ok(data), session)
        browser.expect("OnSuccessToRegister")

        sdp = ("v=0\r\no=bob 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
               "m=audio 30000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n" % (LOCAL, LOCAL))
        call_id = "%s@%s" % (uuid.uuid4().hex, LOCAL)
        head = ("sip:alice@%s:%d SIP/2.0\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bK-g729-%s;rport\n"
                "From: <sip:bob@%s:%d>;tag=g729caller\n" % (session[0], session[1], LOCAL, port, call_id[:8],
                                                            LOCAL, port))
        invite = sip_message("INVITE " + head + "To: <sip:alice@%s>\nCall-ID: %s\nCSeq: 1 INVITE\n"
                             "Contact: <sip:bob@%s:%d>\nMax-Forwards: 70\nContent-Type: application/sdp\n"
                             "Content-Length: %d\n\n" % (LOCAL, call_id, LOCAL, port, len(sdp))) + sdp.encode()
        sock.sendto(invite, session)
        refusal = None
        while refusal is None:
            data = sock.recv(65535)
            assert not data.startswith(b"SIP/2.0 18"), data
            if data.startswith(b"SIP/2.0 488 "):
                refusal = data.decode()
        to = [line for line in refusal.split("\r\n") if line.lower().startswith("to:")][0]
        # The ACK of a non-2xx belongs to the INVITE's transaction: its branch.
        ack = sip_message("ACK " + head + "%s\nCall-ID: %s\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n"
                          % (to, call_id))
        sock.sendto(ack, session)
        # Without the ACK the 488 would come again after 1-2, 3-4, 5-6 and 9-10 s.
        refusals = 1
        end = time.monotonic() + 12.0
        while time.monotonic() < end:
            sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                data = sock.recv(65535)
            except socket.timeout:
                break
            refusals += data.startswith(b"SIP/2.0 488 ")
        assert refusals == 1, refusals
        browser.close()
        assert gateway.stop() == 0, gateway.text()
    finally:
        gateway.cleanup()
        sock.close()


def bindings_dump(ctl):
    return subprocess.run(["/usr/sbin/kamcmd", "-s", ctl, "ul.dump"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=10).stdout


def test_second_initialize_leaves_no_binding_of_the_old_contact():
    ctl = "unix:" + os.path.join(tempfile.mkdtemp(prefix="kiv-ctl-"), "ctl.sock")
    kam = Kamailio(config="kamailio-gateway.cfg",
                   defines=('CALLEE_URI="sip:%s:9"' % LOCAL, 'CTL_SOCKET="%s"' % ctl))
    gateway = Gateway(PROGRAM)
    try:
        browser = connect_browser(gateway.port)
        contacts = []
        for attempt in range(2):
            browser.call("Initialize", "Alice", "alice", "alice", "secret", LOCAL, LOCAL, kam.port)
            if attempt == 1:
                browser.expect("OnUnInitialized")
            browser.expect("OnInitialized", timeout=15)
            browser.call("RegisterToProxy", 3600)
            browser.expect("OnSuccessToRegister", timeout=15)
            dump = bindings_dump(ctl)
            assert kamailio_bindings(ctl, "alice") == 1, dump
            contacts.append(re.search(r"sip:alice@[0-9.]+:[0-9]+", dump).group(0))
        assert contacts[0] != contacts[1], contacts
        assert contacts[0] not in bindings_dump(ctl)
        assert kam.text().count("REGISTER accepted for sip:alice@127.0.0.1 expires 0") == 1, kam.text()
        browser.close()
        assert gateway.stop() == 0, gateway.text()
    finally:
        gateway.cleanup()
        kam.stop()


if __name__ == "__main__":
    run([test_refusal_without_a_usable_codec_stops_after_its_ack,
         test_second_initialize_leaves_no_binding_of_the_old_contact])

"""A forked call, on 127.0.0.1: Kamailio holds two bindings of bob (baresip
and a second device played here over UDP) and forks the driver's INVITE to
both. baresip answers at once and keeps the call; the second device answers
after the proxy's CANCEL, as a device whose 200 crossed the CANCEL does
(sipp cannot answer an INVITE after it has received the CANCEL: its headers
then follow the CANCEL), so that two 2xx reach the user agent. Each device
must get its ACK in its own dialog, and the second device's dialog, the one
not kept, its BYE; baresip's call goes on until the driver hangs up."""

import socket
import sys
import threading
import time
import uuid

from interop_lib import LOCAL, Baresip, Driver, Kamailio, run, wait_until

BINARY = sys.argv[1]
SKIP = ("OnDialCallStarted", "OnDialingCall", "OnDialCallRingToneStarted", "OnDialCallRingToneEnded")


def register_binding(registrar_port, user, contact_port):
    """Registers sip:user@127.0.0.1:contact_port for user at Kamailio."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((LOCAL, 0))
        port = sock.getsockname()[1]
        tag = uuid.uuid4().hex[:10]
        text = ("REGISTER sip:%s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bK-%s;rport\r\n"
                "From: <sip:%s@%s>;tag=%s\r\nTo: <sip:%s@%s>\r\nCall-ID: %s@%s\r\nCSeq: 1 REGISTER\r\n"
                "Contact: <sip:%s@%s:%d>\r\nExpires: 600\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                % (LOCAL, LOCAL, port, tag, user, LOCAL, tag, user, LOCAL, tag, LOCAL, user, LOCAL, contact_port))
        sock.settimeout(5.0)
        sock.sendto(text.encode(), (LOCAL, registrar_port))
        answer = sock.recv(65535)
        assert answer.startswith(b"SIP/2.0 200 "), answer
    finally:
        sock.close()


class LateDevice:
    """The slower device: rings, answers the CANCEL with 200 and the INVITE
    with 200 all the same (resent until its ACK), then answers a BYE.
    received lists the requests it got, in order."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOCAL, 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.tag = "late" + uuid.uuid4().hex[:8]
        self.received = []
        self.error = None
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _recv(self, method, timeout):
        deadline = time.monotonic() + timeout
        while self.running and time.monotonic() < deadline:
            try:
                data, source = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            text = data.decode(errors="replace")
            if text.startswith("SIP/2.0"):
                continue
            self.received.append(text.split(" ", 1)[0])
            if text.startswith(method + " "):
                return text, source
        raise AssertionError("no %s at the second device; got %s" % (method, self.received))

    @staticmethod
    def _headers(text, names):
        lines = text.split("\r\n\r\n", 1)[0].split("\r\n")[1:]
        return [line for line in lines if line.split(":", 1)[0].strip().lower() in names]

    def _answer(self, request, status, reason, to_tag=True, extra=(), body=""):
        head = self._headers(request, ("via", "from", "call-id", "cseq", "record-route"))
        to = self._headers(request, ("to",))[0]
        if to_tag and ";tag=" not in to:
            to += ";tag=" + self.tag
        lines = ["SIP/2.0 %d %s" % (status, reason)] + head + [to] + list(extra)
        if body:
            lines.append("Content-Type: application/sdp")
        lines += ["Content-Length: %d" % len(body), "", body]
        return "\r\n".join(lines).encode()

    def _run(self):
        try:
            invite, proxy = self._recv("INVITE", 20)
            contact = "Contact: <sip:bob@%s:%d>" % (LOCAL, self.port)
            self.sock.sendto(self._answer(invite, 180, "Ringing", extra=(contact,)), proxy)
            cancel, proxy = self._recv("CANCEL", 10)
            self.sock.sendto(self._answer(cancel, 200, "OK"), proxy)
            sdp = ("v=0\r\no=bob 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                   "m=audio 30000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" % (LOCAL, LOCAL))
            ok = self._answer(invite, 200, "OK", extra=(contact,), body=sdp)
            for _ in range(8):
                self.sock.sendto(ok, proxy)
                try:
                    self._recv("ACK", 0.5)
                    break
                except AssertionError:
                    continue
            else:
                raise AssertionError("no ACK at the second device; got %s" % self.received)
            bye, source = self._recv("BYE", 10)
            self.sock.sendto(self._answer(bye, 200, "OK"), source)
        except BaseException as e:  # reported by wait()
            self.error = e

    def wait(self, timeout=30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the second device is still waiting: %s" % self.received
        if self.error is not None:
            raise self.error

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def test_forked_answers_each_acked_and_the_extra_dialog_ended():
    kam = Kamailio(config="kamailio-fork.cfg")
    bs = None
    uas = None
    driver = None
    try:
        bs = Baresip("<sip:bob@%s>;regint=0;answermode=auto;audio_codecs=PCMU" % LOCAL, audio=True, rtp_count=10,
                     sip_trace=True)
        uas = LateDevice()
        register_binding(kam.port, "bob", bs.port)
        register_binding(kam.port, "bob", uas.port)
        driver = Driver(BINARY)
        driver.initialize(kam.port)
        driver.call("DialCall", 0, "bob")
        driver.expect("OnDialCallConnected", timeout=15, skip=SKIP)
        # The second device got its ACK, then a BYE of its dialog.
        uas.wait()
        assert uas.received[-2:] == ["ACK", "BYE"], uas.received
        log = kam.text()
        assert log.count("reply 200 to INVITE") >= 2, log
        assert "in-dialog BYE to sip:bob@%s:%d routed" % (LOCAL, uas.port) in log, log
        # baresip got its own ACK and its call is still up.
        wait_until(lambda: "ACK sip:" in bs.text(), 10, "no ACK at baresip: %s" % bs.text()[-3000:])
        time.sleep(1.0)
        assert "terminated" not in bs.text(), bs.text()[-3000:]
        driver.call("DisconnectCall", 0)
        assert driver.expect("OnAddCallHistory", skip=SKIP)["EventParam"] == [1, 0]
        wait_until(lambda: "terminated" in bs.text(), 10, "baresip's call was not ended: %s" % bs.text()[-3000:])
        names = [e["EventName"] for e in driver.all_events]
        assert names.count("OnDialCallConnected") == 1 and "OnHungupCall" not in names, names
    finally:
        if driver is not None:
            driver.close()
        if uas is not None:
            uas.stop()
        if bs is not None:
            bs.stop()
            bs.remove()
        kam.stop()


if __name__ == "__main__":
    run([test_forked_answers_each_acked_and_the_extra_dialog_ended])

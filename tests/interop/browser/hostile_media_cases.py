"""Calls that strangers try to break, the same for every phone.

Strangers: 30 real DTLS clients (dtls_strangers.py, pyOpenSSL) on their own
UDP ports, sending ClientHellos at the call's media port and answering each
cookie, from the moment the gateway's SDP is known. With the gateway as the
DTLS server (an incoming call, which the phone answers with setup:active)
and as the DTLS client (an outgoing call), the phone's own handshake
completes, audio flows both ways, and not one datagram reaches a stranger.

A STUN flood: unauthenticated Binding Requests at one call's port from two
processes, as fast as they go. That call's hang-up still puts its BYE on
the wire within a second, and a call of another session keeps its audio.

The gateway of these cases runs one session worker, so every session shares
it with the flooded one."""

import json
import os
import re
import sys
import time

from kivbrowser import Sipp, wait_until
from interop_lib import HERE as INTEROP, Process
import webphone_cases
from webphone_cases import assert_baresip_heard, assert_phone_hears, run_cases

STRANGERS = 30
PYTHON = "/usr/bin/python3"


def media_port(sdp):
    m = re.search(r"^m=audio (\d+) ", sdp, re.M)
    assert m, sdp
    return int(m.group(1))


class Strangers:
    """dtls_strangers.py at a port, in its own process group."""

    def __init__(self, ctx, port, seconds=120):
        self.process = Process("dtls-strangers-%d" % port,
                               [PYTHON, os.path.join(INTEROP, "dtls_strangers.py"), "127.0.0.1", str(port),
                                str(STRANGERS), str(seconds)], ctx.stack.work)

    def stop(self):
        """What the strangers sent and received: {"sent", "received"}."""
        self.process.stop()
        lines = [l for l in self.process.text().splitlines() if l.startswith("{")]
        assert lines, self.process.text()[-2000:]
        return json.loads(lines[-1])


def test_strangers_cannot_take_an_incoming_calls_handshake(ctx):
    """The gateway is the DTLS server: it answers only the checked phone."""
    bs = ctx.stack.baresip
    dumps = bs.dumps()
    phone, account = ctx.registered_phone()
    since = phone.mark()
    bs.dial(ctx.stack.uri(account["user"]))
    offer = phone.wait_event("OnIncomingCallStarted", since)["params"][0]
    strangers = Strangers(ctx, media_port(offer))
    try:
        time.sleep(1)  # their ClientHellos are on the wire before the phone answers
        call_id = phone.call("incomingCalls")[0]
        phone.call("answer", call_id, 0)
        event = phone.wait_any(("OnAcceptCallConnected", "OnHungupCall", "OnKivErrorMsg"), since)
        assert event["name"] == "OnAcceptCallConnected", (event, phone.names_from(since))
        local = phone.call("descriptions", 0)["local"]
        assert "a=setup:active" in local, local
        assert_phone_hears(phone, 0, what="baresip's tone beside the strangers")
    finally:
        seen = strangers.stop()
    assert seen["sent"] > STRANGERS, seen
    assert seen["received"] == 0, "the gateway answered strangers: %s" % seen
    mark = phone.mark()
    bs.hangup()
    phone.wait_event("OnHungupCall", mark, where=lambda p: p[0] == 0)
    assert_baresip_heard(ctx, phone, dumps)


def test_strangers_cannot_disturb_an_outgoing_calls_handshake(ctx):
    """The gateway is the DTLS client: it talks to the checked phone only."""
    bs = ctx.stack.baresip
    dumps = bs.dumps()
    phone, account = ctx.registered_phone()
    since = phone.mark()
    phone.call("dial", "bob", 0)
    event = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), since, timeout=20)
    assert event["name"] == "OnDialCallConnected", event
    strangers = Strangers(ctx, media_port(event["params"][1]))
    try:
        assert "a=setup:active" in event["params"][1], event["params"][1]
        assert_phone_hears(phone, 0, what="baresip's tone beside the strangers")
    finally:
        seen = strangers.stop()
    assert seen["sent"] > STRANGERS, seen
    assert seen["received"] == 0, "the gateway answered strangers: %s" % seen
    webphone_cases.hang_up(ctx, phone)
    assert_baresip_heard(ctx, phone, dumps)


FLOODERS = 2
# 50 packets a second; the other session keeps at least 95 % of them.
MIN_SHARE = 0.95


class Flood:
    """stun_flood.py at a port from FLOODERS processes."""

    def __init__(self, ctx, port, seconds=60):
        self.processes = [Process("stun-flood-%d-%d" % (port, i),
                                  [PYTHON, os.path.join(INTEROP, "stun_flood.py"), "127.0.0.1", str(port),
                                   str(seconds)], ctx.stack.work) for i in range(FLOODERS)]

    def stop(self):
        """Requests a second, all processes together."""
        rate = 0.0
        for p in self.processes:
            p.stop()
            lines = [l for l in p.text().splitlines() if l.startswith("{")]
            assert lines, p.text()[-2000:]
            r = json.loads(lines[-1])
            rate += r["sent"] / max(r["seconds"], 0.001)
        return rate


def test_a_stun_flood_holds_back_neither_the_hang_up_nor_another_session(ctx):
    """Unauthenticated STUN floods one call's media port; that call's
    DisconnectCall still puts its BYE on the wire within a second, and the
    call of another session on the same worker keeps at least 95 % of its
    audio packets."""
    from aiortc_phone import AiortcPhone
    phone, account = ctx.registered_phone()
    # An incoming call: the phone answers setup:active, so the gateway is the
    # DTLS server and its media socket takes datagrams from anyone.
    since = phone.mark()
    sipp = Sipp(ctx.stack, "call_phone_wait_bye.xml", service=account["user"])
    offer = phone.wait_event("OnIncomingCallStarted", since)["params"][0]
    phone.call("answer", phone.call("incomingCalls")[0], 0)
    event = phone.wait_any(("OnAcceptCallConnected", "OnHungupCall", "OnKivErrorMsg"), since)
    assert event["name"] == "OnAcceptCallConnected", (event, phone.names_from(since))
    assert_phone_hears(phone, 0, seconds=3, what="sipp's echo")
    flooded_port = media_port(offer)

    other = AiortcPhone(ctx.stack.gateway.url)
    try:
        assert other.register(ctx.stack.account())["name"] == "OnSuccessToRegister"
        mark = other.mark()
        other.call("dial", "bob", 0)
        e = other.wait_any(("OnDialCallConnected", "OnDialCallFailed"), mark, timeout=20)
        assert e["name"] == "OnDialCallConnected", e
        assert_phone_hears(other, 0, seconds=2, what="baresip's tone before the flood")

        flood = Flood(ctx, flooded_port)
        try:
            time.sleep(2)  # the flood is at full rate
            seconds = 4
            before = other.stats(0)["packetsReceived"]
            time.sleep(seconds)
            got = other.stats(0)["packetsReceived"] - before
            hung_up = time.time()
            phone.call("hangup", 0)
            sipp.wait()
            byes = sipp.request_times("BYE")
        finally:
            rate = flood.stop()
        print("flood: %.0f requests/s; the other session: %d packets in %d s; BYE after %s s" % (
            rate, got, seconds, [round(t - hung_up, 3) for t in byes]))
        assert len(byes) == 1 and byes[0] - hung_up < 1.0, "BYEs %s s after the hang-up (flood %.0f/s)" % (
            [round(t - hung_up, 3) for t in byes], rate)
        assert got >= MIN_SHARE * 50 * seconds, "the other session got %d packets in %d s (flood %.0f/s)" % (
            got, seconds, rate)
        webphone_cases.hang_up(ctx, other)
    finally:
        other.stop()


def test_two_video_calls_beside_eight_ringing_ones(ctx):
    """One session with eight incoming calls ringing (audio and video
    offers, as many as its user agent admits) and then two audio-and-video
    calls: every socket of the two calls is watched (RTP arrives at both
    ends of each stream), and no registration is refused (error 2004)."""
    from interop_lib import RtpCapture
    carol = ctx.stack.video_peer()
    phone, account = ctx.registered_phone(video=True)
    ringing = Sipp(ctx.stack, "ring_phone.xml", service=account["user"], timeout=150,
                   extra=("-m", "8", "-l", "8", "-r", "20"))
    sipp = None
    capture = None
    try:
        wait_until(lambda: len(phone.call("incomingCalls")) == 8, 30, "eight calls ringing")
        sipp = Sipp(ctx.stack, "answer_video_96.xml")
        for line, number in ((0, "carol"), (1, "sipp")):
            mark = phone.mark()
            phone.call("dial", number, line)
            e = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), mark, timeout=20)
            assert e["name"] == "OnDialCallConnected", (line, e)
            wait_until(lambda: phone.call("lineState", line)["signaling"] == "stable", 10, "answer applied")
        assert len(phone.call("incomingCalls")) == 8, phone.call("incomingCalls")
        sip_ports = [carol.sent_media_port("audio"), carol.sent_media_port("video"), sipp.media_port,
                     sipp.media_port + 2]
        phone_ports = [media_port(phone.call("descriptions", line)["local"]) for line in (0, 1)]
        capture = RtpCapture(sip_ports + phone_ports)
        seconds = 4
        start = time.monotonic()
        before = [phone.stats(line) for line in (0, 1)]
        time.sleep(seconds)
        after = [phone.stats(line) for line in (0, 1)]
        for line in (0, 1):
            packets = after[line]["packetsReceived"] - before[line]["packetsReceived"]
            frames = after[line]["framesDecoded"] - before[line]["framesDecoded"]
            assert packets >= seconds * 50 // 2, "line %d: %d audio packets at the phone" % (line, packets)
            assert frames >= seconds * 15 // 4, "line %d: %d frames decoded at the phone" % (line, frames)
        for port in sip_ports + phone_ports:
            arrived = capture.arrived(port, since=start)
            assert len(arrived) >= seconds * 15 // 2, "%d packets reached port %d (SIP side %s, phone %s)" % (
                len(arrived), port, sip_ports, phone_ports)
        text = ctx.stack.gateway.text()
        assert "(2004)" not in text and "(2002)" not in text, text[-3000:]
        for line in (0, 1):
            webphone_cases.hang_up(ctx, phone, line)
    finally:
        if capture is not None:
            capture.stop()
        ringing.stop()
        if sipp is not None:
            sipp.stop()


TESTS = [test_strangers_cannot_take_an_incoming_calls_handshake,
         test_strangers_cannot_disturb_an_outgoing_calls_handshake]
AIORTC_TESTS = [test_a_stun_flood_holds_back_neither_the_hang_up_nor_another_session,
                test_two_video_calls_beside_eight_ringing_ones]


def main(client):
    # Inherited by the stack's gateway: one worker for all its sessions.
    os.environ["KIV_SESSION_WORKERS"] = "1"
    run_cases(TESTS + (AIORTC_TESTS if client == "aiortc" else []), client)

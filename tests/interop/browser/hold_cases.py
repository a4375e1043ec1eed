"""Holds and the directions of the relay, measured on the wire and at the
phone:

  baresip holds the call the phone dialled ("sendonly" at its real
  address) and resumes it: OnHoldCall, then OnUnHoldCall, once each;
  the page holds by its own re-offer ("sendonly", sent with
  AcceptRefreshCall): fewer than 10 packets reach it in 3 s, and audio
  again after its "sendrecv" re-offer (a page only);
  call waiting: line 0 (baresip) held by HoldCall while line 1 (sipp,
  echoing) talks: no RTP of the phone reaches baresip's port, and it
  comes again after UnHoldCall."""

import os
import time

from kivbrowser import BROWSERS, Sipp, wait_until
from interop_lib import RtpCapture  # (tests/interop, on the path that kivbrowser sets)
from renegotiation_cases import STEP_SECONDS, assert_phone_hears_within, wait_renegotiated
from webphone_cases import INTEROP, audio_grows, baresip_call_ended, dial_bob, hang_up, run_cases

# What may still arrive at the phone in the 3 s after its hold answer is
# applied (packets on their way).
MAX_PACKETS_ON_HOLD = 10

# Keeps every RTCPeerConnection the page makes, so that a test can re-offer
# on the line's own connection as a page of the application would.
KEEP_CONNECTIONS = """(() => {
  if (!window.keptConnections) {
    const Base = window.RTCPeerConnection;
    const kept = [];
    function Kept(...args) { const pc = new Base(...args); kept.push(pc); return pc; }
    Kept.prototype = Base.prototype;
    window.RTCPeerConnection = Kept;
    window.keptConnections = kept;
  }
  return true;
})()"""

# The page's own re-offer with the line's audio in the given direction:
# the gateway answers it in OnIncomingRefreshCallEnded, which the page applies.
REOFFER = """(async () => {
  const pc = window.keptConnections[window.keptConnections.length - 1];
  for (const t of pc.getTransceivers()) t.direction = %r;
  await pc.setLocalDescription(await pc.createOffer());
  window.webphone.send("AcceptRefreshCall", [0, pc.localDescription.sdp]);
  return pc.localDescription.sdp;
})()"""


def test_sip_side_hold_and_resume_told_once(ctx):
    bs = ctx.stack.baresip
    ended = bs.text().count("terminated")
    phone, account, since = dial_bob(ctx)
    for command, event in (("hold", "OnHoldCall"), ("resume", "OnUnHoldCall")):
        mark = phone.mark()
        bs.command(command)
        wait_renegotiated(phone, mark, command)
        phone.wait_event(event, mark, timeout=10, where=lambda p: p[0] == 0)
    assert_phone_hears_within(phone, "after baresip's resume")
    names = [n for n in phone.names_from(since) if n in ("OnHoldCall", "OnUnHoldCall")]
    assert names == ["OnHoldCall", "OnUnHoldCall"], phone.names_from(since)
    hang_up(ctx, phone)
    baresip_call_ended(ctx, ended)


def test_own_sendonly_reoffer(ctx):
    ended = ctx.stack.baresip.text().count("terminated")
    phone, account = ctx.registered_phone()
    assert ctx.browser.evaluate(KEEP_CONNECTIONS)
    since = phone.mark()
    phone.call("dial", "bob", 0)
    event = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), since, timeout=20)
    assert event["name"] == "OnDialCallConnected", event
    wait_until(lambda: phone.call("lineState", 0)["signaling"] == "stable", 10, "answer applied")
    assert_phone_hears_within(phone, "before the page's hold")
    for direction in ("sendonly", "sendrecv"):
        mark = phone.mark()
        offer = ctx.browser.evaluate(REOFFER % direction)
        assert "a=%s" % direction in offer, offer
        phone.wait_event("OnIncomingRefreshCallEnded", mark, timeout=15)
        wait_until(lambda: phone.call("lineState", 0)["signaling"] == "stable", 10, direction + ": answer applied")
        errors = phone.call("errors")
        assert not errors, "%s: the page could not apply the answer: %s" % (direction, errors)
        remote = phone.call("descriptions", 0)["remote"]
        if direction == "sendonly":
            assert "a=recvonly" in remote, remote
            packets, _ = audio_grows(phone, 0, STEP_SECONDS)
            assert packets < MAX_PACKETS_ON_HOLD, "%s: %d packets in %d s after the page's sendonly re-offer" % (
                phone.name, packets, STEP_SECONDS)
        else:
            assert "a=sendrecv" in remote, remote
            assert_phone_hears_within(phone, "after the page's sendrecv re-offer")
    hang_up(ctx, phone)
    baresip_call_ended(ctx, ended)


def test_call_waiting_held_party_hears_nothing(ctx):
    bs = ctx.stack.baresip
    ended = bs.text().count("terminated")
    phone, account, since = dial_bob(ctx)
    # sipp answers line 1 and echoes what it gets.
    sipp = Sipp(ctx.stack, os.path.join(INTEROP, "scenarios", "gateway_uas_one_bye.xml"))
    mark = phone.mark()
    phone.call("dial", "sipp", 1)
    event = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), mark, timeout=20)
    assert event["name"] == "OnDialCallConnected" and event["params"][0] == 1, event
    wait_until(lambda: phone.call("lineState", 1)["signaling"] == "stable", 10, "line 1: answer applied")
    port = bs.sent_media_port("audio")
    capture = RtpCapture([port])
    try:
        start = time.monotonic()
        assert_phone_hears_within(phone, "baresip on line 0 before the hold", line=0)
        before = capture.arrived(port, since=start)
        mark = phone.mark()
        phone.call("hold", 0)
        event = phone.wait_any(("OnSuccessToHold", "OnFailToHold"), mark)
        assert event["name"] == "OnSuccessToHold" and event["params"][0] == 0, event
        held_port = bs.sent_media_port("audio")
        capture.watch(held_port)
        time.sleep(0.5)   # what was on its way
        held = time.monotonic()
        assert_phone_hears_within(phone, "sipp's echo on line 1 while line 0 is held", line=1)
        during = capture.arrived(port, since=held) + (capture.arrived(held_port, since=held)
                                                       if held_port != port else [])
        mark = phone.mark()
        phone.call("unhold", 0)
        event = phone.wait_any(("OnSuccessToUnHold", "OnFailToUnHold"), mark)
        assert event["name"] == "OnSuccessToUnHold" and event["params"][0] == 0, event
        resumed_port = bs.sent_media_port("audio")
        capture.watch(resumed_port)
        resumed = time.monotonic()
        wait_until(lambda: len(capture.arrived(resumed_port, since=resumed)) >= STEP_SECONDS * 25,
                   STEP_SECONDS * 3, "the phone's audio at baresip after the unhold")
    finally:
        capture.stop()
    assert len(before) >= STEP_SECONDS * 25, "%d packets at baresip before the hold" % len(before)
    assert not during, "%d RTP packets of the phone reached the held baresip in %d s (payload types %s)" % (
        len(during), STEP_SECONDS, sorted({p.payload_type for p in during}))
    hang_up(ctx, phone, 1)
    sipp.wait()
    hang_up(ctx, phone, 0)
    baresip_call_ended(ctx, ended)


TESTS = [test_sip_side_hold_and_resume_told_once, test_call_waiting_held_party_hears_nothing]
# Only a page re-offers by itself (the aiortc client re-offers when asked).
PAGE_TESTS = [test_own_sendonly_reoffer]


def main(client):
    run_cases(TESTS + (PAGE_TESTS if client in BROWSERS else []), client)

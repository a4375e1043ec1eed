"""Requests inside a call and refusals, against sipp and a plain UDP caller on
127.0.0.1 through the user agent driver: the far end's INFO digits
(application/dtmf-relay and application/dtmf) raise OnDigitDTMF, an INFO of
another body type gets 415 and a REFER 405 while the call's audio goes on;
do-not-disturb and forwarding switched on during a call leave its hold and
resume re-INVITEs to the call (200)."""

import sys
import time

from interop_lib import Driver, SippCaller, free_port_range, free_udp_port, run

BINARY = sys.argv[1]
RINGING = ("OnIncomingCallRingToneStarted", "OnIncomingCallEnded", "OnIncomingCallRingToneEnded",
           "OnDialCallRingToneEnded")


def test_info_digits_and_a_refused_refer_keep_the_call():
    driver = Driver(BINARY)
    try:
        driver.initialize(free_udp_port())
        caller = SippCaller("call_uac_info_refer.xml", driver.sip_port, timeout=40,
                            extra=("-mp", str(free_port_range(4)), "-rtp_echo"))
        started = driver.expect("OnIncomingCallStarted", timeout=15)["EventParam"]
        driver.call("AcceptCall", 0, started[1])
        driver.expect("OnAcceptCallConnected", timeout=10, skip=RINGING)
        driver.call("SendAudioRTP", 0)
        assert driver.expect("OnDigitDTMF", timeout=10, skip=RINGING)["EventParam"] == [0, "5"]
        assert driver.expect("OnDigitDTMF", timeout=10, skip=RINGING)["EventParam"] == [0, "7"]
        # sipp's 415 and 405 checks run next; then it waits 5 s before its BYE.
        time.sleep(1.0)
        driver.call("StopAudioRTP", 0)
        before = driver.expect("OnAudioRTPCount", skip=RINGING)["EventParam"]
        driver.call("SendAudioRTP", 0)
        time.sleep(2.0)
        driver.call("StopAudioRTP", 0)
        after = driver.expect("OnAudioRTPCount", skip=RINGING)["EventParam"]
        # 100 packets in 2 s went out after the REFER; sipp's echo of them came back.
        assert after[2] - before[2] >= 50, (before, after)
        driver.expect("OnHungupCall", timeout=15, skip=RINGING)
        caller.wait()
        assert "OnTransferCallAccepted" not in [e["EventName"] for e in driver.all_events]
    finally:
        driver.close()


def test_do_not_disturb_and_forwarding_spare_the_calls_own_reinvites():
    """Switched on while the call rings, each stays on for the whole call:
    sipp's hold and resume re-INVITEs must get 200 (it fails on a 480 or
    302), and its BYE ends the call."""
    for switch in (("DonotDisturb", True), ("ForwardCall", True, "carol")):
        driver = Driver(BINARY)
        try:
            driver.initialize(free_udp_port())
            caller = SippCaller("call_uac_peer_hold.xml", driver.sip_port, timeout=30)
            started = driver.expect("OnIncomingCallStarted", timeout=15)["EventParam"]
            driver.call(*switch)
            driver.call("AcceptCall", 0, started[1])
            driver.expect("OnAcceptCallConnected", timeout=10, skip=RINGING)
            driver.expect("OnHungupCall", timeout=15, skip=RINGING + ("OnHoldCall", "OnUnHoldCall",
                                                                        "OnIncomingRefreshCallStarted"))
            caller.wait()
        finally:
            driver.close()


if __name__ == "__main__":
    run([test_info_digits_and_a_refused_refer_keep_the_call,
         test_do_not_disturb_and_forwarding_spare_the_calls_own_reinvites])

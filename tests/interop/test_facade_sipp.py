"""The user agent's own answers and its stopping, against sipp on 127.0.0.1
through the driver: do-not-disturb (480), forwarding (302 naming the
target), an INFO digit inside a call, and the BYE or CANCEL that a stopped
user agent sends for a connected call, an answered call whose ACK has not
come, and a call still ringing."""

import sys
import time

from interop_lib import Driver, SippCaller, SippServer, free_udp_port, run, sipp

BINARY = sys.argv[1]


def test_do_not_disturb_and_forwarding():
    driver = Driver(BINARY)
    try:
        driver.initialize(free_udp_port())
        driver.call("DonotDisturb", True)
        status, logs = sipp("invite_480.xml", driver.sip_port)
        assert status == 0, logs
        driver.call("DonotDisturb", False)
        driver.call("ForwardCall", True, "carol")
        status, logs = sipp("invite_302.xml", driver.sip_port)
        assert status == 0, logs
        assert "contact-user=carol" in logs, logs
        # The user agent answered both itself: nothing reached the application.
        driver.no_event(0.5)
    finally:
        driver.close()


def stopped_during_a_dialled_call(scenario, reached, skip, then=None):
    """Dials sipp's server scenario, waits for the event reached, runs then,
    stops the user agent; sipp checks what the stop sent."""
    uas = SippServer(scenario)
    driver = Driver(BINARY)
    try:
        time.sleep(0.5)
        driver.initialize(uas.port)
        driver.call("DialCall", 0, "200")
        driver.expect(reached, timeout=10, skip=skip)
        if then is not None:
            then(driver)
        driver.call("UnInitialize")
        driver.expect("OnUnInitialized", skip=("OnDialCallRingToneEnded",))
        uas.wait()
    finally:
        uas.stop()
        driver.close()


def test_info_digit_then_bye_when_stopped_mid_call():
    def digit(driver):
        driver.call("DigitDTMF", 0, "5", 1)
        time.sleep(0.3)
    stopped_during_a_dialled_call("facade_uas_stopped_call.xml", "OnDialCallConnected",
                                  ("OnDialCallStarted", "OnDialingCall", "OnDialCallRingToneStarted"), digit)


def test_cancel_when_stopped_while_ringing():
    stopped_during_a_dialled_call("facade_uas_stopped_ringing.xml", "OnDialCallRingToneStarted",
                                  ("OnDialCallStarted", "OnDialingCall"))


def test_bye_when_stopped_before_the_ack():
    driver = Driver(BINARY)
    try:
        driver.initialize(free_udp_port())
        caller = SippCaller("facade_uac_stopped_unacked.xml", driver.sip_port, timeout=20)
        started = driver.expect("OnIncomingCallStarted", timeout=15)["EventParam"]
        driver.call("AcceptCall", 0, started[1])
        driver.expect("OnIncomingCallRingToneEnded", skip=("OnIncomingCallRingToneStarted", "OnIncomingCallEnded"))
        time.sleep(0.5)
        driver.call("UnInitialize")
        driver.expect("OnUnInitialized")
        caller.wait()
    finally:
        driver.close()


if __name__ == "__main__":
    run([test_do_not_disturb_and_forwarding, test_info_digit_then_bye_when_stopped_mid_call,
         test_bye_when_stopped_before_the_ack, test_cancel_when_stopped_while_ringing])

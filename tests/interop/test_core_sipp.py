"""The user agent's own answers against sipp peers: OPTIONS to the datagram's
source, 405 and 483 screening, 480 and 302 for INVITEs, a message-waiting
NOTIFY, forged answers, an early BYE on a ringing call, and an INVITE flood
that is capped while OPTIONS are still answered."""

import sys
import time

from interop_lib import Driver, free_udp_port, run, sipp

BINARY = sys.argv[1]
RING = ("OnIncomingCallRingToneStarted", "OnIncomingCallRingToneEnded")


def check(result):
    status, logs = result
    assert status == 0, "sipp failed (%d): %s" % (status, logs)
    return logs


def test_core_answers():
    driver = Driver(BINARY)
    try:
        # The registrar is never contacted here; any port will do.
        driver.initialize(free_udp_port())
        port = driver.sip_port

        check(sipp("options_rport.xml", port))
        check(sipp("screening.xml", port))

        driver.call("DonotDisturb", True)
        check(sipp("invite_480.xml", port))
        driver.call("DonotDisturb", False)
        driver.call("ForwardCall", True, "bob")
        logs = check(sipp("invite_302.xml", port))
        assert "contact-user=bob" in logs, logs
        driver.call("ForwardCall", False, "")

        check(sipp("notify_mwi.xml", port))
        event = driver.expect("OnVoiceMailMsg")
        assert event["EventParam"] == [True, 3, 7, 1, 2, "sip:alice@example.test"], event

        check(sipp("forged_200.xml", port))
        driver.no_event(0.5)

        check(sipp("early_bye.xml", port))
        started = driver.expect("OnIncomingCallStarted")
        # The call ended before it was answered: logged as an incoming call.
        assert driver.expect("OnAddCallHistory", skip=RING)["EventParam"][0] == 0
        ended = driver.expect("OnIncomingCallEnded", skip=RING + ("OnDialCallRingToneEnded",))
        assert ended["EventParam"][0] == started["EventParam"][1], (started, ended)
        time.sleep(1.5)  # the ended call leaves the pending list at the next tick

        logs = check(sipp("invite_flood.xml", port, calls=20, rate=50))
        assert logs.count("refused ") == 12, logs
        time.sleep(1.0)
        starts = [e for e in driver.all_events if e["EventName"] == "OnIncomingCallStarted"]
        assert len(starts) == 1 + 8, starts
        assert len({e["EventParam"][1] for e in starts}) == 9

        check(sipp("options_rport.xml", port))
    finally:
        driver.close()


if __name__ == "__main__":
    run([test_core_answers])

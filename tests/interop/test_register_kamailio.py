"""Registration against Kamailio with digest authentication: 401 then 200,
refresh, keep-alive datagrams every period, un-registration; a wrong password
ends with the failure event after the second challenge and no loop; 423 is
retried with the registrar's Min-Expires; under automatic registration a
first registration that finds no registrar is retried until one answers."""

import sys
import time

from interop_lib import Driver, Kamailio, Relay, free_udp_port, run

BINARY = sys.argv[1]


def registers(relay):
    return [d for _, d in relay.sent(b"REGISTER ")]


def keepalives(relay):
    return [t for t, d in relay.sent() if d == b"\r\n\r\n"]


def test_register_refresh_keepalive_unregister():
    kam = Kamailio()
    relay = Relay(kam.port)
    driver = Driver(BINARY)
    try:
        driver.initialize(relay.port)
        driver.call("EnableKeepAlive", 1)
        driver.call("RegisterToProxy", 12)
        driver.expect("OnConnectingToRegister")
        driver.expect("OnSuccessToRegister", skip=("OnTryingToRegister",))
        sent = registers(relay)
        assert len(sent) == 2, sent
        assert b"Authorization:" not in sent[0] and b"Authorization: Digest" in sent[1], sent
        assert b"secret" not in b"".join(d for _, d in relay.sent()), "the password never goes on the wire"
        answers = [a.split(b"\r\n", 1)[0] for a in relay.answers()]
        assert answers[:2] == [b"SIP/2.0 401 Unauthorized", b"SIP/2.0 200 OK"], answers
        assert "REGISTER accepted" in kam.text()

        # Kamailio grants 12 s: the refresh goes out after 7 s.
        start = time.monotonic()
        driver.expect("OnConnectingToReRegister", timeout=12)
        assert 5.0 < time.monotonic() - start < 10.0
        driver.expect("OnSuccessToReRegister", skip=("OnTryingToReRegister",))

        beats = keepalives(relay)
        assert len(beats) >= 5, beats
        gaps = [b - a for a, b in zip(beats, beats[1:])]
        assert all(0.5 < g < 2.0 for g in gaps), gaps

        driver.call("UnRegisterToProxy")
        driver.expect("OnSuccessToUnRegister", skip=("OnTryingToUnRegister",))
        assert b"Expires: 0" in registers(relay)[-1]
        count = len(keepalives(relay))
        time.sleep(2.5)
        assert len(keepalives(relay)) <= count + 1, "no keep-alive once un-registered"
        driver.no_event(1.0)
    finally:
        driver.close()
        relay.stop()
        kam.stop()


def test_wrong_password_fails_after_second_challenge():
    kam = Kamailio()
    relay = Relay(kam.port)
    driver = Driver(BINARY)
    try:
        driver.initialize(relay.port, password="wrong")
        driver.call("RegisterToProxy", 60)
        driver.expect("OnConnectingToRegister")
        event = driver.expect("OnFailToRegister", skip=("OnTryingToRegister",))
        assert event["EventParam"] == [401, "Unauthorized"], event
        time.sleep(3)
        assert len(registers(relay)) == 2, registers(relay)
        driver.no_event(0.5)
    finally:
        driver.close()
        relay.stop()
        kam.stop()


def test_interval_too_brief_is_retried_with_min_expires():
    kam = Kamailio()
    relay = Relay(kam.port)
    driver = Driver(BINARY)
    try:
        driver.initialize(relay.port)
        driver.call("RegisterToProxy", 5)
        driver.expect("OnConnectingToRegister")
        driver.expect("OnSuccessToRegister", skip=("OnTryingToRegister",))
        answers = [a.split(b"\r\n", 1)[0] for a in relay.answers()]
        assert b"SIP/2.0 423 Interval Too Brief" in answers, answers
        assert b"Expires: 10\r\n" in registers(relay)[-1], registers(relay)
        driver.call("UnRegisterToProxy")
        driver.expect("OnSuccessToUnRegister", skip=("OnTryingToUnRegister",))
    finally:
        driver.close()
        relay.stop()
        kam.stop()


def test_first_registration_retried_until_the_registrar_is_up():
    """Under automatic registration (as a browser session sets it), a first
    REGISTER that finds no registrar fails and is retried every period
    until Kamailio, started later on that port, takes it: no new
    RegisterToProxy is needed."""
    port = free_udp_port()
    driver = Driver(BINARY)
    kam = None
    try:
        driver.initialize(port)
        driver.call("AutoRegistration", True, -1, 4)
        driver.call("RegisterToProxy", 3600)
        driver.expect("OnConnectingToRegister")
        driver.expect("OnFailToRegister", timeout=20)
        kam = Kamailio(port=port)
        up = time.monotonic()
        driver.expect("OnSuccessToRegister", timeout=20,
                      skip=("OnConnectingToRegister", "OnTryingToRegister", "OnFailToRegister"))
        # An attempt's last retransmission and the next attempt lie at most
        # 8 s apart with a period of 4 s.
        assert time.monotonic() - up < 12.0, time.monotonic() - up
        assert "REGISTER accepted" in kam.text(), kam.text()
    finally:
        driver.close()
        if kam is not None:
            kam.stop()


if __name__ == "__main__":
    run([test_register_refresh_keepalive_unregister, test_wrong_password_fails_after_second_challenge,
         test_interval_too_brief_is_retried_with_min_expires, test_first_registration_retried_until_the_registrar_is_up])

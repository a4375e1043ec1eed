"""The gateway's log of real calls, with the aiortc client through Kamailio:
at info the connection, Initialize, the registration's result, a call to
baresip (its start, the browser's media, its answer and its end with code
and duration) and a call that Kamailio refuses (its end with the code);
at info and at debug (which adds the first line of each SIP message and
each request's function) none of the gateway's output holds the SIP
password, a digest response, an ICE password, key material or an SDP body.

Usage: test_log_aiortc.py KIV_GATEWAY_PROGRAM"""

import os
import re
import sys

from kivbrowser import PASSWORD, run, wait_until
from webphone_cases import Context, dial_bob, hang_up

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug) ")


def ice_passwords(sdp):
    return re.findall(r"a=ice-pwd:(\S+)", sdp)


def one_call_and_one_refused(level):
    """The gateway's whole output after a call to bob, a refused call and the
    gateway's stop; the ICE passwords both sides used."""
    ctx = Context(os.path.abspath(sys.argv[1]), "aiortc", gateway_args=("--log-level", level))
    try:
        gateway = ctx.stack.gateway
        phone, account, since = dial_bob(ctx)
        wait_until(lambda: "browser media connected" in gateway.text(), 15, "the browser's media in the log")
        sdps = phone.call("descriptions", 0)
        secrets = ice_passwords(sdps["local"]) + ice_passwords(sdps["remote"])
        assert len(secrets) >= 2, sdps
        hang_up(ctx, phone)
        since = phone.mark()
        phone.call("dial", "nobody", 0)
        event = phone.wait_any(("OnDialCallFailed", "OnDialCallConnected"), since, timeout=20)
        assert event["name"] == "OnDialCallFailed", event
        wait_until(lambda: gateway.text().count("call on line 0 ended") >= 2, 15, "both calls' ends in the log")
        ctx.drop()
        wait_until(lambda: "connection closed" in gateway.text(), 15, "the connection's end in the log")
        status = gateway.stop(timeout=20)
        assert status == 0, status
        return gateway.text(), account, secrets
    finally:
        ctx.stop()


def assert_no_secrets(text, secrets):
    for secret in [PASSWORD] + secrets:
        assert secret not in text, "%r in the gateway's output:\n%s" % (secret, text[-4000:])
    for marker in ("a=ice-pwd", "ice-pwd", "response=", "Authorization:", "a=fingerprint", "inline:",
                   "PRIVATE KEY", "v=0", "a=crypto"):
        assert marker not in text, "%r in the gateway's output:\n%s" % (marker, text[-4000:])


def test_info_log_of_a_call(ctx):
    text, account, secrets = one_call_and_one_refused("info")
    lines = text.splitlines()
    # Every line is a log line, apart from what the sanitizers may add.
    assert all(LINE.match(l) for l in lines if l), [l for l in lines if l and not LINE.match(l)][:5]
    expected = [
        r" info listening on port \d+$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] connection opened$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] Initialize: user %s at SIP server 127\.0\.0\.1:\d+$" % account["user"],
        r" info \[#\d+ 127\.0\.0\.1:\d+\] registered: 200 OK \(expires in \d+ s\)$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] call on line 0 started: outgoing to bob$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] call on line 0 answered: outgoing to bob, SIP 200$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] call on line 0 ended: outgoing to bob, SIP 200 OK, duration \d+ s$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] call on line 0 started: outgoing to nobody$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] call on line 0 ended: outgoing to nobody, SIP 404 Not Found, duration 0 s$",
        r" info \[#\d+ 127\.0\.0\.1:\d+\] connection closed: 1000 ",
        r" info stopping$",
    ]
    # The browser's media may be keyed before or after the answer.
    assert re.search(r" info \[#\d+ 127\.0\.0\.1:\d+\] browser media connected \(DTLS-SRTP\) with 127\.0\.0\.1:\d+$",
                     text, re.M), text[-6000:]
    at = 0
    for pattern in expected:
        found = next((i for i in range(at, len(lines)) if re.search(pattern, lines[i])), None)
        assert found is not None, "no line %r (in order) in:\n%s" % (pattern, text[-6000:])
        at = found + 1
    assert " debug " not in text, text[-3000:]
    assert_no_secrets(text, secrets)


def test_debug_log_holds_no_secrets(ctx):
    text, account, secrets = one_call_and_one_refused("debug")
    for pattern in (r" debug \[#\d+ [^]]+\] SIP to 127\.0\.0\.1:\d+: REGISTER sip:",
                    r" debug \[#\d+ [^]]+\] SIP from 127\.0\.0\.1:\d+: SIP/2\.0 401 ",
                    r" debug \[#\d+ [^]]+\] SIP to 127\.0\.0\.1:\d+: INVITE sip:bob@",
                    r" debug \[#\d+ [^]]+\] SIP from 127\.0\.0\.1:\d+: BYE |SIP/2\.0 200 OK",
                    r" debug \[#\d+ [^]]+\] request Initialize$",
                    r" info \[#\d+ [^]]+\] call on line 0 ended: outgoing to bob, SIP 200 OK"):
        assert re.search(pattern, text, re.M), "no %r in:\n%s" % (pattern, text[-6000:])
    assert_no_secrets(text, secrets)


if __name__ == "__main__":
    run([test_info_log_of_a_call, test_debug_log_holds_no_secrets], lambda: None, lambda ctx: None)

"""The web phone's tests, the same for every phone: the sample page in
Chromium or Firefox, or the aiortc client. Each test gets a fresh phone
with a fresh account (Context.phone) on the file's one stack; baresip is
"bob", sipp is "sipp".

Media flows means packets and signal energy measured at both ends: at the
phone from getStats() (inbound-rtp packetsReceived, totalAudioEnergy), at
baresip from what it decoded, at sipp from the packets it echoed."""

import json
import os
import re
import sys
import time

from kivbrowser import BROWSERS, TOP, BrowserPhone, Gateway, Sipp, Stack, run, wait_until
from interop_lib import HERE as INTEROP  # (tests/interop, on the path that kivbrowser sets)

AUDIO_SECONDS = 4
# 50 packets a second each way; half of that leaves room for a loaded machine.
MIN_PACKETS = AUDIO_SECONDS * 50 // 2
# The tones are sent at about -12 dBFS (level 0.25, squared 0.06); what
# arrives after G.711 and the browsers' processing is well above this.
MIN_LEVEL_SQUARED = 1e-4


class Context:
    """One stack and one browser (or none: aiortc) for a whole test file."""

    def __init__(self, gateway, client, gateway_args=()):
        self.client = client
        self.program = gateway
        self.stack = Stack(gateway, gateway_args)
        self.browser = None
        self.current = None
        try:
            if client in BROWSERS:
                self.browser = BROWSERS[client](self.stack.work)
        except BaseException:
            self.stack.stop()
            raise

    def phone(self, **options):
        """A fresh phone, connected to the gateway, and its new account
        (options: of the aiortc client)."""
        self.drop()
        if self.browser is not None:
            self.current = BrowserPhone(self.browser, self.stack.gateway.url)
        else:
            from aiortc_phone import AiortcPhone
            self.current = AiortcPhone(self.stack.gateway.url, **options)
        return self.current, self.stack.account()

    def registered_phone(self, **options):
        phone, account = self.phone(**options)
        event = phone.register(account)
        assert event["name"] == "OnSuccessToRegister", event
        return phone, account

    def departures(self):
        """How this file's phones can go mid-call."""
        if self.browser is not None:
            return BrowserPhone.departures
        from aiortc_phone import AiortcPhone
        return AiortcPhone.departures

    def drop(self):
        if self.current is not None and hasattr(self.current, "stop"):
            self.current.stop()
        elif self.current is not None:
            try:
                self.current.call("disconnect")
            except AssertionError:
                pass
        self.current = None

    def diagnostics(self):
        return self.stack.diagnostics()

    def stop(self):
        try:
            self.drop()
            if self.browser is not None:
                self.browser.stop()
        finally:
            self.stack.stop()


def audio_grows(phone, line, seconds):
    """(packets, energy) that the phone received on line during seconds."""
    before = phone.stats(line)
    time.sleep(seconds)
    after = phone.stats(line)
    return (after["packetsReceived"] - before["packetsReceived"],
            after["totalAudioEnergy"] - before["totalAudioEnergy"])


def assert_phone_hears(phone, line, seconds=AUDIO_SECONDS, what="audio"):
    packets, energy = audio_grows(phone, line, seconds)
    # energy is the sum of level squared times seconds
    assert packets >= seconds * 50 // 2 and energy >= MIN_LEVEL_SQUARED * seconds / 2, (
        "%s: %s at the phone: %d packets, energy %.6f in %d s (stats %s, line %s, SDPs %s)" % (
            phone.name, what, packets, energy, seconds, phone.stats(line), phone.call("lineState", line),
            phone.call("descriptions", line)))


def dial_bob(ctx):
    """A registered phone with a connected call to baresip on line 0."""
    phone, account = ctx.registered_phone()
    since = phone.mark()
    phone.call("dial", "bob", 0)
    event = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), since, timeout=20)
    assert event["name"] == "OnDialCallConnected", event
    wait_until(lambda: phone.call("lineState", 0)["signaling"] == "stable", 10, "answer applied")
    # Media is measured from a connected pair on: on a loaded machine the
    # browser's ICE checks may take a while after the answer.
    wait_until(lambda: phone.call("lineState", 0)["ice"] in ("connected", "completed"), 10, "ICE connected")
    return phone, account, since


def hang_up(ctx, phone, line=0):
    since = phone.mark()
    phone.call("hangup", line)
    # After its own hang-up a phone gets the call's history, not OnHungupCall.
    phone.wait_event("OnAddCallHistory", since)
    assert "OnHungupCall" not in phone.names_from(since), phone.names_from(since)


def assert_baresip_heard(ctx, phone, dumps):
    """baresip decoded the phone's tone in the calls since dumps: half of
    the call's time at 8000 samples a second is enough on a loaded machine."""
    frames, level = ctx.stack.baresip.decoded(since=dumps)
    assert frames >= 8000 * AUDIO_SECONDS // 2 and level >= MIN_LEVEL_SQUARED, (
        "baresip decoded %d samples at level %.6f from the %s" % (frames, level, phone.name))


def baresip_call_ended(ctx, calls_before):
    bs = ctx.stack.baresip
    wait_until(lambda: bs.text().count("terminated") > calls_before, 10, "baresip's end of the call")


# ---- the tests ----

def test_register(ctx):
    phone, account = ctx.registered_phone()
    assert "REGISTER accepted for sip:%s@" % account["user"] in ctx.stack.kamailio.text()
    # The events the README lists for a registration with Kamailio, which
    # answers a REGISTER without 100 Trying: no OnTryingToRegister.
    names = phone.names_from(0)
    assert "OnConnectingToRegister" in names and "OnTryingToRegister" not in names, names


def test_dial_with_audio_both_ways(ctx):
    bs = ctx.stack.baresip
    dumps = bs.dumps()
    ended = bs.text().count("terminated")
    phone, account, since = dial_bob(ctx)
    assert_phone_hears(phone, 0, what="baresip's tone")
    hang_up(ctx, phone)
    baresip_call_ended(ctx, ended)
    assert_baresip_heard(ctx, phone, dumps)


def test_dtmf_reaches_baresip(ctx):
    """The digit string "159#" reaches baresip as four RFC 2833 events, in
    order: the phone sends one DigitDTMF per digit."""
    bs = ctx.stack.baresip
    digits = "159#"
    pattern = re.compile(r"received event: '(.)' \(end=1\)")
    before = len(pattern.findall(bs.text()))
    phone, account, since = dial_bob(ctx)
    time.sleep(1)
    phone.call("dtmf", 0, digits)
    received = lambda: "".join(pattern.findall(bs.text())[before:])
    wait_until(lambda: len(received()) >= len(digits), 15,
               "baresip receiving %s as RFC 2833 events (so far %r)" % (digits, received()))
    assert received() == digits, received()
    assert "OnKivErrorMsg" not in phone.names_from(since), phone.events_from(since)
    hang_up(ctx, phone)


def test_hold_and_unhold(ctx):
    phone, account, since = dial_bob(ctx)
    assert_phone_hears(phone, 0, seconds=2, what="audio before hold")
    mark = phone.mark()
    phone.call("hold", 0)
    event = phone.wait_any(("OnSuccessToHold", "OnFailToHold"), mark)
    assert event["name"] == "OnSuccessToHold", event
    time.sleep(1)   # what was on its way when baresip stopped
    packets, _ = audio_grows(phone, 0, 2)
    assert packets <= 5, "%s: %d packets arrived in 2 s while the call was on hold" % (phone.name, packets)
    mark = phone.mark()
    phone.call("unhold", 0)
    event = phone.wait_any(("OnSuccessToUnHold", "OnFailToUnHold"), mark)
    assert event["name"] == "OnSuccessToUnHold", event
    time.sleep(0.5)
    assert_phone_hears(phone, 0, seconds=3, what="audio after unhold")
    hang_up(ctx, phone)


def test_incoming_call_answered(ctx):
    bs = ctx.stack.baresip
    dumps = bs.dumps()
    ended = bs.text().count("terminated")
    phone, account = ctx.registered_phone()
    since = phone.mark()
    bs.dial(ctx.stack.uri(account["user"]))
    phone.wait_event("OnIncomingCallStarted", since)
    call_id = phone.call("incomingCalls")[0]
    phone.call("answer", call_id, 0)
    event = phone.wait_any(("OnAcceptCallConnected", "OnHungupCall", "OnKivErrorMsg"), since)
    assert event["name"] == "OnAcceptCallConnected", (event, phone.names_from(since))
    assert_phone_hears(phone, 0, what="baresip's tone")
    # The 200 has exactly the m-lines of baresip's offer: baresip took it.
    assert "could not decode SDP answer" not in bs.text(), bs.text()[-3000:]
    mark = phone.mark()
    bs.hangup()
    # The other side's hang-up ends the call with OnHungupCall.
    phone.wait_event("OnHungupCall", mark, where=lambda p: p[0] == 0)
    baresip_call_ended(ctx, ended)
    assert_baresip_heard(ctx, phone, dumps)


def test_chat_both_ways(ctx):
    bs = ctx.stack.baresip
    phone, account = ctx.registered_phone()
    since = phone.mark()
    text = "plain text from %s %s" % (phone.name, account["user"])
    phone.call("chat", "bob", text, 101)
    event = phone.wait_any(("OnChatSendMsgTextSuccess", "OnChatSendMsgTextFail"), since)
    assert event["name"] == "OnChatSendMsgTextSuccess", event
    wait_until(lambda: text in bs.text(), 10, "baresip receiving the message (its SIP trace)")
    # Type 0 is text/html, which baresip does not take.
    mark = phone.mark()
    phone.call("chat", "bob", "<b>html</b>", 0)
    event = phone.wait_any(("OnChatSendMsgTextSuccess", "OnChatSendMsgTextFail"), mark)
    assert event["name"] == "OnChatSendMsgTextFail" and event["params"][1] == 415, event
    # And back: sipp sends a MESSAGE to the phone's account.
    mark = phone.mark()
    sipp = Sipp(ctx.stack, "message_to_phone.xml", service=account["user"])
    sipp.wait()
    event = phone.wait_event("OnChatRecvMsgText", mark)
    assert event["params"][1] == "Hello from sipp", event


def test_sip_side_hangs_up(ctx):
    phone, account = ctx.registered_phone()
    since = phone.mark()
    sipp = Sipp(ctx.stack, "call_phone_then_bye.xml", service=account["user"])
    phone.wait_event("OnIncomingCallStarted", since)
    phone.call("answer", phone.call("incomingCalls")[0], 0)
    event = phone.wait_any(("OnAcceptCallConnected", "OnHungupCall", "OnKivErrorMsg"), since)
    assert event["name"] == "OnAcceptCallConnected", (event, phone.names_from(since))
    # sipp echoes what it receives: the phone hears its own tone.
    assert_phone_hears(phone, 0, seconds=3, what="sipp's echo")
    phone.wait_event("OnHungupCall", since, timeout=30, where=lambda p: p[0] == 0)
    phone.wait_event("OnAddCallHistory", since)
    sipp.wait()
    assert phone.call("lineState", 0)["state"] == "idle"


def test_gone_mid_call(ctx):
    """The phone goes mid-call, audio flowing, without hanging up: the tab
    closed or navigated away (the aiortc client: its WebSocket closed, or
    its TCP connection reset). sipp gets exactly one BYE within a second
    and the account's binding at Kamailio is gone."""
    kam = ctx.stack.kamailio
    for how in ctx.departures():
        phone, account = ctx.registered_phone()
        assert kam.bindings(account["user"]) == 1, (how, kam.text()[-2000:])
        # sipp answers, echoes the call's audio, takes one BYE and fails on
        # any request in the two seconds after it.
        sipp = Sipp(ctx.stack, os.path.join(INTEROP, "scenarios", "gateway_uas_one_bye.xml"))
        since = phone.mark()
        phone.call("dial", "sipp", 0)
        event = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), since, timeout=20)
        assert event["name"] == "OnDialCallConnected", (how, event)
        assert_phone_hears(phone, 0, seconds=3, what="sipp's echo")
        gone = phone.leave(how)
        sipp.wait()
        byes = sipp.request_times("BYE")
        assert len(byes) == 1 and byes[0] - gone < 1.0, "%s: BYEs %s s after the phone went" % (
            how, [round(t - gone, 3) for t in byes])
        wait_until(lambda: kam.bindings(account["user"]) == 0, 5, "%s: %s un-registered" % (how, account["user"]))


# ---- the sample page itself (browsers only) ----

def test_page_states_follow_the_events(ctx):
    """A dial before Initialize, a dial that fails and a refused microphone:
    each shows its error, and the line does not stay "dialling"."""
    phone, account = ctx.phone()
    since = phone.mark()
    phone.call("dial", "bob", 0)
    event = phone.wait_event("OnKivErrorMsg", since, where=lambda p: p[0] == "DialCall")
    assert event["params"][2] == 10, event
    wait_until(lambda: phone.call("lineState", 0)["state"] == "idle", 10, "line 0 idle after the refused dial")
    assert phone.browser.evaluate("document.getElementById('problem').textContent").startswith("dial:"), (
        phone.browser.evaluate("document.getElementById('problem').textContent"))
    event = phone.register(account)
    assert event["name"] == "OnSuccessToRegister", event
    # Nobody is registered as "nobody": the proxy answers 404.
    since = phone.mark()
    phone.call("dial", "nobody", 0)
    event = phone.wait_event("OnDialCallFailed", since)
    assert event["params"][1] == 404 and event["status"] == 404, event
    wait_until(lambda: phone.call("lineState", 0)["state"] == "idle", 10, "line 0 idle after the failed dial")
    assert "failed: 404" in phone.browser.evaluate("document.getElementById('lines').textContent")
    assert not phone.call("errors"), phone.call("errors")
    # A microphone refused: the page says so, and the call goes on receiving.
    phone.browser.evaluate("navigator.mediaDevices.getUserMedia = () => "
                           "Promise.reject(new DOMException('Permission denied', 'NotAllowedError'))")
    since = phone.mark()
    phone.call("dial", "bob", 0)
    event = phone.wait_any(("OnDialCallConnected", "OnDialCallFailed"), since)
    assert event["name"] == "OnDialCallConnected", event
    errors = phone.call("errors")
    assert any(e.startswith("microphone:") and "Permission denied" in e for e in errors), errors
    assert "microphone" in phone.browser.evaluate("document.getElementById('problem').textContent")
    assert_phone_hears(phone, 0, seconds=2, what="baresip's tone without a microphone")
    hang_up(ctx, phone)


def test_request_errors_name_function_and_parameter(ctx):
    """An unknown function, a missing parameter, a parameter of the wrong
    type (the port as the text an input field gives) and a text that is not
    JSON: each gets its OnKivErrorMsg, none is silent."""
    phone, account = ctx.phone()
    cases = [
        (["DialCal", [0, "v=0", "A", "a", "bob"]], ["DialCal", "Unknown function", 51]),
        (["HoldCall", []], ["HoldCall", "Missing parameter: line", 52]),
        (["Initialize", ["A", "a", "a", "s", "d", "127.0.0.1", "5070"]],
         ["Initialize", "Parameter of the wrong type: sipPort", 53]),
        (["DialCall", [0, "v=0", "A", "a", ""]], ["DialCall", "Empty parameter: number", 55]),
    ]
    for (function, params), expected in cases:
        since = phone.mark()
        phone.call("send", function, params)
        event = phone.wait_event("OnKivErrorMsg", since)
        assert event["params"] == expected, (function, params, event)
        assert [event["function"], event["message"], event["code"]] == expected, event
    since = phone.mark()
    phone.browser.evaluate("window.webphone.phone.ws.send('not json')")
    event = phone.wait_event("OnKivErrorMsg", since)
    assert event["params"] == ["", "Request is not a JSON object", 50], event
    # The module refuses an empty number before anything is sent.
    refused = phone.browser.evaluate("window.webphone.phone.dial('  ').then(() => 'sent', (e) => e.message)")
    assert refused == "DialCall: the number is empty", refused


def readme_table(heading):
    """{name: [parameter names]} of a README table (functions or events)."""
    with open(os.path.join(TOP, "README.md")) as f:
        text = f.read()
    section = text[text.index("\n%s\n" % heading):]
    section = section[:section.index("\n#", 3)]
    table = {}
    for line in section.splitlines():
        if line.startswith("| `"):
            cells = line.split(" | ")
            table[cells[0][3:-1]] = re.findall(r"`(\w+)` (?:text|int|bool)", cells[1])
    return table


def test_module_tables_are_the_readmes(ctx):
    """The module's FUNCTIONS and EVENTS are the README's tables, names and
    order (which the gateway's own test checks against the gateway)."""
    phone, account = ctx.phone()
    tables = phone.browser.evaluate(
        "import('./kivphone.js').then((m) => JSON.stringify([Object.entries(m.FUNCTIONS), Object.entries(m.EVENTS)]))")
    functions, events = json.loads(tables)
    assert functions == [[k, v] for k, v in readme_table("### Functions").items()], functions
    assert events == [[k, v] for k, v in readme_table("### Events").items()], events


def test_close_reasons(ctx):
    """On a gateway of its own with a 4 s keep-alive: a WebSocket that does
    not answer the keep-alive is closed with 1000 "keep-alive missed" while
    the sample page, which answers it, stays; when the gateway stops, the
    page is closed with 1001 "gateway stopping" and no longer shows itself
    registered."""
    ctx.drop()
    work = os.path.join(ctx.stack.work, "gateway-close-%d" % int(time.time() * 1000))
    os.makedirs(work)
    gateway = Gateway(ctx.program, settings={"wss.keepalive_seconds": 4}, work=work)
    try:
        phone = ctx.current = BrowserPhone(ctx.browser, gateway.url)
        event = phone.register(ctx.stack.account())
        assert event["name"] == "OnSuccessToRegister", event
        assert "registered" in phone.call("status"), phone.call("status")
        phone.browser.evaluate("""(() => {
          window.silent = {closed: null, alive: 0};
          const ws = new WebSocket(%s);
          ws.onmessage = (e) => { if (e.data === 'KivWebPhoneALIVE') window.silent.alive++; };
          ws.onclose = (e) => { window.silent.closed = [e.code, e.reason]; };
        })()""" % json.dumps(gateway.url))
        # Closed at the second check after it opened: 12 to 24 s.
        wait_until(lambda: phone.browser.evaluate("window.silent.closed"), 60, "the silent WebSocket's close")
        assert phone.browser.evaluate("window.silent.closed") == [1000, "keep-alive missed"], (
            phone.browser.evaluate("window.silent"))
        assert phone.browser.evaluate("window.silent.alive") >= 2
        assert phone.call("closes") == [], phone.call("closes")
        assert "registered" in phone.call("status"), phone.call("status")
        status = gateway.stop(timeout=20)
        assert status == 0, "gateway exit status %s:\n%s" % (status, gateway.text()[-4000:])
        wait_until(lambda: phone.call("closes"), 10, "the page's close")
        assert phone.call("closes") == [{"code": 1001, "reason": "gateway stopping"}], phone.call("closes")
        shown = phone.browser.evaluate("document.getElementById('state').textContent")
        assert "registered" not in shown and "not connected" in shown and "1001" in shown, shown
    finally:
        gateway.process.stop()


BROWSER_TESTS = [test_page_states_follow_the_events, test_request_errors_name_function_and_parameter,
                 test_module_tables_are_the_readmes, test_close_reasons]


TESTS = [test_register, test_dial_with_audio_both_ways, test_dtmf_reaches_baresip, test_hold_and_unhold,
         test_incoming_call_answered, test_chat_both_ways, test_sip_side_hangs_up, test_gone_mid_call]


def run_cases(cases, client):
    """Runs the cases (or those named after the gateway program on the
    command line) with the client's phone on one stack."""
    gateway = os.path.abspath(sys.argv[1])
    names = sys.argv[2:]
    tests = [t for t in cases if not names or t.__name__ in names]
    run(tests, lambda: Context(gateway, client), lambda ctx: ctx.stop())


def main(client):
    run_cases(TESTS + (BROWSER_TESTS if client in BROWSERS else []), client)

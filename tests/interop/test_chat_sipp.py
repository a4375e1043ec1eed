"""Chat, presence and the busy lamp against sipp on 127.0.0.1 through the
driver. The account registers first (a relay in front of the sipp server
answers its REGISTERs), as subscriptions wait for a registered account.
Covered: a presence subscription reported busy, then terminated, then ended
by the contact's removal; a MESSAGE resent while the server is silent and
answered once after a challenge, then a typing notice; a MESSAGE never
answered failing after its last retry; received messages and typing notices
answered and reported once; a watcher getting our status; the busy lamp's
states and its unsubscribe."""

import sys
import threading
import time

from interop_lib import Driver, Relay, SippServer, free_udp_port, run, sipp

BINARY = sys.argv[1]
ACCOUNT = {"user": "1001", "domain": "example.com"}


class Served:
    """A registered driver whose SIP server is a sipp server scenario."""

    def __init__(self, scenario):
        self.uas = SippServer(scenario)
        self.relay = Relay(self.uas.port, registrar=True)
        self.driver = Driver(BINARY)
        time.sleep(0.3)  # sipp binds its port
        self.driver.initialize(self.relay.port, **ACCOUNT)
        self.driver.call("RegisterToProxy", 3600)
        self.driver.expect("OnSuccessToRegister", skip=("OnConnectingToRegister", "OnTryingToRegister"))

    def close(self):
        self.uas.stop()
        self.driver.close()
        self.relay.stop()


def params(event):
    return event["EventParam"]


def test_presence_subscription_notifies_and_removal():
    s = Served("chat_presence_uas.xml")
    try:
        s.driver.call("ChatAddContact", "alice", True)
        assert params(s.driver.expect("OnChatContactStatus")) == ["alice", 4]
        assert params(s.driver.expect("OnChatContactStatus")) == ["alice", 1]
        s.driver.call("ChatRemoveContact", "alice")
        s.uas.wait()
        s.driver.no_event(0.5)
    finally:
        s.close()


def test_message_resent_on_silence_and_challenged_once():
    s = Served("chat_message_uas.xml")
    try:
        s.driver.call("ChatSendMessageText", "alice", "hello over sip", 101, 77)
        assert params(s.driver.expect("OnChatSendMsgTextSuccess", timeout=10)) == ["alice", "hello over sip", 77]
        s.driver.call("ChatSendMessageTyping", "alice", 5)
        assert params(s.driver.expect("OnChatSendMsgTypingSuccess")) == ["alice", 5]
        s.uas.wait()
        # The server kept silent past the first retry: the MESSAGE went out
        # again before the challenge, then once with credentials.
        assert len(s.relay.sent(b"MESSAGE ")) >= 4, s.relay.sent(b"MESSAGE ")
    finally:
        s.close()


def test_unanswered_message_fails_after_its_last_retry():
    s = Served("chat_message_silent.xml")
    try:
        sent_at = time.monotonic()
        s.driver.call("ChatSendMessageText", "alice", "nobody home", 101, 3)
        s.uas.wait()
        failed = s.driver.expect("OnChatSendMsgTextFail", timeout=25)
        assert params(failed) == ["alice", -1, "Fail to send msg (time out)", "nobody home", 3]
        # The failure comes on the last retry's tick, not before.
        assert time.monotonic() - sent_at >= 12, time.monotonic() - sent_at
        assert len(s.relay.sent(b"MESSAGE ")) == 6, s.relay.sent(b"MESSAGE ")
    finally:
        s.close()


def test_received_messages_are_answered_and_reported_once():
    driver = Driver(BINARY)
    try:
        driver.initialize(free_udp_port(), **ACCOUNT)
        driver.call("ChatAddContact", "alice", False)
        status, logs = sipp("chat_message_uac.xml", driver.sip_port, service="1001")
        assert status == 0, logs
        assert params(driver.expect("OnChatRecvMsgText")) == ["alice", "see you at noon", True]
        assert params(driver.expect("OnChatRecvMsgTypingStart")) == ["alice"]
        assert params(driver.expect("OnChatRecvMsgTypingStop")) == ["alice"]
        driver.no_event(0.5)
    finally:
        driver.close()


def test_watcher_gets_our_status():
    driver = Driver(BINARY)
    try:
        driver.initialize(free_udp_port(), **ACCOUNT)
        driver.call("ChatAddContact", "alice", True)
        driver.call("ChatSetMyStatus", 3)
        # sipp checks that our NOTIFY says "on-the-phone" and "open".
        status, logs = sipp("chat_watcher_uac.xml", driver.sip_port, service="1001")
        assert status == 0, logs
    finally:
        driver.close()


def test_busy_lamp_states_and_removal():
    s = Served("busy_lamp_uas.xml")
    try:
        s.driver.call("BusyLampAddContact", "1002")
        assert params(s.driver.expect("OnBusyLampSubscribeSuccess")) == ["1002"]
        states = [params(s.driver.expect("OnBusyLampContactStatus")) for _ in range(3)]
        assert states == [["1002", 2], ["1002", 2], ["1002", 0]], states
        s.driver.call("BusyLampRemoveContact", "1002")
        s.uas.wait()
    finally:
        s.close()


if __name__ == "__main__":
    run([test_presence_subscription_notifies_and_removal, test_message_resent_on_silence_and_challenged_once,
         test_unanswered_message_fails_after_its_last_retry, test_received_messages_are_answered_and_reported_once,
         test_watcher_gets_our_status, test_busy_lamp_states_and_removal])

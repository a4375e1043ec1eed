"""The gateway (the host program) against connection storms and departing
browsers, on 127.0.0.1 with Kamailio as registrar and proxy and sipp as the
called party: a descriptor limit of 1,024 and 2,000 connection attempts leave
it serving a client that registers and calls; connect-Initialize-disconnect
cycles leave no threads, descriptors or UDP sockets behind; a browser that
goes mid-call gives its call exactly one BYE within a second; stopping the
gateway removes the binding at the registrar and ends the call."""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

from gateway_lib import Browser, Gateway, connect_browser, browser_offer
from interop_lib import LOCAL, Kamailio, Sipp, free_udp_port, kamailio_bindings, run

PROGRAM = sys.argv[1]


class Callee(Sipp):
    """sipp answering one call and then checking that no second BYE comes;
    its message log gives the time the BYE arrived."""

    def __init__(self):
        self.port = free_udp_port()
        super().__init__("gateway_uas_one_bye.xml", ["-p", str(self.port)], timeout=60)

    def uri(self):
        return 'CALLEE_URI="sip:%s:%d"' % (LOCAL, self.port)

    def bye_times(self):
        """Wall-clock times of the BYEs received so far."""
        return self.request_times("BYE")


def register_and_call(gateway, kamailio):
    browser = connect_browser(gateway.port)
    browser.call("Initialize", "Alice", "alice", "alice", "secret", LOCAL, LOCAL, kamailio.port)
    browser.expect("OnInitialized")
    browser.call("RegisterToProxy", 3600)
    browser.expect("OnSuccessToRegister")
    browser.call("DialCall", 0, browser_offer(), "Alice", "alice", "bob")
    browser.expect("OnDialCallConnected", timeout=20)
    return browser


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def test_storm_under_a_descriptor_limit():
    raise_own_descriptor_limit()
    callee = Callee()
    kam = Kamailio(config="kamailio-gateway.cfg", defines=(callee.uri(),))
    gateway = Gateway(PROGRAM, nofile=1024)
    try:
        # 1,000 connections opened and held, then 1,000 connect-and-close cycles.
        held = []
        for _ in range(1000):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((LOCAL, gateway.port))
            held.append(s)
        time.sleep(1.0)
        assert gateway.alive(), gateway.text()
        assert gateway.descriptors() < 1024, gateway.descriptors()
        for s in held:
            s.close()
        for _ in range(1000):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect((LOCAL, gateway.port))
            except OSError:
                pass
            s.close()
        assert gateway.alive(), gateway.text()

        browser = register_and_call(gateway, kam)
        browser.close()
        callee.wait()
        assert gateway.alive(), gateway.text()
        assert gateway.stop() == 0, gateway.text()
    finally:
        gateway.cleanup()
        kam.stop()
        callee.stop()


class IdleHolder:
    """From 127.0.0.1, holds count TCP connections to the port without
    sending a byte, and opens a new one for each the gateway closes."""

    def __init__(self, port, count):
        import selectors
        import threading
        self.port = port
        self.count = count
        self.reconnects = 0
        self.sel = selectors.DefaultSelector()
        self.stopped = threading.Event()
        for _ in range(count):
            self._open()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        import selectors
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((LOCAL, 0))
        s.connect_ex((LOCAL, self.port))
        self.sel.register(s, selectors.EVENT_READ)

    def _run(self):
        while not self.stopped.is_set():
            for key, _ in self.sel.select(0.2):
                s = key.fileobj
                try:
                    gone = s.recv(1) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self.sel.unregister(s)
                    s.close()
                    self.reconnects += 1
                    self._open()

    def stop(self):
        self.stopped.set()
        self.thread.join(10)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def test_one_address_cannot_take_the_others_places():
    raise_own_descriptor_limit()
    # Each step alone may take 20 s; the whole handshake only 3 s.
    gateway = Gateway(PROGRAM, settings={"wss.handshake_timeout_ms": 3000, "wss.request_timeout_ms": 20000})
    holder = None
    try:
        holder = IdleHolder(gateway.port, 1400)
        time.sleep(1.0)
        ok = attempts = 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            attempts += 1
            try:
                b = Browser(gateway.port, timeout=10, source="127.0.0.2")
                b.call("Initialize", "Alice", "alice", "alice", "secret", LOCAL, LOCAL, 5060)
                b.expect("OnInitialized")
                ok += 1
                b.close()
            except (OSError, ConnectionError, AssertionError):
                pass
            time.sleep(0.2)
        assert attempts >= 20 and ok * 100 >= attempts * 95, (ok, attempts)
        # The connections above the bound of one address were closed at once.
        assert holder.reconnects > 1400, holder.reconnects

        # A handshake that stalls is closed at the limit, whatever the source.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.3", 0))
        s.settimeout(30)
        s.connect((LOCAL, gateway.port))
        start = time.monotonic()
        s.sendall(b"\x16\x03\x01")  # the start of a TLS record, never finished
        assert s.recv(1) == b""
        assert 2.0 < time.monotonic() - start < 12.0, time.monotonic() - start
        s.close()
        assert gateway.alive(), gateway.text()
    finally:
        if holder is not None:
            holder.stop()
        gateway.cleanup()


def test_cycles_leave_nothing_behind():
    gateway = Gateway(PROGRAM)
    try:
        def cycle():
            b = connect_browser(gateway.port)
            b.call("Initialize", "Alice", "alice", "alice", "secret", LOCAL, LOCAL, 5060)
            b.expect("OnInitialized")
            b.close()

        cycle()
        time.sleep(2.0)
        baseline = (gateway.threads(), gateway.descriptors(), gateway.udp_sockets())
        for _ in range(1000):
            cycle()
        last = time.monotonic()
        now = None
        while time.monotonic() - last < 2.0:
            now = (gateway.threads(), gateway.descriptors(), gateway.udp_sockets())
            if all(n <= b for n, b in zip(now, baseline)):
                break
            time.sleep(0.05)
        assert all(n <= b for n, b in zip(now, baseline)), "threads, descriptors, UDP sockets %s, baseline %s" % (
            now, baseline)
        assert gateway.stop() == 0, gateway.text()
    finally:
        gateway.cleanup()


def test_a_browser_that_goes_mid_call_gives_one_bye_within_a_second():
    for how in ("close frame", "TCP reset"):
        callee = Callee()
        kam = Kamailio(config="kamailio-gateway.cfg",
                       defines=(callee.uri(), 'CTL_SOCKET="unix:%s/ctl.sock"' % tempfile.gettempdir()))
        gateway = Gateway(PROGRAM)
        try:
            browser = register_and_call(gateway, kam)
            gone = time.time()
            if how == "close frame":
                browser.close()
            else:
                browser.reset()
            callee.wait()  # exactly one BYE: a second fails the scenario
            byes = callee.bye_times()
            assert len(byes) == 1, (how, byes)
            assert byes[0] - gone < 1.0, (how, byes[0] - gone)
            assert gateway.stop() == 0, gateway.text()
        finally:
            gateway.cleanup()
            kam.stop()
            callee.stop()


def test_stopping_unregisters_and_ends_the_call():
    callee = Callee()
    ctl = "unix:" + os.path.join(tempfile.mkdtemp(prefix="kiv-ctl-"), "ctl.sock")
    kam = Kamailio(config="kamailio-gateway.cfg", defines=(callee.uri(), 'CTL_SOCKET="%s"' % ctl))
    gateway = Gateway(PROGRAM)
    try:
        browser = register_and_call(gateway, kam)
        assert kamailio_bindings(ctl, "alice") == 1, subprocess.run(["/usr/sbin/kamcmd", "-s", ctl, "ul.dump"],
                                                       stdout=subprocess.PIPE, text=True).stdout
        start = time.monotonic()
        assert gateway.stop() == 0, gateway.text()
        assert time.monotonic() - start < 10.0
        callee.wait()
        assert kamailio_bindings(ctl, "alice") == 0, kam.text()
        assert "REGISTER accepted for sip:alice@127.0.0.1 expires 0" in kam.text(), kam.text()
        browser.close()
    finally:
        gateway.cleanup()
        kam.stop()
        callee.stop()


if __name__ == "__main__":
    run([test_one_address_cannot_take_the_others_places, test_storm_under_a_descriptor_limit, test_cycles_leave_nothing_behind,
         test_a_browser_that_goes_mid_call_gives_one_bye_within_a_second, test_stopping_unregisters_and_ends_the_call])

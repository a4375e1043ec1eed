"""The browser test bed: the gateway's host program, Kamailio, baresip and
sipp on 127.0.0.1, and phones that drive the gateway over its WebSocket:
the sample page (examples/webphone.html) in headless Chromium or Firefox ESR,
or an aiortc client that speaks the same protocol. README.md in this folder
describes the API; the test_*.py files beside it use it.

Every process is started in a process group of its own and ended by that
group (SIGTERM, then SIGKILL), also when a test fails."""

import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import interop_lib  # noqa: E402  (tests/interop)
from gateway_lib import Gateway  # noqa: E402
from interop_lib import Process, free_port, free_port_range, kamailio_bindings, wait_until, write_tone  # noqa: E402,F401

TOP = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PAGE = os.path.join(TOP, "examples", "webphone.html")
LOCAL = "127.0.0.1"
PASSWORD = "secret"          # every account of the test registrar


# ---- the SIP side ----

class Kamailio(interop_lib.Kamailio):
    """Registrar and proxy: every account registers with PASSWORD; calls and
    messages from the browser accounts (user names beginning with "web") are
    challenged too; requests for user "sipp" go to sipp, all others to the
    registered contact of their user. bindings(user) reads its location
    table over its control socket."""

    def __init__(self, work, sipp_port):
        d = os.path.join(work, "kamailio")
        os.makedirs(d)
        self.ctl = "unix:" + os.path.join(d, "ctl.sock")
        super().__init__(defines=('TEST_PASSWORD="%s"' % PASSWORD, 'SIPP_URI="sip:%s:%d"' % (LOCAL, sipp_port),
                                  'CTL_SOCKET="%s"' % self.ctl),
                         config=os.path.join(HERE, "kamailio-browser.cfg"), directory=d, ready_timeout=20)

    def bindings(self, user):
        """How many contacts user has registered."""
        return kamailio_bindings(self.ctl, user)


class Baresip(interop_lib.Baresip):
    """baresip as a user (bob unless said) registered with Kamailio: it
    answers calls by itself, plays a 440 Hz tone, keeps what it decodes as
    WAV files and is driven through its ctrl_tcp module (dial, hangup, hold,
    ...). Its log holds its SIP trace (-s): received messages show there.
    Account parameters, modules and config lines given are added."""

    def __init__(self, work, registrar_port, user="bob", account_params=";audio_codecs=PCMU,PCMA", modules=(),
                 config=()):
        self.user = user
        self.registrar = "%s:%d" % (LOCAL, registrar_port)
        d = os.path.join(work, "baresip" if user == "bob" else "baresip-" + user)
        os.makedirs(d)
        open(os.path.join(d, "contacts"), "w").close()
        super().__init__("<sip:%s@%s>;auth_pass=%s;regint=600;answermode=auto%s" % (
                             user, self.registrar, PASSWORD, account_params),
                         directory=d, audio=True, tone_seconds=60, modules=modules, apps=("contact.so",),
                         config=config, sip_trace=True)
        try:
            wait_until(lambda: "200 OK" in self.text() and "binding" in self.text(), 20, "baresip registration")
        except AssertionError as e:
            self.stop()
            raise AssertionError("%s:\n%s" % (e, self.text()[-3000:])) from None
        self.command("statmode")   # no call status line every 100 ms in the log

    def dial(self, uri):
        return self.command("dial", uri)

    def hangup(self):
        return self.command("hangup")


class Sipp(interop_lib.Sipp):
    """One sipp scenario (a file of this folder's scenarios/, or a path), run
    in the background on the port that Kamailio sends user "sipp" to (server
    scenarios) or towards Kamailio (client scenarios, service = the called
    user). Its media ports start at media_port ([media_port] of its SDP;
    video two ports up); echo: sipp sends back the RTP it receives there
    (-rtp_echo)."""

    def __init__(self, stack, scenario, service=None, timeout=60, extra=(), echo=True):
        self.media_port = free_port_range(4)
        args = ["-mp", str(self.media_port)] + (["-rtp_echo"] if echo else [])
        if service:
            args += ["-p", str(free_port()), "-s", service, stack.registrar]
        else:
            args += ["-p", str(stack.sipp_port)]
        super().__init__(os.path.join(HERE, "scenarios", scenario), args + list(extra), timeout,
                         directory=tempfile.mkdtemp(prefix="sipp-", dir=stack.work))


class Stack:
    """Everything one test file needs, started once: the gateway, Kamailio
    and baresip (bob); sipp runs per test (Sipp). Accounts are handed out
    fresh for each phone, so that tests never see each other's calls."""

    def __init__(self, gateway_program, gateway_args=()):
        self.work = tempfile.mkdtemp(prefix="kiv-browser-")
        self._next = 0
        self.video = None
        try:
            self.sipp_port = free_port()
            self.kamailio = Kamailio(self.work, self.sipp_port)
            self.registrar = "%s:%d" % (LOCAL, self.kamailio.port)
            self.baresip = Baresip(self.work, self.kamailio.port)
            d = os.path.join(self.work, "gateway")
            os.makedirs(d)
            self.gateway = Gateway(gateway_program, work=d, args=gateway_args)
        except BaseException:
            Process.stop_all()
            raise

    def video_peer(self):
        """baresip as user "carol" with VP8 video (a test picture, a display
        without a screen), started at the first call."""
        if self.video is None:
            self.video = Baresip(self.work, self.kamailio.port, user="carol",
                                 account_params=";audio_codecs=PCMU;video_codecs=VP8",
                                 modules=("vp8.so", "fakevideo.so"),
                                 config=("video_source fakevideo,nil", "video_display fakevideo,nil",
                                         "video_size 320x240", "video_fps 15", "video_bitrate 300000"))
        return self.video

    def account(self):
        """A new browser account: {displayName, user, login, password, domain, server, port}."""
        self._next += 1
        user = "web%d" % self._next
        return {"displayName": user.capitalize(), "user": user, "login": user, "password": PASSWORD,
                "domain": LOCAL, "server": LOCAL, "port": self.kamailio.port}

    def uri(self, user):
        return "sip:%s@%s" % (user, self.registrar)

    def diagnostics(self):
        parts = []
        peers = [("gateway", self.gateway.process), ("kamailio", self.kamailio.process),
                 ("baresip", self.baresip.process)]
        if self.video is not None:
            peers.append(("baresip carol", self.video.process))
        for name, p in peers:
            parts.append("---- %s (last lines)\n%s" % (name, p.text()[-4000:]))
        return "\n".join(parts)

    def stop(self):
        try:
            # SIGTERM: the gateway must end by itself with status 0.
            status = self.gateway.stop(timeout=20)
            assert status == 0, "gateway exit status %s:\n%s" % (status, self.gateway.text()[-6000:])
        finally:
            Process.stop_all()
            shutil.rmtree(self.work, ignore_errors=True)


# ---- phones ----

class Phone:
    """What every phone offers: call(function, *args) runs a function of the
    page's scripting surface (window.webphone) and returns its result;
    events, waiting for events and received-audio statistics build on it."""

    def call(self, function, *args):
        raise NotImplementedError

    def events_from(self, index):
        return self.call("eventsFrom", index)

    def mark(self):
        """The number of events so far: pass it as since to wait_event."""
        return len(self.events_from(0))

    def wait_event(self, name, since=0, timeout=20, where=None):
        """The first event called name at or after index since (and for
        which where(params) holds); AssertionError after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events_from(since):
                if e["name"] == name and (where is None or where(e["params"])):
                    return e
            if time.monotonic() > deadline:
                raise AssertionError("%s: no %s within %d s; events since %d: %s; page errors: %s" % (
                    self.name, name, timeout, since,
                    [(e["name"], str(e["params"])[:120]) for e in self.events_from(since)],
                    self.call("errors")))
            time.sleep(0.1)

    def wait_any(self, names, since=0, timeout=20):
        """The first event at or after since whose name is in names."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events_from(since):
                if e["name"] in names:
                    return e
            if time.monotonic() > deadline:
                raise AssertionError("%s: none of %s within %d s; events: %s" % (
                    self.name, names, timeout, [e["name"] for e in self.events_from(since)]))
            time.sleep(0.1)

    def names_from(self, since):
        return [e["name"] for e in self.events_from(since)]

    def stats(self, line=0):
        return self.call("stats", line)

    def register(self, account, expires=3600):
        """Initialize and RegisterToProxy; waits for OnSuccessToRegister."""
        since = self.mark()
        self.call("initialize", account)
        self.wait_event("OnInitialized", since)
        self.call("register", expires)
        return self.wait_any(("OnSuccessToRegister", "OnFailToRegister"), since, timeout=20)


class BrowserPhone(Phone):
    """The sample page in a browser; browser.evaluate runs one expression."""

    # How the page can go: its tab closed, or the tab sent elsewhere.
    departures = ("tab closed", "navigated away")

    def __init__(self, browser, gateway_url):
        self.browser = browser
        self.name = browser.name
        browser.open("file://" + PAGE)
        self.call("connect", gateway_url)

    def call(self, function, *args):
        return self.browser.evaluate("window.webphone.%s(%s)" % (function, ", ".join(json.dumps(a) for a in args))
                                     if function not in ("events", "errors") else
                                     "window.webphone." + function)

    def leave(self, how):
        """The page goes (how: one of departures) without hanging up or
        closing anything itself; the wall-clock time it went."""
        if how == "tab closed":
            return self.browser.close_tab()
        assert how == "navigated away", how
        gone = time.time()
        self.browser.navigate("about:blank")
        return gone


def browser_env(home):
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"), "MOZ_CRASHREPORTER_DISABLE": "1"})
    return env


class BrowserDriver:
    """What Chromium and Firefox have in common on top of their own
    navigate(url) and evaluate(expression)."""

    def open(self, url):
        """Loads a page of the web phone and waits until window.webphone is there."""
        self.navigate(url)
        wait_until(lambda: self.evaluate("document.readyState === 'complete' && !!window.webphone"), 20,
                   "%s page load" % self.name)


# Chromium runs its noise suppression and gain control on the fake
# microphone: the steady test tone fades to a twentieth of its level within
# two seconds, and the peer then decodes next to silence. The page's
# getUserMedia asks for the microphone without the browser's processing,
# so that what the phone sends is the tone that the peer's side measures.
UNPROCESSED_MICROPHONE = """(() => {
  const devices = navigator.mediaDevices;
  if (!devices) return;
  const original = devices.getUserMedia.bind(devices);
  devices.getUserMedia = (constraints) => original(Object.assign({}, constraints, constraints && constraints.audio ?
      {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false}} : {}));
})()"""


class Chromium(BrowserDriver):
    """Headless Chromium driven over its DevTools protocol on a pipe
    (fd 3 commands in, fd 4 replies out, each message ended by a zero byte)."""

    name = "chromium"

    def __init__(self, work):
        self.dir = tempfile.mkdtemp(prefix="chromium-", dir=work)
        tone = os.path.join(self.dir, "tone.wav")
        write_tone(tone, 60, rate=48000, hz=440)
        # Pipe ends above 9, clear of 3 and 4, which they move to.
        def high(fd):
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            return moved
        to_browser = [high(fd) for fd in os.pipe()]
        from_browser = [high(fd) for fd in os.pipe()]
        args = ["/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--disable-breakpad",
                "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                "--ignore-certificate-errors", "--use-fake-device-for-media-stream",
                "--use-fake-ui-for-media-stream", "--use-file-for-fake-audio-capture=" + tone,
                "--autoplay-policy=no-user-gesture-required", "--allow-file-access-from-files",
                "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
                "--user-data-dir=" + os.path.join(self.dir, "profile"), "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # bash puts the pipe ends on the descriptors Chromium expects.
        shell = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_browser[0], from_browser[1], to_browser[0],
                                                         from_browser[1])
        self.process = Process("chromium", ["/bin/bash", "-c", shell, "bash"] + args, self.dir,
                               env=browser_env(self.dir), pass_fds=(to_browser[0], from_browser[1]))
        os.close(to_browser[0])
        os.close(from_browser[1])
        self.out = os.fdopen(to_browser[1], "wb", buffering=0)
        self.replies = {}
        self.lock = threading.Condition()
        self.exceptions = []
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, args=(from_browser[0],), daemon=True)
        self.reader.start()
        targets = self.command("Target.getTargets")["targetInfos"]
        self._attach(next(t for t in targets if t["type"] == "page")["targetId"])

    def _attach(self, target):
        """Drives the tab target from now on."""
        self.target = target
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.command("Runtime.enable", session=self.session)
        self.command("Page.enable", session=self.session)
        self.command("Page.addScriptToEvaluateOnNewDocument", {"source": UNPROCESSED_MICROPHONE},
                     session=self.session)

    def _read(self, fd):
        buffer = b""
        with os.fdopen(fd, "rb", buffering=0) as f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                buffer += chunk
                while b"\0" in buffer:
                    raw, buffer = buffer.split(b"\0", 1)
                    message = json.loads(raw)
                    if message.get("method") == "Runtime.exceptionThrown":
                        self.exceptions.append(message["params"]["exceptionDetails"].get("text", ""))
                    if "id" in message:
                        with self.lock:
                            self.replies[message["id"]] = message
                            self.lock.notify_all()
        with self.lock:
            self.replies[None] = "closed"
            self.lock.notify_all()

    def command(self, method, params=None, session=None, timeout=30):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.out.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self.lock:
            while ident not in self.replies:
                if None in self.replies:
                    raise AssertionError("chromium closed its pipe:\n" + self.process.text()[-3000:])
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("chromium: no reply to %s within %d s" % (method, timeout))
                self.lock.wait(left)
            reply = self.replies.pop(ident)
        if "error" in reply:
            raise AssertionError("chromium: %s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def evaluate(self, expression, timeout=30):
        result = self.command("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                   "returnByValue": True}, self.session, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise AssertionError("chromium: %s threw %s" % (expression[:100], text))
        return result["result"].get("value")

    def navigate(self, url):
        self.command("Page.navigate", {"url": url}, self.session)

    def close_tab(self):
        """Closes the tab in use; a blank tab, opened first, takes its place.
        The wall-clock time the tab was closed."""
        old = self.target
        new = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        gone = time.time()
        self.command("Target.closeTarget", {"targetId": old})
        self._attach(new)
        return gone

    def stop(self):
        try:
            self.command("Browser.close", timeout=5)
        except AssertionError:
            pass
        self.out.close()
        self.process.stop(grace=10)


class Firefox(BrowserDriver):
    """Headless Firefox ESR driven over Marionette (length-prefixed JSON on
    a TCP port of 127.0.0.1), with a profile that keeps it off the network,
    fake media devices and the test certificate accepted."""

    name = "firefox"

    def __init__(self, work):
        self.dir = tempfile.mkdtemp(prefix="firefox-", dir=work)
        profile = os.path.join(self.dir, "profile")
        os.makedirs(profile)
        self.port = free_port(socket.SOCK_STREAM)
        prefs = {
            "marionette.port": self.port,
            "app.update.enabled": False, "app.update.auto": False,
            "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
            "browser.safebrowsing.downloads.enabled": False, "browser.safebrowsing.blockedURIs.enabled": False,
            "datareporting.healthreport.uploadEnabled": False, "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.enabled": False, "toolkit.telemetry.unified": False,
            "toolkit.telemetry.server": "", "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False, "browser.shell.checkDefaultBrowser": False,
            "browser.startup.homepage_override.mstone": "ignore", "extensions.update.enabled": False,
            "media.navigator.streams.fake": True, "media.navigator.permission.disabled": True,
            "media.autoplay.default": 0, "media.autoplay.block-webaudio": False,
            "media.peerconnection.ice.loopback": True,
            "media.peerconnection.ice.obfuscate_host_addresses": False,
            "network.dns.disableIPv6": True,
        }
        with open(os.path.join(profile, "user.js"), "w") as f:
            for k, v in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)))
        self.process = Process("firefox", ["/usr/bin/firefox-esr", "--headless", "--marionette", "--no-remote",
                                           "--profile", profile, "about:blank"], self.dir,
                               env=browser_env(self.dir))
        self.sock = wait_until(self._connect, 60, "firefox marionette")
        self.buffer = b""
        self.next_id = 0
        hello = self._receive()
        assert hello.get("marionetteProtocol") == 3, hello
        caps = self.command("WebDriver:NewSession", {"acceptInsecureCerts": True})
        capabilities = caps.get("capabilities", caps)
        if not capabilities.get("acceptInsecureCerts"):
            raise AssertionError("firefox did not take acceptInsecureCerts: %s" % caps)

    def _connect(self):
        if not self.process.alive():
            raise AssertionError("firefox ended:\n" + self.process.text()[-3000:])
        try:
            return socket.create_connection((LOCAL, self.port), timeout=2)
        except OSError:
            return None

    def _receive(self, timeout=60):
        self.sock.settimeout(timeout)
        while True:
            colon = self.buffer.find(b":")
            if colon > 0:
                length = int(self.buffer[:colon])
                if len(self.buffer) >= colon + 1 + length:
                    message = json.loads(self.buffer[colon + 1:colon + 1 + length])
                    self.buffer = self.buffer[colon + 1 + length:]
                    return message
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("firefox closed marionette:\n" + self.process.text()[-3000:])
            self.buffer += chunk

    def command(self, name, params=None, timeout=60):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(b"%d:%s" % (len(body), body))
        while True:
            message = self._receive(timeout)
            if isinstance(message, list) and message[0] == 1 and message[1] == self.next_id:
                if message[2]:
                    raise AssertionError("firefox: %s failed: %s" % (name, message[2]))
                return message[3]

    def evaluate(self, expression, timeout=30):
        return self.command("WebDriver:ExecuteScript", {"script": "return (%s);" % expression, "args": []},
                            timeout).get("value")

    def navigate(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    def close_tab(self):
        """Closes the tab in use; a blank tab, opened first, takes its place.
        The wall-clock time the tab was closed."""
        new = self.command("WebDriver:NewWindow", {"type": "tab", "focus": False})["handle"]
        gone = time.time()
        self.command("WebDriver:CloseWindow")
        self.command("WebDriver:SwitchToWindow", {"handle": new})
        return gone

    def stop(self):
        try:
            self.command("WebDriver:DeleteSession", timeout=5)
            self.command("Marionette:Quit", timeout=5)
        except (AssertionError, OSError):
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        self.process.stop(grace=15)


BROWSERS = {"chromium": Chromium, "firefox": Firefox}


# ---- running a test file ----

def isolate():
    """Runs this test file again in a network namespace of its own with only
    the loopback, and a default route over it (Firefox gathers no ICE
    candidates without one). Only as root and only once; otherwise the file
    runs where it is."""
    if os.geteuid() != 0 or os.environ.get("KIV_BROWSER_NETNS") == "1" or not shutil.which("unshare"):
        return
    env = dict(os.environ, KIV_BROWSER_NETNS="1")
    setup = "ip link set lo up && ip route add default dev lo src 127.0.0.1 && exec \"$@\""
    try:
        status = subprocess.call(["unshare", "--net", "--", "sh", "-c", setup, "sh", sys.executable]
                                 + sys.argv, env=env)
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)


def run(tests, setup, teardown):
    """Runs setup(), each test(context) in order, then teardown(context).
    Exit status 1 when any failed, else 0."""
    isolate()
    passed, failed = 0, 0
    context = None

    def ended(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, ended)
    try:
        try:
            context = setup()
        except Exception:
            print("FAIL setup", flush=True)
            traceback.print_exc()
            failed = len(tests)
            tests = []
        for t in tests:
            start = time.monotonic()
            try:
                t(context)
                passed += 1
                print("PASS %s (%.1f s)" % (t.__name__, time.monotonic() - start), flush=True)
            except Exception:
                failed += 1
                print("FAIL %s (%.1f s)" % (t.__name__, time.monotonic() - start), flush=True)
                traceback.print_exc()
                if context is not None and hasattr(context, "diagnostics"):
                    print(context.diagnostics(), flush=True)
        if context is not None:
            try:
                teardown(context)
            except Exception:
                failed += 1
                print("FAIL teardown", flush=True)
                traceback.print_exc()
    finally:
        Process.stop_all()
    print("%d passed, %d failed" % (passed, failed), flush=True)
    sys.exit(1 if failed else 0)

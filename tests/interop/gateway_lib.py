"""Helpers of the gateway's interop tests: the host program as a process
(optionally under a descriptor limit), its threads, descriptors and UDP
sockets read from /proc, and a browser's secure WebSocket speaking the
gateway's JSON protocol (python3-websockets), for asyncio code (Connection:
the aiortc client of the browser tests) and for plain scripts (Browser).
Everything on 127.0.0.1."""

import asyncio
import concurrent.futures
import json
import os
import queue
import shutil
import socket
import ssl
import struct
import tempfile
import threading
import time

import websockets

from interop_lib import LOCAL, Process, free_port

# The text the gateway sends to see that the page is alive; it goes back as
# it came.
ALIVE = "KivWebPhoneALIVE"


class Gateway:
    """The host program on a free port of 127.0.0.1, in a process group of
    its own; settings reach it as KIV_* environment variables. Its log is
    kept in work (a new folder when none is given)."""

    def __init__(self, program, port=None, nofile=None, settings=None, args=(), work=None):
        self.port = port or free_port(socket.SOCK_STREAM)
        self.own_dir = work is None
        self.dir = work or tempfile.mkdtemp(prefix="kiv-gateway-")
        self.url = "wss://%s:%d/" % (LOCAL, self.port)
        env = dict(os.environ)
        for key, value in (settings or {}).items():
            env["KIV_" + "".join(c.upper() if c.isalnum() else "_" for c in key)] = str(value)
        # The generated certificate is kept in the work folder, not the machine's state directory.
        cmd = [program, "--port", str(self.port), "--listen-ip", LOCAL,
               "--state-dir", os.path.join(self.dir, "state")] + list(args)
        if nofile is not None:
            cmd = ["/usr/bin/prlimit", "--nofile=%d" % nofile, "--"] + cmd
        self.process = Process("gateway", cmd, self.dir, env=env)
        self.proc = self.process.proc
        deadline = time.monotonic() + 30
        while "listening on port" not in self.text():
            if not self.alive() or time.monotonic() > deadline:
                raise AssertionError("gateway did not start: %s" % self.text())
            time.sleep(0.05)

    def text(self):
        return self.process.text()

    def alive(self):
        return self.process.alive()

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def udp_sockets(self):
        inodes = set()
        for name in ("udp", "udp6"):
            try:
                with open("/proc/%d/net/%s" % (self.proc.pid, name)) as f:
                    for line in f.readlines()[1:]:
                        inodes.add(line.split()[9])
            except FileNotFoundError:
                pass
        count = 0
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                count += 1
        return count

    def udp_ports(self):
        """The local ports of the program's UDP sockets."""
        owned = set()
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                owned.add(target[8:-1])
        ports = []
        for name in ("udp", "udp6"):
            try:
                with open("/proc/%d/net/%s" % (self.proc.pid, name)) as f:
                    for line in f.readlines()[1:]:
                        fields = line.split()
                        if fields[9] in owned:
                            ports.append(int(fields[1].split(":")[1], 16))
            except FileNotFoundError:
                pass
        return ports

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, timeout=30):
        """SIGTERM; the exit status (the process group is killed when it hangs)."""
        return self.process.stop(grace=timeout)

    def cleanup(self):
        self.process.stop(grace=0)
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def _tls_context():
    # The test gateway's certificate is self-signed.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Connection:
    """A browser's secure WebSocket to the gateway, on an asyncio loop:
    send() writes a request as the protocol's JSON; the keep-alive word goes
    back as it came; each event is handed, in order, to the coroutine
    on_event(name, params), and a text that is no event to on_error(text).
    reader is the task that reads until the connection ends; close_code is
    then the gateway's close status (1006 when none came)."""

    def __init__(self, on_event, on_error=None, session_id="s"):
        self.on_event = on_event
        self.on_error = on_error
        self.session_id = session_id
        self.ws = None
        self.reader = None

    async def open(self, url, timeout=10.0, source=None):
        """source: the local address to connect from (any when None)."""
        extra = {"local_addr": (source, 0)} if source else {}
        self.ws = await websockets.connect(url, ssl=_tls_context(), max_size=None, ping_interval=None,
                                           open_timeout=timeout, **extra)
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for message in self.ws:
                if message == ALIVE:
                    await self.ws.send(ALIVE)
                    continue
                try:
                    event = json.loads(message)
                    name, params = event.get("EventName", ""), event.get("EventParam") or []
                except (ValueError, AttributeError) as e:
                    if self.on_error is not None:
                        self.on_error("event: %s" % e)
                    continue
                await self.on_event(name, params)
        except websockets.ConnectionClosed:
            pass

    @property
    def close_code(self):
        return self.ws.close_code if self.ws is not None else None

    async def send(self, function, params):
        await self.ws.send(json.dumps({"FuncName": function, "SessionId": self.session_id,
                                       "FuncParam": list(params)}))

    async def close(self, status=1000):
        """A close frame with status, then the closing handshake."""
        if self.ws is not None:
            await self.ws.close(code=status)

    def reset(self):
        """Drops the TCP connection with a reset: no close frame. On the loop."""
        self.ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                              struct.pack("ii", 1, 0))
        self.ws.transport.abort()


_loop = None
_loop_lock = threading.Lock()


def _run(coroutine, timeout):
    """Runs coroutine on the one loop of the Browser objects (on a thread of
    its own, started at first use); its result."""
    global _loop
    with _loop_lock:
        if _loop is None:
            _loop = asyncio.new_event_loop()
            threading.Thread(target=_loop.run_forever, daemon=True).start()
    return asyncio.run_coroutine_threadsafe(coroutine, _loop).result(timeout)


class Browser:
    """A Connection for plain scripts: call() sends a request, expect()
    waits for an event, close() and reset() end the connection."""

    def __init__(self, port, timeout=10.0, source=None):
        self.events = queue.Queue()   # {"EventName", "EventParam"}; None once the connection ended
        self.connection = Connection(self._event)
        try:
            _run(self._open("wss://%s:%d/" % (LOCAL, port), timeout, source), timeout + 5)
        except (websockets.InvalidHandshake, asyncio.TimeoutError, concurrent.futures.TimeoutError) as e:
            raise ConnectionError("no WebSocket: %s" % e) from None

    async def _open(self, url, timeout, source=None):
        await self.connection.open(url, timeout, source)
        self.connection.reader.add_done_callback(lambda _: self.events.put(None))

    async def _event(self, name, params):
        self.events.put({"EventName": name, "EventParam": params})

    @property
    def close_status(self):
        """The gateway's close status once the connection has ended."""
        return self.connection.close_code

    def call(self, name, *params):
        _run(self.connection.send(name, params), 10)

    def expect(self, name, timeout=10.0):
        """Events up to the first one named name (which is returned)."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %.1f s; seen %s" % (name, timeout, seen))
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                self.events.put(None)
                raise AssertionError("closed (%s) before %s; seen %s" % (self.close_status, name, seen))
            seen.append(event)
            if event["EventName"] == name:
                return event

    def close(self, status=1000):
        try:
            _run(self.connection.close(status), 15)
        except (OSError, websockets.WebSocketException):
            pass

    def reset(self):
        """Drops the TCP connection with a reset: no close frame."""
        async def reset():
            self.connection.reset()
        _run(reset(), 5)


def connect_browser(port, timeout=15.0):
    """A browser connection, retried while the gateway is not taking it
    (starting, or refusing it for the moment)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Browser(port)
        except (OSError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def browser_offer():
    """A browser's audio offer: PCMU and PCMA in one BUNDLE'd section."""
    fingerprint = ":".join(["AB"] * 32)
    return ("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 0 8\r\nc=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:brUf\r\na=ice-pwd:browserPasswordOf24chars\r\n"
            "a=fingerprint:sha-256 %s\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\n"
            "a=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n" % fingerprint)

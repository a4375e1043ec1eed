"""A phone that is no browser: aiortc (python3-aiortc) over the interop
tests' WebSocket (gateway_lib.Connection, python3-websockets) speaks the
gateway's protocol the way the sample page does, with the same
functions (connect, initialize, register, dial, answer, hangup, hold,
unhold, dtmf, chat, stats, ...), so the tests drive it like the page. Its
asyncio loop runs on a thread of its own; call() waits for each function.

It sends a 440 Hz tone and measures what it receives the way a browser's
getStats() does: packetsReceived, and totalAudioEnergy as the sum over the
decoded frames of (level squared x duration), level 0..1. With video it
also sends a moving picture (VP8, which aiortc offers as payload 97),
counts the video frames it decodes (framesDecoded) and, as browsers do,
asks for a key frame when it has video it cannot decode."""

import asyncio
import fractions
import math
import threading
import time

import aioice.ice

# The gateway and this client meet on the loopback only, which aioice
# leaves out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import av  # noqa: E402
import numpy  # noqa: E402
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402

from kivbrowser import Phone  # noqa: E402
from gateway_lib import Connection  # noqa: E402  (tests/interop, on the path that kivbrowser sets)

LINES = 2


class ToneTrack(MediaStreamTrack):
    """20 ms frames of a 440 Hz tone at 8 kHz, paced in real time."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.sent * 0.02
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        samples = 160
        frame = av.AudioFrame(format="s16", layout="mono", samples=samples)
        base = self.sent * samples
        data = b"".join(int(8000 * math.sin(2 * math.pi * 440 * (base + i) / 8000)).to_bytes(2, "little", signed=True)
                        for i in range(samples))
        frame.planes[0].update(data)
        frame.sample_rate = 8000
        frame.pts = base
        frame.time_base = fractions.Fraction(1, 8000)
        self.sent += 1
        return frame


class PictureTrack(MediaStreamTrack):
    """A 320x240 picture whose bars move every frame, at 15 frames a second,
    paced in real time (a still picture would compress to almost nothing)."""

    kind = "video"

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.start = None
        self.bars = numpy.tile(numpy.repeat(numpy.arange(0, 256, 32, dtype=numpy.uint8), 40), (240, 1))

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        delay = self.start + self.sent / 15.0 - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        gray = numpy.roll(self.bars, self.sent * 4, axis=1)
        frame = av.VideoFrame.from_ndarray(numpy.dstack([gray, gray[::-1], 255 - gray]), format="rgb24")
        frame.pts = self.sent * 6000
        frame.time_base = fractions.Fraction(1, 90000)
        self.sent += 1
        return frame


class Line:
    def __init__(self):
        self.state = "idle"
        self.pc = None
        self.call_id = ""
        self.remote = ""
        self.energy = 0.0
        self.frames = 0
        self.consumers = []


class _Client:
    """The protocol on the asyncio loop."""

    def __init__(self, video=False):
        self.video = video
        self.connection = None
        self.events = []
        self.errors = []
        self.lines = [Line() for _ in range(LINES)]
        self.incoming = {}
        self.account = {}

    # ---- the protocol ----

    async def connect(self, url):
        self.connection = Connection(self._on_event, self.errors.append, session_id="aiortc")
        await self.connection.open(url)

    async def disconnect(self):
        if self.connection is not None:
            await self.connection.close()
            self.connection = None
        for i in range(LINES):
            await self._close_line(i)

    async def leave(self, how):
        """The client goes without hanging up: its WebSocket closed (a close
        frame), or its TCP connection reset. The wall-clock time it went."""
        gone = time.time()
        if how == "socket closed":
            await self.connection.close()
        else:
            assert how == "TCP reset", how
            self.connection.reset()
        return gone

    async def send(self, function, params):
        await self.connection.send(function, params)

    async def initialize(self, a):
        self.account = a
        params = [a.get("displayName", ""), a.get("user", ""), a.get("login") or a.get("user", ""),
                  a.get("password", ""), a.get("domain", ""), a.get("server", ""), int(a.get("port", 5060))]
        if a.get("announce"):
            params.append(a["announce"])
        await self.send("Initialize", params)

    async def register(self, expires=3600):
        await self.send("RegisterToProxy", [int(expires)])

    async def unregister(self):
        await self.send("UnRegisterToProxy", [])

    # ---- calls ----

    def _free_line(self):
        for i, l in enumerate(self.lines):
            if l.state == "idle":
                return i
        raise RuntimeError("both lines are busy")

    def _new_pc(self, i):
        pc = RTCPeerConnection()
        line = self.lines[i]

        @pc.on("track")
        def on_track(track):
            if track.kind in ("audio", "video"):
                line.consumers.append(asyncio.ensure_future(self._consume(line, track)))
            if track.kind == "video":
                receiver = next(r for r in pc.getReceivers() if r.track is track)
                line.consumers.append(asyncio.ensure_future(self._ask_key_frames(line, receiver)))
        return pc

    def _add_tracks(self, pc):
        pc.addTrack(ToneTrack())
        if self.video:
            pc.addTrack(PictureTrack())

    async def _ask_key_frames(self, line, receiver):
        """What a browser does and aiortc 1.4 does not: while video packets
        come and no frame could be decoded for a second (the stream began
        before the connection was up, without its key frame), a picture-loss
        indication asks the sender for a key frame."""
        decoded = 0
        try:
            while True:
                await asyncio.sleep(1)
                if line.frames != decoded:
                    decoded = line.frames
                    continue
                for s in (await receiver.getStats()).values():
                    if s.type == "inbound-rtp" and s.packetsReceived:
                        await receiver._send_rtcp_pli(s.ssrc)
        except asyncio.CancelledError:
            pass

    async def _consume(self, line, track):
        try:
            while True:
                frame = await track.recv()
                if track.kind == "video":
                    line.frames += 1
                    continue
                samples = frame.to_ndarray().astype("float64").ravel()
                if len(samples):
                    level_sq = float((samples * samples).mean()) / (32768.0 * 32768.0)
                    line.energy += level_sq * frame.samples / frame.sample_rate
        except (MediaStreamError, asyncio.CancelledError):
            pass

    async def dial(self, number, line=None):
        i = self._free_line() if line is None or line == "" else int(line)
        await self._close_line(i)
        l = self.lines[i]
        l.state, l.remote = "dialling", str(number)
        l.pc = self._new_pc(i)
        self._add_tracks(l.pc)
        await l.pc.setLocalDescription(await l.pc.createOffer())
        await self.send("DialCall", [i, l.pc.localDescription.sdp, self.account.get("displayName", ""),
                                     self.account.get("user", ""), str(number)])

    async def answer(self, call_id=None, line=None):
        if not call_id:
            call_id = next(iter(self.incoming))
        call = self.incoming.pop(call_id)
        i = self._free_line() if line is None or line == "" else int(line)
        await self._close_line(i)
        l = self.lines[i]
        l.state, l.call_id, l.remote = "answering", call_id, call["caller"]
        l.pc = self._new_pc(i)
        await l.pc.setRemoteDescription(RTCSessionDescription(sdp=call["offer"], type="offer"))
        self._add_tracks(l.pc)
        await l.pc.setLocalDescription(await l.pc.createAnswer())
        await self.send("AcceptCall", [i, l.pc.localDescription.sdp, call_id])

    async def reject(self, call_id):
        self.incoming.pop(call_id, None)
        await self.send("RejectCall", [call_id])

    async def hangup(self, line=0):
        await self.send("DisconnectCall", [int(line)])
        await self._close_line(int(line))

    async def hold(self, line=0):
        await self.send("HoldCall", [int(line)])

    async def unhold(self, line=0):
        await self.send("UnHoldCall", [int(line)])

    async def dtmf(self, line, digits):
        # The gateway takes one digit per request.
        for k, digit in enumerate(str(digits)):
            if k:
                await asyncio.sleep(0.25)
            await self.send("DigitDTMF", [int(line), digit, -1])

    async def chat(self, contact, text, kind=101):
        await self.send("ChatSendMessageText", [str(contact), str(text), int(kind), 0])

    async def _close_line(self, i):
        l = self.lines[i]
        for consumer in l.consumers:
            consumer.cancel()
        if l.pc is not None:
            await l.pc.close()
        self.lines[i] = Line()

    async def _refresh(self, i, offer):
        l = self.lines[i]
        pc = l.pc
        if pc is None:
            return
        if offer:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
        else:
            await pc.setLocalDescription(await pc.createOffer())
        if l.pc is pc:
            await self.send("AcceptRefreshCall", [i, pc.localDescription.sdp])

    async def _apply_answer(self, i, sdp):
        pc = self.lines[i].pc
        if pc is None or not sdp:
            return
        if pc.signalingState != "have-local-offer":
            self.errors.append("answer on line %d: no offer waiting (%s)" % (i, pc.signalingState))
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    # ---- events ----

    async def _on_event(self, name, p):
        self.events.append({"name": name, "params": p, "at": time.time()})
        line = p[0] if p and isinstance(p[0], int) and 0 <= p[0] < LINES else -1
        try:
            if name == "OnDialCallConnected" and line >= 0:
                self.lines[line].state = "connected"
                await self._apply_answer(line, p[1])
            elif name == "OnAcceptCallConnected" and line >= 0:
                self.lines[line].state = "connected"
            elif name in ("OnHungupCall", "OnDialCallFailed") and line >= 0:
                await self._close_line(line)
            elif name == "OnIncomingCallStarted":
                self.incoming[p[1]] = {"offer": p[0], "caller": p[2]}
            elif name == "OnIncomingCallEnded":
                self.incoming.pop(p[0], None)
            elif name == "OnIncomingRefreshCallStarted" and line >= 0:
                await self._refresh(line, p[3])
            elif name == "OnIncomingRefreshCallEnded" and line >= 0:
                await self._apply_answer(line, p[1])
            elif name == "OnSuccessToHold" and line >= 0:
                self.lines[line].state = "on hold"
            elif name == "OnSuccessToUnHold" and line >= 0:
                self.lines[line].state = "connected"
        except Exception as e:  # an SDP the client refuses, say
            self.errors.append("%s: %s: %s" % (name, type(e).__name__, e))

    # ---- queries ----

    async def stats(self, line=0):
        l = self.lines[int(line)]
        result = {"packetsReceived": 0, "totalAudioEnergy": l.energy, "packetsSent": 0, "framesDecoded": l.frames}
        if l.pc is None:
            return result
        report = await l.pc.getStats()
        for s in report.values():
            if getattr(s, "kind", "") != "audio":
                continue
            if s.type == "inbound-rtp":
                result["packetsReceived"] += s.packetsReceived
            elif s.type == "outbound-rtp":
                result["packetsSent"] += s.packetsSent
        return result

    async def lineState(self, line=0):
        l = self.lines[int(line)]
        return {"state": l.state, "callId": l.call_id, "remote": l.remote,
                "signaling": l.pc.signalingState if l.pc else "",
                "ice": l.pc.iceConnectionState if l.pc else ""}

    async def descriptions(self, line=0):
        pc = self.lines[int(line)].pc
        return {"local": pc.localDescription.sdp if pc and pc.localDescription else "",
                "remote": pc.remoteDescription.sdp if pc and pc.remoteDescription else ""}

    async def eventsFrom(self, index):
        return self.events[index:]

    async def incomingCalls(self):
        return list(self.incoming)


class AiortcPhone(Phone):
    """The aiortc client behind the Phone API, its loop on its own thread."""

    name = "aiortc"
    departures = ("socket closed", "TCP reset")

    def __init__(self, gateway_url, video=False):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.client = _Client(video)
        self.call("connect", gateway_url)

    def call(self, function, *args):
        if function in ("events", "errors"):
            return list(getattr(self.client, function))
        coroutine = getattr(self.client, function)(*args)
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(30)

    def leave(self, how):
        return self.call("leave", how)

    def stop(self):
        try:
            self.call("disconnect")
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)

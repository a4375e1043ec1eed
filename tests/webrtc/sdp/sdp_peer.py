"""A WebRTC peer (aiortc) in the browser's place for the SDP interop test.

Usage: sdp_peer.py offer|answer

offer:  offers audio (sending) and video (receiving), prints
        "offer <SDP with | for line ends>", reads "answer <SDP>" from stdin.
answer: reads "offer <SDP>" from stdin, answers it with an audio track,
        prints "answer <SDP>".
Then either way: "refused <reason>" when the other side's SDP is not
accepted, "connected" once ICE and DTLS are up, and "done" after two more
seconds of sending audio.
"""
import asyncio
import sys

import aioice.ice

# The peers meet on loopback only, which aioice leaves out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402


def say(*words):
    print(" ".join(words), flush=True)


async def read_sdp(kind):
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if not line.startswith(kind + " "):
        raise RuntimeError("expected " + kind)
    return line[len(kind) + 1:].rstrip("\n").replace("|", "\r\n")


async def main(mode):
    pc = RTCPeerConnection()
    connected = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            connected.set()

    try:
        if mode == "offer":
            pc.addTrack(AudioStreamTrack())
            pc.addTransceiver("video", direction="recvonly")
            await pc.setLocalDescription(await pc.createOffer())
            say("offer", pc.localDescription.sdp.replace("\r\n", "|"))
            answer = await read_sdp("answer")
            try:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
            except Exception as e:  # the gateway's answer refused
                say("refused", type(e).__name__, str(e).replace("\n", " "))
                return
        else:
            offer = await read_sdp("offer")
            try:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
                pc.addTrack(AudioStreamTrack())
                await pc.setLocalDescription(await pc.createAnswer())
            except Exception as e:  # the gateway's offer refused
                say("refused", type(e).__name__, str(e).replace("\n", " "))
                return
            say("answer", pc.localDescription.sdp.replace("\r\n", "|"))
        await asyncio.wait_for(connected.wait(), 30)
        say("connected")
        await asyncio.sleep(2)
        say("done")
    finally:
        await pc.close()


asyncio.run(main(sys.argv[1]))

"""A WebRTC peer (aiortc) in the browser's place for the end point's interop
test: it offers one audio stream, prints its offer as one line
("offer <SDP with | for line ends>"), reads the gateway's answer the same way
from stdin, then runs ICE, DTLS-SRTP and audio both ways. It prints
"received-audio" once five audio frames from the gateway have been decoded,
then "done" after a further second of sending.
"""
import asyncio
import sys

import aioice.ice

# The peers meet on loopback only, which aioice leaves out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402


async def main():
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()
    pc.addTrack(AudioStreamTrack())
    received = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def read():
            frames = 0
            while frames < 5:
                await track.recv()
                frames += 1
            print("received-audio", flush=True)
            received.set()

        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    print("offer " + pc.localDescription.sdp.replace("\r\n", "|"), flush=True)
    line = await loop.run_in_executor(None, sys.stdin.readline)
    answer = line.strip().replace("|", "\r\n")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await asyncio.wait_for(received.wait(), 30)
    await asyncio.sleep(1)
    print("done", flush=True)
    await pc.close()


asyncio.run(main())

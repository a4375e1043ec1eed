#!/usr/bin/python3
"""An independent WebSocket client for the transport tests: raw frames over
Python's ssl module, and the websockets library for a full client. It talks
to 127.0.0.1 only. Usage: wss_peer.py PORT SCENARIO [ARGS...]; one result per
line on standard output."""
import asyncio
import os
import socket
import ssl
import struct
import sys
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)

RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def out(*words):
    print(*words, flush=True)


def client_context(minimum=None, maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


def connect(port, ctx=None, timeout=10):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return (ctx or client_context()).wrap_socket(raw)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(1)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data.decode("latin-1")


def request(path="/", key=RFC_KEY, key_name="Sec-WebSocket-Key", origin=None):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade"]
    if origin is not None:
        lines.append("Origin: %s" % origin)
    if key:
        lines.append("%s: %s" % (key_name, key))
    lines.append("Sec-WebSocket-Version: 13")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def upgrade(port, path="/"):
    sock = connect(port)
    sock.sendall(request(path))
    answer = read_answer(sock)
    if answer is None or not answer.startswith("HTTP/1.1 101"):
        out("upgrade-failed")
        sys.exit(1)
    return sock


def frame(first, payload, mask=True, form=None):
    """form forces the length encoding: 7, 16 or 64 bits."""
    n = len(payload)
    if form is None:
        form = 7 if n < 126 else 16 if n < 65536 else 64
    mbit = 0x80 if mask else 0
    if form == 7:
        head = struct.pack("!BB", first, mbit | n)
    elif form == 16:
        head = struct.pack("!BBH", first, mbit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mbit | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    """(first byte, length form, payload) of the next server frame, or None at the end."""
    head = recv_exact(sock, 2)
    if head is None:
        return None
    first, second = head
    if second & 0x80:
        raise RuntimeError("server frame is masked")
    n = second & 0x7F
    form = 7
    if n == 126:
        form = 16
        n = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif n == 127:
        form = 64
        n = struct.unpack("!Q", recv_exact(sock, 8))[0]
    payload = recv_exact(sock, n) if n else b""
    if payload is None:
        return None
    return first, form, payload


def print_close(f):
    if f is None:
        out("no-frame")
    elif f[0] != 0x88:
        out("frame %02x" % f[0])
    elif len(f[2]) >= 2:
        out("close", struct.unpack("!H", f[2][:2])[0], f[2][2:].decode("latin-1"))
    else:
        out("close-payload", f[2].hex())


def time_to_eof(sock, limit=30):
    sock.settimeout(limit)
    start = time.monotonic()
    while True:
        try:
            if not sock.recv(65536):
                break
        except socket.timeout:
            out("no-eof")
            return
        except (ConnectionError, ssl.SSLError, OSError):
            break
    out("eof %.2f" % (time.monotonic() - start))


# ---- scenarios ----

def s_answer(port, key_name="Sec-WebSocket-Key"):
    """The whole answer to the RFC's sample key."""
    sock = connect(port)
    sock.sendall(request("/", RFC_KEY, key_name))
    answer = read_answer(sock)
    out("answer", repr(answer))


def s_paths(port, *paths):
    """For each path (or 'long:N' for a path of N bytes): answered or dropped."""
    for path in paths:
        if path.startswith("long:"):
            path = "/" + "a" * (int(path[5:]) - 1)
        sock = connect(port)
        sock.sendall(request(path))
        answer = read_answer(sock)
        out("answered" if answer and answer.startswith("HTTP/1.1 101") else "dropped")
        sock.close()


def s_nokey(port):
    sock = connect(port)
    sock.sendall(request("/", key=None))
    answer = read_answer(sock)
    out("answered" if answer else "dropped")


def s_tls(port):
    try:
        sock = connect(port, client_context(minimum=ssl.TLSVersion.TLSv1_3))
        out("tls13-only", sock.version())
    except (ssl.SSLError, ConnectionError, OSError):
        out("tls13-only failed")
    try:
        sock = connect(port, client_context(maximum=ssl.TLSVersion.TLSv1_1))
        out("tls11-max", sock.version())
    except (ssl.SSLError, ConnectionError, OSError):
        out("tls11-max failed")
    sock = connect(port)
    out("default", sock.version(), "compression", sock.compression())


def s_silent(port, mode):
    """Opens TCP (mode tcp), TLS (tls), or sends part of a request (partial), then waits."""
    if mode == "tcp":
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    else:
        sock = connect(port)
        if mode == "partial":
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    time_to_eof(sock)


def s_open_silent(port, seconds):
    """After the upgrade, stays silent, then pings: the connection must still be open."""
    sock = upgrade(port)
    time.sleep(float(seconds))
    sock.sendall(frame(0x89, b"still"))
    f = read_frame(sock)
    out("pong", f[2].decode() if f else "none")


def s_pipelined(port):
    """The request and two frames in one write: the frames must not be lost."""
    sock = connect(port)
    sock.sendall(request("/") + frame(0x81, b"early") + frame(0x81, b"bird"))
    answer = read_answer(sock)
    out("answered" if answer and answer.startswith("HTTP/1.1 101") else "dropped")
    for _ in range(2):
        f = read_frame(sock)
        out("reply %02x %s" % (f[0], f[2].decode()) if f else "none")


def s_unmasked(port):
    sock = upgrade(port)
    sock.sendall(frame(0x81, b"hello", mask=False))
    print_close(read_frame(sock))
    time_to_eof(sock)


def s_announce(port, length):
    """Announces a frame of this length and sends no payload."""
    sock = upgrade(port)
    n = int(length)
    sock.sendall(frame(0x81, b"", form=64)[:2] + struct.pack("!Q", n) + os.urandom(4))
    print_close(read_frame(sock))
    time_to_eof(sock)


def s_fragments_over(port, size):
    """Two fragments of size bytes each; the second takes the message past the bound."""
    sock = upgrade(port)
    n = int(size)
    sock.sendall(frame(0x01, b"x" * n))
    sock.sendall(frame(0x80, b"y" * n))
    print_close(read_frame(sock))


def s_ping(port, payload):
    sock = upgrade(port)
    sock.sendall(frame(0x89, payload.encode()))
    f = read_frame(sock)
    out("reply %02x %s" % (f[0], f[2].decode()))


def s_fragments(port):
    """A text in three fragments with a ping between the first two."""
    sock = upgrade(port)
    sock.sendall(frame(0x01, b"ab"))
    sock.sendall(frame(0x89, b"p"))
    f = read_frame(sock)
    out("reply %02x %s" % (f[0], f[2].decode()))
    sock.sendall(frame(0x00, b"cd"))
    sock.sendall(frame(0x80, b"ef"))
    f = read_frame(sock)
    out("reply %02x %s" % (f[0], f[2].decode()))


def s_close(port, payload_hex):
    sock = upgrade(port)
    sock.sendall(frame(0x88, bytes.fromhex(payload_hex)))
    f = read_frame(sock)
    out("echo %02x %s" % (f[0], f[2].hex()) if f else "echo none")
    time_to_eof(sock)


def s_lengths(port, *sizes):
    """Each size is sent in its shortest length form and in the 64-bit form;
    the echo must come back in the shortest form."""
    sock = upgrade(port)
    for size in sizes:
        n = int(size)
        body = bytes((i * 7) % 256 for i in range(n))
        for form in (None, 64):
            sock.sendall(frame(0x82, body, form=form))
            f = read_frame(sock)
            out("size", n, "form", f[1], "same", f[2] == body)


def s_receive(port, count):
    """Reads count text messages with the websockets library and prints each."""
    import websockets

    async def run():
        async with websockets.connect("wss://127.0.0.1:%s/" % port, ssl=client_context(), max_size=None) as ws:
            for _ in range(int(count)):
                out("msg", await ws.recv())

    asyncio.run(run())


def s_echo(port, *texts):
    """Sends texts with the websockets library, reads the echoes, closes with 1000."""
    import websockets

    async def run():
        async with websockets.connect("wss://127.0.0.1:%s/" % port, ssl=client_context(), max_size=None) as ws:
            for t in texts:
                await ws.send(t)
                out("echo", await ws.recv())
            await ws.ping(b"abc")
        out("closed", ws.close_code)

    asyncio.run(run())


def s_noread(port, seconds):
    """Upgrades and then reads nothing for a while."""
    sock = upgrade(port)
    sock.settimeout(float(seconds) + 5)
    time.sleep(float(seconds))
    out("done")


def s_unmasked_stay(port, seconds):
    """Sends an unmasked frame, reads the close frame, then keeps the
    connection open (reading nothing) for a while."""
    sock = upgrade(port)
    sock.sendall(frame(0x81, b"bad", mask=False))
    print_close(read_frame(sock))
    time.sleep(float(seconds))


def s_reset(port):
    """Upgrades, then ends the TCP connection with a reset instead of a close."""
    sock = upgrade(port)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    out("reset")


def s_server_close(port, answer):
    """Waits for the server's close frame; answers it or not; then waits for the end."""
    sock = upgrade(port)
    sock.sendall(frame(0x81, b"go"))
    f = read_frame(sock)
    while f is not None and f[0] != 0x88:
        f = read_frame(sock)
    print_close(f)
    if answer == "yes" and f is not None:
        sock.sendall(frame(0x88, f[2]))
    time_to_eof(sock)


def s_origins(port, *origins):
    """One upgrade per origin ("-" sends none); prints each answer's status line."""
    for origin in origins:
        sock = connect(port)
        sock.sendall(request(origin=None if origin == "-" else origin))
        answer = read_answer(sock)
        out(answer.split("\r\n")[0] if answer else "dropped")
        sock.close()


def s_trickle(port, interval):
    """Sends the request one byte per interval, each step well inside the
    per-step time-out; prints when the server ends the connection."""
    import select
    sock = connect(port)
    start = time.monotonic()
    data = b"GET / HTTP/1.1\r\nX-Slow: " + b"a" * 10000  # never ends within the test
    for byte in data:
        readable, _, _ = select.select([sock], [], [], float(interval))
        try:
            if readable and sock.recv(1) == b"":
                break
            sock.sendall(bytes([byte]))
        except (ConnectionError, ssl.SSLError, OSError):
            break
    out("eof %.2f" % (time.monotonic() - start))


def s_flood(port, count, seconds):
    """From 127.0.0.1, holds count idle TCP connections and opens a new one
    for each the server closes; meanwhile a client from 127.0.0.2 upgrades,
    sends a text and reads its echo, again and again. Prints the client's
    successes and attempts."""
    import resource
    import selectors
    import threading
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count, seconds = int(count), float(seconds)
    stop = threading.Event()
    reconnects = [0]

    def attacker():
        sel = selectors.DefaultSelector()

        def open_one():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind(("127.0.0.1", 0))
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_READ)

        for _ in range(count):
            open_one()
        while not stop.is_set():
            for key, _ in sel.select(0.2):
                s = key.fileobj
                try:
                    gone = s.recv(1) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    sel.unregister(s)
                    s.close()
                    reconnects[0] += 1
                    open_one()
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    thread = threading.Thread(target=attacker)
    thread.start()
    time.sleep(1.0)
    ok = attempts = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        attempts += 1
        try:
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.settimeout(10)
            raw.bind(("127.0.0.2", 0))
            raw.connect(("127.0.0.1", port))
            sock = client_context().wrap_socket(raw)
            sock.sendall(request())
            answer = read_answer(sock)
            if answer and answer.startswith("HTTP/1.1 101"):
                sock.sendall(frame(0x81, b"hello"))
                f = read_frame(sock)
                if f and f[2] == b"hello":
                    ok += 1
            sock.close()
        except (OSError, ssl.SSLError):
            pass
        time.sleep(0.1)
    stop.set()
    thread.join()
    out("client %d of %d" % (ok, attempts))
    out("reconnects", "many" if reconnects[0] > count else "few")


SCENARIOS = {k[2:]: v for k, v in globals().items() if k.startswith("s_")}

if __name__ == "__main__":
    SCENARIOS[sys.argv[2]](int(sys.argv[1]), *sys.argv[3:])

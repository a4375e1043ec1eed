"""Helpers of the SIP interop tests: the driver process, Kamailio, sipp and a
recording UDP relay, all on 127.0.0.1 with ports picked free by the test."""

import collections
import datetime
import json
import math
import os
import queue
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
LOCAL = "127.0.0.1"


# Ports that tests draw for their servers: below the range the kernel takes
# its own ports from inside scripts/isolated.sh (40000 up), so that a port
# drawn here and bound a moment later is not meanwhile the local port of some
# test's client connection; above the fixed ports of the unit tests.
DRAWN_PORTS = (30000, 40000)


def free_port(kind=socket.SOCK_DGRAM):
    """A port of 127.0.0.1 free for both UDP and TCP (sipp and Kamailio open
    both); kind is the one it is picked for."""
    while True:
        port = random.randrange(*DRAWN_PORTS)
        a = socket.socket(socket.AF_INET, kind)
        b = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM)
        try:
            a.bind((LOCAL, port))
            b.bind((LOCAL, port))
            return port
        except OSError:
            continue
        finally:
            a.close()
            b.close()


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls predicate until it returns a true value, which is returned;
    AssertionError naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s" % (what, timeout))
        time.sleep(interval)


def free_udp_port():
    return free_port(socket.SOCK_DGRAM)


def free_port_range(count):
    """A base port with count consecutive ports free for UDP."""
    while True:
        base = random.randrange(DRAWN_PORTS[0], DRAWN_PORTS[1] - count, 2)
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind((LOCAL, p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()


def write_tone(path, seconds, rate=8000, hz=440, amplitude=8000):
    """A mono 16-bit WAV file of a sine tone."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(amplitude * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(rate * seconds)))


def wait_sip_ready(port, alive, log, timeout=15):
    """Waits until a SIP server on 127.0.0.1:port answers an OPTIONS (any
    answer will do); alive() says whether its process still runs, log()
    gives its log for the error."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LOCAL, 0))
    s.settimeout(0.2)
    deadline = time.monotonic() + timeout
    probe = ("OPTIONS sip:probe@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKprobe\r\n"
             "From: <sip:probe@%s>;tag=1\r\nTo: <sip:probe@%s>\r\nCall-ID: probe\r\nCSeq: 1 OPTIONS\r\n"
             "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n" %
             (LOCAL, port, LOCAL, s.getsockname()[1], LOCAL, LOCAL)).encode()
    try:
        while time.monotonic() < deadline:
            if not alive():
                raise AssertionError("the SIP server exited: %s" % log())
            s.sendto(probe, (LOCAL, port))
            try:
                s.recvfrom(4096)
                return
            except socket.timeout:
                pass
        raise AssertionError("the SIP server is not ready: %s" % log())
    finally:
        s.close()


class Process:
    """A program in a process group of its own, its output in a log file."""

    everything = []   # every Process started, ended by stop_all()

    def __init__(self, name, argv, work_dir, env=None, stdin=subprocess.DEVNULL, pass_fds=()):
        self.name = name
        self.log_path = os.path.join(work_dir, name + ".log")
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=self.log, stderr=subprocess.STDOUT, cwd=work_dir,
                                     env=env, start_new_session=True, pass_fds=pass_fds)
        Process.everything.append(self)

    def alive(self):
        return self.proc.poll() is None

    def text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self, grace=10):
        """Ends the whole group: SIGTERM, up to grace seconds, then SIGKILL
        for whatever of the group is left. Returns the leader's status."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)   # helpers that outlived the leader
        except (ProcessLookupError, PermissionError):
            pass
        status = self.proc.wait()
        if not self.log.closed:
            self.log.close()
        if self in Process.everything:
            Process.everything.remove(self)
        return status

    @staticmethod
    def stop_all():
        for p in reversed(list(Process.everything)):
            p.stop(grace=5)


def sipp_request_times(messages_path, method):
    """Wall-clock times at which sipp received requests of this method, read
    from its message log (-trace_msg): each message there follows a line of
    dashes that ends with its local time."""
    times = []
    stamp = None
    last = ""
    try:
        with open(messages_path, errors="replace") as f:
            for line in f:
                if line.startswith("-----") and line.rstrip()[-1:].isdigit():
                    try:
                        stamp = datetime.datetime.strptime(line.strip("- \n"), "%Y-%m-%d %H:%M:%S.%f").timestamp()
                    except ValueError:
                        stamp = None
                elif line.startswith(method + " sip:") and stamp is not None and "received" in last:
                    times.append(stamp)
                if line.strip():
                    last = line
    except FileNotFoundError:
        pass
    return times


def kamailio_bindings(ctl, user):
    """The contacts Kamailio holds for user, read with kamcmd ul.dump over
    its control socket ctl (unix:PATH)."""
    out = subprocess.run(["/usr/sbin/kamcmd", "-s", ctl, "ul.dump"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=10).stdout
    return out.count("sip:%s@" % user)


class Driver:
    """The user agent driver: JSON commands in, JSON event lines out."""

    def __init__(self, binary):
        # The user agent binds a port of its own pool; initialize() learns it.
        self.sip_port = None
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=None, text=True, bufsize=1)
        self.events = queue.Queue()
        self.all_events = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            event = json.loads(line)
            self.all_events.append(event)
            self.events.put(event)

    def call(self, name, *params):
        self.proc.stdin.write(json.dumps({"FuncName": name, "FuncParam": list(params)}) + "\n")
        self.proc.stdin.flush()

    def expect(self, name, timeout=10.0, skip=()):
        """The next event other than those named in skip; it must be name."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %.1f s; events so far: %s" % (name, timeout, self.all_events))
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event["EventName"] in skip:
                continue
            if event["EventName"] != name:
                raise AssertionError("expected %s, got %s; events so far: %s" % (name, event, self.all_events))
            return event

    def no_event(self, seconds):
        try:
            event = self.events.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError("unexpected event %s" % event)

    def initialize(self, server_port, password="secret", user="alice", domain="example.test"):
        self.call("Initialize", user.capitalize(), user, user, password, domain, LOCAL, server_port)
        event = self.expect("OnInitialized")
        self.sip_port = self.expect("OnLocalSipPort")["EventParam"][0]
        return event

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("Quit")
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        assert self.proc.returncode == 0, "driver exit status %s" % self.proc.returncode


class Kamailio:
    """Kamailio on a UDP port of its own (or the one given) with a config of
    this folder (or the path given) and its -A defines, one worker, its log
    and state in a folder of its own (directory, or a new temporary one
    that stop() removes). Ready once it answers an OPTIONS."""

    def __init__(self, port=None, defines=(), config="kamailio-registrar.cfg", directory=None, ready_timeout=15):
        self.port = port or free_udp_port()
        self.own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="kiv-kamailio-")
        cmd = ["/usr/sbin/kamailio", "-f", os.path.join(HERE, config), "-DD", "-E", "-n", "1",
               "-l", "udp:%s:%d" % (LOCAL, self.port), "-Y", self.dir, "-w", self.dir, "-m", "32", "-M", "8"]
        for d in defines:
            cmd += ["-A", d]
        self.process = Process("kamailio", cmd, self.dir)
        try:
            wait_sip_ready(self.port, self.process.alive, lambda: self.process.text()[-3000:], ready_timeout)
        except BaseException:
            self.stop()
            raise

    def text(self):
        return self.process.text()

    def stop(self):
        self.process.stop()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def wav_measure(path):
    """(frames, mean square level 0..1) of a 16-bit mono WAV file."""
    with wave.open(path) as w:
        frames = w.getnframes()
        data = w.readframes(frames)
    if not frames:
        return 0, 0.0
    samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
    return frames, sum(s * s for s in samples) / len(samples) / (32768.0 * 32768.0)


class Baresip:
    """baresip with one account (its line of the accounts file) in a folder
    of its own (directory, or a new temporary one that remove() removes),
    started as a Process with -v (and -s, its SIP trace in the log, with
    sip_trace), SIP on a free port of 127.0.0.1, driven through its ctrl_tcp
    module (command). With audio it needs no sound device: it plays the
    file tone.wav of its folder (a 440 Hz tone of tone_seconds), aubridge is
    its player, sndfile keeps what it decodes (and encodes) as WAV files in
    the folder, G.711 goes on rtp_count ports of its own. The modules, the
    application modules (apps) and the config lines given follow."""

    def __init__(self, account, directory=None, audio=False, tone_seconds=30, rtp_count=20, modules=(), apps=(),
                 config=(), sip_trace=False):
        self.port = free_udp_port()
        self.control_port = free_port(socket.SOCK_STREAM)
        self.own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="kiv-baresip-")
        os.makedirs(self.dir, exist_ok=True)
        lines = ["poll_method poll", "sip_listen %s:%d" % (LOCAL, self.port), "net_interface %s" % LOCAL,
                 "ctrl_tcp_listen %s:%d" % (LOCAL, self.control_port), "module_path /usr/lib/baresip/modules"]
        if audio:
            rtp = free_port_range(rtp_count)
            write_tone(os.path.join(self.dir, "tone.wav"), tone_seconds)
            lines += ["audio_player aubridge,nowhere", "audio_alert aubridge,nowhere",
                      "audio_source aufile,%s" % os.path.join(self.dir, "tone.wav"),
                      "ausrc_srate 8000", "auplay_srate 8000", "ausrc_channels 1", "auplay_channels 1",
                      "rtp_ports %d-%d" % (rtp, rtp + rtp_count - 1), "snd_path %s" % self.dir]
            modules = ("g711.so", "aufile.so", "aubridge.so", "sndfile.so") + tuple(modules)
        lines += ["module %s" % m for m in modules]
        lines += ["module_app %s" % m for m in ("account.so", "menu.so", "ctrl_tcp.so") + tuple(apps)]
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("\n".join(lines + list(config) + [""]))
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(account + "\n")
        self.control = None
        self._token = 0
        self.process = Process("baresip", ["/usr/bin/baresip", "-f", self.dir, "-v"] + (["-s"] if sip_trace else []),
                               self.dir)
        deadline = time.monotonic() + 20
        while "baresip is ready" not in self.text():
            if not self.process.alive() or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("baresip not ready: %s" % self.text()[-3000:])
            time.sleep(0.1)

    def text(self):
        return self.process.text()

    def command(self, command, params=""):
        """Runs one command (a long command's name) over ctrl_tcp; its
        response text."""
        if self.control is None:
            self.control = socket.create_connection((LOCAL, self.control_port), timeout=10)
            self._buffer = b""
        self._token += 1
        token = str(self._token)
        body = json.dumps({"command": command, "params": params, "token": token}).encode()
        self.control.sendall(b"%d:%s," % (len(body), body))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            while True:
                colon = self._buffer.find(b":")
                if colon < 0:
                    break
                length = int(self._buffer[:colon])
                if len(self._buffer) < colon + 1 + length + 1:
                    break
                message = json.loads(self._buffer[colon + 1:colon + 1 + length])
                self._buffer = self._buffer[colon + 1 + length + 1:]
                if message.get("response") and message.get("token") == token:
                    return message.get("data", "")
            self._buffer += self.control.recv(65536)
        raise AssertionError("baresip: no response to " + command)

    def dumps(self):
        """Names of the WAV files of what baresip decoded, one per call."""
        return sorted(n for n in os.listdir(self.dir) if n.endswith("-dec.wav"))

    def decoded(self, since=()):
        """(frames, mean square level) of the audio decoded in the calls whose
        dumps are not in since."""
        frames, energy = 0, 0.0
        for name in self.dumps():
            if name in since:
                continue
            f, level = wav_measure(os.path.join(self.dir, name))
            frames += f
            energy += f * level
        return frames, energy / frames if frames else 0.0

    def sent_media_port(self, media="audio"):
        """The port of the m-line of that media in the last SDP baresip sent
        (its SIP trace, -s), 0 when none."""
        port = 0
        for block in re.split(r"\nUDP ", self.text()):
            if not block.startswith("%s:%d -> " % (LOCAL, self.port)):
                continue
            found = re.findall(r"\nm=%s (\d+) " % media, block)
            if found:
                port = int(found[-1])
        return port

    def stop(self):
        if self.control is not None:
            self.control.close()
            self.control = None
        self.process.stop()

    def remove(self):
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


RtpSeen = collections.namedtuple("RtpSeen", "time source port payload_type marker sequence ssrc size")


class RtpCapture:
    """The RTP datagrams that arrive on the loopback at the UDP ports
    watched, read with a packet socket (root, inside the test's own network
    namespace, as every interop test runs): each as RtpSeen (its arrival
    time on the monotonic clock, source and destination ports and header
    fields). SRTP keeps its header in the clear, so it counts too."""

    def __init__(self, ports=()):
        self.ports = set(ports)
        self.seen = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def watch(self, port):
        with self.lock:
            self.ports.add(port)

    def _run(self):
        while self.running:
            try:
                frame, address = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            # The loopback shows each datagram as sent and as delivered:
            # the delivered copy counts. An Ethernet-sized header of zeros
            # comes first, then IPv4.
            if address[2] != socket.PACKET_HOST or len(frame) < 14 + 20:
                continue
            ip = frame[14:]
            header = (ip[0] & 0x0F) * 4
            if ip[0] >> 4 != 4 or ip[9] != 17 or len(ip) < header + 8 + 12:
                continue
            source, port = struct.unpack("!HH", ip[header:header + 4])
            rtp = ip[header + 8:]
            with self.lock:
                if port not in self.ports or rtp[0] >> 6 != 2:
                    continue
                self.seen.append(RtpSeen(time.monotonic(), source, port, rtp[1] & 0x7F, rtp[1] >> 7,
                                         struct.unpack("!H", rtp[2:4])[0], struct.unpack("!I", rtp[8:12])[0],
                                         len(rtp)))

    def arrived(self, port, since=0.0, payload_type=None):
        """What arrived at the port at or after since (of that payload type)."""
        with self.lock:
            return [p for p in self.seen if p.port == port and p.time >= since and
                    (payload_type is None or p.payload_type == payload_type)]

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def register_ok(request):
    """A registrar's 200 to a REGISTER: its headers echoed, the To tagged and
    the binding granted for the Expires asked."""
    head = request.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
    keep = [h for h in head[1:] if h.split(":", 1)[0].strip().lower() in ("via", "from", "call-id", "cseq")]
    to = next((h for h in head if h.lower().startswith("to:")), "To: <sip:unknown@invalid>")
    contact = next((h for h in head if h.lower().startswith("contact:")), None)
    expires = next((h.split(":", 1)[1].strip() for h in head if h.lower().startswith("expires:")), "3600")
    lines = ["SIP/2.0 200 OK"] + keep + [to + ";tag=reg1"]
    if contact is not None and expires != "0":
        lines.append(contact + ";expires=" + expires)
    lines += ["Expires: " + expires, "Content-Length: 0", "", ""]
    return "\r\n".join(lines).encode()


class Relay:
    """Forwards datagrams between one client and a server, recording each.
    With registrar set it answers the client's REGISTERs itself (200 for the
    Expires asked), so that a server scenario sees only the other requests."""

    def __init__(self, server_port, registrar=False):
        self.server = (LOCAL, server_port)
        self.registrar = registrar
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind((LOCAL, 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind((LOCAL, 0))
        self.client = None
        self.lock = threading.Lock()
        self.to_server = []    # (time, bytes)
        self.to_client = []
        self.running = True
        self.threads = [threading.Thread(target=self._pump, args=(True,), daemon=True),
                        threading.Thread(target=self._pump, args=(False,), daemon=True)]
        for t in self.threads:
            t.start()

    def _pump(self, outward):
        sock = self.front if outward else self.back
        sock.settimeout(0.2)
        while self.running:
            try:
                data, addr = sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                if outward:
                    self.client = addr
                    self.to_server.append((time.monotonic(), data))
                else:
                    self.to_client.append((time.monotonic(), data))
                client = self.client
            if outward and self.registrar and data.startswith(b"REGISTER "):
                self.front.sendto(register_ok(data), addr)
            elif outward:
                self.back.sendto(data, self.server)
            elif client is not None:
                self.front.sendto(data, client)

    def sent(self, prefix=None):
        with self.lock:
            return [(t, d) for t, d in self.to_server if prefix is None or d.startswith(prefix)]

    def answers(self):
        with self.lock:
            return [d for _, d in self.to_client]

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()
        self.front.close()
        self.back.close()


class Sipp:
    """One sipp scenario for one call in the background, as a Process in a
    folder of its own (directory, or a new temporary one that stop()
    removes) that holds its message log (-trace_msg) and error log. The
    scenario is a file of this folder's scenarios/ or a path; args say
    where it listens, whom it calls, and the rest."""

    def __init__(self, scenario, args, timeout=30, directory=None):
        self.own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="kiv-sipp-")
        self.messages_path = os.path.join(self.dir, "messages.log")
        argv = ["/usr/bin/sipp", "-sf", os.path.join(HERE, "scenarios", scenario), "-i", LOCAL, "-m", "1",
                "-timeout", "%ds" % timeout, "-timeout_error", "-nostdin", "-trace_err", "-trace_msg",
                "-message_file", self.messages_path, "-error_file", os.path.join(self.dir, "errors.log")]
        self.process = Process("sipp", argv + list(args), self.dir)

    def messages(self):
        if not os.path.exists(self.messages_path):
            return ""
        with open(self.messages_path, errors="replace") as f:
            return f.read()

    def request_times(self, method):
        """Wall-clock times at which requests of this method arrived."""
        return sipp_request_times(self.messages_path, method)

    def wait(self, timeout=60):
        """Waits for the scenario's end; it must have passed."""
        try:
            self.process.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        status = self.process.stop()
        assert status == 0, "sipp status %s\n%s\n%s" % (status, self.process.text()[-2000:],
                                                         self.messages()[-3000:])

    def stop(self):
        self.process.stop()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class SippServer(Sipp):
    """sipp running a server scenario for one call on a free port of its own."""

    def __init__(self, scenario, timeout=30, extra=()):
        self.port = free_udp_port()
        super().__init__(scenario, ["-p", str(self.port)] + list(extra), timeout)


def sipp(scenario, target_port, calls=1, rate=10, timeout=20, extra=(), log_dir=None, service="alice"):
    """Runs a sipp client scenario against the driver; returns (status, logs)."""
    work = log_dir or tempfile.mkdtemp(prefix="kiv-sipp-")
    port = free_udp_port()
    cmd = ["/usr/bin/sipp", "-sf", os.path.join(HERE, "scenarios", scenario), "-i", LOCAL, "-p", str(port),
           "-m", str(calls), "-r", str(rate), "-l", str(calls), "-timeout", "%ds" % timeout, "-timeout_error",
           "-nostdin", "-trace_err", "-trace_logs", "-error_file", os.path.join(work, "errors.log"),
           "-log_file", os.path.join(work, "logs.log"), "-s", service, "%s:%d" % (LOCAL, target_port)]
    cmd += list(extra)
    proc = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout + 30)
    logs = ""
    for name in ("logs.log", "errors.log"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            with open(path) as f:
                logs += f.read()
    if log_dir is None:
        shutil.rmtree(work, ignore_errors=True)
    return proc.returncode, logs + proc.stdout[-3000:]


class SippCaller:
    """sipp running a client scenario against the driver in the background."""

    def __init__(self, scenario, target_port, **options):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(scenario, target_port), kwargs=options)
        self.thread.start()

    def _run(self, scenario, target_port, **options):
        self.result = sipp(scenario, target_port, **options)

    def wait(self, timeout=40):
        """Waits for sipp's end; it must have passed."""
        self.thread.join(timeout)
        assert self.result is not None, "sipp still running after %d s" % timeout
        status, logs = self.result
        assert status == 0, logs


def run(tests):
    """Runs each test function in order; exit status 1 on the first failure."""
    import sys
    import traceback
    failed = False
    for t in tests:
        start = time.monotonic()
        try:
            t()
            print("PASS %s (%.1f s)" % (t.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed = True
            print("FAIL %s" % t.__name__, flush=True)
            traceback.print_exc()
    sys.exit(1 if failed else 0)

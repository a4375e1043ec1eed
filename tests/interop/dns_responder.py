"""A small DNS responder for the interop tests: answers A queries on
127.0.0.1:53 (inside the test's own network namespace) from a table of
name -> (address, ttl), every other name with NXDOMAIN, and counts the A
queries of each name. The program under test finds it through a
resolv.conf bind-mounted over the system's in a private mount namespace
(see wrap_with_resolver)."""

import ctypes
import os
import socket
import subprocess
import stat
import struct
import tempfile
import threading


class DnsResponder:
    def __init__(self, records, port=53):
        self.records = dict(records)
        self.counts = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def queries(self, name):
        with self.lock:
            return self.counts.get(name, 0)

    def _serve(self):
        while not self.stopped.is_set():
            try:
                query, source = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            answer = self._answer(query)
            if answer:
                self.sock.sendto(answer, source)

    def _answer(self, query):
        if len(query) < 17:
            return None
        labels, i = [], 12
        while i < len(query) and query[i] != 0:
            n = query[i]
            labels.append(query[i + 1:i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        if i + 5 > len(query):
            return None
        qtype = struct.unpack("!H", query[i + 1:i + 3])[0]
        name = ".".join(labels)
        question = query[12:i + 5]
        if qtype == 1:
            with self.lock:
                self.counts[name] = self.counts.get(name, 0) + 1
        record = self.records.get(name)
        flags, answers = 0x8180, b""
        count = 0
        if record is None:
            flags = 0x8183  # NXDOMAIN
        elif qtype == 1:
            address, ttl = record
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, ttl, 4) + socket.inet_aton(address)
            count = 1
        return query[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0) + question + answers

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.sock.close()


def own_network_namespace():
    """Moves the calling thread (and what it starts from now on) into a new
    network namespace with only loopback up, so that the responder can have
    port 53 whatever else runs beside the test. Needs root."""
    CLONE_NEWNET = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def wrap_with_resolver(binary, directory):
    """A program in directory that runs binary with a resolv.conf naming
    127.0.0.1 mounted over /etc/resolv.conf, in a mount namespace of its
    own (needs root, as the test runner is in its network namespace)."""
    conf = os.path.join(directory, "resolv.conf")
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    wrapper = os.path.join(directory, "with-resolver")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --make-rprivate / && mount --bind %s /etc/resolv.conf "
                "&& exec \"$0\" \"$@\"' %s \"$@\"\n" % (conf, binary))
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    return wrapper

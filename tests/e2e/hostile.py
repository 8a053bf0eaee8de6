"""Raw clients for the hostile-client tests: SFTP packets on a paramiko
channel, FTP commands on a plain socket, and what /proc says about the server."""
import os
import re
import socket
import struct
import time

import paramiko
import pytest
from paramiko.common import MSG_CHANNEL_CLOSE, cMSG_CHANNEL_DATA
from paramiko.message import Message

PASSWORD = "ann-password"

# SFTP packet types and open flags.
FXP_INIT, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 1, 3, 4, 5, 6
FXP_OPENDIR, FXP_READDIR, FXP_MKDIR, FXP_REALPATH, FXP_STAT = 11, 12, 14, 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FXF_READ, FXF_WRITE, FXF_CREAT, FXF_TRUNC = 0x01, 0x02, 0x08, 0x10


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def connect(port, source="127.0.0.1", timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def ssh(port, user="ann", password=PASSWORD, source="127.0.0.1"):
    """A signed-in paramiko transport."""
    t = paramiko.Transport(connect(port, source))
    t.banner_timeout = t.auth_timeout = 15
    t.connect(username=user, password=password)
    return t


class RawSftp:
    """SFTP version 3 spoken packet by packet, so tests can send what no
    well-behaved client sends and stop reading when they like."""

    def __init__(self, transport):
        self.ch = transport.open_session()
        self.ch.invoke_subsystem("sftp")
        self.next_id = 0
        self.send_packet(bytes([FXP_INIT]) + struct.pack(">I", 3))
        kind, _ = self.recv()
        assert kind == 2, kind

    def send_packet(self, body):
        self.ch.sendall(struct.pack(">I", len(body)) + body)

    def send(self, kind, payload):
        self.next_id += 1
        self.send_packet(bytes([kind]) + struct.pack(">I", self.next_id) + payload)
        return self.next_id

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.ch.recv(n - len(out))
            if not chunk:
                raise EOFError("sftp channel closed")
            out += chunk
        return out

    def recv(self):
        (n,) = struct.unpack(">I", self._read(4))
        body = self._read(n)
        return body[0], body[1:]

    def call(self, kind, payload):
        self.send(kind, payload)
        return self.recv()

    def status(self, kind, payload):
        """The status code of a request that answers with a status."""
        got, body = self.call(kind, payload)
        assert got == FXP_STATUS, got
        return struct.unpack(">I", body[4:8])[0]

    def open(self, name, flags):
        got, body = self.call(FXP_OPEN, sstr(name) + struct.pack(">II", flags, 0))
        if got != FXP_HANDLE:
            return None, struct.unpack(">I", body[4:8])[0]
        (n,) = struct.unpack(">I", body[4:8])
        return body[8:8 + n], 0

    def write(self, handle, offset, data):
        return self.status(FXP_WRITE, sstr(handle) + struct.pack(">Q", offset) + sstr(data))

    def close(self, handle):
        return self.status(FXP_CLOSE, sstr(handle))

    def put(self, name, data):
        h, code = self.open(name, FXF_WRITE | FXF_CREAT | FXF_TRUNC)
        if h is None:
            return code
        step = 32768
        for off in range(0, len(data), step):
            code = self.write(h, off, data[off:off + step])
            if code:
                self.close(h)
                return code
        return self.close(h)

    def listdir(self, name):
        got, body = self.call(FXP_OPENDIR, sstr(name))
        assert got == FXP_HANDLE, got
        (n,) = struct.unpack(">I", body[4:8])
        handle = body[8:8 + n]
        names = []
        while True:
            got, body = self.call(FXP_READDIR, sstr(handle))
            if got == FXP_STATUS:
                break
            (count,) = struct.unpack(">I", body[4:8])
            at = 8
            for _ in range(count):
                (ln,) = struct.unpack(">I", body[at:at + 4])
                names.append(body[at + 4:at + 4 + ln])
                at += 4 + ln
                (ln,) = struct.unpack(">I", body[at:at + 4])
                at += 4 + ln  # long name
                (flags,) = struct.unpack(">I", body[at:at + 4])
                at += 4 + (8 if flags & 1 else 0) + (8 if flags & 2 else 0) + \
                    (4 if flags & 4 else 0) + (8 if flags & 8 else 0)
        self.close(handle)
        return names


def send_past_window(ch, data):
    """Sends channel data as one SSH packet whatever the server's window says
    (paramiko's own send waits for the window)."""
    m = Message()
    m.add_byte(cMSG_CHANNEL_DATA)
    m.add_int(ch.remote_chanid)
    m.add_string(data)
    ch.transport._send_user_message(m)


def never_acknowledge_close(transport):
    """Makes the transport ignore the server's channel close, as a client that
    never answers it would."""
    table = dict(transport._channel_handler_table)
    table[MSG_CHANNEL_CLOSE] = lambda chan, m: None
    transport._channel_handler_table = table


class PeakRss:
    """Samples a process's RSS on a thread until stopped; `peak` in KiB."""

    def __init__(self, pid):
        import threading
        self.pid, self.peak, self._stop = pid, rss_kib(pid), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


REPLY_LINE = re.compile(rb"^[1-5][0-9][0-9][ -]")


class Ftp:
    """An FTP control connection that checks the framing of every reply."""

    def __init__(self, port, source="127.0.0.1", timeout=15):
        self.sock = connect(port, source, timeout)
        self.buf = b""
        self.greeting = self.reply()

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(f"control connection closed; pending {self.buf[:200]!r}")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        assert b"\n" not in line and b"\r" not in line, line
        return line

    def reply(self):
        """(code, [lines]) of one whole reply; asserts RFC 959 framing."""
        first = self.line()
        assert REPLY_LINE.match(first), first
        lines = [first]
        if first[3:4] == b"-":
            while True:
                ln = self.line()
                lines.append(ln)
                if ln[:3] == first[:3] and ln[3:4] == b" ":
                    break
        return int(first[:3]), lines

    def cmd(self, text):
        if isinstance(text, str):
            text = text.encode()
        self.sock.sendall(text + b"\r\n")
        return self.reply()

    def login(self, user="ann", password=PASSWORD):
        self.cmd(f"USER {user}")
        return self.cmd(f"PASS {password}")

    def data(self):
        """A data connection from EPSV."""
        code, lines = self.cmd("EPSV")
        assert code == 229, lines
        port = int(re.search(rb"\(\|\|\|(\d+)\|\)", lines[0]).group(1))
        return connect(port)

    def transfer(self, command, upload=None):
        """Runs a transfer command; returns (data received, final code)."""
        d = self.data()
        code, lines = self.cmd(command)
        if code >= 400:
            d.close()
            return b"", code
        got = b""
        if upload is not None:
            d.sendall(upload)
        else:
            while True:
                chunk = d.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
        d.close()
        code, lines = self.reply()
        return got, code

    def close(self):
        self.sock.close()


def need_proc(pid):
    if not os.path.isdir(f"/proc/{pid}/fd"):
        pytest.skip("needs /proc, which is not mounted here")


def rss_kib(pid):
    need_proc(pid)
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    need_proc(pid)
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(predicate, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")

"""Hostile clients and faults against `run`: floods, oversized input, slow
readers, broken transfers, a full disk, killed saves and hostile names. After
each, the server must still serve a well-behaved client, with its memory and
descriptors back where they were."""
import json
import os
import random
import resource
import selectors
import signal
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import free_port
from hostile import (FXF_CREAT, FXF_READ, FXF_TRUNC, FXF_WRITE, FXP_HANDLE, FXP_NAME,
                     FXP_OPENDIR, FXP_READ, FXP_READDIR, FXP_REALPATH, FXP_STATUS, FXP_WRITE,
                     PASSWORD, Ftp, PeakRss, RawSftp, connect, fd_count, never_acknowledge_close,
                     rss_kib, send_past_window, ssh, sstr, wait_until)

HASH = {}

NO_LIMITS = {"max_connections": 0, "max_connections_per_ip": 0, "max_login_failures": 3,
             "ban_minutes": 15, "max_upload_mb": 0,
             "ban_escalation": {"ban_multiplier": 1, "ban_max_minutes": 0,
                                "ban_memory_hours": 0}}


def password_hash(run):
    if "ann" not in HASH:
        r = run("hash", stdin=(PASSWORD + "\n").encode())
        assert r.returncode == 0, r.stderr
        HASH["ann"] = r.stdout.decode().strip()
    return HASH["ann"]


class Server:
    def __init__(self, srv, root, sftp_port, ftp_port):
        self.srv, self.root = srv, root
        self.sftp_port, self.ftp_port = sftp_port, ftp_port
        self.pid = srv.proc.pid

    def events(self, name):
        return [r for r in self.srv.records() if r.get("msg") == name]

    def serves(self, tag="ok"):
        """A well-behaved client still signs in and transfers over both protocols."""
        payload = f"well-behaved {tag}\n".encode() * 100
        t = ssh(self.sftp_port)
        try:
            sftp = paramiko.SFTPClient.from_transport(t)
            with sftp.open(f"good-{tag}.sftp", "wb") as f:
                f.write(payload)
            with sftp.open(f"good-{tag}.sftp", "rb") as f:
                assert f.read() == payload
        finally:
            t.close()
        ftp = Ftp(self.ftp_port)
        try:
            assert ftp.login()[0] == 230
            assert ftp.transfer(f"STOR good-{tag}.ftp", upload=payload)[1] == 226
            assert ftp.transfer(f"RETR good-{tag}.ftp") == (payload, 226)
        finally:
            ftp.close()


@pytest.fixture
def serve(confined, start_server, run, tmp_path):
    """Starts `run` with one SFTP and one FTP endpoint and the account "ann"."""

    def _serve(security=None, root=None, preexec=None):
        root = root or tmp_path / "files"
        root.mkdir(exist_ok=True)
        sftp_port, ftp_port = free_port(), free_port()
        cfg = {"root": str(root), "data_dir": str(tmp_path / "data"),
               "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port},
                           {"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}],
               "users": [{"username": "ann", "password_hash": password_hash(run), "home": ".",
                          "permissions": ["read", "write", "delete", "list"]}],
               "security": security or NO_LIMITS}
        path = tmp_path / "c.json"
        path.write_text(json.dumps(cfg, indent=2))
        srv = start_server("-config", str(path), preexec_fn=preexec)
        srv.wait_event("listening")
        srv.wait_listening(ftp_port, sftp_port)
        return Server(srv, root, sftp_port, ftp_port)

    return _serve


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip(f"needs {want} descriptors, the hard limit is {hard}")
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def open_many(port, count, greeting, timeout=60):
    """Opens `count` connections at once; returns them once each has shown
    `greeting`, and how long that took."""
    start = time.monotonic()
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ, b"")
    got = {}
    deadline = start + timeout
    while len(got) < count and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            try:
                data = key.fileobj.recv(256)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data or greeting in data:
                got[key.fileobj] = data
                sel.unregister(key.fileobj)
    sel.close()
    greeted = sum(1 for d in got.values() if greeting in d)
    return socks, greeted, time.monotonic() - start


def test_two_thousand_connections_at_once(serve):
    raise_fd_limit(4500)
    # As under a service manager: a soft limit of 1024 descriptors.
    s = serve(preexec=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    base_rss = rss_kib(s.pid)
    base_fds = fd_count(s.pid)
    for port, greeting in ((s.ftp_port, b"220 "), (s.sftp_port, b"SSH-2.0-Tarnwick")):
        socks, greeted, took = open_many(port, 2000, greeting)
        try:
            assert greeted == 2000, f"only {greeted} of 2000 greeted in {took:.1f}s"
            s.serves(f"during-{port}")
            peak = rss_kib(s.pid)
        finally:
            for sock in socks:
                sock.close()
        print(f"2000 connections on {port}: greeted in {took:.1f}s, "
              f"RSS {base_rss // 1024} -> {peak // 1024} MiB")
        assert peak - base_rss < 256 * 1024, (base_rss, peak)
        wait_until(lambda: fd_count(s.pid) <= base_fds + 5, 40, "descriptors to be released")
    s.serves("after")


def test_wrong_passwords_block_one_address_only(serve):
    s = serve()
    for _ in range(3):
        with pytest.raises(paramiko.AuthenticationException):
            ssh(s.sftp_port, password="wrong")
    blocked = s.srv.wait_event("blocked")
    assert blocked["remote"] == "127.0.0.1" and blocked["level"] == 1
    # The blocked address is turned away before any greeting, on every endpoint...
    for port in (s.sftp_port, s.ftp_port):
        with connect(port) as c:
            assert c.recv(100) == b""
    refused = s.srv.wait_event("refused")
    assert refused["reason"] == "address is blocked after wrong passwords"
    # ...while another address signs in over both protocols.
    t = ssh(s.sftp_port, source="127.0.0.2")
    t.close()
    ftp = Ftp(s.ftp_port, source="127.0.0.2")
    assert ftp.login()[0] == 230
    ftp.close()
    # FTP wrong passwords count too: 127.0.0.3 is blocked after three.
    for _ in range(3):
        ftp = Ftp(s.ftp_port, source="127.0.0.3")
        assert ftp.login(password="wrong")[0] == 530
        ftp.close()
    wait_until(lambda: any(b["remote"] == "127.0.0.3" for b in s.events("blocked")),
               what="127.0.0.3 to be blocked")


def test_floods_and_oversized_input_end_only_that_connection(serve):
    s = serve()
    rss = rss_kib(s.pid)
    # FTP: commands before sign-in are limited.
    ftp = Ftp(s.ftp_port)
    ftp.sock.sendall(b"NOOP\r\n" * 10000)
    codes = []
    try:
        while True:
            codes.append(ftp.reply()[0])
    except (EOFError, ConnectionResetError):
        pass
    # At most 40 answers, then 421 and the end; closing with unread input
    # resets the connection, which may swallow the last answers.
    assert len(codes) <= 41 and set(codes) <= {200, 421}, codes
    # FTP: a control line without end.
    ftp = Ftp(s.ftp_port)
    try:
        ftp.sock.sendall(b"USER " + b"a" * (1 << 20))
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        assert ftp.reply()[0] == 500
    except (EOFError, ConnectionResetError):
        pass
    # SSH: an endless identification line before the key exchange.
    with connect(s.sftp_port) as c:
        c.recv(100)
        try:
            c.sendall(b"SSH-2.0-" + b"x" * (1 << 20))
            c.settimeout(10)
            while c.recv(65536):
                pass
        except (BrokenPipeError, ConnectionResetError):
            pass
    # SFTP: packets whose length is out of bounds close their channel only.
    for length in (0, 256 * 1024 + 1025, 0xFFFFFFFF):
        t = ssh(s.sftp_port)
        sftp = RawSftp(t)
        sftp.ch.sendall(struct.pack(">I", length) + b"\x03" * 64)
        sftp.ch.settimeout(10)
        with pytest.raises(EOFError):
            sftp.recv()
        assert t.is_active()
        t.close()
    wait_until(lambda: len(s.events("sftp_protocol_error")) == 3, what="three protocol errors")
    errors = [e["error"] for e in s.events("sftp_protocol_error")]
    assert all("out of bounds" in e for e in errors), errors
    # SFTP: oversized names and attribute counts get a status, not a crash.
    t = ssh(s.sftp_port)
    sftp = RawSftp(t)
    assert sftp.status(17, sstr(b"n" * 5000)) == 5  # stat: bad message
    assert sftp.open(b"n" * 300, FXF_WRITE | FXF_CREAT)[1] == 4  # name too long: failure
    assert sftp.status(9, sstr(b"f") + struct.pack(">II", 0x80000000, 1 << 30)) == 5
    t.close()
    s.serves()
    assert rss_kib(s.pid) - rss < 64 * 1024


def test_slow_readers_hold_only_their_own_buffers(serve):
    s = serve()
    big = s.root / "big.bin"
    with open(big, "wb") as f:
        f.truncate(256 << 20)
    s.serves("warm")
    rss = rss_kib(s.pid)
    stalled = []
    for _ in range(8):
        # SFTP: 200 reads of 256 KiB asked for, none of the answers read.
        t = ssh(s.sftp_port)
        sftp = RawSftp(t)
        h, _ = sftp.open("big.bin", FXF_READ)
        for i in range(200):
            sftp.send(FXP_READ, sstr(h) + struct.pack(">QI", i << 18, 1 << 18))
        stalled.append(t)
        # FTP: a download whose data connection is never read.
        ftp = Ftp(s.ftp_port)
        ftp.login()
        d = ftp.data()
        d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ftp.cmd("RETR big.bin")
        stalled.append((ftp, d))
    time.sleep(2)
    s.serves("beside-slow-readers")
    grown = rss_kib(s.pid) - rss
    print(f"8 slow SFTP and 8 slow FTP readers: RSS grew {grown // 1024} MiB")
    # Each SFTP reader may fill its output limit and the SSH window; an FTP download
    # holds one chunk of the file at most.
    assert grown < 8 * 16 * 1024, grown
    for x in stalled:
        if isinstance(x, tuple):
            x[1].close()
            x[0].close()
        else:
            x.close()
    s.serves("after-slow-readers")


def test_broken_transfers_fail_keep_the_partial_file_and_leak_nothing(serve):
    s = serve()
    s.serves("warm")
    (s.root / "down.bin").write_bytes(os.urandom(32 << 20))
    fds = fd_count(s.pid)
    chunk = os.urandom(1 << 16)

    # SFTP upload: the connection drops after 1 MiB.
    t = ssh(s.sftp_port)
    sftp = RawSftp(t)
    h, _ = sftp.open("up.sftp", FXF_WRITE | FXF_CREAT | FXF_TRUNC)
    for i in range(16):
        assert sftp.write(h, i * len(chunk), chunk) == 0
    t.sock.close()
    failed = s.srv.wait_event("upload_failed")
    assert failed["path"] == "up.sftp" and failed["bytes"] == 1 << 20
    assert (s.root / "up.sftp").stat().st_size == 1 << 20

    # SFTP download: the connection drops with reads in flight.
    t = ssh(s.sftp_port)
    sftp = RawSftp(t)
    h, _ = sftp.open("down.bin", FXF_READ)
    for i in range(64):
        sftp.send(FXP_READ, sstr(h) + struct.pack(">QI", i << 15, 1 << 15))
    sftp.recv()
    t.sock.close()
    assert s.srv.wait_event("download_failed")["path"] == "down.bin"

    # FTP upload: the data connection is reset after 1 MiB.
    ftp = Ftp(s.ftp_port)
    ftp.login()
    d = ftp.data()
    ftp.cmd("STOR up.ftp")
    for _ in range(16):
        d.sendall(chunk)
    time.sleep(0.3)
    d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    d.close()
    assert ftp.reply()[0] in (426, 451)
    wait_until(lambda: any(e["path"] == "/up.ftp" for e in s.events("upload_failed")),
               what="the FTP upload_failed event")
    assert (s.root / "up.ftp").stat().st_size == 1 << 20
    # FTP download: the client goes away, control connection and all.
    d = ftp.data()
    ftp.cmd("RETR down.bin")
    d.recv(1 << 16)
    d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    d.close()
    ftp.close()
    wait_until(lambda: any(e.get("proto") == "ftp" for e in s.events("download_failed")),
               what="the FTP download_failed event")

    wait_until(lambda: fd_count(s.pid) <= fds, 15, f"descriptors back to {fds}")
    s.serves("after")
    wait_until(lambda: fd_count(s.pid) <= fds, 15, f"descriptors back to {fds}")


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")
def test_full_disk_fails_the_upload_clearly(serve, tmp_path):
    root = tmp_path / "small"
    root.mkdir()
    m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "vz-full", str(root)],
                       capture_output=True, text=True)
    if m.returncode != 0:  # root without the right to mount, as in many containers
        pytest.skip(f"can't mount a small file system here: {m.stderr.strip()}")
    try:
        s = serve(root=root)
        data = os.urandom(3 << 20)
        t = ssh(s.sftp_port)
        code = RawSftp(t).put("full.sftp", data)
        t.close()
        assert code == 4  # failure, with the system's message
        failed = s.srv.wait_event("upload_failed")
        assert failed["path"] == "full.sftp" and "space" in failed["error"], failed
        (root / "full.sftp").unlink()

        ftp = Ftp(s.ftp_port)
        ftp.login()
        _, code = ftp.transfer("STOR full.ftp", upload=data)
        assert code == 552
        wait_until(lambda: any(e["path"] == "/full.ftp" for e in s.events("upload_failed")),
                   what="the FTP upload_failed event")
        ftp.close()
        (root / "full.ftp").unlink()
        s.serves("after-full")
        s.srv.stop()
    finally:
        subprocess.run(["umount", "-l", str(root)], check=False)


def test_killed_while_saving_leaves_old_or_new_configuration(binary, run, tmp_path):
    r = run("init", "-root", str(tmp_path / "files"))
    assert r.returncode == 0, r.stderr
    path = tmp_path / "tarnwick.json"

    def passwd(i):
        proc = subprocess.Popen([binary, "passwd", "-config", str(path)], cwd=tmp_path,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        proc.stdin.write(f"new-password-{i}\n".encode())
        proc.stdin.close()
        return proc

    # Aim the kills around the end of a run, where the save happens.
    start = time.monotonic()
    assert passwd(-1).wait(30) == 0
    whole = time.monotonic() - start
    rng = random.Random(7)
    seen = set()
    for i in range(40):
        before = path.read_text()
        proc = passwd(i)
        time.sleep(rng.uniform(0.3, 1.2) * whole)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        after = path.read_text()
        cfg = json.loads(after)  # never a mixture: always a whole file
        old = json.loads(before)
        cfg["admin"].pop("password_hash")
        old["admin"].pop("password_hash")
        assert cfg == old
        seen.add("new" if after != before else "old")
    leftovers = [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    assert all(n.endswith(".tmp") for n in leftovers), leftovers
    assert seen == {"old", "new"}, seen


HOSTILE_NAMES = [
    b"line\nfeed", b"carriage\rreturn", b"fake\r\n226 Transfer complete", b"tab\tand\x01ctl",
    b"esc\x1b[31mred", b"bad utf-8 \xff\xfe\xc3(", b"quote\" and %s{}", b"250 looks like a reply",
    b"n" * 255, b"\xe2\x80\xae right-to-left",
]


def test_hostile_names_keep_replies_and_events_whole(serve):
    s = serve()
    t = ssh(s.sftp_port)
    sftp = RawSftp(t)
    assert sftp.status(14, sstr(b"dir") + struct.pack(">I", 0)) == 0
    for name in HOSTILE_NAMES:
        assert sftp.put(b"dir/" + name, b"x") == 0, name
    assert sorted(sftp.listdir(b"dir")) == sorted(HOSTILE_NAMES)
    t.close()

    ftp = Ftp(s.ftp_port)  # every reply below is checked for its framing
    assert ftp.login()[0] == 230
    assert ftp.cmd("CWD dir")[0] == 250
    listing, code = ftp.transfer("LIST")
    assert code == 226
    nlst, code = ftp.transfer("NLST")
    assert code == 226
    mlsd, code = ftp.transfer("MLSD")
    assert code == 226
    code, lines = ftp.cmd("STAT .")
    assert code in (211, 212, 213), lines
    for name in HOSTILE_NAMES:
        if b"\r" in name or b"\n" in name:
            continue
        arg = name.replace(b"\xff", b"\xff\xff")  # Telnet: a data byte 255 is doubled
        assert ftp.cmd(b"SIZE " + arg)[0] == 213, name
        assert ftp.cmd(b"MDTM " + arg)[0] == 213, name
    # A name with CR or LF can't be named on the control connection.
    assert ftp.cmd(b"DELE line\x00feed")[0] == 501
    assert ftp.cmd(b"MKD new\x1bname")[0] == 257
    ftp.close()
    # Each listing line is one entry. A name with CR or LF can't be shown
    # without forging lines, so listings leave it out.
    showable = [n for n in HOSTILE_NAMES if b"\r" not in n and b"\n" not in n]
    for text in (listing, nlst, mlsd):
        lines = text.split(b"\r\n")
        assert lines.pop() == b"" and len(lines) == len(showable), text
        assert all(b"\r" not in ln and b"\n" not in ln for ln in lines), text
    assert sorted(nlst.split(b"\r\n")[:-1]) == sorted(showable)
    # Events are whole JSON lines whatever the names hold (records() parses each).
    wait_until(lambda: len(s.events("upload")) == len(HOSTILE_NAMES), what="an upload event each")
    s.serves()


def test_ten_thousand_entries_in_one_folder(serve):
    s = serve()
    big = s.root / "many"
    big.mkdir()
    for i in range(10000):
        (big / f"entry-{i:05d}.txt").write_bytes(b"")
    start = time.monotonic()
    t = ssh(s.sftp_port)
    names = RawSftp(t).listdir("many")
    t.close()
    sftp_took = time.monotonic() - start
    assert len(names) == 10000
    start = time.monotonic()
    ftp = Ftp(s.ftp_port)
    ftp.login()
    nlst, code = ftp.transfer("NLST many")
    assert code == 226 and len(nlst.split(b"\r\n")) - 1 == 10000
    mlsd, code = ftp.transfer("MLSD many")
    assert code == 226 and len(mlsd.split(b"\r\n")) - 1 == 10000
    ftp.close()
    print(f"10,000 entries: SFTP {sftp_took:.2f}s, FTP NLST+MLSD {time.monotonic() - start:.2f}s")
    s.serves()


def requests(kind, body, count, first_id=1):
    """`count` SFTP requests of one kind, ready to send in one write."""
    return b"".join(struct.pack(">IBI", 5 + len(body), kind, first_id + i) + body
                    for i in range(count))


@pytest.mark.parametrize("kind", ["read", "realpath"])
def test_sftp_client_sending_past_its_window_is_dropped(serve, kind):
    """Channels whose replies are never read go on sending requests, ignoring
    the window: libssh would keep every byte. The connection is dropped once a
    channel holds more than its window and one packet."""
    s = serve()
    with open(s.root / "big.bin", "wb") as f:
        f.truncate(64 << 20)
    s.serves("warm")
    base = rss_kib(s.pid)
    peak = PeakRss(s.pid)
    t = ssh(s.sftp_port)
    batches = []
    for _ in range(10 if kind == "read" else 1):
        sftp = RawSftp(t)
        if kind == "read":
            h, _ = sftp.open("big.bin", FXF_READ)
            batch = requests(FXP_READ, sstr(h) + struct.pack(">QI", 0, 1 << 18), 700)
        else:
            batch = requests(FXP_REALPATH, sstr("/"), 2000)[:32000]
        batches.append((sftp.ch, batch))
    sent, start = 0, time.monotonic()
    try:
        while t.is_active() and sent < (300 << 20) and time.monotonic() - start < 30:
            for ch, batch in batches:
                send_past_window(ch, batch)
                sent += len(batch)
    except (EOFError, OSError, paramiko.SSHException):
        pass
    wait_until(lambda: not t.is_active(), what="the connection to be dropped")
    t.close()
    grown = peak.stop() - base
    errors = [e["error"] for e in s.events("sftp_protocol_error")]
    print(f"{kind}: sent {sent >> 20} MiB past the window; RSS peak +{grown // 1024} MiB")
    assert any("past what its window allows" in e for e in errors), errors
    assert sent < (64 << 20), sent  # dropped long before
    assert grown < 80 * 1024, grown
    s.serves("after-window-overrun")


def test_sftp_channels_closed_by_the_server_count_until_the_client_closes(serve):
    """The server ends ten channels after a protocol error; the client never
    answers their close and goes on sending on them."""
    s = serve()
    s.serves("warm")
    base = rss_kib(s.pid)
    peak = PeakRss(s.pid)
    t = ssh(s.sftp_port)
    never_acknowledge_close(t)
    chans = []
    for _ in range(10):
        sftp = RawSftp(t)
        sftp.ch.sendall(struct.pack(">I", 0))
        chans.append(sftp.ch)
    wait_until(lambda: len(s.events("sftp_protocol_error")) == 10, what="ten protocol errors")
    # Still ten channels as far as the limit goes.
    with pytest.raises(paramiko.ChannelException):
        t.open_session(timeout=10)
    for _ in range(100):
        for ch in chans:
            send_past_window(ch, b"\0" * 32000)
    time.sleep(1)
    assert t.is_active()
    t.close()
    grown = peak.stop() - base
    print(f"32 MB sent on ten closed channels: RSS peak +{grown // 1024} MiB")
    assert grown < 16 * 1024, grown
    s.serves("after-unacknowledged-closes")


def test_pipelined_opendir_holds_no_copies_of_the_listing(serve):
    s = serve()
    folder = s.root / "many"
    folder.mkdir()
    for i in range(2000):
        (folder / f"an-entry-with-a-longer-name-{i:05d}.txt").write_bytes(b"")
    s.serves("warm")
    base = rss_kib(s.pid)
    peak = PeakRss(s.pid)
    t = ssh(s.sftp_port)
    chans = [RawSftp(t) for _ in range(10)]
    for sftp in chans:
        sftp.ch.sendall(requests(FXP_OPENDIR, sstr("many"), 256))
    handles, refused = [], 0
    for sftp in chans:
        for _ in range(256):
            kind, body = sftp.recv()
            if kind == FXP_HANDLE:
                (n,) = struct.unpack(">I", body[4:8])
                handles.append((sftp, body[8:8 + n]))
            else:
                refused += 1
    for sftp, h in handles:
        sftp.send(FXP_READDIR, sstr(h))
    for sftp, h in handles:
        assert sftp.recv()[0] == FXP_NAME
    grown = peak.stop() - base
    t.close()
    print(f"2,560 OPENDIR: {len(handles)} handles, RSS peak +{grown // 1024} MiB")
    # Open folders take the sign-in's open-file slots.
    assert (len(handles), refused) == (256, 2560 - 256)
    assert grown < 32 * 1024, grown
    s.serves("after-opendir-flood")

"""Atomic uploads with real clients over SFTP (paramiko), FTP and explicit
FTPS (ftplib): a file appears under its name only once its upload ended
cleanly, a broken upload leaves the old file, a resumed upload shows the old
content until it ends, many uploads at once, and a crash during an upload
leaves nothing behind after the next start."""
import ftplib
import hashlib
import json
import os
import signal
import socket
import struct
import threading
import time
import warnings

import paramiko
from paramiko.sftp import CMD_CLOSE
import pytest

from conftest import free_port
from test_ftp_data import FTPS, tls_context

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

pytestmark = pytest.mark.usefixtures("confined")

PARTIAL = ".tarnwick-partial"
PROTOS = ["sftp", "ftp", "ftps"]


def bcrypt(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


def write_config(tmp_path, ports, extra=None, upload_mode="atomic"):
    files = tmp_path / "files"
    (files / "pub").mkdir(parents=True, exist_ok=True)
    cfg = {
        "root": str(files), "data_dir": str(tmp_path / "data"),
        "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]},
                    {"protocol": "ftp", "bind": "127.0.0.1", "port": ports["ftp"]},
                    {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["ftps"],
                     "tls_mode": "explicit"}],
        "users": [{"username": "ann", "password_hash": bcrypt("ann-pw"), "home": "pub",
                   "permissions": ["read", "write", "delete", "list"]}],
        "security": {"max_connections": 0, "max_connections_per_ip": 0,
                     "max_login_failures": 0, "ban_minutes": 0, "upload_mode": upload_mode},
    }
    cfg.update(extra or {})
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    return path, files


def launch(start_server, path, ports):
    srv = start_server("-config", str(path))
    srv.wait_listening(ports["sftp"], ports["ftp"], ports["ftps"])
    return srv


@pytest.fixture
def atomic_server(start_server, tmp_path):
    ports = {p: free_port() for p in PROTOS}
    path, files = write_config(tmp_path, ports)
    srv = launch(start_server, path, ports)
    yield srv, ports, files
    assert srv.stop()[0] == 0


class Upload:
    """One upload under way, sent in parts, over any of the protocols."""

    def __init__(self, proto, port, name, rest=None):
        self.proto = proto
        if proto == "sftp":
            self.transport = paramiko.Transport(("127.0.0.1", port))
            self.transport.connect(username="ann", password="ann-pw")
            self.sftp = paramiko.SFTPClient.from_transport(self.transport)
            self.f = self.sftp.open(name, "r+" if rest is not None else "w")
            if rest is not None:
                self.f.seek(rest)
        else:
            if proto == "ftps":
                self.ftp = FTPS(context=tls_context())
            else:
                self.ftp = ftplib.FTP()
            self.ftp.connect("127.0.0.1", port, timeout=30)
            self.ftp.login("ann", "ann-pw")
            if proto == "ftps":
                self.ftp.prot_p()
            self.ftp.voidcmd("TYPE I")
            self.conn = self.ftp.transfercmd("STOR " + name, rest=rest)

    def send(self, data):
        if self.proto == "sftp":
            self.f.write(data)
            self.f.flush()
        else:
            self.conn.sendall(data)

    def finish(self):
        """Ends the upload cleanly; returns the server's verdict (None: accepted)."""
        try:
            if self.proto == "sftp":
                # paramiko's own close drops the server's answer.
                self.f.flush()
                self.f._closed = True
                try:
                    self.sftp._request(CMD_CLOSE, self.f.handle)
                except IOError as e:
                    return str(e)
                return None
            if self.proto == "ftps":
                self.conn.unwrap()
            self.conn.close()
            try:
                self.ftp.voidresp()
            except ftplib.Error as e:
                return str(e)
            return None
        finally:
            self.quit()

    def cut(self):
        """Ends the upload abruptly: the connection is reset, nothing is closed."""
        if self.proto == "sftp":
            self.transport.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            self.transport.sock.close()
            self.transport.close()
            return
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.close()
        try:
            self.ftp.getresp()
        except (ftplib.Error, OSError, EOFError):
            pass
        self.quit()

    def quit(self):
        if self.proto == "sftp":
            self.sftp.close()
            self.transport.close()
        else:
            try:
                self.ftp.close()
            except OSError:
                pass


def partial_left(files):
    folder = files / PARTIAL
    return sorted(os.listdir(folder)) if folder.exists() else []


def settle():
    # Gives the server time to take what was sent; a file that would appear
    # early has then appeared.
    time.sleep(0.3)


@pytest.mark.parametrize("proto", PROTOS)
def test_an_upload_appears_only_once_it_ends_cleanly(atomic_server, proto):
    srv, ports, files = atomic_server
    home = files / "pub"
    (home / "old.bin").write_bytes(b"old content")
    for name, before in (("new.bin", None), ("old.bin", b"old content")):
        names = sorted(os.listdir(home))
        up = Upload(proto, ports[proto], name)
        up.send(os.urandom(100_000))
        settle()
        # Others see the old file or nothing, and no other name.
        if before is None:
            assert not (home / name).exists()
        else:
            assert (home / name).read_bytes() == before
        assert sorted(os.listdir(home)) == names
        tail = os.urandom(50_000)
        up.send(tail)
        assert up.finish() is None
        assert (home / name).stat().st_size == 150_000
        assert (home / name).read_bytes().endswith(tail)
    assert partial_left(files) == []
    # The log reaches us on its own thread, maybe after the client's answer.
    srv.wait_for(lambda line: '"msg":"upload"' in line and "old.bin" in line)
    uploads = [r for r in srv.records() if r.get("msg") == "upload"]
    assert [u["path"].lstrip("/") for u in uploads] == ["new.bin", "old.bin"]


@pytest.mark.parametrize("proto", PROTOS)
def test_a_broken_upload_publishes_nothing_and_keeps_the_old_file(atomic_server, proto):
    srv, ports, files = atomic_server
    home = files / "pub"
    (home / "keep.bin").write_bytes(b"keep me")
    for name in ("keep.bin", "never.bin"):
        up = Upload(proto, ports[proto], name)
        up.send(os.urandom(200_000))
        settle()
        up.cut()
        srv.wait_for(lambda line, n=name: "upload_failed" in line and n in line)
    assert (home / "keep.bin").read_bytes() == b"keep me"
    assert not (home / "never.bin").exists()
    assert partial_left(files) == []
    assert not [r for r in srv.records() if r.get("msg") == "upload"]


@pytest.mark.parametrize("proto", ["sftp", "ftp"])
def test_a_resumed_upload_shows_the_old_content_until_it_ends(atomic_server, proto):
    srv, ports, files = atomic_server
    home = files / "pub"
    head = os.urandom(64 * 1024)
    (home / "big.bin").write_bytes(head)
    up = Upload(proto, ports[proto], "big.bin", rest=len(head))
    tail = os.urandom(64 * 1024)
    up.send(tail)
    settle()
    assert (home / "big.bin").read_bytes() == head
    assert up.finish() is None
    assert (home / "big.bin").read_bytes() == head + tail


def test_fifty_uploads_at_once(atomic_server):
    srv, ports, files = atomic_server
    home = files / "pub"
    results, lock = {}, threading.Lock()

    def one(i):
        proto = PROTOS[i % 3]
        data = os.urandom(20_000 + i)
        try:
            up = Upload(proto, ports[proto], f"f{i}.bin")
            up.send(data)
            verdict = up.finish()
        except Exception as e:  # reported below with the others
            verdict = repr(e)
        with lock:
            results[i] = (verdict, hashlib.sha256(data).hexdigest())

    threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert len(results) == 50
    for i, (verdict, digest) in results.items():
        assert verdict is None, (i, verdict)
        assert hashlib.sha256((home / f"f{i}.bin").read_bytes()).hexdigest() == digest
    assert partial_left(files) == []


def test_a_crash_during_an_upload_leaves_nothing_after_the_next_start(start_server, tmp_path):
    ports = {p: free_port() for p in PROTOS}
    path, files = write_config(tmp_path, ports)
    home = files / "pub"
    (home / "keep.bin").write_bytes(b"keep me")
    srv = launch(start_server, path, ports)
    ups = [Upload("sftp", ports["sftp"], "keep.bin"), Upload("ftp", ports["ftp"], "gone.bin")]
    for up in ups:
        up.send(os.urandom(100_000))
    settle()
    srv.stop(signal.SIGKILL)
    for up in ups:
        try:
            up.quit()
        except Exception:
            pass
    srv = launch(start_server, path, ports)
    assert partial_left(files) == []
    assert (home / "keep.bin").read_bytes() == b"keep me"
    assert not (home / "gone.bin").exists()
    assert srv.stop()[0] == 0


def test_direct_mode_writes_in_place(start_server, tmp_path):
    ports = {p: free_port() for p in PROTOS}
    path, files = write_config(tmp_path, ports, upload_mode="direct")
    srv = launch(start_server, path, ports)
    up = Upload("ftp", ports["ftp"], "in-place.bin")
    up.send(b"x" * 10_000)
    settle()
    assert (files / "pub" / "in-place.bin").exists()
    assert up.finish() is None
    assert not (files / PARTIAL).exists()
    assert srv.stop()[0] == 0


def test_a_web_upload_is_published_at_its_end_and_a_refused_one_answers_422(start_server,
                                                                            tmp_path):
    from test_web import Web
    script = tmp_path / "scanner.py"
    script.write_text("#!/usr/bin/python3\nimport sys\n"
                      "if b'BAD' in open(sys.argv[1], 'rb').read(): print('Found.Bad'); sys.exit(1)\n")
    script.chmod(0o755)
    port = free_port()
    path, files = write_config(tmp_path, {p: free_port() for p in PROTOS}, extra={
        "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": port}],
        "scan": {"command": [str(script), "{path}"]}})
    home = files / "pub"
    (home / "old.bin").write_bytes(b"old")
    srv = start_server("-config", str(path))
    srv.wait_for(lambda line: f':{port}"' in line)
    b = Web(port)
    assert b.signin("ann", "ann-pw")[0] == 200
    # Random bytes hold the scanner's marker about once in 55 runs: take it out.
    data = os.urandom(300_000).replace(b"BAD", b"bad")
    for name, before in (("new.bin", None), ("old.bin", b"old")):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall((f"PUT /api/file?path=/{name} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Cookie: tarnwick_web={b.cookies['tarnwick_web']}\r\n"
                   f"Content-Length: {len(data)}\r\n\r\n").encode() + data[:100_000])
        settle()
        if before is None:
            assert not (home / name).exists()
        else:
            assert (home / name).read_bytes() == before
        s.sendall(data[100_000:])
        answer = s.recv(4096).decode()
        s.close()
        assert answer.startswith("HTTP/1.1 20"), answer
        assert (home / name).read_bytes() == data
    # A refused upload: no file under its name, the old one kept, the verdict told.
    for name in ("bad.txt", "old.bin"):
        st, _, body = b.call("PUT", f"/api/file?path=/{name}", b"so BAD")
        assert st == 422 and "upload rejected: infected (Found.Bad)" in body["error"], (st, body)
    assert not (home / "bad.txt").exists()
    assert (home / "old.bin").read_bytes() == data
    assert partial_left(files) == []
    assert srv.stop()[0] == 0

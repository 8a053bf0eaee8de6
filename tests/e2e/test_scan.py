"""The scan before publish with a real clamd (Debian's clamav-daemon, started
here on a private socket and port with a signature file made here: an MD5
signature of the EICAR test file made with sigtool, and a body signature of a
marker), and with a scan command: over SFTP, FTP and FTPS an infected upload is
refused and never appears, a clean one appears after its close, a stopped
scanner refuses (or publishes with on_error "publish"), refused files go to
quarantine, and 50 scanned uploads at once."""
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

from conftest import free_port
from test_publish import PROTOS, Upload, launch, partial_left, settle, write_config

pytestmark = [pytest.mark.usefixtures("confined"),
              pytest.mark.skipif(shutil.which("clamd") is None or shutil.which("sigtool") is None,
                                 reason="clamav-daemon and clamav are not installed")]

EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
MARKER = b"VZ-TEST-VIRUS-MARKER"


class Clamd:
    def __init__(self, base):
        self.base = base
        db = base / "db"
        db.mkdir(parents=True)
        (base / "eicar.txt").write_bytes(EICAR)
        md5 = subprocess.run(["sigtool", "--md5", str(base / "eicar.txt")], capture_output=True,
                             text=True, check=True).stdout.strip()
        (db / "test.hdb").write_text(md5.rsplit(":", 1)[0] + ":Test.EICAR\n")
        (db / "test.ndb").write_text("Test.Marker:0:*:" + MARKER.hex() + "\n")
        self.socket = base / "clamd.sock"
        self.port = free_port()
        conf = base / "clamd.conf"
        conf.write_text(f"LocalSocket {self.socket}\nTCPSocket {self.port}\nTCPAddr 127.0.0.1\n"
                        f"DatabaseDirectory {db}\nForeground yes\nLogFile {base}/clamd.log\n"
                        "StreamMaxLength 200M\nMaxFileSize 200M\nMaxScanSize 200M\n")
        self.proc = subprocess.Popen(["clamd", f"--config-file={conf}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.socket.exists():
            assert self.proc.poll() is None, (base / "clamd.log").read_text()
            assert time.monotonic() < deadline, "clamd did not start"
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)


@pytest.fixture(scope="module")
def clamd(tmp_path_factory):
    c = Clamd(tmp_path_factory.mktemp("clamd"))
    yield c
    c.stop()


def scan_server(start_server, tmp_path, scan):
    ports = {p: free_port() for p in PROTOS}
    path, files = write_config(tmp_path, ports, extra={"scan": scan})
    return launch(start_server, path, ports), ports, files


def events(srv, name):
    return [r for r in srv.records() if r.get("msg") == name]


@pytest.mark.parametrize("address", ["unix", "tcp"])
def test_an_infected_upload_is_refused_and_never_appears(start_server, tmp_path, clamd, address):
    where = f"unix:{clamd.socket}" if address == "unix" else f"tcp:127.0.0.1:{clamd.port}"
    srv, ports, files = scan_server(start_server, tmp_path, {"clamd": where, "quarantine": True})
    home = files / "pub"
    (home / "report.txt").write_bytes(b"the old report")
    for proto in PROTOS:
        for name, content, sig in (("eicar.com", EICAR, "Test.EICAR"),
                                   ("report.txt", b"a" * 300_000 + MARKER + b"b" * 1000,
                                    "Test.Marker")):
            up = Upload(proto, ports[proto], name)
            up.send(content[:1000])
            settle()
            before = (home / name).read_bytes() if (home / name).exists() else None
            up.send(content[1000:])
            verdict = up.finish()
            assert verdict is not None, (proto, name)
            if proto == "sftp":
                assert "upload rejected: infected" in verdict and sig in verdict, verdict
            else:
                assert verdict.startswith("550 ") and "upload rejected: infected" in verdict
            after = (home / name).read_bytes() if (home / name).exists() else None
            assert before == after and after in (None, b"the old report"), (proto, name)
        # A clean upload appears once it is closed.
        up = Upload(proto, ports[proto], "clean.txt")
        up.send(b"nothing to see " * 1000)
        settle()
        assert not (home / "clean.txt").exists()
        assert up.finish() is None
        assert (home / "clean.txt").read_bytes() == b"nothing to see " * 1000
        (home / "clean.txt").unlink()
    rejected = events(srv, "upload_rejected")
    assert len(rejected) == 6
    assert {r["proto"] for r in rejected} == set(PROTOS)
    assert all(r["reason"] == "infected" for r in rejected)
    assert {r["signature"].split(".UNOFFICIAL")[0] for r in rejected} == {"Test.EICAR",
                                                                          "Test.Marker"}
    assert not [r for r in events(srv, "upload") if "eicar" in r["path"] or "report" in r["path"]]
    quarantine = tmp_path / "data" / "quarantine"
    kept = sorted(p.name for p in quarantine.iterdir())
    assert len(kept) == 6 and all(k.endswith(("eicar.com", "report.txt")) for k in kept)
    assert partial_left(files) == []
    assert srv.stop()[0] == 0


@pytest.mark.parametrize("on_error", ["reject", "publish"])
def test_a_stopped_scanner(start_server, tmp_path, on_error):
    srv, ports, files = scan_server(start_server, tmp_path,
                                    {"clamd": f"unix:{tmp_path}/no-clamd.sock",
                                     "on_error": on_error})
    home = files / "pub"
    for proto in PROTOS:
        up = Upload(proto, ports[proto], f"{proto}.bin")
        up.send(b"data" * 1000)
        verdict = up.finish()
        if on_error == "publish":
            assert verdict is None
            assert (home / f"{proto}.bin").exists()
        else:
            assert verdict is not None and "upload rejected: scan failed" in verdict, verdict
            assert "no-clamd.sock" in verdict
            assert not (home / f"{proto}.bin").exists()
    assert len(events(srv, "upload_rejected")) == (3 if on_error == "reject" else 0)
    assert srv.stop()[0] == 0


def test_a_scan_command_and_the_size_bound(start_server, tmp_path):
    script = tmp_path / "scanner.py"
    script.write_text("#!/usr/bin/python3\nimport sys\n"
                      "data = open(sys.argv[2], 'rb').read()\n"
                      "if sys.argv[1] != '--check': sys.exit(7)\n"
                      "if b'BAD' in data: print('Found.Bad'); sys.exit(1)\n"
                      "if b'BROKEN' in data: sys.exit(3)\n")
    script.chmod(0o755)
    srv, ports, files = scan_server(start_server, tmp_path,
                                    {"command": [str(script), "--check", "{path}"],
                                     "max_mb": 1, "refuse_unscanned": True})
    home = files / "pub"
    cases = [("ok.txt", b"fine", None), ("bad.txt", b"so BAD", "infected (Found.Bad)"),
             ("broken.txt", b"BROKEN", "scan failed"),
             ("big.bin", b"x" * (1024 * 1024 + 1), "too large to scan")]
    for name, content, why in cases:
        up = Upload("ftp", ports["ftp"], name)
        up.send(content)
        verdict = up.finish()
        if why is None:
            assert verdict is None and (home / name).read_bytes() == content
        else:
            assert verdict is not None and why in verdict, (name, verdict)
            assert not (home / name).exists()
    assert srv.stop()[0] == 0


def test_fifty_scanned_uploads_at_once(start_server, tmp_path, clamd):
    srv, ports, files = scan_server(start_server, tmp_path, {"clamd": f"unix:{clamd.socket}"})
    home = files / "pub"
    results, lock = {}, threading.Lock()

    def one(i):
        proto = PROTOS[i % 3]
        bad = i % 5 == 0
        data = (EICAR if bad else os.urandom(30_000))
        try:
            up = Upload(proto, ports[proto], f"f{i}.bin")
            up.send(data)
            verdict = up.finish()
        except Exception as e:  # reported below with the others
            verdict = repr(e)
        with lock:
            results[i] = (bad, verdict, data)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert len(results) == 50
    for i, (bad, verdict, data) in results.items():
        if bad:
            assert verdict is not None and "infected" in verdict, (i, verdict)
            assert not (home / f"f{i}.bin").exists()
        else:
            assert verdict is None, (i, verdict)
            assert (home / f"f{i}.bin").read_bytes() == data
    assert len(events(srv, "upload_rejected")) == 10
    assert partial_left(files) == []
    assert srv.stop()[0] == 0


def test_a_slow_scan_holds_only_its_own_close(start_server, tmp_path):
    """While one SFTP channel waits for its close, the connection's other
    channel is served and keepalives go on; FTP answers after the scan."""
    script = tmp_path / "slow.py"
    script.write_text("#!/usr/bin/python3\nimport time\ntime.sleep(2)\n")
    script.chmod(0o755)
    srv, ports, files = scan_server(start_server, tmp_path, {"command": [str(script), "{path}"]})
    up = Upload("sftp", ports["sftp"], "slow.bin")
    up.send(b"z" * 10_000)
    other = up.transport.open_sftp_client()
    verdict = {}
    closer = threading.Thread(target=lambda: verdict.setdefault("v", up.finish()))
    t0 = time.monotonic()
    closer.start()
    time.sleep(0.3)
    assert "slow.bin" not in other.listdir("/")
    assert time.monotonic() - t0 < 1.5  # answered while the scan runs
    up.transport.send_ignore()
    closer.join(30)
    assert time.monotonic() - t0 >= 2
    assert verdict["v"] is None
    assert (files / "pub" / "slow.bin").exists()

    ftp_up = Upload("ftp", ports["ftp"], "slow-ftp.bin")
    ftp_up.send(b"y" * 10_000)
    t0 = time.monotonic()
    assert ftp_up.finish() is None
    assert time.monotonic() - t0 >= 2
    assert srv.stop()[0] == 0


def test_a_scan_section_added_while_running(start_server, tmp_path, clamd):
    """A scan section saved through the administration page applies to the
    next sign-ins without a restart; the dashboard counts the refusals."""
    from test_admin_api import MAIN_PASSWORD, Client
    from test_publish import bcrypt
    ports = {p: free_port() for p in PROTOS}
    admin_port = free_port()
    path, files = write_config(tmp_path, ports, extra={
        "admin": {"bind": "127.0.0.1", "port": admin_port,
                  "password_hash": bcrypt(MAIN_PASSWORD)}})
    srv = launch(start_server, path, ports)
    srv.wait_event("admin_listening")
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)
    before = Upload("sftp", ports["sftp"], "before.com")  # signed in before the change
    code, headers, view = api.call("GET", "/api/config")
    assert code == 200, view
    view["scan"] = {"clamd": f"unix:{clamd.socket}"}
    code, _, body = api.call("PUT", "/api/config", view, {"If-Match": headers["etag"]})
    assert code == 200, body
    after = Upload("ftp", ports["ftp"], "after.com")
    after.send(EICAR)
    assert "upload rejected: infected" in after.finish()
    before.send(EICAR)
    assert before.finish() is None  # its file system keeps what it had
    assert (files / "pub" / "before.com").exists()
    assert not (files / "pub" / "after.com").exists()
    stats = api.call("GET", "/api/dashboard")[2]["stats"]
    assert stats["rejected"] == 1 and stats["uploads"] == 1, stats
    assert srv.stop()[0] == 0


def test_a_scanner_that_never_answers_is_given_up_at_the_time_limit(start_server, tmp_path):
    import socket
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(16)  # accepts into the backlog and never reads or answers
    try:
        srv, ports, files = scan_server(start_server, tmp_path, {
            "clamd": f"tcp:127.0.0.1:{mute.getsockname()[1]}", "timeout_seconds": 1})
        up = Upload("sftp", ports["sftp"], "wait.bin")
        up.send(b"w" * 1000)
        t0 = time.monotonic()
        verdict = up.finish()
        assert 0.9 < time.monotonic() - t0 < 10
        assert verdict is not None and "scan failed" in verdict and "timed out" in verdict, verdict
        assert not (files / "pub" / "wait.bin").exists()
        assert srv.stop()[0] == 0
    finally:
        mute.close()

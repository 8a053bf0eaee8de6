"""Settings changed through the administration page while clients transfer: the
changes take effect, and transfers that the change does not concern go on."""
import ftplib
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import warnings

from test_admin_api import MAIN_PASSWORD, Client, wait_until
from test_run import SSH_OPTIONS, key_user  # noqa: F401 (fixture)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

BOB_PASSWORD = "bob-password"
SIZE = 24 << 20
# Client-side rates keep each transfer running for about four seconds.
SFTP_KBIT = str(SIZE * 8 // 1024 // 4)
CURL_RATE = str(SIZE // 4)


def distinct_ports(*names):
    """Loopback ports nothing listens on, one per name, no two alike."""
    held = []
    try:
        for _ in names:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            held.append(s)
        return {n: s.getsockname()[1] for n, s in zip(names, held)}
    finally:
        for s in held:
            s.close()


def bcrypt(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


def start_with_page(start_server, tmp_path, cfg, admin_port):
    """Writes cfg with an administration page on admin_port, starts it and
    signs in as the main administrator; the server and the page's client."""
    cfg["admin"] = {"bind": "127.0.0.1", "port": admin_port,
                    "password_hash": bcrypt(MAIN_PASSWORD)}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    path.chmod(0o600)
    srv = start_server("-config", str(path))
    srv.wait_event("admin_listening")
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)
    return srv, api


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_transfers_survive_account_security_hook_and_server_changes(
        confined, start_server, tmp_path, key_user):
    key, alice = key_user
    files = tmp_path / "files"
    (files / "bob").mkdir(parents=True)
    download = os.urandom(SIZE)
    (files / "bob" / "down.bin").write_bytes(download)
    for i in range(200):
        (files / "bob" / f"entry-{i:03}.txt").write_text("x")
    upload = os.urandom(SIZE)
    (tmp_path / "up.bin").write_bytes(upload)

    ports = distinct_ports("sftp", "ftp", "ftps", "admin", "sftp2")
    bob = {"username": "bob", "password_hash": bcrypt(BOB_PASSWORD), "home": "bob",
           "permissions": ["read", "list"]}
    carol = {"username": "carol", "password_hash": bcrypt("carol-pw"), "home": "bob",
             "permissions": ["read", "write", "list"]}
    cfg = {"root": str(files), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]},
                       {"protocol": "ftp", "bind": "127.0.0.1", "port": ports["ftp"]},
                       {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["ftps"],
                        "tls_mode": "explicit"}],
           "users": [alice, bob, carol]}
    srv, api = start_with_page(start_server, tmp_path, cfg, ports["admin"])
    srv.wait_listening(ports["sftp"], ports["ftp"], ports["ftps"])

    up = subprocess.Popen(
        ["sftp", "-b", "-", "-l", SFTP_KBIT, "-P", str(ports["sftp"]), "-i", str(key),
         *SSH_OPTIONS, "alice@127.0.0.1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    up.stdin.write(b"put up.bin\n")
    up.stdin.close()
    down = subprocess.Popen(
        ["curl", "-sS", "--ssl-reqd", "-k", "--limit-rate", CURL_RATE,
         "--user", f"bob:{BOB_PASSWORD}", "-o", str(tmp_path / "down.bin"),
         f"ftp://127.0.0.1:{ports['ftps']}/down.bin"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    # A plain FTP session lists its folder over and over meanwhile.
    listings, errors, done = [], [], threading.Event()

    def lister():
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
            ftp.login("bob", BOB_PASSWORD)
            while not done.is_set():
                listings.append(len(ftp.nlst()))
            ftp.quit()
        except Exception as e:  # reported below
            errors.append(repr(e))

    t = threading.Thread(target=lister)
    t.start()
    try:
        def transfers_started():
            sessions = api.call("GET", "/api/dashboard")[2]["sessions"]
            return len({s["user"] for s in sessions}) >= 2 and len(listings) > 2
        wait_until(transfers_started)

        def change(edit):
            code, headers, view = api.call("GET", "/api/config")
            assert code == 200
            edit(view)
            code, _, body = api.call("PUT", "/api/config", view, {"If-Match": headers["etag"]})
            assert code == 200, body
            return body

        change(lambda v: v["users"].append(
            {"username": "dave", "password": "dave-password", "home": "bob",
             "permissions": ["read", "list"]}))
        change(lambda v: v["users"][2].update(permissions=["read", "list"]))
        def security_and_hook(v):
            v["security"]["max_connections"] = 150
            v["hooks"] = [{"url": "http://127.0.0.1:9/hook", "events": ["upload"]}]
        change(security_and_hook)
        change(lambda v: v["servers"].append(
            {"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp2"]}))
        status = api.call("GET", "/api/status")[2]
        assert [s["running"] for s in status["servers"]] == [True] * 4, status
        # Still mid-transfer: the changes really happened under them.
        assert up.poll() is None and down.poll() is None

        assert up.wait(60) == 0, up.stderr.read()
        assert down.wait(60) == 0, down.stderr.read()
    finally:
        done.set()
        t.join(30)
        for p in (up, down):
            if p.poll() is None:
                p.kill()
    assert errors == []
    assert listings and all(n == 201 for n in listings)
    assert sha((files / "alice" / "up.bin").read_bytes()) == sha(upload)
    assert sha((tmp_path / "down.bin").read_bytes()) == sha(download)

    # The new account and the new entry work at once.
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
    ftp.login("dave", "dave-password")
    ftp.quit()
    with socket.create_connection(("127.0.0.1", ports["sftp2"]), timeout=5) as c:
        assert c.recv(64).startswith(b"SSH-2.0-")
    events = [r.get("msg") for r in srv.records()]
    assert "stopped" not in events
    assert events.count("upload") == 1 and events.count("download") == 1
    assert srv.stop()[0] == 0


def test_a_taken_port_fails_its_entry_alone_and_a_save_brings_it_up(start_server, tmp_path):
    ports = distinct_ports("sftp", "admin", "busy")
    busy = ports["busy"]
    taken = socket.socket()
    taken.bind(("127.0.0.1", busy))
    taken.listen()
    (tmp_path / "files").mkdir()
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]},
                       {"protocol": "ftp", "bind": "127.0.0.1", "port": busy}]}
    srv, api = start_with_page(start_server, tmp_path, cfg, ports["admin"])
    srv.wait_listening(ports["sftp"])
    status = api.call("GET", "/api/status")[2]
    assert status["running"] is True
    assert status["servers"][0]["running"] is True
    ftp_state = status["servers"][1]
    assert ftp_state["running"] is False and "in use" in ftp_state["error"], ftp_state
    assert "in use" in status["error"]

    # An SFTP connection stays open across the save that brings FTP up.
    held = socket.create_connection(("127.0.0.1", ports["sftp"]), timeout=5)
    assert held.recv(64).startswith(b"SSH-2.0-")
    taken.close()
    code, headers, view = api.call("GET", "/api/config")
    view["security"]["max_connections"] = 120
    code, _, body = api.call("PUT", "/api/config", view, {"If-Match": headers["etag"]})
    assert code == 200, body
    wait_until(lambda: api.call("GET", "/api/status")[2]["servers"][1]["running"])
    status = api.call("GET", "/api/status")[2]
    assert "error" not in status and "error" not in status["servers"][1]
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", busy, timeout=10)
    assert ftp.getwelcome().startswith("220")
    ftp.close()
    held.sendall(b"SSH-2.0-probe\r\n")
    held.settimeout(5)
    assert held.recv(4096)  # the server still talks on the old connection
    held.close()
    assert "stopped" not in [r.get("msg") for r in srv.records()]
    assert srv.stop()[0] == 0


def test_disabled_and_expired_accounts_are_refused_and_their_sessions_end(
        confined, start_server, tmp_path):
    import paramiko

    (tmp_path / "files" / "bob").mkdir(parents=True)
    ports = distinct_ports("sftp", "ftp", "admin")
    bob = {"username": "bob", "password_hash": bcrypt(BOB_PASSWORD), "home": "bob",
           "permissions": ["read", "list"]}
    off = {"username": "off", "password_hash": bcrypt("off-pw"), "home": "bob",
           "permissions": ["read", "list"], "disabled": True}
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]},
                       {"protocol": "ftp", "bind": "127.0.0.1", "port": ports["ftp"]}],
           "users": [bob, off]}
    srv, api = start_with_page(start_server, tmp_path, cfg, ports["admin"])
    srv.wait_listening(ports["sftp"], ports["ftp"])

    def sftp_refused(user, password):
        t = paramiko.Transport(("127.0.0.1", ports["sftp"]))
        try:
            t.connect(username=user, password=password)
            return False
        except paramiko.AuthenticationException:
            return True
        finally:
            t.close()

    def ftp_reply(user, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ports["ftp"], timeout=10)
        try:
            return ftp.login(user, password)
        except ftplib.error_perm as e:
            return str(e)
        finally:
            ftp.close()

    assert sftp_refused("off", "off-pw")
    assert ftp_reply("off", "off-pw") == "530 this account is disabled"
    # A wrong password for it is still just a wrong password.
    assert ftp_reply("off", "wrong") == "530 invalid username or password"

    # Bob's running FTP session ends when his account is disabled.
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", ports["ftp"], timeout=10)
    ftp.login("bob", BOB_PASSWORD)
    assert ftp.nlst() == []

    def change(edit):
        code, headers, view = api.call("GET", "/api/config")
        assert code == 200
        edit(view)
        code, _, body = api.call("PUT", "/api/config", view, {"If-Match": headers["etag"]})
        assert code == 200, body
        return view

    view = change(lambda v: v["users"][0].update(disabled=True))
    assert view["users"][0]["disabled"] is True
    forced = srv.wait_event("disconnect_forced")
    assert (forced["user"], forced["reason"]) == ("bob", "the account was disabled")
    try:
        ftp.nlst()
        assert False, "the session went on"
    except (EOFError, OSError, ftplib.Error):
        pass
    ftp.close()
    assert sftp_refused("bob", BOB_PASSWORD)

    # Enabled again with an expiry time that has passed: refused as expired.
    code, _, body = api.call("GET", "/api/config")
    body["users"][0].update(disabled=False, expires="2027-01-0X")
    code, _, err = api.call("PUT", "/api/config", body)
    assert code == 400 and "users[0].expires" in err["error"], err
    change(lambda v: v["users"][0].update(disabled=False, expires="2001-01-01T00:00:00Z"))
    assert ftp_reply("bob", BOB_PASSWORD) == "530 this account has expired"
    assert sftp_refused("bob", BOB_PASSWORD)
    reasons = [r.get("reason") for r in srv.records() if r.get("msg") == "login_failed"]
    assert "the account is disabled" in reasons and "the account has expired" in reasons
    assert not [r for r in srv.records() if r.get("msg") == "blocked"]
    assert srv.stop()[0] == 0


def test_the_dashboard_shows_a_running_upload(confined, start_server, tmp_path, key_user):
    key, alice = key_user
    size = 4 << 20
    (tmp_path / "up.bin").write_bytes(os.urandom(size))
    ports = distinct_ports("sftp", "admin")
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]}],
           "users": [alice]}
    srv, api = start_with_page(start_server, tmp_path, cfg, ports["admin"])
    srv.wait_listening(ports["sftp"])
    # About four seconds at 8 Mbit/s.
    up = subprocess.Popen(
        ["sftp", "-b", "-", "-l", "8192", "-P", str(ports["sftp"]), "-i", str(key),
         *SSH_OPTIONS, "alice@127.0.0.1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    up.stdin.write(b"put up.bin\n")
    up.stdin.close()
    try:
        seen = []

        def transfer_under_way():
            for s in api.call("GET", "/api/dashboard")[2]["sessions"]:
                t = s.get("transfer")
                if t and t["bytes"] > 0 and t["bytes_per_second"] > 0:
                    seen.append(t)
                    return len(seen) >= 2
            return False
        wait_until(transfer_under_way)
        t = seen[-1]
        assert t["path"].endswith("up.bin") and t["direction"] == "upload", t
        assert 0 < t["bytes"] < size and "size" not in t
        # Client-side limit: the speed shown is of that order, not of the disk.
        assert t["bytes_per_second"] < 4 * (1 << 20), t
        assert up.wait(60) == 0, up.stderr.read()
    finally:
        if up.poll() is None:
            up.kill()
    sessions = api.call("GET", "/api/dashboard")[2]["sessions"]
    assert all("transfer" not in s for s in sessions)
    assert srv.stop()[0] == 0

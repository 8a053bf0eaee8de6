"""Central configuration between two running programs on loopback: one
serves its accounts over HTTPS with its own certificate, the other pulls them
with that certificate pinned."""
import hashlib
import http.client
import json
import re
import socket
import ssl
import subprocess
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import paramiko

import pytest

ADMIN_PW = "main secret 1"


def distinct_ports(n):
    """n different TCP ports that nothing uses on any IPv4 address right now.
    They are held all at once while they are picked: the kernel readily hands a
    port that was just closed out again, so ports picked one after the other
    can repeat, and the central page binds the wildcard address, which a port
    free on 127.0.0.1 alone need not be."""
    held = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind(("0.0.0.0", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def bcrypt(binary, password):
    r = subprocess.run([binary, "hash"], input=password.encode() + b"\n", capture_output=True,
                       timeout=30, check=True)
    return r.stdout.decode().strip()


def write(folder, cfg):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "files").mkdir(exist_ok=True)
    cfg = {"root": str(folder / "files"), **cfg}
    path = folder / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    return path


def account(binary, name, password):
    return {"username": name, "password_hash": bcrypt(binary, password),
            "permissions": ["read", "list"]}


def call(port, method, path, tls=False, cookie=None, token=None, body=None):
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ctx)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if cookie:
        headers["Cookie"] = cookie
    if token:
        headers["Authorization"] = "Bearer " + token
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        raw = r.read()
        return r.status, r, (json.loads(raw) if raw else None)
    finally:
        conn.close()


def sign_in(port, tls=False):
    status, r, body = call(port, "POST", "/api/login", tls,
                           body={"username": "", "password": ADMIN_PW, "code": ""})
    assert status == 200, body
    return r.getheader("Set-Cookie").split(";")[0]


def sftp_login(port, user, password):
    """True when the account signs in over SFTP and can list its home."""
    # Accounts taken from the central server restart the file servers.
    for _ in range(50):
        try:
            t = paramiko.Transport(("127.0.0.1", port))
            break
        except paramiko.SSHException:
            time.sleep(0.1)
    try:
        t.connect(username=user, password=password)
        paramiko.SFTPClient.from_transport(t).listdir(".")
        return True
    except paramiko.AuthenticationException:
        return False
    finally:
        t.close()


def pin_of(data_dir):
    pem = (data_dir / "ftps-cert.pem").read_text()
    first = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", pem, re.S)[0]
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(first)).hexdigest()


def test_accounts_follow_the_central_server_with_a_pinned_certificate(
        binary, run, start_server, tmp_path, confined):
    admin_hash = bcrypt(binary, ADMIN_PW)

    ports = iter(distinct_ports(6))
    # The central server: its page on every address, so HTTPS with the
    # certificate of its data folder; clients reach it on 127.0.0.1.
    central_port = next(ports)
    central_cfg = write(tmp_path / "central", {
        "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": next(ports)}],
        "users": [account(binary, "alice", "first password")],
        "admin": {"bind": "0.0.0.0", "port": central_port, "password_hash": admin_hash},
        # It takes nothing from elsewhere, and gives only accounts and security.
        "central": {"disabled": True, "serve_sections": ["users", "security"]},
    })
    r = run("token", "create", "-config", str(central_cfg), "-label", "branches",
            "-scope", "central")
    assert r.returncode == 0, r.stderr
    token = re.search(r"\n\n(qlt_[0-9a-f]{64})\n\n", r.stdout.decode())[1]
    central = start_server("-config", str(central_cfg))
    central.wait_event("admin_listening")
    pin = pin_of(tmp_path / "central" / "tarnwick-data")
    cookie = sign_in(central_port, tls=True)
    assert call(central_port, "GET", "/api/central", True, cookie=cookie)[2] == {"fingerprint": pin}
    # The shared settings with their hashes are for a central token only.
    status, _, body = call(central_port, "GET", "/api/central/config", True, cookie=cookie)
    assert (status, body) == (
        403, {"error": "the shared settings are only for a server with a central API token"})
    # A central token gets the sections it names, of those the server shares;
    # naming none (as older branches do) gets all that are shared.
    def shared(query=""):
        status, _, body = call(central_port, "GET", "/api/central/config" + query, True,
                               token=token)
        return status, (sorted(body["sections"]) if status == 200 else body)
    assert shared() == (200, ["security", "users"])
    assert shared("?sections=users") == (200, ["users"])
    assert shared("?sections=users,ldap") == (
        403, {"error": 'this server does not share the section "ldap"'})

    def branch(name, pin):
        sftp_port, admin_port = next(ports), next(ports)
        cfg = write(tmp_path / name, {
            "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port}],
            "users": [account(binary, "local", "local password")],
            "admin": {"bind": "127.0.0.1", "port": admin_port, "password_hash": admin_hash},
            "central": {"url": f"https://127.0.0.1:{central_port}/", "token": token,
                        "cert_sha256": pin, "interval_minutes": 1},
        })
        return cfg, sftp_port, admin_port

    # A branch with a wrong pin takes nothing and says why.
    wrong = pin[:-1] + ("0" if pin[-1] != "0" else "1")
    wrong_cfg, wrong_sftp, wrong_admin = branch("wrong", ":".join(
        wrong[i:i + 2] for i in range(0, 64, 2)))
    before = wrong_cfg.read_bytes()
    wrong_srv = start_server("-config", str(wrong_cfg))
    failed = wrong_srv.wait_event("central_failed")
    message = "the central server's certificate is not the one pinned in cert_sha256"
    assert failed["error"] == message
    wrong_srv.wait_event("admin_listening")
    wrong_cookie = sign_in(wrong_admin)
    status, _, body = call(wrong_admin, "POST", "/api/central/sync", cookie=wrong_cookie, body={})
    assert (status, body) == (502, {"error": message})
    status, _, st = call(wrong_admin, "GET", "/api/status", cookie=wrong_cookie)
    assert st["central"]["error"] == message and "synced" not in st["central"]
    assert wrong_cfg.read_bytes() == before
    assert not sftp_login(wrong_sftp, "alice", "first password")
    audit = (tmp_path / "wrong" / "tarnwick-data" / "audit.jsonl").read_text()
    assert '"central_sync_requested"' in audit

    # A branch with the right pin takes the accounts at once.
    cfg, sftp_port, admin_port = branch("branch", pin)
    srv = start_server("-config", str(cfg))
    applied = srv.wait_event("central_applied")
    srv.wait_event("admin_listening")
    assert applied["sections"] == "users,security"
    saved = json.loads(cfg.read_text())
    assert [u["username"] for u in saved["users"]] == ["alice"]
    assert saved["central"]["token"] == token
    assert sftp_login(sftp_port, "alice", "first password")
    assert not sftp_login(sftp_port, "local", "local password")
    # A pull on demand answers the status; nothing changed, so nothing is applied.
    status, _, st = call(admin_port, "POST", "/api/central/sync", cookie=sign_in(admin_port),
                         body={})
    assert status == 200, st
    assert st["central"]["url"] == f"https://127.0.0.1:{central_port}/"
    assert st["central"]["sections"] == ["users", "security"]
    assert st["central"]["interval_minutes"] == 1 and "error" not in st["central"]
    assert st["central"]["changed"] <= st["central"]["synced"]

    # An account changed on the central server arrives within one interval.
    changed_at = time.monotonic()
    c = json.loads(central_cfg.read_text())
    c["users"][0] = account(binary, "alice", "second password")
    central_cfg.write_text(json.dumps(c, indent=2) + "\n")
    def applied_count():
        return len([rec for rec in srv.records() if rec["msg"] == "central_applied"])
    while applied_count() < 2:
        assert time.monotonic() - changed_at < 70, "the change did not arrive within one interval"
        time.sleep(0.5)
    assert sftp_login(sftp_port, "alice", "second password")
    assert not sftp_login(sftp_port, "alice", "first password")
    trail = [json.loads(l) for l in
             (tmp_path / "branch" / "tarnwick-data" / "audit.jsonl").read_text().splitlines()]
    last = trail[-1]
    assert (last["actor"], last["action"], last["target"]) == (
        "central sync", "central_applied", f"https://127.0.0.1:{central_port}/")
    assert "second password" not in json.dumps(trail)

    assert wrong_cfg.read_bytes() == before
    for s in (srv, wrong_srv, central):
        assert s.stop()[0] == 0

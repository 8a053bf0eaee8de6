"""WebDAV at /dav/ of the web entry: the litmus suites for the methods served,
PROPFIND with its properties and its Depth refusal, the rights of each
account, escapes aimed at a decoy folder, and the Basic sign-in that is
remembered between requests but forgotten when the password changes."""
import base64
import http.client
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import free_port
from test_admin_api import MAIN_PASSWORD, Client
from test_web import Web, bcrypt

pytestmark = pytest.mark.usefixtures("confined")


def call(port, method, path, user="ann", password="ann-pw", body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    h = {}
    if user is not None:
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        h["Authorization"] = f"Basic {token}"
    h.update(headers or {})
    try:
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


@pytest.fixture
def dav(start_server, tmp_path):
    port, admin_port = free_port(), free_port()
    root = tmp_path / "files"
    (root / "ann" / "docs").mkdir(parents=True)
    (root / "ann" / "docs" / "a.txt").write_bytes(b"alpha\n")
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "secret.txt").write_bytes(b"decoy secret\n")
    os.symlink(decoy, root / "ann" / "out")
    all_perms = ["read", "write", "delete", "list"]
    users = [("ann", all_perms), ("rita", ["read", "list", "write"]),
             ("lena", ["read", "list"]), ("wade", ["write", "list"])]
    cfg = {
        "root": str(root), "data_dir": str(tmp_path / "data"),
        "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": port}],
        "users": [{"username": u, "password_hash": bcrypt(f"{u}-pw"), "home": "ann",
                   "permissions": p} for u, p in users],
        "security": {"max_connections": 0, "max_connections_per_ip": 0,
                     "max_login_failures": 5, "ban_minutes": 1, "max_upload_mb": 0},
        "admin": {"bind": "127.0.0.1", "port": admin_port, "password_hash": bcrypt(MAIN_PASSWORD)},
    }
    (tmp_path / "c.json").write_text(json.dumps(cfg) + "\n")
    srv = start_server("-config", str(tmp_path / "c.json"))
    srv.wait_for(lambda line: f':{port}"' in line)
    srv.wait_event("admin_listening")
    srv.admin_port = admin_port
    yield srv, port, root / "ann", decoy
    assert srv.stop()[0] == 0


@pytest.mark.skipif(shutil.which("litmus") is None, reason="litmus is not installed")
def test_litmus_basic_and_copymove(dav, tmp_path):
    srv, port, _, _ = dav
    env = dict(os.environ, TESTS="basic copymove", HOME=str(tmp_path))
    out = subprocess.run(["litmus", f"http://127.0.0.1:{port}/dav/", "ann", "ann-pw"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    summaries = re.findall(r"<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed",
                           out.stdout)
    assert [s[0] for s in summaries] == ["basic", "copymove"], out.stdout
    for name, run, passed, failed in summaries:
        assert failed == "0" and run == passed, out.stdout


def test_options_and_propfind(dav):
    srv, port, home, _ = dav
    st, h, _ = call(port, "OPTIONS", "/dav/", user=None)
    assert st == 200 and h["dav"] == "1, 2" and "PROPFIND" in h["allow"]
    assert h["ms-author-via"] == "DAV"
    # No credentials, a wrong password: a Basic challenge.
    st, h, _ = call(port, "PROPFIND", "/dav/", user=None, headers={"Depth": "0"})
    assert st == 401 and h["www-authenticate"].startswith("Basic ")
    assert call(port, "PROPFIND", "/dav/", password="nope", headers={"Depth": "0"})[0] == 401

    st, h, body = call(port, "PROPFIND", "/dav/docs/", headers={"Depth": "1"})
    text = body.decode()
    assert st == 207 and h["content-type"].startswith("application/xml")
    assert "<D:href>/dav/docs/</D:href>" in text and "<D:href>/dav/docs/a.txt</D:href>" in text
    assert "<D:collection/>" in text and "<D:getcontentlength>6</D:getcontentlength>" in text
    assert "quota-available-bytes" in text and "<D:getetag>" in text
    # Depth 0 is the folder alone; a missing Depth means infinity, refused.
    assert "a.txt" not in call(port, "PROPFIND", "/dav/docs/", headers={"Depth": "0"})[2].decode()
    for depth in ({"Depth": "infinity"}, {}):
        st, _, body = call(port, "PROPFIND", "/dav/", headers=depth)
        assert st == 403 and b"propfind-finite-depth" in body

    named = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:" xmlns:z="urn:z"><D:prop>'
             b'<D:getcontentlength/><z:colour/></D:prop></D:propfind>')
    st, _, body = call(port, "PROPFIND", "/dav/docs/a.txt", body=named,
                       headers={"Depth": "0", "Content-Type": "application/xml"})
    text = body.decode()
    assert st == 207 and "<D:getcontentlength>6</D:getcontentlength>" in text
    assert re.search(r"colour[^<]*/></D:prop><D:status>HTTP/1.1 404", text), text
    names = b'<propfind xmlns="DAV:"><propname/></propfind>'
    text = call(port, "PROPFIND", "/dav/docs/a.txt", body=names, headers={"Depth": "0"})[2].decode()
    assert "<D:getetag/>" in text and "<D:getcontentlength/>" in text
    # Entities and DTDs are refused, and so is what is not XML.
    for bad in (b'<!DOCTYPE x [<!ENTITY e "x">]><propfind xmlns="DAV:"><allprop/></propfind>',
                b'<propfind xmlns="DAV:"><prop>&e;</prop></propfind>', b"<propfind"):
        assert call(port, "PROPFIND", "/dav/", body=bad, headers={"Depth": "0"})[0] == 400


def test_rights_of_each_account(dav):
    srv, port, home, _ = dav
    put = lambda user, path, data=b"x": call(port, "PUT", path, user, f"{user}-pw", body=data)[0]
    assert put("ann", "/dav/mine.txt", b"ann's") == 201
    assert put("ann", "/dav/mine.txt", b"ann's again") == 204
    # Write without Delete: new files, never a replaced one.
    assert put("rita", "/dav/rita.txt") == 201
    assert put("rita", "/dav/mine.txt") == 403
    assert call(port, "DELETE", "/dav/mine.txt", "rita", "rita-pw")[0] == 403
    assert call(port, "MOVE", "/dav/rita.txt", "rita", "rita-pw",
                headers={"Destination": "/dav/mine.txt"})[0] == 403
    # Read without Write: no uploads, folders, copies or moves.
    assert put("lena", "/dav/lena.txt") == 403
    assert call(port, "MKCOL", "/dav/lena", "lena", "lena-pw")[0] == 403
    assert call(port, "COPY", "/dav/mine.txt", "lena", "lena-pw",
                headers={"Destination": "/dav/copy.txt"})[0] == 403
    assert call(port, "GET", "/dav/mine.txt", "lena", "lena-pw")[2] == b"ann's again"
    # Write without Read: no downloads.
    assert call(port, "GET", "/dav/mine.txt", "wade", "wade-pw")[0] == 403
    assert (home / "mine.txt").read_bytes() == b"ann's again"
    assert not (home / "lena.txt").exists() and not (home / "copy.txt").exists()
    call(port, "MKCOL", "/dav/made")
    call(port, "MOVE", "/dav/rita.txt", headers={"Destination": "/dav/made/r.txt"})
    call(port, "DELETE", "/dav/made")
    recs = [r for r in srv.records() if r.get("proto") == "webdav"]
    events = {r["msg"] for r in recs}
    assert {"login", "upload", "download", "mkdir", "rename", "delete"} <= events, events


def test_escapes_stay_in_the_home(dav):
    srv, port, home, decoy = dav
    targets = ["/dav/../decoy/secret.txt", "/dav/%2e%2e/%2e%2e/decoy/secret.txt",
               "/dav/%2e%2e%2f%2e%2e%2fdecoy%2fsecret.txt", "/dav/out/secret.txt",
               "/dav/docs/..%2f..%2f..%2fdecoy%2fsecret.txt"]
    for t in targets:
        st, _, body = call(port, "GET", t)
        assert b"decoy secret" not in body, t
        assert call(port, "PUT", t, body=b"owned")[0] >= 400, t
        assert call(port, "DELETE", t)[0] >= 400, t
        assert call(port, "COPY", "/dav/docs/a.txt",
                    headers={"Destination": t, "Overwrite": "T"})[0] >= 400, t
    # Another site's page can't change files with a browser's stored credentials.
    assert call(port, "PUT", "/dav/x.txt", body=b"x",
                headers={"Origin": "https://evil.example"})[0] == 403
    assert not (home / "x.txt").exists()
    # A destination on another host or outside /dav/ is refused.
    assert call(port, "COPY", "/dav/docs/a.txt",
                headers={"Destination": "http://elsewhere.example/dav/b.txt"})[0] == 502
    assert call(port, "COPY", "/dav/docs/a.txt", headers={"Destination": "/api/b.txt"})[0] == 403
    assert call(port, "MOVE", "/dav/docs/a.txt",
                headers={"Destination": "/dav/%2e%2e/decoy/secret.txt"})[0] >= 400
    assert sorted(os.listdir(decoy)) == ["secret.txt"]
    assert (decoy / "secret.txt").read_bytes() == b"decoy secret\n"
    assert (home / "docs" / "a.txt").read_bytes() == b"alpha\n"


def test_a_remembered_password_is_one_sign_in_forgotten_on_change_and_blocked(dav):
    srv, port, _, _ = dav
    for _ in range(20):
        assert call(port, "PROPFIND", "/dav/", "rita", "rita-pw", headers={"Depth": "0"})[0] == 207
    logins = [r for r in srv.records() if r.get("msg") == "login" and r.get("proto") == "webdav"]
    assert len(logins) == 1
    # The client is one session of the registry, which the administrator can end.
    api = Client(srv.admin_port)
    api.login("", MAIN_PASSWORD)
    mine = [s for s in api.call("GET", "/api/dashboard")[2]["sessions"]
            if s["protocol"] == "webdav"]
    assert [s["user"] for s in mine] == ["rita"]
    assert api.call("POST", f"/api/sessions/{mine[0]['id']}/disconnect", {})[0] in (200, 204)
    assert call(port, "PROPFIND", "/dav/", "rita", "rita-pw", headers={"Depth": "0"})[0] == 207
    logins = [r for r in srv.records() if r.get("msg") == "login" and r.get("proto") == "webdav"]
    assert len(logins) == 2
    web = Web(port)
    assert web.signin("rita", "rita-pw")[0] == 200
    st, _, _ = web.call("POST", "/api/password", {"old": "rita-pw", "new": "rita-new-pw"})
    assert st == 200
    assert call(port, "PROPFIND", "/dav/", "rita", "rita-pw", headers={"Depth": "0"})[0] == 401
    assert call(port, "PROPFIND", "/dav/", "rita", "rita-new-pw",
                headers={"Depth": "0"})[0] == 207
    # Wrong passwords block the address, and a remembered password on a
    # connection it already holds is no way around it.
    held = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    auth = {"Authorization": "Basic " + base64.b64encode(b"rita:rita-new-pw").decode(),
            "Depth": "0"}

    def propfind():
        held.request("PROPFIND", "/dav/", headers=auth)
        r = held.getresponse()
        r.read()
        return r.status
    assert propfind() == 207
    for _ in range(5):
        try:
            call(port, "PROPFIND", "/dav/", "lena", "wrong", headers={"Depth": "0"})
        except ConnectionError:
            break
    assert propfind() == 429
    held.close()


@pytest.mark.skipif(shutil.which("rclone") is None, reason="rclone is not installed")
def test_rclone_round_trip(dav, tmp_path):
    srv, port, home, _ = dav
    secret = subprocess.run(["rclone", "obscure", "ann-pw"], capture_output=True, text=True,
                            check=True).stdout.strip()
    env = dict(os.environ, RCLONE_CONFIG_D_TYPE="webdav", RCLONE_CONFIG_D_VENDOR="other",
               RCLONE_CONFIG_D_URL=f"http://127.0.0.1:{port}/dav/", RCLONE_CONFIG_D_USER="ann",
               RCLONE_CONFIG_D_PASS=secret, RCLONE_CONFIG=str(tmp_path / "none.conf"))
    src = tmp_path / "up"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "b.bin").write_bytes(os.urandom(200_000))
    (src / "ä ö.txt").write_bytes(b"umlauts\n")
    rc = lambda *a: subprocess.run(["rclone", *a], env=env, capture_output=True, text=True,
                                   timeout=60)
    out = rc("copy", str(src), "d:up")
    assert out.returncode == 0, out.stderr
    assert (home / "up" / "sub" / "b.bin").read_bytes() == (src / "sub" / "b.bin").read_bytes()
    listed = rc("lsf", "-R", "d:up")
    assert sorted(listed.stdout.splitlines()) == ["sub/", "sub/b.bin", "ä ö.txt"], listed.stdout
    back = tmp_path / "down"
    assert rc("copy", "d:up", str(back)).returncode == 0
    assert (back / "ä ö.txt").read_bytes() == b"umlauts\n"
    assert rc("check", str(src), "d:up").returncode == 0
    # Four rclone runs from one address with one password are one client.
    logins = [r for r in srv.records() if r.get("msg") == "login" and r.get("proto") == "webdav"]
    assert len(logins) == 1

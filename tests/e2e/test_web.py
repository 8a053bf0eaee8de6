"""The web entry with real clients (http.client, curl): sign-in and its
refusals, the file API with ranges, validators and zip files, uploads broken
off and resumed, escapes aimed at a decoy folder, share links for strangers,
and the browser sessions in the administration API."""
import http.client
import io
import json
import os
import socket
import ssl
import subprocess
import time
import urllib.parse
import warnings
import zipfile

import pytest

from conftest import free_port
from test_admin_api import MAIN_PASSWORD, Client

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

pytestmark = pytest.mark.usefixtures("confined")


def bcrypt(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


class Web:
    """One browser: a cookie jar of one cookie per name."""

    def __init__(self, port, tls=False):
        self.port, self.tls = port, tls
        self.cookies = {}

    def conn(self):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def call(self, method, path, body=None, headers=None, raw=False):
        c = self.conn()
        h = {}
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        if self.cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        h.update(headers or {})
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            hdrs = {k.lower(): v for k, v in r.getheaders()}
            for k, v in r.getheaders():
                if k.lower() == "set-cookie":
                    name, _, rest = v.partition("=")
                    value = rest.split(";")[0]
                    if value:
                        self.cookies[name] = value
                    else:
                        self.cookies.pop(name, None)
            if raw or not hdrs.get("content-type", "").startswith("application/json"):
                return r.status, hdrs, data
            return r.status, hdrs, json.loads(data or b"null")
        finally:
            c.close()

    def signin(self, user, password):
        return self.call("POST", "/api/signin", {"user": user, "password": password})


def q(path):
    return urllib.parse.quote(path, safe="/")


@pytest.fixture
def web_server(start_server, tmp_path):
    web_port, admin_port = free_port(), free_port()
    root = tmp_path / "files"
    (root / "ann" / "docs").mkdir(parents=True)
    (root / "ann" / "docs" / "a.txt").write_bytes(b"alpha\n")
    (root / "ann" / "big.bin").write_bytes(os.urandom(300_000))
    (root / "reader").mkdir()
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "secret.txt").write_bytes(b"decoy secret\n")
    os.symlink(decoy, root / "ann" / "out")  # a link that leads outside the home
    perms = ["read", "write", "delete", "list"]
    cfg = {
        "root": str(root), "data_dir": str(tmp_path / "data"),
        "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": web_port}],
        "users": [{"username": "ann", "password_hash": bcrypt("ann-pw"), "home": "ann",
                   "permissions": perms},
                  {"username": "rita", "password_hash": bcrypt("rita-pw"), "home": "ann",
                   "permissions": ["read", "list", "write"]},
                  {"username": "quinn", "password_hash": bcrypt("quinn-pw"), "home": "q",
                   "permissions": perms, "quota_bytes": 64 * 1024}],
        "security": {"max_connections": 0, "max_connections_per_ip": 0,
                     "max_login_failures": 3, "ban_minutes": 1, "max_upload_mb": 0},
        "admin": {"bind": "127.0.0.1", "port": admin_port,
                  "password_hash": bcrypt(MAIN_PASSWORD)},
    }
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    srv = start_server("-config", str(path))
    srv.wait_event("admin_listening")
    srv.wait_for(lambda line: f':{web_port}"' in line)
    yield srv, web_port, admin_port, root, decoy
    assert srv.stop()[0] == 0


def test_sign_in_session_cookie_and_refusals(web_server):
    srv, port, admin_port, root, decoy = web_server
    b = Web(port)
    assert b.call("GET", "/api/me")[0] == 401
    assert b.signin("ann", "wrong")[0] == 401
    st, h, body = b.signin("ann", "ann-pw")
    assert st == 200 and body["user"] == "ann" and body["perms"] == ["read", "write", "delete",
                                                                     "list"]
    cookie = h["set-cookie"]
    for attr in ("tarnwick_web=", "HttpOnly", "SameSite=Strict", "Max-Age=43200", "Path=/"):
        assert attr in cookie
    assert "Secure" not in cookie  # plain HTTP on loopback
    assert b.call("GET", "/api/me")[2]["user"] == "ann"
    # A request that changes something from another site, or a JSON route
    # with another body type, is refused before it is served.
    assert b.call("POST", "/api/mkdir?path=/x", headers={"Sec-Fetch-Site": "cross-site"})[0] == 403
    assert b.call("POST", "/api/mkdir?path=/x", headers={"Origin": "https://evil.example"})[0] == 403
    assert b.call("POST", "/api/rename", b'{"from":"/docs","to":"/d2"}',
                  headers={"Content-Type": "text/plain"})[0] == 415
    assert not (root / "ann" / "x").exists() and (root / "ann" / "docs").exists()
    # The browser is a session of the registry: listed and cut by the admin.
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)
    sessions = [s for s in api.call("GET", "/api/dashboard")[2]["sessions"]
                if s["protocol"] == "web"]
    assert [s["user"] for s in sessions] == ["ann"]
    assert api.call("POST", f"/api/sessions/{sessions[0]['id']}/disconnect", {})[0] in (200, 204)
    assert b.call("GET", "/api/me")[0] == 401
    # Sign-out ends the session.
    b.signin("ann", "ann-pw")
    assert b.call("POST", "/api/signout")[0] == 204
    assert b.call("GET", "/api/me")[0] == 401
    # Wrong passwords count in the guard: the address is blocked, even for
    # the right password, and says when to come back.
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)  # kept alive, as browsers do

    def signin(password):
        c.request("POST", "/api/signin", json.dumps({"user": "ann", "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status, r.getheader("Retry-After")

    for _ in range(2):  # with the wrong one above, three
        assert signin("nope")[0] == 401
    st, retry = signin("ann-pw")
    assert st == 429 and int(retry) > 0
    c.close()
    with pytest.raises(OSError):  # a new connection is not even admitted
        Web(port).signin("ann", "ann-pw")
    srv.wait_event("login_failed")


def test_files_ranges_validators_zip_and_rights(web_server):
    srv, port, _, root, _ = web_server
    b = Web(port)
    b.signin("ann", "ann-pw")
    st, _, body = b.call("GET", "/api/files?path=/")
    assert st == 200 and body["path"] == "/"
    names = {e["name"]: e for e in body["entries"]}
    assert names["docs"]["dir"] and names["big.bin"]["size"] == 300_000
    # Paging.
    st, _, page = b.call("GET", "/api/files?path=/&limit=1")
    assert len(page["entries"]) == 1 and page["next"] == 1
    # The bytes, a range, HEAD, and the validators.
    data = (root / "ann" / "big.bin").read_bytes()
    st, h, got = b.call("GET", "/api/file?path=/big.bin")
    assert st == 200 and got == data and h["accept-ranges"] == "bytes"
    etag, modified = h["etag"], h["last-modified"]
    st, h, got = b.call("GET", "/api/file?path=/big.bin", headers={"Range": "bytes=10-19"})
    assert st == 206 and got == data[10:20] and h["content-range"] == "bytes 10-19/300000"
    st, h, got = b.call("GET", "/api/file?path=/big.bin", headers={"Range": "bytes=-5"})
    assert st == 206 and got == data[-5:]
    assert b.call("GET", "/api/file?path=/big.bin", headers={"Range": "bytes=300000-"})[0] == 416
    st, h, got = b.call("HEAD", "/api/file?path=/big.bin")
    assert st == 200 and got == b"" and h["content-length"] == "300000"
    assert b.call("GET", "/api/file?path=/big.bin", headers={"If-None-Match": etag})[0] == 304
    assert b.call("GET", "/api/file?path=/big.bin",
                  headers={"If-Modified-Since": modified})[0] == 304
    # Attachment name for a name that is not plain ASCII (RFC 6266).
    (root / "ann" / "résumé \"1\".txt").write_bytes(b"cv")
    st, h, got = b.call("GET", "/api/file?path=" + q("/résumé \"1\".txt") + "&download=1")
    assert st == 200 and got == b"cv"
    assert "filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22.txt" in h["content-disposition"]
    # Folders: made, renamed, removed only when asked to take what they hold.
    assert b.call("POST", "/api/mkdir?path=/new")[0] == 201
    assert b.call("POST", "/api/mkdir?path=/new")[0] == 409
    assert b.call("PUT", "/api/file?path=/new/n.txt", b"hello")[0] == 201
    assert b.call("POST", "/api/rename", {"from": "/new", "to": "/renamed"})[0] == 204
    assert b.call("POST", "/api/rename", {"from": "/renamed", "to": "/docs"})[0] == 409
    assert b.call("DELETE", "/api/file?path=/renamed")[0] == 409
    assert b.call("DELETE", "/api/file?path=/renamed&recursive=1")[0] == 204
    assert not (root / "ann" / "renamed").exists()
    assert b.call("GET", "/api/file?path=/missing")[0] == 404
    # A folder as a zip file, read back by Python's zipfile.
    (root / "ann" / "docs" / "sub").mkdir()
    (root / "ann" / "docs" / "sub" / "b.bin").write_bytes(data)
    st, h, got = b.call("GET", "/api/zip?path=/docs")
    assert st == 200 and h["content-type"] == "application/zip"
    z = zipfile.ZipFile(io.BytesIO(got))
    assert z.testzip() is None
    assert z.read("docs/a.txt") == b"alpha\n" and z.read("docs/sub/b.bin") == data
    st, _, got = b.call("GET", "/api/zip?path=/docs/a.txt&path=/big.bin")
    assert sorted(zipfile.ZipFile(io.BytesIO(got)).namelist()) == ["a.txt", "big.bin"]
    # Rights are the account's: rita may write new files but not replace or
    # remove (no Delete); quinn's quota stops an upload with 507.
    r = Web(port)
    r.signin("rita", "rita-pw")
    assert r.call("PUT", "/api/file?path=/rita.txt", b"new")[0] == 201
    assert r.call("PUT", "/api/file?path=/rita.txt", b"over")[0] == 403
    assert r.call("DELETE", "/api/file?path=/rita.txt")[0] == 403
    assert (root / "ann" / "rita.txt").read_bytes() == b"new"
    qn = Web(port)
    qn.signin("quinn", "quinn-pw")
    assert qn.call("PUT", "/api/file?path=/huge.bin", b"z" * 200_000)[0] == 507
    # Every operation was logged with proto "web".
    ev = srv.wait_event("upload")
    assert ev["proto"] == "web" and ev["user"]


def test_escapes_reach_no_decoy(web_server):
    srv, port, _, root, decoy = web_server
    b = Web(port)
    b.signin("ann", "ann-pw")
    before = sorted(os.listdir(decoy))
    # Dot segments, encoded or not, never climb above the home: they name
    # paths inside it (so nothing of the decoy shows).
    for path in ["/../decoy/secret.txt", "/%2e%2e/decoy/secret.txt", "/..%2fdecoy%2fsecret.txt",
                 "/out/secret.txt", "/out/../out/secret.txt"]:
        st, _, got = b.call("GET", "/api/file?path=" + path)
        assert st in (403, 404) and b"decoy" not in got, path
    for path in ["/out/new.txt", "/%2e%2e/decoy/new.txt"]:
        assert b.call("PUT", "/api/file?path=" + path, b"x")[0] in (403, 404)
    assert b.call("GET", "/api/files?path=/out")[0] in (403, 404)
    assert b.call("GET", "/api/zip?path=/out")[0] in (403, 404)
    assert b.call("DELETE", "/api/file?path=/out/secret.txt")[0] in (403, 404)
    assert b.call("POST", "/api/rename", {"from": "/out/secret.txt", "to": "/s.txt"})[0] in (403,
                                                                                         404)
    # The zip of the home leaves the outside link out.
    st, _, got = b.call("GET", "/api/zip?path=/")
    assert st == 200
    assert not any("secret" in n for n in zipfile.ZipFile(io.BytesIO(got)).namelist())
    # A link handed out for a folder never serves what a link inside it leads to.
    os.symlink(root / "ann" / "big.bin", root / "ann" / "docs" / "to-big")
    st, _, made = b.call("POST", "/api/shares", {"path": "/docs", "kind": "download"})
    s = Web(port)
    for path in ["/../big.bin", "/%2e%2e/big.bin", "/to-big"]:
        st, _, got = s.call("GET", f"/s/{made['id']}/api/file?path={path}")
        assert st in (403, 404), path
    assert sorted(os.listdir(decoy)) == before
    assert (decoy / "secret.txt").read_bytes() == b"decoy secret\n"


def test_broken_upload_is_resumed(web_server):
    srv, port, _, root, _ = web_server
    b = Web(port)
    b.signin("ann", "ann-pw")
    data = os.urandom(1 << 20)
    # Half the body, then the connection breaks.
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"PUT /api/file?path=/up.bin HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Cookie: tarnwick_web={b.cookies['tarnwick_web']}\r\n"
               f"Content-Length: {len(data)}\r\n\r\n").encode() + data[:400_000])
    time.sleep(0.3)
    s.close()
    size = None
    for _ in range(50):
        st, _, body = b.call("GET", "/api/files?path=/")
        size = {e["name"]: e["size"] for e in body["entries"]}.get("up.bin")
        if size:
            break
        time.sleep(0.1)
    assert 0 < size <= 400_000
    # The wrong offset is refused with the size to go on from.
    st, _, body = b.call("PUT", "/api/file?path=/up.bin&offset=7", data[7:1000])
    assert st == 409 and body["size"] == size
    st, _, body = b.call("PUT", f"/api/file?path=/up.bin&offset={size}", data[size:])
    assert st == 200 and body["size"] == len(data)
    assert (root / "ann" / "up.bin").read_bytes() == data


def test_share_links(web_server):
    srv, port, admin_port, root, _ = web_server
    b = Web(port)
    b.signin("ann", "ann-pw")
    st, _, made = b.call("POST", "/api/shares",
                         {"path": "/docs", "kind": "download", "password": "open sesame",
                          "max_uses": 2})
    assert st == 201 and len(made["id"]) == 32 and made["url"].endswith("/s/" + made["id"])
    ev = srv.wait_event("share_created")
    assert ev["user"] == "ann" and ev["path"] == "/docs"
    # Only the hash is kept.
    stored = (root.parent / "data" / "shares.json").read_text()
    assert made["id"] not in stored and "open sesame" not in stored
    link = f"/s/{made['id']}/api"
    s = Web(port)  # a stranger, another browser profile
    assert s.call("GET", f"/s/{made['id']}")[0] == 200  # the page
    assert s.call("GET", link + "/files?path=/")[0] == 401
    assert s.call("POST", link + "/unlock", {"password": "wrong"})[0] == 401
    st, h, _ = s.call("POST", link + "/unlock", {"password": "open sesame"})
    assert st == 204 and f"Path=/s/{made['id']}" in h["set-cookie"]
    st, _, body = s.call("GET", link + "/files?path=/")
    assert st == 200 and [e["name"] for e in body["entries"]] == ["a.txt"]
    assert s.call("GET", link + "/file?path=/a.txt")[2] == b"alpha\n"
    srv.wait_event("share_download")
    # Read-only: nothing is written through a download link.
    assert s.call("PUT", link + "/file?path=/b.txt", b"x")[0] in (403, 404)
    assert s.call("GET", link + "/file?path=/a.txt")[0] == 200
    assert s.call("GET", link + "/file?path=/a.txt")[0] == 410  # used up
    # Another link: revoked by its owner, then gone.
    st, _, two = b.call("POST", "/api/shares", {"path": "/big.bin", "kind": "download",
                                               "expires_hours": 1})
    assert s.call("GET", f"/s/{two['id']}/api/file")[0] == 200
    listed = b.call("GET", "/api/shares")[2]["shares"]
    assert {x["path"] for x in listed} == {"/docs", "/big.bin"}
    assert b.call("DELETE", f"/api/shares/{two['id']}")[0] == 204
    assert s.call("GET", f"/s/{two['id']}/api/file")[0] == 410
    srv.wait_event("share_revoked")
    # Limits out of range are refused.
    assert b.call("POST", "/api/shares", {"path": "/docs", "kind": "download",
                                          "expires_hours": 24 * 400})[0] == 400
    assert b.call("POST", "/api/shares", {"path": "/docs", "kind": "all"})[0] == 400
    # An upload link takes new files, never replaces one, and shows nothing.
    st, _, up = b.call("POST", "/api/shares", {"path": "/docs", "kind": "upload"})
    ul = f"/s/{up['id']}/api"
    assert s.call("PUT", ul + "/file?path=/given.txt", b"gift")[0] == 201
    assert (root / "ann" / "docs" / "given.txt").read_bytes() == b"gift"
    assert s.call("PUT", ul + "/file?path=/given.txt", b"over")[0] == 409
    assert s.call("PUT", ul + "/file?path=/a.txt", b"over")[0] == 409
    assert (root / "ann" / "docs" / "a.txt").read_bytes() == b"alpha\n"
    assert s.call("GET", ul + "/files?path=/")[0] == 403
    assert s.call("GET", ul + "/file?path=/a.txt")[0] == 403
    srv.wait_event("share_upload")
    # A wrong link password counts in the guard like a wrong sign-in.
    st, _, three = b.call("POST", "/api/shares", {"path": "/docs", "kind": "download",
                                                 "password": "pw"})
    assert s.call("GET", "/s/" + "0" * 32 + "/api/files")[0] == 404
    for _ in range(2):  # with the wrong one above, three
        assert s.call("POST", f"/s/{three['id']}/api/unlock", {"password": "bad"})[0] == 401
    with pytest.raises(OSError):  # the address is blocked
        s.call("POST", f"/s/{three['id']}/api/unlock", {"password": "pw"})


def test_https_on_request_and_the_data_folders_certificate(start_server, tmp_path):
    port = free_port()
    (tmp_path / "files" / "ann").mkdir(parents=True)
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": port,
                        "tls_mode": "tls"}],
           "users": [{"username": "ann", "password_hash": bcrypt("ann-pw"), "home": "ann",
                      "permissions": ["read", "list"]}]}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg) + "\n")
    srv = start_server("-config", str(path))
    srv.wait_for(lambda line: f':{port}"' in line)
    b = Web(port, tls=True)
    st, h, _ = b.signin("ann", "ann-pw")
    assert st == 200 and "Secure" in h["set-cookie"]
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True)
    assert out.stdout != "200"  # no plain HTTP on a TLS entry
    assert srv.stop()[0] == 0


def test_a_new_password_or_removal_ends_browser_sessions(web_server):
    srv, port, admin_port, root, _ = web_server
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)

    def change(edit):
        code, headers, view = api.call("GET", "/api/config")
        edit(view)
        code, _, body = api.call("PUT", "/api/config", view, {"If-Match": headers["etag"]})
        assert code == 200, body

    ann, rita, quinn = Web(port), Web(port), Web(port)
    ann.signin("ann", "ann-pw")
    rita.signin("rita", "rita-pw")
    quinn.signin("quinn", "quinn-pw")

    def user(v, name):
        return next(u for u in v["users"] if u["username"] == name)

    def new_password(v):
        u = user(v, "ann")
        u.pop("password_hash", None)
        u["password"] = "ann-new-pw"
    change(new_password)
    assert ann.call("GET", "/api/me")[0] == 401
    assert rita.call("GET", "/api/me")[0] == 200  # another account keeps its session
    assert ann.signin("ann", "ann-new-pw")[0] == 200
    made = quinn.call("POST", "/api/shares", {"path": "/", "kind": "download"})[2]
    stranger = Web(port)
    assert stranger.call("GET", f"/s/{made['id']}/api/files?path=/")[0] == 200
    change(lambda v: v["users"].remove(user(v, "quinn")))
    assert quinn.call("GET", "/api/me")[0] == 401
    # The removed account's links end with it, at once.
    assert stranger.call("GET", f"/s/{made['id']}/api/files?path=/")[0] == 410
    assert rita.call("GET", "/api/me")[0] == 200


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_hostile_clients_are_bounded(web_server):
    srv, port, admin_port, root, _ = web_server
    (root / "ann" / "large.bin").write_bytes(os.urandom(64 << 20))
    b = Web(port)
    b.signin("ann", "ann-pw")
    cookie = b.cookies["tarnwick_web"]
    # Downloads that are never read hold one piece each, not the file.
    before = rss_kib(srv.proc.pid)
    stalled = []
    for _ in range(60):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall((f"GET /api/file?path=/large.bin HTTP/1.1\r\nHost: x\r\n"
                   f"Cookie: tarnwick_web={cookie}\r\n\r\n").encode())
        stalled.append(s)
    time.sleep(1.5)
    grown = rss_kib(srv.proc.pid) - before
    assert grown < 64 * 1024, f"{grown} KiB for 60 stalled downloads"
    assert b.call("GET", "/api/file?path=/docs/a.txt")[2] == b"alpha\n"  # others are served
    for s in stalled:
        s.close()
    # A JSON body past its limit is refused without being read to its end;
    # headers past theirs too.
    st, _, body = b.call("POST", "/api/rename", b'{"from":"' + b"a" * (1 << 20) + b'"}',
                         headers={"Content-Type": "application/json"})
    assert st == 413
    assert b.call("GET", "/api/me", headers={"X-Pad": "p" * (32 << 10)})[0] == 431
    # Many sign-ins of one account keep a bounded number of sessions.
    for _ in range(40):
        assert Web(port).signin("ann", "ann-pw")[0] == 200
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)
    mine = [s for s in api.call("GET", "/api/dashboard")[2]["sessions"] if s["user"] == "ann"]
    assert len(mine) == 32


def test_an_account_changes_its_own_password(web_server):
    srv, port, admin_port, root, _ = web_server
    here, there = Web(port), Web(port)
    here.signin("rita", "rita-pw")
    there.signin("rita", "rita-pw")
    assert here.call("POST", "/api/password", {"old": "nope", "new": "rita-new-pw"})[0] == 403
    assert here.call("POST", "/api/password", {"old": "rita-pw", "new": "short"})[0] == 400
    st, _, body = here.call("POST", "/api/password", {"old": "rita-pw", "new": "rita-new-pw"})
    assert st == 200 and body["user"] == "rita"
    # This browser goes on with a new session, the other one is signed out,
    # and only the new password signs in from now on, also after a restart.
    assert here.call("GET", "/api/me")[0] == 200
    assert there.call("GET", "/api/me")[0] == 401
    assert Web(port).signin("rita", "rita-pw")[0] == 401
    assert Web(port).signin("rita", "rita-new-pw")[0] == 200
    cfg = json.loads((root.parent / "c.json").read_text())
    rita = next(u for u in cfg["users"] if u["username"] == "rita")
    assert "password" not in rita and crypt.crypt("rita-new-pw", rita["password_hash"]) == \
        rita["password_hash"]
    srv.wait_event("password_changed")


def test_two_web_entries_share_one_table_of_links(start_server, tmp_path):
    one, two = free_port(), free_port()
    (tmp_path / "files" / "ann").mkdir(parents=True)
    (tmp_path / "files" / "ann" / "f.txt").write_bytes(b"f")
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": one},
                       {"protocol": "web", "bind": "127.0.0.1", "port": two}],
           "users": [{"username": "ann", "password_hash": bcrypt("ann-pw"), "home": "ann",
                      "permissions": ["read", "list"]}]}
    (tmp_path / "c.json").write_text(json.dumps(cfg) + "\n")
    srv = start_server("-config", str(tmp_path / "c.json"))
    srv.wait_for(lambda line: f':{two}"' in line)
    a, b = Web(one), Web(two)
    a.signin("ann", "ann-pw")
    b.signin("ann", "ann-pw")
    made = a.call("POST", "/api/shares", {"path": "/f.txt", "kind": "download"})[2]
    assert Web(two).call("GET", f"/s/{made['id']}/api/file")[2] == b"f"
    assert b.call("DELETE", f"/api/shares/{made['id']}")[0] == 204
    assert Web(one).call("GET", f"/s/{made['id']}/api/file")[0] == 410
    assert srv.stop()[0] == 0


def test_administrators_list_and_revoke_the_links(web_server):
    srv, port, admin_port, _, _ = web_server
    b = Web(port)
    b.signin("ann", "ann-pw")
    made = b.call("POST", "/api/shares", {"path": "/docs", "kind": "download", "max_uses": 5})[2]
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)
    st, _, body = api.call("GET", "/api/shares")
    assert st == 200, body
    (row,) = [x for x in body["shares"] if x["path"] == "/docs"]
    assert row["ref"] == made["ref"] and row["username"] == "ann" and row["kind"] == "download"
    assert (row["uses"], row["max_uses"], row["revoked"], row["expired"]) == (0, 5, False, False)
    assert made["id"] not in json.dumps(body)
    # The id itself names nothing here: only the ref the list shows.
    assert api.call("DELETE", f"/api/shares/{made['id']}")[0] == 404
    assert Web(port).call("GET", f"/s/{made['id']}/api/files?path=/")[0] == 200
    st, _, body = api.call("DELETE", f"/api/shares/{made['ref']}")
    assert st == 200, body
    ev = srv.wait_event("share_revoked")
    assert ev["user"] == "ann" and ev["path"] == "/docs"
    assert Web(port).call("GET", f"/s/{made['id']}/api/files?path=/")[0] == 410
    listed = api.call("GET", "/api/shares")[2]["shares"]
    assert [x["revoked"] for x in listed if x["ref"] == made["ref"]] == [True]
    entries = api.call("GET", "/api/audit")[2]["entries"]
    assert any(e["action"] == "share_revoked" and "ann:/docs" in e["target"] for e in entries)
    assert api.call("DELETE", f"/api/shares/{made['ref']}")[0] == 404

"""The administration API as a script meets it: sign in, read and change the
settings, start and stop the servers, cut a live SFTP session, manage the
named administrators, and read the audit trail."""
import http.client
import json
import socket
import subprocess
import time
import warnings

import pytest

from conftest import free_port
from test_ldap import BASE, GROUPS, PASSWORDS, ldap_section, slapd  # noqa: F401 (fixture)
from test_run import SSH_OPTIONS, key_user, sftp_entry, write_config  # noqa: F401 (fixture)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the libxcrypt binding: bcrypt hashes as the server checks them

MAIN_PASSWORD = "main-admin-password"


class Client:
    """One HTTP client with the session cookie it was given."""

    def __init__(self, port):
        self.port = port
        self.cookie = None

    def call(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"Content-Type": "application/json"} if method != "GET" else {}
        if self.cookie:
            h["Cookie"] = self.cookie
        h.update(headers or {})
        data = None if body is None else json.dumps(body).encode()
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            raw = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, json.loads(raw or b"null")
        finally:
            conn.close()

    def login(self, username, password):
        status, headers, body = self.call(
            "POST", "/api/login", {"username": username, "password": password})
        assert status == 200, body
        self.cookie = headers["set-cookie"].split(";")[0]
        assert self.cookie.startswith("quellane_session=")
        return body


@pytest.fixture
def admin_server(confined, start_server, tmp_path, key_user):
    key, user = key_user
    sftp_port, admin_port = free_port(), free_port()
    salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)
    admin = {"bind": "127.0.0.1", "port": admin_port,
             "password_hash": crypt.crypt(MAIN_PASSWORD, salt)}
    cfg = write_config(tmp_path, [sftp_entry(sftp_port)], [user], admin=admin,
                       data_dir=str(tmp_path / "data"))
    srv = start_server("-config", str(cfg))
    srv.wait_event("admin_listening")
    srv.wait_event("listening")
    yield srv, Client(admin_port), sftp_port, key, cfg
    assert srv.stop()[0] == 0


def wait_until(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.1)


def test_settings_control_and_sessions(admin_server, tmp_path):
    srv, api, sftp_port, key, cfg_path = admin_server
    assert api.call("GET", "/api/status")[0] == 401
    status = api.login("", MAIN_PASSWORD)
    assert status["running"] is True

    # Read, change with the tag, and lose against a stale tag.
    code, headers, view = api.call("GET", "/api/config")
    assert code == 200 and "admin" not in view
    tag = headers["etag"]
    view["security"]["max_connections"] = 42
    code, headers, body = api.call("PUT", "/api/config", view, {"If-Match": tag})
    assert code == 200, body
    assert body["config"]["security"]["max_connections"] == 42
    assert headers["etag"] != tag
    assert json.loads(cfg_path.read_text())["security"]["max_connections"] == 42
    view["security"]["max_connections"] = 43
    code, _, body = api.call("PUT", "/api/config", view, {"If-Match": tag})
    assert code == 409, body
    assert json.loads(cfg_path.read_text())["security"]["max_connections"] == 42

    # A live SFTP session shows on the dashboard and is cut from the page.
    client = subprocess.Popen(
        ["sftp", "-b", "-", "-P", str(sftp_port), "-i", str(key), *SSH_OPTIONS,
         "alice@127.0.0.1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        def live():
            sessions = api.call("GET", "/api/dashboard")[2]["sessions"]
            return [s for s in sessions if s["user"] == "alice"]
        session = wait_until(live)[0]
        dash = api.call("GET", "/api/dashboard")[2]
        assert dash["counts"] == {"sftp": 1}
        assert dash["blocked"] == []
        code, _, body = api.call("POST", f"/api/sessions/{session['id']}/disconnect", {})
        assert (code, body) == (200, {"disconnected": session["id"]})
        wait_until(lambda: not live())
        # The client notices when it next uses the connection.
        client.communicate(b"ls\n", timeout=15)
        assert client.returncode != 0
        code, _, body = api.call("POST", f"/api/sessions/{session['id']}/disconnect", {})
        assert code == 404
    finally:
        if client.poll() is None:
            client.kill()
            client.wait(10)

    # Stop and start again.
    code, _, body = api.call("POST", "/api/stop", {})
    assert code == 200 and body["running"] is False
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", sftp_port), timeout=5).close()
    code, _, body = api.call("POST", "/api/start", {})
    assert code == 200 and body["running"] is True

    # The trail has every step, chained.
    code, _, trail = api.call("GET", "/api/audit?limit=20")
    assert code == 200 and trail["chain"]["ok"] is True
    actions = [e["action"] for e in trail["entries"]]
    assert actions[:5] == ["servers_started", "servers_stopped", "session_disconnected",
                           "config_saved", "login"]
    saved = trail["entries"][3]
    assert saved["actor"] == "administrator" and saved["remote"] == "127.0.0.1"
    assert [c["to"] for c in saved["changes"] if c["path"] == "security.max_connections"] == ["42"]


def test_named_administrators(admin_server):
    srv, api, *_ = admin_server
    api.login("", MAIN_PASSWORD)
    code, _, body = api.call("POST", "/api/admins",
                             {"username": " Olga ", "password": "olga-password",
                              "role": "operator"})
    assert code == 200, body
    assert body["admins"] == [{"username": "Olga", "role": "operator", "mfa": False}]
    assert body["max"] == 50

    olga = Client(api.port)
    olga.login("olga", "olga-password")
    assert olga.call("GET", "/api/me")[2] == {"username": "Olga", "role": "operator"}
    assert olga.call("GET", "/api/config")[0] == 200
    code, _, body = olga.call("PUT", "/api/config", {})
    assert (code, body) == (403, {"error": "your role does not allow this"})
    assert olga.call("GET", "/api/admins")[0] == 403

    # A change of her account ends her sessions.
    code, _, body = api.call("PUT", "/api/admins/Olga", {"role": "viewer"})
    assert code == 200 and body["admins"][0]["role"] == "viewer"
    assert olga.call("GET", "/api/me")[0] == 401
    olga.login("Olga", "olga-password")
    assert olga.call("POST", "/api/stop", {})[0] == 403

    code, _, body = api.call("DELETE", "/api/admins/olga", {})
    assert (code, body["admins"]) == (200, [])
    assert olga.call("GET", "/api/me")[0] == 401

    entries = api.call("GET", "/api/audit")[2]["entries"]
    changed = next(e for e in entries if e["action"] == "admin_changed")
    assert changed["target"] == "Olga"
    assert changed["changes"] == [{"path": "role", "from": "operator", "to": "viewer"}]
    assert [e["target"] for e in entries if e["action"] == "admin_created"] == ["Olga (operator)"]


def test_directory_test_reports_what_a_sign_in_would_get(slapd, start_server, tmp_path):
    admin_port = free_port()
    salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)
    admin = {"bind": "127.0.0.1", "port": admin_port,
             "password_hash": crypt.crypt(MAIN_PASSWORD, salt)}
    cfg = write_config(tmp_path, [sftp_entry(free_port())], admin=admin,
                       data_dir=str(tmp_path / "data"), ldap=ldap_section(slapd))
    srv = start_server("-config", str(cfg))
    srv.wait_event("admin_listening")
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)

    def test(name, password):
        code, _, body = api.call("POST", "/api/ldap/test", {"username": name, "password": password})
        assert code == 200, body
        return body

    assert test("alice", PASSWORDS["alice"]) == {
        "ok": True, "dn": f"uid=alice,ou=people,{BASE}",
        "groups": [f"cn=full,{GROUPS}", f"cn=readers,{GROUPS}"],
        "home": "full/alice", "permissions": ["read", "write", "delete", "list"]}
    assert test("alice", "wrong") == {"ok": False, "reason": "bad_login"}
    assert test("carol", PASSWORDS["carol"]) == {"ok": False, "reason": "not_permitted"}
    # Wrong tests are no wrong sign-ins: the page still answers.
    for _ in range(12):
        test("nobody", "wrong")
    assert test("bob", PASSWORDS["bob"])["ok"] is True

    slapd.stop()
    try:
        assert test("alice", PASSWORDS["alice"]) == {"ok": False, "reason": "unavailable"}
    finally:
        slapd.start()
    entries = api.call("GET", "/api/audit")[2]["entries"]
    assert [e["target"] for e in entries if e["action"] == "ldap_tested"][:2] == ["alice", "bob"]
    assert srv.stop()[0] == 0

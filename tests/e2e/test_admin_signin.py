"""The administration page's sign-in, second factor and API tokens, spoken to
over HTTP by a script as the browser console and automation would."""
import base64
import hashlib
import hmac
import http.client
import json
import re
import struct
import subprocess
import time

import pytest

from conftest import free_port

MAIN_PW = "main secret 1"
OP_PW = "operator secret 2"

# What the token check answers when it refuses (the gate's own words).
TOKEN_REFUSALS = {
    "invalid API token",
    "this endpoint needs the signed-in administrator, not an API token",
    "only an API token of the central scope may fetch the shared settings",
    "this API token can only fetch the shared settings",
    "this API token is read-only",
    "too many wrong tokens or passwords; try again in a minute",
}


def totp(secret, at=None):
    """The RFC 6238 code of `secret` (base32) for the 30-second period of `at`."""
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    counter = int(time.time() if at is None else at) // 30
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF
    return f"{value % 1_000_000:06d}"


class Page:
    """HTTP to the administration page, from a chosen loopback source address."""

    def __init__(self, port, source="127.0.0.1"):
        self.port = port
        self.source = source

    def call(self, method, path, body=None, cookie=None, token=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20,
                                          source_address=(self.source, 0))
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            if token is None:
                h.setdefault("Content-Type", "application/json")
        if cookie:
            h["Cookie"] = cookie
        if token is not None:
            h["Authorization"] = token if " " in token else "Bearer " + token
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            raw = r.read()
            answer = json.loads(raw) if raw else None
            return r.status, r, answer
        finally:
            conn.close()

    def login(self, username="", password=MAIN_PW, code=""):
        return self.call("POST", "/api/login",
                         {"username": username, "password": password, "code": code})

    def sign_in(self, username="", password=MAIN_PW, code=""):
        status, r, body = self.login(username, password, code)
        assert status == 200, body
        return r.getheader("Set-Cookie").split(";")[0]


def bcrypt(binary, password):
    r = subprocess.run([binary, "hash"], input=password.encode() + b"\n", capture_output=True,
                       timeout=30, check=True)
    return r.stdout.decode().strip()


@pytest.fixture
def page(binary, start_server, tmp_path):
    """A running program with an administration page on loopback: the main
    administrator and an operator "Olga"."""
    (tmp_path / "files").mkdir()
    port = free_port()
    cfg = {
        "root": str(tmp_path / "files"),
        "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": free_port()}],
        "users": [],
        "admin": {"bind": "127.0.0.1", "port": port, "password_hash": bcrypt(binary, MAIN_PW),
                  "users": [{"username": "Olga", "password_hash": bcrypt(binary, OP_PW),
                             "role": "operator"}]},
    }
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    srv = start_server("-config", str(path))
    srv.wait_event("admin_listening")
    p = Page(port)
    p.srv = srv
    p.config = path
    yield p
    assert srv.stop()[0] == 0


def audit_actions(path):
    lines = (path.parent / "tarnwick-data" / "audit.jsonl").read_text().splitlines()
    return [(e["actor"], e["action"], e.get("target", "")) for e in map(json.loads, lines)]


def test_sign_in_session_and_sign_out(page):
    status, r, body = page.login(password="wrong")
    assert (status, body) == (401, {"error": "wrong password"})
    assert r.getheader("Set-Cookie") is None
    assert page.login("nobody")[2] == {"error": "wrong password"}
    assert page.call("GET", "/api/mfa")[0] == 401

    status, r, body = page.login()
    assert status == 200 and "servers" in body and "version" in body
    assert re.fullmatch(r"quellane_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; "
                        r"SameSite=Strict", r.getheader("Set-Cookie"))
    main = r.getheader("Set-Cookie").split(";")[0]
    assert page.call("GET", "/api/mfa", cookie=main)[2] == {"enabled": False, "recovery_left": 0}

    olga = page.sign_in(" olga ", OP_PW)
    # An operator may not manage tokens.
    assert page.call("GET", "/api/tokens", cookie=olga)[2] == {
        "error": "your role does not allow this"}
    status, r, body = page.call("POST", "/api/logout", {}, cookie=olga)
    assert (status, body) == (200, {})
    assert r.getheader("Set-Cookie") == (
        "quellane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict")
    assert page.call("GET", "/api/mfa", cookie=olga)[2] == {"error": "sign in first"}
    assert page.call("GET", "/api/mfa", cookie=main)[0] == 200

    # The command line changes the main password: the session ends.
    r = subprocess.run([page.srv.proc.args[0], "passwd", "-config", str(page.config)],
                       input=b"another password\n", capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    deadline = time.monotonic() + 10
    while page.call("GET", "/api/mfa", cookie=main)[0] == 200:
        assert time.monotonic() < deadline, "the session outlived the password change"
        time.sleep(0.2)
    assert page.call("GET", "/api/mfa", cookie=main)[2] == {
        "error": "sign in first", "reason": "password_changed"}
    assert b"takes effect at once" in r.stdout

    events = [rec["msg"] for rec in page.srv.records()]
    assert events.count("admin_login_failed") == 2 and events.count("admin_login") == 2
    assert audit_actions(page.config) == [
        ("not signed in", "login_failed", ""),
        ("not signed in", "login_failed", "nobody"),
        ("administrator", "login", ""),
        ("Olga (operator)", "login", ""),
    ]


def test_second_factor(page):
    olga = page.sign_in("Olga", OP_PW)
    status, _, setup = page.call("POST", "/api/mfa/setup", {}, cookie=olga)
    assert status == 200
    secret = setup["secret"]
    assert re.fullmatch(r"[A-Z2-7]{32}", secret)
    assert setup["uri"] == ("otpauth://totp/Tarnwick:administrator?algorithm=SHA1&digits=6"
                            f"&issuer=Tarnwick&period=30&secret={secret}")
    status, _, on = page.call("POST", "/api/mfa/enable", {"code": totp(secret)}, cookie=olga)
    assert status == 200, on
    codes = on["recovery_codes"]
    assert len(codes) == 8 and all(
        re.fullmatch(r"[a-hjkmnp-z2-9]{5}-[a-hjkmnp-z2-9]{5}", c) for c in codes)
    assert on["status"] == {"enabled": True, "recovery_left": 8}
    stored = page.config.read_text()
    assert secret in stored and not any(c in stored for c in codes)
    assert page.call("POST", "/api/mfa/setup", {}, cookie=olga)[0] == 409

    # The right password alone asks for the code, and is no failure.
    for _ in range(6):
        status, _, body = page.login("olga", OP_PW)
        assert (status, body) == (401, {"error": "enter the code from your authenticator app",
                                        "mfa_required": True})
    # The next period's code is already good (the enabling one is spent); once.
    code = totp(secret, time.time() + 30)
    status, _, _ = page.login("olga", OP_PW, code[:3] + " " + code[3:])
    assert status == 200
    assert page.login("olga", OP_PW, code)[2] == {"error": "wrong code", "mfa_required": True}

    # A recovery code typed in capitals with a blank for the dash, once.
    typed = codes[0].upper().replace("-", " ")
    olga = page.sign_in("olga", OP_PW, typed)
    assert page.call("GET", "/api/mfa", cookie=olga)[2] == {"enabled": True, "recovery_left": 7}
    assert page.login("olga", OP_PW, typed)[2]["error"] == "wrong code"
    assert any(rec["msg"] == "mfa_recovery_code_used" and rec["left"] == 7
               for rec in page.srv.records())

    assert page.call("POST", "/api/mfa/disable", {"password": "nope", "code": codes[1]},
                     cookie=olga)[2] == {"error": "wrong password or code"}
    status, _, off = page.call("POST", "/api/mfa/disable",
                               {"password": OP_PW, "code": codes[2]}, cookie=olga)
    assert (status, off) == (200, {"enabled": False, "recovery_left": 0})
    assert page.login("olga", OP_PW)[0] == 200
    # The secret never reaches the log.
    for rec in page.srv.records():
        assert secret not in json.dumps(rec)


def test_tokens_and_their_scopes(page):
    main = page.sign_in()
    tokens = {}
    for scope in ("read", "full", "central"):
        status, _, made = page.call("POST", "/api/tokens", {"label": f"{scope} job", "scope": scope},
                                    cookie=main)
        assert status == 200, made
        assert re.fullmatch(r"qlt_[0-9a-f]{64}", made["token"])
        assert made["info"]["scope"] == scope and made["info"]["label"] == f"{scope} job"
        tokens[scope] = made["token"]
    status, _, bad = page.call("POST", "/api/tokens", {"label": "x", "scope": "admin"}, cookie=main)
    assert (status, bad) == (400, {"error": 'scope must be "read", "full" or "central"'})

    status, _, listed = page.call("GET", "/api/tokens", cookie=main)
    assert status == 200 and listed["max"] == 20
    assert [t["label"] for t in listed["tokens"]] == ["read job", "full job", "central job"]
    text = json.dumps(listed)
    for t in tokens.values():
        assert t not in text and hashlib.sha256(t.encode()).hexdigest() not in text
    assert hashlib.sha256(tokens["read"].encode()).hexdigest() in page.config.read_text()

    accepted = None
    cases = [
        ("read", "GET", "/api/config", accepted),
        ("read", "GET", "/api/status", accepted),
        ("read", "POST", "/api/start", (403, "this API token is read-only")),
        ("read", "GET", "/api/tokens",
         (403, "this endpoint needs the signed-in administrator, not an API token")),
        ("read", "GET", "/api/central/config",
         (403, "only an API token of the central scope may fetch the shared settings")),
        ("full", "POST", "/api/start", accepted),
        ("full", "GET", "/api/me",
         (403, "this endpoint needs the signed-in administrator, not an API token")),
        ("full", "POST", "/api/tokens",
         (403, "this endpoint needs the signed-in administrator, not an API token")),
        ("central", "GET", "/api/central/config", accepted),
        ("central", "GET", "/api/status", (403, "this API token can only fetch the shared settings")),
        ("central", "POST", "/api/start", (403, "this API token can only fetch the shared settings")),
    ]
    for scope, method, path, want in cases:
        # A token request needs no JSON content type; "bearer" in any case.
        status, _, body = page.call(method, path, {} if method != "GET" else None,
                                    token="bearer " + tokens[scope])
        if want is accepted:
            # Past the token check: what the endpoint answers is its own business.
            assert status not in (401, 429), (scope, path, body)
            assert not (body and body.get("error") in TOKEN_REFUSALS), (scope, path, body)
        else:
            assert (status, body) == (want[0], {"error": want[1]}), (scope, path)
    used = [rec for rec in page.srv.records() if rec["msg"] == "api_token_used"]
    assert any({"token": "full job", "method": "POST", "path": "/api/start",
                "remote": "127.0.0.1"}.items() <= rec.items() and rec["id"] for rec in used)

    read_id = listed["tokens"][0]["id"]
    status, _, after = page.call("DELETE", f"/api/tokens/{read_id}", {}, cookie=main)
    assert status == 200 and [t["label"] for t in after["tokens"]] == ["full job", "central job"]
    status, _, body = page.call("DELETE", f"/api/tokens/{read_id}", {}, cookie=main)
    assert (status, body) == (404, {"error": "no such token"})
    status, r, body = page.call("GET", "/api/config", token=tokens["read"])
    assert (status, body) == (401, {"error": "invalid API token"})
    assert r.getheader("WWW-Authenticate") == 'Bearer realm="tarnwick"'
    actions = [a for _, a, _ in audit_actions(page.config)]
    assert actions.count("api_token_created") == 3 and actions[-1] == "api_token_revoked"


def test_lockout_after_five_failures(page):
    main = page.sign_in()
    status, _, made = page.call("POST", "/api/tokens", {"label": "ops", "scope": "full"},
                                cookie=main)
    assert status == 200
    token = made["token"]

    # Five wrong passwords from one address: even the right one is refused.
    for _ in range(5):
        assert page.login(password="wrong")[0] == 401
    status, r, body = page.login()
    assert (status, body) == (429, {"error": "too many wrong passwords; try again in a minute"})
    assert 1 <= int(r.getheader("Retry-After")) <= 61
    status, _, body = page.call("GET", "/api/config", token=token)
    assert (status, body) == (429, {"error": "too many wrong tokens or passwords; "
                                             "try again in a minute"})
    # Another address is not locked; five wrong tokens lock it as well.
    other = Page(page.port, source="127.0.0.2")
    assert other.login()[0] == 200
    for _ in range(4):
        assert other.call("GET", "/api/status", token="Basic " + token)[0] == 401
    assert other.call("GET", "/api/status", token="qlt_" + "0" * 64)[0] == 401
    assert other.call("GET", "/api/config", token=token)[0] == 429
    assert other.login()[0] == 429
    assert sum(rec["msg"] == "api_token_failed" for rec in page.srv.records()) == 5

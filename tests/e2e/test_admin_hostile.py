"""Hostile clients of the administration page: one address opening every
connection it can, strangers sending large bodies, and requests that name a
host this computer is not (what a browser sends after DNS rebinding)."""
import http.client
import json
import selectors
import socket
import time
import warnings

import pytest

from conftest import free_port
from hostile import rss_kib
from test_hostile import raise_fd_limit
from test_run import key_user, sftp_entry, write_config  # noqa: F401 (fixture)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

PASSWORD = "main-admin-password"
JSON = {"Content-Type": "application/json"}


@pytest.fixture
def page(confined, start_server, tmp_path, key_user):
    _, user = key_user
    sftp_port, admin_port = free_port(), free_port()
    salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)
    admin = {"bind": "127.0.0.1", "port": admin_port,
             "password_hash": crypt.crypt(PASSWORD, salt),
             "metrics_allow": ["127.0.0.0/8"], "hosts": ["files.example.org"]}
    cfg = write_config(tmp_path, [sftp_entry(sftp_port)], [user], admin=admin,
                       data_dir=str(tmp_path / "data"))
    srv = start_server("-config", str(cfg))
    srv.wait_event("admin_listening")
    srv.wait_event("listening")
    yield srv, admin_port
    assert srv.stop()[0] == 0


def call(port, method, path, body=None, headers=None, source="127.0.0.1"):
    """One request on a connection of its own; (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def sign_in(port):
    status, headers, body = call(port, "POST", "/api/login",
                                 {"username": "", "password": PASSWORD}, JSON)
    assert status == 200, body
    return {"Cookie": headers["set-cookie"].split(";")[0]}


def raw(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))


def first_lines(socks, timeout=10):
    """The status line each connection answers with; b"" when it was closed."""
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while len(got) < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(0.5):
            try:
                data = key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            got[key.fileobj] = data.split(b"\r\n", 1)[0]
            sel.unregister(key.fileobj)
    sel.close()
    return [got.get(s) for s in socks]


def test_one_address_cannot_take_every_connection(page):
    srv, port = page
    raise_fd_limit(4096)
    rss = rss_kib(srv.proc.pid)
    flood = []
    try:
        t0 = time.monotonic()
        for _ in range(1100):
            s = raw(port, "127.0.0.2")
            flood.append(s)
            try:
                s.sendall(b"GET /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            except OSError:
                pass
        lines = first_lines(flood)
        served = sum(1 for line in lines if line == b"HTTP/1.1 200 OK")
        took = time.monotonic() - t0
        # The address keeps its share; everyone else still gets in.
        assert served == 64, served
        assert call(port, "GET", "/api/app", source="127.0.0.3")[0] == 200
        cookie = sign_in(port)
        assert call(port, "GET", "/api/status", headers=cookie)[0] == 200
        print(f"1,100 connections from one address: {served} served, the rest closed, "
              f"{took:.1f} s; RSS {rss // 1024} -> {rss_kib(srv.proc.pid) // 1024} MiB")
    finally:
        for s in flood:
            s.close()


def test_strangers_bodies_are_not_read_and_bodies_have_a_budget(page):
    srv, port = page
    raise_fd_limit(4096)
    rss = rss_kib(srv.proc.pid)
    # 900 connections from 15 addresses each send a 1 MiB configuration but
    # its last byte, without a session: each is refused after its headers.
    head = (b"PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n")
    socks = []
    try:
        for i in range(900):
            s = raw(port, f"127.0.1.{1 + i // 60}")
            socks.append(s)
            try:
                s.sendall(head + b" " * ((1 << 20) - 1))
            except OSError:
                pass  # closed by the server after its answer
        lines = first_lines(socks)
        peak = rss_kib(srv.proc.pid)
        assert lines.count(b"HTTP/1.1 401 Unauthorized") == 900, set(lines)
    finally:
        for s in socks:
            s.close()
    assert peak - rss < 64 * 1024, (rss, peak)
    print(f"900 unsigned 1 MiB bodies: 900 x 401 before the body; RSS {rss // 1024} -> "
          f"{peak // 1024} MiB")

    # Sign-ins with large bodies are read, but only up to their quarter of
    # the budget (8 MiB); beyond it, 503 with Retry-After.
    head = (b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n")
    held = []
    try:
        for i in range(20):
            s = raw(port, f"127.0.2.{1 + i}")
            held.append(s)
            s.sendall(head + b" " * 1024)
        lines = first_lines(held, timeout=3)
        refused = [line for line in lines if line is not None]
        assert refused == [b"HTTP/1.1 503 Service Unavailable"] * 12, lines
        # The operator's own sign-in (a small body) and requests still work.
        cookie = sign_in(port)
        assert call(port, "GET", "/api/status", headers=cookie)[0] == 200
    finally:
        for s in held:
            s.close()
    # Once the held bodies are gone, a large one is read again (and is no
    # sign-in: 400).
    deadline = time.monotonic() + 5
    while (status := call(port, "POST", "/api/login", "x" * (512 << 10), JSON)[0]) == 503:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert status == 400


def test_a_foreign_host_name_gets_421(page):
    srv, port = page
    for host, want in [("evil.example", 421), (f"evil.example:{port}", 421),
                       ("127.0.0.1.nip.example", 421), ("127.0.0.1", 200),
                       (f"localhost:{port}", 200), ("files.example.org", 200)]:
        status, _, body = call(port, "GET", "/metrics", headers={"Host": host})
        assert status == want, (host, status, body)
        if want == 421:
            assert json.loads(body) == {"error": "this page does not answer to that host name"}
    # Wrong passwords sent under a foreign name count for nothing.
    for _ in range(6):
        status, _, _ = call(port, "POST", "/api/login", {"username": "", "password": "wrong"},
                            {**JSON, "Host": "evil.example"})
        assert status == 421
    sign_in(port)
    assert not [r for r in srv.records() if r.get("msg") == "admin_login_failed"]

"""The servers behind HAProxy with the PROXY protocol (versions 1 and 2): the
activity log, the sessions and the bans see the client behind the balancer,
and only the balancer may connect, always with a header."""
import json
import re
import shutil
import socket
import struct
import subprocess
import time

import paramiko
import pytest

from conftest import free_port
from hostile import PASSWORD, Ftp, connect, wait_until
from test_hostile import NO_LIMITS, password_hash

BALANCER = "127.0.0.1"  # HAProxy's own address, the only trusted one
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v1_header(source, port=40000):
    return f"PROXY TCP4 {source} 127.0.0.1 {port} 21\r\n".encode()


def v2_header(source, port=40000):
    body = socket.inet_aton(source) + socket.inet_aton("127.0.0.1") + struct.pack(">HH", port, 21)
    return V2_SIGNATURE + bytes([0x21, 0x11]) + struct.pack(">H", len(body)) + body


class HAProxy:
    """HAProxy in TCP mode on loopback: one frontend per (name, backend port,
    server option)."""

    def __init__(self, tmp_path, routes):
        exe = shutil.which("haproxy") or "/usr/sbin/haproxy"
        self.ports = {}
        lines = ["global", "  maxconn 200", "defaults", "  mode tcp", "  timeout connect 5s",
                 "  timeout client 60s", "  timeout server 60s"]
        for name, backend, option in routes:
            port = free_port()
            self.ports[name] = port
            lines += [f"listen {name}", f"  bind {BALANCER}:{port}",
                      f"  server s1 127.0.0.1:{backend} {option}"]
        cfg = tmp_path / "haproxy.cfg"
        cfg.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([exe, "-db", "-f", str(cfg)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        for port in self.ports.values():
            wait_until(lambda: self._listening(port), what=f"haproxy on {port}")

    def _listening(self, port):
        assert self.proc.poll() is None, self.proc.stderr.read().decode()
        try:
            socket.create_connection((BALANCER, port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


@pytest.fixture
def behind_haproxy(start_server, run, tmp_path, confined):
    """An SFTP and an FTP server that take the PROXY protocol from 127.0.0.1,
    and HAProxy in front of each with send-proxy and send-proxy-v2."""
    if not (shutil.which("haproxy") or shutil.which("/usr/sbin/haproxy")):
        pytest.fail("haproxy is not installed (scripts/install-deps installs it)")
    root = tmp_path / "files"
    root.mkdir()
    sftp_port, ftp_port = free_port(), free_port()
    proxy = {"proxy_protocol": True, "proxy_trusted": [BALANCER + "/32"]}
    cfg = {"root": str(root), "data_dir": str(tmp_path / "data"),
           "servers": [dict({"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port}, **proxy),
                       dict({"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}, **proxy)],
           "users": [{"username": "ann", "password_hash": password_hash(run), "home": ".",
                      "permissions": ["read", "write", "delete", "list"]}],
           "security": NO_LIMITS}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    srv = start_server("-config", str(path))
    srv.wait_listening(sftp_port, ftp_port)
    ha = HAProxy(tmp_path, [("sftp1", sftp_port, "send-proxy"), ("sftp2", sftp_port, "send-proxy-v2"),
                            ("ftp1", ftp_port, "send-proxy"), ("ftp2", ftp_port, "send-proxy-v2")])
    try:
        yield srv, ha, sftp_port, ftp_port
    finally:
        ha.stop()


def records(srv, msg, **attrs):
    return [r for r in srv.records()
            if r.get("msg") == msg and all(r.get(k) == v for k, v in attrs.items())]


def remote_of(srv, msg, proto, address):
    """The records of `msg` for `proto` whose remote is `address` (any port)."""
    return [r for r in records(srv, msg, proto=proto)
            if re.fullmatch(re.escape(address) + r"(:\d+)?", r.get("remote", ""))]


def sftp_sign_in(port, source, password=PASSWORD):
    t = paramiko.Transport(connect(port, source))
    t.banner_timeout = t.auth_timeout = 15
    try:
        t.connect(username="ann", password=password)
        return True
    except paramiko.AuthenticationException:
        return False
    finally:
        t.close()


def closed_without_a_byte(port, source, send):
    """Connects from `source`, sends `send`; whether the server closed the
    connection without sending anything."""
    s = connect(port, source)
    try:
        s.sendall(send)
        s.settimeout(10)
        return s.recv(100) == b""
    except ConnectionResetError:
        return True
    finally:
        s.close()


def test_sftp_behind_haproxy_sees_and_bans_the_client(behind_haproxy):
    srv, ha, sftp_port, _ = behind_haproxy
    # Signed in through both header versions, each client under its own address.
    for name, client in (("sftp1", "127.0.0.2"), ("sftp2", "127.0.0.3")):
        assert sftp_sign_in(ha.ports[name], client)
        wait_until(lambda: remote_of(srv, "login", "sftp", client), what=f"login from {client}")
        assert remote_of(srv, "connect", "sftp", client)
    assert not remote_of(srv, "login", "sftp", BALANCER)

    # Wrong passwords block the client behind the balancer, not the balancer.
    for _ in range(3):
        assert not sftp_sign_in(ha.ports["sftp2"], "127.0.0.4", password="wrong")
    blocked = srv.wait_event("blocked")
    assert blocked["remote"] == "127.0.0.4", blocked
    with pytest.raises((paramiko.SSHException, EOFError, OSError)):
        sftp_sign_in(ha.ports["sftp1"], "127.0.0.4")
    wait_until(lambda: records(srv, "refused", remote="127.0.0.4",
                               reason="address is blocked after wrong passwords"),
               what="the blocked client refused")
    assert sftp_sign_in(ha.ports["sftp1"], "127.0.0.5")  # everyone else still gets in

    # A header that arrives in pieces is waited for, and what follows it is
    # the client's SSH stream, untouched.
    for header in (v1_header("127.0.0.8"), v2_header("127.0.0.8")):
        s = connect(sftp_port, BALANCER)
        s.sendall(header[:7])
        time.sleep(0.3)
        s.sendall(header[7:])
        t = paramiko.Transport(s)
        t.banner_timeout = t.auth_timeout = 15
        t.connect(username="ann", password=PASSWORD)
        t.close()
    wait_until(lambda: len(remote_of(srv, "login", "sftp", "127.0.0.8")) == 2, what="split headers")


def test_ftp_behind_haproxy_sees_and_bans_the_client(behind_haproxy):
    srv, ha, _, ftp_port = behind_haproxy
    for name, client in (("ftp1", "127.0.0.2"), ("ftp2", "127.0.0.3")):
        ftp = Ftp(ha.ports[name], source=client)
        assert ftp.login()[0] == 230
        # The passive data connection comes straight from the client.
        code, lines = ftp.cmd("EPSV")
        assert code == 229, lines
        d = connect(int(re.search(rb"\|(\d+)\|", lines[0]).group(1)), client)
        code, _ = ftp.cmd("NLST")
        assert code in (125, 150)
        d.recv(100)
        d.close()
        assert ftp.reply()[0] == 226
        ftp.close()
        wait_until(lambda: remote_of(srv, "login", "ftp", client), what=f"login from {client}")
    assert not remote_of(srv, "login", "ftp", BALANCER)

    for _ in range(3):
        ftp = Ftp(ha.ports["ftp1"], source="127.0.0.6")
        assert ftp.login(password="wrong")[0] == 530
        ftp.close()
    blocked = srv.wait_event("blocked")
    assert blocked["remote"] == "127.0.0.6", blocked
    with pytest.raises((EOFError, OSError)):
        Ftp(ha.ports["ftp2"], source="127.0.0.6")
    ftp = Ftp(ha.ports["ftp2"], source="127.0.0.7")
    assert ftp.login()[0] == 230
    ftp.close()


@pytest.mark.parametrize("proto", ["sftp", "ftp"])
def test_only_the_balancer_connects_and_always_with_a_header(behind_haproxy, proto):
    srv, _, sftp_port, ftp_port = behind_haproxy
    port = sftp_port if proto == "sftp" else ftp_port
    # From an untrusted address a header changes nothing: refused at once.
    for i, header in enumerate((v1_header("127.0.0.2"), v2_header("127.0.0.2"), b"")):
        source = f"127.0.0.{20 + i}"
        assert closed_without_a_byte(port, source, header + b"SSH-2.0-x\r\n")
        wait_until(lambda: records(srv, "refused", proto=proto, remote=source,
                                   reason="address is not a trusted proxy"),
                   what=f"refusal of {source}")
    # From the balancer without a header (or a broken one): refused.
    for send in (b"SSH-2.0-x\r\n", b"USER ann\r\n", b"PROXY TCP4 1.2.3 127.0.0.1 1 2\r\n"):
        assert closed_without_a_byte(port, BALANCER, send)
    wait_until(lambda: records(srv, "refused", proto=proto, remote=BALANCER,
                               reason="no valid PROXY protocol header"), what="header refusal")
    # A balancer that says nothing is dropped after the header time limit.
    s = connect(port, BALANCER)
    s.settimeout(20)
    started = time.monotonic()
    assert s.recv(100) == b""
    assert time.monotonic() - started < 15
    s.close()


def _pasv_port(ftp):
    code, lines = ftp.cmd("EPSV")
    assert code == 229, lines
    return int(re.search(rb"\|(\d+)\|", lines[0]).group(1))


def _listing(ftp, thieves, rightful):
    """Connects each thief (source, bytes to send) to the passive port first,
    then the rightful data connection; returns what each thief received and
    the listing."""
    port = _pasv_port(ftp)
    socks = []
    for source, send in thieves:
        t = connect(port, source)
        t.sendall(send)
        socks.append(t)
    ftp.sock.sendall(b"NLST\r\n")
    stolen = []
    for t in socks:
        t.settimeout(10)
        try:
            stolen.append(t.recv(100))
        except ConnectionResetError:
            stolen.append(b"")
        t.close()
    source, send = rightful
    d = connect(port, source)
    d.sendall(send)
    assert ftp.reply()[0] in (125, 150)
    got = b""
    while chunk := d.recv(65536):
        got += chunk
    d.close()
    assert ftp.reply()[0] == 226
    return stolen, got


def test_ftp_passive_data_through_a_balancer_must_name_the_client(behind_haproxy, tmp_path):
    srv, ha, _, _ = behind_haproxy
    (tmp_path / "files" / "listed.txt").write_text("x")
    ftp = Ftp(ha.ports["ftp2"], source="127.0.0.2")
    assert ftp.login()[0] == 230
    # Forwarded by the balancer: the header must name this client; another
    # client behind the same balancer, or no header, gets nothing.
    stolen, got = _listing(ftp, [(BALANCER, v1_header("127.0.0.9")), (BALANCER, b"garbage\r\n")],
                           (BALANCER, v2_header("127.0.0.2")))
    assert stolen == [b"", b""]
    assert b"listed.txt" in got
    # Straight from the client, as without a balancer; someone else's direct
    # connection with a header naming the client is not trusted.
    stolen, got = _listing(ftp, [("127.0.0.9", v1_header("127.0.0.2"))], ("127.0.0.2", b""))
    assert stolen == [b""]
    assert b"listed.txt" in got
    assert records(srv, "Data connection from a foreign address refused")
    ftp.close()

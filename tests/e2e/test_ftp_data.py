"""FTP and FTPS data connections against faults and hostile clients: uploads
that never get going, data connections taken over from the client's own
address, passive ports held by one account, NLST of a file, and clients that
end or start protected transfers badly."""
import ftplib
import io
import json
import os
import random
import socket
import ssl
import struct
import subprocess
import threading
import time

from conftest import free_port
from hostile import PASSWORD, Ftp, fd_count, wait_until

HASH = {}
OLD = b"old bytes that must survive\n" * 1000


def password_hash(run):
    if "h" not in HASH:
        r = run("hash", stdin=(PASSWORD + "\n").encode())
        assert r.returncode == 0, r.stderr
        HASH["h"] = r.stdout.decode().strip()
    return HASH["h"]


def free_range(n):
    """The first of n consecutive loopback ports that nothing listens on."""
    for _ in range(200):
        base = random.randint(20000, 60000 - n)
        socks = []
        try:
            for p in range(base, base + n):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError("no free port range")


def tls_context():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


class FTPS(ftplib.FTP_TLS):
    """Python's FTP_TLS with data connections that resume the control
    connection's TLS session, as curl, lftp and FileZilla do."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


class Borrower(FTPS):
    """Data connections resume the TLS session of the connection `lender`, as
    clients with one session cache for several connections (rclone) may."""
    lender = None

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                        session=self.lender.sock.session)
        return conn, size


class Endpoints:
    def __init__(self, srv, root, ports, passive):
        self.srv, self.root, self.ports, self.passive = srv, root, ports, passive

    def events(self, name):
        return [r for r in self.srv.records() if r.get("msg") == name]

    def ftps(self, user="ann", cls=FTPS, context=None):
        f = cls(context=context or tls_context())
        f.connect("127.0.0.1", self.ports["explicit"], timeout=60)
        f.login(user, PASSWORD)
        f.prot_p()
        return f


def serve(start_server, run, tmp_path):
    root = tmp_path / "files"
    root.mkdir()
    ports = {"ftp": free_port(), "explicit": free_port(), "implicit": free_port()}
    passive = free_range(4)
    servers = [
        {"protocol": "ftp", "bind": "127.0.0.1", "port": ports["ftp"],
         "passive_ports": f"{passive}-{passive + 3}"},
        {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["explicit"],
         "tls_mode": "explicit"},
        {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["implicit"],
         "tls_mode": "implicit"},
    ]
    users = [{"username": name, "password_hash": password_hash(run), "home": ".",
              "permissions": ["read", "write", "delete", "list"]} for name in ("ann", "bob")]
    cfg = {"root": str(root), "data_dir": str(tmp_path / "data"), "servers": servers,
           "users": users,
           "security": {"max_connections": 0, "max_connections_per_ip": 0,
                        "max_login_failures": 0, "ban_minutes": 15, "max_upload_mb": 0,
                        "ban_escalation": {"ban_multiplier": 1, "ban_max_minutes": 0,
                                           "ban_memory_hours": 0}}}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    srv = start_server("-config", str(path))
    srv.wait_listening(*ports.values())
    return Endpoints(srv, root, ports, passive)


def final_code(f):
    """The code of the next reply on an ftplib connection, errors included."""
    try:
        return int(f.getresp()[:3])
    except ftplib.Error as e:
        return int(str(e)[:3])


def rst_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# Each case starts an upload onto a file holding OLD that never delivers a
# byte, and returns the final reply's code.

def passive_never_connects(e, name):
    ftp = Ftp(e.ports["ftp"], timeout=60)
    ftp.login()
    ftp.cmd("EPSV")
    assert ftp.cmd(f"STOR {name}")[0] == 150
    return ftp.reply()[0]


def abort_before_connecting(e, name):
    ftp = Ftp(e.ports["ftp"])
    ftp.login()
    ftp.cmd("PASV")
    assert ftp.cmd(f"STOR {name}")[0] == 150
    code = ftp.cmd("ABOR")[0]
    assert ftp.reply()[0] == 226
    return code


def active_connect_fails(e, name):
    ftp = Ftp(e.ports["ftp"])
    ftp.login()
    port = free_port()
    assert ftp.cmd(f"EPRT |1|127.0.0.1|{port}|")[0] == 200
    assert ftp.cmd(f"STOR {name}")[0] == 150
    return ftp.reply()[0]


def reset_before_any_byte(e, name):
    ftp = Ftp(e.ports["ftp"])
    ftp.login()
    d = ftp.data()
    assert ftp.cmd(f"STOR {name}")[0] == 150
    time.sleep(0.2)
    rst_close(d)
    return ftp.reply()[0]


def appe_aborted(e, name):
    ftp = Ftp(e.ports["ftp"])
    ftp.login()
    ftp.cmd("EPSV")
    assert ftp.cmd(f"APPE {name}")[0] == 150
    code = ftp.cmd("ABOR")[0]
    ftp.reply()
    return code


def rest_zero_then_abort(e, name):
    ftp = Ftp(e.ports["ftp"])
    ftp.login()
    ftp.cmd("REST 0")
    ftp.cmd("EPSV")
    assert ftp.cmd(f"STOR {name}")[0] == 150
    code = ftp.cmd("ABOR")[0]
    ftp.reply()
    return code


def data_handshake_fails(e, name):
    f = e.ftps()
    host, port = f.makepasv()
    d = socket.create_connection((host, port), timeout=10)
    assert f.sendcmd(f"STOR {name}").startswith("150")
    d.sendall(b"this is no TLS handshake\r\n" * 10)
    code = final_code(f)
    d.close()
    return code


def fresh_tls_session(e, name):
    # ftplib's own FTP_TLS starts a new TLS session on each data connection.
    f = e.ftps(cls=ftplib.FTP_TLS)
    try:
        f.storbinary(f"STOR {name}", io.BytesIO(b"new"))
    except ftplib.Error as err:
        return int(str(err)[:3])
    except OSError:
        return final_code(f)
    return 226


CASES = [
    ("passive connection never arrives", passive_never_connects, 425),
    ("ABOR before connecting", abort_before_connecting, 426),
    ("active connect fails", active_connect_fails, 425),
    ("data connection reset before any byte", reset_before_any_byte, 426),
    ("APPE aborted before connecting", appe_aborted, 426),
    ("REST 0, STOR aborted", rest_zero_then_abort, 426),
    ("FTPS data handshake fails", data_handshake_fails, 425),
    ("FTPS data connection with a TLS session of its own", fresh_tls_session, 425),
]


def test_uploads_that_never_get_going_leave_the_old_file(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    results = {}

    def one(i, fn):
        name = f"case{i}.bin"
        try:
            results[i] = fn(e, name)
        except Exception as err:  # reported below with the case's name
            results[i] = repr(err)

    for i, _ in enumerate(CASES):
        (e.root / f"case{i}.bin").write_bytes(OLD)
    # The first case waits out the 30 s data-connection timeout; the others
    # run meanwhile, one after another (the account may hold two passive
    # listeners of the range at once).
    first = threading.Thread(target=one, args=(0, CASES[0][1]))
    first.start()
    for i, (_, fn, _) in enumerate(CASES[1:], 1):
        one(i, fn)
    first.join(90)
    for i, (what, _, want) in enumerate(CASES):
        assert results.get(i) == want, (what, results.get(i))
        assert (e.root / f"case{i}.bin").read_bytes() == OLD, what
    # Each failure is on record, and none as a finished upload.
    want = {f"/case{i}.bin" for i in range(len(CASES))}
    wait_until(lambda: want <= {r["path"] for r in e.events("upload_failed")}, 10,
               "an upload_failed event for each case")
    assert not [r for r in e.events("upload") if r["path"].startswith("/case")]


def tls_upload_without_close_notify(e, name, data, announce):
    f = e.ftps()
    if announce:
        assert f.sendcmd(f"ALLO {len(data)}").startswith("202")
    conn = f.transfercmd(f"STOR {name}")
    conn.sendall(data)
    # TCP ends under TLS: no close_notify.
    raw = socket.socket(fileno=conn.detach())
    raw.shutdown(socket.SHUT_WR)
    time.sleep(0.2)
    raw.close()
    code = final_code(f)
    f.quit()
    return code


def test_protected_upload_cut_short_is_a_failed_transfer(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    data = os.urandom(300000)
    # Without an announced size, a TCP close is no proof of a whole file: the
    # transfer failed, and what arrived stays.
    assert tls_upload_without_close_notify(e, "cut.bin", data, False) == 426
    assert (e.root / "cut.bin").read_bytes() == data
    wait_until(lambda: [r for r in e.events("upload_failed") if r["path"] == "/cut.bin"],
               10, "upload_failed for cut.bin")
    failed = [r for r in e.events("upload_failed") if r["path"] == "/cut.bin"]
    assert "close_notify" in failed[0]["error"], failed
    # With ALLO the size tells: the whole file came.
    assert tls_upload_without_close_notify(e, "allo.bin", data, True) == 226
    assert (e.root / "allo.bin").read_bytes() == data
    wait_until(lambda: [r for r in e.events("upload") if r["path"] == "/allo.bin"], 10,
               "upload for allo.bin")


def curl(*args):
    return subprocess.run(["curl", "-sS", "-k", "--max-time", "60", "--user",
                           f"ann:{PASSWORD}", *args], capture_output=True, timeout=90)


def lftp(script):
    return subprocess.run(["lftp", "-c", "set ssl:verify-certificate no; set ftp:ssl-force yes; "
                           "set ftp:ssl-protect-data yes; set net:max-retries 1; " + script],
                          capture_output=True, timeout=90)


def test_protected_data_must_resume_the_control_session(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    blob = tmp_path / "blob.bin"
    blob.write_bytes(os.urandom(3 << 20))
    explicit = f"127.0.0.1:{e.ports['explicit']}"
    implicit = f"127.0.0.1:{e.ports['implicit']}"
    # The clients that SECURITY.md names resume the session and still work.
    for name, url, extra in [("curl-explicit", f"ftp://{explicit}/", ["--ssl-reqd"]),
                             ("curl-implicit", f"ftps://{implicit}/", [])]:
        r = curl(*extra, "-T", str(blob), url + name)
        assert r.returncode == 0, (name, r.stderr)
        r = curl(*extra, "-o", str(tmp_path / f"{name}.back"), url + name)
        assert r.returncode == 0, (name, r.stderr)
        assert (tmp_path / f"{name}.back").read_bytes() == blob.read_bytes(), name
        r = curl(*extra, "--list-only", url)
        assert r.returncode == 0 and name in r.stdout.decode(), (name, r.stderr)
    for name, url in [("lftp-explicit", f"ftp://{explicit}"), ("lftp-implicit", f"ftps://{implicit}")]:
        r = lftp(f"open -u ann,{PASSWORD} {url}; put {blob} -o {name}; "
                 f"get {name} -o {tmp_path / (name + '.back')}; cls -1")
        assert r.returncode == 0, (name, r.stderr)
        assert (tmp_path / f"{name}.back").read_bytes() == blob.read_bytes(), name
        assert name in r.stdout.decode(), name
    f = e.ftps()
    f.storbinary("STOR py.bin", io.BytesIO(blob.read_bytes()))
    out = io.BytesIO()
    f.retrbinary("RETR py.bin", out.write)
    assert out.getvalue() == blob.read_bytes()

    # Someone else at the client's address reaches the passive port first and
    # makes its own TLS session: it gets nothing, and the client a 425.
    host, port = f.makepasv()
    got = {}

    def thief():
        try:
            s = tls_context().wrap_socket(socket.create_connection((host, port), timeout=10),
                                          server_hostname=host)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            got["data"] = data
        except (OSError, ssl.SSLError) as err:
            got["data"], got["error"] = b"", repr(err)

    t = threading.Thread(target=thief)
    t.start()
    time.sleep(0.3)
    f.sendcmd("TYPE I")
    try:
        f.sendcmd("RETR py.bin")
        code = final_code(f)
    except ftplib.Error as err:
        code = int(str(err)[:3])
    t.join(20)
    assert code == 425, code
    assert got.get("data") == b"", got
    # The client goes on with a data connection of its own.
    out = io.BytesIO()
    f.retrbinary("RETR py.bin", out.write)
    assert out.getvalue() == blob.read_bytes()
    f.quit()
    wait_until(lambda: e.events("Data connection without the control connection's TLS session "
                                "refused"), 10, "the refusal's warning")

    # The session of another connection serves when that connection is signed
    # in as the same account, and never another account's transfer.
    context = tls_context()
    lender = e.ftps(context=context)
    for user, served in (("ann", True), ("bob", False)):
        b = e.ftps(user, Borrower, context)
        b.lender = lender
        out = io.BytesIO()
        try:
            b.retrbinary("RETR py.bin", out.write)
            code = 226
        except ftplib.Error as err:
            code = int(str(err)[:3])
        assert code == (226 if served else 425), (user, code)
        assert (out.getvalue() == blob.read_bytes()) == served, user
        b.quit()
    lender.quit()


def test_clear_data_on_ftps_is_refused_at_once(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    # curl with --ftp-ssl-control: AUTH SSL, then PROT C (refused), then clear
    # data: the 521 comes at once, not after a 30 s wait for a handshake.
    start = time.monotonic()
    r = curl("--ftp-ssl-control", f"ftp://127.0.0.1:{e.ports['explicit']}/")
    assert r.returncode != 0
    assert time.monotonic() - start < 10, r.stderr


def test_one_account_cannot_hold_every_passive_port(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    ann = [Ftp(e.ports["ftp"]) for _ in range(6)]
    for c in ann:
        assert c.login()[0] == 230
    codes = [c.cmd("PASV")[0] for c in ann]
    # Four ports: ann gets all but the reserve of two that only other accounts
    # can take, however many sessions it opens; each refusal comes after a
    # short wait for a port.
    assert sorted(codes) == [227, 227, 425, 425, 425, 425], codes
    bob = Ftp(e.ports["ftp"])
    assert bob.login("bob")[0] == 230
    got, code = bob.transfer("NLST")
    assert code == 226
    # Refusals of the account's own doing are warnings, once per session.
    wait_until(lambda: e.events("Passive listener limit of the account reached"), 10,
               "the limit's warning")
    warned = e.events("Passive listener limit of the account reached")
    assert 1 <= len(warned) <= 4 and all(w["level"] == "WARN" for w in warned), warned
    assert not e.events("Could not listen for a passive connection")
    for c in ann + [bob]:
        c.close()


def test_nlst_of_a_file_lists_its_own_path(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    (e.root / "top.txt").write_text("top")
    (e.root / "sub").mkdir()
    (e.root / "sub" / "a.txt").write_text("a")
    ftp = Ftp(e.ports["ftp"])
    ftp.login()
    for operand, want in [("top.txt", b"top.txt"), ("sub/a.txt", b"sub/a.txt"),
                          ("/sub/a.txt", b"/sub/a.txt"), ("sub", b"sub/a.txt"),
                          ("sub/", b"sub/a.txt")]:
        got, code = ftp.transfer(f"NLST {operand}")
        assert code == 226 and got.split(b"\r\n") == [want, b""], (operand, got)
        # What NLST names, RETR fetches.
        data, code = ftp.transfer(b"RETR " + want)
        assert code == 226, (operand, want)
    ftp.close()


def test_sign_out_closes_the_accounts_home(start_server, run, tmp_path):
    e = serve(start_server, run, tmp_path)
    pid = e.srv.proc.pid
    ftp = Ftp(e.ports["ftp"])
    time.sleep(0.3)
    base = fd_count(pid)
    # Each sign-in holds its home folder open; REIN, and a failed password
    # after a sign-in, let go of it at once, not at disconnect.
    for end in (lambda: ftp.cmd("REIN"), lambda: (ftp.cmd("USER bob"), ftp.cmd("PASS wrong"))):
        assert ftp.login()[0] == 230
        wait_until(lambda: fd_count(pid) == base + 1, 5, "the home folder open")
        end()
        wait_until(lambda: fd_count(pid) == base, 5, "the home folder closed")
    ftp.close()

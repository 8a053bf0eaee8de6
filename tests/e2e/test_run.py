"""run: the servers as a client and an operator meet them."""
import json
import os
import re
import signal
import socket
import subprocess
import ftplib
import ssl
import time

import pytest

from conftest import free_port

SSH_OPTIONS = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
               "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR"]


def write_config(tmp_path, servers, users=(), **extra):
    (tmp_path / "files").mkdir(exist_ok=True)
    cfg = {"root": str(tmp_path / "files"), "servers": servers, "users": list(users)}
    cfg.update(extra)
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    os.chmod(path, 0o600)  # as init writes it; others may not read a configuration
    return path


def sftp_entry(port, **extra):
    return {"protocol": "sftp", "bind": "127.0.0.1", "port": port, **extra}


@pytest.fixture
def key_user(tmp_path):
    """An account "alice" with her own home, signing in with an Ed25519 key."""
    key = tmp_path / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    (tmp_path / "files" / "alice").mkdir(parents=True)
    user = {"username": "alice", "public_keys": [(tmp_path / "id_ed25519.pub").read_text().strip()],
            "home": "alice", "permissions": ["read", "write", "delete", "list"]}
    return key, user


def sftp(key, port, commands, cwd):
    return subprocess.run(
        ["sftp", "-b", "-", "-P", str(port), "-i", str(key), *SSH_OPTIONS, "alice@127.0.0.1"],
        input=commands.encode(), cwd=cwd, capture_output=True, timeout=60)


def test_sftp_session_is_logged_and_sigterm_stops(confined, start_server, tmp_path, key_user):
    key, user = key_user
    port = free_port()
    cfg = write_config(tmp_path, [sftp_entry(port)], [user])
    srv = start_server("-config", str(cfg))
    listening = srv.wait_event("listening")
    assert (listening["proto"], listening["address"]) == ("sftp", f"127.0.0.1:{port}")

    payload = os.urandom(100_000)
    (tmp_path / "up.bin").write_bytes(payload)
    r = sftp(key, port, "put up.bin stored.bin\nget stored.bin down.bin\n", tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "files" / "alice" / "stored.bin").read_bytes() == payload
    assert (tmp_path / "down.bin").read_bytes() == payload
    srv.wait_event("disconnect")

    by_event = {}
    for rec in srv.records():
        by_event.setdefault(rec["msg"], rec)
    for name in ("connect", "login", "upload", "download", "disconnect"):
        rec = by_event[name]
        assert rec["level"] == "INFO"
        assert rec["proto"] == "sftp"
        assert re.fullmatch(r"127\.0\.0\.1:\d+", rec["remote"]), rec
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", rec["time"])
    assert by_event["login"]["user"] == "alice"
    assert by_event["login"]["method"] == "key"
    for name in ("upload", "download"):
        assert by_event[name]["user"] == "alice"
        assert by_event[name]["path"] == "/stored.bin"
        assert by_event[name]["bytes"] == len(payload)

    code, err = srv.stop(signal.SIGTERM)
    assert (code, err) == (0, "")
    tail = [rec["msg"] for rec in srv.records()][-2:]
    assert tail == ["stopping", "stopped"]
    # The same events went to the event files of the data folder.
    files = sorted((tmp_path / "tarnwick-data" / "logs").glob("events-*.jsonl"))
    saved = [json.loads(l)["event"] for f in files for l in f.read_text().splitlines()]
    assert {"login", "upload", "download", "stopping", "stopped"} <= set(saved)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP])
def test_text_format_and_orderly_stop(start_server, tmp_path, sig):
    port = free_port()
    cfg = write_config(tmp_path, [sftp_entry(port)])
    srv = start_server("-config", str(cfg), "-log", "text")
    line = srv.wait_for(lambda l: "msg=listening" in l)
    assert re.fullmatch(r"time=\S+ level=INFO msg=listening proto=sftp address=127\.0\.0\.1:"
                        + str(port), line), line
    code, err = srv.stop(sig)
    assert (code, err) == (0, "")
    assert srv.lines[-2].endswith(" level=INFO msg=stopping")
    assert srv.lines[-1].endswith(" level=INFO msg=stopped")


def test_a_port_in_use_fails_its_entry_alone_and_all_taken_ends_the_start(start_server, tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    first = free_port()
    cfg = write_config(tmp_path, [sftp_entry(first), sftp_entry(port)])
    srv = start_server("-config", str(cfg))
    failed = srv.wait_event("start_failed")
    assert failed["error"].startswith(f"sftp server on 127.0.0.1:{port}: "), failed
    assert "in use" in failed["error"]
    # The other entry serves.
    with socket.create_connection(("127.0.0.1", first), timeout=5) as c:
        assert c.recv(64).startswith(b"SSH-2.0-")
    assert srv.stop() == (0, "")

    # With no entry able to start, the start fails and the program ends.
    cfg = write_config(tmp_path, [sftp_entry(port)])
    srv = start_server("-config", str(cfg))
    code, err = srv.finish()
    taken.close()
    assert code == 1
    assert re.fullmatch(rf"varuzozor: sftp server on 127\.0\.0\.1:{port}: .*\n", err), err
    assert "in use" in err
    records = srv.records()
    assert [r["msg"] for r in records] == ["start_failed"]
    assert records[-1]["error"] == err[len("varuzozor: "):-1]


def test_flag_errors(start_server):
    srv = start_server("-bogus")
    code, err = srv.finish()
    assert code == 2
    assert err.startswith("flag provided but not defined: -bogus\nUsage of run:\n")
    for flag, text in [("-config", "configuration file"), ("-log", "log format: json or text"),
                       ("-node", "name of this computer in a failover cluster")]:
        assert f"  {flag} string\n    \t{text}" in err


def admin_section(port, bind="127.0.0.1"):
    return {"bind": bind, "port": port, "password_hash": "$2b$10$" + "a" * 53}


def get_json(url, context=None):
    import urllib.request
    with urllib.request.urlopen(url, timeout=10, context=context) as r:
        return r.status, dict(r.headers), json.loads(r.read())


def test_admin_page_keeps_the_process_up_when_a_server_cannot_start(start_server, tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    admin_port = free_port()
    cfg = write_config(
        tmp_path,
        [{"protocol": "ftp", "bind": "127.0.0.1", "port": busy.getsockname()[1]},
         sftp_entry(free_port())],
        admin=admin_section(admin_port))
    srv = start_server("-config", str(cfg))
    listening = srv.wait_event("admin_listening")
    assert listening["url"] == f"http://127.0.0.1:{admin_port}/"
    assert [r for r in srv.records() if r["msg"] == "start_failed"]
    assert srv.proc.poll() is None
    status, headers, body = get_json(f"http://127.0.0.1:{admin_port}/api/app")
    assert status == 200 and body["accounts"] is False
    assert headers["X-Frame-Options"] == "DENY"
    busy.close()
    assert srv.stop() == (0, "")


def test_admin_page_off_loopback_speaks_tls12_or_later(start_server, tmp_path):
    # The page binds every address, so its port must be free on all of them;
    # one can still be taken by the time the page binds: then try another.
    errors = []
    for _ in range(3):
        with socket.socket() as probe:
            probe.bind(("0.0.0.0", 0))
            admin_port = probe.getsockname()[1]
        cfg = write_config(tmp_path, [sftp_entry(free_port())],
                           admin=admin_section(admin_port, bind="0.0.0.0"),
                           data_dir=str(tmp_path / "data"))
        srv = start_server("-config", str(cfg))
        line = srv.wait_for(lambda line: "admin_listening" in line or '"stopped"' in line)
        if "admin_listening" in line:
            break
        errors.append(srv.finish())
        assert errors[-1][0] == 1 and "in use" in errors[-1][1].lower(), errors
    assert "admin_listening" in line, errors
    assert srv.wait_event("admin_listening")["url"] == f"https://0.0.0.0:{admin_port}/"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    status, _, _ = get_json(f"https://127.0.0.1:{admin_port}/api/app", ctx)
    assert status == 200
    def handshake(highest):
        # One client whose lowest version is whatever this OpenSSL still
        # offers, so only the server's floor decides.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        ctx.maximum_version = highest
        with socket.create_connection(("127.0.0.1", admin_port), timeout=10) as raw:
            with ctx.wrap_socket(raw) as tls:
                return tls.version()

    assert handshake(ssl.TLSVersion.TLSv1_2) == "TLSv1.2"
    with pytest.raises((ssl.SSLError, ConnectionError)):
        handshake(ssl.TLSVersion.TLSv1_1)
    assert srv.stop() == (0, "")


def test_admin_page_that_cannot_listen_ends_the_start(start_server, tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    cfg = write_config(tmp_path, [sftp_entry(free_port())], admin=admin_section(port))
    srv = start_server("-config", str(cfg))
    code, err = srv.finish()
    assert code == 1
    assert err.startswith(f"varuzozor: administration page on 127.0.0.1:{port}: ")
    busy.close()


def test_systemd_notifications(start_server, tmp_path):
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(15)
    port = free_port()
    cfg = write_config(tmp_path, [sftp_entry(port)])
    srv = start_server("-config", str(cfg), env={"NOTIFY_SOCKET": path})
    assert sock.recv(4096) == b"READY=1"
    # Ready means listening.
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    srv.proc.send_signal(signal.SIGTERM)
    assert sock.recv(4096) == b"STOPPING=1"
    assert srv.finish() == (0, "")
    sock.close()


def test_closed_standard_output_does_not_end_the_server(start_server, tmp_path):
    port = free_port()
    cfg = write_config(tmp_path, [sftp_entry(port)])
    read_end, write_end = os.pipe()
    srv = start_server("-config", str(cfg), stdout=write_end)
    os.close(write_end)
    os.close(read_end)  # every later log line now meets a broken pipe
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            break
        except OSError:
            assert time.monotonic() < deadline, "never listened"
            time.sleep(0.05)
    time.sleep(0.3)  # the "connect" and "disconnect" lines were written meanwhile
    assert srv.proc.poll() is None
    assert srv.stop() == (0, "")


def test_first_start_signs_in_with_the_printed_password(confined, run, start_server, tmp_path):
    """The first start of the README: init, then run, then sftp with the printed password."""
    r = run("init")
    assert r.returncode == 0, r.stderr
    password = re.search(r'File account "admin", password: (\S+)\n', r.stdout.decode())[1]
    cfg_path = tmp_path / "tarnwick.json"
    cfg = json.loads(cfg_path.read_text())
    sftp_port = free_port()
    for s in cfg["servers"]:  # the same file on loopback and free ports
        s["bind"] = "127.0.0.1"
        s["port"] = sftp_port if s["protocol"] == "sftp" else free_port()
    cfg_path.write_text(json.dumps(cfg, indent=2))

    srv = start_server()  # the default configuration file
    srv.wait_for(lambda line: '"msg":"listening"' in line and '"sftp"' in line)
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(f"#!/bin/sh\necho '{password}'\n")
    askpass.chmod(0o700)
    (tmp_path / "hello.txt").write_text("hello\n")
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force")
    r = subprocess.run(
        ["sftp", "-P", str(sftp_port), "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
         "-o", "LogLevel=ERROR", "admin@127.0.0.1"],
        input=b"put hello.txt\n", cwd=tmp_path, env=env, capture_output=True, timeout=60,
        start_new_session=True)  # no terminal: the password comes from SSH_ASKPASS
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "files" / "hello.txt").read_text() == "hello\n"
    login = srv.wait_event("login")
    assert (login["user"], login["method"]) == ("admin", "password")
    assert srv.stop() == (0, "")


@pytest.mark.parametrize("closed", [(1,), (0, 1, 2)])
def test_closed_standard_descriptors_never_reach_files_or_clients(start_server, tmp_path, key_user,
                                                                   closed):
    key, user = key_user
    port = free_port()
    cfg = write_config(tmp_path, [sftp_entry(port)], [user])

    def close_them():
        for fd in closed:
            os.close(fd)

    srv = start_server("-config", str(cfg), stdout=subprocess.DEVNULL, preexec_fn=close_them)
    payload = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(payload)
    deadline = time.monotonic() + 15
    while True:
        r = sftp(key, port, "put up.bin stored.bin\n", tmp_path)
        if r.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert r.returncode == 0, r.stderr
    # Log records written to "standard output" would land in the upload, in
    # the event file (each record twice) or in the client's connection.
    assert (tmp_path / "files" / "alice" / "stored.bin").read_bytes() == payload
    assert srv.stop()[0] == 0
    files = sorted((tmp_path / "tarnwick-data" / "logs").glob("events-*.jsonl"))
    records = [json.loads(l) for f in files for l in f.read_text().splitlines()]
    # Console records carry no id: one in the event file came through descriptor 1.
    ids = [rec.get("id") for rec in records]
    assert None not in ids and len(ids) == len(set(ids)) and ids, ids
    assert {"upload", "stopping", "stopped"} <= {rec["event"] for rec in records}


def test_keys_and_a_configuration_others_can_read_and_a_data_folder_others_can_write_are_reported(
        start_server, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    host_key = data / "sftp-host-key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(host_key)],
                   check=True)
    tls_key = tmp_path / "tls-key.pem"
    tls_cert = tmp_path / "tls-cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost", "-days", "1",
                    "-keyout", str(tls_key), "-out", str(tls_cert)],
                   check=True, capture_output=True)
    servers = [sftp_entry(free_port()),
               {"protocol": "ftps", "bind": "127.0.0.1", "port": free_port(),
                "cert_file": str(tls_cert), "key_file": str(tls_key)}]
    cfg = write_config(tmp_path, servers, data_dir=str(data))
    os.chmod(data, 0o777)
    os.chmod(host_key, 0o644)
    os.chmod(tls_key, 0o604)
    os.chmod(cfg, 0o644)  # it holds password hashes and secrets

    srv = start_server("-config", str(cfg))
    srv.wait_for(lambda line: '"msg":"listening"' in line and '"sftp"' in line)
    warned = {r["path"]: r for r in srv.records() if r["msg"] == "insecure_permissions"}
    assert sorted(warned) == sorted([str(data), str(host_key), str(tls_key), str(cfg)])
    assert {p: r["mode"] for p, r in warned.items()} == {
        str(data): "0777", str(host_key): "0644", str(tls_key): "0604", str(cfg): "0644"}
    assert all(r["level"] == "WARN" and r["reason"] for r in warned.values())
    assert srv.stop()[0] == 0

    os.chmod(data, 0o700)
    os.chmod(host_key, 0o600)
    os.chmod(tls_key, 0o600)
    os.chmod(cfg, 0o640)  # a group may read it
    srv = start_server("-config", str(cfg))
    srv.wait_for(lambda line: '"msg":"listening"' in line and '"sftp"' in line)
    assert srv.stop()[0] == 0
    assert "insecure_permissions" not in [r["msg"] for r in srv.records()]


def served_keys(sftp_port, ftps_port):
    """The SSH host key and the FTPS certificate that a running server presents."""
    scan = subprocess.run(["ssh-keyscan", "-T", "10", "-t", "ed25519", "-p", str(sftp_port),
                           "127.0.0.1"], capture_output=True, timeout=30)
    host_key = scan.stdout.decode().split()[1:3]
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ftplib.FTP_TLS(context=ctx) as ftp:
        ftp.connect("127.0.0.1", ftps_port, timeout=10)
        ftp.auth()
        cert = ftp.sock.getpeercert(binary_form=True)
    return host_key, cert


def test_processes_starting_at_once_on_one_data_folder_serve_the_same_keys(
        start_server, tmp_path):
    for attempt in range(3):
        data = tmp_path / f"data{attempt}"
        runs = []
        for n in range(2):
            sftp_port, ftps_port = free_port(), free_port()
            servers = [sftp_entry(sftp_port),
                       {"protocol": "ftps", "bind": "127.0.0.1", "port": ftps_port}]
            cfg = write_config(tmp_path, servers, data_dir=str(data))
            cfg = cfg.rename(tmp_path / f"c{attempt}-{n}.json")
            runs.append((start_server("-config", str(cfg)), sftp_port, ftps_port))
        seen = []
        for srv, sftp_port, ftps_port in runs:
            srv.wait_for(lambda line: '"msg":"listening"' in line and '"sftp"' in line)
            srv.wait_for(lambda line: '"msg":"listening"' in line and '"ftps"' in line)
            seen.append(served_keys(sftp_port, ftps_port))
        assert seen[0][0] and seen[0][0] == seen[1][0], attempt
        assert seen[0][1] == seen[1][1], attempt
        for srv, _, _ in runs:
            assert srv.stop()[0] == 0
        # A later start serves them too.
        srv = start_server("-config", str(tmp_path / f"c{attempt}-0.json"))
        srv.wait_for(lambda line: '"msg":"listening"' in line and '"ftps"' in line)
        assert served_keys(runs[0][1], runs[0][2]) == seen[0]
        assert srv.stop()[0] == 0

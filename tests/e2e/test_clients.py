"""The clients people already have, as they come on Debian 12: curl (libcurl with
libssh2 1.10) over SFTP and implicit FTPS, and OpenSSH held to the algorithms
that older or smaller SSH libraries speak."""
import hashlib
import json
import os
import subprocess

import pytest

from conftest import free_port
from test_ftp_data import free_range
from test_run import SSH_OPTIONS

PASSWORD = "ann-password"


@pytest.fixture
def servers(start_server, run, tmp_path):
    """One SFTP and one implicit FTPS endpoint; "ann" signs in by password or key."""
    key = tmp_path / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    r = run("hash", stdin=(PASSWORD + "\n").encode())
    assert r.returncode == 0, r.stderr
    ports = {"sftp": free_port(), "ftps": free_port()}
    (tmp_path / "files").mkdir()
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]},
                       {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["ftps"],
                        "tls_mode": "implicit"}],
           "users": [{"username": "ann", "password_hash": r.stdout.decode().strip(),
                      "public_keys": [(tmp_path / "id_ed25519.pub").read_text().strip()],
                      "home": ".", "permissions": ["read", "write", "delete", "list"]}]}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    path.chmod(0o600)  # it holds a password hash: readable by others it is warned about
    srv = start_server("-config", str(path))
    for _ in range(2):
        srv.wait_event("listening")
    srv.wait_listening(ports["ftps"], ports["sftp"])
    return srv, ports, key


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--user", f"ann:{PASSWORD}", *args],
                          capture_output=True, timeout=120)


def test_debian_curl_uploads_and_downloads_over_sftp_and_implicit_ftps(servers, tmp_path):
    srv, ports, _ = servers
    version = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout
    assert "libssh2" in version, version  # the SSH library the issue is about
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(8 << 20))
    cases = [
        # -k: libssh2 then takes the host key without a known_hosts file.
        ("sftp", f"sftp://127.0.0.1:{ports['sftp']}/", ["-k"]),
        ("ftps", f"ftps://127.0.0.1:{ports['ftps']}/", ["-k"]),
    ]
    for name, url, extra in cases:
        r = curl(*extra, "-T", str(big), url + f"{name}.bin")
        assert r.returncode == 0, (name, r.stderr)
        assert sha(tmp_path / "files" / f"{name}.bin") == sha(big), name
        back = tmp_path / f"back-{name}.bin"
        r = curl(*extra, "-o", str(back), url + f"{name}.bin")
        assert r.returncode == 0, (name, r.stderr)
        assert sha(back) == sha(big), name
    uploads = [e["path"] for e in srv.records() if e.get("msg") == "upload"]
    assert len(uploads) == 2 and all(p.endswith(".bin") for p in uploads), uploads


def ssh_offer(port, key, *options):
    """Runs `sftp` with extra -o options; returns (exit code, debug output)."""
    args = ["sftp", "-vv", "-b", "-", "-P", str(port), "-i", str(key)]
    for o in options:
        args += ["-o", o]
    args += [*SSH_OPTIONS[:-2], "ann@127.0.0.1"]
    r = subprocess.run(args, input=b"pwd\n", capture_output=True, timeout=60)
    return r.returncode, r.stderr.decode(errors="replace")


@pytest.mark.parametrize("options, connects", [
    # libssh2 1.10 (curl, PHP ssh2): AES-CTR with the plain SHA-2 MACs.
    (["Ciphers=aes128-ctr", "MACs=hmac-sha2-256"], True),
    (["Ciphers=aes256-ctr", "MACs=hmac-sha2-512"], True),
    # JSch-class and PuTTY-class choices the server keeps.
    (["KexAlgorithms=ecdh-sha2-nistp256", "Ciphers=aes128-ctr", "MACs=hmac-sha2-256"], True),
    (["KexAlgorithms=diffie-hellman-group14-sha256"], True),
    (["Ciphers=aes256-gcm@openssh.com"], True),
    # Never offered: SHA-1 MACs, CBC, SHA-1 key exchange, ssh-rsa SHA-1 signatures.
    (["Ciphers=aes128-ctr", "MACs=hmac-sha1"], False),
    (["Ciphers=aes128-cbc"], False),
    (["KexAlgorithms=diffie-hellman-group14-sha1"], False),
    (["HostKeyAlgorithms=ssh-rsa"], False),
])
def test_openssh_with_older_algorithm_sets(servers, options, connects):
    _, ports, key = servers
    code, debug = ssh_offer(ports["sftp"], key, *options)
    assert (code == 0) == connects, debug[-3000:]


def test_offer_keeps_strict_key_exchange(servers):
    _, ports, key = servers
    code, debug = ssh_offer(ports["sftp"], key, "LogLevel=DEBUG3")
    assert code == 0, debug[-3000:]
    offer = next(line for line in debug.splitlines() if "peer server KEXINIT proposal" in line)
    lines = debug.splitlines()
    at = lines.index(offer)
    proposal = "\n".join(lines[at:at + 12])
    assert "kex-strict-s-v00@openssh.com" in proposal, proposal
    for banned in ("hmac-sha1", "-cbc", "diffie-hellman-group1-sha1", "ssh-rsa,", "ssh-dss"):
        assert banned not in proposal, (banned, proposal)


@pytest.mark.parametrize("transfers", [4, 16])
def test_rclone_syncs_over_explicit_ftps_in_parallel(start_server, run, tmp_path, transfers):
    """rclone keeps one TLS session cache for its parallel control connections,
    so a data connection often resumes the session of another connection of
    the same account; and its transfers together hold many passive ports."""
    r = run("hash", stdin=(PASSWORD + "\n").encode())
    assert r.returncode == 0, r.stderr
    port, passive = free_port(), free_range(20)
    (tmp_path / "files").mkdir()
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "ftps", "bind": "127.0.0.1", "port": port,
                        "tls_mode": "explicit", "passive_ports": f"{passive}-{passive + 19}"}],
           "users": [{"username": "ann", "password_hash": r.stdout.decode().strip(),
                      "home": ".", "permissions": ["read", "write", "delete", "list"]}]}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    path.chmod(0o600)  # it holds a password hash: readable by others it is warned about
    srv = start_server("-config", str(path))
    srv.wait_listening(port)
    src = tmp_path / "src"
    src.mkdir()
    for i in range(200):
        (src / f"f{i:03}.bin").write_bytes(os.urandom(100 + 97 * i))
    obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True,
                              check=True).stdout.strip()
    back = tmp_path / "back"
    for what, there in (("up", [str(src), ":ftp:/synced"]), ("down", [":ftp:/synced", str(back)])):
        r = subprocess.run(
            ["rclone", "--ftp-host", "127.0.0.1", "--ftp-port", str(port), "--ftp-user", "ann",
             "--ftp-pass", obscured, "--ftp-explicit-tls", "--ftp-no-check-certificate",
             "--transfers", str(transfers), "--retries", "1", "--low-level-retries", "1",
             "sync", *there],
            capture_output=True, timeout=180, env=dict(os.environ, RCLONE_CONFIG="/nonexistent"))
        assert r.returncode == 0, (what, r.stderr.decode()[-3000:])
    for f in src.iterdir():
        assert (back / f.name).read_bytes() == f.read_bytes(), f.name
    refusals = [e for e in srv.records() if e.get("level") in ("WARN", "ERROR")]
    assert not refusals, refusals[:5]

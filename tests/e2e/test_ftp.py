"""FTP and FTPS through `run`, with curl and lftp as users drive them."""
import hashlib
import json
import os
import subprocess

import pytest

from conftest import free_port

pytestmark = pytest.mark.usefixtures("confined")

HASH = None


def password_hash(run):
    global HASH
    if HASH is None:
        r = run("hash", stdin=b"ann-password\n")
        assert r.returncode == 0, r.stderr
        HASH = r.stdout.decode().strip()
    return HASH


def start(start_server, run, tmp_path):
    ports = {"ftp": free_port(), "explicit": free_port(), "implicit": free_port()}
    passive = free_port()
    servers = [
        {"protocol": "ftp", "bind": "127.0.0.1", "port": ports["ftp"]},
        {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["explicit"], "tls_mode": "explicit"},
        {"protocol": "ftps", "bind": "127.0.0.1", "port": ports["implicit"], "tls_mode": "implicit"},
    ]
    (tmp_path / "files").mkdir(exist_ok=True)
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"), "servers": servers,
           "users": [{"username": "ann", "password_hash": password_hash(run),
                      "permissions": ["read", "write", "delete", "list"]}],
           "security": {"max_connections": 0, "max_connections_per_ip": 0,
                        "max_login_failures": 5, "ban_minutes": 15, "max_upload_mb": 0,
                        "ban_escalation": {"ban_multiplier": 1, "ban_max_minutes": 0,
                                           "ban_memory_hours": 0}}}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    srv = start_server("-config", str(path))
    for _ in range(3):
        srv.wait_event("listening")
    srv.wait_for(lambda line: f':{ports["implicit"]}"' in line)
    return srv, ports


def curl(*args):
    return subprocess.run(["curl", "-sS", "--user", "ann:ann-password", *args],
                          capture_output=True, timeout=60)


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_curl_over_ftp_and_both_ftps_modes(start_server, run, tmp_path):
    srv, ports = start(start_server, run, tmp_path)
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(16 << 20))
    cases = [
        ("plain", f"ftp://127.0.0.1:{ports['ftp']}/", []),
        ("explicit", f"ftp://127.0.0.1:{ports['explicit']}/", ["--ssl-reqd", "-k"]),
        ("implicit", f"ftps://127.0.0.1:{ports['implicit']}/", ["-k"]),
    ]
    for name, url, extra in cases:
        r = curl(*extra, "-T", str(big), url + f"{name}.bin")
        assert r.returncode == 0, (name, r.stderr)
        back = tmp_path / f"back-{name}.bin"
        r = curl(*extra, "-o", str(back), url + f"{name}.bin")
        assert r.returncode == 0, (name, r.stderr)
        assert sha(back) == sha(big), name
        # Resume a download from the middle (REST).
        half = tmp_path / f"half-{name}.bin"
        half.write_bytes(big.read_bytes()[: 5 << 20])
        r = curl(*extra, "-C", "-", "-o", str(half), url + f"{name}.bin")
        assert r.returncode == 0, (name, r.stderr)
        assert sha(half) == sha(big), name
    # The explicit endpoint refuses to sign in before TLS.
    r = curl(f"ftp://127.0.0.1:{ports['explicit']}/")
    assert r.returncode != 0
    srv.stop()
    records = srv.records()
    uploads = [r for r in records if r["msg"] == "upload"]
    assert sorted(r["proto"] for r in uploads) == ["ftp", "ftps", "ftps"]
    assert all(r["user"] == "ann" and r["bytes"] == 16 << 20 for r in uploads)
    assert {r["msg"] for r in records} >= {"connect", "login", "upload", "download", "disconnect"}


def test_lftp_mirror(start_server, run, tmp_path):
    srv, ports = start(start_server, run, tmp_path)
    src = tmp_path / "src"
    src.mkdir()
    for i in range(50):
        (src / f"f{i}.txt").write_bytes(os.urandom(4096))
    (src / "sub").mkdir()
    (src / "sub" / "deep.txt").write_text("deep")
    script = (f"set ftp:ssl-allow no; open -u ann,ann-password ftp://127.0.0.1:{ports['ftp']}; "
              f"mirror -R {src} /mirror; mirror /mirror {tmp_path / 'down'}; "
              f"cls -1 /mirror; quit")
    r = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    for f in src.rglob("*"):
        if f.is_file():
            rel = f.relative_to(src)
            assert (tmp_path / "files" / "ann" / "mirror" / rel).read_bytes() == f.read_bytes()
            assert (tmp_path / "down" / rel).read_bytes() == f.read_bytes()
    assert srv.stop()[0] == 0

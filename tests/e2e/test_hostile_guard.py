"""A spray of refused connections from many loopback addresses against `run`:
the activity log and the connection guard stay bounded, and the events logged
before the spray stay in the event files."""
import json
import socket
import time

from conftest import free_port
from hostile import Ftp, rss_kib, ssh, wait_until
from test_hostile import NO_LIMITS, password_hash

SPRAY_NET = "127.64.0.0/10"
PER_MINUTE = 30  # "refused" records in one minute over all addresses


def spray_address(i):
    v = (64 << 16) + i  # 127.64.0.0 upward
    return f"127.{(v >> 16) & 255}.{(v >> 8) & 255}.{v & 255}"


def spray(port, first, count):
    """One connection from each of `count` addresses; returns how many got
    through the handshake (the server then closes them without a byte)."""
    connected = 0
    for i in range(first, first + count):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.bind((spray_address(i), 0))
            s.connect(("127.0.0.1", port))
            connected += 1
        except OSError:
            pass
        finally:
            s.close()
    return connected


def event_file_records(logs):
    records = []
    for path in sorted(logs.glob("events-*.jsonl")):
        for line in path.read_text().splitlines():
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


def test_a_refused_spray_from_many_addresses_keeps_the_log_and_the_guard_bounded(
        start_server, run, tmp_path):
    root = tmp_path / "files"
    root.mkdir()
    data = tmp_path / "data"
    sftp_port, ftp_port = free_port(), free_port()
    security = dict(NO_LIMITS, deny=[SPRAY_NET])
    cfg = {"root": str(root), "data_dir": str(data),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port},
                       {"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}],
           "users": [{"username": "ann", "password_hash": password_hash(run), "home": ".",
                      "permissions": ["read", "write", "delete", "list"]}],
           "security": security,
           "log": {"save": True, "retention_days": 30, "max_mb": 1}}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    srv = start_server("-config", str(path))
    srv.wait_listening(ftp_port, sftp_port)

    # The upload that must survive the spray.
    ftp = Ftp(ftp_port)
    assert ftp.login()[0] == 230
    assert ftp.transfer("STOR before-spray.txt", upload=b"kept\n")[1] == 226
    ftp.close()
    srv.wait_event("upload")
    base_rss = rss_kib(srv.proc.pid)

    # 40,000 addresses, half on each endpoint, in two rounds.
    started = time.monotonic()
    connected = spray(ftp_port, 0, 10000) + spray(sftp_port, 10000, 10000)
    half_rss = rss_kib(srv.proc.pid)
    connected += spray(ftp_port, 20000, 10000) + spray(sftp_port, 30000, 10000)
    took = time.monotonic() - started
    assert connected == 40000
    wait_until(lambda: any(r.get("msg") == "refused" for r in srv.records()), what="refusals")
    end_rss = rss_kib(srv.proc.pid)

    refused = [r for r in srv.records() if r.get("msg") == "refused"]
    minutes = int(took // 60) + 1
    assert 1 <= len(refused) <= PER_MINUTE * (minutes + 1), len(refused)
    assert all(r["reason"] == "address is on the refuse list" for r in refused)

    logs = data / "logs"
    sizes = [p.stat().st_size for p in logs.glob("events-*.jsonl")]
    on_disk = event_file_records(logs)
    uploads = [r for r in on_disk if r["event"] == "upload"]
    assert uploads and uploads[0]["attrs"]["path"].endswith("before-spray.txt"), uploads
    assert sum(sizes) <= 1 << 20, sizes
    print(f"40,000 refused connections in {took:.1f}s: {len(refused)} \"refused\" records, "
          f"{sum(sizes)} bytes of event files in {len(sizes)} files; RSS "
          f"{base_rss} -> {half_rss} -> {end_rss} KiB")
    # Bounded: the second 20,000 addresses cost no more than noise.
    assert end_rss - base_rss < 4 * 1024, (base_rss, half_rss, end_rss)
    assert end_rss - half_rss < 1024, (half_rss, end_rss)

    # Served as before.
    t = ssh(sftp_port)
    t.close()
    ftp = Ftp(ftp_port)
    assert ftp.login()[0] == 230
    assert ftp.transfer("RETR before-spray.txt") == (b"kept\n", 226)
    ftp.close()

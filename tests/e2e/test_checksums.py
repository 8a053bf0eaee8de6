"""Checksums without a download, with the clients that ask for them: paramiko's
SFTPFile.check (the check-file extension), OpenSSH's sftp (which lists the
extensions the server offers), lftp and Python's ftplib (HASH, OPTS HASH and
the X commands)."""
import ftplib
import hashlib
import json
import os
import socket
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import free_port
from test_run import SSH_OPTIONS

pytestmark = pytest.mark.usefixtures("confined")

PASSWORD = "ann-password"
# A sparse file far larger than its data: refused rather than hashed.
HUGE = 24 << 30
# A sparse file the server still hashes (its holes within the 1 GiB that any
# file may have), which at SLOW_KIB KiB/s takes long enough to leave or abort
# in the middle.
LONG = 1 << 30
SLOW_KIB = 8192
HASHERS = [f"h{i}" for i in range(8)]


@pytest.fixture
def servers(start_server, run, tmp_path):
    """An SFTP and a plain FTP endpoint; "ann" may read, "lister" may only list.
    Both homes hold the same files; a decoy lies outside them."""
    key = tmp_path / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    r = run("hash", stdin=(PASSWORD + "\n").encode())
    assert r.returncode == 0, r.stderr
    pw = r.stdout.decode().strip()
    root = tmp_path / "files"
    home = root / "ann"
    home.mkdir(parents=True)
    (root / "decoy").mkdir()
    (root / "decoy" / "secret").write_bytes(b"decoy data")
    (home / "out").symlink_to(root / "decoy" / "secret")
    (home / "dir").mkdir()
    data = os.urandom(3 << 20) + b"tail"
    (home / "data.bin").write_bytes(data)
    (home / "my file 2024").write_bytes(b"spaces")
    with open(home / "huge.bin", "wb") as f:
        f.truncate(HUGE)
    with open(home / "long.bin", "wb") as f:
        f.truncate(LONG)
    ports = {"sftp": free_port(), "ftp": free_port()}
    users = [{"username": name, "password_hash": pw, "home": "ann", "permissions": perms}
             for name, perms in [("ann", ["read", "write", "delete", "list"]),
                                 ("lister", ["list"]), ("slow", ["read", "list"])]
             + [(h, ["read", "list"]) for h in HASHERS]]
    users[0]["public_keys"] = [(tmp_path / "id_ed25519.pub").read_text().strip()]
    users[2]["download_limit_kib_s"] = SLOW_KIB
    cfg = {"root": str(root), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": ports["sftp"]},
                       {"protocol": "ftp", "bind": "127.0.0.1", "port": ports["ftp"]}],
           "users": users,
           "security": {"max_connections_per_ip": 100}}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2))
    srv = start_server("-config", str(path))
    srv.wait_listening(ports["sftp"], ports["ftp"])
    return srv, ports, data


def sftp_client(port, user="ann"):
    t = paramiko.Transport(("127.0.0.1", port))
    t.connect(username=user, password=PASSWORD)
    return t, paramiko.SFTPClient.from_transport(t)


def ftp_client(port, user="ann"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=30)
    f.login(user, PASSWORD)
    return f


# paramiko sends an int as 32 bits and its own int subclass as 64.
U64 = getattr(paramiko.sftp_client, "long", None) or getattr(paramiko.sftp_client, "int64")


class Pending:
    """Where paramiko would deliver the reply of a request sent without waiting."""


def check_file_name(sftp, name, algorithms):
    """The by-name form, as clients without an open handle send it."""
    return sftp._request(paramiko.sftp.CMD_EXTENDED, "check-file-name", name, algorithms,
                         U64(0), U64(0), 0)[1]


def events(srv, name):
    return [e for e in srv.records() if e.get("msg") == name]


def test_paramiko_check_matches_local_hashes(servers):
    srv, ports, data = servers
    t, sftp = sftp_client(ports["sftp"])
    try:
        with sftp.open("data.bin", "rb") as f:
            assert f.check("sha256") == hashlib.sha256(data).digest()
            assert f.check("md5", 1000, 5000) == hashlib.md5(data[1000:6000]).digest()
            blocks = f.check("sha1", 0, 0, 1 << 20)
            assert blocks == b"".join(hashlib.sha1(data[i:i + (1 << 20)]).digest()
                                      for i in range(0, len(data), 1 << 20))
            # The handle is still good for reading.
            assert f.read(4) == data[:4]
            with pytest.raises(IOError):
                f.check("crc32")
            with pytest.raises(IOError):
                f.check("md5", 0, 0, 100)  # blocks below 256 bytes
        msg = check_file_name(sftp, "data.bin", "sha384,sha512")
        assert msg.get_text() == "check-file"
        assert msg.get_text() == "sha512"
        assert msg.get_remainder() == hashlib.sha512(data).digest()
        for name, error in (("missing", IOError), ("dir", IOError), ("out", IOError),
                            ("../decoy/secret", IOError)):
            with pytest.raises(error):
                check_file_name(sftp, name, "md5")
    finally:
        t.close()
    # Read permission is needed, as for a download.
    t, sftp = sftp_client(ports["sftp"], "lister")
    try:
        with pytest.raises(PermissionError):
            check_file_name(sftp, "data.bin", "md5")
    finally:
        t.close()
    srv.wait_event("disconnect")
    done = [(e["path"], e["algorithm"], e["bytes"]) for e in events(srv, "checksum")]
    assert ("data.bin", "sha256", len(data)) in done
    assert ("data.bin", "sha512", len(data)) in done
    # The checksums count no traffic: the one download is the short read above.
    assert all(e["bytes"] < len(data) for e in events(srv, "download"))
    assert [e["path"] for e in events(srv, "denied") if e.get("user") == "lister"] == ["data.bin"]


def test_openssh_sftp_sees_the_extensions(servers, tmp_path):
    _, ports, _ = servers
    r = subprocess.run(["sftp", "-vvv", "-b", "-", "-P", str(ports["sftp"]),
                        "-i", str(tmp_path / "id_ed25519"), *SSH_OPTIONS[:-2], "ann@127.0.0.1"],
                       input=b"pwd\n", capture_output=True, timeout=60)
    debug = r.stderr.decode(errors="replace")
    assert r.returncode == 0, debug[-3000:]
    for ext in ("check-file-handle", "check-file-name"):
        # OpenSSH's client lists it among the server's extensions (and uses none).
        assert f'server extension "{ext}"' in debug, debug[-3000:]


def test_ftp_hash_and_x_commands(servers):
    srv, ports, data = servers
    f = ftp_client(ports["ftp"])
    try:
        feat = f.sendcmd("FEAT")
        assert " HASH SHA-512;SHA-256*;SHA-1;MD5" in feat
        for cmd in ("XMD5", "XSHA1", "XSHA256", "XSHA512"):
            assert f"\n {cmd}" in feat
        sha256 = hashlib.sha256(data).hexdigest()
        assert f.sendcmd("HASH data.bin") == f"213 SHA-256 0-{len(data)} {sha256} data.bin"
        assert f.sendcmd("OPTS HASH") == "200 SHA-256"
        assert f.sendcmd("OPTS HASH sha-512") == "200 SHA-512"
        with pytest.raises(ftplib.error_perm, match="^504"):
            f.sendcmd("OPTS HASH SHA-224")
        assert f.sendcmd("OPTS HASH") == "200 SHA-512"
        assert "SHA-512*" in f.sendcmd("FEAT")
        assert f.sendcmd("HASH /data.bin").split()[3] == hashlib.sha512(data).hexdigest()
        # The X commands: whole file, or [start, end) with end past the file cut short.
        cases = [
            ("XMD5 data.bin", hashlib.md5(data)),
            ("XSHA1 data.bin 10", hashlib.sha1(data[10:])),
            ("XSHA256 data.bin 10 20", hashlib.sha256(data[10:20])),
            ("XSHA512 data.bin 0 99999999999", hashlib.sha512(data)),
            ('XMD5 "my file 2024"', hashlib.md5(b"spaces")),
            ("XMD5 my file 2024 0 3", hashlib.md5(b"spa")),
        ]
        for cmd, want in cases:
            assert f.sendcmd(cmd) == f"250 {want.hexdigest()}", cmd
        errors = [
            ("HASH missing", "550"),
            ("HASH dir", "550"),
            ("HASH out", "550"),               # a link out of the home
            ("XMD5 ../decoy/secret", "550"),   # climbing out stays inside: not found
            ("XMD5 data.bin 20 10", "501"),
            ("XMD5 data.bin 99999999", "501"),  # start past the end
            ("XMD5", "501"),
        ]
        for cmd, code in errors:
            with pytest.raises(ftplib.Error, match=f"^{code}"):
                f.sendcmd(cmd)
    finally:
        f.close()
    f = ftp_client(ports["ftp"], "lister")
    try:
        with pytest.raises(ftplib.error_perm, match="^550"):
            f.sendcmd("HASH data.bin")
    finally:
        f.close()
    assert not events(srv, "download")
    assert len(events(srv, "checksum")) == 2 + len(cases)


def test_lftp_asks_for_hashes(servers):
    _, ports, data = servers
    script = (f"set net:max-retries 1; set net:timeout 20; "
              f"open -u ann,{PASSWORD} ftp://127.0.0.1:{ports['ftp']}; "
              "quote HASH data.bin; quote OPTS HASH MD5; quote HASH data.bin; "
              "quote XSHA256 data.bin 0 1000; quote HASH missing")
    r = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=60)
    out = r.stdout.decode()
    assert f"213 SHA-256 0-{len(data)} {hashlib.sha256(data).hexdigest()} data.bin" in out, out
    assert f"213 MD5 0-{len(data)} {hashlib.md5(data).hexdigest()} data.bin" in out, out
    assert f"250 {hashlib.sha256(data[:1000]).hexdigest()}" in out, out
    assert "550" in r.stderr.decode() + out, (out, r.stderr)


def test_a_long_hash_holds_up_nothing_and_stops_with_its_client(servers):
    srv, ports, _ = servers
    # SFTP: while one channel hashes, another channel of the same connection
    # is served at once; closing the connection ends the hash.
    t, sftp = sftp_client(ports["sftp"], "slow")
    other = paramiko.SFTPClient.from_transport(t)
    handle = sftp.open("long.bin", "rb")
    pending = Pending()  # the reply is never read: paramiko only keeps a weak reference
    sftp._async_request(pending, paramiko.sftp.CMD_EXTENDED, "check-file", handle.handle,
                        "sha512", U64(0), U64(0), 0)
    time.sleep(0.3)
    begin = time.monotonic()
    assert other.stat("data.bin").st_size > 0
    assert time.monotonic() - begin < 2
    closed = time.monotonic()
    t.close()
    srv.wait_for(lambda line: '"disconnect"' in line and '"sftp"' in line, timeout=10)
    assert time.monotonic() - closed < 5
    # FTP: STAT and ABOR are heard during a HASH, and ABOR ends it.
    f = ftp_client(ports["ftp"], "slow")
    f.putcmd("HASH long.bin")
    time.sleep(0.3)
    assert f.sendcmd("STAT").startswith("213 Transferring /long.bin")
    begin = time.monotonic()
    f.putcmd("ABOR")
    assert f.getline().startswith("426")
    assert f.getline().startswith("226")
    assert time.monotonic() - begin < 3
    # A client that leaves mid-hash ends the hash with its session.
    f.putcmd("HASH long.bin")
    time.sleep(0.3)
    left = time.monotonic()
    f.sock.shutdown(socket.SHUT_RDWR)
    f.close()
    srv.wait_for(lambda line: '"disconnect"' in line and '"ftp"' in line, timeout=10)
    assert time.monotonic() - left < 5
    assert not [e for e in events(srv, "checksum") if e["path"].endswith("long.bin")]


def ftp_progress(f):
    """The bytes a running HASH has hashed, from STAT."""
    reply = f.sendcmd("STAT")
    assert reply.startswith("213 Transferring /long.bin"), reply
    return int(reply.split(": ")[1].split()[0])


def test_checksums_are_bounded_by_data_bandwidth_and_account(servers):
    srv, ports, _ = servers
    t, sftp = sftp_client(ports["sftp"], "slow")
    ftp1, ftp2 = ftp_client(ports["ftp"], "slow"), ftp_client(ports["ftp"], "slow")
    try:
        # 24 GiB of holes: refused at once, over both protocols, saying why.
        begin = time.monotonic()
        with pytest.raises(IOError, match="the range holds 25769803776 bytes"):
            check_file_name(sftp, "huge.bin", "sha256")
        with pytest.raises(ftplib.error_perm, match="^550 .*at most 16 times a file's data"):
            ftp1.sendcmd("XSHA256 huge.bin")
        assert time.monotonic() - begin < 2
        # Hashing takes the account's download bandwidth, as a download would.
        ftp1.putcmd("HASH long.bin")
        time.sleep(1.5)
        assert 0 < ftp_progress(ftp1) < (SLOW_KIB << 10) * 3
        # Two at once per account, over all its connections and protocols;
        # a third is refused at once until one of them ends.
        pending = Pending()
        sftp._async_request(pending, paramiko.sftp.CMD_EXTENDED, "check-file-name", "long.bin",
                            "md5", U64(0), U64(0), 0)
        time.sleep(0.3)
        with pytest.raises(ftplib.error_temp, match="^450 .*too many checksums at once"):
            ftp2.sendcmd("XSHA1 long.bin")
        other = paramiko.SFTPClient.from_transport(t)
        with pytest.raises(IOError, match="too many checksums at once"):
            check_file_name(other, "long.bin", "sha1")
        # Another account is not held back by them.
        h = ftp_client(ports["ftp"], HASHERS[0])
        assert h.sendcmd("XMD5 data.bin").startswith("250 ")
        h.close()
        ftp1.putcmd("ABOR")
        assert ftp1.getline().startswith("426")
        assert ftp1.getline().startswith("226")
        ftp2.putcmd("XSHA1 long.bin")
        time.sleep(0.3)
        assert ftp_progress(ftp2) > 0
    finally:
        t.close()
        ftp1.close()
        ftp2.close()


def test_many_hashes_leave_transfers_alone(servers, tmp_path):
    """Sixteen sessions of eight accounts hash all the time; a download of
    another account takes as long as it does on an idle server (before, the
    hashes filled the pool that transfers wait for: 0.05 s became 5 s)."""
    srv, ports, _ = servers
    data = os.urandom(64 << 20)
    (tmp_path / "files" / "ann" / "dl.bin").write_bytes(data)

    def fetch():
        f = ftp_client(ports["ftp"])
        got = bytearray()
        begin = time.monotonic()
        f.retrbinary("RETR dl.bin", got.extend, blocksize=1 << 20)
        took = time.monotonic() - begin
        f.close()
        assert len(got) == len(data)
        return took

    fetch()
    stop = []
    answered = []

    def hasher(user):
        f = ftp_client(ports["ftp"], user)
        while not stop:
            assert f.sendcmd("XSHA256 long.bin").startswith("250 ")
            answered.append(user)
        f.close()

    threads = [threading.Thread(target=hasher, args=(u,)) for u in HASHERS + HASHERS]
    for th in threads:
        th.start()
    try:
        time.sleep(2)
        took = min(fetch() for _ in range(2))
    finally:
        stop.append(True)
        for th in threads:
            th.join(timeout=60)
    assert took < 1.5, took
    assert len(set(answered)) == len(HASHERS)


def thread_cpu(pid):
    """CPU seconds per thread of a process, with the thread's name."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            stat = open(f"/proc/{pid}/task/{task}/stat").read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[task] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def test_sftp_hashes_run_on_the_shared_pool(servers):
    """Eight SFTP connections hash at once: the work runs on the checksum
    pool, sized from the machine, not on the connections' own threads
    (before, each connection hashed on its thread: 8 connections, 8 cores)."""
    srv, ports, _ = servers
    clients = [sftp_client(ports["sftp"], u) for u in HASHERS]
    stop = []

    def hasher(sftp):
        while not stop:
            check_file_name(sftp, "long.bin", "sha256")

    threads = [threading.Thread(target=hasher, args=(sftp,)) for _, sftp in clients]
    for th in threads:
        th.start()
    try:
        time.sleep(1)
        before = thread_cpu(srv.proc.pid)
        time.sleep(2)
        after = thread_cpu(srv.proc.pid)
    finally:
        stop.append(True)
        for th in threads:
            th.join(timeout=60)
        for t, _ in clients:
            t.close()
    used = {tid: (name, cpu - before.get(tid, (name, 0))[1]) for tid, (name, cpu) in after.items()}
    pool = [cpu for name, cpu in used.values() if name == "vz-checksum"]
    others = [cpu for name, cpu in used.values() if name != "vz-checksum"]
    assert 0 < len(pool) <= max(1, min(8, len(os.sched_getaffinity(0)) // 2))
    assert sum(pool) > 0.5, used
    assert max(others) < 0.3, used

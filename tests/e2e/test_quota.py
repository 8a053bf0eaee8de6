"""Storage quotas with real clients: uploads over SFTP (paramiko) and FTP
(curl, ftplib) that cross the quota, a delete that frees space for the next
upload, two accounts that share one home, files emptied beneath an open
upload, folders made past the quota, and the usage the administration API
reports, scanned again on demand."""
import ftplib
import io
import json
import os
import subprocess
import time
import warnings

import paramiko
import pytest

from conftest import free_port
from test_admin_api import MAIN_PASSWORD, Client

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

pytestmark = pytest.mark.usefixtures("confined")

KIB = 1024
# Files stay small enough to fit in the loopback socket buffers, so that FTP
# clients have sent all before the refusal closes the data connection and
# always read the 552 (rather than a broken pipe).
CURL_552 = 70  # "remote disk full": curl's exit code for a 552 answer


def bcrypt(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


@pytest.fixture
def quota_server(start_server, tmp_path):
    sftp_port, ftp_port, admin_port = free_port(), free_port(), free_port()
    files = tmp_path / "files"
    (files / "shared").mkdir(parents=True)
    (files / "shared" / "old.bin").write_bytes(b"x" * (10 * KIB))  # there before the start
    perms = ["read", "write", "delete", "list"]
    cfg = {
        "root": str(files), "data_dir": str(tmp_path / "data"),
        "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port},
                    {"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}],
        # Ann takes the default quota; Bob shares her home with a larger one.
        "users": [{"username": "ann", "password_hash": bcrypt("ann-pw"), "home": "shared",
                   "permissions": perms},
                  {"username": "bob", "password_hash": bcrypt("bob-pw"), "home": "shared",
                   "permissions": perms, "quota_bytes": 200 * KIB}],
        "security": {"max_connections": 0, "max_connections_per_ip": 0, "max_login_failures": 0,
                     "ban_minutes": 0, "max_upload_mb": 0, "quota_bytes": 100 * KIB},
        "admin": {"bind": "127.0.0.1", "port": admin_port,
                  "password_hash": bcrypt(MAIN_PASSWORD)},
    }
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    srv = start_server("-config", str(path))
    srv.wait_event("admin_listening")
    srv.wait_for(lambda line: f':{ftp_port}"' in line)
    api = Client(admin_port)
    api.login("", MAIN_PASSWORD)
    yield srv, api, sftp_port, ftp_port, files / "shared"
    assert srv.stop()[0] == 0


def usage(api, name):
    """The account's usage once no scan is running."""
    deadline = time.monotonic() + 15
    while True:
        code, _, body = api.call("GET", "/api/usage")
        assert code == 200, body
        row = next(a for a in body["accounts"] if a["username"] == name)
        if not row["scanning"] and "scanned" in row:
            return row
        assert time.monotonic() < deadline, row
        time.sleep(0.05)


def eventually(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def sftp_session(port, user, password):
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.connect(username=user, password=password)
    return transport, paramiko.SFTPClient.from_transport(transport)


def ftp_put(port, user, password, local, name):
    return subprocess.run(["curl", "-sS", "--user", f"{user}:{password}", "-T", str(local),
                           f"ftp://127.0.0.1:{port}/{name}"], capture_output=True, timeout=60)


def on_disk(home):
    """What the home holds: file sizes, and 4 KiB for each folder."""
    total = 0
    for _, dirs, files in os.walk(home):
        total += 4 * KIB * len(dirs)
        total += sum(os.lstat(os.path.join(_, f)).st_size for f in files)
    return total


def ftp_session(port, user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(user, password)
    return ftp


def test_a_file_emptied_under_an_open_upload_is_charged_again(quota_server, tmp_path):
    srv, api, sftp_port, ftp_port, home = quota_server
    assert usage(api, "ann")["bytes"] == 10 * KIB
    data = os.urandom(60 * KIB)

    # SFTP: one handle opened without truncating; SETSTAT size 0 by path, then
    # the same bytes written again through the handle, round after round.
    transport, sftp = sftp_session(sftp_port, "ann", "ann-pw")
    try:
        sftp.putfo(io.BytesIO(data), "/a.bin")
        with sftp.open("/a.bin", "r+") as f:
            for _ in range(4):
                sftp.truncate("/a.bin", 0)
                f.seek(0)
                f.write(data)
                f.flush()
                assert usage(api, "ann")["bytes"] == 70 * KIB
        with pytest.raises(IOError, match="quota exceeded"):
            with sftp.open("/b.bin", "wb") as f:
                for at in range(0, len(data), 32 * KIB):
                    f.write(data[at:at + 32 * KIB])
        eventually(lambda: not (home / "b.bin").exists())
    finally:
        sftp.close()
        transport.close()
    assert on_disk(home) == usage(api, "ann")["bytes"] == 70 * KIB

    # FTP: REST 1 + STOR opens the file as it is; a second session empties it
    # (down to one byte) before the data arrives.
    one, two = ftp_session(ftp_port, "ann", "ann-pw"), ftp_session(ftp_port, "ann", "ann-pw")
    try:
        one.voidcmd("TYPE I")
        conn = one.transfercmd("STOR a.bin", rest=1)
        two.storbinary("STOR a.bin", io.BytesIO(b"z"))
        assert usage(api, "ann")["bytes"] == 10 * KIB + 1
        conn.sendall(data)
        conn.close()
        one.voidresp()
    finally:
        one.close()
        two.close()
    assert (home / "a.bin").stat().st_size == 60 * KIB + 1
    assert usage(api, "ann")["bytes"] == 70 * KIB + 1
    local = tmp_path / "upload.bin"
    local.write_bytes(data)
    r = ftp_put(ftp_port, "ann", "ann-pw", local, "c.bin")
    assert r.returncode == CURL_552, r.stderr
    code, _, body = api.call("POST", "/api/usage/scan", {"username": "ann"})
    assert code == 200, body
    eventually(lambda: usage(api, "ann")["bytes"] == on_disk(home) == 70 * KIB + 1)


def test_folders_count_toward_the_quota(quota_server):
    srv, api, sftp_port, ftp_port, home = quota_server
    assert usage(api, "ann")["bytes"] == 10 * KIB
    # 90 KiB left: room for 22 folders of 4 KiB, and no more however many
    # are asked for.
    ftp = ftp_session(ftp_port, "ann", "ann-pw")
    made, refused = 0, 0
    try:
        for i in range(300):
            try:
                ftp.mkd(f"d{i}")
                made += 1
            except ftplib.error_perm as e:
                refused += 1
                assert str(e) == f"550 mkdir /d{i}: quota exceeded", e
    finally:
        ftp.close()
    assert (made, refused) == (22, 278)
    event = srv.wait_event("quota_exceeded")
    assert (event["account"], event["unit"], event["path"]) == ("ann", "bytes", "/d22")
    assert usage(api, "ann")["bytes"] == on_disk(home) == 10 * KIB + 22 * 4 * KIB
    transport, sftp = sftp_session(sftp_port, "ann", "ann-pw")
    try:
        with pytest.raises(IOError):
            sftp.mkdir("/more")
        for i in range(22):
            sftp.rmdir(f"/d{i}")
        sftp.mkdir("/again")
    finally:
        sftp.close()
        transport.close()
    assert usage(api, "ann")["bytes"] == on_disk(home) == 14 * KIB


def test_quota_over_sftp_and_ftp_with_a_shared_home(quota_server, tmp_path):
    srv, api, sftp_port, ftp_port, home = quota_server
    ann = usage(api, "ann")
    assert (ann["bytes"], ann["files"], ann["quota_bytes"]) == (10 * KIB, 1, 100 * KIB)
    assert usage(api, "bob")["quota_bytes"] == 200 * KIB

    chunk = os.urandom(60 * KIB)
    local = tmp_path / "chunk.bin"
    local.write_bytes(chunk)
    transport, sftp = sftp_session(sftp_port, "ann", "ann-pw")
    try:
        sftp.putfo(open(local, "rb"), "/a.bin")
        assert usage(api, "ann")["bytes"] == 70 * KIB

        # SFTP: the write that would pass the quota fails with its message;
        # the file the upload made is removed, as with the upload limit.
        # (Written in order and without pipelining: paramiko drops the status
        # of pipelined writes.)
        with pytest.raises(IOError, match="quota exceeded"):
            with sftp.open("/b.bin", "wb") as f:
                for at in range(0, len(chunk), 32 * KIB):
                    f.write(chunk[at:at + 32 * KIB])
        eventually(lambda: not (home / "b.bin").exists())
        assert usage(api, "ann")["bytes"] == 70 * KIB
        event = srv.wait_event("quota_exceeded")
        assert (event["account"], event["quota"], event["unit"]) == ("ann", 100 * KIB, "bytes")
        assert event["path"].endswith("b.bin")
        assert 70 * KIB <= event["usage"] <= 100 * KIB

        # FTP: 552 (curl's exit code 70), and the same rule for the partial file.
        r = ftp_put(ftp_port, "ann", "ann-pw", local, "c.bin")
        assert r.returncode == CURL_552, r.stderr
        eventually(lambda: not (home / "c.bin").exists())
        assert usage(api, "ann")["bytes"] == 70 * KIB

        # A delete frees the space for the next upload.
        sftp.remove("/a.bin")
        assert usage(api, "ann")["bytes"] == 10 * KIB
        r = ftp_put(ftp_port, "ann", "ann-pw", local, "c.bin")
        assert r.returncode == 0, r.stderr
        assert (home / "c.bin").read_bytes() == chunk
        assert usage(api, "ann")["bytes"] == 70 * KIB
    finally:
        sftp.close()
        transport.close()

    # Bob shares the home and its usage, but his own quota lets him go on.
    transport, sftp = sftp_session(sftp_port, "bob", "bob-pw")
    try:
        sftp.putfo(open(local, "rb"), "/d.bin")
    finally:
        sftp.close()
        transport.close()
    ann, bob = usage(api, "ann"), usage(api, "bob")
    assert ann["bytes"] == bob["bytes"] == 130 * KIB
    assert ann["files"] == bob["files"] == 3
    r = ftp_put(ftp_port, "ann", "ann-pw", local, "e.bin")
    assert r.returncode == CURL_552, r.stderr

    # Changes made beside the server are found by a scan on demand.
    (home / "c.bin").unlink()
    assert usage(api, "ann")["bytes"] == 130 * KIB
    code, _, body = api.call("POST", "/api/usage/scan", {"username": "ann"})
    assert (code, body) == (200, {"queued": 1})
    eventually(lambda: usage(api, "bob")["bytes"] == 70 * KIB)
    assert api.call("POST", "/api/usage/scan", {"username": "nobody"})[0] == 404
    dashboard = api.call("GET", "/api/dashboard")[2]
    assert {u["username"]: u["bytes"] for u in dashboard["usage"]} == {
        "ann": 70 * KIB, "bob": 70 * KIB}

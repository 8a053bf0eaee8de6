"""Checks of the SFTP server through paramiko, run one at a time by sftpd_test.

The test starts the server and passes where to find it in the environment:
VZ_PORT, VZ_ROOT (the shared root folder) and VZ_DECOY (a folder outside the
root that escapes must never reach). Each check raises on a failure.
"""
import hashlib
import os
import socket
import stat
import sys
import time

import paramiko

PORT = int(os.environ["VZ_PORT"])
ROOT = os.environ["VZ_ROOT"]
DECOY = os.environ["VZ_DECOY"]


def connect(user="ann", password="ann-password", **kw):
    t = paramiko.Transport(("127.0.0.1", PORT))
    t.connect(username=user, password=password, **kw)
    return t


def sftp(user="ann", password="ann-password"):
    t = connect(user, password)
    return t, paramiko.SFTPClient.from_transport(t)


def expect_error(fn, errno_or_type):
    try:
        fn()
    except (IOError, OSError) as e:
        if isinstance(errno_or_type, int):
            assert e.errno == errno_or_type, f"want errno {errno_or_type}, got {e!r}"
        return e
    raise AssertionError("the operation succeeded but should have failed")


def check_operations():
    t, s = sftp()
    assert t.remote_version == "SSH-2.0-Tarnwick", t.remote_version
    s.mkdir("/docs")
    with s.open("/docs/a.txt", "w") as f:
        f.write(b"hello ")
    with s.open("/docs/a.txt", "a") as f:
        f.write(b"world")
    assert s.open("/docs/a.txt").read() == b"hello world"
    assert s.stat("/docs/a.txt").st_size == 11
    assert sorted(s.listdir("/docs")) == ["a.txt"]
    assert s.normalize("/docs/../docs/./a.txt") == "/docs/a.txt"
    assert s.normalize(".") == "/"
    s.chmod("/docs/a.txt", 0o600)
    assert stat.S_IMODE(os.stat(os.path.join(ROOT, "ann/docs/a.txt")).st_mode) == 0o600
    s.utime("/docs/a.txt", (1000000000, 1000000000))
    assert s.stat("/docs/a.txt").st_mtime == 1000000000
    s.truncate("/docs/a.txt", 5)
    assert s.open("/docs/a.txt").read() == b"hello"
    # A plain rename never replaces; the POSIX rename does (ann may delete).
    with s.open("/docs/b.txt", "w") as f:
        f.write(b"bbb")
    e = expect_error(lambda: s.rename("/docs/a.txt", "/docs/b.txt"), None)
    assert "Failure" in str(e) or "exists" in str(e), e
    s.posix_rename("/docs/a.txt", "/docs/b.txt")
    assert s.open("/docs/b.txt").read() == b"hello"
    s.rename("/docs/b.txt", "/docs/c.txt")
    expect_error(lambda: s.stat("/docs/b.txt"), 2)
    s.remove("/docs/c.txt")
    s.rmdir("/docs")
    expect_error(lambda: s.rmdir("/"), 13)
    expect_error(lambda: s.stat("/nothing"), 2)
    # Links are not offered.
    expect_error(lambda: s.symlink("/x", "/y"), None)
    t.close()


def check_append_at_zero():
    t, s = sftp()
    with s.open("/log.txt", "w") as f:
        f.write(b"12345")
    # Open with APPEND and write at offset 0: the data lands at the end.
    f = s.open("/log.txt", "a")
    f.seek(0)
    f.write(b"678")
    f.close()
    assert s.open("/log.txt").read() == b"12345678"
    t.close()


def check_read_only():
    t, s = sftp("ro", "ro-password")
    assert "shared.txt" in s.listdir("/")
    assert s.open("/shared.txt").read() == b"shared"
    expect_error(lambda: s.open("/new.txt", "w"), 13)
    expect_error(lambda: s.remove("/shared.txt"), 13)
    expect_error(lambda: s.mkdir("/d"), 13)
    expect_error(lambda: s.rename("/shared.txt", "/x.txt"), 13)
    t.close()


def check_escapes():
    t, s = sftp()
    # Climbing stops at the home folder; a colon or a device name is refused.
    expect_error(lambda: s.open("/c:/x.txt", "w"), 13)
    expect_error(lambda: s.open("/aux", "w"), 13)
    for path in ["/../../decoy-target", "../decoy-target", "/..\\..\\decoy-target"]:
        try:
            with s.open(path, "w") as f:
                f.write(b"x")
        except IOError:
            pass
    assert os.listdir(DECOY) == ["keep.txt"], os.listdir(DECOY)
    # "out" is a link inside the home that points at the decoy folder.
    for fn in [
        lambda: s.open("/out/x.txt", "w"),
        lambda: s.open("/out/keep.txt"),
        lambda: s.listdir("/out"),
        lambda: s.mkdir("/out/d"),
        lambda: s.remove("/out/keep.txt"),
        lambda: s.chmod("/out/keep.txt", 0o777),
        lambda: s.utime("/out/keep.txt", (1, 1)),
        lambda: s.rename("/out/keep.txt", "/stolen.txt"),
        lambda: s.posix_rename("/inside.txt", "/out/planted.txt"),
    ]:
        expect_error(fn, None)
    assert sorted(os.listdir(DECOY)) == ["keep.txt"], os.listdir(DECOY)
    assert os.stat(os.path.join(DECOY, "keep.txt")).st_mode & 0o777 == 0o644
    # A link that stays inside the home works.
    assert s.open("/in-link/inside.txt").read() == b"inside"
    t.close()


def check_wrong_passwords():
    t = paramiko.Transport(("127.0.0.1", PORT))
    t.start_client()
    for _ in range(3):
        try:
            t.auth_password("ann", "wrong")
        except paramiko.AuthenticationException:
            pass
        except (paramiko.SSHException, EOFError, OSError):
            break
    time.sleep(0.5)
    assert not t.is_active(), "connection still open after three wrong passwords"
    t.close()


def check_channels():
    t = connect()
    # exec, shell and a second subsystem are refused.
    ch = t.open_session()
    try:
        ch.exec_command("ls")
        raise AssertionError("exec accepted")
    except paramiko.SSHException:
        pass
    ch = t.open_session()
    try:
        ch.invoke_shell()
        raise AssertionError("shell accepted")
    except paramiko.SSHException:
        pass
    ch = t.open_session()
    ch.invoke_subsystem("sftp")
    try:
        ch.invoke_subsystem("sftp")
        raise AssertionError("second subsystem accepted")
    except paramiko.SSHException:
        pass
    # Port forwarding is refused.
    try:
        t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555))
        raise AssertionError("port forwarding accepted")
    except paramiko.ChannelException:
        pass
    t.close()
    # Ten session channels at once are fine, the eleventh is refused.
    t = connect()
    chans = [t.open_session() for _ in range(10)]
    try:
        t.open_session()
        raise AssertionError("eleventh channel accepted")
    except paramiko.ChannelException:
        pass
    chans[0].close()
    time.sleep(0.3)
    t.open_session()
    t.close()


def check_many_requests():
    """Pipelined reads of a large file, and many files in one session."""
    t, s = sftp()
    data = os.urandom(8 << 20)
    with s.open("/big.bin", "w") as f:
        f.set_pipelined(True)
        f.write(data)
    with s.open("/big.bin") as f:
        got = f.read()
    assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
    s.mkdir("/many")
    for i in range(300):
        with s.open(f"/many/f{i:03}", "w") as f:
            f.write(b"%d" % i)
    names = s.listdir("/many")
    assert len(names) == 300 and sorted(names)[0] == "f000", len(names)
    t.close()


if __name__ == "__main__":
    globals()["check_" + sys.argv[1]]()
    print("ok")

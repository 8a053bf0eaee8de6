"""Checks of the FTP/FTPS endpoint through Python's ftplib, run one at a time
by driver_test. VZ_PORT, VZ_ROOT and VZ_DECOY come from the environment."""
import ftplib
import io
import os
import socket
import ssl
import sys
import time

PORT = int(os.environ["VZ_PORT"])
ROOT = os.environ["VZ_ROOT"]
DECOY = os.environ["VZ_DECOY"]


def plain(user="ann", password="ann-password"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", PORT, timeout=10)
    if user:
        f.login(user, password)
    return f


class FTPS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS
    session, which the server requires."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def tls(user="ann", password="ann-password"):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    f = FTPS(context=ctx)
    f.connect("127.0.0.1", PORT, timeout=10)
    if user:
        f.login(user, password)
        f.prot_p()
    return f


def expect_reply(fn, code):
    try:
        fn()
    except ftplib.all_errors as e:
        assert str(e).startswith(code), f"want {code}, got {e}"
        return str(e)
    raise AssertionError(f"succeeded, want {code}")


def check_plain_transfers():
    f = plain()
    assert f.getwelcome().startswith("220"), f.getwelcome()
    data = os.urandom(3 << 20)
    f.storbinary("STOR up.bin", io.BytesIO(data))
    out = io.BytesIO()
    f.retrbinary("RETR up.bin", out.write)
    assert out.getvalue() == data
    f.mkd("d")
    f.rename("up.bin", "d/moved.bin")
    assert f.nlst("d") in (["d/moved.bin"], ["moved.bin"]), f.nlst("d")
    f.delete("d/moved.bin")
    f.rmd("d")
    expect_reply(lambda: f.sendcmd("AUTH TLS"), "5")
    f.quit()


def check_read_only():
    f = plain("ro", "ro-password")
    assert "shared.txt" in f.nlst()
    expect_reply(lambda: f.storbinary("STOR x.txt", io.BytesIO(b"x")), "550")
    expect_reply(lambda: f.delete("shared.txt"), "550")
    f.quit()


def check_escapes():
    f = plain()
    for path in ["../../decoy-target", "/../decoy-target"]:
        f.storbinary("STOR " + path, io.BytesIO(b"x"))  # lands inside the home
    for op in [lambda: f.storbinary("STOR out/x.txt", io.BytesIO(b"x")),
               lambda: f.retrbinary("RETR out/keep.txt", lambda b: None),
               lambda: f.delete("out/keep.txt"),
               lambda: f.mkd("out/d"),
               lambda: f.rename("out/keep.txt", "stolen.txt"),
               lambda: f.storbinary("STOR c:x.txt", io.BytesIO(b"x"))]:
        expect_reply(op, "5")
    assert sorted(os.listdir(DECOY)) == ["keep.txt"], os.listdir(DECOY)
    assert os.path.exists(os.path.join(ROOT, "ann", "decoy-target"))
    f.quit()


def check_second_login_replaces_first():
    f = plain()
    f.login("ro", "ro-password")
    assert "shared.txt" in f.nlst()
    time.sleep(0.2)
    f.quit()


def check_sign_out():
    """REIN and a failed password after a sign-in end the sign-in; a good
    sign-in clears the count of failed ones."""
    f = plain(user=None)
    time.sleep(0.4)
    f.login("ann", "ann-password")
    time.sleep(0.4)
    assert f.sendcmd("REIN").startswith("220")
    time.sleep(0.4)
    f.login("ann", "ann-password")
    time.sleep(0.4)
    f.sendcmd("USER ann")
    expect_reply(lambda: f.sendcmd("PASS wrong"), "530")
    time.sleep(0.4)
    # Two failures, a sign-in, two more: the connection stays (the limit is 3).
    expect_reply(lambda: f.login("ann", "wrong"), "530")
    f.login("ann", "ann-password")
    expect_reply(lambda: f.login("ann", "wrong"), "530")
    expect_reply(lambda: f.login("ann", "wrong"), "530")
    f.login("ann", "ann-password")
    f.quit()


def check_wrong_password():
    f = plain(user=None)
    expect_reply(lambda: f.login("ann", "wrong"), "530")
    f.close()


def check_explicit_tls():
    f = plain(user=None)
    expect_reply(lambda: f.sendcmd("USER ann"), "5")
    f.close()
    f = tls()
    data = os.urandom(1 << 20)
    f.storbinary("STOR secret.bin", io.BytesIO(data))
    out = io.BytesIO()
    f.retrbinary("RETR secret.bin", out.write)
    assert out.getvalue() == data
    # Clear data is refused on an FTPS endpoint.
    expect_reply(lambda: f.prot_c(), "534")
    f.quit()


def check_silent():
    """Connects and waits for the server to cut the idle connection."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.recv(100)
    t = time.time()
    while s.recv(100):
        pass
    assert time.time() - t < 8


if __name__ == "__main__":
    globals()["check_" + sys.argv[1]]()
    print("ok")

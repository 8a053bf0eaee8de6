"""The command line as a user meets it: dispatcher, init, passwd, mfa-off, hash."""
import json
import os
import re
import stat
import subprocess
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the libxcrypt binding: checks bcrypt hashes the way the server does

import pytest

USAGE = (
    "varuzozor - FTP, FTPS and SFTP server\n"
    "\n"
    "Usage:\n"
    "  varuzozor run    [-config file] [-log json|text]    start the servers and the administration page\n"
    "  varuzozor init   [-config file] [-root folder]      write a starting configuration\n"
    "                                                      (more options: tarnwickd init -h)\n"
    "  varuzozor passwd [-config file]                     set the administrator password, read from standard input\n"
    "  varuzozor mfa-off [-config file] [-user name]       turn off two-factor sign-in (lost phone and recovery codes)\n"
    "  varuzozor hash                                      read a password from standard input, print its hash\n"
    "  varuzozor token create|list|revoke [-config file]   manage API tokens for scripts\n"
    "                                                      (more options: tarnwickd token create -h)\n"
    "  varuzozor version                                   print the version\n"
    "  varuzozor service install|uninstall|start|stop|restart|status\n"
    "                                                      run in the background and start with the system\n"
    "                                                      (see: tarnwickd service help)\n"
    "\n"
    "The default configuration file is tarnwick.json in the current folder (or quellane.json if only that exists).\n"
)
ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789"
SUMMARY = re.compile(
    r"Wrote (?P<cfg>\S+) sharing (?P<root>\S+)\.\n\n"
    r"Administration page: (?P<url>\S+)\n"
    r"Administrator password: (?P<pw>[a-z0-9]{20})\n"
    r"The password is shown only this once\. Set another with: (?P<cmd>\S+) passwd -config (?P=cfg)\n\n"
    r"(?P<accounts>(?:.|\n)*) Start with: (?P=cmd) run -config (?P=cfg)\n\Z"
)


def test_dispatcher(run):
    r = run()
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", USAGE)
    for word in ("help", "-h", "--help"):
        r = run(word)
        assert (r.returncode, r.stdout.decode(), r.stderr) == (0, USAGE, b"")
    for word in ("version", "-v", "--version"):
        r = run(word)
        assert (r.returncode, r.stdout) == (0, b"varuzozor 1.0.3\n")
    r = run("runn")
    assert r.returncode == 2
    assert r.stderr.decode() == 'varuzozor: unknown command "runn"\n\n' + USAGE
    for word in ("token",):
        r = run(word)
        assert r.returncode == 1
        lines = r.stderr.decode().splitlines()
        assert len(lines) == 1 and lines[0].startswith("varuzozor: "), lines


def test_init_writes_a_working_configuration(run, binary, tmp_path):
    r = run("init")
    assert r.returncode == 0, r.stderr
    m = SUMMARY.match(r.stdout.decode())
    assert m, r.stdout.decode()
    # No tarnwickd on the PATH here: the hints name the program as it was started.
    assert m["cmd"] == binary
    assert m["cfg"] == "tarnwick.json"
    assert m["root"] == str(tmp_path / "files")
    assert m["url"] == "http://127.0.0.1:8480/"
    accounts = re.findall(r'File account "(\w+)", password: (\S+)\n', m["accounts"])
    assert [a for a, _ in accounts] == ["admin", "guest"]
    assert m["accounts"].endswith(
        "These passwords are shown only this once; change them on the Accounts page.")
    cfg = json.loads((tmp_path / "tarnwick.json").read_text())
    assert (tmp_path / "files").is_dir()
    assert oct((tmp_path / "tarnwick.json").stat().st_mode & 0o777) == "0o600"
    assert crypt.crypt(m["pw"], cfg["admin"]["password_hash"]) == cfg["admin"]["password_hash"]
    for (name, pw), user in zip(accounts, cfg["users"]):
        assert len(pw) == 20 and set(pw) <= set(ALPHABET)
        assert "password" not in user
        assert crypt.crypt(pw, user["password_hash"]) == user["password_hash"]
    assert [s["protocol"] for s in cfg["servers"]] == ["ftp", "ftps", "sftp", "web"]
    assert cfg["admin"] == {"bind": "127.0.0.1", "port": 8480,
                            "password_hash": cfg["admin"]["password_hash"]}

    before = (tmp_path / "tarnwick.json").read_bytes()
    again = run("init")
    assert again.returncode == 1
    assert again.stderr == b"varuzozor: tarnwick.json already exists\n"
    assert (tmp_path / "tarnwick.json").read_bytes() == before


@pytest.mark.parametrize("flags, ok, check", [
    (["-passive-ports", "50000-50019"], True,
     lambda c: [s.get("passive_ports") for s in c["servers"]] == ["50000-50009", "50010-50019", None, None]),
    (["-passive-ports", "50000-50002"], True,
     lambda c: [s.get("passive_ports") for s in c["servers"]] == ["50000-50000", "50001-50001", None, None]),
    (["-passive-ports", "50000-50000"], False,
     "varuzozor: -passive-ports: 50000-50000 is too small for 2 servers\n"),
    (["-passive-ports", "50000"], False,
     'varuzozor: -passive-ports: passive_ports "50000": want "start-end"\n'),
    (["-public-host", "203.0.113.5"], True,
     lambda c: [s.get("public_host") for s in c["servers"]] == ["203.0.113.5", "203.0.113.5", None, None]),
    (["-public-host", "2001:db8::1"], False,
     'varuzozor: servers[0].public_host: "2001:db8::1" is not an IPv4 address\n'
     'servers[1].public_host: "2001:db8::1" is not an IPv4 address\n'),
    (["-admin-bind", "nowhere"], False, 'varuzozor: admin.bind: "nowhere" is not an IP address\n'),
    (["-no-accounts"], True, lambda c: c["users"] == []),
])
def test_init_flags(run, tmp_path, flags, ok, check):
    r = run("init", "-config", "c.json", "-root=shared", *flags)
    assert (tmp_path / "shared").is_dir()  # made even when the command then fails
    if ok:
        assert r.returncode == 0, r.stderr
        assert check(json.loads((tmp_path / "c.json").read_text()))
    else:
        assert r.returncode == 1
        assert r.stderr.decode() == check
        assert not (tmp_path / "c.json").exists()
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_init_summaries(run):
    r = run("init", "-admin-bind", "0.0.0.0", "-no-accounts")
    assert r.returncode == 0, r.stderr
    m = SUMMARY.match(r.stdout.decode())
    assert m["url"] == "https://0.0.0.0:8480/"
    assert m["accounts"] == "There are no file accounts yet: add them on the Accounts page."


def test_flag_errors_and_help(run):
    r = run("init", "-bogus")
    assert r.returncode == 2
    assert r.stderr.decode().startswith("flag provided but not defined: -bogus\nUsage of init:\n")
    r = run("passwd", "-h")
    assert r.returncode == 0
    assert "-config string" in r.stdout.decode() and "configuration file to change" in r.stdout.decode()


def write_config(tmp_path, **extra):
    cfg = {"root": str(tmp_path / "files"),
           "servers": [{"protocol": "sftp", "bind": "0.0.0.0", "port": 2222}], "users": []}
    cfg.update(extra)
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    return path


def test_passwd(run, tmp_path):
    path = write_config(tmp_path)
    before = path.read_bytes()
    for stdin, message in [(b"short\n", "the administrator password needs at least 8 characters"),
                           (b"", "no password on standard input"),
                           (b"\n", "empty password")]:
        r = run("passwd", "-config", str(path), stdin=stdin)
        assert (r.returncode, r.stderr.decode()) == (1, f"varuzozor: {message}\n")
        assert path.read_bytes() == before
    r = run("passwd", "-config", str(path), stdin=b"tenletters\r\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (b"Administrator password set. It takes effect the next time tarnwickd "
                        b"starts; the page is at 127.0.0.1:8480.\n")
    admin = json.loads(path.read_text())["admin"]
    assert (admin["bind"], admin["port"]) == ("127.0.0.1", 8480)
    assert crypt.crypt("tenletters", admin["password_hash"]) == admin["password_hash"]
    # With the page already set up, a running server takes it up at once.
    r = run("passwd", "-config", str(path), stdin=b"elevenchars\n")
    assert r.stdout == (b"Administrator password set. It takes effect at once, also on a running "
                        b"tarnwickd; the page is at 127.0.0.1:8480.\n")

    r = run("passwd", "-config", str(tmp_path / "missing.json"), stdin=b"longenough\n")
    assert r.returncode == 1 and b"missing.json" in r.stderr


def test_mfa_off(run, tmp_path):
    h = crypt.crypt("x", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    secret = "JBSWY3DPEHPK3PXPJBSWY3DP"
    path = write_config(tmp_path, admin={
        "bind": "127.0.0.1", "port": 8480, "password_hash": h,
        "users": [{"username": "bob", "password_hash": h, "role": "viewer",
                   "totp_secret": secret, "recovery_codes": ["c1"]}]})
    before = path.read_bytes()
    r = run("mfa-off", "-config", str(path))
    assert (r.returncode, r.stdout) == (0, b"Two-factor sign-in is not on.\n")
    assert path.read_bytes() == before
    r = run("mfa-off", "-config", str(path), "-user", "carol")
    assert (r.returncode, r.stderr) == (1, b'varuzozor: no administrator named "carol"\n')
    r = run("mfa-off", "-config", str(path), "-user", "BOB")
    assert (r.returncode, r.stdout) == (
        0, b"Two-factor sign-in is off. It takes effect the next time tarnwickd starts.\n")
    bob = json.loads(path.read_text())["admin"]["users"][0]
    assert "totp_secret" not in bob and "recovery_codes" not in bob

    no_admin = write_config(tmp_path)
    r = run("mfa-off", "-config", str(no_admin))
    assert (r.returncode, r.stderr) == (1, b"varuzozor: the configuration has no administration page\n")


def test_hash(run):
    r = run("hash", "ignored", "words", stdin=b"s3cret\n")
    assert r.returncode == 0
    h = r.stdout.decode().strip()
    assert h.startswith("$2b$10$") and crypt.crypt("s3cret", h) == h
    assert run("hash").stderr == b"varuzozor: no password on standard input\n"
    assert run("hash", stdin=b"\n").stderr == b"varuzozor: empty password\n"
    assert run("hash", stdin=b"x" * 73 + b"\n").returncode == 1


def test_bad_configuration_files_get_clear_errors(run, tmp_path):
    cases = {
        "notutf8.json": b'{"root": "\xff"}',
        "huge.json": b'{"root": "' + b"a" * (17 << 20) + b'"}',
        "deep.json": b"[" * 100000 + b"]" * 100000,
        "unknown.json": b'{"rooot": "/x"}',
    }
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        r = run("passwd", "-config", name, stdin=b"longenough\n")
        assert r.returncode == 1, name
        err = r.stderr.decode()
        assert err.startswith("varuzozor: ") and name in err and err.count("\n") == 1, err
        assert (tmp_path / name).read_bytes() == data


@pytest.mark.parametrize("mode", [0o700, 0o1777, 0o2770])
@pytest.mark.parametrize("flags", [[], ["-passive-ports", "5-4"]])
def test_init_leaves_an_existing_root_as_it_is(run, tmp_path, mode, flags):
    root = tmp_path / "shared"
    root.mkdir()
    os.chmod(root, mode)
    r = run("init", "-config", "c.json", "-root", str(root), *flags)
    assert r.returncode == (1 if flags else 0), r.stderr
    assert stat.S_IMODE(root.stat().st_mode) == mode
    # Folders init makes itself are 0755, whatever the umask.
    made = tmp_path / "new" / "deeper"
    r = run("init", "-config", "d.json", "-root", str(made), *flags)
    for folder in (made, made.parent):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o755


def run_with_stdout(binary, tmp_path, args, sink, stdin=b""):
    """Runs a command whose standard output is `sink`: /dev/full, a pipe whose reader
    has gone, or closed."""
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    fd, preexec = None, None
    if sink == "closed pipe":
        read_end, fd = os.pipe()
        os.close(read_end)
    elif sink == "closed":
        fd, preexec = subprocess.DEVNULL, lambda: os.close(1)
    else:
        fd = os.open(sink, os.O_WRONLY)
    try:
        return subprocess.run([binary, *args], input=stdin, stdout=fd, stderr=subprocess.PIPE,
                              cwd=tmp_path, env=env, timeout=60, preexec_fn=preexec)
    finally:
        if isinstance(fd, int) and fd >= 0:
            os.close(fd)


@pytest.mark.parametrize("sink", ["/dev/full", "closed pipe", "closed"])
def test_output_that_is_lost_is_a_failure(binary, tmp_path, sink):
    for args, stdin in [(["hash"], b"s3cret\n"), (["version"], b""), (["help"], b"")]:
        r = run_with_stdout(binary, tmp_path, args, sink, stdin)
        assert r.returncode == 1, args
        assert r.stderr.decode().startswith("varuzozor: writing to standard output: "), r.stderr

    # The passwords init prints are their only copy: without them, no file.
    r = run_with_stdout(binary, tmp_path, ["init", "-config", "c.json"], sink)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith("varuzozor: writing to standard output: ") and err.endswith(
        "; the passwords were not shown, so c.json was removed again\n"), err
    assert err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "home") == ["files"]


def test_init_runs_at_once_write_one_file_with_the_printed_passwords(binary, tmp_path):
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    for attempt in range(3):
        name = f"c{attempt}.json"
        procs = [subprocess.Popen([binary, "init", "-config", name], cwd=tmp_path, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(4)]
        results = [(p.wait(60), p.stdout.read().decode(), p.stderr.read().decode()) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        winners = [out for code, out, _ in results if code == 0]
        assert len(winners) == 1, results
        assert sorted(err for code, _, err in results if code != 0) == [
            f"varuzozor: {name} already exists\n"] * 3
        pw = SUMMARY.match(winners[0])["pw"]
        h = json.loads((tmp_path / name).read_text())["admin"]["password_hash"]
        assert crypt.crypt(pw, h) == h
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_passwd_refuses_an_admin_section_that_takes_a_servers_address(run, tmp_path):
    path = write_config(tmp_path, servers=[{"protocol": "sftp", "bind": "127.0.0.1", "port": 8480}])
    before = path.read_bytes()
    r = run("passwd", "-config", str(path), stdin=b"longenough\n")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"varuzozor: admin: 127.0.0.1:8480 is used by a server\n"
    assert path.read_bytes() == before


def test_saves_go_through_a_link_and_keep_owner_group_and_mode_but_not_others_access(
        run, tmp_path):
    h = crypt.crypt("x", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    real = tmp_path / "etc"
    real.mkdir()
    target = write_config(tmp_path, admin={"bind": "127.0.0.1", "port": 8480, "password_hash": h,
                                           "totp_secret": "JBSWY3DPEHPK3PXPJBSWY3DP"})
    target = target.rename(real / "c.json")
    os.chmod(target, 0o664)
    os.chown(target, 4321, 8765)  # the service's account and group, say
    link = tmp_path / "link.json"
    link.symlink_to("etc/c.json")
    for args, stdin, check in [
            (["passwd"], b"longenough\n",
             lambda c: crypt.crypt("longenough", c["admin"]["password_hash"])
             == c["admin"]["password_hash"]),
            (["mfa-off"], b"", lambda c: "totp_secret" not in c["admin"])]:
        r = run(*args, "-config", "link.json", stdin=stdin)
        assert r.returncode == 0, r.stderr
        assert link.is_symlink() and os.readlink(link) == "etc/c.json"
        assert check(json.loads(target.read_text())), args
        st = target.stat()
        # The file holds hashes and secrets: other users lose their access.
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o660, 4321, 8765)
    assert sorted(p.name for p in real.iterdir()) == ["c.json"]
    r = run("init", "-config", "link.json")
    assert r.stderr == b"varuzozor: link.json already exists\n"


def test_byte_order_mark_is_named(run, tmp_path):
    path = write_config(tmp_path)
    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
    r = run("passwd", "-config", "c.json", stdin=b"longenough\n")
    assert r.returncode == 1
    assert r.stderr.decode() == ("varuzozor: c.json: the file starts with a byte-order mark "
                                 "(U+FEFF); save it as UTF-8 without one\n")

"""The service command: usage, refusals, and user units written where no systemd runs."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

SERVICE_USAGE = (
    "Usage:\n"
    "  tarnwickd service install   [-config file] [-name name] [-user] [-as account]\n"
    "  tarnwickd service uninstall [-name name] [-user]\n"
    "  tarnwickd service start     [-name name] [-user]\n"
    "  tarnwickd service stop      [-name name] [-user]\n"
    "  tarnwickd service restart   [-name name] [-user]\n"
    "  tarnwickd service status    [-name name] [-user]\n"
    "\n"
    "Without -user the service belongs to the system and starts when the machine\n"
    "boots; installing and controlling it needs administrator rights.\n"
    "With -user (macOS and Linux) it belongs to your account and starts when you\n"
    "sign in.\n"
)
NO_SYSTEMD = ("varuzozor: systemd is not running on this computer (it is not the init process), "
              "so services can't be started, stopped or queried here\n")

# With a running systemd, install and the control commands would reach the real
# service manager; these tests only write units into a folder of their own.
needs_no_systemd = pytest.mark.skipif(
    os.path.isdir("/run/systemd/system"),
    reason="systemd runs here: installing would touch the real service manager")


def write_config(folder, **extra):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "files").mkdir(exist_ok=True)
    cfg = {"root": "files", "servers": [{"protocol": "sftp", "port": 2222}], "users": []}
    cfg.update(extra)
    path = folder / "tarnwick.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    return path


def test_usage_and_flags(run):
    for args in ([], ["help"], ["-h"], ["--help"]):
        r = run("service", *args)
        assert (r.returncode, r.stdout.decode(), r.stderr) == (0, SERVICE_USAGE, b""), args
    r = run("service", "install", "-h")
    assert r.returncode == 0
    out = r.stdout.decode()
    assert out.startswith("Usage of service install:\n")
    for text in ("configuration file the service runs with (install)",
                 "service name; give each installed copy its own (default \"tarnwick\")",
                 "a service of your own account instead of the system (macOS and Linux)",
                 "account a system service runs as, instead of root (install; macOS and Linux)",
                 "name of this computer in a failover cluster (install; default: its host name)"):
        assert text in out
    r = run("service", "status", "-bogus")
    assert r.returncode == 2 and "Usage of service status:" in r.stderr.decode()
    r = run("service", "frob")
    assert r.returncode == 1
    assert r.stderr.decode() == ('varuzozor: unknown service command "frob"\n\n'
                                 + SERVICE_USAGE + "\n")


def test_refusals_write_nothing(run, tmp_path):
    xdg = tmp_path / "xdg"
    write_config(tmp_path)
    env = {"XDG_CONFIG_HOME": str(xdg)}
    cases = [
        (["-name", "a b"], 'service name "a b"'),
        (["-name", "../../etc/x"], "service name"),
        (["-name", "x@y"], "service name"),
        (["-name", "%n"], "service name"),
        (["-name", ""], "service name"),
        (["-as", "ftp"], "-as is for a system service"),
        (["stray"], 'unexpected argument "stray"'),
    ]
    for flags, message in cases:
        r = run("service", "install", "-user", "-config", "tarnwick.json", *flags, env=env)
        err = r.stderr.decode()
        assert r.returncode == 1 and err.startswith("varuzozor: ") and message in err, (flags, err)
    # A system service's account must be a user name before anything is looked at.
    r = run("service", "install", "-as", "a b", "-config", "tarnwick.json", env=env)
    assert r.returncode == 1 and '-as: account "a b" is not a valid user name' in r.stderr.decode()
    assert not xdg.exists()


@needs_no_systemd
def test_a_configuration_that_does_not_load_is_not_installed(run, tmp_path):
    xdg = tmp_path / "xdg"
    path = write_config(tmp_path, servers=[{"protocol": "sftp", "port": 70000}])
    r = run("service", "install", "-user", "-config", "tarnwick.json",
            env={"XDG_CONFIG_HOME": str(xdg)})
    err = r.stderr.decode()
    assert r.returncode == 1 and str(path) in err and "servers[0].port" in err, err
    assert not xdg.exists()


def verify_user_unit(unit, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed (Debian: systemd)")
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    r = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)], capture_output=True,
                       env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)), timeout=60)
    assert (r.returncode, r.stdout + r.stderr) == (0, b""), unit.read_text()


@needs_no_systemd
def test_user_units_install_side_by_side_and_uninstall(run, binary, tmp_path):
    xdg = tmp_path / "xdg"
    env = {"XDG_CONFIG_HOME": str(xdg)}
    units = xdg / "systemd" / "user"
    wants = units / "default.target.wants"
    folder = tmp_path / "ftp 100%"
    path = write_config(folder)

    r = run("service", "install", "-user", "-config", "tarnwick.json", "-node", "n1",
            cwd=folder, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        'Installed the service "tarnwick". It starts when you sign in; to start it now: '
        "tarnwickd service start -user\n"
        f"systemd is not running on this computer now; the unit {units}/tarnwick.service "
        "takes effect where it does.\n")
    text = (units / "tarnwick.service").read_text()
    escaped = str(folder).replace("%", "%%")
    assert f'run -config "{escaped}/tarnwick.json" -node "n1"\n' in text
    assert f"WorkingDirectory={escaped}\n" in text
    assert os.path.realpath(wants / "tarnwick.service") == str(units / "tarnwick.service")
    verify_user_unit(units / "tarnwick.service", tmp_path)

    r = run("service", "install", "-user", "-config", str(path), cwd=folder, env=env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f'varuzozor: the service "tarnwick" is installed already ({units}/tarnwick.service); '
        "to replace it, run tarnwickd service uninstall -user first\n")
    assert (units / "tarnwick.service").read_text() == text

    r = run("service", "install", "-user", "-name", "copy2", "-config", str(path), env=env)
    assert r.returncode == 0, r.stderr
    assert "to start it now: tarnwickd service start -name copy2 -user\n" in r.stdout.decode()
    assert (units / "copy2.service").is_file() and (wants / "copy2.service").exists()

    for sub in ("start", "stop", "restart", "status"):
        r = run("service", sub, "-user", "-name", "copy2", env=env)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", NO_SYSTEMD), sub
    r = run("service", "status", "-user", "-name", "other", env=env)
    assert (r.returncode, r.stdout) == (0, b'The service "other" is not installed.\n')
    r = run("service", "start", "-user", "-name", "other", env=env)
    assert r.returncode == 1
    assert r.stderr.decode() == 'varuzozor: the service "other" is not installed\n'

    r = run("service", "uninstall", "-user", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == ('Removed the service "tarnwick". The configuration and the '
                                 "shared files were left alone.\n")
    assert not (units / "tarnwick.service").exists()
    assert not os.path.lexists(wants / "tarnwick.service")
    assert (units / "copy2.service").is_file() and path.is_file()
    r = run("service", "uninstall", "-user", env=env)
    assert r.returncode == 1 and "is not installed" in r.stderr.decode()

    # A unit somebody else wrote under that name is not ours to remove.
    (units / "theirs.service").write_text("[Service]\nExecStart=/bin/true\n")
    r = run("service", "uninstall", "-user", "-name", "theirs", env=env)
    assert r.returncode == 1 and "was not written by tarnwickd service install" in r.stderr.decode()
    r = run("service", "install", "-user", "-name", "theirs", "-config", str(path), env=env)
    assert r.returncode == 1
    assert 'a service named "theirs" exists already' in r.stderr.decode(), r.stderr
    assert (units / "theirs.service").read_text() == "[Service]\nExecStart=/bin/true\n"


def in_private_unit_folder(binary, units, args, cwd):
    """Runs the program with a folder of the test mounted over /etc/systemd/system, in a
    mount namespace of its own, so a system unit never reaches the real folder."""
    script = 'mount --bind "$1" /etc/systemd/system && shift && exec "$@"'
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
         str(units), binary, *args], cwd=cwd, capture_output=True, timeout=60)


@needs_no_systemd
def test_system_unit_in_a_private_mount(binary, tmp_path):
    units = tmp_path / "units"
    units.mkdir()
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here to keep /etc/systemd/system untouched: "
                    + probe.stderr.decode().strip())
    folder = tmp_path / "ftp conf"
    path = write_config(folder, servers=[{"protocol": "ftp", "port": 21}],
                        data_dir=str(tmp_path / "data"))
    r = in_private_unit_folder(binary, units, ["service", "install", "-config", str(path),
                                               "-name", "ftp21", "-as", "daemon", "-node", "b"],
                               cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith(
        'Installed the service "ftp21". It starts when the machine boots; to start it now: '
        "tarnwickd service start -name ftp21\n")
    out = r.stdout.decode()
    assert f"Note: {tmp_path}/data does not exist yet; create it before the service starts.\n" in out
    assert f'Note: the account "daemon" must be able to read {path} and write its folders.\n' in out
    unit = units / "ftp21.service"
    text = unit.read_text()
    for line in ("User=daemon", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                 "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "ProtectSystem=strict",
                 f'ReadWritePaths="-{tmp_path}/data" "-{folder}"',
                 f'ExecStart="{os.path.realpath(binary)}" run -config "{path}" -node "b"'):
        assert line + "\n" in text, text
    link = units / "multi-user.target.wants" / "ftp21.service"
    assert os.readlink(link) == "/etc/systemd/system/ftp21.service"
    if shutil.which("systemd-analyze"):
        v = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True)
        assert (v.returncode, v.stdout + v.stderr) == (0, b""), text

    r = in_private_unit_folder(binary, units, ["service", "uninstall", "-name", "ftp21"],
                               cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert not unit.exists()
    assert not os.path.lexists(units / "multi-user.target.wants" / "ftp21.service")


def test_missing_rights_get_the_hint(binary):
    """An unprivileged account can't write the system's unit folder: the reason, then the hint."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to act as an unprivileged account")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vz-service-"))
    try:
        folder.chmod(0o755)
        path = write_config(folder)
        path.chmod(0o644)
        exe = folder / "varuzozor"
        shutil.copy(binary, exe)
        exe.chmod(0o755)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            str(exe), "service", "install", "-config", str(path)],
                           cwd=folder, capture_output=True, timeout=60)
        lines = r.stderr.decode().splitlines()
        assert r.returncode == 1 and len(lines) == 2, lines
        assert lines[0].startswith("varuzozor: writing /etc/systemd/system/tarnwick.service: ")
        assert lines[0].endswith("Permission denied")
        assert lines[1] == ("(a system service needs administrator rights: run the command as "
                            "root, for example with sudo)")
    finally:
        shutil.rmtree(folder)

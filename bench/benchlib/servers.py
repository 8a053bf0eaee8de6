"""The servers under test: varuzozor and the peers a user would otherwise pick.

Each runs on 127.0.0.1, on a free port, with a private configuration in the
run's temporary folder. Nothing of the system's own configuration is changed:
OpenSSH and vsftpd read accounts through the system's files and PAM, so they
run in a private mount namespace in which the bench's own passwd, shadow and
PAM files are bound over the system's (visible to those processes only).

Every account is "bench" with the same password, hashed with bcrypt cost 10
for every server, so sign-in figures compare the servers, not the hashes.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

from . import proc

HOST = "127.0.0.1"
USER = "bench"
# The account's uid on the peers: they drop to it for the session. varuzozor
# serves every account from its own process.
UID = GID = 65534


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port, timeout, p=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if p is not None and p.poll() is not None:
            return False
        try:
            with socket.create_connection((HOST, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Endpoint:
    """One protocol served by one server: what a client needs to reach it."""

    def __init__(self, server, proto, port, root, pid, wrapped=False):
        self.server = server  # the column name: "varuzozor", "openssh", ...
        self.proto = proto    # "sftp", "ftp" or "ftps"
        self.port = port
        self.root = pathlib.Path(root)  # the folder the account sees as "/"
        self.pid = pid        # root of the process tree to measure
        self.wrapped = wrapped  # pid is the reaper wrapper: its own memory is left out
        self.note = ""
        self.log = None       # the server's own log, quoted when it refuses the bench

    def __repr__(self):
        return f"{self.server}/{self.proto}:{self.port}"


class Workspace:
    """Keys, accounts and roots shared by every server of one run."""

    def __init__(self, base, binary):
        self.base = pathlib.Path(base)
        self.binary = binary
        self.password = os.urandom(9).hex()
        self.logs = self.base / "logs"
        self.logs.mkdir()
        keys = self.base / "keys"
        keys.mkdir()
        self.key = keys / "client_ed25519"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.key)],
                       check=True)
        self.host_key = keys / "host_ed25519"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.host_key)],
                       check=True)
        # An ECDSA P-256 certificate, the kind varuzozor makes for itself, so
        # the FTPS handshakes cost the same on every side.
        self.cert = keys / "ftps.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "7", "-subj",
                        "/CN=127.0.0.1", "-keyout", str(keys / "ftps.key"), "-out",
                        str(keys / "ftps.crt")], check=True, capture_output=True)
        self.cert.write_bytes((keys / "ftps.crt").read_bytes() + (keys / "ftps.key").read_bytes())
        self.cert.chmod(0o600)
        # What a client that trusts this one server is given instead of the
        # system's store: lftp would otherwise parse every system CA again for
        # each data connection, and that parsing, not the server, set the pace.
        self.ca_file = keys / "ftps.crt"
        r = subprocess.run([binary, "hash"], input=self.password.encode(), capture_output=True,
                           check=True)
        self.hash = r.stdout.decode().strip()
        if not self.hash.startswith("$2b$10$"):
            raise RuntimeError(f"unexpected hash from {binary} hash: {self.hash!r}")
        self.askpass = keys / "askpass"
        self.askpass.write_text(f"#!/bin/sh\necho '{self.password}'\n")
        self.askpass.chmod(0o700)
        if os.statvfs(keys).f_flag & os.ST_NOEXEC:
            # ssh runs this helper for the password: on a noexec mount it
            # cannot, and every password sign-in over SSH would be refused.
            raise RuntimeError(f"{self.base} is on a noexec mount: ssh cannot run the password "
                               "helper there; give --workdir a folder that allows programs")
        self.roots = self.base / "roots"
        self.roots.mkdir()

    def root(self, name):
        r = self.roots / name
        r.mkdir()
        os.chown(r, UID, GID)
        return r

    def private_etc(self):
        """passwd and shadow: the system's plus the bench account; a PAM service file."""
        home = self.roots
        etc = self.base / "etc"
        etc.mkdir(exist_ok=True)
        passwd = etc / "passwd"
        if not passwd.exists():
            # Line by line: a system file whose last line lacks its newline
            # would otherwise swallow the bench's line, and the peers would
            # refuse an account they cannot find ("530 Login incorrect",
            # sshd's "Could not get shadow information for NOUSER"). A system
            # account of the same name is left out, so the bench's is the one
            # found.
            def without_bench(path):
                return [l for l in pathlib.Path(path).read_text().splitlines()
                        if l and not l.startswith(USER + ":")]
            passwd.write_text("\n".join(without_bench("/etc/passwd")
                                        + [f"{USER}:x:{UID}:{GID}:bench:{home}:/bin/sh"]) + "\n")
            shadow = etc / "shadow"
            shadow.write_text("\n".join(without_bench("/etc/shadow")
                                        + [f"{USER}:{self.hash}:19000:0:99999:7:::"]) + "\n")
            shadow.chmod(0o600)
            (etc / "pam-ftp").write_text("auth required pam_unix.so\n"
                                         "account required pam_unix.so\n"
                                         "session required pam_unix.so\n")
        return etc


REAPER = pathlib.Path(__file__).resolve().parent / "reaper.py"


def reaped(args):
    """args under the subreaper wrapper (see reaper.py); the wrapper is not measured for memory."""
    return ["/usr/bin/python3", str(REAPER)] + [str(a) for a in args]


def namespaced(args, binds):
    """args run in a private mount namespace with files bound over the system's."""
    script = []
    for i, (src, dst) in enumerate(binds):
        script.append(f'mount --bind "${i + 1}" "{dst}" || exit 97')
    n = len(binds)
    script.append(f'shift {n}; exec "$@"')
    return (["unshare", "-m", "--propagation", "private", "sh", "-c", "; ".join(script), "sh"]
            + [str(s) for s, _ in binds] + [str(a) for a in args])


def unpacked(cache, name, debs_dir, packages):
    """The Debian packages' files unpacked into cache/name (downloaded into
    cache/debs_dir once), without installing them; and the first package's
    version."""
    cache = pathlib.Path(cache)
    tree = cache / name
    debs = cache / debs_dir
    debs.mkdir(parents=True, exist_ok=True)
    if not list(debs.glob(f"{packages[0]}_*.deb")):
        subprocess.run(["apt-get", "download", "-q", *packages], cwd=debs, check=True,
                       capture_output=True)
    if not tree.exists():
        tmp = cache / f"{name}.tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        for deb in sorted(debs.glob("*.deb")):
            subprocess.run(["dpkg", "-x", str(deb), str(tmp)], check=True)
        tmp.rename(tree)
    deb = next(debs.glob(f"{packages[0]}_*.deb"), None)
    return tree, deb.name.split("_")[1] if deb else "?"


class Server:
    name = ""

    def __init__(self):
        self.procs = []
        self.endpoints = {}  # proto -> Endpoint
        self.version = ""

    def stop(self):
        for p in self.procs:
            proc.stop(p)
        self.procs = []


class Varuzozor(Server):
    name = "varuzozor"

    def start(self, ws, protos):
        self.version = subprocess.run([ws.binary, "version"], capture_output=True,
                                      text=True).stdout.strip()
        folder = ws.base / "varuzozor"
        folder.mkdir()
        root = ws.root("varuzozor")
        ports = {p: free_port() for p in protos}
        servers = []
        for p in protos:
            entry = {"protocol": p, "bind": HOST, "port": ports[p]}
            if p == "ftps":
                entry["tls_mode"] = "explicit"
            servers.append(entry)
        cfg = {
            "root": str(root),
            "servers": servers,
            "users": [{"username": USER, "password_hash": ws.hash,
                       "public_keys": [(ws.key.with_suffix(".pub")).read_text().strip()],
                       "home": ".", "permissions": ["read", "write", "delete", "list"]}],
            # The bench opens a thousand sessions from one address.
            "security": {"max_connections": 0, "max_connections_per_ip": 0,
                         "max_login_failures": 0, "ban_minutes": 15, "max_upload_mb": 0},
        }
        path = folder / "tarnwick.json"
        path.write_text(json.dumps(cfg, indent=2) + "\n")
        log = open(ws.logs / "varuzozor.log", "wb")
        p = proc.start([ws.binary, "run", "-config", str(path)], cwd=folder, stdout=log,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        # Wait until every entry reported listening or skipped.
        want = {f"{HOST}:{ports[x]}" for x in protos}
        seen = {}
        deadline = time.monotonic() + 30
        while len(seen) < len(want) and time.monotonic() < deadline:
            if p.poll() is not None:
                raise RuntimeError("varuzozor ended at start: "
                                   + (ws.logs / "varuzozor.log").read_text()[-2000:])
            for line in (ws.logs / "varuzozor.log").read_text().splitlines():
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if rec.get("msg") in ("listening", "server_skipped") and rec.get("address") in want:
                    seen[rec["address"]] = rec["msg"]
            time.sleep(0.05)
        for x in protos:
            if seen.get(f"{HOST}:{ports[x]}") == "listening":
                self.endpoints[x] = Endpoint(self.name, x, ports[x], root, p.pid)
                self.endpoints[x].log = ws.logs / "varuzozor.log"


class OpenSSH(Server):
    name = "openssh"

    def start(self, ws, protos):
        if "sftp" not in protos:
            return
        self.version = subprocess.run(["ssh", "-V"], capture_output=True,
                                      text=True).stderr.strip()
        folder = ws.base / "openssh"
        folder.mkdir()
        root = ws.root("openssh")
        etc = ws.private_etc()
        port = free_port()
        keys = folder / "authorized_keys"
        keys.write_text(ws.key.with_suffix(".pub").read_text())
        keys.chmod(0o644)
        conf = folder / "sshd_config"
        conf.write_text(f"""\
Port {port}
ListenAddress {HOST}
HostKey {ws.host_key}
PidFile {folder}/sshd.pid
AuthorizedKeysFile {keys}
StrictModes no
UsePAM no
PermitRootLogin no
AllowUsers {USER}
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitTTY no
PrintMotd no
UseDNS no
# Sized for the bench's many simultaneous sign-ins: the default (10:30:100)
# would refuse most of them before any work.
MaxStartups 10000
LoginGraceTime 300
# INFO names the reason of every refused sign-in in sshd.log.
LogLevel INFO
Subsystem sftp internal-sftp
ForceCommand internal-sftp -d {root}
""")
        os.makedirs("/run/sshd", exist_ok=True)
        binds = [(etc / "passwd", "/etc/passwd"), (etc / "shadow", "/etc/shadow")]
        log = open(ws.logs / "sshd.log", "wb")
        p = proc.start(reaped(namespaced(["/usr/sbin/sshd", "-D", "-e", "-f", conf], binds)),
                       stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_port(port, 15, p):
            raise RuntimeError("sshd did not start: " + (ws.logs / "sshd.log").read_text()[-2000:])
        self.endpoints["sftp"] = Endpoint(self.name, "sftp", port, root, p.pid, wrapped=True)
        self.endpoints["sftp"].log = ws.logs / "sshd.log"


class Vsftpd(Server):
    name = "vsftpd"

    def start(self, ws, protos):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "vsftpd"], capture_output=True,
                           text=True)
        self.version = "vsftpd " + r.stdout.strip()
        for proto in ("ftp", "ftps"):
            if proto in protos:
                self._start_one(ws, proto)

    def _start_one(self, ws, proto):
        folder = ws.base / f"vsftpd-{proto}"
        folder.mkdir()
        root = ws.root(f"vsftpd-{proto}")
        etc = ws.private_etc()
        port = free_port()
        # vsftpd chroots its unprivileged half into an empty folder that
        # nobody may write to. The system's /run/vsftpd/empty comes from
        # systemd-tmpfiles; where it is missing (no systemd, a cleaned /run)
        # every session is refused ("500 OOPS").
        empty = folder / "empty"
        empty.mkdir()
        empty.chmod(0o555)
        conf = folder / "vsftpd.conf"
        text = f"""\
listen=YES
listen_ipv6=NO
listen_address={HOST}
listen_port={port}
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root={root}
pam_service_name=vsftpd
userlist_enable=NO
chroot_local_user=NO
max_clients=0
max_per_ip=0
pasv_enable=YES
connect_from_port_20=NO
xferlog_enable=NO
dual_log_enable=NO
syslog_enable=NO
vsftpd_log_file={folder}/vsftpd.log
idle_session_timeout=900
data_connection_timeout=300
secure_chroot_dir={empty}
"""
        if proto == "ftps":
            text += f"""\
ssl_enable=YES
allow_anon_ssl=NO
force_local_data_ssl=YES
force_local_logins_ssl=YES
ssl_sslv2=NO
ssl_sslv3=NO
ssl_tlsv1=NO
rsa_cert_file={ws.base}/keys/ftps.crt
rsa_private_key_file={ws.base}/keys/ftps.key
ssl_ciphers=HIGH
require_ssl_reuse=NO
"""
        conf.write_text(text)
        binds = [(etc / "passwd", "/etc/passwd"), (etc / "shadow", "/etc/shadow"),
                 (etc / "pam-ftp", "/etc/pam.d/vsftpd")]
        log = open(ws.logs / f"vsftpd-{proto}.log", "wb")
        p = proc.start(reaped(namespaced(["/usr/sbin/vsftpd", conf], binds)), stdout=log,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_port(port, 15, p):
            raise RuntimeError(f"vsftpd ({proto}) did not start: "
                               + (ws.logs / f"vsftpd-{proto}.log").read_text()[-2000:])
        self.endpoints[proto] = Endpoint(self.name, proto, port, root, p.pid, wrapped=True)
        self.endpoints[proto].log = ws.logs / f"vsftpd-{proto}.log"


class PureFtpd(Server):
    """pure-ftpd from its Debian package, unpacked privately (it conflicts with vsftpd)."""
    name = "pure-ftpd"

    def __init__(self, cache):
        super().__init__()
        self.cache = pathlib.Path(cache)

    def start(self, ws, protos):
        tree, version = unpacked(self.cache, "pure-ftpd", "debs",
                                 ["pure-ftpd", "pure-ftpd-common"])
        self.version = "pure-ftpd " + version
        for proto in ("ftp", "ftps"):
            if proto in protos:
                self._start_one(ws, tree, proto)

    def _start_one(self, ws, tree, proto):
        folder = ws.base / f"pure-ftpd-{proto}"
        folder.mkdir()
        root = ws.root(f"pure-ftpd-{proto}")
        passwd = folder / "passwd"
        passwd.write_text(f"{USER}:{ws.hash}:{UID}:{GID}::{root}/./::::::::::::\n")
        pdb = folder / "pureftpd.pdb"
        subprocess.run([str(tree / "usr/bin/pure-pw"), "mkdb", str(pdb), "-f", str(passwd)],
                       check=True, capture_output=True)
        port = free_port()
        args = [tree / "usr/sbin/pure-ftpd", "-S", f"{HOST},{port}", "-l", f"puredb:{pdb}",
                "-E", "-A", "-H", "-c", "5000", "-C", "5000", "-I", "15", "-u", "1",
                "-g", folder / "pure-ftpd.pid"]
        if proto == "ftps":
            args += ["-Y", "3", "-2", ws.cert]
        else:
            args += ["-Y", "0"]
        log = open(ws.logs / f"pure-ftpd-{proto}.log", "wb")
        p = proc.start(reaped(args), stdout=log, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_port(port, 15, p):
            raise RuntimeError(f"pure-ftpd ({proto}) did not start: "
                               + (ws.logs / f"pure-ftpd-{proto}.log").read_text()[-2000:])
        self.endpoints[proto] = Endpoint(self.name, proto, port, root, p.pid, wrapped=True)
        self.endpoints[proto].log = ws.logs / f"pure-ftpd-{proto}.log"


class ProFtpd(Server):
    """ProFTPD from its Debian packages, unpacked privately like pure-ftpd.

    The one widely used peer that, like varuzozor, serves SFTP, FTP and FTPS
    from one program: mod_sftp and mod_tls come from proftpd-mod-crypto. One
    process per protocol, each forking a child per session as ProFTPD does.
    """
    name = "proftpd"

    def __init__(self, cache):
        super().__init__()
        self.cache = pathlib.Path(cache)

    def start(self, ws, protos):
        tree, version = unpacked(self.cache, "proftpd", "debs-proftpd",
                                 ["proftpd-core", "proftpd-mod-crypto"])
        self.version = "proftpd " + version
        for proto in ("sftp", "ftp", "ftps"):
            if proto in protos:
                self._start_one(ws, tree, proto)

    def _start_one(self, ws, tree, proto):
        folder = ws.base / f"proftpd-{proto}"
        folder.mkdir()
        root = ws.root(f"proftpd-{proto}")
        passwd = folder / "passwd"
        passwd.write_text(f"{USER}:{ws.hash}:{UID}:{GID}:bench:{root}:/bin/sh\n")
        passwd.chmod(0o600)
        group = folder / "group"
        group.write_text(f"nogroup:x:{GID}:\n")
        # mod_sftp reads authorized keys in the RFC 4716 form.
        keys = folder / "authorized_keys"
        keys.write_bytes(subprocess.run(["ssh-keygen", "-e", "-f", str(ws.key.with_suffix(".pub"))],
                                        check=True, capture_output=True).stdout)
        port = free_port()
        mods = tree / "usr/lib/proftpd"
        text = f"""\
ServerType standalone
ServerName "bench"
DefaultServer on
UseIPv6 off
DefaultAddress {HOST}
SocketBindTight on
Port {port}
User nobody
Group nogroup
PidFile {folder}/proftpd.pid
ScoreboardFile {folder}/proftpd.scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog {folder}/proftpd.log
ModulePath {mods}
UseReverseDNS off
MaxInstances 5000
MaxClients none
MaxClientsPerHost none
MaxLoginAttempts 1000
TimeoutIdle 900
AuthOrder mod_auth_file.c
AuthUserFile {passwd}
AuthGroupFile {group}
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
Umask 022
"""
        if proto == "sftp":
            text += f"""\
LoadModule mod_sftp.c
SFTPEngine on
SFTPLog none
SFTPHostKey {ws.host_key}
SFTPAuthorizedUserKeys file:{keys}
SFTPCompression off
"""
        elif proto == "ftps":
            text += f"""\
LoadModule mod_tls.c
TLSEngine on
TLSLog none
TLSRequired on
TLSProtocol TLSv1.2 TLSv1.3
TLSECCertificateFile {ws.base}/keys/ftps.crt
TLSECCertificateKeyFile {ws.base}/keys/ftps.key
TLSVerifyClient off
"""
        conf = folder / "proftpd.conf"
        conf.write_text(text)
        log = open(ws.logs / f"proftpd-{proto}.log", "wb")
        p = proc.start(reaped([tree / "usr/sbin/proftpd", "--nodaemon", "-c", conf]), stdout=log,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_port(port, 15, p):
            own = folder / "proftpd.log"
            raise RuntimeError(f"proftpd ({proto}) did not start: "
                               + (ws.logs / f"proftpd-{proto}.log").read_text()[-2000:]
                               + (own.read_text()[-2000:] if own.exists() else ""))
        self.endpoints[proto] = Endpoint(self.name, proto, port, root, p.pid, wrapped=True)
        self.endpoints[proto].log = folder / "proftpd.log"

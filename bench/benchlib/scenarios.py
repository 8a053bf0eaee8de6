"""The workloads, each measured against one endpoint at a time.

A measurement returns a Sample: the figure, the CPU the server and the client
used over the measured interval (percent of one core), and an error text when
the run failed (a failed run has no figure). Every wait is bounded.
"""
import ftplib
import hashlib
import os
import pathlib
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

from . import proc
from .servers import HOST, USER

MiB = 1 << 20
GiB = 1 << 30
# A second loopback address: a client that binds it is, to a server that
# tells its own machine's clients by their address, a client elsewhere.
OTHER_HOST = "127.0.0.2"
# How long every session stays idle before the server's memory is read.
IDLE_SECONDS = 3
# Sessions still not ready when none of them moved a step (connected, signed
# in, listed, fetched) for this long count as failed: a server that lost them
# would otherwise hold the run to its time limit.
STALL_SECONDS = 30

SSH_OPTIONS = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes",
               "-o", "ControlMaster=no"]
# One TLS suite for every FTPS server, so the record layer costs the same.
CURL_TLS = ["--ssl-reqd", "-k", "--tlsv1.3", "--tls13-ciphers", "TLS_AES_256_GCM_SHA384"]


class Sample:
    def __init__(self, value=None, error="", srv_cpu=None, cli_cpu=None, **extra):
        self.value = value
        self.error = error
        self.srv_cpu = srv_cpu  # percent of one core
        self.cli_cpu = cli_cpu
        self.extra = extra

    def to_json(self):
        d = {"value": self.value, "server_cpu_pct": self.srv_cpu, "client_cpu_pct": self.cli_cpu}
        if self.error:
            d["error"] = self.error
        d.update(self.extra)
        return d


class Data:
    """Files the clients send and fetch, made once per run."""

    def __init__(self, base, bulk_mib, files):
        self.dir = pathlib.Path(base) / "data"
        self.dir.mkdir()
        self.client = pathlib.Path(base) / "client"
        self.client.mkdir()
        self.bulk = self.dir / "bulk.bin"
        self.bulk_bytes = bulk_mib * MiB
        h = hashlib.sha256()
        with open(self.bulk, "wb") as f:
            left = self.bulk_bytes
            while left:
                chunk = os.urandom(min(left, 8 * MiB))
                h.update(chunk)
                f.write(chunk)
                left -= len(chunk)
        self.bulk_sha = h.hexdigest()
        self.one = self.dir / "one.bin"
        self.one.write_bytes(os.urandom(MiB))
        self.many = self.dir / "many"
        self.many.mkdir()
        for i in range(files):
            (self.many / f"f{i:05d}.bin").write_bytes(os.urandom(4096))
        self.files = files
        for p in (self.dir, self.bulk, self.one, self.many):
            os.chmod(p, 0o755 if p.is_dir() else 0o644)

    def place(self, ep):
        """The files a client fetches, linked into the endpoint's root."""
        for src, name in ((self.bulk, "down.bin"), (self.one, "one.bin")):
            dst = ep.root / name
            if not dst.exists():
                os.link(src, dst)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def _kill(p):
    try:
        p.kill()
    except ProcessLookupError:
        pass


def _wait(p, timeout):
    """Waits for a client without polling; kills it at the deadline."""
    timer = threading.Timer(timeout, _kill, (p,))
    timer.start()
    try:
        _, status, ru = os.wait4(p.pid, 0)
    finally:
        timer.cancel()
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, ru.ru_utime + ru.ru_stime


def sftp_command(ws, ep, cipher=None):
    args = ["sftp", "-b", "-", "-P", str(ep.port), "-i", str(ws.key), *SSH_OPTIONS,
            "-o", "BatchMode=yes"]
    if cipher:
        args += ["-c", cipher]
    return args + [f"{USER}@{HOST}"]


def ftp_url(ep, path=""):
    return f"ftp://{HOST}:{ep.port}/{path}"


def curl_command(ws, ep, source=None):
    args = ["curl", "-sS", "--fail", "-u", f"{USER}:{ws.password}"]
    if source:
        args += ["--interface", source]
    if ep.proto == "ftps":
        args += CURL_TLS
    return args


class Profiler:
    """perf record on the server while a measurement runs (optional)."""

    def __init__(self, out_dir, only_server="varuzozor"):
        self.out_dir = out_dir
        self.only = only_server
        self.p = None

    def start(self, ep, label):
        if self.out_dir is None or ep.server != self.only:
            return
        self.out_dir.mkdir(parents=True, exist_ok=True)
        out = self.out_dir / f"{label}.data"
        self.p = subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384",
                                   "-p", str(ep.pid), "-o", str(out)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop(self):
        if self.p is None:
            return
        self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.p = None


def bulk(ctx, ep, direction, cipher=None, label="", source=None):
    """One transfer of the bulk file; MiB/s over the time data moved.

    source: the address the client connects from (FTP only; curl --interface).
    """
    ws, data = ctx.ws, ctx.data
    data.place(ep)
    if direction == "upload":
        watch = ep.root / "up.bin"
        watch.unlink(missing_ok=True)
    else:
        watch = data.client / "down.bin"
        watch.unlink(missing_ok=True)
    if ep.proto == "sftp":
        cmd = sftp_command(ws, ep, cipher)
        batch = (f"put {data.bulk} up.bin\n" if direction == "upload"
                 else f"get down.bin {watch}\n").encode()
    else:
        cmd = curl_command(ws, ep, source)
        cmd += (["-T", str(data.bulk), ftp_url(ep, "up.bin")] if direction == "upload"
                else ["-o", str(watch), ftp_url(ep, "down.bin")])
        batch = b""
    timeout = 60 + data.bulk_bytes / MiB * 0.5
    nproc = len(proc.tree(ep.pid))
    ctx.profiler.start(ep, label)
    p = proc.start(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
    p.stdin.write(batch)
    p.stdin.close()
    t0 = cpu0 = None
    deadline = time.monotonic() + timeout
    # The clock starts with the first byte on the receiving side, so sign-in
    # and opening the file (measured on their own) stay out of the rate.
    while time.monotonic() < deadline:
        try:
            if watch.stat().st_size > 0:
                t0, cpu0 = time.monotonic(), proc.tree_cpu(ep.pid)
                break
        except FileNotFoundError:
            pass
        if p.poll() is not None:
            break
        time.sleep(0.002)
    if p.returncode is None:
        code, cli = _wait(p, max(1.0, deadline - time.monotonic()))
    else:
        code, cli = p.returncode, 0.0
    t1 = time.monotonic()
    proc.settle(ep.pid, nproc)
    cpu1 = proc.tree_cpu(ep.pid)
    ctx.profiler.stop()
    err = p.stderr.read().decode(errors="replace").strip()
    p.stderr.close()
    proc.forget(p)
    if code != 0 or t0 is None:
        return Sample(error=f"client exit {code}: {err[-300:]}")
    try:
        ok = watch.stat().st_size == data.bulk_bytes and sha256_file(watch) == data.bulk_sha
    except FileNotFoundError:
        ok = False
    watch.unlink(missing_ok=True)
    if not ok:
        return Sample(error="checksum mismatch")
    dt = t1 - t0
    return Sample(value=data.bulk_bytes / MiB / dt, srv_cpu=100 * (cpu1 - cpu0) / dt,
                  cli_cpu=100 * cli / dt, seconds=dt,
                  server_cpu_per_unit=(cpu1 - cpu0) / (data.bulk_bytes / GiB))


def many_files(ctx, ep, label=""):
    """The small files uploaded in one session; files per second."""
    ws, data = ctx.ws, ctx.data
    target = ep.root / "many"
    shutil.rmtree(target, ignore_errors=True)
    if ep.proto == "sftp":
        cmd = sftp_command(ws, ep)
        # The folder is made first and the files put into it one by one: "put -r"
        # asks for the target's real path before it exists, which ProFTPD
        # refuses. The files are all the folder holds, so the work is the same.
        batch = f"mkdir many\nput {data.many}/* many\n".encode()
    else:
        tls = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
               f"set ssl:verify-certificate false; set ssl:ca-file {ws.ca_file};"
               if ep.proto == "ftps"
               else "set ftp:ssl-allow false;")
        script = (f"set cmd:fail-exit true; set net:max-retries 2; set net:timeout 60; {tls} "
                  f"open -u {USER},{ws.password} -p {ep.port} ftp://{HOST}; "
                  f"mirror -R --no-perms {data.many} many")
        cmd = ["lftp", "-c", script]
        batch = b""
    timeout = 60 + data.files * 0.1
    nproc = len(proc.tree(ep.pid))
    ctx.profiler.start(ep, label)
    p = proc.start(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    p.stdin.write(batch)
    p.stdin.close()
    t0 = cpu0 = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if target.exists():
            t0, cpu0 = time.monotonic(), proc.tree_cpu(ep.pid)
            break
        if p.poll() is not None:
            break
        time.sleep(0.001)
    if p.returncode is None:
        code, cli = _wait(p, max(1.0, deadline - time.monotonic()))
    else:
        code, cli = p.returncode, 0.0
    t1 = time.monotonic()
    proc.settle(ep.pid, nproc)
    cpu1 = proc.tree_cpu(ep.pid)
    ctx.profiler.stop()
    err = p.stderr.read().decode(errors="replace").strip()
    p.stderr.close()
    proc.forget(p)
    if code != 0 or t0 is None:
        shutil.rmtree(target, ignore_errors=True)
        return Sample(error=f"client exit {code}: {err[-300:]}")
    got = sorted(os.listdir(target)) if target.is_dir() else []
    want = sorted(os.listdir(data.many))
    ok = got == want and all((target / n).read_bytes() == (data.many / n).read_bytes()
                             for n in want)
    shutil.rmtree(target, ignore_errors=True)
    if not ok:
        return Sample(error=f"{len(got)} of {len(want)} files arrived intact")
    dt = t1 - t0
    return Sample(value=data.files / dt, srv_cpu=100 * (cpu1 - cpu0) / dt,
                  cli_cpu=100 * cli / dt, seconds=dt,
                  server_cpu_per_unit=1000 * (cpu1 - cpu0) / data.files)


def _tls_context():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    c.minimum_version = ssl.TLSVersion.TLSv1_3
    return c


class _FTPS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS
    session, as curl, lftp and FileZilla do (varuzozor requires it)."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def _ftp_client(ep, timeout):
    if ep.proto == "ftps":
        return _FTPS(context=_tls_context(), timeout=timeout)
    return ftplib.FTP(timeout=timeout)


def _ftp_signin(ws, ep, f):
    f.connect(HOST, ep.port)
    f.login(USER, ws.password)
    if ep.proto == "ftps":
        f.prot_p()
    return f


def _ssh_password_command(ws, ep):
    env = dict(os.environ, SSH_ASKPASS=str(ws.askpass), SSH_ASKPASS_REQUIRE="force")
    env.pop("DISPLAY", None)
    ssh = ["ssh", *SSH_OPTIONS, "-o", "BatchMode=no", "-o", "PreferredAuthentications=password",
           "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-p", str(ep.port),
           "-T", "-s", f"{USER}@{HOST}", "sftp"]
    return ssh, env


def check_signin(ws, ep):
    """Signs in once the way the scenarios do; an error text when the server refuses.

    Every way in is tried (SFTP by password and by key, FTP and FTPS by
    password): a server that refuses one would otherwise show up as a column
    of failed runs, or as figures of something else than the work measured.
    """
    if ep.proto == "sftp":
        ssh, env = _ssh_password_command(ws, ep)
        tries = [("password", ssh, env),
                 ("key", sftp_command(ws, ep), None)]
        for how, cmd, env in tries:
            try:
                feed = {"input": b"pwd\n"} if how == "key" else {"stdin": subprocess.DEVNULL}
                r = subprocess.run(cmd, capture_output=True, env=env, timeout=30, **feed)
            except subprocess.TimeoutExpired:
                return f"sftp sign-in by {how}: no answer in 30 s"
            if r.returncode != 0:
                return (f"sftp sign-in by {how} refused (exit {r.returncode}): "
                        + r.stderr.decode(errors="replace").strip()[-300:])
        return None
    f = _ftp_client(ep, 30)
    try:
        _ftp_signin(ws, ep, f)
        f.quit()
    except (OSError, ftplib.Error, EOFError) as e:
        f.close()
        return f"{ep.proto} sign-in by password refused: {type(e).__name__}: {e}"
    return None


def signins(ctx, ep, label=""):
    """Password sign-ins one after another; sign-ins per second."""
    ws = ctx.ws
    count, limit = ctx.signin_count, ctx.signin_seconds
    ssh, env = _ssh_password_command(ws, ep)
    nproc = len(proc.tree(ep.pid))
    ctx.profiler.start(ep, label)
    cpu0, cli0 = proc.tree_cpu(ep.pid), proc.self_cpu()
    t0 = time.monotonic()
    done, errors = 0, []
    while done + len(errors) < count and time.monotonic() - t0 < limit:
        if ep.proto == "sftp":
            p = proc.start(ssh, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env=env)
            code, _ = _wait(p, 30)
            err = p.stderr.read().decode(errors="replace").strip()
            p.stderr.close()
            proc.forget(p)
            if code == 0:
                done += 1
            else:
                errors.append(f"ssh exit {code}: {err[-200:]}")
        else:
            f = _ftp_client(ep, 30)
            try:
                _ftp_signin(ws, ep, f)
                f.quit()
                done += 1
            except (OSError, ftplib.Error, EOFError) as e:
                errors.append(f"{type(e).__name__}: {e}")
                f.close()
    dt = time.monotonic() - t0
    proc.settle(ep.pid, nproc)
    cpu1, cli1 = proc.tree_cpu(ep.pid), proc.self_cpu()
    ctx.profiler.stop()
    if errors or not done:
        return Sample(error=f"{len(errors)} of {done + len(errors)} sign-ins failed: "
                      + (errors[0] if errors else "none done"))
    return Sample(value=done / dt, srv_cpu=100 * (cpu1 - cpu0) / dt,
                  cli_cpu=100 * (cli1 - cli0) / dt, signins=done,
                  server_ms_per_signin=1000 * (cpu1 - cpu0) / done,
                  server_cpu_per_unit=1000 * (cpu1 - cpu0) / done,
                  ms_per_signin=1000 * dt / done)


class _FtpSession(threading.Thread):
    def __init__(self, ws, ep, deadline, release):
        super().__init__(daemon=True)
        self.ws, self.ep, self.deadline, self.release = ws, ep, deadline, release
        self.ready = threading.Event()
        self.ready_at = None
        self.steps = 0  # how far it got: connected, signed in, listed, fetched
        self.error = ""
        self.f = None

    def abort(self):
        """Unblocks a session that waits on the server (one the server lost)."""
        f = self.f
        if f is not None and getattr(f, "sock", None) is not None:
            try:
                f.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def run(self):
        try:
            self.f = _ftp_client(self.ep, max(1.0, self.deadline - time.monotonic()))
            self.f.connect(HOST, self.ep.port)
            self.steps += 1
            self.f.login(USER, self.ws.password)
            if self.ep.proto == "ftps":
                self.f.prot_p()
            self.steps += 1
            lines = []
            self.f.retrlines("LIST", lines.append)
            self.steps += 1
            got = []
            self.f.retrbinary("RETR one.bin", got.append, blocksize=65536)
            self.steps += 1
            if sum(map(len, got)) != MiB or not any("one.bin" in l for l in lines):
                raise RuntimeError("listing or fetch incomplete")
            self.ready_at = time.monotonic()
            self.ready.set()
        except Exception as e:  # every failure of a session counts the same
            self.error = f"{type(e).__name__}: {e}"
            self.ready.set()
            return
        self.release.wait(self.deadline - time.monotonic() + 120)
        try:
            self.f.sock.settimeout(10)
            self.f.quit()
        except Exception:
            self.f.close()


def sessions(ctx, ep, n, label=""):
    """n sessions at once: sign in, list, fetch 1 MiB, stay idle.

    Returns a Sample whose value is the number of failures, with the time
    until every session was ready and the server's memory (PSS) per session
    at the idle peak.
    """
    ws = ctx.ws
    ctx.data.place(ep)
    time.sleep(0.5)
    pss0, nproc0 = proc.tree_pss(ep.pid, ep.wrapped)
    cpu0, cli0 = proc.tree_cpu(ep.pid), proc.self_cpu()
    limit = 60 + n * 0.3
    t0 = time.monotonic()
    deadline = t0 + limit
    errors = []
    ready = 0
    last_ready = t0
    ctx.profiler.start(ep, label)
    if ep.proto == "sftp":
        sel = selectors.DefaultSelector()
        procs = []
        stderr = open(ctx.ws.logs / f"sessions-{ep.server}-{n}.err", "ab")
        batch = b"ls\nget one.bin /dev/null\n!echo READY\n"
        for _ in range(n):
            p = proc.start(sftp_command(ws, ep), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=stderr)
            p.stdin.write(batch)
            p.stdin.flush()
            os.set_blocking(p.stdout.fileno(), False)
            sel.register(p.stdout, selectors.EVENT_READ, [p, b""])
            procs.append(p)
        pending = n
        progress = time.monotonic()
        while (pending and time.monotonic() < deadline
               and time.monotonic() - progress < STALL_SECONDS):
            for key, _ in sel.select(timeout=max(0.0, min(1.0, deadline - time.monotonic()))):
                p, buf = key.data
                try:
                    chunk = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                if chunk:
                    # sftp echoes each batch command as it starts it.
                    progress = time.monotonic()
                    key.data[1] = buf = buf + chunk
                    if b"\nREADY\n" in buf or buf.startswith(b"READY\n"):
                        ready += 1
                        pending -= 1
                        last_ready = progress
                        sel.unregister(key.fileobj)
                elif chunk == b"":
                    errors.append("client ended before it was ready")
                    pending -= 1
                    progress = time.monotonic()
                    sel.unregister(key.fileobj)
        if pending:
            errors += ["not ready in time"] * pending
        t_ready = last_ready - t0
        cpu1 = proc.tree_cpu(ep.pid)
        time.sleep(IDLE_SECONDS)
        pss1, nproc1 = proc.tree_pss(ep.pid, ep.wrapped)
        ctx.profiler.stop()
        for p in procs:
            try:
                p.stdin.close()
            except OSError:
                pass
        cli = 0.0
        end = time.monotonic() + 60
        for p in procs:
            if p.returncode is None:
                _, c = _wait(p, max(0.1, end - time.monotonic()))
                cli += c
            p.stdout.close()
            proc.forget(p)
        sel.close()
        stderr.close()
        cli_cpu = cli
    else:
        release = threading.Event()
        old = threading.stack_size(256 << 10)
        threads = [_FtpSession(ws, ep, deadline, release) for _ in range(n)]
        threading.stack_size(old)
        for t in threads:
            t.start()
        steps, progress = 0, time.monotonic()
        while (not all(t.ready.is_set() for t in threads) and time.monotonic() < deadline
               and time.monotonic() - progress < STALL_SECONDS):
            time.sleep(0.1)
            now_steps = sum(t.steps for t in threads)
            if now_steps != steps:
                steps, progress = now_steps, time.monotonic()
        for t in threads:
            if t.ready.is_set() and not t.error:
                ready += 1
                last_ready = max(last_ready, t.ready_at)
            else:
                errors.append(t.error or "not ready in time")
        t_ready = last_ready - t0
        cpu1 = proc.tree_cpu(ep.pid)
        time.sleep(IDLE_SECONDS)
        pss1, nproc1 = proc.tree_pss(ep.pid, ep.wrapped)
        ctx.profiler.stop()
        release.set()
        for t in threads:
            if not t.ready.is_set():
                t.abort()
        end = time.monotonic() + 30
        for t in threads:
            t.join(max(0.1, end - time.monotonic()))
        cli_cpu = proc.self_cpu() - cli0
    per_session = (pss1 - pss0) / ready / 1024 if ready else None
    if not ready:
        t_ready = time.monotonic() - t0
    return Sample(value=len(errors), srv_cpu=100 * (cpu1 - cpu0) / max(t_ready, 1e-3),
                  cli_cpu=100 * cli_cpu / max(t_ready, 1e-3), ready=ready,
                  seconds_to_ready=t_ready if not errors else None,
                  pss_mib_per_session=per_session,
                  server_pss_mib=pss1 / 1024, server_processes=nproc1,
                  server_ms_per_session=1000 * (cpu1 - cpu0) / max(ready, 1),
                  errors=sorted(set(errors))[:5])


# Ceilings -----------------------------------------------------------------

_LOOPBACK_SINK = r"""
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); buf = bytearray(1 << 20); view = memoryview(buf); total = 0; t0 = None
while True:
    n = c.recv_into(view)
    if not n: break
    if t0 is None: t0 = time.monotonic()
    total += n
print(total / (time.monotonic() - t0) / (1 << 20), flush=True)
"""


def loopback_mib_s(total=2048 * MiB):
    """A plain TCP copy over loopback: the ceiling for any transfer here."""
    sink = subprocess.Popen(["/usr/bin/python3", "-c", _LOOPBACK_SINK], stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(sink.stdout.readline())
        buf = b"\0" * MiB
        with socket.create_connection((HOST, port)) as s:
            for _ in range(total // MiB):
                s.sendall(buf)
        return float(sink.stdout.readline())
    finally:
        sink.wait(30)


def openssl_mib_s(cipher):
    """openssl speed -evp on 16 KiB blocks, one core."""
    r = subprocess.run(["openssl", "speed", "-evp", cipher, "-bytes", "16384", "-seconds", "2"],
                       capture_output=True, text=True, timeout=60)
    last = r.stdout.strip().splitlines()[-1].split()
    return float(last[-1].rstrip("k")) * 1000 / MiB

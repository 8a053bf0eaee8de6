#!/usr/bin/python3
"""Many FTP or FTPS clients signing in at once: varuzozor beside pure-ftpd and vsftpd.

Every server is started as bench/run starts it (benchlib.servers), with the
bcrypt cost 10 hash of the same password, on the server processors; the
clients are the same asyncio code for every server (connect, AUTH TLS for
FTPS, USER, PASS, and PBSZ/PROT P for FTPS), run by worker processes on the
other processors, all sessions started at once and held until every one is
signed in or has failed. Each run measures the time until all were signed in,
sign-ins per second, failures, and the server's CPU per sign-in; the runs of
the servers alternate, and the table shows medians with min-max. The
descriptor limit is raised for every server and client alike.

--sigterm N ends with a storm of N FTP sign-ins into varuzozor, SIGTERM three
seconds into it, and the time until the process exited.

Run as root: sudo bench/ftp_signins.py [--sessions 1000,10000] [--runs 3]
"""
import argparse
import asyncio
import json
import os
import pathlib
import resource
import select
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from benchlib import proc, servers  # noqa: E402
from benchlib.servers import HOST, USER  # noqa: E402

# Descriptors for servers and clients alike: 10,000 sessions take a socket
# each on both sides, and a signed-in session also holds its home folder.
# Where the hard limit cannot be raised (no CAP_SYS_RESOURCE), every process
# gets the hard limit as it is.
NOFILE = 262144
# A storm is given up when the machine runs short: the peers fork a process
# (vsftpd two) per session, and the machine is shared.
MIN_AVAILABLE_KIB = 3 << 20
MAX_PROCESSES = 28000
# Sessions still waiting when none got further for this long count as failed
# (a server that lost them would otherwise hold the storm to its time limit).
STALL_SECONDS = 30


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# Worker: one process of asyncio clients ------------------------------------

async def _reply(r):
    line = await r.readline()
    if not line:
        raise EOFError("connection closed")
    code = line[:3]
    if line[3:4] == b"-":
        while True:
            more = await r.readline()
            if not more:
                raise EOFError("connection closed")
            if more[:3] == code and more[3:4] == b" ":
                break
    return int(code), line.decode(errors="replace").strip()


async def _expect(r, want):
    code, text = await _reply(r)
    if code != want:
        raise RuntimeError(text[:80])


async def _session(job, ctx, t0, release, out):
    w = None
    try:
        r, w = await asyncio.open_connection(HOST, job["port"], limit=1 << 16)
        await _expect(r, 220)
        if ctx is not None:
            w.write(b"AUTH TLS\r\n")
            await _expect(r, 234)
            await w.start_tls(ctx)
        w.write(f"USER {job['user']}\r\n".encode())
        await _expect(r, 331)
        w.write(f"PASS {job['password']}\r\n".encode())
        await _expect(r, 230)
        if ctx is not None:
            w.write(b"PBSZ 0\r\n")
            await _expect(r, 200)
            w.write(b"PROT P\r\n")
            await _expect(r, 200)
        out["ok"].append(time.time() - t0)
    except Exception as e:  # every failure of a session counts the same
        key = f"{type(e).__name__}: {e}"[:100]
        out["errors"][key] = out["errors"].get(key, 0) + 1
        if w is not None:
            w.close()
        return
    await release.wait()
    try:
        if job.get("hold", True):
            w.write(b"QUIT\r\n")
            await asyncio.wait_for(_reply(r), 10)
    except Exception:
        pass
    w.close()


async def _worker(job):
    ctx = None
    if job["proto"] == "ftps":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    out = {"ok": [], "errors": {}}
    release = asyncio.Event()
    if not job.get("hold", True):
        release.set()
    t0 = job["t0"]
    await asyncio.sleep(max(0.0, t0 - time.time()))
    tasks = [asyncio.create_task(_session(job, ctx, t0, release, out)) for _ in range(job["n"])]
    deadline = t0 + job["timeout"]
    done, moved = 0, time.time()
    while done < job["n"] and time.time() < deadline and time.time() - moved < STALL_SECONDS:
        await asyncio.sleep(0.05)
        now_done = len(out["ok"]) + sum(out["errors"].values())
        if now_done != done:
            done, moved = now_done, time.time()
    late = job["n"] - len(out["ok"]) - sum(out["errors"].values())
    if late:
        out["errors"]["not signed in in time"] = late
    ru = resource.getrusage(resource.RUSAGE_SELF)
    out["cpu"] = ru.ru_utime + ru.ru_stime
    print(json.dumps(out), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)
    release.set()
    for t in tasks:
        if not t.done():
            t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


def worker_main():
    job = json.loads(sys.argv[2])
    asyncio.run(_worker(job))


# Parent ---------------------------------------------------------------------

def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.update(range(int(a), int(b) + 1))
        elif part:
            cpus.add(int(part))
    return cpus


def mem_available_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def process_count():
    return sum(1 for n in os.listdir("/proc") if n.isdigit())


def bcrypt_rate(hash_, cpu, seconds=2.0):
    """bcrypt comparisons per second on one processor (libxcrypt, as the servers use)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import crypt
    was = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        t0, n = time.monotonic(), 0
        while time.monotonic() - t0 < seconds:
            crypt.crypt("not the password", hash_)
            n += 1
        return n / (time.monotonic() - t0)
    finally:
        os.sched_setaffinity(0, was)


class Probe:
    """A session signed in before the storm that sends NOOP every 50 ms: how
    long a client already served waits for an answer while the storm runs."""

    def __init__(self, ep, ws):
        import ftplib
        import threading
        self.f = ftplib.FTP(timeout=30) if ep.proto == "ftp" else None
        if self.f is None:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.f = ftplib.FTP_TLS(context=ctx, timeout=30)
        self.f.connect(HOST, ep.port)
        self.f.login(USER, ws.password)
        self.rtts, self.stop = [], threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                self.f.voidcmd("NOOP")
            except Exception:
                return
            self.rtts.append(1000 * (time.monotonic() - t))
            self.stop.wait(0.05)

    def end(self):
        self.stop.set()
        self.t.join(35)
        try:
            self.f.quit()
        except Exception:
            self.f.close()
        r = sorted(self.rtts)
        if not r:
            return None, None
        return r[len(r) // 2], r[min(len(r) - 1, int(len(r) * 0.99))]


def storm(ep, ws, n, a, hold=True, during=None):
    """n clients at once against ep; returns a dict of figures."""
    probe = Probe(ep, ws) if a.probe else None
    shares = [n // a.client_procs + (1 if i < n % a.client_procs else 0)
              for i in range(a.client_procs)]
    shares = [s for s in shares if s]
    t0 = time.time() + 1.0
    timeout = a.timeout
    cpu0 = proc.tree_cpu(ep.pid)
    nproc0 = len(proc.tree(ep.pid))
    workers = []
    client_cpus = a.client_cpus
    for s in shares:
        job = {"port": ep.port, "proto": ep.proto, "user": USER, "password": ws.password,
               "n": s, "t0": t0, "timeout": timeout, "hold": hold}
        p = proc.start([sys.executable, __file__, "--worker", json.dumps(job)],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                       preexec_fn=lambda: os.sched_setaffinity(0, client_cpus))
        workers.append(p)
    results, guard = {}, ""
    if during is not None:
        during(t0)
    end = t0 + timeout + 30
    while len(results) < len(workers) and time.time() < end:
        fds = {p.stdout.fileno(): p for p in workers if p not in results}
        ready, _, _ = select.select(list(fds), [], [], 0.5)
        for fd in ready:
            p = fds[fd]
            line = p.stdout.readline()
            results[p] = json.loads(line) if line else {"ok": [], "errors": {"worker ended": 1}}
        if mem_available_kib() < MIN_AVAILABLE_KIB or process_count() > MAX_PROCESSES:
            guard = "given up: the machine ran short of memory or processes"
            break
    cpu1 = proc.tree_cpu(ep.pid)
    noop_ms = probe.end() if probe else (None, None)
    for p in workers:
        if guard:
            p.kill()
            continue
        try:
            p.stdin.write("go\n")
            p.stdin.flush()
        except OSError:
            pass
    for p in workers:
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        proc.forget(p)
    proc.settle(ep.pid, nproc0, timeout=10)
    ok = [t for r in results.values() for t in r["ok"]]
    errors = {}
    for r in results.values():
        for k, v in r["errors"].items():
            errors[k] = errors.get(k, 0) + v
    if guard:
        errors[guard] = n - len(ok) - sum(errors.values())
    last = max(ok) if ok else None
    return {"sessions": n, "signed_in": len(ok), "failures": n - len(ok),
            "seconds_all": last if len(ok) == n else None,
            "signins_per_s": len(ok) / last if ok else None,
            "server_cpu_s": cpu1 - cpu0,
            "server_ms_per_signin": 1000 * (cpu1 - cpu0) / len(ok) if ok else None,
            "client_cpu_s": sum(r.get("cpu", 0) for r in results.values()),
            "noop_ms_median": noop_ms[0], "noop_ms_p99": noop_ms[1],
            "errors": dict(sorted(errors.items(), key=lambda kv: -kv[1])[:4])}


def spread(values):
    vals = [v for v in values if v is not None]
    if not vals:
        return "-"
    med = statistics.median(vals)
    fmt = (lambda v: f"{v:,.0f}") if med >= 100 else (lambda v: f"{v:,.1f}")
    if len(vals) == 1:
        return fmt(med)
    return f"{fmt(med)} ({fmt(min(vals))}-{fmt(max(vals))})"


def sigterm_storm(srv, ws, n, a):
    """SIGTERM into a storm of n FTP sign-ins: seconds until varuzozor exited."""
    ep = srv.endpoints["ftp"]
    p = srv.procs[0]
    took = {}

    def kill_later(t0):
        def fire():
            time.sleep(max(0.0, t0 + 3 - time.time()))
            t = time.monotonic()
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(120)
                took["s"] = time.monotonic() - t
            except subprocess.TimeoutExpired:
                took["s"] = None
        import threading
        threading.Thread(target=fire, daemon=True).start()

    a_short = argparse.Namespace(**vars(a))
    a_short.timeout = 20
    r = storm(ep, ws, n, a_short, hold=False, during=kill_later)
    deadline = time.monotonic() + 130
    while "s" not in took and time.monotonic() < deadline:
        time.sleep(0.1)
    return took.get("s"), r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker_main()
    ap = argparse.ArgumentParser(prog="bench/ftp_signins.py",
                                 description=__doc__.split("\n\n")[0])
    ap.add_argument("--servers", default="varuzozor,pure-ftpd,vsftpd")
    ap.add_argument("--protos", default="ftp,ftps")
    ap.add_argument("--sessions", default="1000,10000", help="clients at once, per storm")
    ap.add_argument("--runs", type=int, default=3)
    n_cpu = len(os.sched_getaffinity(0))
    client_n = max(1, n_cpu // 5)
    all_cpus = sorted(os.sched_getaffinity(0))
    ap.add_argument("--server-cpus", default=",".join(map(str, all_cpus[:-client_n])),
                    help="processors of the servers (default: all but the clients')")
    ap.add_argument("--client-cpus", default=",".join(map(str, all_cpus[-client_n:])),
                    help="processors of the clients (default: the last fifth)")
    ap.add_argument("--client-procs", type=int, help="client processes (default: one per client "
                                                     "processor)")
    ap.add_argument("--timeout", type=float, default=240,
                    help="a session not signed in by then counts as failed")
    ap.add_argument("--hold-up-to", type=int,
                    help="storms of at most this many sessions hold every session until all "
                         "are signed in; larger ones sign in and quit (default: what the "
                         "descriptor limit allows)")
    ap.add_argument("--sigterm", type=int, default=0,
                    help="end with SIGTERM into a storm of this many FTP sign-ins")
    ap.add_argument("--probe", action="store_true",
                    help="time NOOP on a session signed in before each storm (median and 99th "
                         "percentile, ms)")
    ap.add_argument("--perf", help="record perf profiles of varuzozor's storms into this folder")
    ap.add_argument("--binary", default=str(ROOT / "build" / "varuzozor"))
    ap.add_argument("--json", help="write the figures here too")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/ftp_signins.py: run as root (the peer servers need it)")
    a.server_cpus = cpu_list(a.server_cpus)
    a.client_cpus = cpu_list(a.client_cpus)
    a.client_procs = a.client_procs or len(a.client_cpus)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    # A held session costs a server a socket and its home folder, and the
    # clients a socket; larger storms quit each session once it is signed in.
    if a.hold_up_to is None:
        a.hold_up_to = (nofile - 1000) // 2
    counts = [int(x) for x in a.sessions.split(",") if x]
    protos = [p for p in a.protos.split(",") if p]
    work = "/dev/shm" if os.path.isdir("/dev/shm") else None
    base = tempfile.mkdtemp(prefix="vzsignins-", dir=work)
    os.chmod(base, 0o755)
    running, out = [], {"meta": {}, "storms": []}
    try:
        ws = servers.Workspace(base, a.binary)
        rate1 = bcrypt_rate(ws.hash, min(a.server_cpus))
        out["meta"] = {"server_cpus": len(a.server_cpus), "client_cpus": len(a.client_cpus),
                       "nofile": nofile, "hold_up_to": a.hold_up_to,
                       "bcrypt_per_s_one_core": rate1, "load_at_start": os.getloadavg()}
        log(f"signins: servers on {len(a.server_cpus)} processors, clients on "
            f"{len(a.client_cpus)} ({a.client_procs} processes); one core: {rate1:.1f} bcrypt/s")
        makers = {"varuzozor": servers.Varuzozor, "vsftpd": servers.Vsftpd,
                  "pure-ftpd": lambda: servers.PureFtpd(HERE / ".cache")}
        # The servers (and whatever they fork or start later) inherit these.
        os.sched_setaffinity(0, a.server_cpus)
        for name in a.servers.split(","):
            srv = makers[name]()
            running.append(srv)
            try:
                srv.start(ws, protos)
            except Exception as e:  # a peer that cannot start leaves its column empty
                if name == "varuzozor":
                    raise
                log(f"signins: {name} did not start: {e}")
        os.sched_setaffinity(0, a.client_cpus)
        eps = {p: [s.endpoints[p] for s in running if p in s.endpoints] for p in protos}
        for proto in protos:
            for n in counts:
                for run in range(a.runs):
                    order = eps[proto][run % len(eps[proto]):] + eps[proto][:run % len(eps[proto])]
                    for ep in order:
                        t = time.monotonic()
                        perf = None
                        if a.perf and ep.server == "varuzozor":
                            os.makedirs(a.perf, exist_ok=True)
                            perf = subprocess.Popen(
                                ["perf", "record", "-q", "-F", "499", "-g", "-p", str(ep.pid), "-o",
                                 f"{a.perf}/{proto}-{n}-{run + 1}.data"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                            time.sleep(0.3)
                        r = storm(ep, ws, n, a, hold=n <= a.hold_up_to)
                        if perf is not None:
                            perf.send_signal(signal.SIGINT)
                            perf.wait(60)
                        r.update(server=ep.server, proto=proto, run=run + 1)
                        out["storms"].append(r)
                        log(f"{proto} {n:,} | {ep.server} run {run + 1}: {r['signed_in']:,} signed "
                            f"in, {r['failures']:,} failed, "
                            f"{(r['signins_per_s'] or 0):,.1f}/s, all in "
                            f"{r['seconds_all'] if r['seconds_all'] is None else round(r['seconds_all'], 2)}"
                            f" s, server {r['server_ms_per_signin'] or 0:.1f} ms CPU/sign-in, "
                            f"client {r['client_cpu_s']:.1f} s CPU"
                            + (f", NOOP {r['noop_ms_median']:.1f} ms median, "
                               f"{r['noop_ms_p99']:.1f} ms p99" if r.get("noop_ms_p99") else "")
                            + (f", {r['errors']}" if r["errors"] else "")
                            + f" [{time.monotonic() - t:.0f}s]")
                        time.sleep(2)
        out["meta"]["bcrypt_per_s_one_core_end"] = bcrypt_rate(ws.hash, min(a.server_cpus))
        if a.sigterm:
            took, r = sigterm_storm(running[0], ws, a.sigterm, a)
            out["sigterm"] = {"storm": a.sigterm, "exit_seconds": took,
                              "signed_in_before": r["signed_in"]}
            log(f"sigterm: {a.sigterm:,} sign-ins, SIGTERM after 3 s: exited in "
                f"{took if took is None else round(took, 2)} s ({r['signed_in']:,} signed in "
                "before)")
    finally:
        for srv in running:
            srv.stop()
        proc.stop_all()
        subprocess.run(["rm", "-rf", base])
    out["meta"]["load_at_end"] = os.getloadavg()
    # The table: medians (min-max) per scenario and server.
    cores = out["meta"].get("server_cpus", 0)
    rate1 = out["meta"].get("bcrypt_per_s_one_core", 0)
    print(f"\nDescriptor limit {out['meta'].get('nofile')}; storms of more than "
          f"{a.hold_up_to:,} sessions quit each one once it is signed in.")
    print(f"Servers on {cores} processors; one core checks {rate1:.1f} bcrypt-10 passwords/s "
          f"(goal for sign-ins/s: 0.8 x {cores} x that = {0.8 * cores * rate1:,.0f})")
    print(f"{'scenario':<14} {'server':<10} {'failures':<16} {'all signed in, s':<22} "
          f"{'sign-ins/s':<22} {'server ms CPU/sign-in':<20}")
    for proto in protos:
        for n in counts:
            for name in a.servers.split(","):
                rs = [r for r in out["storms"]
                      if r["proto"] == proto and r["sessions"] == n and r["server"] == name]
                if not rs:
                    continue
                print(f"{proto + ' ' + format(n, ','):<14} {name:<10} "
                      f"{spread([r['failures'] for r in rs]):<16} "
                      f"{spread([r['seconds_all'] for r in rs]):<22} "
                      f"{spread([r['signins_per_s'] for r in rs]):<22} "
                      f"{spread([r['server_ms_per_signin'] for r in rs]):<20}")
    if "sigterm" in out:
        s = out["sigterm"]
        print(f"SIGTERM 3 s into {s['storm']:,} FTP sign-ins: varuzozor exited in "
              f"{s['exit_seconds'] if s['exit_seconds'] is None else round(s['exit_seconds'], 2)} s")
    if a.json:
        pathlib.Path(a.json).write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()

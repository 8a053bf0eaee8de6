#!/usr/bin/python3
"""The administration page under load.

    bench/admin_http.py [-h] [--duration S] [--connections N] [--repeat N] [--idle N] ...

Starts build/varuzozor on 127.0.0.1 with one SFTP server, the administration
page and an API token of scope "read" written into the configuration (stored,
like every token, only as the SHA-256 hash of its text), and with 5,000
events already in its event files. Then prints:

  1. GET /api/logs?after=0 (the newest 1,000 of 5,000 events) and the CSV
     export of every event: the median time of 20 of each.
  2. GET /api/status with the token over 64 kept-alive connections (wrk):
     requests/s and the 99th percentile, alone and while an SFTP download
     runs; the download's speed with and without that load, and the loss.
     wrk asks as fast as it can, so its own CPU takes from the download as
     much as the server's does; a second run holds the load at the target
     rate (--rate, 10,000 requests/s, h2load --rps) and gives the download's
     loss and the 99th percentile at that rate.
     (Each request with a token is logged as an event, as every token use is.)
     Beside it nginx (Debian's, its .deb unpacked into bench/.cache, on
     loopback with a private configuration) serves the same bytes as a
     static file to the same wrk: requests/s, p99 and each server's CPU per
     request, and our share of nginx's requests/s.
  3. 1,000 idle keep-alive connections to the page (60 from each of 17
     loopback addresses): the growth of the server's resident memory and
     descriptors, and whether GET /api/app still answers meanwhile.
  4. GET /metrics one after the other on one kept-alive connection, with
     the token and from an address of admin.metrics_allow without one:
     median and 99th percentile of 1,000 calls each.

Figures only, nothing passes or fails on time. On a shared machine the
figures move from run to run: compare runs made side by side.
"""
import argparse
import datetime
import hashlib
import http.client
import json
import os
import pathlib
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from benchlib import proc  # noqa: E402
from benchlib.scenarios import sftp_command  # noqa: E402
from benchlib.servers import (HOST, USER, Endpoint, Workspace, free_port, unpacked,  # noqa: E402
                               wait_port)

MiB = 1 << 20
# A fixed token: the script writes its hash into the file, as `token` does.
TOKEN = "qlt_" + "5e" * 32
EVENTS = 5000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def parse_args():
    ap = argparse.ArgumentParser(prog="bench/admin_http.py", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.environ.get("VZ_BINARY",
                                                       str(ROOT / "build" / "varuzozor")))
    ap.add_argument("--duration", type=int, default=10, help="seconds of each wrk run (10)")
    ap.add_argument("--connections", type=int, default=64, help="wrk connections (64)")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads (2)")
    ap.add_argument("--rate", type=int, default=10000,
                    help="requests/s of the paced run (10000; 0: no paced run)")
    ap.add_argument("--bulk-mib", type=int, default=256, help="size of the SFTP download (256)")
    ap.add_argument("--rounds", type=int, default=2,
                    help="download rounds, each alone and under load (2)")
    ap.add_argument("--repeat", type=int, default=20, help="calls of each log endpoint (20)")
    ap.add_argument("--idle", type=int, default=1000, help="idle connections (1000)")
    ap.add_argument("--metrics-calls", type=int, default=1000,
                    help="calls of GET /metrics each way (1000)")
    ap.add_argument("--workdir", help="temporary folder (default: the system's)")
    return ap.parse_args()


def seed_events(logs_dir, n):
    """n upload events in one event file, as the program writes them."""
    logs_dir.mkdir(mode=0o700, parents=True)
    t0 = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
    with open(logs_dir / "events-00000001.jsonl", "w") as f:
        for i in range(1, n + 1):
            t = (t0 + datetime.timedelta(milliseconds=i)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            attrs = {"bytes": 4096 + i, "path": f"/in/report-{i:05d}.csv", "proto": "sftp",
                     "remote": f"192.0.2.{i % 250 + 1}:{40000 + i % 20000}", "user": "bench"}
            f.write(json.dumps({"id": i, "time": t, "level": "INFO", "event": "upload",
                                "attrs": attrs}, separators=(",", ":")) + "\n")


class Program:
    """build/varuzozor with an SFTP server, the page and the token."""

    def __init__(self, ws, binary, bulk_mib):
        self.folder = ws.base / "varuzozor"
        self.folder.mkdir()
        self.root = ws.root("varuzozor")
        with open(self.root / "down.bin", "wb") as f:
            chunk = os.urandom(MiB)
            for _ in range(bulk_mib):
                f.write(chunk)
        self.bulk_bytes = bulk_mib * MiB
        self.password = ws.password  # also the main administrator's
        data = self.folder / "data"
        seed_events(data / "logs", EVENTS)
        self.sftp_port, self.admin_port = free_port(), free_port()
        created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        cfg = {
            "root": str(self.root),
            "data_dir": str(data),
            "servers": [{"protocol": "sftp", "bind": HOST, "port": self.sftp_port}],
            "users": [{"username": USER, "password_hash": ws.hash,
                       "public_keys": [ws.key.with_suffix(".pub").read_text().strip()],
                       "home": ".", "permissions": ["read", "write", "delete", "list"]}],
            "security": {"max_connections": 0, "max_connections_per_ip": 0,
                         "max_login_failures": 0, "ban_minutes": 15, "max_upload_mb": 0},
            "admin": {"bind": HOST, "port": self.admin_port, "password_hash": ws.hash,
                      "metrics_allow": [HOST + "/32"]},
            "api_tokens": [{"id": "0be0c4a1", "label": "bench", "scope": "read",
                            "hash": hashlib.sha256(TOKEN.encode()).hexdigest(),
                            "created": created}],
        }
        path = self.folder / "tarnwick.json"
        path.write_text(json.dumps(cfg, indent=2) + "\n")
        path.chmod(0o600)
        self.log = ws.logs / "varuzozor.log"
        self.p = proc.start([binary, "run", "-config", str(path)], cwd=self.folder,
                            stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
        if not (wait_port(self.sftp_port, 30, self.p) and wait_port(self.admin_port, 30, self.p)):
            raise RuntimeError("varuzozor did not start: " + self.log.read_text()[-2000:])
        self.sftp = Endpoint("varuzozor", "sftp", self.sftp_port, self.root, self.p.pid)

    def status(self):
        """(resident KiB, open descriptors, threads) of the server process."""
        return proc.usage(self.p.pid)


class Nginx:
    """Debian's nginx serving `body` as /status.json, with a private
    configuration on loopback. Its .deb is unpacked, not installed: the
    package would start the system service."""

    def __init__(self, ws, body):
        exe = pathlib.Path("/usr/sbin/nginx")
        if not exe.exists():
            tree, _ = unpacked(HERE / ".cache", "nginx", "debs-nginx", ["nginx"])
            exe = tree / "usr/sbin/nginx"
        self.folder = ws.base / "nginx"
        (self.folder / "www").mkdir(parents=True)
        (self.folder / "www" / "status.json").write_bytes(body)
        self.port = free_port()
        f = self.folder
        # Debian's defaults where they matter: a worker per core, the access
        # log written, keep-alive on; the connection count and the number of
        # requests per connection raised so that wrk's 64 connections stay up.
        # The bench runs as root and its folder is private: the workers read
        # it as root too.
        conf = f"""
user root;
worker_processes auto;
pid {f}/nginx.pid;
error_log {f}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log {f}/access.log;
  client_body_temp_path {f}/body; proxy_temp_path {f}/proxy;
  fastcgi_temp_path {f}/fastcgi; uwsgi_temp_path {f}/uwsgi; scgi_temp_path {f}/scgi;
  sendfile on; tcp_nopush on;
  keepalive_requests 100000000;
  default_type application/json;
  server {{
    listen {HOST}:{self.port};
    root {f}/www;
  }}
}}
"""
        (f / "nginx.conf").write_text(conf)
        self.log = ws.logs / "nginx.log"
        self.p = proc.start([str(exe), "-p", str(f), "-e", str(f / "error.log"), "-c",
                             str(f / "nginx.conf"), "-g", "daemon off; master_process on;"],
                            stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
        if not wait_port(self.port, 30, self.p):
            raise RuntimeError("nginx did not start: " + self.log.read_text()[-2000:]
                               + (f / "error.log").read_text()[-2000:])

    def stop(self):
        proc.stop(self.p)


def get(conn, path, token=None):
    """(status, body, seconds) of one GET on a kept-alive connection."""
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    t0 = time.perf_counter()
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    return r.status, body, time.perf_counter() - t0


def wrk(port, path, token, args, duration):
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{duration}s",
           "--latency", "--timeout", "10s"]
    if token:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    return subprocess.Popen(cmd + [f"http://{HOST}:{port}{path}"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def h2load(port, path, token, args, duration, log_file):
    """The same load held at args.rate requests/s: h2load paces each connection."""
    per_conn = max(1, round(args.rate / args.connections))
    cmd = ["h2load", "--h1", "-t", str(args.threads), "-c", str(args.connections),
           "-D", str(duration), "--rps", str(per_conn), "--log-file", str(log_file)]
    if token:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    return subprocess.Popen(cmd + [f"http://{HOST}:{port}{path}"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def h2load_figures(p, log_file, duration):
    """(requests/s, p99 in ms, non-2xx answers, failed requests) from h2load's log:
    one line per request with its start (microseconds), status and duration."""
    out, _ = p.communicate(timeout=600)
    if p.returncode != 0:
        raise RuntimeError("h2load: " + out[-1000:])
    times, bad = [], 0
    for line in log_file.read_text().splitlines():
        parts = line.split("\t")
        if len(parts) < 3:
            continue
        times.append(int(parts[2]) / 1000.0)
        bad += not parts[1].startswith("2")
    if not times:
        raise RuntimeError("h2load logged no request: " + out[-1000:])
    times.sort()
    failed = re.search(r"(\d+) failed", out)
    return (len(times) / duration, times[int(len(times) * 0.99) - 1], bad,
            int(failed.group(1)) if failed else 0)


def wrk_figures(p, out=None):
    """(requests/s, p99 in ms, non-2xx answers, socket errors) from wrk's output."""
    if out is None:
        out, _ = p.communicate(timeout=600)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", out, re.M)
    if not rps or not p99:
        raise RuntimeError("wrk: " + out[-1000:])
    ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errs = re.search(r"Socket errors:.*", out)
    return float(rps.group(1)), ms, int(bad.group(1)) if bad else 0, errs.group(0) if errs else ""


def download(ws, prog, dest):
    """(MiB/s, seconds) of one SFTP download of the bulk file with OpenSSH's
    client, timed from the first byte on disk, so that the sign-in stays out."""
    dest.unlink(missing_ok=True)
    p = subprocess.Popen(sftp_command(ws, prog.sftp), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    p.stdin.write(f"get down.bin {dest}\n".encode())
    p.stdin.close()
    t0 = None
    while p.poll() is None:
        try:
            if dest.stat().st_size > 0:
                t0 = time.monotonic()
                break
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    try:
        p.wait(600)
    finally:
        t1 = time.monotonic()
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    size = dest.stat().st_size if dest.exists() else 0
    dest.unlink(missing_ok=True)
    if p.returncode != 0 or size != prog.bulk_bytes or t0 is None:
        raise RuntimeError(f"sftp exit {p.returncode}, {size} bytes: {err[-300:]}")
    return prog.bulk_bytes / MiB / (t1 - t0), t1 - t0


def wrk_cpu(port, path, token, args, pid):
    """One wrk run alone: (requests/s, p99 ms, non-2xx, errors, server CPU
    microseconds per request), the CPU of pid's process tree."""
    cpu0 = proc.tree_cpu(pid)
    p = wrk(port, path, token, args, args.duration)
    out, _ = p.communicate(timeout=600)
    cpu = proc.tree_cpu(pid) - cpu0
    n = re.search(r"(\d+) requests in", out)
    if not n:
        raise RuntimeError("wrk: " + out[-1000:])
    return wrk_figures(p, out) + (1e6 * cpu / max(1, int(n.group(1))),)


def measure_load(ws, prog, args, path, token):
    rps, p99, bad, errs, us = wrk_cpu(prog.admin_port, path, token, args, prog.p.pid)
    print(f"GET {path}, {args.connections} kept-alive connections, {args.duration} s:")
    print(f"  alone:              {rps:10.0f} req/s   p99 {p99:7.2f} ms   CPU {us:6.1f} us/req"
          + (f"   non-2xx {bad}" if bad else "") + (f"   {errs}" if errs else ""))
    conn = http.client.HTTPConnection(HOST, prog.admin_port, timeout=10)
    _, body, _ = get(conn, path, token)
    conn.close()
    ng = Nginx(ws, body)
    try:
        nrps, np99, nbad, nerrs, nus = wrk_cpu(ng.port, "/status.json", None, args, ng.p.pid)
    finally:
        ng.stop()
    print(f"  nginx, same bytes:  {nrps:10.0f} req/s   p99 {np99:7.2f} ms   CPU {nus:6.1f} us/req"
          + (f"   non-2xx {nbad}" if nbad else "") + (f"   {nerrs}" if nerrs else "")
          + f"   (a static file of {len(body)} bytes)")
    print(f"  ours / nginx:       {rps / nrps:10.2f}x req/s, CPU per request {us / nus:.2f}x")
    dest = ws.base / "down.bin"
    plain, loaded, under = [], [], []
    for _ in range(args.rounds):
        speed, dt = download(ws, prog, dest)
        plain.append(speed)
        # wrk runs a little longer than the download, which starts after it.
        p = wrk(prog.admin_port, path, token, args, int(dt * 1.3) + 3)
        time.sleep(1)
        speed, _ = download(ws, prog, dest)
        loaded.append(speed)
        under.append(wrk_figures(p))
    rps = statistics.median(u[0] for u in under)
    p99 = statistics.median(u[1] for u in under)
    bad = sum(u[2] for u in under)
    print(f"  during a download:  {rps:10.0f} req/s   p99 {p99:7.2f} ms"
          + (f"   non-2xx {bad}" if bad else ""))
    a, b = statistics.median(plain), statistics.median(loaded)
    print(f"SFTP download of {args.bulk_mib} MiB (median of {args.rounds}):")
    print(f"  alone {a:.0f} MiB/s, under the page's load {b:.0f} MiB/s: "
          f"loss {100 * (a - b) / a:.1f} %")
    print(f"  runs alone: {', '.join(f'{x:.0f}' for x in plain)}; "
          f"under load: {', '.join(f'{x:.0f}' for x in loaded)} MiB/s")
    if args.rate <= 0:
        return
    plain, loaded, under = [], [], []
    for i in range(args.rounds):
        speed, dt = download(ws, prog, dest)
        plain.append(speed)
        log_file = ws.base / f"h2load-{i}.log"
        duration = int(dt * 1.3) + 3
        p = h2load(prog.admin_port, path, token, args, duration, log_file)
        time.sleep(1)
        speed, _ = download(ws, prog, dest)
        loaded.append(speed)
        under.append(h2load_figures(p, log_file, duration))
    rps = statistics.median(u[0] for u in under)
    p99 = statistics.median(u[1] for u in under)
    bad = sum(u[2] + u[3] for u in under)
    a, b = statistics.median(plain), statistics.median(loaded)
    print(f"GET {path} held at {args.rate} req/s (h2load), during a download:")
    print(f"  {rps:10.0f} req/s   p99 {p99:7.2f} ms" + (f"   not 2xx or failed {bad}" if bad else ""))
    print(f"  download alone {a:.0f} MiB/s, under this load {b:.0f} MiB/s: "
          f"loss {100 * (a - b) / a:.1f} %")
    print(f"  runs alone: {', '.join(f'{x:.0f}' for x in plain)}; "
          f"under load: {', '.join(f'{x:.0f}' for x in loaded)} MiB/s")


def measure_logs(prog, args, token):
    conn = http.client.HTTPConnection(HOST, prog.admin_port, timeout=60)
    times, n = [], 0
    for _ in range(args.repeat):
        status, body, dt = get(conn, "/api/logs?after=0", token)
        if status != 200:
            raise RuntimeError(f"GET /api/logs: {status} {body[:200]!r}")
        n = len(json.loads(body)["entries"])
        times.append(dt)
    print(f"GET /api/logs?after=0: {n} entries, {len(body)} bytes, "
          f"median {1000 * statistics.median(times):.1f} ms, "
          f"fastest {1000 * min(times):.1f} ms ({args.repeat} calls)")
    times, rows = [], 0
    for _ in range(args.repeat):
        status, body, dt = get(conn, "/api/logs.csv", token)
        if status != 200:
            raise RuntimeError(f"GET /api/logs.csv: {status} {body[:200]!r}")
        rows = body.count(b"\n") - 1
        times.append(dt)
    conn.close()
    print(f"GET /api/logs.csv: {rows} rows, {len(body)} bytes, "
          f"median {1000 * statistics.median(times):.1f} ms, "
          f"fastest {1000 * min(times):.1f} ms ({args.repeat} calls)")


def measure_idle(prog, args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.idle + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.idle + 1000), hard))
    rss0, fd0, th0 = prog.status()
    socks = []
    request = f"GET /api/app HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    try:
        # Each connection asks once and then stays open without a word: a
        # console left open in a browser tab.
        t0 = time.monotonic()
        for i in range(args.idle):
            # The page gives one address 64 connections: 60 from each of
            # several loopback addresses, as from many browsers.
            source = f"127.1.{i // 60 // 250}.{i // 60 % 250 + 1}"
            s = socket.create_connection((HOST, prog.admin_port), timeout=10,
                                         source_address=(source, 0))
            s.sendall(request)
            socks.append(s)
        answered = 0
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            answered += data.startswith(b"HTTP/1.1 200")
        opened = time.monotonic() - t0
        time.sleep(2)
        rss1, fd1, th1 = prog.status()
        conn = http.client.HTTPConnection(HOST, prog.admin_port, timeout=10)
        status, body, dt = get(conn, "/api/app")
        t0 = time.perf_counter()
        conn.request("POST", "/api/login", body=json.dumps({"password": prog.password}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        login, login_dt = r.status, time.perf_counter() - t0
        conn.close()
        alive = sum(1 for s in socks if _still_open(s))
    finally:
        for s in socks:
            s.close()
    print(f"{args.idle} idle kept-alive connections ({answered} answered once, opened in "
          f"{opened:.1f} s, {alive} still open after 2 s):")
    print(f"  server memory {rss0 / 1024:.1f} -> {rss1 / 1024:.1f} MiB "
          f"(+{(rss1 - rss0) / args.idle:.1f} KiB per connection), descriptors {fd0} -> {fd1}, "
          f"threads {th0} -> {th1}")
    print(f"  meanwhile GET /api/app: {status} in {1000 * dt:.1f} ms; POST /api/login with the "
          f"main password: {login} in {1000 * login_dt:.0f} ms")


def measure_metrics(prog, args, token):
    conn = http.client.HTTPConnection(HOST, prog.admin_port, timeout=10)
    for label, tok in (("with the token", token), ("listed address, no token", None)):
        times, size = [], 0
        for _ in range(args.metrics_calls):
            status, body, dt = get(conn, "/metrics", tok)
            if status != 200:
                print(f"GET /metrics {label}: {status} {body[:200]!r}; skipped")
                break
            size = len(body)
            times.append(dt)
        else:
            times.sort()
            p99 = times[int(len(times) * 0.99) - 1]
            print(f"GET /metrics {label}: {size} bytes, median "
                  f"{1000 * statistics.median(times):.3f} ms, p99 {1000 * p99:.3f} ms "
                  f"({len(times)} calls on one connection)")
    conn.close()


def _still_open(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def main():
    args = parse_args()
    if not pathlib.Path(args.binary).exists():
        sys.exit(f"no binary at {args.binary}: build first")
    with tempfile.TemporaryDirectory(prefix="vz-admin-bench-", dir=args.workdir) as d:
        try:
            ws = Workspace(d, args.binary)
            prog = Program(ws, args.binary, args.bulk_mib)
            conn = http.client.HTTPConnection(HOST, prog.admin_port, timeout=10)
            status, _, _ = get(conn, "/api/status", TOKEN)
            logs, _, _ = get(conn, "/api/logs?after=0", TOKEN)
            conn.close()
            print(f"{datetime.datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores, load "
                  f"{os.getloadavg()[0]:.1f}; figures on a shared machine vary from run to run")
            if status == 200:
                path, token = "/api/status", TOKEN
            elif logs == 200:
                # An empty page of the log passes the same gate and token check.
                path, token = "/api/logs?after=18446744073709551615", TOKEN
                print(f"GET /api/status answers {status} in this build: the load runs on an "
                      "empty page of the log with the token instead")
            else:
                print(f"the token was refused ({logs}): the load runs on GET /api/app "
                      "(no sign-in) and the log endpoints are skipped")
                path, token = "/api/app", None
            # The log first: every request with a token adds an event, and the
            # export covers every stored one.
            if token:
                measure_logs(prog, args, token)
            measure_load(ws, prog, args, path, token)
            measure_idle(prog, args)
            measure_metrics(prog, args, TOKEN)
        finally:
            proc.stop_all()


if __name__ == "__main__":
    main()

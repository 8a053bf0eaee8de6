#!/usr/bin/python3
"""The administration page while configuration changes are saved.

    bench/admin_saves.py [-h] [--saves N] [--binary PATH] [--workdir DIR]

Starts build/varuzozor on 127.0.0.1 with one SFTP server and the
administration page, signs in as the main administrator, and saves N changes
(20) back to back with PUT /api/config, each one taken by the running
servers: every other change adds a second SFTP server (bound, then served)
and moves the root folder (so every server is stopped and started again),
and the next removes it and moves the root back. Meanwhile two readers ask GET /api/status one
request after the other on a kept-alive connection each, one with the
session cookie and one with an API token of scope "read" (the session and
token lookups that every signed-in request makes). Prints the time of each
save and the median, 99th percentile and largest time of the status requests
during the saves, and the same without saves for comparison. The goal for
the 99th percentile during the saves is below 10 ms.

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
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from benchlib import proc  # noqa: E402
from benchlib.servers import HOST, free_port, wait_port  # noqa: E402

TOKEN = "qlt_" + "7c" * 32
PASSWORD = "bench-admin-" + os.urandom(6).hex()


def parse_args():
    ap = argparse.ArgumentParser(prog="bench/admin_saves.py", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.environ.get("VZ_BINARY",
                                                       str(ROOT / "build" / "varuzozor")))
    ap.add_argument("--saves", type=int, default=20, help="changes saved back to back (20)")
    ap.add_argument("--baseline", type=float, default=2.0,
                    help="seconds of status requests without saves (2)")
    ap.add_argument("--workdir", help="temporary folder (default: the system's)")
    return ap.parse_args()


def call(conn, method, path, body=None, headers=None):
    h = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    conn.request(method, path, body=data, headers=h)
    r = conn.getresponse()
    raw = r.read()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, raw


class Reader(threading.Thread):
    """GET /api/status one after the other; the time of each, by phase."""

    def __init__(self, port, headers):
        super().__init__(daemon=True)
        self.port, self.headers = port, headers
        self.phase = "baseline"
        self.times = {"baseline": [], "saves": []}
        self.failed = 0
        self.stop = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection(HOST, self.port, timeout=30)
        while not self.stop.is_set():
            phase = self.phase
            t0 = time.perf_counter()
            status, _, _ = call(conn, "GET", "/api/status", headers=self.headers)
            dt = time.perf_counter() - t0
            if status != 200:
                self.failed += 1
            elif phase == self.phase:  # a request across the phases counts for neither
                self.times[phase].append(dt * 1000)
        conn.close()


def figures(ms):
    if not ms:
        return "no requests"
    ms = sorted(ms)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return (f"{len(ms):6d} requests   median {statistics.median(ms):6.2f} ms   "
            f"p99 {p99:7.2f} ms   max {ms[-1]:7.2f} ms")


def main():
    args = parse_args()
    if not pathlib.Path(args.binary).exists():
        sys.exit(f"no binary at {args.binary}: build first")
    with tempfile.TemporaryDirectory(prefix="vz-admin-saves-", dir=args.workdir) as d:
        base = pathlib.Path(d)
        (base / "files").mkdir()
        (base / "files2").mkdir()
        r = subprocess.run([args.binary, "hash"], input=PASSWORD.encode(), capture_output=True,
                           check=True)
        pw_hash = r.stdout.decode().strip()
        sftp_port, extra_port, admin_port = free_port(), free_port(), free_port()
        created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        cfg = {
            "root": str(base / "files"),
            "data_dir": str(base / "data"),
            "servers": [{"protocol": "sftp", "bind": HOST, "port": sftp_port}],
            "users": [{"username": "bench", "password_hash": pw_hash, "home": ".",
                       "permissions": ["read", "write", "delete", "list"]}],
            "admin": {"bind": HOST, "port": admin_port, "password_hash": pw_hash},
            "api_tokens": [{"id": "5a5e0001", "label": "bench", "scope": "read",
                            "hash": hashlib.sha256(TOKEN.encode()).hexdigest(),
                            "created": created}],
        }
        path = base / "tarnwick.json"
        path.write_text(json.dumps(cfg, indent=2) + "\n")
        path.chmod(0o600)
        log = base / "varuzozor.log"
        p = proc.start([args.binary, "run", "-config", str(path)], cwd=base,
                       stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL)
        try:
            if not (wait_port(sftp_port, 30, p) and wait_port(admin_port, 30, p)):
                raise RuntimeError("varuzozor did not start: " + log.read_text()[-2000:])
            conn = http.client.HTTPConnection(HOST, admin_port, timeout=60)
            status, headers, body = call(conn, "POST", "/api/login",
                                         {"username": "", "password": PASSWORD})
            if status != 200:
                raise RuntimeError(f"sign-in refused: {status} {body[:200]!r}")
            cookie = headers["set-cookie"].split(";")[0]
            readers = [Reader(admin_port, {"Cookie": cookie}),
                       Reader(admin_port, {"Authorization": f"Bearer {TOKEN}"})]
            for rd in readers:
                rd.start()
            time.sleep(args.baseline)
            for rd in readers:
                rd.phase = "saves"
            save_ms = []
            refused = 0
            for i in range(args.saves):
                status, headers, body = call(conn, "GET", "/api/config",
                                             headers={"Cookie": cookie})
                view = json.loads(body)
                if i % 2 == 0:
                    view["servers"].append({"protocol": "sftp", "bind": HOST, "port": extra_port})
                    view["root"] = str(base / "files2")
                else:
                    view["servers"] = view["servers"][:1]
                    view["root"] = str(base / "files")
                t0 = time.perf_counter()
                status, _, body = call(conn, "PUT", "/api/config", view,
                                       {"Cookie": cookie, "If-Match": headers["etag"]})
                save_ms.append((time.perf_counter() - t0) * 1000)
                if status != 200:
                    refused += 1
                    print(f"save {i}: {status} {body[:200]!r}", file=sys.stderr)
            for rd in readers:
                rd.phase = "done"
                rd.stop.set()
            for rd in readers:
                rd.join(30)
            conn.close()
            print(f"{datetime.datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores, load "
                  f"{os.getloadavg()[0]:.1f}; figures on a shared machine vary from run to run")
            print(f"{args.saves} saves back to back ({refused} refused), each taken by the "
                  f"running servers: median {statistics.median(save_ms):.1f} ms, "
                  f"max {max(save_ms):.1f} ms")
            for rd, label in zip(readers, ["session cookie", "API token"]):
                print(f"GET /api/status with the {label}:")
                print(f"  without saves: {figures(rd.times['baseline'])}")
                print(f"  during saves:  {figures(rd.times['saves'])}"
                      + (f"   not 200: {rd.failed}" if rd.failed else ""))
        finally:
            proc.stop_all()


if __name__ == "__main__":
    main()

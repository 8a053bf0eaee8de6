#!/usr/bin/python3
"""Atomic against direct uploads: many small files over SFTP and FTP.

    bench/atomic_uploads.py [-h] [--files N] [--runs N]

Starts build/varuzozor twice on 127.0.0.1, one with security.upload_mode
"direct" and one with "atomic", each with an SFTP and an FTP server, and
uploads --files files of 4 KiB in one session (OpenSSH sftp, lftp mirror)
to each in turn, --runs times, alternating which goes first. Prints the
median files per second of each, the server's CPU time per file beside it,
and the ratio atomic / direct.

Figures only; on a shared machine they move from run to run.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from benchlib import proc, scenarios  # noqa: E402
from benchlib.servers import HOST, USER, Endpoint, Workspace, free_port  # noqa: E402


def start(ws, mode):
    folder = ws.base / mode
    folder.mkdir()
    root = ws.root(mode)
    ports = {"sftp": free_port(), "ftp": free_port()}
    cfg = {
        "root": str(root),
        "servers": [{"protocol": p, "bind": HOST, "port": ports[p]} for p in ports],
        "users": [{"username": USER, "password_hash": ws.hash,
                   "public_keys": [ws.key.with_suffix(".pub").read_text().strip()],
                   "home": ".", "permissions": ["read", "write", "delete", "list"]}],
        "security": {"max_connections": 0, "max_connections_per_ip": 0,
                     "max_login_failures": 0, "ban_minutes": 15, "upload_mode": mode},
    }
    path = folder / "tarnwick.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    log_path = ws.logs / f"{mode}.log"
    p = proc.start([ws.binary, "run", "-config", str(path)], cwd=folder,
                   stdout=open(log_path, "wb"), stderr=subprocess.STDOUT,
                   stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if p.poll() is not None:
            sys.exit(f"{mode} server ended at start: {log_path.read_text()[-2000:]}")
        if log_path.read_text().count('"listening"') >= 2:
            break
        time.sleep(0.05)
    return p, {x: Endpoint(f"varuzozor-{mode}", x, ports[x], root, p.pid) for x in ports}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    binary = os.environ.get("VZ_BINARY") or str(ROOT / "build" / "varuzozor")
    base = pathlib.Path(tempfile.mkdtemp(prefix="vz-atomic-"))
    try:
        ws = Workspace(base, binary)

        class Ctx:
            pass

        ctx = Ctx()
        ctx.ws = ws
        ctx.data = scenarios.Data(base, 1, args.files)
        ctx.profiler = scenarios.Profiler(None)
        servers = {m: start(ws, m) for m in ("direct", "atomic")}
        results = {}
        for proto in ("sftp", "ftp"):
            for run in range(args.runs):
                order = ("direct", "atomic") if run % 2 == 0 else ("atomic", "direct")
                for mode in order:
                    s = scenarios.many_files(ctx, servers[mode][1][proto])
                    if s.error:
                        sys.exit(f"{proto} {mode}: {s.error}")
                    # CPU seconds of the server per file, in microseconds.
                    per_file = s.srv_cpu / 100 * s.extra["seconds"] / args.files * 1e6
                    results.setdefault((proto, mode), []).append((s.value, per_file))
        print(f"{args.files} x 4 KiB in one session, median of {args.runs} runs")
        print(f"{'':6}{'direct files/s':>16}{'cpu us/file':>13}{'atomic files/s':>16}"
              f"{'cpu us/file':>13}{'rate ratio':>12}{'cpu ratio':>11}")
        for proto in ("sftp", "ftp"):
            d = results[(proto, "direct")]
            a = results[(proto, "atomic")]
            dr, dc = statistics.median(x[0] for x in d), statistics.median(x[1] for x in d)
            ar, ac = statistics.median(x[0] for x in a), statistics.median(x[1] for x in a)
            print(f"{proto:6}{dr:16.0f}{dc:13.0f}{ar:16.0f}{ac:13.0f}{ar / dr:12.3f}{ac / dc:11.3f}")
    finally:
        proc.stop_all()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Atomic against direct uploads: many small files over SFTP and FTP.

    bench/atomic_uploads.py [-h] [--files N] [--runs N] [--clamd-mib N]

Starts build/varuzozor twice on 127.0.0.1, one with security.upload_mode
"direct" and one with "atomic", each with an SFTP and an FTP server, and
uploads --files files of 4 KiB in one session (OpenSSH sftp, lftp mirror)
to each in turn, --runs times, alternating which goes first. Prints the
median files per second of each, the server's CPU time per file beside it,
and the ratio atomic / direct.

With --clamd-mib N (and clamav-daemon installed) it then starts a private
clamd on a signature file made here, measures clamd's own scan of an N MiB
file (its descriptor passed with zFILDES), and how long the close of an
upload of that file waits on a server that scans with that clamd (SFTP close
request, FTP end of data to the 226), with the server's CPU time meanwhile.

Figures only; on a shared machine they move from run to run.
"""
import argparse
import array
import ftplib
import json
import socket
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


def start(ws, mode, scan=None):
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
                     "max_login_failures": 0, "ban_minutes": 15,
                     "upload_mode": "atomic" if scan else mode},
    }
    if scan:
        cfg["scan"] = scan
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


def start_clamd(base):
    db = base / "clamd-db"
    db.mkdir()
    marker = base / "marker.txt"
    marker.write_bytes(b"VZ-BENCH-MARKER")
    md5 = subprocess.run(["sigtool", "--md5", str(marker)], capture_output=True, text=True,
                         check=True).stdout.strip()
    (db / "bench.hdb").write_text(md5.rsplit(":", 1)[0] + ":Bench.Marker\n")
    sock = base / "clamd.sock"
    conf = base / "clamd.conf"
    conf.write_text(f"LocalSocket {sock}\nDatabaseDirectory {db}\nForeground yes\n"
                    f"LogFile {base}/clamd.log\nMaxFileSize 4000M\nMaxScanSize 4000M\n")
    p = proc.start(["clamd", f"--config-file={conf}"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not sock.exists():
        if p.poll() is not None or time.monotonic() > deadline:
            sys.exit("clamd did not start")
        time.sleep(0.1)
    return sock


def clamd_scan_seconds(sock, path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(sock))
    fd = os.open(path, os.O_RDONLY)
    t0 = time.monotonic()
    s.sendall(b"zFILDES\0")
    s.sendmsg([b"\0"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
    reply = s.recv(512)
    t1 = time.monotonic()
    os.close(fd)
    s.close()
    if not reply.rstrip(b"\0").endswith(b"OK"):
        sys.exit(f"clamd: {reply!r}")
    return t1 - t0


def ftp_close_seconds(ws, ep, path):
    f = ftplib.FTP()
    f.connect(HOST, ep.port, timeout=300)
    f.login(USER, ws.password)
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR big.bin")
    with open(path, "rb") as src:
        while chunk := src.read(1 << 20):
            conn.sendall(chunk)
    cpu0 = proc.tree_cpu(ep.pid)
    t0 = time.monotonic()
    conn.close()
    f.voidresp()
    t1 = time.monotonic()
    cpu = proc.tree_cpu(ep.pid) - cpu0
    f.quit()
    return t1 - t0, cpu


def sftp_close_seconds(ws, ep, path):
    import paramiko
    from paramiko.sftp import CMD_CLOSE
    t = paramiko.Transport((HOST, ep.port))
    t.connect(username=USER, password=ws.password)
    sftp = paramiko.SFTPClient.from_transport(t)
    f = sftp.open("big.bin", "w")
    with open(path, "rb") as src:
        while chunk := src.read(1 << 18):
            f.write(chunk)
    f.flush()
    f._closed = True
    cpu0 = proc.tree_cpu(ep.pid)
    t0 = time.monotonic()
    sftp._request(CMD_CLOSE, f.handle)
    t1 = time.monotonic()
    cpu = proc.tree_cpu(ep.pid) - cpu0
    sftp.close()
    t.close()
    return t1 - t0, cpu


def close_latency(ws, base, mib, runs):
    sock = start_clamd(base)
    big = base / "big.bin"
    with open(big, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    servers = {"direct": start(ws, "direct")[1], "atomic": start(ws, "atomic")[1],
               "scanned": start(ws, "scanned", {"clamd": f"unix:{sock}"})[1]}
    clamd_s = statistics.median(clamd_scan_seconds(sock, big) for _ in range(runs))
    print(f"\n{mib} MiB: clamd's own scan (zFILDES) {clamd_s * 1000:.0f} ms, median of {runs}")
    print(f"{'':6}{'close, direct':>16}{'close, atomic':>16}{'cpu ms':>9}{'close, scanned':>16}"
          f"{'cpu ms':>9}{'scanned - atomic - clamd':>26}")
    for proto, fn in (("ftp", ftp_close_seconds), ("sftp", sftp_close_seconds)):
        direct = statistics.median(fn(ws, servers["direct"][proto], big)[0] for _ in range(runs))
        plain = [fn(ws, servers["atomic"][proto], big) for _ in range(runs)]
        scanned = [fn(ws, servers["scanned"][proto], big) for _ in range(runs)]
        p_s, p_c = statistics.median(x[0] for x in plain), statistics.median(x[1] for x in plain)
        s_s, s_c = (statistics.median(x[0] for x in scanned),
                    statistics.median(x[1] for x in scanned))
        print(f"{proto:6}{direct * 1000:13.1f} ms{p_s * 1000:13.1f} ms{p_c * 1000:9.0f}"
              f"{s_s * 1000:13.1f} ms{s_c * 1000:9.0f}{(s_s - p_s - clamd_s) * 1000:23.1f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--clamd-mib", type=int, default=0)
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
        servers = {m: start(ws, m) for m in ("direct", "atomic")} if args.runs > 0 else {}
        results = {}
        for proto in ("sftp", "ftp") if args.runs > 0 else ():
            for run in range(args.runs):
                order = ("direct", "atomic") if run % 2 == 0 else ("atomic", "direct")
                for mode in order:
                    s = scenarios.many_files(ctx, servers[mode][1][proto])
                    if s.error:
                        sys.exit(f"{proto} {mode}: {s.error}")
                    # CPU seconds of the server per file, in microseconds.
                    per_file = s.srv_cpu / 100 * s.extra["seconds"] / args.files * 1e6
                    results.setdefault((proto, mode), []).append((s.value, per_file))
        if args.runs > 0:
            print(f"{args.files} x 4 KiB in one session, median of {args.runs} runs")
            print(f"{'':6}{'direct files/s':>16}{'cpu us/file':>13}{'atomic files/s':>16}"
                  f"{'cpu us/file':>13}{'rate ratio':>12}{'cpu ratio':>11}")
        for proto in ("sftp", "ftp") if args.runs > 0 else ():
            d = results[(proto, "direct")]
            a = results[(proto, "atomic")]
            dr, dc = statistics.median(x[0] for x in d), statistics.median(x[1] for x in d)
            ar, ac = statistics.median(x[0] for x in a), statistics.median(x[1] for x in a)
            print(f"{proto:6}{dr:16.0f}{dc:13.0f}{ar:16.0f}{ac:13.0f}{ar / dr:12.3f}{ac / dc:11.3f}")
        if args.clamd_mib > 0:
            close_latency(ws, base, args.clamd_mib, 3)
    finally:
        proc.stop_all()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

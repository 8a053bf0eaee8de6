#!/usr/bin/python3
"""The web entry beside nginx serving the same folder over the same TLS.

Starts the built varuzozor with one web entry (HTTPS on 127.0.0.1, the data
folder's certificate) and nginx (same certificate and key, same folder,
dav_methods PUT) with a private configuration, and measures with the same
client (curl, HTTP/1.1, TLS 1.3) against each:
  - an HTTPS download and an upload of one file (1 GiB unless told otherwise),
    median of a few runs, with each server's CPU seconds per GiB,
  - 100 downloads at once of a 64 MiB file: failures and how much the
    server's memory grew,
  - a listing of a folder of 10,000 files (varuzozor only: the JSON API).

    bench/web.py [-binary build/varuzozor] [-mib 1024] [-runs 3]
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchlib.servers import free_port, wait_port  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASSWORD = "bench-password"


def cpu_of(pids):
    total = 0.0
    for pid in pids:
        try:
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def rss_mib(pids):
    total = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total / 1024


def family(pid):
    """A process and its children (nginx's workers)."""
    out = [pid]
    kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return out + [int(k) for k in kids]


def curl(*args):
    r = subprocess.run(["curl", "-sk", "--http1.1", "--fail", *args], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"curl {args}: {r.returncode} {r.stderr.decode()}")
    return r.stdout


def timed(runs, pids, fn):
    walls, cpus = [], []
    for _ in range(runs):
        c0 = cpu_of(pids)
        t0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(cpu_of(pids) - c0)
    return statistics.median(walls), statistics.median(cpus)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-binary", default=str(ROOT / "build" / "varuzozor"))
    ap.add_argument("-mib", type=int, default=1024)
    ap.add_argument("-runs", type=int, default=3)
    a = ap.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="web-bench-"))
    procs = []
    try:
        root = tmp / "files"
        home = root / "bench"
        home.mkdir(parents=True)
        big = home / "big.bin"
        with open(big, "wb") as f:
            for _ in range(a.mib):
                f.write(os.urandom(1 << 20))
        with open(home / "mid.bin", "wb") as f:
            f.write(os.urandom(64 << 20))
        (home / "many").mkdir()
        for i in range(10000):
            (home / "many" / f"file-{i:05d}.txt").write_bytes(b"x")
        src = tmp / "upload.bin"
        shutil.copyfile(big, src)
        gib = a.mib / 1024

        port = free_port()
        import crypt  # noqa: E402 (deprecated, still in Debian 12's Python)
        pw_hash = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
        cfg = {"root": str(root), "data_dir": str(tmp / "data"),
               "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": port,
                            "tls_mode": "tls"}],
               "users": [{"username": "bench", "password_hash": pw_hash, "home": "bench",
                          "permissions": ["read", "write", "delete", "list"]}],
               "security": {"max_connections": 0, "max_connections_per_ip": 0,
                            "max_login_failures": 0, "ban_minutes": 0, "max_upload_mb": 0},
               "log": {"save": False}}
        (tmp / "c.json").write_text(json.dumps(cfg))
        vz = subprocess.Popen([a.binary, "run", "-config", str(tmp / "c.json")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(vz)
        wait_port(port, 15, vz)
        cookie = tmp / "cookies"
        curl("-c", str(cookie), "-H", "Content-Type: application/json", "-d",
             json.dumps({"user": "bench", "password": PASSWORD}), f"https://127.0.0.1:{port}/api/signin")

        nport = free_port()
        (tmp / "nginx").mkdir()
        (tmp / "nginx.conf").write_text(f"""
user root;
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nginx/body;
  proxy_temp_path {tmp}/nginx/proxy;
  fastcgi_temp_path {tmp}/nginx/fastcgi;
  uwsgi_temp_path {tmp}/nginx/uwsgi;
  scgi_temp_path {tmp}/nginx/scgi;
  sendfile on;
  server {{
    listen 127.0.0.1:{nport} ssl;
    ssl_certificate {tmp}/data/ftps-cert.pem;
    ssl_certificate_key {tmp}/data/ftps-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {home};
    client_max_body_size 0;
    location / {{ dav_methods PUT; create_full_put_path on; }}
  }}
}}
""")
        ng = subprocess.Popen(["nginx", "-c", str(tmp / "nginx.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(ng)
        wait_port(nport, 15, ng)
        time.sleep(0.5)
        vz_pids, ng_pids = [vz.pid], family(ng.pid)

        cases = {
            "varuzozor": {
                "down": lambda: curl("-b", str(cookie), "-o", "/dev/null",
                                     f"https://127.0.0.1:{port}/api/file?path=/big.bin"),
                "up": lambda: curl("-b", str(cookie), "-o", "/dev/null", "-T", str(src),
                                   f"https://127.0.0.1:{port}/api/file?path=/up.bin"),
                "pids": vz_pids,
            },
            "nginx": {
                "down": lambda: curl("-o", "/dev/null", f"https://127.0.0.1:{nport}/big.bin"),
                "up": lambda: curl("-o", "/dev/null", "-T", str(src),
                                   f"https://127.0.0.1:{nport}/up-nginx.bin"),
                "pids": ng_pids,
            },
        }
        rows = {}
        for name, c in cases.items():
            c["down"]()  # warm the page cache and the connection paths
            dw, dc = timed(a.runs, c["pids"], c["down"])
            uw, uc = timed(a.runs, c["pids"], c["up"])
            rows[name] = (gib / dw, dc / gib, gib / uw, uc / gib)
        print(f"{'':10} {'download GiB/s':>15} {'CPU s/GiB':>10} {'upload GiB/s':>13} {'CPU s/GiB':>10}")
        for name, (d, dc, u, uc) in rows.items():
            print(f"{name:10} {d:15.2f} {dc:10.2f} {u:13.2f} {uc:10.2f}")
        v, n = rows["varuzozor"], rows["nginx"]
        print(f"ratio varuzozor/nginx: download {v[0] / n[0]:.2f}x (CPU/GiB {v[1] / max(n[1], 1e-9):.2f}x), "
              f"upload {v[2] / n[2]:.2f}x (CPU/GiB {v[3] / max(n[3], 1e-9):.2f}x)")

        # 100 browsers at once.
        for name, url, extra, pids in (
                ("varuzozor", f"https://127.0.0.1:{port}/api/file?path=/mid.bin", ["-b", str(cookie)], vz_pids),
                ("nginx", f"https://127.0.0.1:{nport}/mid.bin", [], ng_pids)):
            before = rss_mib(family(pids[0]) if name == "nginx" else pids)
            peak = before
            t0 = time.perf_counter()
            many = [subprocess.Popen(["curl", "-sk", "--http1.1", "--fail", "-o", "/dev/null", *extra, url])
                    for _ in range(100)]
            while any(p.poll() is None for p in many):
                peak = max(peak, rss_mib(family(pids[0]) if name == "nginx" else pids))
                time.sleep(0.05)
            wall = time.perf_counter() - t0
            failed = sum(1 for p in many if p.returncode != 0)
            print(f"100 downloads of 64 MiB at once, {name}: {failed} failed, {wall:.1f} s, "
                  f"memory {before:.0f} -> peak {peak:.0f} MiB (+{peak - before:.0f})")

        # A folder of 10,000 files, every page of it, over one kept-alive connection.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
        jar = [line.split("\t") for line in cookie.read_text().splitlines() if "tarnwick_web" in line]
        hdr = {"Cookie": f"tarnwick_web={jar[0][-1]}"}
        times = []
        for _ in range(7):
            t0 = time.perf_counter()
            offset, n = 0, 0
            while True:
                conn.request("GET", f"/api/files?path=/many&offset={offset}", headers=hdr)
                body = json.loads(conn.getresponse().read())
                n += len(body["entries"])
                if "next" not in body:
                    break
                offset = body["next"]
            times.append(time.perf_counter() - t0)
        print(f"listing 10,000 files ({n} entries, all pages): median {statistics.median(times) * 1000:.1f} ms")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Times a server-side checksum against hashing the same file locally.

Starts the built varuzozor with one SFTP and one FTP endpoint on 127.0.0.1,
writes a file of random bytes into the account's home (1 GiB unless told
otherwise), and takes the best of a few runs of:
  - sha256sum on the file (page cache warm),
  - SFTP check-file sha256 through paramiko's SFTPFile.check,
  - FTP HASH with SHA-256 through ftplib,
and prints the times, the throughput and the ratio to sha256sum.

    bench/checksum.py [-binary build/varuzozor] [-mib 1024] [-runs 3]
"""
import argparse
import ftplib
import hashlib
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import paramiko

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchlib.servers import free_port, wait_port  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASSWORD = "bench-password"


def cpu_of(pid):
    """CPU seconds (user and system) a process has used: its own for a pid,
    the finished children's for None."""
    if pid is None:
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def best(runs, fn, pid=None):
    """The best wall time of `runs` calls, the CPU seconds of that call (of
    process `pid`, or of child processes), and the last result."""
    runs_seen = []
    for _ in range(runs):
        cpu = cpu_of(pid)
        begin = time.perf_counter()
        result = fn()
        runs_seen.append((time.perf_counter() - begin, cpu_of(pid) - cpu))
    wall, cpu = min(runs_seen)
    return wall, cpu, result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-binary", default=str(ROOT / "build" / "varuzozor"))
    ap.add_argument("-mib", type=int, default=1024)
    ap.add_argument("-runs", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="vz-checksum-") as tmp:
        tmp = pathlib.Path(tmp)
        home = tmp / "files" / "bench"
        home.mkdir(parents=True)
        path = home / "big.bin"
        with open(path, "wb") as f:
            for _ in range(args.mib):
                f.write(hashlib.shake_256(f.tell().to_bytes(8, "little")).digest(1 << 20))
        pw = subprocess.run([args.binary, "hash"], input=(PASSWORD + "\n").encode(),
                            capture_output=True, check=True).stdout.decode().strip()
        sftp_port, ftp_port = free_port(), free_port()
        cfg = {"root": str(tmp / "files"), "data_dir": str(tmp / "data"),
               "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port},
                           {"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}],
               "users": [{"username": "bench", "password_hash": pw, "home": "bench",
                          "permissions": ["read", "list"]}]}
        (tmp / "c.json").write_text(json.dumps(cfg))
        server = subprocess.Popen([args.binary, "run", "-config", str(tmp / "c.json")], cwd=tmp,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for port in (sftp_port, ftp_port):
                if not wait_port(port, 10, server):
                    sys.exit(f"varuzozor did not listen on port {port}")
            subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)

            local_t, local_cpu, local = best(args.runs, lambda: subprocess.run(
                ["sha256sum", str(path)], capture_output=True, check=True).stdout.split()[0])

            t = paramiko.Transport(("127.0.0.1", sftp_port))
            t.connect(username="bench", password=PASSWORD)
            sftp = paramiko.SFTPClient.from_transport(t)
            with sftp.open("big.bin", "rb") as f:
                sftp_t, sftp_cpu, digest = best(args.runs, lambda: f.check("sha256"), server.pid)
            t.close()
            assert digest.hex().encode() == local, "SFTP check-file differs from sha256sum"

            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", ftp_port, timeout=600)
            ftp.login("bench", PASSWORD)
            ftp_t, ftp_cpu, reply = best(args.runs, lambda: ftp.sendcmd("HASH big.bin"),
                                         server.pid)
            ftp.quit()
            assert reply.split()[3].encode() == local, "FTP HASH differs from sha256sum"
        finally:
            server.terminate()
            server.wait(20)

    mib = args.mib
    print(f"file: {mib} MiB, best of {args.runs}; CPU: of sha256sum, or of the server")
    for name, secs, cpu in (("sha256sum (local)", local_t, local_cpu),
                            ("SFTP check-file sha256", sftp_t, sftp_cpu),
                            ("FTP HASH SHA-256", ftp_t, ftp_cpu)):
        print(f"  {name:24} {secs:7.3f} s  {mib / secs:8.0f} MiB/s  {secs / local_t:5.2f}x"
              f"  CPU {cpu:6.2f} s")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""What checksums cost everyone else: many clients hashing at once.

Starts the built varuzozor with one SFTP and one FTP endpoint on 127.0.0.1.
The homes hold a 3 GiB file with 128 MiB of data at its start (the rest a
hole) and a 64 MiB file of random bytes. Then:
  - FTP: `-hashers` sessions (of one account, or of one account each with
    -accounts) keep sending XSHA256 of the big file; meanwhile another
    account downloads the 64 MiB file, which is timed, and the server's CPU
    use is sampled;
  - SFTP: `-channels` connections keep asking check-file-name sha256 of the
    big file; the server's CPU use (in cores) is sampled over a few seconds.
It prints the download time without and with the hashers, the cores the
server used, and how many checksum requests were answered and refused.

    bench/checksum_load.py [-binary build/varuzozor] [-hashers 16] [-channels 8] [-accounts]
"""
import argparse
import ftplib
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import paramiko

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchlib.servers import free_port, wait_port  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASSWORD = "bench-password"
BIG, DATA, SMALL = 3 << 30, 128 << 20, 64 << 20


def cpu_of(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = 0
        self.refused = 0

    def add(self, ok):
        with self.lock:
            if ok:
                self.answered += 1
            else:
                self.refused += 1


def ftp_hasher(port, user, stop, tally):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=120)
    f.login(user, PASSWORD)
    while not stop.is_set():
        try:
            f.sendcmd("XSHA256 big.bin")
            tally.add(True)
        except ftplib.error_temp:
            tally.add(False)
            time.sleep(0.05)
        except ftplib.error_perm:
            tally.add(False)
            time.sleep(0.05)
    f.close()


def sftp_hasher(port, user, stop, tally):
    t = paramiko.Transport(("127.0.0.1", port))
    t.connect(username=user, password=PASSWORD)
    sftp = paramiko.SFTPClient.from_transport(t)
    U64 = getattr(paramiko.sftp_client, "long", None) or getattr(paramiko.sftp_client, "int64")
    while not stop.is_set():
        try:
            sftp._request(paramiko.sftp.CMD_EXTENDED, "check-file-name", "big.bin", "sha256",
                          U64(0), U64(0), 0)
            tally.add(True)
        except IOError:
            tally.add(False)
            time.sleep(0.05)
    t.close()


def download(port):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=120)
    f.login("reader", PASSWORD)
    sink = io.BytesIO()
    begin = time.perf_counter()
    f.retrbinary("RETR small.bin", sink.write, blocksize=1 << 20)
    took = time.perf_counter() - begin
    f.close()
    assert sink.tell() == SMALL
    return took


def load(srv, target, port, n, users, seconds, measure=None):
    stop = threading.Event()
    tally = Tally()
    threads = [threading.Thread(target=target, args=(port, users[i % len(users)], stop, tally))
               for i in range(n)]
    for t in threads:
        t.start()
    time.sleep(1.5)  # all of them hashing
    cpu, begin = cpu_of(srv.pid), time.perf_counter()
    extra = measure() if measure else None
    left = seconds - (time.perf_counter() - begin)
    if left > 0:
        time.sleep(left)
    cores = (cpu_of(srv.pid) - cpu) / (time.perf_counter() - begin)
    stop.set()
    for t in threads:
        t.join()
    return cores, extra, tally


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-binary", default=str(ROOT / "build" / "varuzozor"))
    ap.add_argument("-hashers", type=int, default=16)
    ap.add_argument("-channels", type=int, default=8)
    ap.add_argument("-accounts", action="store_true",
                    help="one account per hasher instead of one account for all")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="vz-checksum-load-") as tmp:
        tmp = pathlib.Path(tmp)
        home = tmp / "files" / "bench"
        home.mkdir(parents=True)
        with open(home / "big.bin", "wb") as f:
            f.write(os.urandom(DATA))
            f.truncate(BIG)
        (home / "small.bin").write_bytes(os.urandom(SMALL))
        pw = subprocess.run([args.binary, "hash"], input=(PASSWORD + "\n").encode(),
                            capture_output=True, check=True).stdout.decode().strip()
        sftp_port, ftp_port = free_port(), free_port()
        n = max(args.hashers, args.channels)
        hashers = [f"h{i}" for i in range(n)] if args.accounts else ["h0"]
        users = [{"username": u, "password_hash": pw, "home": "bench",
                  "permissions": ["read", "list"]} for u in hashers + ["reader"]]
        cfg = {"root": str(tmp / "files"), "data_dir": str(tmp / "data"),
               "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port},
                           {"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}],
               "users": users,
               "security": {"max_connections": 1000, "max_connections_per_ip": 1000}}
        (tmp / "c.json").write_text(json.dumps(cfg))
        srv = subprocess.Popen([args.binary, "run", "-config", str(tmp / "c.json")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(sftp_port, 10)
            wait_port(ftp_port, 10)
            download(ftp_port)  # the page cache warm
            quiet = min(download(ftp_port) for _ in range(3))
            cores, busy, tally = load(srv, ftp_hasher, ftp_port, args.hashers, hashers, 4,
                                      lambda: download(ftp_port))
            print(f"FTP: 64 MiB download alone {quiet:.3f} s; with {args.hashers} XSHA256 "
                  f"sessions ({len(hashers)} account(s)) {busy:.3f} s; server used "
                  f"{cores:.1f} cores; {tally.answered} answered, {tally.refused} refused")
            cores, _, tally = load(srv, sftp_hasher, sftp_port, args.channels, hashers, 4)
            print(f"SFTP: {args.channels} check-file connections ({len(hashers)} account(s)): "
                  f"server used {cores:.1f} cores; {tally.answered} answered, "
                  f"{tally.refused} refused")
        finally:
            srv.terminate()
            srv.wait(timeout=30)


if __name__ == "__main__":
    main()

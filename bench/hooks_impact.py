#!/usr/bin/python3
"""Whether slow event consumers slow the file service down.

    bench/hooks_impact.py [files] [rounds]

Starts build/varuzozor twice per round on loopback, once without event
delivery and once with a webhook whose receiver sleeps 2 s per request and
mail to an SMTP server that never answers, both selecting every upload. Each run uploads `files` files of 4 KiB over one FTP and one
SFTP connection and prints files per second side by side.
"""
import io
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time
from ftplib import FTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import paramiko

ROOT = pathlib.Path(__file__).resolve().parents[1]
BINARY = os.environ.get("VZ_BINARY", str(ROOT / "build" / "varuzozor"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sleepy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        time.sleep(2)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def run(tmp, slow, files, hook_url, smtp_port):
    ftp_port, sftp_port = free_port(), free_port()
    root = tmp / ("files-slow" if slow else "files-plain")
    root.mkdir()
    h = subprocess.run([BINARY, "hash"], input=b"pw\n", capture_output=True).stdout.decode().strip()
    cfg = {"root": str(root), "data_dir": str(tmp / "data"),
           "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port},
                       {"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port}],
           "users": [{"username": "u", "password_hash": h,
                      "permissions": ["read", "write", "delete", "list"]}],
           "log": {"save": False}}
    if slow:
        cfg["hooks"] = [{"url": hook_url}]
        cfg["email"] = {"host": "127.0.0.1", "port": smtp_port, "security": "none",
                        "from": "a@example.com", "to": ["b@example.com"], "events": ["upload"]}
    path = tmp / ("slow.json" if slow else "plain.json")
    path.write_text(json.dumps(cfg))
    proc = subprocess.Popen([BINARY, "run", "-config", str(path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", sftp_port), 0.2).close()
                socket.create_connection(("127.0.0.1", ftp_port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        data = os.urandom(4096)
        ftp = FTP()
        ftp.connect("127.0.0.1", ftp_port)
        ftp.login("u", "pw")
        t0 = time.monotonic()
        for i in range(files):
            ftp.storbinary(f"STOR f{i}", io.BytesIO(data))
        ftp_rate = files / (time.monotonic() - t0)
        ftp.quit()
        t = paramiko.Transport(("127.0.0.1", sftp_port))
        t.connect(username="u", password="pw")
        sftp = paramiko.SFTPClient.from_transport(t)
        t0 = time.monotonic()
        for i in range(files):
            with sftp.open(f"s{i}", "wb") as f:
                f.write(data)
        sftp_rate = files / (time.monotonic() - t0)
        t.close()
        return ftp_rate, sftp_rate
    finally:
        t0 = time.monotonic()
        proc.terminate()
        proc.wait(60)
        if time.monotonic() - t0 > 12:
            print(f"stopping took {time.monotonic() - t0:.1f} s", file=sys.stderr)


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    receiver = ThreadingHTTPServer(("127.0.0.1", 0), Sleepy)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(64)  # never accepts: connections wait in the backlog, unanswered
    hook_url = f"http://127.0.0.1:{receiver.server_address[1]}/hook"
    print(f"{files} x 4 KiB uploads per protocol, files/s")
    print(f"{'round':>5} {'FTP plain':>10} {'FTP slow':>10} {'SFTP plain':>11} {'SFTP slow':>10}")
    for r in range(rounds):
        with tempfile.TemporaryDirectory() as d:
            tmp = pathlib.Path(d)
            plain = run(tmp, False, files, hook_url, stall.getsockname()[1])
            slow = run(tmp, True, files, hook_url, stall.getsockname()[1])
        print(f"{r + 1:>5} {plain[0]:>10.0f} {slow[0]:>10.0f} {plain[1]:>11.0f} {slow[1]:>10.0f}")
    receiver.shutdown()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Connections a second to the built program's FTP and SFTP servers with and
without the PROXY protocol: each connection opens (with a version 1 or 2
header when the server takes them), reads the greeting (FTP "220", SSH
banner) and closes. Sequential on loopback, so the figure is the latency of
one accept, admission and greeting; the header's share is the difference.

    bench/proxy_accept.py build/varuzozor [connections a round] [rounds]
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib.servers import free_port, wait_port  # noqa: E402


def v1(port):
    return f"PROXY TCP4 127.0.0.2 127.0.0.1 40000 {port}\r\n".encode()


def v2(port):
    body = socket.inet_aton("127.0.0.2") + socket.inet_aton("127.0.0.1") + struct.pack(">HH", 40000, port)
    return b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack(">H", len(body)) + body


def rate(port, header, n):
    started = time.perf_counter()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if header:
            s.sendall(header)
        got = b""
        while b"\n" not in got:
            chunk = s.recv(256)
            if not chunk:
                raise SystemExit(f"closed on port {port} before a greeting")
            got += chunk
        s.close()
    return n / (time.perf_counter() - started)


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    with tempfile.TemporaryDirectory() as tmp:
        os.mkdir(f"{tmp}/files")
        ports = {k: free_port() for k in ("ftp", "ftp_proxy", "sftp", "sftp_proxy")}
        proxy = {"proxy_protocol": True, "proxy_trusted": ["127.0.0.1"]}
        servers = []
        for key, port in ports.items():
            entry = {"protocol": key.split("_")[0], "bind": "127.0.0.1", "port": port}
            servers.append(dict(entry, **proxy) if key.endswith("_proxy") else entry)
        cfg = {"root": f"{tmp}/files", "data_dir": f"{tmp}/data", "servers": servers,
               "security": {"max_connections": 0, "max_connections_per_ip": 0,
                            "max_login_failures": 0, "ban_minutes": 0, "max_upload_mb": 0,
                            "ban_escalation": {"ban_multiplier": 1, "ban_max_minutes": 0,
                                               "ban_memory_hours": 0}}}
        with open(f"{tmp}/c.json", "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, HOME=tmp)
        proc = subprocess.Popen([binary, "run", "-config", f"{tmp}/c.json"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for port in ports.values():
                if not wait_port(port, 10, proc):
                    sys.exit(f"varuzozor did not listen on port {port}")
            time.sleep(0.5)
            for proto in ("ftp", "sftp"):
                rate(ports[proto], b"", 100)  # warm up
                runs = {"without": [], "v1": [], "v2": []}
                # Interleaved rounds, so that load from elsewhere hits all three alike.
                for _ in range(rounds):
                    runs["without"].append(rate(ports[proto], b"", n))
                    runs["v1"].append(rate(ports[proto + "_proxy"], v1(ports[proto + "_proxy"]), n))
                    runs["v2"].append(rate(ports[proto + "_proxy"], v2(ports[proto + "_proxy"]), n))
                med = {k: sorted(v)[len(v) // 2] for k, v in runs.items()}
                print(f"{proto}: median of {rounds} rounds of {n} connections: without a header "
                      f"{med['without']:.0f}/s ({1e6 / med['without']:.0f} us each), "
                      f"v1 {med['v1']:.0f}/s ({1e6 / med['v1']:.0f} us), "
                      f"v2 {med['v2']:.0f}/s ({1e6 / med['v2']:.0f} us)")
        finally:
            proc.terminate()
            proc.wait(20)


if __name__ == "__main__":
    main()

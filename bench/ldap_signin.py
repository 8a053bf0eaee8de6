#!/usr/bin/python3
"""Directory sign-ins over SFTP.

    bench/ldap_signin.py [-h] [--signins N] [--clients N] [--listed N] [--mode plain|ldaps]

Starts a local slapd with 10,000 people in 100 groups of 100 (the set-up the
directory tests use, from tests/e2e/ldapdir.py) and build/varuzozor on
127.0.0.1 with one SFTP server and an `ldap` section listing the first
`--listed` of those groups. N OpenSSH clients at once sign in by password as
different people, open the sftp subsystem and leave. Prints sign-ins per
second, the CPU that the server and slapd spent per sign-in, and the
server's open descriptors and resident memory along the way, read from /proc.

Figures only; on a shared machine they move from run to run.
"""
import argparse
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
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from benchlib import proc  # noqa: E402
from benchlib.scenarios import SSH_OPTIONS  # noqa: E402
from benchlib.servers import HOST, free_port, wait_port  # noqa: E402
from ldapdir import Slapd  # noqa: E402

BASE = "dc=example,dc=org"
PEOPLE = f"ou=people,{BASE}"
GROUPS = f"ou=groups,{BASE}"
SEARCH_DN = f"cn=search,{BASE}"
SEARCH_PW = "search-secret"
N_PEOPLE, N_GROUPS = 10000, 100


def name(i):
    return f"p{i:05d}"


def password(i):
    return f"pw-{i:05d}-secret"


def directory_ldif():
    """Everyone in ou=people; person i is in group g(i mod 100)."""
    out = [f"dn: {BASE}\nobjectClass: dcObject\nobjectClass: organization\no: Example\n"
           "dc: example\n",
           f"dn: {PEOPLE}\nobjectClass: organizationalUnit\nou: people\n",
           f"dn: {GROUPS}\nobjectClass: organizationalUnit\nou: groups\n",
           f"dn: {SEARCH_DN}\nobjectClass: person\ncn: search\nsn: search\n"
           f"userPassword: {SEARCH_PW}\n"]
    for i in range(N_PEOPLE):
        out.append(f"dn: uid={name(i)},{PEOPLE}\nobjectClass: inetOrgPerson\nuid: {name(i)}\n"
                   f"cn: Person {i}\nsn: {i}\nmail: {name(i)}@example.org\n"
                   f"userPassword: {password(i)}\n")
    for g in range(N_GROUPS):
        members = "".join(f"member: uid={name(i)},{PEOPLE}\n" for i in range(g, N_PEOPLE, N_GROUPS))
        out.append(f"dn: cn=g{g:02d},{GROUPS}\nobjectClass: groupOfNames\ncn: g{g:02d}\n{members}")
    return "\n".join(out)


def parse_args():
    ap = argparse.ArgumentParser(prog="bench/ldap_signin.py", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.environ.get("VZ_BINARY",
                                                       str(ROOT / "build" / "varuzozor")))
    ap.add_argument("--signins", type=int, default=5000, help="measured sign-ins (5000)")
    ap.add_argument("--warmup", type=int, default=100, help="sign-ins before measuring (100)")
    ap.add_argument("--clients", type=int, default=8, help="clients at once (8)")
    ap.add_argument("--listed", type=int, default=10,
                    help="groups listed in the ldap section, each asked about in turn "
                         "(10; the configuration allows at most 50)")
    ap.add_argument("--mode", choices=["plain", "ldaps"], default="plain",
                    help="how the server reaches slapd (plain)")
    ap.add_argument("--workdir", help="temporary folder (default: the system's)")
    a = ap.parse_args()
    a.listed = max(1, min(50, a.listed))
    return a


class Server:
    def __init__(self, folder, binary, slapd, args):
        self.root = folder / "files"
        for g in range(N_GROUPS):
            (self.root / f"g{g:02d}").mkdir(parents=True)
        self.port = free_port()
        url = (f"ldap://{HOST}:{slapd.ldap_port}" if args.mode == "plain"
               else f"ldaps://{HOST}:{slapd.ldaps_port}")
        ldap = {"url": url, "bind_dn": SEARCH_DN, "bind_password": SEARCH_PW, "base_dn": BASE,
                "user_filter": "(&(objectClass=inetOrgPerson)(uid={username}))",
                "groups": [{"dn": f"cn=g{g:02d},{GROUPS}", "home": f"g{g:02d}",
                            "permissions": ["read", "list"]} for g in range(args.listed)]}
        if args.mode == "ldaps":
            ldap["ca_file"] = str(slapd.ca / "ca.pem")
        cfg = {"root": str(self.root), "data_dir": str(folder / "data"),
               "servers": [{"protocol": "sftp", "bind": HOST, "port": self.port}],
               "users": [],
               "security": {"max_connections": 0, "max_connections_per_ip": 0,
                            "max_login_failures": 0, "ban_minutes": 15, "max_upload_mb": 0},
               "log": {"save": False},
               "ldap": ldap}
        path = folder / "tarnwick.json"
        path.write_text(json.dumps(cfg, indent=2) + "\n")
        path.chmod(0o600)
        self.log = folder / "varuzozor.log"
        self.p = proc.start([binary, "run", "-config", str(path)], cwd=folder,
                            stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
        if not wait_port(self.port, 30, self.p):
            raise RuntimeError("varuzozor did not start: " + self.log.read_text()[-2000:])

    def status(self):
        """(open descriptors, resident KiB, threads)."""
        rss, fds, threads = proc.usage(self.p.pid)
        return fds, rss, threads


class Clients:
    """`n` threads, each running one OpenSSH sign-in after the other."""

    def __init__(self, folder, port, listed):
        self.askpass = folder / "askpass"
        self.askpass.write_text("#!/bin/sh\nprintf '%s\\n' \"$BENCH_PASSWORD\"\n")
        self.askpass.chmod(0o700)
        self.port = port
        # Only people of a listed group may sign in: group g holds i = g mod 100.
        self.people = [i for i in range(N_PEOPLE) if i % N_GROUPS < listed]
        self.lock = threading.Lock()
        self.next = 0
        self.done = 0
        self.errors = []

    def one(self, i):
        env = dict(os.environ, SSH_ASKPASS=str(self.askpass), SSH_ASKPASS_REQUIRE="force",
                   BENCH_PASSWORD=password(i))
        env.pop("DISPLAY", None)
        cmd = ["ssh", *SSH_OPTIONS, "-o", "BatchMode=no", "-o", "PreferredAuthentications=password",
               "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
               "-o", "ConnectTimeout=30", "-p", str(self.port), "-T", "-s",
               f"{name(i)}@{HOST}", "sftp"]
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env=env, timeout=60)
        return r.returncode, r.stderr.decode(errors="replace").strip()

    def run(self, count, n):
        self.target = self.next + count

        def worker():
            while True:
                with self.lock:
                    if self.next >= self.target:
                        return
                    k = self.next
                    self.next += 1
                i = self.people[k % len(self.people)]
                try:
                    code, err = self.one(i)
                except subprocess.TimeoutExpired:
                    code, err = -1, "timed out"
                with self.lock:
                    if code == 0:
                        self.done += 1
                    else:
                        self.errors.append(f"{name(i)}: exit {code}: {err[-200:]}")

        threads = [threading.Thread(target=worker) for _ in range(n)]
        for t in threads:
            t.start()
        return threads


def main():
    args = parse_args()
    if not pathlib.Path(args.binary).exists():
        sys.exit(f"no binary at {args.binary}: build first")
    with tempfile.TemporaryDirectory(prefix="vz-ldap-bench-", dir=args.workdir) as d:
        folder = pathlib.Path(d)
        (folder / "slapd").mkdir()
        slapd = None
        try:
            t0 = time.monotonic()
            slapd = Slapd(folder / "slapd", directory_ldif(), BASE, SEARCH_DN,
                          max_bytes=256 << 20)
            print(f"slapd with {N_PEOPLE} people in {N_GROUPS} groups ready in "
                  f"{time.monotonic() - t0:.1f} s", file=sys.stderr)
            srv = Server(folder, args.binary, slapd, args)
            clients = Clients(folder, srv.port, args.listed)
            for t in clients.run(args.warmup, args.clients):
                t.join()
            if clients.errors:
                sys.exit(f"warm-up: {len(clients.errors)} sign-ins failed: {clients.errors[0]}\n"
                         + srv.log.read_text()[-1500:])
            clients.done = 0
            time.sleep(1)
            fd0, rss0, th0 = srv.status()
            cpu0, ldap0 = proc.tree_cpu(srv.p.pid), proc.tree_cpu(slapd.proc.pid)
            cli0 = proc.self_cpu()
            samples = [(0, fd0, rss0)]
            t0 = time.monotonic()
            threads = clients.run(args.signins, args.clients)
            while any(t.is_alive() for t in threads):
                time.sleep(1)
                fd, rss, _ = srv.status()
                samples.append((clients.done, fd, rss))
            for t in threads:
                t.join()
            dt = time.monotonic() - t0
            cpu1, ldap1 = proc.tree_cpu(srv.p.pid), proc.tree_cpu(slapd.proc.pid)
            cli1 = proc.self_cpu()
            time.sleep(2)  # sessions wind down
            fd1, rss1, th1 = srv.status()
            done = clients.done
            print(f"{done} directory sign-ins over SFTP ({args.clients} clients at once, "
                  f"{args.listed} groups listed, {args.mode} LDAP), {os.cpu_count()} cores, "
                  f"load {os.getloadavg()[0]:.1f}:")
            print(f"  {done / dt:.1f} sign-ins/s over {dt:.1f} s; server CPU "
                  f"{1000 * (cpu1 - cpu0) / max(done, 1):.1f} ms and slapd CPU "
                  f"{1000 * (ldap1 - ldap0) / max(done, 1):.1f} ms, clients' CPU "
                  f"{1000 * (cli1 - cli0) / max(done, 1):.1f} ms per sign-in")
            if clients.errors:
                print(f"  {len(clients.errors)} failed, first: {clients.errors[0]}")
            mid = [s for s in samples if s[0] > 0]
            print(f"  descriptors {fd0} after warm-up -> {fd1} at the end "
                  f"(most while running: {max(s[1] for s in samples)})")
            print(f"  resident memory {rss0 / 1024:.1f} -> {rss1 / 1024:.1f} MiB "
                  f"(most while running: {max(s[2] for s in samples) / 1024:.1f} MiB; "
                  f"threads {th0} -> {th1})")
            if len(mid) >= 4:
                half = len(mid) // 2
                first = statistics.median(s[2] for s in mid[:half])
                second = statistics.median(s[2] for s in mid[half:])
                print(f"  memory while running, median of the first and second half: "
                      f"{first / 1024:.1f} and {second / 1024:.1f} MiB")
                # The trend: resident memory when each quarter of the sign-ins was done.
                marks = []
                for q in (1, 2, 3, 4):
                    at = next((s for s in mid if s[0] >= done * q // 4), mid[-1])
                    marks.append(f"{at[0]}: {at[2] / 1024:.1f} MiB")
                print("  memory after " + ", ".join(marks))
        finally:
            proc.stop_all()
            if slapd:
                slapd.stop()


if __name__ == "__main__":
    main()

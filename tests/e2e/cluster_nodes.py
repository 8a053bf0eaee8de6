"""Several `run` processes forming one failover cluster on this machine.

Each node gets a network of its own (as separate computers would have), so
that every one of them can listen on the configured port; they share the
configuration file and the data folder. A client reaches a node by entering
its network namespace for the moment it opens a connection.
"""
import ctypes
import json
import os
import signal
import socket
import subprocess
import time

import paramiko

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def netns_available():
    """Whether this process may give a child a network namespace of its own."""
    try:
        r = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"],
                           capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


def in_netns(pid, fn):
    """Runs fn() with the calling thread inside the network namespace of pid."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        other = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(other, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                return fn()
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(other)
    finally:
        os.close(own)


def write_cluster_config(base, port, ttl):
    """A configuration with one SFTP server, a key account and a cluster
    section; returns (config path, key path)."""
    (base / "files" / "alice").mkdir(parents=True, exist_ok=True)
    key = base / "id_ed25519"
    if not key.exists():
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                       check=True)
    cfg = {
        "root": str(base / "files"),
        "data_dir": str(base / "data"),
        "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": port}],
        "users": [{"username": "alice",
                   "public_keys": [(base / "id_ed25519.pub").read_text().strip()],
                   "home": "alice", "permissions": ["read", "write", "delete", "list"]}],
        "cluster": {"ttl_seconds": ttl},
    }
    path = base / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    return path, key


class Node:
    """One `run` process in a network of its own, named by QL_NODE."""

    def __init__(self, binary, config, name, cwd, log_path):
        env = dict(os.environ)
        env["QL_NODE"] = name
        env["HOME"] = str(cwd / "home")
        env.pop("NOTIFY_SOCKET", None)
        env.pop("XDG_CONFIG_HOME", None)
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        # unshare and sh exec into the program: the process id is the server's.
        self.proc = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" run -config "$1"',
             binary, str(config)],
            cwd=cwd, env=env, stdout=self._log, stderr=subprocess.STDOUT)
        self.stopped = False

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)
        if sig == signal.SIGSTOP:
            self.stopped = True
        elif sig == signal.SIGCONT:
            self.stopped = False

    def listening(self, port):
        """Whether a socket of this node's network listens on `port`."""
        if not self.alive():
            return False
        try:
            with open(f"/proc/{self.pid}/net/tcp") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                        return True
        except OSError:
            return False
        return False

    def sign_in(self, port, key, timeout=2.0):
        """Signs in over SFTP and lists the home folder; True on success."""
        if not self.alive():
            return False
        try:
            sock = in_netns(self.pid, lambda: socket.create_connection(("127.0.0.1", port),
                                                                      timeout=timeout))
        except OSError:
            return False
        transport = None
        try:
            sock.settimeout(timeout)
            transport = paramiko.Transport(sock)
            transport.banner_timeout = timeout
            transport.auth_timeout = timeout
            transport.connect(username="alice",
                              pkey=paramiko.Ed25519Key.from_private_key_file(str(key)))
            sftp = paramiko.SFTPClient.from_transport(transport)
            sftp.get_channel().settimeout(timeout)
            sftp.listdir(".")
            sftp.close()
            return True
        except (paramiko.SSHException, OSError, EOFError):
            return False
        finally:
            if transport is not None:
                transport.close()
            sock.close()

    def events(self):
        """The JSON records printed so far."""
        out = []
        try:
            with open(self.log_path, "rb") as f:
                for raw in f:
                    try:
                        out.append(json.loads(raw))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    def cpu_ticks(self):
        """User plus system clock ticks used so far (from /proc/PID/stat)."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def close(self):
        if self.alive():
            if self.stopped:
                os.kill(self.pid, signal.SIGCONT)
            self.proc.kill()
        self.proc.wait(10)
        self._log.close()


def wait_until(cond, timeout, step=0.05):
    """Polls cond() until true; returns the seconds it took, or None."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if cond():
            return time.monotonic() - start
        time.sleep(step)
    return None

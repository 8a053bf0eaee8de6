"""Processes: the ones the harness starts, their trees, CPU time and memory.

Every process the harness starts is registered here and stopped by its pid at
the end, descendants included (a forking server leaves its session processes
behind when only the listener is stopped).
"""
import os
import signal
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

_started = []  # Popen objects, in start order


def start(args, **kwargs):
    """Popen that remembers the process for stop_all()."""
    p = subprocess.Popen(args, **kwargs)
    _started.append(p)
    return p


def forget(p):
    """A started process that ended and was waited for."""
    try:
        _started.remove(p)
    except ValueError:
        pass


def _children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                raw = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        rest = raw[raw.rfind(b")") + 2:].split()
        ppid = int(rest[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    """pid and all its live descendants."""
    kids = _children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, ()))
    return out


def _cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read()
    except OSError:
        return 0
    rest = raw[raw.rfind(b")") + 2:].split()
    # utime stime cutime cstime: fields 14-17, i.e. rest[11:15]. The waited-for
    # children's times (cutime, cstime) keep the CPU of session processes that
    # ended during a measurement.
    return sum(int(x) for x in rest[11:15])


def tree_cpu(pid):
    """CPU seconds used so far by pid's tree (ended, reaped children included)."""
    return sum(_cpu_ticks(p) for p in tree(pid)) / CLK_TCK


def settle(pid, nproc, timeout=3.0):
    """Waits until pid's tree is back to nproc processes (sessions ended and reaped).

    A forking server's session process adds its CPU time to its parent only
    once it has been reaped; reading before that could miss it.
    """
    deadline = time.monotonic() + timeout
    while len(tree(pid)) > nproc and time.monotonic() < deadline:
        time.sleep(0.01)


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss(pid, skip_root=False):
    """(PSS in KiB summed over pid's tree, number of processes)."""
    pids = tree(pid)
    if skip_root:
        pids = pids[1:]
    return sum(pss_kib(p) for p in pids), len(pids)


def usage(pid):
    """(resident KiB, open descriptors, threads) of one process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def self_cpu():
    """CPU seconds of this process and of its waited-for children."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def stop(p, grace=10):
    """Stops a started process and whatever it left behind, by pid."""
    if p.poll() is not None and p.returncode is not None:
        pids = []
    else:
        pids = tree(p.pid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.monotonic() + grace
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            if pid == p.pid and p.poll() is not None:
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    if p.poll() is None:
        p.kill()
        p.wait(5)


def stop_all():
    while _started:
        p = _started.pop()
        try:
            stop(p)
        except Exception:  # stopping the rest matters more than this error
            pass


def listens(pid, port):
    """Whether a process of pid's tree holds the socket listening on port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    # local_address is HEX_IP:HEX_PORT; state 0A is LISTEN.
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{cols[9]}]")
        except OSError:
            continue
    for p in tree(pid):
        try:
            fds = os.listdir(f"/proc/{p}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{p}/fd/{fd}") in inodes:
                    return True
            except OSError:
                continue
    return False

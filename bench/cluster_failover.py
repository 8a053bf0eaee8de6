#!/usr/bin/python3
"""Failover figures of a three-node cluster on this machine.

Starts three `run` processes on one configuration file and data folder, each
in a network namespace of its own (needs root), with the smallest TTL (3 s).
Then, over N takeovers taken in turn by SIGKILL, SIGTERM and a SIGSTOP past
the TTL (followed by SIGCONT):
  - the takeover time: from the signal until another node listens;
  - after SIGCONT, how long the thawed node still listens;
  - every 100 ms, whether two running (not frozen) nodes listen at once;
and finally a standby node's CPU use over a while (from /proc/PID/stat).

  bench/cluster_failover.py [--binary build/varuzozor] [--takeovers 20] [--cpu-seconds 30]
"""
import argparse
import os
import pathlib
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from cluster_nodes import Node, netns_available, wait_until, write_cluster_config  # noqa: E402
from conftest import free_port  # noqa: E402

TTL = 3


def frozen(node):
    try:
        with open(f"/proc/{node.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


class Sampler(threading.Thread):
    """Every 100 ms: which nodes listen, and whether two running ones do."""

    def __init__(self, nodes, port):
        super().__init__(daemon=True)
        self.nodes, self.port = nodes, port
        self.samples = self.double = self.frozen_bound = self.none = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            live = [n for n in list(self.nodes) if n.listening(self.port)]
            running = [n for n in live if not frozen(n)]
            self.samples += 1
            self.double += len(running) > 1
            self.frozen_bound += len(live) > len(running)
            self.none += not running
            time.sleep(0.1)


def summary(xs):
    if not xs:
        return "none"
    return (f"n={len(xs)} min={min(xs):.2f}s median={statistics.median(xs):.2f}s "
            f"max={max(xs):.2f}s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(HERE.parent / "build" / "varuzozor"))
    ap.add_argument("--takeovers", type=int, default=20)
    ap.add_argument("--cpu-seconds", type=float, default=30)
    args = ap.parse_args()
    if not netns_available():
        sys.exit("needs network namespaces (run as root; unshare -n)")

    base = pathlib.Path(tempfile.mkdtemp(prefix="cluster_bench_"))
    port = free_port()
    config, _ = write_cluster_config(base, port, TTL)
    nodes = []
    count = 0

    def add():
        nonlocal count
        count += 1
        n = Node(args.binary, config, f"n{count}", base, base / f"n{count}.log")
        nodes.append(n)
        return n

    for _ in range(3):
        add()
    sampler = Sampler(nodes, port)
    took = {"kill": [], "term": [], "pause": []}
    thaw = []
    failures = 0
    try:
        if wait_until(lambda: any(n.listening(port) for n in nodes), 10) is None:
            sys.exit("no node started serving")
        time.sleep(TTL)
        sampler.start()
        kinds = ["kill", "term", "pause"]
        for i in range(args.takeovers):
            kind = kinds[i % 3]
            holders = [n for n in nodes if n.alive() and n.listening(port) and not frozen(n)]
            if len(holders) != 1:
                failures += 1
                time.sleep(TTL)
                continue
            h = holders[0]
            others = [n for n in nodes if n is not h and n.alive()]
            sig = {"kill": signal.SIGKILL, "term": signal.SIGTERM, "pause": signal.SIGSTOP}[kind]
            t0 = time.monotonic()
            h.signal(sig)
            t = wait_until(lambda: any(n.listening(port) for n in others), 4 * TTL, step=0.02)
            if t is None:
                failures += 1
            else:
                took[kind].append(t)
            if kind == "pause":
                time.sleep(0.5)
                h.signal(signal.SIGCONT)
                t = wait_until(lambda: not h.listening(port), 2 * TTL, step=0.005)
                thaw.append(t if t is not None else float("inf"))
            else:
                h.proc.wait(10)
                nodes.remove(h)
                h.close()
                add()
            # Let the new standby see a few renewals.
            time.sleep(TTL + 0.5)
            del t0
        sampler.halt.set()
        sampler.join()

        standby = next(n for n in nodes if n.alive() and not n.listening(port) and not frozen(n))
        hz = os.sysconf("SC_CLK_TCK")
        c0, w0 = standby.cpu_ticks(), time.monotonic()
        time.sleep(args.cpu_seconds)
        c1, w1 = standby.cpu_ticks(), time.monotonic()
        cpu = (c1 - c0) / hz / (w1 - w0) * 100

        print(f"TTL {TTL} s, renewal every {TTL / 3:.2f} s, {args.takeovers} takeovers")
        print(f"takeover after SIGKILL: {summary(took['kill'])}")
        print(f"takeover after SIGTERM: {summary(took['term'])}")
        print(f"takeover after SIGSTOP: {summary(took['pause'])}")
        print(f"thawed holder still listening after SIGCONT: {summary(thaw)}")
        print(f"samples every 100 ms: {sampler.samples}; two running nodes listening: "
              f"{sampler.double}; a frozen node still bound: {sampler.frozen_bound}; "
              f"nobody serving: {sampler.none}")
        print(f"takeovers that did not happen as expected: {failures}")
        print(f"standby CPU over {w1 - w0:.0f} s: {cpu:.3f} % of one core")
    finally:
        sampler.halt.set()
        for n in nodes:
            n.close()


if __name__ == "__main__":
    main()

"""The failover cluster: three `run` processes on one configuration file and
data folder, each in a network of its own with its own QL_NODE. Only the
holder of the lease serves; kill, stop and pause it and see who takes over."""
import signal
import time

import pytest

from cluster_nodes import Node, netns_available, wait_until, write_cluster_config
from conftest import free_port

TTL = 3  # the smallest the configuration accepts
RENEW = TTL / 3


def test_one_node_serves_and_another_takes_over(confined, binary, tmp_path):
    if not netns_available():
        pytest.skip("no network namespaces here (unshare -n)")
    port = free_port()
    config, key = write_cluster_config(tmp_path, port, TTL)
    nodes = {}
    try:
        for name in ("n1", "n2", "n3"):
            nodes[name] = Node(binary, config, name, tmp_path, tmp_path / f"{name}.log")
            if name == "n1":
                assert wait_until(lambda: nodes["n1"].listening(port), 10) is not None

        def serving():
            return [n.name for n in nodes.values() if not n.stopped and n.sign_in(port, key)]

        def listening():
            return [n.name for n in nodes.values() if n.listening(port)]

        # Only the holder listens; a real sign-in reaches it and no other.
        time.sleep(TTL)  # the standbys have seen a few renewals
        assert listening() == ["n1"]
        assert serving() == ["n1"]
        promoted = [e for e in nodes["n1"].events() if e.get("msg") == "cluster_promoted"]
        assert promoted and promoted[0]["epoch"] == 1 and promoted[0]["node"] == "n1"

        # SIGKILL: another serves within TTL + one renewal interval (plus the
        # start of its servers), and only one.
        nodes["n1"].signal(signal.SIGKILL)
        nodes["n1"].proc.wait(5)
        took = wait_until(lambda: len(listening()) == 1, TTL + 2 * RENEW)
        assert took is not None, "nobody took over"
        assert took <= TTL + RENEW + 0.5, took
        holder = listening()[0]
        assert serving() == [holder]
        record = [e for e in nodes[holder].events() if e.get("msg") == "cluster_promoted"][-1]
        assert record["previous"] == "n1"

        # SIGTERM: the lease is released on the way out; the other one serves
        # within 2 s.
        other = next(n for n in ("n2", "n3") if n != holder)
        nodes[holder].signal(signal.SIGTERM)
        assert nodes[holder].proc.wait(10) == 0
        took = wait_until(lambda: nodes[other].listening(port), 2.0)
        assert took is not None and took < 2.0
        assert serving() == [other]
        record = [e for e in nodes[other].events() if e.get("msg") == "cluster_promoted"][-1]
        assert record["previous"] == ""

        # Bring a standby back, then freeze the holder past the TTL: the
        # standby takes over while the frozen one can't answer.
        nodes["n4"] = Node(binary, config, "n4", tmp_path, tmp_path / "n4.log")
        assert wait_until(lambda: any(e.get("msg") == "cluster_promoted" for e in
                                      nodes[other].events()), 5) is not None
        time.sleep(RENEW * 2)
        assert serving() == [other]
        nodes[other].signal(signal.SIGSTOP)
        took = wait_until(lambda: nodes["n4"].listening(port), TTL + 2 * RENEW)
        assert took is not None, "nobody took over from the frozen holder"
        assert serving() == ["n4"]
        assert not nodes[other].sign_in(port, key, timeout=1.0)  # frozen: no answer

        # Thawed, it finds the lease gone and stops serving at once; it does
        # not serve again while n4 holds the lease.
        nodes[other].signal(signal.SIGCONT)
        gone = wait_until(lambda: not nodes[other].listening(port), 1.0, step=0.01)
        assert gone is not None, "the thawed node kept listening"
        for _ in range(int(2 * TTL / 0.25)):
            assert listening() == ["n4"]
            time.sleep(0.25)
        assert serving() == ["n4"]
        msgs = [e.get("msg") for e in nodes[other].events()]
        assert "cluster_demoted" in msgs or "cluster_error" in msgs
    finally:
        for n in nodes.values():
            n.close()

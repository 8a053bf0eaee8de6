"""Shared fixtures for the black-box tests of the built binary."""
import ctypes
import errno
import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("VZ_BINARY") or str(ROOT / "build" / "varuzozor")
    if not os.access(path, os.X_OK):
        pytest.fail(f"built program not found at {path}; build first or set VZ_BINARY")
    return path


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                ("resolve", ctypes.c_uint64)]


@pytest.fixture(scope="session")
def confined():
    """Skips a test that serves files where the server can't confine them: a
    kernel before 5.6, or a sandbox whose system-call filter refuses openat2."""
    libc = ctypes.CDLL(None, use_errno=True)
    sys_openat2, at_fdcwd, resolve_beneath = 437, -100, 0x08  # 437 on every architecture
    how = _OpenHow(os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, 0, resolve_beneath)
    fd = libc.syscall(ctypes.c_long(sys_openat2), ctypes.c_int(at_fdcwd), ctypes.c_char_p(b"."),
                      ctypes.byref(how), ctypes.c_size_t(ctypes.sizeof(how)))
    if fd >= 0:
        os.close(fd)
        return
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EPERM):
        pytest.skip(f"the server can't confine files here: openat2: {os.strerror(err)}")


@pytest.fixture
def run(binary, tmp_path):
    """Runs the program in a fresh folder; returns the CompletedProcess."""

    def _run(*args, stdin=b"", cwd=None, env=None):
        full_env = dict(os.environ)
        full_env["HOME"] = str(tmp_path / "home")
        full_env.pop("XDG_CONFIG_HOME", None)
        if env:
            full_env.update(env)
        return subprocess.run(
            [binary, *args],
            input=stdin,
            cwd=cwd or tmp_path,
            env=full_env,
            capture_output=True,
            timeout=60,
        )

    return _run


_handed_out = set()


def free_port():
    """A loopback TCP port that nothing listens on right now, and that no
    earlier call of this run handed out (the kernel often gives the same
    free port to binds in a row, and a test asks for several at once)."""
    for _ in range(1000):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port
    raise AssertionError("no free port left that this run has not used")


class Running:
    """A `run` process; its standard output is read on a thread of its own."""

    def __init__(self, args, cwd, env, stdout=subprocess.PIPE, preexec_fn=None):
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=stdout,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = None
        if stdout is subprocess.PIPE:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode().rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def records(self):
        """The JSON records printed so far."""
        with self._cond:
            return [json.loads(line) for line in self.lines]

    def wait_for(self, predicate, timeout=15):
        """Waits until some line satisfies predicate(line); returns that line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and self._reader
                                 and not self._reader.is_alive()):
                    raise AssertionError(f"no matching line; output so far: {self.lines}")
                self._cond.wait(min(left, 0.2))

    def wait_listening(self, *ports):
        """Waits until the server reports listening on each of `ports`."""
        for port in ports:
            self.wait_for(lambda line, p=port: f':{p}"' in line and "listening" in line)

    def wait_event(self, event, timeout=15):
        """Waits for the JSON record of `event`; returns it."""
        def is_event(line):
            try:
                return json.loads(line).get("msg") == event
            except ValueError:
                return False
        return json.loads(self.wait_for(is_event, timeout))

    def finish(self, timeout=30):
        """Waits for the process to end by itself; returns (exit code, standard error)."""
        self.proc.wait(timeout)
        return self.stop()

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends `sig` and waits; returns (exit code, standard error)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout)
        if self._reader:
            self._reader.join(5)
        return code, self.proc.stderr.read().decode()


@pytest.fixture
def start_server(binary, tmp_path):
    """Starts `run` with the given arguments in tmp_path; stops what it started."""
    started = []

    def _start(*args, env=None, **kwargs):
        full_env = dict(os.environ)
        full_env["HOME"] = str(tmp_path / "home")
        full_env.pop("XDG_CONFIG_HOME", None)
        full_env.pop("NOTIFY_SOCKET", None)
        full_env.pop("QL_NODE", None)
        if env:
            full_env.update(env)
        r = Running([binary, "run", *args], tmp_path, full_env, **kwargs)
        started.append(r)
        return r

    yield _start
    for r in started:
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait(10)

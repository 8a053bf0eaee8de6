"""Shared fixtures for the black-box tests of the built binary."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("VZ_BINARY") or str(ROOT / "build" / "varuzozor")
    if not os.access(path, os.X_OK):
        pytest.fail(f"built program not found at {path}; build first or set VZ_BINARY")
    return path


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

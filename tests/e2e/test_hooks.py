"""Event delivery through `run`: an FTP upload reaches a webhook and an event command."""
import ftplib
import hashlib
import hmac
import io
import json
import os
import stat
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from test_ftp import password_hash
from conftest import free_port

SECRET = "e2e-secret"


class Receiver:
    """A webhook receiver that checks the signature the way a user would."""

    def __init__(self):
        self.requests = []
        self.cond = threading.Condition()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                want = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
                got = self.headers.get("X-Tarnwick-Signature", "")
                with outer.cond:
                    outer.requests.append({
                        "event": self.headers.get("X-Tarnwick-Event"),
                        "signed": hmac.compare_digest(want, got)
                        and got == self.headers.get("X-Quellane-Signature"),
                        "agent": self.headers.get("User-Agent"),
                        "body": json.loads(body),
                    })
                    outer.cond.notify_all()
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/hook"

    def wait(self, n, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.requests) < n and time.monotonic() < deadline:
                self.cond.wait(0.2)
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_an_upload_reaches_a_signed_webhook_and_an_event_command(start_server, run, tmp_path):
    rx = Receiver()
    try:
        script = tmp_path / "on-upload.sh"
        script.write_text("#!/bin/sh\n"
                          f"printf '%s\\n' \"$@\" > {tmp_path}/args.txt\n"
                          f"env | grep ^QUELLANE_ | sort > {tmp_path}/env.txt\n"
                          f"cat > {tmp_path}/stdin.json\n"
                          "echo stored\n")
        script.chmod(stat.S_IRWXU)
        port, passive, closed = free_port(), free_port(), free_port()
        (tmp_path / "files").mkdir()
        cfg = {
            "root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
            "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": port,
                         "passive_ports": f"{passive}-{passive}"}],
            "users": [{"username": "ann", "password_hash": password_hash(run),
                       "permissions": ["read", "write", "delete", "list"]}],
            "hooks": [{"url": rx.url, "events": ["upload", "login"], "secret": SECRET},
                      {"url": f"http://127.0.0.1:{closed}/in/s3cret-path?k=v", "events": ["upload"]}],
            "commands": [{"name": "note", "events": ["upload"], "path": str(script),
                          "args": ["--x={path}", "{user}", "{size}", "--", "{path}"],
                          "stdin": True}],
        }
        path = tmp_path / "c.json"
        path.write_text(json.dumps(cfg))
        srv = start_server("-config", str(path))
        srv.wait_event("listening")

        name = "a b; $(touch pwned) '-rf.txt"
        data = os.urandom(1000)
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", port, timeout=20)
            ftp.login("ann", "ann-password")
            ftp.storbinary(f"STOR {name}", io.BytesIO(data))
        done = srv.wait_event("command_done")
        assert done["name"] == "note" and done["exit"] == 0 and done["output"] == "stored"

        reqs = rx.wait(2)
        assert [r["event"] for r in reqs] == ["login", "upload"]
        assert all(r["signed"] for r in reqs)
        assert reqs[0]["agent"].startswith("tarnwick/")
        upload = reqs[1]["body"]
        assert upload["event"] == "upload"
        assert upload["attrs"]["path"] == "/" + name
        assert upload["attrs"]["bytes"] == 1000
        assert upload["attrs"]["user"] == "ann"

        args = (tmp_path / "args.txt").read_text().splitlines()
        assert args == ["--x=/" + name, "ann", "1000", "--", "/" + name]
        env = (tmp_path / "env.txt").read_text()
        assert "QUELLANE_EVENT=upload\n" in env
        assert "QUELLANE_IP=127.0.0.1\n" in env
        assert "QUELLANE_PROTOCOL=ftp\n" in env
        assert json.loads((tmp_path / "stdin.json").read_text())["id"] == upload["id"]
        assert not (tmp_path / "pwned").exists()
        assert not (tmp_path / "files" / "pwned").exists()

        # The failing hook is named as a viewer sees it: its path stays out of the log.
        failed = srv.wait_event("hook_failed", timeout=30)
        assert failed["url"] == f"http://127.0.0.1:{closed}/…"
        code, _ = srv.stop()
        assert code == 0
        stored = "".join(f.read_text() for f in (tmp_path / "data" / "logs").glob("*.jsonl"))
        assert "hook_failed" in stored
        assert "s3cret" not in stored and not any("s3cret" in line for line in srv.lines)
    finally:
        rx.close()


def test_a_user_name_that_looks_like_an_option_reaches_a_command_as_a_value(
        start_server, run, tmp_path):
    script = tmp_path / "on-failure.sh"
    script.write_text("#!/bin/sh\n"
                      f"printf '%s\\n' \"$@\" > {tmp_path}/args.txt\n")
    script.chmod(stat.S_IRWXU)
    port, passive = free_port(), free_port()
    (tmp_path / "files").mkdir()
    cfg = {
        "root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
        "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": port,
                     "passive_ports": f"{passive}-{passive}"}],
        "users": [{"username": "ann", "password_hash": password_hash(run),
                   "permissions": ["read"]}],
        "commands": [{"name": "note", "events": ["login_failed"], "path": str(script),
                      "args": ["--user={user}", "--", "{user}"]}],
    }
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg))
    srv = start_server("-config", str(path))
    srv.wait_event("listening")
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", port, timeout=20)
        try:
            ftp.login("-f/etc/shadow", "wrong")
        except ftplib.error_perm:
            pass
    done = srv.wait_event("command_done")
    assert done["name"] == "note" and done["exit"] == 0
    # Inside an option or after "--": a value the program can't take for an option.
    args = (tmp_path / "args.txt").read_text().splitlines()
    assert args == ["--user=-f/etc/shadow", "--", "-f/etc/shadow"]
    code, _ = srv.stop()
    assert code == 0

"""The activity log over the administration page, with an API token: paging
through the events, the id check, and the CSV export as a spreadsheet reads it
(formula guard, quoting, the `other` column)."""
import csv
import hashlib
import http.client
import io
import json
import re

import pytest

from conftest import free_port

TOKEN = "qlt_" + "ab" * 32
EVENTS = [
    {"event": "login", "attrs": {"proto": "sftp", "user": "bob", "remote": "192.0.2.7:50123"}},
    {"event": "login_failed", "level": "WARN",
     "attrs": {"user": "=HYPERLINK(\"http://x\",\"y\")", "reason": "unknown user"}},
    {"event": "upload", "attrs": {"user": "@sum", "path": "/in/a,b.txt", "bytes": 4096,
                                  "proto": "ftp", "z": [1, 2], "a": "x<y"}},
    {"event": "command_failed", "level": "ERROR", "attrs": {"error": "exit 1\nstderr: -boom"}},
    {"event": "server_started"},
]


@pytest.fixture
def page(start_server, tmp_path, run):
    """The program with an administration page, a read token and the events
    above in its event files; returns the page's port."""
    logs = tmp_path / "data" / "logs"
    logs.mkdir(parents=True, mode=0o700)
    with open(logs / "events-00000001.jsonl", "w") as f:
        for i, e in enumerate(EVENTS, 1):
            rec = {"id": i, "time": f"2026-12-16T10:00:0{i}.5+02:00", "level": e.get("level", "INFO"),
                   "event": e["event"]}
            if "attrs" in e:
                rec["attrs"] = dict(sorted(e["attrs"].items()))
            f.write(json.dumps(rec) + "\n")
    r = run("hash", stdin=b"admin-secret\n")
    assert r.returncode == 0, r.stderr
    port = free_port()
    (tmp_path / "files").mkdir()
    cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": free_port()}],
           "admin": {"bind": "127.0.0.1", "port": port,
                     "password_hash": r.stdout.decode().strip()},
           "api_tokens": [{"id": "0a1b2c3d", "label": "export", "scope": "read",
                           "hash": hashlib.sha256(TOKEN.encode()).hexdigest(),
                           "created": "2026-12-16T10:00:00Z"}]}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg))
    path.chmod(0o600)
    srv = start_server("-config", str(path))
    srv.wait_event("admin_listening")
    return port


def get(port, target, token=TOKEN):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", target, headers={"Authorization": f"Bearer {token}"} if token else {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


def test_log_pages_and_the_id_check(page):
    r, body = get(page, "/api/logs?after=0")
    assert r.status == 200, body
    entries = json.loads(body)["entries"]
    assert [e["id"] for e in entries[:5]] == [1, 2, 3, 4, 5]
    assert entries[1]["attrs"]["user"].startswith("=HYPERLINK")
    last = entries[-1]["id"]
    r, body = get(page, f"/api/logs?after={last}")
    # Nothing new but the note of this request's own token use.
    newer = json.loads(body)["entries"]
    assert [e["event"] for e in newer] == ["api_token_used"]
    assert newer[0]["id"] > last
    for bad in ("-1", "x", "1.0", "99999999999999999999"):
        r, body = get(page, f"/api/logs?after={bad}")
        assert (r.status, json.loads(body)) == (400, {"error": "after must be a record id"}), bad
    r, _ = get(page, "/api/logs", token=None)
    assert r.status == 401


def test_csv_export_reads_safely_in_a_spreadsheet(page):
    r, body = get(page, "/api/logs.csv")
    assert r.status == 200, body
    assert r.getheader("Content-Type") == "text/csv; charset=utf-8"
    assert re.fullmatch(r'attachment; filename="tarnwick-log-\d{8}-\d{6}\.csv"',
                        r.getheader("Content-Disposition"))
    text = body.decode()
    lines = text.split("\n")
    assert lines[0] == "time,level,event,proto,user,remote,path,target,bytes,error,other"
    assert lines[1] == "2026-12-16T10:00:01+02:00,INFO,login,sftp,bob,192.0.2.7:50123,,,,,"
    rows = list(csv.reader(io.StringIO(text)))
    by_event = {row[2]: row for row in rows[1:]}
    failed = by_event["login_failed"]
    assert failed[4] == "'=HYPERLINK(\"http://x\",\"y\")"
    assert failed[10] == '{"reason":"unknown user"}'
    upload = by_event["upload"]
    assert (upload[4], upload[6], upload[8]) == ("'@sum", "/in/a,b.txt", "4096")
    assert upload[10] == '{"a":"x\\u003cy","z":[1,2]}'
    assert by_event["command_failed"][9] == "exit 1\nstderr: -boom"
    assert by_event["server_started"][3:] == [""] * 8
    # Every stored event, and the program's own since it started.
    assert len(rows) - 1 >= len(EVENTS)

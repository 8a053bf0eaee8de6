"""token: API tokens made, listed and revoked on the configuration file."""
import hashlib
import json
import re

from conftest import free_port

CREATED = re.compile(
    r"Token (?P<id>[0-9a-f]{8}) \((?P<label>[^,]*), (?P<scope>\w+)\) created\. "
    r"Copy it now, it is not shown again:\n\n(?P<token>\S+)\n\n\Z")


def config(tmp_path, **extra):
    (tmp_path / "files").mkdir(exist_ok=True)
    cfg = {"root": str(tmp_path / "files"),
           "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": free_port()}], **extra}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg, indent=2) + "\n")
    return path


def failure(r):
    """The one message line of a command that failed through the dispatcher."""
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith("varuzozor: ") and err.count("\n") == 1, err
    return err[len("varuzozor: "):-1]


def create(run, cfg, *flags):
    r = run("token", "create", "-config", str(cfg), *flags)
    assert r.returncode == 0, r.stderr
    m = CREATED.match(r.stdout.decode())
    assert m, r.stdout
    return m


def test_create_list_revoke(run, tmp_path):
    cfg = config(tmp_path)
    r = run("token", "list", "-config", str(cfg))
    assert (r.returncode, r.stdout) == (0, b"No API tokens.\n")

    made = create(run, cfg, "-label", "  nightly backup ")
    assert (made["label"], made["scope"]) == ("nightly backup", "read")
    token = made["token"]
    assert re.fullmatch(r"qlt_[0-9a-f]{64}", token)
    text = cfg.read_text()
    assert token not in text and token[4:] not in text
    stored = json.loads(text)["api_tokens"]
    assert [(t["id"], t["label"], t["scope"], t["hash"]) for t in stored] == [
        (made["id"], "nightly backup", "read", hashlib.sha256(token.encode()).hexdigest())]
    assert "last_used" not in stored[0]

    full = create(run, cfg, "-scope", "central", "-label", "Zweigstelle Süd")
    r = run("token", "list", "-config", str(cfg))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "ID         SCOPE  CREATED              LAST USED            LABEL"
    when = r"\d{4}-\d\d-\d\d \d\d:\d\d"
    assert re.fullmatch(rf"{made['id']}   read   {when}     never                nightly backup",
                        lines[1]), lines[1]
    assert re.fullmatch(rf"{full['id']}   central {when}     never                Zweigstelle Süd",
                        lines[2]), lines[2]
    assert len(lines) == 3

    r = run("token", "revoke", "-config", str(cfg), made["id"])
    assert (r.returncode, r.stdout.decode()) == (
        0, "Revoked. A server that is running stops accepting it on its next request.\n")
    assert [t["id"] for t in json.loads(cfg.read_text())["api_tokens"]] == [full["id"]]


def test_failures_write_nothing(run, tmp_path):
    cfg = config(tmp_path)
    create(run, cfg, "-label", "one")
    before = cfg.read_bytes()
    usage = "usage: tarnwickd token revoke [-config file] <id>"
    cases = [
        (["create", "-scope", "full"], "give the token a label"),
        (["create", "-label", "x" * 65], "the label must be at most 64 characters"),
        (["create", "-label", "a\tb"], "the label must not contain control characters"),
        (["create", "-label", "x", "-scope", "admin"],
         'scope must be "read", "full" or "central"'),
        (["revoke"], usage),
        (["revoke", "a", "b"], usage),
        (["revoke", "0000000z"], 'no token with id "0000000z"; see: tarnwickd token list'),
        (["rewoke"], 'unknown token command "rewoke": use create, list or revoke'),
    ]
    for args, message in cases:
        r = run("token", args[0], "-config", str(cfg), *args[1:])
        assert failure(r) == message, args
        assert cfg.read_bytes() == before, args

    assert failure(run("token")) == "usage: tarnwickd token create|list|revoke [-config file] ..."
    # The file is read before the subcommand is judged.
    assert "missing.json" in failure(run("token", "rewoke", "-config", str(tmp_path / "missing.json")))

    for i in range(19):
        create(run, cfg, "-label", f"t{i}")
    full = cfg.read_bytes()
    assert failure(run("token", "create", "-config", str(cfg), "-label", "21st")) == \
        "api_tokens: at most 20 are allowed"
    assert cfg.read_bytes() == full


def test_flags(run, tmp_path):
    r = run("token", "create", "-h")
    assert (r.returncode, r.stdout) == (0, b"")
    err = r.stderr.decode()
    assert err.startswith("Usage of token create:\n")
    assert "  -label string\n    \twhat the token is for (required)\n" in err
    assert ("  -scope string\n    \tread (GET only), full, or central (lets another server take "
            "its settings from this one) (default \"read\")\n") in err
    r = run("token", "list", "-label", "x")
    assert r.returncode == 2
    assert r.stderr.decode().startswith(
        "flag provided but not defined: -label\nUsage of token list:\n")


def test_tokens_of_the_command_work_on_the_running_page(run, start_server, tmp_path):
    import http.client
    import time

    port = free_port()
    cfg = config(tmp_path, admin={"bind": "127.0.0.1", "port": port,
                                  "password_hash": "$2b$10$" + "a" * 53})
    srv = start_server("-config", str(cfg))
    srv.wait_event("admin_listening")

    def get(path, token):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", path, headers={"Authorization": "Bearer " + token})
            r = conn.getresponse()
            return r.status, json.loads(r.read() or b"null")
        finally:
            conn.close()

    def within_a_second(path, token):
        # The running page reads the file again at most every half second;
        # one try after that, as each wrong token counts toward a lockout.
        time.sleep(0.6)
        return get(path, token)

    # Made while the page runs: accepted at once.
    central = create(run, cfg, "-label", "branch", "-scope", "central")
    status, body = within_a_second("/api/central/config", central["token"])
    assert status == 200, body
    assert set(body["sections"]) == {"users", "security", "log", "hooks", "commands", "email",
                                      "ldap"}
    reader = create(run, cfg, "-label", "monitor")
    status, body = within_a_second("/api/status", reader["token"])
    assert status == 200 and body["version"] == "1.0.3", body

    # Revoked with the command: refused from then on.
    r = run("token", "revoke", "-config", str(cfg), reader["id"])
    assert r.returncode == 0, r.stderr
    status, body = within_a_second("/api/status", reader["token"])
    assert (status, body) == (401, {"error": "invalid API token"})
    assert srv.stop()[0] == 0

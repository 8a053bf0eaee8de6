"""Directory sign-in against a real OpenLDAP slapd, started by the tests as a
plain process on loopback: plain LDAP, StartTLS and LDAPS with a throw-away CA,
SFTP sign-ins of directory people, names built to inject into filters, the
directory going away and coming back, and a CA that does not match."""
import json
import time

import paramiko
import pytest

from conftest import free_port
from ldapdir import Slapd, make_ca

BASE = "dc=example,dc=org"
PEOPLE = f"ou=people,{BASE}"
GROUPS = f"ou=groups,{BASE}"
PASSWORDS = {"alice": "alice-secret", "bob": "bob-secret", "carol": "carol-secret",
             "dup": "dup-secret", "eve": "eve-secret", "mallory": "mallory-secret"}


def person(uid, ou=PEOPLE, cn=None):
    """An entry named by its uid, or by `cn` with the given uid (which need
    not be a name: the directory takes any text)."""
    rdn = f"cn={cn}" if cn else f"uid={uid}"
    key = cn or uid
    return (f"dn: {rdn},{ou}\nobjectClass: inetOrgPerson\nuid: {uid}\ncn: {key}\nsn: {key}\n"
            f"mail: {key.lower()}@example.org\nuserPassword: {PASSWORDS[key]}\n")


def data_ldif():
    entries = [
        f"dn: {BASE}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n",
        f"dn: {PEOPLE}\nobjectClass: organizationalUnit\nou: people\n",
        f"dn: ou=others,{BASE}\nobjectClass: organizationalUnit\nou: others\n",
        f"dn: {GROUPS}\nobjectClass: organizationalUnit\nou: groups\n",
        f"dn: cn=search,{BASE}\nobjectClass: person\ncn: search\nsn: search\n"
        "userPassword: search-secret\n",
        person("alice"), person("bob"), person("carol"),
        # Their uid is "Eve" and ".."; both are found by their mail address.
        person("Eve", cn="eve"), person("..", cn="mallory"),
        # Two entries with one uid: the filter matches more than one person.
        person("dup"), person("dup", f"ou=others,{BASE}"),
        f"dn: cn=full,{GROUPS}\nobjectClass: groupOfNames\ncn: full\n"
        f"member: uid=alice,{PEOPLE}\nmember: cn=eve,{PEOPLE}\nmember: cn=mallory,{PEOPLE}\n",
        # A large group: the membership question must not fetch its list.
        f"dn: cn=readers,{GROUPS}\nobjectClass: groupOfNames\ncn: readers\n"
        + "".join(f"member: uid=p{i},{PEOPLE}\n" for i in range(10000))
        + f"member: uid=bob,{PEOPLE}\nmember: uid=alice,{PEOPLE}\nmember: uid=dup,{PEOPLE}\n",
    ]
    return "\n".join(entries)


@pytest.fixture(scope="module")
def slapd(tmp_path_factory):
    d = Slapd(tmp_path_factory.mktemp("slapd"), data_ldif(), BASE, f"cn=search,{BASE}")
    yield d
    d.stop()


def ldap_section(slapd, mode="plain", ca_file=None):
    url = {"plain": f"ldap://127.0.0.1:{slapd.ldap_port}",
           "starttls": f"ldap://127.0.0.1:{slapd.ldap_port}",
           "ldaps": f"ldaps://127.0.0.1:{slapd.ldaps_port}"}[mode]
    section = {"url": url, "bind_dn": f"cn=search,{BASE}", "bind_password": "search-secret",
               "base_dn": BASE, "user_filter": "(&(objectClass=inetOrgPerson)(uid={username}))",
               "groups": [
                   # A group that is not in the directory is skipped.
                   {"dn": f"cn=ghost,{GROUPS}", "home": "ghost", "permissions": ["read"]},
                   {"dn": f"cn=full,{GROUPS}", "home": "full/{username}",
                    "permissions": ["read", "write", "delete", "list"]},
                   {"dn": f"cn=readers,{GROUPS}", "home": "readers/{username}",
                    "permissions": ["read", "list"]},
               ]}
    if mode == "starttls":
        section["start_tls"] = True
    if mode != "plain":
        section["ca_file"] = str(ca_file or slapd.ca / "ca.pem")
    return section


@pytest.fixture
def server(start_server, tmp_path, run):
    """Starts the program with one SFTP server, the given ldap section and a
    local account "local"; returns (process, port)."""

    def _start(ldap, max_login_failures=3, local="local"):
        port = free_port()
        (tmp_path / "files").mkdir(exist_ok=True)
        r = run("hash", stdin=b"local-secret\n")
        assert r.returncode == 0, r.stderr
        cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
               "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": port}],
               "users": [{"username": local, "password_hash": r.stdout.decode().strip(),
                          "home": local, "permissions": ["read", "list"]}],
               "security": {"max_connections": 0, "max_connections_per_ip": 0,
                            "max_login_failures": max_login_failures, "ban_minutes": 15, "max_upload_mb": 0,
                            "ban_escalation": {"ban_multiplier": 1, "ban_max_minutes": 0,
                                               "ban_memory_hours": 0}},
               "ldap": ldap}
        path = tmp_path / "c.json"
        path.write_text(json.dumps(cfg, indent=2))
        srv = start_server("-config", str(path))
        srv.wait_event("listening")
        return srv, port

    return _start


def sign_in(port, name, password):
    """A signed-in paramiko transport, or None when the server refused."""
    t = paramiko.Transport(("127.0.0.1", port))
    try:
        t.connect(username=name, password=password)
    except paramiko.AuthenticationException:
        t.close()
        return None
    return t


def events(srv, name, at_least=0):
    """The records of this event so far, after waiting for `at_least` of them
    (the server's output is read on a thread of its own)."""
    deadline = time.monotonic() + 10
    while True:
        found = [e for e in srv.records() if e.get("msg") == name]
        if len(found) >= at_least or time.monotonic() > deadline:
            return found
        time.sleep(0.02)


@pytest.mark.parametrize("mode", ["plain", "starttls", "ldaps"])
def test_directory_people_land_in_their_group_folder(slapd, server, tmp_path, mode):
    srv, port = server(ldap_section(slapd, mode))
    files = tmp_path / "files"

    # alice is in "full" and "readers": home from "full", the union of both.
    t = sign_in(port, "Alice", PASSWORDS["alice"])
    assert t is not None, srv.lines[-5:]
    with paramiko.SFTPClient.from_transport(t) as sftp:
        with sftp.open("hello.txt", "w") as f:
            f.write(b"from alice")
        sftp.remove("hello.txt")
        with sftp.open("kept.txt", "w") as f:
            f.write(b"kept")
    t.close()
    assert (files / "full" / "alice" / "kept.txt").read_bytes() == b"kept"
    login = events(srv, "login", 1)[-1]
    assert login["user"] == "alice"  # directory accounts are named in lower case
    if mode != "plain":
        return

    # bob is only in "readers" (10,000 members): he sees his folder but can't write to it.
    (files / "readers" / "bob").mkdir(parents=True)
    (files / "readers" / "bob" / "notice.txt").write_text("read me")
    t = sign_in(port, "bob", PASSWORDS["bob"])
    assert t is not None
    with paramiko.SFTPClient.from_transport(t) as sftp:
        assert sftp.listdir(".") == ["notice.txt"]
        with pytest.raises(IOError):
            with sftp.open("new.txt", "w") as f:
                f.write(b"x")
    t.close()
    assert not (files / "readers" / "bob" / "new.txt").exists()

    # Wrong password, a person in no group, an ambiguous name: all refused.
    assert sign_in(port, "bob", "wrong") is None
    assert sign_in(port, "carol", PASSWORDS["carol"]) is None
    assert sign_in(port, "dup", PASSWORDS["dup"]) is None
    reasons = [e.get("reason") for e in events(srv, "login_failed", 3)]
    assert reasons == [None, "not permitted", None], reasons
    ambiguous = events(srv, "ldap_error", 1)
    assert [(e["level"], e["step"], e["error"]) for e in ambiguous] == \
        [("WARN", "user search", "the filter matches more than one person")]
    code, err = srv.stop()
    assert code == 0, err


def test_local_names_and_folders_stay_out_of_the_directorys_reach(slapd, server, tmp_path):
    """A local account "alice" beside the directory's alice, a group home of
    just "{username}", and a filter that also finds people by mail address."""
    section = ldap_section(slapd)
    section["user_filter"] = "(&(objectClass=inetOrgPerson)(|(uid={username})(mail={username})))"
    section["groups"][1]["home"] = "{username}"
    srv, port = server(section, max_login_failures=0, local="alice")
    files = tmp_path / "files"
    (files / "alice").mkdir(parents=True)
    (files / "alice" / "private.txt").write_text("the local alice's")

    # The directory's alice gets in under no spelling of the local name,
    # nor by her mail address (her directory name is still "alice").
    for name in ("alice", "ALICE", "Alice", "alice@example.org"):
        t = sign_in(port, name, PASSWORDS["alice"])
        if t is not None:
            with paramiko.SFTPClient.from_transport(t) as sftp:
                listing = sftp.listdir(".")
            t.close()
            pytest.fail(f"{name} signed in and sees {listing}")
    reasons = [e.get("reason") for e in events(srv, "login_failed", 4)]
    assert reasons == [None, None, None, "not permitted"], reasons
    assert sign_in(port, "alice", "local-secret") is not None

    # Found by mail: named, and housed, by the uid of the entry ("Eve").
    t = sign_in(port, "eve@example.org", PASSWORDS["eve"])
    assert t is not None, events(srv, "ldap_error")
    with paramiko.SFTPClient.from_transport(t) as sftp:
        with sftp.open("mine.txt", "w") as f:
            f.write(b"eve")
    t.close()
    assert (files / "eve" / "mine.txt").read_bytes() == b"eve"
    assert [e["user"] for e in events(srv, "login", 3)][-1] == "eve"

    # A uid that is no name (here "..", which climbs out of the group's
    # folder) keeps its person out, and says why.
    assert sign_in(port, "mallory@example.org", PASSWORDS["mallory"]) is None
    assert events(srv, "login_failed", 5)[-1]["reason"] == "not permitted"
    errors = [(e["level"], e["step"], e["error"]) for e in events(srv, "ldap_error", 1)]
    assert errors == [("WARN", "user search", 'the person\'s uid is not a usable name: ".."')]
    assert sorted(p.name for p in files.iterdir()) == ["alice", "eve"]


def test_injected_names_never_sign_in(slapd, server):
    srv, port = server(ldap_section(slapd), max_login_failures=0)
    # The SSH library ends a user name at a NUL ("bob\0alice" arrives as
    # "bob"), so a NUL can only shorten a name, never reach the directory.
    names = ["*", "alice)(uid=*", "*)(uid=*))(|(uid=*", "\\2a", "al*", "*\x00alice",
             "bob\x00alice", "a" * 10240, "alice*"]
    for name in names:
        t = sign_in(port, name, PASSWORDS["alice"])
        assert t is None, repr(name[:40])
    assert len(events(srv, "login_failed", len(names))) == len(names)
    assert not events(srv, "login")
    assert not events(srv, "ldap_error")
    # The same client with a plain name still gets in.
    assert sign_in(port, "alice", PASSWORDS["alice"]) is not None


def test_directory_away_is_unavailable_and_back_without_restart(slapd, server):
    srv, port = server(ldap_section(slapd, "starttls"))
    assert sign_in(port, "alice", PASSWORDS["alice"]) is not None
    slapd.stop()
    try:
        # More attempts than the guard allows wrong passwords: none is counted.
        for _ in range(5):
            assert sign_in(port, "alice", PASSWORDS["alice"]) is None
        errors = events(srv, "ldap_error", 5)
        assert len(errors) == 5 and {(e["level"], e["step"]) for e in errors} == {("ERROR", "connect")}
        failed = events(srv, "login_failed", 5)
        assert [e["reason"] for e in failed] == ["the directory is not available"] * 5
        assert not events(srv, "blocked")
        # Configured accounts don't need the directory.
        assert sign_in(port, "local", "local-secret") is not None
    finally:
        slapd.start()
    t = sign_in(port, "alice", PASSWORDS["alice"])
    assert t is not None
    t.close()
    # The search account's connection kept from that sign-in is closed by a
    # restart that no sign-in saw: the next one still gets in, first time.
    slapd.stop()
    slapd.start()
    t = sign_in(port, "bob", PASSWORDS["bob"])
    assert t is not None, events(srv, "ldap_error")[-3:]
    t.close()


def test_ca_that_does_not_match_is_unavailable(slapd, server, tmp_path):
    other = make_ca(tmp_path / "other-ca", "some other CA")
    for mode in ("ldaps", "starttls"):
        ca_file = tmp_path / f"{mode}-ca.pem"
        ca_file.write_bytes((other / "ca.pem").read_bytes())
        srv, port = server(ldap_section(slapd, mode, ca_file=ca_file))
        for _ in range(4):
            assert sign_in(port, "alice", PASSWORDS["alice"]) is None
        errors = events(srv, "ldap_error", 4)
        assert len(errors) == 4 and all(e["step"] == "connect" for e in errors), errors
        assert not events(srv, "blocked")
        # The right CA written into the file counts from the next sign-in on.
        ca_file.write_bytes((slapd.ca / "ca.pem").read_bytes())
        t = sign_in(port, "alice", PASSWORDS["alice"])
        assert t is not None, events(srv, "ldap_error")[-2:]
        t.close()
        srv.stop()

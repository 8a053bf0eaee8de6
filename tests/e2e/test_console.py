"""The browser console in a real browser: Debian's chromium, headless, with a
profile of its own, against the built program. Screenshots of every view, light
and dark, at desktop and phone size, go to build/console-shots."""
import base64
import hashlib
import hmac
import http.client
import json
import pathlib
import shutil
import struct
import subprocess
import time

import paramiko
import pytest
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import ROOT, free_port

ADMIN_PASSWORD = "console-admin-pw"
HOSTILE = "<img src=x onerror=alert(1)>.txt"
VIEWS = ["share", "overview", "dashboard", "servers", "accounts", "shares", "security", "activity", "settings"]
SHOTS = ROOT / "build" / "console-shots"


def totp(secret, at=None):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    counter = int((at or time.time()) // 30)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = mac[-1] & 15
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    profile = tmp_path_factory.mktemp("chromium-profile")
    opts = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--user-data-dir={profile}", "--window-size=1280,800", "--no-first-run",
                "--disable-extensions", "--disable-background-networking"):
        opts.add_argument(arg)
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=opts, service=Service(shutil.which("chromedriver")))
    driver.implicitly_wait(0)
    yield driver
    driver.quit()


class Console:
    """One program with an administration page, and the browser pointed at it."""

    def __init__(self, driver, srv, url, tmp_path, sftp_port):
        self.d, self.srv, self.url, self.tmp, self.sftp_port = driver, srv, url, tmp_path, sftp_port
        self.d.delete_all_cookies()
        self.d.get("about:blank")
        self.d.get_log("browser")

    def wait(self, cond, timeout=10):
        # Views are redrawn whole, so an element found a moment ago may be gone.
        return WebDriverWait(self.d, timeout, poll_frequency=0.05,
                             ignored_exceptions=[StaleElementReferenceException]).until(lambda d: cond())

    def find(self, css):
        return self.wait(lambda: self.d.find_elements(By.CSS_SELECTOR, css) and
                         self.d.find_element(By.CSS_SELECTOR, css))

    def open(self, view=""):
        self.d.get(self.url + ("#" + view if view else ""))

    def sign_in(self, password=ADMIN_PASSWORD, user=None, code=None):
        self.open()
        if user is not None:
            self.find("#si-user").send_keys(user)
        self.find("#si-pass").send_keys(password + "\n")
        if code is not None:
            code_field = self.find("#si-code")
            self.wait(lambda: code_field.is_displayed())
            code_field.send_keys(code() + "\n")
        self.find("#sign-out")

    def go(self, view):
        self.d.execute_script("location.hash = arguments[0]", view)
        self.find(f"#view-{view}")

    def click(self, el):
        """Clicks `el` brought to the middle of the window, clear of the save bar."""
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
        el.click()

    def api(self, method, path, body=None, headers=None):
        """A request from the page's own origin with its session."""
        return self.d.execute_async_script("""
            const [method, path, body, headers, done] = arguments;
            const opts = {method, credentials: "same-origin", headers: Object.assign({"Content-Type": "application/json"}, headers || {})};
            if (method !== "GET") opts.body = JSON.stringify(body || {});
            fetch(path, opts).then(async (r) => done({status: r.status, etag: r.headers.get("ETag"), body: await r.json()}));
        """, method, path, body, headers)

    def errors(self):
        """Console errors other than the API's expected 401 answers before sign-in."""
        out = []
        for e in self.d.get_log("browser"):
            if e["level"] != "SEVERE":
                continue
            if e["source"] == "network" and "401" in e["message"] and (
                    "/api/status" in e["message"] or "/api/login" in e["message"]):
                continue
            out.append(e)
        return out

    def listening_count(self):
        return sum(1 for r in self.srv.records() if r.get("msg") == "listening")

    def wait_listening(self, more_than):
        """Waits until the servers listen again after `more_than` earlier starts."""
        self.wait(lambda: self.listening_count() > more_than, timeout=20)

    def no_alert(self):
        try:
            text = self.d.switch_to.alert.text
        except NoAlertPresentException:
            return
        pytest.fail(f"the page opened an alert: {text!r}")

    def sftp(self, user, password):
        t = paramiko.Transport(("127.0.0.1", self.sftp_port))
        try:
            t.connect(username=user, password=password)
            sftp = paramiko.SFTPClient.from_transport(t)
            return sftp.listdir(".")
        finally:
            t.close()


@pytest.fixture
def console(browser, start_server, run, tmp_path):
    """Starts the program with the given extra configuration; returns a Console."""

    def _start(users=(), admin_extra=None, sftp=True, more_servers=()):
        r = run("hash", stdin=(ADMIN_PASSWORD + "\n").encode())
        assert r.returncode == 0, r.stderr
        admin_port, sftp_port = free_port(), free_port()
        (tmp_path / "files").mkdir(exist_ok=True)
        cfg = {"root": str(tmp_path / "files"), "data_dir": str(tmp_path / "data"),
               "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": sftp_port}] + list(more_servers),
               "users": list(users),
               "admin": {"bind": "127.0.0.1", "port": admin_port,
                         "password_hash": r.stdout.decode().strip(), **(admin_extra or {})},
               "log": {"save": False, "retention_days": 0, "max_mb": 0}}
        path = tmp_path / "tarnwick.json"
        path.write_text(json.dumps(cfg, indent=2))
        srv = start_server("-config", str(path))
        srv.wait_event("admin_listening")
        srv.wait_event("listening")
        return Console(browser, srv, f"http://127.0.0.1:{admin_port}/", tmp_path, sftp_port)

    return _start


def hash_of(run, password):
    r = run("hash", stdin=(password + "\n").encode())
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().strip()


def make_link(web_port, user, password, path, kind="download"):
    """A share link made the way an account makes one: through the web entry."""
    def call(method, target, body, cookie=None):
        conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=30)
        headers = {"Content-Type": "application/json", **({"Cookie": cookie} if cookie else {})}
        try:
            conn.request(method, target, body=json.dumps(body).encode(), headers=headers)
            r = conn.getresponse()
            return r.status, r.getheader("Set-Cookie"), json.loads(r.read() or b"null")
        finally:
            conn.close()
    st, cookie, _ = call("POST", "/api/signin", {"user": user, "password": password})
    assert st in (200, 204), st
    st, _, made = call("POST", "/api/shares", {"path": path, "kind": kind, "max_uses": 3},
                       cookie.split(";")[0])
    assert st == 201, made
    return made


def test_page_is_served_whole_with_hashed_names_and_strict_headers(console):
    import gzip
    import re
    import urllib.request
    c = console()
    with urllib.request.urlopen(c.url) as r:
        index = r.read().decode()
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        assert r.headers["Cache-Control"] == "no-cache"
        etag = r.headers["ETag"]
        assert "script-src" not in r.headers["Content-Security-Policy"]  # default-src 'self' governs
        assert r.headers["Content-Security-Policy"].startswith("default-src 'self'")
    req = urllib.request.Request(c.url, headers={"If-None-Match": etag})
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req)
    assert e.value.code == 304
    assert "<script>" not in index and " style=" not in index and "onclick" not in index
    # Every file the page names, and every module those import, by its hashed
    # name; the page loads nothing from elsewhere.
    todo = re.findall(r'(?:src|href)="([^"]+)"', index)
    assert all(":" not in name or name == "data:," for name in todo), todo
    todo = [n for n in todo if n != "data:,"]
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        assert re.search(r"\.[0-9a-f]{12}\.(js|css)$", name), name
        with urllib.request.urlopen(c.url + name) as r:
            body = r.read()
            assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable"
            assert r.headers["Content-Type"] == ("text/css; charset=utf-8" if name.endswith(".css")
                                                 else "text/javascript; charset=utf-8")
            assert hashlib.sha256(body).hexdigest().startswith(name.rsplit(".", 2)[1])
        req = urllib.request.Request(c.url + name, headers={"Accept-Encoding": "gzip"})
        with urllib.request.urlopen(req) as r:
            assert r.headers["Vary"] == "Accept-Encoding"
            assert r.headers["Content-Encoding"] == "gzip", name
            assert gzip.decompress(r.read()) == body, name
        text = body.decode()
        assert not re.search(r"innerHTML|outerHTML|insertAdjacentHTML|document\.write", text), name
        base = name.rsplit("/", 1)[0] + "/" if "/" in name else ""
        for imported in re.findall(r'(?:from|import)\s*"(\.\.?/[^"]+)"', text):
            parts = []  # resolved as the browser does
            for seg in (base + imported).split("/"):
                if seg == "..":
                    parts.pop()
                elif seg not in (".", ""):
                    parts.append(seg)
            todo.append("/".join(parts))
    assert any("/" in n and "lang/" not in n for n in seen), seen  # the modules were followed


def test_first_load_as_sent_is_small(console):
    """What a browser downloads the first time, compressed as it travels."""
    c = console()
    c.open()
    c.find("#si-pass")
    sizes = c.d.execute_script("""
        const nav = performance.getEntriesByType("navigation")[0];
        return [[nav.name, nav.encodedBodySize, nav.decodedBodySize]].concat(
          performance.getEntriesByType("resource").filter((e) => !e.name.includes("/api/"))
            .map((e) => [e.name, e.encodedBodySize, e.decodedBodySize]));
    """)
    assert len(sizes) > 10, sizes
    sent = sum(s[1] for s in sizes)
    plain = sum(s[2] for s in sizes)
    assert all(s[1] < s[2] for s in sizes), sizes  # each one compressed
    assert sent < 200 * 1024, (sent, plain)
    assert c.errors() == []


def test_sign_in_with_second_factor_and_hostile_names_shown_literally(console):
    secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "write", "list"]}],
                admin_extra={"totp_secret": secret})
    # A client of the file server chooses a name with markup in it.
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))
    t.connect(username="alice", password="alice-password")
    sftp = paramiko.SFTPClient.from_transport(t)
    with sftp.open("/" + HOSTILE, "w") as f:
        f.write(b"payload")
    t.close()
    c.srv.wait_event("upload")

    c.open()
    c.find("#si-pass").send_keys("wrong password\n")
    c.wait(lambda: c.find("#si-error").text != "")
    assert c.find("#si-error").text == "wrong password"
    pw = c.find("#si-pass")
    pw.clear()
    pw.send_keys(ADMIN_PASSWORD + "\n")
    code = c.find("#si-code")
    c.wait(lambda: code.is_displayed())
    # The first request for the code is a step, not an error.
    assert c.find("#si-error").text == ""
    code.send_keys(totp(secret) + "\n")
    c.find("#sign-out")
    assert c.d.title == "Tarnwick"

    c.go("activity")
    cell = c.wait(lambda: [td for td in c.d.find_elements(By.CSS_SELECTOR, "#act-rows .details")
                           if HOSTILE in td.text])
    assert cell
    assert c.d.find_elements(By.CSS_SELECTOR, "#act-rows img") == []
    c.go("dashboard")
    c.wait(lambda: HOSTILE in c.find("#dash-files").text)
    assert c.d.find_elements(By.CSS_SELECTOR, "#view-dashboard img") == []
    c.no_alert()
    assert c.errors() == []


def test_share_with_no_accounts_makes_one_and_shows_its_password_once(console):
    c = console()
    c.sign_in()
    c.go("share")
    # Listening with no account shares nothing yet, and says so.
    c.wait(lambda: c.find("#share-state").text == "Not shared yet")
    assert c.find("#state-dot").text == "Not shared yet"
    assert c.find("#no-account #add-share-account")
    assert c.d.find_elements(By.ID, "main-address") == []
    # Stopping asks first, as a disconnect does.
    c.find("#stop-sharing").click()
    assert "Nobody can connect until you start again" in c.d.switch_to.alert.text
    c.d.switch_to.alert.dismiss()
    assert c.api("GET", "/api/status")["body"]["running"]
    c.find("#stop-sharing").click()
    c.d.switch_to.alert.accept()
    start = c.find("#start-sharing")
    before = c.listening_count()
    start.click()
    value = c.find("#share-password-value span")
    password = value.text
    assert len(password) == 16 and not set(password) & set("lIoO01")
    cfg = json.loads((c.tmp / "tarnwick.json").read_text())
    assert [u["username"] for u in cfg["users"]] == ["share"]
    assert cfg["users"][0]["permissions"] == ["read", "write", "list"]
    assert "password" not in cfg["users"][0] and cfg["users"][0]["password_hash"].startswith("$2")
    main = c.find("#main-address").text
    assert main == f"sftp://share@127.0.0.1:{c.sftp_port}", main
    c.wait(lambda: c.d.find_elements(By.CSS_SELECTOR, "#share-state.ok"))
    c.wait_listening(before)
    assert c.sftp("share", password) == []
    # Shown once: dismissed, it is gone, and a reload does not bring it back.
    c.find("#share-password button.close").click()
    assert c.d.find_elements(By.ID, "share-password") == []
    c.d.refresh()
    c.find("#view-share")
    assert password not in c.d.page_source
    assert c.errors() == []


def converse(line, steps, home, timeout=20):
    """Runs a pasted command line in a terminal of its own, as a person would:
    waits for each prompt of `steps` and types the answer; returns the output."""
    import os
    import pty
    import re
    import select
    import shlex
    argv = shlex.split(line)
    env = dict(os.environ, HOME=str(home), TERM="dumb", LC_ALL="C.UTF-8")
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + timeout

    def read_more():
        nonlocal out
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return False
        out += chunk
        return bool(chunk)

    try:
        at = 0
        for prompt, answer in steps:
            while True:
                m = re.compile(prompt.encode()).search(out, at)
                if m:
                    at = m.end()
                    break
                if not read_more():
                    pytest.fail(f"{line!r}: no {prompt!r} in {out.decode(errors='replace')!r}")
            os.write(fd, answer.encode())
        while time.monotonic() < deadline and read_more():
            pass
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
    return out.decode(errors="replace")


def test_addresses_to_hand_out_work_when_pasted(console, tmp_path):
    ftps_port, ftp_port = free_port(), free_port()
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "write", "list"]}],
                more_servers=[{"protocol": "ftps", "bind": "127.0.0.1", "port": ftps_port, "tls_mode": "explicit"},
                              {"protocol": "ftp", "bind": "127.0.0.1", "port": ftp_port}])
    (c.tmp / "files" / "hello-from-share.txt").write_text("hi")
    c.wait(lambda: c.listening_count() >= 3, timeout=20)
    c.sign_in()
    c.go("share")
    c.find("#ready-to-paste")
    got = {}
    for li in c.d.find_elements(By.CSS_SELECTOR, "#ready-to-paste li.paste"):
        got[(li.get_attribute("data-proto"), li.get_attribute("data-kind"))] = li.find_element(By.TAG_NAME, "code").text
        assert li.find_element(By.TAG_NAME, "button").text == "Copy"
    assert c.find("#main-address").text == f"sftp://alice@127.0.0.1:{c.sftp_port}"
    assert got[("sftp", "sftp")] == f"sftp -P {c.sftp_port} alice@127.0.0.1"
    assert got[("sftp", "url")] == f"sftp://alice@127.0.0.1:{c.sftp_port}"
    assert got[("ftps", "url")] == f"ftpes://alice@127.0.0.1:{ftps_port}"  # FileZilla's own scheme
    assert got[("ftp", "url")] == f"ftp://alice@127.0.0.1:{ftp_port}"
    home = tmp_path / "client-home"
    home.mkdir()
    # OpenSSH keeps what it learns of this host in a file of the test's.
    ssh_opts = f"-o UserKnownHostsFile={home}/known_hosts -o StrictHostKeyChecking=accept-new -o PubkeyAuthentication=no"
    password = [("assword", "alice-password\n")]
    for key in [("sftp", "sftp"), ("sftp", "url")]:
        line = got[key]
        line = line.replace("sftp ", "sftp " + ssh_opts + " ", 1) if key[1] == "sftp" else f"sftp {ssh_opts} {line}"
        out = converse(line, password + [("sftp>", "ls\n"), ("hello-from-share.txt", "bye\n")], home)
        assert "hello-from-share.txt" in out, (key, out)
    for proto in ("ftps", "ftp"):
        out = converse(got[(proto, "lftp")], password + [("lftp .*> ?", "ls\n"), ("hello-from-share.txt", "bye\n")], home)
        assert "hello-from-share.txt" in out, (proto, out)
        out = converse(got[(proto, "curl")], password, home)
        assert "hello-from-share.txt" in out, (proto, out)
    # The FTPS lines insist on TLS: they fail against the plain FTP server.
    for kind in ("lftp", "curl"):
        line = got[("ftps", kind)].replace(str(ftps_port), str(ftp_port))
        steps = password + ([("lftp .*> ?", "ls\n")] if kind == "lftp" else [])
        out = converse(line + (" " if kind == "curl" else ""), steps, home, timeout=8)
        assert "hello-from-share.txt" not in out, (kind, out)
    assert c.errors() == []


def test_account_added_through_the_form_signs_in(console):
    c = console()
    c.sign_in()
    c.go("accounts")
    c.find("#add-account").click()
    name = c.wait(lambda: c.d.find_elements(By.CSS_SELECTOR, "#acc-list .acc-name"))[-1]
    name.clear()
    name.send_keys("ben")
    card = c.d.find_elements(By.CSS_SELECTOR, "#acc-list .account")[-1]
    assert "New, not saved yet" in card.text
    card.find_element(By.XPATH, ".//button[text()='Generate']").click()
    password = card.find_element(By.CSS_SELECTOR, ".acc-password").get_attribute("value")
    assert len(password) == 16
    Select(card.find_element(By.TAG_NAME, "select")).select_by_visible_text("Download and upload")
    card.find_element(By.CSS_SELECTOR, ".acc-quota").send_keys("1")
    # A download limit; the upload limit stays empty and is not written.
    c.click(card.find_element(By.XPATH, ".//summary[text()='Bandwidth']"))
    card.find_element(By.NAME, "download_limit_kib_s").send_keys("2048")
    before = c.listening_count()
    c.find("#save").click()
    c.wait(lambda: "saved" in c.find("#notices").text)
    cfg = json.loads((c.tmp / "tarnwick.json").read_text())
    ben = [u for u in cfg["users"] if u["username"] == "ben"][0]
    assert sorted(ben["permissions"]) == ["list", "read", "write"]
    assert ben["download_limit_kib_s"] == 2048 and "upload_limit_kib_s" not in ben
    assert ben["quota_bytes"] == 1 << 20
    # The new account signs in at once, and no server was restarted for it.
    assert c.sftp("ben", password) == []
    assert c.listening_count() == before
    # The home's usage shows as a bar beside the quota fields.
    c.go("accounts")
    bar = c.wait(lambda: c.d.find_elements(By.CSS_SELECTOR, "#acc-list .account .usage-bar"))[-1]
    assert bar.get_attribute("aria-valuenow") == "0"
    assert c.errors() == []


def test_accounts_list_searches_and_keeps_one_open(console):
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".", "permissions": ["read", "write", "list"]},
                       {"username": "bob", "password": "bob-password", "home": "projects/bob", "permissions": ["read", "list"]},
                       {"username": "carol", "password": "carol-password"}])
    (c.tmp / "files" / "carol").mkdir()
    c.sign_in()
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))  # alice is signed in now
    t.connect(username="alice", password="alice-password")
    try:
        c.srv.wait_event("login")
        c.go("accounts")
        row = lambda name: c.find(f'#acc-table tr.acc-row[data-name="{name}"]')
        cells = lambda name: [td.text for td in row(name).find_elements(By.TAG_NAME, "td")]
        c.wait(lambda: cells("alice")[1] == "Signed in now" and cells("alice")[5] != "—")
        assert cells("alice")[2:4] == ["Whole folder", "Download, Upload, List"]
        assert cells("bob")[1:4] == ["Not signed in", "projects/bob", "Download, List"] and cells("bob")[5] == "—"
        assert cells("carol")[2] == "carol"  # no home: the folder named after it
        visible = lambda: [r.get_attribute("data-name") for r in c.d.find_elements(By.CSS_SELECTOR, "#acc-table tr.acc-row")
                           if r.is_displayed()]
        search = c.find("#acc-search")
        for needle, want in (("PROJ", ["bob"]), ("car", ["carol"]), ("zzz", []), ("", ["alice", "bob", "carol"])):
            search.send_keys(Keys.CONTROL, "a")
            search.send_keys(needle or Keys.DELETE)
            c.wait(lambda: visible() == want)
            assert c.find("#acc-none").is_displayed() == (want == [])
        # One open at a time; an edit of the one closed stays in the draft.
        editors = lambda: c.d.find_elements(By.CSS_SELECTOR, "#acc-list .account")
        assert editors() == []
        c.click(row("bob"))
        quota = c.find("#acc-list .account .acc-quota")
        quota.send_keys("5")
        c.click(row("alice"))
        c.wait(lambda: len(editors()) == 1 and editors()[0].find_element(By.CSS_SELECTOR, ".acc-name").get_attribute("value") == "alice")
        c.click(row("bob"))
        c.wait(lambda: c.find("#acc-list .account .acc-quota").get_attribute("value") == "5")
        assert len(editors()) == 1 and "Changed, not saved yet" in editors()[0].text
        # A new account's heading and row follow its name as it is typed.
        c.find("#add-account").click()
        name = c.find("#acc-list .account .acc-name")
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("dave")
        assert editors()[0].find_element(By.CSS_SELECTOR, "h2.name").text == "dave"
        assert "dave" in c.find("#acc-table tr.acc-row.open").text
        c.click(editors()[0].find_element(By.XPATH, ".//button[text()='Generate']"))
        c.find("#save").click()
        c.wait(lambda: "saved" in c.find("#notices").text)
        users = {u["username"]: u for u in json.loads((c.tmp / "tarnwick.json").read_text())["users"]}
        assert sorted(users) == ["alice", "bob", "carol", "dave"] and users["bob"]["quota_bytes"] == 5 << 20
    finally:
        t.close()
    assert c.errors() == []


def test_save_over_changed_settings_is_refused_and_discard_reloads(console):
    c = console()
    c.sign_in()
    c.go("security")
    field = c.d.find_element(By.XPATH, "//label[span[text()='Block minutes']]/input")
    field.clear()
    field.send_keys("33")
    c.find("#savebar")
    # Meanwhile another administrator changes the settings.
    got = c.api("GET", "/api/config")
    cfg = got["body"]
    cfg["security"]["ban_minutes"] = 44
    put = c.api("PUT", "/api/config", cfg, {"If-Match": got["etag"]})
    assert put["status"] == 200, put
    c.find("#save").click()
    c.wait(lambda: "changed elsewhere" in c.find("#notices").text)
    assert json.loads((c.tmp / "tarnwick.json").read_text())["security"]["ban_minutes"] == 44
    c.find("#notices #reload-settings").click()
    c.wait(lambda: c.d.find_element(By.XPATH, "//label[span[text()='Block minutes']]/input")
           .get_attribute("value") == "44")
    assert c.d.find_elements(By.ID, "savebar") == []
    errs = [e for e in c.errors() if "409" not in e["message"]]
    assert errs == []


PRIVATE_KEY = """-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
QyNTUxOQAAACBJ7HdWo4k5Yc3mh0s0ICGmBCHg5RGEGr4nq5uIWcYdqwAAAJgS8bLqEvGy
-----END OPENSSH PRIVATE KEY-----"""


def test_save_problems_appear_next_to_their_fields_in_words(console):
    c = console(users=[{"username": "alice", "password": "alice-password", "home": "."}])
    c.sign_in()
    c.go("accounts")
    before = (c.tmp / "tarnwick.json").read_text()
    c.find("#add-account").click()
    card = lambda: c.d.find_elements(By.CSS_SELECTOR, "#acc-list .account")[-1]
    name = card().find_element(By.CSS_SELECTOR, ".acc-name")
    name.clear()
    name.send_keys("alice")  # taken
    c.click(card().find_element(By.XPATH, ".//summary[text()='SSH public keys']"))
    keys = card().find_element(By.TAG_NAME, "textarea")
    keys.send_keys(PRIVATE_KEY)
    # Said while pasting, and the key is never sent: nothing reaches the file.
    c.wait(lambda: "This is a private key; paste the .pub line." in card().text)
    c.find("#save").click()
    c.wait(lambda: "Nothing was saved" in c.find("#notices").text)
    assert card().text.count("This is a private key; paste the .pub line.") == 1
    assert (c.tmp / "tarnwick.json").read_text() == before

    # Problems the server finds: each next to its field, once, in words.
    keys = card().find_element(By.TAG_NAME, "textarea")
    keys.send_keys(Keys.CONTROL, "a")  # typed, so that the page hears it
    keys.send_keys("ssh-ed25519 AAAAnotakey x\nssh-ed25519 AAAAnotakey x")
    c.find("#save").click()
    c.wait(lambda: "Another account already has this name." in card().text)
    errors = [e.text for e in card().find_elements(By.CSS_SELECTOR, ".field-error") if e.text]
    assert "Another account already has this name." in errors, errors
    assert "Set a password, or add an SSH public key." not in errors  # it has keys
    assert any(e.startswith("Keys 1, 2 are not SSH public keys") for e in errors), errors
    assert len(errors) == len(set(errors)) == 2, errors  # one line per field
    page = c.d.find_element(By.ID, "main").text
    assert "users[" not in page and "public_keys" not in page, page
    assert page.count("Another account already has this name.") == 1
    assert (c.tmp / "tarnwick.json").read_text() == before
    SHOTS.mkdir(parents=True, exist_ok=True)
    for width in (1280, 390):
        c.d.set_window_size(width, 844)
        c.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", card())
        c.d.save_screenshot(str(SHOTS / f"accounts-problems-{width}.png"))
    c.d.set_window_size(1280, 800)

    # Fixed, the next save clears them.
    name = card().find_element(By.CSS_SELECTOR, ".acc-name")
    name.send_keys(Keys.CONTROL, "a")
    name.send_keys("bob")
    keys = card().find_element(By.TAG_NAME, "textarea")
    keys.send_keys(Keys.CONTROL, "a")
    keys.send_keys(Keys.DELETE)
    c.click(card().find_element(By.XPATH, ".//button[text()='Generate']"))
    c.find("#save").click()
    c.wait(lambda: "The settings were saved" in c.find("#notices").text)
    assert [e.text for e in c.d.find_elements(By.CSS_SELECTOR, "#main .field-error") if e.text] == []
    assert [u["username"] for u in json.loads((c.tmp / "tarnwick.json").read_text())["users"]] == ["alice", "bob"]
    assert [e for e in c.errors() if "400" not in e["message"]] == []


def test_viewer_sees_no_save_bar_and_no_administration_panels(console, run):
    c = console(admin_extra={"users": [{"username": "vera", "role": "viewer",
                                        "password_hash": hash_of(run, "vera-password")}]})
    c.sign_in(password="vera-password", user="vera")
    c.go("security")
    assert "viewer" in c.find("#role-banner").text
    assert c.find("#role-no-save").text == "Your role does not allow changing settings."
    assert not c.d.find_element(By.XPATH, "//label[span[text()='Block minutes']]/input").is_enabled()
    c.go("settings")
    for panel in ("tokens", "admins", "audit"):
        assert c.d.find_elements(By.ID, panel) == [], panel
    c.go("share")
    assert c.d.find_elements(By.ID, "stop-sharing") == []
    assert c.errors() == []


def test_language_choice_survives_a_reload(console):
    c = console()
    c.sign_in()
    c.go("settings")
    Select(c.find("#lang-pick")).select_by_value("vi")
    c.wait(lambda: c.find("#nav-share").text == "Chia sẻ")
    c.d.refresh()
    c.wait(lambda: c.d.execute_script("return document.documentElement.lang") == "vi")
    assert c.find("#nav-settings").text == "Cài đặt"
    assert c.d.execute_script("return localStorage.getItem('ql-lang')") == "vi"
    # Server messages are translated too, line by line.
    assert c.d.execute_script(
        "return tServer('x\\nwrong password\\ny')") == "x\nSai mật khẩu\ny"
    Select(c.find("#lang-pick")).select_by_value("auto")
    c.wait(lambda: c.find("#nav-share").text == "Share")
    assert c.d.execute_script("return localStorage.getItem('ql-lang')") is None
    assert c.errors() == []


def test_screenshots_of_every_view(console):
    """Not an assertion of looks: the pictures are for people to look at."""
    web_port = free_port()
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "write", "list"]}],
                more_servers=[{"protocol": "ftps", "bind": "127.0.0.1", "port": free_port(), "tls_mode": "explicit"},
                              {"protocol": "web", "bind": "127.0.0.1", "port": web_port}])
    c.sign_in()
    # Tables with rows in them: a token, a transfer, a link, and someone connected now.
    c.api("POST", "/api/tokens", {"label": "nightly backup script", "scope": "read"})
    (c.tmp / "files" / "reports" / "2026").mkdir(parents=True)
    make_link(web_port, "alice", "alice-password", "/reports/2026")
    make_link(web_port, "alice", "alice-password", "/reports", "upload")
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))
    t.connect(username="alice", password="alice-password")
    sftp = paramiko.SFTPClient.from_transport(t)
    with sftp.open("/quarterly-summary-final.pdf", "w") as f:
        f.write(b"x" * 123456)
    c.srv.wait_event("upload")
    SHOTS.mkdir(parents=True, exist_ok=True)
    for scheme in ("light", "dark"):
        c.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        for width, height in ((1280, 800), (390, 844)):
            c.d.set_window_size(width, height)
            for view in VIEWS:
                c.go(view)
                time.sleep(0.3)
                # The whole page, not only what fits in the window.
                full = c.d.execute_script("return [Math.max(innerWidth, document.documentElement.scrollWidth), document.documentElement.scrollHeight]")
                shot = c.d.execute_cdp_cmd("Page.captureScreenshot", {
                    "captureBeyondViewport": True,
                    "clip": {"x": 0, "y": 0, "width": full[0], "height": full[1], "scale": 1}})
                (SHOTS / f"{view}-{scheme}-{width}.png").write_bytes(base64.b64decode(shot["data"]))
                overflow = c.d.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                assert overflow <= 0, (view, width, overflow)
    c.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    c.d.set_window_size(1280, 800)
    t.close()
    assert c.errors() == []


def test_every_view_and_its_table_actions_reachable_on_a_phone(console):
    web_port = free_port()
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "list"]}],
                more_servers=[{"protocol": "web", "bind": "127.0.0.1", "port": web_port}])
    c.sign_in()
    (c.tmp / "files" / "a-rather-long-folder-name-for-a-phone").mkdir()
    make_link(web_port, "alice", "alice-password", "/a-rather-long-folder-name-for-a-phone")
    assert c.api("POST", "/api/tokens", {"label": "a script", "scope": "read"})["status"] == 200
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))  # someone to disconnect
    t.connect(username="alice", password="alice-password")
    try:
        c.d.set_window_size(390, 844)
        inside = """
            const r = arguments[0].getBoundingClientRect();
            const x = r.left + r.width / 2, y = r.top + r.height / 2;
            const hit = document.elementFromPoint(x, y);
            return r.left >= 0 && r.right <= document.documentElement.clientWidth && r.width > 0 &&
                   !!hit && (hit === arguments[0] || arguments[0].contains(hit));"""
        for view in VIEWS:
            link = c.find(f"#nav-{view}")
            c.d.execute_script("window.scrollTo(0, 0)")
            assert c.d.execute_script(inside, link), view  # on screen, not scrolled away
            link.click()
            c.find(f"#view-{view}")
        # The actions of wide tables stay on screen while the table scrolls.
        for view, css in (("dashboard", "#dash-sessions td button"), ("settings", "#tokens td button"),
                          ("shares", "#shares-list td button")):
            c.go(view)
            button = c.find(css)
            c.d.execute_script("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'})", button)
            wrap = c.d.execute_script("return arguments[0].closest('.table-wrap, .card')", button)
            c.d.execute_script("arguments[0].scrollLeft = 0", wrap)
            assert c.d.execute_script(inside, button), view
            overflow = c.d.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            assert overflow <= 0, (view, overflow)
    finally:
        t.close()
        c.d.set_window_size(1280, 800)
    assert c.errors() == []


def test_activity_shows_every_event_whole_and_the_audit_newest_first(console):
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "list"]}])
    c.sign_in()
    for label in ("first", "second"):
        assert c.api("POST", "/api/tokens", {"label": label, "scope": "read"})["status"] == 200
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))
    t.connect(username="alice", password="alice-password")
    try:
        c.go("dashboard")
        c.find("#dash-sessions td button").click()
        c.d.switch_to.alert.accept()
        c.srv.wait_event("disconnect_forced")
    finally:
        t.close()
    c.go("activity")
    rows = lambda: [[cell.text for cell in r.find_elements(By.CSS_SELECTOR, "[role=cell]")]
                    for r in c.d.find_elements(By.CSS_SELECTOR, "#act-rows .act-row")]
    c.wait(lambda: any(r[1] == "Disconnected by the administrator" for r in rows()))
    audit = [r for r in rows() if r[1] == "Audit record"]
    assert audit and all("record " in r[5] and "hash " in r[5] for r in audit), audit
    assert not [r for r in rows() if "_" in r[1]], rows()  # every event has a label
    # No label is cut short.
    cut = c.d.execute_script("""
        return [...document.querySelectorAll('#act-rows .label')]
          .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
          .map((el) => el.textContent);""")
    assert cut == []
    # The audit trail: the newest record first.
    want = [e["action"] for e in
            sorted(c.api("GET", "/api/audit?limit=50")["body"]["entries"], key=lambda e: -e["seq"])]
    c.go("settings")
    c.find("#audit table")
    cells = [r.find_elements(By.TAG_NAME, "td")[2] for r in c.d.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
    shown = [td.get_attribute("title") for td in cells]
    assert shown == want[:len(shown)] and len(shown) >= 3, (shown, want)
    # Each action in words, its own name kept as the tooltip.
    assert "Signed in" in [td.text for td in cells] and not [td.text for td in cells if "_" in td.text]
    assert c.errors() == []


def test_two_factor_set_up_by_scanning_the_page_code(console, tmp_path):
    c = console()
    c.sign_in()
    c.go("settings")
    c.wait(lambda: c.d.find_elements(By.XPATH, "//div[@id='mfa']//button[text()='Set up']"))[0].click()
    qr = c.find("#mfa-qr svg")
    uri = c.find("#mfa dd.mono").text
    secret = c.find("#mfa-secret span").text
    assert uri.startswith("otpauth://totp/") and uri.endswith("&secret=" + secret), uri
    # What a phone would read from the picture on the screen.
    shot = tmp_path / "qr.png"
    c.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", qr)
    shot.write_bytes(qr.screenshot_as_png)
    scanned = subprocess.run(["zbarimg", "-q", "--raw", str(shot)], capture_output=True, timeout=30)
    assert scanned.stdout.decode().strip() == uri
    c.find("#mfa-code").send_keys(totp(secret))
    c.d.find_element(By.XPATH, "//div[@id='mfa']//button[text()='Turn on']").click()
    codes = c.find("#recovery-value span").text.split()
    assert len(codes) == 8 and all(len(code) == 11 for code in codes), codes
    cfg = json.loads((c.tmp / "tarnwick.json").read_text())
    assert cfg["admin"]["totp_secret"] == secret
    # The next sign-in asks for the second factor; a recovery code answers it.
    c.find("#sign-out").click()
    c.sign_in(code=lambda: codes[0])
    assert c.errors() == []


def test_translation_mechanism(console):
    c = console()
    c.open()
    c.find("#si-pass")
    run = c.d.execute_script
    # Detection by the browser's language tag.
    for tag, code in [("pt-PT", "pt-br"), ("pt", "pt-br"), ("fr", "en"), ("zh-CN", "zh"),
                      ("vi", "vi"), ("ko-KR", "ko"), ("ja", "ja"), ("en-GB", "en"), ("", "en")]:
        assert run("return QL_LANG.detect(arguments[0])", tag) == code, tag
    # A stored value that is not a known code means Automatic.
    run("localStorage.setItem('ql-lang', 'xx')")
    c.d.refresh()
    c.find("#si-pass")
    assert run("return QL_LANG.choice") == "auto"
    # The sign-in screen comes in the chosen language.
    run("QL_LANG.set('vi')")
    c.d.refresh()
    c.wait(lambda: c.find("#app button.primary").text == "Đăng nhập")
    cases = [
        ("return tServer('first\\nwrong password\\nthird')", "first\nSai mật khẩu\nthird"),
        ("return tServer('servers[0].port: 70000 is outside 1-65535')",
         "servers[0].port: 70000 nằm ngoài khoảng 1-65535"),
        ("return tServer(42)", 42),
        ("return t('A text nobody translated {x}', {y: 1})", "A text nobody translated {x}"),
        ("return t('Port {port}')", "Cổng {port}"),
        ("return t('Port {port}', {port: 2222})", "Cổng 2222"),
    ]
    for script, want in cases:
        assert run(script) == want, script
    # Every text the console passes to t() has a translation in every language.
    import re
    keys = set()
    for path in (ROOT / "ui").rglob("*.js"):
        # The web entry's file client carries translations of its own.
        if "lang" in path.parts or path.relative_to(ROOT / "ui").parts[0] == "files":
            continue
        source = path.read_text()
        keys |= {k.replace('\\"', '"') for k in re.findall(r'\b(?:t|N_)\(\s*"((?:[^"\\]|\\.)*)"', source)}
    assert len(keys) > 300, len(keys)
    for code in ("vi", "zh", "ja", "ko", "pt-br"):
        have = set(run("return Object.keys(QL_I18N[arguments[0]].ui)", code))
        assert keys - have == set(), code
    run("QL_LANG.set('auto')")
    assert run("return localStorage.getItem('ql-lang')") is None
    assert c.errors() == []


def test_shares_view_lists_a_link_and_revokes_it_after_asking(console):
    web_port = free_port()
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "list"]}],
                more_servers=[{"protocol": "web", "bind": "127.0.0.1", "port": web_port}])
    (c.tmp / "files" / "plans.txt").write_text("plans\n")
    made = make_link(web_port, "alice", "alice-password", "/plans.txt")
    ref = made["ref"]
    c.sign_in()
    c.go("shares")
    row = c.find(f'#shares-list tr[data-ref="{ref}"]')
    cells = [td.text for td in row.find_elements(By.CSS_SELECTOR, "td")]
    assert cells[:3] == ["alice", "/plans.txt", "Download"] and cells[5:7] == ["0 of 3", "Active"], cells
    assert made["id"] not in c.d.page_source
    # Asked first: No keeps the link.
    c.click(row.find_element(By.CSS_SELECTOR, "button"))
    assert "/plans.txt" in c.d.switch_to.alert.text
    c.d.switch_to.alert.dismiss()
    time.sleep(0.3)
    assert c.api("GET", "/api/shares")["body"]["shares"][0]["revoked"] is False
    c.click(c.find(f'#shares-list tr[data-ref="{ref}"] button'))
    c.d.switch_to.alert.accept()
    c.srv.wait_event("share_revoked")
    c.wait(lambda: c.find(f'#shares-list tr[data-ref="{ref}"]').find_elements(By.CSS_SELECTOR, "td")[6].text == "Revoked")
    assert not c.d.find_elements(By.CSS_SELECTOR, f'#shares-list tr[data-ref="{ref}"] button')
    conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=30)
    conn.request("GET", f"/s/{made['id']}/api/files?path=/")
    assert conn.getresponse().status == 410
    conn.close()
    assert c.errors() == []


def set_date(c, el, value):
    # Typing into a date field depends on the browser's locale; the page only
    # listens for the change.
    c.d.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))", el, value)


def test_account_turned_off_and_expiring_through_the_form(console):
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "list"]}])
    assert c.sftp("alice", "alice-password") == []
    c.sign_in()
    c.go("accounts")
    c.click(c.find('#acc-table tr.acc-row[data-name="alice"]'))
    card = lambda: c.find("#acc-list .account")
    c.click(card().find_element(By.CSS_SELECTOR, ".acc-disabled"))
    set_date(c, card().find_element(By.CSS_SELECTOR, ".acc-expires"), "2030-06-15")
    c.find("#save").click()
    c.wait(lambda: "saved" in c.find("#notices").text)
    alice = json.loads((c.tmp / "tarnwick.json").read_text())["users"][0]
    assert alice["disabled"] is True
    # The end of that day on this machine's clock, with its offset.
    assert alice["expires"].startswith("2030-06-15T23:59:59"), alice
    with pytest.raises(paramiko.AuthenticationException):
        c.sftp("alice", "alice-password")
    # Shown again as the same day after a reload, and the State column says so.
    c.d.refresh()
    c.go("accounts")
    assert "Turned off" in c.find('#acc-table tr.acc-row[data-name="alice"]').text
    c.click(c.find('#acc-table tr.acc-row[data-name="alice"]'))
    assert card().find_element(By.CSS_SELECTOR, ".acc-expires").get_attribute("value") == "2030-06-15"
    assert card().find_element(By.CSS_SELECTOR, ".acc-disabled").is_selected()
    # The server's problem with the expiry lands next to the date field.
    before = (c.tmp / "tarnwick.json").read_text()
    set_date(c, card().find_element(By.CSS_SELECTOR, ".acc-expires"), "2300-01-01")
    c.find("#save").click()
    field = lambda: card().find_element(By.XPATH, ".//input[contains(@class, 'acc-expires')]/ancestor::label[1]")
    c.wait(lambda: "2200" in field().text)
    assert "users[" not in c.d.find_element(By.ID, "main").text
    assert (c.tmp / "tarnwick.json").read_text() == before
    SHOTS.mkdir(parents=True, exist_ok=True)
    for width in (1280, 390):
        c.d.set_window_size(width, 844)
        c.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", field())
        c.d.save_screenshot(str(SHOTS / f"accounts-expiry-{width}.png"))
    c.d.set_window_size(1280, 800)
    # Emptied: never expires, and it can sign in again once turned on.
    set_date(c, card().find_element(By.CSS_SELECTOR, ".acc-expires"), "")
    c.click(card().find_element(By.CSS_SELECTOR, ".acc-disabled"))
    c.find("#save").click()
    c.wait(lambda: "The settings were saved" in c.find("#notices").text)
    alice = json.loads((c.tmp / "tarnwick.json").read_text())["users"][0]
    assert not alice.get("disabled") and not alice.get("expires"), alice
    assert c.sftp("alice", "alice-password") == []
    assert [e for e in c.errors() if "400" not in e["message"]] == []


def test_dashboard_totals_outlast_a_restart_and_a_transfer_shows_live(console):
    c = console(users=[{"username": "alice", "password": "alice-password", "home": ".",
                        "permissions": ["read", "write", "list"]}])
    c.sign_in()
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))
    t.connect(username="alice", password="alice-password")
    sftp = paramiko.SFTPClient.from_transport(t)
    with sftp.open("/first.bin", "w") as f:
        f.write(b"x" * 5000)
    c.srv.wait_event("upload")
    t.close()
    before = c.listening_count()
    assert c.api("POST", "/api/stop")["status"] == 200
    assert c.api("POST", "/api/start")["status"] == 200
    c.wait_listening(before)
    c.go("dashboard")
    totals = lambda: c.find("#dash-totals").text
    c.wait(lambda: "Since the program started" in totals())
    # The cards count from the restart; the totals keep the upload.
    assert c.d.find_elements(By.CSS_SELECTOR, "#dash-cards .stat .figure")[1].text == "0"
    uploads = c.d.find_elements(By.CSS_SELECTOR, "#dash-totals dd")[0].text
    assert uploads.startswith("1 · ") and uploads != "1 · 0 B", uploads
    # A download in progress, its file, direction and how far it got.
    (c.tmp / "files" / "big.bin").write_bytes(b"y" * (4 << 20))
    t = paramiko.Transport(("127.0.0.1", c.sftp_port))
    t.connect(username="alice", password="alice-password")
    sftp = paramiko.SFTPClient.from_transport(t)
    f = sftp.open("/big.bin", "r")
    f.read(1 << 20)
    try:
        cell = lambda: c.find("#dash-sessions td.transfer")
        c.wait(lambda: "Downloading" in cell().text and "big.bin" in cell().text)
        bar = c.find("#dash-sessions td.transfer .bar")
        assert bar.is_displayed()
        assert 0 < int(bar.get_attribute("aria-valuenow")) <= 100
    finally:
        f.close()
        t.close()
    assert c.errors() == []


def test_dashboard_draws_the_hour_of_throughput(console):
    c = console()
    c.sign_in()
    c.go("dashboard")
    line = lambda cls: c.find(f"#tput-host svg polyline.{cls}")
    want = len(c.api("GET", "/api/throughput")["body"]["points"])
    assert want > 1
    for cls in ("up", "down"):
        points = line(cls).get_attribute("points").split()
        assert len(points) == want
        assert all(len(p.split(",")) == 2 for p in points)
    # Drawn with DOM calls as SVG, scaled to the card's width.
    svg = c.find("#tput-host svg")
    assert svg.get_attribute("namespaceURI") == "http://www.w3.org/2000/svg"
    assert svg.size["width"] > 600
    c.d.set_window_size(390, 844)
    try:
        c.wait(lambda: c.find("#tput-host svg").size["width"] < 390)
        assert c.d.execute_script("return document.documentElement.scrollWidth - document.documentElement.clientWidth") <= 0
    finally:
        c.d.set_window_size(1280, 800)
    assert c.errors() == []


def login_elsewhere(c, password):
    """A second session of the main administrator, from outside the browser."""
    conn = http.client.HTTPConnection("127.0.0.1", int(c.url.rsplit(":", 1)[1].strip("/")), timeout=30)
    try:
        conn.request("POST", "/api/login", body=json.dumps({"password": password}).encode(),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status, (r.getheader("Set-Cookie") or "").split(";")[0]
    finally:
        conn.close()


def call_with(c, cookie, method, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", int(c.url.rsplit(":", 1)[1].strip("/")), timeout=30)
    try:
        conn.request(method, path, body=json.dumps(body).encode(),
                     headers={"Content-Type": "application/json", "Cookie": cookie})
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def test_sign_in_form_says_why_the_session_ended(console):
    c = console()
    c.sign_in()
    c.go("dashboard")
    st, cookie = login_elsewhere(c, ADMIN_PASSWORD)
    assert st == 200 and cookie
    st, body = call_with(c, cookie, "POST", "/api/me/password",
                         {"old_password": ADMIN_PASSWORD, "new_password": "a-new-admin-pw"})
    assert st == 200, body
    err = lambda: c.find("#si-error").text
    c.wait(lambda: "the password was changed" in err())
    c.find("#si-pass").send_keys("a-new-admin-pw\n")
    c.find("#sign-out")
    assert [e for e in c.errors() if "401" not in e["message"]] == []


def test_own_password_changed_from_settings(console):
    c = console()
    c.sign_in()
    c.go("settings")
    panel = lambda: c.find("#own-password")
    c.find("#own-old").send_keys("not-the-password")
    c.find("#own-new").send_keys("brand-new-pw")
    c.find("#own-again").send_keys("brand-new-pw")
    c.click(c.find("#own-change"))
    c.wait(lambda: "current password is wrong" in c.find("#own-result").text)
    old = c.find("#own-old")
    old.clear()
    old.send_keys(ADMIN_PASSWORD)
    c.find("#own-new").clear()
    c.find("#own-new").send_keys("short")
    c.click(c.find("#own-change"))
    c.wait(lambda: "at least 8" in c.find("#own-result").text)
    for el, value in (("#own-new", "brand-new-pw"), ("#own-again", "brand-new-pw")):
        c.find(el).clear()
        c.find(el).send_keys(value)
    c.click(c.find("#own-change"))
    c.wait(lambda: "Password changed" in c.find("#own-result").text)
    # This browser stays signed in with the new cookie.
    assert c.api("GET", "/api/me")["status"] == 200
    assert "own-password" in panel().get_attribute("id")
    assert login_elsewhere(c, ADMIN_PASSWORD)[0] in (401, 403)
    assert login_elsewhere(c, "brand-new-pw")[0] == 200
    assert [e for e in c.errors() if "403" not in e["message"]] == []

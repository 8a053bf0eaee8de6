"""The file client page in headless Chromium: sign-in, an upload with its
progress, a download, a share link opened in a second browser profile (with
its password), a revoked link, the account's password, hostile names shown
as text, the language, and screenshots in light and dark, at desktop and
phone size, into build/web-shots."""
import json
import os
import pathlib
import shutil
import time
import warnings

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import free_port

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

pytestmark = pytest.mark.usefixtures("confined")
ROOT = pathlib.Path(__file__).resolve().parents[2]
SHOTS = ROOT / "build" / "web-shots"


def make_browser(profile, downloads):
    opts = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--user-data-dir={profile}", "--window-size=1280,800", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--lang=en-US"):
        opts.add_argument(arg)
    opts.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                           "download.prompt_for_download": False})
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(options=opts, service=Service(shutil.which("chromedriver")))


@pytest.fixture
def page(start_server, tmp_path):
    port = free_port()
    root = tmp_path / "files"
    (root / "ann" / "docs").mkdir(parents=True)
    (root / "ann" / "docs" / "a.txt").write_bytes(b"alpha\n")
    (root / "ann" / "<img src=x onerror=alert(1)>.txt").write_bytes(b"x")
    hashed = crypt.crypt("ann-pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    cfg = {"root": str(root), "data_dir": str(tmp_path / "data"),
           "servers": [{"protocol": "web", "bind": "127.0.0.1", "port": port}],
           "users": [{"username": "ann", "password_hash": hashed, "home": "ann",
                      "permissions": ["read", "write", "delete", "list"], "quota_bytes": 1 << 30}],
           "security": {"max_connections": 0, "max_connections_per_ip": 0,
                        "max_login_failures": 0, "ban_minutes": 0, "max_upload_mb": 0}}
    (tmp_path / "c.json").write_text(json.dumps(cfg) + "\n")
    srv = start_server("-config", str(tmp_path / "c.json"))
    srv.wait_for(lambda line: f':{port}"' in line)
    browsers = []

    def open_browser(name):
        d = make_browser(tmp_path / f"profile-{name}", tmp_path / f"dl-{name}")
        browsers.append(d)
        return d

    yield srv, f"http://127.0.0.1:{port}", root, tmp_path, open_browser
    for d in browsers:
        d.quit()
    assert srv.stop()[0] == 0


def wait(d, cond, timeout=10):
    return WebDriverWait(d, timeout).until(lambda _: cond())


def by_text(d, tag, text):
    try:
        for el in d.find_elements(By.CSS_SELECTOR, tag):
            if el.text.strip() == text:
                return el
    except StaleElementReferenceException:  # redrawn meanwhile: ask again
        pass
    return None


def errors(d):
    """Console errors other than the 401 answers the tests ask for (not
    signed in yet, a wrong password)."""
    return [e for e in d.get_log("browser") if e["level"] == "SEVERE" and
            not ("401" in e["message"] and ("/api/me" in e["message"] or
                                            "/api/signin" in e["message"]))]


def test_sign_in_upload_download_and_share(page):
    srv, url, root, tmp, open_browser = page
    d = open_browser("ann")
    d.get(url + "/")
    wait(d, lambda: d.find_elements(By.NAME, "user"))
    d.find_element(By.NAME, "user").send_keys("ann")
    d.find_element(By.NAME, "password").send_keys("wrong")
    d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait(d, lambda: "wrong" in d.find_element(By.CSS_SELECTOR, ".notice.danger").text)
    d.find_element(By.NAME, "password").clear()
    d.find_element(By.NAME, "password").send_keys("ann-pw")
    d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait(d, lambda: by_text(d, "button", "docs/"))
    # A hostile file name is shown as text, not markup.
    assert by_text(d, "a", "<img src=x onerror=alert(1)>.txt") is not None
    assert not d.find_elements(By.CSS_SELECTOR, "td img")
    # An upload with its progress bar, through the file input.
    src = tmp / "upload.bin"
    src.write_bytes(os.urandom(3 << 20))
    d.find_element(By.ID, "pick-files").send_keys(str(src))
    wait(d, lambda: d.find_elements(By.CSS_SELECTOR, "#uploads .bar"), 10)
    wait(d, lambda: by_text(d, "a", "upload.bin"), 20)
    assert (root / "ann" / "upload.bin").read_bytes() == src.read_bytes()
    # A download: the file arrives whole.
    by_text(d, "a", "upload.bin").click()
    got = tmp / "dl-ann" / "upload.bin"
    wait(d, lambda: got.exists() and got.stat().st_size == src.stat().st_size, 20)
    assert got.read_bytes() == src.read_bytes()
    # A share link with a password, from the dialog.
    row = by_text(d, "button", "docs/").find_element(By.XPATH, "./ancestor::tr")
    row.find_element(By.XPATH, ".//button[text()='Share']").click()
    dlg = d.find_element(By.CSS_SELECTOR, "dialog[open]")
    dlg.find_element(By.CSS_SELECTOR, "input[type=password]").send_keys("sesame")
    dlg.find_element(By.XPATH, ".//button[text()='Create link']").click()
    wait(d, lambda: dlg.find_elements(By.CSS_SELECTOR, ".secret .mono"))
    link = dlg.find_element(By.CSS_SELECTOR, ".secret .mono").text
    assert "/s/" in link
    dlg.find_element(By.XPATH, ".//button[text()='Cancel']").click()
    # A stranger in a second profile: the password, then the folder, read-only.
    s = open_browser("stranger")
    s.get(link)
    wait(s, lambda: s.find_elements(By.CSS_SELECTOR, "input[type=password]"))
    s.find_element(By.CSS_SELECTOR, "input[type=password]").send_keys("sesame")
    s.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait(s, lambda: by_text(s, "a", "a.txt"))
    assert by_text(s, "button", "Upload files") is None and by_text(s, "button", "Delete") is None
    by_text(s, "a", "a.txt").click()
    got = tmp / "dl-stranger" / "a.txt"
    wait(s, lambda: got.exists() and got.read_bytes() == b"alpha\n", 20)
    # The owner's links: revoking it leaves the stranger with a gone link.
    by_text(d, "button", "Links").click()
    wait(d, lambda: by_text(d, "button", "Revoke"))
    by_text(d, "button", "Revoke").click()
    wait(d, lambda: d.find_elements(By.CSS_SELECTOR, ".empty"))
    s.get(link)
    wait(s, lambda: "expired or was revoked" in s.find_element(By.TAG_NAME, "body").text)
    # The account's own password, from its view; the page stays signed in.
    by_text(d, "button", "Password").click()
    wait(d, lambda: d.find_elements(By.CSS_SELECTOR, "input[autocomplete=new-password]"))
    d.find_element(By.CSS_SELECTOR, "input[autocomplete=current-password]").send_keys("ann-pw")
    d.find_element(By.CSS_SELECTOR, "input[autocomplete=new-password]").send_keys("ann-new-pw")
    by_text(d, "button", "Change password").click()
    wait(d, lambda: "The password was changed." in d.find_element(By.TAG_NAME, "body").text)
    by_text(d, "button", "Files").click()
    wait(d, lambda: by_text(d, "button", "docs/"))
    assert not errors(d)
    assert not [e for e in errors(s) if "410" not in e["message"] and "401" not in e["message"]]


def test_languages_and_screenshots(page):
    srv, url, root, tmp, open_browser = page
    d = open_browser("shots")
    d.get(url + "/")
    wait(d, lambda: d.find_elements(By.NAME, "user"))
    Select(d.find_element(By.CSS_SELECTOR, "select.lang")).select_by_value("ja")
    wait(d, lambda: by_text(d, "button", "サインイン"))
    Select(d.find_element(By.CSS_SELECTOR, "select.lang")).select_by_value("en")
    d.find_element(By.NAME, "user").send_keys("ann")
    d.find_element(By.NAME, "password").send_keys("ann-pw")
    d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait(d, lambda: by_text(d, "button", "docs/"))
    SHOTS.mkdir(parents=True, exist_ok=True)
    for scheme in ("light", "dark"):
        d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                          {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        for w, hgt in ((1280, 800), (390, 844)):
            d.set_window_size(w, hgt)
            time.sleep(0.2)
            d.save_screenshot(str(SHOTS / f"files-{scheme}-{w}.png"))
    assert not errors(d)

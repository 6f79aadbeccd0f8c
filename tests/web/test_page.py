"""The page in headless Chromium (selenium with chromedriver) against
web_fake: outputs, sources, live levels, a lost interface, the console with
and without the token, RDM identify and readdressing, the reconnection after
a restart, the width of a phone. WEB_SCREENSHOT names where the picture of
the page with two outputs goes."""
import contextlib
import os
import shutil
import tempfile
import time

import pytest

from test_web_api import Fake, TOKEN, token_file

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not CHROMIUM or not DRIVER, reason="chromium and chromium-driver are needed")


@contextlib.contextmanager
def browser_for():
    """Headless Chromium with a fresh profile and no background networking."""
    profile = tempfile.mkdtemp(prefix="web-page-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1280,1400"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def browser():
    with browser_for() as driver:
        yield driver


def wait(driver, check, timeout=15):
    # Tables are drawn anew on each state event: an element may go stale.
    return WebDriverWait(driver, timeout, poll_frequency=0.05,
                         ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: check(d))


def css(driver, selector):
    found = driver.find_elements(By.CSS_SELECTOR, selector)
    return found[0] if found else None


def text_is(selector, want):
    return lambda d: css(d, selector) is not None and css(d, selector).text == want


def test_page(tmp_path, browser):
    tokens = token_file(tmp_path)
    fake = Fake("--token-file", tokens)
    assert fake.started()
    try:
        run_page(fake, browser, tokens)
    finally:
        fake.close()


def run_page(fake, d, tokens):
    d.get("http://%s/" % fake.address)
    wait(d, text_is('[data-field="connection"]', "live"))
    wait(d, lambda d: css(d, '[data-output="0"]') and css(d, '[data-output="1"]'))
    assert css(d, '[data-output="0"] [data-source="desk"]') is not None
    # A network level reaches the grid.
    fake.say("net 0 1=200 2=100")
    wait(d, text_is('[data-output="0"] [data-slot="1"]', "200"))
    # A lost interface is plain to see.
    fake.say("lose 1")
    wait(d, text_is('[data-output="1"] [data-field="state"]', "lost"))
    # Without the token the write is refused, and the page says so.
    css(d, '[data-output="0"] [data-field="take"]').click()
    wait(d, lambda d: "refused" in css(d, '[data-field="notice"]').text)
    # With it: take, set a slot, see it; release, and the network's level is back.
    css(d, '[data-field="token"]').send_keys(TOKEN)
    css(d, "#token-form button").click()
    wait(d, text_is('[data-field="connection"]', "live"))
    css(d, '[data-output="0"] [data-field="take"]').click()
    wait(d, lambda d: css(d, '[data-output="0"] [data-source="web"]') is not None)
    slot = css(d, '[data-output="0"] [data-field="slot"]')
    slot.clear()
    slot.send_keys("5")
    value = css(d, '[data-output="0"] [data-field="value"]')
    value.clear()
    value.send_keys("77")
    css(d, '[data-output="0"] [data-field="set"]').click()
    wait(d, text_is('[data-output="0"] [data-slot="5"]', "77"))
    assert fake.request("GET", "/api/outputs/0/levels")[0].status == 200
    css(d, '[data-output="0"] [data-field="release"]').click()
    wait(d, text_is('[data-output="0"] [data-slot="5"]', "0"))
    assert css(d, '[data-output="0"] [data-slot="1"]').text == "200"
    # RDM: identify a responder and readdress it.
    row = '[data-output="0"] [data-uid="454e:00000001"]'
    wait(d, lambda d: css(d, row) is not None)
    css(d, row + ' [data-field="identify"]').click()
    addr = css(d, row + ' [data-field="address"]')
    addr.clear()
    addr.send_keys("200")
    css(d, row + ' [data-field="set-address"]').click()
    wait(d, lambda d: css(d, row + ' [data-field="address"]').get_attribute("value") == "200")
    rdm = fake.request("GET", "/api/outputs/0/rdm")[1].decode()
    assert '"identify":true' in rdm and '"start_address":200' in rdm
    shot = os.environ.get("WEB_SCREENSHOT")
    if shot:
        d.save_screenshot(shot)
    # The bridge restarts: the page says so, and is live again by itself.
    port = fake.port
    fake.close()
    wait(d, text_is('[data-field="connection"]', "reconnecting"))
    again = Fake("--listen", "127.0.0.1:%d" % port, "--token-file", tokens)
    try:
        assert again.started(), again.line
        wait(d, text_is('[data-field="connection"]', "live"), timeout=20)
        again.say("net 0 3=33")
        wait(d, text_is('[data-output="0"] [data-slot="3"]', "33"))
        # A phone's width: nothing runs off the side.
        d.set_window_size(360, 800)
        time.sleep(0.3)
        width = d.execute_script("return document.documentElement.scrollWidth")
        inner = d.execute_script("return window.innerWidth")
        assert width <= inner, (width, inner)
    finally:
        again.close()

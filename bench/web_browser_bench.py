#!/usr/bin/python3
"""A level change to the page's grid, measured in headless Chromium.

    /usr/bin/python3 bench/web_browser_bench.py WEB_FAKE [CHANGES] [GAP_MS]

WEB_FAKE is the test server (build/tests/web/web_fake) on loopback. Each
change is one line to it ("net 0 1=V"), timed from just before it is written;
a MutationObserver in the page stamps the moment the cell of slot 1 shows V
(performance.timeOrigin + performance.now()). The browser's clock is set
against this process's by the round trip of a script call, the shortest of
20. Changes come GAP_MS to twice that apart (100: each may go at once;
below 50, most meet the server's pacing of level events, 20 a second an
output, and wait for their turn)."""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

OBSERVE = """
window.__seen = [];
const panel = document.querySelector('[data-output="0"]');
let last = null;
new MutationObserver(() => {
  const t = performance.timeOrigin + performance.now();
  const cell = panel.querySelector('[data-slot="1"]');
  const text = cell ? cell.textContent : null;
  if (text !== last) { last = text; window.__seen.push([text, t]); }
}).observe(panel, {subtree: true, childList: true, characterData: true});
"""


def browser():
    profile = tempfile.mkdtemp(prefix="web-bench-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts), profile


def clock_offset(d):
    """Browser epoch ms minus ours, and its uncertainty (half the round trip)."""
    best = None
    for _ in range(20):
        a = time.time() * 1000
        b = d.execute_script("return performance.timeOrigin + performance.now();")
        c = time.time() * 1000
        if best is None or c - a < best[1] * 2:
            best = (b - (a + c) / 2, (c - a) / 2)
    return best


def main():
    fake_path = sys.argv[1]
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    gap = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.1
    fake = subprocess.Popen([fake_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = fake.stdout.readline().split()
    assert line and line[0] == "listening", line
    d, profile = browser()
    try:
        d.get("http://%s/" % line[1])
        wait = WebDriverWait(d, 15, poll_frequency=0.05)
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-field="connection"]').text == "live")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-output="0"] [data-slot="1"]'))
        d.execute_script(OBSERVE)
        offset, error = clock_offset(d)
        sent = []
        for i in range(changes):
            v = 1 + i % 254
            sent.append((str(v), time.time() * 1000))
            fake.stdin.write("net 0 1=%d\n" % v)
            fake.stdin.flush()
            assert fake.stdout.readline().strip() == "ok"
            time.sleep(random.uniform(gap, 2 * gap))
        time.sleep(0.5)
        seen = d.execute_script("return window.__seen;")
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)
        fake.stdin.close()
        fake.wait(timeout=20)
    # A change skipped for a later one (paced) reaches the grid with it.
    latencies = []
    for text, t in seen:
        t -= offset
        shown = [i for i, (v, t0) in enumerate(sent) if v == text and t0 <= t + error]
        while shown and len(latencies) <= shown[-1]:
            latencies.append(t - sent[len(latencies)][1])
    missed = len(sent) - len(latencies)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print("changes %d, seen %d, missed %d; clock offset %.3f ms +- %.3f" %
          (len(sent), len(latencies), missed, offset, error))
    print("change to grid: min %.1f ms, p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= 100 ms: %s)" %
          (latencies[0], statistics.median(latencies), p99, latencies[-1], "met" if p99 <= 100 and not missed else "NOT met"))
    return 0 if p99 <= 100 and not missed else 1


if __name__ == "__main__":
    sys.exit(main())

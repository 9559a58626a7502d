# Headless Chromium for the page tests: one driver with a throw-away profile, the admin account
# sent with every request, and the step lines the tests read.
import base64
from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def start(profile, size="1100,900"):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + profile, "--window-size=" + size]:
        opts.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def step(name, result):
    print("STEP", name, result, flush=True)


# Sends the account's basic credentials with every request of this driver.
def sign_in(drv, user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    drv.execute_cdp_cmd("Network.enable", {})
    drv.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})

# Headless Chromium for the page tests: one driver with a throw-away profile, the admin account
# sent with every request, and the step lines the tests read.
import base64
import os
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def start(profile, size="1100,900"):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + profile, "--window-size=" + size]:
        opts.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


# A wait whose checks may look at a page that is being replaced: an element found on the old page
# and read after the new one came is tried again, not an error.
def wait(drv, seconds=60):
    return WebDriverWait(drv, seconds, ignored_exceptions=(StaleElementReferenceException,))


# A function that saves the driver's screen as shots/<name>.png.
def shooter(drv, shots):
    os.makedirs(shots, exist_ok=True)
    return lambda name: drv.save_screenshot(os.path.join(shots, name + ".png"))


def step(name, result):
    print("STEP", name, result, flush=True)


# Sends the account's basic credentials with every request of this driver.
def sign_in(drv, user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    drv.execute_cdp_cmd("Network.enable", {})
    drv.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})

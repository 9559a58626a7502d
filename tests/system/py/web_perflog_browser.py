# Drives the performance graph page in headless Chromium: waits for every graph to load as a
# 600x135 picture, takes a counter away by its remove button and adds it back by the form.
# Prints one "STEP <name> <result>" line per step; screenshots go to shots/.
import os, sys
import zn_browser
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

base, user, password, shots, profile = sys.argv[1:6]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile, "1100,1000")
wait = zn_browser.wait(drv)
step = zn_browser.step


def graphs_loaded(d):
    imgs = d.find_elements(By.CSS_SELECTOR, "img[src^='/perflog/']")
    return imgs and all(d.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth == 600 && arguments[0].naturalHeight == 135", i)
        for i in imgs) and imgs


try:
    drv.set_page_load_timeout(60)
    zn_browser.sign_in(drv, user, password)

    drv.get(base + "/cgi/admin.cgi?cmd=perflog&scale=day&doframes=false")
    wait.until(lambda d: d.title == "Performance graphs")
    imgs = wait.until(graphs_loaded)
    drv.save_screenshot(os.path.join(shots, "graphs.png"))
    step("graphs", len(imgs))

    drv.find_element(By.CSS_SELECTOR, "button[name='cmd_perflog_remove'][value='channels_total']").click()
    wait.until(lambda d: d.title == "Performance graphs" and
               not d.find_elements(By.CSS_SELECTOR, "img[src='/perflog/channels_total-day.png']"))
    step("remove", "ok")

    Select(drv.find_element(By.NAME, "addcounterzarvo")).select_by_value("channels_total")
    drv.find_element(By.NAME, "cmd_perflog_addzarvo").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "img[src='/perflog/channels_total-day.png']"))
    wait.until(graphs_loaded)
    drv.save_screenshot(os.path.join(shots, "added.png"))
    step("add", "ok")
finally:
    drv.quit()

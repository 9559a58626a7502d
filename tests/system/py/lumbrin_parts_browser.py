# A visitor in headless Chromium: opens a multi-part series from its row on the group page and
# joins it, reads an article whose attachments carry names of their own, and looks for a group it
# may not read. Prints one "STEP <name> <result>" line per step; screenshots go to shots/.
#   lumbrin_parts_browser.py BASE GROUP SERIES ARTICLE SHOTS PROFILE
import os, sys
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zn_browser

base, group, series, article, shots, profile = sys.argv[1:7]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)
step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def open_row(title):
    drv.get(base + "/lumbrin?cmd=list&group=" + group)
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    drv.find_element(By.XPATH, "//td[@class='subject']/a[normalize-space(.)='%s']" % title).click()
    wait.until(lambda d: d.find_elements(By.ID, "article"))


try:
    drv.set_page_load_timeout(60)
    open_row(series)
    join = wait.until(lambda d: d.find_element(By.PARTIAL_LINK_TEXT, "Join up multi part item"))
    shot("series")
    step("series", join.text)
    join.click()
    thumb = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#article img[src*='cmd=part']"))
    wait.until(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", thumb) > 0)
    shot("joined")
    step("joined", drv.execute_script("return arguments[0].naturalWidth + 'x' + arguments[0].naturalHeight", thumb))

    open_row(article)
    text = drv.find_element(By.CSS_SELECTOR, "#article pre").text
    links = [a for a in drv.find_elements(By.CSS_SELECTOR, "#article a") if a.text.startswith("Attachment ")]
    shot("attachments")
    step("text", text.splitlines()[0] if text else "none")
    step("names", "|".join(a.text[len("Attachment "):] for a in links))
    named = [a for a in links if a.text.endswith(".txt")]
    if named:
        # Sent as a download: its bytes are read by the page's own script.
        got = drv.execute_async_script(
            "fetch(arguments[0]).then(r => r.text()).then(arguments[1], e => arguments[1]('failed ' + e))",
            named[0].get_attribute("href"))
        step("download", got.strip())
    # Clicked, the attachments are saved under their own names; the attached page never opens
    # as a page of the reader's site.
    saved = os.path.join(shots, "saved")
    os.makedirs(saved, exist_ok=True)
    drv.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": saved})
    article_window = drv.current_window_handle
    clicked = [a for a in links if a.text.endswith((".html", ".txt"))]
    for a in clicked:
        a.click()
    want = len(clicked)
    WebDriverWait(drv, 60).until(lambda d: len([n for n in os.listdir(saved) if not n.endswith(".crdownload")]) >= want)
    step("saved", "|".join(sorted(n for n in os.listdir(saved) if not n.endswith(".crdownload"))))
    rendered = []
    for handle in drv.window_handles:
        drv.switch_to.window(handle)
        if drv.find_elements(By.XPATH, "//h1[normalize-space(.)='Agenda']"):
            rendered.append(drv.current_url)
    step("rendered", ",".join(rendered) or "none")
    for handle in drv.window_handles:
        if handle != article_window:
            drv.switch_to.window(handle)
            drv.close()
    drv.switch_to.window(article_window)

    drv.get(base + "/lumbrin?cmd=group_find&group_find=fix")
    wait.until(lambda d: d.find_elements(By.ID, "found"))
    shot("find")
    step("find", ",".join(sorted(a.text for a in drv.find_elements(By.CSS_SELECTOR, "#found a"))))
    drv.get(base + "/lumbrin?cmd=list&group=fix.secret")
    wait.until(lambda d: d.find_elements(By.ID, "reason"))
    shot("refused")
    drv.get(base + "/lumbrin?cmd=index")
    wait.until(lambda d: d.find_elements(By.ID, "subscribed"))
    shot("groups")
    step("kept", ",".join(a.text for a in drv.find_elements(By.CSS_SELECTOR, "#subscribed a")) or "none")
finally:
    drv.quit()

# Drives the reader's images view in headless Chromium: from a group's article list to its
# pictures, the thumbnails loaded by the browser, a click to the full picture, the page size form,
# and a group without pictures (lbr.big). Prints one "STEP <name> <result>" line per step;
# screenshots go to shots/.
import os, sys
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zn_browser

base, group, shots, profile = sys.argv[1:5]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)


step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def pictures():
    return drv.find_elements(By.CSS_SELECTOR, "#pictures img")


def loaded(img):
    return drv.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0;", img)


try:
    drv.get(base + "/lumbrin?cmd=list&group=" + group)
    wait.until(lambda d: d.find_elements(By.ID, "images_view"))
    drv.find_element(By.ID, "images_view").click()
    wait.until(lambda d: d.find_elements(By.ID, "pictures"))
    step("link", "ok" if "Pictures in " + group in drv.find_element(By.ID, "title").text else "missing")
    wait.until(lambda d: all(loaded(i) for i in pictures()))
    imgs = pictures()
    step("thumbs", "%d loaded %d" % (len(imgs), sum(1 for i in imgs if loaded(i))))
    step("subjects", ",".join(e.text for e in drv.find_elements(By.CSS_SELECTOR, "#pictures a.subject")))
    shot("images")
    imgs[0].click()
    wait.until(lambda d: d.find_elements(By.TAG_NAME, "img") and loaded(d.find_elements(By.TAG_NAME, "img")[0]))
    full = drv.find_elements(By.TAG_NAME, "img")[0]
    step("image", "%dx%d" % tuple(drv.execute_script(
        "return [arguments[0].naturalWidth, arguments[0].naturalHeight];", full)))
    shot("image")
    drv.back()
    wait.until(lambda d: d.find_elements(By.ID, "pagesizei"))
    box = drv.find_element(By.ID, "pagesizei")
    box.clear()
    box.send_keys("1")
    drv.find_element(By.ID, "set_pagesizei").click()
    wait.until(lambda d: d.find_elements(By.ID, "pagesizei")
               and d.find_element(By.ID, "pagesizei").get_attribute("value") == "1")
    step("pagesize", drv.find_element(By.ID, "pagesizei").get_attribute("value"))
    shot("pagesize")
    drv.get(base + "/lumbrin?cmd=images&group=lbr.big")
    wait.until(lambda d: d.find_elements(By.ID, "noimages"))
    step("empty", drv.find_element(By.ID, "noimages").text)
    shot("empty")
finally:
    drv.quit()

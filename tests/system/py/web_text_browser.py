# Text beyond ASCII in headless Chromium: the admin's group and article pages and the reader's
# group page and follow-up form show decoded subjects and names as characters, markup in them as
# text. Prints one "STEP <name> <result>" line per step; screenshots go to shots/.
import os, sys
import zn_browser
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By

admin, reader, user, password, group, item, shots, profile = sys.argv[1:9]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)
step = zn_browser.step
SUBJECT = "Gr\u00fc\u00dfe und K\u00f6ln"


shot = zn_browser.shooter(drv, shots)


def text():
    return drv.find_element(By.TAG_NAME, "body").text


def no_alert():
    try:
        drv.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def check(name, ok):
    step(name, "ok" if ok else "FAILED")
    return ok


failed = False
try:
    drv.set_page_load_timeout(60)
    zn_browser.sign_in(drv, user, password)

    drv.get(admin + "/cgi/admin.cgi?cmd=group_read&group=" + group)
    wait.until(lambda d: d.title == "Group")
    shot("admin_group")
    t = text()
    failed |= not check("admin_group", SUBJECT in t and "J\u00fcrgen M <jm@fix.test>" in t and "\u20ac price" in t
                        and "<script>alert(1)</script>" in t and "=?" not in t and no_alert())

    drv.get(admin + "/cgi/admin.cgi?cmd=group_item&group=%s&item=%s" % (group, item))
    wait.until(lambda d: d.title == SUBJECT)
    shot("admin_article")
    art = drv.find_element(By.ID, "article").text
    lines = art.strip("\n").split("\n")
    failed |= not check("admin_article", "Subject: " + SUBJECT in lines and ".leading dot line" in lines
                        and "Price 5 \u20ac" in lines and lines[-1] != "." and not lines[0][:3].isdigit())

    # The reader is another front end: no admin credentials go with its requests.
    drv.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    drv.get(reader + "/lumbrin?cmd=list&group=" + group)
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    shot("reader_group")
    t = drv.find_element(By.ID, "rows").text
    failed |= not check("reader_group", SUBJECT in t and "J\u00fcrgen M" in t and "\u20ac price" in t
                        and "<script>alert(1)</script>" in t and no_alert())

    drv.get(reader + "/lumbrin?cmd=follow&group=%s&was=%s" % (group, item))
    wait.until(lambda d: d.find_elements(By.ID, "subject"))
    shot("reader_follow")
    failed |= not check("reader_follow",
                        drv.find_element(By.ID, "subject").get_attribute("value") == "Re: " + SUBJECT)
finally:
    drv.quit()
sys.exit(1 if failed else 0)

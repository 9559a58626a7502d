# Drives the status page, the log viewer, the control console and the group browser in headless
# Chromium, checking that client and store text shows as text and never runs. Prints one
# "STEP <name> <result>" line per step; screenshots go to shots/.
import os, sys
import zn_browser
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

base, user, password, shots, profile = sys.argv[1:6]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile, "1100,1000")
wait = zn_browser.wait(drv)
step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def text_of(css):
    return drv.find_element(By.CSS_SELECTOR, css).text


def fill(fields):
    for name, value in fields:
        f = drv.find_element(By.ID, name)
        f.clear()
        f.send_keys(value)


def page(query, title):
    drv.get(base + "/cgi/admin.cgi?" + query + "&doframes=false")
    wait.until(lambda d: d.title == title)


def nothing_ran():
    # Markup from the fixtures would set window.xss or make these elements; shown as text it does neither.
    return drv.execute_script(
        "return window.xss === undefined && !document.querySelector('#status b, #rows i, pre script')")


try:
    drv.set_page_load_timeout(60)
    zn_browser.sign_in(drv, user, password)

    page("cmd=status", "Server status")
    status = text_of("#status")
    ok = "Platform Linux" in status and '<b>mallory</b>' in status and nothing_ran()
    shot("status")
    step("status", "ok" if ok else "bad " + status[:300])

    page("cmd=log", "Logs")
    Select(drv.find_element(By.ID, "fname")).select_by_visible_text("rej.log")
    fill((("last", "1k"), ("nold", "2")))
    drv.find_element(By.ID, "show").click()
    wait.until(lambda d: "older copy two" in text_of("#log"))
    log = text_of("#log")
    # The form still names what is shown.
    kept = (drv.find_element(By.ID, "fname").get_attribute("value"), drv.find_element(By.ID, "nold").get_attribute("value"))
    ok = "<script>window.xss=1</script>" in log and "Log File (" in log and nothing_ran() and kept == ("rej.log", "2")
    shot("logs")
    step("logs", "ok" if ok else "bad %s %s" % (kept, log[-300:]))

    page("cmd=tarnil", "Control console")
    fill((("p1", "newgroup"), ("p2", "browser.made")))
    drv.find_element(By.ID, "send").click()
    wait.until(lambda d: "browser.made" in text_of("#reply"))
    reply = text_of("#reply")
    shot("console")
    sent = drv.find_element(By.ID, "p1").get_attribute("value") + " " + drv.find_element(By.ID, "p2").get_attribute("value")
    ok = "Created (browser.made)" in reply and sent == "newgroup browser.made"
    step("console", "ok" if ok else "bad %s %s" % (sent, reply[:300]))

    page("cmd=groups_top", "Groups")
    drv.find_element(By.ID, "base").send_keys("comp")
    drv.find_element(By.ID, "browse").click()
    wait.until(lambda d: d.title == "Group browser")
    shot("groups")
    drv.find_element(By.PARTIAL_LINK_TEXT, "comp.misc - 1 items").click()
    wait.until(lambda d: d.title == "Group" and 'Hello <i>there</i>' in text_of("#rows"))
    ok = nothing_ran()
    shot("group")
    drv.find_element(By.CSS_SELECTOR, "#rows a[href*='cmd=group_item']").click()
    # The article page is titled by the subject, markup in it as text.
    wait.until(lambda d: d.title == "Hello <i>there</i>")
    article = text_of("#article")
    ok = ok and "<script>window.xss=2</script>" in article and nothing_ran()
    shot("article")
    step("groups", "ok" if ok else "bad " + article[:300])

    page("cmd=groups", "Group browser")
    top = text_of("#groups")
    step("made", "ok" if "browser.* - 1 groups" in top else "bad " + top[:300])
finally:
    drv.quit()

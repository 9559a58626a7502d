# A newcomer in headless Chromium: reads an article with a picture (its thumbnail loaded), signs
# in, posts with a file attached, follows that post up and cancels the follow-up; then switches
# the group's mail on and off, opens a confirmation link and, with MAIL 1, asks for a mailed
# confirmation as a visitor. Prints one "STEP <name> <result>" line per step; screenshots go to
# shots/.
#   lumbrin_article_browser.py BASE USER PASSWORD SHOTS PROFILE GROUP SUBJECT ATTACHMENT CONF MAIL
import os, sys
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zn_browser

base, user, password, shots, profile, group, subject, attachment, conf, mail = sys.argv[1:11]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)


step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def by_id(name):
    return drv.find_element(By.ID, name)


def heading():
    return drv.find_element(By.TAG_NAME, "h2").text


def reason():
    found = drv.find_elements(By.ID, "reason")
    return found[0].text if found else ""


def open_row(title):
    drv.find_element(By.XPATH, "//td[@class='subject']/a[normalize-space(.)='%s']" % title).click()
    wait.until(lambda d: d.find_elements(By.ID, "article") and by_id("title").text == title)


try:
    drv.set_page_load_timeout(60)
    drv.get(base + "/lumbrin?cmd=list&group=" + group)
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    open_row(subject)
    # The thumbnail is a picture the browser decoded, not a broken image.
    thumb = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#article img[src*='cmd=part']"))
    wait.until(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", thumb) > 0)
    size = drv.execute_script("return arguments[0].naturalWidth + 'x' + arguments[0].naturalHeight", thumb)
    shot("picture_article")
    step("picture", size)

    drv.get(base + "/lumbrin?cmd=login")
    by_id("user").send_keys(user)
    by_id("pass").send_keys(password)
    by_id("signin").click()
    wait.until(lambda d: heading().startswith("Welcome "))
    step("signin", heading())
    sid = drv.find_element(By.CSS_SELECTOR, "input[name=sid]").get_attribute("value")

    drv.get(base + "/lumbrin?cmd=list&group=%s&sid=%s" % (group, sid))
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    open_row(subject)
    by_id("post").click()
    wait.until(lambda d: d.find_elements(By.ID, "postform"))
    # The form offers what the user's settings hold: typed over.
    for field, value in (("from_name", "New Reader"), ("from", "newcomer@fix.test"), ("subject", "My first post")):
        by_id(field).clear()
        by_id(field).send_keys(value)
    by_id("message").send_keys("Hello everybody.\nThe notes are attached.")
    by_id("attach").send_keys(attachment)
    shot("post_form")
    by_id("send").click()
    wait.until(lambda d: d.find_elements(By.ID, "reason") and reason())
    shot("posted")
    step("post", reason()[:3])

    drv.get(base + "/lumbrin?cmd=list&group=%s&sid=%s" % (group, sid))
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    open_row("My first post")
    links = [a.text for a in drv.find_elements(By.CSS_SELECTOR, "#article a") if a.text.startswith("Attachment ")]
    shot("own_post")
    step("attachment", ",".join(t[len("Attachment "):] for t in links))

    by_id("follow").click()
    wait.until(lambda d: d.find_elements(By.ID, "postform"))
    quoted = by_id("message").get_attribute("value")
    step("quote", "ok" if "New Reader\" <newcomer@fix.test> wrote:" in quoted and ">Hello everybody." in quoted
         else repr(quoted[:200]))
    by_id("message").send_keys("\nAnd a second thought.")
    shot("follow_form")
    by_id("send").click()
    wait.until(lambda d: d.find_elements(By.ID, "reason") and reason())
    step("follow", reason()[:3])

    # The follow-up folds into the first post's row; its own page is the next article.
    drv.get(base + "/lumbrin?cmd=list&group=%s&sid=%s" % (group, sid))
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    open_row("My first post")
    by_id("next_item").click()
    wait.until(lambda d: by_id("title").text == "Re: My first post")
    shot("follow_up")
    by_id("cancel").click()
    wait.until(lambda d: d.find_elements(By.ID, "reason") and reason())
    shot("cancelled")
    step("cancel", reason())

    drv.get(base + "/lumbrin?cmd=list&group=%s&sid=%s" % (group, sid))
    by_id("tomail_on").click()
    wait.until(lambda d: d.find_elements(By.ID, "tomail_off"))
    shot("mail_on")
    by_id("tomail_off").click()
    wait.until(lambda d: d.find_elements(By.ID, "tomail_on"))
    step("mail_switch", "ok")
    drv.get(base + "/lumbrin?cmd=conf&conf=" + conf)
    wait.until(lambda d: reason())
    shot("confirmed")
    step("confirmed", reason())
    if mail == "1":
        by_id("logout").click() if drv.find_elements(By.ID, "logout") else None
        drv.delete_all_cookies()
        drv.get(base + "/lumbrin?cmd=list&group=" + group)
        by_id("tomail_email").send_keys("visitor@sink.test")
        shot("mail_form")
        by_id("tomail_send").click()
        wait.until(lambda d: by_id("title").text == "Confirmation mailed")
        shot("mail_asked")
        step("mail_asked", reason())
finally:
    drv.quit()

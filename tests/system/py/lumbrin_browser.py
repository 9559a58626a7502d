# Drives the web reader in headless Chromium: an anonymous visit, a group with its sorts, pages and
# search, the tree, the group search and a subscription, sign-in with remember-me, a group that
# needs it, a page of another local origin that asks for a change, the session number kept out of
# the visible text, and sign-out, after which the browser is a stranger. Prints one
# "STEP <name> <result>" line per step; screenshots go to shots/.
import functools, http.server, os, sys, threading
import zn_browser
from selenium.webdriver.common.by import By

base, user, password, shots, profile = sys.argv[1:6]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)
step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def by_id(name):
    return drv.find_element(By.ID, name)


def rows():
    return drv.find_elements(By.CSS_SELECTOR, "#rows tr.row")


def subjects():
    return [e.text for e in drv.find_elements(By.CSS_SELECTOR, "#rows td.subject")]


def subscribed():
    return [e.text for e in drv.find_elements(By.CSS_SELECTOR, "#subscribed a")]


def heading():
    return drv.find_element(By.TAG_NAME, "h2").text


# Another origin on this machine: a page that sends the browser to a change of the reader.
evil_dir = os.path.join(shots, "..", "evil")
os.makedirs(evil_dir, exist_ok=True)
with open(os.path.join(evil_dir, "evil.html"), "w") as f:
    f.write("""<!DOCTYPE html><html><head><title>Prize</title></head><body>
<script>location.href = "%s/lumbrin?cmd=cmd_top_unsub&un_lbr.big=1";</script></body></html>""" % base)
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=evil_dir)
evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
threading.Thread(target=evil.serve_forever, daemon=True).start()

try:
    drv.set_page_load_timeout(60)
    drv.get(base + "/")
    wait.until(lambda d: heading().startswith("Welcome "))
    shot("front")
    step("anonymous", "ok" if heading().endswith("_cookie") else "named " + heading())

    field = by_id("group")
    field.send_keys("lbr.many")
    by_id("open").click()
    wait.until(lambda d: by_id("title").text == "lbr.many" and len(rows()) > 0)
    shot("group")
    step("group", len(rows()))

    by_id("sort_subject").click()
    wait.until(lambda d: d.current_url.endswith("sort=subject") and subjects() == sorted(subjects()))
    shot("group_sorted")
    step("sort", ",".join(subjects()[:3]))

    drv.find_elements(By.CSS_SELECTOR, "#pages a.page")[0].click()
    wait.until(lambda d: "base=" in d.current_url and d.find_elements(By.ID, "rows"))
    shot("group_page")
    step("pages", len(rows()))

    search = by_id("group_search")
    search.send_keys("Topic 3")
    by_id("search").click()
    wait.until(lambda d: "group_search=" in d.current_url and d.find_elements(By.ID, "rows"))
    shot("search")
    step("search", ",".join(sorted(subjects())))

    drv.find_element(By.LINK_TEXT, "Tree").click()
    wait.until(lambda d: d.find_elements(By.ID, "tree"))
    shot("tree")
    drv.find_element(By.LINK_TEXT, "lbr").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#tree a.group"))
    shot("tree_lbr")
    step("tree", ",".join(e.text for e in drv.find_elements(By.CSS_SELECTOR, "#tree a")))

    drv.find_element(By.LINK_TEXT, "Find group").click()
    by_id("group_find").send_keys("lbr.b")
    by_id("find").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#found a"))
    shot("find")
    drv.find_element(By.CSS_SELECTOR, "#found input[type=checkbox]").click()
    by_id("subscribe").click()
    wait.until(lambda d: d.find_elements(By.ID, "subscribed"))
    shot("subscribed")
    step("subscribe", "ok" if "lbr.big" in subscribed() else "missing " + ",".join(subscribed()))

    by_id("signin_link").click()
    wait.until(lambda d: d.find_elements(By.ID, "signin"))
    by_id("user").send_keys(user)
    by_id("pass").send_keys(password)
    by_id("remember").click()
    shot("login")
    by_id("signin").click()
    wait.until(lambda d: heading().startswith("Welcome "))
    shot("signed_in")
    step("signin", heading())
    # The session number rides in the links and forms, never in what the reader sees.
    sid = drv.find_element(By.CSS_SELECTOR, "input[name=sid]").get_attribute("value")
    shown = []
    for page in ("cmd=index", "cmd=list&group=lbr.test", "cmd=body&group=lbr.test&item=10",
                 "cmd=post&group=lbr.test", "cmd=config", "cmd=tree", "cmd=group_find&group_find=lbr",
                 "cmd=que", "cmd=nosuch"):
        drv.get(base + "/lumbrin?" + page + "&sid=" + sid)
        wait.until(lambda d: d.find_elements(By.TAG_NAME, "h2"))
        if sid in drv.find_element(By.TAG_NAME, "body").text or sid in drv.title:
            shown.append(page)
    step("sid_hidden", "ok" if len(sid) > 5 and not shown else "shown on " + ",".join(shown) + " " + sid)
    drv.get(base + "/lumbrin?cmd=list&group=fix.secret&sid=" + sid)
    wait.until(lambda d: d.find_elements(By.ID, "rows"))
    shot("secret")
    step("secret", ",".join(subjects()))

    # Subscribe the signed-in user to lbr.big, then let the other site try to take it away.
    drv.get(base + "/lumbrin?cmd=group_find&group_find=lbr.big")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#found input[type=checkbox]"))
    drv.find_element(By.CSS_SELECTOR, "#found input[type=checkbox]").click()
    by_id("subscribe").click()
    wait.until(lambda d: "lbr.big" in subscribed())
    drv.get("http://127.0.0.1:%d/evil.html" % evil.server_address[1])
    wait.until(lambda d: "Refused" in d.page_source or d.find_elements(By.ID, "subscribed"))
    shot("cross_site")
    step("cross_site", "refused" if "Refused" in drv.page_source else "accepted")

    drv.get(base + "/lumbrin?cmd=index")
    wait.until(lambda d: d.find_elements(By.ID, "logout"))
    step("kept", "ok" if "lbr.big" in subscribed() else "lost")
    by_id("logout").click()
    wait.until(lambda d: d.find_elements(By.ID, "signin"))
    shot("logged_out")
    step("logout", "ok")
    # Signed in with remember-me and signed out: the next visitor of this browser is a stranger.
    drv.get(base + "/")
    wait.until(lambda d: heading().startswith("Welcome "))
    shot("after_logout")
    step("after_logout", "stranger" if heading().endswith("_cookie") else heading())
finally:
    drv.quit()
    evil.shutdown()

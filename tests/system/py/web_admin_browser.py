# Drives the admin pages in headless Chromium: signs in, changes a global setting and a domain,
# adds a class, edits a list and the ini file, and lets a page of another local origin post a
# settings form. Prints one "STEP <name> <result>" line per step; screenshots go to shots/.
import functools, http.server, os, sys, threading
import zn_browser
from selenium import webdriver
from selenium.webdriver.common.by import By

base, user, password, shots, profile = sys.argv[1:6]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)
step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def title_is(text):
    wait.until(lambda d: d.title == text)


def field(name):
    return drv.find_element(By.ID, name)


def replace(name, value):
    f = field(name)
    f.clear()
    f.send_keys(value)


# Another origin on this machine: a page whose form posts a settings change on its own.
evil_dir = os.path.join(shots, "..", "evil")
os.makedirs(evil_dir, exist_ok=True)
with open(os.path.join(evil_dir, "evil.html"), "w") as f:
    f.write("""<!DOCTYPE html><html><head><title>Prize</title></head><body>
<form id="f" method="post" action="%s/cgi/admin.cgi">
<input type="hidden" name="cmd_global_save" value="Save">
<input type="hidden" name="g_log_level" value="error">
</form><script>document.getElementById("f").submit();</script></body></html>""" % base)
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=evil_dir)
evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
threading.Thread(target=evil.serve_forever, daemon=True).start()

try:
    drv.set_page_load_timeout(60)
    # The browser's remembered Basic sign-in, sent with every request to the server.
    zn_browser.sign_in(drv, user, password)

    drv.get(base + "/")
    title_is("zarvonews administration")
    shot("index")
    drv.find_element(By.ID, "signin").click()
    title_is("Global settings")
    shot("global")
    replace("g_log_size", "4321000")
    drv.find_element(By.ID, "save_top").click()
    wait.until(lambda d: d.title == "Global settings" and field("g_log_size").get_attribute("value") == "4321000")
    step("global", "ok")

    drv.get(base + "/cgi/admin.cgi?cmd=domains")
    title_is("Virtual domains")
    shot("domains")
    links = drv.find_elements(By.CSS_SELECTOR, "#domains a.spbutton")
    links[-1].click()
    title_is("Domain")
    replace("welcome", "Hello from the browser")
    drv.find_element(By.ID, "save").click()
    wait.until(lambda d: d.title == "Domain" and field("welcome").get_attribute("value") == "Hello from the browser")
    shot("domain")
    step("domain", "ok")

    drv.find_element(By.ID, "add_class").click()
    title_is("Class")
    replace("name", "browserclass")
    replace("users", "*")
    drv.find_element(By.ID, "type_real").click()
    drv.find_element(By.ID, "save").click()
    wait.until(lambda d: d.title == "Class" and field("name").get_attribute("value") == "browserclass")
    shot("class")
    step("class", "ok")

    drv.get(base + "/cgi/admin.cgi?cmd=vlist_g_access_allow")
    if drv.find_elements(By.ID, "vlist_form"):
        first = drv.find_elements(By.CSS_SELECTOR, "#rows input[type=text]")[0]
        first.clear()
        first.send_keys("10.9.8.*")
        drv.find_element(By.ID, "save").click()
        wait.until(lambda d: d.find_elements(By.ID, "vlist_form")
                   and "10.9.8.*" in [e.get_attribute("value") for e in d.find_elements(By.CSS_SELECTOR, "#rows input")])
        shot("vlist")
        step("vlist", "ok")
    else:
        shot("vlist")
        step("vlist", "absent")

    drv.get(base + "/cgi/admin.cgi?cmd=edit_file&filename=zarvonews.ini")
    title_is("Edit file")
    body = field("body")
    body.send_keys(webdriver.common.keys.Keys.CONTROL, webdriver.common.keys.Keys.END)
    body.send_keys("\n# noted in the browser\n")
    shot("editor")
    drv.find_element(By.ID, "save").click()
    title_is("Global settings")
    step("editor", "ok")

    drv.get("http://127.0.0.1:%d/evil.html" % evil.server_address[1])
    wait.until(lambda d: "Refused" in d.page_source or d.title == "Global settings")
    shot("cross_site")
    step("cross_site", "refused" if "Refused" in drv.page_source else "accepted")
finally:
    drv.quit()
    evil.shutdown()

# Tries the roads to the admin console in headless Chromium: a page of another local origin
# that loads console commands as pictures, frames the console and posts its form; the
# administrator's own links that ask for a change; the reader's listener; a browser without the
# sign-in; and last the administrator's own console form. Each road names the group it asks the
# console to make. Prints one "STEP <name> <result>" line per step; screenshots go to shots/.
import functools, http.server, os, sys, threading
import zn_browser
from selenium.webdriver.common.by import By

base, user, password, shots, profile, reader = sys.argv[1:7]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)
step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


def refused(d):
    return "Refused" in d.page_source


evil_dir = os.path.join(shots, "..", "evil_roads")
os.makedirs(evil_dir, exist_ok=True)
with open(os.path.join(evil_dir, "evil.html"), "w") as f:
    f.write("""<!DOCTYPE html><html><head><title>Prize</title>
<script>var left = 4; function one() {{ if (--left == 0) document.title = "loaded"; }}</script></head><body>
<img onload="one()" onerror="one()" src="{a}/cgi/admin.cgi?cmd=show_page&frame_page=tarnil.htm&p1=newgroup&p2=evil.img1">
<img onload="one()" onerror="one()" src="{a}/web/-tpl-/tarnil.htm?p1=newgroup&p2=evil.img2">
<img onload="one()" onerror="one()" src="{r}/web/-tpl-/tarnil.htm?p1=newgroup&p2=evil.img3">
<img onload="one()" onerror="one()" src="{a}/cgi/admin.cgi?cmd=tarnil&p1=newgroup&p2=evil.img4">
<iframe id="framed" width="700" height="300" src="{a}/cgi/admin.cgi?cmd=tarnil"></iframe>
<form id="f" method="post" action="{a}/cgi/admin.cgi">
<input type="hidden" name="cmd" value="tarnil"><input type="hidden" name="p1" value="newgroup">
<input type="hidden" name="p2" value="evil.form"></form>
</body></html>""".format(a=base, r=reader))
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=evil_dir)
evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
threading.Thread(target=evil.serve_forever, daemon=True).start()

try:
    drv.set_page_load_timeout(60)
    # The browser's remembered Basic sign-in, sent with every request, the other site's too.
    zn_browser.sign_in(drv, user, password)

    drv.get("http://127.0.0.1:%d/evil.html" % evil.server_address[1])
    wait.until(lambda d: d.title == "loaded")
    drv.switch_to.frame(drv.find_element(By.ID, "framed"))
    framed = "refused" if refused(drv) else "shown"
    drv.switch_to.default_content()
    shot("other_site_page")
    step("other_site_frame", framed)
    drv.execute_script("document.getElementById('f').submit()")
    wait.until(lambda d: d.current_url.startswith(base))
    wait.until(lambda d: "Refused" in d.page_source or "Control console" in d.title)
    shot("other_site_post")
    step("other_site_post", "refused" if refused(drv) else "accepted")

    # The administrator's own links that ask for a change.
    drv.get(base + "/cgi/admin.cgi?cmd=tarnil&p1=newgroup&p2=evil.link")
    wait.until(lambda d: "</html>" in d.page_source)
    shot("link_refused")
    step("link", "refused" if refused(drv) else "accepted")
    drv.get(base + "/cgi/admin.cgi?cmd=show_page&frame_page=tarnil.htm&doframes=false&p1=newgroup&p2=evil.show")
    wait.until(lambda d: d.title == "Control console")
    shot("show_page_refused")
    step("show_page_link", "refused" if drv.find_elements(By.ID, "refused") else "accepted")
    drv.get(base + "/web/-tpl-/tarnil.htm?p1=newgroup&p2=evil.tpl")
    wait.until(lambda d: d.title == "Control console")
    shot("template_page")
    step("template_page", "empty" if drv.find_element(By.ID, "reply").text.strip() == "" else "acted")

    # The reader's listener serves none of the admin's folder.
    drv.get(reader + "/web/-tpl-/tarnil.htm?p1=newgroup&p2=evil.reader")
    wait.until(lambda d: "does not exist" in d.page_source)
    shot("reader_port")
    step("reader_port", "missing")

    # A browser without the sign-in. A navigation would wait on Chromium's sign-in prompt: the
    # public index page asks for the two answers without credentials and shows them as they came.
    drv.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    drv.get(base + "/")
    wait.until(lambda d: d.title == "zarvonews administration")
    answers = drv.execute_async_script("""
        var done = arguments[arguments.length - 1];
        var urls = ["/web/-tpl-/edit_file.htm?filename=zarvonews.ini",
                    "/cgi/admin.cgi?cmd=tarnil&p1=newgroup&p2=evil.stranger"];
        Promise.all(urls.map(u => fetch(u, {credentials: "omit"}).then(r => r.text().then(t => [r.status, t]))))
          .then(all => {
            document.body.innerHTML = all.map(a => "<div style='border:2px solid red;margin:8px'><b>" + a[0] +
                                                   "</b>" + a[1] + "</div>").join("");
            done(all);
          });""")
    shot("stranger")
    asked = len(answers) == 2 and all(
        a[0] == 401 and "-password" in a[1] and "g_home" not in a[1] and "Control console" not in a[1] for a in answers)
    step("stranger", "asked" if asked else "shown %r" % answers)
    zn_browser.sign_in(drv, user, password)

    # The administrator's own console form.
    drv.get(base + "/cgi/admin.cgi?cmd=tarnil")
    wait.until(lambda d: d.title == "Control console")
    for name, value in (("p1", "newgroup"), ("p2", "owner.console")):
        f = drv.find_element(By.ID, name)
        f.clear()
        f.send_keys(value)
    drv.find_element(By.ID, "send").click()
    wait.until(lambda d: "Created (owner.console)" in d.find_element(By.ID, "reply").text)
    shot("owner_console")
    step("owner_console", "ok")
finally:
    drv.quit()
    evil.shutdown()

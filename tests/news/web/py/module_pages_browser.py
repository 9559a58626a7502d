# Drives the login module pages in headless Chromium: chooses the scripted module, sets its
# settings, saves a user and looks it up again. Prints one "STEP <name> <result>" line per step;
# screenshots go to the shots folder.
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "system", "py"))
import zn_browser
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

base, user, password, shots, profile = sys.argv[1:6]
os.makedirs(shots, exist_ok=True)
drv = zn_browser.start(profile)
wait = zn_browser.wait(drv)
step = zn_browser.step


shot = zn_browser.shooter(drv, shots)


try:
    drv.set_page_load_timeout(60)
    zn_browser.sign_in(drv, user, password)

    drv.get(base + "/cgi/admin.cgi?cmd=n_module")
    wait.until(lambda d: d.title == "Login module")
    shot("n_module")
    Select(drv.find_element(By.ID, "module_name")).select_by_value("scripted")
    drv.find_element(By.ID, "configure").click()
    wait.until(lambda d: d.title == "Configure login module")
    shot("n_module_config")
    greeting = drv.find_element(By.NAME, "greeting")
    greeting.clear()
    greeting.send_keys("from the browser")
    drv.find_element(By.ID, "use").click()
    wait.until(lambda d: d.title == "Login module")
    shot("n_module_set")
    text = drv.find_element(By.ID, "notes").text
    step("module_set", "ok" if "Authentication module settings saved" in text else "failed " + text)

    drv.get(base + "/cgi/admin.cgi?cmd=n_users")
    wait.until(lambda d: d.title == "Users")
    drv.find_element(By.ID, "new").click()
    wait.until(lambda d: d.title == "Users" and d.find_elements(By.ID, "details_form"))
    drv.find_element(By.ID, "d_username").send_keys("dora")
    drv.find_element(By.ID, "password").send_keys("Pw-dora-1")
    drv.find_element(By.ID, "details_phone").send_keys("555 <1>")
    drv.find_element(By.ID, "save").click()
    wait.until(lambda d: d.title == "Users" and d.find_elements(By.ID, "delete"))
    shot("n_user_saved")
    drv.get(base + "/cgi/admin.cgi?cmd=n_user_lookup&username=dor")
    wait.until(lambda d: d.title == "Users")
    shot("n_user_search")
    found = [a.text for a in drv.find_elements(By.CSS_SELECTOR, "#search_results a")]
    step("user_search", "ok" if found == ["dora"] else "failed %r" % found)
finally:
    drv.quit()

# The README's first run in a throw-away home: scripts/serve starts the built server (arguments:
# the source folder, the build folder, the home folder), which makes its first-run ini and the
# group local.test; nntplib posts there and reads the post back, the web reader shows the group,
# a reader account is added as the README shows (its password never reaches the log), a second
# group is made with the README's control line, the administrator signs in to the status page with
# the password scripts/serve showed and finds its help pages, the error log holds nothing (until a
# stranger's wrong password), and the server stops in order. Meant for a network namespace of its own, where the
# server gets the ports a first run takes. Prints "first run OK" when every check held.
import base64
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import warnings

warnings.simplefilter("ignore")
import nntplib  # noqa: E402

source, build, home = sys.argv[1:4]
port = 119 if os.geteuid() == 0 else 1119
deadline = time.monotonic() + 240


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        stop()
        sys.exit(1)


def until(what, probe):
    while time.monotonic() < deadline:
        try:
            got = probe()
            if got:
                return got
        except (OSError, EOFError, nntplib.NNTPError):
            pass
        time.sleep(0.1)
    check(False, "timed out waiting for " + what)


server = None


def stop():
    if server and server.poll() is None:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(120)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def reader():
    return nntplib.NNTP("127.0.0.1", port, readermode=False, timeout=30)


def has_group(name):
    s = reader()
    try:
        return s.group(name)[0].startswith("211")
    finally:
        s.quit()


env = dict(os.environ, ZN_HOME=home)
out = open(os.path.join(os.path.dirname(home), "serve.out"), "wb")
server = subprocess.Popen([os.path.join(source, "scripts/serve"), build], env=env, stdout=out, stderr=subprocess.STDOUT)

try:
    # The new home's group is there without anything more to do.
    until("the group local.test", lambda: has_group("local.test"))
    ini = open(os.path.join(home, "zarvonews.ini")).read()
    domain = re.search(r'^vdomain name="([^"]*)"', ini, re.M).group(1)
    check("." in domain and domain != "localhost.com", ("a dotted domain of this machine", domain))

    s = reader()
    s.post([b"From: Newcomer <new@example.org>", b"Newsgroups: local.test", b"Subject: My first post", b"",
            b"Hello from nntplib.", b".. a dotted line"])
    _, count, first, last, _ = s.group("local.test")
    check(count == 1, ("one article in local.test", count))
    _, info = s.article(last)
    head = info.lines[:info.lines.index(b"")]
    body = info.lines[info.lines.index(b"") + 1:]
    check(body == [b"Hello from nntplib.", b".. a dotted line"], ("the body as posted", body))
    check(b"Subject: My first post" in head, ("the subject", head))
    mid = info.message_id
    check(mid.endswith("@" + domain + ">"), ("a message-id in the server's own domain", mid, domain))
    path = [h for h in head if h.startswith(b"Path: ")]
    check(path and path[0].startswith(b"Path: " + domain.encode() + b"!"), ("the Path starts with the domain", path))
    s.quit()

    # The web reader on its port: the start page for a newcomer, the group with the post, and the
    # pictures its pages use.
    def web(path):
        with urllib.request.urlopen("http://127.0.0.1:9080" + path, timeout=30) as answer:
            return answer.status, answer.headers, answer.read()

    status, headers, page = until("the web reader", lambda: web("/"))
    check(status == 200 and b"<h2>Welcome " in page, ("the reader's start page", status, page[:300]))
    check("lumbrin=" in (headers.get("Set-Cookie") or ""), ("an anonymous cookie", headers.get("Set-Cookie")))
    status, _, page = web("/lumbrin?cmd=list&group=local.test")
    check(status == 200 and b">My first post</a>" in page, ("the group page", page[-1500:]))
    for gif in ["lbrcross.gif", "lbrtick.gif"]:
        status, _, picture = web("/" + gif)
        check(status == 200 and picture == open(os.path.join(source, "data/www", gif), "rb").read(), ("the picture", gif))

    # A reader account as the README shows it: the bare name and the strong stored form.
    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", b"OpenSesame7", salt, 100000)
    stored = "$pbkdf2$100000$%s$%s" % (base64.b64encode(salt).decode(), base64.b64encode(digest).decode())
    with open(os.path.join(home, "users.dat"), "w") as f:
        f.write("bob:%s::::\n" % stored)
    s = reader()
    s.login("bob", "OpenSesame7", usenetrc=False)
    s.quit()
    # The password line reaches the log as one fixed text, whatever the client's letter case.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.recv(4096)
        c.sendall(b"AuthInfo User bob\r\n")
        c.recv(4096)
        c.sendall(b"AUTHINFO PASS OpenSesame7\r\n")
        check(c.recv(4096).startswith(b"281"), "a login with the command in capitals")
        c.sendall(b"QUIT\r\n")
    log_path = os.path.join(home, "news.log")
    until("the password lines in news.log",
          lambda: open(log_path, errors="replace").read().count("nntp: In: authinfo pass ******\n") >= 2)
    check("OpenSesame7" not in open(log_path, errors="replace").read(), "the password in news.log")
    for wrong in ["opensesame7", "OPENSESAME7", "OpenSesame"]:
        s = reader()
        try:
            s.login("bob", wrong, usenetrc=False)
            check(False, ("a wrong password logged in", wrong))
        except nntplib.NNTPError:
            pass
        s.quit()

    # More groups: the control line with the key the server wrote.
    key = open(os.path.join(home, "tarnil.key")).readline().strip()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(("TARNIL %s newgroup local.more y My own group\r\nQUIT\r\n" % key).encode())
        reply = b""
        while True:
            got = c.recv(4096)
            if not got:
                break
            reply += got
    check(b"Created (local.more)" in reply, ("newgroup", reply))
    check(has_group("local.more"), "local.more is there")

    # The web administration: the account scripts/serve printed, stored in the strong form, opens
    # the status page; a stranger gets the sign-in refusal; the help pages the admin pages link to
    # are there.
    admin = open(os.path.join(home, "admin.dat")).read()
    check(re.fullmatch(r"admin:\$pbkdf2\$100000\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+\n", admin), ("admin.dat", admin))
    said = open(os.path.join(os.path.dirname(home), "serve.out"), errors="replace").read()
    shown = re.search(r"user admin, password (\S+) \(shown only this once\)", said)
    check(shown, ("the password scripts/serve shows", said))

    def admin_page(path, user=None, password=None):
        request = urllib.request.Request("http://127.0.0.1:8119" + path)
        if user:
            token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read()

    status, page = admin_page("/cgi/admin.cgi?cmd=status", "admin", shown.group(1))
    check(status == 200 and b"ZarvoNews Version" in page, ("the status page", status, page[:500]))
    status, page = admin_page("/help/status.htm")
    check(status == 200 and page == open(os.path.join(source, "data/help/status.htm"), "rb").read(),
          ("the status page's help", status, page[:300]))
    status, page = admin_page("/help/global.htm")
    check(status == 200 and b'name="g_home"' in page.lower(), ("the settings help", status, page[:300]))

    # A first start logs no lines that read as faults of this system.
    log = open(log_path, errors="replace").read()
    for misleading in ["built on Apr 16 2008"]:
        check(misleading not in log, ("news.log", misleading))

    # A clean first start and all of the above leave no error line (the stop logs its steps).
    err_path = os.path.join(home, "news.err")
    errors = open(err_path, errors="replace").read() if os.path.exists(err_path) else ""
    check(errors.strip() == "", ("nothing in news.err after a clean first start", errors[:3000]))
    # A wrong password is refused (and logged as the error it is).
    status, page = admin_page("/cgi/admin.cgi?cmd=status", "admin", "wrong")
    check(status == 401 and b"ZarvoNews Version" not in page, ("a wrong password", status, page[:300]))
finally:
    stop()

check(server.returncode == 0, ("an orderly stop", server.returncode))
check(os.path.exists(os.path.join(home, "stopped.ok")), "stopped.ok")
print("first run OK")

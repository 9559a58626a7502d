#!/usr/bin/env python3
"""Walks the reader-test home's server the way a reader program does, through Python's nntplib:
refused before login, AUTHINFO with a wrong and then the right password, LIST, GROUP, OVER,
XOVER, ARTICLE, HEAD and BODY by number and by message-id, and a POST that is then read back.

Usage: walk_nntplib.py PORT plain|tls USER PASSWORD A B C [CERT]: A, B and C are the numbers of
the three articles of fix.read; with tls the walk runs over NNTP_SSL, trusting the server's
certificate file CERT. Prints "nntplib walk OK" when every check held, else the first failure.
"""
import ssl
import sys
import time
import warnings

warnings.simplefilter("ignore")
import nntplib  # noqa: E402

port, mode, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
a, b, c = (int(x) for x in sys.argv[5:8])
cert = sys.argv[8] if len(sys.argv) > 8 else None


def check(cond, what):
    if not cond:
        print("FAILED (%s):" % mode, what)
        sys.exit(1)


def connect():
    if mode == "tls":
        # The server makes its throw-away certificate for the first handshake: the one it offers
        # must be the one in its file, which is then the only one trusted.
        offered = ssl.get_server_certificate(("127.0.0.1", port))
        with open(cert) as f:
            check(ssl.PEM_cert_to_DER_cert(offered) == ssl.PEM_cert_to_DER_cert(f.read()), "the offered certificate")
        ctx = ssl.create_default_context(cafile=cert)
        # The throw-away certificate names the server's host, not the loopback address.
        ctx.check_hostname = False
        ctx.verify_flags &= ~getattr(ssl, "VERIFY_X509_STRICT", 0)
        return nntplib.NNTP_SSL("127.0.0.1", port, ssl_context=ctx, readermode=True, timeout=30)
    return nntplib.NNTP("127.0.0.1", port, readermode=True, timeout=30)


def body_of(lines):
    return lines[lines.index(b"") + 1:]


s = connect()
if mode == "tls":
    check(isinstance(s.sock, ssl.SSLSocket) and s.sock.version() is not None, ("not over TLS", s.sock))

try:
    s.group("fix.read")
    check(False, "a group read before login")
except nntplib.NNTPTemporaryError as e:
    check(str(e).startswith("480"), ("before login", str(e)))
try:
    s.login(user, password + "x")
    check(False, "a wrong password accepted")
except nntplib.NNTPTemporaryError as e:
    check(str(e).startswith("452"), ("wrong password", str(e)))
s.login(user, password)

_, groups = s.list()
names = sorted(g.group for g in groups)
check("fix.read" in names and "fix.secret" not in names, ("list", names))

resp, count, first, last, name = s.group("fix.read")
check((count, first, last, name) == (3, a, c, "fix.read"), ("group", resp))

subjects = {a: "First fixture article", b: "No final line end", c: "Crossposted article"}
mids = {a: "<one@fix.test>", b: "<two@fix.test>", c: "<three@fix.test>"}
_, over = s.over((first, last))
check([n for n, _ in over] == [a, b, c], ("over numbers", over))
for n, fields in over:
    check(fields["subject"] == subjects[n] and fields["message-id"] == mids[n], ("over", n, fields))
_, xover = s.xover(first, last)
check([(n, f["subject"]) for n, f in xover] == [(n, subjects[n]) for n in (a, b, c)], ("xover", xover))

bodies = {a: [b"Hello from the first article.", b".a line that starts with a dot", b"last line"],
          b: [b"first line", b"this body has no final line end"],
          c: [b"In two groups at once."]}
for n in (a, b, c):
    for key in (n, mids[n]):
        _, info = s.article(key)
        check(info.number == n and info.message_id == mids[n], ("article", key, info.number, info.message_id))
        check(("Subject: " + subjects[n]).encode() in info.lines, ("article head", key, info.lines))
        check(body_of(info.lines) == bodies[n], ("article body", key, info.lines))
        _, info = s.head(key)
        check(("Message-ID: " + mids[n]).encode() in info.lines and b"" not in info.lines, ("head", key, info.lines))
        _, info = s.body(key)
        check(info.lines == bodies[n], ("body", key, info.lines))

subject = "Walked by nntplib over " + mode
posted = [b"From: Walker <walker@fixture.test>", b"Newsgroups: fix.read", ("Subject: " + subject).encode(), b"",
          b"First line of the post.", b".a dotted line", b"", b"after an empty line"]
resp = s.post(posted)
check(resp.startswith("240"), ("post", resp))

# The post is stored in its own time: look for it until a deadline.
found = None
deadline = time.monotonic() + 30
while found is None and time.monotonic() < deadline:
    _, count, first, last, _ = s.group("fix.read")
    _, over = s.over((first, last))
    found = next((n for n, f in over if f["subject"] == subject), None)
    if found is None:
        time.sleep(0.05)
check(found is not None, "the post never showed in the overview")
_, info = s.article(found)
check(body_of(info.lines) == posted[4:], ("posted body", info.lines))
check(b"Newsgroups: fix.read" in info.lines, ("posted head", info.lines))
check(("X-Authenticated-User: " + user).encode() in info.lines, ("posted by the login", info.lines))
_, info = s.body(info.message_id)
check(info.lines == posted[4:], ("posted body by id", info.lines))

s.quit()
print("nntplib walk OK")

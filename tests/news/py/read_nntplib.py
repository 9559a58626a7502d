# Reads the reader-test home through Python's nntplib: stat and xhdr by message-id before any
# group, group, article, head and body by number and by message-id, stat, next and last, and two
# refusals. Arguments: port and the numbers of
# the three articles of fix.read, and "proxied" when read through the reader proxy. Prints
# "nntplib OK" when every check held.
import sys
import warnings

warnings.simplefilter("ignore")
import nntplib  # noqa: E402

port, a, b, c = (int(x) for x in sys.argv[1:5])
# Through the reader proxy the upstream does not list the unreadable group, so it is unknown.
proxied = sys.argv[5:] == ["proxied"]


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def body_of(lines):
    return lines[lines.index(b"") + 1:]


# A fresh connection asks by message-id before it selects any group (the reader proxy has no
# articles of its own to answer from).
if not proxied:
    s = nntplib.NNTP("127.0.0.1", port, readermode=False, timeout=30)
    resp, num, mid = s.stat("<two@fix.test>")
    check((num, mid) == (b, "<two@fix.test>"), ("stat by id on a fresh connection", resp))
    resp, lines = s.xhdr("subject", "<two@fix.test>")
    check(lines == [(str(b), "No final line end")], ("xhdr by id on a fresh connection", resp, lines))
    s.quit()

s = nntplib.NNTP("127.0.0.1", port, readermode=False, timeout=30)
resp, count, first, last, name = s.group("fix.read")
check((count, first, last, name) == (3, a, c, "fix.read"), ("group", resp))

resp, info = s.article(a)
check(info.number == a and info.message_id == "<one@fix.test>", ("article", resp))
check(b"Subject: First fixture article" in info.lines, ("article head", info.lines))
check(body_of(info.lines) == [b"Hello from the first article.", b".a line that starts with a dot", b"last line"],
      ("article body", info.lines))

resp, info = s.article("<three@fix.test>")
check(info.message_id == "<three@fix.test>", ("article by id", resp))
check(body_of(info.lines) == [b"In two groups at once."], ("crosspost body", info.lines))

resp, info = s.head("<two@fix.test>")
check(info.number == b and b"Subject: No final line end" in info.lines and b"" not in info.lines,
      ("head by id", info.lines))
resp, info = s.body("<two@fix.test>")
check(info.lines == [b"first line", b"this body has no final line end"], ("body by id", info.lines))
resp, info = s.body(a)
check(info.lines[1] == b".a line that starts with a dot", ("body by number", info.lines))

resp, num, mid = s.stat()
check((num, mid) == (a, "<one@fix.test>"), ("stat", resp))
resp, num, mid = s.next()
check((num, mid) == (b, "<two@fix.test>"), ("next", resp))
resp, num, mid = s.next()
check((num, mid) == (c, "<three@fix.test>"), ("next again", resp))
resp, num, mid = s.last()
check((num, mid) == (b, "<two@fix.test>"), ("last", resp))
resp, num, mid = s.stat("<three@fix.test>")
check(mid == "<three@fix.test>", ("stat by id", resp))
resp, num, mid = s.stat()
check(num == b, ("stat by id keeps the current article", resp))

try:
    s.article("<secret@fix.test>")
    check(False, "an unreadable article by id")
except nntplib.NNTPTemporaryError as e:
    check(str(e).startswith("430"), ("unreadable by id", str(e)))
try:
    s.group("fix.secret")
    check(False, "an unreadable group")
except nntplib.NNTPTemporaryError as e:
    check(str(e).startswith("480") or (proxied and str(e).startswith("411")), ("unreadable group", str(e)))

s.quit()
print("nntplib OK")

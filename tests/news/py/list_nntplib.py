#!/usr/bin/env python3
"""Reads the fixture home's server through Python's nntplib and checks what it parses.

Usage: list_nntplib.py PORT 'mid|subject|from|number;...' GROUPS IDS: the articles of fix.read
with their numbers there, the groups the reader may read and the ids NEWNEWS is to give (comma
lists). Prints "nntplib: all checks passed" and exits 0, or the failures and 1.
"""
import datetime
import nntplib
import sys

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def main():
    port = int(sys.argv[1])
    arts = []
    for item in sys.argv[2].split(";"):
        if item:
            mid, subject, sender, number = item.split("|")
            arts.append({"mid": mid, "subject": subject, "from": sender, "number": int(number)})
    readable = sorted(sys.argv[3].split(","))
    new_ids = sorted(sys.argv[4].split(","))
    s = nntplib.NNTP("127.0.0.1", port, readermode=True, timeout=60)

    _, groups = s.list()
    names = sorted(g.group for g in groups)
    check("list", names, readable)
    _, groups = s.list("fix.r*")
    check("list pattern", [g.group for g in groups], ["fix.read"])
    check("description", s.description("fix.read"), "The group fix.read")
    _, descriptions = s.descriptions("fix.*")
    check("descriptions", sorted(descriptions), readable)
    since = datetime.datetime(1999, 1, 1)
    _, new = s.newgroups(since)
    check("newgroups", sorted(g.group for g in new), readable)
    _, ids = s.newnews("fix.*", since)
    check("newnews", sorted(ids), new_ids)

    _, count, first, last, _ = s.group("fix.read")
    check("group range", (first, last), (arts[0]["number"], arts[-1]["number"]))
    _, overviews = s.over((first, last))
    check("over numbers", [n for n, _ in overviews], [a["number"] for a in arts])
    for (number, over), a in zip(overviews, arts):
        check("over subject %d" % number, over.get("subject"), a["subject"])
        check("over from %d" % number, over.get("from"), a["from"])
        check("over message-id %d" % number, over.get("message-id"), a["mid"])
        check("over xref %d" % number, "fix.read:%d" % number in over.get("xref", ""), True)
        check("over bytes %d" % number, int(over.get(":bytes", "0")) > 0, True)
    _, overviews = s.over((first, None))
    check("over open range", [n for n, _ in overviews], [a["number"] for a in arts])
    _, headers = s.xhdr("subject", "%d-%d" % (first, last))
    check("xhdr", headers, [(str(a["number"]), a["subject"]) for a in arts])
    _, headers = s.xhdr("from", arts[1]["mid"])
    check("xhdr by id", headers, [(str(arts[1]["number"]), arts[1]["from"])])
    s.quit()


main()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("nntplib: all checks passed")

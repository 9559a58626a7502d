#!/usr/bin/env python3
"""Looks groups up on a server through Python's nntplib and prints what it parsed.

Usage: group_nntplib.py PORT QUERY...: each QUERY is "group:NAME" (prints "group NAME COUNT
FIRST LAST" or "group NAME missing CODE"), "title:NAME" (prints "title NAME TEXT" from LIST
NEWSGROUPS) or "subjects:NAME" (prints "subject NAME NUMBER TEXT" per overview line and
"messageid NAME NUMBER ID"). Exits 0 once every query was asked.
"""
import nntplib
import sys


def main():
    s = nntplib.NNTP("127.0.0.1", int(sys.argv[1]), readermode=True, timeout=60)
    for query in sys.argv[2:]:
        kind, name = query.split(":", 1)
        if kind == "group":
            try:
                _, count, first, last, got = s.group(name)
                print("group %s %d %d %d" % (got, count, first, last))
            except nntplib.NNTPTemporaryError as e:
                print("group %s missing %s" % (name, str(e)[:3]))
        elif kind == "title":
            print("title %s %s" % (name, s.description(name)))
        elif kind == "subjects":
            _, count, first, last, _ = s.group(name)
            if count:
                _, overviews = s.over((first, last))
                for number, over in overviews:
                    print("subject %s %d %s" % (name, number, over["subject"]))
                    print("messageid %s %d %s" % (name, number, over["message-id"]))
    s.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())

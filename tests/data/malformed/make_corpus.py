#!/usr/bin/env python3
"""Writes the malformed-article corpus: one file per case, the article exactly as it travels on
the wire (dot-stuffed, without the terminating "." line). "@ID@" stands for a four-letter tag
that the test puts in per transfer mode, so each mode offers its own message-ids.
Run it from this folder; the files are kept in the tree, this only remakes them."""

HEAD = [b"Path: peer.example!not-for-mail", b"From: Ann Feeder <ann@peer.example>",
        b"Newsgroups: mal.test", b"Subject: corpus case", b"Date: Tue, 15 Dec 2026 01:00:00 +0000"]
SIZE_LIMIT = 16384  # the g_msg_max of the test server


def art(name, head=None, body=b"A plain body line.\r\n", mid=None, drop=(), extra=()):
    lines = list(head if head is not None else HEAD)
    lines = [l for l in lines if l.split(b":")[0] not in drop]
    if mid is not False:
        lines.append(b"Message-ID: " + (mid or b"<@ID@." + name.encode() + b"@mal.test>"))
    lines += list(extra)
    return b"".join(l + b"\r\n" for l in lines) + b"\r\n" + body


def sized(name, total):
    base = art(name, body=b"")
    line = b"x" * 70 + b"\r\n"
    body = b""
    while len(base) + len(body) + len(line) <= total:
        body += line
    rest = total - len(base) - len(body)
    body += b"y" * (rest - 2) + b"\r\n"
    out = base + body
    assert len(out) == total, (name, len(out))
    return out


def many_groups():
    # 300 groups. The group lookup reads a 999-byte copy of the value: it is made to end inside
    # "mal.cutting", whose first part "mal.cut" is a group that the article does not name.
    cut = 999 - len(b"mal.cut")
    text, i = b"", 1
    while len(text) + len(b"mal.many.%03d," % i) <= cut:
        text += b"mal.many.%03d," % i
        i += 1
    text += b"," * (cut - len(text))  # empty names between commas are skipped
    text += b"mal.cutting" + b"".join(b",mal.many.%03d" % j for j in range(i, 301))
    return art("many-groups", head=[l for l in HEAD if not l.startswith(b"Newsgroups")] + [b"Newsgroups: " + text])


folded = [b"Path: peer.example!not-for-mail", b"From: Ann Feeder\r\n <ann@peer.example>",
          b"Newsgroups: mal.test,\r\n\tmal.many.001", b"Subject: a subject\r\n\tfolded over two lines",
          b"Date: Tue, 15 Dec 2026 01:00:00 +0000"]

CASES = {
    "plain": art("plain"),
    "no-from": art("no-from", drop=(b"From",)),
    "no-newsgroups": art("no-newsgroups", drop=(b"Newsgroups",)),
    "no-message-id": art("no-message-id", mid=False),
    "no-path": art("no-path", drop=(b"Path",)),
    "no-subject-no-date": art("no-subject-no-date", drop=(b"Subject", b"Date")),
    "dup-subject": art("dup-subject", extra=(b"Subject: the second subject",)),
    "dup-message-id": art("dup-message-id", extra=(b"Message-ID: <@ID@.dup-message-id.second@mal.test>",)),
    "dup-newsgroups": art("dup-newsgroups", extra=(b"Newsgroups: mal.many.002",)),
    "mid-no-brackets": art("mid-no-brackets", mid=b"@ID@.mid-no-brackets@mal.test"),
    "mid-250": art("mid-250", mid=b"<@ID@." + b"m" * (250 - 2 - 5 - 9) + b"@mal.test>"),
    "mid-251": art("mid-251", mid=b"<@ID@." + b"m" * (251 - 2 - 5 - 9) + b"@mal.test>"),
    "mid-blank": art("mid-blank", mid=b"<@ID@.mid blank@mal.test>"),
    "mid-eight-bit": art("mid-eight-bit", mid=b"<@ID@.mid-\xe9ight-bit@mal.test>"),
    "mid-inner-bracket": art("mid-inner-bracket", mid=b"<@ID@>.mid-inner-bracket@mal.test>"),
    "long-header-1200": art("long-header-1200", extra=(b"X-Long: " + b"h" * (1200 - 8),)),
    "long-header-4000": art("long-header-4000", extra=(b"X-Long: " + b"w " * ((4000 - 8) // 2),)),
    "long-subject-1500": art("long-subject-1500", head=[l for l in HEAD if not l.startswith(b"Subject")] +
                             [b"Subject: " + b"s" * (1500 - 9)]),
    "folded-headers": art("folded-headers", head=folded),
    "fold-first-line": art("fold-first-line", head=[b" a continuation with nothing before it"] + HEAD),
    "header-junk": art("header-junk", extra=(b"a line without a colon", b"X-Empty:", b"X-Blank: ", b":no name")),
    "eight-bit-header": art("eight-bit-header", head=HEAD[:3] + [b"Subject: caf\xe9 cr\xe8me br\xfbl\xe9e",
                                                                  b"Organization: Gr\xc3\xbc\xc3\x9fe aus K\xc3\xb6ln"] + HEAD[4:]),
    "bad-utf8-header": art("bad-utf8-header", head=HEAD[:3] + [b"Subject: bad \x80\xbf \xc0\xaf \xed\xa0\x80 \xff\xfe end",
                                                                b"X-Bad: \xf8\x88\x80\x80\x80 \xc3"] + HEAD[4:]),
    "nul-header": art("nul-header", extra=(b"X-Nul: before\x00after",)),
    "nul-body": art("nul-body", body=b"nul \x00 inside\r\n\x00\r\nend\x00\r\n"),
    "bare-lf-body": art("bare-lf-body", body=b"one\ntwo\n.three\nfour\r\n"),
    "bare-lf-header": art("bare-lf-header").replace(b"\r\n", b"\n")[:-1] + b"\r\n",
    "bare-cr-blank-line": art("bare-cr-blank-line").replace(b"\r\n\r\n", b"\r\n\r", 1),
    "bare-cr": art("bare-cr", extra=(b"X-Cr: left\rright",), body=b"one\rtwo\r\n\r\r\nend\r\n"),
    "lone-dot": art("lone-dot", body=b"before\r\n..\r\nafter\r\n"),
    "double-dot": art("double-dot", body=b"...\r\n..\r\n....more\r\n"),
    "empty-body": art("empty-body", body=b""),
    "no-blank-line": art("no-blank-line")[: -len(b"\r\nA plain body line.\r\n")],
    "no-final-crlf": art("no-final-crlf", body=b"first line\r\nno final line end"),
    "empty-article": b"",
    "many-groups": many_groups(),
    "control-cancel": art("control-cancel", extra=(b"Control: cancel <@ID@.plain@mal.test>",)),
    "control-newgroup": art("control-newgroup", extra=(b"Control: newgroup mal.created",)),
    "control-rmgroup": art("control-rmgroup", extra=(b"Control: rmgroup mal.many.300",)),
    "control-checkgroups": art("control-checkgroups", extra=(b"Control: checkgroups",),
                               body=b"mal.test\tThe test group\r\nmal.many.001\tOne of many\r\n"),
    "long-body-line": art("long-body-line", body=b"z" * 12000 + b"\r\n"),
    # The second Newsgroups text sits past the first 1000 bytes of a header line.
    "post-rights-long-line": art("post-rights-long-line", head=HEAD[:2] + [b"Newsgroups: fix.secret"] + HEAD[3:],
                                 extra=(b"X-Long: " + b"p" * (1000 - 8) + b"Newsgroups: fix.read",)),
    "size-under": sized("size-under", SIZE_LIMIT - 1),
    "size-limit": sized("size-limit", SIZE_LIMIT),
    "size-over": sized("size-over", SIZE_LIMIT + 1),
}

if __name__ == "__main__":
    for name, data in CASES.items():
        with open(name + ".art", "wb") as f:
            f.write(data)

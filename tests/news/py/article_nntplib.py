# Fetches articles by message-id through Python's nntplib and writes what it decoded: for the
# n-th id, "n.head" and "n.body" in the output folder, each line ended by LF (the body's lines
# with their dot-stuffing undone). Arguments: port, output folder, message-ids. Prints
# "nntplib OK" once every article was fetched.
import os
import sys
import warnings

warnings.simplefilter("ignore")
import nntplib  # noqa: E402

port, out = int(sys.argv[1]), sys.argv[2]
s = nntplib.NNTP("127.0.0.1", port, readermode=False, timeout=30)
for n, mid in enumerate(sys.argv[3:]):
    resp, info = s.article(mid)
    blank = info.lines.index(b"")
    for part, lines in (("head", info.lines[:blank]), ("body", info.lines[blank + 1:])):
        with open(os.path.join(out, "%d.%s" % (n, part)), "wb") as f:
            f.write(b"".join(line + b"\n" for line in lines))
s.quit()
print("nntplib OK")

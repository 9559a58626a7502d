#!/usr/bin/python3
# Writes 200,000 bytes, more than a pipe holds, before it reads its input; then tells how much
# input it read.
import os
import sys

out = sys.stdout.buffer
out.write(b"Content-type: text/plain\r\n\r\n" + b"e" * 200000)
out.flush()
want = int(os.environ.get("CONTENT_LENGTH", "0"))
got = 0
while got < want:
    piece = sys.stdin.buffer.read(want - got)
    if not piece:
        break
    got += len(piece)
out.write(b"\nread %d\n" % got)

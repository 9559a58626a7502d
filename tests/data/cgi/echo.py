#!/usr/bin/python3
# Echoes the request body: CONTENT_LENGTH bytes of its input.
import os
import sys

want = int(os.environ.get("CONTENT_LENGTH", "0"))
body = b""
while len(body) < want:
    piece = sys.stdin.buffer.read(want - len(body))
    if not piece:
        break
    body += piece
sys.stdout.buffer.write(b"Content-type: application/octet-stream\r\n\r\n" + body)

#!/usr/bin/python3
# Reads its input to the end before it answers with the number of bytes it got.
import sys

got = sys.stdin.buffer.read()
sys.stdout.buffer.write(b"Content-type: text/plain\r\n\r\nread %d\n" % len(got))

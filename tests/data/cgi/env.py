#!/usr/bin/python3
# Answers with its environment, one "NAME=value" line each, in the order it was given.
import sys

out = sys.stdout.buffer
out.write(b"Content-type: text/plain\r\n\r\n")
with open("/proc/self/environ", "rb") as f:
    for entry in f.read().split(b"\0"):
        if entry:
            out.write(entry + b"\n")

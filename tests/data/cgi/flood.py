#!/usr/bin/python3
# Writes without end; its process id goes to flood.pid beside it.
import os
import sys

with open("flood.pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename("flood.pid.tmp", "flood.pid")
sys.stdout.buffer.write(b"Content-type: text/plain\r\n\r\n")
piece = b"x" * 1048576
while True:
    sys.stdout.buffer.write(piece)

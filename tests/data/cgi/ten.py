#!/usr/bin/python3
# Two header lines of its own (one ended by a bare LF), the empty line and ten bytes.
import sys

sys.stdout.buffer.write(b"X-Ours: first\r\nContent-Type: text/x-ten\n\r\n0123456789")

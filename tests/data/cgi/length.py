#!/usr/bin/python3
# Names a length of its own (a wrong one) and no content type.
import sys

sys.stdout.buffer.write(b"Content-Length: 99\r\n\r\nabc")

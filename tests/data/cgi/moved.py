#!/usr/bin/python3
# Only a Location header and the empty line.
import sys

sys.stdout.buffer.write(b"Location: http://news.example/next?a=1&b=<x>\r\n\r\n")

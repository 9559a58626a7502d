#!/usr/bin/python3
# Answers, closes its output and then stays: its process id goes to linger.pid beside it.
import os
import sys
import signal

sys.stdout.buffer.write(b"Content-type: text/plain\r\n\r\nanswered\n")
sys.stdout.flush()
os.close(1)
with open("linger.pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename("linger.pid.tmp", "linger.pid")
# Waits for the signal that ends it.
while True:
    signal.pause()

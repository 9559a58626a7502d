#!/usr/bin/python3
# Never writes and never ends; its process id goes to silent.pid beside it.
import os
import signal

with open("silent.pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename("silent.pid.tmp", "silent.pid")
# Waits for the signal that ends it.
while True:
    signal.pause()

#!/usr/bin/python3
# Never writes and never ends; its process id goes to silent.pid beside it.
import os
import time

with open("silent.pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename("silent.pid.tmp", "silent.pid")
while True:
    time.sleep(1)

#!/usr/bin/python3
# Ends without writing anything.

#!/usr/bin/env python3
"""Drops the pages of every file under the given directories from the page
cache (they must have been written back first: sync). The benchmarks use it
on the histories and repositories of earlier runs, so that each run starts
with the same free memory."""
import os
import sys

for top in sys.argv[1:]:
    for dirpath, _, names in os.walk(top):
        for name in names:
            try:
                fd = os.open(os.path.join(dirpath, name), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)

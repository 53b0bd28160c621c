#!/usr/bin/env python3
"""Edits a large text file as a person would: a few lines inserted in its
middle, at places that depend only on the round number (so every tool sees
the same versions).

    bench/edit.py FILE ROUND
"""
import random
import sys

path, round_no = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
rng = random.Random(1000 + round_no)
for n in range(3):
    at = rng.randrange(len(data) // 4, 3 * len(data) // 4)
    at = data.find(b"\n", at) + 1 or at
    line = f"Edit {round_no}.{n}: {rng.getrandbits(64):016x} inserted here.\n".encode()
    data = data[:at] + line * rng.randrange(1, 4) + data[at:]
open(path, "wb").write(data)

#!/usr/bin/env python3
"""Runs commands in interleaved rounds, each run a new process, and records
per run the elapsed time, the CPU time (user + system) and the peak memory
(max RSS) to the microsecond, as the kernel accounts them for the process.

    bench/rounds.py ROUNDS OUT-PREFIX LABEL CMD... [-- LABEL CMD...]...

Appends "milliseconds maxrss_kb cpu_ms" for every run of LABEL to
OUT-PREFIX + LABEL. Each round runs every command once, in the order given,
so that a change in the machine's speed reaches all of them alike. Standard
output and error go to /dev/null; a failing run ends everything with its
command and exit status.
"""
import os
import sys
import time


def main(argv):
    rounds, prefix = int(argv[1]), argv[2]
    groups, current = [], []
    for arg in argv[3:]:
        if arg == "--":
            groups.append(current)
            current = []
        else:
            current.append(arg)
    groups.append(current)
    commands = [(g[0], g[1:]) for g in groups if len(g) > 1]
    devnull = os.open(os.devnull, os.O_WRONLY)
    results = {label: [] for label, _ in commands}
    for _ in range(rounds):
        for label, cmd in commands:
            start = time.perf_counter_ns()
            pid = os.posix_spawnp(cmd[0], cmd, os.environ,
                                  file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                                (os.POSIX_SPAWN_DUP2, devnull, 2)])
            _, status, usage = os.wait4(pid, 0)
            elapsed = time.perf_counter_ns() - start
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(cmd)}")
            cpu = (usage.ru_utime + usage.ru_stime) * 1000
            results[label].append(f"{elapsed / 1e6:.3f} {usage.ru_maxrss} {cpu:.3f}\n")
    for label, lines in results.items():
        with open(prefix + label, "a") as out:
            out.writelines(lines)


if __name__ == "__main__":
    main(sys.argv)

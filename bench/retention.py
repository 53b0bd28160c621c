#!/usr/bin/env python3
"""Space freed by retention on a realistic history. By hand only.

  bench/retention.py [WORKDIR] [VERSIONS]   (default /tmp/zorvane-bench, 500)
  FOCUS=1 bench/retention.py …              edits on a working set of documents

Builds the "docs" corpus (bench/corpus.py), registers it, and takes VERSIONS
automatic-style snapshots, each after a few edits a writer makes in a day's
work: two or three documents rewritten in part, now and then a new document,
a deletion or a rename, and about once in a hundred versions a large binary
replaced. The versions' creation times are then spread over a simulated year
the way automatic snapshots fall: on about 200 working days, in bursts during
working hours. Then, with the default rules (24 hours, 30 days, 52 weeks):
the storage figures, a dry run, the pruning itself (timed) and the figures
after it, and `zorvane-cli verify`.
"""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLI = os.path.join(ROOT, "build", "zorvane-cli")


def cli(*args, env):
    out = subprocess.run([CLI, *args], env=env, check=True, capture_output=True, text=True)
    return out.stdout


def call(command, env, **args):
    return json.loads(cli("call", command, json.dumps(args), env=env))


def mb(n):
    return f"{n / (1 << 20):.1f} MiB"


def main():
    work = sys.argv[1] if len(sys.argv) > 1 else "/tmp/zorvane-bench"
    versions = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    corpus = os.path.join(work, "docs")
    if not os.path.isdir(corpus):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "corpus.py"), "docs", corpus],
                       check=True)
    data = os.path.join(work, "retention")
    env = {"PATH": os.environ["PATH"], "HOME": work, "XDG_DATA_HOME": os.path.join(work, "xdg-retention"),
           "LANG": "C.UTF-8", "TZ": "Europe/Berlin"}
    # RESUME=1 goes on with a history an interrupted run left behind.
    resume = os.environ.get("RESUME") == "1" and os.path.isdir(os.path.join(data, ".zorvane"))
    if resume:
        repo = call("list_repos", env)[0]["id"]
    else:
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(corpus, data)
        shutil.rmtree(env["XDG_DATA_HOME"], ignore_errors=True)
        repo = call("add_repo", env, path=data, name="docs", autoSnapshot=False, extraGlobs=[])["id"]
    done_before = len(call("list_versions", env, repoId=repo, filePath=None)) - 1

    rng = random.Random(25)
    docs = sorted(os.path.join(d, f) for d, _, fs in os.walk(data) if ".zorvane" not in d
                  for f in fs if f.endswith((".md", ".txt")))
    binaries = sorted(os.path.join(data, "media", f) for f in os.listdir(os.path.join(data, "media")))
    words = "version history folder snapshot restore chapter draft review note figure table".split()
    started = time.time()
    # FOCUS=1: a writer works on a few documents at a time (twenty, a new
    # set every fifty versions) and touches the rest only now and then.
    focus = os.environ.get("FOCUS") == "1"
    working = []
    for v in range(done_before, versions):
        if focus and v % 50 == 0:
            working = rng.sample(docs, 20)
        for _ in range(rng.randint(2, 3)):
            in_set = [d for d in working if os.path.exists(d)]
            path = rng.choice(in_set) if in_set and rng.random() < 0.85 else rng.choice(docs)
            with open(path, "rb") as f:
                body = f.read()
            at = rng.randrange(0, max(1, len(body) - 2000))
            edit = (" ".join(rng.choice(words) for _ in range(rng.randint(30, 300))) + "\n").encode()
            with open(path, "wb") as f:
                f.write(body[:at] + edit + body[at + rng.randint(0, 1500):])
        roll = rng.random()
        if roll < 0.05:
            path = os.path.join(data, "新建", f"note{v}.md")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(" ".join(rng.choice(words) for _ in range(rng.randint(200, 4000))))
            docs.append(path)
        elif roll < 0.08 and len(docs) > 100:
            path = docs.pop(rng.randrange(len(docs)))
            os.remove(path)
        elif roll < 0.11:
            i = rng.randrange(len(docs))
            stem, ext = os.path.splitext(docs[i])
            new = stem + "-改名" + ext
            os.rename(docs[i], new)
            docs[i] = new
        if rng.random() < 0.01:
            path = rng.choice(binaries)
            size = os.path.getsize(path)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size // 2) + b"x" * (size - size // 2))
        r = call("take_snapshot", env, repoId=repo, message="", includeLarge=True)
        if not r["created"]:
            print("no version at", v, r["reason"], file=sys.stderr)
        if v % 50 == 49:
            print(f"  {v + 1} versions, {time.time() - started:.0f} s", file=sys.stderr)

    # A year of automatic snapshots: bursts on working days, newest now.
    db = sqlite3.connect(os.path.join(data, ".zorvane", "metadata.db"))
    seqs = [s for (s,) in db.execute("SELECT seq FROM versions ORDER BY seq")]
    now = int(time.time())
    days = sorted(rng.sample(range(1, 366), 200), reverse=True)
    times = []
    for k, _ in enumerate(seqs[1:]):
        day = days[min(len(days) - 1, k * len(days) // len(seqs))]
        times.append(now - day * 86400 + rng.randint(8 * 3600, 18 * 3600) - 12 * 3600)
    times.sort()
    stamps = [now - 366 * 86400] + times
    stamps[-1] = now - 600
    for seq, at in zip(seqs, stamps):
        db.execute("UPDATE versions SET created_at=? WHERE seq=?", (at, seq))
    db.commit()
    db.close()

    before = call("storage_stats", env)["repos"][0]
    dry = call("prune_versions", env, repoId=repo, dryRun=True)
    t = time.time()
    done = call("prune_versions", env, repoId=repo, dryRun=False)
    took = time.time() - t
    after = call("storage_stats", env)["repos"][0]
    verified = subprocess.run([CLI, "verify", repo], env=env, capture_output=True, text=True)
    print(f"history: {before['versionCount']} versions over a year, {before['fileCount']} files")
    print(f"before:  {before['objectCount']} objects, {mb(before['physicalBytes'])} on disk, "
          f"logical {mb(before['logicalBytes'])}")
    print(f"dry run: {len(dry['removed'])} versions to remove, {dry['kept']} kept, "
          f"frees {mb(dry['freedBytes'])}")
    print(f"pruned:  {len(done['removed'])} removed, {done['kept']} kept, "
          f"freed {mb(done['freedBytes'])} in {took:.2f} s")
    print(f"after:   {after['objectCount']} objects, {mb(after['physicalBytes'])} on disk "
          f"({100 * (1 - after['physicalBytes'] / before['physicalBytes']):.1f} % less)")
    print("verify:  " + ("sound" if verified.returncode == 0 else "PROBLEMS\n" + verified.stdout))


if __name__ == "__main__":
    main()

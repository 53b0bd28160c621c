#!/usr/bin/env python3
"""Deterministic benchmark corpora for Zorvane.

  corpus.py docs DIR   ~3,000 files, ~600 MB: Markdown and text in English and
                       Chinese (UTF-8 and GBK), a few 20-80 MB binaries,
                       partly compressible.
  corpus.py src DIR    ~30,000 small source-like files, ~300 MB, deep trees.

The same arguments always give the same bytes (fixed seeds).
"""
import os
import random
import sys

WORDS = ("version history folder snapshot restore object store compress hash "
         "ignore pattern watcher change settle interval rollback trash tag diff "
         "preview search storage reclaim space offline local user file line").split()
HANZI = "版本库文件快照恢复回滚对象存储压缩忽略规则监视设置间隔标签差异预览搜索空间本地用户行"


def text_block(rng, size, chinese=False):
    out, n = [], 0
    while n < size:
        if chinese:
            line = "".join(rng.choice(HANZI) for _ in range(rng.randint(10, 40))) + "。\n"
        else:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 16))) + ".\n"
        out.append(line)
        n += len(line.encode("utf-8"))
    return "".join(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def docs(root):
    rng = random.Random(1)
    # Slices of two large pools keep generation fast; zstd works per file, so
    # sharing between files does not flatter the compression figures.
    english = text_block(rng, 8 << 20).encode("utf-8")
    chinese_text = text_block(rng, 4 << 20, chinese=True)
    chinese = chinese_text.encode("utf-8")
    gbk = chinese_text.encode("gbk")
    for i in range(3000):
        kind = rng.random()
        size = rng.randint(20_000, 180_000)
        pool, ext = (english, ".md") if kind < 0.5 else (chinese, ".txt") if kind < 0.8 else (gbk, ".txt")
        start = rng.randrange(0, len(pool) - size)
        header = f"# 文档 {i}\n".encode("utf-8") if pool is not gbk else f"文档 {i}\n".encode("gbk")
        d = f"{root}/项目{i % 12}/章节{i % 37}"
        write(f"{d}/doc{i}{ext}", header + pool[start:start + size])
    for i in range(6):
        size = rng.randint(20, 80) << 20
        parts = []
        for k in range(size >> 20):
            # Each megabyte: half fresh noise, half text: partly compressible.
            start = rng.randrange(0, len(english) - (1 << 19))
            parts.append(rng.randbytes(1 << 19) + english[start:start + (1 << 19)])
        write(f"{root}/media/asset{i}.bin", b"".join(parts))


def src(root):
    rng = random.Random(2)
    code = []
    for _ in range(20000):
        name = rng.choice(WORDS) + "_" + rng.choice(WORDS)
        code.append(f"int {name}(int a, int b) {{ return a * {rng.randint(1, 99)} + b; }}  // {rng.choice(WORDS)}\n")
    pool = "".join(code).encode("utf-8")
    for i in range(30000):
        depth = rng.randint(1, 4)
        parts = [f"m{rng.randint(0, 4)}" for _ in range(depth)]
        parts[-1] = f"d{rng.randint(0, 19)}"
        size = rng.randint(2_000, 18_000)
        start = rng.randrange(0, len(pool) - size)
        write(f"{root}/{'/'.join(parts)}/file{i}.c", f"/* file {i} */\n".encode() + pool[start:start + size])


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("docs", "src"):
        sys.exit(__doc__)
    {"docs": docs, "src": src}[sys.argv[1]](sys.argv[2])

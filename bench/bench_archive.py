#!/usr/bin/env python3
"""Whole-folder archive: Pelquin's archive writer against `zip -r -6` and Python's zipfile.

Generates a tree of about 1 GiB in 2,000 files (half compressible text, half random bytes) in a
temporary folder, archives it with each tool in turn on the same warm page cache, and prints the
wall time, the peak memory of each process and the ratios. Everything is removed at the end.

    bench/bench_archive.py --driver build/bench/pelquin_zip_bench [--files 2000] [--mib 1024]

Two other shapes: --shape small (65,576 files of a few bytes: ZIP64 for the count) and
--shape sparse (one sparse file of 4.3 GB, mostly zeros).
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

WORDS = ("the of and to in is was that for on as with by at from his an were are which this be "
         "folder share tunnel archive visitor request server listing download password link "
         "window thread answer header length range socket client bytes stream compress deflate "
         "entry central directory record offset signature version method time date attribute "
         "permission owner group other read write execute hidden empty large small quick brown "
         "fox jumps over lazy dog lorem ipsum dolor sit amet consectetur adipiscing elit").split()

PYTHON_ZIP = r"""
import io, os, sys, time, zipfile
def rss_kib(field='VmRSS'):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1])
root = sys.argv[1]
idle = rss_kib()
start = time.monotonic()
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
    for folder, subfolders, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            archive.write(path, os.path.relpath(path, root))
print('seconds=%.3f idle_rss_kib=%d peak_rss_kib=%d size=%d' % (
    time.monotonic() - start, idle, rss_kib('VmHWM'), len(buffer.getvalue())))
"""


def text_pool(rng, size):
    words = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 16)))
        line = line.capitalize() + ".\n"
        words.append(line)
        length += len(line)
    return "".join(words).encode()


def generate(root, files, total, rng):
    # Sizes spread over three orders of magnitude, a few files of tens of MiB among them.
    weights = [rng.lognormvariate(0, 1.2) for _ in range(files)]
    scale = total / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    pool = text_pool(rng, 16 * 1024 * 1024)
    for i, size in enumerate(sizes):
        folder = os.path.join(root, "d%02d" % (i % 20), "e%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "f%04d.%s" % (i, "txt" if i % 2 == 0 else "bin"))
        with open(path, "wb") as out:
            left = size
            while left:
                n = min(left, 4 * 1024 * 1024)
                if i % 2 == 0:
                    start = rng.randrange(0, len(pool) - n)
                    out.write(pool[start:start + n])
                else:
                    out.write(rng.randbytes(n))
                left -= n
    return sum(sizes)


def generate_small(root, files):
    for i in range(files):
        folder = os.path.join(root, "d%d" % (i % 64))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%d" % i), "w") as out:
            out.write("%d\n" % i)
    return sum(len("%d\n" % i) for i in range(files))


def generate_sparse(root, size):
    with open(os.path.join(root, "large.bin"), "wb") as out:
        out.truncate(size)
        for at in range(0, size, 256 << 20):
            out.seek(at)
            out.write(b"mark at %d" % at)
    return size


def warm(root):
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(8 * 1024 * 1024):
                    pass


def hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(command, cwd=None):
    """Runs a command; returns (wall seconds, peak RSS in KiB, stdout).

    The peak is the child's own high-water mark, sampled until it exits: the rusage of a child
    also counts the memory of this script, which it was forked from."""
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        peak = max(peak, hwm_kib(process.pid))
        time.sleep(0.02)
    seconds = time.monotonic() - start
    out = process.stdout.read().decode()
    if process.returncode != 0:
        sys.exit("%s failed with %d" % (command[0], process.returncode))
    return seconds, peak, out


def field(out, name):
    return float(re.search(name + r"=([0-9.]+)", out).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True, help="path of pelquin_zip_bench")
    parser.add_argument("--shape", choices=["tree", "small", "sparse"], default="tree")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--repeat", type=int, default=1, help="runs per tool; the best counts")
    parser.add_argument("--verify", action="store_true", help="unzip -t Pelquin's archive")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pelquin-bench-archive-")
    try:
        root = os.path.join(work, "tree")
        os.mkdir(root)
        if args.shape == "small":
            files, total = 65576, generate_small(root, 65576)
        elif args.shape == "sparse":
            files, total = 1, generate_sparse(root, 4300000000)
        else:
            files = args.files
            total = generate(root, files, args.mib * 1024 * 1024, random.Random(20261221))
        warm(root)
        print("%s: %d files, %.1f MiB, %d cores" % (args.shape, files, total / 2**20, os.cpu_count()))

        results = {}
        for _ in range(args.repeat):
            out = os.path.join(work, "pelquin.zip")
            wall, peak, text = run([args.driver, root, out])
            entry = (field(text, "seconds"), field(text, "peak_rss_kib") - field(text, "idle_rss_kib"),
                     field(text, "peak_rss_kib"), os.path.getsize(out))
            if args.verify:
                subprocess.run(["unzip", "-tq", out], check=True)
            os.remove(out)
            results["pelquin"] = min(results.get("pelquin", entry), entry)

            out = os.path.join(work, "zip.zip")
            wall, peak, _ = run(["zip", "-r", "-6", "-q", out, "."], cwd=root)
            entry = (wall, None, peak, os.path.getsize(out))
            os.remove(out)
            results["zip -r -6"] = min(results.get("zip -r -6", entry), entry)

            wall, peak, text = run([sys.executable, "-c", PYTHON_ZIP, root])
            entry = (field(text, "seconds"), field(text, "peak_rss_kib") - field(text, "idle_rss_kib"),
                     field(text, "peak_rss_kib"), int(field(text, "size")))
            results["python zipfile"] = min(results.get("python zipfile", entry), entry)

        print("%-16s %9s %14s %13s %12s" % ("tool", "seconds", "peak MiB", "above idle", "archive MiB"))
        for name, (seconds, above, peak, size) in results.items():
            print("%-16s %9.2f %14.1f %13s %12.1f" % (
                name, seconds, peak / 1024, "-" if above is None else "%.1f" % (above / 1024),
                size / 2**20))
        ours = results["pelquin"][0]
        print("zip -r -6 / pelquin:      %.1fx" % (results["zip -r -6"][0] / ours))
        print("python zipfile / pelquin: %.1fx" % (results["python zipfile"][0] / ours))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

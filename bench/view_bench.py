#!/usr/bin/python3
"""`dicom -v` side by side with DCMTK's dcmdump (and `cat` for the big file) on two files:
a 100 MB file holding one pixel-data element, and a file of 60,000 small elements in the
items of one sequence. Prints the best wall time of several runs and the peak memory of
each program, and the ratios. Output of the programs goes to /dev/null.

Usage: bench/view_bench.py [BIN_DIR] [RUNS]      (BIN_DIR defaults to build/bin, RUNS to 5)"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import support
from support import explicit

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
BIG_SIZE = 100 * 1000 * 1000
ITEMS, PER_ITEM = 12000, 5  # 60,000 elements


def part10(body):
    return support.part10_header(support.SECONDARY_CAPTURE, b"1.2.3.4", support.EXPLICIT_LITTLE_ENDIAN) + body


def make_files(folder):
    head = explicit(0x0008, 0x0060, "CS", b"OT") + explicit(0x0010, 0x0010, "PN", b"BENCH^BIG ")
    with open(os.path.join(folder, "big.dcm"), "wb") as f:
        f.write(part10(head + explicit(0x7FE0, 0x0010, "OW", b"", length=BIG_SIZE)))
        support.write_ramp(f, BIG_SIZE)
    items = []
    for i in range(ITEMS):
        body = (explicit(0x0008, 0x0100, "SH", b"%06d" % i) + explicit(0x0008, 0x0102, "SH", b"DCM ") +
                explicit(0x0008, 0x0104, "LO", b"Code meaning") +
                explicit(0x0040, 0xA0B0, "US", struct.pack("<H", i & 0xFFFF)) +
                explicit(0x0040, 0xA30A, "DS", b"%04d" % (i % 10000)))
        items.append(struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + body + struct.pack("<HHI", 0xFFFE, 0xE00D, 0))
    seq = (explicit(0x0040, 0xA730, "SQ", b"", length=0xFFFFFFFF) + b"".join(items) +
           struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    with open(os.path.join(folder, "seq.dcm"), "wb") as f:
        f.write(part10(head + seq))


def check(dicom, name, folder, least_lines):
    """Both programs read the file cleanly before anything is timed."""
    ours = subprocess.run([dicom, "-v", name], cwd=folder, capture_output=True)
    lines = ours.stdout.count(b"\n")
    if ours.returncode or b"DICOM ERROR" in ours.stdout or ours.stderr or lines < least_lines:
        raise SystemExit("dicom -v %s: exit %d, %d lines, stderr %r" % (name, ours.returncode, lines, ours.stderr))
    theirs = subprocess.run(["dcmdump", name], cwd=folder, capture_output=True)
    if theirs.returncode or theirs.stderr:
        raise SystemExit("dcmdump %s: exit %d, stderr %r" % (name, theirs.returncode, theirs.stderr))


def measure(args, folder):
    """(best wall seconds, peak KiB of that run) over RUNS runs. The peak comes from
    /usr/bin/time, whose child starts small (a child of this script would count the
    interpreter it was forked from)."""
    best = None
    report = os.path.join(folder, "time.txt")
    with open(os.devnull, "wb") as null:
        for _ in range(RUNS):
            start = time.perf_counter()
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + args, cwd=folder, stdout=null, stderr=null)
            wall = time.perf_counter() - start
            with open(report) as f:
                peak = int(f.read().split()[-1])
            if best is None or wall < best[0]:
                best = (wall, peak)
    return best


def main():
    dicom = os.path.join(BIN_DIR, "dicom")
    if not os.access(dicom, os.X_OK) or not shutil.which("dcmdump"):
        print("needs %s and dcmdump" % dicom)
        return 2
    folder = tempfile.mkdtemp(prefix="view_bench-")
    try:
        make_files(folder)
        for name in ("big.dcm", "seq.dcm"):
            size = os.path.getsize(os.path.join(folder, name))
            print("%s (%.1f MB)" % (name, size / 1e6))
            check(dicom, name, folder, ITEMS * PER_ITEM if name == "seq.dcm" else 5)
            # The name is relative: an argument starting with "/" is an option of the tool.
            rows = [("dicom -v", measure([dicom, "-v", name], folder)), ("dcmdump", measure(["dcmdump", name], folder))]
            if name == "big.dcm":
                rows.append(("cat", measure(["cat", name], folder)))
            for label, (wall, peak) in rows:
                print("  %-10s %8.4f s %9.1f MB" % (label, wall, peak / 1024))
            ours, theirs = rows[0][1], rows[1][1]
            print("  wall dicom / dcmdump     %6.2f" % (ours[0] / theirs[0]))
            print("  peak dicom / dcmdump     %6.2f" % (ours[1] / theirs[1]))
            if name == "big.dcm":
                print("  wall dicom / cat         %6.2f" % (ours[0] / rows[2][1][0]))
                print("  peak dicom / file size   %6.2f" % (ours[1] * 1024 / size))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

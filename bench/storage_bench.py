#!/usr/bin/python3
"""C-STORE side by side, all on free loopback ports:

- receiving: DCMTK's storescu sends one 100 MB image, and 500 small images on one
  association, to `dicom -sc` and to `storescp --ignore`;
- sending: `dicom -t` of the 100 MB image to `storescp --ignore`, against storescu of
  the same image to the same storescp.

The files are in implicit VR little endian and storescu proposes only that (-xi), so no
side converts anything. DCMTK's programs run with TCP_NODELAY=1: this build of theirs
otherwise leaves Nagle's algorithm on, and each small image then waits for a delayed
acknowledgement (about 90 ms an image). Prints the best wall time of RUNS whole sender processes per case
and the ratios (below 1: dicom is faster). Every run is checked to have succeeded. Two
reference rows in brackets: a storescp that writes the image to disk, and storescu held
to PDUs of 4096 bytes, the fragment size dicom sends.

Usage: bench/storage_bench.py [BIN_DIR] [RUNS]      (BIN_DIR defaults to build/bin, RUNS to 5)"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import support
from support import loopback

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DICOM = os.path.join(BIN_DIR, "dicom")
BIG_ROWS, BIG_COLUMNS = 5000, 10000  # 16-bit: 100,000,000 bytes of pixels
SMALL_COUNT, SMALL_SIDE = 500, 64
TIMEOUT = 300


def header(instance, rows, columns, bits, pixel_length):
    """File header and the data set up to the pixel data's value."""
    return support.secondary_capture_head(instance, rows, columns, bits, pixel_length, b"BENCH^STORE ", b"BENCH ",
                                          b"1.2.826.0.1.3680043.2.1143.66.1", b"1.2.826.0.1.3680043.2.1143.66.2")


def make_files(folder):
    big = os.path.join(folder, "big.dcm")
    size = BIG_ROWS * BIG_COLUMNS * 2
    with open(big, "wb") as f:
        f.write(header(b"1.2.826.0.1.3680043.2.1143.66.3", BIG_ROWS, BIG_COLUMNS, 16, size))
        support.write_ramp(f, size)
    small_folder = os.path.join(folder, "small")
    os.makedirs(small_folder)
    pixels = bytes((i * 3) & 0xFF for i in range(SMALL_SIDE * SMALL_SIDE))
    small = []
    for n in range(SMALL_COUNT):
        name = os.path.join("small", "s%03d.dcm" % n)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(header(b"1.2.826.0.1.3680043.2.1143.66.4.%d" % n, SMALL_SIDE, SMALL_SIDE, 8, len(pixels)) + pixels)
        small.append(name)
    return "big.dcm", small


def best_of(args, folder, check):
    """Best wall seconds of RUNS runs of the whole process; check(exit code, output) must
    hold for each."""
    best = None
    for _ in range(RUNS):
        start = time.perf_counter()
        p = subprocess.run(args, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        wall = time.perf_counter() - start
        if not check(p.returncode, p.stdout + p.stderr):
            raise SystemExit("%s failed: exit %d\n%s" % (" ".join(args[:4]), p.returncode,
                                                          (p.stdout + p.stderr).decode(errors="replace")[-1000:]))
        best = wall if best is None else min(best, wall)
    return best


def storescu_ok(count):
    return lambda code, out: code == 0 and out.count(b"Received Store Response (Success)") == count


def send_image_ok(code, out):
    # dicom -t always ends with 1; a failure prints one of its lines.
    return code == 1 and out == b""


def start(args, port, folder):
    server = loopback.Server(args, cwd=folder, capture=False)
    if loopback.wait_listening(port, server.process) is None:
        server.stop()
        raise SystemExit("%s did not start" % args[0])
    return server


def main():
    for program in ("storescu", "storescp"):
        if not shutil.which(program):
            print("needs %s" % program)
            return 2
    if not os.access(DICOM, os.X_OK):
        print("needs %s" % DICOM)
        return 2
    # Inherited by every program started from here; dicom does not read it.
    os.environ["TCP_NODELAY"] = "1"
    folder = tempfile.mkdtemp(prefix="storage_bench-")
    servers = []
    try:
        big, small = make_files(folder)
        ours_port, theirs_port = loopback.free_port(), loopback.free_port()
        servers.append(start([DICOM, "-sc", str(ours_port)], ours_port, folder))
        servers.append(start(["storescp", "--ignore", str(theirs_port)], theirs_port, folder))
        keeping_port = loopback.free_port()
        os.makedirs(os.path.join(folder, "kept"))
        servers.append(start(["storescp", "-od", "kept", str(keeping_port)], keeping_port, folder))
        storescu = ["storescu", "-v", "-xi", "127.0.0.1"]
        print("best of %d runs, wall seconds of the whole sender process" % RUNS)

        print("receiving: storescu of one %.0f MB image" % (os.path.getsize(os.path.join(folder, big)) / 1e6))
        ours = best_of(storescu + [str(ours_port), big], folder, storescu_ok(1))
        theirs = best_of(storescu + [str(theirs_port), big], folder, storescu_ok(1))
        print("  to dicom -sc            %8.3f s" % ours)
        print("  to storescp --ignore    %8.3f s" % theirs)
        print("  ratio dicom / storescp  %8.2f" % (ours / theirs))
        # For reference: a storescp that keeps the image (written to the temporary folder).
        keeping = best_of(storescu + [str(keeping_port), big], folder, storescu_ok(1))
        print("  (to storescp -od        %8.3f s)" % keeping)

        print("receiving: storescu of %d small images on one association" % len(small))
        ours = best_of(storescu + [str(ours_port)] + small, folder, storescu_ok(len(small)))
        theirs = best_of(storescu + [str(theirs_port)] + small, folder, storescu_ok(len(small)))
        print("  to dicom -sc            %8.3f s" % ours)
        print("  to storescp --ignore    %8.3f s" % theirs)
        print("  ratio dicom / storescp  %8.2f" % (ours / theirs))

        print("sending: the big image to storescp --ignore")
        ours = best_of([DICOM, "-t", big, "127.0.0.1", str(theirs_port)], folder, send_image_ok)
        theirs = best_of(storescu + [str(theirs_port), big], folder, storescu_ok(1))
        print("  dicom -t                %8.3f s" % ours)
        print("  storescu                %8.3f s" % theirs)
        print("  ratio dicom / storescu  %8.2f" % (ours / theirs))
        # For reference: storescu held to the 4096-byte fragments dicom sends.
        small_pdus = best_of(storescu + ["--max-send-pdu", "4096", str(theirs_port), big], folder, storescu_ok(1))
        print("  (storescu, 4 KB PDUs    %8.3f s)" % small_pdus)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

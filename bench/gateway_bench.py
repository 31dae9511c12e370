#!/usr/bin/python3
"""What the forwarding gateway costs: DCMTK's storescu sends a 100 MB image, then 500 small
images on one association, to `storescp --ignore`, once directly and once through
`dicom -fe` at trace level 0, in one run. Prints the wall times and the ratio of each
(the gateway should cost at most 1.5 times the direct time).

Both paths propose implicit VR little endian only (the gateway's engine accepts nothing
else), so neither side converts the data. DCMTK's programs run with TCP_NODELAY=1: built
as Debian ships them they otherwise leave Nagle's algorithm on, and every small image
sent directly waits for a delayed acknowledgement (about 90 ms each), which would flatter
the gateway.

Usage: bench/gateway_bench.py [BIN_DIR]      (BIN_DIR defaults to build/bin)"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
import support  # noqa: E402
from support import loopback  # noqa: E402

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
DICOM = os.path.join(BIN_DIR, "dicom")
BIG_ROWS, BIG_COLUMNS = 10000, 5000  # 16-bit: 100,000,000 bytes of pixel data
SMALL_COUNT, SMALL_SIDE = 500, 64
TIMEOUT = 600


def write_image(path, number, rows, columns, bits):
    """A Secondary Capture file with file meta information, in implicit VR little endian;
    the pixel data is a repeated ramp written in blocks."""
    size = rows * columns * bits // 8
    with open(path, "wb") as f:
        f.write(support.secondary_capture_head(b"1.2.826.0.1.3680043.2.1125.77.%d" % number, rows, columns, bits,
                                               size, b"BENCH^GATEWAY ", b"BENCH1", b"1.2.826.0.1.3680043.2.1125.77.1",
                                               b"1.2.826.0.1.3680043.2.1125.77.2"))
        support.write_ramp(f, size)


def timed_store(port, files):
    """Seconds storescu takes to send the files on one association, or None on failure."""
    start = time.monotonic()
    p = subprocess.run(["storescu", "-xi", "127.0.0.1", str(port)] + files, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        sys.stderr.write(p.stderr.decode("latin-1")[-2000:])
        return None
    return seconds


def main():
    os.environ["TCP_NODELAY"] = "1"  # for storescu and storescp; the gateway sets its own
    for program in ("storescp", "storescu"):
        if shutil.which(program) is None:
            print("missing %s" % program)
            return 1
    work = tempfile.mkdtemp(prefix="dicomtk-gwbench-")
    scp = gateway = None
    try:
        big = [os.path.join(work, "big.dcm")]
        write_image(big[0], 0, BIG_ROWS, BIG_COLUMNS, 16)
        small = []
        for k in range(SMALL_COUNT):
            small.append(os.path.join(work, "small%03d.dcm" % k))
            write_image(small[-1], k + 1, SMALL_SIDE, SMALL_SIDE, 8)

        scp_port, gateway_port = loopback.free_port(), loopback.free_port()
        scp = loopback.storescp(scp_port, "--ignore")
        if not loopback.wait_listening(scp_port, scp.process):
            print("storescp does not listen")
            return 1
        gateway = loopback.Server([DICOM, "-fe", str(gateway_port), "127.0.0.1", str(scp_port), "0"], cwd=work,
                                  capture=False)
        if not loopback.wait_listening(gateway_port, gateway.process):
            print("the gateway does not listen")
            return 1

        print("%-28s %10s %10s %7s" % ("", "direct", "gateway", "ratio"))
        worst = 0.0
        for label, files in (("one 100 MB image", big), ("%d images of %d bytes" % (SMALL_COUNT, SMALL_SIDE ** 2),
                                                          small)):
            direct = timed_store(scp_port, files)
            relayed = timed_store(gateway_port, files)
            if direct is None or relayed is None:
                print("%-28s failed" % label)
                return 1
            ratio = relayed / direct
            worst = max(worst, ratio)
            print("%-28s %9.3fs %9.3fs %6.2fx" % (label, direct, relayed, ratio))
        print("worst ratio %.2fx (target at most 1.50x)" % worst)
        return 0
    finally:
        if gateway:
            gateway.stop()
        if scp:
            scp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

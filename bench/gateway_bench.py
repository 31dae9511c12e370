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
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop", "support"))
import loopback  # noqa: E402

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
DICOM = os.path.join(BIN_DIR, "dicom")
BIG_ROWS, BIG_COLUMNS = 10000, 5000  # 16-bit: 100,000,000 bytes of pixel data
SMALL_COUNT, SMALL_SIDE = 500, 64
TIMEOUT = 600
SECONDARY_CAPTURE = b"1.2.840.10008.5.1.4.1.1.7"


def pad(value):
    return value + b"\0" if len(value) % 2 else value


def implicit(group, element, value, length=None):
    return struct.pack("<HHI", group, element, len(value) if length is None else length) + value


def explicit(group, element, vr, value):
    if vr == b"OB":
        return struct.pack("<HH2sHI", group, element, vr, 0, len(value)) + value
    return struct.pack("<HH2sH", group, element, vr, len(value)) + value


def write_image(path, number, rows, columns, bits):
    """A Part-10 Secondary Capture file in implicit VR little endian; the pixel data is a
    repeated ramp written in blocks."""
    instance = pad(b"1.2.826.0.1.3680043.2.1125.77.%d" % number)
    meta = (explicit(2, 1, b"OB", b"\0\1") + explicit(2, 2, b"UI", pad(SECONDARY_CAPTURE)) +
            explicit(2, 3, b"UI", instance) + explicit(2, 0x10, b"UI", pad(b"1.2.840.10008.1.2")))
    us = lambda v: struct.pack("<H", v)  # noqa: E731
    body = (implicit(0x0008, 0x0016, pad(SECONDARY_CAPTURE)) + implicit(0x0008, 0x0018, instance) +
            implicit(0x0008, 0x0060, b"OT") + implicit(0x0010, 0x0010, b"BENCH^GATEWAY ") +
            implicit(0x0010, 0x0020, b"BENCH1") + implicit(0x0020, 0x000D, pad(b"1.2.826.0.1.3680043.2.1125.77.1")) +
            implicit(0x0020, 0x000E, pad(b"1.2.826.0.1.3680043.2.1125.77.2")) +
            implicit(0x0028, 0x0002, us(1)) + implicit(0x0028, 0x0004, b"MONOCHROME2 ") +
            implicit(0x0028, 0x0010, us(rows)) + implicit(0x0028, 0x0011, us(columns)) +
            implicit(0x0028, 0x0100, us(bits)) + implicit(0x0028, 0x0101, us(bits)) +
            implicit(0x0028, 0x0102, us(bits - 1)) + implicit(0x0028, 0x0103, us(0)))
    size = rows * columns * bits // 8
    with open(path, "wb") as f:
        f.write(b"\0" * 128 + b"DICM" + explicit(2, 0, b"UL", struct.pack("<I", len(meta))) + meta + body)
        f.write(implicit(0x7FE0, 0x0010, b"", length=size))
        block = bytes(range(256)) * 4096
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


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

#!/usr/bin/env python3
"""`dicom -v` of files whose values are far larger than the memory it may take: a view
reads only the first bytes of a large value, which is all it prints. The files are
sparse (their large values are holes after a few written bytes), so they cost no disk.

Checked: exit code 0, a peak far below the values' size, and the lines of the large
values and of their groups' lengths, which must count every skipped byte.

Usage: view_large_values.py BIN_DIR"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import dicomview as dv  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
PEAK_LIMIT_KB = 32 * 1024
EXPLICIT_LE = "1.2.840.10008.1.2.1"
IMPLICIT_LE = "1.2.840.10008.1.2"


class Large:
    """A value of `length` bytes of which only `head` is written; the rest is a hole."""

    def __init__(self, head, length):
        self.head, self.length = head, length


def write_sparse(path, pieces):
    """Writes bytes and Large values in order, leaving each Large's rest as a hole."""
    with open(path, "wb") as f:
        for piece in pieces:
            if isinstance(piece, Large):
                f.write(piece.head)
                f.seek(piece.length - len(piece.head), os.SEEK_CUR)
            else:
                f.write(piece)
        f.truncate()


def unknown_bytes(head):
    # Taken as signed characters: 0x80 shows as ffffff80 followed by the byte itself.
    return b"".join(b"%x(%s)" % (b if b < 0x80 else b | 0xFFFFFF00, bytes([b])) for b in head[:16])


def words(head):
    return b"".join(b"%04x " % (head[i] | head[i + 1] << 8) for i in range(0, 22, 2))


def group_length(n):
    """The line of a made-up group length: printed with %d and %x of its 32 bits."""
    signed = n - (1 << 32) if n >= 1 << 31 else n
    return b"[%d|%x]" % (signed, n)


def cases():
    """[(name, pieces, {line prefix: the rest of the line})]"""
    ramp = bytes(range(64))
    high = bytes(range(0x80, 0xC0))
    text = bytes(0x41 + i % 26 for i in range(80))
    pixels = Large(ramp, 1200000000)
    private = Large(high, 200000000)
    comments = Large(text, 50000)
    explicit = dv.part10(EXPLICIT_LE, dv.explicit(0x0008, 0x0060, "CS", b"OT"))
    explicit_pieces = [
        explicit,
        dv.explicit(0x0009, 0x1001, "OB", b"", length=private.length), private,
        dv.explicit(0x0020, 0x4000, "LT", b"", length=comments.length), comments,
        dv.explicit(0x7FE0, 0x0010, "OW", b"", length=pixels.length), pixels,
    ]
    explicit_lines = {
        b"(0009, 0000, 04, Type Unknown) ": group_length(8 + private.length),
        b"(0009, 1001, 200000000, Type Unknown) ": unknown_bytes(high),
        b"(0020, 0000, 04, Type Unknown) ": group_length(8 + comments.length),
        b"(0020, 4000, 50000, LT, ImageComments) ": b'"' + text[:64] + b'"',
        b"(7fe0, 0000, 04, Type Unknown) ": group_length(8 + pixels.length),
        b"(7fe0, 0010, 1200000000, OW, PixelData) ": words(ramp),
    }
    # In an item of known length, in implicit VR: the item's end counts the hole.
    nested = Large(ramp, 100000000)
    item = dv.implicit(0x0028, 0x3006, b"", length=nested.length)
    implicit_pieces = [
        dv.part10(IMPLICIT_LE, dv.implicit(0x0008, 0x0060, b"OT")),
        dv.implicit(0x0028, 0x3010, b"", length=0xFFFFFFFF), dv.item(0xE000, len(item) + nested.length), item, nested,
        dv.item(0xE0DD, 0),
        dv.implicit(0x0028, 0x4000, b"AFTER "),
    ]
    implicit_lines = {
        b"\t(0028, 3006, 100000000, US, LUTData) ": b" ".join(b"%d" % (ramp[i] | ramp[i + 1] << 8)
                                                              for i in range(0, 22, 2)) + b" ",
        b"(0028, 4000, 06, LT, ImagePresentationComments) ": b'"AFTER "',
    }
    return [("explicit.dcm", explicit_pieces, explicit_lines), ("implicit.dcm", implicit_pieces, implicit_lines)]


def main():
    folder = tempfile.mkdtemp(prefix="view_large_values-")
    failures = []
    try:
        for name, pieces, lines in cases():
            write_sparse(os.path.join(folder, name), pieces)
        names = [name for name, _, _ in cases()]
        try:
            result = subprocess.run([dv.tool(BIN_DIR), "-v"] + names, cwd=folder, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            print("FAIL: dicom -v did not finish within 60 s")
            return 1
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if result.returncode != 0:
            failures.append("exit code %d (negative: killed by a signal)" % result.returncode)
        if result.stderr:
            failures.append("standard error: %r" % result.stderr[:500])
        if peak > PEAK_LIMIT_KB:
            failures.append("peak memory %d KiB" % peak)
        if b"DICOM ERROR" in result.stdout:
            failures.append("reports: %r" % [l for l in result.stdout.split(b"\n") if b"DICOM ERROR" in l][:5])
        printed = result.stdout.split(b"\n")
        for name, _, lines in cases():
            for start, rest in lines.items():
                found = [l[len(start):] for l in printed if l.startswith(start)]
                if found != [rest]:
                    failures.append("%s: %r printed %r, not %r" % (name, start, found, rest))
        print("dicom -v of %d files with values up to 1.2 GB: exit %d, peak %d KiB" %
              (len(names), result.returncode, peak))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""`dicom -v` over bad files, then a good one: no crash, no hang, each bad file reported
(the load error on standard error, the reader's report on standard output where the file
had anything to read), exit code 0, and the good file still viewed.

Usage: bad_files.py BIN_DIR"""
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import dicomview as dv  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
# No bad file may make the tool ask for memory its length fields claim: the address space
# is capped well below the lengths in the files (not for sanitizer builds, which reserve
# vast shadow memory), and the peak must stay small.
ADDRESS_SPACE_LIMIT = 1 << 30
PEAK_LIMIT_KB = 64 * 1024


def limited_address_space():
    with open(dv.tool(BIN_DIR), "rb") as f:
        binary = f.read()
    if b"__asan_init" in binary or b"__tsan_init" in binary:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))

EXPLICIT_LE = "1.2.840.10008.1.2.1"


def good_file():
    body = dv.explicit(0x0008, 0x0060, "CS", b"OT") + dv.explicit(0x0010, 0x0010, "PN", b"DOE^JOHN")
    body += dv.explicit(0x7FE0, 0x0010, "OW", bytes(range(64)))
    return dv.part10(EXPLICIT_LE, body)


def nested(levels):
    b = dv.implicit(0x0008, 0x0005, b"ISO_IR 100")
    for _ in range(levels):
        b += dv.implicit(0x0008, 0x1140, b"", length=0xFFFFFFFF) + dv.item(0xE000, 0xFFFFFFFF)
    for _ in range(levels):
        b += dv.item(0xE00D, 0) + dv.item(0xE0DD, 0)
    return b


def bad_files():
    """[(name, bytes, has anything to read)]; the directory is made separately."""
    good = good_file()
    rng = random.Random(20240601)
    huge = dv.part10(EXPLICIT_LE, dv.explicit(0x7FE0, 0x0010, "OB", b"\1" * 16, length=0xFFFFFFF0))
    huge_item = dv.part10(EXPLICIT_LE, dv.explicit(0x0008, 0x1140, "SQ", b"", length=0xFFFFFFFF) +
                          dv.item(0xE000, 0x7FFFFFF0) + bytes(16))
    huge_fragment = dv.part10("1.2.840.10008.1.2.4.50", dv.explicit(0x7FE0, 0x0010, "OB", b"", length=0xFFFFFFFF) +
                              dv.item(0xE000, 0) + dv.item(0xE000, 0x40000000) + bytes(16))
    huge_group = dv.part10(EXPLICIT_LE, dv.explicit(0x0010, 0x0010, "UT", b"A" * 8, length=0xFFFFFFF8))
    unknown_ts = dv.part10("1.2.840.10008.1.2.99", dv.explicit(0x0010, 0x0010, "PN", b"DOE^JOHN"))
    return [
        ("zero.dcm", b"", False),
        ("preamble.dcm", bytes(128), False),
        ("preamble_dicm.dcm", bytes(128) + b"DICM", False),
        ("random.dcm", bytes(rng.getrandbits(8) for _ in range(8192)), True),
        ("random_part10.dcm", bytes(128) + b"DICM" + bytes(rng.getrandbits(8) for _ in range(8192)), True),
        ("cut_meta.dcm", good[:140], True),
        ("cut_header.dcm", good[:len(good) - 64 - 6], True),
        ("cut_value.dcm", good[:-10], True),
        ("huge_value.dcm", huge, True),
        ("huge_item.dcm", huge_item, True),
        ("huge_fragment.dcm", huge_fragment, True),
        ("huge_text.dcm", huge_group, True),
        ("unknown_ts.dcm", unknown_ts, True),
        ("too_deep.dcm", nested(1000), True),
    ]


def main():
    folder = tempfile.mkdtemp(prefix="bad_files-")
    failures = []
    try:
        files = bad_files()
        for name, data, _ in files:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(folder, "a_directory"))
        with open(os.path.join(folder, "good.dcm"), "wb") as f:
            f.write(good_file())
        bad = [name for name, _, _ in files] + ["a_directory", "missing.dcm"]
        try:
            result = subprocess.run([dv.tool(BIN_DIR), "-v"] + bad + ["good.dcm"], cwd=folder, capture_output=True,
                                    timeout=60, preexec_fn=limited_address_space())
        except subprocess.TimeoutExpired:
            print("FAIL: dicom -v did not finish within 60 s")
            return 1
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        stderr = result.stderr.decode("latin-1")
        if result.returncode != 0:
            failures.append("exit code %d (negative: killed by a signal)" % result.returncode)
        if peak > PEAK_LIMIT_KB:
            failures.append("peak memory %d KiB" % peak)
        if b"out of memory" in result.stdout:
            failures.append("an allocation was sized by a length the file cannot fill")
        views = dv.parse_view(result.stdout)
        readable = {name for name, _, has in files if has}
        # Reports come before the next header; a rejected file has none, so the reports of
        # all rejected files gather in front of the good file's header.
        reports = views.get("good.dcm", ([], []))[1]
        for name in bad:
            if "Error loading filename: %s\n" % name not in stderr:
                failures.append("%s: no load error" % name)
            if name in views:
                failures.append("%s: viewed as if it loaded" % name)
        if len([r for r in reports if r.startswith("DICOM ERROR ")]) < len(readable):
            failures.append("fewer reader reports than files with something to read: %s" % reports)
        good = views.get("good.dcm")
        if not good:
            failures.append("the good file after the bad ones was not viewed")
        elif [e.tag for e in dv.significant(good[0])] != [0x00020001, 0x00020002, 0x00020003, 0x00020010,
                                                           0x00080060, 0x00100010, 0x7FE00010]:
            failures.append("the good file's elements: %r" % good[0])
        print("dicom -v over %d bad files and a good one: exit %d, peak %d KiB" % (len(bad), result.returncode, peak))
        for line in stderr.splitlines():
            print("  stderr: " + line)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

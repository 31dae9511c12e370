#!/usr/bin/env python3
"""The data-set readers and writers on files that take them off the plain path, against
pydicom and DCMTK's storescp:

- a big-endian file with sequences (pydicom's liver_expb_1frame.dcm): `dicom -v` shows
  every number and UID inside its items as pydicom reads them, and `dicom -t` stores it
  on storescp with every value pydicom reads in the original;
- an undefined-length UN holding a sequence in implicit VR (pydicom's UN_sequence.dcm)
  loads, its items in place;
- an element with VR bytes 00 00 on a tag the dictionary calls SQ: stored by storescp
  from a JPEG file, whose data set travels in explicit VR (as UN, its bytes intact), and
  from an uncompressed file, which travels in implicit VR (without it);
- 64 nested sequences of known length around a 16 MB value: `dicom -v` shows it with a
  peak resident size under four times the file's size.

Usage: codec_faults.py BIN_DIR"""
import os
import re
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import dicomview as dv  # noqa: E402
import loopback  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
SC_STORAGE = "1.2.840.10008.5.1.4.1.1.7"
REFERENCED_IMAGE_SEQUENCE = 0x00081140

# Freed memory would otherwise sit in AddressSanitizer's quarantine and count as resident;
# the setting means nothing to other builds.
VIEW_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if o))

SCRIPT = script_run.Script("codec faults")
check = SCRIPT.check


def pydicom_file(name):
    """A test file of the python3-pydicom package (read where it lies, never fetched)."""
    import pydicom
    return os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files", name)


# ---- values by place ------------------------------------------------------------------

# Compared where the tool shows them: numbers (at most this many) and UIDs.
SHOWN = {"US": 11, "SS": 11, "UL": 3, "SL": 11, "AT": 3}
COMPARED = set(SHOWN) | {"UI"}


def view_places(elements):
    """{place: element} of a `dicom -v` listing; a place is the tags and item numbers from
    the top, as in pydicom_places. Group lengths, which the tool makes up, are left out."""
    places = {}
    last = {}        # depth -> place of the last element there
    items = {}       # place of a sequence -> items seen
    prefix = {0: ()}
    for e in elements:
        if e.item:
            owner = last.get(e.depth - 1)
            if owner is None:
                continue
            items[owner] = items.get(owner, 0) + 1
            prefix[e.depth] = owner + (items[owner] - 1,)
            continue
        if e.depth not in prefix:
            continue
        place = prefix[e.depth] + (e.tag,)
        last[e.depth] = place
        if e.tag & 0xFFFF:
            places[place] = e
    return places


def pydicom_places(ds, prefix=()):
    """(place, data element) of every element of a data set, items included."""
    for elem in ds:
        place = prefix + (int(elem.tag),)
        yield place, elem
        if elem.VR == "SQ":
            for i, item in enumerate(elem.value):
                yield from pydicom_places(item, place + (i,))


def place_text(place):
    return "/".join("(%04x,%04x)" % (p >> 16, p & 0xFFFF) if i % 2 == 0 else str(p) for i, p in enumerate(place))


def shown_value(elem):
    """What the tool shows of a pydicom element of a COMPARED VR."""
    if elem.VM == 0:
        return ""
    if elem.VR == "UI":
        return str(elem.value)[:64].rstrip(" \0")
    values = (list(elem.value) if elem.VM > 1 else [elem.value])[:SHOWN[elem.VR]]
    if elem.VR == "AT":
        return [("%04x" % (int(t) >> 16), "%04x" % (int(t) & 0xFFFF)) for t in values]
    if elem.VR == "UL":
        # "%ld" of a 32-bit value: the tool shows UL values as signed numbers.
        return [v - (1 << 32) if v >= 1 << 31 else v for v in values]
    return [int(v) for v in values]


def compare_view(name, path):
    """`dicom -v` of the file against pydicom's reading, value by value, items included;
    (values compared, values compared inside items)."""
    import pydicom
    shown = dv.run_view(BIN_DIR, os.path.dirname(path), [os.path.basename(path)])
    views = dv.parse_view(shown.stdout)
    if not check(shown.returncode == 0 and len(views) == 1, "%s: dicom -v shows it" % name,
                 (shown.returncode, shown.stdout[-300:], shown.stderr[-300:])):
        return 0, 0
    elements, reports = list(views.values())[0]
    check(not reports, "%s: dicom -v reports nothing" % name, reports)
    places = view_places(elements)
    compared = nested = 0
    wrong = []
    for place, elem in pydicom_places(pydicom.dcmread(path)):
        if elem.VR not in COMPARED or elem.tag == 0x7FE00010:
            continue
        ours = places.get(place)
        if ours is None:
            wrong.append("%s missing" % place_text(place))
            continue
        if ours.vr != elem.VR or ours.value is None:
            continue  # the tool renders by its dictionary's VR
        compared += 1
        nested += len(place) > 1
        expected = shown_value(elem)
        if ours.value != expected:
            wrong.append("%s: %r, pydicom %r" % (place_text(place), ours.value, expected))
    check(not wrong, "%s: dicom -v shows the values pydicom reads" % name, "%d of %d differ: %s" %
          (len(wrong), compared + len(wrong), wrong[:4]))
    return compared, nested


# ---- sending --------------------------------------------------------------------------

def send_to_storescp(work, name, options=()):
    """`dicom -t NAME` to a storescp storing into a folder of its own: (exit code, standard
    error, the stored files)."""
    folder = os.path.join(work, "stored-" + name)
    os.makedirs(folder)
    port = loopback.free_port()
    server = SCRIPT.started_process(loopback.storescp(port, *options, "-od", folder).process)
    loopback.wait_listening(port, server)
    p = script_run.run([DICOM, "-t", name, "127.0.0.1", str(port)], work, TIMEOUT)
    server.kill()
    server.wait()
    stored = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    return (None, b"timed out", stored) if p is None else (p.returncode, p.stderr, stored)


def leaf_values(ds):
    """{place: (VR, value)} of every element that is no sequence, pixel data aside."""
    return {place: (elem.VR, elem.value) for place, elem in pydicom_places(ds)
            if elem.VR != "SQ" and elem.tag != 0x7FE00010}


def check_big_endian_sent(work, name):
    import pydicom
    code, err, stored = send_to_storescp(work, name)
    if not check((code, err, len(stored)) == (1, b"", 1), "%s is stored by storescp" % name, (code, err, stored)):
        return
    original, copy = pydicom.dcmread(os.path.join(work, name)), pydicom.dcmread(stored[0])
    mine, theirs = leaf_values(original), leaf_values(copy)
    wrong = ["%s: %r, stored %r" % (place_text(p), v, theirs.get(p)) for p, v in mine.items() if theirs.get(p) != v]
    check(not wrong and len(mine) == len(theirs), "%s: storescp stores every value of the file" % name,
          "%d of %d differ (%d stored): %s" % (len(wrong), len(mine), len(theirs), wrong[:4]))
    check(original.PixelData == copy.PixelData, "%s: the pixel data arrives unchanged" % name)


def unknown_vr_file(path, transfer_syntax):
    """(0008,1140), which the dictionary calls SQ, with VR bytes 00 00 and four bytes that
    are no item; encapsulated pixel data when the syntax is JPEG."""
    body = dv.explicit(0x0008, 0x0016, "UI", b"1.2.840.10008.5.1.4.1.1.7\0")
    body += dv.explicit(0x0008, 0x0018, "UI", b"1.2.826.0.1.3680043.2.1143.66.1\0")
    body += struct.pack("<HH2sH", 0x0008, 0x1140, b"\0\0", 4) + b"\x01\x02\x03\x04"
    body += dv.explicit(0x0010, 0x0010, "PN", b"UNKNOWN^VR")
    body += dv.explicit(0x0010, 0x0020, "LO", b"VR0000")
    body += dv.explicit(0x0028, 0x0002, "US", b"\x01\x00") + dv.explicit(0x0028, 0x0004, "CS", b"MONOCHROME2 ")
    body += dv.explicit(0x0028, 0x0010, "US", b"\x02\x00") + dv.explicit(0x0028, 0x0011, "US", b"\x02\x00")
    body += dv.explicit(0x0028, 0x0100, "US", b"\x08\x00") + dv.explicit(0x0028, 0x0101, "US", b"\x08\x00")
    body += dv.explicit(0x0028, 0x0102, "US", b"\x07\x00") + dv.explicit(0x0028, 0x0103, "US", b"\x00\x00")
    if transfer_syntax == JPEG_BASELINE:
        body += dv.explicit(0x7FE0, 0x0010, "OB", b"", length=0xFFFFFFFF) + dv.item(0xE000, 0)
        body += dv.item(0xE000, 6) + b"\xff\xd8\x01\x02\xff\xd9" + dv.item(0xE0DD, 0)
    else:
        body += dv.explicit(0x7FE0, 0x0010, "OB", b"\x10\x20\x30\x40")
    with open(path, "wb") as f:
        f.write(dv.part10(transfer_syntax, body, sop_class=SC_STORAGE, sop_instance="1.2.826.0.1.3680043.2.1143.66.1"))


def check_unknown_vr_sent(work):
    import pydicom
    from pydicom import config
    for syntax, name, kept in ((JPEG_BASELINE, "vr0000-jpeg.dcm", True), (EXPLICIT_LE, "vr0000.dcm", False)):
        unknown_vr_file(os.path.join(work, name), syntax)
        code, err, stored = send_to_storescp(work, name, ["+xa"])
        if not check((code, err, len(stored)) == (1, b"", 1), "%s is stored by storescp" % name,
                     (code, err, stored)):
            continue
        # Read as stored, not turned into the dictionary's SQ (pydicom converts values
        # when they are first used).
        config.replace_un_with_known_vr = False
        try:
            copy = pydicom.dcmread(stored[0])
            around = (str(copy.PatientName), copy.PatientID)
            elem = copy.get(REFERENCED_IMAGE_SEQUENCE)
            got = None if elem is None else (elem.VR, elem.value)
        finally:
            config.replace_un_with_known_vr = True
        check(around == ("UNKNOWN^VR", "VR0000"), "%s: the elements around it arrive" % name, around)
        if kept:
            check(got == ("UN", b"\x01\x02\x03\x04"), "%s: its bytes arrive as UN" % name, got)
        else:
            check(got is None, "%s: implicit VR leaves it out" % name, got)


# ---- memory ---------------------------------------------------------------------------

def nested_file(path, depth, value_bytes):
    """An explicit VR file with `depth` nested sequences of known length, each one item,
    around an OB value of `value_bytes` bytes of 0x5A. Written piece by piece: the peak
    memory of this process is inherited by the programs it starts and would count as
    theirs."""
    head = dv.explicit(0x0008, 0x0016, "UI", b"1.2.840.10008.5.1.4.1.1.7\0")
    head += dv.explicit(0x0008, 0x0018, "UI", b"1.2.826.0.1.3680043.2.1143.66.2\0")
    levels = []
    inner = 12 + value_bytes  # the OB element
    for _ in range(depth):
        levels.append(dv.explicit(0x0008, 0x1115, "SQ", b"", length=8 + inner) + dv.item(0xE000, inner))
        inner += 20
    head += b"".join(reversed(levels)) + dv.explicit(0x0042, 0x0011, "OB", b"", length=value_bytes)
    piece = b"\x5a" * (1 << 20)
    with open(path, "wb") as f:
        f.write(dv.part10(EXPLICIT_LE, head, sop_class=SC_STORAGE, sop_instance="1.2.826.0.1.3680043.2.1143.66.2"))
        for at in range(0, value_bytes, len(piece)):
            f.write(piece[:value_bytes - at])


def check_nested_memory(work):
    name = "nested64.dcm"
    path = os.path.join(work, name)
    nested_file(path, 64, 16 << 20)
    size = os.path.getsize(path)
    out_path = os.path.join(work, "nested64.out")
    with open(out_path, "wb") as out:
        process = SCRIPT.started_process(subprocess.Popen([DICOM, "-v", name], cwd=work, stdin=subprocess.DEVNULL,
                                                          stdout=out, stderr=subprocess.STDOUT, env=VIEW_ENV))
        # Waited for here to learn its own peak; the script's time limit bounds the wait.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    peak = usage.ru_maxrss * 1024  # kilobytes on Linux
    with open(out_path, "rb") as f:
        shown = f.read()
    check(process.returncode == 0 and shown.count(b"> Start of Sequence") == 64 and
          re.search(rb"\t{64}\(0042, 0011, 16777216, OB, ", shown) is not None,
          "%s: dicom -v shows 64 levels and the value at the bottom" % name, (process.returncode, shown[-300:]))
    check(peak < 4 * size, "%s: dicom -v stays under four times the file's size in memory" % name,
          "peak %d bytes for a file of %d" % (peak, size))


def main():
    def body(work):
        check_nested_memory(work)
        liver = "liver_expb_1frame.dcm"
        shutil.copy(pydicom_file(liver), os.path.join(work, liver))
        compared, nested = compare_view(liver, os.path.join(work, liver))
        check(nested >= 13, "%s: the numbers inside its items are compared" % liver, (compared, nested))
        check_big_endian_sent(work, liver)
        un = "UN_sequence.dcm"
        shutil.copy(pydicom_file(un), os.path.join(work, un))
        compared, nested = compare_view(un, os.path.join(work, un))
        check(nested >= 4, "%s: the UIDs inside its items are compared" % un, (compared, nested))
        check_unknown_vr_sent(work)
    return SCRIPT.run(body, DICOM, ("storescp",))


if __name__ == "__main__":
    sys.exit(main())

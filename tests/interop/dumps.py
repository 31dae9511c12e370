#!/usr/bin/env python3
"""The readable and the JSON dumps (-o:text, -o:json) checked against other programs.

For every file of pydicom's test set that the tool reads:
- `dicom -o:text -v FILE` against DCMTK's `dcmdump +L -Un`: the same elements at the same
  places (sequence items in place), each with the same VR and value (text without its
  padding, numbers, floating-point ones to their precision, tags, bytes and words in
  hex; where the tool shows the first values and a count, the first values and the
  count), the native pixel data's length and the encapsulated pixel data's fragments.
  Not compared: group lengths (the tool never prints invented ones), values holding
  bytes outside printable ASCII (escaped by the tool, as written by dcmdump).
- `dicom -o:json -v FILE` parsed by Python's json module, and compared with pydicom's
  Dataset.to_json_dict for each element pydicom produces a value for: the same VR and
  value, binary values in base64, or their length where over 64 KiB ("BulkDataLength").
  pydicom keeps binary values of big-endian files as they lie; the tool holds them little
  endian, so those are compared after the swap. Text outside ASCII is compared only in
  files whose character set is the default, Latin-1 or UTF-8.
Then `dicom -o:json -f` against dcmqrscp (qr_setup) prints one JSON object per match, one
per line, and `-o:` with an unknown format is refused with the usage and exit 1.

Usage: dumps.py BIN_DIR"""
import base64
import glob
import json
import math
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "support"))
import qr_setup  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TEST_FILES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
TIMEOUT = 60
INLINE_LIMIT = 65536

script = script_run.Script("dumps")
check = script.check

try:
    import pydicom
except ImportError:  # pragma: no cover - the deps script installs it
    pydicom = None


def run(args, cwd):
    got = script_run.outputs(args, cwd, TIMEOUT)
    if got is None:
        check(False, "%s ended in time" % " ".join(args[:3]))
    return got


# ---------------------------------------------------------------------------------------
# Lines of both dumps as (path, tag, VR, value, length): the path names the sequence
# items an element lies in, as ((sequence tag, item number), ...).

OURS = re.compile(r"^( *)\(([0-9a-f]{4}),([0-9a-f]{4})\) (\S\S) (\S+) +(\d+) +(\d+|-)  (.*)$")
OUR_ITEM = re.compile(r"^( *)Item (\d+)$")
THEIRS = re.compile(r"^( *)\(([0-9a-f]{4}),([0-9a-f]{4})\) (\S\S) (.*?) *# *(\d+|u/l), *(\d+) (.+)$")


def parse(text, pattern, item_of):
    """The dump's elements as a list of (path, tag, groups): items are counted from their
    lines. `item_of(line)` gives (indent, number or None) for an item line, else None."""
    out = []
    stack = []  # [indent of the sequence element, tag, item number]
    for line in text.splitlines():
        item = item_of(line)
        if item is not None:
            indent, number = item
            while stack and stack[-1][0] >= indent:
                stack.pop()
            if stack:
                stack[-1][2] = number if number is not None else stack[-1][2] + 1
            continue
        m = pattern.match(line)
        if m is None:
            continue
        indent = len(m.group(1))
        tag = (int(m.group(2), 16), int(m.group(3), 16))
        while stack and stack[-1][0] >= indent:
            stack.pop()
        path = tuple((s[1], s[2]) for s in stack)
        out.append((path, tag, m))
        stack.append([indent, tag, 0])
    return out


def our_item(line):
    m = OUR_ITEM.match(line)
    return None if m is None else (len(m.group(1)), int(m.group(2)))


def their_item(line):
    m = re.match(r"^( *)\(fffe,e000\) na ", line)
    return None if m is None else (len(m.group(1)), None)


def numbers_equal(a, b):
    try:
        x, y = float(a), float(b)
    except ValueError:
        return a == b
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return math.isclose(x, y, rel_tol=1e-6, abs_tol=1e-30)


# The VRs one program may take where the other takes another for the same element: the
# dictionary's choice ("US or SS", "OB or OW") for implicit VR, a file's OW for its
# encapsulated pixel data, and UN where one knows the element and the other does not.
SAME_VRS = [{"OB", "OW"}, {"US", "SS"}, {"US", "SS", "OW"}]


def same_vr(a, b):
    return a == b or a == "UN" or b == "UN" or any(a in s and b in s for s in SAME_VRS)


FLOATS = {"FL", "FD", "OF", "OD"}
HEX_LISTS = {"OB", "OW", "UN"}
MORE = re.compile(r"^(.*)\\\.\.\.\((\d+) (\w+)\)$")


def compare_values(what, vr, ours, theirs):
    """One element's value in both dumps, as text."""
    if ours == "(no value)":
        return check(theirs == "(no value available)", what + ": no value", theirs)
    if ours.startswith("["):
        if not theirs.startswith("["):
            return check(False, what + ": text", (ours, theirs))
        text = theirs[1:theirs.rindex("]")].rstrip(" \0")
        if any(ord(c) < 0x20 or ord(c) > 0x7E for c in text):
            return True  # escaped by the tool, raw in dcmdump
        m = re.match(r"^\[(.*)\]\\\.\.\.\((\d+) characters\)$", ours)
        if m:
            return check(text.startswith(m.group(1)) and len(text) == int(m.group(2)), what + ": long text",
                         (ours[:80], theirs[:80]))
        return check(ours[1:-1] == text, what + ": text", (ours, theirs))
    count = None
    m = MORE.match(ours)
    if m:
        ours, count = m.group(1), int(m.group(2))
    mine = ours.split(" (+")[0].split("\\")
    their = theirs.split("\\")
    if count is not None:
        check(len(their) == count, what + ": count of values", (count, len(their)))
        their = their[:len(mine)]
    if vr in FLOATS:
        return check(len(mine) == len(their) and all(numbers_equal(a, b) for a, b in zip(mine, their)),
                     what + ": numbers", (ours, theirs[:200]))
    if vr in HEX_LISTS:
        return check([int(x, 16) for x in mine] == [int(x, 16) for x in their], what + ": hex", (ours, theirs[:200]))
    return check(mine == their, what + ": values", (ours, theirs[:200]))


def compare_text_dump(name, ours, theirs):
    mine = [e for e in parse(ours, OURS, our_item) if e[1][1] != 0]
    their = [e for e in parse(theirs, THEIRS, their_item)
             if e[1][1] != 0 and e[1][0] != 0xFFFE and e[2].group(4) not in ("pi", "na")]
    by_place = {(path, tag): m for path, tag, m in their}
    # dcmdump writes line breaks of a value as they are, over several lines: those are
    # not read back from its dump.
    broken = {(p, t) for p, t, m in mine if "\\x0a" in m.group(8) or "\\x0d" in m.group(8)}
    places = {(p, t) for p, t, _ in mine}
    check(set(by_place) - broken == places - broken, name + ": the same elements in the same places",
          (set(by_place) - broken) ^ (places - broken))
    pixel_items = re.findall(r"^  \(fffe,e000\) pi .*# *(\d+), 1 Item$", theirs, re.M)
    for path, tag, m in mine:
        t = by_place.get((path, tag))
        if t is None:
            continue
        what = "%s %s (%04x,%04x)" % (name, "/".join("%04x%04x.%d" % (g, e, i) for (g, e), i in path), *tag)
        vr, value = m.group(4), m.group(8)
        # dcmdump shows a value it has no VR for as ??, encapsulated pixel data always as OB.
        their_vr = {"??": "UN"}.get(t.group(4), t.group(4))
        if not check(same_vr(vr, their_vr), what + ": VR", (vr, t.group(4))):
            continue
        if value.startswith("pixel data: encapsulated"):
            counts = re.match(r"pixel data: encapsulated, offset table (\d+) bytes, (\d+) fragments?, (\d+) bytes",
                              value)
            sizes = [int(n) for n in pixel_items]
            check(counts is not None and sizes and [int(counts.group(1)), int(counts.group(2)), int(counts.group(3))]
                  == [sizes[0], len(sizes) - 1, sum(sizes[1:])], what + ": fragments", (value, sizes))
        elif value.startswith("pixel data:"):
            check(m.group(7) == t.group(6), what + ": pixel data length", (m.group(7), t.group(6)))
        elif vr == "SQ":
            check(t.group(5).startswith("(Sequence"), what + ": a sequence", t.group(5))
        elif vr == their_vr:
            compare_values(what, vr, value, t.group(5))


# ---------------------------------------------------------------------------------------
# JSON against pydicom's.

SWAP = {"OW": 2, "OF": 4, "OL": 4, "OD": 8, "OV": 8}


def plain(value):
    if isinstance(value, str):
        return value.strip(" \0")
    if value == "" or value is None:
        return None
    return value


def compare_json_value(what, ours, theirs, big_endian, text_ok):
    if isinstance(theirs, dict):
        if not check(isinstance(ours, dict), what + ": a name", (ours, theirs)):
            return
        for group in ("Alphabetic", "Ideographic", "Phonetic"):
            a, b = plain(ours.get(group)), plain(theirs.get(group))
            if text_ok(a) and text_ok(b):
                check(a == b, "%s: %s" % (what, group), (ours, theirs))
        return
    a, b = plain(ours), plain(theirs)
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(b, bool):
        check(numbers_equal(a, b), what + ": number", (a, b))
    elif isinstance(a, str) and isinstance(b, str):
        if text_ok(a) and text_ok(b):
            check(a == b, what + ": text", (a, b))
    else:
        check(a == b or (a is None) == (b is None) and str(a) == str(b), what + ": value", (a, b))


def decoded(text):
    """Base64 strictly read; None when it is not."""
    try:
        return base64.b64decode(text, validate=True)
    except ValueError:
        return None


def compare_json(what, ours, theirs, big_endian, text_ok):
    """Each element pydicom gives (group lengths aside) against the tool's."""
    for tag, element in theirs.items():
        if tag.endswith("0000"):
            continue
        where = "%s %s" % (what, tag)
        mine = ours.get(tag)
        if not check(mine is not None, where + ": present"):
            continue
        vr = element["vr"]
        if not check(same_vr(mine["vr"], vr), where + ": VR", (mine["vr"], vr)) or mine["vr"] != vr:
            continue
        if "InlineBinary" in element:
            raw = base64.b64decode(element["InlineBinary"])
            if big_endian and vr in SWAP:
                n = SWAP[vr]
                raw = b"".join(raw[i:i + n][::-1] for i in range(0, len(raw) - len(raw) % n, n))
            if len(raw) > INLINE_LIMIT:
                check(mine.get("BulkDataLength") == len(raw), where + ": bulk data length",
                      (mine.get("BulkDataLength"), len(raw)))
            else:
                check(decoded(mine.get("InlineBinary", "")) == raw, where + ": inline binary")
            continue
        values = element.get("Value", [])
        mine_values = mine.get("Value", [])
        if not check(len(mine_values) == len(values), where + ": multiplicity", (mine_values, values)):
            continue
        for k, (a, b) in enumerate(zip(mine_values, values)):
            if vr == "SQ":
                compare_json("%s[%d]" % (where, k), a, b, big_endian, text_ok)
            else:
                compare_json_value("%s[%d]" % (where, k), a, b, big_endian, text_ok)


def ascii_only(value):
    return not isinstance(value, str) or all(ord(c) < 0x80 for c in value)


def check_files(cwd):
    for path in sorted(glob.glob(os.path.join(TEST_FILES, "*.dcm"))):
        name = os.path.basename(path)
        got = run([DICOM, "-o:text", "-v", path], cwd)
        if got is None:
            continue
        out, err, _ = got
        if b"Error loading" in err:
            continue  # not a file the tool reads
        text = out.decode("utf-8", "replace")
        check(not any(ord(c) < 0x20 and c != "\n" for c in text), name + ": no control bytes in the text dump")
        theirs = subprocess.run(["dcmdump", "+L", "-Un", "-q", path], capture_output=True, timeout=TIMEOUT)
        if theirs.returncode == 0:
            compare_text_dump(name, text, theirs.stdout.decode("latin-1"))

        got = run([DICOM, "-o:json", "-v", path], cwd)
        if got is None:
            continue
        try:
            ours = json.loads(got[0].decode("utf-8"))
        except ValueError as e:
            check(False, name + ": valid JSON", e)
            continue
        check(isinstance(ours, dict) and got[0].count(b"\n") == 1, name + ": one object on one line")
        try:
            ds = pydicom.dcmread(path)
            theirs_json = ds.to_json_dict(bulk_data_threshold=1 << 40)
        except Exception:  # noqa: BLE001 - only what pydicom produces is compared
            continue
        charset = ds.get("SpecificCharacterSet", "")
        charset = charset if isinstance(charset, str) else "\\".join(charset)
        readable = charset.strip() in ("", "ISO_IR 6", "ISO_IR 100", "ISO_IR 192")
        big_endian = not ds.is_little_endian
        compare_json(name, ours, theirs_json, big_endian, (lambda v: True) if readable else ascii_only)


def check_find(cwd):
    with qr_setup.Archive() as archive:
        patients = archive.fill()
        studies = sum(len(p.studies) for p in patients)
        base = ["-l:QRSCU", "-r:" + archive.title, "-f", "127.0.0.1", str(archive.port), "STUDY"]
        got = run([DICOM, "-o:json"] + base, cwd)
        if got is None:
            return
        lines = got[0].decode("utf-8").splitlines()
        check(len(lines) == studies, "find: one line per match", got[0])
        found = set()
        for line in lines:
            try:
                match = json.loads(line)
            except ValueError as e:
                check(False, "find: each line is JSON", (line, e))
                continue
            check(match.get("00080052", {}).get("Value") == ["STUDY"], "find: the level of a match", match)
            found.add(match.get("00100020", {}).get("Value", [""])[0])
        check(found == {p.patient_id for p in patients}, "find: every patient in the matches", found)
        got = run([DICOM, "-o:text"] + base, cwd)
        if got is not None:
            check(got[0].count(b"(0008,0052) CS QueryRetrieveLevel ") == studies, "find: text lines per match",
                  got[0])


def check_refused(cwd):
    got = run([DICOM, "-o:yaml", "-v", "x.dcm"], cwd)
    if got is not None:
        out, err, code = got
        check(code == 1 and b"unknown output format" in err and b"usage:" in err and out == b"",
              "-o:yaml: refused with the usage and exit 1", got)


def body(cwd):
    check_refused(cwd)
    if pydicom is not None:
        check_files(cwd)
    check_find(cwd)


if __name__ == "__main__":
    sys.exit(script.run(body, DICOM, tools=("dcmdump", "dcmqrscp")))

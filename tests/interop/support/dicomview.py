"""Shared by the file-view scripts: running `dicom -v`, reading its output and dcmdump's into
comparable element records, and small DICOM files written byte by byte.

Kept out of tests/interop itself, where every script is a test of its own."""
import os
import re
import struct
import subprocess

TIMEOUT = 60


def tool(bin_dir):
    return os.path.abspath(os.path.join(bin_dir, "dicom"))


def run_view(bin_dir, folder, names, timeout=TIMEOUT):
    """`dicom -v NAME...` run in `folder` (no dd.txt there, so the tool uses the one
    beside it). Names are relative: an argument that starts with "/" is an option."""
    return subprocess.run([tool(bin_dir), "-v"] + list(names), cwd=folder, capture_output=True,
                          timeout=timeout)


# ---------------------------------------------------------------------------------------
# The tool's output.

HEADER = re.compile(rb"\[-------DICOM Object: (.*)--------\]$")
LINE = re.compile(rb"^(\t*)\(([0-9a-f]{4}), ([0-9a-f]{4}), (-?\d+), (?:Type Unknown|(..), ([^)]*))\) (.*)$")


class Element:
    """One element line of either dump, or an item marker (tag None)."""

    def __init__(self, depth, tag=None, length=None, vr=None, value=None, raw=""):
        self.depth, self.tag, self.length, self.vr, self.value, self.raw = depth, tag, length, vr, value, raw

    @property
    def item(self):
        return self.tag is None

    def __repr__(self):
        if self.item:
            return "%sitem" % ("  " * self.depth)
        return "%s(%04x,%04x) %s %s %r" % ("  " * self.depth, self.tag >> 16, self.tag & 0xFFFF, self.vr,
                                          self.length, self.value)


def parse_view(output):
    """{file name: (elements, report lines)} from the standard output of `dicom -v`. A
    report printed while a file loads comes before its header, so reports are gathered
    up to the header (or the end) and given to the file that follows."""
    files = {}
    current = None
    reports = []
    depth = 0
    lines = output.split(b"\n")
    for raw in lines:
        m = HEADER.search(raw)
        if m:
            # "Continuing parsing" has no line end: the header may follow it on its line.
            if m.start() > 0:
                reports.append(raw[:m.start()].decode("latin-1"))
            current = m.group(1).decode()
            files[current] = ([], reports)
            reports = []
            depth = 0
            continue
        if raw.startswith(b"DICOM ERROR ") or (raw and current is None):
            reports.append(raw.decode("latin-1"))
            continue
        if current is None:
            continue
        elements = files[current][0]
        # Markers are not indented: an item's depth is the number of items open.
        if raw == b"> Start of Sequence":
            depth += 1
            elements.append(Element(depth))
            continue
        if raw == b"> End of Sequence":
            depth -= 1
            continue
        m = LINE.match(raw)
        if not m:
            # A SQ value's own text ("Sequence Item"), or a report printed while dumping.
            continue
        tabs, group, element, length, vr, _desc, value = m.groups()
        elements.append(Element(len(tabs), int(group + element, 16), int(length), vr.decode() if vr else None,
                                view_value(vr.decode() if vr else None, value), raw.decode("latin-1")))
    return files


def significant(elements):
    """Without group lengths, which the tool makes up (see view_vs_dcmdump.py)."""
    return [e for e in elements if e.item or (e.tag & 0xFFFF) != 0]


TEXT_VRS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST", "TM", "UI"}


def view_value(vr, value):
    """The tool's rendering turned into a comparable value: a text, a list of numbers or
    tags, or None when the VR shows nothing comparable."""
    if value == b"(null)":
        return ""
    if vr in TEXT_VRS:
        if value.startswith(b'"') and value.endswith(b'"'):
            return value[1:-1].decode("latin-1").rstrip(" \0")
        return None
    if vr in ("US", "SS", "UL", "SL"):
        return [int(x) for x in value.split()]
    if vr in ("OB", "OW"):
        return [int(x, 16) for x in value.split()]
    if vr == "AT":
        return re.findall(r"\(([0-9a-f]{4}), ([0-9a-f]{4})\)", value.decode())
    return None


# ---------------------------------------------------------------------------------------
# dcmdump's output (dcmdump +L -Un FILE).

DCM_LINE = re.compile(r"^( *)\(([0-9a-f]{4}),([0-9a-f]{4})\) (\S\S) (.*?)\s*#\s*(u/l|\d+),\s*(\d+) (.*)$")


def parse_dcmdump(text):
    """Element records of a dcmdump listing: items become markers, delimiters are left
    out, encapsulated fragments become an item holding one (FFFE,E000) element."""
    elements = []
    for line in text.splitlines():
        m = DCM_LINE.match(line)
        if not m:
            continue
        indent, group, element, vr, value, length, _vm, _name = m.groups()
        tag = int(group + element, 16)
        depth = len(indent) // 4
        if tag in (0xFFFEE00D, 0xFFFEE0DD):
            continue
        if tag == 0xFFFEE000 and vr == "na":
            elements.append(Element((len(indent) + 2) // 4))
            continue
        if tag == 0xFFFEE000 and vr == "pi":
            elements.append(Element((len(indent) + 2) // 4))
            elements.append(Element((len(indent) + 2) // 4, tag, int(length), vr, dcm_value("OB", value), line))
            continue
        elements.append(Element(depth, tag, None if length == "u/l" else int(length), vr, dcm_value(vr, value),
                                line))
    return elements


def dcm_value(vr, value):
    if value == "(no value available)":
        return ""
    if vr in TEXT_VRS:
        if value.startswith("[") and value.endswith("]"):
            return value[1:-1].rstrip(" \0")
        return None
    parts = value.split("\\")
    try:
        if vr in ("US", "SS", "UL", "SL"):
            return [int(x) for x in parts]
        if vr in ("OB", "OW", "pi"):
            return [int(x, 16) for x in parts]
    except ValueError:
        return None
    if vr == "AT":
        return re.findall(r"\(([0-9a-f]{4}),([0-9a-f]{4})\)", value)
    return None


def dcmdump(path, *options):
    return subprocess.run(["dcmdump", "+L", "-Un"] + list(options) + [path], capture_output=True, text=True,
                          errors="replace", timeout=TIMEOUT)


# ---------------------------------------------------------------------------------------
# Files written byte by byte (little endian unless asked).

LONG_FORM = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"}


def explicit(group, element, vr, value, length=None, big=False):
    o = ">" if big else "<"
    n = len(value) if length is None else length
    if vr in LONG_FORM:
        return struct.pack(o + "HH2sHI", group, element, vr.encode(), 0, n) + value
    return struct.pack(o + "HH2sH", group, element, vr.encode(), n) + value


def implicit(group, element, value, length=None):
    return struct.pack("<HHI", group, element, len(value) if length is None else length) + value


def item(element, length):
    return struct.pack("<HHI", 0xFFFE, element, length)


def part10(transfer_syntax, body, sop_class="1.2.840.10008.5.1.4.1.1.7", sop_instance="1.2.3.4.5.6.7.8"):
    def ui(s):
        s = s.encode()
        return s + b"\0" if len(s) % 2 else s

    meta = (explicit(2, 1, "OB", b"\0\1") + explicit(2, 2, "UI", ui(sop_class)) + explicit(2, 3, "UI", ui(sop_instance)) +
            explicit(2, 0x10, "UI", ui(transfer_syntax)))
    return b"\0" * 128 + b"DICM" + explicit(2, 0, "UL", struct.pack("<I", len(meta))) + meta + body

#!/usr/bin/python3
"""Writes data/dd.txt, the tool's data dictionary, from pydicom's copy of the public DICOM
data dictionary (Debian's python3-pydicom):

    /usr/bin/python3 scripts/gen-dd.py > data/dd.txt

One tag line per entry, sorted by tag:  (0010,0010) VR="PN" VM="1" Keyword="PatientName"

- Every public tag, retired ones and the command group 0000 included.
- Repeating groups (50xx, 60xx, 7Fxx) are expanded for each even group, the masked byte
  running 00..FE; an expanded tag that the dictionary lists on its own keeps that entry
  (so (7FE0,0010) stays Pixel Data).
- Masks in the element part are expanded while they cover at most two hex digits
  ((0020,31xx), (0028,04x0)); the wider ones, (1000,xxxN) and (1010,xxxx), are retired
  compression tables of 4096 and 65536 tags each and are left out.
- Where the VR gives a choice ("US or SS", "OB or OW") the first is taken. Pixel Data,
  Overlay Data and Waveform Data are OW instead: PS3.5 fixes OW for them in implicit VR,
  which is what this dictionary is asked about.
- Item and delimiter tags (FFFE,E000/E00D/E0DD) have no VR; they are written as comments.
"""
import sys

import pydicom
from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary

WIDEST_ELEMENT_MASK = 2  # hex digits
IMPLICIT_OW = {"PixelData", "OverlayData", "WaveformData"}


def expand(mask):
    """Every tag matching an 8-digit mask with 'x' wildcards, or [] when left out."""
    group, element = mask[:4], mask[4:]
    if element.count("x") > WIDEST_ELEMENT_MASK:
        return []
    groups = [group]
    if "x" in group:
        # Only whole-byte group masks exist (50xx, 60xx, 7Fxx): even groups only.
        assert group.endswith("xx") and "x" not in group[:2], mask
        groups = ["%s%02X" % (group[:2], b) for b in range(0, 0x100, 2)]
    tags = []
    for g in groups:
        elements = [""]
        for c in element:
            digits = "0123456789ABCDEF" if c == "x" else c
            elements = [e + d for e in elements for d in digits]
        tags.extend(int(g + e, 16) for e in elements)
    return tags


def vr_of(vr, keyword):
    if keyword in IMPLICIT_OW:
        return "OW"
    return vr.split(" or ")[0]


def line(tag, entry):
    vr, vm, _name, _retired, keyword = entry
    head = "(%04X,%04X)" % (tag >> 16, tag & 0xFFFF)
    if vr == "NONE":
        return "# %s %s: no VR" % (head, keyword)
    text = '%s VR="%s" VM="%s"' % (head, vr_of(vr, keyword), vm)
    if keyword:
        text += ' Keyword="%s"' % keyword
    return text


def main():
    entries = dict(DicomDictionary)
    for mask, entry in RepeatersDictionary.items():
        for tag in expand(mask):
            entries.setdefault(tag, entry)
    assert entries[0x00000100][4] == "CommandField", "command group missing"
    out = sys.stdout
    out.write("# Generated from pydicom %s's DICOM data dictionary by scripts/gen-dd.py; "
              "regenerate with: /usr/bin/python3 scripts/gen-dd.py > data/dd.txt\n" % pydicom.__version__)
    for tag in sorted(entries):
        out.write(line(tag, entries[tag]) + "\n")


if __name__ == "__main__":
    main()

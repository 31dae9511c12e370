#!/usr/bin/env python3
"""`dicom -v` checked against DCMTK's dcmdump on the same files.

Fixtures are made with DCMTK (img2dcm from a BMP written here; dcmconv +ti/+te/+tb and
bare data sets; dcmcrle, dcmcjpeg, dcmcjpls; dump2dcm from a text dump with nested
sequences), with pydicom (JPEG 2000, sequences of mixed defined and undefined lengths) and
byte by byte (odd lengths). For every file the elements the tool prints (tag, length, VR
and the value of text and number VRs, sequence items in place) are compared with what
dcmdump reads.

Differences the tool has on purpose, and therefore not counted:
- Group lengths (gggg,0000): the tool prints the ones its objects make up when read out
  (implicit VR counts, one per group and per item), never those of the file.
- Sequence lengths: a sequence's value is not kept once its items are read, so the tool
  prints 00 where dcmdump prints the defined length or u/l; the same for encapsulated
  pixel data.
- VR: the tool prints the VR of its dictionary, not the file's. Where the standard gives
  a choice ("US or SS", "OB or OW") the dictionary holds the first (OW for pixel data) and
  the file may hold the other; tags the dictionary does not know (private ones) print as
  "Type Unknown", and their values are rendered by a text-or-bytes guess, not compared.
- Values are compared as the tool shows them: text VRs up to 64 characters (trailing
  spaces and pad bytes aside), at most 11 numbers (3 for UL and AT), 11 bytes or words,
  nothing for FL, FD, UN, UT and the other VRs, and only where the VR printed is the one
  dcmdump read (a value is rendered by the dictionary's VR).
- UL values are printed with "%ld" of a 32-bit number, so 4294967295 shows as -1.
- Odd lengths: values are held padded to even, so an odd length shows rounded up.

Usage: view_vs_dcmdump.py BIN_DIR [--keep FOLDER]   (--keep: fixtures stay in FOLDER)"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import dicomview as dv  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"

# A text dump for dump2dcm: sequences nested four levels deep, an empty item, a private
# sequence, empty values, multi-valued and long texts, numbers of every integer VR.
DUMP = r"""
(0008,0005) CS [ISO_IR 100]
(0008,0016) UI =SecondaryCaptureImageStorage
(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1.2.3]
(0008,0020) DA (no value available)
(0008,0060) CS [OT]
(0008,1140) SQ (Sequence with undefined length)
  (fffe,e000) na (Item with undefined length)
    (0008,1150) UI [1.2.840.10008.5.1.4.1.1.7]
    (0008,1155) UI [1.2.3.4.5.6.7]
    (0040,a0b0) US 1\258
    (0040,a730) SQ (Sequence with undefined length)
      (fffe,e000) na (Item with undefined length)
        (0040,a010) CS [CONTAINS]
        (0040,a040) CS [CONTAINER]
        (0040,a730) SQ (Sequence with undefined length)
          (fffe,e000) na (Item with undefined length)
            (0040,a010) CS [HAS PROPERTIES]
            (0040,a043) SQ (Sequence with undefined length)
              (fffe,e000) na (Item with undefined length)
                (0008,0100) SH [121071]
                (0008,0102) SH [DCM]
                (0008,0104) LO [Finding]
                (0008,010b) CS (no value available)
              (fffe,e00d) na (ItemDelimitationItem)
            (fffe,e0dd) na (SequenceDelimitationItem)
            (0040,a160) UT [free text]
          (fffe,e00d) na (ItemDelimitationItem)
        (fffe,e0dd) na (SequenceDelimitationItem)
      (fffe,e00d) na (ItemDelimitationItem)
    (fffe,e0dd) na (SequenceDelimitationItem)
  (fffe,e00d) na (ItemDelimitationItem)
  (fffe,e000) na (Item with undefined length)
  (fffe,e00d) na (ItemDelimitationItem)
  (fffe,e000) na (Item with undefined length)
    (0008,1150) UI [1.2.840.10008.5.1.4.1.1.2]
  (fffe,e00d) na (ItemDelimitationItem)
(fffe,e0dd) na (SequenceDelimitationItem)
(0008,2112) SQ (Sequence with undefined length)
(fffe,e0dd) na (SequenceDelimitationItem)
(0009,0010) LO [PRIVATE CREATOR]
(0009,1001) SQ (Sequence with undefined length)
  (fffe,e000) na (Item with undefined length)
    (0009,1002) LO [private value]
    (0010,0020) LO [INNER]
  (fffe,e00d) na (ItemDelimitationItem)
(fffe,e0dd) na (SequenceDelimitationItem)
(0009,1004) OB 01\02\03
(0010,0010) PN [DOE^JOHN]
(0010,0020) LO [ID7]
(0010,0030) DA (no value available)
(0018,0015) CS [CHEST\ABDOMEN\PELVIS]
(0018,0088) DS [1.5]
(0018,9219) SS -1\2\-32768
(0020,0013) IS [7]
(0020,0032) DS [-125.5\-125.5\0]
(0020,4000) LT [A comment that runs longer than the sixty-four characters the tool shows of it]
(0028,0002) US 1
(0028,0004) CS [MONOCHROME2]
(0028,0009) AT (0018,1063)\(0018,1065)
(0028,0010) US 2
(0028,0011) US 2
(0028,0100) US 16
(0028,0101) US 12
(0028,0102) US 11
(0028,0103) US 0
(0028,0106) US 0
(0028,0107) US 4095
(0028,1052) DS [-1024]
(0028,9001) UL 4294967295
(0040,a30a) DS [1\2\3\4\5\6\7\8\9\10\11\12\13]
(7fe0,0010) OW 0001\0200\0fff\0800
"""


def write_bmp(path, width=16, height=8):
    """A 24-bit BMP of a colour ramp."""
    rows = b""
    for y in range(height):
        row = b"".join(bytes([(x * 16) & 255, (y * 32) & 255, ((x + y) * 8) & 255]) for x in range(width))
        rows += row + b"\0" * ((4 - len(row) % 4) % 4)
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def run(args, folder):
    subprocess.run(args, cwd=folder, check=True, capture_output=True, timeout=dv.TIMEOUT)


def pydicom_fixtures(folder):
    """JPEG 2000 (Debian's dcmtk has no encoder: a dummy codestream will do, nobody
    decodes it) and nested sequences of mixed defined and undefined lengths."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    from pydicom.sequence import Sequence

    def base(transfer_syntax):
        ds = Dataset()
        ds.file_meta = FileMetaDataset()
        ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
        ds.file_meta.MediaStorageSOPInstanceUID = "1.2.826.0.1.3680043.2.1143.9.9"
        ds.file_meta.TransferSyntaxUID = transfer_syntax
        ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
        ds.PatientName = "J2K^TEST"
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        return ds

    ds = base("1.2.840.10008.1.2.4.90")
    ds.Rows = ds.Columns = 8
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    codestream = b"\xff\x4f\xff\x51" + bytes(range(40)) + b"\xff\xd9"
    ds.PixelData = encapsulate([codestream, codestream[:20]])
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.save_as(os.path.join(folder, "j2k.dcm"), write_like_original=False)

    def item(**values):
        i = Dataset()
        for k, v in values.items():
            setattr(i, k, v)
        return i

    ds = base("1.2.840.10008.1.2.1")
    inner = item(CodeValue="T-D1100", CodingSchemeDesignator="SRT", CodeMeaning="Head")
    inner.is_undefined_length_sequence_item = True
    middle = item(ReferencedSOPClassUID="1.2.840.10008.5.1.4.1.1.7", ReferencedSOPInstanceUID="1.2.3")
    middle.AnatomicRegionSequence = Sequence([inner])  # defined length, undefined-length item
    deepest = item(CodeValue="X", CodingSchemeDesignator="99", CodeMeaning="")
    middle.PurposeOfReferenceCodeSequence = Sequence([deepest])
    middle["PurposeOfReferenceCodeSequence"].is_undefined_length = True
    ds.ReferencedImageSequence = Sequence([middle, item(ReferencedSOPClassUID="1.2.4")])
    ds["ReferencedImageSequence"].is_undefined_length = False
    ds.PatientID = "MIXED"
    ds.save_as(os.path.join(folder, "mixed.dcm"), write_like_original=False)


def handmade_fixtures(folder):
    """Odd lengths, which DCMTK's writers never produce."""
    # An odd length whose pad byte follows anyway (read by dcmdump with +ae).
    body = dv.explicit(0x0008, 0x0060, "CS", b"OT") + dv.explicit(0x0010, 0x0010, "PN", b"DOE^JAN ", length=7)
    body += dv.explicit(0x0010, 0x0020, "LO", b"ID1\0", length=3) + dv.explicit(0x0028, 0x0010, "US", b"\x08\x00")
    with open(os.path.join(folder, "odd_padded.dcm"), "wb") as f:
        f.write(dv.part10("1.2.840.10008.1.2.1", body))
    # Encapsulated pixel data whose fragments have odd lengths, without pads.
    body = dv.explicit(0x0010, 0x0010, "PN", b"ODD^FRAGMENT")
    body += dv.explicit(0x7FE0, 0x0010, "OB", b"", length=0xFFFFFFFF) + dv.item(0xE000, 0)
    body += dv.item(0xE000, 5) + b"\xff\xd8\x01\xff\xd9" + dv.item(0xE000, 3) + b"\xff\xd8\x02"
    body += dv.item(0xE0DD, 0)
    with open(os.path.join(folder, "odd_fragment.dcm"), "wb") as f:
        f.write(dv.part10("1.2.840.10008.1.2.4.50", body))


def build_fixtures(folder):
    """[(file name, extra dcmdump options)]"""
    write_bmp(os.path.join(folder, "image.bmp"))
    run(["img2dcm", "-i", "BMP", "image.bmp", "base.dcm", "-k", "PatientName=DOE^JOHN", "-k", "PatientID=ID1"], folder)
    files = [("base.dcm", [])]
    for option, name in (("+ti", "implicit.dcm"), ("+te", "explicit.dcm"), ("+tb", "big.dcm")):
        run(["dcmconv", option, "base.dcm", name], folder)
        files.append((name, []))
    for option, name in (("+ti", "bare_implicit.dcm"), ("+te", "bare_explicit.dcm")):
        run(["dcmconv", "-F", option, "base.dcm", name], folder)
        files.append((name, []))
    run(["dcmcrle", "base.dcm", "rle.dcm"], folder)
    run(["dcmcjpeg", "base.dcm", "jpeg.dcm"], folder)
    files += [("rle.dcm", []), ("jpeg.dcm", [])]
    if shutil.which("dcmcjpls"):
        run(["dcmcjpls", "base.dcm", "jpegls.dcm"], folder)
        files.append(("jpegls.dcm", []))

    with open(os.path.join(folder, "nested.dump"), "w") as f:
        f.write(DUMP)
    for options, name in ((["+te", "+e"], "seq_defined.dcm"), (["+te", "-e"], "seq_undefined.dcm"),
                          (["+ti", "+e"], "seq_implicit_defined.dcm"), (["+ti", "-e"], "seq_implicit.dcm"),
                          (["+tb", "-e", "+g"], "seq_big.dcm"), (["+tb", "+e"], "seq_big_defined.dcm"),
                          (["-F", "+ti", "-e"], "seq_bare_implicit.dcm"), (["-F", "+te", "+e"], "seq_bare_explicit.dcm")):
        run(["dump2dcm"] + options + ["nested.dump", name], folder)
        files.append((name, []))

    pydicom_fixtures(folder)
    files += [("j2k.dcm", []), ("mixed.dcm", [])]
    handmade_fixtures(folder)
    files += [("odd_padded.dcm", ["+ae"]), ("odd_fragment.dcm", [])]
    return files


# At most this many values are shown per VR.
SHOWN = {"US": 11, "SS": 11, "UL": 3, "SL": 11, "OB": 11, "OW": 11, "AT": 3}
TEXT_SHOWN = 64



def vr_choices(tag):
    from pydicom.datadict import dictionary_VR
    try:
        return set(v.strip() for v in dictionary_VR(tag).split(" or "))
    except KeyError:
        return set()


def differences(ours, theirs):
    """Every difference that is not one of the deliberate ones (see the module text)."""
    ours, theirs = dv.significant(ours), dv.significant(theirs)
    found = []
    for i, (o, t) in enumerate(zip(ours, theirs)):
        where = "#%d %r / %r" % (i, o, t)
        if o.item or t.item:
            if o.item != t.item or o.depth != t.depth:
                found.append("structure " + where)
                break
            continue
        if o.tag != t.tag or o.depth != t.depth:
            found.append("tag " + where)
            break
        sequence = t.vr in ("SQ", "na") or o.vr == "SQ" or t.length is None
        if not sequence and o.length != t.length + (t.length & 1):
            found.append("length " + where)
        if o.vr is None:
            continue  # unknown to the tool's dictionary
        if o.vr != t.vr:
            if t.vr not in vr_choices(o.tag):
                found.append("VR " + where)
            continue
        if o.value is None or t.value is None:
            continue
        value = t.value
        if o.vr in dv.TEXT_VRS:
            expected = value[:TEXT_SHOWN].rstrip(" \0")
        elif o.vr == "UL":
            # "%ld" of a 32-bit value: the tool shows UL values as signed numbers.
            expected = [v - (1 << 32) if v >= 1 << 31 else v for v in value[:SHOWN[o.vr]]]
        else:
            expected = value[:SHOWN[o.vr]]
        if o.value != expected:
            found.append("value %r != %r at %s" % (o.value, expected, where))
    if len(ours) != len(theirs):
        found.append("count %d != %d; first extra: %r" % (len(ours), len(theirs),
                                                          (ours[len(theirs):] or theirs[len(ours):])[0]))
    return found


def main():
    failures = 0
    keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    if keep:
        os.makedirs(keep, exist_ok=True)
    folder = keep or tempfile.mkdtemp(prefix="view_vs_dcmdump-")
    try:
        files = build_fixtures(folder)
        names = [name for name, _ in files]
        result = dv.run_view(BIN_DIR, folder, names)
        if result.returncode != 0:
            print("dicom -v exited with %d" % result.returncode)
            failures += 1
        views = dv.parse_view(result.stdout)
        for name, options in files:
            if name not in views:
                print("%s: not viewed; stderr: %s" % (name, result.stderr.decode(errors="replace")))
                failures += 1
                continue
            ours, reports = views[name]
            dump = dv.dcmdump(os.path.join(folder, name), *options)
            if dump.returncode != 0:
                print("%s: dcmdump failed: %s" % (name, dump.stderr))
                failures += 1
                continue
            theirs = dv.parse_dcmdump(dump.stdout)
            found = differences(ours, theirs)
            expected_reports = name.startswith("odd_")
            if reports and not expected_reports:
                found.append("reports: %s" % reports)
            if expected_reports and not reports:
                found.append("no report of the odd lengths")
            status = "ok" if not found else "DIFFERS"
            print("%-26s %-7s %3d elements" % (name, status, len(dv.significant(ours))))
            for f in found:
                print("    " + f)
            failures += bool(found)
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
    print("%d file(s) differ" % failures if failures else "all files agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

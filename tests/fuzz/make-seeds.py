#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: tests/fuzz/corpus/TARGET/NAME. Data sets and
files come from pydicom, PDUs and dictionaries are built field by field here, and the
test fixtures (data/sample.dcm, tests/data/dictionary) are copied. Run:
/usr/bin/python3 tests/fuzz/make-seeds.py"""
import io
import os
import struct

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.filebase import DicomBytesIO
from pydicom.filewriter import write_dataset
from pydicom.sequence import Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")

IMPLICIT_LE, EXPLICIT_LE, EXPLICIT_BE = "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
VERIFICATION = "1.2.840.10008.1.1"
APP_CONTEXT = "1.2.840.10008.3.1.1.1"


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Data sets.

def item(**values):
    ds = Dataset()
    for k, v in values.items():
        setattr(ds, k, v)
    return ds


def small_dataset(undefined_sequences):
    ds = Dataset()
    ds.SOPClassUID = SECONDARY_CAPTURE
    ds.SOPInstanceUID = "2.25.1234"
    ds.StudyDate = "20240101"
    ds.PatientName = "FUZZ^SEED"
    ds.PatientID = "123"
    ds.PatientWeight = "70.5"
    inner = item(CodeValue="T-D1100", CodingSchemeDesignator="SRT", CodeMeaning="Head")
    outer = item(ReferencedSOPClassUID=SECONDARY_CAPTURE, ReferencedSOPInstanceUID="2.25.1",
                 PurposeOfReferenceCodeSequence=Sequence([inner]))
    ds.ReferencedImageSequence = Sequence([outer, item(ReferencedSOPInstanceUID="2.25.2")])
    ds.AnatomicRegionSequence = Sequence([])
    ds.Rows = 4
    ds.Columns = 2
    ds.BitsAllocated = 16
    ds.PixelSpacing = ["0.5", "0.5"]
    ds.add_new(0x00091001, "LO", "private")
    ds.add_new(0x00280034, "IS", "1\\1")
    ds.add_new(0x7FE00010, "OW", bytes(range(16)))
    for elem in ds.iterall():
        if elem.VR == "SQ":
            elem.is_undefined_length = undefined_sequences
    return ds


def encoded(ds, little, implicit):
    fp = DicomBytesIO()
    fp.is_little_endian = little
    fp.is_implicit_VR = implicit
    write_dataset(fp, ds)
    return fp.getvalue()


SYNTAXES = {"implicit_le": (True, True), "explicit_le": (True, False), "explicit_be": (False, False)}


def fragments(parts):
    out = struct.pack("<HHI", 0xFFFE, 0xE000, 0)  # empty offset table
    for p in parts:
        out += struct.pack("<HHI", 0xFFFE, 0xE000, len(p)) + p
    return out + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)


def data_sets():
    for index, (name, (little, implicit)) in enumerate(SYNTAXES.items()):
        for undefined in (False, True):
            data = encoded(small_dataset(undefined), little, implicit)
            tail = "undefined" if undefined else "defined"
            put("dataset_" + name, "sequences-" + tail, data)
            put("dataset_roundtrip", name + "-" + tail, bytes([index]) + data)
        # A command group ahead of the data, as a message carries it.
        cmd = command(0x0001, 7, data_set=True)
        put("dataset_" + name, "command-and-data", cmd + encoded(small_dataset(False), little, implicit))
        put("dataset_roundtrip", name + "-command", bytes([index]) + cmd + encoded(small_dataset(False), little, implicit))
    put("dataset_encapsulated", "two-fragments", fragments([b"\xff\xd8\xff\xe0", b"\x01\x02\x03\x04\x05\x06"]))
    put("dataset_encapsulated", "odd-fragment", fragments([b"\x01\x02\x03"]))


def command(field, message_id, data_set):
    """A command group, implicit VR little endian."""
    body = b""
    def element(tag, value):
        return struct.pack("<HHI", tag >> 16, tag & 0xFFFF, len(value)) + value
    uid = VERIFICATION.encode() + b"\0"
    body += element(0x00000002, uid)
    body += element(0x00000100, struct.pack("<H", field))
    body += element(0x00000110, struct.pack("<H", message_id))
    body += element(0x00000800, struct.pack("<H", 0x0000 if data_set else 0x0101))
    return element(0x00000000, struct.pack("<I", len(body))) + body


# Files.

def part10(ds, syntax, big=False, implicit=False):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = syntax
    meta.ImplementationClassUID = "2.25.99"
    ds.file_meta = meta
    ds.is_little_endian = not big
    ds.is_implicit_VR = implicit
    out = io.BytesIO()
    ds.save_as(out, write_like_original=False)
    return out.getvalue()


def files():
    with open(os.path.join(ROOT, "data", "sample.dcm"), "rb") as f:
        put("file_load", "sample.dcm", f.read())
    put("file_load", "implicit.dcm", part10(small_dataset(False), IMPLICIT_LE, implicit=True))
    put("file_load", "explicit-be.dcm", part10(small_dataset(True), EXPLICIT_BE, big=True))
    jpeg = small_dataset(False)
    del jpeg.PixelData
    jpeg.PixelData = encapsulate([b"\xff\xd8\xff\xe0\x00\x10JFIF\xff\xd9"])
    jpeg["PixelData"].is_undefined_length = True
    jpeg["PixelData"].VR = "OB"
    put("file_load", "encapsulated.dcm", part10(jpeg, JPEG_BASELINE))
    put("file_load", "bare-implicit", encoded(small_dataset(False), True, True))


# PDUs (big endian).

def uid_item(kind, text):
    value = text.encode()
    return struct.pack(">BBH", kind, 0, len(value)) + value


def user_information(roles):
    sub = struct.pack(">BBHI", 0x51, 0, 4, 16384)
    sub += uid_item(0x52, "2.25.99")
    if roles:
        uid = SECONDARY_CAPTURE.encode()
        sub += struct.pack(">BBHH", 0x54, 0, 4 + len(uid), len(uid)) + uid + b"\x01\x00"
    sub += uid_item(0x55, "FUZZSEED")
    return struct.pack(">BBH", 0x50, 0, len(sub)) + sub


def associate(kind, contexts):
    body = struct.pack(">HH", 1, 0) + b"ARCHIVE".ljust(16) + b"FUZZER".ljust(16) + bytes(32)
    body += uid_item(0x10, APP_CONTEXT) + contexts + user_information(kind == 1)
    return struct.pack(">BBI", kind, 0, len(body)) + body


def proposed(context_id, abstract, transfers):
    sub = uid_item(0x30, abstract) + b"".join(uid_item(0x40, t) for t in transfers)
    return struct.pack(">BBHBBBB", 0x20, 0, 4 + len(sub), context_id, 0, 0, 0) + sub


def answered(context_id, result, transfer):
    sub = uid_item(0x40, transfer)
    return struct.pack(">BBHBBBB", 0x21, 0, 4 + len(sub), context_id, 0, result, 0) + sub


def fixed(kind, last4):
    return struct.pack(">BBI", kind, 0, 4) + bytes(last4)


def pdata(fragments_):
    """One P-DATA-TF PDU holding (context, header, bytes) fragments."""
    body = b"".join(struct.pack(">IBB", 2 + len(d), c, h) + d for c, h, d in fragments_)
    return struct.pack(">BBI", 4, 0, len(body)) + body


def message(context_id, cmd, data=None, split=2):
    """The PDUs of a command and, when given, its data set, the data set in `split` fragments."""
    out = pdata([(context_id, 0x03, cmd)])
    if data is not None:
        step = max(1, (len(data) + split - 1) // split)
        pieces = [data[i:i + step] for i in range(0, len(data), step)]
        for n, p in enumerate(pieces):
            out += pdata([(context_id, 0x02 if n == len(pieces) - 1 else 0x00, p)])
    return out


def pdus():
    rq = associate(1, proposed(1, VERIFICATION, [IMPLICIT_LE]) +
                   proposed(3, SECONDARY_CAPTURE, [EXPLICIT_LE, EXPLICIT_BE, IMPLICIT_LE]))
    ac = associate(2, answered(1, 0, IMPLICIT_LE) + answered(3, 4, EXPLICIT_LE))
    echo = message(1, command(0x0030, 1, data_set=False))
    store = message(3, command(0x0001, 2, data_set=True), encoded(small_dataset(True), True, False))
    for target in ("pdu_associate_rq", "pdu_roundtrip"):
        put(target, "associate-rq", rq)
    for target in ("pdu_associate_ac", "pdu_roundtrip"):
        put(target, "associate-ac", ac)
    put("pdu_fixed", "all-four", fixed(3, [0, 1, 1, 3]) + fixed(5, [0] * 4) + fixed(6, [0] * 4) + fixed(7, [0, 0, 2, 0]))
    for kind, last in ((3, [0, 1, 2, 2]), (5, [0] * 4), (6, [0] * 4), (7, [0, 0, 0, 0])):
        put("pdu_roundtrip", "fixed-%d" % kind, fixed(kind, last))
    for target in ("pdu_pdata", "pdu_roundtrip"):
        put(target, "echo", echo)
        put(target, "store", store)
    # Two fragments in one PDU.
    put("pdu_pdata", "two-in-one", pdata([(1, 0x01, b"\x00" * 8), (1, 0x03, b"\x01" * 6)]))

    # The engine: a mode byte (bit i: message i piece by piece), then the peer's PDUs.
    big_endian = message(5, command(0x0001, 3, data_set=True), encoded(small_dataset(False), False, False), split=3)
    implicit = message(1, command(0x0001, 4, data_set=True), encoded(small_dataset(False), True, True))
    stream = echo + store + big_endian + implicit + fixed(5, [0] * 4)
    put("engine_receive", "messages", b"\x00" + stream)
    put("engine_receive", "messages-in-pieces", b"\x0a" + stream)
    put("engine_receive", "abort", b"\x00" + echo + fixed(7, [0, 0, 2, 0]))
    # A value large enough to be received into memory of its own, in fragments of 16 KiB.
    large = small_dataset(False)
    large.PixelData = bytes(i & 0xFF for i in range(66000))
    large["PixelData"].VR = "OB"
    data = encoded(large, True, False)
    put("engine_receive", "large-value", b"\x00" + message(3, command(0x0001, 5, data_set=True), data,
                                                             split=(len(data) + 16383) // 16384))


# Dictionaries.

def binary_dictionary(entries, keywords):
    """The "#!BinRTC" form of (group, element, vr, keyword) entries, sorted by tag."""
    entries = sorted(entries)
    n = len(entries)
    key_offset, record_offset = 1028, 1028 + 4 * n
    keyword_block = b"".join(k.encode() + b"\0" for *_, k in entries) if keywords else b""
    header = b"#!BinRTC\r\n\0\0" + struct.pack("<IIIIIII", n, key_offset, 4 * n, record_offset, 12 * n,
                                                 1028 + 16 * n if keywords else 0, len(keyword_block))
    header = header.ljust(1028, b"\0")
    keys = b"".join(struct.pack("<I", g << 16 | e) for g, e, *_ in entries)
    records = b"".join(struct.pack("<HHH", g, e, ord(vr[0]) << 8 | ord(vr[1])) + bytes(6) for g, e, vr, _ in entries)
    return header + keys + records + keyword_block


def dictionaries():
    for name in ("sample.txt", "comments.txt"):
        with open(os.path.join(ROOT, "tests", "data", "dictionary", name), "rb") as f:
            put("dictionary_text", name, f.read())
    with open(os.path.join(ROOT, "data", "dd.txt"), "rb") as f:
        put("dictionary_text", "dd-head.txt", b"".join(f.readlines()[:40]))
    entries = [(0x0010, 0x0010, "PN", "PatientName"), (0x0008, 0x0016, "UI", "SOPClassUID"),
               (0x7FE0, 0x0010, "OW", "PixelData"), (0x0028, 0x0010, "US", "Rows"), (0x0019, 0x10AA, "LO", "")]
    put("dictionary_binary", "keywords.bin", binary_dictionary(entries, True))
    put("dictionary_binary", "no-keywords.bin", binary_dictionary(entries, False))
    put("dictionary_text", "binary.bin", binary_dictionary(entries[:2], True))


def acceptance_files():
    put("acceptance_file", "lists", b"# Who may talk to us, and about what\n"
        b"Archive ARCHIVE1 RemoteAE\nBackup ARCHIVE2 remoteae\nMe FUZZSCP LocalAE\n"
        b"DICOM 1.2.840.10008.3.1.1.1 Application\nEcho 1.2.840.10008.1.1 sop\n"
        b"SC 1.2.840.10008.5.1.4.1.1.7 abstract\nImplicit 1.2.840.10008.1.2 transfer\n"
        b"Explicit 1.2.840.10008.1.2.1 Transfer\r\nOnly TWO\nX Y unknown\n")
    put("acceptance_file", "no-final-newline", b"Echo 1.2.840.10008.1.1 sop\n\tArchive  ARCHIVE1\tRemoteAE")
    put("acceptance_file", "long-words", b"N " + b"W" * 64 + b" RemoteAE\n" + b"L" * 300 + b"\nN V LocalAE\n")


if __name__ == "__main__":
    data_sets()
    files()
    pdus()
    dictionaries()
    acceptance_files()

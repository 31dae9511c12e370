"""Shared by the benchmarks: the loopback helpers of the interop scripts (free ports,
servers stopped by process id), the byte layouts of the files they generate (elements in
implicit and explicit VR little endian, the file header) and the writer of a large
value in blocks, so that a 100 MB image never sits in memory.

The scripts here are benchmarks, not tests: nothing under bench/ runs under ctest."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "interop",
                                "support"))
import loopback  # noqa: E402,F401

SECONDARY_CAPTURE = b"1.2.840.10008.5.1.4.1.1.7"
IMPLICIT_LITTLE_ENDIAN = b"1.2.840.10008.1.2"
EXPLICIT_LITTLE_ENDIAN = b"1.2.840.10008.1.2.1"

# VRs whose explicit form has a 4-byte length after 2 reserved bytes.
LONG_VRS = ("OB", "OW", "SQ", "UN", "UT")
RAMP_BLOCK = bytes(range(256)) * 4096  # 1 MiB


def pad(value):
    """A UID value padded to even length with a zero byte."""
    return value + b"\0" if len(value) % 2 else value


def us(value):
    return struct.pack("<H", value)


def implicit(group, element, value, length=None):
    return struct.pack("<HHI", group, element, len(value) if length is None else length) + value


def explicit(group, element, vr, value, length=None):
    n = len(value) if length is None else length
    if vr in LONG_VRS:
        return struct.pack("<HH2sHI", group, element, vr.encode(), 0, n) + value
    return struct.pack("<HH2sH", group, element, vr.encode(), n) + value


def part10_header(sop_class, instance, transfer_syntax):
    """Preamble, "DICM" and the file meta information of a file in `transfer_syntax`."""
    meta = (explicit(2, 1, "OB", b"\0\1") + explicit(2, 2, "UI", pad(sop_class)) +
            explicit(2, 3, "UI", pad(instance)) + explicit(2, 0x10, "UI", pad(transfer_syntax)))
    return b"\0" * 128 + b"DICM" + explicit(2, 0, "UL", struct.pack("<I", len(meta))) + meta


def secondary_capture_head(instance, rows, columns, bits, pixel_length, patient_name, patient_id, study, series):
    """A whole Secondary Capture file in implicit VR little endian up to the value of its
    pixel data, which is `pixel_length` bytes long."""
    instance = pad(instance)
    body = (implicit(0x0008, 0x0016, pad(SECONDARY_CAPTURE)) + implicit(0x0008, 0x0018, instance) +
            implicit(0x0008, 0x0060, b"OT") + implicit(0x0010, 0x0010, patient_name) +
            implicit(0x0010, 0x0020, patient_id) + implicit(0x0020, 0x000D, pad(study)) +
            implicit(0x0020, 0x000E, pad(series)) +
            implicit(0x0028, 0x0002, us(1)) + implicit(0x0028, 0x0004, b"MONOCHROME2 ") +
            implicit(0x0028, 0x0010, us(rows)) + implicit(0x0028, 0x0011, us(columns)) +
            implicit(0x0028, 0x0100, us(bits)) + implicit(0x0028, 0x0101, us(bits)) +
            implicit(0x0028, 0x0102, us(bits - 1)) + implicit(0x0028, 0x0103, us(0)) +
            implicit(0x7FE0, 0x0010, b"", length=pixel_length))
    return part10_header(SECONDARY_CAPTURE, instance, IMPLICIT_LITTLE_ENDIAN) + body


def write_ramp(f, size):
    """Writes `size` bytes of the repeated ramp 0, 1, ... 255 to the open file, a block at
    a time."""
    left = size
    while left:
        n = min(left, len(RAMP_BLOCK))
        f.write(RAMP_BLOCK[:n])
        left -= n

"""Shared by the benchmark: the loopback helpers of the interop scripts (free ports,
waiting for a listener), the byte layouts of the files it generates (elements in
implicit and explicit VR little endian, the file header), the writers of those files (a
large value goes out in blocks, so that a 1 GB file never sits in memory) and a look at
the connections still open on a port.

Nothing under bench/ runs under ctest."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "interop",
                                "support"))
import loopback  # noqa: E402,F401

SECONDARY_CAPTURE = b"1.2.840.10008.5.1.4.1.1.7"
IMPLICIT_LITTLE_ENDIAN = b"1.2.840.10008.1.2"
EXPLICIT_LITTLE_ENDIAN = b"1.2.840.10008.1.2.1"
UID_ROOT = b"1.2.826.0.1.3680043.2.1143.66"

# VRs whose explicit form has a 4-byte length after 2 reserved bytes.
LONG_VRS = ("OB", "OW", "SQ", "UN", "UT")
RAMP_BLOCK = bytes(range(256)) * 4096  # 1 MiB
UNDEFINED_LENGTH = 0xFFFFFFFF
ITEM, ITEM_END, SEQUENCE_END = 0xE000, 0xE00D, 0xE0DD

# Bytes of pixel data in one row of the benchmark's large images (16-bit, 10,000 columns).
IMAGE_COLUMNS = 10000
IMAGE_ROW_BYTES = IMAGE_COLUMNS * 2
# The small images: 64 x 64, 8-bit.
SMALL_SIDE = 64
# Elements in each item of the element files' sequence.
PER_ITEM = 5

# TCP states of /proc/net/tcp in which a connection is no longer in use.
TCP_IDLE_STATES = ("06", "0A")  # TIME_WAIT, LISTEN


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


def delimiter(element):
    """An item or sequence delimiter (or an item of undefined length)."""
    return struct.pack("<HHI", 0xFFFE, element, UNDEFINED_LENGTH if element == ITEM else 0)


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


def write_image(path, number, rows, columns, bits):
    """A Secondary Capture file in implicit VR little endian (the one transfer syntax every
    program under test takes without converting), its pixel data a ramp written in blocks."""
    size = rows * columns * bits // 8
    with open(path, "wb") as f:
        f.write(secondary_capture_head(UID_ROOT + b".3.%d" % number, rows, columns, bits, size, b"BENCH^IMAGE ",
                                       b"BENCH1", UID_ROOT + b".1", UID_ROOT + b".2"))
        write_ramp(f, size)


def write_large_image(path, size):
    """A 16-bit image of about `size` bytes of pixel data (whole rows of IMAGE_COLUMNS)."""
    write_image(path, 0, max(1, size // IMAGE_ROW_BYTES), IMAGE_COLUMNS, 16)


def write_small_images(folder, count):
    """`count` 64 x 64 8-bit images; their names, relative to the folder's parent."""
    os.makedirs(folder)
    names = []
    for n in range(count):
        names.append(os.path.join(os.path.basename(folder), "s%04d.dcm" % n))
        write_image(os.path.join(folder, "s%04d.dcm" % n), n + 1, SMALL_SIDE, SMALL_SIDE, 8)
    return names


def write_element_file(path, count):
    """A file in explicit VR little endian whose data set holds `count` small elements in
    the items of one sequence (PER_ITEM elements an item), written item by item."""
    with open(path, "wb") as f:
        f.write(part10_header(SECONDARY_CAPTURE, UID_ROOT + b".4", EXPLICIT_LITTLE_ENDIAN))
        f.write(explicit(0x0008, 0x0060, "CS", b"OT") + explicit(0x0010, 0x0010, "PN", b"BENCH^ELEMENT "))
        f.write(explicit(0x0040, 0xA730, "SQ", b"", length=UNDEFINED_LENGTH))
        for i in range(count // PER_ITEM):
            f.write(delimiter(ITEM) + explicit(0x0008, 0x0100, "SH", b"%06d" % i) +
                    explicit(0x0008, 0x0102, "SH", b"DCM ") + explicit(0x0008, 0x0104, "LO", b"Code meaning") +
                    explicit(0x0040, 0xA0B0, "US", us(i & 0xFFFF)) +
                    explicit(0x0040, 0xA30A, "DS", b"%04d" % (i % 10000)) + delimiter(ITEM_END))
        f.write(delimiter(SEQUENCE_END))


def busy_connections(ports):
    """How many TCP connections from or to one of `ports` are still in use (neither
    listening nor in TIME_WAIT): a server still finishing an association has one."""
    busy = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), fields[3]
            if state not in TCP_IDLE_STATES and (local in ports or remote in ports):
                busy += 1
    return busy

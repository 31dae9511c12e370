#!/usr/bin/env python3
"""`dicom -t FILE 127.0.0.1 PORT`, the send-image client, against DCMTK's storescp and a
scripted peer:

- the file storescp writes holds the data set of FILE element for element (both dumped
  by dcmdump after the same re-encoding by dcmconv, file meta information aside): the
  bundled sample, the sample in implicit VR, a 16-bit image with nested sequences, and
  an RLE file, which travels in its own transfer syntax;
- what goes on the wire: the titles "caller" and "called", one context for the file's SOP
  class with the right transfer syntax, the C-STORE-RQ naming the image's instance, and a
  data set without group 0002;
- the four failure lines: a missing file (no connection made), a refusing peer
  (storescp --refuse), a peer that accepts no context for the class, a peer answering a
  status other than 0; with no port it fails as a failed connection. The exit code is 1
  in every case;
- a 64 MB image, alone and in a folder, goes out without being held in memory (the
  sender's peak stays under 16 MB) and arrives byte for byte at `dicom -sc -d:`.

Usage: send_image.py BIN_DIR"""
import os
import select
import subprocess
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 60
RLE = "1.2.840.10008.1.2.5"

FAILED_TO_CONNECT = b"failed to connect\n"
NOT_ACCEPTED = b"DICOM server does not accept type of sent image\n"
FAILED_TO_SEND = b"failed to send DICOM image\n"

SCRIPT = script_run.Script("send image")
check = SCRIPT.check


def run(args, cwd):
    return script_run.run(args, cwd, TIMEOUT)


def send(work, name, port):
    """dicom -t with a name relative to `work` (a leading "/" would make it an option):
    (exit code, standard error)."""
    p = run([DICOM, "-t", name, "127.0.0.1"] + ([str(port)] if port is not None else []), work)
    return (None, b"timed out") if p is None else (p.returncode, p.stderr)


# ---- fixtures -------------------------------------------------------------------------

def make_rich(path):
    """An MR image with 16-bit pixels, sequences nested three deep, numbers of several
    VRs and odd-length texts, in explicit VR little endian."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.sequence import Sequence
    from pydicom.uid import ExplicitVRLittleEndian
    ds = Dataset()
    ds.SOPClassUID = dul.MR_STORAGE
    ds.SOPInstanceUID = "1.2.826.0.1.3680043.2.1143.88.1"
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1143.88.2"
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.2.1143.88.3"
    ds.PatientName = "Rich^Odd"
    ds.PatientID = "ODD"
    ds.Modality = "MR"
    ds.SliceThickness = "1.5"
    ds.EchoTime = "12.25"
    ds.ImageType = ["ORIGINAL", "PRIMARY", "M"]
    ds.InstanceNumber = "7"
    ds.WindowCenter = ["40", "400"]
    leaf = Dataset()
    leaf.CodeValue = "T-A0100"
    leaf.CodingSchemeDesignator = "SRT"
    leaf.CodeMeaning = "Brain"
    middle = Dataset()
    middle.ConceptNameCodeSequence = Sequence([leaf])
    middle.ReferencedFrameNumber = [1, 2, 3]
    outer = Dataset()
    outer.ReferencedSOPClassUID = dul.MR_STORAGE
    outer.ReferencedSOPInstanceUID = "1.2.3.4"
    outer.ContentSequence = Sequence([middle, Dataset()])
    ds.ReferencedImageSequence = Sequence([outer])
    ds.Rows, ds.Columns = 16, 12
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 12, 11
    ds.PixelRepresentation = 1
    ds.SmallestImagePixelValue = -5
    ds.PixelData = b"".join(((i * 37) % 4096 - 5).to_bytes(2, "little", signed=True) for i in range(16 * 12))
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def make_fixtures(work):
    """{name: transfer syntax it is sent in}, files in `work`."""
    shutil.copy(os.path.join(SOURCE_DIR, "data", "sample.dcm"), os.path.join(work, "sample.dcm"))
    make_rich(os.path.join(work, "rich.dcm"))
    names = {"sample.dcm": dul.IMPLICIT_LE, "rich.dcm": dul.IMPLICIT_LE}
    made = run(["dcmconv", "+ti", "sample.dcm", "sample-implicit.dcm"], work)
    if check(made is not None and made.returncode == 0, "dcmconv +ti makes the implicit fixture"):
        names["sample-implicit.dcm"] = dul.IMPLICIT_LE
    made = run(["dcmcrle", "rich.dcm", "rich-rle.dcm"], work)
    if check(made is not None and made.returncode == 0, "dcmcrle makes the RLE fixture"):
        names["rich-rle.dcm"] = RLE
    return names


# ---- against storescp -----------------------------------------------------------------

class Storescp:
    """storescp on a free port, with its listening socket open."""

    def __init__(self, options, folder=None):
        self.port = loopback.free_port()
        self.server = loopback.storescp(self.port, *(options + (["-od", folder] if folder else [])))
        SCRIPT.started_process(self.server.process)
        loopback.wait_listening(self.port, self.server.process)

    def stop(self):
        self.server.stop()


def normalised_dump(work, path, syntax):
    """dcmdump of the file after dcmconv wrote it again (uncompressed ones in implicit VR),
    with explicit sequence lengths and no group lengths; group 0002 and comment lines left
    out."""
    again = os.path.join(work, "again.dcm")
    options = ["+ti"] if syntax == dul.IMPLICIT_LE else []
    made = run(["dcmconv"] + options + ["+e", "-g", path, again], work)
    if made is None or made.returncode != 0:
        return None
    dump = run(["dcmdump", "+L", again], work)
    os.remove(again)
    if dump is None or dump.returncode != 0:
        return None
    return [l for l in dump.stdout.decode(errors="replace").splitlines()
            if l.strip() and not l.lstrip().startswith(("#", "(0002,"))]


def used_syntax(work, path):
    dump = run(["dcmdump", "-M", "+P", "0002,0010", path], work)
    return dump.stdout.decode(errors="replace") if dump is not None else ""


def check_stored(work, names):
    for name, syntax in names.items():
        folder = os.path.join(work, "stored-" + name)
        os.makedirs(folder)
        # RLE arrives only where the peer accepts more than the uncompressed syntaxes.
        scp = Storescp(["+xa"] if syntax == RLE else [], folder)
        code, err = send(work, name, scp.port)
        scp.stop()
        stored = [os.path.join(folder, f) for f in os.listdir(folder)]
        if not check((code, err, len(stored)) == (1, b"", 1), "%s is stored by storescp, exit 1 and silent" % name,
                     (code, err, stored)):
            continue
        check(("=%s" % {RLE: "RLELossless", dul.IMPLICIT_LE: "LittleEndianImplicit"}[syntax])
              in used_syntax(work, stored[0]), "%s travels in %s" % (name, syntax), used_syntax(work, stored[0]))
        mine, theirs = normalised_dump(work, os.path.join(work, name), syntax), normalised_dump(work, stored[0], syntax)
        if mine is None or theirs is None:
            check(False, "%s and its stored copy dump" % name)
            continue
        diff = [("-" + a, "+" + b) for a, b in zip(mine, theirs) if a != b]
        check(mine == theirs, "%s: the stored data set is the file's, element for element" % name,
              "%d vs %d lines, first differences %s" % (len(mine), len(theirs), diff[:3]))


def check_refused(work):
    scp = Storescp(["--refuse"])
    got = send(work, "sample.dcm", scp.port)
    scp.stop()
    check(got == (1, FAILED_TO_CONNECT), "a refusing storescp: failed to connect", got)


def check_rle_not_accepted(work, names):
    """A peer that takes only uncompressed syntaxes: the RLE file's one context is refused."""
    if "rich-rle.dcm" not in names:
        return
    scp = Storescp([])
    got = send(work, "rich-rle.dcm", scp.port)
    scp.stop()
    check(got == (1, NOT_ACCEPTED), "an RLE file to a peer without RLE: not accepted", got)


# ---- against a scripted peer ----------------------------------------------------------

class ScriptedPeer(threading.Thread):
    """Accepts one connection and answers as told: `result` for every proposed context,
    then `status` to the C-STORE-RQ. Records what it received."""

    def __init__(self, result=0, status=0):
        super().__init__(daemon=True)
        self.listener, self.port = loopback.listen(timeout=dul.TIMEOUT)
        self.result, self.status = result, status
        self.request = self.command = self.data = None
        self.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        peer = dul.Peer(conn)
        try:
            got = peer.read_pdu()
            if not got or got[0] != dul.ASSOCIATE_RQ:
                return
            self.request = dul.parse_associate(got[1])
            peer.send(dul.associate_ac(got[1], lambda cid, a, ts: (self.result, ts[0] if ts else "")))
            if self.result != 0:
                while peer.read_pdu() is not None:
                    pass
                return
            self.command = peer.read_message()
            self.data = peer.read_message()
            fields = {e: v for g, e, v in dul.parse_elements(self.command[2])} if len(self.command) == 3 else {}
            response = dul.command_set([(0x0002, fields.get(0x0002, b"")), (0x0100, dul.us(0x8001)),
                                        (0x0120, fields.get(0x0110, b"\0\0")), (0x0800, dul.us(0x0101)),
                                        (0x0900, dul.us(self.status)), (0x1000, fields.get(0x1000, b""))])
            peer.send(dul.p_data(self.command[0], 3, response))
            got = peer.read_pdu()
            if got and got[0] == dul.RELEASE_RQ:
                peer.send(dul.RELEASE_RP_PDU)
        except (OSError, TypeError, IndexError):
            pass
        finally:
            peer.close()
            self.listener.close()


def command_fields(message):
    if not isinstance(message, tuple) or len(message) != 3:
        return {}
    return {(g, e): v for g, e, v in dul.parse_elements(message[2])}


def check_wire(work, names):
    """What the client proposes and sends, on a peer that answers with success."""
    from pydicom import dcmread
    for name, syntax in names.items():
        if name == "sample-implicit.dcm":
            continue
        image = dcmread(os.path.join(work, name))
        peer = ScriptedPeer()
        got = send(work, name, peer.port)
        peer.join(TIMEOUT)
        check(got == (1, b""), "%s to a peer answering status 0: silent, exit 1" % name, got)
        rq = peer.request or {"called": b"", "calling": b"", "contexts": []}
        check(rq["calling"].rstrip(b" \0") == b"caller" and rq["called"].rstrip(b" \0") == b"called",
              "%s: titles caller and called" % name, (rq["calling"], rq["called"]))
        check([c[1:] for c in rq["contexts"]] == [(image.SOPClassUID, [syntax])],
              "%s: one context, its SOP class in %s" % (name, syntax), rq["contexts"])
        fields = command_fields(peer.command)
        check(fields.get((0, 0x1000), b"").rstrip(b"\0") == image.SOPInstanceUID.encode()
              and fields.get((0, 0x0100)) == dul.us(0x0001),
              "%s: the C-STORE-RQ names the image's instance" % name, fields)
        # Elements travel in tag order, so file meta information would come first.
        first = peer.data[2][:2] if isinstance(peer.data, tuple) and len(peer.data) == 3 else b""
        check(first == b"\x08\x00", "%s: the data set starts with group 0008, no group 0002" % name, first)


def check_failures(work):
    # A missing file: its line, and no connection to anyone.
    watch, watch_port = loopback.listen()
    missing = "nonexistent/missing.dcm"
    got = send(work, missing, watch_port)
    connected = select.select([watch], [], [], 0)[0]
    watch.close()
    check(got == (1, b"failed to load %s\n" % missing.encode()) and not connected,
          "a missing file: failed to load, no connection", (got, connected))

    peer = ScriptedPeer(result=3)
    got = send(work, "sample.dcm", peer.port)
    peer.join(TIMEOUT)
    check(got == (1, NOT_ACCEPTED), "a peer refusing the abstract syntax: not accepted", got)

    for status in (0xA700, 0xB000):
        peer = ScriptedPeer(status=status)
        got = send(work, "sample.dcm", peer.port)
        peer.join(TIMEOUT)
        check(got == (1, FAILED_TO_SEND), "a peer answering status %04X: failed to send" % status, got)

    got = send(work, "sample.dcm", None)
    check(got == (1, FAILED_TO_CONNECT), "no port: failed to connect", got)

    # Nobody listening on the port.
    got = send(work, "sample.dcm", loopback.free_port())
    check(got == (1, FAILED_TO_CONNECT), "no peer: failed to connect", got)


# ---- a large image ----------------------------------------------------------------------

LARGE_PIXELS = 64 * 1024 * 1024
PEAK_LIMIT_KB = 16 * 1024


def make_large(path):
    """A secondary-capture image in implicit VR little endian with 64 MB of 16-bit pixels."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ImplicitVRLittleEndian
    ds = Dataset()
    ds.SOPClassUID = dul.SC_STORAGE
    ds.SOPInstanceUID = "1.2.826.0.1.3680043.2.1143.88.64"
    ds.PatientName = "Large^Image"
    ds.PatientID = "LARGE"
    ds.Modality = "OT"
    ds.Columns, ds.Rows = 4096, LARGE_PIXELS // 8192
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.PixelData = bytes(range(251)) * (LARGE_PIXELS // 251) + bytes(LARGE_PIXELS % 251)
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, True
    ds.save_as(path, write_like_original=False)


def data_set_bytes(path):
    """The bytes after a Part-10 file's meta information (its (0002,0000) says how long)."""
    with open(path, "rb") as f:
        head = f.read(132 + 12)
        meta = int.from_bytes(head[132 + 8:132 + 12], "little")
        f.seek(132 + 12 + meta)
        return f.read()


def high_water_kb(pid):
    """VmHWM of a running process in kB, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def send_measured(work, name, port):
    """dicom -t NAME: (exit code, standard error, peak resident kB). The peak is read from
    the running process until it ends: a child's own usage figures would also count what
    it shared with this script before exec."""
    err_path = os.path.join(work, "send-errors.txt")
    with open(err_path, "wb") as err:
        p = SCRIPT.started_process(subprocess.Popen([DICOM, "-t", name, "127.0.0.1", str(port)], cwd=work,
                                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
    peak = 0
    deadline = time.monotonic() + TIMEOUT
    while p.poll() is None and time.monotonic() < deadline:
        peak = max(peak, high_water_kb(p.pid))
        time.sleep(0.002)
    if p.poll() is None:
        return None, b"timed out", peak
    with open(err_path, "rb") as f:
        return p.returncode, f.read(), peak


def check_large(work):
    make_large(os.path.join(work, "large.dcm"))
    os.makedirs(os.path.join(work, "large-folder"))
    os.link(os.path.join(work, "large.dcm"), os.path.join(work, "large-folder", "large.dcm"))
    sent = data_set_bytes(os.path.join(work, "large.dcm"))
    for name in ("large.dcm", "large-folder"):
        folder = os.path.join(work, "kept-" + name)
        port = loopback.free_port()
        server = SCRIPT.started_process(subprocess.Popen([DICOM, "-sc", "-1", "-d:" + folder, str(port)], cwd=work,
                                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                         stderr=subprocess.DEVNULL))
        loopback.wait_listening(port, server)
        code, err, peak = send_measured(work, name, port)
        try:
            server.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            server.kill()
        check((code, err) == (1, b""), "%s: sent, exit 1 and silent" % name, (code, err))
        kept = [os.path.join(folder, f) for f in os.listdir(folder)] if os.path.isdir(folder) else []
        check(len(kept) == 1 and data_set_bytes(kept[0]) == sent, "%s: the data set arrives byte for byte" % name,
              kept)
        print("%s: peak resident size of the sender %d kB" % (name, peak))
        if os.environ.get("ASAN_OPTIONS"):
            # AddressSanitizer's own memory says nothing about the sender's.
            print("skipped under AddressSanitizer: the memory bound of a 64 MB send")
        else:
            check(peak < PEAK_LIMIT_KB, "%s: a 64 MB image is sent without being held whole" % name,
                  "peak %d kB" % peak)


def main():
    def body(work):
        names = make_fixtures(work)
        check_stored(work, names)
        check_refused(work)
        check_rle_not_accepted(work, names)
        check_wire(work, names)
        check_failures(work)
        check_large(work)
    return SCRIPT.run(body, DICOM, ("storescp", "dcmdump", "dcmconv", "dcmcrle"))


if __name__ == "__main__":
    sys.exit(main())

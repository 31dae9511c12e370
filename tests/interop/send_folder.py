#!/usr/bin/env python3
"""`dicom -t FOLDER 127.0.0.1 PORT`, the folder form of send-image, against DCMTK's
storescp and a scripted peer, and the titles of leading options:

- 50 files in nested folders, of three SOP classes in three uncompressed transfer
  syntaxes, plus a JPEG file and a file that is no DICOM: storescp -od stores the 50, each
  holding its source's data set element for element; the JPEG file is listed as not sent
  and the other as not loaded; one summary line counts them. With +xa the JPEG file goes
  too, in its own syntax.
- the proposal: per SOP class one context with implicit and explicit VR little endian
  (and big endian where a file has it), and the JPEG syntax on a context of its own;
- statuses: warnings and failures are listed and counted;
- a port nobody listens on: "failed to connect" with host, port and reason;
- `-l:ME -r:PACS -t FILE` sends those titles; `-t FILE` alone still "caller"/"called".

Usage: send_folder.py BIN_DIR"""
import array
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402
import store_peer  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 120

EXPLICIT_BE = "1.2.840.10008.1.2.2"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
CLASSES = [dul.CT_STORAGE, dul.MR_STORAGE, dul.SC_STORAGE]
SYNTAXES = [dul.EXPLICIT_LE, dul.IMPLICIT_LE, EXPLICIT_BE]
COUNT = 50

SCRIPT = script_run.Script("send folder")
check = SCRIPT.check


def run(args, cwd):
    p = script_run.run(args, cwd, TIMEOUT)
    return (None, b"timed out", b"") if p is None else (p.returncode, p.stderr, p.stdout)


def last_line(text):
    """The summary: the last line of standard output (the file reader's reports on a file
    that does not load come before it)."""
    lines = text.splitlines(True)
    return lines[-1] if lines else b""


def summary(found, sent, warned, failed, skipped):
    return b"%d files found, %d sent, %d with warning, %d failed, %d skipped\n" % (found, sent, warned, failed,
                                                                                  skipped)


# ---- fixtures -------------------------------------------------------------------------

def make_file(path, k, sop_class, syntax):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    ds = Dataset()
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = "1.2.826.0.1.3680043.2.1143.77.%d" % k
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1143.77.1000"
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.2.1143.77.2000.%d" % (k % 3)
    ds.PatientName = "Folder^Send%d" % k
    ds.PatientID = "F%03d" % k
    ds.Modality = "OT"
    ds.InstanceNumber = str(k)
    ds.ImageType = ["ORIGINAL", "PRIMARY"]
    ds.Rows, ds.Columns = 8, 8 + k % 3
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelRepresentation = 0
    if syntax == JPEG_BASELINE:
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 8, 8, 7
        ds.PixelData = encapsulate([b"\xff\xd8\xff\xe0" + bytes(range(60)) + b"\xff\xd9"])
    else:
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 12, 11
        order = "big" if syntax == EXPLICIT_BE else "little"
        ds.PixelData = b"".join(((i * 7 + k) % 4096).to_bytes(2, order) for i in range(ds.Rows * ds.Columns))
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = syntax
    ds.is_little_endian = syntax != EXPLICIT_BE
    ds.is_implicit_VR = syntax == dul.IMPLICIT_LE
    ds.save_as(path, write_like_original=False)


def make_folder(folder):
    """COUNT files over three levels of folders, a JPEG file, a file that is no DICOM."""
    for sub in ("", "a", os.path.join("a", "b")):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for k in range(COUNT):
        sub = ["", "a", os.path.join("a", "b")][k % 3]
        make_file(os.path.join(folder, sub, "f%03d.dcm" % k), k, CLASSES[k % 3], SYNTAXES[(k // 3) % 3])
    make_file(os.path.join(folder, "jpeg.dcm"), 999, dul.CT_STORAGE, JPEG_BASELINE)
    with open(os.path.join(folder, "a", "notes.txt"), "w") as f:
        f.write("no DICOM here\n")


def data_sets(folder):
    """{SOP Instance UID: (data set without meta, transfer syntax)} of the files under it."""
    from pydicom import dcmread
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            try:
                ds = dcmread(os.path.join(root, name))
            except Exception:  # noqa: BLE001 - no DICOM file: not one of the set
                continue
            syntax = str(ds.file_meta.TransferSyntaxUID)
            del ds.file_meta
            out[str(ds.SOPInstanceUID)] = (ds, syntax)
    return out


def same_data_set(a, a_syntax, b, b_syntax):
    """Element for element: tag and value; 16-bit pixels as numbers where the byte order
    changed on the way."""
    if [e.tag for e in a] != [e.tag for e in b]:
        return False
    for x, y in zip(a, b):
        if x.tag == 0x7FE00010 and (a_syntax == EXPLICIT_BE) != (b_syntax == EXPLICIT_BE):
            words = array.array("H", x.value)
            words.byteswap()
            if words.tobytes() != y.value:
                return False
        elif x.value != y.value:
            return False
    return True


# ---- against storescp -----------------------------------------------------------------

def check_storescp(work, source, options, sent_jpeg):
    out = os.path.join(work, "out%d" % len(options))
    os.makedirs(out)
    port = loopback.free_port()
    scp = loopback.storescp(port, *(options + ["-od", out]))
    SCRIPT.started_process(scp.process)
    loopback.wait_listening(port, scp.process)
    code, err, stdout = run([DICOM, "-t", "src", "127.0.0.1", str(port)], work)
    scp.stop()
    what = "storescp %s" % " ".join(options)
    check(code == 1, "%s: exit 1 as the single-file form" % what, code)
    check(last_line(stdout) == summary(COUNT + 2, COUNT + sent_jpeg, 0, 1 - sent_jpeg, 1), "%s: the summary line" % what,
          stdout)
    lines = err.decode(errors="replace").splitlines()
    check("failed to load src/a/notes.txt" in lines, "%s: the file that is no DICOM is listed" % what, lines)
    listed = "not sent src/jpeg.dcm: transfer syntax %s not accepted" % JPEG_BASELINE in lines
    check(listed != bool(sent_jpeg), "%s: the JPEG file %s" % (what, "goes" if sent_jpeg else "is listed as not sent"),
          lines)
    mine, theirs = data_sets(source), data_sets(out)
    check(len(theirs) == COUNT + sent_jpeg, "%s: %d files stored" % (what, COUNT + sent_jpeg), len(theirs))
    differing = [uid for uid, (ds, syntax) in theirs.items()
                 if uid not in mine or not same_data_set(mine[uid][0], mine[uid][1], ds, syntax)]
    check(not differing, "%s: every stored data set is its source's" % what, differing[:3])
    if sent_jpeg:
        jpeg = [s for uid, (ds, s) in theirs.items() if uid.endswith(".999")]
        check(jpeg == [JPEG_BASELINE], "%s: the JPEG file travels in its own syntax" % what, jpeg)


# ---- against a scripted peer ----------------------------------------------------------

def check_proposal(work):
    """Refused at once; what was proposed is recorded."""
    peer = store_peer.StorePeer(reject=(1, 1, 1))
    code, err, stdout = run([DICOM, "-t", "src", "127.0.0.1", str(peer.port)], work)
    peer.join(dul.TIMEOUT)
    contexts = sorted((c[1], tuple(c[2])) for c in (peer.request or {"contexts": []})["contexts"])
    wanted = sorted([(c, (dul.IMPLICIT_LE, dul.EXPLICIT_LE, EXPLICIT_BE)) for c in CLASSES] +
                    [(dul.CT_STORAGE, (JPEG_BASELINE,))])
    check(contexts == wanted, "a context per SOP class with the syntaxes its files need, JPEG apart", contexts)
    check(b"AAssociateRJ: 1, 1, 1\n" in err, "the reject is printed", err)
    check(last_line(stdout) == summary(COUNT + 2, 0, 0, COUNT + 1, 1), "refused: every file failed, the summary says so",
          stdout)


def check_statuses(work):
    """Store k answers warning B000 when k is 3, failure A700 when k is 5."""
    statuses = {3: 0xB000, 5: 0xA700}
    peer = store_peer.StorePeer(status=lambda k: statuses.get(k, 0))
    code, err, stdout = run([DICOM, "-x", "-t", "src", "127.0.0.1", str(peer.port)], work)
    peer.join(dul.TIMEOUT)
    check(len(peer.stores) == COUNT + 1, "the scripted peer got every loadable file", len(peer.stores))
    meta = [s for s in peer.stores if b"\x02\x00\x10\x00" in s[2][:16]]
    check(not meta, "no file meta information travels", len(meta))
    check(last_line(stdout) == summary(COUNT + 2, COUNT - 1, 1, 1, 1), "warnings and failures counted", stdout)
    text = err.decode(errors="replace")
    check("warning for " in text and ": status b000" in text and "failed to send " in text and ": status a700" in text,
          "the warning and the failure are listed with their statuses", text)
    check(code == 1, "-x: a failure status gives exit 1", code)


def check_connect_failure(work):
    port = loopback.free_port()
    code, err, stdout = run([DICOM, "-t", "src", "127.0.0.1", str(port)], work)
    check(err.endswith(b"failed to connect to 127.0.0.1 port %d: Connection refused\n" % port),
          "no listener: failed to connect, with host, port and reason", err)
    check(last_line(stdout) == summary(COUNT + 2, 0, 0, COUNT + 1, 1), "no listener: the summary", stdout)


def check_titles(work):
    for options, calling, called in ((["-l:ME", "-r:PACS"], b"ME", b"PACS"), (["-r:PACS"], b"caller", b"PACS"),
                                     ([], b"caller", b"called")):
        peer = store_peer.StorePeer()
        code, err, _ = run([DICOM] + options + ["-t", os.path.join("src", "f000.dcm"), "127.0.0.1", str(peer.port)],
                           work)
        peer.join(dul.TIMEOUT)
        rq = peer.request or {"calling": b"", "called": b""}
        got = (rq["calling"].rstrip(b" \0"), rq["called"].rstrip(b" \0"), code, err, len(peer.stores))
        check(got == (calling, called, 1, b"", 1), "%s -t FILE: titles %s -> %s" % (options, calling, called), got)
    # Leading options that choose a mode leave -t an unknown option, as before.
    code, err, _ = run([DICOM, "-e", "-t", "src", "127.0.0.1", "104"], work)
    check((code, err.splitlines()[0] if err else b"") == (1, b"unknown option: t"), "-e -t stays an unknown option",
          (code, err))


def body(work):
    source = os.path.join(work, "src")
    make_folder(source)
    check_storescp(work, source, [], 0)
    check_storescp(work, source, ["+xa"], 1)
    check_proposal(work)
    check_statuses(work)
    check_connect_failure(work)
    check_titles(work)


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, ("storescp",)))

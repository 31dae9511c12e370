#!/usr/bin/env python3
"""The archive server (-sq) under load and after a crash, against DCMTK's storescu and
findscu and a scripted peer:

- with -c:2 two associations are served at once; a third is rejected at once (transient,
  service provider presentation, local limit exceeded), and once one ends a new one is
  served;
- killed (SIGKILL) while 20 storescu run at once and restarted, every instance whose
  store was answered with success is found at image level, and no row of the index
  names a file that is missing.

Usage: archive_restart.py BIN_DIR"""
import os
import re
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60
SC = "1.2.840.10008.5.1.4.1.1.7"
SENDERS = 20
PER_SENDER = 15
# Pixel bytes per instance: enough that the stores are still running when the kill comes.
PIXELS = 256 * 256

SCRIPT = script_run.Script("archive restart")
check = SCRIPT.check


def start(work, port, *options):
    server = SCRIPT.started_process(subprocess.Popen(
        [DICOM, "-d:arch", "-l:ARCHIVE"] + list(options) + ["-sq", str(port)], cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    check(loopback.wait_listening(port, server) is not None, "the archive listens")
    return server


def associate(port):
    """A scripted association asking for verification: (peer, PDU type answered, body)."""
    peer = dul.Peer.connect(port)
    peer.send(dul.associate_rq([(1, dul.VERIFICATION, [dul.IMPLICIT_LE])], called="ARCHIVE"))
    answer = peer.read_pdu()
    return peer, answer[0] if answer else None, answer[1] if answer else b""


def limit(work):
    port = loopback.free_port()
    server = start(work, port, "-c:2")
    first, kind1, _ = associate(port)
    second, kind2, _ = associate(port)
    check(kind1 == dul.ASSOCIATE_AC and kind2 == dul.ASSOCIATE_AC, "two associations are served at once",
          (kind1, kind2))
    third, kind3, body = associate(port)
    check(kind3 == dul.ASSOCIATE_RJ and tuple(body[1:4]) == (2, 3, 2),
          "a third is rejected: transient, provider presentation, local limit", (kind3, body))
    third.close()
    first.send(dul.RELEASE_RQ_PDU)
    released = first.read_pdu()
    check(released is not None and released[0] == dul.RELEASE_RP, "the first is released", released)
    first.close()
    # Its turn is given back once its association ended; the next is then served.
    served = False
    deadline = time.time() + 10
    while not served and time.time() < deadline:
        peer, kind, _ = associate(port)
        served = kind == dul.ASSOCIATE_AC
        peer.close()
        if not served:
            time.sleep(0.05)
    check(served, "after one ended, a new association is served")
    second.close()
    server.kill()
    server.wait()


def make_files(folder):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian
    batches = []
    for s in range(SENDERS):
        paths = []
        for n in range(1, PER_SENDER + 1):
            sop = "2.25.77.%d.1.%d" % (s, n)
            meta = FileMetaDataset()
            meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = SC, sop
            meta.TransferSyntaxUID = ExplicitVRLittleEndian
            d = Dataset()
            d.file_meta = meta
            d.SOPClassUID, d.SOPInstanceUID = SC, sop
            d.PatientID, d.PatientName = "R%d" % s, "Restart^%d" % s
            d.StudyInstanceUID, d.SeriesInstanceUID = "2.25.77.%d" % s, "2.25.77.%d.1" % s
            d.Modality, d.InstanceNumber = "OT", n
            d.Rows = d.Columns = 256
            d.SamplesPerPixel, d.PhotometricInterpretation = 1, "MONOCHROME2"
            d.BitsAllocated = d.BitsStored = 8
            d.HighBit, d.PixelRepresentation, d.PixelData = 7, 0, bytes([n % 256]) * PIXELS
            d.is_implicit_VR, d.is_little_endian = False, True
            path = os.path.join(folder, sop + ".in")
            d.save_as(path, write_like_original=False)
            paths.append((sop, path))
        batches.append(paths)
    return batches


def answered(text, batch):
    """The instances of a storescu -v run whose store was answered with success."""
    by_path = {path: sop for sop, path in batch}
    ok, current = set(), None
    for line in text.splitlines():
        sending = re.search(r"Sending file: (\S+)", line)
        if sending:
            current = by_path.get(sending.group(1))
        elif "Received Store Response (Success)" in line and current:
            ok.add(current)
            current = None
    return ok


def found_instances(work, port):
    found = set()
    for s in range(SENDERS):
        out = script_run.outputs(["findscu", "-v", "-S", "-k", "QueryRetrieveLevel=IMAGE",
                                  "-k", "StudyInstanceUID=2.25.77.%d" % s, "-k", "SeriesInstanceUID=2.25.77.%d.1" % s,
                                  "-k", "SOPInstanceUID", "127.0.0.1", str(port)], work, TIMEOUT)
        if out is None:
            continue
        found.update(re.findall(r"\(0008,0018\) UI \[([^\]]*)\]", (out[0] + out[1]).decode(errors="replace")))
    return {f.strip("\0 ") for f in found}


def restart(work):
    port = loopback.free_port()
    batches = make_files(work)
    server = start(work, port)
    arch = os.path.join(work, "arch")
    senders = [subprocess.Popen(["storescu", "-v", "-aec", "ARCHIVE", "127.0.0.1", str(port)] +
                                [p for _, p in batch], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for batch in batches]
    for p in senders:
        SCRIPT.started_process(p)
    # The kill comes while the stores run: once a fifth of them have their files.
    deadline = time.time() + TIMEOUT
    while time.time() < deadline and len([n for n in os.listdir(arch) if n.endswith(".dcm")]) < \
            SENDERS * PER_SENDER // 5:
        time.sleep(0.005)
    server.kill()
    server.wait()
    ok = set()
    for p, batch in zip(senders, batches):
        out, _ = p.communicate(timeout=TIMEOUT)
        ok |= answered(out.decode(errors="replace"), batch)
    total = SENDERS * PER_SENDER
    check(0 < len(ok) < total, "the kill came while stores ran", len(ok))

    start(work, port)
    found = found_instances(work, port)
    check(ok <= found, "every store answered with success is found after the restart",
          (len(ok), len(found), sorted(ok - found)[:5]))
    with sqlite3.connect(os.path.join(arch, "index.sqlite")) as db:
        paths = [row[0] for row in db.execute("SELECT path FROM instance")]
    missing = [p for p in paths if not os.path.isfile(os.path.join(arch, p))]
    check(not missing, "no row names a missing file", missing[:5])
    files = sorted(n for n in os.listdir(arch) if n.endswith(".dcm"))
    check(sorted(paths) == files, "every file is indexed", (len(paths), len(files)))


def body(work):
    limit(work)
    restart(work)


sys.exit(SCRIPT.run(body, DICOM, tools=("storescu", "findscu")))

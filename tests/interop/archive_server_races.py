#!/usr/bin/env python3
"""The archive server of the built `dicom` (-sq) under concurrent stores of the same
instance: several storescu runs at once each send the same SOP Instance UID many times
(two versions of it, told apart by their Study Description). Afterwards the folder
holds exactly one file of that instance, the index has exactly one row for it, the row
names that file, and the file is one of the versions sent; after a restart (which
indexes the folder anew) nothing changes.

Usage: archive_server_races.py BIN_DIR"""
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 120
SC = "1.2.840.10008.5.1.4.1.1.7"
SOP = "2.25.77.1.1"
SENDERS = 8
COPIES = 25  # stores per sender

SCRIPT = script_run.Script("archive server races")
check = SCRIPT.check


def make_file(folder, version):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ImplicitVRLittleEndian
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = SC, SOP
    meta.TransferSyntaxUID = ImplicitVRLittleEndian
    d = Dataset()
    d.file_meta = meta
    d.SOPClassUID, d.SOPInstanceUID = SC, SOP
    d.PatientID, d.PatientName, d.StudyInstanceUID = "R1", "Race^Ray", "2.25.77"
    d.SeriesInstanceUID, d.Modality, d.StudyDescription = "2.25.77.1", "OT", version
    d.is_implicit_VR, d.is_little_endian = True, True
    path = os.path.join(folder, version + ".in")
    d.save_as(path, write_like_original=False)
    return path


def start(work, port):
    server = SCRIPT.started_process(subprocess.Popen(
        [DICOM, "-d:arch", "-c:64", "-sq", str(port)], cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    check(loopback.wait_listening(port, server) is not None, "the archive listens")
    return server


def state(work):
    """(files of the folder, index rows of the instance as (sop, path))."""
    folder = os.path.join(work, "arch")
    files = sorted(n for n in os.listdir(folder) if n.endswith(".dcm"))
    with sqlite3.connect(os.path.join(folder, "index.sqlite")) as db:
        rows = db.execute("SELECT sop_uid, path FROM instance").fetchall()
    return files, rows


def description(path):
    import pydicom
    return str(pydicom.dcmread(path).StudyDescription)


def body(work):
    port = loopback.free_port()
    versions = [make_file(work, v) for v in ("FIRST", "SECOND")]
    server = start(work, port)
    senders = [SCRIPT.started_process(subprocess.Popen(
        ["storescu", "127.0.0.1", str(port)] + [versions[n % 2]] * COPIES, cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for n in range(SENDERS)]
    codes = []
    for s in senders:
        try:
            s.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            s.kill()
        codes.append(s.wait())
    check(codes == [0] * SENDERS, "every sender is answered with success", codes)
    files, rows = state(work)
    check(len(files) == 1 and rows == [(SOP, files[0] if files else None)],
          "one file of the instance, and its one row names it", (files, rows))
    if files:
        check(description(os.path.join(work, "arch", files[0])) in ("FIRST", "SECOND"), "the file is a version sent")
    server.kill()
    server.wait()
    start(work, port)
    check(state(work) == (files, rows), "a restart finds nothing to add or drop", (state(work), files, rows))


sys.exit(SCRIPT.run(body, DICOM, tools=("storescu",)))

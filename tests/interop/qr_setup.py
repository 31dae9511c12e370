#!/usr/bin/env python3
"""A query/retrieve archive for the network scripts: DCMTK's dcmqrscp on a free loopback
port with its own configuration file and storage area in a temporary folder, a HostTable
of move destinations on loopback, and a few patients, studies and series (made with
pydicom) stored into it with storescu. Everything started here is stopped by its own
process id (dcmqrscp's children by the process group it leads).

    import qr_setup
    with qr_setup.StoreSCP("DEST") as dest, qr_setup.Archive(moves={"DEST": dest.port}) as archive:
        archive.fill()                 # the default patients; returns them
        ... dicom -f -r:ARCHIVE 127.0.0.1 archive.port ...   (archive.title is ARCHIVE)
        archive.log()                  # dcmqrscp's debug log so far
        dest.received()                # files the destination stored

    archive.fill(paths, maker)         # or files of the caller's: maker(path, k) writes
                                       # each; returns what the makers returned

Run as a script (BIN_DIR is not needed), it checks the setup itself with DCMTK's findscu
and movescu.

Usage: qr_setup.py [BIN_DIR]"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import List

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402

ARCHIVE_AE = "ARCHIVE"
STORE_TIMEOUT = 60  # seconds storescu has to store a fixture set
STOP_TIMEOUT = 10

SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
EXPLICIT_LITTLE_ENDIAN = "1.2.840.10008.1.2.1"


# ---------------------------------------------------------------------------------------
# Fixtures: what the archive holds, and the files that carry it.

@dataclass
class Image:
    instance_number: int
    sop_instance_uid: str = ""


@dataclass
class Series:
    number: int
    modality: str
    images: List[Image]
    uid: str = ""


@dataclass
class Study:
    date: str
    study_id: str
    series: List[Series]
    uid: str = ""


@dataclass
class Patient:
    patient_id: str
    name: str
    studies: List[Study] = field(default_factory=list)

    def images(self):
        return [image for study in self.studies for series in study.series for image in series.images]


def default_patients():
    """Three patients: one with one study of two series, one with two studies (one shares
    its date with the first patient's), one with a single image. UIDs are derived from the
    position in the tree, the same on every run."""
    patients = [
        Patient("PAT001", "DOE^JOHN", [
            Study("20200101", "S1", [Series(1, "CT", [Image(1), Image(2)]), Series(2, "CT", [Image(1)])]),
        ]),
        Patient("PAT002", "ROE^JANE", [
            Study("20210315", "S2", [Series(1, "MR", [Image(1)])]),
            Study("20200101", "S3", [Series(3, "MR", [Image(1), Image(2)])]),
        ]),
        Patient("PAT0003", "POE^EDGAR^A", [
            Study("20221130", "S4", [Series(7, "CR", [Image(5)])]),
        ]),
    ]
    assign_uids(patients)
    return patients


def assign_uids(patients, root="2.25"):
    """Fills the UIDs left empty: root.1xx.ss.rr.ii from the positions (distinct from
    another tree's only when `root` is)."""
    for p, patient in enumerate(patients, 1):
        for s, study in enumerate(patient.studies, 1):
            study.uid = study.uid or "%s.%d%02d" % (root, 100 + p, s)
            for r, series in enumerate(study.series, 1):
                series.uid = series.uid or "%s.%d" % (study.uid, r)
                for i, image in enumerate(series.images, 1):
                    image.sop_instance_uid = image.sop_instance_uid or "%s.%d" % (series.uid, i)


def write_fixtures(folder, patients):
    """One small secondary-capture file (8x8, 8 bits) per image, explicit VR little endian;
    the paths, in tree order."""
    from pydicom.dataset import Dataset, FileMetaDataset

    os.makedirs(folder, exist_ok=True)
    paths = []
    for patient in patients:
        for study in patient.studies:
            for series in study.series:
                for image in series.images:
                    meta = FileMetaDataset()
                    meta.MediaStorageSOPClassUID = SECONDARY_CAPTURE
                    meta.MediaStorageSOPInstanceUID = image.sop_instance_uid
                    meta.TransferSyntaxUID = EXPLICIT_LITTLE_ENDIAN
                    ds = Dataset()
                    ds.file_meta = meta
                    ds.is_little_endian = True
                    ds.is_implicit_VR = False
                    ds.SOPClassUID = SECONDARY_CAPTURE
                    ds.SOPInstanceUID = image.sop_instance_uid
                    ds.StudyDate = study.date
                    ds.StudyTime = "120000"
                    ds.AccessionNumber = ""
                    ds.Modality = series.modality
                    ds.ConversionType = "WSD"
                    ds.PatientName = patient.name
                    ds.PatientID = patient.patient_id
                    ds.PatientBirthDate = ""
                    ds.PatientSex = ""
                    ds.StudyInstanceUID = study.uid
                    ds.SeriesInstanceUID = series.uid
                    ds.StudyID = study.study_id
                    ds.SeriesNumber = series.number
                    ds.InstanceNumber = image.instance_number
                    ds.SamplesPerPixel = 1
                    ds.PhotometricInterpretation = "MONOCHROME2"
                    ds.Rows = 8
                    ds.Columns = 8
                    ds.BitsAllocated = 8
                    ds.BitsStored = 8
                    ds.HighBit = 7
                    ds.PixelRepresentation = 0
                    ds.PixelData = bytes(range(64))
                    path = os.path.join(folder, "%s.dcm" % image.sop_instance_uid)
                    ds.save_as(path, write_like_original=False)
                    paths.append(path)
    return paths


# ---------------------------------------------------------------------------------------
# Programs in the background, their output in a log file (a pipe nobody reads could fill
# up and stall a verbose server).

class Program:
    def __init__(self, args, log_path, cwd=None, group=False):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, start_new_session=group)
        self._group = group

    def running(self):
        return self.process.poll() is None

    def stop(self):
        """Ends the program (and, for a group leader, the children it forked); its exit code."""
        if self._group:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        elif self.running():
            self.process.kill()
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        finally:
            self._log.close()
        return self.process.returncode

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")


class _Work:
    """A fresh temporary folder, inside `work` when given (so that several servers can
    share the caller's folder without meeting), removed on stop."""

    def __init__(self, work, prefix):
        if work is not None:
            os.makedirs(work, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix=prefix, dir=work)

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


class StoreSCP(_Work):
    """DCMTK's storescp with the AE title `title` on a free loopback port, storing what it
    receives in its own folder (`folder`). Started by the constructor."""

    def __init__(self, title="DEST", work=None, options=()):
        super().__init__(work, "dicomtk-storescp-")
        self.title = title
        self.folder = os.path.join(self.work, "received")
        os.makedirs(self.folder, exist_ok=True)
        self.port = loopback.free_port()
        old = loopback.listeners(self.port)
        self.program = Program(["storescp", "-v", "-aet", title, "-od", self.folder] + list(options)
                               + [str(self.port)], os.path.join(self.work, "storescp.log"))
        if loopback.wait_listening(self.port, self.program.process, old) is None:
            log = self.stop()
            raise RuntimeError("storescp did not start:\n%s" % log)

    def received(self):
        """Paths of the files stored so far, sorted."""
        return sorted(os.path.join(self.folder, n) for n in os.listdir(self.folder))

    def log(self):
        return self.program.log()

    def stop(self):
        """Stops storescp and removes its folder; its log."""
        self.program.stop()
        log = self.program.log()
        self.remove()
        return log

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Archive(_Work):
    """dcmqrscp serving one storage area under the AE title `title`, with `moves` ({AE
    title: port}, all on 127.0.0.1) as its move destinations; `options` go to dcmqrscp.
    start() (or `with`) runs it."""

    def __init__(self, work=None, moves=None, title=ARCHIVE_AE, options=()):
        super().__init__(work, "dicomtk-archive-")
        self.title = title
        self.moves = dict(moves or {})
        self.options = list(options)
        self.storage = os.path.join(self.work, "storage")
        self.config = os.path.join(self.work, "dcmqrscp.cfg")
        self.port = None
        self.program = None
        self.patients = []

    def write_config(self):
        hosts = "".join("peer%d = (%s, 127.0.0.1, %d)\n" % (n, title, port)
                        for n, (title, port) in enumerate(sorted(self.moves.items())))
        with open(self.config, "w") as f:
            f.write("NetworkTCPPort  = %d\n" % self.port)
            f.write("MaxPDUSize      = 16384\n")
            f.write("MaxAssociations = 16\n")
            f.write("HostTable BEGIN\n%sHostTable END\n" % hosts)
            f.write("VendorTable BEGIN\nVendorTable END\n")
            # Title, folder, access, (studies kept, size kept), peers allowed.
            f.write("AETable BEGIN\n%s %s RW (200, 1024mb) ANY\nAETable END\n" % (self.title, self.storage))

    def start(self):
        os.makedirs(self.storage, exist_ok=True)
        self.port = loopback.free_port()
        self.write_config()
        old = loopback.listeners(self.port)
        # Each association in a child of its own: the single-process form of this
        # dcmqrscp does not survive its first released association. The children are
        # ended with the group on stop.
        self.program = Program(["dcmqrscp", "-d", "-c", self.config] + self.options + [str(self.port)],
                               os.path.join(self.work, "dcmqrscp.log"), group=True)
        if loopback.wait_listening(self.port, self.program.process, old) is None:
            log = self.stop()
            raise RuntimeError("dcmqrscp did not start:\n%s" % log)
        return self

    def store(self, paths, calling="STORESCU"):
        """Stores files into the archive with storescu on one association."""
        p = subprocess.run(["storescu", "-aet", calling, "-aec", self.title, "127.0.0.1", str(self.port)]
                           + list(paths), stdin=subprocess.DEVNULL, capture_output=True, timeout=STORE_TIMEOUT)
        if p.returncode != 0:
            raise RuntimeError("storescu failed (%d):\n%s" % (p.returncode, (p.stdout + p.stderr).decode("latin-1")))

    def fill(self, items=None, maker=None):
        """Without `maker`: writes the fixture files of the patients `items`
        (default_patients() when none), stores them and returns the patients. With
        `maker`: `items` are paths, maker(path, k) writes the k-th; the files are stored
        and the makers' results returned."""
        if maker is not None:
            made = [maker(path, k) for k, path in enumerate(items)]
            self.store(items)
            return made
        patients = default_patients() if items is None else items
        self.store(write_fixtures(os.path.join(self.work, "fixtures"), patients))
        self.patients.extend(patients)
        return patients

    def log(self):
        """dcmqrscp's log so far (the children's included)."""
        return self.program.log() if self.program else ""

    def stop(self):
        """Stops dcmqrscp with its children and removes its folder; the log."""
        log = ""
        if self.program:
            self.program.stop()
            log = self.program.log()
            self.program = None
        self.remove()
        return log

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------------------
# Self-check with DCMTK's own clients.

def _run(args):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=STORE_TIMEOUT)


def self_check():
    failures = []
    with StoreSCP("DEST") as dest, Archive(moves={"DEST": dest.port}) as archive:
        patients = archive.fill()
        found = _run(["findscu", "-S", "-aec", ARCHIVE_AE, "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID",
                      "-k", "StudyInstanceUID", "127.0.0.1", str(archive.port)])
        studies = [s.uid for p in patients for s in p.studies]
        text = (found.stdout + found.stderr).decode("latin-1")
        missing = [uid for uid in studies if uid not in text]
        if found.returncode != 0 or missing:
            failures.append("findscu does not see the studies %s:\n%s" % (missing, text))
        moved = _run(["movescu", "-S", "-aet", "CHECK", "-aec", ARCHIVE_AE, "-aem", "DEST", "-k",
                      "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=%s" % patients[0].studies[0].uid,
                      "127.0.0.1", str(archive.port)])
        got = sorted(os.path.basename(f) for f in dest.received())
        want = sorted("SC.%s" % i.sop_instance_uid for i in patients[0].images())
        if moved.returncode != 0 or got != want:
            failures.append("movescu moved %s, not %s:\n%s" % (got, want, (moved.stdout + moved.stderr).decode()))
    for f in failures:
        print("FAIL: %s" % f)
    print("archive setup: %s" % ("ok" if not failures else "failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(self_check())

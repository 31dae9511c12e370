#!/usr/bin/env python3
"""The archive server (-sq) against DCMTK's dcmqrscp over the same files: dcmqrscp has
them stored by storescu (qr_setup), the archive finds them in its folder at start. A
table of findscu queries, in both models, at every level and with single value,
universal, wildcard, date range and UID list matching, is put to both; every match must
come back from both with the same values, key for key.

Usage: archive_vs_dcmqrscp.py BIN_DIR"""
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, HERE)
import loopback  # noqa: E402
import qr_setup  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60

SCRIPT = script_run.Script("archive vs dcmqrscp")
check = SCRIPT.check


def patients():
    """qr_setup's patients and two more: a name sharing a prefix, a study without series
    of the others' modalities, dates at the ends of ranges."""
    extra = [
        qr_setup.Patient("PAT004", "DOE^JANE", [
            qr_setup.Study("20211231", "S5", [qr_setup.Series(1, "OT", [qr_setup.Image(1), qr_setup.Image(2)]),
                                              qr_setup.Series(2, "CT", [qr_setup.Image(1)])]),
            qr_setup.Study("20190704", "S6", [qr_setup.Series(4, "MR", [qr_setup.Image(3)])]),
        ]),
        qr_setup.Patient("XYZ9", "ZED^ANNA", [
            qr_setup.Study("20230101", "S7", [qr_setup.Series(1, "US", [qr_setup.Image(1)])]),
        ]),
    ]
    qr_setup.assign_uids(extra, root="2.25.9")
    return qr_setup.default_patients() + extra


S, P = "-S", "-P"
STUDY_KEYS = ["StudyInstanceUID", "StudyDate", "StudyTime", "StudyID", "AccessionNumber"]
# (model, level, match keys, return keys); the study and series UIDs below are those of
# qr_setup's tree (2.25.10101 is PAT001's study).
QUERIES = [
    (S, "STUDY", ["PatientID=PAT002"], STUDY_KEYS + ["PatientName"]),
    (S, "STUDY", ["StudyDate=20200101"], STUDY_KEYS),
    (S, "STUDY", ["StudyDate=20200101-20211231"], STUDY_KEYS),
    (S, "STUDY", ["StudyDate=-20200101"], STUDY_KEYS),
    (S, "STUDY", ["StudyDate=20211231-"], STUDY_KEYS),
    (S, "STUDY", ["PatientName=DOE*"], STUDY_KEYS + ["PatientID"]),
    (S, "STUDY", ["PatientName=*O*"], STUDY_KEYS + ["PatientName"]),
    (S, "STUDY", ["PatientID=PAT00?"], STUDY_KEYS + ["PatientID"]),
    (S, "STUDY", ["StudyInstanceUID=2.25.10101\\2.25.10202"], STUDY_KEYS),
    (S, "STUDY", ["StudyID=S3"], STUDY_KEYS),
    (S, "STUDY", [], STUDY_KEYS + ["PatientID", "PatientName"]),
    (S, "SERIES", ["StudyInstanceUID=2.25.10101"], ["SeriesInstanceUID", "Modality", "SeriesNumber"]),
    (S, "SERIES", ["StudyInstanceUID=2.25.9.10101", "Modality=CT"], ["SeriesInstanceUID", "SeriesNumber"]),
    (S, "IMAGE", ["StudyInstanceUID=2.25.10101", "SeriesInstanceUID=2.25.10101.1"],
     ["SOPInstanceUID", "InstanceNumber"]),
    (S, "IMAGE", ["StudyInstanceUID=2.25.9.10101", "SeriesInstanceUID=2.25.9.10101.1", "InstanceNumber=2"],
     ["SOPInstanceUID"]),
    (P, "PATIENT", [], ["PatientID", "PatientName"]),
    (P, "PATIENT", ["PatientName=DOE^*"], ["PatientID"]),
    (P, "PATIENT", ["PatientID=PAT0003"], ["PatientName"]),
    (P, "STUDY", ["PatientID=PAT004"], STUDY_KEYS),
    (P, "STUDY", ["PatientID=PAT001", "StudyDate=20200101-"], STUDY_KEYS),
    (P, "SERIES", ["PatientID=PAT002", "StudyInstanceUID=2.25.10201"], ["SeriesInstanceUID", "Modality"]),
    (P, "IMAGE", ["PatientID=PAT002", "StudyInstanceUID=2.25.10202", "SeriesInstanceUID=2.25.10202.1"],
     ["SOPInstanceUID", "InstanceNumber"]),
]

ELEMENT = re.compile(r"\(([0-9a-f]{4},[0-9a-f]{4})\) \w\w (?:\[([^\]]*)\]|\(no value available\))")


def answers(port, model, level, match, keys):
    """The matches of a findscu run as a sorted list of sorted (tag, value) tuples, or the
    reason it failed."""
    args = ["findscu", "-v", model, "-aec", qr_setup.ARCHIVE_AE, "-k", "QueryRetrieveLevel=" + level]
    # A key given twice would be asked for with the later (empty) value.
    matched = {m.split("=")[0] for m in match}
    for k in match + [k for k in keys if k not in matched]:
        args += ["-k", k]
    out = script_run.outputs(args + ["127.0.0.1", str(port)], None, TIMEOUT)
    if out is None:
        return "time-out"
    text = (out[0] + out[1]).decode(errors="replace")
    if "Received Final Find Response (Success)" not in text:
        return text[-300:]
    found = []
    for response in text.split("Find Response:")[1:]:
        if "(Pending)" not in response.splitlines()[0]:
            continue
        pairs = []
        for tag, value in ELEMENT.findall(response):
            # (0008,0005) and anything else not asked for is either server's own business.
            if tag in ("0008,0005", "0008,0054", "0088,0130", "0040,a730"):
                continue
            pairs.append((tag, (value or "").strip("\0 ")))
        found.append(tuple(sorted(pairs)))
    return sorted(found)


def body(work):
    tree = patients()
    with qr_setup.Archive() as theirs:
        theirs.fill(tree)
        folder = os.path.join(work, "arch")
        shutil.copytree(os.path.join(theirs.work, "fixtures"), folder)
        port = loopback.free_port()
        ours = SCRIPT.started_process(subprocess.Popen(
            [DICOM, "-d:" + folder, "-l:" + qr_setup.ARCHIVE_AE, "-sq", str(port)], cwd=work,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(loopback.wait_listening(port, ours) is not None, "the archive listens")
        for model, level, match, keys in QUERIES:
            expected = answers(theirs.port, model, level, match, keys)
            got = answers(port, model, level, match, keys)
            what = "%s %s %s" % (model, level, " ".join(match) or "(universal)")
            check(isinstance(expected, list) and expected, "dcmqrscp answers %s" % what, expected)
            check(got == expected, "the same matches as dcmqrscp: %s" % what, (got, expected))


sys.exit(SCRIPT.run(body, DICOM, tools=("dcmqrscp", "storescu", "findscu")))

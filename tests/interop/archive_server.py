#!/usr/bin/env python3
"""The archive server of the built `dicom` (-sq over -d:, moves to the destinations of
-q:) against DCMTK's storescu, findscu, movescu, getscu and storescp:

- storescu of a small archive (two patients, three studies, four series) is answered with
  success and leaves one file per instance;
- findscu in both models at every level, with single value, universal, wildcard, person
  name without case, date range and UID list matching, finds what the files hold, and
  is answered the counts of related studies, series and instances and a study's
  modalities when it asks for them; a
  series query without its study in Study Root is refused with 0xA900; hostile values
  (SQL, 64 KiB, wildcards only, malformed ranges) end in matches or a failure status;
- movescu of a study to storescp delivers its instances, each C-STORE naming the move's
  originator (title and message ID); an unknown destination gets
  0xA801; getscu of a study retrieves its instances, the SCP role it proposes for the
  storage classes granted in the A-ASSOCIATE-AC;
- an RLE object is kept in RLE; moved, it goes in RLE to a destination that takes it and
  fails (never converted) to one that takes only uncompressed syntaxes;
- after SIGKILL, a removed file's rows are dropped and a file copied in is indexed at
  the next start;
- a malformed destinations line stops the start with its line number.

Usage: archive_server.py BIN_DIR"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60
SC = "1.2.840.10008.5.1.4.1.1.7"

SCRIPT = script_run.Script("archive server")
check = SCRIPT.check

# patient id, name, study, date, series, modality, instances
ARCHIVE = [
    ("P1", "Doe^Jane", "2.25.1", "20260105", "2.25.1.1", "CT", 3),
    ("P1", "Doe^Jane", "2.25.1", "20260105", "2.25.1.2", "MR", 2),
    ("P1", "Doe^Jane", "2.25.2", "20261231", "2.25.2.1", "CT", 1),
    ("P2", "Roe^Richard", "2.25.3", "20251231", "2.25.3.1", "OT", 2),
]


def make_files(folder):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ImplicitVRLittleEndian
    paths = []
    for pid, name, study, date, series, modality, count in ARCHIVE:
        for n in range(1, count + 1):
            sop = "%s.%d" % (series, n)
            meta = FileMetaDataset()
            meta.MediaStorageSOPClassUID = SC
            meta.MediaStorageSOPInstanceUID = sop
            meta.TransferSyntaxUID = ImplicitVRLittleEndian
            d = Dataset()
            d.file_meta = meta
            d.SOPClassUID, d.SOPInstanceUID = SC, sop
            d.PatientID, d.PatientName, d.StudyInstanceUID, d.StudyDate = pid, name, study, date
            d.SeriesInstanceUID, d.Modality, d.InstanceNumber = series, modality, n
            d.Rows = d.Columns = 2
            d.SamplesPerPixel, d.PhotometricInterpretation = 1, "MONOCHROME2"
            d.BitsAllocated = d.BitsStored = 8
            d.HighBit, d.PixelRepresentation, d.PixelData = 7, 0, b"\0\1\2\3"
            d.is_implicit_VR, d.is_little_endian = True, True
            path = os.path.join(folder, sop + ".in")
            d.save_as(path, write_like_original=False)
            paths.append(path)
    return paths


RLE = "1.2.840.10008.1.2.5"


# study, its procedure codes (value, scheme, meaning), its referenced studies (class, instance)
CODED = [
    ("2.25.7", [("XR1", "LOCAL", "Chest"), ("CT2", "DCM", "Head")], [("2.25.7.99", "2.25.70")]),
    ("2.25.8", [("CT2", "LOCAL", "Knee")], []),
]


def make_coded_files(folder):
    """One instance per study of CODED (patient P7), with its sequences."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ImplicitVRLittleEndian
    paths = []
    for study, codes, references in CODED:
        sop = study + ".1.1"
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = SC, sop
        meta.TransferSyntaxUID = ImplicitVRLittleEndian
        d = Dataset()
        d.file_meta = meta
        d.SOPClassUID, d.SOPInstanceUID = SC, sop
        d.PatientID, d.PatientName, d.StudyInstanceUID = "P7", "Code^Cora", study
        d.SeriesInstanceUID, d.Modality = study + ".1", "OT"
        d.ProcedureCodeSequence = []
        for value, scheme, meaning in codes:
            item = Dataset()
            item.CodeValue, item.CodingSchemeDesignator, item.CodeMeaning = value, scheme, meaning
            d.ProcedureCodeSequence.append(item)
        d.ReferencedStudySequence = []
        for sop_class, instance in references:
            item = Dataset()
            item.ReferencedSOPClassUID, item.ReferencedSOPInstanceUID = sop_class, instance
            d.ReferencedStudySequence.append(item)
        d.is_implicit_VR, d.is_little_endian = True, True
        path = os.path.join(folder, sop + ".in")
        d.save_as(path, write_like_original=False)
        paths.append(path)
    return paths


def items(match, sequence):
    """The items of a sequence in a findscu match, each as the 'tag=value' texts in it."""
    lines = match.splitlines()
    found, inside, depth = [], False, None
    for line in lines:
        line = line[3:] if line.startswith("I: ") else line
        indent = len(line) - len(line.lstrip())
        text = line.strip()
        if text.startswith("(%s)" % sequence):
            inside, depth = True, indent
            continue
        if not inside:
            continue
        if indent <= depth and text.startswith("("):
            break
        if text.startswith("(fffe,e000)"):
            found.append([])
        hit = re.match(r"\((\w{4},\w{4})\) \w\w \[([^\]]*)\]", text)
        if hit and found:
            found[-1].append("%s=%s" % (hit.group(1), hit.group(2).strip(" \0")))
        elif text.startswith("(") and found and "(no value" in text:
            found[-1].append("%s=" % text[1:10])
    return found


def make_rle_file(folder):
    """An RLE lossless object (its one fragment is not decoded by anyone here)."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = SC, "2.25.9.1.1"
    meta.TransferSyntaxUID = RLE
    d = Dataset()
    d.file_meta = meta
    d.SOPClassUID, d.SOPInstanceUID = SC, "2.25.9.1.1"
    d.PatientID, d.PatientName, d.StudyInstanceUID, d.StudyDate = "Q9", "Rle^Ray", "2.25.9", "20260301"
    d.SeriesInstanceUID, d.Modality, d.InstanceNumber = "2.25.9.1", "OT", 1
    d.Rows = d.Columns = 2
    d.SamplesPerPixel, d.PhotometricInterpretation = 1, "MONOCHROME2"
    d.BitsAllocated = d.BitsStored = 8
    d.HighBit, d.PixelRepresentation = 7, 0
    header = (1).to_bytes(4, "little") + (64).to_bytes(4, "little") + bytes(56)
    d.PixelData = encapsulate([header + b"\x03\x00\x01\x02\x03\x00"])
    d["PixelData"].VR = "OB"
    d.is_implicit_VR, d.is_little_endian = False, True
    path = os.path.join(folder, "rle.in")
    d.save_as(path, write_like_original=False)
    return path


def syntax_of(path):
    import pydicom
    return str(pydicom.dcmread(path, stop_before_pixels=True).file_meta.TransferSyntaxUID)


def start(work, port, *options):
    server = SCRIPT.started_process(subprocess.Popen(
        [DICOM, "-d:arch", "-l:ARCHIVE"] + list(options) + ["-sq", str(port)], cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    check(loopback.wait_listening(port, server) is not None, "the archive listens")
    return server


def find(work, port, model, keys):
    """(matches as lists of 'tag=value' texts, the final status line) of a findscu run."""
    args = ["findscu", "-v", model]
    for k in keys:
        args += ["-k", k]
    out = script_run.outputs(args + ["127.0.0.1", str(port)], work, TIMEOUT)
    if out is None:
        return None, "time-out"
    text = (out[0] + out[1]).decode(errors="replace")
    responses = text.split("Find Response:")[1:]
    matches = [r for r in responses if "(Pending)" in r.splitlines()[0]]
    final = re.search(r"Received Final Find Response \(([^)]*)\)", text)
    return matches, final.group(1) if final else text[-300:]


def values(matches, tag):
    found = []
    for m in matches:
        hit = re.search(r"\(%s\) \w\w \[([^\]]*)\]" % re.escape(tag), m)
        found.append(hit.group(1).strip() if hit else "")
    return sorted(found)


def body(work):
    port, store_port = loopback.free_port(), loopback.free_port()
    files = make_files(work)
    with open(os.path.join(work, "bad.txt"), "w") as f:
        f.write("# destinations\nSTORE 127.0.0.1 %d\nBROKEN 127.0.0.1\n" % store_port)
    bad = script_run.outputs([DICOM, "-d:arch", "-q:bad.txt", "-sq", str(port)], work, TIMEOUT)
    check(bad is not None and b"bad.txt:3:" in bad[1], "a malformed destination names its line", bad)
    with open(os.path.join(work, "dest.txt"), "w") as f:
        f.write("# destinations\nSTORE 127.0.0.1 %d\n\n" % store_port)

    server = start(work, port, "-q:dest.txt")
    out = script_run.outputs(["storescu", "-aec", "ARCHIVE", "127.0.0.1", str(port)] + files, work, TIMEOUT)
    check(out is not None and out[2] == 0, "storescu stores the archive", out)
    stored = sorted(n for n in os.listdir(os.path.join(work, "arch")) if n.endswith(".dcm"))
    check(len(stored) == 8, "one file per instance", stored)

    S, P = "-S", "-P"
    cases = [
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=P1"], "0020,000d", ["2.25.1", "2.25.2"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientName=doe*"], "0020,000d", ["2.25.1", "2.25.2"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "StudyDate=20260101-"], "0020,000d",
         ["2.25.1", "2.25.2"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "StudyDate=-20251231"], "0020,000d", ["2.25.3"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=2.25.1\\2.25.3"], "0020,000d", ["2.25.1", "2.25.3"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=P?"], "0020,000d",
         ["2.25.1", "2.25.2", "2.25.3"]),
        (S, ["QueryRetrieveLevel=SERIES", "StudyInstanceUID=2.25.1", "SeriesInstanceUID", "Modality"], "0008,0060",
         ["CT", "MR"]),
        (S, ["QueryRetrieveLevel=IMAGE", "StudyInstanceUID=2.25.1", "SeriesInstanceUID=2.25.1.1", "SOPInstanceUID"],
         "0008,0018", ["2.25.1.1.1", "2.25.1.1.2", "2.25.1.1.3"]),
        (P, ["QueryRetrieveLevel=PATIENT", "PatientID", "PatientName"], "0010,0020", ["P1", "P2"]),
        (P, ["QueryRetrieveLevel=STUDY", "PatientID=P2", "StudyInstanceUID"], "0020,000d", ["2.25.3"]),
        (P, ["QueryRetrieveLevel=SERIES", "PatientID=P1", "StudyInstanceUID=2.25.2", "SeriesInstanceUID"],
         "0020,000e", ["2.25.2.1"]),
        (P, ["QueryRetrieveLevel=IMAGE", "PatientID=P2", "StudyInstanceUID=2.25.3", "SeriesInstanceUID=2.25.3.1",
             "SOPInstanceUID"], "0008,0018", ["2.25.3.1.1", "2.25.3.1.2"]),
        # counts and modalities, computed from the index
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=P1", "ModalitiesInStudy"], "0008,0061",
         ["CT", "CT\\MR"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=2.25.1", "NumberOfStudyRelatedSeries"], "0020,1206", ["2"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=2.25.1", "NumberOfStudyRelatedInstances"], "0020,1208",
         ["5"]),
        (S, ["QueryRetrieveLevel=SERIES", "StudyInstanceUID=2.25.1", "SeriesInstanceUID",
             "NumberOfSeriesRelatedInstances"], "0020,1209", ["2", "3"]),
        (P, ["QueryRetrieveLevel=PATIENT", "PatientID", "NumberOfPatientRelatedStudies"], "0020,1200", ["1", "2"]),
        (P, ["QueryRetrieveLevel=PATIENT", "PatientID=P1", "NumberOfPatientRelatedSeries"], "0020,1202", ["3"]),
        (P, ["QueryRetrieveLevel=PATIENT", "PatientID=P1", "NumberOfPatientRelatedInstances"], "0020,1204", ["6"]),
        # hostile values are only values
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=P1' OR '1'='1"], "0020,000d", []),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientName=" + "x" * 65534], "0020,000d", []),
        (S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=****"], "0020,000d",
         ["2.25.1", "2.25.2", "2.25.3"]),
    ]
    for model, keys, tag, expected in cases:
        matches, final = find(work, port, model, keys)
        shown = " ".join(k[:40] for k in keys)
        check(matches is not None and values(matches, tag) == expected and final == "Success",
              "findscu %s %s" % (model, shown), (values(matches or [], tag), final))
    # Sequence matching of one item: the item's keys match as keys do, and the matching
    # items come back with the keys the item asked for.
    out = script_run.outputs(["storescu", "-aec", "ARCHIVE", "127.0.0.1", str(port)] + make_coded_files(work), work,
                             TIMEOUT)
    check(out is not None and out[2] == 0, "storescu stores the coded studies", out)
    study_p7 = ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=P7"]
    code = "ProcedureCodeSequence[0]."
    sequence_cases = [
        ([code + "CodeValue=CT2", code + "CodeMeaning"], "0008,1032",
         {"2.25.7": [["0008,0100=CT2", "0008,0104=Head"]], "2.25.8": [["0008,0100=CT2", "0008,0104=Knee"]]}),
        ([code + "CodeValue=CT2", code + "CodingSchemeDesignator=LOCAL"], "0008,1032",
         {"2.25.8": [["0008,0100=CT2", "0008,0102=LOCAL"]]}),
        ([code + "CodeValue=XR1", code + "CodingSchemeDesignator=DCM"], "0008,1032", {}),
        ([code + "CodeMeaning=*e*", code + "CodeValue", code + "(0008,0105)"], "0008,1032",
         {"2.25.7": [["0008,0100=XR1", "0008,0104=Chest", "0008,0105="],
                     ["0008,0100=CT2", "0008,0104=Head", "0008,0105="]],
          "2.25.8": [["0008,0100=CT2", "0008,0104=Knee", "0008,0105="]]}),
        ([code + "CodeMeaning=C*"], "0008,1032", {"2.25.7": [["0008,0104=Chest"]]}),
        ([code + "CodeValue"], "0008,1032",
         {"2.25.7": [["0008,0100=XR1"], ["0008,0100=CT2"]], "2.25.8": [["0008,0100=CT2"]]}),
        # a sequence without an item: universal, each item with every key kept of it
        (["ReferencedStudySequence"], "0008,1110",
         {"2.25.7": [["0008,1150=2.25.7.99", "0008,1155=2.25.70"]], "2.25.8": []}),
        (["ReferencedStudySequence[0].ReferencedSOPInstanceUID=2.25.70"], "0008,1110",
         {"2.25.7": [["0008,1155=2.25.70"]]}),
    ]
    for keys, sequence, expected in sequence_cases:
        matches, final = find(work, port, S, study_p7 + keys)
        got = {}
        for m in matches or []:
            uid = re.search(r"\(0020,000d\) UI \[([^\]]*)\]", m)
            got[uid.group(1).strip() if uid else "?"] = [sorted(i) for i in items(m, sequence)]
        check(got == expected and final == "Success", "sequence key %s" % " ".join(keys), (got, final))
    two_items = ["ProcedureCodeSequence[0].CodeValue=XR1", "ProcedureCodeSequence[1].CodeValue=CT2"]
    matches, final = find(work, port, S, study_p7 + two_items)
    check(matches == [] and "DataSetDoesNotMatchSOPClass" in final, "a sequence key of two items is refused", final)

    # An unasked key the archive keeps is not answered; an asked one it does not keep is empty.
    matches, _ = find(work, port, S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=2.25.3", "0032,4000"])
    check(matches and "(0010,0020)" not in matches[0] and "(0032,4000)" in matches[0], "only asked keys come back",
          matches)
    refused = [
        (S, ["QueryRetrieveLevel=SERIES", "SeriesInstanceUID"]),
        (S, ["QueryRetrieveLevel=PATIENT", "PatientID"]),
        (P, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyDate=20261231-20260101"]),
        (S, ["QueryRetrieveLevel=STUDY", "StudyDate=2026-01-01"]),
    ]
    for model, keys in refused:
        matches, final = find(work, port, model, keys)
        check(matches == [] and "DataSetDoesNotMatchSOPClass" in final, "refused: %s %s" % (model, keys), final)

    received = os.path.join(work, "received")
    os.mkdir(received)
    # storescp's debug log shows each C-STORE-RQ's command, its move originator included.
    log_path = os.path.join(work, "storescp.log")
    with open(log_path, "wb") as log_file:
        destination = SCRIPT.started_process(subprocess.Popen(
            ["storescp", "-d", "-aet", "STORE", "-od", received, str(store_port)], stdin=subprocess.DEVNULL,
            stdout=log_file, stderr=subprocess.STDOUT))
    loopback.wait_listening(store_port, destination)
    out = script_run.outputs(["movescu", "-v", "-S", "-aet", "MOVER", "-aem", "STORE", "-k",
                              "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=2.25.1", "127.0.0.1", str(port)],
                             work, TIMEOUT)
    destination.kill()
    destination.wait()
    with open(log_path, "rb") as log_file:
        log = log_file.read().decode(errors="replace")
    check(out is not None and out[2] == 0 and len(os.listdir(received)) == 5, "movescu moves a study to storescp",
          (out, os.listdir(received)))
    move_id = re.search(r"Sending Move Request \(MsgID (\d+)", (out[1] if out else b"").decode(errors="replace"))
    titles = re.findall(r"Move Originator AE Title\s*: (\S*)", log)
    ids = re.findall(r"Move Originator ID\s*: (\d+)", log)
    check(move_id is not None and titles == ["MOVER"] * 5 and ids == [move_id.group(1)] * 5,
          "each C-STORE of a move names its originator's title and message ID",
          (move_id and move_id.group(0), titles, ids))
    with loopback.storescp(store_port, "-aet", "STORE", "-od", received):
        loopback.wait_listening(store_port)
        out = script_run.outputs(["movescu", "-v", "-S", "-aem", "NOWHERE", "-k", "QueryRetrieveLevel=STUDY",
                                  "-k", "StudyInstanceUID=2.25.1", "127.0.0.1", str(port)], work, TIMEOUT)
        check(out is not None and b"(Refused: MoveDestinationUnknown)" in out[1], "an unknown destination gets 0xA801", out)
    rle = make_rle_file(work)
    out = script_run.outputs(["storescu", "-xr", "-aec", "ARCHIVE", "127.0.0.1", str(port), rle], work, TIMEOUT)
    kept = os.path.join(work, "arch", "2.25.9.1.1.dcm")
    check(out is not None and out[2] == 0 and os.path.exists(kept) and syntax_of(kept) == RLE,
          "an RLE object is kept in RLE", out)
    move_rle = ["movescu", "-v", "-S", "-aem", "STORE", "-k", "QueryRetrieveLevel=STUDY", "-k",
                "StudyInstanceUID=2.25.9", "127.0.0.1", str(port)]
    for options, expected in ((["+xa"], [RLE]), ([], [])):
        into = os.path.join(work, "received-rle-%d" % len(options))
        os.mkdir(into)
        with loopback.storescp(store_port, "-aet", "STORE", "-od", into, *options):
            loopback.wait_listening(store_port)
            out = script_run.outputs(move_rle, work, TIMEOUT)
        got_syntaxes = [syntax_of(os.path.join(into, n)) for n in os.listdir(into)]
        check(out is not None and got_syntaxes == expected, "moved RLE to storescp %s" % options,
              (got_syntaxes, out and out[1][-400:]))

    got = os.path.join(work, "got")
    os.mkdir(got)
    out = script_run.outputs(["getscu", "-d", "-S", "-od", got, "-k", "QueryRetrieveLevel=STUDY",
                              "-k", "StudyInstanceUID=2.25.3", "127.0.0.1", str(port)], work, TIMEOUT)
    check(out is not None and out[2] == 0 and len(os.listdir(got)) == 2, "getscu retrieves a study",
          (out and out[1][-400:], os.listdir(got)))
    # getscu proposes the SCP role for each storage class: the answer grants it, and the
    # C-GET context keeps the default roles.
    answer = (out[0] + out[1]).decode(errors="replace").split("BEGIN A-ASSOCIATE-AC")[-1] if out else ""
    granted = re.findall(r"Abstract Syntax: =(\S+)\s+(?:D:)?\s*Proposed SCP/SCU Role: (\w+)\s+(?:D:)?\s*"
                         r"Accepted SCP/SCU Role: (\w+)", answer)
    storage = [g for g in granted if g[0].endswith("Storage")]
    check(storage and all(g[1:] == ("SCP", "SCP") for g in storage) and
          ("GETStudyRootQueryRetrieveInformationModel", "Default", "Default") in granted,
          "the SCP role getscu proposes is granted", granted[:3])

    # A crash, then files changed behind the archive's back.
    server.kill()
    server.wait()
    os.remove(os.path.join(work, "arch", "2.25.2.1.1.dcm"))
    shutil.copy(files[0], os.path.join(work, "arch", "copied.dcm"))
    os.remove(os.path.join(work, "arch", "2.25.1.1.1.dcm"))
    start(work, port, "-q:dest.txt")
    matches, final = find(work, port, S, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID=P1"])
    check(values(matches or [], "0020,000d") == ["2.25.1"], "a removed file's study is gone", final)
    matches, final = find(work, port, S, ["QueryRetrieveLevel=IMAGE", "StudyInstanceUID=2.25.1",
                                          "SeriesInstanceUID=2.25.1.1", "SOPInstanceUID"])
    check(values(matches or [], "0008,0018") == ["2.25.1.1.1", "2.25.1.1.2", "2.25.1.1.3"],
          "a copied-in file is indexed at start", values(matches or [], "0008,0018"))


sys.exit(SCRIPT.run(body, DICOM, tools=("storescu", "findscu", "movescu", "getscu", "storescp")))

#!/usr/bin/env python3
"""The query keys of -k and the C-GET client -g, against DCMTK's dcmqrscp (qr_setup):

- `dicom -f -k:StudyInstanceUID= -k:PatientID=PAT002` returns the UIDs of that patient's
  two studies and no other; a key given as gggg,eeee works the same; a bad key is named
  and nothing is sent;
- `dicom -m -k:StudyInstanceUID=UID` (study level) moves exactly that study's images;
- `dicom -g -d:FOLDER -k:StudyInstanceUID=UID` retrieves them on its own association into
  the folder, each file holding the archived data set, and prints the sub-operation
  counts; without -d: it stores into the current folder. A second get into the same
  folder keeps the first files and adds UID-2.dcm; an instance UID that is no file name
  gets a safe one; a retrieve of more than a few megabytes prints nothing more on a
  standard error that is no terminal.

Usage: query_keys_get.py BIN_DIR"""
import os
import sys
import warnings

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import qr_setup  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60

SCRIPT = script_run.Script("query keys and get")
check = SCRIPT.check


def run(args, cwd):
    p = script_run.run(args, cwd, TIMEOUT)
    return (None, b"timed out", b"") if p is None else (p.returncode, p.stderr, p.stdout)


def printed_values(stdout, keyword):
    """The values the find client printed for `keyword`, in order."""
    out = []
    for line in stdout.decode(errors="replace").splitlines():
        if (", %s)" % keyword) in line:
            out.append(line.split('"')[1].rstrip(" \0") if '"' in line else "")
    return out


def data_set(path):
    from pydicom import dcmread
    ds = dcmread(path)
    del ds.file_meta
    return ds


def check_find(work, archive, patients):
    jane = patients[1]
    wanted = sorted(s.uid for s in jane.studies)
    for key in ("-k:StudyInstanceUID=", "-k:0020,000D="):
        code, err, out = run([DICOM, "-f", "-r:" + archive.title, key, "-k:PatientID=PAT002", "127.0.0.1",
                              str(archive.port)], work)
        check(sorted(printed_values(out, "StudyInstanceUID")) == wanted, "find %s returns that patient's study UIDs"
              % key, (code, err, out[:400]))
    # A key overrides its positional value: the patient ID of the command line is replaced.
    code, err, out = run([DICOM, "-f", "-r:" + archive.title, "-k:PatientID=PAT0003", "127.0.0.1", str(archive.port),
                          "STUDY", "PAT001"], work)
    check(printed_values(out, "PatientID") == ["PAT0003"], "a -k key replaces the positional one", out[:400])
    code, err, out = run([DICOM, "-f", "-k:NoSuchKeyword=1", "127.0.0.1", str(archive.port)], work)
    check(code == 0 and err.startswith(b"bad query key: NoSuchKeyword=1"), "a bad key is named", (code, err))
    code, err, out = run([DICOM, "-x", "-f", "-k:PatientID", "127.0.0.1", str(archive.port)], work)
    check(code == 2 and err.startswith(b"bad query key: PatientID"), "-x: a key without = is a bad command line",
          (code, err))


def check_move(work, archive, dest, patients):
    study = patients[1].studies[1]
    code, err, out = run([DICOM, "-m", "-l:" + dest.title, "-r:" + archive.title, "-k:StudyInstanceUID=" + study.uid,
                          "127.0.0.1", str(archive.port)], work)
    moved = sorted(os.path.basename(p).split(".", 1)[1] for p in dest.received())
    wanted = sorted(image.sop_instance_uid for series in study.series for image in series.images)
    check(moved == wanted, "a study-level move with -k:StudyInstanceUID moves that study's images",
          (code, err, moved, wanted))


def check_get(work, archive, patients):
    study = patients[0].studies[0]
    wanted = sorted(image.sop_instance_uid for series in study.series for image in series.images)
    fixtures = os.path.join(archive.work, "fixtures")
    for with_folder in (True, False):
        folder = os.path.join(work, "got-%d" % with_folder)
        os.makedirs(folder)
        args = [DICOM, "-g", "-r:" + archive.title] + (["-d:" + folder] if with_folder else []) + \
            ["-k:StudyInstanceUID=" + study.uid, "127.0.0.1", str(archive.port)]
        code, err, out = run(args, work if with_folder else folder)
        got = sorted(os.listdir(folder))
        what = "get into %s" % ("-d:" if with_folder else "the current folder")
        check(got == [uid + ".dcm" for uid in wanted], "%s: the study's images arrive" % what, (code, err, got))
        check(code == 1 and err.endswith(b"C-Get status 0000: %d completed, 0 failed, 0 warning, 0 remaining\n"
                                         % len(wanted)), "%s: the counts are printed" % what, (code, err))
        same = [name for name in got
                if data_set(os.path.join(folder, name)) == data_set(os.path.join(fixtures, name))]
        check(same == got, "%s: each file holds the archived data set" % what, (same, got))
    # Again into the same folder: every earlier file stays, each object comes again as
    # UID-2.dcm.
    folder = os.path.join(work, "got-1")
    code, err, out = run([DICOM, "-g", "-r:" + archive.title, "-d:" + folder, "-k:StudyInstanceUID=" + study.uid,
                          "127.0.0.1", str(archive.port)], work)
    got = sorted(os.listdir(folder))
    check(code == 1 and got == sorted([uid + ".dcm" for uid in wanted] + [uid + "-2.dcm" for uid in wanted]),
          "a second get into the folder adds UID-2.dcm beside each file", (code, err, got))
    # An identifier that matches nothing: success with nothing retrieved.
    code, err, out = run([DICOM, "-x", "-g", "-r:" + archive.title, "-d:" + work, "-k:StudyInstanceUID=9.9.9",
                          "127.0.0.1", str(archive.port)], work)
    check(code == 0 and err.endswith(b"C-Get status 0000: 0 completed, 0 failed, 0 warning, 0 remaining\n"),
          "a get that matches nothing: -x exit 0, zero counts", (code, err))


# A study of two images: one whose instance UID starts with a dot and holds bytes no UID
# has (the file it gets stays visible and in the folder), one of more than 4 MiB.
ODD_STUDY_UID = "2.25.401"
ODD_UID = ".2.25*x"
ODD_FILE = "_2.25__.dcm"
LARGE_UID = "2.25.401.1.2"
LARGE_ROWS, LARGE_COLUMNS = 2048, 2560


def check_odd_and_large_get(work, archive):
    from pydicom import dcmread
    patient = qr_setup.Patient("PAT0404", "ODD^ONE", [
        qr_setup.Study("20230101", "S9", [qr_setup.Series(1, "OT", [qr_setup.Image(1, ODD_UID),
                                                                     qr_setup.Image(2, LARGE_UID)])],
                       uid=ODD_STUDY_UID)])
    qr_setup.assign_uids([patient])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pydicom's word on the odd UID
        paths = qr_setup.write_fixtures(os.path.join(work, "odd-fixtures"), [patient])
    large = dcmread(paths[1])
    large.Rows, large.Columns = LARGE_ROWS, LARGE_COLUMNS
    large.PixelData = bytes(LARGE_ROWS * LARGE_COLUMNS)
    large.save_as(paths[1], write_like_original=False)
    archive.store(paths)
    folder = os.path.join(work, "got-odd")
    os.makedirs(folder)
    code, err, out = run([DICOM, "-g", "-r:" + archive.title, "-d:" + folder, "-k:StudyInstanceUID=" + ODD_STUDY_UID,
                          "127.0.0.1", str(archive.port)], work)
    got = sorted(os.listdir(folder))
    check(code == 1 and got == sorted([ODD_FILE, LARGE_UID + ".dcm"]),
          "an instance UID that is no file name gets a safe name in the folder", (code, err, got))
    check(set(os.listdir(work)) & {ODD_UID, ODD_UID + ".dcm", ODD_FILE} == set(),
          "nothing lands beside the folder", sorted(os.listdir(work)))
    if LARGE_UID + ".dcm" in got:
        check(os.path.getsize(os.path.join(folder, LARGE_UID + ".dcm")) > LARGE_ROWS * LARGE_COLUMNS,
              "the large object is kept whole", got)
    # No terminal: the sub-operation lines and the counts, nothing of a progress line.
    lines = err.split(b"\n")
    check(lines[-1] == b"" and lines[-2] == b"C-Get status 0000: 2 completed, 0 failed, 0 warning, 0 remaining"
          and all(line.startswith(b"C-Get-Rsp: (") for line in lines[:-2]) and b"\r" not in err,
          "a get of more than 4 MiB prints nothing more on a standard error that is no terminal", err)


def body(work):
    with qr_setup.StoreSCP("DEST", work=work) as dest, \
            qr_setup.Archive(work=work, moves={"DEST": dest.port}) as archive:
        patients = archive.fill()
        check_find(work, archive, patients)
        check_move(work, archive, dest, patients)
        check_get(work, archive, patients)
        check_odd_and_large_get(work, archive)


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, ("dcmqrscp", "storescp", "storescu")))

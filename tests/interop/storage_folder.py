#!/usr/bin/env python3
"""The storage servers keeping what they receive (-ss -d:DIR, -sc -d:DIR, one-shot and
repeating) against DCMTK's storescu, dcmsend, findscu, getscu and movescu and a scripted
peer:

- each file sent (the bundled sample and pydicom's test files in implicit and explicit
  little endian, big endian, JPEG, JPEG-LS, JPEG 2000 and RLE) is kept in its own
  transfer syntax: the data set equal to the one sent, the meta group naming its class,
  instance, transfer syntax and our implementation; dicom3tools' dciodvfy finds nothing
  in it that it does not find in the file sent;
- without -d: nothing is written and only implicit VR little endian is accepted;
- instance UIDs and patient fields built to leave the folder (../, /, NUL, 200
  characters) leave every file inside it; a second object of an instance is kept under
  a new name; associations storing at once each keep every object;
- a sender that aborts or vanishes mid-object, and a server killed mid-object, leave no
  file under a real name and no temporary;
- a full disk, a read-only folder and a folder removed while serving give 0xA700 and a
  line on standard error, and the server serves the next object;
- a large object is written as it arrives: the server's memory does not grow with it;
- -sc answers C-FIND, C-GET, C-MOVE and N-GET with 0x0211 on the request's context
  (findscu, getscu and movescu end at once); -ss ends the association instead.

Usage: storage_folder.py BIN_DIR"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(SOURCE, "data", "sample.dcm")
TIMEOUT = 60
# A client refused with 0x0211 must end about at once, not at a time-out of its own.
PROMPT = 20
SERVER_DONE = 10000 % 256
IMPLEMENTATION_CLASS = "1.2.3.4.5.6.7.8.9.2468.7.531.202.7"
OUT_OF_RESOURCES = 0xA700
UNRECOGNISED = 0x0211

SCRIPT = script_run.Script("storage folder")
check = SCRIPT.check

# pydicom's test files, each with the storescu option that proposes its own transfer
# syntax.
TEST_FILES = [
    ("CT_small.dcm", []),
    ("MR_small.dcm", []),
    ("MR_small_implicit.dcm", ["-xi"]),
    ("MR_small_bigendian.dcm", ["-xb"]),
    ("JPEG2000.dcm", ["-xw"]),
    ("MR_small_RLE.dcm", ["-xr"]),
    ("JPEG-lossy.dcm", ["-xx"]),
    ("MR_small_jpeg_ls_lossless.dcm", ["-xt"]),
]


# ---- fixtures -------------------------------------------------------------------------

def samples():
    """[(path, storescu options)]: the bundled sample, then pydicom's test files."""
    from pydicom.data import get_testdata_file
    found = [(SAMPLE, [])]
    for name, options in TEST_FILES:
        path = get_testdata_file(name)
        if path:
            found.append((path, options))
        else:
            print("no pydicom test file %s: left out" % name)
    return found


def make_image(path, instance, patient_id="ST0001", patient_name="STORE^TEST", pixels=64):
    """A secondary-capture image in explicit VR little endian; any instance UID and patient
    values, however hostile, and `pixels` bytes of pixel data."""
    import warnings
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian
    ds = Dataset()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.SOPClassUID = dul.SC_STORAGE
        ds.SOPInstanceUID = instance
        ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1143.88.1"
        ds.SeriesInstanceUID = "1.2.826.0.1.3680043.2.1143.88.2"
        ds.PatientName = patient_name
        ds.PatientID = patient_id
    ds.Modality = "OT"
    ds.Columns = min(pixels, 4096)
    ds.Rows = max(1, pixels // ds.Columns)
    pixels = ds.Rows * ds.Columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = (bytes(range(256)) * (pixels // 256 + 1))[:pixels]
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = dul.SC_STORAGE
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)
    return path


# ---- processes ------------------------------------------------------------------------

class Server:
    """`dicom` with server options on a free port, started in `work`."""

    def __init__(self, work, options):
        self.port = loopback.free_port()
        self.options = options
        self.err_path = os.path.join(work, "server-%d.err" % self.port)
        self.err = open(self.err_path, "w+b")
        self.process = subprocess.Popen([DICOM] + options + [str(self.port)], cwd=work, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.err)
        SCRIPT.started_process(self.process)
        self.ready = check(loopback.wait_listening(self.port, self.process) is not None,
                           "%s listens" % self.name())

    def name(self):
        return "dicom %s" % " ".join(self.options)

    def alive(self):
        return self.process.poll() is None

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def wait(self):
        try:
            return self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None

    def peak_memory(self):
        """VmHWM of the process in kB."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        self.err.close()


def run(args, cwd, timeout=TIMEOUT):
    """(exit code, standard output and error); (None, ...) when it did not end in time."""
    p = script_run.run(args, cwd, timeout)
    return (None, b"timed out") if p is None else (p.returncode, p.stdout + p.stderr)


def storescu(server, files, work, options=()):
    """(exit code, successes, output) of one storescu association."""
    code, text = run(["storescu", "-v"] + list(options) + ["127.0.0.1", str(server.port)] + list(files), work)
    return code, text.count(b"Received Store Response (Success)"), text


def expect_stored(server, files, work, what, options=()):
    code, ok, text = storescu(server, files, work, options)
    return check(code == 0 and ok == len(files), "%s: %s" % (server.name(), what),
                 "storescu exit %r, %d of %d successes\n%s" % (code, ok, len(files), text.decode(errors="replace")[-800:]))


def dcmsend(server, files, work):
    code, text = run(["dcmsend", "-v", "127.0.0.1", str(server.port)] + list(files), work)
    return code == 0 and (b"with status SUCCESS  : %d" % len(files)) in text, text


def listing(folder):
    """Every name in `folder`, hidden ones included, sorted."""
    try:
        return sorted(os.listdir(folder))
    except OSError:
        return []


def empty_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


# ---- what is kept ---------------------------------------------------------------------

def read(path):
    import pydicom
    try:
        return pydicom.dcmread(path)
    except Exception as e:  # noqa: BLE001 - any read failure is the finding
        return e


def dciodvfy_lines(path):
    p = script_run.run(["dciodvfy", path], os.path.dirname(path), TIMEOUT)
    return set() if p is None else set((p.stdout + p.stderr).decode(errors="replace").splitlines())


# Data Set Trailing Padding, which DCMTK's senders leave out.
TRAILING_PADDING = 0xFFFCFFFC


def differences(sent, kept):
    """Tags whose values differ between two data sets, trailing padding left aside. VRs
    are not compared: DCMTK sends encapsulated pixel data that a file has as OW as OB."""
    tags = ({e.tag for e in sent} | {e.tag for e in kept}) - {TRAILING_PADDING}
    return sorted(str(t) for t in tags if t not in sent or t not in kept or sent[t].value != kept[t].value)


def compare_kept(kept_path, sent_path, what):
    """The kept file against the file sent: data set equal, meta group right, and no
    complaint of dciodvfy that the sent file does not also get."""
    kept, sent = read(kept_path), read(sent_path)
    if not check(not isinstance(kept, Exception), "%s: the kept file reads" % what, kept):
        return
    meta = kept.file_meta
    want = (sent.SOPClassUID, sent.SOPInstanceUID, sent.file_meta.TransferSyntaxUID, IMPLEMENTATION_CLASS)
    got = (meta.get("MediaStorageSOPClassUID"), meta.get("MediaStorageSOPInstanceUID"),
           meta.get("TransferSyntaxUID"), meta.get("ImplementationClassUID"))
    check(got == want, "%s: meta group names class, instance, transfer syntax, implementation" % what,
          "%s, wanted %s" % (got, want))
    diff = differences(sent, kept)
    check(not diff, "%s: the data set is the one sent" % what, diff[:5])
    if shutil.which("dciodvfy"):
        extra = dciodvfy_lines(kept_path) - dciodvfy_lines(sent_path)
        check(not extra, "%s: dciodvfy finds nothing new in the kept file" % what, sorted(extra)[:5])


def kept_files(folder):
    """{instance UID: [paths]} of the files in `folder`."""
    found = {}
    for name in listing(folder):
        ds = read(os.path.join(folder, name))
        uid = None if isinstance(ds, Exception) else str(ds.file_meta.get("MediaStorageSOPInstanceUID", ""))
        found.setdefault(uid, []).append(os.path.join(folder, name))
    return found


def check_kept_as_sent(work, files):
    if not shutil.which("dciodvfy"):
        print("dciodvfy (dicom3tools) not installed: kept files are not checked with it")
    folder = os.path.join(work, "kept")
    for options in (["-sc"], ["-ss"]):
        for sender in ("storescu", "dcmsend"):
            empty_folder(folder)
            server = Server(work, options + ["-d:" + folder])
            if server.ready:
                for path, proposal in files:
                    # dcmsend proposes explicit little endian first for uncompressed
                    # files and converts them to it.
                    if sender == "dcmsend" and proposal in (["-xi"], ["-xb"]):
                        continue
                    what = "%s via %s: %s" % (server.name(), sender, os.path.basename(path))
                    if sender == "storescu":
                        sent = expect_stored(server, [path], work, os.path.basename(path), proposal)
                    else:
                        sent, text = dcmsend(server, [path], work)
                        check(sent, what + " is sent", text.decode(errors="replace")[-600:])
                    if not sent:
                        continue
                    ds = read(path)
                    stored = kept_files(folder).get(str(ds.SOPInstanceUID), [])
                    if check(len(stored) == 1, what + ": one file kept", listing(folder)):
                        compare_kept(stored[0], path, what)
                    for name in listing(folder):
                        os.unlink(os.path.join(folder, name))
                check(server.alive() and not server.errors(), "%s keeps serving, silently" % server.name(),
                      server.errors())
            server.stop()


def check_one_shot(work, files):
    folder = os.path.join(work, "oneshot")
    for options in (["-1", "-sc"], ["-ss", "-1"]):
        empty_folder(folder)
        server = Server(work, options + ["-d:" + folder])
        if server.ready:
            paths = [p for p, proposal in files if not proposal]
            expect_stored(server, paths, work, "%d files on its one association" % len(paths))
            code = server.wait()
            check(code == SERVER_DONE, "%s ends after one association with 10000" % server.name(), "exit %r" % code)
            check(len(listing(folder)) == len(paths), "%s keeps every file" % server.name(), listing(folder))
        server.stop()


def check_without_folder(work, files):
    """Without -d: no file anywhere, and only implicit VR little endian accepted: the JPEG
    2000 image finds no context."""
    folder = os.path.join(work, "plain")
    for options in (["-sc"], ["-ss"]):
        empty_folder(folder)
        server = Server(folder, options)
        if server.ready:
            expect_stored(server, [p for p, proposal in files if not proposal], folder, "stores without -d:")
            j2k = [p for p, proposal in files if proposal == ["-xw"]]
            if j2k:
                code, ok, text = storescu(server, j2k, folder, ["-xw", "-R"])
                check(code != 0 and ok == 0 and b"Received Store Response" not in text,
                      "%s without -d: refuses the JPEG 2000 context" % server.name(), text[-400:])
            names = [n for n in listing(folder) if not n.startswith("server-")]
            check(names == [], "%s without -d: writes nothing" % server.name(), names)
        server.stop()


# ---- names ----------------------------------------------------------------------------

def all_files(top):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, _, names in os.walk(top) for n in names)


def hostile_values():
    """Instance UIDs (as command values, so NUL and 200 characters reach the server)."""
    return [b"../../escaped", b"/tmp/dicomtk-escaped", b"..", b".", b"1.2\0/../../x", b"9" * 200,
            b"/" * 200, b"", b"1.2.3/../../../4"]


def check_hostile_names(work):
    top = os.path.join(work, "hostile")
    folder = os.path.join(top, "store")
    empty_folder(folder)
    server = Server(work, ["-sc", "-d:" + folder])
    if not server.ready:
        server.stop()
        return
    # The scripted peer: the command's instance UID is exactly the hostile bytes.
    values = hostile_values()
    answered = 0
    peer = dul.Peer.connect(server.port)
    try:
        if isinstance(peer.associate([(1, dul.SC_STORAGE, [dul.IMPLICIT_LE])]), dict):
            for n, value in enumerate(values):
                command = dul.command_set([(0x0002, dul.uid_bytes(dul.SC_STORAGE)), (0x0100, dul.us(1)),
                                           (0x0110, dul.us(2 * n + 1)), (0x0700, dul.us(0)),
                                           (0x0800, dul.us(0x0102)),
                                           (0x1000, value + (b"\0" if len(value) % 2 else b""))])
                data = dul.element(0x0010, 0x0020, b"../../" * 20 + b"pid/" * 10)
                peer.send(dul.p_data(1, 3, command))
                peer.send(dul.p_data(1, 2, data))
                got = peer.read_message()
                if isinstance(got, tuple) and len(got) == 3 and got[1]:
                    status = {e: v for g, e, v in dul.parse_elements(got[2])}.get(0x0900)
                    answered += status == dul.us(0)
            peer.release()
    except OSError:
        pass
    peer.close()
    check(answered == len(values), "every hostile instance UID is stored", "%d of %d" % (answered, len(values)))
    # And through storescu: instance UIDs and patient values of the data set itself.
    made = []
    for n, (uid, pid, name) in enumerate([("../../../escaped", "../../pid", "/" * 60),
                                          ("/tmp/dicomtk-abs", "/etc/passwd", "..^.."),
                                          ("1" * 200, "x" * 64, "../" * 20)]):
        made.append(make_image(os.path.join(work, "hostile%d.dcm" % n), uid, pid, name))
    expect_stored(server, made, work, "storescu of hostile instance UIDs and patient values")
    server.stop()
    inside = all_files(top)
    check(len(inside) == len(values) + len(made) and all(os.path.dirname(p) == "store" for p in inside),
          "every file is inside the folder, one each", inside)
    check(not any(os.path.exists(p) for p in ("/tmp/dicomtk-escaped", "/tmp/dicomtk-escaped.dcm",
                                              "/tmp/dicomtk-abs.dcm", os.path.join(work, "escaped.dcm"))),
          "nothing lands outside the folder")


def check_duplicates(work):
    folder = os.path.join(work, "dups")
    empty_folder(folder)
    server = Server(work, ["-sc", "-d:" + folder])
    if server.ready:
        path = make_image(os.path.join(work, "dup.dcm"), "1.2.826.0.1.3680043.2.1143.88.99")
        expect_stored(server, [path, path], work, "the same instance twice on one association")
        expect_stored(server, [path], work, "and again on the next")
        names = listing(folder)
        check(names == ["1.2.826.0.1.3680043.2.1143.88.99-2.dcm", "1.2.826.0.1.3680043.2.1143.88.99-3.dcm",
                        "1.2.826.0.1.3680043.2.1143.88.99.dcm"], "each copy is kept under a name of its own", names)
        for name in names:
            compare_kept(os.path.join(folder, name), path, "duplicate %s" % name)
    server.stop()


def check_concurrent(work):
    """Four associations at once, each storing the same five instances."""
    folder = os.path.join(work, "concurrent")
    empty_folder(folder)
    server = Server(work, ["-sc", "-d:" + folder])
    if server.ready:
        paths = [make_image(os.path.join(work, "conc%d.dcm" % n), "1.2.826.0.1.3680043.2.1143.88.2%d" % n,
                            pixels=20000) for n in range(5)]
        results = [None] * 4

        def send(k):
            results[k] = storescu(server, paths, work)

        threads = [threading.Thread(target=send, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(all(r and r[0] == 0 and r[1] == len(paths) for r in results), "four associations at once are served",
              [r[:2] if r else None for r in results])
        kept = kept_files(folder)
        check(sorted(len(v) for v in kept.values()) == [4] * 5 and len(listing(folder)) == 20,
              "every object of every association is kept", {k: len(v) for k, v in kept.items()})
        for n, path in enumerate(paths):
            for stored in kept.get(read(path).SOPInstanceUID, []):
                compare_kept(stored, path, "concurrent %s" % os.path.basename(stored))
    server.stop()


# ---- cut short ------------------------------------------------------------------------

def start_object(port, size=200000):
    """Associates, sends a C-STORE command and most of a data set, without its last
    fragment; the peer."""
    peer = dul.Peer.connect(port)
    if not isinstance(peer.associate([(1, dul.SC_STORAGE, [dul.IMPLICIT_LE])]), dict):
        return peer
    peer.send(dul.p_data(1, 3, dul.store_request(1, dul.SC_STORAGE, "1.2.826.0.1.3680043.2.1143.88.7")))
    data = dul.small_data_set(dul.SC_STORAGE, "1.2.826.0.1.3680043.2.1143.88.7")
    data += struct.pack("<HHI", 0x7FE0, 0x0010, size) + bytes(size)
    sent = data[:len(data) // 2]
    for at in range(0, len(sent), 16000):
        peer.send(dul.p_data(1, 0, sent[at:at + 16000]))
    return peer


def wait_until(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def check_cut_short(work, files):
    folder = os.path.join(work, "cut")
    empty_folder(folder)
    server = Server(work, ["-sc", "-d:" + folder])
    if server.ready:
        for what, finish in [("an A-ABORT", lambda p: p.send(dul.pdu(dul.ABORT, bytes(4)))),
                             ("the sender's close", lambda p: p.sock.shutdown(socket.SHUT_RDWR))]:
            peer = start_object(server.port)
            try:
                time.sleep(0.2)
                finish(peer)
                peer.sock.settimeout(5)
                while peer.read_pdu() is not None:
                    pass
            except OSError:
                pass
            peer.close()
            # The server has let go of the object once it serves the next association.
            expect_stored(server, [files[0][0]], work, "serves the next sender after %s mid-object" % what)
            names = listing(folder)
            check(len(names) == 1 and not names[0].startswith("."),
                  "%s mid-object leaves no file and no temporary" % what, names)
            for name in names:
                os.unlink(os.path.join(folder, name))
    server.stop()

    # Killed while an object is being written: nothing under a real name.
    empty_folder(folder)
    server = Server(work, ["-sc", "-d:" + folder])
    if server.ready:
        peer = start_object(server.port)
        time.sleep(0.3)
        server.process.kill()
        server.process.wait()
        peer.close()
        names = [n for n in listing(folder) if not n.startswith(".")]
        check(names == [], "a server killed mid-object leaves no file under a real name", listing(folder))
    server.stop()


# ---- failures -------------------------------------------------------------------------

def storescu_status(server, path, work):
    """(the status storescu reports, output)."""
    code, text = run(["storescu", "-v", "127.0.0.1", str(server.port), path], work)
    if b"Received Store Response (Success)" in text:
        return 0, text
    for line in text.decode(errors="replace").splitlines():
        if "Received Store Response (Refused: OutOfResources)" in line:
            return OUT_OF_RESOURCES, text
    return None, text


def check_refused_write(server, path, work, what, reason):
    status, text = storescu_status(server, path, work)
    check(status == OUT_OF_RESOURCES, "%s: storescu gets 0xA700" % what, text.decode(errors="replace")[-500:])
    check(reason.encode() in server.errors(), "%s: standard error says why" % what, server.errors()[-300:])


def check_full_disk(work, small):
    mount = os.path.join(work, "tmpfs")
    os.makedirs(mount)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], capture_output=True)
    if p.returncode != 0:
        print("full and read-only disk: skipped, cannot mount a tmpfs (%s)" % p.stderr.decode(errors="replace").strip())
        return
    try:
        server = Server(work, ["-sc", "-d:" + mount])
        if server.ready:
            large = make_image(os.path.join(work, "large.dcm"), "1.2.826.0.1.3680043.2.1143.88.40", pixels=1500000)
            check_refused_write(server, large, work, "a full disk", "No space left on device")
            check(listing(mount) == [], "the full disk keeps no piece of the object", listing(mount))
            expect_stored(server, [small], work, "the object after the full disk")
            subprocess.run(["mount", "-o", "remount,ro", mount], capture_output=True)
            check_refused_write(server, small, work, "a read-only folder", "Read-only file system")
            check(server.alive(), "%s goes on serving" % server.name())
        server.stop()
    finally:
        subprocess.run(["umount", mount], capture_output=True)


def check_folder_removed(work, small):
    folder = os.path.join(work, "removed")
    empty_folder(folder)
    server = Server(work, ["-ss", "-d:" + folder])
    if server.ready:
        expect_stored(server, [small], work, "before the folder is removed")
        shutil.rmtree(folder)
        check_refused_write(server, small, work, "a folder removed while serving", "No such file or directory")
        os.makedirs(folder)
        expect_stored(server, [small], work, "once the folder is back")
        check(len(listing(folder)) == 1, "the object after the folder came back is kept", listing(folder))
    server.stop()


def check_large_object(work):
    """A 64 MB object: the server's peak memory grows by far less than that, and its
    standard error, a file, gets no progress line."""
    folder = os.path.join(work, "large")
    empty_folder(folder)
    server = Server(work, ["-sc", "-d:" + folder])
    if server.ready:
        small = make_image(os.path.join(work, "warm.dcm"), "1.2.826.0.1.3680043.2.1143.88.50")
        expect_stored(server, [small], work, "warm-up")
        before = server.peak_memory()
        big = make_image(os.path.join(work, "big.dcm"), "1.2.826.0.1.3680043.2.1143.88.51", pixels=64 * 1024 * 1024)  # 4096 columns, 16384 rows
        if expect_stored(server, [big], work, "a 64 MB object"):
            grown = server.peak_memory() - before
            print("peak memory of the server grew by %d kB storing a 64 MB object" % grown)
            if os.environ.get("ASAN_OPTIONS"):
                # AddressSanitizer holds freed memory back for a while, so the peak says
                # nothing about the server's own use.
                print("skipped under AddressSanitizer: the memory bound of a 64 MB object")
            else:
                check(grown < 16 * 1024, "a 64 MB object is written as it arrives", "peak grew by %d kB" % grown)
            kept = os.path.join(folder, "1.2.826.0.1.3680043.2.1143.88.51.dcm")
            check(os.path.getsize(kept) > 64 * 1024 * 1024, "the 64 MB object is kept whole",
                  listing(folder))
            check(server.errors() == b"", "standard error no terminal: nothing printed for a 64 MB object",
                  server.errors()[:200])
        os.unlink(big)
    server.stop()


# ---- requests not served --------------------------------------------------------------

def check_unserved(work):
    query = ["-S", "-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID"]
    clients = [("findscu", ["findscu", "-v"] + query, b"Unknown Status: 0x211"),
               ("getscu", ["getscu", "-v"] + query, b"0x211"),
               ("movescu", ["movescu", "-v", "-aem", "NOWHERE"] + query, b"0x211")]
    folder = os.path.join(work, "unserved")
    empty_folder(folder)
    for options in (["-sc"], ["-sc", "-d:" + folder]):
        server = Server(work, options)
        if server.ready:
            for name, args, status in clients:
                started = time.monotonic()
                code, text = run(args + ["127.0.0.1", str(server.port)], work, PROMPT)
                check(code is not None and status in text,
                      "%s: %s gets 0x0211 and ends in %.1f s" % (server.name(), name, time.monotonic() - started),
                      text[-400:])
            check_n_get(server)
            expect_stored(server, [SAMPLE], work, "stores after the refused requests")
        server.stop()
    # -ss keeps ending the association on anything but C-STORE.
    server = Server(work, ["-ss"])
    if server.ready:
        code, text = run(["findscu", "-v"] + query + ["127.0.0.1", str(server.port)], work, PROMPT)
        check(code is not None and b"0x211" not in text, "dicom -ss ends the association on a C-FIND", text[-300:])
        expect_stored(server, [SAMPLE], work, "the association after the C-FIND")
    server.stop()


def check_n_get(server):
    """N-GET with its requested class and instance: 0x0211 on its own context, the
    request's class and instance as affected ones, no data set."""
    printer = "1.2.840.10008.5.1.1.16"
    instance = dul.uid_bytes("1.2.840.10008.5.1.1.17")
    peer = dul.Peer.connect(server.port)
    got = None
    try:
        if isinstance(peer.associate([(1, dul.SC_STORAGE, [dul.IMPLICIT_LE]), (3, printer, [dul.IMPLICIT_LE])]), dict):
            peer.send(dul.p_data(3, 3, dul.command_set([(0x0003, dul.uid_bytes(printer)), (0x0100, dul.us(0x0110)),
                                                        (0x0110, dul.us(5)), (0x0800, dul.us(0x0101)),
                                                        (0x1001, instance)])))
            got = peer.read_message()
            peer.release()
    except OSError:
        pass
    peer.close()
    fields = {e: v for g, e, v in dul.parse_elements(got[2])} if isinstance(got, tuple) and len(got) == 3 else {}
    check(got is not None and got[0] == 3 and fields.get(0x0100) == dul.us(0x8110) and
          fields.get(0x0120) == dul.us(5) and fields.get(0x0900) == dul.us(UNRECOGNISED) and
          fields.get(0x0800) == dul.us(0x0101) and fields.get(0x0002) == dul.uid_bytes(printer) and
          fields.get(0x1000) == instance, "%s: N-GET gets 0x0211 on its context" % server.name(), got)


def main():
    def body(work):
        files = samples()
        small = make_image(os.path.join(work, "small.dcm"), "1.2.826.0.1.3680043.2.1143.88.30")
        check_kept_as_sent(work, files)
        check_one_shot(work, files)
        check_without_folder(work, files)
        check_hostile_names(work)
        check_duplicates(work)
        check_concurrent(work)
        check_cut_short(work, files)
        check_full_disk(work, small)
        check_folder_removed(work, small)
        check_large_object(work)
        check_unserved(work)
    return SCRIPT.run(body, DICOM, ("storescu", "dcmsend", "findscu", "getscu", "movescu"))


if __name__ == "__main__":
    sys.exit(main())

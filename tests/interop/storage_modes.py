#!/usr/bin/env python3
"""The storage servers of the built `dicom` (-ss and -sc, repeating and one-shot with -1)
against DCMTK's storescu and echoscu and against a scripted peer:

- storescu of one file, of twenty files of six SOP classes on one association, and of
  several associations in a row, each file answered with success; the one-shot forms end
  after one association with exit code 10000 (16 as a process status);
- echoscu to -sc is answered; a C-ECHO to -ss ends that association without an answer
  and the repeat form serves the next one;
- the storage response byte for byte: eight 2-byte elements, on the context of the data
  set's class, or of the request's class when the data set names none the association
  accepted; a C-FIND to -sc is refused as an unrecognised operation (0x0211) and the
  next command is still served;
- a thousand images to -ss leave no release thread and no memory behind, and an object
  nested 64 sequences deep is released on its thread;
- garbage from a sender (before, inside and instead of a message) ends only that
  association;
- a port that cannot be listened on gives one line naming it and exit code 10000.

Usage: storage_modes.py BIN_DIR"""
import os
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
TIMEOUT = 60
SERVER_DONE = 10000 % 256

# Under AddressSanitizer, freed memory would otherwise sit in its quarantine and look
# like growth; the setting means nothing to other builds.
SERVER_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if o))

SCRIPT = script_run.Script("storage modes")
check = SCRIPT.check

# Six storage classes storescu proposes by default.
CLASSES = [
    ("CT", dul.CT_STORAGE),
    ("MR", dul.MR_STORAGE),
    ("OT", dul.SC_STORAGE),
    ("CR", "1.2.840.10008.5.1.4.1.1.1"),
    ("US", "1.2.840.10008.5.1.4.1.1.6.1"),
    ("NM", "1.2.840.10008.5.1.4.1.1.20"),
]


# ---- fixtures -------------------------------------------------------------------------

def make_image(path, modality, sop_class, number, side=8, nesting=0):
    """A small Part-10 image in explicit VR little endian; with `nesting`, a chain of that
    many nested sequences."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.sequence import Sequence
    from pydicom.uid import ExplicitVRLittleEndian
    ds = Dataset()
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = "1.2.826.0.1.3680043.2.1143.77.%d" % number
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1143.77.1"
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.2.1143.77.2"
    ds.PatientName = "STORE^TEST"
    ds.PatientID = "ST%04d" % number
    ds.Modality = modality
    ds.Rows = ds.Columns = side
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = bytes((i * 7 + number) & 0xFF for i in range(side * side))
    if nesting:
        inner = Dataset()
        inner.CodeValue = "LEAF"
        for _ in range(nesting - 1):
            outer = Dataset()
            outer.ContentSequence = Sequence([inner])
            inner = outer
        ds.ContentSequence = Sequence([inner])
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = sop_class
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)
    return path


def make_fixtures(work):
    folder = os.path.join(work, "images")
    os.makedirs(folder)
    files = []
    for n in range(20):
        modality, sop_class = CLASSES[n % len(CLASSES)]
        files.append(make_image(os.path.join(folder, "img%02d.dcm" % n), modality, sop_class, n + 1))
    # 16 KB of pixels: a thousand of them kept would show in the process's memory.
    files.append(make_image(os.path.join(work, "probe.dcm"), "OT", dul.SC_STORAGE, 98, side=128))
    files.append(make_image(os.path.join(work, "deep64.dcm"), "OT", dul.SC_STORAGE, 99, nesting=64))
    return files


# ---- processes ------------------------------------------------------------------------

class Server:
    """`dicom` with server options on a free port, started in `work`."""

    def __init__(self, work, options):
        self.port = loopback.free_port()
        self.options = options
        self.out = open(os.path.join(work, "server-%d.out" % self.port), "w+b")
        self.err = open(os.path.join(work, "server-%d.err" % self.port), "w+b")
        self.process = subprocess.Popen([DICOM] + options + [str(self.port)], cwd=work, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err, env=SERVER_ENV)
        SCRIPT.started_process(self.process)
        self.ready = loopback.wait_listening(self.port, self.process) is not None

    def name(self):
        return "dicom %s" % " ".join(self.options)

    def alive(self):
        return self.process.poll() is None

    def wait(self):
        try:
            return self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None

    def status(self, key):
        """A number of /proc/PID/status (Threads, VmRSS in kB)."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return None

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()


def run(args, cwd):
    """(exit code, standard output and error); (None, ...) when it did not end in time."""
    p = script_run.run(args, cwd, TIMEOUT)
    return (None, b"timed out") if p is None else (p.returncode, p.stdout + p.stderr)


def storescu(server, files, work, extra=()):
    """storescu's exit code and how many responses it reported as successful."""
    code, text = run(["storescu", "-v"] + list(extra) + ["127.0.0.1", str(server.port)] + files, work)
    return code, text.count(b"Received Store Response (Success)"), text


def expect_stored(server, files, work, what, extra=(), count=None):
    code, ok, text = storescu(server, files, work, extra)
    want = count if count is not None else len(files)
    check(code == 0 and ok == want, "%s: %s" % (server.name(), what),
          "storescu exit %r, %d of %d successes\n%s" % (code, ok, want, text.decode(errors="replace")[-800:]))


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


# ---- storescu and echoscu -------------------------------------------------------------

def check_storescu(work, files):
    for options in (["-ss"], ["-sc"]):
        server = Server(work, options)
        if check(server.ready, "%s listens" % server.name()):
            expect_stored(server, files[:1], work, "one file")
            expect_stored(server, files, work, "twenty files of six classes on one association")
            for n in range(3):
                expect_stored(server, files[n:n + 2], work, "association %d of three in a row" % (n + 1))
            check(server.alive(), "%s keeps serving" % server.name())
        server.stop()


def check_one_shot(work, files):
    for options in (["-ss", "-1"], ["-1", "-sc"]):
        server = Server(work, options)
        if check(server.ready, "%s listens" % server.name()):
            expect_stored(server, files[:3], work, "three files on its one association")
            code = server.wait()
            check(code == SERVER_DONE, "%s ends after one association with 10000" % server.name(), "exit %r" % code)
        server.stop()


def check_echo(work, files):
    server = Server(work, ["-sc"])
    if check(server.ready, "dicom -sc listens"):
        code, text = run(["echoscu", "-v", "127.0.0.1", str(server.port)], work)
        check(code == 0 and b"Received Echo Response (Success)" in text, "dicom -sc answers echoscu", text)
    server.stop()

    server = Server(work, ["-ss"])
    if check(server.ready, "dicom -ss listens"):
        code, text = run(["echoscu", "-v", "127.0.0.1", str(server.port)], work)
        check(code != 0 and b"Received Echo Response" not in text, "dicom -ss leaves a C-ECHO unanswered", text)
        # The same, seen on the wire: the server asks for release instead of answering.
        peer = dul.Peer.connect(server.port)
        got = None
        try:
            if isinstance(peer.associate([(1, dul.VERIFICATION, [dul.IMPLICIT_LE])]), dict):
                peer.send(dul.p_data(1, 3, dul.echo_request(1)))
                got = peer.read_pdu()
                if got and got[0] == dul.RELEASE_RQ:
                    peer.send(dul.RELEASE_RP_PDU)
        except OSError:
            pass
        peer.close()
        check(got is not None and got[0] == dul.RELEASE_RQ, "dicom -ss answers a C-ECHO with A-RELEASE-RQ", got)
        expect_stored(server, files[:2], work, "the association after the C-ECHO")
    server.stop()


# ---- the response on the wire ---------------------------------------------------------

def response_elements(message):
    """{element: value} of a command message, or None when it is no command."""
    if not isinstance(message, tuple) or len(message) != 3 or not message[1]:
        return None
    return {number: value for group, number, value in dul.parse_elements(message[2]) if group == 0}


def reply(peer):
    """The next message, or None when none came in time."""
    try:
        return peer.read_message()
    except OSError:
        return None


def store(peer, cid, message_id, request_class, data_class, extra=()):
    peer.send(dul.p_data(cid, 3, dul.store_request(message_id, request_class, extra=extra)))
    peer.send(dul.p_data(cid, 2, dul.small_data_set(data_class)))
    return reply(peer)


def context_of(message):
    return message[0] if isinstance(message, tuple) and len(message) == 3 else None


def check_response_bytes(work):
    """-sc: each storage response exactly, the context it goes out on, and a C-FIND that
    is refused while the next command is still served."""
    server = Server(work, ["-sc"])
    if not check(server.ready, "dicom -sc listens"):
        server.stop()
        return
    peer = dul.Peer.connect(server.port)
    contexts = [(1, dul.CT_STORAGE, [dul.IMPLICIT_LE]), (3, dul.MR_STORAGE, [dul.IMPLICIT_LE]),
                (5, dul.VERIFICATION, [dul.IMPLICIT_LE]), (7, dul.STUDY_ROOT_FIND, [dul.IMPLICIT_LE])]
    answer = peer.associate(contexts)
    if check(isinstance(answer, dict) and all(c[1] == 0 for c in answer["contexts"]),
             "dicom -sc accepts four implicit VR contexts", answer):
        got = store(peer, 1, 7, dul.CT_STORAGE, dul.CT_STORAGE, extra=[(0x0200, dul.us(0x1234)),
                                                                     (0x0300, dul.us(0x5678))])
        expected = {0x0000: struct.pack("<I", 80), 0x0100: dul.us(0x8001), 0x0110: dul.us(7),
                    0x0120: dul.us(7), 0x0200: dul.us(0x1234), 0x0300: dul.us(0x5678), 0x0700: dul.us(0),
                    0x0800: dul.us(0x0101), 0x0900: dul.us(0)}
        check(context_of(got) == 1 and response_elements(got) == expected,
              "the storage response: eight 2-byte elements on the data set's context", got)
        # Cases where the data set's class is no help: the request's context carries it.
        for message_id, cid, request_class, data_class, what in [
                (9, 3, dul.MR_STORAGE, "", "a data set without SOP Class UID"),
                (11, 1, dul.CT_STORAGE, dul.SC_STORAGE, "a data set of a class not accepted")]:
            got = store(peer, cid, message_id, request_class, data_class)
            fields = response_elements(got) or {}
            check(context_of(got) == cid and fields.get(0x0120) == dul.us(message_id) and fields.get(0x0900) == dul.us(0),
                  "%s is answered on the request's context" % what, got)
        # C-FIND with its identifier: refused as unrecognised on its own context once its
        # identifier is read; the echo after it is answered.
        find = dul.command_set([(0x0002, dul.uid_bytes(dul.STUDY_ROOT_FIND)), (0x0100, dul.us(0x0020)),
                                (0x0110, dul.us(13)), (0x0700, dul.us(0)), (0x0800, dul.us(0x0102))])
        peer.send(dul.p_data(7, 3, find))
        peer.send(dul.p_data(7, 2, dul.element(0x0008, 0x0052, b"STUDY ")))
        peer.send(dul.p_data(5, 3, dul.echo_request(15)))
        got = reply(peer)
        fields = response_elements(got) or {}
        check(context_of(got) == 7 and fields.get(0x0100) == dul.us(0x8020) and fields.get(0x0120) == dul.us(13)
              and fields.get(0x0900) == dul.us(0x0211) and fields.get(0x0800) == dul.us(0x0101)
              and fields.get(0x0002) == dul.uid_bytes(dul.STUDY_ROOT_FIND),
              "a C-FIND is answered with unrecognised operation on its context", got)
        got = reply(peer)
        fields = response_elements(got) or {}
        check(context_of(got) == 5 and fields.get(0x0100) == dul.us(0x8030) and fields.get(0x0120) == dul.us(15)
              and fields.get(0x0900) == dul.us(0) and fields.get(0x0002) == dul.uid_bytes(dul.VERIFICATION),
              "the C-ECHO after the C-FIND is answered", got)
        try:
            got = peer.release()
        except OSError:
            got = None
        check(got is not None and got[0] == dul.RELEASE_RP, "the association is released", got)
    peer.close()
    server.stop()


# ---- release threads ------------------------------------------------------------------

def check_release_threads(work, probe, deep):
    server = Server(work, ["-ss"])
    if not check(server.ready, "dicom -ss listens"):
        server.stop()
        return
    # Only the serving thread; ThreadSanitizer adds a thread of its own once a second
    # one has started.
    with open("/proc/%d/maps" % server.process.pid) as f:
        idle = 2 if "libtsan" in f.read() else 1
    threads_settled = lambda: server.status("Threads") == idle  # noqa: E731
    expect_stored(server, [probe], work, "warm-up", extra=["--repeat", "100"], count=100)
    wait_for(threads_settled)
    before = server.status("VmRSS")
    expect_stored(server, [probe], work, "a thousand images in a row", extra=["--repeat", "1000"], count=1000)
    check(wait_for(threads_settled), "no release thread is left after a thousand images",
          "Threads: %s" % server.status("Threads"))
    after = server.status("VmRSS")
    check(after - before < 8 * 1024, "memory stays bounded over a thousand images",
          "VmRSS %d kB before, %d kB after" % (before, after))
    expect_stored(server, [deep], work, "an object nested 64 sequences deep")
    check(wait_for(threads_settled) and server.alive(), "the 64-level object is released on its thread")
    expect_stored(server, [probe], work, "the association after the deep object")
    server.stop()


def check_large_values(work):
    """Images whose pixels are large values, from several senders at once: the memory of
    one object's value is received into by a later one, so every image is answered and
    the process does not grow from one round to the next."""
    images = [make_image(os.path.join(work, "large%d.dcm" % n), "OT", dul.SC_STORAGE, 90 + n, side=side)
              for n, side in enumerate((300, 384))]
    for options in (["-sc"], ["-ss"]):
        server = Server(work, options)
        if not check(server.ready, "%s listens" % server.name()):
            server.stop()
            continue

        def round_of(senders, repeat):
            results = [None] * senders

            def send(k):
                results[k] = storescu(server, images, work, ["--repeat", str(repeat)])

            threads = [threading.Thread(target=send, args=(k,)) for k in range(senders)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return [(code, ok) for code, ok, _ in results]

        want = [(0, 2 * 10)] * 4
        first = round_of(4, 10)
        before = server.status("VmRSS")
        rounds = [round_of(4, 10) for _ in range(3)]
        after = server.status("VmRSS")
        check(first == want and all(r == want for r in rounds),
              "%s: 4 senders at once, 20 large images each, four rounds" % server.name(),
              "%r then %r" % (first, rounds))
        # ThreadSanitizer's allocator grows with every new thread for a while, whatever
        # the program does.
        with open("/proc/%d/maps" % server.process.pid) as f:
            sanitized = "libtsan" in f.read()
        check(sanitized or after - before < 8 * 1024,
              "%s: memory stays bounded over rounds of large images" % server.name(),
              "VmRSS %d kB before, %d kB after" % (before, after))
        server.stop()


# ---- misbehaving senders --------------------------------------------------------------

def garbage_cases():
    """(what, what to send once associated or None, bytes instead of an A-ASSOCIATE-RQ)"""
    command = dul.store_request(1, dul.CT_STORAGE)
    bad_data_set = struct.pack("<HHI", 0x0010, 0x0010, 0x7FFFFFF0) + b"xy"
    return [
        ("bytes that are no PDU instead of the request", None, b"GET / HTTP/1.0\r\n\r\n"),
        ("a PDU of unknown type mid-association", dul.pdu(0x42, b"garbage!"), None),
        ("a data set that cannot be read",
         dul.p_data(1, 3, command) + dul.p_data(1, 2, bad_data_set), None),
        ("a fragment longer than its PDU",
         dul.pdu(dul.P_DATA, struct.pack(">IBB", 4000, 1, 3) + b"short"), None),
        ("a P-DATA-TF PDU cut short by the sender's close", dul.pdu(dul.P_DATA, bytes(100))[:40], None),
    ]


def check_garbage(work, files):
    for options in (["-ss"], ["-sc"]):
        server = Server(work, options)
        if not check(server.ready, "%s listens" % server.name()):
            server.stop()
            continue
        for what, inside, instead in garbage_cases():
            peer = dul.Peer.connect(server.port)
            try:
                if instead is not None:
                    peer.send(instead)
                else:
                    answer = peer.associate([(1, dul.CT_STORAGE, [dul.IMPLICIT_LE])])
                    if isinstance(answer, dict):
                        peer.send(inside)
                peer.sock.shutdown(socket.SHUT_WR)
                # Whatever the server says (an abort, a release request), it then closes.
                while peer.read_pdu() is not None:
                    pass
            except OSError:
                pass
            peer.close()
            expect_stored(server, files[:1], work, "serves the next sender after %s" % what)
        server.stop()


# ---- listening fails ------------------------------------------------------------------

def check_port_in_use(work):
    blocker, port = loopback.listen()
    try:
        for options in (["-ss"], ["-ss", "-1"], ["-sc"], ["-sc", "-1"]):
            try:
                p = subprocess.run([DICOM] + options + [str(port)], cwd=work, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=20)
                got = (p.returncode, p.stderr)
            except subprocess.TimeoutExpired:
                got = "still running after 20 s"
            check(got == (SERVER_DONE, b"cannot listen on port %d\n" % port),
                  "dicom %s on a port in use: one line naming it, exit 10000" % " ".join(options), got)
    finally:
        blocker.close()


def main():
    def body(work):
        *files, probe, deep = make_fixtures(work)
        check_storescu(work, files)
        check_one_shot(work, files)
        check_echo(work, files)
        check_response_bytes(work)
        check_release_threads(work, probe, deep)
        check_large_values(work)
        check_garbage(work, files)
        check_port_in_use(work)
    return SCRIPT.run(body, DICOM, ("storescu", "echoscu"))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""`dicom -f` and `dicom -m` against DCMTK's dcmqrscp (filled with the fixtures of
qr_setup) and against a scripted peer that records the bytes of the request and answers
chosen responses: the identifier and command set on the wire, every match printed, the
move progress and completion, the error lines and the exit codes.

Usage: query_clients.py BIN_DIR"""
import os
import re
import struct
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qr_setup  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402
from scripted_dul import element, us  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 30  # seconds for one run of the tool, and for each wait of the scripted peer

FIND_UID = "1.2.840.10008.5.1.4.1.2.2.1"
MOVE_UID = "1.2.840.10008.5.1.4.1.2.2.2"

# The identifier's elements in tag order: the four keys and the four return keys.
LEVEL, DATE, SOP_INSTANCE, MODALITY = (0x0008, 0x0052), (0x0008, 0x0020), (0x0008, 0x0018), (0x0008, 0x0060)
PATIENT_ID, PATIENT_NAME = (0x0010, 0x0020), (0x0010, 0x0010)
SERIES_NUMBER, INSTANCE_NUMBER = (0x0020, 0x0011), (0x0020, 0x0013)
IDENTIFIER_TAGS = [SOP_INSTANCE, DATE, LEVEL, MODALITY, PATIENT_NAME, PATIENT_ID, SERIES_NUMBER, INSTANCE_NUMBER]
TRANSFER_SYNTAX = (0x0002, 0x0010)  # recorded by the tool's engine in every object it receives

failures = []


def check(condition, what, detail=None):
    if not condition:
        failures.append(what)
        print("FAIL: %s" % what)
        if detail is not None:
            print("  %r" % (detail,))
    return condition


def run_tool(args, cwd):
    """(stdout, stderr, exit code) of one run; None when it did not end in time."""
    return script_run.outputs([DICOM] + args, cwd, TIMEOUT)


# ---------------------------------------------------------------------------------------
# The tool's element lines.

LINE = re.compile(rb"^\(([0-9a-f]{4}), ([0-9a-f]{4}), (\d+), (?:Type Unknown|.., [^)]*)\) (.*)$")


def dumped(output):
    """[(tag, length, rendered value)] of the element lines in `output`; the value of a
    text element without its quotes."""
    lines = []
    for line in output.splitlines():
        m = LINE.match(line)
        if not check(m is not None, "an element line", line):
            continue
        value = m.group(4)
        if value.startswith(b'"') and value.endswith(b'"'):
            value = value[1:-1]
        lines.append(((int(m.group(1), 16), int(m.group(2), 16)), int(m.group(3)), value))
    return lines


def matches_of(output):
    """The printed matches: each starts with the (0002,0010) the engine records."""
    found = []
    for tag, length, value in dumped(output):
        if tag == TRANSFER_SYNTAX:
            found.append({})
        elif check(found, "a match starts with (0002,0010)", tag):
            found[-1][tag] = value
    return found


# ---------------------------------------------------------------------------------------
# Implicit VR little endian element lists, as the peer sends and reads them.

def ul(value):
    return struct.pack("<I", value)


def decode(data):
    """{(group, element): value bytes} of a flat implicit VR little endian stream."""
    return {(g, e): v for g, e, v in dul.parse_elements(data or b"")}


def response(field, status, request_id, data_follows=False, extra=()):
    """A C-FIND-RSP or C-MOVE-RSP command: [(element number, value)] of group 0000."""
    uid = FIND_UID if field == 0x8020 else MOVE_UID
    return [(0x0002, dul.uid_bytes(uid)), (0x0100, us(field)), (0x0120, us(request_id)),
            (0x0800, us(0x0102 if data_follows else 0x0101)), (0x0900, us(status))] + list(extra)


def text(value):
    """A text value padded to even length with a space, as a peer sends it."""
    return value + b" " * (len(value) & 1)


# ---------------------------------------------------------------------------------------
# A scripted peer: accepts one association on a loopback port of its own, records the
# request and its identifier, lets a script answer, and then answers a release.

class ScriptedPeer(threading.Thread):
    """`script(peer, command, identifier)` answers with peer.command() and peer.data(),
    and returns "drop" to close the connection at once; `accepts(abstract syntax)`
    chooses the contexts; `reject` = (result, source, reason) refuses the association."""

    def __init__(self, script=None, accepts=lambda abstract: True, reject=None):
        super().__init__(daemon=True)
        self.script, self.accepts, self.reject = script, accepts, reject
        self.listener, self.port = loopback.listen(timeout=TIMEOUT)
        self.request = None
        self.raw_command = self.raw_identifier = None
        self.command_received = self.identifier = None
        self.pdata_seen = False
        self.released = False
        self.error = None
        self.link = None
        self.context_id = 0

    def run(self):
        try:
            conn, _ = self.listener.accept()
            self.link = dul.Peer(conn)
            self.serve()
        except Exception as e:  # reported by the test that ran the peer
            self.error = e
        finally:
            if self.link:
                self.link.close()
            self.listener.close()

    def serve(self):
        got = self.link.read_pdu()
        if got is None or got[0] != dul.ASSOCIATE_RQ:
            raise ValueError("no A-ASSOCIATE-RQ: %r" % (got,))
        self.request = dul.parse_associate(got[1])
        if self.reject:
            self.link.send(dul.pdu(dul.ASSOCIATE_RJ, bytes([0]) + bytes(self.reject)))
            return
        self.link.send(dul.associate_ac(got[1], lambda cid, abstract, syntaxes:
                                        (0 if self.accepts(abstract) else 3, dul.IMPLICIT_LE)))
        self.raw_command = self.next_message()
        if self.raw_command is None:
            return
        command = self.command_received = decode(self.raw_command)
        if command.get((0, 0x0800)) != us(0x0101):
            self.raw_identifier = self.next_message()
            self.identifier = decode(self.raw_identifier)
        if self.script and self.script(self, command, self.identifier) == "drop":
            return
        self.next_message()  # the release ends the association

    def next_message(self):
        """The bytes of the next whole message; None after a release (answered), another
        PDU, or the requestor's close."""
        got = self.link.read_message()
        if got is not None and len(got) == 3:
            self.pdata_seen = True
            self.context_id = got[0]
            return got[2]
        if got is not None and got[0] == dul.RELEASE_RQ:
            self.released = True
            self.link.send(dul.RELEASE_RP_PDU)
        return None

    def command(self, elements):
        self.link.send(dul.p_data(self.context_id, 3, dul.command_set(elements)))

    def data(self, elements):
        """Sends a data set of [(group, element, value)] in tag order."""
        self.link.send(dul.p_data(self.context_id, 2, b"".join(dul.element(*e) for e in sorted(elements))))

    def finish(self):
        self.join(TIMEOUT)
        check(not self.is_alive(), "the scripted peer ended")
        check(self.error is None, "the scripted peer ran without error", self.error)


def with_peer(peer, options, keys, cwd):
    """Runs the tool with `options`, the peer's address and `keys`; waits for the peer."""
    peer.start()
    got = run_tool(options + ["127.0.0.1", str(peer.port)] + keys, cwd)
    peer.finish()
    check(got is not None, "dicom %s ended within %d s" % (" ".join(options + keys), TIMEOUT))
    return got or (b"", b"", None)


# ---------------------------------------------------------------------------------------
# Against the scripted peer.

def two_matches(peer, command, identifier):
    mid = struct.unpack("<H", command[(0, 0x0110)])[0]
    for name, pid in ((b"DOE^JOHN", b"PAT001"), (b"ROE^JANE", b"PAT2")):
        peer.command(response(0x8020, 0xFF00, mid, data_follows=True))
        peer.data([(0x0010, 0x0010, name), (0x0010, 0x0020, pid), (0x0008, 0x0052, b"STUDY ")])
    peer.command(response(0x8020, 0x0000, mid))


def check_find_request(cwd):
    """No keys: the exact command set and identifier (the level "STUDY ", seven empty
    keys); the titles and the one context; both matches printed, exit 1."""
    peer = ScriptedPeer(two_matches)
    out, err, code = with_peer(peer, ["-f", "-l:QRSCU", "-r:PEER"], [], cwd)
    rq = peer.request or {"contexts": []}
    check(rq.get("calling") == b"QRSCU".ljust(16) and rq.get("called") == b"PEER".ljust(16),
          "find: the titles are LocalAE and RemoteAE", rq)
    check([c[1] for c in rq["contexts"]] == [FIND_UID], "find proposes Study Root FIND alone", rq)
    expected_command = b"".join([
        element(0x0000, 0x0000, ul(8 + 28 + 4 * 10)),     # group length
        element(0x0000, 0x0002, FIND_UID.encode() + b"\0"),  # 27 characters, the writer's pad
        element(0x0000, 0x0100, us(0x0020)),              # C-FIND-RQ
        element(0x0000, 0x0110, us(3)),                   # Message ID
        element(0x0000, 0x0700, us(0)),                   # medium priority
        element(0x0000, 0x0800, us(0x0102)),              # an identifier follows
    ])
    expected_identifier = b"".join([
        element(0x0008, 0x0018, b""),                     # SOP Instance UID
        element(0x0008, 0x0020, b""),                     # Study Date
        element(0x0008, 0x0052, b"STUDY "),               # Query/Retrieve Level
        element(0x0008, 0x0060, b""),                     # Modality
        element(0x0010, 0x0010, b""),                     # Patient's Name
        element(0x0010, 0x0020, b""),                     # Patient ID
        element(0x0020, 0x0011, b""),                     # Series Number
        element(0x0020, 0x0013, b""),                     # Instance Number
    ])
    check(peer.raw_command == expected_command, "find: the command set on the wire", peer.raw_command)
    # The group lengths a writer may put ahead of each group are not part of the check.
    identifier = b"".join(element(g, e, v) for (g, e), v in sorted((peer.identifier or {}).items()) if e != 0)
    check(identifier == expected_identifier, "find: the identifier on the wire", peer.identifier)
    found = matches_of(out)
    check(found == [{PATIENT_NAME: b"DOE^JOHN", PATIENT_ID: b"PAT001", LEVEL: b"STUDY "},
                    {PATIENT_NAME: b"ROE^JANE", PATIENT_ID: b"PAT2", LEVEL: b"STUDY "}],
          "find: both matches printed", out)
    check((err, code) == (b"", 1) and peer.released, "find: exit 1 after the final response, released",
          (err, code, peer.released))


def check_find_keys(cwd):
    """Odd keys get a space, even ones go as they are."""
    peer = ScriptedPeer(lambda p, c, i: p.command(response(0x8020, 0, 3)))
    out, err, code = with_peer(peer, ["-f"], ["IMAGE", "PAT1", "20200101", "12345"], cwd)
    ident = peer.identifier or {}
    keys = [ident.get(t) for t in (LEVEL, PATIENT_ID, DATE, SERIES_NUMBER)]
    check(keys == [b"IMAGE ", b"PAT1", b"20200101", b"12345 "],
          "find: odd keys padded with a space, even ones unchanged", ident)
    check(all(ident.get(t) == b"" for t in (SOP_INSTANCE, MODALITY, PATIENT_NAME, INSTANCE_NUMBER)),
          "find: the return keys stay empty", ident)
    check((out, err, code) == (b"", b"", 1), "find: a final response alone prints nothing, exit 1", (out, err, code))


def check_find_responses(cwd):
    """The ends of the response loop other than the final response."""
    # A pending response without an identifier ends the client like a final one.
    peer = ScriptedPeer(lambda p, c, i: p.command(response(0x8020, 0xFF00, 3)))
    got = with_peer(peer, ["-f"], ["STUDY"], cwd)
    check(got == (b"", b"", 1) and peer.released, "find: pending without identifier: exit 1", got)

    # A response of another command: released, exit 0.
    peer = ScriptedPeer(lambda p, c, i: p.command(response(0x8021, 0xFF00, 3, data_follows=True)))
    got = with_peer(peer, ["-f"], [], cwd)
    check(got == (b"", b"", 0) and peer.released, "find: not a C-FIND-RSP: exit 0", got)

    # A vanished peer: silent, exit 0.
    peer = ScriptedPeer(lambda p, c, i: "drop")
    got = with_peer(peer, ["-f"], [], cwd)
    check(got == (b"", b"", 0), "find: dropped association: exit 0 silently", got)

    # A match that carries command elements is dumped raw with the response, exit 1.
    def raw(p, c, i):
        p.command(response(0x8020, 0xFF00, 3, data_follows=True))
        p.data([(0x0000, 0x0800, us(0x0101)), (0x0010, 0x0010, b"DOE^JOHN")])
    peer = ScriptedPeer(raw)
    out, err, code = with_peer(peer, ["-f"], [], cwd)
    tags = [t for t, _, _ in dumped(out)]
    match_tags = [(0, 0), (0, 0x0800), (2, 0), TRANSFER_SYNTAX, (0x10, 0), PATIENT_NAME]
    response_tags = [(0, 0), (0, 0x0002), (0, 0x0100), (0, 0x0120), (0, 0x0800), (0, 0x0900), (2, 0), TRANSFER_SYNTAX]
    check(tags == match_tags + response_tags,
          "find: raw dump of the match, then of the response", tags)
    check((err, code) == (b"Data Object:\nCommand Object:\n", 1) and peer.released,
          "find: raw dump headings, exit 1", (err, code))


def progress(peer, command, identifier):
    for completed, remaining in ((1, 2), (2, 1)):
        peer.command(response(0x8021, 0xFF00, 5, extra=[(0x1020, us(remaining)), (0x1021, us(completed))]))
    # A data set announced by a response is read and passed over.
    peer.command(response(0x8021, 0xFF00, 5, data_follows=True, extra=[(0x1020, us(0)), (0x1021, us(3))]))
    peer.data([(0x0010, 0x0010, b"DOE^JOHN")])
    peer.command(response(0x8021, 0x0000, 5, extra=[(0x1020, us(0)), (0x1021, us(3))]))


def check_move_request(cwd):
    """The exact command set (destination 16 bytes), MOVE then FIND proposed, the progress
    lines and the completion line, exit 1."""
    peer = ScriptedPeer(progress)
    got = with_peer(peer, ["-m", "-l:DEST", "-r:ARCHIVE"], ["STUDY", "PAT001"], cwd)
    rq = peer.request or {"contexts": []}
    check([c[1] for c in rq["contexts"]] == [MOVE_UID, FIND_UID], "move proposes MOVE, then FIND", rq)
    check(peer.context_id == rq["contexts"][0][0] if rq["contexts"] else False,
          "move: the request travels on the MOVE context")
    expected_command = b"".join([
        element(0x0000, 0x0000, ul(8 + 28 + 8 + 16 + 4 * 10)),  # group length
        element(0x0000, 0x0002, MOVE_UID.encode() + b"\0"),       # 27 characters, the writer's pad
        element(0x0000, 0x0100, us(0x0021)),                    # C-MOVE-RQ
        element(0x0000, 0x0110, us(5)),                         # Message ID
        element(0x0000, 0x0600, b"DEST" + b" " * 12),           # Move Destination, 16 bytes
        element(0x0000, 0x0700, us(0)),                         # medium priority
        element(0x0000, 0x0800, us(0x0102)),                    # an identifier follows
    ])
    check(peer.raw_command == expected_command, "move: the command set on the wire", peer.raw_command)
    ident = peer.identifier or {}
    check(ident.get(LEVEL) == b"STUDY " and ident.get(PATIENT_ID) == b"PAT001" and
          all(ident.get(t) == b"" for t in IDENTIFIER_TAGS if t not in (LEVEL, PATIENT_ID)),
          "move: the identifier", ident)
    check(got == (b"", b"C-Move-Rsp: (1) Images sent/ (2) Image to go\n"
                       b"C-Move-Rsp: (2) Images sent/ (1) Image to go\n"
                       b"C-Move-Rsp: (3) Images sent/ (0) Image to go\n"
                       b"C-Move 1 Complete\n", 1) and peer.released,
          "move: progress and completion lines, exit 1", got)

    # Without keys the level is "STUDY", padded; a long LocalAE gives 16 characters.
    title = "ABCDEFGHIJKLMNOPQRS"
    peer = ScriptedPeer(lambda p, c, i: p.command(response(0x8021, 0, 5)))
    got = with_peer(peer, ["-m", "-l:" + title], [], cwd)
    check((peer.command_received or {}).get((0, 0x0600)) == title[:16].encode(),
          "move: at most 16 characters of LocalAE", peer.command_received)
    check((peer.identifier or {}).get(LEVEL) == b"STUDY ", "move: default level STUDY padded", peer.identifier)
    check(got == (b"", b"C-Move 1 Complete\n", 1), "move: completion at once, exit 1", got)


def check_move_responses(cwd):
    comment = [(0x0902, text(b"no such study"))]
    cases = [
        ("error status without comment", lambda p, c, i: p.command(response(0x8021, 0xA701, 5)),
         b"Remote DICOM Error code a701 (42753)\n", True),
        ("error status with comment", lambda p, c, i: p.command(response(0x8021, 0xA701, 5, extra=comment)),
         b"", True),
        ("pending with warnings is no progress", lambda p, c, i: p.command(response(0x8021, 0xFF01, 5)),
         b"Remote DICOM Error code ff01 (65281)\n", True),
        ("not a C-MOVE-RSP", lambda p, c, i: p.command(response(0x8020, 0, 5)), b"not a C-Move-RSP: 8020\n", True),
        ("dropped association", lambda p, c, i: "drop", b"Remote modality dropped Association\n", False),
    ]
    for name, script, err, released in cases:
        peer = ScriptedPeer(script)
        got = with_peer(peer, ["-m", "-l:DEST"], ["STUDY"], cwd)
        check(got == (b"", err, 0) and peer.released == released, "move: %s" % name, got)

    # A peer that refuses the MOVE context gets no request and is released at once.
    peer = ScriptedPeer(accepts=lambda abstract: abstract != MOVE_UID)
    got = with_peer(peer, ["-m", "-l:DEST"], ["STUDY"], cwd)
    check(got == (b"", b"", 0) and not peer.pdata_seen and peer.released,
          "move: no MOVE context: nothing sent, released, exit 0", (got, peer.pdata_seen, peer.released))


def check_rejects(cwd):
    for option in ("-f", "-m"):
        peer = ScriptedPeer(reject=(1, 1, 7))
        got = with_peer(peer, [option, "-l:DEST"], ["STUDY"], cwd)
        check(got == (b"", b"AAssociateRJ: 1, 1, 7\n", 0), "%s: the reject line, exit 0" % option, got)


# ---------------------------------------------------------------------------------------
# Against dcmqrscp.

def study_matches(archive, predicate):
    return [(p, s) for p in archive.patients for s in p.studies if predicate(p, s)]


def check_match(found, patient, study, what):
    """The keys dcmqrscp returns for a study: its patient and date, and the series,
    instance and modality of one of its images."""
    images = {(se.number, im.instance_number, im.sop_instance_uid, se.modality)
              for se in study.series for im in se.images}
    strip = {tag: value.rstrip(b" ") for tag, value in found.items()}
    check(strip.get(PATIENT_ID) == patient.patient_id.encode() and strip.get(PATIENT_NAME) == patient.name.encode()
          and strip.get(DATE) == study.date.encode() and found.get(LEVEL) == b"STUDY ",
          "%s: patient, name, date and level of %s" % (what, study.uid), found)
    image = (int(strip.get(SERIES_NUMBER) or -1), int(strip.get(INSTANCE_NUMBER) or -1),
             strip.get(SOP_INSTANCE, b"").decode(), strip.get(MODALITY, b"").decode())
    check(image in images, "%s: series, instance and modality of an image of %s" % (what, study.uid), found)


def check_archive_find(archive, cwd):
    base = ["-f", "-l:QRSCU", "-r:" + archive.title, "127.0.0.1", str(archive.port)]
    cases = [
        ("no match", ["STUDY", "NOSUCH"], lambda p, s: False),
        ("one match", ["STUDY", "PAT001"], lambda p, s: p.patient_id == "PAT001"),
        ("odd patient ID", ["STUDY", "PAT0003"], lambda p, s: p.patient_id == "PAT0003"),
        ("one patient's studies", ["STUDY", "PAT002"], lambda p, s: p.patient_id == "PAT002"),
        ("studies of one date", ["STUDY", "", "20200101"], lambda p, s: s.date == "20200101"),
        ("every study", [], lambda p, s: True),
    ]
    for name, keys, predicate in cases:
        got = run_tool(base + keys, cwd)
        if not check(got is not None, "archive find %s: ended" % name):
            continue
        out, err, code = got
        wanted = study_matches(archive, predicate)
        found = matches_of(out)
        check((err, code) == (b"", 1), "archive find %s: exit 1, nothing on standard error" % name, (err, code))
        if not check(len(found) == len(wanted), "archive find %s: %d matches" % (name, len(wanted)), out):
            continue
        by_uid = {m.get(SOP_INSTANCE, b"").rsplit(b".", 2)[0]: m for m in found}
        for patient, study in wanted:
            match = by_uid.get(study.uid.encode())
            if check(match is not None, "archive find %s: study %s printed" % (name, study.uid), out):
                check_match(match, patient, study, "archive find %s" % name)

    # A query level of five characters arrives as six.
    before = archive.log()
    got = run_tool(base + ["STUDY", "PAT001"], cwd)
    added = archive.log()[len(before):]
    check(got is not None and got[2] == 1, "archive find STUDY: exit 1", got)
    check(re.search(r"\(0008,0052\) CS \[STUDY\]\s+#\s+6, 1 QueryRetrieveLevel", added) is not None,
          "archive find: the level STUDY arrives with its pad space", added[-2000:])
    check(re.search(r"\(0010,0020\) LO \[PAT001\]\s+#\s+6, 1 PatientID", added) is not None,
          "archive find: an even key arrives unchanged", added[-2000:])

    # A level the archive cannot serve without the study's UID: its failure status comes
    # without an identifier, which ends the client like a final response.
    got = run_tool(base + ["SERIES", "PAT001"], cwd)
    check(got == (b"", b"", 1), "archive find SERIES: failure status, nothing printed, exit 1", got)

    # A called title the archive does not serve.
    got = run_tool(["-f", "-r:NOBODY", "127.0.0.1", str(archive.port)], cwd)
    check(got == (b"", b"AAssociateRJ: 1, 1, 7\n", 0), "archive find to another title: the reject line", got)


def check_archive_move(archive, dest, cwd):
    patient = next(p for p in archive.patients if p.patient_id == "PAT002")
    images = patient.images()
    got = run_tool(["-m", "-l:" + dest.title, "-r:" + archive.title, "127.0.0.1", str(archive.port),
                    "STUDY", patient.patient_id], cwd)
    lines = [b"C-Move-Rsp: (%d) Images sent/ (%d) Image to go\n" % (n, len(images) - n)
             for n in range(1, len(images) + 1)]
    check(got == (b"", b"".join(lines) + b"C-Move 1 Complete\n", 1), "archive move: progress, completion, exit 1", got)
    arrived = sorted(os.path.basename(f) for f in dest.received())
    check(arrived == sorted("SC.%s" % i.sop_instance_uid for i in images), "archive move: the images arrive", arrived)
    # Each arrived image is the one stored.
    from pydicom import dcmread
    for path in dest.received():
        ds = dcmread(path)
        check(ds.PatientID == patient.patient_id and ds.SOPInstanceUID in {i.sop_instance_uid for i in images},
              "archive move: %s holds the stored image" % os.path.basename(path))

    got = run_tool(["-m", "-l:NOWHERE", "-r:" + archive.title, "127.0.0.1", str(archive.port), "STUDY",
                    patient.patient_id], cwd)
    check(got == (b"", b"Remote DICOM Error code a801 (43009)\n", 0), "archive move to an unknown destination", got)


def main():
    if not os.access(DICOM, os.X_OK):
        print("no tool at %s" % DICOM)
        return 1
    cwd = tempfile.mkdtemp(prefix="dicomtk-qr-")  # no dd.txt here: the tool uses its own
    try:
        for scripted in (check_find_request, check_find_keys, check_find_responses, check_move_request,
                         check_move_responses, check_rejects):
            scripted(cwd)
        with qr_setup.StoreSCP("DEST") as dest, qr_setup.Archive(moves={"DEST": dest.port}) as archive:
            archive.fill()
            check_archive_find(archive, cwd)
            check_archive_move(archive, dest, cwd)
    finally:
        os.rmdir(cwd)
    print("query clients: %s" % ("ok" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

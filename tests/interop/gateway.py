#!/usr/bin/python3
"""The forwarding gateway (`dicom -fX LISTEN HOST PORT [TRACE [RETURNTRACE]]`) between real
peers and scripted ones, all on loopback:

- DCMTK's echoscu, storescu, findscu and movescu in front of storescp and dcmqrscp: every
  request arrives, every response returns, stored files are intact;
- trace levels 0 to 4, once each: exactly the lines of the trace table, with their dumps;
- -fp: the eight print-management classes proposed, every message on the context of
  1.2.840.10008.5.1.1.9, an N- request answered once even when pending;
- -ff / -fF: patient identities repaired in the files storescp receives, and in C-FIND
  identifiers only with -ff;
- -fb: C-MOVE destinations redirected to "GATEWAY " and one return gateway on the fixed
  ports 1233 -> 1234 (skipped when those ports are taken);
- response statuses (pending 0xFF01, a failure with a data set), unknown command fields,
  peers and remote nodes that drop or send garbage (only that relay ends), a missing
  remote port;
- twenty storescu associations at once through one gateway.

Usage: gateway.py BIN_DIR [CASE...]   (CASE: names of the functions in CASES)"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, HERE)
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

try:
    import qr_setup  # noqa: E402
except ImportError:
    qr_setup = None

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60  # seconds for any one program or socket wait
# A scripted exchange that the gateway should go on with at once; only a fault waits this.
SHORT_WAIT = 15

VERIFICATION = b"1.2.840.10008.1.1"
STUDY_ROOT_FIND = b"1.2.840.10008.5.1.4.1.2.2.1"
STUDY_ROOT_MOVE = b"1.2.840.10008.5.1.4.1.2.2.2"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
PRINT_CLASSES = [b"1.2.840.10008.5.1.1.9", b"1.2.840.10008.1.1", b"1.2.840.10008.5.1.1.18",
                 b"1.2.840.10008.5.1.1.1", b"1.2.840.10008.5.1.1.2", b"1.2.840.10008.5.1.1.4",
                 b"1.2.840.10008.5.1.1.4.1", b"1.2.840.10008.5.1.1.16"]
# The fixed ports of the return gateway.
RETURN_LISTEN_PORT = 1233
RETURN_REMOTE_PORT = 1234

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s%s" % (what, ("\n  " + detail) if detail else ""))
    return ok


def run(args, timeout=TIMEOUT, cwd=None):
    """A program run to its end: CompletedProcess, or None when it did not end in time."""
    return script_run.run(args, cwd, timeout)


def lines(text):
    return text.decode("latin-1").splitlines()


# ---------------------------------------------------------------------------------------
# The gateway, its output in files (a pipe nobody reads would stop it).

class Gateway:
    def __init__(self, work, letter, remote_port, trace=None, return_trace=None, host="127.0.0.1"):
        self.port = loopback.free_port()
        args = [DICOM, "-f" + letter, str(self.port), host]
        if remote_port is not None:
            args.append(str(remote_port))
            if trace is not None:
                args.append(str(trace))
                if return_trace is not None:
                    args.append(str(return_trace))
        self.out = tempfile.TemporaryFile(dir=work)
        self.err = tempfile.TemporaryFile(dir=work)
        self.process = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        self.listening = loopback.wait_listening(self.port, self.process)

    def output(self):
        """(stdout, stderr) so far."""
        got = []
        for f in (self.out, self.err):
            f.seek(0)
            got.append(f.read())
        return tuple(got)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(TIMEOUT)
        got = self.output()
        self.out.close()
        self.err.close()
        return got

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


CONNECTED = b"DICOM ERROR Connected by address: 0100007f"


def without_reports(out):
    """The gateway's standard output without the listener's accept reports."""
    return out.replace(CONNECTED, b"")


# ---------------------------------------------------------------------------------------
# Images, written with pydicom (implicit VR little endian, Secondary Capture).

def make_image(path, patient_id="12345", name="DOE^JOHN", study=None, size=16):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ImplicitVRLittleEndian, generate_uid
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SECONDARY_CAPTURE
    uid = generate_uid()
    meta.MediaStorageSOPInstanceUID = uid
    meta.TransferSyntaxUID = ImplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = SECONDARY_CAPTURE
    ds.SOPInstanceUID = uid
    if name is not None:
        ds.PatientName = name
    if patient_id is not None:
        ds.PatientID = patient_id
    ds.StudyInstanceUID = study or generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.StudyID = "1"
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.Modality = "OT"
    ds.Rows = ds.Columns = size
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelData = bytes(range(256)) * (size * size // 256) + bytes(size * size % 256)
    ds.is_little_endian = True
    ds.is_implicit_VR = True
    ds.save_as(path, write_like_original=False)
    return uid


def stored_files(folder):
    """{SOP instance UID: dataset} of the files in `folder`, read raw (values as bytes)."""
    import pydicom
    found = {}
    for name in os.listdir(folder):
        try:
            ds = pydicom.dcmread(os.path.join(folder, name))
        except Exception:  # noqa: BLE001 - anything unreadable is simply not an image here
            continue
        found[str(ds.SOPInstanceUID)] = ds
    return found


def raw_value(ds, tag):
    """The stored bytes of an element, or None."""
    if tag not in ds:
        return None
    element = ds.get_item(tag)
    value = element.value
    return value if isinstance(value, bytes) else bytes(str(value), "latin-1")


def meta_elements_in_data_set(path):
    """The group 0002 lines dcmdump shows in the data set of a file (pydicom would take
    them for file meta information)."""
    dump = run(["dcmdump", path])
    if dump is None:
        return ["no dcmdump output"]
    text = dump.stdout.decode("latin-1")
    data_set = text.split("# Dicom-Data-Set", 1)[-1]
    return [line for line in data_set.splitlines() if line.startswith("(0002,")]


# ---------------------------------------------------------------------------------------
# PDUs and messages, byte by byte.

def associate_rq(contexts):
    """contexts: [(id, abstract syntax)], each proposed with implicit VR little endian."""
    return dul.associate_rq([(cid, abstract.decode(), [dul.IMPLICIT_LE]) for cid, abstract in contexts],
                            calling="PEER")


def proposed_contexts(request):
    """[(id, abstract syntax)] of an A-ASSOCIATE-RQ body, in proposal order."""
    return [(cid, abstract.encode()) for cid, abstract, _ in dul.parse_associate(request)["contexts"]]


def associate_ac(request):
    """An answer accepting every proposed context with implicit VR little endian."""
    return dul.associate_ac(request, lambda cid, abstract, syntaxes: (0, dul.IMPLICIT_LE))


pdu, us = dul.pdu, dul.us
RELEASE_RQ = dul.RELEASE_RQ_PDU
RELEASE_RP = dul.RELEASE_RP_PDU


def element(group, elem, value):
    """An implicit VR element, an odd value padded with a zero byte."""
    return dul.element(group, elem, value + b"\0" if len(value) % 2 else value)


def command(*elements):
    body = b"".join(elements)
    return element(0, 0, struct.pack("<I", len(body))) + body


def request_command(field, uid, message_id, has_data, uid_element=2):
    return command(element(0, uid_element, uid), element(0, 0x100, us(field)), element(0, 0x110, us(message_id)),
                   element(0, 0x800, us(0x0102 if has_data else 0x0101)))


def response_command(field, uid, message_id, status, has_data):
    return command(element(0, 2, uid), element(0, 0x100, us(field | 0x8000)), element(0, 0x120, us(message_id)),
                   element(0, 0x800, us(0x0102 if has_data else 0x0101)), element(0, 0x900, us(status)))


# C-CANCEL-RQ of Message ID 2.
CANCEL = command(element(0, 0x100, us(0x0FFF)), element(0, 0x120, us(2)), element(0, 0x800, us(0x0101)))


def send_message(sock, cid, data, is_command):
    sock.sendall(dul.p_data(cid, 3 if is_command else 2, data))


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += part
    return data


def read_pdu(sock):
    kind, _, length = struct.unpack(">BBI", read_exact(sock, 6))
    return kind, read_exact(sock, length)


def read_message(sock):
    """(presentation context id, bytes) of one whole message; EOFError on any other PDU."""
    data = b""
    while True:
        kind, body = read_pdu(sock)
        if kind != 4:
            raise EOFError("PDU type %d where P-DATA-TF was expected" % kind)
        at = 0
        while at < len(body):
            length, cid, control = struct.unpack(">IBB", body[at:at + 6])
            data += body[at + 6:at + 4 + length]
            at += 4 + length
            if control & 2:
                return cid, data


def parse_implicit(data):
    """{(group, element): value} of an implicit VR little endian data set."""
    return {(group, elem): value for group, elem, value in dul.parse_elements(data)}


def next_pdu_kind(sock):
    """The type of the next PDU, or None when the connection closed."""
    try:
        return read_pdu(sock)[0]
    except (OSError, EOFError, struct.error):
        return None


def connect(port, timeout=TIMEOUT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def associate(port, contexts):
    """A connection to the gateway with an accepted association: (socket, {abstract: id})."""
    s = connect(port)
    s.sendall(associate_rq(contexts))
    kind, _ = read_pdu(s)
    if kind != 2:
        raise EOFError("association not accepted (PDU type %d)" % kind)
    return s, {abstract: cid for cid, abstract in contexts}


def release(sock):
    """Our release; the type of the answer."""
    sock.sendall(RELEASE_RQ)
    kind = next_pdu_kind(sock)
    sock.close()
    return kind


class ScriptedRemote:
    """A remote node on a thread: accepts each association (every context, implicit VR
    little endian), records the request, and runs `script(connection, record)` on it. The
    record collects what the script notes; exceptions end that association only."""

    def __init__(self, script, associations=1):
        self.listener, self.port = loopback.listen(8, TIMEOUT)
        self.records = []
        self.thread = threading.Thread(target=self._serve, args=(script, associations), daemon=True)
        self.thread.start()

    def _serve(self, script, associations):
        for _ in range(associations):
            record = {"contexts": [], "messages": [], "error": None}
            self.records.append(record)
            try:
                conn, _ = self.listener.accept()
            except OSError as e:
                record["error"] = "accept: %s" % e
                return
            conn.settimeout(TIMEOUT)
            try:
                kind, request = read_pdu(conn)
                record["contexts"] = proposed_contexts(request)
                conn.sendall(associate_ac(request))
                script(conn, record)
            except (OSError, EOFError, struct.error) as e:
                record["error"] = str(e)
            finally:
                conn.close()

    def finish(self):
        self.thread.join(TIMEOUT)
        self.listener.close()
        return self.records


def receive(conn, record):
    """A remote script's read of one message, noted in its record as (context id, elements)."""
    cid, data = read_message(conn)
    record["messages"].append((cid, parse_implicit(data)))
    return cid, parse_implicit(data)


def answer_release(conn, record):
    """Waits for the gateway's release and answers it."""
    kind = next_pdu_kind(conn)
    record["end"] = kind
    if kind == 5:
        conn.sendall(RELEASE_RP)


def answering_one(field, uid):
    """A remote script: one request with its data set, answered by a success without data,
    then the release."""
    def script(conn, record):
        cid, _ = receive(conn, record)
        receive(conn, record)
        send_message(conn, cid, response_command(field, uid, 1, 0, False), True)
        answer_release(conn, record)
    return script


# ---------------------------------------------------------------------------------------
# DCMTK peers in front of storescp.

def storescp_behind(work, letter="e", trace=None):
    """(storescp server, its folder, gateway) in front of it."""
    folder = tempfile.mkdtemp(dir=work)
    port = loopback.free_port()
    scp = loopback.storescp(port, "-od", folder)
    if not loopback.wait_listening(port, scp.process):
        scp.stop()
        return None, folder, None
    return scp, folder, Gateway(work, letter, port, trace)


def store_and_echo(work):
    """echoscu and storescu (three files on one association) through -fe."""
    files = [os.path.join(work, "store%d.dcm" % k) for k in range(3)]
    uids = [make_image(f, patient_id="P%d" % k, size=64) for k, f in enumerate(files)]
    scp, folder, gw = storescp_behind(work)
    if not check(scp and gw.listening, "store and echo: storescp and the gateway listen"):
        return
    try:
        echo = run(["echoscu", "127.0.0.1", str(gw.port)])
        check(echo is not None and echo.returncode == 0, "echoscu through the gateway",
              echo and echo.stderr.decode())
        store = run(["storescu", "127.0.0.1", str(gw.port)] + files)
        check(store is not None and store.returncode == 0 and b"W:" not in store.stderr,
              "storescu of three files through the gateway, no warning", store and store.stderr.decode())
        stored = stored_files(folder)
        check(sorted(stored) == sorted(uids), "the three files arrive", repr(sorted(stored)))
        import pydicom
        for uid, f in zip(uids, files):
            if uid in stored:
                original = pydicom.dcmread(f)
                check(stored[uid].PixelData == original.PixelData and stored[uid].PatientID == original.PatientID,
                      "stored file %s is the file sent" % uid)
                inside = meta_elements_in_data_set(stored[uid].filename)
                check(inside == [], "no file meta element inside the relayed data set", repr(inside))
        out, err = gw.output()
        check(err == b"Forwarding CECHO-RQ 1\n" + b"Forwarding CSTORE-RQ 1\n" * 3, "trace 0 lines of echo and store",
              repr(err))
    finally:
        gw.stop()
        scp.stop()


def fix_patient_identity_files(work):
    """-ff and -fF repair the identities of the files storescp receives."""
    cases = [  # (patient ID, name, stored ID, stored name)
        ("0001234567", "DOE^JOHN", b"1234567\0", b"DOE^JOHN"),
        ("0012345678", "DOE^JANE", b"12345678", b"DOE^JANE"),
        ("0000123456", "ROE^RICH", b"0000123456", b"ROE^RICH"),
        ("01234567", "ROE^ANNE", b"1234567\0", b"ROE^ANNE"),
        (None, "NO^ID", b"00000000", b"NO^ID "),
        ("7654321", None, b"7654321 ", b"NO NAME\0"),
    ]
    files, uids = [], []
    for k, (pid, name, _, _) in enumerate(cases):
        files.append(os.path.join(work, "fix%d.dcm" % k))
        uids.append(make_image(files[-1], patient_id=pid, name=name))
    for letter in ("f", "F"):
        scp, folder, gw = storescp_behind(work, letter)
        if not check(scp and gw.listening, "-f%s: storescp and the gateway listen" % letter):
            continue
        try:
            store = run(["storescu", "127.0.0.1", str(gw.port)] + files)
            check(store is not None and store.returncode == 0, "-f%s: storescu" % letter, store and store.stderr.decode())
            stored = stored_files(folder)
            for uid, (pid, name, want_id, want_name) in zip(uids, cases):
                ds = stored.get(uid)
                if not check(ds is not None, "-f%s: the file of %r arrives" % (letter, pid)):
                    continue
                got = (raw_value(ds, 0x00100020), raw_value(ds, 0x00100010))
                check(got == (want_id, want_name), "-f%s: patient %r stored as %r" % (letter, pid, (want_id, want_name)),
                      "got %r" % (got,))
            out, _ = gw.output()
            sep = b"-" * 64 + b"\n"
            printed = without_reports(out)
            expected = (sep + b"stripped leading zeros of patient ID: 0001234567 to 1234567\n" + sep +
                        sep + b"stripped leading zeros of patient ID: 0012345678 to 12345678\n" + sep +
                        sep + b"stripped leading zeros of patient ID: 01234567 to 1234567\n" + sep +
                        sep + b"Added missing patient ID: 00000000\n" + sep)
            check(printed == expected, "-f%s: the repair lines" % letter, repr(printed))
        finally:
            gw.stop()
            scp.stop()


def concurrency(work):
    """Twenty storescu associations at once through one gateway; it serves on afterwards."""
    count = 20
    files = [os.path.join(work, "many%d.dcm" % k) for k in range(count)]
    uids = [make_image(f, patient_id="C%d" % k, size=128) for k, f in enumerate(files)]
    scp, folder, gw = storescp_behind(work)
    if not check(scp and gw.listening, "concurrency: storescp and the gateway listen"):
        return
    try:
        senders = [subprocess.Popen(["storescu", "127.0.0.1", str(gw.port), f], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for f in files]
        results = []
        for p in senders:
            try:
                _, err = p.communicate(timeout=TIMEOUT * 2)
                results.append((p.returncode, err))
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                results.append((None, b"timed out"))
        bad = [(k, r) for k, r in enumerate(results) if r[0] != 0]
        check(not bad, "concurrency: all %d storescu succeed" % count, repr(bad[:3]))
        stored = stored_files(folder)
        check(sorted(stored) == sorted(uids), "concurrency: every file arrives",
              "%d of %d" % (len(set(stored) & set(uids)), count))
        echo = run(["echoscu", "127.0.0.1", str(gw.port)])
        check(echo is not None and echo.returncode == 0 and gw.running(), "concurrency: the gateway serves on")
        _, err = gw.output()
        check(sorted(lines(err)) == sorted(["Forwarding CSTORE-RQ 1"] * count + ["Forwarding CECHO-RQ 1"]),
              "concurrency: one forwarding line per request", repr(err[:300]))
    finally:
        gw.stop()
        scp.stop()


# ---------------------------------------------------------------------------------------
# Scripted peers on both sides.

def print_mode(work):
    """-fp: eight classes proposed; every message on the 1.2.840.10008.5.1.1.9 context in
    both directions; N- requests answered once, pending or not."""
    film_session = b"1.2.840.10008.5.1.1.1"
    copies = element(0x2000, 0x0010, b"1 ")

    def script(conn, record):
        cid, cmd = receive(conn, record)
        _, data = receive(conn, record)
        send_message(conn, cid, response_command(0x0140, film_session, 5, 0, True), True)
        send_message(conn, cid, copies, False)
        cid, cmd = receive(conn, record)
        send_message(conn, cid, response_command(0x0120, film_session, 7, 0xFF00, False), True)
        cid, cmd = receive(conn, record)
        send_message(conn, cid, response_command(0x0150, film_session, 9, 0, False), True)
        answer_release(conn, record)

    remote = ScriptedRemote(script)
    gw = Gateway(work, "p", remote.port)
    replies = []
    try:
        if not check(gw.listening, "-fp: the gateway listens"):
            return
        s, ids = associate(gw.port, [(1, PRINT_CLASSES[0]), (3, VERIFICATION)])
        s.settimeout(SHORT_WAIT)
        try:
            send_message(s, 1, request_command(0x0140, film_session, 5, True), True)
            send_message(s, 1, copies, False)
            replies.append(read_message(s))
            replies.append(read_message(s))
            send_message(s, 1, request_command(0x0120, film_session, 7, False, uid_element=3), True)
            replies.append(read_message(s))
            send_message(s, 1, request_command(0x0150, film_session, 9, False, uid_element=3), True)
            replies.append(read_message(s))
            check(release(s) == 6, "-fp: our release answered")
        except (OSError, EOFError) as e:
            check(False, "-fp: the exchange", str(e))
    finally:
        records = remote.finish()
        _, err = gw.stop()
    record = records[0]
    check(record["error"] is None, "-fp: the remote's exchange", repr(record["error"]))
    contexts = record["contexts"]
    check([a for _, a in contexts] == PRINT_CLASSES, "-fp: the eight print classes proposed in order",
          repr(contexts))
    meta_id = contexts[0][0] if contexts else None
    check([cid for cid, _ in record["messages"]] == [meta_id] * 4,
          "-fp: every request on the remote's context of ...5.1.1.9", repr([c for c, _ in record["messages"]]))
    check([cid for cid, _ in replies] == [1] * 4, "-fp: every response on the peer's context of ...5.1.1.9",
          repr([c for c, _ in replies]))
    fields = [parse_implicit(d).get((0, 0x100)) for d in (replies[0][1], replies[2][1], replies[3][1])] \
        if len(replies) == 4 else None
    check(fields == [us(0x8140), us(0x8120), us(0x8150)], "-fp: the responses returned", repr(fields))
    check(len(replies) == 4 and parse_implicit(replies[1][1]) == {(0x2000, 0x0010): b"1 "},
          "-fp: the response data set returned")
    check(record.get("end") == 5, "-fp: the remote released after ours")
    check(err == b"Forwarding NCREATE-RQ 1\nForwarding NSET-RQ 1\nForwarding NDELETE-RQ 1\n", "-fp: trace 0 lines",
          repr(err))


def response_statuses(work):
    """Unknown command fields (named UNKNOWN first, then after the request before), pending
    0xFF01 like 0xFF00, a C-CANCEL forwarded without waiting for a response (there is
    none), and a failure whose data set still reaches the peer before both associations
    close."""
    match = element(0x0010, 0x0020, b"MATCH1")

    def script(conn, record):
        cid, cmd = receive(conn, record)           # unknown field 0x0123
        send_message(conn, cid, response_command(0x0123, STUDY_ROOT_FIND, 1, 0, False), True)
        cid, cmd = receive(conn, record)           # C-FIND
        receive(conn, record)
        for status in (0xFF01, 0xFF00):
            send_message(conn, cid, response_command(0x0020, STUDY_ROOT_FIND, 2, status, True), True)
            send_message(conn, cid, match, False)
        send_message(conn, cid, response_command(0x0020, STUDY_ROOT_FIND, 2, 0, False), True)
        cid, cmd = receive(conn, record)           # unknown field 0x0124
        send_message(conn, cid, response_command(0x0124, STUDY_ROOT_FIND, 3, 0, False), True)
        receive(conn, record)                      # C-CANCEL: no response
        cid, cmd = receive(conn, record)           # C-FIND, failing
        receive(conn, record)
        send_message(conn, cid, response_command(0x0020, STUDY_ROOT_FIND, 4, 0xC000, True), True)
        send_message(conn, cid, match, False)
        answer_release(conn, record)

    remote = ScriptedRemote(script)
    gw = Gateway(work, "e", remote.port)
    got = []
    end = None
    try:
        if not check(gw.listening, "statuses: the gateway listens"):
            return
        s, _ = associate(gw.port, [(7, STUDY_ROOT_FIND)])
        s.settimeout(SHORT_WAIT)
        try:
            send_message(s, 7, request_command(0x0123, STUDY_ROOT_FIND, 1, False), True)
            got.append(read_message(s))
            send_message(s, 7, request_command(0x0020, STUDY_ROOT_FIND, 2, True), True)
            send_message(s, 7, element(0x0010, 0x0020, b"*"), False)
            for _ in range(5):
                got.append(read_message(s))
            send_message(s, 7, request_command(0x0124, STUDY_ROOT_FIND, 3, False), True)
            got.append(read_message(s))
            send_message(s, 7, CANCEL, True)
            send_message(s, 7, request_command(0x0020, STUDY_ROOT_FIND, 4, True), True)
            send_message(s, 7, element(0x0010, 0x0020, b"*"), False)
            got.append(read_message(s))
            got.append(read_message(s))
            end = next_pdu_kind(s)
            if end == 5:
                s.sendall(RELEASE_RP)
            s.close()
        except (OSError, EOFError) as e:
            check(False, "statuses: the exchange", str(e))
    finally:
        record = remote.finish()[0]
        _, err = gw.stop()
    check(record["error"] is None, "statuses: the remote's exchange", repr(record["error"]))
    statuses = [parse_implicit(d).get((0, 0x900)) for _, d in got]
    expected = [us(0), us(0xFF01), None, us(0xFF00), None, us(0), us(0), us(0xC000), None]
    check(statuses == expected, "statuses: every response and data set returned", repr(statuses))
    check(len(got) == 9 and parse_implicit(got[8][1]) == {(0x0010, 0x0020): b"MATCH1"},
          "statuses: the failed response's data set returned")
    check(end == 5 and record.get("end") == 5, "statuses: both associations released after the failure",
          repr((end, record.get("end"))))
    check(err == b"Forwarding UNKNOWN-RQ 1\nForwarding CFIND-RQ 1\nForwarding CFIND-RQ 1\nForwarding CCANCEL-RQ 1\n"
          b"Forwarding CFIND-RQ 1\n", "statuses: the names of unknown command fields", repr(err))
    cancels = [m for _, m in record["messages"] if m.get((0, 0x100)) == us(0x0FFF)]
    check(cancels == [parse_implicit(CANCEL)], "statuses: the C-CANCEL forwarded as it came", repr(cancels))


def fix_on_queries(work):
    """-ff repairs C-FIND identifiers too; -fF leaves them as they came."""
    identifier = element(0x0008, 0x0052, b"STUDY ") + element(0x0010, 0x0020, b"0001234567")
    cases = {"f": {(0x0008, 0x0052): b"STUDY ", (0x0010, 0x0010): b"NO NAME\0", (0x0010, 0x0020): b"1234567\0"},
             "F": {(0x0008, 0x0052): b"STUDY ", (0x0010, 0x0020): b"0001234567"}}
    for letter, expected in cases.items():
        remote = ScriptedRemote(answering_one(0x0020, STUDY_ROOT_FIND))
        gw = Gateway(work, letter, remote.port)
        try:
            s, _ = associate(gw.port, [(1, STUDY_ROOT_FIND)])
            send_message(s, 1, request_command(0x0020, STUDY_ROOT_FIND, 1, True), True)
            send_message(s, 1, identifier, False)
            read_message(s)
            release(s)
        except (OSError, EOFError) as e:
            check(False, "-f%s on C-FIND: the exchange" % letter, str(e))
        finally:
            record = remote.finish()[0]
            gw.stop()
        messages = record["messages"]
        got = messages[1][1] if len(messages) > 1 else None
        check(got == expected, "-f%s on C-FIND: the identifier the remote receives" % letter, repr(got))


def broken_peers(work):
    """Only the relay concerned ends when a peer sends garbage, when a request's data set
    never comes, or when the remote drops the connection; the gateway serves on."""
    store_uid = SECONDARY_CAPTURE.encode()

    def script(conn, record):
        if len(remote.records) == 1:      # echo answered, then only a release may come
            cid, _ = receive(conn, record)
            send_message(conn, cid, response_command(0x0030, VERIFICATION, 1, 0, False), True)
            try:
                receive(conn, record)
            except EOFError:
                pass
            record["end"] = "after echo"
        elif len(remote.records) == 2:    # dropped without an answer
            receive(conn, record)
            conn.close()
        else:                             # answered
            cid, _ = receive(conn, record)
            send_message(conn, cid, response_command(0x0030, VERIFICATION, 1, 0, False), True)
            answer_release(conn, record)

    remote = ScriptedRemote(script, associations=3)
    gw = Gateway(work, "e", remote.port)
    try:
        if not check(gw.listening, "broken peers: the gateway listens"):
            return
        # Garbage after the association: no remote association is ever opened for it.
        s, _ = associate(gw.port, [(1, VERIFICATION)])
        s.sendall(b"\x09\x00\x00\x00\x00\x04garbage")
        check(next_pdu_kind(s) in (7, None), "garbage from the peer ends its relay (A-ABORT or close)")
        s.close()
        # An echo, then a C-STORE whose data set never comes (the peer aborts instead).
        s, _ = associate(gw.port, [(1, VERIFICATION), (3, store_uid)])
        send_message(s, 1, request_command(0x0030, VERIFICATION, 1, False), True)
        read_message(s)
        send_message(s, 1, request_command(0x0001, store_uid, 2, True), True)
        s.sendall(pdu(7, b"\0\0\0\0"))
        s.close()
        # The remote drops the connection on the next association's echo.
        s, _ = associate(gw.port, [(1, VERIFICATION)])
        send_message(s, 1, request_command(0x0030, VERIFICATION, 1, False), True)
        check(next_pdu_kind(s) in (5, 7, None), "a remote that drops ends the relay")
        s.close()
        # And the gateway still relays.
        s, _ = associate(gw.port, [(1, VERIFICATION)])
        send_message(s, 1, request_command(0x0030, VERIFICATION, 1, False), True)
        _, reply = read_message(s)
        check(parse_implicit(reply).get((0, 0x100)) == us(0x8030), "the gateway serves on after broken relays")
        release(s)
    except (OSError, EOFError) as e:
        check(False, "broken peers: the exchange", str(e))
    finally:
        records = remote.finish()
        _, err = gw.stop()
    first = records[0]
    check([m[1].get((0, 0x100)) for m in first["messages"]] == [us(0x0030)] and first.get("end") == "after echo",
          "a C-STORE whose data set did not come is not forwarded", repr(first))
    check(len(records) == 3 and records[2].get("end") == 5, "the last relay ends with the usual release",
          repr(records[-1:]))
    check(err == b"Forwarding CECHO-RQ 1\n" * 3, "broken peers: forwarding lines", repr(err))


def missing_remote_port(work):
    """`dicom -fe LISTEN HOST`: each relay's outgoing association fails with its reject line."""
    gw = Gateway(work, "e", None)
    try:
        if not check(gw.listening, "no remote port: the gateway listens"):
            return
        for _ in range(2):
            echo = run(["echoscu", "127.0.0.1", str(gw.port)])
            check(echo is not None and echo.returncode != 0, "no remote port: echoscu gets no answer")
        check(gw.running(), "no remote port: the gateway serves on")
    finally:
        out, err = gw.stop()
    check(err == b"AAssociateRJ: 1, 3, 1\n" * 2, "no remote port: one reject line per relay", repr(err))
    check(without_reports(out).count(b"A-ASSOCIATE-RQ Packet Dump\n\n") == 2, "no remote port: the request dumps",
          repr(out))


# ---------------------------------------------------------------------------------------
# dcmqrscp behind the gateway.

def trace_headers(out):
    """The trace lines of the gateway's standard output (banners, dump headers), in order,
    each with whether a dump follows it."""
    text = lines(without_reports(out))
    found = []
    for k, line in enumerate(text):
        if line.startswith("****") or line.startswith("-----"):
            following = text[k + 1] if k + 1 < len(text) else ""
            found.append((line, following.startswith("(") or following.startswith("A-ASSOCIATE-RQ")))
    return found


def expected_trace(level, matches):
    """(stderr lines, stdout trace lines) of one C-STORE and one C-FIND with `matches`
    matches at a trace level."""
    err = ["Forwarding CSTORE-RQ 1"]
    if level > 0:
        err += ["Waiting for CSTORE-RSP", "Forwarding CSTORE-RSP"]
    err += ["Forwarding CFIND-RQ 1"]
    if level > 0:
        err += ["Waiting for CFIND-RSP"] + ["Forwarding CFIND-RSP", "Forwarding CFIND-RSP data field"] * matches
        err += ["Forwarding CFIND-RSP"]
    banner = "*" * 56
    command = "--------------- command for request (1) -----------------"
    out = []
    if level > 0:
        out += [banner, command]
    if level > 3:
        out += ["--------------- data for CSTORE request (1) -----------------"]
    if level > 1:
        out += ["--------------- response (command) (1) -----------------"]
    if level > 0:
        out += [banner, command]
    if level > 1:
        out += ["--------------- data for CFIND request (1) -----------------"]
        for _ in range(matches):
            out += ["--------------- response (command) (1) -----------------"]
            if level > 2:
                out += ["--------------- response (data) (1) -----------------"]
        out += ["--------------- response (command) (1) -----------------"]
    return err, out


def found_matches(find):
    """The number of pending responses findscu -v saw, or None without its final success."""
    if b"Received Final Find Response (Success)" not in find.stderr:
        return None
    return find.stderr.count(b"(Pending)")


def with_archive(work, body):
    if qr_setup is None:
        print("dcmqrscp cases skipped: no qr_setup")
        return
    body(work)


def trace_levels(work):
    def body(work):
        trace_file = os.path.join(work, "trace.dcm")
        make_image(trace_file, patient_id="STORED", name="TRACE^STORE")
        with qr_setup.Archive(work, moves={}) as archive:
            archive.fill([os.path.join(work, "t%d.dcm" % k) for k in range(2)],
                         lambda path, k: make_image(path, patient_id="TRACE", name="TRACE^%d" % k))
            for level in range(5):
                gw = Gateway(work, "e", archive.port, level)
                try:
                    store = run(["storescu", "-aec", archive.title, "127.0.0.1", str(gw.port), trace_file])
                    find = run(["findscu", "-v", "-S", "-aec", archive.title, "-k", "QueryRetrieveLevel=STUDY",
                                "-k", "PatientID=TRACE", "-k", "StudyInstanceUID", "127.0.0.1", str(gw.port)])
                    check(store and store.returncode == 0 and find and find.returncode == 0,
                          "trace %d: storescu and findscu through the gateway" % level)
                    check(find and found_matches(find) == 2, "trace %d: two matches and the end" % level,
                          find and find.stderr.decode()[-400:])
                finally:
                    out, err = gw.stop()
                want_err, want_out = expected_trace(level, 2)
                check(lines(err) == want_err, "trace %d: standard error" % level,
                      "got %r\n  expected %r" % (lines(err), want_err))
                headers = trace_headers(out)
                check([h for h, _ in headers] == want_out, "trace %d: trace lines" % level,
                      "got %r\n  expected %r" % ([h for h, _ in headers], want_out))
                check(all(dumped for _, dumped in headers), "trace %d: a dump after every trace line" % level)
                brief = without_reports(out)
                check((level == 0 and brief == b"") or
                      (level > 0 and brief.count(b"A-ASSOCIATE-RQ Packet Dump\n\tCalling") == 2 and
                       b"Transfer Syntax" not in brief),
                      "trace %d: brief request dumps" % level, repr(brief[:300]))
    with_archive(work, body)


def find_and_move(work):
    """findscu and movescu through -fe: the matches return, the moves complete."""
    def body(work):
        move_port = loopback.free_port()
        received = tempfile.mkdtemp(dir=work)
        with qr_setup.Archive(work, moves={"MOVESCU": move_port}) as archive:
            uids = archive.fill([os.path.join(work, "m%d.dcm" % k) for k in range(3)],
                                lambda path, k: make_image(path, patient_id="MOVE", name="MOVE^%d" % k))
            gw = Gateway(work, "e", archive.port)
            try:
                query = ["-S", "-aec", archive.title, "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=MOVE"]
                direct = run(["findscu", "-v"] + query + ["-k", "StudyInstanceUID", "127.0.0.1", str(archive.port)])
                relayed = run(["findscu", "-v"] + query + ["-k", "StudyInstanceUID", "127.0.0.1", str(gw.port)])
                check(relayed and relayed.returncode == 0 and found_matches(relayed) == 3 and
                      sorted(l for l in lines(relayed.stderr) if "StudyInstanceUID" in l) ==
                      sorted(l for l in lines(direct.stderr) if "StudyInstanceUID" in l),
                      "findscu through the gateway: the three matches", relayed and relayed.stderr.decode()[-500:])
                move = run(["movescu", "-S", "-aet", "MOVESCU", "-aec", archive.title, "-aem", "MOVESCU",
                            "--port", str(move_port), "-od", received] + query + ["127.0.0.1", str(gw.port)])
                check(move and move.returncode == 0, "movescu through the gateway", move and move.stderr.decode())
                check(sorted(stored_files(received)) == sorted(uids), "the moved images arrive",
                      repr(os.listdir(received)))
            finally:
                _, err = gw.stop()
            check(err == b"Forwarding CFIND-RQ 1\nForwarding CMOVE-RQ 1\n", "find and move: trace 0 lines", repr(err))
    with_archive(work, body)


def return_gateway(work):
    """-fb: the destination becomes "GATEWAY ", one return gateway on 1233 relays the
    archive's C-STOREs to the host in the destination title, on 1234."""
    def body(work):
        if loopback.listeners(RETURN_LISTEN_PORT) or loopback.listeners(RETURN_REMOTE_PORT):
            print("return gateway skipped: port %d or %d is in use" % (RETURN_LISTEN_PORT, RETURN_REMOTE_PORT))
            return
        received = tempfile.mkdtemp(dir=work)
        with qr_setup.Archive(work, moves={"GATEWAY": RETURN_LISTEN_PORT}) as archive:
            uids = archive.fill([os.path.join(work, "b%d.dcm" % k) for k in range(2)],
                                lambda path, k: make_image(path, patient_id="BACK", name="BACK^%d" % k))
            gw = Gateway(work, "b", archive.port, 0, 0)
            try:
                query = ["-S", "-aec", archive.title, "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=BACK"]
                for run_number in (1, 2):
                    for name in os.listdir(received):
                        os.remove(os.path.join(received, name))
                    move = run(["movescu", "-aet", "MOVER", "-aem", "A127.0.0.1", "--port", str(RETURN_REMOTE_PORT),
                                "-od", received] + query + ["127.0.0.1", str(gw.port)])
                    check(move and move.returncode == 0, "-fb: movescu run %d" % run_number,
                          move and move.stderr.decode()[-600:])
                    check(sorted(stored_files(received)) == sorted(uids),
                          "-fb: run %d: the images come back through the return gateway" % run_number,
                          repr(os.listdir(received)))
            finally:
                out, err = gw.stop()
            check(without_reports(out) == b"Start return connection  to A127.0.0.1\n",
                  "-fb: one return gateway for two C-MOVEs", repr(out))
            # Two moves of two images each: the return gateway's lines come in between.
            check(sorted(lines(err)) == sorted(["Forwarding CMOVE-RQ 1"] * 2 + ["Forwarding CSTORE-RQ 1"] * 4),
                  "-fb: forwarding lines of both gateways", repr(err))
        redirected_bytes(work)
    with_archive(work, body)


def redirected_bytes(work):
    """-fB with a scripted remote: a destination of 21 characters is printed cut to 16, and
    the remote gets exactly the eight bytes "GATEWAY " in its place."""
    remote = ScriptedRemote(answering_one(0x0021, STUDY_ROOT_MOVE))
    gw = Gateway(work, "B", remote.port)
    try:
        s, _ = associate(gw.port, [(1, STUDY_ROOT_MOVE)])
        send_message(s, 1, command(element(0, 2, STUDY_ROOT_MOVE), element(0, 0x100, us(0x0021)),
                                   element(0, 0x110, us(1)), element(0, 0x600, b"B127.0.0.1_LONG_TITLE"),
                                   element(0, 0x700, us(0)), element(0, 0x800, us(0x0102))), True)
        send_message(s, 1, element(0x0008, 0x0052, b"STUDY "), False)
        read_message(s)
        release(s)
    except (OSError, EOFError) as e:
        check(False, "-fB scripted: the exchange", str(e))
    finally:
        record = remote.finish()[0]
        out, _ = gw.stop()
    got = record["messages"][0][1].get((0, 0x600)) if record["messages"] else None
    check(got == b"GATEWAY ", "-fB: the remote's destination is GATEWAY and a space", repr(got))
    check(without_reports(out) == b"Start return connection  to B127.0.0.1_LONG_\n",
          "-fB: the destination printed cut to 16 characters", repr(out))


def streamed_store(work):
    """-fe passes a C-STORE data set on while it arrives: a 5 MB image reaches storescp
    whole, in fragments of at most 4096 bytes with only the final one marked last; a
    sender that vanishes inside its data set gets the remote association aborted, and
    the remote holds no whole message."""
    big = os.path.join(work, "big.dcm")
    uid = make_image(big, size=2304)
    scp, folder, gw = storescp_behind(work)
    if not check(scp and gw.listening, "streamed store: storescp and the gateway listen"):
        return
    try:
        store = run(["storescu", "127.0.0.1", str(gw.port), big])
        check(store is not None and store.returncode == 0, "streamed store: storescu of 5 MB",
              store and store.stderr.decode())
        stored = stored_files(folder)
        import pydicom
        check(uid in stored and stored[uid].PixelData == pydicom.dcmread(big).PixelData,
              "streamed store: the 5 MB image arrives as sent", repr(sorted(stored)))
        if uid in stored:
            inside = meta_elements_in_data_set(stored[uid].filename)
            check(inside == [], "streamed store: no file meta element inside the data set", repr(inside))
    finally:
        gw.stop()
        scp.stop()

    value = bytes(range(256)) * 1000
    data_set = element(0x0008, 0x0018, b"1.2.3.4") + element(0x7FE0, 0x0010, value)

    def script(conn, record):
        cid, _ = receive(conn, record)
        record["fragments"] = []
        while True:
            kind, body = read_pdu(conn)
            if kind != 4:
                record["end"] = kind
                return
            at = 0
            while at < len(body):
                length, _, control = struct.unpack(">IBB", body[at:at + 6])
                record["fragments"].append((length - 2, control))
                at += 4 + length
            if record["fragments"][-1][1] & 2:
                send_message(conn, cid, response_command(0x0001, SECONDARY_CAPTURE.encode(), 1, 0, False), True)
                answer_release(conn, record)
                return

    remote = ScriptedRemote(script, associations=2)
    gw = Gateway(work, "e", remote.port)
    try:
        for whole in (True, False):
            s, _ = associate(gw.port, [(1, SECONDARY_CAPTURE.encode())])
            send_message(s, 1, request_command(0x0001, SECONDARY_CAPTURE.encode(), 1, True), True)
            sent = data_set if whole else data_set[:len(data_set) // 2]
            for at in range(0, len(sent), 16000):
                last = whole and at + 16000 >= len(sent)
                s.sendall(dul.p_data(1, 2 if last else 0, sent[at:at + 16000]))
            if whole:
                read_message(s)
                release(s)
            else:
                s.close()
    except (OSError, EOFError) as e:
        check(False, "streamed store: the scripted exchange", str(e))
    finally:
        records = remote.finish()
        gw.stop()
    sizes = [[n for n, _ in r.get("fragments", [])] for r in records]
    lasts = [[c & 2 for _, c in r.get("fragments", [])] for r in records]
    check(len(records) == 2 and sum(sizes[0]) == len(data_set) and max(sizes[0]) <= 4096
          and lasts[0] == [0] * (len(lasts[0]) - 1) + [2], "streamed store: the fragments as relayed", repr(sizes))
    check(len(records) == 2 and records[1].get("end") == 7 and 2 not in lasts[1],
          "streamed store: a data set that breaks off is aborted at the remote", repr(records[1:]))


CASES = [store_and_echo, fix_patient_identity_files, concurrency, print_mode, response_statuses, fix_on_queries,
         broken_peers, missing_remote_port, trace_levels, find_and_move, return_gateway, streamed_store]


def main():
    for program in ("storescp", "storescu", "echoscu", "findscu", "movescu", "dcmqrscp", "dcmdump"):
        if shutil.which(program) is None:
            print("missing %s" % program)
            return 1
    if not os.access(DICOM, os.X_OK):
        print("no tool at %s" % DICOM)
        return 1
    chosen = [c for c in CASES if len(sys.argv) <= 2 or c.__name__ in sys.argv[2:]]
    work = tempfile.mkdtemp(prefix="dicomtk-gateway-")
    try:
        for case in chosen:
            before = len(failures)
            case(work)
            print("%s: %s" % (case.__name__, "ok" if len(failures) == before else "FAILED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

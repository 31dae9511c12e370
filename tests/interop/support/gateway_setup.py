"""Shared by the forwarding gateway scripts (tests/interop/gateway_*.py): the gateway
(`dicom -fX LISTEN HOST PORT [TRACE [RETURNTRACE]]`) run with its output in files, images
written with pydicom, storescp and a scripted remote node behind the gateway, a scripted
peer in front of it (the PDUs and messages come from scripted_dul), the checks and the
script's main.

The built tool is taken from the script's first argument (BIN_DIR)."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
SUPPORT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, SUPPORT)
sys.path.insert(0, os.path.dirname(SUPPORT))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402
from scripted_dul import us  # noqa: E402

try:
    import qr_setup  # noqa: E402
except ImportError:
    qr_setup = None

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60  # seconds for any one program or socket wait
# A scripted exchange that the gateway should go on with at once; only a fault waits this.
SHORT_WAIT = 15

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
    meta.MediaStorageSOPClassUID = dul.SC_STORAGE
    uid = generate_uid()
    meta.MediaStorageSOPInstanceUID = uid
    meta.TransferSyntaxUID = ImplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = dul.SC_STORAGE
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
# Messages in implicit VR little endian, and the peers' reads, on scripted_dul's PDUs and
# peers. A read that finds the connection closed or another PDU raises EOFError, which
# ends the scripted exchange.

def even(value):
    """A value padded with a zero byte to an even length."""
    return value + b"\0" if len(value) % 2 else value


def element(group, number, value):
    """An implicit VR element, an odd value padded."""
    return dul.element(group, number, even(value))


def command(elements):
    """A command set of [(element number, value)], odd values padded."""
    return dul.command_set([(number, even(value)) for number, value in elements])


def request_command(field, uid, message_id, has_data, uid_element=2):
    return command([(uid_element, uid.encode()), (0x100, us(field)), (0x110, us(message_id)),
                    (0x800, us(0x0102 if has_data else 0x0101))])


def response_command(field, uid, message_id, status, has_data):
    return command([(2, uid.encode()), (0x100, us(field | 0x8000)), (0x120, us(message_id)),
                    (0x800, us(0x0102 if has_data else 0x0101)), (0x900, us(status))])


def send_message(peer, cid, data, is_command):
    peer.send(dul.p_data(cid, 3 if is_command else 2, data))


def read_pdu(peer):
    """(type, body) of the next PDU."""
    got = peer.read_pdu()
    if got is None:
        raise EOFError("peer closed where a PDU was expected")
    return got


def read_message(peer):
    """(presentation context id, bytes) of one whole message."""
    got = peer.read_message()
    if got is None:
        raise EOFError("peer closed where a message was expected")
    if len(got) == 2:
        raise EOFError("PDU type %d where P-DATA-TF was expected" % got[0])
    cid, _, data = got
    return cid, data


def parse_implicit(data):
    """{(group, element): value} of an implicit VR little endian data set."""
    return {(group, number): value for group, number, value in dul.parse_elements(data)}


def next_pdu_kind(peer):
    """The type of the next PDU, or None when the connection closed."""
    try:
        return read_pdu(peer)[0]
    except (OSError, EOFError, struct.error):
        return None


def connect(port, timeout=TIMEOUT):
    peer = dul.Peer(socket.create_connection(("127.0.0.1", port), timeout=timeout))
    peer.sock.settimeout(timeout)
    return peer


def associate(port, contexts):
    """A peer in front of the gateway with an accepted association, each of `contexts`
    ([(id, abstract syntax)]) proposed with implicit VR little endian: (peer, {abstract: id})."""
    peer = connect(port)
    answer = peer.associate([(cid, abstract, [dul.IMPLICIT_LE]) for cid, abstract in contexts], calling="PEER")
    if answer is None:
        raise EOFError("peer closed where A-ASSOCIATE-AC was expected")
    if not isinstance(answer, dict):
        raise EOFError("association not accepted (PDU type %d)" % answer[0])
    return peer, {abstract: cid for cid, abstract in contexts}


def release(peer):
    """Our release; the type of the answer."""
    peer.send(dul.RELEASE_RQ_PDU)
    kind = next_pdu_kind(peer)
    peer.close()
    return kind


# ---------------------------------------------------------------------------------------
# Behind the gateway: a scripted remote node, or storescp.

class ScriptedRemote:
    """A remote node on a thread: accepts each association (every context, implicit VR
    little endian), records the request, and runs `script(conn, record)` on it, conn being
    the association's scripted_dul.Peer. The record collects what the script notes;
    exceptions end that association only."""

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
            peer = dul.Peer(conn)
            conn.settimeout(TIMEOUT)
            try:
                kind, request = read_pdu(peer)
                record["contexts"] = [(cid, abstract) for cid, abstract, _ in dul.parse_associate(request)["contexts"]]
                peer.send(dul.associate_ac(request, lambda cid, abstract, syntaxes: (0, dul.IMPLICIT_LE)))
                script(peer, record)
            except (OSError, EOFError, struct.error) as e:
                record["error"] = str(e)
            finally:
                peer.close()

    def finish(self):
        self.thread.join(TIMEOUT)
        self.listener.close()
        return self.records


def receive(peer, record):
    """A remote script's read of one message, noted in its record as (context id, elements)."""
    cid, data = read_message(peer)
    record["messages"].append((cid, parse_implicit(data)))
    return cid, parse_implicit(data)


def answer_release(peer, record):
    """Waits for the gateway's release and answers it."""
    kind = next_pdu_kind(peer)
    record["end"] = kind
    if kind == dul.RELEASE_RQ:
        peer.send(dul.RELEASE_RP_PDU)


def answering_one(field, uid):
    """A remote script: one request with its data set, answered by a success without data,
    then the release."""
    def script(peer, record):
        cid, _ = receive(peer, record)
        receive(peer, record)
        send_message(peer, cid, response_command(field, uid, 1, 0, False), True)
        answer_release(peer, record)
    return script


def storescp_behind(work, letter="e", trace=None):
    """(storescp server, its folder, gateway) in front of it."""
    folder = tempfile.mkdtemp(dir=work)
    port = loopback.free_port()
    scp = loopback.storescp(port, "-od", folder)
    if not loopback.wait_listening(port, scp.process):
        scp.stop()
        return None, folder, None
    return scp, folder, Gateway(work, letter, port, trace)


def with_archive(work, body):
    """body(work) where qr_setup's dcmqrscp archive can be set up."""
    if qr_setup is None:
        print("dcmqrscp cases skipped: no qr_setup")
        return
    body(work)


# ---------------------------------------------------------------------------------------

def main(cases, programs):
    """Runs the cases named on the command line after BIN_DIR (all without names), each
    with the work folder; 1 when a check failed or one of `programs` is missing."""
    for program in programs:
        if shutil.which(program) is None:
            print("missing %s" % program)
            return 1
    if not os.access(DICOM, os.X_OK):
        print("no tool at %s" % DICOM)
        return 1
    chosen = [c for c in cases if len(sys.argv) <= 2 or c.__name__ in sys.argv[2:]]
    work = tempfile.mkdtemp(prefix="dicomtk-gateway-")
    try:
        for case in chosen:
            before = len(failures)
            case(work)
            print("%s: %s" % (case.__name__, "ok" if len(failures) == before else "FAILED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0

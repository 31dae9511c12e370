#!/usr/bin/python3
"""The upper-layer state machine, row by row: a scripted peer on 127.0.0.1 brings the tool
into a state (connection open and no request yet, negotiating, established, waiting for a
release answer, released and waiting for the close...), causes one event there (a PDU of
each type, an unknown or malformed one, a close, silence) and watches what the tool does
next: the PDU it sends (for an A-ABORT its source and reason, for an A-ASSOCIATE-RJ its
result, source and reason), or that it closes without sending, within a time bound.

Acceptor rows run against the repeat-form servers (-sc, -se, -ss) and the gateway's
incoming side (-fe in front of storescp); after each one a good DCMTK client must still
be served. Requestor rows make the scripted peer the server of the echo client, -f, -m,
-t and the gateway's outgoing side. The tool runs with an association time-out of ARTIM
seconds, so that a wait for a request, an answer, a release or a close ends within
seconds; rows run side by side.

Where the tool departs from the table, the row is listed in KNOWN_DEPARTURES with why;
under ctest any other departure fails the script.

Usage: ul_states.py [BIN_DIR] [--dicom PATH] [--dcmtk] [--report] [WORD...]
  BIN_DIR      the built tool's folder (ctest's form); --dicom PATH names the tool itself
  --dcmtk      acceptor rows against storescp, requestor rows against echoscu, findscu,
               movescu and storescu
  --report     print per side: passed, departed, not runnable, and what each departing
               row saw; exit 0 whatever departed
  WORD         run only the rows whose id has one of the words"""
import concurrent.futures
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import dicomview  # noqa: E402
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

# Row id -> what the tool does there today instead.
KNOWN_DEPARTURES = {}

ARTIM = 3  # seconds: the tool's -w, the wait for a request, an answer or a release
BOUND = ARTIM + 4  # seconds within which an expected PDU or close must come
QUIET = 0.5  # seconds of silence that show the tool is waiting
# The tool's time-outs: connect, association (request, answer, release: the ARTIM timer's
# part) and DIMSE, longer, so that no row's own pauses run into it.
WAITS = "-w:5,%d,10" % ARTIM
DELAY_ACCEPT = 300  # ms the server holds a request before answering: a window on Sta3
CLIENT_WAIT = 20  # seconds a good client has after a row
WORKERS = 12

VERIFICATION, CT, IMPLICIT = dul.VERIFICATION, dul.CT_STORAGE, dul.IMPLICIT_LE
ECHO_CONTEXT, STORE_CONTEXT = 1, 3
CONTEXTS = [(ECHO_CONTEXT, VERIFICATION, [IMPLICIT]), (STORE_CONTEXT, CT, [IMPLICIT])]
UNKNOWN_PDU = dul.pdu(0x42, bytes(8))

SCRIPT = script_run.Script("ul states")
PRINTING = threading.Lock()


def say(line):
    with PRINTING:
        print(line, flush=True)


class Departure(Exception):
    """The tool did something else than the row expects: what was seen."""


# ---------------------------------------------------------------------------------------
# One connection to the tool, and what it does next.

class Wire:
    def __init__(self, sock):
        self.sock = sock
        self.peer = dul.Peer(sock)
        self.seen = []  # what the tool did, in words

    def send(self, data):
        try:
            self.peer.send(data)
        except OSError:
            pass  # the tool closed first: the next observation says so

    def next(self, bound=BOUND):
        """The tool's next PDU (type, body), None when it closed, or "silent" when it did
        neither within `bound` seconds."""
        self.sock.settimeout(bound)
        try:
            got = self.peer.read_pdu()
        except socket.timeout:
            self.seen.append("silent %g s" % bound)
            return "silent"
        except OSError:
            got = None
        self.seen.append(dul.describe(got))
        return got

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---- the steps of a row after its state is reached ----

def send(data):
    def step(ctx):
        ctx.wire.send(data(ctx) if callable(data) else data)
    return step


def expect(kind, check=None):
    """The tool's next PDU is of `kind`; check(body) returns what is wrong, if anything."""
    def step(ctx):
        got = ctx.wire.next()
        if got == "silent" or got is None or got[0] != kind:
            raise Departure("expected %s" % dul.PDU_NAMES[kind])
        problem = check(got[1]) if check else None
        if problem:
            raise Departure("expected %s" % problem)
    return step


def abort(source, reasons=None):
    """A-ABORT from `source`, with one of `reasons` (any reason for the service user)."""
    def check(body):
        if len(body) != 4 or body[2] != source or (reasons is not None and body[3] not in reasons):
            wanted = "" if reasons is None else " reason %s" % "/".join(map(str, reasons))
            return "A-ABORT source %d%s" % (source, wanted)
        return None
    return expect(dul.ABORT, check)


def user_abort():
    return abort(dul.ABORT_USER)


def provider_abort(*reasons):
    return abort(dul.ABORT_PROVIDER, reasons)


def reject(result, source, reason):
    def check(body):
        if len(body) != 4 or tuple(body[1:4]) != (result, source, reason):
            return "A-ASSOCIATE-RJ result %d source %d reason %d" % (result, source, reason)
        return None
    return expect(dul.ASSOCIATE_RJ, check)


def accepted(refused_all=False):
    def check(body):
        results = [c[1] for c in dul.parse_associate(body)["contexts"]]
        if refused_all and (not results or 0 in results):
            return "A-ASSOCIATE-AC refusing every context"
        if not refused_all and 0 not in results:
            return "A-ASSOCIATE-AC accepting a context"
        return None
    return expect(dul.ASSOCIATE_AC, check)


def closes(bound=BOUND):
    """The tool closes the connection within `bound` s without sending anything."""
    def step(ctx):
        got = ctx.wire.next(bound)
        if got is not None:
            raise Departure("expected a close without a PDU within %g s" % bound)
    return step


def ends_association(ctx):
    """The user's choice after an answer that accepts nothing: A-RELEASE-RQ (answered
    here) or an A-ABORT of its own, then the close; a bare close is no event of the table."""
    got = ctx.wire.next()
    if got not in ("silent", None) and got[0] == dul.RELEASE_RQ:
        ctx.wire.send(dul.RELEASE_RP_PDU)
    elif got in ("silent", None) or got[0] != dul.ABORT or len(got[1]) != 4 or got[1][2] != dul.ABORT_USER:
        raise Departure("expected A-RELEASE-RQ or A-ABORT source 0")
    closes()(ctx)


def nothing_more(bound=QUIET):
    """The tool sends nothing within `bound` s, whether it closes or not (the close has
    rows of its own)."""
    def step(ctx):
        got = ctx.wire.next(bound)
        if got is not None and got != "silent":
            raise Departure("expected nothing more")
    return step


def quiet(bound=QUIET):
    """The tool sends nothing and keeps the connection open for `bound` s."""
    def step(ctx):
        got = ctx.wire.next(bound)
        if got != "silent":
            raise Departure("expected nothing for %g s, connection open" % bound)
    return step


def hang_up(ctx):
    ctx.wire.close()


def reads_request(ctx):
    """(Requestor rows) the tool's request message: a command and the data set it announces."""
    command = ctx.wire.peer.read_message()
    if command is None or len(command) != 3:
        ctx.wire.seen.append(dul.describe(command if command is None or len(command) == 2 else None))
        raise Departure("expected a request in P-DATA-TF")
    ctx.cid, _, ctx.request = command
    ctx.wire.seen.append("request on context %d" % ctx.cid)
    if dul.announces_data_set(ctx.request):
        data = ctx.wire.peer.read_message()
        if data is None or len(data) != 3:
            raise Departure("expected the request's data set")


def answer(ctx):
    ctx.wire.send(dul.p_data(ctx.cid, 3, dul.response(ctx.request)))


def served_message(ctx):
    """(Acceptor rows) the target's own request, answered in P-DATA-TF."""
    ctx.wire.send(ctx.target.request())
    responds(ctx)


# ---- PDUs the peer sends ----

def odd_length(kind):
    """A release request or abort whose length field says 10 instead of 4."""
    return dul.pdu(kind, bytes(10))


def pdv_bytes(cid, length, rest=b""):
    return dul.pdu(dul.P_DATA, struct.pack(">IB", length, cid) + rest)


NO_PDV = dul.pdu(dul.P_DATA, b"")
SHORT_PDV = pdv_bytes(ECHO_CONTEXT, 1, b"\x03")
LONG_PDV = pdv_bytes(ECHO_CONTEXT, 0x100, b"\x03" + dul.echo_request(1))
BAD_VERSION_RQ = dul.associate_rq(CONTEXTS, version=2)
NO_CONTEXT_RQ = dul.associate_rq([(1, VERIFICATION, ["1.2.3.4.5.6.7.8.9.10"])])  # a syntax nobody knows
GOOD_RQ = dul.associate_rq(CONTEXTS)
FAKE_AC = dul.associate_ac(GOOD_RQ[6:], lambda cid, abstract, syntaxes: (0, syntaxes[0]))
FAKE_RJ = dul.associate_rj(1, 1, 1)
ECHO_PDATA = dul.p_data(ECHO_CONTEXT, 3, dul.echo_request(7))

# Expectations named after the table's actions.
AA8 = [provider_abort(dul.UNEXPECTED_PDU), closes()]  # a PDU the state does not expect
AA8_UNKNOWN = [provider_abort(dul.UNRECOGNIZED_PDU), closes()]
AA8_INVALID = [provider_abort(dul.INVALID_PARAMETER_VALUE), closes()]
AA1 = [user_abort(), closes()]  # before any request: the table's service-user abort
AA3 = [closes()]  # the peer's abort: close, nothing sent
IGNORED = [nothing_more()]  # AA-6 in Sta13
RELEASED = [expect(dul.RELEASE_RP), nothing_more()]  # AR-2, AR-4: answered, then nothing more


# ---------------------------------------------------------------------------------------
# Acceptor targets: the tool's servers, and storescp for --dcmtk.

class Acceptor:
    """One repeat-form server for all rows of its kind; restarted when found dead."""

    def __init__(self, kind, work, image, args):
        self.kind, self.work, self.image, self.args = kind, work, image, args
        self.lock = threading.Lock()
        self.processes = []
        self.start()

    def launch(self, args, port):
        old = loopback.listeners(port)
        log = open(os.path.join(self.work, "%s-%d.log" % (self.kind, port)), "wb")
        p = subprocess.Popen(args, cwd=self.work, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        SCRIPT.started_process(p)
        self.processes.append(p)
        if loopback.wait_listening(port, p, old) is None:
            raise RuntimeError("%s did not listen on %d" % (args[0], port))

    def start(self):
        self.processes = []
        self.port = loopback.free_port()
        self.args(self, self.port)

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()

    def dead(self):
        return ["%s exited with %d" % (p.args[0], p.returncode) for p in self.processes if p.poll() is not None]

    def revive(self):
        with self.lock:
            if self.dead():
                self.stop()
                self.start()

    @property
    def storing(self):
        return self.kind in ("ss", "storescp-ss")

    def request(self):
        if self.storing:
            return dul.p_data(STORE_CONTEXT, 3, dul.store_request(1, CT)) + dul.p_data(
                STORE_CONTEXT, 2, dul.small_data_set(CT))
        return ECHO_PDATA

    def good_client(self):
        # The storage server serves C-STORE only; the others are checked with C-ECHO.
        if self.storing:
            return ["storescu", "-to", "10", "127.0.0.1", str(self.port), self.image]
        return ["echoscu", "-to", "10", "127.0.0.1", str(self.port)]

    def served(self):
        p = script_run.run(self.good_client(), self.work, CLIENT_WAIT)
        if p is None:
            return ["%s not served within %d s" % (self.good_client()[0], CLIENT_WAIT)]
        if p.returncode != 0:
            return ["%s failed (%d): %s" % (self.good_client()[0], p.returncode,
                                            (p.stdout + p.stderr).decode("latin-1").strip()[-200:])]
        return []


def tool_server(dicom, mode):
    def start(target, port):
        target.launch([dicom, WAITS, "-" + mode, str(port)], port)
    return start


def tool_delayed_server(dicom):
    """-sc that waits DELAY_ACCEPT ms between reading a request and answering it."""
    def start(target, port):
        target.launch([dicom, WAITS, "-n:delay-accept=%d" % DELAY_ACCEPT, "-sc", str(port)], port)
    return start


def tool_gateway(dicom):
    def start(target, port):
        remote = loopback.free_port()
        target.launch(["storescp", "--fork", "--ignore", str(remote)], remote)
        target.launch([dicom, WAITS, "-fe", str(port), "127.0.0.1", str(remote)], port)
    return start


def dcmtk_storescp(target, port):
    target.launch(["storescp", "--fork", "--ignore", "-ta", str(ARTIM), "-td", str(ARTIM), str(port)], port)


# ---- reaching a state as acceptor ----

def sta2(ctx):
    """Connection open, no request yet."""
    ctx.wire = Wire(socket.create_connection(("127.0.0.1", ctx.target.port), timeout=BOUND))


def sta3(ctx):
    """A request read by the server, not yet answered (its delay-accept fault holds it)."""
    sta2(ctx)
    ctx.wire.send(GOOD_RQ)


def while_answering(answer_type, strict, answered):
    """For the states in which the tool owes its user's answer (Sta3, Sta8): the table wants
    a PDU arriving there acted on at once (`strict`). A PDU only becomes an event when the
    engine reads it, so an engine that reads it after sending its answer (a PDU of
    `answer_type`) meets it in the next state and acts as there (`answered`)."""
    def step(ctx):
        ctx.wire.sock.settimeout(BOUND)
        try:
            head = ctx.wire.sock.recv(1, socket.MSG_PEEK)
        except OSError:
            head = b""
        if head == bytes([answer_type]):
            expect(answer_type)(ctx)
            steps = answered
        else:
            steps = strict
        for s in steps:
            s(ctx)
    return step


def answering_request(strict, answered):
    return while_answering(dul.ASSOCIATE_AC, strict, answered)


def answering_release(strict, answered):
    return while_answering(dul.RELEASE_RP, strict, answered)


def responds(ctx):
    """The tool's response message in P-DATA-TF."""
    got = ctx.wire.peer.read_message()
    ctx.wire.seen.append("response" if got is not None and len(got) == 3 else dul.describe(got))
    if got is None or len(got) != 3:
        raise Departure("expected a response in P-DATA-TF")


UNKNOWN_CLASS = "1.2.3.4.5.6.7.8.9"  # a SOP class storescp refuses


def sta7_gw(ctx):
    """The gateway's caller side waiting for its A-RELEASE-RQ's answer: the gateway accepts
    a request of a SOP class the storescp behind it refuses, and so ends the relay."""
    sta2(ctx)
    ctx.wire.send(dul.associate_rq([(ECHO_CONTEXT, UNKNOWN_CLASS, [IMPLICIT])]))
    accepted()(ctx)
    ctx.wire.send(dul.p_data(ECHO_CONTEXT, 3, dul.command_set([
        (0x0002, dul.uid_bytes(UNKNOWN_CLASS)), (0x0100, dul.us(0x0030)), (0x0110, dul.us(1)),
        (0x0800, dul.us(0x0101))])))
    expect(dul.RELEASE_RQ)(ctx)
    ctx.wire.seen.clear()


def sta10_gw(ctx):
    """Release collision on the acceptor side: both asked, the gateway waits for our answer."""
    sta7_gw(ctx)
    ctx.wire.send(dul.RELEASE_RQ_PDU)


def sta6(ctx):
    """Established on the echo and CT contexts."""
    sta2(ctx)
    ctx.wire.send(GOOD_RQ)
    accepted()(ctx)
    ctx.wire.seen.clear()


def sta13_released(ctx):
    """The peer's release answered: waiting for the close."""
    sta6(ctx)
    ctx.wire.send(dul.RELEASE_RQ_PDU)
    expect(dul.RELEASE_RP)(ctx)
    ctx.wire.seen.clear()


def sta13_rejected(ctx):
    """A request of an unsupported protocol version rejected: waiting for the close."""
    sta2(ctx)
    ctx.wire.send(BAD_VERSION_RQ)
    reject(dul.REJECT_PERMANENT, dul.REJECT_ACSE_PROVIDER, dul.REJECT_PROTOCOL_VERSION)(ctx)
    ctx.wire.seen.clear()


# ---------------------------------------------------------------------------------------
# Requestor targets: the tool's clients, and DCMTK's for --dcmtk.

class Requestor:
    """One run of a client against the scripted server of a row."""

    def __init__(self, kind, work, image, command):
        self.kind, self.work, self.image, self.command = kind, work, image, command
        self.processes = []
        self.caller = None

    def start(self, port):
        self.command(self, port)

    def run(self, args):
        log = open(os.path.join(self.work, "%s-%d.log" % (self.kind, os.getpid())), "ab")
        p = subprocess.Popen(args, cwd=self.work, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        SCRIPT.started_process(p)
        self.processes.append(p)
        return p

    def ended(self, bound):
        """True when the client (the gateway's caller, for the gateway) ended within `bound` s."""
        deadline = time.monotonic() + bound
        main = self.processes[0] if self.caller is None else None
        while time.monotonic() < deadline:
            if main is not None and main.poll() is not None:
                return True
            if self.caller is not None and not self.caller.is_alive():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()


HOST = "127.0.0.1"


def tool_client(dicom, mode):
    def start(r, port):
        w = WAITS
        args = {"echo": [dicom, w, HOST, str(port)],
                "find": [dicom, w, "-f", HOST, str(port), "STUDY", "PAT001"],
                "move": [dicom, w, "-m", "-l:DEST", HOST, str(port), "STUDY", "PAT001"],
                "send": [dicom, w, "-t", r.image, HOST, str(port)]}[mode]
        r.run(args)
    return start


def dcmtk_client(mode):
    def start(r, port):
        t = ["-to", str(ARTIM), "-ta", str(ARTIM), "-td", str(ARTIM)]
        keys = ["-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=PAT001"]
        args = {"echo": ["echoscu"] + t + [HOST, str(port)],
                "find": ["findscu", "-S"] + t + keys + [HOST, str(port)],
                "move": ["movescu", "-S", "-aem", "DEST"] + t + keys + [HOST, str(port)],
                "send": ["storescu"] + t + [HOST, str(port), r.image]}[mode]
        r.run(args)
    return start


def gateway_caller(port, stop):
    """A caller of the gateway that runs one echo and releases, whatever the remote does."""
    try:
        peer = dul.Peer(socket.create_connection(("127.0.0.1", port), timeout=BOUND * 2))
        peer.sock.settimeout(BOUND * 2)
        if not isinstance(peer.associate([(ECHO_CONTEXT, VERIFICATION, [IMPLICIT])]), dict):
            return
        peer.send(ECHO_PDATA)
        if peer.read_message() is None or stop.is_set():
            return
        peer.release()
        peer.close()
    except OSError:
        pass


def tool_gateway_out(dicom):
    def start(r, port):
        listen = loopback.free_port()
        old = loopback.listeners(listen)
        gw = r.run([dicom, WAITS, "-fe", str(listen), HOST, str(port)])
        if loopback.wait_listening(listen, gw, old) is None:
            raise RuntimeError("the gateway did not listen on %d" % listen)
        r.stop_caller = threading.Event()
        r.caller = threading.Thread(target=gateway_caller, args=(listen, r.stop_caller), daemon=True)
        r.caller.start()
    return start


# ---- reaching a state as requestor: the scripted server's side ----

def sta5(ctx):
    """The tool's A-ASSOCIATE-RQ read, not answered."""
    sock, _ = ctx.listener.accept()
    ctx.wire = Wire(sock)
    got = ctx.wire.next()
    if got == "silent" or got is None or got[0] != dul.ASSOCIATE_RQ:
        raise Departure("expected the tool's A-ASSOCIATE-RQ")
    ctx.rq = got[1]
    ctx.wire.seen.clear()


def ac_for(ctx, refuse=False):
    return dul.associate_ac(ctx.rq, lambda cid, abstract, syntaxes: (3, syntaxes[0]) if refuse else (0, syntaxes[0]))


def sta6r(ctx):
    """Established, the tool's first request read and not answered."""
    sta5(ctx)
    ctx.wire.send(ac_for(ctx))
    reads_request(ctx)
    ctx.wire.seen.clear()


def sta7(ctx):
    """The request answered, the tool's A-RELEASE-RQ read: it waits for the answer."""
    sta6r(ctx)
    answer(ctx)
    expect(dul.RELEASE_RQ)(ctx)
    ctx.wire.seen.clear()


def sta11r(ctx):
    """Release collision on the requestor side: the tool answered our A-RELEASE-RQ and
    waits for the answer to its own."""
    sta7(ctx)
    ctx.wire.send(dul.RELEASE_RQ_PDU)
    expect(dul.RELEASE_RP)(ctx)
    ctx.wire.seen.clear()


def sta13r(ctx):
    """The peer's release request answered by the tool: waiting for the close."""
    sta6r(ctx)
    ctx.wire.send(dul.RELEASE_RQ_PDU)
    expect(dul.RELEASE_RP)(ctx)
    ctx.wire.seen.clear()


# ---------------------------------------------------------------------------------------
# The table. Each case: state and event words, the targets, how to reach the state, the
# peer's steps with the expected observations; its rows are "TARGET:STATE:EVENT".

ACCEPTORS = ("sc", "se", "ss", "gw-in")
DELAYED = ("sc+delay",)
REQUESTORS = ("echo", "find", "move", "send", "gw-out")
SERVERS = ("sc", "se", "ss")


class Case:
    def __init__(self, state, event, targets, reach, steps, action):
        self.state, self.event, self.targets, self.reach, self.steps, self.action = \
            state, event, targets, reach, steps, action


def acceptor(state, event, targets, reach, steps, action):
    return Case(state, event, targets, reach, steps, action)


A = acceptor
ACCEPTOR_CASES = [
    # Sta2: transport open, no A-ASSOCIATE-RQ yet (ARTIM running).
    A("sta2", "associate-ac", ACCEPTORS, sta2, [send(FAKE_AC)] + AA1, "AA-1"),
    A("sta2", "associate-rj", SERVERS, sta2, [send(FAKE_RJ)] + AA1, "AA-1"),
    A("sta2", "p-data", ACCEPTORS, sta2, [send(ECHO_PDATA)] + AA1, "AA-1"),
    A("sta2", "release-rq", ACCEPTORS, sta2, [send(dul.RELEASE_RQ_PDU)] + AA1, "AA-1"),
    A("sta2", "release-rp", SERVERS, sta2, [send(dul.RELEASE_RP_PDU)] + AA1, "AA-1"),
    A("sta2", "abort", ACCEPTORS, sta2, [send(dul.abort())] + AA3, "AA-2"),
    A("sta2", "unknown-pdu", ACCEPTORS, sta2, [send(UNKNOWN_PDU)] + AA1, "AA-1"),
    A("sta2", "release-rq-length-10", SERVERS, sta2, [send(odd_length(dul.RELEASE_RQ))] + AA1, "AA-1"),
    A("sta2", "transport-close", ACCEPTORS, sta2, [hang_up], "AA-5"),
    A("sta2", "artim", ACCEPTORS, sta2, [closes(BOUND)], "AA-2"),
    A("sta2", "rq-version-without-bit-0", ACCEPTORS, sta2,
      [send(BAD_VERSION_RQ), reject(dul.REJECT_PERMANENT, dul.REJECT_ACSE_PROVIDER, dul.REJECT_PROTOCOL_VERSION),
       nothing_more()], "AE-6 reject"),
    A("sta2", "rq-no-acceptable-context", ("sc", "se", "ss"), sta2,
      [send(NO_CONTEXT_RQ), accepted(refused_all=True), quiet(), send(dul.RELEASE_RQ_PDU)] + RELEASED,
      "AE-6 accept, AR-2/AR-4"),
    A("sta2", "rq", ACCEPTORS, sta2, [send(GOOD_RQ), accepted(), send(dul.RELEASE_RQ_PDU)] + RELEASED,
      "AE-6 accept"),
    # Sta3: the request read, the answer not yet sent.
    A("sta3", "p-data", DELAYED, sta3, [send(ECHO_PDATA), answering_request(AA8, [responds])], "AA-8"),
    A("sta3", "release-rq", DELAYED, sta3, [send(dul.RELEASE_RQ_PDU), answering_request(AA8, RELEASED)], "AA-8"),
    A("sta3", "associate-rq", DELAYED, sta3, [send(GOOD_RQ), answering_request(AA8, AA8)], "AA-8"),
    A("sta3", "unknown-pdu", DELAYED, sta3, [send(UNKNOWN_PDU), answering_request(AA8_UNKNOWN, AA8_UNKNOWN)], "AA-8"),
    A("sta3", "abort", DELAYED, sta3, [send(dul.abort()), answering_request(AA3, AA3)], "AA-3"),
    A("sta3", "transport-close", DELAYED, sta3, [hang_up], "AA-4"),
    # Sta6: established.
    A("sta6", "associate-rq", ACCEPTORS, sta6, [send(GOOD_RQ)] + AA8, "AA-8"),
    A("sta6", "associate-ac", ACCEPTORS, sta6, [send(FAKE_AC)] + AA8, "AA-8"),
    A("sta6", "associate-rj", SERVERS, sta6, [send(FAKE_RJ)] + AA8, "AA-8"),
    A("sta6", "p-data", ACCEPTORS, sta6, [served_message, send(dul.RELEASE_RQ_PDU)] + RELEASED, "DT-2"),
    A("sta6", "release-rq", ACCEPTORS, sta6, [send(dul.RELEASE_RQ_PDU)] + RELEASED, "AR-2, AR-4"),
    A("sta6", "release-rp", ACCEPTORS, sta6, [send(dul.RELEASE_RP_PDU)] + AA8, "AA-8"),
    A("sta6", "abort", ACCEPTORS, sta6, [send(dul.abort())] + AA3, "AA-3"),
    A("sta6", "transport-close", ACCEPTORS, sta6, [hang_up], "AA-4"),
    A("sta6", "unknown-pdu", ACCEPTORS, sta6, [send(UNKNOWN_PDU)] + AA8_UNKNOWN, "AA-8"),
    A("sta6", "release-rq-length-10", ACCEPTORS, sta6, [send(odd_length(dul.RELEASE_RQ))] + AA8_INVALID, "AA-8"),
    A("sta6", "abort-length-10", SERVERS, sta6, [send(odd_length(dul.ABORT))] + AA8_INVALID, "AA-8"),
    A("sta6", "p-data-no-pdv", ACCEPTORS, sta6, [send(NO_PDV)] + AA8_INVALID, "AA-8"),
    A("sta6", "pdv-length-1", ACCEPTORS, sta6, [send(SHORT_PDV)] + AA8_INVALID, "AA-8"),
    A("sta6", "pdv-past-pdu", ACCEPTORS, sta6, [send(LONG_PDV)] + AA8_INVALID, "AA-8"),
    # Sta8: the peer's A-RELEASE-RQ read, the answer not yet sent.
    A("sta8", "p-data", SERVERS, sta6, [send(dul.RELEASE_RQ_PDU + ECHO_PDATA), answering_release(AA8, IGNORED)],
      "AA-8"),
    A("sta8", "associate-rq", ("sc", "gw-in"), sta6, [send(dul.RELEASE_RQ_PDU + GOOD_RQ),
                                                      answering_release(AA8, IGNORED)], "AA-8"),
    A("sta8", "abort", ("se", "ss", "gw-in"), sta6, [send(dul.RELEASE_RQ_PDU + dul.abort()),
                                                     answering_release(AA3, AA3)], "AA-3"),
    # Sta7 on the gateway's caller side, which it releases when its remote refuses; then
    # the release collision, Sta10 and Sta12.
    A("sta7", "release-rp", ("gw-in",), sta7_gw, [send(dul.RELEASE_RP_PDU), closes()], "AR-3"),
    A("sta7", "release-rq-collision", ("gw-in",), sta7_gw,
      [send(dul.RELEASE_RQ_PDU), quiet(), send(dul.RELEASE_RP_PDU), expect(dul.RELEASE_RP), nothing_more()],
      "AR-8 (Sta10), AR-10 (Sta12), AR-4"),
    A("sta7", "p-data", ("gw-in",), sta7_gw, [send(ECHO_PDATA), quiet(), send(dul.RELEASE_RP_PDU), closes()],
      "AR-6, then AR-3"),
    A("sta7", "associate-rq", ("gw-in",), sta7_gw, [send(GOOD_RQ)] + AA8, "AA-8"),
    A("sta7", "associate-rj", ("gw-in",), sta7_gw, [send(FAKE_RJ)] + AA8, "AA-8"),
    A("sta7", "unknown-pdu", ("gw-in",), sta7_gw, [send(UNKNOWN_PDU)] + AA8_UNKNOWN, "AA-8"),
    A("sta7", "release-rp-length-10", ("gw-in",), sta7_gw, [send(odd_length(dul.RELEASE_RP))] + AA8_INVALID, "AA-8"),
    A("sta7", "abort", ("gw-in",), sta7_gw, [send(dul.abort())] + AA3, "AA-3"),
    A("sta7", "transport-close", ("gw-in",), sta7_gw, [hang_up], "AA-4"),
    A("sta7", "silence", ("gw-in",), sta7_gw, [user_abort(), closes()], "time-out: AA-1"),
    A("sta10", "abort", ("gw-in",), sta10_gw, [send(dul.abort())] + AA3, "AA-3"),
    A("sta10", "p-data", ("gw-in",), sta10_gw, [send(ECHO_PDATA)] + AA8, "AA-8"),
    # Sta13 after the peer's release was answered: nothing more is sent; the close comes
    # from the peer or the ARTIM timer.
    A("sta13", "p-data", SERVERS, sta13_released, [send(ECHO_PDATA)] + IGNORED, "AA-6"),
    A("sta13", "associate-rq", SERVERS, sta13_released, [send(GOOD_RQ)] + IGNORED, "AA-7 (nothing after A-RELEASE-RP)"),
    A("sta13", "release-rq", SERVERS, sta13_released, [send(dul.RELEASE_RQ_PDU)] + IGNORED, "AA-6"),
    A("sta13", "release-rp", ("sc", "gw-in"), sta13_released, [send(dul.RELEASE_RP_PDU)] + IGNORED, "AA-6"),
    A("sta13", "associate-ac", ("se", "gw-in"), sta13_released, [send(FAKE_AC)] + IGNORED, "AA-6"),
    A("sta13", "unknown-pdu", ("ss", "gw-in"), sta13_released, [send(UNKNOWN_PDU)] + IGNORED,
      "AA-7 (nothing after A-RELEASE-RP)"),
    A("sta13", "abort", ACCEPTORS, sta13_released, [send(dul.abort())] + AA3, "AA-2"),
    A("sta13", "transport-close", ACCEPTORS, sta13_released, [hang_up], "AR-5"),
    A("sta13", "artim", ACCEPTORS, sta13_released, AA3, "AA-2"),
    # Sta13 after a reject.
    A("sta13-rj", "p-data", ("sc", "se"), sta13_rejected, [send(ECHO_PDATA)] + IGNORED, "AA-6"),
    A("sta13-rj", "associate-rq", ("ss", "gw-in"), sta13_rejected,
      [send(GOOD_RQ), provider_abort(dul.UNEXPECTED_PDU), nothing_more()], "AA-7"),
    A("sta13-rj", "artim", ACCEPTORS, sta13_rejected, AA3, "AA-2"),
]

R = acceptor
REQUESTOR_CASES = [
    # Sta5: the tool's A-ASSOCIATE-RQ sent, waiting for the answer.
    R("sta5", "associate-rj", REQUESTORS, sta5, [send(dul.associate_rj(1, 1, 3))] + AA3, "AE-4"),
    R("sta5", "associate-rq", ("echo", "find"), sta5, [send(GOOD_RQ)] + AA8, "AA-8"),
    R("sta5", "p-data", ("echo", "move"), sta5, [send(ECHO_PDATA)] + AA8, "AA-8"),
    R("sta5", "release-rq", ("echo", "send", "gw-out"), sta5, [send(dul.RELEASE_RQ_PDU)] + AA8, "AA-8"),
    R("sta5", "release-rp", ("echo", "find"), sta5, [send(dul.RELEASE_RP_PDU)] + AA8, "AA-8"),
    R("sta5", "abort", ("echo", "move", "gw-out"), sta5, [send(dul.abort())] + AA3, "AA-3"),
    R("sta5", "unknown-pdu", ("echo", "send", "gw-out"), sta5, [send(UNKNOWN_PDU)] + AA8_UNKNOWN, "AA-8"),
    R("sta5", "transport-close", ("echo", "find"), sta5, [hang_up], "AA-4"),
    R("sta5", "silence", ("echo", "gw-out"), sta5, [user_abort(), closes()], "time-out: AA-1"),
    R("sta5", "ac-refusing-all", ("echo", "send"), sta5,
      [send(lambda ctx: ac_for(ctx, refuse=True)), ends_association], "AE-3, then AR-1 or AA-1"),
    # Sta6: established, the tool's request read.
    R("sta6", "associate-rq", ("echo", "find"), sta6r, [send(GOOD_RQ)] + AA8, "AA-8"),
    R("sta6", "associate-ac", ("echo", "send"), sta6r, [send(FAKE_AC)] + AA8, "AA-8"),
    R("sta6", "associate-rj", ("echo", "move"), sta6r, [send(FAKE_RJ)] + AA8, "AA-8"),
    R("sta6", "release-rq", REQUESTORS, sta6r, [send(dul.RELEASE_RQ_PDU)] + RELEASED, "AR-2, AR-4"),
    R("sta6", "release-rp", ("echo", "find", "gw-out"), sta6r, [send(dul.RELEASE_RP_PDU)] + AA8, "AA-8"),
    R("sta6", "abort", ("echo", "send", "gw-out"), sta6r, [send(dul.abort())] + AA3, "AA-3"),
    R("sta6", "transport-close", ("echo", "move"), sta6r, [hang_up], "AA-4"),
    R("sta6", "unknown-pdu", ("echo", "find", "gw-out"), sta6r, [send(UNKNOWN_PDU)] + AA8_UNKNOWN, "AA-8"),
    R("sta6", "release-rq-length-10", ("echo", "send"), sta6r, [send(odd_length(dul.RELEASE_RQ))] + AA8_INVALID,
      "AA-8"),
    R("sta6", "abort-length-10", ("echo", "move"), sta6r, [send(odd_length(dul.ABORT))] + AA8_INVALID, "AA-8"),
    R("sta6", "p-data-no-pdv", ("echo", "find"), sta6r, [send(NO_PDV)] + AA8_INVALID, "AA-8"),
    R("sta6", "pdv-length-1", ("echo", "send"), sta6r, [send(SHORT_PDV)] + AA8_INVALID, "AA-8"),
    R("sta6", "pdv-past-pdu", ("echo", "gw-out"), sta6r, [send(LONG_PDV)] + AA8_INVALID, "AA-8"),
    R("sta6", "p-data", REQUESTORS, sta6r, [answer, expect(dul.RELEASE_RQ), send(dul.RELEASE_RP_PDU), closes()],
      "DT-2, then AR-1, AR-3"),
    # Sta8: the peer's A-RELEASE-RQ read, the answer not yet sent.
    R("sta8", "p-data", ("echo", "find"), sta6r, [send(dul.RELEASE_RQ_PDU + ECHO_PDATA),
                                                  answering_release(AA8, IGNORED)], "AA-8"),
    R("sta8", "abort", ("echo", "gw-out"), sta6r, [send(dul.RELEASE_RQ_PDU + dul.abort()),
                                                   answering_release(AA3, AA3)], "AA-3"),
    # Sta7: the tool's A-RELEASE-RQ sent, waiting for the answer.
    R("sta7", "release-rp", REQUESTORS, sta7, [send(dul.RELEASE_RP_PDU), closes()], "AR-3"),
    R("sta7", "release-rq-collision", REQUESTORS, sta7,
      [send(dul.RELEASE_RQ_PDU), expect(dul.RELEASE_RP), send(dul.RELEASE_RP_PDU), closes()],
      "AR-8 (Sta9), AR-9 (Sta11), AR-3"),
    R("sta7", "p-data", ("echo", "find"), sta7, [send(ECHO_PDATA), quiet(), send(dul.RELEASE_RP_PDU), closes()],
      "AR-6, then AR-3"),
    R("sta7", "associate-rq", ("echo", "send"), sta7, [send(GOOD_RQ)] + AA8, "AA-8"),
    R("sta7", "associate-ac", ("echo", "gw-out"), sta7, [send(FAKE_AC)] + AA8, "AA-8"),
    R("sta7", "abort", ("echo", "move"), sta7, [send(dul.abort())] + AA3, "AA-3"),
    R("sta7", "transport-close", ("echo", "find"), sta7, [hang_up], "AA-4"),
    R("sta7", "unknown-pdu", ("echo", "send"), sta7, [send(UNKNOWN_PDU)] + AA8_UNKNOWN, "AA-8"),
    R("sta7", "silence", ("echo", "gw-out"), sta7, [user_abort(), closes()], "time-out: AA-1"),
    # Sta11: after the collision, the tool's answer sent, waiting for ours.
    R("sta11", "abort", ("echo", "send"), sta11r, [send(dul.abort())] + AA3, "AA-3"),
    R("sta11", "p-data", ("echo", "find"), sta11r, [send(ECHO_PDATA)] + AA8, "AA-8"),
    R("sta11", "transport-close", ("echo", "gw-out"), sta11r, [hang_up], "AA-4"),
    # Sta13 after the tool answered the peer's release: nothing more.
    R("sta13", "p-data", ("echo", "find"), sta13r, [send(ECHO_PDATA)] + IGNORED, "AA-6"),
    R("sta13", "associate-rq", ("echo", "move"), sta13r, [send(GOOD_RQ)] + IGNORED,
      "AA-7 (nothing after A-RELEASE-RP)"),
]


def rows(cases, side):
    return [("%s:%s:%s" % (t, c.state, c.event), side, t, c) for c in cases for t in c.targets]


# ---------------------------------------------------------------------------------------
# Running a row.

class Context:
    def __init__(self, target):
        self.target = target
        self.wire = None


def run_acceptor_row(row_id, target, case):
    ctx = Context(target)
    problems = []
    try:
        case.reach(ctx)
        for step in case.steps:
            step(ctx)
    except Departure as e:
        problems.append("%s; saw: %s" % (e, ", ".join(ctx.wire.seen) if ctx.wire else "nothing"))
    except OSError as e:
        problems.append("%s: %s" % (type(e).__name__, e))
    finally:
        if ctx.wire is not None:
            ctx.wire.close()
    dead = target.dead()
    if not dead:
        dead = target.served()
    if dead:
        problems.append("then: " + "; ".join(dead + target.dead()))
        target.revive()
    return problems


def run_requestor_row(row_id, factory, case):
    target = factory()
    listener, port = loopback.listen(timeout=BOUND)
    ctx = Context(target)
    ctx.listener = listener
    problems = []
    try:
        target.start(port)
        case.reach(ctx)
        for step in case.steps:
            step(ctx)
        if ctx.wire is not None:
            ctx.wire.close()
        if not target.ended(BOUND):
            problems.append("the client was still running %d s after the row" % BOUND)
    except Departure as e:
        problems.append("%s; saw: %s" % (e, ", ".join(ctx.wire.seen) if ctx.wire else "nothing"))
    except socket.timeout:
        problems.append("the client did not connect within %d s" % BOUND)
    except OSError as e:
        problems.append("%s: %s" % (type(e).__name__, e))
    finally:
        if ctx.wire is not None:
            ctx.wire.close()
        listener.close()
        if getattr(target, "stop_caller", None) is not None:
            target.stop_caller.set()
        target.stop()
    return problems


def write_image(work):
    uid = "1.2.826.0.1.3680043.2.1143.77.1"
    body = (dicomview.explicit(8, 0x16, "UI", dul.uid_bytes(dul.SC_STORAGE)) +
            dicomview.explicit(8, 0x18, "UI", dul.uid_bytes(uid)) +
            dicomview.explicit(0x10, 0x10, "PN", b"STATE^TABLE ") + dicomview.explicit(0x10, 0x20, "LO", b"UL01"))
    path = os.path.join(work, "image.dcm")
    with open(path, "wb") as f:
        f.write(dicomview.part10(dul.EXPLICIT_LE, body, sop_class=dul.SC_STORAGE, sop_instance=uid))
    return path


def plan(options, work, image):
    """(acceptor targets by kind, requestor factories by kind): None for a target that has
    no counterpart."""
    dicom = options["dicom"]
    if options["dcmtk"]:
        acceptors = {k: (lambda k=k: Acceptor("storescp-" + k, work, image, dcmtk_storescp)) for k in SERVERS}
        acceptors["gw-in"] = acceptors["sc+delay"] = None
        requestors = {k: (lambda k=k: Requestor(k, work, image, dcmtk_client(k))) for k in REQUESTORS if k != "gw-out"}
        requestors["gw-out"] = None
    else:
        acceptors = {k: (lambda k=k: Acceptor(k, work, image, tool_server(dicom, k))) for k in SERVERS}
        acceptors["gw-in"] = lambda: Acceptor("gw-in", work, image, tool_gateway(dicom))
        acceptors["sc+delay"] = lambda: Acceptor("sc-delay", work, image, tool_delayed_server(dicom))
        requestors = {k: (lambda k=k: Requestor(k, work, image, tool_client(dicom, k))) for k in REQUESTORS
                      if k != "gw-out"}
        requestors["gw-out"] = lambda: Requestor("gw-out", work, image, tool_gateway_out(dicom))
    return acceptors, requestors


def selected(row_id, words):
    return not words or any(w in row_id for w in words)


def body(options, work):
    image = write_image(work)
    acceptor_factories, requestor_factories = plan(options, work, image)
    table = [r for r in rows(ACCEPTOR_CASES, "acceptor") + rows(REQUESTOR_CASES, "requestor")
             if selected(r[0], options["words"])]
    acceptors = {}
    results = {}
    try:
        for row_id, side, kind, _ in table:
            if side == "acceptor" and kind not in acceptors and acceptor_factories.get(kind) is not None:
                acceptors[kind] = acceptor_factories[kind]()
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for row_id, side, kind, case in table:
                if side == "acceptor":
                    if kind not in acceptors:
                        results[row_id] = None
                        continue
                    jobs[pool.submit(run_acceptor_row, row_id, acceptors[kind], case)] = row_id
                else:
                    if requestor_factories.get(kind) is None:
                        results[row_id] = None
                        continue
                    jobs[pool.submit(run_requestor_row, row_id, requestor_factories[kind], case)] = row_id
            for job in concurrent.futures.as_completed(jobs):
                row_id = jobs[job]
                try:
                    results[row_id] = job.result()
                except Exception as e:  # a row that could not run is a departure
                    results[row_id] = ["%s: %s" % (type(e).__name__, e)]
    finally:
        for target in acceptors.values():
            target.stop()
    report(table, results, options)


def report(table, results, options):
    for side in ("acceptor", "requestor"):
        mine = [r for r in table if r[1] == side]
        passed = [r for r in mine if results.get(r[0]) == []]
        departed = [r for r in mine if results.get(r[0])]
        idle = [r for r in mine if results.get(r[0]) is None]
        say("%s: %d rows, %d passed, %d departed, %d not runnable" % (
            side, len(mine), len(passed), len(departed), len(idle)))
        if options["report"] or options["dcmtk"]:
            for row_id, _, _, case in departed:
                say("  %-44s %-34s %s" % (row_id, case.action, "; ".join(results[row_id])))
        for row_id, _, _, case in mine:
            problems = results.get(row_id)
            if problems is None:
                continue
            if options["report"] or options["dcmtk"]:
                continue
            if problems and row_id in KNOWN_DEPARTURES:
                continue
            if not problems and row_id in KNOWN_DEPARTURES:
                say("now as the table says, to drop from KNOWN_DEPARTURES: %s" % row_id)
            SCRIPT.check(not problems, "%s (%s)" % (row_id, case.action), "; ".join(problems))


def parse(argv):
    options = {"dicom": None, "dcmtk": False, "report": False, "words": []}
    args = list(argv)
    bin_dir = "build/bin"
    first = True
    while args:
        a = args.pop(0)
        if a == "--dicom" and args:
            options["dicom"] = os.path.abspath(args.pop(0))
        elif a == "--dcmtk":
            options["dcmtk"] = True
        elif a == "--report":
            options["report"] = True
        elif first and os.path.isdir(a):
            bin_dir = a
        else:
            options["words"].append(a)
        first = False
    if options["dicom"] is None:
        options["dicom"] = os.path.abspath(os.path.join(bin_dir, "dicom"))
    return options


if __name__ == "__main__":
    OPTIONS = parse(sys.argv[1:])
    peers = ("storescp", "echoscu", "storescu") + (("findscu", "movescu") if OPTIONS["dcmtk"] else ())
    status = SCRIPT.run(lambda work: body(OPTIONS, work), OPTIONS["dicom"], peers)
    sys.exit(0 if OPTIONS["report"] else status)

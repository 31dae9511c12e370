#!/usr/bin/python3
"""Hostile peers against the repeat-form servers (`dicom -se PORT`, `-ss PORT`, `-sc PORT`)
and the forwarding gateway (`dicom -fe LISTEN 127.0.0.1 PORT` in front of DCMTK's storescp),
all on loopback.

One table of cases, each a name, what the peer does and the servers it applies to, driven
by one loop per server (the four servers run side by side). After every case a good DCMTK
client (echoscu for -se, storescu for the others) must be served and no process may have
ended; a server found dead or deaf is started afresh, so that each case stands alone.
Then three malformed cases are repeated a thousand times each with the server's memory
(VmRSS) flat: growth below MEMORY_BOUND_KB after a warm-up.

Usage: hostile_peers.py BIN_DIR [WORD...]   (WORD: run only the cases whose name has it)"""
import os
import resource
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

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
ONLY = sys.argv[2:]
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))

CLIENT_WAIT = 30  # seconds a good client has when nothing else holds the server
HELD_WAIT = 2  # ...and while hostile connections are held open
IDLE_WAIT = 10  # ...and while 300 idle connections are held open
IO_WAIT = 10  # seconds for any socket wait of a hostile peer
# ...and for the server to end the connection after our close. Behind the gateway,
# storescp takes some 12 s over the 100,000 nested sequences in 4 KB fragments.
CLOSE_WAIT = 60
PARALLEL = 50
IDLE = 300
REPEATS = 1000
WARM_UP = 100
# 3,300 associations in all: this much growth over the last 3,000 is a leak of some
# 700 bytes each (seen: under 100 kB, under 600 kB with AddressSanitizer).
MEMORY_BOUND_KB = 2 * 1024
STORESCP_STACK_KB = 1 << 20
FRAGMENT = 16000  # data bytes per P-DATA-TF: within the 16384 the servers announce

# Under AddressSanitizer, freed memory would otherwise sit in its quarantine and look
# like growth; the setting means nothing to other builds.
SERVER_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if o))

SCRIPT = script_run.Script("hostile peers")
# The cases that open hundreds of connections or clients run one server at a time.
HEAVY = threading.Lock()

VERIFICATION, CT, IMPLICIT = dul.VERIFICATION, dul.CT_STORAGE, dul.IMPLICIT_LE
ECHO_CONTEXT, STORE_CONTEXT = 1, 3
CONTEXTS = [(ECHO_CONTEXT, VERIFICATION, [IMPLICIT]), (STORE_CONTEXT, CT, [IMPLICIT])]


class Trouble(Exception):
    """A case that could not do what it is about (the server's fault, as the check says)."""


# ---------------------------------------------------------------------------------------
# The servers.

class Target:
    """One server under test, started in `work` with its output in files (the output of
    `dicom` in `out` when given)."""

    def __init__(self, kind, work, image, out=None):
        self.kind, self.work, self.image, self.out = kind, work, image, out
        self.processes = []
        self.start()

    def launch(self, name, args, port, out=None):
        old = loopback.listeners(port)
        log = out or open(os.path.join(self.work, "%s-%d.log" % (self.kind, port)), "wb")
        p = subprocess.Popen(args, cwd=self.work, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             env=SERVER_ENV)
        if log is not out:
            log.close()
        SCRIPT.started_process(p)
        self.processes.append((name, p))
        if loopback.wait_listening(port, p, old) is None:
            raise Trouble("%s did not listen on %d" % (name, port))
        return p

    def start(self):
        self.processes = []
        self.port = loopback.free_port()
        if self.kind == "gw":
            remote = loopback.free_port()
            # storescp reads nested sequences by recursion: with a stack that holds the
            # deepest case, that case tests the gateway rather than the peer behind it.
            self.launch("storescp", ["sh", "-c", 'ulimit -s %d && exec "$@"' % STORESCP_STACK_KB, "sh",
                                     "storescp", "--ignore", str(remote)], remote)
            self.server = self.launch("dicom -fe", [DICOM, "-fe", str(self.port), "127.0.0.1", str(remote)],
                                      self.port, self.out)
        else:
            self.server = self.launch("dicom -" + self.kind, [DICOM, "-" + self.kind, str(self.port)], self.port,
                                      self.out)

    def stop(self):
        for _, p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()

    def restart(self):
        self.stop()
        self.start()

    def dead(self):
        """What ended, with its status; empty while everything runs."""
        return ["%s exited with %d" % (name, p.returncode) for name, p in self.processes if p.poll() is not None]

    def rss(self):
        with open("/proc/%d/status" % self.server.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return None

    def good_client(self):
        if self.kind == "se":
            return ["echoscu", "-to", "10", "127.0.0.1", str(self.port)]
        return ["storescu", "-to", "10", "127.0.0.1", str(self.port), self.image]

    def served(self, wait=CLIENT_WAIT):
        """Problems of one good client run (none when it succeeded within `wait` s)."""
        p = script_run.run(self.good_client(), self.work, wait)
        if p is None:
            return ["%s not served within %d s" % (self.good_client()[0], wait)]
        if p.returncode != 0:
            return ["%s failed (%d): %s" % (self.good_client()[0], p.returncode,
                                            (p.stdout + p.stderr).decode("latin-1").strip()[-300:])]
        return []


# ---------------------------------------------------------------------------------------
# A hostile connection.

def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=IO_WAIT)


def reset(sock):
    """Closes with an RST instead of a FIN (SO_LINGER 0)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Session:
    """One connection of a hostile peer to `target`."""

    def __init__(self, target):
        self.target = target
        self.peer = dul.Peer(connect(target.port))
        self.peer.sock.settimeout(IO_WAIT)

    @property
    def storing(self):
        return self.target.kind != "se"

    @property
    def cid(self):
        return STORE_CONTEXT if self.storing else ECHO_CONTEXT

    def associate(self):
        """A well-formed association on CONTEXTS; Trouble when not accepted."""
        self.peer.send(dul.associate_rq(CONTEXTS))
        got = self.peer.read_pdu()
        if got is None or got[0] != dul.ASSOCIATE_AC:
            raise Trouble("no A-ASSOCIATE-AC: %r" % (got and (got[0], got[1][:20]),))
        accepted = [c[0] for c in dul.parse_associate(got[1])["contexts"] if c[1] == 0]
        if self.cid not in accepted:
            raise Trouble("context %d not accepted: %r" % (self.cid, accepted))

    def command(self, extra=b""):
        """The command set this server serves (C-STORE or C-ECHO), `extra` appended."""
        if self.storing:
            return dul.store_request(1, CT) + extra
        return dul.echo_request(1) + extra

    def send(self, data):
        try:
            self.peer.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server gave up on us first: what follows shows whether it survived

    def close(self):
        """Our FIN; the server must then end the connection by itself."""
        try:
            self.peer.sock.shutdown(socket.SHUT_WR)
            self.peer.sock.settimeout(CLOSE_WAIT)
            deadline = time.monotonic() + CLOSE_WAIT
            while self.peer.sock.recv(65536):
                if time.monotonic() > deadline:
                    raise socket.timeout()
        except socket.timeout:
            raise Trouble("the connection was still open %d s after our close" % CLOSE_WAIT)
        except OSError:
            pass  # reset by the server: ended as well
        finally:
            self.peer.close()

    def reset(self):
        reset(self.peer.sock)

    def end(self, how):
        if how == "close":
            self.close()
        else:
            self.reset()


def fragments(cid, data, command=False):
    """A message in P-DATA-TF PDUs of one fragment each."""
    pieces = [data[at:at + FRAGMENT] for at in range(0, len(data), FRAGMENT)] or [b""]
    return b"".join(dul.p_data(cid, (1 if command else 0) | (2 if n == len(pieces) - 1 else 0), piece)
                    for n, piece in enumerate(pieces))


def message(s, data_set):
    """The server's command and then `data_set` on its context."""
    return dul.p_data(s.cid, 3, s.command()) + fragments(s.cid, data_set)


# ---- case actions: each takes the target and raises Trouble when the server failed ----

def before(data, end="close"):
    """`data` instead of an A-ASSOCIATE-RQ."""
    def action(target):
        s = Session(target)
        s.send(data)
        s.end(end)
    return action


def inside(build, end="close"):
    """`build(session)` sent once associated."""
    def action(target):
        s = Session(target)
        s.associate()
        s.send(build(s))
        s.end(end)
    return action


def held(start, wait=HELD_WAIT):
    """A connection started by `start(session)` and held open while a good client is served
    within `wait` s; `start` may return a thread-stopping event."""
    def action(target):
        s = Session(target)
        stop = start(s)
        try:
            problems = target.served(wait)
        finally:
            if stop is not None:
                stop.set()
            s.reset()
        if problems:
            raise Trouble("while held open: " + "; ".join(problems))
    return action


def silent(s):
    return None


def dripping(s):
    """An A-ASSOCIATE-RQ a byte at a time, every 0.1 s, on a thread of its own."""
    stop = threading.Event()

    def drip():
        for byte in dul.associate_rq(CONTEXTS):
            if stop.wait(0.1):
                return
            try:
                s.peer.sock.send(bytes([byte]))
            except OSError:
                return
    threading.Thread(target=drip, daemon=True).start()
    return stop


def parallel_senders(target):
    """PARALLEL good clients at once: all succeed."""
    with HEAVY:
        clients = [subprocess.Popen(target.good_client(), cwd=target.work, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(PARALLEL)]
        for c in clients:
            SCRIPT.started_process(c)
        failed = []
        for c in clients:
            try:
                out, _ = c.communicate(timeout=CLIENT_WAIT)
            except subprocess.TimeoutExpired:
                c.kill()
                out, _ = c.communicate()
            if c.returncode != 0:
                failed.append((c.returncode, out.decode("latin-1").strip()[-200:]))
    if failed:
        raise Trouble("%d of %d clients failed, first: %r" % (len(failed), PARALLEL, failed[0]))


def idle_connections(target):
    """IDLE connections that never send a byte, open while a good client is served."""
    with HEAVY:
        socks = []
        try:
            for _ in range(IDLE):
                socks.append(connect(target.port))
            problems = target.served(IDLE_WAIT)
        finally:
            for sock in socks:
                reset(sock)
    if problems:
        raise Trouble("with %d idle connections: %s" % (IDLE, "; ".join(problems)))


def closed_output_pipe(target):
    """A server of the same kind whose output goes to a pipe whose reader exits: it keeps
    serving."""
    reader, writer = os.pipe()
    pipe = os.fdopen(writer, "wb")
    try:
        other = Target(target.kind, target.work, target.image, out=pipe)
    finally:
        pipe.close()
    try:
        # The reader takes what the first client makes the server print, then exits.
        problems = other.served()
        os.set_blocking(reader, False)
        try:
            os.read(reader, 65536)
        except BlockingIOError:
            pass  # it printed nothing
        os.close(reader)
        for _ in range(3):
            problems += other.served()
        problems += other.dead()
    finally:
        other.stop()
    if problems:
        raise Trouble("; ".join(problems))


# ---- bytes ------------------------------------------------------------------------------

def associate_body(called=dul.title("ANY-SCP"), calling=dul.title("HOSTILE"), app=dul.APPLICATION_CONTEXT.encode(),
                   contexts=None, user=None, extra=b""):
    """An A-ASSOCIATE-RQ body with any of its parts replaced by raw bytes."""
    if contexts is None:
        contexts = b"".join(context_item(cid, abstract.encode(), [ts.encode() for ts in syntaxes])
                            for cid, abstract, syntaxes in CONTEXTS)
    if user is None:
        user = user_item()
    return struct.pack(">HH", 1, 0) + called + calling + bytes(32) + dul.item(0x10, app) + contexts + user + extra


def context_item(cid, abstract, syntaxes, extra=b""):
    sub = dul.item(0x30, abstract) + b"".join(dul.item(0x40, ts) for ts in syntaxes) + extra
    return dul.item(0x20, struct.pack(">BBBB", cid, 0, 0, 0) + sub)


def user_item(max_length=16384, implementation=b"1.2.3.4", extra=b""):
    return dul.item(0x50, dul.item(0x51, struct.pack(">I", max_length)) + dul.item(0x52, implementation) + extra)


def rq(**parts):
    return dul.pdu(dul.ASSOCIATE_RQ, associate_body(**parts))


def lying_pdu(kind, body, length):
    return struct.pack(">BBI", kind, 0, length) + body


GOOD_RQ = dul.associate_rq(CONTEXTS)
LONG_UID = b"1.2." + b"9" * 196  # 200 characters
ECHO_UID = VERIFICATION.encode()
IMPLICIT_UID = IMPLICIT.encode()


def truncated(kind, body):
    """A PDU of `kind` whose sender closes half-way through its body."""
    whole = dul.pdu(kind, body)
    return whole[:6 + len(body) // 2]


def nested(depth):
    """`depth` sequences, each in an item of the one before, all of undefined length, in
    implicit VR little endian: Content Sequence (0040,A730)."""
    opening = struct.pack("<HHI", 0x0040, 0xA730, 0xFFFFFFFF) + dicomview.item(0xE000, 0xFFFFFFFF)
    closing = struct.pack("<HHIHHI", 0xFFFE, 0xE00D, 0, 0xFFFE, 0xE0DD, 0)
    return opening * depth + closing * depth


def huge_element():
    return struct.pack("<HHI", 0x0010, 0x0010, 0xFFFFFFF0) + b"DOE^"


def odd_element():
    return dul.element(0x0010, 0x0010, b"ODD")


def cut_command(s):
    """The first half of an 8 KB P-DATA-TF that holds a command."""
    return dul.p_data(s.cid, 3, s.command(bytes(8000)))[:4000]


def data_set_start():
    """The first part of a data set, without its last fragment."""
    return dul.p_data(STORE_CONTEXT, 3, dul.store_request(1, CT)) + dul.p_data(
        STORE_CONTEXT, 0, dul.small_data_set(CT))


ALL = ("se", "ss", "sc", "gw")
STORAGE = ("ss", "sc", "gw")


def case(name, action, targets=ALL):
    return (name, action, targets)


CASES = [
    # Truncated PDUs, one of every type: the sender closes half-way.
    case("truncated PDU header", before(GOOD_RQ[:3])),
    case("truncated A-ASSOCIATE-RQ", before(truncated(dul.ASSOCIATE_RQ, associate_body()))),
    case("truncated A-ASSOCIATE-AC", before(truncated(dul.ASSOCIATE_AC, associate_body()))),
    case("truncated A-ASSOCIATE-RJ", before(truncated(dul.ASSOCIATE_RJ, bytes([0, 1, 1, 1])))),
    case("truncated P-DATA-TF", inside(lambda s: truncated(dul.P_DATA, dul.p_data(s.cid, 3, s.command())[6:]))),
    case("truncated A-RELEASE-RQ", inside(lambda s: truncated(dul.RELEASE_RQ, bytes(4)))),
    case("truncated A-RELEASE-RP", inside(lambda s: truncated(dul.RELEASE_RP, bytes(4)))),
    case("truncated A-ABORT", inside(lambda s: truncated(dul.ABORT, bytes(4)))),
    # Lengths that lie, both ways.
    case("A-ASSOCIATE-RQ longer than said, a release after it",
         before(lying_pdu(dul.ASSOCIATE_RQ, associate_body(), len(associate_body()) - 40) + dul.RELEASE_RQ_PDU)),
    case("A-ASSOCIATE-RQ shorter than said, a release after it",
         before(lying_pdu(dul.ASSOCIATE_RQ, associate_body(), len(associate_body()) + 40) + dul.RELEASE_RQ_PDU)),
    case("A-ASSOCIATE-RQ length 0", before(lying_pdu(dul.ASSOCIATE_RQ, b"", 0))),
    case("A-ASSOCIATE-RQ length 0xFFFFFFFF", before(lying_pdu(dul.ASSOCIATE_RQ, associate_body(), 0xFFFFFFFF))),
    case("P-DATA-TF length 0xFFFFFFFF",
         inside(lambda s: lying_pdu(dul.P_DATA, dul.p_data(s.cid, 3, s.command())[6:], 0xFFFFFFFF))),
    case("P-DATA-TF shorter than its fragment",
         inside(lambda s: lying_pdu(dul.P_DATA, dul.p_data(s.cid, 3, s.command())[6:], 20))),
    case("presentation context item longer than the PDU",
         before(rq(contexts=b"\x20\x00\x7f\xf0" + bytes([1, 0, 0, 0]) + dul.item(0x30, ECHO_UID)))),
    case("presentation context item shorter than its sub-items",
         before(rq(contexts=b"\x20\x00\x00\x06" + bytes(4) + dul.item(0x30, ECHO_UID) + dul.item(0x40, IMPLICIT_UID)))),
    case("user information item longer than the PDU", before(rq(user=b"\x50\x00\xff\xff" + user_item()[4:]))),
    # Fragment (PDV) lengths.
    case("PDV length 0", inside(lambda s: dul.pdu(dul.P_DATA, struct.pack(">I", 0)))),
    case("PDV length 1", inside(lambda s: dul.pdu(dul.P_DATA, struct.pack(">IB", 1, s.cid)))),
    case("PDV length over its PDU",
         inside(lambda s: dul.pdu(dul.P_DATA, struct.pack(">IBB", 0x7FFFFFF0, s.cid, 3) + s.command()))),
    case("PDV on a context never proposed", inside(lambda s: dul.p_data(99, 3, s.command()))),
    case("data fragment before any command", inside(lambda s: dul.p_data(s.cid, 2, dul.small_data_set(CT)))),
    # Unknown types.
    case("unknown PDU type 0x00 first", before(dul.pdu(0x00, bytes(16)))),
    case("unknown PDU type 0xFF first", before(dul.pdu(0xFF, bytes(16)))),
    case("unknown PDU type mid-association", inside(lambda s: dul.pdu(0x42, b"garbage!"))),
    case("bytes that are no PDU at all", before(b"GET / HTTP/1.0\r\n\r\n")),
    case("unknown item type in A-ASSOCIATE-RQ", before(rq(extra=dul.item(0x99, b"what is this")))),
    case("unknown sub-item in a presentation context",
         before(rq(contexts=context_item(1, ECHO_UID, [IMPLICIT_UID], extra=dul.item(0x77, b"??"))))),
    case("unknown sub-item in user information", before(rq(user=user_item(extra=dul.item(0x99, b"x" * 40))))),
    # Items over 64 characters, and titles of NULs.
    case("application context name of 200 characters", before(rq(app=LONG_UID))),
    case("abstract syntax of 200 characters", before(rq(contexts=context_item(1, LONG_UID, [IMPLICIT_UID])))),
    case("transfer syntax of 200 characters", before(rq(contexts=context_item(1, ECHO_UID, [LONG_UID])))),
    case("abstract syntax of 65,000 characters", before(rq(contexts=context_item(1, b"1" * 65000, [IMPLICIT_UID])))),
    case("implementation class UID of 200 characters", before(rq(user=user_item(implementation=LONG_UID)))),
    case("NUL titles", before(rq(called=bytes(16), calling=bytes(16)))),
    case("NUL inside a UID item", before(rq(contexts=context_item(1, b"1.2.840\0.10008.1.1", [IMPLICIT_UID])))),
    # Odd requests.
    case("no presentation context", before(rq(contexts=b""))),
    case("presentation context ID 0", before(rq(contexts=context_item(0, ECHO_UID, [IMPLICIT_UID])))),
    case("maximum PDU length 1, then a command",
         before(rq(user=user_item(max_length=1)) + dul.p_data(ECHO_CONTEXT, 3, dul.echo_request(1)))),
    case("A-ASSOCIATE-RQ during an association", inside(lambda s: GOOD_RQ)),
    case("P-DATA-TF after A-RELEASE-RQ",
         inside(lambda s: dul.RELEASE_RQ_PDU + dul.p_data(s.cid, 3, s.command()))),
    case("A-RELEASE-RP unasked", inside(lambda s: dul.RELEASE_RP_PDU + dul.p_data(s.cid, 3, s.command()))),
    # Elements: huge, deep and odd.
    case("element length 0xFFFFFFF0 in the command", inside(lambda s: dul.p_data(s.cid, 3, s.command(huge_element())))),
    case("element length 0xFFFFFFF0 in the data set", inside(lambda s: message(s, huge_element())), STORAGE),
    case("sequences nested 100,000 deep in the command",
         inside(lambda s: fragments(s.cid, s.command(nested(100000)), command=True))),
    case("sequences nested 100,000 deep in the data set",
         inside(lambda s: message(s, dul.small_data_set(CT) + nested(100000))), STORAGE),
    case("odd element length in the command", inside(lambda s: dul.p_data(s.cid, 3, s.command(odd_element())))),
    case("odd element length in the data set",
         inside(lambda s: message(s, dul.small_data_set(CT) + odd_element())), STORAGE),
    # Gone in the middle.
    case("close in the middle of a PDU", inside(lambda s: cut_command(s))),
    case("RST in the middle of a PDU", inside(lambda s: cut_command(s), end="reset")),
    case("close in the middle of a data set", inside(lambda s: data_set_start()), STORAGE),
    case("RST in the middle of a data set", inside(lambda s: data_set_start(), end="reset"), STORAGE),
    case("A-ABORT in the middle of a data set", inside(lambda s: data_set_start() + dul.pdu(dul.ABORT, bytes(4))),
         STORAGE),
    case("RST right after connecting", before(b"", end="reset")),
    # Peers that hold on, and many at once.
    case("silent peer", held(silent)),
    case("dripping peer", held(dripping)),
    case("%d parallel senders" % PARALLEL, parallel_senders),
    case("%d idle connections" % IDLE, idle_connections),
    case("closed output pipe", closed_output_pipe),
]

# Repeated REPEATS times each, with the server's memory watched.
REPEATED = ["abstract syntax of 200 characters", "element length 0xFFFFFFF0 in the command",
            "PDV length over its PDU"]
REPEATED_NAME = "%d repeats of three cases, memory flat" % REPEATS


# ---------------------------------------------------------------------------------------
# The loop.

PRINTING = threading.Lock()


def say(line):
    with PRINTING:
        print(line, flush=True)


def attempt(target, action):
    """Problems of one run of `action` against `target`."""
    try:
        action(target)
        return []
    except Trouble as e:
        return [str(e)]
    except OSError as e:
        return ["%s: %s" % (type(e).__name__, e)]


def selected(name, kind, targets):
    return kind in targets and (not ONLY or any(w in name for w in ONLY))


def run_target(kind, work, image, results):
    """Every case of CASES for one server, then the repeats: results[(case, kind)] gets the
    problems found (none: passed). A case left without a result was not run."""
    target = None
    try:
        target = Target(kind, work, image)
        for name, action, targets in CASES:
            if not selected(name, kind, targets):
                continue
            started = time.monotonic()
            problems = attempt(target, action)
            problems += target.dead()
            if not problems:
                # A process that died serving the client is named too.
                problems += target.served()
                problems += target.dead() if problems else []
            results[(name, kind)] = problems
            say("%-56s %s %s (%.1f s)" % (name, kind, "ok" if not problems else "FAILED", time.monotonic() - started))
            if problems:
                target.restart()
        if not ONLY:
            results[(REPEATED_NAME, kind)] = repeats(target)
    except Exception as e:  # the cases after it are reported as not run
        say("%s: stopped by %r" % (kind, e))
    finally:
        if target is not None:
            target.stop()


def repeats(target):
    actions = [action for name, action, targets in CASES if name in REPEATED and target.kind in targets]
    started = time.monotonic()
    for count, label in ((WARM_UP, "warm-up"), (REPEATS, "repeats")):
        if label == "repeats":
            start = target.rss()
        for n in range(count):
            for action in actions:
                problems = attempt(target, action) or target.dead()
                if problems:
                    return ["%s %d: %s" % (label, n + 1, "; ".join(problems))]
    after = target.rss()
    problems = target.served()
    if after - start >= MEMORY_BOUND_KB:
        problems.append("VmRSS grew from %d kB to %d kB" % (start, after))
    say("memory over %d repeats %s: VmRSS %d -> %d kB (%.1f s)" % (REPEATS, target.kind, start, after,
                                                                 time.monotonic() - started))
    return problems


def write_image(work):
    def ui(text):
        return dul.uid_bytes(text)
    body = (dicomview.explicit(8, 0x16, "UI", ui(dul.SC_STORAGE)) +
            dicomview.explicit(8, 0x18, "UI", ui("1.2.826.0.1.3680043.2.1143.66.1")) +
            dicomview.explicit(0x10, 0x10, "PN", b"HOSTILE^PEER") + dicomview.explicit(0x10, 0x20, "LO", b"HP01"))
    path = os.path.join(work, "image.dcm")
    with open(path, "wb") as f:
        f.write(dicomview.part10(dul.EXPLICIT_LE, body, sop_class=dul.SC_STORAGE,
                                 sop_instance="1.2.826.0.1.3680043.2.1143.66.1"))
    return path


def body(work):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    image = write_image(work)
    results = {}
    threads = [threading.Thread(target=run_target, args=(kind, work, image, results), daemon=True) for kind in ALL]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    table = CASES + ([(REPEATED_NAME, None, ALL)] if not ONLY else [])
    for name, _, targets in table:
        for kind in ALL:
            if selected(name, kind, targets):
                problems = results.get((name, kind), ["not run"])
                SCRIPT.check(not problems, "%s: %s" % (kind, name), "; ".join(problems))


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, ("storescu", "echoscu", "storescp")))

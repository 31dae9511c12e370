#!/usr/bin/env python3
"""Time-outs (-w) and PDU lengths (-u):

- each server (-se, -ss, -sc, and the gateway) with -w:2: a peer that connects and sends
  nothing and one that stops in the middle of its A-ASSOCIATE-RQ are closed about 2 s
  after they came, each said in a line, and a good DCMTK client is served while they are
  still connected; on an association, a P-DATA-TF cut short is closed after the DIMSE
  time-out;
- the clients say which wait ran out: the connect (a listener whose queue is full), the
  association (a peer that never answers) and DIMSE (a peer silent after accepting);
- -u: the maximum length a server announces and the longer PDU it aborts unread; the
  length a client announces and the PDUs it sends, against the defaults.

The gateway and send-image forms take -w and -u as leading options.

Usage: transport_timeouts.py BIN_DIR"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample.dcm")
LIMIT = 30
WAIT = 2            # the -w of the servers
CLOSED_BY = 10      # how long after connecting a dropped peer may still be connected
REQUEST = dul.associate_rq([(1, dul.VERIFICATION, [dul.IMPLICIT_LE])])
ASSOCIATION_LINE = b"association time-out: no association exchange within %d s"
DIMSE_LINE = b"DIMSE time-out: no message exchange within %d s"
CONNECT_LINE = b"connect time-out: no connection within %d s"

SCRIPT = script_run.Script("transport timeouts")
check = SCRIPT.check


class Server:
    """`dicom ARGS` listening on `port` (a free one given last when none is named)."""

    def __init__(self, work, args, port=None):
        self.port = port or loopback.free_port()
        full = [DICOM] + args + ([] if port else [str(self.port)])
        self.err_path = os.path.join(work, "server-%d.err" % self.port)
        with open(self.err_path, "wb") as err:
            self.process = SCRIPT.started_process(
                subprocess.Popen(full, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
        self.name = " ".join(args[:3])
        self.ready = check(loopback.wait_listening(self.port, self.process) is not None, "%s listens" % self.name)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def run(args, cwd):
    p = script_run.run(args, cwd, LIMIT)
    return (b"no end", None) if p is None else (p.stdout + p.stderr, p.returncode)


def closed_after(sock, start):
    """Seconds from `start` until the server closed `sock`; None past CLOSED_BY."""
    sock.settimeout(max(0.1, CLOSED_BY - (time.monotonic() - start)))
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except OSError:
        pass
    return time.monotonic() - start


def still_open(sock):
    sock.settimeout(0)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def good_client(server, kind):
    if kind == "echo":
        result = run(["echoscu", "-v", "127.0.0.1", str(server.port)], None)
        return result[1] == 0 and b"Received Echo Response (Success)" in result[0]
    result = run(["storescu", "-v", "127.0.0.1", str(server.port), SAMPLE], None)
    return result[1] == 0 and b"Received Store Response (Success)" in result[0]


def check_waiting_peers(server, kind):
    """The silent and the half-request peers against a server with -w:WAIT."""
    start = time.monotonic()
    silent = socket.create_connection(("127.0.0.1", server.port), timeout=LIMIT)
    half = socket.create_connection(("127.0.0.1", server.port), timeout=LIMIT)
    half.sendall(REQUEST[:len(REQUEST) // 2])
    served = good_client(server, kind)
    open_then = still_open(silent) and still_open(half)
    check(served, "%s serves %sscu while a silent and a half-request peer wait" % (server.name, kind))
    check(open_then or time.monotonic() - start >= WAIT,
          "%s: the waiting peers are still connected while %sscu is served" % (server.name, kind))
    for what, sock in (("silent peer", silent), ("half request", half)):
        after = closed_after(sock, start)
        check(after is not None and WAIT - 0.5 <= after <= CLOSED_BY,
              "%s closes the %s about %d s after it came" % (server.name, what, WAIT),
              "after %s s" % (None if after is None else "%.1f" % after))
        sock.close()
    time.sleep(0.2)  # the lines of the drops
    check(server.stderr().count(ASSOCIATION_LINE % WAIT) >= 2, "%s says the association time-out ran out" % server.name,
          server.stderr()[-400:])
    check(good_client(server, kind), "%s serves %sscu after the drops" % (server.name, kind))


def check_servers(work):
    for options, kind in ((["-se"], "echo"), (["-ss"], "store"), (["-sc"], "echo")):
        server = Server(work, ["-w:%d" % WAIT] + options)
        if server.ready:
            check_waiting_peers(server, kind)
        server.stop()
    remote = Server(work, ["-se"])
    if remote.ready:
        port = loopback.free_port()
        gateway = Server(work, ["-w:%d" % WAIT, "-fe", str(port), "127.0.0.1", str(remote.port)], port=port)
        if gateway.ready:
            check_waiting_peers(gateway, "echo")
        gateway.stop()
    remote.stop()


def check_cut_pdu(work):
    """An association whose P-DATA-TF stops half way: closed after the DIMSE time-out."""
    server = Server(work, ["-w:%d" % WAIT, "-sc"])
    if server.ready:
        peer = dul.Peer.connect(server.port)
        answer = peer.associate([(1, dul.VERIFICATION, [dul.IMPLICIT_LE])])
        check(isinstance(answer, dict), "-w -sc accepts the association", repr(answer))
        start = time.monotonic()
        pdu = dul.p_data(1, 3, dul.echo_request(1))
        peer.send(pdu[:len(pdu) // 2])
        after = closed_after(peer.sock, start)
        check(after is not None and WAIT - 0.5 <= after <= CLOSED_BY,
              "-w -sc closes an association whose P-DATA-TF stopped half way after %d s" % WAIT, repr(after))
        peer.close()
        time.sleep(0.2)
        check(DIMSE_LINE % WAIT in server.stderr(), "-w -sc says the DIMSE time-out ran out", server.stderr()[-300:])
    server.stop()


class SilentPeer(threading.Thread):
    """Accepts one connection; with `accept_association` answers the request, then keeps
    the connection open without a word until the caller goes."""

    def __init__(self, accept_association):
        super().__init__(daemon=True)
        self.listener, self.port = loopback.listen(2, LIMIT)
        self.accept_association = accept_association
        self.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            peer = dul.Peer(conn)
            if self.accept_association:
                got = peer.read_pdu()
                if got:
                    peer.send(dul.associate_ac(got[1], lambda cid, abstract, syntaxes: (0, dul.IMPLICIT_LE)))
            conn.settimeout(LIMIT)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def finish(self):
        self.join(LIMIT)
        self.listener.close()


def check_clients(work):
    for accept, line, what in ((False, ASSOCIATION_LINE % 1, "association"), (True, DIMSE_LINE % 1, "DIMSE")):
        for mode in ([], ["-f"]):
            peer = SilentPeer(accept)
            start = time.monotonic()
            result = run([DICOM, "-w:1"] + mode + ["127.0.0.1", str(peer.port)], work)
            took = time.monotonic() - start
            peer.finish()
            check(line in result[0] and took < LIMIT / 2,
                  "dicom -w:1 %s says the %s time-out ran out" % (" ".join(mode), what),
                  "%.1f s: %r" % (took, result[0][-300:]))
    # The connect: the listener's queue takes one connection, the next is held.
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    port = full.getsockname()[1]
    queued = []
    for _ in range(3):
        s = socket.socket()
        s.settimeout(1)
        try:
            s.connect(("127.0.0.1", port))
            queued.append(s)
        except OSError:
            s.close()
            break
    result = run([DICOM, "-w:1", "127.0.0.1", str(port)], work)
    check(CONNECT_LINE % 1 in result[0], "dicom -w:1 says the connect time-out ran out", result[0][-300:])
    for s in queued:
        s.close()
    full.close()
    # Without -w a failure prints what it always did: no time-out line.
    result = run([DICOM, "127.0.0.1", str(loopback.free_port())], work)
    check(b"time-out" not in result[0], "without -w a refused connect prints no time-out line", result[0][-300:])


def max_length_of(body):
    """The maximum length sub-item of an A-ASSOCIATE body."""
    at = 68
    while at + 4 <= len(body):
        kind, _, length = struct.unpack(">BBH", body[at:at + 4])
        if kind == 0x50:
            sub = at + 4
            while sub + 4 <= at + 4 + length:
                skind, _, slength = struct.unpack(">BBH", body[sub:sub + 4])
                if skind == 0x51:
                    return struct.unpack(">I", body[sub + 4:sub + 8])[0]
                sub += 4 + slength
        at += 4 + length
    return None


def check_server_pdu_length(work):
    for options, announced in (([], 16384), (["-u:8192"], 8192)):
        server = Server(work, options + ["-sc"])
        if server.ready:
            peer = dul.Peer.connect(server.port)
            peer.send(REQUEST)
            kind, body = peer.read_pdu()
            check(kind == dul.ASSOCIATE_AC and max_length_of(body) == announced,
                  "dicom %s -sc announces %d" % (" ".join(options), announced), repr(max_length_of(body)))
            if options:
                # The header of a longer PDU, and a fragment that would follow it.
                peer.send(struct.pack(">BBI", dul.P_DATA, 0, announced + 1) + struct.pack(">IBB", announced - 3, 1, 3))
                got = peer.read_pdu()
                check(got is not None and got[0] == dul.ABORT, "dicom -u:%d -sc aborts a longer PDU unread" % announced,
                      repr(got))
            else:
                peer.release()
            peer.close()
            check(good_client(server, "echo"), "dicom %s -sc serves echoscu afterwards" % " ".join(options))
        server.stop()


class RecordingStore(threading.Thread):
    """A storage peer announcing 65536 that records the length of every PDU of a C-STORE
    and answers success."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener, self.port = loopback.listen(2, LIMIT)
        self.announced, self.lengths = None, []
        self.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            peer = dul.Peer(conn)
            kind, body = peer.read_pdu()
            self.announced = max_length_of(body)
            answer = dul.associate_ac(body, lambda cid, abstract, syntaxes: (0, dul.IMPLICIT_LE))
            answer = answer.replace(dul.item(0x51, struct.pack(">I", 16384)), dul.item(0x51, struct.pack(">I", 65536)))
            peer.send(answer)
            command = None
            while True:
                got = peer.read_pdu()
                if got is None or got[0] != dul.P_DATA:
                    if got is not None and got[0] == dul.RELEASE_RQ:
                        peer.send(dul.RELEASE_RP_PDU)
                    return
                self.lengths.append(len(got[1]))
                length, cid, header = struct.unpack(">IBB", got[1][:6])
                if header & 1:
                    command = {e: v for _, e, v in dul.parse_elements(got[1][6:])}
                elif header & 2 and command:
                    peer.send(dul.p_data(cid, 3, dul.command_set([
                        (0x0002, command[0x0002]), (0x0100, dul.us(0x8001)), (0x0120, command[0x0110]),
                        (0x0800, dul.us(0x0101)), (0x0900, dul.us(0)), (0x1000, command[0x1000])])))

    def finish(self):
        self.join(LIMIT)
        self.listener.close()


def make_image(path, size):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ImplicitVRLittleEndian, generate_uid
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = dul.SC_STORAGE
    meta.MediaStorageSOPInstanceUID = uid = generate_uid()
    meta.TransferSyntaxUID = ImplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = dul.SC_STORAGE, uid
    ds.Rows = ds.Columns = size
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit, ds.PixelRepresentation, ds.SamplesPerPixel = 7, 0, 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelData = bytes(i % 251 for i in range(size * size))
    ds.is_little_endian, ds.is_implicit_VR = True, True
    ds.save_as(path, write_like_original=False)


def check_client_pdu_length(work):
    image = os.path.join(work, "large.dcm")
    make_image(image, 512)  # 256 KiB of pixels
    for options, announced, largest in (([], 16384, 4096 + 6), (["-u:65536"], 65536, 65536)):
        store = RecordingStore()
        result = run([DICOM] + options + ["-t", image, "127.0.0.1", str(store.port)], work)
        store.finish()
        data = store.lengths[1:]
        check(result == (b"", 1) and store.announced == announced and data and max(data) == largest,
              "dicom %s -t announces %d and sends PDUs of %d" % (" ".join(options), announced, largest),
              "%r, announced %r, PDUs %r" % (result, store.announced, sorted(set(data))))


def main():
    def body(work):
        threads = [threading.Thread(target=f, args=(work,)) for f in (check_servers, check_cut_pdu)]
        for t in threads:
            t.start()
        check_clients(work)
        check_server_pdu_length(work)
        check_client_pdu_length(work)
        for t in threads:
            t.join(LIMIT * 4)
    return SCRIPT.run(body, DICOM, ("echoscu", "storescu"))


if __name__ == "__main__":
    sys.exit(main())

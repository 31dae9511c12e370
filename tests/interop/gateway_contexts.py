#!/usr/bin/python3
"""The gateway (`dicom -fe LISTEN HOST PORT [TRACE]`) on associations that carry several
SOP classes: each request travels on its own class's context, all on loopback.

- DCMTK's storescu sends a CT, an MR and an RT Plan image on one association through the
  gateway to storescp, proposing every storage class (its default) and only the three
  (-R): storescp's debug log shows each request on a context of its own class, and the
  stored data sets are the files sent;
- a scripted peer and a recording remote, on the streamed path (-fe) and on the decoded
  paths (trace level 4, -ff): the remote is proposed every class of the peer once, in the
  peer's order; the command and every data fragment of a request reach it on the context
  of the request's class, a C-CANCEL on the context it came on; every response returns to
  the peer on the context of its request, also where the peer proposed CT twice;
- a class the remote refuses: a request for it is not forwarded ("Forwarding CSTORE-RQ 0")
  and both associations are released, after the other class went through.

Usage: gateway_contexts.py BIN_DIR"""
import os
import struct
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import example_programs  # noqa: E402
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60  # seconds for any one program or socket wait

CT = dul.CT_STORAGE
MR = dul.MR_STORAGE
RT_PLAN = "1.2.840.10008.5.1.4.1.1.481.5"
FIND = dul.STUDY_ROOT_FIND
# The three images storescu sends: (file name, SOP class, SOP instance).
IMAGES = [("ct.dcm", CT, "2.25.701"), ("mr.dcm", MR, "2.25.702"), ("rtplan.dcm", RT_PLAN, "2.25.703")]
# Data sets of the scripted stores span several fragments of at most 4096 bytes.
PIXELS = bytes(range(256)) * 40
SENT_FRAGMENT = 4000

SCRIPT = script_run.Script("gateway contexts")
check = SCRIPT.check


def started(args, work, out, err):
    return SCRIPT.started_process(subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=err))


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait(TIMEOUT)


def read_file(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class Gateway:
    """`dicom -fe` in front of `remote_port`, its output in files; None when it does not
    listen."""

    def __init__(self, work, remote_port, letter="e", trace=None):
        self.port = loopback.free_port()
        args = [DICOM, "-f" + letter, str(self.port), "127.0.0.1", str(remote_port)]
        if trace is not None:
            args.append(str(trace))
        self.out = os.path.join(tempfile.mkdtemp(dir=work), "out")
        self.err = self.out + ".err"
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = started(args, work, out, err)
        self.listening = loopback.wait_listening(self.port, self.process) is not None

    def stop(self):
        """Its standard error once it ended."""
        stop(self.process)
        return read_file(self.err)


def forwarding_lines(err):
    return [line for line in err.splitlines() if line.startswith("Forwarding ") and "-RQ " in line]


# ---------------------------------------------------------------------------------------
# storescu -> gateway -> storescp

def storescp_contexts(log):
    """From storescp's debug log of one association: {context ID: abstract syntax} of
    its answer, and (context ID, affected SOP class) of every C-STORE request, both as
    DCMTK names them."""
    accepted, stores = {}, []
    lines = log.splitlines()
    for k, line in enumerate(lines):
        words = line.split()
        if line.startswith("D:   Context ID:") and words[-1] == "(Accepted)":
            following = lines[k + 1].split(":", 2) if k + 1 < len(lines) else []
            if len(following) == 3 and following[1].strip() == "Abstract Syntax":
                accepted[int(words[3])] = following[2].strip().lstrip("=")
        elif line.startswith("D: Message Type") and line.endswith("C-STORE RQ"):
            fields = {}
            for detail in lines[k + 1:k + 8]:
                name, _, value = detail[3:].partition(":")
                fields[name.strip()] = value.strip()
            stores.append((int(fields.get("Presentation Context ID", "0")), fields.get("Affected SOP Class UID")))
    return accepted, stores


def data_set_values(path):
    """(tag, value) of every element of a file's data set, file meta information left out."""
    import pydicom
    ds = pydicom.dcmread(path)
    return [(element.tag, element.value) for element in ds]


def storescu_mixed_classes(work):
    import pydicom
    paths = {}
    for name, sop_class, instance in IMAGES:
        paths[instance] = example_programs.write_image(os.path.join(work, name), sop_class, instance)
    for options in ([], ["-R"]):
        label = "storescu %s" % (" ".join(options) or "(every storage class proposed)")
        folder = tempfile.mkdtemp(dir=work)
        scp_port = loopback.free_port()
        log_path = os.path.join(folder, "storescp.log")
        with open(log_path, "wb") as log:
            scp = started(["storescp", "-d", "-od", folder, str(scp_port)], work, log, subprocess.STDOUT)
        if not check(loopback.wait_listening(scp_port, scp) is not None, label + ": storescp listens"):
            stop(scp)
            continue
        gw = Gateway(work, scp_port)
        try:
            if not check(gw.listening, label + ": the gateway listens"):
                continue
            store = script_run.run(["storescu"] + options + ["127.0.0.1", str(gw.port)] +
                                   [os.path.join(work, name) for name, _, _ in IMAGES], work, TIMEOUT)
            check(store is not None and store.returncode == 0, label + ": storescu succeeds",
                  store and store.stderr.decode()[-600:])
        finally:
            err = gw.stop()
            stop(scp)
        check(forwarding_lines(err) == ["Forwarding CSTORE-RQ 1"] * 3, label + ": one forwarding line each", err)

        accepted, stores = storescp_contexts(read_file(log_path))
        check(len(stores) == 3 and all(accepted.get(cid) == sop_class for cid, sop_class in stores),
              label + ": each request on a context of its own class",
              "contexts %r\n  requests %r" % ({cid: accepted.get(cid) for cid, _ in stores}, stores))
        for name, sop_class, instance in IMAGES:
            stored = [f for f in os.listdir(folder) if f.endswith(instance)]
            if not check(len(stored) == 1, label + ": %s stored" % name, repr(os.listdir(folder))):
                continue
            path = os.path.join(folder, stored[0])
            meta = pydicom.dcmread(path).file_meta
            check(str(meta.MediaStorageSOPClassUID) == sop_class, label + ": %s stored as its class" % name,
                  str(meta.MediaStorageSOPClassUID))
            check(data_set_values(path) == data_set_values(paths[instance]),
                  label + ": the stored %s is the data set sent" % name)


# ---------------------------------------------------------------------------------------
# scripted peer -> gateway -> recording remote

def read_message(peer):
    """([context ID of each fragment], is command, bytes) of the next message, or the
    type of any other PDU (None at a close)."""
    data, ids = b"", []
    while True:
        got = peer.read_pdu()
        if got is None or got[0] != dul.P_DATA:
            return got and got[0]
        body, at = got[1], 0
        while at + 6 <= len(body):
            length, cid, header = struct.unpack(">IBB", body[at:at + 6])
            data += body[at + 6:at + 4 + length]
            ids.append(cid)
            at += 4 + length
            if header & 2:
                return ids, bool(header & 1), data


def elements(data):
    return {(group, number): value for group, number, value in dul.parse_elements(data)}


class RecordingRemote:
    """A remote node on a thread for one association: accepts every context with implicit
    VR little endian but those of `refused` classes, answers each request but a C-CANCEL
    with a success on the request's context, and records what comes."""

    def __init__(self, refused=()):
        self.listener, self.port = loopback.listen(1, TIMEOUT)
        self.refused = refused
        self.proposed = []   # (context ID, abstract syntax) in proposal order
        self.requests = []   # (command fragments' IDs, command, data fragments' IDs, data)
        self.end = None      # the PDU type that ended the association
        self.error = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            peer = dul.Peer(conn)
            try:
                self._exchange(peer)
            finally:
                peer.close()
        except (OSError, EOFError, struct.error, ValueError) as e:
            self.error = str(e)

    def _exchange(self, peer):
        kind, request = peer.read_pdu()
        self.proposed = [(cid, abstract) for cid, abstract, _ in dul.parse_associate(request)["contexts"]]
        peer.send(dul.associate_ac(request, lambda cid, abstract, syntaxes:
                                   (3 if abstract in self.refused else 0, dul.IMPLICIT_LE)))
        while True:
            got = read_message(peer)
            if not isinstance(got, tuple):
                self.end = got
                if got == dul.RELEASE_RQ:
                    peer.send(dul.RELEASE_RP_PDU)
                return
            ids, _, command = got
            fields = elements(command)
            data_ids, data = [], None
            if fields.get((0, 0x800)) != dul.us(0x0101):
                data_ids, _, data = read_message(peer)
            self.requests.append((ids, fields, data_ids, data))
            field = struct.unpack("<H", fields[(0, 0x100)])[0]
            if field == 0x0FFF:
                continue
            peer.send(dul.p_data(ids[-1], 3, dul.command_set([
                (0x0002, fields[(0, 2)]), (0x0100, dul.us(field | 0x8000)), (0x0120, fields[(0, 0x110)]),
                (0x0800, dul.us(0x0101)), (0x0900, dul.us(0))])))

    def finish(self):
        self.thread.join(TIMEOUT)
        self.listener.close()
        return self


def store_data_set(sop_class, instance):
    return b"".join([dul.element(0x0008, 0x0016, dul.uid_bytes(sop_class)),
                     dul.element(0x0008, 0x0018, dul.uid_bytes(instance)),
                     dul.element(0x0010, 0x0010, b"MIXED^CLASSES "), dul.element(0x0010, 0x0020, b"PID123"),
                     dul.element(0x7FE0, 0x0010, PIXELS)])


FIND_IDENTIFIER = b"".join([dul.element(0x0008, 0x0052, b"STUDY "), dul.element(0x0010, 0x0010, b"FIND^ME "),
                            dul.element(0x0010, 0x0020, b"PID123")])


def find_request(message_id):
    return dul.command_set([(0x0002, dul.uid_bytes(FIND)), (0x0100, dul.us(0x0020)), (0x0110, dul.us(message_id)),
                            (0x0700, dul.us(0)), (0x0800, dul.us(0x0102))])


def cancel_request(message_id):
    return dul.command_set([(0x0100, dul.us(0x0FFF)), (0x0120, dul.us(message_id)), (0x0800, dul.us(0x0101))])


def send_request(peer, cid, command, data):
    """A command, then its data set in several PDUs of one fragment each."""
    peer.send(dul.p_data(cid, 3, command))
    if data is None:
        return
    for at in range(0, len(data), SENT_FRAGMENT):
        peer.send(dul.p_data(cid, 2 if at + SENT_FRAGMENT >= len(data) else 0, data[at:at + SENT_FRAGMENT]))


# The peer's contexts, CT twice; its requests: (context, abstract syntax routed on,
# command, data set or None, a response expected).
PEER_CONTEXTS = [(1, CT), (3, MR), (5, CT), (7, RT_PLAN), (9, FIND)]
PEER_REQUESTS = [
    (1, CT, dul.store_request(1, CT, "2.25.801"), store_data_set(CT, "2.25.801"), True),
    (3, MR, dul.store_request(2, MR, "2.25.802"), store_data_set(MR, "2.25.802"), True),
    (5, CT, dul.store_request(3, CT, "2.25.803"), store_data_set(CT, "2.25.803"), True),
    (7, RT_PLAN, dul.store_request(4, RT_PLAN, "2.25.804"), store_data_set(RT_PLAN, "2.25.804"), True),
    (9, FIND, find_request(5), FIND_IDENTIFIER, True),
    (9, FIND, cancel_request(5), None, False),
]


def scripted_mixed_classes(work):
    for letter, trace, path in (("e", None, "streamed"), ("e", 4, "decoded at trace 4"), ("f", None, "decoded by -ff")):
        label = "-f%s %s" % (letter, path)
        remote = RecordingRemote()
        gw = Gateway(work, remote.port, letter, trace)
        replies = []
        try:
            if not check(gw.listening, label + ": the gateway listens"):
                continue
            peer = dul.Peer.connect(gw.port)
            try:
                answer = peer.associate([(cid, abstract, [dul.IMPLICIT_LE]) for cid, abstract in PEER_CONTEXTS])
                check(isinstance(answer, dict), label + ": the gateway accepts", repr(answer))
                for cid, _, command, data, answered in PEER_REQUESTS:
                    send_request(peer, cid, command, data)
                    if answered:
                        replies.append(read_message(peer))
                released = peer.release()
                check(released is not None and released[0] == dul.RELEASE_RP, label + ": our release answered")
            finally:
                peer.close()
        except (OSError, EOFError, struct.error, TypeError, ValueError) as e:
            check(False, label + ": the exchange", repr(e))
        finally:
            remote.finish()
            err = gw.stop()
        check(remote.error is None and remote.end == dul.RELEASE_RQ, label + ": the remote's exchange",
              repr((remote.error, remote.end)))
        check([abstract for _, abstract in remote.proposed] == [CT, MR, RT_PLAN, FIND],
              label + ": every class of the peer proposed once, in its order", repr(remote.proposed))
        remote_ids = {abstract: cid for cid, abstract in remote.proposed}

        expected = [(remote_ids.get(routed), command, data) for _, routed, command, data, _ in PEER_REQUESTS]
        got = [(ids, fields, data_ids, data) for ids, fields, data_ids, data in remote.requests]
        check(len(got) == len(expected), label + ": every request reaches the remote", repr(len(got)))
        for k, ((cid, command, data), (ids, fields, data_ids, received)) in enumerate(zip(expected, got)):
            what = "%s: request %d" % (label, k + 1)
            check(set(ids) == {cid} and (data is None or set(data_ids) == {cid}),
                  what + ": command and data set on the remote's context of its class",
                  "%r %r, expected %r" % (ids, data_ids, cid))
            sent = elements(command)
            check(all(fields.get(tag) == value for tag, value in sent.items() if tag != (0, 0)),
                  what + ": the command as sent", repr(fields))
            check(received == data or (data is not None and received is not None and
                                       elements(received) == elements(data)), what + ": the data set as sent")

        asked = [(cid, command) for cid, _, command, _, answered in PEER_REQUESTS if answered]
        check(len(replies) == len(asked), label + ": every response returns", repr(replies))
        for (cid, command), reply in zip(asked, replies):
            fields = elements(reply[2]) if isinstance(reply, tuple) else {}
            sent = elements(command)
            check(isinstance(reply, tuple) and set(reply[0]) == {cid} and
                  fields.get((0, 0x120)) == sent[(0, 0x110)],
                  label + ": response to message %r on the peer's context %d" % (sent[(0, 0x110)], cid),
                  repr(reply[0] if isinstance(reply, tuple) else reply))
        check(forwarding_lines(err) == ["Forwarding CSTORE-RQ 1"] * 4 + ["Forwarding CFIND-RQ 1",
                                                                         "Forwarding CCANCEL-RQ 1"],
              label + ": the forwarding lines", err[-600:])


def refused_class(work):
    """The remote accepts CT and refuses MR: CT goes through, the MR request ends both
    associations, as a request without an accepted context does."""
    for trace in (None, 4):
        label = "refused class, trace %s" % (trace or 0)
        remote = RecordingRemote(refused=(MR,))
        gw = Gateway(work, remote.port, trace=trace)
        reply = ending = None
        try:
            if not check(gw.listening, label + ": the gateway listens"):
                continue
            peer = dul.Peer.connect(gw.port)
            try:
                peer.associate([(1, CT, [dul.IMPLICIT_LE]), (3, MR, [dul.IMPLICIT_LE])])
                send_request(peer, 1, dul.store_request(1, CT, "2.25.901"), store_data_set(CT, "2.25.901"))
                reply = read_message(peer)
                # In one PDU: data the gateway never reads would make its close a reset.
                send_request(peer, 3, dul.store_request(2, MR, "2.25.902"), dul.small_data_set(MR, "2.25.902"))
                ending = read_message(peer)
                if ending == dul.RELEASE_RQ:
                    peer.send(dul.RELEASE_RP_PDU)
            finally:
                peer.close()
        except (OSError, EOFError, struct.error, TypeError, ValueError) as e:
            check(False, label + ": the exchange", repr(e))
        finally:
            remote.finish()
            err = gw.stop()
        check(isinstance(reply, tuple) and set(reply[0]) == {1}, label + ": the CT request answered", repr(reply))
        check(ending == dul.RELEASE_RQ, label + ": the MR request gets a release, no response", repr(ending))
        stored = [fields.get((0, 0x1000)) for _, fields, _, _ in remote.requests]
        check(stored == [dul.uid_bytes("2.25.901")] and remote.end == dul.RELEASE_RQ,
              label + ": the remote gets the CT request only, then a release", repr((stored, remote.end)))
        check(forwarding_lines(err) == ["Forwarding CSTORE-RQ 1", "Forwarding CSTORE-RQ 0"],
              label + ": the forwarding lines", err[-600:])


def body(work):
    storescu_mixed_classes(work)
    scripted_mixed_classes(work)
    refused_class(work)


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, tools=("storescp", "storescu")))

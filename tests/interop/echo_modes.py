#!/usr/bin/python3
"""The echo modes over loopback:

- the client against DCMTK's storescp (default, given and 16-character titles, with and
  without the two extra texts), against `storescp --refuse`, against `dicom -se`, and
  against a port nobody listens on: exit code, the request and answer dumps, the element
  lines and the progress lines;
- the client's command set on the wire (a scripted peer), and a peer that releases
  instead of answering, also after a send that failed ("Sending CEcho-RQ 0");
- the server answering echoscu in one-shot and repeat form, and a scripted requestor
  checking the answer's elements: Message ID Being Responded To, status, command field
  (also one that arrived empty or longer), the class kept, private elements dropped; a
  requestor that stays silent after the answer is released by the server.

Usage: echo_modes.py BIN_DIR"""
import os
import re
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402
from scripted_dul import element, us  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 30  # seconds for any one program or socket wait
# The server waits this long for a silent requestor's release before releasing itself.
SERVER_RELEASE_WAIT = 10

VERIFICATION_UID = dul.uid_bytes(dul.VERIFICATION)
RELEASE_RQ = dul.RELEASE_RQ_PDU
RELEASE_RP = dul.RELEASE_RP_PDU

SCRIPT = script_run.Script("echo modes")
check = SCRIPT.check


def run_dicom(args, cwd):
    return script_run.outputs([DICOM] + args, cwd, TIMEOUT)


def start(args, cwd):
    server = loopback.Server(args, cwd=cwd)
    SCRIPT.started_process(server.process)
    return server


def drain(peer):
    """Reads until the other side closes (or stays silent for the time-out)."""
    try:
        while peer.read_pdu() is not None:
            pass
    except (socket.timeout, ConnectionResetError):
        pass


# ---------------------------------------------------------------------------------------
# What the client prints.

def quoted_title(text):
    return b'"' + text.ljust(16) + b'"'


def dump_head(header, calling, called):
    return (header + b"\tCalling Application Title : " + quoted_title(calling) + b"\n"
            b"\tCalled Application Title : " + quoted_title(called) + b"\n"
            b'\tApplication Context : "1.2.840.10008.3.1.1.1"\n')


def request_dump(calling=b"none", called=b"none"):
    return (dump_head(b"A-ASSOCIATE-RQ Packet Dump\n\n", calling, called) +
            b"\tNumber of Proposed Presentation Contexts: 1\n"
            b'\tPresentation Context 0 "1.2.840.10008.1.1"\n'
            b'\t\tTransfer Syntax: "1.2.840.10008.1.2"\n')


def answer_dump(calling=b"none", called=b"none", context_id=1):
    # A fresh process draws context ID 1 first.
    return (dump_head(b"A-ASSOCIATE-AC Packet Dump\n\n", calling, called) +
            b"\tNumber of Accepted Presentation Contexts: 1\n"
            b"\t[0] Presentation Context ID=%d\n"
            b'\t\tTransfer Syntax: "1.2.840.10008.1.2"\n' % context_id)


PROGRESS = b"Sending CEcho-RQ 1\nWaiting for CEcho-RSP\n"
ELEMENT_LINE = re.compile(rb"\(([0-9a-f]{4}), ([0-9a-f]{4}), (\d+), (?:Type Unknown|.., [^)]*)\) (.*)\n")
OBJECT_LINE = re.compile(rb"Object: \(([0-9a-f]{4}), ([0-9a-f]{4})\), (\d+) Length\n[0-9a-f]{8}   ")


def tag_and_length(m):
    return int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))


def response_lines(out, err, dumps, label):
    """{(group, element): value text} of the element lines after the dumps, once the
    output proved to be the dumps, element lines, and one progress line per element."""
    if not check(out.startswith(dumps), label + ": dumps", repr(out[:len(dumps) + 40])):
        return {}
    lines = list(ELEMENT_LINE.finditer(out, len(dumps)))
    if not check(b"".join(m.group(0) for m in lines) == out[len(dumps):], label + ": element lines after the dumps",
                 repr(out[len(dumps):])):
        return {}
    objects = list(OBJECT_LINE.finditer(err, len(PROGRESS)))
    check(err.startswith(PROGRESS) and b"".join(m.group(0) for m in objects) == err[len(PROGRESS):],
          label + ": progress lines", repr(err))
    check([tag_and_length(m) for m in objects] == [tag_and_length(m) for m in lines],
          label + ": one Object line per element line, in order", repr(err))
    return {tag_and_length(m)[:2]: m.group(4) for m in lines}


def check_echo_client(got, dumps, label):
    """A whole echo: exit code 1 and the response to Message ID 1 printed."""
    if not check(got is not None, label + ": ends"):
        return
    out, err, code = got
    check(code == 1, label + ": exit code 1", "got %d, stderr %r" % (code, err))
    values = response_lines(out, err, dumps, label)
    check(values.get((0, 0x100)) == b"32816 ", label + ": command field 0x8030", repr(values))
    check(values.get((0, 0x120)) == b"1 ", label + ": responds to Message ID 1", repr(values))
    check(values.get((0, 0x900)) == b"0 ", label + ": status 0", repr(values))
    check(values.get((0, 2), b"").startswith(b'"1.2.840.10008.1.1'), label + ": affected SOP class", repr(values))


# ---------------------------------------------------------------------------------------
# The client.

def client_against_storescp(work):
    port = loopback.free_port()
    scp = loopback.storescp(port)
    SCRIPT.started_process(scp.process)
    try:
        if not check(loopback.wait_listening(port, scp.process), "storescp listens"):
            return
        for options, calling, called in [([], b"none", b"none"), (["-l:ME", "-r:STORESCP"], b"ME", b"STORESCP"),
                                         (["-lxSIXTEEN_CHARS_AE", "-r:YOU"], b"SIXTEEN_CHARS_AE", b"YOU")]:
            for extras in ([], ["first text", "second"]):
                check_echo_client(run_dicom(options + ["127.0.0.1", str(port)] + extras, work),
                                  request_dump(calling, called) + answer_dump(calling, called),
                                  "client vs storescp %s, %d extra texts" % (options, len(extras)))
    finally:
        scp.stop()


def client_refused(work):
    port = loopback.free_port()
    scp = loopback.storescp(port, "--refuse")
    SCRIPT.started_process(scp.process)
    try:
        if not check(loopback.wait_listening(port, scp.process), "storescp --refuse listens"):
            return
        got = run_dicom(["-r:ARCHIVE", "127.0.0.1", str(port)], work)
    finally:
        scp.stop()
    # storescp refuses permanently, as the service user, without a reason.
    check(got == (request_dump(called=b"ARCHIVE"), b"AAssociateRJ: 1, 1, 1\n", 0),
          "client refused by storescp: request dump, reject line, exit 0", repr(got))


def client_without_peer(work):
    got = run_dicom(["127.0.0.1", str(loopback.free_port())], work)
    # No reject arrived: the line shows what the engine held.
    check(got is not None and got[0] == request_dump() and got[1].startswith(b"AAssociateRJ: ") and got[2] == 0,
          "client without a peer: request dump, reject line, exit 0", repr(got))


def client_against_server(work):
    port = loopback.free_port()
    server = start([DICOM, "-se", "-1", str(port)], work)
    try:
        if not check(loopback.wait_listening(port, server.process), "dicom -se -1 listens"):
            return
        check_echo_client(run_dicom(["-l:CLIENT", "-r:SERVER", "127.0.0.1", str(port), "abc"], work),
                          request_dump(b"CLIENT", b"SERVER") + answer_dump(b"CLIENT", b"SERVER"),
                          "client vs dicom -se")
        served = server.wait(TIMEOUT)
    finally:
        server.stop()
    check(served is not None and served[2] == 1, "dicom -se -1 after serving the client: exit code 1", repr(served))


class ScriptedSCP:
    """Accepts the client's association on its one context and hands back the connection."""

    def __init__(self):
        self.listener, self.port = loopback.listen(timeout=TIMEOUT)

    def accept(self, transfer_syntax=dul.IMPLICIT_LE):
        """(peer, parsed request)."""
        conn, _ = self.listener.accept()
        peer = dul.Peer(conn)
        got = peer.read_pdu()
        if got is None or got[0] != dul.ASSOCIATE_RQ:
            raise EOFError("no A-ASSOCIATE-RQ: %r" % (got,))
        peer.send(dul.associate_ac(got[1], lambda cid, abstract, syntaxes: (0, transfer_syntax)))
        return peer, dul.parse_associate(got[1])

    def close(self):
        self.listener.close()


def client_command_on_the_wire(work):
    """The command set the client sends, element by element, with and without extras: odd
    texts get their pad on the wire, and only the command group has its length written."""
    command = [(0, 2, VERIFICATION_UID), (0, 0x100, us(0x0030)), (0, 0x110, us(1)), (0, 0x800, us(0x0101))]
    length = (0, 0, struct.pack("<I", sum(8 + len(v) for _, _, v in command)))
    answer = dul.command_set([(2, VERIFICATION_UID), (0x100, us(0x8030)), (0x120, us(1)), (0x800, us(0x0101)),
                              (0x900, us(0))])
    cases = [
        ([], []),
        (["hello", "ab"], [(0x9999, 0x0300, b"hello\0"), (0x9999, 0x0400, b"ab")]),
        (["", "only the second"], [(0x9999, 0x0400, b"only the second\0")]),
    ]
    for extras, private in cases:
        label = "client's command with extras %r" % extras
        scp = ScriptedSCP()
        client = start([DICOM, "-l:WIRE", "127.0.0.1", str(scp.port)] + extras, work)
        try:
            peer, request = scp.accept()
            message = peer.read_message()
            peer.send(dul.p_data(request["contexts"][0][0], 3, answer))
            after = peer.read_pdu()
            peer.send(RELEASE_RP)
            peer.close()
        except (OSError, EOFError) as e:
            check(False, label + ": exchange", str(e))
            client.stop()
            continue
        finally:
            scp.close()
        ended = client.wait(TIMEOUT) or client.stop()
        check(request["calling"] == b"WIRE".ljust(16) and request["called"] == b"none".ljust(16),
              label + ": titles in the request", repr(request))
        check(message is not None and message[:2] == (request["contexts"][0][0], True),
              label + ": a command on the proposed context", repr(message))
        got = dul.parse_elements(message[2]) if message else None
        check(got == [length] + command + private, label + ": elements on the wire", repr(got))
        check(after is not None and after[0] == dul.RELEASE_RQ, label + ": A-RELEASE-RQ after the response")
        check(ended[2] == 1 and ended[0].startswith(request_dump(calling=b"WIRE")), label + ": exit code 1",
              repr(ended))


def client_released(work, send_fails):
    """A peer that releases instead of answering; with `send_fails` it accepted the context
    with a transfer syntax the client cannot write, so that the command is never sent."""
    label = "client released %s" % ("after a failed send" if send_fails else "without answer")
    scp = ScriptedSCP()
    client = start([DICOM, "127.0.0.1", str(scp.port)], work)
    answered = again = None
    try:
        peer, _ = scp.accept("1.2.3.4.5" if send_fails else dul.IMPLICIT_LE)
        if not send_fails:
            peer.read_message()
        peer.send(RELEASE_RQ)
        answered = peer.read_pdu()
        # Nothing more comes after the answer: the client waits for our close.
        peer.sock.settimeout(1)
        try:
            again = peer.read_pdu()
        except socket.timeout:
            again = "silent"
        peer.close()
    except (OSError, EOFError) as e:
        check(False, label + ": exchange", str(e))
    finally:
        scp.close()
    ended = client.wait(TIMEOUT) or client.stop()
    kinds = (answered and answered[0], again)
    check(kinds == (dul.RELEASE_RP, "silent"), label + ": the peer's release answered, then nothing more",
          repr(kinds))
    progress = PROGRESS.replace(b"RQ 1", b"RQ 0") if send_fails else PROGRESS
    check(ended[2] == 0 and ended[1] == progress, label + ": exit 0 after the waiting line", repr(ended))


# ---------------------------------------------------------------------------------------
# The server.

def echoscu(port):
    return script_run.run(["echoscu", "127.0.0.1", str(port)], None, TIMEOUT)


def server_answers_echoscu(work):
    port = loopback.free_port()
    server = start([DICOM, "-se", "-1", str(port)], work)
    try:
        if not check(loopback.wait_listening(port, server.process), "dicom -se -1 listens"):
            return
        echo = echoscu(port)
        served = server.wait(TIMEOUT)
    finally:
        server.stop()
    check(echo is not None and echo.returncode == 0, "echoscu against dicom -se -1: exit 0",
          repr(echo and echo.stderr))
    check(served is not None and served[2] == 1, "dicom -se -1: exit code 1", repr(served))
    if served:
        printed = [m.group(1, 2) for m in re.finditer(rb"Object: \((....), (....)\), \d+ Length\n", served[1])]
        check((b"0000", b"0100") in printed and (b"0000", b"0110") in printed,
              "dicom -se -1 prints the request's elements", repr(served[1]))


def server_repeats(work):
    port = loopback.free_port()
    server = start([DICOM, "-se", str(port)], work)
    try:
        inode = loopback.wait_listening(port, server.process)
        if check(inode, "dicom -se listens"):
            for run in range(1, 4):
                echo = echoscu(port)
                check(echo is not None and echo.returncode == 0, "echoscu run %d against dicom -se: exit 0" % run,
                      repr(echo and echo.stderr))
            # One listener serves them all, so that no caller meets a port being reopened.
            check(loopback.listeners(port) == {inode}, "dicom -se keeps its one listener after three runs",
                  repr(loopback.listeners(port)))
        check(server.process.poll() is None, "dicom -se still serving after three runs")
    finally:
        server.stop()


def scripted_echo(work, command, release=True):
    """Sends one command to `dicom -se -1`: (answer elements, PDU types that followed the
    answer, server outcome)."""
    port = loopback.free_port()
    server = start([DICOM, "-se", "-1", str(port)], work)
    try:
        if not loopback.wait_listening(port, server.process):
            return None, None, server.stop()
        peer = dul.Peer.connect(port)
        answer = peer.associate([(5, dul.VERIFICATION, [dul.EXPLICIT_LE, dul.IMPLICIT_LE])])
        if not isinstance(answer, dict) or answer["contexts"] != [(5, 0, dul.IMPLICIT_LE)]:
            return None, None, server.stop()
        peer.send(dul.p_data(5, 3, command))
        message = peer.read_message()
        if message is None or len(message) != 3:
            return None, None, server.stop()
        followed = []
        if release:
            # Our release answered, the server sends nothing more (None: its close once
            # we have closed; we close on the answer).
            peer.send(RELEASE_RQ)
            followed.append(peer.read_pdu()[0])
        else:
            # A requestor that stays silent is released by the server.
            peer.sock.settimeout(SERVER_RELEASE_WAIT + TIMEOUT)
            followed.append(peer.read_pdu()[0])
            peer.send(RELEASE_RP)
            drain(peer)
        peer.close()
        return dul.parse_elements(message[2]), followed, server.wait(TIMEOUT) or server.stop()
    except (OSError, EOFError, TypeError) as e:
        check(False, "scripted echo exchange", str(e))
        return None, None, server.stop()
    finally:
        server.stop()


def server_answer_contents(work):
    sop = (0x0002, VERIFICATION_UID)
    store_class = dul.uid_bytes(dul.SC_STORAGE)
    status = (0, 0x900, us(0))
    cases = [
        ("C-ECHO-RQ with Message ID 7 and a private element",
         dul.command_set([sop, (0x100, us(0x30)), (0x110, us(7)), (0x800, us(0x0101))]) +
         element(0x9999, 0x0300, b"TEXT"),
         [(0, 2, VERIFICATION_UID), (0, 0x100, us(0x8030)), (0, 0x120, us(7)), (0, 0x800, us(0x0101)), status]),
        # Answered as a C-ECHO whatever it asks.
        ("C-STORE-RQ", dul.store_request(0x1234, dul.SC_STORAGE),
         [(0, 2, store_class), (0, 0x100, us(0x8030)), (0, 0x120, us(0x1234)), (0, 0x800, us(0x0102)), status]),
        # An empty command field gets its two bytes first.
        ("empty command field", dul.command_set([sop, (0x100, b""), (0x110, us(9))]),
         [(0, 2, VERIFICATION_UID), (0, 0x100, us(0x8030)), (0, 0x120, us(9)), status]),
        # A longer one keeps its length; only the first two bytes change.
        ("four-byte command field", dul.command_set([sop, (0x100, b"\x30\0\xaa\xbb")]),
         [(0, 2, VERIFICATION_UID), (0, 0x100, b"\x30\x80\xaa\xbb"), status]),
    ]
    for what, command, expected in cases:
        label = "dicom -se answer to %s" % what
        got, followed, served = scripted_echo(work, command)
        if not check(got, label + ": exchange", repr(served)):
            continue
        group_length = struct.pack("<I", sum(8 + len(v) for _, _, v in got[1:]))
        check(got[0] == (0, 0, group_length), label + ": group length", repr(got))
        check(got[1:] == expected, label, "got %r\n  expected %r" % (got[1:], expected))
        check(followed == [dul.RELEASE_RP], label + ": our release answered", repr(followed))
        check(served[2] == 1, label + ": exit code 1", repr(served))

    got, followed, served = scripted_echo(work, cases[0][1], release=False)
    check(got and followed == [dul.RELEASE_RQ] and served[2] == 1, "dicom -se releases a requestor that stays silent",
          repr((followed, served)))


def body(work):
    for test in (client_against_storescp, client_refused, client_without_peer, client_against_server,
                 client_command_on_the_wire, server_answers_echoscu, server_repeats, server_answer_contents):
        test(work)
    client_released(work, send_fails=False)
    client_released(work, send_fails=True)


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, tools=("storescp", "echoscu")))

"""A scripted DICOM upper-layer peer for the interop tests: builds and reads the PDUs
byte by byte, so that a test can send exactly what it wants (a chosen status, a refused
context, garbage in the middle of an association) and see exactly what came back.

Only what the tests need: A-ASSOCIATE-RQ/-AC/-RJ, P-DATA-TF, release and abort, and
command sets and small data sets in implicit VR little endian. Every socket read is
bounded by the socket's time-out."""
import socket
import struct

IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
APPLICATION_CONTEXT = "1.2.840.10008.3.1.1.1"
VERIFICATION = "1.2.840.10008.1.1"
CT_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
MR_STORAGE = "1.2.840.10008.5.1.4.1.1.4"
SC_STORAGE = "1.2.840.10008.5.1.4.1.1.7"
STUDY_ROOT_FIND = "1.2.840.10008.5.1.4.1.2.2.1"

ASSOCIATE_RQ, ASSOCIATE_AC, ASSOCIATE_RJ, P_DATA, RELEASE_RQ, RELEASE_RP, ABORT = range(1, 8)
PDU_NAMES = {ASSOCIATE_RQ: "A-ASSOCIATE-RQ", ASSOCIATE_AC: "A-ASSOCIATE-AC", ASSOCIATE_RJ: "A-ASSOCIATE-RJ",
             P_DATA: "P-DATA-TF", RELEASE_RQ: "A-RELEASE-RQ", RELEASE_RP: "A-RELEASE-RP", ABORT: "A-ABORT"}

# A-ABORT sources and the provider's reasons.
ABORT_USER, ABORT_PROVIDER = 0, 2
UNRECOGNIZED_PDU, UNEXPECTED_PDU, INVALID_PARAMETER_VALUE = 1, 2, 6
# A-ASSOCIATE-RJ: permanent, from the ACSE provider, protocol version not supported.
REJECT_PERMANENT, REJECT_ACSE_PROVIDER, REJECT_PROTOCOL_VERSION = 1, 2, 2

TIMEOUT = 20


def uid_bytes(text):
    b = text.encode()
    return b + b"\0" if len(b) % 2 else b


def us(value):
    return struct.pack("<H", value)


def item(item_type, payload):
    return struct.pack(">BBH", item_type, 0, len(payload)) + payload


def pdu(pdu_type, payload):
    return struct.pack(">BBI", pdu_type, 0, len(payload)) + payload


# The release PDUs, which carry nothing but 4 reserved bytes.
RELEASE_RQ_PDU = pdu(RELEASE_RQ, bytes(4))
RELEASE_RP_PDU = pdu(RELEASE_RP, bytes(4))


def title(text):
    return text.encode().ljust(16)[:16]


def associate_rq(contexts, called="ANY-SCP", calling="SCRIPT", max_length=16384, version=1):
    """contexts: [(id, abstract syntax, [transfer syntaxes])]; version: the protocol
    version field, whose bit 0 a peer must support."""
    body = struct.pack(">HH", version, 0) + title(called) + title(calling) + bytes(32)
    body += item(0x10, APPLICATION_CONTEXT.encode())
    for cid, abstract, syntaxes in contexts:
        sub = item(0x30, abstract.encode()) + b"".join(item(0x40, ts.encode()) for ts in syntaxes)
        body += item(0x20, struct.pack(">BBBB", cid, 0, 0, 0) + sub)
    user = item(0x51, struct.pack(">I", max_length)) + item(0x52, b"1.2.3.4")
    body += item(0x50, user)
    return pdu(ASSOCIATE_RQ, body)


def parse_associate(body):
    """The titles and contexts of an A-ASSOCIATE-RQ or -AC body. A context is
    (id, abstract syntax, [transfer syntaxes]) in a request and (id, result, transfer
    syntax) in an answer."""
    out = {"called": body[4:20], "calling": body[20:36], "contexts": []}
    at = 68
    while at + 4 <= len(body):
        kind, _, length = struct.unpack(">BBH", body[at:at + 4])
        value = body[at + 4:at + 4 + length]
        at += 4 + length
        if kind == 0x20:
            syntaxes, abstract, sub = [], "", 4
            while sub + 4 <= len(value):
                skind, _, slen = struct.unpack(">BBH", value[sub:sub + 4])
                text = value[sub + 4:sub + 4 + slen].decode().rstrip("\0 ")
                sub += 4 + slen
                if skind == 0x30:
                    abstract = text
                elif skind == 0x40:
                    syntaxes.append(text)
            out["contexts"].append((value[0], abstract, syntaxes))
        elif kind == 0x21:
            ts = ""
            if len(value) >= 8:
                ts = value[8:8 + struct.unpack(">H", value[6:8])[0]].decode().rstrip("\0 ")
            out["contexts"].append((value[0], value[2], ts))
    return out


def pdvs(body):
    """The (context id, message control header, data) of each PDV of a P-DATA-TF body."""
    at = 0
    while at + 6 <= len(body):
        length, cid, header = struct.unpack(">IBB", body[at:at + 6])
        yield cid, header, body[at + 6:at + 4 + length]
        at += 4 + length


def associate_ac(request_body, answer):
    """An A-ASSOCIATE-AC for a request body; answer(id, abstract, syntaxes) gives
    (result, transfer syntax) for each proposed context."""
    rq = parse_associate(request_body)
    body = struct.pack(">HH", 1, 0) + rq["called"] + rq["calling"] + bytes(32)
    body += item(0x10, APPLICATION_CONTEXT.encode())
    for cid, abstract, syntaxes in rq["contexts"]:
        result, ts = answer(cid, abstract, syntaxes)
        body += item(0x21, struct.pack(">BBBB", cid, 0, result, 0) + item(0x40, ts.encode()))
    body += item(0x50, item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.3.4"))
    return pdu(ASSOCIATE_AC, body)


def associate_rj(result, source, reason):
    return pdu(ASSOCIATE_RJ, bytes([0, result, source, reason]))


def abort(source=ABORT_USER, reason=0):
    return pdu(ABORT, bytes([0, 0, source, reason]))


def describe(got):
    """A received PDU in words: its type, and the fields of a reject or an abort."""
    if got is None:
        return "close"
    kind, body = got
    name = PDU_NAMES.get(kind, "PDU type 0x%02x" % kind)
    if kind == ABORT and len(body) >= 4:
        return "%s source %d reason %d" % (name, body[2], body[3])
    if kind == ASSOCIATE_RJ and len(body) >= 4:
        return "%s result %d source %d reason %d" % (name, body[1], body[2], body[3])
    if kind == ASSOCIATE_AC:
        results = [c[1] for c in parse_associate(body)["contexts"]]
        return "%s context results %s" % (name, results)
    return "%s (%d bytes)" % (name, len(body))


def p_data(cid, header, data):
    return pdu(P_DATA, struct.pack(">IBB", len(data) + 2, cid, header) + data)


def element(group, number, value):
    return struct.pack("<HHI", group, number, len(value)) + value


def command_set(elements):
    """elements: [(element number, value bytes)] of group 0000, in any order."""
    body = b"".join(element(0, e, v) for e, v in sorted(elements))
    return element(0, 0, struct.pack("<I", len(body))) + body


def parse_elements(data):
    """Top-level (group, element, value) of an implicit VR little endian stream with
    defined lengths."""
    out, at = [], 0
    while at + 8 <= len(data):
        group, number, length = struct.unpack("<HHI", data[at:at + 8])
        out.append((group, number, data[at + 8:at + 8 + length]))
        at += 8 + length
    return out


def store_request(message_id, sop_class, sop_instance="1.2.3.4.5", extra=()):
    return command_set([(0x0002, uid_bytes(sop_class)), (0x0100, us(0x0001)), (0x0110, us(message_id)),
                        (0x0700, us(0)), (0x0800, us(0x0102)), (0x1000, uid_bytes(sop_instance))] + list(extra))


def echo_request(message_id):
    return command_set([(0x0002, uid_bytes(VERIFICATION)), (0x0100, us(0x0030)), (0x0110, us(message_id)),
                        (0x0800, us(0x0101))])


def response(request, status=0x0000):
    """The final response to a request command set (its bytes): the command field with
    bit 15 set, the request's message ID and SOP class (and instance, for a C-STORE),
    no data set."""
    fields = {number: value for group, number, value in parse_elements(request) if group == 0}
    command = struct.unpack("<H", fields[0x0100])[0] | 0x8000
    elements = [(0x0002, fields[0x0002]), (0x0100, us(command)), (0x0120, fields[0x0110]),
                (0x0800, us(0x0101)), (0x0900, us(status))]
    if 0x1000 in fields:
        elements.append((0x1000, fields[0x1000]))
    return command_set(elements)


def announces_data_set(command):
    fields = {number: value for group, number, value in parse_elements(command) if group == 0}
    return fields.get(0x0800, us(0x0101)) != us(0x0101)


def small_data_set(sop_class, sop_instance="1.2.3.4.5"):
    elements = []
    if sop_class:
        elements.append(element(0x0008, 0x0016, uid_bytes(sop_class)))
    elements.append(element(0x0008, 0x0018, uid_bytes(sop_instance)))
    elements.append(element(0x0010, 0x0010, b"SCRIPT^PEER "))
    return b"".join(elements)


class Peer:
    """One connection, either side."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)

    @classmethod
    def connect(cls, port):
        return cls(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_pdu(self):
        """(type, body), or None when the peer closed the connection."""
        head = self.read_exact(6)
        if head is None:
            return None
        kind, _, length = struct.unpack(">BBI", head)
        body = self.read_exact(length)
        return None if body is None else (kind, body)

    def read_message(self):
        """(context id, is command, bytes) of the next whole message; or the (type, body)
        of the first other PDU, or None at the peer's close."""
        data, cid, header = b"", 0, 0
        while True:
            got = self.read_pdu()
            if got is None or got[0] != P_DATA:
                return got
            for cid, header, value in pdvs(got[1]):
                data += value
                if header & 2:
                    return (cid, bool(header & 1), data)

    def associate(self, contexts, **kw):
        """Requests an association; the parsed answer, or the (type, body) of another PDU."""
        self.send(associate_rq(contexts, **kw))
        got = self.read_pdu()
        if got is None or got[0] != ASSOCIATE_AC:
            return got
        return parse_associate(got[1])

    def release(self):
        self.send(RELEASE_RQ_PDU)
        return self.read_pdu()

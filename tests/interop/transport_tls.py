#!/usr/bin/env python3
"""TLS (-z) against DCMTK's +tls programs and scripted TLS peers, with the certificates of
support/certificates.py:

- DCMTK's echoscu and storescu into our servers, with and without client certificates
  (and a server that requires one), a refused client certificate said by the server,
  which goes on serving;
- our clients into DCMTK's storescp and into a scripted query/retrieve peer: echo, send,
  find and move, with and without a client certificate; the refusals of an expired
  certificate, another name, a self-signed one and a TLS 1.0-only server, each with its
  printed reason; a server that takes only the P-384 group;
- a plain client against a TLS server and the reverse, and a TLS 1.0-only client: each
  fails cleanly and the server goes on serving;
- the gateway bridging plain storescu to a TLS-only storescp and TLS storescu to a plain
  one: the data set arrives unchanged and the trace is the plain gateway's.

The gateway and send-image forms take -z as a leading option.

Usage: transport_tls.py BIN_DIR"""
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import certificates  # noqa: E402
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample.dcm")
LIMIT = 30  # seconds for any one program or wait
FAILED = b"TLS handshake failed: "

SCRIPT = script_run.Script("transport tls")
check = SCRIPT.check


class Program:
    """A server program listening on `port`, which `args` already name; without a port, on
    a free one given as its last argument. Output into files of `work`."""

    def __init__(self, work, args, port=None):
        self.port = port or loopback.free_port()
        self.args = args if port else args + [str(self.port)]
        name = os.path.join(work, "%s-%d" % (os.path.basename(args[0]), self.port))
        self.out_path, self.err_path = name + ".out", name + ".err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = SCRIPT.started_process(
                subprocess.Popen(self.args, cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=err))
        self.ready = check(loopback.wait_listening(self.port, self.process) is not None,
                           "%s listens" % " ".join(args[:3]))

    def output(self):
        with open(self.out_path, "rb") as out, open(self.err_path, "rb") as err:
            return out.read(), err.read()

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        return self.output()


def run(args, cwd):
    """(stdout + stderr, exit code); (b"no end", None) when it ran too long."""
    p = script_run.run(args, cwd, LIMIT)
    return (b"no end within %d s" % LIMIT, None) if p is None else (p.stdout + p.stderr, p.returncode)


def dcmtk_served(result, what):
    success = b"Received Echo Response (Success)" if what == "echo" else b"Received Store Response (Success)"
    return result[1] == 0 and success in result[0]


def tail(result):
    return result[0].decode(errors="replace")[-700:]


# The accepted echo, as the tool's echo client prints it.
ECHO_STATUS = b"(0000, 0900, 02, US, Status) 0"


def reason_line(output):
    """The first TLS failure line of an output, or None."""
    for line in output.splitlines():
        if line.startswith(FAILED):
            return line
    return None


# ---- DCMTK's clients into our servers -------------------------------------------------

def check_dcmtk_clients(work, certs):
    c = lambda name: os.path.join(certs, name)  # noqa: E731
    own = "cert=%s,key=%s" % (c("server.pem"), c("server.key"))
    with_cert = ["+tls", c("client.key"), c("client.pem"), "+cf", c("ca.pem")]
    anonymous = ["+tla", "+cf", c("ca.pem")]

    server = Program(work, [DICOM, "-z:" + own, "-sc"])
    if server.ready:
        for what, options in (("with a client certificate", with_cert), ("without one", anonymous)):
            for kind, args in (("echo", ["echoscu", "-v"]), ("store", ["storescu", "-v"])):
                result = run(args + options + ["localhost", str(server.port)] + ([SAMPLE] if kind == "store" else []),
                             work)
                check(dcmtk_served(result, kind), "%s +tls %s into dicom -z -sc" % (args[0], what), tail(result))
    server.stop()

    server = Program(work, [DICOM, "-z:%s,ca=%s,verify=peer" % (own, c("ca.pem")), "-ss"])
    if server.ready:
        store = ["storescu", "-v"]
        result = run(store + with_cert + ["localhost", str(server.port), SAMPLE], work)
        check(dcmtk_served(result, "store"), "storescu with a client certificate into -z:verify=peer -ss", tail(result))
        for what, options, reason in (
                ("without a client certificate", anonymous, b"no certificate: "),
                ("with an expired one", ["+tls", c("expired.key"), c("expired.pem"), "+cf", c("ca.pem")], b"expired: "),
                ("with a self-signed one", ["+tls", c("untrusted.key"), c("untrusted.pem"), "+cf", c("ca.pem")],
                 b"untrusted: ")):
            result = run(store + options + ["localhost", str(server.port), SAMPLE], work)
            check(result[1] not in (0, None), "storescu %s is refused by -z:verify=peer" % what, tail(result))
            # The server says it after storescu has seen the refusal: give it a moment.
            deadline = time.monotonic() + 5
            while True:
                said = [l for l in server.output()[1].splitlines() if l.startswith(FAILED + reason)]
                if said or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            check(said, "-z:verify=peer says why it refused storescu %s" % what, repr(server.output()[1]))
        result = run(store + with_cert + ["localhost", str(server.port), SAMPLE], work)
        check(dcmtk_served(result, "store") and server.alive(), "-z:verify=peer -ss serves again after the refusals",
              tail(result))
    server.stop()

    server = Program(work, [DICOM, "-z:" + own, "-se", "-1"])
    if server.ready:
        result = run(["echoscu", "-v"] + anonymous + ["localhost", str(server.port)], work)
        check(dcmtk_served(result, "echo"), "echoscu +tla into the one-shot dicom -z -se -1", tail(result))
        try:
            server.process.wait(LIMIT)
        except subprocess.TimeoutExpired:
            pass
        check(server.process.returncode == 1, "dicom -z -se -1 ends after its one association, 1",
              repr(server.process.returncode))
    server.stop()


# ---- our clients into DCMTK's storescp and scripted peers -----------------------------

def storescp(work, certs, certificate, *options):
    folder = os.path.join(work, "stored-%s-%d" % (certificate, loopback.free_port()))
    os.makedirs(folder)
    c = lambda name: os.path.join(certs, name)  # noqa: E731
    return Program(work, ["storescp", "+tls", c(certificate + ".key"), c(certificate + ".pem"), "+cf", c("ca.pem"),
                          "-od", folder] + list(options)), folder


class TlsPeer(threading.Thread):
    """A scripted TLS server on a thread: `serve(peer)` for each connection, a
    scripted_dul.Peer over the TLS socket; `context` an ssl.SSLContext."""

    def __init__(self, context, serve, connections=1):
        super().__init__(daemon=True)
        self.listener, self.port = loopback.listen(4, LIMIT)
        self.context, self.serve, self.connections, self.errors = context, serve, connections, []
        self.start()

    def run(self):
        for _ in range(self.connections):
            try:
                conn, _ = self.listener.accept()
            except OSError as e:
                self.errors.append(repr(e))
                return
            try:
                with self.context.wrap_socket(conn, server_side=True) as secured:
                    self.serve(dul.Peer(secured))
            except (OSError, ssl.SSLError, EOFError, struct.error) as e:
                self.errors.append(repr(e))

    def finish(self):
        self.join(LIMIT)
        self.listener.close()


def server_context(certs, certificate="server", old=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, certificate + ".pem"), os.path.join(certs, certificate + ".key"))
    if old:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1
    return context


FIND_UID = "1.2.840.10008.5.1.4.1.2.2.1"
MOVE_UID = "1.2.840.10008.5.1.4.1.2.2.2"


def query_retrieve(peer):
    """Accepts every context, answers a C-FIND with one match and success, a C-MOVE with
    success, and the release."""
    kind, body = peer.read_pdu()
    peer.send(dul.associate_ac(body, lambda cid, abstract, syntaxes: (0, dul.IMPLICIT_LE)))
    while True:
        got = peer.read_message()
        if got is None or len(got) == 2:
            if got is not None and got[0] == dul.RELEASE_RQ:
                peer.send(dul.RELEASE_RP_PDU)
            return
        cid, _, data = got
        fields = {e: v for _, e, v in dul.parse_elements(data)}
        field = struct.unpack("<H", fields[0x0100])[0]
        peer.read_message()  # the identifier
        answer = lambda status, more: dul.command_set([  # noqa: E731
            (0x0002, fields[0x0002]), (0x0100, dul.us(field | 0x8000)), (0x0120, fields[0x0110]),
            (0x0800, dul.us(0x0102 if more else 0x0101)), (0x0900, dul.us(status))])
        if field == 0x0020:
            peer.send(dul.p_data(cid, 3, answer(0xFF00, True)))
            peer.send(dul.p_data(cid, 2, dul.element(0x0010, 0x0020, b"TLSPATIENT") +
                                 dul.element(0x0008, 0x0052, b"STUDY ")))
        peer.send(dul.p_data(cid, 3, answer(0x0000, False)))


def check_our_clients(work, certs):
    c = lambda name: os.path.join(certs, name)  # noqa: E731
    trusting = "ca=" + c("ca.pem")
    client_cert = ",cert=%s,key=%s" % (c("client.pem"), c("client.key"))

    scp, folder = storescp(work, certs, "server")
    if scp.ready:
        port = str(scp.port)
        result = run([DICOM, "-z:" + trusting + client_cert, "localhost", port], work)
        check(ECHO_STATUS in result[0] and result[1] == 1, "dicom -z echoes storescp +tls with a client certificate",
              tail(result))
        result = run([DICOM, "-z:" + trusting, "localhost", port], work)
        check(reason_line(result[0]) is not None and reason_line(result[0]).startswith(FAILED + b"no certificate: "),
              "dicom -z without a client certificate says storescp +tls requires one", tail(result))
        result = run([DICOM, "-z:" + trusting + client_cert, "-t", SAMPLE, "localhost", port], work)
        check(result == (b"", 1) and len(os.listdir(folder)) == 1, "dicom -z -t stores into storescp +tls",
              "%s; %s" % (tail(result), os.listdir(folder)))
    scp.stop()

    # The refusals of our client, each with its reason.
    for certificate, reason in (("expired", b"expired: certificate has expired"),
                                ("wrong", b"name mismatch: "), ("untrusted", b"untrusted: ")):
        scp, _ = storescp(work, certs, certificate, "-ic")
        if scp.ready:
            result = run([DICOM, "-z:" + trusting, "localhost", str(scp.port)], work)
            line = reason_line(result[0])
            check(line is not None and line.startswith(FAILED + reason) and ECHO_STATUS not in result[0],
                  "dicom -z refuses a server with the %s certificate, saying so" % certificate, tail(result))
            check(scp.alive(), "storescp goes on after dicom -z refused its %s certificate" % certificate)
        scp.stop()
    old = TlsPeer(server_context(certs, old=True), lambda peer: peer.read_pdu())
    result = run([DICOM, "-z:" + trusting, "localhost", str(old.port)], work)
    line = reason_line(result[0])
    check(line is not None and line.startswith(FAILED + b"protocol: "),
          "dicom -z refuses a TLS 1.0-only server as a protocol failure", tail(result))
    old.finish()

    # Query and retrieve over TLS.
    peer = TlsPeer(server_context(certs), query_retrieve, connections=2)
    result = run([DICOM, "-z:" + trusting, "-f", "localhost", str(peer.port), "STUDY"], work)
    check(b'"TLSPATIENT"' in result[0] and result[1] == 1, "dicom -z -f prints the match of a TLS peer", tail(result))
    result = run([DICOM, "-z:" + trusting, "-m", "-l:DEST", "localhost", str(peer.port), "STUDY"], work)
    check(b"C-Move 1 Complete" in result[0] and result[1] == 1, "dicom -z -m completes a move at a TLS peer",
          tail(result))
    peer.finish()
    check(not peer.errors, "the scripted TLS query/retrieve peer served both", repr(peer.errors))

    # Our client offers X25519 first; a server that takes only P-384 asks again for it.
    only_p384 = server_context(certs)
    only_p384.set_ecdh_curve("secp384r1")
    peer = TlsPeer(only_p384, query_retrieve)
    result = run([DICOM, "-z:" + trusting, "-f", "localhost", str(peer.port), "STUDY"], work)
    check(b'"TLSPATIENT"' in result[0] and result[1] == 1, "dicom -z -f reaches a TLS peer that takes only P-384",
          tail(result))
    peer.finish()
    check(not peer.errors, "the P-384-only peer served", repr(peer.errors))


# ---- a plain peer against TLS, and the reverse ----------------------------------------

def check_mismatches(work, certs):
    c = lambda name: os.path.join(certs, name)  # noqa: E731
    server = Program(work, [DICOM, "-z:cert=%s,key=%s" % (c("server.pem"), c("server.key")), "-se"])
    if server.ready:
        port = str(server.port)
        result = run(["echoscu", "-v", "localhost", port], work)
        check(result[1] not in (0, None), "plain echoscu fails against dicom -z -se", tail(result))
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname, old.verify_mode = False, ssl.CERT_NONE
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=LIMIT) as raw:
                old.wrap_socket(raw).close()
            check(False, "a TLS 1.0-only client is refused by dicom -z -se")
        except (ssl.SSLError, OSError):
            pass
        result = run(["echoscu", "-v", "+tla", "+cf", c("ca.pem"), "localhost", port], work)
        check(dcmtk_served(result, "echo"), "dicom -z -se serves echoscu +tla after the plain and old clients",
              tail(result))
        said = [l for l in server.output()[1].splitlines() if l.startswith(FAILED)]
        check(len(said) == 2 and all(l.startswith(FAILED + b"protocol: ") for l in said),
              "dicom -z -se says the plain and the TLS 1.0 clients failed the protocol", repr(said))
    server.stop()

    plain = Program(work, [DICOM, "-se"])
    if plain.ready:
        result = run([DICOM, "-z:ca=" + c("ca.pem"), "localhost", str(plain.port)], work)
        line = reason_line(result[0])
        # The plain server takes the ClientHello for a PDU of no known type and answers it
        # with an A-ABORT, which is no TLS record.
        check(line is not None and line.startswith(FAILED + b"protocol: ") and ECHO_STATUS not in result[0],
              "dicom -z against a plain server fails its handshake on the server's A-ABORT", tail(result))
        result = run(["echoscu", "-v", "localhost", str(plain.port)], work)
        check(dcmtk_served(result, "echo"), "the plain dicom -se serves echoscu after the TLS client", tail(result))
    plain.stop()


# ---- the gateway between plain and TLS ------------------------------------------------

def data_set(path):
    """The elements of a file outside its meta information, as (tag, value)."""
    import pydicom
    ds = pydicom.dcmread(path)
    return [(e.tag, e.value if isinstance(e.value, bytes) else str(e.value)) for e in ds]


CONNECTED = b"DICOM ERROR Connected by address: 0100007f"


def gateway_store(work, options, scp_args, storescu_options, trace="3"):
    """storescu (with `storescu_options`) of the sample through a gateway (with leading
    `options`) into storescp (`scp_args`): (stored data set or None, the gateway's output
    without its accept reports, storescu's result)."""
    folder = os.path.join(work, "gateway-%d" % loopback.free_port())
    os.makedirs(folder)
    scp = Program(work, ["storescp"] + scp_args + ["-od", folder])
    gateway = None
    stored, trace_out, result = None, None, (b"", None)
    if scp.ready:
        port = loopback.free_port()
        gateway = Program(work, [DICOM] + options + ["-fe", str(port), "localhost", str(scp.port), trace], port=port)
        if gateway.ready:
            result = run(["storescu", "-v"] + storescu_options + ["localhost", str(port), SAMPLE], work)
    for p in (gateway, scp):
        if p:
            p.stop()
    names = os.listdir(folder)
    if len(names) == 1:
        stored = data_set(os.path.join(folder, names[0]))
    if gateway:
        out, err = gateway.output()
        trace_out = out.replace(CONNECTED, b""), err
    return stored, trace_out, result


def check_gateway(work, certs):
    c = lambda name: os.path.join(certs, name)  # noqa: E731
    # Through the gateway the pixel data's VR follows implicit VR (OW), its bytes do not
    # change.
    original = data_set(SAMPLE)
    tls_scp = ["+tls", c("server.key"), c("server.pem"), "+cf", c("ca.pem")]
    remote = "-z:remote.ca=%s,remote.cert=%s,remote.key=%s" % (c("ca.pem"), c("client.pem"), c("client.key"))
    plain_stored, plain_trace, plain_result = gateway_store(work, [], [], [])
    check(plain_stored == original, "the plain gateway stores the sample unchanged", tail(plain_result))

    stored, trace, result = gateway_store(work, [remote], tls_scp, [])
    check(dcmtk_served(result, "store"), "plain storescu through -z:remote... -fe into storescp +tls", tail(result))
    check(stored == original, "the data set arrives at the TLS storescp unchanged")
    check(trace == plain_trace, "the gateway's trace towards TLS is the plain gateway's",
          "%r\n  vs %r" % (trace, plain_trace))

    listen = "-z:listen.cert=%s,listen.key=%s" % (c("server.pem"), c("server.key"))
    stored, trace, result = gateway_store(work, [listen], [], ["+tla", "+cf", c("ca.pem")])
    check(dcmtk_served(result, "store"), "storescu +tla through -z:listen... -fe into a plain storescp", tail(result))
    check(stored == original, "the data set from the TLS storescu arrives unchanged")
    check(trace == plain_trace, "the gateway's trace from TLS is the plain gateway's",
          "%r\n  vs %r" % (trace, plain_trace))


def main():
    def body(work):
        if not certificates.available():
            print("transport tls: skipped, no openssl")
            return
        certs = certificates.make(os.path.join(work, "certs"))
        check_dcmtk_clients(work, certs)
        check_our_clients(work, certs)
        check_mismatches(work, certs)
        check_gateway(work, certs)
    return SCRIPT.run(body, DICOM, ("echoscu", "storescu", "storescp"))


if __name__ == "__main__":
    sys.exit(main())

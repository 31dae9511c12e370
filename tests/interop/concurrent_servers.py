#!/usr/bin/env python3
"""The repeat forms of the servers (-se, -ss, -sc) serving peers that misbehave or come
all at once, against DCMTK's echoscu and storescu and a scripted peer:

- -se goes on serving echoscu after a connection closed at once, garbage, an HTTP
  request and a request whose only context it refuses; on a port in use it says so and
  ends with 10000;
- twenty storescu started at once into -ss all succeed, and twenty echoscu at once into
  -se too, each request's element lines printed together;
- with -c:1, a silent peer and one that sent half a request hold no turn: echoscu
  (-se, -sc) and storescu (-ss) are served while they wait;
- a peer that sends half a request and then a byte every few seconds is dropped about
  30 s after it connected;
- -c:1 serves one association at a time: the second request is answered once the first
  association ends (and at once without -c:1);
- -sc and -se whose output pipes were closed by their reader go on serving.

Usage: concurrent_servers.py BIN_DIR"""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample.dcm")
SERVER_DONE = 10000 % 256

# What a client is given to finish. A server that served the silent peers before it
# would first wait out their 30 s association time-out.
CLIENT_LIMIT = 20
# The servers' association time-out, and how far past it a dripping peer may still be
# connected before the test gives up on it.
ASSOCIATION_TIMEOUT = 30
DROP_LIMIT = ASSOCIATION_TIMEOUT + 15
DRIP_EVERY = 4
# How long a queued request is watched for an answer that must not come yet.
QUEUED_WATCH = 2
BURST = 20

SCRIPT = script_run.Script("concurrent servers")
check = SCRIPT.check


class Server:
    """`dicom OPTIONS PORT` on a free port; output into files of `work` unless `output`
    gives the streams."""

    def __init__(self, work, options, output=None):
        self.port = loopback.free_port()
        self.options = options
        name = os.path.join(work, "server-%d" % self.port)
        self.out_path, self.err_path = name + ".out", name + ".err"
        if output is None:
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.process = self._start(out, err)
        else:
            self.process = self._start(*output)
        SCRIPT.started_process(self.process)
        self.ready = check(loopback.wait_listening(self.port, self.process) is not None,
                           "%s listens" % self.name())

    def _start(self, out, err):
        return subprocess.Popen([DICOM] + self.options + [str(self.port)], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)

    def name(self):
        return "dicom %s" % " ".join(self.options)

    def alive(self):
        return self.process.poll() is None

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()


def client(server, kind, timeout=CLIENT_LIMIT):
    """echoscu or storescu (of the sample) against the server: (exit code, output); exit
    None when it did not end within `timeout`."""
    if kind == "echo":
        args = ["echoscu", "-v", "127.0.0.1", str(server.port)]
    else:
        args = ["storescu", "-v", "127.0.0.1", str(server.port), SAMPLE]
    p = script_run.run(args, None, timeout)
    return (None, b"no end within %d s" % timeout) if p is None else (p.returncode, p.stdout + p.stderr)


def served(result, kind):
    success = b"Received Echo Response (Success)" if kind == "echo" else b"Received Store Response (Success)"
    return result[0] == 0 and success in result[1]


def expect_served(server, kind, what):
    result = client(server, kind)
    check(served(result, kind), "%s: %s" % (server.name(), what), result[1].decode(errors="replace")[-600:])


def drain(sock):
    """Reads until the server closes; False when it was still open after DROP_LIMIT s."""
    sock.settimeout(DROP_LIMIT)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return False
    except OSError:
        pass
    return True


REQUEST = dul.associate_rq([(1, dul.VERIFICATION, [dul.IMPLICIT_LE])])


# ---- failed associations do not end -se -------------------------------------------------

def refused_context(sock):
    """A request whose only context offers a transfer syntax the server does not take:
    the answer accepts nothing."""
    peer = dul.Peer(sock)
    answer = peer.associate([(1, dul.VERIFICATION, [dul.EXPLICIT_LE])])
    check(isinstance(answer, dict) and [c[1] for c in answer["contexts"]] == [4],
          "-se answers a request with one refused context by refusing it", repr(answer))


FAILED_ASSOCIATIONS = [
    ("a connection closed at once", lambda sock: None),
    ("256 bytes of garbage", lambda sock: sock.sendall(bytes(range(256)))),
    ("an HTTP request", lambda sock: sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
    ("a request whose only context it refuses", refused_context),
]


def check_echo_server_survives(work):
    server = Server(work, ["-se"])
    if server.ready:
        for what, misbehave in FAILED_ASSOCIATIONS:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=dul.TIMEOUT) as sock:
                    misbehave(sock)
                    sock.shutdown(socket.SHUT_WR)
                    drain(sock)
            except OSError as e:
                check(False, "%s: takes %s" % (server.name(), what), repr(e))
            expect_served(server, "echo", "serves echoscu after %s" % what)
        check(server.alive(), "dicom -se is still running after the failed associations")
    server.stop()


def check_busy_port(work):
    blocker, port = loopback.listen()
    try:
        got = script_run.outputs([DICOM, "-se", str(port)], work, CLIENT_LIMIT)
    finally:
        blocker.close()
    check(got == (b"", b"cannot listen on port %d\n" % port, SERVER_DONE),
          "dicom -se on a port in use: one line naming it, exit 10000", repr(got))


# ---- bursts ---------------------------------------------------------------------------

def burst(server, kind):
    """BURST clients started at once; how many were served."""
    results = [None] * BURST

    def one(k):
        results[k] = client(server, kind, timeout=60)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(BURST)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    return sum(1 for r in results if r is not None and served(r, kind)), results


def check_bursts(work):
    server = Server(work, ["-ss"])
    if server.ready:
        count, results = burst(server, "store")
        failed = [r[1].decode(errors="replace")[-300:] for r in results if r is not None and not served(r, "store")]
        check(count == BURST, "%d storescu at once into -ss all succeed" % BURST,
              "%d succeeded; %s" % (count, failed[:2]))
    server.stop()

    server = Server(work, ["-se"])
    if server.ready:
        count, _ = burst(server, "echo")
        check(count == BURST, "%d echoscu at once into -se all succeed" % BURST, "%d succeeded" % count)
        server.stop()
        # Every request prints the same element lines; whole blocks show none was mixed
        # into another.
        lines = server.stderr().splitlines(keepends=True)
        block = lines[:len(lines) // BURST] if lines else []
        check(block and block[0].startswith(b"Object: (0000, 0000)") and lines == block * BURST,
              "-se prints each request's element lines together", repr(lines[:16]))
    server.stop()


# ---- waiting peers hold no turn -------------------------------------------------------

def check_waiting_peers(work):
    for options, kind in [(["-se"], "echo"), (["-sc"], "echo"), (["-ss"], "store")]:
        server = Server(work, ["-c:1"] + options)
        if server.ready:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=dul.TIMEOUT), \
                        socket.create_connection(("127.0.0.1", server.port), timeout=dul.TIMEOUT) as half:
                    half.sendall(REQUEST[:len(REQUEST) // 2])
                    expect_served(server, kind, "serves %sscu while a silent peer and a half request wait" % kind)
            except OSError as e:
                check(False, "%s: takes the waiting peers" % server.name(), repr(e))
        server.stop()


def check_dripping_peer(work):
    """Half a request, then a byte every DRIP_EVERY seconds (each read succeeds long
    before the 300 s read time-out): the connection is closed about 30 s after it came."""
    server = Server(work, ["-se"])
    if server.ready:
        closed_after = None
        try:
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=dul.TIMEOUT)
            start = time.monotonic()
            sock.sendall(REQUEST[:20])
        except OSError as e:
            check(False, "-se takes a dripping peer", repr(e))
            server.stop()
            return
        sock.settimeout(DRIP_EVERY)
        for at in range(20, len(REQUEST) - 1):
            try:
                if sock.recv(4096) == b"":
                    closed_after = time.monotonic() - start
                    break
            except socket.timeout:
                pass
            except OSError:
                closed_after = time.monotonic() - start
                break
            if time.monotonic() - start > DROP_LIMIT:
                break
            try:
                sock.sendall(REQUEST[at:at + 1])
            except OSError:
                closed_after = time.monotonic() - start
                break
        sock.close()
        check(closed_after is not None and ASSOCIATION_TIMEOUT - 1 <= closed_after <= DROP_LIMIT,
              "-se drops a dripping request about %d s after it connected" % ASSOCIATION_TIMEOUT,
              "closed after %s s" % (None if closed_after is None else "%.1f" % closed_after))
        expect_served(server, "echo", "serves echoscu after dropping the dripping peer")
    server.stop()


# ---- turns ----------------------------------------------------------------------------

def answered_within(peer, seconds):
    """The parsed answer to a request already sent, or None when none came in time."""
    peer.sock.settimeout(seconds)
    try:
        got = peer.read_pdu()
    except socket.timeout:
        return None
    finally:
        peer.sock.settimeout(dul.TIMEOUT)
    return dul.parse_associate(got[1]) if got and got[0] == dul.ASSOCIATE_AC else got


def check_turns(work):
    for options, queued in [(["-c:1"], True), ([], False)]:
        server = Server(work, options + ["-sc"])
        if not server.ready:
            server.stop()
            continue
        first = second = None
        try:
            first, second = dul.Peer.connect(server.port), dul.Peer.connect(server.port)
            answer = first.associate([(1, dul.VERIFICATION, [dul.IMPLICIT_LE])])
            check(isinstance(answer, dict), "%s: the first association is accepted" % server.name(), repr(answer))
            second.send(REQUEST)
            early = answered_within(second, QUEUED_WATCH)
            if queued:
                check(early is None, "%s: the second request waits while the first is served" % server.name(),
                      repr(early))
                # Released and closed: the server waits for the close before the turn ends.
                first.release()
                first.close()
                late = answered_within(second, CLIENT_LIMIT)
            else:
                late = early
            check(isinstance(late, dict), "%s: the second association is accepted %s" % (
                server.name(), "once the first ended" if queued else "while the first goes on"), repr(late))
            if isinstance(late, dict):
                second.send(dul.p_data(1, 3, dul.echo_request(5)))
                message = second.read_message()
                fields = {e: v for g, e, v in dul.parse_elements(message[2])} if isinstance(message, tuple) \
                    and len(message) == 3 else {}
                check(fields.get(0x0120) == dul.us(5) and fields.get(0x0900) == dul.us(0),
                      "%s: the second association's echo is answered" % server.name(), repr(message))
                second.release()
        except OSError as e:
            check(False, "%s: turns" % server.name(), repr(e))
        for peer in (first, second):
            if peer:
                peer.close()
        server.stop()


# ---- output that is gone --------------------------------------------------------------

def check_closed_output(work):
    for options, streams in [(["-sc"], "standard output"), (["-se"], "standard output and error")]:
        pipes = os.pipe(), os.pipe()
        if streams == "standard output":
            output = (pipes[0][1], subprocess.DEVNULL)
        else:
            output = (pipes[0][1], pipes[1][1])
        server = Server(work, options, output=output)
        for read_end, write_end in pipes:
            # The reader goes away: every write of the server now meets a closed pipe.
            os.close(read_end)
            os.close(write_end)
        if server.ready:
            for run in range(1, 4):
                expect_served(server, "echo", "echoscu %d with its %s closed" % (run, streams))
            check(server.alive(), "%s is still running with its %s closed" % (server.name(), streams))
        server.stop()


def main():
    def body(work):
        # The dripping peer takes half a minute; the rest runs meanwhile.
        dripping = threading.Thread(target=check_dripping_peer, args=(work,))
        dripping.start()
        check_echo_server_survives(work)
        check_busy_port(work)
        check_bursts(work)
        check_waiting_peers(work)
        check_turns(work)
        check_closed_output(work)
        dripping.join(DROP_LIMIT + 2 * CLIENT_LIMIT)
        check(not dripping.is_alive(), "the dripping peer's check ends")
    return SCRIPT.run(body, DICOM, ("echoscu", "storescu"))


if __name__ == "__main__":
    sys.exit(main())

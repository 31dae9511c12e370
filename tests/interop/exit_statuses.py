#!/usr/bin/env python3
"""-x, the conventional exit statuses, one row per status and mode, against storescp, a
scripted storage peer and ports nobody listens on: 0 success, 1 refused or a failure
status, 2 bad command line, 3 connection failure, 4 a local file that cannot be read.
The same command lines without -x keep their old codes and texts (a failed connect of the
echo client still prints its reject line of default values).

Usage: exit_statuses.py BIN_DIR"""
import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402
import store_peer  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 60

SCRIPT = script_run.Script("exit statuses")
check = SCRIPT.check


def run(args, cwd):
    p = script_run.run(args, cwd, TIMEOUT)
    return (None, b"timed out") if p is None else (p.returncode, p.stderr)


class Storescp:
    def __init__(self, *options):
        self.port = loopback.free_port()
        self.server = loopback.storescp(self.port, *options)
        SCRIPT.started_process(self.server.process)
        loopback.wait_listening(self.port, self.server.process)

    def stop(self):
        self.server.stop()


def refused_text(port):
    return b"failed to connect to 127.0.0.1 port %d: Connection refused\n" % port


def body(work):
    shutil.copy(os.path.join(SOURCE_DIR, "data", "sample.dcm"), os.path.join(work, "sample.dcm"))
    closed = loopback.free_port()
    busy, busy_port = loopback.listen()
    plain = Storescp()
    refusing = Storescp("--refuse")
    try:
        # (what, arguments, peer started per row or None, exit code, text standard error ends with)
        rows = [
            ("echo accepted", ["127.0.0.1", str(plain.port)], None, 0, None),
            ("send accepted", ["-t", "sample.dcm", "127.0.0.1", str(plain.port)], None, 0, b""),
            ("view readable", ["-v", "sample.dcm"], None, 0, None),
            ("echo refused", ["127.0.0.1", str(refusing.port)], None, 1, None),
            ("send refused", ["-t", "sample.dcm", "127.0.0.1", str(refusing.port)], None, 1, b"failed to connect\n"),
            ("send failure status", ["-t", "sample.dcm", "127.0.0.1"], 0xA700, 1, b"failed to send DICOM image\n"),
            ("send warning status", ["-t", "sample.dcm", "127.0.0.1"], 0xB000, 0, b"failed to send DICOM image\n"),
            ("unknown option", ["-j"], None, 2, None),
            ("find without host", ["-f"], None, 2, None),
            ("echo garbled", ["h", "p", "a", "b", "c"], None, 2, None),
            ("echo to a closed port", ["127.0.0.1", str(closed)], None, 3, refused_text(closed)),
            ("echo to an unknown host", ["no-such-host.invalid", "104"], None, 3,
             b"failed to connect to no-such-host.invalid port 104: unknown host (IPv4 names and addresses only)\n"),
            ("find to a closed port", ["-f", "127.0.0.1", str(closed)], None, 3, refused_text(closed)),
            ("send to a closed port", ["-t", "sample.dcm", "127.0.0.1", str(closed)], None, 3, refused_text(closed)),
            ("send without port", ["-t", "sample.dcm", "127.0.0.1"], None, 3,
             b"failed to connect to 127.0.0.1 port : no port given\n"),
            ("echo server on a busy port", ["-se", "-1", str(busy_port)], None, 3, None),
            ("send unreadable", ["-t", "missing.dcm", "127.0.0.1", str(plain.port)], None, 4,
             b"failed to load missing.dcm\n"),
            ("view unreadable", ["-v", "sample.dcm", "missing.dcm"], None, 4, None),
        ]
        for what, args, status, code, text in rows:
            peer = None
            if status is not None:
                peer = store_peer.StorePeer(status=status)
                args = args + [str(peer.port)]
            got = run([DICOM, "-x"] + args, work)
            if peer:
                peer.join(dul.TIMEOUT)
            check(got[0] == code, "-x %s: exit %d" % (what, code), got)
            if text is not None:
                check(got[1].endswith(text), "-x %s: says %r" % (what, text), got[1])

        # Without -x: the old codes and texts.
        got = run([DICOM, "127.0.0.1", str(closed)], work)
        check(got == (0, b"AAssociateRJ: 1, 3, 1\n"), "echo to a closed port without -x: the reject line, exit 0",
              got)
        got = run([DICOM, "-t", "sample.dcm", "127.0.0.1", str(closed)], work)
        check(got == (1, b"failed to connect\n"), "send to a closed port without -x: failed to connect, exit 1", got)
        got = run([DICOM, "-l:ME", "-t", "missing.dcm", "127.0.0.1", str(closed)], work)
        check(got == (1, b"failed to load missing.dcm\n"), "send with a leading option, without -x: exit 1", got)
    finally:
        busy.close()
        plain.stop()
        refusing.stop()


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, ("storescp",)))
